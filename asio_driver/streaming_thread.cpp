// The arithmetic of the streaming thread and its clock.
#include "asio_driver/streaming_thread.h"

#include <mmsystem.h>

namespace krt {

int64_t CounterNow() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

int64_t CounterFrequency() {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    return frequency.QuadPart;
}

namespace {

uint32_t SystemMilliseconds() { return timeGetTime(); }

}  // namespace

SwitchClock DefaultSwitchClock() { return {&CounterNow, &CounterFrequency, &SystemMilliseconds}; }

uint64_t TicksToNanoseconds(int64_t ticks, int64_t frequency) {
    if (ticks <= 0 || frequency <= 0) return 0;
    // Whole seconds and the remainder apart: ticks × 10^9 would overflow
    // after about 10 days at a 10 MHz counter.
    const auto t = static_cast<uint64_t>(ticks);
    const auto f = static_cast<uint64_t>(frequency);
    return t / f * 1000000000ull + t % f * 1000000000ull / f;
}

uint64_t SystemTimeNanoseconds(int64_t ticks, int64_t frequency, int64_t baseTicks, uint32_t baseMilliseconds) {
    return static_cast<uint64_t>(baseMilliseconds) * 1000000ull + TicksToNanoseconds(ticks - baseTicks, frequency);
}

ASIOTimeStamp NanosecondStamp(uint64_t nanoseconds) {
    ASIOTimeStamp stamp;
    stamp.hi = static_cast<unsigned long>(static_cast<uint32_t>(nanoseconds >> 32));
    stamp.lo = static_cast<unsigned long>(static_cast<uint32_t>(nanoseconds));
    return stamp;
}

unsigned long TimeCodeLow(unsigned long positionLow, uint32_t sampleRate) {
    const double t = static_cast<double>(positionLow) + static_cast<double>(sampleRate) * 600.0;
    return static_cast<unsigned long>(static_cast<uint32_t>(static_cast<uint64_t>(t)));
}

}  // namespace krt
