#include "loopback_check.h"

#include "test_signal.h"

#include <algorithm>

namespace krthost {

namespace {

// Frames that must match for a candidate delay to be believed.
constexpr size_t kWindow = 64;
// The first audible output frame is among the first few; a zero sample can
// occur in the sequence, so a handful of candidates are tried.
constexpr uint64_t kLeadIn = 16;

bool MatchesAt(const int16_t* input, size_t frames, int channel, uint64_t delay, size_t from) {
    size_t end = std::min(frames, from + kWindow);
    for (size_t m = from; m < end; ++m) {
        if (input[m] != PrbsSample(m - delay, channel)) return false;
    }
    return end - from == kWindow || end == frames;
}

}  // namespace

LoopbackResult CheckLoopback(const int16_t* input, size_t frames, int channel) {
    LoopbackResult r;
    size_t first = 0;
    while (first < frames && input[first] == 0) ++first;
    if (first == frames) return r;

    // Output frame k = first - delay is the first non-zero frame heard.
    bool found = false;
    uint64_t delay = 0;
    for (uint64_t k = 0; k <= kLeadIn && k <= first; ++k) {
        if (PrbsSample(k, channel) == 0) continue;
        uint64_t d = first - k;
        bool silentBefore = true;
        for (uint64_t j = 0; j < k; ++j) {
            if (PrbsSample(j, channel) != 0) silentBefore = false;
        }
        if (silentBefore && MatchesAt(input, frames, channel, d, first)) {
            delay = d;
            found = true;
            break;
        }
    }
    if (!found) return r;

    r.signalFound = true;
    r.delayFrames = delay;
    r.bitExact = true;
    // Before the delay the input must be silence (what the driver played
    // before the host's first buffer); after it, the sequence exactly.
    for (size_t m = 0; m < frames; ++m) {
        int16_t expected = m < delay ? 0 : PrbsSample(m - delay, channel);
        if (input[m] != expected) {
            r.bitExact = false;
            r.firstMismatch = m;
            break;
        }
    }
    r.framesCompared = frames > delay ? frames - delay : 0;
    return r;
}

}  // namespace krthost
