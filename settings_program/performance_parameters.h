// The performance parameters: four numbers per buffer length, stored
// machine-wide for a component outside this system after every latency change.
#pragma once

#include "shared/product.h"

#include <windows.h>

namespace krt::panel {

struct PerformanceRow {
    DWORD param1;
    DWORD param2;
    DWORD param3;
    DWORD param4;
};

constexpr unsigned kPerformanceRows = 21;
extern const PerformanceRow PerformanceTable[kPerformanceRows];

// HKEY_LOCAL_MACHINE, 64-bit view. Nothing in this system creates the key.
constexpr const wchar_t* kPerformanceKey = krt::kPerformanceKeyPath;

// Stores row `index` (see PerformanceIndexFor) as "param1" to "param4".
// False when the key cannot be opened; failures go to the debugger output.
bool WritePerformanceParameters(unsigned index);

// Where the debugger texts go; OutputDebugStringW in the program.
using DebugOutput = void (*)(const wchar_t* text);

// The same, on any existing key (tests use a key of their own).
bool WritePerformanceParametersTo(HKEY root, const wchar_t* subkey, REGSAM view, unsigned index,
                                  DebugOutput debugOutput);

}  // namespace krt::panel
