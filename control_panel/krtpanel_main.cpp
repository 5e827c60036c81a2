// Entry point of the settings program. The dialogs come with the settings
// program itself; for now the program starts and ends without a window.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return 0; }
