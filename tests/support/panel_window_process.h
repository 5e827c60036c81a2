// The settings program's window played in another process by a peer test
// program (`PEER panel-window LOG`), and what it has received so far.
#pragma once

#include "shared/win_raii.h"

#include <windows.h>

#include <string>
#include <vector>

namespace krt::test {

class PanelWindowProcess {
public:
    // `peer` is the name of a test program beside the test executable.
    explicit PanelWindowProcess(const wchar_t* peer);
    ~PanelWindowProcess();
    PanelWindowProcess(const PanelWindowProcess&) = delete;
    PanelWindowProcess& operator=(const PanelWindowProcess&) = delete;

    // The window is up and findable by the settings program's title.
    bool ok() const { return window_ != nullptr; }
    // The messages received so far, one line each ("kind wParam", as the peer logs them).
    std::vector<std::string> Lines() const;
    int Count(const std::string& line) const;
    int CountPrefix(const std::string& prefix) const;

private:
    std::wstring log_;
    UniqueHandle process_;
    HWND window_ = nullptr;
};

}  // namespace krt::test
