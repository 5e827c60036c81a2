#include "asio_driver/rate_probe.h"

#include "asio_driver/endpoint_stream.h"
#include "asio_driver/krasio.h"

namespace krt {

namespace {

constexpr double kCandidateRates[2] = {44100.0, 48000.0};

bool IsCandidate(uint32_t rate) {
    for (double candidate : kCandidateRates) {
        if (static_cast<uint32_t>(candidate) == rate) return true;
    }
    return false;
}

template <typename Stream>
bool ProbeSide(Stream& stream, const wchar_t* endpointId, uint32_t rate, uint32_t period, uint32_t bits) {
    if (stream.openDevice(endpointId) != kStreamOk) return false;
    const bool passed = stream.activate() == kStreamOk && stream.initialize(rate, period, bits) == kStreamOk;
    stream.release();
    return passed;
}

void DebuggerLine(const wchar_t* line) { OutputDebugStringW(line); }

bool ProbeThroughDriver(void* driver, uint32_t rate) { return static_cast<KRASIO*>(driver)->probeRate(rate); }

const wchar_t* RateLine(uint32_t rate) { return rate == 48000 ? L"--> fs = 48000\n" : L"--> fs = 44100\n"; }

}  // namespace

bool ProbeEndpoints(KRRENDER& render, KRCAPTURE& capture, const wchar_t* renderId, const wchar_t* captureId,
                    uint32_t rate, uint32_t bufferSetting, uint32_t bits) {
    if (!IsCandidate(rate)) return false;
    const uint32_t period = StreamPeriod(bufferSetting);
    const bool captureOk = ProbeSide(capture, captureId, rate, period, bits);
    const bool renderOk = ProbeSide(render, renderId, rate, period, bits);
    return captureOk && renderOk;
}

bool FindOperableRate(uint32_t requested, RateProbe probe, void* context, uint32_t* rate, DebugLineSink sink) {
    sink(L"KRASIO::getOperatableFs()\n");
    uint32_t order[2] = {44100, 48000};
    if (requested == 44100) {
        sink(L"--> req_fs = 44100\n");
    } else if (requested == 48000) {
        sink(L"--> req_fs = 48000\n");
        order[0] = 48000;
        order[1] = 44100;
    } else {
        sink(L"--> req_fs = ???\n");
    }
    for (uint32_t candidate : order) {
        if (probe(context, candidate)) {
            *rate = candidate;
            sink(RateLine(candidate));
            return true;
        }
    }
    return false;
}

bool KRASIO::getOperatableFs(uint32_t* rate, uint32_t requested) {
    return FindOperableRate(requested, &ProbeThroughDriver, this, rate, &DebuggerLine);
}

bool KRASIO::probeRate(uint32_t rate) {
    int index = -1;
    if (!devices.FindSelected(index)) return false;
    const DeviceEntry* entry = devices.GetEntry(static_cast<unsigned int>(index));
    if (entry == nullptr || !render || !capture) return false;
    return ProbeEndpoints(*render, *capture, entry->render_id, entry->capture_id, rate, bufferSetting, bitsPerSample);
}

}  // namespace krt
