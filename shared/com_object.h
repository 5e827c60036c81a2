// Reference counting and QueryInterface for a COM object that serves a fixed
// list of interfaces (the first one also answers IUnknown). Objects start
// with a count of 1, owned by whoever made them (MakeCom hands it to a
// ComPtr), so every reference has one owner from the start. A class whose
// makers take their first reference with AddRef starts at 0 instead.
#pragma once

#include <unknwn.h>
#include <wrl/client.h>

#include <atomic>
#include <utility>

namespace krt {

// What a module does when one of its objects is made or destroyed, for
// DllCanUnloadNow; by default nothing.
struct NoModuleCount {
    static void Add(long) {}
};

template <class ModuleCount, class First, class... Rest>
class CountedComObject : public First, public Rest... {
public:
    CountedComObject() : CountedComObject(1) {}
    virtual ~CountedComObject() { ModuleCount::Add(-1); }
    CountedComObject(const CountedComObject&) = delete;
    CountedComObject& operator=(const CountedComObject&) = delete;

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
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(++refCount); }
    STDMETHODIMP_(ULONG) Release() override {
        const long n = --refCount;
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }

protected:
    explicit CountedComObject(long initialReferences) : refCount(initialReferences) { ModuleCount::Add(1); }

    std::atomic<long> refCount;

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
};

template <class First, class... Rest>
using ComObject = CountedComObject<NoModuleCount, First, Rest...>;

// Creates an object and hands its first reference to a ComPtr; null when
// memory runs out (nothing throws across the COM boundary).
template <class T, class... Args>
Microsoft::WRL::ComPtr<T> MakeCom(Args&&... args) {
    Microsoft::WRL::ComPtr<T> p;
    try {
        // Not Attach: this toolchain's ComPtr::Attach adds a reference.
        *p.ReleaseAndGetAddressOf() = new T(std::forward<Args>(args)...);
    } catch (...) {}
    return p;
}

}  // namespace krt
