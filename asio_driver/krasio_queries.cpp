// The IASIO operations that only report or configure: name, version, error
// text, channels, latencies, buffer sizes, clock sources, sample position,
// channel descriptions and the optional `future` selectors.
#include "asio_driver/buffer_length.h"
#include "asio_driver/driver_ids.h"
#include "asio_driver/krasio.h"
#include "asio_driver/sample_position.h"
#include "asio_driver/streaming_thread.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace krt {

namespace {

const char kClockSourceName[] = "Internal";

// What only reads or answers: refused before init, under no lock.
constexpr Door Query(const char* operation) { return {operation, true, false, ControlLock::None, false}; }
// Both change or read what the watcher changes under the control lock; the
// streaming thread never waits for it (a host may ask from inside its
// callback): the watcher may move the device selection.
constexpr Door kSetClockSourceDoor{"setClockSource", true, false, ControlLock::HeldOffStreamingThread, false};
constexpr Door kGetChannelInfoDoor{"getChannelInfo", true, false, ControlLock::HeldOffStreamingThread, false};
constexpr Door kFutureDoor{"future", false, false, ControlLock::None, false};

}  // namespace

void KRASIO::getDriverName(char* name) {
    if (name == nullptr) return;
    memcpy(name, kDriverName, sizeof(kDriverName));
}

long KRASIO::getDriverVersion() { return kDriverVersion; }

void KRASIO::getErrorMessage(char* string) {
    if (string == nullptr) return;
    // Only the text itself: hosts' buffers are not required to be as large as ours.
    const size_t length = strnlen(errorMessage, kErrorMessageCapacity - 1);
    memcpy(string, errorMessage, length);
    string[length] = '\0';
}

ASIOError KRASIO::getChannels(long* numInputChannels, long* numOutputChannels) {
    return Enter(Query("getChannels"), [&]() -> HostAnswer {
        if (numInputChannels == nullptr || numOutputChannels == nullptr) return HostAnswer::Code(ASE_InvalidParameter);
        *numInputChannels = numInputs;
        *numOutputChannels = numOutputs;
        return HostAnswer::Ok();
    });
}

ASIOError KRASIO::getLatencies(long* inputLatency, long* outputLatency) {
    return Enter(Query("getLatencies"), [&]() -> HostAnswer {
        // The device's fixed delays, measured per rate, on top of the buffers.
        // The length in use: the host's own once it has created buffers.
        const double f = bufferFrames.load();
        const uint32_t rate = sampleRate.load();
        const double r = rate;
        double total;
        if (rate == 44100) {
            total = f * 2.0033 + (r / 1000) * 7.9087;
        } else if (rate == 48000) {
            total = f * 1.9999 + (r / 1000) * 8.0052;
        } else {
            return HostAnswer::Code(ASE_NotPresent);
        }
        if (inputLatency == nullptr || outputLatency == nullptr) return HostAnswer::Code(ASE_InvalidParameter);
        *inputLatency = static_cast<long>(f);
        *outputLatency = static_cast<long>(total) - static_cast<long>(f);
        return HostAnswer::Ok();
    });
}

ASIOError KRASIO::getBufferSize(long* minSize, long* maxSize, long* preferredSize, long* granularity) {
    return Enter(Query("getBufferSize"), [&]() -> HostAnswer {
        if (minSize == nullptr || maxSize == nullptr || preferredSize == nullptr || granularity == nullptr)
            return HostAnswer::Code(ASE_InvalidParameter);
        // Every length from the 3.0 ms period floor to 20 ms streams, each with
        // an endpoint period of exactly that many frames; the settings program's
        // length is the one preferred.
        // A rate set over existing buffers is the one getSampleRate reports and
        // the one the host's next buffers run at: their lengths are its own.
        const double pending = pendingRate;
        const bool atPending = pending > 0.0 && pending != static_cast<double>(sampleRate.load());
        const uint32_t rate = atPending ? static_cast<uint32_t>(pending) : sampleRate.load();
        *minSize = static_cast<long>(MinimumHostFrames(rate));
        *maxSize = static_cast<long>(MaximumHostFrames(rate));
        *preferredSize =
            static_cast<long>(atPending ? PreferredHostFrames(bufferSetting.load(), rate) : preferredFrames.load());
        *granularity = 1;
        if (*minSize > *maxSize) {
            // A hand-edited rate leaves no range: only the preferred length.
            *minSize = *maxSize = *preferredSize;
            *granularity = 0;
        }
        return HostAnswer::Ok();
    });
}

ASIOError KRASIO::getClockSources(ASIOClockSource* clocks, long* numSources) {
    return Enter(Query("getClockSources"), [&]() -> HostAnswer {
        if (clocks == nullptr || numSources == nullptr) return HostAnswer::Code(ASE_InvalidParameter);
        clocks[0].index = 0;
        clocks[0].associatedChannel = -1;
        clocks[0].associatedGroup = -1;
        clocks[0].isCurrentSource = ASIOTrue;
        memset(clocks[0].name, 0, sizeof(clocks[0].name));
        memcpy(clocks[0].name, kClockSourceName, sizeof(kClockSourceName));
        *numSources = 1;
        return HostAnswer::Ok();
    });
}

ASIOError KRASIO::setClockSource(long reference) {
    return Enter(kSetClockSourceDoor, [&]() -> HostAnswer {
        if (reference != 0) return HostAnswer::Code(ASE_NotPresent);
        // Without buffers there is no time info to report the change in; the
        // next createBuffers starts from fresh flags anyway.
        ChangeTimeFlags(kClockSourceChanged, 0);
        return HostAnswer::Ok();
    });
}

ASIOError KRASIO::getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) {
    return Enter(Query("getSamplePosition"), [&]() -> HostAnswer {
        if (sPos == nullptr || tStamp == nullptr) return HostAnswer::Code(ASE_InvalidParameter);
        *tStamp = NanosecondStamp(systemNanoseconds.load(std::memory_order_relaxed));
        *sPos = SamplePositionWords(samplePosition);
        return HostAnswer::Ok();
    });
}

ASIOError KRASIO::getChannelInfo(ASIOChannelInfo* info) {
    return Enter(kGetChannelInfoDoor, [&]() -> HostAnswer {
        if (info == nullptr || info->channel < 0) return HostAnswer::Code(ASE_InvalidParameter);
        const bool input = info->isInput != ASIOFalse;
        if (info->channel >= (input ? numInputs : numOutputs)) return HostAnswer::Code(ASE_InvalidParameter);
        const auto channel = static_cast<uint32_t>(info->channel);

        info->type = ASIOSTInt16LSB;
        info->channelGroup = 0;
        if (!prepared) {
            info->isActive = ASIOFalse;
        } else {
            const uint32_t active = input ? prepared->activeInputs : prepared->activeOutputs;
            const bool* flags = input ? prepared->inputActive.get() : prepared->outputActive.get();
            info->isActive = active != 0 && flags != nullptr && flags[channel] ? ASIOTrue : ASIOFalse;
        }

        // The device's name without the number and dash the system may have put
        // in front of it.
        char converted[32] = {};
        const char* prefix = converted;
        int index = -1;
        const DeviceEntry* entry = nullptr;
        if (devices.FindSelected(index)) entry = devices.GetEntry(static_cast<unsigned int>(index));
        if (entry != nullptr) {
            size_t count = 0;
            const errno_t rc = wcstombs_s(&count, converted, sizeof(converted), entry->name, _TRUNCATE);
            if (rc != 0 && rc != STRUNCATE) converted[0] = '\0';  // not representable here: no prefix
            while ((*prefix >= '0' && *prefix <= '9') || *prefix == '-' || *prefix == ' ') ++prefix;
        }
        snprintf(info->name, sizeof(info->name), "%s %s %02d", prefix, input ? "In" : "Out",
                 static_cast<int>(channel + 1));
        return HostAnswer::Ok();
    });
}

ASIOError KRASIO::future(long selector, void*) {
    return Enter(kFutureDoor, [&]() -> HostAnswer {
        switch (selector) {
            case kAsioEnableTimeCodeRead:
                timeCodeRead = true;
                return HostAnswer::Code(ASE_SUCCESS);
            case kAsioDisableTimeCodeRead:
                timeCodeRead = false;
                return HostAnswer::Code(ASE_SUCCESS);
            case kAsioSetInputMonitor:
            case kAsioCanInputMonitor:
            case kAsioCanTimeInfo:
            case kAsioCanTimeCode:
                return HostAnswer::Code(ASE_SUCCESS);
            default:
                // Not supported: an answer, no failure.
                return HostAnswer::No(ASE_NotPresent);
        }
    });
}

}  // namespace krt
