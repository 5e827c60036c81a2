// krtvdev.exe and krtvdev.dll used the way a person or a script uses them:
// install, plug, and then a program that only knows the documented MMDevice
// API (this test process) finds the device through CoCreateInstance.
#include "tools/virtual_device/class_registration.h"
#include "tools/virtual_device/vdev.h"
#include "shared/registry_value.h"
#include "shared/win_raii.h"
#include "tests/support/run_process.h"
#include "tests/support/test_paths.h"

#include <audioclient.h>
#include <audiopolicy.h>
#include <functiondiscoverykeys_devpkey.h>
#include <gtest/gtest.h>
#include <mmdeviceapi.h>
#include <wrl/client.h>

#include <atomic>
#include <string>
#include <vector>

namespace krt::vdev {
namespace {

using Microsoft::WRL::ComPtr;

// The default exit code matches none of the codes the tests expect (0 to 3), so a tool that could
// not be started fails the check on its exit code instead of passing for success.
struct RunResult {
    DWORD exitCode = 0xFFFFFFFF;
    std::string out;
    std::string err;
};

// Runs krtvdev.exe with the given arguments and collects its output.
RunResult Krtvdev(const std::wstring& args) {
    RunResult r;
    test::CapturedProcess tool;
    // The program path is quoted so that spaces in it do not split it. `args` is appended as it
    // stands, so a caller quotes its own arguments, as in `plug "bad id"`.
    if (!tool.Start(L"\"" + test::BinPath(L"krtvdev.exe") + L"\" " + args, /*errorsApart=*/true)) return r;
    tool.Wait(60000);
    r.exitCode = tool.exitCode();
    r.out = tool.out();
    r.err = tool.err();
    return r;
}

// Splits at each newline and drops the newline itself. "a\nb" and "a\nb\n" both give two lines,
// "a\n\nb" gives three with an empty one in the middle, and empty text gives none, so the size of
// the result is the number of lines printed.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        // Without a further newline `nl` is npos; the count is then still larger than what
        // remains, and substr stops at the end of the text.
        lines.push_back(text.substr(start, nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    return lines;
}

// Keeps the low byte of each character: exact for ASCII such as arguments and endpoint ids, lossy
// for anything else.
std::string Narrow(const std::wstring& w) {
    std::string s;
    for (wchar_t c : w) s += static_cast<char>(c);
    return s;
}

// Uses EXPECT rather than ASSERT because ASSERT can only return from a void function.
std::wstring StringProperty(IMMDevice* d, const PROPERTYKEY& key) {
    ComPtr<IPropertyStore> store;
    EXPECT_EQ(d->OpenPropertyStore(STGM_READ, &store), S_OK);
    PROPVARIANT v;
    PropVariantInit(&v);
    EXPECT_EQ(store->GetValue(key, &v), S_OK);
    // The text is copied before PropVariantClear frees it. A value of another type becomes a
    // placeholder that shows up in the failed comparison.
    std::wstring s = v.vt == VT_LPWSTR ? v.pwszVal : L"<not a string>";
    PropVariantClear(&v);
    return s;
}

// Every test starts from a machine without the simulator and leaves it so.
class VdevSystemTest : public ::testing::Test {
protected:
    // Records both registrations for TearDown to compare with. A fatal failure here skips the test
    // body but not TearDown, so its uninstall still runs.
    void SetUp() override {
        original64_ = RegisteredServer(true);
        original32_ = RegisteredServer(false);
        ASSERT_EQ(original64_.find(L"krtvdev"), std::wstring::npos) << "a previous run left the simulator installed";
    }
    void TearDown() override {
        // The exit code is not checked, because this also runs after tests that never installed or
        // that have uninstalled already. The comparisons below decide.
        Krtvdev(L"uninstall");
        EXPECT_EQ(RegisteredServer(true), original64_);
        EXPECT_EQ(RegisteredServer(false), original32_);
    }
    std::wstring original64_, original32_;
};

TEST_F(VdevSystemTest, HelpBadArgumentsAndUnknownDevicesGiveReliableExitCodes) {
    RunResult help = Krtvdev(L"--help");
    EXPECT_EQ(help.exitCode, 0u);
    EXPECT_NE(help.out.find("usage: krtvdev"), std::string::npos);
    EXPECT_EQ(Krtvdev(L"plug --help").exitCode, 0u);
    EXPECT_NE(Krtvdev(L"help set").out.find("rounding="), std::string::npos);

    struct Case {
        const wchar_t* args;
        DWORD code;
        const char* message;
    } cases[] = {
        {L"", 2, "no command"},
        {L"frobnicate", 2, "unknown command"},
        {L"plug t1 colour=red", 2, "unknown setting"},
        {L"plug t1 --name", 2, "missing value"},
        {L"plug t1 vendor=VID.1", 2, "vendor"},
        {L"plug \"bad id\"", 2, "id must be"},
        {L"unplug", 2, "--all"},
        {L"unplug nosuch", 3, "no device 'nosuch'"},
        {L"set nosuch name=x", 3, "no device"},
        {L"show nosuch", 3, "no device"},
        {L"list extra", 2, "unexpected"},
        {L"install --dll64 Z:\\nonexistent\\krtvdev.dll", 1, "no such file"},
        // A fault's value is judged before its device is looked for.
        {L"fault", 2, "name a device"},
        {L"fault nosuch", 2, "name a fault"},
        {L"fault nosuch explode", 2, "unknown fault 'explode'"},
        {L"fault nosuch disconnect 6", 2, "disconnect reasons are"},
        {L"fault nosuch disconnect device-removal", 3, "no device 'nosuch'"},
        {L"fault nosuch stall", 2, "stall needs a time"},
        {L"fault nosuch getbuffer-fail 0", 2, "getbuffer-fail takes a number from 1 to 100000"},
        {L"fault nosuch getbuffer-fail", 3, "no device"},
        {L"fault nosuch late", 2, "late needs a value"},
        {L"fault nosuch late 1001", 2, "bad value for late"},
        {L"fault nosuch one-rate 48000", 3, "no device"},
        {L"fault nosuch unplug now", 2, "unplug takes no value"},
        {L"fault nosuch unplug 1 2", 2, "unexpected argument '2'"},
    };
    for (const Case& c : cases) {
        RunResult r = Krtvdev(c.args);
        EXPECT_EQ(r.exitCode, c.code) << Narrow(c.args);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << Narrow(c.args) << ": " << r.err;
        EXPECT_TRUE(r.out.empty()) << Narrow(c.args);
    }
    // Refusing a command changed nothing.
    EXPECT_TRUE(Krtvdev(L"list --all").out.empty());
}

// Follows two devices from the command line to the API and back: t1 is plugged with defaults, t2
// with its own vendor and name. Names, registry paths and the output of `list` must then agree.
TEST_F(VdevSystemTest, InstalledAndPluggedDeviceIsFoundThroughTheDocumentedApi) {
    ASSERT_EQ(Krtvdev(L"install").exitCode, 0u);
    EXPECT_NE(RegisteredServer(true).find(L"krtvdev.dll"), std::wstring::npos);
    RunResult plug = Krtvdev(L"plug t1");
    ASSERT_EQ(plug.exitCode, 0u) << plug.err;
    // Covers both ways to write an option, value after a space and value after "=". The quotes
    // enclose the whole second option because its value contains a space.
    ASSERT_EQ(Krtvdev(L"plug t2 --vendor VID_1234 \"--name=Other Device\"").exitCode, 0u);

    ScopedComInit com;
    ComPtr<IMMDeviceEnumerator> e;
    ASSERT_EQ(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&e)), S_OK);
    // The module being loaded in this process shows that CoCreateInstance reached the simulator
    // and not the system's enumerator.
    EXPECT_NE(GetModuleHandleW(L"krtvdev.dll"), nullptr);

    ComPtr<IMMDeviceCollection> renders;
    ASSERT_EQ(e->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, &renders), S_OK);
    UINT count = 0;
    renders->GetCount(&count);
    // Fatal, because `paths[0]` and `paths[1]` are indexed below.
    ASSERT_EQ(count, 2u);
    std::vector<std::wstring> names, paths;
    for (UINT i = 0; i < count; ++i) {
        ComPtr<IMMDevice> d;
        ASSERT_EQ(renders->Item(i, &d), S_OK);
        names.push_back(StringProperty(d.Get(), PKEY_DeviceInterface_FriendlyName));
        std::wstring guid = StringProperty(d.Get(), PKEY_AudioEndpoint_GUID);
        // The endpoint's GUID is also the name of its registry key, so the path is read from the
        // registry directly. KEY_WOW64_64KEY selects the 64-bit view whatever the bitness of this
        // test.
        std::wstring key =
            L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render\\" + guid + L"\\Properties";
        wchar_t value[256];
        ASSERT_EQ(ReadStringValue(HKEY_LOCAL_MACHINE, key.c_str(), L"{b3f8fa53-0004-438e-9003-51a46e139bfc},2", value,
                                  256, KEY_WOW64_64KEY),
                  RegRead::Ok);
        paths.push_back(value);
    }
    EXPECT_EQ(names, (std::vector<std::wstring>{L"KORU T Series", L"Other Device"}));
    // `rfind(prefix, 0) == 0` means "starts with"; what follows the last backslash is left open.
    // The vendor given for t2 replaces only the VID part, while PID_01A3 and MI_00 stay as they
    // are for t1.
    EXPECT_EQ(paths[0].rfind(L"{1}.USB\\VID_2B7E&PID_01A3&MI_00\\", 0), 0u) << paths[0];
    EXPECT_EQ(paths[1].rfind(L"{1}.USB\\VID_1234&PID_01A3&MI_00\\", 0), 0u) << paths[1];

    // The capture endpoint of the same device carries the same device path.
    ComPtr<IMMDevice> capture;
    // With two devices plugged, the default capture endpoint is expected to be that of t1, which
    // is why its path is compared with `paths[0]`.
    ASSERT_EQ(e->GetDefaultAudioEndpoint(eCapture, eConsole, &capture), S_OK);
    std::wstring guid = StringProperty(capture.Get(), PKEY_AudioEndpoint_GUID);
    wchar_t value[256];
    ASSERT_EQ(ReadStringValue(HKEY_LOCAL_MACHINE,
                              (L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Capture\\" + guid +
                               L"\\Properties")
                                  .c_str(),
                              L"{b3f8fa53-0004-438e-9003-51a46e139bfc},2", value, 256, KEY_WOW64_64KEY),
              RegRead::Ok);
    EXPECT_EQ(paths[0], value);

    // What list prints is what the API shows.
    std::vector<std::string> lines = Lines(Krtvdev(L"list").out);
    ASSERT_EQ(lines.size(), 2u);
    // `list` prints tab-separated fields, and its path lacks the "{1}." that precedes it in the
    // registry value.
    EXPECT_EQ(lines[0].rfind("t1\tplugged\tKORU T Series\tUSB\\VID_2B7E&PID_01A3&MI_00\\", 0), 0u) << lines[0];
    LPWSTR id = nullptr;
    capture->GetId(&id);
    EXPECT_NE(lines[0].find(Narrow(id)), std::string::npos);
    CoTaskMemFree(id);
}

// The enumerator and the callback exist before the first plug, so every change made by the tool
// has to reach objects that are already live in this process.
TEST_F(VdevSystemTest, ChangesFromAnotherProcessReachARunningEnumerator) {
    ASSERT_EQ(Krtvdev(L"install").exitCode, 0u);
    ScopedComInit com;
    ComPtr<IMMDeviceEnumerator> e;
    ASSERT_EQ(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&e)), S_OK);

    // Lives on the stack, so the reference counts are fixed numbers and nothing deletes it. It
    // must be unregistered before it goes out of scope.
    struct Client final : IMMNotificationClient {
        // Manual-reset: it stays set once signalled, so a notification that arrives before the
        // wait begins is not lost.
        UniqueHandle removed{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
        std::wstring unpluggedId;
        STDMETHODIMP QueryInterface(REFIID, void** out) override {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        STDMETHODIMP_(ULONG) AddRef() override { return 2; }
        STDMETHODIMP_(ULONG) Release() override { return 1; }
        STDMETHODIMP OnDeviceStateChanged(LPCWSTR id, DWORD state) override {
            // The plug may report state changes too; only the unplugged state may release the
            // wait.
            if (state == DEVICE_STATE_UNPLUGGED) {
                unpluggedId = id;
                SetEvent(removed.get());
            }
            return S_OK;
        }
        STDMETHODIMP OnDeviceAdded(LPCWSTR) override { return S_OK; }
        STDMETHODIMP OnDeviceRemoved(LPCWSTR) override { return S_OK; }
        STDMETHODIMP OnDefaultDeviceChanged(EDataFlow, ERole, LPCWSTR) override { return S_OK; }
        STDMETHODIMP OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }
    } client;
    ASSERT_EQ(e->RegisterEndpointNotificationCallback(&client), S_OK);

    ComPtr<IMMDeviceCollection> c;
    // Starts at a value other than 0, so that a GetCount that writes nothing cannot pass for an
    // empty list.
    UINT count = 9;
    ASSERT_EQ(e->EnumAudioEndpoints(eAll, DEVICE_STATE_ACTIVE, &c), S_OK);
    c->GetCount(&count);
    EXPECT_EQ(count, 0u);

    ASSERT_EQ(Krtvdev(L"plug t1").exitCode, 0u);
    ASSERT_EQ(e->EnumAudioEndpoints(eAll, DEVICE_STATE_ACTIVE, &c), S_OK);
    c->GetCount(&count);
    // One device counts twice under eAll: a render and a capture endpoint.
    EXPECT_EQ(count, 2u);
    ComPtr<IMMDevice> render;
    // Fetched while the device is plugged, so that the state of an object held across the unplug
    // can be checked below.
    ASSERT_EQ(e->GetDefaultAudioEndpoint(eRender, eConsole, &render), S_OK);

    ASSERT_EQ(Krtvdev(L"unplug t1").exitCode, 0u);
    ASSERT_EQ(WaitForSingleObject(client.removed.get(), 10000), WAIT_OBJECT_0);
    DWORD state = 0;
    render->GetState(&state);
    EXPECT_EQ(state, static_cast<DWORD>(DEVICE_STATE_UNPLUGGED));
    // An unplugged device leaves the plain list but is remembered under `--all` until `--forget`
    // removes it.
    EXPECT_TRUE(Krtvdev(L"list").out.empty());
    EXPECT_NE(Krtvdev(L"list --all").out.find("t1\tunplugged"), std::string::npos);

    ASSERT_EQ(Krtvdev(L"unplug t1 --forget").exitCode, 0u);
    EXPECT_TRUE(Krtvdev(L"list --all").out.empty());
    EXPECT_EQ(e->UnregisterEndpointNotificationCallback(&client), S_OK);
}

TEST_F(VdevSystemTest, UninstallRestoresTheSystemEnumeratorAndForgetsDevices) {
    ASSERT_EQ(Krtvdev(L"install").exitCode, 0u);
    ASSERT_EQ(Krtvdev(L"install").exitCode, 0u);  // twice: the saved original must survive
    ASSERT_EQ(Krtvdev(L"plug t1").exitCode, 0u);
    std::wstring key = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\Render\\";
    std::vector<std::string> lines = Lines(Krtvdev(L"list").out);
    // Shows that the device was there, so that the empty list after the uninstall means something.
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_EQ(Krtvdev(L"uninstall").exitCode, 0u);
    // Checked here as well as in TearDown, which runs another uninstall first and could hide a
    // fault of this one.
    EXPECT_EQ(RegisteredServer(true), original64_);
    EXPECT_EQ(RegisteredServer(false), original32_);
    EXPECT_TRUE(Krtvdev(L"list --all").out.empty());
    // Only the id is set: the test relies on the endpoint's GUID following from the id alone, so
    // that the key can be named after the device is forgotten.
    DeviceConfig t1;
    t1.id = L"t1";
    UniqueRegKey gone;
    EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, (key + t1.EndpointGuid(false)).c_str(), 0, KEY_READ | KEY_WOW64_64KEY,
                            gone.put()),
              ERROR_SUCCESS);
}

// Held by value in RunningStream, so its reference counts are fixed numbers too and never free it.
// Whoever registers it must unregister it while it still exists.
class Sink final : public IAudioSessionEvents {
public:
    STDMETHODIMP QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP OnDisplayNameChanged(LPCWSTR, LPCGUID) override { return S_OK; }
    STDMETHODIMP OnIconPathChanged(LPCWSTR, LPCGUID) override { return S_OK; }
    STDMETHODIMP OnSimpleVolumeChanged(float, BOOL, LPCGUID) override { return S_OK; }
    STDMETHODIMP OnChannelVolumeChanged(DWORD, float*, DWORD, LPCGUID) override { return S_OK; }
    STDMETHODIMP OnGroupingParamChanged(LPCGUID, LPCGUID) override { return S_OK; }
    STDMETHODIMP OnStateChanged(AudioSessionState) override { return S_OK; }
    STDMETHODIMP OnSessionDisconnected(AudioSessionDisconnectReason r) override {
        // Stored before the event is set, so a thread released by the event reads the reason that
        // belongs to it.
        reason = r;
        SetEvent(disconnected.get());
        return S_OK;
    }
    // -1 is no disconnect reason; the enumeration begins at 0 with DisconnectReasonDeviceRemoval,
    // so 0 could not stand for "none yet".
    std::atomic<int> reason{-1};
    UniqueHandle disconnected{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
};

// A running exclusive render stream in this process, on the installed simulator.
struct RunningStream {
    ComPtr<IAudioClient> client;
    ComPtr<IAudioRenderClient> render;
    ComPtr<IAudioSessionControl> session;
    UniqueHandle event{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    Sink sink;

    // An ASSERT in here returns only from Open, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    void Open(IMMDeviceEnumerator* e) {
        ComPtr<IMMDevice> d;
        ASSERT_EQ(e->GetDefaultAudioEndpoint(eRender, eConsole, &d), S_OK);
        ASSERT_EQ(d->Activate(__uuidof(IAudioClient), CLSCTX_INPROC_SERVER, nullptr, &client), S_OK);
        // Two channels of 16 bits make a frame of 4 bytes, and 48000 frames of 4 bytes make 192000
        // bytes per second.
        WAVEFORMATEX f = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
        // Durations are in units of 100 ns: 100000 is 10 ms, or 480 frames at 48000 Hz. Exclusive
        // event-driven mode requires buffer duration and period to be equal.
        ASSERT_EQ(client->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 100000, 100000, &f,
                                     nullptr),
                  S_OK);
        // An event-driven stream needs its event handle before Start, which fails without one.
        ASSERT_EQ(client->SetEventHandle(event.get()), S_OK);
        ASSERT_EQ(client->GetService(IID_PPV_ARGS(&render)), S_OK);
        ASSERT_EQ(client->GetService(IID_PPV_ARGS(&session)), S_OK);
        ASSERT_EQ(session->RegisterAudioSessionNotification(&sink), S_OK);
        ASSERT_EQ(client->Start(), S_OK);
        // The first buffer event shows that the stream is really running, so a later disconnect
        // hits a live stream.
        ASSERT_EQ(WaitForSingleObject(event.get(), 2000), WAIT_OBJECT_0);
    }
    ~RunningStream() {
        // `session` is null when Open stopped early. The members go only after this body, so the
        // sink is still whole while it is unregistered.
        if (session) session->UnregisterAudioSessionNotification(&sink);
    }
};

TEST_F(VdevSystemTest, UnplugFromAnotherProcessDisconnectsARunningStream) {
    ASSERT_EQ(Krtvdev(L"install").exitCode, 0u);
    ASSERT_EQ(Krtvdev(L"plug t1").exitCode, 0u);
    ScopedComInit com;
    ComPtr<IMMDeviceEnumerator> e;
    ASSERT_EQ(CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&e)), S_OK);
    {
        // The scope ends the dead stream before the device is plugged again.
        RunningStream s;
        ASSERT_NO_FATAL_FAILURE(s.Open(e.Get()));
        ASSERT_EQ(Krtvdev(L"unplug t1").exitCode, 0u);
        ASSERT_EQ(WaitForSingleObject(s.sink.disconnected.get(), 10000), WAIT_OBJECT_0);
        EXPECT_EQ(s.sink.reason, DisconnectReasonDeviceRemoval);
        BYTE* data = nullptr;
        // The interfaces obtained before the unplug stay valid to call but must refuse further
        // work; 480 frames is the full buffer that Open asked for.
        EXPECT_EQ(s.render->GetBuffer(480, &data), AUDCLNT_E_DEVICE_INVALIDATED);
        EXPECT_EQ(s.client->Start(), AUDCLNT_E_DEVICE_INVALIDATED);
        EXPECT_TRUE(Krtvdev(L"list").out.empty());
    }
    // Plugged again, it streams again; a fault from another process reaches the new stream.
    ASSERT_EQ(Krtvdev(L"plug t1").exitCode, 0u);
    // Opened through the same enumerator, which must therefore offer the device again after the
    // replug.
    RunningStream s;
    ASSERT_NO_FATAL_FAILURE(s.Open(e.Get()));
    RunResult r = Krtvdev(L"fault t1 disconnect format-changed");
    ASSERT_EQ(r.exitCode, 0u) << r.err;
    ASSERT_EQ(WaitForSingleObject(s.sink.disconnected.get(), 10000), WAIT_OBJECT_0);
    EXPECT_EQ(s.sink.reason, DisconnectReasonFormatChanged);
    // `fault` keeps to the same codes: 2 for a kind it does not know, 3 for an unknown device.
    EXPECT_EQ(Krtvdev(L"fault t1 explode").exitCode, 2u);
    EXPECT_EQ(Krtvdev(L"fault nosuch stall 10").exitCode, 3u);
}

}  // namespace
}  // namespace krt::vdev
