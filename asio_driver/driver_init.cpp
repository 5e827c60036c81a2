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

void StoreError(char (&errorMessage)[kErrorMessageCapacity], const char* text) {
    strncpy(errorMessage, text, kErrorMessageCapacity - 1);
    errorMessage[kErrorMessageCapacity - 1] = '\0';
}

}  // namespace

ASIOBool KRASIO::init(void*) {
    // Every call starts a new trace, also one that then fails.
    performanceLog.reset();

    if (state != Uninitialized) {
        StoreError(errorMessage, kInitializedBefore);
        panelLink.SendDriverState(kDriverFailed);
        diagnostics.failed("init", "state", kStepAlreadyDone);
        return ASIOFalse;
    }

    // Without a device the driver still initialises and reports no channels.
    loadSettings();
    pendingRate = 0.0;

    // What the object keeps until its release. Unless init gets to the end,
    // this undoes whatever of it was made, in reverse.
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
        diagnostics.failed("init", "events", LastErrorResult());
        StoreError(errorMessage, kOutOfMemory);
        panelLink.SendDriverState(kDriverFailed);
        return ASIOFalse;
    }
    watcherEvents = panelLink.CreateWatcherEvents(watcherHandles) == 0;
    if (watcherEvents) {
        DWORD id = 0;
        watcherThread.reset(CreateThread(nullptr, 0, &KRASIO::SettingsWatcher, this, 0, &id));
        if (watcherThread) watcherThreadId = id;
    }
    if (!watcherThread) {
        diagnostics.failed("init", watcherEvents ? "settings watcher" : "watcher events", LastErrorResult());
        panelLink.SendDriverState(kDriverFailed);
        return ASIOFalse;
    }
    undo.release();

    state = Initialized;
    return ASIOTrue;
}

void KRASIO::requestReset() {
    if (onStreamingThread()) {
        // A host answers the request with stop and disposeBuffers, which
        // this thread cannot do; the watcher asks instead, and this thread
        // goes on at once. Nobody drops the buffers while it runs.
        if (prepared && resetRequested == 0) postReaction(kSessionReactionReset, prepared->serial);
        return;
    }
    const ASIOCallbacks* host = nullptr;
    {
        // The buffers' owner may drop them meanwhile.
        HeldMutex hold(stopMutex.get(), stopMutexHolder);
        if (prepared) host = prepared->callbacks;
    }
    requestResetWith(host);
}

void KRASIO::requestResetWith(const ASIOCallbacks* host) {
    if (host == nullptr || host->asioMessage == nullptr || releasedInCallback != 0) return;
    // Once per driver object, whichever thread asks first.
    if (resetRequested.exchange(1) != 0) return;
    panelLink.SendResetRequested();
    host->asioMessage(kAsioResetRequest, 0, nullptr, nullptr);
}

ASIOError KRASIO::controlPanel() {
    // The host is told it worked even when the settings program is missing:
    // there is nothing it could do about it.
    panelLink.LaunchPanel(false);
    return ASE_OK;
}

}  // namespace krt
