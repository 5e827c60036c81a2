// Internal: constructors of the simulator's COM objects.
#pragma once

#include "tools/virtual_device/model.h"

#include <mmdeviceapi.h>
#include <unknwn.h>
#include <wrl/client.h>

#include <functional>
#include <memory>

namespace krt::vdev {

Microsoft::WRL::ComPtr<IMMDeviceEnumerator> CreateEnumerator(std::shared_ptr<Model> model);
Microsoft::WRL::ComPtr<IMMDevice> CreateDevice(std::shared_ptr<Model> model, std::shared_ptr<Endpoint> endpoint);

// The class object for CLSID_MMDeviceEnumerator; `model` is asked for the
// model each time an enumerator is created.
Microsoft::WRL::ComPtr<IClassFactory> CreateClassFactory(std::function<std::shared_ptr<Model>()> model);

// Activation of the stream interfaces on an endpoint (IAudioClient).
HRESULT ActivateOnEndpoint(const std::shared_ptr<Model>& model, const std::shared_ptr<Endpoint>& endpoint, REFIID iid,
                           void** out);

}  // namespace krt::vdev
