// Stands in for a program that the applet or the co-installer starts: it
// records the command line it was given and its current directory in the
// file named by KRT_STANDIN_RECORD, so a test sees exactly what would have
// run. The record appears whole or not at all.
#include <windows.h>

#include <string>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    wchar_t record[MAX_PATH];
    const DWORD n = GetEnvironmentVariableW(L"KRT_STANDIN_RECORD", record, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return 3;

    wchar_t directory[MAX_PATH] = {};
    GetCurrentDirectoryW(MAX_PATH, directory);
    const std::wstring text = std::wstring(GetCommandLineW()) + L"\n" + directory + L"\n";

    const std::wstring partial = std::wstring(record) + L".partial";
    HANDLE file =
        CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 4;
    DWORD written = 0;
    const DWORD bytes = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    const BOOL ok = WriteFile(file, text.data(), bytes, &written, nullptr) && written == bytes;
    CloseHandle(file);
    if (!ok || !MoveFileExW(partial.c_str(), record, MOVEFILE_REPLACE_EXISTING)) return 5;
    return 0;
}
