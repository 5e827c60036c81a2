/*
 * Polls a condition, asking before it checks the clock, so a zero timeout still asks once.
 */
#include "wait.h"

namespace krt::test {

bool WaitUntil(const std::function<bool()>& done, DWORD timeoutMs, DWORD pollMs) {
    const ULONGLONG end = GetTickCount64() + timeoutMs;
    for (;;) {
        if (done()) return true;
        if (GetTickCount64() >= end) return false;
        Sleep(pollMs);
    }
}

}  // namespace krt::test
