// Host personalities: the habits of other hosts, each one case of
// `krthost stress --host NAME`, and the judgement of what a case observed.
// What is here does not touch a driver, so that it is tested on its own.
#pragma once

#include "tools/asio_host/loopback_check.h"

#include <cstdint>
#include <string>
#include <vector>

namespace krt::host {

enum class Personality {
    SizesBeforeRate,      // getBufferSize at the stored rate, setSampleRate, createBuffers with the old size
    RateFirst,            // setSampleRate, then getBufferSize, createBuffers with the preferred size
    Scan,                 // every registered driver probed while another instance streams
    ProbeRestart,         // a short probe run, then buffers of another size
    NoOutputReady,        // never calls outputReady, though the driver supports it
    OutputReadyThread,    // outputReady from a thread of the host's own, once late
    SyncReset,            // a reset request answered inside asioMessage
    ReleaseInRateChange,  // the driver released inside sampleRateDidChange
    SamplePosition,       // getSamplePosition in the switch and from another thread
    TimeInfo0,            // kAsioSupportsTimeInfo answered 0
    TimeInfo1,            // kAsioSupportsTimeInfo answered 1
    NoTimeInfoCallback,   // answered 1, but bufferSwitchTimeInfo is null
    BlockHost,            // a block-size library: sizes read once at open, the rate set after, a block multiple
    RateOverProbe,        // probe buffers kept after a start and stop, the rate changed over them, a late reset
    SendMessageReset,     // the reset request handed to the UI thread with SendMessage: stop, dispose, release there
    EngineLockQuery,      // an engine lock in the switch, held by the UI thread around queries, as the device goes
    DummyOpen,            // buffers at the current rate, the new rate set over them, new buffers at it at once
    ShortLivedCallbacks,  // the callbacks record handed to createBuffers is overwritten, then freed, after the call
    StallMidStream,       // the device's clock stalls 20 ms in the middle of a loopback stream; the reset ignored
};

struct PersonalityInfo {
    Personality id;
    const char* name;
    const char* what;  // one line for the usage text
};

// Every personality, in the order `--host all` runs them.
const std::vector<PersonalityInfo>& Personalities();
const PersonalityInfo& InfoOf(Personality p);

// Parses a comma-separated list of names, or "all". False with a message on
// an unknown or repeated name.
bool ParsePersonalities(const std::string& text, std::vector<Personality>* out, std::string* error);

// The rates and buffer lengths a personality runs at by default.
extern const double kPersonalityRates[2];      // 44100, 48000
extern const unsigned kPersonalityBuffers[3];  // 3, 5 and 10 ms, in tenths of a millisecond

struct PersonalityCase {
    Personality personality;
    double rate;            // the rate it streams at
    unsigned bufferTenths;  // the stored buffer length it starts from
};

// Every personality at every rate and buffer length, personality by
// personality.
std::vector<PersonalityCase> PersonalityMatrix(const std::vector<Personality>& which, const std::vector<double>& rates,
                                               const std::vector<unsigned>& bufferTenths);

// "rate-first 48000 Hz 5 ms": the case's name in reports.
std::string CaseLabel(const PersonalityCase& c);

// The other of the two rates the personalities use.
double OtherRate(double rate);

// What one sample-position reading gave.
struct PositionReading {
    uint64_t samples = 0;
    uint64_t stampNs = 0;      // the driver's system time
    uint64_t hostClockNs = 0;  // timeGetTime() x 1e6, read just after
    bool ok = false;           // the call answered ASE_OK
};

// How far a time stamp may lie from timeGetTime's clock: the stamp is of the
// last buffer switch, so up to a period or two behind, plus the clock's own
// steps.
constexpr double kStampToleranceMs = 300.0;

// Findings about positions read in order from one thread of one driver
// session: each must answer ASE_OK, positions never go back, stamps never go
// back, and every stamp lies within kStampToleranceMs of the host's clock.
// `where` names the thread in the messages. Empty when all is well.
std::vector<std::string> CheckPositions(const std::vector<PositionReading>& readings, const char* where);

// What a personality case observed while it ran.
struct CaseObservation {
    std::string refusal;           // a driver call refused or failed: what and how
    bool hung = false;             // callbacks never came or stopped coming
    unsigned resetRequests = 0;    // reset requests the driver made
    unsigned resetsCaused = 0;     // how many of them the case itself may have caused
    bool resetRequired = false;    // the case caused one that must come
    bool refusalExpected = false;  // the case asked for what the driver must refuse: no stream follows
    uint64_t callbacks = 0;
    size_t gaps = 0;  // intervals over 1.5 periods
    // The first few of them: the switch that came late, counted from its
    // session's first, and the interval before it.
    struct Gap {
        size_t atSwitch = 0;
        double ms = 0;
    };
    std::vector<Gap> firstGaps;
    unsigned resetsAfterDropOuts = 0;      // reset requests that came just after a switch two periods late
    double seconds = 0;                    // how long it streamed, all sessions together
    std::vector<LoopbackResult> loopback;  // per input checked; empty when no loopback ran
    std::vector<std::string> other;        // findings of the personality itself
    // The case itself broke the stream this many times (a stall of the
    // device): as many gaps are its own, and the loopback may break there,
    // as long as every stretch between is exact.
    unsigned breaksCaused = 0;
};

// Whether a driver whose getBufferSize answered `minSize`, `maxSize` and
// `granularity` offers `frames`: in the range, and on its steps (a
// granularity of -1 means powers of two; 0 means the one size).
bool SizeOffered(long frames, long minSize, long maxSize, long granularity);

// The buffer length a host library that works in blocks of `block` frames
// picks from what getBufferSize answered: of the lengths the driver offers
// (from `minSize` by `granularity`, powers of two for -1, `preferred` alone
// for 0), the first multiple of the block that reaches `suggested`, else the
// longest multiple below it; with no multiple at all (or no block), the
// suggestion itself rounded up to the granularity, kept within the range.
long BlockHostSize(long suggested, long block, long minSize, long maxSize, long preferred, long granularity);

// The findings that fail a case: a refusal, a hang, a reset request nothing
// caused (or a caused one that never came), gaps, audio that is not bit-exact,
// no callbacks, and the personality's own findings.
std::vector<std::string> JudgeCase(const CaseObservation& o);

// The case lost pace (the host saw callback gaps) and found nothing that a
// machine standing still for a moment could not explain: no refusal, no
// hang, none of the personality's own findings, and every reset request
// either caused by the case or made just after a drop-out. Such a case is
// run again.
bool LostPaceOnly(const CaseObservation& o);

// How many gaps a machine whose own thread at the stream's priority wakes
// more than half a period late `floorPerMinute` times a minute explains in
// `seconds` of streaming: that rate over the time, rounded up.
size_t FloorAllowance(double floorPerMinute, double seconds);

// The case lost pace no more than the machine's floor explains: it lost pace
// only (LostPaceOnly), its gaps are within FloorAllowance, and every input's
// audio is the played signal with whole pieces missing at the breaks, never
// changed. A negative floor is an unknown one: nothing is within it.
bool WithinFloor(const CaseObservation& o, double floorPerMinute);

}  // namespace krt::host
