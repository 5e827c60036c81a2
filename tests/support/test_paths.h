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

}  // namespace krt::test
