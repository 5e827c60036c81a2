#include "shared/device_discovery.h"

#include "shared/model_match.h"
#include "shared/registry_value.h"

// The property keys and class identifiers are defined here, once for the
// library (they are selectany, so a second definition elsewhere is harmless).
#include <initguid.h>

#include <functiondiscoverykeys_devpkey.h>
#include <mmdeviceapi.h>
#include <propidl.h>
#include <wrl/client.h>

#include <algorithm>
#include <cwchar>
#include <new>

using Microsoft::WRL::ComPtr;

namespace krt {

// ---- Building blocks ----

bool CopyTruncated(const wchar_t* source, wchar_t* dest, size_t capacity) {
    if (dest == nullptr || capacity == 0) return false;
    if (source == nullptr) {
        dest[0] = L'\0';
        return true;
    }
    size_t length = wcsnlen(source, capacity);
    const bool whole = length < capacity;
    if (!whole) {
        length = capacity - 1;
        // Half a surrogate pair is no character; leave it out.
        if (length > 0 && source[length - 1] >= 0xD800 && source[length - 1] <= 0xDBFF) --length;
    }
    wmemcpy(dest, source, length);
    dest[length] = L'\0';
    return whole;
}

bool CopyIfFits(const wchar_t* source, wchar_t* dest, size_t capacity) {
    if (dest == nullptr || capacity == 0) return false;
    dest[0] = L'\0';
    if (source == nullptr) return false;
    const size_t length = wcsnlen(source, capacity);
    if (length >= capacity) return false;
    wmemcpy(dest, source, length + 1);
    return true;
}

namespace {

// Appends `text` at `used`; false when it does not fit with a terminator.
bool AppendText(wchar_t* out, size_t capacity, size_t& used, const wchar_t* text) {
    const size_t length = wcslen(text);
    if (length >= capacity - used) return false;
    wmemcpy(out + used, text, length + 1);
    used += length;
    return true;
}

bool IsOneOf(wchar_t c, const wchar_t* separators) { return c != L'\0' && wcschr(separators, c) != nullptr; }

// Reads the next piece of `text` from `pos`, the way the C library's string
// tokenizer does: leading separators are skipped and the one separator after
// the piece is consumed, so each call may use other separators.
struct Piece {
    const wchar_t* start;
    size_t length;
};
bool NextPiece(const wchar_t* text, size_t& pos, const wchar_t* separators, Piece& piece) {
    while (IsOneOf(text[pos], separators)) ++pos;
    if (text[pos] == L'\0') return false;
    piece.start = text + pos;
    size_t end = pos;
    while (text[end] != L'\0' && !IsOneOf(text[end], separators)) ++end;
    piece.length = end - pos;
    pos = text[end] == L'\0' ? end : end + 1;
    return true;
}

}  // namespace

bool FormatEndpointPropertiesKey(EndpointFlow flow, const wchar_t* guid, wchar_t* out, size_t capacity) {
    if (out == nullptr || capacity == 0) return false;
    out[0] = L'\0';
    if (guid == nullptr) return false;
    size_t used = 0;
    const bool ok =
        AppendText(out, capacity, used, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\MMDevices\\Audio\\") &&
        AppendText(out, capacity, used, flow == EndpointFlow::Render ? L"Render\\" : L"Capture\\") &&
        AppendText(out, capacity, used, guid) && AppendText(out, capacity, used, L"\\Properties");
    if (!ok) out[0] = L'\0';
    return ok;
}

bool DevicePathFromPropertyValue(const wchar_t* value, wchar_t* path, size_t capacity) {
    if (path == nullptr || capacity == 0) return false;
    path[0] = L'\0';
    if (value == nullptr) return false;
    size_t pos = 0;
    Piece piece{};
    if (!NextPiece(value, pos, L".", piece) || !NextPiece(value, pos, L".", piece)) return false;
    if (piece.length >= capacity) return false;
    wmemcpy(path, piece.start, piece.length);
    path[piece.length] = L'\0';
    return true;
}

bool PairCaptureEndpoint(std::vector<DeviceEntry>& entries, const wchar_t* devicePath, const wchar_t* captureId) {
    if (devicePath == nullptr || captureId == nullptr) return false;
    for (DeviceEntry& entry : entries) {
        if (entry.paired || wcscmp(entry.device_path, devicePath) != 0) continue;
        if (!CopyIfFits(captureId, entry.capture_id, kDeviceStringCapacity)) return false;
        entry.paired = 1;
        return true;
    }
    return false;
}

void DropUnpairedEntries(std::vector<DeviceEntry>& entries) {
    entries.erase(std::remove_if(entries.begin(), entries.end(), [](const DeviceEntry& e) { return !e.paired; }),
                  entries.end());
}

// ---- Platform steps ----

namespace {

class ScopedPropVariant {
public:
    ScopedPropVariant() { PropVariantInit(&value_); }
    ~ScopedPropVariant() { PropVariantClear(&value_); }
    ScopedPropVariant(const ScopedPropVariant&) = delete;
    ScopedPropVariant& operator=(const ScopedPropVariant&) = delete;
    PROPVARIANT* get() { return &value_; }
    // The text, or null when the value is not a wide string.
    const wchar_t* text() const { return value_.vt == VT_LPWSTR ? value_.pwszVal : nullptr; }

private:
    PROPVARIANT value_;
};

ComPtr<IMMDeviceEnumerator> CreateDeviceEnumerator() {
    ComPtr<IMMDeviceEnumerator> enumerator;
    if (FAILED(CoCreateInstance(CLSID_MMDeviceEnumerator, nullptr, CLSCTX_INPROC_SERVER, IID_IMMDeviceEnumerator,
                                reinterpret_cast<void**>(enumerator.GetAddressOf())))) {
        return nullptr;
    }
    return enumerator;
}

// The active endpoints of one direction and their number; null when the
// enumeration fails or finds none.
ComPtr<IMMDeviceCollection> ActiveEndpoints(IMMDeviceEnumerator* enumerator, EDataFlow flow, UINT& count) {
    ComPtr<IMMDeviceCollection> collection;
    count = 0;
    if (FAILED(enumerator->EnumAudioEndpoints(flow, DEVICE_STATE_ACTIVE, collection.GetAddressOf())) ||
        collection == nullptr || FAILED(collection->GetCount(&count)) || count == 0) {
        return nullptr;
    }
    return collection;
}

enum class CopyRule { Whole, Truncate };

bool ReadStringProperty(IMMDevice* device, const PROPERTYKEY& key, wchar_t* out, size_t capacity, CopyRule rule) {
    ComPtr<IPropertyStore> store;
    if (FAILED(device->OpenPropertyStore(STGM_READ, store.GetAddressOf())) || store == nullptr) return false;
    ScopedPropVariant value;
    if (FAILED(store->GetValue(key, value.get())) || value.text() == nullptr) return false;
    if (rule == CopyRule::Truncate) {
        CopyTruncated(value.text(), out, capacity);
        return true;
    }
    return CopyIfFits(value.text(), out, capacity);
}

// The endpoint's device path, from the properties Windows keeps for it in
// the registry (64-bit view, whichever build reads it).
bool ReadDevicePath(IMMDevice* device, EndpointFlow flow, wchar_t (&path)[kDeviceStringCapacity]) {
    wchar_t guid[256];
    if (!ReadStringProperty(device, PKEY_AudioEndpoint_GUID, guid, 256, CopyRule::Whole)) return false;
    wchar_t keyPath[256];
    if (!FormatEndpointPropertiesKey(flow, guid, keyPath, 256)) return false;
    // 256 bytes: a longer value does not fit and names no device we keep.
    wchar_t value[128];
    if (ReadStringValue(HKEY_LOCAL_MACHINE, keyPath, kDevicePathPropertyValue, value, 128, KEY_WOW64_64KEY) !=
        RegRead::Ok) {
        return false;
    }
    return DevicePathFromPropertyValue(value, path, kDeviceStringCapacity);
}

// An endpoint ID is handed back to the platform to open the endpoint; cut,
// it would name nothing, so one that does not fit is refused.
bool ReadEndpointId(IMMDevice* device, wchar_t (&id)[kDeviceStringCapacity]) {
    LPWSTR raw = nullptr;
    if (FAILED(device->GetId(&raw)) || raw == nullptr) return false;
    const bool ok = CopyIfFits(raw, id, kDeviceStringCapacity);
    CoTaskMemFree(raw);
    return ok;
}

// The render endpoints of supported devices, in collection order, unpaired.
bool CollectRenderEndpoints(IMMDeviceEnumerator* enumerator, std::vector<DeviceEntry>& found) {
    UINT count = 0;
    ComPtr<IMMDeviceCollection> renders = ActiveEndpoints(enumerator, eRender, count);
    if (renders == nullptr) return false;
    for (UINT i = 0; i < count; ++i) {
        ComPtr<IMMDevice> device;
        if (FAILED(renders->Item(i, device.GetAddressOf())) || device == nullptr) continue;
        DeviceEntry entry;
        if (!ReadDevicePath(device.Get(), EndpointFlow::Render, entry.device_path)) continue;
        if (MatchSupportedModel(entry.device_path) < 0) continue;
        if (!ReadStringProperty(device.Get(), PKEY_DeviceInterface_FriendlyName, entry.name, kDeviceStringCapacity,
                                CopyRule::Truncate)) {
            continue;
        }
        if (!ReadEndpointId(device.Get(), entry.render_id)) continue;
        found.push_back(entry);
    }
    return true;
}

// Capture endpoints are tied to a device by an equal device path alone.
bool PairCaptureEndpoints(IMMDeviceEnumerator* enumerator, std::vector<DeviceEntry>& found) {
    UINT count = 0;
    ComPtr<IMMDeviceCollection> captures = ActiveEndpoints(enumerator, eCapture, count);
    if (captures == nullptr) return false;
    for (UINT i = 0; i < count; ++i) {
        ComPtr<IMMDevice> device;
        if (FAILED(captures->Item(i, device.GetAddressOf())) || device == nullptr) continue;
        wchar_t path[kDeviceStringCapacity];
        if (!ReadDevicePath(device.Get(), EndpointFlow::Capture, path)) continue;
        wchar_t id[kDeviceStringCapacity];
        if (!ReadEndpointId(device.Get(), id)) continue;
        PairCaptureEndpoint(found, path, id);
    }
    return true;
}

}  // namespace

// ---- DeviceList ----

bool DeviceList::Enumerate() {
    entries_.clear();
    try {
        ComPtr<IMMDeviceEnumerator> enumerator = CreateDeviceEnumerator();
        if (enumerator == nullptr) return false;
        std::vector<DeviceEntry> found;
        if (!CollectRenderEndpoints(enumerator.Get(), found)) return false;
        if (!PairCaptureEndpoints(enumerator.Get(), found)) return false;
        DropUnpairedEntries(found);
        entries_ = std::move(found);
        return true;
    } catch (const std::bad_alloc&) {
        entries_.clear();
        return false;
    }
}

unsigned int DeviceList::Count() const { return static_cast<unsigned int>(entries_.size()); }

bool DeviceList::HasDevices() const { return !entries_.empty(); }

bool DeviceList::HasSelection() const {
    return std::any_of(entries_.begin(), entries_.end(), [](const DeviceEntry& e) { return e.is_selected != 0; });
}

bool DeviceList::FindSelected(int& index) const {
    for (size_t i = 0; i < entries_.size(); ++i) {
        if (entries_[i].is_selected) {
            index = static_cast<int>(i);
            return true;
        }
    }
    return false;
}

const DeviceEntry* DeviceList::GetEntry(unsigned int index) const {
    return index < entries_.size() ? &entries_[index] : nullptr;
}

bool DeviceList::CopySelectedPath(wchar_t* buffer, size_t capacity) const {
    int index = -1;
    if (buffer == nullptr || capacity == 0 || !FindSelected(index)) return false;
    CopyTruncated(entries_[static_cast<size_t>(index)].device_path, buffer, capacity);
    return true;
}

bool DeviceList::SelectIndex(unsigned int index) {
    if (index >= entries_.size()) return false;
    for (size_t i = 0; i < entries_.size(); ++i) entries_[i].is_selected = (i == index) ? 1 : 0;
    return true;
}

bool DeviceList::SelectByPath(const wchar_t* path) {
    if (path == nullptr) return false;
    bool selected = false;
    for (DeviceEntry& entry : entries_) {
        const bool take = !selected && wcscmp(entry.device_path, path) == 0;
        entry.is_selected = take ? 1 : 0;
        selected = selected || take;
    }
    return selected;
}

bool DeviceList::LookupSelectionState(const wchar_t* path, bool& found, int32_t& selected) const {
    found = false;
    selected = 0;
    if (path == nullptr) return false;
    for (const DeviceEntry& entry : entries_) {
        if (wcscmp(entry.device_path, path) == 0) {
            found = true;
            selected = entry.is_selected;
            return true;
        }
    }
    return false;
}

bool DeviceList::Append(const DeviceEntry& entry) {
    try {
        entries_.push_back(entry);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void DeviceList::Clear() { entries_.clear(); }

}  // namespace krt
