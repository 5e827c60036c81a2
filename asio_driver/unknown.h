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

// What DllCanUnloadNow answers from: the module's live objects, its
// LockServer locks and its threads that still run after their object has
// gone. COM asks the module as a whole, through an export that carries no
// context, so the module has exactly one of these (ThisModule); nothing else
// of the driver is module-wide.
class ComModule {
public:
    ComModule() = default;
    ComModule(const ComModule&) = delete;
    ComModule& operator=(const ComModule&) = delete;

    void ObjectMade() { objects_.fetch_add(1); }
    void ObjectGone() { objects_.fetch_sub(1); }
    void lock(bool on) { on ? locks_.fetch_add(1) : locks_.fetch_sub(1); }

    // A thread that runs on after its object holds a reference to the module
    // from HoldForThread until it ends with ExitThread, so that the module
    // cannot be unloaded under its last instructions.
    HMODULE HoldForThread();
    [[noreturn]] void ExitThread(HMODULE held);
    // Gives back a hold whose thread could not be made.
    void ReleaseForThread(HMODULE held);

    LONG objects() const { return objects_.load(); }
    LONG locks() const { return locks_.load(); }
    LONG lingeringThreads() const { return lingering_.load(); }
    bool CanUnload() const { return locks() <= 0 && objects() == 0 && lingeringThreads() == 0; }

private:
    std::atomic<LONG> objects_{0};
    std::atomic<LONG> locks_{0};
    std::atomic<LONG> lingering_{0};
};

// This module's counts; made on first use.
ComModule& ThisModule();

// Number of live objects of this module.
inline LONG ObjectCount() { return ThisModule().objects(); }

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
