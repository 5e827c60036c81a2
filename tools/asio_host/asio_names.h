// Names for the ASIO values a host prints.
#pragma once

#include "asio/asio.h"

#include <string>

namespace krt::host {

// "ASE_NotPresent" and so on; "error N" for a code the interface does not define.
std::string AsioErrorName(ASIOError e);
const char* SampleTypeName(ASIOSampleType t);

}  // namespace krt::host
