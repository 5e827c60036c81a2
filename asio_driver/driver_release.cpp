// The release of a driver object: everything it made is undone in the reverse
// order of its creation, and no thread is left running on what is closed.
#include "asio_driver/krasio.h"
#include "asio_driver/endpoint_stream.h"

namespace krt {

void KRASIO::lastReferenceGone() {
    if (!onStreamingThread()) {
        delete this;
        return;
    }
    // The host let go inside its own callback: the object cannot join the
    // thread it is called on. The thread makes no further host call and ends
    // once the callback has returned; the watcher, which that thread never
    // waits for, then releases the object as any other thread would.
    releasedInCallback = true;
    prepared->running->proceed = false;
    SetEvent(prepared->running->stopEvent.get());
    if (prepared->activeOutputs != 0) prepared->render->signalStop();
    postSessionReaction(kDeferredRelease);
}

KRASIO::~KRASIO() {
    if (state == Running) stop();
    if (state == Prepared) disposeBuffers();

    // After a reset request the settings program already knows what happens.
    if (!resetRequested) panelLink.SendDriverState(kDriverReleased);

    if (watcherThread) {
        SetEvent(watcherHandles[kWatcherQuit]);
        if (GetCurrentThreadId() == watcherThreadId.load()) {
            // A host released the driver inside a reset request that the
            // watcher made: the watcher cannot be waited for from itself. It
            // learns here that its driver is gone and touches nothing of it
            // once the host's handler returns.
            watcherExit->ownerReleased = true;
            // The watcher still runs code of this module after its object is gone.
            watcherExit->moduleHeld = ThisModule().HoldForThread();
        } else {
            WaitForSingleObject(watcherThread.get(), INFINITE);
        }
        watcherThread.reset();
    }

    panelLink.CloseWatcherEvents(watcherHandles);
    panelLink.CloseStateEvents();
    stopMutex.reset();
    outputReadyEvent.reset();
    sessionReactionEvent.reset();
    rateResetTimer.reset();

    performanceLog.writeFile();
    // The panel link, the device list and finally the counting base go with
    // the object's members and bases.
}

}  // namespace krt
