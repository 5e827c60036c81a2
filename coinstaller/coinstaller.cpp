// Device co-installer entry point. It lets every installation step pass
// until the model check and the update program start are built.
#include <windows.h>
#include <setupapi.h>

extern "C" DWORD CALLBACK krtCoInstaller(DI_FUNCTION, HDEVINFO, PSP_DEVINFO_DATA, PCOINSTALLER_CONTEXT_DATA) {
    return NO_ERROR;
}
