// What the settings watcher decides when the settings program announces new
// settings: which of the driver's values changed, and whether they may be
// applied at once or need new buffers (and so a reset by the host).
#pragma once

#include "shared/settings_store.h"

#include <cstdint>

namespace krt {

// Bits of a change set.
enum ChangeBits : uint16_t {
    kChangeBufferSize = 0x01,
    kChangeRateLock = 0x02,
    kChangeDropOutNotify = 0x04,
    kChangeSampleRate = 0x08,
    kChangeDevice = 0x10,
    // Changes that need new buffers while buffers exist.
    kChangesNeedingReset = kChangeBufferSize | kChangeSampleRate | kChangeDevice,
};

// The driver's current values that the stored settings are compared with.
struct AppliedSettings {
    uint32_t bufferSetting;
    bool rateLocked;
    bool notifyDropOut;
    uint32_t sampleRate;
};

// Compares what ReadSettings delivered with the driver's values. Only values
// whose `valid` bit is set take part: an unread field holds nothing to compare.
// `otherDeviceSelected` says that the stored device is present and is not the
// one selected now.
uint16_t ComputeChangeSet(const DriverSettings& stored, const AppliedSettings& current, bool otherDeviceSelected);

}  // namespace krt
