// Which of the two supported rates both endpoints accept right now in
// exclusive mode, preferring the one the host asked for.
#pragma once

#include <cstdint>

namespace krt {

class KRRENDER;
class KRCAPTURE;

// The period the streams really use: never below 3.0 ms.
inline constexpr uint32_t kMinimumStreamPeriod = 30;
inline uint32_t StreamPeriod(uint32_t bufferSetting) {
    return bufferSetting < kMinimumStreamPeriod ? kMinimumStreamPeriod : bufferSetting;
}

// Test-opens both endpoints at one rate and releases them again. Both sides
// are always tried; true only when both initialised.
bool ProbeEndpoints(KRRENDER& render, KRCAPTURE& capture, const wchar_t* renderId, const wchar_t* captureId,
                    uint32_t rate, uint32_t bufferSetting, uint32_t bits);

using RateProbe = bool (*)(void* context, uint32_t rate);
using DebugLineSink = void (*)(const wchar_t* line);

// Tries the requested rate first (44 100 first for anything else) and writes
// the trace lines to sink (the debugger in the product). False, with *rate
// untouched, when neither rate works.
bool FindOperableRate(uint32_t requested, RateProbe probe, void* context, uint32_t* rate, DebugLineSink sink);

}  // namespace krt
