// What krthost's verbs share while they wait on a driver: a message pump for
// the apartment, and the stress watchdog that ends the process with a clear
// message when one driver call (or a bounded wait around it) does not finish.
#pragma once

#include <windows.h>

#include <atomic>

namespace krthost {

// Waits while keeping the apartment's messages flowing, as a host's UI thread does.
void PumpFor(DWORD ms);

// The same, but returns as soon as `event` is signalled (true) or after `ms`
// (false). The thread sleeps until a message, the event or the time comes: no
// wake-up in between (under Wine every look at the queue and every wait is a
// round trip to its server).
bool PumpUntil(HANDLE event, DWORD ms);

// Ends krthost when one step does not finish within `hangMs`: a stress run
// must end with a report, not hang a script.
class StepWatchdog {
public:
    explicit StepWatchdog(DWORD hangMs);
    ~StepWatchdog();
    StepWatchdog(const StepWatchdog&) = delete;
    StepWatchdog& operator=(const StepWatchdog&) = delete;

    // `what` must be a string literal: the watchdog reads it from its thread.
    void Step(const char* what);
    // `name` must outlive the case.
    void Case(const char* name, unsigned round);

private:
    static DWORD WINAPI Main(void* self);

    const DWORD hangMs_;
    HANDLE quit_ = nullptr;
    HANDLE thread_ = nullptr;
    std::atomic<const char*> step_{"start-up"};
    std::atomic<const char*> case_{"-"};
    std::atomic<unsigned> round_{0};
    std::atomic<DWORD> since_{GetTickCount()};
};

// The watchdog of the stress run in progress (null outside one); Step names
// the call about to be made, from any thread.
extern StepWatchdog* g_stepWatchdog;
void Step(const char* what);

}  // namespace krthost
