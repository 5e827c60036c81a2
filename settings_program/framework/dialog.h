// Modal dialogs made from the program's dialog templates.
#pragma once

#include "settings_program/framework/message_map.h"
#include "settings_program/framework/wnd.h"

#include <windows.h>

#include <vector>

namespace krt::ui {

class CDialog;

// Passed to DoDataExchange: which dialog, and which way the data flows.
struct CDataExchange {
    CDialog* m_pDlgWnd;
    BOOL m_bSaveAndValidate;
};

// Binds a control object to the dialog's control `id` for the life of the
// dialog window.
void DDX_Control(CDataExchange* pDX, int id, CWnd& control);

class CDialog : public CWnd {
public:
    CDialog(UINT templateId, CWnd* parent = nullptr);
    ~CDialog() override;

    // Creates the dialog from its template and runs it until EndDialog;
    // returns the EndDialog result, or -1 when the dialog could not be made.
    virtual INT_PTR DoModal();
    BOOL UpdateData(BOOL save = TRUE);
    void EndDialog(int result);

protected:
    virtual void DoDataExchange(CDataExchange* pDX);
    // Base: binds the controls (DoDataExchange) and lets the system set the focus.
    virtual BOOL OnInitDialog();
    // Base: collects the data and ends the dialog with IDOK.
    virtual void OnOK();
    // Base: ends the dialog with IDCANCEL.
    virtual void OnCancel();
    virtual const MessageMap& GetMessageMap() const;

private:
    friend void DDX_Control(CDataExchange*, int, CWnd&);
    static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR Dispatch(UINT message, WPARAM wParam, LPARAM lParam);
    bool RouteThroughMap(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);
    INT_PTR Answer(UINT message, LRESULT result);
    void ExecuteDlgInit();
    void ReleaseControls();

    UINT templateId_;
    CWnd* parent_;
    std::vector<CWnd*> boundControls_;
};

}  // namespace krt::ui
