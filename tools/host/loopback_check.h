// Checks that what came back on an input is exactly the pseudo-random signal
// that was played, delayed by a constant number of frames: nothing lost,
// nothing repeated, nothing changed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace krthost {

struct LoopbackResult {
    bool signalFound = false;     // the played sequence was recognised at all
    bool bitExact = false;        // every frame after the delay matched, and silence before it
    uint64_t delayFrames = 0;     // input frame at which output frame 0 arrived
    uint64_t framesCompared = 0;  // frames checked against the played signal
    uint64_t firstMismatch = 0;   // input frame of the first difference (when !bitExact)
};

// `input` holds `frames` samples of one channel as recorded from the start of
// streaming. Output frame k carried PrbsSample(k, channel).
LoopbackResult CheckLoopback(const int16_t* input, size_t frames, int channel);

}  // namespace krthost
