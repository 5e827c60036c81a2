// The host's view of the sample rate: two rates offered, the user's lock
// honoured, and a change while buffers exist deferred to the host's reset.
#include "asio_driver/krasio.h"

namespace krt {

namespace {

constexpr double kOfferedRates[2] = {44100.0, 48000.0};

bool IsOffered(double rate) { return rate == kOfferedRates[0] || rate == kOfferedRates[1]; }

}  // namespace

ASIOError KRASIO::canSampleRate(ASIOSampleRate rate) {
    if (state == Uninitialized) return ASE_NotPresent;
    if (rateLocked != 0) return rate == static_cast<double>(sampleRate) ? ASE_OK : ASE_NoClock;
    return IsOffered(rate) ? ASE_OK : ASE_NoClock;
}

ASIOError KRASIO::getSampleRate(ASIOSampleRate* rate) {
    if (state == Uninitialized) return ASE_NotPresent;
    if (rate == nullptr) return ASE_InvalidParameter;
    const double current = static_cast<double>(sampleRate);
    *rate = pendingRate > 0.0 && pendingRate != current ? pendingRate : current;
    return ASE_OK;
}

ASIOError KRASIO::setSampleRate(ASIOSampleRate rate) {
    if (state == Uninitialized) return ASE_NotPresent;
    // 0.0 is the host's request for an external clock, which there is none of.
    if (rate == 0.0) return ASE_InvalidMode;
    const double current = static_cast<double>(sampleRate);
    if (rateLocked != 0) return rate == current ? ASE_OK : ASE_NoClock;
    if (!IsOffered(rate)) return ASE_NoClock;
    if (rate == current) return ASE_OK;

    const auto hz = static_cast<uint32_t>(rate);
    // Values the read cannot fill keep what this driver last knew of them,
    // so nothing undefined is written back.
    DriverSettings stored = settings;
    ReadSettings(stored);
    stored.sampling_rate = hz;
    WriteSettings(stored);
    panelLink.SendRateChanged(hz);

    const ASIOCallbacks* host = nullptr;
    {
        // The watcher changes the same fields, and createBuffers turns them
        // into buffers, under this lock. Inside the host's callback the
        // driver is running and only the pending rate is recorded; the
        // streaming thread never waits for the lock.
        HeldMutex hold(onStreamingThread() ? nullptr : stopMutex.get(), stopMutexHolder);
        if (!prepared) {
            sampleRate = hz;
            deriveFrameCounts();
            return ASE_OK;
        }
        // Buffers exist: the change waits for the host's reset.
        pendingRate = static_cast<double>(hz);
        // Stored before the flags: the switch that reports the change
        // carries the new rate.
        prepared->asioTime.timeInfo.sampleRate = rate;
        ChangeTimeFlags(kSampleRateChanged, kSampleRateValid);
        host = prepared->callbacks;
    }
    // Outside the lock: the host may answer on a thread of its own. A host
    // may also stop, dispose and release the driver inside
    // sampleRateDidChange; the reference held here keeps the object until
    // the reset request after it has been made.
    AddRef();
    if (host != nullptr && host->sampleRateDidChange != nullptr) host->sampleRateDidChange(rate);
    requestReset();
    Release();
    return ASE_OK;
}

}  // namespace krt
