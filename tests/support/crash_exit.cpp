// Linked into every test program: an exception that nothing handles, on any
// thread, ends the program with a failing exit code. Left to Wine, the
// debugger it starts ends the process with exit code 0, and a suite whose
// driver crashed on its streaming thread would count as passed.
#include <windows.h>

#include <cstdio>

namespace {

LONG WINAPI EndOnUnhandledException(EXCEPTION_POINTERS* info) {
    const DWORD code = info != nullptr && info->ExceptionRecord != nullptr ? info->ExceptionRecord->ExceptionCode : 0;
    std::fprintf(stderr, "unhandled exception 0x%08lx on thread %lu: the test program ends\n",
                 static_cast<unsigned long>(code), static_cast<unsigned long>(GetCurrentThreadId()));
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 3);
    return EXCEPTION_EXECUTE_HANDLER;
}

const LPTOP_LEVEL_EXCEPTION_FILTER g_previous = SetUnhandledExceptionFilter(&EndOnUnhandledException);

}  // namespace
