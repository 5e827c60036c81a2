// What the driver's callbacks touch during one streaming run of krthost run
// and bench, and where they are routed while the run lasts.
#pragma once

#include "tools/asio_host/callback_router.h"
#include "tools/asio_host/driver_instance.h"
#include "tools/asio_host/test_signal.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <vector>

namespace krt::host {

constexpr size_t kMaxChannels = 64;

// It is fully allocated before start and the callbacks never allocate or
// lock. The host's thread reads the atomics while the driver streams and the
// rest once it stopped.
struct StreamState final : AnsweringSink, StreamChannels<kMaxChannels> {
    Signal signal = Signal::Prbs;
    bool timeInfoAllowed = true;

    // Inputs kept for recording and the loopback check: the first two active ones.
    long keptInput[2] = {-1, -1};  // index into infos
    std::vector<int16_t> kept[2];
    size_t keptCapacity = 0;
    size_t keptFrames = 0;  // across the whole run

    uint64_t outFrame = 0;  // frames played in this driver session

    std::vector<int64_t> ticks;  // QueryPerformanceCounter at each callback
    std::atomic<size_t> tickCount{0};
    std::atomic<int64_t> lastTick{0};
    std::atomic<bool> resetRequested{false};
    HANDLE resetEvent = nullptr;  // set with resetRequested: wakes the run loop
    std::atomic<unsigned> overloads{0};
    std::atomic<bool> usedTimeInfo{false};
    std::atomic<unsigned> rateChanges{0};

    void BufferSwitch(long index, ASIOBool) override { OnSwitch(index); }
    ASIOTime* BufferSwitchTimeInfo(ASIOTime*, long index, ASIOBool) override {
        usedTimeInfo.store(true, std::memory_order_relaxed);
        OnSwitch(index);
        return nullptr;
    }
    void SampleRateDidChange(ASIOSampleRate) override { rateChanges.fetch_add(1); }

private:
    void ResetRequested() override {
        resetRequested.store(true);
        SetEvent(resetEvent);
    }
    long TimeInfoAnswer() override { return timeInfoAllowed ? 1 : 0; }
    bool CountsOverloads() const override { return true; }
    void Overload() override { overloads.fetch_add(1); }
    void OnSwitch(long index);
};

}  // namespace krt::host
