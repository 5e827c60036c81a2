// The watchdog of krthost stress: every driver call the stress cases make is
// named first (Step), and one that does not return within the hang time ends
// krthost with a message naming it and the case, so that a stress run ends
// with an answer rather than hanging the script that runs it. The deadline
// itself is the shared CallWatchdog's. The stress run owns it and hands it
// to whatever makes driver calls for it.
#pragma once

#include "tools/asio_host/call_watchdog.h"
#include "tools/asio_host/driver_instance.h"

#include <windows.h>

#include <atomic>

namespace krt::host {

class StepWatchdog final : public CallNames {
public:
    explicit StepWatchdog(DWORD hangMs);
    StepWatchdog(const StepWatchdog&) = delete;
    StepWatchdog& operator=(const StepWatchdog&) = delete;

    // The call about to be made, from any thread. `what` must be a string
    // literal: the watchdog reads it from its thread.
    void Step(const char* what) override;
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

}  // namespace krt::host
