// The three registered messages through which drivers speak to the settings
// program, registered when the program loads.
#pragma once

#include <windows.h>

namespace krt::panel {

extern const UINT kRateChangedMessage;   // wParam: new rate in Hz
extern const UINT kDriverStateMessage;   // wParam: 0 started, 1 failed, 2 released
extern const UINT kResetRequestMessage;  // the driver asked its host for a reset

}  // namespace krt::panel
