// The two exclusive-mode Core Audio streams of the device: the render stream
// with its own real-time thread that feeds the endpoint from the render queue,
// and the capture stream whose packets the streaming thread reads straight
// into the host's input halves.
#pragma once

#include "asio_driver/driver_error.h"
#include "asio_driver/pause_points.h"
#include "shared/win_raii.h"

#include <windows.h>
#include <audioclient.h>
#include <audiopolicy.h>
#include <mmdeviceapi.h>
#include <wrl/client.h>

#include <atomic>
#include <cstdint>

namespace krt {

class KRAUDIOSESSIONNOTIFICATIONS;
class KRQUEUE;
class PerformanceLog;

inline constexpr int32_t kRenderDirection = 0;
inline constexpr int32_t kCaptureDirection = 1;

// Exclusive, event driven, and never remembered by the audio service.
inline constexpr DWORD kStreamFlags = AUDCLNT_STREAMFLAGS_EVENTCALLBACK | AUDCLNT_STREAMFLAGS_NOPERSIST;

// The endpoint format for a rate and a sample width: two channels, PCM.
WAVEFORMATEXTENSIBLE EndpointFormat(uint32_t rate, uint32_t bits);

// Period in tenths of a millisecond as a Core Audio duration (100 ns units).
inline REFERENCE_TIME PeriodDuration(uint32_t period) {
    return static_cast<REFERENCE_TIME>(static_cast<uint64_t>(static_cast<uint32_t>(period * 1000u)));
}

// How long the render fill waits for a late queue slot: a little under two
// periods, in milliseconds.
inline DWORD RenderWaitMilliseconds(uint32_t period) { return (2u * period - 10u) / 10u; }

// The platform call a stream's step failed in, for the diagnostic log and
// getErrorMessage: a step (openDevice, initializeFrames, ...) makes several.
enum class StreamCall : uint8_t {
    // No platform call failed: an argument, or the order of the steps.
    None,
    CreateEnumerator,
    GetDevice,
    Activate,
    Initialize,
    GetBufferSize,
    SetEventHandle,
    // The fresh client for the period an endpoint named as aligned, and the
    // one for the period rounded the other way (initializeFrames).
    ReactivateAligned,
    ReactivateRounded,
    GetService,
    GetSessionControl,
    RegisterSessionNotification,
    CreateThread,
    Start,
    Count,
};

// "capture IAudioClient::Initialize" and the like; null for StreamCall::None.
const char* StreamCallName(int32_t direction, StreamCall call);

// One step of a stream as a StepResult: named by the platform call it failed
// in, where one did, else by `step`.
template <typename Stream, typename Call>
StepResult StreamStep(Stream& stream, const char* step, Call&& call) {
    stream.failedCall = StreamCall::None;
    const HRESULT hr = call();
    if (SUCCEEDED(hr)) return StepResult::Ok();
    const char* named = StreamCallName(stream.direction, stream.failedCall);
    return {named != nullptr ? named : step, hr};
}

template <typename T>
class KRSTREAM {
public:
    explicit KRSTREAM(int32_t streamDirection);
    virtual ~KRSTREAM();
    KRSTREAM(const KRSTREAM&) = delete;
    KRSTREAM& operator=(const KRSTREAM&) = delete;

    // Work done just before the endpoint is started.
    virtual void prime() = 0;
    // Work done for each buffer event on the stream's own thread.
    virtual HRESULT serve() = 0;

    // Each step answers S_OK, the platform's own HRESULT when a call into
    // Core Audio failed, kStepOutOfOrder when a step it needs is missing,
    // kStepAlreadyDone when it was done before, or E_POINTER / E_INVALIDARG
    // for an argument it cannot use.
    HRESULT openDevice(const wchar_t* endpointId);
    HRESULT activate();
    HRESULT initialize(uint32_t rate, uint32_t period, uint32_t bits);
    // Initialises the endpoint for a buffer of `frames` frames at `rate`.
    // An endpoint that answers AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED, or rounds
    // the period to another frame count, is initialised once more (on a
    // fresh client) with the period of the frames it names or of `frames`
    // rounded the other way; getBufferFrames tells what it finally took.
    HRESULT initializeFrames(uint32_t rate, uint32_t frames, uint32_t bits);
    HRESULT getServices();
    // The new sink is written to *sink when sink is given (no extra reference).
    HRESULT attachSessionEvents(KRAUDIOSESSIONNOTIFICATIONS** sink);
    HANDLE getEventHandle() const { return bufferEvent.get(); }
    uint32_t getBufferFrames() const { return endpointFrames; }
    HRESULT startThread();
    HRESULT start();
    HRESULT signalStop();
    // The stream thread's failure (its exit code as an HRESULT) or the
    // endpoint's refusal to stop.
    HRESULT stop();
    HRESULT release();

    int32_t direction;
    // The call the last failed step failed in; the caller clears it before a
    // step whose failure it names.
    StreamCall failedCall = StreamCall::None;
    UniqueHandle thread;
    Microsoft::WRL::ComPtr<IMMDevice> device;
    Microsoft::WRL::ComPtr<IAudioClient> audioClient;
    Microsoft::WRL::ComPtr<T> serviceClient;
    Microsoft::WRL::ComPtr<IAudioSessionControl> sessionControl;
    UniqueHandle bufferEvent;
    UniqueHandle threadStopEvent;
    // One reference, held from attachSessionEvents to release.
    KRAUDIOSESSIONNOTIFICATIONS* sessionEvents = nullptr;
    uint16_t blockAlign = 0;
    uint32_t endpointFrames = 0;
    // Set by start once prime has run, cleared when the stream stops: the
    // stream's thread serves buffer events only in between, so it never
    // uses the service client or the queue while prime does.
    std::atomic<uint32_t> serving{0};

protected:
    // Set by the render stream only: it remembers its period.
    virtual void initialized(uint32_t) {}

private:
    // `result`, recording `call` as the one that failed when it did.
    HRESULT called(StreamCall call, HRESULT result) {
        if (FAILED(result)) failedCall = call;
        return result;
    }
    // One Initialize of the client with the given duration, and what follows it.
    HRESULT initializeWith(uint32_t rate, REFERENCE_TIME duration, uint32_t bits);
    // Drops the client that took an Initialize and activates a new one.
    HRESULT reactivate();
    static DWORD WINAPI ThreadMain(void* stream);
    DWORD run();
};

class KRRENDER : public KRSTREAM<IAudioRenderClient> {
public:
    // The queue and the trace outlive the stream; without a trace the fill
    // records nothing.
    explicit KRRENDER(KRQUEUE& queue, PerformanceLog* log = nullptr);
    ~KRRENDER() override = default;

    // The endpoint starts with the first queued slot already in its buffer,
    // or with silence when nothing is queued.
    void prime() override;
    // The render fill: one queue slot, or silence after a bounded wait.
    HRESULT serve() override;

    uint32_t period = 0;  // tenths of a millisecond; 0 until initialize succeeds
    // A slot queued behind a newer one is dropped (takeNewest); set while
    // the streaming thread is paced by the capture endpoint.
    bool playNewest = false;
    // Where a test holds the render thread (the driver object's points);
    // set before the thread starts, never in the product.
    const PausePoints* pausePoints = nullptr;
    const KRASIO* pauseOwner = nullptr;

protected:
    void initialized(uint32_t streamPeriod) override { period = streamPeriod; }

private:
    // Silence for the whole endpoint buffer.
    void fillSilence(BYTE* data) const;
    // The newest queued slot into `data`, the late ones before it dropped;
    // false when none is queued.
    bool takeNewest(BYTE* data);
    static constexpr uint32_t kMaxDroppedSlots = 4;

    void trace(int32_t code);

    KRQUEUE& queue_;
    PerformanceLog* const log_;
};

// What one read took: the device's position of the packet handed on (its
// first frame, as the endpoint counts them) and the older packets passed over.
struct CapturePacket {
    bool taken = false;
    uint64_t position = 0;
    uint32_t skipped = 0;
};

class KRCAPTURE : public KRSTREAM<IAudioCaptureClient> {
public:
    KRCAPTURE();
    ~KRCAPTURE() override = default;

    void prime() override {}
    // The engine starts no capture thread; there is nothing to serve.
    HRESULT serve() override { return S_OK; }

    // frames: what each host half and the scratch buffer (two channels) hold.
    // Nothing is ever written past that, whatever the endpoint buffer size.
    void bind(uint8_t** inputBuffers, uint8_t* scratch, HANDLE event, uint32_t frames);
    // The newest capture packet, de-interleaved into two host input halves.
    // Packets that waited behind it (the thread woke late) are passed over:
    // handed on one per wake, each later input would come a buffer late for
    // the rest of the stream. Nothing taken (and the halves untouched) when
    // the endpoint has no packet.
    CapturePacket read(int16_t* left, int16_t* right);
    // The most packets one read passes over.
    static constexpr uint32_t kMaxPassedOver = 4;
    // One capture packet dropped; the halves get `frames` zero samples.
    void discard(int16_t* left, int16_t* right, uint32_t frames);
    // Drops the packets already waiting (at most the endpoint's two), so
    // that the next buffer event brings the newest one; the number dropped.
    uint32_t discardBacklog();

    uint8_t** boundInputBuffers = nullptr;
    uint8_t* boundScratch = nullptr;
    HANDLE boundEvent = nullptr;
    uint32_t boundFrames = 0;
};

}  // namespace krt
