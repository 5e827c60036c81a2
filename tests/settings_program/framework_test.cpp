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

// The system assigns the number at run time, so it can't be a compile-time constant or a case
// label.
const UINT kTestMessage = RegisterWindowMessageW(L"krtpanel framework test message");

// Records the draw requests instead of painting, so a test can tell that WM_DRAWITEM reached the
// control's object and for which entry.
class CountingListBox : public CListBox {
public:
    void DrawItem(LPDRAWITEMSTRUCT item) override {
        ++draws;
        lastText = GetText(static_cast<int>(item->itemID));
    }
    int draws = 0;
    std::wstring lastText;
};

// Runs its whole scenario from one timer tick: OnInitDialog starts the timer, OnTimer sends each
// kind of message and then posts the command that closes the dialog. The results stay in public
// members, which the test reads after DoModal has returned. Nothing resets them between runs, so
// the counters add up.
class TestDialog : public CDialog {
public:
    TestDialog() : CDialog(200) {}

    CComboBox combo;
    CountingListBox list;
    CButton check;

    int comboCount = -1;
    std::wstring comboFirst;
    int presses = 0;
    int timerTicks = 0;
    UINT_PTR timerId = 0;
    // Starts at a value no handler returns, so a message that was not routed shows up as -1.
    LRESULT registeredAnswer = -1;
    WPARAM registeredWparam = 0;
    LRESULT deviceAnswer = -1;
    UINT deviceEvent = 0;
    bool okCalled = false;
    bool paintSeen = false;
    int endWith = IDOK;
    int checkState = -1;

protected:
    void DoDataExchange(CDataExchange* pDX) override {
        // Ties the members to the template's controls; without it their calls would have no window
        // to go to.
        CDialog::DoDataExchange(pDX);
        DDX_Control(pDX, 201, combo);
        DDX_Control(pDX, 203, list);
        DDX_Control(pDX, 204, check);
    }

    BOOL OnInitDialog() override {
        CDialog::OnInitDialog();
        // Read after the base class call, since the members have to be bound to their windows by
        // then.
        comboCount = combo.GetCount();
        wchar_t text[32] = {};
        combo.SendMessage(CB_GETLBTEXT, 0, reinterpret_cast<LPARAM>(text));
        comboFirst = text;
        SetTimer(7, 10);
        return TRUE;
    }

    void OnOK() override {
        okCalled = true;
        CDialog::OnOK();
    }

    // Pairs each message with a member function given as a template argument. The map holds
    // nothing of a single dialog, so one static copy serves all objects.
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
        paintSeen = true;
        // The handler calls no BeginPaint itself. Unless default processing validates the window,
        // Windows would go on producing WM_PAINT.
        Default();  // the system paints
    }
    LRESULT OnTest(WPARAM wParam, LPARAM) {
        registeredWparam = wParam;
        return 42;
    }
    BOOL OnDeviceChange(UINT event, DWORD_PTR) {
        deviceEvent = event;
        return TRUE;
    }
    void OnTimer(UINT_PTR id) {
        ++timerTicks;
        timerId = id;
        // Stops the timer at the first tick, so each run of the dialog counts one tick and goes
        // through the steps below once.
        KillTimer(id);
        // Driven from inside the dialog's own modal loop.
        registeredAnswer = SendMessage(kTestMessage, 5, 0);
        deviceAnswer = SendMessage(WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, 0);
        // BM_CLICK makes the button send BN_CLICKED to its parent, so this goes through the
        // command entry of the map to OnPress.
        GetDlgItem(202).SendMessage(BM_CLICK);
        // Read before the click on the next line. A second run would see a checked box here if the
        // state of the first window had survived.
        checkState = check.GetCheck();
        check.SendMessage(BM_CLICK);
        list.AddString(L"drawn entry");
        InvalidateRect(nullptr, TRUE);
        // UpdateWindow paints at once instead of when the queue is empty, so the paint and the
        // entry's drawing are done before the closing command is handled.
        UpdateWindow(m_hWnd);
        UpdateWindow(list.m_hWnd);
        // Posted, not sent, so this handler returns before the dialog ends. With endWith at IDOK
        // the command leads to OnOK, with IDCANCEL it cancels.
        PostMessage(m_hWnd, WM_COMMAND, MAKEWPARAM(endWith, BN_CLICKED), 0);
    }
};

TEST(DialogFramework, RunsATemplateAndRoutesItsMessages) {
    TestDialog dialog;
    EXPECT_EQ(IDOK, dialog.DoModal());

    EXPECT_EQ(2, dialog.comboCount) << "combo items from the template's initialisation data";
    EXPECT_EQ(L"first", dialog.comboFirst);
    EXPECT_EQ(1, dialog.timerTicks);
    EXPECT_EQ(7u, dialog.timerId);
    EXPECT_EQ(42, dialog.registeredAnswer);
    EXPECT_EQ(5u, dialog.registeredWparam);
    EXPECT_EQ(TRUE, dialog.deviceAnswer);
    EXPECT_EQ(static_cast<UINT>(DBT_DEVICEREMOVECOMPLETE), dialog.deviceEvent);
    EXPECT_EQ(1, dialog.presses);
    EXPECT_TRUE(dialog.okCalled);
    EXPECT_TRUE(dialog.paintSeen);
    EXPECT_GT(dialog.list.draws, 0) << "WM_DRAWITEM reflected to the list box";
    EXPECT_EQ(L"drawn entry", dialog.list.lastText);

    // The window is gone and nothing points at it any more.
    EXPECT_EQ(nullptr, dialog.m_hWnd);
    EXPECT_EQ(nullptr, dialog.combo.m_hWnd);
    EXPECT_EQ(nullptr, dialog.list.m_hWnd);
}

TEST(DialogFramework, TheSameObjectRunsAgainAndCancelEndsIt) {
    TestDialog dialog;
    EXPECT_EQ(IDOK, dialog.DoModal());
    dialog.endWith = IDCANCEL;
    EXPECT_EQ(IDCANCEL, dialog.DoModal());
    // One tick and one press per run, added up over both.
    EXPECT_EQ(2, dialog.timerTicks);
    EXPECT_EQ(2, dialog.presses) << "controls bound afresh for the second window";
    EXPECT_EQ(BST_UNCHECKED, dialog.checkState) << "a new window starts from its template";
}

TEST(DialogFramework, MissingTemplateFails) {
    // No template has this number, so no window comes up and DoModal reports -1 instead of a
    // button's ID.
    CDialog dialog(4242);
    EXPECT_EQ(-1, dialog.DoModal());
}

}  // namespace
}  // namespace krt::ui
