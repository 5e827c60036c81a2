// The machine-wide configuration in the registry, and the MMDevices endpoint
// keys Windows keeps for each known endpoint.
#include "tools/virtual_device/config_store.h"

#include "shared/registry_value.h"
#include "shared/win_raii.h"

#include <algorithm>
#include <cstdio>

namespace krt::vdev {

namespace {

constexpr REGSAM kView = KEY_WOW64_64KEY;
constexpr const wchar_t* kOrderValue = L"order";

std::wstring Number(double v) {
    wchar_t buf[32];
    std::swprintf(buf, 32, L"%.6g", v);
    return buf;
}

std::wstring RegError(const wchar_t* what, LONG rc) {
    wchar_t buf[64];
    std::swprintf(buf, 64, L" (error %ld)", rc);
    return std::wstring(what) + buf;
}

bool Fail(std::wstring* error, const std::wstring& message) {
    if (error != nullptr) *error = message;
    return false;
}

LONG SetString(HKEY key, const wchar_t* name, const std::wstring& value) {
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
}

LONG SetDword(HKEY key, const wchar_t* name, DWORD value) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
}

LONG DeleteTree(const wchar_t* parent, const std::wstring& child) {
    UniqueRegKey key;
    LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, parent, 0, KEY_ALL_ACCESS | kView, key.put());
    if (rc != ERROR_SUCCESS) return rc;
    return RegDeleteTreeW(key.get(), child.c_str());
}

void BumpGeneration() {
    UniqueRegKey key;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kConfigKey, 0, nullptr, 0, KEY_READ | KEY_WRITE | kView, nullptr, key.put(),
                        nullptr) != ERROR_SUCCESS)
        return;
    DWORD g = 0;
    ReadDwordValue(key.get(), kGenerationValue, &g);
    SetDword(key.get(), kGenerationValue, g + 1);
}

struct Stored {
    DeviceConfig config;
    DWORD order = 0;
};

// Every readable, valid device; invalid ones are skipped (the registry is
// outside input like any other).
std::vector<Stored> LoadStored() {
    std::vector<Stored> out;
    UniqueRegKey devices;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kDevicesKey, 0, KEY_READ | kView, devices.put()) != ERROR_SUCCESS) return out;
    for (DWORD index = 0;; ++index) {
        wchar_t name[64];
        DWORD nameLen = 64;
        LONG rc = RegEnumKeyExW(devices.get(), index, name, &nameLen, nullptr, nullptr, nullptr, nullptr);
        if (rc == ERROR_MORE_DATA) continue;  // longer than any valid id
        if (rc != ERROR_SUCCESS) break;
        UniqueRegKey dev;
        if (RegOpenKeyExW(devices.get(), name, 0, KEY_READ, dev.put()) != ERROR_SUCCESS) continue;
        Stored s;
        s.config.id = name;
        bool ok = true;
        for (const auto& kv : Settings(s.config)) {
            wchar_t value[1024];
            RegRead r = ReadStringValue(dev.get(), kv.first.c_str(), value, 1024);
            if (r == RegRead::Missing) continue;
            if (r != RegRead::Ok || !ApplySetting(&s.config, kv.first + L"=" + value, nullptr)) {
                ok = false;
                break;
            }
        }
        ReadDwordValue(dev.get(), kOrderValue, &s.order);
        if (ok && Validate(s.config, nullptr)) out.push_back(std::move(s));
    }
    std::stable_sort(out.begin(), out.end(), [](const Stored& a, const Stored& b) { return a.order < b.order; });
    return out;
}

}  // namespace

const wchar_t* EndpointDescription(bool capture) { return capture ? L"Microphone" : L"Speakers"; }

std::vector<std::pair<std::wstring, std::wstring>> Settings(const DeviceConfig& c) {
    std::wstring rates;
    for (DWORD r : c.rates) rates += (rates.empty() ? L"" : L",") + std::to_wstring(r);
    const wchar_t* rounding = c.rounding == Rounding::Nearest ? L"nearest"
                              : c.rounding == Rounding::Floor ? L"floor"
                                                              : L"not-aligned";
    const wchar_t* capture = c.captureSource == CaptureSource::Silence   ? L"silence"
                             : c.captureSource == CaptureSource::Sine    ? L"sine"
                             : c.captureSource == CaptureSource::WavLoop ? L"wav"
                                                                         : L"loopback";
    const wchar_t* render = c.renderSink == RenderSink::Discard ? L"discard" : L"wav";
    return {
        {L"name", c.name},
        {L"bus", c.bus},
        {L"vendor", c.vendor},
        {L"product", c.product},
        {L"function", c.function},
        {L"instance", c.instance},
        {L"path-value", c.rawPathValue},
        {L"plugged", c.plugged ? L"1" : L"0"},
        {L"render-state", StateName(c.renderState)},
        {L"capture-state", StateName(c.captureState)},
        {L"rates", rates},
        {L"rounding", rounding},
        {L"min-period", Number(c.minPeriodHns / 10000.0)},
        {L"capture", capture},
        {L"sine-hz", Number(c.sineHz)},
        {L"sine-level", Number(c.sineLevel)},
        {L"capture-wav", c.captureWav},
        {L"loopback-delay",
         c.loopbackDelay == kLoopbackDelayDevice ? std::wstring(L"device") : std::to_wstring(c.loopbackDelay)},
        {L"silent-flag", c.captureSilentFlag ? L"1" : L"0"},
        {L"render", render},
        {L"render-wav", c.renderWav},
        {L"late", std::to_wstring(c.lateMs)},
        {L"fault-disconnect", std::to_wstring(c.disconnect.seq) + L":" + std::to_wstring(c.disconnect.value)},
        {L"fault-getbuffer", std::to_wstring(c.bufferErrors.seq) + L":" + std::to_wstring(c.bufferErrors.value)},
        {L"fault-stall", std::to_wstring(c.stall.seq) + L":" + std::to_wstring(c.stall.value)},
    };
}

bool RaiseFault(DeviceConfig* c, const std::wstring& kind, uint32_t value, std::wstring* error) {
    DeviceConfig::Request* r = kind == L"disconnect"       ? &c->disconnect
                               : kind == L"getbuffer-fail" ? &c->bufferErrors
                               : kind == L"stall"          ? &c->stall
                                                           : nullptr;
    if (r == nullptr) return Fail(error, L"unknown fault '" + kind + L"'");
    if (kind == L"disconnect" && value > 5) return Fail(error, L"disconnect reasons are 0 to 5");
    if (kind != L"disconnect" && (value == 0 || value > 100000))
        return Fail(error, kind + L" needs a value from 1 to 100000");
    r->seq += 1;
    r->value = value;
    return true;
}

DWORD ReadGeneration() {
    UniqueRegKey key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kConfigKey, 0, KEY_READ | kView, key.put()) != ERROR_SUCCESS) return 0;
    DWORD g = 0;
    ReadDwordValue(key.get(), kGenerationValue, &g);
    return g;
}

ConfigWatch::ConfigWatch() : event_(CreateEventW(nullptr, FALSE, FALSE, nullptr)) {}

bool ConfigWatch::Watch() {
    // Closing the key ends what was asked on it before.
    key_.reset();
    if (!event_ ||
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, kConfigKey, 0, KEY_NOTIFY | KEY_READ | kView, key_.put()) != ERROR_SUCCESS)
        return false;
    if (RegNotifyChangeKeyValue(key_.get(), FALSE, REG_NOTIFY_CHANGE_LAST_SET, event_.get(), TRUE) != ERROR_SUCCESS) {
        key_.reset();
        return false;
    }
    return true;
}

bool WriteEndpointKeys(const DeviceConfig& c, std::wstring* error) {
    for (bool capture : {false, true}) {
        std::wstring path =
            std::wstring(kMMDevicesKey) + (capture ? L"\\Capture\\" : L"\\Render\\") + c.EndpointGuid(capture);
        UniqueRegKey endpoint, props;
        LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE | kView, nullptr,
                                  endpoint.put(), nullptr);
        if (rc != ERROR_SUCCESS) return Fail(error, RegError(L"cannot create the MMDevices endpoint key", rc));
        rc = SetDword(endpoint.get(), L"DeviceState", c.EndpointState(capture));
        if (rc == ERROR_SUCCESS)
            rc =
                RegCreateKeyExW(endpoint.get(), L"Properties", 0, nullptr, 0, KEY_WRITE, nullptr, props.put(), nullptr);
        if (rc == ERROR_SUCCESS) rc = SetString(props.get(), kPropDevicePath, c.PathValue());
        if (rc == ERROR_SUCCESS) rc = SetString(props.get(), kPropInterfaceFriendlyName, c.name);
        if (rc == ERROR_SUCCESS) rc = SetString(props.get(), kPropDeviceDesc, EndpointDescription(capture));
        if (rc == ERROR_SUCCESS) rc = SetDword(props.get(), kPropFormFactor, capture ? 4 : 1);
        if (rc != ERROR_SUCCESS) return Fail(error, RegError(L"cannot write the endpoint properties", rc));
    }
    return true;
}

bool RemoveEndpointKeys(const DeviceConfig& c) {
    bool ok = true;
    for (bool capture : {false, true}) {
        std::wstring parent = std::wstring(kMMDevicesKey) + (capture ? L"\\Capture" : L"\\Render");
        LONG rc = DeleteTree(parent.c_str(), c.EndpointGuid(capture));
        if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) ok = false;
    }
    return ok;
}

namespace RegistryConfig {

bool Load(std::vector<DeviceConfig>* devices, std::wstring* error) {
    (void)error;
    devices->clear();
    for (Stored& s : LoadStored()) devices->push_back(std::move(s.config));
    return true;
}

bool Store(const DeviceConfig& device, std::wstring* error) {
    if (!Validate(device, error)) return false;
    std::vector<Stored> existing = LoadStored();
    DWORD order = 0;
    const Stored* previous = nullptr;
    for (const Stored& s : existing) {
        order = std::max(order, s.order + 1);
        if (s.config.id == device.id) {
            previous = &s;
        } else if (s.config.DevicePath() == device.DevicePath()) {
            return Fail(error, L"device '" + s.config.id + L"' already has the device path " + device.DevicePath());
        }
    }
    if (previous != nullptr) {
        order = previous->order;
        // A new identity means new endpoints; the old ones leave the system.
        if (previous->config.DevicePath() != device.DevicePath()) RemoveEndpointKeys(previous->config);
    }

    std::wstring path = std::wstring(kDevicesKey) + L"\\" + device.id;
    UniqueRegKey key;
    LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE | kView, nullptr, key.put(),
                              nullptr);
    if (rc != ERROR_SUCCESS) return Fail(error, RegError(L"cannot create the configuration key", rc));
    for (const auto& kv : Settings(device)) {
        rc = SetString(key.get(), kv.first.c_str(), kv.second);
        if (rc != ERROR_SUCCESS) return Fail(error, RegError(L"cannot write the configuration", rc));
    }
    SetDword(key.get(), kOrderValue, order);
    key.reset();
    bool ok = WriteEndpointKeys(device, error);
    BumpGeneration();
    return ok;
}

bool Remove(const std::wstring& id, std::wstring* error) {
    for (const Stored& s : LoadStored()) {
        if (s.config.id != id) continue;
        RemoveEndpointKeys(s.config);
        LONG rc = DeleteTree(kDevicesKey, id);
        BumpGeneration();
        if (rc != ERROR_SUCCESS) return Fail(error, RegError(L"cannot remove the configuration", rc));
        return true;
    }
    return Fail(error, L"no device '" + id + L"'");
}

bool RemoveAll(std::wstring* error) {
    for (const Stored& s : LoadStored()) RemoveEndpointKeys(s.config);
    // Running simulators must notice the devices leaving before the key goes.
    DeleteTree(kConfigKey, L"Devices");
    BumpGeneration();
    (void)error;
    return true;
}

}  // namespace RegistryConfig

}  // namespace krt::vdev
