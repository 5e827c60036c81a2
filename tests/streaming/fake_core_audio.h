// A small in-process stand-in for the Core Audio objects the endpoint streams
// use, registered for this process in place of the system's device
// enumerator. Each endpoint records what the stream asked of it and lets the
// test decide what it answers.
#pragma once

#include <windows.h>
#include <audioclient.h>
#include <audiopolicy.h>
#include <mmdeviceapi.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace krt::test {

struct FakeEndpoint {
    explicit FakeEndpoint(bool isCapture) : capture(isCapture) {}

    const bool capture;
    // What the endpoint answers.
    std::vector<DWORD> rates = {44100, 48000};
    UINT32 framesOverride = 0;  // 0: the period's frames, rounded to nearest
    bool floorFrames = false;   // the period's frames rounded down instead
    // This many Initialize calls answer AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED,
    // after which GetBufferSize tells alignedFrames.
    int notAlignedAnswers = 0;
    UINT32 alignedFrames = 0;
    HRESULT activateResult = S_OK;
    HRESULT sessionServiceResult = S_OK;
    HRESULT registerResult = S_OK;
    // Capture: the next packet (interleaved stereo), its flags, and whether
    // GetBuffer hands out a null data pointer.
    std::vector<int16_t> packet;
    DWORD packetFlags = 0;
    bool nullPacket = false;
    // GetBuffer answers AUDCLNT_S_BUFFER_EMPTY: the packet an event
    // announced was taken earlier.
    std::atomic<bool> empty{false};
    // Packets waiting besides the one each buffer event announces; taken
    // first, one per GetBuffer.
    std::atomic<int> backlog{0};
    // The device position GetBuffer reports for the next packet; each packet
    // taken moves it on by the buffer. A test moves it further for frames
    // the device lost.
    std::atomic<uint64_t> devicePosition{0};

    // What was asked of it.
    int initializeCalls = 0;
    AUDCLNT_SHAREMODE mode = AUDCLNT_SHAREMODE_SHARED;
    DWORD streamFlags = 0;
    REFERENCE_TIME duration = 0;
    REFERENCE_TIME periodicity = 0;
    WAVEFORMATEXTENSIBLE format{};
    HANDLE eventHandle = nullptr;
    int startCalls = 0;
    int stopCalls = 0;
    std::atomic<int> getBufferCalls{0};
    std::vector<int16_t> played;  // render: everything released, in order
    std::vector<DWORD> releaseFlags;
    IAudioSessionEvents* sink = nullptr;  // registered sink (one reference)
    int unregisterCalls = 0;
    std::atomic<int> liveClients{0};

    // Internal: the frames of the endpoint buffer and the buffer itself.
    UINT32 frames = 0;
    std::vector<BYTE> buffer;
};

// Registers the fake enumerator for this process while alive. COM must be
// initialised on the thread.
class FakeCoreAudio {
public:
    FakeCoreAudio();
    ~FakeCoreAudio();
    FakeCoreAudio(const FakeCoreAudio&) = delete;
    FakeCoreAudio& operator=(const FakeCoreAudio&) = delete;

    FakeEndpoint& Add(const std::wstring& id, bool capture);
    FakeEndpoint* Find(const std::wstring& id);
    bool registered() const { return cookie_ != 0; }

private:
    std::map<std::wstring, std::unique_ptr<FakeEndpoint>> endpoints_;
    IClassFactory* factory_ = nullptr;
    DWORD cookie_ = 0;
};

// Ids the fake enumerator rejects as malformed (E_INVALIDARG); any other
// unknown id is simply not found.
inline constexpr wchar_t kMalformedId[] = L"not an endpoint id";

}  // namespace krt::test
