#include "wav_file.h"

#include <windows.h>

#include "shared/win_raii.h"

namespace krt::host {

namespace {

void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::array<uint8_t, 44> WavHeader(uint32_t rate, uint16_t channels, uint32_t dataBytes) {
    std::array<uint8_t, 44> h{};
    const uint16_t blockAlign = static_cast<uint16_t>(channels * 2);
    memcpy(&h[0], "RIFF", 4);
    Put32(&h[4], 36 + dataBytes);
    memcpy(&h[8], "WAVE", 4);
    memcpy(&h[12], "fmt ", 4);
    Put32(&h[16], 16);  // PCM format chunk size
    Put16(&h[20], 1);   // WAVE_FORMAT_PCM
    Put16(&h[22], channels);
    Put32(&h[24], rate);
    Put32(&h[28], rate * blockAlign);
    Put16(&h[32], blockAlign);
    Put16(&h[34], 16);
    memcpy(&h[36], "data", 4);
    Put32(&h[40], dataBytes);
    return h;
}

bool WriteWav(const std::wstring& path, uint32_t rate, uint16_t channels, const int16_t* interleaved, size_t frames) {
    const unsigned long long bytes = static_cast<unsigned long long>(frames) * channels * 2;
    if (channels == 0 || bytes > 0xFFFFFFFFull - 36) return false;
    krt::UniqueHandle file(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return false;
    auto header = WavHeader(rate, channels, static_cast<uint32_t>(bytes));
    DWORD written = 0;
    if (!WriteFile(file.get(), header.data(), static_cast<DWORD>(header.size()), &written, nullptr) ||
        written != header.size())
        return false;
    const char* p = reinterpret_cast<const char*>(interleaved);
    unsigned long long left = bytes;
    while (left > 0) {
        DWORD chunk = static_cast<DWORD>(left > (1u << 20) ? (1u << 20) : left);
        if (!WriteFile(file.get(), p, chunk, &written, nullptr) || written != chunk) return false;
        p += chunk;
        left -= chunk;
    }
    return true;
}

}  // namespace krt::host
