// The session sink maps each disconnect reason to the driver's stop or its
// reset request, and does nothing without an owner.
#include "asio_driver/session_events.h"

#include <gtest/gtest.h>
#include <wrl/client.h>

#include <vector>

namespace krt {

// The driver's reactions, recorded instead of carried out.
struct ReactionLog {
    std::vector<std::pair<KRASIO*, char>> calls;
};
ReactionLog reactionLog;

void StopForSession(KRASIO* driver) { reactionLog.calls.emplace_back(driver, 'S'); }
void ResetForSession(KRASIO* driver) { reactionLog.calls.emplace_back(driver, 'R'); }

}  // namespace krt

namespace {

using krt::KRAUDIOSESSIONNOTIFICATIONS;
using krt::reactionLog;

krt::KRASIO* FakeDriver() {
    static int marker;
    return reinterpret_cast<krt::KRASIO*>(&marker);
}

TEST(SessionEvents, EachReasonGetsItsReaction) {
    struct Case {
        int reason;
        const char* reaction;
    };
    const Case cases[] = {
        {DisconnectReasonDeviceRemoval, "S"},       {DisconnectReasonServerShutdown, "S"},
        {DisconnectReasonFormatChanged, "R"},       {DisconnectReasonSessionLogoff, "S"},
        {DisconnectReasonSessionDisconnected, "S"}, {DisconnectReasonExclusiveModeOverride, "S"},
        {6, ""},                                    {-1, ""},
    };
    for (const Case& c : cases) {
        Microsoft::WRL::ComPtr<KRAUDIOSESSIONNOTIFICATIONS> sink(new KRAUDIOSESSIONNOTIFICATIONS(1));
        EXPECT_EQ(sink->attachOwner(FakeDriver()), 1);
        reactionLog.calls.clear();
        EXPECT_EQ(sink->OnSessionDisconnected(static_cast<AudioSessionDisconnectReason>(c.reason)), S_OK);
        std::string got;
        for (auto& call : reactionLog.calls) {
            EXPECT_EQ(call.first, FakeDriver());
            got += call.second;
        }
        EXPECT_EQ(got, c.reaction) << "reason " << c.reason;
    }
}

TEST(SessionEvents, WithoutOwnerNothingHappens) {
    Microsoft::WRL::ComPtr<KRAUDIOSESSIONNOTIFICATIONS> sink(new KRAUDIOSESSIONNOTIFICATIONS(0));
    reactionLog.calls.clear();
    sink->OnSessionDisconnected(DisconnectReasonDeviceRemoval);
    EXPECT_EQ(sink->attachOwner(nullptr), 0);
    sink->OnSessionDisconnected(DisconnectReasonFormatChanged);
    EXPECT_EQ(sink->attachOwner(FakeDriver()), 1);
    sink->detachOwner();
    sink->OnSessionDisconnected(DisconnectReasonDeviceRemoval);
    EXPECT_TRUE(reactionLog.calls.empty());
    // The other notifications are accepted and ignored.
    EXPECT_EQ(sink->OnStateChanged(AudioSessionStateExpired), S_OK);
    EXPECT_EQ(sink->OnSimpleVolumeChanged(0.5f, FALSE, nullptr), S_OK);
    EXPECT_TRUE(reactionLog.calls.empty());
}

TEST(SessionEvents, ComIdentityAndCounting) {
    auto* sink = new KRAUDIOSESSIONNOTIFICATIONS(1);
    EXPECT_EQ(sink->refCount.load(), 0);
    EXPECT_EQ(sink->direction, 1);
    EXPECT_EQ(sink->AddRef(), 1u);
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(sink->QueryInterface(__uuidof(IAudioSessionEvents), nullptr), E_POINTER);
    EXPECT_EQ(sink->QueryInterface(__uuidof(IAudioClient), &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(sink->QueryInterface(__uuidof(IUnknown), &out), S_OK);
    EXPECT_EQ(out, static_cast<IAudioSessionEvents*>(sink));
    EXPECT_EQ(sink->QueryInterface(__uuidof(IAudioSessionEvents), &out), S_OK);
    EXPECT_EQ(sink->refCount.load(), 3);
    EXPECT_EQ(sink->Release(), 2u);
    EXPECT_EQ(sink->Release(), 1u);
    EXPECT_EQ(sink->Release(), 0u);  // gone
}

}  // namespace
