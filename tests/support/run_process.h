// Starting another program from a test and waiting for it.
#pragma once

#include "shared/win_raii.h"

#include <windows.h>

#include <atomic>
#include <string>
#include <thread>

namespace krt::test {

// Runs `commandLine` and returns its exit code; -1 when it could not be
// started or did not end within `timeoutMs` (it is then ended).
int RunProcess(const std::wstring& commandLine, DWORD timeoutMs = 60000);

// A program started with its standard output and standard error collected,
// together or apart. A program may start another that inherits the pipes and
// outlives it (Wine's desktop process does), so the end of a pipe is never
// what the collection waits for: once the program has ended, what it wrote is
// taken and the collection stops.
class CapturedProcess {
public:
    CapturedProcess() = default;
    // A program still running is ended.
    ~CapturedProcess();
    CapturedProcess(const CapturedProcess&) = delete;
    CapturedProcess& operator=(const CapturedProcess&) = delete;

    // False when the program could not be started.
    bool Start(const std::wstring& commandLine, bool errorsApart = false);
    bool Running() const;
    // True when the program ended within `timeoutMs`; otherwise it is ended
    // here. Either way the output is complete afterwards.
    bool Wait(DWORD timeoutMs);

    DWORD exitCode() const { return exitCode_; }
    const std::string& out() const { return out_; }
    // Empty unless the errors were kept apart.
    const std::string& err() const { return err_; }

private:
    void Collect(UniqueHandle out, UniqueHandle err);
    void Finish();

    UniqueHandle process_;
    std::thread reader_;
    std::atomic<bool> ended_{false};
    std::string out_;
    std::string err_;
    DWORD exitCode_ = 0xFFFFFFFF;
};

}  // namespace krt::test
