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
    if (FAILED(stream.openDevice(endpointId))) return false;
    // An endpoint that wants its period aligned has taken the format; the
    // period is aligned when the streams are opened for the host's length.
    bool passed = SUCCEEDED(stream.activate());
    if (passed) {
        const HRESULT hr = stream.initialize(rate, period, bits);
        passed = SUCCEEDED(hr) || hr == AUDCLNT_E_BUFFER_SIZE_NOT_ALIGNED;
    }
    stream.release();
    return passed;
}

void DebuggerLine(const wchar_t* line) { OutputDebugStringW(line); }

// What a probe needs besides the rate: the streams it may open, the selected
// device's endpoints (none: nothing can be probed) and the driver's settings.
struct ProbeContext {
    KRRENDER* render;
    KRCAPTURE* capture;
    const DeviceEntry* entry;
    uint32_t bufferSetting;
    uint32_t bits;
};

bool ProbeThroughDriver(void* context, uint32_t rate) {
    const auto* c = static_cast<const ProbeContext*>(context);
    if (c->entry == nullptr) return false;
    return ProbeEndpoints(*c->render, *c->capture, c->entry->render_id, c->entry->capture_id, rate, c->bufferSetting,
                          c->bits);
}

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

bool KRASIO::getOperatableFs(KRRENDER& render, KRCAPTURE& capture, uint32_t* rate, uint32_t requested) {
    int index = -1;
    const DeviceEntry* entry =
        devices.FindSelected(index) ? devices.GetEntry(static_cast<unsigned int>(index)) : nullptr;
    ProbeContext context{&render, &capture, entry, bufferSetting, bitsPerSample};
    return FindOperableRate(requested, &ProbeThroughDriver, &context, rate, &DebuggerLine);
}

}  // namespace krt
