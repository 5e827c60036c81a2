// The command line that starts the driver-update program for one device.
#pragma once

#include <cstddef>

namespace krt {

constexpr size_t kProgramPathCapacity = 256;
constexpr size_t kCommandLineCapacity = 512;

// Builds  "<dir>krtupdate.exe" "<dir>krtaudio.inf" "<hardware ID>"  into
// `line` (kCommandLineCapacity bytes). `installDir` ends with a backslash.
//
// Returns false, leaving `line` empty, when the line would not come out as
// exactly those three arguments: a part holds a double quote, the hardware ID
// ends with a backslash (which would escape its closing quote), the directory
// or ID is empty, or the result does not fit.
bool BuildUpdateCommandLine(const char* installDir, const char* hardwareId, char* line);

// The installation directory taken from the setup value "InstallPath", into
// `directory` (`capacity` code units), ending in a backslash (added when the
// value lacks one, since file names are appended directly). The update
// program runs with system rights, so only an absolute path is taken: a
// drive letter with its root ("C:\...") or a UNC path ("\\server\share\...").
// False, with `directory` empty, for anything relative to the installer's
// current drive or directory ("KORU\", "\KORU\", "C:KORU\") or a result
// that does not fit.
bool InstallDirectoryFrom(const wchar_t* value, wchar_t* directory, size_t capacity);

}  // namespace krt
