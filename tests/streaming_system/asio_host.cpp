#include "asio_host.h"

#include <algorithm>
#include <cstdio>

namespace krt::systest {

namespace {

// ASIO callbacks carry no context: one host at a time.
AsioHost* g_host = nullptr;

const wchar_t kDriverKey[] = L"SOFTWARE\\ASIO\\KORU T Series ASIO";

double Samples(const ASIOSamples& s) { return static_cast<double>(s.hi) * 4294967296.0 + s.lo; }

uint64_t Stamp(const ASIOTimeStamp& t) { return (static_cast<uint64_t>(t.hi) << 32) | t.lo; }

}  // namespace

int16_t Signal(uint64_t frame, int channel) {
    // splitmix64 of the frame and channel: no period a test could run into.
    uint64_t z = frame * 2 + static_cast<uint64_t>(channel) + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<int16_t>(z & 0xFFFF);
}

bool RegisteredDriverClass(CLSID* clsid) {
    wchar_t text[64] = {};
    DWORD bytes = sizeof(text) - sizeof(wchar_t);
    if (RegGetValueW(HKEY_LOCAL_MACHINE, kDriverKey, L"CLSID", RRF_RT_REG_SZ, nullptr, text, &bytes) != ERROR_SUCCESS)
        return false;
    return SUCCEEDED(CLSIDFromString(text, clsid));
}

AsioHost::AsioHost(const Options& options) : options_(options) {
    records_.resize(options_.maxSwitches);
    inputs_.assign(static_cast<size_t>(options_.maxFrames) * 2, 0);
    callbacks.bufferSwitch = &AsioHost::BufferSwitch;
    callbacks.sampleRateDidChange = &AsioHost::SampleRateDidChange;
    callbacks.asioMessage = &AsioHost::AsioMessage;
    callbacks.bufferSwitchTimeInfo = &AsioHost::BufferSwitchTimeInfo;
    g_host = this;
}

AsioHost::~AsioHost() {
    Release();
    g_host = nullptr;
}

HRESULT AsioHost::Create() {
    CLSID clsid;
    if (!RegisteredDriverClass(&clsid)) return REGDB_E_CLASSNOTREG;
    return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid, reinterpret_cast<void**>(asio.GetAddressOf()));
}

bool AsioHost::Init() {
    if (!asio || asio->init(nullptr) != ASIOTrue) return false;
    if (options_.timeCode) asio->future(kAsioEnableTimeCodeRead, nullptr);
    return true;
}

long AsioHost::PreferredSize() {
    long minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    if (asio->getBufferSize(&minSize, &maxSize, &preferred, &granularity) != ASE_OK) return 0;
    return preferred;
}

ASIOError AsioHost::CreateBuffers(bool inputs, bool outputs, long frames) {
    frames_ = frames != 0 ? frames : PreferredSize();
    inputsActive_ = inputs;
    outputsActive_ = outputs;
    infos.clear();
    for (int input = 1; input >= 0; --input) {
        if ((input != 0 && !inputs) || (input == 0 && !outputs)) continue;
        for (long channel = 0; channel < 2; ++channel) {
            ASIOBufferInfo info = {};
            info.isInput = input != 0 ? ASIOTrue : ASIOFalse;
            info.channelNum = channel;
            infos.push_back(info);
        }
    }
    switchCount_ = 0;
    return asio->createBuffers(infos.data(), static_cast<long>(infos.size()), frames_, &callbacks);
}

ASIOError AsioHost::CreateBuffersRaw(ASIOBufferInfo* list, long count, long frames, ASIOCallbacks* given) {
    return asio->createBuffers(list, count, frames, given);
}

void AsioHost::Release() {
    if (!asio) return;
    asio->stop();
    asio->disposeBuffers();
    asio.Reset();
}

void AsioHost::ResetRecording() {
    switchCount_ = 0;
    std::fill(inputs_.begin(), inputs_.end(), static_cast<int16_t>(0));
}

bool AsioHost::WaitSwitches(uint32_t n, DWORD timeoutMs) const {
    const DWORD begin = GetTickCount();
    while (switchCount_.load() < n) {
        if (GetTickCount() - begin > timeoutMs) return false;
        Sleep(5);
    }
    return true;
}

uint32_t AsioHost::recorded() const {
    return std::min<uint32_t>(switchCount_.load(), static_cast<uint32_t>(records_.size()));
}

uint64_t AsioHost::inputFrames() const {
    const uint64_t all = static_cast<uint64_t>(switchCount_.load()) * static_cast<uint64_t>(frames_);
    return std::min<uint64_t>(all, inputs_.size() / 2);
}

double AsioHost::JitterMs(double rate) const {
    const uint32_t n = recorded();
    if (n < 2 || rate <= 0.0) return 0.0;
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    const double periodMs = 1000.0 * static_cast<double>(frames_) / rate;
    double low = 0.0, high = 0.0;
    for (uint32_t i = 1; i < n; ++i) {
        const double elapsedMs =
            1000.0 * static_cast<double>(records_[i].qpc - records_[0].qpc) / static_cast<double>(frequency.QuadPart);
        const double lateness = elapsedMs - periodMs * i;
        low = std::min(low, lateness);
        high = std::max(high, lateness);
    }
    return high - low;
}

std::string AsioHost::CheckSequence() const {
    char text[200];
    const uint32_t n = recorded();
    for (uint32_t i = 0; i < n; ++i) {
        const SwitchRecord& r = records_[i];
        const long index = static_cast<long>(i % 2);
        const double position = static_cast<double>(i) * static_cast<double>(frames_);
        if (r.index != index || r.position != position || r.direct != ASIOTrue) {
            snprintf(text, sizeof(text), "switch %u: index %ld at position %.0f (direct %ld), expected index %ld at %.0f",
                     i, r.index, r.position, r.direct, index, position);
            return text;
        }
    }
    return std::string();
}

void AsioHost::Switch(long index, ASIOBool direct, SwitchRecord record) {
    const uint32_t k = switchCount_.load();
    if (k == 0 && onFirstSwitch) onFirstSwitch();
    record.index = index;
    record.direct = direct;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    record.qpc = now.QuadPart;
    if (k < records_.size()) records_[k] = record;
    const size_t half = static_cast<size_t>(index == 0 ? 0 : 1);
    const uint64_t first = static_cast<uint64_t>(k) * static_cast<uint64_t>(frames_);
    for (const ASIOBufferInfo& info : infos) {
        auto* samples = static_cast<int16_t*>(info.buffers[half]);
        const int channel = static_cast<int>(info.channelNum);
        if (info.isInput != ASIOFalse) {
            for (long i = 0; i < frames_; ++i) {
                const uint64_t at = (first + static_cast<uint64_t>(i)) * 2 + static_cast<uint64_t>(channel);
                if (at < inputs_.size()) inputs_[at] = samples[i];
            }
        } else {
            for (long i = 0; i < frames_; ++i) samples[i] = Signal(first + static_cast<uint64_t>(i), channel);
        }
    }
    switchCount_.store(k + 1);
    if (outputsActive_ && options_.callOutputReady) asio->outputReady();
}

void AsioHost::BufferSwitch(long index, ASIOBool direct) {
    AsioHost* h = g_host;
    if (h == nullptr) return;
    ++h->bufferSwitchCalls;
    SwitchRecord r;
    ASIOSamples position = {};
    ASIOTimeStamp stamp = {};
    if (h->asio->getSamplePosition(&position, &stamp) == ASE_OK) {
        r.position = Samples(position);
        r.systemTime = Stamp(stamp);
    }
    h->Switch(index, direct, r);
}

ASIOTime* AsioHost::BufferSwitchTimeInfo(ASIOTime* time, long index, ASIOBool direct) {
    AsioHost* h = g_host;
    if (h == nullptr || time == nullptr) return nullptr;
    ++h->timeInfoCalls;
    SwitchRecord r;
    r.timeInfo = true;
    r.position = Samples(time->timeInfo.samplePosition);
    r.positionLow = time->timeInfo.samplePosition.lo;
    r.systemTime = Stamp(time->timeInfo.systemTime);
    r.infoFlags = time->timeInfo.flags;
    r.infoRate = time->timeInfo.sampleRate;
    r.timeCodeLow = time->timeCode.timeCodeSamples.lo;
    r.timeCodeHigh = time->timeCode.timeCodeSamples.hi;
    r.timeCodeFlags = time->timeCode.flags;
    h->Switch(index, direct, r);
    return nullptr;
}

void AsioHost::SampleRateDidChange(ASIOSampleRate rate) {
    AsioHost* h = g_host;
    if (h == nullptr) return;
    h->lastRate = rate;
    ++h->rateChanges;
}

long AsioHost::AsioMessage(long selector, long value, void*, double*) {
    AsioHost* h = g_host;
    if (h == nullptr) return 0;
    switch (selector) {
        case kAsioSelectorSupported:
            return value == kAsioResetRequest || value == kAsioSupportsTimeInfo ? 1 : 0;
        case kAsioSupportsTimeInfo:
            return h->options_.timeInfo ? 1 : 0;
        case kAsioResetRequest:
            ++h->resetRequests;
            return 1;
        default:
            return 0;
    }
}

}  // namespace krt::systest
