// See step_watchdog.h: the stress run's names for the shared call watchdog.
#include "step_watchdog.h"

#include "cli_args.h"

#include <cstdio>

namespace krt::host {

StepWatchdog::StepWatchdog(DWORD hangMs) : hangMs_(hangMs), watchdog_(&StepWatchdog::Expired, this) {
    watchdog_.Arm(step_.load(), hangMs_);
}

void StepWatchdog::Step(const char* what) {
    step_.store(what);
    watchdog_.Arm(what, hangMs_);
}

void StepWatchdog::Case(const char* name, unsigned round) {
    case_.store(name);
    round_.store(round);
    watchdog_.Arm(step_.load(), hangMs_);
}

void StepWatchdog::Expired(const char* what, void* self) {
    auto* w = static_cast<StepWatchdog*>(self);
    fprintf(stderr, "krthost: the driver hung: %s did not return for %lu s (case %s, round %u)\n", what,
            w->hangMs_ / 1000, w->case_.load(), w->round_.load());
    EndHungProcess(kExitHung);
}

}  // namespace krt::host
