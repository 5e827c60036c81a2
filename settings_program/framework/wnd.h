// The window wrapper the settings program's classes build on: a C++ object
// bound to a window that the dialog manager created, plus the thin calls the
// program makes on it.
#pragma once

#include <windows.h>

#include <string>

namespace krt::ui {

class CWnd;
namespace detail {
bool Finish(CWnd& wnd);  // false when the handler called Default()
}

class CWnd {
public:
    CWnd() = default;
    // A temporary, non-owning view of a window (what GetDlgItem hands out).
    explicit CWnd(HWND hwnd) : m_hWnd(hwnd) {}
    virtual ~CWnd();
    CWnd(const CWnd&) = delete;
    CWnd& operator=(const CWnd&) = delete;

    HWND GetSafeHwnd() const { return m_hWnd; }

    // Binds this object to a window for the window's life, so that the parent
    // can hand it the messages a control answers itself (WM_DRAWITEM).
    bool Attach(HWND hwnd);
    HWND Detach();
    static CWnd* FromHandlePermanent(HWND hwnd);

    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const;
    BOOL EnableWindow(BOOL enable = TRUE) const;
    BOOL ShowWindow(int command) const;
    BOOL SetWindowText(const wchar_t* text) const;
    std::wstring GetWindowText() const;
    BOOL IsWindowVisible() const;
    BOOL IsWindowEnabled() const;
    BOOL IsIconic() const;
    void GetClientRect(RECT* rect) const;
    BOOL InvalidateRect(const RECT* rect, BOOL erase = TRUE) const;
    UINT_PTR SetTimer(UINT_PTR id, UINT elapse) const;
    BOOL KillTimer(UINT_PTR id) const;
    HICON SetIcon(HICON icon, BOOL big) const;
    CWnd GetDlgItem(int id) const;

    // Messages that a parent reflects to the child they concern. True when
    // the child handled the message; *result is then the answer.
    virtual bool OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result);

    HWND m_hWnd = nullptr;

protected:
    // A message-map handler calls this to leave its message to the system's
    // default processing once it returns.
    void Default() { defaultRequested_ = true; }

private:
    friend bool detail::Finish(CWnd& wnd);
    bool TakeDefaultRequest() {
        bool requested = defaultRequested_;
        defaultRequested_ = false;
        return requested;
    }

    bool permanent_ = false;
    bool defaultRequested_ = false;
};

// The module whose resources (dialog templates, icons, bitmaps) the
// framework loads: the program itself unless a test says otherwise.
HINSTANCE AfxGetResourceHandle();
void AfxSetResourceHandle(HINSTANCE instance);

}  // namespace krt::ui
