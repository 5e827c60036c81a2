// One driver instance of a streaming run, from creation to release: the steps
// a careful host takes to bring a driver up, each refusal named.
#pragma once

#include "report.h"
#include "stream_run.h"
#include "stream_state.h"
#include "tools/asio_host/asio_session.h"
#include "tools/asio_host/call_watchdog.h"

#include <string>

namespace krt::host {

class DriverRun {
public:
    DriverRun(const DriverEntry& entry, const RunSettings& settings, StreamState* state, CallWatchdog& watchdog)
        : entry_(entry), settings_(settings), s_(state), watchdog_(watchdog) {}
    ~DriverRun() { Close(); }
    DriverRun(const DriverRun&) = delete;
    DriverRun& operator=(const DriverRun&) = delete;

    // Creates, initialises, prepares and starts. On failure `why` says what
    // refused and the result is the exit code. `first`: the run's first
    // instance (a later one follows a reset).
    int Open(bool first, std::string* why, RunReport* report);

    // Stops; returns the driver's answer to stop (ASE_OK when not running).
    ASIOError Stop();

    void Close();

    int64_t startedAt() const { return startedAt_; }

private:
    // The rate and the buffer length the instance streams with.
    struct Format {
        ASIOSampleRate rate = 0;
        long frames = 0;
    };

    int CreateAndInit(std::string* why);
    int CountChannels(bool first, long* ins, long* outs, std::string* why);
    int ChooseFormat(Format* format, std::string* why);
    int ChooseChannels(long ins, long outs, std::string* why);
    int CreateBuffers(const Format& format, std::string* why);
    void Describe(const Format& format, RunReport* report);
    int Start(std::string* why);

    const DriverEntry& entry_;
    const RunSettings& settings_;
    StreamState* s_;
    CallWatchdog& watchdog_;
    AsioSession session_;
    bool prepared_ = false;
    bool running_ = false;
    int64_t startedAt_ = 0;
};

}  // namespace krt::host
