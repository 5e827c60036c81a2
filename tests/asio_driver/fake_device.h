// One T Series device played by the in-process stand-in for Core Audio and
// listed in a test environment: a driver made with `environment` finds it at
// init, and its createBuffers opens the stand-in's endpoints, so a test
// builds buffers the way a host does. COM must be initialised first.
#pragma once

#include "tests/asio_driver/test_environment.h"
#include "tests/streaming/fake_core_audio.h"

#include "asio/asio.h"

namespace krt::test {

inline constexpr wchar_t kFakeDevicePath[] = L"USB\\VID_2B7E&PID_01A3&MI_00\\7&1&0&0000";

struct FakeDevice {
    FakeDevice() { environment.devices = {ListedDevice(L"KORU T Series", kFakeDevicePath, kRenderId, kCaptureId)}; }
    static constexpr wchar_t kRenderId[] = L"{0.0.0.00000000}.{driver-render}";
    static constexpr wchar_t kCaptureId[] = L"{0.0.1.00000000}.{driver-capture}";
    FakeCoreAudio core;
    FakeEndpoint& render = core.Add(kRenderId, false);
    FakeEndpoint& capture = core.Add(kCaptureId, true);
    TestEnvironment environment;
};

// createBuffers as most hosts call it: at the preferred length.
inline ASIOError CreatePreferredBuffers(IASIO& asio, ASIOBufferInfo* infos, long count, ASIOCallbacks* callbacks) {
    long minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    asio.getBufferSize(&minSize, &maxSize, &preferred, &granularity);
    return asio.createBuffers(infos, count, preferred, callbacks);
}

}  // namespace krt::test
