#include "settings_program/panel_logic.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>

namespace krt::panel {

int SliderPositionFor(DWORD bufferSize) {
    DWORD position = bufferSize / 5;
    if (position < static_cast<DWORD>(kSliderMin)) return kSliderMin;
    if (position > static_cast<DWORD>(kSliderMax)) return kSliderMax;
    return static_cast<int>(position);
}

DWORD BufferSizeFor(int position) { return position < 0 ? 0 : 5 * static_cast<DWORD>(position); }

std::wstring LatencyText(int position) {
    wchar_t text[64];
    swprintf(text, sizeof text / sizeof text[0], L"Latency: %.1lf ms", (5.0 * position) / 10.0);
    return text;
}

int RateIndexForStored(DWORD rate) { return rate == kRateTable[1] ? 1 : 0; }

bool RateTableIndex(DWORD rate, int* index) {
    for (int i = 0; i < 2; ++i) {
        if (kRateTable[i] == rate) {
            *index = i;
            return true;
        }
    }
    return false;
}

namespace {

std::wstring StatusLine(bool ok) {
    const wchar_t* verdict = ok ? L"OK" : L"NG";
    wchar_t text[128];
    swprintf(text, sizeof text / sizeof text[0], L"Streaming:  Playback: %ls  Recording: %ls", verdict, verdict);
    return text;
}

}  // namespace

std::wstring StreamingStatusText(DWORD bufferSize) { return StatusLine(bufferSize >= 30); }

std::wstring StreamingStatusTextInUse(DWORD frames, DWORD rate) {
    // frames / rate >= 3.0 ms, without rounding either side.
    return StatusLine(static_cast<uint64_t>(frames) * 10000 >= static_cast<uint64_t>(rate) * 30);
}

std::wstring LengthInUseText(DWORD frames, DWORD rate) {
    if (rate == 0) return std::wstring();
    // Whole tenths, rounded half up, so that no formatting of a binary
    // fraction decides a tie.
    const uint64_t tenths = (static_cast<uint64_t>(frames) * 10000 + rate / 2) / rate;
    wchar_t text[96];
    swprintf(text, sizeof text / sizeof text[0], L"In use: %lu samples\r\nat %lu Hz (%llu.%llu ms)",
             static_cast<unsigned long>(frames), static_cast<unsigned long>(rate),
             static_cast<unsigned long long>(tenths / 10), static_cast<unsigned long long>(tenths % 10));
    return text;
}

std::wstring DisplayNameOf(const wchar_t* name) {
    if (name == nullptr) return std::wstring();
    const wchar_t* rest = name;
    if (*rest >= L'1' && *rest <= L'9') {
        ++rest;
        while ((*rest >= L'0' && *rest <= L'9') || *rest == L' ' || *rest == L'-') ++rest;
    }
    return rest;
}

unsigned PerformanceIndexFor(DWORD bufferSize) {
    DWORD index = bufferSize / 10;
    return index > 20 ? 20u : static_cast<unsigned>(index);
}

BuildDate ParseBuildDate(const char* compilerDate) {
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    BuildDate date{0, 0, 0};
    char month[4] = {};
    int day = 0;
    int year = 0;
    if (compilerDate == nullptr || std::sscanf(compilerDate, "%3s %d %d", month, &day, &year) != 3) return date;
    for (int i = 0; i < 12; ++i) {
        if (std::strcmp(month, kMonths[i]) == 0) return BuildDate{i + 1, day, year};
    }
    return date;
}

std::wstring AboutText(const ProgramVersion& version, const BuildDate& built) {
    wchar_t line[128];
    swprintf(line, sizeof line / sizeof line[0], L"Version %d.%d.%d.%d built %02d/%02d/%04d\r\n", version.major,
             version.minor, version.patch, version.build, built.month, built.day, built.year);
    std::wstring text = L"KORU T Series High Performance ASIO Driver\r\n";
    text += line;
    text += L"Copyright (C) KORU. All rights reserved.\r\n";
    text += L"ASIO Technology by Steinberg";
    return text;
}

}  // namespace krt::panel
