/*
 * Defers card sales, saves them as archives and resumes them, checking what the app's recorder
 * hears and what the emulated server is charged. A sale is driven to the process-option state and
 * deferred there, and the archive the recorder received is handed to a new transaction with a
 * recorder of its own, so events from before and after the resumption stay apart. The remaining
 * tests alter the archive, take the credentials away or defer cards that do not allow it.
 * Resumption needs credentials that have been set up, either the current ones or ones passed in.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "draviton/common/dvt_archive.h"
#include "draviton/common/dvt_error.h"
#include "draviton/transaction/dvt_deferred_transaction.h"
#include "draviton/transaction/tests/transaction_support.h"

namespace draviton::testing {
namespace {

using vplatform::Value;

// Searches the raw bytes with an explicit length, so zero bytes inside the archive do not end the
// search early. It finds the text only where it stands literally, not in an encoded form.
bool bytesContain(const vplatform::Bytes& data, std::string_view text) {
    return std::string_view(reinterpret_cast<const char*>(data.data()), data.size()).find(text) !=
           std::string_view::npos;
}

class DeferTest : public TransactionFixture {
  protected:
    // A swiped sale deferred by the app; answers the archive.
    vplatform::Bytes deferSwipedSale() {
        auto reader = startWithReader();
        EXPECT_TRUE(reader);
        // ASSERT macros need a void function, so a failed start answers empty bytes instead;
        // callers assert that the archive is not empty before using it.
        if (!reader) return {};
        transaction->beginSaleWithTransactionParameters(saleParameters("12.34"));
        reader->swipePlainCard();
        transaction->selectProcessOption(DVTProcessOptionDefer);
        // Read straight after the choice with no wait: the archive has to arrive during
        // selectProcessOption itself.
        EXPECT_TRUE(recorder->deferred);
        return recorder->deferred.value_or(vplatform::Bytes{});
    }
};

TEST_F(DeferTest, DeferredSwipeCarriesNoSecretsAndResumesToAnApprovedSale) {
    const vplatform::Bytes archive = deferSwipedSale();
    ASSERT_FALSE(archive.empty());
    // 3 is the pending process option, as the resumed sale's states show below, and 6 is the
    // deferred state that follows it.
    EXPECT_EQ(recorder->states, (std::vector<std::int64_t>{1, 2, 3, 6}));
    // The app learns of the archive before the state Deferred.
    EXPECT_EQ(recorder->statesAtDefer, DVTTransactionStatePendingProcessOption);
    EXPECT_TRUE(recorder->hasPrimary("Deferred"));
    EXPECT_FALSE(bytesContain(archive, kTxApiKey));
    EXPECT_FALSE(bytesContain(archive, kTxAccountToken));
    EXPECT_FALSE(bytesContain(archive, "ENCTRACK0026"));  // the track data sits only inside the envelope
    EXPECT_TRUE(server.charges().empty());

    // Taken before the reset, because the resumed transaction is compared with these once the
    // first one is gone.
    const std::string uuid = transaction->uuid();
    const auto createdAt = transaction->createdAt();
    const auto card = transaction->cardInfo();
    transaction.reset();

    auto resumedRecorder = std::make_shared<TransactionRecorder>();
    auto resumed = DVTTransaction::resumeDeferredTransactionDelegate(archive, resumedRecorder);
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->uuid(), uuid);
    EXPECT_EQ(resumed->createdAt(), createdAt);
    EXPECT_FALSE(resumed->cardReaderCommunicator());
    // No credentials were passed in and the archive holds neither the key nor the token, so the
    // resumed sale has to pick up the app's current credentials.
    EXPECT_EQ(resumed->transactionParameters()->credentials(), credentials);
    EXPECT_EQ(resumed->parameters(), resumed->pendingParameters());
    // The new delegate hears the restored state and is offered the card before the resuming call
    // returns, so the app can choose an option at once.
    EXPECT_EQ(resumedRecorder->states, (std::vector<std::int64_t>{DVTTransactionStatePendingProcessOption}));
    ASSERT_EQ(resumedRecorder->processOptionCards.size(), 1u);
    EXPECT_EQ(resumedRecorder->processOptionCards[0]->encode(), card->encode());

    resumed->selectProcessOption(DVTProcessOptionProcess);
    ASSERT_TRUE(waitFor([&] { return resumedRecorder->completions == 1; }));
    EXPECT_EQ(resumedRecorder->record->result(), DVTTransactionResultApproved);
    EXPECT_EQ(resumedRecorder->states, (std::vector<std::int64_t>{3, 4, 5}));
    ASSERT_EQ(server.charges().size(), 1u);
    // 12.34 reaches the server as 1234, in the currency's smallest unit. The sale keeps its first
    // uuid, so the charge can be matched to the sale that was deferred.
    EXPECT_EQ(server.charges()[0].amount, 1234);
    EXPECT_EQ(server.charges()[0].clientUuid, uuid);
}

// Rewrites the archive's root dictionary.
vplatform::Bytes edited(const vplatform::Bytes& archive, const std::function<void(Value&)>& edit) {
    auto root = archive::unarchivedObject(archive, kDeferredArchiveClass);
    // An archive that cannot be opened gives empty bytes. Otherwise the root is packed again under
    // the same class name, so only the edit tells the result from the original.
    if (!root) return {};
    edit(*root);
    return archive::archivedData(kDeferredArchiveClass, *root);
}

TEST_F(DeferTest, ResumptionRefusesWhatIsNotASoundArchiveOrHasNoCredentials) {
    const vplatform::Bytes archive = deferSwipedSale();
    ASSERT_FALSE(archive.empty());
    const auto noCredentials = DVTCredentials::create();

    struct Case {
        const char* name;
        // Optional, so that having no data at all is a different case from having empty data.
        std::optional<vplatform::Bytes> data;
        std::shared_ptr<DVTCredentials> credentials;
    };
    const std::vector<Case> cases = {
        {"no data", std::nullopt, credentials},
        {"not an archive", vplatform::Bytes{'{', '}'}, credentials},
        {"another class", archive::archivedData("DVTAmount", Value::object()), credentials},
        {"no creation date", edited(archive, [](Value& r) { r.erase(kDeferredCreatedAtKey); }), credentials},
        {"state is not a number", edited(archive, [](Value& r) { r[kDeferredStateKey] = "42"; }),
         credentials},
        {"no card under either key",
         edited(archive,
                [](Value& r) {
                    // The card may be stored as current or as pending, so both keys have to go
                    // before the archive counts as having no card.
                    r.erase(kDeferredCardInfoKey);
                    r.erase(kDeferredPendingCardInfoKey);
                }),
         credentials},
        {"tokenization parameters",
         edited(
             archive,
             [](Value& r) {
                 // Both the current and the pending parameters are replaced with a well-formed
                 // object of another class, so the refusal rests on the kind of parameters and not
                 // on damaged data.
                 for (const char* key : {kDeferredTransactionParamsKey, kDeferredPendingTransactionParamsKey})
                     r[key] = Value{{"class", "DVTTokenizationParameters"}, {"root", {{"customerId", "c"}}}};
             }),
         credentials},
        {"credentials never set up", archive, noCredentials},
        {"no credentials", archive, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto watcher = std::make_shared<TransactionRecorder>();
        EXPECT_FALSE(
            DVTTransaction::resumeDeferredTransactionDelegateCredentials(c.data, watcher, c.credentials));
        // A refused resumption must leave the delegate untouched: a null result is all the app
        // gets.
        EXPECT_TRUE(watcher->seen.empty());
    }
    // The sound archive with set-up credentials resumes.
    EXPECT_TRUE(DVTTransaction::resumeDeferredTransactionDelegateCredentials(archive, recorder, credentials));
}

TEST_F(DeferTest, WithoutCredentialsSetUpNowNothingResumes) {
    const vplatform::Bytes archive = deferSwipedSale();
    ASSERT_FALSE(archive.empty());
    // The sale's parameters refer to the credentials too, so both the transaction and the
    // fixture's own reference are dropped. The current credentials are then expected to be null,
    // which means that being current does not keep them alive.
    transaction.reset();
    credentials.reset();  // the app's credentials are gone
    EXPECT_FALSE(DVTCredentials::currentCredentials());
    EXPECT_FALSE(DVTTransaction::resumeDeferredTransactionDelegate(archive, recorder));
}

TEST_F(DeferTest, AStoredErrorIsRestoredAndADeclineThenBuildsTheRecordLocally) {
    auto reader = startWithReader();
    ASSERT_TRUE(reader);
    transaction->beginSaleWithTransactionParameters(saleParameters("6.00"));
    reader->swipePlainCard();
    reader->readerDisconnected();  // stores 1211; a swiped card does not end on it
    ASSERT_EQ(transaction->publicState(), DVTTransactionStatePendingProcessOption);
    transaction->selectProcessOption(DVTProcessOptionDefer);
    ASSERT_TRUE(recorder->deferred);

    auto resumedRecorder = std::make_shared<TransactionRecorder>();
    auto resumed = DVTTransaction::resumeDeferredTransactionDelegate(*recorder->deferred, resumedRecorder);
    ASSERT_TRUE(resumed);
    // The disconnection recorded before the deferral comes back with the archive, and it does not
    // stop the sale from being processed.
    ASSERT_TRUE(resumed->error());
    EXPECT_EQ(resumed->error()->code, kErrorCodeReaderDisconnected);
    server.scriptNextCharge(sim::DravitonServer::Outcome::Decline, "Do not honour");
    resumed->selectProcessOption(DVTProcessOptionProcess);
    ASSERT_TRUE(waitFor([&] { return resumedRecorder->completions == 1; }));
    EXPECT_EQ(resumedRecorder->record->result(), DVTTransactionResultDeclined);
    EXPECT_EQ(resumedRecorder->record->declineMessage(), "Do not honour");
    // The record of the decline is made from the charge's answer, without asking the server for
    // the transaction.
    for (const auto& r : server.requests()) EXPECT_EQ(r.target.find("/v2/transactions/"), std::string::npos);
}

TEST_F(DeferTest, DeferIsRefusedForChipCardsAndEndsAnUnencryptedKeyedCardAsErrored) {
    auto reader = startWithReader();
    ASSERT_TRUE(reader);
    transaction->beginSaleWithTransactionParameters(saleParameters("6.00"));
    reader->cardInserted();
    reader->receivedEmvDataWithTlv(kDipTlv);
    // With a chip card the choice itself is turned down: the app hears an error and no archive is
    // made. The keyed card below ends its sale instead, with a record.
    transaction->selectProcessOption(DVTProcessOptionDefer);
    EXPECT_EQ(recorder->seen.back().error->localizedDescription, "12 - Event not allowed in current state");
    EXPECT_FALSE(recorder->deferred);

    // Keyed without the merchant's key: the card cannot be sealed, so it cannot be deferred either.
    auto keyedRecorder = std::make_shared<TransactionRecorder>();
    transaction.reset();
    auto keyed = DVTTransaction::initWithCardReaderCommunicatorDelegate(communicator, keyedRecorder);
    ASSERT_TRUE(keyed);
    // These credentials are created but never set up, which is what leaves the transaction without
    // a key to seal the card with.
    keyed->beginSaleWithTransactionParameters(DVTTransactionParameters::parametersWithAmountCredentials(
        DVTAmount(vplatform::Decimal::parse("1.00")), DVTCredentials::create()));
    keyed->keyedEntryViewWithZipEnabled(false);
    keyed->didReceiveKeyedEntryEventCardDictionary(DVTKeyedEntryEventCardComplete,
                                                   Value{{"number", "4111111111111111"}, {"cvv", "123"}});
    keyed->useKeyedCardInfo();
    ASSERT_EQ(keyed->internalState(), DVTInternalTransactionStatePendingProcessOptionKeyedUnencrypted);
    keyed->selectProcessOption(DVTProcessOptionDefer);
    // Completion is checked without waiting, since the sale ends inside selectProcessOption.
    ASSERT_EQ(keyedRecorder->completions, 1);
    EXPECT_EQ(keyedRecorder->record->result(), DVTTransactionResultErrored);
    EXPECT_EQ(keyedRecorder->record->error()->code, kErrorCodeDeferred);
    EXPECT_FALSE(keyedRecorder->deferred);
}

}  // namespace
}  // namespace draviton::testing
