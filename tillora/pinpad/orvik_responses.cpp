// The Orvik driver's reading of the pad: the answers to its commands, the events the pad sends on its
// own (card and key events, status), the card templates and the outcome decisions they lead to.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <thread>

#include "platform/core/ascii_case.h"
#include "platform/core/hex.h"
#include "platform/core/log.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/global_queue.h"
#include "platform/runtime/semaphore.h"
#include "platform/store/device_info.h"
#include "tillora/config/offline_record.h"
#include "tillora/config/offline_utils.h"
#include "tillora/config/sqlite_helper.h"
#include "tillora/config/tillora_exception.h"
#include "tillora/config/tillora_local_properties.h"
#include "tillora/config/tillora_properties_impl.h"
#include "tillora/config/tlv_utils.h"
#include "tillora/config/utf8_text.h"
#include "tillora/config/utils.h"
#include "tillora/engine/cc_card_scheme_id.h"
#include "tillora/engine/terminal_management_client.h"
#include "tillora/engine/tillora.h"
#include "tillora/engine/tillora_impl.h"
#include "tillora/engine/tillora_status.h"
#include "tillora/engine/transaction_details.h"
#include "tillora/engine/transaction_utils.h"
#include "tillora/pinpad/orvik_answers.h"
#include "tillora/pinpad/orvik_frame.h"
#include "tillora/pinpad/orvik_pin_pad.h"
#include "tillora/pinpad/orvik_pin_pad_detail.h"
#include "tillora/pinpad/signature.h"
#include "tillora/pinpad/standalone_transaction_result.h"
#include "tillora/pinpad/transaction_location.h"
#include "tillora/services/receipts/receipt_data.h"
#include "tillora/services/tms/tms_manager.h"
#include "tillora/vureduduxml/online_auth_request.h"

namespace vendamo {

using vplatform::Bytes;
using vplatform::LogLevel;
using namespace orvik_detail;

void OrvikPinPad::processResponseMessage(std::int32_t commandType) {
    logLine("Process Response Message");
    logLine(std::string(Command::name(commandType)));
    const std::uint8_t sw1 = OrvikAnswers::sw1(message_);
    const std::uint8_t sw2 = OrvikAnswers::sw2(message_);
    switch (commandType) {
        case CommandTypeGetConfiguration:
            processGetConfigurationResponse();
            return;
        case CommandTypeResetDevice:
            if (state() == OrvikStateGetSoftwareVersion || state() == OrvikStateSoftwareValidationStart) {
                processGetSoftwareVersionResetDeviceResponse();
            } else if (state() == OrvikStateSetSystemClock) {
                setState(OrvikStateSetSystemClockComplete);
            }
            return;
        case CommandTypeDisplayText:
            if (state() == OrvikStateIdle) session_.idleTimer().endTask();
            return;
        case CommandTypeStartTransaction:
        case CommandTypeStartContactlessTransaction:
        case CommandTypeContinueTransactionTRM:
        case CommandTypeContinueTransaction:
            if (stepOf(state()) != OrvikStep::CardTemplate) {
                // Only the command type is named: the answer may carry card data.
                logLine("Answer out of place for the state, ignored: " +
                        std::string(Command::name(commandType)));
            } else if (sw1 == 0x9F) {
                processTransactionFailure(commandType, sw2);
            } else {
                processTemplateResponse();
            }
            return;
        case CommandTypeSelectFile:
            processSelectFileResponse();
            return;
        case CommandTypeReadBinary:
            processReadBinaryResponse();
            return;
        case CommandTypeGetSystemClock:
            processGetSystemClockResponse();
            return;
        case CommandTypeOnlinePin:
            processOnlinePinResponse();
            return;
        case CommandTypeP2PEStatus:
            processP2PEStatusResponse();
            return;
        case CommandTypeP2PEInitialise:
            processP2PEInitialiseResponse();
            return;
        case CommandTypeP2PEImport:
            processP2PEImportResponse();
            return;
        case CommandTypeAbort:
            processAbortResponse();
            return;
        case CommandTypeGetNumeric:
            processGetNumericResponse();
            return;
        case CommandTypeGetDeviceInfo:
            processGetDeviceInfoResponse();
            return;
        default:
            return;
    }
}

void OrvikPinPad::processGetSystemClockResponse() {
    const auto parsed = OrvikAnswers::padClock(OrvikAnswers::templateValues(message_));
    {
        std::lock_guard lock(clockMutex());
        pedClock() = parsed;
        phoneClockAtRead().reset();
        if (parsed) phoneClockAtRead() = vplatform::wallClockNow();
    }
    setState(OrvikStateSetSystemClock);
}

void OrvikPinPad::processGetDeviceInfoResponse() {
    if (OrvikAnswers::sw1(message_) == 0x9F) {
        contactlessEnabled_ = false;
        setState(OrvikStateDeviceInfoCheckCompleted);
        return;
    }
    const auto named = OrvikAnswers::namedVersions(OrvikAnswers::templateObjects(message_));
    const auto find = [&](std::string_view name) -> const OrvikAnswers::NamedVersion* {
        for (const auto& entry : named)
            if (entry.name == name) return &entry;
        return nullptr;
    };
    if (const auto* hardware = find("Hardware")) {
        std::lock_guard lock(poiMutex_);
        poiModel_ = hardware->version.substr(0, hardware->version.find('-'));
    }
    const auto config = properties();
    if (find("Contactless") && config && config->contactlessEnabled()) contactlessEnabled_ = true;
    setState(OrvikStateDeviceInfoCheckCompleted);
}

void OrvikPinPad::processTransactionFailure(std::int32_t commandType, std::uint8_t sw2) {
    const auto config = properties();
    const bool stripe = config && config->magstripeEnabled();
    const auto failWith = [&](long code) {
        addError(code);
        setState(OrvikStateTerminate);
    };
    const auto noCard = [&](long code) {
        addError(code);
        if (commandType == CommandTypeContinueTransaction) {
            updateTransactionCheckList([](TransactionCheckList& c) { c.transactionApproved = false; });
            performAction(Action(ActionTypeOnlineVoid));
        } else {
            setState(OrvikStateTerminate);
        }
    };
    switch (sw2) {
        case 0x21:
            failWith(5090);
            return;
        case 0x22:
            failWith(5091);
            return;
        case 0x23:
            noCard(5092);
            return;
        case 0x25:
            failWith(5093);
            return;
        case 0x26:
            noCard(5094);
            return;
        case 0x27:
            failWith(5095);
            return;
        case 0x28:
        case 0x30:
            if (stripe) {
                setState(OrvikStateEmvMsrFallback);
            } else {
                failWith(5113);
            }
            return;
        case 0x2A:
            failWith(5096);
            return;
        case 0x40:
            failWith(5097);
            return;
        case 0x41:
            failWith(5080);
            return;
        case 0x42:
            failWith(5108);
            return;
        case 0x43:
        case 0x44:
            return;
        case 0xC1:
            setInterfaceType(0);
            setState(OrvikStateICCOrSwipeRequestedByContactless);
            contactlessRetryPrompt();
            return;
        case 0xC2:
            contactlessRetryPrompt();
            return;
        case 0xC3:
            setInterfaceType(0);
            setState(OrvikStateICCRequestedByContactless);
            return;
        case 0xCF:
            failWith(5109);
            return;
        default:
            failWith(5065);
            return;
    }
}

void OrvikPinPad::contactlessRetryPrompt() {
    bool playTone = false;
    updateTransactionCheckList([&](TransactionCheckList& c) {
        playTone = !c.alertTonePlayed;
        c.alertTonePlayed = true;
    });
    if (playTone) audioUtils_.playErrorTone();
    setInterfaceType(0);
    const auto config = properties();
    const bool chip = config && config->emvEnabled();
    const bool stripe = config && config->magstripeEnabled();
    const char* prompt1 = chip && stripe ? "Insert or Swipe Card\nPress "
                          : chip         ? "Please Insert Card\nPress "
                          : stripe       ? "Please Swipe Card\nPress "
                                         : "Press ";
    const char* prompt3 = chip || stripe ? " with\nanother card\nPress X to cancel"
                                         : " with\nanother card\n\nPress X to cancel";
    if (auto command =
            getDisplayContactlessPromptDisplayTextCommandWithPrompt1Prompt2Prompt3(prompt1, " for ", prompt3))
        queue(std::move(command));
}

void OrvikPinPad::processOnlinePinResponse() {
    if (OrvikAnswers::sw1(message_) == 0x9F) {
        addError(5065);
        setState(OrvikStateTerminate);
        return;
    }
    if (message_.size() == 3) {
        switch (message_[0]) {
            case 0x08:
                addError(5080);
                break;
            case 0x09:
                addError(5116);
                break;
            case 0x0A:
                addError(5117);
                break;
            case 0x0B:
                addError(5118);
                break;
            default:
                addError(5065);
                break;
        }
        setState(OrvikStateTerminate);
        return;
    }
    // The PIN block joins the card's tags; it is never logged.
    iccTags_ = TlvUtils::extractIccTagsSize(OrvikAnswers::templateContent(message_));
    setState(OrvikStateOnlineAuthorisation);
}

void OrvikPinPad::processAbortResponse() {
    const auto checks = transactionCheckList();
    const auto auth = authResponse();
    const std::int32_t s = state();
    if (checks.transactionTerminated && auth &&
        (auth->onlineResultCode() == 2 || auth->onlineResultCode() == 3)) {
        setState(OrvikStateOnlineVoid);
    } else if ((s == OrvikStateICCRequestedByContactless ||
                s == OrvikStateICCOrSwipeRequestedByContactless) &&
               !fallForwardIccTags_.empty()) {
        abortFallForward();
    } else if (s != OrvikStateGetCardDetailsComplete) {
        setState(OrvikStateTerminate);
    } else if (checks.isGetCardDetails) {
        const auto config = properties();
        if (interfaceType() == 1) {
            queueDisplay("Please Remove Card");
        } else {
            queueDisplay(centreAlignDisplayText(config && config->merchantNameAddress()
                                                    ? std::string_view(*config->merchantNameAddress())
                                                    : std::string_view()),
                         true);
        }
        setState(OrvikStateIdle);
    }
}

void OrvikPinPad::processGetNumericResponse() {
    const std::int32_t s = state();
    if (OrvikAnswers::sw1(message_) == 0x9F) {
        if (s == OrvikStateGratuityEntry) {
            gratuity_ = 0;
            setState(OrvikStateGratuityComplete);
        } else if (s == OrvikStateCreditOrDebitRequest) {
            addError(5080);
            setState(OrvikStateTerminate);
        }
        return;
    }
    const auto values = OrvikAnswers::templateValues(message_);
    const auto entered = values.find("dfa208");
    const std::string text = entered == values.end() ? std::string() : textOf(entered->second);
    if (s == OrvikStateGratuityEntry) {
        const auto currency =
            transactionCurrency_ ? transactionCurrency_ : (properties() ? properties()->currency() : nullptr);
        gratuity_ = Utils::stringToMinorAmountExponent(
            text, currency ? static_cast<std::int64_t>(currency->exponent()) : 0);
        setState(OrvikStateGratuityComplete);
    } else if (s == OrvikStateCreditOrDebitRequest) {
        if (text == "1") {
            setState(OrvikStateCreditOrDebitSelectionCompleted);
        } else if (text == "2") {
            updateTransactionCheckList([](TransactionCheckList& c) { c.magstripeOnlinePinRequired = true; });
            setState(OrvikStateCreditOrDebitSelectionCompleted);
        } else {
            queue(getCreditDebitSelectionCommand());
        }
    }
}

void OrvikPinPad::processUnsolicitedMessage() {
    logLine("Process Unsolicited Message");
    if (message_.empty()) return;
    const auto values = OrvikAnswers::templateValues(message_);
    if (message_[0] == 0xE6) {
        processStatusMessage(values);
    } else if (message_[0] == 0xE1) {
        if (values.count("48")) {
            processCardStatusChangeMessage(values);
        } else if (const auto key = values.find("dfa205"); key != values.end()) {
            processKeyPressMessage(key->second);
        }
    }
}

void OrvikPinPad::processStatusMessage(const Values& values) {
    if (values.empty()) return;
    const auto c3 = values.find("c3");
    if (c3 == values.end() || c3->second.empty()) return;
    const auto firstByte = [&](const char* tag) -> std::optional<std::uint8_t> {
        const auto found = values.find(tag);
        if (found == values.end() || found->second.empty()) return std::nullopt;
        return found->second[0];
    };
    const auto pinEvents = [&] {
        if (firstByte("dfa101") == 0xFF) delegateProcessUpdated(8014);
        if (const auto step = firstByte("dfa102")) {
            if (*step == 0x05) delegateProcessUpdated(8015);
            if (*step == 0x03) delegateProcessUpdated(8019);
            if (*step == 0x01) delegateProcessUpdated(8020);
        }
    };
    const auto once = [&](bool TransactionCheckList::*flag, bool clearSuccess) {
        bool first = false;
        updateTransactionCheckList([&](TransactionCheckList& c) {
            first = !(c.*flag);
            c.*flag = true;
            if (first && clearSuccess) c.successTonePlayed = false;
        });
        return first;
    };
    switch (c3->second[0]) {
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
            delegateProcessUpdated(8012);
            return;
        case 0xC0:
            if (once(&TransactionCheckList::onDeviceTonePlayed, true)) audioUtils_.playErrorTone();
            return;
        case 0xCB:
            if (once(&TransactionCheckList::successTonePlayed, false)) audioUtils_.playSuccessTone();
            return;
        case 0xCE:
            if (once(&TransactionCheckList::alertTonePlayed, false)) audioUtils_.playErrorTone();
            return;
        default:
            return;
    }
}

void OrvikPinPad::processCardStatusChangeMessage(const Values& values) {
    const auto& status = values.at("48");
    if (status.size() < 2) return;
    const std::uint8_t b0 = status[0];
    const std::uint8_t b1 = status[1];
    const std::int32_t s = state();
    if (s == OrvikStateStart || s == OrvikStateGetCardDetails ||
        s == OrvikStateGetCardDetailsContactlessStart || s == OrvikStateStartContactlessTransaction ||
        s == OrvikStateICCRequestedByContactless || s == OrvikStateICCOrSwipeRequestedByContactless) {
        if (b0 == 0x03) {
            emvCardInserted();
        } else if (b0 == 0x01) {
            nonEmvCardInserted();
        } else if (b0 == 0x00 && b1 == 0x05) {
            cardSwiped(values);
        } else if (b0 == 0x00 && b1 == 0x00 && transactionCheckList().cardInserted) {
            cardRemoved();
        }
    } else if (s == OrvikStateEmvMsrFallback) {
        if (b0 == 0x00 && b1 == 0x05) {
            cardSwipedMsrFallback(values);
        } else if (b0 == 0x00 && b1 == 0x00) {
            updateTransactionCheckList([](TransactionCheckList& c) { c.cardInserted = false; });
        }
    }
}

void OrvikPinPad::emvCardInserted() {
    updateTransactionCheckList([](TransactionCheckList& c) { c.cardInserted = true; });
    const auto config = properties();
    if (config && config->emvEnabled()) {
        setInterfaceType(1);
        setState(transactionCheckList().isGetCardDetails ? OrvikStateGetCardDetailsStart
                                                         : OrvikStateEmvCardInserted);
    } else if (config && config->magstripeEnabled() && config->magstripeCreditOrDebitSupported()) {
        queueDisplay(kOrvikRemoveCard);
    } else {
        addError(5113);
        setState(OrvikStateTerminate);
    }
}

void OrvikPinPad::nonEmvCardInserted() {
    updateTransactionCheckList([](TransactionCheckList& c) { c.cardInserted = true; });
    ++numInsertAttempts_;
    queueDisplay(kOrvikRemoveCard);
}

void OrvikPinPad::cardRemoved() {
    updateTransactionCheckList([](TransactionCheckList& c) { c.cardInserted = false; });
    const auto config = properties();
    const bool chip = config && config->emvEnabled();
    const bool stripe = config && config->magstripeEnabled();
    if (numInsertAttempts_ >= 3) {
        if (stripe) {
            queueDisplay(kOrvikSwipeCard);
        } else {
            addError(5113);
            setState(OrvikStateTerminate);
        }
    } else if (state() == OrvikStateICCRequestedByContactless) {
        queueDisplay(kOrvikInsertCard);
    } else if (chip && stripe) {
        queueDisplay(kOrvikInsertOrSwipe);
    } else if (chip) {
        queueDisplay(kOrvikInsertCard);
    } else if (stripe) {
        queueDisplay(kOrvikSwipeCard);
    }
}

void OrvikPinPad::cardSwiped(const Values& values) {
    const auto masked = values.find("dfae22");
    if (masked == values.end() || masked->second.empty()) return;
    const std::string track2 = textOf(masked->second);
    const auto config = properties();
    const bool chip = config && config->emvEnabled();
    const bool stripe = config && config->magstripeEnabled();
    if (Utils::isMagstripeCard(track2)) {
        if (stripe) {
            track2Data_ = values;
            setState(OrvikStateCardInsertedSwiped);
        } else {
            addError(5111);
            setState(OrvikStateTerminate);
        }
    } else if (chip) {
        if (numInsertAttempts_ <= 2) {
            queueDisplay(kOrvikInsertCard);
        } else if (stripe) {
            updateTransactionCheckList([](TransactionCheckList& c) { c.msrFallback = true; });
            track2Data_ = values;
            setState(OrvikStateCardInsertedSwiped);
        } else {
            addError(5113);
            setState(OrvikStateTerminate);
        }
    } else if (stripe && config->magstripeCreditOrDebitSupported()) {
        track2Data_ = values;
        setState(OrvikStateCardInsertedSwiped);
    } else {
        addError(5112);
        setState(OrvikStateTerminate);
    }
}

void OrvikPinPad::cardSwipedMsrFallback(const Values& values) {
    const auto masked = values.find("dfae22");
    if (masked == values.end() || masked->second.empty()) return;
    updateTransactionCheckList([](TransactionCheckList& c) { c.msrFallback = true; });
    track2Data_ = values;
    iccTags_.clear();
    setInterfaceType(2);
    if (extractMagstripeTrack2Data()) {
        setState(OrvikStateCardInsertedSwiped);
    } else {
        addError(5011);
        setState(OrvikStateTerminate);
    }
}

bool OrvikPinPad::extractMagstripeTrack2Data() {
    const auto encrypted = track2Data_.find("dfae02");
    const auto ksn = track2Data_.find("dfae03");
    const auto masked = track2Data_.find("dfae22");
    if (encrypted != track2Data_.end()) track2_ = vplatform::hex::encode(encrypted->second);
    if (ksn != track2Data_.end()) keySerialNumber_ = vplatform::hex::encode(ksn->second);
    if (masked != track2Data_.end()) setMaskedTrack2(textOf(masked->second));
    return encrypted != track2Data_.end() && ksn != track2Data_.end() && masked != track2Data_.end();
}

void OrvikPinPad::abortFallForward() {
    updateTransactionCheckList([](TransactionCheckList& c) { c.transactionApproved = false; });
    iccTags_ = fallForwardIccTags_;
    setState(OrvikStateComplete);
}

void OrvikPinPad::processKeyPressMessage(const Bytes& value) {
    if (value.empty()) return;
    const std::int32_t s = state();
    const auto checks = transactionCheckList();
    if (value[0] == 0x1B) {
        if (s == OrvikStateAmountConfirmation) {
            addError(5080);
            if (isContactless()) {
                updateTransactionCheckList([](TransactionCheckList& c) { c.transactionApproved = false; });
                setState(OrvikStateComplete);
            } else {
                setState(OrvikStateTerminate);
            }
        } else if ((s == OrvikStateICCRequestedByContactless ||
                    s == OrvikStateICCOrSwipeRequestedByContactless) &&
                   !fallForwardIccTags_.empty()) {
            abortFallForward();
        } else if (s == OrvikStateStart || s == OrvikStateGetCardDetails ||
                   s == OrvikStateGetCardDetailsContactlessStart || s == OrvikStateEmvMsrFallback ||
                   s == OrvikStateStartContactlessTransaction || s == OrvikStateICCRequestedByContactless ||
                   s == OrvikStateICCOrSwipeRequestedByContactless) {
            addError(5080);
            setState(OrvikStateTerminate);
        } else if (s == OrvikStateStartGratuity || s == OrvikStateGratuityEntry) {
            setState(OrvikStateGratuityComplete);
        }
        return;
    }
    if (value[0] != 0x0D) return;
    if ((s == OrvikStateStart || s == OrvikStateStartContactlessTransaction) && contactlessEnabled_) {
        if (s == OrvikStateStart && TilloraLocalProperties::sharedInstance().onDeviceTippingEnabled() &&
            transactionType() == 1) {
            setState(checks.gratuityPrompted ? OrvikStateStartContactlessTransaction
                                             : OrvikStateStartGratuity);
        } else {
            setState(OrvikStateStartContactlessTransaction);
        }
    } else if (s == OrvikStateAmountConfirmation) {
        setState(OrvikStateAmountConfirmed);
    } else if (s == OrvikStateStartGratuity) {
        setState(OrvikStateGratuityEntry);
    } else if (checks.isGetCardDetails && contactlessEnabled_) {
        setState(OrvikStateGetCardDetailsContactlessStart);
    }
}

bool OrvikPinPad::isMagstripeCardInDate() {
    const auto masked = track2Data_.find("dfae22");
    const OptionalText track2 = masked == track2Data_.end()
                                    ? OptionalText()
                                    : std::string(masked->second.begin(), masked->second.end());
    const auto expiry = Utils::expiryDateFromTrack2(track2);
    if (!expiry) {
        addError(5021);
        return false;
    }
    std::optional<vplatform::Error> error;
    if (Utils::cardInDateStartDateError(expiry, std::nullopt, &error)) return true;
    if (error) addTransactionError(*error);
    return false;
}

bool OrvikPinPad::isICCCardInDate() {
    const CEXIccTag* expiry = orvikFindTag(iccTags_, "0x5f24");
    const CEXIccTag* effective = orvikFindTag(iccTags_, "0x5f25");
    if (!expiry) {
        addError(5021);
        return false;
    }
    std::optional<vplatform::Error> error;
    if (Utils::cardInDateStartDateError(expiry->value(), effective ? effective->value() : std::nullopt,
                                        &error))
        return true;
    if (error) addTransactionError(*error);
    return false;
}

bool OrvikPinPad::isContactlessCardInDate() {
    const CEXIccTag* expiry = orvikFindTag(iccTags_, "0x5f24");
    const CEXIccTag* effective = orvikFindTag(iccTags_, "0x5f25");
    const CEXIccTag* track2 = orvikFindTag(iccTags_, "0xdfae57");
    if (!expiry && !effective && !track2) return true;
    std::optional<vplatform::Error> error;
    if (expiry && !Utils::cardInDateStartDateError(expiry->value(),
                                                   effective ? effective->value() : std::nullopt, &error)) {
        if (error) addTransactionError(*error);
        return false;
    }
    if (track2) {
        const auto fromTrack = Utils::expiryDateFromTrack2(track2->value());
        if (!fromTrack) {
            addError(5021);
            return false;
        }
        if (!Utils::cardInDateStartDateError(fromTrack, std::nullopt, &error)) {
            if (error) addTransactionError(*error);
            return false;
        }
    }
    return true;
}

bool OrvikPinPad::isStorageAvailableForAmount(const std::string& amount) {
    std::optional<vplatform::Error> error;
    if (OfflineUtils::isStorageAvailableForAmountError(amount, &error)) return true;
    if (error) addTransactionError(*error);
    return false;
}

std::uint64_t OrvikPinPad::getContactlessInterfaceType(const std::vector<std::shared_ptr<CEXIccTag>>& tags) {
    const CEXIccTag* tag = orvikFindTag(tags, "0xdf30");
    if (!tag) return 0;
    const auto bytes = TlvUtils::hexToBytes(tag->value().value_or(""));
    // A value too short to carry the second byte names no reader mode.
    if (!bytes || bytes->size() < 2) return 0;
    return ((*bytes)[1] & 0x01) ? 3 : 4;
}

std::vector<std::shared_ptr<CEXIccTag>> OrvikPinPad::setTerminalCapabilitiesTilloraProperties(
    const std::vector<std::shared_ptr<CEXIccTag>>& tags, const Properties& snapshot) {
    const auto caps =
        TransactionUtils::getTerminalCapabilitiesFromTerminalConfigurationTilloraProperties(tags, snapshot);
    if (!caps) return tags;
    std::vector<std::shared_ptr<CEXIccTag>> out;
    out.reserve(tags.size() + 1);
    bool found = false;
    bool dynamicPresent = false;
    OptionalText previous;
    for (const auto& tag : tags) {
        out.push_back(tag);
        if (!tag || !tag->tag()) continue;
        const std::string name = vplatform::asciiLower(*tag->tag());
        if (name == "0x9f33") {
            previous = tag->value();
            tag->setValue(caps);
            found = true;
        } else if (name == "dynamicterminalcapabilities") {
            dynamicPresent = true;
        }
    }
    if (found && !dynamicPresent)
        out.push_back(CEXIccTag::iccTagWithTagValue(std::string("DynamicTerminalCapabilities"), previous));
    if (!found) out.push_back(CEXIccTag::iccTagWithTagValue(std::string("0x9f33"), caps));
    return out;
}

void OrvikPinPad::setDefaultZeroFilledCvmResultsForCTLS() {
    if (!isContactless() || iccTags_.empty()) return;
    for (const auto& tag : iccTags_)
        if (tag && tag->tag() && vplatform::asciiUpper(*tag->tag()) == "0X9F34") return;
    iccTags_.push_back(CEXIccTag::iccTagWithTagValue(std::string("0X9F34"), std::string("000000")));
}

void OrvikPinPad::processTemplateResponse() {
    if (message_.empty()) return;
    const std::uint8_t kind = message_[0];
    if (kind < 0xE2 || kind > 0xE5) {
        logLine("Template not known, ignored");
        return;
    }
    const auto content = OrvikAnswers::templateContent(message_);
    Values values;
    if (kind == 0xE3 || kind == 0xE5) {
        iccTags_ = TlvUtils::extractIccTagsAndTagValuesSizeDataObjects(content, &values);
    } else {
        iccTags_ = TlvUtils::extractIccTagsSize(content);
    }
    if (!TransactionUtils::getTerminalCapabilitiesFromTerminalConfigurationTilloraProperties(iccTags_,
                                                                                             properties())) {
        addError(5062);
        queue(OrvikCommandBuilder::fixed(CommandTypeAbort));
        setApproved(false);
        return;
    }
    if (kind == 0xE3 || kind == 0xE5)
        updateTransactionCheckList(
            [](TransactionCheckList& c) { c.sendAbortCommandWhenTerminating = false; });
    if (kind != 0xE2 && interfaceType() == 0) setInterfaceType(getContactlessInterfaceType(iccTags_));
    const auto checks = transactionCheckList();
    const auto confirmation = [&] {
        const auto i = interfaceType();
        return i >= 1 && i <= 4 && amountConfirmationRequired();
    };
    switch (kind) {
        case 0xE2:
            if (checks.isGetCardDetails) {
                setState(OrvikStateGetCardDetailsComplete);
                return;
            }
            updateTransactionCheckList(
                [](TransactionCheckList& c) { c.terminalRiskManagementRequested = true; });
            setState(OrvikStateTerminalRiskManagement);
            return;
        case 0xE3:
            if (!checks.onlineAuthCompleted) currentProcessType_ = 2;
            if (checks.isGetCardDetails) {
                setState(OrvikStateGetCardDetailsComplete);
                return;
            }
            processTemplateResponseApprove(values);
            return;
        case 0xE4:
            currentProcessType_ = 1;
            if (checks.isGetCardDetails) {
                setState(OrvikStateGetCardDetailsComplete);
                return;
            }
            setState(confirmation() ? OrvikStateAmountConfirmation : OrvikStateOnlineAuthorisation);
            return;
        default: {
            if (!checks.onlineAuthCompleted) currentProcessType_ = 3;
            const auto scheme =
                TransactionUtils::getCardSchemeFromTagDataWithTagForTrack2(iccTags_, "0xdfae57");
            const bool mastercardOrMaestro =
                scheme && (scheme->getCardSchemeID() == CCCardSchemeID::MasterCard()->getCardSchemeID() ||
                           scheme->getCardSchemeID() == CCCardSchemeID::Maestro()->getCardSchemeID());
            if (interfaceType() == 3 && currentProcessType_ == 3 && mastercardOrMaestro &&
                transactionType() == 2) {
                setState(confirmation() ? OrvikStateAmountConfirmation : OrvikStateOnlineAuthorisation);
                return;
            }
            processTemplateResponseDecline();
            return;
        }
    }
}

void OrvikPinPad::checkEmvSignatureRequired(const Values& values) {
    const auto config = properties();
    const auto cvm = values.find("df28");
    bool required = false;
    if (cvm == values.end() || cvm->second.empty()) {
        required = true;
    } else {
        const std::uint8_t outcome = cvm->second[0];
        const bool noCvm =
            isContactless() ? (outcome != 2 && outcome != 3) : (outcome != 1 && outcome != 2 && outcome != 4);
        if (noCvm && config && config->signatureCheckRequiredWhenNoCvm()) required = true;
    }
    if (transactionType() == 2 && config &&
        (isContactless() ? config->contactlessRefundSignatureCheckRequired()
                         : config->iccRefundSignatureCheckRequired()))
        required = true;
    if (required) updateTransactionCheckList([](TransactionCheckList& c) { c.signatureRequired = true; });
}

void OrvikPinPad::processTemplateResponseApprove(const Values& values) {
    const auto config = properties();
    const std::int32_t r = onlineResult();
    if (r == 0 && !(config && config->offlineAuthsSupported())) {
        updateTransactionCheckList([](TransactionCheckList& c) {
            c.transactionApproved = false;
            c.isOffline = true;
        });
        setState(OrvikStateComplete);
        return;
    }
    if (r == kOrvikDeclined) {
        setApproved(false);
        setState(OrvikStateComplete);
        return;
    }
    checkEmvSignatureRequired(values);
    if (r == kOrvikPartial) {
        if (!config || !config->partialApprovalsSupported()) {
            setState(OrvikStateOnlineVoid);
        } else if (!config->partialApprovalsAutoconfirmSupported()) {
            setState(OrvikStatePartialApprovalConfirmation);
        } else if (transactionCheckList().signatureRequired) {
            setState(OrvikStateSignatureVerification);
        } else {
            setApproved(true);
            setState(OrvikStateOnlineConfirmation);
        }
        return;
    }
    if (r == 0) updateTransactionCheckList([](TransactionCheckList& c) { c.isOffline = true; });
    const auto checks = transactionCheckList();
    const auto i = interfaceType();
    if (i >= 1 && i <= 4 && amountConfirmationRequired()) {
        setState(OrvikStateAmountConfirmation);
    } else if (checks.signatureRequired && !checks.signatureCompleted) {
        setState(OrvikStateSignatureVerification);
    } else if (checks.idVerificationRequired && transactionType() == 1) {
        setState(OrvikStateIdVerification);
    } else if (checks.isOffline) {
        setState(OrvikStateOfflineNotification);
    } else {
        setApproved(true);
        setState(OrvikStateOnlineConfirmation);
    }
}

void OrvikPinPad::processTemplateResponseDecline() {
    Values values;
    iccTags_ =
        TlvUtils::extractIccTagsAndTagValuesSizeDataObjects(OrvikAnswers::templateContent(message_), &values);
    const auto config = properties();
    const auto answer = authResponse();
    bool deferred = false;
    bool forced = false;
    bool offline = false;
    if (!answer || answer->onlineResultCode() == 0) {
        offline = true;
        const auto i = interfaceType();
        const bool inDate =
            (i == 1 && isICCCardInDate()) || ((i == 3 || i == 4) && isContactlessCardInDate());
        if (config && config->offlineAuthsSupported() && inDate) {
            const auto checks = transactionCheckList();
            deferred =
                config->deferredAuthsSupported() && transactionType() == 1 && checks.onlineAuthCompleted;
            forced = config->forcedAcceptanceSupported() && !checks.deferredAuthRequired;
        }
    }
    if (isContactless() && !deferred && TransactionUtils::canFallForwardOnDecline(iccTags_)) {
        updateTransactionCheckList([](TransactionCheckList& c) { c.sendAbortCommandWhenTerminating = true; });
        fallForwardIccTags_ = iccTags_;
        iccTags_.clear();
        delegateProcessUpdated(8003);
        setState(OrvikStateICCOrSwipeRequestedByContactless);
        return;
    }
    checkEmvSignatureRequired(values);
    if (offline) updateTransactionCheckList([](TransactionCheckList& c) { c.isOffline = true; });
    const auto i = interfaceType();
    const auto confirmation = [&] { return i >= 1 && i <= 4 && amountConfirmationRequired(); };
    if (deferred || forced) {
        updateTransactionCheckList([deferred](TransactionCheckList& c) {
            if (deferred) {
                c.deferredAuthRequired = true;
            } else {
                c.forcedAcceptanceRequired = true;
            }
        });
        const auto checks = transactionCheckList();
        if (confirmation()) {
            setState(OrvikStateAmountConfirmation);
        } else if (checks.signatureRequired && !checks.signatureCompleted) {
            setState(OrvikStateSignatureVerification);
        } else if (checks.deferredAuthRequired) {
            setState(OrvikStateDeferredAuthorization);
        } else if (checks.forcedAcceptanceRequired) {
            setState(OrvikStateForcedAcceptance);
        }
        return;
    }
    const std::int32_t r = answer ? answer->onlineResultCode() : 0;
    const bool sale = transactionType() == 1;
    if (r == kOrvikDeclined) {
        setApproved(false);
        setState(OrvikStateComplete);
    } else if (r == kOrvikReferral) {
        if (sale) {
            setState(OrvikStateVoiceReferral);
        } else {
            setApproved(false);
            setState(OrvikStateComplete);
        }
    } else if (!sale && r == 0 && !(config && config->offlineAuthsSupported())) {
        setApproved(false);
        setState(OrvikStateComplete);
    } else if (!sale) {
        // A refund the card declined still completes as approved.
        if (confirmation()) {
            setState(OrvikStateAmountConfirmation);
        } else if (transactionCheckList().isOffline) {
            setState(OrvikStateOfflineNotification);
        } else {
            setApproved(true);
            setState(OrvikStateOnlineConfirmation);
        }
    } else {
        setState(r == kOrvikApproved ? OrvikStateOnlineVoid : OrvikStateComplete);
    }
}

bool OrvikPinPad::stripeSignatureTest() const {
    const auto config = properties();
    if (!config || transactionCheckList().magstripeOnlinePinRequired) return false;
    const auto type = transactionType();
    return (type == 1 && config->signatureCheckRequired()) ||
           (type == 2 && config->swipeRefundSignatureCheckRequired());
}

void OrvikPinPad::processMagStripeOnlineResponse() {
    const auto config = properties();
    const std::int32_t r = onlineResult();
    if (r == 0) {
        processMagstripeUnableToGoOnline();
        return;
    }
    if (r == kOrvikPartial) {
        if (!config || !config->partialApprovalsSupported()) {
            setState(OrvikStateOnlineVoid);
        } else if (!config->partialApprovalsAutoconfirmSupported()) {
            if (stripeSignatureTest())
                updateTransactionCheckList([](TransactionCheckList& c) { c.signatureRequired = true; });
            setState(OrvikStatePartialApprovalConfirmation);
        } else if (stripeSignatureTest()) {
            setState(OrvikStateSignatureVerification);
        } else {
            setApproved(true);
            setState(OrvikStateOnlineConfirmation);
        }
        return;
    }
    if (r == kOrvikDeclined) {
        setState(OrvikStateComplete);
        return;
    }
    if (transactionType() != 2) {
        if (r == kOrvikReferral) {
            setState(OrvikStateVoiceReferral);
        } else if (!transactionCheckList().magstripeOnlinePinRequired && config &&
                   config->signatureCheckRequired()) {
            setState(OrvikStateSignatureVerification);
        } else {
            setApproved(true);
            setState(OrvikStateOnlineConfirmation);
        }
        return;
    }
    if (r == kOrvikReferral) {
        setApproved(false);
        setState(OrvikStateComplete);
    } else if (stripeSignatureTest()) {
        setState(OrvikStateSignatureVerification);
    } else {
        // A refund approved online is complete: no confirmation follows.
        setApproved(true);
        transactionState_ = 1;
        setState(OrvikStateComplete);
    }
}

void OrvikPinPad::processMagstripeUnableToGoOnline() {
    const auto config = properties();
    if (config && config->offlineAuthsSupported() && isMagstripeCardInDate()) {
        const std::string total = TransactionUtils::getTotalAmountMinorGratuity(amount_, gratuity_);
        if (config->isOfflineProcessingSupported() &&
            OfflineUtils::isAmountLessThanFloorLimit(total, config->magstripeFloorLimit())) {
            updateTransactionCheckList([](TransactionCheckList& c) { c.magstripeApprovedOffline = true; });
            if (stripeSignatureTest()) {
                setState(OrvikStateSignatureVerification);
            } else {
                setApproved(true);
                setState(OrvikStateOfflineNotification);
            }
            return;
        }
        if (config->deferredAuthsSupported() && transactionType() == 1) {
            updateTransactionCheckList([](TransactionCheckList& c) { c.deferredAuthRequired = true; });
            setState(!transactionCheckList().magstripeOnlinePinRequired && config->signatureCheckRequired()
                         ? 54
                         : 64);
            return;
        }
        if (config->forcedAcceptanceSupported()) {
            updateTransactionCheckList([](TransactionCheckList& c) { c.forcedAcceptanceRequired = true; });
            setState(stripeSignatureTest() ? OrvikStateSignatureVerification : OrvikStateForcedAcceptance);
            return;
        }
    }
    setApproved(false);
    transactionState_ = 2;
    setState(OrvikStateComplete);
}

void OrvikPinPad::processContactlessMasterCardOrMaestroRefund() {
    const auto config = properties();
    std::optional<std::uint8_t> outcome;
    if (const CEXIccTag* cvm = orvikFindTag(iccTags_, "0xdf28")) {
        const auto bytes = TlvUtils::hexToBytes(cvm->value().value_or(""));
        if (bytes && !bytes->empty()) outcome = (*bytes)[0];
    }
    const std::int32_t r = onlineResult();
    const bool online = r != 0;
    const bool offlineAuths = config && config->offlineAuthsSupported();
    if ((!online && !offlineAuths) || r == kOrvikDeclined) {
        setApproved(false);
        setState(OrvikStateComplete);
        return;
    }
    const auto checks = transactionCheckList();
    if (checks.terminatingTransaction && checks.onlineAuthCompleted &&
        (r == kOrvikApproved || r == kOrvikPartial)) {
        setState(OrvikStateOnlineVoid);
        return;
    }
    if (outcome && (*outcome == 0 || *outcome == 2 || *outcome == 3) &&
        !(config && config->contactlessRefundSignatureCheckRequired())) {
        setApproved(true);
        setState(!online && offlineAuths ? OrvikStateOfflineNotification : OrvikStateOnlineConfirmation);
        return;
    }
    setState(OrvikStateSignatureVerification);
}

}  // namespace vendamo
