/*
 * Exercises the library's location, Bluetooth-state, pad-pairing and signature calls against
 * simulated platform services. Each test drives a process-wide fake (the location host, the radio
 * or the accessory manager) and then reads the effect back from the library or from the host's
 * journal. Location and radio changes are awaited with eventually, while pairing results are
 * checked straight after the call. Because the fakes outlive a test, the fixture resets them
 * around each one, and it grants location permission before the library starts.
 */
#include <gtest/gtest.h>

#include "platform/accessory/accessory_manager.h"
#include "platform/ble/simulated_radio.h"
#include "platform/runtime/clock.h"
#include "platform/services/location_manager.h"
#include "tillora/config/tillora_exception.h"
#include "tillora/engine/tests/engine_test_support.h"

namespace vendamo::testing {
namespace {

namespace location = vplatform::location;

class LocationBluetoothTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        location::LocationHost::resetForTesting();
        location::LocationHost::setAuthorizationStatus(location::AuthorizationStatus::AuthorizedWhenInUse);
        startLibrary();
    }
    void TearDown() override {
        EngineTest::TearDown();
        location::LocationHost::resetForTesting();
        // The picker installed by the pairing test captures locals of that test's body by
        // reference, so it must not be called once the test has ended.
        vplatform::accessory::AccessoryManager::sharedAccessoryManager().resetForTesting();
        vplatform::ble::SimulatedRadio::shared().resetForTesting();
    }

    // Builds a fix stamped `age` before the current wall clock: 301 seconds gives a timestamp just
    // over five minutes old. Only latitude and age vary, so the tests tell fixes apart by
    // latitude.
    static location::Location fixAged(std::chrono::seconds age, double latitude) {
        location::Location fix;
        fix.latitude = latitude;
        fix.longitude = -0.1278;
        fix.horizontalAccuracy = 5;
        fix.timestamp = vplatform::wallClockNow() - age;
        return fix;
    }
};

TEST_F(LocationBluetoothTest, TransactionsSeeOnlyRecentFixesOnceTrackingIsOn) {
    auto api = tillora();
    location::LocationHost::setLocation(fixAged(std::chrono::seconds(0), 51.0));
    api->startUpdatingLocation();  // tracking is off: nothing starts
    EXPECT_FALSE(api->isTransactionTrackingEnabled());
    EXPECT_FALSE(api->getLatestLocation());
    api->initialiseLocationManager();
    api->startUpdatingLocation();
    ASSERT_TRUE(eventually([&] { return api->getLatestLocation().has_value(); }));
    EXPECT_EQ(api->getLatestLocation()->latitude, 51.0);
    // 301 seconds old: ignored, the previous fix stays.
    location::LocationHost::setLocation(fixAged(std::chrono::seconds(301), 52.0));
    location::LocationHost::setLocation(fixAged(std::chrono::seconds(10), 53.0));
    // Waiting for any change from 51.0, not for 53.0 itself, lets a wrongly accepted 52.0 end the
    // wait and fail the next check.
    ASSERT_TRUE(eventually([&] { return api->getLatestLocation()->latitude != 51.0; }));
    EXPECT_EQ(api->getLatestLocation()->latitude, 53.0);
    api->initialiseLocationManager();  // a second call keeps tracking as it is
    EXPECT_TRUE(api->isTransactionTrackingEnabled());
    api->stopUpdatingLocation();
}

TEST_F(LocationBluetoothTest, RadioStatesReachTheHostButUnknownOnesDoNot) {
    auto& radio = vplatform::ble::SimulatedRadio::shared();
    radio.setState(vplatform::ble::ManagerState::PoweredOn);
    tillora()->registerForBluetoothStateUpdates(host_);
    radio.setState(vplatform::ble::ManagerState::PoweredOff);
    ASSERT_TRUE(eventually([&] { return host_->has("bluetooth 2"); }));
    radio.setState(vplatform::ble::ManagerState::Resetting);
    radio.setState(vplatform::ble::ManagerState::Unauthorized);
    // Unauthorized is set after Resetting, so its arrival marks the point where the journal can be
    // searched for an entry between the two.
    ASSERT_TRUE(eventually([&] { return host_->has("bluetooth 1"); }));
    auto entries = host_->journal.entries();
    const auto off = std::find(entries.begin(), entries.end(), "bluetooth 2");
    ASSERT_NE(off, entries.end());
    // Nothing for the reset between the two.
    EXPECT_EQ(*(off + 1), "bluetooth 1");
}

TEST_F(LocationBluetoothTest, PairingFiltersToPinPadNamesAndReportsThePickersOutcome) {
    EXPECT_THROW(tillora()->pairWithPinPad(host_), TilloraException);
    std::vector<bool> accepted;
    // Captured by reference, so assigning it later changes what the installed picker reports:
    // empty gives "paired 1 none", the cancelled error "paired 0 2".
    std::optional<vplatform::Error> outcome;
    vplatform::accessory::AccessoryManager::sharedAccessoryManager().setBluetoothAccessoryPicker(
        [&](const vplatform::accessory::AccessoryManager::NameFilter& filter,
            const vplatform::accessory::AccessoryManager::PickerCompletion& done) {
            for (const char* name : {"Orvik-3", "PosMate 1", "DBP0777", "Headset", "orvik-3"})
                accepted.push_back(filter(name));
            done(outcome);
        });
    tillora()->pairWithPinPad(host_);
    // Compared before the second pairing, which would append five more entries. The last name
    // shows that case matters: "Orvik-3" passes, "orvik-3" does not.
    EXPECT_EQ(accepted, (std::vector<bool>{true, true, true, false, false}));
    outcome = vplatform::Error(vplatform::accessory::EABluetoothAccessoryPickerErrorDomain,
                               vplatform::accessory::EABluetoothAccessoryPickerResultCancelled);
    tillora()->pairWithPinPad(host_);
    EXPECT_TRUE(host_->has("paired 1 none"));
    EXPECT_TRUE(host_->has("paired 0 2"));
}

TEST_F(LocationBluetoothTest, ASignatureIsRequiredAndNoneIsHeldWithoutADriver) {
    EXPECT_THROW(tillora()->setSignature(nullptr), TilloraException);
    EXPECT_FALSE(tillora()->getSignature());
}

}  // namespace
}  // namespace vendamo::testing
