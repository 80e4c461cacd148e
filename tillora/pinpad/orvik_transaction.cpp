#include "tillora/pinpad/orvik_transaction.h"

#include "tillora/common/delegate_callback.h"
#include "tillora/common/transaction_utils.h"
#include "tillora/config/card_masking.h"
#include "tillora/config/tillora_errors.h"
#include "tillora/config/utils.h"
#include "tillora/pinpad/orvik_pin_pad_detail.h"
#include "tillora/vureduduxml/request_response.h"

namespace vendamo {

namespace {
// Online result code of an approval.
constexpr std::int32_t kApproved = 2;
// The pad's tag of the masked track 2 of a swiped card.
constexpr const char* kMaskedTrack2Key = "dfae22";
}  // namespace

void OrvikTransaction::begin(Request request) {
    request_ = std::move(request);
    data_ = {};
}

vplatform::Bytes OrvikTransaction::maskedStripeTrack2() const {
    const auto found = data_.track2Data.find(kMaskedTrack2Key);
    return found == data_.track2Data.end() ? vplatform::Bytes() : found->second;
}

OrvikTransaction::CardDetails OrvikTransaction::cardDetails(CardSource source) const {
    CardDetails card;
    if (source != CardSource::Stripe) {
        for (const auto& tag : data_.iccTags) {
            if (!tag || !tag->tag()) continue;
            const std::string& name = *tag->tag();
            if (name == "0xdfae5a") {
                card.maskedPan = CardMasking::getMaskedPanBeginningIndex(tag->value(), 6);
            } else if (name == "0xdfae57" || name == "0xdfae6b") {
                card.maskedTrack2 = tag->value();
            } else if (name == "0x5f24") {
                card.expiry = tag->value();
            }
        }
    } else {
        const auto masked = data_.track2Data.find(kMaskedTrack2Key);
        if (masked != data_.track2Data.end())
            card.maskedTrack2 = std::string(masked->second.begin(), masked->second.end());
    }
    if (source != CardSource::Chip) {
        card.maskedPan = CardMasking::getMaskedPanFromTrack2BeginningIndex(card.maskedTrack2, 6);
        card.expiry = Utils::expiryDateFromTrack2(card.maskedTrack2);
    }
    return card;
}

std::string OrvikTransaction::amountConfirmationText(std::int64_t totalMinor, const CurrencyImpl* currency) {
    std::string text = "Please confirm amount\n";
    if (currency) text += currency->symbol();
    text += TransactionUtils::getTotalAmountMajorGratuityExponent(totalMinor, 0,
                                                                  currency ? currency->exponent() : 0);
    text += "\n\nPress X to cancel";
    return text;
}

void OrvikTransaction::enterAmountConfirmation(OrvikState) {
    driver_.show(amountConfirmationText(totalMinor(), request_.currency.get()));
    driver_.progress(AmountConfirmationStarted);
}

void OrvikTransaction::setApproved(bool approved) {
    driver_.updateChecks([approved](TransactionCheckList& c) { c.transactionApproved = approved; });
}

void OrvikTransaction::enterStartGratuity(OrvikState) {
    driver_.progress(GratuityStarted);
    driver_.updateChecks([](TransactionCheckList& c) { c.gratuityPrompted = true; });
    driver_.show("Add Gratuity?\n\n\nX for no.");
}

void OrvikTransaction::enterGratuityEntry(OrvikState) {
    driver_.send(OrvikCommandBuilder::getGratuityCommand(driver_.fields().currencyExponent));
}

void OrvikTransaction::enterGratuityComplete(OrvikState) {
    driver_.progress(GratuityCompleted);
    if (exceedsMaximum(driver_.maximumAmount())) {
        driver_.fail(kErrorAmountAboveMaximum);
        driver_.moveTo(OrvikStateTerminate);
    } else {
        driver_.moveTo(OrvikStateStart);
    }
}

void OrvikTransaction::enterCreditOrDebitRequest(OrvikState) {
    driver_.send(OrvikCommandBuilder::getCreditDebitSelectionCommand());
}

void OrvikTransaction::enterCreditOrDebitSelectionCompleted(OrvikState) {
    driver_.updateChecks([](TransactionCheckList& c) { c.accountSelectionComplete = true; });
    driver_.moveTo(driver_.checks().magstripeOnlinePinRequired ? OrvikStateMagstripeOnlinePin
                                                               : OrvikStateOnlineAuthorisation);
}

void OrvikTransaction::enterMagstripeOnlinePin(OrvikState) {
    driver_.send(OrvikCommandBuilder::getOnlinePinCommand(maskedStripeTrack2(), driver_.fields()));
}

void OrvikTransaction::enterIdVerificationComplete(OrvikState) {
    if (driver_.checks().idVerified) {
        setApproved(true);
        driver_.moveTo(OrvikStateOnlineConfirmation);
    } else {
        driver_.moveTo(OrvikStateOnlineVoid);
    }
}

void OrvikTransaction::enterForcedAcceptanceComplete(OrvikState) {
    if (driver_.checks().forcedAccepted) {
        setApproved(true);
        driver_.moveTo(OrvikStateOfflineNotification);
    } else {
        driver_.moveTo(OrvikStateComplete);
    }
}

void OrvikTransaction::enterDeferredAuthorizationComplete(OrvikState) {
    driver_.moveTo(driver_.checks().deferredAuthApproved ? OrvikStateDeferredAuthorizationNotification
                                                         : OrvikStateComplete);
}

bool OrvikTransaction::requestTaken() {
    const std::int32_t r = driver_.onlineResultOf(OrvikTransactionDriver::Answer::Request);
    if (r == kApproved) return true;
    if (r == kOnlineResultNone && driver_.checks().offlineRequestStored) {
        driver_.clearErrors();
        return true;
    }
    return false;
}

void OrvikTransaction::enterOnlineConfComplete(OrvikState) {
    if (requestTaken()) data_.transactionState = 1;
    driver_.moveTo(OrvikStateComplete);
}

void OrvikTransaction::enterVoiceReferralNotificationComplete(OrvikState previous) {
    enterOnlineConfComplete(previous);
}

void OrvikTransaction::enterOnlineVoidComplete(OrvikState) {
    data_.transactionState = requestTaken() ? 2 : 3;
    driver_.moveTo(OrvikStateComplete);
}

void OrvikTransaction::enterOfflineNotificationComplete(OrvikState) {
    driver_.addErrorsOf(OrvikTransactionDriver::Answer::Request);
    const bool none = driver_.onlineResultOf(OrvikTransactionDriver::Answer::Request) == 0;
    if (requestTaken()) {
        setApproved(true);
        data_.transactionState = 1;
    } else if (none) {
        setApproved(false);
    }
    driver_.moveTo(OrvikStateComplete);
}

void OrvikTransaction::enterDeferredAuthorizationNotificationComplete(OrvikState) {
    driver_.addErrorsOf(OrvikTransactionDriver::Answer::Authorisation);
    if (requestTaken()) {
        setApproved(true);
        data_.transactionState = 1;
        driver_.clearErrors();
    } else {
        setApproved(false);
    }
    driver_.moveTo(OrvikStateComplete);
}

void OrvikTransaction::enterEmvMsrFallback(OrvikState) {
    driver_.show("Please Remove and\nSwipe Card\n\nPress X to cancel");
}

void OrvikTransaction::enterICCRequestedByContactless(OrvikState) {
    if (driver_.chipEnabled()) {
        driver_.show(orvik_detail::kOrvikInsertCard);
    } else {
        driver_.fail(kErrorChipDisabled);
        driver_.moveTo(OrvikStateTerminate);
    }
}

void OrvikTransaction::enterICCOrSwipeRequestedByContactless(OrvikState) {
    const bool chip = driver_.chipEnabled();
    const bool stripe = driver_.stripeEnabled();
    if (chip && stripe) {
        driver_.show(orvik_detail::kOrvikInsertOrSwipe);
    } else if (chip) {
        driver_.show(orvik_detail::kOrvikInsertCard);
    } else if (stripe) {
        driver_.show(orvik_detail::kOrvikSwipeCard);
    } else {
        driver_.fail(kErrorNoCardEntryEnabled);
        driver_.moveTo(OrvikStateTerminate);
    }
}

}  // namespace vendamo
