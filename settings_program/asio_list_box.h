// The device list: owner-drawn so that the device the settings refer to
// stands out in heavy type, whichever entry is selected.
#pragma once

#include "settings_program/framework/controls.h"

#include <cstdint>

namespace krt::panel {

class CKrAsioListBox : public ui::CListBox {
public:
    // `currentDevice`: the owning dialog's device index (-1 for none); list
    // entry i >= 1 shows device i - 1.
    explicit CKrAsioListBox(const int32_t* currentDevice) : current_device_(currentDevice) {}

    void DrawItem(LPDRAWITEMSTRUCT item) override;

private:
    const int32_t* current_device_;
};

}  // namespace krt::panel
