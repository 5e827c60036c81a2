// The driver object with the simulated device in place of the system's device
// enumerator: which device init takes, at which rate, what it writes back to
// the settings, and what the host is then told.
#include "driver_fixture.h"

#include "shared/settings_store.h"
#include "tools/virtual_device/vdev.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using krt::test::Driver;
using krt::test::MakeDriver;
using krt::vdev::DeviceConfig;

DeviceConfig Device(const wchar_t* id, const wchar_t* name, const wchar_t* product = L"PID_01A3") {
    DeviceConfig d;
    d.id = id;
    d.name = name;
    d.product = product;
    return d;
}

class DriverWithDevices : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(hkcu_.ok());
        ASSERT_TRUE(com_.ok());
        ASSERT_EQ(S_OK, devices_.registration());
    }
    void Plug(const DeviceConfig& d) {
        std::wstring error;
        ASSERT_TRUE(devices_.Plug(d, &error)) << std::string(error.begin(), error.end());
    }
    std::string Name(IASIO* asio, bool input, long channel) {
        ASIOChannelInfo info = {};
        info.channel = channel;
        info.isInput = input ? ASIOTrue : ASIOFalse;
        EXPECT_EQ(ASE_OK, asio->getChannelInfo(&info));
        return info.name;
    }
    krt::test::RegistrySandbox hkcu_{HKEY_CURRENT_USER, L"devices"};
    krt::ScopedComInit com_{COINIT_APARTMENTTHREADED};
    krt::vdev::LocalDevices devices_;
};

TEST_F(DriverWithDevices, WithoutAStoredChoiceTheFirstDeviceBecomesTheChoiceAt44100) {
    const DeviceConfig first = Device(L"first", L"2- USB Audio");
    Plug(first);
    krt::test::StoreSettings(50, 48000, L"", 1, 0);

    Driver d = MakeDriver();
    ASSERT_EQ(ASIOTrue, d.asio->init(nullptr));
    long in = 0, out = 0;
    ASSERT_EQ(ASE_OK, d.asio->getChannels(&in, &out));
    EXPECT_EQ(2, in);
    EXPECT_EQ(2, out);
    EXPECT_EQ(first.DevicePath(), std::wstring(d.peer().devicePath()));
    EXPECT_EQ(44100u, d.peer().sampleRate()) << "the stored rate is not used";
    EXPECT_TRUE(d.peer().rateLocked());
    EXPECT_EQ("USB Audio Out 02", Name(d.asio.Get(), false, 1));
    EXPECT_EQ("USB Audio In 01", Name(d.asio.Get(), true, 0));

    krt::DriverSettings stored{};
    ASSERT_TRUE(krt::ReadSettings(stored));
    EXPECT_EQ(first.DevicePath(), std::wstring(stored.selected));
    EXPECT_EQ(44100u, stored.sampling_rate);
    EXPECT_EQ(50u, stored.buffer_size);
    EXPECT_EQ(1, stored.lock);
}

TEST_F(DriverWithDevices, AStoredChoiceThatIsPresentIsTakenWithItsSettings) {
    const DeviceConfig first = Device(L"first", L"KORU T");
    const DeviceConfig second = Device(L"second", L"KORU T Mk2", L"PID_01A5");
    Plug(first);
    Plug(second);
    krt::test::StoreSettings(50, 48000, second.DevicePath().c_str(), 0, 1);

    Driver d = MakeDriver();
    ASSERT_EQ(ASIOTrue, d.asio->init(nullptr));
    EXPECT_EQ(second.DevicePath(), std::wstring(d.peer().devicePath()));
    EXPECT_EQ(1, d.peer().selectedDevice());
    EXPECT_TRUE(d.peer().notifyDropOut());
    long minSize, maxSize, preferred, granularity;
    ASSERT_EQ(ASE_OK, d.asio->getBufferSize(&minSize, &maxSize, &preferred, &granularity));
    EXPECT_EQ(144, minSize);
    EXPECT_EQ(960, maxSize);
    EXPECT_EQ(240, preferred);
    EXPECT_EQ(1, granularity);
    long inLatency, outLatency;
    ASSERT_EQ(ASE_OK, d.asio->getLatencies(&inLatency, &outLatency));
    EXPECT_EQ(240, inLatency);
    EXPECT_EQ(624, outLatency);
    EXPECT_EQ("KORU T Mk2 Out 01", Name(d.asio.Get(), false, 0));
}

// The key is the user's to edit: whatever it holds, the driver takes what
// the settings program would show for it, a length of 1.0 to 20.0 ms and one
// of the two rates, and offers the host lengths it can create.
TEST_F(DriverWithDevices, StoredValuesAreTakenOnlyInTheRangeTheSettingsProgramWrites) {
    const DeviceConfig only = Device(L"only", L"KORU T");
    Plug(only);
    const struct {
        uint32_t bufferSize, rate;
        uint32_t takenSetting, takenRate;
        long minSize, maxSize, preferred;
    } cases[] = {
        {50, 0, 50, 44100, 133, 882, 221},
        {50, 12345, 50, 44100, 133, 882, 221},
        {0, 48000, 10, 48000, 144, 960, 144},
        {9, 48000, 10, 48000, 144, 960, 144},
        {100000, 44100, 200, 44100, 133, 882, 882},
        {0xFFFFFFFF, 48000, 200, 48000, 144, 960, 960},
        {0xFFFFFFFF, 0xFFFFFFFF, 200, 44100, 133, 882, 882},
        {200, 48000, 200, 48000, 144, 960, 960},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.bufferSize) + " tenths at " + std::to_string(c.rate) + " Hz");
        krt::test::StoreSettings(c.bufferSize, c.rate, only.DevicePath().c_str());
        Driver d = MakeDriver();
        ASSERT_EQ(ASIOTrue, d.asio->init(nullptr));
        EXPECT_EQ(c.takenSetting, d.peer().bufferSetting());
        EXPECT_EQ(c.takenRate, d.peer().sampleRate());
        long minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
        ASSERT_EQ(ASE_OK, d.asio->getBufferSize(&minSize, &maxSize, &preferred, &granularity));
        EXPECT_EQ(c.minSize, minSize);
        EXPECT_EQ(c.maxSize, maxSize);
        EXPECT_EQ(c.preferred, preferred);
        ASIOSampleRate rate = 0;
        ASSERT_EQ(ASE_OK, d.asio->getSampleRate(&rate));
        EXPECT_EQ(static_cast<double>(c.takenRate), rate);
        // What the key holds is the user's: init writes none of it back.
        krt::DriverSettings stored{};
        ASSERT_TRUE(krt::ReadSettings(stored));
        EXPECT_EQ(c.bufferSize, stored.buffer_size);
        EXPECT_EQ(c.rate, stored.sampling_rate);
    }
}

TEST_F(DriverWithDevices, AStoredChoiceThatIsGoneFallsBackToTheFirstDevice) {
    const DeviceConfig only = Device(L"only", L"KORU T");
    Plug(only);
    krt::test::StoreSettings(100, 48000, L"USB\\VID_2B7E&PID_01A3&MI_00\\7&gone&0&0000");

    Driver d = MakeDriver();
    ASSERT_EQ(ASIOTrue, d.asio->init(nullptr));
    EXPECT_EQ(only.DevicePath(), std::wstring(d.peer().devicePath()));
    long inLatency, outLatency;
    ASSERT_EQ(ASE_OK, d.asio->getLatencies(&inLatency, &outLatency));
    EXPECT_EQ(441, inLatency);
    EXPECT_EQ(791, outLatency);

    krt::DriverSettings stored{};
    ASSERT_TRUE(krt::ReadSettings(stored));
    EXPECT_EQ(only.DevicePath(), std::wstring(stored.selected));
    EXPECT_EQ(44100u, stored.sampling_rate);
}

TEST_F(DriverWithDevices, ADeviceWithoutItsCaptureEndpointIsNoDevice) {
    DeviceConfig halfDevice = Device(L"half", L"KORU T");
    halfDevice.captureState = krt::vdev::kStateDisabled;
    Plug(halfDevice);
    Driver d = MakeDriver();
    ASSERT_EQ(ASIOTrue, d.asio->init(nullptr));
    long in = -1, out = -1;
    ASSERT_EQ(ASE_OK, d.asio->getChannels(&in, &out));
    EXPECT_EQ(0, in);
    EXPECT_EQ(0, out);
    EXPECT_STREQ(L"", d.peer().devicePath());
}

}  // namespace
