// krtpanel_screenshots OUTDIR: opens the settings program and saves a picture
// of each of its pages as OUTDIR\<page>.bmp (latency, device when a supported
// device is present, advanced, and the latency page while a driver streams,
// this program playing the driver). Used by scripts/screenshots.
#include "shared/streaming_record.h"
#include "tests/settings_program/panel_driver.h"

#include <cstdio>
#include <string>
#include <vector>

namespace {

using krt::test::PanelProcess;
using krt::test::WaitUntil;

// Copies a window's screen area into a 24-bit BMP file.
bool SaveWindow(HWND window, const std::wstring& path) {
    // The rectangle is in screen coordinates and includes the title bar and frame, so the picture
    // shows the whole window. The pixels come from the screen, so a window lying in front would be
    // in the picture too.
    RECT rect;
    if (!GetWindowRect(window, &rect)) return false;
    const int width = rect.right - rect.left;
    const int height = rect.bottom - rect.top;
    if (width <= 0 || height <= 0) return false;

    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = height;  // bottom-up, as BMP files store it
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    bool ok = false;
    if (bitmap != nullptr) {
        HGDIOBJ old = SelectObject(memory, bitmap);
        ok = BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY) != FALSE;
        // GDI may still hold the copy in its batch; the flush completes it before the bits are
        // read directly from memory.
        GdiFlush();
        SelectObject(memory, old);
        // Rows of a DIB are padded to a multiple of four bytes: a width of 101 needs 303 bytes and
        // takes 304.
        const DWORD stride = ((static_cast<DWORD>(width) * 3 + 3) & ~3u);
        const DWORD image = stride * static_cast<DWORD>(height);
        BITMAPFILEHEADER file{};
        file.bfType = 0x4D42;
        file.bfOffBits = sizeof file + sizeof info.bmiHeader;
        file.bfSize = file.bfOffBits + image;
        info.bmiHeader.biSizeImage = image;
        HANDLE out = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (ok && out != INVALID_HANDLE_VALUE) {
            DWORD written = 0;
            ok = WriteFile(out, &file, sizeof file, &written, nullptr) &&
                 WriteFile(out, &info.bmiHeader, sizeof info.bmiHeader, &written, nullptr) &&
                 WriteFile(out, bits, image, &written, nullptr);
        } else {
            ok = false;
        }
        if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
        // The pixel memory belongs to the bitmap, so it is deleted only after the file has been
        // written.
        DeleteObject(bitmap);
    }
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return ok;
}

// A fixed pause that gives the window time to paint, since SaveWindow copies whatever is on screen
// at that moment.
void Settle() { Sleep(700); }

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fputs("usage: krtpanel_screenshots OUTDIR\n", stderr);
        return 2;
    }
    const std::wstring dir = std::wstring(argv[1]) + L"\\";
    PanelProcess panel;
    if (!panel.Start()) {
        std::fputs("krtpanel_screenshots: the settings program did not open\n", stderr);
        return 1;
    }
    SetForegroundWindow(panel.window());
    Settle();
    int failures = 0;
    // A failed picture adds one and the run goes on, so the other pages are still saved.
    failures += !SaveWindow(panel.window(), dir + L"latency.bmp");

    // Entry 0 is the latency page, so a second entry means a device is listed. Without one the
    // picture is left out and not counted as a failure.
    if (panel.ListCount() > 1) {
        panel.SelectListEntry(1);
        Settle();
        failures += !SaveWindow(panel.window(), dir + L"device.bmp");
        // Back to the latency page, which the streaming picture at the end needs.
        panel.SelectListEntry(0);
    }

    // Posted, because a synchronous click would not return until the modal dialog had closed.
    panel.PostClick(1003);
    HWND advanced = nullptr;
    WaitUntil([&] {
        advanced = FindWindowW(nullptr, L"ASIO Advanced Settings");
        return advanced != nullptr && IsWindowVisible(advanced);
    });
    if (advanced != nullptr) {
        Settle();
        failures += !SaveWindow(advanced, dir + L"advanced.bmp");
        PostMessageW(advanced, WM_CLOSE, 0, 0);
        // The main window takes no input while the modal dialog is open, so its end is awaited
        // before going on.
        WaitUntil([&] { return !IsWindow(advanced); });
    } else {
        ++failures;
    }

    // A host streams at the shortest length at 44.1 kHz.
    krt::test::StreamingEvent streaming;
    const krt::StreamingWriter writer = krt::NewStreamingWriter();
    // The record is published before the event is set, so the panel finds the length once it sees
    // a stream. The text of control 1017 stays empty until both are there.
    if (krt::PublishStreaming(writer, 133, 44100) && streaming.Set(true) &&
        WaitUntil([&] { return !panel.Text(1017).empty(); })) {
        Settle();
        failures += !SaveWindow(panel.window(), dir + L"streaming.bmp");
    } else {
        ++failures;
    }
    // Both are undone on the failure path as well, so that no stream appears to be running
    // afterwards.
    streaming.Set(false);
    krt::WithdrawStreaming(writer);
    PostMessageW(panel.window(), WM_CLOSE, 0, 0);
    panel.WaitForExit();
    return failures == 0 ? 0 : 1;
}
