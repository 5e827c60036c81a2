// One settings program at a time, also when two copies are started at once:
// a copy claims a named mutex before any start-up work and keeps it until it
// has written its settings, so that two dialogs never edit the settings side
// by side and none overwrites the other's choices when it closes.
#pragma once

#include "shared/win_raii.h"

#include <windows.h>

namespace krt::panel {

// Shared by every copy in the logon session, as the window title is.
inline constexpr wchar_t kPanelInstanceMutexName[] = L"{9D3B6E21-5A47-4c0e-8F12-B7C4E0A95D63}.krtpanel";

// How long a second copy waits for the running copy's window: that copy may
// still be doing its start-up work.
inline constexpr DWORD kRunningWindowWaitMs = 30000;

class SingleInstance {
public:
    explicit SingleInstance(const wchar_t* name);
    ~SingleInstance();  // releases the claim, on the thread that made it
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // True when this copy is the one that runs. Otherwise another copy holds
    // the claim, and this one waits until that copy's window (as `find`
    // finds it) is shown, and sets *running to it; or until that copy has
    // ended without one, and then takes the claim itself. After `boundMs`
    // without either it gives up, with *running null. Without a mutex (its
    // name taken by another kind of object) only the window decides.
    bool Claim(HWND (*find)(), DWORD boundMs, HWND* running);

private:
    UniqueHandle mutex_;
    bool owned_ = false;
};

}  // namespace krt::panel
