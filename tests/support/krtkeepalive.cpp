// Keeps the prefix's Wine server running for the length of a test run, and its
// desktop with it.
//
// Wine starts the desktop's process (explorer) when a program first needs the
// desktop, and ends it soon after the last program using it has gone. A
// program whose first window starts it waits ten seconds for it; when the
// start takes longer, as on the emulated CPU of the 32-bit guest, that window
// fails, and so does every later one of that program (its display driver stays
// unloaded). So this program starts the desktop's process itself, waits for it
// as long as it takes, and then holds a hidden window of its own: the desktop
// is up before the tests and stays up until this program ends.
//
// krtkeepalive                        keeps the server only
// krtkeepalive --desktop READY_FILE   and the desktop: READY_FILE is created
//   once the window exists (its content says whether it does), so that a
//   script can wait for the desktop before it goes on. Only with a display.
#include "shared/process_start.h"

#include <windows.h>

namespace {

// Bounded: a desktop that is not up after this will not come.
constexpr DWORD kDesktopStartMs = 15 * 60 * 1000;

HWND OpenDesktopAndHiddenWindow() {
    wchar_t commandLine[] = L"explorer.exe /desktop";
    krt::StartedProcess explorer = krt::StartProcess(nullptr, commandLine, 0);
    if (!explorer) return nullptr;
    // The desktop's process starts its message loop once the desktop window
    // exists and its display driver is loaded; a desktop that was up already
    // makes it end at once, which ends the wait too.
    if (WaitForInputIdle(explorer.process.get(), kDesktopStartMs) == WAIT_FAILED &&
        WaitForSingleObject(explorer.process.get(), 0) != WAIT_OBJECT_0)
        return nullptr;
    return CreateWindowExW(0, L"STATIC", L"krtkeepalive", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                           GetModuleHandleW(nullptr), nullptr);
}

void WriteReadyFile(const wchar_t* path, bool desktop) {
    HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    const char* text = desktop ? "desktop\n" : "no desktop\n";
    DWORD written = 0;
    WriteFile(file, text, static_cast<DWORD>(lstrlenA(text)), &written, nullptr);
    CloseHandle(file);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc == 3 && lstrcmpW(argv[1], L"--desktop") == 0) {
        HWND hwnd = OpenDesktopAndHiddenWindow();
        WriteReadyFile(argv[2], hwnd != nullptr);
        // Messages are answered, so that nothing sending to every top-level
        // window waits on this one.
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    }
    for (;;) Sleep(INFINITE);
}
