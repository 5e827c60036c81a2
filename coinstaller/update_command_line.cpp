#include "coinstaller/update_command_line.h"

#include <cstdio>
#include <cstring>
#include <cwchar>

namespace krt {

namespace {

constexpr char kUpdateProgram[] = "krtupdate.exe";
constexpr char kDriverPackage[] = "krtaudio.inf";

// Inside a quoted argument only a double quote, or backslashes right before
// the closing quote, change how the program splits its command line.
bool QuotesSafely(const char* text, bool mayEndWithBackslash) {
    const size_t length = std::strlen(text);
    if (length == 0 || std::strchr(text, '"') != nullptr) return false;
    return mayEndWithBackslash || text[length - 1] != '\\';
}

bool Fits(int written, size_t capacity) { return written >= 0 && static_cast<size_t>(written) < capacity; }

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

bool IsDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

bool IsAbsolute(const wchar_t* path) {
    if (IsDriveLetter(path[0]) && path[1] == L':' && IsSeparator(path[2])) return true;
    return IsSeparator(path[0]) && IsSeparator(path[1]) && path[2] != L'\0' && !IsSeparator(path[2]);
}

}  // namespace

bool BuildUpdateCommandLine(const char* installDir, const char* hardwareId, char* line) {
    line[0] = '\0';
    if (installDir == nullptr || hardwareId == nullptr) return false;
    // The directory is always followed by a file name inside the quotes, so
    // its own trailing backslash is harmless.
    if (!QuotesSafely(installDir, true) || !QuotesSafely(hardwareId, false)) return false;

    char program[kProgramPathCapacity];
    if (!Fits(std::snprintf(program, sizeof(program), "\"%s%s\"", installDir, kUpdateProgram), sizeof(program))) {
        return false;
    }
    if (!Fits(std::snprintf(line, kCommandLineCapacity, "%s \"%s%s\" \"%s\"", program, installDir, kDriverPackage,
                            hardwareId),
              kCommandLineCapacity)) {
        line[0] = '\0';
        return false;
    }
    return true;
}

bool InstallDirectoryFrom(const wchar_t* value, wchar_t* directory, size_t capacity) {
    if (directory == nullptr || capacity == 0) return false;
    directory[0] = L'\0';
    if (value == nullptr || !IsAbsolute(value)) return false;
    size_t length = std::wcslen(value);
    const bool endsWithSeparator = IsSeparator(value[length - 1]);
    const size_t needed = length + (endsWithSeparator ? 0 : 1) + 1;
    if (needed > capacity) return false;
    std::wmemcpy(directory, value, length);
    if (!endsWithSeparator) directory[length++] = L'\\';
    directory[length] = L'\0';
    return true;
}

}  // namespace krt
