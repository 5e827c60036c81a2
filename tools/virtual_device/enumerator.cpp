// IMMDeviceEnumerator and IMMDeviceCollection over the device model.
#include "tools/virtual_device/com_object.h"
#include "tools/virtual_device/objects.h"

#include <cwchar>

namespace krt::vdev {

namespace {

using Microsoft::WRL::ComPtr;

// "{0.0.F.00000000}.{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}" with F 0 or 1.
bool IsEndpointIdForm(const wchar_t* id) {
    static const wchar_t kHead[] = L"{0.0.?.00000000}.{";
    size_t len = std::wcslen(id);
    if (len != 17 + 38) return false;
    for (size_t i = 0; i < 18; ++i) {
        if (kHead[i] == L'?') {
            if (id[i] != L'0' && id[i] != L'1') return false;
        } else if (id[i] != kHead[i]) {
            return false;
        }
    }
    const wchar_t* g = id + 17;
    for (size_t i = 1; i < 37; ++i) {
        bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? g[i] != L'-' : !iswxdigit(g[i])) return false;
    }
    return g[37] == L'}';
}

class Collection final : public ComObject<IMMDeviceCollection> {
public:
    Collection(std::shared_ptr<Model> model, std::vector<std::shared_ptr<Endpoint>> endpoints)
        : model_(std::move(model)), endpoints_(std::move(endpoints)) {}

    STDMETHODIMP GetCount(UINT* count) override {
        if (count == nullptr) return E_POINTER;
        *count = static_cast<UINT>(endpoints_.size());
        return S_OK;
    }
    STDMETHODIMP Item(UINT index, IMMDevice** device) override {
        if (device == nullptr) return E_POINTER;
        *device = nullptr;
        if (index >= endpoints_.size()) return E_INVALIDARG;
        ComPtr<IMMDevice> d = CreateDevice(model_, endpoints_[index]);
        if (!d) return E_OUTOFMEMORY;
        *device = d.Detach();
        return S_OK;
    }

private:
    std::shared_ptr<Model> model_;
    std::vector<std::shared_ptr<Endpoint>> endpoints_;  // a snapshot, as Windows gives
};

class Enumerator final : public ComObject<IMMDeviceEnumerator> {
public:
    explicit Enumerator(std::shared_ptr<Model> model) : model_(std::move(model)) {}
    ~Enumerator() override { model_->RemoveClientsOf(this); }

    STDMETHODIMP EnumAudioEndpoints(EDataFlow flow, DWORD stateMask, IMMDeviceCollection** devices) override {
        if (devices == nullptr) return E_POINTER;
        *devices = nullptr;
        if (flow != eRender && flow != eCapture && flow != eAll) return E_INVALIDARG;
        if (stateMask == 0 || (stateMask & ~static_cast<DWORD>(DEVICE_STATEMASK_ALL)) != 0) return E_INVALIDARG;
        model_->Refresh();
        ComPtr<IMMDeviceCollection> c;
        try {
            c = MakeCom<Collection>(model_, model_->Endpoints(flow, stateMask));
        } catch (...) {}
        if (!c) return E_OUTOFMEMORY;
        *devices = c.Detach();
        return S_OK;
    }

    STDMETHODIMP GetDefaultAudioEndpoint(EDataFlow flow, ERole role, IMMDevice** endpoint) override {
        if (endpoint == nullptr) return E_POINTER;
        *endpoint = nullptr;
        if (flow != eRender && flow != eCapture) return E_INVALIDARG;
        if (role != eConsole && role != eMultimedia && role != eCommunications) return E_INVALIDARG;
        model_->Refresh();
        std::shared_ptr<Endpoint> ep = model_->Default(flow);
        if (!ep) return E_NOTFOUND;
        ComPtr<IMMDevice> d = CreateDevice(model_, ep);
        if (!d) return E_OUTOFMEMORY;
        *endpoint = d.Detach();
        return S_OK;
    }

    STDMETHODIMP GetDevice(LPCWSTR id, IMMDevice** device) override {
        if (id == nullptr || device == nullptr) return E_POINTER;
        *device = nullptr;
        if (!IsEndpointIdForm(id)) return E_INVALIDARG;
        model_->Refresh();
        std::shared_ptr<Endpoint> ep = model_->Find(id);
        if (!ep) return E_NOTFOUND;
        ComPtr<IMMDevice> d = CreateDevice(model_, ep);
        if (!d) return E_OUTOFMEMORY;
        *device = d.Detach();
        return S_OK;
    }

    STDMETHODIMP RegisterEndpointNotificationCallback(IMMNotificationClient* client) override {
        if (client == nullptr) return E_POINTER;
        try {
            model_->AddClient(this, client);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        return S_OK;
    }

    STDMETHODIMP UnregisterEndpointNotificationCallback(IMMNotificationClient* client) override {
        if (client == nullptr) return E_POINTER;
        return model_->RemoveClient(client) ? S_OK : E_NOTFOUND;
    }

private:
    std::shared_ptr<Model> model_;
};

class ClassFactory final : public ComObject<IClassFactory> {
public:
    explicit ClassFactory(std::function<std::shared_ptr<Model>()> model) : model_(std::move(model)) {}

    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
        if (out == nullptr) return E_POINTER;
        *out = nullptr;
        if (outer != nullptr) return CLASS_E_NOAGGREGATION;
        std::shared_ptr<Model> model;
        try {
            model = model_();
        } catch (...) {}
        if (!model) return E_OUTOFMEMORY;
        ComPtr<IMMDeviceEnumerator> e = CreateEnumerator(std::move(model));
        if (!e) return E_OUTOFMEMORY;
        return e->QueryInterface(iid, out);
    }
    STDMETHODIMP LockServer(BOOL lock) override {
        if (lock)
            ++g_objectCount;
        else
            --g_objectCount;
        return S_OK;
    }

private:
    std::function<std::shared_ptr<Model>()> model_;
};

}  // namespace

ComPtr<IMMDeviceEnumerator> CreateEnumerator(std::shared_ptr<Model> model) {
    return MakeCom<Enumerator>(std::move(model));
}

ComPtr<IClassFactory> CreateClassFactory(std::function<std::shared_ptr<Model>()> model) {
    return MakeCom<ClassFactory>(std::move(model));
}

}  // namespace krt::vdev
