// The record of the buffer a driver streams, against the real registry inside
// a sandboxed HKEY_CURRENT_USER: what a writer publishes is read back, only
// its writer removes it, whatever else the subkey holds reads as nothing
// known, and the five settings values stay as they were.
#include "shared/panel_link.h"
#include "shared/settings_store.h"
#include "shared/streaming_record.h"
#include "shared/win_raii.h"
#include "tests/support/registry_sandbox.h"
#include "tests/support/test_paths.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using krt::StreamingInUse;
using krt::StreamingWriter;
using krt::UniqueRegKey;

const std::wstring kRecordPath = std::wstring(krt::kSettingsKeyPath) + L"\\" + krt::kStreamingSubkey;

class StreamingRecordTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(sandbox_.ok()) << "could not redirect HKEY_CURRENT_USER";
        ASSERT_TRUE(krt::CreateDefaultSettings());
    }

    static bool RecordExists() {
        UniqueRegKey key;
        return RegOpenKeyExW(HKEY_CURRENT_USER, kRecordPath.c_str(), 0, KEY_READ, key.put()) == ERROR_SUCCESS;
    }
    // Writes one value of the record as anything might have stored it.
    static void SetRaw(const wchar_t* name, DWORD type, const void* data, DWORD bytes) {
        UniqueRegKey key;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, kRecordPath.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                                 nullptr, key.put(), nullptr));
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExW(key.get(), name, 0, type, static_cast<const BYTE*>(data), bytes));
    }
    static void SetDword(const wchar_t* name, DWORD value) { SetRaw(name, REG_DWORD, &value, sizeof(value)); }
    static DWORD GetDword(const wchar_t* name) {
        DWORD value = 0;
        DWORD bytes = sizeof(value);
        RegGetValueW(HKEY_CURRENT_USER, kRecordPath.c_str(), name, RRF_RT_REG_DWORD, nullptr, &value, &bytes);
        return value;
    }
    // A whole record of this process, as a writer stores it.
    static void StoreGood(DWORD frames = 133, DWORD rate = 44100) {
        SetDword(krt::kStreamingProcessValue, GetCurrentProcessId());
        SetDword(krt::kStreamingInstanceValue, 7);
        SetDword(krt::kStreamingFramesValue, frames);
        SetDword(krt::kStreamingRateValue, rate);
    }
    // What a caller passes in, so that "untouched" is visible.
    static StreamingInUse Sentinel() { return StreamingInUse{12345, 54321}; }

    krt::test::RegistrySandbox sandbox_{HKEY_CURRENT_USER, L"streaming-record"};
};

TEST_F(StreamingRecordTest, PublishedLengthIsReadBackAndWithdrawnByItsWriter) {
    const StreamingWriter writer = krt::NewStreamingWriter();
    EXPECT_EQ(GetCurrentProcessId(), writer.process);
    StreamingInUse inUse = Sentinel();
    EXPECT_FALSE(krt::ReadStreaming(inUse));
    EXPECT_EQ(12345u, inUse.frames);

    struct Case {
        uint32_t frames;
        uint32_t rate;
    } cases[] = {{133, 44100}, {221, 44100}, {882, 44100}, {144, 48000}, {960, 48000}, {1, 48000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.frames << " at " << c.rate);
        ASSERT_TRUE(krt::PublishStreaming(writer, c.frames, c.rate));
        inUse = Sentinel();
        ASSERT_TRUE(krt::ReadStreaming(inUse));
        EXPECT_EQ(c.frames, inUse.frames);
        EXPECT_EQ(c.rate, inUse.rate);
        EXPECT_EQ(writer.process, GetDword(krt::kStreamingProcessValue));
        EXPECT_EQ(writer.instance, GetDword(krt::kStreamingInstanceValue));
    }
    EXPECT_TRUE(krt::WithdrawStreaming(writer));
    EXPECT_FALSE(RecordExists());
    EXPECT_FALSE(krt::ReadStreaming(inUse));
    EXPECT_FALSE(krt::WithdrawStreaming(writer)) << "nothing left to withdraw";
}

// The record lives in a volatile key: a non-volatile child cannot be made
// below it. One that something else left non-volatile is made afresh, with
// nothing of what it held.
TEST_F(StreamingRecordTest, TheRecordKeyIsVolatile) {
    SetDword(L"left over", 1);
    {
        UniqueRegKey before;
        ASSERT_EQ(ERROR_SUCCESS,
                  RegOpenKeyExW(HKEY_CURRENT_USER, kRecordPath.c_str(), 0, KEY_ALL_ACCESS, before.put()));
        UniqueRegKey child;
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(before.get(), L"child", 0, nullptr, REG_OPTION_NON_VOLATILE,
                                                 KEY_ALL_ACCESS, nullptr, child.put(), nullptr))
            << "the test's own key is non-volatile";
        child.reset();
        ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyW(before.get(), L"child"));
    }
    ASSERT_TRUE(krt::PublishStreaming(krt::NewStreamingWriter(), 240, 48000));
    UniqueRegKey record;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, kRecordPath.c_str(), 0, KEY_ALL_ACCESS, record.put()));
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegQueryValueExW(record.get(), L"left over", nullptr, nullptr, nullptr, nullptr));
    UniqueRegKey child;
    EXPECT_EQ(ERROR_CHILD_MUST_BE_VOLATILE, RegCreateKeyExW(record.get(), L"child", 0, nullptr, REG_OPTION_NON_VOLATILE,
                                                            KEY_ALL_ACCESS, nullptr, child.put(), nullptr));
}

// With several instances the last start wins, and a stop removes only a
// record that is still its own: another instance's, of this process or of
// another, stays.
TEST_F(StreamingRecordTest, AWriterNeverWithdrawsAnothersRecord) {
    const StreamingWriter first = krt::NewStreamingWriter();
    const StreamingWriter second = krt::NewStreamingWriter();
    ASSERT_EQ(first.process, second.process);
    ASSERT_NE(first.instance, second.instance);
    const StreamingWriter sameTokenElsewhere{first.process + 4, first.instance};

    ASSERT_TRUE(krt::PublishStreaming(first, 133, 44100));
    ASSERT_TRUE(krt::PublishStreaming(second, 240, 48000));
    StreamingInUse inUse;
    ASSERT_TRUE(krt::ReadStreaming(inUse));
    EXPECT_EQ(240u, inUse.frames) << "the last start wins";

    EXPECT_FALSE(krt::WithdrawStreaming(first));
    EXPECT_FALSE(krt::WithdrawStreaming(sameTokenElsewhere));
    ASSERT_TRUE(krt::ReadStreaming(inUse));
    EXPECT_EQ(240u, inUse.frames);
    EXPECT_EQ(48000u, inUse.rate);

    EXPECT_TRUE(krt::WithdrawStreaming(second));
    EXPECT_FALSE(krt::ReadStreaming(inUse));

    // The same through two links, as two driver objects hold them.
    krt::PanelLink a;
    krt::PanelLink b;
    ASSERT_TRUE(a.PublishStreaming(221, 44100));
    EXPECT_FALSE(b.WithdrawStreaming());
    ASSERT_TRUE(b.ReadStreaming(inUse));
    EXPECT_EQ(221u, inUse.frames);
    EXPECT_TRUE(a.WithdrawStreaming());
    EXPECT_FALSE(a.ReadStreaming(inUse));
}

// Whatever the subkey holds, the reader says "nothing known" unless it is a
// whole, plausible record of a running writer, and never touches its output.
TEST_F(StreamingRecordTest, GarbageReadsAsNothingKnown) {
    const DWORD four = 133;
    const uint64_t eight = 133;
    const wchar_t text[] = L"133";
    struct Case {
        const char* what;
        const wchar_t* name;  // null: the value is deleted
        DWORD type;
        std::vector<BYTE> data;
    };
    auto bytes = [](const void* p, size_t n) {
        return std::vector<BYTE>(static_cast<const BYTE*>(p), static_cast<const BYTE*>(p) + n);
    };
    auto dword = [&](DWORD v) { return bytes(&v, sizeof(v)); };
    const std::vector<Case> cases = {
        {"frames missing", krt::kStreamingFramesValue, REG_NONE, {}},
        {"rate missing", krt::kStreamingRateValue, REG_NONE, {}},
        {"process missing", krt::kStreamingProcessValue, REG_NONE, {}},
        {"instance missing", krt::kStreamingInstanceValue, REG_NONE, {}},
        {"frames as text", krt::kStreamingFramesValue, REG_SZ, bytes(text, sizeof(text))},
        {"frames as 4-byte binary", krt::kStreamingFramesValue, REG_BINARY, bytes(&four, 4)},
        {"frames as qword", krt::kStreamingFramesValue, REG_QWORD, bytes(&eight, 8)},
        {"frames as 2-byte dword", krt::kStreamingFramesValue, REG_DWORD, bytes(&four, 2)},
        {"frames as 8-byte dword", krt::kStreamingFramesValue, REG_DWORD, bytes(&eight, 8)},
        {"frames as empty dword", krt::kStreamingFramesValue, REG_DWORD, {}},
        {"rate as big-endian dword", krt::kStreamingRateValue, REG_DWORD_BIG_ENDIAN, dword(44100)},
        {"process as text", krt::kStreamingProcessValue, REG_SZ, bytes(text, sizeof(text))},
        {"frames 0", krt::kStreamingFramesValue, REG_DWORD, dword(0)},
        {"frames past 20 ms", krt::kStreamingFramesValue, REG_DWORD, dword(883)},
        {"frames huge", krt::kStreamingFramesValue, REG_DWORD, dword(0xFFFFFFFFu)},
        {"rate 0", krt::kStreamingRateValue, REG_DWORD, dword(0)},
        {"rate 96000", krt::kStreamingRateValue, REG_DWORD, dword(96000)},
        {"rate 44101", krt::kStreamingRateValue, REG_DWORD, dword(44101)},
        {"rate huge", krt::kStreamingRateValue, REG_DWORD, dword(0xFFFFFFFFu)},
        {"process 0", krt::kStreamingProcessValue, REG_DWORD, dword(0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RegDeleteTreeW(HKEY_CURRENT_USER, kRecordPath.c_str());
        StoreGood();
        StreamingInUse inUse = Sentinel();
        ASSERT_TRUE(krt::ReadStreaming(inUse)) << "the good record itself";
        if (c.type == REG_NONE) {
            ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyValueW(HKEY_CURRENT_USER, kRecordPath.c_str(), c.name));
        } else {
            SetRaw(c.name, c.type, c.data.data(), static_cast<DWORD>(c.data.size()));
        }
        inUse = Sentinel();
        EXPECT_FALSE(krt::ReadStreaming(inUse));
        EXPECT_EQ(12345u, inUse.frames);
        EXPECT_EQ(54321u, inUse.rate);
    }

    // The longest plausible buffers are still read.
    for (const auto& [frames, rate] : {std::pair<DWORD, DWORD>{882, 44100}, {960, 48000}}) {
        StoreGood(frames, rate);
        StreamingInUse inUse;
        EXPECT_TRUE(krt::ReadStreaming(inUse)) << frames;
        StoreGood(frames + 1, rate);
        EXPECT_FALSE(krt::ReadStreaming(inUse)) << frames + 1;
    }
}

// A host that crashed never stopped: a record whose writer's process has
// ended describes nothing, whether or not something still holds that
// process's handle.
TEST_F(StreamingRecordTest, ARecordOfAnEndedProcessReadsAsNothingKnown) {
    const std::wstring exe = krt::test::BinPath(L"krtshared_peer.exe");
    std::wstring commandLine = L"\"" + exe + L"\" none";
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    ASSERT_TRUE(CreateProcessW(exe.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    CloseHandle(pi.hThread);
    krt::UniqueHandle peer(pi.hProcess);
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(peer.get(), 60000));

    const StreamingWriter ended{pi.dwProcessId, 1};
    ASSERT_TRUE(krt::PublishStreaming(ended, 133, 44100));
    StreamingInUse inUse = Sentinel();
    EXPECT_FALSE(krt::ReadStreaming(inUse)) << "ended, its handle still open";
    peer.reset();
    EXPECT_FALSE(krt::ReadStreaming(inUse)) << "ended and gone";
    EXPECT_EQ(12345u, inUse.frames);
    // Its record is still its own: nobody else removes it, the next start
    // replaces it.
    EXPECT_FALSE(krt::WithdrawStreaming(krt::NewStreamingWriter()));
    ASSERT_TRUE(krt::PublishStreaming(krt::NewStreamingWriter(), 240, 48000));
    EXPECT_TRUE(krt::ReadStreaming(inUse));
}

// The record is a subkey, and holds none of the settings' values: the
// settings store reads, writes and creates exactly as without it. Without
// the settings key nothing is published, so the key is never made volatile.
TEST_F(StreamingRecordTest, TheSettingsValuesAreLeftAlone) {
    krt::DriverSettings stored;
    stored.buffer_size = 120;
    stored.lock = 1;
    stored.notify = 1;
    stored.sampling_rate = 48000;
    wcscpy(stored.selected, L"USB\\VID_2B7E&PID_01A3&MI_00\\7&1&0");
    ASSERT_TRUE(krt::WriteSettings(stored));
    ASSERT_EQ(krt::kValidAllValues, stored.valid);

    const StreamingWriter writer = krt::NewStreamingWriter();
    ASSERT_TRUE(krt::PublishStreaming(writer, 133, 44100));
    krt::DriverSettings read;
    ASSERT_TRUE(krt::ReadSettings(read));
    EXPECT_EQ(0x801F, read.valid);
    EXPECT_EQ(120u, read.buffer_size);
    EXPECT_EQ(1, read.lock);
    EXPECT_EQ(1, read.notify);
    EXPECT_EQ(48000u, read.sampling_rate);
    EXPECT_STREQ(stored.selected, read.selected);
    EXPECT_TRUE(krt::CreateDefaultSettings());
    read.buffer_size = 55;
    ASSERT_TRUE(krt::WriteSettings(read));
    EXPECT_EQ(krt::kValidAllValues, read.valid);
    StreamingInUse inUse;
    ASSERT_TRUE(krt::ReadStreaming(inUse)) << "a settings write leaves the record alone";
    EXPECT_EQ(133u, inUse.frames);

    // The settings key holds its five values and nothing else.
    DWORD values = 0;
    DWORD subkeys = 0;
    {
        UniqueRegKey key;
        ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, krt::kSettingsKeyPath, 0, KEY_READ, key.put()));
        ASSERT_EQ(ERROR_SUCCESS, RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr,
                                                  &values, nullptr, nullptr, nullptr, nullptr));
    }
    EXPECT_EQ(5u, values);
    EXPECT_EQ(1u, subkeys);

    ASSERT_TRUE(krt::WithdrawStreaming(writer));
    ASSERT_TRUE(krt::ReadSettings(read));
    EXPECT_EQ(0x801F, read.valid);
    EXPECT_EQ(55u, read.buffer_size);

    ASSERT_EQ(ERROR_SUCCESS, RegDeleteTreeW(HKEY_CURRENT_USER, krt::kSettingsKeyPath));
    EXPECT_FALSE(krt::PublishStreaming(writer, 133, 44100));
    UniqueRegKey key;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(HKEY_CURRENT_USER, krt::kSettingsKeyPath, 0, KEY_READ, key.put()));
    EXPECT_FALSE(krt::ReadStreaming(inUse));
    EXPECT_FALSE(krt::WithdrawStreaming(writer));
}

}  // namespace
