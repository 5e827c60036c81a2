#include "crash_guard.h"

#include "cli_args.h"

#include <windows.h>

#include <cstdio>

namespace krt::host {

namespace {

// Runs on the faulting thread, which may hold any lock of the C runtime or of
// the driver: only calls that take none of them, into a buffer of its own.
LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* info) {
    char text[MAX_PATH + 256];
    char module[MAX_PATH] = "an unknown module";
    const EXCEPTION_RECORD* record = info != nullptr ? info->ExceptionRecord : nullptr;
    void* address = record != nullptr ? record->ExceptionAddress : nullptr;
    HMODULE owner = nullptr;
    if (address != nullptr &&
        GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<const char*>(address), &owner)) {
        if (GetModuleFileNameA(owner, module, sizeof module) == 0) lstrcpyA(module, "an unknown module");
    }
    const int n = wsprintfA(text,
                            "krthost: the driver crashed: exception 0x%08lx at %p in %s, on thread %lu; "
                            "krthost ends with exit code %d\r\n",
                            record != nullptr ? static_cast<unsigned long>(record->ExceptionCode) : 0ul, address,
                            module, static_cast<unsigned long>(GetCurrentThreadId()), kExitDriverCrashed);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, static_cast<DWORD>(n), &written, nullptr);
    TerminateProcess(GetCurrentProcess(), kExitDriverCrashed);
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

void InstallCrashGuard() {
    // No error boxes: krthost runs unattended in scripts.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(&OnUnhandledException);
}

}  // namespace krt::host
