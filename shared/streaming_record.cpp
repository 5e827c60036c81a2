// The record of the buffer in use: written and removed by a driver on its
// host's thread, read by the settings program, never trusted by the reader.
#include "shared/streaming_record.h"

#include "shared/registry_value.h"
#include "shared/win_raii.h"

#include <atomic>

namespace krt {

namespace {

constexpr REGSAM kView = KEY_WOW64_64KEY;

bool SetDword(HKEY key, const wchar_t* name, DWORD value) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)) ==
           ERROR_SUCCESS;
}

// The writer's process has ended: its record describes nothing that runs.
// A process this program may not look at is taken to be running.
bool ProcessEnded(DWORD id) {
    UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, id));
    if (!process) return GetLastError() == ERROR_INVALID_PARAMETER;
    return WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
}

}  // namespace

StreamingWriter NewStreamingWriter() {
    static std::atomic<uint32_t> next{0};
    return {GetCurrentProcessId(), next.fetch_add(1) + 1};
}

bool IsPlausibleInUse(uint32_t frames, uint32_t rate) {
    if (rate != 44100 && rate != 48000) return false;
    const auto longest = static_cast<uint32_t>((static_cast<uint64_t>(kLongestInUseTenths) * rate + 5000) / 10000);
    return frames >= 1 && frames <= longest;
}

bool PublishStreaming(const StreamingWriter& writer, uint32_t frames, uint32_t rate) {
    UniqueRegKey settings;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsKeyPath, 0, KEY_READ | KEY_CREATE_SUB_KEY | kView, settings.put()) !=
        ERROR_SUCCESS) {
        return false;
    }
    // A subkey that exists already keeps its own options when opened: one
    // that something else made non-volatile would carry the record over a
    // restart. The record is made afresh, so it is volatile and holds nothing
    // but what is written here.
    RegDeleteKeyExW(settings.get(), kStreamingSubkey, kView, 0);
    UniqueRegKey record;
    if (RegCreateKeyExW(settings.get(), kStreamingSubkey, 0, nullptr, REG_OPTION_VOLATILE, KEY_SET_VALUE | kView,
                        nullptr, record.put(), nullptr) != ERROR_SUCCESS) {
        return false;
    }
    bool stored = SetDword(record.get(), kStreamingProcessValue, writer.process);
    stored = SetDword(record.get(), kStreamingInstanceValue, writer.instance) && stored;
    stored = SetDword(record.get(), kStreamingFramesValue, frames) && stored;
    stored = SetDword(record.get(), kStreamingRateValue, rate) && stored;
    return stored;
}

bool WithdrawStreaming(const StreamingWriter& writer) {
    UniqueRegKey settings;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsKeyPath, 0, KEY_READ | kView, settings.put()) != ERROR_SUCCESS) {
        return false;
    }
    {
        UniqueRegKey record;
        if (RegOpenKeyExW(settings.get(), kStreamingSubkey, 0, KEY_QUERY_VALUE | kView, record.put()) !=
            ERROR_SUCCESS) {
            return false;
        }
        DWORD process = 0;
        DWORD instance = 0;
        if (ReadDwordValue(record.get(), kStreamingProcessValue, &process) != RegRead::Ok ||
            ReadDwordValue(record.get(), kStreamingInstanceValue, &instance) != RegRead::Ok ||
            process != writer.process || instance != writer.instance) {
            return false;
        }
    }
    return RegDeleteKeyExW(settings.get(), kStreamingSubkey, kView, 0) == ERROR_SUCCESS;
}

bool ReadStreaming(StreamingInUse& out) {
    UniqueRegKey settings;
    UniqueRegKey record;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsKeyPath, 0, KEY_READ | kView, settings.put()) != ERROR_SUCCESS ||
        RegOpenKeyExW(settings.get(), kStreamingSubkey, 0, KEY_QUERY_VALUE | kView, record.put()) != ERROR_SUCCESS) {
        return false;
    }
    DWORD process = 0;
    DWORD instance = 0;
    DWORD frames = 0;
    DWORD rate = 0;
    if (ReadDwordValue(record.get(), kStreamingProcessValue, &process) != RegRead::Ok ||
        ReadDwordValue(record.get(), kStreamingInstanceValue, &instance) != RegRead::Ok ||
        ReadDwordValue(record.get(), kStreamingFramesValue, &frames) != RegRead::Ok ||
        ReadDwordValue(record.get(), kStreamingRateValue, &rate) != RegRead::Ok) {
        return false;
    }
    if (process == 0 || !IsPlausibleInUse(frames, rate)) return false;
    // A host that ended without stopping (it crashed) left its record behind.
    if (ProcessEnded(process)) return false;
    out.frames = frames;
    out.rate = rate;
    return true;
}

}  // namespace krt
