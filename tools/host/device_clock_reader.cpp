#include "device_clock_reader.h"

#include <windows.h>

#include <algorithm>

namespace krt::host {

bool DeviceClockReader::End(krt::vdev::ClockFigures* out) {
    krt::vdev::ClockSnapshot after[krt::vdev::kClockTableEntries];
    if (!Read(after)) return false;
    *out = krt::vdev::ClockFigures();
    bool any = false;
    for (uint32_t i = 0; i < krt::vdev::kClockTableEntries; ++i) {
        // An entry whose counts went down was claimed afresh by another clock.
        const krt::vdev::ClockSnapshot& b =
            after[i].renderTicks >= before_[i].renderTicks && after[i].captureTicks >= before_[i].captureTicks
                ? before_[i]
                : krt::vdev::ClockSnapshot();
        krt::vdev::ClockFigures f = krt::vdev::Difference(b, after[i]);
        if (f.ticks == 0) continue;
        if (any) {
            // More than one device clock ran: counts add up, the
            // percentiles of the busiest one stand for all.
            if (f.ticks > out->ticks) {
                out->lateP50Us = f.lateP50Us;
                out->lateP99Us = f.lateP99Us;
            }
            out->ticks += f.ticks;
            out->lateTicks += f.lateTicks;
            out->underruns += f.underruns;
            out->overruns += f.overruns;
            out->lateMaxUs = std::max(out->lateMaxUs, f.lateMaxUs);
        } else {
            *out = f;
            any = true;
        }
    }
    return any;
}

bool DeviceClockReader::Read(krt::vdev::ClockSnapshot* into) {
    if (table_ == nullptr) table_ = krt::vdev::OpenClockTable(GetCurrentProcessId());
    for (uint32_t i = 0; i < krt::vdev::kClockTableEntries; ++i)
        into[i] = table_ != nullptr && table_->clock[i].used.load() != 0 ? krt::vdev::Snapshot(table_->clock[i])
                                                                         : krt::vdev::ClockSnapshot();
    return table_ != nullptr;
}

void DeviceClockReader::Close() {
    if (table_ != nullptr) UnmapViewOfFile(table_);
    table_ = nullptr;
}

}  // namespace krt::host
