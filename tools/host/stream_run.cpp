// One streaming run of krthost run and bench in four steps: open the driver
// and what the run measures with, stream (handling resets and noticing
// callbacks that stop), judge the figures, and report the outcome.
#include "stream_run.h"

#include "device_clock_reader.h"
#include "driver_run.h"
#include "stream_state.h"
#include "thread_cpu.h"
#include "vdev_tool.h"
#include "tools/asio_host/call_watchdog.h"
#include "tools/asio_host/callback_router.h"
#include "tools/asio_host/message_pump.h"

#include "shared/process_start.h"
#include "shared/win_raii.h"
#include "tools/wav/wav_file.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace krt::host {

namespace {

constexpr size_t kMaxSegments = 256;         // driver sessions within one run (one per reset)
constexpr double kMaxRecordSeconds = 600.0;  // bound on what --record and loopback keep
// The run loop's longest sleep, and so how late it may see that callbacks
// stopped (judged over a second or more); a reset request, the run's end and
// the progress line wake it when they are due.
constexpr int64_t kRunLoopMs = 250;

double Seconds(int64_t ticks, int64_t freq) { return static_cast<double>(ticks) / static_cast<double>(freq); }

int64_t Now() {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return now.QuadPart;
}

double ProcessCpuMs() {
    FILETIME created, exited, kernel, user;
    if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
    auto toMs = [](const FILETIME& f) {
        return static_cast<double>((static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime) / 10000.0;
    };
    return toMs(kernel) + toMs(user);
}

// The run's watchdog has found a driver call that did not return.
void GiveUpOnDriver(const char* what, void*) {
    fprintf(stdout, "\n");
    fprintf(stderr, "krthost: the driver did not return from %s: giving up (exit code %d)\n", what, kExitNoCallbacks);
    EndHungProcess(kExitNoCallbacks);
}

// One driver session of a run: its callbacks, its recorded frames, and the
// buffer period it ran with (a reset may change it).
struct Segment {
    size_t firstTick = 0, endTick = 0;
    size_t firstFrame = 0, endFrame = 0;
    double periodMs = 0;
    double seconds = 0;
};

// The driver sessions of one run in order, at most one of them open.
class SessionLog {
public:
    bool full() const { return count_ == kMaxSegments; }
    size_t count() const { return count_; }
    const Segment& operator[](size_t i) const { return segments_[i]; }
    const Segment& current() const { return segments_[count_ - 1]; }
    double streamedSeconds() const { return streamedSeconds_; }

    // First of all once a driver started: the session's callbacks and frames begin here.
    void Begin(const StreamState& s, double periodMs) {
        segments_[count_++] = Segment{s.tickCount.load(), 0, s.keptFrames, 0, periodMs, 0};
        open_ = true;
    }
    // `seconds`: how long the session's driver streamed.
    void End(const StreamState& s, double seconds) {
        if (!open_) return;
        Segment& g = segments_[count_ - 1];
        g.endTick = s.tickCount.load();
        g.endFrame = s.keptFrames;
        g.seconds = seconds;
        streamedSeconds_ += seconds;
        open_ = false;
    }

private:
    Segment segments_[kMaxSegments];
    size_t count_ = 0;
    bool open_ = false;
    double streamedSeconds_ = 0;
};

// When the stream loop wakes, in QueryPerformanceCounter ticks.
struct Pace {
    int64_t freq = 0;
    int64_t start = 0;
    int64_t endAt = 0;
    int64_t stallAt = INT64_MAX;
    int64_t nextProgress = 0;
};

// What one run holds from its open to its report; each step is handed it.
struct Run {
    Run(const DriverEntry& e, const RunSettings& st, RunReport* r)
        : entry(e), settings(st), report(r), threadCpu(e.modulePath) {}

    const DriverEntry& entry;
    const RunSettings& settings;
    RunReport* report;
    std::unique_ptr<StreamState> state = std::make_unique<StreamState>();
    krt::UniqueHandle resetEvent;
    int64_t freq = 0;
    CallWatchdog watchdog{&GiveUpOnDriver, nullptr};
    ThreadCpu threadCpu;
    DeviceClockReader deviceClock;
    SessionLog sessions;
    krt::StartedProcess stallTool;
    std::unique_ptr<DriverRun> driver;  // after the watchdog and the state, which it uses
    double cpuBefore = 0, cpuAfter = 0;
    bool deviceSeen = false;
    krt::vdev::ClockFigures deviceFigures;
    int code = kExitOk;
    std::string why;

    void Fail(int exitCode, std::string text) {
        code = exitCode;
        why = std::move(text);
    }
};

// ---- open

// Everything the callbacks fill is allocated here, before the first start.
void PrepareState(Run& run) {
    const RunSettings& settings = run.settings;
    StreamState* s = run.state.get();
    s->signal = settings.signal;
    s->timeInfoAllowed = settings.timeInfo;
    // Room for every callback at the shortest period a driver may choose (0.5 ms), plus slack.
    s->ticks.resize(static_cast<size_t>(settings.seconds * 2000.0) + 4096);
    if (settings.verifyLoopback || !settings.recordPath.empty()) {
        s->keptCapacity = static_cast<size_t>(std::min(settings.seconds + 2.0, kMaxRecordSeconds) * 192000.0);
        s->kept[0].assign(s->keptCapacity, 0);
        s->kept[1].assign(s->keptCapacity, 0);
    }
    run.resetEvent.reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    s->resetEvent = run.resetEvent.get();
    LARGE_INTEGER freq;
    QueryPerformanceFrequency(&freq);
    run.freq = freq.QuadPart;
}

// Creates and starts a driver instance; false (with the run's code and why) when it refused.
bool OpenDriver(Run& run, bool first) {
    run.driver = std::make_unique<DriverRun>(run.entry, run.settings, run.state.get(), run.watchdog);
    run.code = run.driver->Open(first, &run.why, run.report);
    if (run.code != kExitOk) return false;
    run.sessions.Begin(*run.state, run.report->periodMs);
    return true;
}

// ---- stream

Pace StartPace(const Run& run) {
    Pace p;
    p.freq = run.freq;
    p.start = Now();
    p.endAt = p.start + static_cast<int64_t>(run.settings.seconds * static_cast<double>(p.freq));
    p.nextProgress = p.start;
    if (run.settings.stallAtSeconds > 0)
        p.stallAt = p.start + static_cast<int64_t>(run.settings.stallAtSeconds * static_cast<double>(p.freq));
    return p;
}

// Sleeps until the driver asks for a reset, the run ends, the progress line
// is due or, at the latest, the next look at whether callbacks still come:
// every wake of this thread costs the streaming threads processor time and,
// under Wine, its server's too. Returns the time of waking.
int64_t SleepUntilDue(const Run& run, const Pace& p) {
    const int64_t before = Now();
    int64_t until = std::min(p.endAt, before + p.freq * kRunLoopMs / 1000);
    if (run.settings.progress) until = std::min(until, p.nextProgress);
    if (!run.stallTool) until = std::min(until, p.stallAt);
    const int64_t waitTicks = std::max<int64_t>(0, until - before);
    PumpUntil(run.resetEvent.get(), static_cast<DWORD>((waitTicks * 1000 + p.freq - 1) / p.freq));
    return Now();
}

// Starts the simulated device's stall once it is due; false when its tool could not be started.
bool StallWhenDue(Run& run, const Pace& p, int64_t now) {
    if (run.stallTool || now < p.stallAt) return true;
    const RunSettings& settings = run.settings;
    const std::wstring tool = settings.vdevPath.empty() ? ToolBesideThisProgram(L"krtvdev.exe") : settings.vdevPath;
    run.stallTool = StartTool(tool, L"fault " + settings.device + L" stall " + std::to_wstring(settings.stallMs));
    run.report->stalled = true;
    run.report->stallFrame = run.state->keptFrames;
    if (run.stallTool) return true;
    run.Fail(kExitFailure, "the simulated device's tool could not be started: " + Narrow(tool));
    return false;
}

// As a DAW does: outside the callback, release the driver and bring up a new
// instance that reads the new settings. False when the run cannot go on.
bool AnswerReset(Run& run, int64_t now) {
    run.sessions.End(*run.state, Seconds(now - run.driver->startedAt(), run.freq));
    run.threadCpu.Sample();  // before this instance's threads end
    run.driver.reset();
    if (run.sessions.full()) {
        run.Fail(kExitFailure, "the driver asked for a reset " + std::to_string(kMaxSegments) + " times; giving up");
        return false;
    }
    ++run.report->resets;
    if (run.settings.progress) printf("\r%-78s\r", "");
    printf("reset requested by the driver: re-creating it\n");
    return OpenDriver(run, false);
}

// No callback within 1 s or 10 periods, whichever is longer, of start, or
// none for that long since the last one: stops the driver and says why.
bool CallbacksStopped(Run& run, int64_t now) {
    const RunReport& report = *run.report;
    const double periodSeconds = report.rate > 0 ? report.bufferFrames / report.rate : 0.01;
    const double silentFor = Seconds(now - run.state->lastTick.load(), run.freq);
    if (silentFor <= std::max(1.0, 10.0 * periodSeconds)) return false;
    const bool never = run.state->tickCount.load() == run.sessions.current().firstTick;
    const ASIOError e = run.driver->Stop();
    char buf[200];
    if (e == ASE_NotPresent) {
        snprintf(buf, sizeof buf,
                 "the device went away: no callback for %.1f s and the driver answers stop with ASE_NotPresent",
                 silentFor);
        run.Fail(kExitDeviceLost, buf);
    } else if (never) {
        snprintf(buf, sizeof buf, "no callbacks: the driver accepted start but has not called back in %.1f s",
                 silentFor);
        run.Fail(kExitNoCallbacks, buf);
    } else {
        snprintf(buf, sizeof buf, "no callbacks: they stopped coming, none for %.1f s", silentFor);
        run.Fail(kExitNoCallbacks, buf);
    }
    return true;
}

void ShowProgress(const Run& run, Pace& p, int64_t now) {
    if (!run.settings.progress || now < p.nextProgress) return;
    printf("\r  %6.1f s  callbacks %-8llu resets %u ", Seconds(now - p.start, p.freq),
           static_cast<unsigned long long>(run.state->tickCount.load()), run.report->resets);
    fflush(stdout);
    p.nextProgress = now + p.freq / 4;
}

// From the first start to the run's end or the first thing that ends it.
void Stream(Run& run) {
    Pace pace = StartPace(run);
    // Processor time counts from the first start on: loading, initialising
    // and starting the driver (and the device behind it) are no period's
    // work, and where they are slow they would outweigh the periods measured.
    // A reset's re-creation during the run is counted. (Reading every
    // thread's times is slow there too: hence after the segment's start.)
    run.threadCpu.Sample();
    run.cpuBefore = ProcessCpuMs();
    for (;;) {
        const int64_t now = SleepUntilDue(run, pace);
        if (!StallWhenDue(run, pace, now)) break;
        if (run.settings.ignoreResets && run.state->resetRequested.exchange(false)) ++run.report->resetsIgnored;
        if (run.state->resetRequested.exchange(false)) {
            if (!AnswerReset(run, now)) break;
            continue;
        }
        if (CallbacksStopped(run, now)) break;
        ShowProgress(run, pace, now);
        if (now >= pace.endAt) break;
    }
    if (run.driver) run.sessions.End(*run.state, Seconds(Now() - run.driver->startedAt(), run.freq));
    if (run.settings.progress) printf("\r%-78s\r", "");
}

// The last readings while the driver still streams (its threads are alive to
// be read), then its release, and the stall tool's verdict.
void Finish(Run& run) {
    run.threadCpu.Sample();
    run.cpuAfter = ProcessCpuMs();
    run.deviceSeen = run.deviceClock.End(&run.deviceFigures);
    run.driver.reset();
    if (!run.stallTool) return;
    DWORD toolCode = 1;
    if (!PumpUntil(run.stallTool.process.get(), 30000) || !GetExitCodeProcess(run.stallTool.process.get(), &toolCode) ||
        toolCode != 0) {
        if (run.code == kExitOk) run.Fail(kExitFailure, "the simulated device's tool did not make the stall");
    }
}

// ---- judge

// Intervals per driver session, so that a reset is not counted as a gap.
std::vector<SessionIntervals> SessionFigures(const Run& run) {
    std::vector<SessionIntervals> sessions(run.sessions.count());
    for (size_t g = 0; g < run.sessions.count(); ++g) {
        const Segment& seg = run.sessions[g];
        sessions[g].periodMs = seg.periodMs;
        sessions[g].seconds = seg.seconds;
        for (size_t i = seg.firstTick + 1; i < seg.endTick; ++i)
            sessions[g].intervalsMs.push_back(Seconds(run.state->ticks[i] - run.state->ticks[i - 1], run.freq) *
                                              1000.0);
    }
    return sessions;
}

void JudgeCpu(const Run& run, double periods) {
    RunReport* report = run.report;
    report->cpuMsPerPeriod = periods > 0 ? (run.cpuAfter - run.cpuBefore) / periods : 0;
    if (periods > 0) {
        const ThreadCpu& cpu = run.threadCpu;
        report->driverCpuMsPerPeriod = cpu.ComponentMs(Component::Driver) / periods;
        report->deviceCpuMsPerPeriod = cpu.ComponentMs(Component::Device) / periods;
        report->hostCpuMsPerPeriod = cpu.ComponentMs(Component::Host) / periods;
        report->otherCpuMsPerPeriod = cpu.ComponentMs(Component::Other) / periods;
        for (const ModuleCpu& m : cpu.ByModule())
            report->cpuByModule.push_back(
                RunReport::ModuleShare{m.module, ComponentName(m.component), m.threads, m.ms / periods});
    }
    report->threadsUnattributed = run.threadCpu.unreadable();
}

void JudgeDevice(const Run& run) {
    RunReport* report = run.report;
    report->deviceSeen = run.deviceSeen;
    if (!run.deviceSeen) return;
    const krt::vdev::ClockFigures& f = run.deviceFigures;
    report->deviceTicks = f.ticks;
    report->deviceLateTicks = f.lateTicks;
    report->deviceUnderruns = f.underruns;
    report->deviceOverruns = f.overruns;
    report->deviceLateP50Us = f.lateP50Us;
    report->deviceLateP99Us = f.lateP99Us;
    report->deviceLateMaxUs = f.lateMaxUs;
}

void JudgeTiming(const Run& run) {
    RunReport* report = run.report;
    const std::vector<SessionIntervals> sessions = SessionFigures(run);
    report->secondsStreamed = run.sessions.streamedSeconds();
    report->callbacksReceived = run.state->tickCount.load();
    report->intervals = ComputeRunIntervalStats(sessions);
    report->overloads = run.state->overloads.load();
    report->timeInfo = run.state->usedTimeInfo.load();
    const double periods = ExpectedCallbacks(sessions);
    report->callbacksExpected = static_cast<uint64_t>(std::llround(periods));
    JudgeCpu(run, periods);
    JudgeDevice(run);
}

// Input `k` against the played signal. Each driver session starts its signal
// afresh; all must come back exactly. After a reset, the device may first
// return the end of the last session's signal it still held.
LoopbackResult JudgeLoopbackInput(const Run& run, int k) {
    const SessionLog& segments = run.sessions;
    const size_t n = segments.count();
    LoopbackResult total;
    total.signalFound = total.bitExact = total.stretchesExact = true;
    PreviousSession previous;
    for (size_t g = 0; g < n; ++g) {
        LoopbackResult r = CheckLoopback(run.state->kept[k].data() + segments[g].firstFrame,
                                         segments[g].endFrame - segments[g].firstFrame, k, g > 0 ? &previous : nullptr);
        // Every frame this session played, those after its last counted one
        // included: the next session's firstFrame.
        if (g + 1 < n) previous.outputFrames = segments[g + 1].firstFrame - segments[g].firstFrame;
        previous.lastDelay = r.signalFound ? r.lastDelayFrames : 0;
        if (g == 0) total.delayFrames = r.delayFrames;
        total.framesCompared += r.framesCompared;
        if (!r.signalFound) total.signalFound = false;
        if (total.bitExact && !r.bitExact) {
            total.bitExact = false;
            total.firstMismatch = segments[g].firstFrame + r.firstMismatch;
        }
        // A session whose signal never came back counts as damaged from its start.
        if (total.stretchesExact && !(r.signalFound && r.stretchesExact)) {
            total.stretchesExact = false;
            total.firstDamage = segments[g].firstFrame + (r.signalFound ? r.firstDamage : 0);
        }
        if (total.resyncs == 0 && r.resyncs != 0) total.firstShiftFrames = r.firstShiftFrames;
        total.resyncs += r.resyncs;
        total.framesBetween += r.framesBetween;
        total.lastDelayFrames = r.lastDelayFrames;
    }
    return total;
}

void JudgeLoopback(const Run& run) {
    if (!run.settings.verifyLoopback || run.sessions.count() == 0) return;
    run.report->loopbackChecked = true;
    for (int k = 0; k < 2; ++k) {
        if (run.state->kept[k].empty() || run.report->inputs <= k) continue;
        run.report->loopback.push_back(JudgeLoopbackInput(run, k));
    }
}

void WriteRecording(Run& run) {
    const StreamState& s = *run.state;
    if (run.settings.recordPath.empty() || s.keptFrames == 0) return;
    std::vector<int16_t> interleaved(s.keptFrames * 2);
    for (size_t i = 0; i < s.keptFrames; ++i) {
        interleaved[2 * i] = s.kept[0][i];
        interleaved[2 * i + 1] = s.kept[1][i];
    }
    if (wav::WriteWav(run.settings.recordPath, static_cast<uint32_t>(run.report->rate), 2, interleaved.data(),
                      s.keptFrames)) {
        run.report->recordPath = Narrow(run.settings.recordPath);
    } else if (run.code == kExitOk) {
        run.Fail(kExitFailure, "the recording could not be written to " + Narrow(run.settings.recordPath));
    }
}

// ---- report

// The run's exit code and the one line that says why.
int Conclude(Run& run) {
    RunReport* report = run.report;
    if (run.code != kExitOk) {
        report->outcome = "FAILED: " + run.why;
        fprintf(stderr, "krthost: %s\n", run.why.c_str());
    } else {
        run.code = ExitCodeFor(*report);
        switch (run.code) {
            case kExitOk:
                report->outcome = "ok";
                break;
            case kExitNotBitExact:
                report->outcome = report->loopback.empty() ? "FAILED: no input channel to verify the loopback on"
                                  : LoopbackOnlyLostAlignment(*report)
                                      ? "FAILED: the loopback lost its alignment (audio dropped or delayed, every "
                                        "stretch between bit-exact)"
                                      : "FAILED: the loopback audio is not bit-exact";
                break;
            default:
                report->outcome =
                    report->callbacksReceived == 0 ? "FAILED: the driver made no callbacks" : "FAILED: callback gaps";
        }
    }
    report->exitCode = run.code;
    return run.code;
}

}  // namespace

int StreamRun(const DriverEntry& entry, const RunSettings& settings, RunReport* report) {
    *report = RunReport();
    report->driver = Narrow(entry.name);
    Run run(entry, settings, report);
    PrepareState(run);
    const CallbackRoute route(run.state.get());
    run.deviceClock.Begin();
    if (OpenDriver(run, true)) Stream(run);
    Finish(run);
    JudgeTiming(run);
    JudgeLoopback(run);
    WriteRecording(run);
    return Conclude(run);
}

}  // namespace krt::host
