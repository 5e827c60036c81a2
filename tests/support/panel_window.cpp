#include "tests/support/panel_window.h"

#include "shared/panel_link.h"

#include <cstdio>

namespace krt::test {

namespace {

FILE* g_log = nullptr;
bool g_logLParam = false;

LRESULT CALLBACK PanelProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    const krt::PanelMessages& ids = krt::RegisterPanelMessages();
    const char* kind = nullptr;
    if (msg == ids.rateChanged) kind = "rate";
    if (msg == ids.driverState) kind = "state";
    if (msg == ids.resetRequested) kind = "reset";
    if (kind != nullptr) {
        if (g_logLParam) {
            fprintf(g_log, "%s %llu %lld\n", kind, static_cast<unsigned long long>(wParam),
                    static_cast<long long>(lParam));
        } else {
            fprintf(g_log, "%s %llu\n", kind, static_cast<unsigned long long>(wParam));
        }
        fflush(g_log);
        return 0;
    }
    switch (msg) {
        case WM_TIMER:
        case WM_CLOSE:
            DestroyWindow(hwnd);
            return 0;
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        default:
            return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

}  // namespace

int RunPanelWindow(const wchar_t* logPath, const PanelWindowOptions& options) {
    g_log = _wfopen(logPath, L"w");
    if (g_log == nullptr) return 2;
    g_logLParam = options.logLParam;
    WNDCLASSW wc = {};
    wc.lpfnWndProc = PanelProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = options.className;
    if (RegisterClassW(&wc) == 0) {
        fclose(g_log);
        return 3;
    }
    HWND hwnd = CreateWindowExW(0, wc.lpszClassName, krt::kPanelWindowTitle, WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                                nullptr, nullptr, wc.hInstance, nullptr);
    if (hwnd == nullptr) {
        fclose(g_log);
        return 4;
    }
    SetTimer(hwnd, 1, options.giveUpMs, nullptr);
    MSG m;
    while (GetMessageW(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
    if (options.logClosed) fprintf(g_log, "closed\n");
    fclose(g_log);
    return 0;
}

}  // namespace krt::test
