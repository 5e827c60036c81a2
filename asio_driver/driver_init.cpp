// Bringing a driver object into service, its once-only reset request to the
// host, and the control panel.
#include "asio_driver/krasio.h"
#include "asio_driver/endpoint_stream.h"
#include "asio_driver/performance_log.h"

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
        return ASIOFalse;
    }

    // Without a device the driver still initialises and reports no channels.
    loadSettings();
    pendingRate = 0.0;

    render.reset(new (std::nothrow) KRRENDER(renderQueue));
    bool made = render != nullptr;
    if (made) {
        capture.reset(new (std::nothrow) KRCAPTURE());
        made = capture != nullptr;
    }
    if (made) {
        outputReadyEvent.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
        made = static_cast<bool>(outputReadyEvent);
    }
    if (made) {
        stopEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        made = static_cast<bool>(stopEvent);
    }
    if (made) {
        stopMutex.reset(CreateMutexW(nullptr, FALSE, nullptr));
        made = static_cast<bool>(stopMutex);
    }
    if (made) {
        sessionReactionEvent.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
        made = static_cast<bool>(sessionReactionEvent);
    }
    if (made) {
        made = panelLink.CreateStateEvents();
    }
    if (!made) StoreError(errorMessage, kOutOfMemory);

    if (made) made = panelLink.CreateWatcherEvents(watcherHandles) == 0;
    if (made) {
        DWORD id = 0;
        watcherThread.reset(CreateThread(nullptr, 0, &KRASIO::SettingsWatcher, this, 0, &id));
        made = static_cast<bool>(watcherThread);
        if (made) watcherThreadId = id;
        if (!made) panelLink.CloseWatcherEvents(watcherHandles);
    }

    if (!made) {
        panelLink.CloseStateEvents();
        outputReadyEvent.reset();
        stopMutex.reset();
        sessionReactionEvent.reset();
        stopEvent.reset();
        capture.reset();
        render.reset();
        panelLink.SendDriverState(kDriverFailed);
        return ASIOFalse;
    }

    state = Initialized;
    return ASIOTrue;
}

void KRASIO::requestReset() {
    const ASIOCallbacks* host = callbacks;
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
