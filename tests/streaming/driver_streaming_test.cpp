// The driver object streaming against the in-process stand-in for Core Audio.
// The test plays the device clock itself: it signals the capture and render
// buffer events one at a time and waits for each pass, so every step of the
// loop can be checked without timing assumptions.
#include "tests/asio_driver/driver_fixture.h"

#include "asio_driver/buffer_length.h"
#include "asio_driver/class_factory.h"
#include "asio_driver/endpoint_stream.h"
#include "asio_driver/pause_points.h"
#include "asio_driver/performance_log.h"
#include "asio_driver/render_queue.h"
#include "asio_driver/session_events.h"
#include "asio_driver/streaming_thread.h"
#include "shared/settings_store.h"
#include "shared/streaming_record.h"
#include "tests/streaming/fake_core_audio.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>
#include <tlhelp32.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using krt::KRASIO;
using krt::test::FakeCoreAudio;
using krt::test::FakeEndpoint;

constexpr wchar_t kRenderId[] = L"{0.0.0.00000000}.{driver-render}";
constexpr wchar_t kCaptureId[] = L"{0.0.1.00000000}.{driver-capture}";
constexpr wchar_t kDevicePath[] = L"USB\\VID_2B7E&PID_01A3&MI_00\\7&1&0&0000";

// Waits up to 20 s for a condition another thread makes true.
bool Eventually(const std::function<bool()>& condition) { return krt::test::WaitUntil(condition, 20000, 5); }

// A host as ASIO hosts behave: it reads its inputs, writes a pattern into its
// outputs and calls outputReady inside every buffer switch.
struct Host {
    struct Call {
        long index;
        ASIOBool direct;
        double position;
        std::vector<int16_t> left, right;  // the input halves it found
        unsigned long timeCodeLow = 0;
        unsigned long flags = 0;     // the time info's flags, in time-info mode
        uint64_t stamp = 0;          // getSamplePosition's time stamp
        uint64_t timeInfoStamp = 0;  // the time info's, in time-info mode
    };
    KRASIO* driver = nullptr;
    ASIOBufferInfo infos[4] = {};
    int channels = 0;
    uint32_t frames = 0;
    bool callOutputReady = true;
    long supportsTimeInfo = 0;
    std::mutex lock;
    std::vector<Call> calls;
    int resetRequests = 0;
    std::vector<double> rateChanges;
    std::function<void()> onReset;             // what the host does on a reset request, on the asking thread
    std::function<void()> inSwitch;            // what the host does inside a buffer switch, after its audio
    std::function<void()> onRateChange;        // what the host does inside sampleRateDidChange
    std::function<void()> onTimeInfoQuestion;  // what the host does before it answers kAsioSupportsTimeInfo
    std::atomic<DWORD> resetThread{0};         // the thread that made the last reset request

    static Host* current;

    static uint64_t Nanoseconds(const ASIOTimeStamp& stamp) {
        return (static_cast<uint64_t>(stamp.hi) << 32) | stamp.lo;
    }

    // What the host writes into output channel c for switch number n.
    static int16_t OutputSample(size_t n, int channel, uint32_t i) {
        return static_cast<int16_t>((n + 1) * 1000 + channel * 500 + i);
    }

    void OnSwitch(long index, ASIOBool direct, const ASIOTime* time) {
        ASIOSamples pos{};
        ASIOTimeStamp stamp{};
        driver->getSamplePosition(&pos, &stamp);
        Call call{index, direct, pos.hi * 4294967296.0 + pos.lo, {}, {}};
        call.stamp = Nanoseconds(stamp);
        if (time != nullptr) {
            call.timeCodeLow = time->timeCode.timeCodeSamples.lo;
            call.flags = time->timeInfo.flags;
            call.timeInfoStamp = Nanoseconds(time->timeInfo.systemTime);
        }
        {
            std::lock_guard<std::mutex> hold(lock);
            const size_t n = calls.size();
            for (int k = 0; k < channels; ++k) {
                const ASIOBufferInfo& info = infos[k];
                auto* half = static_cast<int16_t*>(info.buffers[index]);
                if (info.isInput) {
                    (info.channelNum == 0 ? call.left : call.right).assign(half, half + frames);
                } else {
                    for (uint32_t i = 0; i < frames; ++i) half[i] = OutputSample(n, info.channelNum, i);
                }
            }
            calls.push_back(std::move(call));
        }
        // Outside the lock: what the host does next may call back into it.
        if (callOutputReady) driver->outputReady();
        if (inSwitch) inSwitch();
    }
    // Forgets the calls and requests so far, for the next case of a test.
    void Clear() {
        std::lock_guard<std::mutex> hold(lock);
        calls.clear();
        resetRequests = 0;
    }
    size_t Switches() {
        std::lock_guard<std::mutex> hold(lock);
        return calls.size();
    }
    int Resets() {
        std::lock_guard<std::mutex> hold(lock);
        return resetRequests;
    }
    // The half the latest switch was for; -1 before the first.
    long LastIndex() {
        std::lock_guard<std::mutex> hold(lock);
        return calls.empty() ? -1 : calls.back().index;
    }

    static void __cdecl BufferSwitch(long index, ASIOBool direct) { current->OnSwitch(index, direct, nullptr); }
    static ASIOTime* __cdecl BufferSwitchTimeInfo(ASIOTime* time, long index, ASIOBool direct) {
        current->OnSwitch(index, direct, time);
        return time;
    }
    static void __cdecl SampleRateDidChange(ASIOSampleRate rate) {
        {
            std::lock_guard<std::mutex> hold(current->lock);
            current->rateChanges.push_back(rate);
        }
        if (current->onRateChange) current->onRateChange();
    }
    static long __cdecl AsioMessage(long selector, long, void*, double*) {
        if (selector == kAsioSupportsTimeInfo) {
            if (current->onTimeInfoQuestion) current->onTimeInfoQuestion();
            return current->supportsTimeInfo;
        }
        if (selector == kAsioResetRequest) {
            current->resetThread = GetCurrentThreadId();
            if (current->onReset) current->onReset();
            {
                std::lock_guard<std::mutex> hold(current->lock);
                ++current->resetRequests;
            }
            return 1;
        }
        return 0;
    }
    ASIOCallbacks callbacks{&BufferSwitch, &SampleRateDidChange, &AsioMessage, &BufferSwitchTimeInfo};
};
Host* Host::current = nullptr;

// The capture packet of wake number n: a pattern no two wakes share.
std::vector<int16_t> CapturePacket(int n, uint32_t frames) {
    std::vector<int16_t> p(2 * frames);
    for (uint32_t i = 0; i < frames; ++i) {
        p[2 * i] = static_cast<int16_t>(n * 300 + i);
        p[2 * i + 1] = static_cast<int16_t>(-(n * 300) - static_cast<int>(i));
    }
    return p;
}

// A counter for the drop-out check that the test moves by hand, in
// microseconds.
std::atomic<int64_t> g_testTicks{1};
int64_t TestTicks() { return g_testTicks.load(); }
int64_t TestFrequency() { return 1000000; }
// The system's millisecond timer as start reads it.
std::atomic<uint32_t> g_testMilliseconds{123456789};
uint32_t TestMilliseconds() { return g_testMilliseconds.load(); }

// Gives the driver objects made with `environment` the hand-moved counter.
void UseTestClock(krt::test::TestEnvironment& environment) {
    environment.clock = {&TestTicks, &TestFrequency, &TestMilliseconds};
}

// Whether a condition another thread makes true comes true within `ms`.
bool Within(DWORD ms, const std::function<bool()>& condition) {
    const ULONGLONG end = GetTickCount64() + ms;
    while (GetTickCount64() < end) {
        if (condition()) return true;
        Sleep(5);
    }
    return condition();
}

// The drop-out boxes on the screen.
unsigned DropOutBoxes() {
    struct Count {
        static BOOL CALLBACK One(HWND window, LPARAM counted) {
            wchar_t title[64] = {};
            GetWindowTextW(window, title, 64);
            if (wcscmp(title, krt::kDropOutCaption) == 0) ++*reinterpret_cast<unsigned*>(counted);
            return TRUE;
        }
    };
    unsigned counted = 0;
    EnumWindows(&Count::One, reinterpret_cast<LPARAM>(&counted));
    return counted;
}

// The user closes every drop-out box.
void CloseDropOutBoxes() {
    for (HWND box; (box = FindWindowW(nullptr, krt::kDropOutCaption)) != nullptr;) {
        PostMessageW(box, WM_COMMAND, IDOK, 0);
        if (!krt::test::WaitUntil([box] { return !IsWindow(box); }, 20000, 5)) return;
    }
}

// Holds the first thread that reaches the chosen point (and for which
// `applies`, asked on that thread, is true) until the test lets it go, and
// counts every point reached. One for the suite: a thread may still be on its
// way out of the hook when a test ends.
class PauseGate {
public:
    PauseGate()
        : arrived_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          release_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}

    void Arm(krt::PausePoint point, std::function<bool()> applies = {}) {
        ResetEvent(arrived_.get());
        ResetEvent(release_.get());
        for (auto& count : reached_) count = 0;
        point_ = point;
        applies_ = std::move(applies);
        armed_ = true;
    }
    void Disarm() {
        armed_ = false;
        Open();
    }
    bool Held() { return WaitForSingleObject(arrived_.get(), 20000) == WAIT_OBJECT_0; }
    void Open() { SetEvent(release_.get()); }
    bool ReachedWithin(krt::PausePoint point, int count, DWORD ms) {
        return Within(ms, [&] { return reached_[static_cast<int>(point)].load() >= count; });
    }
    int Reached(krt::PausePoint point) const { return reached_[static_cast<int>(point)].load(); }
    // The wakes the streaming thread has finished since the latest start.
    int RunWakes() const { return runWakes_.load(); }

    // Every driver of the suite is made with it (its environment's pause hook).
    static void Hook(const KRASIO*, krt::PausePoint point);

private:
    krt::UniqueHandle arrived_;
    krt::UniqueHandle release_;
    krt::PausePoint point_ = krt::PausePoint::CreateBuffersSized;
    std::function<bool()> applies_;
    std::atomic<bool> armed_{false};
    std::atomic<int> reached_[static_cast<int>(krt::PausePoint::Count)] = {};
    std::atomic<int> runWakes_{0};
};
PauseGate g_gate;

void PauseGate::Hook(const KRASIO*, krt::PausePoint point) {
    PauseGate& g = g_gate;
    // start makes the run's thread here, before it can take a wake.
    if (point == krt::PausePoint::StartThreadMade) g.runWakes_ = 0;
    if (point == krt::PausePoint::WakeDone) ++g.runWakes_;
    if (g.armed_.load() && point == g.point_ && (!g.applies_ || g.applies_()) && g.armed_.exchange(false)) {
        SetEvent(g.arrived_.get());
        // Bounded: a test that fails before it lets go cannot hang the suite.
        WaitForSingleObject(g.release_.get(), 30000);
    }
    ++g.reached_[static_cast<int>(point)];
}

// Arms the gate for one test and always lets go of it.
class ScopedGate {
public:
    explicit ScopedGate(krt::PausePoint point, std::function<bool()> applies = {}) {
        g_gate.Arm(point, std::move(applies));
    }
    ~ScopedGate() { g_gate.Disarm(); }
    ScopedGate(const ScopedGate&) = delete;
    ScopedGate& operator=(const ScopedGate&) = delete;
};

// Runs wake number n of the run (the first is 0) and waits for its pass to
// finish: the first wake of a run makes no host call, every later one makes
// exactly one.
#define WAKE(n, callsAfter, indexAfter)                                     \
    do {                                                                    \
        SetEvent(captureEndpoint.eventHandle);                              \
        ASSERT_TRUE(PassDone(n, callsAfter, indexAfter)) << "wake " << (n); \
    } while (0)

class DriverStreaming : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(hkcu.ok());
        ASSERT_TRUE(com.ok());
        ASSERT_TRUE(core.registered());
        Host::current = &host;
    }
    void TearDown() override {
        if (d.asio) d.asio.Reset();
        Host::current = nullptr;
    }

    DriverStreaming() {
        // Discovery itself is not part of these tests: the environment lists
        // the device the stand-in plays.
        environment.devices = {krt::test::ListedDevice(L"KORU T Series", kDevicePath, kRenderId, kCaptureId)};
        // The test plays the device clock and may leave it standing for as
        // long as it likes: no endpoint is lost for that unless a test says.
        environment.lostEndpointFloor = INFINITE;
        environment.pauses = &PauseGate::Hook;
    }

    // A driver as init leaves it with these settings stored for the device.
    void Init(uint32_t bufferSetting = 50, uint32_t rate = 48000, uint8_t notify = 0) {
        krt::test::StoreSettings(bufferSetting, rate, kDevicePath, 0, notify);
        d = krt::test::MakeDriver(&environment);
        ASSERT_NE(d.object, nullptr);
        ASSERT_EQ(d.asio->init(nullptr), ASIOTrue);
        host.driver = d.object;
        host.frames = d.peer().bufferFrames();
    }

    // With `frames` 0 the preferred length, as most hosts create; with no
    // `callbacks`, the host's own record.
    ASIOError Create(bool inputs, bool outputs, long frames = 0, ASIOCallbacks* callbacks = nullptr) {
        host.channels = 0;
        for (int c = 0; c < 2 && inputs; ++c) host.infos[host.channels++] = ASIOBufferInfo{ASIOTrue, c, {}};
        for (int c = 0; c < 2 && outputs; ++c) host.infos[host.channels++] = ASIOBufferInfo{ASIOFalse, c, {}};
        long preferred = 0, a = 0, b = 0, g = 0;
        d.asio->getBufferSize(&a, &b, &preferred, &g);
        if (frames == 0) frames = preferred;
        host.frames = static_cast<uint32_t>(frames);
        return d.asio->createBuffers(host.infos, host.channels, frames, callbacks ? callbacks : &host.callbacks);
    }

    // Waits until the streaming thread has made `count` host calls in all.
    bool SwitchesReach(size_t count) {
        return Eventually([&] { return host.Switches() >= count; });
    }
    // Waits until the pass of wake number `wake` of the run has ended, having
    // made `count` host calls in all, the last one for the half before
    // `expectedIndexAfter`.
    bool PassDone(size_t wake, size_t count, uint32_t expectedIndexAfter) {
        if (!Eventually([&] { return g_gate.RunWakes() > static_cast<int>(wake) && host.Switches() >= count; }))
            return false;
        return count == 0 || host.LastIndex() == static_cast<long>(1 - expectedIndexAfter);
    }
    // The first wake of the run, which calls no host; true once it is done.
    bool FirstWake() {
        SetEvent(captureEndpoint.eventHandle);
        return FirstWakeDone();
    }
    bool FirstWakeDone() {
        return Eventually([&] { return g_gate.RunWakes() >= 1; });
    }
    // start and the run's first wake, as most tests begin to stream.
    bool StartRun() { return d.asio->start() == ASE_OK && FirstWake(); }
    // Wakes `from` to `last` of the run, each with its host call, the render
    // endpoint ticking after each as the device does.
    void FullDuplexWakes(int from, int last) {
        for (int n = from; n <= last; ++n) {
            WAKE(n, static_cast<size_t>(n), static_cast<uint32_t>(n % 2));
            RenderWake();
        }
    }
    // One render buffer event; returns once the render thread has served it.
    void RenderWake() {
        const size_t before = renderEndpoint.releaseFlags.size();
        SetEvent(renderEndpoint.eventHandle);
        ASSERT_TRUE(Eventually([&] { return renderEndpoint.releaseFlags.size() > before; }));
    }

    // Streams one full-duplex run of `wakes` host calls from a fresh host
    // record, the render endpoint ticking after each capture wake as the
    // device does, and checks that the host's inputs are the capture packets
    // and that what is played is one silent buffer, then the host's
    // outputs, bit for bit, at the length in use.
    void BitExactRun(int wakes) {
        const krt::KrasioTestPeer o = d.peer();
        const uint32_t frames = o.bufferFrames();
        ASSERT_EQ(host.Switches(), 0u);
        ASSERT_EQ(host.frames, frames);
        const size_t playedBefore = renderEndpoint.played.size();
        ASSERT_EQ(d.asio->start(), ASE_OK);
        captureEndpoint.packet = CapturePacket(0, frames);
        ASSERT_TRUE(FirstWake());
        for (int n = 1; n <= wakes; ++n) {
            captureEndpoint.packet = CapturePacket(n, frames);
            WAKE(n, static_cast<size_t>(n), static_cast<uint32_t>(n % 2));
            RenderWake();
        }
        ASSERT_EQ(d.asio->stop(), ASE_OK);
        std::lock_guard<std::mutex> hold(host.lock);
        ASSERT_EQ(host.calls.size(), static_cast<size_t>(wakes));
        for (size_t n = 0; n < host.calls.size(); ++n) {
            const std::vector<int16_t> packet = CapturePacket(static_cast<int>(n + 1), frames);
            ASSERT_EQ(host.calls[n].left.size(), frames);
            for (uint32_t i = 0; i < frames; ++i) {
                ASSERT_EQ(host.calls[n].left[i], packet[2 * i]) << n << ":" << i;
                ASSERT_EQ(host.calls[n].right[i], packet[2 * i + 1]) << n << ":" << i;
            }
        }
        ASSERT_EQ(renderEndpoint.played.size(), playedBefore + (1 + wakes) * 2 * size_t{frames});
        const int16_t* played = renderEndpoint.played.data() + playedBefore;
        for (uint32_t i = 0; i < 2 * frames; ++i) ASSERT_EQ(played[i], 0) << i;
        for (size_t b = 1; b < 1 + static_cast<size_t>(wakes); ++b) {
            for (uint32_t i = 0; i < frames; ++i) {
                ASSERT_EQ(played[(b * frames + i) * 2], Host::OutputSample(b - 1, 0, i)) << b << ":" << i;
                ASSERT_EQ(played[(b * frames + i) * 2 + 1], Host::OutputSample(b - 1, 1, i)) << b << ":" << i;
            }
        }
    }

    krt::test::RegistrySandbox hkcu{HKEY_CURRENT_USER, L"streaming"};
    krt::ScopedComInit com{COINIT_MULTITHREADED};
    krt::test::TestEnvironment environment;
    FakeCoreAudio core;
    FakeEndpoint& renderEndpoint = core.Add(kRenderId, false);
    FakeEndpoint& captureEndpoint = core.Add(kCaptureId, true);
    Host host;
    krt::test::Driver d;
};

TEST_F(DriverStreaming, FullDuplexSwitchSequenceAndBitExactAudio) {
    Init(50, 48000);
    const krt::KrasioTestPeer o = d.peer();
    ASSERT_EQ(Create(true, true), ASE_OK);
    EXPECT_EQ(o.state(), krt::Prepared);
    const uint32_t frames = o.bufferFrames();
    ASSERT_EQ(frames, 240u);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(static_cast<uint8_t*>(host.infos[k].buffers[1]) - static_cast<uint8_t*>(host.infos[k].buffers[0]),
                  static_cast<ptrdiff_t>(o.halfBytes()));
    }
    EXPECT_EQ(captureEndpoint.mode, AUDCLNT_SHAREMODE_EXCLUSIVE);
    EXPECT_EQ(renderEndpoint.duration, 50000);
    EXPECT_EQ(o.prepared()->wakeEvent, o.prepared()->captureEvent);
    EXPECT_EQ(o.prepared()->render->direction, krt::kRenderDirection);
    EXPECT_EQ(o.prepared()->capture->direction, krt::kCaptureDirection);
    // Garbage the host left in its outputs is not played.
    for (int k = 2; k < 4; ++k) memset(host.infos[k].buffers[0], 0x7F, 2 * o.halfBytes());

    ASSERT_EQ(d.asio->start(), ASE_OK);
    // First wake: a packet is taken, the host is not called.
    captureEndpoint.packet = CapturePacket(0, frames);
    ASSERT_TRUE(FirstWake());
    EXPECT_EQ(host.Switches(), 0u);
    EXPECT_EQ(renderEndpoint.startCalls, 0);
    // Second wake: the render endpoint primed with silence and started, then
    // bufferSwitch(0) at position 0 and the host's first half queued.
    captureEndpoint.packet = CapturePacket(1, frames);
    WAKE(1, 1, 1);
    ASSERT_TRUE(Eventually([&] { return renderEndpoint.startCalls == 1; }));
    EXPECT_EQ(renderEndpoint.played, std::vector<int16_t>(2 * frames, 0));
    // The render endpoint's first period, which began in that wake.
    RenderWake();
    for (int n = 2; n < 8; ++n) {
        captureEndpoint.packet = CapturePacket(n, frames);
        WAKE(n, static_cast<size_t>(n), static_cast<uint32_t>(n % 2));
        RenderWake();
    }
    ASSERT_EQ(d.asio->stop(), ASE_OK);
    EXPECT_EQ(d.asio->stop(), ASE_NotPresent);
    EXPECT_EQ(o.state(), krt::Prepared);
    EXPECT_FALSE(o.prepared()->render->thread);
    EXPECT_EQ(o.running(), nullptr);
    EXPECT_EQ(renderEndpoint.stopCalls, 1);
    EXPECT_EQ(captureEndpoint.stopCalls, 0);  // the capture endpoint runs until released

    std::lock_guard<std::mutex> hold(host.lock);
    ASSERT_EQ(host.calls.size(), 7u);
    for (size_t n = 0; n < host.calls.size(); ++n) {
        const Host::Call& c = host.calls[n];
        EXPECT_EQ(c.index, static_cast<long>(n % 2)) << n;
        EXPECT_EQ(c.direct, ASIOTrue);
        EXPECT_EQ(c.position, static_cast<double>(n * frames)) << n;
        // The inputs of a switch are the packet of the same wake, bit for bit.
        const std::vector<int16_t> packet = CapturePacket(static_cast<int>(n + 1), frames);
        ASSERT_EQ(c.left.size(), frames);
        for (uint32_t i = 0; i < frames; ++i) {
            ASSERT_EQ(c.left[i], packet[2 * i]) << n << ":" << i;
            ASSERT_EQ(c.right[i], packet[2 * i + 1]) << n << ":" << i;
        }
    }
    // Played: one silent buffer, then the host's outputs in order, unchanged.
    const size_t buffers = renderEndpoint.played.size() / (2 * frames);
    ASSERT_EQ(buffers, 8u);
    for (size_t b = 1; b < buffers; ++b) {
        for (uint32_t i = 0; i < frames; ++i) {
            ASSERT_EQ(renderEndpoint.played[(b * frames + i) * 2], Host::OutputSample(b - 1, 0, i)) << b;
            ASSERT_EQ(renderEndpoint.played[(b * frames + i) * 2 + 1], Host::OutputSample(b - 1, 1, i)) << b;
        }
    }
}

TEST_F(DriverStreaming, StopStartStopBeginsAgainAtPositionZero) {
    Init(50, 44100);
    const krt::KrasioTestPeer o = d.peer();
    ASSERT_EQ(Create(true, true), ASE_OK);
    for (int run = 0; run < 3; ++run) {
        const size_t base = host.Switches();
        ASSERT_EQ(d.asio->start(), ASE_OK) << run;
        EXPECT_EQ(d.asio->start(), ASE_NotPresent);  // a second start is refused; streaming goes on
        ASSERT_TRUE(FirstWake());
        WAKE(1, base + 1, 1u);
        WAKE(2, base + 2, 0u);
        ASSERT_EQ(d.asio->stop(), ASE_OK);
        std::lock_guard<std::mutex> hold(host.lock);
        EXPECT_EQ(host.calls[base].position, 0.0);
        EXPECT_EQ(host.calls[base].index, 0);
        EXPECT_EQ(host.calls[base + 1].position, static_cast<double>(o.bufferFrames()));
    }
    EXPECT_EQ(d.asio->disposeBuffers(), ASE_OK);
    EXPECT_EQ(d.asio->disposeBuffers(), ASE_NotPresent);
    EXPECT_EQ(captureEndpoint.liveClients.load() + renderEndpoint.liveClients.load(), 0);
    EXPECT_EQ(d.peer().prepared(), nullptr) << "the render queue went with the buffers";
}

TEST_F(DriverStreaming, OutputsOnlyArePacedByTheRenderQueue) {
    struct Case {
        bool otherRate;  // the endpoints run at 44.1 kHz only: silence is pushed
    };
    // Also when the render buffer is not the host's length: nothing of the
    // host's reaches the queue, yet the loop must not run free.
    for (const Case& c : {Case{false}, Case{true}}) {
        if (c.otherRate) renderEndpoint.rates = captureEndpoint.rates = {44100};
        Init(50, 48000);
        const krt::KrasioTestPeer o = d.peer();
        ASSERT_EQ(Create(false, true), ASE_OK);
        EXPECT_EQ(o.prepared()->captureEvent, nullptr);
        EXPECT_EQ(o.prepared()->wakeEvent, o.prepared()->queueEvent);
        EXPECT_EQ(captureEndpoint.initializeCalls, c.otherRate ? 2 : 1);  // probed only
        ASSERT_EQ(d.asio->start(), ASE_OK);
        // The queue is empty at first: the first wakes come at once; the
        // second starts the endpoint, and the host's buffers fill both slots.
        ASSERT_TRUE(SwitchesReach(1));
        ASSERT_TRUE(Eventually([&] { return renderEndpoint.startCalls == 1; }));
        Sleep(200);
        // Nothing frees a slot, so nothing more is asked of the host.
        EXPECT_LE(host.Switches(), 2u);
        const size_t before = host.Switches();
        for (int i = 1; i <= 3; ++i) {
            RenderWake();
            ASSERT_TRUE(SwitchesReach(before + i));
        }
        Sleep(100);
        EXPECT_LE(host.Switches(), before + 4);
        ASSERT_EQ(d.asio->stop(), ASE_OK);
        EXPECT_EQ(host.Resets(), 0);  // no drop-out detection with outputs alone
        d.asio.Reset();
        std::lock_guard<std::mutex> hold(host.lock);
        host.calls.clear();
        renderEndpoint.startCalls = 0;
        captureEndpoint.initializeCalls = 0;
    }
}

TEST_F(DriverStreaming, InputsOnlyNeitherPushNorWaitForOutputReady) {
    Init(50, 48000);
    host.callOutputReady = false;
    ASSERT_EQ(Create(true, false), ASE_OK);
    EXPECT_FALSE(d.peer().prepared()->renderQueue.isReady());
    EXPECT_EQ(renderEndpoint.liveClients.load(), 0);
    ASSERT_TRUE(StartRun());
    for (int n = 1; n < 6; ++n) WAKE(n, static_cast<size_t>(n), static_cast<uint32_t>(n % 2));
    EXPECT_EQ(d.asio->stop(), ASE_OK);
    EXPECT_TRUE(renderEndpoint.played.empty());
}

TEST_F(DriverStreaming, AHostThatNeverCallsOutputReadyCannotHoldTheDriver) {
    Init(50, 48000);
    host.callOutputReady = false;
    ASSERT_EQ(Create(true, true), ASE_OK);
    ASSERT_TRUE(StartRun());
    ASSERT_NO_FATAL_FAILURE(FullDuplexWakes(1, 4));
    // Nothing waited for: it has not called outputReady in this run.
    EXPECT_EQ(d.peer().running()->outputReadyLate, 0u);
    // Its outputs still reach the endpoint: silence, then switches 1 to 4.
    EXPECT_EQ(renderEndpoint.played.size(), 5u * 2 * d.peer().bufferFrames());
    EXPECT_EQ(renderEndpoint.played[2 * d.peer().bufferFrames()], Host::OutputSample(0, 0, 0));
    EXPECT_EQ(d.asio->stop(), ASE_OK);
    d.asio.Reset();  // the release does not hang either
}

// Hosts call outputReady inside the buffer switch, on the streaming thread
// itself; some call it from a thread of their own before the switch returns.
// Either way the pass goes on at once with the host's output, nothing counts
// as late and no signal is left over for the next switch.
class OutputReadyPaths : public DriverStreaming {
protected:
    void Run(bool fromAnotherThread) {
        Init(50, 48000);
        host.callOutputReady = !fromAnotherThread;
        if (fromAnotherThread) {
            host.inSwitch = [this] { std::thread([this] { host.driver->outputReady(); }).join(); };
        }
        ASSERT_EQ(Create(true, true), ASE_OK);
        ASSERT_TRUE(StartRun());
        ASSERT_NO_FATAL_FAILURE(FullDuplexWakes(1, 5));
        EXPECT_EQ(d.peer().running()->outputReadyLate, 0u);
        EXPECT_EQ(WaitForSingleObject(d.peer().outputReadyEvent(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
        EXPECT_EQ(d.asio->stop(), ASE_OK);
        const uint32_t frames = d.peer().bufferFrames();
        ASSERT_EQ(renderEndpoint.played.size(), 6u * 2 * frames);
        for (size_t b = 1; b < 6; ++b) {
            EXPECT_EQ(renderEndpoint.played[b * 2 * frames], Host::OutputSample(b - 1, 0, 0)) << b;
            EXPECT_EQ(renderEndpoint.played[(b + 1) * 2 * frames - 1], Host::OutputSample(b - 1, 1, frames - 1)) << b;
        }
    }
};

TEST_F(OutputReadyPaths, CalledInsideTheSwitch) { Run(false); }
TEST_F(OutputReadyPaths, CalledFromAnotherThreadOfTheHost) { Run(true); }

// The state a driver reports is the one its state objects make, after every
// step of a host's session, a refusal or a failure: buffers exactly while
// Prepared or Running, a run exactly while Running.
TEST_F(DriverStreaming, TheStateIsWhatTheStateObjectsMake) {
    const auto expectState = [](const krt::KrasioTestPeer& o, krt::DriverState expected) {
        EXPECT_EQ(o.state(), expected);
        EXPECT_EQ(o.prepared() != nullptr, expected == krt::Prepared || expected == krt::Running);
        EXPECT_EQ(o.running() != nullptr, expected == krt::Running);
    };
    {
        krt::test::Driver fresh = krt::test::MakeDriver();
        expectState(fresh.peer(), krt::Uninitialized);
        EXPECT_EQ(fresh.asio->createBuffers(host.infos, 0, 0, &host.callbacks), ASE_NotPresent);
        expectState(fresh.peer(), krt::Uninitialized);
    }
    Init(50, 48000);
    expectState(d.peer(), krt::Initialized);
    const auto refusingEndpoints = [&] {
        renderEndpoint.rates = captureEndpoint.rates = {};
        const ASIOError answer = Create(true, true);
        renderEndpoint.rates = captureEndpoint.rates = {44100, 48000};
        return answer;
    };
    struct Step {
        const char* what;
        std::function<ASIOError()> call;
        ASIOError answer;
        krt::DriverState after;
    };
    const Step steps[] = {
        {"createBuffers, the endpoints refusing", refusingEndpoints, ASE_InvalidMode, krt::Initialized},
        {"start without buffers", [&] { return d.asio->start(); }, ASE_NotPresent, krt::Initialized},
        {"createBuffers", [&] { return Create(true, true); }, ASE_OK, krt::Prepared},
        {"createBuffers again: new buffers", [&] { return Create(false, true); }, ASE_OK, krt::Prepared},
        {"createBuffers again, the endpoints refusing", refusingEndpoints, ASE_InvalidMode, krt::Initialized},
        {"createBuffers after that", [&] { return Create(true, true); }, ASE_OK, krt::Prepared},
        {"start", [&] { return d.asio->start(); }, ASE_OK, krt::Running},
        {"start again", [&] { return d.asio->start(); }, ASE_NotPresent, krt::Running},
        {"createBuffers while running", [&] { return Create(true, true); }, ASE_InvalidMode, krt::Running},
        {"disposeBuffers while running", [&] { return d.asio->disposeBuffers(); }, ASE_NotPresent, krt::Running},
        {"stop", [&] { return d.asio->stop(); }, ASE_OK, krt::Prepared},
        {"stop again", [&] { return d.asio->stop(); }, ASE_NotPresent, krt::Prepared},
        {"start after a stop", [&] { return d.asio->start(); }, ASE_OK, krt::Running},
        {"stop once more", [&] { return d.asio->stop(); }, ASE_OK, krt::Prepared},
        {"disposeBuffers", [&] { return d.asio->disposeBuffers(); }, ASE_OK, krt::Initialized},
        {"disposeBuffers again", [&] { return d.asio->disposeBuffers(); }, ASE_NotPresent, krt::Initialized},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(step.call(), step.answer);
        expectState(d.peer(), step.after);
    }
    EXPECT_EQ(host.Switches(), 0u);
    EXPECT_EQ(host.Resets(), 0);
}

TEST_F(DriverStreaming, CreateBuffersRefusals) {
    Init(50, 44100);
    const krt::KrasioTestPeer o = d.peer();
    ASIOBufferInfo infos[5] = {
        {ASIOTrue, 0, {}}, {ASIOTrue, 1, {}}, {ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}, {ASIOFalse, 1, {}}};
    ASIOCallbacks noMessage = host.callbacks;
    noMessage.asioMessage = nullptr;
    EXPECT_EQ(d.asio->createBuffers(infos, 0, 221, &host.callbacks), ASE_InvalidParameter);
    EXPECT_EQ(d.asio->createBuffers(nullptr, 2, 221, &host.callbacks), ASE_InvalidParameter);
    EXPECT_EQ(d.asio->createBuffers(infos, 2, 221, nullptr), ASE_InvalidParameter);
    EXPECT_EQ(d.asio->createBuffers(infos, 2, 221, &noMessage), ASE_InvalidParameter);
    EXPECT_EQ(d.asio->createBuffers(infos, 5, 221, &host.callbacks), ASE_InvalidParameter);
    EXPECT_EQ(host.Resets(), 0);

    // Lengths outside the range getBufferSize offers (133 to 882 frames at
    // 44.1 kHz): one reset request at most.
    for (long length : {132L, 43L, 883L, 0L, -221L, 132L}) {
        EXPECT_EQ(d.asio->createBuffers(infos, 4, length, &host.callbacks), ASE_InvalidMode) << length;
    }
    EXPECT_EQ(host.Resets(), 1);
    EXPECT_EQ(o.state(), krt::Initialized);

    // Channel errors leave the driver Initialized and ready for a good call.
    struct Bad {
        ASIOBufferInfo a, b;
    };
    const Bad bad[] = {{{ASIOTrue, 0, {}}, {ASIOTrue, 0, {}}},
                       {{ASIOTrue, 2, {}}, {ASIOTrue, 0, {}}},
                       {{ASIOFalse, -1, {}}, {ASIOTrue, 0, {}}}};
    for (const Bad& b : bad) {
        ASIOBufferInfo pair[2] = {b.a, b.b};
        EXPECT_EQ(d.asio->createBuffers(pair, 2, 221, &host.callbacks), ASE_InvalidMode);
        EXPECT_EQ(o.state(), krt::Initialized);
        EXPECT_EQ(o.prepared(), nullptr);
    }
    EXPECT_EQ(captureEndpoint.liveClients.load() + renderEndpoint.liveClients.load(), 0);
    // Input 1 alone: both input blocks exist, only input 1 is active.
    ASIOBufferInfo one = {ASIOTrue, 1, {}};
    EXPECT_EQ(d.asio->createBuffers(&one, 1, 221, &host.callbacks), ASE_OK);
    ASIOChannelInfo info = {};
    info.channel = 1;
    info.isInput = ASIOTrue;
    EXPECT_EQ(d.asio->getChannelInfo(&info), ASE_OK);
    EXPECT_EQ(info.isActive, ASIOTrue);
    info.channel = 0;
    EXPECT_EQ(d.asio->getChannelInfo(&info), ASE_OK);
    EXPECT_EQ(info.isActive, ASIOFalse);
    EXPECT_NE(o.prepared()->inputBuffers.block(0), nullptr);
    EXPECT_EQ(d.asio->disposeBuffers(), ASE_OK);

    // An endpoint that cannot be opened fails the call and keeps nothing.
    renderEndpoint.rates = {};
    captureEndpoint.rates = {};
    EXPECT_EQ(d.asio->createBuffers(infos, 4, 221, &host.callbacks), ASE_InvalidMode);
    EXPECT_EQ(o.state(), krt::Initialized);
    EXPECT_EQ(captureEndpoint.liveClients.load() + renderEndpoint.liveClients.load(), 0);
    EXPECT_EQ(d.asio->start(), ASE_NotPresent);
}

// A step that fails on a user's machine leaves a line naming the operation,
// the step and its code, where the log's folder has been made; without the
// folder nothing is written. Steps that succeed write nothing.
TEST_F(DriverStreaming, AFailedStepIsNamedInTheDiagnosticLog) {
    krt::test::TempFolder folder(L"krtasio_diagnostics");
    const std::wstring present = folder.File(L"krtasio.log");
    const std::wstring absent = folder.File(L"absent\\krtasio.log");
    char expected[96];
    snprintf(expected, sizeof(expected), "createBuffers: capture IAudioClient::Initialize failed 0x%08lX",
             static_cast<unsigned long>(AUDCLNT_E_UNSUPPORTED_FORMAT));
    for (const std::wstring& path : {present, absent}) {
        // The device refuses exclusive mode at every rate.
        captureEndpoint.rates = {};
        renderEndpoint.rates = {};
        environment.diagnosticLogPath = path;
        Init(50, 48000);
        EXPECT_EQ(Create(true, true), ASE_InvalidMode);
        captureEndpoint.rates = {44100, 48000};
        renderEndpoint.rates = {44100, 48000};
        EXPECT_EQ(Create(true, true), ASE_OK);
        d.asio.Reset();
    }
    EXPECT_EQ(GetFileAttributesW(absent.c_str()), INVALID_FILE_ATTRIBUTES);
    std::ifstream in(present.c_str());
    std::string line, more;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_NE(line.find(expected), std::string::npos) << line;
    EXPECT_FALSE(std::getline(in, more)) << more;
}

TEST_F(DriverStreaming, HandEditedRatesNeverOverflowTheChannelBlocks) {
    // 192 kHz and 20 ms would be 3840 frames, whose two halves would not fit
    // a channel block. The hand-edited rate is never taken (the settings
    // program's default instead), nor can a host set it, so that length is
    // neither offered nor taken.
    Init(200, 192000);
    ASIOSampleRate rate = 0;
    ASSERT_EQ(d.asio->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 44100.0);
    EXPECT_EQ(d.asio->setSampleRate(192000.0), ASE_NoClock);
    ASIOBufferInfo infos[2] = {{ASIOTrue, 0, {}}, {ASIOFalse, 0, {}}};
    long minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    ASSERT_EQ(d.asio->getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
    EXPECT_EQ(maxSize, 882);
    EXPECT_LE(preferred, maxSize);
    EXPECT_EQ(d.asio->createBuffers(infos, 2, 3840, &host.callbacks), ASE_InvalidMode);
    EXPECT_EQ(d.asio->createBuffers(infos, 2, 1921, &host.callbacks), ASE_InvalidMode);
    EXPECT_EQ(d.peer().state(), krt::Initialized);
    // The largest real buffer, 20 ms at 48 kHz, fits exactly.
    d.asio.Reset();
    Init(200, 48000);
    EXPECT_EQ(d.asio->createBuffers(infos, 2, 960, &host.callbacks), ASE_OK);
}

struct LengthCase {
    uint32_t bufferSetting;
    uint32_t rate;
    long frames;  // the host's choice
    const char* endpoints;
};

TEST_F(DriverStreaming, HostChosenLengthsStreamAtThatLength) {
    const LengthCase cases[] = {
        {50, 44100, 133, "nearest"},     {50, 44100, 221, "nearest"},  {50, 44100, 500, "floor"},
        {50, 44100, 882, "nearest"},     {50, 44100, 223, "floor"},    {30, 48000, 144, "nearest"},
        {50, 48000, 480, "floor"},       {200, 48000, 960, "nearest"}, {20, 48000, 144, "nearest"},
        {50, 44100, 256, "not aligned"},
    };
    for (const LengthCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames << " frames at " << c.rate << ", " << c.endpoints);
        const bool floor = std::string(c.endpoints) == "floor";
        const bool notAligned = std::string(c.endpoints) == "not aligned";
        renderEndpoint.floorFrames = captureEndpoint.floorFrames = floor;
        // Each endpoint answers not aligned to the rate probe and to the
        // first initialisation for the host's length, and names its frames.
        renderEndpoint.notAlignedAnswers = captureEndpoint.notAlignedAnswers = notAligned ? 2 : 0;
        renderEndpoint.alignedFrames = captureEndpoint.alignedFrames = static_cast<UINT32>(c.frames);
        captureEndpoint.initializeCalls = renderEndpoint.initializeCalls = 0;
        Init(c.bufferSetting, c.rate);
        const krt::KrasioTestPeer o = d.peer();
        const int resetsBefore = host.Resets();  // drop-outs of the slow fake in earlier cases
        ASSERT_EQ(Create(true, true, c.frames), ASE_OK);
        EXPECT_EQ(host.Resets(), resetsBefore);
        EXPECT_EQ(o.bufferFrames(), static_cast<uint32_t>(c.frames));
        EXPECT_EQ(o.halfBytes(), static_cast<uint32_t>(2 * c.frames));
        EXPECT_EQ(captureEndpoint.frames, static_cast<UINT32>(c.frames));
        EXPECT_EQ(renderEndpoint.frames, static_cast<UINT32>(c.frames));
        // The period asked for is the frames' duration to the nearest 100 ns
        // (the endpoint that rounds down is asked once more, rounded up).
        const double exact = c.frames * 1e7 / c.rate;
        EXPECT_NEAR(static_cast<double>(renderEndpoint.duration), exact, 1.0);
        if (notAligned) {
            EXPECT_EQ(renderEndpoint.duration, static_cast<REFERENCE_TIME>(exact + 0.5));
            EXPECT_EQ(captureEndpoint.liveClients.load(), 1);  // the refused client is gone
        }
        EXPECT_EQ(static_cast<uint8_t*>(host.infos[0].buffers[1]) - static_cast<uint8_t*>(host.infos[0].buffers[0]),
                  2 * c.frames);
        // Latencies and the drop-out threshold follow the length in use.
        long in = 0, out = 0;
        ASSERT_EQ(d.asio->getLatencies(&in, &out), ASE_OK);
        const double total = c.rate == 44100 ? c.frames * 2.0033 + 44.1 * 7.9087 : c.frames * 1.9999 + 48 * 8.0052;
        EXPECT_EQ(in, c.frames);
        EXPECT_EQ(out, static_cast<long>(total) - c.frames);
        EXPECT_EQ(o.prepared()->dropOutMilliseconds, static_cast<uint32_t>(2 * c.frames * 1000 / c.rate));
        BitExactRun(4);
        // Without buffers, the preferred length is the one in use again.
        ASSERT_EQ(d.asio->disposeBuffers(), ASE_OK);
        EXPECT_EQ(o.bufferFrames(), o.preferredFrames());
        ASSERT_EQ(d.asio->getLatencies(&in, &out), ASE_OK);
        EXPECT_EQ(in, static_cast<long>(o.preferredFrames()));
        d.asio.Reset();
        std::lock_guard<std::mutex> hold(host.lock);
        host.calls.clear();
        renderEndpoint.played.clear();
        renderEndpoint.releaseFlags.clear();
        renderEndpoint.startCalls = renderEndpoint.stopCalls = 0;
    }
}

TEST_F(DriverStreaming, ARestartIgnoresTheBufferEventTheLastRunLeftSet) {
    // The render endpoint signalled once more between the end of the render
    // thread and its stop. The next run's render thread must not serve that
    // event: it would use the render client and the queue while the first
    // pass primes the endpoint, and leave the queue a slot fuller.
    Init(50, 48000);
    ASSERT_EQ(Create(true, true), ASE_OK);
    BitExactRun(2);
    SetEvent(renderEndpoint.eventHandle);
    {
        std::lock_guard<std::mutex> hold(host.lock);
        host.calls.clear();
    }
    renderEndpoint.played.clear();
    renderEndpoint.releaseFlags.clear();
    BitExactRun(3);
}

TEST_F(DriverStreaming, TheFirstWakeTakesThePacketsThatWaitedForIt) {
    // The streaming thread woke late for its first packet (or, after a
    // restart, the capture endpoint kept packets nobody read): two more wait
    // under the one buffer event. All are taken at once, or every switch of
    // the run would get its input a buffer late.
    Init(30, 48000);
    ASSERT_EQ(Create(true, true), ASE_OK);
    for (int run = 0; run < 2; ++run) {
        captureEndpoint.backlog = 3;
        ASSERT_TRUE(StartRun());
        EXPECT_EQ(captureEndpoint.backlog.load(), 0) << run;
        ASSERT_EQ(d.asio->stop(), ASE_OK);
    }
}

// After a late period the streams take up the reported latency again: the
// input is the newest packet, the output the newest slot, and the sample
// position counts what was lost.
struct LatePeriodCase {
    const char* name;
    int passedOver;       // older packets waiting under the late wake's event
    uint32_t deviceLost;  // buffers the device itself lost before it
    bool renderMissed;    // the render endpoint's period before it came and went unserved
};

TEST_F(DriverStreaming, ALatePeriodLeavesNoBufferOfDelayBehind) {
    const LatePeriodCase cases[] = {
        {"two packets waited", 2, 0, false},
        {"the device lost three buffers", 0, 3, false},
        {"a render period went unserved", 0, 0, true},
        {"all of it", 1, 2, true},
    };
    Init(50, 48000);
    ASSERT_EQ(Create(true, true), ASE_OK);
    const krt::KrasioTestPeer o = d.peer();
    const uint32_t frames = o.bufferFrames();
    for (const LatePeriodCase& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> hold(host.lock);
            host.calls.clear();
        }
        renderEndpoint.played.clear();
        renderEndpoint.releaseFlags.clear();
        ASSERT_TRUE(StartRun());
        size_t n = 0;
        auto wake = [&](bool render) {
            ++n;
            SetEvent(captureEndpoint.eventHandle);
            ASSERT_TRUE(PassDone(n, n, static_cast<uint32_t>(n % 2)));
            if (render) RenderWake();
        };
        for (int k = 0; k < 3; ++k) wake(true);
        if (c.renderMissed) wake(false);
        captureEndpoint.backlog = c.passedOver;
        captureEndpoint.devicePosition += uint64_t{c.deviceLost} * frames;
        wake(true);
        EXPECT_EQ(captureEndpoint.backlog.load(), 0) << "older packets left for later wakes";
        EXPECT_EQ(o.prepared()->renderQueue.filled(), 0u) << "a slot left queued behind the one played";
        for (int k = 0; k < 3; ++k) wake(true);
        ASSERT_EQ(d.asio->stop(), ASE_OK);

        std::lock_guard<std::mutex> hold(host.lock);
        ASSERT_EQ(host.calls.size(), n);
        const size_t late = c.renderMissed ? 4 : 3;  // the switch of the late wake
        const double lost = static_cast<double>((c.passedOver + c.deviceLost) * frames);
        for (size_t k = 1; k < n; ++k) {
            const double step = host.calls[k].position - host.calls[k - 1].position;
            EXPECT_EQ(step, k == late ? frames + lost : frames) << "switch " << k;
        }
        // From the late wake on, each render period plays the output of the
        // switch just before it, as in the first periods.
        const size_t played = renderEndpoint.played.size() / (2 * frames);
        ASSERT_GE(played, 4u);
        for (size_t b = played - 4; b < played; ++b) {
            const int16_t first = renderEndpoint.played[b * frames * 2];
            EXPECT_EQ(first, Host::OutputSample(n - (played - b), 0, 0)) << "render buffer " << b << " of " << played;
        }
    }
}

// A render period that found no slot plays the one it waited for, even when
// the next has come too by the time the render thread gets to it: a host
// whose outputReady is waited out has that switch's slot queued a period
// late and the next one at once.
TEST_F(DriverStreaming, TheSlotARenderPeriodWaitedForIsPlayedThoughTheNextHasCome) {
    Init(50, 48000);
    ASSERT_EQ(Create(true, true), ASE_OK);
    const uint32_t frames = d.peer().bufferFrames();
    ASSERT_TRUE(StartRun());
    ASSERT_NO_FATAL_FAILURE(FullDuplexWakes(1, 2));
    {
        ScopedGate gate(krt::PausePoint::RenderWaitingForSlot);
        SetEvent(renderEndpoint.eventHandle);
        ASSERT_TRUE(g_gate.Held()) << "the render period found a slot queued";
        WAKE(3, 3u, 1u);
        WAKE(4, 4u, 0u);
        const size_t before = renderEndpoint.releaseFlags.size();
        g_gate.Open();
        ASSERT_TRUE(Eventually([&] { return renderEndpoint.releaseFlags.size() > before; }));
    }
    RenderWake();
    ASSERT_EQ(d.asio->stop(), ASE_OK);
    // Played: silence, then switches 1 to 4, none left out.
    ASSERT_EQ(renderEndpoint.played.size(), 5u * 2 * frames);
    for (size_t b = 1; b < 5; ++b)
        EXPECT_EQ(renderEndpoint.played[b * 2 * frames], Host::OutputSample(b - 1, 0, 0)) << "render buffer " << b;
}

TEST_F(DriverStreaming, ALengthReadAt48kIsTakenAfterTheRateBecomes44k) {
    // The host reads the size, sets 44.1 kHz, and creates what it read.
    Init(50, 48000);
    long minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    ASSERT_EQ(d.asio->getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
    ASSERT_EQ(preferred, 240);
    ASSERT_EQ(d.asio->setSampleRate(44100.0), ASE_OK);
    ASSERT_EQ(d.asio->getBufferSize(&minSize, &maxSize, &preferred, &granularity), ASE_OK);
    EXPECT_EQ(preferred, 221);
    EXPECT_EQ(Create(true, true, 240), ASE_OK);
    EXPECT_EQ(host.Resets(), 0);
    EXPECT_EQ(captureEndpoint.frames, 240u);
    EXPECT_EQ(renderEndpoint.frames, 240u);
    BitExactRun(4);
}

TEST_F(DriverStreaming, AnEndpointThatCannotTakeTheHostsLengthIsRefused) {
    // Its buffer would not be one host half: input halves would keep stale
    // samples, or every push of the host's output would be refused.
    struct Case {
        bool render;
        UINT32 frames;
    };
    for (const Case& c : {Case{true, 222}, Case{false, 220}, Case{true, 128}}) {
        SCOPED_TRACE(testing::Message() << (c.render ? "render " : "capture ") << c.frames);
        (c.render ? renderEndpoint : captureEndpoint).framesOverride = c.frames;
        Init(50, 44100);
        EXPECT_EQ(Create(true, true, 221), ASE_InvalidMode);
        EXPECT_EQ(d.peer().state(), krt::Initialized);
        EXPECT_EQ(captureEndpoint.liveClients.load() + renderEndpoint.liveClients.load(), 0);
        EXPECT_EQ(host.Resets(), 0);  // a length in range: nothing to reset for
        d.asio.Reset();
        renderEndpoint.framesOverride = captureEndpoint.framesOverride = 0;
    }
}

TEST_F(DriverStreaming, ADeviceThatOnlyRunsAt48kStreamsSilenceAtItsRate) {
    renderEndpoint.rates = {48000};
    captureEndpoint.rates = {48000};
    Init(50, 44100);
    const krt::KrasioTestPeer o = d.peer();
    ASSERT_EQ(Create(true, true), ASE_OK);
    EXPECT_TRUE(o.prepared()->rateMismatch);
    EXPECT_EQ(captureEndpoint.format.Format.nSamplesPerSec, 48000u);
    EXPECT_EQ(o.sampleRate(), 44100u);
    ASSERT_TRUE(StartRun());
    captureEndpoint.packet = CapturePacket(5, captureEndpoint.frames);
    for (int n = 1; n < 4; ++n) WAKE(n, static_cast<size_t>(n), static_cast<uint32_t>(n % 2));
    ASSERT_EQ(d.asio->stop(), ASE_OK);
    std::lock_guard<std::mutex> hold(host.lock);
    for (const Host::Call& c : host.calls) EXPECT_EQ(c.left, std::vector<int16_t>(o.bufferFrames(), 0));
    EXPECT_EQ(renderEndpoint.played, std::vector<int16_t>(renderEndpoint.played.size(), 0));
}

TEST_F(DriverStreaming, TimeInfoModeWithTimeCode) {
    Init(50, 48000);
    host.supportsTimeInfo = 1;
    ASSERT_EQ(Create(true, true), ASE_OK);
    const krt::KrasioTestPeer o = d.peer();
    EXPECT_TRUE(o.prepared()->timeInfoMode);
    EXPECT_EQ(o.prepared()->asioTime.timeInfo.flags, 7u);
    EXPECT_EQ(o.prepared()->asioTime.timeCode.flags, 3u);
    EXPECT_EQ(o.prepared()->asioTime.timeInfo.sampleRate, 48000.0);
    EXPECT_EQ(d.asio->future(kAsioEnableTimeCodeRead, nullptr), ASE_SUCCESS);
    ASSERT_TRUE(StartRun());
    for (int n = 1; n < 4; ++n) WAKE(n, static_cast<size_t>(n), static_cast<uint32_t>(n % 2));
    ASSERT_EQ(d.asio->stop(), ASE_OK);
    std::lock_guard<std::mutex> hold(host.lock);
    for (size_t n = 0; n < host.calls.size(); ++n) {
        EXPECT_EQ(host.calls[n].timeCodeLow, n * 240 + 28800000ul) << n;
    }
    EXPECT_EQ(krt::TimeCodeLow(0xFFFFFFF0ul, 48000), 28800000ul - 16);
}

TEST_F(DriverStreaming, SampleRateWhileStreamingIsPendingUntilTheReset) {
    Init(50, 44100);
    const krt::KrasioTestPeer o = d.peer();
    EXPECT_EQ(d.asio->canSampleRate(44100.0), ASE_OK);
    EXPECT_EQ(d.asio->canSampleRate(48000.0), ASE_OK);
    for (double bad : {96000.0, 0.0, 44100.5}) EXPECT_EQ(d.asio->canSampleRate(bad), ASE_NoClock) << bad;
    EXPECT_EQ(d.asio->setSampleRate(0.0), ASE_InvalidMode);
    EXPECT_EQ(d.asio->setSampleRate(96000.0), ASE_NoClock);
    ASSERT_EQ(Create(true, true), ASE_OK);
    ASSERT_EQ(d.asio->start(), ASE_OK);
    EXPECT_EQ(d.asio->setSampleRate(48000.0), ASE_OK);
    ASIOSampleRate rate = 0;
    EXPECT_EQ(d.asio->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 48000.0);
    EXPECT_EQ(o.sampleRate(), 44100u);
    // The buffers stay: the host is asked to start over, a moment later.
    EXPECT_TRUE(Eventually([&] { return host.Resets() == 1; }));
    {
        std::lock_guard<std::mutex> hold(host.lock);
        EXPECT_EQ(host.rateChanges, std::vector<double>{48000.0});
    }
    krt::DriverSettings stored = krt::kDefaultSettings;
    ASSERT_TRUE(krt::ReadSettings(stored));
    EXPECT_EQ(stored.sampling_rate, 48000u);
    EXPECT_EQ(d.asio->stop(), ASE_OK);
}

// A host that sets the rate over buffers it then disposes (without
// releasing the driver) gets its next buffers at that rate, not the old one.
TEST_F(DriverStreaming, SampleRateSetOverBuffersTakesEffectOnceTheyAreDisposed) {
    struct Case {
        const char* name;
        bool running;  // the rate is set while the buffers run, then they stop
        bool dispose;  // disposeBuffers; otherwise createBuffers over them
    };
    const Case cases[] = {{"prepared, disposed", false, true},
                          {"running, stopped, disposed", true, true},
                          {"prepared, created over", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Init(50, 44100);
        ASSERT_EQ(Create(true, true), ASE_OK);
        if (c.running) ASSERT_EQ(d.asio->start(), ASE_OK);
        EXPECT_EQ(d.asio->setSampleRate(48000.0), ASE_OK);
        if (c.running) ASSERT_EQ(d.asio->stop(), ASE_OK);
        // The lengths offered are the new rate's at once: hosts read them
        // before they make their new buffers.
        long mn = 0, mx = 0, pref = 0, gran = 0;
        EXPECT_EQ(d.asio->getBufferSize(&mn, &mx, &pref, &gran), ASE_OK);
        EXPECT_EQ(mn, 144);
        EXPECT_EQ(mx, 960);
        EXPECT_EQ(pref, 240);
        if (c.dispose) {
            ASSERT_EQ(d.asio->disposeBuffers(), ASE_OK);
            long a = 0, b = 0, preferred = 0, g = 0;
            EXPECT_EQ(d.asio->getBufferSize(&a, &b, &preferred, &g), ASE_OK);
            EXPECT_EQ(preferred, 240);
        }
        ASSERT_EQ(Create(true, true, 240), ASE_OK);
        ASIOSampleRate rate = 0;
        EXPECT_EQ(d.asio->getSampleRate(&rate), ASE_OK);
        EXPECT_EQ(rate, 48000.0);
        EXPECT_EQ(renderEndpoint.format.Format.nSamplesPerSec, 48000u);
        EXPECT_EQ(captureEndpoint.format.Format.nSamplesPerSec, 48000u);
        ASSERT_EQ(d.asio->disposeBuffers(), ASE_OK);
        d = {};
    }
}

TEST_F(DriverStreaming, SampleRateWhileInitializedAppliesAtOnceAndLockHolds) {
    Init(50, 44100);
    EXPECT_EQ(d.asio->setSampleRate(48000.0), ASE_OK);
    long a, b, preferred, g;
    d.asio->getBufferSize(&a, &b, &preferred, &g);
    EXPECT_EQ(preferred, 240);
    krt::DriverSettings stored = krt::kDefaultSettings;
    ASSERT_TRUE(krt::ReadSettings(stored));
    EXPECT_EQ(stored.sampling_rate, 48000u);
    EXPECT_EQ(stored.buffer_size, 50u);
    // The user locks the rate in the settings program.
    const int passes = g_gate.Reached(krt::PausePoint::SettingsPassDone);
    krt::test::StoreSettings(50, 48000, kDevicePath, 1);
    krt::PanelLink().SignalSettingsChanged();
    ASSERT_TRUE(g_gate.ReachedWithin(krt::PausePoint::SettingsPassDone, passes + 1, 20000));
    ASSERT_TRUE(d.peer().rateLocked());
    EXPECT_EQ(d.asio->canSampleRate(48000.0), ASE_OK);
    EXPECT_EQ(d.asio->canSampleRate(44100.0), ASE_NoClock);
    EXPECT_EQ(d.asio->setSampleRate(44100.0), ASE_NoClock);
    EXPECT_EQ(d.asio->setSampleRate(0.0), ASE_InvalidMode);
    EXPECT_EQ(d.asio->outputReady(), ASE_OK);  // any state, no effect before start
    EXPECT_EQ(WaitForSingleObject(d.peer().outputReadyEvent(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

// The drop-out box the user asked for stays on its own thread: the host's
// reset request, further switches and the host's stop go on while it is open,
// and further drop-outs meanwhile add no second box.
TEST_F(DriverStreaming, DropOutsRequestOneResetAndShowTheBoxOnlyWhenAsked) {
    // Twice the buffer in use, in whole milliseconds.
    EXPECT_EQ(krt::DropOutThresholdForFrames(240, 48000), 10u);
    EXPECT_EQ(krt::DropOutThresholdForFrames(221, 44100), 10u);
    EXPECT_EQ(krt::DropOutThresholdForFrames(168, 48000), 7u);
    EXPECT_EQ(krt::DropOutThresholdForFrames(441, 44100), 20u);
    EXPECT_EQ(krt::DropOutThresholdForFrames(144, 48000), 6u);
    EXPECT_TRUE(krt::IsDropOut(10, 1000, 10));
    EXPECT_FALSE(krt::IsDropOut(9, 1000, 10));
    EXPECT_FALSE(krt::IsDropOut(99999, 10000000, 10));
    EXPECT_TRUE(krt::IsDropOut(100000, 10000000, 10));

    for (uint8_t notify : {0, 1}) {
        SCOPED_TRACE(notify);
        UseTestClock(environment);
        Init(50, 48000, notify);
        ASSERT_EQ(Create(true, true), ASE_OK);
        ASSERT_TRUE(StartRun());
        WAKE(1, 1u, 1u);
        g_testTicks += 60000;  // a late clock: far more than twice the 5 ms buffer
        WAKE(2, 2u, 0u);
        ASSERT_TRUE(Eventually([&] { return host.Resets() == 1; }));
        if (notify) ASSERT_TRUE(Eventually([&] { return DropOutBoxes() == 1; }));
        // Streaming goes on with the box open; another drop-out adds nothing.
        g_testTicks += 60000;
        WAKE(3, 3u, 1u);
        g_testTicks += 5000;
        WAKE(4, 4u, 0u);
        EXPECT_FALSE(Within(500, [&] { return DropOutBoxes() > (notify ? 1u : 0u) || host.Resets() > 1; }));
        EXPECT_EQ(d.asio->stop(), ASE_OK);
        d.asio.Reset();
        if (notify) {
            EXPECT_EQ(krt::CanUnloadNow(), S_FALSE) << "the module could go while its box is open";
            CloseDropOutBoxes();
            EXPECT_TRUE(Eventually([] { return DropOutBoxes() == 0 && krt::CanUnloadNow() == S_OK; }));
        }
        EXPECT_EQ(host.Resets(), 1);  // once per driver object
        host.Clear();
    }
}

// Windows' notification thread only records what is to be done: the stop and
// the reset request come from a thread of the driver's own.
TEST_F(DriverStreaming, SessionEventsStopTheDriverOrAskForAReset) {
    Init(50, 48000);
    ASSERT_EQ(Create(true, true), ASE_OK);
    ASSERT_TRUE(StartRun());
    WAKE(1, 1u, 1u);
    // Windows calls the registered sinks on a thread of its own.
    ASSERT_NE(renderEndpoint.sink, nullptr);
    ASSERT_NE(captureEndpoint.sink, nullptr);
    IAudioSessionEvents* renderSink = renderEndpoint.sink;
    DWORD notifyingThread = 0;
    std::thread([&] {
        notifyingThread = GetCurrentThreadId();
        renderSink->OnSessionDisconnected(DisconnectReasonFormatChanged);
    }).join();
    ASSERT_TRUE(Eventually([&] { return host.Resets() == 1; }));
    EXPECT_NE(host.resetThread.load(), notifyingThread);
    EXPECT_EQ(d.peer().state(), krt::Running);
    WAKE(2, 2u, 0u);  // streaming goes on
    IAudioSessionEvents* captureSink = captureEndpoint.sink;
    std::thread([&] { captureSink->OnSessionDisconnected(DisconnectReasonDeviceRemoval); }).join();
    ASSERT_TRUE(Eventually([&] { return d.peer().state() == krt::Prepared; }));
    EXPECT_EQ(d.asio->stop(), ASE_NotPresent);
    EXPECT_EQ(host.Resets(), 1);
    EXPECT_EQ(d.asio->disposeBuffers(), ASE_OK);
    // After dispose the sinks are gone from the sessions.
    EXPECT_EQ(renderEndpoint.sink, nullptr);
    EXPECT_EQ(captureEndpoint.sink, nullptr);
}

// WASAPI forbids waiting inside a session notification: it returns while the
// host is still handling the reset request it led to. A host that releases
// the driver meanwhile waits until the driver's thread is out of the host's
// handler; a host that disposes and releases inside the handler itself, on
// the driver's thread, does not wait for that thread.
TEST_F(DriverStreaming, SessionNotificationsReturnWithoutWaitingForTheHost) {
    Init(50, 48000);
    ASSERT_EQ(Create(true, true), ASE_OK);
    krt::UniqueHandle entered(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    krt::UniqueHandle leave(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    host.onReset = [&] {
        SetEvent(entered.get());
        WaitForSingleObject(leave.get(), 20000);
    };
    IAudioSessionEvents* sink = renderEndpoint.sink;
    ASSERT_NE(sink, nullptr);
    std::atomic<bool> returned{false};
    std::thread notification([&] {
        sink->OnSessionDisconnected(DisconnectReasonFormatChanged);
        returned = true;
    });
    ASSERT_EQ(WaitForSingleObject(entered.get(), 20000), WAIT_OBJECT_0);
    EXPECT_TRUE(Eventually([&] { return returned.load(); })) << "the notification waited for the host";
    // The host may be waiting for the releasing thread itself: the release
    // does not wait for the driver's thread inside the host, which keeps the
    // module until it is out.
    std::atomic<bool> released{false};
    std::thread hostThread([&] {
        d.asio.Reset();
        released = true;
    });
    EXPECT_TRUE(Eventually([&] { return released.load(); })) << "the release waited for the host's handler";
    EXPECT_EQ(krt::CanUnloadNow(), S_FALSE) << "the module could go while the driver's thread is in the host";
    SetEvent(leave.get());
    notification.join();
    hostThread.join();
    EXPECT_TRUE(Eventually([&] { return host.Resets() == 1; }));
    EXPECT_TRUE(Eventually([] { return krt::CanUnloadNow() == S_OK; }));

    // A host that answers the reset request at once, inside it, with
    // disposeBuffers and the release (a new driver: each asks once).
    Init(50, 48000);
    ASSERT_EQ(Create(true, true), ASE_OK);
    ASSERT_EQ(d.asio->start(), ASE_OK);
    std::atomic<int> stopped{-1}, disposed{-1};
    std::atomic<bool> releasedInside{false};
    host.onReset = [&] {
        stopped = d.asio->stop();
        disposed = d.asio->disposeBuffers();
        d.asio.Reset();
        releasedInside = true;
    };
    sink = captureEndpoint.sink;
    ASSERT_NE(sink, nullptr);
    std::thread([&] { sink->OnSessionDisconnected(DisconnectReasonFormatChanged); }).join();
    EXPECT_TRUE(Eventually([&] { return releasedInside.load(); })) << "the release waited for its own thread";
    EXPECT_EQ(stopped.load(), ASE_OK);
    EXPECT_EQ(disposed.load(), ASE_OK);
    EXPECT_EQ(captureEndpoint.sink, nullptr);
    EXPECT_EQ(captureEndpoint.liveClients.load() + renderEndpoint.liveClients.load(), 0);
}

// stop, start, stop in a row, three times, in each direction of use: every
// run begins afresh at position 0 and calls the host again.
TEST_F(DriverStreaming, RestartsCallTheHostAgainInEveryDirection) {
    struct Mode {
        const char* name;
        bool inputs, outputs;
    };
    for (const Mode& m :
         {Mode{"full duplex", true, true}, Mode{"outputs only", false, true}, Mode{"inputs only", true, false}}) {
        SCOPED_TRACE(m.name);
        Init(50, 48000);
        ASSERT_EQ(Create(m.inputs, m.outputs), ASE_OK);
        const int startsBefore = renderEndpoint.startCalls;
        for (int run = 0; run < 3; ++run) {
            SCOPED_TRACE(run);
            const size_t base = host.Switches();
            ASSERT_EQ(d.asio->start(), ASE_OK);
            if (m.inputs) {
                ASSERT_TRUE(FirstWake());
                WAKE(1, base + 1, 1u);
                WAKE(2, base + 2, 0u);
            } else {
                // The render queue paces the run: its first pass fills it.
                ASSERT_TRUE(SwitchesReach(base + 1));
                RenderWake();
                ASSERT_TRUE(SwitchesReach(base + 2));
            }
            if (m.outputs) EXPECT_TRUE(Eventually([&] { return renderEndpoint.startCalls == startsBefore + run + 1; }));
            ASSERT_EQ(d.asio->stop(), ASE_OK);
            std::lock_guard<std::mutex> hold(host.lock);
            EXPECT_EQ(host.calls[base].position, 0.0);
            EXPECT_EQ(host.calls[base].index, 0);
        }
        EXPECT_EQ(d.asio->disposeBuffers(), ASE_OK);
        d.asio.Reset();
        std::lock_guard<std::mutex> hold(host.lock);
        host.calls.clear();
    }
}

// A host that stops or disposes inside bufferSwitch, or inside a reset
// request the streaming thread makes, is refused: the driver never waits for
// the thread it is called on. Streaming goes on, and the host's own thread
// can stop it afterwards.
TEST_F(DriverStreaming, StopAndDisposeFromInsideACallbackAreRefused) {
    struct Case {
        const char* name;
        bool fromResetRequest;  // else from bufferSwitch
    };
    for (const Case& c : {Case{"bufferSwitch", false}}) {
        SCOPED_TRACE(c.name);
        Init(50, 48000);
        const krt::KrasioTestPeer o = d.peer();
        ASSERT_EQ(Create(true, true), ASE_OK);
        std::atomic<int> stopped{-1}, disposed{-1};
        std::atomic<bool> once{false};
        auto misbehave = [&] {
            if (once.exchange(true)) return;
            stopped = d.asio->stop();
            disposed = d.asio->disposeBuffers();
        };
        if (c.fromResetRequest) {
            host.onReset = misbehave;
        } else {
            host.inSwitch = misbehave;
        }
        ASSERT_TRUE(StartRun());
        WAKE(1, 1u, 1u);
        if (c.fromResetRequest) {
            // A drop-out makes the streaming thread ask for the reset.
            Sleep(60);
        }
        WAKE(2, 2u, 0u);
        ASSERT_TRUE(Eventually([&] { return disposed.load() != -1; }));
        EXPECT_EQ(stopped.load(), ASE_InvalidMode);
        EXPECT_EQ(disposed.load(), ASE_InvalidMode);
        WAKE(3, 3u, 1u);
        EXPECT_EQ(o.state(), krt::Running);
        EXPECT_EQ(d.asio->stop(), ASE_OK);
        EXPECT_EQ(d.asio->disposeBuffers(), ASE_OK);
        d.asio.Reset();
        host.onReset = nullptr;
        host.inSwitch = nullptr;
        host.Clear();
    }
}

// Plug-in scanners and device probing make a second driver object while the
// first streams: its init and release leave the first one's stop event alone.
TEST_F(DriverStreaming, ASecondDriverObjectLeavesTheStreamingOneAlone) {
    Init(50, 48000);
    const krt::KrasioTestPeer o = d.peer();
    ASSERT_EQ(Create(true, true), ASE_OK);
    ASSERT_TRUE(StartRun());
    WAKE(1, 1u, 1u);
    size_t calls = 1;
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        krt::test::Driver second = krt::test::MakeDriver();
        ASSERT_NE(second.object, nullptr);
        ASSERT_EQ(second.asio->init(nullptr), ASIOTrue);
        ++calls;
        WAKE(calls, calls, static_cast<uint32_t>(calls % 2));
        second.asio.Reset();
        ++calls;
        WAKE(calls, calls, static_cast<uint32_t>(calls % 2));
    }
    Sleep(100);
    EXPECT_EQ(host.Switches(), calls) << "the streaming thread ran without its device's wakes";
    krt::StreamingInUse inUse;
    EXPECT_TRUE(krt::ReadStreaming(inUse)) << "another object's release removed the record";
    EXPECT_EQ(d.asio->stop(), ASE_OK);
    EXPECT_EQ(o.running(), nullptr);
    EXPECT_FALSE(krt::ReadStreaming(inUse));
}

// Drop-outs are judged by the high-resolution counter: whatever the system's
// millisecond timer does meanwhile (here: the test dawdles between wakes), a
// switch on time is on time, and one twice the buffer length late is not.
TEST_F(DriverStreaming, DropOutsAreMeasuredWithTheHighResolutionCounter) {
    UseTestClock(environment);
    Init(40, 48000);  // 4 ms: the threshold is 8 ms
    ASSERT_EQ(Create(true, true), ASE_OK);
    ASSERT_TRUE(StartRun());
    WAKE(1, 1u, 1u);
    struct Step {
        int64_t micros;  // the counter's advance before the wake
        int resetsAfter;
    };
    const Step steps[] = {{4000, 0}, {4000, 0}, {7999, 0}, {4000, 0}, {8000, 1}, {4000, 1}};
    size_t calls = 1;
    for (const Step& step : steps) {
        Sleep(40);  // far longer than the 4 ms buffer by the system's timer
        g_testTicks += step.micros;
        ++calls;
        WAKE(calls, calls, static_cast<uint32_t>(calls % 2));
        // The watcher makes the request, a moment after the pass.
        if (step.resetsAfter != 0) EXPECT_TRUE(Eventually([&] { return host.Resets() == step.resetsAfter; }));
        EXPECT_EQ(host.Resets(), step.resetsAfter) << "after " << step.micros << " us";
    }
    EXPECT_EQ(d.asio->stop(), ASE_OK);
}

// A wait of the streaming loop that fails would fail again at once: the loop
// ends and the host is asked to start over, instead of spinning.
TEST_F(DriverStreaming, AFailedWaitEndsTheStreamingLoop) {
    Init(50, 48000);
    const krt::KrasioTestPeer o = d.peer();
    ASSERT_EQ(Create(true, true), ASE_OK);
    o.breakWakeWait();
    ASSERT_EQ(d.asio->start(), ASE_OK);
    EXPECT_EQ(WaitForSingleObject(o.running()->thread.get(), 20000), static_cast<DWORD>(WAIT_OBJECT_0))
        << "the streaming thread still runs";
    EXPECT_TRUE(Eventually([&] { return host.Resets() == 1; }));
    EXPECT_EQ(host.Switches(), 0u);
    EXPECT_EQ(d.asio->stop(), ASE_OK);
}

// Counter readings become the nanosecond stamps hosts receive: exact, and
// without overflow for any uptime.
TEST(StreamingArithmetic, CounterReadingsAsNanosecondStamps) {
    struct Case {
        int64_t ticks, frequency;
        uint64_t nanoseconds;
    } cases[] = {
        {0, 10000000, 0},
        {1, 10000000, 100},
        {10000000, 10000000, 1000000000ull},
        {3, 3579545, 838},
        {25920000000000, 10000000, 2592000000000000ull},  // 30 days at 10 MHz
        {-5, 1000, 0},
        {5, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ticks);
        EXPECT_EQ(krt::TicksToNanoseconds(c.ticks, c.frequency), c.nanoseconds);
    }
    const ASIOTimeStamp stamp = krt::NanosecondStamp(0x0000000500000007ull);
    EXPECT_EQ(stamp.hi, 5ul);
    EXPECT_EQ(stamp.lo, 7ul);

    // Placed in the system timer's base: its reading at the base in
    // nanoseconds, plus the counter's advance since.
    struct Based {
        int64_t ticks, frequency, baseTicks;
        uint32_t baseMilliseconds;
        uint64_t nanoseconds;
    } based[] = {
        {1000, 1000000, 1000, 5, 5000000ull},
        {1250, 1000000, 1000, 5, 5250000ull},
        {40000000, 10000000, 10000000, 0xFFFFFFFFu, 4294967295000000ull + 3000000000ull},
    };
    for (const Based& b : based) {
        SCOPED_TRACE(b.ticks);
        EXPECT_EQ(krt::SystemTimeNanoseconds(b.ticks, b.frequency, b.baseTicks, b.baseMilliseconds), b.nanoseconds);
    }
}

// The wait for outputReady ends by the time the next buffer is due: at 3 ms
// the bound alone (4 ms) would make the switch after a host's first
// unanswered one come late, a gap at the start of every run.
TEST(StreamingArithmetic, FramesLostAreWhatTheDevicePositionsSay) {
    struct Case {
        uint64_t last, position;
        uint32_t passedOver;
        uint64_t lost;
    };
    const Case cases[] = {
        {1000, 1240, 0, 0},            // one buffer on: nothing lost
        {1000, 1720, 2, 480},          // two packets passed over
        {1000, 1960, 0, 720},          // the device lost three buffers
        {1000, 1000, 1, 240},          // a position that does not move: the packets passed over count
        {1000, 900, 0, 0},             // one that goes back
        {1000, 1100, 0, 0},            // less than a buffer on
        {0, 480000 + 240, 0, 480000},  // ten seconds lost: still believed
        {0, 480000 + 241, 1, 240},     // beyond that: not
        {0, ~uint64_t{0}, 0, 0},       // whatever the device says
    };
    for (const Case& c : cases) {
        EXPECT_EQ(krt::FramesLost(c.last, c.position, c.passedOver, 240, 48000), c.lost)
            << c.last << " -> " << c.position;
    }
}

TEST(StreamingArithmetic, TheWaitForOutputReadyEndsWhenTheNextBufferIsDue) {
    const int64_t mhz = 1000000;  // one tick a microsecond
    struct Case {
        const char* name;
        DWORD bound;
        int64_t periodTicks, elapsedTicks, frequency;
        DWORD left;
    } cases[] = {
        {"3 ms: the period, not the 4 ms bound", 4, 3000, 0, mhz, 3},
        {"3 ms, the switch took 0.4 ms", 4, 3000, 400, mhz, 2},
        {"the next buffer is due", 4, 3000, 3000, mhz, 0},
        {"past due", 4, 3000, 7000, mhz, 0},
        {"20 ms: the bound is shorter", 21, 20000, 0, mhz, 20},
        {"a bound shorter than what is left", 2, 10000, 1000, mhz, 2},
        {"a clock that went back counts as no time", 4, 3000, -500, mhz, 3},
        {"no clock", 4, 3000, 0, 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(krt::OutputReadyWaitLeft(c.bound, c.periodTicks, c.elapsedTicks, c.frequency), c.left) << c.name;
}

// The stamp that goes with a buffer is the high-resolution counter when the
// buffer arrived, in the base of the system's millisecond timer that hosts
// relate MIDI time stamps to, the same in the time info and in
// getSamplePosition.
TEST_F(DriverStreaming, TimeStampsAreTheCounterAtEachSwitchInTheSystemTimersBase) {
    UseTestClock(environment);
    Init(50, 48000);
    const int64_t ticksAtStart = g_testTicks.load();
    const uint64_t millisecondsAtStart = g_testMilliseconds.load();
    host.supportsTimeInfo = 1;
    ASSERT_EQ(Create(true, true), ASE_OK);
    ASSERT_TRUE(StartRun());
    std::vector<uint64_t> expected;
    for (size_t n = 1; n <= 3; ++n) {
        g_testTicks += 5000 + 7 * static_cast<int64_t>(n);  // microseconds
        expected.push_back(millisecondsAtStart * 1000000 +
                           static_cast<uint64_t>(g_testTicks.load() - ticksAtStart) * 1000);
        // Dawdling before the wake: the stamp is when the buffer came, not
        // when the thread began to wait for it.
        Sleep(20);
        WAKE(n, n, static_cast<uint32_t>(n % 2));
    }
    ASSERT_EQ(d.asio->stop(), ASE_OK);
    std::lock_guard<std::mutex> hold(host.lock);
    for (size_t n = 0; n < 3; ++n) {
        SCOPED_TRACE(n);
        EXPECT_EQ(host.calls[n].timeInfoStamp, expected[n]);
        EXPECT_EQ(host.calls[n].stamp, expected[n]);
    }
}

// ---- races between the host's thread and the driver's own ----------------

// Hand-edited settings arrive while the host is half-way through
// createBuffers: the watcher must not re-derive the frame counts under it
// (at 192 kHz and 20 ms a half would be as large as a whole channel block).
// The buffers keep the length the host asked for, and the new settings wait
// for the host's reset.
TEST_F(DriverStreaming, TheWatcherWaitsUntilCreateBuffersHasFinished) {
    Init(200, 48000);  // 960 frames
    const krt::KrasioTestPeer o = d.peer();
    ScopedGate gate(krt::PausePoint::CreateBuffersSized);
    std::atomic<long> created{ASE_NotPresent};
    std::thread hostThread([&] { created = Create(true, true); });
    const bool held = g_gate.Held();
    EXPECT_TRUE(held);
    krt::test::StoreSettings(200, 192000, L"");
    krt::PanelLink().SignalSettingsChanged();
    EXPECT_FALSE(g_gate.ReachedWithin(krt::PausePoint::SettingsPassDone, 1, 1000))
        << "the watcher's pass went through while createBuffers was half-way";
    g_gate.Open();
    hostThread.join();
    ASSERT_TRUE(held);
    ASSERT_EQ(created.load(), ASE_OK);
    ASSERT_TRUE(g_gate.ReachedWithin(krt::PausePoint::SettingsPassDone, 1, 20000));
    EXPECT_EQ(o.bufferFrames(), 960u);
    EXPECT_EQ(o.halfBytes(), 1920u);
    EXPECT_LE(2u * o.halfBytes(), krt::kChannelBlockBytes);
    for (int k = 0; k < host.channels; ++k) {
        EXPECT_EQ(static_cast<uint8_t*>(host.infos[k].buffers[1]) - static_cast<uint8_t*>(host.infos[k].buffers[0]),
                  1920);
    }
    EXPECT_EQ(host.Resets(), 1);
}

constexpr wchar_t kOtherRenderId[] = L"{0.0.0.00000000}.{driver-render-2}";
constexpr wchar_t kOtherCaptureId[] = L"{0.0.1.00000000}.{driver-capture-2}";

krt::DeviceEntry OtherDevice() {
    krt::DeviceEntry entry;
    wcscpy_s(entry.name, L"2- KORU T Series");
    wcscpy_s(entry.device_path, L"USB\\VID_2B7E&PID_01A3&MI_00\\7&2&0&0000");
    wcscpy_s(entry.render_id, kOtherRenderId);
    wcscpy_s(entry.capture_id, kOtherCaptureId);
    return entry;
}

// The watcher moves the device selection while the host creates its buffers:
// the host's lookup waits for it, so the device that streams is the selected
// one (or, had the buffers come first, the host would be asked to reset).
TEST_F(DriverStreaming, CreateBuffersWaitsForTheWatchersDeviceChange) {
    FakeEndpoint& otherRender = core.Add(kOtherRenderId, false);
    FakeEndpoint& otherCapture = core.Add(kOtherCaptureId, true);
    const krt::DeviceEntry other = OtherDevice();
    environment.devices.push_back(other);
    Init(50, 48000);
    const krt::KrasioTestPeer o = d.peer();
    ScopedGate gate(krt::PausePoint::SettingsApplying);
    krt::test::StoreSettings(50, 48000, other.device_path);
    krt::PanelLink().SignalSettingsChanged();
    ASSERT_TRUE(g_gate.Held());
    std::atomic<long> created{ASE_NotPresent};
    std::atomic<bool> returned{false};
    std::thread hostThread([&] {
        created = Create(true, true);
        returned = true;
    });
    EXPECT_FALSE(Within(1000, [&] { return returned.load(); }))
        << "createBuffers went ahead while the watcher was changing the device";
    g_gate.Open();
    hostThread.join();
    ASSERT_EQ(created.load(), ASE_OK);
    ASSERT_TRUE(g_gate.ReachedWithin(krt::PausePoint::SettingsPassDone, 1, 20000));
    const int selected = o.selectedDevice();
    const bool otherStreams = otherRender.liveClients.load() > 0 && otherCapture.liveClients.load() > 0;
    const bool firstStreams = renderEndpoint.liveClients.load() > 0 || captureEndpoint.liveClients.load() > 0;
    EXPECT_EQ(selected, 1);
    EXPECT_TRUE(otherStreams && !firstStreams) << "the driver streams a device other than the selected one";
    EXPECT_EQ(host.Resets(), 0);
    EXPECT_EQ(d.asio->disposeBuffers(), ASE_OK);
}

// The host changes the rate on its own thread while the streaming thread
// clears the change it has just reported: neither change is lost. The rate
// change is reported with the next switch, the clock change only once.
TEST_F(DriverStreaming, TimeFlagsChangedFromTwoThreadsAtOnceAreNotLost) {
    Init(50, 48000);
    const krt::KrasioTestPeer o = d.peer();
    host.supportsTimeInfo = 1;
    ASSERT_EQ(Create(true, true), ASE_OK);
    ASSERT_TRUE(StartRun());
    ASSERT_EQ(d.asio->setClockSource(0), ASE_OK);
    {
        ScopedGate gate(krt::PausePoint::TimeFlagsRead, [o] { return o.onStreamingThread(); });
        SetEvent(captureEndpoint.eventHandle);  // reports the clock change, then clears it
        ASSERT_TRUE(g_gate.Held());
        EXPECT_EQ(d.asio->setSampleRate(44100), ASE_OK);
        g_gate.Open();
        ASSERT_TRUE(PassDone(1, 1, 1u));
    }
    WAKE(2, 2u, 0u);
    ASSERT_EQ(d.asio->stop(), ASE_OK);
    std::lock_guard<std::mutex> hold(host.lock);
    EXPECT_NE(host.calls[0].flags & kClockSourceChanged, 0ul);
    EXPECT_EQ(host.calls[0].flags & kSampleRateChanged, 0ul);
    EXPECT_EQ(host.calls[1].flags & kClockSourceChanged, 0ul) << "the clock change was reported twice";
    EXPECT_NE(host.calls[1].flags & kSampleRateChanged, 0ul) << "the host's rate change was lost";
    EXPECT_EQ(host.calls[1].flags & kSampleRateValid, 0ul);
}

// The device goes away while the host is half-way through start: the stop
// the notification leads to waits for start, and then stops the driver,
// rather than finding it not yet running and leaving it to run on.
TEST_F(DriverStreaming, AStopFromANotificationDuringStartStillStops) {
    Init(50, 48000);
    const krt::KrasioTestPeer o = d.peer();
    ASSERT_EQ(Create(true, true), ASE_OK);
    IAudioSessionEvents* sink = captureEndpoint.sink;
    ASSERT_NE(sink, nullptr);
    ScopedGate gate(krt::PausePoint::StartThreadMade);
    std::atomic<long> started{ASE_NotPresent};
    std::thread hostThread([&] { started = d.asio->start(); });
    const bool held = g_gate.Held();
    EXPECT_TRUE(held);
    std::thread([&] { sink->OnSessionDisconnected(DisconnectReasonDeviceRemoval); }).join();
    EXPECT_FALSE(g_gate.ReachedWithin(krt::PausePoint::SessionReactionsDone, 1, 1000))
        << "the stop went ahead while start was half-way";
    g_gate.Open();
    hostThread.join();
    ASSERT_TRUE(held);
    EXPECT_EQ(started.load(), ASE_OK);
    ASSERT_TRUE(g_gate.ReachedWithin(krt::PausePoint::SessionReactionsDone, 1, 20000));
    EXPECT_EQ(o.state(), krt::Prepared) << "the device is gone, yet the driver runs";
    EXPECT_EQ(o.running(), nullptr);
    EXPECT_EQ(d.asio->stop(), ASE_NotPresent);
    EXPECT_EQ(d.asio->disposeBuffers(), ASE_OK);
}

// ---- the host lets go of the driver inside a callback ---------------------

// A host may release its driver inside bufferSwitch or inside a reset request
// the streaming thread makes. The release returns at once; the host is never
// called again; the module stays loaded until the object and its threads are
// gone, which they are soon after.
TEST_F(DriverStreaming, AReleaseInsideACallbackOnTheStreamingThread) {
    enum class Where { BufferSwitch, ResetRequest };
    struct Case {
        Where where;
        bool inputs, outputs;
    };
    const Case cases[] = {
        {Where::BufferSwitch, true, true},
        {Where::BufferSwitch, false, true},
        {Where::BufferSwitch, true, false},
        {Where::ResetRequest, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.where) * 10 + (c.inputs ? 1 : 0) + (c.outputs ? 2 : 0));
        UseTestClock(environment);
        Init(50, 48000);
        const krt::KrasioTestPeer o = d.peer();
        ASSERT_EQ(Create(c.inputs, c.outputs), ASE_OK);

        IASIO* raw = d.asio.Detach();  // the host's one reference
        std::atomic<int> released{0};
        std::atomic<HRESULT> unloadInside{S_OK};
        // The streaming thread's first switch may come as soon as start has
        // returned: the host lets go there, but only once the test holds
        // the threads' handles.
        krt::UniqueHandle handlesTaken(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        auto release = [&] {
            if (released.exchange(1) != 0) return;
            WaitForSingleObject(handlesTaken.get(), 20000);
            raw->Release();
            unloadInside = krt::CanUnloadNow();
            released = 2;
        };
        size_t callsAtRelease = 1;
        if (c.where == Where::BufferSwitch) {
            host.inSwitch = release;
        } else {
            host.onReset = release;
            callsAtRelease = 2;
        }
        ASSERT_EQ(raw->start(), ASE_OK);
        // Owned by the test, to see the threads end after the object is gone.
        HANDLE threads[2] = {};
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), o.running()->thread.get(), GetCurrentProcess(), &threads[0],
                                    SYNCHRONIZE, FALSE, 0));
        ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), o.watcherThread(), GetCurrentProcess(), &threads[1],
                                    SYNCHRONIZE, FALSE, 0));
        krt::UniqueHandle streamThread(threads[0]), watcherThread(threads[1]);
        SetEvent(handlesTaken.get());
        if (c.inputs) {
            SetEvent(captureEndpoint.eventHandle);
            ASSERT_TRUE(Eventually([&] { return released.load() != 0 || g_gate.RunWakes() >= 1; }));
            SetEvent(captureEndpoint.eventHandle);
            if (c.where == Where::ResetRequest) {
                ASSERT_TRUE(PassDone(1, 1, 1u));
                g_testTicks += 20000;  // twice the 10 ms threshold: a drop-out
                SetEvent(captureEndpoint.eventHandle);
            }
        }
        ASSERT_TRUE(Eventually([&] { return released.load() == 2; })) << "the release did not return";
        EXPECT_EQ(unloadInside.load(), S_FALSE) << "the module could be unloaded under its streaming thread";
        EXPECT_EQ(WaitForSingleObject(streamThread.get(), 20000), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(watcherThread.get(), 20000), WAIT_OBJECT_0);
        EXPECT_TRUE(Eventually([] { return krt::CanUnloadNow() == S_OK; }));
        EXPECT_EQ(host.Switches(), callsAtRelease) << "the host was called after it let go";
        EXPECT_EQ(host.Resets(), c.where == Where::ResetRequest ? 1 : 0);
        EXPECT_EQ(captureEndpoint.liveClients.load() + renderEndpoint.liveClients.load(), 0);
        std::lock_guard<std::mutex> hold(host.lock);
        host.calls.clear();
        host.inSwitch = nullptr;
        host.onReset = nullptr;
        host.resetRequests = 0;
    }
}

// ---- two driver objects ---------------------------------------------------

// Each driver object has its own render queue: buffers made and disposed by
// a second object (a plug-in scanner, a device probe) leave the output of the
// one that streams playing.
TEST_F(DriverStreaming, ASecondDriverObjectsBuffersLeaveTheFirstOnesOutputAlone) {
    core.Add(kOtherRenderId, false);
    core.Add(kOtherCaptureId, true);
    Init(50, 48000);
    const krt::KrasioTestPeer o = d.peer();
    ASSERT_EQ(Create(true, true), ASE_OK);
    ASSERT_TRUE(StartRun());
    WAKE(1, 1u, 1u);
    size_t calls = 1;
    const uint32_t frames = o.bufferFrames();
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        {
            // The other device present and chosen for it.
            krt::test::TestEnvironment otherPresent;
            otherPresent.devices = {OtherDevice()};
            krt::test::StoreSettings(50, 48000, OtherDevice().device_path);
            krt::test::Driver second = krt::test::MakeDriver(&otherPresent);
            ASSERT_NE(second.object, nullptr);
            ASSERT_EQ(second.asio->init(nullptr), ASIOTrue);
            const krt::KrasioTestPeer s = second.peer();
            ASSERT_EQ(s.sampleRate(), 48000u);
            ASIOBufferInfo infos[2] = {{ASIOFalse, 0, {}}, {ASIOFalse, 1, {}}};
            ASSERT_EQ(second.asio->createBuffers(infos, 2, static_cast<long>(frames), &host.callbacks), ASE_OK);
            EXPECT_TRUE(s.prepared()->renderQueue.isReady());
            ASSERT_EQ(second.asio->disposeBuffers(), ASE_OK);
        }
        EXPECT_TRUE(o.prepared()->renderQueue.isReady());
        for (int i = 0; i < 3; ++i) {
            ++calls;
            WAKE(calls, calls, static_cast<uint32_t>(calls % 2));
            RenderWake();
        }
        const std::vector<int16_t> last(renderEndpoint.played.end() - 2 * frames, renderEndpoint.played.end());
        bool silent = true;
        for (int16_t sample : last) silent = silent && sample == 0;
        EXPECT_FALSE(silent) << "the streaming object's output was lost";
    }
    EXPECT_EQ(d.asio->stop(), ASE_OK);
}

size_t ThreadsOfThisProcess() {
    krt::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    THREADENTRY32 entry{};
    entry.dwSize = sizeof(entry);
    size_t count = 0;
    for (BOOL more = Thread32First(snapshot.get(), &entry); more; more = Thread32Next(snapshot.get(), &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    }
    return count;
}

TEST_F(DriverStreaming, RepeatedStartStopAndCreateReleaseLeakNothing) {
    auto cycle = [&](int starts) {
        Init(50, 48000);
        ASSERT_EQ(Create(true, true), ASE_OK);
        for (int i = 0; i < starts; ++i) {
            ASSERT_EQ(d.asio->start(), ASE_OK);
            SetEvent(captureEndpoint.eventHandle);
            ASSERT_EQ(d.asio->stop(), ASE_OK);
        }
        d.asio.Reset();
    };
    cycle(3);  // whatever the first round makes once stays
    DWORD handlesBefore = 0;
    GetProcessHandleCount(GetCurrentProcess(), &handlesBefore);
    const size_t threadsBefore = ThreadsOfThisProcess();
    cycle(300);
    for (int i = 0; i < 100; ++i) cycle(1);
    Sleep(200);
    DWORD handlesAfter = 0;
    GetProcessHandleCount(GetCurrentProcess(), &handlesAfter);
    EXPECT_LE(handlesAfter, handlesBefore + 5);
    EXPECT_LE(ThreadsOfThisProcess(), threadsBefore + 2);
}

// ---- the host's answers, and what the driver's own threads post ----------

// A host may stop, dispose and release the driver inside sampleRateDidChange,
// on the thread that called setSampleRate. The driver object stays until
// setSampleRate, which still makes its reset request after the call, returns.
TEST_F(DriverStreaming, AHostThatLetsGoInsideSampleRateDidChange) {
    for (bool running : {false, true}) {
        SCOPED_TRACE(running ? "running" : "prepared");
        Init(50, 48000);
        ASSERT_EQ(Create(true, true), ASE_OK);
        if (running) ASSERT_EQ(d.asio->start(), ASE_OK);
        IASIO* raw = d.asio.Detach();  // the host's one reference
        // The buffers' session sinks are the module's objects too, and go with them.
        const LONG sinks = (renderEndpoint.sink != nullptr ? 1 : 0) + (captureEndpoint.sink != nullptr ? 1 : 0);
        const LONG objectsBefore = krt::ObjectCount() - sinks;
        std::atomic<LONG> objectsInside{-1};
        std::atomic<int> stopped{-1}, disposed{-1};
        host.onRateChange = [&] {
            stopped = raw->stop();
            disposed = raw->disposeBuffers();
            raw->Release();
            objectsInside = krt::ObjectCount();
        };
        EXPECT_EQ(raw->setSampleRate(44100.0), ASE_OK);
        EXPECT_EQ(stopped.load(), running ? ASE_OK : ASE_NotPresent);
        EXPECT_EQ(disposed.load(), ASE_OK);
        EXPECT_EQ(objectsInside.load(), objectsBefore) << "the driver was gone while setSampleRate still ran";
        EXPECT_EQ(krt::ObjectCount(), objectsBefore - 1);
        EXPECT_EQ(host.Resets(), 0);  // no buffers left to reset
        EXPECT_EQ(captureEndpoint.liveClients.load() + renderEndpoint.liveClients.load(), 0);
        host.onRateChange = nullptr;
        std::lock_guard<std::mutex> hold(host.lock);
        host.rateChanges.clear();
    }
}

// The host changes the rate while another of its threads is half-way through
// createBuffers: the rate and the frame counts do not change under it. The
// buffers keep the length the host asked for, and the new rate waits for the
// host's reset.
TEST_F(DriverStreaming, SetSampleRateWaitsUntilCreateBuffersHasFinished) {
    Init(50, 48000);  // 240 frames
    const krt::KrasioTestPeer o = d.peer();
    ScopedGate gate(krt::PausePoint::CreateBuffersSized);
    std::atomic<long> created{ASE_NotPresent};
    std::thread hostThread([&] { created = Create(true, true); });
    const bool held = g_gate.Held();
    EXPECT_TRUE(held);
    std::atomic<long> rateSet{-1};
    std::thread rateThread([&] { rateSet = d.asio->setSampleRate(44100.0); });
    EXPECT_FALSE(Within(1000, [&] { return rateSet.load() != -1; }))
        << "setSampleRate changed the rate while createBuffers was half-way";
    g_gate.Open();
    hostThread.join();
    rateThread.join();
    ASSERT_TRUE(held);
    ASSERT_EQ(created.load(), ASE_OK);
    EXPECT_EQ(rateSet.load(), ASE_OK);
    EXPECT_EQ(o.sampleRate(), 48000u);
    EXPECT_EQ(o.bufferFrames(), 240u);
    EXPECT_EQ(o.halfBytes(), 480u);
    for (int k = 0; k < host.channels; ++k) {
        EXPECT_EQ(static_cast<uint8_t*>(host.infos[k].buffers[1]) - static_cast<uint8_t*>(host.infos[k].buffers[0]),
                  480);
    }
    ASIOSampleRate rate = 0;
    EXPECT_EQ(d.asio->getSampleRate(&rate), ASE_OK);
    EXPECT_EQ(rate, 44100.0);
    EXPECT_TRUE(Eventually([&] { return host.Resets() == 1; }));
}

// A host that opens with buffers at the current rate, sets another rate over
// them and makes new ones at it (dummy buffers first, as some frameworks do)
// has done what a reset would ask: the request, which the watcher makes a
// moment after the rate change, is withdrawn. Buffers still there get it.
TEST_F(DriverStreaming, ARateSetOverBuffersAsksForAResetOnlyWhenTheyAreKept) {
    enum class Then { DisposedAndCreated, CreatedOver, Disposed, Kept, KeptRunning };
    struct Case {
        const char* name;
        Then then;
        int resets;
    };
    const Case cases[] = {{"disposed, created at the new rate", Then::DisposedAndCreated, 0},
                          {"created over at the new rate", Then::CreatedOver, 0},
                          {"disposed", Then::Disposed, 0},
                          {"kept", Then::Kept, 1},
                          {"kept running", Then::KeptRunning, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Init(50, 44100);
        {
            // Counts the watcher's check; holds nobody.
            ScopedGate gate(krt::PausePoint::RateResetChecked, [] { return false; });
            ASSERT_EQ(Create(true, true), ASE_OK);
            if (c.then == Then::KeptRunning) ASSERT_EQ(d.asio->start(), ASE_OK);
            ASSERT_EQ(d.asio->setSampleRate(48000.0), ASE_OK);
            if (c.then == Then::DisposedAndCreated || c.then == Then::Disposed) {
                ASSERT_EQ(d.asio->disposeBuffers(), ASE_OK);
            }
            const bool created = c.then == Then::DisposedAndCreated || c.then == Then::CreatedOver;
            if (created) ASSERT_EQ(Create(true, true), ASE_OK);
            EXPECT_EQ(host.Resets(), 0) << "asked before the host could make its new buffers";
            ASSERT_TRUE(g_gate.ReachedWithin(krt::PausePoint::RateResetChecked, 1, 20000));
            EXPECT_EQ(host.Resets(), c.resets);
            if (created) {
                EXPECT_EQ(captureEndpoint.format.Format.nSamplesPerSec, 48000u);
                EXPECT_EQ(renderEndpoint.frames, 240u);
            }
            if (c.then == Then::KeptRunning) ASSERT_EQ(d.asio->stop(), ASE_OK);
        }
        d.asio.Reset();
        std::lock_guard<std::mutex> hold(host.lock);
        host.resetRequests = 0;
        host.rateChanges.clear();
    }
}

// The host sets another rate over its buffers, then the current one again:
// its last request stands. Nothing is left pending, the dispose switches to
// nothing, and there is nothing to reset for.
TEST_F(DriverStreaming, SetSampleRateBackToTheCurrentRateCancelsThePendingOne) {
    for (bool running : {false, true}) {
        SCOPED_TRACE(running ? "running" : "prepared");
        Init(50, 44100);
        const krt::KrasioTestPeer o = d.peer();
        {
            ScopedGate gate(krt::PausePoint::RateResetChecked, [] { return false; });
            ASSERT_EQ(Create(true, true), ASE_OK);
            if (running) ASSERT_EQ(d.asio->start(), ASE_OK);
            ASSERT_EQ(d.asio->setSampleRate(48000.0), ASE_OK);
            ASSERT_EQ(d.asio->setSampleRate(44100.0), ASE_OK);
            ASIOSampleRate rate = 0;
            EXPECT_EQ(d.asio->getSampleRate(&rate), ASE_OK);
            EXPECT_EQ(rate, 44100.0);
            long mn = 0, mx = 0, preferred = 0, g = 0;
            EXPECT_EQ(d.asio->getBufferSize(&mn, &mx, &preferred, &g), ASE_OK);
            EXPECT_EQ(preferred, 221);
            EXPECT_EQ(o.prepared()->asioTime.timeInfo.sampleRate, 44100.0);
            krt::DriverSettings stored = krt::kDefaultSettings;
            ASSERT_TRUE(krt::ReadSettings(stored));
            EXPECT_EQ(stored.sampling_rate, 44100u);
            ASSERT_TRUE(g_gate.ReachedWithin(krt::PausePoint::RateResetChecked, 1, 20000));
            EXPECT_EQ(host.Resets(), 0);
            if (running) ASSERT_EQ(d.asio->stop(), ASE_OK);
            ASSERT_EQ(d.asio->disposeBuffers(), ASE_OK);
            EXPECT_EQ(o.sampleRate(), 44100u);
            ASSERT_EQ(Create(true, true), ASE_OK);
            EXPECT_EQ(captureEndpoint.format.Format.nSamplesPerSec, 44100u);
            EXPECT_EQ(host.frames, 221u);
            std::lock_guard<std::mutex> hold(host.lock);
            EXPECT_EQ(host.rateChanges, (std::vector<double>{48000.0, 44100.0}));
            host.rateChanges.clear();
        }
        d.asio.Reset();
        host.resetRequests = 0;
    }
}

// The settings program stores another length or rate while the host's
// buffers exist, and the host is asked to reset. A host that disposes and
// creates buffers again on the same object gets what is stored.
TEST_F(DriverStreaming, SettingsStoredWhileBuffersExistAreTakenWhenTheyAreDisposed) {
    struct Case {
        const char* name;
        uint32_t tenths;
        uint32_t rate;
        long preferred;
    };
    for (const Case& c : {Case{"length", 100, 44100, 441}, Case{"rate", 50, 48000, 240}}) {
        SCOPED_TRACE(c.name);
        Init(50, 44100);
        const krt::KrasioTestPeer o = d.peer();
        {
            ScopedGate gate(krt::PausePoint::SettingsPassDone, [] { return false; });
            ASSERT_EQ(Create(true, true), ASE_OK);
            krt::test::StoreSettings(c.tenths, c.rate, L"");
            krt::PanelLink().SignalSettingsChanged();
            ASSERT_TRUE(g_gate.ReachedWithin(krt::PausePoint::SettingsPassDone, 1, 20000));
            EXPECT_EQ(host.Resets(), 1);
            EXPECT_EQ(o.bufferFrames(), 221u) << "the buffers in place keep their length";
            ASSERT_EQ(d.asio->disposeBuffers(), ASE_OK);
        }
        long mn = 0, mx = 0, preferred = 0, g = 0;
        EXPECT_EQ(d.asio->getBufferSize(&mn, &mx, &preferred, &g), ASE_OK);
        EXPECT_EQ(preferred, c.preferred);
        ASIOSampleRate rate = 0;
        EXPECT_EQ(d.asio->getSampleRate(&rate), ASE_OK);
        EXPECT_EQ(rate, static_cast<double>(c.rate));
        ASSERT_EQ(Create(true, true), ASE_OK);
        EXPECT_EQ(captureEndpoint.frames, static_cast<UINT32>(c.preferred));
        EXPECT_EQ(captureEndpoint.format.Format.nSamplesPerSec, c.rate);
        d.asio.Reset();
        host.resetRequests = 0;
    }
}

// A host that answers kAsioSupportsTimeInfo only once a call of its other
// thread into the driver has returned: createBuffers asks before it takes the
// control lock that call needs.
TEST_F(DriverStreaming, TheTimeInfoQuestionIsAskedOutsideTheControlLock) {
    struct Case {
        const char* name;
        std::function<void(IASIO*)> call;
    };
    const Case cases[] = {
        {"getChannelInfo",
         [](IASIO* asio) {
             ASIOChannelInfo info{};
             info.channel = 0;
             info.isInput = ASIOTrue;
             asio->getChannelInfo(&info);
         }},
        {"stop", [](IASIO* asio) { asio->stop(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Init(50, 48000);
        host.supportsTimeInfo = 1;
        std::atomic<bool> returned{false};
        std::atomic<bool> answeredAfterIt{false};
        std::thread other;
        host.onTimeInfoQuestion = [&] {
            other = std::thread([&] {
                c.call(d.asio.Get());
                returned = true;
            });
            // Bounded here only so that a failing run ends.
            answeredAfterIt = krt::test::WaitUntil([&] { return returned.load(); }, 10000, 5);
        };
        EXPECT_EQ(Create(true, true), ASE_OK);
        if (other.joinable()) other.join();
        EXPECT_TRUE(answeredAfterIt.load()) << "the other thread's call waited for createBuffers";
        EXPECT_TRUE(d.peer().prepared()->timeInfoMode);
        host.onTimeInfoQuestion = nullptr;
        host.supportsTimeInfo = 0;
        d.asio.Reset();
    }
}

// The first switch's pass starts the render endpoint and makes the host's
// first call, in which a host sets itself up; on a busy machine that takes
// longer than twice a short buffer. That is start-up work, not a late
// switch: on-time switches after it are no drop-out.
TEST_F(DriverStreaming, TheStartUpPassIsNotADropOut) {
    UseTestClock(environment);
    Init(30, 48000);  // 3 ms: the threshold is 6 ms
    host.callOutputReady = false;
    ASSERT_EQ(Create(true, true), ASE_OK);
    ASSERT_TRUE(StartRun());
    bool first = true;
    host.inSwitch = [&] {
        if (std::exchange(first, false)) g_testTicks += 20000;  // a slow endpoint start and first call
    };
    WAKE(1, 1u, 1u);
    host.inSwitch = nullptr;
    for (size_t n = 2; n <= 4; ++n) {
        g_testTicks += 3000;
        WAKE(n, n, static_cast<uint32_t>(n % 2));
    }
    EXPECT_FALSE(Within(1000, [&] { return host.Resets() != 0; })) << "start-up was taken for a drop-out";
    EXPECT_EQ(d.asio->stop(), ASE_OK);
}

// A host late with outputReady once: its late call counts for the switch it
// was for, and the next switch's output is again taken only after that
// switch's own outputReady, not as it stands when the switch returns.
TEST_F(DriverStreaming, AHostLateWithOutputReadyOnceIsWaitedForAgain) {
    Init(50, 48000);
    const krt::KrasioTestPeer o = d.peer();
    ASSERT_EQ(Create(true, true), ASE_OK);
    ASSERT_EQ(d.asio->start(), ASE_OK);
    const uint32_t frames = o.bufferFrames();
    ASSERT_TRUE(FirstWake());
    WAKE(1, 1u, 1u);
    RenderWake();
    // Switch 2: the host overruns; its outputReady comes after the bound.
    host.callOutputReady = false;
    WAKE(2, 2u, 0u);
    EXPECT_EQ(o.running()->outputReadyLate, 1u);
    EXPECT_EQ(d.asio->outputReady(), ASE_OK);
    RenderWake();
    // Switch 3: the host finishes its output on another thread after the
    // switch has returned, then calls outputReady.
    const int16_t late = 0x2345;
    {
        ScopedGate gate(krt::PausePoint::OutputReadyAwaited);
        SetEvent(captureEndpoint.eventHandle);
        ASSERT_TRUE(g_gate.Held()) << "switch 3's output was taken without waiting for its outputReady";
        for (int k = 2; k < 4; ++k) {
            auto* half = static_cast<int16_t*>(host.infos[k].buffers[0]);
            for (uint32_t i = 0; i < frames; ++i) half[i] = late;
        }
        EXPECT_EQ(d.asio->outputReady(), ASE_OK);
        g_gate.Open();
        ASSERT_TRUE(PassDone(3, 3, 1u));
    }
    RenderWake();
    host.callOutputReady = true;
    WAKE(4, 4u, 0u);
    RenderWake();
    EXPECT_EQ(o.running()->outputReadyLate, 1u);
    EXPECT_EQ(d.asio->stop(), ASE_OK);
    // Played: silence, switches 1 to 4.
    ASSERT_EQ(renderEndpoint.played.size(), 5u * 2 * frames);
    for (uint32_t i = 0; i < 2 * frames; ++i) ASSERT_EQ(renderEndpoint.played[3 * 2 * frames + i], late) << i;
}

// A reset request the streaming thread finds necessary is made by the
// driver's watcher, so a host that answers it at once with stop and
// disposeBuffers has both done, and the endpoints are free for its new driver.
TEST_F(DriverStreaming, ResetRequestsTheStreamingThreadNeedsComeFromTheWatcher) {
    enum class Cause { DropOut, FailedWait, RateChangeInsideTheSwitch };
    for (Cause cause : {Cause::DropOut, Cause::FailedWait, Cause::RateChangeInsideTheSwitch}) {
        SCOPED_TRACE(static_cast<int>(cause));
        UseTestClock(environment);
        Init(50, 48000);
        const krt::KrasioTestPeer o = d.peer();
        ASSERT_EQ(Create(true, true), ASE_OK);
        std::atomic<int> stopped{-1}, disposed{-1};
        std::atomic<DWORD> streamingThread{0};
        host.onReset = [&] {
            stopped = d.asio->stop();
            disposed = d.asio->disposeBuffers();
        };
        if (cause == Cause::FailedWait) {
            o.breakWakeWait();
        }
        std::atomic<bool> once{false};
        if (cause == Cause::RateChangeInsideTheSwitch) {
            // In the second switch: the test no longer looks at the run after it.
            host.inSwitch = [&] {
                streamingThread = GetCurrentThreadId();
                if (host.Switches() == 2 && !once.exchange(true)) d.asio->setSampleRate(44100.0);
            };
        }
        ASSERT_EQ(d.asio->start(), ASE_OK);
        if (cause != Cause::FailedWait) {
            ASSERT_TRUE(FirstWake());
            WAKE(1, 1u, 1u);
            if (cause == Cause::DropOut) g_testTicks += 20000;  // twice the 10 ms threshold
            SetEvent(captureEndpoint.eventHandle);
        }
        ASSERT_TRUE(Eventually([&] { return host.Resets() == 1; }));
        EXPECT_EQ(stopped.load(), ASE_OK);
        EXPECT_EQ(disposed.load(), ASE_OK);
        EXPECT_NE(host.resetThread.load(), streamingThread.load());
        EXPECT_EQ(o.state(), krt::Initialized);
        EXPECT_EQ(captureEndpoint.liveClients.load() + renderEndpoint.liveClients.load(), 0);
        host.onReset = nullptr;
        host.inSwitch = nullptr;
        d.asio.Reset();
        host.Clear();
    }
}

// Windows takes an endpoint away: the driver stops, and the host, which would
// otherwise wait for callbacks that never come, is asked for a reset.
TEST_F(DriverStreaming, ALostEndpointStopsTheDriverAndAsksForAReset) {
    for (AudioSessionDisconnectReason reason :
         {DisconnectReasonDeviceRemoval, DisconnectReasonServerShutdown, DisconnectReasonSessionLogoff,
          DisconnectReasonSessionDisconnected, DisconnectReasonExclusiveModeOverride}) {
        SCOPED_TRACE(static_cast<int>(reason));
        Init(50, 48000);
        const krt::KrasioTestPeer o = d.peer();
        ASSERT_EQ(Create(true, true), ASE_OK);
        ASSERT_EQ(d.asio->start(), ASE_OK);
        std::atomic<int> stateAtRequest{-1};
        host.onReset = [&] { stateAtRequest = static_cast<int>(o.state()); };
        IAudioSessionEvents* sink = captureEndpoint.sink;
        ASSERT_NE(sink, nullptr);
        std::thread([&] { sink->OnSessionDisconnected(reason); }).join();
        ASSERT_TRUE(Eventually([&] { return host.Resets() == 1; })) << "the host was not told";
        EXPECT_EQ(stateAtRequest.load(), static_cast<int>(krt::Prepared)) << "asked before the stop";
        EXPECT_EQ(d.asio->stop(), ASE_NotPresent);
        host.onReset = nullptr;
        d.asio.Reset();
        std::lock_guard<std::mutex> hold(host.lock);
        host.resetRequests = 0;
    }
}

// The settings program learns the length a host streams at from a record
// that start makes once the streams run and every way of stopping removes:
// the host's stop, the stop for a lost endpoint, the release of a running
// driver.
TEST_F(DriverStreaming, StartRecordsTheHostsLengthAndEveryStopRemovesIt) {
    enum class Stop { Host, LostEndpoint, Release };
    struct Case {
        const char* what;
        uint32_t bufferSetting;
        uint32_t rate;
        long frames;  // the host's choice; 0: the preferred length
        uint32_t recorded;
        Stop stop;
    } cases[] = {
        {"the host's own length", 50, 44100, 133, 133, Stop::Host},
        {"the preferred length, endpoint lost", 50, 48000, 0, 240, Stop::LostEndpoint},
        {"a 2.0 ms setting streamed at the floor, released running", 20, 48000, 0, 144, Stop::Release},
        {"the longest length", 50, 44100, 882, 882, Stop::Host},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Init(c.bufferSetting, c.rate);
        krt::StreamingInUse inUse;
        ASSERT_EQ(Create(true, true, c.frames), ASE_OK);
        EXPECT_FALSE(krt::ReadStreaming(inUse)) << "buffers alone stream nothing";

        ASSERT_EQ(d.asio->start(), ASE_OK);
        ASSERT_TRUE(krt::ReadStreaming(inUse));
        EXPECT_EQ(c.recorded, inUse.frames);
        EXPECT_EQ(c.rate, inUse.rate);
        DWORD writer = 0;
        DWORD bytes = sizeof(writer);
        const std::wstring record = std::wstring(krt::kSettingsKeyPath) + L"\\" + krt::kStreamingSubkey;
        ASSERT_EQ(ERROR_SUCCESS, RegGetValueW(HKEY_CURRENT_USER, record.c_str(), krt::kStreamingProcessValue,
                                              RRF_RT_REG_DWORD, nullptr, &writer, &bytes));
        EXPECT_EQ(GetCurrentProcessId(), writer);

        switch (c.stop) {
            case Stop::Host:
                ASSERT_EQ(d.asio->stop(), ASE_OK);
                EXPECT_FALSE(krt::ReadStreaming(inUse));
                // A second start records again; the stop after it removes it.
                ASSERT_EQ(d.asio->start(), ASE_OK);
                EXPECT_TRUE(krt::ReadStreaming(inUse));
                ASSERT_EQ(d.asio->stop(), ASE_OK);
                break;
            case Stop::LostEndpoint: {
                IAudioSessionEvents* sink = captureEndpoint.sink;
                ASSERT_NE(sink, nullptr);
                std::thread([&] { sink->OnSessionDisconnected(DisconnectReasonDeviceRemoval); }).join();
                ASSERT_TRUE(Eventually([&] { return d.peer().state() == krt::Prepared; }));
                break;
            }
            case Stop::Release:
                d.asio.Reset();
                break;
        }
        EXPECT_FALSE(krt::ReadStreaming(inUse));
        d.asio.Reset();
        host.Clear();
    }
}

// A session notification for buffers the host then disposes, before the
// watcher acts on it: the host's new buffers and their run are left alone.
TEST_F(DriverStreaming, AReactionForDisposedBuffersLeavesTheNextRunAlone) {
    Init(50, 48000);
    const krt::KrasioTestPeer o = d.peer();
    ASSERT_EQ(Create(true, true), ASE_OK);
    ASSERT_EQ(d.asio->start(), ASE_OK);
    IAudioSessionEvents* sink = captureEndpoint.sink;
    ASSERT_NE(sink, nullptr);
    {
        // The watcher is held after a settings pass, so the notification's
        // reactions wait.
        ScopedGate gate(krt::PausePoint::SettingsPassDone);
        krt::test::StoreSettings(50, 48000, L"", 0, 1);
        krt::PanelLink().SignalSettingsChanged();
        ASSERT_TRUE(g_gate.Held());
        std::thread([&] { sink->OnSessionDisconnected(DisconnectReasonDeviceRemoval); }).join();
        // The host starts over with new buffers meanwhile.
        ASSERT_EQ(d.asio->stop(), ASE_OK);
        ASSERT_EQ(d.asio->disposeBuffers(), ASE_OK);
        ASSERT_EQ(Create(true, true), ASE_OK);
        ASSERT_EQ(d.asio->start(), ASE_OK);
        g_gate.Open();
        ASSERT_TRUE(g_gate.ReachedWithin(krt::PausePoint::SessionReactionsDone, 1, 20000));
    }
    ASSERT_EQ(o.state(), krt::Running) << "a reaction for disposed buffers stopped the next run";
    EXPECT_EQ(host.Resets(), 0);
    ASSERT_TRUE(FirstWake());
    WAKE(1, 1u, 1u);
    EXPECT_EQ(d.asio->stop(), ASE_OK);
}

// A host that hands the reset request to its UI thread with SendMessage and
// there stops, disposes and releases the driver: the driver's thread waits
// in the host's asioMessage for the UI thread, which is in the release.
TEST_F(DriverStreaming, AHostThatHandsTheResetRequestToItsUiThreadReleasesThere) {
    enum class Cause { SettingsChange, LostEndpoint };
    for (Cause cause : {Cause::SettingsChange, Cause::LostEndpoint}) {
        SCOPED_TRACE(static_cast<int>(cause));
        Init(50, 48000);
        ASSERT_EQ(Create(true, true), ASE_OK);
        ASSERT_EQ(d.asio->start(), ASE_OK);
        krt::UniqueHandle asked(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        krt::UniqueHandle handled(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        std::atomic<bool> handledInTime{false};
        host.onReset = [&] {
            SetEvent(asked.get());
            // SendMessage returns once the UI thread has handled it; bounded
            // here, so that a release that waits shows as a failure.
            handledInTime = WaitForSingleObject(handled.get(), 10000) == WAIT_OBJECT_0;
        };
        std::atomic<int> disposed{-1};
        std::thread ui([&] {
            if (WaitForSingleObject(asked.get(), 20000) != WAIT_OBJECT_0) return;
            d.asio->stop();
            disposed = d.asio->disposeBuffers();
            d.asio.Reset();
            SetEvent(handled.get());
        });
        if (cause == Cause::SettingsChange) {
            krt::test::StoreSettings(100, 48000, L"", 0, 0);
            krt::PanelLink().SignalSettingsChanged();
        } else {
            IAudioSessionEvents* sink = captureEndpoint.sink;
            ASSERT_NE(sink, nullptr);
            std::thread([&] { sink->OnSessionDisconnected(DisconnectReasonDeviceRemoval); }).join();
        }
        ui.join();
        EXPECT_TRUE(handledInTime.load()) << "the release waited for the driver's thread inside the host";
        EXPECT_EQ(disposed.load(), ASE_OK);
        EXPECT_TRUE(Eventually([&] { return host.Resets() == 1; }));
        EXPECT_TRUE(Eventually([] { return krt::CanUnloadNow() == S_OK; }));
        EXPECT_EQ(captureEndpoint.liveClients.load() + renderEndpoint.liveClients.load(), 0);
        host.onReset = nullptr;
        host.Clear();
    }
}

// A host whose buffer switch takes its engine lock, while its UI thread holds
// that lock and asks the driver a question, as a device goes away: the
// watcher's stop waits for the streaming thread, which waits in the switch
// for the lock. The question must not wait for the stop.
TEST_F(DriverStreaming, AQueryWhileTheStreamingThreadWaitsForTheHostsLock) {
    struct Query {
        const char* what;
        std::function<ASIOError(IASIO*)> call;
    } queries[] = {
        {"getChannelInfo",
         [](IASIO* asio) {
             ASIOChannelInfo info{};
             info.channel = 1;
             info.isInput = ASIOTrue;
             return asio->getChannelInfo(&info);
         }},
        {"setClockSource", [](IASIO* asio) { return asio->setClockSource(0); }},
    };
    for (const Query& q : queries) {
        SCOPED_TRACE(q.what);
        Init(50, 48000);
        const krt::KrasioTestPeer o = d.peer();
        ASSERT_EQ(Create(true, true), ASE_OK);
        ASSERT_TRUE(StartRun());
        WAKE(1, 1u, 1u);

        std::mutex engine;
        std::atomic<bool> locking{true};
        krt::UniqueHandle waiting(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        host.inSwitch = [&] {
            if (!locking) return;
            SetEvent(waiting.get());
            std::lock_guard<std::mutex> hold(engine);
        };
        engine.lock();
        SetEvent(captureEndpoint.eventHandle);
        ASSERT_EQ(WaitForSingleObject(waiting.get(), 20000), WAIT_OBJECT_0);
        {
            ScopedGate gate(krt::PausePoint::StreamingThreadJoining);
            IAudioSessionEvents* sink = captureEndpoint.sink;
            std::thread([&] { sink->OnSessionDisconnected(DisconnectReasonDeviceRemoval); }).join();
            ASSERT_TRUE(g_gate.Held());
        }
        std::atomic<long> answer{-100};
        std::thread ui([&] { answer = q.call(d.asio.Get()); });
        const bool inTime = Within(10000, [&] { return answer.load() != -100; });
        locking = false;
        engine.unlock();
        ui.join();
        EXPECT_TRUE(inTime) << "the query waited for the stop's join";
        EXPECT_EQ(answer.load(), ASE_OK);
        ASSERT_TRUE(Eventually([&] { return o.state() == krt::Prepared && host.Resets() == 1; }));
        EXPECT_EQ(d.asio->disposeBuffers(), ASE_OK);
        host.inSwitch = nullptr;
        d.asio.Reset();
        host.Clear();
    }
}

// The reset request a host may ignore is made once per driver object; a lost
// endpoint is told to the host whatever was asked before, once for each set
// of buffers (the other stream's notification adds none).
TEST_F(DriverStreaming, ALostEndpointIsToldAfterTheResetRequestWasSpent) {
    enum class Spent { RefusedLength, SettingsChange };
    for (Spent spent : {Spent::RefusedLength, Spent::SettingsChange}) {
        for (AudioSessionDisconnectReason reason : {DisconnectReasonDeviceRemoval, DisconnectReasonFormatChanged}) {
            SCOPED_TRACE(static_cast<int>(spent) * 100 + static_cast<int>(reason));
            Init(50, 48000);
            if (spent == Spent::RefusedLength) {
                // A host trying a length it remembers.
                ASSERT_EQ(Create(true, true, 64), ASE_InvalidMode);
                ASSERT_EQ(host.Resets(), 1);
            }
            ASSERT_EQ(Create(true, true), ASE_OK);
            if (spent == Spent::SettingsChange) {
                // The host ignores the request the new length makes.
                krt::test::StoreSettings(100, 48000, L"", 0, 0);
                krt::PanelLink().SignalSettingsChanged();
                ASSERT_TRUE(Eventually([&] { return host.Resets() == 1; }));
            }
            ASSERT_EQ(d.asio->start(), ASE_OK);
            IAudioSessionEvents* sink = captureEndpoint.sink;
            ASSERT_NE(sink, nullptr);
            std::thread([&] { sink->OnSessionDisconnected(reason); }).join();
            EXPECT_TRUE(Eventually([&] { return host.Resets() == 2; })) << "the lost endpoint was not told";
            {
                ScopedGate counting(krt::PausePoint::SessionReactionsDone, [] { return false; });
                IAudioSessionEvents* other = renderEndpoint.sink;
                std::thread([&] { other->OnSessionDisconnected(reason); }).join();
                ASSERT_TRUE(g_gate.ReachedWithin(krt::PausePoint::SessionReactionsDone, 1, 20000));
            }
            EXPECT_EQ(host.Resets(), 2);
            d.asio->stop();
            EXPECT_EQ(d.asio->disposeBuffers(), ASE_OK);
            d.asio.Reset();
            host.Clear();
        }
    }
}

// An endpoint that stops delivering without a notification: the wait that
// sees no buffer for several periods tells the host, even after the reset
// request was spent, once in the run; streaming goes on if it comes back.
TEST_F(DriverStreaming, AWaitThatSeesNoBufferForSeveralPeriodsIsALostEndpoint) {
    environment.lostEndpointFloor = 50;
    Init(50, 48000);
    const krt::KrasioTestPeer o = d.peer();
    ASSERT_EQ(Create(true, true, 64), ASE_InvalidMode);
    ASSERT_EQ(host.Resets(), 1);
    ASSERT_EQ(Create(true, true), ASE_OK);
    ASSERT_TRUE(StartRun());
    WAKE(1, 1u, 1u);
    EXPECT_TRUE(Eventually([&] { return host.Resets() == 2; })) << "the silent endpoint was not told";
    EXPECT_EQ(o.state(), krt::Running);
    WAKE(2, 2u, 0u);
    EXPECT_EQ(d.asio->stop(), ASE_OK);
    EXPECT_EQ(host.Resets(), 2);
}

// What a record of the host's callbacks holds once createBuffers has
// returned, for a host whose record did not outlive the call: calls that
// come here went through the host's address instead of what it handed over.
std::atomic<int> g_staleCalls{0};
void __cdecl StaleSwitch(long, ASIOBool) { ++g_staleCalls; }
ASIOTime* __cdecl StaleSwitchTimeInfo(ASIOTime* time, long, ASIOBool) {
    ++g_staleCalls;
    return time;
}
void __cdecl StaleRateChange(ASIOSampleRate) { ++g_staleCalls; }
long __cdecl StaleMessage(long, long, void*, double*) {
    ++g_staleCalls;
    return 0;
}

// A host may hand createBuffers the address of a record that ends with the
// call (a by-value parameter of its own): every later callback, the buffer
// switch, the rate change and the reset request, goes to what the record
// held when the buffers were made, with time info and without.
TEST_F(DriverStreaming, TheHostsCallbacksRecordNeedNotOutliveCreateBuffers) {
    for (const long timeInfo : {0L, 1L}) {
        SCOPED_TRACE(timeInfo ? "with time info" : "without time info");
        g_staleCalls = 0;
        {
            std::lock_guard<std::mutex> hold(host.lock);
            host.calls.clear();
            host.rateChanges.clear();
            host.resetRequests = 0;
        }
        host.supportsTimeInfo = timeInfo;
        Init(50, 48000);
        auto record = std::make_unique<ASIOCallbacks>(host.callbacks);
        ASSERT_EQ(Create(true, true, 0, record.get()), ASE_OK);
        // The host's record is gone: its memory now holds something else.
        *record = ASIOCallbacks{&StaleSwitch, &StaleRateChange, &StaleMessage, &StaleSwitchTimeInfo};
        ASSERT_TRUE(StartRun());
        WAKE(1, 1u, 1u);
        WAKE(2, 2u, 0u);
        EXPECT_EQ(d.asio->setSampleRate(44100.0), ASE_OK);
        // The buffers are kept: the watcher asks for the reset a moment later.
        EXPECT_TRUE(Eventually([&] { return host.Resets() == 1; }));
        EXPECT_EQ(d.asio->stop(), ASE_OK);
        EXPECT_EQ(d.asio->disposeBuffers(), ASE_OK);
        EXPECT_EQ(g_staleCalls.load(), 0);
        std::lock_guard<std::mutex> hold(host.lock);
        EXPECT_EQ(host.calls.size(), 2u);
        EXPECT_EQ(host.rateChanges, std::vector<double>{44100.0});
        EXPECT_EQ(host.resetRequests, 1);
    }
}

// The streaming thread's wait before its first pass ends when start hands
// the run over, whatever the buffer length: no time is taken from it (a
// stored length of days would keep the host waiting as long, one below a
// millisecond would spin at "Pro Audio" priority until then).
TEST_F(DriverStreaming, TheFirstPassWaitsForStartNotForATimeFromTheLength) {
    // 0xFFFFFFFF tenths, about five days, hand-edited: taken as the longest
    // length the settings program writes.
    Init(0xFFFFFFFFu, 48000);
    const krt::KrasioTestPeer o = d.peer();
    EXPECT_EQ(o.bufferSetting(), 200u);
    ASSERT_EQ(Create(true, true), ASE_OK);
    {
        // start held with its thread made, so that the thread is in its
        // first wait before Running is published: the wait this is about.
        // (The pause only lets the thread get there; the test's result after
        // it does not depend on it.)
        ScopedGate gate(krt::PausePoint::StartThreadMade);
        std::atomic<long> started{ASE_NotPresent};
        std::thread hostThread([&] { started = d.asio->start(); });
        const bool held = g_gate.Held();
        if (held) Sleep(200);
        g_gate.Open();
        hostThread.join();
        ASSERT_TRUE(held);
        ASSERT_EQ(started.load(), ASE_OK);
    }
    ASSERT_TRUE(FirstWake());
    WAKE(1, 1u, 1u);
    EXPECT_EQ(d.asio->stop(), ASE_OK);
}

// Inside the buffer switch, setSampleRate and controlPanel only record what
// is to be done: the registry, the message to the settings program (which
// may take its time to answer) and the process start are the watcher's. The
// watcher is held here, so that what it does cannot be mistaken for what
// the switch did.
TEST_F(DriverStreaming, RateAndControlPanelInsideTheSwitchLeaveTheSlowPartToTheWatcher) {
    krt::test::PanelWindow panel;
    ASSERT_TRUE(panel.ok());
    krt::UniqueHandle launched(CreateEventW(nullptr, TRUE, FALSE, L"KrtAsioTest-PanelLaunched"));
    ASSERT_TRUE(launched);
    ResetEvent(launched.get());
    krt::test::RegistrySandbox hklm(HKEY_LOCAL_MACHINE, L"streaming_setup");
    ASSERT_TRUE(hklm.ok());
    {
        krt::UniqueRegKey setup;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, krt::kSetupKeyPath, 0, nullptr, 0,
                                                 KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, setup.put(), nullptr));
        const std::wstring peer = krt::test::PeerPath();
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(setup.get(), krt::kControlPanelValue, 0, REG_SZ,
                                                reinterpret_cast<const BYTE*>(peer.c_str()),
                                                static_cast<DWORD>((peer.size() + 1) * sizeof(wchar_t))));
    }
    Init(50, 48000);
    ASSERT_EQ(Create(true, true), ASE_OK);
    std::atomic<long> rateAnswer{ASE_NotPresent}, panelAnswer{ASE_NotPresent};
    std::atomic<uint32_t> storedInSwitch{0};
    host.inSwitch = [&] {
        if (host.Switches() != 1) return;
        rateAnswer = d.asio->setSampleRate(44100.0);
        panelAnswer = d.asio->controlPanel();
        krt::DriverSettings stored = krt::kDefaultSettings;
        if (krt::ReadSettings(stored)) storedInSwitch = stored.sampling_rate;
    };
    ASSERT_TRUE(StartRun());
    {
        // Held after a settings pass, so that what the switch posts waits.
        ScopedGate gate(krt::PausePoint::SettingsPassDone);
        krt::test::StoreSettings(50, 48000, L"", 0, 1);
        krt::PanelLink().SignalSettingsChanged();
        ASSERT_TRUE(g_gate.Held());
        WAKE(1, 1u, 1u);
        EXPECT_EQ(rateAnswer.load(), ASE_OK);
        EXPECT_EQ(panelAnswer.load(), ASE_OK);
        EXPECT_EQ(storedInSwitch.load(), 48000u) << "the switch wrote the registry";
        EXPECT_EQ(panel.Count("rate 44100"), 0) << "the switch sent the settings program a message";
        ASIOSampleRate rate = 0;
        EXPECT_EQ(d.asio->getSampleRate(&rate), ASE_OK);
        EXPECT_EQ(rate, 44100.0) << "the change is recorded at once";
        // What a process started from the switch would have done by now.
        EXPECT_NE(WaitForSingleObject(launched.get(), 3000), WAIT_OBJECT_0)
            << "the switch started the settings program";
        g_gate.Open();
    }
    EXPECT_EQ(WaitForSingleObject(launched.get(), 60000), WAIT_OBJECT_0);
    EXPECT_TRUE(Eventually([&] {
        krt::DriverSettings stored = krt::kDefaultSettings;
        return krt::ReadSettings(stored) && stored.sampling_rate == 44100u;
    }));
    EXPECT_TRUE(Eventually([&] { return panel.Count("rate 44100") == 1; }));
    EXPECT_TRUE(Eventually([&] { return host.Resets() == 1; }));
    host.inSwitch = nullptr;
    EXPECT_EQ(d.asio->stop(), ASE_OK);
}

// A wake whose packet an earlier pass took (it passed over the packets that
// waited behind a late wake, the last of them announced by an event of its
// own) brings nothing: the host is not handed again the input it had two
// switches ago, and the position does not move.
TEST_F(DriverStreaming, AWakeWithoutAPacketCallsNobody) {
    Init(50, 48000);
    ASSERT_EQ(Create(true, true), ASE_OK);
    ASSERT_TRUE(StartRun());
    WAKE(1, 1u, 1u);
    const int gets = captureEndpoint.getBufferCalls.load();
    captureEndpoint.empty = true;
    SetEvent(captureEndpoint.eventHandle);
    ASSERT_TRUE(Eventually([&] { return captureEndpoint.getBufferCalls.load() > gets; }));
    // A call would follow the empty read at once; half a second is ample.
    EXPECT_FALSE(krt::test::WaitUntil([&] { return host.Switches() > 1; }, 500, 5));
    captureEndpoint.empty = false;
    WAKE(2, 2u, 0u);
    std::lock_guard<std::mutex> hold(host.lock);
    ASSERT_EQ(host.calls.size(), 2u);
    EXPECT_EQ(host.calls[1].index, 1);
    EXPECT_EQ(host.calls[1].position - host.calls[0].position, 240.0);
}

}  // namespace
