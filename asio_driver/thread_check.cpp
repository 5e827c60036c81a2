// What a failed thread check does (thread_check.h).
#include "asio_driver/thread_check.h"

#include <cstdio>

namespace krt {

namespace {

// An exception code of this module's own ("KRT" in the customer range).
constexpr DWORD kThreadCheckException = 0xE04B5254;

void EndOnFailedCheck(const char* check, const char* file, int line) {
    std::fprintf(stderr, "thread check failed on thread %lu: %s (%s:%d)\n",
                 static_cast<unsigned long>(GetCurrentThreadId()), check, file, line);
    std::fflush(stderr);
    RaiseException(kThreadCheckException, EXCEPTION_NONCONTINUABLE, 0, nullptr);
}

std::atomic<ThreadCheckFailure> g_failure{&EndOnFailedCheck};

}  // namespace

ThreadCheckFailure SetThreadCheckFailure(ThreadCheckFailure handler) {
    return g_failure.exchange(handler != nullptr ? handler : &EndOnFailedCheck);
}

void ThreadCheckFailed(const char* check, const char* file, int line) { g_failure.load()(check, file, line); }

}  // namespace krt
