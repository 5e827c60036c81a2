// An opt-in text log of what failed, for a user's machine: one line per
// failed step, naming the operation, the step and its HRESULT in hex. It is
// on where the performance trace is on: only where the folder of both files
// has been made by hand.
//
// Written from the host's threads and the settings watcher only: a line
// opens a file and takes a lock. The real-time threads write event codes to
// the performance trace instead.
#pragma once

#include <windows.h>

#include <mutex>

namespace krt {

// Beside the performance trace, in the same folder.
inline constexpr wchar_t kDiagnosticLogPath[] = L"C:\\_LOG\\krtasio.log";

class DiagnosticLog {
public:
    DiagnosticLog();
    DiagnosticLog(const DiagnosticLog&) = delete;
    DiagnosticLog& operator=(const DiagnosticLog&) = delete;

    // Appends "<local time> <operation>: <step> failed 0x<code>"; nothing when
    // the file cannot be opened (normally: its folder does not exist).
    void Failed(const char* operation, const char* step, HRESULT code);

    // Test seam: tests point the log at a folder of their own. False (and
    // the old path kept) for a path that does not fit.
    bool SetFilePath(const wchar_t* path);
    const wchar_t* filePath() const { return path_; }

private:
    // Two threads' lines never interleave.
    std::mutex lock_;
    wchar_t path_[MAX_PATH];
};

}  // namespace krt
