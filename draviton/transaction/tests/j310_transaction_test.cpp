/*
 * Runs swiped sales from an emulated reader in the audio jack up to the emulated server, along
 * with connections that fail, a reader pulled out and sales that are cancelled. A test plugs in
 * the reader and sets its answer first, because the jack has to be on offer before it can be
 * selected and the driver needs the answer to connect. Reader steps are then driven with
 * stepWithin and stepFor, while requests to the server are waited for with waitFor. What the app
 * would hear gathers in one recorder, and the tests compare it with the state of the communicator,
 * the controller and the server.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "draviton/reader/dvt_j310_card_reader.h"
#include "draviton/reader/tests/j310_test_support.h"
#include "draviton/transaction/tests/transaction_support.h"
#include "platform/core/log.h"

namespace draviton {
namespace {

using Events = std::vector<std::int64_t>;
using magtest::hardware;

const sim::MagBytes kFlowKsn = {0xFF, 0xFF, 0x98, 0x76, 0x54, 0x32, 0x10, 0xE0, 0x00, 0x2A};
// The same ten bytes as kFlowKsn, written as twenty upper-case digits; change the two together.
constexpr const char* kFlowKsnText = "FFFF9876543210E0002A";

// Writes the high half of each byte first, so 0x2A gives 2 and then A. The upper case matters,
// because the result is compared with the server's text as it stands.
std::string hexOf(const sim::MagBytes& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (const auto b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

// A transaction with the real communicator, the J310 driver the factory makes, the swipe reader
// library and the emulated reader on the jack, against the Draviton-server emulator on loopback TLS.
class J310FlowTest : public j310test::J310Fixture {
  protected:
    void SetUp() override {
        J310Fixture::SetUp();
        // Current credentials are shared by the whole process, so any left by an earlier test are
        // cleared before this one sets up its own.
        DVTCredentials::resetCurrentCredentialsForTesting();
        server.addMerchant(testing::kTxApiKey, testing::kTxAccountToken, "Corner Shop");
        ASSERT_TRUE(server.start());
        DVTServerSettings settings;
        settings.baseUrlV2Production = server.v2Base();
        // The client is given the emulator's own certificate authority, so that it accepts the
        // loopback server's TLS certificate.
        settings.caPem = server.https().caPem();
        settings.requestTimeout = std::chrono::seconds(10);
        // Has to be in place before saleParameters is called, since setting up credentials already
        // talks to the server.
        DVTServerSettings::set(settings);
        setBaseUrlV1Production(server.v1Base());
        communicator = DVTCardReaderCommunicator::create(machine, gatekeeper);
    }
    void TearDown() override {
        // The transaction goes before the communicator it uses, and both go before the shared
        // settings are put back. The base fixture is taken down last, mirroring SetUp.
        transaction.reset();
        communicator.reset();
        DVTServerSettings::resetForTesting();
        setBaseUrlV1Production("");
        DVTCredentials::resetCurrentCredentialsForTesting();
        J310Fixture::TearDown();
    }

    bool waitFor(const std::function<bool()>& done) {
        return main_->runUntil(done, std::chrono::seconds(30));
    }
    std::shared_ptr<DVTTransactionParameters> saleParameters(const char* amount) {
        auto credentials = DVTCredentials::create();
        bool done = false;
        // Setup finishes through a callback that writes to a local variable, so the main queue is
        // run until it has been called, before the parameters are built.
        credentials->setupWithApiKeyAccountTokenCompletion(
            testing::kTxApiKey, testing::kTxAccountToken,
            [&](const auto&, bool, const auto&) { done = true; });
        EXPECT_TRUE(waitFor([&] { return done; }));
        return DVTTransactionParameters::parametersWithAmountCredentials(
            DVTAmount(vplatform::Decimal::parse(amount)), credentials);
    }
    // Looks at everything the current recorder has received, not just what is new. To tell a
    // second occurrence from the first, use count or a new recorder.
    bool heard(std::int64_t event) const {
        const auto& events = recorder->readerEvents;
        return std::find(events.begin(), events.end(), event) != events.end();
    }
    std::size_t count(std::int64_t event) const {
        const auto& events = recorder->readerEvents;
        return static_cast<std::size_t>(std::count(events.begin(), events.end(), event));
    }
    // A swipe wait has been recording for 0.3 s at least.
    static bool recording() {
        return ReaderController::SharedController()->getReaderState() == ReaderStateRecording;
    }
    // True in every state but idle, so it also covers the times when the controller is at work
    // without recording.
    static bool controllerBusy() {
        return ReaderController::SharedController()->getReaderState() != ReaderStateIdle;
    }
    // A transaction, and the audio-jack entry it was offered selected.
    void selectTheJack() {
        transaction = DVTTransaction::initWithCardReaderCommunicatorDelegate(communicator, recorder);
        ASSERT_NE(transaction, nullptr);
        ASSERT_FALSE(communicator->availableCardReaders().empty());
        jack = communicator->availableCardReaders().front();
        ASSERT_EQ(jack->name(), "Audio Jack Input");
        // The model is left unknown on purpose: connecting has to find it out and write it to the
        // entry.
        transaction->selectCardReaderInfoCardReaderModel(jack, DVTReaderModelUnknown);
    }
    // Selects the jack and steps until the reader is connected and waits for a swipe.
    void connectAndBegin(sim::MagSwipeReader& reader, const char* amount = "12.34") {
        selectTheJack();
        ASSERT_TRUE(stepWithin(2, [&] { return heard(DVTCardReaderEventConnected); }));
        transaction->beginSaleWithTransactionParameters(saleParameters(amount));
        clock_->advance(std::chrono::seconds(1));
        // Waits for both ends, the reader having power and the controller recording, so that a
        // swipe sent next finds both ready.
        ASSERT_TRUE(stepWithin(2, [&] { return reader.poweredForSwipe() && recording(); }));
    }

    sim::DravitonServer server{testing::merchantKey()};
    std::shared_ptr<DVTReaderStateManager> machine = std::make_shared<DVTReaderStateManager>();
    std::shared_ptr<DVTReaderGatekeeper> gatekeeper = std::make_shared<DVTReaderGatekeeper>();
    std::shared_ptr<DVTCardReaderCommunicator> communicator;
    std::shared_ptr<testing::TransactionRecorder> recorder = std::make_shared<testing::TransactionRecorder>();
    std::shared_ptr<DVTTransaction> transaction;
    // Kept by the fixture so that the entry can still be examined after it has left the list of
    // available readers.
    std::shared_ptr<DVTCardReaderInfo> jack;
};

TEST_F(J310FlowTest, ASwipedSaleRunsFromTheJackToTheServer) {
    // Logging is switched on and captured from the start, so that the search for card data at the
    // end has the whole sale's log to look through.
    DVTLogger::sharedLogger().setLogging(true);
    vplatform::LogCapture log;
    auto reader = plugReader();
    reader->setKsnAnswer(sim::magKsnPacket(kFlowKsn));
    connectAndBegin(*reader);

    auto connected = std::dynamic_pointer_cast<DVTJ310CardReader>(communicator->cardReader());
    ASSERT_NE(connected, nullptr) << "the factory's J310 driver drives the reader";
    EXPECT_EQ(communicator->connectedCardReader(), jack);
    EXPECT_EQ(jack->cardReaderModel(), DVTReaderModelJ310);
    EXPECT_EQ(jack->metadata()["serialNumber"], kFlowKsnText);
    EXPECT_EQ(count(DVTCardReaderEventReaderConnectionErrored), 0u);

    // A bad read first: the transaction hears it and the reader waits for the card again.
    ASSERT_TRUE(reader->swipe(sim::magWithBadCrc(sim::magCardPacket({}))));
    ASSERT_TRUE(stepWithin(3, [&] { return heard(DVTCardReaderEventCardSwipeErrored); }));
    // Seeing the recording stopped first makes sure that the next wait finds a new recording and
    // not the one that took the bad read. Nothing is called in between: the swipe wait starts
    // again by itself.
    ASSERT_FALSE(recording());
    ASSERT_TRUE(stepWithin(2, [&] { return recording(); }));

    sim::MagCard card;
    card.format = 0x52;
    card.serviceCode = "101";
    card.name = "RIVERA/SAM^";
    card.ksn = kFlowKsn;
    // The values wrap at 256: 11, 48, 85, 122, 159, 196, 233, then 270 becomes 14. As 37 is odd,
    // the 120 bytes are all different, so a lost or shifted byte shows in the comparison below.
    for (int i = 0; i < 120; ++i) card.tracks.push_back(static_cast<std::uint8_t>(i * 37 + 11));
    ASSERT_TRUE(reader->swipe(sim::magCardPacket(card)));
    ASSERT_TRUE(stepWithin(3, [&] { return recorder->processOptionCards.size() == 1u; }));
    const auto& info = recorder->processOptionCards[0];
    EXPECT_EQ(info->cardInputMethod(), DVTCardInputMethodSwipe);
    // No number was set on the card above, so these digits are the emulated card's defaults.
    EXPECT_EQ(info->firstSix(), "412345");
    EXPECT_EQ(info->lastFour(), "6789");
    EXPECT_TRUE(heard(DVTCardReaderEventCardSwiped));

    transaction->selectProcessOption(DVTProcessOptionProcess);
    ASSERT_TRUE(waitFor([&] { return recorder->completions > 0; }));
    ASSERT_TRUE(recorder->record);
    EXPECT_EQ(recorder->record->result(), DVTTransactionResultApproved);
    EXPECT_EQ(recorder->offMainThread, 0);
    const auto charges = server.charges();
    ASSERT_EQ(charges.size(), 1u);
    EXPECT_EQ(charges[0].amount, 1234);

    // What the server opened is what the reader sent: its KSN and encrypted tracks, and the model.
    ASSERT_EQ(server.openedEnvelopes().size(), 1u);
    const auto opened = vplatform::Value::parse(server.openedEnvelopes().front(), nullptr, false);
    ASSERT_TRUE(opened.is_object()) << server.openedEnvelopes().front();
    std::string cardData;
    // Takes the string member whatever its key is called; with several, the last one visited would
    // be kept.
    for (const auto& [key, value] : opened.items()) {
        if (value.is_string()) cardData = value.get<std::string>();
    }
    // Two leading characters, the 20 digits of the KSN and 240 digits for the 120 track bytes, 262
    // in all. An exact match shows that nothing was cut off or changed between the reader and the
    // server.
    EXPECT_EQ(cardData, "14" + std::string(kFlowKsnText) + hexOf(card.tracks));
    EXPECT_NE(server.openedEnvelopes().front().find(":3"), std::string::npos) << "reader model J310";

    // Only the first eight track bytes are looked for, 0B30557A9FC4E90E, so that a log line
    // holding just the start of the tracks is caught too.
    for (const std::string& secret : {std::string(kFlowKsnText), hexOf(card.tracks).substr(0, 16),
                                      std::string("4123450000006789"), std::string("RIVERA/SAM")}) {
        EXPECT_FALSE(log.contains(secret)) << secret << " reached the log";
    }
}

TEST_F(J310FlowTest, ASilentReaderFailsOnceAndTheNextSelectionConnects) {
    auto reader = plugReader();  // no KSN answer
    selectTheJack();
    const double began = elapsed();
    ASSERT_TRUE(stepWithin(8, [&] { return heard(DVTCardReaderEventReaderConnectionErrored); }));
    // The connection is given up after 7 seconds, and the limit of 8 above leaves room to see
    // that. The further 3 seconds would reveal a second error for the same attempt.
    EXPECT_NEAR(elapsed() - began, 7.0, 0.1);
    stepFor(3);
    EXPECT_EQ(count(DVTCardReaderEventReaderConnectionErrored), 1u) << "one error for the connection";
    EXPECT_FALSE(heard(DVTCardReaderEventConnected));
    // The failure leaves the transaction alive and the state machine idle, which is what allows
    // the same jack entry to be selected again below.
    EXPECT_EQ(machine->state(), DVTReaderCommunicatorStateIdleTransaction);
    EXPECT_EQ(communicator->connectedCardReader(), nullptr);
    EXPECT_FALSE(controllerBusy());

    // The reader wakes up; choosing the jack again connects it through a new driver, which the
    // failed one's going away leaves listening.
    const DVTBaseCardReader* failed = communicator->cardReader().get();  // not kept alive here
    reader->setKsnAnswer(sim::magKsnPacket(kFlowKsn));
    transaction->selectCardReaderInfoCardReaderModel(jack, DVTReaderModelUnknown);
    ASSERT_TRUE(stepWithin(3, [&] { return heard(DVTCardReaderEventConnected); }));
    // The old pointer is only compared, never followed, because the driver it pointed to may be
    // gone by now.
    EXPECT_NE(communicator->cardReader().get(), failed);
    EXPECT_EQ(communicator->connectedCardReader(), jack);
    EXPECT_EQ(count(DVTCardReaderEventReaderConnectionErrored), 1u);
}

TEST_F(J310FlowTest, PullingTheReaderOutDuringTheSwipeWaitDisconnectsIt) {
    auto reader = plugReader();
    reader->setKsnAnswer(sim::magKsnPacket(kFlowKsn));
    connectAndBegin(*reader);
    reader->unplug();
    ASSERT_TRUE(stepWithin(1, [&] { return heard(DVTCardReaderEventReaderDisconnected); }));
    // The event comes first and the clearing up after it, so time is stepped on before the
    // communicator and the controller are examined.
    stepFor(1.5);
    EXPECT_EQ(communicator->cardReader(), nullptr);
    EXPECT_EQ(communicator->connectedCardReader(), nullptr);
    // The entry is free again even though the communicator no longer lists it; the fixture's own
    // reference is what lets it be asked.
    EXPECT_EQ(jack->readerStatus(), DVTCardReaderStatusAvailable);
    EXPECT_TRUE(communicator->availableCardReaders().empty()) << "the jack entry went with the reader";
    EXPECT_FALSE(controllerBusy());
    EXPECT_FALSE(ReaderController::SharedController()->detectDeviceChange());
    EXPECT_EQ(machine->state(), DVTReaderCommunicatorStateIdleTransaction);
}

TEST_F(J310FlowTest, CancellingReleasesTheReader) {
    struct Case {
        const char* name;
        bool swipeFirst;  // abort at the process option, or release the transaction while it waits
    };
    for (const Case c : {Case{"abort after the swipe", true}, Case{"release during the wait", false}}) {
        SCOPED_TRACE(c.name);
        // Hardware and controller are shared by the process, so each pass starts them afresh
        // before plugging in its reader. Manual pumping is set again after the reset.
        hardware().resetForTesting();
        hardware().setPumpMode(vplatform::audio::PumpMode::Manual);
        ReaderController::resetForTesting();
        // With the recorder of the first pass, the connected event would already be there and the
        // second pass would not wait for its own connection.
        recorder = std::make_shared<testing::TransactionRecorder>();
        auto reader = plugReader();
        reader->setKsnAnswer(sim::magKsnPacket(kFlowKsn));
        connectAndBegin(*reader);
        if (c.swipeFirst) {
            ASSERT_TRUE(reader->swipe(sim::magCardPacket({})));
            ASSERT_TRUE(stepWithin(3, [&] { return recorder->processOptionCards.size() == 1u; }));
            transaction->selectProcessOption(DVTProcessOptionAbort);
            ASSERT_TRUE(waitFor([&] { return recorder->completions > 0; }));
            ASSERT_TRUE(recorder->record);
            EXPECT_EQ(recorder->record->result(), DVTTransactionResultAborted);
            EXPECT_TRUE(server.charges().empty());
        } else {
            // Makes sure there is something to release; without this, the idle check below would
            // prove nothing.
            ASSERT_TRUE(controllerBusy());
            // Dropping the transaction is the whole cancellation here: no option is chosen and no
            // abort is sent.
            transaction.reset();
        }
        stepFor(1.5);
        EXPECT_EQ(communicator->cardReader(), nullptr);
        EXPECT_FALSE(controllerBusy());
        // Pumping one more cycle finds nothing left to run, so neither playback nor recording
        // outlives the sale.
        EXPECT_EQ(hardware().pump(1), 0u) << "tone and recording stopped";
        // Matters after the abort, where the finished transaction is still held; in the other case
        // it is already gone.
        transaction.reset();
        reader->unplug();
        // Work still queued from this pass is run now, before the next pass resets the hardware
        // and controller it may refer to.
        main_->runPending();
    }
}

}  // namespace
}  // namespace draviton
