#include "shared/panel_link.h"

#include "shared/process_start.h"
#include "shared/registry_value.h"

namespace krt {

const PanelMessages& RegisterPanelMessages() {
    static const PanelMessages messages = {
        RegisterWindowMessageW(kRateChangedMessageName),
        RegisterWindowMessageW(kDriverStateMessageName),
        RegisterWindowMessageW(kResetRequestedMessageName),
    };
    return messages;
}

HWND FindPanelWindow() { return FindWindowW(kPanelWindowClass, kPanelWindowTitle); }

namespace {

// A registered message of 0 means the registration failed; sending it would
// deliver WM_NULL to the window, so it is not sent.
bool SendToPanel(UINT message, WPARAM wParam) {
    HWND window = FindPanelWindow();
    if (window == nullptr) return false;
    // A hung window is given up at once, a slow one after the limit.
    DWORD_PTR answer = 0;
    if (message != 0) {
        SendMessageTimeoutW(window, message, wParam, 0, SMTO_ABORTIFHUNG | SMTO_BLOCK, kPanelMessageTimeoutMs, &answer);
    }
    return true;
}

// Creating an existing named event opens it and keeps its state.
UniqueHandle MakeEvent(bool manualReset, const wchar_t* name) {
    return UniqueHandle(CreateEventW(nullptr, manualReset ? TRUE : FALSE, FALSE, name));
}

}  // namespace

bool PanelLink::ReadSettings(DriverSettings& settings) const { return krt::ReadSettings(settings); }
bool PanelLink::WriteSettings(DriverSettings& settings) const { return krt::WriteSettings(settings); }
bool PanelLink::CreateDefaultSettings() const { return krt::CreateDefaultSettings(); }

bool PanelLink::CreateStateEvents() {
    streaming_ = MakeEvent(true, kStreamingEventName);
    if (!streaming_) return false;
    secondState_ = MakeEvent(true, kSecondStateEventName);
    return static_cast<bool>(secondState_);
}

bool PanelLink::CloseStateEvents() {
    streaming_.reset();
    secondState_.reset();
    return true;
}

bool PanelLink::SetStreaming(bool on) {
    if (!streaming_) return false;
    if (on) {
        SetEvent(streaming_.get());
    } else {
        ResetEvent(streaming_.get());
    }
    return true;
}

bool PanelLink::IsDriverStreaming() const {
    if (!streaming_) return false;
    if (WaitForSingleObject(streaming_.get(), 0) != WAIT_OBJECT_0) return false;
    // Without the second state event there is nothing that could veto.
    return !secondState_ || WaitForSingleObject(secondState_.get(), 0) != WAIT_OBJECT_0;
}

bool PanelLink::PublishStreaming(uint32_t frames, uint32_t rate) const {
    return krt::PublishStreaming(writer_, frames, rate);
}

bool PanelLink::WithdrawStreaming() const { return krt::WithdrawStreaming(writer_); }

bool PanelLink::ReadStreaming(StreamingInUse& inUse) const { return krt::ReadStreaming(inUse); }

int PanelLink::CreateWatcherEvents(HANDLE (&handles)[kWatcherHandleCount]) {
    // Another driver instance may have left these set; a new watcher starts
    // from "not signalled".
    UniqueHandle alive = MakeEvent(true, kWatcherAliveEventName);
    if (!alive) return 1;
    ResetEvent(alive.get());
    UniqueHandle changed = MakeEvent(false, kSettingsChangedEventName);
    if (!changed) return 2;
    ResetEvent(changed.get());
    UniqueHandle quit = MakeEvent(false, nullptr);
    if (!quit) return 3;

    watcherAlive_ = std::move(alive);
    settingsChanged_ = std::move(changed);
    quit_ = std::move(quit);
    handles[kWatcherAlive] = watcherAlive_.get();
    handles[kWatcherSettingsChanged] = settingsChanged_.get();
    handles[kWatcherQuit] = quit_.get();
    return 0;
}

void PanelLink::CloseWatcherEvents(HANDLE (&handles)[kWatcherHandleCount]) {
    watcherAlive_.reset();
    settingsChanged_.reset();
    quit_.reset();
    for (HANDLE& h : handles) h = nullptr;
}

void PanelLink::SignalSettingsChanged() const {
    // The watcher-alive event exists only while some driver is loaded; its
    // state says nothing, since a later driver resets it.
    UniqueHandle alive(OpenEventW(SYNCHRONIZE, FALSE, kWatcherAliveEventName));
    if (!alive) return;
    alive.reset();
    UniqueHandle changed(OpenEventW(EVENT_MODIFY_STATE, FALSE, kSettingsChangedEventName));
    if (changed) SetEvent(changed.get());
}

bool PanelLink::LaunchPanel(bool wait) const {
    wchar_t path[kSetupValueCapacity];
    if (ReadStringValue(HKEY_LOCAL_MACHINE, kSetupKeyPath, kControlPanelValue, path, kSetupValueCapacity,
                        KEY_WOW64_64KEY) != RegRead::Ok) {
        return false;
    }
    // Nothing may be started from an unset path.
    if (path[0] == L'\0') return false;

    const StartedProcess started = StartProcess(path, nullptr, CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS);
    if (!started) return false;
    if (wait) {
        while (WaitForSingleObject(started.process.get(), 50) == WAIT_TIMEOUT) {}
    }
    return true;
}

bool PanelLink::SendRateChanged(uint32_t rate) const { return SendToPanel(RegisterPanelMessages().rateChanged, rate); }

bool PanelLink::SendDriverState(uint32_t code) const { return SendToPanel(RegisterPanelMessages().driverState, code); }

bool PanelLink::SendResetRequested() const { return SendToPanel(RegisterPanelMessages().resetRequested, 0); }

}  // namespace krt
