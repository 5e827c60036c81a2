// createBuffers and disposeBuffers: the host's double buffers, the two
// endpoint streams and the render queue come and go together, as one
// PreparedState.
#include "asio_driver/buffer_length.h"
#include "asio_driver/endpoint_stream.h"
#include "asio_driver/krasio.h"
#include "asio_driver/pause_points.h"
#include "asio_driver/rate_probe.h"
#include "asio_driver/render_queue.h"
#include "asio_driver/session_events.h"

#include <cstring>
#include <new>

namespace krt {

bool ChannelBlocks::Allocate(uint32_t channels) {
    Free();
    if (channels == 0) return true;
    std::unique_ptr<uint8_t*[]> made(new (std::nothrow) uint8_t*[channels]());
    if (!made) return false;
    table_ = std::move(made);
    count_ = channels;
    for (uint32_t i = 0; i < channels; ++i) {
        table_[i] = new (std::nothrow) uint8_t[kChannelBlockBytes]();
        if (table_[i] == nullptr) {
            Free();
            return false;
        }
    }
    return true;
}

void ChannelBlocks::Free() {
    for (uint32_t i = 0; i < count_; ++i) delete[] table_[i];
    table_.reset();
    count_ = 0;
}

PreparedState::~PreparedState() {
    running.reset();
    // A notification already inside the driver finishes before the driver may go.
    if (captureSessionEvents != nullptr) captureSessionEvents->detachOwner();
    if (renderSessionEvents != nullptr) renderSessionEvents->detachOwner();
}

bool PreparedState::AllocateHostBuffers(uint32_t inputs, uint32_t outputs, uint32_t half) {
    if (!inputBuffers.Allocate(inputs) || !outputBuffers.Allocate(outputs)) return false;
    inputActive.reset(new (std::nothrow) bool[inputs == 0 ? 1 : inputs]());
    outputActive.reset(new (std::nothrow) bool[outputs == 0 ? 1 : outputs]());
    const size_t scratchBytes = static_cast<size_t>(inputs) * half;
    captureScratch.reset(new (std::nothrow) uint8_t[scratchBytes == 0 ? 1 : scratchBytes]());
    return inputActive && outputActive && captureScratch;
}

namespace {

// The names the diagnostic log gives the steps of opening one stream where
// no platform call failed (an argument, the order of the steps, memory).
struct StreamSteps {
    const char* open;
    const char* activate;
    const char* initialize;
    const char* services;
    const char* sessionEvents;
};
constexpr StreamSteps kCaptureSteps = {"capture open", "capture activate", "capture initialize", "capture services",
                                       "capture session events"};
constexpr StreamSteps kRenderSteps = {"render open", "render activate", "render initialize", "render services",
                                      "render session events"};
// The one step of making the buffers that fails for want of memory; every
// other one is refused as the mode the host asked for.
constexpr char kHostBuffersStep[] = "host buffers";

// Opens one endpoint stream exclusively and names the driver as the owner of
// its session sink; what a failing step leaves behind goes with the stream.
template <typename Stream>
StepResult OpenStream(Stream& stream, const StreamSteps& steps, const wchar_t* endpointId, uint32_t rate,
                      uint32_t frames, uint32_t bits, KRASIO* driver, uint32_t serial,
                      KRAUDIOSESSIONNOTIFICATIONS** sink) {
    StepResult r = StreamStep(stream, steps.open, [&] { return stream.openDevice(endpointId); });
    if (!r.failed()) r = StreamStep(stream, steps.activate, [&] { return stream.activate(); });
    if (!r.failed())
        r = StreamStep(stream, steps.initialize, [&] { return stream.initializeFrames(rate, frames, bits); });
    if (!r.failed()) r = StreamStep(stream, steps.services, [&] { return stream.getServices(); });
    KRAUDIOSESSIONNOTIFICATIONS* made = nullptr;
    if (!r.failed()) r = StreamStep(stream, steps.sessionEvents, [&] { return stream.attachSessionEvents(&made); });
    if (!r.failed() && made->attachOwner(driver, serial) == 0) r = StepResult{steps.sessionEvents, E_POINTER};
    if (!r.failed()) *sink = made;
    return r;
}

}  // namespace

ASIOError KRASIO::createBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                                ASIOCallbacks* hostCallbacks) {
    bool askForReset = false;
    const ASIOError result = Enter(kCreateBuffersDoor, [&] {
        // Asked before the control lock is taken: a host may answer only
        // once a call into the driver on another thread of its own, which
        // takes that lock, has returned.
        const bool timeInfoWanted = hostCallbacks != nullptr && hostCallbacks->asioMessage != nullptr &&
                                    hostCallbacks->asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr) != 0;
        // The watcher must not re-derive the frame counts or move the device
        // selection while they are turned into buffers and streams.
        HeldMutex hold(stopMutex.get(), stopMutexHolder);
        return prepare(bufferInfos, numChannels, bufferSize, hostCallbacks, timeInfoWanted, askForReset);
    });
    // Outside the lock: the host may answer on another thread of its own
    // that calls the driver. Last: it may also release the driver right here.
    if (askForReset) {
        panelLink.SendResetRequested();
        hostCallbacks->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
    }
    return result;
}

HostAnswer KRASIO::prepare(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize, ASIOCallbacks* hostCallbacks,
                           bool timeInfoWanted, bool& askForReset) {
    KRT_THREAD_CHECK(holdsStopMutex());
    KRT_THREAD_CHECK(state == stateOfObjects());
    if (bufferInfos == nullptr || hostCallbacks == nullptr || hostCallbacks->asioMessage == nullptr ||
        numChannels <= 0 || numChannels > static_cast<long>(numInputs) + numOutputs) {
        return HostAnswer::Failed(ASE_InvalidParameter, {"arguments", E_INVALIDARG});
    }
    // Buffers are never pulled from under a running streaming thread; a
    // second createBuffers while prepared starts over.
    if (prepared && prepared->running) return HostAnswer::Failed(ASE_InvalidMode, {"state", kStepOutOfOrder});
    if (prepared) disposeBuffersLocked();

    pendingRate = 0.0;

    // Any length getBufferSize offers: the streams run at the host's length.
    if (!IsHostFrameCount(bufferSize, sampleRate)) {
        askForReset = !resetRequested.exchange(true);
        return HostAnswer::Failed(ASE_InvalidMode, {"buffer length", E_INVALIDARG});
    }
    const auto frames = static_cast<uint32_t>(bufferSize);
    const uint32_t half = bytesPerSample * frames;
    // Whatever the rate, both halves fit a channel block.
    if (2ull * half > kChannelBlockBytes) {
        return HostAnswer::Failed(ASE_InvalidMode, {"channel block size", E_NOT_SUFFICIENT_BUFFER});
    }
    pausePoints.At(this, PausePoint::CreateBuffersSized);

    std::unique_ptr<PreparedState> made;
    const StepResult built = makePreparedState(bufferInfos, numChannels, frames, hostCallbacks, timeInfoWanted, made);
    if (built.failed()) {
        return HostAnswer::Failed(built.step == kHostBuffersStep ? ASE_NoMemory : ASE_InvalidMode, built);
    }
    bufferFrames = frames;
    halfBytes = half;
    replacePrepared(std::move(made));
    return HostAnswer::Ok();
}

StepResult KRASIO::makePreparedState(ASIOBufferInfo* bufferInfos, long numChannels, uint32_t frames,
                                     ASIOCallbacks* hostCallbacks, bool timeInfoWanted,
                                     std::unique_ptr<PreparedState>& made) {
    KRT_THREAD_CHECK(holdsStopMutex());
    made.reset();
    const uint32_t half = bytesPerSample * frames;
    // Whatever fails from here on, dropping `building` undoes what was done.
    std::unique_ptr<PreparedState> building(new (std::nothrow) PreparedState());
    if (!building || !building->AllocateHostBuffers(numInputs, numOutputs, half)) {
        return {kHostBuffersStep, E_OUTOFMEMORY};
    }
    PreparedState& p = *building;
    p.serial = ++preparedSerial;
    if (const StepResult listed = activateChannels(p, bufferInfos, numChannels, half); listed.failed()) return listed;

    p.callbacks = *hostCallbacks;
    if (timeInfoWanted) {
        p.timeInfoMode = true;
        p.asioTime.timeInfo.speed = 1.0;
        p.asioTime.timeInfo.sampleRate = static_cast<double>(sampleRate);
        p.asioTime.timeInfo.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
        p.asioTime.timeCode.speed = 1.0;
        p.asioTime.timeCode.flags = kTcValid | kTcRunning;
    }
    if (const StepResult opened = openStreams(p, frames); opened.failed()) return opened;
    made = std::move(building);
    return StepResult::Ok();
}

StepResult KRASIO::activateChannels(PreparedState& p, ASIOBufferInfo* bufferInfos, long numChannels, uint32_t half) {
    for (long i = 0; i < numChannels; ++i) {
        ASIOBufferInfo& info = bufferInfos[i];
        const bool input = info.isInput != ASIOFalse;
        const long channels = input ? numInputs : numOutputs;
        bool* flags = input ? p.inputActive.get() : p.outputActive.get();
        if (info.channelNum < 0 || info.channelNum >= channels || flags[info.channelNum]) {
            return {"channel list", E_INVALIDARG};
        }
        flags[info.channelNum] = true;
        uint8_t* block = (input ? p.inputBuffers : p.outputBuffers).block(static_cast<uint32_t>(info.channelNum));
        info.buffers[0] = block;
        info.buffers[1] = block + half;
        ++(input ? p.activeInputs : p.activeOutputs);
    }
    return StepResult::Ok();
}

StepResult KRASIO::openStreams(PreparedState& p, uint32_t frames) {
    int selected = -1;
    const DeviceEntry* entry = devices.FindSelected(selected) ? devices.GetEntry(selected) : nullptr;
    p.render.reset(new (std::nothrow) KRRENDER(p.renderQueue, &performanceLog));
    p.capture.reset(new (std::nothrow) KRCAPTURE());
    if (entry == nullptr) return {"device selection", __HRESULT_FROM_WIN32(ERROR_NOT_FOUND)};
    if (!p.render || !p.capture) return {"streams", E_OUTOFMEMORY};
    p.render->pausePoints = &pausePoints;
    p.render->pauseOwner = this;

    uint32_t streamRate = sampleRate;
    uint32_t operable = 0;
    if (getOperatableFs(*p.render, *p.capture, &operable, sampleRate) && operable != sampleRate) {
        p.rateMismatch = true;
        streamRate = operable;
    }
    // The endpoints' period is the host's buffer (never below the 3.0 ms
    // floor, which the shortest length offered already is); at another rate
    // it is as long in time.
    const uint32_t streamFrames =
        streamRate == sampleRate
            ? frames
            : static_cast<uint32_t>((static_cast<uint64_t>(frames) * streamRate + sampleRate / 2) / sampleRate);
    p.dropOutMilliseconds = DropOutThresholdForFrames(frames, sampleRate);
    p.outputReadyMilliseconds = OutputReadyWaitMilliseconds(
        static_cast<uint32_t>((static_cast<uint64_t>(frames) * 10000 + sampleRate - 1) / sampleRate));

    if (p.activeInputs != 0) {
        const StepResult opened = OpenStream(*p.capture, kCaptureSteps, entry->capture_id, streamRate, streamFrames,
                                             bitsPerSample, this, p.serial, &p.captureSessionEvents);
        if (opened.failed()) return opened;
        p.captureEvent = p.capture->getEventHandle();
        if (p.captureEvent == nullptr) return {"capture event", E_HANDLE};
        if (!p.rateMismatch && p.capture->getBufferFrames() != frames) {
            // Input halves would keep stale samples past the endpoint's buffer.
            return {"capture buffer frames", AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED};
        }
        p.capture->bind(p.inputBuffers.table(), p.captureScratch.get(), p.captureEvent, frames);
    }

    if (p.activeOutputs != 0) {
        const StepResult opened = OpenStream(*p.render, kRenderSteps, entry->render_id, streamRate, streamFrames,
                                             bitsPerSample, this, p.serial, &p.renderSessionEvents);
        if (opened.failed()) return opened;
        if (!p.rateMismatch && p.render->getBufferFrames() != frames) {
            // Every push of the host's output would be refused: silence.
            return {"render buffer frames", AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED};
        }
        const HRESULT queued = p.renderQueue.create(2, p.render->getBufferFrames());
        if (FAILED(queued)) return {"render queue", queued};
        if (!p.renderQueue.getNotFullEvent(&p.queueEvent)) return {"render queue event", E_HANDLE};
    }

    p.wakeEvent = p.activeInputs != 0 ? p.captureEvent : p.queueEvent;
    // Paced by the capture endpoint, the queue holds one slot at a render
    // period; with outputs alone it is the clock and runs full.
    p.render->playNewest = p.activeInputs != 0;
    return StepResult::Ok();
}

ASIOError KRASIO::disposeBuffers() {
    return Enter(kDisposeBuffersDoor, [&] {
        // A running driver is the host's to stop first.
        if (!prepared || prepared->running) return HostAnswer::Code(ASE_NotPresent);
        disposeBuffersLocked();
        return HostAnswer::Ok();
    });
}

void KRASIO::disposeBuffersLocked() {
    KRT_THREAD_CHECK(holdsStopMutex());
    KRT_THREAD_CHECK(state == stateOfObjects());
    replacePrepared(nullptr);
    // What the watcher left for the host's reset while the buffers existed
    // applies now, as it would have without them: a host that makes new
    // buffers on this object instead of a new one gets what is stored.
    DriverSettings read{};
    if (environment->ReadSettings(read)) {
        // Outside input, as at every read: taken as the settings program writes it.
        const DriverSettings stored = InWrittenRange(read);
        const uint16_t changes = storedChangesLocked(stored);
        if (changes != 0) applySettingsLocked(stored, changes);
    }
    // A rate the host set while buffers existed waited for them to go: the
    // next buffers run at it, as if it had been set before any were made.
    // Dropping it instead would leave the host streaming at the old rate
    // after setSampleRate had answered ASE_OK. It is the host's latest word,
    // so it comes after what is stored.
    if (pendingRate > 0.0) {
        sampleRate = static_cast<uint32_t>(pendingRate);
        pendingRate = 0.0;
        deriveFrameCounts();
        return;
    }
    // Without buffers the length in use is the preferred one again.
    bufferFrames = preferredFrames.load();
    halfBytes = bytesPerSample * bufferFrames.load();
}

}  // namespace krt
