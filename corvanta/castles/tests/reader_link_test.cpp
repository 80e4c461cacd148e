/*
 * Connects the reader session to an emulated reader and follows the bytes both ways: connecting,
 * answers in pieces, spoiled check bytes, partial writes, unplugging and going offline. A shared
 * fixture resets the process-wide objects, plugs the reader in and opens the device; recorders
 * note delegate events, flow calls and log texts. One suite repeats its tests over in-process, TCP
 * and serial links, the other needs controls that belong to the in-process link. Work arrives
 * through the main queue, so tests pump until a condition holds. After connecting and settling,
 * the reader has seen three commands, which is where later counts start.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "corvanta/castles/corvanta_middleware_castle.h"
#include "corvanta/castles/tests/castles_test_support.h"
#include "corvanta/common/corvanta_castle_helper_method.h"
#include "corvanta/common/corvanta_fall_back_singleton.h"
#include "corvanta/common/corvanta_middleware_settings.h"
#include "corvanta/common/corvanta_notifications.h"
#include "platform/accessory/accessory_manager.h"
#include "platform/accessory/accessory_protocols.h"
#include "platform/runtime/main_queue.h"
#include "sim/devices/byte_stream_device.h"

namespace vendamo {
namespace {

using testing::Backend;
using testing::hexOf;
using testing::NotificationTexts;
using testing::PluggedReader;
using testing::pumpUntil;
using testing::RecordingDelegate;
using testing::RecordingFlow;
using vplatform::Bytes;
using vplatform::accessory::AccessoryManager;

// Holds what both suites below share. It does not derive from ::testing::Test, because
// TestWithParam already brings that base along and a second one would make the parameterised suite
// ambiguous.
class CastlesReaderLinkFixture {
  protected:
    void setUpLink() {
        vplatform::MainQueue::resetForTesting();
        AccessoryManager::sharedAccessoryManager().resetForTesting();
        CorvantaMiddlewareSettings::resetForTesting();
        CorvantaFallBackSingleton::resetForTesting();
        CorvantaCastleHelperMethod::resetForTesting();
        // Comes after the settings reset, which would otherwise undo it; several tests look for
        // debug texts in the log.
        CorvantaMiddlewareSettings::getInstance()->setEnableDebugLog(true);
        reader = std::make_shared<sim::CastlesReader>();
        log = std::make_unique<NotificationTexts>(MiddlewareLogNotification);
    }
    void tearDownLink() {
        device.reset();
        // The host lets go of the accessories first: a TCP or serial link that noticed its peer leave
        // later would announce it on a main queue nobody pumps any more, keeping its link alive.
        AccessoryManager::sharedAccessoryManager().resetForTesting();
        plugged.reset();
        vplatform::MainQueue::resetForTesting();
    }

    // The new PluggedReader is built before the assignment destroys the old one, so a test that
    // plugs in again unplugs first. The reader object stays the same and keeps its list of
    // received commands.
    void plug(Backend backend) { plugged = std::make_unique<PluggedReader>(backend, reader); }

    void openDevice() {
        device = std::make_shared<CorvantaMiddleware_Castle>();
        // Delegate and flow are in place before initializeDevice(), since connecting reports to
        // the one and asks the other for capabilities.
        device->setDelegate(delegate);
        device->setFlow(flow);
        device->initializeDevice();
    }

    // The link is open once the reader has read its identity and had its clock set.
    void waitUntilReady() {
        // A failing ASSERT leaves this helper but not the test that called it; the test is marked
        // as failed and runs on.
        ASSERT_TRUE(pumpUntil([&] { return reader->clock().has_value(); }));
        ASSERT_TRUE(device->isConnected());
    }

    // The answer to the clock command may still be on its way and would be read as the answer of the
    // next command: one device-information exchange lets it pass. Returns that exchange's answer.
    std::optional<vplatform::Value> settle() {
        device->readDeviceInfo();
        // Empty answers are passed over: a clock answer read as device information may show up as
        // one before the real answer comes.
        const bool done =
            pumpUntil([&] { return !delegate->deviceInfos.empty() && delegate->deviceInfos.back(); });
        EXPECT_TRUE(done);
        auto info = done ? delegate->deviceInfos.back() : std::nullopt;
        // Forgets the connection events as well, so tests that settle first count their events
        // from zero.
        delegate->events.clear();
        delegate->deviceInfos.clear();
        return info;
    }

    std::vector<Bytes> commandsFrom(std::size_t first) const {
        const auto all = reader->receivedCommands();
        // The clamp turns a start beyond the end into an empty list instead of an iterator out of
        // range.
        return std::vector<Bytes>(all.begin() + static_cast<std::ptrdiff_t>(std::min(first, all.size())),
                                  all.end());
    }

    std::shared_ptr<sim::CastlesReader> reader;
    std::unique_ptr<PluggedReader> plugged;
    // gtest builds a new fixture object for each test, so the recorders start empty every time.
    std::shared_ptr<RecordingDelegate> delegate = std::make_shared<RecordingDelegate>();
    std::shared_ptr<RecordingFlow> flow = std::make_shared<RecordingFlow>();
    std::shared_ptr<CorvantaMiddleware_Castle> device;
    std::unique_ptr<NotificationTexts> log;
};

// ---- On every backend ------------------------------------------------------------------------------

class CastlesReaderLinkTest : public CastlesReaderLinkFixture, public ::testing::TestWithParam<Backend> {
  protected:
    void SetUp() override { setUpLink(); }
    void TearDown() override { tearDownLink(); }
};

TEST_P(CastlesReaderLinkTest, ConnectsReadsTheReadersIdentityAndSetsItsClock) {
    // Set before plugging in, because connecting reads the identity straight away. The last value,
    // 0x55, is expected back as the decimal text "85".
    reader->setIdentity(
        {"VENDOR01", "MP200-PRODUCT-01", "SERIAL0000000001", "HW-01.02", "SW-05.03", 0x00, 0x55});
    plug(GetParam());
    openDevice();
    waitUntilReady();

    EXPECT_EQ(delegate->events, std::vector<std::string>{"deviceConnected"});
    EXPECT_EQ(flow->calls, std::vector<std::string>{"getMerchantCapabilities(true)"});
    const auto commands = reader->receivedCommands();
    // Connecting sends two commands: 0xF2 asks for the identity, 0xFA sets the clock. The second
    // is its command byte followed by fourteen more.
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0], Bytes{0xF2});
    ASSERT_EQ(commands[1].size(), 15u);
    EXPECT_EQ(commands[1][0], 0xFA);
    const std::string clock = *reader->clock();
    EXPECT_EQ(clock.find_first_not_of("0123456789"), std::string::npos) << clock;
    EXPECT_EQ(clock.substr(0, 2), "20");

    const auto& info = device->getDeviceInfo();
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["vendorID"], "VENDOR01");
    EXPECT_EQ((*info)["productID"], "MP200-PRODUCT-01");
    EXPECT_EQ((*info)["serialNum"], "SERIAL0000000001");
    EXPECT_EQ((*info)["swVersion"], "SW-05.03");
    EXPECT_EQ((*info)["deviceState"], "Initial Mode");
    EXPECT_EQ((*info)["batteryLevel"], "85");
    // The status keeps naming the last command sent, even though the reader already has its clock.
    EXPECT_EQ(device->status(), CorvantaMiddleware_Castle::kPendingSetClock);
    EXPECT_EQ(delegate->count("readDeviceInfoComplete"), 0u) << "an automatic read is not reported";
}

TEST_P(CastlesReaderLinkTest, AnAnswerArrivingInTwoPiecesIsRoutedOnceWhole) {
    plug(GetParam());
    openDevice();
    waitUntilReady();
    // Lets a late clock answer pass; otherwise it could be taken for the start answer awaited
    // below.
    const auto info = settle();
    ASSERT_TRUE(info);
    EXPECT_EQ((*info)["productID"], std::string("MP200") + std::string(11, '\0'));

    // Announced as 5 bytes: the length and four bytes come first, the check byte later.
    reader->setStartAnswer({0x42, 0x9C, 0x01, 0x00});
    reader->holdNextAnswerAfter(6);
    // sendAndLength() is called directly here, so the test itself sets the status that decides
    // where the answer is routed.
    device->setStatus(CorvantaMiddleware_Castle::kPendingStartTransaction);
    const vplatform::Value request = {{"amount", "12.50"}, {"command", "cc:sale"}};
    const auto start = device->paymentCastleHelperMethod()->buildStartTransCmd(&request, false);
    ASSERT_TRUE(start);
    device->sendAndLength(start->data(), static_cast<std::int32_t>(start->size()));
    ASSERT_TRUE(pumpUntil([&] { return device->pendingAnswerBytes() == 6; }));
    EXPECT_EQ(flow->calls.back(), "getMerchantCapabilities(true)") << "nothing is routed from half an answer";

    reader->releaseHeld();
    ASSERT_TRUE(pumpUntil([&] { return flow->calls.size() == 2; }));
    // The routed bytes are without the two length bytes but with the check byte: 42 ^ 9C ^ 01 ^ 00
    // = DF.
    EXPECT_EQ(flow->calls.back(), "parseStartTransInfo(429c0100df)");
    EXPECT_EQ(device->pendingAnswerBytes(), 0u);
    // The reader records bare payloads, so the length bytes and the check byte are cut from the
    // command that was sent.
    EXPECT_EQ(commandsFrom(3).at(0), Bytes(start->begin() + 2, start->end() - 1));
}

TEST_P(CastlesReaderLinkTest, AnAnswerWithAWrongCheckByteIsDropped) {
    plug(GetParam());
    openDevice();
    waitUntilReady();
    settle();

    reader->spoilNextCheck();
    device->readDeviceInfo();
    // Waits for the command and not for an answer, since a dropped answer is not reported to the
    // delegate.
    ASSERT_TRUE(pumpUntil([&] { return reader->receivedCommands().size() == 4; }));
    device->readDeviceInfo();
    // Two questions but one report: the spoiled answer must not produce an event, not even an
    // empty one.
    ASSERT_TRUE(pumpUntil([&] { return delegate->count("readDeviceInfoComplete") == 1; }));
    EXPECT_EQ(reader->receivedCommands().size(), 5u);
    EXPECT_TRUE(log->contains("Dropped a reader answer whose check byte is wrong"));
    ASSERT_TRUE(delegate->deviceInfos[0]);
    EXPECT_EQ((*delegate->deviceInfos[0])["batteryLevel"], "100");
}

TEST_P(CastlesReaderLinkTest, TheReaderLeavingClosesTheLinkAndOnlyAFreshStartAsksForCapabilitiesAgain) {
    plug(GetParam());
    openDevice();
    waitUntilReady();

    plugged->unplug();
    ASSERT_TRUE(pumpUntil([&] { return delegate->count("deviceDisconnected") == 1; }));
    EXPECT_FALSE(device->isConnected());
    EXPECT_FALSE(device->isReadyToWrite());
    EXPECT_FALSE(device->session());
    EXPECT_FALSE(device->isFirstTimeConnect()) << "a reader unplugged while connected is known";

    plug(GetParam());
    ASSERT_TRUE(
        pumpUntil([&] { return delegate->count("deviceConnected") == 2 && device->isReadyToWrite(); }));
    // Still one call after the second connection: an unplugged reader is remembered, so plugging
    // it in again does not ask for capabilities.
    EXPECT_EQ(flow->count("getMerchantCapabilities(true)"), 1u);

    // Closing the link by hand reports at once, without pumping, and makes the next connection
    // count as a first one, so the capabilities are asked for again.
    device->disconnectDevice();
    EXPECT_EQ(delegate->count("deviceDisconnected"), 2u);
    EXPECT_TRUE(device->isFirstTimeConnect());
    device->connectDevice();
    ASSERT_TRUE(pumpUntil([&] { return delegate->count("deviceConnected") == 3; }));
    EXPECT_EQ(flow->count("getMerchantCapabilities(true)"), 2u);
}

INSTANTIATE_TEST_SUITE_P(Backends, CastlesReaderLinkTest,
                         ::testing::Values(Backend::InProcess, Backend::Tcp, Backend::Serial),
                         [](const ::testing::TestParamInfo<Backend>& param) {
                             // The suffix keeps test names readable by backend; gtest requires
                             // these names to be unique and made of letters, digits or
                             // underscores.
                             return testing::backendName(param.param);
                         });

// ---- With the in-process backend's knobs --------------------------------------------------------------

class CastlesReaderLinkInProcessTest : public CastlesReaderLinkFixture, public ::testing::Test {
  protected:
    void SetUp() override { setUpLink(); }
    void TearDown() override { tearDownLink(); }
};

// An accessory with a protocol the Castles session does not look for: it is found along with the
// others but is no candidate for opening.
vplatform::accessory::AccessoryInfo headsetInfo() {
    vplatform::accessory::AccessoryInfo info;
    info.name = "Headset";
    info.manufacturer = "Acme";
    info.modelNumber = "H1";
    info.serialNumber = "H-1";
    info.protocolStrings = {vplatform::accessory::kProtocolKespaReader};
    return info;
}

TEST_F(CastlesReaderLinkInProcessTest, APartlyWrittenCommandIsFinishedWhenTheLinkHasSpaceAgain) {
    plug(Backend::InProcess);
    openDevice();
    waitUntilReady();
    settle();
    const auto& link = plugged->link();

    link->setMaxBytesPerWrite(3);
    device->readDeviceInfo();  // 00 02 F2 F2: three bytes go now
    EXPECT_EQ(device->pendingWriteBytes(), 1u);
    // Blocked before the queue runs, so the one remaining byte cannot slip out while the test
    // looks at it.
    link->setWritable(false);
    vplatform::MainQueue::shared()->runPending();
    EXPECT_EQ(device->pendingWriteBytes(), 1u);

    // The next command waits behind the rest of the first, so the reader never sees a cut frame.
    const Bytes clockQuery = device->paymentCastleHelperMethod()->getDeviceRTC();
    device->sendAndLength(clockQuery.data(), static_cast<std::int32_t>(clockQuery.size()));
    // The query is seven bytes as a frame, 00 04 FB 00 02 F9, so eight bytes wait in all: the
    // cut-off check byte first, then the new command.
    EXPECT_EQ(device->pendingWriteBytes(), 1u + clockQuery.size());

    // The limit of three bytes per write still holds, so the waiting bytes need several rounds of
    // the queue.
    link->setWritable(true);
    ASSERT_TRUE(pumpUntil([&] { return reader->receivedCommands().size() == 5; }));
    EXPECT_EQ(commandsFrom(3), (std::vector<Bytes>{{0xF2}, {0xFB, 0x00, 0x02}}));
    EXPECT_EQ(reader->badFrames(), 0u);
    EXPECT_EQ(device->pendingWriteBytes(), 0u);
    ASSERT_TRUE(pumpUntil([&] { return delegate->count("readDeviceInfoComplete") >= 1; }));
    EXPECT_TRUE(delegate->deviceInfos[0]);
}

TEST_F(CastlesReaderLinkInProcessTest, ACommandNotYetBegunIsReplacedByTheNext) {
    plug(Backend::InProcess);
    openDevice();
    waitUntilReady();
    settle();
    // Blocked before the first command, so not one of its bytes goes out. That is the difference
    // from the test above, where a command already begun has to be finished.
    plugged->link()->setWritable(false);
    device->readDeviceInfo();
    device->sendSetRTCCmd();
    // The size of the clock frame alone: the four bytes of the device-information command are no
    // longer waiting.
    EXPECT_EQ(device->pendingWriteBytes(), device->paymentCastleHelperMethod()->setDeviceRTC().size());
    plugged->link()->setWritable(true);
    ASSERT_TRUE(pumpUntil([&] { return reader->receivedCommands().size() == 4; }));
    EXPECT_EQ(reader->receivedCommands()[3][0], 0xFA);
}

TEST_F(CastlesReaderLinkInProcessTest, AnotherAccessoryLeavingLeavesTheLinkUp) {
    plug(Backend::InProcess);
    auto headset = std::make_shared<sim::EchoDevice>(headsetInfo());
    auto headsetLink = headset->connectInProcess();
    openDevice();
    waitUntilReady();
    settle();

    // Shows that the disconnect notification has really been delivered; without it the checks
    // below could pass before anything happened.
    int disconnections = 0;
    vplatform::ScopedObserver seen(vplatform::accessory::EAAccessoryDidDisconnectNotification, nullptr,
                                   [&](const vplatform::Notification&) { ++disconnections; });
    headsetLink->disconnect();
    ASSERT_TRUE(pumpUntil([&] { return disconnections == 1; }));
    EXPECT_TRUE(device->isConnected());
    EXPECT_EQ(delegate->count("deviceDisconnected"), 0u);
    // A full exchange proves more than the flag does: the session still writes and reads.
    device->readDeviceInfo();
    ASSERT_TRUE(pumpUntil([&] { return delegate->count("readDeviceInfoComplete") == 1; }));
}

TEST_F(CastlesReaderLinkInProcessTest, TheFirstReaderListedIsOpenedAndOtherAccessoriesAreIgnored) {
    auto headset = std::make_shared<sim::EchoDevice>(headsetInfo());
    // All three accessories are there before the device opens, with the headset first, so the
    // session has to choose from a list.
    auto headsetLink = headset->connectInProcess();
    plug(Backend::InProcess);
    auto second = std::make_shared<sim::CastlesReader>(sim::CastlesReader::defaultInfo("MP200-0000002"));
    auto secondLink = second->connectInProcess();
    openDevice();
    waitUntilReady();

    EXPECT_EQ(device->openAccessory(), plugged->accessory());
    // Two readers are candidates, while the list of found accessories also counts the headset.
    EXPECT_EQ(device->accessoriesArrayList().size(), 2u);
    EXPECT_EQ(device->foundAccessoriesAryList().size(), 3u);
    EXPECT_TRUE(second->receivedCommands().empty());
}

TEST_F(CastlesReaderLinkInProcessTest, OnlyAnOpenSessionMarksTheLinkConnected) {
    openDevice();
    EXPECT_FALSE(device->isConnected());
    device->readDeviceInfo();
    EXPECT_FALSE(device->isConnected()) << "a command sent with no session does not open the link";
    // The command is not kept for later either, so a reader plugged in afterwards does not receive
    // it.
    EXPECT_EQ(device->pendingWriteBytes(), 0u);

    // With no session open, disconnectDevice() reports nothing, whereas goOffline() reports a
    // disconnect even so.
    device->disconnectDevice();
    EXPECT_TRUE(delegate->events.empty());
    device->goOffline();
    EXPECT_EQ(delegate->events, std::vector<std::string>{"deviceDisconnected"});
    EXPECT_FALSE(device->isDeviceOnline());
    EXPECT_TRUE(log->contains("Device is offline"));
    EXPECT_TRUE(log->contains("Device go offline"));

    plug(Backend::InProcess);  // picked up from the accessory notification
    ASSERT_TRUE(pumpUntil([&] { return delegate->count("deviceConnected") == 1 && reader->clock(); }));
    device->goOnline();
    // Connecting over an open link must not announce it again, so the count stays at one.
    device->connectDevice();
    EXPECT_EQ(delegate->count("deviceConnected"), 1u);
    EXPECT_TRUE(log->contains("Device go online"));
    EXPECT_TRUE(device->isDeviceOnline());
}

}  // namespace
}  // namespace vendamo
