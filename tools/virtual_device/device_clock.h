// Internal: the device clock and the state of running streams.
//
// One DeviceClock per simulated device and process drives both of the
// device's endpoints from one real-time thread, so that render and capture
// ticks happen in one order (what loopback needs to be exact). Streams meet
// the clock only through StreamCore: the application's buffer calls touch its
// atomics and buffers, never a lock; the clock takes its own mutex, which only
// Start, Stop and configuration changes contend for.
#pragma once

#include "tools/virtual_device/clock_stats.h"
#include "tools/virtual_device/vdev.h"
#include "tools/wav/wav_file.h"
#include "shared/win_raii.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace krt::vdev {

// The name the clock's thread carries (SetThreadDescription). Wine passes it
// on to the Linux thread, where the emulated 32-bit machine's job looks for it
// to keep the device's clock above the threads it paces (scripts/guest/lib.sh,
// krt_guest_clock_above): a real device's clock waits for no thread of the
// machine. At most 15 characters, as Linux keeps them.
inline constexpr wchar_t kClockThreadName[] = L"krtvdev clock";

// What one initialised stream shares with the clock.
struct StreamCore {
    StreamCore(bool capture, DWORD rate, uint32_t frames);
    ~StreamCore();

    const bool capture;
    const DWORD rate;
    const uint32_t frames;  // buffer (= packet) size
    UniqueHandle event;     // the application's event, duplicated

    // Render: one application buffer; `queued` hands it to the device.
    std::vector<int16_t> renderBuffer;
    std::atomic<bool> renderQueued{false};
    std::atomic<bool> renderSilent{false};
    // Capture: two packet slots in a single-producer, single-consumer ring.
    std::vector<int16_t> packets;  // 2 * frames * 2 samples
    uint32_t packetFlags[2] = {};
    uint64_t packetPosition[2] = {};
    uint64_t packetQpc[2] = {};
    std::atomic<uint64_t> head{0};  // next packet the application reads
    std::atomic<uint64_t> tail{0};  // next packet the device writes
    bool discontinuity = false;     // clock thread only

    std::shared_ptr<class SessionState> session;

    std::atomic<bool> invalidated{false};
    std::atomic<bool> running{false};

    // Clock thread's bookkeeping (under the clock mutex).
    uint64_t startFrame = 0;  // device frame of tick 0
    uint64_t tick = 0;
    double sinePhase = 0;
    size_t wavPos = 0;
    std::shared_ptr<const std::vector<int16_t>> wav;  // capture WAV loop, loaded before start

    // Render to a WAV file: the clock fills `sinkRing`, a writer thread drains it.
    std::vector<int16_t> sinkRing;
    std::atomic<uint64_t> sinkWritten{0};  // frames
    std::atomic<uint64_t> sinkRead{0};
    wav::WavWriter wavWriter;
    std::thread sinkThread;
    UniqueHandle sinkStop;

    // Counters a test can read.
    std::atomic<uint64_t> ticks{0};
    std::atomic<uint64_t> underruns{0};  // render ticks with no buffer queued
    std::atomic<uint64_t> overruns{0};   // capture packets lost because both slots were full
    std::atomic<uint64_t> sinkDropped{0};

    void StartSink(const std::wstring& path);
    void StopSink();
};

// How the clock waits for its next tick, `wait` QPC units away: long waits
// (the streams' periods are shorter) on its events for the coarse part, so that
// a Start, a stall or the clock's end is seen at once, until 5 ms before the
// tick; the rest in precise sleeps to `margin` before the tick (the last
// millisecond's sleeps overshoot by about `oversleep`), and the processor is
// yielded for the last `margin`. Every sleep is a wake-up of the clock's thread
// and every event wait a round trip to the Wine server, so a period at the
// streams' lengths costs two sleeps (NextPiece) and a few yields.
struct SleepPlan {
    int64_t eventWaitMs = 0;  // 0: no wait on the events
    int64_t margin = 0;       // QPC units yielded before the tick
};
SleepPlan PlanSleep(int64_t wait, int64_t qpcFrequency, int64_t oversleep);

// The next precise sleep toward a point `left` QPC units away: all of it but
// the last millisecond, then that millisecond. A processor that has slept
// through most of a period wakes later than one that slept a millisecond (the
// emulated 32-bit machine shows it most; docs/32-bit.md), so the last sleep
// before a tick is a short one.
int64_t NextPiece(int64_t left, int64_t qpcFrequency);

class DeviceClock {
public:
    DeviceClock();
    ~DeviceClock();
    DeviceClock(const DeviceClock&) = delete;
    DeviceClock& operator=(const DeviceClock&) = delete;

    // The device's configuration as the clock uses it (audio paths, delay).
    void Configure(const DeviceConfig& config);

    // Adds a stream to the running set, aligned to the next whole device
    // frame; a render stream's first tick is at once (made by Start itself,
    // before it returns, unless the clock is stalled), a capture stream's one
    // period later.
    void Start(const std::shared_ptr<StreamCore>& stream);
    // Takes a stream out of the running set; once this returns the clock no
    // longer touches it.
    void Stop(const std::shared_ptr<StreamCore>& stream);

    DeviceStats Stats();

    // Stops the clock for `ms`; the periods it misses follow at once after it.
    void Stall(uint32_t ms);

private:
    static DWORD WINAPI ThreadMain(void* self);
    void Run();
    // Sleeps until `due` (a QPC value); true when the schedule changed or the
    // clock is stopping, so that the caller looks at the running set again.
    bool SleepUntil(int64_t due);
    void CountTick(StreamCore& s, int64_t dueQpc);
    // Under the mutex: one tick of `s`, due at `dueQpc`, counted and published.
    void Tick(StreamCore& s, int64_t dueQpc);
    uint64_t FrameAt(int64_t qpc, DWORD rate) const;
    int64_t QpcAt(uint64_t frame, DWORD rate) const;
    void TickRender(StreamCore& s, int64_t tickQpc);
    void TickCapture(StreamCore& s, int64_t tickQpc);
    // Copies `count` frames into the ring from `frame` on (silence when
    // `samples` is null).
    void RingPut(uint64_t frame, const int16_t* samples, uint64_t count);
    void RingWrite(uint64_t frame, const int16_t* samples, uint32_t count, DWORD rate);
    void RingRead(uint64_t frame, int16_t* samples, uint32_t count, DWORD rate);
    void FillSource(StreamCore& s, uint64_t firstFrame, int16_t* out);

    std::mutex mutex_;
    std::shared_ptr<StreamCore> slots_[2];  // render, capture
    DeviceConfig config_;
    std::shared_ptr<const std::vector<int16_t>> captureWav_;
    DeviceStats stats_;

    int64_t stallUntil_ = 0;
    int64_t qpcFreq_ = 1;
    int64_t epoch_ = 0;

    // How far a precise sleep overshoots, smoothed (QPC units; clock thread
    // only): the clock sleeps until that much before a tick and yields the rest.
    int64_t oversleep_ = 0;
    std::atomic<bool> kick_{false};  // Start or Stall changed the schedule
    std::atomic<bool> stopping_{false};
    // This clock's entry in the process's table, or `own_` when the table is
    // full or could not be made.
    ClockCounters* published_ = nullptr;
    std::unique_ptr<ClockCounters> own_;

    // What the render endpoint played, indexed by device frame, for loopback.
    std::vector<int16_t> ring_;
    uint64_t ringEnd_ = 0;  // frames below this are decided
    DWORD ringRate_ = 0;

    UniqueHandle wake_;
    UniqueHandle stop_;
    // Made with CreateThread, so that its start address lies in this module
    // and a host can tell the device's time from its own.
    UniqueHandle thread_;
};

}  // namespace krt::vdev
