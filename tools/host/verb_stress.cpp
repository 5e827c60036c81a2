// krthost stress: does to a driver what careless and busy hosts do (many
// lifecycles, a second instance while one streams, restarts in every
// direction, the device pulled mid-stream) and reports what it found.
#include "report.h"
#include "step_watchdog.h"
#include "stress_personalities.h"
#include "shared/process_start.h"
#include "tools/asio_host/asio_session.h"
#include "tools/asio_host/callback_router.h"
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

// The host of the plain stress cases, one for the process: the callbacks are
// routed to it for the whole stress run, the personality cases aside.
struct HostState final : AsioCallbackSink {
    std::atomic<IASIO*> driver{nullptr};
    std::atomic<uint64_t> switches{0};
    std::atomic<bool> resetRequested{false};
    ASIOBufferInfo infos[kMaxChannels * 2] = {};
    size_t sampleBytes[kMaxChannels * 2] = {};
    long numInfos = 0;
    long frames = 0;

    void BufferSwitch(long index, ASIOBool) override;
    long AsioMessage(long selector, long value, void*, double*) override;
};
HostState g_host;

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

long HostState::AsioMessage(long selector, long value, void*, double*) {
    switch (selector) {
        case kAsioSelectorSupported:
            return value == kAsioEngineVersion || value == kAsioResetRequest || value == kAsioResyncRequest ||
                           value == kAsioLatenciesChanged || value == kAsioSupportsTimeInfo
                       ? 1
                       : 0;
        case kAsioEngineVersion:
            return 2;
        case kAsioResetRequest:
            resetRequested.store(true);
            return 1;
        case kAsioResyncRequest:
        case kAsioLatenciesChanged:
        case kAsioSupportsTimeInfo:
            return 1;
        default:
            return 0;
    }
}

// True once the callback count reaches `target`, false after `timeoutMs`.
bool AwaitSwitches(uint64_t target, DWORD timeoutMs) {
    Step("waiting for callbacks");
    const DWORD start = GetTickCount();
    while (g_host.switches.load(std::memory_order_acquire) < target) {
        if (GetTickCount() - start >= timeoutMs) return false;
        PumpFor(10);
    }
    return true;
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

ProcessFigures Measure() {
    Step("measuring the process");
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

// One driver instance as a host holds it. Whatever it has done is undone by
// Close, in the order hosts use.
class Instance {
public:
    explicit Instance(const DriverEntry& entry) : entry_(entry) {}
    ~Instance() { Close(); }
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    bool Open(std::string* why) {
        Step("CoCreateInstance");
        const HRESULT hr = session_.Create(entry_);
        if (FAILED(hr)) {
            char text[96];
            snprintf(text, sizeof text, "the driver could not be created (0x%08lx)", static_cast<unsigned long>(hr));
            *why = text;
            return false;
        }
        Step("init");
        std::string error;
        if (!session_.Init(&error)) {
            *why = "init refused: " + (error.empty() ? std::string("(no error text)") : error);
            return false;
        }
        Step("getChannels");
        if (session_.driver()->getChannels(&inputs_, &outputs_) != ASE_OK) {
            *why = "getChannels failed";
            return false;
        }
        return true;
    }

    long inputs() const { return inputs_; }
    long outputs() const { return outputs_; }
    IASIO* driver() const { return session_.driver(); }

    // Buffers for every channel of the chosen directions, at the preferred length.
    bool Prepare(const Directions& which, std::string* why) {
        IASIO* d = session_.driver();
        long minSize = 0, maxSize = 0, preferred = 0, granularity = 0;
        Step("getBufferSize");
        if (d->getBufferSize(&minSize, &maxSize, &preferred, &granularity) != ASE_OK || preferred <= 0) {
            *why = "getBufferSize failed";
            return false;
        }
        g_host.numInfos = 0;
        for (int input = 1; input >= 0; --input) {
            if (input ? !which.inputs : !which.outputs) continue;
            const long count = std::min<long>(input ? inputs_ : outputs_, static_cast<long>(kMaxChannels));
            for (long ch = 0; ch < count; ++ch) {
                ASIOChannelInfo info{};
                info.channel = ch;
                info.isInput = input;
                Step("getChannelInfo");
                if (d->getChannelInfo(&info) != ASE_OK) continue;
                g_host.infos[g_host.numInfos] = ASIOBufferInfo{input, ch, {nullptr, nullptr}};
                g_host.sampleBytes[g_host.numInfos] = SampleBytes(info.type);
                ++g_host.numInfos;
            }
        }
        if (g_host.numInfos == 0) {
            *why = std::string("the driver offers no channels for ") + which.name;
            return false;
        }
        g_host.frames = preferred;
        g_host.driver.store(d);
        Step("createBuffers");
        const ASIOError e = d->createBuffers(g_host.infos, g_host.numInfos, preferred, RoutedCallbacks());
        if (e != ASE_OK) {
            g_host.driver.store(nullptr);
            *why = "createBuffers refused (" + AsioErrorName(e) + ")";
            return false;
        }
        prepared_ = true;
        return true;
    }

    bool Start(std::string* why) {
        Step("start");
        const ASIOError e = session_.driver()->start();
        if (e != ASE_OK) {
            *why = "start refused (" + AsioErrorName(e) + ")";
            return false;
        }
        running_ = true;
        return true;
    }

    ASIOError Stop() {
        if (!running_) return ASE_OK;
        running_ = false;
        Step("stop");
        return session_.driver()->stop();
    }

    ASIOError Dispose() {
        Stop();
        if (!prepared_) return ASE_OK;
        prepared_ = false;
        Step("disposeBuffers");
        const ASIOError e = session_.driver()->disposeBuffers();
        g_host.driver.store(nullptr);
        return e;
    }

    void Close() {
        Dispose();
        Step("Release");
        session_.Release();
    }

private:
    const DriverEntry& entry_;
    AsioSession session_;
    long inputs_ = 0;
    long outputs_ = 0;
    bool prepared_ = false;
    bool running_ = false;
};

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
bool Lifecycle(const DriverEntry& entry, unsigned round, CaseResult* result, unsigned* resets) {
    Instance instance(entry);
    std::string why;
    g_host.resetRequested.store(false);
    if (!instance.Open(&why) || !instance.Prepare(kBoth, &why) || !instance.Start(&why)) {
        result->Find(Format("cycle %u: %s", round, why.c_str()));
        return false;
    }
    if (!AwaitSwitches(g_host.switches.load() + kCallbacksPerRun, kCallbackWaitMs))
        result->Find(Format("cycle %u: no callbacks within %lu s of start", round, kCallbackWaitMs / 1000));
    const ASIOError stopped = instance.Stop();
    if (stopped != ASE_OK) result->Find(Format("cycle %u: stop answered %s", round, AsioErrorName(stopped).c_str()));
    const ASIOError disposed = instance.Dispose();
    if (disposed != ASE_OK)
        result->Find(Format("cycle %u: disposeBuffers answered %s", round, AsioErrorName(disposed).c_str()));
    instance.Close();
    // A reset request in a plain cycle comes from a drop-out on a busy
    // machine: counted, not a finding.
    if (g_host.resetRequested.exchange(false)) ++*resets;
    return true;
}

CaseResult StressCycles(const DriverEntry& entry, unsigned cycles) {
    CaseResult r;
    r.name = "cycles";
    unsigned resets = 0;
    // What the first lifecycles make once (the driver's module, the system's
    // audio objects and their threads) stays: the figures start after them.
    for (unsigned i = 0; i < 2; ++i) {
        g_stepWatchdog->Case("cycles (warm-up)", i);
        if (!Lifecycle(entry, i, &r, &resets)) {
            r.hadFatal = true;
            r.summary = "the driver refused the first lifecycles";
            return r;
        }
    }
    PumpFor(200);
    const ProcessFigures before = Measure();
    unsigned done = 0;
    for (unsigned i = 0; i < cycles; ++i) {
        g_stepWatchdog->Case("cycles", i + 1);
        if (!Lifecycle(entry, i + 1, &r, &resets)) break;
        ++done;
    }
    // Threads the driver has told to end may take a moment to go.
    ProcessFigures after = Measure();
    for (int i = 0; i < 20 && (after.threads > before.threads || after.handles > before.handles); ++i) {
        PumpFor(50);
        after = Measure();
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

CaseResult StressInstances(const DriverEntry& entry, unsigned instances) {
    CaseResult r;
    r.name = "instances";
    constexpr unsigned kRounds = 5;
    g_stepWatchdog->Case("instances", 0);
    Instance first(entry);
    std::string why;
    if (!first.Open(&why) || !first.Prepare(kBoth, &why) || !first.Start(&why)) {
        r.Find("the first instance: " + why);
        r.hadFatal = true;
        r.summary = "the first instance did not stream";
        return r;
    }
    if (!AwaitSwitches(g_host.switches.load() + kCallbacksPerRun, kCallbackWaitMs)) {
        r.Find("the first instance made no callbacks");
    }
    unsigned streamingAfter = 0;
    for (unsigned round = 1; round <= kRounds; ++round) {
        g_stepWatchdog->Case("instances", round);
        {
            std::vector<std::unique_ptr<Instance>> others;
            for (unsigned k = 1; k < instances; ++k) {
                others.push_back(std::make_unique<Instance>(entry));
                if (!others.back()->Open(&why)) r.Find(Format("round %u, instance %u: %s", round, k + 1, why.c_str()));
                long a = 0, b = 0, c = 0, g = 0;
                if (others.back()->driver() != nullptr) {
                    Step("getBufferSize");
                    others.back()->driver()->getBufferSize(&a, &b, &c, &g);
                }
            }
            // Released in the order they were made, as a plug-in scanner does.
            for (auto& other : others) other.reset();
        }
        if (AwaitSwitches(g_host.switches.load() + kCallbacksPerRun, kCallbackWaitMs)) {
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

CaseResult StressRestarts(const DriverEntry& entry, unsigned restarts) {
    CaseResult r;
    r.name = "restarts";
    g_stepWatchdog->Case("restarts", 0);
    Instance instance(entry);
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
            g_stepWatchdog->Case("restarts", ++round);
            if (!instance.Start(&why)) {
                r.Find(Format("%s, start %u: %s", which.name, run, why.c_str()));
                break;
            }
            if (AwaitSwitches(g_host.switches.load() + kCallbacksPerRun, kCallbackWaitMs)) {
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
int RunTool(const std::wstring& exe, const std::wstring& args) {
    std::wstring line = L"\"" + exe + L"\" " + args;
    const krt::StartedProcess tool = krt::StartProcess(exe.c_str(), &line[0], CREATE_NO_WINDOW);
    if (!tool) return -1;
    Step("krtvdev");
    DWORD code = static_cast<DWORD>(-1);
    // The apartment keeps answering while the tool works.
    const HANDLE process = tool.process.get();
    if (PumpUntil(process, kToolWaitMs))
        GetExitCodeProcess(process, &code);
    else
        TerminateProcess(process, 1);
    return static_cast<int>(code);
}

std::wstring BesideThisProgram(const wchar_t* name) {
    wchar_t path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path, n);
    const size_t slash = dir.find_last_of(L"\\/");
    dir = slash == std::wstring::npos ? std::wstring() : dir.substr(0, slash + 1);
    return dir + name;
}

CaseResult StressUnplug(const DriverEntry& entry, const StressOptions& o) {
    CaseResult r;
    r.name = "unplug";
    const std::wstring tool = o.vdevPath.empty() ? BesideThisProgram(L"krtvdev.exe") : o.vdevPath;
    if (GetFileAttributesW(tool.c_str()) == INVALID_FILE_ATTRIBUTES) {
        r.Find("the simulated device's tool was not found: " + Narrow(tool));
        r.hadFatal = true;
        r.summary = "needs krtvdev.exe";
        return r;
    }
    unsigned stops = 0, resets = 0, streamed = 0, resetsBefore = 0, stopsAfterReset = 0;
    // Cycle N+1 only shows that streaming comes back after the last replug.
    for (unsigned cycle = 1; cycle <= o.unplug + 1; ++cycle) {
        g_stepWatchdog->Case("unplug", cycle);
        Instance instance(entry);
        std::string why;
        g_host.resetRequested.store(false);
        if (!instance.Open(&why) || !instance.Prepare(kBoth, &why) || !instance.Start(&why)) {
            r.Find(Format("cycle %u: %s", cycle, why.c_str()));
            break;
        }
        if (!AwaitSwitches(g_host.switches.load() + kCallbacksPerRun, kCallbackWaitMs)) {
            r.Find(Format("cycle %u: no callbacks%s", cycle, cycle > 1 ? " after the replug" : ""));
            break;
        }
        ++streamed;
        if (cycle > o.unplug) break;

        // A reset request before the unplug (a drop-out while the run
        // started on a busy machine) says nothing about the unplug; the
        // driver asks only once per object, so the loss must then show as
        // its stopping itself.
        if (g_host.resetRequested.exchange(false)) ++resetsBefore;
        if (RunTool(tool, L"unplug " + o.device) != 0) {
            r.Find(Format("cycle %u: krtvdev unplug failed", cycle));
            r.hadFatal = true;
            break;
        }
        // Seen by the host: callbacks that end with the driver answering the
        // host's stop with ASE_NotPresent (it has stopped itself, as it does
        // when the device goes), or a reset request after which streaming
        // goes on. A reset request that a drop-out made while the unplug
        // was under way may come first; the stop that follows is still waited for.
        const DWORD unpluggedAt = GetTickCount();
        uint64_t lastCount = g_host.switches.load();
        DWORD lastChange = unpluggedAt;
        DWORD resetAt = 0;
        bool resetSeen = false;
        const char* seen = nullptr;
        while (seen == nullptr && GetTickCount() - unpluggedAt < kLossWaitMs) {
            PumpFor(20);
            if (!resetSeen && g_host.resetRequested.load()) {
                resetSeen = true;
                resetAt = GetTickCount();
            }
            if (resetSeen && GetTickCount() - resetAt >= 2 * kSilenceMeansStopMs) {
                seen = "reset";
                break;
            }
            const uint64_t now = g_host.switches.load();
            if (now != lastCount) {
                lastCount = now;
                lastChange = GetTickCount();
            } else if (GetTickCount() - lastChange >= kSilenceMeansStopMs) {
                const ASIOError stopped = instance.Stop();
                if (stopped == ASE_NotPresent) {
                    seen = "stop";
                } else {
                    r.Find(Format("cycle %u: callbacks ended but the driver still answered stop with %s", cycle,
                                  AsioErrorName(stopped).c_str()));
                    seen = "silence";
                }
            }
        }
        if (seen == nullptr) {
            r.Find(Format("cycle %u: the unplug was not reported to the host within %lu s", cycle, kLossWaitMs / 1000));
        } else if (seen[0] == 's' && seen[1] == 't') {
            ++stops;
            if (resetSeen) ++stopsAfterReset;
        } else if (seen[0] == 'r') {
            ++resets;
        }
        instance.Close();
        if (RunTool(tool, L"plug " + o.device) != 0) {
            r.Find(Format("cycle %u: krtvdev plug failed", cycle));
            r.hadFatal = true;
            break;
        }
    }
    r.summary = Format(
        "%u unplugs: %u seen as a stop (%u of them after a reset request), %u as a reset request "
        "alone; %u reset requests before an unplug; streaming %u times (first and after each replug)",
        o.unplug, stops, stopsAfterReset, resets, resetsBefore, streamed);
    r.json = Format(
        "\"unplugs\": %u, \"stops_seen\": %u, \"stops_after_reset\": %u, \"resets_seen\": %u, "
        "\"resets_before_unplug\": %u, \"streamed\": %u",
        o.unplug, stops, stopsAfterReset, resets, resetsBefore, streamed);
    if (stops + resets < o.unplug)
        r.Find(Format("only %u of %u unplugs were seen by the host", stops + resets, o.unplug));
    if (streamed < o.unplug + 1)
        r.Find(Format("streaming came back %u times, expected %u", streamed > 0 ? streamed - 1 : 0, o.unplug));
    return r;
}

bool WriteText(const std::wstring& path, const std::string& text) {
    FILE* f = _wfopen(path.c_str(), L"wb");
    if (f == nullptr) return false;
    const bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    return fclose(f) == 0 && ok;
}

}  // namespace

int VerbStress(const Options& o) {
    auto drivers = ListAsioDrivers();
    const DriverEntry* entry = ResolveDriver(drivers, o);
    if (entry == nullptr) return kExitNoDriver;
    const StressOptions& s = o.stress;

    StepWatchdog watchdog(kHangMs);
    g_stepWatchdog = &watchdog;
    const CallbackRoute route(&g_host);
    std::vector<CaseResult> results;
    auto report = [&](CaseResult r) {
        printf("%-10s %-6s %s\n", r.name.c_str(), r.findings.empty() ? "ok" : "FOUND", r.summary.c_str());
        for (const std::string& f : r.findings) printf("           - %s\n", f.c_str());
        fflush(stdout);
        results.push_back(std::move(r));
    };
    printf("stress: %s\n", Narrow(entry->name).c_str());
    if (s.cycles != 0) report(StressCycles(*entry, s.cycles));
    if (s.instances != 0) report(StressInstances(*entry, s.instances));
    if (s.restarts != 0) report(StressRestarts(*entry, s.restarts));
    if (s.unplug != 0) report(StressUnplug(*entry, s));
    if (!s.hosts.empty()) {
        SetPersonalityDevice(s.vdevPath.empty() ? BesideThisProgram(L"krtvdev.exe") : s.vdevPath, s.device);
        KeepStoredSettings();
        const std::vector<PersonalityCase> cases = PersonalityMatrix(s.hosts, s.hostRates, s.hostBuffers);
        unsigned round = 0;
        for (const PersonalityCase& c : cases) {
            const std::string label = CaseLabel(c);
            g_stepWatchdog->Case(InfoOf(c.personality).name, ++round);
            // A run that lost pace (callback gaps, and nothing a standing
            // machine cannot explain) is run again, as the streaming suites
            // repeat such runs: a fault of the driver shows in every run, a
            // stall of a virtual machine seldom twice in a row.
            // Runs whose gaps the machine's floor explains pass.
            double floor = -1;
            for (const auto& f : s.floorPerMinute)
                if (f.first == c.bufferTenths) floor = f.second;
            PersonalityOutcome outcome = RunPersonalityCase(*entry, c, floor);
            unsigned runs = 1;
            std::string earlier;
            while (outcome.lostPace && runs < kPaceRuns) {
                earlier += (earlier.empty() ? "" : "; ") + outcome.summary;
                outcome = RunPersonalityCase(*entry, c, floor);
                ++runs;
            }
            CaseResult r;
            r.name = label;
            r.summary = outcome.summary;
            if (runs > 1)
                r.summary += Format(" (run %u of %u: the earlier lost pace: %s)", runs, kPaceRuns, earlier.c_str());
            r.json = outcome.json + Format(", \"runs\": %u", runs);
            for (const std::string& f : outcome.findings) r.Find(f);
            report(std::move(r));
        }
        RestoreStoredSettings();
    }
    g_stepWatchdog = nullptr;

    size_t findings = 0;
    for (const CaseResult& r : results) findings += r.findings.size();
    int code = findings == 0 ? kExitOk : kExitFailure;
    printf("result     %s\n",
           findings == 0 ? "ok: nothing found" : Format("FOUND %u problems", static_cast<unsigned>(findings)).c_str());

    if (!o.jsonPath.empty()) {
        std::string json = "{\n  \"driver\": " + JsonQuoted(Narrow(entry->name)) + ",\n  \"cases\": [\n";
        for (size_t i = 0; i < results.size(); ++i) {
            const CaseResult& r = results[i];
            json += "    {\"case\": " + JsonQuoted(r.name) + ", \"ok\": " + (r.findings.empty() ? "true" : "false");
            if (!r.json.empty()) json += ", " + r.json;
            json += ", \"summary\": " + JsonQuoted(r.summary) + ", \"findings\": [";
            for (size_t k = 0; k < r.findings.size(); ++k) json += (k ? ", " : "") + JsonQuoted(r.findings[k]);
            json += "]}" + std::string(i + 1 < results.size() ? ",\n" : "\n");
        }
        json += Format("  ],\n  \"findings\": %u,\n  \"exit_code\": %d\n}\n", static_cast<unsigned>(findings), code);
        if (!WriteText(o.jsonPath, json)) {
            fprintf(stderr, "krthost: could not write %s\n", Narrow(o.jsonPath).c_str());
            if (code == kExitOk) code = kExitFailure;
        }
    }
    return code;
}

}  // namespace krt::host
