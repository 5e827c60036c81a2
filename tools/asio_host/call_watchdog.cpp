// See call_watchdog.h: a deadline on one driver call at a time, watched by a
// thread that sleeps while nothing is armed.
#include "call_watchdog.h"

#include <algorithm>
#include <cstdio>

namespace krt::host {

CallWatchdog::CallWatchdog(ExpiredHandler onExpired, void* context)
    : onExpired_(onExpired),
      context_(context),
      stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
      armed_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {
    if (stop_ && armed_) thread_.reset(CreateThread(nullptr, 0, &CallWatchdog::ThreadMain, this, 0, nullptr));
}

CallWatchdog::~CallWatchdog() {
    if (thread_) {
        SetEvent(stop_.get());
        WaitForSingleObject(thread_.get(), INFINITE);
    }
}

void CallWatchdog::Arm(const char* what, DWORD ms) {
    what_.store(what);
    const ULONGLONG deadline = GetTickCount64() + ms;
    const ULONGLONG was = deadline_.exchange(deadline);
    // A later deadline is found when the wait for the earlier one runs out.
    if (was == 0 || deadline < was) SetEvent(armed_.get());
}

// The thread is not woken: it finds 0 when its wait runs out.
void CallWatchdog::Disarm() { deadline_.store(0); }

DWORD WINAPI CallWatchdog::ThreadMain(void* self) {
    auto* w = static_cast<CallWatchdog*>(self);
    const HANDLE handles[2] = {w->stop_.get(), w->armed_.get()};
    for (;;) {
        ULONGLONG deadline = w->deadline_.load();
        const ULONGLONG now = GetTickCount64();
        if (deadline == 0 || now < deadline) {
            const DWORD wait =
                deadline == 0 ? INFINITE : static_cast<DWORD>(std::min<ULONGLONG>(deadline - now, 60000));
            if (WaitForMultipleObjects(2, handles, FALSE, wait) == WAIT_OBJECT_0) return 0;
            continue;
        }
        const char* what = w->what_.load();
        // Not when the call returned (or another was armed) just now.
        if (!w->deadline_.compare_exchange_strong(deadline, 0)) continue;
        w->onExpired_(what, w->context_);
    }
}

void EndHungProcess(UINT exitCode) {
    fflush(stdout);
    fflush(stderr);
    TerminateProcess(GetCurrentProcess(), exitCode);
}

}  // namespace krt::host
