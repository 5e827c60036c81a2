#include "tools/virtual_device/class_registration.h"

#include "tools/virtual_device/config_store.h"
#include "shared/registry_value.h"
#include "shared/win_raii.h"

#include <cwchar>
#include <vector>

namespace krt::vdev {

namespace {

constexpr const wchar_t* kServerKey =
    L"SOFTWARE\\Classes\\CLSID\\{BCDE0395-E52F-467C-8E3D-C4579291692E}\\InprocServer32";
constexpr const wchar_t* kClassParent = L"SOFTWARE\\Classes\\CLSID";
constexpr const wchar_t* kClassName = L"{BCDE0395-E52F-467C-8E3D-C4579291692E}";
constexpr const wchar_t* kSavedKey = L"SOFTWARE\\krtvdev\\Saved";

REGSAM View(bool view64) { return view64 ? KEY_WOW64_64KEY : KEY_WOW64_32KEY; }
const wchar_t* Suffix(bool view64) { return view64 ? L"64" : L"32"; }

bool Fail(std::wstring* error, const std::wstring& message) {
    if (error != nullptr) *error = message;
    return false;
}

LONG SetString(HKEY key, const wchar_t* name, const std::wstring& value) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

bool IsOurs(const std::wstring& server) {
    size_t slash = server.find_last_of(L"\\/");
    std::wstring file = slash == std::wstring::npos ? server : server.substr(slash + 1);
    return _wcsicmp(file.c_str(), L"krtvdev.dll") == 0;
}

bool KeyExists(const wchar_t* subkey, REGSAM view) {
    UniqueRegKey key;
    return RegOpenKeyExW(HKEY_LOCAL_MACHINE, subkey, 0, KEY_READ | view, key.put()) == ERROR_SUCCESS;
}

std::wstring Name(const wchar_t* stem, bool view64) { return std::wstring(stem) + Suffix(view64); }

std::wstring ReadValue(HKEY root, const wchar_t* subkey, const wchar_t* name, REGSAM view) {
    wchar_t buf[1024];
    if (ReadStringValue(root, subkey, name, buf, 1024, view, true) != RegRead::Ok) return L"";
    return buf;
}

}  // namespace

std::wstring RegisteredServer(bool view64) { return ReadValue(HKEY_LOCAL_MACHINE, kServerKey, nullptr, View(view64)); }

bool IsDllForView(const std::wstring& path, bool view64) {
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file) return false;
    std::vector<char> bytes(4096);
    DWORD got = 0;
    if (!ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr)) return false;
    if (got < sizeof(IMAGE_DOS_HEADER)) return false;
    auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(bytes.data());
    if (dos->e_magic != IMAGE_DOS_SIGNATURE || dos->e_lfanew <= 0 ||
        static_cast<DWORD>(dos->e_lfanew) + 4 + sizeof(IMAGE_FILE_HEADER) > got)
        return false;
    const char* nt = bytes.data() + dos->e_lfanew;
    if (*reinterpret_cast<const DWORD*>(nt) != IMAGE_NT_SIGNATURE) return false;
    auto fh = reinterpret_cast<const IMAGE_FILE_HEADER*>(nt + 4);
    if ((fh->Characteristics & IMAGE_FILE_DLL) == 0) return false;
    return fh->Machine == (view64 ? IMAGE_FILE_MACHINE_AMD64 : IMAGE_FILE_MACHINE_I386);
}

bool InstallClass(const std::wstring& dll64, const std::wstring& dll32, std::wstring* error) {
    for (bool view64 : {true, false}) {
        const std::wstring& dll = view64 ? dll64 : dll32;
        if (dll.empty()) continue;
        if (!IsDllForView(dll, view64))
            return Fail(error, dll + L" is not a " + (view64 ? L"64" : L"32") + L"-bit DLL");
    }
    for (bool view64 : {true, false}) {
        const std::wstring& dll = view64 ? dll64 : dll32;
        if (dll.empty()) continue;
        std::wstring current = RegisteredServer(view64);
        if (!IsOurs(current)) {
            // Keep the system's registration so that uninstall can put it back.
            UniqueRegKey saved;
            LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kSavedKey, 0, nullptr, 0, KEY_WRITE | KEY_WOW64_64KEY,
                                      nullptr, saved.put(), nullptr);
            if (rc != ERROR_SUCCESS) return Fail(error, L"cannot save the original registration");
            std::wstring threading = ReadValue(HKEY_LOCAL_MACHINE, kServerKey, L"ThreadingModel", View(view64));
            std::wstring classKey = std::wstring(kClassParent) + L"\\" + kClassName;
            DWORD existed = KeyExists(classKey.c_str(), View(view64)) ? 1 : 0;
            DWORD one = 1;
            rc = SetString(saved.get(), Name(L"server", view64).c_str(), current);
            if (rc == ERROR_SUCCESS) rc = SetString(saved.get(), Name(L"threading", view64).c_str(), threading);
            if (rc == ERROR_SUCCESS)
                rc = RegSetValueExW(saved.get(), Name(L"existed", view64).c_str(), 0, REG_DWORD,
                                    reinterpret_cast<const BYTE*>(&existed), sizeof(existed));
            if (rc == ERROR_SUCCESS)
                rc = RegSetValueExW(saved.get(), Name(L"saved", view64).c_str(), 0, REG_DWORD,
                                    reinterpret_cast<const BYTE*>(&one), sizeof(one));
            if (rc != ERROR_SUCCESS) return Fail(error, L"cannot save the original registration");
        }
        UniqueRegKey key;
        LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kServerKey, 0, nullptr, 0, KEY_WRITE | View(view64), nullptr,
                                  key.put(), nullptr);
        if (rc == ERROR_SUCCESS) rc = SetString(key.get(), nullptr, dll);
        if (rc == ERROR_SUCCESS) rc = SetString(key.get(), L"ThreadingModel", L"Both");
        if (rc != ERROR_SUCCESS)
            return Fail(error,
                        std::wstring(L"cannot register the server in the ") + Suffix(view64) + L"-bit registry view");
    }
    return true;
}

bool UninstallClass(std::wstring* error) {
    bool ok = true;
    UniqueRegKey saved;
    RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSavedKey, 0, KEY_READ | KEY_WRITE | KEY_WOW64_64KEY, saved.put());
    for (bool view64 : {true, false}) {
        std::wstring current = RegisteredServer(view64);
        DWORD wasSaved = 0, existed = 1;
        if (saved) {
            ReadDwordValue(saved.get(), Name(L"saved", view64).c_str(), &wasSaved);
            ReadDwordValue(saved.get(), Name(L"existed", view64).c_str(), &existed);
        }
        if (wasSaved == 0) {
            if (IsOurs(current)) {
                ok = false;
                Fail(error, std::wstring(L"the ") + Suffix(view64) +
                                L"-bit view points at krtvdev.dll but no original registration was saved");
            }
            continue;
        }
        std::wstring server =
            ReadValue(HKEY_LOCAL_MACHINE, kSavedKey, Name(L"server", view64).c_str(), KEY_WOW64_64KEY);
        std::wstring threading =
            ReadValue(HKEY_LOCAL_MACHINE, kSavedKey, Name(L"threading", view64).c_str(), KEY_WOW64_64KEY);
        LONG rc = ERROR_SUCCESS;
        if (existed == 0) {
            // The class was not registered in this view before: take our key away again.
            UniqueRegKey parent;
            rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kClassParent, 0, KEY_ALL_ACCESS | View(view64), parent.put());
            if (rc == ERROR_SUCCESS) rc = RegDeleteTreeW(parent.get(), kClassName);
            if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
        } else {
            UniqueRegKey key;
            rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, kServerKey, 0, nullptr, 0, KEY_WRITE | View(view64), nullptr,
                                 key.put(), nullptr);
            if (rc == ERROR_SUCCESS) {
                rc = server.empty() ? RegDeleteValueW(key.get(), nullptr) : SetString(key.get(), nullptr, server);
                if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
            }
            if (rc == ERROR_SUCCESS) {
                rc = threading.empty() ? RegDeleteValueW(key.get(), L"ThreadingModel")
                                       : SetString(key.get(), L"ThreadingModel", threading);
                if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SUCCESS;
            }
        }
        if (rc != ERROR_SUCCESS) {
            ok = false;
            Fail(error, std::wstring(L"cannot restore the ") + Suffix(view64) + L"-bit registration");
            continue;
        }
        for (const wchar_t* stem : {L"saved", L"existed", L"server", L"threading"})
            RegDeleteValueW(saved.get(), Name(stem, view64).c_str());
    }
    return ok;
}

}  // namespace krt::vdev
