// Compiled in a component's include context with one header named by the
// build (see CMakeLists.txt): whether it compiles is the answer.
#include KRT_PROBE_HEADER

int IncludeProbe() { return 0; }
