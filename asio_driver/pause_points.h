// Places where a test can hold one of the driver's threads between what it
// has checked and what it does with that, and drive another thread into the
// conflicting call at exactly that moment: races between the host's thread,
// the settings watcher and the streaming thread are otherwise left to chance.
// The product never sets a hook; unset, a point costs one load and a test.
#pragma once

#include <atomic>

namespace krt {

class KRASIO;

enum class PausePoint {
    // Host's thread, createBuffers: the length is accepted and the half size
    // derived; no buffer has been handed out yet.
    CreateBuffersSized,
    // Watcher: a settings pass has found no buffers in place and is about to
    // apply the new values; none is applied yet.
    SettingsApplying,
    // Host's thread, start: the streaming thread is made; the driver is not
    // yet Running.
    StartThreadMade,
    // Any thread: asioTime's flags are read; the changed word is not yet stored.
    TimeFlagsRead,
    // Watcher: a settings pass has ended.
    SettingsPassDone,
    // Watcher: the reactions a session notification posted have been acted on.
    SessionReactionsDone,
    // Streaming thread: a buffer switch with outputs has returned without
    // the host's outputReady for it, and the bounded wait for it begins.
    OutputReadyAwaited,
    // Any thread stopping a run: the streaming thread has been told to end,
    // and the wait for it begins.
    StreamingThreadJoining,
    // Watcher: the reset request a rate set over buffers waited for is made,
    // or withdrawn because the host has disposed of those buffers.
    RateResetChecked,
    // Streaming thread: the pass for one wake of the device has ended (the
    // host called and its output queued, or nothing to do for that wake).
    WakeDone,
    // Render thread: its period found no slot queued, and the bounded wait
    // for one begins.
    RenderWaitingForSlot,
    // Not a point: how many there are.
    Count,
};

using PauseHook = void (*)(const KRASIO* driver, PausePoint point);

// One driver object's hook: a test sets it on the object it drives.
class PausePoints {
public:
    void Set(PauseHook hook) { hook_.store(hook, std::memory_order_relaxed); }
    void At(const KRASIO* driver, PausePoint point) const {
        if (const PauseHook hook = hook_.load(std::memory_order_relaxed)) hook(driver, point);
    }

private:
    std::atomic<PauseHook> hook_{nullptr};
};

}  // namespace krt
