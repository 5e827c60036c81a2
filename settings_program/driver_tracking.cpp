// How the main dialog keeps in step with running drivers and connected
// devices: the poll and re-signal timers, the drivers' three messages, the
// buffer a streaming driver reports, and device removal.
#include "settings_program/control_panel_dlg.h"

#include "settings_program/panel_logic.h"
#include "settings_program/resource.h"
#include "shared/panel_link.h"

#include <dbt.h>

#include <cwchar>

namespace krt::panel {

namespace {

// Index of the first entry with this device path, -1 when there is none.
int IndexOfPath(const DeviceList& list, const wchar_t* path) {
    for (unsigned i = 0; i < list.Count(); ++i) {
        const DeviceEntry* entry = list.GetEntry(i);
        if (entry != nullptr && wcsncmp(entry->device_path, path, kDeviceStringCapacity) == 0)
            return static_cast<int>(i);
    }
    return -1;
}

}  // namespace

// A rebuild may list the devices in another order, or without one that went
// away unannounced (an endpoint disabled in the system's sound settings), so
// both the current device and the entry the user is looking at are found
// again by their device paths, never kept by position.
void CKrAsioControlPanelDlg::RebuildDeviceList() {
    const int a = device_list.GetCurSel();
    wchar_t shown[kDeviceStringCapacity] = {};
    if (a >= 1) {
        if (const DeviceEntry* entry = devices->GetEntry(static_cast<unsigned>(a - 1)))
            wcsncpy(shown, entry->device_path, kDeviceStringCapacity - 1);
    }
    for (int extra = device_list.GetCount() - 1; extra > 0; --extra) device_list.DeleteString(1);

    own_devices.Enumerate();
    devices = &own_devices;
    for (unsigned i = 0; i < devices->Count(); ++i) {
        if (const DeviceEntry* entry = devices->GetEntry(i)) device_list.AddString(DisplayName(*entry).c_str());
    }
    FindCurrentDevice();

    if (a < 1) {
        device_list.SetCurSel(device_list.GetCount() > a ? a : 0);
        return;
    }
    const int now = shown[0] != L'\0' ? IndexOfPath(*devices, shown) : -1;
    if (now >= 0) {
        device_list.SetCurSel(now + 1);
        return;
    }
    // The device whose page is shown has gone: "Apply" must not reach
    // whichever device took its place in the list.
    device_list.SetCurSel(0);
    RefreshSelection();
}

void CKrAsioControlPanelDlg::OnTimer(UINT_PTR id) {
    if (id == kPollTimer) {
        StopPollTimer();
        RebuildDeviceList();

        // A device is adopted only while no choice is stored. The stored
        // device can be missing from a rebuild or two (its endpoints briefly
        // not both active): that must not move the driver onto another
        // device, and the rebuild that lists it again makes it current.
        if (current_device == -1 && current_path[0] == L'\0' && devices->HasDevices()) {
            MakeCurrent(0);
            work_settings = *settings;
            ReadSettings(work_settings);
            devices->CopySelectedPath(work_settings.selected, kSelectedCapacity);
            WriteSettings(work_settings);
            SignalSettingsChanged();
            device_list.SetCurSel(1);
            device_list.SetCurSel(0);
        }

        bool streaming = IsDriverStreaming();
        if (start_announced && streaming) start_announced = false;
        if (streaming != was_streaming) {
            if (latency_change_pending || reset_requested || start_announced) {
                streaming = was_streaming;  // acted on once the driver has settled
            } else {
                notify_dialog.SetLocked(streaming);
                RefreshSelection();
            }
        }
        was_streaming = streaming;
        StartPollTimer();
        return;
    }
    if (id == kResignalTimer) {
        KillTimer(kResignalTimer);
        SignalSettingsChanged();
        return;
    }
    if (id == kInUseTimer) {
        ShowLengthInUse();
        return;
    }
    Default();
}

void CKrAsioControlPanelDlg::ShowLengthInUse() {
    // The record alone could be one that a stopped driver had no chance to
    // remove; the streaming event says whether anything streams.
    StreamingInUse inUse;
    const bool known = IsDriverStreaming() && link_ != nullptr && link_->ReadStreaming(inUse);
    const std::wstring text = known ? LengthInUseText(inUse.frames, inUse.rate) : std::wstring();
    const std::wstring status =
        known ? StreamingStatusTextInUse(inUse.frames, inUse.rate) : StreamingStatusText(status_buffer_size);
    // Set only when changed: a static control repaints on every set.
    ui::CWnd length = GetDlgItem(IDC_LENGTH_IN_USE);
    if (length.GetWindowText() != text) length.SetWindowText(text.c_str());
    ui::CWnd statusLine = GetDlgItem(IDC_STREAMING_STATUS);
    if (statusLine.GetWindowText() != status) statusLine.SetWindowText(status.c_str());
}

BOOL CKrAsioControlPanelDlg::OnDeviceChange(UINT event, DWORD_PTR) {
    if (event != DBT_DEVICEREMOVECOMPLETE) return TRUE;

    StopPollTimer();
    RebuildDeviceList();
    work_settings = *settings;
    ReadSettings(work_settings);
    int found = -1;
    if (devices->SelectByPath(work_settings.selected) && devices->FindSelected(found)) {
        MakeCurrent(static_cast<unsigned>(found));
        device_list.SetCurSel(current_device + 1);
        RefreshSelection();
    } else if (devices->HasDevices()) {
        MakeCurrent(0);
        devices->CopySelectedPath(work_settings.selected, kSelectedCapacity);
        WriteSettings(work_settings);
        SignalSettingsChanged();
        device_list.SetCurSel(0);
        RefreshSelection();
    } else {
        work_settings.selected[0] = L'\0';
        WriteSettings(work_settings);
        SignalSettingsChanged();
        ForgetCurrent();
        device_list.SetCurSel(0);
        RefreshSelection();
    }
    StartPollTimer();
    return TRUE;
}

LRESULT CKrAsioControlPanelDlg::OnRateChangedMessage(WPARAM wParam, LPARAM) {
    int index = 0;
    if (wParam <= 0xFFFFFFFFu && RateTableIndex(static_cast<DWORD>(wParam), &index)) {
        sample_rate = kRateTable[index];
        sample_rate_index = index;
    }
    return 0;
}

LRESULT CKrAsioControlPanelDlg::OnDriverStateMessage(WPARAM wParam, LPARAM) {
    start_announced = wParam == 0;
    reset_requested = false;
    latency_change_pending = false;
    notify_dialog.SetLocked(IsDriverStreaming());
    // A start has just been recorded, a release has just removed its record.
    ShowLengthInUse();
    StartPollTimer();
    return 0;
}

LRESULT CKrAsioControlPanelDlg::OnResetRequestMessage(WPARAM, LPARAM) {
    StopPollTimer();
    reset_requested = true;
    start_announced = false;
    notify_dialog.SetLocked(true);
    return 0;
}

}  // namespace krt::panel
