// The module's five exports.
#include "asio_driver/class_factory.h"
#include "asio_driver/registration.h"

#include <windows.h>
#include <objbase.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }

extern "C" HRESULT WINAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** object) {
    return krt::GetClassObject(clsid, iid, object);
}

// S_OK lets COM unload the module; S_FALSE keeps it loaded.
extern "C" HRESULT WINAPI DllCanUnloadNow() { return krt::CanUnloadNow(); }

// Every failure code becomes -1 (0xFFFFFFFF), which still tests as FAILED but no longer tells the
// cause; any success code becomes S_OK.
extern "C" HRESULT WINAPI DllRegisterServer() {
    return SUCCEEDED(krt::RegisterDriver(krt::ProductRegistration())) ? S_OK : static_cast<HRESULT>(-1);
}

extern "C" HRESULT WINAPI DllUnregisterServer() {
    return SUCCEEDED(krt::UnregisterDriver(krt::ProductRegistration())) ? S_OK : static_cast<HRESULT>(-1);
}
