// What the driver object does when Windows takes a stream's audio session
// away: the sink only decides which of the two it is, and the driver acts on
// its watcher thread, never inside Windows' notification.
#include "asio_driver/krasio.h"
#include "asio_driver/session_events.h"

namespace krt {

void StopForSession(KRASIO* driver) { driver->postSessionReaction(kSessionReactionStop); }

void ResetForSession(KRASIO* driver) { driver->postSessionReaction(kSessionReactionReset); }

void KRASIO::postSessionReaction(uint32_t reaction) {
    pendingSessionReactions.fetch_or(reaction);
    SetEvent(sessionReactionEvent.get());
}

void KRASIO::onSessionReactions() {
    const uint32_t reactions = pendingSessionReactions.exchange(0);
    if ((reactions & kDeferredRelease) != 0) {
        // Joins the streaming thread, which has been told to end; the host
        // is not acted for any more.
        delete this;
        return;
    }
    if ((reactions & kSessionReactionStop) != 0) stop();
    // Last: the host may release the driver inside the reset request.
    if ((reactions & kSessionReactionReset) != 0) requestReset();
}

}  // namespace krt
