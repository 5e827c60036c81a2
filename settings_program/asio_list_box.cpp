#include "settings_program/asio_list_box.h"

#include "settings_program/framework/dc.h"

#include <string>

namespace krt::panel {

namespace {

constexpr int kTextInset = 3;  // pixels

}  // namespace

void CKrAsioListBox::DrawItem(LPDRAWITEMSTRUCT item) {
    if (item == nullptr || item->itemID == static_cast<UINT>(-1)) return;
    const int n = static_cast<int>(item->itemID);
    std::wstring text = GetText(n);

    ui::CDC dc;
    if (!dc.Attach(item->hDC)) return;
    const COLORREF oldText = dc.GetTextColor();
    const COLORREF oldBackground = dc.GetBkColor();

    if (item->itemState & ODS_SELECTED) {
        dc.SetTextColor(GetSysColor(COLOR_HIGHLIGHTTEXT));
        dc.SetBkColor(GetSysColor(COLOR_HIGHLIGHT));
        dc.FillSolidRect(item->rcItem, GetSysColor(COLOR_HIGHLIGHT));
    } else {
        dc.FillSolidRect(item->rcItem, oldBackground);
    }
    if (item->itemState & ODS_FOCUS) dc.DrawFocusRect(item->rcItem);

    const HGDIOBJ oldFont = dc.GetCurrentFont();
    ui::CFont heavy;
    const int32_t current = current_device_ != nullptr ? *current_device_ : -1;
    if (current >= 0 && n == current + 1) {
        LOGFONTW font{};
        if (GetObjectW(dc.GetCurrentFont(), sizeof font, &font) == sizeof font) {
            font.lfWeight = FW_HEAVY;
            if (heavy.CreateFontIndirect(&font)) dc.SelectObject(heavy.GetSafeHandle());
        }
    }

    // A little room between the border and the text, as the system's own
    // list boxes leave.
    RECT area = item->rcItem;
    area.left += kTextInset;
    dc.DrawText(text.c_str(), static_cast<int>(text.size()), &area, DT_SINGLELINE | DT_VCENTER);

    // The heavy font goes only once it is no longer selected (CFont's destructor).
    dc.SelectObject(oldFont);
    dc.SetTextColor(oldText);
    dc.SetBkColor(oldBackground);
    dc.Detach();
}

}  // namespace krt::panel
