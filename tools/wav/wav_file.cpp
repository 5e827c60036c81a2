/*
 * Writes and reads 16-bit PCM WAV files, going through small little-endian helpers so the byte
 * layout is spelled out field by field. WavWriter puts a 44-byte header claiming zero data at the
 * front, appends samples while counting the bytes that reached the file, and patches the two size
 * fields on Close. WriteWav runs that same sequence in one call. LoadWav takes the opposite path:
 * it reads the whole file into memory, then walks its chunks until it has a format followed by
 * data.
 */
#include "tools/wav/wav_file.h"

#include <cstring>

namespace krt::wav {

namespace {

// The top byte is widened to unsigned before the shift, since a value of 0x80 or more shifted by
// 24 would not fit a signed int.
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

// The RIFF size (the file less its first 8 bytes) is 32-bit.
constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull - (kHeaderBytes - 8);

// Adds to *written even when a write fails or falls short, so the caller's count matches what is
// in the file.
bool WriteAll(HANDLE file, const void* data, uint64_t bytes, uint64_t* written) {
    const char* p = static_cast<const char*>(data);
    while (bytes > 0) {
        // WriteFile takes a 32-bit count, so the 64-bit total goes out in pieces of at most 1 MiB:
        // 2.5 MiB becomes 1, 1 and 0.5.
        const DWORD chunk = static_cast<DWORD>(bytes > (1u << 20) ? (1u << 20) : bytes);
        DWORD done = 0;
        const BOOL ok = WriteFile(file, p, chunk, &done, nullptr);
        *written += done;
        if (!ok || done != chunk) return false;
        p += chunk;
        bytes -= chunk;
    }
    return true;
}

bool WriteAt(HANDLE file, LONG offset, uint32_t value) {
    uint8_t v[4];
    Put32(v, value);
    DWORD done = 0;
    return SetFilePointer(file, offset, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
           WriteFile(file, v, 4, &done, nullptr) && done == 4;
}

}  // namespace

std::array<uint8_t, kHeaderBytes> WavHeader(uint32_t rate, uint16_t channels, uint32_t dataBytes) {
    std::array<uint8_t, kHeaderBytes> h{};
    const uint16_t blockAlign = static_cast<uint16_t>(channels * 2);
    std::memcpy(&h[0], "RIFF", 4);
    Put32(&h[4], static_cast<uint32_t>(kHeaderBytes - 8) + dataBytes);
    std::memcpy(&h[8], "WAVE", 4);
    std::memcpy(&h[12], "fmt ", 4);
    Put32(&h[16], 16);  // PCM format chunk size
    Put16(&h[20], 1);   // WAVE_FORMAT_PCM
    Put16(&h[22], channels);
    Put32(&h[24], rate);
    // Bytes per second: 48000 Hz stereo has a block of 4 bytes, giving 192000.
    Put32(&h[28], rate * blockAlign);
    Put16(&h[32], blockAlign);
    Put16(&h[34], 16);
    std::memcpy(&h[36], "data", 4);
    Put32(&h[40], dataBytes);
    return h;
}

bool WavWriter::Open(const std::wstring& path, uint32_t rate, uint16_t channels) {
    Close();
    if (channels == 0) return false;
    file_.reset(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                            nullptr));
    if (!file_) return false;
    channels_ = channels;
    dataBytes_ = 0;
    const auto header = WavHeader(rate, channels, 0);
    // Counted apart from dataBytes_, which must hold sample bytes only.
    uint64_t written = 0;
    if (!WriteAll(file_.get(), header.data(), header.size(), &written)) {
        file_.reset();
        return false;
    }
    return true;
}

bool WavWriter::Write(const int16_t* samples, size_t frames) {
    // Zero frames succeeds on an open file without touching samples.
    if (!file_ || frames == 0) return static_cast<bool>(file_);
    const uint64_t bytes = static_cast<uint64_t>(frames) * channels_ * 2;
    // Stop growing the file before its sizes overflow.
    if (bytes > kMaxDataBytes - dataBytes_) return false;
    return WriteAll(file_.get(), samples, bytes, &dataBytes_);
}

bool WavWriter::Close() {
    if (!file_) return true;
    // Offsets 4 and 40 are the RIFF and data sizes in WavHeader's layout. After a partial write
    // they still describe the bytes that arrived.
    const bool ok = WriteAt(file_.get(), 4, static_cast<uint32_t>(dataBytes_ + kHeaderBytes - 8)) &&
                    WriteAt(file_.get(), 40, static_cast<uint32_t>(dataBytes_));
    file_.reset();
    return ok;
}

bool WriteWav(const std::wstring& path, uint32_t rate, uint16_t channels, const int16_t* interleaved, size_t frames) {
    // Checked before Open, whose CREATE_ALWAYS would already have emptied an existing file.
    if (channels == 0 || static_cast<unsigned long long>(frames) * channels * 2 > kMaxDataBytes) return false;
    WavWriter writer;
    if (!writer.Open(path, rate, channels)) return false;
    const bool wrote = writer.Write(interleaved, frames);
    // Close comes first so that the sizes are patched even when the samples were not all written.
    return writer.Close() && wrote;
}

bool LoadWav(const std::wstring& path, std::vector<int16_t>* samples, DWORD* rate, std::wstring* error,
             size_t maxFrames) {
    UniqueHandle file(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file) return Fail(error, L"cannot open the WAV file");
    LARGE_INTEGER size;
    // 12 bytes is the RIFF header alone; the 1 GiB cap keeps the size within ReadFile's 32-bit
    // count.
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
        // The loop condition guarantees body is not past the end, so this subtraction cannot wrap.
        if (len > bytes.size() - body) return Fail(error, L"a WAV chunk runs past the end of the file");
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (len < 16) return Fail(error, L"WAV format chunk too short");
            const uint8_t* f = bytes.data() + body;
            uint16_t tag = U16(f);
            bool pcm = tag == 1;
            if (tag == 0xFFFE && len >= 40) pcm = U16(f + 24) == 1;  // subformat GUID begins with the PCM tag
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
        // Chunks are padded to even length: a 5-byte body advances pos by 6.
        pos = body + len + (len & 1);
    }
    return Fail(error, L"the WAV file has no data chunk");
}

}  // namespace krt::wav
