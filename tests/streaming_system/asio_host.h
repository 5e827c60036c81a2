// A small ASIO host for the system tests: it finds the driver the way hosts
// do (the class identifier under SOFTWARE\ASIO, then COM), hands over its
// callbacks, plays the hosts' test signal (PrbsSample) on the outputs and
// records every buffer switch and every input sample it is given. Everything
// the callbacks touch is allocated before streaming starts.
#pragma once

#include "asio/asio.h"

#include <windows.h>
#include <wrl/client.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace krt::test {

// One buffer switch as the host saw it.
struct SwitchRecord {
    long index = -1;
    ASIOBool direct = ASIOFalse;  // directProcess
    double position = -1.0;       // from getSamplePosition or the time info
    bool timeInfo = false;
    unsigned long infoFlags = 0;
    double infoRate = 0.0;
    unsigned long positionLow = 0;
    unsigned long timeCodeLow = 0;
    unsigned long timeCodeHigh = 0;
    unsigned long timeCodeFlags = 0;
    uint64_t systemTime = 0;
    int64_t qpc = 0;  // when the host was called (QueryPerformanceCounter)
};

class AsioHost {
public:
    struct Options {
        bool timeInfo = false;           // answer kAsioSupportsTimeInfo with 1
        bool timeCode = false;           // ask for time code reading after init
        bool callOutputReady = true;     // call outputReady in every switch
        uint32_t maxSwitches = 20000;    // switches recorded in detail
        uint32_t maxFrames = 48000 * 8;  // input frames recorded
    };

    explicit AsioHost(const Options& options);
    ~AsioHost();  // releases the driver (stopping and disposing first)
    AsioHost(const AsioHost&) = delete;
    AsioHost& operator=(const AsioHost&) = delete;

    // CoCreateInstance with the class identifier registered under
    // HKLM\SOFTWARE\ASIO\KORU T Series ASIO, asking for IASIO by that identifier.
    HRESULT Create();
    bool Init();
    long PreferredSize();
    // Activates inputs 0 and 1 and/or outputs 0 and 1 at the preferred size
    // (or `frames` when given).
    ASIOError CreateBuffers(bool inputs, bool outputs, long frames = 0);
    // The driver's createBuffers with the host's own arguments.
    ASIOError CreateBuffersRaw(ASIOBufferInfo* infos, long count, long frames, ASIOCallbacks* callbacks);
    void Release();
    // Forgets the switches and inputs recorded so far (between stop and start).
    void ResetRecording();

    // Waits until at least `n` switches happened; false after `timeoutMs`.
    bool WaitSwitches(uint32_t n, DWORD timeoutMs = 10000) const;
    // Streams for about `ms` of wall time.
    void Run(DWORD ms) const { Sleep(ms); }

    uint32_t switches() const { return switchCount_.load(); }
    const SwitchRecord& record(uint32_t i) const { return records_[i]; }
    uint32_t recorded() const;
    // Frames of input recorded so far (interleaved left/right in inputs()).
    uint64_t inputFrames() const;
    const std::vector<int16_t>& inputs() const { return inputs_; }
    long frames() const { return frames_; }

    // How far the switches strayed from an even pace of one buffer of
    // `rate` per switch: the largest minus the smallest lateness, in ms.
    double JitterMs(double rate) const;
    // The longest time between two recorded switches, in ms.
    double LongestGapMs() const;

    // Checks the switch sequence: index 0 at position 0 first, then 1, 0, 1,
    // ... with positions advancing by the buffer size, every one with
    // directProcess ASIOTrue. Empty when it holds. With `framesLost`, where
    // input was lost the position may jump on by whole buffers instead.
    std::string CheckSequence(bool framesLost = false) const;

    Microsoft::WRL::ComPtr<IASIO> asio;
    ASIOCallbacks callbacks = {};
    std::vector<ASIOBufferInfo> infos;

    std::atomic<uint32_t> resetRequests{0};
    std::atomic<uint32_t> rateChanges{0};
    std::atomic<double> lastRate{0.0};
    std::atomic<uint32_t> bufferSwitchCalls{0};
    std::atomic<uint32_t> timeInfoCalls{0};
    // Called on the streaming thread at the host's first switch, before it
    // does anything else.
    std::function<void()> onFirstSwitch;

private:
    static void BufferSwitch(long index, ASIOBool direct);
    static ASIOTime* BufferSwitchTimeInfo(ASIOTime* time, long index, ASIOBool direct);
    static void SampleRateDidChange(ASIOSampleRate rate);
    static long AsioMessage(long selector, long value, void* message, double* opt);
    void Switch(long index, ASIOBool direct, SwitchRecord record);

    Options options_;
    long frames_ = 0;
    bool inputsActive_ = false;
    bool outputsActive_ = false;
    std::vector<SwitchRecord> records_;
    std::vector<int16_t> inputs_;
    std::atomic<uint32_t> switchCount_{0};
};

// What every test needs around a host: the class identifier of the driver
// under SOFTWARE\ASIO.
bool RegisteredDriverClass(CLSID* clsid);

}  // namespace krt::test
