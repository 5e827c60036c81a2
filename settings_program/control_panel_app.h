// The settings program's application object: single instance, the state
// events shared with drivers, the first read of the settings and devices, the
// main dialog, and the final save.
#pragma once

#include "settings_program/framework/app.h"
#include "shared/panel_link.h"

namespace krt::panel {

class CKrAsioControlPanelApp : public ui::CWinAppEx {
public:
    BOOL InitInstance() override;

private:
    // Holds the two state events for the whole run; closes whatever is still
    // open when the program ends.
    PanelLink link_;
};

}  // namespace krt::panel
