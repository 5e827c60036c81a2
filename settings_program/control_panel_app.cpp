#include "settings_program/control_panel_app.h"

#include "settings_program/control_panel_dlg.h"
#include "settings_program/resource.h"
#include "settings_program/single_instance.h"
#include "shared/device_discovery.h"
#include "shared/settings_store.h"
#include "shared/win_raii.h"

#include <commctrl.h>

namespace krt::panel {

namespace {

CKrAsioControlPanelApp theApp;

// The main dialog has a window class of its own, so that drivers, and a second
// copy of this program, find this window and no other window with its title.
void RegisterPanelWindowClass() {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = DefDlgProcW;
    wc.cbWndExtra = DLGWINDOWEXTRA;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.hIcon = LoadIconW(wc.hInstance, MAKEINTRESOURCEW(IDR_MAINFRAME));
    wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
    wc.lpszClassName = kPanelWindowClass;
    RegisterClassExW(&wc);
}

}  // namespace

BOOL CKrAsioControlPanelApp::InitInstance() {
    // Claimed before any start-up work and held until the settings are
    // written: a window check after that work lets two copies started
    // together both open a dialog.
    SingleInstance instance(kPanelInstanceMutexName);
    HWND running = nullptr;
    bool first = instance.Claim(&FindPanelWindow, kRunningWindowWaitMs, &running);
    // A copy of an earlier build holds no claim; its window still counts.
    if (first && (running = FindPanelWindow()) != nullptr) first = false;
    if (!first) {
        // One settings program at a time: show the running one instead.
        if (running != nullptr) {
            ShowWindow(running, SW_SHOWNORMAL);
            SetForegroundWindow(running);
        }
        return FALSE;
    }

    DeviceList startupDevices;

    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof controls;
    controls.dwICC = ICC_WIN95_CLASSES;
    InitCommonControlsEx(&controls);

    ui::CWinAppEx::InitInstance();

    ScopedComInit com(COINIT_MULTITHREADED);
    if (!com.ok()) return FALSE;

    DriverSettings panelSettings = kDefaultSettings;
    if (link_.CreateStateEvents() && ReadSettings(panelSettings)) {
        startupDevices.Enumerate();
        startupDevices.SelectByPath(panelSettings.selected);

        RegisterPanelWindowClass();
        {
            CKrAsioControlPanelDlg dialog(&panelSettings, &startupDevices, &link_);
            dialog.DoModal();
        }
        WriteSettings(panelSettings);
    }
    link_.CloseStateEvents();
    return FALSE;
}

}  // namespace krt::panel
