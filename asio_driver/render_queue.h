// The bounded ring of fixed-size slots that carries the host's output from the
// streaming thread (one producer) to the render stream's thread (one consumer).
// Pushing interleaves the host's two channel halves into one slot, which then
// has exactly the layout of a render endpoint buffer.
#pragma once

#include "shared/win_raii.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <memory>

namespace krt {

class KRQUEUE {
public:
    KRQUEUE() = default;
    virtual ~KRQUEUE();
    KRQUEUE(const KRQUEUE&) = delete;
    KRQUEUE& operator=(const KRQUEUE&) = delete;

    // S_OK; E_OUTOFMEMORY when the slots cannot be had (also for sizes that
    // would overflow), or the system's code when an event could not be made.
    // A failed create leaves the queue closed.
    HRESULT create(uint32_t slotCount, uint32_t frames);
    void close();
    // Empties an open queue; only while neither side is running.
    void clear();

    bool push(const int16_t* left, const int16_t* right, uint32_t frames);
    bool pushSilence();
    bool pop(void* destination);

    // The handles stay owned by the queue; they are valid until close().
    bool getNotFullEvent(HANDLE* event) const;
    bool getNotEmptyEvent(HANDLE* event) const;

    uint32_t framesInSlot() const { return framesPerSlot; }
    uint32_t slotBytes() const { return bytesPerSlot; }
    uint32_t filled() const { return count.load(std::memory_order_acquire); }
    bool isReady() const { return ready != 0; }

private:
    using Slot = std::unique_ptr<uint8_t[]>;

    // Steps shared by push and pushSilence once the slot at writeIndex is written.
    void commitWrite();
    // Bring each event to the state `count` asks for; under the guard.
    void setNotFull(bool signalled);
    void setNotEmpty(bool signalled);

    uint32_t ready = 0;
    std::unique_ptr<Slot[]> slots;
    uint32_t capacity = 0;
    // Read without the guard by the full/empty pre-checks of the other side,
    // so it is atomic; it only changes under the guard.
    std::atomic<uint32_t> count{0};
    uint32_t readIndex = 0;
    uint32_t writeIndex = 0;
    uint32_t framesPerSlot = 0;
    uint32_t bytesPerSlot = 0;
    CRITICAL_SECTION guard{};
    UniqueHandle notFullEvent;
    UniqueHandle notEmptyEvent;
    // Whether guard has been initialised and not yet deleted.
    bool guardLive = false;
    // The events' states as last set. Only the queue sets its events, always
    // under the guard, so these are exact; an event is then touched only
    // when its state changes: every Set/ResetEvent is a round trip to the
    // Wine server, and the steady state needs one change per period.
    bool notFullSignalled = false;
    bool notEmptySignalled = false;
};

}  // namespace krt
