/*
 * Checks audio::SpscRing in four ways: single-threaded traces of capacity rounding, wraparound and
 * fill counts; the in-place Peek and Room spans, which stop at the end of the storage; retained
 * elements that can be read again; and two-thread runs that push a counted sequence through a
 * small ring. In each threaded run the producer is a std::thread, and the test thread consumes. A
 * mismatch is recorded in a flag rather than asserted mid-loop, and the flag is checked only after
 * the join.
 */
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/base/spsc_ring.h"

namespace {

// Trace with capacity 8: writing 6 and reading 4 leaves 5 and 6 unread. The second write of 6
// fills all 8 slots and wraps, so a further write takes nothing. Skip(2) drops 5 and 6, and
// Read(8) returns only the 6 that remain, in their written order.
TEST(SpscRing, WrapsAroundAndReportsFill) {
    audio::SpscRing<int> ring(5); // rounded up to 8
    EXPECT_EQ(ring.Capacity(), 8u);
    const int in[6] = {1, 2, 3, 4, 5, 6};
    EXPECT_EQ(ring.Write(in, 6), 6u);
    int out[8] = {};
    EXPECT_EQ(ring.Read(out, 4), 4u);
    EXPECT_EQ(ring.Write(in, 6), 6u); // wraps
    EXPECT_EQ(ring.Write(in, 1), 0u); // full
    EXPECT_EQ(ring.ReadAvailable(), 8u);
    EXPECT_EQ(ring.Skip(2), 2u);
    EXPECT_EQ(ring.Read(out, 8), 6u);
    EXPECT_EQ(std::vector<int>(out, out + 6), (std::vector<int>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(ring.Read(out, 1), 0u);
}

// Write 6 into slots 0 to 5, then skip 5, which leaves element 6 in slot 5. The next write puts 1
// and 2 in slots 6 and 7 and wraps 3 to 5 into slots 0 to 2. Peek gives one contiguous span, so it
// returns three elements even though six are readable.
TEST(SpscRing, PeekStopsAtTheEndOfTheStorage) {
    audio::SpscRing<int> ring(8);
    const int in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ring.Write(in, 6);
    ring.Skip(5);
    ring.Write(in, 5); // elements 6, 1, 2 at the end, 3 to 5 wrapped
    const std::span<const int> front = ring.Peek(8);
    EXPECT_EQ(std::vector<int>(front.begin(), front.end()), (std::vector<int>{6, 1, 2}));
    EXPECT_EQ(ring.Peek(2).size(), 2u);
    ring.Skip(front.size());
    const std::span<const int> rest = ring.Peek(8);
    EXPECT_EQ(std::vector<int>(rest.begin(), rest.end()), (std::vector<int>{3, 4, 5}));
}

// Write 6 into slots 0 to 5 and skip 3, so the reader is at slot 3. Room(8) then reaches only
// slots 6 and 7. After Commit(2) the writer is at slot 0, and Room reaches slots 0 to 2, stopping
// before the reader's slot 3. Reading afterwards gives the three unskipped, then the committed 7,
// 8 and 9.
TEST(SpscRing, RoomStopsAtTheEndOfTheStorageAndAtTheReader) {
    audio::SpscRing<int> ring(8);
    const int in[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    ring.Write(in, 6);
    ring.Skip(3);
    std::span<int> room = ring.Room(8);
    ASSERT_EQ(room.size(), 2u); // up to the end of the storage
    room[0] = 7;
    room[1] = 8;
    ring.Commit(2);
    room = ring.Room(8);
    ASSERT_EQ(room.size(), 3u); // up to the first unread element
    room[0] = 9;
    ring.Commit(1);
    EXPECT_EQ(ring.Room(1).size(), 1u);
    int out[8] = {};
    ASSERT_EQ(ring.Read(out, 8), 6u);
    EXPECT_EQ(std::vector<int>(out, out + 6), (std::vector<int>{4, 5, 6, 7, 8, 9}));
}

TEST(SpscRing, TwoThreadsPassEveryElementInOrder) {
    audio::SpscRing<uint32_t> ring(64);
    constexpr uint32_t kCount = 200000;
    std::thread producer([&] {
        uint32_t next = 0;
        while (next < kCount) {
            uint32_t batch[7];
            for (uint32_t &b : batch)
                b = next + static_cast<uint32_t>(&b - batch);
            // Write may take fewer than offered; next advances only by what was taken, so the next
            // batch starts again at the first rejected value.
            next += static_cast<uint32_t>(ring.Write(batch, std::min<uint32_t>(7, kCount - next)));
        }
    });
    uint32_t expected = 0;
    bool inOrder = true;
    while (expected < kCount) {
        uint32_t batch[5];
        const std::size_t n = ring.Read(batch, 5);
        for (std::size_t i = 0; i < n; ++i)
            inOrder = inOrder && batch[i] == expected++;
    }
    producer.join();
    EXPECT_TRUE(inOrder);
}

// Batches of every length, written in place and copied, against reads in
// place and copied, so that the four meet at every offset.
TEST(SpscRing, InPlaceAndCopiedTransfersPassEveryElementInOrder) {
    audio::SpscRing<uint16_t> ring(64);
    constexpr uint32_t kCount = 200000;
    std::thread producer([&] {
        uint32_t next = 0;
        bool inPlace = false;
        // length % 37 + 1 runs through 1 to 37 and then back to 1, so the batch array of 37 always
        // fits n.
        for (std::size_t length = 1; next < kCount; length = length % 37 + 1) {
            const std::size_t n = std::min<std::size_t>(length, kCount - next);
            inPlace = !inPlace;
            if (inPlace) {
                // Room may return fewer than n slots, at the storage end or at the reader, so only
                // room.size() values are filled, committed and counted.
                const std::span<uint16_t> room = ring.Room(n);
                for (std::size_t i = 0; i < room.size(); ++i)
                    room[i] = static_cast<uint16_t>(next + i);
                ring.Commit(room.size());
                next += static_cast<uint32_t>(room.size());
                continue;
            }
            uint16_t batch[37];
            for (std::size_t i = 0; i < n; ++i)
                batch[i] = static_cast<uint16_t>(next + i);
            next += static_cast<uint32_t>(ring.Write(batch, n));
        }
    });
    uint32_t expected = 0;
    bool inOrder = true;
    for (bool peek = true; expected < kCount; peek = !peek) {
        uint16_t batch[11];
        std::span<const uint16_t> got = ring.Peek(11);
        // On copied turns the span is pointed at the local batch, sized by what Read returned;
        // that Peek's span is then left unused.
        if (!peek)
            got = {batch, ring.Read(batch, 11)};
        for (const uint16_t v : got)
            inOrder = inOrder && v == static_cast<uint16_t>(expected++);
        // Skip comes only after the checks, since once skipped the peeked slots are free for the
        // producer to overwrite.
        if (peek)
            ring.Skip(got.size());
    }
    producer.join();
    EXPECT_TRUE(inOrder);
}

// After Retain(3), reading 5 of 8 keeps the last three read, 3 to 5, out of the producer's reach,
// so only 5 − 3 = 2 slots are free. Unread(2) steps the reader back onto 4 and 5, so the next Read
// yields 4 to 8. All 8 have now been read, and Unread(10) is cut to the 3 retained, which are 6 to
// 8.
TEST(SpscRing, RetainedElementsCanBeReadAgainAndStayOutOfTheProducersReach) {
    audio::SpscRing<int> ring(8);
    ring.Retain(3);
    const int items[] = {1, 2, 3, 4, 5, 6, 7, 8};
    ASSERT_EQ(ring.Write(items, 8), 8u); // nothing read yet: all of it free
    int out[8];
    ASSERT_EQ(ring.Read(out, 5), 5u);
    EXPECT_EQ(ring.Retained(), 3u);
    EXPECT_EQ(ring.WriteAvailable(), 2u); // the three kept are not free
    EXPECT_EQ(ring.Unread(2), 2u);
    ASSERT_EQ(ring.Read(out, 8), 5u);
    EXPECT_EQ(std::vector<int>(out, out + 5), (std::vector<int>{4, 5, 6, 7, 8}));
    EXPECT_EQ(ring.Unread(10), 3u); // no more than retained
    EXPECT_EQ(ring.ReadAvailable(), 3u);
}

} // namespace
