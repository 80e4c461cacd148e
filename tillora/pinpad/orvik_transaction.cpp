// One Orvik transaction: its data, and the work of its states on entry.
#include "tillora/pinpad/orvik_transaction.h"

#include "platform/core/ascii_case.h"
#include "platform/core/hex.h"
#include "tillora/codec/tlv_utils.h"
#include "tillora/common/cc_card_scheme_id.h"
#include "tillora/common/delegate_callback.h"
#include "tillora/common/transaction_result.h"
#include "tillora/common/transaction_utils.h"
#include "tillora/config/card_masking.h"
#include "tillora/config/tillora_errors.h"
#include "tillora/config/utils.h"
#include "tillora/offline/offline_utils.h"
#include "tillora/pinpad/orvik_pin_pad_detail.h"
#include "tillora/vureduduxml/request_response.h"

namespace vendamo {

using namespace orvik_detail;

// Takes over the caller's request and resets data_ to its defaults, so tags, stripe items,
// gratuity and commit state of the previous transaction cannot reach this one. The state entries
// below read both members, so this has to run before the first of them.
void OrvikTransaction::begin(Request request) {
    request_ = std::move(request);
    data_ = {};
}

// Returns a copy of the masked item, or empty bytes when the swipe delivered none, so callers need
// no separate lookup.
vplatform::Bytes OrvikTransaction::maskedStripeTrack2() const {
    const auto found = data_.track2Data.find(kMaskedTrack2Key);
    return found == data_.track2Data.end() ? vplatform::Bytes() : found->second;
}

// The source decides where masked track 2 comes from: a swipe reads the stripe item map, the other
// two sources scan the ICC tags. A chip keeps the PAN and expiry found in its own tags, while
// stripe and contactless reads derive both from track 2. Items that were not found leave their
// field at its default.
OrvikTransaction::CardDetails OrvikTransaction::cardDetails(CardSource source) const {
    CardDetails card;
    if (source != CardSource::Stripe) {
        for (const auto& tag : data_.iccTags) {
            // The list may hold null entries and entries without a name; both must be passed over
            // before the name is dereferenced.
            if (!tag || !tag->tag()) continue;
            const std::string& name = *tag->tag();
            // Names are compared as exact text here, so the case of the letters counts. If a tag
            // is repeated, or both track 2 tags are present, the later entry wins.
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
    // Has to follow the tag scan, because it reads the track 2 collected there. For a contactless
    // read it replaces any PAN or expiry the scan had set.
    if (source != CardSource::Chip) {
        card.maskedPan = CardMasking::getMaskedPanFromTrack2BeginningIndex(card.maskedTrack2, 6);
        card.expiry = Utils::expiryDateFromTrack2(card.maskedTrack2);
    }
    return card;
}

// Builds the prompt without touching the driver. The gratuity argument below is 0, so totalMinor
// must already be the full sum. With no currency the symbol is left out and the exponent is 0, so
// the amount is not scaled down from minor units.
std::string OrvikTransaction::amountConfirmationText(std::int64_t totalMinor, const CurrencyImpl* currency) {
    std::string text = "Please confirm amount\n";
    if (currency) text += currency->symbol();
    text += TransactionUtils::getTotalAmountMajorGratuityExponent(totalMinor, 0,
                                                                  currency ? currency->exponent() : 0);
    text += "\n\nPress X to cancel";
    return text;
}

// Puts up the prompt and stays in this state; nothing here moves on, so the next state depends on
// a later event.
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

// Going back to Start, not straight to the card prompt, resets the pad again before a card is
// asked for. The error is recorded before the move to Terminate, an order the other failing
// entries keep too.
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

// The online PIN flag read here was set by enterCreditOrDebitSelection when the flow rules asked
// for a PIN.
void OrvikTransaction::enterCreditOrDebitSelectionCompleted(OrvikState) {
    driver_.updateChecks([](TransactionCheckList& c) { c.accountSelectionComplete = true; });
    driver_.moveTo(driver_.checks().magstripeOnlinePinRequired ? OrvikStateMagstripeOnlinePin
                                                               : OrvikStateOnlineAuthorisation);
}

void OrvikTransaction::enterMagstripeOnlinePin(OrvikState) {
    driver_.send(OrvikCommandBuilder::getOnlinePinCommand(maskedStripeTrack2(), driver_.fields()));
}

// An accepted ID marks the transaction approved before it is confirmed online. A refused one goes
// to the online void, whose completion then picks between the two void states.
void OrvikTransaction::enterIdVerificationComplete(OrvikState) {
    if (driver_.checks().idVerified) {
        setApproved(true);
        driver_.moveTo(OrvikStateOnlineConfirmation);
    } else {
        driver_.moveTo(OrvikStateOnlineVoid);
    }
}

// The approval set here is provisional: enterOfflineNotificationComplete withdraws it when the
// notification got no online result and was not stored offline either.
void OrvikTransaction::enterForcedAcceptanceComplete(OrvikState) {
    if (driver_.checks().forcedAccepted) {
        setApproved(true);
        driver_.moveTo(OrvikStateOfflineNotification);
    } else {
        driver_.moveTo(OrvikStateComplete);
    }
}

// Approval is not set at this point; it waits for enterDeferredAuthorizationNotificationComplete,
// which knows whether the notification was taken.
void OrvikTransaction::enterDeferredAuthorizationComplete(OrvikState) {
    driver_.moveTo(driver_.checks().deferredAuthApproved ? OrvikStateDeferredAuthorizationNotification
                                                         : OrvikStateComplete);
}

// Tells whether the last request counts as delivered: either it was approved online, or there was
// no online result but the request was stored offline. Any other result gives false, even if a
// stored request exists. The stored case also clears the driver's errors, so this is more than a
// query, and errors that should vanish with it must be added before the call.
bool OrvikTransaction::requestTaken() {
    const std::int32_t r = driver_.onlineResultOf(OrvikTransactionDriver::Answer::Request);
    if (r == kOnlineResultApproved) return true;
    if (r == kOnlineResultNone && driver_.checks().offlineRequestStored) {
        driver_.clearErrors();
        return true;
    }
    return false;
}

// When the request was not taken, the commit state keeps the value it had and the transaction
// still completes.
void OrvikTransaction::enterOnlineConfComplete(OrvikState) {
    if (requestTaken()) data_.transactionState = kTransactionStateCommitted;
    driver_.moveTo(OrvikStateComplete);
}

void OrvikTransaction::enterVoiceReferralNotificationComplete(OrvikState previous) {
    enterOnlineConfComplete(previous);
}

// Both outcomes are voids; the uncommitted one records that the void request itself was not taken.
void OrvikTransaction::enterOnlineVoidComplete(OrvikState) {
    data_.transactionState = requestTaken() ? kTransactionStateVoid : kTransactionStateUncommittedVoid;
    driver_.moveTo(OrvikStateComplete);
}

// Three outcomes are possible. A taken request is approved and committed. No online result and
// nothing stored withdraws the approval. Any other online result leaves the approval flag as it
// was, for example as set by enterForcedAcceptanceComplete.
void OrvikTransaction::enterOfflineNotificationComplete(OrvikState) {
    // Added before requestTaken(), so that a request stored offline clears these errors again.
    driver_.addErrorsOf(OrvikTransactionDriver::Answer::Request);
    const bool none = driver_.onlineResultOf(OrvikTransactionDriver::Answer::Request) == kOnlineResultNone;
    if (requestTaken()) {
        setApproved(true);
        data_.transactionState = kTransactionStateCommitted;
    } else if (none) {
        setApproved(false);
    }
    driver_.moveTo(OrvikStateComplete);
}

// Unlike the offline notification, every failure to deliver withdraws the approval here.
void OrvikTransaction::enterDeferredAuthorizationNotificationComplete(OrvikState) {
    driver_.addErrorsOf(OrvikTransactionDriver::Answer::Authorisation);
    if (requestTaken()) {
        setApproved(true);
        data_.transactionState = kTransactionStateCommitted;
        // requestTaken() clears errors only for a stored request, so the online approved case
        // needs this call to drop the authorisation errors added above.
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

// The prompt names only the entry methods that are enabled, and with neither chip nor stripe
// available the transaction cannot go on and terminates.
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

// The reset goes first, so the two status commands follow it. Their answers are not handled here.
void OrvikTransaction::resetPad() {
    driver_.sendCommandOfType(CommandTypeResetDevice);
    driver_.sendCommandOfType(CommandTypeKeyboardStatus);
    driver_.sendCommandOfType(CommandTypeCardStatus);
}

// When a gratuity is asked for, the amount is confirmed before any card is requested. The path is
// Start, AmountConfirmation, AmountConfirmed, StartGratuity, GratuityComplete and back to Start.
// gratuityAsked() must be false by that second pass, or the same round begins again instead of the
// card prompt.
void OrvikTransaction::enterStart(OrvikState) {
    driver_.progress(StartingTransaction);
    resetPad();
    if (driver_.gratuityAsked()) {
        driver_.moveTo(OrvikStateAmountConfirmation);
    } else {
        askForCard();
    }
}

void OrvikTransaction::enterGetCardDetails(OrvikState) {
    driver_.progress(ProcessGetCardDetailsStarted);
    resetPad();
    askForCard();
}

// Each text ends in "Press " because showContactlessPrompt continues the sentence. With neither
// chip nor stripe, that word alone opens the prompt.
const char* OrvikTransaction::cardPromptStart(bool chip, bool stripe) {
    return chip && stripe ? "Insert or Swipe Card\nPress "
           : chip         ? "Please Insert Card\nPress "
           : stripe       ? "Please Swipe Card\nPress "
                          : "Press ";
}

// Shared by the payment start and the card details read. It only prompts; the state changes here
// just when no interface is enabled.
void OrvikTransaction::askForCard() {
    const bool chip = driver_.chipEnabled();
    const bool stripe = driver_.stripeEnabled();
    const bool contactless = driver_.contactlessEnabled();
    // Returning early keeps CardEntryPrompted from being reported for a prompt that was not shown,
    // and lets the last branch below assume that stripe is enabled.
    if (!chip && !stripe && !contactless) {
        driver_.fail(kErrorNoCardInterface);
        driver_.moveTo(OrvikStateTerminate);
        return;
    }
    if (contactless) {
        // The extra line break makes up for the missing first line when only contactless is
        // enabled. If the middle part adds no break, the cancel text lands on the fourth line both
        // ways: two lines of text and a blank one before it, or one line of text and two blank
        // ones.
        driver_.showContactlessPrompt(cardPromptStart(chip, stripe), " for ",
                                      chip || stripe ? "\n\nPress X to cancel" : "\n\n\nPress X to cancel");
    } else if (chip && stripe) {
        driver_.show(kOrvikInsertOrSwipe);
    } else if (chip) {
        driver_.show(kOrvikInsertCard);
    } else {
        driver_.show(kOrvikSwipeCard);
    }
    driver_.progress(CardEntryPrompted);
}

void OrvikTransaction::enterGetCardDetailsStart(OrvikState) {
    driver_.progress(ProcessGetCardDetailsStarted);
    driver_.show("");
    driver_.sendCommandOfType(CommandTypeStartTransaction);
}

// Common to payments and card details reads. The tone flags are cleared before the command goes
// out, so each contactless attempt starts with no tone marked as played.
void OrvikTransaction::startContactless() {
    driver_.updateChecks([](TransactionCheckList& c) {
        c.onDeviceTonePlayed = false;
        c.successTonePlayed = false;
        c.alertTonePlayed = false;
    });
    driver_.sendCommandOfType(CommandTypeStartContactlessTransaction);
}

void OrvikTransaction::enterGetCardDetailsContactlessStart(OrvikState) { startContactless(); }

void OrvikTransaction::enterStartContactlessTransaction(OrvikState) { startContactless(); }

void OrvikTransaction::enterEmvStart(OrvikState) { driver_.sendCommandOfType(CommandTypeStartTransaction); }

// The previous state is the only sign of how the card was read: a swipe, a contactless read, or
// else a chip. The driver notes the track 2 as read, while the reported details carry it after
// getMaskedTrack2Data. The Abort command goes last, once the details have been handed over.
void OrvikTransaction::enterGetCardDetailsComplete(OrvikState previous) {
    driver_.progress(ProcessGetCardDetailsCompleted);
    const auto source = previous == OrvikStateCardInsertedSwiped               ? CardSource::Stripe
                        : previous == OrvikStateGetCardDetailsContactlessStart ? CardSource::ContactlessRead
                                                                               : CardSource::Chip;
    const auto card = cardDetails(source);
    driver_.noteMaskedCard(card.maskedPan, card.maskedTrack2);
    driver_.reportCardDetails(
        CardDetails{card.maskedPan, TransactionUtils::getMaskedTrack2Data(card.maskedTrack2), card.expiry});
    driver_.show("");
    driver_.send(OrvikCommandBuilder::fixed(CommandTypeAbort));
}

// Interface values 3 and 4 both count as contactless. A swipe sets 2, and completion treats 1 like
// these two when it keeps the record and clears the tags.
bool OrvikTransaction::contactlessCard() const {
    const auto i = driver_.cardInterface();
    return i == 3 || i == 4;
}

// Needs an interface from 1 to 4, a transaction kind of 1 or 2, and the request for confirmation.
// The interface must therefore be set before this is called, since a value of 0 gives false.
bool OrvikTransaction::amountConfirmationDue() const {
    const auto i = driver_.cardInterface();
    const auto kind = driver_.transactionKind();
    return i >= 1 && i <= 4 && (kind == 1 || kind == 2) && driver_.amountConfirmationAsked();
}

void OrvikTransaction::enterEmvCardInserted(OrvikState) {
    driver_.progress(SmartcardInserted);
    driver_.moveTo(amountConfirmationDue() ? OrvikStateAmountConfirmation : OrvikStateEmvStart);
}

// Stores whichever items arrived and returns true only if all three did, so after a false result
// some of the data may still be filled in. The encrypted track and the key serial number are kept
// as hex text; the masked track goes to the driver.
bool OrvikTransaction::takeStripeTrack2() {
    const auto& items = data_.track2Data;
    const auto encrypted = items.find(kEncryptedTrack2Key);
    const auto ksn = items.find(kKeySerialNumberKey);
    const auto masked = items.find(kMaskedTrack2Key);
    if (encrypted != items.end()) data_.track2 = vplatform::hex::encode(encrypted->second);
    if (ksn != items.end()) data_.keySerialNumber = vplatform::hex::encode(ksn->second);
    if (masked != items.end()) driver_.noteMaskedTrack2(textOf(masked->second));
    return encrypted != items.end() && ksn != items.end() && masked != items.end();
}

void OrvikTransaction::enterCardInsertedSwiped(OrvikState) {
    const auto checks = driver_.checks();
    driver_.progress(CardSwiped);
    // Must come before amountConfirmationDue(), which tests the interface value.
    driver_.setCardInterface(2);
    // The order of these cases is their priority: incomplete track data ends the transaction even
    // for a card details read, and a card details read leaves before any payment step.
    if (!takeStripeTrack2()) {
        driver_.fail(kErrorTrack2Unreadable);
        driver_.moveTo(OrvikStateTerminate);
    } else if (checks.isGetCardDetails) {
        driver_.moveTo(OrvikStateGetCardDetailsComplete);
    } else if (amountConfirmationDue()) {
        driver_.moveTo(OrvikStateAmountConfirmation);
    } else {
        driver_.moveTo(driver_.flowSettings().magstripeCreditOrDebit ? OrvikStateCreditOrDebitSelection
                                                                     : OrvikStateOnlineAuthorisation);
    }
}

void OrvikTransaction::enterAmountConfirmed(OrvikState) {
    driver_.updateChecks([](TransactionCheckList& c) { c.amountConfirmationComplete = true; });
    driver_.progress(AmountConfirmationCompleted);
    // Gratuity comes before the flow step, so the processing text and the choice of the next state
    // wait until no gratuity is asked for.
    if (driver_.gratuityAsked()) {
        driver_.moveTo(OrvikStateStartGratuity);
        return;
    }
    driver_.show(kOrvikProcessing);
    applyFlowStep(OrvikTransactionFlow::afterAmountConfirmed(flowFacts()));
}

// The flow rules return a PIN flag, an error and a next state, each of them optional. The flag and
// the error are applied before the move, because later states depend on them:
// enterCreditOrDebitSelectionCompleted reads the flag to choose between online PIN and
// authorisation.
void OrvikTransaction::enterCreditOrDebitSelection(OrvikState) {
    const auto choice = OrvikTransactionFlow::creditOrDebit(driver_.flowSettings(), driver_.padTakesPin());
    if (choice.onlinePinRequired)
        driver_.updateChecks([](TransactionCheckList& c) { c.magstripeOnlinePinRequired = true; });
    if (choice.error) driver_.fail(choice.error);
    if (choice.next) driver_.moveTo(*choice.next);
}

void OrvikTransaction::enterTerminalRiskManagement(OrvikState) {
    driver_.show(kOrvikProcessing);
    driver_.sendCommandOfType(CommandTypeContinueTransactionTRM);
}

// Gives contactless data an EMV CVM Results tag (9F34) of three zero bytes when the card supplied
// none. An empty tag list stays empty, and a second call adds nothing because the tag is then
// found. Upper-casing also changes the prefix, so "0x9f34" matches "0X9F34".
void OrvikTransaction::defaultContactlessCvmResults() {
    if (!contactlessCard() || data_.iccTags.empty()) return;
    for (const auto& tag : data_.iccTags)
        if (tag && tag->tag() && vplatform::asciiUpper(*tag->tag()) == "0X9F34") return;
    data_.iccTags.push_back(CEXIccTag::iccTagWithTagValue(std::string("0X9F34"), std::string("000000")));
}

// The CVM default is filled in first, so the tag list is complete before the authorisation action
// is queued.
void OrvikTransaction::enterOnlineAuthorisation(OrvikState) {
    defaultContactlessCvmResults();
    driver_.show(kOrvikProcessing);
    driver_.queueAction(ActionTypeOnlineAuthorisation);
}

// Looks up the scheme from the track 2 tag; an unknown scheme gives false.
bool OrvikTransaction::mastercardOrMaestro() const {
    const auto scheme = TransactionUtils::getCardSchemeFromTagDataWithTagForTrack2(data_.iccTags, "0xdfae57");
    return scheme && (scheme->getCardSchemeID() == CCCardSchemeID::MasterCard()->getCardSchemeID() ||
                      scheme->getCardSchemeID() == CCCardSchemeID::Maestro()->getCardSchemeID());
}

// Records the answer, then splits by interface. Chip and contactless cards hand control back to
// the pad to continue, except for the narrow contactless case tested below, which is decided by
// the flow rules. A swipe has no card to continue with and goes to afterStripeAnswer.
void OrvikTransaction::enterOnlineAuthComplete(OrvikState) {
    driver_.updateChecks([](TransactionCheckList& c) { c.onlineAuthCompleted = true; });
    driver_.noteHonourWithId();
    driver_.addErrorsOf(OrvikTransactionDriver::Answer::Authorisation);
    const std::uint64_t i = driver_.cardInterface();
    if (i == 1 || contactlessCard()) {
        if (i == 3 && data_.currentProcessType == 3 && mastercardOrMaestro() &&
            driver_.transactionKind() == 2) {
            afterContactlessRefund();
        } else {
            driver_.sendCommandOfType(CommandTypeContinueTransaction);
        }
        return;
    }
    afterStripeAnswer();
}

// The amount compared includes the gratuity. Without a configured floor limit the result is false,
// so a missing limit never counts as being below it.
void OrvikTransaction::afterStripeAnswer() {
    const auto limit = driver_.stripeFloorLimit();
    const bool belowFloorLimit =
        limit && OfflineUtils::isAmountLessThanFloorLimit(
                     TransactionUtils::getTotalAmountMinorGratuity(request_.amount, data_.gratuity), *limit);
    applyFlowStep(OrvikTransactionFlow::afterStripeAnswer(flowFacts(), belowFloorLimit));
}

// The outcome is the first byte of tag 0xdf28: a value of "020000" gives 2. It stays empty if the
// tag is absent, has no value or does not decode, which the flow rules can tell apart from a real
// 0.
void OrvikTransaction::afterContactlessRefund() {
    std::optional<std::uint8_t> outcome;
    if (const CEXIccTag* cvm = orvikFindTag(data_.iccTags, "0xdf28")) {
        const auto bytes = TlvUtils::hexToBytes(cvm->value().value_or(""));
        if (bytes && !bytes->empty()) outcome = (*bytes)[0];
    }
    applyFlowStep(OrvikTransactionFlow::afterContactlessRefund(flowFacts(), outcome));
}

void OrvikTransaction::enterSignatureVerificationComplete(OrvikState) {
    driver_.updateChecks([](TransactionCheckList& c) { c.signatureCompleted = true; });
    logLine("Signature verification complete");
    driver_.forgetSignedTransaction();
    applyFlowStep(OrvikTransactionFlow::afterSignature(flowFacts(), driver_.operatorVerifiedSignature()));
}

// Voice referral and partial approval share one flow rule; the last argument is true for the
// referral and false for the partial approval.
void OrvikTransaction::enterVoiceReferralComplete(OrvikState) {
    applyFlowStep(OrvikTransactionFlow::afterReferralOrPartial(flowFacts(), true));
}

void OrvikTransaction::enterPartialApprovalConfirmationComplete(OrvikState) {
    applyFlowStep(OrvikTransactionFlow::afterReferralOrPartial(flowFacts(), false));
}

// The order matters throughout. The text and the record are made while the tags still exist, then
// the tags are cleared, and the outcome is reported only after the move to Idle.
void OrvikTransaction::enterComplete(OrvikState) {
    driver_.dropQueuedCommands();
    // This is a copy, so the outcome reported at the end shows the checks as they stood here,
    // whatever the move to Idle changes.
    const auto checks = driver_.checks();
    driver_.show(completionText(completionDisplay(checks)));
    static constexpr std::string_view kCommitNames[] = {"State: Uncommitted", "State: Committed",
                                                        "State: Void", "State: Uncommitted Void"};
    // The range test guards the array index. The names follow the numeric order of the states, so
    // a new state needs its name in the matching place.
    if (data_.transactionState >= kTransactionStateUncommitted &&
        data_.transactionState <= kTransactionStateUncommittedVoid)
        logLine(kCommitNames[data_.transactionState]);
    const bool chipOrTap = driver_.cardInterface() == 1 || contactlessCard();
    const auto record = driver_.keepRecord(chipOrTap);
    if (chipOrTap) data_.iccTags.clear();
    driver_.moveTo(OrvikStateIdle);
    driver_.reportOutcome(checks, record);
}

// Collects what completionText needs. The card's offline balance is scaled by the configured
// currency, a partially approved amount by the currency of the request; each falls back to two
// decimals, so 1250 minor units stand for 12.50.
OrvikCompletionDisplay OrvikTransaction::completionDisplay(const TransactionCheckList& checks) const {
    // The configuration holds its currency, so the display may point at it.
    const auto configCurrency = driver_.configuredCurrency();
    OrvikCompletionDisplay display;
    display.approved = checks.transactionApproved;
    display.terminated = checks.transactionTerminated;
    display.cardInserted = checks.cardInserted;
    display.transactionCurrency = request_.currency.get();
    display.configurationCurrency = configCurrency.get();
    if (contactlessCard()) {
        if (const auto spending = TransactionUtils::getOfflineSpendingAmount(&data_.iccTags))
            display.balance = TransactionUtils::getTotalAmountMajorGratuityExponent(
                orvikDigits(spending), 0, configCurrency ? configCurrency->exponent() : 2);
    }
    // Only a partial answer fills in approvedAmount, so partial has to be checked before that text
    // is used.
    if (driver_.onlineResultOf(OrvikTransactionDriver::Answer::Authorisation) == kOrvikPartial) {
        display.partial = true;
        display.approvedAmount = TransactionUtils::getTotalAmountMajorGratuityExponent(
            orvikDigits(driver_.approvedAmount()), 0, request_.currency ? request_.currency->exponent() : 2);
    }
    return display;
}

// Works from the display data alone. Termination matters only without approval: an approved
// transaction keeps its approval text even if the terminated flag is set.
std::string OrvikTransaction::completionText(const OrvikCompletionDisplay& d) {
    if (!d.approved && d.terminated) return kOrvikTerminated;
    std::vector<std::string> lines;
    if (d.approved) {
        if (d.partial) {
            lines.emplace_back("Partial Approval");
            lines.push_back((d.transactionCurrency ? d.transactionCurrency->symbol() : std::string()) +
                            d.approvedAmount);
        } else {
            lines.emplace_back("Transaction Approved");
        }
        if (d.balance)
            lines.push_back(
                "Balance: " + (d.configurationCurrency ? d.configurationCurrency->symbol() : std::string()) +
                *d.balance);
        // Padding to three lines puts the removal request on the fourth. A plain approval gets two
        // blank lines, an approval with a balance gets one, and a partial approval with a balance
        // already has three lines and gets none.
        if (d.cardInserted) {
            while (lines.size() < 3) lines.emplace_back();
            lines.emplace_back("Please Remove Card");
        }
    } else {
        lines.emplace_back("Transaction Declined");
        if (d.balance) lines.push_back("Balance: " + *d.balance);
    }
    std::string text;
    // Breaks go between lines only, so the text has no trailing one, and the empty padding entries
    // become blank rows.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i) text += '\n';
        text += lines[i];
    }
    return text;
}

// Ends in one of three ways, tested in this order: a card details read reports its own failure, a
// transaction without any card data ends with no completion step, and one that has card data is
// marked not approved and goes through Complete, so that it is recorded and reported.
void OrvikTransaction::enterTerminate(OrvikState) {
    driver_.dropQueuedCommands();
    driver_.show(kOrvikTerminated);
    if (driver_.checks().isGetCardDetails) {
        driver_.endFailedCardDetailsRead();
        return;
    }
    if (data_.iccTags.empty() && data_.track2Data.empty()) {
        driver_.endWithoutTransaction();
        return;
    }
    setApproved(false);
    driver_.moveTo(OrvikStateComplete);
}

}  // namespace vendamo
