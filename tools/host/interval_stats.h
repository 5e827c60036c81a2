// Statistics over the intervals between successive buffer-switch callbacks.
#pragma once

#include <cstddef>
#include <vector>

namespace krthost {

struct IntervalStats {
    size_t count = 0;       // intervals measured
    double minMs = 0;
    double medianMs = 0;
    double p99Ms = 0;       // nearest-rank 99th percentile
    double maxMs = 0;
    size_t gaps = 0;        // intervals longer than 1.5 buffer periods
};

// `intervalsMs` is taken by value: it is sorted here.
IntervalStats ComputeIntervalStats(std::vector<double> intervalsMs, double periodMs);

}  // namespace krthost
