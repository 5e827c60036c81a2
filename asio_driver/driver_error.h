// The driver's one way of saying what failed: an HRESULT, and where the
// caller has to tell which of several steps gave it, the step's name with it.
#pragma once

#include <windows.h>

namespace krt {

// A step asked for before the one it needs (a stream used before it was
// opened, initialised or given its services).
inline const HRESULT kStepOutOfOrder = __HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
// A step asked for a second time: what it makes is there already.
inline const HRESULT kStepAlreadyDone = __HRESULT_FROM_WIN32(ERROR_ALREADY_INITIALIZED);

// The HRESULT of a Win32 call that failed, from the thread's last error; a
// failure even when the call left no error behind.
inline HRESULT LastErrorResult() {
    const DWORD error = GetLastError();
    return error == 0 ? E_FAIL : __HRESULT_FROM_WIN32(error);
}

// The result of a sequence of named steps: the first that failed, with its
// code, or S_OK with no step.
struct StepResult {
    const char* step = nullptr;
    HRESULT code = S_OK;

    bool failed() const { return FAILED(code); }
    static StepResult Ok() { return {}; }
};

// Runs `code`'s step as `name`: the StepResult of a failure, else S_OK.
inline StepResult Step(const char* name, HRESULT code) { return FAILED(code) ? StepResult{name, code} : StepResult{}; }

}  // namespace krt
