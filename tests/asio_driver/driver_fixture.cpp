#include "driver_fixture.h"

#include "shared/settings_store.h"

#include <gtest/gtest.h>

namespace krt::test {

RootOverride::RootOverride(HKEY root, const wchar_t* name) : root_(root) {
    path_ = std::wstring(L"Software\\KORU-Test\\asio_driver\\") + name + L"-" +
            std::to_wstring(GetCurrentProcessId());
    RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
    if (RegCreateKeyExW(HKEY_CURRENT_USER, path_.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        scratch_.put(), nullptr) != ERROR_SUCCESS)
        return;
    ok_ = RegOverridePredefKey(root_, scratch_.get()) == ERROR_SUCCESS;
}

RootOverride::~RootOverride() {
    RegOverridePredefKey(root_, nullptr);
    scratch_.reset();
    RegDeleteTreeW(HKEY_CURRENT_USER, path_.c_str());
    RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\KORU-Test\\asio_driver");
    RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\KORU-Test");
}

Driver MakeDriver() {
    Driver d;
    HRESULT hr = S_OK;
    CUnknown* unknown = KRASIO::CreateInstance(nullptr, &hr);
    EXPECT_NE(nullptr, unknown);
    if (unknown == nullptr) return d;
    unknown->innerAddRef();
    EXPECT_EQ(S_OK, unknown->innerQueryInterface(CLSID_KRASIO, reinterpret_cast<void**>(d.asio.GetAddressOf())));
    unknown->innerRelease();
    d.object = static_cast<KRASIO*>(d.asio.Get());
    return d;
}

void StoreSettings(uint32_t bufferSize, uint32_t rate, const wchar_t* selected, uint8_t lock, uint8_t notify) {
    UniqueRegKey key;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, kSettingsKeyPath, 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, key.put(), nullptr));
    DriverSettings s = kDefaultSettings;
    s.buffer_size = bufferSize;
    s.sampling_rate = rate;
    s.lock = lock;
    s.notify = notify;
    wcsncpy_s(s.selected, selected, _TRUNCATE);
    key.reset();
    ASSERT_TRUE(WriteSettings(s));
    ASSERT_EQ(kValidAllValues, s.valid);
}

}  // namespace krt::test
