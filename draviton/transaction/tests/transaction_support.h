/*
 * Connects a DVTTransaction to an emulated server and a scripted reader, so that tests can play
 * the card and the app while the production classes run between them. SetUp points the
 * process-wide settings at the emulator and gives the communicator a factory for scripted readers;
 * startWithReader then selects a reader and reports it connected. Commands to the reader are
 * logged, and its answer to a finish command is posted to the main queue, which moves only while a
 * test waits. Process-wide singletons are reset both before and after each test, so no state
 * passes from one to the next.
 */
#pragma once

// What the transaction suites share: a reader driver the test scripts, a delegate that records every
// callback (and whether it came on the main thread), and a fixture with the Draviton-server emulator
// on loopback TLS, a communicator on its own session machine and credentials loaded from the emulator.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "draviton/common/dvt_credentials.h"
#include "draviton/core/dvt_network_tools.h"
#include "draviton/core/tests/merchant_key.h"
#include "draviton/reader/dvt_card_reader_communicator.h"
#include "draviton/transaction/dvt_transaction.h"
#include "platform/audio/audio_hardware.h"
#include "platform/ble/peripheral.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/main_queue.h"
#include "sim/draviton/draviton_server.h"

namespace draviton::testing {

// SetUp registers this key and the account token with the emulator, and loadCredentials presents
// the same pair, so both places must keep using these constants.
inline constexpr const char* kTxApiKey = "sk_live_Tq7Xw3Nb8Lp2Vr5M";
inline constexpr const char* kTxAccountToken = "acct_Hy4Jm9Kc2Rs6Wd1F";
// A chip card's EMV data as the reader hands it over (PAN masked by the reader, cardholder name).
inline constexpr const char* kDipTlv = "DFAE5A08411111FFFF1111FF5F20084A4F484E20444F45";
// The chip test expects the reader to be handed exactly this string. For answer() it is simply a
// TLV other than the deferred one, so the scripted verdict applies.
inline constexpr const char* kResponseTlv = "8A023030";

// How the scripted reader answers the host's result for a chip card.
enum class CardVerdict { Approve, Decline, Error };

// Commands from the transaction are only logged, in order, and events go the other way when a test
// calls the base class methods made public below. The one event it raises unprompted by the test
// is its reply to a disconnect or finish command.
class ScriptedReader : public DVTBaseCardReader {
  public:
    explicit ScriptedReader(std::int64_t readerModel) : model(readerModel) {}

    // Does not report a connection; startWithReader does that by hand afterwards.
    void connect(DVTReaderDevice, std::shared_ptr<DVTCardReaderInfo>) override { calls.push_back("connect"); }
    // Like a real reader, reports the disconnection; the session machine closes a session only once
    // no reader is connected.
    void disconnect() override {
        // Logged before the report, so "disconnect" stands ahead of any command the report sets
        // off.
        calls.push_back("disconnect");
        if (reportsDisconnection) readerDisconnected();
    }
    // Replaces the previous list, so only the latest offer is kept.
    void updateCardInputMethods(const std::vector<std::int64_t>& methods) override { offered = methods; }
    void enableCardEvents(bool enable) override { calls.push_back(enable ? "enable" : "disable"); }
    void unsupportedInputMethod(std::int64_t method) override {
        calls.push_back("unsupported " + std::to_string(method));
    }
    void collectCardDataWithInputMethod(std::int64_t method, const DVTAmount&) override {
        calls.push_back("collect " + std::to_string(method));
    }
    void setTerminalTime(const std::string&) override {}
    // Kept apart from the command log, so that the last entry of calls is still the last command
    // when a message follows it.
    void displayMessage(const std::string& message) override { shown.push_back(message); }
    void selectCardAid(const DVTCardAID& aid) override { calls.push_back("aid " + aid.name); }
    void finishTransactionWithInputMethod(std::int64_t) override {}
    // The host's answer to the card data: a response TLV after the server's answer, none to abort. The
    // card's own verdict comes back later, as a reader answers.
    void finishProcessingWithTLV(const std::optional<std::string>& tlv) override {
        // A missing TLV is logged as "finish none" and a present one as, for example, "finish
        // 8A023030". Tests compare these strings literally.
        calls.push_back("finish " + tlv.value_or("none"));
        // Returns after logging, so a test that answers by hand can still see that the command
        // came.
        if (!autoFinish) return;
        // Posting lets the caller return before the verdict arrives. The weak pointer means a
        // queued answer neither keeps the reader alive nor touches one that has gone.
        vplatform::MainQueue::shared()->post([weak = self, tlv] {
            if (const auto reader = weak.lock()) reader->answer(tlv);
        });
    }
    // The missing TLV is handled first because the later branches dereference it. The deferred TLV
    // produces no event at all, and only the remaining case consults the verdict.
    void answer(const std::optional<std::string>& tlv) {
        if (!tlv) {
            requestFinishWithResult(DVTTransactionResultAborted, std::nullopt);
        } else if (*tlv == kTlvOnlineDeferred) {
            // A quick-chip card has left the reader's hands already.
        } else if (verdict == CardVerdict::Approve) {
            // The confirmation is requested before the finish, so it is already under way when the
            // transaction learns that the card approved.
            requestConfirmationWithTLV("9F2701409F2608A1B2C3D4E5F60718");
            requestFinishWithResult(DVTTransactionResultApproved, std::nullopt);
        } else if (verdict == CardVerdict::Decline) {
            requestReversalWithTLV("9F2701009F2608CAFEBABE00112233");
            requestFinishWithResult(DVTTransactionResultDeclined, std::nullopt);
        } else {
            // The same reversal as for a decline; only the result and the message differ, which
            // lets one test body cover both refusals.
            requestReversalWithTLV("9F2701009F2608CAFEBABE00112233");
            requestFinishWithResult(DVTTransactionResultErrored, std::string("Card Blocked"));
        }
    }

    using DVTBaseCardReader::cardInserted;
    using DVTBaseCardReader::cardRemoved;
    using DVTBaseCardReader::cardTapped;
    using DVTBaseCardReader::insertErrored;
    using DVTBaseCardReader::readerConnected;
    using DVTBaseCardReader::readerConnecting;
    using DVTBaseCardReader::readerDisconnected;
    using DVTBaseCardReader::readerFatalError;
    using DVTBaseCardReader::receivedEmvDataWithTlv;
    using DVTBaseCardReader::receivedSwipe;
    using DVTBaseCardReader::requestFinishWithResult;

    // A non-chip card (service code 101).
    void swipePlainCard() {
        receivedSwipe("401200******0026", "2812", "LEE/ANN", "ENCTRACK0026", "FFFF9876", "101");
    }

    // Must be set by whoever creates the reader, as the fixture's factory does. Without it lock()
    // yields null and no posted answer is ever delivered. It is weak so that the reader does not
    // own itself.
    std::weak_ptr<ScriptedReader> self;
    std::int64_t model;
    bool autoFinish = true;
    // When false, disconnect() is logged but no disconnection is reported, which lets a fatal
    // error arrive on its own.
    bool reportsDisconnection = true;
    CardVerdict verdict = CardVerdict::Approve;
    // Commands in the order received. The strings are matched verbatim by the tests, so changing
    // their wording changes what the tests check.
    std::vector<std::string> calls;
    std::vector<std::string> shown;
    std::vector<std::int64_t> offered;
};

// One state update as delivered, together with its error if it carried one.
struct SeenState {
    std::int64_t state;
    std::optional<vplatform::Error> error;
};

// Stores what each callback delivered without reacting to it, so the tests decide every next step
// themselves. Each callback checks its thread before storing anything.
class TransactionRecorder : public DVTTransactionDelegate {
  public:
    void transactionDidUpdateStateError(DVTTransaction&, std::int64_t state,
                                        const std::optional<vplatform::Error>& error) override {
        note();
        // Every update goes into seen, but only those without an error go into states, so a test
        // can compare the plain sequence 1 to 5 without error reports mixed in.
        seen.push_back({state, error});
        if (!error) states.push_back(state);
    }
    void transactionDidRequestDisplayMessages(DVTTransaction&,
                                              const std::shared_ptr<DVTMessage>& message) override {
        note();
        // A message without primary text is stored as an empty string, so the list keeps one entry
        // per message.
        primaries.push_back(message->primary().value_or(""));
    }
    void transactionDidRequestProcessOptionWithCardInfo(DVTTransaction&,
                                                        const std::shared_ptr<DVTCardInfo>& card) override {
        note();
        processOptionCards.push_back(card);
    }
    void transactionDidDeferWithData(DVTTransaction& t, const vplatform::Bytes& data) override {
        note();
        deferred = data;
        // Read inside the callback, because the state may have moved on by the time a test looks.
        // The initial -1 means no deferral was seen.
        statesAtDefer = t.publicState();
    }
    void transactionDidRequestCvm(DVTTransaction&, std::int64_t cvm) override {
        note();
        cvms.push_back(cvm);
    }
    void transactionDidCompleteWithHistoricalTransaction(
        DVTTransaction&, const std::shared_ptr<DVTHistoricalTransaction>& completed) override {
        note();
        // A count and not a flag, so that a second completion is noticed; record keeps the latest
        // one.
        ++completions;
        record = completed;
    }
    void transactionDidReceiveCardReaderEventCardReaderInfo(
        DVTTransaction&, std::int64_t event, const std::shared_ptr<DVTCardReaderInfo>&) override {
        note();
        readerEvents.push_back(event);
    }
    void transactionDidReceiveKeyedEntryEvent(DVTTransaction&, std::int64_t event) override {
        note();
        keyedEvents.push_back(event);
    }
    void transactionDidUpdateCardReaderArray(
        DVTTransaction&, const std::vector<std::shared_ptr<DVTCardReaderInfo>>&) override {
        note();
        ++readerLists;
    }
    void transactionDidUpdateCardInputMethodArray(DVTTransaction&,
                                                  const std::vector<std::int64_t>& methods) override {
        note();
        methodLists.push_back(methods);
    }
    void transactionDidRequestCardAidSelection(DVTTransaction&,
                                               const std::vector<DVTCardAID>& aids) override {
        note();
        aidRequests.push_back(aids);
    }
    // One switch answers for all optional operations alike, whatever name is asked about.
    bool respondsTo(std::string_view) const override { return optionalOperations; }

    // Gives the codes in arrival order and skips updates without an error, so the result is empty
    // when nothing failed.
    std::vector<std::int64_t> errorCodes() const {
        std::vector<std::int64_t> out;
        for (const auto& s : seen)
            if (s.error) out.push_back(s.error->code);
        return out;
    }
    bool hasPrimary(const std::string& text) const {
        // Needs the whole text to match, but looks through all messages so far, not just the last
        // one.
        return std::find(primaries.begin(), primaries.end(), text) != primaries.end();
    }

    bool optionalOperations = true;
    int offMainThread = 0;
    std::vector<SeenState> seen;
    std::vector<std::int64_t> states;
    std::vector<std::string> primaries;
    std::vector<std::shared_ptr<DVTCardInfo>> processOptionCards;
    std::optional<vplatform::Bytes> deferred;
    std::int64_t statesAtDefer = -1;
    std::vector<std::int64_t> cvms;
    int completions = 0;
    std::shared_ptr<DVTHistoricalTransaction> record;
    std::vector<std::int64_t> readerEvents;
    std::vector<std::int64_t> keyedEvents;
    int readerLists = 0;
    std::vector<std::vector<std::int64_t>> methodLists;
    std::vector<std::vector<DVTCardAID>> aidRequests;

  private:
    // Counts instead of failing on the spot, so a test can check the total once the flow is over.
    void note() {
        if (!vplatform::MainQueue::shared()->isMainThread()) ++offMainThread;
    }
};

inline std::shared_ptr<DVTCardReaderInfo> bluetoothReaderInfo(std::string name, std::int64_t model) {
    return std::make_shared<DVTCardReaderInfo>(std::move(name), DVTReaderTypeBluetooth, model,
                                               vplatform::Value(), DVTBatteryStatusUnknown,
                                               DVTCardReaderStatusAvailable);
}

// A test that overrides SetUp or TearDown has to call these versions, since they set and clear
// process-wide state.
class TransactionFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        vplatform::MainQueue::resetForTesting();
        vplatform::audio::AudioHardware::shared().resetForTesting();
        DVTCredentials::resetCurrentCredentialsForTesting();
        server.addMerchant(kTxApiKey, kTxAccountToken, "Corner Shop", {4, 8, 9}, quickChipReaders());
        // A fatal failure here makes GoogleTest skip the test body, while TearDown still runs.
        ASSERT_TRUE(server.start());
        DVTServerSettings settings;
        settings.baseUrlV2Production = server.v2Base();
        // The emulator speaks TLS with its own certificate authority, so the client has to be
        // given that authority to accept the connection.
        settings.caPem = server.https().caPem();
        settings.requestTimeout = std::chrono::seconds(10);
        DVTServerSettings::set(settings);
        // The older API base lives outside DVTServerSettings and is set separately. Both must
        // point at the emulator, because a single flow can use v1 for the charge and v2 for the
        // record.
        setBaseUrlV1Production(server.v1Base());
        communicator = DVTCardReaderCommunicator::create(machine, gatekeeper);
        // Runs when the communicator needs a driver. The self pointer can be set only once
        // make_shared has returned, and readers keeps each driver in creation order so that
        // startWithReader can take the newest.
        communicator->setDriverFactory([this](std::int64_t model) -> std::shared_ptr<DVTBaseCardReader> {
            auto driver = std::make_shared<ScriptedReader>(model);
            driver->self = driver;
            readers.push_back(driver);
            return driver;
        });
    }
    void TearDown() override {
        // The transaction goes before the communicator it was built on, and both go before the
        // settings. The main queue is reset last, after the fixture has let go of what used it.
        transaction.reset();
        communicator.reset();
        DVTServerSettings::resetForTesting();
        setBaseUrlV1Production("");
        DVTCredentials::resetCurrentCredentialsForTesting();
        vplatform::audio::AudioHardware::shared().resetForTesting();
        vplatform::MainQueue::resetForTesting();
    }

    // No quick-chip models by default; a derived fixture overrides this to change what SetUp
    // registers.
    virtual std::vector<std::int64_t> quickChipReaders() const { return {}; }

    // Runs the main queue until the condition holds, and returns false after 15 seconds. Sleeping
    // instead would leave posted work undone, since the test itself occupies the main thread. The
    // limit is longer than the 10-second request timeout, so a stalled request can report its own
    // error first.
    bool waitFor(const std::function<bool()>& done) {
        return vplatform::MainQueue::shared()->runUntil(done, std::chrono::seconds(15));
    }

    std::shared_ptr<DVTCredentials> loadCredentials() {
        auto loaded = DVTCredentials::create();
        bool done = false;
        loaded->setupWithApiKeyAccountTokenCompletion(kTxApiKey, kTxAccountToken,
                                                      [&](const auto&, bool, const auto&) { done = true; });
        // EXPECT is used because a fatal ASSERT returns without a value, which a function
        // returning a pointer does not allow.
        EXPECT_TRUE(waitFor([&] { return done; }));
        EXPECT_FALSE(loaded->checkForValidationError());
        return loaded;
    }

    // Loads credentials on first use and shares them with later calls in the same test, so
    // changing them through the fixture also concerns parameters already handed out.
    std::shared_ptr<DVTTransactionParameters> saleParameters(const char* amount = "10.50") {
        if (!credentials) credentials = loadCredentials();
        return DVTTransactionParameters::parametersWithAmountCredentials(
            DVTAmount(vplatform::Decimal::parse(amount)), credentials);
    }

    // A transaction with the recorder as delegate and a Bluetooth reader of that model connected.
    std::shared_ptr<ScriptedReader> startWithReader(std::int64_t model = DVTReaderModelR620) {
        // Replaces any transaction from an earlier call. Returns null when the transaction or the
        // driver could not be created, so callers must check the result before using the reader.
        transaction = DVTTransaction::initWithCardReaderCommunicatorDelegate(communicator, recorder);
        if (!transaction) return nullptr;
        auto info = bluetoothReaderInfo("Reader " + std::to_string(model), model);
        communicator->addBluetoothReaderCardInfo(info, device);
        // Selecting the reader is what leads the communicator to call the driver factory, so
        // readers has an entry only after this line.
        transaction->selectCardReaderInfoCardReaderModel(info, model);
        if (readers.empty()) return nullptr;
        auto reader = readers.back();
        // The scripted connect() reports nothing, so the two stages of a connection are played
        // here, in the order a reader goes through them.
        reader->readerConnecting(info);
        reader->readerConnected(info);
        return reader;
    }

    // Processes once the card is read; true when the completion arrived with a record.
    [[nodiscard]] bool processAndWait() {
        // Demands exactly one request, so both an unread card and a repeated request return false
        // at once instead of waiting out the time limit.
        if (recorder->processOptionCards.size() != 1u) return false;
        transaction->selectProcessOption(DVTProcessOptionProcess);
        // The record is looked at only after a completion has arrived; a completion without a
        // record counts as failure.
        return waitFor([&] { return recorder->completions > 0; }) && recorder->record;
    }

    // Declared first and therefore destroyed last, after the objects below that talk to it.
    sim::DravitonServer server{merchantKey()};
    std::shared_ptr<DVTReaderStateManager> machine = std::make_shared<DVTReaderStateManager>();
    std::shared_ptr<DVTReaderGatekeeper> gatekeeper = std::make_shared<DVTReaderGatekeeper>();
    std::shared_ptr<DVTCardReaderCommunicator> communicator;
    // These strong references keep the drivers available to the tests; a queued answer holds only
    // a weak one.
    std::vector<std::shared_ptr<ScriptedReader>> readers;
    // A peripheral with no central manager behind it, enough to register the reader while
    // ScriptedReader plays its behaviour.
    std::shared_ptr<vplatform::ble::Peripheral> device = std::make_shared<vplatform::ble::Peripheral>(
        std::weak_ptr<vplatform::ble::CentralManager>(), vplatform::ble::Uuid::fromData({0xFF, 0xA0}));
    // Null until saleParameters or the test itself loads them.
    std::shared_ptr<DVTCredentials> credentials;
    std::shared_ptr<TransactionRecorder> recorder = std::make_shared<TransactionRecorder>();
    std::shared_ptr<DVTTransaction> transaction;
};

}  // namespace draviton::testing
