// The habits of other hosts, each a case of krthost stress --host. Every case
// plays the test signal and checks what comes back through the simulated
// loopback device; what decides pass or fail is in personalities.cpp.
#include "stress_personalities.h"

#include "stream_run.h"

#include "interval_stats.h"
#include "report.h"
#include "step_watchdog.h"
#include "shared/panel_link.h"
#include "shared/process_start.h"
#include "shared/settings_store.h"
#include "tools/asio_host/asio_samples.h"
#include "tools/asio_host/asio_session.h"
#include "tools/asio_host/callback_router.h"
#include "tools/asio_host/message_pump.h"
#include "tools/asio_host/test_signal.h"

#include <windows.h>
#include <mmsystem.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>

namespace krt::host {

namespace {

constexpr long kMaxChannels = 8;        // per direction
constexpr size_t kMaxSegments = 8;      // driver sessions within one case
constexpr size_t kMaxTicks = 40000;     // callbacks kept per case
constexpr size_t kMaxPositions = 4096;  // positions read in the switch
constexpr double kKeepSeconds = 12.0;   // input kept for the loopback check
constexpr DWORD kStreamMs = 1500;       // the main stretch of streaming
constexpr DWORD kProbeMs = 80;          // probe-restart's first run
// A drop-out's reset request comes from the driver's own thread: this many
// switches after the late one at most.
constexpr size_t kDropOutAnswerSwitches = 10;
constexpr DWORD kFirstCallbackMs = 5000;  // callbacks must come this soon after a start
constexpr DWORD kResetWaitMs = 5000;      // a caused reset request must come this soon
constexpr DWORD kLossWaitMs = 10000;      // engine-lock-query: the device's loss must be told this soon
constexpr DWORD kToolWaitMs = 30000;      // krtvdev.exe
constexpr unsigned kScanRounds = 3;
constexpr uint64_t kLateOutputReadyAt = 20;  // output-ready-thread: the switch answered late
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

enum class OutputReadyMode { InSwitch, Never, Thread };

// One driver session of a case: the callbacks and input frames it made.
struct Segment {
    size_t firstTick = 0, endTick = 0;
    size_t firstFrame = 0, endFrame = 0;
    double periodMs = 0;
    double seconds = 0;
    int64_t startedAt = 0;
    bool judged = true;  // false: its loopback is not judged (a probe run, too short to carry its signal back)
};

class Session;

// Everything the callbacks touch, one per case, and where they are routed
// while it runs; the case's other threads find it through g_ph. Allocated
// before a case starts; the callbacks neither allocate nor lock.
struct PersonalityHost final : AsioCallbackSink {
    std::atomic<IASIO*> driver{nullptr};
    ASIOBufferInfo infos[kMaxChannels * 2] = {};
    ASIOSampleType types[kMaxChannels * 2] = {};
    long numInfos = 0;
    long frames = 0;
    double rate = 0;
    long keptInput[2] = {-1, -1};
    std::vector<int16_t> kept[2];
    size_t keptCapacity = 0;
    std::atomic<size_t> keptFrames{0};
    uint64_t outFrame = 0;

    std::vector<int64_t> ticks;
    std::atomic<size_t> tickCount{0};
    std::atomic<int64_t> lastTick{0};
    Segment segments[kMaxSegments];
    std::atomic<size_t> numSegments{0};

    // The personality's habits.
    OutputReadyMode outputReady = OutputReadyMode::InSwitch;
    long timeInfoAnswer = 1;
    bool positionsInSwitch = false;
    HANDLE switchedEvent = nullptr;  // output-ready-thread: set by each switch

    // What the driver did.
    std::atomic<unsigned> resetRequests{0};
    // The switches counted when each of the first reset requests came.
    static constexpr unsigned kMaxResetTicks = 16;
    std::atomic<size_t> resetTicks[kMaxResetTicks] = {};
    std::atomic<unsigned> rateChanges{0};
    std::atomic<uint64_t> plainSwitches{0};
    std::atomic<uint64_t> timeInfoSwitches{0};
    std::atomic<bool> askedTimeInfo{false};
    PositionReading positions[kMaxPositions];
    std::atomic<size_t> numPositions{0};

    // engine-lock-query: taken around every switch, and by the case's UI
    // thread around its queries (the one lock these callbacks take).
    CRITICAL_SECTION* engine = nullptr;
    // send-message-reset: the UI thread's window the reset request is sent to.
    HWND uiWindow = nullptr;

    // sync-reset and release-in-rate-change act inside a callback once
    // armed: 0 idle, 1 armed, 2 acting, 3 done (or disarmed).
    std::atomic<int> inCallbackAction{0};
    std::unique_ptr<Session>* current = nullptr;
    const DriverEntry* entry = nullptr;
    std::string actionFinding;  // written by the acting thread before "done"

    void BufferSwitch(long index, ASIOBool) override {
        plainSwitches.fetch_add(1);
        LockedSwitch(index);
    }
    ASIOTime* BufferSwitchTimeInfo(ASIOTime*, long index, ASIOBool) override {
        timeInfoSwitches.fetch_add(1);
        LockedSwitch(index);
        return nullptr;
    }
    void SampleRateDidChange(ASIOSampleRate) override;
    long AsioMessage(long selector, long value, void*, double*) override;

private:
    void LockedSwitch(long index) {
        if (engine != nullptr) EnterCriticalSection(engine);
        OnSwitch(index);
        if (engine != nullptr) LeaveCriticalSection(engine);
    }
    void OnSwitch(long index);
};

PersonalityHost* g_ph = nullptr;

int64_t Now() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

double Frequency() {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart);
}

void PersonalityHost::OnSwitch(long index) {
    if (index < 0 || index > 1) return;
    const int64_t now = Now();
    const size_t n = tickCount.load(std::memory_order_relaxed);
    if (n < ticks.size()) ticks[n] = now;
    tickCount.store(n + 1, std::memory_order_release);
    lastTick.store(now, std::memory_order_release);
    IASIO* d = driver.load();
    if (positionsInSwitch && d != nullptr) {
        const size_t k = numPositions.load(std::memory_order_relaxed);
        if (k < kMaxPositions) {
            ASIOSamples pos{};
            ASIOTimeStamp stamp{};
            PositionReading& r = positions[k];
            r.ok = d->getSamplePosition(&pos, &stamp) == ASE_OK;
            r.hostClockNs = static_cast<uint64_t>(timeGetTime()) * 1000000ull;
            r.samples = ToUint64(pos);
            r.stampNs = ToUint64(stamp);
            numPositions.store(k + 1, std::memory_order_release);
        }
    }
    const size_t keptNow = keptFrames.load(std::memory_order_relaxed);
    if (keptNow + static_cast<size_t>(frames) <= keptCapacity) {
        for (int k = 0; k < 2; ++k) {
            const long at = keptInput[k];
            if (at < 0) continue;
            const void* src = infos[at].buffers[index];
            int16_t* dst = kept[k].data() + keptNow;
            for (long i = 0; i < frames; ++i) dst[i] = ToInt16(types[at], src, i);
        }
        keptFrames.store(keptNow + static_cast<size_t>(frames), std::memory_order_release);
    }
    for (long c = 0; c < numInfos; ++c) {
        if (infos[c].isInput) continue;
        void* dst = infos[c].buffers[index];
        const int channel = static_cast<int>(infos[c].channelNum);
        for (long i = 0; i < frames; ++i)
            FromInt16(types[c], dst, i, PrbsSample(outFrame + static_cast<uint64_t>(i), channel));
    }
    outFrame += static_cast<uint64_t>(frames);
    if (outputReady == OutputReadyMode::InSwitch && d != nullptr) d->outputReady();
    if (outputReady == OutputReadyMode::Thread) SetEvent(switchedEvent);
}

void SyncReset();
void SendMessageReset();
void ReleaseInRateChange();

// short-lived-callbacks: what its record holds once createBuffers has
// returned. A call that comes here went through the host's address.
std::atomic<unsigned> g_staleCalls{0};
void __cdecl StaleSwitch(long, ASIOBool) { g_staleCalls.fetch_add(1); }
ASIOTime* __cdecl StaleSwitchTimeInfo(ASIOTime*, long, ASIOBool) {
    g_staleCalls.fetch_add(1);
    return nullptr;
}
void __cdecl StaleRateChange(ASIOSampleRate) { g_staleCalls.fetch_add(1); }
long __cdecl StaleMessage(long, long, void*, double*) {
    g_staleCalls.fetch_add(1);
    return 0;
}

void PersonalityHost::SampleRateDidChange(ASIOSampleRate) {
    rateChanges.fetch_add(1);
    ReleaseInRateChange();
}

long PersonalityHost::AsioMessage(long selector, long value, void*, double*) {
    switch (selector) {
        case kAsioSelectorSupported:
            if (value == kAsioSupportsTimeInfo) {
                askedTimeInfo.store(true);
                return timeInfoAnswer;
            }
            return value == kAsioEngineVersion || value == kAsioResetRequest || value == kAsioResyncRequest ||
                           value == kAsioLatenciesChanged
                       ? 1
                       : 0;
        case kAsioEngineVersion:
            return 2;
        case kAsioResetRequest: {
            const unsigned n = resetRequests.fetch_add(1);
            if (n < kMaxResetTicks) resetTicks[n].store(tickCount.load());
            if (uiWindow != nullptr) {
                SendMessageReset();
            } else {
                SyncReset();
            }
            return 1;
        }
        case kAsioResyncRequest:
        case kAsioLatenciesChanged:
            return 1;
        case kAsioSupportsTimeInfo:
            askedTimeInfo.store(true);
            return timeInfoAnswer;
        default:
            return 0;
    }
}

// One driver instance as these hosts hold it.
class Session {
public:
    explicit Session(const DriverEntry& entry) : entry_(entry) {}
    ~Session() { Close(); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool Open(std::string* why) {
        Step("CoCreateInstance");
        const HRESULT hr = session_.Create(entry_);
        if (FAILED(hr)) {
            *why = Format("the driver could not be created (0x%08lx)", static_cast<unsigned long>(hr));
            return false;
        }
        Step("init");
        std::string error;
        if (!session_.Init(&error)) {
            *why = "init refused: " + (error.empty() ? std::string("(no error text)") : error);
            return false;
        }
        Step("getChannels");
        if (d()->getChannels(&inputs_, &outputs_) != ASE_OK || inputs_ + outputs_ == 0) {
            *why = "getChannels failed or offers no channels";
            return false;
        }
        return true;
    }

    IASIO* d() const { return session_.driver(); }

    bool SetRate(double rate, std::string* why) {
        Step("setSampleRate");
        const ASIOError e = d()->setSampleRate(rate);
        if (e != ASE_OK) {
            *why = Format("setSampleRate(%.0f) refused (%s)", rate, AsioErrorName(e).c_str());
            return false;
        }
        return true;
    }

    bool Sizes(long* minSize, long* maxSize, long* preferred, long* granularity, std::string* why) {
        Step("getBufferSize");
        if (d()->getBufferSize(minSize, maxSize, preferred, granularity) != ASE_OK || *preferred <= 0) {
            *why = "getBufferSize failed";
            return false;
        }
        return true;
    }

    long Preferred(std::string* why) {
        long a = 0, b = 0, p = 0, g = 0;
        return Sizes(&a, &b, &p, &g, why) ? p : 0;
    }

    // Buffers for every channel at `frames`; the host state is set up for them.
    bool Prepare(long frames, ASIOCallbacks* callbacks, std::string* why) {
        PersonalityHost* h = g_ph;
        Step("getSampleRate");
        ASIOSampleRate rate = 0;
        d()->getSampleRate(&rate);
        h->numInfos = 0;
        h->keptInput[0] = h->keptInput[1] = -1;
        for (int input = 1; input >= 0; --input) {
            const long count = std::min(input ? inputs_ : outputs_, kMaxChannels);
            for (long ch = 0; ch < count; ++ch) {
                ASIOChannelInfo info{};
                info.channel = ch;
                info.isInput = input;
                Step("getChannelInfo");
                if (d()->getChannelInfo(&info) != ASE_OK) continue;
                if (input && ch < 2) h->keptInput[ch] = h->numInfos;
                h->infos[h->numInfos] = ASIOBufferInfo{input, ch, {nullptr, nullptr}};
                h->types[h->numInfos] = info.type;
                ++h->numInfos;
            }
        }
        h->frames = frames;
        h->rate = rate;
        h->driver.store(d());
        Step("createBuffers");
        const ASIOError e = d()->createBuffers(h->infos, h->numInfos, frames, callbacks);
        if (e != ASE_OK) {
            h->driver.store(nullptr);
            *why =
                Format("createBuffers of %ld frames at %.0f Hz refused (%s)", frames, rate, AsioErrorName(e).c_str());
            return false;
        }
        prepared_ = true;
        return true;
    }

    // Starts, opening a new segment of the case's recording.
    bool Start(std::string* why) {
        PersonalityHost* h = g_ph;
        const size_t n = h->numSegments.load();
        if (n == kMaxSegments) {
            *why = "too many driver sessions in one case";
            return false;
        }
        h->outFrame = 0;
        Segment& s = h->segments[n];
        s = Segment{};
        s.firstTick = s.endTick = h->tickCount.load();
        s.firstFrame = s.endFrame = h->keptFrames.load();
        s.periodMs = h->rate > 0 ? h->frames * 1000.0 / h->rate : 0;
        s.startedAt = Now();
        h->lastTick.store(s.startedAt);
        h->numSegments.store(n + 1);
        Step("start");
        const ASIOError e = d()->start();
        if (e != ASE_OK) {
            h->numSegments.store(n);
            *why = "start refused (" + AsioErrorName(e) + ")";
            return false;
        }
        running_ = true;
        return true;
    }

    void Stop() {
        if (!running_) return;
        running_ = false;
        Step("stop");
        const ASIOError e = d()->stop();
        PersonalityHost* h = g_ph;
        const size_t n = h->numSegments.load();
        if (n > 0) {
            Segment& s = h->segments[n - 1];
            s.endTick = h->tickCount.load();
            s.endFrame = h->keptFrames.load();
            s.seconds = static_cast<double>(Now() - s.startedAt) / Frequency();
        }
        if (e != ASE_OK) stopAnswer_ = e;
    }

    void Dispose() {
        Stop();
        if (!prepared_) return;
        prepared_ = false;
        Step("disposeBuffers");
        d()->disposeBuffers();
        g_ph->driver.store(nullptr);
    }

    void Close() {
        Dispose();
        Step("Release");
        session_.Release();
    }

    ASIOError stopAnswer() const { return stopAnswer_; }

private:
    const DriverEntry& entry_;
    AsioSession session_;
    long inputs_ = 0;
    long outputs_ = 0;
    bool prepared_ = false;
    bool running_ = false;
    ASIOError stopAnswer_ = ASE_OK;
};

// sync-reset: inside the reset request, on whichever thread the driver asks
// from: stop, dispose, release, a new object, init, buffers, start.
void SyncReset() {
    PersonalityHost* h = g_ph;
    int armed = 1;
    if (h == nullptr || h->current == nullptr || !h->inCallbackAction.compare_exchange_strong(armed, 2)) return;
    // The driver's own thread may have no apartment; a new driver object
    // needs one.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    h->current->reset();
    auto next = std::make_unique<Session>(*h->entry);
    std::string why;
    long frames = 0;
    if (!next->Open(&why) || (frames = next->Preferred(&why)) == 0 || !next->Prepare(frames, RoutedCallbacks(), &why) ||
        !next->Start(&why))
        h->actionFinding = "inside the reset request: " + why;
    *h->current = std::move(next);
    if (SUCCEEDED(com)) CoUninitialize();
    h->inCallbackAction.store(3);
}

// send-message-reset: the reset request goes to the UI thread's window with
// SendMessage, which returns once the window has stopped, disposed and
// released the driver there.
constexpr UINT kResetMessage = WM_APP + 35;

void SendMessageReset() {
    PersonalityHost* h = g_ph;
    int armed = 1;
    if (h == nullptr || h->uiWindow == nullptr || !h->inCallbackAction.compare_exchange_strong(armed, 2)) return;
    SendMessageW(h->uiWindow, kResetMessage, 0, 0);
}

LRESULT CALLBACK UiWindowProc(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message != kResetMessage) return DefWindowProcW(window, message, w, l);
    PersonalityHost* h = g_ph;
    if (h != nullptr && h->current != nullptr) h->current->reset();
    if (h != nullptr) h->inCallbackAction.store(3);
    return 0;
}

// A message-only window of the calling thread for SendMessageReset.
HWND MakeUiWindow() {
    static const wchar_t kClass[] = L"krthost-ui-thread";
    WNDCLASSW wc{};
    wc.lpfnWndProc = &UiWindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kClass;
    RegisterClassW(&wc);  // fails harmlessly when registered by an earlier case
    return CreateWindowExW(0, kClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
}

std::wstring g_vdevTool;
std::wstring g_vdevDevice = L"t1";

// krtvdev.exe with `args`, on a thread of its own: the case's UI thread
// goes on with the driver meanwhile. Its exit code is read once it ended.
class ToolRun {
public:
    explicit ToolRun(const std::wstring& args) {
        std::wstring line = L"\"" + g_vdevTool + L"\" " + args;
        tool_ = krt::StartProcess(g_vdevTool.c_str(), &line[0], CREATE_NO_WINDOW);
    }
    bool started() const { return static_cast<bool>(tool_); }
    // -1 while it runs, or when it could not be started.
    int exitCode() const {
        DWORD code = static_cast<DWORD>(-1);
        if (!tool_ || WaitForSingleObject(tool_.process.get(), 0) != WAIT_OBJECT_0) return -1;
        GetExitCodeProcess(tool_.process.get(), &code);
        return static_cast<int>(code);
    }

private:
    krt::StartedProcess tool_;
};

// release-in-rate-change: inside sampleRateDidChange, the driver is stopped,
// its buffers disposed and the driver released.
void ReleaseInRateChange() {
    PersonalityHost* h = g_ph;
    int armed = 1;
    if (h == nullptr || h->current == nullptr || !h->inCallbackAction.compare_exchange_strong(armed, 2)) return;
    h->current->reset();
    h->inCallbackAction.store(3);
}

// Streams for `ms` while pumping; false when the callbacks did not come or
// stopped coming (for 1 s or 10 periods, whichever is longer).
bool StreamFor(DWORD ms, bool* hung) {
    PersonalityHost* h = g_ph;
    const double freq = Frequency();
    const DWORD start = GetTickCount();
    Step("streaming");
    while (GetTickCount() - start < ms) {
        PumpFor(10);
        if (h->inCallbackAction.load() == 2) continue;  // a new instance is being made
        const double periodS = h->rate > 0 ? h->frames / h->rate : 0.01;
        const double limitS = std::max(static_cast<double>(kFirstCallbackMs) / 1000.0, 10.0 * periodS);
        if (static_cast<double>(Now() - h->lastTick.load()) / freq > limitS) {
            *hung = true;
            return false;
        }
    }
    return true;
}

// The stored settings: what the settings program writes and the driver reads
// at init.
krt::DriverSettings g_userSettings;
bool g_userSettingsKept = false;

bool StoreSettings(uint32_t bufferTenths, uint32_t rate, bool signal) {
    krt::PanelLink link;
    krt::DriverSettings s{};
    if (!link.ReadSettings(s)) return false;
    s.buffer_size = bufferTenths;
    s.sampling_rate = rate;
    if (!link.WriteSettings(s)) return false;
    if (signal) link.SignalSettingsChanged();
    return true;
}

// A thread of the host's own that calls outputReady after each switch, one
// of them half a period late.
class OutputReadyThread {
public:
    OutputReadyThread() {
        quit_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        g_ph->switchedEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        thread_ = CreateThread(nullptr, 0, &OutputReadyThread::Main, this, 0, nullptr);
    }
    ~OutputReadyThread() {
        SetEvent(quit_);
        if (thread_ != nullptr) {
            WaitForSingleObject(thread_, INFINITE);
            CloseHandle(thread_);
        }
        CloseHandle(quit_);
        CloseHandle(g_ph->switchedEvent);
        g_ph->switchedEvent = nullptr;
    }
    uint64_t calls() const { return calls_.load(); }
    bool wasLate() const { return late_.load(); }

private:
    static DWORD WINAPI Main(void* self) {
        auto* t = static_cast<OutputReadyThread*>(self);
        PersonalityHost* h = g_ph;
        HANDLE waits[2] = {t->quit_, h->switchedEvent};
        uint64_t answered = 0;
        while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
            const uint64_t switches = h->tickCount.load();
            for (; answered < switches; ++answered) {
                if (answered + 1 == kLateOutputReadyAt && !t->late_.load()) {
                    Sleep(static_cast<DWORD>(std::max(1.0, h->frames * 500.0 / std::max(h->rate, 1.0))));
                    t->late_.store(true);
                }
                if (IASIO* d = h->driver.load()) d->outputReady();
                t->calls_.fetch_add(1);
            }
        }
        return 0;
    }
    HANDLE quit_ = nullptr;
    HANDLE thread_ = nullptr;
    std::atomic<uint64_t> calls_{0};
    std::atomic<bool> late_{false};
};

// A thread of the host's own that reads the sample position every few
// milliseconds once the callbacks have begun.
class PositionPoller {
public:
    PositionPoller() {
        readings_.reserve(8192);
        quit_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        thread_ = CreateThread(nullptr, 0, &PositionPoller::Main, this, 0, nullptr);
    }
    ~PositionPoller() { Finish(); }
    void Finish() {
        if (thread_ == nullptr) return;
        SetEvent(quit_);
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        CloseHandle(quit_);
        thread_ = nullptr;
    }
    const std::vector<PositionReading>& readings() const { return readings_; }

private:
    static DWORD WINAPI Main(void* self) {
        auto* p = static_cast<PositionPoller*>(self);
        while (WaitForSingleObject(p->quit_, 3) == WAIT_TIMEOUT) {
            IASIO* d = g_ph->driver.load();
            if (d == nullptr || g_ph->tickCount.load() == 0 || p->readings_.size() == p->readings_.capacity()) continue;
            ASIOSamples pos{};
            ASIOTimeStamp stamp{};
            PositionReading r;
            r.ok = d->getSamplePosition(&pos, &stamp) == ASE_OK;
            r.hostClockNs = static_cast<uint64_t>(timeGetTime()) * 1000000ull;
            r.samples = ToUint64(pos);
            r.stampNs = ToUint64(stamp);
            p->readings_.push_back(r);
        }
        return 0;
    }
    std::vector<PositionReading> readings_;
    HANDLE quit_ = nullptr;
    HANDLE thread_ = nullptr;
};

// How many gaps a finding places.
constexpr size_t kGapsNamed = 4;

// Gaps and the loopback over every segment, into `o`.
void Measure(CaseObservation* o) {
    PersonalityHost* h = g_ph;
    const double freq = Frequency();
    const size_t n = h->numSegments.load();
    std::vector<SessionIntervals> sessions;
    for (size_t g = 0; g < n; ++g) {
        const Segment& s = h->segments[g];
        SessionIntervals si;
        si.periodMs = s.periodMs;
        si.seconds = s.seconds;
        o->seconds += s.seconds;
        for (size_t i = s.firstTick + 1; i < s.endTick && i < h->ticks.size(); ++i) {
            const double ms = static_cast<double>(h->ticks[i] - h->ticks[i - 1]) * 1000.0 / freq;
            si.intervalsMs.push_back(ms);
            if (ms > 1.5 * s.periodMs && o->firstGaps.size() < kGapsNamed)
                o->firstGaps.push_back({i - s.firstTick + 1, ms});
        }
        sessions.push_back(std::move(si));
    }
    o->gaps = ComputeRunIntervalStats(sessions).gaps;
    // Reset requests that came soon after a switch over two periods late: the
    // driver's drop-out check asks for one after such a switch.
    std::vector<size_t> lateSwitches;
    for (size_t g = 0; g < n; ++g) {
        const Segment& s = h->segments[g];
        for (size_t i = s.firstTick + 1; i < s.endTick && i < h->ticks.size(); ++i)
            if (static_cast<double>(h->ticks[i] - h->ticks[i - 1]) * 1000.0 / freq > 2.0 * s.periodMs)
                lateSwitches.push_back(i + 1);  // the switches counted once that one had come
    }
    const unsigned requests = std::min(h->resetRequests.load(), PersonalityHost::kMaxResetTicks);
    for (unsigned r = 0; r < requests; ++r) {
        const size_t at = h->resetTicks[r].load();
        for (size_t late : lateSwitches)
            if (at >= late && at <= late + kDropOutAnswerSwitches) {
                ++o->resetsAfterDropOuts;
                break;
            }
    }
    o->callbacks = h->tickCount.load();
    for (int k = 0; k < 2; ++k) {
        if (h->keptInput[k] < 0) continue;
        LoopbackResult total;
        total.signalFound = total.bitExact = total.stretchesExact = true;
        PreviousSession previous;
        for (size_t g = 0; g < n; ++g) {
            const Segment& s = h->segments[g];
            const LoopbackResult r = CheckLoopback(h->kept[k].data() + s.firstFrame, s.endFrame - s.firstFrame, k,
                                                   g > 0 ? &previous : nullptr);
            if (g + 1 < n) previous.outputFrames = h->segments[g + 1].firstFrame - s.firstFrame;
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
            // Pieces missing at a break, nothing changed: each segment whole
            // or in exact stretches.
            if (!r.bitExact && !r.stretchesExact) total.stretchesExact = false;
            total.resyncs += r.resyncs;
            total.framesCompared += r.framesCompared;
        }
        o->loopback.push_back(total);
    }
}

}  // namespace

void SetPersonalityDevice(const std::wstring& tool, const std::wstring& device) {
    g_vdevTool = tool;
    g_vdevDevice = device;
}

void KeepStoredSettings() {
    if (g_userSettingsKept) return;
    krt::PanelLink link;
    g_userSettingsKept = link.ReadSettings(g_userSettings);
}

void RestoreStoredSettings() {
    if (!g_userSettingsKept) return;
    krt::PanelLink link;
    krt::DriverSettings s = g_userSettings;
    link.WriteSettings(s);
}

PersonalityOutcome RunPersonalityCase(const DriverEntry& entry, const PersonalityCase& c, double floorPerMinute) {
    PersonalityOutcome out;
    CaseObservation o;
    auto host = std::make_unique<PersonalityHost>();
    PersonalityHost* h = host.get();
    h->ticks.assign(kMaxTicks, 0);
    h->keptCapacity = static_cast<size_t>(kKeepSeconds * 48000.0);
    h->kept[0].assign(h->keptCapacity, 0);
    h->kept[1].assign(h->keptCapacity, 0);
    h->entry = &entry;
    const Personality p = c.personality;
    h->timeInfoAnswer = p == Personality::TimeInfo0 || p == Personality::RateOverProbe ? 0 : 1;
    h->outputReady = p == Personality::NoOutputReady       ? OutputReadyMode::Never
                     : p == Personality::OutputReadyThread ? OutputReadyMode::Thread
                                                           : OutputReadyMode::InSwitch;
    h->positionsInSwitch = p == Personality::SamplePosition;
    g_ph = h;
    const CallbackRoute route(h);

    // What the settings program would have stored: the buffer length, and
    // the rate the personality starts from.
    const bool startsAtOtherRate = p == Personality::SizesBeforeRate || p == Personality::RateFirst ||
                                   p == Personality::ReleaseInRateChange || p == Personality::BlockHost ||
                                   p == Personality::RateOverProbe || p == Personality::DummyOpen;
    const double storedRate = startsAtOtherRate ? OtherRate(c.rate) : c.rate;
    if (!StoreSettings(c.bufferTenths, static_cast<uint32_t>(storedRate), false)) {
        o.refusal = "the stored settings could not be written";
    }

    std::unique_ptr<Session> current = std::make_unique<Session>(entry);
    h->current = &current;
    std::string why;
    std::string notes;
    bool hung = false;
    ASIOCallbacks* const callbacks =
        p == Personality::NoTimeInfoCallback ? RoutedCallbacksWithoutTimeInfo() : RoutedCallbacks();
    std::unique_ptr<OutputReadyThread> readyThread;
    std::unique_ptr<PositionPoller> poller;
    // short-lived-callbacks: the record createBuffers was given; freed once
    // the driver is gone.
    std::unique_ptr<ASIOCallbacks> shortLived;
    long long reportedRoundTrip = 0;  // block-host: input plus output latency

    auto fail = [&](const std::string& what) {
        if (o.refusal.empty()) o.refusal = what;
        return false;
    };
    auto openPrepareStart = [&](long frames) {
        return current->Prepare(frames, callbacks, &why) && current->Start(&why);
    };
    auto stream = [&](DWORD ms) { return StreamFor(ms, &hung); };
    // Buffers at the preferred length, started, streaming for `ms`.
    auto startPreferred = [&](DWORD ms) {
        const long frames = current->Preferred(&why);
        return ((frames > 0 && openPrepareStart(frames)) || fail(why)) && stream(ms);
    };
    // A host's answer to a reset request: a new instance at its preferred
    // length, streaming.
    auto reopen = [&] {
        current = std::make_unique<Session>(entry);
        long frames = 0;
        const bool opened =
            (current->Open(&why) && (frames = current->Preferred(&why)) > 0 && openPrepareStart(frames)) ||
            fail("after the reset: " + why);
        return opened && stream(kStreamMs);
    };

    bool ok = o.refusal.empty() && (current->Open(&why) || fail(why));
    if (ok) {
        switch (p) {
            case Personality::SizesBeforeRate: {
                const long frames = current->Preferred(&why);
                ok = (frames > 0 && current->SetRate(c.rate, &why)) || fail(why);
                if (!ok) break;
                const bool accepted = current->Prepare(frames, callbacks, &why);
                // What the driver offers at the new rate, asked only now so
                // that the host's habit stays as it is: a size it does not
                // offer must be refused, with the one reset request that
                // makes the host read the sizes anew; one it offers must
                // stream.
                long mn = 0, mx = 0, pref = 0, gran = 0;
                std::string sizesWhy;
                const bool known = current->Sizes(&mn, &mx, &pref, &gran, &sizesWhy);
                const bool offered = known && SizeOffered(frames, mn, mx, gran);
                if (known && !offered) {
                    o.refusalExpected = o.resetRequired = true;
                    o.resetsCaused = 1;
                    if (accepted)
                        o.other.push_back(
                            Format("createBuffers accepted %ld frames at %.0f Hz, which getBufferSize "
                                   "does not offer (%ld..%ld, granularity %ld)",
                                   frames, c.rate, mn, mx, gran));
                    else
                        notes = Format("%ld frames read at %.0f Hz refused at %.0f Hz, which offers %ld..%ld", frames,
                                       storedRate, c.rate, mn, mx);
                    break;
                }
                ok = (accepted && current->Start(&why)) || fail(why);
                if (ok) notes = Format("%ld frames read at %.0f Hz, streamed at %.0f Hz", frames, storedRate, c.rate);
                if (ok) ok = stream(kStreamMs);
                break;
            }
            case Personality::RateFirst: {
                long frames = 0;
                ok = (current->SetRate(c.rate, &why) && (frames = current->Preferred(&why)) > 0 &&
                      openPrepareStart(frames)) ||
                     fail(why);
                if (ok) notes = Format("%ld frames at %.0f Hz", frames, c.rate);
                if (ok) ok = stream(kStreamMs);
                break;
            }
            case Personality::ProbeRestart: {
                long mn = 0, mx = 0, pref = 0, gran = 0;
                ok = (current->Sizes(&mn, &mx, &pref, &gran, &why) && openPrepareStart(pref)) || fail(why);
                // 80 ms, or three periods where those are longer: a probe sees a few callbacks.
                if (ok) ok = stream(std::max<DWORD>(kProbeMs, static_cast<DWORD>(3000.0 * pref / c.rate)));
                if (ok) {
                    h->segments[h->numSegments.load() - 1].judged = false;
                    current->Dispose();
                    // Another size the driver allows: twice, else half the preferred.
                    long other = pref;
                    if (pref * 2 <= mx)
                        other = pref * 2;
                    else if (pref / 2 >= mn && pref / 2 > 0)
                        other = pref / 2;
                    if (gran > 0 && other != pref && (other - mn) % gran != 0) other = pref;
                    notes = other == pref
                                ? Format("probe and stream at %ld frames: the driver offers no other size (%ld..%ld)",
                                         pref, mn, mx)
                                : Format("probe at %ld frames, stream at %ld (driver allows %ld..%ld)", pref, other, mn,
                                         mx);
                    ok = openPrepareStart(other) || fail(why);
                }
                if (ok) ok = stream(kStreamMs);
                break;
            }
            case Personality::NoOutputReady: {
                const long frames = current->Preferred(&why);
                ok = (frames > 0 && current->Prepare(frames, callbacks, &why)) || fail(why);
                if (ok) {
                    // How hosts learn whether to call it: once, before start.
                    Step("outputReady");
                    const ASIOError e = current->d()->outputReady();
                    notes = "outputReady answered " + AsioErrorName(e) + " and was never called while streaming";
                    ok = current->Start(&why) || fail(why);
                }
                if (ok) ok = stream(kStreamMs);
                break;
            }
            case Personality::OutputReadyThread: {
                readyThread = std::make_unique<OutputReadyThread>();
                const long frames = current->Preferred(&why);
                ok = (frames > 0 && openPrepareStart(frames)) || fail(why);
                if (ok) ok = stream(kStreamMs);
                break;
            }
            case Personality::SamplePosition: {
                poller = std::make_unique<PositionPoller>();
                const long frames = current->Preferred(&why);
                ok = (frames > 0 && openPrepareStart(frames)) || fail(why);
                if (ok) ok = stream(kStreamMs);
                break;
            }
            case Personality::Scan: {
                const long frames = current->Preferred(&why);
                ok = (frames > 0 && openPrepareStart(frames)) || fail(why);
                if (ok) ok = stream(300);
                const std::vector<DriverEntry> drivers = ListAsioDrivers();
                unsigned probed = 0, othersRefused = 0;
                for (unsigned round = 1; ok && round <= kScanRounds; ++round) {
                    for (const DriverEntry& d : drivers) {
                        const bool ours = d.clsidValid && entry.clsidValid && IsEqualCLSID(d.clsid, entry.clsid);
                        AsioSession s;
                        Step("scan: CoCreateInstance");
                        std::string error;
                        if (FAILED(s.Create(d)) || (Step("scan: init"), !s.Init(&error))) {
                            if (ours)
                                o.other.push_back(
                                    Format("scan round %u: the driver could not be created or initialised while one "
                                           "streams%s%s",
                                           round, error.empty() ? "" : ": ", error.c_str()));
                            else
                                ++othersRefused;
                            continue;
                        }
                        ++probed;
                        Step("scan: canSampleRate");
                        for (double r : kScanRates) s.driver()->canSampleRate(r);
                        long ins = 0, outs = 0;
                        Step("scan: getChannels");
                        s.driver()->getChannels(&ins, &outs);
                        for (int input = 0; input < 2; ++input) {
                            for (long ch = 0; ch < std::min(input ? ins : outs, 256L); ++ch) {
                                ASIOChannelInfo info{};
                                info.channel = ch;
                                info.isInput = input;
                                Step("scan: getChannelInfo");
                                s.driver()->getChannelInfo(&info);
                            }
                        }
                        Step("scan: Release");
                        s.Release();
                        PumpFor(10);
                    }
                }
                notes = Format("%u drivers registered, %u scans of %u rounds while streaming, %u other drivers refused",
                               static_cast<unsigned>(drivers.size()), probed, kScanRounds, othersRefused);
                if (ok) ok = stream(500);
                break;
            }
            case Personality::SyncReset: {
                const long frames = current->Preferred(&why);
                ok = (frames > 0 && openPrepareStart(frames)) || fail(why);
                if (ok) ok = stream(500);
                if (ok) {
                    // What the settings program does on a latency change: store, then signal.
                    const uint32_t next = c.bufferTenths < 200 ? c.bufferTenths + 10 : c.bufferTenths - 10;
                    h->inCallbackAction.store(1);
                    o.resetsCaused = 1;
                    o.resetRequired = true;
                    if (!StoreSettings(next, static_cast<uint32_t>(c.rate), true))
                        fail("the stored settings could not be written");
                    const DWORD since = GetTickCount();
                    Step("waiting for the reset request");
                    while (h->inCallbackAction.load() != 3 && GetTickCount() - since < kResetWaitMs) PumpFor(10);
                    int armed = 1;
                    // Still armed: no reset request came to be answered (one
                    // the driver made before, for a drop-out, is its only one
                    // for this object).
                    const bool unanswered = h->inCallbackAction.compare_exchange_strong(armed, 3);
                    // Wait for a reset handled on another thread to finish.
                    while (h->inCallbackAction.load() == 2) PumpFor(10);
                    if (!h->actionFinding.empty()) fail(h->actionFinding);
                    notes = Format("stored %g ms while streaming; the reset request %s inside it after %lu ms",
                                   next / 10.0, unanswered ? "never came to be answered" : "was answered",
                                   static_cast<unsigned long>(GetTickCount() - since));
                    ok = o.refusal.empty() && current && stream(kStreamMs);
                }
                break;
            }
            case Personality::ReleaseInRateChange: {
                const long frames = current->Preferred(&why);
                ok = (frames > 0 && openPrepareStart(frames)) || fail(why);
                if (ok) ok = stream(500);
                if (ok) {
                    h->inCallbackAction.store(1);
                    o.resetsCaused = 1;  // the rate change may ask for one; nobody is there to hear it
                    IASIO* d = current->d();
                    Step("setSampleRate while running");
                    const ASIOError e = d->setSampleRate(c.rate);
                    int armed = 1;
                    const bool called = !h->inCallbackAction.compare_exchange_strong(armed, 3);
                    if (!called) {
                        notes = Format("setSampleRate answered %s without calling sampleRateDidChange",
                                       AsioErrorName(e).c_str());
                        current.reset();
                    } else {
                        notes = Format("released inside sampleRateDidChange; setSampleRate answered %s",
                                       AsioErrorName(e).c_str());
                    }
                    // The new rate is stored: a new instance streams at it.
                    PumpFor(200);
                    current = std::make_unique<Session>(entry);
                    long frames2 = 0;
                    ok = (current->Open(&why) && (frames2 = current->Preferred(&why)) > 0 &&
                          openPrepareStart(frames2)) ||
                         fail("after the release: " + why);
                    ASIOSampleRate now = 0;
                    if (ok) current->d()->getSampleRate(&now);
                    if (ok && now != c.rate)
                        o.other.push_back(Format("the new instance runs at %.0f Hz, not %.0f", now, c.rate));
                    if (ok) ok = stream(kStreamMs);
                }
                break;
            }
            case Personality::BlockHost: {
                // At its own start it opens every driver once: sizes, outputReady,
                // the first rate the driver takes, every channel, release.
                long mn = 0, mx = 0, pref = 0, gran = 0;
                double defaultRate = 0;
                ok = current->Sizes(&mn, &mx, &pref, &gran, &why) || fail(why);
                if (ok) {
                    Step("outputReady");
                    current->d()->outputReady();
                    Step("canSampleRate");
                    for (double r : kBlockHostRateOrder) {
                        const ASIOError e = current->d()->canSampleRate(r);
                        if (e != ASE_NoClock && e != ASE_NotPresent) {
                            defaultRate = r;
                            break;
                        }
                    }
                    if (defaultRate == 0) ok = fail("canSampleRate takes none of the common rates");
                }
                if (!ok) break;
                current->Close();
                // Its stream: a new instance, the sizes read before the rate is set.
                current = std::make_unique<Session>(entry);
                ok = (current->Open(&why) && current->Sizes(&mn, &mx, &pref, &gran, &why)) || fail(why);
                if (!ok) break;
                Step("outputReady");
                const ASIOError ready = current->d()->outputReady();
                Step("canSampleRate");
                if (current->d()->canSampleRate(c.rate) != ASE_OK) {
                    ok = fail(Format("canSampleRate(%.0f) refused", c.rate));
                    break;
                }
                ASIOSampleRate was = 0;
                Step("getSampleRate");
                current->d()->getSampleRate(&was);
                if (was != c.rate && !current->SetRate(c.rate, &why)) {
                    ok = fail(why);
                    break;
                }
                // Its default latency: the preferred length at the default rate.
                const long suggested = static_cast<long>(static_cast<double>(pref) / defaultRate * c.rate + 0.5);
                long frames = BlockHostSize(suggested, kHostBlockFrames, mn, mx, pref, gran);
                bool accepted = current->Prepare(frames, callbacks, &why);
                if (!accepted && frames != pref) {
                    // Its fallback for drivers that take only their preferred
                    // length: that one, with no dispose between.
                    o.resetsCaused = 1;
                    frames = pref;
                    accepted = current->Prepare(frames, callbacks, &why);
                }
                ok = accepted || fail(why);
                if (!ok) break;
                long inLatency = 0, outLatency = 0;
                Step("getLatencies");
                if (current->d()->getLatencies(&inLatency, &outLatency) != ASE_OK) {
                    ok = fail("getLatencies refused with buffers created");
                    break;
                }
                // It takes the latencies to include the double buffer.
                reportedRoundTrip = static_cast<long long>(inLatency) + outLatency;
                if (inLatency < frames || outLatency < frames)
                    o.other.push_back(Format("getLatencies reports %ld in, %ld out: less than the %ld-frame buffer",
                                             inLatency, outLatency, frames));
                notes = Format(
                    "%ld frames (%.2f ms) chosen from %ld..%ld read at %.0f Hz, streamed at %.0f Hz; "
                    "outputReady before buffers answered %s; latencies %ld in, %ld out",
                    frames, frames * 1000.0 / c.rate, mn, mx, was, c.rate, AsioErrorName(ready).c_str(), inLatency,
                    outLatency);
                ok = current->Start(&why) || fail(why);
                if (ok) ok = stream(kStreamMs);
                break;
            }
            case Personality::RateOverProbe: {
                long mn = 0, mx = 0, pref = 0, gran = 0;
                long inLatency = 0, outLatency = 0;
                ok = current->Sizes(&mn, &mx, &pref, &gran, &why) || fail(why);
                if (!ok) break;
                ASIOSampleRate was = 0;
                Step("getSampleRate");
                current->d()->getSampleRate(&was);
                Step("outputReady");
                current->d()->outputReady();
                Step("canSampleRate");
                for (double r : kProbeHostRates) current->d()->canSampleRate(r);
                Step("getLatencies");
                current->d()->getLatencies(&inLatency, &outLatency);
                // Probe buffers at the preferred length, started for a moment
                // and stopped, but kept.
                ok = openPrepareStart(pref) || fail(why);
                if (ok) ok = stream(std::max<DWORD>(kProbeMs, static_cast<DWORD>(3000.0 * pref / was)));
                if (!ok) break;
                h->segments[h->numSegments.load() - 1].judged = false;
                current->Stop();
                // Its open: the rate changed with the probe buffers still there.
                ASIOClockSource clocks[32] = {};
                long numClocks = 32;
                Step("getClockSources");
                current->d()->getClockSources(clocks, &numClocks);
                const bool changesRate = was != c.rate;
                if (changesRate) {
                    // New buffers at the new rate follow at once: the reset
                    // is no longer needed, but a machine that stood still
                    // between the two may still see it.
                    o.resetsCaused = 1;
                    ok = current->SetRate(c.rate, &why) || fail(why);
                    if (!ok) break;
                    Sleep(10);
                }
                long pref2 = 0;
                ok = current->Sizes(&mn, &mx, &pref2, &gran, &why) || fail(why);
                if (!ok) break;
                Step("future");
                current->d()->future(kAsioCanReportOverload, nullptr);
                current->Dispose();
                // The length it asks for: the preferred one, read anew.
                ok = current->Prepare(pref2, callbacks, &why) || fail(why);
                if (!ok) break;
                ASIOSampleRate now = 0;
                Step("getSampleRate");
                current->d()->getSampleRate(&now);
                if (now != c.rate)
                    o.other.push_back(
                        Format("setSampleRate(%.0f) answered ASE_OK, yet the new buffers run at %.0f Hz", c.rate, now));
                Step("getLatencies");
                current->d()->getLatencies(&inLatency, &outLatency);
                ok = current->Start(&why) || fail(why);
                if (ok) ok = stream(kLateResetMs + 100);
                notes = Format("probe at %ld frames and %.0f Hz, then %ld frames at %.0f Hz", pref, was, pref2, c.rate);
                if (ok && h->resetRequests.load() > 0) {
                    // Its timer: stop, dispose, release, a new instance, its
                    // preferred length.
                    current->Close();
                    current = std::make_unique<Session>(entry);
                    long pref3 = 0;
                    ok = (current->Open(&why) && (pref3 = current->Preferred(&why)) > 0 && openPrepareStart(pref3)) ||
                         fail("after the reset: " + why);
                    ASIOSampleRate after = 0;
                    if (ok) current->d()->getSampleRate(&after);
                    if (ok && after != c.rate)
                        o.other.push_back(
                            Format("after the reset the new instance runs at %.0f Hz, not %.0f", after, c.rate));
                    notes += Format("; reset %lu ms after the request, then %ld frames",
                                    static_cast<unsigned long>(kLateResetMs), pref3);
                }
                if (ok) ok = stream(kStreamMs);
                break;
            }
            case Personality::SendMessageReset: {
                h->uiWindow = MakeUiWindow();
                ok = (h->uiWindow != nullptr || fail("no window for the UI thread")) && startPreferred(500);
                if (!ok) break;
                // What the settings program does on a latency change: store, then signal.
                const uint32_t next = c.bufferTenths < 200 ? c.bufferTenths + 10 : c.bufferTenths - 10;
                h->inCallbackAction.store(1);
                o.resetsCaused = 1;
                o.resetRequired = true;
                if (!StoreSettings(next, static_cast<uint32_t>(c.rate), true)) {
                    ok = fail("the stored settings could not be written");
                    break;
                }
                const DWORD since = GetTickCount();
                Step("waiting for the reset request, answered on this thread");
                // The window's handler runs in here, as the sent message comes.
                while (h->inCallbackAction.load() != 3 && GetTickCount() - since < kResetWaitMs) PumpFor(10);
                int armed = 1;
                const bool unanswered = h->inCallbackAction.compare_exchange_strong(armed, 3);
                notes = Format("stored %g ms while streaming; the reset request %s after %lu ms", next / 10.0,
                               unanswered ? "never came" : "was answered on the UI thread",
                               static_cast<unsigned long>(GetTickCount() - since));
                // As the host's reset timer: a new instance at the new length.
                ok = reopen();
                break;
            }
            case Personality::EngineLockQuery: {
                ok = startPreferred(500);
                if (!ok) break;
                CRITICAL_SECTION engine;
                InitializeCriticalSection(&engine);
                h->engine = &engine;
                o.resetsCaused = 1;
                o.resetRequired = true;
                const unsigned before = h->resetRequests.load();
                ToolRun fault(L"fault " + g_vdevDevice + L" disconnect device-removal");
                if (!fault.started()) {
                    h->engine = nullptr;
                    DeleteCriticalSection(&engine);
                    ok = fail("krtvdev.exe could not be started");
                    break;
                }
                // The UI thread asks about the channels with the engine held,
                // half a period at a time, until the host is told.
                const DWORD since = GetTickCount();
                unsigned queries = 0;
                Step("getChannelInfo and setClockSource with the engine lock held");
                while (h->resetRequests.load() == before && GetTickCount() - since < kLossWaitMs) {
                    // Half a period at most: the host's own switch is not made late.
                    const DWORD holdMs = std::max<DWORD>(1, static_cast<DWORD>(500.0 * h->frames / h->rate));
                    EnterCriticalSection(&engine);
                    const DWORD held = GetTickCount();
                    while (GetTickCount() - held < holdMs) {
                        ASIOChannelInfo info{};
                        info.channel = 0;
                        info.isInput = queries % 2;
                        current->d()->getChannelInfo(&info);
                        current->d()->setClockSource(0);
                        ++queries;
                    }
                    LeaveCriticalSection(&engine);
                    PumpFor(1);
                }
                const bool told = h->resetRequests.load() != before;
                Step("krtvdev fault");
                while (fault.exitCode() == -1 && GetTickCount() - since < kToolWaitMs) PumpFor(10);
                const int code = fault.exitCode();
                if (code != 0) o.other.push_back(Format("krtvdev fault answered %d", code));
                notes = Format("%u queries with the engine lock held; the device's loss %s after %lu ms", queries,
                               told ? "was told" : "was not told", static_cast<unsigned long>(GetTickCount() - since));
                // The host's answer to the reset request: a new instance.
                current->Close();
                h->engine = nullptr;
                DeleteCriticalSection(&engine);
                ok = reopen();
                break;
            }
            case Personality::DummyOpen: {
                // Its open: buffers at the rate the driver runs at, never started.
                const long dummy = current->Preferred(&why);
                ASIOSampleRate was = 0;
                ok = (dummy > 0 && current->Prepare(dummy, callbacks, &why)) || fail(why);
                if (!ok) break;
                was = h->rate;
                ok = current->SetRate(c.rate, &why) || fail(why);
                if (!ok) break;
                current->Dispose();
                long frames = 0;
                ok = ((frames = current->Preferred(&why)) > 0 && openPrepareStart(frames)) || fail(why);
                if (!ok) break;
                if (h->rate != c.rate)
                    o.other.push_back(Format("setSampleRate(%.0f) answered ASE_OK, yet the new buffers run at %.0f Hz",
                                             c.rate, h->rate));
                notes = Format("dummy buffers of %ld frames at %.0f Hz, then %ld frames at %.0f Hz", dummy, was, frames,
                               h->rate);
                // Long enough for a late reset request to come and be honoured.
                ok = stream(kLateResetMs + 100);
                if (ok && h->resetRequests.load() > 0) {
                    // Its timer: close and reopen, the hole every first stream
                    // after a rate change would have. Nothing caused the
                    // request, so the case fails.
                    const DWORD since = GetTickCount();
                    current->Close();
                    current = std::make_unique<Session>(entry);
                    long again = 0;
                    ok = (current->Open(&why) && (again = current->Preferred(&why)) > 0 && openPrepareStart(again)) ||
                         fail("after the reset: " + why);
                    notes += Format("; a reset request came: closed and reopened in %lu ms",
                                    static_cast<unsigned long>(GetTickCount() - since));
                }
                if (ok) ok = stream(kStreamMs);
                break;
            }
            case Personality::ShortLivedCallbacks: {
                g_staleCalls = 0;
                const long frames = current->Preferred(&why);
                // The record lives for the call only, as a by-value
                // parameter's does; its memory then holds something else.
                shortLived = std::make_unique<ASIOCallbacks>(*callbacks);
                ok = (frames > 0 && current->Prepare(frames, shortLived.get(), &why)) || fail(why);
                *shortLived = ASIOCallbacks{&StaleSwitch, &StaleRateChange, &StaleMessage, &StaleSwitchTimeInfo};
                if (ok) ok = current->Start(&why) || fail(why);
                if (ok) ok = stream(kStreamMs);
                if (ok) {
                    // The rate change's callback and its reset request go
                    // through the record too.
                    o.resetsCaused = 1;
                    o.resetRequired = true;
                    ok = current->SetRate(OtherRate(c.rate), &why) || fail(why);
                    const DWORD since = GetTickCount();
                    while (ok && h->resetRequests.load() == 0 && GetTickCount() - since < kResetWaitMs) PumpFor(10);
                    if (ok && h->rateChanges.load() == 0)
                        o.other.push_back("no sampleRateDidChange came for setSampleRate while streaming");
                }
                break;
            }
            case Personality::StallMidStream: {
                const long frames = current->Preferred(&why);
                ok = (frames > 0 && openPrepareStart(frames)) || fail(why);
                long in = 0, outLatency = 0;
                if (ok && current->d()->getLatencies(&in, &outLatency) == ASE_OK) reportedRoundTrip = in + outLatency;
                if (ok) ok = stream(kStreamMs);
                if (!ok) break;
                // The stall may bring a drop-out's reset request; like two of
                // the hosts, this one does not act on it.
                o.breaksCaused = 1;
                o.resetsCaused = 1;
                const std::wstring tool = ToolBesideThisProgram(L"krtvdev.exe");
                const krt::StartedProcess stall = StartTool(tool, L"fault t1 stall " + std::to_wstring(kStallMs));
                DWORD toolCode = 1;
                Step("krtvdev fault t1 stall");
                if (!stall || !PumpUntil(stall.process.get(), kToolWaitMs) ||
                    !GetExitCodeProcess(stall.process.get(), &toolCode) || toolCode != 0) {
                    ok = fail("the stall could not be made with " + Narrow(tool));
                    break;
                }
                ok = stream(kStreamMs);
                break;
            }
            case Personality::TimeInfo0:
            case Personality::TimeInfo1:
            case Personality::NoTimeInfoCallback: {
                const long frames = current->Preferred(&why);
                ok = (frames > 0 && openPrepareStart(frames)) || fail(why);
                if (ok) ok = stream(kStreamMs);
                break;
            }
        }
    }
    o.hung = hung;
    if (h->uiWindow != nullptr) DestroyWindow(h->uiWindow);
    if (poller) poller->Finish();
    ASIOError stopped = ASE_OK;
    if (current) {
        current->Stop();
        stopped = current->stopAnswer();
    }
    if (stopped != ASE_OK) o.other.push_back("stop answered " + AsioErrorName(stopped));
    // No switch comes after the stop: the host's thread answers its last one
    // and ends before the driver goes.
    readyThread.reset();
    current.reset();
    h->current = nullptr;
    o.resetRequests = h->resetRequests.load();
    if (p == Personality::ShortLivedCallbacks) {
        shortLived.reset();
        const unsigned stale = g_staleCalls.load();
        if (stale != 0)
            o.other.push_back(
                Format("%u calls went through the host's callbacks record after createBuffers had "
                       "returned, not to the functions it held then",
                       stale));
        notes = Format("the callbacks record overwritten after createBuffers; %u calls through it", stale);
    }

    if (h->numSegments.load() > 0) Measure(&o);

    // The personality's own checks.
    const uint64_t plain = h->plainSwitches.load(), timed = h->timeInfoSwitches.load();
    if (p == Personality::TimeInfo0 && timed != 0)
        o.other.push_back(
            Format("bufferSwitchTimeInfo called %llu times though the host answered kAsioSupportsTimeInfo 0",
                   static_cast<unsigned long long>(timed)));
    if (p == Personality::SamplePosition) {
        std::vector<PositionReading> inSwitch(h->positions, h->positions + h->numPositions.load());
        for (const std::string& f : CheckPositions(inSwitch, "in the buffer switch")) o.other.push_back(f);
        for (const std::string& f : CheckPositions(poller->readings(), "from another thread")) o.other.push_back(f);
        if (inSwitch.empty() || poller->readings().empty()) o.other.push_back("no sample positions were read");
        notes = Format("%u positions read in the switch, %u from another thread",
                       static_cast<unsigned>(inSwitch.size()), static_cast<unsigned>(poller->readings().size()));
        if (!inSwitch.empty())
            notes +=
                Format(", the first stamp %+.1f ms from timeGetTime",
                       (static_cast<double>(inSwitch[0].stampNs) - static_cast<double>(inSwitch[0].hostClockNs)) / 1e6);
    }
    if (p == Personality::ReleaseInRateChange && h->rateChanges.load() == 0) notes += "; no sampleRateDidChange came";
    // How the host reads the latency: the round trip it would compensate
    // against the one heard.
    if (p == Personality::BlockHost && reportedRoundTrip > 0 && !o.loopback.empty() && o.loopback[0].signalFound)
        notes += Format("; round trip heard %llu frames, %+lld against the reported",
                        static_cast<unsigned long long>(o.loopback[0].delayFrames),
                        static_cast<long long>(o.loopback[0].delayFrames) - reportedRoundTrip);

    if (p == Personality::StallMidStream && !o.loopback.empty() && o.loopback[0].signalFound) {
        const LoopbackResult& l = o.loopback[0];
        const long long drift = static_cast<long long>(l.lastDelayFrames) - static_cast<long long>(l.delayFrames);
        notes = Format("round trip %llu frames before the stall, %llu after (reported %lld)",
                       static_cast<unsigned long long>(l.delayFrames),
                       static_cast<unsigned long long>(l.lastDelayFrames), reportedRoundTrip);
        if (drift > kStallDriftFrames || drift < -kStallDriftFrames)
            o.other.push_back(
                Format("the round trip did not come back after the stall: %+lld frames against the one "
                       "before it (%llu frames, reported %lld)",
                       drift, static_cast<unsigned long long>(l.delayFrames), reportedRoundTrip));
    }
    out.findings = JudgeCase(o);
    out.lostPace = !out.findings.empty() && LostPaceOnly(o);
    if (!out.findings.empty() && WithinFloor(o, floorPerMinute)) {
        // Kept for the reader, not counted: the machine stood still no more
        // often than its own floor says it does.
        out.withinFloor = Format("within the floor: %u gaps in %.1f s, %u explained by %.1f late wakes a minute (",
                                 static_cast<unsigned>(o.gaps), o.seconds,
                                 static_cast<unsigned>(FloorAllowance(floorPerMinute, o.seconds)), floorPerMinute);
        for (size_t i = 0; i < out.findings.size(); ++i) out.withinFloor += (i ? "; " : "") + out.findings[i];
        out.withinFloor += ")";
        out.findings.clear();
        out.lostPace = false;
    }
    std::string audio = "no loopback";
    if (!o.loopback.empty()) {
        bool exact = true;
        for (const LoopbackResult& r : o.loopback) exact = exact && r.signalFound && r.bitExact;
        audio = exact ? "bit-exact" : "NOT bit-exact";
    }
    out.summary = Format("%llu callbacks (%llu with time info), %u gaps, %u reset requests, %s",
                         static_cast<unsigned long long>(o.callbacks), static_cast<unsigned long long>(timed),
                         static_cast<unsigned>(o.gaps), o.resetRequests, audio.c_str());
    if (!notes.empty()) out.summary += "; " + notes;
    out.json = Format(
        "\"personality\": %s, \"rate\": %.0f, \"buffer_ms\": %g, \"callbacks\": %llu, "
        "\"time_info_callbacks\": %llu, \"plain_callbacks\": %llu, \"asked_time_info\": %s, "
        "\"gaps\": %u, \"reset_requests\": %u, \"bit_exact\": %s, \"seconds\": %.2f, \"within_floor\": %s",
        JsonQuoted(InfoOf(p).name).c_str(), c.rate, c.bufferTenths / 10.0, static_cast<unsigned long long>(o.callbacks),
        static_cast<unsigned long long>(timed), static_cast<unsigned long long>(plain),
        h->askedTimeInfo.load() ? "true" : "false", static_cast<unsigned>(o.gaps), o.resetRequests,
        audio == "bit-exact" ? "true" : "false", o.seconds, out.withinFloor.empty() ? "false" : "true");
    if (!out.withinFloor.empty()) out.summary += "; " + out.withinFloor;
    g_ph = nullptr;
    return out;
}

}  // namespace krt::host
