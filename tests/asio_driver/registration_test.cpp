// The driver as an installer registers it and as a host finds it: regsvr32
// writes the two keys, a host reads the class identifier under SOFTWARE\ASIO
// and creates the driver through COM, asking for the interface by that same
// identifier. Runs against the real module and this prefix's real registry,
// and leaves the driver unregistered.
#include "driver_fixture.h"

#include "asio_driver/driver_ids.h"
#include "tests/support/test_paths.h"

#include <gtest/gtest.h>
#include <wrl/client.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using krt::test::RunProcess;

const wchar_t kDriverKey[] = L"SOFTWARE\\ASIO\\KORU T Series ASIO";
const wchar_t kAsioKey[] = L"SOFTWARE\\ASIO";
// Written out as text, so the registry is checked against a fixed string; the host test compares
// what it reads with krt::CLSID_KRASIO as well.
const wchar_t kClassKey[] = L"CLSID\\{3D7B1E06-92A4-4C5E-B8F1-6E20A9C47D35}";

// Changes its own copy in place. Expected needs it because registration stores the module path in
// lower case.
std::wstring Lower(std::wstring s) {
    CharLowerW(s.data());
    return s;
}

// A key's content as sorted lines: every value (name, type, data) and every
// subkey, recursively, so that two states can be compared exactly.
void Dump(HKEY root, const std::wstring& path, const std::wstring& prefix, std::vector<std::wstring>& out) {
    krt::UniqueRegKey key;
    // A missing key adds no lines, so the dump of an unregistered driver is empty.
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS) return;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        // nameLength and bytes hold the buffer size going in and the length coming out, so they
        // must be set afresh for each value. A name or data too large for its buffer ends the loop
        // just as the end of the list does.
        DWORD nameLength = 256;
        DWORD type = 0;
        BYTE data[2048];
        DWORD bytes = sizeof(data);
        if (RegEnumValueW(key.get(), i, name, &nameLength, nullptr, &type, data, &bytes) != ERROR_SUCCESS) break;
        std::wstring text;
        if (type == REG_SZ) {
            // Registry strings may lack their terminating null. The text is therefore taken by
            // byte count and cut at the first null, while the printed byte count still shows
            // whether the null was stored.
            text.assign(reinterpret_cast<const wchar_t*>(data), bytes / sizeof(wchar_t));
            text = L"\"" + std::wstring(text.c_str()) + L"\" bytes=" + std::to_wstring(bytes);
        }
        out.push_back(prefix + L" [" + name + L"] type=" + std::to_wstring(type) + L" " + text);
    }
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD nameLength = 256;
        if (RegEnumKeyExW(key.get(), i, name, &nameLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        out.push_back(prefix + L"\\" + name);
        Dump(root, path + L"\\" + name, prefix + L"\\" + name, out);
    }
    // Enumeration order is not guaranteed. Every level sorts the whole of out, including lines
    // from earlier calls, so the finished list compares directly with the sorted one from
    // Expected.
    std::sort(out.begin(), out.end());
}

std::vector<std::wstring> DumpBoth() {
    std::vector<std::wstring> out;
    Dump(HKEY_CLASSES_ROOT, kClassKey, L"HKCR", out);
    Dump(HKEY_LOCAL_MACHINE, kDriverKey, L"HKLM", out);
    return out;
}

bool Exists(HKEY root, const wchar_t* path) {
    krt::UniqueRegKey key;
    // A key that exists but cannot be opened for reading counts as absent.
    return RegOpenKeyExW(root, path, 0, KEY_READ, key.put()) == ERROR_SUCCESS;
}

std::wstring Quoted(const std::wstring& s) { return L"\"" + s + L"\""; }

std::wstring Regsvr32() {
    wchar_t system[MAX_PATH];
    // The full path keeps the search path from deciding which regsvr32 runs.
    GetSystemDirectoryW(system, MAX_PATH);
    return Quoted(std::wstring(system) + L"\\regsvr32.exe");
}

int RunRegsvr32(const std::wstring& dll, bool unregister = false) {
    // /s suppresses the message boxes, which would otherwise hold up an unattended run.
    return RunProcess(Regsvr32() + (unregister ? L" /u /s " : L" /s ") + Quoted(dll));
}

// Loads the module in a child process, so the test process does not hold it. The peer registers
// only for exactly "register"; other words unregister. Its exit code tells S_OK (0) from -1 (1),
// another result (2) and a missing module or export (3).
int PeerCall(const std::wstring& dll, const wchar_t* what) {
    return RunProcess(Quoted(krt::test::PeerPath()) + L" call " + Quoted(dll) + L" " + what);
}

// Starts and ends each test with the driver unregistered. Unregistering keeps SOFTWARE\ASIO, so
// the fixture remembers whether that key was there before and removes it only if the test brought
// it in.
class Registration : public testing::Test {
protected:
    void SetUp() override {
        dll_ = krt::test::BinPath(L"krtasio.dll");
        asioExisted_ = Exists(HKEY_LOCAL_MACHINE, kAsioKey);
        // Also clears what an aborted run left behind; with nothing registered it still answers 0.
        ASSERT_EQ(0, PeerCall(dll_, L"unregister"));
    }
    void TearDown() override {
        EXPECT_EQ(0, PeerCall(dll_, L"unregister"));
        // RegDeleteKeyW refuses a key that has subkeys, so entries of other drivers survive.
        if (!asioExisted_) RegDeleteKeyW(HKEY_LOCAL_MACHINE, kAsioKey);
    }
    // What registration must leave, for the module at `path`.
    std::vector<std::wstring> Expected(const std::wstring& path) {
        const std::wstring clsid = L"{3D7B1E06-92A4-4C5E-B8F1-6E20A9C47D35}";
        auto sz = [](const std::wstring& s) {
            // Type 1 is REG_SZ. The size includes the terminating null at two bytes a character:
            // "Apartment" has 9 characters and gives 20.
            return L"type=1 \"" + s + L"\" bytes=" + std::to_wstring((s.size() + 1) * 2);
        };
        // Empty brackets stand for a key's default value. The comparison is exact, so any
        // additional value or subkey fails it too.
        std::vector<std::wstring> out = {
            L"HKCR [] " + sz(L"KORU T Series ASIO"),
            L"HKCR\\InprocServer32",
            L"HKCR\\InprocServer32 [] " + sz(Lower(path)),
            L"HKCR\\InprocServer32 [ThreadingModel] " + sz(L"Apartment"),
            L"HKLM [CLSID] " + sz(clsid),
            L"HKLM [Description] " + sz(L"KORU T Series ASIO"),
        };
        std::sort(out.begin(), out.end());
        return out;
    }
    std::wstring dll_;
    bool asioExisted_ = false;
};

TEST_F(Registration, HostFindsTheDriverAfterRegsvr32AndCreatesIt) {
    ASSERT_EQ(0, RunRegsvr32(dll_));
    EXPECT_EQ(Expected(dll_), DumpBoth());

    // What a host does: the class identifier from SOFTWARE\ASIO, then COM.
    wchar_t text[100];
    DWORD bytes = sizeof(text);
    // RegGetValueW refuses other types here and guarantees a terminated string, which
    // CLSIDFromString needs.
    ASSERT_EQ(ERROR_SUCCESS,
              RegGetValueW(HKEY_LOCAL_MACHINE, kDriverKey, L"CLSID", RRF_RT_REG_SZ, nullptr, text, &bytes));
    CLSID clsid;
    ASSERT_EQ(S_OK, CLSIDFromString(text, &clsid));
    EXPECT_TRUE(IsEqualCLSID(krt::CLSID_KRASIO, clsid));

    krt::test::RegistrySandbox hkcu(HKEY_CURRENT_USER, L"registration");
    krt::ScopedComInit com(COINIT_APARTMENTTHREADED);
    {
        // Declared inside com's scope, so the driver is released before COM is shut down, even
        // when an assertion returns early.
        Microsoft::WRL::ComPtr<IASIO> asio;
        ASSERT_EQ(S_OK, CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid,
                                         reinterpret_cast<void**>(asio.GetAddressOf())));
        char name[32] = {};
        asio->getDriverName(name);
        EXPECT_STREQ("KORU T Series ASIO", name);
        EXPECT_EQ(1, asio->getDriverVersion());
        EXPECT_EQ(ASIOTrue, asio->init(nullptr));
        long in = -1, out = -1;
        EXPECT_EQ(ASE_OK, asio->getChannels(&in, &out));

        HMODULE module = GetModuleHandleW(L"krtasio.dll");
        ASSERT_NE(nullptr, module) << "COM loaded the registered module";
        auto canUnload = reinterpret_cast<HRESULT(WINAPI*)()>(GetProcAddress(module, "DllCanUnloadNow"));
        ASSERT_NE(nullptr, canUnload);
        // The living driver object must keep the module loaded.
        EXPECT_EQ(S_FALSE, canUnload());
        asio.Reset();
        // Releasing the object does not unload the module at once: COM does that when asked to
        // free unused libraries or when it is uninitialised, so the pointer can still be called.
        EXPECT_EQ(S_OK, canUnload());
    }
}

TEST_F(Registration, RegisteringTwiceChangesNothing) {
    ASSERT_EQ(0, RunRegsvr32(dll_));
    const auto once = DumpBoth();
    // Something under the class key that only survives if it is left alone.
    krt::UniqueRegKey marker;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CLASSES_ROOT, (std::wstring(kClassKey) + L"\\KrtTestMarker").c_str(),
                                             0, nullptr, 0, KEY_ALL_ACCESS, nullptr, marker.put(), nullptr));
    marker.reset();
    ASSERT_EQ(0, PeerCall(dll_, L"register"));
    EXPECT_TRUE(Exists(HKEY_CLASSES_ROOT, (std::wstring(kClassKey) + L"\\KrtTestMarker").c_str()))
        << "an unchanged module path leaves the class key untouched";
    // The marker has to go before the comparison, or the dump would show it as an extra subkey
    // line.
    RegDeleteKeyW(HKEY_CLASSES_ROOT, (std::wstring(kClassKey) + L"\\KrtTestMarker").c_str());
    EXPECT_EQ(once, DumpBoth());
    EXPECT_EQ(Expected(dll_), DumpBoth());
}

TEST_F(Registration, AMovedModuleRewritesTheClassKey) {
    ASSERT_EQ(0, RunRegsvr32(dll_));
    // Needs no check of its own later: the exact comparison with Expected fails if the marker is
    // still there.
    krt::UniqueRegKey marker;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CLASSES_ROOT, (std::wstring(kClassKey) + L"\\KrtTestMarker").c_str(),
                                             0, nullptr, 0, KEY_ALL_ACCESS, nullptr, marker.put(), nullptr));
    marker.reset();

    krt::test::TempFolder moved(L"krtasio_moved");
    // The copy keeps the file name, because the module refuses to register under another one.
    const std::wstring copy = moved.File(L"krtasio.dll");
    ASSERT_TRUE(CopyFileW(dll_.c_str(), copy.c_str(), FALSE));
    ASSERT_EQ(0, RunRegsvr32(copy));
    EXPECT_EQ(Expected(copy), DumpBoth()) << "new path, and the old class key is gone with what was under it";

    // Moves the registration back, so that it does not keep pointing into the temporary folder.
    ASSERT_EQ(0, RunRegsvr32(dll_));
    EXPECT_EQ(Expected(dll_), DumpBoth());
}

TEST_F(Registration, ACopyUnderAnotherNameRefusesToRegister) {
    krt::test::TempFolder folder(L"krtasio_renamed");
    const std::wstring copy = folder.File(L"krtasio_copy.dll");
    ASSERT_TRUE(CopyFileW(dll_.c_str(), copy.c_str(), FALSE));
    // Exit 1 and not 3 shows that the copy was loaded and refused by itself.
    EXPECT_EQ(1, PeerCall(copy, L"register")) << "DllRegisterServer answers -1";
    EXPECT_EQ(1, PeerCall(copy, L"unregister"));
    // A refusal must not leave half a registration behind.
    EXPECT_FALSE(Exists(HKEY_CLASSES_ROOT, kClassKey));
    EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, kDriverKey));
}

TEST_F(Registration, UnregisteringRemovesBothKeysWithWhatOthersAddedAndKeepsTheAsioKey) {
    ASSERT_EQ(0, RunRegsvr32(dll_));
    // Two levels below each key, because RegDeleteKeyW cannot remove a key with subkeys:
    // unregistering has to work through the tree. RegCreateKeyExW creates the level between as
    // well.
    for (auto [root, path] : {std::pair{HKEY_CLASSES_ROOT, std::wstring(kClassKey) + L"\\Added\\Deeper"},
                              std::pair{HKEY_LOCAL_MACHINE, std::wstring(kDriverKey) + L"\\Added\\Deeper"}}) {
        krt::UniqueRegKey key;
        ASSERT_EQ(ERROR_SUCCESS,
                  RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr));
        const wchar_t v[] = L"x";
        RegSetValueExW(key.get(), L"value", 0, REG_SZ, reinterpret_cast<const BYTE*>(v), sizeof(v));
    }
    ASSERT_EQ(0, RunRegsvr32(dll_, true));
    EXPECT_FALSE(Exists(HKEY_CLASSES_ROOT, kClassKey));
    EXPECT_FALSE(Exists(HKEY_LOCAL_MACHINE, kDriverKey));
    EXPECT_TRUE(Exists(HKEY_LOCAL_MACHINE, kAsioKey));
    EXPECT_EQ(0, PeerCall(dll_, L"unregister")) << "unregistering what is not there is fine";
}

}  // namespace
