// IAudioClient, IAudioRenderClient, IAudioCaptureClient and IAudioClock on a
// simulated endpoint: exclusive mode, event-driven or not, two-channel 16-bit
// PCM at the rates the device is configured for.
#include "tools/virtual_device/audio_client.h"

#include "tools/virtual_device/com_object.h"
#include "tools/virtual_device/objects.h"
#include "tools/virtual_device/session.h"

#include <audioclient.h>
#include <mmreg.h>

#include <cstring>
#include <new>

namespace krt::vdev {

namespace {

using Microsoft::WRL::ComPtr;

const GUID kSubtypePcm = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
const GUID kSubtypeFloat = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

constexpr REFERENCE_TIME kDefaultPeriod = 100000;         // 10 ms
constexpr REFERENCE_TIME kMaxExclusiveBuffer = 20000000;  // 2 s

constexpr DWORD kKnownStreamFlags = AUDCLNT_STREAMFLAGS_CROSSPROCESS | AUDCLNT_STREAMFLAGS_LOOPBACK |
                                    AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_NOPERSIST |
                                    AUDCLNT_STREAMFLAGS_RATEADJUST | AUDCLNT_SESSIONFLAGS_EXPIREWHENUNOWNED |
                                    AUDCLNT_SESSIONFLAGS_DISPLAY_HIDE | AUDCLNT_SESSIONFLAGS_DISPLAY_HIDEWHENEXPIRED |
                                    0x80000000u /* AUTOCONVERTPCM */ | 0x08000000u /* SRC_DEFAULT_QUALITY */;

}  // namespace

// Two-channel 16-bit integer PCM at a configured rate, as WAVEFORMATEX or
// WAVEFORMATEXTENSIBLE with consistent fields.
bool IsDeviceFormat(const WAVEFORMATEX* f, const DeviceConfig& c) {
    if (f->nChannels != 2 || f->wBitsPerSample != 16 || f->nBlockAlign != 4) return false;
    if (f->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
        if (f->cbSize < sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX)) return false;
        auto x = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(f);
        if (x->SubFormat != kSubtypePcm || x->Samples.wValidBitsPerSample != 16) return false;
        if (x->dwChannelMask != 0 && x->dwChannelMask != (SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT)) return false;
    } else if (f->wFormatTag != WAVE_FORMAT_PCM) {
        return false;
    }
    bool rateOk = false;
    for (DWORD r : c.rates) rateOk = rateOk || r == f->nSamplesPerSec;
    return rateOk && f->nAvgBytesPerSec == f->nSamplesPerSec * 4;
}

// Buffer frames for a period, by the device's rounding rule; 0 when the
// period holds no whole number of frames and the device wants it aligned.
// Such a device takes the period Windows documents for an aligned buffer:
// its frames' duration to the nearest 100 ns.
uint32_t FramesForPeriod(REFERENCE_TIME period, DWORD rate, Rounding rounding, uint32_t* aligned) {
    const uint64_t scaled = static_cast<uint64_t>(period) * rate;  // frames * 1e7
    const uint64_t whole = scaled / 10000000;
    const uint64_t rest = scaled % 10000000;
    *aligned = static_cast<uint32_t>(rest == 0 ? whole : whole + 1);
    if (rest == 0) return static_cast<uint32_t>(whole);
    switch (rounding) {
        case Rounding::Nearest:
            return static_cast<uint32_t>(rest >= 5000000 ? whole + 1 : whole);
        case Rounding::Floor:
            return static_cast<uint32_t>(whole);
        case Rounding::NotAligned: {
            const uint64_t nearest = rest >= 5000000 ? whole + 1 : whole;
            const uint64_t alignedPeriod = (nearest * 10000000 + rate / 2) / rate;
            return static_cast<uint64_t>(period) == alignedPeriod ? static_cast<uint32_t>(nearest) : 0;
        }
    }
    return 0;
}

namespace {

class AudioClient;

class RenderClient final : public ComObject<IAudioRenderClient> {
public:
    RenderClient(ComPtr<IAudioClient> owner, std::shared_ptr<StreamCore> core, bool eventDriven, Endpoint* ep)
        : owner_(std::move(owner)), core_(std::move(core)), eventDriven_(eventDriven), endpoint_(ep) {}

    STDMETHODIMP GetBuffer(UINT32 frames, BYTE** data) override {
        if (data == nullptr) return E_POINTER;
        *data = nullptr;
        StreamCore& s = *core_;
        if (s.invalidated.load(std::memory_order_acquire)) return AUDCLNT_E_DEVICE_INVALIDATED;
        if (outstanding_) return AUDCLNT_E_OUT_OF_ORDER;
        if (endpoint_->TakeBufferFault()) return AUDCLNT_E_BUFFER_ERROR;
        if (frames == 0) return S_OK;
        const uint32_t padding = s.renderQueued.load(std::memory_order_acquire) ? s.frames : 0;
        if (frames > s.frames - padding) return AUDCLNT_E_BUFFER_TOO_LARGE;
        if (eventDriven_ && frames != s.frames) return AUDCLNT_E_BUFFER_SIZE_ERROR;
        outstanding_ = frames;
        *data = reinterpret_cast<BYTE*>(s.renderBuffer.data());
        return S_OK;
    }

    STDMETHODIMP ReleaseBuffer(UINT32 frames, DWORD flags) override {
        StreamCore& s = *core_;
        if (s.invalidated.load(std::memory_order_acquire)) return AUDCLNT_E_DEVICE_INVALIDATED;
        if ((flags & ~static_cast<DWORD>(AUDCLNT_BUFFERFLAGS_SILENT)) != 0) return E_INVALIDARG;
        if (outstanding_ == 0) return frames == 0 ? S_OK : AUDCLNT_E_OUT_OF_ORDER;
        if (frames > outstanding_) return AUDCLNT_E_INVALID_SIZE;
        if (eventDriven_ && frames != 0 && frames != s.frames) return AUDCLNT_E_BUFFER_SIZE_ERROR;
        outstanding_ = 0;
        if (frames == 0) return S_OK;
        if (frames < s.frames)  // a short packet plays out with silence after it
            std::memset(s.renderBuffer.data() + size_t{frames} * 2, 0, size_t{s.frames - frames} * 4);
        s.renderSilent.store((flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0, std::memory_order_relaxed);
        s.renderQueued.store(true, std::memory_order_release);
        return S_OK;
    }

private:
    ComPtr<IAudioClient> owner_;  // the stream lives while any of its interfaces does
    std::shared_ptr<StreamCore> core_;
    const bool eventDriven_;
    Endpoint* endpoint_;  // kept alive by owner_
    uint32_t outstanding_ = 0;
};

class CaptureClient final : public ComObject<IAudioCaptureClient> {
public:
    CaptureClient(ComPtr<IAudioClient> owner, std::shared_ptr<StreamCore> core, Endpoint* ep)
        : owner_(std::move(owner)), core_(std::move(core)), endpoint_(ep) {}

    STDMETHODIMP GetBuffer(BYTE** data, UINT32* frames, DWORD* flags, UINT64* position, UINT64* qpc) override {
        if (data == nullptr || frames == nullptr || flags == nullptr) return E_POINTER;
        *data = nullptr;
        *frames = 0;
        *flags = 0;
        StreamCore& s = *core_;
        if (s.invalidated.load(std::memory_order_acquire)) return AUDCLNT_E_DEVICE_INVALIDATED;
        if (outstanding_) return AUDCLNT_E_OUT_OF_ORDER;
        if (endpoint_->TakeBufferFault()) return AUDCLNT_E_BUFFER_ERROR;
        const uint64_t h = s.head.load(std::memory_order_relaxed);
        if (s.tail.load(std::memory_order_acquire) == h) return AUDCLNT_S_BUFFER_EMPTY;
        const unsigned slot = static_cast<unsigned>(h & 1);
        *data = reinterpret_cast<BYTE*>(s.packets.data() + static_cast<size_t>(slot) * s.frames * 2);
        *frames = s.frames;
        *flags = s.packetFlags[slot];
        if (position != nullptr) *position = s.packetPosition[slot];
        if (qpc != nullptr) *qpc = s.packetQpc[slot];
        outstanding_ = true;
        return S_OK;
    }

    STDMETHODIMP ReleaseBuffer(UINT32 frames) override {
        StreamCore& s = *core_;
        if (s.invalidated.load(std::memory_order_acquire)) return AUDCLNT_E_DEVICE_INVALIDATED;
        if (!outstanding_) return AUDCLNT_E_OUT_OF_ORDER;
        if (frames != 0 && frames != s.frames) return AUDCLNT_E_INVALID_SIZE;
        outstanding_ = false;
        if (frames != 0) s.head.store(s.head.load(std::memory_order_relaxed) + 1, std::memory_order_release);
        return S_OK;
    }

    STDMETHODIMP GetNextPacketSize(UINT32* frames) override {
        if (frames == nullptr) return E_POINTER;
        StreamCore& s = *core_;
        if (s.invalidated.load(std::memory_order_acquire)) return AUDCLNT_E_DEVICE_INVALIDATED;
        *frames = s.tail.load(std::memory_order_acquire) != s.head.load(std::memory_order_relaxed) ? s.frames : 0;
        return S_OK;
    }

private:
    ComPtr<IAudioClient> owner_;
    std::shared_ptr<StreamCore> core_;
    Endpoint* endpoint_;
    bool outstanding_ = false;
};

class AudioClient final : public ComObject<IAudioClient> {
public:
    AudioClient(std::shared_ptr<Model> model, std::shared_ptr<Endpoint> endpoint)
        : model_(std::move(model)), endpoint_(std::move(endpoint)) {}

    ~AudioClient() override {
        if (core_) {
            endpoint_->clock()->Stop(core_);
            endpoint_->ForgetStream(core_.get());
            core_->StopSink();
        }
    }

    STDMETHODIMP Initialize(AUDCLNT_SHAREMODE mode, DWORD flags, REFERENCE_TIME duration, REFERENCE_TIME period,
                            const WAVEFORMATEX* format, LPCGUID) override {
        if (format == nullptr) return E_POINTER;
        if (core_) return AUDCLNT_E_ALREADY_INITIALIZED;
        if (mode != AUDCLNT_SHAREMODE_EXCLUSIVE && mode != AUDCLNT_SHAREMODE_SHARED) return E_INVALIDARG;
        if ((flags & ~kKnownStreamFlags) != 0) return E_INVALIDARG;
        if (endpoint_->state() != kStateActive) return AUDCLNT_E_DEVICE_INVALIDATED;
        DeviceConfig c = endpoint_->config();
        if (mode == AUDCLNT_SHAREMODE_SHARED) {
            // The shared-mode engine is not simulated; a client that asks
            // for it learns so the way Windows tells a refused stream.
            return AUDCLNT_E_UNSUPPORTED_FORMAT;
        }
        if ((flags & AUDCLNT_STREAMFLAGS_LOOPBACK) != 0) return AUDCLNT_E_WRONG_ENDPOINT_TYPE;
        if (!IsDeviceFormat(format, c)) return AUDCLNT_E_UNSUPPORTED_FORMAT;
        const bool eventDriven = (flags & AUDCLNT_STREAMFLAGS_EVENTCALLBACK) != 0;
        if (period == 0) period = kDefaultPeriod;
        if (eventDriven && duration != period) return E_INVALIDARG;
        if (period < static_cast<REFERENCE_TIME>(c.minPeriodHns)) return AUDCLNT_E_INVALID_DEVICE_PERIOD;
        if (duration < period) duration = period;
        if (duration > kMaxExclusiveBuffer) return AUDCLNT_E_BUFFER_SIZE_ERROR;

        uint32_t aligned = 0;
        uint32_t frames = FramesForPeriod(duration, format->nSamplesPerSec, c.rounding, &aligned);
        if (frames == 0) {
            alignedFrames_ = aligned;  // GetBufferSize tells the client what would fit
            return AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED;
        }
        HRESULT hr = endpoint_->AcquireExclusive(&exclusive_);
        if (FAILED(hr)) return hr;
        try {
            auto core = std::make_shared<StreamCore>(endpoint_->capture(), format->nSamplesPerSec, frames);
            core->session = std::make_shared<SessionState>();
            session_ = CreateSessionControl(core->session);
            if (!session_) throw std::bad_alloc();
            endpoint_->TrackStream(core);
            core_ = std::move(core);
        } catch (...) {
            session_.Reset();
            exclusive_.reset();
            return E_OUTOFMEMORY;
        }
        eventDriven_ = eventDriven;
        period_ = period;
        renderWav_ = !endpoint_->capture() && c.renderSink == RenderSink::Wav ? c.renderWav : std::wstring();
        return S_OK;
    }

    STDMETHODIMP GetBufferSize(UINT32* frames) override {
        if (frames == nullptr) return E_POINTER;
        if (!core_) {
            if (alignedFrames_ == 0) return AUDCLNT_E_NOT_INITIALIZED;
            *frames = alignedFrames_;
            return S_OK;
        }
        *frames = core_->frames;
        return S_OK;
    }

    STDMETHODIMP GetStreamLatency(REFERENCE_TIME* latency) override {
        if (latency == nullptr) return E_POINTER;
        if (!core_) return AUDCLNT_E_NOT_INITIALIZED;
        *latency = period_;
        return S_OK;
    }

    STDMETHODIMP GetCurrentPadding(UINT32* padding) override {
        if (padding == nullptr) return E_POINTER;
        if (!core_) return AUDCLNT_E_NOT_INITIALIZED;
        if (core_->invalidated.load()) return AUDCLNT_E_DEVICE_INVALIDATED;
        if (core_->capture) {
            *padding = core_->tail.load() != core_->head.load() ? core_->frames : 0;
        } else {
            *padding = core_->renderQueued.load() ? core_->frames : 0;
        }
        return S_OK;
    }

    STDMETHODIMP IsFormatSupported(AUDCLNT_SHAREMODE mode, const WAVEFORMATEX* format,
                                   WAVEFORMATEX** closest) override {
        if (format == nullptr) return E_POINTER;
        if (closest != nullptr) *closest = nullptr;
        if (mode == AUDCLNT_SHAREMODE_EXCLUSIVE) {
            if (endpoint_->state() != kStateActive) return AUDCLNT_E_DEVICE_INVALIDATED;
            return IsDeviceFormat(format, endpoint_->config()) ? S_OK : AUDCLNT_E_UNSUPPORTED_FORMAT;
        }
        if (mode != AUDCLNT_SHAREMODE_SHARED || closest == nullptr) return E_POINTER;
        return AUDCLNT_E_UNSUPPORTED_FORMAT;
    }

    STDMETHODIMP GetMixFormat(WAVEFORMATEX** format) override {
        if (format == nullptr) return E_POINTER;
        *format = nullptr;
        if (endpoint_->state() != kStateActive) return AUDCLNT_E_DEVICE_INVALIDATED;
        DeviceConfig c = endpoint_->config();
        DWORD rate = c.rates.front();
        for (DWORD r : c.rates)
            if (r == 48000) rate = r;
        auto* x = static_cast<WAVEFORMATEXTENSIBLE*>(CoTaskMemAlloc(sizeof(WAVEFORMATEXTENSIBLE)));
        if (x == nullptr) return E_OUTOFMEMORY;
        std::memset(x, 0, sizeof(*x));
        x->Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        x->Format.nChannels = 2;
        x->Format.nSamplesPerSec = rate;
        x->Format.wBitsPerSample = 32;
        x->Format.nBlockAlign = 8;
        x->Format.nAvgBytesPerSec = rate * 8;
        x->Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
        x->Samples.wValidBitsPerSample = 32;
        x->dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
        x->SubFormat = kSubtypeFloat;
        *format = &x->Format;
        return S_OK;
    }

    STDMETHODIMP GetDevicePeriod(REFERENCE_TIME* defaultPeriod, REFERENCE_TIME* minimumPeriod) override {
        if (defaultPeriod == nullptr && minimumPeriod == nullptr) return E_POINTER;
        if (defaultPeriod != nullptr) *defaultPeriod = kDefaultPeriod;
        if (minimumPeriod != nullptr) *minimumPeriod = endpoint_->config().minPeriodHns;
        return S_OK;
    }

    STDMETHODIMP Start() override {
        if (!core_) return AUDCLNT_E_NOT_INITIALIZED;
        if (core_->invalidated.load()) return AUDCLNT_E_DEVICE_INVALIDATED;
        if (core_->running.load()) return AUDCLNT_E_NOT_STOPPED;
        if (eventDriven_ && !core_->event) return AUDCLNT_E_EVENTHANDLE_NOT_SET;
        if (!renderWav_.empty()) core_->StartSink(renderWav_);
        endpoint_->clock()->Start(core_);
        auto session = core_->session;
        model_->Post([session] { session->SetActive(true); });
        return S_OK;
    }

    STDMETHODIMP Stop() override {
        if (!core_) return AUDCLNT_E_NOT_INITIALIZED;
        if (core_->invalidated.load()) return AUDCLNT_E_DEVICE_INVALIDATED;
        if (!core_->running.load()) return S_FALSE;
        endpoint_->clock()->Stop(core_);
        auto session = core_->session;
        model_->Post([session] { session->SetActive(false); });
        return S_OK;
    }

    STDMETHODIMP Reset() override {
        if (!core_) return AUDCLNT_E_NOT_INITIALIZED;
        if (core_->invalidated.load()) return AUDCLNT_E_DEVICE_INVALIDATED;
        if (core_->running.load()) return AUDCLNT_E_NOT_STOPPED;
        // Stopped: the clock does not touch the stream, so it can be cleared.
        core_->renderQueued.store(false);
        core_->head.store(core_->tail.load());
        return S_OK;
    }

    STDMETHODIMP SetEventHandle(HANDLE event) override {
        if (!core_) return AUDCLNT_E_NOT_INITIALIZED;
        if (!eventDriven_) return AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED;
        if (event == nullptr || event == INVALID_HANDLE_VALUE) return E_INVALIDARG;
        if (core_->running.load()) return AUDCLNT_E_NOT_STOPPED;
        HANDLE dup = nullptr;
        if (!DuplicateHandle(GetCurrentProcess(), event, GetCurrentProcess(), &dup, EVENT_MODIFY_STATE, FALSE, 0))
            return E_INVALIDARG;
        core_->event.reset(dup);
        return S_OK;
    }

    STDMETHODIMP GetService(REFIID iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (!core_) return AUDCLNT_E_NOT_INITIALIZED;
        if (core_->invalidated.load()) return AUDCLNT_E_DEVICE_INVALIDATED;
        ComPtr<IAudioClient> self(this);
        if (iid == __uuidof(IAudioRenderClient)) {
            if (core_->capture) return E_NOINTERFACE;
            auto p = MakeCom<RenderClient>(self, core_, eventDriven_, endpoint_.get());
            return p ? p->QueryInterface(iid, out) : E_OUTOFMEMORY;
        }
        if (iid == __uuidof(IAudioCaptureClient)) {
            if (!core_->capture) return E_NOINTERFACE;
            auto p = MakeCom<CaptureClient>(self, core_, endpoint_.get());
            return p ? p->QueryInterface(iid, out) : E_OUTOFMEMORY;
        }
        if (iid == __uuidof(IAudioSessionControl)) return session_->QueryInterface(iid, out);
        return E_NOINTERFACE;
    }

private:
    std::shared_ptr<Model> model_;
    std::shared_ptr<Endpoint> endpoint_;
    std::shared_ptr<StreamCore> core_;
    ComPtr<IAudioSessionControl> session_;
    UniqueHandle exclusive_;
    bool eventDriven_ = false;
    REFERENCE_TIME period_ = 0;
    uint32_t alignedFrames_ = 0;
    std::wstring renderWav_;
};

}  // namespace

HRESULT ActivateOnEndpoint(const std::shared_ptr<Model>& model, const std::shared_ptr<Endpoint>& endpoint, REFIID iid,
                           void** out) {
    *out = nullptr;
    if (endpoint->state() != kStateActive) return AUDCLNT_E_DEVICE_INVALIDATED;
    if (iid != __uuidof(IAudioClient) && iid != __uuidof(IUnknown)) return E_NOINTERFACE;
    auto client = MakeCom<AudioClient>(model, endpoint);
    if (!client) return E_OUTOFMEMORY;
    return client->QueryInterface(iid, out);
}

}  // namespace krt::vdev
