/*
 * Checks the byte queue's growth, its order after bytes are dropped from the front, and its
 * locking between two threads. The single-threaded tests read size and capacity separately, since
 * emptying the buffer changes the first and not the second.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <thread>

#include "tillora/codec/mutable_byte_buffer.h"

using namespace vendamo;
using vplatform::Bytes;

TEST(MutableByteBuffer, EmptyBufferGivesNothing) {
    MutableByteBuffer buffer;
    EXPECT_EQ(buffer.size(), 0);
    EXPECT_EQ(buffer.capacity(), 1024);
    EXPECT_FALSE(buffer.peak());
    EXPECT_FALSE(buffer.getBytes());
}

TEST(MutableByteBuffer, GrowsToTheNextBlockAboveWhatIsNeeded) {
    MutableByteBuffer buffer;
    const Bytes block(1024, 0xAB);
    buffer.appendBytes(block);
    EXPECT_EQ(buffer.capacity(), 1024);  // an exact fit does not grow
    buffer.addByte(0x01);
    EXPECT_EQ(buffer.capacity(), 2048);
    EXPECT_EQ(buffer.size(), 1025);

    MutableByteBuffer other;
    other.appendBytes(block);
    other.appendBytes(block);  // needs 2048 with 1024 held
    // (2048 / 1024 + 1) * 1024 is 3072: once the buffer has to grow, a need that is an exact
    // multiple still gets a further block.
    EXPECT_EQ(other.capacity(), 3072);
    auto bytes = other.getBytes();
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), 2048u);
    EXPECT_EQ(other.size(), 0);
    EXPECT_EQ(other.capacity(), 3072);  // taking everything keeps the block
}

TEST(MutableByteBuffer, PopKeepsTheRestInOrder) {
    MutableByteBuffer buffer;
    Bytes first(10);
    std::iota(first.begin(), first.end(), 0);
    buffer.appendBytes(first);
    buffer.popBytes(4);
    // The new bytes must land right behind the six that moved to the front, making nine.
    buffer.appendBytes(Bytes{100, 101, 102});
    EXPECT_EQ(buffer.peak(), (Bytes{4, 5, 6, 7, 8, 9, 100, 101, 102}));
    EXPECT_EQ(buffer.size(), 9);
    buffer.popBytes(50);  // more than held empties it
    EXPECT_EQ(buffer.size(), 0);
    buffer.appendByte(0x1FF);  // low eight bits only
    EXPECT_EQ(buffer.getBytes(), Bytes{0xFF});
    buffer.appendBytes(first);
    buffer.clear();
    EXPECT_FALSE(buffer.peak());
}

TEST(MutableByteBuffer, ConsumerNeverSeesAHalfAppendedRun) {
    MutableByteBuffer buffer;
    constexpr int kRuns = 2000;
    const Bytes run(37, 0x5A);
    std::thread producer([&] {
        for (int i = 0; i < kRuns; ++i) buffer.appendBytes(run);
    });
    std::size_t taken = 0;
    while (taken < kRuns * run.size()) {
        if (auto bytes = buffer.getBytes()) {
            // Each append is one locked step, so whatever is taken holds whole runs of 37 bytes. A
            // remainder would mean the consumer saw part of an append.
            ASSERT_EQ(bytes->size() % run.size(), 0u);
            taken += bytes->size();
        } else {
            std::this_thread::yield();
        }
    }
    // The producer uses buffer and run by reference, so it must end before they go out of scope.
    producer.join();
    EXPECT_EQ(taken, kRuns * run.size());
}
