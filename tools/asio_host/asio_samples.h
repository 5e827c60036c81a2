// The interface's 64-bit quantities (sample positions, time stamps) travel as
// two 32-bit words. `unsigned long` is 32 bits on Windows in both
// architectures, but a word read from a driver is masked anyway so that a
// value with stray high bits cannot shift into the other word.
#pragma once

#include "asio/asio.h"

#include <cstdint>

namespace krthost {

inline uint64_t Join64(unsigned long hi, unsigned long lo) {
    return (static_cast<uint64_t>(hi & 0xFFFFFFFFul) << 32) | (lo & 0xFFFFFFFFul);
}

inline uint64_t ToUint64(const ASIOSamples& s) { return Join64(s.hi, s.lo); }
inline uint64_t ToUint64(const ASIOTimeStamp& t) { return Join64(t.hi, t.lo); }

// Positions as the interface's hosts use them: a double holds every position
// a session can reach exactly (below 2^53 frames).
inline double ToDouble(const ASIOSamples& s) { return static_cast<double>(ToUint64(s)); }

inline ASIOSamples SamplesFrom(uint64_t v) {
    return ASIOSamples{static_cast<unsigned long>(v >> 32), static_cast<unsigned long>(v & 0xFFFFFFFFu)};
}

}  // namespace krthost
