// krthost stress --host: runs one host personality case against a driver.
#pragma once

#include "personalities.h"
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

// Runs the case: the stored settings are set to its rate and buffer length
// first and left so; RestoreStoredSettings puts back the user's.
// `floorPerMinute` is the machine's floor at its buffer length (WithinFloor);
// negative when not known.
PersonalityOutcome RunPersonalityCase(const DriverEntry& entry, const PersonalityCase& c, double floorPerMinute);

// The krtvdev.exe and the simulated device that engine-lock-query
// disconnects; before the cases run.
void SetPersonalityDevice(const std::wstring& tool, const std::wstring& device);

// Keeps the user's stored settings (the first call) and puts them back.
void KeepStoredSettings();
void RestoreStoredSettings();

}  // namespace krt::host
