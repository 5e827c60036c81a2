// The dialog framework: templates with their initialisation data, control
// binding, message-map routing (commands, timers, registered messages,
// WM_DEVICECHANGE, default processing) and owner-draw reflection.
#include "settings_program/framework/controls.h"
#include "settings_program/framework/dialog.h"

#include <gtest/gtest.h>
#include <dbt.h>

#include <string>

namespace krt::ui {
namespace {

const UINT kTestMessage = RegisterWindowMessageW(L"krtpanel framework test message");

class CountingListBox : public CListBox {
public:
    void DrawItem(LPDRAWITEMSTRUCT item) override {
        ++draws;
        last_text = GetText(static_cast<int>(item->itemID));
    }
    int draws = 0;
    std::wstring last_text;
};

class TestDialog : public CDialog {
public:
    TestDialog() : CDialog(200) {}

    CComboBox combo;
    CountingListBox list;
    CButton check;

    int combo_count = -1;
    std::wstring combo_first;
    int presses = 0;
    int timer_ticks = 0;
    UINT_PTR timer_id = 0;
    LRESULT registered_answer = -1;
    WPARAM registered_wparam = 0;
    LRESULT device_answer = -1;
    UINT device_event = 0;
    bool ok_called = false;
    bool paint_seen = false;
    int end_with = IDOK;
    int check_state = -1;

protected:
    void DoDataExchange(CDataExchange* pDX) override {
        CDialog::DoDataExchange(pDX);
        DDX_Control(pDX, 201, combo);
        DDX_Control(pDX, 203, list);
        DDX_Control(pDX, 204, check);
    }

    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        combo_count = combo.GetCount();
        wchar_t text[32] = {};
        combo.SendMessage(CB_GETLBTEXT, 0, reinterpret_cast<LPARAM>(text));
        combo_first = text;
        SetTimer(7, 10);
        return TRUE;
    }

    void OnOK() override {
        ok_called = true;
        CDialog::OnOK();
    }

    const MessageMap& GetMessageMap() const override {
        static const MessageMap map = {
            OnCommand<&TestDialog::OnPress>(202, BN_CLICKED),
            OnTimerMessage<&TestDialog::OnTimer>(),
            OnRegisteredMessage<&TestDialog::OnTest>(kTestMessage),
            OnDeviceChangeMessage<&TestDialog::OnDeviceChange>(),
            OnPaintMessage<&TestDialog::OnPaint>(),
        };
        return map;
    }

private:
    void OnPress() { ++presses; }
    void OnPaint() {
        paint_seen = true;
        Default();  // the system paints
    }
    LRESULT OnTest(WPARAM wParam, LPARAM) {
        registered_wparam = wParam;
        return 42;
    }
    BOOL OnDeviceChange(UINT event, DWORD_PTR) {
        device_event = event;
        return TRUE;
    }
    void OnTimer(UINT_PTR id) {
        ++timer_ticks;
        timer_id = id;
        KillTimer(id);
        // Driven from inside the dialog's own modal loop.
        registered_answer = SendMessage(kTestMessage, 5, 0);
        device_answer = SendMessage(WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, 0);
        GetDlgItem(202).SendMessage(BM_CLICK);
        check_state = check.GetCheck();
        check.SendMessage(BM_CLICK);
        list.AddString(L"drawn entry");
        InvalidateRect(nullptr, TRUE);
        UpdateWindow(m_hWnd);
        UpdateWindow(list.m_hWnd);
        PostMessage(m_hWnd, WM_COMMAND, MAKEWPARAM(end_with, BN_CLICKED), 0);
    }
};

TEST(DialogFramework, RunsATemplateAndRoutesItsMessages) {
    TestDialog dialog;
    EXPECT_EQ(IDOK, dialog.DoModal());

    EXPECT_EQ(2, dialog.combo_count) << "combo items from the template's initialisation data";
    EXPECT_EQ(L"first", dialog.combo_first);
    EXPECT_EQ(1, dialog.timer_ticks);
    EXPECT_EQ(7u, dialog.timer_id);
    EXPECT_EQ(42, dialog.registered_answer);
    EXPECT_EQ(5u, dialog.registered_wparam);
    EXPECT_EQ(TRUE, dialog.device_answer);
    EXPECT_EQ(static_cast<UINT>(DBT_DEVICEREMOVECOMPLETE), dialog.device_event);
    EXPECT_EQ(1, dialog.presses);
    EXPECT_TRUE(dialog.ok_called);
    EXPECT_TRUE(dialog.paint_seen);
    EXPECT_GT(dialog.list.draws, 0) << "WM_DRAWITEM reflected to the list box";
    EXPECT_EQ(L"drawn entry", dialog.list.last_text);

    // The window is gone and nothing points at it any more.
    EXPECT_EQ(nullptr, dialog.m_hWnd);
    EXPECT_EQ(nullptr, dialog.combo.m_hWnd);
    EXPECT_EQ(nullptr, dialog.list.m_hWnd);
}

TEST(DialogFramework, TheSameObjectRunsAgainAndCancelEndsIt) {
    TestDialog dialog;
    EXPECT_EQ(IDOK, dialog.DoModal());
    dialog.end_with = IDCANCEL;
    EXPECT_EQ(IDCANCEL, dialog.DoModal());
    EXPECT_EQ(2, dialog.timer_ticks);
    EXPECT_EQ(2, dialog.presses) << "controls bound afresh for the second window";
    EXPECT_EQ(BST_UNCHECKED, dialog.check_state) << "a new window starts from its template";
}

TEST(DialogFramework, MissingTemplateFails) {
    CDialog dialog(4242);
    EXPECT_EQ(-1, dialog.DoModal());
}

}  // namespace
}  // namespace krt::ui
