// start, stop and outputReady: the run (a RunningState, whose thread runs a
// StreamingLoop) and the endpoint streams between Prepared and Running.
#include "asio_driver/endpoint_stream.h"
#include "asio_driver/krasio.h"
#include "asio_driver/pause_points.h"
#include "asio_driver/performance_log.h"
#include "asio_driver/render_queue.h"

#include <cstring>

namespace krt {

namespace {

StreamingParts WithEvents(StreamingParts parts, HANDLE stopEvent, HANDLE startedEvent) {
    parts.stopEvent = stopEvent;
    parts.startedEvent = startedEvent;
    return parts;
}

}  // namespace

RunningState::RunningState(uint32_t runNumber, const StreamingParts& parts)
    : number(runNumber), loop(WithEvents(parts, stopEvent.get(), startedEvent.get())) {}

RunningState::~RunningState() {
    if (thread) {
        SetEvent(stopEvent.get());
        WaitForSingleObject(thread.get(), INFINITE);
    }
}

StepResult KRASIO::makeRunningState(std::unique_ptr<RunningState>& made) {
    KRT_THREAD_CHECK(holdsStopMutex());
    made.reset();
    const StreamingSettings watched{bufferFrames, halfBytes, sampleRate, notifyDropOut, resetRequested, timeCodeRead};
    const StreamingParts parts{
        *this,          *prepared,         state,
        watched,        outputReadySignal, readings,
        performanceLog, streamThreadId,    switchClock,
        nullptr,        nullptr,           LostEndpointMilliseconds(bufferFrames, sampleRate, lostEndpointFloor)};
    std::unique_ptr<RunningState> building(new (std::nothrow) RunningState(runsMade + 1, parts));
    if (!building) return {"streaming thread", E_OUTOFMEMORY};
    if (!building->stopEvent || !building->startedEvent) return {"streaming thread CreateEventW", LastErrorResult()};
    ++runsMade;
    // The thread is given its loop, not the driver: until start publishes
    // Running it touches nothing else, and start hands the run over last.
    DWORD id = 0;
    building->thread.reset(CreateThread(nullptr, 0, &StreamingLoop::ThreadMain, &building->loop, 0, &id));
    if (!building->thread) return {"streaming thread CreateThread", LastErrorResult()};
    streamThreadId = id;
    made = std::move(building);
    return StepResult::Ok();
}

void KRASIO::stopStreamingThread() {
    KRT_THREAD_CHECK(holdsStopMutex());
    RunningState& run = *prepared->running;
    run.loop.End();
    const uint32_t number = run.number;
    // The thread may be inside the host's callback, waiting for a lock of
    // the host's whose holder calls the driver meanwhile (getChannelInfo
    // from a UI thread): the control lock is let go while it is waited for.
    // The run stays in place, so nothing can start or drop buffers under
    // it; another stop waits for the same thread.
    HANDLE thread = nullptr;
    const HANDLE self = GetCurrentProcess();
    const bool copied = DuplicateHandle(self, run.thread.get(), self, &thread, SYNCHRONIZE, FALSE, 0) != FALSE;
    pausePoints.At(this, PausePoint::StreamingThreadJoining);
    if (copied) {
        stopMutexHolder.Released();
        ReleaseMutex(stopMutex.get());
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        WaitForSingleObject(stopMutex.get(), INFINITE);
        stopMutexHolder.Taken();
    } else {
        // Out of handles: waited for as before, with the lock.
        WaitForSingleObject(run.thread.get(), INFINITE);
    }
    // Whoever comes back first drops the run; a later run is not this one's.
    if (!prepared || !prepared->running || prepared->running->number != number) return;
    streamThreadId = 0;
    replaceRunning(nullptr);
}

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
    readings.samplePosition = 0.0;
    outputReadySignal.calls = 0;
    outputReadySignal.signalled = false;
    ResetEvent(outputReadySignal.event.get());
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
        const StepResult thread = StreamStep(*p.render, "render thread", [&] { return p.render->startThread(); });
        if (thread.failed()) diagnostics.Failed("start", thread.step, thread.code);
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
    ResetEvent(outputReadySignal.event.get());
    return ASE_OK;
}

ASIOError KRASIO::outputReady() {
    return Enter(kOutputReadyDoor, [&] {
        // Only a running driver's streaming thread waits for it.
        if (state == Running) {
            // Counted first: the streaming thread matches the count to its
            // switches, and the event only wakes it to look.
            outputReadySignal.calls.fetch_add(1);
            // Inside the buffer switch the streaming thread itself looks at
            // the count next, so the event (a round trip to the Wine server,
            // or a kernel call on Windows) and the wait on it are not needed.
            if (!onStreamingThread()) {
                SetEvent(outputReadySignal.event.get());
                outputReadySignal.signalled = true;
            }
            performanceLog.append(kPerfOutputReady);
        }
        return HostAnswer::Ok();
    });
}

}  // namespace krt
