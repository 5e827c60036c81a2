#include "interval_stats.h"

#include <algorithm>
#include <cmath>

namespace krthost {

IntervalStats ComputeIntervalStats(std::vector<double> intervalsMs, double periodMs) {
    IntervalStats s;
    s.count = intervalsMs.size();
    if (intervalsMs.empty()) return s;
    const double gapLimit = 1.5 * periodMs;
    for (double v : intervalsMs) {
        if (v > gapLimit) ++s.gaps;
    }
    std::sort(intervalsMs.begin(), intervalsMs.end());
    const size_t n = intervalsMs.size();
    s.minMs = intervalsMs.front();
    s.maxMs = intervalsMs.back();
    s.medianMs = n % 2 ? intervalsMs[n / 2] : (intervalsMs[n / 2 - 1] + intervalsMs[n / 2]) / 2.0;
    size_t rank = static_cast<size_t>(std::ceil(0.99 * static_cast<double>(n)));
    s.p99Ms = intervalsMs[std::max<size_t>(rank, 1) - 1];
    return s;
}

}  // namespace krthost
