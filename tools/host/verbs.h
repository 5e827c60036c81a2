#pragma once

#include "cli_args.h"

namespace krt::host {

int VerbList(const Options& o);
int VerbInfo(const Options& o);
int VerbRun(const Options& o);
int VerbBench(const Options& o);
int VerbStress(const Options& o);

// Resolves --driver against the registry; prints the reason when it fails.
const DriverEntry* ResolveDriver(const std::vector<DriverEntry>& drivers, const Options& o);

}  // namespace krt::host
