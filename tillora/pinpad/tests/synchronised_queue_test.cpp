#include "tillora/pinpad/synchronised_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <memory>
#include <thread>
#include <vector>

namespace vendamo {
namespace {

TEST(SynchronisedQueue, SingleThreadOrderAndRangeErrors) {
    SynchronisedQueue<int> queue;
    EXPECT_THROW((void)queue.objectAtIndex(0), std::out_of_range);
    EXPECT_THROW(queue.removeObjectAtIndex(0), std::out_of_range);
    // The failed calls left the queue usable and unlocked.
    for (int i = 0; i < 5; ++i) queue.addObject(i);
    EXPECT_EQ(queue.count(), 5u);
    EXPECT_EQ(queue.objectAtIndex(0), 0);
    EXPECT_EQ(queue.objectAtIndex(4), 4);
    EXPECT_THROW((void)queue.objectAtIndex(5), std::out_of_range);
    queue.removeObjectAtIndex(2);
    EXPECT_EQ(queue.objectAtIndex(2), 3) << "later entries move up";
    EXPECT_EQ(queue.takeHead(), 0);
    EXPECT_EQ(queue.takeHead(), 1);
    queue.removeAllObjects();
    EXPECT_EQ(queue.count(), 0u);
    EXPECT_EQ(queue.takeHead(), std::nullopt);

    // An entry taken by index stays alive for the caller after it leaves the queue.
    SynchronisedQueue<std::shared_ptr<int>> owners;
    owners.addObject(std::make_shared<int>(7));
    const auto held = owners.objectAtIndex(0);
    owners.removeAllObjects();
    EXPECT_EQ(*held, 7);
}

// Four producers and the write thread's consumer: each producer's entries come out in its order, and
// none is lost or repeated.
TEST(SynchronisedQueue, FourProducersKeepTheirOrderForOneConsumer) {
    constexpr int kProducers = 4;
    constexpr int kEach = 5000;
    SynchronisedQueue<std::pair<int, int>> queue;
    std::barrier start(kProducers + 1);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            start.arrive_and_wait();
            for (int i = 0; i < kEach; ++i) queue.addObject({p, i});
        });
    }
    std::vector<int> next(kProducers, 0);
    int taken = 0;
    start.arrive_and_wait();
    while (taken < kProducers * kEach) {
        const auto entry = queue.takeHead();
        if (!entry) {
            std::this_thread::yield();
            continue;
        }
        const auto [p, i] = *entry;
        ASSERT_EQ(i, next[p]) << "producer " << p;
        ++next[p];
        ++taken;
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(queue.count(), 0u);
    for (int p = 0; p < kProducers; ++p) EXPECT_EQ(next[p], kEach);
}

// The consumer takes heads while another thread keeps emptying the queue: it never fails, and what it
// takes is still in order.
TEST(SynchronisedQueue, ConsumerRacingRemoveAllObjectsNeverFails) {
    SynchronisedQueue<int> queue;
    std::atomic<bool> done{false};
    std::thread producer([&] {
        for (int i = 0; i < 20000; ++i) queue.addObject(i);
        done = true;
    });
    std::thread clearer([&] {
        while (!done) {
            queue.removeAllObjects();
            std::this_thread::yield();
        }
    });
    int last = -1;
    int taken = 0;
    EXPECT_NO_THROW({
        while (!done || queue.count() > 0) {
            if (const auto head = queue.takeHead()) {
                ASSERT_GT(*head, last);
                last = *head;
                ++taken;
            }
        }
    });
    producer.join();
    clearer.join();
    EXPECT_LE(taken, 20000);
}

}  // namespace
}  // namespace vendamo
