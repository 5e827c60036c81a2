// krthost stress --host: runs one host personality case against a driver.
#pragma once

#include "personalities.h"
#include "shared/settings_store.h"
#include "tools/asio_host/driver_instance.h"
#include "tools/asio_host/driver_registry.h"

#include <string>
#include <vector>

namespace krt::host {

struct PersonalityOutcome {
    std::string summary;  // one line for people
    std::string json;     // the case's figures, as JSON members
    std::vector<std::string> findings;
    bool lostPace = false;  // findings, all of which a moment of the machine standing still explains
    // Not empty when the findings were within the machine's floor and so
    // not counted: says so, with them.
    std::string withinFloor;
};

// The krtvdev.exe and the simulated device that engine-lock-query
// disconnects.
struct PersonalityDevice {
    std::wstring tool;
    std::wstring device = L"t1";
};

// Runs the case: the stored settings are set to its rate and buffer length
// first and left so (StoredSettingsKeeper puts back the user's).
// `floorPerMinute` is the machine's floor at its buffer length (WithinFloor);
// negative when not known. Every driver call is named to `names` first.
PersonalityOutcome RunPersonalityCase(const DriverEntry& entry, const PersonalityDevice& device,
                                      const PersonalityCase& c, double floorPerMinute, CallNames& names);

// Keeps the user's stored settings while it lives and puts them back as it
// ends: the cases store their own.
class StoredSettingsKeeper {
public:
    StoredSettingsKeeper();
    ~StoredSettingsKeeper();
    StoredSettingsKeeper(const StoredSettingsKeeper&) = delete;
    StoredSettingsKeeper& operator=(const StoredSettingsKeeper&) = delete;

private:
    krt::DriverSettings user_{};
    bool kept_ = false;
};

}  // namespace krt::host
