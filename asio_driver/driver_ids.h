// The driver's identity as hosts and the registry see it.
#pragma once

#include "shared/product.h"

#include <windows.h>

namespace krt {

// {3D7B1E06-92A4-4c5e-B8F1-6E20A9C47D35}. Hosts also ask for the driver
// interface by this identifier.
inline constexpr CLSID CLSID_KRASIO = {0x3d7b1e06, 0x92a4, 0x4c5e, {0xb8, 0xf1, 0x6e, 0x20, 0xa9, 0xc4, 0x7d, 0x35}};

inline constexpr long kDriverVersion = 1;

}  // namespace krt
