// The program's entry point lives with the framework, as the application
// object's InitInstance is where the program begins.
#include "settings_program/framework/app.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) { return krt::ui::AfxWinMain(instance); }
