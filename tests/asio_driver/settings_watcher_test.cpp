// The settings watcher, woken by the settings program in another process
// through the real named event: what it applies at once, what makes it ask
// the host for a reset instead, and what it leaves alone.
#include "driver_fixture.h"
#include "fake_device.h"

#include "asio_driver/settings_watcher.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace {

using krt::AppliedSettings;
using krt::ComputeChangeSet;
using krt::DriverSettings;

DriverSettings Stored(uint16_t valid, uint32_t buffer, uint8_t lock, uint8_t notify, uint32_t rate) {
    DriverSettings s{};
    s.valid = valid;
    s.buffer_size = buffer;
    s.lock = lock;
    s.notify = notify;
    s.sampling_rate = rate;
    return s;
}

TEST(ChangeSet, ComparesOnlyWhatWasRead) {
    const AppliedSettings now{50, false, true, 44100};
    const uint16_t all = krt::kValidKeyOpened | krt::kValidAllValues;
    const struct {
        const char* what;
        DriverSettings stored;
        bool otherDevice;
        uint16_t expected;
    } cases[] = {
        {"nothing changed", Stored(all, 50, 0, 1, 44100), false, 0},
        {"buffer size", Stored(all, 100, 0, 1, 44100), false, krt::kChangeBufferSize},
        {"lock, any nonzero byte", Stored(all, 50, 7, 1, 44100), false, krt::kChangeRateLock},
        {"notify off", Stored(all, 50, 0, 0, 44100), false, krt::kChangeDropOutNotify},
        {"notify stays on with another nonzero byte", Stored(all, 50, 0, 2, 44100), false, 0},
        {"rate", Stored(all, 50, 0, 1, 48000), false, krt::kChangeSampleRate},
        {"device", Stored(all, 50, 0, 1, 44100), true, krt::kChangeDevice},
        {"everything", Stored(all, 60, 1, 0, 48000), true, 0x1F},
        {"unread values are not compared", Stored(krt::kValidKeyOpened, 60, 1, 0, 48000), true, 0},
        {"only the rate was read", Stored(krt::kValidSamplingRate, 60, 1, 0, 48000), true, krt::kChangeSampleRate},
    };
    for (const auto& c : cases) EXPECT_EQ(c.expected, ComputeChangeSet(c.stored, now, c.otherDevice)) << c.what;
}

// The host's side of a reset request.
std::atomic<int> g_resetRequests{0};
long __cdecl HostMessage(long selector, long, void*, double*) {
    if (selector == kAsioResetRequest) ++g_resetRequests;
    return 1;
}
void __cdecl HostSwitch(long, ASIOBool) {}
ASIOCallbacks g_host = {&HostSwitch, nullptr, &HostMessage, nullptr};

// Generous: only a watcher that never acts runs into it.
bool WaitFor(const std::function<bool()>& condition) { return krt::test::WaitUntil(condition, 20000, 20); }

// The settings program announcing new settings, from its own process.
void Signal() { ASSERT_EQ(0, krt::test::RunProcess(L"\"" + krt::test::PeerPath() + L"\" signal")); }

const wchar_t kPathA[] = L"USB\\VID_2B7E&PID_01A3&MI_00\\7&aaaa&0&0000";
const wchar_t kPathB[] = L"USB\\VID_2B7E&PID_01A5&MI_00\\7&bbbb&0&0000";

class Watcher : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(hkcu_.ok());
        ASSERT_TRUE(com_.ok());
        g_resetRequests = 0;
        ASSERT_TRUE(fake_.core.registered());
        d_ = krt::test::MakeDriver(&fake_.environment);
        ASSERT_EQ(ASIOTrue, d_.asio->init(nullptr));
        ASSERT_EQ(221u, d_.peer().preferredFrames());
    }
    // What a host asks to learn what the watcher applied.
    long Preferred() {
        long minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
        d_.asio->getBufferSize(&minSize, &maxSize, &preferred, &granularity);
        return preferred;
    }
    double Rate() {
        ASIOSampleRate rate = 0;
        d_.asio->getSampleRate(&rate);
        return rate;
    }
    std::string FirstInputName() {
        ASIOChannelInfo info = {};
        info.isInput = ASIOTrue;
        return d_.asio->getChannelInfo(&info) == ASE_OK ? info.name : "";
    }
    // Buffers as a host creates them, holding the host's callbacks.
    void CreateBuffers() {
        ASIOBufferInfo infos[2] = {{ASIOTrue, 0, {}}, {ASIOFalse, 0, {}}};
        ASSERT_EQ(ASE_OK, krt::test::CreatePreferredBuffers(*d_.asio.Get(), infos, 2, &g_host));
        ASSERT_EQ(krt::Prepared, d_.peer().state());
    }
    krt::test::RegistrySandbox hkcu_{HKEY_CURRENT_USER, L"watcher"};
    krt::ScopedComInit com_{COINIT_APARTMENTTHREADED};
    krt::test::FakeDevice fake_;
    krt::test::Driver d_;
};

TEST_F(Watcher, BufferSizeChangeWhileInitialisedAppliesAtOnce) {
    krt::test::StoreSettings(100, 44100, L"");
    Signal();
    EXPECT_TRUE(WaitFor([&] { return Preferred() == 441; }));
    EXPECT_EQ(441u, d_.peer().preferredFrames());
    EXPECT_EQ(100u, d_.peer().bufferSetting());
    EXPECT_EQ(441u, d_.peer().bufferFrames());
    EXPECT_EQ(882u, d_.peer().halfBytes());

    krt::test::StoreSettings(100, 48000, L"");
    Signal();
    EXPECT_TRUE(WaitFor([&] { return Preferred() == 480; }));
    EXPECT_EQ(0, g_resetRequests.load());
}

// Hand-edited values reach the driver through the watcher too: taken as the
// settings program would show them, never a rate of 0 (no buffer length at
// all for the host) nor a length outside 1.0 to 20.0 ms.
TEST_F(Watcher, HandEditedValuesAreTakenInTheRangeTheSettingsProgramWrites) {
    const krt::KrasioTestPeer o = d_.peer();
    krt::test::StoreSettings(0xFFFFFFFF, 0, L"");
    Signal();
    EXPECT_TRUE(WaitFor([&] { return Preferred() == 882; }));
    EXPECT_EQ(200u, o.bufferSetting());
    EXPECT_EQ(44100u, o.sampleRate());
    long minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    ASSERT_EQ(ASE_OK, d_.asio->getBufferSize(&minSize, &maxSize, &preferred, &granularity));
    EXPECT_EQ(133, minSize);
    EXPECT_EQ(882, maxSize);
    EXPECT_EQ(882, preferred);

    krt::test::StoreSettings(3, 48000, L"");
    Signal();
    EXPECT_TRUE(WaitFor([&] { return Rate() == 48000.0; }));
    EXPECT_EQ(48000u, o.sampleRate());
    EXPECT_EQ(10u, o.bufferSetting());
    EXPECT_EQ(144u, o.preferredFrames());
    EXPECT_EQ(0, g_resetRequests.load());
}

TEST_F(Watcher, DeviceChangeMovesOnlyTheSelection) {
    // Two devices present, the first the stored choice.
    krt::test::TestEnvironment two;
    two.devices = {krt::test::ListedDevice(L"1- KORU T", kPathA), krt::test::ListedDevice(L"2- KORU T Mk2", kPathB)};
    krt::test::StoreSettings(50, 44100, kPathA);
    d_ = krt::test::MakeDriver(&two);
    ASSERT_EQ(ASIOTrue, d_.asio->init(nullptr));
    const krt::KrasioTestPeer o = d_.peer();
    ASSERT_EQ(0, o.selectedDevice());
    ASSERT_STREQ(kPathA, o.devicePath());

    krt::test::StoreSettings(50, 44100, kPathB);
    Signal();
    EXPECT_TRUE(WaitFor([&] { return FirstInputName() == "KORU T Mk2 In 01"; }))
        << "channel names follow the selection";
    EXPECT_EQ(1, o.selectedDevice());
    EXPECT_STREQ(kPathA, o.devicePath());
    EXPECT_EQ(2, o.numInputs());
    EXPECT_EQ(2, o.numOutputs());
    EXPECT_EQ(221u, o.preferredFrames());
    ASIOChannelInfo info = {};
    info.channel = 0;
    info.isInput = ASIOTrue;
    ASSERT_EQ(ASE_OK, d_.asio->getChannelInfo(&info));
    EXPECT_STREQ("KORU T Mk2 In 01", info.name) << "channel names follow the selection";
    d_ = {};  // before the environment it was made with
}

TEST_F(Watcher, EmptyChangeSetDoesNothingEvenWithBuffers) {
    const krt::KrasioTestPeer o = d_.peer();
    CreateBuffers();
    // Rewriting what the driver already holds.
    krt::test::StoreSettings(50, 44100, L"");
    Signal();
    Sleep(300);
    // A change the driver may apply with buffers shows that the watcher ran.
    krt::test::StoreSettings(50, 44100, L"", 0, 1);
    Signal();
    EXPECT_TRUE(WaitFor([&] { return o.notifyDropOut(); }));
    EXPECT_EQ(0, g_resetRequests.load());
    EXPECT_EQ(50u, o.bufferSetting());
    EXPECT_FALSE(o.resetRequested());
    EXPECT_EQ(ASE_OK, d_.asio->disposeBuffers());
}

TEST_F(Watcher, WithBuffersAChangeNeedingThemAsksForOneResetAndAppliesNothing) {
    krt::test::PanelWindow panel;
    ASSERT_TRUE(panel.ok());
    const krt::KrasioTestPeer o = d_.peer();
    CreateBuffers();
    krt::test::StoreSettings(100, 44100, L"", 1, 1);
    Signal();
    EXPECT_TRUE(WaitFor([&] { return g_resetRequests == 1; }));
    EXPECT_EQ(50u, o.bufferSetting());
    EXPECT_FALSE(o.rateLocked()) << "nothing of that pass is applied";
    EXPECT_FALSE(o.notifyDropOut());
    EXPECT_EQ(std::vector<std::string>{"reset 0"}, panel.Lines());

    krt::test::StoreSettings(150, 48000, L"", 1, 1);
    Signal();
    Sleep(500);
    EXPECT_EQ(1, g_resetRequests.load()) << "once per driver object";
    EXPECT_EQ(std::vector<std::string>{"reset 0"}, panel.Lines());

    // Released after a reset request: the settings program hears nothing more.
    EXPECT_EQ(ASE_OK, d_.asio->disposeBuffers());
    d_ = {};
    EXPECT_EQ(std::vector<std::string>{"reset 0"}, panel.Lines());
}

}  // namespace
