// The driver object that ASIO hosts create through COM and drive through
// IASIO. Its fields are the shared data model of the driver: the streaming
// engine works on them directly.
#pragma once

#include "asio/asio.h"
#include "asio_driver/render_queue.h"
#include "asio_driver/unknown.h"
#include "shared/device_discovery.h"
#include "shared/panel_link.h"
#include "shared/settings_store.h"
#include "shared/win_raii.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace krt {

class KRRENDER;
class KRCAPTURE;
class KRAUDIOSESSIONNOTIFICATIONS;

// Bytes of one channel's double buffer: both halves of the longest buffer
// (20 ms at 48 kHz) fit.
inline constexpr size_t kChannelBlockBytes = 7680;

// The host's double buffers of one direction: a table of one zero-filled
// block per channel, by channel number.
class ChannelBlocks {
public:
    ChannelBlocks() = default;
    ~ChannelBlocks() { free(); }
    ChannelBlocks(const ChannelBlocks&) = delete;
    ChannelBlocks& operator=(const ChannelBlocks&) = delete;

    // False, with nothing kept, when memory ran out.
    bool allocate(uint32_t channels);
    void free();
    uint8_t** table() const { return table_.get(); }
    uint8_t* block(uint32_t channel) const { return table_[channel]; }

private:
    std::unique_ptr<uint8_t*[]> table_;
    uint32_t count_ = 0;
};

enum DriverState : uint32_t {
    Uninitialized = 0,
    Initialized = 1,
    Prepared = 2,
    Running = 3,
};

// Bits of openStreams.
enum : uint8_t { kCaptureStreamOpen = 0x01, kRenderStreamOpen = 0x02 };

// Bits of what other threads post for the watcher to do: the reactions to a
// session notification, and the release of a driver that its host let go of
// inside a callback on the streaming thread.
enum : uint32_t { kSessionReactionStop = 0x01, kSessionReactionReset = 0x02, kDeferredRelease = 0x04 };

// Tells the settings watcher thread, from within itself, that the host has
// released its driver object inside a callback the watcher made.
void WatcherOwnerReleased();

inline constexpr size_t kErrorMessageCapacity = 128;
inline constexpr size_t kDevicePathCapacity = 256;

class KRASIO : public IASIO, public CUnknown {
public:
    KRASIO(IUnknown* outer, HRESULT* result);
    ~KRASIO() override;

    // Creation function of the class factory: null when memory ran out.
    static CUnknown* CreateInstance(IUnknown* outer, HRESULT* result);

    // IUnknown: forwarded to the owner.
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** object) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;

    HRESULT STDMETHODCALLTYPE innerQueryInterface(REFIID iid, void** object) override;

    // IASIO
    ASIOBool init(void* sysHandle) override;
    void getDriverName(char* name) override;
    long getDriverVersion() override;
    void getErrorMessage(char* string) override;
    ASIOError start() override;
    ASIOError stop() override;
    ASIOError getChannels(long* numInputChannels, long* numOutputChannels) override;
    ASIOError getLatencies(long* inputLatency, long* outputLatency) override;
    ASIOError getBufferSize(long* minSize, long* maxSize, long* preferredSize, long* granularity) override;
    ASIOError canSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getSampleRate(ASIOSampleRate* sampleRate) override;
    ASIOError setSampleRate(ASIOSampleRate sampleRate) override;
    ASIOError getClockSources(ASIOClockSource* clocks, long* numSources) override;
    ASIOError setClockSource(long reference) override;
    ASIOError getSamplePosition(ASIOSamples* sPos, ASIOTimeStamp* tStamp) override;
    ASIOError getChannelInfo(ASIOChannelInfo* info) override;
    ASIOError createBuffers(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize,
                            ASIOCallbacks* callbacks) override;
    ASIOError disposeBuffers() override;
    ASIOError controlPanel() override;
    ASIOError future(long selector, void* opt) override;
    ASIOError outputReady() override;

    // Reads the user's settings, refreshes the devices and derives everything
    // that depends on them.
    void loadSettings();
    // Frame counts from bufferSetting and sampleRate; repeated wherever either changes.
    void deriveFrameCounts();
    // Asks the host, once per object, to release this driver and make a new
    // one; does nothing before the host has handed over its callbacks.
    void requestReset();
    // One pass of the settings watcher after the settings-changed signal.
    void onSettingsChanged();
    // Called inside Windows' session notification: only records what is to
    // be done and wakes the watcher, which acts on it.
    void postSessionReaction(uint32_t reaction);
    // The watcher's pass for the reactions posted since the last one.
    void onSessionReactions();
    static DWORD WINAPI SettingsWatcher(void* driver);

    // Which of the two rates both endpoints accept now, the requested one first.
    bool getOperatableFs(uint32_t* rate, uint32_t requested);
    bool probeRate(uint32_t rate);

    // The streaming thread and one pass of its loop.
    static DWORD WINAPI StreamingThread(void* driver);
    void startStreamingThread();
    void stopStreamingThread();
    void processTick();
    void switchWithTimeInfo();
    void stampSystemTime();
    void stopStreams();
    void checkDropOut(int64_t nowTicks);
    // Whether the caller is the streaming thread, inside the host's
    // callbacks: it can neither be joined nor wait for the control lock.
    bool onStreamingThread() const { return GetCurrentThreadId() == streamThreadId.load(); }

    // Sets, then clears, bits of asioTime's flags as one atomic step each.
    void ChangeTimeFlags(unsigned long set, unsigned long clear);

protected:
    void lastReferenceGone() override;

private:
    bool allocateHostBuffers();
    void freeHostBuffers();
    // Releases what a failed createBuffers made; state stays Initialized.
    void undoCreateBuffers();
    void inputStep(uint32_t pos);
    void hostCall();
    void awaitOutputReady();
    void queueOutput(uint32_t pos);
    void firstPassSteps(uint32_t pos);
    void regularSteps(uint32_t pos);

public:
    DeviceList devices;
    std::atomic<uint32_t> rateLocked{0};
    std::atomic<uint32_t> notifyDropOut{0};
    std::atomic<uint32_t> preferredFrames{0};
    std::atomic<uint32_t> bufferSetting{0};  // tenths of a millisecond
    std::atomic<uint32_t> sampleRate{0};     // Hz
    wchar_t devicePath[kDevicePathCapacity] = {};
    DriverSettings settings = kDefaultSettings;
    PanelLink panelLink;
    uint16_t numInputs = 0;
    uint16_t numOutputs = 0;
    uint16_t bitsPerSample = 0;
    uint16_t bytesPerSample = 0;
    std::atomic<uint32_t> bufferFrames{0};
    std::atomic<uint32_t> halfBytes{0};
    uint32_t activeInputs = 0;
    uint32_t activeOutputs = 0;
    uint8_t openStreams = 0;
    ChannelBlocks inputBuffers;
    ChannelBlocks outputBuffers;
    // One flag per channel, 1 where the host activated it; null without buffers.
    std::unique_ptr<uint32_t[]> inputActive;
    std::unique_ptr<uint32_t[]> outputActive;
    std::unique_ptr<uint8_t[]> captureScratch;  // numInputs x halfBytes, lent to the capture stream
    // Carries the host's output to the render stream's thread. Each driver
    // object has its own: a second object made while one streams (a plug-in
    // scanner, a device probe) must not empty or close it. Declared before
    // the streams, so that it outlives the render thread.
    KRQUEUE renderQueue;
    // Made by init, kept for the object's whole life.
    std::unique_ptr<KRRENDER> render;
    std::unique_ptr<KRCAPTURE> capture;
    // Borrowed from the streams, which hold the sinks' references.
    KRAUDIOSESSIONNOTIFICATIONS* renderSessionEvents = nullptr;
    KRAUDIOSESSIONNOTIFICATIONS* captureSessionEvents = nullptr;
    uint32_t bufferIndex = 0;
    // Set last by start on the host's thread while the streaming thread polls it.
    std::atomic<uint32_t> state{Uninitialized};
    ASIOCallbacks* callbacks = nullptr;
    char errorMessage[kErrorMessageCapacity] = {};
    uint32_t firstPass = 0;
    uint32_t skipFirstSwitch = 0;
    uint32_t timeInfoMode = 0;
    uint32_t timeCodeRead = 0;
    double samplePosition = 0.0;
    // Nanoseconds of the high-resolution counter at the latest buffer switch;
    // one 64-bit word, so that a host reading it while the streaming thread
    // writes never gets the high word of one stamp with the low of another.
    std::atomic<uint64_t> systemNanoseconds{0};
    // Its flags are changed by the host's thread and the streaming thread at
    // once: only through ChangeTimeFlags.
    ASIOTime asioTime = {};
    std::atomic<uint32_t> streamThreadRun{0};
    UniqueHandle streamThread;
    std::atomic<DWORD> streamThreadId{0};
    // Ends the streaming and stream threads when set; each driver object has
    // its own, made by init: hosts do make a second object while one streams.
    UniqueHandle stopEvent;
    UniqueHandle outputReadyEvent;
    HANDLE captureEvent = nullptr;  // borrowed from the capture stream
    HANDLE queueEvent = nullptr;    // borrowed from renderQueue
    HANDLE waitHandles[2] = {};
    // Serialises what the host's thread and the driver's own threads change
    // together: start, stop, the buffers, and the watcher's settings pass.
    // Never taken on the streaming thread.
    UniqueHandle stopMutex;
    HANDLE watcherHandles[kWatcherHandleCount] = {};  // lent by panelLink
    UniqueHandle watcherThread;
    std::atomic<DWORD> watcherThreadId{0};
    // Session reactions posted by a notification, and the event that wakes
    // the watcher for them.
    std::atomic<uint32_t> pendingSessionReactions{0};
    UniqueHandle sessionReactionEvent;
    std::atomic<uint32_t> resetRequested{0};
    // The host released the driver inside a callback on the streaming thread:
    // nothing calls the host again, and the watcher finishes the release.
    std::atomic<uint32_t> releasedInCallback{0};
    uint32_t periodClamped = 0;
    uint32_t rateMismatch = 0;
    double pendingRate = 0.0;
    // High-resolution counter at the last buffer switch.
    int64_t lastSwitchTicks = 0;
    // The host let the bounded wait for outputReady pass in this run; it is
    // not waited for again until the next start.
    uint32_t outputReadyLate = 0;
    // Set by outputReady when the host calls it from inside the buffer switch,
    // as hosts do; only the streaming thread reads or writes it.
    uint32_t outputReadyInSwitch = 0;
    // The streaming thread's last wait ended on stopEvent; only that thread
    // reads or writes it, and start clears it.
    uint32_t stopSeen = 0;
};

}  // namespace krt
