// The host every personality case streams through: its callbacks, the
// instances' calls it names, the threads and window of its own that some
// personalities add, and the answers to a reset request that act inside a
// callback.
#include "personality_case.h"

#include "report.h"
#include "vdev_tool.h"
#include "shared/panel_link.h"
#include "tools/asio_host/asio_samples.h"
#include "tools/asio_host/message_pump.h"
#include "tools/asio_host/test_signal.h"

#include <mmsystem.h>

#include <algorithm>

namespace krt::host {

namespace {

// Later callbacks still count in tickCount; only their times go unrecorded.
constexpr size_t kMaxTicks = 40000;          // callbacks kept per case
constexpr double kKeepSeconds = 12.0;        // input kept for the loopback check
constexpr uint64_t kLateOutputReadyAt = 20;  // output-ready-thread: the switch answered late

// send-message-reset: the reset request goes to the UI thread's window with
// SendMessage, which returns once the window has stopped, disposed and
// released the driver there.
constexpr UINT kResetMessage = WM_APP + 35;

// The host clock is read straight after the driver answers, so it can be set against the driver's
// own stamp. timeGetTime counts milliseconds, hence the scaling: 5 ms becomes 5,000,000 ns. When
// ok is false the other driver figures carry no meaning.
PositionReading ReadPosition(IASIO* d) {
    ASIOSamples pos{};
    ASIOTimeStamp stamp{};
    PositionReading r;
    r.ok = d->getSamplePosition(&pos, &stamp) == ASE_OK;
    r.hostClockNs = static_cast<uint64_t>(timeGetTime()) * 1000000ull;
    r.samples = ToUint64(pos);
    r.stampNs = ToUint64(stamp);
    return r;
}

}  // namespace

// Raw counter ticks, not a time unit: divide a difference by Frequency() to get seconds, as
// Stopped does.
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

// The arrays get their full size here so that the callbacks never have to allocate. Capacity is
// counted in frames, 12 * 48000 = 576000 per input, so at 96 kHz the same room lasts 6 seconds.
PersonalityHost::PersonalityHost(const DriverEntry& e, CallNames& n) : entry(e), names(n) {
    ticks.assign(kMaxTicks, 0);
    keptCapacity = static_cast<size_t>(kKeepSeconds * 48000.0);
    kept[0].assign(keptCapacity, 0);
    kept[1].assign(keptCapacity, 0);
}

// Each instance is given the address of the same driver field that the callbacks and the helper
// threads load.
std::unique_ptr<DriverInstance> PersonalityHost::NewInstance() {
    return std::make_unique<DriverInstance>(entry, &names, &driver, this);
}

void PersonalityHost::BufferSwitch(long index, ASIOBool) {
    plainSwitches.fetch_add(1);
    LockedSwitch(index);
}

// Differs from BufferSwitch only in the counter it raises, which shows afterwards which of the two
// callbacks the driver used. The time passed in is ignored.
ASIOTime* PersonalityHost::BufferSwitchTimeInfo(ASIOTime*, long index, ASIOBool) {
    timeInfoSwitches.fetch_add(1);
    LockedSwitch(index);
    return nullptr;
}

// With an engine lock set, the whole switch runs under it, the driver calls inside OnSwitch
// included, so any other thread holding the lock keeps the driver's callback waiting.
void PersonalityHost::LockedSwitch(long index) {
    if (engine != nullptr) EnterCriticalSection(engine);
    OnSwitch(index);
    if (engine != nullptr) LeaveCriticalSection(engine);
}

void PersonalityHost::OnSwitch(long index) {
    // The index picks one of the two halves in buffers[], so anything else is dropped before it is
    // counted.
    if (index < 0 || index > 1) return;
    const int64_t now = Now();
    // The time is stored before the count is raised with release order, so a reader that acquires
    // the count finds the entry filled in. The count runs on past ticks.size(), and a reader has
    // to bound it.
    const size_t n = tickCount.load(std::memory_order_relaxed);
    if (n < ticks.size()) ticks[n] = now;
    tickCount.store(n + 1, std::memory_order_release);
    lastTick.store(now, std::memory_order_release);
    IASIO* d = driver.load();
    if (positionsInSwitch && d != nullptr) RecordPosition(d);
    KeepInput(index);
    PlaySignal(index);
    // The driver is told only after PlaySignal has filled the output half, since outputReady
    // announces that the data is there.
    if (outputReady == OutputReadyMode::InSwitch && d != nullptr) d->outputReady();
    // tickCount was raised above, so the woken thread sees this switch in the count.
    if (outputReady == OutputReadyMode::Thread) SetEvent(switchedEvent);
}

// Keeps the first kMaxPositions readings and ignores later ones. The entry is written before the
// count that makes it visible.
void PersonalityHost::RecordPosition(IASIO* d) {
    const size_t k = numPositions.load(std::memory_order_relaxed);
    if (k >= kMaxPositions) return;
    positions[k] = ReadPosition(d);
    numPositions.store(k + 1, std::memory_order_release);
}

void PersonalityHost::KeepInput(long index) {
    const size_t keptNow = keptFrames.load(std::memory_order_relaxed);
    // A buffer is kept whole or not at all. With 1024 frames, 562 buffers fill 575488 of the
    // 576000 frames; the 563rd would not fit and is dropped.
    if (keptNow + static_cast<size_t>(frames) > keptCapacity) return;
    for (int k = 0; k < 2; ++k) {
        // An index into infos and types, not a channel number; -1 means that input is not open.
        // Both channels share keptFrames, so they stay aligned even when one is skipped.
        const long at = keptInput[k];
        if (at < 0) continue;
        const void* src = infos[at].buffers[index];
        int16_t* dst = kept[k].data() + keptNow;
        for (long i = 0; i < frames; ++i) dst[i] = ToInt16(types[at], src, i);
    }
    keptFrames.store(keptNow + static_cast<size_t>(frames), std::memory_order_release);
}

// Each sample depends only on its frame position and channel number, so the signal runs on
// seamlessly from buffer to buffer: with 256 frames, the second buffer starts at frame 256.
void PersonalityHost::PlaySignal(long index) {
    for (long c = 0; c < numInfos; ++c) {
        if (infos[c].isInput) continue;
        void* dst = infos[c].buffers[index];
        const int channel = static_cast<int>(infos[c].channelNum);
        for (long i = 0; i < frames; ++i)
            FromInt16(types[c], dst, i, PrbsSample(outFrame + static_cast<uint64_t>(i), channel));
    }
    // Advanced once per buffer, after the loop, so that all outputs play the same frame positions.
    outFrame += static_cast<uint64_t>(frames);
}

// The release acts only when the case has armed it; otherwise the change is just counted.
void PersonalityHost::SampleRateDidChange(ASIOSampleRate) {
    rateChanges.fetch_add(1);
    ReleaseInRateChange();
}

void PersonalityHost::ResetRequested() {
    // fetch_add returns the count before this request, so the first one lands in slot 0. Requests
    // beyond kMaxResetTicks are counted without a tick.
    const unsigned n = resetRequests.fetch_add(1);
    if (n < kMaxResetTicks) resetTicks[n].store(tickCount.load());
    // A window means the reset is answered on its thread, no window means it is answered right
    // here. Either way nothing happens unless inCallbackAction is armed.
    if (uiWindow != nullptr) {
        SendMessageReset();
    } else {
        SyncReset();
    }
}

// Opens a new segment of the case's recording.
bool PersonalityHost::Starting(std::string* why) {
    const size_t n = numSegments.load();
    if (n == kMaxSegments) {
        *why = "too many driver sessions in one case";
        return false;
    }
    // The played signal starts over with each session, while ticks and kept input run on, so the
    // segment notes where its share of them begins.
    outFrame = 0;
    Segment& s = segments[n];
    s = Segment{};
    // Start and end are equal, an empty segment, until Stopped moves the ends.
    s.firstTick = s.endTick = tickCount.load();
    s.firstFrame = s.endFrame = keptFrames.load();
    // 480 frames at 48000 Hz give 10 ms; an unknown rate gives 0 instead of a division by zero.
    s.periodMs = rate > 0 ? frames * 1000.0 / rate : 0;
    s.startedAt = Now();
    // Seeded with the start time, so that silence is measured from this start and not from the
    // last callback of an earlier session.
    lastTick.store(s.startedAt);
    // Raised last, once the segment is filled in.
    numSegments.store(n + 1);
    return true;
}

// Drops the newest segment unconditionally, so it belongs only after a Starting that returned
// true.
void PersonalityHost::StartRefused() { numSegments.store(numSegments.load() - 1); }

// Closes the newest segment with the counts reached so far. Without any segment there is nothing
// to close.
void PersonalityHost::Stopped() {
    const size_t n = numSegments.load();
    if (n == 0) return;
    Segment& s = segments[n - 1];
    s.endTick = tickCount.load();
    s.endFrame = keptFrames.load();
    s.seconds = static_cast<double>(Now() - s.startedAt) / Frequency();
}

// sync-reset: inside the reset request, on whichever thread the driver asks
// from: stop, dispose, release, a new object, init, buffers, start.
void PersonalityHost::SyncReset() {
    // inCallbackAction goes from 1 (armed) to 2 (running) to 3 (done). The exchange lets a single
    // request through; a repeat, even one raised from within this reset, returns at once.
    int armed = 1;
    if (!inCallbackAction.compare_exchange_strong(armed, 2)) return;
    // The driver's own thread may have no apartment; a new driver object
    // needs one.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // The old instance goes before the new one is made, so the two never hold the driver side by
    // side.
    current.reset();
    std::unique_ptr<DriverInstance> next = NewInstance();
    std::string why;
    // This local hides the member of the same name; Prepare sets the member.
    long frames = 0;
    // The chain stops at the first step that fails, and that step has put its reason in why. A
    // preferred size of 0 is Preferred's sign of failure.
    if (!OpenInstance(*next, &why) || (frames = Preferred(*next, &why)) == 0 ||
        !Prepare(*this, *next, frames, RoutedCallbacks(), &why) || !next->Start(&why))
        actionFinding = "inside the reset request: " + why;
    current = std::move(next);
    // Only a successful CoInitializeEx may be balanced. S_FALSE, for a thread already initialised,
    // counts as success and needs it too; a refused change of mode does not.
    if (SUCCEEDED(com)) CoUninitialize();
    inCallbackAction.store(3);
}

void PersonalityHost::SendMessageReset() {
    int armed = 1;
    if (uiWindow == nullptr || !inCallbackAction.compare_exchange_strong(armed, 2)) return;
    // Blocks the driver's callback until UiWindowProc returns. When the window belongs to another
    // thread, that thread must be processing messages, or both wait.
    SendMessageW(uiWindow, kResetMessage, 0, 0);
}

// Runs on the window's thread while the sender waits. No new instance follows, so current stays
// empty.
void PersonalityHost::AnswerSentReset() {
    current.reset();
    inCallbackAction.store(3);
}

// release-in-rate-change: inside sampleRateDidChange, the driver is stopped,
// its buffers disposed and the driver released.
void PersonalityHost::ReleaseInRateChange() {
    // Shares its state with the reset answers, so one arming yields one action, whichever callback
    // comes first.
    int armed = 1;
    if (!inCallbackAction.compare_exchange_strong(armed, 2)) return;
    current.reset();
    inCallbackAction.store(3);
}

// Has to succeed before Prepare, which lists the channels. A driver with neither inputs nor
// outputs counts as a failure.
bool OpenInstance(DriverInstance& d, std::string* why) {
    if (!d.Create(why)) return false;
    if (d.ReadChannels() != ASE_OK || d.inputs() + d.outputs() == 0) {
        *why = "getChannels failed or offers no channels";
        return false;
    }
    return true;
}

// Does not record the rate; Prepare reads back what the driver really runs at.
bool SetRate(DriverInstance& d, double rate, std::string* why) {
    d.NameStep("setSampleRate");
    const ASIOError e = d.driver()->setSampleRate(rate);
    if (e != ASE_OK) {
        *why = Format("setSampleRate(%.0f) refused (%s)", rate, AsioErrorName(e).c_str());
        return false;
    }
    return true;
}

bool Sizes(DriverInstance& d, long* minSize, long* maxSize, long* preferred, long* granularity, std::string* why) {
    d.NameStep("getBufferSize");
    // A preferred size of 0 or less is refused here, which leaves 0 free as Preferred's failure
    // value.
    if (d.driver()->getBufferSize(minSize, maxSize, preferred, granularity) != ASE_OK || *preferred <= 0) {
        *why = "getBufferSize failed";
        return false;
    }
    return true;
}

long Preferred(DriverInstance& d, std::string* why) {
    long a = 0, b = 0, p = 0, g = 0;
    return Sizes(d, &a, &b, &p, &g, why) ? p : 0;
}

// Sets the host fields the callbacks read before the buffers exist, so it must not run while the
// driver is streaming. The callbacks take their buffer pointers from the same infos that
// CreateBuffers is given.
bool Prepare(PersonalityHost& h, DriverInstance& d, long frames, ASIOCallbacks* callbacks, std::string* why) {
    d.NameStep("getSampleRate");
    ASIOSampleRate rate = 0;
    d.driver()->getSampleRate(&rate);
    h.numInfos = d.ListChannels(true, true, kMaxChannels, h.infos, h.types);
    // Cleared first so no index survives from an earlier session. If infos lists input 0, input 1,
    // output 0, the result is 0 and 1.
    h.keptInput[0] = h.keptInput[1] = -1;
    for (long i = 0; i < h.numInfos; ++i)
        if (h.infos[i].isInput && h.infos[i].channelNum < 2) h.keptInput[h.infos[i].channelNum] = i;
    h.frames = frames;
    h.rate = rate;
    const ASIOError e = d.CreateBuffers(h.infos, h.numInfos, frames, callbacks);
    if (e != ASE_OK) {
        *why = Format("createBuffers of %ld frames at %.0f Hz refused (%s)", frames, rate, AsioErrorName(e).c_str());
        return false;
    }
    return true;
}

OutputReadyThread::OutputReadyThread(PersonalityHost* host) : host_(host) {
    // Both events must exist before the thread starts, since Main copies the handles at once.
    // quit_ is manual-reset and stays set; switchedEvent resets itself with each wake-up.
    quit_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    host_->switchedEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    thread_ = CreateThread(nullptr, 0, &OutputReadyThread::Main, this, 0, nullptr);
}

// The thread is joined before the handles it waits on are closed. Callbacks must have ended too,
// as OnSwitch signals switchedEvent.
OutputReadyThread::~OutputReadyThread() {
    SetEvent(quit_);
    if (thread_ != nullptr) {
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
    }
    CloseHandle(quit_);
    CloseHandle(host_->switchedEvent);
    host_->switchedEvent = nullptr;
}

DWORD WINAPI OutputReadyThread::Main(void* self) {
    auto* t = static_cast<OutputReadyThread*>(self);
    PersonalityHost* h = t->host_;
    HANDLE waits[2] = {t->quit_, h->switchedEvent};
    uint64_t answered = 0;
    // When both events are set the wait reports the lower index, so quit wins over a pending
    // switch.
    while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) {
        // Several switches can merge into one wake-up, so the count decides: with 5 answered and
        // tickCount at 8, three calls follow.
        const uint64_t switches = h->tickCount.load();
        for (; answered < switches; ++answered) {
            if (answered + 1 == kLateOutputReadyAt && !t->late_.load()) {
                // Half a period in milliseconds, and at least 1: 480 frames at 48000 Hz give 5 ms.
                // The inner max keeps a zero rate from dividing.
                Sleep(static_cast<DWORD>(std::max(1.0, h->frames * 500.0 / std::max(h->rate, 1.0))));
                t->late_.store(true);
            }
            if (IASIO* d = h->driver.load()) d->outputReady();
            t->calls_.fetch_add(1);
        }
    }
    return 0;
}

PositionPoller::PositionPoller(PersonalityHost* host) : host_(host) {
    // The reserved capacity is also the limit: Main stops adding when it is reached, so the vector
    // never reallocates while polling.
    readings_.reserve(8192);
    quit_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread_ = CreateThread(nullptr, 0, &PositionPoller::Main, this, 0, nullptr);
}

// After the join the readings no longer change. A second call finds thread_ null and returns.
void PositionPoller::Finish() {
    if (thread_ == nullptr) return;
    SetEvent(quit_);
    WaitForSingleObject(thread_, INFINITE);
    CloseHandle(thread_);
    CloseHandle(quit_);
    thread_ = nullptr;
}

DWORD WINAPI PositionPoller::Main(void* self) {
    auto* p = static_cast<PositionPoller*>(self);
    // The wait is both the 3 ms polling pause and the quit check: a timeout means read again, a
    // set event ends the loop.
    while (WaitForSingleObject(p->quit_, 3) == WAIT_TIMEOUT) {
        IASIO* d = p->host_->driver.load();
        // No reading is taken before the first switch or while no driver is present.
        if (d == nullptr || p->host_->tickCount.load() == 0 || p->readings_.size() == p->readings_.capacity()) continue;
        p->readings_.push_back(ReadPosition(d));
    }
    return 0;
}

ToolRun::ToolRun(const std::wstring& tool, const std::wstring& args) : tool_(StartTool(tool, args)) {}

int ToolRun::exitCode() const {
    DWORD code = static_cast<DWORD>(-1);
    // A zero wait only asks whether the process has ended. A tool that never started or still runs
    // gives -1, not the STILL_ACTIVE code that GetExitCodeProcess would report.
    if (!tool_ || WaitForSingleObject(tool_.process.get(), 0) != WAIT_OBJECT_0) return -1;
    GetExitCodeProcess(tool_.process.get(), &code);
    return static_cast<int>(code);
}

namespace {

LRESULT CALLBACK UiWindowProc(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message != kResetMessage) return DefWindowProcW(window, message, w, l);
    auto* h = reinterpret_cast<PersonalityHost*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    // The user data is null until MakeUiWindow has stored the host, hence the check.
    if (h != nullptr) h->AnswerSentReset();
    return 0;
}

}  // namespace

// Makes a message-only window, never visible. The calling thread owns it and has to process its
// messages for a sent reset to be answered. The window keeps a bare pointer, so the host must
// outlive it.
HWND MakeUiWindow(PersonalityHost* host) {
    static const wchar_t kClass[] = L"krthost-ui-thread";
    WNDCLASSW wc{};
    wc.lpfnWndProc = &UiWindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kClass;
    RegisterClassW(&wc);  // fails harmlessly when registered by an earlier case
    HWND window = CreateWindowExW(0, kClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    if (window != nullptr) SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(host));
    return window;
}

// Reads the stored settings first so that the fields not named here keep their values. The change
// is signalled only after the write has succeeded.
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

}  // namespace krt::host
