// The settings program as its own process under Wine and Xvfb, driven from
// here through window messages as a user's clicks and keys arrive, with this
// process playing the driver's part of the signalling.
#include "shared/streaming_record.h"
#include "tests/settings_program/panel_driver.h"

#include <gtest/gtest.h>
#include <commctrl.h>

#include <functional>
#include <memory>

namespace krt::test {
namespace {

// Control identifiers of the main dialog and the advanced dialog.
enum : int {
    kList = 1000,
    kSlider = 1001,
    kLock = 1002,
    kAdvanced = 1003,
    kReset = 1004,
    kApply = 1005,
    kSampleRate = 1006,
    kSyncSource = 1007,
    kAbout = 1008,
    kGroup = 1009,
    kLatencyText = 1010,
    kLogo = 1011,
    kStatus = 1014,
    kNotifyCheck = 1015,
    kRestoreDefaults = 1016,
    kInUse = 1017,
};

constexpr wchar_t kAdvancedTitle[] = L"ASIO Advanced Settings";

class PanelSystemTest : public testing::Test {
protected:
    static void SetUpTestSuite() { keyGuard = std::make_unique<SettingsKeyGuard>(); }
    static void TearDownTestSuite() { keyGuard.reset(); }

    void SetUp() override {
        ASSERT_TRUE(watcher.ok());
        streaming.Set(false);
        DeleteSettingsKey();
    }
    void TearDown() override { streaming.Set(false); }

    // Starts the program and waits for the two signals of its opening commit.
    void StartPanel() {
        ASSERT_TRUE(panel.Start()) << "the settings program did not open its window";
        ASSERT_TRUE(watcher.WaitForCount(2)) << "opening commit not signalled twice";
    }

    // The advanced dialog of our panel, once it is shown.
    HWND WaitForAdvancedDialog() {
        HWND dialog = nullptr;
        WaitUntil([&] {
            dialog = FindWindowW(nullptr, kAdvancedTitle);
            return dialog != nullptr && IsWindowVisible(dialog);
        });
        return dialog;
    }

    static std::unique_ptr<SettingsKeyGuard> keyGuard;
    SignalWatcher watcher;
    StreamingEvent streaming;
    PerformanceKeyGuard performance;
    PanelProcess panel;
    DriverMessages messages = RegisteredDriverMessages();
};

std::unique_ptr<SettingsKeyGuard> PanelSystemTest::keyGuard;

TEST_F(PanelSystemTest, StartUpCreatesDefaultsAndShowsTheLatencyPage) {
    ASSERT_FALSE(SettingsKeyExists());
    StartPanel();

    DWORD value = 0;
    BYTE byte = 0xFF;
    ASSERT_TRUE(GetSettingsDword(L"buffer_size", &value));
    EXPECT_EQ(50u, value);
    ASSERT_TRUE(GetSettingsDword(L"sampling_rate", &value));
    EXPECT_EQ(44100u, value);
    ASSERT_TRUE(GetSettingsByte(L"lock", &byte));
    EXPECT_EQ(0, byte);
    ASSERT_TRUE(GetSettingsByte(L"notify", &byte));
    EXPECT_EQ(0, byte);
    EXPECT_EQ(L"", GetSettingsString(L"selected"));

    EXPECT_EQ(L"ASIO Setting", panel.ListText(0));
    EXPECT_EQ(0, panel.ListSelection());
    EXPECT_EQ(L"ASIO Setting", panel.Text(kGroup));
    EXPECT_EQ(L"Latency: 5.0 ms", panel.Text(kLatencyText));
    for (int id : {kLatencyText, kSlider, kLock, kAdvanced}) EXPECT_TRUE(panel.Visible(id)) << id;
    for (int id : {kReset, kApply, kSampleRate, kSyncSource, kStatus}) EXPECT_FALSE(panel.Visible(id)) << id;
    EXPECT_TRUE(panel.Enabled(kLock));
    std::wstring about = panel.Text(kAbout);
    EXPECT_EQ(0u, about.find(L"KORU T Series High Performance ASIO Driver\r\nVersion 1.0.0.1 built ")) << about.c_str();
    EXPECT_NE(std::wstring::npos, about.find(L"\r\nASIO Technology by Steinberg"));
}

TEST_F(PanelSystemTest, EscapeWritesTheCollectedSettingsWithoutSignalling) {
    StartPanel();
    panel.Click(kLock);
    EXPECT_EQ(BST_CHECKED, panel.SendTo(panel.Item(kLock), BM_GETCHECK));
    Sleep(300);
    BYTE lock = 0xFF;
    ASSERT_TRUE(GetSettingsByte(L"lock", &lock));
    EXPECT_EQ(0, lock) << "the check box alone stores nothing";
    size_t signals = watcher.Count();

    panel.PressKey(panel.Item(kList), VK_ESCAPE);
    ASSERT_TRUE(panel.WaitForExit());
    ASSERT_TRUE(GetSettingsByte(L"lock", &lock));
    EXPECT_EQ(1, lock);
    Sleep(700);
    EXPECT_EQ(signals, watcher.Count()) << "closing does not signal the driver";
}

// Whichever way the dialog is closed, what the user set in it (the lock box,
// the advanced dialog's notify box) is stored, and the driver is not told.
TEST_F(PanelSystemTest, EveryWayOfClosingStoresLockAndNotifyWithoutSignalling) {
    struct Way {
        const char* what;
        std::function<void(PanelProcess&)> close;
    } ways[] = {
        {"Escape", [](PanelProcess& p) { p.PressKey(p.Item(kList), VK_ESCAPE); }},
        {"Enter", [](PanelProcess& p) { p.PressKey(p.Item(kList), VK_RETURN); }},
        {"close box", [](PanelProcess& p) { PostMessageW(p.window(), WM_CLOSE, 0, 0); }},
        {"system menu", [](PanelProcess& p) { PostMessageW(p.window(), WM_SYSCOMMAND, SC_CLOSE, 0); }},
    };
    for (const Way& way : ways) {
        SCOPED_TRACE(way.what);
        DeleteSettingsKey();
        watcher.Clear();
        PanelProcess run;
        ASSERT_TRUE(run.Start());
        ASSERT_TRUE(watcher.WaitForCount(2));

        run.Click(kLock);
        run.PostClick(kAdvanced);
        HWND dialog = WaitForAdvancedDialog();
        ASSERT_NE(nullptr, dialog);
        run.SendTo(GetDlgItem(dialog, kNotifyCheck), BM_CLICK);
        run.PressKey(dialog, VK_RETURN);
        ASSERT_TRUE(WaitUntil([&] { return !IsWindow(dialog); }));
        BYTE lock = 0xFF;
        BYTE notify = 0xFF;
        ASSERT_TRUE(GetSettingsByte(L"lock", &lock) && GetSettingsByte(L"notify", &notify));
        EXPECT_EQ(0, lock + notify) << "nothing is stored before the dialog closes";
        const size_t signals = watcher.Count();

        way.close(run);
        ASSERT_TRUE(run.WaitForExit());
        ASSERT_TRUE(GetSettingsByte(L"lock", &lock) && GetSettingsByte(L"notify", &notify));
        EXPECT_EQ(1, lock);
        EXPECT_EQ(1, notify);
        Sleep(700);
        EXPECT_EQ(signals, watcher.Count()) << "closing does not signal the driver";
    }
}

// The logo sits on the dialog's own face colour, not on a card of its own.
TEST_F(PanelSystemTest, LogoBackgroundIsTheDialogFace) {
    StartPanel();
    RECT logo{};
    ASSERT_TRUE(GetClientRect(panel.Item(kLogo), &logo));
    ASSERT_GT(logo.right, 4);
    ASSERT_GT(logo.bottom, 4);
    const COLORREF face = GetSysColor(COLOR_3DFACE);
    EXPECT_EQ(face, panel.PixelOf(kLogo, 1, 1));
    EXPECT_EQ(face, panel.PixelOf(kLogo, logo.right - 2, 1));
    EXPECT_EQ(face, panel.PixelOf(kLogo, logo.right - 2, logo.bottom - 2));
}

TEST_F(PanelSystemTest, SecondCopyBringsTheFirstForwardAndWritesNothing) {
    StartPanel();
    ShowWindow(panel.window(), SW_MINIMIZE);
    ASSERT_TRUE(WaitUntil([&] { return IsIconic(panel.window()) != FALSE; }));
    SetSettingsDword(L"buffer_size", 120);  // a value the first copy has not written

    PanelProcess second;
    ASSERT_TRUE(second.RunToExit());
    EXPECT_TRUE(WaitUntil([&] { return !IsIconic(panel.window()); })) << "first copy not restored";
    EXPECT_FALSE(panel.HasExited());
    DWORD value = 0;
    ASSERT_TRUE(GetSettingsDword(L"buffer_size", &value));
    EXPECT_EQ(120u, value);
    int windows = 0;
    EnumWindows(
        [](HWND hwnd, LPARAM count) -> BOOL {
            wchar_t title[128] = {};
            GetWindowTextW(hwnd, title, 128);
            if (wcscmp(title, L"KORU T Series Audio Driver Control Panel") == 0) ++*reinterpret_cast<int*>(count);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&windows));
    EXPECT_EQ(1, windows);
}

// Copies started at the same moment (a double click that starts two) do
// their start-up work side by side: still exactly one opens a dialog, and the
// others end by themselves. The copies are held at their first instruction
// and let go together, in several rounds, so that their start-up overlaps.
TEST_F(PanelSystemTest, CopiesStartedTogetherOpenOneDialog) {
    constexpr int kRounds = 4;
    constexpr int kCopies = 3;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(testing::Message() << "round " << round);
        PanelProcess copies[kCopies];
        for (PanelProcess& copy : copies) ASSERT_TRUE(copy.LaunchHeld());
        for (PanelProcess& copy : copies) ASSERT_TRUE(copy.Resume());

        // Each copy either opens its dialog or ends.
        auto settled = [&] {
            for (PanelProcess& copy : copies) {
                if (!copy.HasExited() && !copy.Opened()) return false;
            }
            return true;
        };
        ASSERT_TRUE(WaitUntil(settled, 60000)) << "a copy neither opened a dialog nor ended";
        int open = 0;
        for (PanelProcess& copy : copies) open += copy.HasExited() ? 0 : 1;
        EXPECT_EQ(1, open) << "copies with a dialog";

        for (PanelProcess& copy : copies) {
            if (copy.HasExited()) continue;
            copy.PressKey(copy.Item(kList), VK_ESCAPE);
            EXPECT_TRUE(copy.WaitForExit());
        }
    }
}

TEST_F(PanelSystemTest, StoredBufferSizesOpenClampedAndAreWrittenBack) {
    struct Case {
        DWORD stored;
        int position;
        DWORD written;
        const wchar_t* text;
        std::vector<DWORD> params;
    } cases[] = {
        {52, 10, 50, L"Latency: 5.0 ms", {1, 5, 1, 8}},
        {7, 2, 10, L"Latency: 1.0 ms", {1, 4, 1, 8}},
        {1000, 40, 200, L"Latency: 20.0 ms", {4, 5, 1, 8}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        DeleteSettingsKey();
        performance.ClearParams();
        SetSettingsDword(L"buffer_size", c.stored);
        watcher.Clear();
        PanelProcess run;
        ASSERT_TRUE(run.Start());
        ASSERT_TRUE(watcher.WaitForCount(2));
        EXPECT_EQ(c.position, run.SliderPosition());
        EXPECT_EQ(c.text, run.Text(kLatencyText));
        DWORD value = 0;
        ASSERT_TRUE(GetSettingsDword(L"buffer_size", &value));
        EXPECT_EQ(c.written, value);
        EXPECT_EQ(c.params, performance.Params());
        std::vector<ULONGLONG> signals = watcher.Signals();
        ASSERT_GE(signals.size(), 2u);
        // The second signal is the half-second repeat, not a second commit.
        EXPECT_GE(signals[1] - signals[0], 300u);
        EXPECT_LE(signals[1] - signals[0], 5000u);
        run.PressKey(run.Item(kList), VK_ESCAPE);
        ASSERT_TRUE(run.WaitForExit());
    }
}

TEST_F(PanelSystemTest, KeyboardStepsCommitOnceEachAndDraggingOnRelease) {
    StartPanel();
    HWND slider = panel.Item(kSlider);

    // The commit's signal comes after both writes.
    watcher.Clear();
    panel.PressKey(slider, VK_RIGHT);
    ASSERT_TRUE(watcher.WaitForCount(1));
    EXPECT_EQ(L"Latency: 5.5 ms", panel.Text(kLatencyText));
    DWORD value = 0;
    ASSERT_TRUE(GetSettingsDword(L"buffer_size", &value));
    EXPECT_EQ(55u, value);
    EXPECT_EQ((std::vector<DWORD>{1, 5, 1, 8}), performance.Params());
    // One commit: its signal and the repeat half a second later, nothing more.
    ASSERT_TRUE(watcher.WaitForCount(2));
    Sleep(1500);
    EXPECT_EQ(2u, watcher.Count());

    watcher.Clear();
    panel.PressKey(slider, VK_END);
    ASSERT_TRUE(watcher.WaitForCount(2));
    EXPECT_EQ(L"Latency: 20.0 ms", panel.Text(kLatencyText));
    Sleep(1500);
    EXPECT_EQ(2u, watcher.Count());
    ASSERT_TRUE(GetSettingsDword(L"buffer_size", &value));
    EXPECT_EQ(200u, value);
    EXPECT_EQ((std::vector<DWORD>{4, 5, 1, 8}), performance.Params());

    // Dragging: nothing while the thumb moves, one commit when it is let go.
    watcher.Clear();
    HWND hslider = panel.Item(kSlider);
    panel.SendTo(hslider, TBM_SETPOS, TRUE, 3);
    panel.Send(WM_HSCROLL, MAKEWPARAM(TB_THUMBTRACK, 3), reinterpret_cast<LPARAM>(hslider));
    ASSERT_TRUE(GetSettingsDword(L"buffer_size", &value));
    EXPECT_EQ(200u, value);
    EXPECT_EQ(L"Latency: 20.0 ms", panel.Text(kLatencyText));
    panel.Send(WM_HSCROLL, MAKEWPARAM(TB_THUMBPOSITION, 3), reinterpret_cast<LPARAM>(hslider));
    panel.Send(WM_HSCROLL, MAKEWPARAM(TB_ENDTRACK, 0), reinterpret_cast<LPARAM>(hslider));
    EXPECT_EQ(L"Latency: 1.5 ms", panel.Text(kLatencyText));
    ASSERT_TRUE(GetSettingsDword(L"buffer_size", &value));
    EXPECT_EQ(15u, value);
    EXPECT_EQ((std::vector<DWORD>{1, 4, 1, 8}), performance.Params());
    ASSERT_TRUE(watcher.WaitForCount(2));
    Sleep(1500);
    EXPECT_EQ(2u, watcher.Count());
}

// Driver messages and the streaming event decide what the latency page lets
// the user change.
TEST_F(PanelSystemTest, DriverMessagesAndStreamingLockTheLatencyPage) {
    StartPanel();
    auto lockEnabledAfterRefresh = [&] {
        panel.SelectListEntry(0);
        return panel.Enabled(kLock);
    };
    EXPECT_TRUE(lockEnabledAfterRefresh());

    EXPECT_EQ(0, panel.Send(messages.resetRequested, 0, 0));
    EXPECT_FALSE(lockEnabledAfterRefresh()) << "waiting for a reset";

    EXPECT_EQ(0, panel.Send(messages.driverState, 2, 0));
    EXPECT_TRUE(lockEnabledAfterRefresh()) << "driver released";

    EXPECT_EQ(0, panel.Send(messages.driverState, 0, 0));
    EXPECT_FALSE(lockEnabledAfterRefresh()) << "start announced, not yet seen streaming";

    // A state message starts the poll again (selecting the first entry had
    // stopped it). The poll that sees the stream clears the announcement;
    // from then on it follows the streaming event by itself.
    panel.Send(messages.driverState, 0, 0);
    ASSERT_TRUE(streaming.Set(true));
    Sleep(2500);
    EXPECT_FALSE(panel.Enabled(kLock));
    ASSERT_TRUE(streaming.Set(false));
    EXPECT_TRUE(WaitUntil([&] { return panel.Enabled(kLock); }, 5000)) << "the poll did not see the stream end";
}

TEST_F(PanelSystemTest, LatencyChangeWhileStreamingIsStoredAndKeepsThePanelBusy) {
    ASSERT_TRUE(streaming.Set(true));
    StartPanel();  // the opening commit already counts as a change while streaming
    EXPECT_FALSE(panel.Enabled(kLock));
    watcher.Clear();
    panel.PressKey(panel.Item(kSlider), VK_LEFT);
    ASSERT_TRUE(watcher.WaitForCount(1)) << "the change is still signalled";
    EXPECT_EQ(L"Latency: 4.5 ms", panel.Text(kLatencyText));
    DWORD value = 0;
    ASSERT_TRUE(GetSettingsDword(L"buffer_size", &value));
    EXPECT_EQ(45u, value);

    // Still busy after the stream has stopped, until the driver reports.
    ASSERT_TRUE(streaming.Set(false));
    panel.SelectListEntry(0);
    EXPECT_FALSE(panel.Enabled(kLock));
    panel.Send(messages.driverState, 2, 0);
    panel.SelectListEntry(0);
    EXPECT_TRUE(panel.Enabled(kLock));
}

TEST_F(PanelSystemTest, AdvancedDialogLocksWhileStreamingAndRestoresDefaults) {
    SetSettingsDword(L"buffer_size", 50);
    StartPanel();
    // Streaming: opened locked, showing the stored choice.
    ASSERT_TRUE(streaming.Set(true));
    panel.PostClick(kAdvanced);
    HWND dialog = WaitForAdvancedDialog();
    ASSERT_NE(nullptr, dialog);
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog, kNotifyCheck)));
    EXPECT_FALSE(IsWindowEnabled(GetDlgItem(dialog, kRestoreDefaults)));
    EXPECT_EQ(BST_UNCHECKED, panel.SendTo(GetDlgItem(dialog, kNotifyCheck), BM_GETCHECK));
    panel.PressKey(dialog, VK_ESCAPE);
    ASSERT_TRUE(WaitUntil([&] { return !IsWindow(dialog); }));
    ASSERT_TRUE(streaming.Set(false));

    // Not streaming: tick the box, close with the close box: the choice is kept
    // and stored by the next write.
    panel.PostClick(kAdvanced);
    dialog = WaitForAdvancedDialog();
    ASSERT_NE(nullptr, dialog);
    EXPECT_TRUE(IsWindowEnabled(GetDlgItem(dialog, kNotifyCheck)));
    panel.SendTo(GetDlgItem(dialog, kNotifyCheck), BM_CLICK);
    EXPECT_EQ(BST_CHECKED, panel.SendTo(GetDlgItem(dialog, kNotifyCheck), BM_GETCHECK));
    PostMessageW(dialog, WM_CLOSE, 0, 0);
    ASSERT_TRUE(WaitUntil([&] { return !IsWindow(dialog); }));
    panel.PressKey(panel.Item(kSlider), VK_RIGHT);
    BYTE notify = 0;
    ASSERT_TRUE(WaitUntil([&] { return GetSettingsByte(L"notify", &notify) && notify == 1; }));

    // Shown again checked; "Restore Defaults" then Enter leaves it unchecked.
    panel.PostClick(kAdvanced);
    dialog = WaitForAdvancedDialog();
    ASSERT_NE(nullptr, dialog);
    EXPECT_EQ(BST_CHECKED, panel.SendTo(GetDlgItem(dialog, kNotifyCheck), BM_GETCHECK));
    panel.SendTo(dialog, WM_COMMAND, MAKEWPARAM(kRestoreDefaults, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog, kRestoreDefaults)));
    EXPECT_EQ(BST_UNCHECKED, panel.SendTo(GetDlgItem(dialog, kNotifyCheck), BM_GETCHECK));
    panel.PressKey(dialog, VK_RETURN);
    ASSERT_TRUE(WaitUntil([&] { return !IsWindow(dialog); }));
    panel.PressKey(panel.Item(kSlider), VK_LEFT);
    ASSERT_TRUE(WaitUntil([&] { return GetSettingsByte(L"notify", &notify) && notify == 0; }));
}

// While a driver streams, the latency page shows the length its record
// names; nothing while no driver streams or the record says nothing usable.
// It keeps following after a slider move has stopped the poll.
TEST_F(PanelSystemTest, LatencyPageShowsTheLengthADriverStreamsAt) {
    const wchar_t k133[] = L"In use: 133 samples\r\nat 44100 Hz (3.0 ms)";
    const wchar_t k960[] = L"In use: 960 samples\r\nat 48000 Hz (20.0 ms)";
    auto shows = [&](const std::wstring& text) { return WaitUntil([&] { return panel.Text(kInUse) == text; }, 5000); };
    const krt::StreamingWriter writer = krt::NewStreamingWriter();
    StartPanel();
    EXPECT_TRUE(panel.Visible(kInUse));
    EXPECT_EQ(L"", panel.Text(kInUse));

    // A record without the streaming event is one a stop has not removed yet.
    ASSERT_TRUE(krt::PublishStreaming(writer, 133, 44100));
    Sleep(2500);
    EXPECT_EQ(L"", panel.Text(kInUse));

    // The announced start shows it at once; the timer after it too.
    ASSERT_TRUE(streaming.Set(true));
    panel.Send(messages.driverState, 0, 0);
    EXPECT_EQ(k133, panel.Text(kInUse));

    // The slider stops the poll; a restart at another length still shows.
    panel.PressKey(panel.Item(kSlider), VK_RIGHT);
    ASSERT_TRUE(watcher.WaitForCount(3));
    ASSERT_TRUE(krt::PublishStreaming(writer, 960, 48000));
    EXPECT_TRUE(shows(k960));
    EXPECT_EQ(L"Latency: 5.5 ms", panel.Text(kLatencyText)) << "the preferred length stays as set";

    // A record that says nothing usable, then none at all.
    const DWORD none = 0;
    ASSERT_EQ(ERROR_SUCCESS, RegSetKeyValueW(HKEY_CURRENT_USER, L"SOFTWARE\\KORU\\T Series ASIO\\Streaming",
                                             L"buffer_frames", REG_DWORD, &none, sizeof none));
    EXPECT_TRUE(shows(L""));
    ASSERT_TRUE(krt::PublishStreaming(writer, 960, 48000));
    EXPECT_TRUE(shows(k960));
    ASSERT_TRUE(krt::WithdrawStreaming(writer));
    EXPECT_TRUE(shows(L""));

    // The stream ends while its record is still there.
    ASSERT_TRUE(krt::PublishStreaming(writer, 133, 44100));
    EXPECT_TRUE(shows(k133));
    ASSERT_TRUE(streaming.Set(false));
    EXPECT_TRUE(shows(L""));
    krt::WithdrawStreaming(writer);
}

TEST_F(PanelSystemTest, ResetRequestLocksTheOpenAdvancedDialogAtOnce) {
    StartPanel();
    panel.PostClick(kAdvanced);
    HWND dialog = WaitForAdvancedDialog();
    ASSERT_NE(nullptr, dialog);
    HWND check = GetDlgItem(dialog, kNotifyCheck);
    HWND restore = GetDlgItem(dialog, kRestoreDefaults);
    EXPECT_TRUE(IsWindowEnabled(check));
    EXPECT_TRUE(IsWindowEnabled(restore));

    panel.Send(messages.resetRequested, 0, 0);
    EXPECT_FALSE(IsWindowEnabled(check));
    EXPECT_FALSE(IsWindowEnabled(restore));

    panel.Send(messages.driverState, 2, 0);  // released, nothing streams
    EXPECT_TRUE(IsWindowEnabled(check));
    EXPECT_TRUE(IsWindowEnabled(restore));
    panel.PressKey(dialog, VK_ESCAPE);
    ASSERT_TRUE(WaitUntil([&] { return !IsWindow(dialog); }));
}

}  // namespace
}  // namespace krt::test
