// The user's driver choices, kept in one per-user registry key that the
// driver reads and the settings program writes. Both programs, 32- and
// 64-bit, share this record and this key; the record holds no pointers so
// its fields have the same widths in both builds.
#pragma once

#include "shared/product.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace krt {

static_assert(sizeof(wchar_t) == 2, "registry text is UTF-16");

// The key is kSettingsKeyPath (shared/product.h).

// Value names, in the one order every operation handles them.
inline constexpr wchar_t kBufferSizeValue[] = L"buffer_size";
inline constexpr wchar_t kLockValue[] = L"lock";
inline constexpr wchar_t kNotifyValue[] = L"notify";
inline constexpr wchar_t kSamplingRateValue[] = L"sampling_rate";
inline constexpr wchar_t kSelectedValue[] = L"selected";

// Bits of DriverSettings::valid: which values the last read or write handled.
enum : uint16_t {
    kValidBufferSize = 0x0001,
    kValidLock = 0x0002,
    kValidNotify = 0x0004,
    kValidSamplingRate = 0x0008,
    kValidSelected = 0x0010,
    kValidAllValues = 0x001F,
    kValidKeyOpened = 0x8000,  // set by a ReadSettings that opened the key
};

// UTF-16 code units of DriverSettings::selected. A stored device path is at
// most 127 characters; the field is larger than anything the store accepts.
inline constexpr size_t kSelectedCapacity = 256;
// Longest "selected" that ReadSettings accepts, terminator included.
inline constexpr size_t kSelectedReadCapacity = 128;

struct DriverSettings {
    uint16_t valid = 0;
    uint32_t buffer_size = 0;                  // tenths of a millisecond
    uint8_t lock = 0;                          // nonzero: the host may not change the rate
    uint8_t notify = 0;                        // nonzero: tell the user about drop-outs
    uint32_t sampling_rate = 0;                // Hz
    wchar_t selected[kSelectedCapacity] = {};  // device path; empty: none chosen
};

// Same layout in the 32-bit driver and the 64-bit settings program.
static_assert(sizeof(DriverSettings) == 528 && offsetof(DriverSettings, selected) == 16,
              "DriverSettings layout differs between builds");

inline constexpr uint32_t kDefaultBufferSize = 50;  // 5.0 ms
inline constexpr uint32_t kDefaultSamplingRate = 44100;

// The defaults, with nothing marked valid: what the driver uses when no
// device is present and what a newly created key holds.
inline constexpr DriverSettings kDefaultSettings = {0, kDefaultBufferSize, 0, 0, kDefaultSamplingRate, {}};

// What the settings program writes: a buffer length from its latency
// slider, 1.0 to 20.0 ms, and one of its two rates.
inline constexpr uint32_t kLowestBufferSize = 10;
inline constexpr uint32_t kHighestBufferSize = 200;

// The record as the settings program shows it, whatever the key held (the
// key is the user's to edit): the buffer length kept to the slider's range,
// any rate but 48000 taken as 44100. The other fields are left as they are.
// What the driver takes from the key goes through here first.
DriverSettings InWrittenRange(const DriverSettings& stored);

// Fills `settings` from the key, creating the key with the defaults first if
// it does not exist. True when the key could be opened, even if no value
// could be read: `valid` then says which fields hold what the key holds (the
// others are left as passed). On false the record is untouched.
bool ReadSettings(DriverSettings& settings);

// Stores all five fields into the existing key (it is never created here) and
// sets `valid` to the values that were stored. True when the key could be
// opened for writing, even if some values failed.
bool WriteSettings(DriverSettings& settings);

// Makes sure the key exists; writes the defaults only into a key it has just
// created. True when the key could be created or opened.
bool CreateDefaultSettings();

}  // namespace krt
