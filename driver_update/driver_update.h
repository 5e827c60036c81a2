// The driver-update program's work, apart from its entry point, so that the
// outcome of the driver-update call can be checked: the platform's own call
// cannot be made to fail on demand.
#pragma once

#include <windows.h>

namespace krt {

// UpdateDriverForPlugAndPlayDevicesW's signature.
using UpdateDriverFunction = BOOL(WINAPI*)(HWND parent, LPCWSTR hardwareId, LPCWSTR fullInfPath, DWORD installFlags,
                                           PBOOL rebootRequired);

// Runs the update for `commandLine` (program name, INF path, hardware ID;
// further arguments ignored) through `updateDriver` and returns the exit code:
// 0 when the update call succeeded, 1 for anything else.
int RunDriverUpdate(const wchar_t* commandLine, UpdateDriverFunction updateDriver);

}  // namespace krt
