// The other process of the signalling tests: a driver side or a settings
// program side, chosen by the first argument. Started without arguments it
// is the "settings program" that LaunchPanel starts: it announces itself
// through a named event and ends.
#include "shared/panel_link.h"

#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

const wchar_t kLaunchedEvent[] = L"KrtSharedTest-Launched";

int Launched() {
    HANDLE e = OpenEventW(EVENT_MODIFY_STATE, FALSE, kLaunchedEvent);
    if (e == nullptr) return 3;
    SetEvent(e);
    CloseHandle(e);
    return 0;
}

// Settings program side: exit 1 when a driver is streaming, 0 when not.
int IsStreaming() {
    krt::PanelLink link;
    if (!link.CreateStateEvents()) return 2;
    return link.IsDriverStreaming() ? 1 : 0;
}

// Driver side: start or stop streaming, then end.
int SetStreaming(bool on) {
    krt::PanelLink link;
    if (!link.CreateStateEvents()) return 2;
    return link.SetStreaming(on) ? 0 : 3;
}

// Driver side: a settings watcher. Sets `ready` once it waits; exit 0 when
// the settings-changed event released it, 1 on time-out.
int Watcher(const wchar_t* ready, DWORD timeoutMs) {
    krt::PanelLink link;
    HANDLE handles[krt::kWatcherHandleCount] = {};
    if (link.CreateWatcherEvents(handles) != 0) return 2;
    SetEvent(handles[krt::kWatcherAlive]);
    HANDLE readyEvent = OpenEventW(EVENT_MODIFY_STATE, FALSE, ready);
    if (readyEvent == nullptr) return 3;
    SetEvent(readyEvent);
    CloseHandle(readyEvent);
    HANDLE waitOn[2] = {handles[krt::kWatcherQuit], handles[krt::kWatcherSettingsChanged]};
    const DWORD result = WaitForMultipleObjects(2, waitOn, FALSE, timeoutMs);
    ResetEvent(handles[krt::kWatcherAlive]);
    link.CloseWatcherEvents(handles);
    return result == WAIT_OBJECT_0 + 1 ? 0 : 1;
}

// Settings program side: a window with the settings program's title that
// writes every registered message it receives to `logPath`, one per line.
FILE* g_log = nullptr;

LRESULT CALLBACK PanelProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    const krt::PanelMessages& ids = krt::RegisterPanelMessages();
    const char* kind = nullptr;
    if (msg == ids.rate_changed) kind = "rate";
    if (msg == ids.driver_state) kind = "state";
    if (msg == ids.reset_requested) kind = "reset";
    if (kind != nullptr) {
        fprintf(g_log, "%s %llu %lld\n", kind, static_cast<unsigned long long>(wParam), static_cast<long long>(lParam));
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
    wc.lpszClassName = L"KrtSharedTestPanel";
    if (RegisterClassW(&wc) == 0) return 3;
    HWND hwnd = CreateWindowExW(0, wc.lpszClassName, krt::kPanelWindowTitle, WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                                nullptr, nullptr, wc.hInstance, nullptr);
    if (hwnd == nullptr) return 4;
    SetTimer(hwnd, 1, 60000, nullptr);
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    fprintf(g_log, "closed\n");
    fclose(g_log);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) return Launched();
    const std::wstring command = argv[1];
    if (command == L"is-streaming") return IsStreaming();
    if (command == L"set-streaming" && argc == 3) return SetStreaming(wcscmp(argv[2], L"1") == 0);
    if (command == L"watcher" && argc == 4) return Watcher(argv[2], static_cast<DWORD>(_wtoi(argv[3])));
    if (command == L"panel-window" && argc == 3) return PanelWindow(argv[2]);
    fwprintf(stderr, L"unknown command\n");
    return 64;
}
