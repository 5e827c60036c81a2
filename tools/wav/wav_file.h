// Standard PCM WAV files of 16-bit little-endian samples, written and read the
// one way every tool of the project does. Files read are outside input: every
// chunk size is checked.
#pragma once

#include "shared/win_raii.h"

#include <windows.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace krt::wav {

constexpr size_t kHeaderBytes = 44;

// The RIFF/WAVE header for `dataBytes` bytes of 16-bit PCM.
std::array<uint8_t, kHeaderBytes> WavHeader(uint32_t rate, uint16_t channels, uint32_t dataBytes);

// Writes a file as its samples come: the header's sizes are those of an empty
// file until the writer is closed, which writes the real ones.
class WavWriter {
public:
    WavWriter() = default;
    ~WavWriter() { Close(); }
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    bool Open(const std::wstring& path, uint32_t rate, uint16_t channels = 2);
    // Interleaved samples, `frames` x the channels. False when they could not
    // all be written or the file would pass the format's 4 GiB limit.
    bool Write(const int16_t* samples, size_t frames);
    // False when the sizes could not be written.
    bool Close();
    bool IsOpen() const { return static_cast<bool>(file_); }

private:
    UniqueHandle file_;
    uint16_t channels_ = 2;
    uint64_t dataBytes_ = 0;
};

// Writes interleaved 16-bit samples (`frames` x `channels`) at once. False
// when the file cannot be written or would exceed the format's 4 GiB limit.
bool WriteWav(const std::wstring& path, uint32_t rate, uint16_t channels, const int16_t* interleaved, size_t frames);

// Reads a 16-bit two-channel PCM WAV file (WAVE_FORMAT_PCM or EXTENSIBLE with
// the PCM subformat) into interleaved samples. At most `maxFrames` frames are
// kept. False with a message for anything else.
bool LoadWav(const std::wstring& path, std::vector<int16_t>* samples, DWORD* rate, std::wstring* error,
             size_t maxFrames = size_t{48000} * 600);

}  // namespace krt::wav
