#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tillora/pinpad/orvik_transaction.h"

namespace vendamo {
namespace {

std::shared_ptr<CEXIccTag> dataTag(const std::string& tag, const std::string& value) {
    return CEXIccTag::iccTagWithTagValue(tag, value);
}

vplatform::Bytes bytesOf(const std::string& text) { return vplatform::Bytes(text.begin(), text.end()); }

// Records what the transaction's steps ask of the driver.
class RecordingDriver final : public OrvikTransactionDriver {
  public:
    void moveTo(OrvikState state) override { moves.push_back(state); }
    void send(std::shared_ptr<Command> command) override { sent.push_back(std::move(command)); }
    void sendCommandOfType(std::int32_t type) override { commandTypes.push_back(type); }
    void queueAction(std::int32_t actionType) override { actions.push_back(actionType); }
    void dropQueuedCommands() override { ++drops; }
    void show(std::string_view text) override { shown.emplace_back(text); }
    void showContactlessPrompt(std::string_view prompt1, std::string_view prompt2,
                               std::string_view prompt3) override {
        shown.push_back(std::string(prompt1) + "<tap>" + std::string(prompt2) + std::string(prompt3));
    }
    void showIdleText() override { shown.emplace_back("<idle>"); }
    void fail(long code) override { errors.push_back(code); }
    void progress(std::int32_t code) override { steps.push_back(code); }
    OrvikTransactionFields fields() const override { return {}; }
    std::int64_t maximumAmount() const override { return maximum; }
    TransactionCheckList checks() const override { return checkList; }
    void updateChecks(const std::function<void(TransactionCheckList&)>& change) override {
        change(checkList);
    }
    std::int32_t onlineResultOf(Answer answer) const override {
        return answer == Answer::Request ? requestResult : authorisationResult;
    }
    void addErrorsOf(Answer answer) override { errorsTaken.push_back(answer); }
    void clearErrors() override { ++clears; }
    std::int64_t transactionKind() const override { return kind; }
    std::uint64_t cardInterface() const override { return interface; }
    void setCardInterface(std::uint64_t type) override { interface = type; }
    void noteMaskedCard(const OptionalText& pan, const OptionalText& track2) override {
        maskedPan = pan;
        maskedTrack2 = track2;
    }
    void noteMaskedTrack2(const OptionalText& track2) override { maskedTrack2 = track2; }
    void reportCardDetails(const std::optional<OrvikCardDetails>& card) override { reported.push_back(card); }
    bool amountConfirmationAsked() const override { return confirmationAsked; }
    bool gratuityAsked() const override { return gratuity; }
    OrvikFlowSettings flowSettings() const override { return settings; }
    bool cardInDate() override { return inDate; }
    bool answered(Answer answer) const override { return onlineResultOf(answer) != 0; }
    void noteHonourWithId() override { ++honourChecks; }
    bool chipEnabled() const override { return chip; }
    bool stripeEnabled() const override { return stripe; }
    bool contactlessEnabled() const override { return contactless; }
    std::optional<std::int64_t> stripeFloorLimit() const override { return floorLimit; }
    bool padTakesPin() const override { return padPin; }
    bool operatorVerifiedSignature() const override { return signatureVerified; }
    void forgetSignedTransaction() override { ++signedTransactionsForgotten; }

    std::vector<OrvikState> moves;
    std::vector<std::shared_ptr<Command>> sent;
    std::vector<std::int32_t> commandTypes;
    std::vector<std::int32_t> actions;
    int drops = 0;
    std::vector<std::string> shown;
    std::vector<long> errors;
    std::vector<std::int32_t> steps;
    std::int64_t maximum = -1;
    TransactionCheckList checkList;
    std::int32_t requestResult = 0;
    std::int32_t authorisationResult = 0;
    std::vector<Answer> errorsTaken;
    int clears = 0;
    bool chip = false;
    bool stripe = false;
    bool contactless = false;
    std::int64_t kind = 1;
    std::uint64_t interface = 0;
    OptionalText maskedPan;
    OptionalText maskedTrack2;
    std::vector<std::optional<OrvikCardDetails>> reported;
    bool confirmationAsked = false;
    bool gratuity = false;
    OrvikFlowSettings settings;
    bool inDate = true;
    int honourChecks = 0;
    std::optional<std::int64_t> floorLimit;
    bool padPin = false;
    bool signatureVerified = false;
    int signedTransactionsForgotten = 0;
};

TEST(OrvikTransactionTest, ANewTransactionKeepsNothingOfTheLastAndTakesTheNewRequest) {
    RecordingDriver driver;
    OrvikTransaction txn(driver);
    OrvikTransactionRequest first;
    first.amount = 1500;
    first.reference = "first";
    txn.begin(first);
    auto& data = txn.data();
    data.gratuity = 200;
    data.numInsertAttempts = 2;
    data.track2Data["dfae22"] = bytesOf("4761739001010010=2512");
    data.iccTags = {dataTag("0x5f24", "271231")};
    data.fallForwardIccTags = {dataTag("0x9f02", "000000001500")};
    data.track2 = "4761739001010010=2512";
    data.keySerialNumber = "FFFF0001";
    data.transactionState = 1;
    data.currentProcessType = 3;
    data.offlineAuthCode = "Y1";
    data.location = vplatform::location::Location{};
    EXPECT_EQ(txn.totalMinor(), 1700);

    OrvikTransactionRequest second;
    second.amount = 900;
    second.reference = "second";
    txn.begin(second);
    const auto& fresh = txn.data();
    EXPECT_EQ(fresh.gratuity, 0);
    EXPECT_EQ(fresh.numInsertAttempts, 0);
    EXPECT_TRUE(fresh.track2Data.empty());
    EXPECT_TRUE(fresh.iccTags.empty());
    EXPECT_TRUE(fresh.fallForwardIccTags.empty());
    EXPECT_FALSE(fresh.track2);
    EXPECT_FALSE(fresh.keySerialNumber);
    EXPECT_EQ(fresh.transactionState, 0);
    EXPECT_EQ(fresh.currentProcessType, 0u);
    EXPECT_FALSE(fresh.offlineAuthCode);
    EXPECT_FALSE(fresh.location);
    EXPECT_EQ(txn.request().reference, OptionalText("second"));
    EXPECT_EQ(txn.totalMinor(), 900);
    EXPECT_TRUE(txn.maskedStripeTrack2().empty());
}

TEST(OrvikTransactionTest, TheGratuityCountsAgainstTheConfiguredMaximum) {
    RecordingDriver driver;
    OrvikTransaction txn(driver);
    OrvikTransactionRequest request;
    request.amount = 1000;
    txn.begin(request);
    txn.data().gratuity = 100;
    EXPECT_FALSE(txn.exceedsMaximum(-1));  // no maximum
    EXPECT_FALSE(txn.exceedsMaximum(1100));
    EXPECT_TRUE(txn.exceedsMaximum(1099));
}

// The chip's own number and expiry differ from the track 2 equivalent's, so a detail taken from the
// wrong place shows.
TEST(OrvikTransactionTest, TheCardDetailsComeFromWhereTheCardWasRead) {
    RecordingDriver driver;
    OrvikTransaction txn(driver);
    txn.begin({});
    txn.data().iccTags = {dataTag("0xdfae5a", "5413330089020011"),
                          dataTag("0xdfae57", "4761739001010010D25121010000000000"),
                          dataTag("0x5f24", "271231")};
    txn.data().track2Data["dfae22"] = bytesOf("3700000000000002=2406");
    EXPECT_EQ(txn.maskedStripeTrack2(), bytesOf("3700000000000002=2406"));

    struct Case {
        OrvikTransaction::CardSource source;
        const char* what;
        std::string maskedTrack2;
        std::string panStart;
        std::string panEnd;
        std::string expiry;
    };
    const Case cases[] = {
        {OrvikTransaction::CardSource::Chip, "chip", "4761739001010010D25121010000000000", "541333", "0011",
         "271231"},
        {OrvikTransaction::CardSource::ContactlessRead, "contactless read",
         "4761739001010010D25121010000000000", "476173", "0010", "2512"},
        {OrvikTransaction::CardSource::Stripe, "stripe", "3700000000000002=2406", "370000", "0002", "2406"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto card = txn.cardDetails(c.source);
        EXPECT_EQ(card.maskedTrack2, OptionalText(c.maskedTrack2));
        ASSERT_TRUE(card.maskedPan);
        EXPECT_EQ(card.maskedPan->substr(0, 6), c.panStart);
        EXPECT_EQ(card.maskedPan->substr(card.maskedPan->size() - 4), c.panEnd);
        EXPECT_NE(card.maskedPan->find('*'), std::string::npos) << *card.maskedPan;
        EXPECT_EQ(card.expiry, OptionalText(c.expiry));
    }
}

// The operator's verdicts approve the transaction only where they say yes, and lead on as the answer says.
TEST(OrvikTransactionTest, TheOperatorsVerdictsLeadOn) {
    struct Case {
        const char* what;
        void (OrvikTransaction::*step)(OrvikState);
        std::function<void(TransactionCheckList&)> verdict;
        OrvikState next;
        bool approved;
    };
    const Case cases[] = {
        {"id verified", &OrvikTransaction::enterIdVerificationComplete,
         [](TransactionCheckList& c) { c.idVerified = true; }, OrvikStateOnlineConfirmation, true},
        {"id refused", &OrvikTransaction::enterIdVerificationComplete, [](TransactionCheckList&) {},
         OrvikStateOnlineVoid, false},
        {"forced acceptance", &OrvikTransaction::enterForcedAcceptanceComplete,
         [](TransactionCheckList& c) { c.forcedAccepted = true; }, OrvikStateOfflineNotification, true},
        {"no forced acceptance", &OrvikTransaction::enterForcedAcceptanceComplete,
         [](TransactionCheckList&) {}, OrvikStateComplete, false},
        {"deferred authorisation", &OrvikTransaction::enterDeferredAuthorizationComplete,
         [](TransactionCheckList& c) { c.deferredAuthApproved = true; },
         OrvikStateDeferredAuthorizationNotification, false},
        {"no deferred authorisation", &OrvikTransaction::enterDeferredAuthorizationComplete,
         [](TransactionCheckList&) {}, OrvikStateComplete, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingDriver driver;
        c.verdict(driver.checkList);
        OrvikTransaction txn(driver);
        (txn.*c.step)(OrvikStateIdle);
        EXPECT_EQ(driver.moves, std::vector<OrvikState>{c.next});
        EXPECT_EQ(driver.checkList.transactionApproved, c.approved);
    }
}

TEST(OrvikTransactionTest, AGratuityOverTheMaximumTerminatesWith5008) {
    for (const std::int64_t maximum : {std::int64_t{-1}, std::int64_t{1250}, std::int64_t{1249}}) {
        SCOPED_TRACE(maximum);
        RecordingDriver driver;
        driver.maximum = maximum;
        OrvikTransaction txn(driver);
        OrvikTransactionRequest request;
        request.amount = 1000;
        txn.begin(request);
        txn.data().gratuity = 250;
        txn.enterGratuityComplete(OrvikStateGratuityEntry);
        const bool over = maximum == 1249;
        EXPECT_EQ(driver.moves, std::vector<OrvikState>{over ? OrvikStateTerminate : OrvikStateStart});
        EXPECT_EQ(driver.errors, over ? std::vector<long>{5008} : std::vector<long>{});
        EXPECT_EQ(driver.steps, std::vector<std::int32_t>{8031});
    }
}

// After the gateway's answer to a confirmation, void or notification: the record's commit state, whether
// the transaction stands, and the errors of a request stored for later cleared. It was approved before,
// so a step that leaves the approval alone shows.
TEST(OrvikTransactionTest, TheGatewaysLastAnswerSetsTheCommitState) {
    using Answer = OrvikTransactionDriver::Answer;
    struct Case {
        const char* what;
        void (OrvikTransaction::*step)(OrvikState);
        std::int32_t result;  // 0: no answer
        bool stored;          // the request was stored to go later
        std::int32_t commitState;
        bool approved;
        bool cleared;
        std::vector<Answer> errorsTaken;
    };
    const auto conf = &OrvikTransaction::enterOnlineConfComplete;
    const auto referral = &OrvikTransaction::enterVoiceReferralNotificationComplete;
    const auto voided = &OrvikTransaction::enterOnlineVoidComplete;
    const auto notified = &OrvikTransaction::enterOfflineNotificationComplete;
    const auto deferred = &OrvikTransaction::enterDeferredAuthorizationNotificationComplete;
    const Case cases[] = {
        {"confirmation approved", conf, 2, false, 1, true, false, {}},
        {"confirmation stored", conf, 0, true, 1, true, true, {}},
        {"confirmation declined", conf, 1, false, 0, true, false, {}},
        {"referral notification stored", referral, 0, true, 1, true, true, {}},
        {"void approved", voided, 2, false, 2, true, false, {}},
        {"void stored", voided, 0, true, 2, true, true, {}},
        {"void not taken", voided, 0, false, 3, true, false, {}},
        {"notification approved", notified, 2, false, 1, true, false, {Answer::Request}},
        {"notification stored", notified, 0, true, 1, true, true, {Answer::Request}},
        {"notification unanswered", notified, 0, false, 0, false, false, {Answer::Request}},
        {"notification declined", notified, 1, false, 0, true, false, {Answer::Request}},
        {"deferred notification approved", deferred, 2, false, 1, true, true, {Answer::Authorisation}},
        {"deferred notification declined", deferred, 1, false, 0, false, false, {Answer::Authorisation}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingDriver driver;
        driver.requestResult = c.result;
        driver.authorisationResult = 3;  // never the one these steps read
        driver.checkList.offlineRequestStored = c.stored;
        driver.checkList.transactionApproved = true;
        OrvikTransaction txn(driver);
        txn.begin({});
        (txn.*c.step)(OrvikStateIdle);
        EXPECT_EQ(driver.moves, std::vector<OrvikState>{OrvikStateComplete});
        EXPECT_EQ(txn.data().transactionState, c.commitState);
        EXPECT_EQ(driver.checkList.transactionApproved, c.approved);
        EXPECT_EQ(driver.clears > 0, c.cleared);
        EXPECT_EQ(driver.errorsTaken, c.errorsTaken);
    }
}

// A contactless read that asks for the card another way prompts only for what the configuration
// enables, and terminates when it enables nothing of what is asked.
TEST(OrvikTransactionTest, ACardAskedForAnotherWayIsPromptedForAsConfigured) {
    struct Case {
        const char* what;
        void (OrvikTransaction::*step)(OrvikState);
        bool chip;
        bool stripe;
        std::vector<std::string> shown;
        std::vector<long> errors;
    };
    const auto chipOnly = &OrvikTransaction::enterICCRequestedByContactless;
    const auto chipOrStripe = &OrvikTransaction::enterICCOrSwipeRequestedByContactless;
    const std::string insert = "Please Insert Card\n\nPress X to cancel";
    const std::string swipe = "Please Swipe Card\n\n\nPress X to cancel";
    const std::string either = "Please Insert or\nSwipe Card\n\nPress X to cancel";
    const Case cases[] = {
        {"chip asked, chip on", chipOnly, true, true, {insert}, {}},
        {"chip asked, chip off", chipOnly, false, true, {}, {5115}},
        {"either asked, both on", chipOrStripe, true, true, {either}, {}},
        {"either asked, chip on", chipOrStripe, true, false, {insert}, {}},
        {"either asked, stripe on", chipOrStripe, false, true, {swipe}, {}},
        {"either asked, both off", chipOrStripe, false, false, {}, {5114}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingDriver driver;
        driver.chip = c.chip;
        driver.stripe = c.stripe;
        OrvikTransaction txn(driver);
        (txn.*c.step)(OrvikStateStartContactlessTransaction);
        EXPECT_EQ(driver.shown, c.shown);
        EXPECT_EQ(driver.errors, c.errors);
        EXPECT_EQ(driver.moves, c.errors.empty() ? std::vector<OrvikState>{}
                                                 : std::vector<OrvikState>{OrvikStateTerminate});
    }
}

}  // namespace
}  // namespace vendamo
