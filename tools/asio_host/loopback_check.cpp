#include "loopback_check.h"

#include "test_signal.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace krt::host {

namespace {

// Frames that must match for a candidate delay to be believed.
constexpr size_t kWindow = 64;
// The first audible output frame is among the first few; a zero sample can
// occur in the sequence, so a handful of candidates are tried.
constexpr uint64_t kLeadIn = 16;
// After a break, how far the delay may have moved (either way) and how soon
// the signal must be back: a stall of a third of a second at 48 kHz, several
// buffers of any length the driver offers.
constexpr uint64_t kShiftFrames = 16384;
constexpr size_t kReturnFrames = 16384;
// Past this many breaks the run is reported as it stands; the search stays
// bounded whatever came back.
constexpr uint32_t kMaxResyncs = 1000;

bool MatchesAt(const int16_t* input, size_t frames, int channel, uint64_t delay, size_t from) {
    size_t end = std::min(frames, from + kWindow);
    for (size_t m = from; m < end; ++m) {
        if (input[m] != PrbsSample(m - delay, channel)) return false;
    }
    return end - from == kWindow || end == frames;
}

// The first input frame at or after `from` (and before `from` +
// kReturnFrames) where the signal runs again at some delay within
// kShiftFrames of `delay`. The played frames that could be heard there are
// sorted by value once, so each input frame costs a lookup, not a scan.
bool FindAgain(const int16_t* input, size_t frames, int channel, uint64_t delay, size_t from, size_t* at,
               uint64_t* newDelay) {
    const size_t until = std::min(frames, from + kReturnFrames);
    if (from >= until) return false;
    const uint64_t lowDelay = delay > kShiftFrames ? delay - kShiftFrames : 0;
    const uint64_t highDelay = delay + kShiftFrames;
    // Played frame k = n - d for n in [from, until), d in [lowDelay, highDelay].
    const uint64_t kLow = from > highDelay ? from - highDelay : 0;
    if (until - 1 < lowDelay) return false;
    const uint64_t kHigh = until - 1 - lowDelay;
    std::vector<std::pair<int16_t, uint64_t>> played;
    played.reserve(static_cast<size_t>(kHigh - kLow + 1));
    for (uint64_t k = kLow; k <= kHigh; ++k) played.emplace_back(PrbsSample(k, channel), k);
    std::sort(played.begin(), played.end());
    for (size_t n = from; n < until; ++n) {
        auto range = std::equal_range(played.begin(), played.end(), std::make_pair(input[n], uint64_t{0}),
                                      [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto it = range.first; it != range.second; ++it) {
            const uint64_t k = it->second;
            if (k > n) continue;
            const uint64_t d = n - k;
            if (d < lowDelay || d > highDelay) continue;
            if (MatchesAt(input, frames, channel, d, n)) {
                *at = n;
                *newDelay = d;
                return true;
            }
        }
    }
    return false;
}

// Whether output frame 0 of this session is heard at input frame `at` or a
// few frames before it (the first frames of the signal may be zero).
bool StartsAt(const int16_t* input, size_t frames, int channel, size_t at, uint64_t* delay) {
    for (uint64_t k = 0; k <= kLeadIn && k <= at; ++k) {
        if (PrbsSample(k, channel) == 0) continue;
        bool silentBefore = true;
        for (uint64_t j = 0; j < k; ++j) {
            if (PrbsSample(j, channel) != 0) silentBefore = false;
        }
        if (silentBefore && MatchesAt(input, frames, channel, at - k, at)) {
            *delay = at - k;
            return true;
        }
    }
    return false;
}

// Whether every non-zero frame before `end` is the previous session's signal,
// heard at about the delay it ended with (a reset may move it by as much as
// a break may). Each run of non-zero frames must match as a whole.
bool CarriedOver(const int16_t* input, size_t end, int channel, const PreviousSession& previous, size_t* bad) {
    // Input frame j of this session hears about frame outputFrames - lastDelay + j of the last.
    const uint64_t centre = previous.outputFrames > previous.lastDelay ? previous.outputFrames - previous.lastDelay : 0;
    const uint64_t kLow = centre > kShiftFrames ? centre - kShiftFrames : 0;
    const uint64_t kHigh = centre + end + kShiftFrames;
    std::vector<std::pair<int16_t, uint64_t>> played;
    played.reserve(static_cast<size_t>(kHigh - kLow + 1));
    for (uint64_t k = kLow; k <= kHigh; ++k) played.emplace_back(PrbsSample(k, channel), k);
    std::sort(played.begin(), played.end());
    size_t j = 0;
    while (j < end) {
        if (input[j] == 0) {
            ++j;
            continue;
        }
        size_t runEnd = j;
        while (runEnd < end && input[runEnd] != 0) ++runEnd;
        auto range = std::equal_range(played.begin(), played.end(), std::make_pair(input[j], uint64_t{0}),
                                      [](const auto& a, const auto& b) { return a.first < b.first; });
        bool matched = false;
        for (auto it = range.first; it != range.second && !matched; ++it) {
            matched = true;
            for (size_t t = j; t < runEnd && matched; ++t)
                matched = input[t] == PrbsSample(it->second + (t - j), channel);
        }
        if (!matched) {
            *bad = j;
            return false;
        }
        j = runEnd;
    }
    return true;
}

}  // namespace

LoopbackResult CheckLoopback(const int16_t* input, size_t frames, int channel, const PreviousSession* previous) {
    LoopbackResult r;
    size_t first = 0;
    while (first < frames && input[first] == 0) ++first;
    if (first == frames) return r;

    // Output frame k = first - delay is the first non-zero frame heard; after
    // a reset the previous session's end may come first, so this session's
    // start is looked for a little further on.
    uint64_t delay = 0;
    bool found = StartsAt(input, frames, channel, first, &delay);
    size_t carriedEnd = 0;
    for (size_t m = first + 1; !found && previous != nullptr && m < frames && m < first + kReturnFrames; ++m) {
        if (input[m] != 0 && input[m - 1] == 0 && StartsAt(input, frames, channel, m, &delay)) {
            found = true;
            carriedEnd = m;
        }
    }
    if (!found) return r;

    r.signalFound = true;
    r.delayFrames = delay;
    r.bitExact = true;
    r.stretchesExact = true;
    auto damaged = [&r](uint64_t at) {
        if (r.stretchesExact) r.firstDamage = at;
        r.stretchesExact = false;
    };
    // Before the delay the input must be silence (what the driver played
    // before the host's first buffer); after it, the sequence exactly.
    uint64_t d = delay;
    size_t m = 0;
    if (carriedEnd != 0) {
        // What came before this session's signal: carried over, or damage.
        size_t bad = 0;
        if (!CarriedOver(input, carriedEnd, channel, *previous, &bad)) {
            r.bitExact = false;
            r.firstMismatch = bad;
            damaged(bad);
        }
        m = carriedEnd;
    }
    while (m < frames) {
        const int16_t expected = m < d ? int16_t{0} : PrbsSample(m - d, channel);
        if (input[m] == expected) {
            if (m >= d) ++r.framesCompared;
            ++m;
            continue;
        }
        if (r.bitExact) {
            r.bitExact = false;
            r.firstMismatch = m;
        }
        size_t at = frames;
        uint64_t again = d;
        const bool back = r.resyncs < kMaxResyncs && FindAgain(input, frames, channel, d, m, &at, &again);
        // Between the break and the place the signal runs again, only silence
        // is a drop-out; anything else was changed on the way.
        for (size_t j = m; j < at; ++j) {
            if (input[j] != 0) {
                damaged(j);
                break;
            }
        }
        r.framesBetween += at - m;
        if (!back) {
            damaged(m);  // the signal did not come back: the rest is lost
            break;
        }
        if (r.resyncs == 0) r.firstShiftFrames = static_cast<int64_t>(again) - static_cast<int64_t>(d);
        ++r.resyncs;
        d = again;
        m = at;
    }
    r.lastDelayFrames = d;
    return r;
}

}  // namespace krt::host
