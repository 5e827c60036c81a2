// The sink through which Windows tells a prepared stream that its audio
// session was taken away, and what the driver does about it.
#pragma once

#include "asio_driver/unknown.h"
#include "shared/com_object.h"

#include <windows.h>
#include <audiopolicy.h>

#include <atomic>
#include <cstdint>

namespace krt {

class KRASIO;

// What a disconnect reason asks of the driver.
enum class SessionReaction { None, Stop, Reset };
SessionReaction SessionReactionFor(AudioSessionDisconnectReason reason);

// The driver's two reactions, defined with the driver object, for its
// buffers numbered `serial`: its ASIO stop followed by its reset request to
// the host for a lost endpoint, or that request alone.
void StopForSession(KRASIO* driver, uint32_t serial);
void ResetForSession(KRASIO* driver, uint32_t serial);

// Each sink counts as one of the module's objects: Windows may still be
// inside a notification, or hold its reference, after the driver object has
// gone, and DllCanUnloadNow must not let the module go under it.
struct DriverModuleCount {
    static void Add(long n) { n > 0 ? ThisModule().ObjectMade() : ThisModule().ObjectGone(); }
};

// Made at a count of 0: the stream that registers it takes the first
// reference (and a test's ComPtr does).
class KRAUDIOSESSIONNOTIFICATIONS : public CountedComObject<DriverModuleCount, IAudioSessionEvents> {
public:
    explicit KRAUDIOSESSIONNOTIFICATIONS(int32_t streamDirection);

    HRESULT STDMETHODCALLTYPE OnDisplayNameChanged(LPCWSTR, LPCGUID) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnIconPathChanged(LPCWSTR, LPCGUID) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnSimpleVolumeChanged(float, BOOL, LPCGUID) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnChannelVolumeChanged(DWORD, float*, DWORD, LPCGUID) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnGroupingParamChanged(LPCGUID, LPCGUID) override { return S_OK; }
    // A session that merely goes inactive or expires is not acted on.
    HRESULT STDMETHODCALLTYPE OnStateChanged(AudioSessionState) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE OnSessionDisconnected(AudioSessionDisconnectReason reason) override;

    ~KRAUDIOSESSIONNOTIFICATIONS() override = default;

    // 0 (and nothing changes) for a null driver, else 1. `serial` names the
    // driver's buffers this sink's stream belongs to.
    int attachOwner(KRASIO* driver, uint32_t serial = 0);
    // Clears the owner. A notification that has already taken the owner is
    // waited for, so that the driver may be released as soon as this returns;
    // not when called from within this sink's own notification (a host that
    // answers the reset request at once), which would wait for itself.
    void detachOwner();

private:
    // The component tests' peer of the driver core reads the count, the
    // direction and the owner; nothing else of the driver needs them.
    friend class KrasioTestPeer;

    int32_t direction;
    // Set and cleared on the host's thread, read on Windows' notification thread.
    std::atomic<KRASIO*> owner{nullptr};
    // Written before the owner is stored, read after it is loaded.
    uint32_t ownerSerial = 0;
    // Notifications between taking the owner and finishing with it.
    std::atomic<LONG> notifying{0};
};

}  // namespace krt
