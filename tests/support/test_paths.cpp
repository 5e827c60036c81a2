/*
 * Locates files beside the running executable and reads the time factor from the environment, held
 * between 1 and 50.
 */
#include "test_paths.h"

#include <windows.h>

#include <cwchar>

namespace krt::test {

std::wstring BinDir() {
    wchar_t path[MAX_PATH] = {};
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path, n);
    size_t slash = dir.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : dir.substr(0, slash + 1);
}

std::wstring BinPath(const wchar_t* file) { return BinDir() + file; }

unsigned TimeScale() {
    wchar_t value[16] = {};
    DWORD n = GetEnvironmentVariableW(L"KRT_TIME_SCALE", value, 16);
    // Unset, empty or too long counts as 1; text without a number parses to 0 and also gives 1.
    if (n == 0 || n >= 16) return 1;
    unsigned long scale = wcstoul(value, nullptr, 10);
    return scale < 1 ? 1 : scale > 50 ? 50 : static_cast<unsigned>(scale);
}

}  // namespace krt::test
