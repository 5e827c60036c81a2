// The driver-update program: no window, its answer is the exit code.
// Until the update itself is built it refuses every command line.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return 1; }
