/*
 * Creates an ASIO driver through COM, initialises it and releases it, with `driver_` being null
 * whenever no driver is held.
 */
#include "asio_session.h"

namespace krt::host {

HRESULT AsioSession::Create(const DriverEntry& entry) {
    // Drops the previous driver first, so a failed Create leaves the session empty.
    Release();
    if (!entry.clsidValid) return REGDB_E_CLASSNOTREG;
    return CreateAsioDriver(entry.clsid, &driver_);
}

HRESULT CreateAsioDriver(const CLSID& clsid, IASIO** driver) {
    *driver = nullptr;
    void* p = nullptr;
    HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid, &p);
    if (SUCCEEDED(hr)) *driver = static_cast<IASIO*>(p);
    return hr;
}

bool AsioSession::Init(std::string* error) {
    // Without a driver `error` is left untouched.
    if (driver_ == nullptr) return false;
    if (driver_->init(GetConsoleWindow()) == ASIOTrue) return true;
    if (error != nullptr) *error = ErrorText();
    return false;
}

std::string AsioSession::ErrorText() const {
    if (driver_ == nullptr) return std::string();
    // Hosts hand over a 124-byte buffer; leave room in case a driver forgets the terminator.
    char text[256] = {};
    driver_->getErrorMessage(text);
    text[sizeof text - 1] = '\0';
    return text;
}

void AsioSession::Release() {
    if (driver_ != nullptr) {
        IASIO* d = driver_;
        // Cleared before the call, so a nested or repeated Release finds null and the reference is
        // given up once.
        driver_ = nullptr;
        d->Release();
    }
}

}  // namespace krt::host
