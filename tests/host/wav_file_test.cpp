// The one WAV writer: the bytes of a small file, written at once (krthost's
// recordings) and as samples come (the simulated device's render sink).
#include "tools/wav/wav_file.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using namespace krt::wav;

// Three stereo frames at 44100 Hz, and the file they make.
const int16_t kSamples[] = {1, -1, 0x1234, -32768, 32767, 0};
// (sizeof counts the literal's closing zero.)
const char kFile[] =
    "RIFF"
    "\x30\0\0\0"  // 48 bytes follow
    "WAVE"
    "fmt "
    "\x10\0\0\0"      // 16 bytes of format:
    "\x01\0"          // PCM,
    "\x02\0"          // two channels,
    "\x44\xAC\0\0"    // 44100 Hz,
    "\x10\xB1\x02\0"  // 176400 bytes a second,
    "\x04\0"          // 4 bytes a frame,
    "\x10\0"          // 16 bits a sample
    "data"
    "\x0C\0\0\0"  // 12 bytes of samples
    "\x01\0\xFF\xFF\x34\x12\x00\x80\xFF\x7F\0\0";

std::wstring TempPath(const wchar_t* name) {
    wchar_t dir[MAX_PATH];
    GetTempPathW(MAX_PATH, dir);
    return std::wstring(dir) + name;
}

std::vector<uint8_t> ReadBytes(const std::wstring& path) {
    std::ifstream in(path.c_str(), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(WavFile, SmallFileBytesAreFixed) {
    const std::vector<uint8_t> expected(kFile, kFile + sizeof kFile - 1);
    const std::wstring once = TempPath(L"krt_wav_once_test.wav");
    ASSERT_TRUE(WriteWav(once, 44100, 2, kSamples, 3));
    EXPECT_EQ(expected, ReadBytes(once));

    const std::wstring streamed = TempPath(L"krt_wav_streamed_test.wav");
    {
        WavWriter w;
        ASSERT_TRUE(w.Open(streamed, 44100));
        ASSERT_TRUE(w.Write(kSamples, 1));
        ASSERT_TRUE(w.Write(kSamples + 2, 0));
        ASSERT_TRUE(w.Write(kSamples + 2, 2));
        EXPECT_TRUE(w.Close());
        EXPECT_FALSE(w.IsOpen());
    }
    EXPECT_EQ(expected, ReadBytes(streamed));

    std::vector<int16_t> read;
    DWORD rate = 0;
    std::wstring error;
    ASSERT_TRUE(LoadWav(streamed, &read, &rate, &error));
    EXPECT_EQ(44100u, rate);
    EXPECT_EQ(std::vector<int16_t>(std::begin(kSamples), std::end(kSamples)), read);
    DeleteFileW(once.c_str());
    DeleteFileW(streamed.c_str());
}

TEST(WavFile, RefusesWhatTheFormatCannotHold) {
    const std::wstring path = TempPath(L"krt_wav_refused_test.wav");
    DeleteFileW(path.c_str());
    EXPECT_FALSE(WriteWav(path, 48000, 0, kSamples, 3));
    // Past 4 GiB of samples the sizes overflow: refused before a file is made.
    EXPECT_FALSE(WriteWav(path, 48000, 2, kSamples, size_t{0x40000000}));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(path.c_str()));
    WavWriter w;
    EXPECT_FALSE(w.Open(path, 48000, 0));
    EXPECT_FALSE(w.Write(kSamples, 1));  // not open
}

}  // namespace
