/*
 * Decides which copy runs by alternating between a wait on a named mutex and a look for the other
 * copy's window, holding a won mutex until destruction.
 */
#include "settings_program/single_instance.h"

namespace krt::panel {

namespace {

// How often a waiting copy looks for the running copy's window.
constexpr DWORD kLookEveryMs = 50;

HWND ShownWindow(HWND (*find)()) {
    HWND window = find();
    return window != nullptr && IsWindowVisible(window) ? window : nullptr;
}

}  // namespace

SingleInstance::SingleInstance(const wchar_t* name) : mutex_(CreateMutexW(nullptr, FALSE, name)) {}

SingleInstance::~SingleInstance() {
    if (owned_) ReleaseMutex(mutex_.get());
}

bool SingleInstance::Claim(HWND (*find)(), DWORD boundMs, HWND* running) {
    *running = nullptr;
    // Waiting again on a mutex this thread owns would succeed and need a second ReleaseMutex.
    if (owned_) return true;
    if (!mutex_) {
        *running = find();
        return *running == nullptr;
    }
    const ULONGLONG deadline = GetTickCount64() + boundMs;
    // The first pass does not block; later ones sleep up to 50 ms inside the mutex wait.
    DWORD wait = 0;
    for (;;) {
        const DWORD result = WaitForSingleObject(mutex_.get(), wait);
        // An abandoned claim is one whose copy ended without releasing it.
        if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) {
            owned_ = true;
            return true;
        }
        // A failed wait returns at once, so looping on it would spin.
        if (result != WAIT_TIMEOUT) {
            *running = find();
            return *running == nullptr;
        }
        if (HWND window = ShownWindow(find)) {
            *running = window;
            return false;
        }
        // Checked last, so a `boundMs` of 0 still tries mutex and window once.
        if (GetTickCount64() >= deadline) return false;
        wait = kLookEveryMs;
    }
}

}  // namespace krt::panel
