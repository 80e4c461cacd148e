/*
 * Decides what a card transaction does next, as rules that read a set of facts and return a step
 * without touching the pad, the gateway or the stored flags. One group follows answers: the card's
 * outcome, the stripe result, then amount, signature, referral and partial approval, each
 * returning a next state plus the flags to change. The caller makes those changes lasting through
 * applyTo, and later rules depend on them. The other group turns card events, keys and abort
 * answers into prompts, errors or state changes. An empty next state means that the rule asks for
 * no move.
 */
#include "tillora/pinpad/orvik_transaction_flow.h"

#include "tillora/common/transaction_result.h"
#include "tillora/config/tillora_errors.h"
#include "tillora/vureduduxml/request_response.h"

namespace vendamo {

namespace {

// Result codes as compared with facts.onlineResult. kOnlineResultNone is kept apart from them and
// means that there is no online result to act on.
constexpr std::int32_t kDeclined = 1;
constexpr std::int32_t kApproved = 2;
constexpr std::int32_t kPartial = 3;
constexpr std::int32_t kReferral = 4;

// Kinds of card answer that afterTemplate tells apart; a kind that is none of these three is
// handled as a decline.
constexpr std::uint8_t kRiskManagement = 0xE2;
constexpr std::uint8_t kApprovedByCard = 0xE3;
constexpr std::uint8_t kOnlineRequest = 0xE4;

// A step under construction: the flags it sets are also seen by the rules read after them.
class Step {
  public:
    // The flags are copied, so the facts keep their old values while the step collects new ones.
    // After a set(), step.checks() and facts.checks can therefore differ.
    explicit Step(const OrvikFlowFacts& facts) : checks_(facts.checks) {}
    const TransactionCheckList& checks() const { return checks_; }
    // Writes the value twice: to the working copy for later rules and to the change list for the
    // caller. Both member pointers must name the same flag, as nothing here compares them. A value
    // equal to the old one is still recorded as a change.
    Step& set(bool TransactionCheckList::*flag, std::optional<bool> OrvikCheckChanges::*change, bool value) {
        checks_.*flag = value;
        step_.changes.*change = value;
        return *this;
    }
    Step& approve(bool approved) {
        return set(&TransactionCheckList::transactionApproved, &OrvikCheckChanges::transactionApproved,
                   approved);
    }
    Step& processType(std::uint64_t type) {
        step_.processType = type;
        return *this;
    }
    Step& transactionState(std::int32_t state) {
        step_.transactionState = state;
        return *this;
    }
    Step& fallForward() {
        step_.fallForward = true;
        return *this;
    }
    // Closes the chain and returns a copy of the step, so flags have to be set before this call to
    // be part of the result.
    OrvikFlowStep to(std::optional<OrvikState> next) {
        step_.next = next;
        return step_;
    }

  private:
    TransactionCheckList checks_;
    OrvikFlowStep step_;
};

// Interface 0 falls outside the range, so confirmationDue is false for it without asking the
// callback.
bool inCardInterface(const OrvikFlowFacts& facts) {
    return facts.interfaceType >= 1 && facts.interfaceType <= 4;
}

// An unset callback counts as no confirmation needed. The tests run left to right, so an empty
// callback is never called.
bool confirmationDue(const OrvikFlowFacts& facts) {
    return inCardInterface(facts) && facts.amountConfirmationRequired && facts.amountConfirmationRequired();
}

// The card's CVM outcome (DF28): none read, or no verification the card accepts, asks for a signature
// where the configuration says so; refunds may ask for one whatever the card did.
void checkEmvSignatureRequired(Step& step, const OrvikFlowFacts& facts,
                               std::optional<std::uint8_t> cvmOutcome) {
    // This can only raise the requirement. A signatureRequired flag already set by an earlier step
    // stays set when no rule here applies.
    const auto& s = facts.settings;
    bool required = false;
    // A missing outcome asks for a signature whatever signatureWhenNoCvm says; that setting only
    // matters once an outcome has been read.
    if (!cvmOutcome) {
        required = true;
    } else {
        const std::uint8_t o = *cvmOutcome;
        // The accepted values differ by interface: 2 or 3 for contactless, 1, 2 or 4 for chip.
        // Outcome 1 thus needs no signature on a chip card, but on a tap it does when
        // signatureWhenNoCvm is set.
        const bool noCvm = facts.contactless() ? (o != 2 && o != 3) : (o != 1 && o != 2 && o != 4);
        if (noCvm && s.signatureWhenNoCvm) required = true;
    }
    if (facts.transactionType == 2 &&
        (facts.contactless() ? s.contactlessRefundSignatureCheck : s.iccRefundSignatureCheck))
        required = true;
    if (required)
        step.set(&TransactionCheckList::signatureRequired, &OrvikCheckChanges::signatureRequired, true);
}

// A partial approval: voided when not taken, confirmed by the operator unless that is automatic.
OrvikFlowStep partialApproval(Step& step, const OrvikFlowFacts& facts, bool signatureDue) {
    // The signature argument counts only when confirmation is automatic. Otherwise the operator is
    // asked first, and afterReferralOrPartial decides about the signature once the amount is
    // taken.
    const auto& s = facts.settings;
    if (!s.partialApprovals) return step.to(OrvikStateOnlineVoid);
    if (!s.partialApprovalsAutoconfirm) return step.to(OrvikStatePartialApprovalConfirmation);
    if (signatureDue) return step.to(OrvikStateSignatureVerification);
    return step.approve(true).to(OrvikStateOnlineConfirmation);
}

OrvikFlowStep processTemplateResponseApprove(const OrvikFlowFacts& facts, Step& step,
                                             std::optional<std::uint8_t> cvmOutcome) {
    const auto& s = facts.settings;
    const std::int32_t r = facts.onlineResult;
    // With offline authorisations off, the card's own approval is not enough: no online result
    // means a decline, marked as offline.
    if (r == kOnlineResultNone && !s.offlineAuths) {
        step.set(&TransactionCheckList::isOffline, &OrvikCheckChanges::isOffline, true);
        return step.approve(false).to(OrvikStateComplete);
    }
    // The gateway's decline outranks the card's approval, and no signature is worked out for it.
    if (r == kDeclined) return step.approve(false).to(OrvikStateComplete);
    // Has to run before the partial and signature tests below, which read the flag it sets.
    checkEmvSignatureRequired(step, facts, cvmOutcome);
    if (r == kPartial) return partialApproval(step, facts, step.checks().signatureRequired);
    if (r == kOnlineResultNone)
        step.set(&TransactionCheckList::isOffline, &OrvikCheckChanges::isOffline, true);
    const auto& c = step.checks();
    // The order is amount, signature, identity, offline notice, online confirmation. Each earlier
    // stop returns without setting the approval. For example, an online approval with a signature
    // due goes to SignatureVerification, and afterSignature sets the approval once it is verified.
    if (confirmationDue(facts)) return step.to(OrvikStateAmountConfirmation);
    if (c.signatureRequired && !c.signatureCompleted) return step.to(OrvikStateSignatureVerification);
    if (c.idVerificationRequired && facts.transactionType == 1) return step.to(OrvikStateIdVerification);
    if (c.isOffline) return step.to(OrvikStateOfflineNotification);
    return step.approve(true).to(OrvikStateOnlineConfirmation);
}

OrvikFlowStep processTemplateResponseDecline(const OrvikFlowFacts& facts, Step& step,
                                             std::optional<std::uint8_t> cvmOutcome, bool canFallForward) {
    const auto& s = facts.settings;
    // A missing answer and one without a result both count as offline, which opens the way to
    // deferral or forced acceptance.
    const bool offline = !facts.hasAuthAnswer || facts.onlineResult == kOnlineResultNone;
    bool deferred = false;
    bool forced = false;
    if (offline) {
        // Only chip and contactless cards qualify, and the date callback is asked only for them.
        // If it is unset, the card is treated as out of date.
        const bool card = facts.interfaceType == 1 || facts.contactless();
        const bool inDate = card && facts.cardInDate && facts.cardInDate();
        if (s.offlineAuths && inDate) {
            // Deferral is for sales and needs the online attempt to be over. Forced acceptance
            // needs neither, but is ruled out once a deferral has been recorded.
            deferred = s.deferredAuths && facts.transactionType == 1 && step.checks().onlineAuthCompleted;
            forced = s.forcedAcceptance && !step.checks().deferredAuthRequired;
        }
    }
    // A declined tap the card lets fall forward is asked for again by chip or stripe.
    if (facts.contactless() && !deferred && canFallForward) {
        // Puts back the flag that afterTemplate cleared for this outcome, so a terminate while
        // waiting for another card still sends the abort. A possible deferral is preferred to
        // falling forward; a possible forced acceptance is not.
        step.set(&TransactionCheckList::sendAbortCommandWhenTerminating,
                 &OrvikCheckChanges::sendAbortCommandWhenTerminating, true);
        return step.fallForward().to(OrvikStateICCOrSwipeRequestedByContactless);
    }
    checkEmvSignatureRequired(step, facts, cvmOutcome);
    if (offline) step.set(&TransactionCheckList::isOffline, &OrvikCheckChanges::isOffline, true);
    // Both can hold at once, and deferral wins. A sale with an in-date chip card, a finished
    // online attempt and all three settings on gets deferredAuthRequired only.
    if (deferred) {
        step.set(&TransactionCheckList::deferredAuthRequired, &OrvikCheckChanges::deferredAuthRequired, true);
    } else if (forced) {
        step.set(&TransactionCheckList::forcedAcceptanceRequired,
                 &OrvikCheckChanges::forcedAcceptanceRequired, true);
    }
    const auto& c = step.checks();
    // Amount and signature come before the acceptance itself. The flag set above survives those
    // stops, so the later rules can still find the way back to it.
    if (deferred || forced) {
        if (confirmationDue(facts)) return step.to(OrvikStateAmountConfirmation);
        if (c.signatureRequired && !c.signatureCompleted) return step.to(OrvikStateSignatureVerification);
        if (c.deferredAuthRequired) return step.to(OrvikStateDeferredAuthorization);
        if (c.forcedAcceptanceRequired) return step.to(OrvikStateForcedAcceptance);
        return step.to(std::nullopt);
    }
    // The result is ignored unless there is an authorisation answer, so a leftover value cannot
    // steer the rest.
    const std::int32_t r = facts.hasAuthAnswer ? facts.onlineResult : kOnlineResultNone;
    const bool sale = facts.transactionType == 1;
    if (r == kDeclined) return step.approve(false).to(OrvikStateComplete);
    // Only a sale can be settled by voice referral; for other types a referral is a decline.
    if (r == kReferral)
        return sale ? step.to(OrvikStateVoiceReferral) : step.approve(false).to(OrvikStateComplete);
    // With no online result and offline authorisations off, a refund has nothing to rest on and is
    // declined before the approving path below.
    if (!sale && r == kOnlineResultNone && !s.offlineAuths) return step.approve(false).to(OrvikStateComplete);
    if (!sale) {
        // A refund the card declined still completes as approved.
        if (confirmationDue(facts)) return step.to(OrvikStateAmountConfirmation);
        if (c.isOffline) return step.to(OrvikStateOfflineNotification);
        return step.approve(true).to(OrvikStateOnlineConfirmation);
    }
    // A sale the gateway approved and the card then declined is voided.
    return step.to(r == kApproved ? OrvikStateOnlineVoid : OrvikStateComplete);
}

OrvikFlowStep stripeOffline(const OrvikFlowFacts& facts, Step& step, bool belowFloorLimit) {
    const auto& s = facts.settings;
    // Tries three ways of taking the stripe card without the gateway: approval under the floor
    // limit, deferral, then forced acceptance. The first that fits wins, and an out-of-date card
    // gets none of them.
    if (s.offlineAuths && facts.cardInDate && facts.cardInDate()) {
        if (s.offlineProcessing && belowFloorLimit) {
            // The flag outlives the signature step: afterSignature uses it to go to
            // OfflineNotification when the signature is verified and to Complete when it is not.
            step.set(&TransactionCheckList::magstripeApprovedOffline,
                     &OrvikCheckChanges::magstripeApprovedOffline, true);
            if (OrvikTransactionFlow::stripeSignatureRequired(facts))
                return step.to(OrvikStateSignatureVerification);
            return step.approve(true).to(OrvikStateOfflineNotification);
        }
        // Reached by a sale at or over the floor limit, or when offline processing is off. The
        // card is kept for a later authorisation, after a signature if no online PIN replaces it.
        if (s.deferredAuths && facts.transactionType == 1) {
            step.set(&TransactionCheckList::deferredAuthRequired, &OrvikCheckChanges::deferredAuthRequired,
                     true);
            return step.to(!facts.checks.magstripeOnlinePinRequired && s.signatureCheck
                               ? OrvikStateSignatureVerification
                               : OrvikStateDeferredAuthorization);
        }
        // Takes what deferral did not, refunds included. The signature test therefore has to look
        // at the transaction type, with separate settings for sales and refunds.
        if (s.forcedAcceptance) {
            step.set(&TransactionCheckList::forcedAcceptanceRequired,
                     &OrvikCheckChanges::forcedAcceptanceRequired, true);
            return step.to(OrvikTransactionFlow::stripeSignatureRequired(facts)
                               ? OrvikStateSignatureVerification
                               : OrvikStateForcedAcceptance);
        }
    }
    // Nothing allowed the card to be taken offline, so the record is closed as void together with
    // the decline.
    return step.approve(false).transactionState(kTransactionStateVoid).to(OrvikStateComplete);
}

}  // namespace

// Writes only the changes that hold a value: an empty one leaves the flag alone, while false
// clears it. A flag added to the change list needs its own line here, or the change is lost
// between steps.
void OrvikCheckChanges::applyTo(TransactionCheckList& c) const {
    const auto apply = [](bool& flag, const std::optional<bool>& change) {
        if (change) flag = *change;
    };
    apply(c.transactionApproved, transactionApproved);
    apply(c.isOffline, isOffline);
    apply(c.signatureRequired, signatureRequired);
    apply(c.deferredAuthRequired, deferredAuthRequired);
    apply(c.forcedAcceptanceRequired, forcedAcceptanceRequired);
    apply(c.magstripeApprovedOffline, magstripeApprovedOffline);
    apply(c.magstripeOnlinePinRequired, magstripeOnlinePinRequired);
    apply(c.sendAbortCommandWhenTerminating, sendAbortCommandWhenTerminating);
    apply(c.terminalRiskManagementRequested, terminalRiskManagementRequested);
}

OrvikFlowStep OrvikTransactionFlow::afterTemplate(std::uint8_t kind, const OrvikFlowFacts& facts,
                                                  std::uint64_t processType,
                                                  std::optional<std::uint8_t> cvmOutcome,
                                                  bool mastercardOrMaestro, bool canFallForwardOnDecline) {
    Step step(facts);
    // The card's outcome (approved or declined) ends its part: a terminate need not abort it any more.
    if (kind != kRiskManagement && kind != kOnlineRequest)
        step.set(&TransactionCheckList::sendAbortCommandWhenTerminating,
                 &OrvikCheckChanges::sendAbortCommandWhenTerminating, false);
    // Set when only the card's details are wanted. A risk management, online or approved answer
    // then ends at GetCardDetailsComplete, before any payment rule runs.
    const bool cardDetails = facts.checks.isGetCardDetails;
    if (kind == kRiskManagement) {
        if (cardDetails) return step.to(OrvikStateGetCardDetailsComplete);
        step.set(&TransactionCheckList::terminalRiskManagementRequested,
                 &OrvikCheckChanges::terminalRiskManagementRequested, true);
        return step.to(OrvikStateTerminalRiskManagement);
    }
    if (kind == kOnlineRequest) {
        // The record's type is 1 for an online request, 2 for a card approval and 3 for a decline.
        // This one is set without looking at whether the online step is done.
        step.processType(1);
        if (cardDetails) return step.to(OrvikStateGetCardDetailsComplete);
        return step.to(confirmationDue(facts) ? OrvikStateAmountConfirmation : OrvikStateOnlineAuthorisation);
    }
    // Only the card's first answer names the record's process type.
    const bool first = !facts.checks.onlineAuthCompleted;
    if (kind == kApprovedByCard) {
        if (first) step.processType(2);
        if (cardDetails) return step.to(OrvikStateGetCardDetailsComplete);
        return processTemplateResponseApprove(facts, step, cvmOutcome);
    }
    if (first) step.processType(3);
    // On a later answer the stored type decides. A refund that went online at the card's request
    // has type 1, so a decline after it skips the exception below and is not sent online again.
    const std::uint64_t process = first ? 3 : processType;
    // A MasterCard or Maestro contactless refund the card declined goes online all the same.
    if (facts.interfaceType == 3 && process == 3 && mastercardOrMaestro && facts.transactionType == 2)
        return step.to(confirmationDue(facts) ? OrvikStateAmountConfirmation : OrvikStateOnlineAuthorisation);
    return processTemplateResponseDecline(facts, step, cvmOutcome, canFallForwardOnDecline);
}

OrvikFlowStep OrvikTransactionFlow::afterStripeAnswer(const OrvikFlowFacts& facts, bool belowFloorLimit) {
    Step step(facts);
    const auto& s = facts.settings;
    const std::int32_t r = facts.onlineResult;
    // Without an online result the choice is purely local: settings, card date and floor limit.
    if (r == kOnlineResultNone) return stripeOffline(facts, step, belowFloorLimit);
    if (r == kPartial) {
        // When the operator must confirm the partial amount, partialApproval does not look at the
        // signature argument, so the need is recorded as a flag as well.
        const bool signature = stripeSignatureRequired(facts);
        if (s.partialApprovals && !s.partialApprovalsAutoconfirm && signature)
            step.set(&TransactionCheckList::signatureRequired, &OrvikCheckChanges::signatureRequired, true);
        return partialApproval(step, facts, signature);
    }
    if (r == kDeclined) return step.to(OrvikStateComplete);
    // Types other than 2 follow the sale's path. A refund differs in three ways: no voice
    // referral, its own signature setting, and completion without a confirmation.
    if (facts.transactionType != 2) {
        if (r == kReferral) return step.to(OrvikStateVoiceReferral);
        if (!facts.checks.magstripeOnlinePinRequired && s.signatureCheck)
            return step.to(OrvikStateSignatureVerification);
        return step.approve(true).to(OrvikStateOnlineConfirmation);
    }
    if (r == kReferral) return step.approve(false).to(OrvikStateComplete);
    if (stripeSignatureRequired(facts)) return step.to(OrvikStateSignatureVerification);
    // A refund approved online is complete: no confirmation follows.
    return step.approve(true).transactionState(kTransactionStateCommitted).to(OrvikStateComplete);
}

OrvikFlowStep OrvikTransactionFlow::afterContactlessRefund(const OrvikFlowFacts& facts,
                                                           std::optional<std::uint8_t> cvmOutcome) {
    Step step(facts);
    const auto& s = facts.settings;
    const std::int32_t r = facts.onlineResult;
    const bool online = r != kOnlineResultNone;
    // Ends as declined when the gateway declined, or when it gave no result and offline
    // authorisations are off. Past this line, a missing result implies that offline authorisations
    // are on.
    if ((!online && !s.offlineAuths) || r == kDeclined) return step.approve(false).to(OrvikStateComplete);
    const auto& c = facts.checks;
    // A terminate arriving after the gateway approved, in full or in part, must undo that approval
    // before the transaction can end.
    if (c.terminatingTransaction && c.onlineAuthCompleted && (r == kApproved || r == kPartial))
        return step.to(OrvikStateOnlineVoid);
    // Outcomes 0, 2 and 3 spare the signature here, although checkEmvSignatureRequired does not
    // accept 0 for a tap. A missing outcome, or another such as 1, leads to the signature.
    const bool verifiedOnDevice = cvmOutcome && (*cvmOutcome == 0 || *cvmOutcome == 2 || *cvmOutcome == 3);
    if (verifiedOnDevice && !s.contactlessRefundSignatureCheck)
        return step.approve(true).to(!online && s.offlineAuths ? OrvikStateOfflineNotification
                                                               : OrvikStateOnlineConfirmation);
    return step.to(OrvikStateSignatureVerification);
}

OrvikFlowStep OrvikTransactionFlow::afterAmountConfirmed(const OrvikFlowFacts& facts) {
    Step step(facts);
    const auto& c = facts.checks;
    switch (facts.interfaceType) {
        case 0:
            return step.to(OrvikStateStartContactlessTransaction);
        case 1:
            return step.to(OrvikStateEmvStart);
        case 2:
            // Where the account type matters it is chosen before going online.
            return step.to(facts.settings.magstripeCreditOrDebit ? OrvikStateCreditOrDebitSelection
                                                                 : OrvikStateOnlineAuthorisation);
        case 3:
        case 4:
            // A tap may already have had its card answer, so the flags from that step pick the
            // route. An online request leaves none of them set and ends at OnlineAuthorisation,
            // whereas a tap approved offline carries isOffline and goes to OfflineNotification.
            if (c.signatureRequired && !c.signatureCompleted) return step.to(OrvikStateSignatureVerification);
            if (c.isOffline)
                return step.to(c.deferredAuthRequired ? OrvikStateDeferredAuthorization
                                                      : OrvikStateOfflineNotification);
            return step.to(c.forcedAcceptanceRequired ? OrvikStateForcedAcceptance
                                                      : OrvikStateOnlineAuthorisation);
        default:
            return step.to(std::nullopt);  // no defined route: the transaction waits for a terminate
    }
}

OrvikFlowStep OrvikTransactionFlow::afterSignature(const OrvikFlowFacts& facts, bool verified) {
    Step step(facts);
    const auto& c = facts.checks;
    if (c.forcedAcceptanceRequired && !c.terminatingTransaction) return step.to(OrvikStateForcedAcceptance);
    if (c.deferredAuthRequired && !c.terminatingTransaction) return step.to(OrvikStateDeferredAuthorization);
    const bool card = facts.interfaceType == 1 || facts.contactless();
    // As in the decline rules, a result without an authorisation answer is read as none.
    const std::int32_t r = facts.hasAuthAnswer ? facts.onlineResult : kOnlineResultNone;
    // Covers chip and contactless only. A stripe sale taken offline is recognised by
    // magstripeApprovedOffline instead, which is why the two are tested together below.
    const bool noOnlineAnswer = card && r == kOnlineResultNone;
    if (!verified) {
        // The gateway approved nothing, so there is nothing to void and the transaction simply
        // completes.
        if (noOnlineAnswer || c.magstripeApprovedOffline) return step.to(OrvikStateComplete);
        // Declined by the operator: a referral is notified as declined, an approval voided.
        return step.to(r == kReferral ? OrvikStateVoiceReferralNotification : OrvikStateOnlineVoid);
    }
    if (noOnlineAnswer || c.magstripeApprovedOffline) return step.to(OrvikStateOfflineNotification);
    if (r == kReferral) return step.approve(true).to(OrvikStateVoiceReferralNotification);
    // Identity comes after the signature, and the approval is left unset until that check is done.
    if (c.idVerificationRequired) return step.to(OrvikStateIdVerification);
    return step.approve(true).to(OrvikStateOnlineConfirmation);
}

OrvikFlowStep OrvikTransactionFlow::afterReferralOrPartial(const OrvikFlowFacts& facts, bool referral) {
    Step step(facts);
    const auto& c = facts.checks;
    // A refused referral only has to be notified, but a refused partial amount was already
    // approved by the gateway and has to be voided.
    if (!(referral ? c.voiceReferralApproved : c.partialApprovalConfirmed))
        return step.to(referral ? OrvikStateVoiceReferralNotification : OrvikStateOnlineVoid);
    const bool card = facts.interfaceType == 1 || facts.contactless();
    // Chip and contactless use the flag worked out from the card's CVM outcome. A stripe has no
    // such outcome, so the setting decides.
    if ((card && c.signatureRequired) || (facts.interfaceType == 2 && facts.settings.signatureCheck))
        return step.to(OrvikStateSignatureVerification);
    return step.approve(true).to(referral ? OrvikStateVoiceReferralNotification
                                          : OrvikStateOnlineConfirmation);
}

// Maps the second status byte of a failed command to an action and, when terminating, an error.
// continueTransaction matters only for 0x23 and 0x26, and stripeEnabled only for 0x28 and 0x30.
OrvikFailedCommand OrvikTransactionFlow::afterFailedCommand(std::uint8_t sw2, bool continueTransaction,
                                                            bool stripeEnabled) {
    using A = OrvikFailedCommand::Action;
    // No card in the slot: after the gateway's answer the approval is voided at once.
    const auto noCard = [&](long code) {
        return OrvikFailedCommand{continueTransaction ? A::VoidNow : A::Terminate, code};
    };
    switch (sw2) {
        case 0x21:
            return {A::Terminate, kErrorInvalidCommandApdu};
        case 0x22:
            return {A::Terminate, kErrorTerminalNotReady};
        case 0x23:
            return noCard(kErrorNoSmartCard);
        case 0x25:
            return {A::Terminate, kErrorInvalidCardNoFallback};
        case 0x26:
            return noCard(kErrorCommandNotAllowed);
        case 0x27:
            return {A::Terminate, kErrorCardDataMissing};
        case 0x28:
        case 0x30:
            // The chip cannot be used, so the stripe takes over if it is enabled; otherwise the
            // transaction ends.
            return stripeEnabled ? OrvikFailedCommand{A::StripeInstead}
                                 : OrvikFailedCommand{A::Terminate, kErrorFallbackNotAllowed};
        case 0x2A:
            return {A::Terminate, kErrorMissingFile};
        case 0x40:
            return {A::Terminate, kErrorInvalidPublicKey};
        case 0x41:
            return {A::Terminate, kErrorCancelledOnPinPad};
        case 0x42:
            return {A::Terminate, kErrorCommandStatus9F42};
        case 0x43:
        case 0x44:
            // Carries no error code, since these two statuses are not treated as failures.
            return {A::Ignore};
        case 0xC1:
            return {A::IccOrStripe};
        case 0xC2:
            return {A::RetryPrompt};
        case 0xC3:
            return {A::IccOnly};
        case 0xCF:
            return {A::Terminate, kErrorCommandStatus9FCF};
        default:
            // An unlisted status ends the transaction, so a new one that should be survivable
            // needs its own case.
            return {A::Terminate, kErrorPinPadGeneralFailure};
    }
}

OrvikTransactionFlow::AccountChoice OrvikTransactionFlow::creditOrDebit(const OrvikFlowSettings& s,
                                                                        bool padTakesPin) {
    // With both accounts supported, the customer is asked only if the pad can take a PIN. If it
    // cannot, the question is skipped and the selection counts as completed.
    if (s.magstripeCredit && s.magstripeDebit)
        return {padTakesPin ? OrvikStateCreditOrDebitRequest : OrvikStateCreditOrDebitSelectionCompleted};
    if (s.magstripeDebit) {
        // Debit alone depends on PIN entry. A pad without it ends the transaction with an error,
        // as there is no credit to turn to.
        if (padTakesPin) return {OrvikStateCreditOrDebitSelectionCompleted, true};
        return {OrvikStateTerminate, false, kErrorDebitPinEntryUnavailable};
    }
    if (s.magstripeCredit) return {OrvikStateCreditOrDebitSelectionCompleted};
    return {};  // neither: no state follows; the transaction waits for a terminate
}

namespace {

// Outside these states card events are dropped. EmvMsrFallback is left out because afterCardEvent
// and afterKey treat it separately.
bool waitsForCard(std::int32_t s) {
    return s == OrvikStateStart || s == OrvikStateGetCardDetails ||
           s == OrvikStateGetCardDetailsContactlessStart || s == OrvikStateStartContactlessTransaction ||
           s == OrvikStateICCRequestedByContactless || s == OrvikStateICCOrSwipeRequestedByContactless;
}

// The two states a tap can fall forward into. Both also satisfy waitsForCard, so callers have to
// test this one first.
bool asksForChipOrStripe(std::int32_t s) {
    return s == OrvikStateICCRequestedByContactless || s == OrvikStateICCOrSwipeRequestedByContactless;
}

// Assigning this result to a step replaces everything set before, so callers set cardInserted
// afterwards.
OrvikEventStep failed(long error) {
    OrvikEventStep step;
    step.error = error;
    step.next = OrvikStateTerminate;
    return step;
}

// Leaves the next state empty: the transaction stays where it is and only the message changes.
OrvikEventStep prompt(OrvikEventStep::Prompt prompt) {
    OrvikEventStep step;
    step.prompt = prompt;
    return step;
}

OrvikEventStep chipInserted(const OrvikCardEventFacts& card, const OrvikFlowFacts& facts) {
    OrvikEventStep step;
    if (card.chipEnabled) {
        step.interfaceType = 1;
        step.next = facts.checks.isGetCardDetails ? OrvikStateGetCardDetailsStart : OrvikStateEmvCardInserted;
    } else if (card.stripeEnabled && card.stripeCreditOrDebit) {
        // With the chip disabled the card has to come out again before its stripe can be used.
        step.prompt = OrvikEventStep::Prompt::RemoveCard;
    } else {
        step = failed(kErrorFallbackNotAllowed);
    }
    // Set last because failed() above replaces the whole step; the card is in the slot even when
    // it is refused.
    step.cardInserted = true;
    return step;
}

OrvikEventStep cardRemoved(std::int32_t state, const OrvikCardEventFacts& card) {
    using P = OrvikEventStep::Prompt;
    OrvikEventStep step;
    // Checked before the prompts that ask for a chip, since a further insertion is no longer
    // wanted after three attempts.
    if (card.insertAttempts >= 3) {
        // Three cards without a working chip: only a swipe is left.
        step = card.stripeEnabled ? prompt(P::SwipeCard) : failed(kErrorFallbackNotAllowed);
    } else if (state == OrvikStateICCRequestedByContactless) {
        // This state accepts a chip only, so swiping is not offered even where the stripe is
        // enabled.
        step = prompt(P::InsertCard);
    } else if (card.chipEnabled && card.stripeEnabled) {
        step = prompt(P::InsertOrSwipe);
    } else if (card.chipEnabled) {
        step = prompt(P::InsertCard);
    } else if (card.stripeEnabled) {
        step = prompt(P::SwipeCard);
    }
    step.cardInserted = false;
    return step;
}

OrvikEventStep swiped(const OrvikCardEventFacts& card) {
    // Prepared in advance and returned only on the paths that accept the swipe.
    OrvikEventStep taken;
    taken.takeSwipe = true;
    taken.next = OrvikStateCardInsertedSwiped;
    // For a card with a stripe only, the stripe setting alone decides; the chip rules below are
    // for cards that also have a chip.
    if (card.swipedStripeCard) return card.stripeEnabled ? taken : failed(kErrorSwipeNotAllowed);
    if (card.chipEnabled) {
        // A chip card is inserted, unless its chip has failed three times.
        if (card.insertAttempts <= 2) return prompt(OrvikEventStep::Prompt::InsertCard);
        if (!card.stripeEnabled) return failed(kErrorFallbackNotAllowed);
        taken.msrFallback = true;
        return taken;
    }
    if (card.stripeEnabled && card.stripeCreditOrDebit) return taken;
    return failed(kErrorChipCardSwipeNotAllowed);
}

}  // namespace

OrvikEventStep OrvikTransactionFlow::afterCardEvent(std::int32_t state, const OrvikCardEventFacts& card,
                                                    const OrvikFlowFacts& facts) {
    // Status 0x03 is handled first further down, so the later test of this value is reached only
    // by 0x01, the insertion that counts as a failed attempt.
    const bool inserted = card.status == 0x03 || card.status == 0x01;
    const bool swipe = card.status == 0x00 && card.detail == 0x05;
    const bool removed = card.status == 0x00 && card.detail == 0x00;
    // Has to come before waitsForCard, which does not include this state and would drop the
    // awaited swipe.
    if (state == OrvikStateEmvMsrFallback) {
        // The failed chip's card is to be swiped: a swipe is the stripe read, a removal only noted.
        OrvikEventStep step;
        if (swipe && card.swipeHasTrack) {
            step.takeSwipe = step.msrFallback = step.fallbackSwipe = true;
            step.interfaceType = 2;
            step.next = OrvikStateCardInsertedSwiped;
        } else if (removed) {
            step.cardInserted = false;
        }
        return step;
    }
    if (!waitsForCard(state)) return {};
    if (card.status == 0x03) return chipInserted(card, facts);
    if (inserted) {
        OrvikEventStep step = prompt(OrvikEventStep::Prompt::RemoveCard);
        step.cardInserted = true;
        // The caller keeps the count. Once it reaches 3, cardRemoved offers only a swipe and
        // swiped() accepts a chip card's stripe.
        step.countInsertAttempt = true;
        return step;
    }
    // A swipe that gave no track data is ignored, and the customer can simply swipe again.
    if (swipe) return card.swipeHasTrack ? swiped(card) : OrvikEventStep{};
    // A removal matters only if an insertion was noted before; otherwise a report of an empty slot
    // would change the prompt.
    if (removed && facts.checks.cardInserted) return cardRemoved(state, card);
    return {};
}

OrvikEventStep OrvikTransactionFlow::afterKey(std::int32_t s, std::uint8_t key, const OrvikFlowFacts& facts,
                                              bool contactlessEnabled, bool onDeviceTipping,
                                              bool hasFallForwardTags) {
    OrvikEventStep step;
    // 0x1B is the cancel key and 0x0D the confirm key; others return an empty step.
    if (key == 0x1B) {
        if (s == OrvikStateAmountConfirmation) {
            // A tap's amount refused: the card has already said its part, the sale completes declined.
            if (facts.contactless()) {
                step.error = kErrorCancelledOnPinPad;
                step.transactionApproved = false;
                step.next = OrvikStateComplete;
                return step;
            }
            return failed(kErrorCancelledOnPinPad);
        }
        // Tested before waitsForCard, which is true for these states too and would terminate. With
        // tags kept from the tap, cancelling gives up only the request for another card.
        if (asksForChipOrStripe(s) && hasFallForwardTags) {
            step.abandonFallForward = true;
            return step;
        }
        if (waitsForCard(s) || s == OrvikStateEmvMsrFallback) return failed(kErrorCancelledOnPinPad);
        // Cancelling the tip ends only the tip: the sale goes on through GratuityComplete.
        if (s == OrvikStateStartGratuity || s == OrvikStateGratuityEntry)
            step.next = OrvikStateGratuityComplete;
        return step;
    }
    if (key != 0x0D) return step;
    if ((s == OrvikStateStart || s == OrvikStateStartContactlessTransaction) && contactlessEnabled) {
        // The tip is asked before the tap, once, and for sales only. When gratuityPrompted is set,
        // the same key at Start goes straight to the contactless start.
        const bool tipFirst = s == OrvikStateStart && onDeviceTipping && facts.transactionType == 1 &&
                              !facts.checks.gratuityPrompted;
        step.next = tipFirst ? OrvikStateStartGratuity : OrvikStateStartContactlessTransaction;
    } else if (s == OrvikStateAmountConfirmation) {
        step.next = OrvikStateAmountConfirmed;
    } else if (s == OrvikStateStartGratuity) {
        step.next = OrvikStateGratuityEntry;
    } else if (facts.checks.isGetCardDetails && contactlessEnabled) {
        step.next = OrvikStateGetCardDetailsContactlessStart;
    }
    return step;
}

OrvikEventStep OrvikTransactionFlow::afterAbortAnswer(std::int32_t s, const OrvikFlowFacts& facts,
                                                      bool hasFallForwardTags) {
    OrvikEventStep step;
    const std::int32_t r = facts.hasAuthAnswer ? facts.onlineResult : kOnlineResultNone;
    // Comes first so that an approval already given is voided even when tags from a tap would
    // offer another way on.
    if (facts.checks.transactionTerminated && (r == kApproved || r == kPartial)) {
        step.next = OrvikStateOnlineVoid;  // terminated after the gateway approved: the approval is voided
    } else if (asksForChipOrStripe(s) && hasFallForwardTags) {
        step.abandonFallForward = true;
    } else if (s != OrvikStateGetCardDetailsComplete) {
        step.next = OrvikStateTerminate;
    } else if (facts.checks.isGetCardDetails) {
        // The normal end of a details read: the abort was its last exchange with the card, so the
        // pad returns to idle without an error.
        step.prompt = OrvikEventStep::Prompt::CardDetailsDone;
        step.next = OrvikStateIdle;
    }
    return step;
}

bool OrvikTransactionFlow::stripeSignatureRequired(const OrvikFlowFacts& facts) {
    // An online PIN already verifies the customer, so it rules out a signature whatever the
    // settings say. Types other than 1 and 2 never need one here.
    if (facts.checks.magstripeOnlinePinRequired) return false;
    const auto& s = facts.settings;
    return (facts.transactionType == 1 && s.signatureCheck) ||
           (facts.transactionType == 2 && s.swipeRefundSignatureCheck);
}

}  // namespace vendamo
