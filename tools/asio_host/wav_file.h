// Standard PCM WAV files: 16-bit little-endian samples.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace krt::host {

// The 44-byte RIFF/WAVE header for `dataBytes` bytes of 16-bit PCM.
std::array<uint8_t, 44> WavHeader(uint32_t rate, uint16_t channels, uint32_t dataBytes);

// Writes interleaved 16-bit samples (`frames` x `channels`). False when the
// file cannot be written or would exceed the format's 4 GiB limit.
bool WriteWav(const std::wstring& path, uint32_t rate, uint16_t channels, const int16_t* interleaved, size_t frames);

}  // namespace krt::host
