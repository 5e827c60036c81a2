// The module's class factory and the COM server entry points behind the
// exports DllGetClassObject and DllCanUnloadNow.
#pragma once

#include "asio_driver/factory_template.h"
#include "shared/com_object.h"

#include <windows.h>
#include <unknwn.h>

namespace krt {

// Handed out with its first reference; it does not keep the module loaded
// (LockServer does).
class CClassFactory : public ComObject<IClassFactory> {
public:
    CClassFactory(const CFactoryTemplate* factoryTemplate, ComModule& module)
        : template_(factoryTemplate), module_(module) {}

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** object) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override;

private:
    const CFactoryTemplate* const template_;
    // Whose LockServer count this factory keeps.
    ComModule& module_;
};

HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** object);
HRESULT CanUnloadNow();

}  // namespace krt
