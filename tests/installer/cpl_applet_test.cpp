// The Control Panel applet, called directly and loaded by the 64-bit
// control.exe: one item described by its own resources, and a double-click
// that starts the program recorded under "ControlPanel", or nothing.
#include "tests/installer/installer_support.h"
#include "tests/support/test_paths.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <cpl.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using krt::test::BinPath;
using krt::test::ProcessWatch;

// In a 64-bit build three ints and a LONG_PTR take 12 + 8 = 20 bytes when packed, while natural
// alignment would move lData to offset 16 and give 24. The applet writes into this structure
// through a pointer, so both sides must agree on the packed layout.
static_assert(sizeof(CPLINFO) == 3 * sizeof(int) + sizeof(LONG_PTR), "CPLINFO is byte-packed");

class AppletTest : public testing::Test {
protected:
    // The watch is reset before the applet is loaded, so a process left from an earlier test is
    // not counted as started by this one. A failed assertion leaves SetUp early with module_ still
    // null, which TearDown allows for.
    void SetUp() override {
        ASSERT_TRUE(ProcessWatch::Get().ok());
        ASSERT_TRUE(ProcessWatch::Get().Reset()) << ProcessWatch::Get().Describe();
        module_ = LoadLibraryW(BinPath(L"krtaudio.cpl").c_str());
        ASSERT_NE(nullptr, module_);
        applet_ = reinterpret_cast<APPLET_PROC>(GetProcAddress(module_, "CPlApplet"));
        ASSERT_NE(nullptr, applet_);
        record_ = scratch_.File(L"record.txt");
        // The record path travels in an environment variable that children inherit, so it has to
        // be set before anything is started.
        krt::test::DirectStandInRecord(record_);
    }
    void TearDown() override {
        EXPECT_TRUE(ProcessWatch::Get().WaitUntilAllEnded()) << ProcessWatch::Get().Describe();
        if (module_ != nullptr) FreeLibrary(module_);
    }

    // A copy of the stand-in program at `path`.
    void PlaceStandIn(const std::wstring& path) {
        ASSERT_TRUE(CopyFileW(BinPath(L"krtstandin.exe").c_str(), path.c_str(), FALSE)) << GetLastError();
    }

    // Double-clicks the item; returns the command line of what it started,
    // split, or nothing when no process was started.
    std::vector<std::wstring> DoubleClick() {
        // The applet answers 0 whether or not a program started, so the return value cannot tell
        // the cases apart and the process watch has to.
        EXPECT_EQ(0, applet_(nullptr, CPL_DBLCLK, 0, 0));
        return Started();
    }

    // Taking the started processes empties the watch's list, so each double-click is judged only
    // by what it started itself. An empty list returns before the record is read, so a record left
    // by an earlier double-click in the same test does no harm.
    std::vector<std::wstring> Started() {
        const std::vector<DWORD> started = ProcessWatch::Get().TakeStarted();
        if (started.empty()) return {};
        EXPECT_EQ(1u, started.size());
        EXPECT_TRUE(ProcessWatch::Get().WaitUntilAllEnded()) << ProcessWatch::Get().Describe();
        const krt::test::StandInRecord record = krt::test::ReadStandInRecord(record_);
        EXPECT_TRUE(record.present) << "a process started but it was not the stand-in";
        return krt::test::SplitCommandLine(record.commandLine);
    }

    // Built before SetUp and destroyed after TearDown, so the registry values are put back even
    // when an assertion ends the test early.
    krt::test::SetupKeyScope setup_;
    krt::test::ScratchDir scratch_;
    std::wstring record_;
    HMODULE module_ = nullptr;
    APPLET_PROC applet_ = nullptr;
};

TEST_F(AppletTest, OneItemDescribedByItsOwnResources) {
    setup_.RemoveKey();  // nothing installed: the item is still there
    EXPECT_EQ(1, applet_(nullptr, CPL_INIT, 0, 0));
    EXPECT_EQ(1, applet_(nullptr, CPL_GETCOUNT, 0, 0));

    CPLINFO info;
    // The fields start with values the applet must not leave behind: -1 for the three identifiers
    // and a nonzero lData. The checks below therefore pass only if the applet wrote all four.
    info.idIcon = info.idName = info.idInfo = -1;
    info.lData = 0x5A5A;
    EXPECT_EQ(0, applet_(nullptr, CPL_INQUIRE, 0, reinterpret_cast<LPARAM>(&info)));
    EXPECT_EQ(101, info.idIcon);
    EXPECT_EQ(106, info.idName);
    EXPECT_EQ(107, info.idInfo);
    EXPECT_EQ(0, info.lData);

    wchar_t text[128];
    // LoadStringW returns the number of characters copied and 0 for a missing string, so text is
    // compared only after it was really filled.
    ASSERT_GT(LoadStringW(module_, info.idName, text, 128), 0);
    EXPECT_STREQ(L"KORU T Series Audio", text);
    ASSERT_GT(LoadStringW(module_, info.idInfo, text, 128), 0);
    EXPECT_STREQ(L"KORU T Series Audio Driver Control Panel", text);
    EXPECT_NE(nullptr, LoadIconW(module_, MAKEINTRESOURCEW(info.idIcon)));
}

TEST_F(AppletTest, OtherMessagesDoNothing) {
    NEWCPLINFOW untouched;
    // A recognisable fill pattern makes a write by the applet show up in the memcmp below, even
    // one that only stores zeros.
    memset(&untouched, 0x5A, sizeof(untouched));
    const NEWCPLINFOW before = untouched;
    for (UINT message : {CPL_SELECT, CPL_STOP, CPL_EXIT, CPL_NEWINQUIRE, CPL_STARTWPARMSW, CPL_SETUP, 0x7777}) {
        SCOPED_TRACE(message);
        EXPECT_EQ(0, applet_(nullptr, message, 0, reinterpret_cast<LPARAM>(&untouched)));
    }
    EXPECT_EQ(0, memcmp(&before, &untouched, sizeof(untouched)));
    EXPECT_TRUE(ProcessWatch::Get().TakeStarted().empty());
}

// Reads the icon group directly: a 6-byte header whose third WORD is the image count, then one
// 14-byte entry per image.
TEST_F(AppletTest, IconGroupHoldsFiveImages) {
    HRSRC found = FindResourceW(module_, MAKEINTRESOURCEW(101), RT_GROUP_ICON);
    ASSERT_NE(nullptr, found);
    const BYTE* group = static_cast<const BYTE*>(LockResource(LoadResource(module_, found)));
    ASSERT_NE(nullptr, group);
    const DWORD size = SizeofResource(module_, found);
    ASSERT_GE(size, 6u);
    const WORD count = *reinterpret_cast<const WORD*>(group + 4);
    ASSERT_EQ(5, count);
    // Five entries need 6 + 14 * 5 = 76 bytes. Checking this first keeps the reads in the loop
    // inside the resource.
    ASSERT_GE(size, 6u + 14u * count);  // packed 14-byte entries
    std::multiset<std::pair<int, int>> images;
    for (WORD i = 0; i < count; ++i) {
        // Entry 2, for example, starts at 6 + 28 = 34. Its first two bytes are width and height,
        // and the WORD at offset 6, here byte 40, is the colour depth.
        const BYTE* entry = group + 6 + 14 * i;
        EXPECT_EQ(entry[0], entry[1]) << "square";
        images.insert({entry[0], *reinterpret_cast<const WORD*>(entry + 6)});
    }
    // A multiset ignores the order of the images but still notices one that appears twice.
    const std::multiset<std::pair<int, int>> expected = {{16, 32}, {16, 8}, {32, 32}, {32, 8}, {48, 32}};
    EXPECT_EQ(expected, images);
}

TEST_F(AppletTest, ManifestRunsAsInvoker) {
    HRSRC found = FindResourceW(module_, MAKEINTRESOURCEW(2), RT_MANIFEST);
    ASSERT_NE(nullptr, found);
    const char* text = static_cast<const char*>(LockResource(LoadResource(module_, found)));
    // Resource data has no terminating null, so the length must come from SizeofResource.
    const std::string manifest(text, SizeofResource(module_, found));
    EXPECT_NE(std::string::npos, manifest.find("level=\"asInvoker\""));
}

TEST_F(AppletTest, DoubleClickStartsTheRecordedProgram) {
    const std::wstring program = scratch_.File(L"panel.exe");
    PlaceStandIn(program);
    setup_.SetString(L"ControlPanel", program);
    const std::vector<std::wstring> argv = DoubleClick();
    ASSERT_EQ(1u, argv.size()) << "the program is started without arguments";
    // Windows paths ignore case, so the comparison does too.
    EXPECT_EQ(0, lstrcmpiW(program.c_str(), argv[0].c_str())) << argv[0];
}

// The recorded path fills a 256-byte buffer at most: 127 characters are used
// whole; one more and nothing is started, not even the program that the
// first 127 characters name.
TEST_F(AppletTest, PathOf127CharactersIsUsedWholeALongerOneNotAtAll) {
    const std::wstring base = scratch_.File(L"p");
    // Keeps the unsigned subtraction below from wrapping and leaves room for at least one filler
    // character.
    ASSERT_LT(base.size() + 4, 127u);
    // With a base of 40 characters this adds 83 fillers and the 4 of the extension, 127 in all.
    // With the terminator that is 128 UTF-16 units, or 256 bytes.
    const std::wstring exact = base + std::wstring(127 - base.size() - 4, L'x') + L".exe";
    ASSERT_EQ(127u, exact.size());
    PlaceStandIn(exact);
    const std::wstring longer = exact + L"2";
    // Both files exist, so a refusal of the longer path cannot be put down to a missing file, and
    // a path cut to 127 characters would start the first program and be noticed.
    PlaceStandIn(longer);

    setup_.SetString(L"ControlPanel", exact);
    std::vector<std::wstring> argv = DoubleClick();
    ASSERT_EQ(1u, argv.size());
    EXPECT_EQ(0, lstrcmpiW(exact.c_str(), argv[0].c_str()));

    setup_.SetString(L"ControlPanel", longer);
    EXPECT_TRUE(DoubleClick().empty());
}

TEST_F(AppletTest, NothingStartsWithoutAUsablePath) {
    const std::wstring program = scratch_.File(L"panel.exe");
    PlaceStandIn(program);
    // The bytes include the terminator, so they equal what a REG_SZ value would hold. As the
    // program exists as well, only the value's type can stop it from starting.
    const std::vector<BYTE> asBytes(reinterpret_cast<const BYTE*>(program.c_str()),
                                    reinterpret_cast<const BYTE*>(program.c_str() + program.size() + 1));
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing; the scope and
        // the bytes are passed in.
        void (*arrange)(krt::test::SetupKeyScope&, const std::vector<BYTE>&);
    };
    const Case cases[] = {
        {"no setup key", [](krt::test::SetupKeyScope& s, const std::vector<BYTE>&) { s.RemoveKey(); }},
        {"no ControlPanel value",
         [](krt::test::SetupKeyScope& s, const std::vector<BYTE>&) {
             // Writing InstallPath creates the key again after the previous case removed it, so
             // here only the value is absent.
             s.SetString(L"InstallPath", L"C:\\");
             s.Remove(L"ControlPanel");
         }},
        {"empty value",
         [](krt::test::SetupKeyScope& s, const std::vector<BYTE>&) { s.SetString(L"ControlPanel", L""); }},
        {"binary value holding a path",
         [](krt::test::SetupKeyScope& s, const std::vector<BYTE>& b) {
             s.SetRaw(L"ControlPanel", REG_BINARY, b.data(), static_cast<DWORD>(b.size()));
         }},
        {"program file missing",
         [](krt::test::SetupKeyScope& s, const std::vector<BYTE>&) {
             s.SetString(L"ControlPanel", L"C:\\no such folder\\krtpanel.exe");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange(setup_, asBytes);
        EXPECT_TRUE(DoubleClick().empty());
    }
}

// Control Panel itself: the 64-bit control.exe loads the applet from its
// path and opens its one item.
class ControlExeTest : public AppletTest {
protected:
    // Runs control.exe on the applet and returns what it started besides.
    std::vector<std::wstring> RunControl() {
        wchar_t system[MAX_PATH];
        GetSystemDirectoryW(system, MAX_PATH);
        // Both paths are quoted so that blanks in them do not split the command line.
        const std::wstring line =
            L"\"" + std::wstring(system) + L"\\control.exe\" \"" + BinPath(L"krtaudio.cpl") + L"\"";
        // The applet runs inside control.exe here. The settings program is then a grandchild,
        // which still belongs to the watched job and still inherits the record's path.
        EXPECT_EQ(0, krt::test::RunProgram(line));
        std::vector<DWORD> started = ProcessWatch::Get().TakeStarted();
        EXPECT_FALSE(started.empty()) << "control.exe itself";
        // The first entry is control.exe, so a list of one means that the applet started nothing.
        if (started.size() <= 1) return {};
        EXPECT_EQ(2u, started.size()) << "control.exe and the settings program only";
        EXPECT_TRUE(ProcessWatch::Get().WaitUntilAllEnded()) << ProcessWatch::Get().Describe();
        const krt::test::StandInRecord record = krt::test::ReadStandInRecord(record_);
        EXPECT_TRUE(record.present);
        return krt::test::SplitCommandLine(record.commandLine);
    }
};

TEST_F(ControlExeTest, OpeningTheItemStartsTheSettingsProgram) {
    const std::wstring program = scratch_.File(L"krtpanel.exe");
    PlaceStandIn(program);
    setup_.SetString(L"ControlPanel", program);
    const std::vector<std::wstring> argv = RunControl();
    ASSERT_EQ(1u, argv.size());
    EXPECT_EQ(0, lstrcmpiW(program.c_str(), argv[0].c_str())) << argv[0];
}

TEST_F(ControlExeTest, OpeningTheItemWithoutARecordedPathStartsNothing) {
    // Creates the key if it is absent, so the test covers a missing value and not a missing key.
    setup_.SetString(L"InstallPath", scratch_.path());
    setup_.Remove(L"ControlPanel");
    EXPECT_TRUE(RunControl().empty());
}

}  // namespace
