// The in-process seam: this process's CLSID_MMDeviceEnumerator answered by a
// model of its own, without any class registration in the registry.
#include "tools/virtual_device/config_store.h"
#include "tools/virtual_device/objects.h"

namespace krt::vdev {

LocalDevices::LocalDevices() : model_(Model::CreateLocal()) {
    // The factory holds only a weak reference, so COM keeping it registered does not keep the
    // model alive; once the model is gone, the callback yields null.
    std::weak_ptr<Model> weak = model_;
    Microsoft::WRL::ComPtr<IClassFactory> factory = CreateClassFactory([weak] { return weak.lock(); });
    if (!factory) {
        registration_ = E_OUTOFMEMORY;
        return;
    }
    registration_ = CoRegisterClassObject(__uuidof(MMDeviceEnumerator), factory.Get(), CLSCTX_INPROC_SERVER,
                                          REGCLS_MULTIPLEUSE, &cookie_);
}

LocalDevices::~LocalDevices() {
    // Revoked first, and only if registration succeeded, since the cookie is set only then.
    if (SUCCEEDED(registration_)) CoRevokeClassObject(cookie_);
    // The keys go while devices_ still names them. Publishing the empty list then invalidates the
    // streams of active endpoints and posts the removal notices, which Flush waits for.
    for (const DeviceConfig& d : devices_) RemoveEndpointKeys(d);
    devices_.clear();
    Publish();
    model_->Flush();
}

void LocalDevices::Publish() { model_->Apply(devices_); }

bool LocalDevices::Plug(const DeviceConfig& device, std::wstring* error) {
    DeviceConfig d = device;
    d.plugged = true;
    return Store(d, error);
}

// Adds a device or replaces the one with the same id. The list and the model change only after
// validation, the path check and the key write have all succeeded.
bool LocalDevices::Store(const DeviceConfig& d, std::wstring* error) {
    if (!Validate(d, error)) return false;
    DeviceConfig* existing = nullptr;
    for (DeviceConfig& e : devices_) {
        // No break on a match: a later device may still hold the same path.
        if (e.id == d.id) {
            existing = &e;
        } else if (e.DevicePath() == d.DevicePath()) {
            if (error != nullptr) *error = L"device '" + e.id + L"' already has the device path " + d.DevicePath();
            return false;
        }
    }
    if (!WriteEndpointKeys(d, error)) return false;
    if (existing != nullptr) {
        // Must run before the assignment, which overwrites the old path. With an unchanged path,
        // removal would hit the keys just written.
        if (existing->DevicePath() != d.DevicePath()) RemoveEndpointKeys(*existing);
        *existing = d;
    } else {
        devices_.push_back(d);
    }
    Publish();
    return true;
}

bool LocalDevices::Unplug(const std::wstring& id) {
    for (DeviceConfig& e : devices_) {
        if (e.id != id) continue;
        // The device stays in the list, so its endpoints remain known to the model, and Plug with
        // the same id replaces this entry.
        e.plugged = false;
        WriteEndpointKeys(e, nullptr);
        Publish();
        return true;
    }
    return false;
}

bool LocalDevices::Remove(const std::wstring& id) {
    for (auto it = devices_.begin(); it != devices_.end(); ++it) {
        if (it->id != id) continue;
        RemoveEndpointKeys(*it);
        devices_.erase(it);
        Publish();
        return true;
    }
    return false;
}

bool LocalDevices::Set(const std::wstring& id, const std::vector<std::wstring>& assignments, std::wstring* error) {
    for (DeviceConfig& e : devices_) {
        if (e.id != id) continue;
        // Assignments go to a copy, so if the third of three fails, the first two leave no trace.
        DeviceConfig d = e;
        for (const std::wstring& a : assignments)
            if (!ApplySetting(&d, a, error)) return false;
        // Undoes any change of id by an assignment; otherwise Store would find no match and append
        // a second device.
        d.id = id;
        return Store(d, error);
    }
    if (error != nullptr) *error = L"no device '" + id + L"'";
    return false;
}

bool LocalDevices::Fault(const std::wstring& id, const std::wstring& kind, uint32_t value, std::wstring* error) {
    for (DeviceConfig& e : devices_) {
        if (e.id != id) continue;
        DeviceConfig d = e;
        if (!RaiseFault(&d, kind, value, error)) return false;
        // Publishing hands the request to Model::Apply, which acts when a fault's sequence number
        // differs from the last one it saw.
        return Store(d, error);
    }
    if (error != nullptr) *error = L"no device '" + id + L"'";
    return false;
}

std::vector<DeviceConfig> LocalDevices::List() const { return devices_; }

void LocalDevices::Flush() { model_->Flush(); }

DeviceStats LocalDevices::Stats(const std::wstring& id) {
    for (const DeviceConfig& d : devices_) {
        if (d.id != id) continue;
        // The render endpoint is enough, as both endpoints share one clock. Unplugged devices are
        // still found; an unknown id gives default statistics.
        std::shared_ptr<Endpoint> ep = model_->Find(d.EndpointId(false));
        if (ep && ep->clock()) return ep->clock()->Stats();
    }
    return DeviceStats();
}

}  // namespace krt::vdev
