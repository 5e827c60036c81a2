// Internal: the registry layout of the machine-wide configuration.
#pragma once

#include "tools/virtual_device/vdev.h"
#include "shared/win_raii.h"

#include <string>
#include <utility>
#include <vector>

namespace krt::vdev {

// Under HKLM, always in the 64-bit view.
constexpr const wchar_t* kConfigKey = L"SOFTWARE\\krtvdev";
constexpr const wchar_t* kDevicesKey = L"SOFTWARE\\krtvdev\\Devices";
constexpr const wchar_t* kGenerationValue = L"generation";
constexpr const wchar_t* kMMDevicesKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio";

// Endpoint property value names as Windows stores them under Properties.
constexpr const wchar_t* kPropDevicePath = L"{b3f8fa53-0004-438e-9003-51a46e139bfc},2";
constexpr const wchar_t* kPropInterfaceFriendlyName = L"{026e516e-b814-414b-83cd-856d6fef4822},2";
constexpr const wchar_t* kPropDeviceDesc = L"{a45c254e-df1c-4efd-8020-67d146a850e0},2";
constexpr const wchar_t* kPropFormFactor = L"{1da5d803-d492-4edd-8c23-e0c0ffee7f0e},0";

// The configuration as key=value settings (the `set` vocabulary), so that the
// registry holds exactly what a person could type. ApplySetting reads them back.
std::vector<std::pair<std::wstring, std::wstring>> Settings(const DeviceConfig& config);

// Turns a fault request ("disconnect", "getbuffer-fail", "stall") into the
// next numbered request in the configuration.
bool RaiseFault(DeviceConfig* config, const std::wstring& kind, uint32_t value, std::wstring* error);

// The generation counter of the machine-wide configuration; 0 when absent.
DWORD ReadGeneration();

// Tells when the machine-wide configuration may have changed: `event` is set
// when a value of the configuration key changes, which every change does (it
// bumps the generation counter there). Watch opens the key afresh and asks for
// its next change; call it again once the event was set, and now and then in
// case the key was deleted and made anew. False when the key cannot be watched
// (it does not exist yet).
class ConfigWatch {
public:
    ConfigWatch();
    ConfigWatch(const ConfigWatch&) = delete;
    ConfigWatch& operator=(const ConfigWatch&) = delete;
    HANDLE event() const { return event_.get(); }
    bool Watch();

private:
    UniqueHandle event_;
    UniqueRegKey key_;
};

// "Speakers" / "Microphone": the endpoint description Windows gives a USB
// audio function's render and capture endpoints.
const wchar_t* EndpointDescription(bool capture);

}  // namespace krt::vdev
