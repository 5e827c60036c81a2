// krtvdev.dll: the in-process server registered in place of the system's
// device enumerator class.
#include "tools/virtual_device/objects.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
    return TRUE;
}

extern "C" HRESULT WINAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (clsid != __uuidof(MMDeviceEnumerator)) return CLASS_E_CLASSNOTAVAILABLE;
    // The model runs a thread of ours; once a process uses the simulator the
    // module stays loaded for the rest of its life.
    HMODULE pinned = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&DllGetClassObject), &pinned);
    Microsoft::WRL::ComPtr<IClassFactory> factory =
        krt::vdev::CreateClassFactory([] { return krt::vdev::Model::Shared(); });
    if (!factory) return E_OUTOFMEMORY;
    return factory->QueryInterface(iid, out);
}

extern "C" HRESULT WINAPI DllCanUnloadNow() { return krt::vdev::g_objectCount.load() == 0 ? S_OK : S_FALSE; }
