#include "tools/virtual_device/device_clock.h"

#include <audioclient.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace krt::vdev {

namespace {

constexpr uint64_t kRingFrames = 1u << 16;  // > 1 s at 48 kHz: room for the delay and a packet
constexpr double kTwoPi = 6.283185307179586;

int64_t Qpc() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return t.QuadPart;
}

}  // namespace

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
}

DeviceClock::~DeviceClock() {
    SetEvent(stop_.get());
    if (thread_.joinable()) thread_.join();
}

void DeviceClock::Configure(const DeviceConfig& config) {
    std::shared_ptr<const std::vector<int16_t>> wav;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (config.captureSource != CaptureSource::WavLoop) {
            config_ = config;
            return;
        }
    }
    // Read the file outside the clock's lock; a file that cannot be used
    // leaves the capture source silent.
    auto samples = std::make_shared<std::vector<int16_t>>();
    DWORD rate = 0;
    if (LoadWav(config.captureWav, samples.get(), &rate, nullptr)) wav = samples;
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
        if (!thread_.joinable()) thread_ = std::thread(&DeviceClock::Run, this);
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
    }
    SetEvent(wake_.get());
}

DeviceStats DeviceClock::Stats() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
}

void DeviceClock::Run() {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    HANDLE handles[2] = {stop_.get(), wake_.get()};
    for (;;) {
        DWORD waitMs = INFINITE;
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
                int64_t now = Qpc();
                if (nextQpc > now) {
                    waitMs = static_cast<DWORD>((nextQpc - now) * 1000 / qpcFreq_ + 1);
                    break;
                }
                if (next->capture) {
                    TickCapture(*next, nextQpc);
                } else {
                    TickRender(*next, nextQpc);
                }
            }
        }
        if (WaitForMultipleObjects(2, handles, FALSE, waitMs) == WAIT_OBJECT_0) return;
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
        uint64_t gap = frame - ringEnd_;
        if (gap > kRingFrames) gap = kRingFrames;
        for (uint64_t f = frame - gap; f < frame; ++f) {
            ring_[(f % kRingFrames) * 2] = 0;
            ring_[(f % kRingFrames) * 2 + 1] = 0;
        }
    }
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t at = ((frame + i) % kRingFrames) * 2;
        ring_[at] = samples != nullptr ? samples[2 * i] : 0;
        ring_[at + 1] = samples != nullptr ? samples[2 * i + 1] : 0;
    }
    if (frame + count > ringEnd_) ringEnd_ = frame + count;
}

void DeviceClock::RingRead(uint64_t frame, int16_t* out, uint32_t count, DWORD rate) {
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t f = frame + i;
        bool known = rate == ringRate_ && f < ringEnd_ && f + kRingFrames >= ringEnd_;
        out[2 * i] = known ? ring_[(f % kRingFrames) * 2] : 0;
        out[2 * i + 1] = known ? ring_[(f % kRingFrames) * 2 + 1] : 0;
    }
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
            out[2 * i] = v;
            out[2 * i + 1] = v;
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
            out[2 * i] = (*wav)[s.wavPos * 2];
            out[2 * i + 1] = (*wav)[s.wavPos * 2 + 1];
            if (++s.wavPos >= frames) s.wavPos = 0;
        }
        break;
    }
    case CaptureSource::Loopback: {
        const uint64_t delay = config_.loopbackDelay;
        uint32_t lead = 0;  // frames that would come from before the device's time began
        if (first < delay) lead = static_cast<uint32_t>(std::min<uint64_t>(delay - first, n));
        std::memset(out, 0, static_cast<size_t>(lead) * 4);
        if (lead < n) RingRead(first + lead - delay, out + 2 * lead, n - lead, s.rate);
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
                s.sinkRing[at] = played != nullptr ? played[2 * i] : 0;
                s.sinkRing[at + 1] = played != nullptr ? played[2 * i + 1] : 0;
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
        s.packetQpc[slot] = static_cast<uint64_t>(
            static_cast<long double>(QpcAt(first, s.rate)) * 10000000 / qpcFreq_);
        s.tail.store(t + 1, std::memory_order_release);
    }
    (void)tickQpc;
    ++s.tick;
    s.ticks.fetch_add(1, std::memory_order_relaxed);
    ++stats_.captureTicks;
    SetEvent(s.event.get());
}

}  // namespace krt::vdev
