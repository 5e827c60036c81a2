#include "tests/support/panel_window_process.h"

#include "shared/panel_link.h"
#include "tests/support/test_paths.h"

#include <share.h>

#include <cstdio>

namespace krt::test {

PanelWindowProcess::PanelWindowProcess(const wchar_t* peer) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    log_ = std::wstring(temp) + L"krt_panel_window_" + std::to_wstring(GetCurrentProcessId()) + L".log";
    DeleteFileW(log_.c_str());
    std::wstring line = L"\"" + BinPath(peer) + L"\" panel-window \"" + log_ + L"\"";
    std::vector<wchar_t> buffer(line.begin(), line.end());
    buffer.push_back(L'\0');
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info = {};
    if (!CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) return;
    process_.reset(info.hProcess);
    CloseHandle(info.hThread);
    // Generous: a cold Wine start on a loaded machine can take seconds, and a
    // 32-bit one on an emulated CPU tens of seconds.
    const ULONGLONG deadline = GetTickCount64() + 30000ull * TimeScale();
    while (window_ == nullptr && GetTickCount64() < deadline) {
        window_ = FindWindowW(nullptr, kPanelWindowTitle);
        if (window_ == nullptr && WaitForSingleObject(process_.get(), 50) == WAIT_OBJECT_0) break;
    }
    if (window_ == nullptr) {
        // ok() alone does not say whether the window never came or its
        // program gave up (a window the display refused, a class taken).
        DWORD code = STILL_ACTIVE;
        GetExitCodeProcess(process_.get(), &code);
        if (code == STILL_ACTIVE)
            fprintf(stderr, "the settings-program window did not appear within %u s\n", 30 * TimeScale());
        else
            fprintf(stderr,
                    "the settings-program window's process ended with exit code %lu before its window appeared\n",
                    static_cast<unsigned long>(code));
    }
}

PanelWindowProcess::~PanelWindowProcess() {
    if (window_ != nullptr) PostMessageW(window_, WM_CLOSE, 0, 0);
    if (process_ && WaitForSingleObject(process_.get(), 30000 * TimeScale()) != WAIT_OBJECT_0)
        TerminateProcess(process_.get(), 1);
    DeleteFileW(log_.c_str());
}

std::vector<std::string> PanelWindowProcess::Lines() const {
    std::vector<std::string> lines;
    FILE* f = _wfsopen(log_.c_str(), L"r", _SH_DENYNO);
    if (f == nullptr) return lines;
    char buffer[256];
    while (fgets(buffer, sizeof(buffer), f) != nullptr) {
        std::string line(buffer);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        lines.push_back(line);
    }
    fclose(f);
    return lines;
}

int PanelWindowProcess::Count(const std::string& line) const {
    int n = 0;
    for (const std::string& got : Lines()) n += got == line ? 1 : 0;
    return n;
}

int PanelWindowProcess::CountPrefix(const std::string& prefix) const {
    int n = 0;
    for (const std::string& got : Lines()) n += got.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
}

}  // namespace krt::test
