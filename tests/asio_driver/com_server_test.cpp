// The class factory and the server's unload answer, in process: how hosts and
// COM obtain driver objects, and that no failed request leaves one behind.
#include "driver_fixture.h"

#include "asio_driver/class_factory.h"
#include "asio_driver/driver_ids.h"

#include <gtest/gtest.h>
#include <wrl/client.h>

namespace {

using Microsoft::WRL::ComPtr;

// {6A0E3D6C-1F2B-4C1E-9A77-3C2E5B0D9F11}: a class this server does not make.
const CLSID kOtherClass = {0x6a0e3d6c, 0x1f2b, 0x4c1e, {0x9a, 0x77, 0x3c, 0x2e, 0x5b, 0x0d, 0x9f, 0x11}};

class ComServer : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(hkcu_.ok());
        ASSERT_EQ(0, krt::ObjectCount()) << "an earlier test left a driver object alive";
    }
    ComPtr<IClassFactory> Factory() {
        ComPtr<IClassFactory> factory;
        EXPECT_EQ(S_OK, krt::GetClassObject(krt::CLSID_KRASIO, IID_IClassFactory,
                                            reinterpret_cast<void**>(factory.GetAddressOf())));
        return factory;
    }
    krt::test::RegistrySandbox hkcu_{HKEY_CURRENT_USER, L"com_server"};
    krt::ScopedComInit com_{COINIT_APARTMENTTHREADED};
};

TEST_F(ComServer, ClassObjectIsAFactoryWithOneReference) {
    for (REFIID iid : {IID_IClassFactory, IID_IUnknown}) {
        IUnknown* factory = nullptr;
        ASSERT_EQ(S_OK, krt::GetClassObject(krt::CLSID_KRASIO, iid, reinterpret_cast<void**>(&factory)));
        ASSERT_NE(nullptr, factory);
        EXPECT_EQ(2u, factory->AddRef());
        EXPECT_EQ(1u, factory->Release());
        IClassFactory* asFactory = nullptr;
        ASSERT_EQ(S_OK, factory->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&asFactory)));
        EXPECT_EQ(1u, asFactory->Release());
        void* none = reinterpret_cast<void*>(1);
        EXPECT_EQ(E_NOINTERFACE, factory->QueryInterface(IID_IDispatch, &none));
        EXPECT_EQ(nullptr, none);
        EXPECT_EQ(0u, factory->Release());
    }
}

TEST_F(ComServer, ClassObjectRefusals) {
    void* out = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, krt::GetClassObject(kOtherClass, IID_IClassFactory, &out));
    EXPECT_EQ(reinterpret_cast<void*>(0x1234), out);
    // The interface is looked at before the class.
    EXPECT_EQ(E_NOINTERFACE, krt::GetClassObject(kOtherClass, IID_IDispatch, &out));
    EXPECT_EQ(E_NOINTERFACE, krt::GetClassObject(krt::CLSID_KRASIO, krt::CLSID_KRASIO, &out));
    EXPECT_EQ(reinterpret_cast<void*>(0x1234), out);
    EXPECT_EQ(E_POINTER, krt::GetClassObject(krt::CLSID_KRASIO, IID_IClassFactory, nullptr));
}

TEST_F(ComServer, HostsAskForTheDriverByItsClassIdentifier) {
    ComPtr<IClassFactory> factory = Factory();
    IASIO* asio = nullptr;
    ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, krt::CLSID_KRASIO, reinterpret_cast<void**>(&asio)));
    EXPECT_EQ(1, krt::ObjectCount());
    EXPECT_EQ(2u, asio->AddRef());
    EXPECT_EQ(1u, asio->Release());
    char name[32] = {};
    asio->getDriverName(name);
    EXPECT_STREQ("KORU T Series ASIO", name);
    EXPECT_EQ(0u, asio->Release());
    EXPECT_EQ(0, krt::ObjectCount());
}

TEST_F(ComServer, UnknownIsTheNonDelegatingUnknownAndLeadsToTheDriver) {
    ComPtr<IClassFactory> factory = Factory();
    IUnknown* unknown = nullptr;
    ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&unknown)));
    IASIO* asio = nullptr;
    ASSERT_EQ(S_OK, unknown->QueryInterface(krt::CLSID_KRASIO, reinterpret_cast<void**>(&asio)));
    auto* object = static_cast<krt::KRASIO*>(asio);
    EXPECT_EQ(static_cast<void*>(static_cast<krt::INonDelegatingUnknown*>(object)), static_cast<void*>(unknown));
    IUnknown* again = nullptr;
    ASSERT_EQ(S_OK, asio->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&again)));
    EXPECT_EQ(unknown, again) << "one identity";
    again->Release();
    asio->Release();
    EXPECT_EQ(0u, unknown->Release());
    EXPECT_EQ(0, krt::ObjectCount());
}

TEST_F(ComServer, FailedQueryLeavesNoObject) {
    ComPtr<IClassFactory> factory = Factory();
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(E_NOINTERFACE, factory->CreateInstance(nullptr, IID_IClassFactory, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(0, krt::ObjectCount());
    EXPECT_EQ(E_POINTER, factory->CreateInstance(nullptr, krt::CLSID_KRASIO, nullptr));
    EXPECT_EQ(0, krt::ObjectCount());
}

// An outer object that aggregates the driver and counts what reaches it.
class Outer : public IUnknown {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** object) override {
        ++queries;
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++references; }
    ULONG STDMETHODCALLTYPE Release() override { return --references; }
    int queries = 0;
    ULONG references = 1;
};

TEST_F(ComServer, AggregationOnlyHandsOutTheInnerUnknown) {
    ComPtr<IClassFactory> factory = Factory();
    Outer outer;
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(E_NOINTERFACE, factory->CreateInstance(&outer, krt::CLSID_KRASIO, &out));
    EXPECT_EQ(nullptr, out);
    EXPECT_EQ(0, krt::ObjectCount());

    IUnknown* inner = nullptr;
    ASSERT_EQ(S_OK, factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)));
    EXPECT_EQ(1u, outer.references) << "the inner unknown counts for itself";
    IASIO* asio = nullptr;
    ASSERT_EQ(S_OK, inner->QueryInterface(krt::CLSID_KRASIO, reinterpret_cast<void**>(&asio)));
    EXPECT_EQ(2u, outer.references) << "the driver interface counts for the outer object";
    // The driver's IUnknown operations belong to the outer object.
    void* viaDriver = nullptr;
    EXPECT_EQ(E_NOINTERFACE, asio->QueryInterface(IID_IUnknown, &viaDriver));
    EXPECT_EQ(1, outer.queries);
    asio->Release();
    EXPECT_EQ(1u, outer.references);
    EXPECT_EQ(0u, inner->Release());
    EXPECT_EQ(0, krt::ObjectCount());
}

TEST_F(ComServer, UnloadOnlyWithoutObjectsAndLocks) {
    EXPECT_EQ(S_OK, krt::CanUnloadNow());
    ComPtr<IClassFactory> factory = Factory();
    EXPECT_EQ(S_OK, krt::CanUnloadNow()) << "a factory alone does not hold the module";
    ComPtr<IASIO> asio;
    ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, krt::CLSID_KRASIO, reinterpret_cast<void**>(asio.GetAddressOf())));
    EXPECT_EQ(S_FALSE, krt::CanUnloadNow());
    asio.Reset();
    EXPECT_EQ(S_OK, krt::CanUnloadNow());
    EXPECT_EQ(S_OK, factory->LockServer(TRUE));
    EXPECT_EQ(S_OK, factory->LockServer(TRUE));
    EXPECT_EQ(S_FALSE, krt::CanUnloadNow());
    factory->LockServer(FALSE);
    EXPECT_EQ(S_FALSE, krt::CanUnloadNow());
    factory->LockServer(FALSE);
    EXPECT_EQ(S_OK, krt::CanUnloadNow());
}

}  // namespace
