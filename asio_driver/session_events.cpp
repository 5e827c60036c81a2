#include "asio_driver/session_events.h"

namespace krt {

SessionReaction SessionReactionFor(AudioSessionDisconnectReason reason) {
    switch (reason) {
        case DisconnectReasonDeviceRemoval:
        case DisconnectReasonServerShutdown:
        case DisconnectReasonSessionLogoff:
        case DisconnectReasonSessionDisconnected:
        case DisconnectReasonExclusiveModeOverride:
            return SessionReaction::Stop;
        case DisconnectReasonFormatChanged:
            // The endpoint is still ours; new buffers at the new format are the host's business.
            return SessionReaction::Reset;
    }
    return SessionReaction::None;
}

KRAUDIOSESSIONNOTIFICATIONS::KRAUDIOSESSIONNOTIFICATIONS(int32_t streamDirection)
    : CountedComObject<DriverModuleCount, IAudioSessionEvents>(0), direction(streamDirection) {}

namespace {
// The sink whose notification this thread is inside, if any.
thread_local const KRAUDIOSESSIONNOTIFICATIONS* t_notifyingSink = nullptr;
}  // namespace

HRESULT STDMETHODCALLTYPE KRAUDIOSESSIONNOTIFICATIONS::OnSessionDisconnected(AudioSessionDisconnectReason reason) {
    // The reaction may end in the host releasing the driver and with it this
    // sink's last reference; the sink must outlive the call.
    AddRef();
    // Counted before the owner is read: detachOwner clears the owner before it
    // looks at the count, so one of the two always sees the other.
    ++notifying;
    const KRAUDIOSESSIONNOTIFICATIONS* outer = t_notifyingSink;
    t_notifyingSink = this;
    if (KRASIO* driver = owner.load()) {
        switch (SessionReactionFor(reason)) {
            case SessionReaction::Stop:
                StopForSession(driver, ownerSerial);
                break;
            case SessionReaction::Reset:
                ResetForSession(driver, ownerSerial);
                break;
            case SessionReaction::None:
                break;
        }
    }
    t_notifyingSink = outer;
    --notifying;
    Release();
    return S_OK;
}

void KRAUDIOSESSIONNOTIFICATIONS::detachOwner() {
    owner.store(nullptr);
    if (t_notifyingSink == this) return;
    while (notifying.load() != 0) Sleep(1);
}

int KRAUDIOSESSIONNOTIFICATIONS::attachOwner(KRASIO* driver, uint32_t serial) {
    if (driver == nullptr) return 0;
    ownerSerial = serial;
    owner.store(driver);
    return 1;
}

}  // namespace krt
