// Waiting for something another thread or process makes true.
#pragma once

#include <windows.h>

#include <functional>

namespace krt::test {

// Polls `done` every `pollMs` for up to `timeoutMs`; true as soon as it
// holds. It is asked once more at the deadline, so a condition that became
// true during the last sleep is not reported as a timeout.
bool WaitUntil(const std::function<bool()>& done, DWORD timeoutMs = 10000, DWORD pollMs = 10);

}  // namespace krt::test
