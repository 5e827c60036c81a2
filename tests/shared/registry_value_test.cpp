// Registry strings are outside input: whatever a value holds, the reader
// stays inside the caller's buffer and hands back a terminated string or an
// empty one with the reason.
#include "shared/registry_value.h"
#include "shared/win_raii.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Lies under HKEY_CURRENT_USER, so the tests need no administrator rights. The whole tree is
// deleted before and after each test, so nothing else may be kept below it.
const wchar_t kScratch[] = L"Software\\KORU-Test\\registry_value";

class RegistryValueTest : public testing::Test {
protected:
    void SetUp() override {
        // Clears what an aborted run may have left. The result is ignored because the key normally
        // does not exist yet.
        RegDeleteTreeW(HKEY_CURRENT_USER, kScratch);
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, kScratch, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                                 key_.put(), nullptr));
    }
    void TearDown() override {
        // Closes the handle first, so that no open handle outlives the deleted key.
        key_.reset();
        RegDeleteTreeW(HKEY_CURRENT_USER, kScratch);
    }
    // Type, data and size are passed on independently, which lets a test store values that do not
    // match their type, such as a string without a terminator or a REG_DWORD of 2 bytes.
    void SetRaw(const wchar_t* name, DWORD type, const void* data, DWORD bytes) {
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key_.get(), name, 0, type, static_cast<const BYTE*>(data), bytes));
    }
    krt::UniqueRegKey key_;
};

// `capacity` counts wchar_t units including the terminator. `text` is compared on the failing rows
// as well, where it is empty.
struct StringCase {
    const char* what;
    DWORD type;
    std::vector<wchar_t> stored;  // exactly what goes into the registry
    DWORD extraOddByte;           // 1: store one byte more than the code units
    size_t capacity;
    krt::RegRead expected;
    std::wstring text;  // expected result when Ok
};

TEST_F(RegistryValueTest, StringCases) {
    const std::wstring s127(127, L'a');
    const std::wstring s128(128, L'b');
    auto withNul = [](const std::wstring& s) {
        std::vector<wchar_t> v(s.begin(), s.end());
        v.push_back(L'\0');
        return v;
    };
    auto without = [](const std::wstring& s) { return std::vector<wchar_t>(s.begin(), s.end()); };
    // The limit is tried from both sides: 127 characters plus terminator fill 128 units exactly,
    // while 128 stored without a terminator leave no room to add one. In the tiny case "ab" needs
    // 3 units and gets 2.
    const std::vector<StringCase> cases = {
        {"plain", REG_SZ, withNul(L"hello"), 0, 128, krt::RegRead::Ok, L"hello"},
        {"127 characters fill 128 units", REG_SZ, withNul(s127), 0, 128, krt::RegRead::Ok, s127},
        {"128 characters do not fit", REG_SZ, withNul(s128), 0, 128, krt::RegRead::TooLong, L""},
        {"no terminator stored", REG_SZ, without(L"abc"), 0, 128, krt::RegRead::Ok, L"abc"},
        {"no terminator, exactly capacity", REG_SZ, without(s128), 0, 128, krt::RegRead::TooLong, L""},
        {"odd byte count", REG_SZ, without(L"xyz"), 1, 128, krt::RegRead::Ok, L"xyz"},
        {"embedded terminator ends the text", REG_SZ, {L'a', L'\0', L'b', L'\0'}, 0, 128, krt::RegRead::Ok, L"a"},
        {"empty", REG_SZ, {L'\0'}, 0, 128, krt::RegRead::Ok, L""},
        {"zero bytes", REG_SZ, {}, 0, 128, krt::RegRead::Ok, L""},
        {"wrong type", REG_BINARY, withNul(L"bin"), 0, 128, krt::RegRead::WrongType, L""},
        {"expand string refused by default", REG_EXPAND_SZ, withNul(L"%x%"), 0, 128, krt::RegRead::WrongType, L""},
        {"tiny buffer", REG_SZ, withNul(L"ab"), 0, 2, krt::RegRead::TooLong, L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // For "xyz" with the odd byte this is 3 * 2 + 1 = 7 bytes. The reader has to ignore the
        // half unit at the end.
        std::vector<BYTE> raw(c.stored.size() * sizeof(wchar_t) + c.extraOddByte, 0);
        if (!c.stored.empty()) memcpy(raw.data(), c.stored.data(), c.stored.size() * sizeof(wchar_t));
        SetRaw(L"v", c.type, raw.data(), static_cast<DWORD>(raw.size()));

        // A guard zone after the caller's buffer must stay untouched.
        std::vector<wchar_t> buffer(c.capacity + 8, L'#');
        EXPECT_EQ(c.expected, krt::ReadStringValue(key_.get(), L"v", buffer.data(), c.capacity));
        // The buffer starts as '#' throughout, so an empty result matches only if the reader wrote
        // a terminator at index 0, also when it refused the value.
        EXPECT_EQ(c.text, std::wstring(buffer.data()));
        for (size_t i = c.capacity; i < buffer.size(); ++i) ASSERT_EQ(L'#', buffer[i]) << "written past at " << i;
    }
}

TEST_F(RegistryValueTest, MissingValueAndKey) {
    // Filled beforehand to show that a failed read clears the buffer and does not leave old text
    // for the caller.
    wchar_t buffer[16] = L"stale";
    EXPECT_EQ(krt::RegRead::Missing, krt::ReadStringValue(key_.get(), L"absent", buffer, 16));
    EXPECT_STREQ(L"", buffer);
    wcscpy(buffer, L"stale");
    // A missing key is reported just like a missing value.
    EXPECT_EQ(krt::RegRead::Missing,
              krt::ReadStringValue(HKEY_CURRENT_USER, L"Software\\KORU-Test\\no-such-key", L"v", buffer, 16));
    EXPECT_STREQ(L"", buffer);
}

TEST_F(RegistryValueTest, ExpandStringWhenAllowed) {
    const wchar_t text[] = L"%SystemRoot%";
    SetRaw(L"e", REG_EXPAND_SZ, text, sizeof(text));
    wchar_t buffer[32];
    // The final `true` admits REG_EXPAND_SZ. The text comes back as stored, with %SystemRoot% not
    // expanded.
    EXPECT_EQ(krt::RegRead::Ok, krt::ReadStringValue(HKEY_CURRENT_USER, kScratch, L"e", buffer, 32, 0, true));
    EXPECT_STREQ(text, buffer);
}

TEST_F(RegistryValueTest, DwordCases) {
    DWORD v = 7;
    SetRaw(L"d", REG_DWORD, &v, 4);
    DWORD out = 0;
    EXPECT_EQ(krt::RegRead::Ok, krt::ReadDwordValue(key_.get(), L"d", &out));
    EXPECT_EQ(7u, out);

    unsigned long long big = 9;
    SetRaw(L"q", REG_QWORD, &big, 8);
    EXPECT_EQ(krt::RegRead::WrongType, krt::ReadDwordValue(key_.get(), L"q", &out));
    // The type is right but only 2 bytes are stored, so the size must be checked too.
    SetRaw(L"short", REG_DWORD, &v, 2);
    EXPECT_EQ(krt::RegRead::WrongType, krt::ReadDwordValue(key_.get(), L"short", &out));
    // The digit and its terminator take 4 bytes, the size of a DWORD, so only the type gives this
    // value away.
    SetRaw(L"sz", REG_SZ, L"1", 4);
    EXPECT_EQ(krt::RegRead::WrongType, krt::ReadDwordValue(key_.get(), L"sz", &out));
    EXPECT_EQ(krt::RegRead::Missing, krt::ReadDwordValue(key_.get(), L"none", &out));
    // Still the 7 from the first read: none of the failed reads may write to `out`.
    EXPECT_EQ(7u, out);
}

}  // namespace
