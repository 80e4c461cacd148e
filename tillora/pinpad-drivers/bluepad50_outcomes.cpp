/*
 * Decides what follows a card event, an outcome template or a device error, without changing any
 * driver state itself. For an outcome, the template tag, the gateway's result code and the open
 * checks (amount, signature, identity) are tested in a fixed order, and the first match gives the
 * next state. The verification flags are worked out before that, because they can add a signature
 * that the chosen state depends on. The caller applies the returned decision.
 */
#include "tillora/pinpad-drivers/bluepad50_outcomes.h"

#include <string>

#include "tillora/config/utils.h"
#include "tillora/vureduduxml/request_response.h"

namespace vendamo {

namespace {

constexpr std::uint8_t kOnlineRequest = 0xE2;
constexpr std::uint8_t kApprovedByCard = 0xE3;
constexpr std::uint8_t kDeclinedByCard = 0xE4;

constexpr int kRefund = 2;
constexpr int kSale = 1;

// Online result codes of the gateway's answer.
constexpr int kDeclined = 1;
constexpr int kApproved = 2;
constexpr int kPartiallyApproved = 3;
constexpr int kVoiceReferral = 4;

// Type 4 is treated as contactless too, beside the 3 of kBluepad50InterfaceContactless.
bool isContactless(int interfaceType) { return interfaceType == 3 || interfaceType == 4; }

}  // namespace

vplatform::Error bluepad50ErrorForErrorCode(long code) {
    return vplatform::Error(std::string(ErrorDomain), code);
}

Bluepad50CardStatus bluepad50CardStatus(const Bluepad50TagValues& unsolicited) {
    const auto c1 = unsolicited.find("c1");
    if (!c1 || c1->empty()) return Bluepad50CardStatus::None;
    switch ((*c1)[0]) {
        case 3:
            return Bluepad50CardStatus::ChipInserted;
        case 1:
            return Bluepad50CardStatus::NoChip;
        default:
            return Bluepad50CardStatus::None;
    }
}

Bluepad50CvmDecision bluepad50CheckEmvSignatureRequired(std::uint8_t cvmFlags, int transactionType,
                                                        int interfaceType,
                                                        const Bluepad50CvmSettings& settings) {
    Bluepad50CvmDecision d;
    // Bit 0x04 asks for a signature outright, bit 0x08 only when the setting wants one. With flags
    // 0x08, that setting off and a refund on a chip card, iccRefundSignatureCheckRequired alone
    // decides.
    d.signatureRequired =
        (cvmFlags & 0x04) || ((cvmFlags & 0x08) && settings.signatureCheckRequiredWhenNoCvm);
    if (transactionType == kRefund) {
        const bool setting = isContactless(interfaceType) ? settings.contactlessRefundSignatureCheckRequired
                                                          : settings.iccRefundSignatureCheckRequired;
        d.signatureRequired = d.signatureRequired || setting;
    }
    d.consumerDeviceVerification = (cvmFlags & 0x10) != 0;
    return d;
}

std::optional<Bluepad50OutcomeDecision> bluepad50ProcessTemplateResponse(
    std::uint8_t templateTag, const Bluepad50OutcomeFacts& f, std::optional<std::uint8_t> cvmFlags) {
    // Returning before any field is filled lets the caller drop other templates without touching
    // its state.
    if (templateTag != kOnlineRequest && templateTag != kApprovedByCard && templateTag != kDeclinedByCard)
        return std::nullopt;
    Bluepad50OutcomeDecision d;
    // Nothing inserted or swiped: the card was tapped.
    d.interfaceType =
        f.interfaceType == kBluepad50InterfaceNone ? kBluepad50InterfaceContactless : f.interfaceType;
    d.processType = f.processType;
    d.signatureRequired = f.signatureRequired;
    // Asked only where a branch needs it, since the caller's function may have side effects; an
    // unset function counts as no confirmation.
    const auto amountConfirmation = [&] {
        return f.amountConfirmationRequired && f.amountConfirmationRequired(d.interfaceType);
    };

    if (templateTag == kOnlineRequest) {
        d.processType = 1;
        d.nextState =
            amountConfirmation() ? Bluepad50StateAmountConfirmation : Bluepad50StateOnlineAuthorisation;
        return d;
    }

    d.sendAbortWhenTerminating = false;
    // After a completed online authorisation the process type already held is kept; otherwise the
    // card's own decision sets it, 2 for approved and 3 for declined.
    if (!f.onlineAuthCompleted) d.processType = templateTag == kApprovedByCard ? 2 : 3;
    if (cvmFlags) {
        const auto cvm =
            bluepad50CheckEmvSignatureRequired(*cvmFlags, f.transactionType, d.interfaceType, f.cvm);
        d.signatureRequired = d.signatureRequired || cvm.signatureRequired;
        d.consumerDeviceVerification = cvm.consumerDeviceVerification;
    }
    // Without a gateway answer the code is 0, whatever onlineResultCode holds.
    const int r = f.hasAuthResponse ? f.onlineResultCode : 0;
    d.isOffline = r == kOnlineResultNone;
    const bool offline = d.isOffline;
    const bool signaturePending = d.signatureRequired && !f.signatureCompleted;
    // Leaving approved out keeps the field empty, so the caller's approval flag stays as it is.
    const auto finish = [&](int state, std::optional<bool> approved = std::nullopt) {
        d.nextState = state;
        if (approved) d.transactionApproved = approved;
        return d;
    };

    if (templateTag == kApprovedByCard) {
        if ((offline && !f.offlineAuthsSupported) || r == kDeclined)
            return finish(Bluepad50StateComplete, false);
        // A partial approval is settled before the amount, identity and offline checks:
        // unsupported is voided, and without autoconfirm the operator is asked before any
        // signature.
        if (r == kPartiallyApproved) {
            if (!f.partialApprovalsSupported) return finish(Bluepad50StateOnlineVoid);
            if (!f.partialApprovalsAutoconfirmSupported)
                return finish(Bluepad50StatePartialApprovalConfirmation);
            if (signaturePending) return finish(Bluepad50StateSignatureVerification);
            return finish(Bluepad50StateOnlineConfirmation, true);
        }
        if (amountConfirmation()) return finish(Bluepad50StateAmountConfirmation);
        // The signature comes before identity and offline handling, which the driver takes up
        // again once the signature is answered.
        if (signaturePending) return finish(Bluepad50StateSignatureVerification);
        if (f.idVerificationRequired) return finish(Bluepad50StateIdVerification);
        if (offline) return finish(Bluepad50StateOfflineNotification);
        return finish(Bluepad50StateOnlineConfirmation, true);
    }

    const bool refund = f.transactionType == kRefund;
    const bool contactless = isContactless(d.interfaceType);
    // Tested ahead of the offline branch for refunds below, which would otherwise end this refund
    // as not approved or merely notify it.
    if (refund && contactless && d.processType == 3 && f.mastercardOrMaestro)
        return finish(Bluepad50StateOnlineAuthorisation);
    // The abort flag goes back on because the transaction continues with another card entry, which
    // a later terminate may have to abort.
    if (contactless && r == kDeclined && f.canFallForwardOnDecline) {
        d.sendAbortWhenTerminating = true;
        d.fallForward = true;
        return finish(Bluepad50StateIccOrSwipeRequestedByContactless);
    }
    if (r == kDeclined) return finish(Bluepad50StateComplete, false);
    if (r == kVoiceReferral)
        return f.transactionType == kSale ? finish(Bluepad50StateVoiceReferral)
                                          : finish(Bluepad50StateComplete, false);
    if (refund) {
        if (offline && !f.offlineAuthsSupported) return finish(Bluepad50StateComplete, false);
        if (amountConfirmation()) return finish(Bluepad50StateAmountConfirmation);
        if (signaturePending) return finish(Bluepad50StateSignatureVerification);
        if (offline) return finish(Bluepad50StateOfflineNotification);
        return finish(Bluepad50StateOnlineConfirmation, true);
    }
    // A sale the gateway approved and the card then declined is voided.
    if (r == kApproved) return finish(Bluepad50StateOnlineVoid);
    // Reached, for example, by a sale the card declined offline; the approval field stays empty.
    return finish(Bluepad50StateComplete);
}

Bluepad50EmvErrorDecision bluepad50ProcessEMVCommandErrors(long code, int commandType, bool emvEnabled,
                                                           bool magstripeEnabled) {
    using A = Bluepad50EmvErrorAction;
    // Codes without a case of their own end the transaction and are reported unchanged.
    switch (code) {
        case kErrorInvalidApplication:
        case kBluepad50ErrorChipFallbackToSwipe:
            return magstripeEnabled
                       ? Bluepad50EmvErrorDecision{A::Fallback}
                       : Bluepad50EmvErrorDecision{A::TerminateWithError, kErrorFallbackNotAllowed};
        case kBluepad50ErrorContactlessInterruptedByInsertion:
        case kBluepad50ErrorContactlessInterruptedBySwipe:
            return {A::Ignore};
        case kBluepad50ErrorContactlessTryAnotherCard:
            return {A::RetryPromptAfterPause};
        case kBluepad50ErrorContactlessTryAnotherInterface:
            return emvEnabled || magstripeEnabled
                       ? Bluepad50EmvErrorDecision{A::IccOrSwipe}
                       : Bluepad50EmvErrorDecision{A::TerminateWithError, kErrorChipDisabled};
        case kBluepad50ErrorContactlessTryAgain:
            return {A::RetryContactlessAfterPause};
        case kErrorNoSmartCard:  // no card in the slot after the online result
            // After ContinueTransaction the gateway may already have approved, so a missing card
            // leads to a void; after a start command the same code just terminates.
            if (commandType == 1) return {A::VoidNow, code};
            break;
        default:
            break;
    }
    return {A::TerminateWithError, code};
}

}  // namespace vendamo
