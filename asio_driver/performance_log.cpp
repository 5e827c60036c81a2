#include "asio_driver/performance_log.h"

#include <share.h>

#include <cinttypes>
#include <cstdio>
#include <cwchar>
#include <new>

namespace krt {

PerformanceLog::PerformanceLog() : events(new (std::nothrow) Entry[kCapacity]) { wcscpy_s(path_, kPerformanceLogPath); }

void PerformanceLog::append(int32_t code) {
    Entry* table = events.get();
    if (table == nullptr || eventCount.load(std::memory_order_relaxed) >= eventCapacity) return;
    // The increment hands this caller its own entry; a caller that raced past
    // the first test for the last place finds out here and drops its event.
    const int32_t index = eventCount.fetch_add(1, std::memory_order_relaxed);
    if (index >= eventCapacity) return;
    table[index].code = code;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    table[index].time = now.QuadPart;
}

void PerformanceLog::reset() { eventCount.store(0, std::memory_order_relaxed); }

bool PerformanceLog::SetFilePath(const wchar_t* path) {
    if (path == nullptr || wcslen(path) >= MAX_PATH) return false;
    wcscpy_s(path_, path);
    return true;
}

namespace {

// Owns the trace file; a file that could not be opened simply swallows every
// write, as the trace is a diagnostic that must never disturb the host.
class TraceFile {
public:
    explicit TraceFile(const wchar_t* path) : file_(_wfsopen(path, L"wt", _SH_DENYNO)) {}
    ~TraceFile() {
        if (file_ != nullptr) fclose(file_);
    }
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    template <typename... Args>
    void Line(const char* format, Args... args) {
        if (file_ == nullptr) return;
        fprintf(file_, format, args...);
        fputc('\n', file_);
        fflush(file_);
    }

private:
    FILE* file_;
};

}  // namespace

void PerformanceLog::writeFile() const {
    const Entry* table = events.get();
    if (table == nullptr) return;
    TraceFile file(path_);
    file.Line("-- log --");

    int32_t n = eventCount.load(std::memory_order_relaxed);
    if (n > eventCapacity) n = eventCapacity;
    LARGE_INTEGER frequency;
    if (!QueryPerformanceFrequency(&frequency)) frequency.QuadPart = 0;

    for (int32_t i = 0; i < n; ++i) {
        const int64_t elapsed = table[i].time - table[0].time;
        if (frequency.QuadPart != 0) {
            // Split so that a trace spanning days cannot overflow the product;
            // the result equals elapsed × 10^6 / frequency truncated.
            const int64_t f = frequency.QuadPart;
            const int64_t micros = (elapsed / f) * 1000 * 1000 + (elapsed % f) * 1000 * 1000 / f;
            file.Line("%" PRId64 "\t%" PRIu32 "\t%" PRIu32, table[i].time, static_cast<uint32_t>(micros),
                      static_cast<uint32_t>(table[i].code));
        } else {
            file.Line("%" PRIu32 "\t%" PRIu32, static_cast<uint32_t>(elapsed), static_cast<uint32_t>(table[i].code));
        }
    }
}

}  // namespace krt
