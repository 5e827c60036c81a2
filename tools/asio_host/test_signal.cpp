#include "test_signal.h"

#include <cmath>

namespace krt::host {

int16_t PrbsSample(uint64_t frame, int channel) {
    // splitmix64 finaliser: every output bit depends on every input bit, so a
    // shifted, repeated or swapped sample never matches by accident.
    uint64_t z = frame * 2 + static_cast<uint64_t>(channel) + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<int16_t>(static_cast<uint16_t>(z >> 48));
}

int16_t SineSample(uint64_t frame, double rate) {
    const double kPi = 3.14159265358979323846;
    double phase = std::fmod(static_cast<double>(frame) * 1000.0 / rate, 1.0);
    return static_cast<int16_t>(std::lround(16383.0 * std::sin(2.0 * kPi * phase)));
}

int16_t SignalSample(Signal signal, uint64_t frame, int channel, double rate) {
    switch (signal) {
        case Signal::Prbs:
            return PrbsSample(frame, channel);
        case Signal::Sine:
            return SineSample(frame, rate);
        case Signal::Silence:
            break;
    }
    return 0;
}

}  // namespace krt::host
