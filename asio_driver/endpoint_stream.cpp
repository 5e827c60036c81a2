#include "asio_driver/endpoint_stream.h"

#include "asio_driver/buffer_length.h"
#include "asio_driver/performance_log.h"
#include "asio_driver/pro_audio.h"
#include "asio_driver/render_queue.h"
#include "asio_driver/session_events.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace krt {

namespace {

// KSDATAFORMAT_SUBTYPE_PCM, spelled out so that no extra import library is needed.
constexpr GUID kSubtypePcm = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

template <typename T>
REFIID ServiceId();
template <>
REFIID ServiceId<IAudioRenderClient>() {
    return __uuidof(IAudioRenderClient);
}
template <>
REFIID ServiceId<IAudioCaptureClient>() {
    return __uuidof(IAudioCaptureClient);
}

// Each call as the diagnostic log names it, for each direction.
struct CallNames {
    const char* capture;
    const char* render;
};
constexpr CallNames kCallNames[] = {
    {nullptr, nullptr},
    {"capture CoCreateInstance(MMDeviceEnumerator)", "render CoCreateInstance(MMDeviceEnumerator)"},
    {"capture IMMDeviceEnumerator::GetDevice", "render IMMDeviceEnumerator::GetDevice"},
    {"capture IMMDevice::Activate", "render IMMDevice::Activate"},
    {"capture IAudioClient::Initialize", "render IAudioClient::Initialize"},
    {"capture IAudioClient::GetBufferSize", "render IAudioClient::GetBufferSize"},
    {"capture IAudioClient::SetEventHandle", "render IAudioClient::SetEventHandle"},
    {"capture IMMDevice::Activate (for the aligned period)", "render IMMDevice::Activate (for the aligned period)"},
    {"capture IMMDevice::Activate (for the rounded period)", "render IMMDevice::Activate (for the rounded period)"},
    {"capture IAudioClient::GetService(IAudioCaptureClient)", "render IAudioClient::GetService(IAudioRenderClient)"},
    {"capture IAudioClient::GetService(IAudioSessionControl)", "render IAudioClient::GetService(IAudioSessionControl)"},
    {"capture IAudioSessionControl::RegisterAudioSessionNotification",
     "render IAudioSessionControl::RegisterAudioSessionNotification"},
    {"capture CreateThread", "render CreateThread"},
    {"capture IAudioClient::Start", "render IAudioClient::Start"},
};
static_assert(sizeof(kCallNames) / sizeof(kCallNames[0]) == static_cast<size_t>(StreamCall::Count),
              "one name for each call");

}  // namespace

const char* StreamCallName(int32_t direction, StreamCall call) {
    const auto index = static_cast<size_t>(call);
    if (index >= static_cast<size_t>(StreamCall::Count)) return nullptr;
    return direction == kCaptureDirection ? kCallNames[index].capture : kCallNames[index].render;
}

WAVEFORMATEXTENSIBLE EndpointFormat(uint32_t rate, uint32_t bits) {
    const WORD bytesPerSample = static_cast<WORD>((bits + 7) / 8);
    WAVEFORMATEXTENSIBLE format{};
    format.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    format.Format.nChannels = 2;
    format.Format.nSamplesPerSec = rate;
    format.Format.nBlockAlign = static_cast<WORD>(2 * bytesPerSample);
    format.Format.nAvgBytesPerSec = format.Format.nBlockAlign * rate;
    format.Format.wBitsPerSample = static_cast<WORD>(8 * bytesPerSample);
    format.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
    format.Samples.wValidBitsPerSample = static_cast<WORD>(bits);
    format.dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
    format.SubFormat = kSubtypePcm;
    return format;
}

template <typename T>
KRSTREAM<T>::KRSTREAM(int32_t streamDirection)
    : direction(streamDirection),
      bufferEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      threadStopEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

template <typename T>
KRSTREAM<T>::~KRSTREAM() {
    // The driver stops and releases its streams before it deletes them; a
    // stream deleted early still leaves no thread running on freed memory
    // and no sink registered with the session.
    if (thread) {
        signalStop();
        WaitForSingleObject(thread.get(), INFINITE);
        thread.reset();
    }
    release();
}

template <typename T>
HRESULT KRSTREAM<T>::openDevice(const wchar_t* endpointId) {
    if (endpointId == nullptr) return E_POINTER;
    if (device) return kStepAlreadyDone;
    Microsoft::WRL::ComPtr<IMMDeviceEnumerator> enumerator;
    HRESULT hr = CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_INPROC_SERVER,
                                  __uuidof(IMMDeviceEnumerator), reinterpret_cast<void**>(enumerator.GetAddressOf()));
    if (FAILED(hr)) return called(StreamCall::CreateEnumerator, hr);
    if (!enumerator) return called(StreamCall::CreateEnumerator, E_UNEXPECTED);
    Microsoft::WRL::ComPtr<IMMDevice> found;
    hr = enumerator->GetDevice(endpointId, found.GetAddressOf());
    if (FAILED(hr)) return called(StreamCall::GetDevice, hr);
    if (!found) return called(StreamCall::GetDevice, E_UNEXPECTED);
    device = std::move(found);
    return S_OK;
}

template <typename T>
HRESULT KRSTREAM<T>::activate() {
    if (!device) return kStepOutOfOrder;
    if (audioClient) return kStepAlreadyDone;
    Microsoft::WRL::ComPtr<IAudioClient> client;
    const HRESULT hr = device->Activate(__uuidof(IAudioClient), CLSCTX_INPROC_SERVER, nullptr,
                                        reinterpret_cast<void**>(client.GetAddressOf()));
    if (FAILED(hr)) return called(StreamCall::Activate, hr);
    if (!client) return called(StreamCall::Activate, E_UNEXPECTED);
    audioClient = std::move(client);
    return S_OK;
}

template <typename T>
HRESULT KRSTREAM<T>::initialize(uint32_t rate, uint32_t period, uint32_t bits) {
    const REFERENCE_TIME duration = PeriodDuration(period);
    if (!audioClient) return kStepOutOfOrder;
    if (rate != 44100 && rate != 48000) return E_INVALIDARG;
    return initializeWith(rate, duration, bits);
}

template <typename T>
HRESULT KRSTREAM<T>::initializeWith(uint32_t rate, REFERENCE_TIME duration, uint32_t bits) {
    WAVEFORMATEXTENSIBLE format = EndpointFormat(rate, bits);
    HRESULT hr = audioClient->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, kStreamFlags, duration, duration,
                                         reinterpret_cast<WAVEFORMATEX*>(&format), nullptr);
    if (FAILED(hr)) return called(StreamCall::Initialize, hr);
    blockAlign = format.Format.nBlockAlign;
    if (blockAlign == 0) return called(StreamCall::Initialize, E_UNEXPECTED);
    UINT32 frames = 0;
    hr = audioClient->GetBufferSize(&frames);
    if (FAILED(hr)) return called(StreamCall::GetBufferSize, hr);
    endpointFrames = frames;
    hr = audioClient->SetEventHandle(bufferEvent.get());
    if (FAILED(hr)) return called(StreamCall::SetEventHandle, hr);
    // Whole tenths of a millisecond, rounded up: the render fill's wait for
    // a late slot is never shorter than the period it covers.
    initialized(static_cast<uint32_t>((duration + 999) / 1000));
    return S_OK;
}

template <typename T>
HRESULT KRSTREAM<T>::reactivate() {
    // A client that has taken an Initialize, failed or not, takes no other.
    audioClient.Reset();
    return activate();
}

template <typename T>
HRESULT KRSTREAM<T>::initializeFrames(uint32_t rate, uint32_t frames, uint32_t bits) {
    if (!audioClient) return kStepOutOfOrder;
    if (rate != 44100 && rate != 48000) return E_INVALIDARG;
    // At 44.1 kHz few lengths are a whole number of 100 ns units; Windows'
    // own rule for an aligned period is the nearest unit.
    HRESULT hr = initializeWith(rate, FramesDuration(frames, rate, false), bits);
    if (hr == AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED) {
        // The endpoint names the frames it can take; their period is what
        // it accepts on a new client.
        UINT32 aligned = 0;
        const HRESULT asked = audioClient->GetBufferSize(&aligned);
        if (FAILED(asked) || aligned == 0) return hr;
        if (FAILED(hr = reactivate())) return called(StreamCall::ReactivateAligned, hr);
        return initializeWith(rate, FramesDuration(aligned, rate, false), bits);
    }
    if (FAILED(hr) || endpointFrames == frames) return hr;
    // The endpoint rounded the period down to a frame fewer (or up to one
    // more): rounding the period up gives it the host's count.
    if (FAILED(hr = reactivate())) return called(StreamCall::ReactivateRounded, hr);
    const bool fewer = endpointFrames < frames;
    const REFERENCE_TIME nearest = FramesDuration(frames, rate, false);
    const REFERENCE_TIME other = fewer ? FramesDuration(frames, rate, true) : nearest - 1;
    hr = initializeWith(rate, other == nearest ? nearest + 1 : other, bits);
    return hr;
}

template <typename T>
HRESULT KRSTREAM<T>::getServices() {
    if (!audioClient) return kStepOutOfOrder;
    if (serviceClient || sessionControl) return kStepAlreadyDone;
    HRESULT hr = audioClient->GetService(ServiceId<T>(), reinterpret_cast<void**>(serviceClient.GetAddressOf()));
    if (FAILED(hr) || !serviceClient) {
        serviceClient.Reset();
        return called(StreamCall::GetService, FAILED(hr) ? hr : E_UNEXPECTED);
    }
    hr = audioClient->GetService(__uuidof(IAudioSessionControl),
                                 reinterpret_cast<void**>(sessionControl.GetAddressOf()));
    if (FAILED(hr) || !sessionControl) {
        sessionControl.Reset();
        serviceClient.Reset();
        return called(StreamCall::GetSessionControl, FAILED(hr) ? hr : E_UNEXPECTED);
    }
    return S_OK;
}

template <typename T>
HRESULT KRSTREAM<T>::attachSessionEvents(KRAUDIOSESSIONNOTIFICATIONS** sink) {
    if (sessionEvents != nullptr) return kStepAlreadyDone;
    if (!sessionControl) return kStepOutOfOrder;
    auto* made = new (std::nothrow) KRAUDIOSESSIONNOTIFICATIONS(direction);
    if (made == nullptr) return E_OUTOFMEMORY;
    made->AddRef();
    sessionEvents = made;
    const HRESULT hr = sessionControl->RegisterAudioSessionNotification(sessionEvents);
    if (FAILED(hr)) {
        sessionEvents->Release();
        sessionEvents = nullptr;
        return called(StreamCall::RegisterSessionNotification, hr);
    }
    if (sink != nullptr) *sink = sessionEvents;
    return S_OK;
}

template <typename T>
HRESULT KRSTREAM<T>::startThread() {
    if (!audioClient || !serviceClient || blockAlign == 0) return kStepOutOfOrder;
    if (thread) return kStepAlreadyDone;
    // A stop signalled after the last thread had ended already must not end this one.
    ResetEvent(threadStopEvent.get());
    // Nor may a buffer event the last run left set make it serve once the
    // endpoint has been primed and started anew.
    if (serving == 0) ResetEvent(bufferEvent.get());
    thread.reset(CreateThread(nullptr, 0, &KRSTREAM<T>::ThreadMain, this, 0, nullptr));
    return thread ? S_OK : called(StreamCall::CreateThread, LastErrorResult());
}

template <typename T>
HRESULT KRSTREAM<T>::start() {
    if (!audioClient) return kStepOutOfOrder;
    prime();
    serving = 1;
    return called(StreamCall::Start, audioClient->Start());
}

template <typename T>
HRESULT KRSTREAM<T>::signalStop() {
    SetEvent(threadStopEvent.get());
    return S_OK;
}

template <typename T>
HRESULT KRSTREAM<T>::stop() {
    if (!thread || !audioClient) return kStepOutOfOrder;
    HRESULT result = S_OK;
    DWORD exitCode = 0;
    if (WaitForSingleObject(thread.get(), INFINITE) != WAIT_OBJECT_0 || !GetExitCodeThread(thread.get(), &exitCode)) {
        result = LastErrorResult();
    } else if (exitCode != 0) {
        // The thread ends with a failed HRESULT or a Win32 error code.
        const auto code = static_cast<HRESULT>(exitCode);
        result = FAILED(code) ? code : __HRESULT_FROM_WIN32(exitCode);
    }
    thread.reset();
    serving = 0;
    const HRESULT stopped = audioClient->Stop();
    if (FAILED(stopped)) result = stopped;
    // The next start primes a whole buffer: nothing of this run may still be
    // queued in the endpoint. Endpoints that keep nothing need no reset.
    audioClient->Reset();
    return result;
}

template <typename T>
HRESULT KRSTREAM<T>::release() {
    if (sessionControl) sessionControl->UnregisterAudioSessionNotification(sessionEvents);
    if (sessionEvents != nullptr) {
        sessionEvents->Release();
        sessionEvents = nullptr;
    }
    sessionControl.Reset();
    serviceClient.Reset();
    audioClient.Reset();
    device.Reset();
    return S_OK;
}

template <typename T>
DWORD WINAPI KRSTREAM<T>::ThreadMain(void* stream) {
    return static_cast<KRSTREAM<T>*>(stream)->run();
}

template <typename T>
DWORD KRSTREAM<T>::run() {
    const HANDLE handles[2] = {threadStopEvent.get(), bufferEvent.get()};
    ScopedProAudio proAudio;
    DWORD result = proAudio.error();
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(com)) return static_cast<DWORD>(com);
    for (;;) {
        const DWORD wait = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        if (wait == WAIT_OBJECT_0) break;
        if (wait == WAIT_OBJECT_0 + 1) {
            if (serving != 0) serve();
            continue;
        }
        result = wait;
        break;
    }
    CoUninitialize();
    return result;
}

template class KRSTREAM<IAudioRenderClient>;
template class KRSTREAM<IAudioCaptureClient>;

// ---- render -------------------------------------------------------------

KRRENDER::KRRENDER(KRQUEUE& queue, PerformanceLog* log)
    : KRSTREAM<IAudioRenderClient>(kRenderDirection), queue_(queue), log_(log) {}

void KRRENDER::trace(int32_t code) {
    if (log_ != nullptr) log_->append(code);
}

void KRRENDER::prime() {
    if (queue_.filled() != 0) {
        serve();
        return;
    }
    // Nothing queued before the endpoint starts: its first buffer is silence
    // at once, with no wait for a slot and no queue event touched (each a
    // round trip to the Wine server that would delay the start).
    trace(kPerfRenderEntry);
    if (!serviceClient) return;
    BYTE* data = nullptr;
    if (FAILED(serviceClient->GetBuffer(endpointFrames, &data))) return;
    if (data != nullptr) fillSilence(data);
    serviceClient->ReleaseBuffer(endpointFrames, 0);
}

void KRRENDER::fillSilence(BYTE* data) const { std::memset(data, 0, static_cast<size_t>(blockAlign) * endpointFrames); }

bool KRRENDER::takeNewest(BYTE* data) {
    if (!queue_.pop(data)) return false;
    if (!playNewest) return true;
    // The streaming thread queues one slot per device period, just before
    // the render period it is for begins; a slot still behind it is one the
    // endpoint's periods have passed (a late wake, a stalled clock whose
    // missed periods came at once). Played, it and every later one would
    // come a buffer late for the rest of the stream: the newest takes its
    // place. Bounded: the queue holds two slots.
    for (uint32_t dropped = 0; dropped < kMaxDroppedSlots && queue_.filled() != 0 && queue_.pop(data); ++dropped)
        trace(kPerfRenderDroppedLate);
    return true;
}

HRESULT KRRENDER::serve() {
    trace(kPerfRenderEntry);
    if (!serviceClient) return E_POINTER;
    BYTE* data = nullptr;
    HRESULT hr = serviceClient->GetBuffer(endpointFrames, &data);
    if (FAILED(hr)) return hr;
    // A slot is one endpoint buffer; should the two ever disagree, the
    // endpoint buffer is never written past its end.
    const bool slotFits = queue_.slotBytes() == static_cast<uint32_t>(blockAlign) * endpointFrames;
    if (data != nullptr && !(slotFits && takeNewest(data))) {
        HANDLE notEmpty = nullptr;
        if (!queue_.getNotEmptyEvent(&notEmpty)) notEmpty = nullptr;
        if (pausePoints != nullptr) pausePoints->At(pauseOwner, PausePoint::RenderWaitingForSlot);
        const DWORD wait = WaitForSingleObject(notEmpty, RenderWaitMilliseconds(period));
        if (wait == WAIT_OBJECT_0) {
            // The slot this period waited for is the oldest, even when the
            // next one came before this thread got to it (the streaming
            // thread that waited out a host's outputReady queues this one a
            // period late, the next at once): dropped, it would take a
            // buffer out of the middle of the output.
            if (slotFits && queue_.pop(data)) {
                trace(kPerfRenderWaitedForData);
            } else {
                fillSilence(data);
                trace(kPerfRenderStillEmpty);
            }
        } else if (wait == WAIT_TIMEOUT) {
            fillSilence(data);
            trace(kPerfRenderWaitTimedOut);
        } else {
            fillSilence(data);
            trace(kPerfRenderWaitFailed);
        }
    }
    return serviceClient->ReleaseBuffer(endpointFrames, 0);
}

// ---- capture ------------------------------------------------------------

KRCAPTURE::KRCAPTURE() : KRSTREAM<IAudioCaptureClient>(kCaptureDirection) {}

void KRCAPTURE::bind(uint8_t** inputBuffers, uint8_t* scratch, HANDLE event, uint32_t frames) {
    boundInputBuffers = inputBuffers;
    boundScratch = scratch;
    boundEvent = event;
    boundFrames = frames;
}

CapturePacket KRCAPTURE::read(int16_t* left, int16_t* right) {
    CapturePacket taken;
    if (!serviceClient) return taken;
    // The endpoint may have chosen a buffer a frame or so larger than the
    // host's half; the scratch buffer and the halves hold boundFrames frames,
    // and nothing beyond that is copied.
    const uint32_t usable = std::min(endpointFrames, boundFrames);
    const bool haveScratch = boundScratch != nullptr && blockAlign == 4;
    bool silent = false;
    bool haveData = false;
    // Bounded: an endpoint that always claims another packet cannot hold the thread.
    for (uint32_t packets = 0; packets <= kMaxPassedOver; ++packets) {
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        UINT64 position = 0;
        const HRESULT got = serviceClient->GetBuffer(&data, &frames, &flags, &position, nullptr);
        // Empty: the packet this wake's event announced was taken with the
        // ones before it.
        if (FAILED(got) || got == AUDCLNT_S_BUFFER_EMPTY) break;
        if (taken.taken) ++taken.skipped;
        taken.taken = true;
        taken.position = position;
        haveData = data != nullptr;
        silent = (flags & AUDCLNT_BUFFERFLAGS_SILENT) != 0;
        if (haveData && haveScratch) std::memcpy(boundScratch, data, static_cast<size_t>(blockAlign) * usable);
        serviceClient->ReleaseBuffer(frames);
        UINT32 waiting = 0;
        if (FAILED(serviceClient->GetNextPacketSize(&waiting)) || waiting == 0) break;
    }
    if (!haveData || left == nullptr || right == nullptr) return taken;
    if (silent) {
        std::memset(left, 0, usable * sizeof(int16_t));
        std::memset(right, 0, usable * sizeof(int16_t));
        return taken;
    }
    if (!haveScratch) return taken;
    const int16_t* samples = reinterpret_cast<const int16_t*>(boundScratch);
    for (size_t i = 0; i < usable; ++i) {
        left[i] = samples[2 * i];
        right[i] = samples[2 * i + 1];
    }
    return taken;
}

void KRCAPTURE::discard(int16_t* left, int16_t* right, uint32_t frames) {
    if (!serviceClient) return;
    BYTE* data = nullptr;
    UINT32 packetFrames = 0;
    DWORD flags = 0;
    if (FAILED(serviceClient->GetBuffer(&data, &packetFrames, &flags, nullptr, nullptr))) return;
    serviceClient->ReleaseBuffer(packetFrames);
    if (data == nullptr || left == nullptr || right == nullptr) return;
    // With a clamped period the endpoint buffer is longer than a host half.
    const uint32_t count = std::min(frames, boundFrames);
    std::memset(left, 0, count * sizeof(int16_t));
    std::memset(right, 0, count * sizeof(int16_t));
}

uint32_t KRCAPTURE::discardBacklog() {
    if (!serviceClient) return 0;
    uint32_t dropped = 0;
    UINT32 waiting = 0;
    // Bounded: an endpoint that always claims a packet cannot hold the thread.
    while (dropped < 4 && SUCCEEDED(serviceClient->GetNextPacketSize(&waiting)) && waiting != 0) {
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        if (serviceClient->GetBuffer(&data, &frames, &flags, nullptr, nullptr) != S_OK) break;
        serviceClient->ReleaseBuffer(frames);
        ++dropped;
    }
    return dropped;
}

}  // namespace krt
