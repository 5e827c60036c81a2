// A small in-memory trace of timing events, one per driver object, written to
// a text file when the object goes away. Appending is safe from the real-time threads: no
// lock, no allocation, no file system.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace krt {

// Event codes as they appear in the trace file.
enum PerformanceEvent : int32_t {
    kPerfStart = 0,
    kPerfStop = 9,
    kPerfStreamWake = 10,
    kPerfOutputReady = 20,
    kPerfRenderEntry = 30,
    kPerfRenderWaitedForData = 31,
    kPerfRenderWaitTimedOut = 130,
    kPerfRenderStillEmpty = 131,
    kPerfRenderWaitFailed = 132,
    kPerfRenderDroppedLate = 133,
};

// Where the product writes its trace; the file only appears on machines
// where the folder has been made by hand.
inline constexpr wchar_t kPerformanceLogPath[] = L"C:\\_LOG\\perform.log";

class PerformanceLog {
public:
    struct Entry {
        int64_t time;
        int32_t code;
    };

    static constexpr int32_t kCapacity = 5000;

    PerformanceLog();
    ~PerformanceLog() = default;
    PerformanceLog(const PerformanceLog&) = delete;
    PerformanceLog& operator=(const PerformanceLog&) = delete;

    void append(int32_t code);
    void reset();
    // Writes to filePath(); silently does nothing when the file cannot be
    // opened (normally: its folder does not exist).
    void writeFile() const;

    // Test seam: tests point the trace at a folder of their own. The product
    // never calls it and keeps kPerformanceLogPath.
    // Returns false (and keeps the old path) for a path that does not fit.
    bool SetFilePath(const wchar_t* path);
    const wchar_t* filePath() const { return path_; }

    int32_t count() const { return eventCount.load(std::memory_order_relaxed); }
    const Entry* entries() const { return events.get(); }

    std::unique_ptr<Entry[]> events;  // null when allocation failed: logging is off
    const int32_t eventCapacity = kCapacity;
    std::atomic<int32_t> eventCount{0};

private:
    wchar_t path_[MAX_PATH];
};

}  // namespace krt
