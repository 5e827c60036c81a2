// The settings program with simulated T Series devices plugged in (krtvdev):
// the device page, "Apply" and "Reset", streaming, plugging and removal.
#include "tests/control_panel/panel_driver.h"

#include <gtest/gtest.h>

#include <memory>

namespace krt::test {
namespace {

enum : int {
    kList = 1000, kSlider = 1001, kLock = 1002, kAdvanced = 1003, kReset = 1004, kApply = 1005,
    kSampleRate = 1006, kSyncSource = 1007, kGroup = 1009, kLatencyText = 1010, kStatus = 1014,
};

const wchar_t kNg[] = L"Streaming:  Playback: NG  Recording: NG";
const wchar_t kOk[] = L"Streaming:  Playback: OK  Recording: OK";

class PanelDeviceTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        key_guard = std::make_unique<SettingsKeyGuard>();
        if (VirtualDeviceToolBuilt()) installed = RunVirtualDeviceTool(L"install") == 0;
    }
    static void TearDownTestSuite() {
        if (installed) {
            RunVirtualDeviceTool(L"unplug --all --forget");
            RunVirtualDeviceTool(L"uninstall");
        }
        key_guard.reset();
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
        EXPECT_EQ(0, RunVirtualDeviceTool(std::wstring(L"plug ") + id + L" " + settings)) << id;
        std::wstring path = VirtualDevicePath(id);
        EXPECT_FALSE(path.empty()) << id;
        return path;
    }

    void StartPanel() {
        ASSERT_TRUE(panel.Start()) << "the settings program did not open its window";
        ASSERT_TRUE(watcher.WaitForCount(2)) << "opening commit not signalled twice";
    }

    bool DevicePageShown() const {
        return panel.Visible(kApply) && panel.Visible(kReset) && panel.Visible(kSampleRate) &&
               panel.Visible(kStatus) && !panel.Visible(kSlider) && !panel.Visible(kLock);
    }
    bool LatencyPageShown() const {
        return panel.Visible(kSlider) && panel.Visible(kLock) && panel.Visible(kAdvanced) && !panel.Visible(kApply) &&
               !panel.Visible(kStatus);
    }

    static std::unique_ptr<SettingsKeyGuard> key_guard;
    static bool installed;
    SignalWatcher watcher;
    StreamingEvent streaming;
    PerformanceKeyGuard performance;
    PanelProcess panel;
    DriverMessages messages = RegisteredDriverMessages();
};

std::unique_ptr<SettingsKeyGuard> PanelDeviceTest::key_guard;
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
    panel.Send(messages.rate_changed, 22050, 0);  // not a rate of the device: ignored
    panel.Click(kReset);
    EXPECT_EQ(0, panel.SampleRateSelection());
    panel.Send(messages.rate_changed, 48000, 0);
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

}  // namespace
}  // namespace krt::test
