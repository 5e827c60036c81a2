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

}  // namespace krt
