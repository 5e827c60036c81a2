// The settings program's arithmetic and texts, by tables of cases.
#include "settings_program/panel_logic.h"

#include <gtest/gtest.h>

namespace krt::panel {
namespace {

// A stored size counts tenths of a millisecond and a slider position counts steps of five, so 50
// opens at position 10. The quotient is cut down, then held to 2..40: 52 gives 10, 204 gives 40,
// and 7 gives 1, which is raised to 2.
TEST(PanelLogic, StoredBufferSizeOpensAtClampedSliderPositionAndStoresBack) {
    struct Case {
        DWORD stored;
        int position;
        DWORD writtenBack;
    } cases[] = {
        {52, 10, 50}, {7, 2, 10},  {1000, 40, 200}, {50, 10, 50},   {0, 2, 10},     {9, 2, 10},
        {10, 2, 10},  {15, 3, 15}, {200, 40, 200},  {204, 40, 200}, {205, 40, 200}, {0xFFFFFFFFu, 40, 200},
    };
    // The largest DWORD must land at the top. Treated as a signed number it would be -1 and open
    // at the bottom position instead.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        EXPECT_EQ(c.position, SliderPositionFor(c.stored));
        // Writing back goes through the position, so an odd stored value is replaced by the
        // multiple of five the slider stands for: 52 comes back as 50.
        EXPECT_EQ(c.writtenBack, BufferSizeFor(SliderPositionFor(c.stored)));
    }
}

TEST(PanelLogic, LatencyTextShowsHalfMillisecondSteps) {
    struct Case {
        int position;
        const wchar_t* text;
    } cases[] = {{2, L"Latency: 1.0 ms"}, {3, L"Latency: 1.5 ms"}, {10, L"Latency: 5.0 ms"}, {40, L"Latency: 20.0 ms"}};
    // Each position is worth half a millisecond, and the decimal is kept for whole values too: 3
    // gives 1.5, 2 gives 1.0.
    for (const Case& c : cases) EXPECT_EQ(c.text, LatencyText(c.position));
}

// The two lookups differ on an unknown rate: RateIndexForStored falls back to entry 0, while
// RateTableIndex reports failure.
TEST(PanelLogic, RatesOutsideTheTable) {
    EXPECT_EQ(0, RateIndexForStored(44100));
    EXPECT_EQ(1, RateIndexForStored(48000));
    EXPECT_EQ(0, RateIndexForStored(96000));
    EXPECT_EQ(0, RateIndexForStored(0));

    int index = -7;
    EXPECT_TRUE(RateTableIndex(48000, &index));
    EXPECT_EQ(1, index);
    EXPECT_TRUE(RateTableIndex(44100, &index));
    EXPECT_EQ(0, index);
    // Set again to a value no entry has, because the lookup above left 0 there; this way a failing
    // lookup that wrote 0 would be noticed.
    index = -7;
    EXPECT_FALSE(RateTableIndex(22050, &index));
    EXPECT_FALSE(RateTableIndex(0, &index));
    EXPECT_EQ(-7, index);
}

TEST(PanelLogic, StatusLineTurnsBelowThreeMilliseconds) {
    // The argument is a stored size, so the limit of 3.0 ms is 30. 29 is no multiple of five and
    // shows that the size itself is compared, not a slider position.
    EXPECT_EQ(L"Streaming:  Playback: NG  Recording: NG", StreamingStatusText(25));
    EXPECT_EQ(L"Streaming:  Playback: NG  Recording: NG", StreamingStatusText(29));
    EXPECT_EQ(L"Streaming:  Playback: OK  Recording: OK", StreamingStatusText(30));
    EXPECT_EQ(L"Streaming:  Playback: OK  Recording: OK", StreamingStatusText(200));
}

TEST(PanelLogic, LengthInUseTextAndItsStatusLine) {
    const std::wstring ok = L"Streaming:  Playback: OK  Recording: OK";
    const std::wstring ng = L"Streaming:  Playback: NG  Recording: NG";
    // The text rounds to a tenth, but the status must be judged on the unrounded length. 132
    // frames at 44100 Hz read 3.0 ms and are still NG.
    struct Case {
        DWORD frames;
        DWORD rate;
        const wchar_t* text;
        bool ok;
    } cases[] = {
        {133, 44100, L"In use: 133 samples\r\nat 44100 Hz (3.0 ms)", true},   // 3.016 ms
        {132, 44100, L"In use: 132 samples\r\nat 44100 Hz (3.0 ms)", false},  // 2.993 ms: rounds to 3.0, still short
        {144, 48000, L"In use: 144 samples\r\nat 48000 Hz (3.0 ms)", true},   // exactly 3.0 ms
        {143, 48000, L"In use: 143 samples\r\nat 48000 Hz (3.0 ms)", false},
        {221, 44100, L"In use: 221 samples\r\nat 44100 Hz (5.0 ms)", true},
        {132, 48000, L"In use: 132 samples\r\nat 48000 Hz (2.8 ms)", false},  // 2.75 ms, the tie rounds up
        {882, 44100, L"In use: 882 samples\r\nat 44100 Hz (20.0 ms)", true},
        {960, 48000, L"In use: 960 samples\r\nat 48000 Hz (20.0 ms)", true},
        {1, 48000, L"In use: 1 samples\r\nat 48000 Hz (0.0 ms)", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames << " at " << c.rate);
        EXPECT_EQ(c.text, LengthInUseText(c.frames, c.rate));
        EXPECT_EQ(c.ok ? ok : ng, StreamingStatusTextInUse(c.frames, c.rate));
    }
    // A rate of zero has no length in milliseconds, so the text is empty instead of dividing by
    // zero.
    EXPECT_EQ(L"", LengthInUseText(133, 0));
    // Numbers no record holds still neither overflow nor cut the text.
    EXPECT_EQ(L"In use: 4294967295 samples\r\nat 1 Hz (4294967295000.0 ms)", LengthInUseText(0xFFFFFFFFu, 1));
    // Equal frames and rate make one second, far above the limit. Scaling either number to
    // milliseconds needs more than 32 bits.
    EXPECT_EQ(ok, StreamingStatusTextInUse(0xFFFFFFFFu, 0xFFFFFFFFu));
}

TEST(PanelLogic, DisplayNamePrefixRules) {
    // Only a name that begins with a digit from 1 to 9 is cut; then the whole leading run of
    // digits, hyphens and blanks goes. "1-2 3" is therefore used up entirely, while a leading 0 or
    // blank leaves the name as it is.
    struct Case {
        const wchar_t* name;
        const wchar_t* shown;
    } cases[] = {
        {L"2- KORU T2", L"KORU T2"},
        {L"12 - KORU T2", L"KORU T2"},
        {L"KORU T2", L"KORU T2"},
        {L"0 KORU", L"0 KORU"},
        {L"1-2 3", L""},
        {L"9", L""},
        {L"3x KORU", L"x KORU"},
        {L"", L""},
        {L" 2 KORU", L" 2 KORU"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.shown, DisplayNameOf(c.name)) << c.name;
    EXPECT_EQ(DisplayNameOf(L"2- KORU T2"), DisplayNameOf(L"KORU T2"));
    EXPECT_EQ(L"", DisplayNameOf(nullptr));
}

TEST(PanelLogic, PerformanceIndexIsLimitedToTwenty) {
    struct Case {
        DWORD bufferSize;
        unsigned index;
    } cases[] = {{0, 0}, {9, 0}, {10, 1}, {15, 1}, {55, 5}, {195, 19}, {200, 20}, {250, 20}, {0xFFFFFFFFu, 20}};
    // The index is the size divided by ten, rounded down, with no lower limit: 9 gives 0, 195
    // gives 19, and everything from 200 up gives 20.
    for (const Case& c : cases) EXPECT_EQ(c.index, PerformanceIndexFor(c.bufferSize)) << c.bufferSize;
}

TEST(PanelLogic, AboutTextCarriesVersionAndBuildDate) {
    // The form of __DATE__, which pads a one-digit day with a second blank, so the parser has to
    // accept both.
    BuildDate built = ParseBuildDate("Dec  6 2026");
    EXPECT_EQ(12, built.month);
    EXPECT_EQ(6, built.day);
    EXPECT_EQ(2026, built.year);
    BuildDate bad = ParseBuildDate("Foo 1 2000");
    EXPECT_EQ(0, bad.month);
    EXPECT_EQ(0, ParseBuildDate(nullptr).year);

    std::wstring text = AboutText(ProgramVersion{1, 0, 3, 12}, built);
    // Position 0 means the text begins with this. Month and day are padded to two digits here, so
    // day 6 becomes 06.
    EXPECT_EQ(0u, text.find(L"KORU T Series High Performance ASIO Driver\r\nVersion 1.0.3.12 built 12/06/2026\r\n"));
    EXPECT_EQ(text.size() - wcslen(L"\r\nASIO Technology by Steinberg"),
              text.rfind(L"\r\nASIO Technology by Steinberg"));
}

}  // namespace
}  // namespace krt::panel
