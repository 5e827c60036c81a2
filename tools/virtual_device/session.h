// Internal: the audio session of one stream. Windows calls the registered
// IAudioSessionEvents from its own threads; so does the simulator (the model's
// thread), never from inside a caller's call.
#pragma once

#include <audiopolicy.h>
#include <wrl/client.h>

#include <memory>
#include <mutex>
#include <vector>

namespace krt::vdev {

class SessionState {
public:
    HRESULT Register(IAudioSessionEvents* sink);
    HRESULT Unregister(IAudioSessionEvents* sink);
    // Tells every registered sink; the session becomes expired.
    void Disconnect(AudioSessionDisconnectReason reason);
    void SetActive(bool active);
    AudioSessionState state();

private:
    std::vector<Microsoft::WRL::ComPtr<IAudioSessionEvents>> Sinks();

    std::mutex mutex_;
    std::vector<Microsoft::WRL::ComPtr<IAudioSessionEvents>> sinks_;
    AudioSessionState state_ = AudioSessionStateInactive;
    bool disconnected_ = false;
};

Microsoft::WRL::ComPtr<IAudioSessionControl> CreateSessionControl(std::shared_ptr<SessionState> state);

}  // namespace krt::vdev
