#include "coinstaller/update_command_line.h"

#include <cstdio>
#include <cstring>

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

}  // namespace

bool BuildUpdateCommandLine(const char* installDir, const char* hardwareId, char* line) {
    line[0] = '\0';
    if (installDir == nullptr || hardwareId == nullptr) return false;
    // The directory is always followed by a file name inside the quotes, so
    // its own trailing backslash is harmless.
    if (!QuotesSafely(installDir, true) || !QuotesSafely(hardwareId, false)) return false;

    char program[kProgramPathCapacity];
    if (!Fits(std::snprintf(program, sizeof(program), "\"%s%s\"", installDir, kUpdateProgram),
              sizeof(program))) {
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

}  // namespace krt
