// The device co-installer: which hardware IDs name a supported model, the
// command line it builds for the update program, and the whole export called
// with a device made through the Setup API, with a stand-in update program
// at "InstallPath" recording how it was started.
#include "shared/model_match.h"
#include "coinstaller/update_command_line.h"
#include "tests/installer/installer_support.h"
#include "tests/support/test_paths.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <devguid.h>
#include <setupapi.h>

#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

using krt::test::BinPath;
using krt::test::ProcessWatch;

// Passed to the export as its function code, while the constant below is a bit looked for in the
// device's FlagsEx; the two are never interchangeable.
constexpr DI_FUNCTION kFinishInstallAction = 0x2A;
constexpr DWORD kFinishInstallActionFlag = 0x8;

// The number in each row is the expected model index, with -1 for no match. After the bus piece
// both "&" and a backslash separate tokens, so in "USB\VID_2B7E&PID_01A3\5&2A1B3C&0&2" the product
// token ends before the 5 and still gives 0, whereas "PID_01A3X" is a different token and gives
// -1.
TEST(ModelMatch, FirstHardwareIdCases) {
    struct Case {
        const char* id;
        int row;
    };
    // The prefix is 22 characters long, so the padding brings the two IDs to exactly 256 and 255
    // characters. Both name a supported model, so length alone decides: 255 gives row 0 and 256
    // gives -1. The strings must outlive the table, which keeps only their c_str() pointers.
    const std::string tooLong = "USB\\VID_2B7E&PID_01A3&" + std::string(256 - 22, 'X');
    const std::string longest = "USB\\VID_2B7E&PID_01A3&" + std::string(255 - 22, 'X');
    const Case cases[] = {
        {"USB\\VID_2B7E&PID_01A3", 0},
        {"USB\\VID_2B7E&PID_01A5", 1},
        {"USB\\VID_2B7E&PID_01A5&REV_0100&MI_00", 1},  // revision and interface ignored
        {"USB\\VID_2B7E&PID_01A3\\5&2A1B3C&0&2", 0},
        {"USBSTOR\\VID_2B7E&PID_01A3", 0},  // only the first three characters name the bus
        {"USB\\VID_2B7E&&PID_01A3", 0},     // empty pieces are skipped
        {"USB\\VID_2B7E&PID_01A4", -1},     // another product of the vendor
        {"USB\\VID_2B7F&PID_01A3", -1},     // another vendor
        {"USB\\VID_2B7E&PID_01A3X", -1},    // tokens compare whole
        {"USB\\VID_2B7E", -1},              // product piece missing
        {"USB", -1},
        {"", -1},
        {"usb\\VID_2B7E&PID_01A3", -1},  // case-sensitive
        {"USB\\vid_2b7e&pid_01a3", -1},
        {"HID\\VID_2B7E&PID_01A3", -1},
        {"USB&VID_2B7E&PID_01A3", -1},  // the bus piece ends at a backslash only
        {longest.c_str(), 0},
        {tooLong.c_str(), -1},  // does not fit the copy used for matching: skipped
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(c.row, krt::MatchSupportedModel(c.id));
    }
    EXPECT_EQ(-1, krt::MatchSupportedModel(static_cast<const char*>(nullptr)));
}

TEST(UpdateCommandLine, ThreeQuotedItems) {
    // The 8 bytes beyond the capacity are a guard area. They start as '#' and must still be '#'
    // after the call, which shows that the builder stays within kCommandLineCapacity even though
    // the buffer is larger.
    char line[krt::kCommandLineCapacity + 8];
    memset(line, '#', sizeof(line));
    ASSERT_TRUE(
        krt::BuildUpdateCommandLine("C:\\Program Files\\KORU\\T Series\\", "USB\\VID_2B7E&PID_01A3&MI_00", line));
    EXPECT_STREQ(
        "\"C:\\Program Files\\KORU\\T Series\\krtupdate.exe\" \"C:\\Program Files\\KORU\\T Series\\krtaudio.inf\" "
        "\"USB\\VID_2B7E&PID_01A3&MI_00\"",
        line);
    for (size_t i = krt::kCommandLineCapacity; i < sizeof(line); ++i) ASSERT_EQ('#', line[i]);
}

// A part that would change how the update program splits its command line,
// or a line that does not fit, starts nothing rather than something else.
TEST(UpdateCommandLine, RefusesWhatWouldAlterTheArguments) {
    // Three characters of "C:\", 123 letters and the closing backslash make 127, the longest
    // directory that InstallDirectoryFrom yields into a 128-character buffer.
    const std::string dir127 = "C:\\" + std::string(123, 'd') + "\\";
    ASSERT_EQ(127u, dir127.size());
    // "<dir>krtupdate.exe" quoted, blank, "<dir>krtaudio.inf" quoted, blank, quoted ID.
    const size_t fixed = (dir127.size() + 13 + 2) + 1 + (dir127.size() + 12 + 2) + 1 + 2;
    // One byte of the capacity is kept for the terminator, so this ID fills the line exactly and
    // idOver needs one byte more than there is.
    const std::string idFits(krt::kCommandLineCapacity - 1 - fixed, 'i');
    const std::string idOver = idFits + "i";
    struct Case {
        const char* what;
        std::string dir;
        std::string id;
        bool built;
    };
    // The refused IDs would parse differently once quoted. An ID holding a quote, a blank and a
    // quote closes its own argument and opens a fourth. One ending in a single backslash turns the
    // closing quote into a literal one, and one ending in two would lose a backslash. Backslashes
    // not followed by a quote are literal, so the row with "x" after them is built.
    const Case cases[] = {
        {"quote in the ID", "C:\\KORU\\", "USB\\VID_2B7E&PID_01A3&x\" \"C:\\evil.inf", false},
        {"ID ending in a backslash", "C:\\KORU\\", "USB\\VID_2B7E&PID_01A3\\", false},
        {"ID ending in two backslashes", "C:\\KORU\\", "USB\\VID_2B7E&PID_01A3\\\\", false},
        {"backslashes inside the ID are plain", "C:\\KORU\\", "USB\\VID_2B7E&PID_01A3\\\\x", true},
        {"quote in the directory", "C:\\KO\"RU\\", "USB\\VID_2B7E&PID_01A3", false},
        {"empty directory", "", "USB\\VID_2B7E&PID_01A3", false},
        {"empty ID", "C:\\KORU\\", "", false},
        {"longest line that fits", dir127, idFits, true},
        {"one byte more", dir127, idOver, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char line[krt::kCommandLineCapacity];
        // Filling the buffer first means the empty string expected after a refusal must have been
        // written by the builder, not left over from the declaration.
        memset(line, '#', sizeof(line));
        EXPECT_EQ(c.built, krt::BuildUpdateCommandLine(c.dir.c_str(), c.id.c_str(), line));
        if (!c.built) {
            EXPECT_STREQ("", line);
            continue;
        }
        // Splitting the line again checks what the started program would receive, not just how the
        // text looks: exactly three arguments, each equal to the unquoted input.
        const std::vector<std::wstring> argv = krt::test::SplitCommandLine(krt::test::Widen(line));
        ASSERT_EQ(3u, argv.size());
        EXPECT_EQ(krt::test::Widen(c.dir + "krtupdate.exe"), argv[0]);
        EXPECT_EQ(krt::test::Widen(c.dir + "krtaudio.inf"), argv[1]);
        EXPECT_EQ(krt::test::Widen(c.id), argv[2]);
    }
}

// "InstallPath" is used only as an absolute directory, with the backslash
// that file names are appended to.
TEST(InstallDirectory, AbsoluteOnlyAndEndingInABackslash) {
    struct Case {
        const wchar_t* value;
        const wchar_t* directory;  // null: refused
    };
    // The destination holds 128 characters including the terminator, so 127 is the limit for the
    // finished directory. tooLongBare would itself fit with its terminator, but the added
    // backslash would bring it to 129.
    const std::wstring longest = L"C:\\" + std::wstring(123, L'd') + L"\\";  // 127 characters
    const std::wstring longestBare = L"C:\\" + std::wstring(123, L'd');      // 126, one added
    const std::wstring longestAdded = longestBare + L"\\";
    const std::wstring tooLongBare = L"C:\\" + std::wstring(124, L'd');  // 127, no room to add
    // A value that already ends in a separator comes back unchanged, and "c:/KORU/" shows that a
    // forward slash counts as one. Otherwise a single backslash is appended, also to a share path.
    const Case cases[] = {
        {L"C:\\KORU\\", L"C:\\KORU\\"},
        {L"C:\\KORU", L"C:\\KORU\\"},
        {L"c:/KORU/", L"c:/KORU/"},
        {L"C:\\", L"C:\\"},
        {L"\\\\server\\share\\KORU", L"\\\\server\\share\\KORU\\"},
        {L"\\\\?\\C:\\KORU\\", L"\\\\?\\C:\\KORU\\"},
        {longest.c_str(), longest.c_str()},
        {longestBare.c_str(), longestAdded.c_str()},
        {tooLongBare.c_str(), nullptr},
        {L"KORU\\", nullptr},  // relative to the current directory
        {L".\\KORU\\", nullptr},
        {L"..\\KORU\\", nullptr},
        {L"\\KORU\\", nullptr},  // relative to the current drive
        {L"C:KORU\\", nullptr},  // relative to the drive's current directory
        {L"C:", nullptr},
        {L"\\\\", nullptr},
        {L"\\\\\\share", nullptr},
        {L"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(krt::test::Ascii(c.value));
        wchar_t directory[128];
        // A refusal must leave an empty string behind, which the '#' fill makes visible; without
        // it a stale directory could pass for a result.
        wmemset(directory, L'#', 128);
        EXPECT_EQ(c.directory != nullptr, krt::InstallDirectoryFrom(c.value, directory, 128));
        EXPECT_EQ(std::wstring(c.directory != nullptr ? c.directory : L""), std::wstring(directory));
    }
    // With no buffer and a size of zero there is no room even for the empty string, so the refusal
    // must not write a terminator.
    EXPECT_FALSE(krt::InstallDirectoryFrom(nullptr, nullptr, 0));
}

using CoInstallerProc = DWORD(CALLBACK*)(DI_FUNCTION, HDEVINFO, PSP_DEVINFO_DATA, PCOINSTALLER_CONTEXT_DATA);

// A device of the media class made the way the installer makes one, with
// the hardware IDs and manufacturer a test gives it. The set removes the
// device again when it is destroyed, as it was never registered.
class SetupApiDevice {
public:
    // cbSize has to be set before the call, because the Setup API checks it to recognise the
    // structure. If either step fails, created_ stays false, so ok() covers both the set and the
    // device.
    SetupApiDevice() {
        set_ = SetupDiCreateDeviceInfoList(&GUID_DEVCLASS_MEDIA, nullptr);
        if (set_ == INVALID_HANDLE_VALUE) return;
        data_.cbSize = sizeof(data_);
        created_ = SetupDiCreateDeviceInfoA(set_, "KRTINSTALLERTEST", &GUID_DEVCLASS_MEDIA, nullptr, nullptr,
                                            DICD_GENERATE_ID, &data_);
    }
    ~SetupApiDevice() {
        if (set_ != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(set_);
    }
    // The object owns the set handle, and a copy would destroy the same set twice.
    SetupApiDevice(const SetupApiDevice&) = delete;
    SetupApiDevice& operator=(const SetupApiDevice&) = delete;

    bool ok() const { return created_; }
    HDEVINFO set() const { return set_; }
    PSP_DEVINFO_DATA data() { return &data_; }

    // The property is a multi-string: every ID carries its own terminator and one more ends the
    // list. {"A", "B"} becomes A, 0, B, 0, 0, and the size passed is 5 because it counts the
    // terminators too. The order is kept, which matters as the tests rely on the first ID being
    // the one examined.
    bool SetHardwareIds(const std::vector<std::string>& ids) {
        std::string list;
        for (const std::string& id : ids) list += id + '\0';
        list += '\0';
        return SetupDiSetDeviceRegistryPropertyA(set_, &data_, SPDRP_HARDWAREID,
                                                 reinterpret_cast<const BYTE*>(list.data()),
                                                 static_cast<DWORD>(list.size()));
    }
    bool SetManufacturer(const std::string& text) {
        // The size includes the terminator, as registry strings are stored with it.
        return SetupDiSetDeviceRegistryPropertyA(set_, &data_, SPDRP_MFG, reinterpret_cast<const BYTE*>(text.c_str()),
                                                 static_cast<DWORD>(text.size() + 1));
    }
    // Reads the parameters of this one device, not those of the whole set, so a test can compare
    // the bits before and after a call to the co-installer.
    DWORD FlagsEx() {
        SP_DEVINSTALL_PARAMS_A params{};
        params.cbSize = sizeof(params);
        EXPECT_TRUE(SetupDiGetDeviceInstallParamsA(set_, &data_, &params));
        return params.FlagsEx;
    }

private:
    HDEVINFO set_ = INVALID_HANDLE_VALUE;
    SP_DEVINFO_DATA data_{};
    bool created_ = false;
};

// Each test gets a freshly loaded co-installer and a scratch folder that serves as the
// installation directory. SetUp leaves everything in place for a successful start, so a test for
// the opposite only has to spoil one condition.
class CoInstallerTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(ProcessWatch::Get().ok());
        ASSERT_TRUE(ProcessWatch::Get().Reset()) << ProcessWatch::Get().Describe();
        module_ = LoadLibraryW(BinPath(L"krtcoinst.dll").c_str());
        ASSERT_NE(nullptr, module_);
        coInstaller_ = reinterpret_cast<CoInstallerProc>(GetProcAddress(module_, "krtCoInstaller"));
        ASSERT_NE(nullptr, coInstaller_);
        ASSERT_TRUE(CopyFileW(BinPath(L"krtstandin.exe").c_str(), scratch_.File(L"krtupdate.exe").c_str(), FALSE));
        // The path ends in a backslash, which ExpectedLine relies on when it appends the file
        // names directly.
        installDir_ = krt::test::Ascii(scratch_.path());
        setup_.SetString(L"InstallPath", scratch_.path());
        record_ = scratch_.File(L"record.txt");
        krt::test::DirectStandInRecord(record_);
    }
    // googletest calls this even when an assertion in SetUp has failed, hence the null check on
    // module_. The wait comes here because the members, the scratch folder among them, are
    // destroyed afterwards, and Windows does not delete the executable of a running process.
    void TearDown() override {
        EXPECT_TRUE(ProcessWatch::Get().WaitUntilAllEnded()) << ProcessWatch::Get().Describe();
        if (module_ != nullptr) FreeLibrary(module_);
    }

    // Runs DIF_FINISHINSTALL_ACTION for a device with these properties and
    // returns the update program's recorded command line, or empty when
    // nothing was started. An empty manufacturer leaves the property unset.
    krt::test::StandInRecord FinishInstall(const std::vector<std::string>& ids, const std::string& manufacturer) {
        SetupApiDevice device;
        EXPECT_TRUE(device.ok());
        EXPECT_TRUE(device.SetHardwareIds(ids));
        if (!manufacturer.empty()) {
            EXPECT_TRUE(device.SetManufacturer(manufacturer));
        }
        EXPECT_EQ(static_cast<DWORD>(NO_ERROR),
                  coInstaller_(kFinishInstallAction, device.set(), device.data(), nullptr));
        const std::vector<DWORD> started = ProcessWatch::Get().TakeStarted();
        // The returned record is not marked present, and that is what the tests expecting no start
        // look at.
        if (started.empty()) return {};
        EXPECT_EQ(1u, started.size());
        EXPECT_TRUE(ProcessWatch::Get().WaitUntilAllEnded()) << ProcessWatch::Get().Describe();
        krt::test::StandInRecord record = krt::test::ReadStandInRecord(record_);
        EXPECT_TRUE(record.present) << "a process started but it was not the update program";
        // Several tests call this method in a loop with the same record path. Removing the file
        // keeps a later case from reading the command line of an earlier one.
        DeleteFileW(record_.c_str());
        return record;
    }

    // Must agree with BuildUpdateCommandLine in quoting, order and the single blanks between
    // items, since the whole line is compared.
    std::string ExpectedLine(const std::string& id) const {
        return "\"" + installDir_ + "krtupdate.exe\" \"" + installDir_ + "krtaudio.inf\" \"" + id + "\"";
    }

    krt::test::SetupKeyScope setup_;
    krt::test::ScratchDir scratch_;
    std::string installDir_;
    std::wstring record_;
    HMODULE module_ = nullptr;
    CoInstallerProc coInstaller_ = nullptr;
};

TEST_F(CoInstallerTest, NewDeviceWizardFinishInstallAsksForTheFinishAction) {
    SetupApiDevice device;
    ASSERT_TRUE(device.ok());
    const DWORD before = device.FlagsEx();
    // The bit must be clear beforehand, otherwise the later comparison would pass without the
    // co-installer doing anything. Comparing with "before | flag" also checks that the other bits
    // are preserved.
    ASSERT_EQ(0u, before & kFinishInstallActionFlag);
    EXPECT_EQ(static_cast<DWORD>(NO_ERROR),
              coInstaller_(DIF_NEWDEVICEWIZARD_FINISHINSTALL, device.set(), device.data(), nullptr));
    EXPECT_EQ(before | kFinishInstallActionFlag, device.FlagsEx());
    EXPECT_TRUE(ProcessWatch::Get().TakeStarted().empty());
}

TEST_F(CoInstallerTest, UnreadableInstallParametersAndOtherCodesPass) {
    SetupApiDevice device;
    ASSERT_TRUE(device.ok());
    // These properties describe a device for which the update program would normally start, so the
    // absence of a process comes from the bad arguments or the other codes and not from the
    // device.
    ASSERT_TRUE(device.SetHardwareIds({"USB\\VID_2B7E&PID_01A3"}));
    ASSERT_TRUE(device.SetManufacturer("Generic"));
    SP_DEVINFO_DATA wrongSize = *device.data();
    // The Setup API rejects a device element whose cbSize is not the structure's size, so its
    // queries fail for this copy while the real element stays intact for the later calls. The
    // co-installer still has to return NO_ERROR.
    wrongSize.cbSize = 3;
    EXPECT_EQ(static_cast<DWORD>(NO_ERROR),
              coInstaller_(DIF_NEWDEVICEWIZARD_FINISHINSTALL, device.set(), &wrongSize, nullptr));
    EXPECT_EQ(static_cast<DWORD>(NO_ERROR),
              coInstaller_(DIF_NEWDEVICEWIZARD_FINISHINSTALL, INVALID_HANDLE_VALUE, device.data(), nullptr));
    EXPECT_EQ(static_cast<DWORD>(NO_ERROR), coInstaller_(kFinishInstallAction, device.set(), nullptr, nullptr));
    EXPECT_EQ(static_cast<DWORD>(NO_ERROR), coInstaller_(kFinishInstallAction, device.set(), &wrongSize, nullptr));
    for (DI_FUNCTION code : {DIF_INSTALLDEVICE, DIF_SELECTBESTCOMPATDRV, DIF_REMOVE, DIF_NEWDEVICEWIZARD_PREANALYZE}) {
        SCOPED_TRACE(code);
        EXPECT_EQ(static_cast<DWORD>(NO_ERROR), coInstaller_(code, device.set(), device.data(), nullptr));
    }
    // Read through the intact element after all the calls, this shows that neither the failed
    // requests nor the other function codes set the bit on the device.
    EXPECT_EQ(0u, device.FlagsEx() & kFinishInstallActionFlag);
    EXPECT_TRUE(ProcessWatch::Get().TakeStarted().empty());
}

TEST_F(CoInstallerTest, StartsTheUpdateProgramForASupportedModelOfAnotherMaker) {
    struct Case {
        std::vector<std::string> ids;
        std::string manufacturer;
    };
    // Only a manufacturer equal to "KORU" as a whole and in that case counts as the maker's
    // package, so "KORU Inc." and "koru" still lead to a start. In the row with two IDs, the first
    // is the one handed on, including its REV_0100 part.
    const Case cases[] = {
        {{"USB\\VID_2B7E&PID_01A3"}, "Generic USB Audio"},
        {{"USB\\VID_2B7E&PID_01A5&REV_0100&MI_00", "USB\\VID_2B7E&PID_01A5&MI_00"}, "(Standard USB Host Controller)"},
        {{"USB\\VID_2B7E&PID_01A3&MI_00"}, "KORU Inc."},  // merely begins with the maker's name
        {{"USB\\VID_2B7E&PID_01A3&MI_00"}, "koru"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ids[0] + " / " + c.manufacturer);
        const krt::test::StandInRecord record = FinishInstall(c.ids, c.manufacturer);
        ASSERT_TRUE(record.present);
        EXPECT_EQ(ExpectedLine(c.ids[0]), krt::test::Ascii(record.commandLine));
        const std::vector<std::wstring> argv = krt::test::SplitCommandLine(record.commandLine);
        ASSERT_EQ(3u, argv.size());
        EXPECT_EQ(krt::test::Widen(c.ids[0]), argv[2]);
        // The update program runs in the installation folder, where a
        // relative package path would be found.
        std::wstring expectedDir = scratch_.path();
        // The trailing backslash is taken off both paths, because a current directory may be
        // reported with or without it, and the comparison ignores case as Windows paths do.
        expectedDir.pop_back();
        std::wstring dir = record.currentDirectory;
        if (!dir.empty() && dir.back() == L'\\') dir.pop_back();
        EXPECT_EQ(0, lstrcmpiW(expectedDir.c_str(), dir.c_str())) << krt::test::Ascii(record.currentDirectory);
    }
}

TEST_F(CoInstallerTest, StartsNothingForOtherDevicesOrTheMakersPackage) {
    struct Case {
        const char* what;
        std::vector<std::string> ids;
        std::string manufacturer;
    };
    // The rows are refused at different stages. In the second, the other ID would match but only
    // the first is looked at. The IDs with a quote or a trailing backslash do contain the tokens
    // of a supported model, so it is the command line that cannot be built. The last ID has 22 +
    // 300 = 322 characters, beyond the 255 that can be matched.
    const Case cases[] = {
        {"maker's own package", {"USB\\VID_2B7E&PID_01A3&MI_00"}, "KORU"},
        {"supported ID only second", {"USB\\VID_2B7E&PID_0F00&MI_00", "USB\\VID_2B7E&PID_01A3&MI_00"}, "Generic"},
        {"another product", {"USB\\VID_2B7E&PID_01A4&REV_0100"}, "Generic"},
        {"another vendor", {"USB\\VID_1234&PID_01A3"}, "Generic"},
        {"another bus", {"HDAUDIO\\VID_2B7E&PID_01A3"}, "Generic"},
        {"no manufacturer recorded", {"USB\\VID_2B7E&PID_01A3"}, ""},
        {"quote that would add an argument", {"USB\\VID_2B7E&PID_01A3&MI_00\" \"C:\\other.inf"}, "Generic"},
        {"trailing backslash that would swallow the quote", {"USB\\VID_2B7E&PID_01A5\\"}, "Generic"},
        {"ID too long to examine", {"USB\\VID_2B7E&PID_01A3&" + std::string(300, 'R')}, "Generic"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(FinishInstall(c.ids, c.manufacturer).present);
    }
}

TEST_F(CoInstallerTest, StartsNothingWithoutAUsableInstallPath) {
    const std::wstring dir = scratch_.path();
    // Takes in the terminating null, hence size() + 1 characters. The REG_EXPAND_SZ row can then
    // store the very path that works as REG_SZ, leaving the value type as the only difference.
    const std::vector<BYTE> asBytes(reinterpret_cast<const BYTE*>(dir.c_str()),
                                    reinterpret_cast<const BYTE*>(dir.c_str() + dir.size() + 1));
    struct Case {
        const char* what;
        // A plain function pointer, so the lambdas cannot capture; the key scope and the path
        // bytes are passed in instead.
        void (*arrange)(krt::test::SetupKeyScope&, const std::vector<BYTE>&);
    };
    // The rows share one setup key and run in order, each starting from what the previous one
    // left. The second therefore writes "ControlPanel" first: that brings the key back after
    // RemoveKey, so a key without "InstallPath" is tested and not a missing key again.
    const Case cases[] = {
        {"no setup key", [](krt::test::SetupKeyScope& s, const std::vector<BYTE>&) { s.RemoveKey(); }},
        {"no InstallPath",
         [](krt::test::SetupKeyScope& s, const std::vector<BYTE>&) {
             s.SetString(L"ControlPanel", L"C:\\krtpanel.exe");
             s.Remove(L"InstallPath");
         }},
        {"not REG_SZ",
         [](krt::test::SetupKeyScope& s, const std::vector<BYTE>& b) {
             s.SetRaw(L"InstallPath", REG_EXPAND_SZ, b.data(), static_cast<DWORD>(b.size()));
         }},
        {"empty", [](krt::test::SetupKeyScope& s, const std::vector<BYTE>&) { s.SetString(L"InstallPath", L""); }},
        {"128 characters",
         [](krt::test::SetupKeyScope& s, const std::vector<BYTE>&) {
             // 3 + 124 + 1 = 128 characters, one more than the 127 that fit a 128-character buffer
             // with the terminator.
             s.SetString(L"InstallPath", L"C:\\" + std::wstring(124, L'x') + L"\\");
         }},
        {"quote in the folder", [](krt::test::SetupKeyScope& s,
                                   const std::vector<BYTE>&) { s.SetString(L"InstallPath", L"C:\\x\" \"C:\\evil\\"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange(setup_, asBytes);
        EXPECT_FALSE(FinishInstall({"USB\\VID_2B7E&PID_01A3"}, "Generic").present);
    }
}

// Each value names the real scratch folder from this process's current
// directory, so a co-installer that took a relative path would start the
// stand-in from wherever the installer happens to run.
TEST_F(CoInstallerTest, StartsNothingFromARelativeInstallPath) {
    const std::wstring full = scratch_.path();
    // Starting the search at size() - 2 skips the trailing backslash. For "C:\T\s1\" it finds the
    // backslash at index 4, so parent is "C:\T\" and name is "s1\".
    const std::wstring parent = full.substr(0, full.find_last_of(L'\\', full.size() - 2) + 1);
    const std::wstring name = full.substr(parent.size());
    // The values below are made by cutting after the second character, which only works for a path
    // that starts with a drive letter and not for a share.
    ASSERT_EQ(L':', full[1]);
    wchar_t previous[MAX_PATH] = {};
    ASSERT_NE(0u, GetCurrentDirectoryW(MAX_PATH, previous));
    ASSERT_TRUE(SetCurrentDirectoryW(parent.c_str()));
    struct Case {
        const char* what;
        std::wstring value;
    };
    const Case cases[] = {
        {"relative to the current directory", name},
        {"relative to the current drive", full.substr(2)},
        {"relative to the drive's current directory", full.substr(0, 2) + name},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        setup_.SetString(L"InstallPath", c.value);
        EXPECT_FALSE(FinishInstall({"USB\\VID_2B7E&PID_01A3"}, "Generic").present);
    }
    // The current directory belongs to the whole process and would otherwise carry over into later
    // tests. FinishInstall only uses non-fatal expectations, so a failing case still reaches this
    // line.
    SetCurrentDirectoryW(previous);
}

// "C:\KORU" must not become "C:\KORUkrtupdate.exe".
TEST_F(CoInstallerTest, AddsTheMissingBackslashToTheInstallPath) {
    // ExpectedLine still uses installDir_ with its backslash, so the lines agree only if the
    // co-installer puts the separator back.
    std::wstring bare = scratch_.path();
    bare.pop_back();
    setup_.SetString(L"InstallPath", bare);
    const krt::test::StandInRecord record = FinishInstall({"USB\\VID_2B7E&PID_01A3"}, "Generic");
    ASSERT_TRUE(record.present);
    EXPECT_EQ(ExpectedLine("USB\\VID_2B7E&PID_01A3"), krt::test::Ascii(record.commandLine));
}

// A folder name the 8-bit code page cannot spell is not replaced by a
// look-alike: with best-fit conversion "ＫＯＲＵ" would become "KORU" and
// start the program in that other folder.
TEST_F(CoInstallerTest, StartsNothingFromALookAlikeFolder) {
    const std::wstring lookAlike = scratch_.File(L"\xFF2B\xFF2F\xFF32\xFF35\\");
    const std::wstring plain = scratch_.File(L"KORU\\");
    ASSERT_TRUE(CreateDirectoryW(lookAlike.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(plain.c_str(), nullptr));
    // Only the plain folder gets the program. A best-fit conversion would thus start it and be
    // noticed, while on a code page that can spell the wide letters nothing starts either, as the
    // look-alike folder is empty.
    ASSERT_TRUE(CopyFileW(BinPath(L"krtstandin.exe").c_str(), (plain + L"krtupdate.exe").c_str(), FALSE));
    setup_.SetString(L"InstallPath", lookAlike);
    EXPECT_FALSE(FinishInstall({"USB\\VID_2B7E&PID_01A3"}, "Generic").present);
}

}  // namespace
