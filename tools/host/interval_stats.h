// Statistics over the intervals between successive buffer-switch callbacks.
#pragma once

#include <cstddef>
#include <vector>

namespace krt::host {

struct IntervalStats {
    size_t count = 0;  // intervals measured
    double minMs = 0;
    double medianMs = 0;
    double p99Ms = 0;  // nearest-rank 99th percentile
    double maxMs = 0;
    size_t gaps = 0;  // intervals longer than 1.5 buffer periods
    // The distribution in more detail (nearest rank), at kQuantiles.
    double quantileMs[9] = {};
};

// 1, 5, 25, 50, 75, 95, 99, 99.9 and 100 percent.
extern const double kQuantiles[9];

// `intervalsMs` is taken by value: it is sorted here.
IntervalStats ComputeIntervalStats(std::vector<double> intervalsMs, double periodMs);

// The callbacks of one driver session within a run (a run has one more
// session per reset), with the buffer period that session ran with.
struct SessionIntervals {
    std::vector<double> intervalsMs;
    double periodMs = 0;
    double seconds = 0;  // how long the session streamed
};

// Statistics over all sessions of a run. A reset may change the buffer
// length, so each session's gaps are judged against its own period.
IntervalStats ComputeRunIntervalStats(const std::vector<SessionIntervals>& sessions);

// Buffer periods that fit into the time each session streamed, summed.
double ExpectedCallbacks(const std::vector<SessionIntervals>& sessions);

}  // namespace krt::host
