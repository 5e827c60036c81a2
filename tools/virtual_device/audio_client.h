// Internal: the pure rules of the simulated audio client, for tests.
#pragma once

#include "tools/virtual_device/vdev.h"

#include <audioclient.h>
#include <mmreg.h>

#include <cstdint>

namespace krt::vdev {

// Two-channel 16-bit integer PCM at one of the device's rates.
bool IsDeviceFormat(const WAVEFORMATEX* format, const DeviceConfig& config);

// Buffer frames for an exclusive-mode period at a rate, by the rounding rule;
// 0 when the rule is NotAligned and the period holds no whole number of
// frames. *aligned receives the next whole number of frames.
uint32_t FramesForPeriod(REFERENCE_TIME period, DWORD rate, Rounding rounding, uint32_t* aligned);

}  // namespace krt::vdev
