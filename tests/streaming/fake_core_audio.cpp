#include "tests/streaming/fake_core_audio.h"

#include "shared/com_object.h"

#include <wrl/client.h>

#include <algorithm>
#include <cstring>

namespace krt::test {

namespace {

using Microsoft::WRL::ComPtr;

// Each fake serves one interface.
template <typename I>
using FakeObject = ComObject<I>;

// Hands out a new fake as `iid`; the fake goes away again if it has no such
// interface.
template <typename T, typename... Args>
HRESULT Hand(REFIID iid, void** out, Args&&... args) {
    ComPtr<T> made = MakeCom<T>(std::forward<Args>(args)...);
    if (!made) return E_OUTOFMEMORY;
    return made->QueryInterface(iid, out);
}

class FakeSessionControl : public FakeObject<IAudioSessionControl> {
public:
    explicit FakeSessionControl(FakeEndpoint* e) : e_(e) {}
    HRESULT STDMETHODCALLTYPE GetState(AudioSessionState*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDisplayName(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetDisplayName(LPCWSTR, LPCGUID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIconPath(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetIconPath(LPCWSTR, LPCGUID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetGroupingParam(GUID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetGroupingParam(LPCGUID, LPCGUID) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RegisterAudioSessionNotification(IAudioSessionEvents* sink) override {
        if (sink == nullptr) return E_POINTER;
        if (FAILED(e_->registerResult)) return e_->registerResult;
        if (e_->sink != nullptr) e_->sink->Release();
        sink->AddRef();
        e_->sink = sink;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE UnregisterAudioSessionNotification(IAudioSessionEvents* sink) override {
        ++e_->unregisterCalls;
        if (sink == nullptr || sink != e_->sink) return E_INVALIDARG;
        e_->sink->Release();
        e_->sink = nullptr;
        return S_OK;
    }

private:
    FakeEndpoint* e_;
};

class FakeRenderClient : public FakeObject<IAudioRenderClient> {
public:
    explicit FakeRenderClient(FakeEndpoint* e) : e_(e) {}
    HRESULT STDMETHODCALLTYPE GetBuffer(UINT32 frames, BYTE** data) override {
        ++e_->getBufferCalls;
        if (data == nullptr) return E_POINTER;
        if (frames > e_->frames) return AUDCLNT_E_BUFFER_TOO_LARGE;
        *data = e_->buffer.data();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32 frames, DWORD flags) override {
        const int16_t* samples = reinterpret_cast<const int16_t*>(e_->buffer.data());
        e_->played.insert(e_->played.end(), samples, samples + 2 * frames);
        e_->releaseFlags.push_back(flags);
        return S_OK;
    }

private:
    FakeEndpoint* e_;
};

class FakeCaptureClient : public FakeObject<IAudioCaptureClient> {
public:
    explicit FakeCaptureClient(FakeEndpoint* e) : e_(e) {}
    HRESULT STDMETHODCALLTYPE GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* position, UINT64*) override {
        ++e_->getBufferCalls;
        if (data == nullptr || frames == nullptr || flags == nullptr) return E_POINTER;
        if (e_->empty) {
            *data = nullptr;
            *frames = 0;
            *flags = 0;
            return AUDCLNT_S_BUFFER_EMPTY;
        }
        // The packet is always the whole endpoint buffer, as in exclusive mode.
        std::fill(e_->buffer.begin(), e_->buffer.end(), BYTE{0});
        std::memcpy(e_->buffer.data(), e_->packet.data(),
                    std::min(e_->buffer.size(), e_->packet.size() * sizeof(int16_t)));
        *data = e_->nullPacket ? nullptr : e_->buffer.data();
        *frames = e_->frames;
        *flags = e_->packetFlags;
        const uint64_t at = e_->devicePosition.fetch_add(e_->frames);
        if (position != nullptr) *position = at;
        // A packet of the backlog taken leaves the one the event announced.
        announcedLeft_ = e_->backlog > 0;
        if (e_->backlog > 0) --e_->backlog;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ReleaseBuffer(UINT32) override { return S_OK; }
    HRESULT STDMETHODCALLTYPE GetNextPacketSize(UINT32* frames) override {
        if (frames == nullptr) return E_POINTER;
        *frames = e_->backlog > 0 || announcedLeft_ ? e_->frames : 0;
        return S_OK;
    }

private:
    FakeEndpoint* e_;
    bool announcedLeft_ = false;
};

class FakeAudioClient : public FakeObject<IAudioClient> {
public:
    explicit FakeAudioClient(FakeEndpoint* e) : e_(e) { ++e_->liveClients; }
    ~FakeAudioClient() override { --e_->liveClients; }

    HRESULT STDMETHODCALLTYPE Initialize(AUDCLNT_SHAREMODE mode, DWORD flags, REFERENCE_TIME duration,
                                         REFERENCE_TIME periodicity, const WAVEFORMATEX* format, LPCGUID) override {
        ++e_->initializeCalls;
        if (format == nullptr) return E_POINTER;
        if (initialized_) return AUDCLNT_E_ALREADY_INITIALIZED;
        e_->mode = mode;
        e_->streamFlags = flags;
        e_->duration = duration;
        e_->periodicity = periodicity;
        if (format->wFormatTag == WAVE_FORMAT_EXTENSIBLE && format->cbSize >= 22) {
            std::memcpy(&e_->format, format, sizeof(WAVEFORMATEXTENSIBLE));
        }
        const DWORD rate = format->nSamplesPerSec;
        if (std::find(e_->rates.begin(), e_->rates.end(), rate) == e_->rates.end()) {
            return AUDCLNT_E_UNSUPPORTED_FORMAT;
        }
        if (e_->notAlignedAnswers > 0) {
            --e_->notAlignedAnswers;
            notAligned_ = true;
            return AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED;
        }
        const uint64_t scaled = static_cast<uint64_t>(duration) * rate;
        e_->frames = e_->framesOverride != 0 ? e_->framesOverride
                     : e_->floorFrames       ? static_cast<UINT32>(scaled / 10000000)
                                             : static_cast<UINT32>((scaled + 5000000) / 10000000);
        e_->buffer.assign(static_cast<size_t>(e_->frames) * 4, BYTE{0});
        initialized_ = true;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetBufferSize(UINT32* frames) override {
        if (!initialized_ && notAligned_) {
            *frames = e_->alignedFrames;
            return S_OK;
        }
        if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
        *frames = e_->frames;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetStreamLatency(REFERENCE_TIME*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetCurrentPadding(UINT32*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsFormatSupported(AUDCLNT_SHAREMODE, const WAVEFORMATEX*, WAVEFORMATEX**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE GetMixFormat(WAVEFORMATEX**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDevicePeriod(REFERENCE_TIME*, REFERENCE_TIME*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Start() override {
        if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
        if (running_) return AUDCLNT_E_NOT_STOPPED;
        running_ = true;
        ++e_->startCalls;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Stop() override {
        if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
        ++e_->stopCalls;
        const bool was = running_;
        running_ = false;
        return was ? S_OK : S_FALSE;
    }
    HRESULT STDMETHODCALLTYPE Reset() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE SetEventHandle(HANDLE event) override {
        if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
        e_->eventHandle = event;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetService(REFIID iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (!initialized_) return AUDCLNT_E_NOT_INITIALIZED;
        if (iid == __uuidof(IAudioRenderClient) && !e_->capture) return Hand<FakeRenderClient>(iid, out, e_);
        if (iid == __uuidof(IAudioCaptureClient) && e_->capture) return Hand<FakeCaptureClient>(iid, out, e_);
        if (iid == __uuidof(IAudioSessionControl)) {
            if (FAILED(e_->sessionServiceResult)) return e_->sessionServiceResult;
            return Hand<FakeSessionControl>(iid, out, e_);
        }
        return E_NOINTERFACE;
    }

private:
    FakeEndpoint* e_;
    bool initialized_ = false;
    bool notAligned_ = false;
    bool running_ = false;
};

class FakeDevice : public FakeObject<IMMDevice> {
public:
    explicit FakeDevice(FakeEndpoint* e) : e_(e) {}
    HRESULT STDMETHODCALLTYPE Activate(REFIID iid, DWORD, PROPVARIANT*, void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (FAILED(e_->activateResult)) return e_->activateResult;
        if (iid != __uuidof(IAudioClient)) return E_NOINTERFACE;
        return Hand<FakeAudioClient>(iid, out, e_);
    }
    HRESULT STDMETHODCALLTYPE OpenPropertyStore(DWORD, IPropertyStore**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetId(LPWSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetState(DWORD* state) override {
        if (state == nullptr) return E_POINTER;
        *state = DEVICE_STATE_ACTIVE;
        return S_OK;
    }

private:
    FakeEndpoint* e_;
};

class FakeEnumerator : public FakeObject<IMMDeviceEnumerator> {
public:
    explicit FakeEnumerator(FakeCoreAudio* owner) : owner_(owner) {}
    HRESULT STDMETHODCALLTYPE EnumAudioEndpoints(EDataFlow, DWORD, IMMDeviceCollection**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDefaultAudioEndpoint(EDataFlow, ERole, IMMDevice**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetDevice(LPCWSTR id, IMMDevice** device) override {
        if (device == nullptr) return E_POINTER;
        *device = nullptr;
        if (id == nullptr || std::wstring(id) == kMalformedId) return E_INVALIDARG;
        FakeEndpoint* e = owner_->Find(id);
        if (e == nullptr) return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
        return Hand<FakeDevice>(__uuidof(IMMDevice), reinterpret_cast<void**>(device), e);
    }
    HRESULT STDMETHODCALLTYPE RegisterEndpointNotificationCallback(IMMNotificationClient*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE UnregisterEndpointNotificationCallback(IMMNotificationClient*) override {
        return E_NOTIMPL;
    }

private:
    FakeCoreAudio* owner_;
};

class FakeFactory : public FakeObject<IClassFactory> {
public:
    explicit FakeFactory(FakeCoreAudio* owner) : owner_(owner) {}
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        return Hand<FakeEnumerator>(iid, out, owner_);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    FakeCoreAudio* owner_;
};

}  // namespace

FakeCoreAudio::FakeCoreAudio() {
    factory_ = new FakeFactory(this);  // its first reference is ours
    if (FAILED(CoRegisterClassObject(__uuidof(MMDeviceEnumerator), factory_, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE,
                                     &cookie_))) {
        cookie_ = 0;
    }
}

FakeCoreAudio::~FakeCoreAudio() {
    if (cookie_ != 0) CoRevokeClassObject(cookie_);
    factory_->Release();
    for (auto& entry : endpoints_) {
        if (entry.second->sink != nullptr) entry.second->sink->Release();
    }
}

FakeEndpoint& FakeCoreAudio::Add(const std::wstring& id, bool capture) {
    auto& slot = endpoints_[id];
    slot = std::make_unique<FakeEndpoint>(capture);
    return *slot;
}

FakeEndpoint* FakeCoreAudio::Find(const std::wstring& id) {
    auto it = endpoints_.find(id);
    return it == endpoints_.end() ? nullptr : it->second.get();
}

}  // namespace krt::test
