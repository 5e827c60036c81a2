// The arithmetic behind krthost's report: interval statistics, loopback
// alignment, the WAV header, argument parsing and the exit code a run earns.
#include "tools/asio_host/loopback_check.h"
#include "tools/asio_host/test_signal.h"
#include "tools/wav/wav_file.h"
#include "tools/host/cli_args.h"
#include "tools/host/interval_stats.h"
#include "tools/host/report.h"
#include "tools/host/thread_cpu.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include <cstring>
#include <vector>

namespace {

using namespace krt::host;

TEST(IntervalStats, FiguresAndGaps) {
    // Period 5 ms: 7.5 ms is the gap limit and is itself not a gap.
    IntervalStats s = ComputeIntervalStats({5.0, 4.0, 6.0, 7.5, 7.6, 5.0, 30.0, 5.0}, 5.0);
    EXPECT_EQ(8u, s.count);
    EXPECT_DOUBLE_EQ(4.0, s.minMs);
    EXPECT_DOUBLE_EQ(30.0, s.maxMs);
    EXPECT_DOUBLE_EQ(5.5, s.medianMs);  // even count: mean of the middle two (5.0, 6.0)
    EXPECT_DOUBLE_EQ(30.0, s.p99Ms);    // nearest rank: ceil(0.99 * 8) = 8th
    EXPECT_EQ(2u, s.gaps);

    // The limit is now 15 ms, so 11.0 is merely uneven and 40.0 is the one gap. The two sort to
    // places 999 and 1000, beyond the rank that the 99th percentile reads.
    std::vector<double> many(1000, 10.0);
    many[17] = 11.0;
    many[500] = 40.0;
    s = ComputeIntervalStats(many, 10.0);
    EXPECT_DOUBLE_EQ(10.0, s.medianMs);
    EXPECT_DOUBLE_EQ(10.0, s.p99Ms);  // the 990th of 1000 sorted values
    EXPECT_EQ(1u, s.gaps);

    // With no intervals there is no smallest or middle value to pick, and the function still has
    // to return zero counts.
    s = ComputeIntervalStats({}, 5.0);
    EXPECT_EQ(0u, s.count);
    EXPECT_EQ(0u, s.gaps);
}

TEST(IntervalStats, EachSessionIsJudgedAgainstItsOwnPeriod) {
    // A reset took the buffer from 20 ms to 10 ms: the first session's 20 ms
    // intervals are regular, the second session's 16 ms one is a gap.
    std::vector<SessionIntervals> sessions(2);
    // Each session holds its intervals, its period in milliseconds and its streamed time in
    // seconds, so 0.08 is 80 ms.
    sessions[0] = {{20.0, 19.0, 21.0}, 20.0, 0.08};
    sessions[1] = {{10.0, 16.0, 9.0, 10.0}, 10.0, 0.05};
    // The limits are 30 ms and 15 ms, so 21.0 passes in the first session and 16.0 is a gap in the
    // second. A single 10 ms period would make four gaps, a single 20 ms period none. The other
    // figures are taken over all seven values: 9, 10, 10, 16, 19, 20, 21, with 16 in the middle.
    IntervalStats s = ComputeRunIntervalStats(sessions);
    EXPECT_EQ(7u, s.count);
    EXPECT_EQ(1u, s.gaps);
    EXPECT_DOUBLE_EQ(9.0, s.minMs);
    EXPECT_DOUBLE_EQ(21.0, s.maxMs);
    EXPECT_DOUBLE_EQ(16.0, s.medianMs);
    // 80 ms at 20 ms plus 50 ms at 10 ms.
    EXPECT_DOUBLE_EQ(9.0, ExpectedCallbacks(sessions));

    // A run without any session has to give zeros as well.
    EXPECT_EQ(0u, ComputeRunIntervalStats({}).count);
    EXPECT_DOUBLE_EQ(0.0, ExpectedCallbacks({}));
}

TEST(TestSignal, PrbsIsDeterministicAndDiffersPerChannel) {
    int same = 0;
    for (uint64_t f = 0; f < 1000; ++f) {
        EXPECT_EQ(PrbsSample(f, 0), PrbsSample(f, 0));
        // Two channels may agree on a frame by chance, so a few equal samples are allowed. The
        // signals must differ otherwise, or a swapped channel could not be told from the right
        // one.
        if (PrbsSample(f, 0) == PrbsSample(f, 1)) ++same;
    }
    EXPECT_LT(same, 3);
    EXPECT_EQ(0, SignalSample(Signal::Silence, 5, 0, 48000));
    EXPECT_EQ(0, SineSample(0, 48000));
    EXPECT_EQ(16383, SineSample(12, 48000));  // a quarter of a 1 kHz period at 48 kHz
}

// Builds what a perfect loopback records: `delay` frames of silence, then the channel's signal
// from its frame 0. With a delay of 300, in[300] holds sample 0 and in[301] sample 1. A delay of
// `frames` or more leaves only silence.
std::vector<int16_t> Looped(size_t frames, uint64_t delay, int channel) {
    std::vector<int16_t> in(frames, 0);
    for (size_t m = delay; m < frames; ++m) in[m] = PrbsSample(m - delay, channel);
    return in;
}

TEST(LoopbackCheck, Cases) {
    struct Case {
        const char* what;
        uint64_t delay;
        int channel;
        int corruptAt;  // -1: none
        int dropAt;     // -1: none; else one frame removed there
        bool found, exact;
        // The input frame of the first difference; compared only when the signal was found but is
        // not exact.
        uint64_t mismatch;
    };
    // With frame 4000 removed, that place holds what belongs at 4001, so the mismatch is at 4000
    // while the delay stays the 300 found at the start. The noise case puts a nonzero sample at
    // frame 100, inside the 300 silent ones, and the signal then counts as not found.
    const Case cases[] = {
        {"exact after delay", 1234, 0, -1, -1, true, true, 0},
        {"exact, no delay", 0, 1, -1, -1, true, true, 0},
        {"one changed bit", 300, 0, 5000, -1, true, false, 5000},
        {"one lost frame", 300, 1, -1, 4000, true, false, 4000},
        {"noise before the signal", 300, 0, 100, -1, false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto in = Looped(20000, c.delay, c.channel);
        // Flipping one bit changes a sample whatever its value; in the silence before the signal
        // it turns 0 into 256.
        if (c.corruptAt >= 0) in[c.corruptAt] ^= 0x0100;
        if (c.dropAt >= 0) in.erase(in.begin() + c.dropAt);
        LoopbackResult r = CheckLoopback(in.data(), in.size(), c.channel);
        EXPECT_EQ(c.found, r.signalFound);
        EXPECT_EQ(c.exact, r.bitExact);
        if (c.found) EXPECT_EQ(c.delay, r.delayFrames);
        if (c.found && !c.exact) EXPECT_EQ(c.mismatch, r.firstMismatch);
    }
}

// A drop-out breaks the alignment: the check finds the signal again and says
// whether the audio between the breaks was still exact.
TEST(LoopbackCheck, FindsTheSignalAgainAfterABreak) {
    enum Edit { None, Remove, InsertSilence, ZeroOut, FlipBit, OtherChannelAfter, SilenceAfter };
    // `at` refers to the input as the earlier steps left it, since removing or inserting frames
    // moves what follows.
    struct Step {
        Edit edit;
        size_t at, count;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;  // applied in order, each at an input frame
        uint32_t resyncs;
        bool stretchesExact;
        // The change in delay at the first re-sync: negative when frames were lost, positive when
        // the signal came later, 0 when it resumed in place.
        int64_t firstShift;
        // All in frames: the delay after the last break, the input between the exact stretches,
        // the first difference of any kind, and the first place where audio was changed and not
        // merely lost or silent.
        uint64_t lastDelay, between, firstMismatch, firstDamage;
    };
    // "lost, then delayed" goes from 300 to 300 - 132 = 168 and then to 168 + 264 = 432. Only the
    // inserted 264 frames lie between stretches, as lost frames leave nothing in the input.
    // Silence leaves the stretches exact, but a flipped bit counts as damage. When the signal is
    // never found again there is no re-sync, and the remaining 20000 - 6000 = 14000 frames count
    // as between.
    const Case cases[] = {
        {"untouched", {}, 0, true, 0, 300, 0, 0, 0},
        {"a buffer lost", {{Remove, 4000, 132}}, 1, true, -132, 168, 0, 4000, 0},
        {"a buffer of silence, the rest later", {{InsertSilence, 4000, 132}}, 1, true, 132, 432, 132, 4000, 0},
        {"silence in place of a buffer", {{ZeroOut, 4000, 132}}, 1, true, 0, 300, 132, 4000, 0},
        {"lost, then delayed", {{Remove, 4000, 132}, {InsertSilence, 9000, 264}}, 2, true, -132, 432, 264, 4000, 0},
        {"one changed bit", {{FlipBit, 5000, 1}}, 1, false, 0, 300, 1, 5000, 5000},
        {"a buffer lost, then a changed bit",
         {{Remove, 4000, 132}, {FlipBit, 12000, 1}},
         2,
         false,
         -132,
         168,
         1,
         4000,
         12000},
        {"something else after the break", {{OtherChannelAfter, 6000, 0}}, 0, false, 0, 300, 14000, 6000, 6000},
        {"the signal stops", {{SilenceAfter, 6000, 0}}, 0, false, 0, 300, 14000, 6000, 6000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto in = Looped(20000, 300, 0);
        for (const Step& st : c.steps) {
            switch (st.edit) {
                case None:
                    break;
                case Remove:
                    // Shortens the input, so the signal arrives `count` frames earlier from here
                    // on.
                    in.erase(in.begin() + st.at, in.begin() + st.at + st.count);
                    break;
                case InsertSilence:
                    // Lengthens the input, so the signal arrives `count` frames later from here
                    // on.
                    in.insert(in.begin() + st.at, st.count, 0);
                    break;
                case ZeroOut:
                    // Keeps the length, so the signal resumes at the same delay after the silence.
                    std::fill(in.begin() + st.at, in.begin() + st.at + st.count, 0);
                    break;
                case FlipBit:
                    in[st.at] ^= 0x0100;
                    break;
                case OtherChannelAfter:
                    // A valid signal, but another channel's: the check must not take it for this
                    // input's signal coming back.
                    for (size_t m = st.at; m < in.size(); ++m) in[m] = PrbsSample(m, 1);
                    break;
                case SilenceAfter:
                    std::fill(in.begin() + st.at, in.end(), 0);
                    break;
            }
        }
        const LoopbackResult r = CheckLoopback(in.data(), in.size(), 0);
        ASSERT_TRUE(r.signalFound);
        // The delay is that of the first alignment and has to stay 300 in every case; later
        // changes show in lastDelayFrames.
        EXPECT_EQ(300u, r.delayFrames);
        // Any edit at all costs the bit-exact verdict, even when the stretches on both sides are
        // exact.
        EXPECT_EQ(c.steps.empty(), r.bitExact);
        EXPECT_EQ(c.resyncs, r.resyncs);
        EXPECT_EQ(c.stretchesExact, r.stretchesExact);
        EXPECT_EQ(c.firstShift, r.firstShiftFrames);
        EXPECT_EQ(c.lastDelay, r.lastDelayFrames);
        EXPECT_EQ(c.between, r.framesBetween);
        if (!r.bitExact) EXPECT_EQ(c.firstMismatch, r.firstMismatch);
        if (!r.stretchesExact) EXPECT_EQ(c.firstDamage, r.firstDamage);
    }
}

// After a reset the device may first return the end of the previous
// session's signal, then silence, then the new session's own signal.
TEST(LoopbackCheck, ASessionAfterAResetMayBeginWithTheLastOnesEnd) {
    const PreviousSession previous{20000, 300};  // played 20000 frames, heard 300 frames late at its end
    struct Case {
        const char* what;
        // 20000 frames played and heard 300 late means that frame 19700 is the first one not yet
        // heard when the session ended. 19832 begins 132 frames further on.
        uint64_t carriedFrom;  // first frame of the previous signal heard here
        int changeAt;          // -1: none
        bool withPrevious;
        bool found, exact;
    };
    const Case cases[] = {
        {"its end, then this session's signal", 19700, -1, true, true, true},
        {"its end a buffer later", 19832, -1, true, true, true},
        {"its end with a changed sample", 19700, 100, true, true, false},
        {"without knowing of the last session", 19700, -1, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The input is laid out as 250 frames of the old signal, 200 of silence up to frame 450,
        // then the new signal from its start.
        auto in = Looped(8000, 450, 0);
        for (size_t j = 0; j < 250; ++j) in[j] = PrbsSample(c.carriedFrom + j, 0);
        if (c.changeAt >= 0) in[static_cast<size_t>(c.changeAt)] ^= 0x0100;
        // Without the previous session the old frames are only noise ahead of the signal, and
        // nothing is found.
        const LoopbackResult r = CheckLoopback(in.data(), in.size(), 0, c.withPrevious ? &previous : nullptr);
        EXPECT_EQ(c.found, r.signalFound);
        EXPECT_EQ(c.exact, r.bitExact);
        // The remaining figures have a meaning only once the signal was found.
        if (!c.found) continue;
        EXPECT_EQ(450u, r.delayFrames);
        EXPECT_EQ(c.exact, r.stretchesExact);
        // The old signal's end followed by the new start is no break, so it must not be counted as
        // a re-sync.
        EXPECT_EQ(0u, r.resyncs);
        if (!c.exact) EXPECT_EQ(0u, r.firstDamage);  // the run that holds the change
    }
}

TEST(LoopbackCheck, SilenceOrWrongChannelIsNotFound) {
    std::vector<int16_t> silent(5000, 0);
    EXPECT_FALSE(CheckLoopback(silent.data(), silent.size(), 0).signalFound);
    // Channel 1's signal is checked as channel 0, as crossed cables would deliver it.
    auto swapped = Looped(5000, 10, 1);
    EXPECT_FALSE(CheckLoopback(swapped.data(), swapped.size(), 0).signalFound);
}

TEST(WavFile, HeaderFields) {
    // 48000 Hz, 2 channels and 19200 bytes of audio, which is a tenth of a second.
    auto h = krt::wav::WavHeader(48000, 2, 19200);
    // WAV fields are little-endian. The top byte is made unsigned before its shift, as a value of
    // 0x80 or more would otherwise run into the sign bit of an int.
    auto u32 = [&](size_t at) {
        return h[at] | h[at + 1] << 8 | h[at + 2] << 16 | static_cast<uint32_t>(h[at + 3]) << 24;
    };
    auto u16 = [&](size_t at) { return static_cast<uint32_t>(h[at] | h[at + 1] << 8); };
    EXPECT_EQ(0, memcmp(h.data(), "RIFF", 4));
    // The RIFF size leaves out its own first 8 bytes: the 44-byte header counts as 36, plus the
    // audio.
    EXPECT_EQ(36u + 19200u, u32(4));
    EXPECT_EQ(0, memcmp(&h[8], "WAVEfmt ", 8));
    EXPECT_EQ(16u, u32(16));
    // Format 1 is plain PCM.
    EXPECT_EQ(1u, u16(20));
    EXPECT_EQ(2u, u16(22));
    EXPECT_EQ(48000u, u32(24));
    // Bytes per second: 48000 frames * 2 channels * 2 bytes. The 4 two lines below is the size of
    // one frame.
    EXPECT_EQ(192000u, u32(28));
    EXPECT_EQ(4u, u16(32));
    EXPECT_EQ(16u, u16(34));
    EXPECT_EQ(0, memcmp(&h[36], "data", 4));
    EXPECT_EQ(19200u, u32(40));
}

TEST(CliArgs, ParsesAndRejects) {
    struct Case {
        std::vector<const wchar_t*> args;
        bool ok;
    };
    // The rejected lines cover a missing or unknown verb, a missing, negative or non-numeric
    // value, loopback verification with a sine signal, options given to a verb that does not take
    // them, and a buffer size that is too small.
    const Case cases[] = {
        {{L"run", L"--seconds", L"2", L"--rate", L"48000", L"--inputs", L"0,1", L"--outputs", L"none",
          L"--verify-loopback", L"--json", L"r.json", L"--record", L"a.wav"},
         true},
        {{L"list"}, true},
        {{L"info", L"--driver", L"X"}, true},
        {{L"bench", L"--rates", L"44100", L"--buffers", L"2.5,10"}, true},
        {{}, false},
        {{L"dance"}, false},
        {{L"run", L"--seconds"}, false},
        {{L"run", L"--seconds", L"-1"}, false},
        {{L"run", L"--seconds", L"abc"}, false},
        {{L"run", L"--inputs", L"0,x"}, false},
        {{L"run", L"--signal", L"sine", L"--verify-loopback"}, false},
        {{L"list", L"--driver", L"X"}, false},
        {{L"info", L"--rate", L"48000"}, false},
        {{L"bench", L"--buffers", L"0.5"}, false},
    };
    for (const auto& c : cases) {
        // The first entry is the program name, as in a real argv. The casts only satisfy the
        // parameter type: the strings are literals, so ParseArgs must not write to them.
        std::vector<wchar_t*> argv{const_cast<wchar_t*>(L"krthost")};
        for (auto a : c.args) argv.push_back(const_cast<wchar_t*>(a));
        // New for each case, so no option or error text carries over from the one before.
        Options o;
        std::string error;
        bool ok = ParseArgs(static_cast<int>(argv.size()), argv.data(), &o, &error);
        EXPECT_EQ(c.ok, ok) << (c.args.empty() ? "(none)" : Narrow(c.args[0])) << " " << error;
        // A rejection has to come with a text, since the user would otherwise see only an exit
        // code.
        if (!ok) EXPECT_FALSE(error.empty());
    }
    std::vector<wchar_t*> argv{const_cast<wchar_t*>(L"krthost"),   const_cast<wchar_t*>(L"run"),
                               const_cast<wchar_t*>(L"--inputs"),  const_cast<wchar_t*>(L"1"),
                               const_cast<wchar_t*>(L"--outputs"), const_cast<wchar_t*>(L"none")};
    Options o;
    std::string error;
    // Everything below reads the parsed options, so a failure ends the test here. The 6 is the
    // number of entries in argv and must follow it.
    ASSERT_TRUE(ParseArgs(6, argv.data(), &o, &error));
    EXPECT_FALSE(o.inputs.all);
    EXPECT_EQ(std::vector<long>{1}, o.inputs.channels);
    // "none" is expressed as not all and an empty list. The two fields have to be read together,
    // as an empty list alone does not tell none from all.
    EXPECT_FALSE(o.outputs.all);
    EXPECT_TRUE(o.outputs.channels.empty());
}

TEST(Report, ExitCodeAndJson) {
    RunReport r;
    // Has to be nonzero for a good result: further down, a run without callbacks earns the gaps
    // code although no gap was counted.
    r.callbacksReceived = 100;
    EXPECT_EQ(kExitOk, ExitCodeFor(r));
    r.intervals.gaps = 1;
    EXPECT_EQ(kExitGaps, ExitCodeFor(r));
    r.loopbackChecked = true;
    // A default LoopbackResult is not bit-exact, so it stands for a failed check here.
    r.loopback.push_back(LoopbackResult{});
    EXPECT_EQ(kExitNotBitExact, ExitCodeFor(r));  // wrong audio outranks timing
    r.intervals.gaps = 0;
    r.loopback[0].bitExact = true;
    EXPECT_EQ(kExitOk, ExitCodeFor(r));
    r.callbacksReceived = 0;
    EXPECT_EQ(kExitGaps, ExitCodeFor(r));
    r.callbacksReceived = 100;
    r.loopback.clear();  // asked to verify, but no input came back to verify
    EXPECT_EQ(kExitNotBitExact, ExitCodeFor(r));
    r.loopback.push_back(LoopbackResult{});
    r.loopback[0].bitExact = true;

    // The reported round trip is 132 + 481 = 613 frames. The measured delay of 700 is 700 - 613 =
    // 87 more, which the JSON and the text report must both show.
    r.reportedInputLatency = 132;
    r.reportedOutputLatency = 481;
    r.loopback[0].signalFound = true;
    r.loopback[0].delayFrames = 700;
    r.deviceSeen = true;
    r.deviceLateTicks = 3;
    EXPECT_EQ(613, ReportedRoundTrip(r));
    {
        const std::string json = ReportJson(r);
        EXPECT_NE(std::string::npos, json.find("\"minus_reported_frames\": 87")) << json;
        EXPECT_NE(std::string::npos, json.find("\"total\": 613")) << json;
        EXPECT_NE(std::string::npos, json.find("\"late_ticks\": 3")) << json;
        const std::string text = FormatReport(r);
        EXPECT_NE(std::string::npos, text.find("+87 frames against the reported")) << text;
    }

    EXPECT_EQ("a\\\"b\\\\c\\n\\u0001", JsonEscape("a\"b\\c\n\x01"));
    // The driver name comes from outside the program, so the report has to escape it to remain
    // valid JSON.
    r.driver = "Quote\"Driver";
    std::string json = ReportJson(r);
    EXPECT_NE(std::string::npos, json.find("\"driver\": \"Quote\\\"Driver\""));
    EXPECT_NE(std::string::npos, json.find("\"bit_exact\": true"));
}

TEST(Report, ALostAlignmentIsReportedAsSuchAndStillFails) {
    RunReport r;
    r.callbacksReceived = 100;
    // Set so that the exit code below shows the loopback verdict winning over a gap.
    r.intervals.gaps = 1;
    r.resets = 1;
    r.loopbackChecked = true;
    // bitExact keeps its default of false: the input lost its alignment twice, yet each stretch
    // between the breaks was exact.
    LoopbackResult l;
    l.signalFound = true;
    l.delayFrames = 700;
    l.firstMismatch = 4000;
    l.resyncs = 2;
    l.stretchesExact = true;
    l.firstShiftFrames = -132;
    // 700 - 132 = 568, so the second re-sync found the signal with no further shift.
    l.lastDelayFrames = 568;
    l.framesBetween = 0;
    l.framesCompared = 9000;
    r.loopback = {l, l};
    // Holds when the signal was found again and no input had its audio changed; it affects the
    // wording of the report, not the exit code.
    EXPECT_TRUE(LoopbackOnlyLostAlignment(r));
    EXPECT_EQ(kExitNotBitExact, ExitCodeFor(r));  // the verdict is unchanged
    std::string text = FormatReport(r);
    EXPECT_NE(std::string::npos, text.find("re-synced 2 times (first shift -132 frames")) << text;
    EXPECT_NE(std::string::npos, text.find("every stretch bit-exact")) << text;
    // DIFFERS is kept for changed audio, so it must not appear when only the alignment was lost.
    EXPECT_EQ(std::string::npos, text.find("DIFFERS")) << text;
    std::string json = ReportJson(r);
    EXPECT_NE(std::string::npos, json.find("\"found\": true, \"bit_exact\": false, \"latency_frames\": 700")) << json;
    EXPECT_NE(std::string::npos,
              json.find("\"resyncs\": 2, \"stretches_bit_exact\": true, \"first_shift_frames\": -132"))
        << json;

    // One input with changed audio: the run's loopback differs.
    r.loopback[1].stretchesExact = false;
    // Later than firstMismatch (4000): the first break only lost the alignment, and the audio
    // itself was damaged after it. The text below has to name both frames.
    r.loopback[1].firstDamage = 5000;
    // One damaged input out of two is enough to make this false for the whole run.
    EXPECT_FALSE(LoopbackOnlyLostAlignment(r));
    text = FormatReport(r);
    EXPECT_NE(
        std::string::npos,
        text.find("DIFFERS from input frame 4000 (re-synced 2 times; audio changed or lost from input frame 5000)"))
        << text;
    EXPECT_NE(std::string::npos, ReportJson(r).find("\"first_damage\": 5000"));

    // Exact everywhere: nothing lost its alignment.
    for (auto& one : r.loopback) {
        one.bitExact = one.stretchesExact = true;
        one.resyncs = 0;
    }
    // With no break there was no alignment to lose, so exact inputs alone do not make this true.
    EXPECT_FALSE(LoopbackOnlyLostAlignment(r));
}

TEST(ThreadCpu, ThreadsAreAttributedByTheModuleOfTheirStartAddress) {
    const std::wstring driver = L"C:\\Program Files\\KORU\\T Series\\krtasio.dll";
    const std::wstring host = L"Z:\\build\\bin\\krthost.exe";
    struct Case {
        const wchar_t* module;
        Component component;
    };
    // The driver is matched by file name and not by folder, so a copy in another place still
    // counts as the driver. krtvdev.dll appears in neither path passed to Classify, so the device
    // is recognised by its own name.
    const Case cases[] = {
        {L"C:\\PROGRAM FILES\\KORU\\T SERIES\\KRTASIO.DLL", Component::Driver},  // file names compare without case
        {L"Z:\\elsewhere\\krtasio.dll", Component::Driver},
        {L"Z:\\build\\bin\\krtvdev.dll", Component::Device},
        {L"Z:\\build\\bin\\krthost.exe", Component::Host},
        {L"C:\\windows\\system32\\ntdll.dll", Component::Other},
        {L"C:\\windows\\system32\\msvcrt.dll", Component::Other},
        {L"", Component::Other},  // no module holds the address
    };
    for (const auto& c : cases) EXPECT_EQ(c.component, Classify(c.module, driver, host)) << Narrow(c.module);
    // With an empty driver path even krtasio.dll falls to Other.
    EXPECT_EQ(Component::Other, Classify(L"x\\krtasio.dll", L"", host));  // another vendor's driver: no name to match
}

// Burns some processor time, says so, and ends when told. A named WINAPI
// routine: a lambda has the wrong calling convention for a 32-bit thread.
DWORD WINAPI BurnThenWait(void* p) {
    // f[0] tells the test that the time has been burnt, f[1] tells this thread that it may end.
    auto* f = static_cast<std::atomic<bool>*>(p);
    // Until the platform's own account shows 30 ms (it counts in
    // scheduler ticks), or 20 s pass on a machine that gives us nothing.
    const ULONGLONG giveUp = GetTickCount64() + 20000;
    for (volatile unsigned x = 0; GetTickCount64() < giveUp; ++x) {
        FILETIME c, e, k, u;
        GetThreadTimes(GetCurrentThread(), &c, &e, &k, &u);
        // FILETIME counts in units of 100 ns, so 300000 is 30 ms. A nonzero high part means more
        // than 2^32 units, about 429 s, which is enough as well.
        if (u.dwLowDateTime + k.dwLowDateTime >= 300000 || u.dwHighDateTime != 0) break;
    }
    // Set only after the burning, so the sample the test then takes finds the time already on the
    // thread's account.
    f[0] = true;
    while (!f[1]) Sleep(1);
    return 0;
}

TEST(ThreadCpu, ThisProcessesThreadsAreFoundAndTimed) {
    // A thread that burns some processor time and ends between two samples
    // counts up to the sample that saw it.
    ThreadCpu cpu(L"");
    // Taken before the thread exists, so the thread first appears in the second sample.
    cpu.Sample();
    std::atomic<bool> flags[2] = {{false}, {false}};  // burnt, may end
    HANDLE t = CreateThread(nullptr, 0, &BurnThenWait, flags, 0, nullptr);
    ASSERT_NE(t, nullptr);
    while (!flags[0]) Sleep(1);
    // The thread is certain to be alive here, because it waits for flags[1], which is set only
    // after this sample.
    cpu.Sample();
    flags[1] = true;
    // Ensures that the thread is gone before the third sample, and that it no longer uses the
    // flags, which live on this stack.
    WaitForSingleObject(t, INFINITE);
    CloseHandle(t);
    // The ended thread can no longer be read, so its time must have been kept from the second
    // sample.
    cpu.Sample();
    EXPECT_EQ(0u, cpu.unreadable());
    // The thread's routine lies in this program's own file: the host.
    EXPECT_GE(cpu.ComponentMs(Component::Host), 10.0);
    // The driver path given above is empty, so no thread may be attributed to a driver.
    EXPECT_EQ(0.0, cpu.ComponentMs(Component::Driver));
    bool listed = false;
    // Depends on the test program being built as host_test.exe; under another name no module would
    // match.
    for (const ModuleCpu& m : cpu.ByModule()) listed = listed || (m.module == "host_test.exe" && m.ms >= 10.0);
    EXPECT_TRUE(listed);
}

}  // namespace
