/*
 * Checks the store's lock through its public calls: one holder at a time for a purpose, a bounded
 * wait for a busy one, and a hold that follows the object when it is moved. The locks are taken on
 * the path the fixture gives, and no test here opens the database.
 */
#include "tillora/store/store_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tillora/store/sqlite_helper.h"
#include "tillora/store/tests/store_file_test_support.h"

using namespace vendamo;
using namespace vendamo::testing;
using namespace std::chrono_literals;

namespace {

using StoreLockTest = StoreFileTest;
using Purpose = StoreLock::Purpose;
using Outcome = StoreLock::Outcome;

}  // namespace

// Two holders exclude each other whether they are two processes or two parts of one, one purpose at a
// time: opening the store does not wait for its forwarder.
TEST_F(StoreLockTest, OneHolderPerPurposeAndThePurposesApart) {
    const auto store = encryptedPath();
    for (const auto purpose : {Purpose::Opening, Purpose::Forwarding}) {
        SCOPED_TRACE(static_cast<int>(purpose));
        const auto other = purpose == Purpose::Opening ? Purpose::Forwarding : Purpose::Opening;
        StoreLock first = StoreLock::tryTake(store, purpose);
        ASSERT_TRUE(first.held());
        const StoreLock second = StoreLock::tryTake(store, purpose);
        EXPECT_FALSE(second.held());
        EXPECT_EQ(second.outcome(), Outcome::Busy);
        // The temporary lets go at the end of its statement, so the next pass can take that
        // purpose as its first.
        EXPECT_TRUE(StoreLock::tryTake(store, other).held());
        first.release();
        EXPECT_FALSE(first.held());
        EXPECT_TRUE(StoreLock::tryTake(store, purpose).held());
    }
    // The lock file is the owner's alone, like the store beside it.
    struct stat file {};
    ASSERT_EQ(::stat(StoreLock::lockPathOf(store).c_str(), &file), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(file.st_mode & 0777, 0600u);
}

TEST_F(StoreLockTest, AWaitEndsWhenTheHolderLetsGoOrAtItsBound) {
    const auto store = encryptedPath();
    StoreLock holder = StoreLock::tryTake(store, Purpose::Opening);
    ASSERT_TRUE(holder.held());
    const auto started = std::chrono::steady_clock::now();
    const StoreLock refused = StoreLock::take(store, Purpose::Opening, 100ms);
    EXPECT_EQ(refused.outcome(), Outcome::Busy);
    // The clock started before the call, so a refusal given without waiting out the 100 ms fails
    // here.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);

    std::atomic<bool> waiting{false};
    Outcome outcome = Outcome::Unavailable;
    std::thread waiter([&] {
        // Set just before the call, so the release below may come before or during the wait;
        // either way the waiter must end up with the lock.
        waiting = true;
        outcome = StoreLock::take(store, Purpose::Opening, 30s).outcome();
    });
    while (!waiting) std::this_thread::yield();
    holder.release();
    waiter.join();
    // Read only after the join, so the plain variable needs no atomic.
    EXPECT_EQ(outcome, Outcome::Taken);
}

TEST_F(StoreLockTest, ALockMovesWithItsHolder) {
    const auto store = encryptedPath();
    StoreLock moved = StoreLock::tryTake(store, Purpose::Forwarding);
    StoreLock holder(std::move(moved));
    EXPECT_FALSE(moved.held());
    EXPECT_TRUE(holder.held());
    EXPECT_FALSE(StoreLock::tryTake(store, Purpose::Forwarding).held());
    // Assigning an empty lock over the holder releases what it held, as the next line shows.
    holder = StoreLock();
    EXPECT_TRUE(StoreLock::tryTake(store, Purpose::Forwarding).held());
}
