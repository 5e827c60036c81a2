// krthost's waits while a driver streams: the run loop sleeps until a reset
// request, its time or a message comes, and messages keep flowing meanwhile.
#include "tools/asio_host/message_pump.h"

#include <gtest/gtest.h>

namespace {

using namespace krt::host;

struct Later {
    DWORD thread = 0;  // posts a message to it first, when not 0
    HANDLE event = nullptr;
};

// Posts a message to the waiting thread (if asked), then sets the event. A
// named WINAPI routine: a lambda has the wrong calling convention for a
// 32-bit thread.
DWORD WINAPI PostThenSet(void* p) {
    auto* later = static_cast<Later*>(p);
    Sleep(50);
    if (later->thread != 0) PostThreadMessageW(later->thread, WM_APP, 0, 0);
    Sleep(50);
    SetEvent(later->event);
    return 0;
}

bool QueueEmpty() {
    MSG msg;
    return !PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
}

TEST(PumpUntil, EndsOnTheEventOrWhenItsTimeIsUpAndTakesTheMessagesMeanwhile) {
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    // Already set: at once, and the auto-reset event is taken.
    SetEvent(event);
    EXPECT_TRUE(PumpUntil(event, 60000));
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    // Nobody sets it: the time runs out.
    EXPECT_FALSE(PumpUntil(event, 30));

    // Set by another thread while the wait runs, after a message came in the
    // middle of it; one more waited before it began. Both are taken off the
    // queue, and neither ends the wait.
    ASSERT_TRUE(QueueEmpty());  // the thread has its queue from here on
    ASSERT_TRUE(PostThreadMessageW(GetCurrentThreadId(), WM_APP, 0, 0));
    Later later{GetCurrentThreadId(), event};
    HANDLE thread = CreateThread(nullptr, 0, &PostThenSet, &later, 0, nullptr);
    ASSERT_NE(thread, nullptr);
    EXPECT_TRUE(PumpUntil(event, 60000));
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    EXPECT_TRUE(QueueEmpty());
    CloseHandle(event);
}

}  // namespace
