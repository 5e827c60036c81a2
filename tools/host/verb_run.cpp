#include "stream_run.h"

#include "tools/asio_host/asio_session.h"
#include "verbs.h"
#include "shared/product.h"

#include <io.h>
#include <cstdio>
#include <utility>

namespace krt::host {

namespace {

bool WriteText(const std::wstring& path, const std::string& text) {
    FILE* f = _wfopen(path.c_str(), L"wb");
    if (f == nullptr) return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

bool IsTerminal() { return _isatty(_fileno(stdout)) != 0; }

// Settings of the KORU driver that bench varies; other drivers decide their
// buffer length themselves.
const wchar_t* const kKoruSettings = krt::kSettingsKeyPath;

bool ReadBufferSetting(DWORD* value) {
    DWORD size = sizeof(DWORD), type = 0;
    return RegGetValueW(HKEY_CURRENT_USER, kKoruSettings, L"buffer_size", RRF_RT_REG_DWORD, &type, value, &size) ==
           ERROR_SUCCESS;
}

bool WriteBufferSetting(DWORD value) {
    return RegSetKeyValueW(HKEY_CURRENT_USER, kKoruSettings, L"buffer_size", REG_DWORD, &value, sizeof value) ==
           ERROR_SUCCESS;
}

}  // namespace

int VerbRun(const Options& o) {
    auto drivers = ListAsioDrivers();
    const DriverEntry* entry = ResolveDriver(drivers, o);
    if (entry == nullptr) return kExitNoDriver;

    RunSettings s;
    s.seconds = o.seconds;
    s.rate = o.rate;
    s.frames = o.frames;
    s.sizeBeforeRate = o.sizeBeforeRate;
    s.inputs = o.inputs;
    s.outputs = o.outputs;
    s.signal = o.signal;
    s.verifyLoopback = o.verifyLoopback;
    s.timeInfo = o.timeInfo;
    s.progress = IsTerminal();
    s.recordPath = o.recordPath;
    s.stallAtSeconds = o.stallAt;
    s.ignoreResets = o.ignoreResets;

    RunReport report;
    int code = StreamRun(*entry, s, &report);
    if (report.callbacksReceived > 0 || report.bufferFrames > 0) fputs(FormatReport(report).c_str(), stdout);
    if (!o.jsonPath.empty() && !WriteText(o.jsonPath, ReportJson(report))) {
        fprintf(stderr, "krthost: could not write %s\n", Narrow(o.jsonPath).c_str());
        if (code == kExitOk) code = kExitFailure;
    }
    return code;
}

namespace {

// The measured round trip of the first input, -1 when none was measured.
long long MeasuredRoundTrip(const RunReport& r) {
    return !r.loopback.empty() && r.loopback[0].signalFound ? static_cast<long long>(r.loopback[0].delayFrames) : -1;
}

// One line of the table people read: intervals as the period's multiple
// hides nothing at 3 ms that 20 ms would show, so both are given in ms.
std::string TableRow(const RunReport& r, const std::string& buffer, int code) {
    std::string dev = r.deviceSeen
                          ? Format("%6llu %5llu %4llu/%-4llu", static_cast<unsigned long long>(r.deviceLateTicks),
                                   static_cast<unsigned long long>(r.deviceLateP99Us),
                                   static_cast<unsigned long long>(r.deviceUnderruns),
                                   static_cast<unsigned long long>(r.deviceOverruns))
                          : Format("%6s %5s %9s", "-", "-", "-");
    const long long measured = MeasuredRoundTrip(r);
    std::string lat =
        measured >= 0 && r.reportedInputLatency >= 0
            ? Format("%5lld %5lld %+5lld", measured, ReportedRoundTrip(r), measured - ReportedRoundTrip(r))
            : Format("%5s %5s %5s", "-", "-", "-");
    return Format(
        "%-6.0f %-6s %5ld %7llu %7llu %7.3f %7.3f %7.3f %4llu %3u  %s  %6.3f %6.3f %6.3f %6.3f %6.2f%%  %s  %s\n",
        r.rate, buffer.c_str(), r.bufferFrames, static_cast<unsigned long long>(r.callbacksReceived),
        static_cast<unsigned long long>(r.callbacksExpected), r.intervals.medianMs, r.intervals.p99Ms,
        r.intervals.maxMs, static_cast<unsigned long long>(r.intervals.gaps), r.resets, dev.c_str(),
        r.driverCpuMsPerPeriod, r.deviceCpuMsPerPeriod, r.hostCpuMsPerPeriod, r.otherCpuMsPerPeriod,
        r.periodMs > 0 ? 100.0 * r.driverCpuMsPerPeriod / r.periodMs : 0.0, lat.c_str(),
        code == kExitOk ? "ok" : r.outcome.c_str());
}

// The stall case's second line: the round trip after the stall against the
// reported one (the row above has the one before it).
std::string StallRow(const RunReport& r) {
    if (r.loopback.empty() || !r.loopback[0].signalFound || r.reportedInputLatency < 0)
        return "         after the stall: no round trip measured\n";
    const LoopbackResult& l = r.loopback[0];
    const long long after = static_cast<long long>(l.resyncs != 0 ? l.lastDelayFrames : l.delayFrames);
    return Format(
        "         after the stall at input frame %llu (%u reset request(s) unanswered): measured %lld, "
        "reported %lld, diff %+lld\n",
        static_cast<unsigned long long>(r.stallFrame), r.resetsIgnored, after, ReportedRoundTrip(r),
        after - ReportedRoundTrip(r));
}

const char kTableHead[] =
    "                                    interval ms                 device clock      cpu ms per period"
    "                    round trip frames\n"
    "rate   buffer frames   calls  expect     p50     p99     max gaps rst   late p99us under/over"
    "  driver device   host  other  drv%   meas   rep  diff  result\n";

// One tab-separated row per case for plotting tools.
std::string TsvRow(size_t index, const RunReport& r, const std::string& buffer) {
    std::string s =
        Format("%llu\t%s %.0f Hz\t%.4f", static_cast<unsigned long long>(index), buffer.c_str(), r.rate, r.periodMs);
    for (double q : r.intervals.quantileMs) s += Format("\t%.4f", q);
    s += Format("\t%.5f\t%.5f\t%.5f\t%.5f", r.driverCpuMsPerPeriod, r.deviceCpuMsPerPeriod, r.hostCpuMsPerPeriod,
                r.otherCpuMsPerPeriod);
    s += Format("\t%llu\t%llu\t%u\t%lld\t%lld\n", static_cast<unsigned long long>(r.intervals.gaps),
                static_cast<unsigned long long>(r.deviceLateTicks), r.resets, MeasuredRoundTrip(r),
                r.reportedInputLatency >= 0 ? ReportedRoundTrip(r) : -1);
    return s;
}

const char kTsvHead[] =
    "# case\tname\tperiod_ms\tq1\tq5\tq25\tq50\tq75\tq95\tq99\tq999\tmax"
    "\tdriver_ms\tdevice_ms\thost_ms\tother_ms\tgaps\tlate_ticks\tresets\tmeasured_frames\treported_frames\n";

// The cases of one bench as they come in: the rows and the texts they make.
struct BenchTable {
    std::vector<RunReport> rows;
    std::string table = kTableHead, tsv = kTsvHead;
    int worst = kExitOk;

    void Add(const RunReport& r, const std::string& buffer, const std::string& row) {
        fputs(row.c_str(), stdout);
        fflush(stdout);
        table += row;
        tsv += TsvRow(rows.size(), r, buffer);
        rows.push_back(r);
    }
    void Fail(int code) {
        if (worst == kExitOk) worst = code;
    }
};

bool SetBufferForCase(unsigned buffer, BenchTable* bench) {
    if (WriteBufferSetting(buffer)) return true;
    fprintf(stderr, "krthost: could not write the driver's buffer setting\n");
    bench->worst = kExitFailure;
    return false;
}

void RunCases(const DriverEntry& entry, const Options& o, bool koru, BenchTable* bench) {
    const std::vector<unsigned> buffers = koru ? o.benchBuffers : std::vector<unsigned>{0};
    const size_t cases = buffers.size() * o.benchRates.size();
    for (unsigned buffer : buffers) {
        if (koru && !SetBufferForCase(buffer, bench)) return;
        char bufText[16];
        snprintf(bufText, sizeof bufText, buffer ? "%gms" : "driver", buffer / 10.0);
        for (double rate : o.benchRates) {
            // Progress on stderr, so that it shows while stdout goes to a file.
            fprintf(stderr, "bench: case %llu of %llu: %s at %.0f Hz, %.0f s\n",
                    static_cast<unsigned long long>(bench->rows.size() + 1), static_cast<unsigned long long>(cases),
                    bufText, rate, o.seconds);
            fflush(stderr);
            RunSettings s;
            s.seconds = o.seconds;
            s.rate = rate;
            s.verifyLoopback = o.verifyLoopback;
            RunReport r;
            int code = StreamRun(entry, s, &r);
            if (code != kExitOk) bench->Fail(code);
            bench->Add(r, bufText, TableRow(r, bufText, code));
        }
    }
}

// The stall cases: one stall of the simulated device in the middle of the
// stream, the reset request it brings left unanswered, as some hosts do; the
// round trip must come back to what the driver reports.
void RunStallCases(const DriverEntry& entry, const Options& o, BenchTable* bench) {
    const size_t cases = bench->rows.size();
    const size_t stallCases = o.benchStallBuffers.size() * o.benchRates.size();
    for (unsigned buffer : o.benchStallBuffers) {
        if (!SetBufferForCase(buffer, bench)) return;
        char bufText[16];
        snprintf(bufText, sizeof bufText, "%gms+st", buffer / 10.0);
        for (double rate : o.benchRates) {
            fprintf(stderr, "bench: stall case %llu of %llu: %gms at %.0f Hz, %.0f s, the stall at %.0f s\n",
                    static_cast<unsigned long long>(bench->rows.size() + 1 - cases),
                    static_cast<unsigned long long>(stallCases), buffer / 10.0, rate, o.seconds, o.seconds / 2);
            fflush(stderr);
            RunSettings s;
            s.seconds = o.seconds;
            s.rate = rate;
            s.verifyLoopback = o.verifyLoopback;
            s.stallAtSeconds = o.seconds / 2;
            s.ignoreResets = true;
            s.vdevPath = o.stress.vdevPath;
            RunReport r;
            // A stall breaks the loopback's alignment and is a gap: the case
            // is judged by its round trip after the stall, not its exit code.
            const int code = StreamRun(entry, s, &r);
            if (code != kExitOk && code != kExitNotBitExact && code != kExitGaps) bench->Fail(code);
            bench->Add(r, bufText, TableRow(r, bufText, code) + StallRow(r));
        }
    }
}

void WriteBenchFiles(const Options& o, BenchTable* bench) {
    const std::pair<const std::wstring*, const std::string*> outputs[] = {
        {&o.jsonPath, nullptr}, {&o.tablePath, &bench->table}, {&o.tsvPath, &bench->tsv}};
    const std::vector<RunReport>& rows = bench->rows;
    std::string json = "[\n";
    for (size_t i = 0; i < rows.size(); ++i) json += ReportJson(rows[i]) + (i + 1 < rows.size() ? ",\n" : "");
    json += "]\n";
    for (const auto& [path, text] : outputs) {
        if (path->empty()) continue;
        if (!WriteText(*path, text != nullptr ? *text : json)) {
            fprintf(stderr, "krthost: could not write %s\n", Narrow(*path).c_str());
            bench->Fail(kExitFailure);
        }
    }
}

}  // namespace

int VerbBench(const Options& o) {
    auto drivers = ListAsioDrivers();
    const DriverEntry* entry = ResolveDriver(drivers, o);
    if (entry == nullptr) return kExitNoDriver;

    const bool koru = entry->name == krt::kDriverRegistrationName;
    DWORD savedBuffer = 0;
    const bool hadBuffer = koru && ReadBufferSetting(&savedBuffer);
    BenchTable bench;
    fputs(bench.table.c_str(), stdout);
    fflush(stdout);
    RunCases(*entry, o, koru, &bench);
    if (koru && bench.worst != kExitFailure) RunStallCases(*entry, o, &bench);
    if (hadBuffer) WriteBufferSetting(savedBuffer);
    WriteBenchFiles(o, &bench);
    return bench.worst;
}

}  // namespace krt::host
