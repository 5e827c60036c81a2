#include "cli_args.h"

#include <windows.h>

#include <cwchar>
#include <cstdlib>

namespace krt::host {

namespace {

const char kMainUsage[] =
    "usage: krthost VERB [options]\n"
    "\n"
    "verbs:\n"
    "  list     the ASIO drivers registered for this architecture\n"
    "  info     load a driver as hosts do and print everything it reports\n"
    "  run      stream through a driver like a careful DAW and report what happened\n"
    "  bench    run a matrix of sample rates and buffer lengths and tabulate the figures\n"
    "  stress   do to a driver what careless and busy hosts do, and report what was found\n"
    "\n"
    "krthost VERB --help shows a verb's options.\n"
    "exit codes: 0 ok, 1 failure, 2 bad arguments, 3 no such driver, 4 driver refused,\n"
    "            5 audio not bit-exact, 6 gaps or drop-outs, 7 device lost,\n"
    "            8 driver hung (no callback within 1 s or 10 periods of start, callbacks stopped\n"
    "              coming, or a driver call did not return),\n"
    "            9 driver crashed (an unhandled exception on any thread, reported on stderr)\n";

const char kListUsage[] =
    "usage: krthost list\n"
    "Lists the drivers under HKLM\\SOFTWARE\\ASIO: name, CLSID and module path.\n";

const char kInfoUsage[] =
    "usage: krthost info [--driver NAME]\n"
    "Creates the driver through COM, calls init and prints its name, version, channels,\n"
    "buffer sizes, latencies, accepted sample rates and clock sources.\n"
    "  --driver NAME   driver to load (default: the only one, or KORU T Series ASIO)\n";

const char kRunUsage[] =
    "usage: krthost run [options]\n"
    "  --driver NAME        driver to load (default: the only one, or KORU T Series ASIO)\n"
    "  --seconds N          how long to stream (default 10)\n"
    "  --rate R             sample rate to ask for before creating buffers\n"
    "  --frames N           buffer length in frames to create (default: the driver's preferred)\n"
    "  --size-before-rate   read the preferred buffer size before --rate is set, and create that\n"
    "                       (as hosts do that cache the size)\n"
    "  --inputs LIST        input channels: all (default), none, or numbers like 0,1\n"
    "  --outputs LIST       output channels: all (default), none, or numbers like 0,1\n"
    "  --signal S           what to play: prbs (default), sine, silence\n"
    "  --record FILE.wav    write the first two active inputs as a 16-bit stereo WAV file\n"
    "  --verify-loopback    check that the inputs return the played signal bit for bit\n"
    "  --no-time-info       answer that this host does not support time information\n"
    "  --stall-at S         S seconds into the stream, stop the simulated device's clock for\n"
    "                       20 ms (krtvdev fault t1 stall 20, with the krtvdev.exe beside krthost)\n"
    "  --ignore-resets      count the driver's reset requests and leave them unanswered\n"
    "  --json FILE          also write the report as JSON\n";

const char kBenchUsage[] =
    "usage: krthost bench [options]\n"
    "  --driver NAME        driver to load\n"
    "  --seconds N          length of each case (default 5)\n"
    "  --rates LIST         sample rates (default 44100,48000)\n"
    "  --buffers LIST       buffer lengths in milliseconds for the KORU driver, written to its\n"
    "                       settings before each case (default 3,5,10,20); other drivers use their own\n"
    "  --verify-loopback    check in each case that the inputs return the played signal\n"
    "  --stall-buffers LIST buffer lengths (ms) that also run once at each rate with a 20 ms\n"
    "                       stall of the simulated device in the middle, reset requests left\n"
    "                       unanswered; the table gives the round trip before and after it\n"
    "  --vdev PATH          krtvdev.exe for the stall (default: the one beside krthost.exe)\n"
    "  --json FILE          also write every case's full report as JSON\n"
    "  --table FILE         also write the table as text\n"
    "  --tsv FILE           also write one tab-separated row per case (for plotting)\n"
    "Columns: interval p50/p99/max; gaps; resets (rst); the simulated device's late ticks\n"
    "(over 100 us), their p99 and its underruns/overruns; processor time per period, from\n"
    "the driver's start on, by the module that started each thread (driver, device, host,\n"
    "other) and the driver's share\n"
    "of the period; the measured round trip, the driver's reported one (getLatencies) and\n"
    "their difference in frames.\n";

bool ParseDouble(const wchar_t* text, double* out) {
    wchar_t* end = nullptr;
    double v = wcstod(text, &end);
    if (end == text || *end != L'\0') return false;
    *out = v;
    return true;
}

bool ParseChannels(const std::wstring& text, ChannelSelection* sel) {
    sel->channels.clear();
    if (text == L"all") {
        sel->all = true;
        return true;
    }
    sel->all = false;
    if (text == L"none") return true;
    std::vector<double> values;
    if (!ParseNumberList(text, &values)) return false;
    for (double v : values) {
        if (v < 0 || v > 1024 || v != static_cast<long>(v)) return false;
        sel->channels.push_back(static_cast<long>(v));
    }
    return true;
}

}  // namespace

std::string Narrow(const std::wstring& text) {
    if (text.empty()) return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
    return out;
}

const char* UsageText(const std::wstring& verb) {
    if (verb == L"list") return kListUsage;
    if (verb == L"info") return kInfoUsage;
    if (verb == L"run") return kRunUsage;
    if (verb == L"bench") return kBenchUsage;
    if (verb == L"stress") return kStressUsage;
    return kMainUsage;
}

bool ParseArgs(int argc, wchar_t** argv, Options* o, std::string* error) {
    *o = Options();
    if (argc < 2) {
        *error = "no verb given";
        return false;
    }
    o->verb = argv[1];
    if (o->verb == L"--help" || o->verb == L"-h" || o->verb == L"help") {
        o->verb.clear();
        o->help = true;
        return true;
    }
    if (o->verb == L"stress") return ParseStressArgs(argc, argv, o, error);
    if (o->verb != L"list" && o->verb != L"info" && o->verb != L"run" && o->verb != L"bench") {
        *error = "unknown verb '" + Narrow(o->verb) + "'";
        return false;
    }
    if (o->verb == L"bench") {
        o->seconds = 5.0;
        o->benchRates = {44100.0, 48000.0};
        o->benchBuffers = {30, 50, 100, 200};
    }
    const bool streams = o->verb == L"run" || o->verb == L"bench";
    for (int i = 2; i < argc; ++i) {
        std::wstring a = argv[i];
        auto value = [&](std::wstring* out) {
            if (i + 1 >= argc) {
                *error = "option " + Narrow(a) + " needs a value";
                return false;
            }
            *out = argv[++i];
            return true;
        };
        std::wstring v;
        if (a == L"--help" || a == L"-h") {
            o->help = true;
        } else if (a == L"--driver" && o->verb != L"list") {
            if (!value(&o->driver)) return false;
        } else if (a == L"--seconds" && streams) {
            if (!value(&v)) return false;
            if (!ParseDouble(v.c_str(), &o->seconds) || o->seconds <= 0 || o->seconds > 86400) {
                *error = "--seconds takes a number of seconds above 0";
                return false;
            }
        } else if (a == L"--rate" && o->verb == L"run") {
            if (!value(&v)) return false;
            if (!ParseDouble(v.c_str(), &o->rate) || o->rate <= 0) {
                *error = "--rate takes a sample rate in Hz";
                return false;
            }
        } else if (a == L"--frames" && o->verb == L"run") {
            if (!value(&v)) return false;
            double frames = 0;
            if (!ParseDouble(v.c_str(), &frames) || frames < 1 || frames > 65536 ||
                frames != static_cast<long>(frames)) {
                *error = "--frames takes a whole number of frames";
                return false;
            }
            o->frames = static_cast<long>(frames);
        } else if (a == L"--size-before-rate" && o->verb == L"run") {
            o->sizeBeforeRate = true;
        } else if ((a == L"--inputs" || a == L"--outputs") && o->verb == L"run") {
            if (!value(&v)) return false;
            if (!ParseChannels(v, a == L"--inputs" ? &o->inputs : &o->outputs)) {
                *error = Narrow(a) + " takes all, none, or channel numbers like 0,1";
                return false;
            }
        } else if (a == L"--signal" && o->verb == L"run") {
            if (!value(&v)) return false;
            if (v == L"prbs")
                o->signal = Signal::Prbs;
            else if (v == L"sine")
                o->signal = Signal::Sine;
            else if (v == L"silence")
                o->signal = Signal::Silence;
            else {
                *error = "--signal takes prbs, sine or silence";
                return false;
            }
        } else if (a == L"--record" && o->verb == L"run") {
            if (!value(&o->recordPath)) return false;
        } else if (a == L"--json" && streams) {
            if (!value(&o->jsonPath)) return false;
        } else if ((a == L"--table" || a == L"--tsv") && o->verb == L"bench") {
            if (!value(a == L"--table" ? &o->tablePath : &o->tsvPath)) return false;
        } else if (a == L"--verify-loopback" && streams) {
            o->verifyLoopback = true;
        } else if (a == L"--no-time-info" && o->verb == L"run") {
            o->timeInfo = false;
        } else if (a == L"--vdev" && o->verb == L"bench") {
            if (!value(&o->stress.vdevPath)) return false;
        } else if (a == L"--stall-at" && o->verb == L"run") {
            if (!value(&v)) return false;
            if (!ParseDouble(v.c_str(), &o->stallAt) || o->stallAt <= 0) {
                *error = "--stall-at takes a number of seconds above 0";
                return false;
            }
        } else if (a == L"--ignore-resets" && o->verb == L"run") {
            o->ignoreResets = true;
        } else if (a == L"--rates" && o->verb == L"bench") {
            if (!value(&v)) return false;
            if (!ParseNumberList(v, &o->benchRates)) {
                *error = "--rates takes sample rates like 44100,48000";
                return false;
            }
        } else if ((a == L"--buffers" || a == L"--stall-buffers") && o->verb == L"bench") {
            if (!value(&v)) return false;
            std::vector<double> ms;
            if (!ParseNumberList(v, &ms)) {
                *error = Narrow(a) + " takes buffer lengths in milliseconds like 3,5,10";
                return false;
            }
            std::vector<unsigned>& into = a == L"--buffers" ? o->benchBuffers : o->benchStallBuffers;
            into.clear();
            for (double m : ms) {
                if (m < 1.0 || m > 20.0) {
                    *error = Narrow(a) + ": each length must be from 1 to 20 ms";
                    return false;
                }
                into.push_back(static_cast<unsigned>(m * 10.0 + 0.5));
            }
        } else {
            *error = "unknown option '" + Narrow(a) + "' for " + Narrow(o->verb);
            return false;
        }
    }
    if (o->verifyLoopback && o->signal != Signal::Prbs) {
        *error = "--verify-loopback needs --signal prbs";
        return false;
    }
    return true;
}

bool ParseNumberList(const std::wstring& text, std::vector<double>* out) {
    out->clear();
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(L',', start);
        std::wstring item = text.substr(start, comma == std::wstring::npos ? std::wstring::npos : comma - start);
        double v = 0;
        if (!ParseDouble(item.c_str(), &v)) return false;
        out->push_back(v);
        if (comma == std::wstring::npos) break;
        start = comma + 1;
    }
    return !out->empty();
}

}  // namespace krt::host
