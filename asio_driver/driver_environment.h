// What a driver object takes from the machine it runs on: the user's stored
// settings, the devices plugged in, the clock its streaming thread reads, how
// long a silent endpoint counts as lost, where a test may hold its threads,
// and where its logs go. The product's answers are the registry, Core
// Audio's endpoints, the high-resolution counter and the fixed log files
// (ProductEnvironment); the component tests give an object answers of their
// own before its init, so that everything the driver makes of them is its
// own work, done as in the product.
#pragma once

#include "asio_driver/pause_points.h"
#include "asio_driver/streaming_thread.h"
#include "shared/device_discovery.h"
#include "shared/settings_store.h"

#include <windows.h>

namespace krt {

class DriverEnvironment {
public:
    virtual ~DriverEnvironment() = default;
    // The stored settings, answered as ReadSettings (settings_store.h) does:
    // whatever they hold is outside input.
    virtual bool ReadSettings(DriverSettings& settings) const = 0;
    // The supported devices present now, as DeviceList::Enumerate builds them.
    virtual bool FindDevices(DeviceList& devices) const = 0;
    virtual SwitchClock Clock() const = 0;
    virtual DWORD LostEndpointFloor() const = 0;
    // Null in the product: no thread is ever held.
    virtual PauseHook Pauses() const = 0;
    // The files the performance trace and the diagnostic lines are written to.
    virtual const wchar_t* PerformanceLogPath() const = 0;
    virtual const wchar_t* DiagnosticLogPath() const = 0;
};

// The registry, the endpoints of the system's device enumerator, the counter.
const DriverEnvironment& ProductEnvironment();

}  // namespace krt
