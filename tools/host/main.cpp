// krthost: a command-line ASIO host that lists, inspects, streams, verifies
// and measures drivers.
#include "cli_args.h"
#include "crash_guard.h"
#include "tools/asio_host/driver_registry.h"
#include "verbs.h"

#include "shared/win_raii.h"

#include <cstdio>

int wmain(int argc, wchar_t** argv) {
    using namespace krt::host;
    Options options;
    std::string error;
    if (!ParseArgs(argc, argv, &options, &error)) {
        fprintf(stderr, "krthost: %s\n\n%s", error.c_str(), UsageText(argc > 1 ? argv[1] : L""));
        return kExitUsage;
    }
    if (options.help) {
        fputs(UsageText(options.verb), stdout);
        return kExitOk;
    }
    InstallCrashGuard();
    // Hosts run their driver in a single-threaded apartment on their main thread.
    krt::ScopedComInit com(COINIT_APARTMENTTHREADED);
    if (!com.ok()) {
        fprintf(stderr, "krthost: COM could not be initialised (0x%08lx)\n", static_cast<unsigned long>(com.result()));
        return kExitFailure;
    }
    if (options.verb == L"list") return VerbList(options);
    if (options.verb == L"info") return VerbInfo(options);
    if (options.verb == L"run") return VerbRun(options);
    if (options.verb == L"stress") return VerbStress(options);
    return VerbBench(options);
}
