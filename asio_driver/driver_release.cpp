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
    prepared->running->loop.End();
    SetEvent(prepared->running->stopEvent.get());
    if (prepared->activeOutputs != 0) prepared->render->signalStop();
    postSessionReaction(kDeferredRelease);
}

void KRASIO::endWatcher() {
    const HANDLE quit = watcherHandles[kWatcherQuit];
    WatcherExit* life = watcherExit.load();
    if (GetCurrentThreadId() == watcherThreadId.load()) {
        // A host released the driver inside a reset request that the
        // watcher made, or the watcher finishes a deferred release: the
        // watcher cannot be waited for from itself. It learns here that its
        // driver is gone and touches nothing of it once the host's handler
        // returns.
        life->ownerReleased = true;
        // The watcher still runs code of this module after its object is gone.
        life->moduleHeld = ThisModule().HoldForThread();
        SetEvent(quit);
        watcherThread.reset();
        return;
    }
    // The watcher's record lives on its stack until the quit event is set
    // (it waits for that even when its own wait fails): it is looked at
    // only before.
    bool wait = true;
    while (life != nullptr) {
        int seen = life->hostCall.load();
        if (seen == kWatcherInHost) {
            // Inside the host, which may not let it go before this release
            // returns (a host that hands the reset request to the thread
            // releasing, and waits for it): it is not waited for. It holds
            // the module until it has left the host and ended.
            const HMODULE held = ThisModule().HoldForThread();
            life->moduleHeld = held;
            if (life->hostCall.compare_exchange_strong(seen, kWatcherAbandoned)) {
                wait = false;
                break;
            }
            // It came out of the host just now: waited for as below.
            life->moduleHeld = nullptr;
            ThisModule().ReleaseForThread(held);
            continue;
        }
        // Out of the host, and from now on it makes no host call: it only
        // finishes what it does under the control lock, which this thread
        // does not hold.
        if (seen == kWatcherIdle && life->hostCall.compare_exchange_strong(seen, kWatcherClosing)) break;
    }
    // Not begun yet (no record): it sees the quit event first and ends.
    SetEvent(quit);
    if (wait) WaitForSingleObject(watcherThread.get(), INFINITE);
    watcherThread.reset();
}

KRASIO::~KRASIO() {
    if (state == Running) stop();
    if (state == Prepared) disposeBuffers();

    // After a reset request the settings program already knows what happens.
    if (!resetRequested) panelLink.SendDriverState(kDriverReleased);

    closeInitParts();

    performanceLog.writeFile();
    // The panel link, the device list and finally the counting base go with
    // the object's members and bases.
}

}  // namespace krt
