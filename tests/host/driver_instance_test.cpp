// DriverInstance against the stand-in driver, created through COM in this
// process: each step made once and undone in the hosts' order, the driver
// reachable exactly while its buffers exist, the listener told around start
// and stop, and refusals that say what was refused.
#include "tools/asio_host/callback_router.h"
#include "tools/asio_host/driver_instance.h"
#include "tests/support/test_paths.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <utility>
#include <vector>

namespace {

using krt::host::DriverEntry;
using krt::host::DriverInstance;

const CLSID kFakeClsid = {0x7f3a0c52, 0x5b1e, 0x4d8a, {0x9c, 0x61, 0x2e, 0x4b, 0x8d, 0x0f, 0x1a, 0x93}};
const wchar_t kClassKey[] = L"Software\\Classes\\CLSID\\{7F3A0C52-5B1E-4D8A-9C61-2E4B8D0F1A93}";

// The names of the calls, in the order the instance named them.
class StepRecorder final : public krt::host::CallNames {
public:
    void Step(const char* what) override { steps.push_back(what); }
    std::vector<std::string> steps;
};

// What the listener was told, in order, with what `live` held each time.
class Recorder : public krt::host::StreamListener {
public:
    explicit Recorder(std::atomic<IASIO*>* live) : live_(live) {}
    bool Starting(std::string* why) override {
        events.push_back(live_->load() != nullptr ? "starting (live)" : "starting");
        if (refuse) *why = "the recording is full";
        return !refuse;
    }
    void StartRefused() override { events.push_back("start refused"); }
    void Stopped() override { events.push_back(live_->load() != nullptr ? "stopped (live)" : "stopped"); }

    std::vector<std::string> events;
    bool refuse = false;

private:
    std::atomic<IASIO*>* live_;
};

class DriverInstanceTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        const std::wstring server = std::wstring(kClassKey) + L"\\InprocServer32";
        const std::wstring dll = krt::test::BinPath(L"krtfakeasio.dll");
        RegSetKeyValueW(HKEY_LOCAL_MACHINE, server.c_str(), nullptr, REG_SZ, dll.c_str(),
                        static_cast<DWORD>((dll.size() + 1) * sizeof(wchar_t)));
        const wchar_t model[] = L"Apartment";
        RegSetKeyValueW(HKEY_LOCAL_MACHINE, server.c_str(), L"ThreadingModel", REG_SZ, model, sizeof model);
    }
    static void TearDownTestSuite() { RegDeleteTreeW(HKEY_LOCAL_MACHINE, kClassKey); }
    void SetUp() override {
        com_ = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        SetEnvironmentVariableA("KRT_FAKE_ASIO", "loopback");
        entry_.clsid = kFakeClsid;
        entry_.clsidValid = true;
    }
    void TearDown() override {
        SetEnvironmentVariableA("KRT_FAKE_ASIO", nullptr);
        if (SUCCEEDED(com_)) CoUninitialize();
    }

    // Create, channels, buffers for all of them: what every host does first.
    void Prepare(DriverInstance& d) {
        std::string why;
        ASSERT_TRUE(d.Create(&why)) << why;
        ASSERT_EQ(ASE_OK, d.ReadChannels());
        ASSERT_EQ(2, d.inputs());
        ASSERT_EQ(2, d.outputs());
        count_ = d.ListChannels(true, true, 8, infos_, types_);
        ASSERT_EQ(4, count_);
        ASSERT_EQ(ASE_OK, d.CreateBuffers(infos_, count_, 2048, krt::host::RoutedCallbacks()));
    }

    HRESULT com_ = E_FAIL;
    DriverEntry entry_;
    StepRecorder names_;
    ASIOBufferInfo infos_[16] = {};
    ASIOSampleType types_[16] = {};
    long count_ = 0;
};

TEST_F(DriverInstanceTest, EveryStepOnceAndUndoneInTheHostsOrder) {
    std::atomic<IASIO*> live{nullptr};
    Recorder listener(&live);
    {
        DriverInstance d(entry_, &names_, &live, &listener);
        Prepare(d);
        EXPECT_TRUE(infos_[0].isInput && infos_[1].isInput && !infos_[2].isInput && !infos_[3].isInput);
        EXPECT_EQ(0, infos_[2].channelNum);
        EXPECT_EQ(ASIOSTInt16LSB, types_[0]);
        EXPECT_EQ(d.driver(), live.load());
        std::string why;
        ASSERT_TRUE(d.Start(&why)) << why;
        EXPECT_TRUE(d.running());
        // A second stop, dispose or close does nothing: each step is undone once.
        EXPECT_EQ(ASE_OK, d.Stop());
        EXPECT_EQ(ASE_OK, d.Stop());
        EXPECT_EQ(ASE_OK, d.stopAnswer());
        ASSERT_TRUE(d.Start(&why)) << why;
    }  // started: the destructor stops, disposes and releases
    EXPECT_EQ(nullptr, live.load());
    const std::vector<std::string> expected = {
        "CoCreateInstance", "init",          "getChannels", "getChannelInfo", "getChannelInfo", "getChannelInfo",
        "getChannelInfo",   "createBuffers", "start",       "stop",           "start",          "stop",
        "disposeBuffers",   "Release"};
    EXPECT_EQ(expected, names_.steps);
    const std::vector<std::string> told = {"starting (live)", "stopped (live)", "starting (live)", "stopped (live)"};
    EXPECT_EQ(told, listener.events);
}

TEST_F(DriverInstanceTest, ListenerOrDriverRefusingStartLeavesItStopped) {
    std::atomic<IASIO*> live{nullptr};
    Recorder listener(&live);
    DriverInstance d(entry_, &names_, &live, &listener);
    std::string why;
    // No buffers yet: the stand-in refuses start, and the listener hears so.
    ASSERT_TRUE(d.Create(&why)) << why;
    EXPECT_FALSE(d.Start(&why));
    EXPECT_EQ("start refused (ASE_InvalidMode)", why);
    Prepare(d);
    listener.refuse = true;
    names_.steps.clear();
    EXPECT_FALSE(d.Start(&why));
    EXPECT_EQ("the recording is full", why);
    EXPECT_FALSE(d.running());
    EXPECT_TRUE(names_.steps.empty()) << "start was called though the listener refused";
    EXPECT_EQ(ASE_OK, d.Dispose());
    EXPECT_EQ(nullptr, live.load());
    const std::vector<std::string> told = {"starting", "start refused", "starting (live)"};
    EXPECT_EQ(told, listener.events);
}

// A host's own choice of channels: asked before each getChannelInfo, and
// never more of them than the host has room for.
TEST_F(DriverInstanceTest, ListsTheChannelsTheHostWantsWithinItsRoom) {
    struct Case {
        const char* name;
        long capacity;
        krt::host::ChannelWanted wanted;
        std::vector<std::pair<ASIOBool, long>> listed;  // isInput, channel
    };
    const Case cases[] = {
        {"every channel", 8, {}, {{1, 0}, {1, 1}, {0, 0}, {0, 1}}},
        {"room for three", 3, {}, {{1, 0}, {1, 1}, {0, 0}}},
        {"the second input and the first output",
         8,
         [](bool input, long ch) { return input ? ch == 1 : ch == 0; },
         {{1, 1}, {0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DriverInstance d(entry_, &names_);
        std::string why;
        ASSERT_TRUE(d.Create(&why)) << why;
        ASSERT_EQ(ASE_OK, d.ReadChannels());
        names_.steps.clear();
        ASIOBufferInfo infos[8] = {};
        const long n = d.ListChannels(krt::host::ChannelRequest{true, true, 4, c.capacity, c.wanted}, infos, nullptr);
        std::vector<std::pair<ASIOBool, long>> listed;
        for (long i = 0; i < n; ++i) listed.emplace_back(infos[i].isInput, infos[i].channelNum);
        EXPECT_EQ(c.listed, listed);
        EXPECT_EQ(std::vector<std::string>(c.listed.size(), "getChannelInfo"), names_.steps)
            << "getChannelInfo asked of a channel the host did not want";
    }
}

TEST_F(DriverInstanceTest, RefusalsSayWhatWasRefused) {
    struct Case {
        bool registered;
        const char* mode;
        const char* why;
    };
    for (const Case& c : {Case{false, "loopback", "the driver could not be created (0x80040154)"},
                          Case{true, "refuse", "init refused: fake driver refuses to start"}}) {
        SetEnvironmentVariableA("KRT_FAKE_ASIO", c.mode);
        entry_.clsidValid = c.registered;
        DriverInstance d(entry_);
        std::string why;
        EXPECT_FALSE(d.Create(&why));
        EXPECT_EQ(c.why, why);
    }
}

}  // namespace
