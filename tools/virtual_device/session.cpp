/*
 * Keeps the state and event sinks of an audio session and exposes them through a COM session
 * control. SessionControl forwards state queries and sink registration to a shared SessionState,
 * while names, icon paths and grouping are accepted but not stored. State changes happen under the
 * mutex; sinks are then called from a copied list with the mutex released, so a callback may call
 * back into the session.
 */
#include "tools/virtual_device/session.h"

#include "tools/virtual_device/com_object.h"

#include <cstring>

namespace krt::vdev {

namespace {

// The caller frees the result with CoTaskMemFree. The size includes the terminator, so L"" still
// yields a valid one-character allocation.
HRESULT CopyString(const wchar_t* text, LPWSTR* out) {
    if (out == nullptr) return E_POINTER;
    size_t bytes = (wcslen(text) + 1) * sizeof(wchar_t);
    *out = static_cast<LPWSTR>(CoTaskMemAlloc(bytes));
    if (*out == nullptr) return E_OUTOFMEMORY;
    std::memcpy(*out, text, bytes);
    return S_OK;
}

class SessionControl final : public ComObject<IAudioSessionControl> {
public:
    explicit SessionControl(std::shared_ptr<SessionState> state) : state_(std::move(state)) {}

    STDMETHODIMP GetState(AudioSessionState* state) override {
        if (state == nullptr) return E_POINTER;
        *state = state_->state();
        return S_OK;
    }
    STDMETHODIMP GetDisplayName(LPWSTR* name) override { return CopyString(L"", name); }
    STDMETHODIMP SetDisplayName(LPCWSTR name, LPCGUID) override { return name == nullptr ? E_POINTER : S_OK; }
    STDMETHODIMP GetIconPath(LPWSTR* path) override { return CopyString(L"", path); }
    STDMETHODIMP SetIconPath(LPCWSTR path, LPCGUID) override { return path == nullptr ? E_POINTER : S_OK; }
    STDMETHODIMP GetGroupingParam(GUID* group) override {
        if (group == nullptr) return E_POINTER;
        *group = GUID_NULL;
        return S_OK;
    }
    STDMETHODIMP SetGroupingParam(LPCGUID, LPCGUID) override { return S_OK; }
    STDMETHODIMP RegisterAudioSessionNotification(IAudioSessionEvents* sink) override { return state_->Register(sink); }
    STDMETHODIMP UnregisterAudioSessionNotification(IAudioSessionEvents* sink) override {
        return state_->Unregister(sink);
    }

private:
    std::shared_ptr<SessionState> state_;
};

}  // namespace

HRESULT SessionState::Register(IAudioSessionEvents* sink) {
    if (sink == nullptr) return E_POINTER;
    // push_back can throw, and an exception must not cross the COM boundary. Duplicates are kept:
    // a sink registered twice is called twice and needs two Unregister calls.
    try {
        std::lock_guard<std::mutex> lock(mutex_);
        sinks_.push_back(sink);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

HRESULT SessionState::Unregister(IAudioSessionEvents* sink) {
    if (sink == nullptr) return E_POINTER;
    // Dropping the last reference can run the sink's destructor, which would deadlock on the
    // non-recursive mutex if it called back here.
    Microsoft::WRL::ComPtr<IAudioSessionEvents> gone;  // released after the lock
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = sinks_.begin(); it != sinks_.end(); ++it) {
        if (it->Get() == sink) {
            gone = std::move(*it);
            sinks_.erase(it);
            return S_OK;
        }
    }
    return E_NOTFOUND;
}

// The copies hold references, so a sink unregistered during a notification round stays alive,
// though it may still get that call.
std::vector<Microsoft::WRL::ComPtr<IAudioSessionEvents>> SessionState::Sinks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sinks_;
}

void SessionState::Disconnect(AudioSessionDisconnectReason reason) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Nothing clears this flag, so later SetActive calls cannot revive an expired session.
        disconnected_ = true;
        state_ = AudioSessionStateExpired;
    }
    for (const auto& sink : Sinks()) sink->OnSessionDisconnected(reason);
}

void SessionState::SetActive(bool active) {
    AudioSessionState now;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (disconnected_) return;
        now = active ? AudioSessionStateActive : AudioSessionStateInactive;
        // Only real transitions are announced: SetActive(true) twice from inactive yields one
        // OnStateChanged.
        if (now == state_) return;
        state_ = now;
    }
    for (const auto& sink : Sinks()) sink->OnStateChanged(now);
}

AudioSessionState SessionState::state() {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_;
}

Microsoft::WRL::ComPtr<IAudioSessionControl> CreateSessionControl(std::shared_ptr<SessionState> state) {
    return MakeCom<SessionControl>(std::move(state));
}

}  // namespace krt::vdev
