/*
 * Appends one line per failure, opening and closing the file within each call, so no handle or
 * buffered text outlives it; one mutex guards both the path and the writing.
 */
#include "asio_driver/diagnostic_log.h"

#include <share.h>

#include <cstdio>
#include <cwchar>

namespace krt {

DiagnosticLog::DiagnosticLog() { wcscpy_s(path_, kDiagnosticLogPath); }

bool DiagnosticLog::SetFilePath(const wchar_t* path) {
    // At most 259 characters, which leaves room for the terminator; wcscpy_s would treat a longer
    // path as an invalid parameter.
    if (path == nullptr || wcslen(path) >= MAX_PATH) return false;
    std::lock_guard<std::mutex> hold(lock_);
    wcscpy_s(path_, path);
    return true;
}

void DiagnosticLog::Failed(const char* operation, const char* step, HRESULT code) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    std::lock_guard<std::mutex> hold(lock_);
    // Appended, and shared with a reader such as an editor that has it open.
    FILE* file = _wfsopen(path_, L"at", _SH_DENYNO);
    if (file == nullptr) return;
    fprintf(file, "%04u-%02u-%02u %02u:%02u:%02u.%03u %s: %s failed 0x%08lX\n", now.wYear, now.wMonth, now.wDay,
            now.wHour, now.wMinute, now.wSecond, now.wMilliseconds, operation != nullptr ? operation : "?",
            step != nullptr ? step : "?", static_cast<unsigned long>(code));
    fclose(file);
}

}  // namespace krt
