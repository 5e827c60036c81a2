// The performance parameters: the table and its writer, on a key of the
// test's own and on the machine-wide key the settings program uses.
#include "settings_program/performance_parameters.h"

#include "settings_program/panel_logic.h"
#include "shared/win_raii.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace krt::panel {
namespace {

// The tests use this path under HKEY_CURRENT_USER, where the key can be created and deleted
// without administrator rights.
constexpr wchar_t kTestKey[] = L"SOFTWARE\\KORU\\krtpanel performance test";

// Capture has no context argument, so the texts it receives collect in this global, and SetUp must
// empty it before each test.
std::vector<std::wstring> g_debugTexts;
void Capture(const wchar_t* text) { g_debugTexts.emplace_back(text); }

class PerformanceParametersTest : public testing::Test {
protected:
    void SetUp() override {
        g_debugTexts.clear();
        // Deleting first as well removes a key left by a run that ended before TearDown. The
        // result is ignored because a missing key is the normal case.
        RegDeleteTreeW(HKEY_CURRENT_USER, kTestKey);
    }
    void TearDown() override { RegDeleteTreeW(HKEY_CURRENT_USER, kTestKey); }

    // A failed ASSERT_EQ returns from this helper only, so the calling test still runs on.
    static void CreateKey(HKEY root, const wchar_t* subkey, REGSAM view = 0) {
        UniqueRegKey key;
        ASSERT_EQ(ERROR_SUCCESS,
                  RegCreateKeyExW(root, subkey, 0, nullptr, 0, KEY_WRITE | view, nullptr, key.put(), nullptr));
    }
    // Reading stops at the first value that is missing or not a REG_DWORD. The result is then
    // shorter than four and cannot equal a full expected row.
    static std::vector<DWORD> ReadParams(HKEY root, const wchar_t* subkey, REGSAM view = 0) {
        std::vector<DWORD> values;
        for (const wchar_t* name : {L"param1", L"param2", L"param3", L"param4"}) {
            DWORD value = 0, size = sizeof value, type = 0;
            // RegGetValueW takes the registry view as an RRF flag, not as a REGSAM bit, so any
            // nonzero view is translated to the 64-bit one here.
            if (RegGetValueW(root, subkey, name, RRF_RT_ANY | (view ? RRF_SUBKEY_WOW6464KEY : 0), &type, &value,
                             &size) != ERROR_SUCCESS ||
                type != REG_DWORD)
                break;
            values.push_back(value);
        }
        return values;
    }
};

TEST(PerformanceTable, RowsAsListed) {
    const DWORD param1[] = {1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 4};
    const DWORD param2[] = {4, 4, 4, 4, 4, 5, 6, 7, 4, 4, 5, 5, 4, 4, 4, 4, 4, 4, 4, 4, 5};
    // Both expected lists hold 21 values, so they must grow together with kPerformanceRows or the
    // index runs past them.
    for (unsigned i = 0; i < kPerformanceRows; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(param1[i], PerformanceTable[i].param1);
        EXPECT_EQ(param2[i], PerformanceTable[i].param2);
        EXPECT_EQ(1u, PerformanceTable[i].param3);
        EXPECT_EQ(8u, PerformanceTable[i].param4);
    }
}

TEST_F(PerformanceParametersTest, WritesTheRowOfTheBufferLength) {
    CreateKey(HKEY_CURRENT_USER, kTestKey);
    struct Case {
        DWORD bufferSize;
        std::vector<DWORD> params;
    } cases[] = {{10, {1, 4, 1, 8}}, {15, {1, 4, 1, 8}}, {70, {1, 7, 1, 8}}, {200, {4, 5, 1, 8}}, {250, {4, 5, 1, 8}}};
    // The key is kept between cases, so each write must replace the values of the one before.
    // Length 70 expects {1, 7, 1, 8}, which is row 7, and both 200 and 250 expect the last row.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bufferSize);
        EXPECT_TRUE(
            WritePerformanceParametersTo(HKEY_CURRENT_USER, kTestKey, 0, PerformanceIndexFor(c.bufferSize), Capture));
        EXPECT_EQ(c.params, ReadParams(HKEY_CURRENT_USER, kTestKey));
    }
    EXPECT_TRUE(g_debugTexts.empty());
}

TEST_F(PerformanceParametersTest, IndexBeyondTheTableWritesTheLastRow) {
    CreateKey(HKEY_CURRENT_USER, kTestKey);
    EXPECT_TRUE(WritePerformanceParametersTo(HKEY_CURRENT_USER, kTestKey, 0, 1000, Capture));
    EXPECT_EQ((std::vector<DWORD>{4, 5, 1, 8}), ReadParams(HKEY_CURRENT_USER, kTestKey));
}

TEST_F(PerformanceParametersTest, MissingKeyIsReportedAndNotCreated) {
    EXPECT_FALSE(WritePerformanceParametersTo(HKEY_CURRENT_USER, kTestKey, 0, 5, Capture));
    ASSERT_EQ(1u, g_debugTexts.size());
    // The number in brackets is the Win32 error, and 2 is ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(L"RegOpenKeyEx NG. [2]\n", g_debugTexts[0]);
    HKEY key = nullptr;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(HKEY_CURRENT_USER, kTestKey, 0, KEY_READ, &key));
}

// The machine-wide key in the 64-bit view, created here since no program of
// the system creates it.
TEST_F(PerformanceParametersTest, MachineWideKey) {
    bool existed = false;
    {
        HKEY key = nullptr;
        existed =
            RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPerformanceKey, 0, KEY_READ | KEY_WOW64_64KEY, &key) == ERROR_SUCCESS;
        if (key) RegCloseKey(key);
    }
    // Skipping protects a real configuration, which the steps below would overwrite and then
    // delete.
    if (existed) GTEST_SKIP() << "the machine already has a performance key; not touching it";
    EXPECT_FALSE(WritePerformanceParameters(5));
    // Creating a key under HKEY_LOCAL_MACHINE normally needs elevation.
    CreateKey(HKEY_LOCAL_MACHINE, kPerformanceKey, KEY_WOW64_64KEY);
    EXPECT_TRUE(WritePerformanceParameters(PerformanceIndexFor(50)));
    EXPECT_EQ((std::vector<DWORD>{1, 5, 1, 8}), ReadParams(HKEY_LOCAL_MACHINE, kPerformanceKey, KEY_WOW64_64KEY));
    // The checks above are EXPECTs, so a failed one still reaches this cleanup. A key left behind
    // would make the next run skip.
    RegDeleteKeyExW(HKEY_LOCAL_MACHINE, kPerformanceKey, KEY_WOW64_64KEY, 0);
}

}  // namespace
}  // namespace krt::panel
