// IMMDevice, IMMEndpoint and the endpoint's read-only IPropertyStore.
#include <initguid.h>  // defines the PKEY_ constants used here, once per module

#include "tools/virtual_device/com_object.h"
#include "tools/virtual_device/config_store.h"
#include "tools/virtual_device/objects.h"

#include <functiondiscoverykeys_devpkey.h>
#include <mmreg.h>
#include <propsys.h>

#include <cstring>

namespace krt::vdev {

namespace {

using Microsoft::WRL::ComPtr;

const GUID kSubtypePcm = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

// The device path property has no name in the SDK headers.
const PROPERTYKEY kPkeyDevicePath = {{0xb3f8fa53, 0x0004, 0x438e, {0x90, 0x03, 0x51, 0xa4, 0x6e, 0x13, 0x9b, 0xfc}}, 2};

class PropertyStore final : public ComObject<IPropertyStore> {
public:
    PropertyStore() = default;
    ~PropertyStore() override {
        for (auto& e : entries_) PropVariantClear(&e.value);
    }

    // Takes ownership of the value.
    bool Add(const PROPERTYKEY& key, PROPVARIANT& value) {
        try {
            entries_.push_back({key, value});
        } catch (...) {
            PropVariantClear(&value);
            return false;
        }
        PropVariantInit(&value);
        return true;
    }
    bool AddString(const PROPERTYKEY& key, const std::wstring& text) {
        PROPVARIANT v;
        PropVariantInit(&v);
        size_t bytes = (text.size() + 1) * sizeof(wchar_t);
        auto* s = static_cast<wchar_t*>(CoTaskMemAlloc(bytes));
        if (s == nullptr) return false;
        std::memcpy(s, text.c_str(), bytes);
        v.vt = VT_LPWSTR;
        v.pwszVal = s;
        return Add(key, v);
    }
    bool AddUInt(const PROPERTYKEY& key, ULONG value) {
        PROPVARIANT v;
        PropVariantInit(&v);
        v.vt = VT_UI4;
        v.ulVal = value;
        return Add(key, v);
    }
    bool AddBlob(const PROPERTYKEY& key, const void* data, ULONG size) {
        PROPVARIANT v;
        PropVariantInit(&v);
        auto* p = static_cast<BYTE*>(CoTaskMemAlloc(size));
        if (p == nullptr) return false;
        std::memcpy(p, data, size);
        v.vt = VT_BLOB;
        v.blob.cbSize = size;
        v.blob.pBlobData = p;
        return Add(key, v);
    }

    STDMETHODIMP GetCount(DWORD* count) override {
        if (count == nullptr) return E_POINTER;
        *count = static_cast<DWORD>(entries_.size());
        return S_OK;
    }
    STDMETHODIMP GetAt(DWORD index, PROPERTYKEY* key) override {
        if (key == nullptr) return E_POINTER;
        if (index >= entries_.size()) return E_INVALIDARG;
        *key = entries_[index].key;
        return S_OK;
    }
    STDMETHODIMP GetValue(REFPROPERTYKEY key, PROPVARIANT* value) override {
        if (value == nullptr) return E_POINTER;
        PropVariantInit(value);
        for (const auto& e : entries_) {
            if (IsEqualPropertyKey(e.key, key)) return PropVariantCopy(value, &e.value);
        }
        return S_OK;  // an absent property reads as VT_EMPTY, as on Windows
    }
    STDMETHODIMP SetValue(REFPROPERTYKEY, REFPROPVARIANT) override { return STG_E_ACCESSDENIED; }
    STDMETHODIMP Commit() override { return STG_E_ACCESSDENIED; }

private:
    struct Entry {
        PROPERTYKEY key;
        PROPVARIANT value;
    };
    std::vector<Entry> entries_;
};

class Device final : public ComObject<IMMDevice, IMMEndpoint> {
public:
    Device(std::shared_ptr<Model> model, std::shared_ptr<Endpoint> endpoint)
        : model_(std::move(model)), endpoint_(std::move(endpoint)) {}

    STDMETHODIMP Activate(REFIID iid, DWORD, PROPVARIANT*, void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        return ActivateOnEndpoint(model_, endpoint_, iid, out);
    }

    STDMETHODIMP OpenPropertyStore(DWORD access, IPropertyStore** store) override {
        if (store == nullptr) return E_POINTER;
        *store = nullptr;
        if (access != STGM_READ && access != STGM_WRITE && access != STGM_READWRITE) return E_INVALIDARG;
        ComPtr<PropertyStore> ps = MakeCom<PropertyStore>();
        if (!ps) return E_OUTOFMEMORY;
        const bool capture = endpoint_->capture();
        DeviceConfig c;
        try {
            c = endpoint_->config();
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        const std::wstring desc = EndpointDescription(capture);

        WAVEFORMATEXTENSIBLE wf = {};
        DWORD rate = c.rates.front();
        for (DWORD r : c.rates)
            if (r == 48000) rate = r;
        wf.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
        wf.Format.nChannels = 2;
        wf.Format.nSamplesPerSec = rate;
        wf.Format.wBitsPerSample = 16;
        wf.Format.nBlockAlign = 4;
        wf.Format.nAvgBytesPerSec = rate * 4;
        wf.Format.cbSize = sizeof(WAVEFORMATEXTENSIBLE) - sizeof(WAVEFORMATEX);
        wf.Samples.wValidBitsPerSample = 16;
        wf.dwChannelMask = SPEAKER_FRONT_LEFT | SPEAKER_FRONT_RIGHT;
        wf.SubFormat = kSubtypePcm;

        bool ok = ps->AddString(PKEY_AudioEndpoint_GUID, c.EndpointGuid(capture)) &&
                  ps->AddString(PKEY_DeviceInterface_FriendlyName, c.name) &&
                  ps->AddString(PKEY_Device_FriendlyName, desc + L" (" + c.name + L")") &&
                  ps->AddString(PKEY_Device_DeviceDesc, desc) &&
                  ps->AddUInt(PKEY_AudioEndpoint_FormFactor, capture ? Microphone : Speakers) &&
                  ps->AddString(kPkeyDevicePath, c.PathValue()) &&
                  ps->AddBlob(PKEY_AudioEngine_DeviceFormat, &wf, sizeof(wf));
        if (!ok) return E_OUTOFMEMORY;
        *store = ps.Detach();
        return S_OK;
    }

    STDMETHODIMP GetId(LPWSTR* id) override {
        if (id == nullptr) return E_POINTER;
        const std::wstring& s = endpoint_->id();
        size_t bytes = (s.size() + 1) * sizeof(wchar_t);
        *id = static_cast<wchar_t*>(CoTaskMemAlloc(bytes));
        if (*id == nullptr) return E_OUTOFMEMORY;
        std::memcpy(*id, s.c_str(), bytes);
        return S_OK;
    }

    STDMETHODIMP GetState(DWORD* state) override {
        if (state == nullptr) return E_POINTER;
        *state = endpoint_->state();
        return S_OK;
    }

    STDMETHODIMP GetDataFlow(EDataFlow* flow) override {
        if (flow == nullptr) return E_POINTER;
        *flow = endpoint_->flow();
        return S_OK;
    }

private:
    std::shared_ptr<Model> model_;
    std::shared_ptr<Endpoint> endpoint_;
};

}  // namespace

ComPtr<IMMDevice> CreateDevice(std::shared_ptr<Model> model, std::shared_ptr<Endpoint> endpoint) {
    return MakeCom<Device>(std::move(model), std::move(endpoint));
}

}  // namespace krt::vdev
