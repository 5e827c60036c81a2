#include "driver_update/driver_update.h"

#include <newdev.h>
#include <shellapi.h>

#include <memory>

namespace krt {

namespace {

struct LocalFreeDeleter {
    void operator()(wchar_t** block) const { LocalFree(block); }
};

constexpr int kSucceeded = 0;
constexpr int kFailed = 1;

}  // namespace

int RunDriverUpdate(const wchar_t* commandLine, UpdateDriverFunction updateDriver) {
    int count = 0;
    std::unique_ptr<wchar_t*, LocalFreeDeleter> arguments(CommandLineToArgvW(commandLine, &count));
    if (!arguments || count < 3) return kFailed;
    const wchar_t* infPath = arguments.get()[1];
    const wchar_t* hardwareId = arguments.get()[2];

    wchar_t fullInfPath[MAX_PATH];
    const DWORD length = GetFullPathNameW(infPath, MAX_PATH, fullInfPath, nullptr);
    if (length == 0 || length >= MAX_PATH) return kFailed;
    if (GetFileAttributesW(fullInfPath) == INVALID_FILE_ATTRIBUTES) return kFailed;

    // Forced: the package goes on even where the device's present driver
    // ranks as good or better. Whether a restart is needed is left to the
    // system to tell the user.
    BOOL rebootRequired = FALSE;
    return updateDriver(nullptr, hardwareId, fullInfPath, INSTALLFLAG_FORCE, &rebootRequired) ? kSucceeded : kFailed;
}

}  // namespace krt
