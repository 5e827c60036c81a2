/*
 * Wraps Win32 control messages in typed calls on the attached window. Index and count queries hand
 * back the control's answer unchanged, so CB_ERR and LB_ERR, both -1, reach the caller. Owner
 * drawing runs the other way: the parent dialog passes WM_DRAWITEM to OnChildNotify, which calls
 * DrawItem.
 */
#include "settings_program/framework/controls.h"

#include <commctrl.h>

namespace krt::ui {

int CButton::GetCheck() const { return static_cast<int>(SendMessage(BM_GETCHECK)); }

void CButton::SetCheck(int state) const { SendMessage(BM_SETCHECK, static_cast<WPARAM>(state)); }

int CComboBox::GetCurSel() const { return static_cast<int>(SendMessage(CB_GETCURSEL)); }

int CComboBox::SetCurSel(int index) const {
    return static_cast<int>(SendMessage(CB_SETCURSEL, static_cast<WPARAM>(index)));
}

int CComboBox::GetCount() const { return static_cast<int>(SendMessage(CB_GETCOUNT)); }

void CSliderCtrl::SetRangeMin(int minimum, BOOL redraw) const { SendMessage(TBM_SETRANGEMIN, redraw, minimum); }

void CSliderCtrl::SetRangeMax(int maximum, BOOL redraw) const { SendMessage(TBM_SETRANGEMAX, redraw, maximum); }

int CSliderCtrl::GetPos() const { return static_cast<int>(SendMessage(TBM_GETPOS)); }

void CSliderCtrl::SetPos(int position) const { SendMessage(TBM_SETPOS, TRUE, position); }

int CListBox::AddString(const wchar_t* text) const {
    return static_cast<int>(SendMessage(LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(text)));
}

// Later entries move down by one, so clearing a range means deleting the same index repeatedly.
int CListBox::DeleteString(UINT index) const { return static_cast<int>(SendMessage(LB_DELETESTRING, index)); }

int CListBox::GetCount() const { return static_cast<int>(SendMessage(LB_GETCOUNT)); }

int CListBox::GetCurSel() const { return static_cast<int>(SendMessage(LB_GETCURSEL)); }

// An index of -1 clears the selection. The parent gets no LBN_SELCHANGE for a selection set this
// way.
int CListBox::SetCurSel(int index) const {
    return static_cast<int>(SendMessage(LB_SETCURSEL, static_cast<WPARAM>(index)));
}

std::wstring CListBox::GetText(int index) const {
    LRESULT length = SendMessage(LB_GETTEXTLEN, static_cast<WPARAM>(index));
    if (length == LB_ERR || length <= 0) return std::wstring();
    // LB_GETTEXTLEN leaves out the terminator that LB_GETTEXT writes: a 4-character entry needs a
    // buffer of 5, trimmed to 4 afterwards.
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    LRESULT got = SendMessage(LB_GETTEXT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(text.data()));
    text.resize(got == LB_ERR || got < 0 ? 0 : static_cast<size_t>(got));
    return text;
}

void CListBox::DrawItem(LPDRAWITEMSTRUCT) {}

bool CListBox::OnChildNotify(UINT message, WPARAM, LPARAM lParam, LRESULT* result) {
    if (message != WM_DRAWITEM) return false;
    DrawItem(reinterpret_cast<LPDRAWITEMSTRUCT>(lParam));
    *result = TRUE;
    return true;
}

}  // namespace krt::ui
