#include "report.h"

#include "cli_args.h"

#include <cstdarg>
#include <cstdio>

namespace krt::host {

namespace {

std::string Fmt(const char* format, double v) {
    char buf[64];
    snprintf(buf, sizeof buf, format, v);
    return buf;
}

std::string U64(uint64_t v) { return std::to_string(static_cast<unsigned long long>(v)); }

}  // namespace

std::string JsonEscape(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

std::string JsonQuoted(const std::string& text) { return "\"" + JsonEscape(text) + "\""; }

std::string Format(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

long long ReportedRoundTrip(const RunReport& r) {
    return static_cast<long long>(r.reportedInputLatency) + r.reportedOutputLatency;
}

int ExitCodeFor(const RunReport& r) {
    if (r.loopbackChecked) {
        // Asked to verify but nothing came in to verify: not a pass.
        if (r.loopback.empty()) return kExitNotBitExact;
        for (const auto& l : r.loopback) {
            if (!l.bitExact) return kExitNotBitExact;
        }
    }
    if (r.intervals.gaps > 0 || r.callbacksReceived == 0) return kExitGaps;
    return kExitOk;
}

bool LoopbackOnlyLostAlignment(const RunReport& r) {
    if (!r.loopbackChecked || r.loopback.empty()) return false;
    bool broke = false;
    for (const auto& l : r.loopback) {
        if (!l.signalFound || !l.stretchesExact) return false;
        if (!l.bitExact) broke = true;
    }
    return broke;
}

std::string FormatReport(const RunReport& r) {
    std::string s;
    s += "driver            " + r.driver + "\n";
    s += "format            " + Fmt("%.0f Hz", r.rate) + ", " + std::to_string(r.bufferFrames) + " frames (" +
         Fmt("%.2f ms", r.periodMs) + "), " + std::to_string(r.inputs) + " in / " + std::to_string(r.outputs) +
         " out, " + (r.timeInfo ? "bufferSwitchTimeInfo" : "bufferSwitch") + "\n";
    s += "streamed          " + Fmt("%.2f s", r.secondsStreamed) + "\n";
    s += "callbacks         " + U64(r.callbacksReceived) + " received, " + U64(r.callbacksExpected) + " expected\n";
    s += "interval (ms)     min " + Fmt("%.3f", r.intervals.minMs) + "  median " + Fmt("%.3f", r.intervals.medianMs) +
         "  p99 " + Fmt("%.3f", r.intervals.p99Ms) + "  max " + Fmt("%.3f", r.intervals.maxMs) + "\n";
    s += "gaps              " + U64(r.intervals.gaps) + " (intervals over 1.5 periods)\n";
    s += "resets handled    " + std::to_string(r.resets) + "\n";
    s += "cpu per period    " + Fmt("%.4f ms", r.cpuMsPerPeriod) + " (whole process)";
    if (!r.cpuByModule.empty()) {
        s += ": driver " + Fmt("%.4f", r.driverCpuMsPerPeriod) + ", device " + Fmt("%.4f", r.deviceCpuMsPerPeriod) +
             ", host " + Fmt("%.4f", r.hostCpuMsPerPeriod) + ", other " + Fmt("%.4f", r.otherCpuMsPerPeriod);
    }
    s += "\n";
    if (r.deviceSeen) {
        s += "device clock      " + U64(r.deviceTicks) + " ticks, " + U64(r.deviceLateTicks) +
             " late (over 100 us); lateness p50 " + U64(r.deviceLateP50Us) + " us, p99 " + U64(r.deviceLateP99Us) +
             " us, max " + U64(r.deviceLateMaxUs) + " us; underruns " + U64(r.deviceUnderruns) + ", overruns " +
             U64(r.deviceOverruns) + "\n";
    }
    if (r.reportedInputLatency >= 0) {
        s += "driver latency    input " + std::to_string(r.reportedInputLatency) + " + output " +
             std::to_string(r.reportedOutputLatency) + " = " + std::to_string(ReportedRoundTrip(r)) +
             " frames (getLatencies)\n";
    }
    if (r.loopbackChecked) {
        for (size_t ch = 0; ch < r.loopback.size(); ++ch) {
            const auto& l = r.loopback[ch];
            s += "loopback in " + std::to_string(ch) + "     ";
            if (!l.signalFound) {
                s += "played signal not found on this input\n";
                continue;
            }
            s += "latency " + U64(l.delayFrames) + " frames (" +
                 Fmt("%.2f ms", r.rate > 0 ? static_cast<double>(l.delayFrames) * 1000.0 / r.rate : 0.0) + "), ";
            if (l.bitExact) {
                s += "bit-exact over " + U64(l.framesCompared) + " frames";
            } else if (l.stretchesExact) {
                s += "lost its alignment at input frame " + U64(l.firstMismatch) + ": re-synced " +
                     std::to_string(l.resyncs) + (l.resyncs == 1 ? " time" : " times") + " (first shift " +
                     (l.firstShiftFrames >= 0 ? "+" : "") + std::to_string(l.firstShiftFrames) + " frames, " +
                     U64(l.framesBetween) + " silent frames between), every stretch bit-exact over " +
                     U64(l.framesCompared) + " frames";
            } else {
                s += "DIFFERS from input frame " + U64(l.firstMismatch);
                if (l.resyncs != 0) {
                    s += " (re-synced " + std::to_string(l.resyncs) + (l.resyncs == 1 ? " time" : " times") +
                         "; audio changed or lost from input frame " + U64(l.firstDamage) + ")";
                }
            }
            if (r.reportedInputLatency >= 0) {
                const long long d = static_cast<long long>(l.delayFrames) - ReportedRoundTrip(r);
                s += "; " + std::string(d >= 0 ? "+" : "") + std::to_string(d) + " frames against the reported";
            }
            s += "\n";
        }
    }
    if (r.stalled && !r.loopback.empty() && r.loopback[0].signalFound) {
        const LoopbackResult& l = r.loopback[0];
        s += "stall             at input frame " + U64(r.stallFrame) + ": round trip " + U64(l.delayFrames) +
             " before, " + U64(l.resyncs != 0 ? l.lastDelayFrames : l.delayFrames) + " after";
        if (r.reportedInputLatency >= 0) s += " (reported " + std::to_string(ReportedRoundTrip(r)) + ")";
        s += "\n";
    }
    if (r.resetsIgnored != 0) s += "resets ignored    " + std::to_string(r.resetsIgnored) + "\n";
    if (!r.recordPath.empty()) s += "recording         " + r.recordPath + "\n";
    s += "result            " + r.outcome + "\n";
    return s;
}

std::string ReportJson(const RunReport& r) {
    std::string s = "{\n";
    s += "  \"driver\": \"" + JsonEscape(r.driver) + "\",\n";
    s += "  \"sample_rate\": " + Fmt("%.0f", r.rate) + ",\n";
    s += "  \"buffer_frames\": " + std::to_string(r.bufferFrames) + ",\n";
    s += "  \"period_ms\": " + Fmt("%.4f", r.periodMs) + ",\n";
    s += "  \"inputs\": " + std::to_string(r.inputs) + ",\n";
    s += "  \"outputs\": " + std::to_string(r.outputs) + ",\n";
    s += std::string("  \"time_info\": ") + (r.timeInfo ? "true" : "false") + ",\n";
    s += "  \"seconds\": " + Fmt("%.3f", r.secondsStreamed) + ",\n";
    s += "  \"callbacks_expected\": " + U64(r.callbacksExpected) + ",\n";
    s += "  \"callbacks_received\": " + U64(r.callbacksReceived) + ",\n";
    s += "  \"interval_ms\": {\"min\": " + Fmt("%.4f", r.intervals.minMs) +
         ", \"median\": " + Fmt("%.4f", r.intervals.medianMs) + ", \"p99\": " + Fmt("%.4f", r.intervals.p99Ms) +
         ", \"max\": " + Fmt("%.4f", r.intervals.maxMs) + "},\n";
    s += "  \"gaps\": " + U64(r.intervals.gaps) + ",\n";
    s += "  \"resets\": " + std::to_string(r.resets) + ",\n";
    s += "  \"resets_ignored\": " + std::to_string(r.resetsIgnored) + ",\n";
    if (r.stalled) s += "  \"stall_at_input_frame\": " + U64(r.stallFrame) + ",\n";
    s += "  \"overloads\": " + std::to_string(r.overloads) + ",\n";
    s += "  \"cpu_ms_per_period\": " + Fmt("%.5f", r.cpuMsPerPeriod) + ",\n";
    s += "  \"cpu_ms_per_period_by_component\": {\"driver\": " + Fmt("%.5f", r.driverCpuMsPerPeriod) +
         ", \"device\": " + Fmt("%.5f", r.deviceCpuMsPerPeriod) + ", \"host\": " + Fmt("%.5f", r.hostCpuMsPerPeriod) +
         ", \"other\": " + Fmt("%.5f", r.otherCpuMsPerPeriod) + "},\n";
    s += "  \"cpu_by_module\": [";
    for (size_t i = 0; i < r.cpuByModule.size(); ++i) {
        const auto& m = r.cpuByModule[i];
        s += std::string(i ? ", " : "") + "{\"module\": \"" + JsonEscape(m.module) + "\", \"component\": \"" +
             m.component + "\", \"threads\": " + std::to_string(m.threads) +
             ", \"ms_per_period\": " + Fmt("%.5f", m.msPerPeriod) + "}";
    }
    s += "],\n";
    s += "  \"threads_unattributed\": " + std::to_string(r.threadsUnattributed) + ",\n";
    if (r.deviceSeen) {
        s += "  \"device\": {\"ticks\": " + U64(r.deviceTicks) + ", \"late_ticks\": " + U64(r.deviceLateTicks) +
             ", \"late_p50_us\": " + U64(r.deviceLateP50Us) + ", \"late_p99_us\": " + U64(r.deviceLateP99Us) +
             ", \"late_max_us\": " + U64(r.deviceLateMaxUs) + ", \"underruns\": " + U64(r.deviceUnderruns) +
             ", \"overruns\": " + U64(r.deviceOverruns) + "},\n";
    } else {
        s += "  \"device\": null,\n";
    }
    if (r.reportedInputLatency >= 0) {
        s += "  \"reported_latency_frames\": {\"input\": " + std::to_string(r.reportedInputLatency) +
             ", \"output\": " + std::to_string(r.reportedOutputLatency) +
             ", \"total\": " + std::to_string(ReportedRoundTrip(r)) + "},\n";
    } else {
        s += "  \"reported_latency_frames\": null,\n";
    }
    s += "  \"loopback\": [";
    for (size_t ch = 0; r.loopbackChecked && ch < r.loopback.size(); ++ch) {
        const auto& l = r.loopback[ch];
        s += ch ? ", " : "";
        s += "{\"input\": " + std::to_string(ch) + ", \"found\": " + (l.signalFound ? "true" : "false") +
             ", \"bit_exact\": " + (l.bitExact ? "true" : "false") + ", \"latency_frames\": " + U64(l.delayFrames) +
             ", \"latency_ms\": " +
             Fmt("%.4f", r.rate > 0 ? static_cast<double>(l.delayFrames) * 1000.0 / r.rate : 0.0) +
             ", \"frames_compared\": " + U64(l.framesCompared) +
             (r.reportedInputLatency >= 0
                  ? ", \"minus_reported_frames\": " +
                        std::to_string(static_cast<long long>(l.delayFrames) - ReportedRoundTrip(r))
                  : std::string()) +
             (l.bitExact ? std::string() : ", \"first_mismatch\": " + U64(l.firstMismatch)) +
             ", \"resyncs\": " + std::to_string(l.resyncs) +
             ", \"stretches_bit_exact\": " + (l.signalFound && l.stretchesExact ? "true" : "false") +
             (l.resyncs != 0 ? ", \"first_shift_frames\": " + std::to_string(l.firstShiftFrames) +
                                   ", \"last_latency_frames\": " + U64(l.lastDelayFrames) +
                                   ", \"frames_between\": " + U64(l.framesBetween)
                             : std::string()) +
             (l.signalFound && !l.stretchesExact ? ", \"first_damage\": " + U64(l.firstDamage) : std::string()) + "}";
    }
    s += "],\n";
    s += "  \"recording\": \"" + JsonEscape(r.recordPath) + "\",\n";
    s += "  \"outcome\": \"" + JsonEscape(r.outcome) + "\",\n";
    s += "  \"exit_code\": " + std::to_string(r.exitCode) + "\n";
    s += "}\n";
    return s;
}

}  // namespace krt::host
