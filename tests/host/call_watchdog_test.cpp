// The shared call watchdog: a call that does not return by its deadline is
// handed to the host's handler, one that returns in time never is, and an
// earlier deadline armed over a later one is kept. A fake handler stands in
// for ending the process; the bounds are generous, and nothing here judges
// how fast anything is.
#include "tools/asio_host/call_watchdog.h"

#include <gtest/gtest.h>

#include <atomic>

namespace {

using namespace krt::host;

// Records what expired and wakes the test.
struct FakeEnd {
    HANDLE fired = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<const char*> what{nullptr};
    std::atomic<unsigned> count{0};
    ~FakeEnd() { CloseHandle(fired); }

    static void Expired(const char* what, void* self) {
        auto* f = static_cast<FakeEnd*>(self);
        f->what.store(what);
        f->count.fetch_add(1);
        SetEvent(f->fired);
    }
};

// How long a test waits for what must come: far more than any deadline here,
// and less than the longest sleep of the watchdog's thread (60 s), so that a
// deadline found only when that sleep ends fails the test.
constexpr DWORD kPatienceMs = 30000;

TEST(CallWatchdog, AHungCallIsNamedAndOneThatReturnsInTimeNever) {
    FakeEnd end;
    ASSERT_NE(end.fired, nullptr);
    CallWatchdog watchdog(&FakeEnd::Expired, &end);

    // Returns at once, well within its deadline; the deadline then passes
    // with nothing armed.
    { CallWatchdog::Guard guard(watchdog, "a quick call", 200); }
    EXPECT_EQ(WaitForSingleObject(end.fired, 1000), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(end.count.load(), 0u);

    // Hangs: the guard lives until the handler has been called.
    {
        CallWatchdog::Guard guard(watchdog, "a hung call", 50);
        ASSERT_EQ(WaitForSingleObject(end.fired, kPatienceMs), WAIT_OBJECT_0);
    }
    EXPECT_STREQ(end.what.load(), "a hung call");
    EXPECT_EQ(end.count.load(), 1u);

    // The handler returned: disarmed until the next call, which it watches again.
    EXPECT_EQ(WaitForSingleObject(end.fired, 500), static_cast<DWORD>(WAIT_TIMEOUT));
    {
        CallWatchdog::Guard guard(watchdog, "the next hung call", 50);
        ASSERT_EQ(WaitForSingleObject(end.fired, kPatienceMs), WAIT_OBJECT_0);
    }
    EXPECT_STREQ(end.what.load(), "the next hung call");
    EXPECT_EQ(end.count.load(), 2u);
}

TEST(CallWatchdog, AnEarlierDeadlineArmedOverALaterOneIsKept) {
    FakeEnd end;
    ASSERT_NE(end.fired, nullptr);
    CallWatchdog watchdog(&FakeEnd::Expired, &end);
    // The thread sleeps towards the first deadline (far away); the second
    // must wake it, and the first no longer holds.
    watchdog.Arm("a step with time", 3600 * 1000);
    Sleep(50);
    watchdog.Arm("a step with little time", 50);
    ASSERT_EQ(WaitForSingleObject(end.fired, kPatienceMs), WAIT_OBJECT_0);
    EXPECT_STREQ(end.what.load(), "a step with little time");
    watchdog.Disarm();
}

}  // namespace
