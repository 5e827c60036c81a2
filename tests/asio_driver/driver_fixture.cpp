#include "driver_fixture.h"

#include "shared/settings_store.h"

#include "tests/support/test_paths.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace krt::test {

Driver MakeDriver(const DriverEnvironment* environment) {
    Driver d;
    HRESULT hr = S_OK;
    CUnknown* unknown = KRASIO::CreateInstance(nullptr, &hr);
    EXPECT_NE(nullptr, unknown);
    if (unknown == nullptr) return d;
    unknown->innerAddRef();
    EXPECT_EQ(S_OK, unknown->innerQueryInterface(CLSID_KRASIO, reinterpret_cast<void**>(d.asio.GetAddressOf())));
    unknown->innerRelease();
    d.object = static_cast<KRASIO*>(d.asio.Get());
    if (environment != nullptr) EXPECT_TRUE(d.peer().useEnvironment(*environment));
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

namespace krt::test {

std::wstring PeerPath() { return BinPath(L"krtasio_peer.exe"); }

TempFolder::TempFolder(const wchar_t* name) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    path_ = std::wstring(temp) + name + L"_" + std::to_wstring(GetCurrentProcessId());
    CreateDirectoryW(path_.c_str(), nullptr);
}

TempFolder::~TempFolder() {
    // One level of files is all the tests put here.
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((path_ + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            if (!(found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                DeleteFileW((path_ + L"\\" + found.cFileName).c_str());
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    RemoveDirectoryW(path_.c_str());
}

}  // namespace krt::test
