// The common controls the settings program binds to its dialog templates.
#pragma once

#include "settings_program/framework/wnd.h"

#include <windows.h>

#include <string>

namespace krt::ui {

class CButton : public CWnd {
public:
    int GetCheck() const;
    void SetCheck(int state) const;
};

class CComboBox : public CWnd {
public:
    int GetCurSel() const;
    int SetCurSel(int index) const;
    int GetCount() const;
};

class CSliderCtrl : public CWnd {
public:
    void SetRangeMin(int minimum, BOOL redraw = FALSE) const;
    void SetRangeMax(int maximum, BOOL redraw = FALSE) const;
    int GetPos() const;
    void SetPos(int position) const;
};

// A list box; an owner-drawn one draws its entries in DrawItem, which the
// parent dialog reflects WM_DRAWITEM to.
class CListBox : public CWnd {
public:
    int AddString(const wchar_t* text) const;
    int DeleteString(UINT index) const;
    int GetCount() const;
    int GetCurSel() const;
    int SetCurSel(int index) const;
    // The entry's text; empty when the index is out of range.
    std::wstring GetText(int index) const;

    virtual void DrawItem(LPDRAWITEMSTRUCT item);
    bool OnChildNotify(UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result) override;
};

}  // namespace krt::ui
