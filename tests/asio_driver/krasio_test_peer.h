// The component tests' one way inside the driver core: what they arrange and
// look at in a driver object and its session sinks beyond what hosts and
// Windows can reach. It changes the ASIO state only the way the driver does,
// under the control lock through the driver's own hand-over, so the state a
// test sees is always the one the state objects make.
#pragma once

#include "asio_driver/krasio.h"
#include "asio_driver/session_events.h"

#include <memory>

namespace krt {

class KrasioTestPeer {
public:
    explicit KrasioTestPeer(KRASIO* driver) : d_(driver) {}

    // ---- The ASIO state ----
    DriverState state() const { return d_->state.load(); }
    PreparedState* prepared() const { return d_->prepared.get(); }
    // The run in place as it is at this look (read again at each), its
    // loop's counts with it; null when none runs.
    struct RunView {
        struct Thread {
            HANDLE handle;
            HANDLE get() const { return handle; }
        } thread;
        uint32_t bufferIndex;
        bool skipFirstSwitch;
        uint32_t outputReadyLate;
    };
    const RunView* running() const {
        const RunningState* run = d_->prepared ? d_->prepared->running.get() : nullptr;
        if (run == nullptr) return nullptr;
        const StreamingLoop& loop = run->loop;
        view_ = {{run->thread.get()}, loop.bufferIndex_, loop.skipFirstSwitch_, loop.outputReadyLate_};
        return &view_;
    }
    // Puts buffers the test made in place as createBuffers hands its own
    // over; after init, which makes the lock. disposeBuffers drops them.
    void handOver(std::unique_ptr<PreparedState> made) const {
        HeldMutex hold(d_->stopMutex.get(), d_->stopMutexHolder);
        d_->replacePrepared(std::move(made));
    }

    // ---- Steps the tests drive directly ----
    void requestReset() const { d_->requestReset(); }
    void onSessionReactions() const { d_->onSessionReactions(); }
    void deriveFrameCounts() const { d_->deriveFrameCounts(); }
    bool onStreamingThread() const { return d_->onStreamingThread(); }

    // ---- The settings and what derives from them ----
    DeviceList& devices() const { return d_->devices; }
    auto devicePath() const -> wchar_t (&)[kDevicePathCapacity] { return d_->devicePath; }
    std::atomic<bool>& rateLocked() const { return d_->rateLocked; }
    std::atomic<bool>& notifyDropOut() const { return d_->notifyDropOut; }
    std::atomic<uint32_t>& bufferSetting() const { return d_->bufferSetting; }
    std::atomic<uint32_t>& sampleRate() const { return d_->sampleRate; }
    std::atomic<uint32_t>& preferredFrames() const { return d_->preferredFrames; }
    std::atomic<uint32_t>& bufferFrames() const { return d_->bufferFrames; }
    std::atomic<uint32_t>& halfBytes() const { return d_->halfBytes; }
    uint16_t& numInputs() const { return d_->numInputs; }
    uint16_t& numOutputs() const { return d_->numOutputs; }

    // ---- The host's choices and the readings it takes ----
    const std::atomic<bool>& timeCodeRead() const { return d_->timeCodeRead; }
    double& samplePosition() const { return d_->readings.samplePosition; }
    std::atomic<uint64_t>& systemNanoseconds() const { return d_->readings.systemNanoseconds; }
    const std::atomic<bool>& resetRequested() const { return d_->resetRequested; }

    // ---- What init makes ----
    HANDLE stopMutex() const { return d_->stopMutex.get(); }
    HANDLE watcherThread() const { return d_->watcherThread.get(); }
    HANDLE watcherHandle(int which) const { return d_->watcherHandles[which]; }
    HANDLE outputReadyEvent() const { return d_->outputReadySignal.event.get(); }

    // ---- Diagnostics and seams ----
    PerformanceLog& performanceLog() const { return d_->performanceLog; }
    DiagnosticLog& diagnostics() const { return d_->diagnostics; }
    PausePoints& pausePoints() const { return d_->pausePoints; }
    SwitchClock& switchClock() const { return d_->switchClock; }
    DWORD& lostEndpointFloor() const { return d_->lostEndpointFloor; }

    // ---- A session sink's own counts ----
    static long References(const KRAUDIOSESSIONNOTIFICATIONS& sink) { return sink.refCount.load(); }
    static int32_t Direction(const KRAUDIOSESSIONNOTIFICATIONS& sink) { return sink.direction; }
    static KRASIO* Owner(const KRAUDIOSESSIONNOTIFICATIONS& sink) { return sink.owner.load(); }

private:
    KRASIO* d_;
    mutable RunView view_{};
};

}  // namespace krt
