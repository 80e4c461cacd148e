/*
 * Checks permission, delivery and ordering by playing the host through LocationHost and watching
 * what a delegate receives. The fixture tests use the main queue, where nothing reaches the
 * recorder until pump() runs it, so each test decides when deliveries happen. The ordering test
 * uses a concurrent pool instead and has to wait for its results with a time limit.
 */
#include "platform/services/location_manager.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "platform/runtime/global_queue.h"
#include "platform/runtime/main_queue.h"

namespace vplatform::location {
namespace {

// Turns each callback into a line of text, so that one comparison checks content, order and
// absence of extra calls. It has no lock and therefore suits only tests that run the queue
// themselves. std::to_string prints six decimals, so 51 becomes 51.000000.
struct Recorder : LocationManagerDelegate {
    std::vector<std::string> lines;
    void locationManagerDidUpdateToLocationFromLocation(LocationManager&, const Location& now,
                                                        const std::optional<Location>& old) override {
        lines.push_back("fix " + std::to_string(now.latitude) + " from " +
                        (old ? std::to_string(old->latitude) : "none"));
    }
    void locationManagerDidUpdateLocations(LocationManager&, const std::vector<Location>& fixes) override {
        lines.push_back("fixes " + std::to_string(fixes.size()));
    }
    void locationManagerDidChangeAuthorizationStatus(LocationManager&, AuthorizationStatus status) override {
        lines.push_back("status " + std::to_string(static_cast<int>(status)));
    }
    void locationManagerDidFailWithError(LocationManager&, const Error& error) override {
        lines.push_back("error " + error.domain + " " + std::to_string(error.code));
    }
};

// Everything but the latitude is constant, including the time, so two fixes made with the same
// latitude compare equal.
Location fix(double latitude) {
    Location l;
    l.latitude = latitude;
    l.longitude = -0.1278;
    l.horizontalAccuracy = 5;
    l.timestamp = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000));
    return l;
}

class LocationManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        MainQueue::resetForTesting();
        LocationHost::resetForTesting();
        // Must follow the host reset, which empties the list of managers; one created earlier
        // would hear of no host changes.
        manager = LocationManager::create();
        manager->setDelegate(recorder);
    }
    void TearDown() override { LocationHost::resetForTesting(); }
    void pump() { MainQueue::shared()->runPending(); }

    // The manager holds its delegate weakly, so this member is what keeps the recorder alive.
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::shared_ptr<LocationManager> manager;
};

TEST_F(LocationManagerTest, NoLocationIsGivenUntilTheUserAuthorises) {
    LocationHost::setLocation(fix(51.5));
    EXPECT_EQ(LocationManager::authorizationStatus(), AuthorizationStatus::NotDetermined);
    EXPECT_FALSE(manager->location());

    manager->requestWhenInUseAuthorization();
    pump();
    EXPECT_EQ(LocationManager::authorizationStatus(), AuthorizationStatus::AuthorizedWhenInUse);
    // Only the status arrives: the fix was set before permission was given and the manager is not
    // updating. The 4 is AuthorizedWhenInUse, the prompt answer after a reset.
    EXPECT_EQ(recorder->lines, std::vector<std::string>{"status 4"});
    EXPECT_EQ(manager->location(), fix(51.5));

    LocationHost::setAuthorizationStatus(AuthorizationStatus::Denied);
    manager->requestWhenInUseAuthorization();  // decided already: not asked again
    pump();
    EXPECT_FALSE(manager->location());
    manager->startUpdatingLocation();
    pump();
    // The second request added no status line, and starting while denied gives error 1,
    // kCLErrorDenied, although the host still holds a fix.
    EXPECT_EQ(recorder->lines, (std::vector<std::string>{"status 4", "status 2", "error kCLErrorDomain 1"}));
}

TEST_F(LocationManagerTest, FixesReachTheDelegateOnlyWhileUpdating) {
    LocationHost::setAuthorizationStatus(AuthorizationStatus::AuthorizedAlways);
    LocationHost::setLocation(fix(51.0));
    pump();
    // Cleared after the pump, so that the queued status line for AuthorizedAlways is already in
    // and goes with it.
    recorder->lines.clear();

    manager->startUpdatingLocation();
    LocationHost::setLocation(fix(52.0));
    pump();
    // Both fixes were queued before the pump. The first is the known fix, sent by the start with
    // no predecessor; the second names 51 because that was delivered just before it.
    EXPECT_EQ(recorder->lines, (std::vector<std::string>{"fix 51.000000 from none", "fixes 1",
                                                         "fix 52.000000 from 51.000000", "fixes 1"}));
    manager->stopUpdatingLocation();
    LocationHost::setLocation(fix(53.0));
    pump();
    EXPECT_EQ(recorder->lines.size(), 4u);
    // Stopping ends delivery, not storage: the new fix is still readable from the manager.
    EXPECT_EQ(manager->location(), fix(53.0));
    LocationHost::setLocation(std::nullopt);
    EXPECT_FALSE(manager->location());
}

TEST(LocationOrderTest, FixesKeepTheirOrderOnAConcurrentQueue) {
    LocationHost::resetForTesting();
    // Deliveries arrive on pool threads while the test thread polls the count, so the list needs a
    // lock.
    struct Latest : LocationManagerDelegate {
        void locationManagerDidUpdateToLocationFromLocation(LocationManager&, const Location& now,
                                                            const std::optional<Location>&) override {
            std::lock_guard lock(mutex);
            seen.push_back(now.latitude);
        }
        std::size_t count() {
            std::lock_guard lock(mutex);
            return seen.size();
        }
        std::mutex mutex;
        std::vector<double> seen;
    };
    auto pool = std::make_shared<GlobalQueue>("location.pool", 8);
    auto latest = std::make_shared<Latest>();
    auto manager = LocationManager::create(pool);
    manager->setDelegate(latest);
    LocationHost::setAuthorizationStatus(AuthorizationStatus::AuthorizedAlways);
    // No fix is known yet, so starting sends nothing and the first latitude seen must be 1.
    manager->startUpdatingLocation();
    for (int i = 1; i <= 300; ++i) LocationHost::setLocation(fix(i));
    // Limits the wait, so a lost fix ends in a failed size check and not in a hang. The steady
    // clock is unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (latest->count() < 300 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    manager->stopUpdatingLocation();
    pool->stop();
    std::lock_guard lock(latest->mutex);
    ASSERT_EQ(latest->seen.size(), 300u);
    // Latitudes were sent as 1 to 300, so index 0 must hold 1 and index 299 must hold 300. A fix
    // overtaken by a later one breaks the match.
    for (std::size_t i = 0; i < latest->seen.size(); ++i) EXPECT_EQ(latest->seen[i], double(i + 1));
    LocationHost::resetForTesting();
}

TEST(LocationTest, AFixDescribesItselfAsThePlatformPrintsIt) {
    // Coordinates get eight decimals and the accuracy of 5 gets two. The timestamp of 1700000000
    // seconds after the epoch is 22:13:20 UTC on 14 November 2023.
    EXPECT_EQ(
        fix(51.5074).description(),
        "<+51.50740000,-0.12780000> +/- 5.00m (speed -1.00 mps / course -1.00) @ 2023-11-14 22:13:20 +0000");
}

}  // namespace
}  // namespace vplatform::location
