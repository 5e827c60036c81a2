// Reading registry strings as outside input: the stored size is checked
// against the caller's buffer before anything is copied, and the result is
// always terminated, whatever the value holds (no terminator, odd byte count,
// wrong type, more than fits).
#pragma once

#include <windows.h>

#include <cstddef>

namespace krt {

enum class RegRead {
    Ok,
    Missing,    // key or value does not exist
    WrongType,  // not REG_SZ (or REG_EXPAND_SZ where allowed)
    TooLong,    // the string and its terminator do not fit the buffer
    Failed      // any other registry error
};

// Reads the string value `name` of `key` (an open key) into `buffer`, which
// holds `capacity` UTF-16 code units including the terminator. On anything but
// Ok the buffer holds an empty string. A value stored without its terminator
// is accepted when the characters themselves fit.
RegRead ReadStringValue(HKEY key, const wchar_t* name, wchar_t* buffer, size_t capacity, bool allowExpandSz = false);

// Same, opening `subkey` below `root` first, with `access` added to KEY_READ
// (for example KEY_WOW64_64KEY).
RegRead ReadStringValue(HKEY root, const wchar_t* subkey, const wchar_t* name, wchar_t* buffer, size_t capacity,
                        REGSAM access = 0, bool allowExpandSz = false);

// Reads a REG_DWORD of exactly four bytes.
RegRead ReadDwordValue(HKEY key, const wchar_t* name, DWORD* value);

}  // namespace krt
