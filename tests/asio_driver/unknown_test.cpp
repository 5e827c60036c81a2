// The reference-counting base: identity through the non-delegating unknown,
// the module's object count, and a destruction that runs exactly once.
#include "asio_driver/unknown.h"

#include <gtest/gtest.h>

namespace {

using krt::CUnknown;

// Counts its destructions; optionally takes and drops references while being
// destroyed, as a destructor that hands itself to a helper would.
class Probe : public CUnknown {
public:
    Probe(IUnknown* outer, int* destroyed, bool releaseWhileDying = false)
        : CUnknown(L"Probe", outer), destroyed_(destroyed), releaseWhileDying_(releaseWhileDying) {}
    ~Probe() override {
        ++*destroyed_;
        if (releaseWhileDying_) {
            innerAddRef();
            innerRelease();
            innerRelease();  // unbalanced: must not start a second destruction
        }
    }

private:
    int* destroyed_;
    bool releaseWhileDying_;
};

TEST(CUnknownTest, CountsObjectsForTheirWholeLife) {
    const LONG before = krt::ObjectCount();
    int destroyed = 0;
    auto* probe = new Probe(nullptr, &destroyed);
    EXPECT_EQ(before + 1, krt::ObjectCount());
    EXPECT_EQ(1u, probe->innerAddRef());
    EXPECT_EQ(2u, probe->innerAddRef());
    EXPECT_EQ(1u, probe->innerRelease());
    EXPECT_EQ(0u, probe->innerRelease());
    EXPECT_EQ(1, destroyed);
    EXPECT_EQ(before, krt::ObjectCount());
}

TEST(CUnknownTest, CallsDuringDestructionDoNotDestroyAgain) {
    const LONG before = krt::ObjectCount();
    int destroyed = 0;
    auto* probe = new Probe(nullptr, &destroyed, true);
    probe->innerAddRef();
    EXPECT_EQ(0u, probe->innerRelease());
    EXPECT_EQ(1, destroyed);
    EXPECT_EQ(before, krt::ObjectCount());
}

TEST(CUnknownTest, AnswersOnlyIUnknownWithItsNonDelegatingUnknown) {
    int destroyed = 0;
    auto* probe = new Probe(nullptr, &destroyed);
    probe->innerAddRef();
    EXPECT_EQ(E_POINTER, probe->innerQueryInterface(IID_IUnknown, nullptr));

    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(E_NOINTERFACE, probe->innerQueryInterface(IID_IClassFactory, &out));
    EXPECT_EQ(nullptr, out);

    IUnknown* unknown = nullptr;
    ASSERT_EQ(S_OK, probe->innerQueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)));
    EXPECT_EQ(static_cast<void*>(static_cast<krt::INonDelegatingUnknown*>(probe)), static_cast<void*>(unknown));
    EXPECT_EQ(probe->owner(), unknown) << "not aggregated: the object owns itself";
    // Calls through the IUnknown slots land on the inner operations.
    EXPECT_EQ(3u, unknown->AddRef());
    EXPECT_EQ(2u, unknown->Release());
    EXPECT_EQ(1u, unknown->Release());
    EXPECT_EQ(0, destroyed);
    EXPECT_EQ(0u, probe->innerRelease());
    EXPECT_EQ(1, destroyed);
}

}  // namespace
