#include "shared/settings_store.h"

#include "shared/registry_value.h"
#include "shared/win_raii.h"

#include <cwchar>

namespace krt {

namespace {

// A REG_BINARY flag of exactly one byte. A longer value does not fit the
// one-byte field; an empty one holds no flag at all.
bool ReadByteValue(HKEY key, const wchar_t* name, uint8_t& out) {
    DWORD type = 0;
    BYTE data = 0;
    DWORD bytes = sizeof(data);
    if (RegQueryValueExW(key, name, nullptr, &type, &data, &bytes) != ERROR_SUCCESS) return false;
    if (type != REG_BINARY || bytes != sizeof(data)) return false;
    out = data;
    return true;
}

bool SetDword(HKEY key, const wchar_t* name, DWORD value) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value)) ==
           ERROR_SUCCESS;
}

bool SetByte(HKEY key, const wchar_t* name, uint8_t value) {
    return RegSetValueExW(key, name, 0, REG_BINARY, &value, sizeof(value)) == ERROR_SUCCESS;
}

bool SetString(HKEY key, const wchar_t* name, const wchar_t* text, size_t length) {
    const DWORD bytes = static_cast<DWORD>((length + 1) * sizeof(wchar_t));
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), bytes) == ERROR_SUCCESS;
}

}  // namespace

DriverSettings InWrittenRange(const DriverSettings& stored) {
    DriverSettings taken = stored;
    if (taken.buffer_size < kLowestBufferSize) taken.buffer_size = kLowestBufferSize;
    if (taken.buffer_size > kHighestBufferSize) taken.buffer_size = kHighestBufferSize;
    if (taken.sampling_rate != 48000) taken.sampling_rate = kDefaultSamplingRate;
    return taken;
}

bool ReadSettings(DriverSettings& settings) {
    UniqueRegKey key;
    LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsKeyPath, 0, KEY_READ | KEY_WOW64_64KEY, key.put());
    if (rc == ERROR_FILE_NOT_FOUND) {
        if (!CreateDefaultSettings()) return false;
        rc = RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsKeyPath, 0, KEY_READ | KEY_WOW64_64KEY, key.put());
    }
    if (rc != ERROR_SUCCESS) return false;

    // Each value lands in its field only when it was read whole and of the
    // right type, so a field whose bit stays clear keeps what the caller had.
    settings.valid = kValidKeyOpened;

    DWORD dword = 0;
    if (ReadDwordValue(key.get(), kBufferSizeValue, &dword) == RegRead::Ok) {
        settings.buffer_size = dword;
        settings.valid |= kValidBufferSize;
    }
    uint8_t flag = 0;
    if (ReadByteValue(key.get(), kLockValue, flag)) {
        settings.lock = flag;
        settings.valid |= kValidLock;
    }
    if (ReadByteValue(key.get(), kNotifyValue, flag)) {
        settings.notify = flag;
        settings.valid |= kValidNotify;
    }
    if (ReadDwordValue(key.get(), kSamplingRateValue, &dword) == RegRead::Ok) {
        settings.sampling_rate = dword;
        settings.valid |= kValidSamplingRate;
    }
    // A device path is at most 127 characters; anything longer is refused
    // rather than cut, since a cut path would name no device.
    wchar_t path[kSelectedReadCapacity];
    if (ReadStringValue(key.get(), kSelectedValue, path, kSelectedReadCapacity) == RegRead::Ok) {
        wmemset(settings.selected, L'\0', kSelectedCapacity);
        wcscpy(settings.selected, path);
        settings.valid |= kValidSelected;
    }
    return true;
}

bool WriteSettings(DriverSettings& settings) {
    settings.valid = 0;
    UniqueRegKey key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kSettingsKeyPath, 0, KEY_WRITE, key.put()) != ERROR_SUCCESS) return false;

    uint16_t stored = 0;
    if (SetDword(key.get(), kBufferSizeValue, settings.buffer_size)) stored |= kValidBufferSize;
    if (SetByte(key.get(), kLockValue, settings.lock)) stored |= kValidLock;
    if (SetByte(key.get(), kNotifyValue, settings.notify)) stored |= kValidNotify;
    if (SetDword(key.get(), kSamplingRateValue, settings.sampling_rate)) stored |= kValidSamplingRate;
    // The record may come from anywhere with its buffer full to the end;
    // store at most what fits before the last unit, and never read past it.
    wchar_t path[kSelectedCapacity];
    const size_t length = wcsnlen(settings.selected, kSelectedCapacity - 1);
    wmemcpy(path, settings.selected, length);
    path[length] = L'\0';
    if (SetString(key.get(), kSelectedValue, path, length)) stored |= kValidSelected;
    settings.valid = stored;
    return true;
}

bool CreateDefaultSettings() {
    UniqueRegKey key;
    DWORD disposition = 0;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kSettingsKeyPath, 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_WRITE | KEY_WOW64_64KEY, nullptr, key.put(), &disposition) != ERROR_SUCCESS) {
        return false;
    }
    // A key that already exists belongs to the user, even if values are
    // missing from it.
    if (disposition == REG_OPENED_EXISTING_KEY) return true;
    SetDword(key.get(), kBufferSizeValue, kDefaultSettings.buffer_size);
    SetByte(key.get(), kLockValue, kDefaultSettings.lock);
    SetByte(key.get(), kNotifyValue, kDefaultSettings.notify);
    SetDword(key.get(), kSamplingRateValue, kDefaultSettings.sampling_rate);
    SetString(key.get(), kSelectedValue, L"", 0);
    return true;
}

}  // namespace krt
