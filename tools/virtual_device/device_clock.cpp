#include "tools/virtual_device/device_clock.h"

#include <audioclient.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <iterator>

namespace krt::vdev {

namespace {

constexpr uint64_t kRingFrames = 1u << 16;  // > 1 s at 48 kHz: room for the delay and a packet
constexpr double kTwoPi = 6.283185307179586;

int64_t Qpc() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

// Wine's waits on kernel objects go through its server and wake a
// millisecond or more late; its NtDelayExecution sleeps in the calling
// thread with microsecond resolution. The clock sleeps precisely through a
// period and waits on its events only for the coarse part of long waits
// (PlanSleep).
using NtDelayExecutionFn = LONG(WINAPI*)(BOOLEAN alertable, const LARGE_INTEGER* interval);

NtDelayExecutionFn PreciseSleep() {
    static const NtDelayExecutionFn fn = [] {
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        return ntdll != nullptr ? reinterpret_cast<NtDelayExecutionFn>(
                                      reinterpret_cast<void*>(GetProcAddress(ntdll, "NtDelayExecution")))
                                : nullptr;
    }();
    return fn;
}

// Windows 10 1607 and later, and Wine; elsewhere the thread stays unnamed.
void NameThisThread(const wchar_t* name) {
    using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);
    HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    const auto fn = kernel32 != nullptr ? reinterpret_cast<SetThreadDescriptionFn>(
                                              reinterpret_cast<void*>(GetProcAddress(kernel32, "SetThreadDescription")))
                                        : nullptr;
    if (fn != nullptr) fn(GetCurrentThread(), name);
}

// The process's table of clock counters (see clock_stats.h), made by the
// first clock and kept while the module is loaded.
class ClockTableOwner {
public:
    ClockTableOwner() {
        section_.reset(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(ClockTable),
                                          ClockTableName(GetCurrentProcessId()).c_str()));
        if (!section_) return;
        // A section that already existed is ours too (same name, same
        // process): another copy of this module made it.
        table_ = static_cast<ClockTable*>(MapViewOfFile(section_.get(), FILE_MAP_WRITE, 0, 0, sizeof(ClockTable)));
        if (table_ == nullptr) return;
        table_->entries = kClockTableEntries;
        table_->magic.store(kClockTableMagic, std::memory_order_release);
    }
    ~ClockTableOwner() {
        if (table_ != nullptr) UnmapViewOfFile(table_);
    }
    ClockTableOwner(const ClockTableOwner&) = delete;
    ClockTableOwner& operator=(const ClockTableOwner&) = delete;

    ClockCounters* Claim() {
        if (table_ == nullptr) return nullptr;
        for (auto& c : table_->clock) {
            uint32_t free = 0;
            if (c.used.compare_exchange_strong(free, 1)) {
                // A freed entry keeps its old counts until it is cleared here.
                c.device[0] = L'\0';
                c.renderTicks = c.captureTicks = c.underruns = c.overruns = c.lateTicks = c.lateMaxUs = 0;
                for (auto& b : c.late) b.store(0, std::memory_order_relaxed);
                return &c;
            }
        }
        return nullptr;
    }
    static void Release(ClockCounters* c) { c->used.store(0, std::memory_order_release); }

private:
    UniqueHandle section_;
    ClockTable* table_ = nullptr;
};

ClockTableOwner& Table() {
    static ClockTableOwner owner;
    return owner;
}

// Waits longer than this go to the clock's events first (no stream period is
// that long while a device streams at the lengths hosts use); they end this far
// before the tick, since a server wait may wake milliseconds late on a busy
// machine.
constexpr int64_t kEventWaitAboveMs = 50;
constexpr int64_t kEventLeadMs = 5;

}  // namespace

// Three counts of the counter's units, each named by both callers: a type
// apiece would be heavier than the mistake it guards against.
// NOLINTNEXTLINE(bugprone-easily-swappable-parameters)
SleepPlan PlanSleep(int64_t wait, int64_t qpcFrequency, int64_t oversleep) {
    const int64_t ms = qpcFrequency / 1000;
    SleepPlan plan;
    if (wait > kEventWaitAboveMs * ms) plan.eventWaitMs = wait / ms - kEventLeadMs;
    // The yield's cost is bounded: beyond a quarter millisecond of overshoot
    // the machine is too busy for any margin to keep the tick on time.
    plan.margin = std::min(std::max<int64_t>(oversleep, 0) + ms / 40, ms / 4);  // + 25 µs
    return plan;
}

int64_t NextPiece(int64_t left, int64_t qpcFrequency) {
    const int64_t ms = qpcFrequency / 1000;
    return left > ms ? left - ms : left;
}

StreamCore::StreamCore(bool isCapture, DWORD streamRate, uint32_t bufferFrames)
    : capture(isCapture), rate(streamRate), frames(bufferFrames) {
    if (capture) {
        packets.assign(static_cast<size_t>(frames) * 4, 0);
    } else {
        renderBuffer.assign(static_cast<size_t>(frames) * 2, 0);
    }
}

StreamCore::~StreamCore() { StopSink(); }

void StreamCore::StartSink(const std::wstring& path) {
    if (sinkThread.joinable() || !wavWriter.Open(path, rate)) return;
    sinkRing.assign(static_cast<size_t>(rate) * 4 * 2, 0);  // four seconds
    sinkStop.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    sinkThread = std::thread([this] {
        const uint64_t capacity = sinkRing.size() / 2;
        for (bool last = false; !last;) {
            last = WaitForSingleObject(sinkStop.get(), 20) == WAIT_OBJECT_0;
            uint64_t end = sinkWritten.load(std::memory_order_acquire);
            uint64_t pos = sinkRead.load(std::memory_order_relaxed);
            while (pos < end) {
                uint64_t at = pos % capacity;
                uint64_t n = std::min<uint64_t>(end - pos, capacity - at);
                wavWriter.Write(sinkRing.data() + at * 2, static_cast<size_t>(n));
                pos += n;
            }
            sinkRead.store(pos, std::memory_order_release);
        }
        wavWriter.Close();
    });
}

void StreamCore::StopSink() {
    if (!sinkThread.joinable()) return;
    SetEvent(sinkStop.get());
    sinkThread.join();
}

DeviceClock::DeviceClock()
    : ring_(kRingFrames * 2, 0),
      wake_(CreateEventW(nullptr, FALSE, FALSE, nullptr)),
      stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    qpcFreq_ = f.QuadPart > 0 ? f.QuadPart : 1;
    epoch_ = Qpc();
    oversleep_ = qpcFreq_ / 10000;  // 100 µs until the first sleeps tell
    published_ = Table().Claim();
    if (published_ == nullptr) {
        own_ = std::make_unique<ClockCounters>();
        published_ = own_.get();
    }
}

DeviceClock::~DeviceClock() {
    stopping_.store(true, std::memory_order_release);
    SetEvent(stop_.get());
    if (thread_) WaitForSingleObject(thread_.get(), INFINITE);
    if (!own_) ClockTableOwner::Release(published_);
}

DWORD WINAPI DeviceClock::ThreadMain(void* self) {
    static_cast<DeviceClock*>(self)->Run();
    return 0;
}

void DeviceClock::Configure(const DeviceConfig& config) {
    std::shared_ptr<const std::vector<int16_t>> wav;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const size_t n = std::min(config.id.size(), std::size(published_->device) - 1);
        std::copy(config.id.begin(), config.id.begin() + static_cast<std::ptrdiff_t>(n), published_->device);
        published_->device[n] = L'\0';
        if (config.captureSource != CaptureSource::WavLoop) {
            config_ = config;
            return;
        }
    }
    // Read the file outside the clock's lock; a file that cannot be used
    // leaves the capture source silent.
    auto samples = std::make_shared<std::vector<int16_t>>();
    DWORD rate = 0;
    if (wav::LoadWav(config.captureWav, samples.get(), &rate, nullptr)) wav = samples;
    std::lock_guard<std::mutex> lock(mutex_);
    config_ = config;
    for (auto& slot : slots_) {
        if (slot && slot->capture) {
            slot->wav = wav;
            slot->wavPos = 0;
        }
    }
    captureWav_ = wav;
}

uint64_t DeviceClock::FrameAt(int64_t qpc, DWORD rate) const {
    int64_t d = qpc - epoch_;
    if (d < 0) d = 0;
    // ceil: a stream starts on the next whole frame
    return static_cast<uint64_t>((static_cast<long double>(d) * rate + qpcFreq_ - 1) / qpcFreq_);
}

int64_t DeviceClock::QpcAt(uint64_t frame, DWORD rate) const {
    return epoch_ + static_cast<int64_t>(static_cast<long double>(frame) * qpcFreq_ / rate);
}

void DeviceClock::Start(const std::shared_ptr<StreamCore>& stream) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stream->startFrame = FrameAt(Qpc(), stream->rate);
        stream->tick = stream->capture ? 1 : 0;
        if (stream->capture) {
            stream->wav = captureWav_;
            stream->wavPos = 0;
            stats_.captureStartFrame = stream->startFrame;
        } else {
            stats_.renderStartFrame = stream->startFrame;
        }
        slots_[stream->capture ? 1 : 0] = stream;
        stream->running.store(true, std::memory_order_release);
        // A render stream's first period begins now. Its tick is made here,
        // not by the clock's thread, which may be in the middle of a precise
        // sleep toward the other stream's next tick and would see the new
        // stream only after it (its due time is this frame, less than a frame
        // ahead). A stalled clock makes it when the stall ends.
        if (!stream->capture && Qpc() >= stallUntil_) Tick(*stream, QpcAt(stream->startFrame, stream->rate));
        kick_.store(true, std::memory_order_release);
        if (!thread_) thread_.reset(CreateThread(nullptr, 0, &DeviceClock::ThreadMain, this, 0, nullptr));
    }
    SetEvent(wake_.get());
}

void DeviceClock::Stop(const std::shared_ptr<StreamCore>& stream) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& slot = slots_[stream->capture ? 1 : 0];
    if (slot == stream) slot.reset();
    stream->running.store(false, std::memory_order_release);
}

void DeviceClock::Stall(uint32_t ms) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stallUntil_ = Qpc() + static_cast<int64_t>(ms) * qpcFreq_ / 1000;
        kick_.store(true, std::memory_order_release);
    }
    SetEvent(wake_.get());
}

DeviceStats DeviceClock::Stats() {
    std::lock_guard<std::mutex> lock(mutex_);
    DeviceStats stats = stats_;
    ClockFigures late = Difference(ClockSnapshot(), Snapshot(*published_));
    stats.lateTicks = late.lateTicks;
    stats.lateP50Us = late.lateP50Us;
    stats.lateP99Us = late.lateP99Us;
    stats.lateMaxUs = published_->lateMaxUs.load(std::memory_order_relaxed);
    return stats;
}

void DeviceClock::CountTick(StreamCore& s, int64_t dueQpc) {
    // Measured when the tick begins: what the clock itself keeps. Setting
    // the stream's event and the application's wake-up add the platform's
    // signalling time on top (docs/latency-budget.md).
    const int64_t late = Qpc() - dueQpc;
    const uint64_t us = late > 0 ? static_cast<uint64_t>(late * 1000000 / qpcFreq_) : 0;
    ClockCounters& c = *published_;
    (s.capture ? c.captureTicks : c.renderTicks).fetch_add(1, std::memory_order_relaxed);
    c.late[LateBucket(us)].fetch_add(1, std::memory_order_relaxed);
    if (us > kLateTickMicroseconds) c.lateTicks.fetch_add(1, std::memory_order_relaxed);
    if (us > c.lateMaxUs.load(std::memory_order_relaxed)) c.lateMaxUs.store(us, std::memory_order_relaxed);
}

bool DeviceClock::SleepUntil(int64_t due) {
    const int64_t ms = qpcFreq_ / 1000;
    int64_t now = Qpc();
    const SleepPlan plan = PlanSleep(due - now, qpcFreq_, oversleep_);
    if (plan.eventWaitMs > 0) {
        HANDLE handles[2] = {stop_.get(), wake_.get()};
        if (WaitForMultipleObjects(2, handles, FALSE, static_cast<DWORD>(plan.eventWaitMs)) != WAIT_TIMEOUT) {
            kick_.store(false, std::memory_order_release);
            return true;
        }
        now = Qpc();
    }
    // Sleep precisely to just before the tick, by as much as the last
    // millisecond's sleeps have been overshooting lately, then give the
    // processor away until it is due (NextPiece). A stream that starts
    // meanwhile makes its own first tick (Start); a stall or the clock's end
    // is seen when a piece ends.
    const NtDelayExecutionFn sleep = PreciseSleep();
    if (sleep != nullptr) {
        const int64_t target = due - plan.margin;
        while (target - now > 0) {
            const int64_t piece = NextPiece(target - now, qpcFreq_);
            LARGE_INTEGER interval;
            interval.QuadPart = -(piece * 10000000 / qpcFreq_);  // relative, 100 ns units
            sleep(FALSE, &interval);
            const int64_t was = now;
            now = Qpc();
            const int64_t over = now - (was + piece);
            // Smoothed over about eight ticks; a single long one (the
            // machine was busy) is capped so it does not make every later
            // tick yield longer.
            if (piece <= ms) oversleep_ += (std::max<int64_t>(0, std::min(over, ms)) - oversleep_) / 8;
            if (kick_.exchange(false, std::memory_order_acq_rel) || stopping_.load(std::memory_order_acquire))
                return true;
        }
    } else if (due - now > ms) {
        Sleep(static_cast<DWORD>((due - now) / ms - 1));
    }
    while (Qpc() < due) {
        if (stopping_.load(std::memory_order_acquire)) return true;
        SwitchToThread();
    }
    return false;
}

void DeviceClock::Run() {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    NameThisThread(kClockThreadName);
    HANDLE handles[2] = {stop_.get(), wake_.get()};
    for (;;) {
        int64_t due = INT64_MAX;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (;;) {
                // The earliest due tick of the running streams; render first
                // on a tie, so that what it plays is there for loopback.
                StreamCore* next = nullptr;
                int64_t nextQpc = INT64_MAX;
                for (auto& slot : slots_) {
                    StreamCore* s = slot.get();
                    if (s == nullptr || s->invalidated.load(std::memory_order_acquire)) continue;
                    int64_t t = QpcAt(s->startFrame + s->tick * s->frames, s->rate);
                    if (t < nextQpc) {
                        nextQpc = t;
                        next = s;
                    }
                }
                if (next == nullptr) break;
                // A late clock holds back every second event; a stalled one all of them.
                if (config_.lateMs != 0 && (next->tick & 1) != 0)
                    nextQpc += static_cast<int64_t>(config_.lateMs) * qpcFreq_ / 1000;
                if (nextQpc < stallUntil_) nextQpc = stallUntil_;
                if (nextQpc > Qpc()) {
                    due = nextQpc;
                    break;
                }
                Tick(*next, nextQpc);
            }
        }
        if (due == INT64_MAX) {
            if (WaitForMultipleObjects(2, handles, FALSE, INFINITE) == WAIT_OBJECT_0) return;
            continue;
        }
        SleepUntil(due);
        if (stopping_.load(std::memory_order_acquire)) return;
    }
}

void DeviceClock::Tick(StreamCore& s, int64_t dueQpc) {
    CountTick(s, dueQpc);
    if (s.capture) {
        TickCapture(s, dueQpc);
    } else {
        TickRender(s, dueQpc);
    }
    published_->underruns.store(stats_.renderUnderruns, std::memory_order_relaxed);
    published_->overruns.store(stats_.captureOverruns, std::memory_order_relaxed);
}

void DeviceClock::RingPut(uint64_t frame, const int16_t* samples, uint64_t count) {
    // In at most two pieces (the ring's end, then its start), each one copy.
    while (count > 0) {
        const uint64_t at = frame % kRingFrames;
        const uint64_t n = std::min(count, kRingFrames - at);
        int16_t* to = ring_.data() + at * 2;
        if (samples != nullptr) {
            std::memcpy(to, samples, static_cast<size_t>(n) * 4);
            samples += n * 2;
        } else {
            std::memset(to, 0, static_cast<size_t>(n) * 4);
        }
        frame += n;
        count -= n;
    }
}

void DeviceClock::RingWrite(uint64_t frame, const int16_t* samples, uint32_t count, DWORD rate) {
    if (rate != ringRate_) {
        // Frames of another rate are no past of this stream: forget them, or
        // a capture right after the first render tick reads them as played.
        std::fill(ring_.begin(), ring_.end(), static_cast<int16_t>(0));
        ringRate_ = rate;
        ringEnd_ = frame;
    }
    if (frame > ringEnd_) {
        const uint64_t gap = std::min<uint64_t>(frame - ringEnd_, kRingFrames);
        RingPut(frame - gap, nullptr, gap);
    }
    RingPut(frame, samples, count);
    if (frame + count > ringEnd_) ringEnd_ = frame + count;
}

void DeviceClock::RingRead(uint64_t frame, int16_t* out, uint32_t count, DWORD rate) {
    // What the ring knows: the kRingFrames frames before ringEnd_, at this
    // rate; silence before and after.
    const uint64_t end = frame + count;
    uint64_t knownFrom = 0, knownTo = 0;
    if (rate == ringRate_) {
        knownFrom = std::max(frame, ringEnd_ > kRingFrames ? ringEnd_ - kRingFrames : 0);
        knownTo = std::min(end, ringEnd_);
    }
    if (knownFrom >= knownTo) {
        std::memset(out, 0, static_cast<size_t>(count) * 4);
        return;
    }
    std::memset(out, 0, static_cast<size_t>(knownFrom - frame) * 4);
    for (uint64_t f = knownFrom; f < knownTo;) {
        const uint64_t at = f % kRingFrames;
        const uint64_t n = std::min(knownTo - f, kRingFrames - at);
        std::memcpy(out + (f - frame) * 2, ring_.data() + at * 2, static_cast<size_t>(n) * 4);
        f += n;
    }
    std::memset(out + (knownTo - frame) * 2, 0, static_cast<size_t>(end - knownTo) * 4);
}

void DeviceClock::FillSource(StreamCore& s, uint64_t first, int16_t* out) {
    const uint32_t n = s.frames;
    switch (config_.captureSource) {
        case CaptureSource::Silence:
            std::memset(out, 0, static_cast<size_t>(n) * 4);
            break;
        case CaptureSource::Sine: {
            const double amplitude = config_.sineLevel * 32767.0;
            const double step = config_.sineHz / s.rate;
            for (uint32_t i = 0; i < n; ++i) {
                double cycles = std::fmod(static_cast<double>(first + i) * step, 1.0);
                auto v = static_cast<int16_t>(std::lround(amplitude * std::sin(kTwoPi * cycles)));
                out[size_t{2} * i] = v;
                out[size_t{2} * i + 1] = v;
            }
            break;
        }
        case CaptureSource::WavLoop: {
            const std::vector<int16_t>* wav = s.wav.get();
            if (wav == nullptr || wav->size() < 2) {
                std::memset(out, 0, static_cast<size_t>(n) * 4);
                break;
            }
            const size_t frames = wav->size() / 2;
            for (uint32_t i = 0; i < n; ++i) {
                out[size_t{2} * i] = (*wav)[s.wavPos * 2];
                out[size_t{2} * i + 1] = (*wav)[s.wavPos * 2 + 1];
                if (++s.wavPos >= frames) s.wavPos = 0;
            }
            break;
        }
        case CaptureSource::Loopback: {
            const uint64_t delay = config_.loopbackDelay == kLoopbackDelayDevice ? DeviceLoopbackDelay(s.rate, s.frames)
                                                                                 : config_.loopbackDelay;
            uint32_t lead = 0;  // frames that would come from before the device's time began
            if (first < delay) lead = static_cast<uint32_t>(std::min<uint64_t>(delay - first, n));
            std::memset(out, 0, static_cast<size_t>(lead) * 4);
            if (lead < n) RingRead(first + lead - delay, out + size_t{2} * lead, n - lead, s.rate);
            break;
        }
    }
}

void DeviceClock::TickRender(StreamCore& s, int64_t) {
    const uint64_t frame = s.startFrame + s.tick * s.frames;
    const bool queued = s.renderQueued.load(std::memory_order_acquire);
    const int16_t* played = queued && !s.renderSilent.load(std::memory_order_relaxed) ? s.renderBuffer.data() : nullptr;
    if (!queued) {
        s.underruns.fetch_add(1, std::memory_order_relaxed);
        ++stats_.renderUnderruns;
    }
    RingWrite(frame, played, s.frames, s.rate);
    if (!s.sinkRing.empty()) {
        const uint64_t capacity = s.sinkRing.size() / 2;
        uint64_t w = s.sinkWritten.load(std::memory_order_relaxed);
        if (w + s.frames - s.sinkRead.load(std::memory_order_acquire) > capacity) {
            s.sinkDropped.fetch_add(s.frames, std::memory_order_relaxed);
        } else {
            for (uint32_t i = 0; i < s.frames; ++i) {
                uint64_t at = ((w + i) % capacity) * 2;
                s.sinkRing[at] = played != nullptr ? played[size_t{2} * i] : int16_t{0};
                s.sinkRing[at + 1] = played != nullptr ? played[size_t{2} * i + 1] : int16_t{0};
            }
            s.sinkWritten.store(w + s.frames, std::memory_order_release);
        }
    }
    if (queued) s.renderQueued.store(false, std::memory_order_release);
    ++s.tick;
    s.ticks.fetch_add(1, std::memory_order_relaxed);
    ++stats_.renderTicks;
    SetEvent(s.event.get());
}

void DeviceClock::TickCapture(StreamCore& s, int64_t tickQpc) {
    const uint64_t end = s.startFrame + s.tick * s.frames;
    const uint64_t first = end - s.frames;
    const uint64_t h = s.head.load(std::memory_order_acquire);
    const uint64_t t = s.tail.load(std::memory_order_relaxed);
    if (t - h >= 2) {
        // The application has not taken the last two packets: this one is lost.
        s.overruns.fetch_add(1, std::memory_order_relaxed);
        ++stats_.captureOverruns;
        s.discontinuity = true;
        if (config_.captureSource == CaptureSource::WavLoop && s.wav && !s.wav->empty())
            s.wavPos = (s.wavPos + s.frames) % (s.wav->size() / 2);
    } else {
        const unsigned slot = static_cast<unsigned>(t & 1);
        FillSource(s, first, s.packets.data() + static_cast<size_t>(slot) * s.frames * 2);
        uint32_t flags = 0;
        if (config_.captureSilentFlag) flags |= AUDCLNT_BUFFERFLAGS_SILENT;
        if (s.discontinuity) flags |= AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY;
        s.discontinuity = false;
        s.packetFlags[slot] = flags;
        s.packetPosition[slot] = (s.tick - 1) * s.frames;
        s.packetQpc[slot] = static_cast<uint64_t>(static_cast<long double>(QpcAt(first, s.rate)) * 10000000 / qpcFreq_);
        s.tail.store(t + 1, std::memory_order_release);
    }
    (void)tickQpc;
    ++s.tick;
    s.ticks.fetch_add(1, std::memory_order_relaxed);
    ++stats_.captureTicks;
    SetEvent(s.event.get());
}

}  // namespace krt::vdev
