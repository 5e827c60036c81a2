// Where a run's processor time goes: every thread of this process is
// attributed to the module that holds its start address (the driver's DLL,
// the simulated device, krthost itself, or a system module), and its time is
// followed from one sample to the next, so that a thread that ends between
// samples (a driver instance released at a reset) still counts up to its
// last sample.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace krt::host {

enum class Component { Driver, Device, Host, Other };
const char* ComponentName(Component c);  // "driver", "device", "host", "other"

// The component a module belongs to, by its file name: `driverModule` is the
// path the driver is registered with; the simulated device is krtvdev.dll;
// the host is this program's own file.
Component Classify(const std::wstring& modulePath, const std::wstring& driverModule, const std::wstring& hostModule);

// Time attributed to one module over a run.
struct ModuleCpu {
    std::string module;  // file name, or "(unknown)" when the start address lies in no module
    Component component = Component::Other;
    unsigned threads = 0;
    double ms = 0;
};

class ThreadCpu {
public:
    explicit ThreadCpu(std::wstring driverModule);

    // Reads every thread's times now. The first call sets the baseline:
    // time spent before it is not counted.
    void Sample();

    // Time per module since the baseline, and per component.
    std::vector<ModuleCpu> ByModule() const;
    double ComponentMs(Component c) const;
    // Threads whose start address could not be read (the platform refused).
    unsigned unreadable() const { return unreadable_; }

private:
    struct Seen {
        DWORD id = 0;
        uint64_t created = 0;   // creation time: tells a reused thread id apart
        uint64_t baseline = 0;  // 100 ns units, kernel + user
        uint64_t last = 0;
        std::wstring module;
        Component component = Component::Other;
    };
    std::wstring driverModule_;
    std::wstring hostModule_;
    std::vector<Seen> threads_;
    bool baselineTaken_ = false;
    unsigned unreadable_ = 0;
};

}  // namespace krt::host
