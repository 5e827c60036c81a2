#include "asio_driver/class_factory.h"

#include <new>

namespace krt {

HRESULT STDMETHODCALLTYPE CClassFactory::CreateInstance(IUnknown* outer, REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    // An aggregating outer object may only hold our non-delegating unknown.
    if (outer != nullptr && !IsEqualIID(iid, IID_IUnknown)) return E_NOINTERFACE;

    HRESULT result = S_OK;
    CUnknown* created = template_->create(outer, &result);
    if (created == nullptr) return E_OUTOFMEMORY;
    if (FAILED(result)) {
        delete created;
        return result;
    }
    // The temporary reference keeps the object alive through the query; when
    // the query fails, its release destroys the object again.
    created->innerAddRef();
    result = created->innerQueryInterface(iid, object);
    created->innerRelease();
    return result;
}

HRESULT STDMETHODCALLTYPE CClassFactory::LockServer(BOOL lock) {
    module_.lock(lock != FALSE);
    return S_OK;
}

HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    if (!IsEqualIID(iid, IID_IClassFactory) && !IsEqualIID(iid, IID_IUnknown)) return E_NOINTERFACE;
    if (object == nullptr) return E_POINTER;
    for (int i = 0; i < g_factoryTemplateCount; ++i) {
        if (!IsEqualCLSID(clsid, *g_factoryTemplates[i].clsid)) continue;
        auto* factory = new (std::nothrow) CClassFactory(&g_factoryTemplates[i], ThisModule());
        *object = static_cast<IClassFactory*>(factory);
        return factory == nullptr ? E_OUTOFMEMORY : S_OK;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT CanUnloadNow() { return ThisModule().CanUnload() ? S_OK : S_FALSE; }

}  // namespace krt
