// Signalling between the driver (in any number of host processes) and the
// settings program: named kernel events, three registered window messages
// sent to the settings program's window (found by its title), the driver
// starting the settings program, and the record of the buffer a driver
// streams (streaming_record.h). They share no memory; the settings
// themselves travel through the registry (settings_store.h).
#pragma once

#include "shared/product.h"
#include "shared/settings_store.h"
#include "shared/streaming_record.h"
#include "shared/win_raii.h"

#include <windows.h>

#include <cstdint>

namespace krt {

// The settings program's main window title; also the name of the
// rate-changed message.
inline constexpr wchar_t kPanelWindowTitle[] = L"KORU T Series Audio Driver Control Panel";
// The window class of the settings program's main window: a window of another
// program that happens to carry the same title is never sent anything.
inline constexpr wchar_t kPanelWindowClass[] = L"KrtPanelWindow";
// How long a driver waits for the settings program to handle one message. The
// driver sends from the host's thread and from its own threads: a settings
// program that hangs must not hold any of them.
inline constexpr UINT kPanelMessageTimeoutMs = 500;

// Registered message names. lParam is always 0.
inline constexpr wchar_t kRateChangedMessageName[] = L"KORU T Series Audio Driver Control Panel";  // wParam: rate in Hz
inline constexpr wchar_t kDriverStateMessageName[] =
    L"{E6194A3F-2D7C-4e80-B53A-7A0C1E9D26F4}.NRC";  // wParam: DriverStateCode
inline constexpr wchar_t kResetRequestedMessageName[] = L"{E6194A3F-2D7C-4e80-B53A-7A0C1E9D26F4}.NRA";  // wParam: 0

// wParam of the driver-state message.
enum DriverStateCode : uint32_t {
    kDriverStarted = 0,   // streaming has started
    kDriverFailed = 1,    // initialisation, createBuffers or start failed
    kDriverReleased = 2,  // the driver instance is being released
};

// Named events, shared by every process of the logon session.
inline constexpr wchar_t kStreamingEventName[] = L"{B4F03D92-6C1E-47a5-8D2B-E91F4A6C0B58}";  // manual reset
inline constexpr wchar_t kSecondStateEventName[] =
    L"{7E2A91C4-3B58-4d1f-A6E0-52C9D8B1F307}";  // manual reset, never set
inline constexpr wchar_t kWatcherAliveEventName[] = L"{5C8E27B1-D4A0-4b36-9E71-0F3B6A82C4D9}0";     // manual reset
inline constexpr wchar_t kSettingsChangedEventName[] = L"{5C8E27B1-D4A0-4b36-9E71-0F3B6A82C4D9}1";  // auto reset

// The three message identifiers of this process.
struct PanelMessages {
    UINT rateChanged;
    UINT driverState;
    UINT resetRequested;
};

// Registers the three names on the first call (thread-safe) and returns the
// identifiers; later calls return the same. An identifier is 0 if the
// registration failed.
const PanelMessages& RegisterPanelMessages();

// The settings program's main window (its class and its title), or null when
// it is not running.
HWND FindPanelWindow();

// Index of each handle in the watcher array handed out by CreateWatcherEvents.
enum : int { kWatcherAlive = 0, kWatcherSettingsChanged = 1, kWatcherQuit = 2, kWatcherHandleCount = 3 };

// One per driver instance, one for the whole settings program. Owns its event
// handles (closed at the latest by the destructor); the watcher handles it
// hands out are lent, not given.
class PanelLink {
public:
    PanelLink() = default;
    ~PanelLink() = default;
    PanelLink(const PanelLink&) = delete;
    PanelLink& operator=(const PanelLink&) = delete;

    // The settings operations (settings_store.h), here for callers that hold
    // a link anyway.
    bool ReadSettings(DriverSettings& settings) const;
    bool WriteSettings(DriverSettings& settings) const;
    bool CreateDefaultSettings() const;

    // Creates (or opens, keeping its state) the streaming event, then the
    // second state event, both manual-reset. False as soon as one fails; a
    // handle already made stays open for CloseStateEvents.
    bool CreateStateEvents();
    bool CloseStateEvents();

    // Driver: sets (on) or resets (off) the streaming event. False when the
    // streaming event is not open.
    bool SetStreaming(bool on);

    // Settings program: a driver is streaming (streaming event signalled, the
    // second state event not).
    bool IsDriverStreaming() const;

    // Driver: the record of the buffer this instance streams, made in start
    // and removed when it stops (streaming_record.h). Withdrawing leaves a
    // record that another instance has written since alone.
    bool PublishStreaming(uint32_t frames, uint32_t rate) const;
    bool WithdrawStreaming() const;

    // Settings program: the buffer a driver streams, as its record says;
    // false when nothing is known.
    bool ReadStreaming(StreamingInUse& inUse) const;

    // Driver: creates the watcher-alive event (manual) and the settings-changed
    // event (auto), both reset right after creation, and an unnamed auto-reset
    // quit event. 0 on success with the three handles lent into `handles`
    // (order: kWatcherAlive, kWatcherSettingsChanged, kWatcherQuit); 1, 2 or 3
    // when that creation failed, with everything made so far closed and
    // `handles` untouched.
    int CreateWatcherEvents(HANDLE (&handles)[kWatcherHandleCount]);

    // Closes the watcher events and sets them to null here and in `handles`.
    void CloseWatcherEvents(HANDLE (&handles)[kWatcherHandleCount]);

    // Settings program, after WriteSettings: wakes one driver's watcher. Does
    // nothing when no driver has created the watcher-alive event.
    void SignalSettingsChanged() const;

    // Driver: starts the settings program named by the setup value
    // "ControlPanel". False when the value is missing, not REG_SZ or too long,
    // or the program could not be started. With `wait`, returns once the
    // program has ended.
    bool LaunchPanel(bool wait) const;

    // Driver: messages to the settings program's window; nothing is sent when
    // it is not running. Each returns whether the window was found.
    bool SendRateChanged(uint32_t rate) const;
    bool SendDriverState(uint32_t code) const;
    bool SendResetRequested() const;

private:
    // This instance's name on the record it writes.
    const StreamingWriter writer_ = NewStreamingWriter();
    UniqueHandle streaming_;
    UniqueHandle secondState_;
    UniqueHandle watcherAlive_;
    UniqueHandle settingsChanged_;
    UniqueHandle quit_;
};

}  // namespace krt
