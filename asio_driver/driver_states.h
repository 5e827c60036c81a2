// The driver's two ASIO states that own resources, as types. A PreparedState
// is what createBuffers makes and disposeBuffers gives back; a RunningState is
// what start makes and stop gives back, and it lives inside the PreparedState
// whose buffers it streams. Each is made whole or not at all, by its factory
// (KRASIO::makePreparedState, KRASIO::makeRunningState): a step that fails
// half-way drops the part-made state, whose destructor undoes exactly what
// was done. Which of them the driver holds is its ASIO state.
#pragma once

#include "asio/asio.h"
#include "asio_driver/endpoint_stream.h"
#include "asio_driver/render_queue.h"
#include "asio_driver/streaming_loop.h"
#include "shared/win_raii.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace krt {

class KRAUDIOSESSIONNOTIFICATIONS;

// The ASIO state as KRASIO publishes it (KRASIO::state): which of the state
// objects below it holds, or whether init has made the watcher.
enum DriverState : uint32_t {
    Uninitialized = 0,
    Initialized = 1,
    Prepared = 2,
    Running = 3,
};

// Bytes of one channel's double buffer: both halves of the longest buffer
// (20 ms at 48 kHz) fit.
inline constexpr size_t kChannelBlockBytes = 7680;

// The host's double buffers of one direction: a table of one zero-filled
// block per channel, by channel number.
class ChannelBlocks {
public:
    ChannelBlocks() = default;
    ~ChannelBlocks() { Free(); }
    ChannelBlocks(const ChannelBlocks&) = delete;
    ChannelBlocks& operator=(const ChannelBlocks&) = delete;

    // False, with nothing kept, when memory ran out.
    bool Allocate(uint32_t channels);
    void Free();
    uint8_t** table() const { return table_.get(); }
    uint8_t* block(uint32_t channel) const { return table_[channel]; }

private:
    std::unique_ptr<uint8_t*[]> table_;
    uint32_t count_ = 0;
};

// Everything between start and stop: the streaming thread, its stop event
// and the loop it runs, with what only that thread reads and writes during
// one run. Made afresh by each start, so a run begins from the loop's first
// values.
struct RunningState {
    // The loop is given the run's own events in place of those in `parts`.
    RunningState(uint32_t runNumber, const StreamingParts& parts);
    // Joins the thread if stop has not: no thread outlives the state it reads.
    ~RunningState();
    RunningState(const RunningState&) = delete;
    RunningState& operator=(const RunningState&) = delete;

    // Ends the streaming and stream threads when set.
    UniqueHandle stopEvent{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    // Set by start once it has handed the run over and published Running:
    // until then the thread waits for this or the stop event, nothing else.
    UniqueHandle startedEvent{CreateEventW(nullptr, FALSE, FALSE, nullptr)};
    // Which of the object's runs this is: whoever finds it still in place
    // after waiting for its thread drops it, and only it.
    const uint32_t number;
    StreamingLoop loop;
    // Runs loop; made last, once everything it reads is in place.
    UniqueHandle thread;
};

// Everything between createBuffers and disposeBuffers. Made on the host's
// thread under the control lock and only then handed to the driver object;
// while the driver runs it does not change, so the streaming thread reads it
// without the lock.
struct PreparedState {
    PreparedState() = default;
    // Ends a run still in place first (its thread reads everything here),
    // then takes the driver out of both sessions' sinks (waiting for a
    // notification in progress), then the members go in reverse order: the
    // streams release their endpoints before the queue they read is closed.
    ~PreparedState();
    PreparedState(const PreparedState&) = delete;
    PreparedState& operator=(const PreparedState&) = delete;

    // The channel blocks, the activation flags and the capture scratch for
    // `inputs` and `outputs` channels with halves of `halfBytes`; false when
    // memory ran out.
    bool AllocateHostBuffers(uint32_t inputs, uint32_t outputs, uint32_t halfBytes);

    // The host's side.
    ChannelBlocks inputBuffers;
    ChannelBlocks outputBuffers;
    // One flag per channel, set where the host activated it.
    std::unique_ptr<bool[]> inputActive;
    std::unique_ptr<bool[]> outputActive;
    uint32_t activeInputs = 0;
    uint32_t activeOutputs = 0;
    std::unique_ptr<uint8_t[]> captureScratch;  // inputs x halfBytes, lent to the capture stream
    // The host's four callbacks, copied: a host may hand createBuffers a
    // record that does not outlive the call. No asioMessage: none given.
    ASIOCallbacks callbacks = {};
    // The host takes bufferSwitchTimeInfo.
    bool timeInfoMode = false;
    // Its flags are changed by the host's thread and the streaming thread at
    // once: only through KRASIO::ChangeTimeFlags.
    ASIOTime asioTime = {};

    // The device's side. The queue is declared before the streams: the
    // render stream's thread reads it until the stream is released.
    KRQUEUE renderQueue;
    std::unique_ptr<KRRENDER> render;
    std::unique_ptr<KRCAPTURE> capture;
    // Borrowed from the streams, which hold the sinks' references; set once
    // the sink names the driver as its owner.
    KRAUDIOSESSIONNOTIFICATIONS* renderSessionEvents = nullptr;
    KRAUDIOSESSIONNOTIFICATIONS* captureSessionEvents = nullptr;
    HANDLE captureEvent = nullptr;  // borrowed from the capture stream
    HANDLE queueEvent = nullptr;    // borrowed from renderQueue
    // What wakes the streaming thread for a pass: the capture event with
    // inputs, else the queue's not-full event.
    HANDLE wakeEvent = nullptr;
    // The streams run at 3.0 ms although the host's buffer is shorter.
    bool periodClamped = false;
    // The endpoints run at the other rate than the host's.
    bool rateMismatch = false;
    // Which of the driver object's buffers these are: what a session
    // notification or the streaming thread posts for the watcher names them,
    // so that it does nothing to buffers made later.
    uint32_t serial = 0;
    // A gap between two buffer switches this long is a drop-out: twice the
    // host's buffer.
    uint32_t dropOutMilliseconds = 0;
    // How long a switch waits for the host's outputReady: a little over the
    // host's buffer.
    uint32_t outputReadyMilliseconds = 0;

    // Present from start to stop: a run streams these buffers and nothing
    // else. Last, so that it goes first of the members too.
    std::unique_ptr<RunningState> running;
};

}  // namespace krt
