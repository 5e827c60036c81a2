// The shared callback routing: the driver's plain callback functions reach
// the sink of the moment, a route made inside another hands the callbacks back
// when it ends (a stress run's personality case inside the stress run), and
// with no sink nothing is called and asioMessage answers 0.
#include "tools/asio_host/callback_router.h"

#include <gtest/gtest.h>

namespace {

using namespace krt::host;

struct CountingSink final : AsioCallbackSink {
    long answer = 0;
    int switches = 0, lastIndex = -1, rateChanges = 0, messages = 0;
    void BufferSwitch(long index, ASIOBool) override {
        ++switches;
        lastIndex = static_cast<int>(index);
    }
    void SampleRateDidChange(ASIOSampleRate) override { ++rateChanges; }
    long AsioMessage(long, long, void*, double*) override {
        ++messages;
        return answer;
    }
};

TEST(CallbackRoute, CallbacksReachTheSinkOfTheMomentAndNothingWithoutOne) {
    ASIOCallbacks* table = RoutedCallbacks();
    ASIOCallbacks* plain = RoutedCallbacksWithoutTimeInfo();
    ASSERT_NE(table->bufferSwitchTimeInfo, nullptr);
    EXPECT_EQ(plain->bufferSwitchTimeInfo, nullptr);
    EXPECT_EQ(plain->bufferSwitch, table->bufferSwitch);

    // No sink: nothing to call, and no message understood.
    table->bufferSwitch(0, ASIOTrue);
    EXPECT_EQ(table->bufferSwitchTimeInfo(nullptr, 1, ASIOTrue), nullptr);
    table->sampleRateDidChange(48000.0);
    EXPECT_EQ(table->asioMessage(kAsioSelectorSupported, kAsioResetRequest, nullptr, nullptr), 0);

    CountingSink outer, inner;
    outer.answer = 1;
    inner.answer = 2;
    {
        const CallbackRoute toOuter(&outer);
        table->bufferSwitch(1, ASIOTrue);
        {
            const CallbackRoute toInner(&inner);
            // The time-info switch comes as a plain one where the sink has no
            // use for the time information.
            EXPECT_EQ(table->bufferSwitchTimeInfo(nullptr, 0, ASIOFalse), nullptr);
            table->sampleRateDidChange(44100.0);
            EXPECT_EQ(table->asioMessage(kAsioEngineVersion, 0, nullptr, nullptr), 2);
        }
        EXPECT_EQ(table->asioMessage(kAsioEngineVersion, 0, nullptr, nullptr), 1);
    }
    EXPECT_EQ(table->asioMessage(kAsioEngineVersion, 0, nullptr, nullptr), 0);

    EXPECT_EQ(outer.switches, 1);
    EXPECT_EQ(outer.lastIndex, 1);
    EXPECT_EQ(outer.rateChanges, 0);
    EXPECT_EQ(outer.messages, 1);
    EXPECT_EQ(inner.switches, 1);
    EXPECT_EQ(inner.lastIndex, 0);
    EXPECT_EQ(inner.rateChanges, 1);
    EXPECT_EQ(inner.messages, 1);
}

}  // namespace
