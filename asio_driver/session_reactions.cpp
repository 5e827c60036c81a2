// What the driver object does when Windows takes a stream's audio session
// away, or the streaming thread finds a drop-out: the sink and the streaming
// thread only post what is to be done, and the driver acts on its watcher
// thread, never inside Windows' notification nor on the streaming thread.
#include "asio_driver/krasio.h"
#include "asio_driver/session_events.h"
#include "asio_driver/streaming_thread.h"

namespace krt {

namespace {

// Module-wide: the box outlives the driver object that showed it.
std::atomic<bool> g_dropOutBoxOpen{false};

DWORD WINAPI DropOutBox(void* held) {
    MessageBoxW(nullptr, kDropOutText, kDropOutCaption, MB_OK | MB_TOPMOST);
    g_dropOutBoxOpen = false;
    ThisModule().ExitThread(static_cast<HMODULE>(held));
}

// The box the user asked for, on a thread of its own: neither the streaming
// loop, nor the reset request, nor a host's stop or release waits for the
// user. One box at a time; drop-outs while it is open add none.
void ShowDropOutBox() {
    if (g_dropOutBoxOpen.exchange(true)) return;
    const HMODULE held = ThisModule().HoldForThread();
    const HANDLE thread = CreateThread(nullptr, 0, &DropOutBox, held, 0, nullptr);
    if (thread == nullptr) {
        ThisModule().ReleaseForThread(held);
        g_dropOutBoxOpen = false;
        return;
    }
    CloseHandle(thread);
}

}  // namespace

// The endpoint is gone: the driver stops, and the host, which would
// otherwise wait for callbacks that never come, is asked to start over,
// whatever it was asked before.
void StopForSession(KRASIO* driver, uint32_t serial) {
    driver->postReaction(kSessionReactionStop | kSessionReactionReset | kEndpointLost, serial);
}

// The endpoint's streams are dead at the old format: the same for the host.
void ResetForSession(KRASIO* driver, uint32_t serial) {
    driver->postReaction(kSessionReactionReset | kEndpointLost, serial);
}

void KRASIO::postSessionReaction(uint32_t reaction) {
    pendingSessionReactions.fetch_or(reaction);
    SetEvent(sessionReactionEvent.get());
}

void KRASIO::postReaction(uint32_t reaction, uint32_t serial) {
    uint64_t seen = pendingReactions.load();
    for (;;) {
        const auto seenBits = static_cast<uint32_t>(seen);
        const auto seenSerial = static_cast<uint32_t>(seen >> 32);
        uint32_t bits = reaction;
        if (seenBits != 0) {
            // Serials only grow: what is posted for older buffers than the
            // pending reactions' is already of no use.
            if (static_cast<int32_t>(serial - seenSerial) < 0) return;
            if (serial == seenSerial) bits |= seenBits;
        }
        const uint64_t wanted = (static_cast<uint64_t>(serial) << 32) | bits;
        if (pendingReactions.compare_exchange_weak(seen, wanted)) break;
    }
    SetEvent(sessionReactionEvent.get());
}

void KRASIO::onSessionReactions() {
    KRT_THREAD_CHECK(onWatcherThread());
    const uint32_t forObject = pendingSessionReactions.exchange(0);
    // What the host asked for inside its callback, also when it let go of
    // the driver there afterwards.
    if ((forObject & kRateToStore) != 0) {
        if (const uint32_t hz = rateToStore.exchange(0); hz != 0) storeRate(hz);
    }
    if ((forObject & kPanelToLaunch) != 0) panelLink.LaunchPanel(false);
    if ((forObject & kDeferredRelease) != 0) {
        // Joins the streaming thread, which has been told to end; the host
        // is not acted for any more.
        delete this;
        return;
    }
    const uint64_t posted = pendingReactions.exchange(0);
    const auto reactions = static_cast<uint32_t>(posted);
    const auto serial = static_cast<uint32_t>(posted >> 32);
    if (reactions == 0) return;
    // The user learns of every drop-out episode, whatever the host did since.
    if ((reactions & kDropOutNotice) != 0) ShowDropOutBox();
    // A copy: outside the lock the buffers may go, and their callbacks with them.
    ASIOCallbacks host = {};
    {
        HeldMutex hold(stopMutex.get(), stopMutexHolder);
        // Buffers disposed meanwhile, or replaced by new ones: the reaction
        // was for them, not for what the host has made since.
        if (!prepared || prepared->serial != serial) return;
        if ((reactions & kSessionReactionStop) != 0) stopLocked();
        // The stop lets go of the lock while it waits for the streaming
        // thread: the host may have disposed of the buffers meanwhile.
        if ((reactions & kSessionReactionReset) != 0 && prepared && prepared->serial == serial)
            host = prepared->callbacks;
    }
    // Outside the lock, and last: the host may answer with stop,
    // disposeBuffers and the release, here on this thread.
    requestResetWith(&host, (reactions & kEndpointLost) != 0 ? serial : 0);
}

}  // namespace krt
