#include "interval_stats.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

namespace krt::host {

const double kQuantiles[9] = {0.01, 0.05, 0.25, 0.50, 0.75, 0.95, 0.99, 0.999, 1.0};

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
    auto at = [&](double q) {
        size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(n)));
        return intervalsMs[std::min(std::max<size_t>(rank, 1), n) - 1];
    };
    s.p99Ms = at(0.99);
    for (size_t i = 0; i < std::size(kQuantiles); ++i) s.quantileMs[i] = at(kQuantiles[i]);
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

}  // namespace krt::host
