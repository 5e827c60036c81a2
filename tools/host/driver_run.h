// One driver instance of a streaming run, from creation to release: the steps
// a careful host takes to bring a driver up, each refusal named. The instance
// itself (each step made once and undone in the hosts' order) is a
// DriverInstance; the run's watchdog guards its calls from outside, a stretch
// of them at a time, and the run learns of each start as its listener.
#pragma once

#include "report.h"
#include "stream_run.h"
#include "stream_state.h"
#include "tools/asio_host/call_watchdog.h"
#include "tools/asio_host/driver_instance.h"

#include <string>

namespace krt::host {

class DriverRun : private StreamListener {
public:
    DriverRun(const DriverEntry& entry, const RunSettings& settings, StreamState* state, CallWatchdog& watchdog)
        : settings_(settings), s_(state), watchdog_(watchdog), instance_(entry, nullptr, &state->driver, this) {}
    ~DriverRun() override { Close(); }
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
    int CountChannels(bool first, std::string* why);
    int ChooseFormat(Format* format, std::string* why);
    int ChooseChannels(std::string* why);
    int CreateBuffers(const Format& format, std::string* why);
    void Describe(const Format& format, RunReport* report);
    int Start(std::string* why);

    // The callbacks are judged from the start on: the last tick and the
    // session's start are the moment before start().
    bool Starting(std::string* why) override;
    void StartRefused() override { startedAt_ = 0; }
    void Stopped() override {}

    const RunSettings& settings_;
    StreamState* s_;
    CallWatchdog& watchdog_;
    DriverInstance instance_;
    int64_t startedAt_ = 0;
};

}  // namespace krt::host
