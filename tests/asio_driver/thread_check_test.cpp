// The thread checks of the driver core (thread_check.h) are compiled into the
// build of it these tests link, and fire where the thread map says a step
// runs on another thread or under a lock its caller does not hold.
#include "driver_fixture.h"

#include "asio_driver/thread_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

using krt::test::Driver;
using krt::test::MakeDriver;

std::atomic<int> g_failedChecks{0};

void CountFailedCheck(const char*, const char*, int) { ++g_failedChecks; }

// Failed checks are counted instead of ending the test program.
class ThreadChecks : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(hkcu_.ok());
        g_failedChecks = 0;
        previous_ = krt::SetThreadCheckFailure(&CountFailedCheck);
    }
    void TearDown() override { krt::SetThreadCheckFailure(previous_); }

    krt::ThreadCheckFailure previous_ = nullptr;
    krt::test::RegistrySandbox hkcu_{HKEY_CURRENT_USER, L"thread_checks"};
    krt::ScopedComInit com_{COINIT_APARTMENTTHREADED};
};

TEST_F(ThreadChecks, AreCompiledIntoTheComponentTests) {
    ASSERT_TRUE(krt::kThreadChecks);
    KRT_THREAD_CHECK(g_failedChecks.load() == 0);
    EXPECT_EQ(0, g_failedChecks.load());
    KRT_THREAD_CHECK(g_failedChecks.load() != 0);
    EXPECT_EQ(1, g_failedChecks.load());
}

TEST_F(ThreadChecks, TheHolderOfAMutexIsKnownAndMayNotTakeItAgain) {
    krt::UniqueHandle mutex(CreateMutexW(nullptr, FALSE, nullptr));
    ASSERT_TRUE(mutex);
    krt::MutexHolder holder;
    EXPECT_FALSE(holder.heldByCaller());
    {
        krt::HeldMutex hold(mutex.get(), holder);
        EXPECT_TRUE(holder.heldByCaller());
        bool otherThreadHolds = true;
        std::thread other([&] { otherThreadHolds = holder.heldByCaller(); });
        other.join();
        EXPECT_FALSE(otherThreadHolds);
        EXPECT_EQ(0, g_failedChecks.load());
        // A Win32 mutex lets its holder in again; the check does not.
        { krt::HeldMutex again(mutex.get(), holder); }
        EXPECT_EQ(1, g_failedChecks.load());
    }
    EXPECT_FALSE(holder.heldByCaller());
    // A null mutex holds nothing and records nothing.
    {
        krt::HeldMutex none(nullptr, holder);
        EXPECT_FALSE(holder.heldByCaller());
    }
    EXPECT_EQ(1, g_failedChecks.load());
}

TEST_F(ThreadChecks, AWatcherPassOnAnotherThreadFires) {
    Driver d = MakeDriver();
    ASSERT_EQ(ASIOTrue, d.asio->init(nullptr));
    // Nothing is posted: the pass finds nothing to do, after its check.
    d.peer().onSessionReactions();
    EXPECT_EQ(1, g_failedChecks.load());
}

}  // namespace
