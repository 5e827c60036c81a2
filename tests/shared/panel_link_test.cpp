// Signalling between two real processes: this test is one side, the peer
// program beside it (krtshared_peer.exe) is the other.
#include "shared/panel_link.h"
#include "shared/win_raii.h"
#include "tests/support/registry_sandbox.h"
#include "tests/support/test_paths.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using krt::UniqueHandle;

// Generous: a loaded machine may take seconds to start a Wine process.
constexpr DWORD kProcessTimeoutMs = 60000;

UniqueHandle StartPeer(const std::wstring& args) {
    const std::wstring exe = krt::test::BinPath(L"krtshared_peer.exe");
    std::wstring commandLine = L"\"" + exe + L"\" " + args;
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(exe.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        return UniqueHandle();
    }
    CloseHandle(pi.hThread);
    return UniqueHandle(pi.hProcess);
}

// The peer's exit code, or -1 when it did not end in time.
int Finish(const UniqueHandle& process, DWORD timeoutMs = kProcessTimeoutMs) {
    if (WaitForSingleObject(process.get(), timeoutMs) != WAIT_OBJECT_0) {
        TerminateProcess(process.get(), 99);
        WaitForSingleObject(process.get(), 5000);
        return -1;
    }
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    return static_cast<int>(code);
}

int RunPeer(const std::wstring& args) {
    UniqueHandle p = StartPeer(args);
    if (!p) return -2;
    return Finish(p);
}

bool IsSignalled(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

TEST(PanelMessages, RegisteredOnceUnderTheirNames) {
    const krt::PanelMessages& ids = krt::RegisterPanelMessages();
    EXPECT_EQ(&ids, &krt::RegisterPanelMessages());
    EXPECT_NE(0u, ids.rateChanged);
    EXPECT_EQ(RegisterWindowMessageW(L"KORU T Series Audio Driver Control Panel"), ids.rateChanged);
    EXPECT_EQ(RegisterWindowMessageW(L"{E6194A3F-2D7C-4e80-B53A-7A0C1E9D26F4}.NRC"), ids.driverState);
    EXPECT_EQ(RegisterWindowMessageW(L"{E6194A3F-2D7C-4e80-B53A-7A0C1E9D26F4}.NRA"), ids.resetRequested);
    EXPECT_NE(ids.rateChanged, ids.driverState);
    EXPECT_NE(ids.driverState, ids.resetRequested);
}

TEST(PanelLinkStreaming, NoEventsNoStreaming) {
    krt::PanelLink link;
    EXPECT_FALSE(link.SetStreaming(true));
    EXPECT_FALSE(link.IsDriverStreaming());
    ASSERT_TRUE(link.CreateStateEvents());
    EXPECT_TRUE(link.CloseStateEvents());
    EXPECT_FALSE(link.SetStreaming(true));
    EXPECT_TRUE(link.CloseStateEvents());  // closing twice is harmless
}

TEST(PanelLinkStreaming, SeenByTheOtherProcess) {
    krt::PanelLink link;
    ASSERT_TRUE(link.CreateStateEvents());
    ASSERT_TRUE(link.SetStreaming(false));

    // This process as the driver, the peer as the settings program.
    EXPECT_EQ(0, RunPeer(L"is-streaming"));
    ASSERT_TRUE(link.SetStreaming(true));
    EXPECT_EQ(1, RunPeer(L"is-streaming"));
    ASSERT_TRUE(link.SetStreaming(false));
    EXPECT_EQ(0, RunPeer(L"is-streaming"));

    // The peer as a second driver instance sharing the event: each start
    // sets it and each stop resets it, whoever made it.
    EXPECT_EQ(0, RunPeer(L"set-streaming 1"));
    EXPECT_TRUE(link.IsDriverStreaming());
    EXPECT_EQ(0, RunPeer(L"set-streaming 0"));
    EXPECT_FALSE(link.IsDriverStreaming());

    // The second state event, when signalled, vetoes "streaming".
    UniqueHandle second(OpenEventW(EVENT_MODIFY_STATE, FALSE, krt::kSecondStateEventName));
    ASSERT_TRUE(second);
    ASSERT_TRUE(link.SetStreaming(true));
    SetEvent(second.get());
    EXPECT_FALSE(link.IsDriverStreaming());
    EXPECT_EQ(0, RunPeer(L"is-streaming"));
    ResetEvent(second.get());
    EXPECT_TRUE(link.IsDriverStreaming());
    link.SetStreaming(false);
}

TEST(PanelLinkStreaming, CreatingKeepsTheStateOfAnExistingEvent) {
    UniqueHandle existing(CreateEventW(nullptr, TRUE, TRUE, krt::kStreamingEventName));
    ASSERT_TRUE(existing);
    krt::PanelLink link;
    ASSERT_TRUE(link.CreateStateEvents());
    EXPECT_TRUE(link.IsDriverStreaming());
    link.SetStreaming(false);
    EXPECT_FALSE(IsSignalled(existing.get()));
}

TEST(PanelLinkWatcher, CreateResetsAndCloseForgets) {
    // A state another driver instance left behind.
    UniqueHandle alive(CreateEventW(nullptr, TRUE, TRUE, krt::kWatcherAliveEventName));
    UniqueHandle changed(CreateEventW(nullptr, FALSE, TRUE, krt::kSettingsChangedEventName));
    ASSERT_TRUE(alive && changed);

    krt::PanelLink link;
    HANDLE handles[krt::kWatcherHandleCount] = {};
    ASSERT_EQ(0, link.CreateWatcherEvents(handles));
    for (HANDLE h : handles) ASSERT_NE(nullptr, h);
    EXPECT_FALSE(IsSignalled(alive.get()));
    EXPECT_FALSE(IsSignalled(handles[krt::kWatcherAlive]));
    EXPECT_FALSE(IsSignalled(handles[krt::kWatcherSettingsChanged]));
    EXPECT_FALSE(IsSignalled(handles[krt::kWatcherQuit]));

    // The handles are the named events (and an auto-reset quit event).
    SetEvent(handles[krt::kWatcherAlive]);
    EXPECT_TRUE(IsSignalled(alive.get()));
    SetEvent(changed.get());
    EXPECT_TRUE(IsSignalled(handles[krt::kWatcherSettingsChanged]));
    EXPECT_FALSE(IsSignalled(handles[krt::kWatcherSettingsChanged]));  // auto-reset
    SetEvent(handles[krt::kWatcherQuit]);
    EXPECT_TRUE(IsSignalled(handles[krt::kWatcherQuit]));
    EXPECT_FALSE(IsSignalled(handles[krt::kWatcherQuit]));

    link.CloseWatcherEvents(handles);
    for (HANDLE h : handles) EXPECT_EQ(nullptr, h);
    link.CloseWatcherEvents(handles);  // closing twice is harmless
}

TEST(PanelLinkWatcher, SignalWithoutADriverDoesNothing) {
    // The settings-changed event exists, but no driver announced a watcher.
    UniqueHandle probe(OpenEventW(SYNCHRONIZE, FALSE, krt::kWatcherAliveEventName));
    ASSERT_FALSE(probe) << "a watcher-alive event is left over from elsewhere";
    UniqueHandle changed(CreateEventW(nullptr, FALSE, FALSE, krt::kSettingsChangedEventName));
    ASSERT_TRUE(changed);
    krt::PanelLink panel;
    panel.SignalSettingsChanged();
    EXPECT_FALSE(IsSignalled(changed.get()));
}

TEST(PanelLinkWatcher, OneSignalReleasesExactlyOneOfTwoWatchers) {
    UniqueHandle readyA(CreateEventW(nullptr, TRUE, FALSE, L"KrtSharedTest-WatcherA"));
    UniqueHandle readyB(CreateEventW(nullptr, TRUE, FALSE, L"KrtSharedTest-WatcherB"));
    ASSERT_TRUE(readyA && readyB);
    // Started one after the other: a watcher's creation resets the shared
    // events, so the second must be waiting before anything is signalled.
    UniqueHandle a = StartPeer(L"watcher KrtSharedTest-WatcherA 120000");
    ASSERT_TRUE(a);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(readyA.get(), kProcessTimeoutMs));
    UniqueHandle b = StartPeer(L"watcher KrtSharedTest-WatcherB 120000");
    ASSERT_TRUE(b);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(readyB.get(), kProcessTimeoutMs));

    krt::PanelLink panel;
    panel.SignalSettingsChanged();
    HANDLE both[2] = {a.get(), b.get()};
    const DWORD first = WaitForMultipleObjects(2, both, FALSE, kProcessTimeoutMs);
    ASSERT_TRUE(first == WAIT_OBJECT_0 || first == WAIT_OBJECT_0 + 1) << "no watcher was released";
    const UniqueHandle& released = first == WAIT_OBJECT_0 ? a : b;
    const UniqueHandle& other = first == WAIT_OBJECT_0 ? b : a;
    EXPECT_EQ(0, Finish(released));
    // The other one keeps waiting: the signal was consumed.
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(other.get(), 2000));

    // A second signal reaches it.
    panel.SignalSettingsChanged();
    EXPECT_EQ(0, Finish(other));
}

class PanelWindowTest : public testing::Test {
protected:
    void SetUp() override {
        wchar_t dir[MAX_PATH];
        ASSERT_NE(0u, GetTempPathW(MAX_PATH, dir));
        log_ = std::wstring(dir) + L"krtshared_panel_" + std::to_wstring(GetCurrentProcessId()) + L".log";
        DeleteFileW(log_.c_str());
    }
    void TearDown() override { DeleteFileW(log_.c_str()); }

    // Starts the peer's window and waits until the driver side can find it.
    HWND StartWindow() {
        peer_ = StartPeer(L"panel-window \"" + log_ + L"\"");
        if (!peer_) return nullptr;
        for (int i = 0; i < 600; ++i) {
            HWND w = krt::FindPanelWindow();
            if (w != nullptr) return w;
            if (WaitForSingleObject(peer_.get(), 100) == WAIT_OBJECT_0) return nullptr;
        }
        return nullptr;
    }
    std::vector<std::string> CloseAndReadLog(HWND window) {
        PostMessageW(window, WM_CLOSE, 0, 0);
        EXPECT_EQ(0, Finish(peer_));
        std::ifstream in(log_.c_str());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    std::wstring log_;
    UniqueHandle peer_;
};

TEST_F(PanelWindowTest, NoWindowNoMessage) {
    ASSERT_EQ(nullptr, krt::FindPanelWindow());
    krt::PanelLink link;
    EXPECT_FALSE(link.SendRateChanged(48000));
    EXPECT_FALSE(link.SendDriverState(krt::kDriverFailed));
    EXPECT_FALSE(link.SendResetRequested());
}

TEST_F(PanelWindowTest, TheThreeMessagesArriveInOrderWithTheirWParam) {
    ASSERT_EQ(nullptr, krt::FindPanelWindow()) << "a settings program window is already open";
    HWND window = StartWindow();
    ASSERT_NE(nullptr, window) << "the peer's window did not appear";

    krt::PanelLink driver;
    // SendMessageW returns once the window has handled each one.
    EXPECT_TRUE(driver.SendRateChanged(48000));
    EXPECT_TRUE(driver.SendDriverState(krt::kDriverStarted));
    EXPECT_TRUE(driver.SendDriverState(krt::kDriverFailed));
    EXPECT_TRUE(driver.SendResetRequested());
    EXPECT_TRUE(driver.SendDriverState(krt::kDriverReleased));
    EXPECT_TRUE(driver.SendRateChanged(44100));

    const std::vector<std::string> expected = {"rate 48000 0", "state 0 0",    "state 1 0", "reset 0 0",
                                               "state 2 0",    "rate 44100 0", "closed"};
    EXPECT_EQ(expected, CloseAndReadLog(window));
}

// A window with the settings program's title on a thread of this process,
// which counts the driver messages it handles. With `hang` its thread handles
// nothing until released, as a settings program that has stopped responding.
class TitledWindow {
public:
    TitledWindow(const wchar_t* className, bool hang) : className_(className) {
        ready_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        release_.reset(CreateEventW(nullptr, TRUE, hang ? FALSE : TRUE, nullptr));
        thread_ = std::thread([this] { Run(); });
        WaitForSingleObject(ready_.get(), 20000);
    }
    ~TitledWindow() {
        SetEvent(release_.get());
        if (window_ != nullptr) PostMessageW(window_, WM_CLOSE, 0, 0);
        thread_.join();
    }
    TitledWindow(const TitledWindow&) = delete;
    TitledWindow& operator=(const TitledWindow&) = delete;

    HWND window() const { return window_; }
    int received() const { return received_.load(); }
    void Release() { SetEvent(release_.get()); }

private:
    static LRESULT CALLBACK Proc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
        auto* self = reinterpret_cast<TitledWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        const krt::PanelMessages& m = krt::RegisterPanelMessages();
        if (self != nullptr && (msg == m.rateChanged || msg == m.driverState || msg == m.resetRequested)) {
            ++self->received_;
            return 0;
        }
        if (msg == WM_DESTROY) {
            PostQuitMessage(0);
            return 0;
        }
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
    void Run() {
        WNDCLASSW wc = {};
        wc.lpfnWndProc = Proc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = className_;
        RegisterClassW(&wc);  // may exist from an earlier case
        window_ = CreateWindowExW(0, className_, krt::kPanelWindowTitle, WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr,
                                  nullptr, wc.hInstance, nullptr);
        if (window_ != nullptr) SetWindowLongPtrW(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
        SetEvent(ready_.get());
        if (window_ == nullptr) return;
        WaitForSingleObject(release_.get(), INFINITE);
        MSG m;
        while (GetMessageW(&m, nullptr, 0, 0) > 0) DispatchMessageW(&m);
    }

    const wchar_t* className_;
    UniqueHandle ready_;
    UniqueHandle release_;
    HWND window_ = nullptr;
    std::atomic<int> received_{0};
    std::thread thread_;
};

// Another program's window that happens to carry the settings program's
// title is neither found nor sent anything.
TEST_F(PanelWindowTest, AWindowOfAnotherClassWithTheSameTitleIsNotThePanel) {
    TitledWindow impostor(L"KrtSharedTestImpostor", false);
    ASSERT_NE(nullptr, impostor.window());
    EXPECT_EQ(nullptr, krt::FindPanelWindow());
    krt::PanelLink driver;
    EXPECT_FALSE(driver.SendDriverState(krt::kDriverStarted));
    EXPECT_FALSE(driver.SendResetRequested());
    // A message sent to it would have been handled by now: its thread pumps.
    SendMessageW(impostor.window(), WM_NULL, 0, 0);
    EXPECT_EQ(0, impostor.received());
}

// A settings program that stops responding holds no driver thread: each send
// gives up after a short limit.
TEST_F(PanelWindowTest, AHungPanelWindowDoesNotHoldTheSender) {
    TitledWindow hung(krt::kPanelWindowClass, true);
    ASSERT_NE(nullptr, hung.window());
    ASSERT_EQ(hung.window(), krt::FindPanelWindow());
    std::atomic<bool> done{false};
    std::thread sender([&] {
        krt::PanelLink driver;
        driver.SendDriverState(krt::kDriverStarted);
        driver.SendResetRequested();
        done = true;
    });
    for (int i = 0; i < 400 && !done.load(); ++i) Sleep(50);
    EXPECT_TRUE(done.load()) << "the driver side waited for a window that handles nothing";
    hung.Release();
    sender.join();
}

// LaunchPanel reads the setup key of the machine; here HKEY_LOCAL_MACHINE is
// the test's own scratch key.
class LaunchPanelTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sandbox_.ok()) << "could not redirect HKEY_LOCAL_MACHINE";
        launched_.reset(CreateEventW(nullptr, TRUE, FALSE, L"KrtSharedTest-Launched"));
        ASSERT_TRUE(launched_);
    }
    void SetValue(DWORD type, const void* data, DWORD bytes) {
        krt::UniqueRegKey key;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, krt::kSetupKeyPath, 0, nullptr, 0,
                                                 KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, key.put(), nullptr));
        ASSERT_EQ(ERROR_SUCCESS,
                  RegSetValueExW(key.get(), L"ControlPanel", 0, type, static_cast<const BYTE*>(data), bytes));
    }
    void SetPath(const std::wstring& path, DWORD type = REG_SZ) {
        SetValue(type, path.c_str(), static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t)));
    }

    krt::test::RegistrySandbox sandbox_{HKEY_LOCAL_MACHINE, L"launch_panel"};
    UniqueHandle launched_;
};

TEST_F(LaunchPanelTest, StartsTheProgramNamedByTheSetupKey) {
    const std::wstring peer = krt::test::BinPath(L"krtshared_peer.exe");
    ASSERT_LE(peer.size(), 127u) << "the build folder's path is too long for the setup value";
    SetPath(peer);
    krt::PanelLink link;

    // Waiting: the program has run to its end when LaunchPanel returns.
    ASSERT_TRUE(link.LaunchPanel(true));
    EXPECT_TRUE(IsSignalled(launched_.get()));

    // Not waiting, as the driver calls it: the program still starts.
    ResetEvent(launched_.get());
    ASSERT_TRUE(link.LaunchPanel(false));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(launched_.get(), kProcessTimeoutMs));
}

TEST_F(LaunchPanelTest, RefusesWithoutAUsableValue) {
    krt::PanelLink link;
    EXPECT_FALSE(link.LaunchPanel(false)) << "no setup key";

    const std::wstring peer = krt::test::BinPath(L"krtshared_peer.exe");
    const std::wstring longPath = L"C:\\" + std::wstring(130, L'x') + L".exe";
    struct Case {
        const char* what;
        DWORD type;
        std::wstring path;
    };
    const std::vector<Case> cases = {
        {"expandable string", REG_EXPAND_SZ, peer},
        {"multi-string", REG_MULTI_SZ, peer + L'\0'},
        {"binary", REG_BINARY, peer},
        {"longer than 127 characters", REG_SZ, longPath},
        {"empty", REG_SZ, L""},
        {"no such program", REG_SZ, L"C:\\no\\such\\krtpanel.exe"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SetPath(c.path, c.type);
        EXPECT_FALSE(link.LaunchPanel(true));
    }
    // The value deleted, the key still there.
    RegDeleteKeyValueW(HKEY_LOCAL_MACHINE, krt::kSetupKeyPath, L"ControlPanel");
    EXPECT_FALSE(link.LaunchPanel(true));
    EXPECT_FALSE(IsSignalled(launched_.get())) << "something was started";
}

}  // namespace
