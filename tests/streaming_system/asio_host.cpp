#include "asio_host.h"

#include "shared/product.h"
#include "tests/support/wait.h"
#include "tools/asio_host/asio_samples.h"
#include "tools/asio_host/asio_session.h"
#include "tools/asio_host/driver_registry.h"
#include "tools/asio_host/test_signal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace krt::test {

namespace {

// ASIO callbacks carry no context: one host at a time.
AsioHost* g_host = nullptr;

}  // namespace

bool RegisteredDriverClass(CLSID* clsid) {
    const std::vector<krt::host::DriverEntry> drivers = krt::host::ListAsioDrivers();
    const krt::host::DriverEntry* entry = krt::host::FindDriver(drivers, krt::kDriverRegistrationName);
    if (entry == nullptr || !entry->clsidValid) return false;
    *clsid = entry->clsid;
    return true;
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
    asio.Reset();
    return krt::host::CreateAsioDriver(clsid, asio.GetAddressOf());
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
    return krt::test::WaitUntil([&] { return switchCount_.load() >= n; }, timeoutMs, 5);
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

double AsioHost::LongestGapMs() const {
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    int64_t longest = 0;
    for (uint32_t i = 1; i < recorded(); ++i) longest = std::max(longest, records_[i].qpc - records_[i - 1].qpc);
    return 1000.0 * static_cast<double>(longest) / static_cast<double>(frequency.QuadPart);
}

std::string AsioHost::CheckSequence(bool framesLost) const {
    char text[200];
    const uint32_t n = recorded();
    const double buffer = static_cast<double>(frames_);
    double position = 0;
    for (uint32_t i = 0; i < n; ++i) {
        const SwitchRecord& r = records_[i];
        const long index = static_cast<long>(i % 2);
        // A jump by what was lost: whole buffers on from the one expected.
        if (framesLost && r.position > position && std::fmod(r.position - position, buffer) == 0) position = r.position;
        if (r.index != index || r.position != position || r.direct != ASIOTrue) {
            snprintf(text, sizeof(text),
                     "switch %u: index %ld at position %.0f (direct %ld), expected index %ld at %.0f", i, r.index,
                     r.position, r.direct, index, position);
            return text;
        }
        position += buffer;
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
            for (long i = 0; i < frames_; ++i)
                samples[i] = krt::host::PrbsSample(first + static_cast<uint64_t>(i), channel);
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
        r.position = krt::host::ToDouble(position);
        r.systemTime = krt::host::ToUint64(stamp);
    }
    h->Switch(index, direct, r);
}

ASIOTime* AsioHost::BufferSwitchTimeInfo(ASIOTime* time, long index, ASIOBool direct) {
    AsioHost* h = g_host;
    if (h == nullptr || time == nullptr) return nullptr;
    ++h->timeInfoCalls;
    SwitchRecord r;
    r.timeInfo = true;
    r.position = krt::host::ToDouble(time->timeInfo.samplePosition);
    r.positionLow = time->timeInfo.samplePosition.lo;
    r.systemTime = krt::host::ToUint64(time->timeInfo.systemTime);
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

}  // namespace krt::test
