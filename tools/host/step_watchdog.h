// The watchdog of krthost stress: every driver call the stress cases make is
// named first (Step), and one that does not return within the hang time ends
// krthost with a message naming it and the case, so that a stress run ends
// with an answer rather than hanging the script that runs it. The deadline
// itself is the shared CallWatchdog's.
#pragma once

#include "tools/asio_host/call_watchdog.h"

#include <windows.h>

#include <atomic>

namespace krt::host {

class StepWatchdog {
public:
    explicit StepWatchdog(DWORD hangMs);
    StepWatchdog(const StepWatchdog&) = delete;
    StepWatchdog& operator=(const StepWatchdog&) = delete;

    // `what` must be a string literal: the watchdog reads it from its thread.
    void Step(const char* what);
    // `name` must outlive the case.
    void Case(const char* name, unsigned round);

private:
    static void Expired(const char* what, void* self);

    const DWORD hangMs_;
    std::atomic<const char*> step_{"start-up"};
    std::atomic<const char*> case_{"-"};
    std::atomic<unsigned> round_{0};
    CallWatchdog watchdog_;  // last: its thread is gone before the names go
};

// The watchdog of the stress run in progress (null outside one); Step names
// the call about to be made, from any thread.
extern StepWatchdog* g_stepWatchdog;
void Step(const char* what);

}  // namespace krt::host
