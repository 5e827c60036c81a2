// Where a test finds the binaries it drives: they sit beside the test
// executable in the architecture's output folder.
#pragma once

#include <string>

namespace krt::test {

// Full path of the folder holding the running test executable, with a
// trailing backslash.
std::wstring BinDir();

// BinDir() + file.
std::wstring BinPath(const wchar_t* file);

// Factor on the time a test gives another process to start or end: above 1
// where 32-bit programs run on an emulated CPU (KRT_TIME_SCALE, set by the
// build for such runs). Never below 1.
unsigned TimeScale();

}  // namespace krt::test
