// The driver-update program: its command line and exit codes, the program
// itself for what fails before the driver-update call, and the call's
// arguments and outcome through a stand-in for the call (the platform's own
// reports success here for any device and package). Also the driver package
// it installs.
#include "shared/model_match.h"
#include "driver_update/driver_update.h"
#include "tests/installer/installer_support.h"
#include "tests/support/test_paths.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <newdev.h>
#include <setupapi.h>

#include <set>
#include <string>
#include <vector>

namespace {

using krt::test::BinPath;

struct UpdateCall {
    int count = 0;
    // Starts as a non-null value, so a null seen later proves that the call really passed null.
    HWND parent = reinterpret_cast<HWND>(1);
    std::wstring hardwareId;
    std::wstring infPath;
    DWORD flags = 0;
    bool rebootFlagOffered = false;
};
// The recording function must have the platform call's signature, which has no room for a context
// pointer, so its answer and its record are globals.
UpdateCall g_lastCall;
BOOL g_updateAnswer = TRUE;

BOOL WINAPI RecordingUpdate(HWND parent, LPCWSTR hardwareId, LPCWSTR fullInfPath, DWORD installFlags,
                            PBOOL rebootRequired) {
    ++g_lastCall.count;
    g_lastCall.parent = parent;
    // Copied into strings, because the caller's buffers need not outlive the call.
    g_lastCall.hardwareId = hardwareId;
    g_lastCall.infPath = fullInfPath;
    g_lastCall.flags = installFlags;
    g_lastCall.rebootFlagOffered = rebootRequired != nullptr;
    // Always asks for a reboot when it can, while the tests still expect exit code 0 on success.
    if (rebootRequired != nullptr) *rebootRequired = TRUE;  // must not matter
    return g_updateAnswer;
}

// Runs the update logic inside the test process with RecordingUpdate in place of the platform
// call, so no device or driver is touched. Each test sees both the exit code and the arguments
// that reached the call.
class DriverUpdateTest : public testing::Test {
protected:
    void SetUp() override {
        // The globals outlive a test, so each one starts with a count of zero and a successful
        // answer.
        g_lastCall = UpdateCall{};
        g_updateAnswer = TRUE;
        inf_ = scratch_.File(L"krtaudio.inf");
        // A copy in the scratch folder gives the relative-path tests a package whose folder they
        // can make current.
        ASSERT_TRUE(CopyFileW(BinPath(L"krtaudio.inf").c_str(), inf_.c_str(), FALSE));
        wchar_t cwd[MAX_PATH];
        GetCurrentDirectoryW(MAX_PATH, cwd);
        savedCwd_ = cwd;
    }
    // A folder that is some process's current directory cannot be removed, so this must happen
    // before scratch_ is destroyed.
    void TearDown() override { SetCurrentDirectoryW(savedCwd_.c_str()); }

    int Run(const std::wstring& arguments) {
        // The function takes a whole command line, so a program name is put in front as the first
        // argument.
        return krt::RunDriverUpdate((L"krtupdate.exe " + arguments).c_str(), &RecordingUpdate);
    }

    krt::test::ScratchDir scratch_;
    std::wstring inf_;
    std::wstring savedCwd_;
};

TEST_F(DriverUpdateTest, ForcesThePackageOntoTheHardwareId) {
    EXPECT_EQ(0, Run(L"\"" + inf_ + L"\" \"USB\\VID_2B7E&PID_01A3&MI_00\""));
    ASSERT_EQ(1, g_lastCall.count);
    EXPECT_EQ(nullptr, g_lastCall.parent);
    EXPECT_EQ(L"USB\\VID_2B7E&PID_01A3&MI_00", g_lastCall.hardwareId);
    EXPECT_EQ(inf_, g_lastCall.infPath);
    // The flags are compared as a whole, so any flag besides INSTALLFLAG_FORCE fails the test.
    EXPECT_EQ(static_cast<DWORD>(INSTALLFLAG_FORCE), g_lastCall.flags);
    EXPECT_TRUE(g_lastCall.rebootFlagOffered);
}

TEST_F(DriverUpdateTest, ExitCodeIsTheCallsOutcome) {
    g_updateAnswer = FALSE;  // for example no present device has the ID
    EXPECT_EQ(1, Run(L"\"" + inf_ + L"\" USB\\VID_2B7E&PID_01A5"));
    // The count shows that exit code 1 came from the call's answer and not from an earlier check.
    EXPECT_EQ(1, g_lastCall.count);
    g_updateAnswer = TRUE;
    EXPECT_EQ(0, Run(L"\"" + inf_ + L"\" USB\\VID_2B7E&PID_01A5"));
    EXPECT_EQ(2, g_lastCall.count);
}

TEST_F(DriverUpdateTest, ArgumentsAsTheProgramSplitsThem) {
    struct Case {
        const char* what;
        std::wstring arguments;
        std::wstring id;
    };
    const Case cases[] = {
        {"unquoted", inf_ + L" USB\\VID_2B7E&PID_01A3", L"USB\\VID_2B7E&PID_01A3"},
        {"ID with a blank, quoted", L"\"" + inf_ + L"\" \"ROOT\\a b\"", L"ROOT\\a b"},
        {"further arguments ignored", L"\"" + inf_ + L"\" \"USB\\VID_2B7E&PID_01A3\" \"C:\\other.inf\" x",
         L"USB\\VID_2B7E&PID_01A3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each case, so the count is 1 again and no argument from the case before can
        // satisfy the checks.
        g_lastCall = UpdateCall{};
        EXPECT_EQ(0, Run(c.arguments));
        ASSERT_EQ(1, g_lastCall.count);
        EXPECT_EQ(c.id, g_lastCall.hardwareId);
        EXPECT_EQ(inf_, g_lastCall.infPath);
    }
}

TEST_F(DriverUpdateTest, RelativePathIsResolvedAgainstTheCurrentDirectory) {
    ASSERT_TRUE(SetCurrentDirectoryW(scratch_.path().c_str()));
    EXPECT_EQ(0, Run(L"krtaudio.inf USB\\VID_2B7E&PID_01A3"));
    ASSERT_EQ(1, g_lastCall.count);
    // The call must receive a full path. Case is ignored because the current directory may be
    // spelled differently from the path that was set.
    EXPECT_EQ(0, lstrcmpiW(inf_.c_str(), g_lastCall.infPath.c_str()));

    ASSERT_TRUE(CreateDirectoryW(scratch_.File(L"sub").c_str(), nullptr));
    ASSERT_TRUE(SetCurrentDirectoryW(scratch_.File(L"sub").c_str()));
    // From the subfolder the parent step has to be resolved away, giving the same full path as
    // before.
    EXPECT_EQ(0, Run(L"..\\krtaudio.inf USB\\VID_2B7E&PID_01A3"));
    ASSERT_EQ(2, g_lastCall.count);
    EXPECT_EQ(0, lstrcmpiW(inf_.c_str(), g_lastCall.infPath.c_str()));
    // The package exists one level up but not here, so the run fails and the count stays at 2.
    EXPECT_EQ(1, Run(L"krtaudio.inf USB\\VID_2B7E&PID_01A3")) << "not in this directory";
    EXPECT_EQ(2, g_lastCall.count);
}

// A directory passes the existence test; what the driver-update call makes
// of it decides the exit code.
TEST_F(DriverUpdateTest, DirectoryIsHandedToTheCall) {
    std::wstring dir = scratch_.path();
    // The scratch path ends with a backslash, which is why there is one to remove.
    dir.pop_back();  // a backslash before the closing quote would escape it
    g_updateAnswer = FALSE;
    EXPECT_EQ(1, Run(L"\"" + dir + L"\" USB\\VID_2B7E&PID_01A3"));
    ASSERT_EQ(1, g_lastCall.count);
    EXPECT_EQ(dir, g_lastCall.infPath);
}

TEST_F(DriverUpdateTest, PathLengthLimit) {
    // Nested folders so that a file's full path has exactly 259 characters,
    // the most that fits MAX_PATH with its terminator.
    std::wstring dir = scratch_.path();
    // Ends at 200 or 201 characters. From 50 the lengths are 91, 132 and 173; the last folder name
    // then gets 27 characters and a backslash, giving 201. Folders are made one at a time because
    // CreateDirectoryW does not create missing parents.
    while (dir.size() < 200) {
        dir += std::wstring(std::min<size_t>(40, 200 - dir.size()), L'd') + L"\\";
        ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr));
    }
    // Continuing the example, 259 - 201 = 58 characters are left for the file name.
    const std::wstring fits = dir + std::wstring(259 - dir.size(), L'f');
    ASSERT_EQ(259u, fits.size());
    HANDLE file = CreateFileW(fits.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    CloseHandle(file);
    EXPECT_EQ(0, Run(L"\"" + fits + L"\" USB\\VID_2B7E&PID_01A3"));
    EXPECT_EQ(1, g_lastCall.count);
    // The full path must arrive uncut at the longest permitted length.
    EXPECT_EQ(fits, g_lastCall.infPath);

    // One more character makes 260, which no longer leaves room for the terminator in MAX_PATH.
    // The second path is far beyond the limit, so a much longer argument is covered too.
    EXPECT_EQ(1, Run(L"\"" + fits + L"g\" USB\\VID_2B7E&PID_01A3"));
    EXPECT_EQ(1, Run(L"\"" + dir + std::wstring(400, L'g') + L"\" USB\\VID_2B7E&PID_01A3"));
    EXPECT_EQ(1, g_lastCall.count) << "the call is not reached";
}

TEST_F(DriverUpdateTest, MissingArgumentsOrPackageFailWithoutTheCall) {
    const std::wstring cases[] = {
        L"",
        L"\"" + inf_ + L"\"",
        L"\"" + scratch_.File(L"absent.inf") + L"\" USB\\VID_2B7E&PID_01A3",
        L"\"C:\\no such folder\\krtaudio.inf\" USB\\VID_2B7E&PID_01A3",
    };
    for (const std::wstring& arguments : cases) {
        SCOPED_TRACE(krt::test::Ascii(arguments));
        EXPECT_EQ(1, Run(arguments));
    }
    // A wholly empty command line lacks even the program name that Run puts in front.
    EXPECT_EQ(1, krt::RunDriverUpdate(L"", &RecordingUpdate));
    // The record is not cleared between the cases, so this one check covers them all.
    EXPECT_EQ(0, g_lastCall.count);
}

// The program itself: everything that fails before the driver-update call.
TEST(UpdateProgram, ExitCodes) {
    // Stays empty: the package is never copied here, so both cases that look for it in this folder
    // find nothing.
    krt::test::ScratchDir scratch;
    const std::wstring program = L"\"" + BinPath(L"krtupdate.exe") + L"\"";
    const std::wstring id = L" \"USB\\VID_2B7E&PID_01A3\"";
    struct Case {
        const char* what;
        std::wstring line;
        // Null leaves the child in the test's own current directory.
        const wchar_t* directory;
    };
    const Case cases[] = {
        {"no arguments", program, nullptr},
        {"package only", program + L" \"" + BinPath(L"krtaudio.inf") + L"\"", nullptr},
        {"package missing", program + L" \"" + scratch.File(L"krtaudio.inf") + L"\"" + id, nullptr},
        {"relative package, not in the current directory", program + L" krtaudio.inf" + id, scratch.path().c_str()},
        {"package path too long", program + L" \"" + scratch.path() + std::wstring(300, L'x') + L".inf\"" + id,
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // RunProgram returns -1 when a program cannot be started or does not end, so exactly 1
        // proves that the program ran and refused.
        EXPECT_EQ(1, krt::test::RunProgram(c.line, c.directory));
    }
    EXPECT_TRUE(krt::test::ProcessWatch::Get().WaitUntilAllEnded()) << krt::test::ProcessWatch::Get().Describe();
}

// The package the update program installs is a valid INF that offers the
// class driver for both supported models under the maker's name.
TEST(DriverPackage, OffersBothModels) {
    UINT errorLine = 0;
    // On a syntax error the handle is INVALID_HANDLE_VALUE and errorLine holds the place, which
    // the failure message shows.
    HINF inf = SetupOpenInfFileW(BinPath(L"krtaudio.inf").c_str(), nullptr, INF_STYLE_WIN4, &errorLine);
    ASSERT_NE(INVALID_HANDLE_VALUE, inf) << "error at line " << errorLine;

    auto field = [&](INFCONTEXT* context, DWORD index) {
        // Zeroed first, so a missing field reads as an empty string and fails the comparison
        // instead of leaving stray text.
        wchar_t text[256] = {};
        SetupGetStringFieldW(context, index, text, 256, nullptr);
        return std::wstring(text);
    };
    INFCONTEXT line;
    ASSERT_TRUE(SetupFindFirstLineW(inf, L"Version", L"Class", &line));
    EXPECT_EQ(L"MEDIA", field(&line, 1));
    ASSERT_TRUE(SetupFindFirstLineW(inf, L"Version", L"ClassGuid", &line));
    EXPECT_EQ(0, lstrcmpiW(L"{4d36e96c-e325-11ce-bfc1-08002be10318}", field(&line, 1).c_str()));
    ASSERT_TRUE(SetupFindFirstLineW(inf, L"Version", L"DriverVer", &line));

    // The manufacturer the device records once this package is on it; the
    // co-installer leaves such a device alone.
    ASSERT_TRUE(SetupFindFirstLineW(inf, L"Manufacturer", nullptr, &line));
    wchar_t key[64] = {};
    // Index 0 is the key to the left of the equals sign; the values start at 1.
    ASSERT_TRUE(SetupGetStringFieldW(&line, 0, key, 64, nullptr));
    EXPECT_STREQ(L"KORU", key);
    // The two values form the name of the models section: "KORU" and "NTamd64" give
    // "KORU.NTamd64".
    const std::wstring models = field(&line, 1) + L"." + field(&line, 2);
    EXPECT_EQ(L"KORU.NTamd64", models);

    std::set<int> rows;
    ASSERT_TRUE(SetupFindFirstLineW(inf, models.c_str(), nullptr, &line));
    do {
        // Value 1 of a models line names the install section and value 2 is the hardware ID. The
        // platform suffix is added to reach the 64-bit variant of that section.
        const std::wstring install = field(&line, 1) + L".NTamd64";
        const std::wstring id = field(&line, 2);
        SCOPED_TRACE(krt::test::Ascii(id));
        // The set collects the matcher's result for every line. Several lines may map to the same
        // model, but a result other than 0 or 1, or a model without a line, fails the comparison
        // below.
        rows.insert(krt::MatchSupportedModel(krt::test::Ascii(id).c_str()));
        INFCONTEXT section;
        EXPECT_TRUE(SetupFindFirstLineW(inf, install.c_str(), L"Needs", &section));
        // The service section's name is built from the decorated install name, so the suffix comes
        // before ".Services".
        EXPECT_TRUE(SetupFindFirstLineW(inf, (install + L".Services").c_str(), L"AddService", &section));
    } while (SetupFindNextLine(&line, &line));
    EXPECT_EQ((std::set<int>{0, 1}), rows);
    SetupCloseInfFile(inf);
}

}  // namespace
