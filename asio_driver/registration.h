// Entering the driver where ASIO hosts look for drivers (HKLM\SOFTWARE\ASIO)
// and its class where COM finds in-process servers (HKCR\CLSID). Each
// architecture's build writes into its own registry view.
#pragma once

#include <windows.h>

namespace krt {

struct DriverRegistration {
    const wchar_t* moduleName;
    const wchar_t* registrationName;  // key under SOFTWARE\ASIO
    const wchar_t* description;
    const CLSID* clsid;
    const wchar_t* threadingModel;
};

// The driver as the installer registers it.
const DriverRegistration& ProductRegistration();

// S_OK, or why the module could not be described: the module not loaded
// under its file name, its path empty or longer than the registry entry
// takes, or its class identifier not convertible to text. Keys that cannot
// be written are skipped, as a partly registered driver is still found.
HRESULT RegisterDriver(const DriverRegistration& registration);
HRESULT UnregisterDriver(const DriverRegistration& registration);

}  // namespace krt
