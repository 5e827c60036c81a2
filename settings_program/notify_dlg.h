// "ASIO Advanced Settings": whether the driver reports streaming drop-outs.
// Lives inside the main dialog for its whole life, so the check state
// survives between showings.
#pragma once

#include "settings_program/framework/controls.h"
#include "settings_program/framework/dialog.h"

namespace krt {
class PanelLink;
}

namespace krt::panel {

class CKrAsioNotifyDlg : public ui::CDialog {
public:
    CKrAsioNotifyDlg(const PanelLink* link, ui::CWnd* parent);

    // Locks (true) or unlocks the two controls; applied at once while the
    // dialog is shown, otherwise at its next showing.
    void SetLocked(bool value);

    ui::CButton check_box;
    int notify_state = BST_UNCHECKED;  // as BM_GETCHECK gives it
    bool locked = false;

protected:
    void DoDataExchange(ui::CDataExchange* pDX) override;
    BOOL OnInitDialog() override;
    void OnOK() override;
    void OnCancel() override;
    const ui::MessageMap& GetMessageMap() const override;

private:
    void OnClickedRestoreDefaults();
    void EnableControls(bool enable);

    const PanelLink* link_;
};

}  // namespace krt::panel
