#include "settings_program/panel_messages.h"

#include "shared/panel_link.h"

namespace krt::panel {

const UINT kRateChangedMessage = RegisterPanelMessages().rateChanged;
const UINT kDriverStateMessage = RegisterPanelMessages().driverState;
const UINT kResetRequestMessage = RegisterPanelMessages().resetRequested;

}  // namespace krt::panel
