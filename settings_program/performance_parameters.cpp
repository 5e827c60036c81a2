#include "settings_program/performance_parameters.h"

#include "shared/win_raii.h"

#include <cwchar>

namespace krt::panel {

const PerformanceRow PerformanceTable[kPerformanceRows] = {
    {1, 4, 1, 8},  // 0: below 1.0 ms
    {1, 4, 1, 8},  // 1: 1.0, 1.5 ms
    {1, 4, 1, 8},  // 2
    {1, 4, 1, 8},  // 3
    {1, 4, 1, 8},  // 4
    {1, 5, 1, 8},  // 5: 5.0, 5.5 ms
    {1, 6, 1, 8},  // 6
    {1, 7, 1, 8},  // 7
    {2, 4, 1, 8},  // 8
    {2, 4, 1, 8},  // 9
    {2, 5, 1, 8},  // 10
    {2, 5, 1, 8},  // 11
    {3, 4, 1, 8},  // 12
    {3, 4, 1, 8},  // 13
    {3, 4, 1, 8},  // 14
    {3, 4, 1, 8},  // 15
    {4, 4, 1, 8},  // 16
    {4, 4, 1, 8},  // 17
    {4, 4, 1, 8},  // 18
    {4, 4, 1, 8},  // 19
    {4, 5, 1, 8},  // 20: 20.0 ms and above
};

namespace {

void ToDebugger(const wchar_t* text) { OutputDebugStringW(text); }

void Report(DebugOutput debugOutput, const wchar_t* format, LONG error) {
    if (debugOutput == nullptr) return;
    wchar_t text[64];
    swprintf(text, sizeof text / sizeof text[0], format, static_cast<unsigned>(error));
    debugOutput(text);
}

}  // namespace

bool WritePerformanceParameters(unsigned index) {
    return WritePerformanceParametersTo(HKEY_LOCAL_MACHINE, kPerformanceKey, KEY_WOW64_64KEY, index, ToDebugger);
}

bool WritePerformanceParametersTo(HKEY root, const wchar_t* subkey, REGSAM view, unsigned index,
                                  DebugOutput debugOutput) {
    // Callers keep the index in range; a bad one still must not read past the table.
    if (index >= kPerformanceRows) index = kPerformanceRows - 1;

    UniqueRegKey key;
    LONG error = RegOpenKeyExW(root, subkey, 0, KEY_WRITE | view, key.put());
    if (error != ERROR_SUCCESS) {
        Report(debugOutput, L"RegOpenKeyEx NG. [%x]\n", error);
        return false;
    }
    const PerformanceRow& row = PerformanceTable[index];
    const struct {
        const wchar_t* name;
        DWORD value;
    } values[] = {{L"param1", row.param1}, {L"param2", row.param2}, {L"param3", row.param3}, {L"param4", row.param4}};
    for (const auto& value : values) {
        error = RegSetValueExW(key.get(), value.name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value.value),
                               sizeof value.value);
        if (error != ERROR_SUCCESS) Report(debugOutput, L"RegSetValueEx NG. [%x]\n", error);
    }
    return true;
}

}  // namespace krt::panel
