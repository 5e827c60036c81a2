// Starting another program from a test and waiting for it.
#pragma once

#include <windows.h>

#include <string>

namespace krt::test {

// Runs `commandLine` and returns its exit code; -1 when it could not be
// started or did not end within `timeoutMs` (it is then ended).
int RunProcess(const std::wstring& commandLine, DWORD timeoutMs = 60000);

}  // namespace krt::test
