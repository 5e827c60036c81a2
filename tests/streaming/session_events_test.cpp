// The session sink maps each disconnect reason to the driver's stop or its
// reset request, and does nothing without an owner.
#include "asio_driver/session_events.h"

#include "asio_driver/class_factory.h"

#include "tests/asio_driver/krasio_test_peer.h"

#include <gtest/gtest.h>
#include <wrl/client.h>

#include <vector>

namespace {

using krt::KrasioTestPeer;
using krt::KRAUDIOSESSIONNOTIFICATIONS;
using krt::SessionReaction;

TEST(SessionEvents, EachReasonGetsItsReaction) {
    struct Case {
        int reason;
        SessionReaction reaction;
    };
    const Case cases[] = {
        {DisconnectReasonDeviceRemoval, SessionReaction::Stop},
        {DisconnectReasonServerShutdown, SessionReaction::Stop},
        {DisconnectReasonFormatChanged, SessionReaction::Reset},
        {DisconnectReasonSessionLogoff, SessionReaction::Stop},
        {DisconnectReasonSessionDisconnected, SessionReaction::Stop},
        {DisconnectReasonExclusiveModeOverride, SessionReaction::Stop},
        {6, SessionReaction::None},
        {-1, SessionReaction::None},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(krt::SessionReactionFor(static_cast<AudioSessionDisconnectReason>(c.reason)), c.reaction)
            << "reason " << c.reason;
    }
}

TEST(SessionEvents, WithoutOwnerEventsAreIgnored) {
    Microsoft::WRL::ComPtr<KRAUDIOSESSIONNOTIFICATIONS> sink(new KRAUDIOSESSIONNOTIFICATIONS(0));
    EXPECT_EQ(sink->OnSessionDisconnected(DisconnectReasonDeviceRemoval), S_OK);
    EXPECT_EQ(sink->attachOwner(nullptr), 0);
    EXPECT_EQ(KrasioTestPeer::Owner(*sink.Get()), nullptr);
    EXPECT_EQ(sink->OnSessionDisconnected(DisconnectReasonFormatChanged), S_OK);
    EXPECT_EQ(sink->OnStateChanged(AudioSessionStateExpired), S_OK);
    EXPECT_EQ(sink->OnSimpleVolumeChanged(0.5f, FALSE, nullptr), S_OK);
}

TEST(SessionEvents, ComIdentityAndCounting) {
    auto* sink = new KRAUDIOSESSIONNOTIFICATIONS(1);
    EXPECT_EQ(KrasioTestPeer::References(*sink), 0);
    EXPECT_EQ(KrasioTestPeer::Direction(*sink), 1);
    EXPECT_EQ(sink->AddRef(), 1u);
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(sink->QueryInterface(__uuidof(IAudioSessionEvents), nullptr), E_POINTER);
    EXPECT_EQ(sink->QueryInterface(__uuidof(IAudioClient), &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(sink->QueryInterface(__uuidof(IUnknown), &out), S_OK);
    EXPECT_EQ(out, static_cast<IAudioSessionEvents*>(sink));
    EXPECT_EQ(sink->QueryInterface(__uuidof(IAudioSessionEvents), &out), S_OK);
    EXPECT_EQ(KrasioTestPeer::References(*sink), 3);
    EXPECT_EQ(sink->Release(), 2u);
    EXPECT_EQ(sink->Release(), 1u);
    EXPECT_EQ(sink->Release(), 0u);  // gone
}

// Windows may hold a sink, or be inside its notification, after the driver
// object is gone: the module stays loaded while any sink lives.
TEST(SessionEvents, ALiveSinkKeepsTheModuleLoaded) {
    ASSERT_EQ(krt::CanUnloadNow(), S_OK) << "an earlier test left an object of the module alive";
    const LONG before = krt::ObjectCount();
    auto* sink = new KRAUDIOSESSIONNOTIFICATIONS(0);
    sink->AddRef();
    EXPECT_EQ(krt::ObjectCount(), before + 1);
    EXPECT_EQ(krt::CanUnloadNow(), S_FALSE);
    sink->Release();
    EXPECT_EQ(krt::ObjectCount(), before);
    EXPECT_EQ(krt::CanUnloadNow(), S_OK);
}

}  // namespace
