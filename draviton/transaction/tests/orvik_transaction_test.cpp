/*
 * Runs complete card sales through the transaction's public operations and checks the result in
 * three places: the recorder that receives the app's callbacks, the commands the emulated reader
 * got, and the charges the emulated server holds. SetUp starts the server and links the reader,
 * connectReader brings a transaction to the connected state, and each test scripts the reader by
 * command code and then drives the main queue from step to step. One test takes a chip card to an
 * approved charge; the other silences the reader and expects an errored sale. Much of the state
 * sits in process-wide singletons, so it is reset both before and after each test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "draviton/reader/dvt_base_orvik_reader.h"
#include "draviton/reader/tests/orvik_test_support.h"
#include "draviton/transaction/tests/transaction_support.h"
#include "lumeko/orvik_manager.h"
#include "platform/accessory/accessory_manager.h"
#include "platform/ble/simulated_radio.h"
#include "platform/core/log.h"
#include "sim/orvik/orvik_device.h"

namespace draviton {
namespace {

using orviktest::cardStatusEvent;
using orviktest::hexBytes;
using sim::OrvikDevice;

// The chip card's data as the reader hands it over for authorisation: masked PAN, cardholder name.
constexpr const char* kOrvikSaleTlv = "DFAE5A08411111FFFF1111FF5F20084A4F484E20444F45";

// A sale with the real communicator, the Orvik driver the factory makes, the real Lumeko manager and
// the emulated R850 on the in-process accessory link, against the Draviton-server emulator on
// loopback TLS, all through the transaction's public operations.
class OrvikSaleTest : public ::testing::Test {
  protected:
    void SetUp() override {
        vplatform::MainQueue::resetForTesting();
        vplatform::ble::SimulatedRadio::shared().resetForTesting();
        vplatform::accessory::AccessoryManager::sharedAccessoryManager().resetForTesting();
        OrvikManager::sharedInstance()->resetForTesting();
        DVTCredentials::resetCurrentCredentialsForTesting();
        // The key and token must be the ones saleParameters loads its credentials with, and the
        // list must hold R850, the model the connected reader reports.
        server.addMerchant(testing::kTxApiKey, testing::kTxAccountToken, "Corner Shop",
                           {DVTReaderModelJ420, DVTReaderModelR850, DVTReaderModelR620, DVTReaderModelR650});
        ASSERT_TRUE(server.start());
        DVTServerSettings settings;
        settings.baseUrlV2Production = server.v2Base();
        settings.caPem = server.https().caPem();
        settings.requestTimeout = std::chrono::seconds(10);
        DVTServerSettings::set(settings);
        setBaseUrlV1Production(server.v1Base());
        communicator = DVTCardReaderCommunicator::create(machine, gatekeeper);
        device = std::make_shared<OrvikDevice>(orviktest::anvilInfo());
        link = device->connectInProcess();
    }
    // The transaction goes before the communicator it was created on. Disconnecting the link can
    // queue work, so the main queue is run once more before the managers behind it are reset.
    void TearDown() override {
        transaction.reset();
        communicator.reset();
        OrvikManager::sharedInstance()->resetForTesting();
        link->disconnect();
        vplatform::MainQueue::shared()->runPending();
        vplatform::accessory::AccessoryManager::sharedAccessoryManager().resetForTesting();
        vplatform::ble::SimulatedRadio::shared().resetForTesting();
        DVTServerSettings::resetForTesting();
        setBaseUrlV1Production("");
        DVTCredentials::resetCurrentCredentialsForTesting();
        DVTLogger::sharedLogger().resetForTesting();
        vplatform::MainQueue::resetForTesting();
    }

    // Work queued for the main thread gets its turn while this runs the queue; a test that only
    // slept would not see it. Gives up after 20 seconds, so callers assert on the result.
    bool waitFor(const std::function<bool()>& done) {
        return vplatform::MainQueue::shared()->runUntil(done, std::chrono::seconds(20));
    }
    // Loads real credentials from the emulated server and blocks until that has finished, so the
    // sale starts with usable ones. The check is an EXPECT because ASSERT cannot be used in a
    // function that returns a value.
    std::shared_ptr<DVTTransactionParameters> saleParameters(const char* amount) {
        auto credentials = DVTCredentials::create();
        bool done = false;
        credentials->setupWithApiKeyAccountTokenCompletion(
            testing::kTxApiKey, testing::kTxAccountToken,
            [&](const auto&, bool, const auto&) { done = true; });
        EXPECT_TRUE(waitFor([&] { return done; }));
        return DVTTransactionParameters::parametersWithAmountCredentials(
            DVTAmount(vplatform::Decimal::parse(amount)), credentials);
    }
    // Looks through everything recorded since the fixture was built, so it tells that an event
    // came, not when or how often.
    bool heard(std::int64_t event) const {
        const auto& events = recorder->readerEvents;
        return std::find(events.begin(), events.end(), event) != events.end();
    }
    // Counts over the device's whole life. Bytes 3 and 4 of a command form the code, high byte
    // first: 0xDE and 0xC1 give 0xDEC1. Each command must therefore be at least five bytes long.
    std::size_t commandsWith(std::uint16_t claIns) const {
        const auto heardCommands = device->receivedCommands();
        return static_cast<std::size_t>(std::count_if(
            heardCommands.begin(), heardCommands.end(),
            [&](const auto& c) { return static_cast<std::uint16_t>(c[3] << 8 | c[4]) == claIns; }));
    }
    // A transaction, the reader found by its scan, selected and connected.
    void connectReader() {
        // A failed ASSERT in this helper leaves the helper only; the calling test carries on with
        // its next line.
        transaction = DVTTransaction::initWithCardReaderCommunicatorDelegate(communicator, recorder);
        ASSERT_NE(transaction, nullptr);
        transaction->scanBluetoothCardReaders();
        ASSERT_TRUE(waitFor([&] { return !communicator->availableCardReaders().empty(); }));
        // The wait above makes sure that the list is not empty, which front() requires.
        anvil = communicator->availableCardReaders().front();
        ASSERT_EQ(anvil->name(), "Anvil 0042");
        transaction->selectCardReaderInfoCardReaderModel(anvil, anvil->cardReaderModel());
        ASSERT_TRUE(waitFor([&] { return heard(DVTCardReaderEventConnected); }));
    }

    sim::DravitonServer server{testing::merchantKey()};
    std::shared_ptr<DVTReaderStateManager> machine = std::make_shared<DVTReaderStateManager>();
    std::shared_ptr<DVTReaderGatekeeper> gatekeeper = std::make_shared<DVTReaderGatekeeper>();
    std::shared_ptr<DVTCardReaderCommunicator> communicator;
    std::shared_ptr<testing::TransactionRecorder> recorder = std::make_shared<testing::TransactionRecorder>();
    std::shared_ptr<DVTTransaction> transaction;
    std::shared_ptr<DVTCardReaderInfo> anvil;
    std::shared_ptr<OrvikDevice> device;
    std::shared_ptr<vplatform::accessory::InProcessLink> link;
};

TEST_F(OrvikSaleTest, ADippedSaleRunsFromTheReaderToTheServerAndBack) {
    // Logging is switched on and captured before anything else, so the last check of this test
    // covers the whole sale. With logging off, that check would pass without proving anything.
    DVTLogger::sharedLogger().setLogging(true);
    vplatform::LogCapture log;
    // The reader waits for a tap until the driver aborts; the chip transaction asks to go online.
    OrvikDevice::Answer waitingForTap{{}, 0x9F, 0x41};
    // 0xD0FF is the abort command, counted once at the end of the test.
    waitingForTap.heldUntil = 0xD0FF;
    device->setAnswer(0xDEC1, waitingForTap);
    // This answer's card data is what the server must later find in the envelope.
    device->setAnswer(0xDED1, {OrvikDevice::tlv(0xE4, hexBytes(kOrvikSaleTlv))});
    device->setAnswer(0xDED2, {OrvikDevice::tlv(0xE3, hexBytes("9F2701409F2608A1B2C3D4E5F60718"))});
    connectReader();
    auto driver = std::dynamic_pointer_cast<DVTBaseOrvikReader>(communicator->cardReader());
    ASSERT_NE(driver, nullptr) << "the factory's Orvik driver drives the reader";
    const auto connected = communicator->connectedCardReader();
    ASSERT_NE(connected, nullptr);
    EXPECT_EQ(connected->cardReaderModel(), DVTReaderModelR850);
    EXPECT_EQ(connected->metadata()[kReaderSerialNumber], "ORV-0001");
    EXPECT_EQ(connected->batteryStatus(), DVTBatteryStatusPluggedIn);

    transaction->beginSaleWithTransactionParameters(saleParameters("12.34"));
    // The card may only go in once the contactless wait is open, otherwise there would be nothing
    // to abort.
    ASSERT_TRUE(waitFor([&] { return commandsWith(0xDEC1) == 1u; }))
        << "a sale with taps allowed waits for any card";
    device->sendUnsolicited(cardStatusEvent(0x03, 0));  // the customer inserts a chip card
    ASSERT_TRUE(waitFor([&] { return recorder->processOptionCards.size() == 1u; }));
    const auto& card = recorder->processOptionCards[0];
    EXPECT_EQ(card->cardInputMethod(), DVTCardInputMethodDip);
    // The last four digits of the masked number 411111FFFF1111FF, before its closing FF.
    EXPECT_EQ(card->lastFour(), "1111");
    EXPECT_TRUE(heard(DVTCardReaderEventCardInserted));

    transaction->selectProcessOption(DVTProcessOptionProcess);
    ASSERT_TRUE(waitFor([&] { return !recorder->cvms.empty(); }));
    EXPECT_EQ(recorder->cvms, (std::vector<std::int64_t>{DVTCvmSignature}))
        << "the emulator asks chip cards to sign";
    transaction->attachSignature(vplatform::Bytes{0x89, 'P', 'N', 'G', 1, 2, 3});
    // Both are waited for, so the checks below do not depend on whether the completion or the
    // signature upload finishes first.
    ASSERT_TRUE(waitFor([&] { return recorder->completions > 0 && server.signatures().size() == 1; }));
    ASSERT_TRUE(recorder->record);
    EXPECT_EQ(recorder->record->result(), DVTTransactionResultApproved);
    EXPECT_EQ(recorder->offMainThread, 0);
    const auto charges = server.charges();
    ASSERT_EQ(charges.size(), 1u);
    // The server counts in hundredths: 12.34 becomes 1234.
    EXPECT_EQ(charges[0].amount, 1234);
    // The reader's approval was confirmed to the server, with the card's final data.
    ASSERT_EQ(charges[0].confirmations.size(), 1u);
    // The contactless wait was aborted for the chip transaction, which went online once and was
    // continued once with the host's answer; the aborted wait's answer ended nothing.
    EXPECT_EQ(commandsWith(0xD0FF), 1u);
    EXPECT_EQ(commandsWith(0xDED1), 1u);
    EXPECT_EQ(commandsWith(0xDED2), 1u);
    ASSERT_EQ(server.openedEnvelopes().size(), 1u);
    EXPECT_NE(server.openedEnvelopes().front().find(kOrvikSaleTlv), std::string::npos);
    EXPECT_FALSE(log.contains("411111FFFF1111FF")) << "the masked PAN's data reached the log";
}

TEST_F(OrvikSaleTest, AReaderThatGoesSilentEndsTheSaleInsteadOfHangingIt) {
    // The virtual clock takes over only after connectReader, so connecting runs on normal time,
    // while the long wait for the silent reader need not be sat through.
    auto clock = std::make_shared<vplatform::VirtualClock>();
    connectReader();
    // Set after connecting, so that only the wait for a card goes unanswered.
    device->setSilent(0xDEC1);
    const vplatform::ClockScope virtualTime(clock);
    transaction->beginSaleWithTransactionParameters(saleParameters("3.00"));
    // Read after saleParameters has returned, which keeps the loading of the credentials out of
    // the measured time.
    const auto began = clock->now();
    // waitFor would give up after 20 seconds, short of the 120 expected here, so the queue is run
    // directly with a higher limit.
    ASSERT_TRUE(vplatform::MainQueue::shared()->runUntil([&] { return recorder->completions > 0; },
                                                         std::chrono::seconds(300)));
    // Accepts 119 to 121 seconds, which pins the timeout itself and not just the fact that the
    // sale ended.
    EXPECT_NEAR(std::chrono::duration<double>(clock->now() - began).count(), 120.0, 1.0);
    ASSERT_TRUE(recorder->record);
    EXPECT_EQ(recorder->record->result(), DVTTransactionResultErrored);
    // No card was read, so nothing may have been charged.
    EXPECT_TRUE(server.charges().empty());
}

}  // namespace
}  // namespace draviton
