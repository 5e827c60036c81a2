/*
 * Charges the processor time of this process's threads to the modules their start addresses lie
 * in. Sample walks a snapshot of the threads and keeps one record per thread with a baseline and a
 * latest reading; ByModule and ComponentMs only sum the differences between the two. A thread's
 * module is settled when it is first seen, so later samples just move its latest reading. Sample
 * has to run before the measured work and again after it, because the sums reach up to the last
 * sample and not to the moment of asking.
 */
#include "thread_cpu.h"

#include "cli_args.h"

#include <tlhelp32.h>

#include <algorithm>
#include <cwctype>

namespace krt::host {

namespace {

// ThreadQuerySetWin32StartAddress: the address the thread was created with
// (CreateThread's routine), not the system's common entry thunk.
constexpr ULONG kThreadQuerySetWin32StartAddress = 9;
using NtQueryInformationThreadFn = LONG(WINAPI*)(HANDLE, ULONG, void*, ULONG, ULONG*);

// The lookup happens on the first call and its result is kept, a null one included; Sample then
// counts each new thread as unreadable.
NtQueryInformationThreadFn QueryThread() {
    static const NtQueryInformationThreadFn fn = [] {
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        return ntdll != nullptr ? reinterpret_cast<NtQueryInformationThreadFn>(
                                      reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationThread")))
                                : nullptr;
    }();
    return fn;
}

// Lower-cases the name so that comparisons ignore case, as Windows file names do:
// "C:\Audio\Drv.DLL" gives "drv.dll". A path ending in a slash gives an empty name.
std::wstring FileName(const std::wstring& path) {
    size_t slash = path.find_last_of(L"\\/");
    std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    for (auto& c : name) c = static_cast<wchar_t>(std::towlower(c));
    return name;
}

// Joins the two halves into one count of 100 ns units: high 1 and low 5 give 4294967301.
uint64_t Ticks(const FILETIME& f) { return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime; }

// The module holding `address`, as a path; empty when none does.
std::wstring ModuleAt(const void* address) {
    HMODULE module = nullptr;
    // The first flag makes the call read its second argument as an address instead of a name; the
    // other takes no reference, so there is nothing to free afterwards.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module) ||
        module == nullptr)
        return std::wstring();
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
    // A result of MAX_PATH means the path was cut short; it is dropped, as its file name could not
    // be matched.
    return n > 0 && n < MAX_PATH ? std::wstring(path, n) : std::wstring();
}

std::wstring OwnPath() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return n > 0 && n < MAX_PATH ? std::wstring(path, n) : std::wstring();
}

}  // namespace

const char* ComponentName(Component c) {
    switch (c) {
        case Component::Driver:
            return "driver";
        case Component::Device:
            return "device";
        case Component::Host:
            return "host";
        default:
            return "other";
    }
}

Component Classify(const std::wstring& modulePath, const std::wstring& driverModule, const std::wstring& hostModule) {
    const std::wstring name = FileName(modulePath);
    if (name.empty()) return Component::Other;
    // Tested first, so a driver registered as krtvdev.dll itself counts as the driver and not as
    // the device.
    if (!driverModule.empty() && name == FileName(driverModule)) return Component::Driver;
    if (name == L"krtvdev.dll") return Component::Device;
    if (!hostModule.empty() && name == FileName(hostModule)) return Component::Host;
    return Component::Other;
}

ThreadCpu::ThreadCpu(std::wstring driverModule) : driverModule_(std::move(driverModule)), hostModule_(OwnPath()) {}

void ThreadCpu::Sample() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    // Leaves baselineTaken_ as it was: if the very first snapshot fails, the next one that
    // succeeds sets the baseline.
    if (snap == INVALID_HANDLE_VALUE) return;
    const DWORD pid = GetCurrentProcessId();
    THREADENTRY32 te{};
    te.dwSize = sizeof te;
    for (BOOL more = Thread32First(snap, &te); more; more = Thread32Next(snap, &te)) {
        // A thread snapshot covers the whole system whatever process id is passed, hence this
        // filter.
        if (te.th32OwnerProcessID != pid) continue;
        HANDLE h = OpenThread(THREAD_QUERY_INFORMATION, FALSE, te.th32ThreadID);
        // The thread may have ended since the snapshot; a record it already has keeps its last
        // reading.
        if (h == nullptr) continue;
        FILETIME created, exited, kernel, user;
        if (!GetThreadTimes(h, &created, &exited, &kernel, &user)) {
            CloseHandle(h);
            continue;
        }
        const uint64_t cpu = Ticks(kernel) + Ticks(user);
        auto it = std::find_if(threads_.begin(), threads_.end(),
                               [&](const Seen& s) { return s.id == te.th32ThreadID && s.created == Ticks(created); });
        if (it == threads_.end()) {
            Seen s;
            s.id = te.th32ThreadID;
            s.created = Ticks(created);
            // A thread first seen after the baseline started within the run:
            // all its time is the run's.
            s.baseline = baselineTaken_ ? 0 : cpu;
            void* start = nullptr;
            NtQueryInformationThreadFn query = QueryThread();
            if (query == nullptr || query(h, kThreadQuerySetWin32StartAddress, &start, sizeof start, nullptr) != 0) {
                ++unreadable_;
                start = nullptr;
            }
            s.module = start != nullptr ? ModuleAt(start) : std::wstring();
            s.component = Classify(s.module, driverModule_, hostModule_);
            threads_.push_back(std::move(s));
            it = threads_.end() - 1;
        }
        // Keeps last from falling below baseline, since the unsigned subtraction in the sums would
        // otherwise wrap to a huge time.
        it->last = std::max(cpu, it->baseline);
        CloseHandle(h);
    }
    CloseHandle(snap);
    // Set only after the walk, so that every thread recorded in the first pass gets its own time
    // so far as baseline instead of 0.
    baselineTaken_ = true;
}

std::vector<ModuleCpu> ThreadCpu::ByModule() const {
    std::vector<ModuleCpu> out;
    for (const auto& t : threads_) {
        std::string name = t.module.empty() ? std::string("(unknown)") : Narrow(FileName(t.module));
        // Rows are keyed by file name alone, so modules of the same name in different folders
        // share one.
        auto it = std::find_if(out.begin(), out.end(), [&](const ModuleCpu& m) { return m.module == name; });
        if (it == out.end()) {
            out.push_back(ModuleCpu{name, t.component, 0, 0});
            it = out.end() - 1;
        }
        ++it->threads;
        // 10000 units of 100 ns make a millisecond: a difference of 25000 adds 2.5 ms.
        it->ms += static_cast<double>(t.last - t.baseline) / 10000.0;
    }
    std::sort(out.begin(), out.end(), [](const ModuleCpu& a, const ModuleCpu& b) { return a.ms > b.ms; });
    return out;
}

double ThreadCpu::ComponentMs(Component c) const {
    double ms = 0;
    for (const auto& t : threads_) {
        if (t.component == c) ms += static_cast<double>(t.last - t.baseline) / 10000.0;
    }
    return ms;
}

}  // namespace krt::host
