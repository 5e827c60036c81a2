/*
 * Implements the drawing steps that take more than one call, and pairs each paint context and font
 * with its release.
 */
#include "settings_program/framework/dc.h"

namespace krt::ui {

BOOL CDC::Attach(HDC dc) {
    // Refuses a second context until Detach, so a borrowed handle is never overwritten.
    if (dc == nullptr || m_hDC != nullptr) return FALSE;
    m_hDC = dc;
    return TRUE;
}

HDC CDC::Detach() {
    HDC dc = m_hDC;
    m_hDC = nullptr;
    return dc;
}

void CDC::FillSolidRect(const RECT& rect, COLORREF color) const {
    HBRUSH brush = CreateSolidBrush(color);
    if (brush == nullptr) return;
    FillRect(m_hDC, &rect, brush);
    ::DeleteObject(brush);
}

CPaintDC::CPaintDC(CWnd& wnd) : hwnd_(wnd.m_hWnd) { m_hDC = BeginPaint(hwnd_, &m_ps); }

CPaintDC::~CPaintDC() {
    if (m_hDC != nullptr) EndPaint(hwnd_, &m_ps);
    m_hDC = nullptr;
}

BOOL CFont::CreateFontIndirect(const LOGFONTW* font) {
    // Frees the previous font first, because font_ holds this object's only handle to it.
    DeleteObject();
    font_ = ::CreateFontIndirectW(font);
    return font_ != nullptr;
}

void CFont::DeleteObject() {
    if (font_ != nullptr) ::DeleteObject(font_);
    font_ = nullptr;
}

}  // namespace krt::ui
