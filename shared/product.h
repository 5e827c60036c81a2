// Facts about the product that several of its programs must agree on: where
// the installation and the user's choices live in the registry, and which
// devices are T Series models. Each is spelled here once.
#pragma once

#include <cstddef>

namespace krt {

// Written by the installation: HKEY_LOCAL_MACHINE, 64-bit view.
inline constexpr wchar_t kSetupKeyPath[] = L"SOFTWARE\\KORU\\T Series Setup";
inline constexpr wchar_t kControlPanelValue[] = L"ControlPanel";  // REG_SZ: full path of krtpanel.exe
inline constexpr wchar_t kInstallPathValue[] = L"InstallPath";    // REG_SZ: installation folder
// The setup values are read into 256 bytes: at most 127 characters. A longer
// recorded path is not used at all, rather than cut short into the path of
// some other file.
inline constexpr size_t kSetupValueCapacity = 128;

// The user's driver choices: HKEY_CURRENT_USER, 64-bit view.
inline constexpr wchar_t kSettingsKeyPath[] = L"SOFTWARE\\KORU\\T Series ASIO";

// The performance parameters the settings program stores for a component
// outside this system: HKEY_LOCAL_MACHINE, 64-bit view. Nothing in this
// system creates the key.
inline constexpr wchar_t kPerformanceKeyPath[] = L"SOFTWARE\\KORU\\T Series Performance";

// The driver's name: its key under HKLM\SOFTWARE\ASIO, its description there,
// and what getDriverName answers.
inline constexpr wchar_t kDriverRegistrationName[] = L"KORU T Series ASIO";
inline constexpr char kDriverName[] = "KORU T Series ASIO";

// The manufacturer the maker's own driver package names.
inline constexpr char kMakerName[] = "KORU";

// The USB vendor and product tokens of a supported model, as they appear in a
// device's hardware ID and its device path. Plain ASCII, so that the same row
// serves 8-bit hardware IDs and UTF-16 device paths.
inline constexpr size_t kModelTokenCapacity = 10;

struct SupportedModel {
    char vendor[kModelTokenCapacity];
    char product[kModelTokenCapacity];
};

// The two T Series models, in the order the device list and the co-installer
// try them.
inline constexpr size_t kSupportedModelCount = 2;
inline constexpr SupportedModel kSupportedModels[kSupportedModelCount] = {
    {"VID_2B7E", "PID_01A3"},
    {"VID_2B7E", "PID_01A5"},
};

}  // namespace krt
