// Discovery against the simulated device, through the real MMDevice API and
// the endpoint keys in the registry. The simulator answers in this process
// only (its in-process seam), so no class registration is touched.
#include "shared/device_discovery.h"
#include "shared/win_raii.h"
#include "tools/virtual_device/vdev.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using krt::DeviceEntry;
using krt::DeviceList;
using krt::vdev::DeviceConfig;

// The ids are this suite's own, so the endpoint keys of other suites' devices
// are never touched.
DeviceConfig Device(const wchar_t* id, const std::function<void(DeviceConfig&)>& change = nullptr) {
    // Starts from the defaults of DeviceConfig and lets a test alter just the fields it cares
    // about. `change` runs after the id is set and is skipped when empty. Device(L"t1") gets the
    // id "shd-t1".
    DeviceConfig d;
    d.id = std::wstring(L"shd-") + id;
    if (change) change(d);
    return d;
}

class DiscoveryTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(S_OK, devices_->registration()); }

    // A failed ASSERT here returns from this helper only, and the calling test runs on. The error
    // text is narrowed character by character, which is enough for a plain ASCII message.
    void Plug(const DeviceConfig& d) {
        std::wstring error;
        ASSERT_TRUE(devices_->Plug(d, &error)) << std::string(error.begin(), error.end());
    }
    // The null check comes first because the lines after it dereference `e`. The entry must also
    // be unselected, so call this before SelectByPath. The flag of EndpointId chooses the side:
    // false for render, true for capture.
    void ExpectEntryFor(const DeviceEntry* e, const DeviceConfig& d) {
        ASSERT_NE(nullptr, e);
        EXPECT_EQ(d.DevicePath(), std::wstring(e->device_path));
        EXPECT_EQ(d.EndpointId(false), std::wstring(e->render_id));
        EXPECT_EQ(d.EndpointId(true), std::wstring(e->capture_id));
        EXPECT_EQ(1, e->paired);
        EXPECT_EQ(0, e->is_selected);
    }

    // Declared before `devices_`, so COM is initialised before the simulator is built and is still
    // up when the simulator is destroyed: members are destroyed in reverse order.
    krt::ScopedComInit com_{COINIT_MULTITHREADED};
    std::unique_ptr<krt::vdev::LocalDevices> devices_ = std::make_unique<krt::vdev::LocalDevices>();
};

TEST_F(DiscoveryTest, OneSupportedDeviceGivesOnePairedEntry) {
    const DeviceConfig t1 = Device(L"t1");
    Plug(t1);
    DeviceList list;
    ASSERT_TRUE(list.Enumerate());
    ASSERT_EQ(1u, list.Count());
    ExpectEntryFor(list.GetEntry(0), t1);
    EXPECT_STREQ(L"KORU T Series", list.GetEntry(0)->name);
    EXPECT_FALSE(list.HasSelection());

    // A selection made afterwards is forgotten by the next enumeration.
    ASSERT_TRUE(list.SelectByPath(t1.DevicePath().c_str()));
    ASSERT_TRUE(list.Enumerate());
    // Still one: a second run on the same list replaces the entries. If it appended them, the
    // count would be 2.
    EXPECT_EQ(1u, list.Count());
    EXPECT_FALSE(list.HasSelection());
}

TEST_F(DiscoveryTest, OnlySupportedModelsInRenderOrder) {
    const DeviceConfig a = Device(L"a", [](DeviceConfig& d) { d.name = L"2- KORU T Series"; });
    // Each of the five devices that must be left out changes a single field, so a wrongly accepted
    // one points at the check that failed. The lower-case ones show that bus, vendor and product
    // are compared with regard to case. The name plays no part: `a` and `b` carry different names
    // and both are listed.
    const DeviceConfig foreignVendor = Device(L"fv", [](DeviceConfig& d) { d.vendor = L"VID_1234"; });
    const DeviceConfig foreignProduct = Device(L"fp", [](DeviceConfig& d) { d.product = L"PID_01A4"; });
    const DeviceConfig lowerBus = Device(L"lb", [](DeviceConfig& d) { d.bus = L"usb"; });
    const DeviceConfig lowerVendor = Device(L"lv", [](DeviceConfig& d) { d.vendor = L"vid_2b7e"; });
    const DeviceConfig lowerHex = Device(L"lh", [](DeviceConfig& d) { d.product = L"PID_01a3"; });
    const DeviceConfig b = Device(L"b", [](DeviceConfig& d) {
        d.product = L"PID_01A5";
        d.name = L"KORU T8";
    });
    // The unsupported devices come before, between and after `a` and `b`, so the list has to close
    // the gaps: `a`, plugged second, is entry 0 and `b`, plugged sixth, is entry 1.
    for (const DeviceConfig* d : {&foreignVendor, &a, &lowerBus, &foreignProduct, &lowerVendor, &b, &lowerHex})
        Plug(*d);

    DeviceList list;
    ASSERT_TRUE(list.Enumerate());
    ASSERT_EQ(2u, list.Count());
    ExpectEntryFor(list.GetEntry(0), a);
    EXPECT_STREQ(L"2- KORU T Series", list.GetEntry(0)->name);
    ExpectEntryFor(list.GetEntry(1), b);
    EXPECT_STREQ(L"KORU T8", list.GetEntry(1)->name);
}

TEST_F(DiscoveryTest, TwoIdenticalDevicesArePairedByDevicePath) {
    const DeviceConfig one = Device(L"one");
    const DeviceConfig two = Device(L"two");
    // A precondition of the test: the two devices have the same name, so the path is what tells
    // them apart.
    ASSERT_NE(one.DevicePath(), two.DevicePath());
    Plug(one);
    Plug(two);
    DeviceList list;
    ASSERT_TRUE(list.Enumerate());
    ASSERT_EQ(2u, list.Count());
    // Both endpoint ids of an entry are compared with those of one device, so the render endpoint
    // of `one` joined to the capture endpoint of `two` would fail here.
    ExpectEntryFor(list.GetEntry(0), one);
    ExpectEntryFor(list.GetEntry(1), two);
    EXPECT_STREQ(list.GetEntry(0)->name, list.GetEntry(1)->name);

    ASSERT_TRUE(list.SelectByPath(two.DevicePath().c_str()));
    // Starts at -1 so that a FindSelected that returns true without writing the index is noticed.
    int index = -1;
    ASSERT_TRUE(list.FindSelected(index));
    EXPECT_EQ(1, index);
}

TEST_F(DiscoveryTest, DisabledCaptureEndpointDropsTheDevice) {
    const DeviceConfig half = Device(L"half", [](DeviceConfig& d) { d.captureState = krt::vdev::kStateDisabled; });
    Plug(half);
    DeviceList list;
    // No capture endpoint is active at all.
    EXPECT_FALSE(list.Enumerate());
    EXPECT_EQ(0u, list.Count());

    // Another device's capture endpoint is active: the enumeration completes,
    // and only the whole device is listed.
    const DeviceConfig whole = Device(L"whole");
    Plug(whole);
    // `half` is still plugged. Its render endpoint finds no active capture endpoint with the same
    // path, so it adds no entry.
    ASSERT_TRUE(list.Enumerate());
    ASSERT_EQ(1u, list.Count());
    ExpectEntryFor(list.GetEntry(0), whole);

    // A foreign device's capture endpoint counts too.
    ASSERT_TRUE(devices_->Remove(whole.id));
    Plug(Device(L"alien", [](DeviceConfig& d) { d.vendor = L"VID_1234"; }));
    // True does not mean that the list has entries. `half` lacks its capture side and the alien
    // has the wrong vendor, yet the alien's active capture endpoint is enough for the enumeration
    // to complete.
    EXPECT_TRUE(list.Enumerate());
    EXPECT_EQ(0u, list.Count());
}

TEST_F(DiscoveryTest, NoActiveRenderEndpoint) {
    DeviceList list;
    EXPECT_FALSE(list.Enumerate()) << "nothing plugged";
    EXPECT_EQ(0u, list.Count());

    // The mirror image of `half` in the test above: here the render side is disabled, while the
    // capture state keeps its default.
    Plug(Device(L"mute", [](DeviceConfig& d) { d.renderState = krt::vdev::kStateDisabled; }));
    const DeviceConfig gone = Device(L"gone");
    Plug(gone);
    ASSERT_TRUE(devices_->Unplug(gone.id));
    EXPECT_FALSE(list.Enumerate());
    EXPECT_EQ(0u, list.Count());
}

TEST_F(DiscoveryTest, OverLongNameIsCutAndOverLongPathIsRefused) {
    // The change from N to M shows where the cut falls: 127 characters are 100 times N followed by
    // 27 times M.
    const std::wstring longName = std::wstring(100, L'N') + std::wstring(100, L'M');
    const DeviceConfig named = Device(L"named", [&](DeviceConfig& d) { d.name = longName; });
    // The device path value is read into 256 bytes: 127 characters fit, 128
    // do not, and such a device is not offered.
    const std::wstring prefix = L"{1}.USB\\VID_2B7E&PID_01A3&MI_00\\";
    // The prefix has 32 characters and names a supported model, so length alone decides. `fits`
    // adds 95 to reach 127, which with the terminator is 256 bytes. `tooLong` adds 96 and needs
    // 258.
    const DeviceConfig fits =
        Device(L"fits", [&](DeviceConfig& d) { d.rawPathValue = prefix + std::wstring(127 - prefix.size(), L'F'); });
    const DeviceConfig tooLong =
        Device(L"long", [&](DeviceConfig& d) { d.rawPathValue = prefix + std::wstring(128 - prefix.size(), L'L'); });
    const DeviceConfig huge =
        Device(L"huge", [&](DeviceConfig& d) { d.rawPathValue = prefix + std::wstring(900, L'H'); });
    // `tooLong` stands between the two good devices and `huge` after them, so a refused path must
    // neither end the enumeration nor leave a hole: `fits` is expected as entry 1.
    for (const DeviceConfig* d : {&named, &tooLong, &fits, &huge}) Plug(*d);

    DeviceList list;
    ASSERT_TRUE(list.Enumerate());
    ASSERT_EQ(2u, list.Count());
    const DeviceEntry* first = list.GetEntry(0);
    ExpectEntryFor(first, named);
    EXPECT_EQ(longName.substr(0, 127), std::wstring(first->name));

    const DeviceEntry* second = list.GetEntry(1);
    ASSERT_NE(nullptr, second);
    // The stored value begins with "{1}.", which is not part of the path. Dropping these 4
    // characters from 127 leaves 123.
    EXPECT_EQ(fits.rawPathValue.substr(4), std::wstring(second->device_path));
    EXPECT_EQ(123u, wcslen(second->device_path));
    EXPECT_EQ(fits.EndpointId(true), std::wstring(second->capture_id));
}

TEST_F(DiscoveryTest, DevicePathIsTheSecondDotPiece) {
    // Split at its dots this value gives "{1}", the path and "tail". Only the middle piece may end
    // up in device_path.
    const DeviceConfig extra = Device(
        L"extra", [](DeviceConfig& d) { d.rawPathValue = L"{1}.USB\\VID_2B7E&PID_01A5&MI_00\\7&ab&0&0000.tail"; });
    // Without a dot there is no second piece, so the device is dropped although the whole value
    // would be the path of a supported model.
    const DeviceConfig noDot =
        Device(L"nodot", [](DeviceConfig& d) { d.rawPathValue = L"USB\\VID_2B7E&PID_01A3&MI_00\\7&cd&0&0000"; });
    // Has the dot in place but a lower-case bus, so it fails on the path taken from the value.
    const DeviceConfig lowerInPath =
        Device(L"lowpath", [](DeviceConfig& d) { d.rawPathValue = L"{1}.usb\\VID_2B7E&PID_01A3&MI_00\\7&ef&0&0000"; });
    for (const DeviceConfig* d : {&noDot, &extra, &lowerInPath}) Plug(*d);

    DeviceList list;
    ASSERT_TRUE(list.Enumerate());
    ASSERT_EQ(1u, list.Count());
    EXPECT_STREQ(L"USB\\VID_2B7E&PID_01A5&MI_00\\7&ab&0&0000", list.GetEntry(0)->device_path);
    EXPECT_EQ(extra.EndpointId(false), std::wstring(list.GetEntry(0)->render_id));
    EXPECT_EQ(extra.EndpointId(true), std::wstring(list.GetEntry(0)->capture_id));
}

}  // namespace
