// The settings program with simulated T Series devices plugged in (krtvdev):
// the device page, "Apply" and "Reset", streaming, plugging and removal.
#include "shared/streaming_record.h"
#include "tests/settings_program/panel_driver.h"

#include <gtest/gtest.h>

#include <commctrl.h>

#include <functional>
#include <memory>

namespace krt::test {
namespace {

enum : int {
    kList = 1000,
    kSlider = 1001,
    kLock = 1002,
    kAdvanced = 1003,
    kReset = 1004,
    kApply = 1005,
    kSampleRate = 1006,
    kSyncSource = 1007,
    kGroup = 1009,
    kLatencyText = 1010,
    kStatus = 1014,
    kInUse = 1017,
};

const wchar_t kNg[] = L"Streaming:  Playback: NG  Recording: NG";
const wchar_t kOk[] = L"Streaming:  Playback: OK  Recording: OK";

class PanelDeviceTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        keyGuard = std::make_unique<SettingsKeyGuard>();
        if (VirtualDeviceToolBuilt()) installed = RunVirtualDeviceTool(L"install") == 0;
    }
    static void TearDownTestSuite() {
        if (installed) {
            RunVirtualDeviceTool(L"unplug --all --forget");
            RunVirtualDeviceTool(L"uninstall");
        }
        keyGuard.reset();
    }

    void SetUp() override {
        if (!VirtualDeviceToolBuilt()) GTEST_SKIP() << "the simulated device (krtvdev) is not built";
        ASSERT_TRUE(installed) << "krtvdev install failed";
        ASSERT_TRUE(watcher.ok());
        streaming.Set(false);
        RunVirtualDeviceTool(L"unplug --all --forget");
        DeleteSettingsKey();
    }
    void TearDown() override {
        streaming.Set(false);
        if (installed) RunVirtualDeviceTool(L"unplug --all --forget");
    }

    // Plugs a simulated device; its device path.
    std::wstring Plug(const wchar_t* id, const std::wstring& settings) {
        std::string output;
        EXPECT_EQ(0, RunVirtualDeviceTool(std::wstring(L"plug ") + id + L" " + settings, &output))
            << id << ": " << output;
        std::wstring path = VirtualDevicePath(id);
        EXPECT_FALSE(path.empty()) << id;
        return path;
    }

    void StartPanel() {
        ASSERT_TRUE(panel.Start()) << "the settings program did not open its window";
        ASSERT_TRUE(watcher.WaitForCount(2)) << "opening commit not signalled twice";
    }

    bool DevicePageShown() const {
        return panel.Visible(kApply) && panel.Visible(kReset) && panel.Visible(kSampleRate) && panel.Visible(kStatus) &&
               !panel.Visible(kSlider) && !panel.Visible(kLock);
    }
    bool Listed(const wchar_t* name) const {
        for (int i = 1; i < panel.ListCount(); ++i) {
            if (panel.ListText(i) == name) return true;
        }
        return false;
    }
    // The list as the user sees it, after "ASIO Setting".
    static std::vector<std::wstring> EntriesOf(const PanelProcess& run) {
        std::vector<std::wstring> names;
        for (int i = 1; i < run.ListCount(); ++i) names.push_back(run.ListText(i));
        return names;
    }
    std::vector<std::wstring> DeviceEntries() const { return EntriesOf(panel); }
    // A fresh start with two devices listed as KORU T4, KORU T6 and the
    // second stored as the choice; its device path.
    std::wstring PlugTwoChoosingTheSecond() {
        RunVirtualDeviceTool(L"unplug --all --forget");
        DeleteSettingsKey();
        Plug(L"d1", L"\"name=KORU T4\" product=PID_01A3");
        const std::wstring chosen = Plug(L"d2", L"\"name=KORU T6\" product=PID_01A5");
        SetSettingsString(L"selected", chosen.c_str());
        return chosen;
    }
    void Close(PanelProcess& run) {
        run.PressKey(run.Item(kList), VK_ESCAPE);
        ASSERT_TRUE(run.WaitForExit());
    }

    bool LatencyPageShown() const {
        return panel.Visible(kSlider) && panel.Visible(kLock) && panel.Visible(kAdvanced) && !panel.Visible(kApply) &&
               !panel.Visible(kStatus);
    }

    static std::unique_ptr<SettingsKeyGuard> keyGuard;
    static bool installed;
    SignalWatcher watcher;
    StreamingEvent streaming;
    PerformanceKeyGuard performance;
    PanelProcess panel;
    DriverMessages messages = RegisteredDriverMessages();
};

std::unique_ptr<SettingsKeyGuard> PanelDeviceTest::keyGuard;
bool PanelDeviceTest::installed = false;

TEST_F(PanelDeviceTest, DevicePageShowsTheStoredStateAndApplyStoresTheChoice) {
    const std::wstring first = Plug(L"d1", L"\"name=2- KORU T2\" product=PID_01A3");
    const std::wstring second = Plug(L"d2", L"\"name=KORU T2\" product=PID_01A5");
    SetSettingsString(L"selected", second.c_str());
    SetSettingsDword(L"buffer_size", 25);
    SetSettingsDword(L"sampling_rate", 48000);
    StartPanel();

    ASSERT_EQ(3, panel.ListCount());
    EXPECT_EQ(L"KORU T2", panel.ListText(1)) << "leading \"2- \" is not shown";
    EXPECT_EQ(L"KORU T2", panel.ListText(2));
    EXPECT_EQ(second, GetSettingsString(L"selected")) << "the stored device stays current";

    panel.SelectListEntry(2);
    EXPECT_EQ(L"KORU T2", panel.Text(kGroup));
    EXPECT_TRUE(DevicePageShown());
    EXPECT_EQ(kNg, panel.Text(kStatus));
    EXPECT_EQ(1, panel.SampleRateSelection());
    EXPECT_TRUE(panel.Enabled(kApply));
    EXPECT_TRUE(panel.Enabled(kSampleRate));
    EXPECT_FALSE(panel.Enabled(kReset));
    EXPECT_FALSE(panel.Enabled(kSyncSource));
    EXPECT_EQ(0, panel.SendTo(panel.Item(kSyncSource), CB_GETCURSEL));

    // Choosing the other device and a rate stores nothing until "Apply".
    panel.SelectListEntry(1);
    panel.SelectSampleRate(0);
    EXPECT_TRUE(panel.Enabled(kReset));
    EXPECT_EQ(second, GetSettingsString(L"selected"));
    watcher.Clear();
    panel.Click(kApply);
    EXPECT_EQ(first, GetSettingsString(L"selected"));
    DWORD rate = 0;
    ASSERT_TRUE(GetSettingsDword(L"sampling_rate", &rate));
    EXPECT_EQ(44100u, rate);
    EXPECT_TRUE(watcher.WaitForCount(1)) << "Apply signals the driver";

    // "Reset" goes back to the stored rate; a driver's rate message changes
    // what "Reset" goes back to.
    panel.SelectSampleRate(1);
    panel.Click(kReset);
    EXPECT_EQ(0, panel.SampleRateSelection());
    panel.Send(messages.rateChanged, 22050, 0);  // not a rate of the device: ignored
    panel.Click(kReset);
    EXPECT_EQ(0, panel.SampleRateSelection());
    panel.Send(messages.rateChanged, 48000, 0);
    panel.Click(kReset);
    EXPECT_EQ(1, panel.SampleRateSelection());

    SetSettingsDword(L"buffer_size", 30);
    panel.SelectListEntry(2);
    EXPECT_EQ(kOk, panel.Text(kStatus));
}

TEST_F(PanelDeviceTest, UnsupportedStoredRateShowsAndStoresTheFirstRate) {
    Plug(L"d1", L"\"name=KORU T4\"");
    SetSettingsDword(L"sampling_rate", 96000);
    StartPanel();
    panel.SelectListEntry(1);
    EXPECT_EQ(0, panel.SampleRateSelection());
    panel.PressKey(panel.Item(kList), VK_ESCAPE);
    ASSERT_TRUE(panel.WaitForExit());
    DWORD rate = 0;
    ASSERT_TRUE(GetSettingsDword(L"sampling_rate", &rate));
    EXPECT_EQ(44100u, rate);
}

TEST_F(PanelDeviceTest, StreamingLocksTheDevicePageAndKeepsTheCurrentDevice) {
    const std::wstring first = Plug(L"d1", L"\"name=KORU T4\" product=PID_01A3");
    Plug(L"d2", L"\"name=KORU T6\" product=PID_01A5");
    SetSettingsString(L"selected", first.c_str());
    StartPanel();
    panel.SelectListEntry(1);
    ASSERT_TRUE(panel.Enabled(kApply));

    ASSERT_TRUE(streaming.Set(true));
    EXPECT_TRUE(WaitUntil([&] { return !panel.Enabled(kApply) && !panel.Enabled(kSampleRate); }, 5000))
        << "the poll did not lock the device page";

    // While streaming, another device's entry only shows its page.
    panel.SelectListEntry(2);
    EXPECT_TRUE(DevicePageShown());
    EXPECT_FALSE(panel.Enabled(kApply));
    panel.PressKey(panel.Item(kList), VK_ESCAPE);
    ASSERT_TRUE(panel.WaitForExit());
    EXPECT_EQ(first, GetSettingsString(L"selected"));
}

// While a driver streams and says at which length, the status line judges
// that length, not the stored one: a setting under 3.0 ms is streamed at
// 3.0 ms. Without a streaming driver it judges the stored setting again.
TEST_F(PanelDeviceTest, StatusLineFollowsTheLengthADriverStreamsAt) {
    Plug(L"d1", L"\"name=KORU T4\"");
    SetSettingsDword(L"buffer_size", 25);
    const krt::StreamingWriter writer = krt::NewStreamingWriter();
    StartPanel();
    panel.SelectListEntry(1);
    ASSERT_TRUE(DevicePageShown());
    EXPECT_FALSE(panel.Visible(kInUse)) << "the length shows on the latency page only";
    EXPECT_EQ(kNg, panel.Text(kStatus));

    auto shows = [&](const wchar_t* text) { return WaitUntil([&] { return panel.Text(kStatus) == text; }, 5000); };
    ASSERT_TRUE(krt::PublishStreaming(writer, 133, 44100));
    ASSERT_TRUE(streaming.Set(true));
    EXPECT_TRUE(shows(kOk)) << "2.5 ms stored, 3.0 ms streamed";
    // A record of a buffer under 3.0 ms (no driver of this system streams one).
    ASSERT_TRUE(krt::PublishStreaming(writer, 132, 44100));
    EXPECT_TRUE(shows(kNg));
    ASSERT_TRUE(krt::PublishStreaming(writer, 144, 48000));
    EXPECT_TRUE(shows(kOk));
    ASSERT_TRUE(streaming.Set(false));
    EXPECT_TRUE(shows(kNg)) << "nothing streams: the stored setting";
    krt::WithdrawStreaming(writer);
}

TEST_F(PanelDeviceTest, DevicePluggedWithNoneCurrentIsAdoptedAtTheNextPoll) {
    StartPanel();
    ASSERT_EQ(1, panel.ListCount());
    EXPECT_EQ(L"", GetSettingsString(L"selected"));

    const std::wstring path = Plug(L"d1", L"\"name=KORU T4\"");
    EXPECT_TRUE(WaitUntil([&] { return panel.ListCount() == 2; }, 10000)) << "not listed at the next poll";
    EXPECT_EQ(L"KORU T4", panel.ListText(1));
    EXPECT_TRUE(WaitUntil([&] { return GetSettingsString(L"selected") == path; }, 10000));
    EXPECT_EQ(0, panel.ListSelection());
}

TEST_F(PanelDeviceTest, RemovalMovesToTheOtherDeviceAndThenToNone) {
    const std::wstring first = Plug(L"d1", L"\"name=KORU T4\" product=PID_01A3");
    const std::wstring second = Plug(L"d2", L"\"name=KORU T6\" product=PID_01A5");
    SetSettingsString(L"selected", first.c_str());
    StartPanel();
    panel.SelectListEntry(1);
    ASSERT_TRUE(DevicePageShown());

    watcher.Clear();
    ASSERT_EQ(0, RunVirtualDeviceTool(L"unplug d1"));
    ASSERT_TRUE(SendDeviceRemoval(panel.window()));
    EXPECT_EQ(2, panel.ListCount());
    EXPECT_EQ(L"KORU T6", panel.ListText(1));
    EXPECT_EQ(second, GetSettingsString(L"selected"));
    EXPECT_EQ(0, panel.ListSelection());
    EXPECT_TRUE(LatencyPageShown());
    EXPECT_TRUE(watcher.WaitForCount(1));

    watcher.Clear();
    ASSERT_EQ(0, RunVirtualDeviceTool(L"unplug d2"));
    ASSERT_TRUE(SendDeviceRemoval(panel.window()));
    EXPECT_EQ(1, panel.ListCount());
    EXPECT_EQ(L"", GetSettingsString(L"selected"));
    EXPECT_TRUE(LatencyPageShown());
    EXPECT_TRUE(watcher.WaitForCount(1));
}

TEST_F(PanelDeviceTest, UnrelatedRemovalShowsTheStoredDevicesPage) {
    const std::wstring path = Plug(L"d1", L"\"name=KORU T4\"");
    SetSettingsString(L"selected", path.c_str());
    StartPanel();
    ASSERT_TRUE(LatencyPageShown());
    ASSERT_TRUE(SendDeviceRemoval(panel.window()));
    EXPECT_EQ(1, panel.ListSelection());
    EXPECT_TRUE(DevicePageShown());
    EXPECT_EQ(path, GetSettingsString(L"selected"));
}

// The user's device is kept by its path: when a rebuild lists the devices in
// another order, or without one whose endpoint went away unannounced, the
// next write still stores the device the user chose.
TEST_F(PanelDeviceTest, CurrentDeviceIsFoundByItsPathAfterTheListChanges) {
    struct Case {
        const char* what;
        const wchar_t* change;  // krtvdev commands, run one after the other
        const wchar_t* change2;
        std::vector<std::wstring> listedAfter;
    } cases[] = {
        {"order swapped",
         L"unplug d1 --forget",
         L"plug d1 \"name=KORU T4\" product=PID_01A3",
         {L"KORU T6", L"KORU T4"}},
        {"earlier device disabled", L"set d1 render-state=disabled", nullptr, {L"KORU T6"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring chosen = PlugTwoChoosingTheSecond();
        PanelProcess run;
        ASSERT_TRUE(run.Start());
        ASSERT_EQ(3, run.ListCount());
        ASSERT_EQ(L"KORU T6", run.ListText(2));

        ASSERT_EQ(0, RunVirtualDeviceTool(c.change));
        if (c.change2 != nullptr) ASSERT_EQ(0, RunVirtualDeviceTool(c.change2));
        ASSERT_TRUE(WaitUntil([&] { return EntriesOf(run) == c.listedAfter; }, 15000))
            << "the poll did not rebuild the list";

        watcher.Clear();
        run.MoveSliderByDrag(12);
        ASSERT_TRUE(watcher.WaitForCount(1));
        EXPECT_EQ(chosen, GetSettingsString(L"selected"));
        Close(run);
        EXPECT_EQ(chosen, GetSettingsString(L"selected"));
    }
}

// The page on the right belongs to a device, not to a list position: after
// the order changed, "Apply" stores the device whose page is shown.
TEST_F(PanelDeviceTest, ApplyAfterTheOrderChangedStoresTheShownDevice) {
    const std::wstring first = Plug(L"d1", L"\"name=KORU T4\" product=PID_01A3");
    const std::wstring second = Plug(L"d2", L"\"name=KORU T6\" product=PID_01A5");
    SetSettingsString(L"selected", first.c_str());
    StartPanel();
    panel.SelectListEntry(2);
    ASSERT_EQ(L"KORU T6", panel.Text(kGroup));

    ASSERT_EQ(0, RunVirtualDeviceTool(L"unplug d1 --forget"));
    ASSERT_EQ(0, RunVirtualDeviceTool(L"plug d1 \"name=KORU T4\" product=PID_01A3"));
    ASSERT_TRUE(WaitUntil([&] { return DeviceEntries() == std::vector<std::wstring>{L"KORU T6", L"KORU T4"}; }, 15000));
    EXPECT_EQ(1, panel.ListSelection()) << "the selection stays on the shown device";
    EXPECT_EQ(L"KORU T6", panel.Text(kGroup));
    panel.Click(kApply);
    EXPECT_EQ(second, GetSettingsString(L"selected"));
}

// Opening the program while the chosen device is unplugged keeps the choice
// (every write stores it), so that the device is the choice again when it
// comes back.
TEST_F(PanelDeviceTest, StoredChoiceIsKeptWhileItsDeviceIsAbsent) {
    const std::wstring path = Plug(L"d1", L"\"name=KORU T4\"");
    ASSERT_EQ(0, RunVirtualDeviceTool(L"unplug d1"));
    SetSettingsString(L"selected", path.c_str());
    StartPanel();
    ASSERT_EQ(1, panel.ListCount());
    EXPECT_EQ(path, GetSettingsString(L"selected")) << "the opening write";

    watcher.Clear();
    panel.MoveSliderByDrag(12);
    ASSERT_TRUE(watcher.WaitForCount(1));
    EXPECT_EQ(path, GetSettingsString(L"selected")) << "a latency change";

    ASSERT_EQ(0, RunVirtualDeviceTool(L"plug d1"));
    panel.Send(messages.driverState, 2, 0);  // the slider stopped the poll; this starts it
    ASSERT_TRUE(WaitUntil([&] { return panel.ListCount() == 2; }, 10000));
    EXPECT_EQ(path, GetSettingsString(L"selected"));
    Close(panel);
    EXPECT_EQ(path, GetSettingsString(L"selected")) << "the closing write";
}

// A stored device missing from a poll or two (its endpoints briefly not both
// active) stays the choice: the other device is not adopted, nothing is
// stored or signalled (a driver would reset onto the other device), and the
// poll that lists the device again makes it current again.
TEST_F(PanelDeviceTest, StoredDeviceBrieflyMissingStaysTheChoice) {
    struct Case {
        const char* what;
        const wchar_t* away;
        const wchar_t* back;
    } cases[] = {
        {"render endpoint disabled", L"set d2 render-state=disabled", L"set d2 render-state=active"},
        {"capture endpoint not present", L"set d2 capture-state=notpresent", L"set d2 capture-state=active"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::wstring chosen = PlugTwoChoosingTheSecond();
        watcher.Clear();
        PanelProcess run;
        ASSERT_TRUE(run.Start());
        ASSERT_TRUE(watcher.WaitForCount(2)) << "opening commit not signalled twice";
        auto entries = [&] { return EntriesOf(run); };
        const std::vector<std::wstring> both{L"KORU T4", L"KORU T6"};
        const std::vector<std::wstring> other{L"KORU T4"};
        ASSERT_EQ(both, entries());
        watcher.Clear();

        ASSERT_EQ(0, RunVirtualDeviceTool(c.away));
        ASSERT_TRUE(WaitUntil([&] { return entries() == other; }, 15000)) << "the poll did not rebuild the list";
        EXPECT_EQ(chosen, GetSettingsString(L"selected")) << "the other device was adopted";

        ASSERT_EQ(0, RunVirtualDeviceTool(c.back));
        ASSERT_TRUE(WaitUntil([&] { return entries() == both; }, 15000)) << "the device did not come back";
        EXPECT_TRUE(WaitUntil([&] { return run.ListEntryInk(2) > run.ListEntryInk(1); }, 5000))
            << "the stored device is not current again";
        EXPECT_EQ(0u, watcher.Count()) << "a driver was told of a device change";
        EXPECT_EQ(chosen, GetSettingsString(L"selected"));
        Close(run);
        EXPECT_EQ(chosen, GetSettingsString(L"selected")) << "the closing write";
    }
}

// While the poll is stopped, a newly plugged device is neither listed nor
// adopted; the actions that start the poll again make it both.
TEST_F(PanelDeviceTest, PollStopsAndStartsWithTheDescribedActions) {
    const DriverMessages m = messages;
    auto slider = [](PanelProcess& p) { p.MoveSliderByDrag(12); };
    auto command = [](PanelProcess& p, int id) {
        p.Send(WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(p.Item(id)));
    };
    struct Row {
        const char* what;
        bool stoppedFirst;  // the poll is stopped (by a slider move) before the action
        bool withDevice;    // a device is current from the start
        std::function<void(PanelProcess&)> act;
        bool polls;
    } rows[] = {
        {"slider moved", false, false, slider, false},
        {"latency page selected", false, false, [](PanelProcess& p) { p.SelectListEntry(0); }, false},
        {"reset requested", false, false, [m](PanelProcess& p) { p.Send(m.resetRequested, 0, 0); }, false},
        {"sample rate changed", false, false, [](PanelProcess& p) { p.SelectSampleRate(1); }, false},
        {"driver state message", true, false, [m](PanelProcess& p) { p.Send(m.driverState, 2, 0); }, true},
        {"Reset", true, false, [command](PanelProcess& p) { command(p, kReset); }, true},
        {"device entry selected", true, true, [](PanelProcess& p) { p.SelectListEntry(1); }, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        RunVirtualDeviceTool(L"unplug --all --forget");
        DeleteSettingsKey();
        std::wstring stored;
        if (row.withDevice) {
            stored = Plug(L"d1", L"\"name=KORU T4\"");
            SetSettingsString(L"selected", stored.c_str());
        }
        watcher.Clear();
        PanelProcess run;
        ASSERT_TRUE(run.Start());
        ASSERT_TRUE(watcher.WaitForCount(2));
        const int before = run.ListCount();
        if (row.stoppedFirst) slider(run);
        row.act(run);

        const std::wstring plugged = Plug(L"d9", L"\"name=KORU T9\" product=PID_01A5");
        auto listed = [&] { return run.ListCount() == before + 1 && run.ListText(before) == L"KORU T9"; };
        if (row.polls) {
            EXPECT_TRUE(WaitUntil(listed, 10000)) << "not listed";
            if (!row.withDevice) {
                EXPECT_TRUE(WaitUntil([&] { return GetSettingsString(L"selected") == plugged; }, 5000))
                    << "not adopted";
            }
        } else {
            Sleep(2500);
            EXPECT_FALSE(listed());
        }
        if (!row.polls || row.withDevice) EXPECT_EQ(stored, GetSettingsString(L"selected"));
        Close(run);
    }
}

// "Apply" stores only a device entry's choice and only a rate chosen from
// the list.
TEST_F(PanelDeviceTest, ApplyWithoutADeviceEntryOrWithTypedTextChangesNothing) {
    const std::wstring first = Plug(L"d1", L"\"name=KORU T4\" product=PID_01A3");
    Plug(L"d2", L"\"name=KORU T6\" product=PID_01A5");
    SetSettingsString(L"selected", first.c_str());
    SetSettingsDword(L"sampling_rate", 48000);
    StartPanel();
    auto apply = [&] {
        panel.Send(WM_COMMAND, MAKEWPARAM(kApply, BN_CLICKED), reinterpret_cast<LPARAM>(panel.Item(kApply)));
    };

    // The other device's page, then the latency entry: "Apply" does nothing.
    panel.SelectListEntry(2);
    panel.SelectListEntry(0);
    watcher.Clear();
    apply();
    Sleep(700);
    EXPECT_EQ(0u, watcher.Count());
    EXPECT_EQ(first, GetSettingsString(L"selected"));

    // Text typed into the rate box is no rate: the stored one stays.
    panel.SelectListEntry(1);
    ASSERT_EQ(1, panel.SampleRateSelection());
    HWND box = panel.Item(kSampleRate);
    panel.SendTo(box, CB_SETCURSEL, static_cast<WPARAM>(-1));
    panel.SendTo(box, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"44100 Hz"));
    ASSERT_EQ(-1, panel.SampleRateSelection());
    apply();
    DWORD rate = 0;
    ASSERT_TRUE(GetSettingsDword(L"sampling_rate", &rate));
    EXPECT_EQ(48000u, rate);
    EXPECT_EQ(first, GetSettingsString(L"selected"));
}

// Discovery order is the list order: names that a sorted list would turn
// round still show, and store, the device the user picks.
TEST_F(PanelDeviceTest, NamesInReverseAlphabeticalOrderKeepDiscoveryOrder) {
    const std::wstring t8 = Plug(L"d1", L"\"name=KORU T8\" product=PID_01A3");
    const std::wstring t2 = Plug(L"d2", L"\"name=KORU T2\" product=PID_01A5");
    SetSettingsString(L"selected", t2.c_str());
    StartPanel();
    EXPECT_EQ((std::vector<std::wstring>{L"KORU T8", L"KORU T2"}), DeviceEntries());
    panel.SelectListEntry(1);
    EXPECT_EQ(L"KORU T8", panel.Text(kGroup));
    panel.Click(kApply);
    EXPECT_EQ(t8, GetSettingsString(L"selected"));
}

// Choosing a device moves the heavy type at once, not at the next repaint.
TEST_F(PanelDeviceTest, HeavyTypeMovesAsSoonAsADeviceIsChosen) {
    const std::wstring first = Plug(L"d1", L"\"name=KORU T4\"");
    Plug(L"d2", L"\"name=KORU T4\"");
    Plug(L"d3", L"\"name=KORU T4\"");
    SetSettingsString(L"selected", first.c_str());
    StartPanel();
    ASSERT_EQ(4, panel.ListCount());
    ASSERT_TRUE(WaitUntil([&] { return panel.ListEntryInk(1) > panel.ListEntryInk(3); }))
        << "the stored device is not drawn heavy";

    panel.SelectListEntry(2);
    panel.Send(messages.resetRequested, 0, 0);  // no poll, so no rebuild repaints the list
    EXPECT_TRUE(WaitUntil([&] { return panel.ListEntryInk(1) == panel.ListEntryInk(3); }, 3000))
        << "the former current device is still drawn heavy";
}

}  // namespace
}  // namespace krt::test
