#include "test_paths.h"

#include <windows.h>

namespace krt::test {

std::wstring BinDir() {
    wchar_t path[MAX_PATH] = {};
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path, n);
    size_t slash = dir.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : dir.substr(0, slash + 1);
}

std::wstring BinPath(const wchar_t* file) { return BinDir() + file; }

}  // namespace krt::test
