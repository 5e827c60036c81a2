/*
 * Does the work of one buffer switch. It stamps the time, keeps up to two inputs as 16-bit samples
 * while there is room, renders the test signal into the outputs from a running frame count, and
 * then calls outputReady, which has to come after the outputs are filled.
 */
#include "stream_state.h"

#include "tools/asio_host/asio_samples.h"

namespace krt::host {

void StreamState::OnSwitch(long index) {
    if (index < 0 || index > 1) return;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    size_t n = tickCount.load(std::memory_order_relaxed);
    if (n < ticks.size()) {
        ticks[n] = now.QuadPart;
        // Stored with release after the slot is written, so a reader that acquires the count finds
        // each counted tick filled in.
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
    if (IASIO* d = driver.load()) d->outputReady();
}

}  // namespace krt::host
