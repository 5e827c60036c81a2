// One driver instance as a host holds it: created through COM, initialised,
// released exactly once.
#pragma once

#include "asio/asio.h"
#include "driver_registry.h"

#include <string>

namespace krthost {

class AsioSession {
public:
    AsioSession() = default;
    ~AsioSession() { Release(); }
    AsioSession(const AsioSession&) = delete;
    AsioSession& operator=(const AsioSession&) = delete;

    // Creates the driver the way ASIO hosts do: CoCreateInstance with the
    // driver's CLSID as both class and interface identifier.
    HRESULT Create(const DriverEntry& entry);

    // init(); on refusal `error` holds the driver's error text.
    bool Init(std::string* error);

    IASIO* driver() const { return driver_; }
    std::string ErrorText() const;
    void Release();

private:
    IASIO* driver_ = nullptr;
};

std::string AsioErrorName(ASIOError e);
const char* SampleTypeName(ASIOSampleType t);

}  // namespace krthost
