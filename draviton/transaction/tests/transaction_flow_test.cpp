/*
 * Drives whole transactions from card input to completion and checks each outcome from three
 * sides: the delegate's recorded callbacks, the commands the scripted reader received, and the
 * charges, tokens and signatures held by the server emulator. A typical test connects a reader,
 * begins a transaction, feeds card events by hand, selects the process option and then runs the
 * main queue until the recorder shows a completion. The order matters, because the process option
 * is meaningful only after the card has been read, and the scripted reader's own answers are
 * delivered through the queue. Parameterized suites repeat one flow for several reader models or
 * card verdicts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "draviton/common/dvt_api_keys.h"
#include "draviton/common/dvt_error.h"
#include "draviton/transaction/tests/transaction_support.h"

namespace draviton::testing {
namespace {

using vplatform::Value;

// Flattens each logged request to its method, a space and its target, in log order, so that tests
// can match or count requests as plain strings.
std::vector<std::string> targetsOf(const sim::DravitonServer& s) {
    std::vector<std::string> out;
    for (const auto& r : s.requests()) out.push_back(r.method + " " + r.target);
    return out;
}

// Matches on the end of the string, so neither the method nor a base path in front of the tail has
// to be known. An empty tail matches as soon as one request was logged.
bool anyTargetEndsWith(const sim::DravitonServer& s, const std::string& tail) {
    // Kept in a local because begin() and end() must come from the same vector, and targetsOf
    // builds a new one on each call.
    const auto all = targetsOf(s);
    return std::any_of(all.begin(), all.end(), [&](const std::string& t) {
        // The length test must come first: with a shorter target the unsigned subtraction would
        // wrap, and compare would throw for a start beyond the end.
        return t.size() >= tail.size() && t.compare(t.size() - tail.size(), tail.size(), tail) == 0;
    });
}

using FlowTest = TransactionFixture;

// The plain path with no signature: a non-chip swipe, one charge, and one completion carrying the
// server's record.
TEST_F(FlowTest, SwipeSaleRunsEndToEndAgainstTheServer) {
    auto reader = startWithReader();
    ASSERT_TRUE(reader);
    transaction->beginSaleWithTransactionParameters(saleParameters("10.50"));
    reader->swipePlainCard();
    // Nothing has run the queue since the swipe, so the request for a process option has to arrive
    // inside the swipe call itself. The assertion is fatal because the next lines index element 0.
    ASSERT_EQ(recorder->processOptionCards.size(), 1u);
    EXPECT_EQ(recorder->processOptionCards[0]->cardInputMethod(), DVTCardInputMethodSwipe);
    EXPECT_EQ(recorder->processOptionCards[0]->lastFour(), "0026");
    ASSERT_TRUE(processAndWait());

    // Compares the whole sequence, so a skipped, repeated or reordered state fails. The recorder
    // leaves out updates that carried an error.
    EXPECT_EQ(recorder->states, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    // The delegate is told the verification method even when none is needed, so one DVTCvmNone
    // entry is expected rather than an empty list.
    EXPECT_EQ(recorder->cvms, (std::vector<std::int64_t>{DVTCvmNone}));
    EXPECT_TRUE(recorder->hasPrimary("Approved"));
    EXPECT_EQ(recorder->completions, 1);
    EXPECT_EQ(recorder->offMainThread, 0);
    ASSERT_TRUE(recorder->record);
    EXPECT_EQ(recorder->record->result(), DVTTransactionResultApproved);

    const auto charges = server.charges();
    ASSERT_EQ(charges.size(), 1u);
    // The amount arrives as an integer without the decimal point: "10.50" becomes 1050.
    EXPECT_EQ(charges[0].amount, 1050);
    // The server's charge carries the transaction's own uuid, which ties the two together.
    EXPECT_EQ(charges[0].clientUuid, transaction->uuid());
    EXPECT_FALSE(charges[0].fallback);
    EXPECT_EQ(recorder->record->chargeId(), charges[0].id);
    // The record is the server's, fetched with the card expanded.
    EXPECT_TRUE(anyTargetEndsWith(server, "/v2/transactions/" + charges[0].id + "?expand=card"));
    // The reader's screen followed the prompts.
    EXPECT_NE(std::find(reader->shown.begin(), reader->shown.end(), "Approved"), reader->shown.end());
}

// Approval alone does not finish this sale: it stays in Processing until the app supplies the
// signature.
TEST_F(FlowTest, SwipeWithSignatureRequiredWaitsForTheSignatureAndUploadsIt) {
    auto reader = startWithReader();
    ASSERT_TRUE(reader);
    auto parameters = saleParameters("3.00");
    parameters->setRequireSignature(true);
    transaction->beginSaleWithTransactionParameters(parameters);
    reader->swipePlainCard();
    // Selected directly instead of through processAndWait, which waits for a completion that
    // cannot come before the signature is attached.
    transaction->selectProcessOption(DVTProcessOptionProcess);
    ASSERT_TRUE(waitFor([&] { return !recorder->cvms.empty(); }));
    EXPECT_EQ(recorder->cvms, (std::vector<std::int64_t>{DVTCvmSignature}));
    EXPECT_EQ(transaction->publicState(), DVTTransactionStateProcessing);
    EXPECT_EQ(recorder->completions, 0);

    transaction->attachSignature(vplatform::Bytes{0x89, 'P', 'N', 'G', 1, 2, 3});
    // Completion and upload are awaited together, so the test does not depend on which of them
    // happens first.
    ASSERT_TRUE(waitFor([&] { return recorder->completions == 1 && server.signatures().size() == 1; }));
    EXPECT_EQ(recorder->record->result(), DVTTransactionResultApproved);
    EXPECT_EQ(recorder->states.back(), DVTTransactionStateCompleted);
}

// One row of the chip suite: the reader model to connect, the input method expected for it, and a
// name that becomes the test's suffix.
struct ChipCase {
    const char* name;
    std::int64_t model;
    std::int64_t method;
};

// The fixture already derives from ::testing::Test, so only the parameter interface is added; it
// supplies GetParam to the TEST_P bodies.
class ChipFlowTest : public TransactionFixture, public ::testing::WithParamInterface<ChipCase> {};

// The chip card's CVM comes from the server (the emulator asks for a signature), the reader's request
// for confirmation reaches the server, and the signature is uploaded after the approval.
TEST_P(ChipFlowTest, ApprovedCardIsConfirmedSignedAndFetched) {
    const ChipCase& c = GetParam();
    auto reader = startWithReader(c.model);
    ASSERT_TRUE(reader);
    transaction->beginSaleWithTransactionParameters(saleParameters("42.00"));
    // Any method other than Dip is played as a tap, so a row with a third method would need its
    // own branch here.
    if (c.method == DVTCardInputMethodDip) {
        reader->cardInserted();
    } else {
        reader->cardTapped();
    }
    // The card event alone must make the transaction ask the reader for data, with the same input
    // method. The scripted reader only logs that request, so the test delivers the EMV data
    // itself.
    EXPECT_NE(std::find(reader->calls.begin(), reader->calls.end(), "collect " + std::to_string(c.method)),
              reader->calls.end());
    reader->receivedEmvDataWithTlv(kDipTlv);
    ASSERT_EQ(recorder->processOptionCards.size(), 1u);
    EXPECT_EQ(recorder->processOptionCards[0]->cardInputMethod(), c.method);

    transaction->selectProcessOption(DVTProcessOptionProcess);
    ASSERT_TRUE(waitFor([&] { return !recorder->cvms.empty(); }));
    EXPECT_EQ(recorder->cvms, (std::vector<std::int64_t>{DVTCvmSignature}));
    // The reader must have been handed the response TLV, logged as "finish 8A023030". Its approval
    // follows from a task posted to the main queue, which is where the confirmation below comes
    // from.
    EXPECT_NE(std::find(reader->calls.begin(), reader->calls.end(), std::string("finish ") + kResponseTlv),
              reader->calls.end());
    transaction->attachSignature(vplatform::Bytes{1, 2, 3});
    ASSERT_TRUE(waitFor([&] { return recorder->completions == 1 && server.signatures().size() == 1; }));

    EXPECT_EQ(recorder->states, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(recorder->record->result(), DVTTransactionResultApproved);
    const auto charges = server.charges();
    ASSERT_EQ(charges.size(), 1u);
    // The scripted approval requests a confirmation once, and exactly one must reach the charge.
    EXPECT_EQ(charges[0].confirmations.size(), 1u);
    EXPECT_FALSE(charges[0].voided);
    EXPECT_EQ(recorder->offMainThread, 0);
}

// The lambda turns each row's name into the test name suffix, so names must be unique and limited
// to characters GoogleTest accepts, as "Dip" and "Tap" are.
INSTANTIATE_TEST_SUITE_P(Cards, ChipFlowTest,
                         ::testing::Values(ChipCase{"Dip", DVTReaderModelR620, DVTCardInputMethodDip},
                                           ChipCase{"Tap", DVTReaderModelR650, DVTCardInputMethodTap}),
                         [](const auto& param) { return std::string(param.param.name); });

class QuickChipFlowTest : public TransactionFixture {
  protected:
    // SetUp calls this while registering the merchant. It runs after construction, so the call
    // reaches this override and the model is registered before any credentials are loaded.
    std::vector<std::int64_t> quickChipReaders() const override { return {DVTReaderModelR620}; }
};

// With the deferred TLV the scripted reader gives no verdict at all, so the completion has to come
// from the server's answer and not from the card.
TEST_F(QuickChipFlowTest, QuickChipCardCompletesOnTheServerAnswer) {
    auto reader = startWithReader();
    ASSERT_TRUE(reader);
    transaction->beginSaleWithTransactionParameters(saleParameters("7.25"));
    reader->cardInserted();
    reader->receivedEmvDataWithTlv(kDipTlv);
    ASSERT_EQ(recorder->processOptionCards.size(), 1u);
    EXPECT_EQ(recorder->processOptionCards[0]->cardInputMethod(), DVTCardInputMethodQuickChip);
    // The reader is told at once that the card goes online later, so the card may leave.
    EXPECT_NE(
        std::find(reader->calls.begin(), reader->calls.end(), std::string("finish ") + kTlvOnlineDeferred),
        reader->calls.end());
    transaction->selectProcessOption(DVTProcessOptionProcess);
    ASSERT_TRUE(waitFor([&] { return !recorder->cvms.empty(); }));
    // Answering the signature request with no image still lets the transaction complete, so the
    // wait below does not look for an upload.
    transaction->attachSignature(std::nullopt);
    ASSERT_TRUE(waitFor([&] { return recorder->completions == 1; }));
    EXPECT_EQ(recorder->record->result(), DVTTransactionResultApproved);
    EXPECT_EQ(recorder->states, (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
    // No confirmation is expected, since the scripted reader requests one only for a TLV other
    // than the deferred one. at(0) throws if no charge exists, which fails the test instead of
    // reading past the end.
    EXPECT_TRUE(server.charges().at(0).confirmations.empty());
}

// Follows a typed card through an authorization: the complete event reaches the delegate,
// useKeyedCardInfo turns the entry into the transaction's card, and the server records an
// authorize-only charge.
TEST_F(FlowTest, KeyedAuthorizationIsSealedAndAuthorizedOnly) {
    auto reader = startWithReader();
    ASSERT_TRUE(reader);
    transaction->beginAuthorizationWithTransactionParameters(saleParameters("15.00"));
    auto view = transaction->keyedEntryViewWithZipEnabled(true);
    ASSERT_TRUE(view);
    const Value card{{kKeyedEntryCardNumber, "4111111111111111"},
                     {kKeyedEntryCardExpMonth, "5"},
                     {kKeyedEntryCardExpYear, "2031"},
                     {kKeyedEntryCardCvv, "123"},
                     {kKeyedEntryCardZip, "94107"}};
    transaction->didReceiveKeyedEntryEventCardDictionary(DVTKeyedEntryEventCardComplete, card);
    EXPECT_EQ(recorder->keyedEvents, (std::vector<std::int64_t>{DVTKeyedEntryEventCardComplete}));
    transaction->useKeyedCardInfo();
    // The merchant's key is loaded, so the keyed card is the encrypted kind.
    EXPECT_EQ(transaction->internalState(), DVTInternalTransactionStatePendingProcessOptionKeyedEncrypted);
    // Once the card is in use, the typed fields must no longer be readable from the transaction.
    EXPECT_TRUE(transaction->keyedCardDictionary().is_null());
    // processAndWait first requires exactly one recorded process-option request, so this also
    // checks that keyed entry asks for the option as a read card does.
    ASSERT_TRUE(processAndWait());

    EXPECT_EQ(recorder->record->result(), DVTTransactionResultApproved);
    const auto charges = server.charges();
    ASSERT_EQ(charges.size(), 1u);
    EXPECT_TRUE(charges[0].authorizeOnly);
    // The emulator ends up with the full card number, although the transaction handled the card as
    // the encrypted kind.
    EXPECT_EQ(charges[0].card.value("number", std::string()), "4111111111111111");
    EXPECT_TRUE(anyTargetEndsWith(server, "/v1/authorize") || anyTargetEndsWith(server, "/authorize"));
}

// Tokenizing shares the reader and process steps with a sale, but must leave a token and no charge
// on the server.
TEST_F(FlowTest, SwipedTokenizationCompletesWithTheTokenAndNoCharge) {
    auto reader = startWithReader();
    ASSERT_TRUE(reader);
    // Other tests get credentials as a side effect of saleParameters, which this one never calls,
    // so it loads them itself.
    if (!credentials) credentials = loadCredentials();
    transaction->beginTokenizingWithParameters(
        DVTTokenizationParameters::parametersWithCustomerIdCredentials("cust_77", credentials));
    EXPECT_EQ(transaction->publicState(), DVTTransactionStatePendingCardInput);
    reader->swipePlainCard();
    ASSERT_TRUE(processAndWait());

    EXPECT_EQ(recorder->record->result(), DVTTransactionResultApproved);
    ASSERT_EQ(server.tokens().size(), 1u);
    EXPECT_EQ(recorder->record->cardToken(), server.tokens()[0].value);
    EXPECT_FALSE(recorder->record->chargeId());
    EXPECT_EQ(recorder->cvms, (std::vector<std::int64_t>{DVTCvmNone}));
    EXPECT_TRUE(server.charges().empty());
}

// The same swipe is sent twice. It is refused while Dip is on offer and accepted as SwipeFallback
// after three failed inserts, and the fallback flag then reaches the server's charge.
TEST_F(FlowTest, ChipCardSwipedWhileDipIsOfferedIsRefusedUntilFallback) {
    auto reader = startWithReader();
    ASSERT_TRUE(reader);
    transaction->beginSaleWithTransactionParameters(saleParameters("5.00"));
    ASSERT_FALSE(recorder->methodLists.empty());
    EXPECT_EQ(
        recorder->methodLists.back(),
        (std::vector<std::int64_t>{DVTCardInputMethodKey, DVTCardInputMethodSwipe, DVTCardInputMethodDip}));

    // The last argument is the service code. Its leading 2 marks a card with a chip, whereas
    // swipePlainCard sends 101.
    reader->receivedSwipe("401200******0026", "2812", std::nullopt, "ENCTRACK", "FFFF", "201");
    EXPECT_TRUE(recorder->processOptionCards.empty());
    // A refused swipe must leave no card behind; otherwise a later Process could use it.
    EXPECT_FALSE(transaction->tempCardInfo());
    EXPECT_EQ(recorder->primaries.back(), "Dip Card");
    EXPECT_EQ(recorder->readerEvents.back(), DVTCardReaderEventCardSwipeErrored);

    // After three insert errors both Dip and ordinary Swipe have gone from the offered list, and
    // SwipeFallback stands in their place. Key entry stays available throughout.
    for (int i = 0; i < 3; ++i) reader->insertErrored();
    EXPECT_EQ(recorder->methodLists.back(),
              (std::vector<std::int64_t>{DVTCardInputMethodKey, DVTCardInputMethodSwipeFallback}));
    reader->receivedSwipe("401200******0026", "2812", std::nullopt, "ENCTRACK", "FFFF", "201");
    ASSERT_EQ(recorder->processOptionCards.size(), 1u);
    EXPECT_EQ(recorder->processOptionCards[0]->cardInputMethod(), DVTCardInputMethodSwipeFallback);
    ASSERT_TRUE(processAndWait());
    ASSERT_EQ(server.charges().size(), 1u);
    EXPECT_TRUE(server.charges()[0].fallback);
    EXPECT_EQ(recorder->record->result(), DVTTransactionResultApproved);
}

// Pairs the verdict scripted into the reader with the result that the record and the transaction
// must both report.
struct RefusalCase {
    const char* name;
    CardVerdict verdict;
    std::int64_t result;
};

class CardRefusesAfterApprovalTest : public TransactionFixture,
                                     public ::testing::WithParamInterface<RefusalCase> {};

// The server approved, then the card refused the charge. The approval must not stand: the emulator
// receives the reversal (a void of the charge), and the transaction completes with the card's answer.
TEST_P(CardRefusesAfterApprovalTest, ChargeIsReversedAndTheAppSeesTheRefusal) {
    const RefusalCase& c = GetParam();
    auto reader = startWithReader();
    ASSERT_TRUE(reader);
    // The reader looks at its verdict only when its posted answer runs, so setting it any time
    // before Process is early enough.
    reader->verdict = c.verdict;
    transaction->beginSaleWithTransactionParameters(saleParameters("19.99"));
    reader->cardInserted();
    reader->receivedEmvDataWithTlv(kDipTlv);
    // Unlike the approved chip flow, this can wait straight for completion, since a refused card
    // leads to no signature request.
    ASSERT_TRUE(processAndWait());

    EXPECT_EQ(recorder->record->result(), c.result);
    EXPECT_EQ(transaction->result(), c.result);
    EXPECT_EQ(recorder->states.back(), DVTTransactionStateCompleted);
    EXPECT_TRUE(recorder->cvms.empty());
    // Waited for separately because the void may reach the server after the delegate has already
    // seen the completion.
    ASSERT_TRUE(waitFor([&] { return server.charges().size() == 1 && server.charges()[0].voided; }));
    EXPECT_TRUE(anyTargetEndsWith(server, "/v1/charges/" + server.charges()[0].id + "/void"));
    EXPECT_TRUE(recorder->hasPrimary(c.result == DVTTransactionResultDeclined ? "Declined" : "Errored"));
    // Only one reversal, and only one completion, whatever arrives afterwards.
    vplatform::MainQueue::shared()->runFor(std::chrono::milliseconds(50));
    const auto all = targetsOf(server);
    EXPECT_EQ(
        std::count_if(all.begin(), all.end(), [](const std::string& t) { return t.ends_with("/void"); }), 1);
    EXPECT_EQ(recorder->completions, 1);
}

INSTANTIATE_TEST_SUITE_P(
    Verdicts, CardRefusesAfterApprovalTest,
    ::testing::Values(RefusalCase{"Declined", CardVerdict::Decline, DVTTransactionResultDeclined},
                      RefusalCase{"Errored", CardVerdict::Error, DVTTransactionResultErrored}),
    [](const auto& param) { return std::string(param.param.name); });

// The tap flag chooses which card event is played; the model is the reader that gets connected.
struct InvalidCredentialsCase {
    const char* name;
    std::int64_t model;
    bool tap;
};

class InvalidCredentialsOnChipTest : public TransactionFixture,
                                     public ::testing::WithParamInterface<InvalidCredentialsCase> {};

// Credentials that expired while the card sat in the reader: Process must stop the reader at once (it
// would otherwise wait on the card for good) and the transaction ends Errored with 1209, unsent.
TEST_P(InvalidCredentialsOnChipTest, ReaderIsAbortedAtOnceAndTheTransactionErrors) {
    const InvalidCredentialsCase& c = GetParam();
    auto reader = startWithReader(c.model);
    ASSERT_TRUE(reader);
    transaction->beginSaleWithTransactionParameters(saleParameters("8.00"));
    if (c.tap) {
        reader->cardTapped();
    } else {
        reader->cardInserted();
    }
    reader->receivedEmvDataWithTlv(kDipTlv);
    ASSERT_EQ(recorder->processOptionCards.size(), 1u);
    // This is the object the sale parameters were built with, so ageing it by seven hours affects
    // the running transaction. It is done after the card was read, because the sale must start
    // with valid credentials.
    credentials->setLastRefresh(vplatform::wallClockNow() - std::chrono::hours(7));

    transaction->selectProcessOption(DVTProcessOptionProcess);
    // Asked before the call returned, not on some later pass of the main queue.
    EXPECT_EQ(reader->calls.back(), "finish none");
    ASSERT_TRUE(waitFor([&] { return recorder->completions == 1; }));
    // The scripted reader answers an abort with the Aborted result, yet the record must show
    // Errored: the credentials error decides the outcome, not the reader's reply to being stopped.
    EXPECT_EQ(recorder->record->result(), DVTTransactionResultErrored);
    ASSERT_TRUE(recorder->record->error());
    EXPECT_EQ(recorder->record->error()->code, kErrorCodeInvalidCredentials);
    EXPECT_EQ(recorder->states.back(), DVTTransactionStateCompleted);
    EXPECT_TRUE(server.charges().empty());
}

INSTANTIATE_TEST_SUITE_P(Readers, InvalidCredentialsOnChipTest,
                         ::testing::Values(InvalidCredentialsCase{"Dip", DVTReaderModelR620, false},
                                           InvalidCredentialsCase{"Tap", DVTReaderModelR650, true}),
                         [](const auto& param) { return std::string(param.param.name); });

// While a dipped card waits for the process option, the reader can end the transaction: it completes
// Errored with the error the reader's report stored, without reaching the server.
TEST_F(FlowTest, ReaderEndsADippedCardWaitingForTheProcessOption) {
    // Each row holds a function that makes the reader report one kind of trouble, and the error
    // code the completed record must carry.
    struct Case {
        const char* name;
        std::function<void(ScriptedReader&)> report;
        long code;
    };
    const std::vector<Case> cases = {
        {"card removed", [](ScriptedReader& r) { r.cardRemoved(); }, kErrorCodeCardRemoved},
        {"reader disconnected", [](ScriptedReader& r) { r.readerDisconnected(); },
         kErrorCodeReaderDisconnected},
        // The communicator drops the reader before it passes the fatal error on; a reader that says
        // so at once ends the transaction through the disconnection.
        {"fatal error, reader gone first",
         [](ScriptedReader& r) { r.readerFatalError(dvtError(1203, "Reader Fatal Error")); },
         kErrorCodeReaderDisconnected},
        {"fatal error",
         [](ScriptedReader& r) {
             // With the automatic disconnection report switched off, the fatal error is what ends
             // the transaction, so its own code 1203 appears instead of the disconnection code.
             r.reportsDisconnection = false;
             r.readerFatalError(dvtError(1203, "Reader Fatal Error"));
         },
         1203},
    };
    for (const auto& c : cases) {
        // Names the row in any failure message. A failing ASSERT leaves the whole test, so later
        // rows would not run.
        SCOPED_TRACE(c.name);
        // Completions and states accumulate in a recorder, so each round needs a new one;
        // otherwise the wait for one completion would already be satisfied by the round before.
        // The reader list is cleared for the same reason.
        recorder = std::make_shared<TransactionRecorder>();
        readers.clear();
        auto reader = startWithReader();
        ASSERT_TRUE(reader);
        transaction->beginSaleWithTransactionParameters(saleParameters("4.00"));
        reader->cardInserted();
        reader->receivedEmvDataWithTlv(kDipTlv);
        ASSERT_EQ(transaction->publicState(), DVTTransactionStatePendingProcessOption);
        c.report(*reader);
        ASSERT_TRUE(waitFor([&] { return recorder->completions == 1; }));
        EXPECT_EQ(recorder->record->result(), DVTTransactionResultErrored);
        ASSERT_TRUE(recorder->record->error());
        EXPECT_EQ(recorder->record->error()->code, c.code);
        EXPECT_EQ(recorder->states.back(), DVTTransactionStateCompleted);
        // Ends this round's transaction before the next one connects. The communicator,
        // credentials and server carry on, so the charge check after the loop covers all rounds
        // together.
        transaction.reset();
    }
    EXPECT_TRUE(server.charges().empty());
}

// A server decline does not complete a dipped sale by itself: the transaction stays in Processing
// until the reader reports that it has finished with the card.
TEST_F(FlowTest, ServerDeclineOfADippedCardWaitsForTheReaderToFinish) {
    auto reader = startWithReader();
    ASSERT_TRUE(reader);
    // The reader still logs the finish call but posts no answer, which leaves the test to decide
    // when the card is done.
    reader->autoFinish = false;
    server.scriptNextCharge(sim::DravitonServer::Outcome::Decline, "Insufficient funds");
    transaction->beginSaleWithTransactionParameters(saleParameters("99.00"));
    reader->cardInserted();
    reader->receivedEmvDataWithTlv(kDipTlv);
    transaction->selectProcessOption(DVTProcessOptionProcess);
    ASSERT_TRUE(waitFor([&] { return reader->calls.back().starts_with("finish"); }));
    // Runs the queue a little longer, so that a completion sent too early would have the chance to
    // show up before the check for zero.
    vplatform::MainQueue::shared()->runFor(std::chrono::milliseconds(20));
    EXPECT_EQ(recorder->completions, 0);
    EXPECT_EQ(transaction->publicState(), DVTTransactionStateProcessing);

    // The reader passes no message of its own, so the decline text checked below must be the one
    // the server gave.
    reader->requestFinishWithResult(DVTTransactionResultDeclined, std::nullopt);
    ASSERT_TRUE(waitFor([&] { return recorder->completions == 1; }));
    EXPECT_EQ(transaction->result(), DVTTransactionResultDeclined);
    EXPECT_EQ(transaction->declineMessage(), "Insufficient funds");
    EXPECT_TRUE(recorder->hasPrimary("Insufficient funds") || recorder->hasPrimary("Declined"));
}

}  // namespace
}  // namespace draviton::testing
