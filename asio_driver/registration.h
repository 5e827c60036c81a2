// Entering the driver where ASIO hosts look for drivers (HKLM\SOFTWARE\ASIO)
// and its class where COM finds in-process servers (HKCR\CLSID). Each
// architecture's build writes into its own registry view.
#pragma once

#include <windows.h>

namespace krt {

// Results of RegisterDriver and UnregisterDriver.
enum RegistrationResult : int {
    kRegistrationOk = 0,
    kModuleNotLoaded = -101,        // not loaded under its file name
    kModulePathUnavailable = -102,  // path empty or longer than its buffer
    kClsidNotConvertible = -103,
    kClsidTextTooLong = -104,
};

struct DriverRegistration {
    const wchar_t* moduleName;
    const wchar_t* registrationName;  // key under SOFTWARE\ASIO
    const wchar_t* description;
    const CLSID* clsid;
    const wchar_t* threadingModel;
};

// The driver as the installer registers it.
const DriverRegistration& ProductRegistration();

int RegisterDriver(const DriverRegistration& registration);
int UnregisterDriver(const DriverRegistration& registration);

}  // namespace krt
