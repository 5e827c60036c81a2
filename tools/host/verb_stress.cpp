// krthost stress: does to a driver what careless and busy hosts do (many
// lifecycles, a second instance while one streams, restarts in every
// direction, the device pulled mid-stream) and reports what it found.
#include "report.h"
#include "step_watchdog.h"
#include "stress_personalities.h"
#include "vdev_tool.h"
#include "shared/process_start.h"
#include "tools/asio_host/callback_router.h"
#include "tools/asio_host/driver_instance.h"
#include "tools/asio_host/message_pump.h"
#include "verbs.h"

#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace krt::host {

namespace {

constexpr DWORD kCallbackWaitMs = 5000;      // callbacks must come this soon after a start
constexpr DWORD kLossWaitMs = 10000;         // after an unplug: the host must have seen a stop or a reset request
constexpr DWORD kSilenceMeansStopMs = 1000;  // no callback for this long after an unplug: ask the driver
constexpr DWORD kHangMs = 60000;             // one driver call longer than this is a hang
constexpr DWORD kToolWaitMs = 30000;         // krtvdev.exe
constexpr uint64_t kCallbacksPerRun = 3;
constexpr size_t kMaxChannels = 64;
constexpr size_t kMaxFindingsPerCase = 20;
constexpr unsigned kPaceRuns = 3;  // runs of a personality case that keeps losing pace
// Slack for what the system itself may keep after the first lifecycles.
constexpr long kHandleSlack = 4;
constexpr long kThreadSlack = 0;
constexpr double kMemorySlackBytes = 1024.0 * 1024.0;

// The host of the plain stress cases, one for the stress run: the callbacks
// are routed to it for the whole run, the personality cases aside. Every
// driver call it makes is named to the run's watchdog first.
struct HostState final : AnsweringSink, StreamChannels<kMaxChannels> {
    explicit HostState(StepWatchdog& w) : watchdog(w) {}

    StepWatchdog& watchdog;
    std::atomic<uint64_t> switches{0};
    std::atomic<bool> resetRequested{false};
    size_t sampleBytes[kMaxChannels * 2] = {};

    void BufferSwitch(long index, ASIOBool) override;

private:
    void ResetRequested() override { resetRequested.store(true); }
};

size_t SampleBytes(ASIOSampleType type) {
    switch (type) {
        case ASIOSTInt16LSB:
        case ASIOSTInt16MSB:
            return 2;
        case ASIOSTInt24LSB:
        case ASIOSTInt24MSB:
            return 3;
        case ASIOSTFloat64LSB:
        case ASIOSTFloat64MSB:
            return 8;
        default:
            return 4;
    }
}

void HostState::BufferSwitch(long index, ASIOBool) {
    if (index < 0 || index > 1) return;
    // Silence out: what a busy host plays while it does other things.
    for (long c = 0; c < numInfos; ++c) {
        if (infos[c].isInput || infos[c].buffers[index] == nullptr) continue;
        memset(infos[c].buffers[index], 0, sampleBytes[c] * static_cast<size_t>(frames));
    }
    switches.fetch_add(1, std::memory_order_release);
    if (IASIO* d = driver.load()) d->outputReady();
}

// True once `host`'s callback count reaches `target`, false after `timeoutMs`.
bool AwaitSwitches(const HostState& host, uint64_t target, DWORD timeoutMs) {
    host.watchdog.Step("waiting for callbacks");
    const DWORD start = GetTickCount();
    while (host.switches.load(std::memory_order_acquire) < target) {
        if (GetTickCount() - start >= timeoutMs) return false;
        PumpFor(10);
    }
    return true;
}

// A few more callbacks, as soon as a started driver makes them.
bool AwaitMoreSwitches(const HostState& host) {
    return AwaitSwitches(host, host.switches.load() + kCallbacksPerRun, kCallbackWaitMs);
}

struct ProcessFigures {
    long handles = 0;
    long threads = 0;
    double privateBytes = 0;
};

// Open handles of this process. Where the system does not count them (Wine
// answers 0), the handle values are tried: they are multiples of 4, handed
// out from the lowest free one, so a long run of unused values ends the table.
long CountHandles() {
    DWORD counted = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &counted) && counted != 0) return static_cast<long>(counted);
    constexpr unsigned kUnusedRun = 1024;
    long open = 0;
    unsigned unused = 0;
    DWORD flags = 0;
    for (uintptr_t value = 4; unused < kUnusedRun; value += 4) {
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
            ++open;
            unused = 0;
        } else {
            ++unused;
        }
    }
    return open;
}

// Committed private memory: what the system reports as the process's private
// bytes, summed from the address space itself so that it is the same figure
// wherever krthost runs.
double PrivateBytes() {
    double total = 0;
    MEMORY_BASIC_INFORMATION region{};
    const char* at = nullptr;
    while (VirtualQuery(at, &region, sizeof region) == sizeof region) {
        if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) total += static_cast<double>(region.RegionSize);
        const char* next = static_cast<const char*>(region.BaseAddress) + region.RegionSize;
        if (next <= at) break;
        at = next;
    }
    return total;
}

ProcessFigures Measure(StepWatchdog& watchdog) {
    watchdog.Step("measuring the process");
    ProcessFigures f;
    f.handles = CountHandles();
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot != INVALID_HANDLE_VALUE) {
        THREADENTRY32 entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
            if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++f.threads;
        }
        CloseHandle(snapshot);
    }
    f.privateBytes = PrivateBytes();
    return f;
}

// Which directions a host activates.
struct Directions {
    const char* name;
    bool inputs, outputs;
};
constexpr Directions kBoth = {"both", true, true};
constexpr Directions kOutputsOnly = {"outputs only", false, true};
constexpr Directions kInputsOnly = {"inputs only", true, false};

// A driver instance of the plain cases: every call named to the watchdog,
// the driver reachable from the switch while its buffers exist.
class PlainInstance : public DriverInstance {
public:
    PlainInstance(const DriverEntry& entry, HostState* host)
        : DriverInstance(entry, &host->watchdog, &host->driver), host_(host) {}

    bool Open(std::string* why) {
        if (!Create(why)) return false;
        if (ReadChannels() != ASE_OK) {
            *why = "getChannels failed";
            return false;
        }
        return true;
    }

    // Buffers for every channel of the chosen directions, at the preferred length.
    bool Prepare(const Directions& which, std::string* why);

    // What most cases do first: open, buffers for both directions, start.
    bool OpenAndStart(std::string* why) { return Open(why) && Prepare(kBoth, why) && Start(why); }

private:
    HostState* const host_;
};

bool PlainInstance::Prepare(const Directions& which, std::string* why) {
    long minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
    NameStep("getBufferSize");
    if (driver()->getBufferSize(&minSize, &maxSize, &preferred, &granularity) != ASE_OK || preferred <= 0) {
        *why = "getBufferSize failed";
        return false;
    }
    HostState& h = *host_;
    h.numInfos = ListChannels(which.inputs, which.outputs, static_cast<long>(kMaxChannels), h.infos, h.types);
    for (long c = 0; c < h.numInfos; ++c) h.sampleBytes[c] = SampleBytes(h.types[c]);
    if (h.numInfos == 0) {
        *why = std::string("the driver offers no channels for ") + which.name;
        return false;
    }
    h.frames = preferred;
    const ASIOError e = CreateBuffers(h.infos, h.numInfos, preferred, RoutedCallbacks());
    if (e != ASE_OK) {
        *why = "createBuffers refused (" + AsioErrorName(e) + ")";
        return false;
    }
    return true;
}

struct CaseResult {
    std::string name;
    std::string summary;  // one line for people
    std::string json;     // the case's figures, as JSON members
    std::vector<std::string> findings;
    bool hadFatal = false;  // the case could not go on

    void Find(const std::string& what) {
        if (findings.size() < kMaxFindingsPerCase) findings.push_back(what);
    }
};

// One lifecycle: create, init, createBuffers, start, a few callbacks, stop,
// disposeBuffers, release. False when the driver refused a step.
bool Lifecycle(HostState& host, const DriverEntry& entry, unsigned round, CaseResult* result, unsigned* resets) {
    PlainInstance instance(entry, &host);
    std::string why;
    host.resetRequested.store(false);
    if (!instance.OpenAndStart(&why)) {
        result->Find(Format("cycle %u: %s", round, why.c_str()));
        return false;
    }
    if (!AwaitMoreSwitches(host))
        result->Find(Format("cycle %u: no callbacks within %lu s of start", round, kCallbackWaitMs / 1000));
    const ASIOError stopped = instance.Stop();
    if (stopped != ASE_OK) result->Find(Format("cycle %u: stop answered %s", round, AsioErrorName(stopped).c_str()));
    const ASIOError disposed = instance.Dispose();
    if (disposed != ASE_OK)
        result->Find(Format("cycle %u: disposeBuffers answered %s", round, AsioErrorName(disposed).c_str()));
    instance.Close();
    // A reset request in a plain cycle comes from a drop-out on a busy
    // machine: counted, not a finding.
    if (host.resetRequested.exchange(false)) ++*resets;
    return true;
}

CaseResult StressCycles(HostState& host, const DriverEntry& entry, unsigned cycles) {
    CaseResult r;
    r.name = "cycles";
    unsigned resets = 0;
    // What the first lifecycles make once (the driver's module, the system's
    // audio objects and their threads) stays: the figures start after them.
    for (unsigned i = 0; i < 2; ++i) {
        host.watchdog.Case("cycles (warm-up)", i);
        if (!Lifecycle(host, entry, i, &r, &resets)) {
            r.hadFatal = true;
            r.summary = "the driver refused the first lifecycles";
            return r;
        }
    }
    PumpFor(200);
    const ProcessFigures before = Measure(host.watchdog);
    unsigned done = 0;
    for (unsigned i = 0; i < cycles; ++i) {
        host.watchdog.Case("cycles", i + 1);
        if (!Lifecycle(host, entry, i + 1, &r, &resets)) break;
        ++done;
    }
    // Threads the driver has told to end may take a moment to go.
    ProcessFigures after = Measure(host.watchdog);
    for (int i = 0; i < 20 && (after.threads > before.threads || after.handles > before.handles); ++i) {
        PumpFor(50);
        after = Measure(host.watchdog);
    }
    if (done < cycles) r.Find(Format("only %u of %u cycles completed", done, cycles));
    if (after.handles - before.handles > kHandleSlack)
        r.Find(Format("handles grew from %ld to %ld over %u cycles", before.handles, after.handles, done));
    if (after.threads - before.threads > kThreadSlack)
        r.Find(Format("threads grew from %ld to %ld over %u cycles", before.threads, after.threads, done));
    if (after.privateBytes - before.privateBytes >= kMemorySlackBytes)
        r.Find(Format("private memory grew by %.2f MB over %u cycles",
                      (after.privateBytes - before.privateBytes) / 1048576.0, done));
    r.summary = Format(
        "%u cycles, handles %ld -> %ld, threads %ld -> %ld, private memory %.2f -> %.2f MB (%+.1f KB), "
        "%u reset requests",
        done, before.handles, after.handles, before.threads, after.threads, before.privateBytes / 1048576.0,
        after.privateBytes / 1048576.0, (after.privateBytes - before.privateBytes) / 1024.0, resets);
    r.json = Format(
        "\"cycles\": %u, \"handles_before\": %ld, \"handles_after\": %ld, \"threads_before\": %ld, "
        "\"threads_after\": %ld, \"private_bytes_before\": %.0f, \"private_bytes_after\": %.0f, "
        "\"reset_requests\": %u",
        done, before.handles, after.handles, before.threads, after.threads, before.privateBytes, after.privateBytes,
        resets);
    return r;
}

CaseResult StressInstances(HostState& host, const DriverEntry& entry, unsigned instances) {
    CaseResult r;
    r.name = "instances";
    constexpr unsigned kRounds = 5;
    host.watchdog.Case("instances", 0);
    PlainInstance first(entry, &host);
    std::string why;
    if (!first.OpenAndStart(&why)) {
        r.Find("the first instance: " + why);
        r.hadFatal = true;
        r.summary = "the first instance did not stream";
        return r;
    }
    if (!AwaitMoreSwitches(host)) {
        r.Find("the first instance made no callbacks");
    }
    unsigned streamingAfter = 0;
    for (unsigned round = 1; round <= kRounds; ++round) {
        host.watchdog.Case("instances", round);
        {
            std::vector<std::unique_ptr<PlainInstance>> others;
            for (unsigned k = 1; k < instances; ++k) {
                others.push_back(std::make_unique<PlainInstance>(entry, &host));
                if (!others.back()->Open(&why)) r.Find(Format("round %u, instance %u: %s", round, k + 1, why.c_str()));
                long a = 0, b = 0, c = 0, g = 0;
                if (others.back()->driver() != nullptr) {
                    others.back()->NameStep("getBufferSize");
                    others.back()->driver()->getBufferSize(&a, &b, &c, &g);
                }
            }
            // Released in the order they were made, as a plug-in scanner does.
            for (auto& other : others) other.reset();
        }
        if (AwaitMoreSwitches(host)) {
            ++streamingAfter;
        } else {
            r.Find(
                Format("round %u: the first instance stopped calling back once another was made and released", round));
        }
    }
    const ASIOError stopped = first.Stop();
    if (stopped != ASE_OK) r.Find("the first instance's stop answered " + AsioErrorName(stopped));
    first.Close();
    r.summary = Format("%u instances at once, %u rounds: the first streamed on after %u of them", instances, kRounds,
                       streamingAfter);
    r.json = Format("\"instances\": %u, \"rounds\": %u, \"streaming_after\": %u", instances, kRounds, streamingAfter);
    return r;
}

CaseResult StressRestarts(HostState& host, const DriverEntry& entry, unsigned restarts) {
    CaseResult r;
    r.name = "restarts";
    host.watchdog.Case("restarts", 0);
    PlainInstance instance(entry, &host);
    std::string why;
    if (!instance.Open(&why)) {
        r.Find(why);
        r.hadFatal = true;
        r.summary = "the driver did not initialise";
        return r;
    }
    std::string perMode;
    std::string jsonModes;
    unsigned round = 0;
    for (const Directions& which : {kBoth, kOutputsOnly, kInputsOnly}) {
        if ((which.inputs && instance.inputs() == 0) || (which.outputs && instance.outputs() == 0)) continue;
        if (!instance.Prepare(which, &why)) {
            r.Find(std::string(which.name) + ": " + why);
            continue;
        }
        unsigned withCallbacks = 0;
        for (unsigned run = 1; run <= restarts; ++run) {
            host.watchdog.Case("restarts", ++round);
            if (!instance.Start(&why)) {
                r.Find(Format("%s, start %u: %s", which.name, run, why.c_str()));
                break;
            }
            if (AwaitMoreSwitches(host)) {
                ++withCallbacks;
            } else {
                r.Find(Format("%s: no callbacks after start %u", which.name, run));
            }
            const ASIOError stopped = instance.Stop();
            if (stopped != ASE_OK)
                r.Find(Format("%s, stop %u answered %s", which.name, run, AsioErrorName(stopped).c_str()));
        }
        const ASIOError disposed = instance.Dispose();
        if (disposed != ASE_OK)
            r.Find(std::string(which.name) + ": disposeBuffers answered " + AsioErrorName(disposed));
        perMode += Format("%s%s %u/%u", perMode.empty() ? "" : ", ", which.name, withCallbacks, restarts);
        jsonModes += Format("%s%s: %u", jsonModes.empty() ? "" : ", ", JsonQuoted(which.name).c_str(), withCallbacks);
    }
    instance.Close();
    r.summary = "starts with callbacks: " + (perMode.empty() ? std::string("none") : perMode);
    r.json = Format("\"runs_per_direction\": %u, \"starts_with_callbacks\": {%s}", restarts, jsonModes.c_str());
    return r;
}

// Runs krtvdev.exe with `args`; its exit code, or -1 when it could not run in time.
int RunTool(StepWatchdog& watchdog, const std::wstring& exe, const std::wstring& args) {
    const krt::StartedProcess tool = StartTool(exe, args);
    if (!tool) return -1;
    watchdog.Step("krtvdev");
    DWORD code = static_cast<DWORD>(-1);
    // The apartment keeps answering while the tool works.
    const HANDLE process = tool.process.get();
    if (PumpUntil(process, kToolWaitMs))
        GetExitCodeProcess(process, &code);
    else
        TerminateProcess(process, 1);
    return static_cast<int>(code);
}

// What the host saw of one unplug.
enum class LossSeen { None, Stop, Silence, Reset };

// After an unplug: seen by the host are callbacks that end with the driver
// answering the host's stop with ASE_NotPresent (it has stopped itself, as it
// does when the device goes), or a reset request after which streaming goes
// on. A reset request that a drop-out made while the unplug was under way may
// come first; the stop that follows is still waited for.
LossSeen AwaitLoss(HostState& host, PlainInstance& instance, unsigned cycle, CaseResult* r, bool* resetSeen) {
    const DWORD unpluggedAt = GetTickCount();
    uint64_t lastCount = host.switches.load();
    DWORD lastChange = unpluggedAt;
    DWORD resetAt = 0;
    *resetSeen = false;
    while (GetTickCount() - unpluggedAt < kLossWaitMs) {
        PumpFor(20);
        if (!*resetSeen && host.resetRequested.load()) {
            *resetSeen = true;
            resetAt = GetTickCount();
        }
        if (*resetSeen && GetTickCount() - resetAt >= 2 * kSilenceMeansStopMs) return LossSeen::Reset;
        const uint64_t now = host.switches.load();
        if (now != lastCount) {
            lastCount = now;
            lastChange = GetTickCount();
        } else if (GetTickCount() - lastChange >= kSilenceMeansStopMs) {
            const ASIOError stopped = instance.Stop();
            if (stopped == ASE_NotPresent) return LossSeen::Stop;
            r->Find(Format("cycle %u: callbacks ended but the driver still answered stop with %s", cycle,
                           AsioErrorName(stopped).c_str()));
            return LossSeen::Silence;
        }
    }
    return LossSeen::None;
}

struct UnplugCounts {
    unsigned stops = 0, resets = 0, streamed = 0, resetsBefore = 0, stopsAfterReset = 0;
};

// One cycle: stream, then (but for the last) unplug, see the loss, replug.
// False when the cycles end here.
bool UnplugCycle(HostState& host, const DriverEntry& entry, const StressOptions& o, const std::wstring& tool,
                 unsigned cycle, CaseResult* r, UnplugCounts* n) {
    PlainInstance instance(entry, &host);
    std::string why;
    host.resetRequested.store(false);
    if (!instance.OpenAndStart(&why)) {
        r->Find(Format("cycle %u: %s", cycle, why.c_str()));
        return false;
    }
    if (!AwaitMoreSwitches(host)) {
        r->Find(Format("cycle %u: no callbacks%s", cycle, cycle > 1 ? " after the replug" : ""));
        return false;
    }
    ++n->streamed;
    if (cycle > o.unplug) return false;

    // A reset request before the unplug (a drop-out while the run started on
    // a busy machine) says nothing about the unplug; the driver asks only
    // once per object, so the loss must then show as its stopping itself.
    if (host.resetRequested.exchange(false)) ++n->resetsBefore;
    if (RunTool(host.watchdog, tool, L"unplug " + o.device) != 0) {
        r->Find(Format("cycle %u: krtvdev unplug failed", cycle));
        r->hadFatal = true;
        return false;
    }
    bool resetSeen = false;
    const LossSeen seen = AwaitLoss(host, instance, cycle, r, &resetSeen);
    if (seen == LossSeen::None) {
        r->Find(Format("cycle %u: the unplug was not reported to the host within %lu s", cycle, kLossWaitMs / 1000));
    } else if (seen == LossSeen::Stop) {
        ++n->stops;
        if (resetSeen) ++n->stopsAfterReset;
    } else if (seen == LossSeen::Reset) {
        ++n->resets;
    }
    instance.Close();
    if (RunTool(host.watchdog, tool, L"plug " + o.device) != 0) {
        r->Find(Format("cycle %u: krtvdev plug failed", cycle));
        r->hadFatal = true;
        return false;
    }
    return true;
}

CaseResult StressUnplug(HostState& host, const DriverEntry& entry, const StressOptions& o) {
    CaseResult r;
    r.name = "unplug";
    const std::wstring tool = o.vdevPath.empty() ? ToolBesideThisProgram(L"krtvdev.exe") : o.vdevPath;
    if (GetFileAttributesW(tool.c_str()) == INVALID_FILE_ATTRIBUTES) {
        r.Find("the simulated device's tool was not found: " + Narrow(tool));
        r.hadFatal = true;
        r.summary = "needs krtvdev.exe";
        return r;
    }
    UnplugCounts n;
    // Cycle N+1 only shows that streaming comes back after the last replug.
    for (unsigned cycle = 1; cycle <= o.unplug + 1; ++cycle) {
        host.watchdog.Case("unplug", cycle);
        if (!UnplugCycle(host, entry, o, tool, cycle, &r, &n)) break;
    }
    r.summary = Format(
        "%u unplugs: %u seen as a stop (%u of them after a reset request), %u as a reset request "
        "alone; %u reset requests before an unplug; streaming %u times (first and after each replug)",
        o.unplug, n.stops, n.stopsAfterReset, n.resets, n.resetsBefore, n.streamed);
    r.json = Format(
        "\"unplugs\": %u, \"stops_seen\": %u, \"stops_after_reset\": %u, \"resets_seen\": %u, "
        "\"resets_before_unplug\": %u, \"streamed\": %u",
        o.unplug, n.stops, n.stopsAfterReset, n.resets, n.resetsBefore, n.streamed);
    if (n.stops + n.resets < o.unplug)
        r.Find(Format("only %u of %u unplugs were seen by the host", n.stops + n.resets, o.unplug));
    if (n.streamed < o.unplug + 1)
        r.Find(Format("streaming came back %u times, expected %u", n.streamed > 0 ? n.streamed - 1 : 0, o.unplug));
    return r;
}

bool WriteText(const std::wstring& path, const std::string& text) {
    FILE* f = _wfopen(path.c_str(), L"wb");
    if (f == nullptr) return false;
    const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

// Prints a case as it ends and keeps it for the JSON.
class CaseReport {
public:
    void Add(CaseResult r) {
        printf("%-10s %-6s %s\n", r.name.c_str(), r.findings.empty() ? "ok" : "FOUND", r.summary.c_str());
        for (const std::string& f : r.findings) printf("           - %s\n", f.c_str());
        fflush(stdout);
        results_.push_back(std::move(r));
    }
    const std::vector<CaseResult>& results() const { return results_; }

private:
    std::vector<CaseResult> results_;
};

// One personality case, run again while it only loses pace (callback gaps,
// and nothing a standing machine cannot explain), as the streaming suites
// repeat such runs: a fault of the driver shows in every run, a stall of a
// virtual machine seldom twice in a row. Runs whose gaps the machine's floor
// explains pass.
CaseResult PersonalityCaseResult(const DriverEntry& entry, const StressOptions& s, const PersonalityDevice& device,
                                 const PersonalityCase& c, StepWatchdog& watchdog) {
    double floor = -1;
    for (const auto& f : s.floorPerMinute)
        if (f.first == c.bufferTenths) floor = f.second;
    PersonalityOutcome outcome = RunPersonalityCase(entry, device, c, floor, watchdog);
    unsigned runs = 1;
    std::string earlier;
    while (outcome.lostPace && runs < kPaceRuns) {
        earlier += (earlier.empty() ? "" : "; ") + outcome.summary;
        outcome = RunPersonalityCase(entry, device, c, floor, watchdog);
        ++runs;
    }
    CaseResult r;
    r.name = CaseLabel(c);
    r.summary = outcome.summary;
    if (runs > 1) r.summary += Format(" (run %u of %u: the earlier lost pace: %s)", runs, kPaceRuns, earlier.c_str());
    r.json = outcome.json + Format(", \"runs\": %u", runs);
    for (const std::string& f : outcome.findings) r.Find(f);
    return r;
}

void RunPersonalities(const DriverEntry& entry, const StressOptions& s, StepWatchdog& watchdog, CaseReport* report) {
    const PersonalityDevice device{s.vdevPath.empty() ? ToolBesideThisProgram(L"krtvdev.exe") : s.vdevPath, s.device};
    StoredSettingsKeeper settings;
    const std::vector<PersonalityCase> cases = PersonalityMatrix(s.hosts, s.hostRates, s.hostBuffers);
    unsigned round = 0;
    for (const PersonalityCase& c : cases) {
        watchdog.Case(InfoOf(c.personality).name, ++round);
        report->Add(PersonalityCaseResult(entry, s, device, c, watchdog));
    }
}

std::string StressJson(const DriverEntry& entry, const std::vector<CaseResult>& results, size_t findings, int code) {
    std::string json = "{\n  \"driver\": " + JsonQuoted(Narrow(entry.name)) + ",\n  \"cases\": [\n";
    for (size_t i = 0; i < results.size(); ++i) {
        const CaseResult& r = results[i];
        json += "    {\"case\": " + JsonQuoted(r.name) + ", \"ok\": " + (r.findings.empty() ? "true" : "false");
        if (!r.json.empty()) json += ", " + r.json;
        json += ", \"summary\": " + JsonQuoted(r.summary) + ", \"findings\": [";
        for (size_t k = 0; k < r.findings.size(); ++k) json += (k ? ", " : "") + JsonQuoted(r.findings[k]);
        json += "]}" + std::string(i + 1 < results.size() ? ",\n" : "\n");
    }
    json += Format("  ],\n  \"findings\": %u,\n  \"exit_code\": %d\n}\n", static_cast<unsigned>(findings), code);
    return json;
}

}  // namespace

int VerbStress(const Options& o) {
    auto drivers = ListAsioDrivers();
    const DriverEntry* entry = ResolveDriver(drivers, o);
    if (entry == nullptr) return kExitNoDriver;
    const StressOptions& s = o.stress;

    StepWatchdog watchdog(kHangMs);
    HostState host(watchdog);
    const CallbackRoute route(&host);
    CaseReport report;
    printf("stress: %s\n", Narrow(entry->name).c_str());
    if (s.cycles != 0) report.Add(StressCycles(host, *entry, s.cycles));
    if (s.instances != 0) report.Add(StressInstances(host, *entry, s.instances));
    if (s.restarts != 0) report.Add(StressRestarts(host, *entry, s.restarts));
    if (s.unplug != 0) report.Add(StressUnplug(host, *entry, s));
    if (!s.hosts.empty()) RunPersonalities(*entry, s, watchdog, &report);

    size_t findings = 0;
    for (const CaseResult& r : report.results()) findings += r.findings.size();
    int code = findings == 0 ? kExitOk : kExitFailure;
    printf("result     %s\n",
           findings == 0 ? "ok: nothing found" : Format("FOUND %u problems", static_cast<unsigned>(findings)).c_str());

    if (!o.jsonPath.empty() && !WriteText(o.jsonPath, StressJson(*entry, report.results(), findings, code))) {
        fprintf(stderr, "krthost: could not write %s\n", Narrow(o.jsonPath).c_str());
        if (code == kExitOk) code = kExitFailure;
    }
    return code;
}

}  // namespace krt::host
