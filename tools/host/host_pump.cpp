#include "host_pump.h"

#include "cli_args.h"

#include <algorithm>
#include <cstdio>

namespace krthost {

void PumpFor(DWORD ms) {
    const DWORD until = GetTickCount() + ms;
    for (;;) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        const DWORD now = GetTickCount();
        if (static_cast<int>(until - now) <= 0) return;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, std::min<DWORD>(until - now, 10), QS_ALLINPUT);
    }
}

bool PumpUntil(HANDLE event, DWORD ms) {
    const DWORD until = GetTickCount() + ms;
    for (;;) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        const DWORD now = GetTickCount();
        if (static_cast<int>(until - now) <= 0) return false;
        // Messages that came before the look above are dispatched; any that
        // come after it end the wait (QS_ALLINPUT), as the event does.
        const DWORD woke = MsgWaitForMultipleObjects(1, &event, FALSE, until - now, QS_ALLINPUT);
        if (woke == WAIT_OBJECT_0) return true;
        if (woke == WAIT_FAILED) {
            // An event that cannot be waited on: the time still passes.
            Sleep(std::min<DWORD>(until - now, 10));
        }
    }
}

StepWatchdog* g_stepWatchdog = nullptr;

void Step(const char* what) {
    if (g_stepWatchdog != nullptr) g_stepWatchdog->Step(what);
}

StepWatchdog::StepWatchdog(DWORD hangMs) : hangMs_(hangMs) {
    quit_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    thread_ = CreateThread(nullptr, 0, &StepWatchdog::Main, this, 0, nullptr);
}

StepWatchdog::~StepWatchdog() {
    SetEvent(quit_);
    if (thread_ != nullptr) {
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
    }
    CloseHandle(quit_);
}

void StepWatchdog::Step(const char* what) {
    step_.store(what);
    since_.store(GetTickCount());
}

void StepWatchdog::Case(const char* name, unsigned round) {
    case_.store(name);
    round_.store(round);
    since_.store(GetTickCount());
}

DWORD WINAPI StepWatchdog::Main(void* self) {
    auto* w = static_cast<StepWatchdog*>(self);
    while (WaitForSingleObject(w->quit_, 1000) == WAIT_TIMEOUT) {
        if (GetTickCount() - w->since_.load() < w->hangMs_) continue;
        fprintf(stderr, "krthost: the driver hung: %s did not return for %lu s (case %s, round %u)\n", w->step_.load(),
                w->hangMs_ / 1000, w->case_.load(), w->round_.load());
        fflush(stderr);
        fflush(stdout);
        // The driver's threads may hold the loader or our stack: nothing that
        // runs module code at exit is safe any more.
        TerminateProcess(GetCurrentProcess(), kExitHung);
    }
    return 0;
}

}  // namespace krthost
