#include "settings_program/panel_messages.h"

#include "shared/panel_link.h"

namespace krt::panel {

const UINT kRateChangedMessage = RegisterPanelMessages().rate_changed;
const UINT kDriverStateMessage = RegisterPanelMessages().driver_state;
const UINT kResetRequestMessage = RegisterPanelMessages().reset_requested;

}  // namespace krt::panel
