#pragma once

// The Orvik card dialogue's decisions: what a card template, the gateway's answer to a stripe card, a
// contactless refund, a confirmed amount, a checked signature, a referral or partial approval, a failed
// transaction command and the account choice of a stripe card lead to. Each takes the facts the driver
// holds and answers the next state with the check-list flags to set; the driver applies the step (its
// queue, errors and state machine are its own). Stateless, no thread.

#include <cstdint>
#include <functional>
#include <optional>

#include "tillora/pinpad/orvik_state.h"
#include "tillora/pinpad/transaction_check_list.h"

namespace vendamo {

// The configuration's say in the dialogue (all NO without a configuration).
struct OrvikFlowSettings {
    bool offlineAuths = false;
    bool offlineProcessing = false;
    bool partialApprovals = false;
    bool partialApprovalsAutoconfirm = false;
    bool deferredAuths = false;
    bool forcedAcceptance = false;
    bool signatureCheck = false;
    bool swipeRefundSignatureCheck = false;
    bool signatureWhenNoCvm = false;
    bool contactlessRefundSignatureCheck = false;
    bool iccRefundSignatureCheck = false;
    bool magstripeCreditOrDebit = false;
    bool magstripeCredit = false;
    bool magstripeDebit = false;
    bool magstripeEnabled = false;
};

struct OrvikFlowFacts {
    std::int32_t transactionType = 1;  // 0 card details, 1 sale, 2 refund
    std::uint64_t interfaceType = 0;   // 1 chip, 2 stripe, 3 and 4 contactless
    bool hasAuthAnswer = false;
    std::int32_t onlineResult = 0;  // 0 none, 1 declined, 2 approved, 3 partially approved, 4 referral
    TransactionCheckList checks;
    OrvikFlowSettings settings;
    // The driver's rules, asked only where a decision needs them (they may report errors).
    std::function<bool()> amountConfirmationRequired;
    std::function<bool()> cardInDate;

    bool contactless() const { return interfaceType == 3 || interfaceType == 4; }
};

// The check-list flags a step sets; the others stay as they are.
struct OrvikCheckChanges {
    std::optional<bool> transactionApproved;
    std::optional<bool> isOffline;
    std::optional<bool> signatureRequired;
    std::optional<bool> deferredAuthRequired;
    std::optional<bool> forcedAcceptanceRequired;
    std::optional<bool> magstripeApprovedOffline;
    std::optional<bool> magstripeOnlinePinRequired;
    std::optional<bool> sendAbortCommandWhenTerminating;
    std::optional<bool> terminalRiskManagementRequested;
    void applyTo(TransactionCheckList& checks) const;
};

struct OrvikFlowStep {
    std::optional<OrvikState> next;  // none: no step follows; the transaction waits for a terminate
    OrvikCheckChanges changes;
    std::optional<std::uint64_t> processType;      // of the record: 1 online, 2 approved, 3 declined
    std::optional<std::int32_t> transactionState;  // 1 committed, 2 void
    bool fallForward = false;  // the declined tap's tags kept aside; the card is asked for by chip or stripe
};

// A transaction command the pad failed (SW1 9F), by its SW2.
struct OrvikFailedCommand {
    enum class Action {
        Terminate,      // the error added, state 48
        VoidNow,        // the error added, not approved, the online void at once (the card is gone)
        StripeInstead,  // state 50
        Ignore,
        IccOrStripe,  // interface 0, state 53, then the contactless retry prompt
        RetryPrompt,  // the contactless retry prompt
        IccOnly,      // interface 0, state 52
    };
    Action action = Action::Ignore;
    long error = 0;
};

// What a card event, a key on the pad or the answer to an abort leads to.
struct OrvikEventStep {
    // What the pad is told to show, the driver's texts.
    enum class Prompt { None, RemoveCard, InsertCard, SwipeCard, InsertOrSwipe, CardDetailsDone };
    std::optional<OrvikState> next;
    long error = 0;
    std::optional<bool> transactionApproved;
    Prompt prompt = Prompt::None;
    std::optional<bool> cardInserted;
    bool countInsertAttempt = false;
    std::optional<std::uint64_t> interfaceType;
    bool takeSwipe = false;    // the swipe's track items become the card's
    bool msrFallback = false;  // taken as the fallback of a chip that failed
    // The swipe asked for after a chip failed: the chip's tags are dropped, and without its encrypted
    // track and key serial number the transaction ends (5011).
    bool fallbackSwipe = false;
    bool abandonFallForward = false;  // a declined tap's tags are the transaction's again: complete, declined
};

// The card, as a card event shows it and the configuration allows it.
struct OrvikCardEventFacts {
    std::uint8_t status = 0;        // 03 chip card in, 01 card without chip in, 00 none
    std::uint8_t detail = 0;        // 05 swiped, 00 removed
    bool swipeHasTrack = false;     // the swipe carries its masked track 2
    bool swipedStripeCard = false;  // the masked track 2's service code names a stripe-only card
    bool chipEnabled = false;
    bool stripeEnabled = false;
    bool stripeCreditOrDebit = false;
    std::int32_t insertAttempts = 0;
};

class OrvikTransactionFlow {
  public:
    // A card inserted, removed or swiped while the machine is in `state`; nothing outside the states
    // that wait for a card.
    static OrvikEventStep afterCardEvent(std::int32_t state, const OrvikCardEventFacts& card,
                                         const OrvikFlowFacts& facts);
    // Enter (0D) or cancel (1B) pressed on the pad in `state`.
    static OrvikEventStep afterKey(std::int32_t state, std::uint8_t key, const OrvikFlowFacts& facts,
                                   bool contactlessEnabled, bool onDeviceTipping, bool hasFallForwardTags);
    // The pad's answer to an abort in `state`.
    static OrvikEventStep afterAbortAnswer(std::int32_t state, const OrvikFlowFacts& facts,
                                           bool hasFallForwardTags);

    // A card template (E2 online request for risk management, E3 approved by the card, E4 online
    // request, E5 declined by the card). `cvmOutcome` is the first byte of its DF28, `processType` the
    // record's so far; the card's scheme and whether a declined tap may fall forward come from its tags.
    static OrvikFlowStep afterTemplate(std::uint8_t kind, const OrvikFlowFacts& facts,
                                       std::uint64_t processType, std::optional<std::uint8_t> cvmOutcome,
                                       bool mastercardOrMaestro, bool canFallForwardOnDecline);
    // The gateway's answer to a stripe card; without one, the card may be approved offline under the
    // floor limit, deferred or forced.
    static OrvikFlowStep afterStripeAnswer(const OrvikFlowFacts& facts, bool belowFloorLimit);
    // A contactless MasterCard or Maestro refund once the gateway answered; `cvmOutcome` of its DF28.
    static OrvikFlowStep afterContactlessRefund(const OrvikFlowFacts& facts,
                                                std::optional<std::uint8_t> cvmOutcome);
    static OrvikFlowStep afterAmountConfirmed(const OrvikFlowFacts& facts);
    static OrvikFlowStep afterSignature(const OrvikFlowFacts& facts, bool verified);
    static OrvikFlowStep afterReferralOrPartial(const OrvikFlowFacts& facts, bool referral);
    static OrvikFailedCommand afterFailedCommand(std::uint8_t sw2, bool continueTransaction,
                                                 bool stripeEnabled);
    // Credit or debit for a stripe card: asked on the pad only when both are offered and the pad can
    // take a PIN; debit alone needs the PIN (error 5119 without it).
    struct AccountChoice {
        std::optional<OrvikState> next;
        bool onlinePinRequired = false;
        long error = 0;
    };
    static AccountChoice creditOrDebit(const OrvikFlowSettings& settings, bool padTakesPin);
    // Whether a stripe card's verification is the signature (never with an online PIN).
    static bool stripeSignatureRequired(const OrvikFlowFacts& facts);
};

}  // namespace vendamo
