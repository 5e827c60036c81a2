// Internal: 16-bit stereo PCM WAV files for the capture source and the
// render sink. Files are outside input: every chunk size is checked.
#pragma once

#include "shared/win_raii.h"

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace krt::vdev {

// Reads a 16-bit two-channel PCM WAV file (WAVE_FORMAT_PCM or EXTENSIBLE with
// the PCM subformat) into interleaved samples. At most `maxFrames` frames are
// kept. False with a message for anything else.
bool LoadWav(const std::wstring& path, std::vector<int16_t>* samples, DWORD* rate, std::wstring* error,
             size_t maxFrames = 48000 * 600);

// Writes a 16-bit two-channel PCM WAV file; the header's sizes are fixed up
// when the writer is closed.
class WavWriter {
public:
    WavWriter() = default;
    ~WavWriter() { Close(); }
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;

    bool Open(const std::wstring& path, DWORD rate);
    bool Write(const int16_t* samples, size_t frames);
    void Close();
    bool IsOpen() const { return static_cast<bool>(file_); }

private:
    UniqueHandle file_;
    uint64_t dataBytes_ = 0;
};

}  // namespace krt::vdev
