// What the driver tests share: a private stand-in for a registry root, so the
// product's fixed keys are read and written inside a scratch key of the
// suite's own, and a driver object made the way the class factory makes it.
#pragma once

#include "asio_driver/driver_ids.h"
#include "asio_driver/krasio.h"
#include "shared/win_raii.h"
#include "tests/asio_driver/krasio_test_peer.h"
#include "tests/asio_driver/test_environment.h"
#include "tests/support/panel_window_process.h"
#include "tests/support/registry_sandbox.h"
#include "tests/support/run_process.h"

#include <windows.h>
#include <wrl/client.h>

#include <string>
#include <vector>

namespace krt::test {

// A driver object owned through its IASIO interface, as a host holds it; the
// object itself stays reachable, through the peer, for the tests that look
// inside it.
struct Driver {
    Microsoft::WRL::ComPtr<IASIO> asio;
    KRASIO* object = nullptr;
    KrasioTestPeer peer() const { return KrasioTestPeer(object); }
};
// With `environment`, the driver takes its settings, devices and seams from
// it (it must outlive the driver); without, from the product's.
Driver MakeDriver(const DriverEnvironment* environment = nullptr);

// The test helper program beside the test executable.
std::wstring PeerPath();

// The settings program's window in another process, recording the driver's
// messages it receives.
class PanelWindow : public PanelWindowProcess {
public:
    PanelWindow() : PanelWindowProcess(L"krtasio_peer.exe") {}
};

// A folder of the test's own below the temporary folder, removed with its files.
class TempFolder {
public:
    explicit TempFolder(const wchar_t* name);
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::wstring& path() const { return path_; }
    std::wstring File(const wchar_t* name) const { return path_ + L"\\" + name; }

private:
    std::wstring path_;
};

// Stores settings in the (overridden) settings key, creating it.
void StoreSettings(uint32_t bufferSize, uint32_t rate, const wchar_t* selected, uint8_t lock = 0, uint8_t notify = 0);

}  // namespace krt::test
