// The module's class factory and the COM server entry points behind the
// exports DllGetClassObject and DllCanUnloadNow.
#pragma once

#include "asio_driver/factory_template.h"

#include <windows.h>
#include <unknwn.h>

#include <atomic>

namespace krt {

class CClassFactory : public IClassFactory {
public:
    CClassFactory(const CFactoryTemplate* factoryTemplate, ComModule& module)
        : template_(factoryTemplate), module_(module) {}
    virtual ~CClassFactory() = default;
    CClassFactory(const CClassFactory&) = delete;
    CClassFactory& operator=(const CClassFactory&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

private:
    const CFactoryTemplate* const template_;
    // Whose LockServer count this factory keeps.
    ComModule& module_;
    std::atomic<LONG> references_{0};
};

HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** object);
HRESULT CanUnloadNow();

}  // namespace krt
