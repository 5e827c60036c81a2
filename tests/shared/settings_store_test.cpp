// The settings store against the real registry, inside a sandboxed
// HKEY_CURRENT_USER so the prefix's own settings are never touched.
#include "shared/panel_link.h"
#include "shared/settings_store.h"
#include "shared/win_raii.h"
#include "tests/support/registry_sandbox.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using krt::DriverSettings;

// What a test passes in, so that "left as passed" is visible.
DriverSettings Sentinel() {
    // No field here equals a default (50, 0, 0, 44100, empty text) or a value StoreGood stores, so
    // a field the store overwrote cannot pass for one it left alone.
    DriverSettings s;
    s.valid = 0x1234;
    s.buffer_size = 777;
    s.lock = 0x5A;
    s.notify = 0xA5;
    s.sampling_rate = 12345;
    wcscpy(s.selected, L"sentinel");
    return s;
}

void ExpectSame(const DriverSettings& a, const DriverSettings& b) {
    // The mask is compared like any other field: a test that expects only the mask to change sets
    // it in its expected record first.
    EXPECT_EQ(a.valid, b.valid);
    EXPECT_EQ(a.buffer_size, b.buffer_size);
    EXPECT_EQ(a.lock, b.lock);
    EXPECT_EQ(a.notify, b.notify);
    EXPECT_EQ(a.sampling_rate, b.sampling_rate);
    // Compares the whole buffer rather than the text, so a write behind the terminator shows up as
    // well.
    EXPECT_EQ(0, memcmp(a.selected, b.selected, sizeof(a.selected)));
}

// What Get found under one name. Type and data mean something only when present is true, which Get
// sets last, after both queries have succeeded.
struct Stored {
    bool present = false;
    DWORD type = 0;
    std::vector<BYTE> data;
};

// googletest builds a new fixture for each test, so every test starts with its own sandbox and has
// to make the settings key itself if it needs one.
class SettingsStoreTest : public testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so no test writes to the user's
    // hive when the redirection did not work.
    void SetUp() override { ASSERT_TRUE(sandbox_.ok()) << "could not redirect HKEY_CURRENT_USER"; }

    // Any failure to open counts as absent, not just a key that was not found.
    bool KeyExists() {
        krt::UniqueRegKey key;
        return RegOpenKeyExW(HKEY_CURRENT_USER, krt::kSettingsKeyPath, 0, KEY_READ, key.put()) == ERROR_SUCCESS;
    }
    void MakeKey() {
        krt::UniqueRegKey key;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, krt::kSettingsKeyPath, 0, nullptr, 0,
                                                 KEY_ALL_ACCESS, nullptr, key.put(), nullptr));
    }
    // Creates the key when it is missing, so one call is enough to make it exist. Type and byte
    // count are passed on unchecked, which lets a test store a REG_DWORD of two bytes. An ASSERT
    // here ends this helper only; the calling test runs on with the failure recorded.
    void SetRaw(const wchar_t* name, DWORD type, const void* data, DWORD bytes) {
        krt::UniqueRegKey key;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, krt::kSettingsKeyPath, 0, nullptr, 0,
                                                 KEY_ALL_ACCESS, nullptr, key.put(), nullptr));
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key.get(), name, 0, type, static_cast<const BYTE*>(data), bytes));
    }
    void SetString(const wchar_t* name, const std::wstring& text) {
        // The size counts the terminator: "USB" is stored as (3 + 1) * 2 = 8 bytes.
        SetRaw(name, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    }
    void SetDword(const wchar_t* name, DWORD v) { SetRaw(name, REG_DWORD, &v, sizeof(v)); }
    void SetByte(const wchar_t* name, BYTE v) { SetRaw(name, REG_BINARY, &v, 1); }
    // A key holding all five values as the settings program stores them.
    void StoreGood() {
        // Each of the five differs from its default, so a read that returned defaults instead of
        // the stored values would fail the tests built on this key.
        SetDword(L"buffer_size", 120);
        SetByte(L"lock", 1);
        SetByte(L"notify", 1);
        SetDword(L"sampling_rate", 48000);
        SetString(L"selected", L"USB\\VID_2B7E&PID_01A3&MI_00\\7&1&0");
    }
    Stored Get(const wchar_t* name) {
        Stored s;
        krt::UniqueRegKey key;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, krt::kSettingsKeyPath, 0, KEY_READ, key.put()) != ERROR_SUCCESS) return s;
        DWORD bytes = 0;
        // Asks for the type and size only, with no buffer; the second query then fetches the data
        // into a vector of that size.
        if (RegQueryValueExW(key.get(), name, nullptr, &s.type, nullptr, &bytes) != ERROR_SUCCESS) return s;
        s.data.resize(bytes);
        if (RegQueryValueExW(key.get(), name, nullptr, &s.type, s.data.data(), &bytes) != ERROR_SUCCESS) return s;
        s.data.resize(bytes);
        s.present = true;
        return s;
    }
    // Returns 0 for a missing key as well as for an empty one; a test that must tell them apart
    // uses KeyExists or makes the key first.
    DWORD ValueCount() {
        krt::UniqueRegKey key;
        DWORD count = 0;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, krt::kSettingsKeyPath, 0, KEY_READ, key.put()) != ERROR_SUCCESS) return 0;
        RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, nullptr, nullptr,
                         nullptr, nullptr);
        return count;
    }
    void ExpectDefaultsStored() {
        Stored b = Get(L"buffer_size"), l = Get(L"lock"), n = Get(L"notify"), r = Get(L"sampling_rate"),
               s = Get(L"selected");
        // Stops here if a value is missing, since the type and data of an absent value would only
        // add misleading failures below.
        ASSERT_TRUE(b.present && l.present && n.present && r.present && s.present);
        EXPECT_EQ(DWORD(REG_DWORD), b.type);
        // A REG_DWORD's bytes are stored lowest first, so 50 is 50, 0, 0, 0.
        EXPECT_EQ((std::vector<BYTE>{50, 0, 0, 0}), b.data);
        EXPECT_EQ(DWORD(REG_BINARY), l.type);
        EXPECT_EQ((std::vector<BYTE>{0}), l.data);
        EXPECT_EQ(DWORD(REG_BINARY), n.type);
        EXPECT_EQ((std::vector<BYTE>{0}), n.data);
        EXPECT_EQ(DWORD(REG_DWORD), r.type);
        EXPECT_EQ((std::vector<BYTE>{0x44, 0xAC, 0, 0}), r.data);  // 44100
        EXPECT_EQ(DWORD(REG_SZ), s.type);
        // An empty string is still stored with its terminator: one wide character, two bytes.
        EXPECT_EQ((std::vector<BYTE>{0, 0}), s.data);
    }

    krt::test::RegistrySandbox sandbox_{HKEY_CURRENT_USER, L"settings_store"};
};

TEST_F(SettingsStoreTest, MissingKeyIsCreatedWithTheDefaults) {
    ASSERT_FALSE(KeyExists());
    DriverSettings s = Sentinel();
    ASSERT_TRUE(krt::ReadSettings(s));
    // 0x801F is 0x8000 together with the five value bits 0x001F. Creating the key counts as having
    // read all five values.
    EXPECT_EQ(0x801F, s.valid);
    EXPECT_EQ(50u, s.buffer_size);
    EXPECT_EQ(0, s.lock);
    EXPECT_EQ(0, s.notify);
    EXPECT_EQ(44100u, s.sampling_rate);
    EXPECT_STREQ(L"", s.selected);
    ExpectDefaultsStored();
}

TEST_F(SettingsStoreTest, EmptyKeyLeavesTheRecordAndWritesNothing) {
    MakeKey();
    DriverSettings s = Sentinel();
    ASSERT_TRUE(krt::ReadSettings(s));
    // 0x8000 alone: the key was there to be read, but none of the five values was. Unlike a
    // missing key, an existing empty one is not filled with defaults.
    EXPECT_EQ(0x8000, s.valid);
    DriverSettings expected = Sentinel();
    expected.valid = 0x8000;
    ExpectSame(expected, s);
    EXPECT_EQ(0u, ValueCount());
}

TEST_F(SettingsStoreTest, ReadsWhatTheSettingsProgramStored) {
    StoreGood();
    DriverSettings s = Sentinel();
    ASSERT_TRUE(krt::ReadSettings(s));
    EXPECT_EQ(0x801F, s.valid);
    EXPECT_EQ(120u, s.buffer_size);
    EXPECT_EQ(1, s.lock);
    EXPECT_EQ(1, s.notify);
    EXPECT_EQ(48000u, s.sampling_rate);
    EXPECT_STREQ(L"USB\\VID_2B7E&PID_01A3&MI_00\\7&1&0", s.selected);
}

// One value at a time is malformed; the other four still read, and the bad
// one's field keeps what the caller passed.
TEST_F(SettingsStoreTest, MalformedValuesLeaveTheirBitClear) {
    // 128 characters is one more than the longest text accepted; 300 is far beyond it.
    const std::wstring s127(127, L'p'), s128(128, L'q'), s300(300, L'r');
    const DWORD four = 200;
    // The same rate StoreGood stores, so the type and its eight bytes are the only things wrong
    // with that case.
    const unsigned long long eight = 48000;
    const BYTE two[2] = {1, 1};
    struct Case {
        const char* what;
        const wchar_t* name;
        DWORD type;
        std::vector<BYTE> data;
        // The bit expected to be missing from the mask; it also selects which field the switch
        // below compares with the sentinel.
        uint16_t clearBit;
    };
    auto bytes = [](const void* p, size_t n) {
        return std::vector<BYTE>(static_cast<const BYTE*>(p), static_cast<const BYTE*>(p) + n);
    };
    // Includes the terminator, so the 128-character case is 129 units, 258 bytes; the case without
    // a terminator is built from bytes directly.
    auto text = [&](const std::wstring& t) { return bytes(t.c_str(), (t.size() + 1) * sizeof(wchar_t)); };
    const std::vector<Case> cases = {
        {"buffer_size as 4-byte binary", L"buffer_size", REG_BINARY, bytes(&four, 4), krt::kValidBufferSize},
        {"buffer_size as 2-byte dword", L"buffer_size", REG_DWORD, bytes(&four, 2), krt::kValidBufferSize},
        {"buffer_size as text", L"buffer_size", REG_SZ, text(L"50"), krt::kValidBufferSize},
        {"lock as 4-byte dword", L"lock", REG_DWORD, bytes(&four, 4), krt::kValidLock},
        {"lock as 2-byte binary", L"lock", REG_BINARY, bytes(two, 2), krt::kValidLock},
        {"lock as empty binary", L"lock", REG_BINARY, {}, krt::kValidLock},
        {"notify as text", L"notify", REG_SZ, text(L"1"), krt::kValidNotify},
        {"sampling_rate as qword", L"sampling_rate", REG_QWORD, bytes(&eight, 8), krt::kValidSamplingRate},
        {"sampling_rate as binary", L"sampling_rate", REG_BINARY, bytes(&four, 4), krt::kValidSamplingRate},
        {"selected of 128 characters", L"selected", REG_SZ, text(s128), krt::kValidSelected},
        {"selected of 300 characters", L"selected", REG_SZ, text(s300), krt::kValidSelected},
        {"selected of 128 characters, no terminator", L"selected", REG_SZ, bytes(s128.c_str(), 128 * sizeof(wchar_t)),
         krt::kValidSelected},
        {"selected as binary", L"selected", REG_BINARY, text(L"USB"), krt::kValidSelected},
        {"selected as expandable text", L"selected", REG_EXPAND_SZ, text(L"USB"), krt::kValidSelected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh key. The result is ignored because there is no key to
        // delete in the first round.
        RegDeleteTreeW(HKEY_CURRENT_USER, krt::kSettingsKeyPath);
        StoreGood();
        // Must come after StoreGood, which would otherwise replace the malformed value with a good
        // one.
        SetRaw(c.name, c.type, c.data.data(), static_cast<DWORD>(c.data.size()));
        DriverSettings s = Sentinel();
        ASSERT_TRUE(krt::ReadSettings(s));
        // Exactly one bit may be missing: one malformed value must not cost the other four theirs.
        EXPECT_EQ(0x801F & ~c.clearBit, s.valid);
        const DriverSettings passed = Sentinel();
        switch (c.clearBit) {
            case krt::kValidBufferSize:
                EXPECT_EQ(passed.buffer_size, s.buffer_size);
                break;
            case krt::kValidLock:
                EXPECT_EQ(passed.lock, s.lock);
                break;
            case krt::kValidNotify:
                EXPECT_EQ(passed.notify, s.notify);
                break;
            case krt::kValidSamplingRate:
                EXPECT_EQ(passed.sampling_rate, s.sampling_rate);
                break;
            case krt::kValidSelected:
                EXPECT_STREQ(passed.selected, s.selected);
                break;
        }
    }
}

TEST_F(SettingsStoreTest, SelectedUpTo127CharactersIsAccepted) {
    const std::wstring s127(127, L'p');
    struct Case {
        const char* what;
        std::vector<BYTE> data;
    };
    // 127 characters and the terminator c_str() supplies: 128 units, 256 bytes.
    std::vector<BYTE> withNul(reinterpret_cast<const BYTE*>(s127.c_str()),
                              reinterpret_cast<const BYTE*>(s127.c_str()) + 128 * sizeof(wchar_t));
    // Drops the last two bytes, the terminator, leaving 254 bytes of text. Registry strings may be
    // stored this way.
    std::vector<BYTE> without(withNul.begin(), withNul.end() - 2);
    for (const Case& c : {Case{"127 characters", withNul}, Case{"127 characters, no terminator", without}}) {
        SCOPED_TRACE(c.what);
        StoreGood();
        SetRaw(L"selected", REG_SZ, c.data.data(), static_cast<DWORD>(c.data.size()));
        DriverSettings s = Sentinel();
        memset(s.selected, 0xEE, sizeof(s.selected));  // no terminator of its own
        ASSERT_TRUE(krt::ReadSettings(s));
        EXPECT_EQ(0x801F, s.valid);
        // Building the wstring stops at the first terminator. As the buffer was filled with 0xEE,
        // that terminator can only have come from ReadSettings.
        EXPECT_EQ(s127, std::wstring(s.selected));
    }
}

TEST_F(SettingsStoreTest, WriteWithoutTheKeyFailsAndCreatesNothing) {
    DriverSettings s = krt::kDefaultSettings;
    s.valid = 0x801F;
    // Reading creates a missing key, writing does not. The mask passed in as 0x801F comes back as
    // 0, as no value was stored.
    EXPECT_FALSE(krt::WriteSettings(s));
    EXPECT_EQ(0, s.valid);
    EXPECT_FALSE(KeyExists());
}

TEST_F(SettingsStoreTest, WriteStoresEachValueWithItsTypeAndSize) {
    MakeKey();
    DriverSettings s = Sentinel();
    // All five values are stored although no bit is set on entry: the mask is a result of the
    // write, not a selection of what to write.
    s.valid = 0;
    s.buffer_size = 35;
    s.lock = 1;
    s.notify = 0;
    s.sampling_rate = 48000;
    wcscpy(s.selected, L"USB\\VID_2B7E&PID_01A5\\9");
    ASSERT_TRUE(krt::WriteSettings(s));
    // The five value bits without 0x8000, which a read adds.
    EXPECT_EQ(0x001F, s.valid);

    Stored b = Get(L"buffer_size"), l = Get(L"lock"), n = Get(L"notify"), r = Get(L"sampling_rate"),
           p = Get(L"selected");
    EXPECT_EQ(DWORD(REG_DWORD), b.type);
    EXPECT_EQ((std::vector<BYTE>{35, 0, 0, 0}), b.data);
    EXPECT_EQ(DWORD(REG_BINARY), l.type);
    EXPECT_EQ((std::vector<BYTE>{1}), l.data);
    EXPECT_EQ(DWORD(REG_BINARY), n.type);
    EXPECT_EQ((std::vector<BYTE>{0}), n.data);
    EXPECT_EQ(DWORD(REG_DWORD), r.type);
    // 48000 is 0xBB80, low byte first.
    EXPECT_EQ((std::vector<BYTE>{0x80, 0xBB, 0, 0}), r.data);
    EXPECT_EQ(DWORD(REG_SZ), p.type);
    // 23 characters of two bytes and a two-byte terminator: 48 bytes.
    EXPECT_EQ(std::wstring(L"USB\\VID_2B7E&PID_01A5\\9").size() * 2 + 2, p.data.size());

    // What was written reads back the same.
    DriverSettings back = Sentinel();
    ASSERT_TRUE(krt::ReadSettings(back));
    EXPECT_EQ(0x801F, back.valid);
    EXPECT_EQ(35u, back.buffer_size);
    EXPECT_EQ(1, back.lock);
    EXPECT_EQ(0, back.notify);
    EXPECT_EQ(48000u, back.sampling_rate);
    EXPECT_STREQ(s.selected, back.selected);
}

TEST_F(SettingsStoreTest, WriteOfAnEmptyOrUnterminatedSelection) {
    MakeKey();
    DriverSettings s = krt::kDefaultSettings;
    ASSERT_TRUE(krt::WriteSettings(s));
    EXPECT_EQ((std::vector<BYTE>{0, 0}), Get(L"selected").data);

    // A record whose buffer is full to the last unit: the store reads no
    // further than the buffer and writes a terminated string of 255 units.
    for (wchar_t& c : s.selected) c = L'z';
    ASSERT_TRUE(krt::WriteSettings(s));
    EXPECT_EQ(0x001F, s.valid);
    Stored p = Get(L"selected");
    EXPECT_EQ(DWORD(REG_SZ), p.type);
    // 255 units of text and the terminator make 256 units, 512 bytes. The terminator is bytes 510
    // and 511, and byte 508 is the low half of the last 'z'.
    ASSERT_EQ(256u * 2, p.data.size());
    EXPECT_EQ(0, p.data[510]);
    EXPECT_EQ(0, p.data[511]);
    EXPECT_EQ('z', p.data[508]);
}

TEST_F(SettingsStoreTest, CreateDefaultSettingsLeavesAnExistingKeyAlone) {
    StoreGood();
    RegDeleteKeyValueW(HKEY_CURRENT_USER, krt::kSettingsKeyPath, L"notify");  // a user key missing a value
    // Finding the key already there counts as success, even with a value missing from it.
    EXPECT_TRUE(krt::CreateDefaultSettings());
    EXPECT_EQ(4u, ValueCount());
    // 120 and 48000 are not the defaults, so rewriting the key would show here.
    EXPECT_EQ((std::vector<BYTE>{120, 0, 0, 0}), Get(L"buffer_size").data);
    EXPECT_EQ((std::vector<BYTE>{0x80, 0xBB, 0, 0}), Get(L"sampling_rate").data);

    // ... and so does ReadSettings: the missing value is not filled up.
    DriverSettings s = Sentinel();
    ASSERT_TRUE(krt::ReadSettings(s));
    EXPECT_EQ(0x801F & ~krt::kValidNotify, s.valid);
    EXPECT_EQ(0xA5, s.notify);
    EXPECT_EQ(4u, ValueCount());
}

TEST_F(SettingsStoreTest, CreateDefaultSettingsOnAMissingKey) {
    EXPECT_TRUE(krt::CreateDefaultSettings());
    ExpectDefaultsStored();
    // ExpectDefaultsStored looks up five names; the count shows that nothing else was stored
    // beside them.
    EXPECT_EQ(5u, ValueCount());
}

TEST_F(SettingsStoreTest, PanelLinkCarriesTheSameOperations) {
    krt::PanelLink link;
    DriverSettings s = Sentinel();
    // No key exists yet, so this read through the link also creates it with the defaults.
    ASSERT_TRUE(link.ReadSettings(s));
    EXPECT_EQ(0x801F, s.valid);
    s.buffer_size = 95;
    ASSERT_TRUE(link.WriteSettings(s));
    // The mask went in as 0x801F from the read: a write replaces it rather than adding bits to it.
    EXPECT_EQ(0x001F, s.valid);
    EXPECT_EQ((std::vector<BYTE>{95, 0, 0, 0}), Get(L"buffer_size").data);
    EXPECT_TRUE(link.CreateDefaultSettings());
    // Still 95 and not the default 50, since the key already exists.
    EXPECT_EQ((std::vector<BYTE>{95, 0, 0, 0}), Get(L"buffer_size").data);
}

// A user hive whose key cannot be opened or created: every operation
// reports failure and the record is exactly as passed.
TEST(SettingsStoreUnreachable, FailuresLeaveTheRecordUntouched) {
    krt::test::RegistrySandbox sandbox(HKEY_CURRENT_USER, L"settings_store_gone");
    ASSERT_TRUE(sandbox.ok());
    // HKEY_CURRENT_USER still leads to the scratch key, which is now deleted, so opening and
    // creating below it both fail.
    ASSERT_TRUE(sandbox.DeleteScratchKey());
    DriverSettings s = Sentinel();
    EXPECT_FALSE(krt::ReadSettings(s));
    // The mask is included: a failed read leaves even valid at the sentinel's 0x1234.
    ExpectSame(Sentinel(), s);
    EXPECT_FALSE(krt::CreateDefaultSettings());
    s.valid = 0x801F;
    EXPECT_FALSE(krt::WriteSettings(s));
    // The failed write does change one field: it clears valid, so the 0x801F passed in cannot be
    // taken for stored values.
    EXPECT_EQ(0, s.valid);
}

}  // namespace
