// Device configuration: derived identity, the key=value vocabulary and its
// validation (everything from a command line or the registry passes here).
#include "tools/virtual_device/config_store.h"
#include "tools/virtual_device/vdev.h"
#include "shared/win_raii.h"

#include <gtest/gtest.h>

#include <cwctype>

namespace krt::vdev {
namespace {

TEST(DeviceConfigTest, DefaultDeviceIsASupportedUsbAudioFunction) {
    DeviceConfig d;
    d.id = L"t1";
    std::wstring path = d.DevicePath();
    EXPECT_EQ(path.rfind(L"USB\\VID_2B7E&PID_01A3&MI_00\\", 0), 0u) << path;
    EXPECT_EQ(path.find(L'.'), std::wstring::npos);  // discovery cuts the value at '.'
    EXPECT_EQ(d.PathValue(), L"{1}." + path);

    d.instance = L"6&ABC&0&0001";
    EXPECT_EQ(d.DevicePath(), L"USB\\VID_2B7E&PID_01A3&MI_00\\6&ABC&0&0001");
    d.rawPathValue = L"garbage";
    EXPECT_EQ(d.PathValue(), L"garbage");
}

TEST(DeviceConfigTest, EndpointIdsHaveTheWindowsFormAndStayStablePerDevicePath) {
    DeviceConfig a;
    a.id = L"t1";
    for (bool capture : {false, true}) {
        std::wstring id = a.EndpointId(capture);
        ASSERT_EQ(id.size(), 17u + 38u) << id;
        EXPECT_EQ(id.substr(0, 17), capture ? L"{0.0.1.00000000}." : L"{0.0.0.00000000}.");
        std::wstring guid = a.EndpointGuid(capture);
        EXPECT_EQ(id.substr(17), guid);
        GUID parsed;
        EXPECT_EQ(CLSIDFromString(guid.c_str(), &parsed), NOERROR) << guid;
        for (wchar_t c : guid) EXPECT_FALSE(iswupper(c)) << guid;
    }
    EXPECT_NE(a.EndpointGuid(false), a.EndpointGuid(true));

    DeviceConfig same = a;
    same.name = L"renamed";
    EXPECT_EQ(same.EndpointId(false), a.EndpointId(false));
    DeviceConfig other = a;
    other.id = L"t2";  // another instance
    EXPECT_NE(other.EndpointId(false), a.EndpointId(false));
}

TEST(DeviceConfigTest, SettingsAcceptTheDocumentedVocabulary) {
    DeviceConfig d;
    d.id = L"dev";
    const wchar_t* good[] = {
        L"name=T8 Recorder",
        L"vendor=vid_2b7e",
        L"product=PID_01A5",
        L"bus=usb",
        L"instance=7&1&0&0000",
        L"render-state=disabled",
        L"capture-state=notpresent",
        L"rates=48000",
        L"rounding=floor",
        L"min-period=2.5",
        L"capture=loopback",
        L"loopback-delay=64",
        L"silent-flag=1",
        L"render=discard",
        L"sine-hz=440",
        L"sine-level=0.25",
        L"plugged=0",
        L"path-value={1}x",
    };
    std::wstring error;
    for (const wchar_t* s : good) EXPECT_TRUE(ApplySetting(&d, s, &error)) << s << L": " << error;
    EXPECT_TRUE(Validate(d, &error)) << error;
    EXPECT_EQ(d.name, L"T8 Recorder");
    EXPECT_EQ(d.vendor, L"vid_2b7e");
    EXPECT_EQ(d.renderState, kStateDisabled);
    EXPECT_EQ(d.rates, std::vector<DWORD>{48000});
    EXPECT_EQ(d.rounding, Rounding::Floor);
    EXPECT_EQ(d.minPeriodHns, 25000u);
    EXPECT_EQ(d.captureSource, CaptureSource::Loopback);
    EXPECT_EQ(d.EndpointState(false), kStateUnplugged);

    // What the registry store writes reads back to the same configuration.
    DeviceConfig back;
    back.id = d.id;
    for (const auto& kv : Settings(d)) ASSERT_TRUE(ApplySetting(&back, kv.first + L"=" + kv.second, &error)) << error;
    EXPECT_EQ(Settings(back), Settings(d));

    // The device's own delay: stored as a word, read back as one.
    ASSERT_TRUE(ApplySetting(&d, L"loopback-delay=device", &error)) << error;
    EXPECT_EQ(d.loopbackDelay, kLoopbackDelayDevice);
    EXPECT_TRUE(Validate(d, &error)) << error;
    DeviceConfig again;
    again.id = d.id;
    for (const auto& kv : Settings(d)) ASSERT_TRUE(ApplySetting(&again, kv.first + L"=" + kv.second, &error)) << error;
    EXPECT_EQ(again.loopbackDelay, kLoopbackDelayDevice);
}

TEST(DeviceConfigTest, DeviceDelayIsWhatTheLatencyFiguresCountBeyondOneBufferEachWay) {
    struct Case {
        DWORD rate;
        uint32_t frames;
        uint32_t delay;
    };
    // trunc(2.0033 f + 348.77667) - 2 f and trunc(1.9999 f + 384.2496) - 2 f
    const Case cases[] = {
        {44100, 132, 349},  // 613 - 264
        {44100, 221, 349},  // 791 - 442
        {44100, 882, 351},  // 2115 - 1764
        {48000, 144, 384},  // 672 - 288
        {48000, 960, 384},  // 2304 - 1920
        {96000, 480, 768},  // no figures for this rate: 8 ms
    };
    for (const auto& c : cases)
        EXPECT_EQ(DeviceLoopbackDelay(c.rate, c.frames), c.delay) << c.rate << " Hz, " << c.frames << " frames";
}

TEST(DeviceConfigTest, BadSettingsAreRefusedWithAMessage) {
    const wchar_t* bad[] = {
        L"noequals",           L"=x",
        L"colour=red",         L"rates=",
        L"rates=44100,,48000", L"rates=-1",
        L"rounding=up",        L"min-period=abc",
        L"min-period=-1",      L"render-state=on",
        L"capture=noise",      L"silent-flag=maybe",
        L"loopback-delay=x",   L"render=speaker",
    };
    for (const wchar_t* s : bad) {
        DeviceConfig d;
        std::wstring error;
        EXPECT_FALSE(ApplySetting(&d, s, &error)) << s;
        EXPECT_FALSE(error.empty()) << s;
    }
}

// Each key of the vocabulary reaches its own field, and every refusal names
// the key and what it expects (the command line prints it as given). A
// refused value leaves the configuration as it was.
TEST(DeviceConfigTest, EachSettingReachesItsFieldAndARefusalSaysWhatItExpects) {
    struct Good {
        const wchar_t* setting;
        bool (*holds)(const DeviceConfig&);
    };
    const Good good[] = {
        {L"name=x y", [](const DeviceConfig& d) { return d.name == L"x y"; }},
        {L"function=MI_02", [](const DeviceConfig& d) { return d.function == L"MI_02"; }},
        {L"path-value=a=b", [](const DeviceConfig& d) { return d.rawPathValue == L"a=b"; }},
        {L"plugged=off", [](const DeviceConfig& d) { return !d.plugged; }},
        {L"capture-state=unplugged", [](const DeviceConfig& d) { return d.captureState == kStateUnplugged; }},
        {L"rates=44100,96000",
         [](const DeviceConfig& d) { return d.rates.size() == 2 && d.rates[0] == 44100 && d.rates[1] == 96000; }},
        {L"rounding=not-aligned", [](const DeviceConfig& d) { return d.rounding == Rounding::NotAligned; }},
        {L"rounding=nearest", [](const DeviceConfig& d) { return d.rounding == Rounding::Nearest; }},
        {L"min-period=0.15", [](const DeviceConfig& d) { return d.minPeriodHns == 1500u; }},
        {L"capture=silence", [](const DeviceConfig& d) { return d.captureSource == CaptureSource::Silence; }},
        {L"capture=sine", [](const DeviceConfig& d) { return d.captureSource == CaptureSource::Sine; }},
        {L"capture=wav", [](const DeviceConfig& d) { return d.captureSource == CaptureSource::WavLoop; }},
        {L"capture-wav=C:\\in.wav", [](const DeviceConfig& d) { return d.captureWav == L"C:\\in.wav"; }},
        {L"render=wav", [](const DeviceConfig& d) { return d.renderSink == RenderSink::Wav; }},
        {L"render-wav=out.wav", [](const DeviceConfig& d) { return d.renderWav == L"out.wav"; }},
        {L"silent-flag=yes", [](const DeviceConfig& d) { return d.captureSilentFlag; }},
        {L"late=1000", [](const DeviceConfig& d) { return d.lateMs == 1000u; }},
        {L"fault-disconnect=7:3",
         [](const DeviceConfig& d) { return d.disconnect.seq == 7u && d.disconnect.value == 3u; }},
        {L"fault-getbuffer=4294967295:100000",
         [](const DeviceConfig& d) { return d.bufferErrors.seq == 0xFFFFFFFFu && d.bufferErrors.value == 100000u; }},
        {L"fault-stall=1:250", [](const DeviceConfig& d) { return d.stall.seq == 1u && d.stall.value == 250u; }},
    };
    for (const Good& g : good) {
        DeviceConfig d;
        std::wstring error;
        EXPECT_TRUE(ApplySetting(&d, g.setting, &error)) << g.setting << L": " << error;
        EXPECT_TRUE(g.holds(d)) << g.setting;
    }

    struct Bad {
        const wchar_t* setting;
        const wchar_t* error;
    };
    const Bad bad[] = {
        {L"plugged", L"expected key=value, got 'plugged'"},
        {L"=1", L"expected key=value, got '=1'"},
        {L"Name=x", L"unknown setting 'Name'"},
        {L"plugged=2", L"bad value for plugged: expected 0 or 1"},
        {L"render-state=gone", L"bad value for render-state: expected active, disabled, notpresent or unplugged"},
        {L"rates=48000,x", L"bad value for rates: expected a comma-separated list of rates in Hz"},
        {L"rates=1000001", L"bad value for rates: expected a comma-separated list of rates in Hz"},
        {L"rounding=", L"bad value for rounding: expected nearest, floor or not-aligned"},
        {L"min-period=500.1", L"bad value for min-period: expected milliseconds, e.g. 3 or 2.5"},
        {L"min-period=1..5", L"bad value for min-period: expected milliseconds, e.g. 3 or 2.5"},
        {L"capture=Sine", L"bad value for capture: expected silence, sine, wav or loopback"},
        {L"sine-hz=1e3", L"bad value for sine-hz: expected a frequency in Hz"},
        {L"sine-level=.", L"bad value for sine-level: expected a level from 0 to 1"},
        {L"loopback-delay=-1", L"bad value for loopback-delay: expected frames or device"},
        {L"silent-flag=", L"bad value for silent-flag: expected 0 or 1"},
        {L"render=loopback", L"bad value for render: expected discard or wav"},
        {L"late=1001", L"bad value for late: expected milliseconds up to 1000"},
        {L"fault-stall=5", L"bad value for fault-stall: expected SEQUENCE:VALUE"},
        {L"fault-getbuffer=1:100001", L"bad value for fault-getbuffer: expected SEQUENCE:VALUE"},
        {L"fault-disconnect=4294967296:1", L"bad value for fault-disconnect: expected SEQUENCE:VALUE"},
    };
    for (const Bad& b : bad) {
        DeviceConfig d;
        d.id = L"t1";
        const auto before = Settings(d);
        std::wstring error;
        EXPECT_FALSE(ApplySetting(&d, b.setting, &error)) << b.setting;
        EXPECT_EQ(error, b.error) << b.setting;
        EXPECT_EQ(Settings(d), before) << b.setting;
    }
}

TEST(DeviceConfigTest, ValidationRejectsValuesThatWouldBreakTheDevicePath) {
    struct Case {
        const wchar_t* setting;
    } cases[] = {
        {L"vendor=VID.2B7E"}, {L"product=PID\\01A3"},
        {L"vendor="},         {L"instance=7.1"},
        {L"instance=a\\b"},   {L"name="},
        {L"rates=100"},       {L"rates=1,2,3,4,5,6,7,8,9"},
        {L"min-period=0"},    {L"min-period=501"},
        {L"sine-level=2"},    {L"capture=wav"},
        {L"render=wav"},      {L"loopback-delay=100000"},
    };
    for (const Case& c : cases) {
        DeviceConfig d;
        d.id = L"t1";
        std::wstring error;
        if (!ApplySetting(&d, c.setting, &error)) continue;  // refused already
        EXPECT_FALSE(Validate(d, &error)) << c.setting;
    }
    DeviceConfig d;
    for (const wchar_t* id : {L"", L"has space", L"a/b", L"123456789012345678901234567890123"}) {
        d.id = id;
        EXPECT_FALSE(Validate(d, nullptr)) << id;
    }
    d.id = std::wstring(L"a_b-9");
    d.name = std::wstring(255, L'x');
    EXPECT_TRUE(Validate(d, nullptr));
    d.name = std::wstring(256, L'x');
    EXPECT_FALSE(Validate(d, nullptr));
}

// A simulator following the machine-wide configuration hears of a change at
// once, and again after each time it asks anew; only changes after it asked
// count. (Writes the generation counter of this prefix's configuration, as
// every change does; the key is made for the test when absent and removed
// again.)
TEST(ConfigWatchTest, AChangeOfTheConfigurationSetsTheEventOnceAskedAgain) {
    UniqueRegKey key;
    DWORD disposition = 0;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kConfigKey, 0, nullptr, 0, KEY_READ | KEY_WRITE | KEY_WOW64_64KEY,
                              nullptr, key.put(), &disposition),
              ERROR_SUCCESS);
    auto bump = [&] {
        const DWORD g = ReadGeneration() + 1;
        ASSERT_EQ(
            RegSetValueExW(key.get(), kGenerationValue, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&g), sizeof g),
            ERROR_SUCCESS);
    };
    bump();  // before anyone asked: not heard
    ConfigWatch watch;
    ASSERT_TRUE(watch.Watch());
    EXPECT_EQ(WaitForSingleObject(watch.event(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    for (int round = 0; round < 2; ++round) {
        bump();
        EXPECT_EQ(WaitForSingleObject(watch.event(), 5000), static_cast<DWORD>(WAIT_OBJECT_0)) << round;
        EXPECT_EQ(WaitForSingleObject(watch.event(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << round;
        ASSERT_TRUE(watch.Watch());
    }
    key.reset();
    if (disposition == REG_CREATED_NEW_KEY) {
        UniqueRegKey software;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE", 0, KEY_ALL_ACCESS | KEY_WOW64_64KEY, software.put()),
                  ERROR_SUCCESS);
        RegDeleteTreeW(software.get(), L"krtvdev");
    }
}

}  // namespace
}  // namespace krt::vdev
