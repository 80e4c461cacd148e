// The Orvik driver's reading of the pad: the answers to its commands and the events the pad sends on its
// own, decoded and dispatched; the start-up's answers, the pad's status, a failed transaction command and
// the card-in-date rules are handled here, the transaction's answers and events by the transaction.

#include "platform/core/log.h"
#include "platform/runtime/clock.h"
#include "tillora/common/delegate_callback.h"
#include "tillora/config/tillora_local_properties.h"
#include "tillora/config/utils.h"
#include "tillora/offline/offline_utils.h"
#include "tillora/pinpad/orvik_answer_decoder.h"
#include "tillora/pinpad/orvik_gateway_requests.h"
#include "tillora/pinpad/orvik_pin_pad.h"
#include "tillora/pinpad/orvik_pin_pad_detail.h"
#include "tillora/pinpad/orvik_transaction_flow.h"
#include "tillora/settings/tillora_properties_impl.h"

namespace vendamo {

using vplatform::Bytes;
using vplatform::LogLevel;
using namespace orvik_detail;

// Picks the handler by the command the answer belongs to and decodes readMessage_ with the decoder
// method for that command. The state is read once, before any handler runs, so the branches below
// and the calls that receive s all judge the answer by the state it arrived in, even if a handler
// then changes it.
void OrvikPinPad::processResponseMessage(std::int32_t commandType) {
    logLine("Process Response Message");
    logLine(std::string(Command::name(commandType)));
    const std::int32_t s = state();
    switch (commandType) {
        case CommandTypeGetConfiguration:
            return processGetConfigurationResponse(OrvikAnswerDecoder::configuration(readMessage_));
        case CommandTypeResetDevice:
            // A reset answer means different things by state: in the two software states it is
            // decoded for the software version, while in the clock state its arrival alone
            // completes the step and its content is not read. In other states it has no effect.
            if (s == OrvikStateGetSoftwareVersion || s == OrvikStateSoftwareValidationStart) {
                processGetSoftwareVersionResetDeviceResponse(OrvikAnswerDecoder::software(readMessage_));
            } else if (s == OrvikStateSetSystemClock) {
                setState(OrvikStateSetSystemClockComplete);
            }
            return;
        case CommandTypeDisplayText:
            // Outside the idle state a display answer needs no follow-up; in it, the answer ends
            // the idle message thread's pending task.
            if (s == OrvikStateIdle) session_.idleSendMessageThread().endTask();
            return;
        case CommandTypeStartTransaction:
        case CommandTypeStartContactlessTransaction:
        case CommandTypeContinueTransactionTRM:
        case CommandTypeContinueTransaction:
            // These four commands share one answer format, accepted only while the state belongs
            // to the card template step. A late answer is dropped before decoding, so it can
            // neither replace the card data nor trigger the failure handling.
            if (stepOf(s) != OrvikStep::CardTemplate) {
                // Only the command type is named: the answer may carry card data.
                logLine("Answer out of place for the state, ignored: " +
                        std::string(Command::name(commandType)));
                return;
            }
            return processCardAnswer(commandType, OrvikAnswerDecoder::cardAnswer(readMessage_));
        case CommandTypeSelectFile:
            return processSelectFileResponse(OrvikAnswerDecoder::selectedFile(readMessage_));
        case CommandTypeReadBinary:
            return processReadBinaryResponse(OrvikAnswerDecoder::fileChunk(readMessage_));
        case CommandTypeGetSystemClock:
            return processGetSystemClockResponse(OrvikAnswerDecoder::clock(readMessage_));
        case CommandTypeOnlinePin:
            return txn_.takeOnlinePin(OrvikAnswerDecoder::onlinePin(readMessage_));
        case CommandTypeP2PEStatus:
            return processP2PEStatusResponse(OrvikAnswerDecoder::p2peStatus(readMessage_));
        case CommandTypeP2PEInitialise:
            return processP2PEInitialiseResponse(OrvikAnswerDecoder::failure(readMessage_));
        case CommandTypeP2PEImport:
            return processP2PEImportResponse(OrvikAnswerDecoder::failure(readMessage_));
        case CommandTypeAbort:
            return txn_.takeAbortAnswer(s);
        case CommandTypeGetNumeric:
            return txn_.takeNumber(s, OrvikAnswerDecoder::number(readMessage_));
        case CommandTypeGetDeviceInfo:
            return processGetDeviceInfoResponse(OrvikAnswerDecoder::deviceInfo(readMessage_));
        default:
            return;
    }
}

// The decoded answer is a variant: a failure goes on with its second status byte and the command
// that caused it, because the same byte can call for a different action after a different command.
// Anything that is neither a failure nor a template is logged and leaves the state as it was.
void OrvikPinPad::processCardAnswer(std::int32_t commandType, const OrvikCardAnswer& answer) {
    if (const auto* failed = std::get_if<OrvikCommandFailure>(&answer)) {
        processTransactionFailure(commandType, failed->sw2);
    } else if (const auto* card = std::get_if<OrvikCardTemplate>(&answer)) {
        txn_.takeCardTemplate(*card);
    } else {
        logLine("Template not known, ignored");
    }
}

// Stores the pad's time and the phone's time as a pair under one lock, so that a reader holding
// clockMutex() never sees one without the other. An answer without a readable time empties both,
// and the start-up moves on all the same.
void OrvikPinPad::processGetSystemClockResponse(std::optional<std::chrono::system_clock::time_point> parsed) {
    {
        std::lock_guard lock(clockMutex());
        pedClock() = parsed;
        // Cleared first, so a failed read cannot leave an older phone time beside an empty pad
        // time.
        phoneClockAtRead().reset();
        if (parsed) phoneClockAtRead() = vplatform::wallClockNow();
    }
    // Set after the inner block has released the clock lock, so whatever the state change sets off
    // does not run with it held.
    setState(OrvikStateSetSystemClock);
}

void OrvikPinPad::processGetDeviceInfoResponse(const OrvikDeviceInfoAnswer& answer) {
    // A failed query does not stop the start-up: it only turns contactless off, and the state
    // advances as it does after a good answer.
    if (answer.failed) {
        contactlessEnabled_ = false;
        setState(OrvikStateDeviceInfoCheckCompleted);
        return;
    }
    if (answer.hardwareModel) {
        std::lock_guard lock(poiMutex_);
        poiModel_ = *answer.hardwareModel;
    }
    const auto config = properties();
    // Turning contactless on takes both a reader reported by the pad and the setting; missing
    // properties count as the setting being off.
    if (answer.contactlessReader && config && config->contactlessEnabled()) contactlessEnabled_ = true;
    setState(OrvikStateDeviceInfoCheckCompleted);
}

// The decision is made by afterFailedCommand from the status byte, whether the failed command was
// the continue command, and whether stripe is enabled; this method only carries it out. Where an
// error belongs to the outcome, it is added before the state change or the void, so it is already
// recorded when they run.
void OrvikPinPad::processTransactionFailure(std::int32_t commandType, std::uint8_t sw2) {
    using A = OrvikFailedCommand::Action;
    const auto config = properties();
    const auto failed = OrvikTransactionFlow::afterFailedCommand(
        sw2, commandType == CommandTypeContinueTransaction, config && config->magstripeEnabled());
    switch (failed.action) {
        case A::Terminate:
            addError(failed.error);
            setState(OrvikStateTerminate);
            return;
        case A::VoidNow:
            addError(failed.error);
            // Approval is withdrawn before the void starts, so the void does not run on a
            // transaction still marked approved.
            setApproved(false);
            performAction(Action(ActionTypeOnlineVoid));
            return;
        case A::StripeInstead:
            setState(OrvikStateEmvMsrFallback);
            return;
        case A::Ignore:
            return;
        case A::IccOrStripe:
            // The interface type and the state are set before the prompt, so the pad asks for
            // another card only once the driver is in the state that expects chip or stripe.
            setInterfaceType(0);
            setState(OrvikStateICCOrSwipeRequestedByContactless);
            contactlessRetryPrompt();
            return;
        case A::RetryPrompt:
            // Unlike the case above, the state stays as it is and only the prompt is shown again.
            contactlessRetryPrompt();
            return;
        case A::IccOnly:
            setInterfaceType(0);
            setState(OrvikStateICCRequestedByContactless);
            return;
    }
}

// Asks for another card after a failed contactless attempt, sounding the error tone only if the
// alert flag was not yet set. The wording follows the interfaces still enabled.
void OrvikPinPad::contactlessRetryPrompt() {
    bool playTone = false;
    // The flag is tested and set within one update, and the tone is played after it returns.
    // Splitting the two steps could let two callers both find the flag clear and sound twice.
    updateTransactionCheckList([&](TransactionCheckList& c) {
        playTone = !c.alertTonePlayed;
        c.alertTonePlayed = true;
    });
    if (playTone) audioUtils_.playErrorTone();
    setInterfaceType(0);
    const bool chip = chipEnabled();
    const bool stripe = stripeEnabled();
    // With chip or stripe on offer the ending has one line break before the cancel hint; with
    // neither it has two, which leaves a blank line there.
    showContactlessPrompt(OrvikTransaction::cardPromptStart(chip, stripe), " for ",
                          chip || stripe ? " with\nanother card\nPress X to cancel"
                                         : " with\nanother card\n\nPress X to cancel");
}

// Decodes the message as an event and routes it by its kind. Status events are handled here, while
// card and key events go to the transaction with the current state. An event of no known kind is
// dropped silently.
void OrvikPinPad::processUnsolicitedMessage() {
    logLine("Process Unsolicited Message");
    const auto event = OrvikAnswerDecoder::event(readMessage_);
    if (const auto* status = std::get_if<OrvikStatusEvent>(&event)) {
        processStatusMessage(*status);
    } else if (const auto* card = std::get_if<OrvikCardEvent>(&event)) {
        txn_.processCardStatusChangeMessage(state(), *card);
    } else if (const auto* key = std::get_if<OrvikKeyEvent>(&event)) {
        txn_.processKeyPressMessage(state(), key->key,
                                    TilloraLocalProperties::sharedInstance().onDeviceTippingEnabled());
    }
}

void OrvikPinPad::processStatusMessage(const OrvikStatusEvent& event) {
    // Reports PIN progress to the delegate, shared by statuses 0x01 and 0x02. The start is
    // reported before the step, so an event carrying both arrives in order.
    const auto pinEvents = [&] {
        if (event.pinEntryStarted) delegateProcessUpdated(PinEntryStarted);
        if (const auto step = event.pinStep) {
            if (*step == 0x05) delegateProcessUpdated(PinEntryCompleted);
            if (*step == 0x03) delegateProcessUpdated(PinEntryIncorrect);
            if (*step == 0x01) delegateProcessUpdated(LastPinEntry);
        }
    };
    // Sets the given flag in the check list and returns true only if it was clear, so a status the
    // pad repeats sounds its tone once. With clearSuccess, that first time also clears the success
    // flag.
    const auto once = [&](bool TransactionCheckList::*flag, bool clearSuccess) {
        bool first = false;
        updateTransactionCheckList([&](TransactionCheckList& c) {
            first = !(c.*flag);
            c.*flag = true;
            if (first && clearSuccess) c.successTonePlayed = false;
        });
        return first;
    };
    switch (event.status) {
        case 0x01: {
            deviceCommsReady_ = true;
            logLine("ORVIK PINPAD - DEVICE COMM READY");
            pinEvents();
            return;
        }
        case 0x02:
            pinEvents();
            return;
        case 0x03:
            delegateProcessUpdated(ApplicationSelectionStarted);
            return;
        case 0xC0:
            // For example, a first 0xC0 sounds the error tone and clears successTonePlayed, so a
            // later 0xCB sounds even if it had done so before. A second 0xC0 finds its own flag
            // set and changes nothing.
            if (once(&TransactionCheckList::onDeviceTonePlayed, true)) audioUtils_.playErrorTone();
            return;
        case 0xCB:
            if (once(&TransactionCheckList::successTonePlayed, false)) audioUtils_.playSuccessTone();
            return;
        case 0xCE:
            // Shares its flag with contactlessRetryPrompt, so whichever comes first sounds the
            // error tone and the other stays silent while the flag is set.
            if (once(&TransactionCheckList::alertTonePlayed, false)) audioUtils_.playErrorTone();
            return;
        default:
            return;
    }
}

// Takes the expiry date from the track 2 text held under "dfae22" and checks it with no start
// date. Without a readable expiry date the card is refused and the missing date recorded as the
// error.
bool OrvikPinPad::isMagstripeCardInDate() {
    const auto masked = txn_.data().track2Data.find("dfae22");
    const OptionalText track2 = masked == txn_.data().track2Data.end()
                                    ? OptionalText()
                                    : std::string(masked->second.begin(), masked->second.end());
    const auto expiry = Utils::expiryDateFromTrack2(track2);
    if (!expiry) {
        addError(kErrorExpiryDateMissing);
        return false;
    }
    std::optional<vplatform::Error> error;
    if (Utils::cardInDateStartDateError(expiry, std::nullopt, &error)) return true;
    // The check may refuse the card without giving an error; the result is still false, with
    // nothing added.
    if (error) addTransactionError(*error);
    return false;
}

bool OrvikPinPad::isICCCardInDate() {
    // Tags are found by exact text, so the "0x" and the lower case matter. The pointers belong to
    // the transaction's tag list and hold only while that list is unchanged.
    const CEXIccTag* expiry = orvikFindTag(txn_.data().iccTags, "0x5f24");
    const CEXIccTag* effective = orvikFindTag(txn_.data().iccTags, "0x5f25");
    if (!expiry) {
        addError(kErrorExpiryDateMissing);
        return false;
    }
    std::optional<vplatform::Error> error;
    // The expiry date is required, but the effective date is optional: without that tag the check
    // runs on the expiry date alone.
    if (Utils::cardInDateStartDateError(expiry->value(), effective ? effective->value() : std::nullopt,
                                        &error))
        return true;
    if (error) addTransactionError(*error);
    return false;
}

// Checks up to two sources, the expiry tag with its effective date and then the date within track
// 2. Each one present must pass, so a valid expiry tag does not excuse an expired track 2.
bool OrvikPinPad::isContactlessCardInDate() {
    const CEXIccTag* expiry = orvikFindTag(txn_.data().iccTags, "0x5f24");
    const CEXIccTag* effective = orvikFindTag(txn_.data().iccTags, "0x5f25");
    const CEXIccTag* track2 = orvikFindTag(txn_.data().iccTags, "0xdfae57");
    // A contactless card that supplies none of the three tags passes, whereas the chip check
    // refuses a card without an expiry tag.
    if (!expiry && !effective && !track2) return true;
    std::optional<vplatform::Error> error;
    if (expiry && !Utils::cardInDateStartDateError(expiry->value(),
                                                   effective ? effective->value() : std::nullopt, &error)) {
        if (error) addTransactionError(*error);
        return false;
    }
    if (track2) {
        const auto fromTrack = Utils::expiryDateFromTrack2(track2->value());
        // Track 2 may be absent, but once present it must yield an expiry date.
        if (!fromTrack) {
            addError(kErrorExpiryDateMissing);
            return false;
        }
        if (!Utils::cardInDateStartDateError(fromTrack, std::nullopt, &error)) {
            if (error) addTransactionError(*error);
            return false;
        }
    }
    return true;
}

// Asks the offline store whether it can take the amount and records the reason, if one is given,
// when it cannot.
bool OrvikPinPad::isStorageAvailableForAmount(const std::string& amount) {
    std::optional<vplatform::Error> error;
    if (OfflineUtils::isStorageAvailableForAmountError(amount, &error)) return true;
    if (error) addTransactionError(*error);
    return false;
}

std::uint64_t OrvikPinPad::getContactlessInterfaceType(const std::vector<std::shared_ptr<CEXIccTag>>& tags) {
    return OrvikTransaction::contactlessInterfaceOf(tags);
}

std::vector<std::shared_ptr<CEXIccTag>> OrvikPinPad::setTerminalCapabilitiesTilloraProperties(
    const std::vector<std::shared_ptr<CEXIccTag>>& tags, const Properties& snapshot) {
    // Works from the snapshot the caller passes in, not from properties(), so the tags reflect the
    // settings as they were when it was taken.
    return OrvikGatewayRequests::withTerminalCapabilities(tags, snapshot);
}

}  // namespace vendamo
