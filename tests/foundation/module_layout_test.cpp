// Each deliverable is a real PE module of the right architecture and kind,
// loads in a process of that architecture and offers the exports Windows and
// hosts look up by name.
#include "asio/asio.h"  // its layout assertions are checked in this architecture's build
#include "tests/support/test_paths.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

#ifdef _WIN64
constexpr WORD kMachine = IMAGE_FILE_MACHINE_AMD64;
#else
constexpr WORD kMachine = IMAGE_FILE_MACHINE_I386;
#endif

struct PeFacts {
    bool ok = false;
    WORD machine = 0;
    WORD characteristics = 0;
    WORD subsystem = 0;
};

PeFacts ReadPe(const std::wstring& path) {
    PeFacts facts;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return facts;
    std::vector<char> bytes(4096);
    DWORD got = 0;
    ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr);
    CloseHandle(file);
    if (got < sizeof(IMAGE_DOS_HEADER)) return facts;
    auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(bytes.data());
    if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew <= 0 ||
        static_cast<DWORD>(dos->e_lfanew) + sizeof(IMAGE_NT_HEADERS32) > got)
        return facts;
    const char* nt = bytes.data() + dos->e_lfanew;
    if (*reinterpret_cast<const DWORD*>(nt) != IMAGE_NT_SIGNATURE) return facts;
    auto fh = reinterpret_cast<const IMAGE_FILE_HEADER*>(nt + 4);
    facts.machine = fh->Machine;
    facts.characteristics = fh->Characteristics;
    const char* opt = nt + 4 + sizeof(IMAGE_FILE_HEADER);
    // Subsystem sits at the same offset (68) in PE32 and PE32+ optional headers.
    facts.subsystem = *reinterpret_cast<const WORD*>(opt + 68);
    facts.ok = true;
    return facts;
}

struct ModuleCase {
    const wchar_t* file;
    bool isDll;
    std::vector<const char*> exports;
    bool sixtyFourOnly;
};

std::vector<ModuleCase> Modules() {
    return {
        {L"krtasio.dll",
         true,
         {"DllMain", "DllGetClassObject", "DllCanUnloadNow", "DllRegisterServer", "DllUnregisterServer"},
         false},
        {L"krtaudio.cpl", true, {"CPlApplet"}, true},
        {L"krtcoinst.dll", true, {"krtCoInstaller"}, true},
        {L"krtpanel.exe", false, {}, true},
        {L"krtupdate.exe", false, {}, true},
    };
}

bool Applies(const ModuleCase& m) {
#ifdef _WIN64
    (void)m;
    return true;
#else
    return !m.sixtyFourOnly;
#endif
}

TEST(ModuleLayout, EachDeliverableIsAPeOfThisArchitecture) {
    for (const auto& m : Modules()) {
        if (!Applies(m)) continue;
        SCOPED_TRACE(testing::Message() << "module " << std::string(m.file, m.file + wcslen(m.file)));
        PeFacts pe = ReadPe(krt::test::BinPath(m.file));
        ASSERT_TRUE(pe.ok);
        EXPECT_EQ(kMachine, pe.machine);
        EXPECT_EQ(m.isDll, (pe.characteristics & IMAGE_FILE_DLL) != 0);
        if (!m.isDll) {
            EXPECT_EQ(IMAGE_SUBSYSTEM_WINDOWS_GUI, pe.subsystem);
        }
    }
}

TEST(ModuleLayout, DllsLoadAndExportTheirEntryPoints) {
    for (const auto& m : Modules()) {
        if (!Applies(m) || !m.isDll) continue;
        SCOPED_TRACE(testing::Message() << "module " << std::string(m.file, m.file + wcslen(m.file)));
        HMODULE module = LoadLibraryW(krt::test::BinPath(m.file).c_str());
        ASSERT_NE(nullptr, module) << "LoadLibrary failed: " << GetLastError();
        for (const char* name : m.exports) {
            EXPECT_NE(nullptr, reinterpret_cast<void*>(GetProcAddress(module, name))) << name;
        }
        FreeLibrary(module);
    }
}

#ifdef _WIN64
// The settings program runs as the invoking user and with version 6 of the
// common controls.
TEST(ModuleLayout, SettingsProgramManifest) {
    HMODULE image = LoadLibraryExW(krt::test::BinPath(L"krtpanel.exe").c_str(), nullptr,
                                   LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(nullptr, image);
    HRSRC res = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(nullptr, res);
    HGLOBAL data = LoadResource(image, res);
    const char* text = static_cast<const char*>(LockResource(data));
    std::string manifest(text, SizeofResource(image, res));
    FreeLibrary(image);
    EXPECT_NE(std::string::npos, manifest.find("level=\"asInvoker\""));
    EXPECT_NE(std::string::npos, manifest.find("Microsoft.Windows.Common-Controls"));
    EXPECT_NE(std::string::npos, manifest.find("version=\"6.0.0.0\""));
}
#endif

}  // namespace
