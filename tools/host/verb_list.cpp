#include "tools/asio_host/asio_session.h"
#include "verbs.h"

#include <cstdio>

namespace krt::host {

const DriverEntry* ResolveDriver(const std::vector<DriverEntry>& drivers, const Options& o) {
    const DriverEntry* d = FindDriver(drivers, o.driver);
    if (d == nullptr) {
        if (!o.driver.empty())
            fprintf(stderr, "krthost: no ASIO driver named '%s' is registered\n", Narrow(o.driver).c_str());
        else if (drivers.empty())
            fprintf(stderr, "krthost: no ASIO driver is registered\n");
        else
            fprintf(stderr, "krthost: several drivers are registered; choose one with --driver NAME\n");
    } else if (!d->clsidValid) {
        fprintf(stderr, "krthost: driver '%s' has no valid CLSID in the registry\n", Narrow(d->name).c_str());
        return nullptr;
    }
    return d;
}

int VerbList(const Options&) {
    auto drivers = ListAsioDrivers();
    if (drivers.empty()) {
        printf("no ASIO drivers registered\n");
        return kExitOk;
    }
    for (const auto& d : drivers) {
        printf("%s\n  CLSID   %s\n  module  %s\n", Narrow(d.name).c_str(),
               d.clsidText.empty() ? "(missing)" : Narrow(d.clsidText).c_str(),
               d.modulePath.empty() ? "(class not registered)" : Narrow(d.modulePath).c_str());
    }
    return kExitOk;
}

}  // namespace krt::host
