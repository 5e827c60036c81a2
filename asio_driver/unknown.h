// Reference counting for the module's COM objects, in the shape aggregation
// needs: every object has a non-delegating unknown that owns its count, and
// its public interfaces forward to an owner, which is the outer unknown when
// the object is aggregated and the object's own non-delegating unknown when not.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <atomic>

namespace krt {

// Same slot layout and calling convention as IUnknown, so that an object's
// non-delegating unknown can be handed out wherever an IUnknown is expected.
struct INonDelegatingUnknown {
    virtual HRESULT STDMETHODCALLTYPE innerQueryInterface(REFIID iid, void** object) = 0;
    virtual ULONG STDMETHODCALLTYPE innerAddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE innerRelease() = 0;
};

// Number of live objects of this module; DllCanUnloadNow reads it.
LONG ObjectCount();

// Threads of this module that still run after their object has gone; while
// there are any, DllCanUnloadNow says no. Such a thread holds a reference to
// the module from HoldModuleForThread until it ends with ExitThreadOfModule,
// so that the module cannot be unloaded under its last instructions.
LONG LingeringThreadCount();
HMODULE HoldModuleForThread();
[[noreturn]] void ExitThreadOfModule(HMODULE held);

// Counts the object in the module's object count for its whole life.
class CBaseObject {
public:
    explicit CBaseObject(const wchar_t* name);
    ~CBaseObject();
    CBaseObject(const CBaseObject&) = delete;
    CBaseObject& operator=(const CBaseObject&) = delete;
};

class CUnknown : public INonDelegatingUnknown, public CBaseObject {
public:
    // `result` is accepted for the class factory's creation protocol and left
    // as it is: constructing the counting base cannot fail.
    CUnknown(const wchar_t* name, IUnknown* outer, HRESULT* result = nullptr);
    virtual ~CUnknown();

    HRESULT STDMETHODCALLTYPE innerQueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE innerAddRef() override;
    ULONG STDMETHODCALLTYPE innerRelease() override;

    // The unknown that public interfaces forward to.
    IUnknown* owner() const { return owner_; }

protected:
    // The last reference has gone. An object that cannot be destroyed on the
    // releasing thread may put it off; it is never used through a reference again.
    virtual void lastReferenceGone() { delete this; }
    // Stores `unknown` in `object` and adds a reference through it.
    static HRESULT handOut(IUnknown* unknown, void** object);
    IUnknown* nonDelegating() { return reinterpret_cast<IUnknown*>(static_cast<INonDelegatingUnknown*>(this)); }

private:
    IUnknown* const owner_;
    std::atomic<LONG> references_{0};
    // Set once the last reference has gone: references taken and dropped by
    // the destruction itself must not start it a second time.
    std::atomic<bool> destroying_{false};
};

}  // namespace krt
