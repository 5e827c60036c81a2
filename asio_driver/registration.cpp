#include "asio_driver/registration.h"

#include "asio_driver/driver_error.h"
#include "asio_driver/driver_ids.h"
#include "shared/registry_value.h"
#include "shared/win_raii.h"

#include <objbase.h>

#include <cstdarg>
#include <cwchar>

namespace krt {

namespace {

constexpr size_t kPathCapacity = 360;
constexpr size_t kClsidTextCapacity = 100;

const wchar_t kClsidKey[] = L"CLSID";
const wchar_t kInprocServerKey[] = L"InprocServer32";
const wchar_t kSoftwareKey[] = L"SOFTWARE";
const wchar_t kAsioKey[] = L"ASIO";
const wchar_t kThreadingModelValue[] = L"ThreadingModel";
const wchar_t kClsidValue[] = L"CLSID";
const wchar_t kDescriptionValue[] = L"Description";

// Joins key names with backslashes into a fixed buffer; false when the
// result would not fit.
bool JoinKey(wchar_t (&out)[kPathCapacity], const wchar_t* a, const wchar_t* b, const wchar_t* c = nullptr) {
    const int n = c == nullptr ? _snwprintf_s(out, kPathCapacity, _TRUNCATE, L"%s\\%s", a, b)
                               : _snwprintf_s(out, kPathCapacity, _TRUNCATE, L"%s\\%s\\%s", a, b, c);
    return n >= 0;
}

bool KeyExists(HKEY root, const wchar_t* path) {
    UniqueRegKey key;
    return RegOpenKeyExW(root, path, 0, KEY_READ, key.put()) == ERROR_SUCCESS;
}

bool CreateKey(HKEY root, const wchar_t* path) {
    UniqueRegKey key;
    return RegCreateKeyExW(root, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, key.put(), nullptr) ==
           ERROR_SUCCESS;
}

// Stores `text` as REG_SZ including its terminator; `name` null is the default value.
bool SetString(HKEY root, const wchar_t* path, const wchar_t* name, const wchar_t* text) {
    UniqueRegKey key;
    if (RegOpenKeyExW(root, path, 0, KEY_SET_VALUE, key.put()) != ERROR_SUCCESS) return false;
    const DWORD bytes = static_cast<DWORD>((wcslen(text) + 1) * sizeof(wchar_t));
    return RegSetValueExW(key.get(), name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), bytes) == ERROR_SUCCESS;
}

// Deletes the key with everything below it, whoever put it there.
void DeleteTree(HKEY root, const wchar_t* path) {
    if (KeyExists(root, path)) RegDeleteTreeW(root, path);
}

// The steps both directions share: where the module is and the class
// identifier as text.
struct ModuleFacts {
    wchar_t path[kPathCapacity] = {};
    wchar_t clsidText[kClsidTextCapacity] = {};
};

HRESULT FindModule(const DriverRegistration& registration, ModuleFacts& facts) {
    HMODULE module = GetModuleHandleW(registration.moduleName);
    if (module == nullptr) return __HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);

    // A cut path would register a file that does not exist.
    const DWORD length = GetModuleFileNameW(module, facts.path, kPathCapacity);
    if (length == 0) return LastErrorResult();
    if (length >= kPathCapacity) return E_NOT_SUFFICIENT_BUFFER;
    CharLowerW(facts.path);

    LPOLESTR text = nullptr;
    const HRESULT converted = StringFromCLSID(*registration.clsid, &text);
    if (FAILED(converted)) return converted;
    if (text == nullptr) return E_UNEXPECTED;
    const errno_t copied = wcscpy_s(facts.clsidText, text);
    CoTaskMemFree(text);
    if (copied != 0) return E_NOT_SUFFICIENT_BUFFER;
    return S_OK;
}

// The registered server path, lower case, or empty when it cannot be read.
void ReadRegisteredServer(const wchar_t* inprocKey, wchar_t (&out)[kPathCapacity]) {
    if (ReadStringValue(HKEY_CLASSES_ROOT, inprocKey, nullptr, out, kPathCapacity) != RegRead::Ok) {
        out[0] = L'\0';
        return;
    }
    CharLowerW(out);
}

}  // namespace

const DriverRegistration& ProductRegistration() {
    static const DriverRegistration product = {L"krtasio.dll", kDriverRegistrationName, kDriverRegistrationName,
                                               &CLSID_KRASIO, L"Apartment"};
    return product;
}

HRESULT RegisterDriver(const DriverRegistration& registration) {
    ModuleFacts facts;
    if (const HRESULT found = FindModule(registration, facts); FAILED(found)) return found;

    // The class key: left alone when it already names this module, so that
    // re-registering an unchanged installation touches nothing COM uses.
    wchar_t classKey[kPathCapacity];
    wchar_t inprocKey[kPathCapacity];
    if (JoinKey(classKey, kClsidKey, facts.clsidText) &&
        JoinKey(inprocKey, kClsidKey, facts.clsidText, kInprocServerKey)) {
        bool write = true;
        if (KeyExists(HKEY_CLASSES_ROOT, classKey)) {
            wchar_t registered[kPathCapacity];
            ReadRegisteredServer(inprocKey, registered);
            if (wcscmp(registered, facts.path) == 0) {
                write = false;
            } else {
                DeleteTree(HKEY_CLASSES_ROOT, classKey);
            }
        }
        if (write && CreateKey(HKEY_CLASSES_ROOT, classKey)) {
            SetString(HKEY_CLASSES_ROOT, classKey, nullptr, registration.description);
            if (CreateKey(HKEY_CLASSES_ROOT, inprocKey)) {
                SetString(HKEY_CLASSES_ROOT, inprocKey, nullptr, facts.path);
                SetString(HKEY_CLASSES_ROOT, inprocKey, kThreadingModelValue, registration.threadingModel);
            }
        }
    }

    // The ASIO key is always written afresh.
    wchar_t asioKey[kPathCapacity];
    wchar_t driverKey[kPathCapacity];
    if (JoinKey(asioKey, kSoftwareKey, kAsioKey) &&
        JoinKey(driverKey, kSoftwareKey, kAsioKey, registration.registrationName)) {
        if (KeyExists(HKEY_LOCAL_MACHINE, asioKey)) {
            DeleteTree(HKEY_LOCAL_MACHINE, driverKey);
        } else {
            CreateKey(HKEY_LOCAL_MACHINE, asioKey);
        }
        if (CreateKey(HKEY_LOCAL_MACHINE, driverKey)) {
            SetString(HKEY_LOCAL_MACHINE, driverKey, kClsidValue, facts.clsidText);
            SetString(HKEY_LOCAL_MACHINE, driverKey, kDescriptionValue, registration.description);
        }
    }
    return S_OK;
}

HRESULT UnregisterDriver(const DriverRegistration& registration) {
    ModuleFacts facts;
    if (const HRESULT found = FindModule(registration, facts); FAILED(found)) return found;

    wchar_t classKey[kPathCapacity];
    if (JoinKey(classKey, kClsidKey, facts.clsidText)) DeleteTree(HKEY_CLASSES_ROOT, classKey);

    // SOFTWARE\ASIO itself belongs to every driver on the machine and stays.
    wchar_t driverKey[kPathCapacity];
    if (JoinKey(driverKey, kSoftwareKey, kAsioKey, registration.registrationName))
        DeleteTree(HKEY_LOCAL_MACHINE, driverKey);
    return S_OK;
}

}  // namespace krt
