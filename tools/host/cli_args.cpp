#include "cli_args.h"

#include <windows.h>

#include <cmath>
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

namespace {

// The verbs parsed here, as bits: which of them take an option.
enum VerbBits : unsigned {
    kList = 1,
    kInfo = 2,
    kRun = 4,
    kBench = 8,
    kStreams = kRun | kBench,
    kAnyVerb = kList | kInfo | kRun | kBench,
};

unsigned VerbBit(const std::wstring& verb) {
    if (verb == L"list") return kList;
    if (verb == L"info") return kInfo;
    if (verb == L"run") return kRun;
    if (verb == L"bench") return kBench;
    return 0;
}

// The arguments being read, the option of the moment among them.
class ArgCursor {
public:
    ArgCursor(int argc, wchar_t** argv, std::string* error) : argc_(argc), argv_(argv), error_(error) {}

    bool Next() { return ++at_ < argc_; }
    std::wstring option() const { return argv_[at_]; }

    // The option's value: the next argument.
    bool Value(std::wstring* out) {
        if (at_ + 1 >= argc_) return Fail("option " + Narrow(option()) + " needs a value");
        *out = argv_[++at_];
        return true;
    }
    bool Fail(const std::string& message) {
        *error_ = message;
        return false;
    }

private:
    int argc_;
    wchar_t** argv_;
    std::string* error_;
    int at_ = 1;  // argv[1] is the verb
};

// One option's reading: false with the cursor's error set.
using OptionReader = bool (*)(ArgCursor& args, Options* o);

bool ReadHelp(ArgCursor&, Options* o) {
    o->help = true;
    return true;
}

bool ReadDriver(ArgCursor& args, Options* o) { return args.Value(&o->driver); }

bool ReadSeconds(ArgCursor& args, Options* o) {
    std::wstring v;
    if (!args.Value(&v)) return false;
    if (!ParseDouble(v.c_str(), &o->seconds) || o->seconds <= 0 || o->seconds > 86400)
        return args.Fail("--seconds takes a number of seconds above 0");
    return true;
}

bool ReadRate(ArgCursor& args, Options* o) {
    std::wstring v;
    if (!args.Value(&v)) return false;
    if (!ParseDouble(v.c_str(), &o->rate) || o->rate <= 0) return args.Fail("--rate takes a sample rate in Hz");
    return true;
}

bool ReadFrames(ArgCursor& args, Options* o) {
    std::wstring v;
    if (!args.Value(&v)) return false;
    double frames = 0;
    if (!ParseDouble(v.c_str(), &frames) || frames < 1 || frames > 65536 || frames != static_cast<long>(frames))
        return args.Fail("--frames takes a whole number of frames");
    o->frames = static_cast<long>(frames);
    return true;
}

bool ReadSizeBeforeRate(ArgCursor&, Options* o) {
    o->sizeBeforeRate = true;
    return true;
}

bool ReadChannels(ArgCursor& args, Options* o) {
    const std::wstring name = args.option();
    std::wstring v;
    if (!args.Value(&v)) return false;
    if (!ParseChannels(v, name == L"--inputs" ? &o->inputs : &o->outputs))
        return args.Fail(Narrow(name) + " takes all, none, or channel numbers like 0,1");
    return true;
}

bool ReadSignal(ArgCursor& args, Options* o) {
    std::wstring v;
    if (!args.Value(&v)) return false;
    if (v == L"prbs")
        o->signal = Signal::Prbs;
    else if (v == L"sine")
        o->signal = Signal::Sine;
    else if (v == L"silence")
        o->signal = Signal::Silence;
    else
        return args.Fail("--signal takes prbs, sine or silence");
    return true;
}

bool ReadRecord(ArgCursor& args, Options* o) { return args.Value(&o->recordPath); }
bool ReadJson(ArgCursor& args, Options* o) { return args.Value(&o->jsonPath); }
bool ReadTable(ArgCursor& args, Options* o) { return args.Value(&o->tablePath); }
bool ReadTsv(ArgCursor& args, Options* o) { return args.Value(&o->tsvPath); }
bool ReadVdev(ArgCursor& args, Options* o) { return args.Value(&o->stress.vdevPath); }

bool ReadVerifyLoopback(ArgCursor&, Options* o) {
    o->verifyLoopback = true;
    return true;
}

bool ReadNoTimeInfo(ArgCursor&, Options* o) {
    o->timeInfo = false;
    return true;
}

bool ReadStallAt(ArgCursor& args, Options* o) {
    std::wstring v;
    if (!args.Value(&v)) return false;
    if (!ParseDouble(v.c_str(), &o->stallAt) || o->stallAt <= 0)
        return args.Fail("--stall-at takes a number of seconds above 0");
    return true;
}

bool ReadIgnoreResets(ArgCursor&, Options* o) {
    o->ignoreResets = true;
    return true;
}

bool ReadRates(ArgCursor& args, Options* o) {
    std::wstring v;
    if (!args.Value(&v)) return false;
    if (!ParseNumberList(v, &o->benchRates)) return args.Fail("--rates takes sample rates like 44100,48000");
    return true;
}

// --buffers and --stall-buffers: milliseconds in, tenths of a millisecond kept.
bool ReadBuffers(ArgCursor& args, Options* o) {
    const std::wstring name = args.option();
    std::wstring v;
    if (!args.Value(&v)) return false;
    std::vector<double> ms;
    if (!ParseNumberList(v, &ms)) return args.Fail(Narrow(name) + " takes buffer lengths in milliseconds like 3,5,10");
    std::vector<unsigned>& into = name == L"--buffers" ? o->benchBuffers : o->benchStallBuffers;
    into.clear();
    for (double m : ms) {
        if (m < 1.0 || m > 20.0) return args.Fail(Narrow(name) + ": each length must be from 1 to 20 ms");
        into.push_back(static_cast<unsigned>(std::lround(m * 10.0)));
    }
    return true;
}

struct OptionRule {
    const wchar_t* name;
    unsigned verbs;  // VerbBits that take it; for any other it is unknown
    OptionReader read;
};

const OptionRule kOptions[] = {
    {L"--help", kAnyVerb, ReadHelp},
    {L"-h", kAnyVerb, ReadHelp},
    {L"--driver", kInfo | kStreams, ReadDriver},
    {L"--seconds", kStreams, ReadSeconds},
    {L"--rate", kRun, ReadRate},
    {L"--frames", kRun, ReadFrames},
    {L"--size-before-rate", kRun, ReadSizeBeforeRate},
    {L"--inputs", kRun, ReadChannels},
    {L"--outputs", kRun, ReadChannels},
    {L"--signal", kRun, ReadSignal},
    {L"--record", kRun, ReadRecord},
    {L"--json", kStreams, ReadJson},
    {L"--table", kBench, ReadTable},
    {L"--tsv", kBench, ReadTsv},
    {L"--verify-loopback", kStreams, ReadVerifyLoopback},
    {L"--no-time-info", kRun, ReadNoTimeInfo},
    {L"--vdev", kBench, ReadVdev},
    {L"--stall-at", kRun, ReadStallAt},
    {L"--ignore-resets", kRun, ReadIgnoreResets},
    {L"--rates", kBench, ReadRates},
    {L"--buffers", kBench, ReadBuffers},
    {L"--stall-buffers", kBench, ReadBuffers},
};

const OptionRule* FindOption(const std::wstring& name, unsigned verb) {
    for (const OptionRule& rule : kOptions) {
        if (name == rule.name && (rule.verbs & verb) != 0) return &rule;
    }
    return nullptr;
}

// What a verb starts from before its options are read.
void SetVerbDefaults(Options* o) {
    if (o->verb == L"bench") {
        o->seconds = 5.0;
        o->benchRates = {44100.0, 48000.0};
        o->benchBuffers = {30, 50, 100, 200};
    }
}

bool ReadOptions(int argc, wchar_t** argv, unsigned verb, Options* o, std::string* error) {
    ArgCursor args(argc, argv, error);
    while (args.Next()) {
        const OptionRule* rule = FindOption(args.option(), verb);
        if (rule == nullptr) return args.Fail("unknown option '" + Narrow(args.option()) + "' for " + Narrow(o->verb));
        if (!rule->read(args, o)) return false;
    }
    if (o->verifyLoopback && o->signal != Signal::Prbs) return args.Fail("--verify-loopback needs --signal prbs");
    return true;
}

}  // namespace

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
    const unsigned verb = VerbBit(o->verb);
    if (verb == 0) {
        *error = "unknown verb '" + Narrow(o->verb) + "'";
        return false;
    }
    SetVerbDefaults(o);
    return ReadOptions(argc, argv, verb, o, error);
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
