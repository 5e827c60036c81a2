// The simulated device's clock counters of this process (see
// tools/virtual_device/clock_stats.h), read at the start and the end of a run.
#pragma once

#include "tools/virtual_device/clock_stats.h"

namespace krt::host {

class DeviceClockReader {
public:
    DeviceClockReader() = default;
    ~DeviceClockReader() { Close(); }
    DeviceClockReader(const DeviceClockReader&) = delete;
    DeviceClockReader& operator=(const DeviceClockReader&) = delete;

    void Begin() { Read(before_); }
    // False when no simulated device clock runs in this process.
    bool End(krt::vdev::ClockFigures* out);

private:
    bool Read(krt::vdev::ClockSnapshot* into);
    void Close();

    const krt::vdev::ClockTable* table_ = nullptr;
    krt::vdev::ClockSnapshot before_[krt::vdev::kClockTableEntries];
};

}  // namespace krt::host
