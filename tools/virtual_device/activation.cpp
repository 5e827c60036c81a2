// Activation of stream interfaces on an endpoint.
#include "tools/virtual_device/objects.h"

#include <audioclient.h>

namespace krt::vdev {

HRESULT ActivateOnEndpoint(const std::shared_ptr<Model>&, const std::shared_ptr<Endpoint>& endpoint, REFIID iid,
                           void** out) {
    *out = nullptr;
    if (endpoint->state() != kStateActive) return AUDCLNT_E_DEVICE_INVALIDATED;
    (void)iid;
    return E_NOINTERFACE;
}

}  // namespace krt::vdev
