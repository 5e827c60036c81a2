// Small owners for Win32 resources, so that every handle has exactly one owner
// and every creation sequence undoes itself on failure.
#pragma once

#include <windows.h>
#include <objbase.h>

#include <utility>

namespace krt {

// Owns a kernel handle (event, thread, mutex, process). Treats both null and
// INVALID_HANDLE_VALUE as "nothing owned", since Win32 uses both.
class UniqueHandle {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE h) : h_(h) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(UniqueHandle&& o) noexcept : h_(o.release()) {}
    UniqueHandle& operator=(UniqueHandle&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    HANDLE get() const { return h_; }
    explicit operator bool() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    HANDLE release() { return std::exchange(h_, nullptr); }
    void reset(HANDLE h = nullptr) {
        HANDLE old = std::exchange(h_, h);
        if (old != nullptr && old != INVALID_HANDLE_VALUE) CloseHandle(old);
    }

private:
    HANDLE h_ = nullptr;
};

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

// Owns an open registry key.
class UniqueRegKey {
public:
    UniqueRegKey() = default;
    explicit UniqueRegKey(HKEY k) : k_(k) {}
    ~UniqueRegKey() { reset(); }
    UniqueRegKey(UniqueRegKey&& o) noexcept : k_(o.release()) {}
    UniqueRegKey& operator=(UniqueRegKey&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueRegKey(const UniqueRegKey&) = delete;
    UniqueRegKey& operator=(const UniqueRegKey&) = delete;

    HKEY get() const { return k_; }
    HKEY* put() {
        reset();
        return &k_;
    }
    explicit operator bool() const { return k_ != nullptr; }
    HKEY release() { return std::exchange(k_, nullptr); }
    void reset(HKEY k = nullptr) {
        HKEY old = std::exchange(k_, k);
        if (old != nullptr) RegCloseKey(old);
    }

private:
    HKEY k_ = nullptr;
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
