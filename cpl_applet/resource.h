// Resource identifiers of the applet; Control Panel reads them through
// CPL_INQUIRE.
#pragma once

#define IDI_KRTAUDIO 101
#define IDS_KRTAUDIO_NAME 106
#define IDS_KRTAUDIO_INFO 107
