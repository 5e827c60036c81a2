// The driver as a host meets it: registered with regsvr32, created through
// COM by the class identifier under SOFTWARE\ASIO, streaming through the
// simulated device, which answers this process's CoCreateInstance of the
// system's device enumerator (the in-process seam). The driver reaches the
// device only through that call, as on Windows.
#include "asio_host.h"

#include "shared/panel_link.h"
#include "shared/settings_store.h"
#include "shared/win_raii.h"
#include "tests/support/panel_window_process.h"
#include "tests/support/registry_sandbox.h"
#include "tests/support/run_process.h"
#include "tests/support/test_paths.h"
#include "tests/support/wait.h"
#include "tools/asio_host/loopback_check.h"
#include "tools/asio_host/test_signal.h"
#include "tools/virtual_device/vdev.h"
#include "tools/wav/wav_file.h"

#include <gtest/gtest.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using krt::host::PrbsSample;
using krt::test::AsioHost;
using krt::test::WaitUntil;

const wchar_t kDropOutCaption[] = L"KORU T Series ASIO : Notification";
const wchar_t kClassKey[] = L"CLSID\\{3D7B1E06-92A4-4C5E-B8F1-6E20A9C47D35}";
const wchar_t kAsioKey[] = L"SOFTWARE\\ASIO";

std::string Narrow(const std::wstring& s) { return std::string(s.begin(), s.end()); }

bool KeyExists(HKEY root, const wchar_t* path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

int Regsvr32(bool unregister) {
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    return krt::test::RunProcess(L"\"" + std::wstring(system) + L"\\regsvr32.exe\" " +
                                 (unregister ? L"/u /s " : L"/s ") + L"\"" + krt::test::BinPath(L"krtasio.dll") +
                                 L"\"");
}

// The driver registered as an installer registers it, for the whole run;
// a prefix that had no registration before gets none back afterwards.
class DriverRegistration : public testing::Environment {
public:
    void SetUp() override {
        wasRegistered_ = KeyExists(HKEY_CLASSES_ROOT, kClassKey);
        asioExisted_ = KeyExists(HKEY_LOCAL_MACHINE, kAsioKey);
        ASSERT_EQ(0, Regsvr32(false));
        CLSID clsid;
        ASSERT_TRUE(krt::test::RegisteredDriverClass(&clsid));
    }
    void TearDown() override {
        if (wasRegistered_) return;
        EXPECT_EQ(0, Regsvr32(true));
        if (!asioExisted_) RegDeleteKeyW(HKEY_LOCAL_MACHINE, kAsioKey);
    }

private:
    bool wasRegistered_ = false;
    bool asioExisted_ = false;
};

testing::Environment* const g_registration = testing::AddGlobalTestEnvironment(new DriverRegistration);

// The settings program's window in another process, recording the driver's messages.
class PanelWindow : public krt::test::PanelWindowProcess {
public:
    PanelWindow() : PanelWindowProcess(L"krtasio_peer.exe") {}
};

// The simulated device's sine, as its clock computes it for a device frame.
int16_t Sine(uint64_t frame, double hz, DWORD rate) {
    const double amplitude = 0.5 * 32767.0;
    const double cycles = std::fmod(static_cast<double>(frame) * (hz / rate), 1.0);
    return static_cast<int16_t>(std::lround(amplitude * std::sin(6.283185307179586 * cycles)));
}

// What came back on the inputs against what the host played.
struct Loopback {
    std::string error;   // a frame that is neither silence nor the played signal, or a repeat
    bool exact = false;  // silence, then the signal from its first frame on, to the end
    uint64_t delay = 0;  // input frame where played frame 0 came back
    uint32_t jumps = 0;  // places where the signal went on after a gap or a lost stretch
};

// Walks interleaved frames [begin, end) that should carry the host's signal:
// every frame must be silence or the next played frame, or a later one after
// a loss; never an earlier one, never anything else.
Loopback AnalyseSignal(const std::vector<int16_t>& in, uint64_t begin, uint64_t end, uint64_t firstPlayed = 0) {
    Loopback result;
    const uint64_t frames = std::min<uint64_t>(end, in.size() / 2);
    auto isPlayed = [&](uint64_t i, uint64_t m) {
        return in[2 * i] == PrbsSample(m, 0) && in[2 * i + 1] == PrbsSample(m, 1);
    };
    uint64_t next = firstPlayed;
    bool started = false, gap = false;
    for (uint64_t i = begin; i < frames; ++i) {
        if (in[2 * i] == 0 && in[2 * i + 1] == 0) {
            gap = gap || started;
            continue;
        }
        if (isPlayed(i, next)) {
            if (!started) result.delay = i;
            started = true;
            ++next;
            continue;
        }
        // A later stretch of the signal: search forward only. A stretch may
        // be short when a lost packet ends just before a silent buffer.
        uint64_t length = 0;
        while (length < 8 && i + length < frames && (in[2 * (i + length)] != 0 || in[2 * (i + length) + 1] != 0))
            ++length;
        auto stretchAt = [&](uint64_t m) {
            for (uint64_t j = 0; j < length; ++j)
                if (!isPlayed(i + j, m + j)) return false;
            return true;
        };
        uint64_t found = UINT64_MAX;
        for (uint64_t m = next + 1; m < next + 4 * 48000 && found == UINT64_MAX; ++m)
            if (stretchAt(m)) found = m;
        if (found == UINT64_MAX) {
            std::string what = "(" + std::to_string(in[2 * i]) + ", " + std::to_string(in[2 * i + 1]) + ")";
            for (uint64_t m = 0; m <= next; ++m) {
                if (stretchAt(m)) {
                    what += ", played frame " + std::to_string(m) + " again";
                    break;
                }
            }
            result.error = "input frame " + std::to_string(i) + " of " + std::to_string(frames) + " " + what +
                           " is neither silence nor a frame played after frame " + std::to_string(next);
            return result;
        }
        ++result.jumps;
        started = true;
        next = found + 1;
    }
    if (!started) {
        result.error = "nothing came back on the inputs";
        return result;
    }
    result.exact = result.jumps == 0 && !gap;
    return result;
}

Loopback AnalyseLoopback(const AsioHost& host) { return AnalyseSignal(host.inputs(), 0, host.inputFrames()); }

// The first input frame from which 8 frames are the played signal from one
// of its first `within` frames on; false when there is none.
bool FindSignalStart(const AsioHost& host, uint64_t within, uint64_t* frame, uint64_t* played) {
    const std::vector<int16_t>& in = host.inputs();
    const uint64_t frames = host.inputFrames();
    for (uint64_t i = 0; i + 8 <= frames; ++i) {
        for (uint64_t m = 0; m < within; ++m) {
            bool same = true;
            for (uint64_t j = 0; j < 8 && same; ++j)
                same = in[2 * (i + j)] == PrbsSample(m + j, 0) && in[2 * (i + j) + 1] == PrbsSample(m + j, 1);
            if (same) {
                *frame = i;
                *played = m;
                return true;
            }
        }
    }
    return false;
}

// Every sample of a rendered WAV file, and its rate.
std::vector<int16_t> LoadRendered(const std::wstring& path, DWORD* rate) {
    std::vector<int16_t> samples;
    std::wstring error;
    EXPECT_TRUE(krt::wav::LoadWav(path, &samples, rate, &error)) << Narrow(error);
    return samples;
}

size_t CountNonZero(const std::vector<int16_t>& samples, size_t begin, size_t end) {
    size_t n = 0;
    for (size_t i = begin; i < end && i < samples.size(); ++i) n += samples[i] != 0 ? 1 : 0;
    return n;
}

HWND FindDropOutBox() { return FindWindowW(nullptr, kDropOutCaption); }

DWORD ThreadCount() {
    DWORD n = 0;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return 0;
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++n;
    }
    CloseHandle(snapshot);
    return n;
}

// The process's open handles: GetProcessHandleCount where the system
// answers it, else this process's entries in the system's handle list.
DWORD HandleCount() {
    DWORD n = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &n) && n != 0) return n;
    using Query = LONG(NTAPI*)(ULONG, void*, ULONG, ULONG*);
    auto query = reinterpret_cast<Query>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
    if (query == nullptr) return 0;
    struct Entry {
        ULONG process;
        BYTE type;
        BYTE flags;
        USHORT handle;
        void* object;
        ACCESS_MASK access;
    };
    std::vector<BYTE> buffer(1 << 20);
    for (;;) {
        ULONG needed = 0;
        const LONG status =
            query(16 /* SystemHandleInformation */, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
        if (status == 0) break;
        const bool tooSmall = status == static_cast<LONG>(0xC0000004);  // STATUS_INFO_LENGTH_MISMATCH
        if (!tooSmall || buffer.size() >= (64u << 20)) return 0;
        buffer.resize(buffer.size() * 4);
    }
    ULONG count = 0;
    std::memcpy(&count, buffer.data(), sizeof(count));
    const size_t offset = sizeof(void*);  // the count, padded to the entries' alignment
    const size_t fit = (buffer.size() - offset) / sizeof(Entry);
    if (count > fit) count = static_cast<ULONG>(fit);
    for (ULONG i = 0; i < count; ++i) {
        Entry e;
        std::memcpy(&e, buffer.data() + offset + i * sizeof(Entry), sizeof(e));
        if ((e.process & 0xFFFF) == (GetCurrentProcessId() & 0xFFFF)) ++n;
    }
    return n;
}

// Whether the machine let the driver's threads keep pace with the device in
// a run: the device saw no render buffer missing and no capture packet left
// untaken, and the host's switches kept within a buffer of an even pace.
// Only such a run can be held to a constant delay; any run is held to order.
struct Pace {
    uint64_t devicePeriods = 0;
    double jitterMs = 0.0;
    bool onTime = true;
    std::string Describe() const {
        char text[120];
        snprintf(text, sizeof(text), "%llu late device periods, switches %.1f ms off an even pace",
                 static_cast<unsigned long long>(devicePeriods), jitterMs);
        return text;
    }
};

Pace PaceOf(const AsioHost& host, double rate, const krt::vdev::DeviceStats& from, const krt::vdev::DeviceStats& to) {
    Pace pace;
    pace.devicePeriods = (to.renderUnderruns - from.renderUnderruns) + (to.captureOverruns - from.captureOverruns);
    pace.jitterMs = host.JitterMs(rate);
    const double periodMs = 1000.0 * static_cast<double>(host.frames()) / rate;
    pace.onTime = pace.devicePeriods == 0 && pace.jitterMs <= periodMs;
    return pace;
}

class StreamingSystem : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(hkcu_.ok());
        ASSERT_TRUE(com_.ok());
        ASSERT_EQ(S_OK, devices_.registration());
        device_.id = L"streamsys";
        device_.captureSource = krt::vdev::CaptureSource::Loopback;
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        wav_ = std::wstring(temp) + L"krt_streaming_render_" + std::to_wstring(GetCurrentProcessId()) + L".wav";
    }
    void TearDown() override { DeleteFileW(wav_.c_str()); }

    // Plugs the device with the given settings (the krtvdev vocabulary).
    void Plug(std::initializer_list<std::wstring> settings = {}) {
        std::wstring error;
        for (const std::wstring& s : settings)
            ASSERT_TRUE(krt::vdev::ApplySetting(&device_, s, &error)) << Narrow(error);
        ASSERT_TRUE(devices_.Plug(device_, &error)) << Narrow(error);
    }
    void Set(std::initializer_list<std::wstring> settings) {
        std::wstring error;
        ASSERT_TRUE(devices_.Set(device_.id, settings, &error)) << Narrow(error);
    }
    void RenderToWav() { Plug({L"render=wav", L"render-wav=" + wav_}); }
    // The user's settings with this device chosen.
    void Settings(uint32_t bufferSize, uint32_t rate, uint8_t lock = 0, uint8_t notify = 0) {
        krt::DriverSettings s = krt::kDefaultSettings;
        s.buffer_size = bufferSize;
        s.sampling_rate = rate;
        s.lock = lock;
        s.notify = notify;
        wcsncpy_s(s.selected, device_.DevicePath().c_str(), _TRUNCATE);
        krt::UniqueRegKey key;  // the installation makes the key; the store only writes values
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, krt::kSettingsKeyPath, 0, nullptr, 0,
                                                 KEY_ALL_ACCESS, nullptr, key.put(), nullptr));
        key.reset();
        ASSERT_TRUE(krt::WriteSettings(s));
    }
    // Create, init and createBuffers, as a host does before start.
    void Prepare(AsioHost& host, bool inputs, bool outputs) {
        ASSERT_EQ(S_OK, host.Create());
        ASSERT_TRUE(host.Init());
        ASSERT_EQ(ASE_OK, host.CreateBuffers(inputs, outputs));
    }
    krt::vdev::DeviceStats Stats() { return devices_.Stats(device_.id); }

    // Settings the driver reads and writes stay in a scratch key of the suite.
    krt::test::RegistrySandbox hkcu_{HKEY_CURRENT_USER, L"streaming_system"};
    krt::ScopedComInit com_{COINIT_APARTMENTTHREADED};
    krt::vdev::LocalDevices devices_;
    krt::vdev::DeviceConfig device_;
    std::wstring wav_;
};

TEST_F(StreamingSystem, LoopbackComesBackBitExactAfterAConstantDelay) {
    Plug();
    struct Case {
        uint32_t rate;
        uint32_t bufferSize;
        long frames;
    } cases[] = {{44100, 30, 133}, {44100, 50, 221}, {44100, 100, 441},
                 {48000, 30, 144}, {48000, 50, 240}, {48000, 100, 480}};
    for (const Case& c : cases) {
        const std::string name = std::to_string(c.rate) + " Hz, " + std::to_string(c.bufferSize) + " tenths of a ms";
        SCOPED_TRACE(name);
        Settings(c.bufferSize, c.rate);
        // A run in which the machine did not let the driver's threads keep up
        // with the device (the device saw a render buffer missing or a capture
        // packet not taken) proves nothing about exactness; such runs are
        // repeated, and still checked for everything else.
        bool judged = false;
        // Runs that kept pace, and those of them whose render endpoint had
        // played more than its primed buffer when the host was first called.
        int pacedRuns = 0;
        int lateRenderStarts = 0;
        for (int attempt = 0; attempt < 5 && !judged; ++attempt) {
            SCOPED_TRACE("attempt " + std::to_string(attempt));
            AsioHost host({});
            const krt::vdev::DeviceStats before = Stats();  // the clock counts for the process's life
            krt::vdev::DeviceStats atFirst;
            host.onFirstSwitch = [&] { atFirst = Stats(); };
            ASSERT_EQ(S_OK, host.Create());
            ASSERT_TRUE(host.Init());
            ASSERT_EQ(c.frames, host.PreferredSize());
            ASSERT_EQ(ASE_OK, host.CreateBuffers(true, true));
            ASSERT_EQ(ASE_OK, host.asio->start());
            host.Run(2000);
            const krt::vdev::DeviceStats running = Stats();
            ASSERT_EQ(ASE_OK, host.asio->stop());
            const uint32_t switches = host.switches();
            EXPECT_EQ(ASE_OK, host.asio->disposeBuffers());
            host.Release();

            // Two seconds of switches, give or take what a loaded machine costs.
            EXPECT_GT(switches, 2000u / (c.bufferSize / 10) / 2);
            EXPECT_EQ(switches, host.bufferSwitchCalls.load());
            // The first wake takes a capture packet and calls nobody.
            EXPECT_GE(atFirst.captureTicks - before.captureTicks, 2u);
            // The render endpoint starts in the wake of the host's first
            // switch, just before it: one period of its primed silence at
            // most, unless the machine stood still in that very wake.
            const auto renderBeforeFirst = atFirst.renderTicks - before.renderTicks;

            const Loopback loopback = AnalyseLoopback(host);
            EXPECT_EQ("", loopback.error);
            // Packets the endpoint dropped before the first switch carried
            // nothing the host played; the pace counts from there.
            const Pace pace = PaceOf(host, c.rate, atFirst, running);
            // Where the device lost frames the position counts them.
            EXPECT_EQ("", host.CheckSequence(!pace.onTime));
            if (!pace.onTime) {
                printf("note: %s: %s, %u jumps in the loopback; run again\n", name.c_str(), pace.Describe().c_str(),
                       loopback.jumps);
                continue;
            }
            ++pacedRuns;
            if (renderBeforeFirst > 1) {
                ++lateRenderStarts;
                printf("note: %s: %u render periods before the first switch; run again\n", name.c_str(),
                       static_cast<unsigned>(renderBeforeFirst));
                continue;
            }
            judged = true;
            EXPECT_TRUE(loopback.exact) << loopback.jumps << " jumps although the run kept pace";
            // The one silent buffer start queues, the queue and the capture
            // packet: a few buffers, never more.
            EXPECT_LE(loopback.delay, static_cast<uint64_t>(6 * c.frames));
            EXPECT_GT(host.inputFrames() - loopback.delay, static_cast<uint64_t>(c.rate));
        }
        // A stall in the start-up wake is the machine's; a render endpoint
        // that starts early in every run that kept pace is the driver's.
        EXPECT_FALSE(pacedRuns > 0 && lateRenderStarts == pacedRuns)
            << "the render endpoint started before the host's first switch in every run that kept pace";
        if (!judged) printf("note: %s: no run kept pace; exactness not judged\n", name.c_str());
    }
}

TEST_F(StreamingSystem, OutputsOnlyArePacedByTheRenderEndpoint) {
    struct Case {
        uint32_t rate;
        const wchar_t* rounding;
        bool sizesMatch;
        // An endpoint that rounds the period down is initialised once more with
        // the period rounded up: its buffer is the host's length too.
    } cases[] = {{48000, L"nearest", true}, {44100, L"floor", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(Narrow(c.rounding));
        Plug({std::wstring(L"rounding=") + c.rounding});
        RenderToWav();
        Settings(50, c.rate);
        uint64_t ticks = 0;
        Pace pace;
        long frames = 0;
        {
            AsioHost host({});
            Prepare(host, false, true);
            frames = host.frames();
            const krt::vdev::DeviceStats before = Stats();
            ASSERT_EQ(ASE_OK, host.asio->start());
            ASSERT_TRUE(host.WaitSwitches(50));
            host.Run(500);
            const krt::vdev::DeviceStats running = Stats();
            ASSERT_EQ(ASE_OK, host.asio->stop());
            ticks = running.renderTicks - before.renderTicks;
            pace = PaceOf(host, c.rate, before, running);
            const uint32_t switches = host.switches();
            EXPECT_EQ("", host.CheckSequence());
            // One buffer per buffer the endpoint takes: neither a spinning
            // loop nor a stalled one.
            EXPECT_LE(switches, ticks + 3);
            EXPECT_GE(switches + 3, ticks / 2);
            host.Release();
        }
        DWORD rate = 0;
        const std::vector<int16_t> played = LoadRendered(wav_, &rate);
        EXPECT_EQ(c.rate, rate);
        ASSERT_GE(played.size(), static_cast<size_t>(ticks) * 2);
        if (c.sizesMatch) {
            // What the endpoint played is the host's signal; when every
            // buffer came in time, after one silent buffer and without a gap
            // up to the silence that follows the stop.
            const uint64_t frameCount = played.size() / 2;
            const Loopback out = AnalyseSignal(played, 0, frameCount);
            EXPECT_EQ("", out.error);
            uint64_t end = frameCount;
            while (end > 0 && played[2 * (end - 1)] == 0 && played[2 * (end - 1) + 1] == 0) --end;
            const Loopback body = AnalyseSignal(played, 0, end);
            if (pace.onTime) {
                EXPECT_TRUE(body.exact) << body.jumps << " jumps although the run kept pace";
                EXPECT_EQ(static_cast<uint64_t>(frames), body.delay);
                EXPECT_GT(end - body.delay, static_cast<uint64_t>(c.rate) / 4);
            } else {
                printf("note: outputs only: %s; exactness not judged\n", pace.Describe().c_str());
            }
        } else {
            // A host buffer that does not match the endpoint's is not played.
            EXPECT_EQ(0u, CountNonZero(played, 0, played.size()));
        }
    }
}

TEST_F(StreamingSystem, InputsOnlyDeliverTheDeviceSignalWithoutWaitingForOutputReady) {
    Plug({L"capture=sine", L"sine-hz=997"});
    Settings(100, 48000);
    AsioHost::Options options;
    options.callOutputReady = false;
    AsioHost host(options);
    Prepare(host, true, false);
    const krt::vdev::DeviceStats before = Stats();
    ASSERT_EQ(ASE_OK, host.asio->start());
    ASSERT_TRUE(host.WaitSwitches(100));
    const uint32_t switches = host.switches();
    const krt::vdev::DeviceStats running = Stats();  // the capture endpoint runs on after stop
    ASSERT_EQ(ASE_OK, host.asio->stop());
    EXPECT_EQ("", host.CheckSequence());
    EXPECT_EQ(0u, running.renderTicks) << "no render stream";
    // The first packet was taken without a switch.
    EXPECT_LE(switches + 1, running.captureTicks);

    // Which device frame the first recorded input is: the host's first
    // buffer follows the packet the first wake took.
    const std::vector<int16_t>& in = host.inputs();
    const uint64_t frames = host.inputFrames();
    int64_t origin = -1;
    for (uint64_t p = 0; p < 8 && origin < 0; ++p) {
        const uint64_t start = running.captureStartFrame + p * static_cast<uint64_t>(host.frames());
        bool same = true;
        for (uint64_t i = 0; i < 64 && same; ++i) same = in[2 * i] == Sine(start + i, 997.0, 48000);
        if (same) origin = static_cast<int64_t>(start);
    }
    ASSERT_GE(origin, 0) << "the inputs do not carry the device's sine";
    // Nothing lost, nothing repeated: unless the machine kept the streaming
    // thread from taking a packet in time (the device then drops one).
    const uint64_t late = running.captureOverruns - before.captureOverruns;
    if (late != 0) {
        printf("note: inputs only: %llu late periods on this machine; exactness not judged\n",
               static_cast<unsigned long long>(late));
        return;
    }
    EXPECT_EQ(running.captureStartFrame + static_cast<uint64_t>(host.frames()), static_cast<uint64_t>(origin));
    // Every packet reached the host, less the one the first wake took, the
    // (at most two) the endpoint holds, and one that may have come while
    // the counters were read.
    EXPECT_GE(switches + 4, running.captureTicks);
    size_t bad = 0;
    for (uint64_t i = 0; i < frames; ++i) {
        const int16_t want = Sine(static_cast<uint64_t>(origin) + i, 997.0, 48000);
        bad += in[2 * i] != want || in[2 * i + 1] != want ? 1 : 0;
    }
    EXPECT_EQ(0u, bad) << "of " << frames << " frames";
}

TEST_F(StreamingSystem, AHostThatNeverCallsOutputReadyStillStreamsAndStops) {
    Plug();
    Settings(50, 48000);
    AsioHost::Options options;
    options.callOutputReady = false;
    AsioHost host(options);
    Prepare(host, true, true);
    ASSERT_EQ(ASE_OK, host.asio->start());
    ASSERT_TRUE(host.WaitSwitches(100));
    ASSERT_EQ(ASE_OK, host.asio->stop());
    EXPECT_EQ("", host.CheckSequence());
    EXPECT_EQ("", AnalyseLoopback(host).error) << "its output is still what it wrote";
    EXPECT_EQ(ASE_OK, host.asio->disposeBuffers());
}

TEST_F(StreamingSystem, TheLongestBufferStreamsAndAHandEditedRateIsNoOverflow) {
    Plug();
    Settings(200, 48000);
    {
        AsioHost host({});
        Prepare(host, true, true);
        EXPECT_EQ(960, host.frames());
        ASSERT_EQ(ASE_OK, host.asio->start());
        ASSERT_TRUE(host.WaitSwitches(40));
        ASSERT_EQ(ASE_OK, host.asio->stop());
        EXPECT_EQ("", host.CheckSequence());
        EXPECT_EQ("", AnalyseLoopback(host).error);
    }
    // 20 ms at a rate the settings program never writes: the rate is taken
    // as the settings program shows it, 44.1 kHz, and buffers of the length
    // it would have had (which would not fit the channel blocks) are refused.
    Settings(200, 192000);
    AsioHost host({});
    ASSERT_EQ(S_OK, host.Create());
    ASSERT_TRUE(host.Init());
    EXPECT_EQ(882, host.PreferredSize());
    EXPECT_EQ(ASE_InvalidMode, host.CreateBuffers(true, true, 3840));
    EXPECT_EQ(ASE_NotPresent, host.asio->start());
}

TEST_F(StreamingSystem, FailedBufferCallsCostABufferAndStreamingGoesOn) {
    Plug();
    Settings(50, 48000);
    AsioHost host({});
    Prepare(host, true, true);
    ASSERT_EQ(ASE_OK, host.asio->start());
    ASSERT_TRUE(host.WaitSwitches(20));
    std::wstring error;
    ASSERT_TRUE(devices_.Fault(device_.id, L"getbuffer-fail", 6, &error)) << Narrow(error);
    devices_.Flush();
    const uint32_t after = host.switches();
    ASSERT_TRUE(host.WaitSwitches(after + 50));
    ASSERT_EQ(ASE_OK, host.asio->stop());
    // The packets a failed call left waiting are passed over, so that the
    // input is not a buffer late from then on: the position counts them.
    EXPECT_EQ("", host.CheckSequence(true));
}

TEST_F(StreamingSystem, TimeInfoModeReportsPositionsAndTheTimeCode) {
    Plug();
    Settings(50, 48000);
    AsioHost::Options options;
    options.timeInfo = true;
    options.timeCode = true;
    AsioHost host(options);
    Prepare(host, true, true);
    ASSERT_EQ(ASE_OK, host.asio->start());
    ASSERT_TRUE(host.WaitSwitches(100));
    ASSERT_EQ(ASE_OK, host.asio->stop());
    EXPECT_EQ(0u, host.bufferSwitchCalls.load());
    EXPECT_EQ(host.switches(), host.timeInfoCalls.load());
    EXPECT_EQ("", host.CheckSequence());
    uint64_t lastTime = 0;
    for (uint32_t i = 0; i < host.recorded(); ++i) {
        const krt::test::SwitchRecord& r = host.record(i);
        SCOPED_TRACE("switch " + std::to_string(i));
        ASSERT_TRUE(r.timeInfo);
        EXPECT_EQ(7u, r.infoFlags);
        EXPECT_EQ(48000.0, r.infoRate);
        EXPECT_EQ(r.positionLow + 28800000ul, r.timeCodeLow);
        EXPECT_EQ(0u, r.timeCodeHigh);
        EXPECT_EQ(3u, r.timeCodeFlags);
        EXPECT_GT(r.systemTime, 0u);
        EXPECT_GE(r.systemTime, lastTime);
        lastTime = r.systemTime;
    }
    EXPECT_EQ("", AnalyseLoopback(host).error);
}

TEST_F(StreamingSystem, CreateBuffersRefusesBadRequestsAndAsksForOneResetAtMost) {
    Plug();
    Settings(50, 44100);
    AsioHost host({});
    ASSERT_EQ(S_OK, host.Create());
    ASSERT_TRUE(host.Init());
    ASSERT_EQ(221, host.PreferredSize());

    ASIOCallbacks noMessage = host.callbacks;
    noMessage.asioMessage = nullptr;
    auto infos = [](std::initializer_list<std::pair<ASIOBool, long>> channels) {
        std::vector<ASIOBufferInfo> list;
        for (const auto& c : channels) {
            ASIOBufferInfo info = {};
            info.isInput = c.first;
            info.channelNum = c.second;
            list.push_back(info);
        }
        return list;
    };
    std::vector<ASIOBufferInfo> good = infos({{ASIOTrue, 0}, {ASIOTrue, 1}, {ASIOFalse, 0}, {ASIOFalse, 1}});
    std::vector<ASIOBufferInfo> five =
        infos({{ASIOTrue, 0}, {ASIOTrue, 1}, {ASIOFalse, 0}, {ASIOFalse, 1}, {ASIOFalse, 1}});
    std::vector<ASIOBufferInfo> twice = infos({{ASIOTrue, 0}, {ASIOTrue, 0}});
    std::vector<ASIOBufferInfo> third = infos({{ASIOTrue, 2}});
    std::vector<ASIOBufferInfo> negative = infos({{ASIOFalse, -1}});
    struct Case {
        const char* what;
        ASIOBufferInfo* list;
        long count;
        long frames;
        ASIOCallbacks* callbacks;
        ASIOError expected;
    } cases[] = {
        {"no records", good.data(), 0, 221, &host.callbacks, ASE_InvalidParameter},
        {"null records", nullptr, 4, 221, &host.callbacks, ASE_InvalidParameter},
        {"five records", five.data(), 5, 221, &host.callbacks, ASE_InvalidParameter},
        {"null callbacks", good.data(), 4, 221, nullptr, ASE_InvalidParameter},
        {"no asioMessage", good.data(), 4, 221, &noMessage, ASE_InvalidParameter},
        {"one frame below 3 ms", good.data(), 4, 132, &host.callbacks, ASE_InvalidMode},
        {"below the minimum", good.data(), 4, 43, &host.callbacks, ASE_InvalidMode},
        {"above the maximum", good.data(), 4, 883, &host.callbacks, ASE_InvalidMode},
        {"a channel twice", twice.data(), 2, 221, &host.callbacks, ASE_InvalidMode},
        {"input 2", third.data(), 1, 221, &host.callbacks, ASE_InvalidMode},
        {"output -1", negative.data(), 1, 221, &host.callbacks, ASE_InvalidMode},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, host.CreateBuffersRaw(c.list, c.count, c.frames, c.callbacks)) << c.what;
        EXPECT_EQ(ASE_NotPresent, host.asio->start()) << c.what << ": no buffers, nothing to start";
    }
    EXPECT_EQ(1u, host.resetRequests.load()) << "one reset request for the wrong sizes, however many";

    // The driver is still usable: a correct request streams.
    ASSERT_EQ(ASE_OK, host.CreateBuffers(true, true));
    ASSERT_EQ(ASE_OK, host.asio->start());
    ASSERT_TRUE(host.WaitSwitches(20));
    ASSERT_EQ(ASE_OK, host.asio->stop());
    EXPECT_EQ("", host.CheckSequence());
    EXPECT_EQ(1u, host.resetRequests.load());
}

TEST_F(StreamingSystem, TooShortABufferSettingStreamsAtThePeriodFloor) {
    Plug({L"capture=sine"});
    Settings(20, 48000);
    AsioHost host({});
    ASSERT_EQ(S_OK, host.Create());
    ASSERT_TRUE(host.Init());
    ASSERT_EQ(144, host.PreferredSize()) << "a 2.0 ms setting is offered as the 3 ms floor";
    ASSERT_EQ(ASE_OK, host.CreateBuffers(true, true));
    ASSERT_EQ(ASE_OK, host.asio->start());
    ASSERT_TRUE(host.WaitSwitches(200));
    ASSERT_EQ(ASE_OK, host.asio->stop());
    EXPECT_EQ("", host.CheckSequence());
    EXPECT_NE(0u, CountNonZero(host.inputs(), 0, static_cast<size_t>(host.inputFrames()) * 2))
        << "the device's sine reaches the host";
    host.Release();
}

TEST_F(StreamingSystem, ADeviceThatOnlyRunsAt48000StreamsSilenceForA44100Host) {
    Plug({L"rates=48000", L"capture=sine"});
    RenderToWav();
    Settings(50, 44100);
    {
        AsioHost host({});
        Prepare(host, true, true);
        EXPECT_EQ(221, host.frames());
        ASSERT_EQ(ASE_OK, host.asio->start());
        ASSERT_TRUE(host.WaitSwitches(200));
        ASIOSampleRate rate = 0;
        EXPECT_EQ(ASE_OK, host.asio->getSampleRate(&rate));
        EXPECT_EQ(44100.0, rate) << "the host keeps its clock";
        ASSERT_EQ(ASE_OK, host.asio->stop());
        EXPECT_EQ("", host.CheckSequence());
        EXPECT_EQ(0u, CountNonZero(host.inputs(), 0, static_cast<size_t>(host.inputFrames()) * 2));
        host.Release();
    }
    DWORD rate = 0;
    const std::vector<int16_t> played = LoadRendered(wav_, &rate);
    EXPECT_EQ(48000u, rate) << "the streams run at the rate the device accepts";
    EXPECT_GT(played.size(), 100u * 240 * 2);
    EXPECT_EQ(0u, CountNonZero(played, 0, played.size()));
}

TEST_F(StreamingSystem, SetSampleRateWhileRunningIsLeftPendingForTheHostsReset) {
    Plug();
    Settings(50, 44100);
    PanelWindow panel;
    ASSERT_TRUE(panel.ok());
    AsioHost host({});
    Prepare(host, true, true);
    const krt::vdev::DeviceStats atStart = Stats();
    ASSERT_EQ(ASE_OK, host.asio->start());
    ASSERT_TRUE(host.WaitSwitches(20));

    EXPECT_EQ(ASE_OK, host.asio->setSampleRate(48000.0));
    ASIOSampleRate rate = 0;
    EXPECT_EQ(ASE_OK, host.asio->getSampleRate(&rate));
    EXPECT_EQ(48000.0, rate);
    EXPECT_EQ(1u, host.rateChanges.load());
    EXPECT_EQ(48000.0, host.lastRate.load());
    // The buffers stay: the host is asked to start over, a moment later.
    EXPECT_TRUE(WaitUntil([&] { return host.resetRequests.load() == 1; }, 10000));
    krt::DriverSettings stored{};
    ASSERT_TRUE(krt::ReadSettings(stored));
    EXPECT_EQ(48000u, stored.sampling_rate);
    EXPECT_EQ(50u, stored.buffer_size);
    EXPECT_EQ(device_.DevicePath(), std::wstring(stored.selected));
    EXPECT_EQ(1, panel.Count("rate 48000"));
    EXPECT_TRUE(WaitUntil([&] { return panel.CountPrefix("reset ") == 1; }, 10000));

    // The audio runs on at the old rate until the host resets; back at the
    // running rate, the host's last request is what stands.
    const uint32_t before = host.switches();
    ASSERT_TRUE(host.WaitSwitches(before + 20));
    EXPECT_EQ(ASE_OK, host.asio->setSampleRate(44100.0)) << "the running rate";
    EXPECT_EQ(ASE_OK, host.asio->getSampleRate(&rate));
    EXPECT_EQ(44100.0, rate);
    EXPECT_EQ(2u, host.rateChanges.load());
    EXPECT_EQ(44100.0, host.lastRate.load());
    ASSERT_TRUE(krt::ReadSettings(stored));
    EXPECT_EQ(44100u, stored.sampling_rate);
    const uint32_t after = host.switches();
    ASSERT_TRUE(host.WaitSwitches(after + 20));
    const krt::vdev::DeviceStats running = Stats();
    ASSERT_EQ(ASE_OK, host.asio->stop());
    // A machine that stood still in the run lost frames, and the position
    // counts them.
    EXPECT_EQ("", host.CheckSequence(!PaceOf(host, 44100.0, atStart, running).onTime));
    EXPECT_EQ(1u, host.resetRequests.load());
    EXPECT_EQ(2, panel.CountPrefix("rate "));
    EXPECT_EQ(1, panel.CountPrefix("reset "));
}

// Closes every drop-out box that shows up until `done` is set; counts them.
// A box is told apart by its window: under Xvfb, Wine takes a closed box down
// only after a while (docs/testing.md), and all that time it is the same box.
// Finishing waits for the last box to be gone, so that the next test does
// not count it.
class BoxCloser {
public:
    BoxCloser()
        : thread_([this] {
              HWND last = nullptr;
              for (;;) {
                  HWND box = FindDropOutBox();
                  if (done_.load() && (box == nullptr || ++lingering_ > 2000)) return;
                  if (box != nullptr && box != last) {
                      ++seen_;
                      last = box;
                      PostMessageW(box, WM_COMMAND, IDOK, 0);
                  }
                  Sleep(5);
              }
          }) {}
    ~BoxCloser() { Finish(); }
    BoxCloser(const BoxCloser&) = delete;
    BoxCloser& operator=(const BoxCloser&) = delete;
    void Finish() {
        done_ = true;
        if (thread_.joinable()) thread_.join();
    }
    uint32_t seen() const { return seen_.load(); }

private:
    std::atomic<bool> done_{false};
    std::atomic<uint32_t> seen_{0};
    uint32_t lingering_ = 0;  // polls since done, while a box is still there
    std::thread thread_;
};

TEST_F(StreamingSystem, ALateClockIsADropOutWithOneResetRequestAndABoxOnlyWhenAskedFor) {
    for (uint8_t notify : {0, 1}) {
        SCOPED_TRACE(notify ? "notify" : "no notify");
        Plug({L"late=0"});
        Settings(50, 48000, 0, notify);
        AsioHost host({});
        Prepare(host, true, true);
        BoxCloser closer;
        ASSERT_EQ(ASE_OK, host.asio->start());
        ASSERT_TRUE(host.WaitSwitches(50));
        Set({L"late=30"});
        ASSERT_TRUE(WaitUntil([&] { return host.resetRequests.load() > 0; }, 10000));
        if (notify) {
            // The box shows again at a later drop-out once the last is
            // closed. Making the clock late makes one drop-out: the held-back
            // event comes 30 ms late, and from then on the events come two at
            // a time, two periods apart, a gap at the threshold, not past it.
            // So later drop-outs are made anew (on time, then late again)
            // until the first box is gone (under Xvfb Wine takes it down only
            // after a while) and a second one has shown.
            ASSERT_TRUE(WaitUntil([&] { return closer.seen() >= 1; }, 10000));
            const unsigned episodes = 40 * krt::test::TimeScale();
            for (unsigned episode = 0; episode < episodes && closer.seen() < 2; ++episode) {
                Set({L"late=0"});
                host.Run(100);
                Set({L"late=30"});
                WaitUntil([&] { return closer.seen() >= 2; }, 300);
            }
        } else {
            host.Run(500);
        }
        Set({L"late=0"});
        ASSERT_EQ(ASE_OK, host.asio->stop());
        closer.Finish();
        EXPECT_EQ(1u, host.resetRequests.load());
        if (notify) {
            EXPECT_GE(closer.seen(), 2u);
        } else {
            EXPECT_EQ(0u, closer.seen());
        }
        host.Release();
    }
}

// A stall of the device's clock (its missed periods follow at once) is a late
// period; the host here leaves the reset request it brings unanswered. Once
// it is over, the signal comes back after the same round trip as before it,
// not a buffer or two later for the rest of the stream.
TEST_F(StreamingSystem, AfterAStallTheRoundTripIsTheOneBeforeIt) {
    // A real device's delay: what the driver reports beyond one buffer each way.
    Plug({L"loopback-delay=device"});
    struct Case {
        uint32_t rate;
        uint32_t bufferSize;
    } cases[] = {{48000, 50}, {44100, 30}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.bufferSize) + " tenths of a ms");
        Settings(c.bufferSize, c.rate);
        // A busy machine may stall the stream once more by itself; a driver
        // that drifts does so in every run, one that recovers in none. A run
        // that drifted is repeated; the case fails when every run did.
        std::string drifted;
        bool recovered = false;
        for (int attempt = 0; attempt < 3 && !recovered; ++attempt) {
            AsioHost host({});
            Prepare(host, true, true);
            ASSERT_EQ(ASE_OK, host.asio->start());
            host.Run(1000);
            std::wstring error;
            ASSERT_TRUE(devices_.Fault(device_.id, L"stall", 20, &error)) << Narrow(error);
            host.Run(1000);
            ASSERT_EQ(ASE_OK, host.asio->stop());
            EXPECT_EQ(ASE_OK, host.asio->disposeBuffers());
            host.Release();

            const std::vector<int16_t>& in = host.inputs();
            const size_t frames = std::min<size_t>(host.inputFrames(), in.size() / 2);
            std::vector<int16_t> left(frames);
            for (size_t i = 0; i < frames; ++i) left[i] = in[2 * i];
            const krt::host::LoopbackResult r = krt::host::CheckLoopback(left.data(), frames, 0);
            const uint64_t after = r.resyncs != 0 ? r.lastDelayFrames : r.delayFrames;
            const int64_t drift = static_cast<int64_t>(after) - static_cast<int64_t>(r.delayFrames);
            recovered = r.signalFound && std::llabs(drift) <= 4;
            if (!recovered) {
                drifted = r.signalFound
                              ? "round trip " + std::to_string(r.delayFrames) + " frames before the stall, " +
                                    std::to_string(after) + " after (" + std::to_string(r.resyncs) + " re-syncs)"
                              : "the signal did not come back";
                printf("note: attempt %d: %s\n", attempt, drifted.c_str());
            }
        }
        EXPECT_TRUE(recovered) << drifted;
    }
}

TEST_F(StreamingSystem, WithOutputsOnlyALateClockIsNoDropOut) {
    Plug({L"late=30"});
    Settings(50, 48000, 0, 1);
    AsioHost host({});
    Prepare(host, false, true);
    BoxCloser closer;
    ASSERT_EQ(ASE_OK, host.asio->start());
    ASSERT_TRUE(host.WaitSwitches(60));
    ASSERT_EQ(ASE_OK, host.asio->stop());
    closer.Finish();
    EXPECT_EQ(0u, closer.seen());
    EXPECT_EQ(0u, host.resetRequests.load());
    EXPECT_EQ("", host.CheckSequence());
}

// The driver stops, and asks the host once for a reset: a host left waiting
// for callbacks that never come learns that the device is gone.
TEST_F(StreamingSystem, RemovingTheDeviceStopsTheDriverAndAsksForAReset) {
    Plug();
    Settings(50, 48000);
    AsioHost host({});
    Prepare(host, true, true);
    ASSERT_EQ(ASE_OK, host.asio->start());
    ASSERT_TRUE(host.WaitSwitches(20));
    ASSERT_TRUE(devices_.Unplug(device_.id));
    devices_.Flush();  // the session notifications have run; the driver stops on a thread of its own
    EXPECT_TRUE(WaitUntil(
        [&] {
            const uint32_t before = host.switches();
            Sleep(200);
            return before == host.switches();
        },
        10000))
        << "callbacks went on after the device was removed";
    EXPECT_TRUE(WaitUntil([&] { return host.resetRequests.load() == 1u; }, 10000)) << "the host was not told";
    EXPECT_EQ(ASE_NotPresent, host.asio->stop()) << "the driver had stopped itself";
    EXPECT_EQ(1u, host.resetRequests.load());
    EXPECT_EQ(ASE_OK, host.asio->disposeBuffers());
    host.Release();
}

TEST_F(StreamingSystem, AFormatChangeAsksForOneResetAndTheDriverKeepsRunning) {
    Plug();
    Settings(50, 48000);
    {
        AsioHost host({});
        Prepare(host, true, true);
        ASSERT_EQ(ASE_OK, host.asio->start());
        ASSERT_TRUE(host.WaitSwitches(20));
        std::wstring error;
        ASSERT_TRUE(devices_.Fault(device_.id, L"disconnect", 2 /* DisconnectReasonFormatChanged */, &error))
            << Narrow(error);
        devices_.Flush();
        // The notification only signals; the driver's own thread asks.
        EXPECT_TRUE(WaitUntil([&] { return host.resetRequests.load() != 0; }, 10000));
        Sleep(200);
        EXPECT_EQ(1u, host.resetRequests.load()) << "both streams' sessions went; one request";
        EXPECT_EQ(ASE_OK, host.asio->stop()) << "the driver was still running";
        EXPECT_EQ(ASE_OK, host.asio->disposeBuffers());
        host.Release();
    }
    // The host's answer to the request: a new driver object, which streams.
    AsioHost again({});
    Prepare(again, true, true);
    ASSERT_EQ(ASE_OK, again.asio->start());
    ASSERT_TRUE(again.WaitSwitches(50));
    ASSERT_EQ(ASE_OK, again.asio->stop());
    EXPECT_EQ("", again.CheckSequence());
    // No request of its own, unless the machine stood still for a drop-out
    // (two buffers, 10 ms here), which asks for one as it should.
    const double gap = again.LongestGapMs();
    if (gap >= 10.0) {
        printf("note: a %.1f ms gap between two switches, a drop-out: %u reset requests\n", gap,
               again.resetRequests.load());
    } else {
        EXPECT_EQ(0u, again.resetRequests.load()) << "the longest gap between switches was " << gap << " ms";
    }
}

TEST_F(StreamingSystem, StopStartStopBeginsAgainAtPositionZero) {
    Plug();
    Settings(50, 48000);
    AsioHost host({});
    Prepare(host, true, true);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        host.ResetRecording();
        krt::vdev::DeviceStats atFirst;
        host.onFirstSwitch = [&] { atFirst = Stats(); };
        ASSERT_EQ(ASE_OK, host.asio->start());
        EXPECT_EQ(ASE_NotPresent, host.asio->start()) << "already running";
        ASSERT_TRUE(host.WaitSwitches(200));
        const krt::vdev::DeviceStats running = Stats();
        ASSERT_EQ(ASE_OK, host.asio->stop());
        EXPECT_EQ(ASE_NotPresent, host.asio->stop());
        EXPECT_EQ("", host.CheckSequence());
        // After a restart the render queue and endpoint start empty, but the
        // capture endpoint, which ran on, first delivers the packets it
        // kept: the run's signal may come after a stretch of silence or of
        // the last run's signal, which must then be in order too.
        uint64_t begin = 0, firstPlayed = 0;
        ASSERT_TRUE(FindSignalStart(host, 4 * static_cast<uint64_t>(host.frames()), &begin, &firstPlayed));
        if (run == 0) {
            EXPECT_EQ(0u, firstPlayed);
        } else {
            const std::string before = AnalyseSignal(host.inputs(), 0, begin).error;
            EXPECT_TRUE(before.empty() || before == "nothing came back on the inputs")
                << before << " (before the new run's signal)";
        }
        const Loopback loopback = AnalyseSignal(host.inputs(), begin, host.inputFrames(), firstPlayed);
        EXPECT_EQ("", loopback.error);
        const Pace pace = PaceOf(host, 48000, atFirst, running);
        if (pace.onTime) {
            EXPECT_TRUE(loopback.exact) << loopback.jumps << " jumps although the run kept pace";
        } else {
            printf("note: stop/start: %s; exactness not judged\n", pace.Describe().c_str());
        }
    }
}

TEST_F(StreamingSystem, HundredsOfCyclesLeaveNoHandlesOrThreadsBehind) {
    Plug();
    Settings(50, 48000);
    // A first round brings up what lives for the process (COM, the device clock).
    {
        AsioHost host({});
        Prepare(host, true, true);
        ASSERT_EQ(ASE_OK, host.asio->start());
        ASSERT_TRUE(host.WaitSwitches(5));
        ASSERT_EQ(ASE_OK, host.asio->stop());
    }
    const DWORD handles = HandleCount();
    const DWORD threads = ThreadCount();
    ASSERT_GT(handles, 0u);
    ASSERT_GT(threads, 0u);
    {
        AsioHost host({});
        Prepare(host, true, true);
        for (int i = 0; i < 300; ++i) {
            host.ResetRecording();
            ASSERT_EQ(ASE_OK, host.asio->start()) << i;
            ASSERT_TRUE(host.WaitSwitches(1)) << i;
            ASSERT_EQ(ASE_OK, host.asio->stop()) << i;
        }
    }
    for (int i = 0; i < 200; ++i) {
        AsioHost host({});
        Prepare(host, true, true);
        ASSERT_EQ(ASE_OK, host.asio->start()) << i;
        ASSERT_EQ(ASE_OK, host.asio->stop()) << i;
    }
    // Room for what the system itself may hold on to; a leak per cycle would
    // show in the hundreds.
    EXPECT_LE(HandleCount(), handles + 20);
    EXPECT_LE(ThreadCount(), threads + 3);
}

}  // namespace
