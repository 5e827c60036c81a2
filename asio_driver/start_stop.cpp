// start, stop and outputReady: the streaming thread and the endpoint streams
// between Prepared and Running.
#include "asio_driver/endpoint_stream.h"
#include "asio_driver/krasio.h"
#include "asio_driver/pause_points.h"
#include "asio_driver/performance_log.h"
#include "asio_driver/render_queue.h"

#include <cstring>

namespace krt {

ASIOError KRASIO::start() {
    performanceLog.append(kPerfStart);
    // From inside the host's own callback the driver is already running.
    if (onStreamingThread()) return ASE_InvalidMode;
    // A stop posted by a session notification may come at the same time.
    ScopedMutex hold(stopMutex.get());
    if (state != Prepared || callbacks == nullptr || (activeInputs == 0 && activeOutputs == 0)) {
        panelLink.SendDriverState(kDriverFailed);
        return ASE_NotPresent;
    }
    // The first buffers played are silent, whatever the host left in them.
    for (uint32_t channel = 0; channel < numOutputs; ++channel) {
        std::memset(outputBuffers.block(channel), 0, 2 * static_cast<size_t>(halfBytes));
    }
    panelLink.SetStreaming(true);

    samplePosition = 0.0;
    bufferIndex = 0;
    firstPass = 1;
    skipFirstSwitch = 1;
    lastSwitchTicks = 0;
    outputReadyLate = 0;
    outputReadyInSwitch = 0;
    stopSeen = 0;
    ResetEvent(outputReadyEvent.get());
    ResetEvent(stopEvent.get());
    // What the last run left queued belongs to it; with outputs alone a full
    // queue would also never wake the streaming thread for its first pass.
    if (activeOutputs != 0) renderQueue.clear();

    startStreamingThread();
    PauseAt(this, PausePoint::StartThreadMade);
    // After an earlier stop the capture endpoint is still running; its
    // renewed start fails without harm, so neither result is examined.
    if (activeOutputs != 0) render->startThread();
    if (activeInputs != 0) capture->start();

    panelLink.SendDriverState(kDriverStarted);
    state = Running;
    return ASE_OK;
}

ASIOError KRASIO::stop() {
    performanceLog.append(kPerfStop);
    // Called inside bufferSwitch or a reset request on the streaming thread,
    // stop would wait for the thread it runs on. The host may stop once its
    // callback has returned.
    if (onStreamingThread()) return ASE_InvalidMode;
    // Hosts, session notifications and the release may all stop the driver.
    ScopedMutex hold(stopMutex.get());
    ASIOError result = ASE_NotPresent;
    if (state == Running) {
        SetEvent(stopEvent.get());
        if (activeOutputs != 0) render->signalStop();
        stopStreamingThread();
        panelLink.SetStreaming(false);
        ResetEvent(stopEvent.get());
        ResetEvent(outputReadyEvent.get());
        state = Prepared;
        result = ASE_OK;
    }
    return result;
}

ASIOError KRASIO::outputReady() {
    // Answers ASE_OK in every state, so hosts learn the driver supports it;
    // only a running driver's streaming thread waits for it.
    if (state == Running) {
        if (onStreamingThread()) {
            // Inside the buffer switch: the streaming thread itself will look
            // at the flag next, so the event (a round trip to the Wine server,
            // or a kernel call on Windows) and the wait on it are not needed.
            outputReadyInSwitch = 1;
        } else {
            SetEvent(outputReadyEvent.get());
        }
        performanceLog.append(kPerfOutputReady);
    }
    return ASE_OK;
}

}  // namespace krt
