// The streaming thread's loop: one pass per device period moves a capture
// packet into the host's input half, calls the host's buffer switch and
// queues its output. A RunningState owns one for its run; everything the
// loop reads and writes is handed to it here, and its only calls back into
// the driver object go through StreamingOwner.
//
// Real-time: nothing here allocates, takes a lock, or touches the registry,
// files, windows or processes. Its waits are on the run's stop event, the
// wake event of the buffers, the host's outputReady (bounded) and, as the
// run ends, the render thread.
#pragma once

#include "asio/asio.h"
#include "asio_driver/pause_points.h"
#include "asio_driver/performance_log.h"
#include "asio_driver/streaming_thread.h"
#include "shared/win_raii.h"

#include <windows.h>

#include <atomic>
#include <cstdint>

namespace krt {

struct PreparedState;

// The driver's published ASIO state (driver_states.h).
enum DriverState : uint32_t;

// Bits of what other threads post for the watcher to do (postReaction, here
// beside the loop that posts most of them): the reactions to a session
// notification or to a drop-out, and the release of a driver that its host
// let go of inside a callback on the streaming thread.
enum : uint32_t {
    kSessionReactionStop = 0x01,
    kSessionReactionReset = 0x02,
    kDeferredRelease = 0x04,
    kDropOutNotice = 0x08,
    // The reset request is for a lost endpoint: it is made even when the
    // once-per-object request has been spent, once per set of buffers.
    kEndpointLost = 0x10,
    // Asked for inside the host's callback on the streaming thread: the new
    // rate stored and told to the settings program (rateToStore), the
    // settings program started.
    kRateToStore = 0x20,
    kPanelToLaunch = 0x40,
};

// What the loop asks of the driver object whose buffers it streams.
class StreamingOwner {
public:
    // Records what is to be done with the buffers numbered `serial` (a reset
    // request, the drop-out box) and wakes the watcher, which acts on it.
    virtual void postReaction(uint32_t reaction, uint32_t serial) = 0;
    // Sets, then clears, bits of the prepared time info's flags, as one
    // atomic step each: the host's thread changes them at the same time.
    virtual void ChangeTimeFlags(unsigned long set, unsigned long clear) = 0;
    // Holds the thread where a test asks to (pause_points.h).
    virtual void pauseAt(PausePoint point) const = 0;

protected:
    ~StreamingOwner() = default;
};

// The host's outputReady as the loop sees it: the object's, not the run's,
// so that a late outputReady racing a stop never finds its handle closed.
struct OutputReadySignal {
    // Set by a host's outputReady from a thread of its own, waited for by
    // the streaming thread; made by init.
    UniqueHandle event;
    // The host's calls in this run (start clears it), from whichever
    // thread: the k-th answers the k-th buffer switch.
    std::atomic<uint32_t> calls{0};
    // A call from another thread has set the event since the streaming
    // thread last took it: a switch answered before its wait takes that
    // signal, so that none is left over.
    std::atomic<bool> signalled{false};
};

// The readings a host may take at any time (getSamplePosition): written by
// the streaming thread at every switch, reset by start.
struct StreamReadings {
    double samplePosition = 0.0;
    // Nanoseconds of the high-resolution counter at the latest buffer switch;
    // one 64-bit word, so that a host reading it while the streaming thread
    // writes never gets the high word of one stamp with the low of another.
    std::atomic<uint64_t> systemNanoseconds{0};

    // Both as the host receives them.
    void Read(ASIOSamples* position, ASIOTimeStamp* stamp) const;
};

// What the loop reads of the driver's settings and of the host's choices,
// as they are at each look.
struct StreamingSettings {
    const std::atomic<uint32_t>& bufferFrames;
    const std::atomic<uint32_t>& halfBytes;
    const std::atomic<uint32_t>& sampleRate;  // Hz
    const std::atomic<bool>& notifyDropOut;
    // The once-per-object reset request has been made.
    const std::atomic<bool>& resetRequested;
    // Set by the host's future(kAsioEnableTimeCodeRead).
    const std::atomic<bool>& timeCodeRead;
};

// Everything a loop is given when its run is made.
struct StreamingParts {
    StreamingOwner& owner;
    // The buffers it streams: stable while it runs.
    PreparedState& buffers;
    // The driver's published state: the loop begins once it says Running.
    const std::atomic<DriverState>& state;
    StreamingSettings settings;
    OutputReadySignal& outputReady;
    StreamReadings& readings;
    PerformanceLog& log;
    // Where the loop records which thread it runs on; 0 when none.
    std::atomic<DWORD>& threadId;
    SwitchClock clock;
    // The run's events, owned by the RunningState.
    HANDLE stopEvent;
    HANDLE startedEvent;
    // How long a wait for the next buffer may see none before the endpoint
    // counts as lost (LostEndpointMilliseconds).
    DWORD lostEndpointMilliseconds;
};

class StreamingLoop {
public:
    // Takes the clock's base reading: the time stamps of the run are counter
    // readings placed in the system timer's base.
    explicit StreamingLoop(const StreamingParts& parts);
    StreamingLoop(const StreamingLoop&) = delete;
    StreamingLoop& operator=(const StreamingLoop&) = delete;

    // The thread's body (CreateThread): `loop` is the StreamingLoop.
    static DWORD WINAPI ThreadMain(void* loop);
    // Ends the loop without the stop event: a stop, or a host that released
    // the driver inside a callback. The loop ends after its current pass.
    void End() { proceed_ = false; }

private:
    friend class KrasioTestPeer;

    bool onThread() const { return GetCurrentThreadId() == threadId_.load(); }
    void processTick();
    // The pass's wait for the next buffer; false when it brought none.
    bool awaitWake();
    void stampSystemTime();
    void stopStreams();
    void checkDropOut(int64_t nowTicks);
    // The input step of a switch: false when the wake brought no packet (the
    // pass before took the one its event announced); otherwise *lost is the
    // frames lost before the packet handed to the host.
    bool inputStep(uint32_t pos, uint64_t* lost);
    void hostCall();
    void switchWithTimeInfo();
    void numberOutputSwitch();
    void awaitOutputReady();
    void queueOutput(uint32_t pos);
    void firstPassSteps(uint32_t pos);
    void regularSteps(uint32_t pos);

    // ---- Given ----
    StreamingOwner& owner_;
    PreparedState& buffers_;
    const std::atomic<DriverState>& state_;
    const StreamingSettings settings_;
    OutputReadySignal& outputReady_;
    StreamReadings& readings_;
    PerformanceLog& log_;
    std::atomic<DWORD>& threadId_;
    const SwitchClock clock_;
    const HANDLE stopEvent_;
    const HANDLE startedEvent_;
    const DWORD lostEndpointMilliseconds_;

    // Cleared to end the loop without the event: a failed wait, or End.
    std::atomic<bool> proceed_{true};
    // One reading of the high-resolution counter and of the system's
    // millisecond timer, taken together as the run is made.
    const int64_t baseTicks_;
    const uint32_t baseMilliseconds_;

    // ---- The run's own: nobody else writes them once the thread runs ----
    uint32_t bufferIndex_ = 0;
    bool firstPass_ = true;
    bool skipFirstSwitch_ = true;
    // High-resolution counter at the last buffer switch.
    int64_t lastSwitchTicks_ = 0;
    // The same when this pass woke: the next buffer is due a period later.
    int64_t wakeTicks_ = 0;
    // Buffer switches with outputs made in this run: the host's outputReady
    // calls are matched to them one for one.
    uint32_t outputSwitches_ = 0;
    // Switches whose bounded wait for outputReady ran out.
    uint32_t outputReadyLate_ = 0;
    // The last wait ended on the stop event.
    bool stopSeen_ = false;
    // The host has been told that no buffer came for a whole bound.
    bool silenceTold_ = false;
    // The device's position of the last capture packet handed to the host.
    bool havePacketPosition_ = false;
    uint64_t lastPacketPosition_ = 0;
};

}  // namespace krt
