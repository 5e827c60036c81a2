// krthost.exe against the real driver, registered with regsvr32 the way the
// installer registers it, and the simulated device installed machine-wide with
// krtvdev.exe: three programs in three processes that meet only through COM,
// the registry and the named events, as on a user's machine. The prefix is left
// as it was found: the driver's registration, the simulator's and the user's
// driver settings are put back.
#include "shared/panel_link.h"
#include "shared/registry_value.h"
#include "shared/settings_store.h"
#include "shared/streaming_record.h"
#include "shared/win_raii.h"
#include "tests/support/run_process.h"
#include "tests/support/test_paths.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

const wchar_t kDriverName[] = L"KORU T Series ASIO";
const wchar_t kDriverClassKey[] = L"CLSID\\{3D7B1E06-92A4-4C5E-B8F1-6E20A9C47D35}\\InprocServer32";
const wchar_t kAsioKey[] = L"SOFTWARE\\ASIO";
const wchar_t kEnumeratorKey[] = L"SOFTWARE\\Classes\\CLSID\\{BCDE0395-E52F-467C-8E3D-C4579291692E}\\InprocServer32";
const wchar_t kSettingsKey[] = L"SOFTWARE\\KORU\\T Series ASIO";
// Not the simulator's default ids, so that nothing here meets another suite's devices.
const wchar_t kDevice[] = L"hs1";

// krthost's exit codes (tools/host/cli_args.h), as a script sees them.
constexpr DWORD kExitOk = 0;
constexpr DWORD kExitRefused = 4;
constexpr DWORD kExitDeviceLost = 7;

// The driver's buffer length in these runs, in tenths of a millisecond: 20 ms,
// the longest the settings program offers. Wine gives the audio threads no
// real-time scheduling and the test machine may be busy; the longest period
// leaves the most room before an interval counts as a gap (30 ms) and before
// the driver itself calls it a drop-out (40 ms).
constexpr uint32_t kBufferSetting = 200;
// A run whose timing a busy machine disturbed (a gap, or a drop-out the driver
// answered with a reset) proves nothing about the audio path; it is tried again
// this many times in all. A run that was not disturbed must pass outright.
// Five, not three: on a clean clone's fresh prefix three runs in a row can
// have a gap on an otherwise idle machine, the device's events held back
// while the Wine server saves a changed registry branch (it answers nothing
// meanwhile), which the fixture's registry changes bring about every 30
// seconds (docs/realtime-priority.md has the figures).
constexpr int kAttempts = 5;

std::wstring Quoted(const std::wstring& s) { return L"\"" + s + L"\""; }

// A program started with its stdout and stderr collected into one text.
class Program : public krt::test::CapturedProcess {
public:
    bool Start(const std::wstring& exe, const std::wstring& args) {
        return CapturedProcess::Start(Quoted(exe) + L" " + args);
    }
};

struct Result {
    bool ended = false;
    DWORD exitCode = 0xFFFFFFFF;
    std::string out;
};

Result RunProgram(const std::wstring& exe, const std::wstring& args, DWORD timeoutMs = 120000) {
    Result r;
    Program p;
    if (!p.Start(exe, args)) return r;
    // A program's start is what an emulated CPU makes many times slower.
    r.ended = p.Wait(timeoutMs * krt::test::TimeScale());
    r.exitCode = p.exitCode();
    r.out = p.out();
    return r;
}

Result Krtvdev(const std::wstring& args) { return RunProgram(krt::test::BinPath(L"krtvdev.exe"), args); }

std::wstring Regsvr32() {
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    return std::wstring(system) + L"\\regsvr32.exe";
}

std::wstring HostExe() { return krt::test::BinPath(L"krthost.exe"); }

std::wstring TempFile(const wchar_t* name) {
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    std::wstring path = std::wstring(dir) + name;
    DeleteFileW(path.c_str());
    return path;
}

std::string ReadText(const std::wstring& path) {
    std::ifstream f(path.c_str(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The number after `"key": ` in krthost's JSON report (its first occurrence).
double JsonNumber(const std::string& json, const std::string& key) {
    size_t at = json.find("\"" + key + "\": ");
    if (at == std::string::npos) return -1;
    return std::strtod(json.c_str() + at + key.size() + 4, nullptr);
}

// Timing, not the audio path, went wrong in this run: gaps, or more resets
// than the test itself caused.
bool DisturbedByTiming(const std::string& report, double resetsCaused) {
    return JsonNumber(report, "gaps") > 0 || JsonNumber(report, "resets") > resetsCaused;
}

std::wstring StringValue(HKEY root, const wchar_t* key, const wchar_t* name) {
    wchar_t text[MAX_PATH] = {};
    return krt::ReadStringValue(root, key, name, text, MAX_PATH) == krt::RegRead::Ok ? std::wstring(text)
                                                                                     : std::wstring();
}

bool KeyExists(HKEY root, const wchar_t* path) {
    krt::UniqueRegKey key;
    return RegOpenKeyExW(root, path, 0, KEY_READ, key.put()) == ERROR_SUCCESS;
}

// Every value of one key, to be put back exactly.
class SavedKey {
public:
    SavedKey(HKEY root, const wchar_t* path) : root_(root), path_(path) {
        krt::UniqueRegKey key;
        existed_ = RegOpenKeyExW(root, path, 0, KEY_READ, key.put()) == ERROR_SUCCESS;
        for (DWORD i = 0; existed_; ++i) {
            wchar_t name[256];
            DWORD nameLength = 256, type = 0;
            std::vector<BYTE> data(4096);
            DWORD bytes = static_cast<DWORD>(data.size());
            if (RegEnumValueW(key.get(), i, name, &nameLength, nullptr, &type, data.data(), &bytes) != ERROR_SUCCESS)
                break;
            data.resize(bytes);
            values_.push_back({name, type, std::move(data)});
        }
    }
    void Restore() const {
        RegDeleteTreeW(root_, path_.c_str());
        RegDeleteKeyW(root_, path_.c_str());
        if (!existed_) return;
        krt::UniqueRegKey key;
        if (RegCreateKeyExW(root_, path_.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, key.put(), nullptr) !=
            ERROR_SUCCESS)
            return;
        for (const auto& v : values_)
            RegSetValueExW(key.get(), v.name.c_str(), 0, v.type, v.data.data(), static_cast<DWORD>(v.data.size()));
    }

private:
    struct Value {
        std::wstring name;
        DWORD type;
        std::vector<BYTE> data;
    };
    HKEY root_;
    std::wstring path_;
    bool existed_ = false;
    std::vector<Value> values_;
};

// Waits until a driver in another process has started streaming (it raises
// the named streaming event in start) or `program` has ended.
// The time allowed is widened where an emulated CPU starts programs slowly.
bool WaitUntilStreaming(const Program& program, DWORD timeoutMs) {
    const DWORD until = GetTickCount() + timeoutMs * krt::test::TimeScale();
    while (static_cast<int>(until - GetTickCount()) > 0 && program.Running()) {
        krt::UniqueHandle streaming(OpenEventW(SYNCHRONIZE, FALSE, krt::kStreamingEventName));
        if (streaming && WaitForSingleObject(streaming.get(), 0) == WAIT_OBJECT_0) return true;
        Sleep(50);
    }
    return false;
}

class HostSystem : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ready_ = false;
        const std::wstring enumerator = StringValue(HKEY_LOCAL_MACHINE, kEnumeratorKey, nullptr);
        if (enumerator.find(L"krtvdev") != std::wstring::npos) {
            ADD_FAILURE() << "the simulated device is installed already (a previous run or scripts/demo left it): "
                             "run krtvdev uninstall";
            return;
        }
        previousDriver_ = StringValue(HKEY_CLASSES_ROOT, kDriverClassKey, nullptr);
        asioKeyExisted_ = KeyExists(HKEY_LOCAL_MACHINE, kAsioKey);

        Result reg = RunProgram(Regsvr32(), L"/s " + Quoted(krt::test::BinPath(L"krtasio.dll")));
        if (reg.exitCode != 0) {
            ADD_FAILURE() << "regsvr32 krtasio.dll: " << reg.exitCode;
            return;
        }
        Result install = Krtvdev(L"install");
        if (install.exitCode != 0) {
            ADD_FAILURE() << "krtvdev install: " << install.out;
            return;
        }
        vdevInstalled_ = true;
        ready_ = true;
    }

    static void TearDownTestSuite() {
        if (vdevInstalled_) {
            Result r = Krtvdev(L"uninstall");
            EXPECT_EQ(0u, r.exitCode) << r.out;
            vdevInstalled_ = false;
        }
        // The registration found before, or none.
        const std::wstring ours = krt::test::BinPath(L"krtasio.dll");
        if (!previousDriver_.empty() && GetFileAttributesW(previousDriver_.c_str()) != INVALID_FILE_ATTRIBUTES) {
            EXPECT_EQ(0u, RunProgram(Regsvr32(), L"/s " + Quoted(previousDriver_)).exitCode);
        } else {
            EXPECT_EQ(0u, RunProgram(Regsvr32(), L"/u /s " + Quoted(ours)).exitCode);
            if (!asioKeyExisted_) RegDeleteKeyW(HKEY_LOCAL_MACHINE, kAsioKey);
        }
    }

    void SetUp() override {
        ASSERT_TRUE(ready_) << "the driver or the simulated device could not be installed";
        Result plug = Krtvdev(std::wstring(L"plug ") + kDevice + L" capture=loopback");
        ASSERT_EQ(0u, plug.exitCode) << plug.out;
        // Stored the way the settings program stores it; put back by TearDown.
        ASSERT_TRUE(krt::CreateDefaultSettings());
        krt::DriverSettings s{};
        ASSERT_TRUE(krt::ReadSettings(s));
        s.buffer_size = kBufferSetting;
        ASSERT_TRUE(krt::WriteSettings(s));
    }

    void TearDown() override {
        Krtvdev(std::wstring(L"unplug ") + kDevice);
        settings_.Restore();
    }

    // Starts `krthost run` against the driver; --json goes to `json`.
    bool StartRun(Program* host, const std::wstring& json, const wchar_t* seconds) {
        return host->Start(HostExe(), std::wstring(L"run --driver ") + Quoted(kDriverName) + L" --seconds " + seconds +
                                          L" --verify-loopback --json " + Quoted(json));
    }

    struct ResetRun {
        DWORD exitCode = 0xFFFFFFFF;
        std::string out;
        std::string report;
    };

    // A six-second run during which `trigger` makes the driver ask for a
    // reset, a second into streaming. Tried again while the machine's timing
    // disturbs it.
    void RunWithReset(const std::function<void()>& trigger, ResetRun* r) {
        const std::wstring json = TempFile(L"krthost-system-reset.json");
        for (int attempt = 1; attempt <= kAttempts; ++attempt) {
            krt::DriverSettings s{};
            ASSERT_TRUE(krt::ReadSettings(s));
            s.buffer_size = kBufferSetting;
            ASSERT_TRUE(krt::WriteSettings(s));

            Program host;
            ASSERT_TRUE(StartRun(&host, json, L"6"));
            ASSERT_TRUE(WaitUntilStreaming(host, 30000)) << "krthost did not start streaming";
            Sleep(1000);
            ASSERT_NO_FATAL_FAILURE(trigger());

            ASSERT_TRUE(host.Wait(60000 * krt::test::TimeScale())) << "krthost did not end: " << host.out();
            r->out = host.out();
            r->exitCode = host.exitCode();
            r->report = ReadText(json);
            if (!DisturbedByTiming(r->report, 1)) break;
            std::cout << "attempt " << attempt << " disturbed by the machine's timing:\n" << r->out;
        }
        DeleteFileW(json.c_str());
    }

    // The run went on with a new driver and every session's audio came back exactly.
    static void ExpectOneResetHandled(const ResetRun& r) {
        EXPECT_EQ(kExitOk, r.exitCode) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("reset requested by the driver: re-creating it")) << r.out;
        EXPECT_EQ(1, JsonNumber(r.report, "resets")) << r.report;
        EXPECT_EQ(0, JsonNumber(r.report, "gaps")) << r.report;
        EXPECT_EQ(std::string::npos, r.report.find("\"bit_exact\": false")) << r.report;
        EXPECT_NE(std::string::npos, r.report.find("\"bit_exact\": true")) << r.report;
    }

    SavedKey settings_{HKEY_CURRENT_USER, kSettingsKey};
    static bool ready_;
    static bool vdevInstalled_;
    static bool asioKeyExisted_;
    static std::wstring previousDriver_;
};

bool HostSystem::ready_ = false;
bool HostSystem::vdevInstalled_ = false;
bool HostSystem::asioKeyExisted_ = false;
std::wstring HostSystem::previousDriver_;

TEST_F(HostSystem, InfoPrintsTheDriversNameAndChannels) {
    Result r = RunProgram(HostExe(), std::wstring(L"info --driver ") + Quoted(kDriverName));
    ASSERT_TRUE(r.ended) << r.out;
    EXPECT_EQ(kExitOk, r.exitCode) << r.out;
    for (const char* expected :
         {"driver           KORU T Series ASIO (registered as KORU T Series ASIO)", "init             ok",
          "channels         2 in, 2 out (ASE_OK)", "\"KORU T Series In 01\", Int16LSB", "\"KORU T Series In 02\"",
          "\"KORU T Series Out 01\"", "\"KORU T Series Out 02\"", "rates accepted   44100 48000"})
        EXPECT_NE(std::string::npos, r.out.find(expected)) << expected << "\n" << r.out;
}

TEST_F(HostSystem, LoopbackThroughTheDriverIsBitExactWithoutGaps) {
    const std::wstring json = TempFile(L"krthost-system-run.json");
    const std::wstring wav = TempFile(L"krthost-system-run.wav");
    Result r;
    std::string report;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        r = RunProgram(HostExe(), std::wstring(L"run --driver ") + Quoted(kDriverName) +
                                      L" --seconds 4 --verify-loopback --json " + Quoted(json) + L" --record " +
                                      Quoted(wav));
        ASSERT_TRUE(r.ended) << r.out;
        report = ReadText(json);
        // A late wake of the driver's own threads is invisible to the host;
        // when the device then plays a period of silence it shows only in the
        // audio. Such a run is repeated like one with gaps; the last attempt
        // must be exact.
        const bool shifted = report.find("\"bit_exact\": false") != std::string::npos;
        if (!DisturbedByTiming(report, 0) && !shifted) break;
        std::cout << "attempt " << attempt << " disturbed by the machine's timing:\n" << r.out;
    }
    EXPECT_EQ(kExitOk, r.exitCode) << r.out;
    EXPECT_EQ(0, JsonNumber(report, "gaps")) << report;
    EXPECT_EQ(0, JsonNumber(report, "resets")) << report;
    EXPECT_EQ(2, JsonNumber(report, "inputs")) << report;
    EXPECT_EQ(2, JsonNumber(report, "outputs")) << report;
    // Both inputs carried back what was played on the outputs, after a latency
    // that was measured, not assumed.
    size_t exact = 0;
    for (size_t at = report.find("\"bit_exact\": true"); at != std::string::npos;
         at = report.find("\"bit_exact\": true", at + 1))
        ++exact;
    EXPECT_EQ(2u, exact) << report;
    EXPECT_GT(JsonNumber(report, "latency_frames"), 0) << report;
    const double received = JsonNumber(report, "callbacks_received");
    const double expected = JsonNumber(report, "callbacks_expected");
    EXPECT_GT(received, 0.9 * expected) << report;
    EXPECT_LT(received, 1.1 * expected + 2) << report;
    const std::string audio = ReadText(wav);
    EXPECT_GT(audio.size(), 44u + 4u * 44100u) << "at least a second of stereo 16-bit audio";
    DeleteFileW(json.c_str());
    DeleteFileW(wav.c_str());
}

TEST_F(HostSystem, ASettingsChangeDuringTheRunIsHandledByRecreatingTheDriver) {
    // Still long, so that the second driver has as much room as the first.
    const uint32_t newSetting = kBufferSetting - 10;
    ResetRun r;
    ASSERT_NO_FATAL_FAILURE(RunWithReset(
        [&] {
            // What the settings program does on a latency change: store, then signal.
            krt::PanelLink link;
            krt::DriverSettings s{};
            ASSERT_TRUE(link.ReadSettings(s));
            s.buffer_size = newSetting;
            ASSERT_TRUE(link.WriteSettings(s));
            link.SignalSettingsChanged();
        },
        &r));
    ExpectOneResetHandled(r);
    // The new driver runs with the new buffer length: frames = tenths of ms x rate / 10000, rounded.
    const double rate = JsonNumber(r.report, "sample_rate");
    EXPECT_EQ(static_cast<long>((newSetting * rate + 5000) / 10000), JsonNumber(r.report, "buffer_frames")) << r.report;
}

TEST_F(HostSystem, ASessionFormatChangeDuringTheRunIsHandledByRecreatingTheDriver) {
    // The driver hears this on Windows' session notification thread, not on
    // its settings watcher, and asks for the reset from there.
    ResetRun r;
    ASSERT_NO_FATAL_FAILURE(RunWithReset(
        [&] {
            Result fault = Krtvdev(std::wstring(L"fault ") + kDevice + L" disconnect format-changed");
            ASSERT_EQ(0u, fault.exitCode) << fault.out;
        },
        &r));
    ExpectOneResetHandled(r);
    EXPECT_EQ(static_cast<long>((kBufferSetting * JsonNumber(r.report, "sample_rate") + 5000) / 10000),
              JsonNumber(r.report, "buffer_frames"))
        << r.report;
}

TEST_F(HostSystem, ADeviceUnpluggedDuringTheRunEndsItWithDeviceLost) {
    const std::wstring json = TempFile(L"krthost-system-unplug.json");
    Program host;
    ASSERT_TRUE(StartRun(&host, json, L"60"));
    ASSERT_TRUE(WaitUntilStreaming(host, 30000)) << "krthost did not start streaming";
    Sleep(1000);

    Result unplug = Krtvdev(std::wstring(L"unplug ") + kDevice);
    ASSERT_EQ(0u, unplug.exitCode) << unplug.out;
    const DWORD unpluggedAt = GetTickCount();

    // Well before the 60 s the run asked for: the loss is noticed, not waited out.
    ASSERT_TRUE(host.Wait(30000)) << "krthost hung after the device went away: " << host.out();
    EXPECT_LT(GetTickCount() - unpluggedAt, 30000u);
    EXPECT_EQ(kExitDeviceLost, host.exitCode()) << host.out();
    EXPECT_NE(std::string::npos, host.out().find("the device went away")) << host.out();
    const std::string report = ReadText(json);
    EXPECT_EQ(7, JsonNumber(report, "exit_code")) << report;
    DeleteFileW(json.c_str());
}

// The record of the length in use crosses processes: while krthost streams
// at a length of its own choosing, not the stored one, this process reads it
// as the settings program does; once the host has stopped and released the
// driver, nothing is known.
TEST_F(HostSystem, TheLengthAHostStreamsAtIsRecordedForTheSettingsProgram) {
    const std::wstring json = TempFile(L"krthost-system-inuse.json");
    krt::StreamingInUse inUse;
    EXPECT_FALSE(krt::ReadStreaming(inUse));
    Program host;
    ASSERT_TRUE(host.Start(HostExe(), std::wstring(L"run --driver ") + Quoted(kDriverName) +
                                          L" --seconds 4 --rate 48000 --frames 300 --json " + Quoted(json)));
    ASSERT_TRUE(WaitUntilStreaming(host, 30000)) << "krthost did not start streaming: " << host.out();
    bool known = false;
    const DWORD until = GetTickCount() + 10000 * krt::test::TimeScale();
    while (!(known = krt::ReadStreaming(inUse)) && host.Running() && static_cast<int>(until - GetTickCount()) > 0)
        Sleep(20);
    ASSERT_TRUE(known) << "no record while the host streamed: " << host.out();
    EXPECT_EQ(300u, inUse.frames);
    EXPECT_EQ(48000u, inUse.rate);

    // Whether the machine's timing let the run go without a gap is not the
    // question here; it ends either way.
    ASSERT_TRUE(host.Wait(60000 * krt::test::TimeScale())) << "krthost did not end: " << host.out();
    EXPECT_EQ(300, JsonNumber(ReadText(json), "buffer_frames")) << host.out();
    EXPECT_FALSE(krt::ReadStreaming(inUse)) << "the record outlived the host's stop";
    krt::UniqueRegKey record;
    EXPECT_NE(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, (std::wstring(kSettingsKey) + L"\\Streaming").c_str(), 0,
                                           KEY_READ, record.put()));
    DeleteFileW(json.c_str());
}

TEST_F(HostSystem, WithoutADeviceTheRunIsRefusedWithAClearMessage) {
    ASSERT_EQ(0u, Krtvdev(std::wstring(L"unplug ") + kDevice).exitCode);
    Result r = RunProgram(HostExe(), std::wstring(L"run --driver ") + Quoted(kDriverName) + L" --seconds 2");
    ASSERT_TRUE(r.ended) << r.out;
    EXPECT_EQ(kExitRefused, r.exitCode) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("the driver offers no channels: is the device connected?")) << r.out;
}

}  // namespace
