// Bringing a driver object into service, its reset requests to the host, and
// the control panel.
#include "asio_driver/krasio.h"

#include "asio_driver/driver_error.h"

#include <cstring>
#include <new>

namespace krt {

namespace {

const char kInitializedBefore[] = "ASIO driver was initialized before this time.\n";
const char kOutOfMemory[] = "Memories are not enough.\n";

}  // namespace

ASIOBool KRASIO::init(void*) {
    const ASIOError result = Enter(kInitDoor, [&]() -> HostAnswer {
        // Every call starts a new trace, also one that then fails.
        performanceLog.reset();

        if (state != Uninitialized) {
            return HostAnswer::Failed(ASE_InvalidMode, {"state", kStepAlreadyDone}).WithText(kInitializedBefore);
        }

        // Without a device the driver still initialises and reports no channels.
        loadSettings();
        pendingRate = 0.0;

        // Whatever of it was made is undone, in reverse, unless all of it was.
        bool eventsMade = false;
        if (const StepResult made = makeInitParts(eventsMade); made.failed()) {
            closeInitParts();
            const HostAnswer failed = HostAnswer::Failed(ASE_NoMemory, made);
            return eventsMade ? failed : failed.WithText(kOutOfMemory);
        }

        // As every change of the state, under the lock; the watcher may be
        // in a settings pass already.
        HeldMutex hold(stopMutex.get(), stopMutexHolder);
        publishState();
        return HostAnswer::Ok();
    });
    return result == ASE_OK ? ASIOTrue : ASIOFalse;
}

StepResult KRASIO::makeInitParts(bool& eventsMade) {
    eventsMade = false;
    outputReadySignal.event.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!outputReadySignal.event) return {"outputReady CreateEventW", LastErrorResult()};
    stopMutex.reset(CreateMutexW(nullptr, FALSE, nullptr));
    if (!stopMutex) return {"control lock CreateMutexW", LastErrorResult()};
    sessionReactionEvent.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    if (!sessionReactionEvent) return {"session reactions CreateEventW", LastErrorResult()};
    rateResetTimer.reset(CreateWaitableTimerW(nullptr, FALSE, nullptr));
    if (!rateResetTimer) return {"rate reset CreateWaitableTimerW", LastErrorResult()};
    if (!panelLink.CreateStateEvents()) return {"state events CreateEventW", LastErrorResult()};
    eventsMade = true;
    if (panelLink.CreateWatcherEvents(watcherHandles) != 0) return {"watcher events CreateEventW", LastErrorResult()};
    DWORD id = 0;
    watcherThread.reset(CreateThread(nullptr, 0, &KRASIO::SettingsWatcher, this, 0, &id));
    if (!watcherThread) return {"settings watcher CreateThread", LastErrorResult()};
    watcherThreadId = id;
    return StepResult::Ok();
}

void KRASIO::closeInitParts() {
    if (watcherThread) endWatcher();
    panelLink.CloseWatcherEvents(watcherHandles);
    panelLink.CloseStateEvents();
    rateResetTimer.reset();
    sessionReactionEvent.reset();
    stopMutex.reset();
    outputReadySignal.event.reset();
}

void KRASIO::requestReset() {
    if (onStreamingThread()) {
        // A host answers the request with stop and disposeBuffers, which
        // this thread cannot do; the watcher asks instead, and this thread
        // goes on at once. Nobody drops the buffers while it runs.
        if (prepared && !resetRequested) postReaction(kSessionReactionReset, prepared->serial);
        return;
    }
    // A copy: the buffers' owner may drop them, and their copy of the
    // callbacks, meanwhile.
    ASIOCallbacks host = {};
    {
        HeldMutex hold(stopMutex.get(), stopMutexHolder);
        if (prepared) host = prepared->callbacks;
    }
    requestResetWith(&host);
}

void KRASIO::requestResetWith(const ASIOCallbacks* host, uint32_t lostSerial) {
    if (host == nullptr || host->asioMessage == nullptr || releasedInCallback) return;
    if (lostSerial != 0) {
        // A host that ignored an earlier request, or whose refused length
        // spent it, would otherwise wait for callbacks that never come.
        if (lostEndpointTold.exchange(lostSerial) == lostSerial) return;
        resetRequested = true;
    } else if (resetRequested.exchange(true)) {
        // Once per driver object, whichever thread asks first.
        return;
    }
    panelLink.SendResetRequested();
    if (onWatcherThread()) {
        watcherAsksHost(host);
        return;
    }
    host->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
}

bool KRASIO::watcherAsksHost(const ASIOCallbacks* host) {
    KRT_THREAD_CHECK(onWatcherThread());
    WatcherExit& life = *watcherExit.load();
    int idle = kWatcherIdle;
    // A release that has begun waits for this thread: the host, which may
    // be the thread releasing, is not called into any more.
    if (!life.hostCall.compare_exchange_strong(idle, kWatcherInHost)) return true;
    host->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
    int inHost = kWatcherInHost;
    if (life.hostCall.compare_exchange_strong(inHost, kWatcherIdle)) return true;
    // Released by another thread of the host meanwhile, which did not wait:
    // the object is gone, and this thread only ends (SettingsWatcher).
    life.ownerReleased = true;
    return false;
}

void KRASIO::requestResetForRateLater(uint32_t serial) {
    rateResetSerial = serial;
    if (serial == 0) return;
    // Relative, in 100 ns units. Setting the timer again moves the moment
    // on: the latest rate change is the one the host gets time for.
    LARGE_INTEGER due;
    due.QuadPart = -10000LL * kRateResetDelayMs;
    SetWaitableTimer(rateResetTimer.get(), &due, 0, nullptr, nullptr, FALSE);
}

void KRASIO::onRateResetDue() {
    KRT_THREAD_CHECK(onWatcherThread());
    // A copy: outside the lock the buffers may go, and their callbacks with them.
    ASIOCallbacks host = {};
    {
        HeldMutex hold(stopMutex.get(), stopMutexHolder);
        // Disposed of, or replaced by buffers made at the new rate: the host
        // has done what the reset would ask it to.
        const uint32_t serial = rateResetSerial.exchange(0);
        if (serial != 0 && prepared && prepared->serial == serial) host = prepared->callbacks;
    }
    // Outside the lock, and last: the host may answer with stop,
    // disposeBuffers and the release, here on this thread.
    requestResetWith(&host);
}

ASIOError KRASIO::controlPanel() {
    return Enter(kControlPanelDoor, [&] {
        // The host is told it worked even when the settings program is
        // missing: there is nothing it could do about it. Inside the host's
        // callback the process is started by the watcher: the streaming
        // thread starts none.
        if (onStreamingThread()) {
            postSessionReaction(kPanelToLaunch);
        } else {
            panelLink.LaunchPanel(false);
        }
        return HostAnswer::Ok();
    });
}

}  // namespace krt
