/*
 * Reads registry strings and DWORDs, turning system error codes into RegRead results. A string is
 * first measured, then fetched into a scratch vector, and reaches the caller's buffer only once
 * its type and length are accepted. The overload taking a subkey opens it, delegates to the one
 * for an open key, and lets UniqueRegKey hold the handle meanwhile.
 */
#include "registry_value.h"

#include "win_raii.h"

#include <vector>

namespace krt {

RegRead ReadStringValue(HKEY key, const wchar_t* name, wchar_t* buffer, size_t capacity, bool allowExpandSz) {
    if (buffer == nullptr || capacity == 0) return RegRead::Failed;
    buffer[0] = L'\0';

    DWORD type = 0;
    DWORD bytes = 0;
    // Without a data buffer this call reports only type and size, so a wrong type is turned away
    // before anything is allocated.
    LONG rc = RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes);
    if (rc == ERROR_FILE_NOT_FOUND) return RegRead::Missing;
    if (rc != ERROR_SUCCESS) return RegRead::Failed;
    if (type != REG_SZ && !(allowExpandSz && type == REG_EXPAND_SZ)) return RegRead::WrongType;

    // Room for every stored code unit plus one more, so a value written
    // without its terminator still ends up terminated.
    const size_t units = (static_cast<size_t>(bytes) + 1) / sizeof(wchar_t);
    // A stored size of 5 bytes gives 3 units: 4 elements are allocated and 6 bytes offered,
    // leaving the last element zero.
    std::vector<wchar_t> scratch(units + 1, L'\0');
    DWORD got = static_cast<DWORD>(units * sizeof(wchar_t));
    rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(scratch.data()), &got);
    if (rc == ERROR_MORE_DATA) return RegRead::TooLong;  // grew between the two calls
    if (rc != ERROR_SUCCESS) return RegRead::Failed;
    // The value may have been replaced between the two calls, so its type is checked again.
    if (type != REG_SZ && !(allowExpandSz && type == REG_EXPAND_SZ)) return RegRead::WrongType;

    // Stops at the first terminator or the end of the data; a trailing odd byte is dropped by the
    // division.
    size_t length = 0;
    const size_t stored = got / sizeof(wchar_t);
    while (length < stored && scratch[length] != L'\0') ++length;
    // With a capacity of 128, 127 characters fit and 128 are TooLong.
    if (length + 1 > capacity) return RegRead::TooLong;
    for (size_t i = 0; i < length; ++i) buffer[i] = scratch[i];
    buffer[length] = L'\0';
    return RegRead::Ok;
}

RegRead ReadStringValue(HKEY root, const wchar_t* subkey, const wchar_t* name, wchar_t* buffer, size_t capacity,
                        REGSAM access, bool allowExpandSz) {
    // Emptied here too, because a failed open returns before the other overload could do it.
    if (buffer != nullptr && capacity > 0) buffer[0] = L'\0';
    UniqueRegKey key;
    LONG rc = RegOpenKeyExW(root, subkey, 0, KEY_READ | access, key.put());
    if (rc == ERROR_FILE_NOT_FOUND) return RegRead::Missing;
    if (rc != ERROR_SUCCESS) return RegRead::Failed;
    return ReadStringValue(key.get(), name, buffer, capacity, allowExpandSz);
}

RegRead ReadDwordValue(HKEY key, const wchar_t* name, DWORD* value) {
    DWORD type = 0;
    DWORD data = 0;
    DWORD bytes = sizeof(data);
    LONG rc = RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &bytes);
    if (rc == ERROR_FILE_NOT_FOUND) return RegRead::Missing;
    // More than four bytes are stored, so this cannot be an acceptable DWORD.
    if (rc == ERROR_MORE_DATA) return RegRead::WrongType;
    if (rc != ERROR_SUCCESS) return RegRead::Failed;
    // Shorter data reads successfully, hence the size test; the output is written only on Ok.
    if (type != REG_DWORD || bytes != sizeof(data)) return RegRead::WrongType;
    if (value != nullptr) *value = data;
    return RegRead::Ok;
}

}  // namespace krt
