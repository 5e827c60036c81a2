// A driver object's environment as a component test gives it: the settings
// from the registry as in the product (the suites keep them in a sandbox key
// of their own), the devices the test lists instead of what Core Audio
// would find, and the clock, the lost-endpoint floor, the pause hook and the
// log files the test chooses. Given before init (KrasioTestPeer), it must
// outlive the driver object.
#pragma once

#include "asio_driver/diagnostic_log.h"
#include "asio_driver/driver_environment.h"
#include "asio_driver/performance_log.h"

#include <string>
#include <vector>

namespace krt::test {

class TestEnvironment final : public DriverEnvironment {
public:
    std::vector<DeviceEntry> devices;
    SwitchClock clock = DefaultSwitchClock();
    DWORD lostEndpointFloor = kLostEndpointFloorMilliseconds;
    PauseHook pauses = nullptr;
    std::wstring performanceLogPath = kPerformanceLogPath;
    std::wstring diagnosticLogPath = kDiagnosticLogPath;

    bool ReadSettings(DriverSettings& settings) const override { return krt::ReadSettings(settings); }
    bool FindDevices(DeviceList& list) const override {
        // As discovery does: the list rebuilt, nothing selected, empty on failure.
        list.Clear();
        for (const DeviceEntry& entry : devices) {
            DeviceEntry found = entry;
            found.is_selected = 0;
            if (!list.Append(found)) {
                list.Clear();
                return false;
            }
        }
        return true;
    }
    SwitchClock Clock() const override { return clock; }
    DWORD LostEndpointFloor() const override { return lostEndpointFloor; }
    PauseHook Pauses() const override { return pauses; }
    const wchar_t* PerformanceLogPath() const override { return performanceLogPath.c_str(); }
    const wchar_t* DiagnosticLogPath() const override { return diagnosticLogPath.c_str(); }
};

// A paired T Series device as discovery lists it.
inline DeviceEntry ListedDevice(const wchar_t* name, const wchar_t* path,
                                const wchar_t* renderId = L"{0.0.0.00000000}.{r}",
                                const wchar_t* captureId = L"{0.0.1.00000000}.{c}") {
    DeviceEntry e;
    wcsncpy_s(e.name, name, _TRUNCATE);
    wcsncpy_s(e.device_path, path, _TRUNCATE);
    wcsncpy_s(e.render_id, renderId, _TRUNCATE);
    wcsncpy_s(e.capture_id, captureId, _TRUNCATE);
    e.paired = 1;
    return e;
}

}  // namespace krt::test
