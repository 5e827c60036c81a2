// The device model through the in-process seam: the test only calls the
// documented MMDevice API, as product code does, after plugging devices with
// LocalDevices.
#include "tools/virtual_device/config_store.h"
#include "tools/virtual_device/vdev.h"
#include "shared/registry_value.h"
#include "shared/win_raii.h"

#include <functiondiscoverykeys_devpkey.h>
#include <gtest/gtest.h>
#include <mmdeviceapi.h>
#include <wrl/client.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace krt::vdev {
namespace {

using Microsoft::WRL::ComPtr;

ComPtr<IMMDeviceEnumerator> CreateEnumerator() {
    ComPtr<IMMDeviceEnumerator> e;
    HRESULT hr =
        CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(e.GetAddressOf()));
    EXPECT_EQ(hr, S_OK);
    return e;
}

std::vector<std::wstring> Ids(IMMDeviceEnumerator* e, EDataFlow flow, DWORD mask) {
    std::vector<std::wstring> ids;
    ComPtr<IMMDeviceCollection> c;
    EXPECT_EQ(e->EnumAudioEndpoints(flow, mask, &c), S_OK);
    if (!c) return ids;
    UINT n = 0;
    EXPECT_EQ(c->GetCount(&n), S_OK);
    for (UINT i = 0; i < n; ++i) {
        ComPtr<IMMDevice> d;
        EXPECT_EQ(c->Item(i, &d), S_OK);
        LPWSTR id = nullptr;
        EXPECT_EQ(d->GetId(&id), S_OK);
        ids.push_back(id);
        CoTaskMemFree(id);
    }
    ComPtr<IMMDevice> beyond;
    EXPECT_EQ(c->Item(n, &beyond), E_INVALIDARG);
    return ids;
}

std::wstring StringProperty(IMMDevice* d, const PROPERTYKEY& key) {
    ComPtr<IPropertyStore> store;
    EXPECT_EQ(d->OpenPropertyStore(STGM_READ, &store), S_OK);
    PROPVARIANT v;
    PropVariantInit(&v);
    EXPECT_EQ(store->GetValue(key, &v), S_OK);
    std::wstring s = v.vt == VT_LPWSTR ? v.pwszVal : L"<not a string>";
    PropVariantClear(&v);
    return s;
}

// The device path the way discovery reads it: from the endpoint's registry
// properties in the 64-bit view.
std::wstring RegistryPathValue(bool capture, const std::wstring& guid) {
    std::wstring key = std::wstring(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\") +
                       (capture ? L"Capture\\" : L"Render\\") + guid + L"\\Properties";
    wchar_t buf[256];
    if (ReadStringValue(HKEY_LOCAL_MACHINE, key.c_str(), L"{b3f8fa53-0004-438e-9003-51a46e139bfc},2", buf, 256,
                        KEY_WOW64_64KEY) != RegRead::Ok)
        return L"<missing>";
    return buf;
}

DeviceConfig Device(const wchar_t* id) {
    DeviceConfig d;
    d.id = id;
    return d;
}

class Recorder final : public IMMNotificationClient {
public:
    Recorder() : changed_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
        if (iid == __uuidof(IUnknown) || iid == __uuidof(IMMNotificationClient)) {
            *out = static_cast<IMMNotificationClient*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override { return --refs_; }  // lives on the test's stack
    STDMETHODIMP OnDeviceStateChanged(LPCWSTR id, DWORD state) override {
        return Add(L"state " + std::wstring(id) + L" " + StateName(state));
    }
    STDMETHODIMP OnDeviceAdded(LPCWSTR id) override { return Add(L"added " + std::wstring(id)); }
    STDMETHODIMP OnDeviceRemoved(LPCWSTR id) override { return Add(L"removed " + std::wstring(id)); }
    STDMETHODIMP OnDefaultDeviceChanged(EDataFlow flow, ERole role, LPCWSTR id) override {
        if (role != eConsole) return S_OK;
        return Add(std::wstring(L"default ") + (flow == eRender ? L"render " : L"capture ") + (id ? id : L"none"));
    }
    STDMETHODIMP OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) override { return S_OK; }

    std::vector<std::wstring> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::move(events_);
    }
    bool OnOtherThread() const { return otherThread_; }
    long refs() const { return refs_; }

private:
    HRESULT Add(std::wstring e) {
        std::lock_guard<std::mutex> lock(mutex_);
        events_.push_back(std::move(e));
        if (GetCurrentThreadId() != owner_) otherThread_ = true;
        SetEvent(changed_.get());
        return S_OK;
    }
    std::atomic<long> refs_{1};
    std::mutex mutex_;
    std::vector<std::wstring> events_;
    UniqueHandle changed_;
    DWORD owner_ = GetCurrentThreadId();
    bool otherThread_ = false;
};

class VdevModelTest : public ::testing::TestWithParam<DWORD> {
protected:
    ScopedComInit com_{GetParam()};
    LocalDevices devices_;
};

TEST_P(VdevModelTest, PluggedDeviceShowsOneRenderAndOneCaptureEndpoint) {
    ASSERT_EQ(devices_.registration(), S_OK);
    DeviceConfig t1 = Device(L"t1");
    ASSERT_TRUE(devices_.Plug(t1));
    auto e = CreateEnumerator();
    ASSERT_TRUE(e);

    EXPECT_EQ(Ids(e.Get(), eRender, DEVICE_STATE_ACTIVE), std::vector<std::wstring>{t1.EndpointId(false)});
    EXPECT_EQ(Ids(e.Get(), eCapture, DEVICE_STATE_ACTIVE), std::vector<std::wstring>{t1.EndpointId(true)});
    EXPECT_EQ(Ids(e.Get(), eAll, DEVICE_STATEMASK_ALL),
              (std::vector<std::wstring>{t1.EndpointId(false), t1.EndpointId(true)}));

    for (bool capture : {false, true}) {
        ComPtr<IMMDevice> d;
        ASSERT_EQ(e->GetDevice(t1.EndpointId(capture).c_str(), &d), S_OK);
        DWORD state = 0;
        EXPECT_EQ(d->GetState(&state), S_OK);
        EXPECT_EQ(state, static_cast<DWORD>(DEVICE_STATE_ACTIVE));
        ComPtr<IMMEndpoint> ep;
        ASSERT_EQ(d.As(&ep), S_OK);
        EDataFlow flow;
        EXPECT_EQ(ep->GetDataFlow(&flow), S_OK);
        EXPECT_EQ(flow, capture ? eCapture : eRender);

        std::wstring guid = StringProperty(d.Get(), PKEY_AudioEndpoint_GUID);
        EXPECT_EQ(guid, t1.EndpointGuid(capture));
        EXPECT_EQ(StringProperty(d.Get(), PKEY_DeviceInterface_FriendlyName), L"KORU T Series");
        EXPECT_EQ(StringProperty(d.Get(), PKEY_Device_FriendlyName),
                  capture ? L"Microphone (KORU T Series)" : L"Speakers (KORU T Series)");
        // Both endpoints of one device carry the same device path.
        EXPECT_EQ(RegistryPathValue(capture, guid), L"{1}." + t1.DevicePath());
    }
}

TEST_P(VdevModelTest, EnumeratorAnswersErrorsAsWindowsDoes) {
    ASSERT_TRUE(devices_.Plug(Device(L"t1")));
    auto e = CreateEnumerator();
    ComPtr<IMMDevice> d;
    ComPtr<IMMDeviceCollection> c;
    EXPECT_EQ(e->GetDevice(nullptr, &d), E_POINTER);
    EXPECT_EQ(e->GetDevice(L"not an endpoint id", &d), E_INVALIDARG);
    EXPECT_EQ(e->GetDevice(L"", &d), E_INVALIDARG);
    EXPECT_EQ(e->GetDevice(L"{0.0.0.00000000}.{00000000-0000-0000-0000-000000000000}", &d), E_NOTFOUND);
    EXPECT_FALSE(d);
    EXPECT_EQ(e->EnumAudioEndpoints(static_cast<EDataFlow>(7), DEVICE_STATE_ACTIVE, &c), E_INVALIDARG);
    EXPECT_EQ(e->EnumAudioEndpoints(eRender, 0x10, &c), E_INVALIDARG);
    EXPECT_EQ(e->EnumAudioEndpoints(eRender, DEVICE_STATE_ACTIVE, nullptr), E_POINTER);
    EXPECT_EQ(e->GetDefaultAudioEndpoint(eAll, eConsole, &d), E_INVALIDARG);
    EXPECT_EQ(e->GetDefaultAudioEndpoint(eRender, static_cast<ERole>(9), &d), E_INVALIDARG);

    ComPtr<IMMDevice> dev;
    ASSERT_EQ(e->GetDefaultAudioEndpoint(eRender, eMultimedia, &dev), S_OK);
    ComPtr<IPropertyStore> store;
    EXPECT_EQ(dev->OpenPropertyStore(0x1234, &store), E_INVALIDARG);
    ASSERT_EQ(dev->OpenPropertyStore(STGM_READ, &store), S_OK);
    PROPVARIANT v;
    PropVariantInit(&v);
    const PROPERTYKEY unknown = {{0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}}, 77};
    EXPECT_EQ(store->GetValue(unknown, &v), S_OK);  // absent: empty, not an error
    EXPECT_EQ(v.vt, VT_EMPTY);
    EXPECT_EQ(store->SetValue(PKEY_Device_FriendlyName, v), STG_E_ACCESSDENIED);
}

TEST_P(VdevModelTest, StateMaskAndDefaultFollowEndpointStates) {
    DeviceConfig t1 = Device(L"t1");
    t1.captureState = kStateDisabled;
    DeviceConfig t2 = Device(L"t2");
    ASSERT_TRUE(devices_.Plug(t1));
    ASSERT_TRUE(devices_.Plug(t2));
    auto e = CreateEnumerator();
    EXPECT_EQ(Ids(e.Get(), eCapture, DEVICE_STATE_ACTIVE), std::vector<std::wstring>{t2.EndpointId(true)});
    EXPECT_EQ(Ids(e.Get(), eCapture, DEVICE_STATE_DISABLED), std::vector<std::wstring>{t1.EndpointId(true)});
    EXPECT_EQ(Ids(e.Get(), eRender, DEVICE_STATE_ACTIVE),
              (std::vector<std::wstring>{t1.EndpointId(false), t2.EndpointId(false)}));

    auto defaultId = [&](EDataFlow flow) {
        ComPtr<IMMDevice> d;
        HRESULT hr = e->GetDefaultAudioEndpoint(flow, eConsole, &d);
        if (FAILED(hr)) return std::wstring(L"none");
        LPWSTR id = nullptr;
        d->GetId(&id);
        std::wstring s = id;
        CoTaskMemFree(id);
        return s;
    };
    EXPECT_EQ(defaultId(eRender), t1.EndpointId(false));
    EXPECT_EQ(defaultId(eCapture), t2.EndpointId(true));

    ASSERT_TRUE(devices_.Unplug(L"t1"));
    EXPECT_EQ(defaultId(eRender), t2.EndpointId(false));
    EXPECT_EQ(Ids(e.Get(), eRender, DEVICE_STATE_UNPLUGGED), std::vector<std::wstring>{t1.EndpointId(false)});
    // An unplugged endpoint is still known: GetDevice finds it in its new state.
    ComPtr<IMMDevice> gone;
    ASSERT_EQ(e->GetDevice(t1.EndpointId(false).c_str(), &gone), S_OK);
    DWORD state = 0;
    gone->GetState(&state);
    EXPECT_EQ(state, static_cast<DWORD>(DEVICE_STATE_UNPLUGGED));

    ASSERT_TRUE(devices_.Unplug(L"t2"));
    EXPECT_EQ(defaultId(eRender), L"none");
    ComPtr<IMMDevice> none;
    EXPECT_EQ(e->GetDefaultAudioEndpoint(eCapture, eConsole, &none), E_NOTFOUND);

    ASSERT_TRUE(devices_.Remove(L"t1"));
    EXPECT_EQ(e->GetDevice(t1.EndpointId(false).c_str(), &gone), E_NOTFOUND);
    EXPECT_EQ(RegistryPathValue(false, t1.EndpointGuid(false)), L"<missing>");
}

TEST_P(VdevModelTest, ForeignAndMisspelledDevicesAreSimulatedAsGiven) {
    std::wstring error;
    DeviceConfig foreign = Device(L"foreign");
    ASSERT_TRUE(ApplySetting(&foreign, L"vendor=VID_1234", &error));
    DeviceConfig lower = Device(L"lower");
    ASSERT_TRUE(ApplySetting(&lower, L"vendor=vid_2b7e", &error));
    ASSERT_TRUE(ApplySetting(&lower, L"bus=usb", &error));
    DeviceConfig raw = Device(L"raw");
    ASSERT_TRUE(ApplySetting(&raw, L"path-value=no separator here", &error));
    for (const DeviceConfig& d : {foreign, lower, raw}) ASSERT_TRUE(devices_.Plug(d, &error)) << error;
    EXPECT_EQ(RegistryPathValue(false, foreign.EndpointGuid(false)), L"{1}." + foreign.DevicePath());
    EXPECT_EQ(foreign.DevicePath().rfind(L"USB\\VID_1234&PID_01A3&MI_00\\", 0), 0u);
    EXPECT_EQ(RegistryPathValue(true, lower.EndpointGuid(true)).substr(0, 17), L"{1}.usb\\vid_2b7e&");
    EXPECT_EQ(RegistryPathValue(false, raw.EndpointGuid(false)), L"no separator here");

    // Two devices cannot share one device path (they would be one device).
    DeviceConfig twin = Device(L"twin");
    twin.instance = foreign.DevicePath().substr(foreign.DevicePath().rfind(L'\\') + 1);
    twin.vendor = L"VID_1234";
    EXPECT_FALSE(devices_.Plug(twin, &error));
    EXPECT_NE(error.find(L"foreign"), std::wstring::npos);
}

TEST_P(VdevModelTest, NotificationClientsHearPlugAndUnplugOnAnotherThread) {
    auto e = CreateEnumerator();
    Recorder rec;
    ASSERT_EQ(e->RegisterEndpointNotificationCallback(&rec), S_OK);
    DeviceConfig t1 = Device(L"t1");
    ASSERT_TRUE(devices_.Plug(t1));
    devices_.Flush();
    std::vector<std::wstring> expect = {
        L"added " + t1.EndpointId(false),          L"state " + t1.EndpointId(false) + L" active",
        L"added " + t1.EndpointId(true),           L"state " + t1.EndpointId(true) + L" active",
        L"default render " + t1.EndpointId(false), L"default capture " + t1.EndpointId(true),
    };
    EXPECT_EQ(rec.Take(), expect);
    EXPECT_TRUE(rec.OnOtherThread());

    ASSERT_TRUE(devices_.Unplug(L"t1"));
    devices_.Flush();
    expect = {
        L"state " + t1.EndpointId(false) + L" unplugged",
        L"state " + t1.EndpointId(true) + L" unplugged",
        L"default render none",
        L"default capture none",
    };
    EXPECT_EQ(rec.Take(), expect);

    ASSERT_EQ(e->UnregisterEndpointNotificationCallback(&rec), S_OK);
    EXPECT_EQ(e->UnregisterEndpointNotificationCallback(&rec), E_NOTFOUND);
    ASSERT_TRUE(devices_.Plug(t1));
    devices_.Flush();
    EXPECT_TRUE(rec.Take().empty());
    EXPECT_EQ(rec.refs(), 1);  // the model let go of its reference
}

// What each kind of change announces, in the order Windows' clients rely on:
// a state change alone for an endpoint that stays listed, removal after the
// last state, the default moving to the next active device, and a device
// that comes back is added anew.
TEST_P(VdevModelTest, ChangesAnnounceStatesRemovalsAndTheNewDefaultInOrder) {
    auto e = CreateEnumerator();
    Recorder rec;
    DeviceConfig t1 = Device(L"t1"), t2 = Device(L"t2");
    ASSERT_TRUE(devices_.Plug(t1));
    ASSERT_TRUE(devices_.Plug(t2));
    devices_.Flush();
    ASSERT_EQ(e->RegisterEndpointNotificationCallback(&rec), S_OK);

    std::wstring error;
    ASSERT_TRUE(devices_.Set(L"t1", {L"capture-state=disabled"}, &error)) << error;
    devices_.Flush();
    std::vector<std::wstring> expect = {
        L"state " + t1.EndpointId(true) + L" disabled",
        L"default capture " + t2.EndpointId(true),
    };
    EXPECT_EQ(rec.Take(), expect);

    ASSERT_TRUE(devices_.Remove(L"t1"));
    devices_.Flush();
    expect = {
        L"state " + t1.EndpointId(false) + L" unplugged", L"removed " + t1.EndpointId(false),
        L"state " + t1.EndpointId(true) + L" unplugged",  L"removed " + t1.EndpointId(true),
        L"default render " + t2.EndpointId(false),
    };
    EXPECT_EQ(rec.Take(), expect);

    ASSERT_TRUE(devices_.Plug(t1));
    devices_.Flush();
    expect = {
        L"added " + t1.EndpointId(false),
        L"state " + t1.EndpointId(false) + L" active",
        L"added " + t1.EndpointId(true),
        L"state " + t1.EndpointId(true) + L" active",
    };
    EXPECT_EQ(rec.Take(), expect);
    ASSERT_EQ(e->UnregisterEndpointNotificationCallback(&rec), S_OK);
}

TEST_P(VdevModelTest, SetChangesWhatThePropertyStoreAndRegistryShow) {
    ASSERT_TRUE(devices_.Plug(Device(L"t1")));
    std::wstring error;
    ASSERT_TRUE(devices_.Set(L"t1", {L"name=Studio T8", L"product=PID_01A5"}, &error)) << error;
    EXPECT_FALSE(devices_.Set(L"t1", {L"rates=12"}, &error));
    EXPECT_FALSE(devices_.Set(L"nope", {L"name=x"}, &error));
    DeviceConfig now = devices_.List().at(0);
    EXPECT_EQ(now.product, L"PID_01A5");
    auto e = CreateEnumerator();
    ComPtr<IMMDevice> d;
    ASSERT_EQ(e->GetDevice(now.EndpointId(false).c_str(), &d), S_OK);
    EXPECT_EQ(StringProperty(d.Get(), PKEY_DeviceInterface_FriendlyName), L"Studio T8");
    EXPECT_EQ(RegistryPathValue(false, now.EndpointGuid(false)), L"{1}." + now.DevicePath());
}

INSTANTIATE_TEST_SUITE_P(Apartments, VdevModelTest,
                         ::testing::Values(static_cast<DWORD>(COINIT_MULTITHREADED),
                                           static_cast<DWORD>(COINIT_APARTMENTTHREADED)),
                         [](const ::testing::TestParamInfo<DWORD>& info) {
                             return info.param == COINIT_MULTITHREADED ? "Mta" : "Sta";
                         });

TEST(VdevSeamTest, DestroyingTheSeamRemovesItsEndpointKeysAndRegistration) {
    ScopedComInit com;
    DeviceConfig t1 = Device(L"seam");
    {
        LocalDevices devices;
        ASSERT_TRUE(devices.Plug(t1));
        EXPECT_EQ(RegistryPathValue(true, t1.EndpointGuid(true)), L"{1}." + t1.DevicePath());
    }
    EXPECT_EQ(RegistryPathValue(true, t1.EndpointGuid(true)), L"<missing>");
    EXPECT_EQ(RegistryPathValue(false, t1.EndpointGuid(false)), L"<missing>");
}

}  // namespace
}  // namespace krt::vdev
