/*
 * Drives the payment decisions of OrvikTransactionFlow and compares the step that comes back with
 * the expected one: next state, flag changes, error, prompt or process type. The flow is called
 * through the class name alone, so what a decision depends on is handed in as facts, settings and
 * checks. Most tests run a table: a fresh Facts starts as a chip sale, the row's callback alters
 * it, one flow function is called, and the result is compared. The tests follow a transaction from
 * the card's templates through the gateway's answer and the operator's replies to failed commands,
 * card events, keys and aborts. The last one checks how a step's flag changes are applied to the
 * shared check list.
 */
#include "tillora/pinpad/orvik_transaction_flow.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace vendamo {
namespace {

// These four are passed as the kind of template to afterTemplate. Approved and declined are the
// card's verdict only, not the transaction's: 0xE3 with gateway result 1 ends not approved, while
// 0xE5 on a refund with result 2 ends approved.
constexpr std::uint8_t kRisk = 0xE2;
constexpr std::uint8_t kApproved = 0xE3;
constexpr std::uint8_t kOnline = 0xE4;
constexpr std::uint8_t kDeclined = 0xE5;

// A sale by chip with nothing asked yet; a case changes what it needs.
struct Facts {
    // Handed to the flow by itself. The two callbacks inside it still reach back to the counters
    // and answers of the surrounding struct.
    OrvikFlowFacts facts;
    int confirmationAsked = 0;
    int dateAsked = 0;
    // What the confirmation callback returns. It is read when the flow asks, not when the callback
    // is installed, so a row may change it after construction.
    bool confirmation = false;
    bool inDate = true;

    Facts() {
        // Type 1 is a sale and 2 a refund in the rows below. Interface 1 is the chip, 2 the
        // stripe, 3 and 4 a tap, and 0 means no card yet.
        facts.transactionType = 1;
        facts.interfaceType = 1;
        // The callback captures this, so a copied Facts would go on counting and answering in the
        // original. For that reason the rows take a reference and each loop pass builds its own
        // object.
        facts.amountConfirmationRequired = [this] {
            ++confirmationAsked;
            return confirmation;
        };
        // Counts the calls as well as answering, which lets a test prove that the date rule was
        // not consulted at all.
        facts.cardInDate = [this] {
            ++dateAsked;
            return inDate;
        };
    }
    // Records a gateway answer. The rows use 0 for no answer, 1 for declined, 2 for approved, 3
    // for a partial approval and 4 for a referral. A Facts on which this was never called stands
    // for a transaction that has not been online.
    Facts& answered(std::int32_t result) {
        facts.hasAuthAnswer = true;
        facts.onlineResult = result;
        return *this;
    }
};

// Turns a state into its number and an empty one into "none", so a failed comparison prints
// something readable and "no next state" can be compared like the others.
std::string name(std::optional<OrvikState> state) { return state ? std::to_string(*state) : "none"; }

// Combines the card's verdict with the gateway's answer and the merchant's settings. Neighbouring
// rows often differ in one fact, which shows what that fact decides.
TEST(OrvikTransactionFlow, TheCardsTemplatesLeadOn) {
    struct Case {
        const char* name;
        std::uint8_t kind;
        std::function<void(Facts&)> given;
        // Empty means that no cardholder verification result came. With an approval that leads to
        // a signature, where 0x01 goes straight on to the online confirmation.
        std::optional<std::uint8_t> cvm;
        std::optional<OrvikState> next;
        // Three outcomes are told apart: true, false, and empty for a step that leaves the
        // approval flag alone because the matter is still open or is settled elsewhere.
        std::optional<bool> approved;
        // The rows expect 1 with the online template, 2 with an approval and 3 with a decline. It
        // is empty for risk management and once the online step is completed, so an earlier value
        // is not overwritten.
        std::optional<std::uint64_t> processType;
    } cases[] = {
        {"risk management asked", kRisk, [](Facts&) {}, 0x01, OrvikStateTerminalRiskManagement, {}, {}},
        {"a card-details read ends at its first template",
         kRisk,
         [](Facts& f) { f.facts.checks.isGetCardDetails = true; },
         0x01,
         OrvikStateGetCardDetailsComplete,
         {},
         {}},
        {"online, amount to confirm",
         kOnline,
         [](Facts& f) { f.confirmation = true; },
         0x01,
         OrvikStateAmountConfirmation,
         {},
         1},
        {"online", kOnline, [](Facts&) {}, 0x01, OrvikStateOnlineAuthorisation, {}, 1},
        {"approved offline without offline approvals", kApproved, [](Facts&) {}, 0x01, OrvikStateComplete,
         false, 2},
        {"approved by the card, declined online", kApproved, [](Facts& f) { f.answered(1); }, 0x01,
         OrvikStateComplete, false, 2},
        {"approved with a PIN", kApproved, [](Facts& f) { f.answered(2); }, 0x01,
         OrvikStateOnlineConfirmation, true, 2},
        {"no CVM result asks for the signature",
         kApproved,
         [](Facts& f) { f.answered(2); },
         std::nullopt,
         OrvikStateSignatureVerification,
         {},
         2},
        {"an approval after the online step keeps its process type",
         kApproved,
         [](Facts& f) {
             f.answered(2);
             // The only difference from the row "approved with a PIN": the next state and the
             // approval stay the same, but process type 2 is no longer reported.
             f.facts.checks.onlineAuthCompleted = true;
         },
         0x01,
         OrvikStateOnlineConfirmation,
         true,
         {}},
        {"honour with identification",
         kApproved,
         [](Facts& f) {
             f.answered(2);
             // Identification comes before the approval is recorded. The step leads to
             // OrvikStateIdVerification and leaves transactionApproved unset, although the gateway
             // has approved.
             f.facts.checks.idVerificationRequired = true;
         },
         0x01,
         OrvikStateIdVerification,
         {},
         2},
        {"approved offline with offline approvals",
         kApproved,
         [](Facts& f) { f.facts.settings.offlineAuths = true; },
         0x01,
         OrvikStateOfflineNotification,
         {},
         2},
        {"a partial approval not taken is voided",
         kApproved,
         [](Facts& f) { f.answered(3); },
         0x01,
         OrvikStateOnlineVoid,
         {},
         2},
        {"a partial approval the operator confirms",
         kApproved,
         [](Facts& f) {
             // With partialApprovals off, as in the row before, this same answer leads to a void.
             // With it on, the operator is asked first and nothing is marked approved yet.
             f.answered(3);
             f.facts.settings.partialApprovals = true;
         },
         0x01,
         OrvikStatePartialApprovalConfirmation,
         {},
         2},
        {"a partial approval confirmed at once", kApproved,
         [](Facts& f) {
             f.answered(3);
             // Auto-confirmation is set together with partialApprovals. The pair skips the
             // operator's question, so the approval is recorded in this very step.
             f.facts.settings.partialApprovals = f.facts.settings.partialApprovalsAutoconfirm = true;
         },
         0x01, OrvikStateOnlineConfirmation, true, 2},
        {"a declined tap falls forward",
         kDeclined,
         [](Facts& f) {
             // A declined tap may move on to the chip or the stripe. This row also needs the last
             // argument of afterTemplate to be true, which the loop derives from the expected
             // state.
             f.facts.interfaceType = 3;
             f.answered(1);
         },
         0x01,
         OrvikStateICCOrSwipeRequestedByContactless,
         {},
         3},
        {"declined by the card, online approval voided",
         kDeclined,
         [](Facts& f) { f.answered(2); },
         0x01,
         OrvikStateOnlineVoid,
         {},
         3},
        {"declined by both", kDeclined, [](Facts& f) { f.answered(1); }, 0x01, OrvikStateComplete, false, 3},
        {"a sale referred", kDeclined, [](Facts& f) { f.answered(4); }, 0x01, OrvikStateVoiceReferral, {}, 3},
        {"a refund referred is declined", kDeclined,
         [](Facts& f) {
             // Only the transaction type differs from the row "a sale referred". A refund has no
             // voice referral, so result 4 counts as a decline and the transaction completes with
             // approved set to false.
             f.facts.transactionType = 2;
             f.answered(4);
         },
         0x01, OrvikStateComplete, false, 3},
        {"a refund the card declined completes approved", kDeclined,
         [](Facts& f) {
             // For a sale, a decline by the card after an online approval is voided. For a refund
             // the gateway's approval prevails, and the transaction goes on to confirmation as
             // approved.
             f.facts.transactionType = 2;
             f.answered(2);
         },
         0x01, OrvikStateOnlineConfirmation, true, 3},
        {"a refund declined offline is stored",
         kDeclined,
         [](Facts& f) {
             f.facts.transactionType = 2;
             // No answer was recorded here, so the refund has not been online. With offline
             // approvals on, it goes to OrvikStateOfflineNotification in spite of the card's
             // decline, without being deferred or forced.
             f.facts.settings.offlineAuths = true;
         },
         0x01,
         OrvikStateOfflineNotification,
         {},
         3},
        {"deferred after the online step failed",
         kDeclined,
         [](Facts& f) {
             // Deferral needs offlineAuths as well as its own setting. The chained assignment
             // turns both on.
             f.facts.settings.offlineAuths = f.facts.settings.deferredAuths = true;
             // Marks the online step as done while no answer is recorded, which is how a failed
             // online attempt looks to the flow. It is also why this row expects no process type.
             f.facts.checks.onlineAuthCompleted = true;
         },
         0x01,
         OrvikStateDeferredAuthorization,
         {},
         {}},
        {"forced acceptance",
         kDeclined,
         [](Facts& f) { f.facts.settings.offlineAuths = f.facts.settings.forcedAcceptance = true; },
         0x01,
         OrvikStateForcedAcceptance,
         {},
         3},
        {"a card out of date is neither deferred nor forced",
         kDeclined,
         [](Facts& f) {
             // The same settings as the row "forced acceptance", so the card's date alone turns
             // the outcome from OrvikStateForcedAcceptance to OrvikStateComplete.
             f.facts.settings.offlineAuths = f.facts.settings.forcedAcceptance = true;
             // Takes effect through the callback, which reads the field at the moment the flow
             // asks for the date.
             f.inDate = false;
         },
         0x01,
         OrvikStateComplete,
         {},
         3},
    };
    for (const auto& c : cases) {
        // Adds the row's name to a failure message; without it a failure would point at the same
        // line for every row.
        SCOPED_TRACE(c.name);
        Facts f;
        c.given(f);
        // The 7 is a value that no row expects back, so a step that merely echoed it as its
        // process type would fail. The last argument is true only for the fall-forward row; the
        // others run without that way out.
        const auto step = OrvikTransactionFlow::afterTemplate(
            c.kind, f.facts, 7, c.cvm, false, c.next == OrvikStateICCOrSwipeRequestedByContactless);
        EXPECT_EQ(name(step.next), name(c.next));
        // An empty optional equals only another empty one. A step that sets the flag to false
        // where the row expects it untouched therefore fails, and so does the reverse.
        EXPECT_EQ(step.changes.transactionApproved, c.approved);
        EXPECT_EQ(step.processType, c.processType);
    }
}

// Looks at the flags that travel with a step, beyond the approval that the table above compares.
// Later steps read them back from the check list, so a flag left out here would send the
// transaction the wrong way further on.
TEST(OrvikTransactionFlow, TemplatesSetTheFlagsTheirOutcomeNeeds) {
    Facts risk;
    const auto trm = OrvikTransactionFlow::afterTemplate(kRisk, risk.facts, 0, 0x01, false, false);
    EXPECT_EQ(trm.changes.terminalRiskManagementRequested, true);
    // On an optional flag EXPECT_FALSE passes when nothing was set. The approval below is compared
    // with false instead, because there the flag has to be switched off.
    EXPECT_FALSE(trm.changes.sendAbortCommandWhenTerminating) << "the card's part is not over";

    Facts signature;
    // Approved online but without a verification result, so the signature has to be remembered for
    // the states that follow.
    signature.answered(2);
    const auto approved =
        OrvikTransactionFlow::afterTemplate(kApproved, signature.facts, 0, std::nullopt, false, false);
    EXPECT_EQ(approved.changes.sendAbortCommandWhenTerminating, false) << "the card has given its outcome";
    EXPECT_EQ(approved.changes.signatureRequired, true);

    Facts tap;
    tap.facts.interfaceType = 3;
    tap.answered(1);
    // The last argument allows the fall-forward. The abort flag goes back to true because a new
    // card read starts, and that read can be broken off, unlike a card that has already given its
    // verdict.
    const auto fallForward = OrvikTransactionFlow::afterTemplate(kDeclined, tap.facts, 0, 0x02, false, true);
    EXPECT_TRUE(fallForward.fallForward);
    EXPECT_EQ(fallForward.changes.sendAbortCommandWhenTerminating, true)
        << "the chip or stripe read may be aborted";

    Facts deferred;
    deferred.facts.settings.offlineAuths = deferred.facts.settings.deferredAuths = true;
    deferred.facts.checks.onlineAuthCompleted = true;
    const auto offline =
        OrvikTransactionFlow::afterTemplate(kDeclined, deferred.facts, 3, 0x01, false, false);
    // A deferred transaction carries two flags, deferredAuthRequired and isOffline. After a tap's
    // amount is confirmed, afterAmountConfirmed is tested with this same pair and leads to
    // OrvikStateDeferredAuthorization.
    EXPECT_EQ(offline.changes.deferredAuthRequired, true);
    EXPECT_EQ(offline.changes.isOffline, true);
    EXPECT_FALSE(offline.changes.forcedAcceptanceRequired);

    // A MasterCard or Maestro contactless refund the card declined goes online all the same.
    Facts refund;
    refund.facts.transactionType = 2;
    refund.facts.interfaceType = 3;
    // The fifth argument is true only in this call and the next one; it marks the kind of refund
    // named above. The refund goes online even though the last argument would allow a
    // fall-forward.
    EXPECT_EQ(OrvikTransactionFlow::afterTemplate(kDeclined, refund.facts, 0, 0x02, true, true).next,
              OrvikStateOnlineAuthorisation);
    // Once the online step is completed the same refund must not be sent there again, or the flow
    // would circle between the two states. Only that is checked here; which state follows instead
    // is left open.
    refund.facts.checks.onlineAuthCompleted = true;
    EXPECT_NE(OrvikTransactionFlow::afterTemplate(kDeclined, refund.facts, 2, 0x02, true, false).next,
              OrvikStateOnlineAuthorisation)
        << "after the online step the record's process type decides";
}

// The two callbacks can fail or have side effects for the caller, so asking them at the wrong
// moment is an error even if the resulting state is right. The test counts the calls or lets the
// callback throw.
TEST(OrvikTransactionFlow, RulesThatReportAreAskedOnlyWhenADecisionNeedsThem) {
    Facts details;
    details.facts.transactionType = 0;
    details.facts.checks.isGetCardDetails = true;
    // Replaces the counting callback by one that throws. A card-details read has no amount, so a
    // single call would escape from afterTemplate and fail the check below.
    details.facts.amountConfirmationRequired = []() -> bool {
        throw std::logic_error("no amount to confirm");
    };
    EXPECT_NO_THROW(OrvikTransactionFlow::afterTemplate(kOnline, details.facts, 0, 0x01, false, false));

    Facts online;
    online.answered(2);
    // Result 2 on a sale the card declined leads to a void, whatever the card's date is.
    OrvikTransactionFlow::afterTemplate(kDeclined, online.facts, 0, 0x01, false, false);
    EXPECT_EQ(online.dateAsked, 0) << "a card declined after an online answer is not dated";
    Facts offline;
    OrvikTransactionFlow::afterTemplate(kDeclined, offline.facts, 0, 0x01, false, false);
    // Without an answer the date is asked, and exactly once, even though no offline setting was
    // turned on in this test. The stripe path below is stricter and does not ask in that
    // situation.
    EXPECT_EQ(offline.dateAsked, 1);

    Facts stripe;
    stripe.facts.interfaceType = 2;
    // The second argument says the amount is below the floor limit. That alone does not open the
    // offline path, so the date stays unasked.
    OrvikTransactionFlow::afterStripeAnswer(stripe.facts, true);
    EXPECT_EQ(stripe.dateAsked, 0) << "without offline approvals the card's dates do not matter";
}

// A stripe card gives no verdict of its own, so the gateway's result, the settings and the floor
// limit decide. Compared with the chip, the signature depends on settings and on whether an online
// PIN was entered.
TEST(OrvikTransactionFlow, AStripeCardAfterTheGatewaysAnswer) {
    struct Case {
        const char* name;
        std::int32_t type;
        std::int32_t result;
        std::function<void(OrvikFlowSettings&, TransactionCheckList&)> given;
        // Matters only when the gateway gave no answer and offline work is allowed. The row
        // "nothing offline" passes true and still completes as not approved.
        bool belowFloor;
        std::optional<OrvikState> next;
        std::optional<bool> approved;
        // Expected in two rows only: 1 when an approved refund completes at once, and 2 when there
        // is no answer and no offline path. In the other rows the step must leave it empty.
        std::optional<std::int32_t> transactionState;
    } cases[] = {
        {"a sale approved", 1, 2, [](auto&, auto&) {}, false, OrvikStateOnlineConfirmation, true, {}},
        {"a sale approved, signature checked",
         1,
         2,
         [](auto& s, auto&) { s.signatureCheck = true; },
         false,
         OrvikStateSignatureVerification,
         {},
         {}},
        {"no signature after an online PIN",
         1,
         2,
         [](auto& s, auto& c) {
             s.signatureCheck = true;
             // The online PIN has already verified the cardholder, so it outweighs signatureCheck:
             // the sale goes to confirmation as approved instead of waiting for a signature.
             c.magstripeOnlinePinRequired = true;
         },
         false,
         OrvikStateOnlineConfirmation,
         true,
         {}},
        {"declined", 1, 1, [](auto&, auto&) {}, false, OrvikStateComplete, {}, {}},
        {"a sale referred", 1, 4, [](auto&, auto&) {}, false, OrvikStateVoiceReferral, {}, {}},
        {"a refund referred", 2, 4, [](auto&, auto&) {}, false, OrvikStateComplete, false, {}},
        {"a refund approved is complete", 2, 2, [](auto&, auto&) {}, false, OrvikStateComplete, true, 1},
        {"a refund's signature",
         2,
         2,
         [](auto& s, auto&) { s.swipeRefundSignatureCheck = true; },
         false,
         OrvikStateSignatureVerification,
         {},
         {}},
        {"partial, not taken", 1, 3, [](auto&, auto&) {}, false, OrvikStateOnlineVoid, {}, {}},
        {"no answer, nothing offline", 1, 0, [](auto&, auto&) {}, true, OrvikStateComplete, false, 2},
        {"no answer, under the floor limit",
         1,
         0,
         [](auto& s, auto&) { s.offlineAuths = s.offlineProcessing = true; },
         true,
         OrvikStateOfflineNotification,
         true,
         {}},
        {"no answer, over the floor limit, deferred",
         1,
         0,
         [](auto& s, auto&) { s.offlineAuths = s.offlineProcessing = s.deferredAuths = true; },
         false,
         OrvikStateDeferredAuthorization,
         {},
         {}},
        {"no answer, forced",
         2,
         0,
         [](auto& s, auto&) { s.offlineAuths = s.forcedAcceptance = true; },
         false,
         OrvikStateForcedAcceptance,
         {},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Facts f;
        f.facts.interfaceType = 2;
        f.facts.transactionType = c.type;
        // "No answer" is result 0 with hasAuthAnswer set to true here, whereas the template rows
        // leave hasAuthAnswer as it was. The flow has to tell the two situations apart by the
        // result as well.
        f.answered(c.result);
        c.given(f.facts.settings, f.facts.checks);
        const auto step = OrvikTransactionFlow::afterStripeAnswer(f.facts, c.belowFloor);
        EXPECT_EQ(name(step.next), name(c.next));
        EXPECT_EQ(step.changes.transactionApproved, c.approved);
        EXPECT_EQ(step.transactionState, c.transactionState);
    }
    // Two things are pending at once, the operator's consent to the smaller amount and the
    // signature. The step can name only one next state, so consent comes first and the signature
    // travels along as a flag.
    Facts partial;
    partial.facts.interfaceType = 2;
    partial.answered(3);
    partial.facts.settings.partialApprovals = partial.facts.settings.signatureCheck = true;
    const auto confirm = OrvikTransactionFlow::afterStripeAnswer(partial.facts, false);
    EXPECT_EQ(confirm.next, OrvikStatePartialApprovalConfirmation);
    EXPECT_EQ(confirm.changes.signatureRequired, true) << "the signature follows the operator's confirmation";
}

// For a contactless refund the gateway answers after the card has left the reader, so the
// verification result from the tap is passed in again to decide on the signature.
TEST(OrvikTransactionFlow, AContactlessRefundAfterTheGatewaysAnswer) {
    struct Case {
        const char* name;
        std::int32_t result;
        // 0x01 asks for a signature here, although in the template table the same value lets an
        // approval through without one. 0x02 needs no signature unless
        // contactlessRefundSignatureCheck is on.
        std::optional<std::uint8_t> cvm;
        std::function<void(Facts&)> given;
        // Not optional, unlike in the tables above: each of these rows has a state to go to.
        OrvikState next;
    } cases[] = {
        {"declined", 1, 0x02, [](Facts&) {}, OrvikStateComplete},
        {"no answer without offline approvals", 0, 0x02, [](Facts&) {}, OrvikStateComplete},
        {"no answer, stored offline", 0, 0x02, [](Facts& f) { f.facts.settings.offlineAuths = true; },
         OrvikStateOfflineNotification},
        {"approved, verified on the device", 2, 0x02, [](Facts&) {}, OrvikStateOnlineConfirmation},
        {"approved, verified by signature", 2, 0x01, [](Facts&) {}, OrvikStateSignatureVerification},
        {"approved, signature asked for refunds", 2, 0x02,
         [](Facts& f) { f.facts.settings.contactlessRefundSignatureCheck = true; },
         OrvikStateSignatureVerification},
        {"approved while terminating", 2, 0x02,
         [](Facts& f) { f.facts.checks.terminatingTransaction = f.facts.checks.onlineAuthCompleted = true; },
         OrvikStateOnlineVoid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Facts f;
        f.facts.transactionType = 2;
        f.facts.interfaceType = 3;
        f.answered(c.result);
        c.given(f);
        // The last row passes an approval while the transaction is being terminated. It has to be
        // voided, since the gateway has already approved a refund that will not be completed.
        EXPECT_EQ(name(OrvikTransactionFlow::afterContactlessRefund(f.facts, c.cvm).next), name(c.next));
    }
}

// Covers three points where the flow resumes after a person has acted: the amount confirmed, the
// signature judged, and the referral or partial approval answered.
TEST(OrvikTransactionFlow, AfterTheAmountTheSignatureAndTheOperatorsAnswers) {
    struct Routed {
        const char* name;
        // Chooses the route once the amount is confirmed. Without a card (0) the contactless
        // reader starts, 1 starts the chip, 2 goes online or to the credit or debit choice, and 3
        // and 4 follow the flags left by the tap. For 5 no state is returned.
        std::uint64_t interface;
        std::function<void(Facts&)> given;
        std::optional<OrvikState> next;
    } amounts[] = {
        {"no card yet: a tap", 0, [](Facts&) {}, OrvikStateStartContactlessTransaction},
        {"chip", 1, [](Facts&) {}, OrvikStateEmvStart},
        {"stripe, credit or debit", 2, [](Facts& f) { f.facts.settings.magstripeCreditOrDebit = true; },
         OrvikStateCreditOrDebitSelection},
        {"stripe", 2, [](Facts&) {}, OrvikStateOnlineAuthorisation},
        {"tap, signature", 3, [](Facts& f) { f.facts.checks.signatureRequired = true; },
         OrvikStateSignatureVerification},
        {"tap, deferred offline", 4,
         [](Facts& f) { f.facts.checks.isOffline = f.facts.checks.deferredAuthRequired = true; },
         OrvikStateDeferredAuthorization},
        {"tap, forced", 3, [](Facts& f) { f.facts.checks.forcedAcceptanceRequired = true; },
         OrvikStateForcedAcceptance},
        {"an interface without a route", 5, [](Facts&) {}, std::nullopt},
    };
    for (const auto& c : amounts) {
        SCOPED_TRACE(c.name);
        Facts f;
        f.facts.interfaceType = c.interface;
        c.given(f);
        EXPECT_EQ(name(OrvikTransactionFlow::afterAmountConfirmed(f.facts).next), name(c.next));
    }

    // A refused signature means something different in each situation: an online approval is
    // voided, a referral still has to be notified but without approval, and an offline chip sale
    // simply completes.
    struct Signed {
        const char* name;
        bool verified;
        std::function<void(Facts&)> given;
        OrvikState next;
        // Set to true only when the signature is verified and the transaction was approved online
        // or referred. A refusal leaves the flag unset instead of writing false.
        std::optional<bool> approved;
    } signatures[] = {
        {"verified, approved online", true, [](Facts& f) { f.answered(2); }, OrvikStateOnlineConfirmation,
         true},
        {"refused, approved online: voided",
         false,
         [](Facts& f) { f.answered(2); },
         OrvikStateOnlineVoid,
         {}},
        {"verified, referred", true, [](Facts& f) { f.answered(4); }, OrvikStateVoiceReferralNotification,
         true},
        {"refused, referred",
         false,
         [](Facts& f) { f.answered(4); },
         OrvikStateVoiceReferralNotification,
         {}},
        {"verified, chip offline", true, [](Facts&) {}, OrvikStateOfflineNotification, {}},
        {"refused, chip offline", false, [](Facts&) {}, OrvikStateComplete, {}},
        {"forced acceptance first",
         true,
         [](Facts& f) { f.facts.checks.forcedAcceptanceRequired = true; },
         OrvikStateForcedAcceptance,
         {}},
        {"identification next",
         true,
         [](Facts& f) {
             f.answered(2);
             // As after the card's template, identification comes before the approval. The
             // verified signature alone does not set transactionApproved.
             f.facts.checks.idVerificationRequired = true;
         },
         OrvikStateIdVerification,
         {}},
    };
    for (const auto& c : signatures) {
        SCOPED_TRACE(c.name);
        Facts f;
        c.given(f);
        const auto step = OrvikTransactionFlow::afterSignature(f.facts, c.verified);
        EXPECT_EQ(name(step.next), name(c.next));
        EXPECT_EQ(step.changes.transactionApproved, c.approved);
    }

    struct Answered {
        const char* name;
        // Selects which reply counts: voiceReferralApproved when true, partialApprovalConfirmed
        // when false. It also decides what a refusal leads to, a notification for a referral and a
        // void for a partial approval.
        bool referral;
        std::function<void(Facts&)> given;
        OrvikState next;
    } answers[] = {
        {"referral refused", true, [](Facts&) {}, OrvikStateVoiceReferralNotification},
        {"partial refused", false, [](Facts&) {}, OrvikStateOnlineVoid},
        {"partial confirmed", false, [](Facts& f) { f.facts.checks.partialApprovalConfirmed = true; },
         OrvikStateOnlineConfirmation},
        {"referral approved, chip signature", true,
         [](Facts& f) { f.facts.checks.voiceReferralApproved = f.facts.checks.signatureRequired = true; },
         OrvikStateSignatureVerification},
        {"partial confirmed, stripe signature", false,
         [](Facts& f) {
             f.facts.interfaceType = 2;
             f.facts.checks.partialApprovalConfirmed = true;
             // For a stripe card the merchant's setting asks for the signature after the
             // confirmation; the chip row above gets there through the signatureRequired flag
             // instead.
             f.facts.settings.signatureCheck = true;
         },
         OrvikStateSignatureVerification},
    };
    for (const auto& c : answers) {
        SCOPED_TRACE(c.name);
        Facts f;
        c.given(f);
        EXPECT_EQ(name(OrvikTransactionFlow::afterReferralOrPartial(f.facts, c.referral).next), name(c.next));
    }
}

// Maps the second status byte of a failed command to an action and an error. In these rows the
// actions that end the transaction, Terminate and VoidNow, carry an error number, and the others
// leave it at 0.
TEST(OrvikTransactionFlow, FailedTransactionCommands) {
    using A = OrvikFailedCommand::Action;
    struct Case {
        std::uint8_t sw2;
        // Changes the action but not the error. For 0x23 the result is Terminate with 5092 when
        // false and VoidNow with the same 5092 when true.
        bool continueTransaction;
        // True in all rows but the one for 0x30.
        bool stripe;
        A action;
        long error;
    } cases[] = {
        {0x21, false, true, A::Terminate, 5090},  {0x22, false, true, A::Terminate, 5091},
        {0x23, false, true, A::Terminate, 5092},  {0x23, true, true, A::VoidNow, 5092},
        {0x26, true, true, A::VoidNow, 5094},     {0x28, false, true, A::StripeInstead, 0},
        {0x30, false, false, A::Terminate, 5113}, {0x41, false, true, A::Terminate, 5080},
        {0x43, false, true, A::Ignore, 0},        {0x44, true, true, A::Ignore, 0},
        {0xC1, false, true, A::IccOrStripe, 0},   {0xC2, false, true, A::RetryPrompt, 0},
        {0xC3, false, true, A::IccOnly, 0},       {0xCF, false, true, A::Terminate, 5109},
        {0x99, false, true, A::Terminate, 5065},
    };
    for (const auto& c : cases) {
        // Cast to int because a std::uint8_t would be streamed as a character. 0x21 appears in the
        // trace as 33.
        SCOPED_TRACE(static_cast<int>(c.sw2));
        const auto failed = OrvikTransactionFlow::afterFailedCommand(c.sw2, c.continueTransaction, c.stripe);
        EXPECT_EQ(failed.action, c.action);
        EXPECT_EQ(failed.error, c.error);
    }
}

// Only debit depends on the PIN. With both kinds enabled the choice is offered only if a PIN is
// possible; without one the selection completes with no PIN asked. With debit alone, a missing PIN
// ends the transaction with error 5119.
TEST(OrvikTransactionFlow, CreditOrDebit) {
    struct Case {
        bool credit;
        bool debit;
        bool pin;
        std::optional<OrvikState> next;
        // True in one row only, where debit is the sole kind and a PIN is possible. When both are
        // enabled the choice is still open, so no PIN is demanded yet.
        bool onlinePin;
        long error;
    } cases[] = {
        {true, true, true, OrvikStateCreditOrDebitRequest, false, 0},
        {true, true, false, OrvikStateCreditOrDebitSelectionCompleted, false, 0},
        {false, true, true, OrvikStateCreditOrDebitSelectionCompleted, true, 0},
        {false, true, false, OrvikStateTerminate, false, 5119},
        {true, false, true, OrvikStateCreditOrDebitSelectionCompleted, false, 0},
        {false, false, true, std::nullopt, false, 0},
    };
    for (const auto& c : cases) {
        // Credit, debit and PIN make up the trace in this order: "011" is debit alone with a PIN.
        SCOPED_TRACE(std::to_string(c.credit) + std::to_string(c.debit) + std::to_string(c.pin));
        OrvikFlowSettings settings;
        settings.magstripeCredit = c.credit;
        settings.magstripeDebit = c.debit;
        const auto choice = OrvikTransactionFlow::creditOrDebit(settings, c.pin);
        EXPECT_EQ(name(choice.next), name(c.next));
        EXPECT_EQ(choice.onlinePinRequired, c.onlinePin);
        EXPECT_EQ(choice.error, c.error);
    }
}

// The same event means different things depending on the awaited state, the enabled readers and
// the number of insertions so far. Events that arrive in a state that awaits no card have to be
// ignored, as the last row shows.
TEST(OrvikTransactionFlow, CardsPresentedWhileOneIsAwaited) {
    using P = OrvikEventStep::Prompt;
    // The status tells a chip card, a card without a readable chip, and no card in the slot apart.
    // With no card, detail 5 means a swipe and 0 a removal.
    enum : std::uint8_t { kChip = 0x03, kNoChip = 0x01, kNone = 0x00 };
    struct Case {
        const char* name;
        std::int32_t state;
        std::uint8_t status;
        std::uint8_t detail;
        std::function<void(OrvikCardEventFacts&, Facts&)> given;
        std::optional<OrvikState> next;
        long error;
        P prompt;
        bool takeSwipe;
    } cases[] = {
        {"a chip card for a sale", OrvikStateStart, kChip, 0, [](auto&, auto&) {}, OrvikStateEmvCardInserted,
         0, P::None, false},
        {"a chip card for a card-details read", OrvikStateGetCardDetails, kChip, 0,
         [](auto&, Facts& f) { f.facts.checks.isGetCardDetails = true; }, OrvikStateGetCardDetailsStart, 0,
         P::None, false},
        {"a chip card without chip reading, stripe taken", OrvikStateStart, kChip, 0,
         [](auto& c, auto&) {
             // With the chip off, stripeCreditOrDebit decides: if it is set, the customer is asked
             // to take the card out and may swipe it; if not, as in the next row, the transaction
             // ends with 5113.
             c.chipEnabled = false;
             c.stripeCreditOrDebit = true;
         },
         std::nullopt, 0, P::RemoveCard, false},
        {"a chip card nothing takes", OrvikStateStart, kChip, 0,
         [](auto& c, auto&) { c.chipEnabled = false; }, OrvikStateTerminate, 5113, P::None, false},
        {"a card without a chip", OrvikStateStartContactlessTransaction, kNoChip, 0, [](auto&, auto&) {},
         std::nullopt, 0, P::RemoveCard, false},
        {"a stripe card swiped", OrvikStateStart, kNone, 5, [](auto& c, auto&) { c.swipedStripeCard = true; },
         OrvikStateCardInsertedSwiped, 0, P::None, true},
        {"a stripe card with stripes off", OrvikStateStart, kNone, 5,
         [](auto& c, auto&) {
             c.swipedStripeCard = true;
             // A swipe that cannot be accepted ends the transaction with 5111, and takeSwipe stays
             // false so the track is not used.
             c.stripeEnabled = false;
         },
         OrvikStateTerminate, 5111, P::None, false},
        {"a chip card swiped is asked in", OrvikStateStart, kNone, 5, [](auto&, auto&) {}, std::nullopt, 0,
         P::InsertCard, false},
        {"a chip card swiped after three failed insertions", OrvikStateStart, kNone, 5,
         [](auto& c, auto&) { c.insertAttempts = 3; }, OrvikStateCardInsertedSwiped, 0, P::None, true},
        {"a swipe without its track", OrvikStateStart, kNone, 5,
         [](auto& c, auto&) { c.swipeHasTrack = false; }, std::nullopt, 0, P::None, false},
        {"removed, either asked for", OrvikStateStart, kNone, 0,
         [](auto&, Facts& f) { f.facts.checks.cardInserted = true; }, std::nullopt, 0, P::InsertOrSwipe,
         false},
        {"removed after three insertions, stripes off", OrvikStateStart, kNone, 0,
         [](auto& c, Facts& f) {
             // A removal counts only if a card was recorded as inserted. Without this flag the
             // event is taken as a removal of no card and nothing is asked for.
             f.facts.checks.cardInserted = true;
             // After three insertions the stripe would be the way out, as in the row for the
             // swiped chip card. With stripes off as well nothing is left to try, so the step ends
             // with 5113.
             c.insertAttempts = 3;
             c.stripeEnabled = false;
         },
         OrvikStateTerminate, 5113, P::None, false},
        {"removed when the tap asked for a chip", OrvikStateICCRequestedByContactless, kNone, 0,
         [](auto&, Facts& f) { f.facts.checks.cardInserted = true; }, std::nullopt, 0, P::InsertCard, false},
        {"a removal of no card", OrvikStateStart, kNone, 0, [](auto&, auto&) {}, std::nullopt, 0, P::None,
         false},
        {"the fallback swipe", OrvikStateEmvMsrFallback, kNone, 5, [](auto&, auto&) {},
         OrvikStateCardInsertedSwiped, 0, P::None, true},
        {"a card event after the card was read", OrvikStateOnlineAuthorisation, kChip, 0, [](auto&, auto&) {},
         std::nullopt, 0, P::None, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OrvikCardEventFacts card;
        card.status = c.status;
        card.detail = c.detail;
        // These defaults have to be set before the row's callback runs, so that a row can switch
        // off the track, the chip or the stripe.
        card.swipeHasTrack = true;
        card.chipEnabled = card.stripeEnabled = true;
        Facts f;
        c.given(card, f);
        const auto step = OrvikTransactionFlow::afterCardEvent(c.state, card, f.facts);
        EXPECT_EQ(name(step.next), name(c.next));
        EXPECT_EQ(step.error, c.error);
        EXPECT_EQ(step.prompt, c.prompt);
        EXPECT_EQ(step.takeSwipe, c.takeSwipe);
    }

    OrvikCardEventFacts noChip;
    noChip.status = kNoChip;
    // The temporary Facts lives until the end of this statement, so its callbacks stay valid for
    // the duration of the call.
    const auto counted = OrvikTransactionFlow::afterCardEvent(OrvikStateStart, noChip, Facts().facts);
    // A card without a chip raises the attempt count and is marked as inserted. Both matter later:
    // the flag makes its removal count, and a count of three lets a chip card be swiped.
    EXPECT_TRUE(counted.countInsertAttempt);
    EXPECT_EQ(counted.cardInserted, true);
    OrvikCardEventFacts fallback;
    fallback.detail = 5;
    // This swipe follows a chip that could not be read, so it is taken without asking for the card
    // to be inserted again.
    fallback.swipeHasTrack = true;
    const auto swiped =
        OrvikTransactionFlow::afterCardEvent(OrvikStateEmvMsrFallback, fallback, Facts().facts);
    EXPECT_TRUE(swiped.fallbackSwipe) << "the failed chip's tags go, and the swipe must carry its track";
    // The transaction changes over to the stripe here, so that later decisions take the path of
    // interface 2.
    EXPECT_EQ(swiped.interfaceType, 2u);
}

// The meaning of a key depends on the state. Cancel ends the transaction before a card is read,
// but only declines the tip in OrvikStateGratuityEntry and does nothing during the online step.
TEST(OrvikTransactionFlow, KeysOnThePad) {
    constexpr std::uint8_t kEnter = 0x0D;
    constexpr std::uint8_t kCancel = 0x1B;
    struct Case {
        const char* name;
        std::int32_t state;
        std::uint8_t key;
        std::function<void(Facts&)> given;
        bool contactless;
        // With tipping on, Enter at the start leads to the tip first. Once gratuityPrompted is
        // set, the same key starts the tap, so the customer is asked only once.
        bool tipping;
        bool fallForward;
        std::optional<OrvikState> next;
        // The cancels that end a transaction report 5080, the same number that status 0x41 gives
        // in the table of failed commands.
        long error;
    } cases[] = {
        {"the amount confirmed", OrvikStateAmountConfirmation, kEnter, [](Facts&) {}, false, false, false,
         OrvikStateAmountConfirmed, 0},
        {"the amount refused", OrvikStateAmountConfirmation, kCancel, [](Facts&) {}, false, false, false,
         OrvikStateTerminate, 5080},
        {"a tap's amount refused", OrvikStateAmountConfirmation, kCancel,
         [](Facts& f) { f.facts.interfaceType = 3; }, false, false, false, OrvikStateComplete, 5080},
        {"cancelled while a card is awaited", OrvikStateStart, kCancel, [](Facts&) {}, false, false, false,
         OrvikStateTerminate, 5080},
        {"cancelled while the fallback swipe is awaited", OrvikStateEmvMsrFallback, kCancel, [](Facts&) {},
         false, false, false, OrvikStateTerminate, 5080},
        {"enter for a tap", OrvikStateStart, kEnter, [](Facts&) {}, true, false, false,
         OrvikStateStartContactlessTransaction, 0},
        {"enter for a tap, the tip first", OrvikStateStart, kEnter, [](Facts&) {}, true, true, false,
         OrvikStateStartGratuity, 0},
        {"enter for a tap, the tip given", OrvikStateStart, kEnter,
         [](Facts& f) { f.facts.checks.gratuityPrompted = true; }, true, true, false,
         OrvikStateStartContactlessTransaction, 0},
        {"enter without a reader", OrvikStateStart, kEnter, [](Facts&) {}, false, false, false, std::nullopt,
         0},
        {"a tip", OrvikStateStartGratuity, kEnter, [](Facts&) {}, false, false, false,
         OrvikStateGratuityEntry, 0},
        {"no tip", OrvikStateGratuityEntry, kCancel, [](Facts&) {}, false, false, false,
         OrvikStateGratuityComplete, 0},
        {"a tap for a card-details read", OrvikStateGetCardDetailsStart, kEnter,
         [](Facts& f) { f.facts.checks.isGetCardDetails = true; }, true, false, false,
         OrvikStateGetCardDetailsContactlessStart, 0},
        {"cancel after the card was read", OrvikStateOnlineAuthorisation, kCancel, [](Facts&) {}, false,
         false, false, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Facts f;
        c.given(f);
        const auto step =
            OrvikTransactionFlow::afterKey(c.state, c.key, f.facts, c.contactless, c.tipping, c.fallForward);
        EXPECT_EQ(name(step.next), name(c.next));
        EXPECT_EQ(step.error, c.error);
        // No row passes fallForward as true, so none of them may give up a fall-forward, not even
        // those that cancel.
        EXPECT_FALSE(step.abandonFallForward);
    }
    // The tap was already declined and the customer was asked for another card. Cancelling here
    // drops that request and reports no error, because the transaction has an outcome already.
    const auto abandoned = OrvikTransactionFlow::afterKey(OrvikStateICCOrSwipeRequestedByContactless, kCancel,
                                                          Facts().facts, true, false, true);
    EXPECT_TRUE(abandoned.abandonFallForward) << "the declined tap's outcome stands";
    EXPECT_EQ(abandoned.error, 0);
}

// What follows an abort depends on what had happened before it: an online approval to undo, a
// fall-forward to give up, a card-details read to finish, or simply the end of the transaction.
TEST(OrvikTransactionFlow, TheAnswerToAnAbort) {
    Facts approved;
    // The order matters here: the gateway approved first and the terminate came afterwards, so
    // ending without a void would leave the approval standing at the gateway.
    approved.answered(2);
    approved.facts.checks.transactionTerminated = true;
    EXPECT_EQ(
        OrvikTransactionFlow::afterAbortAnswer(OrvikStateSignatureVerification, approved.facts, false).next,
        OrvikStateOnlineVoid)
        << "a terminate after the gateway approved voids the approval";
    EXPECT_TRUE(
        OrvikTransactionFlow::afterAbortAnswer(OrvikStateICCRequestedByContactless, Facts().facts, true)
            .abandonFallForward);
    // The plain case: no answer, no fall-forward and no card-details read, so the transaction just
    // terminates.
    EXPECT_EQ(OrvikTransactionFlow::afterAbortAnswer(OrvikStateEmvStart, Facts().facts, false).next,
              OrvikStateTerminate);
    Facts details;
    details.facts.checks.isGetCardDetails = true;
    const auto done =
        OrvikTransactionFlow::afterAbortAnswer(OrvikStateGetCardDetailsComplete, details.facts, false);
    // For a card-details read the abort is the normal end rather than a failure, so the flow
    // returns to idle and reports that the read is done.
    EXPECT_EQ(done.next, OrvikStateIdle);
    EXPECT_EQ(done.prompt, OrvikEventStep::Prompt::CardDetailsDone);
    // The same state without isGetCardDetails gives no next state: the flag has to confirm what
    // the state suggests.
    EXPECT_FALSE(
        OrvikTransactionFlow::afterAbortAnswer(OrvikStateGetCardDetailsComplete, Facts().facts, false).next);
}

// Steps return their changes instead of a whole check list because other threads may alter the
// list in the meantime. Writing back a full copy would undo those alterations.
TEST(OrvikTransactionFlow, ChangesTouchOnlyTheFlagsTheyName) {
    OrvikCheckChanges changes;
    changes.transactionApproved = true;
    // A change to false is a change too and has to be written, unlike a flag that was never named.
    changes.sendAbortCommandWhenTerminating = false;
    TransactionCheckList checks;
    checks.terminatingTransaction = true;  // set meanwhile by a host thread
    checks.signatureRequired = true;
    changes.applyTo(checks);
    EXPECT_TRUE(checks.transactionApproved);
    EXPECT_FALSE(checks.sendAbortCommandWhenTerminating);
    // Neither this flag nor signatureRequired was named in the changes, so both must keep the
    // values they had before applyTo.
    EXPECT_TRUE(checks.terminatingTransaction);
    EXPECT_TRUE(checks.signatureRequired);
}

}  // namespace
}  // namespace vendamo
