// The parts of the shared host library that are arithmetic: the interface's
// split 64-bit values and the names hosts print.
#include "tools/asio_host/asio_names.h"
#include "tools/asio_host/asio_samples.h"

#include <gtest/gtest.h>

namespace {

using namespace krt::host;

TEST(AsioSamples, WordsJoinHighFirstAndSplitBack) {
    struct Case {
        unsigned long hi, lo;
        uint64_t value;
    } cases[] = {
        {0, 0, 0},
        {0, 0xFFFFFFFFul, 0xFFFFFFFFull},  // the low word's top bit is no sign
        {1, 0, 0x100000000ull},            // a position past 2^32 frames
        {0x12, 0x345678, 0x0000001200345678ull},
        {0xFFFFFFFFul, 0xFFFFFFFFul, 0xFFFFFFFFFFFFFFFFull},
    };
    for (const Case& c : cases) {
        const ASIOSamples s{c.hi, c.lo};
        const ASIOTimeStamp t{c.hi, c.lo};
        EXPECT_EQ(c.value, ToUint64(s)) << c.hi << ":" << c.lo;
        EXPECT_EQ(c.value, ToUint64(t)) << c.hi << ":" << c.lo;
        EXPECT_EQ(static_cast<double>(c.value), ToDouble(s));
        const ASIOSamples back = SamplesFrom(c.value);
        EXPECT_EQ(c.hi, back.hi);
        EXPECT_EQ(c.lo, back.lo);
    }
}

TEST(AsioNames, UndefinedCodesAreNamedByNumber) {
    EXPECT_EQ("ASE_NotPresent", AsioErrorName(ASE_NotPresent));
    EXPECT_EQ("error -1234", AsioErrorName(-1234));
    EXPECT_STREQ("Int16LSB", SampleTypeName(ASIOSTInt16LSB));
    EXPECT_STREQ("other", SampleTypeName(12345));
}

}  // namespace
