// start, stop and outputReady: the streaming thread (a RunningState) and the
// endpoint streams between Prepared and Running.
#include "asio_driver/endpoint_stream.h"
#include "asio_driver/krasio.h"
#include "asio_driver/pause_points.h"
#include "asio_driver/performance_log.h"
#include "asio_driver/render_queue.h"

#include <cstring>

namespace krt {

ASIOError KRASIO::start() {
    performanceLog.append(kPerfStart);
    return Enter(kStartDoor, [&] { return startLocked(); });
}

HostAnswer KRASIO::startLocked() {
    KRT_THREAD_CHECK(holdsStopMutex());
    KRT_THREAD_CHECK(state == stateOfObjects());
    if (!prepared || prepared->running || prepared->callbacks.asioMessage == nullptr ||
        (prepared->activeInputs == 0 && prepared->activeOutputs == 0)) {
        return HostAnswer::Failed(ASE_NotPresent, {"state", kStepOutOfOrder});
    }
    PreparedState& p = *prepared;
    // The first buffers played are silent, whatever the host left in them.
    for (uint32_t channel = 0; channel < numOutputs; ++channel) {
        std::memset(p.outputBuffers.block(channel), 0, 2 * static_cast<size_t>(halfBytes));
    }
    samplePosition = 0.0;
    outputReadyCalls = 0;
    outputReadySignalled = false;
    ResetEvent(outputReadyEvent.get());
    // What the last run left queued belongs to it; with outputs alone a full
    // queue would also never wake the streaming thread for its first pass.
    if (p.activeOutputs != 0) p.renderQueue.clear();

    // A run without its thread would report success and never call the host.
    std::unique_ptr<RunningState> run;
    if (const StepResult made = makeRunningState(run); made.failed()) return HostAnswer::Failed(ASE_NoMemory, made);
    panelLink.SetStreaming(true);
    pausePoints.At(this, PausePoint::StartThreadMade);
    // Without its thread the render endpoint plays silence; the run goes on
    // and the log says why.
    if (p.activeOutputs != 0) {
        if (const HRESULT hr = p.render->startThread(); FAILED(hr)) diagnostics.Failed("start", "render thread", hr);
    }
    // After an earlier stop the capture endpoint is still running; its
    // renewed start fails without harm, so its result is not examined.
    if (p.activeInputs != 0) p.capture->start();

    // What the host streams at, for the settings program to show; written
    // before the start is announced, so that the announcement finds it.
    panelLink.PublishStreaming(bufferFrames, sampleRate);
    panelLink.SendDriverState(kDriverStarted);
    // Last: the streaming thread begins its first pass once Running is
    // published, with the render thread and the capture endpoint running.
    replaceRunning(std::move(run));
    SetEvent(prepared->running->startedEvent.get());
    return HostAnswer::Ok();
}

ASIOError KRASIO::stop() {
    performanceLog.append(kPerfStop);
    // The host may stop once its callback has returned.
    return Enter(kStopDoor, [&] { return HostAnswer::Code(stopLocked()); });
}

ASIOError KRASIO::stopLocked() {
    KRT_THREAD_CHECK(holdsStopMutex());
    KRT_THREAD_CHECK(state == stateOfObjects());
    if (!prepared || !prepared->running) return ASE_NotPresent;
    SetEvent(prepared->running->stopEvent.get());
    if (prepared->activeOutputs != 0) prepared->render->signalStop();
    stopStreamingThread();
    panelLink.SetStreaming(false);
    panelLink.WithdrawStreaming();
    ResetEvent(outputReadyEvent.get());
    return ASE_OK;
}

ASIOError KRASIO::outputReady() {
    return Enter(kOutputReadyDoor, [&] {
        // Only a running driver's streaming thread waits for it.
        if (state == Running) {
            // Counted first: the streaming thread matches the count to its
            // switches, and the event only wakes it to look.
            outputReadyCalls.fetch_add(1);
            // Inside the buffer switch the streaming thread itself looks at
            // the count next, so the event (a round trip to the Wine server,
            // or a kernel call on Windows) and the wait on it are not needed.
            if (!onStreamingThread()) {
                SetEvent(outputReadyEvent.get());
                outputReadySignalled = true;
            }
            performanceLog.append(kPerfOutputReady);
        }
        return HostAnswer::Ok();
    });
}

}  // namespace krt
