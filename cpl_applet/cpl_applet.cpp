// Control Panel entry point. Until the applet's item is built it offers no
// items: CPL_INIT fails, so the Control Panel unloads it.
#include <windows.h>
#include <cpl.h>

extern "C" LONG APIENTRY CPlApplet(HWND, UINT, LPARAM, LPARAM) { return 0; }
