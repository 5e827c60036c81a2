// krthost survives the driver it loads: an unhandled exception on any thread
// (the driver's own threads and the callbacks it makes on them included) is
// reported on stderr and ends krthost with kExitDriverCrashed, instead of a
// debugger prompt or a silent death.
#pragma once

namespace krt::host {

void InstallCrashGuard();

}  // namespace krt::host
