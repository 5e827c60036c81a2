// Small owners for Win32 resources, so that every handle has exactly one owner
// and every creation sequence undoes itself on failure.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <utility>

namespace krt {

// Owns one Win32 resource of type T, closed by the policy's Close; `Closer`
// also says which values mean "nothing owned" (IsNone).
template <typename T, typename Closer>
class UniqueOwner {
public:
    UniqueOwner() = default;
    explicit UniqueOwner(T value) : value_(value) {}
    ~UniqueOwner() { reset(); }
    UniqueOwner(UniqueOwner&& o) noexcept : value_(o.release()) {}
    UniqueOwner& operator=(UniqueOwner&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueOwner(const UniqueOwner&) = delete;
    UniqueOwner& operator=(const UniqueOwner&) = delete;

    T get() const { return value_; }
    // For a call that writes what it opens: whatever was owned is closed first.
    T* put() {
        reset();
        return &value_;
    }
    explicit operator bool() const { return !Closer::IsNone(value_); }
    T release() { return std::exchange(value_, T{}); }
    void reset(T value = T{}) {
        T old = std::exchange(value_, value);
        if (!Closer::IsNone(old)) Closer::Close(old);
    }

private:
    T value_{};
};

// Kernel handles (event, thread, mutex, process, timer): Win32 uses both null
// and INVALID_HANDLE_VALUE for none.
struct HandleCloser {
    static bool IsNone(HANDLE h) { return h == nullptr || h == INVALID_HANDLE_VALUE; }
    static void Close(HANDLE h) { CloseHandle(h); }
};

struct RegKeyCloser {
    static bool IsNone(HKEY k) { return k == nullptr; }
    static void Close(HKEY k) { RegCloseKey(k); }
};

using UniqueHandle = UniqueOwner<HANDLE, HandleCloser>;
// An open registry key.
using UniqueRegKey = UniqueOwner<HKEY, RegKeyCloser>;

// Holds a Win32 mutex for a scope. A mutex left by a thread that ended while
// holding it is taken over like a free one; a null mutex holds nothing.
class ScopedMutex {
public:
    explicit ScopedMutex(HANDLE mutex) {
        const DWORD result = mutex != nullptr ? WaitForSingleObject(mutex, INFINITE) : WAIT_FAILED;
        if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) held_ = mutex;
    }
    ~ScopedMutex() {
        if (held_ != nullptr) ReleaseMutex(held_);
    }
    ScopedMutex(const ScopedMutex&) = delete;
    ScopedMutex& operator=(const ScopedMutex&) = delete;
    bool held() const { return held_ != nullptr; }

private:
    HANDLE held_ = nullptr;
};

// Initialises COM on this thread for the scope; uninitialises only if the
// initialisation succeeded (S_FALSE counts: it still takes a reference).
class ScopedComInit {
public:
    explicit ScopedComInit(DWORD model = COINIT_MULTITHREADED) : hr_(CoInitializeEx(nullptr, model)) {}
    ~ScopedComInit() {
        if (SUCCEEDED(hr_)) CoUninitialize();
    }
    ScopedComInit(const ScopedComInit&) = delete;
    ScopedComInit& operator=(const ScopedComInit&) = delete;
    HRESULT result() const { return hr_; }
    bool ok() const { return SUCCEEDED(hr_); }

private:
    HRESULT hr_;
};

}  // namespace krt
