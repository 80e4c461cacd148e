/*
 * Drives OrvikTransaction one step at a time against a driver that only records, and checks what
 * the step asked for: moves, pad commands, texts, errors, progress and reports. A test sets the
 * driver's answers and check list, usually begins a request, fills the transaction's data, calls
 * one step and compares the recorded lists. Recorded moves are not carried out, so the next
 * state's step does not run and each step is seen alone. Most tests are tables of cases, with a
 * fresh driver and transaction for each row so that nothing carries over.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tillora/common/delegate_callback.h"
#include "tillora/pinpad/orvik_transaction.h"

namespace vendamo {
namespace {

std::shared_ptr<CEXIccTag> dataTag(const std::string& tag, const std::string& value) {
    return CEXIccTag::iccTagWithTagValue(tag, value);
}

// Copies the characters one for one as raw bytes; nothing is parsed as hex, so "37" becomes two
// bytes and not one.
vplatform::Bytes bytesOf(const std::string& text) { return vplatform::Bytes(text.begin(), text.end()); }

// A card read every way at once: the chip's own number and expiry differ from its track 2 equivalent's,
// and the swipe's from both, so a detail taken from the wrong place shows.
void readEveryWay(OrvikTransaction& txn) {
    // The chip's own number ends in 0011 and its track 2 equivalent's in 0010, while the separate
    // expiry tag holds six digits (271231) against the four (2512) after the track's D.
    txn.data().iccTags = {dataTag("0xdfae5a", "5413330089020011"),
                          dataTag("0xdfae57", "4761739001010010D25121010000000000"),
                          dataTag("0x5f24", "271231")};
    // Swipe items are kept in a map under bare lower-case keys, apart from the chip's tags, whose
    // names carry a 0x prefix.
    txn.data().track2Data["dfae22"] = bytesOf("3700000000000002=2406");
}

// Records what the transaction's steps ask of the driver.
class RecordingDriver final : public OrvikTransactionDriver {
  public:
    // Only notes the state. The transaction is not called back to enter it, so a list with one
    // move means the step itself asked for one.
    void moveTo(OrvikState state) override { moves.push_back(state); }
    // Keeps the command alive in the list, so a test can still ask for its type after the step has
    // returned.
    void send(std::shared_ptr<Command> command) override { sent.push_back(std::move(command)); }
    // Commands asked for by type alone are listed apart from the built ones in sent, so a test has
    // to look in the list that matches how the step sent its command.
    void sendCommandOfType(std::int32_t type) override { commandTypes.push_back(type); }
    void queueAction(std::int32_t actionType) override { actions.push_back(actionType); }
    void dropQueuedCommands() override { ++drops; }
    void show(std::string_view text) override { shown.emplace_back(text); }
    void showContactlessPrompt(std::string_view prompt1, std::string_view prompt2,
                               std::string_view prompt3) override {
        // The symbol is drawn between the first and second prompt, so "<tap>" marks that place in
        // the joined text. Where the second prompt ends and the third begins cannot be seen in the
        // result.
        shown.push_back(std::string(prompt1) + "<tap>" + std::string(prompt2) + std::string(prompt3));
    }
    // A marker no real prompt uses, so bringing the idle text back can be told from showing a
    // text.
    void showIdleText() override { shown.emplace_back("<idle>"); }
    // Records the error and moves nothing, so a Terminate found in moves next to an error was
    // asked for by the transaction itself.
    void fail(long code) override { errors.push_back(code); }
    void progress(std::int32_t code) override { steps.push_back(code); }
    OrvikTransactionFields fields() const override { return {}; }
    std::int64_t maximumAmount() const override { return maximum; }
    TransactionCheckList checks() const override { return checkList; }
    // Applies the change at once to the same list checks() copies from, so a step that changes a
    // check and then reads it back sees the new value.
    void updateChecks(const std::function<void(TransactionCheckList&)>& change) override {
        change(checkList);
    }
    // The two answers have separate results, so a step that reads the wrong one gets a different
    // number when a test sets them apart.
    std::int32_t onlineResultOf(Answer answer) const override {
        return answer == Answer::Request ? requestResult : authorisationResult;
    }
    // Notes which answer's errors were taken and in what order; no errors are produced.
    void addErrorsOf(Answer answer) override { errorsTaken.push_back(answer); }
    void clearErrors() override { ++clears; }
    std::int64_t transactionKind() const override { return kind; }
    std::uint64_t cardInterface() const override { return interface; }
    // Overwrites the interface a test set beforehand, so the same field serves as input and, after
    // the step, as result.
    void setCardInterface(std::uint64_t type) override { interface = type; }
    // Replaces both values, even with empty ones, whereas noteMaskedTrack2 leaves the card number
    // as it was.
    void noteMaskedCard(const OptionalText& pan, const OptionalText& track2) override {
        maskedPan = pan;
        maskedTrack2 = track2;
    }
    void noteMaskedTrack2(const OptionalText& track2) override { maskedTrack2 = track2; }
    void reportCardDetails(const OrvikCardDetails& card) override { reported.push_back(card); }
    // Notes only whether the card's tags were wanted. The record handed back is empty, and
    // reportOutcome ignores the one it is given.
    OrvikKeptRecord keepRecord(bool withCardTags) override {
        kept.push_back(withCardTags);
        return {};
    }
    // Copies the checks as they stand at the report, so a later change to the check list does not
    // alter what is compared.
    void reportOutcome(const TransactionCheckList& checks, const OrvikKeptRecord&) override {
        outcomes.push_back(checks);
    }
    void endFailedCardDetailsRead() override { ends.emplace_back("card details failed"); }
    void endWithoutTransaction() override { ends.emplace_back("no transaction"); }
    // Gives the same answer whatever tags are passed; the capabilities field alone decides it.
    bool terminalCapabilitiesKnown(const std::vector<std::shared_ptr<CEXIccTag>>&) const override {
        return capabilities;
    }
    std::shared_ptr<CurrencyImpl> configuredCurrency() const override { return currency; }
    OptionalText approvedAmount() const override { return amountApproved; }
    bool amountConfirmationAsked() const override { return confirmationAsked; }
    bool gratuityAsked() const override { return gratuity; }
    OrvikFlowSettings flowSettings() const override { return settings; }
    bool cardInDate() override { return inDate; }
    // Derived from the same results as onlineResultOf, so the two cannot disagree: 0 is no answer,
    // while a decline (1) still counts as answered.
    bool answered(Answer answer) const override { return onlineResultOf(answer) != 0; }
    void noteHonourWithId() override { ++honourChecks; }
    bool chipEnabled() const override { return chip; }
    bool stripeEnabled() const override { return stripe; }
    bool contactlessEnabled() const override { return contactless; }
    std::optional<std::int64_t> stripeFloorLimit() const override { return floorLimit; }
    bool padTakesPin() const override { return padPin; }
    bool operatorVerifiedSignature() const override { return signatureVerified; }
    void forgetSignedTransaction() override { ++signedTransactionsForgotten; }

    // Each list keeps the order of its own calls, but nothing records the order between lists,
    // such as whether a prompt came before a move.
    std::vector<OrvikState> moves;
    std::vector<std::shared_ptr<Command>> sent;
    std::vector<std::int32_t> commandTypes;
    std::vector<std::int32_t> actions;
    int drops = 0;
    std::vector<std::string> shown;
    std::vector<long> errors;
    std::vector<std::int32_t> steps;
    // A maximum of -1 means that none is configured, so tests that don't set it run without a
    // limit.
    std::int64_t maximum = -1;
    TransactionCheckList checkList;
    // In the tables below 0 is no answer, 1 declined, 2 approved and 3 partially approved. The
    // default is therefore a gateway that did not answer.
    std::int32_t requestResult = 0;
    std::int32_t authorisationResult = 0;
    std::vector<Answer> errorsTaken;
    int clears = 0;
    bool chip = false;
    bool stripe = false;
    bool contactless = false;
    // The cases below use 0 for a card-details read, 1 for a sale and 2 for a refund.
    std::int64_t kind = 1;
    // The cases below use 0 for not yet known, 1 for a chip, 2 for a stripe, and 3 and 4 for the
    // two contactless reader modes.
    std::uint64_t interface = 0;
    OptionalText maskedPan;
    OptionalText maskedTrack2;
    std::vector<OrvikCardDetails> reported;
    std::vector<bool> kept;  // with the card's tags or not
    std::vector<TransactionCheckList> outcomes;
    std::vector<std::string> ends;
    // True by default, so that a card template is taken unless a test withholds the capabilities.
    bool capabilities = true;
    std::shared_ptr<CurrencyImpl> currency;
    OptionalText amountApproved;
    bool confirmationAsked = false;
    bool gratuity = false;
    OrvikFlowSettings settings;
    bool inDate = true;
    int honourChecks = 0;
    // Without a value it stands for a missing stripe configuration, which is not the same as a
    // limit of zero.
    std::optional<std::int64_t> floorLimit;
    bool padPin = false;
    bool signatureVerified = false;
    int signedTransactionsForgotten = 0;
};

// Both requests go through one transaction object, so it is begin() that has to clear the data,
// not construction. Each field checked afterwards was first given a value that differs from its
// empty one.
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
    // The total is the request's amount and the gratuity together: 1500 + 200 = 1700.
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
    // The second total is the bare 900, so the first request's 200 of gratuity was not carried
    // into it.
    EXPECT_EQ(txn.totalMinor(), 900);
    // This track is looked up in track2Data, so it comes back empty once that map has been
    // cleared.
    EXPECT_TRUE(txn.maskedStripeTrack2().empty());
}

// The total is 1000 + 100 = 1100. A maximum of exactly 1100 is still kept and 1099 is exceeded, so
// the limit is inclusive and the gratuity is part of what it limits.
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

TEST(OrvikTransactionTest, TheCardDetailsComeFromWhereTheCardWasRead) {
    RecordingDriver driver;
    OrvikTransaction txn(driver);
    txn.begin({});
    readEveryWay(txn);
    // The swipe's track is returned byte for byte as the pad gave it, even though the chip's tags
    // are present too.
    EXPECT_EQ(txn.maskedStripeTrack2(), bytesOf("3700000000000002=2406"));

    struct Case {
        OrvikTransaction::CardSource source;
        const char* what;
        std::string maskedTrack2;
        std::string panStart;
        std::string panEnd;
        std::string expiry;
    };
    // The chip row takes number and expiry from their own tags but its track from the track 2
    // equivalent. The contactless row cuts both out of that track: the digits before D end in
    // 0010, and the four after it are 2512. The stripe row does the same with its own track, where
    // the separator is an equals sign.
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
        // Stops before the number is dereferenced below, since an empty optional would end the
        // whole run instead of failing this case.
        ASSERT_TRUE(card.maskedPan);
        // Only the first six and last four digits are compared, so the number of mask characters
        // in between is left open.
        EXPECT_EQ(card.maskedPan->substr(0, 6), c.panStart);
        EXPECT_EQ(card.maskedPan->substr(card.maskedPan->size() - 4), c.panEnd);
        // The two checks above would also pass for an unmasked number; a star has to be there as
        // well.
        EXPECT_NE(card.maskedPan->find('*'), std::string::npos) << *card.maskedPan;
        EXPECT_EQ(card.expiry, OptionalText(c.expiry));
    }
}

// The operator's verdicts approve the transaction only where they say yes, and lead on as the answer says.
TEST(OrvikTransactionTest, TheOperatorsVerdictsLeadOn) {
    // The step is a pointer to a member function, so one loop can run three different steps. The
    // verdict is a function that sets up the check list as the operator's answer would.
    struct Case {
        const char* what;
        void (OrvikTransaction::*step)(OrvikState);
        std::function<void(TransactionCheckList&)> verdict;
        OrvikState next;
        bool approved;
    };
    // A deferred authorisation leads on to its own notification but leaves transactionApproved
    // false at this step, unlike a verified id or a forced acceptance. A refused id is voided,
    // while the other two refusals simply complete.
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
        // The verdict is set before the step runs. transactionApproved starts false, so a true
        // found afterwards was set by the step.
        c.verdict(driver.checkList);
        OrvikTransaction txn(driver);
        (txn.*c.step)(OrvikStateIdle);
        EXPECT_EQ(driver.moves, std::vector<OrvikState>{c.next});
        EXPECT_EQ(driver.checkList.transactionApproved, c.approved);
    }
}

// The total is 1000 + 250 = 1250, tried without a maximum, against a maximum just reached and
// against one exceeded by 1. Only the last, 1249, ends the transaction.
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
        // A gratuity within the limit leads back to Start and not on to the card.
        EXPECT_EQ(driver.moves, std::vector<OrvikState>{over ? OrvikStateTerminate : OrvikStateStart});
        EXPECT_EQ(driver.errors, over ? std::vector<long>{5008} : std::vector<long>{});
        // The progress code is the same in all three runs, so it is reported whether or not the
        // maximum is exceeded.
        EXPECT_EQ(driver.steps, std::vector<std::int32_t>{8031});
    }
}

// After the gateway's answer to a confirmation, void or notification: the record's commit state, whether
// the transaction stands, and the errors of a request stored for later cleared. It was approved before,
// so a step that leaves the approval alone shows.
TEST(OrvikTransactionTest, TheGatewaysLastAnswerSetsTheCommitState) {
    using Answer = OrvikTransactionDriver::Answer;
    // The result and the stored flag are separate inputs: a request stored for later has no answer
    // yet (result 0) but is still treated as taken.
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
    // Naming the member pointers here keeps each row below to one line; all five steps share one
    // signature.
    const auto conf = &OrvikTransaction::enterOnlineConfComplete;
    const auto referral = &OrvikTransaction::enterVoiceReferralNotificationComplete;
    const auto voided = &OrvikTransaction::enterOnlineVoidComplete;
    const auto notified = &OrvikTransaction::enterOfflineNotificationComplete;
    const auto deferred = &OrvikTransaction::enterDeferredAuthorizationNotificationComplete;
    // Confirmations and notifications commit as 1 when approved or stored and as 0 otherwise; a
    // void commits as 2 when approved or stored and as 3 when it was not taken. The approval is
    // lost in two rows only, the unanswered notification and the declined deferred one. The
    // deferred notification also clears errors when it is approved outright, without having been
    // stored.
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
        // A new transaction starts with commit state 0, so the rows that expect 0 also cover a
        // step that leaves the state untouched.
        txn.begin({});
        (txn.*c.step)(OrvikStateIdle);
        EXPECT_EQ(driver.moves, std::vector<OrvikState>{OrvikStateComplete});
        EXPECT_EQ(txn.data().transactionState, c.commitState);
        EXPECT_EQ(driver.checkList.transactionApproved, c.approved);
        // Asks only whether the errors were cleared, not how many times.
        EXPECT_EQ(driver.clears > 0, c.cleared);
        EXPECT_EQ(driver.errorsTaken, c.errorsTaken);
    }
}

// A contactless read that asks for the card another way prompts only for what the configuration
// enables, and terminates when it enables nothing of what is asked.
TEST(OrvikTransactionTest, ACardAskedForAnotherWayIsPromptedForAsConfigured) {
    // When errors is empty the row expects a prompt and no move; otherwise it expects no prompt,
    // that error and a move to Terminate.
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
    // The prompts are compared character for character, line breaks included, and their number
    // differs: two before the last line of the insert prompt, three in the swipe prompt.
    const std::string insert = "Please Insert Card\n\nPress X to cancel";
    const std::string swipe = "Please Swipe Card\n\n\nPress X to cancel";
    const std::string either = "Please Insert or\nSwipe Card\n\nPress X to cancel";
    // In the first row the stripe is enabled too but not offered, because the contactless read
    // asked for the chip alone. The error tells the two requests apart: 5115 when only a chip
    // would do, 5114 when either would.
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
        // After a prompt the step makes no move, so the machine stays where it is until the card
        // comes.
        EXPECT_EQ(driver.moves, c.errors.empty() ? std::vector<OrvikState>{}
                                                 : std::vector<OrvikState>{OrvikStateTerminate});
    }
}

// A sale or a card-details read resets the pad and asks for the card by every interface enabled, the
// contactless symbol in the prompt when the pad reads taps; with none enabled it ends (5110). A sale
// whose gratuity is asked for confirms the amount before any card is asked for.
TEST(OrvikTransactionTest, TheCardIsAskedForByEveryInterfaceEnabled) {
    // The order counts, since whole lists are compared: the reset goes first, then the two status
    // requests.
    const std::vector<std::int32_t> reset{CommandTypeResetDevice, CommandTypeKeyboardStatus,
                                          CommandTypeCardStatus};
    struct Case {
        const char* what;
        bool chip;
        bool stripe;
        bool contactless;
        std::vector<std::string> shown;
    };
    // The eight rows are all the combinations of three switches. With taps on, the prompt goes
    // through showContactlessPrompt, and "<tap>" shows where the symbol falls: "Please Insert
    // Card\nPress " comes before it and " for " follows. Chip and stripe together then use a
    // shorter wording on one line to leave room for the tap's line.
    const Case cases[] = {
        {"every interface",
         true,
         true,
         true,
         {"Insert or Swipe Card\nPress <tap> for \n\nPress X to cancel"}},
        {"chip and taps", true, false, true, {"Please Insert Card\nPress <tap> for \n\nPress X to cancel"}},
        {"stripe and taps", false, true, true, {"Please Swipe Card\nPress <tap> for \n\nPress X to cancel"}},
        {"taps alone", false, false, true, {"Press <tap> for \n\n\nPress X to cancel"}},
        {"chip and stripe", true, true, false, {"Please Insert or\nSwipe Card\n\nPress X to cancel"}},
        {"chip alone", true, false, false, {"Please Insert Card\n\nPress X to cancel"}},
        {"stripe alone", false, true, false, {"Please Swipe Card\n\n\nPress X to cancel"}},
        {"nothing", false, false, false, {}},
    };
    // A sale and a card-details read differ here only in the progress they report first, so both
    // run through the same eight rows.
    struct Start {
        const char* what;
        void (OrvikTransaction::*step)(OrvikState);
        std::int32_t progress;
    };
    const Start starts[] = {
        {"sale", &OrvikTransaction::enterStart, StartingTransaction},
        {"card details", &OrvikTransaction::enterGetCardDetails, ProcessGetCardDetailsStarted}};
    for (const auto& start : starts) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(start.what) + ", " + c.what);
            RecordingDriver driver;
            driver.chip = c.chip;
            driver.stripe = c.stripe;
            driver.contactless = c.contactless;
            OrvikTransaction txn(driver);
            (txn.*start.step)(OrvikStateIdle);
            // The reset is sent even when no interface is enabled, so that check does not hold it
            // back.
            EXPECT_EQ(driver.commandTypes, reset);
            EXPECT_EQ(driver.shown, c.shown);
            // An empty shown list marks the row with nothing enabled; the expected error, move and
            // progress all follow from it.
            const bool none = c.shown.empty();
            EXPECT_EQ(driver.errors, none ? std::vector<long>{5110} : std::vector<long>{});
            EXPECT_EQ(driver.moves,
                      none ? std::vector<OrvikState>{OrvikStateTerminate} : std::vector<OrvikState>{});
            // CardEntryPrompted is reported only once a prompt was shown, so the row with nothing
            // enabled stops after the starting progress.
            const std::vector<std::int32_t> prompted{start.progress, CardEntryPrompted};
            EXPECT_EQ(driver.steps, none ? std::vector<std::int32_t>{start.progress} : prompted);
        }
    }

    RecordingDriver driver;
    // The chip is enabled so that the missing prompt below is due to the gratuity and not to a
    // lack of interfaces, which would end in 5110.
    driver.chip = true;
    driver.gratuity = true;
    OrvikTransaction txn(driver);
    txn.enterStart(OrvikStateIdle);
    EXPECT_EQ(driver.commandTypes, reset);
    EXPECT_TRUE(driver.shown.empty());
    EXPECT_EQ(driver.moves, std::vector<OrvikState>{OrvikStateAmountConfirmation});
    // Without CardEntryPrompted the host is not told to expect a card while the amount is still
    // being confirmed.
    EXPECT_EQ(driver.steps, std::vector<std::int32_t>{StartingTransaction});
}

// A chip card inserted confirms the amount first only for a sale or refund whose rules ask it, once the
// card's interface is known.
TEST(OrvikTransactionTest, AnInsertedChipConfirmsTheAmountOnlyWhereTheRulesAskIt) {
    struct Case {
        const char* what;
        std::int64_t kind;
        std::uint64_t interface;
        bool asked;
        OrvikState next;
    };
    // The first two rows meet every condition. Each of the others breaks just one of them, the
    // rule, the kind or the interface, and goes straight to EmvStart. Interfaces 0 and 5 lie on
    // either side of the known ones, 1 to 4.
    const Case cases[] = {
        {"sale, asked", 1, 1, true, OrvikStateAmountConfirmation},
        {"refund, asked", 2, 1, true, OrvikStateAmountConfirmation},
        {"sale, not asked", 1, 1, false, OrvikStateEmvStart},
        {"card details, asked", 0, 1, true, OrvikStateEmvStart},
        {"no interface yet, asked", 1, 0, true, OrvikStateEmvStart},
        {"an interface past the contactless ones, asked", 1, 5, true, OrvikStateEmvStart},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingDriver driver;
        driver.kind = c.kind;
        driver.interface = c.interface;
        driver.confirmationAsked = c.asked;
        OrvikTransaction txn(driver);
        txn.enterEmvCardInserted(OrvikStateStart);
        EXPECT_EQ(driver.steps, std::vector<std::int32_t>{SmartcardInserted});
        EXPECT_EQ(driver.moves, std::vector<OrvikState>{c.next});
    }
}

// A swiped card's encrypted track and key serial number are taken as hex, its masked track noted; a swipe
// without one of the three ends the transaction (5011). Otherwise a card-details read completes, and a
// sale confirms its amount or chooses the account as configured before going online.
TEST(OrvikTransactionTest, ASwipedCardIsTakenWholeOrEndsTheTransaction) {
    // The pad has already masked this track, and it is expected at the driver unchanged.
    const std::string masked = "476173******0119=4912";
    // The first bytes, 0x01 and 0x0A, are below 0x10, so a hex conversion that dropped leading
    // zeros would give 1AB and not 01AB.
    const std::map<std::string, vplatform::Bytes> whole{
        {"dfae02", {0x01, 0xAB}}, {"dfae03", {0x0A, 0x0B}}, {"dfae22", bytesOf(masked)}};
    // The items named in missing are erased from an otherwise complete swipe, and setUp changes
    // the driver before the transaction is created.
    struct Case {
        const char* what;
        std::vector<std::string> missing;
        std::function<void(RecordingDriver&)> setUp;
        OrvikState next;
    };
    // The first three rows each lack one item, so each of the three is shown to be required on its
    // own. The later rows are whole swipes with at most one setting on, so the next state comes
    // from that setting alone.
    const Case cases[] = {
        {"no encrypted track", {"dfae02"}, [](RecordingDriver&) {}, OrvikStateTerminate},
        {"no key serial number", {"dfae03"}, [](RecordingDriver&) {}, OrvikStateTerminate},
        {"no masked track", {"dfae22"}, [](RecordingDriver&) {}, OrvikStateTerminate},
        {"card details",
         {},
         [](RecordingDriver& d) { d.checkList.isGetCardDetails = true; },
         OrvikStateGetCardDetailsComplete},
        {"amount confirmation asked",
         {},
         [](RecordingDriver& d) { d.confirmationAsked = true; },
         OrvikStateAmountConfirmation},
        {"credit or debit offered",
         {},
         [](RecordingDriver& d) { d.settings.magstripeCreditOrDebit = true; },
         OrvikStateCreditOrDebitSelection},
        {"straight online", {}, [](RecordingDriver&) {}, OrvikStateOnlineAuthorisation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingDriver driver;
        c.setUp(driver);
        OrvikTransaction txn(driver);
        txn.begin({});
        // Assigns a copy, so erasing an item for one row leaves the complete set intact for the
        // next.
        txn.data().track2Data = whole;
        for (const auto& key : c.missing) txn.data().track2Data.erase(key);
        txn.enterCardInsertedSwiped(OrvikStateStart);
        // The interface and the CardSwiped progress are expected in every row, so a swipe is noted
        // as one even when its items turn out to be incomplete.
        EXPECT_EQ(driver.interface, 2u);
        EXPECT_EQ(driver.steps, std::vector<std::int32_t>{CardSwiped});
        EXPECT_EQ(driver.moves, std::vector<OrvikState>{c.next});
        const bool ended = !c.missing.empty();
        EXPECT_EQ(driver.errors, ended ? std::vector<long>{5011} : std::vector<long>{});
        // The conversions below are expected only of a whole swipe; one that ended in 5011 is not
        // checked for what it kept.
        if (ended) continue;
        // The bytes 0x01 0xAB become "01AB": two upper-case digits a byte, without a prefix.
        EXPECT_EQ(txn.data().track2, OptionalText("01AB"));
        EXPECT_EQ(txn.data().keySerialNumber, OptionalText("0A0B"));
        // The masked track is noted as plain text and not as hex, because its bytes are already
        // characters.
        EXPECT_EQ(driver.maskedTrack2, OptionalText(masked));
    }
}

// The card-details read reports the card from where it was read, its track 2 masked again for the host,
// clears the pad's text and aborts the pad's transaction.
TEST(OrvikTransactionTest, TheCardDetailsReadReportsTheCardFromWhereItWasRead) {
    // The state the read came from is the only thing that tells where the card was read, since
    // readEveryWay fills in all the sources in each row.
    struct Case {
        OrvikState previous;
        std::string panStart;
        std::string expiry;
    };
    // From CardInsertedSwiped the swipe's track is used, from the contactless start the chip's
    // track 2 equivalent, and from the plain start the chip's own number and expiry tags.
    const Case cases[] = {
        {OrvikStateCardInsertedSwiped, "370000", "2406"},
        {OrvikStateGetCardDetailsContactlessStart, "476173", "2512"},
        {OrvikStateGetCardDetailsStart, "541333", "271231"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.previous);
        RecordingDriver driver;
        OrvikTransaction txn(driver);
        txn.begin({});
        readEveryWay(txn);
        txn.enterGetCardDetailsComplete(c.previous);
        EXPECT_EQ(driver.steps, std::vector<std::int32_t>{ProcessGetCardDetailsCompleted});
        // Stops here if nothing was reported, since the reference taken below would otherwise
        // point past the end of an empty list.
        ASSERT_EQ(driver.reported.size(), 1u);
        const auto& card = driver.reported[0];
        ASSERT_TRUE(card.maskedPan);
        EXPECT_EQ(card.maskedPan->substr(0, 6), c.panStart);
        // The card number, unlike the track, is the same for the host and the driver.
        EXPECT_EQ(driver.maskedPan, card.maskedPan);
        EXPECT_EQ(card.expiry, OptionalText(c.expiry));
        // The host gets the track masked again; the driver keeps the pad's.
        ASSERT_TRUE(card.maskedTrack2 && driver.maskedTrack2);
        EXPECT_NE(card.maskedTrack2, driver.maskedTrack2);
        // The six characters after the first six are the ones masking has to hide. For
        // 4761739001010010 they are 900101, and they must not appear anywhere in the host's track.
        EXPECT_EQ(card.maskedTrack2->find(driver.maskedTrack2->substr(6, 6)), std::string::npos)
            << *card.maskedTrack2;
        // Showing an empty text is how the pad's display is cleared; the idle text is not asked
        // for here.
        EXPECT_EQ(driver.shown, std::vector<std::string>{""});
        ASSERT_EQ(driver.sent.size(), 1u);
        // The abort is a built command, so it is found in sent and not in commandTypes.
        EXPECT_EQ(driver.sent[0]->commandType(), CommandTypeAbort);
    }
}

// The authorisation's answer: a chip card or a tap goes back to the pad, except a contactless MasterCard
// or Maestro refund the pad declined, which the gateway's answer decides; a stripe card is decided by the
// gateway's answer and, without one, the floor limit. The honour-with-ID check and the answer's errors are
// taken every time.
TEST(OrvikTransactionTest, TheAuthorisationsAnswerLeadsOnByTheCardsInterface) {
    // The leading digits of an application identifier name the card scheme: A000000004 is
    // MasterCard and A000000003 is Visa.
    const auto mastercard = dataTag("0x4f", "A0000000041010");
    const auto visa = dataTag("0x4f", "A0000000031010");
    struct Case {
        const char* what;
        std::uint64_t interface;
        std::int64_t kind;
        std::uint64_t processType;
        std::shared_ptr<CEXIccTag> aid;
        std::optional<std::int64_t> floorLimit;
        std::vector<std::int32_t> commands;
        std::vector<OrvikState> moves;
    };
    // A decision without the pad takes four things together: interface 3, a refund (kind 2), a
    // MasterCard identifier and process type 3, the card's decline. The tap rows that change one
    // of them go back to the pad with ContinueTransaction and make no move. The authorisation
    // result stays 0 throughout, so for the stripe rows only the floor limit is left to decide.
    const Case cases[] = {
        {"chip", 1, 1, 3, mastercard, 5000, {CommandTypeContinueTransaction}, {}},
        {"tap, second reader mode", 4, 2, 3, mastercard, 5000, {CommandTypeContinueTransaction}, {}},
        {"tap, MasterCard sale", 3, 1, 3, mastercard, 5000, {CommandTypeContinueTransaction}, {}},
        {"tap, Visa refund", 3, 2, 3, visa, 5000, {CommandTypeContinueTransaction}, {}},
        {"tap, MasterCard refund the card approved",
         3,
         2,
         2,
         mastercard,
         5000,
         {CommandTypeContinueTransaction},
         {}},
        // Declined on the card and unanswered, without offline authorisations: declined.
        {"tap, MasterCard refund the card declined", 3, 2, 3, mastercard, 5000, {}, {OrvikStateComplete}},
        {"stripe under the floor limit", 2, 1, 0, nullptr, 5000, {}, {OrvikStateOfflineNotification}},
        {"stripe over the floor limit", 2, 1, 0, nullptr, 1000, {}, {OrvikStateComplete}},
        {"stripe without a configuration", 2, 1, 0, nullptr, std::nullopt, {}, {OrvikStateComplete}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingDriver driver;
        driver.interface = c.interface;
        driver.kind = c.kind;
        driver.floorLimit = c.floorLimit;
        // Offline authorisations are on for the stripe rows alone. The declined tap therefore
        // completes even though its floor limit of 5000 is well above the total.
        driver.settings.offlineAuths = c.interface == 2;
        driver.settings.offlineProcessing = true;
        OrvikTransaction txn(driver);
        OrvikTransactionRequest request;
        request.amount = 1500;
        txn.begin(request);
        txn.data().gratuity = 100;  // 1,600 in all: over a limit of 1,000
        txn.data().currentProcessType = c.processType;
        // The stripe rows have no identifier, and their tags stay an empty list instead of holding
        // a null entry.
        if (c.aid) txn.data().iccTags = {c.aid};
        // With 1,600 in all, a limit of 5000 leads to the offline notification and a limit of 1000
        // to completion. Without a limit the transaction completes as well.
        txn.enterOnlineAuthComplete(OrvikStateOnlineAuthorisation);
        EXPECT_TRUE(driver.checkList.onlineAuthCompleted);
        EXPECT_EQ(driver.honourChecks, 1);
        EXPECT_EQ(driver.errorsTaken,
                  std::vector<OrvikTransactionDriver::Answer>{OrvikTransactionDriver::Answer::Authorisation});
        // A row expects either a command to the pad or a move, not both: after ContinueTransaction
        // it is the pad's answer that leads on.
        EXPECT_EQ(driver.commandTypes, c.commands);
        EXPECT_EQ(driver.moves, c.moves);
    }
}

// Before a tap goes online it is given zero-filled CVM results when the card gave none; a chip card, a
// tap without tags and a tap with its own results (in either case) are left alone.
TEST(OrvikTransactionTest, ATapWithoutCvmResultsGoesOnlineWithZeroFilledOnes) {
    // One more tag after the step than before means the results were added; an equal count means
    // the tags were left alone.
    struct Case {
        const char* what;
        std::uint64_t interface;
        std::vector<std::shared_ptr<CEXIccTag>> tags;
        std::size_t tagsAfter;
    };
    // The fourth row shows that an empty tag list stays empty and is not given a lone CVM tag.
    const Case cases[] = {
        {"tap", 3, {dataTag("0x5f24", "271231")}, 2},
        {"tap, second reader mode", 4, {dataTag("0x5f24", "271231")}, 2},
        {"tap with results", 3, {dataTag("0x9f34", "1f0302")}, 1},
        {"tap without tags", 3, {}, 0},
        {"chip", 1, {dataTag("0x5f24", "271231")}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingDriver driver;
        driver.interface = c.interface;
        OrvikTransaction txn(driver);
        txn.begin({});
        txn.data().iccTags = c.tags;
        txn.enterOnlineAuthorisation(OrvikStateEmvStart);
        ASSERT_EQ(txn.data().iccTags.size(), c.tagsAfter);
        // Only the rows that grew have a new last tag to look at; the tap without tags must not
        // reach back(), which needs a non-empty list.
        if (c.tagsAfter > c.tags.size()) {
            // The tag is appended at the end and named in upper case, X included. The card's own
            // is written 0x9f34, so the search for existing results has to ignore case, or that
            // row would end up with two.
            EXPECT_EQ(txn.data().iccTags.back()->tag(), OptionalText("0X9F34"));
            // Six hex digits are the three bytes CVM results take, the same length as the card's
            // own 1f0302.
            EXPECT_EQ(txn.data().iccTags.back()->value(), OptionalText("000000"));
        }
        // The text and the queued authorisation are expected in every row, whether or not a tag
        // was added.
        EXPECT_EQ(driver.shown, std::vector<std::string>{"Processing\ntransaction.\n\nPlease wait..."});
        EXPECT_EQ(driver.actions, std::vector<std::int32_t>{ActionTypeOnlineAuthorisation});
    }
}

// The end of a card-details read asks a chip card out, or brings the idle text back; a declined tap's
// tags given up on are the transaction's again, and it completes declined.
TEST(OrvikTransactionTest, EventStepsEndTheReadOrTheFallForward) {
    // One chip, one stripe and one contactless interface: only the chip card is still in the
    // reader and has to be asked out.
    for (const std::uint64_t interface : {1u, 2u, 3u}) {
        SCOPED_TRACE(interface);
        RecordingDriver driver;
        driver.interface = interface;
        OrvikTransaction txn(driver);
        OrvikEventStep step;
        step.prompt = OrvikEventStep::Prompt::CardDetailsDone;
        step.next = OrvikStateIdle;
        txn.applyEventStep(step);
        EXPECT_EQ(driver.shown, std::vector<std::string>{interface == 1 ? "Please Remove Card" : "<idle>"});
        // The step's own next state is followed for all three interfaces; only the text differs.
        EXPECT_EQ(driver.moves, std::vector<OrvikState>{OrvikStateIdle});
    }

    RecordingDriver driver;
    // Approved beforehand, so that the false expected at the end has to come from giving up the
    // fall-forward.
    driver.checkList.transactionApproved = true;
    OrvikTransaction txn(driver);
    txn.begin({});
    // One tag is set aside and two are current. A count of one afterwards shows that the tags set
    // aside replace the current ones and are not added to them.
    txn.data().fallForwardIccTags = {dataTag("0x9f27", "00")};
    txn.data().iccTags = {dataTag("0x5f24", "271231"), dataTag("0x5f25", "200101")};
    OrvikEventStep step;
    step.abandonFallForward = true;
    step.error = 5001;  // an abandoned fall-forward takes nothing else of the step
    step.next = OrvikStateTerminate;
    txn.applyEventStep(step);
    ASSERT_EQ(txn.data().iccTags.size(), 1u);
    EXPECT_EQ(txn.data().iccTags[0]->tag(), OptionalText("0x9f27"));
    EXPECT_FALSE(driver.checkList.transactionApproved);
    EXPECT_TRUE(driver.errors.empty());
    // The move is to Complete, not to the Terminate the step names, so the declined tap still goes
    // through the completion.
    EXPECT_EQ(driver.moves, std::vector<OrvikState>{OrvikStateComplete});
}

// A terminate ends a card-details read or a transaction without a card at once, and completes, declined,
// one whose card was read (chip tags or a swipe's items).
TEST(OrvikTransactionTest, ATerminateEndsAtOnceOnlyWhenNoCardWasRead) {
    // The two lists are alternatives: a row either ends at once through the driver or moves on to
    // Complete.
    struct Case {
        const char* what;
        bool cardDetails;
        bool tags;
        bool swipe;
        std::vector<std::string> ends;
        std::vector<OrvikState> moves;
    };
    // The first row has chip tags as well, so a card-details read ends at once even when a card
    // was read. For a transaction, chip tags or a single swipe item are enough to count as a read
    // card.
    const Case cases[] = {
        {"card-details read", true, true, false, {"card details failed"}, {}},
        {"no card read", false, false, false, {"no transaction"}, {}},
        {"chip read", false, true, false, {}, {OrvikStateComplete}},
        {"stripe read", false, false, true, {}, {OrvikStateComplete}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingDriver driver;
        driver.checkList.isGetCardDetails = c.cardDetails;
        driver.checkList.transactionApproved = true;
        OrvikTransaction txn(driver);
        txn.begin({});
        if (c.tags) txn.data().iccTags = {dataTag("0x5f24", "271231")};
        if (c.swipe) txn.data().track2Data["dfae22"] = bytesOf("3700000000000002=2406");
        txn.enterTerminate(OrvikStateEmvStart);
        // Queued commands are dropped once in every row, so nothing still waiting is sent to the
        // pad after the termination.
        EXPECT_EQ(driver.drops, 1);
        EXPECT_EQ(driver.shown, std::vector<std::string>{"Transaction\nTerminated"});
        EXPECT_EQ(driver.ends, c.ends);
        EXPECT_EQ(driver.moves, c.moves);
        // Approved was set to true beforehand. The rows that end at once leave it so, and those
        // that complete turn it to false, so this one comparison covers both.
        EXPECT_EQ(driver.checkList.transactionApproved, !c.ends.empty());
    }
}

// The completion shows the outcome (a partial approval's amount in the transaction's currency, a tap's
// balance in the configuration's), keeps the record with the card's tags for a chip or a tap and lets
// them go, and tells the host once the machine is idle.
TEST(OrvikTransactionTest, TheCompletionShowsKeepsAndReportsTheOutcome) {
    // The two currencies differ in symbol and in decimals, so an amount shown in the wrong one is
    // noticed: 500 minor units are 500 in yen but would be 5.00 in pounds.
    const auto pounds = std::make_shared<CurrencyImpl>("826", "GBP", 2, "\xC2\xA3");
    const auto yen = std::make_shared<CurrencyImpl>("392", "JPY", 0, "\xC2\xA5");
    const auto visa = dataTag("0x4f", "A0000000031010");
    // The balance is twelve digits of minor units, so 000000001200 with two decimals is shown as
    // 12.00.
    const auto balance = dataTag("0x9f5d", "000000001200");
    struct Case {
        const char* what;
        std::uint64_t interface;
        std::int32_t result;
        bool approved;
        bool cardInserted;
        std::string shown;
        bool withTags;
    };
    // The literals with a currency symbol are split in two because a hex escape takes in all the
    // hex digits that follow it; written in one piece, \xA5500 would be read as a single number
    // too large for a character. The first row alone has a card inserted and so asks for its
    // removal.
    const Case cases[] = {
        {"chip approved", 1, 2, true, true, "Transaction Approved\n\n\nPlease Remove Card", true},
        {"chip partially approved", 1, 3, true, false,
         "Partial Approval\n\xC2\xA5"
         "500",
         true},
        {"tap approved with a balance", 3, 2, true, false,
         "Transaction Approved\nBalance: \xC2\xA3"
         "12.00",
         true},
        {"tap declined with a balance", 4, 1, false, false, "Transaction Declined\nBalance: 12.00", true},
        {"stripe declined", 2, 1, false, false, "Transaction Declined", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingDriver driver;
        driver.interface = c.interface;
        driver.authorisationResult = c.result;
        driver.amountApproved = "000000000500";
        driver.currency = pounds;
        driver.checkList.transactionApproved = c.approved;
        driver.checkList.cardInserted = c.cardInserted;
        OrvikTransaction txn(driver);
        OrvikTransactionRequest request;
        request.amount = 1000;
        // The request is in yen and the configuration in pounds. The partial approval is expected
        // in the first and the balance in the second.
        request.currency = yen;
        txn.begin(request);
        // Every row gets the balance tag, so its absence from the chip and stripe texts shows that
        // only a tap's balance is displayed.
        txn.data().iccTags = {visa, balance};
        txn.data().transactionState = 1;
        txn.enterComplete(OrvikStateOnlineConfComplete);
        EXPECT_EQ(driver.drops, 1);
        EXPECT_EQ(driver.shown, std::vector<std::string>{c.shown});
        EXPECT_EQ(driver.kept, std::vector<bool>{c.withTags});
        // The same flag answers both questions: tags that went into the record are let go, and the
        // stripe row, which keeps its record without them, still has them afterwards.
        EXPECT_EQ(txn.data().iccTags.empty(), c.withTags);
        EXPECT_EQ(driver.moves, std::vector<OrvikState>{OrvikStateIdle});
        ASSERT_EQ(driver.outcomes.size(), 1u);
        // The reported checks carry the approval as it was set, so completing does not change the
        // outcome.
        EXPECT_EQ(driver.outcomes[0].transactionApproved, c.approved);
    }
}

// A number entered on the pad: the gratuity in the request's currency (the configuration's when the host
// named none), the account chosen (1 credit, 2 debit with its PIN, anything else asked again); cancelled,
// no gratuity, or the end of the transaction (5080). Elsewhere it changes nothing.
TEST(OrvikTransactionTest, ANumberEnteredOnThePadIsTakenWhereItWasAskedFor) {
    const auto pounds = std::make_shared<CurrencyImpl>("826", "GBP", 2, "\xC2\xA3");
    const auto yen = std::make_shared<CurrencyImpl>("392", "JPY", 0, "\xC2\xA5");
    struct Number {
        bool cancelled;
        std::string entered;
    };
    // Begins a transaction, hands it one number in the given state and returns it for inspection.
    // The transaction goes on using the driver passed in, so the driver has to outlive the result;
    // the callers declare it first for that reason.
    const auto take = [&](RecordingDriver& driver, std::shared_ptr<CurrencyImpl> requestCurrency,
                          std::int32_t state, const Number& number) {
        driver.currency = pounds;
        auto txn = std::make_unique<OrvikTransaction>(driver);
        OrvikTransactionRequest request;
        request.currency = std::move(requestCurrency);
        txn->begin(request);
        // Neither 0 nor an amount entered below, so a gratuity that was left alone (99) can be
        // told from one that was cancelled (0).
        txn->data().gratuity = 99;
        txn->takeNumber(state, OrvikNumberAnswer{number.cancelled, number.entered});
        return txn;
    };

    struct Gratuity {
        const char* what;
        Number number;
        std::shared_ptr<CurrencyImpl> requestCurrency;
        std::int64_t gratuity;
    };
    // What is entered is read in the currency's own decimals: 2.50 in pounds and 250 in yen both
    // come to 250 minor units. In the first row the request names no currency.
    const Gratuity gratuities[] = {
        {"in the configuration's currency", {false, "2.50"}, nullptr, 250},
        {"in the request's currency", {false, "250"}, yen, 250},
        {"cancelled", {true, ""}, yen, 0},
    };
    for (const auto& c : gratuities) {
        SCOPED_TRACE(std::string("gratuity ") + c.what);
        RecordingDriver driver;
        const auto txn = take(driver, c.requestCurrency, OrvikStateGratuityEntry, c.number);
        EXPECT_EQ(txn->data().gratuity, c.gratuity);
        // Cancelling the gratuity is no error: the transaction goes on to GratuityComplete with
        // none.
        EXPECT_EQ(driver.moves, std::vector<OrvikState>{OrvikStateGratuityComplete});
        EXPECT_TRUE(driver.errors.empty());
    }

    struct Account {
        const char* what;
        Number number;
        std::vector<OrvikState> moves;
        std::vector<long> errors;
        bool debit;
        std::size_t askedAgain;
    };
    // An entry of 3 is neither account, so one command is sent to ask again and the state stays as
    // it is. Cancelling here, unlike at the gratuity, ends the transaction with 5080.
    const Account accounts[] = {
        {"credit", {false, "1"}, {OrvikStateCreditOrDebitSelectionCompleted}, {}, false, 0},
        {"debit", {false, "2"}, {OrvikStateCreditOrDebitSelectionCompleted}, {}, true, 0},
        {"neither", {false, "3"}, {}, {}, false, 1},
        {"cancelled", {true, ""}, {OrvikStateTerminate}, {5080}, false, 0},
    };
    for (const auto& c : accounts) {
        SCOPED_TRACE(std::string("account ") + c.what);
        RecordingDriver driver;
        const auto txn = take(driver, nullptr, OrvikStateCreditOrDebitRequest, c.number);
        EXPECT_EQ(txn->data().gratuity, 99);
        EXPECT_EQ(driver.moves, c.moves);
        EXPECT_EQ(driver.errors, c.errors);
        // Only the debit choice asks for an online PIN; the flag starts false in each row.
        EXPECT_EQ(driver.checkList.magstripeOnlinePinRequired, c.debit);
        EXPECT_EQ(driver.sent.size(), c.askedAgain);
    }

    // The same two answers that count in the account request, tried in a state that asked for no
    // number: neither may move, fail, send or touch the gratuity.
    for (const Number& number : {Number{false, "1"}, Number{true, ""}}) {
        SCOPED_TRACE(number.cancelled ? "cancelled out of place" : "entered out of place");
        RecordingDriver driver;
        const auto txn = take(driver, nullptr, OrvikStateEmvStart, number);
        EXPECT_EQ(txn->data().gratuity, 99);
        EXPECT_TRUE(driver.moves.empty());
        EXPECT_TRUE(driver.errors.empty());
        EXPECT_TRUE(driver.sent.empty());
    }
}

// A card template's tags become the card's; without the terminal capabilities for them the pad's
// transaction is aborted (5062). A tap's reader mode (DF30) names the interface, unless it is known
// already or the template is the chip's request for risk management (E2).
TEST(OrvikTransactionTest, ACardTemplateNamesTheTapsInterfaceOnlyWhenNoneIsKnown) {
    // The reader mode arrives as a tag value inside the template, and 0001 is expected to give
    // interface 3.
    const auto mode3 = dataTag("0xdf30", "0001");
    struct Case {
        const char* what;
        std::uint8_t kind;
        std::uint64_t interface;
        bool capabilities;
        std::uint64_t interfaceAfter;
    };
    // Every template carries the reader mode, so where the interface stays as it was, the
    // template's kind, an interface already known or the missing capabilities kept it from being
    // set.
    const Case cases[] = {
        {"tap declined", 0xE5, 0, true, 3},     {"tap online", 0xE4, 0, true, 3},
        {"risk management", 0xE2, 0, true, 0},  {"interface known", 0xE4, 1, true, 1},
        {"no capabilities", 0xE4, 0, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingDriver driver;
        driver.interface = c.interface;
        driver.capabilities = c.capabilities;
        // Approved beforehand, so that the refusal for want of capabilities is seen to withdraw
        // the approval.
        driver.checkList.transactionApproved = true;
        OrvikTransaction txn(driver);
        txn.begin({});
        OrvikCardTemplate card;
        card.kind = c.kind;
        card.tags = {mode3, dataTag("0x5f24", "271231")};
        txn.takeCardTemplate(card);
        // The tags are taken in every row, even where the capabilities are missing and the pad's
        // transaction is aborted.
        EXPECT_EQ(txn.data().iccTags.size(), 2u);
        EXPECT_EQ(driver.interface, c.interfaceAfter);
        if (c.capabilities) {
            EXPECT_TRUE(driver.errors.empty());
            // Only the number of moves is checked here; which state follows depends on the
            // template and is not this test's concern.
            EXPECT_EQ(driver.moves.size(), 1u) << "the flow decides the next state";
            continue;
        }
        EXPECT_EQ(driver.errors, std::vector<long>{5062});
        ASSERT_EQ(driver.sent.size(), 1u);
        EXPECT_EQ(driver.sent[0]->commandType(), CommandTypeAbort);
        EXPECT_FALSE(driver.checkList.transactionApproved);
        // With the abort sent, the step makes no move of its own.
        EXPECT_TRUE(driver.moves.empty());
    }
}

}  // namespace
}  // namespace vendamo
