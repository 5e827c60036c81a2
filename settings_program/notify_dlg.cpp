#include "settings_program/notify_dlg.h"

#include "settings_program/resource.h"
#include "shared/panel_link.h"

namespace krt::panel {

CKrAsioNotifyDlg::CKrAsioNotifyDlg(const PanelLink* link, ui::CWnd* parent)
    : ui::CDialog(IDD_NOTIFY_DIALOG, parent), link_(link) {}

const ui::MessageMap& CKrAsioNotifyDlg::GetMessageMap() const {
    static const ui::MessageMap map = {
        ui::OnCommand<&CKrAsioNotifyDlg::OnClickedRestoreDefaults>(IDC_RESTORE_DEFAULTS, BN_CLICKED),
    };
    return map;
}

void CKrAsioNotifyDlg::DoDataExchange(ui::CDataExchange* pDX) {
    ui::CDialog::DoDataExchange(pDX);
    ui::DDX_Control(pDX, IDC_NOTIFY_CHECK, check_box);
}

BOOL CKrAsioNotifyDlg::OnInitDialog() {
    ui::CDialog::OnInitDialog();
    check_box.SetCheck(notify_state);
    // Streaming is looked at on every showing: a lock lifted while the dialog
    // was closed does not open it during streaming.
    if ((link_ != nullptr && link_->IsDriverStreaming()) || locked) EnableControls(false);
    return TRUE;
}

void CKrAsioNotifyDlg::OnOK() {
    notify_state = check_box.GetCheck();
    ui::CDialog::OnOK();
}

void CKrAsioNotifyDlg::OnCancel() {
    notify_state = check_box.GetCheck();
    ui::CDialog::OnCancel();
}

void CKrAsioNotifyDlg::OnClickedRestoreDefaults() { check_box.SetCheck(BST_UNCHECKED); }

void CKrAsioNotifyDlg::SetLocked(bool value) {
    locked = value;
    if (IsWindowVisible()) EnableControls(!value);
}

void CKrAsioNotifyDlg::EnableControls(bool enable) {
    GetDlgItem(IDC_NOTIFY_CHECK).EnableWindow(enable);
    GetDlgItem(IDC_RESTORE_DEFAULTS).EnableWindow(enable);
}

}  // namespace krt::panel
