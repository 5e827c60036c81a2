// The probe for a rate both endpoints accept: the order of the candidates,
// the trace lines, and the real test-open of both endpoints.
#include "asio_driver/endpoint_stream.h"
#include "asio_driver/rate_probe.h"
#include "asio_driver/render_queue.h"
#include "shared/win_raii.h"
#include "tests/streaming/fake_core_audio.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::wstring> g_traceLines;
void Trace(const wchar_t* line) { g_traceLines.emplace_back(line); }

struct ProbeScript {
    std::vector<uint32_t> accepted;
    std::vector<uint32_t> asked;
};

bool ScriptedProbe(void* context, uint32_t rate) {
    auto* s = static_cast<ProbeScript*>(context);
    s->asked.push_back(rate);
    for (uint32_t a : s->accepted) {
        if (a == rate) return true;
    }
    return false;
}

TEST(RateProbe, OrderResultAndTrace) {
    struct Case {
        uint32_t requested;
        std::vector<uint32_t> accepted;
        bool found;
        uint32_t rate;
        std::vector<uint32_t> asked;
        std::vector<std::wstring> trace;
    };
    const Case cases[] = {
        {44100,
         {48000},
         true,
         48000,
         {44100, 48000},
         {L"KRASIO::getOperatableFs()\n", L"--> req_fs = 44100\n", L"--> fs = 48000\n"}},
        {48000,
         {44100, 48000},
         true,
         48000,
         {48000},
         {L"KRASIO::getOperatableFs()\n", L"--> req_fs = 48000\n", L"--> fs = 48000\n"}},
        {48000,
         {44100},
         true,
         44100,
         {48000, 44100},
         {L"KRASIO::getOperatableFs()\n", L"--> req_fs = 48000\n", L"--> fs = 44100\n"}},
        {96000,
         {44100, 48000},
         true,
         44100,
         {44100},
         {L"KRASIO::getOperatableFs()\n", L"--> req_fs = ???\n", L"--> fs = 44100\n"}},
        {44100, {}, false, 12345, {44100, 48000}, {L"KRASIO::getOperatableFs()\n", L"--> req_fs = 44100\n"}},
    };
    for (const Case& c : cases) {
        g_traceLines.clear();
        ProbeScript script{c.accepted, {}};
        uint32_t rate = 12345;
        EXPECT_EQ(krt::FindOperableRate(c.requested, &ScriptedProbe, &script, &rate, &Trace), c.found);
        EXPECT_EQ(rate, c.rate);
        EXPECT_EQ(script.asked, c.asked);
        EXPECT_EQ(g_traceLines, c.trace);
    }
}

TEST(RateProbe, StreamPeriodNeverBelowThreeMilliseconds) {
    EXPECT_EQ(krt::StreamPeriod(10), 30u);
    EXPECT_EQ(krt::StreamPeriod(20), 30u);
    EXPECT_EQ(krt::StreamPeriod(30), 30u);
    EXPECT_EQ(krt::StreamPeriod(55), 55u);
}

class EndpointProbe : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(core.registered()); }
    krt::ScopedComInit com{COINIT_MULTITHREADED};
    krt::test::FakeCoreAudio core;
    krt::test::FakeEndpoint& render = core.Add(L"r", false);
    krt::test::FakeEndpoint& capture = core.Add(L"c", true);
    krt::KRQUEUE queue;
    krt::KRRENDER renderStream{queue};
    krt::KRCAPTURE captureStream;
};

TEST_F(EndpointProbe, BothSidesMustAcceptAndAreReleased) {
    EXPECT_TRUE(krt::ProbeEndpoints(renderStream, captureStream, L"r", L"c", 48000, 50, 16));
    EXPECT_EQ(render.initializeCalls, 1);
    EXPECT_EQ(capture.initializeCalls, 1);
    EXPECT_EQ(render.liveClients.load() + capture.liveClients.load(), 0);
    EXPECT_FALSE(renderStream.device);
    EXPECT_FALSE(captureStream.device);

    // One side refusing fails the rate, but both sides are still tried.
    render.rates = {48000};
    EXPECT_FALSE(krt::ProbeEndpoints(renderStream, captureStream, L"r", L"c", 44100, 50, 16));
    EXPECT_EQ(render.initializeCalls, 2);
    EXPECT_EQ(capture.initializeCalls, 2);
    capture.rates = {};
    EXPECT_FALSE(krt::ProbeEndpoints(renderStream, captureStream, L"r", L"c", 48000, 50, 16));
    EXPECT_EQ(render.initializeCalls, 3);
    EXPECT_EQ(render.liveClients.load() + capture.liveClients.load(), 0);

    // A missing endpoint and a rate outside the table.
    capture.rates = {44100, 48000};
    EXPECT_FALSE(krt::ProbeEndpoints(renderStream, captureStream, L"r", L"gone", 48000, 50, 16));
    EXPECT_FALSE(krt::ProbeEndpoints(renderStream, captureStream, L"r", L"c", 96000, 50, 16));
}

TEST_F(EndpointProbe, ShortBuffersAreProbedWithTheClampedPeriod) {
    EXPECT_TRUE(krt::ProbeEndpoints(renderStream, captureStream, L"r", L"c", 44100, 20, 16));
    EXPECT_EQ(render.duration, 30000);
    EXPECT_EQ(capture.duration, 30000);
}

}  // namespace
