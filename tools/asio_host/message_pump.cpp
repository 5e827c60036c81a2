// See message_pump.h: waits that keep the apartment answering.
#include "message_pump.h"

#include <algorithm>

namespace krt::host {

namespace {

// Every message waiting for this thread.
void DispatchWaiting() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

}  // namespace

void PumpFor(DWORD ms) {
    const DWORD until = GetTickCount() + ms;
    for (;;) {
        DispatchWaiting();
        const DWORD now = GetTickCount();
        if (static_cast<int>(until - now) <= 0) return;
        MsgWaitForMultipleObjects(0, nullptr, FALSE, std::min<DWORD>(until - now, 10), QS_ALLINPUT);
    }
}

bool PumpUntil(HANDLE event, DWORD ms) {
    const DWORD until = GetTickCount() + ms;
    for (;;) {
        DispatchWaiting();
        const DWORD now = GetTickCount();
        if (static_cast<int>(until - now) <= 0) return false;
        // Messages that came before the look above are dispatched; any that
        // come after it end the wait (QS_ALLINPUT), as the event does.
        const DWORD woke = MsgWaitForMultipleObjects(1, &event, FALSE, until - now, QS_ALLINPUT);
        if (woke == WAIT_OBJECT_0) return true;
        if (woke == WAIT_FAILED) {
            // An event that cannot be waited on: the time still passes.
            Sleep(std::min<DWORD>(until - now, 10));
        }
    }
}

}  // namespace krt::host
