// The multimedia class scheduler's "Pro Audio" task, joined for the life of a
// real-time thread: the streaming thread and each endpoint stream's own.
#pragma once

#include <windows.h>
#include <avrt.h>

namespace krt {

// Joins "Pro Audio" for the scope; a thread that cannot join runs on at its
// normal priority, and error() says why.
class ScopedProAudio {
public:
    ScopedProAudio() : handle_(AvSetMmThreadCharacteristicsW(L"Pro Audio", &taskIndex_)) {
        if (handle_ == nullptr) error_ = GetLastError();
    }
    ~ScopedProAudio() {
        if (handle_ != nullptr) AvRevertMmThreadCharacteristics(handle_);
    }
    ScopedProAudio(const ScopedProAudio&) = delete;
    ScopedProAudio& operator=(const ScopedProAudio&) = delete;
    DWORD error() const { return error_; }

private:
    DWORD taskIndex_ = 0;
    HANDLE handle_;
    DWORD error_ = 0;
};

}  // namespace krt
