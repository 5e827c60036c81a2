// The driver-update program: no window, its answer is the exit code. The
// command line handed to wWinMain is not used; the program reads its own.
#include "driver_update/driver_update.h"

#include <windows.h>
#include <newdev.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    return krt::RunDriverUpdate(GetCommandLineW(), &UpdateDriverForPlugAndPlayDevicesW);
}
