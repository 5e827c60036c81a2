/*
 * Starts a program through CreateProcess and returns its handles and id in an owning object. The
 * wide and ANSI overloads take the same steps, and both reach Own only after success.
 */
#include "shared/process_start.h"

namespace krt {

namespace {

// Takes over both handles, so the caller must not close them as well.
StartedProcess Own(const PROCESS_INFORMATION& info) {
    StartedProcess started;
    started.process.reset(info.hProcess);
    started.thread.reset(info.hThread);
    started.id = info.dwProcessId;
    return started;
}

}  // namespace

StartedProcess StartProcess(const wchar_t* application, wchar_t* commandLine, DWORD flags, const wchar_t* directory) {
    // The system requires cb to hold the structure's size; the zeroed rest asks for default
    // startup settings.
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    if (!CreateProcessW(application, commandLine, nullptr, nullptr, FALSE, flags, nullptr, directory, &startup, &info))
        return StartedProcess();
    return Own(info);
}

StartedProcess StartProcess(const char* application, char* commandLine, DWORD flags, const char* directory) {
    STARTUPINFOA startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    if (!CreateProcessA(application, commandLine, nullptr, nullptr, FALSE, flags, nullptr, directory, &startup, &info))
        return StartedProcess();
    return Own(info);
}

}  // namespace krt
