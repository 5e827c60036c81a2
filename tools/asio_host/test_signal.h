// The test signals the hosts play (krthost, the system tests' host). The
// pseudo-random one is a pure function of (frame, channel), so the loopback
// check can regenerate what was played at any frame without keeping a copy of
// the output.
#pragma once

#include <cstdint>

namespace krt::host {

enum class Signal { Prbs, Sine, Silence };

// Full-scale pseudo-random 16-bit sample for a frame of a channel.
int16_t PrbsSample(uint64_t frame, int channel);

// 1 kHz sine at half scale; the two channels are in phase.
int16_t SineSample(uint64_t frame, double rate);

int16_t SignalSample(Signal signal, uint64_t frame, int channel, double rate);

}  // namespace krt::host
