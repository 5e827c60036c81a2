// Checks that what came back on an input is exactly the pseudo-random signal
// that was played, delayed by a constant number of frames: nothing lost,
// nothing repeated, nothing changed.
//
// Where the alignment breaks (a drop-out: a buffer lost, or silence played in
// its place) the check looks for the signal again and goes on from there, so
// that a report can say how often that happened and whether the audio between
// those places was still exact, rather than only where it first differed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace krt::host {

struct LoopbackResult {
    bool signalFound = false;     // the played sequence was recognised at all
    bool bitExact = false;        // every frame after the delay matched, and silence before it
    uint64_t delayFrames = 0;     // input frame at which output frame 0 arrived
    uint64_t framesCompared = 0;  // frames that matched the played signal
    uint64_t firstMismatch = 0;   // input frame of the first difference (when !bitExact)

    // Places where the alignment broke and the signal was found again further
    // on (at the same or another delay).
    uint32_t resyncs = 0;
    // Every stretch between those places matched bit for bit, only silence lay
    // between them, and the signal was found again after each: what was heard
    // is the played signal with whole pieces missing or delayed, never changed.
    bool stretchesExact = false;
    int64_t firstShiftFrames = 0;  // delay change at the first re-sync (+: later)
    uint64_t lastDelayFrames = 0;  // delay of the last stretch
    uint64_t framesBetween = 0;    // frames in no stretch (silence between stretches)
    uint64_t firstDamage = 0;      // input frame of the first changed or lost frame (when !stretchesExact)
};

// The driver session before this one on the same device, after a reset: the
// device may still hold the end of its signal (each session's signal starts
// at frame 0 again), which then comes back first.
struct PreviousSession {
    uint64_t outputFrames = 0;  // frames it played
    uint64_t lastDelay = 0;     // its delay at its end
};

// `input` holds `frames` samples of one channel as recorded from the start of
// streaming. Output frame k carried PrbsSample(k, channel). With `previous`,
// what comes before this session's own signal may also be the end of the
// previous session's signal, carried over; anything else there is a
// difference as before.
LoopbackResult CheckLoopback(const int16_t* input, size_t frames, int channel,
                             const PreviousSession* previous = nullptr);

}  // namespace krt::host
