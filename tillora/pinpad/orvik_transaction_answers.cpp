// An Orvik transaction's reading of the pad: the answers and events that belong to the transaction,
// and the card dialogue's steps they lead to, applied to the transaction's data.
#include "tillora/codec/tlv_utils.h"
#include "tillora/common/delegate_callback.h"
#include "tillora/common/transaction_utils.h"
#include "tillora/config/tillora_errors.h"
#include "tillora/config/utils.h"
#include "tillora/pinpad/orvik_pin_pad_detail.h"
#include "tillora/pinpad/orvik_transaction.h"

namespace vendamo {

using namespace orvik_detail;

// Reads the driver's state afresh on each call, so a caller that changes the check list or the
// interface must do so before calling this. The two callbacks hold `this` and run only when a
// decision calls them, so the facts must not outlive the transaction.
OrvikFlowFacts OrvikTransaction::flowFacts() {
    using A = OrvikTransactionDriver::Answer;
    OrvikFlowFacts facts;
    facts.transactionType = static_cast<std::int32_t>(driver_.transactionKind());
    facts.interfaceType = driver_.cardInterface();
    facts.hasAuthAnswer = driver_.answered(A::Authorisation);
    facts.onlineResult = driver_.onlineResultOf(A::Authorisation);
    facts.checks = driver_.checks();
    facts.settings = driver_.flowSettings();
    facts.amountConfirmationRequired = [this] { return driver_.amountConfirmationAsked(); };
    // Asked only when a decision needs it: a card out of date adds its error.
    facts.cardInDate = [this] { return driver_.cardInDate(); };
    return facts;
}

// Changes the check list and the transaction's data first and moves the machine last, so that the
// work of the next state finds them in place. An optional the step leaves unset keeps the present
// value, and without a next state the machine stays where it is.
void OrvikTransaction::applyFlowStep(const OrvikFlowStep& step) {
    driver_.updateChecks([&](TransactionCheckList& c) { step.changes.applyTo(c); });
    if (step.processType) data_.currentProcessType = *step.processType;
    if (step.transactionState) data_.transactionState = *step.transactionState;
    // The declined tap's tags are copied aside before the live list is emptied for the next card.
    // From then on a non-empty `fallForwardIccTags` tells the key and abort handling that a
    // declined tap is waiting, and abandonFallForward can bring the tags back.
    if (step.fallForward) {
        data_.fallForwardIccTags = data_.iccTags;
        data_.iccTags.clear();
        driver_.progress(CardEntryPrompted);
    }
    if (step.next) driver_.moveTo(*step.next);
}

// The tap's tags must be back in `iccTags` before the move, because completing the transaction
// works from the live list.
void OrvikTransaction::abandonFallForward() {
    setApproved(false);
    data_.iccTags = data_.fallForwardIccTags;
    driver_.moveTo(OrvikStateComplete);
}

void OrvikTransaction::applyEventStep(const OrvikEventStep& step) {
    using P = OrvikEventStep::Prompt;
    // Giving up the fall forward excludes the rest of the step: its prompt, error and next state
    // are not applied.
    if (step.abandonFallForward) {
        abandonFallForward();
        return;
    }
    // An unset `cardInserted` or `transactionApproved` leaves the check as it was, while false is
    // written. The fallback mark can only be set here, not cleared.
    driver_.updateChecks([&](TransactionCheckList& c) {
        if (step.cardInserted) c.cardInserted = *step.cardInserted;
        if (step.msrFallback) c.msrFallback = true;
        if (step.transactionApproved) c.transactionApproved = *step.transactionApproved;
    });
    if (step.countInsertAttempt) ++data_.numInsertAttempts;
    // The interface is set before the prompt is chosen, since the closing text of a card-details
    // read depends on it.
    if (step.interfaceType) driver_.setCardInterface(*step.interfaceType);
    if (step.error) driver_.fail(step.error);
    switch (step.prompt) {
        case P::None:
            break;
        case P::RemoveCard:
            driver_.show(kOrvikRemoveCard);
            break;
        case P::InsertCard:
            driver_.show(kOrvikInsertCard);
            break;
        case P::SwipeCard:
            driver_.show(kOrvikSwipeCard);
            break;
        case P::InsertOrSwipe:
            driver_.show(kOrvikInsertOrSwipe);
            break;
        case P::CardDetailsDone:
            // The read is over: the card is asked out, or the idle text comes back.
            if (driver_.cardInterface() == 1) {
                driver_.show("Please Remove Card");
            } else {
                driver_.showIdleText();
            }
            break;
    }
    if (step.next) driver_.moveTo(*step.next);
}

std::uint64_t OrvikTransaction::contactlessInterfaceOf(const std::vector<std::shared_ptr<CEXIccTag>>& tags) {
    const CEXIccTag* tag = orvikFindTag(tags, "0xdf30");
    if (!tag) return 0;
    const auto bytes = TlvUtils::hexToBytes(tag->value().value_or(""));
    // A value too short to carry the second byte names no reader mode.
    if (!bytes || bytes->size() < 2) return 0;
    // Only the lowest bit of the second byte counts: a value of 0001 gives 3, and 0002 gives 4.
    return ((*bytes)[1] & 0x01) ? 3 : 4;
}

void OrvikTransaction::takeCardTemplate(const OrvikCardTemplate& card) {
    data_.iccTags = card.tags;
    // The new tags are already stored when they are checked. On failure the machine is not moved
    // here: the abort is sent, and its answer is handled by takeAbortAnswer.
    if (!driver_.terminalCapabilitiesKnown(data_.iccTags)) {
        driver_.fail(kErrorNoTerminalCapabilities);
        driver_.send(OrvikCommandBuilder::fixed(CommandTypeAbort));
        setApproved(false);
        return;
    }
    // An interface already known is kept. This has to come before flowFacts() below, or the
    // decision would still see interface 0 for a tap.
    if (card.kind != 0xE2 && driver_.cardInterface() == 0)
        driver_.setCardInterface(contactlessInterfaceOf(data_.iccTags));
    const auto cvm = card.values.find("df28");
    // Only the first byte of df28 is passed on. A missing or empty value becomes nullopt, which
    // keeps it distinct from a byte that is zero.
    applyFlowStep(OrvikTransactionFlow::afterTemplate(
        card.kind, flowFacts(), data_.currentProcessType,
        cvm == card.values.end() || cvm->second.empty() ? std::nullopt : std::optional(cvm->second[0]),
        mastercardOrMaestro(), TransactionUtils::canFallForwardOnDecline(data_.iccTags)));
}

// On an error the card's tags stay untouched and the transaction terminates. Otherwise the
// answer's list replaces them whole, before the move to the authorisation.
void OrvikTransaction::takeOnlinePin(const OrvikOnlinePinAnswer& answer) {
    if (answer.error) {
        driver_.fail(*answer.error);
        driver_.moveTo(OrvikStateTerminate);
        return;
    }
    // The PIN block joins the card's tags; it is never logged.
    data_.iccTags = answer.tags;
    driver_.moveTo(OrvikStateOnlineAuthorisation);
}

// Numbers matter in two states only and are ignored in others. Cancelling the gratuity means no
// gratuity and the sale goes on, while cancelling the account choice ends the transaction with an
// error.
void OrvikTransaction::takeNumber(std::int32_t state, const OrvikNumberAnswer& answer) {
    if (answer.cancelled) {
        if (state == OrvikStateGratuityEntry) {
            data_.gratuity = 0;
            driver_.moveTo(OrvikStateGratuityComplete);
        } else if (state == OrvikStateCreditOrDebitRequest) {
            driver_.fail(kErrorCancelledOnPinPad);
            driver_.moveTo(OrvikStateTerminate);
        }
        return;
    }
    const std::string& text = answer.entered;
    if (state == OrvikStateGratuityEntry) {
        const auto currency = currencyOr(driver_.configuredCurrency());
        // The exponent comes from the request's currency, else the configured one; with neither, 0
        // is passed.
        data_.gratuity = Utils::stringToMinorAmountExponent(
            text, currency ? static_cast<std::int64_t>(currency->exponent()) : 0);
        driver_.moveTo(OrvikStateGratuityComplete);
    } else if (state == OrvikStateCreditOrDebitRequest) {
        // Answer 2 also asks for an online PIN, marked before the move so that the next state sees
        // it. Any other entry sends the question again and leaves the state unchanged.
        if (text == "1") {
            driver_.moveTo(OrvikStateCreditOrDebitSelectionCompleted);
        } else if (text == "2") {
            driver_.updateChecks([](TransactionCheckList& c) { c.magstripeOnlinePinRequired = true; });
            driver_.moveTo(OrvikStateCreditOrDebitSelectionCompleted);
        } else {
            driver_.send(OrvikCommandBuilder::getCreditDebitSelectionCommand());
        }
    }
}

void OrvikTransaction::processCardStatusChangeMessage(std::int32_t state, const OrvikCardEvent& event) {
    OrvikCardEventFacts card;
    card.status = event.status;
    card.detail = event.detail;
    const auto masked = event.values.find(kMaskedTrack2Key);
    card.swipeHasTrack = masked != event.values.end() && !masked->second.empty();
    // The test of `swipeHasTrack` must come first: without it `masked` could be the end iterator
    // and must not be read.
    card.swipedStripeCard = card.swipeHasTrack && Utils::isMagstripeCard(textOf(masked->second));
    card.chipEnabled = driver_.chipEnabled();
    card.stripeEnabled = driver_.stripeEnabled();
    card.stripeCreditOrDebit = driver_.flowSettings().magstripeCreditOrDebit;
    // This is the count before the present event. After one counted attempt the decision sees 1,
    // and applyEventStep raises it to 2 if the step says so.
    card.insertAttempts = data_.numInsertAttempts;
    const auto step = OrvikTransactionFlow::afterCardEvent(state, card, flowFacts());
    // The swipe's items are stored before the fallback below, which takes the track 2 and key
    // serial number from them.
    if (step.takeSwipe) data_.track2Data = event.values;
    // A stripe read in place of the chip: the chip's tags are dropped and the interface becomes 2.
    // If an item is missing, the transaction terminates and the rest of the step is not applied.
    if (step.fallbackSwipe) {
        data_.iccTags.clear();
        driver_.setCardInterface(2);
        driver_.updateChecks([](TransactionCheckList& c) { c.msrFallback = true; });
        if (!takeStripeTrack2()) {
            driver_.fail(kErrorTrack2Unreadable);
            driver_.moveTo(OrvikStateTerminate);
            return;
        }
    }
    applyEventStep(step);
}

// The last argument tells the decision whether a declined tap is waiting for another card, in
// which case a key may give that up.
void OrvikTransaction::processKeyPressMessage(std::int32_t state, std::uint8_t key, bool onDeviceTipping) {
    applyEventStep(OrvikTransactionFlow::afterKey(state, key, flowFacts(), driver_.contactlessEnabled(),
                                                  onDeviceTipping, !data_.fallForwardIccTags.empty()));
}

// Uses the same sign of a waiting declined tap as the key handling, so an abort's answer can also
// lead to abandonFallForward.
void OrvikTransaction::takeAbortAnswer(std::int32_t state) {
    applyEventStep(
        OrvikTransactionFlow::afterAbortAnswer(state, flowFacts(), !data_.fallForwardIccTags.empty()));
}

}  // namespace vendamo
