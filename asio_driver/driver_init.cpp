// Bringing a driver object into service, its once-only reset request to the
// host, and the control panel.
#include "asio_driver/krasio.h"

#include "asio_driver/driver_error.h"
#include "shared/scope_exit.h"

#include <cstring>
#include <new>

namespace krt {

namespace {

const char kInitializedBefore[] = "ASIO driver was initialized before this time.\n";
const char kOutOfMemory[] = "Memories are not enough.\n";

constexpr Door kInitDoor{"init", false, false, ControlLock::None, true};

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

        // What the object keeps until its release. Unless init gets to the
        // end, this undoes whatever of it was made, in reverse.
        bool watcherEvents = false;
        ScopeExit undo([this, &watcherEvents] {
            if (watcherEvents) panelLink.CloseWatcherEvents(watcherHandles);
            panelLink.CloseStateEvents();
            sessionReactionEvent.reset();
            stopMutex.reset();
            outputReadyEvent.reset();
        });

        outputReadyEvent.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
        stopMutex.reset(CreateMutexW(nullptr, FALSE, nullptr));
        sessionReactionEvent.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
        if (!outputReadyEvent || !stopMutex || !sessionReactionEvent || !panelLink.CreateStateEvents()) {
            return HostAnswer::Failed(ASE_NoMemory, {"events", LastErrorResult()}).WithText(kOutOfMemory);
        }
        watcherEvents = panelLink.CreateWatcherEvents(watcherHandles) == 0;
        if (watcherEvents) {
            DWORD id = 0;
            watcherThread.reset(CreateThread(nullptr, 0, &KRASIO::SettingsWatcher, this, 0, &id));
            if (watcherThread) watcherThreadId = id;
        }
        if (!watcherThread) {
            return HostAnswer::Failed(ASE_NoMemory,
                                      {watcherEvents ? "settings watcher" : "watcher events", LastErrorResult()});
        }
        undo.release();

        // As every change of the state, under the lock; the watcher may be
        // in a settings pass already.
        HeldMutex hold(stopMutex.get(), stopMutexHolder);
        publishState();
        return HostAnswer::Ok();
    });
    return result == ASE_OK ? ASIOTrue : ASIOFalse;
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

void KRASIO::requestResetWith(const ASIOCallbacks* host) {
    if (host == nullptr || host->asioMessage == nullptr || releasedInCallback) return;
    // Once per driver object, whichever thread asks first.
    if (resetRequested.exchange(true)) return;
    panelLink.SendResetRequested();
    host->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
}

ASIOError KRASIO::controlPanel() {
    constexpr Door kControlPanelDoor{"controlPanel", false, false, ControlLock::None, false};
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
