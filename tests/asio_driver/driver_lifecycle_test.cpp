// A driver object's life as a host and the settings program see it: init,
// a second init, the control panel, and the release with its messages, its
// trace and the end of its watcher thread.
#include "driver_fixture.h"
#include "fake_device.h"

#include "asio_driver/endpoint_stream.h"
#include "asio_driver/performance_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>

namespace {

using krt::test::Driver;
using krt::test::MakeDriver;
using krt::test::PanelWindow;
using Lines = std::vector<std::string>;

class Lifecycle : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(hkcu_.ok());
        ASSERT_TRUE(com_.ok());
    }
    krt::test::RegistrySandbox hkcu_{HKEY_CURRENT_USER, L"lifecycle"};
    krt::ScopedComInit com_{COINIT_APARTMENTTHREADED};
};

TEST_F(Lifecycle, SecondInitFailsAndTellsTheSettingsProgram) {
    PanelWindow panel;
    ASSERT_TRUE(panel.ok());
    Driver d = MakeDriver();
    EXPECT_EQ(nullptr, d.peer().watcherThread());
    ASSERT_EQ(ASIOTrue, d.asio->init(nullptr));
    EXPECT_EQ(Lines{}, panel.Lines()) << "a successful init sends nothing";
    // init makes the watcher and the object's events; the streams come with
    // the buffers.
    ASSERT_NE(nullptr, d.peer().watcherThread());
    ASSERT_NE(nullptr, d.peer().stopMutex());
    EXPECT_EQ(nullptr, d.peer().prepared());
    EXPECT_EQ(krt::Initialized, d.peer().state());
    const HANDLE watcher = d.peer().watcherThread();
    const HANDLE mutex = d.peer().stopMutex();
    EXPECT_EQ(ASIOFalse, d.asio->init(nullptr));
    EXPECT_EQ(Lines{"state 1"}, panel.Lines());
    EXPECT_EQ(watcher, d.peer().watcherThread()) << "the failed init changed nothing";
    EXPECT_EQ(mutex, d.peer().stopMutex()) << "the failed init changed nothing";
    EXPECT_EQ(nullptr, d.peer().prepared());
    EXPECT_EQ(krt::Initialized, d.peer().state());
    char text[128] = {};
    d.asio->getErrorMessage(text);
    EXPECT_STREQ("ASIO driver was initialized before this time.\n", text);
    d = {};
    EXPECT_EQ((Lines{"state 1", "state 2"}), panel.Lines());
}

TEST_F(Lifecycle, ReleaseWithoutResetRequestSendsStateTwo) {
    PanelWindow panel;
    ASSERT_TRUE(panel.ok());
    { Driver never = MakeDriver(); }
    EXPECT_EQ(Lines{"state 2"}, panel.Lines()) << "also for a driver that was never initialised";
}

long __cdecl IgnoreMessage(long, long, void*, double*) { return 0; }
void __cdecl IgnoreSwitch(long, ASIOBool) {}

TEST_F(Lifecycle, ReleaseAfterResetRequestSendsNothing) {
    PanelWindow panel;
    ASSERT_TRUE(panel.ok());
    ASIOCallbacks host = {&IgnoreSwitch, nullptr, &IgnoreMessage, nullptr};
    krt::test::FakeDevice device;
    ASSERT_TRUE(device.core.registered());
    Driver d = MakeDriver(&device.environment);
    ASSERT_EQ(ASIOTrue, d.asio->init(nullptr));
    d.peer().requestReset();
    EXPECT_EQ(Lines{}, panel.Lines()) << "no callbacks yet: no request";
    // The host's callbacks as buffers in place hold them.
    ASIOBufferInfo infos[2] = {{ASIOTrue, 0, {}}, {ASIOFalse, 0, {}}};
    ASSERT_EQ(ASE_OK, krt::test::CreatePreferredBuffers(*d.asio.Get(), infos, 2, &host));
    d.peer().requestReset();
    d.peer().requestReset();
    EXPECT_EQ(Lines{"reset 0"}, panel.Lines());
    EXPECT_EQ(ASE_OK, d.asio->disposeBuffers());
    d = {};
    EXPECT_EQ(Lines{"reset 0"}, panel.Lines());
}

TEST_F(Lifecycle, ReleaseEndsTheWatcherBeforeTheObjectIsGone) {
    const LONG before = krt::ObjectCount();
    Driver d = MakeDriver();
    ASSERT_EQ(ASIOTrue, d.asio->init(nullptr));
    HANDLE thread = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), d.peer().watcherThread(), GetCurrentProcess(), &thread,
                                SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, 0));
    krt::UniqueHandle watcher(thread);
    krt::UniqueHandle alive(OpenEventW(SYNCHRONIZE, FALSE, krt::kWatcherAliveEventName));
    ASSERT_TRUE(alive);
    // The watcher announces itself once it waits.
    for (int i = 0; i < 1000 && WaitForSingleObject(alive.get(), 0) != WAIT_OBJECT_0; ++i) Sleep(20);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(alive.get(), 0));
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(watcher.get(), 0));
    EXPECT_EQ(before + 1, krt::ObjectCount());

    d = {};
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(watcher.get(), 0)) << "the release waited for the thread";
    DWORD code = 1;
    GetExitCodeThread(watcher.get(), &code);
    EXPECT_EQ(0u, code);
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(alive.get(), 0)) << "the watcher withdrew its announcement";
    EXPECT_EQ(before, krt::ObjectCount());
}

TEST_F(Lifecycle, ControlPanelStartsTheRecordedProgramBeforeInit) {
    krt::UniqueHandle launched(CreateEventW(nullptr, TRUE, FALSE, L"KrtAsioTest-PanelLaunched"));
    ASSERT_TRUE(launched);
    Driver d = MakeDriver();
    {
        krt::test::RegistrySandbox hklm(HKEY_LOCAL_MACHINE, L"setup");
        ASSERT_TRUE(hklm.ok());
        EXPECT_EQ(ASE_OK, d.asio->controlPanel()) << "nothing recorded: still fine for the host";

        krt::UniqueRegKey setup;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, krt::kSetupKeyPath, 0, nullptr, 0,
                                                 KEY_ALL_ACCESS | KEY_WOW64_64KEY, nullptr, setup.put(), nullptr));
        const std::wstring peer = krt::test::PeerPath();
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(setup.get(), krt::kControlPanelValue, 0, REG_SZ,
                                                reinterpret_cast<const BYTE*>(peer.c_str()),
                                                static_cast<DWORD>((peer.size() + 1) * sizeof(wchar_t))));
        EXPECT_EQ(ASE_OK, d.asio->controlPanel());
    }
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(launched.get(), 60000));
    EXPECT_EQ(krt::Uninitialized, d.peer().state());
}

TEST_F(Lifecycle, ReleaseWritesTheTrace) {
    krt::test::TempFolder folder(L"krtasio_trace");
    const std::wstring file = folder.File(L"perform.log");
    {
        krt::test::TestEnvironment environment;
        environment.performanceLogPath = file;
        Driver d = MakeDriver(&environment);
        ASSERT_EQ(ASIOTrue, d.asio->init(nullptr));
        // Each call leaves its event in the trace, also one that fails.
        EXPECT_EQ(ASE_NotPresent, d.asio->start());
        EXPECT_EQ(ASE_NotPresent, d.asio->stop());
        EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(file.c_str()));
    }
    std::ifstream in(file.c_str());
    std::string first, second, third, fourth;
    std::getline(in, first);
    std::getline(in, second);
    std::getline(in, third);
    EXPECT_EQ("-- log --", first);
    EXPECT_NE(std::string::npos, second.find("\t0\t0"));
    EXPECT_EQ("\t9", third.substr(third.rfind('\t')));
    EXPECT_FALSE(std::getline(in, fourth));
}

// Each driver object keeps its own trace: a second object that a plug-in
// scanner makes and initialises while the first one streams starts its own
// trace, not the first one's afresh.
TEST_F(Lifecycle, EachDriverObjectHasItsOwnTrace) {
    Driver first = MakeDriver();
    ASSERT_EQ(ASIOTrue, first.asio->init(nullptr));
    EXPECT_EQ(ASE_NotPresent, first.asio->start());
    {
        Driver second = MakeDriver();
        ASSERT_EQ(ASIOTrue, second.asio->init(nullptr));
        EXPECT_EQ(ASE_NotPresent, second.asio->stop());
        EXPECT_EQ(1, second.peer().performanceLog().count());
    }
    ASSERT_EQ(1, first.peer().performanceLog().count());
    EXPECT_EQ(krt::kPerfStart, first.peer().performanceLog().entries()[0].code);
}

}  // namespace
