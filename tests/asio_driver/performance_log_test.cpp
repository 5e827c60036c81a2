// The trace takes events from several threads at once without a lock, keeps
// the first 5000, and writes them in its text format only where its folder
// exists.
#include "asio_driver/performance_log.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using krt::PerformanceLog;

// Points each test's log_ at a perform.log in a temp folder named after the process id, so two
// test processes running at once do not share a file. Tests within one process reuse the same
// path, so SetUp deletes a leftover file before use.
class PerformanceLogTest : public testing::Test {
protected:
    void SetUp() override {
        wchar_t temp[MAX_PATH];
        // GetTempPathW answers 0 on failure; otherwise the path ends in a backslash, so the folder
        // name can be appended directly.
        ASSERT_NE(0u, GetTempPathW(MAX_PATH, temp));
        folder_ = std::wstring(temp) + L"krt_perflog_" + std::to_wstring(GetCurrentProcessId());
        // The result goes unchecked because the call also fails when the folder is still there
        // from an earlier run, which is fine here.
        CreateDirectoryW(folder_.c_str(), nullptr);
        file_ = folder_ + L"\\perform.log";
        DeleteFileW(file_.c_str());
        ASSERT_TRUE(log_.SetFilePath(file_.c_str()));
    }
    void TearDown() override {
        DeleteFileW(file_.c_str());
        // RemoveDirectoryW removes only an empty folder, so the file has to go first.
        RemoveDirectoryW(folder_.c_str());
    }

    // The file's raw bytes, so that line ends can be checked too.
    std::string ReadRaw() const {
        // Text mode would turn CR LF into LF on reading, and ReadLines would then find no line
        // ends at all.
        std::ifstream in(file_.c_str(), std::ios::binary);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }
    std::vector<std::string> ReadLines() const {
        std::vector<std::string> lines;
        std::string raw = ReadRaw();
        size_t start = 0;
        // start stays just past the last CR LF. For "a\r\nb\r\n" end is 1, then 4, and start moves
        // to 3, then 6, which is the size. A tail without CR LF leaves start short of the size and
        // fails the check below.
        for (size_t end; (end = raw.find("\r\n", start)) != std::string::npos; start = end + 2)
            lines.push_back(raw.substr(start, end - start));
        EXPECT_EQ(raw.size(), start) << "every line ends with CR LF";
        return lines;
    }

    PerformanceLog log_;
    std::wstring folder_;
    std::wstring file_;
};

TEST_F(PerformanceLogTest, ProductWritesToItsFixedPath) {
    // A separate object is needed, since SetUp has already redirected log_.
    PerformanceLog product;
    EXPECT_STREQ(L"C:\\_LOG\\perform.log", product.filePath());
    EXPECT_EQ(5000, product.eventCapacity);
    EXPECT_EQ(0, product.count());
}

TEST_F(PerformanceLogTest, ConcurrentAppendsEachGetTheirOwnEntry) {
    constexpr int kThreads = 4;
    constexpr int kPerThread = 1000;
    // Manual reset: a single SetEvent frees all four threads and stays set for one that starts
    // waiting late. An auto-reset event would free one thread and leave the joins hanging.
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            WaitForSingleObject(go, INFINITE);
            // The code carries thread and position: event 7 of thread 2 is 200007, which the check
            // splits into 2 and 7. The 4000 events stay below the capacity of 5000, so none may be
            // dropped.
            for (int i = 0; i < kPerThread; ++i) log_.append(t * 100000 + i);
        });
    }
    SetEvent(go);
    for (auto& th : threads) th.join();
    CloseHandle(go);

    ASSERT_EQ(kThreads * kPerThread, log_.count());
    // Every event is there exactly once, and each thread's events keep their
    // order and their time stamps never run backwards.
    std::map<int, int> seen;
    std::vector<int> nextOf(kThreads, 0);
    std::vector<int64_t> lastTime(kThreads, 0);
    for (int i = 0; i < log_.count(); ++i) {
        const auto& e = log_.entries()[i];
        ++seen[e.code];
        const int t = e.code / 100000;
        // Fatal, because t indexes the vectors below.
        ASSERT_LT(t, kThreads);
        EXPECT_EQ(nextOf[t], e.code % 100000) << "thread " << t;
        // Follows the code actually found, so one gap is reported once and not again for each
        // later event.
        nextOf[t] = e.code % 100000 + 1;
        EXPECT_GE(e.time, lastTime[t]);
        lastTime[t] = e.time;
    }
    EXPECT_EQ(static_cast<size_t>(kThreads * kPerThread), seen.size());
}

TEST_F(PerformanceLogTest, KeepsOnlyTheFirst5000EvenWhenThreadsRaceForTheLastPlaces) {
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // 12000 appends compete for 5000 places.
            for (int i = 0; i < 3000; ++i) log_.append(t * 10000 + i);
        });
    for (auto& th : threads) th.join();
    // Only a lower bound is asked of the count; the exact limit is checked in the file, as one
    // header and 5000 event lines.
    EXPECT_GE(log_.count(), 5000);

    log_.writeFile();
    const auto lines = ReadLines();
    ASSERT_EQ(5001u, lines.size());
    EXPECT_EQ("-- log --", lines[0]);
}

TEST_F(PerformanceLogTest, FileFormat) {
    log_.append(krt::kPerfStart);
    Sleep(3);
    log_.append(krt::kPerfStreamWake);
    log_.append(krt::kPerfOutputReady);
    log_.append(krt::kPerfRenderEntry);
    Sleep(2);
    log_.append(krt::kPerfStop);
    log_.writeFile();

    const auto lines = ReadLines();
    ASSERT_EQ(6u, lines.size());
    EXPECT_EQ("-- log --", lines[0]);

    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    const int expectedCodes[] = {0, 10, 20, 30, 9};
    long long first = 0;
    unsigned long previousMicros = 0;
    for (size_t i = 1; i < lines.size(); ++i) {
        SCOPED_TRACE(lines[i]);
        long long time = 0;
        unsigned long micros = 0, code = 0;
        char rest = 0;
        // The trailing %c catches anything left after the code: the result would then be 4 instead
        // of 3.
        ASSERT_EQ(3, sscanf(lines[i].c_str(), "%lld\t%lu\t%lu%c", &time, &micros, &code, &rest));
        EXPECT_EQ(log_.entries()[i - 1].time, time);
        if (i == 1) first = time;
        // Microseconds count from the first event, and the division truncates. At 10,000,000 ticks
        // a second, 30000 ticks give 3000.
        EXPECT_EQ(static_cast<unsigned long>((time - first) * 1000000 / frequency.QuadPart), micros);
        EXPECT_GE(micros, previousMicros);
        previousMicros = micros;
        EXPECT_EQ(static_cast<unsigned long>(expectedCodes[i - 1]), code);
    }
    // The first Sleep lies between event 0 and event 10.
    unsigned long wake = 0;
    wake = std::stoul(lines[2].substr(lines[2].find('\t') + 1));
    // Sleep is counted in system clock ticks and can end a little early, hence 2000 and not 3000.
    EXPECT_GE(wake, 2000u);
}

TEST_F(PerformanceLogTest, NegativeCodesAreWrittenUnsigned) {
    log_.append(-1);
    log_.writeFile();
    const auto lines = ReadLines();
    ASSERT_EQ(2u, lines.size());
    // -1 taken as an unsigned 32-bit number is 4294967295; the 0 before it is the first event's
    // offset.
    EXPECT_NE(std::string::npos, lines[1].find("\t0\t4294967295"));
}

TEST_F(PerformanceLogTest, ResetStartsAFreshTraceAndTheFileIsRewritten) {
    for (int i = 0; i < 10; ++i) log_.append(i);
    log_.writeFile();
    EXPECT_EQ(11u, ReadLines().size());
    log_.reset();
    EXPECT_EQ(0, log_.count());
    log_.append(31);
    log_.writeFile();
    const auto lines = ReadLines();
    ASSERT_EQ(2u, lines.size());
    // Cutting at the first tab drops the time stamp, which varies. The offset 0 shows that reset
    // also restarts the time base.
    EXPECT_EQ("\t0\t31", lines[1].substr(lines[1].find('\t')));
}

TEST_F(PerformanceLogTest, WithoutTheFolderNothingIsWrittenAndNothingFails) {
    const std::wstring missing = folder_ + L"\\absent\\perform.log";
    ASSERT_TRUE(log_.SetFilePath(missing.c_str()));
    log_.append(0);
    log_.writeFile();
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(missing.c_str()));
    // The missing folder must not be created either.
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW((folder_ + L"\\absent").c_str()));
}

TEST_F(PerformanceLogTest, OverlongPathIsRefused) {
    // MAX_PATH counts the terminating null, so a path of MAX_PATH characters is one too long.
    const std::wstring tooLong(MAX_PATH, L'x');
    EXPECT_FALSE(log_.SetFilePath(tooLong.c_str()));
    EXPECT_FALSE(log_.SetFilePath(nullptr));
    // A refused path leaves the earlier one in place.
    EXPECT_EQ(file_, log_.filePath());
}

}  // namespace
