// krthost run as its own process, as a person or script runs it, against a
// stand-in driver registered the way ASIO drivers are.
#include "tests/support/test_paths.h"
#include "tools/host/cli_args.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Textual twin of the binary kFakeClsid in fake_asio_driver.cpp, and repeated once more inside
// kClassKey. The three must change together, or DllGetClassObject answers
// CLASS_E_CLASSNOTAVAILABLE and the tests that create the driver fail.
const wchar_t kFakeClsid[] = L"{7F3A0C52-5B1E-4D8A-9C61-2E4B8D0F1A93}";
// Differs from the fake's CLSID in its last digit only. No class key is written for it, so the
// entry can be listed but not created.
const wchar_t kBrokenClsid[] = L"{7F3A0C52-5B1E-4D8A-9C61-2E4B8D0F1A94}";
const wchar_t kClassKey[] = L"Software\\Classes\\CLSID\\{7F3A0C52-5B1E-4D8A-9C61-2E4B8D0F1A93}";
const wchar_t kFakeKey[] = L"SOFTWARE\\ASIO\\KRT Fake Driver";
const wchar_t kBrokenKey[] = L"SOFTWARE\\ASIO\\KRT Broken Driver";

// A null name sets the key's default value, and missing keys on the path are created. Writing
// under HKEY_LOCAL_MACHINE needs elevated rights. A failed ASSERT leaves only this helper, so the
// caller's remaining SetString calls still run.
void SetString(const wchar_t* key, const wchar_t* name, const std::wstring& value) {
    // The size is in bytes and includes the terminating null: 10 characters give (10 + 1) * 2 =
    // 22.
    ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueW(HKEY_LOCAL_MACHINE, key, name, REG_SZ, value.c_str(),
                                             static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))));
}

struct Result {
    // Starts as a value other than 0, so a process that could not be started does not pass for a
    // successful run.
    DWORD exitCode = 0xFFFFFFFF;
    std::string out;
};

// Runs krthost with `args`, the stand-in driver in `mode`, and collects
// stdout and stderr together.
Result RunHost(const std::wstring& args, const char* mode = "loopback") {
    Result r;
    // The child gets a copy of this process's environment, because CreateProcessW is given a null
    // one; the driver reads the variable there in init. The value stays set here until the next
    // RunHost replaces it.
    SetEnvironmentVariableA("KRT_FAKE_ASIO", mode);
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return r;
    // CreatePipe made both ends inheritable. The child needs the write end only, so the read end
    // is taken out of the inheritance again.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    // Both streams share one pipe, so a test finds its text whether krthost printed it as a result
    // or as an error.
    si.hStdOutput = si.hStdError = writeEnd;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    // The program path is quoted because it may contain spaces. The arguments are appended as they
    // are, so callers quote driver names and file paths themselves.
    std::wstring line = L"\"" + krt::test::BinPath(L"krthost.exe") + L"\" " + args;
    PROCESS_INFORMATION pi{};
    // CreateProcessW may write to the command line, hence the pointer into a modifiable string.
    // Handle inheritance has to be TRUE for the pipe to reach the child.
    BOOL started = CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    // Must come before the read loop: ReadFile reports the end of the pipe only once every write
    // handle is closed, and with this one open the loop would never end.
    CloseHandle(writeEnd);
    if (started) {
        char buf[4096];
        DWORD got = 0;
        while (ReadFile(readEnd, buf, sizeof buf, &got, nullptr) && got > 0) r.out.append(buf, got);
        // Waiting comes after draining, as a child blocked on a full pipe would never exit. The 60
        // seconds therefore start only when the output has ended. A process still running after
        // them yields STILL_ACTIVE (259) as its exit code, which the tests see as a mismatch.
        WaitForSingleObject(pi.hProcess, 60000);
        GetExitCodeProcess(pi.hProcess, &r.exitCode);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    CloseHandle(readEnd);
    return r;
}

// Runs whose subject is not timing: a loaded machine may delay one of the
// stand-in's timer callbacks, which krthost rightly reports as a gap (exit 6)
// without changing what the test is about.
void ExpectOkOrOnlyGaps(const Result& r) {
    // The gap exit is accepted only if the report agrees with it: the failure must be named, and
    // the gap count must not be zero.
    if (r.exitCode == static_cast<DWORD>(krt::host::kExitGaps)) {
        EXPECT_NE(std::string::npos, r.out.find("FAILED: callback gaps")) << r.out;
        EXPECT_EQ(std::string::npos, r.out.find("gaps              0 ")) << r.out;
    } else {
        EXPECT_EQ(0u, r.exitCode) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("result            ok")) << r.out;
    }
}

// Binary mode keeps WAV bytes and line ends as written. A file that cannot be opened gives an
// empty string, so its absence shows up in the caller's checks.
std::string ReadFileText(const std::wstring& path) {
    std::ifstream f(path.c_str(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// The registry entries are written once for the suite and shared by its tests, which only read
// them. They have to be in the registry because krthost looks them up from its own process.
class HostCli : public testing::Test {
protected:
    static void SetUpTestSuite() {
        SetString(kClassKey, nullptr, L"KRT Fake Driver");
        // The default value of InprocServer32 is the path of the DLL that COM loads for this
        // class.
        SetString((std::wstring(kClassKey) + L"\\InprocServer32").c_str(), nullptr,
                  krt::test::BinPath(L"krtfakeasio.dll"));
        SetString((std::wstring(kClassKey) + L"\\InprocServer32").c_str(), L"ThreadingModel", L"Apartment");
        SetString(kFakeKey, L"CLSID", kFakeClsid);
        SetString(kFakeKey, L"Description", L"KRT Fake Driver");
        // Only the ASIO entry is written for this one. ListShowsRegisteredDrivers needs it to be
        // listed, and ExitCodesForEachOutcome needs its creation to fail.
        SetString(kBrokenKey, L"CLSID", kBrokenClsid);
    }
    static void TearDownTestSuite() {
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kClassKey);
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kFakeKey);
        RegDeleteTreeW(HKEY_LOCAL_MACHINE, kBrokenKey);
    }
    // Deletes what an earlier run may have left under the name, so a file found afterwards was
    // written by this test's krthost. The names are fixed, so each test has to choose its own.
    std::wstring Temp(const wchar_t* name) {
        wchar_t dir[MAX_PATH];
        GetTempPathW(MAX_PATH, dir);
        std::wstring path = std::wstring(dir) + name;
        DeleteFileW(path.c_str());
        return path;
    }
};

TEST_F(HostCli, HelpAndBadArguments) {
    for (const wchar_t* verb : {L"--help", L"list --help", L"info --help", L"run --help", L"bench --help"}) {
        Result r = RunHost(verb);
        EXPECT_EQ(0u, r.exitCode) << krt::host::Narrow(verb);
        EXPECT_NE(std::string::npos, r.out.find("usage: krthost")) << r.out;
    }
    // In order: no verb, an unknown verb, an option without its value, an unknown option, and a
    // channel list that is not numeric.
    for (const wchar_t* bad : {L"", L"dance", L"run --seconds", L"run --bogus", L"run --inputs x"}) {
        Result r = RunHost(bad);
        EXPECT_EQ(static_cast<DWORD>(krt::host::kExitUsage), r.exitCode) << krt::host::Narrow(bad);
        EXPECT_NE(std::string::npos, r.out.find("krthost: ")) << r.out;
    }
}

TEST_F(HostCli, ListShowsRegisteredDrivers) {
    Result r = RunHost(L"list");
    EXPECT_EQ(0u, r.exitCode);
    EXPECT_NE(std::string::npos, r.out.find("KRT Fake Driver")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("krtfakeasio.dll")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("KRT Broken Driver")) << r.out;
}

TEST_F(HostCli, InfoPrintsWhatTheDriverReports) {
    Result r = RunHost(L"info --driver \"KRT Fake Driver\"");
    EXPECT_EQ(0u, r.exitCode) << r.out;
    for (const char* expected : {"version          3", "2 in, 2 out", "\"Fake In 1\", Int16LSB", "\"Fake Out 2\"",
                                 "preferred 2048", "rates accepted   48000", "\"Fake\" (current)"})
        EXPECT_NE(std::string::npos, r.out.find(expected)) << expected << "\n" << r.out;
}

TEST_F(HostCli, ExitCodesForEachOutcome) {
    struct Case {
        const wchar_t* args;
        const char* mode;
        int code;
        const char* says;
    };
    // The modes that misbehave after a few callbacks do so at tick 5, the sixth period: 6 * 42.67
    // ms is about 256 ms into the stream. The shortest such run here lasts 1.5 s, about 35
    // buffers, and so reaches it. The 600 s runs would outlast a test by far if the watchdog did
    // not end them.
    const Case cases[] = {
        {L"info --driver \"No Such Driver\"", "loopback", krt::host::kExitNoDriver, "no ASIO driver named"},
        {L"run --driver \"KRT Broken Driver\" --seconds 1", "loopback", krt::host::kExitRefused,
         "could not be created"},
        {L"info --driver \"KRT Fake Driver\"", "refuse", krt::host::kExitRefused, "fake driver refuses"},
        {L"run --driver \"KRT Fake Driver\" --seconds 1 --rate 44100", "loopback", krt::host::kExitRefused,
         "refused 44100 Hz"},
        {L"run --driver \"KRT Fake Driver\" --seconds 1.5 --verify-loopback", "corrupt", krt::host::kExitNotBitExact,
         "DIFFERS"},
        {L"run --driver \"KRT Fake Driver\" --seconds 1.5", "gap", krt::host::kExitGaps, "callback gaps"},
        {L"run --driver \"KRT Fake Driver\" --seconds 4", "vanish", krt::host::kExitDeviceLost, "device went away"},
        {L"run --driver \"KRT Fake Driver\" --seconds 4", "crash", krt::host::kExitDriverCrashed,
         "the driver crashed: exception 0xc0000005"},
        {L"stress --driver \"KRT Fake Driver\" --cycles 12", "leak", krt::host::kExitFailure, "handles grew from"},
        {L"stress --driver \"KRT Fake Driver\" --instances 1", "loopback", krt::host::kExitUsage, "at least 2"},
        // The watchdog: a driver that never calls back, one whose callbacks
        // stop, and one that also blocks in stop, end the run on their own.
        {L"run --driver \"KRT Fake Driver\" --seconds 600", "mute", krt::host::kExitNoCallbacks, "has not called back"},
        {L"run --driver \"KRT Fake Driver\" --seconds 600", "cease", krt::host::kExitNoCallbacks, "stopped coming"},
        {L"run --driver \"KRT Fake Driver\" --seconds 600", "hang", krt::host::kExitNoCallbacks,
         "did not return from stop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(krt::host::Narrow(c.args) + " / " + c.mode);
        Result r = RunHost(c.args, c.mode);
        EXPECT_EQ(static_cast<DWORD>(c.code), r.exitCode) << r.out;
        // The code alone does not tell the cases apart: kExitRefused and kExitNoCallbacks each
        // stand for three of them, so the message has to match too.
        EXPECT_NE(std::string::npos, r.out.find(c.says)) << r.out;
    }
}

TEST_F(HostCli, RunVerifiesLoopbackAndWritesReportAndRecording) {
    std::wstring json = Temp(L"krthost-run.json");
    std::wstring wav = Temp(L"krthost-run.wav");
    Result r = RunHost(L"run --driver \"KRT Fake Driver\" --seconds 1.5 --verify-loopback --json \"" + json +
                       L"\" --record \"" + wav + L"\"");
    ExpectOkOrOnlyGaps(r);
    // The stand-in returns each output buffer one buffer (2048 frames) later.
    EXPECT_NE(std::string::npos, r.out.find("latency 2048 frames (42.67 ms), bit-exact")) << r.out;
    std::string report = ReadFileText(json);
    EXPECT_NE(std::string::npos, report.find("\"bit_exact\": true")) << report;
    std::string audio = ReadFileText(wav);
    // 44 header bytes and 4 bytes per frame (two 16-bit channels): the file must exceed 44 + 4 *
    // 2048 = 8236 bytes, more than the silent first buffer. It is an ASSERT because compare at
    // offset 8 throws on a shorter string.
    ASSERT_GT(audio.size(), 44u + 4u * 2048u);
    EXPECT_EQ(0, audio.compare(0, 4, "RIFF"));
    EXPECT_EQ(0, audio.compare(8, 4, "WAVE"));
    DeleteFileW(json.c_str());
    DeleteFileW(wav.c_str());
}

TEST_F(HostCli, StressFindsNothingInAWellBehavedDriver) {
    std::wstring json = Temp(L"krthost-stress.json");
    // Two is the smallest instance count that stress accepts; ExitCodesForEachOutcome has 1
    // rejected.
    Result r =
        RunHost(L"stress --driver \"KRT Fake Driver\" --cycles 5 --instances 2 --restarts 2 --json \"" + json + L"\"");
    EXPECT_EQ(0u, r.exitCode) << r.out;
    for (const char* line : {"cycles     ok", "instances  ok", "restarts   ok", "result     ok: nothing found"})
        EXPECT_NE(std::string::npos, r.out.find(line)) << line << "\n" << r.out;
    EXPECT_NE(std::string::npos, r.out.find("both 2/2, outputs only 2/2, inputs only 2/2")) << r.out;
    const std::string report = ReadFileText(json);
    EXPECT_NE(std::string::npos, report.find("\"findings\": 0,")) << report;
    EXPECT_NE(std::string::npos, report.find("\"handles_before\": ")) << report;
    DeleteFileW(json.c_str());
}

TEST_F(HostCli, ResetRequestRecreatesTheDriver) {
    Result r = RunHost(L"run --driver \"KRT Fake Driver\" --seconds 2 --verify-loopback", "reset");
    ExpectOkOrOnlyGaps(r);
    EXPECT_NE(std::string::npos, r.out.find("reset requested by the driver")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("resets handled    1")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("bit-exact")) << r.out;
}

// A reset asked for before the first callback, and no channels when the
// driver is created again: the device is lost, and the run counts as streamed
// only the time its one started instance ran.
TEST_F(HostCli, DeviceGoneAtAResetBeforeAnyCallback) {
    Result r = RunHost(L"run --driver \"KRT Fake Driver\" --seconds 4", "gone");
    EXPECT_EQ(static_cast<DWORD>(krt::host::kExitDeviceLost), r.exitCode) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("after the reset the driver offers no channels")) << r.out;
    const size_t at = r.out.find("streamed ");
    // Has to stop the test here, since the next line adds the position to a pointer. strtod then
    // reads the number and ends at the first character that does not belong to it.
    ASSERT_NE(std::string::npos, at) << r.out;
    const double seconds = strtod(r.out.c_str() + at + strlen("streamed "), nullptr);
    EXPECT_GE(seconds, 0.0) << r.out;
    EXPECT_LT(seconds, 4.0) << r.out;
}

// The personalities against the stand-in: a well-behaved driver passes
// those it can serve, and each kind of misbehaviour fails its case with a
// message. (sync-reset needs a driver that hears the settings program.)
TEST_F(HostCli, HostPersonalitiesPassAWellBehavedDriver) {
    Result r = RunHost(
        L"stress --driver \"KRT Fake Driver\" --rates 48000 --buffers 5 --host "
        L"rate-first,sizes-before-rate,probe-restart,no-output-ready,output-ready-thread,time-info-0,time-info-1,"
        L"no-time-info-callback,scan,release-in-rate-change");
    for (const char* line :
         {"rate-first 48000 Hz 5 ms ok", "scan 48000 Hz 5 ms ok", "no-time-info-callback 48000 Hz 5 ms ok"}) {
        // A loaded machine may delay one of the stand-in's timer callbacks: a gap, rightly.
        if (r.out.find("callback gap") == std::string::npos)
            EXPECT_NE(std::string::npos, r.out.find(line)) << line << "\n" << r.out;
    }
    // A gap anywhere in the output waives the exit code and the overall result, as it does the
    // lines above. The bit-exact check below is kept even then, since a late callback leaves the
    // samples unchanged.
    if (r.out.find("callback gap") == std::string::npos) {
        EXPECT_EQ(0u, r.exitCode) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("result     ok: nothing found")) << r.out;
    }
    EXPECT_NE(std::string::npos, r.out.find("bit-exact")) << r.out;
}

TEST_F(HostCli, HostPersonalitiesFailOnAMisbehavingDriver) {
    struct Case {
        const wchar_t* host;
        const char* mode;
        const char* says;
    };
    const Case cases[] = {
        {L"time-info-1", "reset", "1 reset request that nothing caused"},
        {L"probe-restart", "narrow", "createBuffers of 4096 frames at 48000 Hz refused"},
        {L"time-info-0", "timeinfo", "bufferSwitchTimeInfo called"},
        {L"sample-position", "loopback", "from timeGetTime's clock"},
        {L"no-output-ready", "corrupt", "input 2: the loopback is not bit-exact"},
        {L"rate-first", "mute", "- no callbacks"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(krt::host::Narrow(c.host) + " / " + c.mode);
        Result r = RunHost(
            std::wstring(L"stress --driver \"KRT Fake Driver\" --rates 48000 --buffers 5 --host ") + c.host, c.mode);
        EXPECT_EQ(static_cast<DWORD>(krt::host::kExitFailure), r.exitCode) << r.out;
        EXPECT_NE(std::string::npos, r.out.find(std::string(krt::host::Narrow(c.host)) + " 48000 Hz 5 ms FOUND"))
            << r.out;
        EXPECT_NE(std::string::npos, r.out.find(c.says)) << r.out;
    }
}

}  // namespace
