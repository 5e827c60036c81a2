// Device contexts and fonts for the program's own drawing.
#pragma once

#include "settings_program/framework/wnd.h"

#include <windows.h>

namespace krt::ui {

// A device context the caller lends for one drawing: Attach it, draw, Detach.
// It never releases the context it holds.
class CDC {
public:
    CDC() = default;
    virtual ~CDC() = default;
    CDC(const CDC&) = delete;
    CDC& operator=(const CDC&) = delete;

    BOOL Attach(HDC dc);
    HDC Detach();

    COLORREF GetTextColor() const { return ::GetTextColor(m_hDC); }
    COLORREF GetBkColor() const { return ::GetBkColor(m_hDC); }
    COLORREF SetTextColor(COLORREF color) const { return ::SetTextColor(m_hDC, color); }
    COLORREF SetBkColor(COLORREF color) const { return ::SetBkColor(m_hDC, color); }
    void FillSolidRect(const RECT& rect, COLORREF color) const;
    void DrawFocusRect(const RECT& rect) const { ::DrawFocusRect(m_hDC, &rect); }
    HFONT GetCurrentFont() const { return static_cast<HFONT>(::GetCurrentObject(m_hDC, OBJ_FONT)); }
    HGDIOBJ SelectObject(HGDIOBJ object) const { return ::SelectObject(m_hDC, object); }
    int DrawText(const wchar_t* text, int count, RECT* rect, UINT format) const {
        return ::DrawTextW(m_hDC, text, count, rect, format);
    }
    BOOL DrawIcon(int x, int y, HICON icon) const { return ::DrawIcon(m_hDC, x, y, icon); }

    HDC m_hDC = nullptr;
};

// The context of one WM_PAINT: BeginPaint on construction, EndPaint on destruction.
class CPaintDC : public CDC {
public:
    explicit CPaintDC(CWnd& wnd);
    ~CPaintDC() override;

    PAINTSTRUCT m_ps{};

private:
    HWND hwnd_;
};

// Owns a font made for one drawing.
class CFont {
public:
    CFont() = default;
    ~CFont() { DeleteObject(); }
    CFont(const CFont&) = delete;
    CFont& operator=(const CFont&) = delete;

    BOOL CreateFontIndirect(const LOGFONTW* font);
    void DeleteObject();
    HFONT GetSafeHandle() const { return font_; }

private:
    HFONT font_ = nullptr;
};

}  // namespace krt::ui
