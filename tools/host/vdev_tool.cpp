/*
 * Builds the path of a tool in this program's own folder and starts it with a quoted command line.
 */
#include "vdev_tool.h"

#include <windows.h>

namespace krt::host {

std::wstring ToolBesideThisProgram(const wchar_t* name) {
    wchar_t path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path, n);
    const size_t slash = dir.find_last_of(L"\\/");
    dir = slash == std::wstring::npos ? std::wstring() : dir.substr(0, slash + 1);
    return dir + name;
}

krt::StartedProcess StartTool(const std::wstring& exe, const std::wstring& args) {
    // The quotes keep an exe path with spaces as one argument.
    std::wstring line = L"\"" + exe + L"\" " + args;
    return krt::StartProcess(exe.c_str(), &line[0], CREATE_NO_WINDOW);
}

}  // namespace krt::host
