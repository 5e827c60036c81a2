#include "driver_registry.h"

#include "shared/product.h"
#include "shared/registry_value.h"
#include "shared/win_raii.h"

#include <objbase.h>

namespace krt::host {

std::vector<DriverEntry> ListAsioDrivers() {
    std::vector<DriverEntry> drivers;
    krt::UniqueRegKey asio;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\ASIO", 0, KEY_READ, asio.put()) != ERROR_SUCCESS) return drivers;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD len = 256;
        LONG rc = RegEnumKeyExW(asio.get(), i, name, &len, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_NO_MORE_ITEMS) break;
        if (rc != ERROR_SUCCESS) continue;
        DriverEntry d;
        d.name = name;
        krt::UniqueRegKey key;
        if (RegOpenKeyExW(asio.get(), name, 0, KEY_READ, key.put()) == ERROR_SUCCESS) {
            wchar_t text[256];
            if (krt::ReadStringValue(key.get(), L"CLSID", text, 256) == krt::RegRead::Ok) d.clsidText = text;
            if (krt::ReadStringValue(key.get(), L"Description", text, 256) == krt::RegRead::Ok) d.description = text;
        }
        if (!d.clsidText.empty() && SUCCEEDED(CLSIDFromString(d.clsidText.c_str(), &d.clsid))) {
            d.clsidValid = true;
            std::wstring classKey = L"CLSID\\" + d.clsidText + L"\\InprocServer32";
            wchar_t path[MAX_PATH + 1];
            if (krt::ReadStringValue(HKEY_CLASSES_ROOT, classKey.c_str(), nullptr, path, MAX_PATH + 1, 0, true) ==
                krt::RegRead::Ok)
                d.modulePath = path;
        }
        drivers.push_back(std::move(d));
    }
    return drivers;
}

const DriverEntry* FindDriver(const std::vector<DriverEntry>& drivers, const std::wstring& name) {
    if (!name.empty()) {
        for (const auto& d : drivers) {
            if (_wcsicmp(d.name.c_str(), name.c_str()) == 0) return &d;
        }
        return nullptr;
    }
    if (drivers.size() == 1) return &drivers[0];
    for (const auto& d : drivers) {
        if (d.name == krt::kDriverRegistrationName) return &d;
    }
    return nullptr;
}

}  // namespace krt::host
