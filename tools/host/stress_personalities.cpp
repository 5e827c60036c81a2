// The habits of other hosts, each a case of krthost stress --host. Every case
// plays the test signal and checks what comes back through the simulated
// loopback device; what decides pass or fail is in personalities.cpp, what
// each personality does in personality_cases.cpp.
#include "stress_personalities.h"

#include "interval_stats.h"
#include "personality_case.h"
#include "report.h"
#include "shared/panel_link.h"
#include "tools/asio_host/message_pump.h"

#include <algorithm>

namespace krt::host {

namespace {

// A drop-out's reset request comes from the driver's own thread: this many
// switches after the late one at most.
constexpr size_t kDropOutAnswerSwitches = 10;
constexpr DWORD kFirstCallbackMs = 5000;  // callbacks must come this soon after a start
// How many gaps a finding places.
constexpr size_t kGapsNamed = 4;

double IntervalMs(const PersonalityHost& h, size_t i, double freq) {
    return static_cast<double>(h.ticks[i] - h.ticks[i - 1]) * 1000.0 / freq;
}

// The gaps over every segment, and the first few of them placed, into `o`.
void MeasureGaps(const PersonalityHost& h, CaseObservation* o) {
    const double freq = Frequency();
    const size_t n = h.numSegments.load();
    std::vector<SessionIntervals> sessions;
    for (size_t g = 0; g < n; ++g) {
        const Segment& s = h.segments[g];
        SessionIntervals si;
        si.periodMs = s.periodMs;
        si.seconds = s.seconds;
        o->seconds += s.seconds;
        for (size_t i = s.firstTick + 1; i < s.endTick && i < h.ticks.size(); ++i) {
            const double ms = IntervalMs(h, i, freq);
            si.intervalsMs.push_back(ms);
            if (ms > 1.5 * s.periodMs && o->firstGaps.size() < kGapsNamed)
                o->firstGaps.push_back({i - s.firstTick + 1, ms});
        }
        sessions.push_back(std::move(si));
    }
    o->gaps = ComputeRunIntervalStats(sessions).gaps;
}

// Reset requests that came soon after a switch over two periods late: the
// driver's drop-out check asks for one after such a switch.
unsigned ResetsAfterDropOuts(const PersonalityHost& h) {
    const double freq = Frequency();
    std::vector<size_t> lateSwitches;
    for (size_t g = 0; g < h.numSegments.load(); ++g) {
        const Segment& s = h.segments[g];
        for (size_t i = s.firstTick + 1; i < s.endTick && i < h.ticks.size(); ++i)
            if (IntervalMs(h, i, freq) > 2.0 * s.periodMs)
                lateSwitches.push_back(i + 1);  // the switches counted once that one had come
    }
    unsigned found = 0;
    const unsigned requests = std::min(h.resetRequests.load(), PersonalityHost::kMaxResetTicks);
    for (unsigned r = 0; r < requests; ++r) {
        const size_t at = h.resetTicks[r].load();
        for (size_t late : lateSwitches)
            if (at >= late && at <= late + kDropOutAnswerSwitches) {
                ++found;
                break;
            }
    }
    return found;
}

// The loopback of kept input `k` over every judged segment.
LoopbackResult InputLoopback(const PersonalityHost& h, int k) {
    const size_t n = h.numSegments.load();
    LoopbackResult total;
    total.signalFound = total.bitExact = total.stretchesExact = true;
    PreviousSession previous;
    for (size_t g = 0; g < n; ++g) {
        const Segment& s = h.segments[g];
        const LoopbackResult r =
            CheckLoopback(h.kept[k].data() + s.firstFrame, s.endFrame - s.firstFrame, k, g > 0 ? &previous : nullptr);
        if (g + 1 < n) previous.outputFrames = h.segments[g + 1].firstFrame - s.firstFrame;
        previous.lastDelay = r.signalFound ? r.lastDelayFrames : 0;
        if (!s.judged) continue;
        if (!r.signalFound) total.signalFound = false;
        if (r.signalFound) {
            total.delayFrames = r.delayFrames;
            total.lastDelayFrames = r.resyncs != 0 ? r.lastDelayFrames : r.delayFrames;
        }
        if (total.bitExact && !r.bitExact) {
            total.bitExact = false;
            total.firstMismatch = s.firstFrame + r.firstMismatch;
        }
        // Pieces missing at a break, nothing changed: each segment whole or
        // in exact stretches.
        if (!r.bitExact && !r.stretchesExact) total.stretchesExact = false;
        total.resyncs += r.resyncs;
        total.framesCompared += r.framesCompared;
    }
    return total;
}

// Gaps and the loopback over every segment, into `o`.
void Measure(const PersonalityHost& h, CaseObservation* o) {
    MeasureGaps(h, o);
    o->resetsAfterDropOuts += ResetsAfterDropOuts(h);
    o->callbacks = h.tickCount.load();
    for (int k = 0; k < 2; ++k)
        if (h.keptInput[k] >= 0) o->loopback.push_back(InputLoopback(h, k));
}

// Whatever the personality left running ends: the driver goes, and the
// host's own threads and window before or after it as they need.
void EndCase(CaseRun& x) {
    PersonalityHost& h = x.h;
    x.o.hung = x.hung;
    if (h.uiWindow != nullptr) DestroyWindow(h.uiWindow);
    if (x.poller) x.poller->Finish();
    ASIOError stopped = ASE_OK;
    if (h.current) {
        h.current->Stop();
        stopped = h.current->stopAnswer();
    }
    if (stopped != ASE_OK) x.o.other.push_back("stop answered " + AsioErrorName(stopped));
    // No switch comes after the stop: the host's thread answers its last one
    // and ends before the driver goes.
    x.readyThread.reset();
    int armed = 1;
    h.inCallbackAction.compare_exchange_strong(armed, 3);
    h.current.reset();
    x.shortLived.reset();
    x.o.resetRequests = h.resetRequests.load();
}

// The findings, and those the machine's floor explains set apart.
void Judge(const CaseObservation& o, double floorPerMinute, PersonalityOutcome* out) {
    out->findings = JudgeCase(o);
    out->lostPace = !out->findings.empty() && LostPaceOnly(o);
    if (out->findings.empty() || !WithinFloor(o, floorPerMinute)) return;
    // Kept for the reader, not counted: the machine stood still no more
    // often than its own floor says it does.
    out->withinFloor = Format("within the floor: %u gaps in %.1f s, %u explained by %.1f late wakes a minute (",
                              static_cast<unsigned>(o.gaps), o.seconds,
                              static_cast<unsigned>(FloorAllowance(floorPerMinute, o.seconds)), floorPerMinute);
    for (size_t i = 0; i < out->findings.size(); ++i) out->withinFloor += (i ? "; " : "") + out->findings[i];
    out->withinFloor += ")";
    out->findings.clear();
    out->lostPace = false;
}

const char* AudioVerdict(const CaseObservation& o) {
    if (o.loopback.empty()) return "no loopback";
    bool exact = true;
    for (const LoopbackResult& r : o.loopback) exact = exact && r.signalFound && r.bitExact;
    return exact ? "bit-exact" : "NOT bit-exact";
}

// The line for people and the JSON members of the case.
void Describe(const CaseRun& x, PersonalityOutcome* out) {
    const CaseObservation& o = x.o;
    const uint64_t plain = x.h.plainSwitches.load(), timed = x.h.timeInfoSwitches.load();
    const std::string audio = AudioVerdict(o);
    out->summary = Format("%llu callbacks (%llu with time info), %u gaps, %u reset requests, %s",
                          static_cast<unsigned long long>(o.callbacks), static_cast<unsigned long long>(timed),
                          static_cast<unsigned>(o.gaps), o.resetRequests, audio.c_str());
    if (!x.notes.empty()) out->summary += "; " + x.notes;
    out->json = Format(
        "\"personality\": %s, \"rate\": %.0f, \"buffer_ms\": %g, \"callbacks\": %llu, "
        "\"time_info_callbacks\": %llu, \"plain_callbacks\": %llu, \"asked_time_info\": %s, "
        "\"gaps\": %u, \"reset_requests\": %u, \"bit_exact\": %s, \"seconds\": %.2f, \"within_floor\": %s",
        JsonQuoted(InfoOf(x.c.personality).name).c_str(), x.c.rate, x.c.bufferTenths / 10.0,
        static_cast<unsigned long long>(o.callbacks), static_cast<unsigned long long>(timed),
        static_cast<unsigned long long>(plain), x.h.askedTimeInfo.load() ? "true" : "false",
        static_cast<unsigned>(o.gaps), o.resetRequests, audio == "bit-exact" ? "true" : "false", o.seconds,
        out->withinFloor.empty() ? "false" : "true");
    if (!out->withinFloor.empty()) out->summary += "; " + out->withinFloor;
}

void SetHabits(PersonalityHost* h, unsigned habits) {
    h->timeInfoAnswer = (habits & kTimeInfoAnswer0) != 0 ? 0 : 1;
    h->outputReady = (habits & kNoOutputReady) != 0       ? OutputReadyMode::Never
                     : (habits & kOutputReadyThread) != 0 ? OutputReadyMode::Thread
                                                          : OutputReadyMode::InSwitch;
    h->positionsInSwitch = (habits & kPositionsInSwitch) != 0;
}

}  // namespace

bool CaseRun::Fail(const std::string& what) {
    if (o.refusal.empty()) o.refusal = what;
    return false;
}

bool CaseRun::PrepareStart(long frames) { return Prepare(h, d(), frames, callbacks, &why) && d().Start(&why); }

// False when the callbacks did not come or stopped coming (for 1 s or 10
// periods, whichever is longer).
bool CaseRun::Stream(DWORD ms) {
    const double freq = Frequency();
    const DWORD start = GetTickCount();
    h.Step("streaming");
    while (GetTickCount() - start < ms) {
        PumpFor(10);
        if (h.inCallbackAction.load() == 2) continue;  // a new instance is being made
        const double periodS = h.rate > 0 ? h.frames / h.rate : 0.01;
        const double limitS = std::max(static_cast<double>(kFirstCallbackMs) / 1000.0, 10.0 * periodS);
        if (static_cast<double>(Now() - h.lastTick.load()) / freq > limitS) {
            hung = true;
            return false;
        }
    }
    return true;
}

bool CaseRun::StartPreferred(DWORD ms) {
    const long frames = Preferred(d(), &why);
    return ((frames > 0 && PrepareStart(frames)) || Fail(why)) && Stream(ms);
}

bool CaseRun::Reopen(const char* after, long* frames) {
    h.current = h.NewInstance();
    long preferred = 0;
    const bool started =
        (OpenInstance(d(), &why) && (preferred = Preferred(d(), &why)) > 0 && PrepareStart(preferred)) ||
        Fail(after + why);
    if (frames != nullptr) *frames = preferred;
    return started;
}

bool CaseRun::ReopenStreaming() { return Reopen("after the reset: ") && Stream(kStreamMs); }

PersonalityOutcome RunPersonalityCase(const DriverEntry& entry, const PersonalityDevice& device,
                                      const PersonalityCase& c, double floorPerMinute, CallNames& names) {
    PersonalityOutcome out;
    CaseObservation o;
    const PersonalityDriver* driver = DriverOf(c.personality);
    const unsigned habits = driver != nullptr ? driver->habits : 0;
    auto host = std::make_unique<PersonalityHost>(entry, names);
    SetHabits(host.get(), habits);
    const CallbackRoute route(host.get());

    // What the settings program would have stored: the buffer length, and
    // the rate the personality starts from.
    const double storedRate = (habits & kStartsAtOtherRate) != 0 ? OtherRate(c.rate) : c.rate;
    if (!StoreSettings(c.bufferTenths, static_cast<uint32_t>(storedRate), false))
        o.refusal = "the stored settings could not be written";
    CaseRun x(c, device, *host, o,
              (habits & kNoTimeInfoCallback) != 0 ? RoutedCallbacksWithoutTimeInfo() : RoutedCallbacks(), storedRate);
    host->current = host->NewInstance();
    if (driver == nullptr) x.Fail("krthost has no steps for this personality");
    if (o.refusal.empty() && (OpenInstance(x.d(), &x.why) || x.Fail(x.why))) driver->run(x);
    EndCase(x);
    if (host->numSegments.load() > 0) Measure(*host, &o);
    if (driver != nullptr && driver->judge != nullptr) driver->judge(x);
    Judge(o, floorPerMinute, &out);
    Describe(x, &out);
    return out;
}

StoredSettingsKeeper::StoredSettingsKeeper() {
    krt::PanelLink link;
    kept_ = link.ReadSettings(user_);
}

StoredSettingsKeeper::~StoredSettingsKeeper() {
    if (!kept_) return;
    krt::PanelLink link;
    krt::DriverSettings s = user_;
    link.WriteSettings(s);
}

}  // namespace krt::host
