// The single-instance claim: a copy that finds the claim held waits for the
// running copy's window to be shown, takes the claim when that copy lets go
// without one, and gives up after its bound.
#include "settings_program/single_instance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>

namespace krt::panel {
namespace {

// What the waiting copy finds; a plain function, as the claim takes one.
std::atomic<HWND> g_found{nullptr};
HWND FindTestWindow() { return g_found.load(); }

struct ClaimResult {
    bool first = false;
    HWND running = reinterpret_cast<HWND>(1);
};

class SingleInstanceTest : public testing::Test {
protected:
    void SetUp() override { g_found = nullptr; }
    void TearDown() override {
        g_found = nullptr;
        if (window != nullptr) DestroyWindow(window);
    }

    // Holds the claim, lets a second copy claim it on a thread of its own (a
    // mutex is re-entrant for the thread that holds it, as a second process
    // is not), does `meanwhile` with the holder, and returns what the second
    // copy got. The name is this process's own, so that a settings program
    // running beside the suite plays no part.
    static ClaimResult SecondClaim(DWORD boundMs,
                                   const std::function<void(std::optional<SingleInstance>&)>& meanwhile) {
        const std::wstring name = L"krtpanel single instance test " + std::to_wstring(GetCurrentProcessId());
        std::optional<SingleInstance> holder(std::in_place, name.c_str());
        HWND running = reinterpret_cast<HWND>(1);
        EXPECT_TRUE(holder->Claim(&FindTestWindow, 0, &running)) << "the first claim runs";
        EXPECT_EQ(nullptr, running);
        ClaimResult result;
        std::thread second([&] {
            SingleInstance instance(name.c_str());
            result.first = instance.Claim(&FindTestWindow, boundMs, &result.running);
        });
        meanwhile(holder);
        second.join();
        return result;
    }

    // A window of this thread, hidden until shown, as a dialog is while it
    // is being set up.
    HWND HiddenWindow() {
        window = CreateWindowExW(0, L"STATIC", L"holder", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
        return window;
    }

    HWND window = nullptr;
};

TEST_F(SingleInstanceTest, AClaimIsTakenOnceTheHolderLetsGo) {
    // No window is ever found: the copy waits until the holder lets go (it
    // ended without a dialog, or closed its dialog and wrote its settings).
    const ClaimResult second = SecondClaim(60000, [](std::optional<SingleInstance>& holder) { holder.reset(); });
    EXPECT_TRUE(second.first);
    EXPECT_EQ(nullptr, second.running);
}

TEST_F(SingleInstanceTest, AWaitingCopyGetsTheHoldersWindowOnceItIsShown) {
    g_found = HiddenWindow();
    ASSERT_NE(nullptr, window);
    // While the window is hidden the copy cannot return: the claim is held
    // and its bound is long.
    const ClaimResult second =
        SecondClaim(60000, [&](std::optional<SingleInstance>&) { ShowWindow(window, SW_SHOWNA); });
    EXPECT_FALSE(second.first);
    EXPECT_EQ(window, second.running);
}

TEST_F(SingleInstanceTest, AWaitingCopyGivesUpAfterItsBoundAndAHiddenWindowIsNotBroughtForward) {
    g_found = HiddenWindow();
    ASSERT_NE(nullptr, window);
    const ClaimResult second = SecondClaim(200, [](std::optional<SingleInstance>&) {});
    EXPECT_FALSE(second.first);
    EXPECT_EQ(nullptr, second.running);
}

}  // namespace
}  // namespace krt::panel
