// Two threads that each add to one counter at the same time: the first thing
// the 32-bit guest runs (scripts/guest/lib.sh). User-mode emulation of 32-bit code on
// a 64-bit kernel crashes on exactly this, so a 32-bit environment that cannot
// run it is reported as broken before any suite starts.
#include "shared/win_raii.h"

#include <cstdio>

namespace {
volatile LONG g_counter = 0;
HANDLE g_go = nullptr;

DWORD WINAPI Add(void*) {
    WaitForSingleObject(g_go, INFINITE);
    for (int i = 0; i < 2000; ++i) {
        InterlockedIncrement(&g_counter);
        if (i % 100 == 0) SwitchToThread();
    }
    return 0;
}
}  // namespace

int main() {
    krt::UniqueHandle start(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    g_go = start.get();
    krt::UniqueHandle a(CreateThread(nullptr, 0, Add, nullptr, 0, nullptr));
    krt::UniqueHandle b(CreateThread(nullptr, 0, Add, nullptr, 0, nullptr));
    if (!start || !a || !b) return 2;
    SetEvent(g_go);
    HANDLE threads[2] = {a.get(), b.get()};
    WaitForMultipleObjects(2, threads, TRUE, INFINITE);
    std::printf("%u-bit, two threads at once: counter %ld (expected 4000)\n", static_cast<unsigned>(sizeof(void*) * 8),
                static_cast<long>(g_counter));
    return g_counter == 4000 ? 0 : 1;
}
