/*
 * Tests which observers a post reaches, in what order and on which thread, and that observers may
 * come and go during and alongside posts. Each test builds its own centre, so nothing registered
 * in one reaches another. The callbacks write to locals captured by reference, which are read once
 * the posts have returned or their threads have been joined.
 */
#include "platform/core/notification_center.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace vplatform;

TEST(NotificationCenter, FiltersByNameAndSenderAndKeepsOrder) {
    NotificationCenter center;
    int a = 0, b = 0;
    std::vector<std::string> seen;
    // An empty name matches any name and a null sender any sender; each observer tags its entries,
    // so the list shows who was called and when.
    center.addObserver("Connect", &a, [&](const Notification& n) { seen.push_back("a:" + n.name); });
    center.addObserver("Connect", nullptr, [&](const Notification& n) { seen.push_back("any:" + n.name); });
    center.addObserver("", nullptr, [&](const Notification& n) { seen.push_back("all:" + n.name); });

    center.post("Connect", &b, Value{{"id", 7}});
    center.post("Connect", &a);
    center.post("Other");
    // The post from b skips the observer tied to a and adds two entries, the post from a adds
    // three, and Other reaches only the catch-all: 2 + 3 + 1 = 6.
    EXPECT_EQ(seen, (std::vector<std::string>{"any:Connect", "all:Connect", "a:Connect", "any:Connect",
                                              "all:Connect", "all:Other"}));
}

TEST(NotificationCenter, DeliversUserInfoSynchronouslyOnThePostingThread) {
    NotificationCenter center;
    std::thread::id where;
    Value info;
    center.addObserver("N", nullptr, [&](const Notification& n) {
        where = std::this_thread::get_id();
        info = n.userInfo;
    });
    std::thread t([&] { center.post("N", nullptr, Value{{"reason", 2}}); });
    // Read before join, since get_id on a joined thread gives the empty id.
    const auto poster = t.get_id();
    t.join();
    EXPECT_EQ(where, poster);
    EXPECT_EQ(info["reason"], 2);
}

TEST(NotificationCenter, ObserverMayRemoveItselfWhileBeingCalled) {
    NotificationCenter center;
    int calls = 0;
    NotificationCenter::Token token = 0;
    token = center.addObserver("N", nullptr, [&](const Notification&) {
        ++calls;
        // Runs inside post, so a centre holding a non-recursive lock across its callbacks would
        // hang here.
        center.removeObserver(token);
    });
    center.post("N");
    center.post("N");
    EXPECT_EQ(calls, 1);
}

TEST(NotificationCenter, ScopedObserverStopsAtEndOfScope) {
    NotificationCenter center;
    int calls = 0;
    {
        ScopedObserver obs(
            "N", nullptr, [&](const Notification&) { ++calls; }, center);
        center.post("N");
    }
    center.post("N");
    EXPECT_EQ(calls, 1);
}

TEST(NotificationCenter, ConcurrentPostsAndObserversAreSafe) {
    NotificationCenter center;
    std::atomic<int> calls{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < 200; ++j) {
                auto token = center.addObserver("N", nullptr, [&](const Notification&) { ++calls; });
                center.post("N");
                center.removeObserver(token);
            }
        });
    }
    for (auto& t : threads) t.join();
    // Each post reaches at least its own thread's observer, so 4 x 200 = 800 is the floor;
    // observers that other threads have registered at that moment push it higher.
    EXPECT_GE(calls.load(), 800);
}

// One thread only posts while another only adds and removes observers: each post reaches the observer
// that is always there, never a half-changed list. The two share nothing but the centre, so
// ThreadSanitizer sees a post left unguarded.
TEST(NotificationCenter, PostsWhileAnotherThreadChangesTheObservers) {
    NotificationCenter center;
    std::atomic<int> calls{0};
    center.addObserver("N", nullptr, [&](const Notification&) { ++calls; });
    // Relaxed: the flag orders nothing between the threads, so it hides no missing lock.
    std::atomic<bool> changing{true};
    int posts = 0;
    std::thread poster([&] {
        // The minimum of 100 posts holds even when the changer finishes before this thread starts.
        while (changing.load(std::memory_order_relaxed) || posts < 100) {
            center.post("N");
            ++posts;
        }
    });
    std::thread changer([&] {
        for (int i = 0; i < 300; ++i) center.removeObserver(center.addObserver("Other", nullptr, nullptr));
        changing.store(false, std::memory_order_relaxed);
    });
    changer.join();
    poster.join();
    EXPECT_EQ(calls.load(), posts);
}
