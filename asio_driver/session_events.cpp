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

KRAUDIOSESSIONNOTIFICATIONS::KRAUDIOSESSIONNOTIFICATIONS(int32_t streamDirection) : direction(streamDirection) {}

HRESULT STDMETHODCALLTYPE KRAUDIOSESSIONNOTIFICATIONS::QueryInterface(REFIID iid, void** object) {
    if (object == nullptr) return E_POINTER;
    *object = nullptr;
    if (iid == __uuidof(IUnknown) || iid == __uuidof(IAudioSessionEvents)) {
        *object = static_cast<IAudioSessionEvents*>(this);
        AddRef();
        return S_OK;
    }
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE KRAUDIOSESSIONNOTIFICATIONS::AddRef() { return static_cast<ULONG>(++refCount); }

ULONG STDMETHODCALLTYPE KRAUDIOSESSIONNOTIFICATIONS::Release() {
    const LONG left = --refCount;
    if (left == 0) delete this;
    return static_cast<ULONG>(left);
}

HRESULT STDMETHODCALLTYPE KRAUDIOSESSIONNOTIFICATIONS::OnSessionDisconnected(AudioSessionDisconnectReason reason) {
    KRASIO* driver = owner.load();
    if (driver == nullptr) return S_OK;
    switch (SessionReactionFor(reason)) {
        case SessionReaction::Stop:
            StopForSession(driver);
            break;
        case SessionReaction::Reset:
            ResetForSession(driver);
            break;
        case SessionReaction::None:
            break;
    }
    return S_OK;
}

int KRAUDIOSESSIONNOTIFICATIONS::attachOwner(KRASIO* driver) {
    if (driver == nullptr) return 0;
    owner.store(driver);
    return 1;
}

}  // namespace krt
