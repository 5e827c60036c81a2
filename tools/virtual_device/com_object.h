// Internal: reference counting and QueryInterface for the simulator's COM
// objects. Objects are created with a count of 1 and handed out through
// ComPtr, so every reference has one owner.
#pragma once

#include "tools/virtual_device/model.h"

#include <unknwn.h>

#include <atomic>

namespace krt::vdev {

template <class First, class... Rest>
class ComObject : public First, public Rest... {
public:
    ComObject() { ++g_objectCount; }
    virtual ~ComObject() { --g_objectCount; }
    ComObject(const ComObject&) = delete;
    ComObject& operator=(const ComObject&) = delete;

    STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (iid == __uuidof(IUnknown)) {
            *out = static_cast<First*>(this);
        } else if (!Match<First, Rest...>(iid, out)) {
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++refs_); }
    STDMETHODIMP_(ULONG) Release() override {
        long n = --refs_;
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }

private:
    template <class I, class... More>
    bool Match(REFIID iid, void** out) {
        if (iid == __uuidof(I)) {
            *out = static_cast<I*>(this);
            return true;
        }
        if constexpr (sizeof...(More) > 0) {
            return Match<More...>(iid, out);
        } else {
            return false;
        }
    }

    std::atomic<long> refs_{1};
};

// Creates an object and hands its first reference to a ComPtr; null when
// memory runs out (nothing throws across the COM boundary).
template <class T, class... Args>
Microsoft::WRL::ComPtr<T> MakeCom(Args&&... args) {
    Microsoft::WRL::ComPtr<T> p;
    try {
        // Not Attach: this toolchain's ComPtr::Attach adds a reference.
        *p.ReleaseAndGetAddressOf() = new T(std::forward<Args>(args)...);
    } catch (...) {
    }
    return p;
}

}  // namespace krt::vdev
