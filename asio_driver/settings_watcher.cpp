// The settings watcher thread: one per initialised driver object, woken by the
// settings program after it has stored new settings.
#include "asio_driver/settings_watcher.h"

#include "asio_driver/krasio.h"
#include "asio_driver/pause_points.h"

namespace krt {

uint16_t ComputeChangeSet(const DriverSettings& stored, const AppliedSettings& current, bool otherDeviceSelected) {
    uint16_t changes = 0;
    if ((stored.valid & kValidBufferSize) && stored.buffer_size != current.bufferSetting) changes |= kChangeBufferSize;
    if ((stored.valid & kValidLock) && (stored.lock != 0) != current.rateLocked) changes |= kChangeRateLock;
    if ((stored.valid & kValidNotify) && (stored.notify != 0) != current.notifyDropOut) changes |= kChangeDropOutNotify;
    if ((stored.valid & kValidSamplingRate) && stored.sampling_rate != current.sampleRate) changes |= kChangeSampleRate;
    if ((stored.valid & kValidSelected) && otherDeviceSelected) changes |= kChangeDevice;
    return changes;
}

uint16_t KRASIO::storedChangesLocked(const DriverSettings& stored) {
    KRT_THREAD_CHECK(holdsStopMutex());
    bool found = false;
    int32_t selected = 0;
    const bool otherDevice = (stored.valid & kValidSelected) &&
                             devices.LookupSelectionState(stored.selected, found, selected) && found && !selected;
    const AppliedSettings current{bufferSetting.load(), rateLocked.load(), notifyDropOut.load(), sampleRate.load()};
    return ComputeChangeSet(stored, current, otherDevice);
}

void KRASIO::applySettingsLocked(const DriverSettings& stored, uint16_t changes) {
    KRT_THREAD_CHECK(holdsStopMutex());
    if (changes & kChangeBufferSize) bufferSetting = stored.buffer_size;
    if (changes & kChangeSampleRate) sampleRate = stored.sampling_rate;
    if (changes & kChangeRateLock) rateLocked = stored.lock != 0;
    if (changes & kChangeDropOutNotify) notifyDropOut = stored.notify != 0;
    // Only the selection moves; the device in use and its channel counts
    // stay until the next init.
    if (changes & kChangeDevice) devices.SelectByPath(stored.selected);
    if (changes & (kChangeBufferSize | kChangeSampleRate)) deriveFrameCounts();
}

void KRASIO::onSettingsChanged() {
    KRT_THREAD_CHECK(onWatcherThread());
    DriverSettings read{};
    if (!environment->ReadSettings(read)) return;
    // Compared and applied as the settings program would have written them.
    const DriverSettings stored = InWrittenRange(read);

    bool askForReset = false;
    {
        // createBuffers turns the frame counts and the selected device into
        // buffers and streams: nothing here may change them half-way.
        HeldMutex hold(stopMutex.get(), stopMutexHolder);
        const uint16_t changes = storedChangesLocked(stored);
        if (changes == 0) return;

        // With buffers in place nothing the streaming engine depends on may
        // change under it: the host is asked to start over with the new
        // settings, and nothing of this pass is applied (disposeBuffers
        // compares again).
        if (prepared && prepared->callbacks.asioMessage != nullptr && (changes & kChangesNeedingReset)) {
            askForReset = true;
        } else {
            pausePoints.At(this, PausePoint::SettingsApplying);
            applySettingsLocked(stored, changes);
        }
    }
    // Outside the lock, and last: the host may answer on a thread of its own
    // that calls the driver, or release the driver right here.
    if (askForReset) requestReset();
}

DWORD WINAPI KRASIO::SettingsWatcher(void* parameter) {
    auto* driver = static_cast<KRASIO*>(parameter);
    HANDLE alive = driver->watcherHandles[kWatcherAlive];
    HANDLE changed = driver->watcherHandles[kWatcherSettingsChanged];
    HANDLE quit = driver->watcherHandles[kWatcherQuit];
    HANDLE reactions = driver->sessionReactionEvent.get();
    HANDLE rateReset = driver->rateResetTimer.get();
    if (alive == nullptr || changed == nullptr || quit == nullptr || reactions == nullptr || rateReset == nullptr)
        return 0xFFFFFFFF;
    // The same id init stores once CreateThread returns; stored here too, so
    // that a signal already waiting finds the watcher known as such.
    driver->watcherThreadId = GetCurrentThreadId();

    // On this thread's stack, so that it outlives the driver object.
    WatcherExit life;
    driver->watcherExit = &life;
    // Tells the settings program that a driver is listening.
    SetEvent(alive);
    // The quit event first: a driver going away is not acted on any more.
    const HANDLE waitOn[4] = {quit, changed, reactions, rateReset};
    for (;;) {
        const DWORD result = WaitForMultipleObjects(4, waitOn, FALSE, INFINITE);
        if (result == WAIT_OBJECT_0 + 1) {
            driver->onSettingsChanged();
            if (!life.ownerReleased) driver->pausePoints.At(driver, PausePoint::SettingsPassDone);
        } else if (result == WAIT_OBJECT_0 + 2) {
            driver->onSessionReactions();
            if (!life.ownerReleased) driver->pausePoints.At(driver, PausePoint::SessionReactionsDone);
        } else if (result == WAIT_OBJECT_0 + 3) {
            driver->onRateResetDue();
            if (!life.ownerReleased) driver->pausePoints.At(driver, PausePoint::RateResetChecked);
        } else {
            // Quit, or a failed wait that would fail again at once: end
            // rather than spin, but only once the release says so, which
            // reads this thread's record until then.
            if (result != WAIT_OBJECT_0) WaitForSingleObject(quit, INFINITE);
            break;
        }
        // The driver object and the handles are gone.
        if (life.ownerReleased) ThisModule().ExitThread(life.moduleHeld);
    }
    ResetEvent(alive);
    return 0;
}

}  // namespace krt
