// The endpoint streams against the in-process stand-in: preparation order and
// result codes, the exclusive format, the render fill and its thread, and the
// capture read, which never writes past the host's half or the scratch buffer.
#include "asio_driver/endpoint_stream.h"
#include "asio_driver/performance_log.h"
#include "asio_driver/render_queue.h"
#include "asio_driver/session_events.h"
#include "shared/win_raii.h"
#include "tests/asio_driver/krasio_test_peer.h"
#include "tests/streaming/fake_core_audio.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using krt::KRCAPTURE;
using krt::KRRENDER;
using krt::test::FakeCoreAudio;
using krt::test::FakeEndpoint;

constexpr wchar_t kRenderId[] = L"{0.0.0.00000000}.{render}";
constexpr wchar_t kCaptureId[] = L"{0.0.1.00000000}.{capture}";

class StreamTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(core.registered()); }

    // Runs the four preparation steps in the only order the streams accept. A failed ASSERT here
    // leaves just this helper, not the calling test, so the test's own next checks then run on a
    // half-prepared stream.
    template <typename Stream>
    void Prepare(Stream& s, const wchar_t* id, uint32_t rate, uint32_t period) {
        ASSERT_EQ(s.openDevice(id), S_OK);
        ASSERT_EQ(s.activate(), S_OK);
        ASSERT_EQ(s.initialize(rate, period, 16), S_OK);
        ASSERT_EQ(s.getServices(), S_OK);
    }

    krt::ScopedComInit com{COINIT_MULTITHREADED};
    FakeCoreAudio core;
    // The references are bound to what core.Add returns, so core has to stay declared above them.
    FakeEndpoint& renderEndpoint = core.Add(kRenderId, false);
    FakeEndpoint& captureEndpoint = core.Add(kCaptureId, true);
};

// The format follows from two 16-bit channels: 2 * 2 = 4 bytes per frame, and 48000 * 4 = 192000
// bytes per second. Periods count tenths of a millisecond, so 50 is 5 ms, or 50000 units of 100
// ns.
TEST(StreamArithmetic, FormatDurationAndRenderWait) {
    const WAVEFORMATEXTENSIBLE f = krt::EndpointFormat(48000, 16);
    EXPECT_EQ(f.Format.wFormatTag, WAVE_FORMAT_EXTENSIBLE);
    EXPECT_EQ(f.Format.nChannels, 2);
    EXPECT_EQ(f.Format.nSamplesPerSec, 48000u);
    EXPECT_EQ(f.Format.nBlockAlign, 4);
    EXPECT_EQ(f.Format.nAvgBytesPerSec, 192000u);
    EXPECT_EQ(f.Format.wBitsPerSample, 16);
    EXPECT_EQ(f.Format.cbSize, 22);
    EXPECT_EQ(f.Samples.wValidBitsPerSample, 16);
    EXPECT_EQ(f.dwChannelMask, 3u);
    EXPECT_EQ(krt::PeriodDuration(50), 50000);
    EXPECT_EQ(krt::PeriodDuration(30), 30000);
    const uint32_t periods[] = {30, 50, 100, 200};
    // Each wait is twice the period in milliseconds less one: period 30 is 3 ms and gives 2 * 3 -
    // 1 = 5, period 200 is 20 ms and gives 39.
    const DWORD waits[] = {5, 9, 19, 39};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(krt::RenderWaitMilliseconds(periods[i]), waits[i]);
}

TEST_F(StreamTest, PreparationStepsAndTheirCodes) {
    krt::KRQUEUE queue;
    KRRENDER r(queue);
    EXPECT_EQ(r.direction, krt::kRenderDirection);
    // With no device opened, each later step reports the order error and does nothing else; the
    // attach call does so even with a null out pointer.
    EXPECT_EQ(r.activate(), krt::kStepOutOfOrder);
    EXPECT_EQ(r.initialize(44100, 50, 16), krt::kStepOutOfOrder);
    EXPECT_EQ(r.getServices(), krt::kStepOutOfOrder);
    EXPECT_EQ(r.attachSessionEvents(nullptr), krt::kStepOutOfOrder);
    EXPECT_EQ(r.start(), krt::kStepOutOfOrder);
    EXPECT_EQ(r.startThread(), krt::kStepOutOfOrder);
    EXPECT_EQ(r.stop(), krt::kStepOutOfOrder);

    EXPECT_EQ(r.openDevice(nullptr), E_POINTER);
    EXPECT_EQ(r.openDevice(krt::test::kMalformedId), E_INVALIDARG);  // the enumerator's own code
    EXPECT_EQ(r.openDevice(L"{0.0.0.00000000}.{gone}"), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
    // The failed opens must leave no device behind, otherwise the valid open that follows would be
    // answered with kStepAlreadyDone.
    EXPECT_FALSE(r.device);
    EXPECT_EQ(r.openDevice(kRenderId), S_OK);
    // A second open is refused even for a different id; the stream keeps its first device until
    // release.
    EXPECT_EQ(r.openDevice(kCaptureId), krt::kStepAlreadyDone);
    EXPECT_EQ(r.activate(), S_OK);
    EXPECT_EQ(r.activate(), krt::kStepAlreadyDone);

    // A rate outside the two is refused before the endpoint is asked.
    EXPECT_EQ(r.initialize(96000, 50, 16), E_INVALIDARG);
    EXPECT_EQ(renderEndpoint.initializeCalls, 0);
    EXPECT_EQ(r.getServices(), AUDCLNT_E_NOT_INITIALIZED);  // not initialised yet

    EXPECT_EQ(r.initialize(44100, 30, 16), S_OK);
    EXPECT_EQ(renderEndpoint.mode, AUDCLNT_SHAREMODE_EXCLUSIVE);
    EXPECT_EQ(renderEndpoint.streamFlags, 0xC0000u);
    // Exclusive event-driven streams need the buffer duration and the periodicity to be equal, so
    // both carry the same 3 ms.
    EXPECT_EQ(renderEndpoint.duration, 30000);
    EXPECT_EQ(renderEndpoint.periodicity, 30000);
    EXPECT_EQ(renderEndpoint.format.Format.nSamplesPerSec, 44100u);
    EXPECT_EQ(renderEndpoint.eventHandle, r.getEventHandle());
    EXPECT_EQ(r.blockAlign, 4);
    // 44100 frames per second over 3 ms is 132.3, which becomes 132 whole frames.
    EXPECT_EQ(r.getBufferFrames(), 132u);
    EXPECT_EQ(r.period, 30u);

    EXPECT_EQ(r.getServices(), S_OK);
    EXPECT_EQ(r.getServices(), krt::kStepAlreadyDone);
    krt::KRAUDIOSESSIONNOTIFICATIONS* sink = nullptr;
    EXPECT_EQ(r.attachSessionEvents(&sink), S_OK);
    ASSERT_NE(sink, nullptr);
    EXPECT_EQ(sink, r.sessionEvents);
    // The cast compares the interface pointer the endpoint was given with the same object seen
    // through its concrete type.
    EXPECT_EQ(renderEndpoint.sink, static_cast<IAudioSessionEvents*>(sink));
    EXPECT_EQ(krt::KrasioTestPeer::Direction(*sink), krt::kRenderDirection);
    EXPECT_EQ(r.attachSessionEvents(nullptr), krt::kStepAlreadyDone);

    // Release undoes the whole preparation: the sink is unregistered, the client reference
    // dropped, and a repeated release still succeeds because there is nothing left to undo.
    EXPECT_EQ(r.release(), S_OK);
    EXPECT_EQ(renderEndpoint.sink, nullptr);  // unregistered
    EXPECT_EQ(r.sessionEvents, nullptr);
    EXPECT_FALSE(r.audioClient);
    EXPECT_EQ(renderEndpoint.liveClients.load(), 0);
    EXPECT_EQ(r.release(), S_OK);
    // Released streams can be prepared again.
    EXPECT_EQ(r.openDevice(kRenderId), S_OK);
}

TEST_F(StreamTest, PlatformRefusalsLeaveTheStepUndone) {
    KRCAPTURE c;
    EXPECT_EQ(c.direction, krt::kCaptureDirection);
    captureEndpoint.activateResult = E_OUTOFMEMORY;
    ASSERT_EQ(c.openDevice(kCaptureId), S_OK);
    EXPECT_EQ(c.activate(), E_OUTOFMEMORY);
    // A failed activation stores no client, which is why the second activate returns S_OK and not
    // kStepAlreadyDone.
    EXPECT_FALSE(c.audioClient);
    captureEndpoint.activateResult = S_OK;
    ASSERT_EQ(c.activate(), S_OK);
    // 44100 passes the stream's own rate check, so this refusal comes from the endpoint, unlike
    // the 96000 case, which never reaches it.
    captureEndpoint.rates = {48000};
    EXPECT_EQ(c.initialize(44100, 50, 16), AUDCLNT_E_UNSUPPORTED_FORMAT);
    // Release also drops the device, so the retry has to begin again at openDevice.
    c.release();

    // The failed step can be retried once the endpoint accepts.
    captureEndpoint.rates = {44100, 48000};
    ASSERT_EQ(c.openDevice(kCaptureId), S_OK);
    ASSERT_EQ(c.activate(), S_OK);
    EXPECT_EQ(c.initialize(44100, 50, 16), S_OK);
}

TEST_F(StreamTest, SessionFailuresOfPreparation) {
    KRCAPTURE c;
    ASSERT_EQ(c.openDevice(kCaptureId), S_OK);
    ASSERT_EQ(c.activate(), S_OK);
    ASSERT_EQ(c.initialize(48000, 50, 16), S_OK);
    // Only the session lookup fails, yet the service client must be empty as well: getServices
    // keeps both or neither, so that a retry starts from a known state.
    captureEndpoint.sessionServiceResult = E_FAIL;
    EXPECT_EQ(c.getServices(), E_FAIL);
    EXPECT_FALSE(c.serviceClient);
    EXPECT_FALSE(c.sessionControl);
    captureEndpoint.sessionServiceResult = S_OK;
    ASSERT_EQ(c.getServices(), S_OK);
    // When registration fails, the sink is neither stored nor handed out, so the caller never
    // holds a pointer to an unregistered sink and can attach again.
    captureEndpoint.registerResult = E_FAIL;
    krt::KRAUDIOSESSIONNOTIFICATIONS* sink = nullptr;
    EXPECT_EQ(c.attachSessionEvents(&sink), E_FAIL);
    EXPECT_EQ(sink, nullptr);
    EXPECT_EQ(c.sessionEvents, nullptr);
    captureEndpoint.registerResult = S_OK;
    EXPECT_EQ(c.attachSessionEvents(&sink), S_OK);
}

TEST_F(StreamTest, RenderFillPlaysQueuedSlotsThenSilence) {
    krt::KRQUEUE queue;
    krt::PerformanceLog log;
    KRRENDER r(queue, &log);
    Prepare(r, kRenderId, 48000, 50);
    const uint32_t frames = r.getBufferFrames();
    ASSERT_EQ(frames, 240u);
    // Slots are created with exactly the endpoint's frame count, 240 for 5 ms at 48000, since a
    // slot is copied only when the sizes match.
    ASSERT_EQ(S_OK, queue.create(2, frames));
    std::vector<int16_t> left(frames), right(frames);
    for (uint32_t i = 0; i < frames; ++i) {
        // Left runs 1 to 240 and right -1 to -240, so swapped channels, a shifted sample or stray
        // silence would all show.
        left[i] = static_cast<int16_t>(i + 1);
        right[i] = static_cast<int16_t>(-static_cast<int>(i) - 1);
    }
    ASSERT_TRUE(queue.push(left.data(), right.data(), frames));
    // Empties the log so that the indexes checked below count from the first serve.
    log.reset();

    EXPECT_EQ(r.serve(), S_OK);
    // The endpoint records samples, not frames: one buffer of 240 stereo frames adds 480.
    ASSERT_EQ(renderEndpoint.played.size(), 2u * frames);
    for (uint32_t i = 0; i < frames; ++i) {
        ASSERT_EQ(renderEndpoint.played[2 * i], left[i]);
        ASSERT_EQ(renderEndpoint.played[2 * i + 1], right[i]);
    }
    // Nothing queued: after the bounded wait, silence, released with flags 0.
    EXPECT_EQ(r.serve(), S_OK);
    ASSERT_EQ(renderEndpoint.played.size(), 4u * frames);
    for (uint32_t i = 2 * frames; i < 4 * frames; ++i) ASSERT_EQ(renderEndpoint.played[i], 0);
    EXPECT_EQ(renderEndpoint.releaseFlags, (std::vector<DWORD>{0, 0}));
    // The first serve logs its entry only; the second logs its entry and then the timed-out wait,
    // which gives this order.
    ASSERT_GE(log.count(), 3);
    const auto* e = log.entries();
    EXPECT_EQ(e[0].code, krt::kPerfRenderEntry);
    EXPECT_EQ(e[1].code, krt::kPerfRenderEntry);
    EXPECT_EQ(e[2].code, krt::kPerfRenderWaitTimedOut);

    // A queue whose slots do not match the endpoint buffer is never copied in.
    queue.close();
    ASSERT_EQ(S_OK, queue.create(2, frames + 1));
    // The slot holds 7s, so zeros in the played buffer prove that the 241-frame slot was not
    // copied into the 240-frame one.
    std::vector<int16_t> big(frames + 1, 7);
    ASSERT_TRUE(queue.push(big.data(), big.data(), frames + 1));
    EXPECT_EQ(r.serve(), S_OK);
    for (uint32_t i = 4 * frames; i < 6 * frames; ++i) ASSERT_EQ(renderEndpoint.played[i], 0);
    // A closed queue: silence after a failed wait.
    queue.close();
    EXPECT_EQ(r.serve(), S_OK);
    // Four serves have each released a full buffer, 4 * 480 samples, whatever state the queue was
    // in.
    EXPECT_EQ(renderEndpoint.played.size(), 8u * frames);
}

TEST_F(StreamTest, RenderThreadServesEachEventUntilStopped) {
    krt::KRQUEUE queue;
    KRRENDER r(queue);
    Prepare(r, kRenderId, 44100, 100);
    ASSERT_EQ(S_OK, queue.create(2, r.getBufferFrames()));
    EXPECT_EQ(r.start(), S_OK);  // primes one buffer, starts the endpoint
    EXPECT_EQ(renderEndpoint.startCalls, 1);
    EXPECT_EQ(renderEndpoint.getBufferCalls.load(), 1);
    EXPECT_EQ(r.startThread(), S_OK);
    EXPECT_EQ(r.startThread(), krt::kStepAlreadyDone);
    for (int i = 0; i < 3; ++i) {
        // The count is read before the event is set, so the check for exactly one more fill ties
        // each fill to its own event.
        const int before = renderEndpoint.getBufferCalls.load();
        SetEvent(renderEndpoint.eventHandle);
        // Polls for at least ten seconds (2000 sleeps of 5 ms) before giving up, so a slow machine
        // passes while a dead thread still fails.
        for (int spin = 0; spin < 2000 && renderEndpoint.getBufferCalls.load() == before; ++spin) Sleep(5);
        ASSERT_EQ(renderEndpoint.getBufferCalls.load(), before + 1);
    }
    EXPECT_EQ(r.signalStop(), S_OK);
    EXPECT_EQ(r.stop(), S_OK);
    // stop clears the thread handle, and that is what lets startThread succeed again below.
    EXPECT_FALSE(r.thread);
    EXPECT_EQ(renderEndpoint.stopCalls, 1);
    // A second round on the same stream.
    EXPECT_EQ(r.startThread(), S_OK);
    r.signalStop();
    EXPECT_EQ(r.stop(), S_OK);
    // The queue is closed only after stop has ended the thread that reads from it.
    queue.close();
}

TEST_F(StreamTest, CaptureHasNoThreadToStop) {
    KRCAPTURE c;
    Prepare(c, kCaptureId, 48000, 50);
    EXPECT_EQ(c.start(), S_OK);
    // With no render thread, stop returns before it reaches the endpoint, so the endpoint keeps
    // running and the next start meets a running stream.
    EXPECT_EQ(c.stop(), krt::kStepOutOfOrder);
    EXPECT_EQ(captureEndpoint.stopCalls, 0);
    // A renewed start of the running endpoint fails without harm.
    EXPECT_EQ(c.start(), AUDCLNT_E_NOT_STOPPED);
}

// Input halves inside a block with guard samples after them, and a scratch
// buffer with guard bytes after it.
struct CaptureTarget {
    // Eight guard samples follow each half and sixteen guard bytes follow the scratch, which takes
    // 4 bytes per frame. For 220 frames that is 228 samples per half and 896 bytes, of which 880
    // are usable.
    explicit CaptureTarget(uint32_t frames)
        : frames(frames), left(frames + 8, kGuard), right(frames + 8, kGuard), scratch(frames * 4 + 16, 0xEE) {}
    static constexpr int16_t kGuard = 0x5A5A;
    uint32_t frames;
    std::vector<int16_t> left, right;
    std::vector<uint8_t> scratch;
    bool GuardsIntact() const {
        for (uint32_t i = frames; i < frames + 8; ++i) {
            if (left[i] != kGuard || right[i] != kGuard) return false;
        }
        for (size_t i = frames * 4; i < scratch.size(); ++i) {
            if (scratch[i] != 0xEE) return false;
        }
        return true;
    }
};

// Builds an interleaved packet with left rising from 100 and right falling from -100; no sample is
// zero, so copied data can't be mistaken for silence.
std::vector<int16_t> Packet(uint32_t frames) {
    std::vector<int16_t> p(2 * frames);
    for (uint32_t i = 0; i < frames; ++i) {
        p[2 * i] = static_cast<int16_t>(100 + i);
        p[2 * i + 1] = static_cast<int16_t>(-100 - static_cast<int>(i));
    }
    return p;
}

TEST_F(StreamTest, CaptureReadDeinterleavesWithinTheHalves) {
    struct Case {
        uint32_t endpointFrames;
        uint32_t hostFrames;
    };
    // Equal sizes, an endpoint a frame larger than the host's half (44.1 kHz
    // rounding), and a much larger one.
    const Case cases[] = {{240, 240}, {221, 220}, {480, 96}, {220, 221}};
    for (const Case& k : cases) {
        // Replaces the frame count that rate and period would give, so each case sets its own
        // endpoint size.
        captureEndpoint.framesOverride = k.endpointFrames;
        KRCAPTURE c;
        Prepare(c, kCaptureId, 48000, 50);
        ASSERT_EQ(c.getBufferFrames(), k.endpointFrames);
        CaptureTarget t(k.hostFrames);
        // The bound frame count is the host's, and the scratch is sized by it too, so read has to
        // clamp the packet to it before copying.
        c.bind(nullptr, t.scratch.data(), c.getEventHandle(), k.hostFrames);
        captureEndpoint.packet = Packet(k.endpointFrames);
        captureEndpoint.packetFlags = 0;
        c.read(t.left.data(), t.right.data());
        // Only the frames both sides have are compared; for 220 against 221 the half's last frame
        // is left unchecked.
        const uint32_t n = std::min(k.endpointFrames, k.hostFrames);
        for (uint32_t i = 0; i < n; ++i) {
            ASSERT_EQ(t.left[i], static_cast<int16_t>(100 + i)) << k.endpointFrames << "/" << k.hostFrames;
            ASSERT_EQ(t.right[i], static_cast<int16_t>(-100 - static_cast<int>(i)));
        }
        EXPECT_TRUE(t.GuardsIntact()) << k.endpointFrames << "/" << k.hostFrames;

        // A packet flagged silent silences the halves although it was copied.
        captureEndpoint.packetFlags = AUDCLNT_BUFFERFLAGS_SILENT;
        c.read(t.left.data(), t.right.data());
        // The OR is zero only when both samples are zero.
        for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(t.left[i] | t.right[i], 0);
        EXPECT_TRUE(t.GuardsIntact());

        // A null packet leaves the halves as they are.
        captureEndpoint.packetFlags = 0;
        captureEndpoint.nullPacket = true;
        // 9 is neither silence nor the packet's first sample, 100, so it survives only if read
        // writes nothing at all.
        t.left[0] = 9;
        c.read(t.left.data(), t.right.data());
        EXPECT_EQ(t.left[0], 9);
        // The endpoint is shared by all cases, so the flag is put back before the next one.
        captureEndpoint.nullPacket = false;

        // discard silences at most a whole half, however many frames are asked for.
        std::fill(t.left.begin(), t.left.begin() + k.hostFrames, int16_t{3});
        // Asks for the endpoint's count, 480 frames for a half of 96 in the third case, so an
        // unclamped fill would run into the guards.
        c.discard(t.left.data(), t.right.data(), k.endpointFrames);
        for (uint32_t i = 0; i < std::min(k.endpointFrames, k.hostFrames); ++i) ASSERT_EQ(t.left[i], 0);
        EXPECT_TRUE(t.GuardsIntact());
        c.release();
    }
}

}  // namespace
