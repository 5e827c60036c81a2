// The ASIO drivers registered for this process's architecture: the keys
// below HKLM\SOFTWARE\ASIO, each naming a COM class, as every host finds them.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace krt::host {

struct DriverEntry {
    std::wstring name;       // key name under SOFTWARE\ASIO
    std::wstring clsidText;  // its "CLSID" value
    CLSID clsid{};
    bool clsidValid = false;
    std::wstring description;  // its "Description" value, if any
    std::wstring modulePath;   // InprocServer32 of the class, if registered
};

std::vector<DriverEntry> ListAsioDrivers();

// Finds a driver by name (case-insensitive). With an empty name: the only
// registered driver, or the one named "KORU T Series ASIO" when there are several.
const DriverEntry* FindDriver(const std::vector<DriverEntry>& drivers, const std::wstring& name);

}  // namespace krt::host
