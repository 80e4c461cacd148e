/*
 * Tests the shared accessory manager: connection announcements and their counted registration, the
 * reasons a session is refused, and the picker a host can supply. Where an accessory is needed, a
 * test attaches an EchoDevice through InProcessLink::connect, and the fixture's two observers
 * append what the manager announces to seen. Unless a test chooses otherwise, announcements travel
 * through the main queue, so that queue has to be pumped before seen is read. The manager, the
 * main queue and the notification center are shared by the whole process, which is why the fixture
 * resets them around each test.
 */
#include "platform/accessory/accessory_manager.h"

#include <gtest/gtest.h>

#include "platform/accessory/in_process_link.h"
#include "platform/accessory/session.h"
#include "platform/accessory/tests/accessory_test_support.h"
#include "platform/core/notification_center.h"
#include "platform/runtime/main_queue.h"

namespace vplatform::accessory {
namespace {

using testing::EchoDevice;
using testing::pumpUntil;
using testing::readerInfo;

class AccessoryManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        MainQueue::resetForTesting();
        manager().resetForTesting();
    }
    void TearDown() override {
        manager().resetForTesting();
        NotificationCenter::defaultCenter().resetForTesting();
    }
    static AccessoryManager& manager() { return AccessoryManager::sharedAccessoryManager(); }

    // Records the accessory each notification names, as observers look it up.
    struct Seen {
        std::string name;
        std::shared_ptr<Accessory> accessory;
    };
    // Declared before the observers that append to it, so it is built before them and destroyed
    // after them.
    std::vector<Seen> seen;
    ScopedObserver observeConnect{EAAccessoryDidConnectNotification, nullptr, [this](const Notification& n) {
                                      seen.push_back({n.name, manager().accessoryFromNotification(n)});
                                  }};
    // The lookup runs during delivery, when the accessory has already left connectedAccessories(),
    // and it must still yield the same object.
    ScopedObserver observeDisconnect{EAAccessoryDidDisconnectNotification, nullptr,
                                     [this](const Notification& n) {
                                         seen.push_back({n.name, manager().accessoryFromNotification(n)});
                                     }};
};

// The addresses are kept for identity checks only; the test holds its own shared_ptr, so the
// accessory is still alive when they are compared.
struct DisconnectRecorder : AccessoryDelegate {
    std::vector<Accessory*> told;
    void accessoryDidDisconnect(Accessory& accessory) override { told.push_back(&accessory); }
};

TEST_F(AccessoryManagerTest, ConnectAndDisconnectAreAnnouncedOnTheMainQueueWithTheAccessory) {
    manager().registerForLocalNotifications();
    auto link = InProcessLink::connect(std::make_shared<EchoDevice>(readerInfo("Reader 7", "SN-7")));
    auto accessory = link->accessory();
    ASSERT_TRUE(accessory);
    EXPECT_TRUE(seen.empty()) << "delivered on the main queue, not inside connect";
    // Fatal on a timeout, because the next lines index seen[0].
    ASSERT_TRUE(pumpUntil([&] { return seen.size() == 1; }));
    EXPECT_EQ(seen[0].name, EAAccessoryDidConnectNotification);
    EXPECT_EQ(seen[0].accessory, accessory);

    const auto listed = manager().connectedAccessories();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], accessory);
    EXPECT_EQ(accessory->name(), "Reader 7");
    EXPECT_EQ(accessory->serialNumber(), "SN-7");
    EXPECT_EQ(accessory->modelNumber(), "R1-016");
    EXPECT_EQ(accessory->firmwareRevision(), "1.2.3");
    EXPECT_EQ(accessory->hardwareRevision(), "B");
    EXPECT_EQ(accessory->manufacturer(), "Kespa");
    EXPECT_TRUE(accessory->isConnected());

    auto delegate = std::make_shared<DisconnectRecorder>();
    accessory->setDelegate(delegate);
    link->disconnect();
    // The list and the connected flag change inside disconnect() itself; only the announcement has
    // to wait for the pump.
    EXPECT_TRUE(manager().connectedAccessories().empty());
    EXPECT_FALSE(accessory->isConnected());
    ASSERT_TRUE(pumpUntil([&] { return seen.size() == 2; }));
    EXPECT_EQ(seen[1].name, EAAccessoryDidDisconnectNotification);
    EXPECT_EQ(seen[1].accessory, accessory);
    // Nothing is pumped between the second notification and this check, so the delegate must have
    // been told by the time that wait ends.
    ASSERT_EQ(delegate->told.size(), 1u);
    EXPECT_EQ(delegate->told[0], accessory.get());

    link->disconnect();  // a second disconnect changes nothing
    MainQueue::shared()->runPending();
    EXPECT_EQ(seen.size(), 2u);
}

TEST_F(AccessoryManagerTest, NotificationsNeedARegistrationAndRegistrationsAreCounted) {
    auto first = InProcessLink::connect(std::make_shared<EchoDevice>(readerInfo()));
    // Used where nothing is expected to arrive: pumpUntil would have no condition to wait for and
    // could only run into its time limit.
    MainQueue::shared()->runPending();
    EXPECT_TRUE(seen.empty());

    // Two registrations less one leave one, so the second reader is still announced. The
    // unregistration further down brings the count to zero, and the disconnect after it stays
    // silent.
    manager().registerForLocalNotifications();
    manager().registerForLocalNotifications();
    manager().unregisterForLocalNotifications();
    auto second = InProcessLink::connect(std::make_shared<EchoDevice>(readerInfo("Reader 2", "SN-2")));
    ASSERT_TRUE(pumpUntil([&] { return seen.size() == 1; }));
    // The first entry is the second reader: registering does not announce an accessory that was
    // connected earlier.
    EXPECT_EQ(seen[0].accessory, second->accessory());
    EXPECT_NE(first->accessory()->connectionID(), second->accessory()->connectionID());

    manager().unregisterForLocalNotifications();
    second->disconnect();
    MainQueue::shared()->runPending();
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(AccessoryManagerTest, AChosenNotificationQueueOfNoneDeliversOnTheCausingThread) {
    manager().setNotificationQueue(nullptr);
    manager().registerForLocalNotifications();
    auto link = InProcessLink::connect(std::make_shared<EchoDevice>(readerInfo()));
    // Checked without pumping: with no queue set, the observer has already run by the time
    // connect() returns.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].accessory, link->accessory());
}

TEST_F(AccessoryManagerTest, SessionsAreRefusedForEachReasonAndFreedWhenDropped) {
    auto info = readerInfo();
    // The device offers both protocols, but the application declares only the first until
    // setDeclaredProtocols is called below. That separates "not declared" from "not offered".
    info.protocolStrings = {"com.vendamo.accessory.kespa", "com.example.undeclared"};
    auto link = InProcessLink::connect(std::make_shared<EchoDevice>(info));
    auto accessory = link->accessory();

    auto first = Session::initWithAccessoryForProtocol(accessory, "com.vendamo.accessory.kespa");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->accessory(), accessory);
    EXPECT_EQ(first->protocolString(), "com.vendamo.accessory.kespa");

    struct Case {
        const char* what;
        std::string protocol;
        long code;
    };
    // The first session stays open through all three cases, so the accessory is busy each time.
    // The two protocol refusals must therefore take precedence over SessionRefusalInUse.
    const Case cases[] = {
        {"second session on a busy accessory", "com.vendamo.accessory.kespa", SessionRefusalInUse},
        {"protocol the accessory does not offer", "com.vendamo.accessory.orvik",
         SessionRefusalProtocolNotOffered},
        {"protocol the application did not declare", "com.example.undeclared",
         SessionRefusalProtocolNotDeclared},
    };
    for (const auto& c : cases) {
        // Fresh for each case, so an error left by the previous one cannot satisfy the checks.
        std::optional<Error> why;
        EXPECT_FALSE(Session::initWithAccessoryForProtocol(accessory, c.protocol, &why)) << c.what;
        ASSERT_TRUE(why) << c.what;
        EXPECT_EQ(why->domain, kSessionErrorDomain) << c.what;
        EXPECT_EQ(why->code, c.code) << c.what;
    }

    // Dropping the only reference to the session is what frees the accessory; there is no separate
    // call to close it.
    first.reset();
    manager().setDeclaredProtocols({"com.example.undeclared"});
    // The session is a temporary that dies at the end of this statement, so the accessory is free
    // again for the next attempt.
    EXPECT_TRUE(Session::initWithAccessoryForProtocol(accessory, "com.example.undeclared"));

    link->disconnect();
    std::optional<Error> why;
    // The protocol is now offered and declared and no session is open, which leaves the lost
    // connection as the only reason to refuse.
    EXPECT_FALSE(Session::initWithAccessoryForProtocol(accessory, "com.example.undeclared", &why));
    ASSERT_TRUE(why);
    EXPECT_EQ(why->code, SessionRefusalNotConnected);
    // A null accessory is refused as well, here with no place given for the error.
    EXPECT_FALSE(Session::initWithAccessoryForProtocol(nullptr, "com.vendamo.accessory.kespa"));
}

TEST_F(AccessoryManagerTest, ThePickerIsTheHostsAndIsOfferedOnlyWhenSupplied) {
    // Starts with a value that neither call produces, so the checks prove that the completion ran.
    std::optional<Error> result = Error("unset", -1);
    EXPECT_FALSE(manager().offersBluetoothAccessoryPicker());
    // With no picker supplied, the completion is called with the failure before this call returns.
    manager().showBluetoothAccessoryPickerWithNameFilterCompletion(
        [](const std::string&) { return true; }, [&](std::optional<Error> e) { result = e; });
    ASSERT_TRUE(result);
    EXPECT_EQ(result->domain, EABluetoothAccessoryPickerErrorDomain);
    EXPECT_EQ(result->code, EABluetoothAccessoryPickerResultFailed);

    std::vector<std::string> offered;
    // The picker refers to the local list, so it must not be called after this test body has
    // ended.
    manager().setBluetoothAccessoryPicker(
        [&](AccessoryManager::NameFilter filter, AccessoryManager::PickerCompletion done) {
            for (const char* name : {"Orvik 12", "Headset", "DBP0-3"}) {
                if (filter(name)) offered.push_back(name);
            }
            done(std::nullopt);
        });
    EXPECT_TRUE(manager().offersBluetoothAccessoryPicker());
    // rfind with position 0 can match only at the start, so this filter is a prefix test: "Orvik
    // 12" and "DBP0-3" pass, "Headset" does not.
    manager().showBluetoothAccessoryPickerWithNameFilterCompletion(
        [](const std::string& name) { return name.rfind("Orvik", 0) == 0 || name.rfind("DBP0", 0) == 0; },
        [&](std::optional<Error> e) { result = e; });
    // result still held the failure from the first call, so finding it empty shows that the
    // picker's std::nullopt came through.
    EXPECT_FALSE(result);
    EXPECT_EQ(offered, (std::vector<std::string>{"Orvik 12", "DBP0-3"}));
}

}  // namespace
}  // namespace vplatform::accessory
