// One streaming run of krthost run and bench: the host's side of the
// callbacks, the run loop that handles resets and notices callbacks that stop,
// and the figures of the report.
#include "stream_run.h"

#include "tools/asio_host/asio_samples.h"
#include "tools/asio_host/asio_session.h"
#include "tools/asio_host/call_watchdog.h"
#include "tools/asio_host/callback_router.h"
#include "tools/asio_host/message_pump.h"
#include "thread_cpu.h"
#include "tools/asio_host/wav_file.h"

#include "shared/process_start.h"
#include "shared/win_raii.h"
#include "tools/virtual_device/clock_stats.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

namespace krt::host {

namespace {

constexpr size_t kMaxChannels = 64;
constexpr size_t kMaxSegments = 256;         // driver sessions within one run (one per reset)
constexpr double kMaxRecordSeconds = 600.0;  // bound on what --record and loopback keep
// The run loop's longest sleep, and so how late it may see that callbacks
// stopped (judged over a second or more); a reset request, the run's end and
// the progress line wake it when they are due.
constexpr int64_t kRunLoopMs = 250;

// Everything the callbacks touch, and where they are routed while the run
// lasts. It is fully allocated before start and the callbacks never allocate
// or lock.
struct StreamState final : AsioCallbackSink {
    IASIO* driver = nullptr;
    ASIOBufferInfo infos[kMaxChannels * 2] = {};
    ASIOSampleType types[kMaxChannels * 2] = {};
    long numInfos = 0;
    long frames = 0;
    double rate = 0;
    Signal signal = Signal::Prbs;
    bool timeInfoAllowed = true;

    // Inputs kept for recording and the loopback check: the first two active ones.
    long keptInput[2] = {-1, -1};  // index into infos
    std::vector<int16_t> kept[2];
    size_t keptCapacity = 0;
    size_t keptFrames = 0;  // across the whole run

    uint64_t outFrame = 0;  // frames played in this driver session

    std::vector<int64_t> ticks;  // QueryPerformanceCounter at each callback
    std::atomic<size_t> tickCount{0};
    std::atomic<int64_t> lastTick{0};
    std::atomic<bool> resetRequested{false};
    HANDLE resetEvent = nullptr;  // set with resetRequested: wakes the run loop
    std::atomic<unsigned> overloads{0};
    std::atomic<bool> usedTimeInfo{false};
    std::atomic<unsigned> rateChanges{0};

    void BufferSwitch(long index, ASIOBool) override { OnSwitch(index); }
    ASIOTime* BufferSwitchTimeInfo(ASIOTime*, long index, ASIOBool) override {
        usedTimeInfo.store(true, std::memory_order_relaxed);
        OnSwitch(index);
        return nullptr;
    }
    void SampleRateDidChange(ASIOSampleRate) override { rateChanges.fetch_add(1); }
    long AsioMessage(long selector, long value, void*, double*) override;

private:
    void OnSwitch(long index);
};

void StreamState::OnSwitch(long index) {
    if (index < 0 || index > 1) return;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    size_t n = tickCount.load(std::memory_order_relaxed);
    if (n < ticks.size()) {
        ticks[n] = now.QuadPart;
        tickCount.store(n + 1, std::memory_order_release);
    }
    lastTick.store(now.QuadPart, std::memory_order_release);

    if (keptFrames + static_cast<size_t>(frames) <= keptCapacity) {
        for (int k = 0; k < 2; ++k) {
            long at = keptInput[k];
            if (at < 0) continue;
            const void* src = infos[at].buffers[index];
            int16_t* dst = kept[k].data() + keptFrames;
            for (long i = 0; i < frames; ++i) dst[i] = ToInt16(types[at], src, i);
        }
        keptFrames += static_cast<size_t>(frames);
    }
    for (long c = 0; c < numInfos; ++c) {
        if (infos[c].isInput) continue;
        void* dst = infos[c].buffers[index];
        int channel = static_cast<int>(infos[c].channelNum);
        for (long i = 0; i < frames; ++i)
            FromInt16(types[c], dst, i, SignalSample(signal, outFrame + static_cast<uint64_t>(i), channel, rate));
    }
    outFrame += static_cast<uint64_t>(frames);
    driver->outputReady();
}

long StreamState::AsioMessage(long selector, long value, void*, double*) {
    switch (selector) {
        case kAsioSelectorSupported:
            return value == kAsioEngineVersion || value == kAsioResetRequest || value == kAsioResyncRequest ||
                           value == kAsioLatenciesChanged || value == kAsioSupportsTimeInfo || value == kAsioOverload
                       ? 1
                       : 0;
        case kAsioEngineVersion:
            return 2;
        case kAsioResetRequest:
            resetRequested.store(true);
            SetEvent(resetEvent);
            return 1;
        case kAsioResyncRequest:
            return 1;
        case kAsioLatenciesChanged:
            return 1;
        case kAsioSupportsTimeInfo:
            return timeInfoAllowed ? 1 : 0;
        case kAsioOverload:
            overloads.fetch_add(1);
            return 1;
        default:
            return 0;
    }
}

bool Selected(const ChannelSelection& sel, long ch) {
    return sel.all || std::find(sel.channels.begin(), sel.channels.end(), ch) != sel.channels.end();
}

double Seconds(int64_t ticks, int64_t freq) { return static_cast<double>(ticks) / static_cast<double>(freq); }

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

// How long a call into the driver may take before the watchdog gives up:
// creating and initialising may probe the device; starting and stopping are
// quick in any driver that works.
constexpr DWORD kOpenMs = 20000;
constexpr DWORD kStopMs = 5000;

// The simulated device's clock counters of this process (see
// clock_stats.h), read at the start and the end of a run.
class DeviceClockReader {
public:
    ~DeviceClockReader() { Close(); }
    void Begin() { Read(before_); }
    // False when no simulated device clock runs in this process.
    bool End(krt::vdev::ClockFigures* out) {
        krt::vdev::ClockSnapshot after[krt::vdev::kClockTableEntries];
        if (!Read(after)) return false;
        *out = krt::vdev::ClockFigures();
        bool any = false;
        for (uint32_t i = 0; i < krt::vdev::kClockTableEntries; ++i) {
            // An entry whose counts went down was claimed afresh by another clock.
            const krt::vdev::ClockSnapshot& b =
                after[i].renderTicks >= before_[i].renderTicks && after[i].captureTicks >= before_[i].captureTicks
                    ? before_[i]
                    : krt::vdev::ClockSnapshot();
            krt::vdev::ClockFigures f = krt::vdev::Difference(b, after[i]);
            if (f.ticks == 0) continue;
            if (any) {
                // More than one device clock ran: counts add up, the
                // percentiles of the busiest one stand for all.
                if (f.ticks > out->ticks) {
                    out->lateP50Us = f.lateP50Us;
                    out->lateP99Us = f.lateP99Us;
                }
                out->ticks += f.ticks;
                out->lateTicks += f.lateTicks;
                out->underruns += f.underruns;
                out->overruns += f.overruns;
                out->lateMaxUs = std::max(out->lateMaxUs, f.lateMaxUs);
            } else {
                *out = f;
                any = true;
            }
        }
        return any;
    }

private:
    bool Read(krt::vdev::ClockSnapshot* into) {
        if (table_ == nullptr) table_ = krt::vdev::OpenClockTable(GetCurrentProcessId());
        for (uint32_t i = 0; i < krt::vdev::kClockTableEntries; ++i)
            into[i] = table_ != nullptr && table_->clock[i].used.load() != 0 ? krt::vdev::Snapshot(table_->clock[i])
                                                                             : krt::vdev::ClockSnapshot();
        return table_ != nullptr;
    }
    void Close() {
        if (table_ != nullptr) UnmapViewOfFile(table_);
        table_ = nullptr;
    }
    const krt::vdev::ClockTable* table_ = nullptr;
    krt::vdev::ClockSnapshot before_[krt::vdev::kClockTableEntries];
};

// One driver session of a run: its callbacks, its recorded frames, and the
// buffer period it ran with (a reset may change it).
struct Segment {
    size_t firstTick = 0, endTick = 0;
    size_t firstFrame = 0, endFrame = 0;
    double periodMs = 0;
    double seconds = 0;
};

// One driver instance from creation to release.
class DriverRun {
public:
    DriverRun(const DriverEntry& entry, const RunSettings& settings, StreamState* state, CallWatchdog& watchdog)
        : entry_(entry), settings_(settings), s_(state), watchdog_(watchdog) {}
    ~DriverRun() { Close(); }

    // Creates, initialises, prepares and starts. On failure `why` says what
    // refused and the result is the exit code.
    int Open(bool first, std::string* why, RunReport* report) {
        CallWatchdog::Guard guard(watchdog_, "creating, initialising and starting the driver", kOpenMs);
        HRESULT hr = session_.Create(entry_);
        if (FAILED(hr)) {
            char buf[96];
            snprintf(buf, sizeof buf, "the driver could not be created (0x%08lx)", static_cast<unsigned long>(hr));
            *why = buf;
            return kExitRefused;
        }
        IASIO* d = session_.driver();
        std::string error;
        if (!session_.Init(&error)) {
            *why = "init refused: " + (error.empty() ? std::string("(no error text)") : error);
            return kExitRefused;
        }
        long ins = 0, outs = 0;
        if (d->getChannels(&ins, &outs) != ASE_OK) {
            *why = "getChannels failed";
            return kExitRefused;
        }
        if (ins + outs == 0) {
            if (!first) {
                *why = "the device went away: after the reset the driver offers no channels";
                return kExitDeviceLost;
            }
            *why = "the driver offers no channels: is the device connected?";
            return kExitRefused;
        }
        // Some hosts read the size once and keep it across a rate change.
        long cachedPreferred = 0;
        if (settings_.sizeBeforeRate) {
            long a = 0, b = 0, g = 0;
            if (d->getBufferSize(&a, &b, &cachedPreferred, &g) != ASE_OK || cachedPreferred <= 0) {
                *why = "getBufferSize failed";
                return kExitRefused;
            }
        }
        if (settings_.rate > 0) {
            ASIOError e = d->canSampleRate(settings_.rate);
            if (e == ASE_OK) e = d->setSampleRate(settings_.rate);
            if (e != ASE_OK) {
                char buf[96];
                snprintf(buf, sizeof buf, "the driver refused %.0f Hz (%s)", settings_.rate, AsioErrorName(e).c_str());
                *why = buf;
                return kExitRefused;
            }
        }
        ASIOSampleRate rate = 0;
        d->getSampleRate(&rate);
        long minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
        if (d->getBufferSize(&minSize, &maxSize, &preferred, &granularity) != ASE_OK || preferred <= 0) {
            *why = "getBufferSize failed";
            return kExitRefused;
        }
        if (settings_.frames > 0) {
            preferred = settings_.frames;
        } else if (cachedPreferred > 0) {
            preferred = cachedPreferred;
        }

        s_->numInfos = 0;
        for (int input = 1; input >= 0; --input) {
            long count = input ? ins : outs;
            const ChannelSelection& sel = input ? settings_.inputs : settings_.outputs;
            for (long ch = 0; ch < count && s_->numInfos < static_cast<long>(kMaxChannels * 2); ++ch) {
                if (!Selected(sel, ch)) continue;
                ASIOChannelInfo info{};
                info.channel = ch;
                info.isInput = input;
                if (d->getChannelInfo(&info) != ASE_OK) continue;
                if (info.type != ASIOSTInt16LSB && info.type != ASIOSTInt32LSB && info.type != ASIOSTFloat32LSB) {
                    *why = std::string("channel sample type ") + SampleTypeName(info.type) +
                           " is not supported by krthost";
                    return kExitFailure;
                }
                ASIOBufferInfo& b = s_->infos[s_->numInfos];
                b = ASIOBufferInfo{};
                b.isInput = input;
                b.channelNum = ch;
                s_->types[s_->numInfos] = info.type;
                ++s_->numInfos;
            }
        }
        s_->frames = preferred;
        s_->rate = rate;
        s_->outFrame = 0;
        s_->keptInput[0] = s_->keptInput[1] = -1;
        for (long c = 0, k = 0; c < s_->numInfos && k < 2; ++c) {
            if (s_->infos[c].isInput) s_->keptInput[k++] = c;
        }
        s_->driver = d;
        ASIOError e = d->createBuffers(s_->infos, s_->numInfos, preferred, RoutedCallbacks());
        if (e != ASE_OK) {
            *why = "createBuffers refused (" + AsioErrorName(e) + ")";
            return kExitRefused;
        }
        prepared_ = true;

        // Valid once the buffers exist; a reset may change them.
        long inLatency = 0, outLatency = 0;
        if (d->getLatencies(&inLatency, &outLatency) == ASE_OK) {
            report->reportedInputLatency = inLatency;
            report->reportedOutputLatency = outLatency;
        } else {
            report->reportedInputLatency = report->reportedOutputLatency = -1;
        }

        report->rate = rate;
        report->bufferFrames = preferred;
        report->periodMs = rate > 0 ? preferred * 1000.0 / rate : 0;
        report->inputs = report->outputs = 0;
        for (long c = 0; c < s_->numInfos; ++c) (s_->infos[c].isInput ? report->inputs : report->outputs)++;

        LARGE_INTEGER now;
        QueryPerformanceCounter(&now);
        s_->lastTick.store(now.QuadPart);
        e = d->start();
        if (e != ASE_OK) {
            *why = "start refused (" + AsioErrorName(e) + ")";
            return kExitRefused;
        }
        running_ = true;
        startedAt_ = now.QuadPart;
        return kExitOk;
    }

    // Stops; returns the driver's answer to stop (ASE_OK when not running).
    ASIOError Stop() {
        ASIOError e = ASE_OK;
        if (running_) {
            CallWatchdog::Guard guard(watchdog_, "stop", kStopMs);
            e = session_.driver()->stop();
            running_ = false;
        }
        return e;
    }

    void Close() {
        Stop();
        CallWatchdog::Guard guard(watchdog_, "disposeBuffers and release", kStopMs);
        if (prepared_) {
            session_.driver()->disposeBuffers();
            prepared_ = false;
        }
        session_.Release();
        s_->driver = nullptr;
    }

    int64_t startedAt() const { return startedAt_; }

private:
    const DriverEntry& entry_;
    const RunSettings& settings_;
    StreamState* s_;
    CallWatchdog& watchdog_;
    AsioSession session_;
    bool prepared_ = false;
    bool running_ = false;
    int64_t startedAt_ = 0;
};

}  // namespace

krt::StartedProcess StartTool(const std::wstring& exe, const std::wstring& args) {
    std::wstring line = L"\"" + exe + L"\" " + args;
    return krt::StartProcess(exe.c_str(), &line[0], CREATE_NO_WINDOW);
}

std::wstring ToolBesideThisProgram(const wchar_t* name) {
    wchar_t path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path, n);
    const size_t slash = dir.find_last_of(L"\\/");
    dir = slash == std::wstring::npos ? std::wstring() : dir.substr(0, slash + 1);
    return dir + name;
}

int StreamRun(const DriverEntry& entry, const RunSettings& settings, RunReport* report) {
    *report = RunReport();
    report->driver = Narrow(entry.name);

    auto state = std::make_unique<StreamState>();
    StreamState* s = state.get();
    s->signal = settings.signal;
    s->timeInfoAllowed = settings.timeInfo;
    // Room for every callback at the shortest period a driver may choose (0.5 ms), plus slack.
    s->ticks.resize(static_cast<size_t>(settings.seconds * 2000.0) + 4096);
    const bool keep = settings.verifyLoopback || !settings.recordPath.empty();
    if (keep) {
        s->keptCapacity = static_cast<size_t>(std::min(settings.seconds + 2.0, kMaxRecordSeconds) * 192000.0);
        s->kept[0].assign(s->keptCapacity, 0);
        s->kept[1].assign(s->keptCapacity, 0);
    }
    krt::UniqueHandle resetEvent(CreateEventW(nullptr, FALSE, FALSE, nullptr));
    s->resetEvent = resetEvent.get();
    const CallbackRoute route(s);

    LARGE_INTEGER freq;
    QueryPerformanceFrequency(&freq);
    Segment segments[kMaxSegments];
    size_t numSegments = 0;
    double streamedSeconds = 0;
    int code = kExitOk;
    std::string why;
    CallWatchdog watchdog(&GiveUpOnDriver, nullptr);
    ThreadCpu threadCpu(entry.modulePath);
    DeviceClockReader deviceClock;
    deviceClock.Begin();
    bool deviceSeen = false;
    krt::vdev::ClockFigures deviceFigures;

    krt::StartedProcess stallTool;
    auto run = std::make_unique<DriverRun>(entry, settings, s, watchdog);
    code = run->Open(true, &why, report);
    double cpuBefore = 0, cpuAfter = 0;
    if (code == kExitOk) {
        // First of all: the session's callbacks and frames begin here.
        segments[numSegments++] = Segment{s->tickCount.load(), 0, s->keptFrames, 0, report->periodMs, 0};
        LARGE_INTEGER t0;
        QueryPerformanceCounter(&t0);
        // Processor time counts from the first start on: loading,
        // initialising and starting the driver (and the device behind it) are
        // no period's work, and in the 32-bit guest they cost as much as
        // hundreds of periods. A reset's re-creation during the run is
        // counted. (Reading every thread's times takes the 32-bit guest
        // periods too: hence after the segment's start.)
        threadCpu.Sample();
        cpuBefore = ProcessCpuMs();
        const int64_t endAt = t0.QuadPart + static_cast<int64_t>(settings.seconds * static_cast<double>(freq.QuadPart));
        int64_t nextProgress = t0.QuadPart;
        const int64_t stallAt =
            settings.stallAtSeconds > 0
                ? t0.QuadPart + static_cast<int64_t>(settings.stallAtSeconds * static_cast<double>(freq.QuadPart))
                : INT64_MAX;
        for (;;) {
            // The loop sleeps until the driver asks for a reset, the run
            // ends, the progress line is due or, at the latest, the next
            // look at whether callbacks still come: every wake of this thread
            // costs the streaming threads processor time and, under Wine, its
            // server's too.
            LARGE_INTEGER before;
            QueryPerformanceCounter(&before);
            int64_t until = std::min(endAt, before.QuadPart + freq.QuadPart * kRunLoopMs / 1000);
            if (settings.progress) until = std::min(until, nextProgress);
            if (!stallTool) until = std::min(until, stallAt);
            const int64_t waitTicks = std::max<int64_t>(0, until - before.QuadPart);
            PumpUntil(resetEvent.get(), static_cast<DWORD>((waitTicks * 1000 + freq.QuadPart - 1) / freq.QuadPart));
            LARGE_INTEGER now;
            QueryPerformanceCounter(&now);
            if (!stallTool && now.QuadPart >= stallAt) {
                const std::wstring tool =
                    settings.vdevPath.empty() ? ToolBesideThisProgram(L"krtvdev.exe") : settings.vdevPath;
                stallTool =
                    StartTool(tool, L"fault " + settings.device + L" stall " + std::to_wstring(settings.stallMs));
                report->stalled = true;
                report->stallFrame = s->keptFrames;
                if (!stallTool) {
                    why = "the simulated device's tool could not be started: " + Narrow(tool);
                    code = kExitFailure;
                    break;
                }
            }
            if (settings.ignoreResets && s->resetRequested.exchange(false)) ++report->resetsIgnored;
            if (s->resetRequested.exchange(false)) {
                // As a DAW does: outside the callback, release the driver and
                // bring up a new instance that reads the new settings.
                segments[numSegments - 1].endTick = s->tickCount.load();
                segments[numSegments - 1].endFrame = s->keptFrames;
                segments[numSegments - 1].seconds = Seconds(now.QuadPart - run->startedAt(), freq.QuadPart);
                streamedSeconds += segments[numSegments - 1].seconds;
                threadCpu.Sample();  // before this instance's threads end
                run.reset();
                if (numSegments == kMaxSegments) {
                    why = "the driver asked for a reset " + std::to_string(kMaxSegments) + " times; giving up";
                    code = kExitFailure;
                    break;
                }
                ++report->resets;
                if (settings.progress) printf("\r%-78s\r", "");
                printf("reset requested by the driver: re-creating it\n");
                run = std::make_unique<DriverRun>(entry, settings, s, watchdog);
                code = run->Open(false, &why, report);
                if (code != kExitOk) break;
                segments[numSegments++] = Segment{s->tickCount.load(), 0, s->keptFrames, 0, report->periodMs, 0};
                continue;
            }
            // No callback within 1 s or 10 periods, whichever is longer, of
            // start, or none for that long since the last one.
            const double periodSeconds = report->rate > 0 ? report->bufferFrames / report->rate : 0.01;
            const double silentFor = Seconds(now.QuadPart - s->lastTick.load(), freq.QuadPart);
            if (silentFor > std::max(1.0, 10.0 * periodSeconds)) {
                const bool never = s->tickCount.load() == segments[numSegments - 1].firstTick;
                ASIOError e = run->Stop();
                char buf[200];
                if (e == ASE_NotPresent) {
                    snprintf(
                        buf, sizeof buf,
                        "the device went away: no callback for %.1f s and the driver answers stop with ASE_NotPresent",
                        silentFor);
                    code = kExitDeviceLost;
                } else if (never) {
                    snprintf(buf, sizeof buf,
                             "no callbacks: the driver accepted start but has not called back in %.1f s", silentFor);
                    code = kExitNoCallbacks;
                } else {
                    snprintf(buf, sizeof buf, "no callbacks: they stopped coming, none for %.1f s", silentFor);
                    code = kExitNoCallbacks;
                }
                why = buf;
                break;
            }
            if (settings.progress && now.QuadPart >= nextProgress) {
                printf("\r  %6.1f s  callbacks %-8llu resets %u ", Seconds(now.QuadPart - t0.QuadPart, freq.QuadPart),
                       static_cast<unsigned long long>(s->tickCount.load()), report->resets);
                fflush(stdout);
                nextProgress = now.QuadPart + freq.QuadPart / 4;
            }
            if (now.QuadPart >= endAt) break;
        }
        LARGE_INTEGER end;
        QueryPerformanceCounter(&end);
        if (run && numSegments > 0 && segments[numSegments - 1].endTick == 0) {
            segments[numSegments - 1].seconds = Seconds(end.QuadPart - run->startedAt(), freq.QuadPart);
            streamedSeconds += segments[numSegments - 1].seconds;
            segments[numSegments - 1].endTick = s->tickCount.load();
            segments[numSegments - 1].endFrame = s->keptFrames;
        }
        if (settings.progress) printf("\r%-78s\r", "");
    }
    // While the driver still streams: its threads are alive to be read.
    threadCpu.Sample();
    cpuAfter = ProcessCpuMs();
    deviceSeen = deviceClock.End(&deviceFigures);
    run.reset();
    if (stallTool) {
        DWORD toolCode = 1;
        if (!PumpUntil(stallTool.process.get(), 30000) || !GetExitCodeProcess(stallTool.process.get(), &toolCode) ||
            toolCode != 0) {
            if (code == kExitOk) {
                why = "the simulated device's tool did not make the stall";
                code = kExitFailure;
            }
        }
    }

    // Figures, per driver session so that a reset is not counted as a gap.
    std::vector<SessionIntervals> sessions(numSegments);
    for (size_t g = 0; g < numSegments; ++g) {
        sessions[g].periodMs = segments[g].periodMs;
        sessions[g].seconds = segments[g].seconds;
        for (size_t i = segments[g].firstTick + 1; i < segments[g].endTick; ++i)
            sessions[g].intervalsMs.push_back(Seconds(s->ticks[i] - s->ticks[i - 1], freq.QuadPart) * 1000.0);
    }
    report->secondsStreamed = streamedSeconds;
    report->callbacksReceived = s->tickCount.load();
    report->intervals = ComputeRunIntervalStats(sessions);
    report->overloads = s->overloads.load();
    report->timeInfo = s->usedTimeInfo.load();
    const double periods = ExpectedCallbacks(sessions);
    report->callbacksExpected = static_cast<uint64_t>(std::llround(periods));
    report->cpuMsPerPeriod = periods > 0 ? (cpuAfter - cpuBefore) / periods : 0;
    if (periods > 0) {
        report->driverCpuMsPerPeriod = threadCpu.ComponentMs(Component::Driver) / periods;
        report->deviceCpuMsPerPeriod = threadCpu.ComponentMs(Component::Device) / periods;
        report->hostCpuMsPerPeriod = threadCpu.ComponentMs(Component::Host) / periods;
        report->otherCpuMsPerPeriod = threadCpu.ComponentMs(Component::Other) / periods;
        for (const ModuleCpu& m : threadCpu.ByModule())
            report->cpuByModule.push_back(
                RunReport::ModuleShare{m.module, ComponentName(m.component), m.threads, m.ms / periods});
    }
    report->threadsUnattributed = threadCpu.unreadable();
    report->deviceSeen = deviceSeen;
    if (deviceSeen) {
        report->deviceTicks = deviceFigures.ticks;
        report->deviceLateTicks = deviceFigures.lateTicks;
        report->deviceUnderruns = deviceFigures.underruns;
        report->deviceOverruns = deviceFigures.overruns;
        report->deviceLateP50Us = deviceFigures.lateP50Us;
        report->deviceLateP99Us = deviceFigures.lateP99Us;
        report->deviceLateMaxUs = deviceFigures.lateMaxUs;
    }

    if (settings.verifyLoopback && numSegments > 0) {
        report->loopbackChecked = true;
        for (int k = 0; k < 2; ++k) {
            if (s->kept[k].empty() || report->inputs <= k) continue;
            // Each driver session starts its signal afresh; all must come back
            // exactly. After a reset, the device may first return the end of
            // the last session's signal it still held.
            LoopbackResult total;
            total.signalFound = total.bitExact = total.stretchesExact = true;
            PreviousSession previous;
            for (size_t g = 0; g < numSegments; ++g) {
                LoopbackResult r =
                    CheckLoopback(s->kept[k].data() + segments[g].firstFrame,
                                  segments[g].endFrame - segments[g].firstFrame, k, g > 0 ? &previous : nullptr);
                // Every frame this session played, those after its last
                // counted one included: the next session's firstFrame.
                if (g + 1 < numSegments) previous.outputFrames = segments[g + 1].firstFrame - segments[g].firstFrame;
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
            report->loopback.push_back(total);
        }
    }
    if (!settings.recordPath.empty() && s->keptFrames > 0) {
        std::vector<int16_t> interleaved(s->keptFrames * 2);
        for (size_t i = 0; i < s->keptFrames; ++i) {
            interleaved[2 * i] = s->kept[0][i];
            interleaved[2 * i + 1] = s->kept[1][i];
        }
        if (WriteWav(settings.recordPath, static_cast<uint32_t>(report->rate), 2, interleaved.data(), s->keptFrames)) {
            report->recordPath = Narrow(settings.recordPath);
        } else if (code == kExitOk) {
            why = "the recording could not be written to " + Narrow(settings.recordPath);
            code = kExitFailure;
        }
    }

    if (code == kExitOk) {
        code = ExitCodeFor(*report);
        switch (code) {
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
    } else {
        report->outcome = "FAILED: " + why;
        fprintf(stderr, "krthost: %s\n", why.c_str());
    }
    report->exitCode = code;
    return code;
}

}  // namespace krt::host
