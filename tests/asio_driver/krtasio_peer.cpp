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

FILE* g_log = nullptr;

LRESULT CALLBACK PanelProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    const krt::PanelMessages& ids = krt::RegisterPanelMessages();
    const char* kind = nullptr;
    if (msg == ids.rate_changed) kind = "rate";
    if (msg == ids.driver_state) kind = "state";
    if (msg == ids.reset_requested) kind = "reset";
    if (kind != nullptr) {
        fprintf(g_log, "%s %llu\n", kind, static_cast<unsigned long long>(wParam));
        fflush(g_log);
        return 0;
    }
    switch (msg) {
        case WM_TIMER:  // nobody closed us: give up rather than hang the suite
        case WM_CLOSE:
            DestroyWindow(hwnd);
            return 0;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

int PanelWindow(const wchar_t* logPath) {
    g_log = _wfopen(logPath, L"w");
    if (g_log == nullptr) return 2;
    WNDCLASSW wc = {};
    wc.lpfnWndProc = PanelProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"KrtAsioTestPanel";
    if (RegisterClassW(&wc) == 0) return 3;
    HWND hwnd = CreateWindowExW(0, wc.lpszClassName, krt::kPanelWindowTitle, WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                                nullptr, nullptr, wc.hInstance, nullptr);
    if (hwnd == nullptr) return 4;
    SetTimer(hwnd, 1, 120000, nullptr);
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    fclose(g_log);
    return 0;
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
