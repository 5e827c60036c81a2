// One driver instance as a host holds it: created through COM, initialised,
// released exactly once.
#pragma once

#include "asio/asio.h"
#include "asio_names.h"
#include "driver_registry.h"

#include <string>

namespace krt::host {

class AsioSession {
public:
    AsioSession() = default;
    ~AsioSession() { Release(); }
    AsioSession(const AsioSession&) = delete;
    AsioSession& operator=(const AsioSession&) = delete;

    // Creates the registered driver (CreateAsioDriver).
    HRESULT Create(const DriverEntry& entry);

    // init(); on refusal `error` holds the driver's error text.
    bool Init(std::string* error);

    IASIO* driver() const { return driver_; }
    std::string ErrorText() const;
    void Release();

private:
    IASIO* driver_ = nullptr;
};

// The driver of class `clsid` as hosts create it: CoCreateInstance with the
// class identifier as both class and interface identifier (drivers answer
// their own identifier with IASIO). `*driver` holds one reference on success.
HRESULT CreateAsioDriver(const CLSID& clsid, IASIO** driver);

}  // namespace krt::host
