#include "settings_program/control_panel_dlg.h"

#include "settings_program/framework/dc.h"
#include "settings_program/panel_logic.h"
#include "settings_program/panel_messages.h"
#include "settings_program/performance_parameters.h"
#include "settings_program/resource.h"
#include "shared/panel_link.h"

#include <commctrl.h>
#include <dbt.h>

#include <cwchar>

namespace krt::panel {

namespace {

// GUID_DEVINTERFACE_USB_DEVICE: the removal of any USB device is reported.
constexpr GUID kUsbDeviceInterface = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};

const int kLatencyPageControls[] = {IDC_LATENCY_TEXT, IDC_LATENCY_SLIDER, IDC_LOCK_SAMPLE_RATE, IDC_ADVANCED,
                                    IDC_LENGTH_IN_USE};
const int kDevicePageControls[] = {
    IDC_RESET,           IDC_APPLY, IDC_SAMPLE_RATE, IDC_SYNC_SOURCE, IDC_SAMPLE_RATE_LABEL, IDC_SYNC_SOURCE_LABEL,
    IDC_STREAMING_STATUS};

// Copies a device path into a `selected`-sized field, zero-filled behind it;
// nothing is read past `sourceCapacity` whatever the source holds.
void CopyPath(const wchar_t* source, size_t sourceCapacity, wchar_t (&target)[kSelectedCapacity]) {
    wmemset(target, L'\0', kSelectedCapacity);
    for (size_t i = 0; i + 1 < kSelectedCapacity && i < sourceCapacity && source[i] != L'\0'; ++i)
        target[i] = source[i];
}

}  // namespace

CKrAsioControlPanelDlg::CKrAsioControlPanelDlg(DriverSettings* settings, DeviceList* devices, const PanelLink* link,
                                               ui::CWnd* parent)
    : ui::CDialog(IDD_KRASIOCONTROLPANEL_DIALOG, parent),
      settings(settings),
      devices(devices),
      icon(LoadIconW(ui::AfxGetResourceHandle(), MAKEINTRESOURCEW(IDR_MAINFRAME))),
      device_list(&current_device),
      notify_dialog(link, this),
      sample_rate(settings->sampling_rate),
      work_settings(kDefaultSettings),
      status_buffer_size(settings->buffer_size),
      link_(link) {}

const ui::MessageMap& CKrAsioControlPanelDlg::GetMessageMap() const {
    using Dlg = CKrAsioControlPanelDlg;
    static const ui::MessageMap map = {
        ui::OnPaintMessage<&Dlg::OnPaint>(),
        ui::OnQueryDragIconMessage<&Dlg::OnQueryDragIcon>(),
        ui::OnHScrollMessage<&Dlg::OnHScroll>(),
        ui::OnCommand<&Dlg::RefreshSelection>(IDC_DEVICE_LIST, LBN_SELCHANGE),
        ui::OnCommand<&Dlg::OnSelChangeSampleRate>(IDC_SAMPLE_RATE, CBN_SELCHANGE),
        ui::OnCommand<&Dlg::OnClickedAdvanced>(IDC_ADVANCED, BN_CLICKED),
        ui::OnCommand<&Dlg::OnClickedReset>(IDC_RESET, BN_CLICKED),
        ui::OnCommand<&Dlg::OnClickedApply>(IDC_APPLY, BN_CLICKED),
        ui::OnRegisteredMessage<&Dlg::OnRateChangedMessage>(kRateChangedMessage),
        ui::OnRegisteredMessage<&Dlg::OnDriverStateMessage>(kDriverStateMessage),
        ui::OnRegisteredMessage<&Dlg::OnResetRequestMessage>(kResetRequestMessage),
        ui::OnDeviceChangeMessage<&Dlg::OnDeviceChange>(),
        ui::OnTimerMessage<&Dlg::OnTimer>(),
    };
    return map;
}

void CKrAsioControlPanelDlg::DoDataExchange(ui::CDataExchange* pDX) {
    ui::CDialog::DoDataExchange(pDX);
    ui::DDX_Control(pDX, IDC_DEVICE_LIST, device_list);
    ui::DDX_Control(pDX, IDC_LATENCY_SLIDER, latency_slider);
    ui::DDX_Control(pDX, IDC_SAMPLE_RATE, sample_rate_box);
    ui::DDX_Control(pDX, IDC_LOCK_SAMPLE_RATE, lock_check_box);
}

bool CKrAsioControlPanelDlg::IsDriverStreaming() const { return link_ != nullptr && link_->IsDriverStreaming(); }

void CKrAsioControlPanelDlg::SignalSettingsChanged() const {
    if (link_ != nullptr) link_->SignalSettingsChanged();
}

bool CKrAsioControlPanelDlg::IsBusy() const {
    return IsDriverStreaming() || latency_change_pending || reset_requested || start_announced;
}

void CKrAsioControlPanelDlg::StartPollTimer() { poll_timer = SetTimer(kPollTimer, kPollPeriodMs); }

void CKrAsioControlPanelDlg::StopPollTimer() { KillTimer(kPollTimer); }

std::wstring CKrAsioControlPanelDlg::DisplayName(const DeviceEntry& entry) const { return DisplayNameOf(entry.name); }

void CKrAsioControlPanelDlg::MakeCurrent(unsigned index) {
    const DeviceEntry* entry = devices->GetEntry(index);
    if (entry == nullptr) return;
    devices->SelectIndex(index);
    current_device = static_cast<int32_t>(index);
    CopyPath(entry->device_path, kDeviceStringCapacity, current_path);
    // The heavy type moves now, not at whatever repaint comes next.
    device_list.InvalidateRect(nullptr, TRUE);
}

void CKrAsioControlPanelDlg::ForgetCurrent() {
    current_device = -1;
    wmemset(current_path, L'\0', kSelectedCapacity);
    device_list.InvalidateRect(nullptr, TRUE);
}

void CKrAsioControlPanelDlg::FindCurrentDevice() {
    current_device = -1;
    if (!devices->SelectByPath(current_path)) return;
    int found = -1;
    if (devices->FindSelected(found)) current_device = found;
}

void CKrAsioControlPanelDlg::ShowLogo() {
    // Loaded so that its background takes the dialog's face colour: the
    // colour of its first pixel becomes COLOR_3DFACE.
    logo.reset(static_cast<HBITMAP>(LoadImageW(ui::AfxGetResourceHandle(), MAKEINTRESOURCEW(IDB_LOGO), IMAGE_BITMAP, 0,
                                               0, LR_LOADTRANSPARENT | LR_LOADMAP3DCOLORS)));
    if (logo.get() == nullptr) return;  // the template's own picture stays
    const HGDIOBJ previous = reinterpret_cast<HGDIOBJ>(
        GetDlgItem(IDC_LOGO).SendMessage(STM_SETIMAGE, IMAGE_BITMAP, reinterpret_cast<LPARAM>(logo.get())));
    // The picture the control made from the template is handed back to us.
    if (previous != nullptr && previous != logo.get()) DeleteObject(previous);
}

BOOL CKrAsioControlPanelDlg::OnInitDialog() {
    ui::CDialog::OnInitDialog();

    SetIcon(icon, TRUE);
    SetIcon(icon, FALSE);

    latency_change_pending = false;
    reset_requested = false;
    start_announced = false;

    SetWindowText(kPanelWindowTitle);
    lock_check_box.SetCheck(settings->lock != 0 ? BST_CHECKED : BST_UNCHECKED);
    notify_dialog.notify_state = settings->notify != 0 ? BST_CHECKED : BST_UNCHECKED;

    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = kUsbDeviceInterface;
    device_notification.reset(RegisterDeviceNotificationW(m_hWnd, &filter, DEVICE_NOTIFY_WINDOW_HANDLE));

    latency_slider.SetRangeMin(kSliderMin, TRUE);
    latency_slider.SetRangeMax(kSliderMax, TRUE);
    latency_slider.SetPos(SliderPositionFor(settings->buffer_size));

    // The stored choice is kept while its device is absent: it may be
    // plugged in again, and until then the list shows no current device.
    CopyPath(settings->selected, kSelectedCapacity, current_path);
    FindCurrentDevice();

    sample_rate_box.SetCurSel(0);
    ui::CWnd syncSource = GetDlgItem(IDC_SYNC_SOURCE);
    syncSource.SendMessage(CB_SETCURSEL, 0);
    syncSource.EnableWindow(FALSE);
    ShowLogo();

    if (IsDriverStreaming()) lock_check_box.EnableWindow(FALSE);

    // Every opening stores what it shows and tells a running driver.
    OnHScroll(TB_THUMBPOSITION, static_cast<UINT>(latency_slider.GetPos()), latency_slider.m_hWnd);

    static const BuildDate built = ParseBuildDate(__DATE__);
    const ProgramVersion version{KRTPANEL_VERSION_MAJOR, KRTPANEL_VERSION_MINOR, KRTPANEL_VERSION_PATCH,
                                 KRTPANEL_VERSION_BUILD};
    GetDlgItem(IDC_ABOUT).SetWindowText(AboutText(version, built).c_str());

    device_list.AddString(L"ASIO Setting");
    for (unsigned i = 0; i < devices->Count(); ++i) {
        if (const DeviceEntry* entry = devices->GetEntry(i)) device_list.AddString(DisplayName(*entry).c_str());
    }
    device_list.SetCurSel(0);

    was_streaming = IsDriverStreaming();
    StartPollTimer();
    ShowLengthInUse();
    SetTimer(kInUseTimer, kInUsePeriodMs);
    return TRUE;
}

void CKrAsioControlPanelDlg::OnHScroll(UINT code, UINT position, HWND) {
    int p = 0;
    switch (code) {
        case TB_LINEUP:
        case TB_LINEDOWN:
        case TB_PAGEUP:
        case TB_PAGEDOWN:
        case TB_TOP:
        case TB_BOTTOM:
            p = latency_slider.GetPos();
            break;
        case TB_THUMBPOSITION:
            p = static_cast<int>(position);
            break;
        default:
            // Dragging changes nothing until the thumb is let go.
            return;
    }
    StopPollTimer();
    KillTimer(kResignalTimer);
    GetDlgItem(IDC_LATENCY_TEXT).SetWindowText(LatencyText(p).c_str());
    if (IsDriverStreaming() || reset_requested) {
        latency_change_pending = true;
        notify_dialog.SetLocked(true);
    }
    CommitLatency();
}

void CKrAsioControlPanelDlg::CommitLatency() {
    CollectSettings();
    WriteSettings(*settings);
    WritePerformanceParameters(PerformanceIndexFor(settings->buffer_size));
    SignalSettingsChanged();
    resignal_timer = SetTimer(kResignalTimer, kResignalDelayMs);
}

void CKrAsioControlPanelDlg::CollectSettings() {
    settings->buffer_size = BufferSizeFor(latency_slider.GetPos());
    settings->lock = lock_check_box.GetCheck() == BST_CHECKED ? 1 : 0;
    settings->notify = notify_dialog.notify_state == BST_CHECKED ? 1 : 0;
    settings->sampling_rate = sample_rate;
    CopyPath(current_path, kSelectedCapacity, settings->selected);
}

void CKrAsioControlPanelDlg::RefreshSelection() {
    const int i = device_list.GetCurSel();
    if (i == LB_ERR) return;
    GetDlgItem(IDC_SETTING_GROUP).SetWindowText(device_list.GetText(i).c_str());
    StopPollTimer();
    if (i == 0) {
        ShowLatencyPage(true);
        ShowDevicePage(false);
        return;
    }
    const int d = i - 1;
    ShowLatencyPage(false);

    // What the driver sees now; should the key be unreadable, the page shows
    // what this dialog would store.
    DriverSettings fresh = *settings;
    ReadSettings(fresh);
    sample_rate_index = RateIndexForStored(fresh.sampling_rate);
    sample_rate = kRateTable[sample_rate_index];
    sample_rate_box.SetCurSel(sample_rate_index);

    if (!IsDriverStreaming() && d != current_device) MakeCurrent(static_cast<unsigned>(d));
    status_buffer_size = fresh.buffer_size;
    ShowLengthInUse();
    ShowDevicePage(true);
    StartPollTimer();
}

void CKrAsioControlPanelDlg::ShowLatencyPage(bool show) {
    lock_check_box.EnableWindow(!IsBusy());
    for (int id : kLatencyPageControls) GetDlgItem(id).ShowWindow(show ? SW_SHOW : SW_HIDE);
}

void CKrAsioControlPanelDlg::ShowDevicePage(bool show) {
    GetDlgItem(IDC_RESET).EnableWindow(FALSE);
    const bool idle = !IsBusy();
    GetDlgItem(IDC_APPLY).EnableWindow(idle);
    sample_rate_box.EnableWindow(idle);
    for (int id : kDevicePageControls) GetDlgItem(id).ShowWindow(show ? SW_SHOW : SW_HIDE);
}

void CKrAsioControlPanelDlg::OnSelChangeSampleRate() {
    StopPollTimer();
    GetDlgItem(IDC_RESET).EnableWindow(TRUE);
    GetDlgItem(IDC_APPLY).EnableWindow(TRUE);
}

void CKrAsioControlPanelDlg::OnClickedReset() {
    sample_rate_box.SetCurSel(sample_rate_index);
    GetDlgItem(IDC_RESET).EnableWindow(TRUE);
    GetDlgItem(IDC_APPLY).EnableWindow(TRUE);
    StartPollTimer();
}

void CKrAsioControlPanelDlg::OnClickedApply() {
    const unsigned d = static_cast<unsigned>(device_list.GetCurSel() - 1);
    if (devices->GetEntry(d) == nullptr) return;
    const int choice = sample_rate_box.GetCurSel();
    if (choice == 0 || choice == 1) sample_rate = kRateTable[choice];
    MakeCurrent(d);
    CollectSettings();
    WriteSettings(*settings);
    SignalSettingsChanged();
    RefreshSelection();
    StartPollTimer();
}

void CKrAsioControlPanelDlg::OnClickedAdvanced() {
    if (latency_change_pending || reset_requested) {
        notify_dialog.SetLocked(was_streaming);
    } else {
        notify_dialog.SetLocked(IsDriverStreaming());
    }
    notify_dialog.DoModal();
}

void CKrAsioControlPanelDlg::OnOK() {
    CollectSettings();
    ui::CDialog::OnOK();
}

void CKrAsioControlPanelDlg::OnCancel() {
    CollectSettings();
    ui::CDialog::OnCancel();
}

void CKrAsioControlPanelDlg::OnPaint() {
    if (!IsIconic()) {
        Default();
        return;
    }
    ui::CPaintDC dc(*this);
    SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.m_hDC), 0);
    RECT client;
    GetClientRect(&client);
    const int x = (client.right - client.left - GetSystemMetrics(SM_CXICON) + 1) / 2;
    const int y = (client.bottom - client.top - GetSystemMetrics(SM_CYICON) + 1) / 2;
    dc.DrawIcon(x, y, icon);
}

HCURSOR CKrAsioControlPanelDlg::OnQueryDragIcon() { return static_cast<HCURSOR>(icon); }

}  // namespace krt::panel
