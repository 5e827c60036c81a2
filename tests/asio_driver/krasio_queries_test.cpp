// The driver object's reporting operations: what a host learns before and
// after init, and the numbers it derives from the settings.
#include "driver_fixture.h"
#include "fake_device.h"

#include "asio_driver/performance_log.h"
#include "asio_driver/sample_position.h"
#include "asio_driver/streaming_thread.h"
#include "shared/settings_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

namespace {

using krt::test::Driver;
using krt::test::MakeDriver;

class DriverQueries : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(hkcu_.ok());
        ASSERT_TRUE(com_.ok());
    }
    // A driver initialised with one device present (named `deviceName`)
    // and these settings stored for it.
    Driver Prepare(uint32_t bufferSetting, uint32_t rate, const wchar_t* deviceName = L"KORU T") {
        environment_.devices = {krt::test::ListedDevice(deviceName, kPath)};
        krt::test::StoreSettings(bufferSetting, rate, kPath);
        Driver d = MakeDriver(&environment_);
        EXPECT_EQ(ASIOTrue, d.asio->init(nullptr));
        return d;
    }
    static constexpr wchar_t kPath[] = L"USB\\VID_2B7E&PID_01A3&MI_00\\7&1&0&0000";
    krt::test::TestEnvironment environment_;
    krt::test::RegistrySandbox hkcu_{HKEY_CURRENT_USER, L"queries"};
    krt::ScopedComInit com_{COINIT_APARTMENTTHREADED};
};

TEST_F(DriverQueries, BeforeInitOnlyIdentityAndFutureAnswer) {
    Driver d = MakeDriver();
    char name[64];
    memset(name, 'x', sizeof(name));
    d.asio->getDriverName(name);
    EXPECT_STREQ("KORU T Series ASIO", name);
    EXPECT_EQ(1, d.asio->getDriverVersion());
    char error[128];
    memset(error, 'x', sizeof(error));
    d.asio->getErrorMessage(error);
    EXPECT_STREQ("", error);
    EXPECT_EQ(ASE_SUCCESS, d.asio->future(kAsioCanTimeInfo, nullptr));

    long a = 7, b = 7, c = 7, g = 7;
    EXPECT_EQ(ASE_NotPresent, d.asio->getChannels(&a, &b));
    EXPECT_EQ(ASE_NotPresent, d.asio->getLatencies(&a, &b));
    EXPECT_EQ(ASE_NotPresent, d.asio->getBufferSize(&a, &b, &c, &g));
    ASIOClockSource clocks[2] = {};
    EXPECT_EQ(ASE_NotPresent, d.asio->getClockSources(clocks, &a));
    EXPECT_EQ(ASE_NotPresent, d.asio->setClockSource(0));
    ASIOSamples pos;
    ASIOTimeStamp stamp;
    EXPECT_EQ(ASE_NotPresent, d.asio->getSamplePosition(&pos, &stamp));
    ASIOChannelInfo info = {};
    EXPECT_EQ(ASE_NotPresent, d.asio->getChannelInfo(&info));
    EXPECT_EQ(7, a);
    EXPECT_EQ(7, b);
}

TEST_F(DriverQueries, InitWithoutADeviceReportsNoChannelsButStillAnswers) {
    Driver d = MakeDriver();
    ASSERT_EQ(ASIOTrue, d.asio->init(nullptr));
    long in = -1, out = -1;
    ASSERT_EQ(ASE_OK, d.asio->getChannels(&in, &out));
    EXPECT_EQ(0, in);
    EXPECT_EQ(0, out);
    for (ASIOBool isInput : {ASIOTrue, ASIOFalse}) {
        ASIOChannelInfo info = {};
        info.isInput = isInput;
        EXPECT_EQ(ASE_InvalidParameter, d.asio->getChannelInfo(&info));
    }
    long minSize, maxSize, preferred, granularity;
    ASSERT_EQ(ASE_OK, d.asio->getBufferSize(&minSize, &maxSize, &preferred, &granularity));
    EXPECT_EQ(221, preferred);
    long inLatency, outLatency;
    ASSERT_EQ(ASE_OK, d.asio->getLatencies(&inLatency, &outLatency));
    EXPECT_EQ(221, inLatency);
    EXPECT_EQ(570, outLatency);
    ASIOSamples pos = {9, 9};
    ASIOTimeStamp stamp = {9, 9};
    ASSERT_EQ(ASE_OK, d.asio->getSamplePosition(&pos, &stamp));
    EXPECT_EQ(0u, pos.hi);
    EXPECT_EQ(0u, pos.lo);
    EXPECT_EQ(0u, stamp.hi);
    EXPECT_EQ(0u, stamp.lo);

    // The settings key was created with its defaults on the way.
    krt::DriverSettings stored{};
    ASSERT_TRUE(krt::ReadSettings(stored));
    EXPECT_EQ(krt::kValidKeyOpened | krt::kValidAllValues, stored.valid);
    EXPECT_EQ(50u, stored.buffer_size);
}

struct SizeCase {
    uint32_t bufferSetting;
    uint32_t rate;
    long minSize, maxSize, preferred, granularity;
    long inLatency, outLatency;
};

TEST_F(DriverQueries, BufferSizesAndLatenciesFollowBufferLengthAndRate) {
    const SizeCase cases[] = {
        // Every frame count from the 3.0 ms period floor (rounded up to a
        // whole frame) to 20 ms; the settings program's length preferred,
        // and raised to the floor when it is shorter.
        {50, 44100, 133, 882, 221, 1, 221, 570},   {50, 48000, 144, 960, 240, 1, 240, 624},
        {100, 44100, 133, 882, 441, 1, 441, 791},  {10, 48000, 144, 960, 144, 1, 144, 528},
        {200, 44100, 133, 882, 882, 1, 882, 1233}, {30, 44100, 133, 882, 133, 1, 133, 482},
        {25, 44100, 133, 882, 133, 1, 133, 482},   {200, 48000, 144, 960, 960, 1, 960, 1344},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bufferSetting << " at " << c.rate);
        Driver d = Prepare(c.bufferSetting, c.rate);
        long minSize, maxSize, preferred, granularity;
        ASSERT_EQ(ASE_OK, d.asio->getBufferSize(&minSize, &maxSize, &preferred, &granularity));
        EXPECT_EQ(c.minSize, minSize);
        EXPECT_EQ(c.maxSize, maxSize);
        EXPECT_EQ(c.preferred, preferred);
        EXPECT_EQ(c.granularity, granularity);
        EXPECT_EQ(static_cast<uint32_t>(c.preferred), d.peer().bufferFrames());
        EXPECT_EQ(static_cast<uint32_t>(2 * c.preferred), d.peer().halfBytes());
        long in, out;
        ASSERT_EQ(ASE_OK, d.asio->getLatencies(&in, &out));
        EXPECT_EQ(c.inLatency, in);
        EXPECT_EQ(c.outLatency, out);
    }
}

// Latencies are known at the two rates the device streams at only; any
// other rate, hand-edited into the settings or asked for by a host, never
// becomes the driver's, so no latency is ever reported for it.
TEST_F(DriverQueries, NoOtherRateIsTakenSoNoLatencyIsReportedForOne) {
    Driver d = Prepare(50, 96000);
    ASIOSampleRate rate = 0;
    ASSERT_EQ(ASE_OK, d.asio->getSampleRate(&rate));
    EXPECT_EQ(44100.0, rate) << "a hand-edited rate is taken as the settings program shows it";
    EXPECT_EQ(ASE_NoClock, d.asio->canSampleRate(96000.0));
    EXPECT_NE(ASE_OK, d.asio->setSampleRate(96000.0));
    ASSERT_EQ(ASE_OK, d.asio->getSampleRate(&rate));
    EXPECT_EQ(44100.0, rate);
    long in = -1, out = -1;
    EXPECT_EQ(ASE_OK, d.asio->getLatencies(&in, &out));
    EXPECT_EQ(221, in);
    EXPECT_EQ(570, out);
    long minSize, maxSize, preferred, granularity;
    EXPECT_EQ(ASE_OK, d.asio->getBufferSize(&minSize, &maxSize, &preferred, &granularity));
    EXPECT_EQ(221, preferred);
}

TEST_F(DriverQueries, NullOutPointersAreRefused) {
    Driver d = Prepare(50, 44100);
    long v = 0;
    EXPECT_EQ(ASE_InvalidParameter, d.asio->getChannels(nullptr, &v));
    EXPECT_EQ(ASE_InvalidParameter, d.asio->getLatencies(&v, nullptr));
    EXPECT_EQ(ASE_InvalidParameter, d.asio->getBufferSize(&v, &v, nullptr, &v));
    EXPECT_EQ(ASE_InvalidParameter, d.asio->getClockSources(nullptr, &v));
    EXPECT_EQ(ASE_InvalidParameter, d.asio->getSamplePosition(nullptr, nullptr));
    EXPECT_EQ(ASE_InvalidParameter, d.asio->getChannelInfo(nullptr));
    d.asio->getDriverName(nullptr);
    d.asio->getErrorMessage(nullptr);
}

std::string ChannelName(IASIO* asio, bool input, long channel, ASIOChannelInfo* out = nullptr) {
    ASIOChannelInfo info;
    memset(&info, 0x55, sizeof(info));
    info.channel = channel;
    info.isInput = input ? ASIOTrue : ASIOFalse;
    if (asio->getChannelInfo(&info) != ASE_OK) return "<refused>";
    if (out != nullptr) *out = info;
    EXPECT_NE(nullptr, memchr(info.name, '\0', sizeof(info.name)));
    return info.name;
}

TEST_F(DriverQueries, ChannelNamesCarryTheDeviceNameWithoutTheSystemsNumber) {
    struct Case {
        const wchar_t* deviceName;
        bool input;
        long channel;
        const char* expected;
    } cases[] = {
        {L"2- USB Audio", false, 1, "USB Audio Out 02"},
        {L"2- USB Audio", true, 0, "USB Audio In 01"},
        {L"USB Audio", true, 1, "USB Audio In 02"},
        {L"12 - - KORU T", false, 0, "KORU T Out 01"},
        {L"-- ", true, 0, " In 01"},
        // 31 characters survive the conversion; the whole name is then cut
        // to the 32-byte field.
        {L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghij", false, 1, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcde"},
        {L"ABCDEFGHIJKLMNOPQRSTUVW", true, 1, "ABCDEFGHIJKLMNOPQRSTUVW In 02"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.expected);
        // Named the way the system numbers duplicate device names.
        Driver d = Prepare(50, 44100, c.deviceName);
        ASIOChannelInfo info;
        EXPECT_EQ(c.expected, ChannelName(d.asio.Get(), c.input, c.channel, &info));
        EXPECT_EQ(c.channel, info.channel);
        EXPECT_EQ(ASIOSTInt16LSB, info.type);
        EXPECT_EQ(0, info.channelGroup);
        EXPECT_EQ(ASIOFalse, info.isActive);
    }
}

// A device name that cannot be shown in the host's characters leaves no
// prefix: the names start with the blank.
TEST_F(DriverQueries, ChannelNamesOfANameThatCannotBeShownStartWithTheBlank) {
    Driver d = Prepare(50, 44100, L"\x4E2D\x6587");
    EXPECT_EQ(" In 01", ChannelName(d.asio.Get(), true, 0));
    EXPECT_EQ(" Out 02", ChannelName(d.asio.Get(), false, 1));
}

TEST_F(DriverQueries, ChannelInfoRefusesChannelsOutsideTheDevice) {
    Driver d = Prepare(50, 44100);
    for (long channel : {-1L, 2L, 1000L}) {
        for (bool input : {true, false}) {
            SCOPED_TRACE(testing::Message() << channel << (input ? " in" : " out"));
            EXPECT_EQ("<refused>", ChannelName(d.asio.Get(), input, channel));
        }
    }
}

void __cdecl IgnoreSwitch(long, ASIOBool) {}
long __cdecl IgnoreMessage(long, long, void*, double*) { return 0; }
ASIOCallbacks g_host = {&IgnoreSwitch, nullptr, &IgnoreMessage, nullptr};

TEST_F(DriverQueries, ChannelIsActiveOnlyWhereTheHostActivatedIt) {
    krt::test::FakeDevice device;
    ASSERT_TRUE(device.core.registered());
    Driver d = MakeDriver(&device.environment);
    ASSERT_EQ(ASIOTrue, d.asio->init(nullptr));
    ASIOChannelInfo info;
    ChannelName(d.asio.Get(), true, 1, &info);
    EXPECT_EQ(ASIOFalse, info.isActive) << "not while only initialised";

    // Input 1 and output 0 activated.
    ASIOBufferInfo both[2] = {{ASIOTrue, 1, {}}, {ASIOFalse, 0, {}}};
    ASSERT_EQ(ASE_OK, krt::test::CreatePreferredBuffers(*d.asio.Get(), both, 2, &g_host));
    ASSERT_EQ(krt::Prepared, d.peer().state());
    const struct {
        bool input;
        long channel;
        ASIOBool active;
    } cases[] = {{true, 0, ASIOFalse}, {true, 1, ASIOTrue}, {false, 0, ASIOTrue}, {false, 1, ASIOFalse}};
    for (const auto& c : cases) {
        ChannelName(d.asio.Get(), c.input, c.channel, &info);
        EXPECT_EQ(c.active, info.isActive) << c.input << " " << c.channel;
    }
    EXPECT_EQ(ASE_OK, d.asio->disposeBuffers());
    ChannelName(d.asio.Get(), true, 1, &info);
    EXPECT_EQ(ASIOFalse, info.isActive) << "not once the buffers are gone";

    // Inputs alone: no output is active.
    ASIOBufferInfo inputOnly[1] = {{ASIOTrue, 1, {}}};
    ASSERT_EQ(ASE_OK, krt::test::CreatePreferredBuffers(*d.asio.Get(), inputOnly, 1, &g_host));
    ChannelName(d.asio.Get(), false, 0, &info);
    EXPECT_EQ(ASIOFalse, info.isActive);
    ChannelName(d.asio.Get(), true, 1, &info);
    EXPECT_EQ(ASIOTrue, info.isActive);
    EXPECT_EQ(ASE_OK, d.asio->disposeBuffers());
}

// The two words of positions a test cannot stream to, and of the stamp.
TEST(SamplePosition, SplitsIntoTwoWords) {
    const struct {
        double position;
        unsigned long hi, lo;
    } cases[] = {
        {0.0, 0, 0},
        {4294967295.0, 0, 4294967295u},
        {4294967296.0, 1, 0},
        {4294967296.0 * 3 + 123456.0, 3, 123456},
        {4294967296.0 * 70000 + 4294967295.0, 70000, 4294967295u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.position);
        const ASIOSamples pos = krt::SamplePositionWords(c.position);
        EXPECT_EQ(c.hi, pos.hi);
        EXPECT_EQ(c.lo, pos.lo);
    }
    const ASIOTimeStamp stamp = krt::NanosecondStamp(0x1200345678ull);
    EXPECT_EQ(0x12u, stamp.hi);
    EXPECT_EQ(0x345678u, stamp.lo);
}

TEST_F(DriverQueries, OneInternalClockSource) {
    krt::test::FakeDevice device;
    ASSERT_TRUE(device.core.registered());
    Driver d = MakeDriver(&device.environment);
    ASSERT_EQ(ASIOTrue, d.asio->init(nullptr));
    ASIOClockSource clocks[3];
    memset(clocks, 0x55, sizeof(clocks));
    long count = 3;
    ASSERT_EQ(ASE_OK, d.asio->getClockSources(clocks, &count));
    EXPECT_EQ(1, count);
    EXPECT_EQ(0, clocks[0].index);
    EXPECT_EQ(-1, clocks[0].associatedChannel);
    EXPECT_EQ(-1, clocks[0].associatedGroup);
    EXPECT_EQ(ASIOTrue, clocks[0].isCurrentSource);
    EXPECT_STREQ("Internal", clocks[0].name);
    EXPECT_EQ(0x55555555, clocks[1].index) << "only the first element is written";

    // The change is reported in the time info, which exists with buffers.
    EXPECT_EQ(ASE_OK, d.asio->setClockSource(0)) << "also without buffers";
    ASIOBufferInfo infos[2] = {{ASIOTrue, 0, {}}, {ASIOFalse, 0, {}}};
    ASSERT_EQ(ASE_OK, krt::test::CreatePreferredBuffers(*d.asio.Get(), infos, 2, &g_host));
    const ASIOTime& time = d.peer().prepared()->asioTime;
    EXPECT_EQ(ASE_NotPresent, d.asio->setClockSource(1));
    EXPECT_EQ(0u, time.timeInfo.flags & kClockSourceChanged);
    EXPECT_EQ(ASE_OK, d.asio->setClockSource(0));
    EXPECT_NE(0u, time.timeInfo.flags & kClockSourceChanged);
    EXPECT_EQ(ASE_OK, d.asio->disposeBuffers());
}

TEST_F(DriverQueries, FutureSelectors) {
    const struct {
        long selector;
        ASIOError result;
    } cases[] = {
        {0, ASE_NotPresent},
        {kAsioEnableTimeCodeRead, ASE_SUCCESS},
        {kAsioDisableTimeCodeRead, ASE_SUCCESS},
        {kAsioSetInputMonitor, ASE_SUCCESS},
        {kAsioTransport, ASE_NotPresent},
        {kAsioSetInputGain, ASE_NotPresent},
        {kAsioGetInputMeter, ASE_NotPresent},
        {kAsioSetOutputGain, ASE_NotPresent},
        {kAsioGetOutputMeter, ASE_NotPresent},
        {kAsioCanInputMonitor, ASE_SUCCESS},
        {kAsioCanTimeInfo, ASE_SUCCESS},
        {kAsioCanTimeCode, ASE_SUCCESS},
        {kAsioCanTransport, ASE_NotPresent},
        {kAsioCanOutputMeter, ASE_NotPresent},
        {kAsioOptionalOne, ASE_NotPresent},
        {-1, ASE_NotPresent},
        {0x7fffffff, ASE_NotPresent},
    };
    Driver d = MakeDriver();
    for (const auto& c : cases) EXPECT_EQ(c.result, d.asio->future(c.selector, nullptr)) << c.selector;

    // Time code reading switches in any state, before init too.
    EXPECT_EQ(ASE_SUCCESS, d.asio->future(kAsioEnableTimeCodeRead, nullptr));
    EXPECT_TRUE(d.peer().timeCodeRead());
    EXPECT_EQ(ASE_SUCCESS, d.asio->future(kAsioDisableTimeCodeRead, nullptr));
    EXPECT_FALSE(d.peer().timeCodeRead());
}

TEST_F(DriverQueries, EachFailedOperationLeavesItsOwnText) {
    Driver d = MakeDriver();
    long a = 0, b = 0;
    struct Case {
        const char* what;
        std::function<ASIOError()> call;
        ASIOError result;
        const char* text;
    };
    const auto run = [&](const Case& c) {
        EXPECT_EQ(c.result, c.call()) << c.what;
        char text[128];
        memset(text, 'x', sizeof(text));
        d.asio->getErrorMessage(text);
        EXPECT_STREQ(c.text, text) << c.what;
    };
    const Case beforeInit[] = {
        {"getChannels", [&] { return d.asio->getChannels(&a, &b); }, ASE_NotPresent,
         "getChannels: not available now\n"},
        {"createBuffers", [&] { return d.asio->createBuffers(nullptr, 0, 0, nullptr); }, ASE_NotPresent,
         "createBuffers: not available now\n"},
    };
    for (const Case& c : beforeInit) run(c);

    ASSERT_EQ(ASIOTrue, d.asio->init(nullptr));
    char steps[2][96];
    snprintf(steps[0], sizeof(steps[0]), "createBuffers: arguments failed 0x%08lX\n",
             static_cast<unsigned long>(E_INVALIDARG));
    snprintf(steps[1], sizeof(steps[1]), "start: state failed 0x%08lX\n",
             static_cast<unsigned long>(krt::kStepOutOfOrder));
    const Case afterInit[] = {
        {"external clock", [&] { return d.asio->setSampleRate(0.0); }, ASE_InvalidMode,
         "setSampleRate: not possible in this state\n"},
        {"no buffer infos", [&] { return d.asio->createBuffers(nullptr, 0, 0, nullptr); }, ASE_InvalidParameter,
         steps[0]},
        {"start without buffers", [&] { return d.asio->start(); }, ASE_NotPresent, steps[1]},
        {"stop not running", [&] { return d.asio->stop(); }, ASE_NotPresent, "stop: not available now\n"},
        {"dispose without buffers", [&] { return d.asio->disposeBuffers(); }, ASE_NotPresent,
         "disposeBuffers: not available now\n"},
        {"no latency pointers", [&] { return d.asio->getLatencies(nullptr, nullptr); }, ASE_InvalidParameter,
         "getLatencies: invalid parameter\n"},
        {"unknown clock", [&] { return d.asio->setClockSource(1); }, ASE_NotPresent,
         "setClockSource: not available now\n"},
        // A success, and an answer that is no failure, keep the last failure's text.
        {"channels", [&] { return d.asio->getChannels(&a, &b); }, ASE_OK, "setClockSource: not available now\n"},
        {"a rate not offered", [&] { return d.asio->canSampleRate(96000.0); }, ASE_NoClock,
         "setClockSource: not available now\n"},
        {"an unknown selector", [&] { return d.asio->future(0x7fff, nullptr); }, ASE_NotPresent,
         "setClockSource: not available now\n"},
    };
    for (const Case& c : afterInit) run(c);
}

TEST_F(DriverQueries, SecondInitFailsWithItsTextAndKeepsTheDriverAsItWas) {
    Driver d = MakeDriver();
    ASSERT_EQ(ASIOTrue, d.asio->init(nullptr));
    EXPECT_EQ(ASE_NotPresent, d.asio->start());
    ASSERT_EQ(1, d.peer().performanceLog().count());
    EXPECT_EQ(ASIOFalse, d.asio->init(nullptr));
    EXPECT_EQ(0, d.peer().performanceLog().count()) << "a failing init still starts a new trace";
    EXPECT_EQ(krt::Initialized, d.peer().state());
    char text[128] = {};
    d.asio->getErrorMessage(text);
    EXPECT_STREQ("ASIO driver was initialized before this time.\n", text);
    long in, out;
    EXPECT_EQ(ASE_OK, d.asio->getChannels(&in, &out));
}

}  // namespace
