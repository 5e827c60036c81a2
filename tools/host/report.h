// What a streaming run found, as text for people and JSON for scripts.
#pragma once

#include "interval_stats.h"
#include "tools/asio_host/loopback_check.h"

#include <cstdint>
#include <string>
#include <vector>

namespace krt::host {

struct RunReport {
    std::string driver;
    double rate = 0;
    long bufferFrames = 0;
    double periodMs = 0;
    double secondsStreamed = 0;
    long inputs = 0;  // channels activated
    long outputs = 0;
    bool timeInfo = false;  // the driver used bufferSwitchTimeInfo
    uint64_t callbacksExpected = 0;
    uint64_t callbacksReceived = 0;
    IntervalStats intervals;
    unsigned resets = 0;
    unsigned resetsIgnored = 0;  // reset requests the host left unanswered
    // A stall of the simulated device was made, when this many input frames
    // had come: the loopback's first delay is the round trip before it, its
    // last delay the one after.
    bool stalled = false;
    uint64_t stallFrame = 0;
    unsigned overloads = 0;
    double cpuMsPerPeriod = 0;  // whole process
    // The same split by the module that started each thread.
    double driverCpuMsPerPeriod = 0, deviceCpuMsPerPeriod = 0, hostCpuMsPerPeriod = 0, otherCpuMsPerPeriod = 0;
    struct ModuleShare {
        std::string module, component;
        unsigned threads = 0;
        double msPerPeriod = 0;
    };
    std::vector<ModuleShare> cpuByModule;
    unsigned threadsUnattributed = 0;  // start address unreadable
    // What the driver reports after createBuffers (getLatencies), in frames;
    // negative when it did not answer.
    long reportedInputLatency = -1, reportedOutputLatency = -1;
    // The simulated device's clock during the run, when the driver streamed
    // through it (its counters are published in this process).
    bool deviceSeen = false;
    uint64_t deviceTicks = 0, deviceLateTicks = 0, deviceUnderruns = 0, deviceOverruns = 0;
    uint64_t deviceLateP50Us = 0, deviceLateP99Us = 0, deviceLateMaxUs = 0;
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

// The loopback was checked and is not bit-exact only because its alignment
// broke: on every input the signal came back after each break and every
// stretch between breaks matched exactly. Still a failed run.
bool LoopbackOnlyLostAlignment(const RunReport& r);

// Input plus output latency as the driver reported them, in frames.
long long ReportedRoundTrip(const RunReport& r);

// Escapes text for a JSON string literal.
std::string JsonEscape(const std::string& text);

// The text as a quoted JSON string.
std::string JsonQuoted(const std::string& text);

// printf into a string; longer results are cut at 511 characters.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace krt::host
