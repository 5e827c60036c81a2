// Command-line parsing for krthost's verbs.
#pragma once

#include "personalities.h"
#include "tools/asio_host/test_signal.h"

#include <string>
#include <utility>
#include <vector>

namespace krt::host {

// Exit codes a script can rely on.
enum ExitCode {
    kExitOk = 0,
    kExitFailure = 1,              // anything not covered below (COM, files)
    kExitUsage = 2,                // bad arguments
    kExitNoDriver = 3,             // no such driver registered
    kExitRefused = 4,              // the driver refused: init, createBuffers, start, a rate
    kExitNotBitExact = 5,          // loopback audio differed from what was played
    kExitGaps = 6,                 // callback gaps or drop-outs
    kExitDeviceLost = 7,           // the device went away during the run
    kExitNoCallbacks = 8,          // the driver started but never called back, or stopped calling back
    kExitHung = kExitNoCallbacks,  // a driver call did not return: the same watchdog's verdict
    kExitDriverCrashed = 9,        // an unhandled exception on any thread, the driver's included
};

// What `stress` does; nothing chosen means its standard set.
struct StressOptions {
    unsigned cycles = 0;     // full lifecycles, with the process's figures before and after
    unsigned instances = 0;  // instances alive at once: the first streams, the others come and go
    unsigned unplug = 0;     // unplug/replug cycles of the simulated device mid-stream
    unsigned restarts = 0;   // start/stop runs per direction (both, outputs only, inputs only)
    std::wstring vdevPath;   // krtvdev.exe; default: beside krthost.exe
    std::wstring device = L"t1";
    std::vector<Personality> hosts;     // host personalities to run (--host)
    std::vector<double> hostRates;      // their rates (--rates)
    std::vector<unsigned> hostBuffers;  // their buffer lengths, tenths of a millisecond (--buffers)
    // The machine's floor (--floor): per buffer length in tenths of a
    // millisecond, how many times a minute a thread at the stream's priority
    // woke more than half a period late.
    std::vector<std::pair<unsigned, double>> floorPerMinute;
    bool any() const { return cycles + instances + unplug + restarts != 0 || !hosts.empty(); }
};

// Which channels a host activates: all the driver offers, none, or a list of
// zero-based channel numbers.
struct ChannelSelection {
    bool all = true;
    std::vector<long> channels;  // when !all; empty means none
};

struct Options {
    std::wstring verb;
    bool help = false;
    std::wstring driver;
    double seconds = 10.0;
    double rate = 0.0;            // 0: keep the driver's rate
    long frames = 0;              // run: buffer length to create; 0: the driver's preferred
    bool sizeBeforeRate = false;  // run: read the buffer size before setting the rate, and use it
    ChannelSelection inputs;
    ChannelSelection outputs;
    Signal signal = Signal::Prbs;
    std::wstring recordPath;
    std::wstring jsonPath;
    std::wstring tablePath;  // bench: the text table
    std::wstring tsvPath;    // bench: one tab-separated row per case
    bool verifyLoopback = false;
    bool timeInfo = true;                // answer kAsioSupportsTimeInfo with yes
    std::vector<double> benchRates;      // bench: rates to run
    std::vector<unsigned> benchBuffers;  // bench: buffer lengths, tenths of a millisecond
    // bench: lengths (tenths of a millisecond) that also run once at each
    // rate with one stall of the simulated device in the middle.
    std::vector<unsigned> benchStallBuffers;
    double stallAt = 0;         // run: seconds into the stream of a 20 ms stall of the simulated device; 0: none
    bool ignoreResets = false;  // run: reset requests counted and left unanswered
    StressOptions stress;
};

// "44100,48000" or "3,5,10": a comma-separated list of numbers.
bool ParseNumberList(const std::wstring& text, std::vector<double>* out);

// The options of `stress` (argv[2..]).
bool ParseStressArgs(int argc, wchar_t** argv, Options* options, std::string* error);
extern const char kStressUsage[];

// Parses argv[1..]. On failure returns false with a message for the user.
bool ParseArgs(int argc, wchar_t** argv, Options* options, std::string* error);

// Usage text of one verb, or of the program when `verb` is empty or unknown.
const char* UsageText(const std::wstring& verb);

std::string Narrow(const std::wstring& text);

}  // namespace krt::host
