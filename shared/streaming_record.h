// What a streaming driver tells the settings program about the buffer it
// streams: the host chooses the length, and the settings program, which only
// knows the user's preferred one, cannot learn it any other way.
//
// While a driver instance streams it keeps a small record in a volatile
// subkey of the settings key: the host's buffer frames, the host's sample
// rate and who wrote it (process id and a token of the writing instance).
// With several instances the last start wins, as with the streaming event; a
// stop removes the record only when it is still its own. The subkey is
// volatile so that nothing of it survives a logoff or a restart, and it holds
// none of the five settings values, which the settings store reads and writes
// by name.
#pragma once

#include "shared/product.h"

#include <windows.h>

#include <cstdint>

namespace krt {

// Below kSettingsKeyPath (shared/product.h).
inline constexpr wchar_t kStreamingSubkey[] = L"Streaming";

// Value names, all REG_DWORD, in the order the writer stores them.
inline constexpr wchar_t kStreamingProcessValue[] = L"process_id";
inline constexpr wchar_t kStreamingInstanceValue[] = L"instance";
inline constexpr wchar_t kStreamingFramesValue[] = L"buffer_frames";
inline constexpr wchar_t kStreamingRateValue[] = L"sampling_rate";

// Who wrote a record: one driver instance.
struct StreamingWriter {
    uint32_t process = 0;
    uint32_t instance = 0;
};

// A new identity for a driver instance of this process; no two calls in one
// process give the same.
StreamingWriter NewStreamingWriter();

// The length in use as the settings program may show it.
struct StreamingInUse {
    uint32_t frames = 0;  // the host's buffer, per channel and half
    uint32_t rate = 0;    // Hz
};

// The longest buffer a record may name, in tenths of a millisecond: anything
// longer is not a buffer any driver of this system streams.
inline constexpr uint32_t kLongestInUseTenths = 200;

// Whether a record's numbers describe a buffer this system can stream: one of
// the two rates, and from 1 frame to kLongestInUseTenths at that rate.
bool IsPlausibleInUse(uint32_t frames, uint32_t rate);

// Driver, in start once its streams run: replaces whatever record there is by
// this writer's. The settings key must exist (it is never made here, so that
// it is never made volatile); false when it does not or a value could not be
// stored.
bool PublishStreaming(const StreamingWriter& writer, uint32_t frames, uint32_t rate);

// Driver, when it stops: removes the record if `writer` wrote it. True when
// a record was removed; another writer's record, or none, is left alone.
bool WithdrawStreaming(const StreamingWriter& writer);

// Settings program: the length in use, from the record. False ("nothing
// known") when there is no record, when any value is missing, not a 4-byte
// REG_DWORD or not plausible, or when its writer's process has ended; `out`
// is then untouched.
bool ReadStreaming(StreamingInUse& out);

}  // namespace krt
