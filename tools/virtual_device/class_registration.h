// Internal: putting krtvdev.dll in place of the system's device enumerator
// class, in both registry views, and putting the original back.
#pragma once

#include <string>

namespace krt::vdev {

// dll64 / dll32: full Windows paths of the server for each view; an empty one
// leaves that view as it is. The original registration of each view is saved
// the first time it is replaced.
bool InstallClass(const std::wstring& dll64, const std::wstring& dll32, std::wstring* error);

// Restores what InstallClass saved. A view that was never replaced is left
// alone; true when nothing is left pointing at the simulator.
bool UninstallClass(std::wstring* error);

// The server the enumerator class points at in one view ("" when unset).
std::wstring RegisteredServer(bool view64);

// True when the file is a DLL for x86-64 (view64) or i386.
bool IsDllForView(const std::wstring& path, bool view64);

}  // namespace krt::vdev
