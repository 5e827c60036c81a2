// The host's view of the sample rate: two rates offered, the user's lock
// honoured, and a change while buffers exist deferred until they go.
#include "asio_driver/krasio.h"

namespace krt {

namespace {

constexpr double kOfferedRates[2] = {44100.0, 48000.0};

bool IsOffered(double rate) { return rate == kOfferedRates[0] || rate == kOfferedRates[1]; }

}  // namespace

ASIOError KRASIO::canSampleRate(ASIOSampleRate rate) {
    return Enter(kCanSampleRateDoor, [&]() -> HostAnswer {
        // A rate not taken is the answer asked for, no failure.
        if (rateLocked) return HostAnswer::No(rate == static_cast<double>(sampleRate) ? ASE_OK : ASE_NoClock);
        return HostAnswer::No(IsOffered(rate) ? ASE_OK : ASE_NoClock);
    });
}

ASIOError KRASIO::getSampleRate(ASIOSampleRate* rate) {
    return Enter(kGetSampleRateDoor, [&]() -> HostAnswer {
        if (rate == nullptr) return HostAnswer::Code(ASE_InvalidParameter);
        const double current = static_cast<double>(sampleRate);
        *rate = pendingRate > 0.0 && pendingRate != current ? pendingRate : current;
        return HostAnswer::Ok();
    });
}

ASIOError KRASIO::setSampleRate(ASIOSampleRate rate) {
    // The host's callbacks to make once the door is passed: buffers exist.
    // A copy: the host may dispose the buffers once the lock is let go.
    ASIOCallbacks host = {};
    bool tellHost = false;
    const ASIOError result = Enter(kSetSampleRateDoor, [&]() -> HostAnswer {
        // 0.0 is the host's request for an external clock, which there is none of.
        if (rate == 0.0) return HostAnswer::Code(ASE_InvalidMode);
        const double current = static_cast<double>(sampleRate);
        if (rateLocked) return HostAnswer::Code(rate == current ? ASE_OK : ASE_NoClock);
        if (!IsOffered(rate)) return HostAnswer::Code(ASE_NoClock);
        // What the host's last successful request chose, whether the buffers
        // run at it yet or not.
        if (rate == (pendingRate > 0.0 ? pendingRate : current)) return HostAnswer::Ok();

        const auto hz = static_cast<uint32_t>(rate);
        if (onStreamingThread()) {
            // Inside the host's callback: the registry and the settings
            // program (which may take its time to answer) are the watcher's.
            rateToStore = hz;
            postSessionReaction(kRateToStore);
        } else {
            storeRate(hz);
        }

        {
            // The watcher changes the same fields, and createBuffers turns them
            // into buffers, under this lock. Inside the host's callback the
            // driver is running and only the pending rate is recorded; the
            // streaming thread never waits for the lock.
            HeldMutex hold(onStreamingThread() ? nullptr : stopMutex.get(), stopMutexHolder);
            if (!prepared) {
                sampleRate = hz;
                deriveFrameCounts();
                return HostAnswer::Ok();
            }
            // Buffers exist and keep their rate: another one waits for them
            // to go, and unless the host disposes of them soon, it is asked
            // to reset. Back at their own rate, nothing waits any more.
            const bool back = rate == current;
            pendingRate = back ? 0.0 : rate;
            requestResetForRateLater(back ? 0 : prepared->serial);
            // Stored before the flags: the switch that reports the change
            // carries the new rate.
            prepared->asioTime.timeInfo.sampleRate = rate;
            ChangeTimeFlags(kSampleRateChanged, kSampleRateValid);
            host = prepared->callbacks;
            tellHost = true;
        }
        return HostAnswer::Ok();
    });
    if (!tellHost) return result;
    // Outside the lock: the host may answer on a thread of its own. A host
    // may also stop, dispose and release the driver inside
    // sampleRateDidChange; the reference held here keeps the object until
    // the call has returned.
    AddRef();
    if (host.sampleRateDidChange != nullptr) host.sampleRateDidChange(rate);
    Release();
    return result;
}

void KRASIO::storeRate(uint32_t hz) {
    KRT_THREAD_CHECK(!onStreamingThread());
    // Values the read cannot fill keep what this driver last knew of them,
    // so nothing undefined is written back.
    DriverSettings stored = settings;
    environment->ReadSettings(stored);
    stored.sampling_rate = hz;
    WriteSettings(stored);
    panelLink.SendRateChanged(hz);
}

}  // namespace krt
