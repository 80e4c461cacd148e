/*
 * Turns a driver's calls into coded events with keyed data and hands them to a weakly held
 * delegate. A driver derived from the base overrides the operations it supports, and those it
 * leaves alone throw. Its reports run the other way: a reporting method packs its arguments into a
 * map, and one of two call methods at the end delivers them if the delegate is alive and says it
 * responds. The receiver reads the map back through the typed look-ups and translates the internal
 * code into the public event with the mapping function. Delivery is synchronous, so the delegate
 * may call into the driver again before the report returns.
 */
#include "draviton/reader/dvt_base_card_reader.h"

#include <string>
#include <utility>

#include "draviton/common/dvt_api_keys.h"
#include "draviton/common/dvt_logger.h"
#include "draviton/core/dvt_message.h"

namespace draviton {

namespace {

// An absent text is stored as DVTNull and not left out, so the key stays in the map. A reader
// using readerEventText still gets null for it, because the value is not a string.
DVTReaderEventValue textOrNull(const std::optional<std::string>& text) {
    if (text) return *text;
    return DVTNull{};
}

// The result points into the caller's map, so it is valid only while that map lives and the entry
// is unchanged. Null stands for three cases alike: no data, no such key, or a value of another
// type. The map's transparent comparison lets find take the string_view without building a string.
template <typename T>
const T* lookUp(const std::optional<DVTReaderEventData>& data, std::string_view key) {
    if (!data) return nullptr;
    auto it = data->find(key);
    if (it == data->end()) return nullptr;
    return std::get_if<T>(&it->second);
}

}  // namespace

// Both numberings are plain 64-bit integers, so the compiler does not notice when one is passed
// for the other. Anything compared with a DVTCardReaderEvent constant has to go through here
// first.
std::optional<std::int64_t> publicCardReaderEventForCode(std::int64_t code) {
    switch (code) {
        case DVTReaderEventCodeDisconnected:
            return DVTCardReaderEventReaderDisconnected;
        case DVTReaderEventCodeConnected:
            return DVTCardReaderEventConnected;
        case DVTReaderEventCodeConnectionErrored:
            return DVTCardReaderEventReaderConnectionErrored;
        case DVTReaderEventCodeCardSwiped:
            return DVTCardReaderEventCardSwiped;
        case DVTReaderEventCodeSwipeErrored:
            return DVTCardReaderEventCardSwipeErrored;
        case DVTReaderEventCodeCardInserted:
            return DVTCardReaderEventCardInserted;
        case DVTReaderEventCodeInsertErrored:
            return DVTCardReaderEventCardInsertErrored;
        case DVTReaderEventCodeCardRemoved:
            return DVTCardReaderEventCardRemoved;
        case DVTReaderEventCodeCardTapped:
            return DVTCardReaderEventCardTapped;
        case DVTReaderEventCodeTapErrored:
            return DVTCardReaderEventCardTapErrored;
        case DVTReaderEventCodeReaderUpdateStarted:
            return DVTCardReaderEventReaderUpdateStarted;
        case DVTReaderEventCodeReaderUpdateCompleted:
            return DVTCardReaderEventReaderUpdateCompleted;
        case DVTReaderEventCodeAudioPermissionNotGranted:
            return DVTCardReaderEventAudioPermissionNotGranted;
        case DVTReaderEventCodeFatalError:
            return DVTCardReaderEventReaderFatalError;
        case DVTReaderEventCodeConnecting:
            return DVTCardReaderEventConnecting;
        case DVTReaderEventCodeBatteryUpdated:
            return DVTCardReaderEventBatteryUpdated;
        // Codes 9, 12, 16 to 19 and 23 end here, as does any unknown number: EMV data, sensor
        // timeout, the requests for a selection, confirmation, reversal or finish, and display
        // messages. A new internal code stays unreported to the app until it gets a case above.
        default:
            return std::nullopt;
    }
}

// Takes the public event, that is, the result of publicCardReaderEventForCode and not its
// argument.
bool isReaderLinkEvent(std::int64_t event) {
    switch (event) {
        case DVTCardReaderEventReaderDisconnected:
        case DVTCardReaderEventConnected:
        case DVTCardReaderEventReaderConnectionErrored:
        case DVTCardReaderEventReaderFatalError:
        case DVTCardReaderEventConnecting:
        case DVTCardReaderEventBatteryUpdated:
            return true;
        // Card events fall here, and so do the reader update events and the missing audio
        // permission.
        default:
            return false;
    }
}

// An empty text that was reported comes back as a pointer to an empty string, which is different
// from null. The pointer shares the lifetime of the data passed in.
const std::string* readerEventText(const std::optional<DVTReaderEventData>& data, std::string_view key) {
    return lookUp<std::string>(data, key);
}

// A stored false and a missing flag are different results: the first is an optional holding false,
// so testing the optional alone does not read the flag.
std::optional<bool> readerEventFlag(const std::optional<DVTReaderEventData>& data, std::string_view key) {
    if (const bool* flag = lookUp<bool>(data, key)) return *flag;
    return std::nullopt;
}

// The type must match exactly. A bool under the key is not converted to a number and gives
// nothing.
std::optional<std::int64_t> readerEventNumber(const std::optional<DVTReaderEventData>& data,
                                              std::string_view key) {
    if (const std::int64_t* number = lookUp<std::int64_t>(data, key)) return *number;
    return std::nullopt;
}

// A null pointer stored under the key and a missing key both give null, so the caller cannot tell
// them apart.
std::shared_ptr<DVTCardReaderInfo> readerEventCardInfo(const std::optional<DVTReaderEventData>& data) {
    if (const auto* info = lookUp<std::shared_ptr<DVTCardReaderInfo>>(data, kReaderCardInfoKey)) return *info;
    return nullptr;
}

DVTUnrecognizedOperation::DVTUnrecognizedOperation(std::string_view operation)
    : std::logic_error("unrecognized operation sent to reader driver: " + std::string(operation)) {}

// This and the following operations are the defaults for a driver that does not override them. An
// override must not call its base version, since that throws. The text names the operation in the
// exception's message.
void DVTBaseCardReader::connect(DVTReaderDevice, std::shared_ptr<DVTCardReaderInfo>) {
    throw DVTUnrecognizedOperation("connect:withCardReaderInfo:");
}
void DVTBaseCardReader::disconnect() { throw DVTUnrecognizedOperation("disconnect"); }
void DVTBaseCardReader::updateCardInputMethods(const std::vector<std::int64_t>&) {
    throw DVTUnrecognizedOperation("updateCardInputMethods:");
}
void DVTBaseCardReader::enableCardEvents(bool) { throw DVTUnrecognizedOperation("enableCardEvents:"); }
void DVTBaseCardReader::unsupportedInputMethod(std::int64_t) {
    throw DVTUnrecognizedOperation("unsupportedInputMethod:");
}
void DVTBaseCardReader::collectCardDataWithInputMethod(std::int64_t, const DVTAmount&) {
    throw DVTUnrecognizedOperation("collectCardDataWithInputMethod:amount:");
}
void DVTBaseCardReader::setTerminalTime(const std::string&) {
    throw DVTUnrecognizedOperation("setTerminalTime:");
}
void DVTBaseCardReader::displayMessage(const std::string&) {
    throw DVTUnrecognizedOperation("displayMessage:");
}
void DVTBaseCardReader::selectCardAid(const DVTCardAID&) { throw DVTUnrecognizedOperation("selectCardAid:"); }
void DVTBaseCardReader::finishProcessingWithTLV(const std::optional<std::string>&) {
    throw DVTUnrecognizedOperation("finishProcessingWithTLV:");
}
void DVTBaseCardReader::finishTransactionWithInputMethod(std::int64_t) {
    throw DVTUnrecognizedOperation("finishTransactionWithInputMethod:");
}

// The empty braces make an empty optional, not an empty map, so the delegate receives no data at
// all for events without details.
void DVTBaseCardReader::readerDisconnected() {
    callCardReaderDidReportEvent(DVTReaderEventCodeDisconnected, {});
}

// The info travels as a shared pointer, so the delegate and the driver see the same object and
// later changes to it show on both sides.
void DVTBaseCardReader::readerConnected(std::shared_ptr<DVTCardReaderInfo> info) {
    callCardReaderDidReportEvent(DVTReaderEventCodeConnected,
                                 DVTReaderEventData{{kReaderCardInfoKey, std::move(info)}});
}

// Here the driver builds the data itself and may pass none, for example when it failed before it
// knew which reader it was dealing with.
void DVTBaseCardReader::readerConnectionErroredWithData(std::optional<DVTReaderEventData> data) {
    DVTLogger::sharedLogger().printLog({"readerConnectionErroredWithData:"});
    callCardReaderDidReportEvent(DVTReaderEventCodeConnectionErrored, data);
}

void DVTBaseCardReader::receivedSwipe(const std::optional<std::string>& maskedPan,
                                      const std::optional<std::string>& expiryDate,
                                      const std::optional<std::string>& cardholderName,
                                      const std::optional<std::string>& trackData,
                                      const std::optional<std::string>& ksn,
                                      const std::optional<std::string>& serviceCode) {
    // The six keys are present in each swipe event, whatever the card gave. With no cardholder
    // name, for instance, kReaderCardholderNameKey maps to DVTNull.
    callCardReaderDidReportEvent(DVTReaderEventCodeCardSwiped,
                                 DVTReaderEventData{{kReaderMaskedPanKey, textOrNull(maskedPan)},
                                                    {kReaderExpiryDateKey, textOrNull(expiryDate)},
                                                    {kReaderCardholderNameKey, textOrNull(cardholderName)},
                                                    {kReaderTrackDataKey, textOrNull(trackData)},
                                                    {kReaderKsnKey, textOrNull(ksn)},
                                                    {kReaderServiceCodeKey, textOrNull(serviceCode)}});
}

void DVTBaseCardReader::swipeErrored() { callCardReaderDidReportEvent(DVTReaderEventCodeSwipeErrored, {}); }
void DVTBaseCardReader::cardInserted() { callCardReaderDidReportEvent(DVTReaderEventCodeCardInserted, {}); }

// The three insert errors share one code and differ in their flags: fallback gives true and false,
// swipe only gives false and true, and the plain error gives false twice. Both flags are set
// explicitly, so a receiver finds them in any of the three, and they are not true together.
void DVTBaseCardReader::insertErroredWithFallback() {
    callCardReaderDidReportEvent(
        DVTReaderEventCodeInsertErrored,
        DVTReaderEventData{{kReaderForceFallbackKey, true}, {kReaderSwipeOnlyKey, false}});
}
void DVTBaseCardReader::insertErroredSwipeOnly() {
    callCardReaderDidReportEvent(
        DVTReaderEventCodeInsertErrored,
        DVTReaderEventData{{kReaderForceFallbackKey, false}, {kReaderSwipeOnlyKey, true}});
}
void DVTBaseCardReader::insertErrored() {
    callCardReaderDidReportEvent(
        DVTReaderEventCodeInsertErrored,
        DVTReaderEventData{{kReaderForceFallbackKey, false}, {kReaderSwipeOnlyKey, false}});
}

void DVTBaseCardReader::cardRemoved() { callCardReaderDidReportEvent(DVTReaderEventCodeCardRemoved, {}); }

// The data goes out under the same key as confirmation and reversal requests, so the event code is
// what tells the receiver how to treat it.
void DVTBaseCardReader::receivedEmvDataWithTlv(const std::string& tlv) {
    callCardReaderDidReportEvent(DVTReaderEventCodeEmvDataReceived, DVTReaderEventData{{kReaderTlvKey, tlv}});
}

void DVTBaseCardReader::cardTapped() { callCardReaderDidReportEvent(DVTReaderEventCodeCardTapped, {}); }
void DVTBaseCardReader::cardTapErrored() { callCardReaderDidReportEvent(DVTReaderEventCodeTapErrored, {}); }
void DVTBaseCardReader::sensorTimedOut() {
    callCardReaderDidReportEvent(DVTReaderEventCodeSensorTimedOut, {});
}

// The list is moved into the event. The choice comes back through selectCardAid, which the driver
// must override if it raises this event.
void DVTBaseCardReader::requestCardAidSelection(std::vector<DVTCardAID> aids) {
    callCardReaderDidReportEvent(DVTReaderEventCodeAidSelectionRequested,
                                 DVTReaderEventData{{kReaderAidArrayKey, std::move(aids)}});
}

void DVTBaseCardReader::requestConfirmationWithTLV(const std::string& tlv) {
    callCardReaderDidReportEvent(DVTReaderEventCodeConfirmationRequested,
                                 DVTReaderEventData{{kReaderTlvKey, tlv}});
}

void DVTBaseCardReader::requestReversalWithTLV(const std::string& tlv) {
    callCardReaderDidReportEvent(DVTReaderEventCodeReversalRequested,
                                 DVTReaderEventData{{kReaderTlvKey, tlv}});
}

// The result is stored as a 64-bit integer and is read with readerEventNumber. A result without a
// message, such as an approval, still carries the message key with DVTNull.
void DVTBaseCardReader::requestFinishWithResult(std::int64_t result,
                                                const std::optional<std::string>& errorMessage) {
    callCardReaderDidReportEvent(
        DVTReaderEventCodeFinishRequested,
        DVTReaderEventData{{kReaderTransactionResultKey, result},
                           {kReaderTransactionErrorMessageKey, textOrNull(errorMessage)}});
}

void DVTBaseCardReader::readerFatalError(vplatform::Error error) {
    callCardReaderDidReportEvent(DVTReaderEventCodeFatalError,
                                 DVTReaderEventData{{kReaderFatalErrorKey, std::move(error)}});
}

void DVTBaseCardReader::readerConnecting(std::shared_ptr<DVTCardReaderInfo> info) {
    callCardReaderDidReportEvent(DVTReaderEventCodeConnecting,
                                 DVTReaderEventData{{kReaderCardInfoKey, std::move(info)}});
}

// The value under the battery level key is whatever status the driver passes; no conversion or
// range check takes place here.
void DVTBaseCardReader::readerUpdatedBatteryStateWith(std::int64_t batteryStatus) {
    callCardReaderDidReportEvent(DVTReaderEventCodeBatteryUpdated,
                                 DVTReaderEventData{{kReaderBatteryLevelKey, batteryStatus}});
}

void DVTBaseCardReader::readerRequestDisplayMessage(const std::string& message) {
    callCardReaderDidReportEvent(DVTReaderEventCodeDisplayMessageRequested,
                                 DVTReaderEventData{{kMessageDisplayReaderMessage, message}});
}

// This is not an event and has no code: it goes through the delegate's second operation, which is
// checked separately. A delegate may therefore accept events and still not receive this request.
void DVTBaseCardReader::requestTerminalTimeWithDateFormat(const std::string& format,
                                                          const std::string& locale) {
    callCardReaderDidRequestDateFormat(format, locale);
}

void DVTBaseCardReader::callCardReaderDidReportEvent(std::int64_t code,
                                                     const std::optional<DVTReaderEventData>& data) {
    // Locking yields a strong reference that keeps the delegate alive until the call returns, even
    // if its last other owner lets go meanwhile. With the delegate gone, the report is dropped
    // without an error.
    auto delegate = delegate_.lock();
    // The default respondsTo answers false, so a delegate that overrides the handler but not
    // respondsTo receives nothing. A driver must bring its own state up to date before reporting,
    // because the handler runs inside this call.
    if (delegate && delegate->respondsTo(DVTCardReaderDelegate::kDidReportEventSelector)) {
        delegate->cardReaderDidReportEvent(*this, code, data);
    }
}

void DVTBaseCardReader::callCardReaderDidRequestDateFormat(const std::string& format,
                                                           const std::string& locale) {
    auto delegate = delegate_.lock();
    if (delegate && delegate->respondsTo(DVTCardReaderDelegate::kDidRequestDateFormatSelector)) {
        delegate->cardReaderDidRequestDateFormat(*this, format, locale);
    }
}

}  // namespace draviton
