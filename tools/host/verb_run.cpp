#include "stream_run.h"

#include "asio_session.h"
#include "verbs.h"
#include "wav_file.h"

#include <io.h>
#include <cstdio>

namespace krthost {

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
const wchar_t kKoruSettings[] = L"SOFTWARE\\KORU\\T Series ASIO";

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
    s.inputs = o.inputs;
    s.outputs = o.outputs;
    s.signal = o.signal;
    s.verifyLoopback = o.verifyLoopback;
    s.timeInfo = o.timeInfo;
    s.progress = IsTerminal();
    s.recordPath = o.recordPath;

    RunReport report;
    int code = StreamRun(*entry, s, &report);
    if (report.callbacksReceived > 0 || report.bufferFrames > 0) fputs(FormatReport(report).c_str(), stdout);
    if (!o.jsonPath.empty() && !WriteText(o.jsonPath, ReportJson(report))) {
        fprintf(stderr, "krthost: could not write %s\n", Narrow(o.jsonPath).c_str());
        if (code == kExitOk) code = kExitFailure;
    }
    return code;
}

int VerbBench(const Options& o) {
    auto drivers = ListAsioDrivers();
    const DriverEntry* entry = ResolveDriver(drivers, o);
    if (entry == nullptr) return kExitNoDriver;

    const bool koru = entry->name == L"KORU T Series ASIO";
    DWORD savedBuffer = 0;
    const bool hadBuffer = koru && ReadBufferSetting(&savedBuffer);
    std::vector<unsigned> buffers = koru ? o.benchBuffers : std::vector<unsigned>{0};

    std::vector<RunReport> rows;
    int worst = kExitOk;
    printf("%-8s %-7s %-7s %-10s %-10s %-8s %-8s %-8s %-8s %-5s %-7s %-10s\n", "rate", "buffer", "frames", "callbacks",
           "expected", "min ms", "median", "p99", "max", "gaps", "resets", "cpu ms");
    for (unsigned buffer : buffers) {
        if (koru && !WriteBufferSetting(buffer)) {
            fprintf(stderr, "krthost: could not write the driver's buffer setting\n");
            worst = kExitFailure;
            break;
        }
        for (double rate : o.benchRates) {
            RunSettings s;
            s.seconds = o.seconds;
            s.rate = rate;
            RunReport r;
            int code = StreamRun(*entry, s, &r);
            if (code != kExitOk && worst == kExitOk) worst = code;
            char bufText[16];
            snprintf(bufText, sizeof bufText, buffer ? "%.1fms" : "driver", buffer / 10.0);
            printf("%-8.0f %-7s %-7ld %-10llu %-10llu %-8.3f %-8.3f %-8.3f %-8.3f %-5llu %-7u %-10.4f %s\n", rate,
                   bufText, r.bufferFrames, static_cast<unsigned long long>(r.callbacksReceived),
                   static_cast<unsigned long long>(r.callbacksExpected), r.intervals.minMs, r.intervals.medianMs,
                   r.intervals.p99Ms, r.intervals.maxMs, static_cast<unsigned long long>(r.intervals.gaps), r.resets,
                   r.cpuMsPerPeriod, code == kExitOk ? "" : r.outcome.c_str());
            rows.push_back(r);
        }
    }
    if (hadBuffer) WriteBufferSetting(savedBuffer);

    if (!o.jsonPath.empty()) {
        std::string json = "[\n";
        for (size_t i = 0; i < rows.size(); ++i) json += ReportJson(rows[i]) + (i + 1 < rows.size() ? ",\n" : "");
        json += "]\n";
        if (!WriteText(o.jsonPath, json)) {
            fprintf(stderr, "krthost: could not write %s\n", Narrow(o.jsonPath).c_str());
            if (worst == kExitOk) worst = kExitFailure;
        }
    }
    return worst;
}

}  // namespace krthost
