// The last line of defence against a driver that hangs its host: a call into
// the driver (start, stop, release, ...) that has not returned by its deadline
// is handed to the host's own handler, which says which call it was and ends
// the process. A host must not wait forever on a driver that stopped calling
// back and then also blocks in stop, and a script that runs a host must get an
// answer rather than a hung process.
//
// The watchdog's thread sleeps while nothing is armed (the whole of a stream)
// and wakes at the deadline of what is: no wake-ups that cost the streaming
// threads processor time. Arming from any thread is lock-free; it wakes the
// thread only when the new deadline is the first or an earlier one.
#pragma once

#include "shared/win_raii.h"

#include <windows.h>

#include <atomic>

namespace krt::host {

class CallWatchdog {
public:
    // Called on the watchdog's thread with the name of the call that did not
    // return in time. It normally ends the process (EndHungProcess); if it
    // returns, the watchdog stays disarmed until the next Arm.
    using ExpiredHandler = void (*)(const char* what, void* context);

    CallWatchdog(ExpiredHandler onExpired, void* context);
    ~CallWatchdog();
    CallWatchdog(const CallWatchdog&) = delete;
    CallWatchdog& operator=(const CallWatchdog&) = delete;

    // The call named `what` (a string literal: it is read from the watchdog's
    // thread) must return within `ms` from now; replaces what was armed.
    void Arm(const char* what, DWORD ms);
    void Disarm();

    // Arms for the scope of one call.
    class Guard {
    public:
        Guard(CallWatchdog& w, const char* what, DWORD ms) : w_(w) { w_.Arm(what, ms); }
        ~Guard() { w_.Disarm(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        CallWatchdog& w_;
    };

private:
    static DWORD WINAPI ThreadMain(void* self);

    const ExpiredHandler onExpired_;
    void* const context_;
    krt::UniqueHandle stop_;
    krt::UniqueHandle armed_;
    std::atomic<ULONGLONG> deadline_{0};  // GetTickCount64 time; 0: nothing armed
    std::atomic<const char*> what_{""};
    krt::UniqueHandle thread_;  // last: it starts once the rest is there
};

// What a host's handler ends with once it has said what hung: what is
// written so far reaches its pipes, and the process ends at once. The
// driver's threads may hold the loader or the host's stack: nothing that runs
// module code at exit is safe any more.
void EndHungProcess(UINT exitCode);

}  // namespace krt::host
