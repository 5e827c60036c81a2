// The buffer lengths a host may choose, and the endpoint period each becomes.
//
// A host buffer of n frames is streamed with an endpoint period of exactly n
// frames, so that one endpoint buffer is one host half in both directions.
// The endpoints are never run below 3.0 ms; the longest buffer is 20 ms, and
// both halves of it must fit a channel block.
#pragma once

#include "asio_driver/driver_states.h"

#include <windows.h>

#include <cstdint>

namespace krt {

// Frames in `tenths` tenths of a millisecond, to the nearest frame (halves up).
inline uint32_t FramesInTenths(uint32_t tenths, uint32_t rate) {
    return static_cast<uint32_t>((static_cast<uint64_t>(tenths) * rate + 5000) / 10000);
}

// The shortest host buffer: the fewest frames that last the 3.0 ms period
// floor (133 at 44.1 kHz: 132 frames are 2.993 ms, which an endpoint that
// wants a whole number of frames in its period cannot be given).
inline uint32_t MinimumHostFrames(uint32_t rate) {
    return static_cast<uint32_t>((static_cast<uint64_t>(30) * rate + 9999) / 10000);
}

// The longest: 20 ms, and never more than a channel block's half.
inline uint32_t MaximumHostFrames(uint32_t rate) {
    const uint32_t twentyMs = FramesInTenths(200, rate);
    const uint32_t blockHalf = static_cast<uint32_t>(kChannelBlockBytes / 2 / sizeof(int16_t));
    return twentyMs < blockHalf ? twentyMs : blockHalf;
}

inline bool IsHostFrameCount(long frames, uint32_t rate) {
    return rate != 0 && frames >= static_cast<long>(MinimumHostFrames(rate)) &&
           frames <= static_cast<long>(MaximumHostFrames(rate)) && MinimumHostFrames(rate) <= MaximumHostFrames(rate);
}

// The preferred length offered to hosts: the settings program's length, kept
// inside what createBuffers accepts (a setting below 3.0 ms is streamed at
// the floor rather than refused).
inline uint32_t OfferedPreferredFrames(uint32_t settingFrames, uint32_t rate) {
    const uint32_t low = MinimumHostFrames(rate);
    const uint32_t high = MaximumHostFrames(rate);
    if (low > high) return settingFrames;
    return settingFrames < low ? low : settingFrames > high ? high : settingFrames;
}

// The preferred length for a stored length of `tenths` at `rate`. The
// product wraps at 32 bits like the stored values it comes from; the
// rounding sum and the division are done in 64 bits.
inline uint32_t PreferredHostFrames(uint32_t tenths, uint32_t rate) {
    const uint32_t product = tenths * rate;
    return OfferedPreferredFrames(static_cast<uint32_t>((static_cast<uint64_t>(product) + 5000) / 10000), rate);
}

// The endpoints' shortest period, 3.0 ms, in 100 ns units.
inline constexpr REFERENCE_TIME kMinimumPeriodDuration = 30000;

// The Core Audio duration of `frames` frames at `rate`, in 100 ns units:
// rounded to the nearest unit as Windows computes an aligned period, or up;
// never below the period floor.
inline REFERENCE_TIME FramesDuration(uint32_t frames, uint32_t rate, bool roundUp) {
    if (rate == 0) return kMinimumPeriodDuration;
    const uint64_t scaled = static_cast<uint64_t>(frames) * 10000000ull;
    const uint64_t units = roundUp ? (scaled + rate - 1) / rate : (scaled + rate / 2) / rate;
    const auto duration = static_cast<REFERENCE_TIME>(units);
    return duration < kMinimumPeriodDuration ? kMinimumPeriodDuration : duration;
}

// A drop-out is a gap of at least twice the buffer in use, in milliseconds.
inline uint32_t DropOutThresholdForFrames(uint32_t frames, uint32_t rate) {
    if (rate == 0) return 6;
    return static_cast<uint32_t>(2ull * frames * 1000ull / rate);
}

}  // namespace krt
