// What a streaming run found, as text for people and JSON for scripts.
#pragma once

#include "interval_stats.h"
#include "loopback_check.h"

#include <cstdint>
#include <string>
#include <vector>

namespace krthost {

struct RunReport {
    std::string driver;
    double rate = 0;
    long bufferFrames = 0;
    double periodMs = 0;
    double secondsStreamed = 0;
    long inputs = 0;   // channels activated
    long outputs = 0;
    bool timeInfo = false;  // the driver used bufferSwitchTimeInfo
    uint64_t callbacksExpected = 0;
    uint64_t callbacksReceived = 0;
    IntervalStats intervals;
    unsigned resets = 0;
    unsigned overloads = 0;
    double cpuMsPerPeriod = 0;
    bool loopbackChecked = false;
    std::vector<LoopbackResult> loopback;  // per checked input channel
    std::string recordPath;
    std::string outcome;  // "ok" or why not
    int exitCode = 0;
};

std::string FormatReport(const RunReport& r);
std::string ReportJson(const RunReport& r);

// The exit code a finished run earns: a bit-exactness failure outranks gaps.
int ExitCodeFor(const RunReport& r);

// Escapes text for a JSON string literal.
std::string JsonEscape(const std::string& text);

}  // namespace krthost
