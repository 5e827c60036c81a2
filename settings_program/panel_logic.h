// The settings program's arithmetic and texts, free of window and registry
// calls: latency slider units, the rate table, device display names, the
// streaming status line, the length in use and the about text.
#pragma once

#include <windows.h>

#include <string>

namespace krt::panel {

// The latency slider counts half milliseconds; the stored buffer length
// counts tenths of a millisecond.
constexpr int kSliderMin = 2;   // 1.0 ms
constexpr int kSliderMax = 40;  // 20.0 ms

// The slider position that shows a stored buffer length, as the slider
// itself clamps it.
int SliderPositionFor(DWORD bufferSize);

// The buffer length a slider position stands for.
DWORD BufferSizeFor(int position);

// "Latency: 5.0 ms" for position 10.
std::wstring LatencyText(int position);

// The two rates the device page offers, in combo box order.
constexpr DWORD kRateTable[2] = {44100, 48000};

// The rate-table index of a rate read from the settings: anything but 48000
// shows as 44100.
int RateIndexForStored(DWORD rate);

// The rate-table index of an exact table rate; false for any other value.
bool RateTableIndex(DWORD rate, int* index);

// The device page's status line: "OK" from 3.0 ms up, "NG" below.
std::wstring StreamingStatusText(DWORD bufferSize);

// The same for the buffer a driver streams: "OK" when `frames` last at
// least 3.0 ms at `rate`.
std::wstring StreamingStatusTextInUse(DWORD frames, DWORD rate);

// The latency page's line on the buffer a driver streams, in two lines:
// "In use: 133 samples" and "at 44100 Hz (3.0 ms)", the duration to the
// nearest tenth of a millisecond. Empty for a rate of 0.
std::wstring LengthInUseText(DWORD frames, DWORD rate);

// A device's list text: a name that begins with a digit from 1 to 9 loses the
// leading run of digits, spaces and hyphens; any other name is kept.
std::wstring DisplayNameOf(const wchar_t* name);

// Row of the performance table for a buffer length.
unsigned PerformanceIndexFor(DWORD bufferSize);

struct BuildDate {
    int month;
    int day;
    int year;
};

// The compiler's __DATE__ ("Dec 16 2026"); all zero when it cannot be read.
BuildDate ParseBuildDate(const char* compilerDate);

struct ProgramVersion {
    int major;
    int minor;
    int patch;
    int build;
};

// The four lines of the about box.
std::wstring AboutText(const ProgramVersion& version, const BuildDate& built);

}  // namespace krt::panel
