#include "asio_driver/render_queue.h"

#include "asio_driver/driver_error.h"

#include <cstring>
#include <limits>
#include <new>

namespace krt {

KRQUEUE::~KRQUEUE() { close(); }

HRESULT KRQUEUE::create(uint32_t slotCount, uint32_t frames) {
    // A queue that is still open would leak its slots and re-initialise a
    // live lock; start from closed whatever the caller left behind.
    close();

    bytesPerSlot = frames * 4;

    notFullEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    notEmptyEvent.reset(notFullEvent ? CreateEventW(nullptr, TRUE, FALSE, nullptr) : nullptr);
    if (!notFullEvent || !notEmptyEvent) {
        const HRESULT failed = LastErrorResult();
        close();
        return failed;
    }
    InitializeCriticalSection(&guard);
    guardLive = true;

    // Sizes that would overflow count as memory that cannot be had.
    const bool sizesFit = frames <= std::numeric_limits<uint32_t>::max() / 4 &&
                          static_cast<uint64_t>(slotCount) * sizeof(Slot) <= std::numeric_limits<size_t>::max();
    std::unique_ptr<Slot[]> table(slotCount == 0 || !sizesFit ? nullptr : new (std::nothrow) Slot[slotCount]);
    bool allocated = sizesFit && (slotCount == 0 || table != nullptr);
    for (uint32_t i = 0; allocated && i < slotCount; ++i) {
        table[i].reset(new (std::nothrow) uint8_t[bytesPerSlot == 0 ? 1 : bytesPerSlot]);
        allocated = table[i] != nullptr;
    }
    if (!allocated) {
        table.reset();
        close();
        return E_OUTOFMEMORY;
    }

    slots = std::move(table);
    capacity = slotCount;
    framesPerSlot = frames;
    ready = 1;
    SetEvent(notFullEvent.get());
    notFullSignalled = true;
    notEmptySignalled = false;
    return S_OK;
}

void KRQUEUE::close() {
    notFullEvent.reset();
    notEmptyEvent.reset();
    notFullSignalled = false;
    notEmptySignalled = false;
    if (guardLive) {
        DeleteCriticalSection(&guard);
        guardLive = false;
    }
    slots.reset();
    ready = 0;
    capacity = 0;
    count.store(0, std::memory_order_relaxed);
    readIndex = 0;
    writeIndex = 0;
    bytesPerSlot = 0;
}

void KRQUEUE::clear() {
    if (!ready) return;
    EnterCriticalSection(&guard);
    count.store(0, std::memory_order_release);
    readIndex = 0;
    writeIndex = 0;
    SetEvent(notFullEvent.get());
    ResetEvent(notEmptyEvent.get());
    notFullSignalled = true;
    notEmptySignalled = false;
    LeaveCriticalSection(&guard);
}

void KRQUEUE::setNotFull(bool signalled) {
    if (signalled == notFullSignalled) return;
    if (signalled) {
        SetEvent(notFullEvent.get());
    } else {
        ResetEvent(notFullEvent.get());
    }
    notFullSignalled = signalled;
}

void KRQUEUE::setNotEmpty(bool signalled) {
    if (signalled == notEmptySignalled) return;
    if (signalled) {
        SetEvent(notEmptyEvent.get());
    } else {
        ResetEvent(notEmptyEvent.get());
    }
    notEmptySignalled = signalled;
}

void KRQUEUE::commitWrite() {
    writeIndex = writeIndex + 1 == capacity ? 0 : writeIndex + 1;
    const uint32_t now = count.load(std::memory_order_relaxed) + 1;
    // Release: the consumer's unguarded test of count must also see the slot.
    count.store(now, std::memory_order_release);
    if (now == capacity) setNotFull(false);
    setNotEmpty(true);
}

bool KRQUEUE::push(const int16_t* left, const int16_t* right, uint32_t frames) {
    if (!ready || left == nullptr || right == nullptr) return false;
    // Refused, not truncated or padded: a slot is always one whole endpoint buffer.
    if (frames != framesPerSlot) return false;
    if (count.load(std::memory_order_acquire) == capacity) return false;

    EnterCriticalSection(&guard);
    if (count.load(std::memory_order_relaxed) == capacity) {
        LeaveCriticalSection(&guard);
        return false;
    }
    // Copied as raw 16-bit patterns so that the samples arrive bit for bit.
    auto* slot = reinterpret_cast<uint16_t*>(slots[writeIndex].get());
    const auto* l = reinterpret_cast<const uint16_t*>(left);
    const auto* r = reinterpret_cast<const uint16_t*>(right);
    for (size_t i = 0; i < frames; ++i) {
        slot[2 * i] = l[i];
        slot[2 * i + 1] = r[i];
    }
    commitWrite();
    LeaveCriticalSection(&guard);
    return true;
}

bool KRQUEUE::pushSilence() {
    if (!ready || count.load(std::memory_order_acquire) == capacity) return false;
    EnterCriticalSection(&guard);
    if (count.load(std::memory_order_relaxed) == capacity) {
        LeaveCriticalSection(&guard);
        return false;
    }
    memset(slots[writeIndex].get(), 0, bytesPerSlot);
    commitWrite();
    LeaveCriticalSection(&guard);
    return true;
}

bool KRQUEUE::pop(void* destination) {
    if (!ready || destination == nullptr) return false;
    if (count.load(std::memory_order_acquire) == 0) return false;

    // Only this consumer moves readIndex, and the producer never writes a slot
    // still counted as filled, so the copy needs no lock.
    memcpy(destination, slots[readIndex].get(), bytesPerSlot);

    EnterCriticalSection(&guard);
    const uint32_t filledNow = count.load(std::memory_order_relaxed);
    if (filledNow == 0) {
        LeaveCriticalSection(&guard);
        return false;
    }
    readIndex = readIndex + 1 == capacity ? 0 : readIndex + 1;
    count.store(filledNow - 1, std::memory_order_release);
    setNotFull(true);
    if (filledNow == 1) setNotEmpty(false);
    LeaveCriticalSection(&guard);
    return true;
}

bool KRQUEUE::getNotFullEvent(HANDLE* event) const {
    if (event == nullptr || !notFullEvent) return false;
    *event = notFullEvent.get();
    return true;
}

bool KRQUEUE::getNotEmptyEvent(HANDLE* event) const {
    if (event == nullptr || !notEmptyEvent) return false;
    *event = notEmptyEvent.get();
    return true;
}

}  // namespace krt
