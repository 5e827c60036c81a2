// Exclusive-mode streams on the simulated device, through the documented
// IAudioClient calls only, with devices plugged through the in-process seam.
#include "shared/com_object.h"
#include "tools/virtual_device/audio_client.h"
#include "tools/virtual_device/clock_stats.h"
#include "tools/virtual_device/device_clock.h"
#include "tools/virtual_device/vdev.h"
#include "tools/wav/wav_file.h"
#include "shared/win_raii.h"

#include <audioclient.h>
#include <audiopolicy.h>
#include <gtest/gtest.h>
#include <mmdeviceapi.h>
#include <mmreg.h>
#include <tlhelp32.h>
#include <wrl/client.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>
#include <vector>

namespace krt::vdev {
namespace {

using Microsoft::WRL::ComPtr;

const GUID kPcm = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

WAVEFORMATEXTENSIBLE Format(DWORD rate, WORD bits = 16, WORD channels = 2) {
    WAVEFORMATEXTENSIBLE f = {};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = channels;
    f.Format.nSamplesPerSec = rate;
    f.Format.wBitsPerSample = bits;
    f.Format.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    f.Format.nAvgBytesPerSec = rate * f.Format.nBlockAlign;
    f.Format.cbSize = 22;
    f.Samples.wValidBitsPerSample = bits;
    f.dwChannelMask = 3;
    f.SubFormat = kPcm;
    return f;
}

WAVEFORMATEX PlainFormat(DWORD rate) {
    WAVEFORMATEX f = {};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = 2;
    f.nSamplesPerSec = rate;
    f.wBitsPerSample = 16;
    f.nBlockAlign = 4;
    f.nAvgBytesPerSec = rate * 4;
    return f;
}

constexpr DWORD kEventExclusive = AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_NOPERSIST;

class StreamTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(devices_.registration(), S_OK);
        device_.id = L"stream";
        ASSERT_TRUE(devices_.Plug(device_));
        ASSERT_EQ(
            CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&enumerator_)),
            S_OK);
    }

    ComPtr<IAudioClient> Client(bool capture) {
        ComPtr<IMMDevice> d;
        EXPECT_EQ(enumerator_->GetDevice(device_.EndpointId(capture).c_str(), &d), S_OK);
        ComPtr<IAudioClient> c;
        if (d) EXPECT_EQ(d->Activate(__uuidof(IAudioClient), CLSCTX_INPROC_SERVER, nullptr, &c), S_OK);
        return c;
    }

    void Set(std::initializer_list<std::wstring> settings) {
        std::wstring error;
        ASSERT_TRUE(devices_.Set(device_.id, settings, &error)) << error;
    }

    ScopedComInit com_{COINIT_MULTITHREADED};
    LocalDevices devices_;
    DeviceConfig device_;
    ComPtr<IMMDeviceEnumerator> enumerator_;
};

TEST(BufferRulesTest, FramesFollowThePeriodAndTheRoundingRule) {
    struct Case {
        REFERENCE_TIME period;
        DWORD rate;
        Rounding rounding;
        uint32_t frames;
        uint32_t aligned;
    } cases[] = {
        {50000, 48000, Rounding::Nearest, 240, 240},
        {50000, 44100, Rounding::Nearest, 221, 221},
        {50000, 44100, Rounding::Floor, 220, 221},
        {50000, 44100, Rounding::NotAligned, 0, 221},
        {30000, 44100, Rounding::Nearest, 132, 133},
        {30000, 48000, Rounding::NotAligned, 144, 144},
        {200000, 44100, Rounding::NotAligned, 882, 882},
        {35000, 44100, Rounding::Nearest, 154, 155},
        // The aligned period of 221 and 132 frames at 44.1 kHz, as Windows
        // computes it (the duration to the nearest 100 ns), is taken.
        {50113, 44100, Rounding::NotAligned, 221, 221},
        {29932, 44100, Rounding::NotAligned, 132, 133},
        {50114, 44100, Rounding::NotAligned, 0, 222},
        {50113, 44100, Rounding::Floor, 220, 221},
    };
    for (const Case& c : cases) {
        uint32_t aligned = 0;
        EXPECT_EQ(FramesForPeriod(c.period, c.rate, c.rounding, &aligned), c.frames) << c.period << " " << c.rate;
        EXPECT_EQ(aligned, c.aligned);
    }
}

TEST_F(StreamTest, InitializeAcceptsTheDeviceFormatsAndRefusesOthers) {
    ComPtr<IAudioClient> c = Client(false);
    WAVEFORMATEXTENSIBLE good = Format(48000);
    WAVEFORMATEX plain = PlainFormat(44100);
    EXPECT_EQ(c->IsFormatSupported(AUDCLNT_SHAREMODE_EXCLUSIVE, &good.Format, nullptr), S_OK);
    EXPECT_EQ(c->IsFormatSupported(AUDCLNT_SHAREMODE_EXCLUSIVE, &plain, nullptr), S_OK);
    WAVEFORMATEXTENSIBLE bad[] = {Format(96000), Format(48000, 24), Format(48000, 16, 1), Format(48000, 32)};
    for (auto& f : bad) {
        EXPECT_EQ(c->IsFormatSupported(AUDCLNT_SHAREMODE_EXCLUSIVE, &f.Format, nullptr), AUDCLNT_E_UNSUPPORTED_FORMAT);
        EXPECT_EQ(c->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, kEventExclusive, 50000, 50000, &f.Format, nullptr),
                  AUDCLNT_E_UNSUPPORTED_FORMAT);
    }
    EXPECT_EQ(c->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, kEventExclusive, 20000, 20000, &good.Format, nullptr),
              AUDCLNT_E_INVALID_DEVICE_PERIOD);
    EXPECT_EQ(c->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, kEventExclusive, 100000, 50000, &good.Format, nullptr),
              E_INVALIDARG);
    UINT32 frames = 0;
    EXPECT_EQ(c->GetBufferSize(&frames), AUDCLNT_E_NOT_INITIALIZED);
    ASSERT_EQ(c->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, kEventExclusive, 50000, 50000, &good.Format, nullptr), S_OK);
    EXPECT_EQ(c->GetBufferSize(&frames), S_OK);
    EXPECT_EQ(frames, 240u);
    EXPECT_EQ(c->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, kEventExclusive, 50000, 50000, &good.Format, nullptr),
              AUDCLNT_E_ALREADY_INITIALIZED);

    // Exclusive use: a second client on the same endpoint is refused until the first is released.
    ComPtr<IAudioClient> second = Client(false);
    EXPECT_EQ(second->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, kEventExclusive, 50000, 50000, &good.Format, nullptr),
              AUDCLNT_E_DEVICE_IN_USE);
    c.Reset();
    EXPECT_EQ(second->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, kEventExclusive, 50000, 50000, &good.Format, nullptr),
              S_OK);

    // A device that accepts only one rate.
    second.Reset();
    Set({L"rates=48000"});
    ComPtr<IAudioClient> picky = Client(true);
    WAVEFORMATEXTENSIBLE f441 = Format(44100);
    EXPECT_EQ(picky->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, kEventExclusive, 50000, 50000, &f441.Format, nullptr),
              AUDCLNT_E_UNSUPPORTED_FORMAT);
}

TEST_F(StreamTest, BufferSizeAt44100FollowsTheConfiguredRounding) {
    WAVEFORMATEXTENSIBLE f = Format(44100);
    struct Case {
        const wchar_t* rounding;
        HRESULT hr;
        UINT32 frames;
    } cases[] = {{L"rounding=nearest", S_OK, 221},
                 {L"rounding=floor", S_OK, 220},
                 {L"rounding=not-aligned", AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED, 221}};
    for (const Case& c : cases) {
        Set({c.rounding});
        ComPtr<IAudioClient> client = Client(false);
        EXPECT_EQ(client->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, kEventExclusive, 50000, 50000, &f.Format, nullptr),
                  c.hr);
        UINT32 frames = 0;
        EXPECT_EQ(client->GetBufferSize(&frames), S_OK);
        EXPECT_EQ(frames, c.frames) << c.rounding;
    }
}

TEST_F(StreamTest, ANotAlignedAnswerIsFollowedAsWindowsDocumentsIt) {
    // Initialize refused as not aligned, GetBufferSize for the frames, their
    // period to the nearest 100 ns on a new client: taken, with those frames.
    WAVEFORMATEXTENSIBLE f = Format(44100);
    Set({L"rounding=not-aligned"});
    ComPtr<IAudioClient> first = Client(false);
    ASSERT_EQ(first->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, kEventExclusive, 50000, 50000, &f.Format, nullptr),
              AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED);
    UINT32 aligned = 0;
    ASSERT_EQ(first->GetBufferSize(&aligned), S_OK);
    ASSERT_EQ(aligned, 221u);
    first.Reset();
    const auto period = static_cast<REFERENCE_TIME>(10000.0 * 1000 / 44100 * aligned + 0.5);
    ComPtr<IAudioClient> second = Client(false);
    ASSERT_EQ(second->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, kEventExclusive, period, period, &f.Format, nullptr),
              S_OK);
    UINT32 frames = 0;
    EXPECT_EQ(second->GetBufferSize(&frames), S_OK);
    EXPECT_EQ(frames, 221u);
}

// The clock's waits at the streams' periods are two precise sleeps (no server
// round trip, no wake-up every millisecond); only long ones wait on its events.
TEST(ClockSleepTest, LongWaitsAloneGoToTheEventsAndTheYieldIsBounded) {
    constexpr int64_t kFreq = 10000000;  // Wine's counter: 100 ns
    constexpr int64_t kMs = kFreq / 1000;
    struct Case {
        int64_t waitMs;
        int64_t oversleepUs;
        int64_t eventWaitMs;
        int64_t marginUs;
    } cases[] = {
        {3, 0, 0, 25},       // a 3 ms period: all of it a precise sleep
        {20, 60, 0, 85},     // the longest period the settings offer: still one sleep
        {50, 60, 0, 85},     // the bound itself
        {51, 60, 46, 85},    // beyond: the events until 5 ms before the tick
        {300, 60, 295, 85},  // a stall
        {20, 400, 0, 250},   // a busy machine: the yield stays bounded
        {20, -30, 0, 25},    // an early wake-up does not shorten the margin below its floor
    };
    for (const Case& c : cases) {
        const SleepPlan plan = PlanSleep(c.waitMs * kMs, kFreq, c.oversleepUs * 10);
        EXPECT_EQ(plan.eventWaitMs, c.eventWaitMs) << c.waitMs << " ms";
        EXPECT_EQ(plan.margin, c.marginUs * 10) << c.waitMs << " ms, oversleep " << c.oversleepUs << " us";
    }
    // The precise part: all but the last millisecond in one sleep, then that
    // millisecond; two sleeps whatever the period.
    struct Piece {
        int64_t leftUs, pieceUs;
    } pieces[] = {{19750, 18750}, {1000, 1000}, {400, 400}, {1500, 500}, {3000, 2000}};
    for (const Piece& p : pieces) EXPECT_EQ(NextPiece(p.leftUs * 10, kFreq), p.pieceUs * 10) << p.leftUs << " us";
}

// A render stream's first period begins at Start, whatever the clock is busy
// with (here a precise sleep toward the running capture stream's next tick):
// its event is set before Start returns. A stalled clock makes it after the
// stall.
TEST_F(StreamTest, ARenderStreamsFirstTickIsMadeByStartUnlessTheClockIsStalled) {
    WAVEFORMATEXTENSIBLE f = Format(48000);
    for (const bool stalled : {false, true}) {
        SCOPED_TRACE(stalled ? "stalled" : "running");
        ComPtr<IAudioClient> rc = Client(false), cc = Client(true);
        ASSERT_EQ(rc->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, kEventExclusive, 200000, 200000, &f.Format, nullptr),
                  S_OK);
        ASSERT_EQ(cc->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, kEventExclusive, 200000, 200000, &f.Format, nullptr),
                  S_OK);
        UniqueHandle renderEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr));
        UniqueHandle captureEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr));
        ASSERT_EQ(rc->SetEventHandle(renderEvent.get()), S_OK);
        ASSERT_EQ(cc->SetEventHandle(captureEvent.get()), S_OK);
        ComPtr<IAudioRenderClient> render;
        ASSERT_EQ(rc->GetService(IID_PPV_ARGS(&render)), S_OK);
        BYTE* data = nullptr;
        ASSERT_EQ(render->GetBuffer(960, &data), S_OK);
        ASSERT_EQ(render->ReleaseBuffer(960, 0), S_OK);

        const DeviceStats before = devices_.Stats(device_.id);
        ASSERT_EQ(cc->Start(), S_OK);
        Sleep(2);  // the clock is on its way to the capture stream's first tick, 20 ms on
        std::wstring error;
        if (stalled) ASSERT_TRUE(devices_.Fault(device_.id, L"stall", 300, &error)) << error;
        ASSERT_EQ(rc->Start(), S_OK);
        if (stalled) {
            EXPECT_EQ(WaitForSingleObject(renderEvent.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
            EXPECT_EQ(WaitForSingleObject(renderEvent.get(), 5000), static_cast<DWORD>(WAIT_OBJECT_0));
        } else {
            EXPECT_EQ(WaitForSingleObject(renderEvent.get(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
        }
        EXPECT_EQ(rc->Stop(), S_OK);
        EXPECT_EQ(cc->Stop(), S_OK);
        const DeviceStats after = devices_.Stats(device_.id);
        EXPECT_GE(after.renderTicks - before.renderTicks, 1u);
        // The first period played what was queued before Start (after a
        // stall, or on a machine slow to stop, the periods after it follow
        // with nothing queued).
        if (after.renderTicks - before.renderTicks == 1) EXPECT_EQ(after.renderUnderruns - before.renderUnderruns, 0u);
    }
}

// The threads of this process that carry `name` (GetThreadDescription).
int ThreadsNamed(const wchar_t* name) {
    using GetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PWSTR*);
    const auto get = reinterpret_cast<GetThreadDescriptionFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
    if (get == nullptr) return -1;
    UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0));
    THREADENTRY32 e = {};
    e.dwSize = sizeof(e);
    int n = 0;
    for (BOOL more = Thread32First(snapshot.get(), &e); more; more = Thread32Next(snapshot.get(), &e)) {
        if (e.th32OwnerProcessID != GetCurrentProcessId()) continue;
        UniqueHandle t(OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, e.th32ThreadID));
        PWSTR text = nullptr;
        if (!t || FAILED(get(t.get(), &text)) || text == nullptr) continue;
        if (std::wstring(text) == name) ++n;
        LocalFree(text);
    }
    return n;
}

// The emulated 32-bit machine finds the device's clock by this name to keep
// it above the threads it paces.
TEST_F(StreamTest, TheClocksThreadCarriesItsName) {
    WAVEFORMATEXTENSIBLE f = Format(48000);
    ComPtr<IAudioClient> c = Client(false);
    ASSERT_EQ(c->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, kEventExclusive, 100000, 100000, &f.Format, nullptr), S_OK);
    UniqueHandle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    ASSERT_EQ(c->SetEventHandle(event.get()), S_OK);
    ASSERT_EQ(c->Start(), S_OK);
    // The thread names itself as it begins: wait for its second tick.
    EXPECT_EQ(WaitForSingleObject(event.get(), 5000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForSingleObject(event.get(), 5000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(ThreadsNamed(kClockThreadName), 1);
    EXPECT_EQ(c->Stop(), S_OK);
    EXPECT_LE(std::char_traits<wchar_t>::length(kClockThreadName), 15u);
}

TEST_F(StreamTest, EventDrivenStreamAt48kWith5msGetsAbout400EventsInTwoSeconds) {
    ComPtr<IAudioClient> c = Client(false);
    WAVEFORMATEXTENSIBLE f = Format(48000);
    ASSERT_EQ(c->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, kEventExclusive, 50000, 50000, &f.Format, nullptr), S_OK);
    UniqueHandle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    EXPECT_EQ(c->Start(), AUDCLNT_E_EVENTHANDLE_NOT_SET);
    ASSERT_EQ(c->SetEventHandle(event.get()), S_OK);
    ComPtr<IAudioRenderClient> render;
    ASSERT_EQ(c->GetService(IID_PPV_ARGS(&render)), S_OK);
    ComPtr<IAudioCaptureClient> wrong;
    EXPECT_EQ(c->GetService(IID_PPV_ARGS(&wrong)), E_NOINTERFACE);
    BYTE* data = nullptr;
    ASSERT_EQ(render->GetBuffer(240, &data), S_OK);
    ASSERT_EQ(render->ReleaseBuffer(240, 0), S_OK);

    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    LARGE_INTEGER freq, start, now;
    QueryPerformanceFrequency(&freq);
    ASSERT_EQ(c->Start(), S_OK);
    EXPECT_EQ(c->Start(), AUDCLNT_E_NOT_STOPPED);
    QueryPerformanceCounter(&start);
    int events = 0;
    for (;;) {
        QueryPerformanceCounter(&now);
        if (now.QuadPart - start.QuadPart >= 2 * freq.QuadPart) break;
        if (WaitForSingleObject(event.get(), 100) != WAIT_OBJECT_0) continue;
        ++events;
        if (render->GetBuffer(240, &data) == S_OK) render->ReleaseBuffer(240, 0);
    }
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
    EXPECT_EQ(c->Stop(), S_OK);
    EXPECT_EQ(c->Stop(), S_FALSE);
    // Events are auto-reset: a reader held up for a period sees two ticks as one.
    EXPECT_GE(events, 360);
    EXPECT_LE(events, 420);
    DeviceStats stats = devices_.Stats(device_.id);
    EXPECT_GE(stats.renderTicks, 390u);
    EXPECT_LE(stats.renderTicks, 420u);  // a few more while the test thread gets to Stop
    // Lateness is counted for every tick (how late is the machine's business;
    // the benchmark reports it), and the published table says the same.
    EXPECT_LE(stats.lateTicks, stats.renderTicks);
    EXPECT_LE(stats.lateP50Us, stats.lateP99Us);
    EXPECT_LE(stats.lateP99Us, std::max<uint64_t>(stats.lateMaxUs, 10) + 1000);
    const ClockTable* table = OpenClockTable(GetCurrentProcessId());
    ASSERT_NE(table, nullptr);
    bool found = false;
    for (const ClockCounters& counters : table->clock) {
        if (counters.used.load() == 0 || device_.id != counters.device) continue;
        found = true;
        ClockFigures f = Difference(ClockSnapshot(), Snapshot(counters));
        EXPECT_EQ(Snapshot(counters).renderTicks, stats.renderTicks);
        EXPECT_EQ(f.lateTicks, stats.lateTicks);
    }
    EXPECT_TRUE(found);
    UnmapViewOfFile(const_cast<ClockTable*>(table));
}

TEST_F(StreamTest, GetBufferAndReleaseBufferFollowTheDocumentedRules) {
    WAVEFORMATEXTENSIBLE f = Format(48000);
    UniqueHandle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));

    ComPtr<IAudioClient> rc = Client(false);
    ASSERT_EQ(rc->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, kEventExclusive, 100000, 100000, &f.Format, nullptr), S_OK);
    ComPtr<IAudioRenderClient> render;
    ASSERT_EQ(rc->GetService(IID_PPV_ARGS(&render)), S_OK);
    BYTE* data = nullptr;
    EXPECT_EQ(render->ReleaseBuffer(480, 0), AUDCLNT_E_OUT_OF_ORDER);
    EXPECT_EQ(render->GetBuffer(100, &data), AUDCLNT_E_BUFFER_SIZE_ERROR);
    EXPECT_EQ(render->GetBuffer(481, &data), AUDCLNT_E_BUFFER_TOO_LARGE);
    ASSERT_EQ(render->GetBuffer(480, &data), S_OK);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(render->GetBuffer(480, &data), AUDCLNT_E_OUT_OF_ORDER);
    EXPECT_EQ(render->ReleaseBuffer(481, 0), AUDCLNT_E_INVALID_SIZE);
    EXPECT_EQ(render->ReleaseBuffer(480, 0x40), E_INVALIDARG);
    EXPECT_EQ(render->ReleaseBuffer(480, 0), S_OK);
    UINT32 padding = 0;
    EXPECT_EQ(rc->GetCurrentPadding(&padding), S_OK);
    EXPECT_EQ(padding, 480u);
    EXPECT_EQ(render->GetBuffer(480, &data), AUDCLNT_E_BUFFER_TOO_LARGE);  // the device has not taken it yet
    EXPECT_EQ(rc->Reset(), S_OK);
    EXPECT_EQ(render->GetBuffer(480, &data), S_OK);
    EXPECT_EQ(render->ReleaseBuffer(0, 0), S_OK);

    ComPtr<IAudioClient> cc = Client(true);
    ASSERT_EQ(cc->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, kEventExclusive, 100000, 100000, &f.Format, nullptr), S_OK);
    ASSERT_EQ(cc->SetEventHandle(event.get()), S_OK);
    ComPtr<IAudioCaptureClient> capture;
    ASSERT_EQ(cc->GetService(IID_PPV_ARGS(&capture)), S_OK);
    UINT32 frames = 0;
    DWORD flags = 0;
    EXPECT_EQ(capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr), AUDCLNT_S_BUFFER_EMPTY);
    EXPECT_EQ(frames, 0u);
    EXPECT_EQ(capture->ReleaseBuffer(0), AUDCLNT_E_OUT_OF_ORDER);
    ASSERT_EQ(cc->Start(), S_OK);
    ASSERT_EQ(WaitForSingleObject(event.get(), 2000), WAIT_OBJECT_0);
    UINT64 position = 99;
    ASSERT_EQ(capture->GetBuffer(&data, &frames, &flags, &position, nullptr), S_OK);
    EXPECT_EQ(frames, 480u);
    EXPECT_EQ(position, 0u);
    EXPECT_EQ(capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr), AUDCLNT_E_OUT_OF_ORDER);
    EXPECT_EQ(capture->ReleaseBuffer(100), AUDCLNT_E_INVALID_SIZE);
    EXPECT_EQ(capture->ReleaseBuffer(480), S_OK);
    EXPECT_EQ(cc->Reset(), AUDCLNT_E_NOT_STOPPED);
    EXPECT_EQ(cc->Stop(), S_OK);
}

// Reads capture packets for `ms` milliseconds while `onEvent` may render.
template <class F>
void Pump(HANDLE event, DWORD ms, F onEvent) {
    DWORD start = GetTickCount();
    while (GetTickCount() - start < ms) {
        if (WaitForSingleObject(event, 200) == WAIT_OBJECT_0) onEvent();
    }
}

TEST_F(StreamTest, CaptureDeliversSineAndWavLoopAndFlagsSilence) {
    WAVEFORMATEXTENSIBLE f = Format(48000);
    Set({L"capture=sine", L"sine-hz=1000", L"sine-level=0.5", L"silent-flag=1"});
    ComPtr<IAudioClient> cc = Client(true);
    ASSERT_EQ(cc->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, kEventExclusive, 100000, 100000, &f.Format, nullptr), S_OK);
    UniqueHandle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    ASSERT_EQ(cc->SetEventHandle(event.get()), S_OK);
    ComPtr<IAudioCaptureClient> capture;
    ASSERT_EQ(cc->GetService(IID_PPV_ARGS(&capture)), S_OK);
    ASSERT_EQ(cc->Start(), S_OK);
    ASSERT_EQ(WaitForSingleObject(event.get(), 2000), WAIT_OBJECT_0);
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    ASSERT_EQ(capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr), S_OK);
    EXPECT_EQ(flags & AUDCLNT_BUFFERFLAGS_SILENT, static_cast<DWORD>(AUDCLNT_BUFFERFLAGS_SILENT));
    auto samples = reinterpret_cast<const int16_t*>(data);
    int peak = 0;
    for (UINT32 i = 0; i < frames; ++i) {
        EXPECT_EQ(samples[2 * i], samples[2 * i + 1]);
        peak = std::max(peak, std::abs(static_cast<int>(samples[2 * i])));
    }
    EXPECT_NEAR(peak, 16384, 2);  // 48 cycles of 1 kHz: the peak is sampled exactly
    capture->ReleaseBuffer(frames);
    cc->Stop();
    cc.Reset();
    capture.Reset();

    // A WAV file loops, sample for sample.
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    std::wstring path = std::wstring(dir) + L"krtvdev_loop_test.wav";
    std::vector<int16_t> loop;
    for (int i = 0; i < 300; ++i) {
        loop.push_back(static_cast<int16_t>(i * 7));
        loop.push_back(static_cast<int16_t>(-i));
    }
    {
        wav::WavWriter w;
        ASSERT_TRUE(w.Open(path, 48000));
        ASSERT_TRUE(w.Write(loop.data(), 300));
    }
    Set({L"capture=wav", L"capture-wav=" + path, L"silent-flag=0"});
    cc = Client(true);
    ASSERT_EQ(cc->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, kEventExclusive, 100000, 100000, &f.Format, nullptr), S_OK);
    ASSERT_EQ(cc->SetEventHandle(event.get()), S_OK);
    ASSERT_EQ(cc->GetService(IID_PPV_ARGS(&capture)), S_OK);
    ASSERT_EQ(cc->Start(), S_OK);
    std::vector<int16_t> got;
    Pump(event.get(), 300, [&] {
        while (capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr) == S_OK) {
            auto s = reinterpret_cast<const int16_t*>(data);
            if ((flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) == 0) got.insert(got.end(), s, s + frames * 2);
            capture->ReleaseBuffer(frames);
            if ((flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) != 0) break;
        }
    });
    cc->Stop();
    ASSERT_GE(got.size(), 600u * 2);
    for (size_t i = 0; i < 600; ++i) {
        ASSERT_EQ(got[2 * i], loop[(i % 300) * 2]) << i;
        ASSERT_EQ(got[2 * i + 1], loop[(i % 300) * 2 + 1]) << i;
    }
    DeleteFileW(path.c_str());
}

// What the render endpoint plays comes back on the capture endpoint after
// the configured delay, sample for sample: a running counter is rendered and
// must come back contiguous, with silence only where the render stream missed
// a period (the device then plays silence and the late buffer one period on).
// Where this side takes the captured packets too late (once on purpose, and
// on a slow machine at any time), the device drops packets and flags the next
// one it keeps as a discontinuity: the counter may then jump, but only there,
// and each frame must still sit at the device position its packet reports.
TEST_F(StreamTest, LoopbackReturnsWhatWasPlayedBitForBitAfterTheDelay) {
    constexpr uint32_t kDelay = 96;
    constexpr uint32_t kFrames = 480;  // 10 ms
    Set({L"capture=loopback", L"loopback-delay=96"});
    WAVEFORMATEXTENSIBLE f = Format(48000);
    ComPtr<IAudioClient> rc = Client(false), cc = Client(true);
    ASSERT_EQ(rc->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, kEventExclusive, 100000, 100000, &f.Format, nullptr), S_OK);
    ASSERT_EQ(cc->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, kEventExclusive, 100000, 100000, &f.Format, nullptr), S_OK);
    UniqueHandle renderEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    UniqueHandle captureEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    ASSERT_EQ(rc->SetEventHandle(renderEvent.get()), S_OK);
    ASSERT_EQ(cc->SetEventHandle(captureEvent.get()), S_OK);
    ComPtr<IAudioRenderClient> render;
    ComPtr<IAudioCaptureClient> capture;
    ASSERT_EQ(rc->GetService(IID_PPV_ARGS(&render)), S_OK);
    ASSERT_EQ(cc->GetService(IID_PPV_ARGS(&capture)), S_OK);

    uint32_t counter = 1;  // 0 is silence
    auto fill = [&] {
        BYTE* data = nullptr;
        if (render->GetBuffer(kFrames, &data) != S_OK) return;
        auto s = reinterpret_cast<int16_t*>(data);
        for (uint32_t i = 0; i < kFrames; ++i, ++counter) {
            s[2 * i] = static_cast<int16_t>(counter & 0xFFFF);
            s[2 * i + 1] = static_cast<int16_t>(counter >> 16);
        }
        render->ReleaseBuffer(kFrames, 0);
    };
    std::vector<uint32_t> captured;  // per captured frame: counter value (0 = silence)
    std::vector<uint64_t> at;        // per captured frame: its position in the capture stream
    unsigned discontinuities = 0;
    auto drain = [&] {
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        UINT64 position = 0;
        while (capture->GetBuffer(&data, &frames, &flags, &position, nullptr) == S_OK) {
            const uint64_t next = at.empty() ? 0 : at.back() + 1;
            if ((flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY) != 0) {
                ++discontinuities;
                EXPECT_GT(position, next) << "a discontinuity without lost packets";
                EXPECT_EQ((position - next) % kFrames, 0u) << "lost frames are not whole packets";
            } else {
                EXPECT_EQ(position, next) << "packets lost without a discontinuity";
            }
            auto s = reinterpret_cast<const uint16_t*>(data);
            for (UINT32 i = 0; i < frames; ++i) {
                captured.push_back(s[2 * i] | (static_cast<uint32_t>(s[2 * i + 1]) << 16));
                at.push_back(position + i);
            }
            capture->ReleaseBuffer(frames);
        }
    };

    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    ASSERT_EQ(cc->Start(), S_OK);
    fill();  // prime, as a player does before starting
    ASSERT_EQ(rc->Start(), S_OK);
    HANDLE events[2] = {renderEvent.get(), captureEvent.get()};
    DWORD start = GetTickCount();
    bool paused = false;
    while (GetTickCount() - start < 1500) {
        DWORD w = WaitForMultipleObjects(2, events, FALSE, 200);
        if (w == WAIT_OBJECT_0) fill();
        if (w == WAIT_OBJECT_0 + 1) drain();
        if (!paused && GetTickCount() - start >= 700) {
            // Late once, on purpose: packets are lost on both sides.
            paused = true;
            Sleep(60);
        }
    }
    rc->Stop();
    Sleep(100);  // let the last played frames come round
    drain();
    cc->Stop();
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
    EXPECT_GT(discontinuities, 0u);

    DeviceStats stats = devices_.Stats(device_.id);
    // Captured frame i is device frame captureStart + at[i]; it must hold what
    // was played at device frame captureStart + at[i] - delay.
    const int64_t base = static_cast<int64_t>(stats.captureStartFrame) - kDelay - stats.renderStartFrame;
    uint32_t expected = 1;
    int64_t lastGap = -1;
    bool dropped = false;  // capture packets lost since the last counter value
    for (size_t i = 0; i < captured.size(); ++i) {
        if (at[i] != (i == 0 ? 0 : at[i - 1] + 1)) dropped = true;
        if (captured[i] == 0) continue;
        if (dropped) {
            // What was played meanwhile is gone; the position check below
            // still holds the counter to its place.
            ASSERT_GE(captured[i], expected) << "frame " << i << ": went back after lost packets";
            expected = captured[i];
            dropped = false;
        }
        ASSERT_EQ(captured[i], expected) << "frame " << i << ": a sample was lost or repeated";
        // Where the counter sits tells how much silence the render side inserted before it.
        int64_t gap = base + static_cast<int64_t>(at[i]) - (static_cast<int64_t>(expected) - 1);
        ASSERT_GE(gap, 0);
        ASSERT_EQ(gap % kFrames, 0) << "frame " << i;
        ASSERT_GE(gap, lastGap);
        lastGap = gap;
        ++expected;
    }
    EXPECT_GT(expected, 48000u);  // most of 1.5 s came back
    EXPECT_LE(static_cast<uint64_t>(lastGap / kFrames), stats.renderUnderruns);
    if (stats.renderUnderruns == 0) EXPECT_EQ(lastGap, 0);
}

TEST_F(StreamTest, RenderOutputCanBeWrittenToAWavFile) {
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    std::wstring path = std::wstring(dir) + L"krtvdev_render_test.wav";
    Set({L"render=wav", L"render-wav=" + path});
    WAVEFORMATEXTENSIBLE f = Format(44100);
    ComPtr<IAudioClient> rc = Client(false);
    ASSERT_EQ(rc->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, kEventExclusive, 100000, 100000, &f.Format, nullptr), S_OK);
    UniqueHandle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    ASSERT_EQ(rc->SetEventHandle(event.get()), S_OK);
    ComPtr<IAudioRenderClient> render;
    ASSERT_EQ(rc->GetService(IID_PPV_ARGS(&render)), S_OK);
    int16_t value = 1;
    auto fill = [&] {
        BYTE* data = nullptr;
        if (render->GetBuffer(441, &data) != S_OK) return;
        auto s = reinterpret_cast<int16_t*>(data);
        for (int i = 0; i < 441; ++i, ++value) s[2 * i] = s[2 * i + 1] = value;
        render->ReleaseBuffer(441, 0);
    };
    fill();
    ASSERT_EQ(rc->Start(), S_OK);
    Pump(event.get(), 300, fill);
    rc->Stop();
    render.Reset();
    rc.Reset();  // closes the file

    std::vector<int16_t> written;
    DWORD rate = 0;
    std::wstring error;
    ASSERT_TRUE(wav::LoadWav(path, &written, &rate, &error)) << error;
    EXPECT_EQ(rate, 44100u);
    // The written samples are the rendered ones in order; silence may stand
    // where the renderer was late.
    int16_t expect = 1;
    for (size_t i = 0; i < written.size(); i += 2) {
        if (written[i] == 0) continue;
        ASSERT_EQ(written[i], expect);
        ASSERT_EQ(written[i + 1], expect);
        ++expect;
    }
    EXPECT_GT(expect, 441 * 10);
    DeleteFileW(path.c_str());
}

class SessionSink final : public krt::ComObject<IAudioSessionEvents> {
public:
    STDMETHODIMP OnDisplayNameChanged(LPCWSTR, LPCGUID) override { return S_OK; }
    STDMETHODIMP OnIconPathChanged(LPCWSTR, LPCGUID) override { return S_OK; }
    STDMETHODIMP OnSimpleVolumeChanged(float, BOOL, LPCGUID) override { return S_OK; }
    STDMETHODIMP OnChannelVolumeChanged(DWORD, float*, DWORD, LPCGUID) override { return S_OK; }
    STDMETHODIMP OnGroupingParamChanged(LPCGUID, LPCGUID) override { return S_OK; }
    STDMETHODIMP OnStateChanged(AudioSessionState s) override {
        lastState = s;
        return S_OK;
    }
    STDMETHODIMP OnSessionDisconnected(AudioSessionDisconnectReason r) override {
        reason = r;
        onCallerThread = GetCurrentThreadId() == owner;
        SetEvent(disconnected.get());
        return S_OK;
    }
    std::atomic<int> reason{-1};
    std::atomic<int> lastState{-1};
    bool onCallerThread = false;
    DWORD owner = GetCurrentThreadId();
    UniqueHandle disconnected{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

// Sessions keep a reference to their sinks and may call them from the
// simulator's thread after a test body has left early: sinks live on the heap.
ComPtr<SessionSink> NewSink() { return krt::MakeCom<SessionSink>(); }

TEST_F(StreamTest, UnplugDuringStreamingDisconnectsTheSessionAndInvalidatesTheStream) {
    WAVEFORMATEXTENSIBLE f = Format(48000);
    ComPtr<IAudioClient> rc = Client(false), cc = Client(true);
    ASSERT_EQ(rc->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, kEventExclusive, 50000, 50000, &f.Format, nullptr), S_OK);
    ASSERT_EQ(cc->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, kEventExclusive, 50000, 50000, &f.Format, nullptr), S_OK);
    UniqueHandle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    ASSERT_EQ(rc->SetEventHandle(event.get()), S_OK);
    ASSERT_EQ(cc->SetEventHandle(event.get()), S_OK);
    ComPtr<IAudioRenderClient> render;
    ComPtr<IAudioCaptureClient> capture;
    ComPtr<IAudioSessionControl> renderSession, captureSession;
    ASSERT_EQ(rc->GetService(IID_PPV_ARGS(&render)), S_OK);
    ASSERT_EQ(cc->GetService(IID_PPV_ARGS(&capture)), S_OK);
    ASSERT_EQ(rc->GetService(IID_PPV_ARGS(&renderSession)), S_OK);
    ASSERT_EQ(cc->GetService(IID_PPV_ARGS(&captureSession)), S_OK);
    ComPtr<SessionSink> renderSink = NewSink(), captureSink = NewSink();
    ASSERT_EQ(renderSession->RegisterAudioSessionNotification(renderSink.Get()), S_OK);
    ASSERT_EQ(captureSession->RegisterAudioSessionNotification(captureSink.Get()), S_OK);
    ASSERT_EQ(rc->Start(), S_OK);
    ASSERT_EQ(cc->Start(), S_OK);
    Pump(event.get(), 100, [&] {
        BYTE* data = nullptr;
        if (render->GetBuffer(240, &data) == S_OK) render->ReleaseBuffer(240, 0);
    });

    ASSERT_TRUE(devices_.Unplug(device_.id));
    for (SessionSink* sink : {renderSink.Get(), captureSink.Get()}) {
        ASSERT_EQ(WaitForSingleObject(sink->disconnected.get(), 5000), WAIT_OBJECT_0);
        EXPECT_EQ(sink->reason, DisconnectReasonDeviceRemoval);
        EXPECT_FALSE(sink->onCallerThread);
    }
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    EXPECT_EQ(render->GetBuffer(240, &data), AUDCLNT_E_DEVICE_INVALIDATED);
    EXPECT_EQ(capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr), AUDCLNT_E_DEVICE_INVALIDATED);
    EXPECT_EQ(rc->Stop(), AUDCLNT_E_DEVICE_INVALIDATED);
    EXPECT_EQ(cc->Start(), AUDCLNT_E_DEVICE_INVALIDATED);
    AudioSessionState state;
    EXPECT_EQ(renderSession->GetState(&state), S_OK);
    EXPECT_EQ(state, AudioSessionStateExpired);
    // No event comes after the device went away.
    ResetEvent(event.get());
    EXPECT_EQ(WaitForSingleObject(event.get(), 100), static_cast<DWORD>(WAIT_TIMEOUT));
    ComPtr<IMMDevice> gone;
    ASSERT_EQ(enumerator_->GetDevice(device_.EndpointId(false).c_str(), &gone), S_OK);
    ComPtr<IAudioClient> refused;
    EXPECT_EQ(gone->Activate(__uuidof(IAudioClient), CLSCTX_INPROC_SERVER, nullptr, &refused),
              AUDCLNT_E_DEVICE_INVALIDATED);

    EXPECT_EQ(renderSession->UnregisterAudioSessionNotification(renderSink.Get()), S_OK);
    EXPECT_EQ(captureSession->UnregisterAudioSessionNotification(captureSink.Get()), S_OK);
    EXPECT_EQ(renderSession->UnregisterAudioSessionNotification(renderSink.Get()), E_NOTFOUND);
}

TEST_F(StreamTest, FaultsOnDemandReachARunningStream) {
    WAVEFORMATEXTENSIBLE f = Format(48000);
    ComPtr<IAudioClient> rc = Client(false);
    ASSERT_EQ(rc->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, kEventExclusive, 50000, 50000, &f.Format, nullptr), S_OK);
    UniqueHandle event(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    ASSERT_EQ(rc->SetEventHandle(event.get()), S_OK);
    ComPtr<IAudioRenderClient> render;
    ComPtr<IAudioSessionControl> session;
    ASSERT_EQ(rc->GetService(IID_PPV_ARGS(&render)), S_OK);
    ASSERT_EQ(rc->GetService(IID_PPV_ARGS(&session)), S_OK);
    ComPtr<SessionSink> sink = NewSink();
    ASSERT_EQ(session->RegisterAudioSessionNotification(sink.Get()), S_OK);
    ASSERT_EQ(rc->Start(), S_OK);

    // GetBuffer failures: exactly the number asked for.
    std::wstring error;
    ASSERT_TRUE(devices_.Fault(device_.id, L"getbuffer-fail", 3, &error)) << error;
    BYTE* data = nullptr;
    int failures = 0, successes = 0;
    Pump(event.get(), 200, [&] {
        HRESULT hr = render->GetBuffer(240, &data);
        if (hr == AUDCLNT_E_BUFFER_ERROR) ++failures;
        if (hr == S_OK) {
            ++successes;
            render->ReleaseBuffer(240, 0);
        }
    });
    EXPECT_EQ(failures, 3);
    EXPECT_GT(successes, 10);

    // A stall: no event for its length, then the clock goes on.
    ASSERT_TRUE(devices_.Fault(device_.id, L"stall", 300, &error)) << error;
    Sleep(20);
    ResetEvent(event.get());
    DWORD before = GetTickCount();
    ASSERT_EQ(WaitForSingleObject(event.get(), 5000), WAIT_OBJECT_0);
    EXPECT_GE(GetTickCount() - before, 200u);

    // A late clock: every second event comes that much late; nothing else changes.
    Set({L"late=40"});
    DWORD longest = 0, last = GetTickCount();
    Pump(event.get(), 500, [&] {
        DWORD now = GetTickCount();
        longest = std::max<DWORD>(longest, now - last);
        last = now;
        if (render->GetBuffer(240, &data) == S_OK) render->ReleaseBuffer(240, 0);
    });
    EXPECT_GE(longest, 30u);
    Set({L"late=0"});

    // A session disconnect with a given reason.
    EXPECT_FALSE(devices_.Fault(device_.id, L"disconnect", 9, &error));
    ASSERT_TRUE(devices_.Fault(device_.id, L"disconnect", DisconnectReasonFormatChanged, &error)) << error;
    ASSERT_EQ(WaitForSingleObject(sink->disconnected.get(), 5000), WAIT_OBJECT_0);
    EXPECT_EQ(sink->reason, DisconnectReasonFormatChanged);
    EXPECT_EQ(render->GetBuffer(240, &data), AUDCLNT_E_DEVICE_INVALIDATED);
    session->UnregisterAudioSessionNotification(sink.Get());
}

}  // namespace
}  // namespace krt::vdev
