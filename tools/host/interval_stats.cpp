#include "interval_stats.h"

#include <algorithm>
#include <cmath>
#include <utility>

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

IntervalStats ComputeRunIntervalStats(const std::vector<SessionIntervals>& sessions) {
    std::vector<double> all;
    size_t gaps = 0;
    for (const auto& session : sessions) {
        gaps += ComputeIntervalStats(session.intervalsMs, session.periodMs).gaps;
        all.insert(all.end(), session.intervalsMs.begin(), session.intervalsMs.end());
    }
    IntervalStats s = ComputeIntervalStats(std::move(all), 0);
    s.gaps = gaps;
    return s;
}

double ExpectedCallbacks(const std::vector<SessionIntervals>& sessions) {
    double periods = 0;
    for (const auto& session : sessions) {
        if (session.periodMs > 0) periods += session.seconds * 1000.0 / session.periodMs;
    }
    return periods;
}

}  // namespace krthost
