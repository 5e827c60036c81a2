// Command-line parsing for krthost's verbs.
#pragma once

#include "test_signal.h"

#include <string>
#include <vector>

namespace krthost {

// Exit codes a script can rely on.
enum ExitCode {
    kExitOk = 0,
    kExitFailure = 1,       // anything not covered below (COM, files)
    kExitUsage = 2,         // bad arguments
    kExitNoDriver = 3,      // no such driver registered
    kExitRefused = 4,       // the driver refused: init, createBuffers, start, a rate
    kExitNotBitExact = 5,   // loopback audio differed from what was played
    kExitGaps = 6,          // callback gaps or drop-outs
    kExitDeviceLost = 7,    // the device went away during the run
    kExitNoCallbacks = 8,   // the driver started but never called back, or stopped calling back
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
    double rate = 0.0;  // 0: keep the driver's rate
    ChannelSelection inputs;
    ChannelSelection outputs;
    Signal signal = Signal::Prbs;
    std::wstring recordPath;
    std::wstring jsonPath;
    std::wstring tablePath;  // bench: the text table
    std::wstring tsvPath;    // bench: one tab-separated row per case
    bool verifyLoopback = false;
    bool timeInfo = true;                 // answer kAsioSupportsTimeInfo with yes
    std::vector<double> benchRates;       // bench: rates to run
    std::vector<unsigned> benchBuffers;   // bench: buffer lengths, tenths of a millisecond
};

// Parses argv[1..]. On failure returns false with a message for the user.
bool ParseArgs(int argc, wchar_t** argv, Options* options, std::string* error);

// Usage text of one verb, or of the program when `verb` is empty or unknown.
const char* UsageText(const std::wstring& verb);

std::string Narrow(const std::wstring& text);

}  // namespace krthost
