// The real-time loop: one pass per device period moves a capture packet into
// the host's input half, calls the host's buffer switch and queues its output.
#include "asio_driver/streaming_thread.h"

#include "asio_driver/endpoint_stream.h"
#include "asio_driver/krasio.h"
#include "asio_driver/pause_points.h"
#include "asio_driver/performance_log.h"
#include "asio_driver/pro_audio.h"
#include "asio_driver/render_queue.h"

#include <mmsystem.h>

namespace krt {

namespace {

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

RunningState::~RunningState() {
    if (thread) {
        SetEvent(stopEvent.get());
        WaitForSingleObject(thread.get(), INFINITE);
    }
}

StepResult KRASIO::makeRunningState(std::unique_ptr<RunningState>& made) {
    KRT_THREAD_CHECK(holdsStopMutex());
    made.reset();
    constexpr char kStep[] = "streaming thread";
    std::unique_ptr<RunningState> building(new (std::nothrow) RunningState(this));
    if (!building) return {kStep, E_OUTOFMEMORY};
    if (!building->stopEvent || !building->startedEvent) return {kStep, LastErrorResult()};
    building->baseTicks = switchClock.now();
    building->number = ++runsMade;
    building->lostEndpointMilliseconds = LostEndpointMilliseconds(bufferFrames, sampleRate, lostEndpointFloor);
    building->baseMilliseconds = switchClock.milliseconds();
    // The thread is given its run, not the driver's: until start publishes
    // Running it touches nothing else, and start hands the run over last.
    DWORD id = 0;
    building->thread.reset(CreateThread(nullptr, 0, &KRASIO::StreamingThread, building.get(), 0, &id));
    if (!building->thread) return {kStep, LastErrorResult()};
    streamThreadId = id;
    made = std::move(building);
    return StepResult::Ok();
}

void KRASIO::stopStreamingThread() {
    KRT_THREAD_CHECK(holdsStopMutex());
    RunningState& run = *prepared->running;
    run.proceed = false;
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

DWORD WINAPI KRASIO::StreamingThread(void* argument) {
    auto* given = static_cast<RunningState*>(argument);
    if (given == nullptr || given->driver == nullptr) return 0;
    const RunningState& run = *given;
    KRASIO* driver = run.driver;
    // The same id start stores once CreateThread returns; stored here too,
    // so that the first pass already runs as the streaming thread.
    driver->streamThreadId = GetCurrentThreadId();
    const ScopedProAudio proAudio;
    // Each pass's own wait has the stop event first, so a stop is seen there;
    // a further zero-time look at the event per pass would cost a server
    // round trip every period under Wine.
    do {
        driver->processTick(*given);
    } while (!run.stopSeen && run.proceed);
    driver->stopStreams();
    return 0;
}

void KRASIO::stampSystemTime() {
    KRT_THREAD_CHECK(onStreamingThread());
    // The drop-out check's clock, in the base hosts expect: the gaps between
    // stamps are the gaps the driver judges.
    const RunningState& run = *prepared->running;
    systemNanoseconds.store(
        SystemTimeNanoseconds(switchClock.now(), switchClock.frequency(), run.baseTicks, run.baseMilliseconds),
        std::memory_order_relaxed);
}

void KRASIO::processTick(RunningState& run) {
    KRT_THREAD_CHECK(onStreamingThread());
    if (state != Running) {
        // start has made the thread but not yet finished (nor handed `run`
        // over): wait for its word, or a stop in the meantime. No time taken
        // from the settings: a stored length is the user's to edit, and one
        // of 0 would spin here, one of days keep the host waiting as long.
        const HANDLE waitOn[2] = {run.stopEvent.get(), run.startedEvent.get()};
        // A failed wait would fail again at once: the loop ends, as for a stop.
        if (WaitForMultipleObjects(2, waitOn, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) run.stopSeen = true;
        return;
    }
    const HANDLE waitOn[2] = {run.stopEvent.get(), prepared->wakeEvent};
    const DWORD wait = WaitForMultipleObjects(2, waitOn, FALSE, run.lostEndpointMilliseconds);
    if (wait != WAIT_OBJECT_0 + 1) {
        if (wait == WAIT_OBJECT_0) {
            run.stopSeen = true;
        } else if (wait == WAIT_TIMEOUT) {
            // No buffer for several periods: the endpoint is lost, and the
            // host is told (by the watcher: the host's stop must work), once
            // in this run. The loop goes on waiting, in case it comes back.
            if (!run.silenceTold) {
                run.silenceTold = true;
                postReaction(kSessionReactionReset | kEndpointLost, prepared->serial);
            }
        } else {
            // A wait that failed fails again at once: the loop ends rather
            // than spin at "Pro Audio" priority, and the host, which gets no
            // callback any more, is told as for a lost endpoint.
            run.proceed = false;
            if (prepared->activeOutputs != 0) prepared->render->signalStop();
            postReaction(kSessionReactionReset | kEndpointLost, prepared->serial);
        }
        return;
    }
    run.wakeTicks = switchClock.now();
    // Taken when the buffer has arrived, not when the wait for it began: the
    // stamp goes with the sample position of this switch.
    stampSystemTime();
    const uint32_t pos = run.bufferIndex == 1 ? halfBytes.load() : 0;
    performanceLog.append(kPerfStreamWake);
    if (run.firstPass) {
        firstPassSteps(pos);
    } else {
        regularSteps(pos);
    }
    pausePoints.At(this, PausePoint::WakeDone);
}

bool KRASIO::inputStep(uint32_t pos, uint64_t* lost) {
    KRT_THREAD_CHECK(onStreamingThread());
    *lost = 0;
    PreparedState& p = *prepared;
    if (p.activeInputs == 0) return true;
    auto* left = reinterpret_cast<int16_t*>(p.inputBuffers.block(0) + pos);
    auto* right = reinterpret_cast<int16_t*>(p.inputBuffers.block(1) + pos);
    if (p.periodClamped) {
        p.capture->discard(left, right, p.capture->getBufferFrames());
        return true;
    }
    if (p.rateMismatch) {
        p.capture->discard(left, right, bufferFrames);
        return true;
    }
    const CapturePacket packet = p.capture->read(left, right);
    if (!packet.taken) return false;
    RunningState& run = *p.running;
    // In the endpoint's packets, which is what its positions step by.
    *lost = run.havePacketPosition ? FramesLost(run.lastPacketPosition, packet.position, packet.skipped,
                                                p.capture->getBufferFrames(), sampleRate.load())
                                   : 0;
    run.havePacketPosition = true;
    run.lastPacketPosition = packet.position;
    return true;
}

void KRASIO::hostCall() {
    KRT_THREAD_CHECK(onStreamingThread());
    const ASIOCallbacks& host = prepared->callbacks;
    if (prepared->timeInfoMode && host.bufferSwitchTimeInfo != nullptr) {
        switchWithTimeInfo();
    } else if (host.bufferSwitch != nullptr) {
        host.bufferSwitch(static_cast<long>(prepared->running->bufferIndex), ASIOTrue);
    }
}

void KRASIO::switchWithTimeInfo() {
    KRT_THREAD_CHECK(onStreamingThread());
    ASIOTime& asioTime = prepared->asioTime;
    getSamplePosition(&asioTime.timeInfo.samplePosition, &asioTime.timeInfo.systemTime);
    if (timeCodeRead) {
        asioTime.timeCode.timeCodeSamples.lo = TimeCodeLow(asioTime.timeInfo.samplePosition.lo, sampleRate);
        asioTime.timeCode.timeCodeSamples.hi = 0;
    }
    const unsigned long reported =
        asioTime.timeInfo.flags & static_cast<unsigned long>(kSampleRateChanged | kClockSourceChanged);
    prepared->callbacks.bufferSwitchTimeInfo(&asioTime, static_cast<long>(prepared->running->bufferIndex), ASIOTrue);
    // Each rate or clock change is reported with one callback only; one the
    // host made during this callback is reported with the next.
    ChangeTimeFlags(0, reported);
}

void KRASIO::numberOutputSwitch() {
    KRT_THREAD_CHECK(onStreamingThread());
    RunningState& run = *prepared->running;
    const uint32_t made = run.outputSwitches;
    // Calls beyond one per switch made so far (a host that calls twice) do
    // not answer for the switch to come.
    uint32_t seen = outputReadyCalls.load();
    while (static_cast<int32_t>(seen - made) > 0 && !outputReadyCalls.compare_exchange_weak(seen, made)) {}
    run.outputSwitches = made + 1;
}

void KRASIO::awaitOutputReady() {
    KRT_THREAD_CHECK(onStreamingThread());
    RunningState& run = *prepared->running;
    const uint32_t switchNumber = run.outputSwitches;
    // Whether the host's calls so far reach switch `n`.
    auto reached = [this](uint32_t n) { return static_cast<int32_t>(outputReadyCalls.load() - n) >= 0; };
    if (reached(switchNumber)) {
        if (outputReadySignalled.exchange(false)) WaitForSingleObject(outputReadyEvent.get(), 0);
        return;
    }
    // A host whose outputReady for the previous switch has not come either
    // (it never calls it, or it is late once more) is not waited for: its
    // output is taken as it stands, and one bound is lost in a whole run of
    // such switches, not one every period. Its late call still counts for
    // the switch it was for, so waiting resumes once it has caught up.
    if (!reached(switchNumber - 1)) return;
    pausePoints.At(this, PausePoint::OutputReadyAwaited);
    const HANDLE handles[2] = {run.stopEvent.get(), outputReadyEvent.get()};
    const int64_t clockFrequency = switchClock.frequency();
    const uint32_t rate = sampleRate.load();
    const int64_t periodTicks = rate == 0 ? 0 : static_cast<int64_t>(bufferFrames.load()) * clockFrequency / rate;
    const DWORD bound = OutputReadyWaitLeft(prepared->outputReadyMilliseconds, periodTicks,
                                            switchClock.now() - run.wakeTicks, clockFrequency);
    const int64_t began = CounterNow();
    const int64_t frequency = CounterFrequency();
    DWORD left = bound;
    for (;;) {
        const DWORD woke = WaitForMultipleObjects(2, handles, FALSE, left);
        if (woke == WAIT_OBJECT_0 + 1) outputReadySignalled = false;
        if (reached(switchNumber) || woke == WAIT_OBJECT_0 || woke == WAIT_FAILED) return;
        // A signal left by an earlier switch's late call: its switch is
        // past, and this one's call is still to come.
        const int64_t elapsed = (CounterNow() - began) * 1000 / frequency;
        if (woke == WAIT_TIMEOUT || elapsed >= static_cast<int64_t>(bound)) break;
        left = bound - static_cast<DWORD>(elapsed);
    }
    ++run.outputReadyLate;
}

void KRASIO::queueOutput(uint32_t pos) {
    KRT_THREAD_CHECK(onStreamingThread());
    PreparedState& p = *prepared;
    if (p.periodClamped || p.rateMismatch) {
        p.renderQueue.pushSilence();
        return;
    }
    const auto* left = reinterpret_cast<const int16_t*>(p.outputBuffers.block(0) + pos);
    const auto* right = reinterpret_cast<const int16_t*>(p.outputBuffers.block(1) + pos);
    if (!p.renderQueue.push(left, right, bufferFrames) && p.activeInputs == 0) {
        // With outputs alone the queue is the clock: a host buffer that does
        // not match the render buffer still fills a slot (with silence, as
        // the endpoint would play anyway), so the loop stays paced.
        p.renderQueue.pushSilence();
    }
}

void KRASIO::firstPassSteps(uint32_t pos) {
    KRT_THREAD_CHECK(onStreamingThread());
    RunningState& run = *prepared->running;
    if (run.skipFirstSwitch) {
        // The first wake takes a capture packet without calling the host.
        uint64_t lost = 0;
        inputStep(pos, &lost);
        // Packets the capture endpoint delivered before this thread first
        // woke (or, after a restart, while nobody read them) wait behind the
        // one just taken under a single buffer event: read one per event from
        // here on, every input would come a buffer late for the whole run.
        if (prepared->activeInputs != 0) prepared->capture->discardBacklog();
        run.skipFirstSwitch = false;
        return;
    }
    if (prepared->activeOutputs != 0) {
        numberOutputSwitch();
        // Started first thing in this wake, which follows a capture period
        // promptly, the render endpoint's periods begin just after the
        // capture endpoint's: its first period plays silence, and the host's
        // first buffer, queued below, is taken for the second, as the
        // reported latency counts. (Started after the host's switch, or at a
        // first wake that came late, it would lag the capture periods by as
        // long, up to a buffer or more.) The queue is empty: it primes
        // with silence.
        prepared->render->start();
    }
    uint64_t lost = 0;
    inputStep(pos, &lost);
    hostCall();
    if (prepared->activeOutputs != 0) {
        awaitOutputReady();
        queueOutput(0);
    }
    // Taken once the start-up work is done: the wait for the first
    // outputReady and the render endpoint's start are not a late switch.
    run.lastSwitchTicks = switchClock.now();
    run.bufferIndex = 1;
    run.firstPass = false;
}

void KRASIO::regularSteps(uint32_t pos) {
    KRT_THREAD_CHECK(onStreamingThread());
    RunningState& run = *prepared->running;
    // A wake whose packet the pass before took (it passed over what waited
    // behind a late wake, and the last of that came with an event of its
    // own) has nothing for the host: its input half still holds what the
    // host had two switches ago, and its output would be queued for a
    // period already served.
    uint64_t lost = 0;
    if (!inputStep(pos, &lost)) return;
    // One buffer a switch while nothing is lost; where frames were lost (a
    // late wake passed packets over, or the device lost them), the position
    // jumps by them, so that a host places what follows where it was heard.
    samplePosition += static_cast<double>(bufferFrames) + static_cast<double>(lost);
    if (prepared->activeOutputs != 0) numberOutputSwitch();
    hostCall();
    const int64_t now = switchClock.now();
    if (prepared->activeInputs != 0) checkDropOut(now);
    run.lastSwitchTicks = now;
    if (prepared->activeOutputs != 0) {
        awaitOutputReady();
        queueOutput(pos);
    }
    run.bufferIndex = 1 - run.bufferIndex;
}

void KRASIO::checkDropOut(int64_t now) {
    KRT_THREAD_CHECK(onStreamingThread());
    const uint32_t threshold = prepared->dropOutMilliseconds;
    if (!IsDropOut(now - prepared->running->lastSwitchTicks, switchClock.frequency(), threshold)) return;
    // The box and the reset request are the watcher's: a host answers the
    // request with stop and disposeBuffers, which this thread cannot do, and
    // neither the loop nor a host's stop waits for the user.
    uint32_t reactions = resetRequested ? 0u : kSessionReactionReset;
    if (notifyDropOut) reactions |= kDropOutNotice;
    if (reactions != 0) postReaction(reactions, prepared->serial);
}

void KRASIO::ChangeTimeFlags(unsigned long set, unsigned long clear) {
    static_assert(sizeof(ASIOTime::timeInfo.flags) == sizeof(LONG), "the flags are one 32-bit word");
    if ((set == 0 && clear == 0) || !prepared) return;
    auto* flags = reinterpret_cast<volatile LONG*>(&prepared->asioTime.timeInfo.flags);
    // Stored only if no other thread changed the word since it was read;
    // otherwise worked out again from what that thread left.
    LONG seen = InterlockedCompareExchange(flags, 0, 0);
    for (;;) {
        const LONG wanted = (seen | static_cast<LONG>(set)) & ~static_cast<LONG>(clear);
        pausePoints.At(this, PausePoint::TimeFlagsRead);
        const LONG found = InterlockedCompareExchange(flags, wanted, seen);
        if (found == seen) return;
        seen = found;
    }
}

void KRASIO::stopStreams() {
    KRT_THREAD_CHECK(onStreamingThread());
    if (prepared->activeInputs != 0) prepared->capture->stop();
    if (prepared->activeOutputs != 0) prepared->render->stop();
}

}  // namespace krt
