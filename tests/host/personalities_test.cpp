// The host personalities' options, their case matrix, and the checks that
// decide whether a case passed.
#include "tools/host/cli_args.h"
#include "tools/host/personalities.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using krt::host::CaseObservation;
using krt::host::Personality;
using krt::host::PositionReading;

// Runs one option list through the real parser as `krthost stress ...`. The list is taken by value
// because the parser wants a C argv of writable strings, and the copy lets the two leading words
// be put in front without touching the caller's table.
bool ParseStress(std::vector<std::wstring> args, krt::host::Options* o, std::string* error) {
    args.insert(args.begin(), {L"krthost", L"stress"});
    std::vector<wchar_t*> argv;
    // The pointers are collected after the insert, since inserting shifts the strings and would
    // leave earlier pointers stale. They point into this call's copy and end with it.
    for (std::wstring& a : args) argv.push_back(&a[0]);
    return krt::host::ParseStressArgs(static_cast<int>(argv.size()), argv.data(), o, error);
}

// A substring search, so the tables below can name just the telling part of a finding. An empty
// list never matches, and further findings beside the matching one do no harm.
bool Mentions(const std::vector<std::string>& findings, const std::string& text) {
    for (const std::string& f : findings)
        if (f.find(text) != std::string::npos) return true;
    return false;
}

TEST(Personalities, HostOptionChoosesTheMatrix) {
    krt::host::Options o;
    std::string error;
    ASSERT_TRUE(ParseStress({L"--host", L"all"}, &o, &error)) << error;
    EXPECT_EQ(krt::host::Personalities().size(), o.stress.hosts.size());
    EXPECT_EQ((std::vector<double>{44100, 48000}), o.stress.hostRates);
    // Lengths are held in tenths of a millisecond, so that 2.5 ms can be a whole number: these are
    // 3, 5 and 10 ms.
    EXPECT_EQ((std::vector<unsigned>{30, 50, 100}), o.stress.hostBuffers);
    EXPECT_EQ(0u, o.stress.cycles) << "--host alone runs no other case";
    const auto all = krt::host::PersonalityMatrix(o.stress.hosts, o.stress.hostRates, o.stress.hostBuffers);
    // Two default rates times three default lengths give the 6 cases of each personality.
    EXPECT_EQ(krt::host::Personalities().size() * 6, all.size());

    krt::host::Options some;
    ASSERT_TRUE(
        ParseStress({L"--host", L"scan,sync-reset", L"--rates", L"48000", L"--buffers", L"2.5,10"}, &some, &error))
        << error;
    const auto cases = krt::host::PersonalityMatrix(some.stress.hosts, some.stress.hostRates, some.stress.hostBuffers);
    // Two personalities, one rate and two lengths. This must be an ASSERT because the lines after
    // it index the list. The labels also pin the order: all lengths of one personality come before
    // the next personality starts.
    ASSERT_EQ(4u, cases.size());
    EXPECT_EQ("scan 48000 Hz 2.5 ms", krt::host::CaseLabel(cases[0]));
    EXPECT_EQ("scan 48000 Hz 10 ms", krt::host::CaseLabel(cases[1]));
    EXPECT_EQ("sync-reset 48000 Hz 2.5 ms", krt::host::CaseLabel(cases[2]));
    EXPECT_EQ(44100.0, krt::host::OtherRate(48000));
    EXPECT_EQ(48000.0, krt::host::OtherRate(44100));
}

TEST(Personalities, TheHelpNamesEveryPersonality) {
    // scripts/stress reads the names for --host all from there.
    const std::string usage = krt::host::UsageText(L"stress");
    // The layout is checked as well as the names: a space before each one, a comma after it, and a
    // line end after the last. A reader that splits the list on commas up to the end of the line
    // relies on this. The last entry is recognised by its id, so ids must differ.
    for (const krt::host::PersonalityInfo& p : krt::host::Personalities())
        EXPECT_NE(std::string::npos,
                  usage.find(std::string(" ") + p.name + (p.id == krt::host::Personalities().back().id ? "\n" : ",")))
            << p.name;
}

TEST(Personalities, BadHostOptionsAreRefused) {
    // Besides bad values, the table holds an option that is well formed but out of place: --rates
    // or --floor without --host. In --floor each entry needs a length, a colon and a rate that is
    // not negative, with commas between entries and none left over at the end; the length 2.3 is
    // refused there just as it is in --buffers.
    const std::vector<std::vector<std::wstring>> bad = {
        {L"--host", L"dance"},
        {L"--host", L"scan,scan"},
        {L"--host", L"scan,"},
        {L"--host", L"scan", L"--rates", L"22050"},
        {L"--host", L"scan", L"--buffers", L"0.5"},
        {L"--host", L"scan", L"--buffers", L"2.3"},
        {L"--host", L"scan", L"--buffers", L"25"},
        {L"--rates", L"48000"},
        {L"--host", L"scan", L"--floor", L"3"},
        {L"--host", L"scan", L"--floor", L"3:"},
        {L"--host", L"scan", L"--floor", L"3:-1"},
        {L"--host", L"scan", L"--floor", L"2.3:1"},
        {L"--host", L"scan", L"--floor", L"3:48,"},
        {L"--host", L"scan", L"--floor", L"3:48;5:0"},
        {L"--host", L"scan", L"--floor", L"3:30000"},
        {L"--floor", L"3:48"},
    };
    for (const auto& args : bad) {
        // Options and error start fresh for each entry, so a message left by one refusal cannot
        // satisfy the check for the next.
        krt::host::Options o;
        std::string error;
        // The last argument is the only label a failure prints. It differs in every entry of the
        // table; keep it so when adding one.
        EXPECT_FALSE(ParseStress(args, &o, &error)) << krt::host::Narrow(args.back());
        EXPECT_FALSE(error.empty());
    }
}

TEST(Personalities, SamplePositionsMustAdvanceInTheHostClocksBase) {
    // Stamps and clock values are in nanoseconds. Each reading below gives the sample position,
    // its stamp, the host's clock when it was read, and whether the driver answered. 480 samples
    // every 10 ms is a 48 kHz stream.
    const uint64_t ms = 1000000;
    struct Case {
        const char* name;
        std::vector<PositionReading> readings;
        const char* finding;  // null: none
    };
    // Each faulty case breaks one thing while the rest stays plausible. In "stamp goes back" the
    // position still rises from 0 to 480 as the stamp falls from 1010 to 1000 ms. In "another
    // clock" both advance evenly, and only the distance of 89,995 ms to the host's clock gives it
    // away. The last steady reading shows that a stamp 10 ms behind the clock is still accepted.
    const Case cases[] = {
        {"steady",
         {{0, 1000 * ms, 1001 * ms, true}, {480, 1010 * ms, 1011 * ms, true}, {960, 1020 * ms, 1030 * ms, true}},
         nullptr},
        {"position goes back", {{960, 1000 * ms, 1000 * ms, true}, {480, 1010 * ms, 1010 * ms, true}}, "went back"},
        {"stamp goes back",
         {{0, 1010 * ms, 1010 * ms, true}, {480, 1000 * ms, 1011 * ms, true}},
         "time stamp went back"},
        // A stamp in another clock's base (the high-resolution counter's, say).
        {"another clock",
         {{0, 5 * ms, 90000 * ms, true}, {480, 15 * ms, 90010 * ms, true}},
         "from timeGetTime's clock"},
        {"refused", {{0, 0, 1000 * ms, false}}, "refused 1 of 1"},
    };
    for (const Case& c : cases) {
        const auto found = krt::host::CheckPositions(c.readings, "here");
        if (c.finding == nullptr)
            EXPECT_TRUE(found.empty()) << c.name << ": " << (found.empty() ? "" : found[0]);
        else
            EXPECT_TRUE(Mentions(found, c.finding)) << c.name;
    }
}

TEST(Personalities, ACaseFailsOnWhatAHostMustNotSee) {
    krt::host::LoopbackResult exact;
    exact.signalFound = exact.bitExact = true;
    krt::host::LoopbackResult differs = exact;
    differs.bitExact = false;
    // Builds an observation with nothing wrong in it: callbacks arrived and both inputs came back
    // exact. Every case below starts from a new one, so whatever is found comes from that case's
    // single change.
    auto clean = [&] {
        CaseObservation o;
        o.callbacks = 100;
        o.loopback = {exact, exact};
        return o;
    };
    // Checked first, because if the untouched observation had findings of its own, the spoiled
    // cases would prove nothing.
    EXPECT_TRUE(krt::host::JudgeCase(clean()).empty());

    struct Case {
        const char* name;
        void (*spoil)(CaseObservation*);
        const char* finding;  // null: still passes
    };
    // The cases hold plain function pointers, and only a lambda without captures converts to one.
    // Such a lambda cannot use the local `differs`, but it can name a static variable, so the
    // value is passed through this one.
    static krt::host::LoopbackResult lastDiffers;
    lastDiffers = differs;
    // Findings number the inputs from 1, so spoiling loopback[1] is reported as input 2.
    const Case cases[] = {
        {"refusal", [](CaseObservation* o) { o->refusal = "createBuffers refused"; }, "createBuffers refused"},
        {"hang", [](CaseObservation* o) { o->hung = true; }, "did not come"},
        {"uncaused reset", [](CaseObservation* o) { o->resetRequests = 1; }, "1 reset request that nothing caused"},
        {"caused reset", [](CaseObservation* o) { o->resetRequests = o->resetsCaused = 1; }, nullptr},
        {"reset beyond the caused one",
         [](CaseObservation* o) {
             // The caused reset is subtracted before reporting: 3 requests less 1 caused leaves
             // the 2 named in the finding.
             o->resetRequests = 3;
             o->resetsCaused = 1;
         },
         "2 reset requests that nothing caused"},
        {"required reset missing",
         [](CaseObservation* o) {
             // The test caused a reset, but the driver's request count is left at its default.
             // Where a reset is required, its absence is a finding in itself.
             o->resetRequired = true;
             o->resetsCaused = 1;
         },
         "no reset where it had to"},
        {"no callbacks", [](CaseObservation* o) { o->callbacks = 0; }, "no callbacks"},
        {"gaps", [](CaseObservation* o) { o->gaps = 2; }, "2 callback gaps"},
        {"not bit-exact", [](CaseObservation* o) { o->loopback[1] = lastDiffers; },
         "input 2: the loopback is not bit-exact"},
        {"signal lost", [](CaseObservation* o) { o->loopback[0].signalFound = false; }, "did not come back"},
        {"own finding", [](CaseObservation* o) { o->other.push_back("stamps off"); }, "stamps off"},
        {"refused as it must, with its reset",
         [](CaseObservation* o) {
             // With an expected refusal no stream runs, so zero callbacks and an empty loopback
             // list are no longer findings, although zero callbacks alone fail a case above.
             o->refusalExpected = o->resetRequired = true;
             o->resetRequests = o->resetsCaused = 1;
             o->callbacks = 0;
             o->loopback.clear();
         },
         nullptr},
        {"refused as it must, without its reset",
         [](CaseObservation* o) {
             // The same refusal without the driver's request: expecting the refusal does not
             // excuse the missing reset.
             o->refusalExpected = o->resetRequired = true;
             o->resetsCaused = 1;
             o->callbacks = 0;
             o->loopback.clear();
         },
         "no reset where it had to"},
    };
    for (const Case& c : cases) {
        CaseObservation o = clean();
        c.spoil(&o);
        const auto found = krt::host::JudgeCase(o);
        if (c.finding == nullptr)
            EXPECT_TRUE(found.empty()) << c.name;
        else
            EXPECT_TRUE(Mentions(found, c.finding)) << c.name << ": " << (found.empty() ? "(none)" : found[0]);
    }
}

// Only a case whose every finding a standing machine explains is run again.
TEST(Personalities, OnlyACaseThatLostPaceAndNothingElseIsRunAgain) {
    struct Case {
        const char* name;
        void (*make)(CaseObservation*);
        bool again;
    };
    // A repeat needs at least one gap, and every reset request must be matched by one that
    // followed a drop-out: 1 against 1 is repeated, 2 against 1 is not. A hang, a refusal or a
    // finding of its own rules it out however many gaps there were.
    const Case cases[] = {
        {"clean", [](CaseObservation*) {}, false},
        {"gaps", [](CaseObservation* o) { o->gaps = 1; }, true},
        {"gaps with the drop-out reset and a re-sync",
         [](CaseObservation* o) {
             o->gaps = 2;
             o->resetRequests = o->resetsAfterDropOuts = 1;
             // A default result means that the signal was not found. Together with gaps this still
             // allows a repeat, whereas passing under the floor, tested further down, asks more of
             // the audio.
             o->loopback.push_back(krt::host::LoopbackResult{});
         },
         true},
        {"gaps and a reset request that no drop-out came before",
         [](CaseObservation* o) {
             o->gaps = 1;
             o->resetRequests = 1;
         },
         false},
        {"gaps, a drop-out reset and one more",
         [](CaseObservation* o) {
             o->gaps = 2;
             o->resetRequests = 2;
             o->resetsAfterDropOuts = 1;
         },
         false},
        {"a reset request without gaps", [](CaseObservation* o) { o->resetRequests = 1; }, false},
        {"gaps and a hang",
         [](CaseObservation* o) {
             o->gaps = 1;
             o->hung = true;
         },
         false},
        {"gaps and a refusal",
         [](CaseObservation* o) {
             o->gaps = 1;
             o->refusal = "start refused";
         },
         false},
        {"gaps and a finding of its own",
         [](CaseObservation* o) {
             o->gaps = 1;
             o->other.push_back("stamps went back");
         },
         false},
    };
    for (const Case& c : cases) {
        CaseObservation o;
        o.callbacks = 100;
        c.make(&o);
        EXPECT_EQ(krt::host::LostPaceOnly(o), c.again) << c.name;
    }
}

TEST(Personalities, TheFloorOptionReadsALateWakeRatePerLength) {
    krt::host::Options o;
    std::string error;
    ASSERT_TRUE(ParseStress({L"--host", L"scan", L"--floor", L"3:48.5,10:0,2.5:162"}, &o, &error)) << error;
    // The pairs keep the order in which they were typed, with lengths turned into tenths of a
    // millisecond: "2.5:162" becomes 25 and 162. A rate of 0 is a valid measurement, a machine
    // that never woke late.
    const std::vector<std::pair<unsigned, double>> want = {{30, 48.5}, {100, 0.0}, {25, 162.0}};
    EXPECT_EQ(want, o.stress.floorPerMinute);
}

// Gaps pass only as far as the machine's own floor explains them, and only
// when nothing else was found and the audio came back unchanged between the
// breaks.
TEST(Personalities, GapsPassWhenTheFloorExplainsThemAndNothingElseWasFound) {
    // The allowance is the rate per minute times the seconds run, divided by 60 and rounded up:
    // 162 x 1.5 / 60 = 4.05 gives 5, while a product of exactly 2 stays 2. If either factor is
    // zero, no gap is allowed.
    EXPECT_EQ(0u, krt::host::FloorAllowance(0, 60));
    EXPECT_EQ(0u, krt::host::FloorAllowance(48, 0));
    EXPECT_EQ(1u, krt::host::FloorAllowance(48, 1.0));   // 0.8
    EXPECT_EQ(2u, krt::host::FloorAllowance(48, 2.5));   // exactly 2
    EXPECT_EQ(5u, krt::host::FloorAllowance(162, 1.5));  // 4.05

    struct Case {
        const char* name;
        double floorPerMinute;
        void (*make)(CaseObservation*);
        bool within;
    };
    // Each case lasts one second, so a floor of 48 allows one gap: the first case passes and the
    // second, with two, fails. A floor of -1 means that none was measured, and it excuses no more
    // than a floor of 0 does.
    const Case cases[] = {
        {"one gap, the floor explains one", 48, [](CaseObservation* o) { o->gaps = 1; }, true},
        {"two gaps, the floor explains one", 48, [](CaseObservation* o) { o->gaps = 2; }, false},
        {"a gap on a machine that never woke late", 0, [](CaseObservation* o) { o->gaps = 1; }, false},
        {"a gap, the floor unknown", -1, [](CaseObservation* o) { o->gaps = 1; }, false},
        {"a gap and the drop-out's reset request", 48,
         [](CaseObservation* o) {
             o->gaps = 1;
             o->resetRequests = o->resetsAfterDropOuts = 1;
         },
         true},
        {"a gap and a reset request nothing caused", 48,
         [](CaseObservation* o) {
             o->gaps = 1;
             o->resetRequests = 1;
         },
         false},
        {"a gap and a finding of its own", 48,
         [](CaseObservation* o) {
             o->gaps = 1;
             o->other.push_back("stamps went back");
         },
         false},
        {"a gap that broke the audio into exact pieces", 48,
         [](CaseObservation* o) {
             o->gaps = 1;
             o->loopback.push_back(krt::host::LoopbackResult{});
             o->loopback.back().signalFound = true;
             // bitExact stays false here, as a gap breaks the run as a whole. It is enough that
             // the signal was found and that each stretch between the breaks is exact.
             o->loopback.back().stretchesExact = true;
         },
         true},
        {"a gap and changed audio", 48,
         [](CaseObservation* o) {
             o->gaps = 1;
             o->loopback.push_back(krt::host::LoopbackResult{});
             // stretchesExact is left false: the signal came back but was altered between the
             // breaks, which no late wake explains.
             o->loopback.back().signalFound = true;
         },
         false},
        {"no gaps but audio that did not come back", 48,
         [](CaseObservation* o) { o->loopback.push_back(krt::host::LoopbackResult{}); }, false},
    };
    for (const Case& c : cases) {
        CaseObservation o;
        o.callbacks = 100;
        o.seconds = 1.0;  // at 48 a minute: one late wake
        c.make(&o);
        EXPECT_EQ(krt::host::WithinFloor(o, c.floorPerMinute), c.within) << c.name;
    }
}

// A size read before is judged by what getBufferSize offers now.
TEST(Personalities, ASizeIsOfferedWhenItLiesOnTheDriversSteps) {
    struct Case {
        long frames, mn, mx, gran;
        bool offered;
    };
    // A granularity of 1 offers every length in the range, ends included; -1 offers powers of two,
    // so 256 but not 240; 0 goes with a single length. Otherwise the length must fall on a step:
    // 192 is one step of 64 above 128, while 200 lies 8 beyond it.
    const Case cases[] = {
        {133, 144, 960, 1, false},  {144, 144, 960, 1, true},    {960, 144, 960, 1, true},
        {961, 144, 960, 1, false},  {240, 133, 882, 1, true},    {256, 64, 2048, -1, true},
        {240, 64, 2048, -1, false}, {2048, 2048, 2048, 0, true}, {1024, 2048, 2048, 0, false},
        {192, 128, 512, 64, true},  {200, 128, 512, 64, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(krt::host::SizeOffered(c.frames, c.mn, c.mx, c.gran), c.offered)
            << c.frames << " in " << c.mn << ".." << c.mx << " by " << c.gran;
}

// A library working in blocks takes the first multiple of its block that
// reaches the latency asked for, from the lengths the driver offers.
TEST(Personalities, ABlockHostPicksAMultipleOfItsBlockFromTheOfferedLengths) {
    struct Case {
        long suggested, block, mn, mx, pref, gran;
        long expected;
    };
    // With a block of 256, a suggestion of 441 goes up to 512, but 900 comes down to 768, because
    // 1024 would exceed the longest length of 882. In the row with granularity 22 the multiples
    // count from zero and not from the shortest length: 221 is 133 + 4 x 22 and still becomes 242,
    // which is 11 x 22. When there is a single length it wins even if the block does not divide
    // it, as with 480.
    const Case cases[] = {
        {221, 256, 133, 882, 221, 1, 256},   // 5 ms at 44.1 kHz: the next multiple
        {441, 256, 133, 882, 441, 1, 512},   // 10 ms
        {900, 256, 133, 882, 221, 1, 768},   // beyond the longest: the longest multiple below
        {221, 1024, 133, 882, 221, 1, 221},  // no multiple offered: the suggestion itself
        {100, 1024, 133, 882, 221, 1, 133},  // ... kept within the range
        {221, 0, 133, 882, 221, 22, 242},    // no block: rounded up to the granularity
        {300, 256, 64, 2048, 256, -1, 512},  // powers of two
        {300, 0, 64, 2048, 256, -1, 512},    // powers of two, no block
        {300, 256, 512, 512, 512, 0, 512},   // one length only, a multiple
        {300, 256, 480, 480, 480, 0, 480},   // one length only, no multiple
        {300, 256, 0, 0, 480, 1, 480},       // no range at all: the preferred length
    };
    for (const Case& c : cases)
        EXPECT_EQ(krt::host::BlockHostSize(c.suggested, c.block, c.mn, c.mx, c.pref, c.gran), c.expected)
            << c.suggested << " by " << c.block << " in " << c.mn << ".." << c.mx << " step " << c.gran;
}

}  // namespace
