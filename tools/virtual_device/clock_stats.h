// The simulated device's clock counters as other programs see them: every
// process that runs a device clock publishes a table in a named shared memory
// section ("Local\krtvdev-clock-<pid>"), one entry per device. The clock
// thread writes it; krthost reads its own process's table around a run and
// `krtvdev stats` reads any process's. Fixed-width, naturally aligned fields
// so that 32- and 64-bit processes read the same layout; counters only grow,
// so a reader takes differences between two snapshots.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <string>

namespace krt::vdev {

// A tick is late when its event is set later than this after its due time.
constexpr uint32_t kLateTickMicroseconds = 100;

// Lateness histogram: 10 µs buckets up to 1 ms, then 1 ms buckets up to
// 100 ms; the last bucket holds everything later.
constexpr uint32_t kFineBuckets = 100;
constexpr uint32_t kCoarseBuckets = 100;
constexpr uint32_t kLateBuckets = kFineBuckets + kCoarseBuckets;

inline uint32_t LateBucket(uint64_t us) {
    if (us < uint64_t{kFineBuckets} * 10) return static_cast<uint32_t>(us / 10);
    uint64_t ms = us / 1000;  // >= 1
    return static_cast<uint32_t>(ms - 1 < kCoarseBuckets - 1 ? kFineBuckets + ms - 1 : kLateBuckets - 1);
}

// Upper edge of a bucket in µs (what a percentile falling into it reports).
inline uint64_t LateBucketEdge(uint32_t bucket) {
    if (bucket < kFineBuckets) return (bucket + 1) * 10ull;
    return (bucket - kFineBuckets + 2) * 1000ull;
}

struct alignas(8) ClockCounters {
    std::atomic<uint32_t> used;  // 1 while a clock owns the entry
    uint32_t reserved;
    wchar_t device[40];  // the device id, terminated
    std::atomic<uint64_t> renderTicks;
    std::atomic<uint64_t> captureTicks;
    std::atomic<uint64_t> underruns;  // render periods with no buffer queued
    std::atomic<uint64_t> overruns;   // capture packets lost
    std::atomic<uint64_t> lateTicks;  // ticks later than kLateTickMicroseconds
    std::atomic<uint64_t> lateMaxUs;  // latest tick seen (never reset)
    std::atomic<uint32_t> late[kLateBuckets];
};

constexpr uint32_t kClockTableEntries = 16;
constexpr uint32_t kClockTableMagic = 0x6B726331;  // "krc1"

struct alignas(8) ClockTable {
    std::atomic<uint32_t> magic;
    uint32_t entries;
    ClockCounters clock[kClockTableEntries];
};

static_assert(sizeof(std::atomic<uint64_t>) == 8 && alignof(std::atomic<uint64_t>) == 8, "shared layout");
static_assert(sizeof(std::atomic<uint32_t>) == 4, "shared layout");

inline std::wstring ClockTableName(DWORD pid) { return L"Local\\krtvdev-clock-" + std::to_wstring(pid); }

// A copy of one entry's counters, and what a reader derives from two copies.
struct ClockSnapshot {
    uint64_t renderTicks = 0, captureTicks = 0, underruns = 0, overruns = 0, lateTicks = 0, lateMaxUs = 0;
    uint32_t late[kLateBuckets] = {};
};

inline ClockSnapshot Snapshot(const ClockCounters& c) {
    ClockSnapshot s;
    s.renderTicks = c.renderTicks.load(std::memory_order_relaxed);
    s.captureTicks = c.captureTicks.load(std::memory_order_relaxed);
    s.underruns = c.underruns.load(std::memory_order_relaxed);
    s.overruns = c.overruns.load(std::memory_order_relaxed);
    s.lateTicks = c.lateTicks.load(std::memory_order_relaxed);
    s.lateMaxUs = c.lateMaxUs.load(std::memory_order_relaxed);
    for (uint32_t i = 0; i < kLateBuckets; ++i) s.late[i] = c.late[i].load(std::memory_order_relaxed);
    return s;
}

// What happened between two snapshots (`before` may be all zero). The
// lateness percentiles are bucket edges: 10 µs resolution up to 1 ms.
struct ClockFigures {
    uint64_t ticks = 0, underruns = 0, overruns = 0, lateTicks = 0;
    uint64_t lateP50Us = 0, lateP99Us = 0, lateMaxUs = 0;  // max: bucket edge of the latest tick
};

inline uint64_t LatePercentile(const uint64_t* counts, uint64_t total, double q) {
    if (total == 0) return 0;
    uint64_t rank = static_cast<uint64_t>(q * static_cast<double>(total) + 0.999999);
    if (rank == 0) rank = 1;
    uint64_t seen = 0;
    for (uint32_t i = 0; i < kLateBuckets; ++i) {
        seen += counts[i];
        if (seen >= rank) return LateBucketEdge(i);
    }
    return LateBucketEdge(kLateBuckets - 1);
}

inline ClockFigures Difference(const ClockSnapshot& before, const ClockSnapshot& after) {
    ClockFigures f;
    f.ticks = (after.renderTicks - before.renderTicks) + (after.captureTicks - before.captureTicks);
    f.underruns = after.underruns - before.underruns;
    f.overruns = after.overruns - before.overruns;
    f.lateTicks = after.lateTicks - before.lateTicks;
    uint64_t counts[kLateBuckets];
    uint64_t total = 0;
    for (uint32_t i = 0; i < kLateBuckets; ++i) {
        counts[i] = static_cast<uint32_t>(after.late[i] - before.late[i]);
        total += counts[i];
        if (counts[i] != 0) f.lateMaxUs = LateBucketEdge(i);
    }
    f.lateP50Us = LatePercentile(counts, total, 0.50);
    f.lateP99Us = LatePercentile(counts, total, 0.99);
    return f;
}

// Opens another (or this) process's table for reading; null when that
// process runs no device clock. The caller unmaps the view.
inline const ClockTable* OpenClockTable(DWORD pid) {
    HANDLE h = OpenFileMappingW(FILE_MAP_READ, FALSE, ClockTableName(pid).c_str());
    if (h == nullptr) return nullptr;
    void* view = MapViewOfFile(h, FILE_MAP_READ, 0, 0, sizeof(ClockTable));
    CloseHandle(h);  // the view keeps the section
    auto* table = static_cast<const ClockTable*>(view);
    if (table != nullptr && (table->magic.load() != kClockTableMagic || table->entries != kClockTableEntries)) {
        UnmapViewOfFile(view);
        return nullptr;
    }
    return table;
}

}  // namespace krt::vdev
