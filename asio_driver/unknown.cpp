#include "asio_driver/unknown.h"

namespace krt {

ComModule& ThisModule() {
    // Constructed on first use, so that no object of the module is counted
    // before the counts exist, whatever order static construction takes.
    static ComModule module;
    return module;
}

HMODULE ComModule::HoldForThread() {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&ThisModule), &self)) {
        self = nullptr;
    }
    lingering_.fetch_add(1);
    return self;
}

void ComModule::ExitThread(HMODULE held) {
    lingering_.fetch_sub(1);
    // Unloading the module and ending the thread in one call that does not
    // return into it.
    if (held != nullptr) FreeLibraryAndExitThread(held, 0);
    ExitThread(0);
}

void ComModule::ReleaseForThread(HMODULE held) {
    lingering_.fetch_sub(1);
    if (held != nullptr) FreeLibrary(held);
}

CBaseObject::CBaseObject(const wchar_t*) { ThisModule().ObjectMade(); }

CBaseObject::~CBaseObject() { ThisModule().ObjectGone(); }

CUnknown::CUnknown(const wchar_t* name, IUnknown* outer, HRESULT*)
    : CBaseObject(name), owner_(outer != nullptr ? outer : nonDelegating()) {}

CUnknown::~CUnknown() = default;

HRESULT CUnknown::handOut(IUnknown* unknown, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = unknown;
    unknown->AddRef();
    return S_OK;
}

HRESULT STDMETHODCALLTYPE CUnknown::innerQueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown)) return handOut(nonDelegating(), object);
    *object = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CUnknown::innerAddRef() {
    const LONG now = references_.fetch_add(1) + 1;
    return now > 1 ? static_cast<ULONG>(now) : 1;
}

ULONG STDMETHODCALLTYPE CUnknown::innerRelease() {
    const LONG now = references_.fetch_sub(1) - 1;
    if (now == 0) {
        if (destroying_.exchange(true)) return 0;
        // Calls made during destruction see a live count and cannot reach 0
        // through a balanced AddRef/Release pair.
        references_.store(1);
        lastReferenceGone();
        return 0;
    }
    const ULONG unsignedNow = static_cast<ULONG>(now);
    return unsignedNow > 1 ? unsignedNow : 1;
}

}  // namespace krt
