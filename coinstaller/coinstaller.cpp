// Device co-installer: when a supported T Series model is being installed
// with a driver package that is not the maker's, it starts the update program
// to put the system's own package, krtaudio.inf, onto the device. It never
// fails or holds up an installation.
#include "coinstaller/update_command_line.h"
#include "shared/model_match.h"
#include "shared/process_start.h"
#include "shared/product.h"
#include "shared/registry_value.h"
#include "shared/win_raii.h"

#include <windows.h>
#include <setupapi.h>

#include <cstring>

#ifndef DIF_FINISHINSTALL_ACTION
#define DIF_FINISHINSTALL_ACTION 0x0000002A
#endif
#ifndef DI_FLAGSEX_FINISHINSTALL_ACTION
#define DI_FLAGSEX_FINISHINSTALL_ACTION 0x00000008L
#endif

namespace {

constexpr size_t kInstallPathCapacity = krt::kSetupValueCapacity;
// Room for 1024 bytes of property data and two terminators after it.
constexpr DWORD kPropertyOffered = 1024;
constexpr size_t kPropertyCapacity = kPropertyOffered + 2;

// Asks the installer to call us again with DIF_FINISHINSTALL_ACTION once the
// device's driver is in place.
void RequestFinishInstallAction(HDEVINFO devices, PSP_DEVINFO_DATA device) {
    SP_DEVINSTALL_PARAMS_A params{};
    params.cbSize = sizeof(params);
    if (!SetupDiGetDeviceInstallParamsA(devices, device, &params)) return;
    params.FlagsEx |= DI_FLAGSEX_FINISHINSTALL_ACTION;
    SetupDiSetDeviceInstallParamsA(devices, device, &params);
}

// Reads a device property and terminates it twice after the bytes returned,
// so a string list ends properly whatever the stored data holds.
bool ReadDeviceProperty(HDEVINFO devices, PSP_DEVINFO_DATA device, DWORD property, char (&buffer)[kPropertyCapacity]) {
    DWORD returned = 0;
    if (!SetupDiGetDeviceRegistryPropertyA(devices, device, property, nullptr, reinterpret_cast<BYTE*>(buffer),
                                           kPropertyOffered, &returned)) {
        return false;
    }
    if (returned > kPropertyOffered) returned = kPropertyOffered;
    buffer[returned] = '\0';
    buffer[returned + 1] = '\0';
    return true;
}

// The installation directory as 8-bit text, ending in a backslash. A value
// that the 8-bit code page cannot represent exactly is refused: a best-fit
// stand-in character would name another directory. The path is checked
// before it becomes 8-bit text, where a trailing byte could be half of a
// double-byte character.
bool ReadInstallDirectory(char (&directory)[kInstallPathCapacity]) {
    wchar_t value[kInstallPathCapacity];
    wchar_t wide[kInstallPathCapacity];
    if (krt::ReadStringValue(HKEY_LOCAL_MACHINE, krt::kSetupKeyPath, krt::kInstallPathValue, value,
                             kInstallPathCapacity, KEY_WOW64_64KEY) != krt::RegRead::Ok ||
        !krt::InstallDirectoryFrom(value, wide, kInstallPathCapacity)) {
        return false;
    }
    // UTF-8 has no best fit to avoid, only invalid text to refuse.
    const UINT codePage = GetACP();
    const bool utf8 = codePage == CP_UTF8;
    const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    BOOL lossy = FALSE;
    const int written = WideCharToMultiByte(codePage, flags, wide, -1, directory,
                                            static_cast<int>(kInstallPathCapacity), nullptr, utf8 ? nullptr : &lossy);
    if (written <= 0 || lossy) {
        directory[0] = '\0';
        return false;
    }
    return true;
}

void StartUpdateProgram(const char* installDirectory, const char* hardwareId) {
    char commandLine[krt::kCommandLineCapacity];
    if (!krt::BuildUpdateCommandLine(installDirectory, hardwareId, commandLine)) return;
    // The update program finishes the installation on its own; its result is
    // not ours to wait for.
    krt::StartProcess(nullptr, commandLine, CREATE_NO_WINDOW | NORMAL_PRIORITY_CLASS | CREATE_NEW_CONSOLE,
                      installDirectory);
}

void FinishInstallAction(HDEVINFO devices, PSP_DEVINFO_DATA device) {
    char hardwareIds[kPropertyCapacity] = {};
    if (!ReadDeviceProperty(devices, device, SPDRP_HARDWAREID, hardwareIds)) return;
    // Only the first, most specific ID of the list is looked at.
    if (krt::MatchSupportedModel(hardwareIds) < 0) return;

    char manufacturer[kPropertyCapacity] = {};
    if (!ReadDeviceProperty(devices, device, SPDRP_MFG, manufacturer)) return;
    if (std::memcmp(manufacturer, krt::kMakerName, sizeof(krt::kMakerName)) == 0) return;  // the maker's own package

    char installDirectory[kInstallPathCapacity];
    if (!ReadInstallDirectory(installDirectory)) return;
    StartUpdateProgram(installDirectory, hardwareIds);
}

}  // namespace

extern "C" DWORD CALLBACK krtCoInstaller(DI_FUNCTION installFunction, HDEVINFO devices, PSP_DEVINFO_DATA device,
                                         PCOINSTALLER_CONTEXT_DATA) {
    if (device == nullptr) return NO_ERROR;  // every action here is about one device
    try {
        switch (installFunction) {
            case DIF_NEWDEVICEWIZARD_FINISHINSTALL:
                RequestFinishInstallAction(devices, device);
                break;
            case DIF_FINISHINSTALL_ACTION:
                FinishInstallAction(devices, device);
                break;
            default:
                break;
        }
    } catch (...) {
        // Out of memory reading the setup key: the installation goes on.
    }
    return NO_ERROR;
}
