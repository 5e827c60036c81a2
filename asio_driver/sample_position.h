// The sample position as hosts read it: two 32-bit words, high first, of a
// count that passes 2^32 frames after about a day at 48 kHz.
#pragma once

#include "asio/asio.h"

namespace krt {

inline ASIOSamples SamplePositionWords(double position) {
    ASIOSamples words;
    if (position < 4294967296.0) {
        words.hi = 0;
        words.lo = static_cast<unsigned long>(position);
    } else {
        const auto high = static_cast<unsigned long>(position / 4294967296.0);
        words.hi = high;
        words.lo = static_cast<unsigned long>(position - high * 4294967296.0);
    }
    return words;
}

}  // namespace krt
