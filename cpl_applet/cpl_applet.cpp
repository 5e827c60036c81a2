// Control Panel applet: one item, whose double-click starts the settings
// program at the path the installation recorded.
#include "cpl_applet/resource.h"
#include "shared/process_start.h"
#include "shared/product.h"
#include "shared/registry_value.h"

#include <windows.h>
#include <cpl.h>

namespace {

void StartSettingsProgram() {
    wchar_t path[krt::kSetupValueCapacity];
    if (krt::ReadStringValue(HKEY_LOCAL_MACHINE, krt::kSetupKeyPath, krt::kControlPanelValue, path,
                             krt::kSetupValueCapacity, KEY_WOW64_64KEY) != krt::RegRead::Ok ||
        path[0] == L'\0') {
        return;
    }
    // Not waited for: a second settings program brings the first to the
    // front and ends by itself.
    krt::StartProcess(path, nullptr, NORMAL_PRIORITY_CLASS | CREATE_NEW_CONSOLE);
}

}  // namespace

extern "C" LONG APIENTRY CPlApplet(HWND, UINT message, LPARAM, LPARAM lParam2) {
    switch (message) {
        case CPL_INIT:      // non-zero: ready
        case CPL_GETCOUNT:  // the one applet of this file
            return 1;
        case CPL_INQUIRE: {
            auto* info = reinterpret_cast<CPLINFO*>(lParam2);
            if (info != nullptr) {
                info->idIcon = IDI_KRTAUDIO;
                info->idName = IDS_KRTAUDIO_NAME;
                info->idInfo = IDS_KRTAUDIO_INFO;
                info->lData = 0;
            }
            return 0;
        }
        case CPL_DBLCLK:
            try {
                StartSettingsProgram();
            } catch (...) {
                // Out of memory while reading the path: Control Panel is told
                // nothing, as for any other failed start.
            }
            return 0;
        default:
            return 0;
    }
}
