// createBuffers and disposeBuffers: the host's double buffers, the two
// endpoint streams and the render queue come and go together.
#include "asio_driver/endpoint_stream.h"
#include "asio_driver/krasio.h"
#include "asio_driver/pause_points.h"
#include "asio_driver/rate_probe.h"
#include "asio_driver/render_queue.h"
#include "asio_driver/session_events.h"

#include <cstring>
#include <new>

namespace krt {

bool ChannelBlocks::allocate(uint32_t channels) {
    free();
    if (channels == 0) return true;
    std::unique_ptr<uint8_t*[]> made(new (std::nothrow) uint8_t*[channels]());
    if (!made) return false;
    table_ = std::move(made);
    count_ = channels;
    for (uint32_t i = 0; i < channels; ++i) {
        table_[i] = new (std::nothrow) uint8_t[kChannelBlockBytes]();
        if (table_[i] == nullptr) {
            free();
            return false;
        }
    }
    return true;
}

void ChannelBlocks::free() {
    for (uint32_t i = 0; i < count_; ++i) delete[] table_[i];
    table_.reset();
    count_ = 0;
}

ASIOError KRASIO::createBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                                ASIOCallbacks* hostCallbacks) {
    // Inside the host's callback the driver is running, and the streaming
    // thread never waits for the control lock.
    if (onStreamingThread()) return ASE_InvalidMode;
    bool askForReset = false;
    const ASIOError result = [&]() -> ASIOError {
        if (state == Uninitialized) return ASE_NotPresent;
        // The watcher must not re-derive the frame counts or move the device
        // selection while they are turned into buffers and streams.
        ScopedMutex hold(stopMutex.get());
        if (bufferInfos == nullptr || hostCallbacks == nullptr || hostCallbacks->asioMessage == nullptr ||
            numChannels <= 0 || numChannels > static_cast<long>(numInputs) + numOutputs) {
            return ASE_InvalidParameter;
        }
        // Buffers are never pulled from under a running streaming thread; a
        // second createBuffers while prepared starts over.
        if (state == Running) return ASE_InvalidMode;
        if (state == Prepared) disposeBuffers();

        pendingRate = 0.0;

        const double rate = static_cast<double>(sampleRate);
        const auto minimum = static_cast<long>(rate * 10 / 10000);
        const auto maximum = static_cast<long>(rate * 200 / 10000);
        if (bufferSize < minimum || bufferSize > maximum || bufferSize != static_cast<long>(bufferFrames)) {
            askForReset = resetRequested.exchange(1) == 0;
            return ASE_InvalidMode;
        }

        halfBytes = bytesPerSample * bufferFrames;
        // A hand-edited rate can make the preferred length larger than the
        // two halves a channel block holds; such buffers are not handed out.
        if (2ull * halfBytes > kChannelBlockBytes) return ASE_InvalidMode;
        PauseAt(this, PausePoint::CreateBuffersSized);
        if (!allocateHostBuffers()) return ASE_NoMemory;

        activeInputs = 0;
        activeOutputs = 0;
        for (long i = 0; i < numChannels; ++i) {
            ASIOBufferInfo& info = bufferInfos[i];
            const bool input = info.isInput != ASIOFalse;
            const long channels = input ? numInputs : numOutputs;
            uint32_t* flags = input ? inputActive.get() : outputActive.get();
            if (info.channelNum < 0 || info.channelNum >= channels || flags[info.channelNum] != 0) {
                undoCreateBuffers();
                return ASE_InvalidMode;
            }
            flags[info.channelNum] = 1;
            uint8_t* block = (input ? inputBuffers : outputBuffers).block(static_cast<uint32_t>(info.channelNum));
            info.buffers[0] = block;
            info.buffers[1] = block + halfBytes;
            ++(input ? activeInputs : activeOutputs);
        }

        callbacks = hostCallbacks;
        if (callbacks->asioMessage(kAsioSupportsTimeInfo, 0, nullptr, nullptr) != 0) {
            timeInfoMode = 1;
            asioTime = ASIOTime{};
            asioTime.timeInfo.speed = 1.0;
            asioTime.timeInfo.sampleRate = static_cast<double>(sampleRate);
            asioTime.timeInfo.flags = kSystemTimeValid | kSamplePositionValid | kSampleRateValid;
            asioTime.timeCode.speed = 1.0;
            asioTime.timeCode.flags = kTcValid | kTcRunning;
        } else {
            timeInfoMode = 0;
        }

        int selected = -1;
        const DeviceEntry* entry = devices.FindSelected(selected) ? devices.GetEntry(selected) : nullptr;
        if (entry == nullptr || !render || !capture) {
            undoCreateBuffers();
            return ASE_InvalidMode;
        }

        rateMismatch = 0;
        uint32_t streamRate = sampleRate;
        uint32_t operable = 0;
        if (getOperatableFs(&operable, sampleRate) && operable != sampleRate) {
            rateMismatch = 1;
            streamRate = operable;
        }
        periodClamped = bufferSetting < kMinimumStreamPeriod ? 1 : 0;
        const uint32_t period = StreamPeriod(bufferSetting);

        openStreams = 0;
        if (activeInputs != 0) {
            int failed = 0;
            if (capture->openDevice(entry->capture_id) != kStreamOk) {
                failed = 1;
            } else if (capture->activate() != kStreamOk || capture->initialize(streamRate, period, bitsPerSample) != kStreamOk ||
                       capture->getServices() != kStreamOk || capture->attachSessionEvents(&captureSessionEvents) != kStreamOk ||
                       captureSessionEvents->attachOwner(this) == 0) {
                failed = 2;
            } else if ((captureEvent = capture->getEventHandle()) == nullptr) {
                failed = 7;
            }
            if (failed != 0) {
                if (failed == 7) captureSessionEvents->detachOwner();
                if (failed != 1) capture->release();
                captureSessionEvents = nullptr;
                undoCreateBuffers();
                return ASE_InvalidMode;
            }
            openStreams |= kCaptureStreamOpen;
            capture->bind(inputBuffers.table(), captureScratch.get(), &bufferIndex, captureEvent, bufferFrames);
        }

        if (activeOutputs != 0) {
            int failed = 0;
            if (render->openDevice(entry->render_id) != kStreamOk) {
                failed = 1;
            } else if (render->activate() != kStreamOk || render->initialize(streamRate, period, bitsPerSample) != kStreamOk ||
                       render->getServices() != kStreamOk || render->attachSessionEvents(&renderSessionEvents) != kStreamOk ||
                       renderSessionEvents->attachOwner(this) == 0) {
                failed = 2;
            } else if (!renderQueue.create(2, render->getBufferFrames())) {
                failed = 7;
            } else if (!renderQueue.getNotFullEvent(&queueEvent)) {
                failed = 8;
            }
            if (failed != 0) {
                if (failed == 8) renderQueue.close();
                if (failed >= 7) renderSessionEvents->detachOwner();
                if (failed != 1) render->release();
                renderSessionEvents = nullptr;
                queueEvent = nullptr;
                undoCreateBuffers();
                return ASE_InvalidMode;
            }
            openStreams |= kRenderStreamOpen;
        }

        waitHandles[0] = stopEvent.get();
        waitHandles[1] = activeInputs != 0 ? captureEvent : queueEvent;
        state = Prepared;
        return ASE_OK;
    }();
    if (result != ASE_OK) panelLink.SendDriverState(kDriverFailed);
    // Outside the lock: the host may answer on another thread of its own
    // that calls the driver. Last: it may also release the driver right here.
    if (askForReset) {
        panelLink.SendResetRequested();
        hostCallbacks->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
    }
    return result;
}

bool KRASIO::allocateHostBuffers() {
    freeHostBuffers();
    const bool made = inputBuffers.allocate(numInputs) && outputBuffers.allocate(numOutputs);
    if (made) {
        inputActive.reset(new (std::nothrow) uint32_t[numInputs == 0 ? 1 : numInputs]());
        outputActive.reset(new (std::nothrow) uint32_t[numOutputs == 0 ? 1 : numOutputs]());
        const size_t scratchBytes = static_cast<size_t>(numInputs) * halfBytes;
        captureScratch.reset(new (std::nothrow) uint8_t[scratchBytes == 0 ? 1 : scratchBytes]());
    }
    if (!made || !inputActive || !outputActive || !captureScratch) {
        freeHostBuffers();
        return false;
    }
    return true;
}

void KRASIO::freeHostBuffers() {
    captureScratch.reset();
    outputActive.reset();
    inputActive.reset();
    outputBuffers.free();
    inputBuffers.free();
}

void KRASIO::undoCreateBuffers() {
    if ((openStreams & kCaptureStreamOpen) != 0) {
        if (captureSessionEvents != nullptr) captureSessionEvents->detachOwner();
        capture->release();
    }
    if ((openStreams & kRenderStreamOpen) != 0) {
        renderQueue.close();
        if (renderSessionEvents != nullptr) renderSessionEvents->detachOwner();
        render->release();
    }
    openStreams = 0;
    captureSessionEvents = nullptr;
    renderSessionEvents = nullptr;
    captureEvent = nullptr;
    queueEvent = nullptr;
    freeHostBuffers();
    callbacks = nullptr;
}

ASIOError KRASIO::disposeBuffers() {
    // Inside bufferSwitch or a reset request on the streaming thread the
    // buffers are still in use by that very call.
    if (onStreamingThread()) return ASE_InvalidMode;
    ScopedMutex hold(stopMutex.get());
    if (state != Prepared) return ASE_NotPresent;
    if (activeInputs != 0) {
        if (captureSessionEvents != nullptr) captureSessionEvents->detachOwner();
        capture->release();
    }
    if (activeOutputs != 0) {
        renderQueue.close();
        if (renderSessionEvents != nullptr) renderSessionEvents->detachOwner();
        render->release();
    }
    captureSessionEvents = nullptr;
    renderSessionEvents = nullptr;
    callbacks = nullptr;
    captureEvent = nullptr;
    queueEvent = nullptr;
    waitHandles[0] = nullptr;
    waitHandles[1] = nullptr;
    openStreams = 0;
    timeInfoMode = 0;
    asioTime = ASIOTime{};
    freeHostBuffers();
    state = Initialized;
    return ASE_OK;
}

}  // namespace krt
