// The arithmetic of the streaming thread, kept apart so that it can be
// checked by itself.
#pragma once

#include "asio/asio.h"

#include <windows.h>

#include <cstdint>

namespace krt {

// Whether `elapsed` ticks of a counter running at `frequency` ticks a second
// reach `threshold` milliseconds.
inline bool IsDropOut(int64_t elapsed, int64_t frequency, uint32_t threshold) {
    return elapsed * 1000 >= static_cast<int64_t>(threshold) * frequency;
}

// The clock the gap between two buffer switches is measured with: the
// high-resolution counter. The system's millisecond timer advances in steps
// of 15.6 ms unless some program raises its resolution, which would make
// every run with short buffers look like a drop-out. Hosts, though, relate
// the time stamps they receive to MIDI time stamps in that timer's base
// (`timeGetTime`, milliseconds since the system started), so the stamps are
// the counter's readings placed in that base. Each driver object holds its
// own; tests replace theirs.
struct SwitchClock {
    int64_t (*now)();
    int64_t (*frequency)();
    uint32_t (*milliseconds)();
};
SwitchClock DefaultSwitchClock();
// The high-resolution counter itself, whatever clock a driver object was given.
int64_t CounterNow();
int64_t CounterFrequency();

// A reading of that counter as nanoseconds since its origin (the system's
// start), exact to the nanosecond and without overflow for any uptime.
uint64_t TicksToNanoseconds(int64_t ticks, int64_t frequency);

// The stamp for counter reading `ticks` in the system timer's base, given
// one reading of both taken together: nanoseconds since the system started.
uint64_t SystemTimeNanoseconds(int64_t ticks, int64_t frequency, int64_t baseTicks, uint32_t baseMilliseconds);

// Nanoseconds as the stamp hosts receive, high word first.
ASIOTimeStamp NanosecondStamp(uint64_t nanoseconds);

// Low word of the time code: the sample position's low word ten minutes on,
// wrapping as a 32-bit word does.
unsigned long TimeCodeLow(unsigned long positionLow, uint32_t sampleRate);

// How long the streaming thread waits for the next buffer before it takes
// the endpoint for lost: several periods of `frames` at `rate`, and never
// less than `floorMs`, so that a moment of the machine standing still is not
// taken for it. A device that stops delivering without a word (a format
// change it does not announce, a removal whose notification never comes)
// would otherwise leave the host waiting for callbacks for good.
inline constexpr uint32_t kLostEndpointPeriods = 8;
inline constexpr DWORD kLostEndpointFloorMilliseconds = 200;
inline DWORD LostEndpointMilliseconds(uint32_t frames, uint32_t rate, DWORD floorMs) {
    if (rate == 0) return floorMs;
    const uint64_t periods = static_cast<uint64_t>(frames) * kLostEndpointPeriods * 1000 / rate + 1;
    return periods > floorMs ? static_cast<DWORD>(periods) : floorMs;
}

// How long the streaming thread waits for the host's outputReady after a
// buffer switch: hosts call it during the switch or right after it, so one
// stream period is plenty; a host that never calls it must not hold the thread.
inline DWORD OutputReadyWaitMilliseconds(uint32_t bufferSetting) {
    const uint32_t period = bufferSetting < 30 ? 30 : bufferSetting;
    return period / 10 + 1;
}

// What is left of the wait for outputReady once `elapsedTicks` have passed
// since the pass woke: the bound, but never past the moment the next buffer
// is due, a period after the wake (whole milliseconds, rounded down; 0 when
// that moment has come). A host that has not answered by then has its output
// taken as it stands: waiting longer would make the next switch late, and a
// host that never calls outputReady would then begin every run with a gap.
inline DWORD OutputReadyWaitLeft(DWORD boundMs, int64_t periodTicks, int64_t elapsedTicks, int64_t frequency) {
    if (frequency <= 0 || elapsedTicks >= periodTicks) return 0;
    const int64_t leftMs = (periodTicks - (elapsedTicks > 0 ? elapsedTicks : 0)) * 1000 / frequency;
    return leftMs < static_cast<int64_t>(boundMs) ? static_cast<DWORD>(leftMs) : boundMs;
}

// The longest loss a device's packet positions are believed for: a gap
// beyond that is a position that is not to be trusted, not frames lost.
inline constexpr uint64_t kMaxLostSeconds = 10;

// Frames lost between the packet handed to the host at the last switch, at
// device position `last`, and the one handed now, at `position`, `passedOver`
// older packets having been passed over between them (buffers of `frames`):
// what the device's positions say beyond one buffer. Positions that cannot
// be right (not ahead by a buffer at least, or by more than kMaxLostSeconds
// at `rate`) are outside input from the device: the packets passed over are
// counted instead.
inline uint64_t FramesLost(uint64_t last, uint64_t position, uint32_t passedOver, uint32_t frames, uint32_t rate) {
    const uint64_t counted = static_cast<uint64_t>(passedOver) * frames;
    if (position <= last || position - last < frames) return counted;
    const uint64_t lost = position - last - frames;
    return lost > kMaxLostSeconds * rate ? counted : lost;
}

inline constexpr wchar_t kDropOutText[] = L"ASIO Streaming Drop-Out";
inline constexpr wchar_t kDropOutCaption[] = L"KORU T Series ASIO : Notification";

}  // namespace krt
