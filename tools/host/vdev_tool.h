// The simulated device's tool (krtvdev.exe) as krthost's verbs start it:
// found beside this program, started without a window and without waiting.
#pragma once

#include "shared/process_start.h"

#include <string>

namespace krt::host {

// The tool `name` beside this program.
std::wstring ToolBesideThisProgram(const wchar_t* name);

// Starts the tool `exe` with `args`, without waiting.
krt::StartedProcess StartTool(const std::wstring& exe, const std::wstring& args);

}  // namespace krt::host
