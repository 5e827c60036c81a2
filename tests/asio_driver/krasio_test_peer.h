// The component tests' look inside a driver object and its session sinks:
// what hosts and Windows cannot see. It reads. What a test arranges goes
// through the object's environment, given before init (test_environment.h),
// or through IASIO as a host's call; besides, it drives two steps of the
// driver's own threads on a thread the test chooses, and makes the one fault
// that nothing outside the driver can make (breakWakeWait).
#pragma once

#include "asio_driver/krasio.h"
#include "asio_driver/session_events.h"

namespace krt {

class KrasioTestPeer {
public:
    explicit KrasioTestPeer(KRASIO* driver) : d_(driver) {}

    // ---- The one seam: before init ----
    bool useEnvironment(const DriverEnvironment& given) const { return d_->useEnvironment(given); }

    // ---- The ASIO state ----
    DriverState state() const { return d_->state.load(); }
    const PreparedState* prepared() const { return d_->prepared.get(); }
    // The run in place as it is at this look (read again at each), with its
    // loop's count of late outputReady answers; null when none runs.
    struct RunView {
        struct Thread {
            HANDLE handle;
            HANDLE get() const { return handle; }
        } thread;
        uint32_t outputReadyLate;
    };
    const RunView* running() const {
        const RunningState* run = d_->prepared ? d_->prepared->running.get() : nullptr;
        if (run == nullptr) return nullptr;
        view_ = {{run->thread.get()}, run->loop.outputReadyLate_};
        return &view_;
    }

    // ---- Steps the tests drive directly, on a thread of their choice ----
    void requestReset() const { d_->requestReset(); }
    void onSessionReactions() const { d_->onSessionReactions(); }
    bool onStreamingThread() const { return d_->onStreamingThread(); }

    // ---- The settings and what derives from them ----
    // The index of the selected device; -1 when none is.
    int selectedDevice() const {
        int index = -1;
        d_->devices.FindSelected(index);
        return index;
    }
    const wchar_t* devicePath() const { return d_->devicePath; }
    bool rateLocked() const { return d_->rateLocked.load(); }
    bool notifyDropOut() const { return d_->notifyDropOut.load(); }
    uint32_t bufferSetting() const { return d_->bufferSetting.load(); }
    uint32_t sampleRate() const { return d_->sampleRate.load(); }
    uint32_t preferredFrames() const { return d_->preferredFrames.load(); }
    uint32_t bufferFrames() const { return d_->bufferFrames.load(); }
    uint32_t halfBytes() const { return d_->halfBytes.load(); }
    uint16_t numInputs() const { return d_->numInputs; }
    uint16_t numOutputs() const { return d_->numOutputs; }

    // ---- The host's choices ----
    bool timeCodeRead() const { return d_->timeCodeRead.load(); }
    bool resetRequested() const { return d_->resetRequested.load(); }

    // ---- What init makes ----
    HANDLE stopMutex() const { return d_->stopMutex.get(); }
    HANDLE watcherThread() const { return d_->watcherThread.get(); }
    HANDLE outputReadyEvent() const { return d_->outputReadySignal.event.get(); }

    // ---- The one fault no outside party can make ----
    // The streaming loop's wake handle replaced by one that names nothing,
    // so that its wait fails: with buffers, before start. The handle the
    // driver owns stays where it is and is closed as always.
    void breakWakeWait() const {
        if (d_->prepared) d_->prepared->wakeEvent = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7ff0));
    }

    // ---- Diagnostics ----
    const PerformanceLog& performanceLog() const { return d_->performanceLog; }

    // ---- A session sink's own counts ----
    static long References(const KRAUDIOSESSIONNOTIFICATIONS& sink) { return sink.refCount.load(); }
    static int32_t Direction(const KRAUDIOSESSIONNOTIFICATIONS& sink) { return sink.direction; }
    static const KRASIO* Owner(const KRAUDIOSESSIONNOTIFICATIONS& sink) { return sink.owner.load(); }

private:
    KRASIO* d_;
    mutable RunView view_{};
};

}  // namespace krt
