// A stand-in for the settings program's window, for the peer processes of the
// driver and signalling tests: a window with the settings program's title that
// writes every driver message it receives to a log file, one per line
// ("rate|state|reset WPARAM", with " LPARAM" appended when asked), so that a
// test in another process can see exactly what was posted.
#pragma once

#include <windows.h>

namespace krt::test {

struct PanelWindowOptions {
    const wchar_t* className;
    DWORD giveUpMs;  // nobody closed the window by then: end rather than hang the suite
    bool logLParam;  // append the message's LPARAM to each line
    bool logClosed;  // write "closed" when the window is closed
};

// Runs the window until it is closed or gives up; 0 on a normal end, 2 when
// the log cannot be written, 3/4 when the window cannot be made.
int RunPanelWindow(const wchar_t* logPath, const PanelWindowOptions& options);

}  // namespace krt::test
