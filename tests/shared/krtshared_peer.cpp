// The other process of the signalling tests: a driver side or a settings
// program side, chosen by the first argument. Started without arguments it
// is the "settings program" that LaunchPanel starts: it announces itself
// through a named event and ends.
#include "shared/panel_link.h"
#include "tests/support/panel_window.h"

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

// Settings program side: the settings program's window, logging what it receives.
int PanelWindow(const wchar_t* logPath) {
    return krt::test::RunPanelWindow(logPath, {krt::kPanelWindowClass, 60000, true, true});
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
