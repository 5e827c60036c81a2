#include "settings_program/framework/wnd.h"

namespace krt::ui {

namespace {

constexpr wchar_t kObjectProperty[] = L"krt.ui.CWnd";
HINSTANCE g_resourceInstance = nullptr;

}  // namespace

HINSTANCE AfxGetResourceHandle() {
    return g_resourceInstance != nullptr ? g_resourceInstance : GetModuleHandleW(nullptr);
}

void AfxSetResourceHandle(HINSTANCE instance) { g_resourceInstance = instance; }

CWnd::~CWnd() {
    if (permanent_) Detach();
}

bool CWnd::Attach(HWND hwnd) {
    if (hwnd == nullptr || permanent_) return false;
    if (!SetPropW(hwnd, kObjectProperty, this)) return false;
    m_hWnd = hwnd;
    permanent_ = true;
    return true;
}

HWND CWnd::Detach() {
    HWND hwnd = m_hWnd;
    if (permanent_ && hwnd != nullptr && GetPropW(hwnd, kObjectProperty) == this) {
        RemovePropW(hwnd, kObjectProperty);
    }
    permanent_ = false;
    m_hWnd = nullptr;
    return hwnd;
}

CWnd* CWnd::FromHandlePermanent(HWND hwnd) {
    if (hwnd == nullptr) return nullptr;
    return static_cast<CWnd*>(GetPropW(hwnd, kObjectProperty));
}

LRESULT CWnd::SendMessage(UINT message, WPARAM wParam, LPARAM lParam) const {
    return ::SendMessageW(m_hWnd, message, wParam, lParam);
}

BOOL CWnd::EnableWindow(BOOL enable) const { return ::EnableWindow(m_hWnd, enable); }

BOOL CWnd::ShowWindow(int command) const { return ::ShowWindow(m_hWnd, command); }

BOOL CWnd::SetWindowText(const wchar_t* text) const { return ::SetWindowTextW(m_hWnd, text); }

std::wstring CWnd::GetWindowText() const {
    int length = ::GetWindowTextLengthW(m_hWnd);
    if (length <= 0) return std::wstring();
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    int got = ::GetWindowTextW(m_hWnd, text.data(), length + 1);
    text.resize(got > 0 ? static_cast<size_t>(got) : 0);
    return text;
}

BOOL CWnd::IsWindowVisible() const { return m_hWnd != nullptr && ::IsWindowVisible(m_hWnd); }

BOOL CWnd::IsWindowEnabled() const { return m_hWnd != nullptr && ::IsWindowEnabled(m_hWnd); }

BOOL CWnd::IsIconic() const { return ::IsIconic(m_hWnd); }

void CWnd::GetClientRect(RECT* rect) const {
    if (!::GetClientRect(m_hWnd, rect)) SetRectEmpty(rect);
}

BOOL CWnd::InvalidateRect(const RECT* rect, BOOL erase) const { return ::InvalidateRect(m_hWnd, rect, erase); }

UINT_PTR CWnd::SetTimer(UINT_PTR id, UINT elapse) const { return ::SetTimer(m_hWnd, id, elapse, nullptr); }

BOOL CWnd::KillTimer(UINT_PTR id) const { return ::KillTimer(m_hWnd, id); }

HICON CWnd::SetIcon(HICON icon, BOOL big) const {
    return reinterpret_cast<HICON>(
        SendMessage(WM_SETICON, big ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(icon)));
}

CWnd CWnd::GetDlgItem(int id) const { return CWnd(::GetDlgItem(m_hWnd, id)); }

bool CWnd::OnChildNotify(UINT, WPARAM, LPARAM, LRESULT*) { return false; }

}  // namespace krt::ui
