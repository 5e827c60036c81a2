#include "personalities.h"

#include "report.h"

#include <algorithm>
#include <cmath>

namespace krt::host {

const double kPersonalityRates[2] = {44100.0, 48000.0};
const unsigned kPersonalityBuffers[3] = {30, 50, 100};

const std::vector<PersonalityInfo>& Personalities() {
    static const std::vector<PersonalityInfo> all = {
        {Personality::SizesBeforeRate, "sizes-before-rate",
         "sizes read at the stored rate, setSampleRate to the other, createBuffers with the size read first"},
        {Personality::RateFirst, "rate-first", "setSampleRate first, then getBufferSize and the preferred size"},
        {Personality::Scan, "scan",
         "init of every registered driver, canSampleRate 8-192 kHz, every channel, release, while one streams"},
        {Personality::ProbeRestart, "probe-restart", "an 80 ms probe run, dispose, then buffers of another size"},
        {Personality::NoOutputReady, "no-output-ready", "never calls outputReady though the driver supports it"},
        {Personality::OutputReadyThread, "output-ready-thread",
         "outputReady from a thread of the host's own, once half a period late"},
        {Personality::SyncReset, "sync-reset",
         "a settings change's reset request answered inside asioMessage: stop ... start a new instance"},
        {Personality::ReleaseInRateChange, "release-in-rate-change",
         "stop, dispose and release inside the sampleRateDidChange that setSampleRate makes"},
        {Personality::SamplePosition, "sample-position",
         "getSamplePosition in the switch and from another thread: monotonic, stamps in timeGetTime's base"},
        {Personality::TimeInfo0, "time-info-0", "kAsioSupportsTimeInfo answered 0"},
        {Personality::TimeInfo1, "time-info-1", "kAsioSupportsTimeInfo answered 1"},
        {Personality::NoTimeInfoCallback, "no-time-info-callback",
         "kAsioSupportsTimeInfo answered 1 but bufferSwitchTimeInfo is null"},
        {Personality::BlockHost, "block-host",
         "a scan, then sizes and outputReady at open, the rate set after, a multiple of 256 frames from the "
         "sizes read first"},
        {Personality::RateOverProbe, "rate-over-probe",
         "probe buffers started, stopped and kept, setSampleRate over them, new buffers, the reset 500 ms later"},
        {Personality::SendMessageReset, "send-message-reset",
         "a settings change's reset request handed to the UI thread with SendMessage: stop, dispose, release there"},
        {Personality::EngineLockQuery, "engine-lock-query",
         "an engine lock taken in every switch and held by the UI thread around getChannelInfo and "
         "setClockSource while krtvdev disconnects the device (device-removal)"},
        {Personality::DummyOpen, "dummy-open",
         "dummy buffers at the current rate, setSampleRate, dispose, buffers at the new rate; no reset may come"},
        {Personality::ShortLivedCallbacks, "short-lived-callbacks",
         "the callbacks record given to createBuffers overwritten once the call returns (then freed); the rate "
         "changed while streaming"},
        {Personality::StallMidStream, "stall-mid-stream",
         "the device's clock stalls 20 ms mid-stream, the reset request ignored: the round trip must come back"},
    };
    return all;
}

const PersonalityInfo& InfoOf(Personality p) {
    for (const PersonalityInfo& info : Personalities())
        if (info.id == p) return info;
    return Personalities().front();
}

bool ParsePersonalities(const std::string& text, std::vector<Personality>* out, std::string* error) {
    out->clear();
    if (text == "all") {
        for (const PersonalityInfo& info : Personalities()) out->push_back(info.id);
        return true;
    }
    size_t at = 0;
    for (;;) {
        const size_t comma = text.find(',', at);
        const std::string name = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        const auto found = std::find_if(Personalities().begin(), Personalities().end(),
                                        [&](const PersonalityInfo& info) { return name == info.name; });
        if (found == Personalities().end()) {
            *error = "no host personality named '" + name + "' (see krthost stress --help)";
            return false;
        }
        if (std::find(out->begin(), out->end(), found->id) != out->end()) {
            *error = "host personality '" + name + "' named twice";
            return false;
        }
        out->push_back(found->id);
        if (comma == std::string::npos) return true;
        at = comma + 1;
    }
}

std::vector<PersonalityCase> PersonalityMatrix(const std::vector<Personality>& which, const std::vector<double>& rates,
                                               const std::vector<unsigned>& bufferTenths) {
    std::vector<PersonalityCase> cases;
    for (Personality p : which)
        for (double rate : rates)
            for (unsigned tenths : bufferTenths) cases.push_back(PersonalityCase{p, rate, tenths});
    return cases;
}

std::string CaseLabel(const PersonalityCase& c) {
    return Format("%s %.0f Hz %g ms", InfoOf(c.personality).name, c.rate, c.bufferTenths / 10.0);
}

double OtherRate(double rate) { return rate == kPersonalityRates[0] ? kPersonalityRates[1] : kPersonalityRates[0]; }

std::vector<std::string> CheckPositions(const std::vector<PositionReading>& readings, const char* where) {
    std::vector<std::string> found;
    const PositionReading* last = nullptr;
    unsigned refused = 0, backwards = 0, stampBack = 0, offClock = 0;
    const unsigned total = static_cast<unsigned>(readings.size());
    std::string firstRefused, firstBackwards, firstStampBack, firstOffClock;
    for (size_t i = 0; i < readings.size(); ++i) {
        const PositionReading& r = readings[i];
        if (!r.ok) {
            if (refused++ == 0) firstRefused = Format("reading %u", static_cast<unsigned>(i + 1));
            continue;
        }
        const double offMs = (static_cast<double>(r.stampNs) - static_cast<double>(r.hostClockNs)) / 1e6;
        if (offMs > kStampToleranceMs || offMs < -kStampToleranceMs) {
            if (offClock++ == 0)
                firstOffClock = Format("stamp %.3f s, timeGetTime %.3f s", static_cast<double>(r.stampNs) / 1e9,
                                       static_cast<double>(r.hostClockNs) / 1e9);
        }
        if (last != nullptr) {
            if (r.samples < last->samples && backwards++ == 0)
                firstBackwards = Format("%llu after %llu", static_cast<unsigned long long>(r.samples),
                                        static_cast<unsigned long long>(last->samples));
            if (r.stampNs < last->stampNs && stampBack++ == 0)
                firstStampBack = Format("%llu ns after %llu ns", static_cast<unsigned long long>(r.stampNs),
                                        static_cast<unsigned long long>(last->stampNs));
        }
        last = &r;
    }
    if (refused != 0)
        found.push_back(Format("%s: getSamplePosition refused %u of %u times (first: %s)", where, refused, total,
                               firstRefused.c_str()));
    if (backwards != 0)
        found.push_back(
            Format("%s: the sample position went back %u times (first: %s)", where, backwards, firstBackwards.c_str()));
    if (stampBack != 0)
        found.push_back(
            Format("%s: the time stamp went back %u times (first: %s)", where, stampBack, firstStampBack.c_str()));
    if (offClock != 0)
        found.push_back(Format("%s: %u of %u time stamps are more than %.0f ms from timeGetTime's clock (first: %s)",
                               where, offClock, total, kStampToleranceMs, firstOffClock.c_str()));
    return found;
}

bool SizeOffered(long frames, long minSize, long maxSize, long granularity) {
    if (frames < minSize || frames > maxSize) return false;
    if (granularity == -1) return frames > 0 && (frames & (frames - 1)) == 0;
    if (granularity <= 0) return frames == minSize;
    return (frames - minSize) % granularity == 0;
}

long BlockHostSize(long suggested, long block, long minSize, long maxSize, long preferred, long granularity) {
    if (minSize <= 0 || maxSize < minSize) return preferred;
    if (block > 0 && granularity != 0) {
        long chosen = 0;
        for (long x = minSize; x <= maxSize; x = granularity == -1 ? x * 2 : x + granularity) {
            if (x % block != 0) continue;
            chosen = x;
            if (x >= suggested) break;
        }
        if (chosen != 0) return chosen;
    } else if (block > 0 && preferred % block == 0) {
        return preferred;
    }
    if (suggested <= minSize) return minSize;
    if (suggested >= maxSize) return maxSize;
    if (granularity == 0) return preferred;
    long size = suggested;
    if (granularity == -1) {
        size = 1;
        while (size < suggested) size *= 2;
    } else {
        size = (suggested + granularity - 1) / granularity * granularity;
    }
    return std::min(std::max(size, minSize), maxSize);
}

bool LostPaceOnly(const CaseObservation& o) {
    return o.gaps != 0 && o.refusal.empty() && !o.hung && o.other.empty() &&
           o.resetRequests <= o.resetsCaused + o.resetsAfterDropOuts;
}

size_t FloorAllowance(double floorPerMinute, double seconds) {
    if (!(floorPerMinute > 0) || !(seconds > 0)) return 0;
    // A hair below a whole count is that count: 0.8 late wakes a second over
    // 2.5 s is 2, not 3.
    return static_cast<size_t>(std::ceil(floorPerMinute * seconds / 60.0 - 1e-9));
}

bool WithinFloor(const CaseObservation& o, double floorPerMinute) {
    if (floorPerMinute < 0 || !LostPaceOnly(o) || o.gaps > FloorAllowance(floorPerMinute, o.seconds)) return false;
    for (const LoopbackResult& r : o.loopback)
        if (!r.signalFound || !(r.bitExact || r.stretchesExact)) return false;
    return true;
}

std::vector<std::string> JudgeCase(const CaseObservation& o) {
    std::vector<std::string> found;
    if (!o.refusal.empty()) found.push_back(o.refusal);
    if (o.hung) found.push_back("callbacks did not come (or stopped coming)");
    if (o.resetRequests > o.resetsCaused)
        found.push_back(Format("%u reset request%s that nothing caused", o.resetRequests - o.resetsCaused,
                               o.resetRequests - o.resetsCaused == 1 ? "" : "s"));
    if (o.resetRequired && o.resetRequests == 0) found.push_back("the driver asked for no reset where it had to");
    if (o.refusal.empty() && !o.hung && !o.refusalExpected && o.callbacks == 0) found.push_back("no callbacks");
    if (o.gaps > o.breaksCaused) {
        std::string where;
        for (const CaseObservation::Gap& g : o.firstGaps)
            where += Format("%s%.1f ms before switch %u", where.empty() ? ": " : ", ", g.ms,
                            static_cast<unsigned>(g.atSwitch));
        if (!where.empty() && o.firstGaps.size() < o.gaps) where += ", ...";
        found.push_back(Format("%u callback gap%s (intervals over 1.5 periods)%s", static_cast<unsigned>(o.gaps),
                               o.gaps == 1 ? "" : "s", where.c_str()));
    }
    for (size_t k = 0; k < o.loopback.size(); ++k) {
        const LoopbackResult& r = o.loopback[k];
        if (!r.signalFound)
            found.push_back(Format("input %u: the played signal did not come back", static_cast<unsigned>(k + 1)));
        else if (!r.bitExact && !(o.breaksCaused != 0 && r.stretchesExact))
            found.push_back(
                Format("input %u: the loopback is not bit-exact (first difference at frame %llu, %u re-syncs)",
                       static_cast<unsigned>(k + 1), static_cast<unsigned long long>(r.firstMismatch), r.resyncs));
    }
    for (const std::string& f : o.other) found.push_back(f);
    return found;
}

}  // namespace krt::host
