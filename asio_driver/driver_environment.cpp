// The product's environment, and the one place a driver object takes another.
#include "asio_driver/driver_environment.h"

#include "asio_driver/krasio.h"

namespace krt {

namespace {

class Product final : public DriverEnvironment {
public:
    bool ReadSettings(DriverSettings& settings) const override { return krt::ReadSettings(settings); }
    bool FindDevices(DeviceList& devices) const override { return devices.Enumerate(); }
    SwitchClock Clock() const override { return DefaultSwitchClock(); }
    DWORD LostEndpointFloor() const override { return kLostEndpointFloorMilliseconds; }
    PauseHook Pauses() const override { return nullptr; }
    const wchar_t* PerformanceLogPath() const override { return kPerformanceLogPath; }
    const wchar_t* DiagnosticLogPath() const override { return kDiagnosticLogPath; }
};

}  // namespace

const DriverEnvironment& ProductEnvironment() {
    static const Product product;
    return product;
}

bool KRASIO::useEnvironment(const DriverEnvironment& given) {
    // init reads the settings and the devices: a later change would leave
    // what it derived from the first answers in place.
    if (state != Uninitialized) return false;
    if (!performanceLog.SetFilePath(given.PerformanceLogPath()) || !diagnostics.SetFilePath(given.DiagnosticLogPath()))
        return false;
    environment = &given;
    switchClock = given.Clock();
    lostEndpointFloor = given.LostEndpointFloor();
    pausePoints.Set(given.Pauses());
    return true;
}

}  // namespace krt
