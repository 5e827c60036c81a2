// krtvdev.exe: installs the simulator and plugs, unplugs, lists and
// configures simulated devices for every process of the machine.
//
// Exit codes: 0 done; 1 the operation failed; 2 bad command line; 3 no such device.
#include "tools/virtual_device/class_registration.h"
#include "tools/virtual_device/clock_stats.h"
#include "tools/virtual_device/config_store.h"
#include "tools/virtual_device/vdev.h"

#include <tlhelp32.h>

#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace krt::vdev;

constexpr int kOk = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kNoDevice = 3;

void Write(DWORD which, const std::wstring& text) {
    HANDLE h = GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
    DWORD mode = 0, done = 0;
    if (GetConsoleMode(h, &mode)) {
        WriteConsoleW(h, text.c_str(), static_cast<DWORD>(text.size()), &done, nullptr);
        return;
    }
    int bytes =
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &utf8[0], bytes, nullptr, nullptr);
    WriteFile(h, utf8.data(), static_cast<DWORD>(utf8.size()), &done, nullptr);
}

void Out(const std::wstring& text) { Write(STD_OUTPUT_HANDLE, text); }

int Error(int code, const std::wstring& text) {
    Write(STD_ERROR_HANDLE, L"krtvdev: " + text + L"\n");
    return code;
}

int Usage(const std::wstring& text) { return Error(kUsage, text + L" (see krtvdev --help)"); }

const wchar_t kHelp[] =
    L"krtvdev: simulated USB audio devices for the MMDevice API\n"
    L"\n"
    L"usage: krtvdev COMMAND [ARGUMENTS]\n"
    L"\n"
    L"  install [--dll64 PATH] [--dll32 PATH]\n"
    L"      Register krtvdev.dll in place of the system's device enumerator class\n"
    L"      ({BCDE0395-E52F-467C-8E3D-C4579291692E}) in both registry views. Defaults: the\n"
    L"      krtvdev.dll beside this program for its own view, and the one of the sibling build\n"
    L"      (..\\..\\i686\\bin or ..\\..\\x86_64\\bin) for the other view when it exists.\n"
    L"  uninstall\n"
    L"      Put the original registration back and forget every simulated device.\n"
    L"  plug [ID] [SETTING...]\n"
    L"      Plug a device in: a new one (ID defaults to the first free t1, t2, ...) or a known\n"
    L"      one again. SETTINGs are key=value or --key value (see 'krtvdev help set').\n"
    L"  unplug ID...|--all [--forget]\n"
    L"      Unplug devices: their endpoints become DEVICE_STATE_UNPLUGGED. --forget removes\n"
    L"      them and their endpoint keys altogether.\n"
    L"  list [--all]\n"
    L"      One line per plugged device (--all: also unplugged ones), tab-separated:\n"
    L"      ID, plugged|unplugged, name, device path, render endpoint ID, render state,\n"
    L"      capture endpoint ID, capture state.\n"
    L"  show ID\n"
    L"      Every setting of a device as key=value lines.\n"
    L"  set ID SETTING...\n"
    L"      Change settings of a known device.\n"
    L"  fault ID KIND [VALUE]\n"
    L"      Make a device misbehave; reaches streams already running in any process:\n"
    L"        disconnect [REASON]   sessions get OnSessionDisconnected (device-removal, server-shutdown,\n"
    L"                              format-changed, session-logoff, session-disconnected,\n"
    L"                              exclusive-mode-override, or 0-5; default device-removal) and the\n"
    L"                              streams answer AUDCLNT_E_DEVICE_INVALIDATED\n"
    L"        getbuffer-fail [N]    the next N GetBuffer calls fail with AUDCLNT_E_BUFFER_ERROR (default 1)\n"
    L"        stall MS              the clock stops for MS ms; the missed periods follow at once\n"
    L"        late MS               every second event comes MS ms late until 'late 0'\n"
    L"        one-rate RATE         the device accepts only RATE from now on\n"
    L"        unplug                same as 'krtvdev unplug ID'\n"
    L"  stats [ID]\n"
    L"      The device clocks running in processes now (all devices, or ID's), one line each:\n"
    L"      process id, device, render and capture ticks, late ticks (over 100 us after their due\n"
    L"      time), lateness p50/p99/max in us, render underruns, capture overruns. Exit code 3\n"
    L"      when no process runs a clock for the device.\n"
    L"  help [COMMAND]\n"
    L"\n"
    L"exit codes: 0 done, 1 the operation failed, 2 bad command line, 3 no such device\n";

const wchar_t kSetHelp[] =
    L"settings (key=value, or --key value on the command line):\n"
    L"  name=TEXT             friendly name (PKEY_DeviceInterface_FriendlyName); default KORU T Series\n"
    L"  bus=USB vendor=VID_2B7E product=PID_01A3 function=MI_00 instance=7&...&0&0000\n"
    L"                        pieces of the device path bus\\vendor&product&function\\instance\n"
    L"  path-value=TEXT       write TEXT verbatim as the endpoint property\n"
    L"                        {b3f8fa53-0004-438e-9003-51a46e139bfc},2 (default {1}.<device path>)\n"
    L"  render-state=S capture-state=S\n"
    L"                        endpoint state while plugged: active, disabled, notpresent, unplugged\n"
    L"  rates=44100,48000     rates the device accepts in exclusive mode\n"
    L"  rounding=nearest|floor|not-aligned\n"
    L"                        buffer frames when a period holds no whole number of frames\n"
    L"  min-period=3          minimum device period in ms\n"
    L"  capture=silence|sine|wav|loopback   sine-hz=1000 sine-level=0.5 capture-wav=PATH\n"
    L"  loopback-delay=FRAMES|device   silent-flag=0|1\n"
    L"                        device: the converter and USB delay the driver's latency figures\n"
    L"                        count beyond one buffer each way (about 349 frames at 44100 Hz,\n"
    L"                        384 at 48000 Hz)\n"
    L"  render=discard|wav    render-wav=PATH\n"
    L"  late=MS               every second clock event MS ms late (0: on time)\n";

struct Args {
    std::vector<std::wstring> items;
    size_t pos = 0;
    bool done() const { return pos >= items.size(); }
    const std::wstring& peek() const { return items[pos]; }
    std::wstring next() { return items[pos++]; }
};

bool IsHelp(const std::wstring& a) { return a == L"--help" || a == L"-h" || a == L"/?"; }

// Turns "--key value" and "key=value" arguments into key=value settings.
bool CollectSettings(Args& args, std::vector<std::wstring>* settings, std::wstring* error) {
    while (!args.done()) {
        std::wstring a = args.next();
        if (a.size() > 2 && a.compare(0, 2, L"--") == 0) {
            if (a.find(L'=') != std::wstring::npos) {
                settings->push_back(a.substr(2));
                continue;
            }
            if (args.done()) {
                *error = L"missing value for " + a;
                return false;
            }
            settings->push_back(a.substr(2) + L"=" + args.next());
        } else if (a.find(L'=') != std::wstring::npos) {
            settings->push_back(a);
        } else {
            *error = L"unexpected argument '" + a + L"'";
            return false;
        }
    }
    return true;
}

std::wstring ListLine(const DeviceConfig& d) {
    return d.id + L"\t" + (d.plugged ? L"plugged" : L"unplugged") + L"\t" + d.name + L"\t" + d.DevicePath() + L"\t" +
           d.EndpointId(false) + L"\t" + StateName(d.EndpointState(false)) + L"\t" + d.EndpointId(true) + L"\t" +
           StateName(d.EndpointState(true)) + L"\n";
}

bool LoadDevices(std::vector<DeviceConfig>* devices) {
    std::wstring error;
    return RegistryConfig::Load(devices, &error);
}

const DeviceConfig* FindDevice(const std::vector<DeviceConfig>& devices, const std::wstring& id) {
    for (const DeviceConfig& d : devices)
        if (d.id == id) return &d;
    return nullptr;
}

std::wstring ModuleDir() {
    wchar_t path[MAX_PATH] = {};
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path, n);
    size_t slash = dir.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : dir.substr(0, slash + 1);
}

std::wstring FullPath(const std::wstring& path) {
    wchar_t buf[MAX_PATH];
    DWORD n = GetFullPathNameW(path.c_str(), MAX_PATH, buf, nullptr);
    return (n == 0 || n >= MAX_PATH) ? path : std::wstring(buf, n);
}

bool FileExists(const std::wstring& path) {
    DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

int Install(Args& args) {
    std::wstring dll64, dll32;
    while (!args.done()) {
        std::wstring a = args.next();
        if ((a == L"--dll64" || a == L"--dll32") && !args.done()) {
            (a == L"--dll64" ? dll64 : dll32) = FullPath(args.next());
        } else {
            return Usage(L"install: unexpected argument '" + a + L"'");
        }
    }
#ifdef _WIN64
    const bool own64 = true;
    const wchar_t* sibling = L"..\\..\\i686\\bin\\krtvdev.dll";
#else
    const bool own64 = false;
    const wchar_t* sibling = L"..\\..\\x86_64\\bin\\krtvdev.dll";
#endif
    std::wstring& own = own64 ? dll64 : dll32;
    std::wstring& other = own64 ? dll32 : dll64;
    if (own.empty()) own = FullPath(ModuleDir() + L"krtvdev.dll");
    if (other.empty() && FileExists(FullPath(ModuleDir() + sibling))) other = FullPath(ModuleDir() + sibling);
    for (const std::wstring* p : {&dll64, &dll32}) {
        if (!p->empty() && !FileExists(*p)) return Error(kFailed, L"install: no such file " + *p);
    }
    std::wstring error;
    if (!InstallClass(dll64, dll32, &error)) return Error(kFailed, L"install: " + error);
    Out(L"64-bit view: " + (dll64.empty() ? L"unchanged (" + RegisteredServer(true) + L")" : dll64) + L"\n");
    Out(L"32-bit view: " + (dll32.empty() ? L"unchanged (" + RegisteredServer(false) + L")" : dll32) + L"\n");
    return kOk;
}

int Uninstall(Args& args) {
    if (!args.done()) return Usage(L"uninstall takes no arguments");
    std::wstring error;
    bool ok = UninstallClass(&error);
    std::wstring removeError;
    RegistryConfig::RemoveAll(&removeError);
    if (!ok) return Error(kFailed, L"uninstall: " + error);
    return kOk;
}

int Plug(Args& args) {
    std::vector<DeviceConfig> devices;
    LoadDevices(&devices);
    std::wstring id;
    if (!args.done() && args.peek().find(L'=') == std::wstring::npos && args.peek().compare(0, 2, L"--") != 0)
        id = args.next();
    std::vector<std::wstring> settings;
    std::wstring error;
    if (!CollectSettings(args, &settings, &error)) return Usage(L"plug: " + error);
    if (id.empty()) {
        for (int n = 1; id.empty(); ++n) {
            std::wstring candidate = L"t" + std::to_wstring(n);
            if (FindDevice(devices, candidate) == nullptr) id = candidate;
        }
    }
    DeviceConfig d;
    if (const DeviceConfig* known = FindDevice(devices, id)) d = *known;
    d.id = id;
    for (const std::wstring& s : settings)
        if (!ApplySetting(&d, s, &error)) return Usage(L"plug: " + error);
    d.plugged = true;
    if (!Validate(d, &error)) return Usage(L"plug: " + error);
    if (!RegistryConfig::Store(d, &error)) return Error(kFailed, L"plug: " + error);
    Out(ListLine(d));
    return kOk;
}

int Unplug(Args& args) {
    bool all = false, forget = false;
    std::vector<std::wstring> ids;
    while (!args.done()) {
        std::wstring a = args.next();
        if (a == L"--all")
            all = true;
        else if (a == L"--forget")
            forget = true;
        else if (a.compare(0, 2, L"--") == 0)
            return Usage(L"unplug: unknown option '" + a + L"'");
        else
            ids.push_back(a);
    }
    if (all == !ids.empty()) return Usage(L"unplug: name devices or give --all");
    std::vector<DeviceConfig> devices;
    LoadDevices(&devices);
    if (all)
        for (const DeviceConfig& d : devices) ids.push_back(d.id);
    for (const std::wstring& id : ids)
        if (FindDevice(devices, id) == nullptr) return Error(kNoDevice, L"unplug: no device '" + id + L"'");
    std::wstring error;
    for (const std::wstring& id : ids) {
        DeviceConfig d = *FindDevice(devices, id);
        bool ok = forget ? RegistryConfig::Remove(id, &error) : (d.plugged = false, RegistryConfig::Store(d, &error));
        if (!ok) return Error(kFailed, L"unplug: " + error);
    }
    return kOk;
}

int List(Args& args) {
    bool all = false;
    while (!args.done()) {
        std::wstring a = args.next();
        if (a == L"--all")
            all = true;
        else
            return Usage(L"list: unexpected argument '" + a + L"'");
    }
    std::vector<DeviceConfig> devices;
    LoadDevices(&devices);
    for (const DeviceConfig& d : devices)
        if (all || d.plugged) Out(ListLine(d));
    return kOk;
}

int Show(Args& args) {
    if (args.done()) return Usage(L"show: name a device");
    std::wstring id = args.next();
    if (!args.done()) return Usage(L"show: one device at a time");
    std::vector<DeviceConfig> devices;
    LoadDevices(&devices);
    const DeviceConfig* d = FindDevice(devices, id);
    if (d == nullptr) return Error(kNoDevice, L"show: no device '" + id + L"'");
    Out(L"id=" + d->id + L"\n");
    for (const auto& kv : Settings(*d)) Out(kv.first + L"=" + kv.second + L"\n");
    Out(L"device-path=" + d->DevicePath() + L"\n");
    Out(L"render-id=" + d->EndpointId(false) + L"\n");
    Out(L"capture-id=" + d->EndpointId(true) + L"\n");
    return kOk;
}

int Set(Args& args) {
    if (args.done()) return Usage(L"set: name a device");
    std::wstring id = args.next();
    std::vector<std::wstring> settings;
    std::wstring error;
    if (!CollectSettings(args, &settings, &error)) return Usage(L"set: " + error);
    if (settings.empty()) return Usage(L"set: give at least one key=value");
    std::vector<DeviceConfig> devices;
    LoadDevices(&devices);
    const DeviceConfig* known = FindDevice(devices, id);
    if (known == nullptr) return Error(kNoDevice, L"set: no device '" + id + L"'");
    DeviceConfig d = *known;
    for (const std::wstring& s : settings)
        if (!ApplySetting(&d, s, &error)) return Usage(L"set: " + error);
    if (!Validate(d, &error)) return Usage(L"set: " + error);
    if (!RegistryConfig::Store(d, &error)) return Error(kFailed, L"set: " + error);
    return kOk;
}

bool ParseCount(const std::wstring& text, uint32_t* value) {
    if (text.empty() || text.size() > 6) return false;
    uint32_t v = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9') return false;
        v = v * 10 + static_cast<uint32_t>(c - L'0');
    }
    *value = v;
    return true;
}

// The device a fault is for, as `krtvdev fault` found it.
struct FaultTarget {
    const std::wstring& id;
    const std::wstring& kind;
    const std::wstring& arg;  // empty when none was given
    bool known;               // the device exists; `device` holds its settings
    DeviceConfig* device;
};

int NoDevice(const FaultTarget& t) { return Error(kNoDevice, L"fault: no device '" + t.id + L"'"); }

// Each kind judges its value first (a bad one is a usage error whether or not
// the device exists), then makes its change to the device's settings; kOk or
// the exit code after saying why.
int FaultDisconnect(const FaultTarget& t) {
    static const wchar_t* const kReasons[] = {L"device-removal", L"server-shutdown",      L"format-changed",
                                              L"session-logoff", L"session-disconnected", L"exclusive-mode-override"};
    uint32_t reason = 0;
    bool ok = t.arg.empty();
    for (uint32_t i = 0; i < 6 && !ok; ++i) {
        if (t.arg == kReasons[i]) {
            reason = i;
            ok = true;
        }
    }
    if (!ok && !(ParseCount(t.arg, &reason) && reason <= 5))
        return Usage(
            L"fault: disconnect reasons are device-removal, server-shutdown, format-changed, "
            L"session-logoff, session-disconnected, exclusive-mode-override or 0 to 5");
    if (!t.known) return NoDevice(t);
    std::wstring error;
    RaiseFault(t.device, t.kind, reason, &error);
    return kOk;
}

// getbuffer-fail [N] and stall MS.
int FaultCounted(const FaultTarget& t) {
    uint32_t value = 1;
    if (t.kind == L"stall" && t.arg.empty()) return Usage(L"fault: stall needs a time in ms");
    if (!t.arg.empty() && (!ParseCount(t.arg, &value) || value == 0 || value > 100000))
        return Usage(L"fault: " + t.kind + L" takes a number from 1 to 100000");
    if (!t.known) return NoDevice(t);
    std::wstring error;
    RaiseFault(t.device, t.kind, value, &error);
    return kOk;
}

// late MS and one-rate RATE: settings that hold until changed.
int FaultSetting(const FaultTarget& t) {
    if (t.arg.empty()) return Usage(L"fault: " + t.kind + L" needs a value");
    std::wstring error;
    if (!ApplySetting(t.device, (t.kind == L"late" ? L"late=" : L"rates=") + t.arg, &error))
        return Usage(L"fault: " + error);
    if (!t.known) return NoDevice(t);
    return kOk;
}

int FaultUnplug(const FaultTarget& t) {
    if (!t.arg.empty()) return Usage(L"fault: unplug takes no value");
    if (!t.known) return NoDevice(t);
    t.device->plugged = false;
    return kOk;
}

struct FaultKind {
    const wchar_t* kind;
    int (*raise)(const FaultTarget& target);
};

constexpr FaultKind kFaultKinds[] = {
    {L"disconnect", FaultDisconnect}, {L"getbuffer-fail", FaultCounted}, {L"stall", FaultCounted},
    {L"late", FaultSetting},          {L"one-rate", FaultSetting},       {L"unplug", FaultUnplug},
};

int Fault(Args& args) {
    if (args.done()) return Usage(L"fault: name a device");
    std::wstring id = args.next();
    if (args.done()) return Usage(L"fault: name a fault");
    std::wstring kind = args.next();
    std::wstring arg = args.done() ? L"" : args.next();
    if (!args.done()) return Usage(L"fault: unexpected argument '" + args.peek() + L"'");

    std::vector<DeviceConfig> devices;
    LoadDevices(&devices);
    const DeviceConfig* known = FindDevice(devices, id);
    DeviceConfig d;
    if (known != nullptr) d = *known;
    const FaultKind* k = nullptr;
    for (const FaultKind& candidate : kFaultKinds)
        if (kind == candidate.kind) k = &candidate;
    if (k == nullptr) return Usage(L"fault: unknown fault '" + kind + L"'");
    const int code = k->raise(FaultTarget{id, kind, arg, known != nullptr, &d});
    if (code != kOk) return code;
    std::wstring error;
    if (!Validate(d, &error)) return Usage(L"fault: " + error);
    if (!RegistryConfig::Store(d, &error)) return Error(kFailed, L"fault: " + error);
    return kOk;
}

// Counters every process that runs a device clock publishes (clock_stats.h).
int Stats(Args& args) {
    std::wstring only;
    if (!args.done()) only = args.next();
    if (!args.done()) return Usage(L"stats: one device at a time");
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) {
        return Error(kFailed, L"stats: cannot list processes");
    }
    bool found = false;
    PROCESSENTRY32W pe{};
    pe.dwSize = sizeof pe;
    for (BOOL more = Process32FirstW(snap, &pe); more; more = Process32NextW(snap, &pe)) {
        const ClockTable* table = OpenClockTable(pe.th32ProcessID);
        if (table == nullptr) continue;
        for (const ClockCounters& c : table->clock) {
            if (c.used.load() == 0) continue;
            wchar_t id[sizeof(ClockCounters::device) / sizeof(wchar_t)];
            std::copy(std::begin(c.device), std::end(c.device), id);
            id[std::size(id) - 1] = L'\0';  // another process wrote it
            if (!only.empty() && only != id) continue;
            ClockSnapshot snapNow = Snapshot(c);
            ClockFigures f = Difference(ClockSnapshot(), snapNow);
            wchar_t line[400];
            swprintf(
                line, std::size(line),
                L"pid %lu\t%ls\trender %llu\tcapture %llu\tlate %llu\tp50 %llu us\tp99 %llu us\tmax %llu us"
                L"\tunderruns %llu\toverruns %llu\n",
                static_cast<unsigned long>(pe.th32ProcessID), id, static_cast<unsigned long long>(snapNow.renderTicks),
                static_cast<unsigned long long>(snapNow.captureTicks), static_cast<unsigned long long>(f.lateTicks),
                static_cast<unsigned long long>(f.lateP50Us), static_cast<unsigned long long>(f.lateP99Us),
                static_cast<unsigned long long>(snapNow.lateMaxUs), static_cast<unsigned long long>(snapNow.underruns),
                static_cast<unsigned long long>(snapNow.overruns));
            Out(line);
            found = true;
        }
        UnmapViewOfFile(const_cast<ClockTable*>(table));
    }
    CloseHandle(snap);
    if (!found)
        return Error(kNoDevice, only.empty() ? std::wstring(L"stats: no process runs a simulated device clock")
                                             : L"stats: no process runs a clock for device '" + only + L"'");
    return kOk;
}

int Run(Args& args) {
    if (args.done()) return Usage(L"no command");
    std::wstring command = args.next();
    if (IsHelp(command) || command == L"help") {
        if (!args.done() && args.peek() == L"set")
            Out(kSetHelp);
        else
            Out(kHelp);
        return kOk;
    }
    for (const std::wstring& a : args.items)
        if (IsHelp(a)) {
            Out(command == L"set" || command == L"plug" ? std::wstring(kHelp) + L"\n" + kSetHelp : kHelp);
            return kOk;
        }
    struct Command {
        const wchar_t* name;
        int (*run)(Args& args);
    };
    static constexpr Command kCommands[] = {
        {L"install", Install}, {L"uninstall", Uninstall}, {L"plug", Plug},
        {L"unplug", Unplug},   {L"list", List},           {L"show", Show},
        {L"set", Set},         {L"fault", Fault},         {L"stats", Stats},
    };
    for (const Command& c : kCommands)
        if (command == c.name) return c.run(args);
    return Usage(L"unknown command '" + command + L"'");
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    Args args;
    for (int i = 1; i < argc; ++i) args.items.push_back(argv[i]);
    try {
        return Run(args);
    } catch (...) {
        return Error(kFailed, L"out of memory");
    }
}
