// The options of krthost stress.
#include "cli_args.h"

#include <algorithm>
#include <cmath>
#include <cwchar>
#include <iterator>

namespace krt::host {

// The defaults and limits quoted here are written out again in the code below: 20, 2 and 3 in
// FinishStressOptions, the accepted rates in ParseHostOption. Change both together.
const char kStressUsage[] =
    "usage: krthost stress [options]\n"
    "Does to a driver what careless and busy hosts do, and reports what it found.\n"
    "  --driver NAME     driver to load (default: the only one, or KORU T Series ASIO)\n"
    "  --cycles N        N full lifecycles (create, init, createBuffers, start, a few callbacks,\n"
    "                    stop, disposeBuffers, release); the process's handle count, thread count\n"
    "                    and private memory before and after: growth is a finding\n"
    "  --instances N     N instances at once: the first streams while the others are made,\n"
    "                    initialised and released (five rounds)\n"
    "  --restarts N      N start/stop runs with both directions, outputs only and inputs only,\n"
    "                    new buffers for each, in one driver instance\n"
    "  --unplug N        N unplug/replug cycles of the simulated device while streaming: each must\n"
    "                    end in a stop or a reset request the host sees, then stream again\n"
    "  --vdev PATH       krtvdev.exe for --unplug (default: the one beside krthost.exe)\n"
    "  --device ID       the simulated device to unplug (default t1)\n"
    "  --host NAMES      host personalities (comma-separated, or all): the habits of other hosts,\n"
    "                    each streaming bit-exact through the simulated loopback device; any\n"
    "                    refusal, reset request nothing caused, gap, audio difference or hang fails;\n"
    "                    a case whose only findings follow callback gaps (the machine stood still)\n"
    "                    runs up to three times and fails when every run finds something,\n"
    "                    unless a run's gaps were no more than the machine's floor allows\n"
    "  personalities: sizes-before-rate, rate-first, scan, probe-restart, no-output-ready,\n"
    "    output-ready-thread, sync-reset, release-in-rate-change, sample-position, time-info-0,\n"
    "    time-info-1, no-time-info-callback, block-host, rate-over-probe, send-message-reset,\n"
    "    engine-lock-query, dummy-open, short-lived-callbacks, stall-mid-stream\n"
    "  --rates LIST      their sample rates (default 44100,48000)\n"
    "  --buffers LIST    their stored buffer lengths in ms (default 3,5,10)\n"
    "  --floor LIST      the machine's floor per buffer length, as MS:PER_MINUTE pairs like\n"
    "                    3:48,5:0,10:0: how many times a minute a thread at the stream's priority\n"
    "                    woke more than half a period late (scripts/stress measures it); a run\n"
    "                    that only lost pace, with no more gaps than that rate over the time it\n"
    "                    streamed (rounded up) and every stretch between them bit-exact, passes\n"
    "  --json FILE       also write the findings as JSON\n"
    "Without a case option: --cycles 20 --instances 2 --restarts 3.\n"
    "Exit code 0 only when nothing was found; 1 findings, 8 a driver call hung,\n"
    "9 the driver crashed.\n";

namespace {

// Accepts a whole decimal number from 1 to 1000000 and leaves `out` alone on failure.
bool ParseCount(const wchar_t* text, unsigned* out) {
    wchar_t* end = nullptr;
    const unsigned long v = wcstoul(text, &end, 10);
    // Text without digits leaves `end` at the start, and trailing characters as in "5x" leave it
    // short of the terminator. The upper limit also catches "-1" and numbers too long for the
    // type, since wcstoul turns both into the largest unsigned long.
    if (end == text || *end != L'\0' || v == 0 || v > 1000000) return false;
    *out = static_cast<unsigned>(v);
    return true;
}

// "3:48,5:0.5": buffer lengths in ms (1 to 20, steps of 0.5) with a rate per
// minute each, from 0 to one a period.
bool ParseFloor(const wchar_t* text, std::vector<std::pair<unsigned, double>>* out) {
    // Pairs are appended as they are read, so after a failure `out` may hold the ones before the
    // bad pair. For "3:48,5:0.5" it ends as (30, 48.0) and (50, 0.5).
    out->clear();
    const wchar_t* p = text;
    while (true) {
        wchar_t* end = nullptr;
        const double ms = wcstod(p, &end);
        if (end == p || *end != L':') return false;
        p = end + 1;
        const double perMinute = wcstod(p, &end);
        // A pair ends at a comma or at the end of the text. After a trailing comma the loop goes
        // round once more, finds no number and fails.
        if (end == p || (*end != L',' && *end != L'\0')) return false;
        const double halves = ms * 2.0;
        // Written as a negated range so that "nan", which wcstod accepts, fails too. The range
        // comes first, which keeps the cast to int within 2 to 40. Doubling makes half steps
        // whole: 2.5 gives 5 and passes, 2.3 gives 4.6 and does not.
        if (!(ms >= 1.0 && ms <= 20.0) || halves != static_cast<double>(static_cast<int>(halves))) return false;
        // One a period is 60000 / ms a minute, so 3 ms allows up to 20000. The length was checked
        // above, so this never divides by zero.
        if (!(perMinute >= 0.0 && perMinute <= 60000.0 / ms)) return false;
        // Keyed in tenths of a millisecond, the unit ParseBuffers uses, so lengths compare as
        // integers: 2.5 ms becomes 25.
        out->emplace_back(static_cast<unsigned>(std::lround(ms * 10.0)), perMinute);
        if (*end == L'\0') return true;
        p = end + 1;
    }
}

// "3,5,10": stored buffer lengths in ms, as the settings program offers
// them (1 to 20 ms in steps of 0.5 ms), into tenths of a millisecond.
bool ParseBuffers(const wchar_t* text, std::vector<unsigned>* out, std::string* error) {
    std::vector<double> ms;
    if (!ParseNumberList(text, &ms)) {
        *error = "--buffers takes buffer lengths in milliseconds like 3,5,10";
        return false;
    }
    // Cleared only once the list has parsed, so malformed text leaves the earlier lengths in
    // place. A length refused in the loop leaves those before it.
    out->clear();
    for (double m : ms) {
        const double halves = m * 2.0;
        if (m < 1.0 || m > 20.0 || halves != static_cast<double>(static_cast<int>(halves))) {
            *error = "--buffers: each length must be from 1 to 20 ms in steps of 0.5 ms";
            return false;
        }
        out->push_back(static_cast<unsigned>(std::lround(m * 10.0)));
    }
    return true;
}

// The personality cases' options: --host and its matrix.
bool ParseHostOption(const std::wstring& a, const wchar_t* v, StressOptions* s, std::string* error) {
    if (a == L"--host") return ParsePersonalities(Narrow(v), &s->hosts, error);
    if (a == L"--rates") {
        // Whole rates of this size are exact in a double, so comparing with != needs no tolerance.
        // The any_of runs only on a list that parsed.
        if (!ParseNumberList(v, &s->hostRates) || std::any_of(s->hostRates.begin(), s->hostRates.end(), [](double r) {
                return r != kPersonalityRates[0] && r != kPersonalityRates[1];
            })) {
            *error = "--rates takes 44100, 48000 or both";
            return false;
        }
        return true;
    }
    if (a == L"--floor") {
        if (ParseFloor(v, &s->floorPerMinute)) return true;
        *error = "--floor takes MS:PER_MINUTE pairs like 3:48,5:0,10:0";
        return false;
    }
    if (a == L"--buffers") return ParseBuffers(v, &s->hostBuffers, error);
    *error = "unknown option '" + Narrow(a) + "' for stress";
    return false;
}

// One option that takes a value.
bool ParseStressOption(const std::wstring& a, const wchar_t* v, Options* o, std::string* error) {
    StressOptions& s = o->stress;
    // The four count options share one parser and one error message through this pointer; null
    // means the option is of another kind.
    unsigned* count = a == L"--cycles"      ? &s.cycles
                      : a == L"--instances" ? &s.instances
                      : a == L"--unplug"    ? &s.unplug
                      : a == L"--restarts"  ? &s.restarts
                                            : nullptr;
    if (count != nullptr) {
        if (ParseCount(v, count)) return true;
        *error = Narrow(a) + " takes a count from 1 to 1000000";
        return false;
    }
    if (a == L"--driver") {
        o->driver = v;
    } else if (a == L"--json") {
        o->jsonPath = v;
    } else if (a == L"--vdev") {
        s.vdevPath = v;
    } else if (a == L"--device") {
        s.device = v;
    } else {
        // Names not matched here go on to the personality options, and the end of that function
        // reports those that nobody knows.
        return ParseHostOption(a, v, &s, error);
    }
    return true;
}

// What the options leave to be checked together, and the defaults.
bool FinishStressOptions(StressOptions* s, std::string* error) {
    // Has to run before the defaults are filled in below. Afterwards the rate and buffer lists are
    // never empty, and every run without --host would be refused.
    if ((!s->hostRates.empty() || !s->hostBuffers.empty() || !s->floorPerMinute.empty()) && s->hosts.empty()) {
        *error = "--rates, --buffers and --floor go with --host";
        return false;
    }
    if (s->hostRates.empty()) s->hostRates.assign(std::begin(kPersonalityRates), std::end(kPersonalityRates));
    if (s->hostBuffers.empty()) s->hostBuffers.assign(std::begin(kPersonalityBuffers), std::end(kPersonalityBuffers));
    // ParseCount lets 1 through, but this case makes further instances while the first one
    // streams, so it needs a second.
    if (s->instances == 1) {
        *error = "--instances needs at least 2";
        return false;
    }
    // With no case chosen, the three default ones run, and --unplug and --host stay off.
    if (!s->any()) {
        s->cycles = 20;
        s->instances = 2;
        s->restarts = 3;
    }
    return true;
}

}  // namespace

// Options start at index 2, after the program and the word stress. A false return leaves `o`
// partly filled, with the reason in `error`.
bool ParseStressArgs(int argc, wchar_t** argv, Options* o, std::string* error) {
    for (int i = 2; i < argc; ++i) {
        const std::wstring a = argv[i];
        // Help takes no value and does not end the parsing, so a bad option after it still fails.
        if (a == L"--help" || a == L"-h") {
            o->help = true;
            continue;
        }
        // Every other option takes a value, so a last argument without one fails before its name
        // is looked up, which is why the message names both causes.
        if (i + 1 >= argc) {
            *error = "unknown option '" + Narrow(a) + "' for stress, or it needs a value";
            return false;
        }
        // The next argument is taken as the value whatever it looks like: "--driver --json" names
        // a driver "--json".
        if (!ParseStressOption(a, argv[i + 1], o, error)) return false;
        ++i;
    }
    // Checks between options wait until all are read, so --rates may come before --host.
    return FinishStressOptions(&o->stress, error);
}

}  // namespace krt::host
