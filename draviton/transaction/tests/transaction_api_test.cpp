/*
 * Exercises the transaction's public operations from the app's side: which calls a state accepts,
 * which error a refused call reports, and what a refusal leaves untouched. Tests create a
 * transaction on the fixture's communicator, call operations or make the reader raise events, and
 * then read the recorder, which keeps the states, errors and reader events it was sent. Callbacks
 * raised on the main thread can be checked straight away, while those from another thread need the
 * main queue to run first. Further tests cover how the transaction and the utilities session share
 * one reader, and how reader codes map to public events.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "draviton/common/dvt_error.h"
#include "draviton/reader/dvt_reader_utilities.h"
#include "draviton/transaction/tests/transaction_support.h"

namespace draviton::testing {
namespace {

using vplatform::Value;

class ApiTest : public TransactionFixture {
  protected:
    // Uses whatever recorder the fixture holds at the time of the call, so a test can put in a new
    // one first. Returns null when the transaction is refused. The fixture's member keeps the
    // transaction alive, as the communicator's delegate is a weak reference.
    std::shared_ptr<DVTTransaction> create() {
        transaction = DVTTransaction::initWithCardReaderCommunicatorDelegate(communicator, recorder);
        return transaction;
    }
    // Parameters with credentials that were never loaded: enough for every guard before processing.
    std::shared_ptr<DVTTransactionParameters> offlineParameters(std::optional<DVTAmount> amount) {
        // An empty amount is passed through as it is; the missing-amount case depends on that.
        return DVTTransactionParameters::parametersWithAmountCredentials(std::move(amount),
                                                                         DVTCredentials::create());
    }
};

// Keeps the session statuses in the order they arrive, so a test can tell an opening from a later
// closing. It answers respondsTo for that one callback only.
class UtilitiesWatcher : public DVTReaderUtilitiesDelegate {
  public:
    void utilitiesDidUpdateSessionStatus(DVTReaderUtilities&, std::int64_t status,
                                         const std::optional<vplatform::Error>&) override {
        statuses.push_back(status);
    }
    bool respondsTo(std::string_view selector) const override { return selector == kDidUpdateSessionStatus; }
    std::vector<std::int64_t> statuses;
};

TEST_F(ApiTest, CreationReportsStateOneBeforeItReturnsAndTakesTheUtilitiesSessionOver) {
    auto utilities = DVTReaderUtilities::initWithCommunicator(communicator);
    auto watcher = std::make_shared<UtilitiesWatcher>();
    utilities->openSessionWithDelegate(watcher);
    // The opening must have been reported before the transaction is created, or the closing could
    // not be told apart from it below.
    ASSERT_TRUE(waitFor([&] { return !watcher->statuses.empty(); }));
    EXPECT_EQ(watcher->statuses.back(), DVTReaderUtilitiesSessionStatusOpen);

    ASSERT_TRUE(create());
    // Checked without running the queue: the state has to be there when creation returns, and
    // exactly once.
    EXPECT_EQ(recorder->states, (std::vector<std::int64_t>{DVTTransactionStatePendingTransactionParameters}));
    EXPECT_EQ(transaction->internalState(), DVTInternalTransactionStatePendingTransactionParameters);
    EXPECT_TRUE(gatekeeper->stateManagerTransactionSessionIsOpen());
    // The closing is the second status after the opening and may still be queued, hence the wait.
    ASSERT_TRUE(waitFor([&] { return watcher->statuses.size() >= 2; }));
    EXPECT_EQ(watcher->statuses.back(), DVTReaderUtilitiesSessionStatusClosed);

    // Releasing the transaction closes its session.
    transaction.reset();
    EXPECT_FALSE(gatekeeper->stateManagerTransactionSessionIsOpen());
}

// The second transaction is created successfully but does not take over the session. If its
// release closed the session without regard to the owner, the first transaction would lose both
// the session and its place as the communicator's delegate.
TEST_F(ApiTest, ASecondTransactionGoingAwayLeavesTheFirstOnesSessionOpen) {
    ASSERT_TRUE(create());
    auto other = DVTTransaction::initWithCardReaderCommunicatorDelegate(
        communicator, std::make_shared<TransactionRecorder>());
    ASSERT_TRUE(other);
    other.reset();
    EXPECT_TRUE(gatekeeper->stateManagerTransactionSessionIsOpen());
    EXPECT_EQ(communicator->delegate().lock().get(),
              static_cast<DVTCardReaderCommunicatorDelegate*>(transaction.get()));
}

TEST_F(ApiTest, NoTransactionWhileTheUtilitiesHoldTheReaderLocked) {
    auto utilities = DVTReaderUtilities::initWithCommunicator(communicator);
    auto watcher = std::make_shared<UtilitiesWatcher>();
    utilities->openSessionWithDelegate(watcher);
    // An open utilities session alone does not block a transaction, as the handover test shows;
    // this event moves the gatekeeper into the locked state that does.
    machine->reportEvent(DVTReaderStateManagerEventUtilitiesRequestAutoConfig);
    ASSERT_EQ(gatekeeper->state(), DVTReaderCommunicatorStateLockedUtilities);

    EXPECT_FALSE(create());
    // Gives a late callback the chance to arrive, so that the empty recorder means that none was
    // sent.
    vplatform::MainQueue::shared()->runFor(std::chrono::milliseconds(10));
    EXPECT_TRUE(recorder->seen.empty());
    EXPECT_EQ(gatekeeper->state(), DVTReaderCommunicatorStateLockedUtilities);
}

// One row of the begin table: type picks the operation to call, and error is what the recorder
// must receive.
struct BeginCase {
    const char* name;
    std::int64_t type;
    // A function rather than a finished object, so the parameters are built only when their case
    // runs.
    std::function<std::shared_ptr<DVTParameters>()> parameters;
    long error;  // 0: accepted
};

TEST_F(ApiTest, BeginRefusesMissingParametersAmountsAndZeroSales) {
    // Zero and -5 both report kErrorCodeZeroAmount, an absent amount has a code of its own, and
    // 0.01 is the small amount that must still pass.
    const std::vector<BeginCase> cases = {
        {"no parameters", DVTTransactionTypeSale, [] { return nullptr; },
         kErrorCodeTransactionParametersMissing},
        {"no amount", DVTTransactionTypeSale, [&] { return offlineParameters(std::nullopt); },
         kErrorCodeTransactionAmountMissing},
        {"zero sale", DVTTransactionTypeSale,
         [&] { return offlineParameters(DVTAmount(vplatform::Decimal())); }, kErrorCodeZeroAmount},
        {"negative authorization", DVTTransactionTypeAuthorization,
         [&] { return offlineParameters(DVTAmount(vplatform::Decimal::parse("-5"))); }, kErrorCodeZeroAmount},
        {"tokenization", DVTTransactionTypeTokenize,
         [] {
             // Has no amount at all and is accepted, so the amount checks must not apply to
             // tokenization.
             return DVTTokenizationParameters::parametersWithCustomerIdCredentials("c1",
                                                                                   DVTCredentials::create());
         },
         0},
        {"sale", DVTTransactionTypeSale,
         [&] { return offlineParameters(DVTAmount(vplatform::Decimal::parse("0.01"))); }, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new recorder for each case, since errors add up and the check below expects exactly
        // one.
        recorder = std::make_shared<TransactionRecorder>();
        ASSERT_TRUE(create());
        const auto parameters = c.parameters();
        if (c.type == DVTTransactionTypeTokenize) {
            transaction->beginTokenizingWithParameters(
                std::dynamic_pointer_cast<DVTTokenizationParameters>(parameters));
        } else if (c.type == DVTTransactionTypeAuthorization) {
            transaction->beginAuthorizationWithTransactionParameters(
                std::dynamic_pointer_cast<DVTTransactionParameters>(parameters));
        } else {
            // The case without parameters comes through here as well: casting a null pointer gives
            // null, so the operation really receives nothing.
            transaction->beginSaleWithTransactionParameters(
                std::dynamic_pointer_cast<DVTTransactionParameters>(parameters));
        }
        if (c.error) {
            // The whole list is compared, so a second error for the same call would fail too.
            EXPECT_EQ(recorder->errorCodes(), (std::vector<std::int64_t>{c.error}));
            EXPECT_EQ(recorder->seen.back().state, DVTTransactionStatePendingTransactionParameters);
            EXPECT_EQ(transaction->internalState(), DVTInternalTransactionStatePendingTransactionParameters);
            EXPECT_FALSE(transaction->pendingParameters());
        } else {
            EXPECT_TRUE(recorder->errorCodes().empty());
            EXPECT_EQ(transaction->publicState(), DVTTransactionStatePendingCardInput);
            EXPECT_EQ(transaction->transactionType(), c.type);
        }
        // create() builds the new transaction before it replaces the old one. Without this
        // release, the next case would start while the previous session was still open.
        transaction.reset();
    }
}

// Sends one request after another to a transaction that waits for a card. Some are turned down by
// their own argument check and some by the state machine, whose message starts with the number of
// the refused event.
TEST_F(ApiTest, RefusedRequestsReportTheirErrorAndChangeNothing) {
    ASSERT_TRUE(create());
    const auto first = offlineParameters(DVTAmount(vplatform::Decimal::parse("2.00")));
    transaction->beginSaleWithTransactionParameters(first);
    ASSERT_EQ(transaction->internalState(), DVTInternalTransactionStatePendingCardInput);

    // A second begin replaces type and pending parameters, then the machine refuses event 2.
    const auto second = offlineParameters(DVTAmount(vplatform::Decimal::parse("3.00")));
    transaction->beginAuthorizationWithTransactionParameters(second);
    ASSERT_TRUE(recorder->seen.back().error);
    EXPECT_EQ(recorder->seen.back().error->code, kErrorCodeInvalidEvent);
    EXPECT_EQ(recorder->seen.back().error->localizedDescription, "2 - Event not allowed in current state");
    EXPECT_EQ(recorder->seen.back().state, DVTTransactionStatePendingCardInput);
    EXPECT_EQ(transaction->transactionType(), DVTTransactionTypeAuthorization);
    EXPECT_EQ(transaction->pendingParameters(), second);
    // The accepted begin's parameters stay in force; only the pending ones were replaced.
    EXPECT_EQ(transaction->parameters(), first);

    // Turned down for its value, with an error of its own instead of the machine's message.
    transaction->selectProcessOption(DVTProcessOptionUnknown);
    EXPECT_EQ(recorder->seen.back().error->code, kErrorCodeInvalidProcessOption);
    const auto before = recorder->seen.size();
    // A number that is no known option is dropped without a callback, so the count of reports must
    // stay the same.
    transaction->selectProcessOption(7);
    EXPECT_EQ(recorder->seen.size(), before);
    transaction->selectCardAid(std::nullopt);
    EXPECT_EQ(recorder->seen.back().error->code, kErrorCodeInvalidAid);
    transaction->useKeyedCardInfo();
    EXPECT_EQ(recorder->seen.back().error->code, kErrorCodeKeyedCardInfoNotFound);
    // Abort is a valid option, so it gets as far as the machine, which refuses it as event 13
    // because no card is waiting for a decision.
    transaction->selectProcessOption(DVTProcessOptionAbort);
    EXPECT_EQ(recorder->seen.back().error->localizedDescription, "13 - Event not allowed in current state");

    // A signature outside the signature step is kept, and refused.
    transaction->attachSignature(vplatform::Bytes{7});
    EXPECT_EQ(recorder->seen.back().error->localizedDescription, "22 - Event not allowed in current state");
    EXPECT_EQ(transaction->signatureImage(), (vplatform::Bytes{7}));
    EXPECT_EQ(transaction->internalState(), DVTInternalTransactionStatePendingCardInput);
    EXPECT_EQ(transaction->publicState(), DVTTransactionStatePendingCardInput);
    // The refusals above came as errors. No further state was reported after the first two, so the
    // app never saw the transaction move.
    EXPECT_EQ(recorder->states, (std::vector<std::int64_t>{1, 2}));
}

TEST_F(ApiTest, KeyedEntryAndReaderSelectionOnlyBeforeACardIsRead) {
    auto reader = startWithReader();
    ASSERT_TRUE(reader);
    transaction->beginSaleWithTransactionParameters(
        offlineParameters(DVTAmount(vplatform::Decimal::parse("1.00"))));
    // Allowed here because the sale is still waiting for a card.
    auto view = transaction->keyedEntryViewWithZipEnabled(false);
    ASSERT_TRUE(view);
    EXPECT_EQ(transaction->keyedEntryViewWithZipEnabled(true), view);  // the kept view, cleared
    // Leaves a complete keyed card behind, so the checks after the swipe can show that it is
    // discarded.
    transaction->didReceiveKeyedEntryEventCardDictionary(DVTKeyedEntryEventCardComplete,
                                                         Value{{"number", "4111111111111111"}});
    // From here on a card has been read and the transaction asks how to process it, which closes
    // the other ways of entering one.
    reader->swipePlainCard();
    ASSERT_EQ(transaction->publicState(), DVTTransactionStatePendingProcessOption);

    EXPECT_FALSE(transaction->keyedEntryViewWithZipEnabled(true));
    EXPECT_EQ(recorder->seen.back().error->code, kErrorCodeEventNotAllowed);
    // The swipe drops the kept view and the typed card data, not just the right to ask for a new
    // view.
    EXPECT_FALSE(transaction->keyedEntryView());
    EXPECT_TRUE(transaction->keyedCardDictionary().is_null());
    transaction->selectCardReaderInfoCardReaderModel(nullptr, DVTReaderModelUnknown);
    EXPECT_EQ(recorder->seen.back().error->code, kErrorCodeEventNotAllowed);
    // The refused selection must leave the present reader connected.
    EXPECT_TRUE(communicator->connectedCardReader());
    // Keyed entry reported now is ignored.
    transaction->didReceiveKeyedEntryEventCardDictionary(DVTKeyedEntryEventCardComplete, Value{{"n", "1"}});
    EXPECT_TRUE(transaction->keyedCardDictionary().is_null());

    // A second card while the question is open is refused; the first one is processed.
    reader->swipePlainCard();
    // Still one: the second swipe did not put the question to the app again.
    EXPECT_EQ(recorder->processOptionCards.size(), 1u);
}

TEST_F(ApiTest, PendingAmountChangesOnlyBeforeProcessingAndAboveZero) {
    ASSERT_TRUE(create());
    // No begin has happened yet, so there is nothing to change, and the call must not create
    // pending parameters.
    transaction->privateFunctionOneWithParameter2(DVTAmount(vplatform::Decimal::parse("9.00")),
                                                  Value::object());
    EXPECT_FALSE(transaction->pendingParameters());
    const auto parameters = offlineParameters(DVTAmount(vplatform::Decimal::parse("2.00")));
    transaction->beginSaleWithTransactionParameters(parameters);

    // Both arguments are unusable, a zero amount and metadata that is no dictionary. Each is
    // ignored, and the earlier values stay.
    transaction->privateFunctionOneWithParameter2(DVTAmount(vplatform::Decimal()), Value("not a dictionary"));
    EXPECT_EQ(parameters->amount()->decimalValue(), vplatform::Decimal::parse("2.00"));
    EXPECT_TRUE(parameters->metadata().is_null());
    transaction->privateFunctionOneWithParameter2(DVTAmount(vplatform::Decimal::parse("4.50")),
                                                  Value{{"table", 12}});
    // Read through the test's own pointer: the change is made in the very object that was passed
    // to begin.
    EXPECT_EQ(parameters->amount()->decimalValue(), vplatform::Decimal::parse("4.50"));
    EXPECT_EQ(parameters->metadata(), (Value{{"table", 12}}));
}

TEST_F(ApiTest, ReaderEventsReachTheAppAsPublicEventsOnlyWhenItListens) {
    // Switched off before the transaction exists, so the events of connecting the reader must stay
    // unheard too.
    recorder->optionalOperations = false;
    auto reader = startWithReader();
    ASSERT_TRUE(reader);
    transaction->beginSaleWithTransactionParameters(saleParameters("1.00"));
    reader->cardInserted();
    EXPECT_TRUE(recorder->readerEvents.empty());
    EXPECT_TRUE(recorder->methodLists.empty());
    EXPECT_EQ(recorder->readerLists, 0);
    EXPECT_EQ(recorder->primaries.back(), "Please Wait");  // required callbacks still arrive

    // Takes effect in the middle of the transaction, from the next event on. The insertion from
    // before is not delivered later, so the list below starts with the removal.
    recorder->optionalOperations = true;
    reader->cardRemoved();
    reader->readerFatalError(dvtError(1202, "Reader Fatal Error"));
    // The single fatal error arrives as two events, the disconnection first and then the error
    // itself.
    EXPECT_EQ(recorder->readerEvents,
              (std::vector<std::int64_t>{DVTCardReaderEventCardRemoved, DVTCardReaderEventReaderDisconnected,
                                         DVTCardReaderEventReaderFatalError}));
    // A fatal error before any card is read disconnects the reader but keeps the transaction waiting.
    EXPECT_EQ(transaction->internalState(), DVTInternalTransactionStatePendingCardInput);
    EXPECT_EQ(reader->calls.back(), "disconnect");
}

// The transaction passes every reader event the app knows on; the utilities session only those of the
// reader's link. Both read one table, so the numbers agree where both pass an event on.
TEST(ReaderEventMapping, TransactionAndUtilitiesReportTheSamePublicEvents) {
    struct Row {
        std::int64_t code;
        // Empty means that neither side passes the code on.
        std::optional<std::int64_t> event;
        // When false, the utilities must report nothing even if the transaction does: a swiped
        // card reaches the app during a sale but not in a utilities session.
        bool utilities;
    };
    // 0 and 24 are plain numbers without a named code and must map to nothing, like the requests
    // that have no public event.
    const Row rows[] = {
        {0, std::nullopt, false},
        {DVTReaderEventCodeDisconnected, DVTCardReaderEventReaderDisconnected, true},
        {DVTReaderEventCodeConnected, DVTCardReaderEventConnected, true},
        {DVTReaderEventCodeConnectionErrored, DVTCardReaderEventReaderConnectionErrored, true},
        {DVTReaderEventCodeCardSwiped, DVTCardReaderEventCardSwiped, false},
        {DVTReaderEventCodeSwipeErrored, DVTCardReaderEventCardSwipeErrored, false},
        {DVTReaderEventCodeCardInserted, DVTCardReaderEventCardInserted, false},
        {DVTReaderEventCodeInsertErrored, DVTCardReaderEventCardInsertErrored, false},
        {DVTReaderEventCodeCardRemoved, DVTCardReaderEventCardRemoved, false},
        {DVTReaderEventCodeEmvDataReceived, std::nullopt, false},
        {DVTReaderEventCodeCardTapped, DVTCardReaderEventCardTapped, false},
        {DVTReaderEventCodeTapErrored, DVTCardReaderEventCardTapErrored, false},
        {DVTReaderEventCodeSensorTimedOut, std::nullopt, false},
        {DVTReaderEventCodeReaderUpdateStarted, DVTCardReaderEventReaderUpdateStarted, false},
        {DVTReaderEventCodeReaderUpdateCompleted, DVTCardReaderEventReaderUpdateCompleted, false},
        {DVTReaderEventCodeAudioPermissionNotGranted, DVTCardReaderEventAudioPermissionNotGranted, false},
        {DVTReaderEventCodeAidSelectionRequested, std::nullopt, false},
        {DVTReaderEventCodeConfirmationRequested, std::nullopt, false},
        {DVTReaderEventCodeReversalRequested, std::nullopt, false},
        {DVTReaderEventCodeFinishRequested, std::nullopt, false},
        {DVTReaderEventCodeFatalError, DVTCardReaderEventReaderFatalError, true},
        {DVTReaderEventCodeConnecting, DVTCardReaderEventConnecting, true},
        {DVTReaderEventCodeBatteryUpdated, DVTCardReaderEventBatteryUpdated, true},
        {DVTReaderEventCodeDisplayMessageRequested, std::nullopt, false},
        {24, std::nullopt, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.code);
        // Both mappings are static functions, so this test needs neither a transaction nor the
        // fixture.
        EXPECT_EQ(DVTTransaction::publicEventForReaderEventCode(row.code), row.event);
        EXPECT_EQ(DVTReaderUtilities::publicEventForReaderEventCode(row.code),
                  row.utilities ? row.event : std::nullopt);
    }
}

TEST_F(ApiTest, ReaderEventsForAClosedSessionAreIgnored) {
    auto reader = startWithReader();
    ASSERT_TRUE(reader);
    transaction->beginSaleWithTransactionParameters(
        offlineParameters(DVTAmount(vplatform::Decimal::parse("1.00"))));
    // Creation and begin have already reported, so later counts are compared with these and not
    // with zero.
    const auto seen = recorder->seen.size();
    const auto messages = recorder->primaries.size();
    // The reader outlives the transaction and goes on raising events, now without a session to
    // receive them.
    transaction.reset();
    reader->swipePlainCard();
    reader->cardInserted();
    reader->readerDisconnected();
    // A callback that was only queued would show up during this run.
    vplatform::MainQueue::shared()->runFor(std::chrono::milliseconds(10));
    EXPECT_EQ(recorder->seen.size(), seen);
    EXPECT_EQ(recorder->primaries.size(), messages);
    EXPECT_TRUE(recorder->processOptionCards.empty());
}

TEST_F(ApiTest, CallbacksRaisedOnAnotherThreadArriveOnTheMainThreadWithTheStateOfThatMoment) {
    ASSERT_TRUE(create());
    std::thread worker([&] { transaction->beginSaleWithTransactionParameters(nullptr); });
    // Joining first means that the error has been raised but the main queue has not run since,
    // which is why the count is still one.
    worker.join();
    EXPECT_EQ(recorder->seen.size(), 1u);  // only the creation's state, delivered at once
    ASSERT_TRUE(waitFor([&] { return recorder->seen.size() == 2; }));
    EXPECT_EQ(recorder->offMainThread, 0);
    // Null parameters are used because begin then fails at once, giving the worker thread exactly
    // one callback to raise.
    EXPECT_EQ(recorder->seen.back().error->code, kErrorCodeTransactionParametersMissing);
    EXPECT_EQ(recorder->seen.back().state, DVTTransactionStatePendingTransactionParameters);
}

}  // namespace
}  // namespace draviton::testing
