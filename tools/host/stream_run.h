// One measured streaming run through a driver, with resets handled the way a
// DAW handles them: outside the callback, by releasing the driver and creating,
// initialising and starting a new one.
#pragma once

#include "cli_args.h"
#include "tools/asio_host/driver_registry.h"
#include "report.h"

namespace krt::host {

struct RunSettings {
    double seconds = 10.0;
    double rate = 0.0;
    long frames = 0;              // 0: the driver's preferred length
    bool sizeBeforeRate = false;  // the preferred length as read before the rate was set
    ChannelSelection inputs;
    ChannelSelection outputs;
    Signal signal = Signal::Prbs;
    bool verifyLoopback = false;
    bool timeInfo = true;
    bool progress = false;  // live progress line (terminals only)
    std::wstring recordPath;
    // A stall of the simulated device's clock `stallMs` long, `stallAtSeconds`
    // into the stream (0: none), made with its tool (krtvdev.exe beside this
    // program unless `vdevPath` says otherwise) on `device`.
    double stallAtSeconds = 0;
    unsigned stallMs = 20;
    std::wstring vdevPath;
    std::wstring device = L"t1";
    // Reset requests are counted and left unanswered, as some hosts do.
    bool ignoreResets = false;
};

// Streams and fills `report`; returns the exit code (also in report->exitCode).
int StreamRun(const DriverEntry& entry, const RunSettings& settings, RunReport* report);

}  // namespace krt::host
