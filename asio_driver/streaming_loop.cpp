// The real-time loop: one pass per device period moves a capture packet into
// the host's input half, calls the host's buffer switch and queues its output.
#include "asio_driver/streaming_loop.h"

#include "asio_driver/driver_states.h"
#include "asio_driver/endpoint_stream.h"
#include "asio_driver/pro_audio.h"
#include "asio_driver/render_queue.h"
#include "asio_driver/sample_position.h"
#include "asio_driver/thread_check.h"

namespace krt {

void StreamReadings::Read(ASIOSamples* position, ASIOTimeStamp* stamp) const {
    *stamp = NanosecondStamp(systemNanoseconds.load(std::memory_order_relaxed));
    *position = SamplePositionWords(samplePosition);
}

StreamingLoop::StreamingLoop(const StreamingParts& parts)
    : owner_(parts.owner),
      buffers_(parts.buffers),
      state_(parts.state),
      settings_(parts.settings),
      outputReady_(parts.outputReady),
      readings_(parts.readings),
      log_(parts.log),
      threadId_(parts.threadId),
      clock_(parts.clock),
      stopEvent_(parts.stopEvent),
      startedEvent_(parts.startedEvent),
      lostEndpointMilliseconds_(parts.lostEndpointMilliseconds),
      baseTicks_(parts.clock.now()),
      baseMilliseconds_(parts.clock.milliseconds()) {}

DWORD WINAPI StreamingLoop::ThreadMain(void* argument) {
    auto* loop = static_cast<StreamingLoop*>(argument);
    if (loop == nullptr) return 0;
    // The same id start stores once CreateThread returns; stored here too,
    // so that the first pass already runs as the streaming thread.
    loop->threadId_ = GetCurrentThreadId();
    const ScopedProAudio proAudio;
    // Each pass's own wait has the stop event first, so a stop is seen there;
    // a further zero-time look at the event per pass would cost a server
    // round trip every period under Wine.
    do {
        loop->processTick();
    } while (!loop->stopSeen_ && loop->proceed_);
    loop->stopStreams();
    return 0;
}

void StreamingLoop::stampSystemTime() {
    KRT_THREAD_CHECK(onThread());
    // The drop-out check's clock, in the base hosts expect: the gaps between
    // stamps are the gaps the driver judges.
    readings_.systemNanoseconds.store(
        SystemTimeNanoseconds(clock_.now(), clock_.frequency(), baseTicks_, baseMilliseconds_),
        std::memory_order_relaxed);
}

void StreamingLoop::processTick() {
    KRT_THREAD_CHECK(onThread());
    if (state_ != Running) {
        // start has made the thread but not yet finished (nor handed the run
        // over): wait for its word, or a stop in the meantime. No time taken
        // from the settings: a stored length is the user's to edit, and one
        // of 0 would spin here, one of days keep the host waiting as long.
        const HANDLE waitOn[2] = {stopEvent_, startedEvent_};
        // A failed wait would fail again at once: the loop ends, as for a stop.
        if (WaitForMultipleObjects(2, waitOn, FALSE, INFINITE) != WAIT_OBJECT_0 + 1) stopSeen_ = true;
        return;
    }
    if (!awaitWake()) return;
    wakeTicks_ = clock_.now();
    // Taken when the buffer has arrived, not when the wait for it began: the
    // stamp goes with the sample position of this switch.
    stampSystemTime();
    const uint32_t pos = bufferIndex_ == 1 ? settings_.halfBytes.load() : 0;
    log_.append(kPerfStreamWake);
    if (firstPass_) {
        firstPassSteps(pos);
    } else {
        regularSteps(pos);
    }
    owner_.pauseAt(PausePoint::WakeDone);
}

bool StreamingLoop::awaitWake() {
    KRT_THREAD_CHECK(onThread());
    const HANDLE waitOn[2] = {stopEvent_, buffers_.wakeEvent};
    const DWORD wait = WaitForMultipleObjects(2, waitOn, FALSE, lostEndpointMilliseconds_);
    if (wait == WAIT_OBJECT_0 + 1) return true;
    if (wait == WAIT_OBJECT_0) {
        stopSeen_ = true;
    } else if (wait == WAIT_TIMEOUT) {
        // No buffer for several periods: the endpoint is lost, and the host
        // is told (by the watcher: the host's stop must work), once in this
        // run. The loop goes on waiting, in case it comes back.
        if (!silenceTold_) {
            silenceTold_ = true;
            owner_.postReaction(kSessionReactionReset | kEndpointLost, buffers_.serial);
        }
    } else {
        // A wait that failed fails again at once: the loop ends rather than
        // spin at "Pro Audio" priority, and the host, which gets no callback
        // any more, is told as for a lost endpoint.
        proceed_ = false;
        if (buffers_.activeOutputs != 0) buffers_.render->signalStop();
        owner_.postReaction(kSessionReactionReset | kEndpointLost, buffers_.serial);
    }
    return false;
}

bool StreamingLoop::inputStep(uint32_t pos, uint64_t* lost) {
    KRT_THREAD_CHECK(onThread());
    *lost = 0;
    PreparedState& p = buffers_;
    if (p.activeInputs == 0) return true;
    auto* left = reinterpret_cast<int16_t*>(p.inputBuffers.block(0) + pos);
    auto* right = reinterpret_cast<int16_t*>(p.inputBuffers.block(1) + pos);
    if (p.periodClamped) {
        p.capture->discard(left, right, p.capture->getBufferFrames());
        return true;
    }
    if (p.rateMismatch) {
        p.capture->discard(left, right, settings_.bufferFrames);
        return true;
    }
    const CapturePacket packet = p.capture->read(left, right);
    if (!packet.taken) return false;
    // In the endpoint's packets, which is what its positions step by.
    *lost = havePacketPosition_ ? FramesLost(lastPacketPosition_, packet.position, packet.skipped,
                                             p.capture->getBufferFrames(), settings_.sampleRate.load())
                                : 0;
    havePacketPosition_ = true;
    lastPacketPosition_ = packet.position;
    return true;
}

void StreamingLoop::hostCall() {
    KRT_THREAD_CHECK(onThread());
    const ASIOCallbacks& host = buffers_.callbacks;
    if (buffers_.timeInfoMode && host.bufferSwitchTimeInfo != nullptr) {
        switchWithTimeInfo();
    } else if (host.bufferSwitch != nullptr) {
        host.bufferSwitch(static_cast<long>(bufferIndex_), ASIOTrue);
    }
}

void StreamingLoop::switchWithTimeInfo() {
    KRT_THREAD_CHECK(onThread());
    ASIOTime& asioTime = buffers_.asioTime;
    readings_.Read(&asioTime.timeInfo.samplePosition, &asioTime.timeInfo.systemTime);
    if (settings_.timeCodeRead) {
        asioTime.timeCode.timeCodeSamples.lo = TimeCodeLow(asioTime.timeInfo.samplePosition.lo, settings_.sampleRate);
        asioTime.timeCode.timeCodeSamples.hi = 0;
    }
    const unsigned long reported =
        asioTime.timeInfo.flags & static_cast<unsigned long>(kSampleRateChanged | kClockSourceChanged);
    buffers_.callbacks.bufferSwitchTimeInfo(&asioTime, static_cast<long>(bufferIndex_), ASIOTrue);
    // Each rate or clock change is reported with one callback only; one the
    // host made during this callback is reported with the next.
    owner_.ChangeTimeFlags(0, reported);
}

void StreamingLoop::numberOutputSwitch() {
    KRT_THREAD_CHECK(onThread());
    const uint32_t made = outputSwitches_;
    // Calls beyond one per switch made so far (a host that calls twice) do
    // not answer for the switch to come.
    uint32_t seen = outputReady_.calls.load();
    while (static_cast<int32_t>(seen - made) > 0 && !outputReady_.calls.compare_exchange_weak(seen, made)) {}
    outputSwitches_ = made + 1;
}

void StreamingLoop::awaitOutputReady() {
    KRT_THREAD_CHECK(onThread());
    const uint32_t switchNumber = outputSwitches_;
    // Whether the host's calls so far reach switch `n`.
    auto reached = [this](uint32_t n) { return static_cast<int32_t>(outputReady_.calls.load() - n) >= 0; };
    if (reached(switchNumber)) {
        if (outputReady_.signalled.exchange(false)) WaitForSingleObject(outputReady_.event.get(), 0);
        return;
    }
    // A host whose outputReady for the previous switch has not come either
    // (it never calls it, or it is late once more) is not waited for: its
    // output is taken as it stands. Its late call still counts for the
    // switch it was for, so waiting resumes once it has caught up. Nor is a
    // host waited for before its first outputReady of the run: one that
    // never calls it would have its first buffer queued a period late, for a
    // render period that has begun, and the endpoint would then either play
    // every buffer a period late or leave one out to catch up.
    if (switchNumber == 1 || !reached(switchNumber - 1)) return;
    owner_.pauseAt(PausePoint::OutputReadyAwaited);
    const HANDLE handles[2] = {stopEvent_, outputReady_.event.get()};
    const int64_t clockFrequency = clock_.frequency();
    const uint32_t rate = settings_.sampleRate.load();
    const int64_t periodTicks =
        rate == 0 ? 0 : static_cast<int64_t>(settings_.bufferFrames.load()) * clockFrequency / rate;
    const DWORD bound =
        OutputReadyWaitLeft(buffers_.outputReadyMilliseconds, periodTicks, clock_.now() - wakeTicks_, clockFrequency);
    const int64_t began = CounterNow();
    const int64_t frequency = CounterFrequency();
    DWORD left = bound;
    for (;;) {
        const DWORD woke = WaitForMultipleObjects(2, handles, FALSE, left);
        if (woke == WAIT_OBJECT_0 + 1) outputReady_.signalled = false;
        if (reached(switchNumber) || woke == WAIT_OBJECT_0 || woke == WAIT_FAILED) return;
        // A signal left by an earlier switch's late call: its switch is
        // past, and this one's call is still to come.
        const int64_t elapsed = (CounterNow() - began) * 1000 / frequency;
        if (woke == WAIT_TIMEOUT || elapsed >= static_cast<int64_t>(bound)) break;
        left = bound - static_cast<DWORD>(elapsed);
    }
    ++outputReadyLate_;
}

void StreamingLoop::queueOutput(uint32_t pos) {
    KRT_THREAD_CHECK(onThread());
    PreparedState& p = buffers_;
    if (p.periodClamped || p.rateMismatch) {
        p.renderQueue.pushSilence();
        return;
    }
    const auto* left = reinterpret_cast<const int16_t*>(p.outputBuffers.block(0) + pos);
    const auto* right = reinterpret_cast<const int16_t*>(p.outputBuffers.block(1) + pos);
    if (!p.renderQueue.push(left, right, settings_.bufferFrames) && p.activeInputs == 0) {
        // With outputs alone the queue is the clock: a host buffer that does
        // not match the render buffer still fills a slot (with silence, as
        // the endpoint would play anyway), so the loop stays paced.
        p.renderQueue.pushSilence();
    }
}

void StreamingLoop::firstPassSteps(uint32_t pos) {
    KRT_THREAD_CHECK(onThread());
    if (skipFirstSwitch_) {
        // The first wake takes a capture packet without calling the host.
        uint64_t lost = 0;
        inputStep(pos, &lost);
        // Packets the capture endpoint delivered before this thread first
        // woke (or, after a restart, while nobody read them) wait behind the
        // one just taken under a single buffer event: read one per event from
        // here on, every input would come a buffer late for the whole run.
        if (buffers_.activeInputs != 0) buffers_.capture->discardBacklog();
        skipFirstSwitch_ = false;
        return;
    }
    if (buffers_.activeOutputs != 0) {
        numberOutputSwitch();
        // Started first thing in this wake, which follows a capture period
        // promptly, the render endpoint's periods begin just after the
        // capture endpoint's: its first period plays silence, and the host's
        // first buffer, queued below, is taken for the second, as the
        // reported latency counts. (Started after the host's switch, or at a
        // first wake that came late, it would lag the capture periods by as
        // long, up to a buffer or more.) The queue is empty: it primes
        // with silence.
        buffers_.render->start();
    }
    uint64_t lost = 0;
    inputStep(pos, &lost);
    hostCall();
    if (buffers_.activeOutputs != 0) {
        awaitOutputReady();
        queueOutput(0);
    }
    // Taken once the start-up work is done: the wait for the first
    // outputReady and the render endpoint's start are not a late switch.
    lastSwitchTicks_ = clock_.now();
    bufferIndex_ = 1;
    firstPass_ = false;
}

void StreamingLoop::regularSteps(uint32_t pos) {
    KRT_THREAD_CHECK(onThread());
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
    readings_.samplePosition += static_cast<double>(settings_.bufferFrames) + static_cast<double>(lost);
    if (buffers_.activeOutputs != 0) numberOutputSwitch();
    hostCall();
    const int64_t now = clock_.now();
    if (buffers_.activeInputs != 0) checkDropOut(now);
    lastSwitchTicks_ = now;
    if (buffers_.activeOutputs != 0) {
        awaitOutputReady();
        queueOutput(pos);
    }
    bufferIndex_ = 1 - bufferIndex_;
}

void StreamingLoop::checkDropOut(int64_t now) {
    KRT_THREAD_CHECK(onThread());
    const uint32_t threshold = buffers_.dropOutMilliseconds;
    if (!IsDropOut(now - lastSwitchTicks_, clock_.frequency(), threshold)) return;
    // The box and the reset request are the watcher's: a host answers the
    // request with stop and disposeBuffers, which this thread cannot do, and
    // neither the loop nor a host's stop waits for the user.
    uint32_t reactions = settings_.resetRequested ? 0u : kSessionReactionReset;
    if (settings_.notifyDropOut) reactions |= kDropOutNotice;
    if (reactions != 0) owner_.postReaction(reactions, buffers_.serial);
}

void StreamingLoop::stopStreams() {
    KRT_THREAD_CHECK(onThread());
    if (buffers_.activeInputs != 0) buffers_.capture->stop();
    if (buffers_.activeOutputs != 0) buffers_.render->stop();
}

}  // namespace krt
