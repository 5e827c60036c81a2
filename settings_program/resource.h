// Resource and control identifiers of the settings program. Shared by the
// resource script and the code, so plain macros.
#pragma once

#define IDD_KRASIOCONTROLPANEL_DIALOG 102
#define IDR_MAINFRAME 128
#define IDD_NOTIFY_DIALOG 129
#define IDB_LOGO 136

#define IDC_DEVICE_LIST 1000
#define IDC_LATENCY_SLIDER 1001
#define IDC_LOCK_SAMPLE_RATE 1002
#define IDC_ADVANCED 1003
#define IDC_RESET 1004
#define IDC_APPLY 1005
#define IDC_SAMPLE_RATE 1006
#define IDC_SYNC_SOURCE 1007
#define IDC_ABOUT 1008
#define IDC_SETTING_GROUP 1009
#define IDC_LATENCY_TEXT 1010
#define IDC_LOGO 1011
#define IDC_SAMPLE_RATE_LABEL 1012
#define IDC_SYNC_SOURCE_LABEL 1013
#define IDC_STREAMING_STATUS 1014
#define IDC_NOTIFY_CHECK 1015
#define IDC_RESTORE_DEFAULTS 1016
#define IDC_LENGTH_IN_USE 1017

// The program's version is the product's (krt_version.h, generated from the
// project's version): the version resource and the about text both show it.
#include "krt_version.h"
#define KRTPANEL_VERSION_MAJOR KRT_VERSION_MAJOR
#define KRTPANEL_VERSION_MINOR KRT_VERSION_MINOR
#define KRTPANEL_VERSION_PATCH KRT_VERSION_PATCH
#define KRTPANEL_VERSION_BUILD KRT_VERSION_BUILD
