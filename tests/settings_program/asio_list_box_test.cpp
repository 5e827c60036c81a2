// The device list's drawing: the current device's entry in heavy type,
// selected entries in the highlight colours, the device context handed back
// as it came.
#include "settings_program/asio_list_box.h"

#include <gtest/gtest.h>

#include <memory>

namespace krt::panel {
namespace {

// With 32-bit pixels a row of 160 takes exactly 640 bytes, with no padding, so row y starts at
// pixels_[y * kWidth].
constexpr int kWidth = 160;
constexpr int kHeight = 18;

class ListBoxDrawing : public testing::Test {
protected:
    // A failed ASSERT ends this early, but TearDown still runs, which is why it tests each handle
    // before freeing it.
    void SetUp() override {
        parent_ = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 200, 200, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(nullptr, parent_);
        // LBS_HASSTRINGS makes the owner-drawn box keep the texts itself, so that an entry's text
        // can be looked up by its index.
        HWND list = CreateWindowExW(0, L"LISTBOX", L"", WS_CHILD | LBS_OWNERDRAWFIXED | LBS_HASSTRINGS, 0, 0, 180, 180,
                                    parent_, nullptr, nullptr, nullptr);
        ASSERT_NE(nullptr, list);
        box_ = std::make_unique<CKrAsioListBox>(&current_);
        ASSERT_TRUE(box_->Attach(list));
        box_->AddString(L"ASIO Setting");
        box_->AddString(L"KORU T2");
        box_->AddString(L"KORU T2");  // a second device of the same name

        dc_ = CreateCompatibleDC(nullptr);
        BITMAPINFO info{};
        info.bmiHeader.biSize = sizeof info.bmiHeader;
        info.bmiHeader.biWidth = kWidth;
        // A negative height makes row 0 the top one, so Ink can index rows in screen order.
        info.bmiHeader.biHeight = -kHeight;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        bitmap_ = CreateDIBSection(dc_, &info, DIB_RGB_COLORS, reinterpret_cast<void**>(&pixels_), nullptr, 0);
        ASSERT_NE(nullptr, bitmap_);
        SelectObject(dc_, bitmap_);
        font_ = CreateFontW(-13, 0, 0, 0, FW_NORMAL, 0, 0, 0, DEFAULT_CHARSET, 0, 0, 0, 0, L"Tahoma");
        SelectObject(dc_, font_);
        SetTextColor(dc_, RGB(0, 0, 0));
        SetBkColor(dc_, RGB(255, 255, 255));
    }
    // The device context goes before the bitmap and the font because both are still selected into
    // it, and GDI does not delete a bitmap that is selected.
    void TearDown() override {
        box_.reset();
        if (dc_) DeleteDC(dc_);
        if (bitmap_) DeleteObject(bitmap_);
        if (font_) DeleteObject(font_);
        if (parent_) DestroyWindow(parent_);
    }

    // Draws entry `n` and counts the pixels that differ from `background` in
    // columns [fromX, toX).
    int Ink(int n, UINT state = 0, COLORREF background = RGB(255, 255, 255), int fromX = 0, int toX = kWidth) {
        // The item is filled in by hand and DrawItem called directly, so no window has to be
        // visible and no WM_DRAWITEM has to arrive.
        DRAWITEMSTRUCT item{};
        item.CtlType = ODT_LISTBOX;
        item.itemID = static_cast<UINT>(n);
        item.itemAction = ODA_DRAWENTIRE;
        item.itemState = state;
        item.hwndItem = box_->m_hWnd;
        item.hDC = dc_;
        item.rcItem = RECT{0, 0, kWidth, kHeight};
        box_->DrawItem(&item);
        // GDI may batch its drawing; without the flush the loop could read pixels that are not
        // written yet.
        GdiFlush();
        // A COLORREF holds red in its low byte, a DIB pixel holds blue there. RGB(1, 2, 3) is
        // 0x030201 and becomes 0x010203 here. The mask in the loop drops the unused top byte.
        const DWORD bg = (GetRValue(background) << 16) | (GetGValue(background) << 8) | GetBValue(background);
        int ink = 0;
        for (int y = 0; y < kHeight; ++y) {
            for (int x = fromX; x < toX; ++x) ink += (pixels_[y * kWidth + x] & 0xFFFFFF) != bg;
        }
        return ink;
    }

    // Index of the current device, -1 for none. Devices start at list entry 1, so 0 means entry 1
    // and 1 means entry 2. The box was given its address, so an assignment in a test counts from
    // the next Ink call on.
    int32_t current_ = -1;
    HWND parent_ = nullptr;
    std::unique_ptr<CKrAsioListBox> box_;
    HDC dc_ = nullptr;
    HBITMAP bitmap_ = nullptr;
    HFONT font_ = nullptr;
    // Points into the memory of bitmap_ and is valid only as long as that bitmap exists.
    DWORD* pixels_ = nullptr;
};

TEST_F(ListBoxDrawing, CurrentDeviceIsHeavyAndNothingElse) {
    current_ = -1;
    // The plain counts are taken first, as the measure for the rest. Entries 1 and 2 have the same
    // text, so a difference between their counts comes from the weight and not from the letters.
    const int firstPlain = Ink(0);
    const int devicePlain = Ink(1);
    EXPECT_GT(devicePlain, 0);
    EXPECT_EQ(devicePlain, Ink(2)) << "same name, same ink with no current device";

    current_ = 0;
    EXPECT_GT(Ink(1), devicePlain) << "current device drawn heavy";
    EXPECT_EQ(devicePlain, Ink(2));
    EXPECT_EQ(firstPlain, Ink(0)) << "\"ASIO Setting\" is never heavy";

    current_ = 1;
    EXPECT_EQ(devicePlain, Ink(1));
    EXPECT_GT(Ink(2), devicePlain);
}

TEST_F(ListBoxDrawing, SelectedEntryUsesHighlightColoursAndTheContextIsRestored) {
    current_ = 0;
    const COLORREF highlight = GetSysColor(COLOR_HIGHLIGHT);
    const int onHighlight = Ink(1, ODS_SELECTED, highlight);
    EXPECT_GT(onHighlight, 0);
    // Had the background stayed white, nearly all 2880 pixels would differ from the highlight
    // colour. Text alone stays below half, 1440.
    EXPECT_LT(onHighlight, kWidth * kHeight / 2) << "background filled with the highlight colour";
    EXPECT_GT(onHighlight, Ink(2, ODS_SELECTED, highlight)) << "selected and current: still heavy";

    // The expected values are those that SetUp put into the context; two selected entries have
    // been drawn since.
    EXPECT_EQ(RGB(0, 0, 0), GetTextColor(dc_));
    EXPECT_EQ(RGB(255, 255, 255), GetBkColor(dc_));
    EXPECT_EQ(font_, GetCurrentObject(dc_, OBJ_FONT));
}

// Text that starts on the border's edge reads as clipped.
TEST_F(ListBoxDrawing, TextKeepsClearOfTheLeftBorder) {
    current_ = 0;
    const COLORREF white = RGB(255, 255, 255);
    const COLORREF highlight = GetSysColor(COLOR_HIGHLIGHT);
    struct Case {
        int n;
        UINT state;
        COLORREF background;
    } cases[] = {{0, 0, white}, {1, 0, white}, {2, 0, white}, {1, ODS_SELECTED, highlight}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.n);
        EXPECT_GT(Ink(c.n, c.state, c.background), 0);
        // Only columns 0 and 1 are counted and must hold nothing but background. The count over
        // the full width before it makes sure that text was drawn at all.
        EXPECT_EQ(0, Ink(c.n, c.state, c.background, 0, 2));
    }
}

}  // namespace
}  // namespace krt::panel
