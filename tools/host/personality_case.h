// What the personality cases share inside krthost: the host every case
// streams through (PersonalityHost, the callbacks' one destination), the
// case's state handed to each personality (CaseRun), and the table that
// finds a personality's habits and functions.
#pragma once

#include "personalities.h"
#include "stress_personalities.h"
#include "shared/process_start.h"
#include "tools/asio_host/callback_router.h"
#include "tools/asio_host/driver_instance.h"

#include <windows.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace krt::host {

constexpr long kMaxChannels = 8;        // per direction
constexpr size_t kMaxSegments = 8;      // driver sessions within one case
constexpr size_t kMaxPositions = 4096;  // positions read in the switch
constexpr DWORD kStreamMs = 1500;       // the main stretch of streaming
constexpr DWORD kProbeMs = 80;          // probe-restart's first run
constexpr DWORD kResetWaitMs = 5000;    // a caused reset request must come this soon
constexpr DWORD kToolWaitMs = 30000;    // krtvdev.exe

enum class OutputReadyMode { InSwitch, Never, Thread };

// One driver session of a case: the callbacks and input frames it made.
struct Segment {
    size_t firstTick = 0, endTick = 0;
    size_t firstFrame = 0, endFrame = 0;
    double periodMs = 0;
    double seconds = 0;
    int64_t startedAt = 0;
    bool judged = true;  // false: its loopback is not judged (a probe run, too short to carry its signal back)
};

int64_t Now();
double Frequency();

// Everything the callbacks touch, one per case, routed to while it runs;
// the case's other threads are handed it. Allocated before a case starts;
// the callbacks neither allocate nor lock. As the instances' listener it
// opens and closes a segment of the recording around every start and stop.
struct PersonalityHost final : AnsweringSink, StreamListener, StreamChannels<kMaxChannels> {
    PersonalityHost(const DriverEntry& e, CallNames& n);

    const DriverEntry& entry;
    CallNames& names;  // the stress run's watchdog: every driver call named first
    long keptInput[2] = {-1, -1};
    std::vector<int16_t> kept[2];
    size_t keptCapacity = 0;
    std::atomic<size_t> keptFrames{0};
    uint64_t outFrame = 0;

    std::vector<int64_t> ticks;
    std::atomic<size_t> tickCount{0};
    std::atomic<int64_t> lastTick{0};
    Segment segments[kMaxSegments];
    std::atomic<size_t> numSegments{0};

    // The personality's habits.
    OutputReadyMode outputReady = OutputReadyMode::InSwitch;
    long timeInfoAnswer = 1;
    bool positionsInSwitch = false;
    HANDLE switchedEvent = nullptr;  // output-ready-thread: set by each switch

    // What the driver did.
    std::atomic<unsigned> resetRequests{0};
    // The switches counted when each of the first reset requests came.
    static constexpr unsigned kMaxResetTicks = 16;
    std::atomic<size_t> resetTicks[kMaxResetTicks] = {};
    std::atomic<unsigned> rateChanges{0};
    std::atomic<uint64_t> plainSwitches{0};
    std::atomic<uint64_t> timeInfoSwitches{0};
    std::atomic<bool> askedTimeInfo{false};
    PositionReading positions[kMaxPositions];
    std::atomic<size_t> numPositions{0};
    // short-lived-callbacks: calls that came through the overwritten record.
    std::atomic<unsigned> staleCalls{0};

    // engine-lock-query: taken around every switch, and by the case's UI
    // thread around its queries (the one lock these callbacks take).
    CRITICAL_SECTION* engine = nullptr;
    // send-message-reset: the UI thread's window the reset request is sent to.
    HWND uiWindow = nullptr;

    // sync-reset, release-in-rate-change and send-message-reset act inside a
    // callback once armed: 0 idle, 1 armed, 2 acting, 3 done (or disarmed).
    std::atomic<int> inCallbackAction{0};
    // The instance the case holds now; replaced by the case and, once armed,
    // by those callbacks.
    std::unique_ptr<DriverInstance> current;
    std::string actionFinding;  // written by the acting thread before "done"

    // A new instance of the case's driver, not yet created.
    std::unique_ptr<DriverInstance> NewInstance();
    // Names the call about to be made, from any thread.
    void Step(const char* what) const { names.Step(what); }

    void BufferSwitch(long index, ASIOBool) override;
    ASIOTime* BufferSwitchTimeInfo(ASIOTime*, long index, ASIOBool) override;
    void SampleRateDidChange(ASIOSampleRate) override;

    bool Starting(std::string* why) override;
    void StartRefused() override;
    void Stopped() override;

    // The UI thread's answer to a reset request sent to its window.
    void AnswerSentReset();

private:
    void LockedSwitch(long index);
    void OnSwitch(long index);
    void RecordPosition(IASIO* d);
    void KeepInput(long index);
    void PlaySignal(long index);
    // The personality's answers: whether it knows the time info selector is
    // its answer to it.
    long TimeInfoSelectorKnown() override { return TimeInfoAnswer(); }
    long TimeInfoAnswer() override {
        askedTimeInfo.store(true);
        return timeInfoAnswer;
    }
    void ResetRequested() override;
    void SyncReset();
    void SendMessageReset();
    void ReleaseInRateChange();
};

// The personality's calls on an instance, each named to the watchdog and
// refused with the reason in `why`.
bool OpenInstance(DriverInstance& d, std::string* why);
bool SetRate(DriverInstance& d, double rate, std::string* why);
bool Sizes(DriverInstance& d, long* minSize, long* maxSize, long* preferred, long* granularity, std::string* why);
long Preferred(DriverInstance& d, std::string* why);
// Buffers for every channel at `frames`; the host's tables are set up for them.
bool Prepare(PersonalityHost& h, DriverInstance& d, long frames, ASIOCallbacks* callbacks, std::string* why);

// A thread of the host's own that calls outputReady after each switch, one
// of them half a period late.
class OutputReadyThread {
public:
    explicit OutputReadyThread(PersonalityHost* host);
    ~OutputReadyThread();
    OutputReadyThread(const OutputReadyThread&) = delete;
    OutputReadyThread& operator=(const OutputReadyThread&) = delete;
    uint64_t calls() const { return calls_.load(); }
    bool wasLate() const { return late_.load(); }

private:
    static DWORD WINAPI Main(void* self);
    PersonalityHost* const host_;
    HANDLE quit_ = nullptr;
    HANDLE thread_ = nullptr;
    std::atomic<uint64_t> calls_{0};
    std::atomic<bool> late_{false};
};

// A thread of the host's own that reads the sample position every few
// milliseconds once the callbacks have begun.
class PositionPoller {
public:
    explicit PositionPoller(PersonalityHost* host);
    ~PositionPoller() { Finish(); }
    PositionPoller(const PositionPoller&) = delete;
    PositionPoller& operator=(const PositionPoller&) = delete;
    void Finish();
    const std::vector<PositionReading>& readings() const { return readings_; }

private:
    static DWORD WINAPI Main(void* self);
    PersonalityHost* const host_;
    std::vector<PositionReading> readings_;
    HANDLE quit_ = nullptr;
    HANDLE thread_ = nullptr;
};

// krtvdev.exe with `args`, on a thread of its own: the case's UI thread
// goes on with the driver meanwhile. Its exit code is read once it ended.
class ToolRun {
public:
    ToolRun(const std::wstring& tool, const std::wstring& args);
    bool started() const { return static_cast<bool>(tool_); }
    // -1 while it runs, or when it could not be started.
    int exitCode() const;

private:
    krt::StartedProcess tool_;
};

// A message-only window of the calling thread that answers the reset
// request send-message-reset sends it (PersonalityHost::AnswerSentReset).
HWND MakeUiWindow(PersonalityHost* host);

// The stored settings: what the settings program writes and the driver reads
// at init; `signal` tells a driver that holds them.
bool StoreSettings(uint32_t bufferTenths, uint32_t rate, bool signal);

// One case as it runs: what every personality's function is handed.
struct CaseRun {
    CaseRun(const PersonalityCase& c, const PersonalityDevice& device, PersonalityHost& h, CaseObservation& o,
            ASIOCallbacks* callbacks, double storedRate)
        : c(c), device(device), h(h), o(o), callbacks(callbacks), storedRate(storedRate) {}

    const PersonalityCase& c;
    const PersonalityDevice& device;
    PersonalityHost& h;
    CaseObservation& o;
    ASIOCallbacks* const callbacks;  // the record the case hands createBuffers
    const double storedRate;         // the rate stored before the case began
    std::string why;                 // the last refusal's reason
    std::string notes;               // what the summary says of the personality
    bool hung = false;
    std::unique_ptr<OutputReadyThread> readyThread;
    std::unique_ptr<PositionPoller> poller;
    // short-lived-callbacks: the record createBuffers was given; freed once
    // the driver is gone.
    std::unique_ptr<ASIOCallbacks> shortLived;
    long long reportedRoundTrip = 0;  // input plus output latency, where the personality reads them

    DriverInstance& d() { return *h.current; }
    // Keeps the first refusal; false, to end the personality's steps.
    bool Fail(const std::string& what);
    bool PrepareStart(long frames);
    // Streams for `ms` while pumping; false when the callbacks did not come
    // or stopped coming.
    bool Stream(DWORD ms);
    // Buffers at the preferred length, started, streaming for `ms`.
    bool StartPreferred(DWORD ms);
    // A new instance at its preferred length (into `frames` where given),
    // started; false (a refusal that says `after`) when it did not start.
    bool Reopen(const char* after, long* frames = nullptr);
    // A host's answer to a reset request: Reopen, then streaming.
    bool ReopenStreaming();
};

// The habits a personality's host is set up with before it begins.
enum Habit : unsigned {
    kStartsAtOtherRate = 1u << 0,   // the stored rate is the other one: the personality changes it
    kTimeInfoAnswer0 = 1u << 1,     // kAsioSupportsTimeInfo answered 0
    kNoOutputReady = 1u << 2,       // outputReady never called in the switch
    kOutputReadyThread = 1u << 3,   // outputReady called from a thread of the host's own
    kPositionsInSwitch = 1u << 4,   // getSamplePosition in every switch
    kNoTimeInfoCallback = 1u << 5,  // bufferSwitchTimeInfo null in the record
};

// One personality: its habits, what it does with the driver once the first
// instance is created (its result says whether it got to the end), and,
// where it has any, its own checks once the driver is gone and the
// recording measured.
struct PersonalityDriver {
    Personality id;
    unsigned habits;
    bool (*run)(CaseRun& x);
    void (*judge)(CaseRun& x);
};

// The table's entry for `p`; null for a personality it lacks.
const PersonalityDriver* DriverOf(Personality p);

}  // namespace krt::host
