/*
 * Reads 16-bit stereo PCM WAV files into memory and writes them as a stream. LoadWav takes in the
 * whole file, walks its RIFF chunks and returns at the first data chunk, which must follow a
 * format chunk. WavWriter puts out a header with zero sizes, appends samples while counting bytes,
 * and fills in the sizes on Close.
 */
#include "tools/virtual_device/wav_file.h"

#include <cstring>

namespace krt::vdev {

namespace {

// Bytes are little-endian: 44 AC 00 00 gives 0xAC44, or 44100. The top byte is cast first because
// shifting it as a promoted int could reach the sign bit.
uint32_t U32(const uint8_t* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24); }
uint16_t U16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

bool Fail(std::wstring* error, const wchar_t* message) {
    if (error != nullptr) *error = message;
    return false;
}

// 12 bytes of RIFF header, 24 of format chunk and 8 of data chunk header.
constexpr size_t kHeaderBytes = 44;

}  // namespace

bool LoadWav(const std::wstring& path, std::vector<int16_t>* samples, DWORD* rate, std::wstring* error,
             size_t maxFrames) {
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file) return Fail(error, L"cannot open the WAV file");
    LARGE_INTEGER size;
    // 12 bytes are needed for the RIFF and WAVE tags checked below; the 1 GiB cap keeps the size
    // within ReadFile's DWORD count.
    if (!GetFileSizeEx(file.get(), &size) || size.QuadPart < 12 || size.QuadPart > (1LL << 30))
        return Fail(error, L"not a WAV file of a usable size");
    std::vector<uint8_t> bytes(static_cast<size_t>(size.QuadPart));
    DWORD got = 0;
    if (!ReadFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr) || got != bytes.size())
        return Fail(error, L"cannot read the WAV file");
    if (std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        return Fail(error, L"not a RIFF WAVE file");
    bool haveFormat = false;
    size_t pos = 12;
    while (pos + 8 <= bytes.size()) {
        const uint8_t* chunk = bytes.data() + pos;
        uint32_t len = U32(chunk + 4);
        size_t body = pos + 8;
        // The loop condition guarantees body <= size, so the subtraction cannot wrap, whereas body
        // + len could with a 32-bit size_t.
        if (len > bytes.size() - body) return Fail(error, L"a WAV chunk runs past the end of the file");
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (len < 16) return Fail(error, L"WAV format chunk too short");
            const uint8_t* f = bytes.data() + body;
            uint16_t tag = U16(f);
            bool pcm = tag == 1;
            if (tag == 0xFFFE && len >= 40) pcm = U16(f + 24) == 1;  // subformat GUID begins with the PCM tag
            // Two channels, 16 bits per sample and 4 bytes per frame; the copy below relies on
            // this layout.
            if (!pcm || U16(f + 2) != 2 || U16(f + 14) != 16 || U16(f + 12) != 4)
                return Fail(error, L"the WAV file is not 16-bit stereo PCM");
            *rate = U32(f + 4);
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!haveFormat) return Fail(error, L"WAV data before its format");
            // A trailing partial frame is dropped: 10 bytes give 2 frames.
            size_t frames = len / 4;
            if (frames > maxFrames) frames = maxFrames;
            if (frames == 0) return Fail(error, L"the WAV file holds no audio");
            samples->resize(frames * 2);
            std::memcpy(samples->data(), bytes.data() + body, frames * 4);
            return true;
        }
        // Chunks are padded to even length: a 5-byte body advances pos by 8 + 5 + 1 = 14.
        pos = body + len + (len & 1);
    }
    return Fail(error, L"the WAV file has no data chunk");
}

bool WavWriter::Open(const std::wstring& path, DWORD rate) {
    // Completes the header of a file still open before its handle is replaced.
    Close();
    file_.reset(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, 0, nullptr));
    if (!file_) return false;
    uint8_t h[kHeaderBytes] = {};
    std::memcpy(h, "RIFF", 4);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    Put32(h + 16, 16);
    Put16(h + 20, 1);
    Put16(h + 22, 2);
    Put32(h + 24, rate);
    // Bytes per second: 48000 frames of 4 bytes make 192000.
    Put32(h + 28, rate * 4);
    Put16(h + 32, 4);
    Put16(h + 34, 16);
    std::memcpy(h + 36, "data", 4);
    DWORD done = 0;
    dataBytes_ = 0;
    if (!WriteFile(file_.get(), h, kHeaderBytes, &done, nullptr)) {
        file_.reset();
        return false;
    }
    return true;
}

bool WavWriter::Write(const int16_t* samples, size_t frames) {
    // Writing zero frames just reports whether a file is open.
    if (!file_ || frames == 0) return static_cast<bool>(file_);
    // RIFF sizes are 32-bit: stop growing the file before they overflow.
    if (dataBytes_ + frames * 4 > 0xFFFFFFFFull - kHeaderBytes) return false;
    DWORD done = 0;
    if (!WriteFile(file_.get(), samples, static_cast<DWORD>(frames * 4), &done, nullptr)) return false;
    dataBytes_ += done;
    return true;
}

void WavWriter::Close() {
    if (!file_) return;
    uint8_t v[4];
    DWORD done = 0;
    // The RIFF size leaves out its own tag and size field: 100 frames are 400 data bytes, so 436
    // goes at offset 4 and 400 at offset 40.
    Put32(v, static_cast<uint32_t>(dataBytes_ + kHeaderBytes - 8));
    SetFilePointer(file_.get(), 4, nullptr, FILE_BEGIN);
    WriteFile(file_.get(), v, 4, &done, nullptr);
    Put32(v, static_cast<uint32_t>(dataBytes_));
    SetFilePointer(file_.get(), 40, nullptr, FILE_BEGIN);
    WriteFile(file_.get(), v, 4, &done, nullptr);
    // An empty handle makes a repeated Close, including the destructor's, do nothing.
    file_.reset();
}

}  // namespace krt::vdev
