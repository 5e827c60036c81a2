// What each host personality does with the driver, one function each, and
// the table that finds them. Each is handed the case (CaseRun) with its
// first instance created and initialised; a refusal it meets goes to the
// observation (CaseRun::Fail) and ends its steps.
#include "personality_case.h"

#include "cli_args.h"
#include "report.h"
#include "vdev_tool.h"
#include "tools/asio_host/message_pump.h"

#include <algorithm>
#include <cmath>
#include <iterator>

namespace krt::host {

namespace {

constexpr DWORD kLossWaitMs = 10000;  // engine-lock-query: the device's loss must be told this soon
constexpr unsigned kScanRounds = 3;
const double kScanRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 176400, 192000};
// block-host: the order in which it looks for a default rate, and its block.
const double kBlockHostRateOrder[] = {44100, 48000, 32000, 24000, 22050, 88200, 96000, 192000, 16000, 11025, 8000};
constexpr long kHostBlockFrames = 256;
// rate-over-probe: every rate it asks about, and how long after a reset
// request it starts over (from its own timer, not inside the message).
const double kProbeHostRates[] = {8000,  11025, 16000,  22050,  24000,  32000,  44100,  48000,
                                  88200, 96000, 176400, 192000, 352800, 384000, 705600, 768000};
constexpr DWORD kLateResetMs = 500;
// stall-mid-stream: how long the device's clock stands still, and how far
// the round trip may then lie from the one before.
constexpr unsigned kStallMs = 20;
constexpr long long kStallDriftFrames = 4;

// What getBufferSize answered.
struct SizeAnswer {
    long min = 0, max = 0, preferred = 0, granularity = 0;
};

bool ReadSizes(CaseRun& x, SizeAnswer* s) {
    return Sizes(x.d(), &s->min, &s->max, &s->preferred, &s->granularity, &x.why);
}

// Buffers at the preferred length, started, streaming for the main stretch.
bool StreamPreferred(CaseRun& x) { return x.StartPreferred(kStreamMs); }

// A probe sees a few callbacks: 80 ms, or three periods where those are longer.
DWORD ProbeMs(long frames, double rate) {
    return std::max<DWORD>(kProbeMs, static_cast<DWORD>(3000.0 * frames / rate));
}

// The rate the instance runs at now.
double RateNow(CaseRun& x) {
    ASIOSampleRate now = 0;
    x.d().driver()->getSampleRate(&now);
    return now;
}

// sizes-before-rate's last step once the driver's answer to the old size is
// in: a size the new rate does not offer must be refused, with the one reset
// request that makes the host read the sizes anew; one it offers must stream.
bool SizesBeforeRateJudged(CaseRun& x, long frames, bool accepted) {
    // What the driver offers at the new rate, asked only now so that the
    // host's habit stays as it is.
    SizeAnswer s;
    std::string sizesWhy;
    const bool known = Sizes(x.d(), &s.min, &s.max, &s.preferred, &s.granularity, &sizesWhy);
    if (known && !SizeOffered(frames, s.min, s.max, s.granularity)) {
        x.o.refusalExpected = x.o.resetRequired = true;
        x.o.resetsCaused = 1;
        if (accepted)
            x.o.other.push_back(
                Format("createBuffers accepted %ld frames at %.0f Hz, which getBufferSize "
                       "does not offer (%ld..%ld, granularity %ld)",
                       frames, x.c.rate, s.min, s.max, s.granularity));
        else
            x.notes = Format("%ld frames read at %.0f Hz refused at %.0f Hz, which offers %ld..%ld", frames,
                             x.storedRate, x.c.rate, s.min, s.max);
        return true;
    }
    if (!((accepted && x.d().Start(&x.why)) || x.Fail(x.why))) return false;
    x.notes = Format("%ld frames read at %.0f Hz, streamed at %.0f Hz", frames, x.storedRate, x.c.rate);
    return x.Stream(kStreamMs);
}

bool SizesBeforeRate(CaseRun& x) {
    const long frames = Preferred(x.d(), &x.why);
    if (!((frames > 0 && SetRate(x.d(), x.c.rate, &x.why)) || x.Fail(x.why))) return false;
    const bool accepted = Prepare(x.h, x.d(), frames, x.callbacks, &x.why);
    return SizesBeforeRateJudged(x, frames, accepted);
}

bool RateFirst(CaseRun& x) {
    long frames = 0;
    if (!((SetRate(x.d(), x.c.rate, &x.why) && (frames = Preferred(x.d(), &x.why)) > 0 && x.PrepareStart(frames)) ||
          x.Fail(x.why)))
        return false;
    x.notes = Format("%ld frames at %.0f Hz", frames, x.c.rate);
    return x.Stream(kStreamMs);
}

// Another size the driver allows: twice, else half the preferred.
long OtherSize(const SizeAnswer& s) {
    const long pref = s.preferred;
    long other = pref;
    if (pref * 2 <= s.max)
        other = pref * 2;
    else if (pref / 2 >= s.min && pref / 2 > 0)
        other = pref / 2;
    if (s.granularity > 0 && other != pref && (other - s.min) % s.granularity != 0) other = pref;
    return other;
}

bool ProbeRestart(CaseRun& x) {
    SizeAnswer s;
    if (!((ReadSizes(x, &s) && x.PrepareStart(s.preferred)) || x.Fail(x.why))) return false;
    if (!x.Stream(ProbeMs(s.preferred, x.c.rate))) return false;
    x.h.segments[x.h.numSegments.load() - 1].judged = false;
    x.d().Dispose();
    const long other = OtherSize(s);
    x.notes =
        other == s.preferred
            ? Format("probe and stream at %ld frames: the driver offers no other size (%ld..%ld)", s.preferred, s.min,
                     s.max)
            : Format("probe at %ld frames, stream at %ld (driver allows %ld..%ld)", s.preferred, other, s.min, s.max);
    return (x.PrepareStart(other) || x.Fail(x.why)) && x.Stream(kStreamMs);
}

bool NoOutputReady(CaseRun& x) {
    const long frames = Preferred(x.d(), &x.why);
    if (!((frames > 0 && Prepare(x.h, x.d(), frames, x.callbacks, &x.why)) || x.Fail(x.why))) return false;
    // How hosts learn whether to call it: once, before start.
    x.h.Step("outputReady");
    const ASIOError e = x.d().driver()->outputReady();
    x.notes = "outputReady answered " + AsioErrorName(e) + " and was never called while streaming";
    return (x.d().Start(&x.why) || x.Fail(x.why)) && x.Stream(kStreamMs);
}

bool OutputReadyThreadCase(CaseRun& x) {
    x.readyThread = std::make_unique<OutputReadyThread>(&x.h);
    return StreamPreferred(x);
}

bool SamplePosition(CaseRun& x) {
    x.poller = std::make_unique<PositionPoller>(&x.h);
    return StreamPreferred(x);
}

void JudgeSamplePosition(CaseRun& x) {
    const PersonalityHost& h = x.h;
    std::vector<PositionReading> inSwitch(h.positions, h.positions + h.numPositions.load());
    const std::vector<PositionReading>& other = x.poller->readings();
    for (const std::string& f : CheckPositions(inSwitch, "in the buffer switch")) x.o.other.push_back(f);
    for (const std::string& f : CheckPositions(other, "from another thread")) x.o.other.push_back(f);
    if (inSwitch.empty() || other.empty()) x.o.other.push_back("no sample positions were read");
    x.notes = Format("%u positions read in the switch, %u from another thread", static_cast<unsigned>(inSwitch.size()),
                     static_cast<unsigned>(other.size()));
    if (!inSwitch.empty())
        x.notes +=
            Format(", the first stamp %+.1f ms from timeGetTime",
                   (static_cast<double>(inSwitch[0].stampNs) - static_cast<double>(inSwitch[0].hostClockNs)) / 1e6);
}

// scan: one registered driver probed as a plug-in scanner does; false when
// it could not be created or initialised (`error` says why, where it did).
bool ScanOne(const DriverEntry& d, CallNames& names, std::string* error) {
    AsioSession s;
    names.Step("scan: CoCreateInstance");
    if (FAILED(s.Create(d)) || (names.Step("scan: init"), !s.Init(error))) return false;
    names.Step("scan: canSampleRate");
    for (double r : kScanRates) s.driver()->canSampleRate(r);
    long ins = 0, outs = 0;
    names.Step("scan: getChannels");
    s.driver()->getChannels(&ins, &outs);
    for (int input = 0; input < 2; ++input) {
        for (long ch = 0; ch < std::min(input ? ins : outs, 256L); ++ch) {
            ASIOChannelInfo info{};
            info.channel = ch;
            info.isInput = input;
            names.Step("scan: getChannelInfo");
            s.driver()->getChannelInfo(&info);
        }
    }
    names.Step("scan: Release");
    s.Release();
    return true;
}

bool Scan(CaseRun& x) {
    const long frames = Preferred(x.d(), &x.why);
    bool ok = ((frames > 0 && x.PrepareStart(frames)) || x.Fail(x.why)) && x.Stream(300);
    const std::vector<DriverEntry> drivers = ListAsioDrivers();
    const DriverEntry& entry = x.h.entry;
    unsigned probed = 0, othersRefused = 0;
    for (unsigned round = 1; ok && round <= kScanRounds; ++round) {
        for (const DriverEntry& d : drivers) {
            const bool ours = d.clsidValid && entry.clsidValid && IsEqualCLSID(d.clsid, entry.clsid);
            std::string error;
            if (!ScanOne(d, x.h.names, &error)) {
                if (ours)
                    x.o.other.push_back(
                        Format("scan round %u: the driver could not be created or initialised while one streams%s%s",
                               round, error.empty() ? "" : ": ", error.c_str()));
                else
                    ++othersRefused;
                continue;
            }
            ++probed;
            PumpFor(10);
        }
    }
    x.notes = Format("%u drivers registered, %u scans of %u rounds while streaming, %u other drivers refused",
                     static_cast<unsigned>(drivers.size()), probed, kScanRounds, othersRefused);
    return ok && x.Stream(500);
}

// What the settings program does on a latency change: store the next
// length, then signal. The reset request that follows is one the case caused
// and must come.
uint32_t StoreNextLength(CaseRun& x, bool* stored) {
    const uint32_t next = x.c.bufferTenths < 200 ? x.c.bufferTenths + 10 : x.c.bufferTenths - 10;
    x.h.inCallbackAction.store(1);
    x.o.resetsCaused = 1;
    x.o.resetRequired = true;
    *stored = StoreSettings(next, static_cast<uint32_t>(x.c.rate), true);
    return next;
}

// Until the armed action is done, at most kResetWaitMs; true when it never
// began (it is disarmed then).
bool AwaitAction(CaseRun& x) {
    const DWORD since = GetTickCount();
    while (x.h.inCallbackAction.load() != 3 && GetTickCount() - since < kResetWaitMs) PumpFor(10);
    int armed = 1;
    return x.h.inCallbackAction.compare_exchange_strong(armed, 3);
}

bool SyncReset(CaseRun& x) {
    if (!x.StartPreferred(500)) return false;
    bool stored = false;
    const uint32_t next = StoreNextLength(x, &stored);
    if (!stored) x.Fail("the stored settings could not be written");
    const DWORD since = GetTickCount();
    x.h.Step("waiting for the reset request");
    // Still armed: no reset request came to be answered (one the driver made
    // before, for a drop-out, is its only one for this object).
    const bool unanswered = AwaitAction(x);
    // Wait for a reset handled on another thread to finish.
    while (x.h.inCallbackAction.load() == 2) PumpFor(10);
    if (!x.h.actionFinding.empty()) x.Fail(x.h.actionFinding);
    x.notes = Format("stored %g ms while streaming; the reset request %s inside it after %lu ms", next / 10.0,
                     unanswered ? "never came to be answered" : "was answered",
                     static_cast<unsigned long>(GetTickCount() - since));
    return x.o.refusal.empty() && x.h.current && x.Stream(kStreamMs);
}

bool SendMessageReset(CaseRun& x) {
    x.h.uiWindow = MakeUiWindow(&x.h);
    if (!((x.h.uiWindow != nullptr || x.Fail("no window for the UI thread")) && x.StartPreferred(500))) return false;
    bool stored = false;
    const uint32_t next = StoreNextLength(x, &stored);
    if (!stored) return x.Fail("the stored settings could not be written");
    const DWORD since = GetTickCount();
    x.h.Step("waiting for the reset request, answered on this thread");
    // The window's handler runs in here, as the sent message comes.
    const bool unanswered = AwaitAction(x);
    x.notes = Format("stored %g ms while streaming; the reset request %s after %lu ms", next / 10.0,
                     unanswered ? "never came" : "was answered on the UI thread",
                     static_cast<unsigned long>(GetTickCount() - since));
    // As the host's reset timer: a new instance at the new length.
    return x.ReopenStreaming();
}

bool ReleaseInRateChange(CaseRun& x) {
    if (!x.StartPreferred(500)) return false;
    x.h.inCallbackAction.store(1);
    x.o.resetsCaused = 1;  // the rate change may ask for one; nobody is there to hear it
    x.h.Step("setSampleRate while running");
    const ASIOError e = x.d().driver()->setSampleRate(x.c.rate);
    int armed = 1;
    const bool called = !x.h.inCallbackAction.compare_exchange_strong(armed, 3);
    if (!called) {
        x.notes = Format("setSampleRate answered %s without calling sampleRateDidChange", AsioErrorName(e).c_str());
        x.h.current.reset();
    } else {
        x.notes = Format("released inside sampleRateDidChange; setSampleRate answered %s", AsioErrorName(e).c_str());
    }
    // The new rate is stored: a new instance streams at it.
    PumpFor(200);
    if (!x.Reopen("after the release: ")) return false;
    const double now = RateNow(x);
    if (now != x.c.rate) x.o.other.push_back(Format("the new instance runs at %.0f Hz, not %.0f", now, x.c.rate));
    return x.Stream(kStreamMs);
}

void JudgeReleaseInRateChange(CaseRun& x) {
    if (x.h.rateChanges.load() == 0) x.notes += "; no sampleRateDidChange came";
}

// block-host at its own start opens every driver once: sizes, outputReady,
// the first rate the driver takes, every channel, release. The rate found
// (0 when none: a refusal).
double BlockHostDefaultRate(CaseRun& x) {
    SizeAnswer s;
    if (!(ReadSizes(x, &s) || x.Fail(x.why))) return 0;
    x.h.Step("outputReady");
    x.d().driver()->outputReady();
    x.h.Step("canSampleRate");
    for (double r : kBlockHostRateOrder) {
        const ASIOError e = x.d().driver()->canSampleRate(r);
        if (e != ASE_NoClock && e != ASE_NotPresent) return r;
    }
    x.Fail("canSampleRate takes none of the common rates");
    return 0;
}

// block-host's buffers: a block multiple near its default latency (the
// preferred length at the default rate), else, for drivers that take only
// their preferred length, that one with no dispose between. 0 when refused.
long BlockHostBuffers(CaseRun& x, const SizeAnswer& s, double defaultRate) {
    const long suggested = std::lround(static_cast<double>(s.preferred) / defaultRate * x.c.rate);
    long frames = BlockHostSize(suggested, kHostBlockFrames, s.min, s.max, s.preferred, s.granularity);
    bool accepted = Prepare(x.h, x.d(), frames, x.callbacks, &x.why);
    if (!accepted && frames != s.preferred) {
        x.o.resetsCaused = 1;
        frames = s.preferred;
        accepted = Prepare(x.h, x.d(), frames, x.callbacks, &x.why);
    }
    return accepted || x.Fail(x.why) ? frames : 0;
}

// block-host's stream: a new instance, the sizes read before the rate is set.
bool BlockHost(CaseRun& x) {
    const double defaultRate = BlockHostDefaultRate(x);
    if (defaultRate == 0) return false;
    x.d().Close();
    x.h.current = x.h.NewInstance();
    SizeAnswer s;
    if (!((OpenInstance(x.d(), &x.why) && ReadSizes(x, &s)) || x.Fail(x.why))) return false;
    x.h.Step("outputReady");
    const ASIOError ready = x.d().driver()->outputReady();
    x.h.Step("canSampleRate");
    if (x.d().driver()->canSampleRate(x.c.rate) != ASE_OK)
        return x.Fail(Format("canSampleRate(%.0f) refused", x.c.rate));
    x.h.Step("getSampleRate");
    const double was = RateNow(x);
    if (was != x.c.rate && !SetRate(x.d(), x.c.rate, &x.why)) return x.Fail(x.why);
    const long frames = BlockHostBuffers(x, s, defaultRate);
    if (frames == 0) return false;
    long inLatency = 0, outLatency = 0;
    x.h.Step("getLatencies");
    if (x.d().driver()->getLatencies(&inLatency, &outLatency) != ASE_OK)
        return x.Fail("getLatencies refused with buffers created");
    // It takes the latencies to include the double buffer.
    x.reportedRoundTrip = static_cast<long long>(inLatency) + outLatency;
    if (inLatency < frames || outLatency < frames)
        x.o.other.push_back(Format("getLatencies reports %ld in, %ld out: less than the %ld-frame buffer", inLatency,
                                   outLatency, frames));
    x.notes = Format(
        "%ld frames (%.2f ms) chosen from %ld..%ld read at %.0f Hz, streamed at %.0f Hz; "
        "outputReady before buffers answered %s; latencies %ld in, %ld out",
        frames, frames * 1000.0 / x.c.rate, s.min, s.max, was, x.c.rate, AsioErrorName(ready).c_str(), inLatency,
        outLatency);
    return (x.d().Start(&x.why) || x.Fail(x.why)) && x.Stream(kStreamMs);
}

// How the host reads the latency: the round trip it would compensate against
// the one heard.
void JudgeBlockHost(CaseRun& x) {
    const CaseObservation& o = x.o;
    if (x.reportedRoundTrip <= 0 || o.loopback.empty() || !o.loopback[0].signalFound) return;
    x.notes += Format("; round trip heard %llu frames, %+lld against the reported",
                      static_cast<unsigned long long>(o.loopback[0].delayFrames),
                      static_cast<long long>(o.loopback[0].delayFrames) - x.reportedRoundTrip);
}

// rate-over-probe's probe: sizes, the rate, outputReady, every rate asked
// about, latencies, then probe buffers at the preferred length started for a
// moment and stopped, but kept. The rate it found; 0 when refused.
double RateOverProbeProbe(CaseRun& x, SizeAnswer* s) {
    if (!(ReadSizes(x, s) || x.Fail(x.why))) return 0;
    IASIO* d = x.d().driver();
    x.h.Step("getSampleRate");
    const double was = RateNow(x);
    x.h.Step("outputReady");
    d->outputReady();
    x.h.Step("canSampleRate");
    for (double r : kProbeHostRates) d->canSampleRate(r);
    long inLatency = 0, outLatency = 0;
    x.h.Step("getLatencies");
    d->getLatencies(&inLatency, &outLatency);
    if (!(x.PrepareStart(s->preferred) || x.Fail(x.why))) return 0;
    if (!x.Stream(ProbeMs(s->preferred, was))) return 0;
    x.h.segments[x.h.numSegments.load() - 1].judged = false;
    x.d().Stop();
    return was;
}

// rate-over-probe's open: the rate changed with the probe buffers still
// there, then new buffers at the preferred length read anew. The new length;
// 0 when refused.
long RateOverProbeOpen(CaseRun& x, double was) {
    ASIOClockSource clocks[32] = {};
    long numClocks = static_cast<long>(std::size(clocks));
    x.h.Step("getClockSources");
    x.d().driver()->getClockSources(clocks, &numClocks);
    if (was != x.c.rate) {
        // New buffers at the new rate follow at once: the reset is no longer
        // needed, but a machine that stood still between the two may still
        // see it.
        x.o.resetsCaused = 1;
        if (!(SetRate(x.d(), x.c.rate, &x.why) || x.Fail(x.why))) return 0;
        Sleep(10);
    }
    SizeAnswer s;
    if (!(ReadSizes(x, &s) || x.Fail(x.why))) return 0;
    x.h.Step("future");
    x.d().driver()->future(kAsioCanReportOverload, nullptr);
    x.d().Dispose();
    if (!(Prepare(x.h, x.d(), s.preferred, x.callbacks, &x.why) || x.Fail(x.why))) return 0;
    x.h.Step("getSampleRate");
    const double now = RateNow(x);
    if (now != x.c.rate)
        x.o.other.push_back(
            Format("setSampleRate(%.0f) answered ASE_OK, yet the new buffers run at %.0f Hz", x.c.rate, now));
    long inLatency = 0, outLatency = 0;
    x.h.Step("getLatencies");
    x.d().driver()->getLatencies(&inLatency, &outLatency);
    return s.preferred;
}

// rate-over-probe's timer, after a reset request: stop, dispose, release, a
// new instance, its preferred length.
bool RateOverProbeReset(CaseRun& x) {
    x.d().Close();
    long frames = 0;
    const bool reopened = x.Reopen("after the reset: ", &frames);
    const double after = reopened ? RateNow(x) : 0;
    if (reopened && after != x.c.rate)
        x.o.other.push_back(Format("after the reset the new instance runs at %.0f Hz, not %.0f", after, x.c.rate));
    x.notes +=
        Format("; reset %lu ms after the request, then %ld frames", static_cast<unsigned long>(kLateResetMs), frames);
    return reopened;
}

bool RateOverProbe(CaseRun& x) {
    SizeAnswer probe;
    const double was = RateOverProbeProbe(x, &probe);
    if (was == 0) return false;
    const long frames = RateOverProbeOpen(x, was);
    if (frames == 0) return false;
    const bool ok = (x.d().Start(&x.why) || x.Fail(x.why)) && x.Stream(kLateResetMs + 100);
    x.notes =
        Format("probe at %ld frames and %.0f Hz, then %ld frames at %.0f Hz", probe.preferred, was, frames, x.c.rate);
    if (!ok) return false;
    if (x.h.resetRequests.load() > 0 && !RateOverProbeReset(x)) return false;
    return x.Stream(kStreamMs);
}

// engine-lock-query: the UI thread asks about the channels with the engine
// held, half a period at a time, until the host is told of the device's
// loss (or kLossWaitMs passed). The queries made.
unsigned QueryUnderEngineLock(CaseRun& x, CRITICAL_SECTION* engine, unsigned before, DWORD since) {
    unsigned queries = 0;
    x.h.Step("getChannelInfo and setClockSource with the engine lock held");
    while (x.h.resetRequests.load() == before && GetTickCount() - since < kLossWaitMs) {
        // Half a period at most: the host's own switch is not made late.
        const DWORD holdMs = std::max<DWORD>(1, static_cast<DWORD>(500.0 * x.h.frames / x.h.rate));
        EnterCriticalSection(engine);
        const DWORD held = GetTickCount();
        while (GetTickCount() - held < holdMs) {
            ASIOChannelInfo info{};
            info.channel = 0;
            info.isInput = static_cast<ASIOBool>(queries % 2);
            x.d().driver()->getChannelInfo(&info);
            x.d().driver()->setClockSource(0);
            ++queries;
        }
        LeaveCriticalSection(engine);
        PumpFor(1);
    }
    return queries;
}

// engine-lock-query while krtvdev disconnects the device: the queries, the
// tool's answer, whether the loss was told. False when the tool did not start.
bool DisconnectUnderEngineLock(CaseRun& x, CRITICAL_SECTION* engine) {
    const unsigned before = x.h.resetRequests.load();
    ToolRun fault(x.device.tool, L"fault " + x.device.device + L" disconnect device-removal");
    if (!fault.started()) return x.Fail("krtvdev.exe could not be started");
    const DWORD since = GetTickCount();
    const unsigned queries = QueryUnderEngineLock(x, engine, before, since);
    const bool told = x.h.resetRequests.load() != before;
    x.h.Step("krtvdev fault");
    while (fault.exitCode() == -1 && GetTickCount() - since < kToolWaitMs) PumpFor(10);
    const int code = fault.exitCode();
    if (code != 0) x.o.other.push_back(Format("krtvdev fault answered %d", code));
    x.notes = Format("%u queries with the engine lock held; the device's loss %s after %lu ms", queries,
                     told ? "was told" : "was not told", static_cast<unsigned long>(GetTickCount() - since));
    return true;
}

bool EngineLockQuery(CaseRun& x) {
    if (!x.StartPreferred(500)) return false;
    CRITICAL_SECTION engine;
    InitializeCriticalSection(&engine);
    x.h.engine = &engine;
    x.o.resetsCaused = 1;
    x.o.resetRequired = true;
    const bool disconnected = DisconnectUnderEngineLock(x, &engine);
    // The host's answer to the reset request: a new instance.
    if (disconnected) x.d().Close();
    x.h.engine = nullptr;
    DeleteCriticalSection(&engine);
    return disconnected && x.ReopenStreaming();
}

// dummy-open's open: buffers at the rate the driver runs at, never started,
// the new rate set over them, disposed, new buffers at it at once.
bool DummyOpen(CaseRun& x) {
    const long dummy = Preferred(x.d(), &x.why);
    if (!((dummy > 0 && Prepare(x.h, x.d(), dummy, x.callbacks, &x.why)) || x.Fail(x.why))) return false;
    const double was = x.h.rate;
    if (!(SetRate(x.d(), x.c.rate, &x.why) || x.Fail(x.why))) return false;
    x.d().Dispose();
    long frames = 0;
    if (!(((frames = Preferred(x.d(), &x.why)) > 0 && x.PrepareStart(frames)) || x.Fail(x.why))) return false;
    if (x.h.rate != x.c.rate)
        x.o.other.push_back(
            Format("setSampleRate(%.0f) answered ASE_OK, yet the new buffers run at %.0f Hz", x.c.rate, x.h.rate));
    x.notes =
        Format("dummy buffers of %ld frames at %.0f Hz, then %ld frames at %.0f Hz", dummy, was, frames, x.h.rate);
    // Long enough for a late reset request to come and be honoured.
    bool ok = x.Stream(kLateResetMs + 100);
    if (ok && x.h.resetRequests.load() > 0) {
        // Its timer: close and reopen, the hole every first stream after a
        // rate change would have. Nothing caused the request, so the case
        // fails.
        const DWORD since = GetTickCount();
        x.d().Close();
        ok = x.Reopen("after the reset: ");
        x.notes += Format("; a reset request came: closed and reopened in %lu ms",
                          static_cast<unsigned long>(GetTickCount() - since));
    }
    return ok && x.Stream(kStreamMs);
}

// short-lived-callbacks: what its record holds once createBuffers has
// returned. A call that comes here went through the host's address; the
// host of the moment counts it.
void CountStale() {
    if (auto* h = dynamic_cast<PersonalityHost*>(RoutedSink())) h->staleCalls.fetch_add(1);
}
void __cdecl StaleSwitch(long, ASIOBool) { CountStale(); }
ASIOTime* __cdecl StaleSwitchTimeInfo(ASIOTime*, long, ASIOBool) {
    CountStale();
    return nullptr;
}
void __cdecl StaleRateChange(ASIOSampleRate) { CountStale(); }
long __cdecl StaleMessage(long, long, void*, double*) {
    CountStale();
    return 0;
}

bool ShortLivedCallbacks(CaseRun& x) {
    const long frames = Preferred(x.d(), &x.why);
    // The record lives for the call only, as a by-value parameter's does;
    // its memory then holds something else.
    x.shortLived = std::make_unique<ASIOCallbacks>(*x.callbacks);
    bool ok = (frames > 0 && Prepare(x.h, x.d(), frames, x.shortLived.get(), &x.why)) || x.Fail(x.why);
    *x.shortLived = ASIOCallbacks{&StaleSwitch, &StaleRateChange, &StaleMessage, &StaleSwitchTimeInfo};
    ok = ok && (x.d().Start(&x.why) || x.Fail(x.why)) && x.Stream(kStreamMs);
    if (!ok) return false;
    // The rate change's callback and its reset request go through the
    // record too.
    x.o.resetsCaused = 1;
    x.o.resetRequired = true;
    if (!(SetRate(x.d(), OtherRate(x.c.rate), &x.why) || x.Fail(x.why))) return false;
    const DWORD since = GetTickCount();
    while (x.h.resetRequests.load() == 0 && GetTickCount() - since < kResetWaitMs) PumpFor(10);
    if (x.h.rateChanges.load() == 0)
        x.o.other.push_back("no sampleRateDidChange came for setSampleRate while streaming");
    return true;
}

void JudgeShortLivedCallbacks(CaseRun& x) {
    const unsigned stale = x.h.staleCalls.load();
    if (stale != 0)
        x.o.other.push_back(
            Format("%u calls went through the host's callbacks record after createBuffers had "
                   "returned, not to the functions it held then",
                   stale));
    x.notes = Format("the callbacks record overwritten after createBuffers; %u calls through it", stale);
}

bool StallMidStream(CaseRun& x) {
    const long frames = Preferred(x.d(), &x.why);
    if (!((frames > 0 && x.PrepareStart(frames)) || x.Fail(x.why))) return false;
    long in = 0, outLatency = 0;
    if (x.d().driver()->getLatencies(&in, &outLatency) == ASE_OK) x.reportedRoundTrip = in + outLatency;
    if (!x.Stream(kStreamMs)) return false;
    // The stall may bring a drop-out's reset request; like two of the hosts,
    // this one does not act on it.
    x.o.breaksCaused = 1;
    x.o.resetsCaused = 1;
    const std::wstring tool = ToolBesideThisProgram(L"krtvdev.exe");
    const krt::StartedProcess stall = StartTool(tool, L"fault t1 stall " + std::to_wstring(kStallMs));
    DWORD toolCode = 1;
    x.h.Step("krtvdev fault t1 stall");
    if (!stall || !PumpUntil(stall.process.get(), kToolWaitMs) || !GetExitCodeProcess(stall.process.get(), &toolCode) ||
        toolCode != 0)
        return x.Fail("the stall could not be made with " + Narrow(tool));
    return x.Stream(kStreamMs);
}

void JudgeStallMidStream(CaseRun& x) {
    if (x.o.loopback.empty() || !x.o.loopback[0].signalFound) return;
    const LoopbackResult& l = x.o.loopback[0];
    const long long drift = static_cast<long long>(l.lastDelayFrames) - static_cast<long long>(l.delayFrames);
    x.notes = Format("round trip %llu frames before the stall, %llu after (reported %lld)",
                     static_cast<unsigned long long>(l.delayFrames), static_cast<unsigned long long>(l.lastDelayFrames),
                     x.reportedRoundTrip);
    if (drift > kStallDriftFrames || drift < -kStallDriftFrames)
        x.o.other.push_back(
            Format("the round trip did not come back after the stall: %+lld frames against the one "
                   "before it (%llu frames, reported %lld)",
                   drift, static_cast<unsigned long long>(l.delayFrames), x.reportedRoundTrip));
}

void JudgeTimeInfo0(CaseRun& x) {
    const uint64_t timed = x.h.timeInfoSwitches.load();
    if (timed != 0)
        x.o.other.push_back(
            Format("bufferSwitchTimeInfo called %llu times though the host answered kAsioSupportsTimeInfo 0",
                   static_cast<unsigned long long>(timed)));
}

// Every personality's habits and steps, in the order of the personality list.
const PersonalityDriver kDrivers[] = {
    {Personality::SizesBeforeRate, kStartsAtOtherRate, &SizesBeforeRate, nullptr},
    {Personality::RateFirst, kStartsAtOtherRate, &RateFirst, nullptr},
    {Personality::Scan, 0, &Scan, nullptr},
    {Personality::ProbeRestart, 0, &ProbeRestart, nullptr},
    {Personality::NoOutputReady, kNoOutputReady, &NoOutputReady, nullptr},
    {Personality::OutputReadyThread, kOutputReadyThread, &OutputReadyThreadCase, nullptr},
    {Personality::SyncReset, 0, &SyncReset, nullptr},
    {Personality::ReleaseInRateChange, kStartsAtOtherRate, &ReleaseInRateChange, &JudgeReleaseInRateChange},
    {Personality::SamplePosition, kPositionsInSwitch, &SamplePosition, &JudgeSamplePosition},
    {Personality::TimeInfo0, kTimeInfoAnswer0, &StreamPreferred, &JudgeTimeInfo0},
    {Personality::TimeInfo1, 0, &StreamPreferred, nullptr},
    {Personality::NoTimeInfoCallback, kNoTimeInfoCallback, &StreamPreferred, nullptr},
    {Personality::BlockHost, kStartsAtOtherRate, &BlockHost, &JudgeBlockHost},
    {Personality::RateOverProbe, kStartsAtOtherRate | kTimeInfoAnswer0, &RateOverProbe, nullptr},
    {Personality::SendMessageReset, 0, &SendMessageReset, nullptr},
    {Personality::EngineLockQuery, 0, &EngineLockQuery, nullptr},
    {Personality::DummyOpen, kStartsAtOtherRate, &DummyOpen, nullptr},
    {Personality::ShortLivedCallbacks, 0, &ShortLivedCallbacks, &JudgeShortLivedCallbacks},
    {Personality::StallMidStream, 0, &StallMidStream, &JudgeStallMidStream},
};

}  // namespace

const PersonalityDriver* DriverOf(Personality p) {
    for (const PersonalityDriver& d : kDrivers)
        if (d.id == p) return &d;
    return nullptr;
}

}  // namespace krt::host
