// Waiting on a driver the way a host's user-interface thread waits: the
// apartment's messages keep flowing, so that a driver (or the system objects
// behind it) that posts to this thread is answered while the host waits for
// callbacks, a reset request or a tool it started.
#pragma once

#include <windows.h>

namespace krt::host {

// Waits `ms` while dispatching the thread's messages.
void PumpFor(DWORD ms);

// The same, but returns as soon as `event` is signalled (true) or after `ms`
// (false). The thread sleeps until a message, the event or the time comes: no
// wake-up in between (under Wine every look at the queue and every wait is a
// round trip to its server).
bool PumpUntil(HANDLE event, DWORD ms);

}  // namespace krt::host
