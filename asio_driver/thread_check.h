// Which thread may run a step, and which lock its caller must hold, checked
// where the driver core is built with KRT_THREAD_CHECKS (the component
// tests' build of it); in the product the checks compile to nothing. The
// thread map at the top of krasio.h says who owns what; these checks make
// the component tests find a step run on the wrong thread, a `...Locked`
// step called without the control lock, or the control lock taken a second
// time by the thread that holds it.
#pragma once

#include "shared/win_raii.h"

#include <windows.h>

#include <atomic>

namespace krt {

#if defined(KRT_THREAD_CHECKS)
inline constexpr bool kThreadChecks = true;
#else
inline constexpr bool kThreadChecks = false;
#endif

// What a failed check does. By default it writes the check and its place to
// stderr and raises an exception nothing handles: the test program fails.
// A test of the checks themselves puts its own handler in place.
using ThreadCheckFailure = void (*)(const char* check, const char* file, int line);
// Returns the handler it replaces.
ThreadCheckFailure SetThreadCheckFailure(ThreadCheckFailure handler);
void ThreadCheckFailed(const char* check, const char* file, int line);

// Checks `condition` in a checked build; in the product the condition is
// still compiled (so that it cannot rot) but never evaluated.
#define KRT_THREAD_CHECK(condition)                                                     \
    do {                                                                                \
        if constexpr (::krt::kThreadChecks) {                                           \
            if (!(condition)) ::krt::ThreadCheckFailed(#condition, __FILE__, __LINE__); \
        }                                                                               \
    } while (false)

// Which thread holds a mutex, as far as the holder said so; kept only in a
// checked build (a Win32 mutex cannot be asked).
class MutexHolder {
public:
    bool heldByCaller() const { return id_.load(std::memory_order_relaxed) == GetCurrentThreadId(); }
    void Taken() {
        if constexpr (kThreadChecks) id_.store(GetCurrentThreadId(), std::memory_order_relaxed);
    }
    void Released() {
        if constexpr (kThreadChecks) id_.store(0, std::memory_order_relaxed);
    }

private:
    std::atomic<DWORD> id_{0};
};

// Holds a mutex for a scope, as ScopedMutex does, and records its holder.
// A Win32 mutex may be taken again by its holder; nothing here relies on
// that, and a checked build refuses it. A null mutex holds nothing.
class HeldMutex {
public:
    HeldMutex(HANDLE mutex, MutexHolder& holder) : holder_(holder), lock_(NotHeldYet(mutex, holder)) {
        if (lock_.held()) holder_.Taken();
    }
    ~HeldMutex() {
        if (lock_.held()) holder_.Released();
    }
    HeldMutex(const HeldMutex&) = delete;
    HeldMutex& operator=(const HeldMutex&) = delete;

private:
    static HANDLE NotHeldYet(HANDLE mutex, const MutexHolder& holder) {
        KRT_THREAD_CHECK(mutex == nullptr || !holder.heldByCaller());
        return mutex;
    }

    MutexHolder& holder_;
    ScopedMutex lock_;
};

}  // namespace krt
