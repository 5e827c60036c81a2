// The driver object that ASIO hosts create through COM and drive through
// IASIO.
//
// The ASIO state has one truth: the objects the driver owns. init makes the
// watcher (Initialized); createBuffers hands over a PreparedState (Prepared);
// start hands a RunningState to it (Running); stop and disposeBuffers drop
// them again, and the release what is left. `state` only publishes what they
// say, for what looks without the lock (the door, outputReady, the streaming
// thread before its first pass, the release): publishState, called under
// `stopMutex` right after each change of the objects, is its one writer.
// start hands its RunningState over last, once the render thread and the
// capture endpoint run: the streaming thread begins when it sees Running.
//
// The thread map: the driver's threads, what each owns and how the others
// reach it. This is its one place; docs/architecture.md ("Threads") links
// here.
//
// - The host's threads call every IASIO operation, and the last Release.
//   They own the ASIO state: each change holds `stopMutex`, builds the new
//   state object aside (makePreparedState, makeRunningState) and hands it
//   over only whole. The host also owns `pendingRate` and `errorMessage`,
//   and sets `timeCodeRead`, which the streaming thread reads. Every IASIO
//   operation comes in through one door (Enter; the doors are in doors.h),
//   which refuses, locks, and answers a failure for it. Others reach this
//   state through the control lock (`stopMutex`) and the atomics the
//   queries read.
// - The settings watcher (SettingsWatcher) is started by init and ended by
//   the release (its quit event), or ends itself after finishing a release
//   the host made inside a callback, or once it is out of the host after a
//   release made while it was inside (WatcherHostCall). It owns the settings
//   group: it applies stored settings under `stopMutex` and acts on the
//   reactions a session notification or the streaming thread posted (stop,
//   reset request, drop-out box, deferred release), stores a rate and starts
//   the settings program for a host that asked inside its callback, and
//   makes the reset request a rate set over buffers waits for
//   (rateResetTimer); each names the buffers it came from and does nothing
//   once they are gone. Others reach it through the settings program's
//   named events, the session-reaction event and the rate-reset timer.
// - The streaming thread runs the run's StreamingLoop (streaming_loop.h): it
//   is started by start as part of the RunningState and ended by stop (the
//   stop event, then a join with `stopMutex` let go: it may be inside the
//   host, waiting for a lock whose holder calls the driver), or ends by
//   itself when a wait fails. Until `state` says Running it only waits on
//   its run's stop event; then it owns the loop's per-run fields and the
//   readings (`readings`), writes the host's input halves and calls the
//   host. It reads `prepared` without the lock: nobody changes it while
//   running. It never takes `stopMutex`; it waits for the host's outputReady
//   with a bound and for the render thread when the run ends. It makes no
//   reset request and shows no box itself: it posts them for the watcher
//   (StreamingOwner), since a host answers a reset request with stop and
//   disposeBuffers, which cannot be done on this thread. Others reach it
//   through its stop event; the capture event (or the queue's) wakes it.
// - The render thread is the render stream's own (KRRENDER); start starts
//   it, the streaming thread's exit stops it. It only takes slots from
//   `prepared->renderQueue` and writes event codes to the performance log.
//   Others reach it through the render event and the queue's events.
// - Core Audio's notification threads call the session sinks
//   (session_events.h). They own nothing and only signal: postReaction, the
//   one operation of this object besides IASIO that other classes call,
//   sets bits and wakes the watcher; nothing else is touched inside a
//   notification.
//
// Every other thread reaches the state through the operations above, never
// by writing another group's fields; all of them are private, and the
// component tests reach them through their one peer (KrasioTestPeer). The
// component tests' build of the driver checks this map (thread_check.h):
// the streaming thread's and the watcher's steps assert their thread, the
// `...Locked` steps and publishState that their caller holds `stopMutex`
// (and the steps that `state` says what the objects do as they begin), and
// nothing takes `stopMutex` twice on one thread (a Win32 mutex would allow
// it; no path relies on that).
#pragma once

#include "asio/asio.h"
#include "asio_driver/diagnostic_log.h"
#include "asio_driver/driver_environment.h"
#include "asio_driver/driver_error.h"
#include "asio_driver/doors.h"
#include "asio_driver/driver_states.h"
#include "asio_driver/host_call.h"
#include "asio_driver/pause_points.h"
#include "asio_driver/performance_log.h"
#include "asio_driver/streaming_loop.h"
#include "asio_driver/streaming_thread.h"
#include "asio_driver/thread_check.h"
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

// Where the settings watcher is with respect to the host, as the release
// sees it: a release never waits for a watcher that is inside the host (the
// host may be waiting for the very thread that releases), and a watcher that
// sees a release begin makes no further host call.
enum WatcherHostCall : int {
    kWatcherIdle = 0,
    kWatcherInHost = 1,
    // Released while the watcher was inside the host: the object is gone
    // when the host returns, and the watcher ends without touching it.
    kWatcherAbandoned = 2,
    // The release is waiting for the watcher to end: no host call any more.
    kWatcherClosing = 3,
};

// What the settings watcher learns when the host releases the driver inside
// a callback the watcher made: the object is gone once the callback returns,
// and the watcher ends without touching it, holding the module until then.
struct WatcherExit {
    bool ownerReleased = false;
    HMODULE moduleHeld = nullptr;
    std::atomic<int> hostCall{kWatcherIdle};
};

inline constexpr size_t kErrorMessageCapacity = 128;
inline constexpr size_t kDevicePathCapacity = 256;
// How long after a rate set over buffers the host is asked to reset, unless
// it has disposed of them by then: hosts that open with buffers at the
// current rate set the new one and make new buffers at once.
inline constexpr DWORD kRateResetDelayMs = 250;

class KRASIO : public IASIO, public CUnknown, private StreamingOwner {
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

    // Called inside Windows' session notification or on the streaming
    // thread: only records what is to be done with the buffers numbered
    // `serial` and wakes the watcher, which acts on it.
    void postReaction(uint32_t reaction, uint32_t serial) override;

protected:
    void lastReferenceGone() override;

private:
    friend class KrasioTestPeer;

    // What init makes and keeps for the object's whole life, in the order
    // it makes them, each published in its member (the object's events, the
    // settings program's events, the settings watcher, last: with it the
    // driver is Initialized); the failed step, leaving in place what was
    // made. `eventsMade`: the object's own events and the state events were.
    StepResult makeInitParts(bool& eventsMade);
    // Its undo, in reverse: init's when a step failed, the release's. Ends
    // the watcher (endWatcher) when there is one.
    void closeInitParts();
    // Reads the user's settings, refreshes the devices and derives everything
    // that depends on them.
    void loadSettings();
    // Takes the settings, devices and seams from `given` instead of the
    // product's (driver_environment.cpp); before init only.
    bool useEnvironment(const DriverEnvironment& given);
    // Frame counts from bufferSetting and sampleRate; repeated wherever either changes.
    void deriveFrameCounts();
    // Asks the host, once per object, to release this driver and make a new
    // one; does nothing before the host has handed over its callbacks. On
    // the streaming thread it only posts the request for the watcher.
    void requestReset();
    // The reset request to the given host callbacks: once per object, or,
    // for the buffers numbered `lostSerial` whose endpoint is lost, once for
    // them whatever was asked before (0: no endpoint lost).
    void requestResetWith(const ASIOCallbacks* host, uint32_t lostSerial = 0);
    // The host's asioMessage on the watcher thread, unless a release has
    // begun. False when the object was released meanwhile: the caller
    // touches nothing of it and returns.
    bool watcherAsksHost(const ASIOCallbacks* host);
    // The release's side of the same: ends the watcher, or leaves it to end
    // by itself once the host lets it go.
    void endWatcher();
    // A rate set over the buffers numbered `serial` waits for them to go:
    // the watcher asks for the reset kRateResetDelayMs later unless they are
    // gone by then. 0 withdraws the request. Any thread, the streaming one too.
    void requestResetForRateLater(uint32_t serial);
    // The watcher's pass when that moment has come.
    void onRateResetDue();
    // The stored settings that differ from the ones applied, and their
    // application; under stopMutex. The watcher applies them while no buffers
    // exist, disposeBuffers those it left for the host's reset.
    uint16_t storedChangesLocked(const DriverSettings& stored);
    void applySettingsLocked(const DriverSettings& stored, uint16_t changes);
    // setSampleRate's slow part: the rate stored in the settings and told
    // to the settings program. Never on the streaming thread.
    void storeRate(uint32_t hz);
    // One pass of the settings watcher after the settings-changed signal.
    void onSettingsChanged();
    // The same as postReaction for what concerns the object, not its
    // buffers (the deferred release, a rate to store, the settings program
    // to start).
    void postSessionReaction(uint32_t reaction);
    // The watcher's pass for the reactions posted since the last one.
    void onSessionReactions();
    static DWORD WINAPI SettingsWatcher(void* driver);

    // Which of the two rates both endpoints accept now, the requested one
    // first, test-opened through the given (not yet opened) streams.
    bool getOperatableFs(KRRENDER& render, KRCAPTURE& capture, uint32_t* rate, uint32_t requested);

    // What the owned state objects say the ASIO state is.
    DriverState stateOfObjects() const;
    // Publishes stateOfObjects() in `state`: its one writer, under stopMutex.
    void publishState();
    // Every change of the owned state objects, each published at once: a
    // null state drops the one in place (a running driver is stopped first).
    void replacePrepared(std::unique_ptr<PreparedState> made);
    void replaceRunning(std::unique_ptr<RunningState> made);

    // The factories of the two state objects: each builds its object aside
    // and hands it to `made` only when every step worked; otherwise the
    // failed step, with nothing kept. The checks of the host's request come
    // before (prepare, startLocked).
    StepResult makePreparedState(ASIOBufferInfo* bufferInfos, long numChannels, uint32_t frames,
                                 ASIOCallbacks* hostCallbacks, bool timeInfoWanted,
                                 std::unique_ptr<PreparedState>& made);
    // makePreparedState's steps: the host's channel list into the activation
    // flags and its buffer pointers, and both endpoint streams opened for the
    // selected device.
    StepResult activateChannels(PreparedState& p, ASIOBufferInfo* bufferInfos, long numChannels, uint32_t half);
    StepResult openStreams(PreparedState& p, uint32_t frames);
    // The run's thread is running when it is handed over, waiting on its
    // stop event until `state` says Running.
    StepResult makeRunningState(std::unique_ptr<RunningState>& made);

    // start's, stop's and disposeBuffers' work, with stopMutex already held
    // by the caller: called where it is held, they never take it again.
    HostAnswer startLocked();
    ASIOError stopLocked();
    void disposeBuffersLocked();
    // The part of createBuffers that runs under the control lock.
    HostAnswer prepare(ASIOBufferInfo* bufferInfos, long numChannels, long bufferSize, ASIOCallbacks* hostCallbacks,
                       bool timeInfoWanted, bool& askForReset);
    // Every IASIO operation's one way in (host_call.h): `body` runs, and
    // answers, only if the door does not refuse the call first.
    template <typename Body>
    ASIOError Enter(const Door& door, Body&& body);
    // The door's way out: for a failure, the diagnostic line, the text for
    // getErrorMessage and, with `toPanel`, driver state 1.
    ASIOError leave(const Door& door, const HostAnswer& answer, bool toPanel);

    // Joins the streaming thread that has been told to stop and drops its run.
    void stopStreamingThread();
    // Whether the caller is the streaming thread, inside the host's
    // callbacks: it can neither be joined nor wait for the control lock.
    bool onStreamingThread() const { return GetCurrentThreadId() == streamThreadId.load(); }
    bool onWatcherThread() const { return GetCurrentThreadId() == watcherThreadId.load(); }
    // Whether the caller holds stopMutex, as far as a checked build records it.
    bool holdsStopMutex() const { return stopMutexHolder.heldByCaller(); }

    // Sets, then clears, bits of the prepared time info's flags as one atomic
    // step each; nothing without buffers. Any thread.
    void ChangeTimeFlags(unsigned long set, unsigned long clear) override;
    void pauseAt(PausePoint point) const override { pausePoints.At(this, point); }

    // ---- The ASIO state: changed by the host's threads under stopMutex ----
    // What the state objects say, for the threads that read it without the
    // lock; written by publishState only.
    std::atomic<DriverState> state{Uninitialized};
    // Present from createBuffers to disposeBuffers; stable while Running. It
    // owns the RunningState, present from start to stop.
    std::unique_ptr<PreparedState> prepared;
    // Which thread runs the streaming loop; 0 when none.
    std::atomic<DWORD> streamThreadId{0};
    // The number the latest buffers were given.
    uint32_t preparedSerial = 0;

    // ---- The settings: loaded by init on the host's thread, then changed
    // under stopMutex by the watcher and, before buffers exist, the rate by
    // setSampleRate; read by any thread ----
    DriverSettings settings = kDefaultSettings;
    DeviceList devices;
    wchar_t devicePath[kDevicePathCapacity] = {};
    std::atomic<bool> rateLocked{false};
    std::atomic<bool> notifyDropOut{false};
    std::atomic<uint32_t> bufferSetting{0};  // tenths of a millisecond
    std::atomic<uint32_t> sampleRate{0};     // Hz
    std::atomic<uint32_t> preferredFrames{0};
    std::atomic<uint32_t> bufferFrames{0};
    std::atomic<uint32_t> halfBytes{0};
    uint16_t numInputs = 0;
    uint16_t numOutputs = 0;
    uint16_t bitsPerSample = 0;
    uint16_t bytesPerSample = 0;

    // ---- The host's own choices and messages: set by the host's threads ----
    char errorMessage[kErrorMessageCapacity] = {};
    // Read by the streaming thread at every switch with time info.
    std::atomic<bool> timeCodeRead{false};
    // A rate other than sampleRate that the host set while buffers existed;
    // 0.0 when none. It takes effect when they are disposed.
    double pendingRate = 0.0;

    // ---- Readings the host may take at any time: written by the
    // streaming thread, reset by start ----
    StreamReadings readings;

    // ---- Made by init, kept for the object's whole life ----
    PanelLink panelLink;
    // Serialises what the host's thread and the driver's own threads change
    // together: start, stop, the buffers, and the watcher's settings pass.
    // Never taken on the streaming thread.
    UniqueHandle stopMutex;
    // Who holds it, recorded by HeldMutex in a checked build.
    MutexHolder stopMutexHolder;
    // The host's outputReady calls, for the streaming thread to match to
    // its switches; its event made by init.
    OutputReadySignal outputReadySignal;
    HANDLE watcherHandles[kWatcherHandleCount] = {};  // lent by panelLink
    // Made last by init: with it the driver is Initialized.
    UniqueHandle watcherThread;
    std::atomic<DWORD> watcherThreadId{0};
    // On the watcher's stack; stored by the watcher as it begins. The
    // release reaches it only as WatcherHostCall says (endWatcher).
    std::atomic<WatcherExit*> watcherExit{nullptr};

    // ---- Signals to the watcher: set by any thread, acted on by the watcher ----
    std::atomic<uint32_t> pendingSessionReactions{0};
    // The rate a setSampleRate inside the host's callback left for the
    // watcher to store (kRateToStore); the last one counts.
    std::atomic<uint32_t> rateToStore{0};
    // Reactions for one set of buffers: their serial in the high word, the
    // reaction bits in the low one.
    std::atomic<uint64_t> pendingReactions{0};
    UniqueHandle sessionReactionEvent;
    // The host has been asked to reset; once per object for what the host
    // may choose to ignore (a settings change, a drop-out, a refused length).
    std::atomic<bool> resetRequested{false};
    // The serial of the latest buffers whose lost endpoint the host was
    // told of: each set of buffers is reported lost once.
    std::atomic<uint32_t> lostEndpointTold{0};
    // Runs made by start, numbering each RunningState.
    uint32_t runsMade = 0;
    // The buffers a rate was set over, whose reset request the watcher makes
    // when rateResetTimer fires, unless they are gone; 0 when none waits.
    std::atomic<uint32_t> rateResetSerial{0};
    UniqueHandle rateResetTimer;
    // The host released the driver inside a callback on the streaming thread:
    // nothing calls the host again, and the watcher finishes the release.
    std::atomic<bool> releasedInCallback{false};

    // ---- Diagnostics and test seams of this object ----
    // Where the settings and the devices come from; the product's unless a
    // component test gave another before init. Outlives the object.
    const DriverEnvironment* environment = &ProductEnvironment();
    // The trace of timing events; written out when the object goes away.
    PerformanceLog performanceLog;
    // Lines naming failed steps; host's threads and the watcher only.
    DiagnosticLog diagnostics;
    // Where tests hold this object's threads; unset in the product.
    PausePoints pausePoints;
    // The clock the drop-out check and the time stamps read; tests replace it
    // before start.
    SwitchClock switchClock = DefaultSwitchClock();
    // The least time without a buffer that makes an endpoint lost; tests
    // that play the device clock by hand replace it before start.
    DWORD lostEndpointFloor = kLostEndpointFloorMilliseconds;
};

template <typename Body>
ASIOError KRASIO::Enter(const Door& door, Body&& body) {
    if (door.streaming == Streaming::Refused && onStreamingThread()) {
        // Not the host's mistake in the operation: no driver state for it.
        return leave(door, HostAnswer::Code(ASE_InvalidMode).Because("not inside the host's callback"), false);
    }
    const bool toPanel = door.failure == Failure::ToPanel;
    if (door.needs == Needs::Init && state == Uninitialized)
        return leave(door, HostAnswer::Code(ASE_NotPresent), toPanel);
    HostAnswer answer;
    {
        const bool locked = door.lock == ControlLock::Held ||
                            (door.lock == ControlLock::HeldOffStreamingThread && !onStreamingThread());
        HeldMutex hold(locked ? stopMutex.get() : nullptr, stopMutexHolder);
        answer = body();
    }
    return leave(door, answer, toPanel);
}

}  // namespace krt
