// The interface's 64-bit quantities (sample positions, time stamps) travel as
// two 32-bit words. `unsigned long` is 32 bits on Windows in both
// architectures, but a word read from a driver is masked anyway so that a
// value with stray high bits cannot shift into the other word.
#pragma once

#include "asio/asio.h"

#include <algorithm>
#include <cstdint>

namespace krt::host {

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

// The test signal's 16-bit samples in the sample types krthost plays and
// records (Int16LSB, Int32LSB, Float32LSB); others read as 0 and are not written.
inline int16_t ToInt16(ASIOSampleType type, const void* base, long i) {
    switch (type) {
        case ASIOSTInt16LSB:
            return static_cast<const int16_t*>(base)[i];
        case ASIOSTInt32LSB:
            return static_cast<int16_t>(static_cast<const int32_t*>(base)[i] >> 16);
        case ASIOSTFloat32LSB: {
            float f = static_cast<const float*>(base)[i] * 32768.0f;
            return static_cast<int16_t>(std::max(-32768.0f, std::min(32767.0f, f)));
        }
        default:
            return 0;
    }
}

inline void FromInt16(ASIOSampleType type, void* base, long i, int16_t v) {
    switch (type) {
        case ASIOSTInt16LSB:
            static_cast<int16_t*>(base)[i] = v;
            break;
        case ASIOSTInt32LSB:
            static_cast<int32_t*>(base)[i] = static_cast<int32_t>(v) * 65536;
            break;
        case ASIOSTFloat32LSB:
            static_cast<float*>(base)[i] = static_cast<float>(v) / 32768.0f;
            break;
        default:
            break;
    }
}

}  // namespace krt::host
