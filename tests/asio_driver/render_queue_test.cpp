// The render queue hands whole, interleaved endpoint buffers from one producer
// to one consumer; its two events follow its fill level exactly.
#include "asio_driver/render_queue.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using krt::KRQUEUE;

// A timeout of 0 only looks at the state. The tests look at the same event repeatedly, which works
// only if a successful wait leaves it set; an auto-reset event would read as unset the next time.
bool Signalled(HANDLE h) { return WaitForSingleObject(h, 0) == WAIT_OBJECT_0; }

struct Events {
    HANDLE notFull = nullptr;
    HANDLE notEmpty = nullptr;
};

// Borrows the queue's handles; the tests do not close them.
Events EventsOf(const KRQUEUE& q) {
    Events e;
    EXPECT_TRUE(q.getNotFullEvent(&e.notFull));
    EXPECT_TRUE(q.getNotEmptyEvent(&e.notEmpty));
    return e;
}

// One host half per channel, filled with a pattern that tells slots apart.
struct Halves {
    std::vector<int16_t> left, right;
    // The right channel is the negated left one: seed 100 with 4 frames gives 100 to 103 and -100
    // to -103, so swapped channels or slots show up.
    Halves(uint32_t frames, int16_t seed) : left(frames), right(frames) {
        for (uint32_t i = 0; i < frames; ++i) {
            left[i] = static_cast<int16_t>(seed + i);
            right[i] = static_cast<int16_t>(-seed - static_cast<int>(i));
        }
    }
    // Builds what pop should deliver: left 0, right 0, left 1, right 1 and so on.
    std::vector<int16_t> Interleaved() const {
        std::vector<int16_t> out;
        for (size_t i = 0; i < left.size(); ++i) {
            out.push_back(left[i]);
            out.push_back(right[i]);
        }
        return out;
    }
};

TEST(RenderQueue, FreshQueueIsEmptyAndWritable) {
    KRQUEUE q;
    ASSERT_EQ(S_OK, q.create(2, 8));
    // 8 frames of two 16-bit samples are 32 bytes; the 2 given to create is the number of slots
    // and does not count here.
    EXPECT_EQ(32u, q.slotBytes());
    Events e = EventsOf(q);
    EXPECT_TRUE(Signalled(e.notFull));
    EXPECT_FALSE(Signalled(e.notEmpty));
    std::vector<int16_t> out(16);
    EXPECT_FALSE(q.pop(out.data()));
}

TEST(RenderQueue, FillsToCapacityRefusesMoreAndEventsFollowTheLevel) {
    KRQUEUE q;
    ASSERT_EQ(S_OK, q.create(2, 4));
    Events e = EventsOf(q);
    Halves a(4, 100), b(4, 200), c(4, 300);

    ASSERT_TRUE(q.push(a.left.data(), a.right.data(), 4));
    EXPECT_TRUE(Signalled(e.notFull));
    EXPECT_TRUE(Signalled(e.notEmpty));
    ASSERT_TRUE(q.push(b.left.data(), b.right.data(), 4));
    EXPECT_FALSE(Signalled(e.notFull)) << "the second push fills the queue";
    // With both slots taken, a push must be refused and not overwrite the oldest slot. The pops
    // below have to return a and then b, with no trace of c.
    EXPECT_FALSE(q.push(c.left.data(), c.right.data(), 4));
    EXPECT_FALSE(q.pushSilence());
    EXPECT_EQ(2u, q.filled());

    std::vector<int16_t> out(8);
    ASSERT_TRUE(q.pop(out.data()));
    EXPECT_EQ(a.Interleaved(), out);
    EXPECT_TRUE(Signalled(e.notFull));
    EXPECT_TRUE(Signalled(e.notEmpty));
    ASSERT_TRUE(q.pop(out.data()));
    EXPECT_EQ(b.Interleaved(), out) << "the refused push changed nothing";
    EXPECT_FALSE(Signalled(e.notEmpty)) << "popping the last slot";
    EXPECT_FALSE(q.pop(out.data()));
}

TEST(RenderQueue, InterleavesLeftThenRight) {
    KRQUEUE q;
    ASSERT_EQ(S_OK, q.create(2, 3));
    // Written out by hand, so this check of the order does not depend on Halves.
    const int16_t left[] = {1, 2, 3};
    const int16_t right[] = {-1, -2, -3};
    ASSERT_TRUE(q.push(left, right, 3));
    int16_t out[6] = {};
    ASSERT_TRUE(q.pop(out));
    const int16_t expected[] = {1, -1, 2, -2, 3, -3};
    EXPECT_EQ(0, memcmp(expected, out, sizeof(out)));
}

TEST(RenderQueue, RefusesAWrongFrameCountOrMissingChannels) {
    KRQUEUE q;
    ASSERT_EQ(S_OK, q.create(2, 4));
    Events e = EventsOf(q);
    // One frame more than a slot holds, so the call with 5 frames has real samples behind it.
    Halves h(5, 1);
    // None, too few and too many: push takes exactly the frame count given to create, so a slot is
    // never partly filled.
    for (uint32_t frames : {0u, 3u, 5u}) {
        SCOPED_TRACE(frames);
        EXPECT_FALSE(q.push(h.left.data(), h.right.data(), frames));
    }
    EXPECT_FALSE(q.push(nullptr, h.right.data(), 4));
    EXPECT_FALSE(q.push(h.left.data(), nullptr, 4));
    // Refused calls leave the level and both events as they were.
    EXPECT_EQ(0u, q.filled());
    EXPECT_TRUE(Signalled(e.notFull));
    EXPECT_FALSE(Signalled(e.notEmpty));
    EXPECT_FALSE(q.pop(nullptr));
}

TEST(RenderQueue, SilenceFillsAWholeSlotWithZeros) {
    KRQUEUE q;
    ASSERT_EQ(S_OK, q.create(2, 16));
    // The 0xAB filling proves that the zeros come from the queue. 16 frames of 4 bytes make the
    // 64.
    std::vector<uint8_t> out(64, 0xAB);
    ASSERT_TRUE(q.pushSilence());
    ASSERT_TRUE(q.pop(out.data()));
    EXPECT_EQ(std::vector<uint8_t>(64, 0), out);
}

TEST(RenderQueue, ClosedQueueRefusesEverythingAndClosingTwiceIsHarmless) {
    KRQUEUE never;
    KRQUEUE closed;
    ASSERT_EQ(S_OK, closed.create(2, 4));
    int16_t samples[8] = {};
    // Leaves a slot in the queue, so that the level of 0 checked below shows that close drops it.
    ASSERT_TRUE(closed.push(samples, samples, 4));
    closed.close();
    closed.close();
    never.close();
    // A queue that was never created must answer just like one that was closed.
    for (KRQUEUE* q : {&never, &closed}) {
        HANDLE h = nullptr;
        EXPECT_FALSE(q->push(samples, samples, 4));
        EXPECT_FALSE(q->pushSilence());
        EXPECT_FALSE(q->pop(samples));
        EXPECT_FALSE(q->getNotFullEvent(&h));
        EXPECT_FALSE(q->getNotEmptyEvent(&h));
        EXPECT_EQ(nullptr, h);
        EXPECT_EQ(0u, q->filled());
    }
    EXPECT_EQ(4u, closed.framesInSlot()) << "close keeps the frame count";
}

TEST(RenderQueue, ImpossibleSizeFailsAsOutOfMemoryAndLeavesItClosed) {
    KRQUEUE q;
    // 0x40000000 times 4 is 0x100000000, which becomes 0 in 32 bits; an unchecked product would
    // ask for slots of no size.
    EXPECT_EQ(E_OUTOFMEMORY, q.create(2, 0x40000000u));  // 4 bytes a frame would overflow 32 bits
    HANDLE h = nullptr;
    EXPECT_FALSE(q.getNotFullEvent(&h));
    EXPECT_FALSE(q.pushSilence());
    ASSERT_EQ(S_OK, q.create(2, 4)) << "a failed create can be followed by a good one";
    EXPECT_TRUE(q.pushSilence());
}

// The queue touches an event only when the level changes its state; over a
// walk up and down a three-slot queue, through a clear and a re-create, the
// events must still say exactly "not full" and "not empty".
TEST(RenderQueue, EventsFollowTheLevelThroughEveryChange) {
    enum Op { Push, Pop, Clear, Recreate };
    // The level runs 1 2 3 2 3 2 1 0 1, then 0 by Clear, 1 2 3, then 0 by Recreate, and 1 0 1 2 3
    // 2 1 0. No step pushes into a full queue or pops an empty one; a changed walk must keep to
    // that, since each push and pop is asserted.
    const Op walk[] = {Push, Push, Push,     Pop,  Push, Pop,  Pop,  Pop,  Push, Clear, Push,
                       Push, Push, Recreate, Push, Pop,  Push, Push, Push, Pop,  Pop,   Pop};
    KRQUEUE q;
    ASSERT_EQ(S_OK, q.create(3, 4));
    // The test's own count, against which the queue's level and events are checked after each
    // step.
    uint32_t level = 0;
    std::vector<int16_t> out(8);
    size_t step = 0;
    for (Op op : walk) {
        SCOPED_TRACE(testing::Message() << "step " << step++);
        switch (op) {
            case Push:
                ASSERT_TRUE(q.pushSilence());
                ++level;
                break;
            case Pop:
                ASSERT_TRUE(q.pop(out.data()));
                --level;
                break;
            case Clear:
                q.clear();
                level = 0;
                break;
            case Recreate:
                // Called on a full queue that is still open.
                ASSERT_EQ(S_OK, q.create(3, 4));
                level = 0;
                break;
        }
        ASSERT_EQ(level, q.filled());
        // Fetched again at each step, so the check does not rely on handles from before a
        // Recreate.
        Events e = EventsOf(q);
        // Only level 3 unsets the first event and only level 0 the second; at 1 and 2 both are
        // set.
        EXPECT_EQ(level < 3, Signalled(e.notFull));
        EXPECT_EQ(level > 0, Signalled(e.notEmpty));
    }
}

TEST(RenderQueue, CreatingAgainStartsEmpty) {
    KRQUEUE q;
    ASSERT_EQ(S_OK, q.create(2, 4));
    // Must be gone after the second create, which also changes the slot size from 16 to 32 bytes.
    ASSERT_TRUE(q.pushSilence());
    ASSERT_EQ(S_OK, q.create(2, 8));
    EXPECT_EQ(0u, q.filled());
    EXPECT_EQ(32u, q.slotBytes());
    Events e = EventsOf(q);
    EXPECT_TRUE(Signalled(e.notFull));
    EXPECT_FALSE(Signalled(e.notEmpty));
}

TEST(RenderQueue, ANewQueueStartsClosed) {
    KRQUEUE q;
    // Constructing alone is not enough: create has to succeed before anything can be pushed.
    EXPECT_FALSE(q.isReady());
    EXPECT_FALSE(q.pushSilence());
}

// One producer and one consumer on their own threads, paced by the queue's
// events as the streaming thread and the render thread are: every slot
// arrives once, in order, bit for bit.
TEST(RenderQueue, ProducerAndConsumerThreadsPassEverySlotInOrder) {
    constexpr uint32_t kFrames = 96;
    constexpr uint32_t kSlots = 10000;
    constexpr DWORD kPatience = 20000;  // ms: only a hang trips this
    KRQUEUE q;
    // With just two slots, the threads can run into both the full and the empty queue, so both
    // events get used.
    ASSERT_EQ(S_OK, q.create(2, kFrames));
    Events e = EventsOf(q);

    // Every bit pattern matters, so the samples cover the whole 16-bit range
    // including 0x8000 and 0xFFFF, and differ from slot to slot.
    auto sample = [](uint32_t slot, uint32_t i, uint32_t channel) {
        // Unsigned arithmetic wraps without error. The value depends only on slot, frame and
        // channel, so the consumer can compute what to expect without sharing data with the
        // producer.
        uint32_t x = slot * 2654435761u ^ (i * 40503u + channel * 0x9E37u);
        return static_cast<uint16_t>(x ^ (x >> 16));
    };

    // A plain bool is enough: the producer thread alone uses it while running, and this thread
    // reads it only after the join.
    bool producerOk = true;
    std::thread producer([&] {
        std::vector<int16_t> left(kFrames), right(kFrames);
        for (uint32_t s = 0; s < kSlots && producerOk; ++s) {
            for (uint32_t i = 0; i < kFrames; ++i) {
                left[i] = static_cast<int16_t>(sample(s, i, 0));
                right[i] = static_cast<int16_t>(sample(s, i, 1));
            }
            // The push is tried first, and the wait happens only after a refusal. Since nobody
            // else pushes, a slot that became free stays free for the next try.
            while (!q.push(left.data(), right.data(), kFrames)) {
                if (WaitForSingleObject(e.notFull, kPatience) != WAIT_OBJECT_0) {
                    producerOk = false;
                    // Leaves only the inner loop; the producerOk condition then ends the outer
                    // one.
                    break;
                }
            }
        }
    });

    std::vector<uint16_t> slot(2 * kFrames);
    uint32_t received = 0;
    uint32_t mismatches = 0;
    bool consumerOk = true;
    while (received < kSlots) {
        if (!q.pop(slot.data())) {
            if (WaitForSingleObject(e.notEmpty, kPatience) != WAIT_OBJECT_0) {
                consumerOk = false;
                // The producer may still be running here.
                break;
            }
            continue;
        }
        for (uint32_t i = 0; i < kFrames; ++i) {
            // Compared with the slot number expected next, so a lost or repeated slot also throws
            // off those after it.
            if (slot[2 * i] != sample(received, i, 0) || slot[2 * i + 1] != sample(received, i, 1)) {
                ++mismatches;
                // One bad frame is enough, so mismatches counts slots and not samples.
                break;
            }
        }
        ++received;
    }
    // Returns even if the consumer gave up: the producer then finds the queue full and ends after
    // its own wait runs out.
    producer.join();

    EXPECT_TRUE(producerOk);
    EXPECT_TRUE(consumerOk);
    EXPECT_EQ(kSlots, received);
    EXPECT_EQ(0u, mismatches);
    EXPECT_EQ(0u, q.filled());
    EXPECT_FALSE(q.pop(slot.data())) << "nothing arrives twice";
}

}  // namespace
