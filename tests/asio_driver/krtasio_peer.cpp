// The other process of the driver tests. Started without arguments it stands
// in for the settings program that controlPanel starts: it announces itself
// through a named event and ends. With a command it is:
//   call <dll> register|unregister   a program loading the driver module by
//                                    path and calling its registration export;
//                                    exit 0 for S_OK, 1 for -1, 2 otherwise,
//                                    3 when the module or export is missing
//   panel-window <log>               the settings program's window, writing
//                                    every driver message it receives to <log>
//   signal                           the settings program announcing new settings
#include "shared/panel_link.h"
#include "tests/support/panel_window.h"

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

const wchar_t kLaunchedEvent[] = L"KrtAsioTest-PanelLaunched";

int Launched() {
    HANDLE e = OpenEventW(EVENT_MODIFY_STATE, FALSE, kLaunchedEvent);
    if (e == nullptr) return 3;
    SetEvent(e);
    CloseHandle(e);
    return 0;
}

int Call(const wchar_t* dll, const wchar_t* what) {
    HMODULE module = LoadLibraryW(dll);
    if (module == nullptr) return 3;
    using Export = HRESULT(WINAPI*)();
    const char* name = wcscmp(what, L"register") == 0 ? "DllRegisterServer" : "DllUnregisterServer";
    auto entry = reinterpret_cast<Export>(GetProcAddress(module, name));
    if (entry == nullptr) return 3;
    const HRESULT hr = entry();
    FreeLibrary(module);
    return hr == S_OK ? 0 : hr == static_cast<HRESULT>(-1) ? 1 : 2;
}

int PanelWindow(const wchar_t* logPath) {
    return krt::test::RunPanelWindow(logPath, {krt::kPanelWindowClass, 120000, false, false});
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return Launched();
    const std::wstring command = argv[1];
    if (command == L"call" && argc == 4) return Call(argv[2], argv[3]);
    if (command == L"panel-window" && argc == 3) return PanelWindow(argv[2]);
    if (command == L"signal") {
        krt::PanelLink().SignalSettingsChanged();
        return 0;
    }
    fwprintf(stderr, L"unknown command\n");
    return 64;
}
