/*
 * Drives card readers through one shared controller. The base class holds the card waits, the EMV
 * dialogue and the handling of device information and errors; the subclasses add how a Bluetooth
 * or an audio connection starts and ends. Calls from the communicator become controller commands,
 * and the controller's delegate callbacks become reader events. The card-wait flags decide
 * together whether a request is sent, held until the reader acknowledges the running wait, or
 * dropped. Drivers are made with create(), which also attaches them to the controller as its
 * delegate.
 */
#include "draviton/reader/dvt_kespa_card_reader.h"

#include <utility>

#include "draviton/common/dvt_error.h"
#include "draviton/common/dvt_logger.h"
#include "draviton/common/dvt_reader_enums.h"
#include "draviton/common/dvt_transaction_enums.h"
#include "draviton/reader/dvt_card_reader_driver_factory.h"
#include "draviton/reader/dvt_kespa_keys.h"
#include "draviton/reader/dvt_kespa_reader_rules.h"
#include "kespa/controller/api/kespa_controller_enums.h"
#include "platform/ble/peripheral.h"
#include "platform/core/log.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/main_queue.h"

namespace draviton {

namespace {

constexpr const char* kKespaDriverLogTag = "DVTBaseKespaCardReader";

// Treats a missing key, a value that is not text and a dictionary that is not an object alike, as
// no value, so callers can pass whatever the controller delivered.
std::optional<std::string> kespaDriverText(const vplatform::Value& dict, const char* key) {
    if (!dict.is_object()) return std::nullopt;
    const auto it = dict.find(key);
    if (it == dict.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

vplatform::Error kespaFatalError(long code) { return dvtError(code, kErrorReaderFatal); }

// The driver classes register themselves when the library loads, as the factory expects of its drivers.
[[maybe_unused]] const bool kKespaDriversRegisteredAtLoad = [] {
    DVTBaseKespaCardReader::registerDrivers();
    return true;
}();

}  // namespace

void DVTBaseKespaCardReader::registerDrivers() {
    auto& factory = DVTCardReaderDriverFactory::shared();
    // Only the lambda is stored here. The shared controller is asked for when a driver is made, so
    // registering at load does not touch it.
    factory.setConstructor(DVTCardReaderDriverKind::R6XX,
                           [](std::int64_t) -> std::shared_ptr<DVTBaseCardReader> {
                               return DVTR6XXCardReader::create(KespaController::sharedController());
                           });
    factory.setConstructor(DVTCardReaderDriverKind::J420,
                           [](std::int64_t) -> std::shared_ptr<DVTBaseCardReader> {
                               return DVTJ420CardReader::create(KespaController::sharedController());
                           });
}

DVTBaseKespaCardReader::DVTBaseKespaCardReader(std::shared_ptr<KespaController> controller,
                                               const char* className)
    : controller_(std::move(controller)), className_(className) {}

// Kept apart from the constructor because a weak reference to the driver exists only once a
// shared_ptr owns it. The controller gets just that weak reference and so does not keep the driver
// alive.
void DVTBaseKespaCardReader::adopt(const std::shared_ptr<DVTBaseKespaCardReader>& reader) {
    reader->controller_->setDelegate(std::weak_ptr<KespaControllerDelegate>(reader));
    reader->controller_->setDebugLogEnabled(false);
}

// The subclass destructor has already run and has closed its link on the same controllerLeftToUs()
// test, so the delegate is cleared last. When the test fails, the controller's delegate is left as
// it is.
DVTBaseKespaCardReader::~DVTBaseKespaCardReader() {
    if (connectionTimer_) connectionTimer_->invalidate();
    if (controllerLeftToUs()) {
        logLine("dealloc", {" - Removing delegate"});
        controller_->setDelegate({});
    } else {
        logLine("dealloc", {" - No delegate set"});
    }
    logLine("dealloc", {" - Dealloc finished"});
}

void DVTBaseKespaCardReader::logLine(std::string_view operation,
                                     std::initializer_list<std::string_view> rest) const {
    auto& logger = DVTLogger::sharedLogger();
    if (!logger.isLogging()) return;
    std::vector<std::string> pieces;
    // The class name comes from the subclass constructor, so a line logged by shared code still
    // names the driver in use, as in "-[DVTJ420CardReader dealloc]".
    pieces.push_back(std::string("-[") + className_ + " " + std::string(operation) + "]");
    for (const auto piece : rest) pieces.emplace_back(piece);
    logger.printLog(pieces);
}

// The queued block holds only a weak reference: work for a driver that is gone by then is dropped,
// and the lock keeps a living one alive until its work returns.
void DVTBaseKespaCardReader::onMainQueue(std::function<void(DVTBaseKespaCardReader&)> work) {
    std::weak_ptr<DVTBaseKespaCardReader> weak = weak_from_this();
    vplatform::MainQueue::shared()->post([weak, work = std::move(work)] {
        if (auto self = weak.lock()) work(*self);
    });
}

// ---- Operations of the communicator ------------------------------------------------------------------

void DVTBaseKespaCardReader::disconnect() {
    // With no wait enabled and waitAcknowledged_ true, nothing counts as outstanding, so neither a
    // held request nor a delayed cancel survives the connection.
    currentCheckCardData_ = Value::object();
    pendingCheckCardData_.reset();
    waitAcknowledged_ = true;
    cancelWhenAcknowledged_ = false;
    amount_.reset();
    previousCheckCardResult_.reset();
    isCardEventsEnabled_ = false;
    const auto mode = controller_->getConnectionMode();
    if (mode == KespaConnectionMode_Bluetooth) {
        controller_->disconnectBT();
    } else if (mode == KespaConnectionMode_Audio) {
        controller_->stopAudio();
    }
    // From here on the controller no longer calls this driver. The delegate goes before the
    // report, so whatever the communicator does in response meets a detached driver.
    controller_->setDelegate({});
    readerDisconnected();
}

// Only records the mode. A wait that is already running keeps its own; the new mode takes effect
// with the next enableCardEvents(true) or quick wait.
void DVTBaseKespaCardReader::updateCardInputMethods(const std::vector<std::int64_t>& methods) {
    currentCheckCardMode_ = kespaCheckCardModeForInputMethods(methods);
}

void DVTBaseKespaCardReader::enableCardEvents(bool enable) {
    // A held request is withdrawn even when no wait is running. The enabled flag drops at once,
    // although the cancel itself may go out later, from onWaitingForCard.
    if (!enable) {
        pendingCheckCardData_.reset();
        if (!isCardEventsEnabled_) return;
        isCardEventsEnabled_ = false;
        // Like a new wait, the cancel waits for the reader to acknowledge the running one.
        if (waitAcknowledged_) {
            controller_->cancelCheckCard();
        } else {
            cancelWhenAcknowledged_ = true;
        }
        return;
    }
    // Forgetting the last result makes the next card count as a new one: an inserted card is then
    // reported through cardInserted() and not taken for one that was left in.
    previousCheckCardResult_.reset();
    // The mode is read now, not when the queued block runs, so a change of input methods in
    // between does not alter this request.
    const Value request{{kKespaCheckCardMode, currentCheckCardMode_},
                        {kKespaCheckCardTimeout, kCheckCardTimeoutSeconds}};
    onMainQueue([request](DVTBaseKespaCardReader& self) { self.enableCardEventsWithDictionary(request); });
}

// Unlike enableCardEvents(true), this keeps previousCheckCardResult_ and starts without a detour
// over the main queue. The kept result is what lets the next one show whether the card is still in
// or has been taken out.
void DVTBaseKespaCardReader::enableQuickCardActions() {
    enableCardEventsWithDictionary(Value{{kKespaCheckCardMode, currentCheckCardMode_},
                                         {kKespaCheckCardTimeout, kQuickCheckCardTimeoutSeconds}});
}

void DVTBaseKespaCardReader::enableCardEventsWithDictionary(const Value& request) {
    // The same wait is running already: a second request would only restart it.
    if (isCardEventsEnabled_ && request == currentCheckCardData_) {
        // Asking again for the running wait also withdraws a different one that was being held, so
        // the latest request wins.
        pendingCheckCardData_.reset();
        return;
    }
    if (isCardEventsEnabled_ && !waitAcknowledged_) {
        // The controller refuses every command until the reader has answered the last one (an illegal
        // state, which ends the connection): this wait goes once the running one is acknowledged.
        pendingCheckCardData_ = request;
        return;
    }
    pendingCheckCardData_.reset();
    cancelWhenAcknowledged_ = false;
    // The state is set before the command goes out; an acknowledgement delivered while checkCard
    // is still running would otherwise be overwritten by the false below.
    isCardEventsEnabled_ = true;
    waitAcknowledged_ = false;
    currentCheckCardData_ = request;
    controller_->checkCard(request);
}

// The reader's acknowledgement of a wait, which releases what was held back. A delayed cancel
// takes precedence over a held request. For example, with wait A unacknowledged, a request for B
// is held; the acknowledgement of A sends B, and waitAcknowledged_ is false again until B is
// acknowledged in turn.
void DVTBaseKespaCardReader::onWaitingForCard(std::uint64_t) {
    waitAcknowledged_ = true;
    if (cancelWhenAcknowledged_) {
        cancelWhenAcknowledged_ = false;
        controller_->cancelCheckCard();
        return;
    }
    if (!pendingCheckCardData_ || !isCardEventsEnabled_) return;
    // Moved to a local first, because the call below takes a reference and resets
    // pendingCheckCardData_, which would destroy a request still stored there.
    const Value request = std::move(*pendingCheckCardData_);
    pendingCheckCardData_.reset();
    enableCardEventsWithDictionary(request);
}

void DVTBaseKespaCardReader::unsupportedInputMethod(std::int64_t method) {
    if (method == DVTCardInputMethodDip || method == DVTCardInputMethodQuickChip) enableQuickCardActions();
}

// After a chip method the short wait is started to learn about the card: its result shows through
// onReturnCheckCardResultCardData whether the card is still in or has been removed. Other methods
// start nothing here.
void DVTBaseKespaCardReader::finishTransactionWithInputMethod(std::int64_t method) {
    if (method == DVTCardInputMethodDip || method == DVTCardInputMethodQuickChip) enableQuickCardActions();
}

// Starts the EMV transaction from a copy of the last card-wait request, so its mode and time-out
// go along with the step time-outs added here. Working on a copy leaves currentCheckCardData_ as
// it was, which enableCardEventsWithDictionary needs for its comparison. The amount is only stored
// now; the reader asks for it later through onRequestSetAmount.
void DVTBaseKespaCardReader::collectCardDataWithInputMethod(std::int64_t, const DVTAmount& amount) {
    amount_ = amount;
    Value request = currentCheckCardData_.is_object() ? currentCheckCardData_ : Value::object();
    request[kKespaSetAmountTimeout] = kEmvStepTimeoutSeconds;
    request[kKespaSelectApplicationTimeout] = kEmvStepTimeoutSeconds;
    request[kKespaOnlineProcessTimeout] = kEmvStepTimeoutSeconds;
    request[kKespaFinalConfirmTimeout] = kEmvStepTimeoutSeconds;
    request[kKespaEmvOption] = 0;  // start without forcing the transaction online
    request[kKespaDisableQuickChip] = true;
    controller_->startEmvWithData(request);
}

void DVTBaseKespaCardReader::setTerminalTime(const std::string& time) { controller_->sendTerminalTime(time); }

// The index is the zero-based position that onRequestSelectApplication gave the application, so it
// refers to the reader's own list.
void DVTBaseKespaCardReader::selectCardAid(const DVTCardAID& aid) {
    controller_->selectApplication(static_cast<std::int32_t>(aid.index));
}

void DVTBaseKespaCardReader::finishProcessingWithTLV(const std::optional<std::string>& tlv) {
    // No answer (an aborted transaction) goes to the reader as an empty one.
    controller_->sendOnlineProcessResult(tlv.value_or(std::string()));
}

// ---- Card waits ------------------------------------------------------------------------------------------

void DVTBaseKespaCardReader::onReturnCheckCardResultCardData(std::uint64_t result, const Value& cardData) {
    isCardEventsEnabled_ = false;
    // The wait ended with its own result; the communicator decides what comes after the card event.
    pendingCheckCardData_.reset();
    waitAcknowledged_ = true;
    cancelWhenAcknowledged_ = false;
    // Copied before the switch, since the branches overwrite the member and enableCardEvents(true)
    // clears it. A card without a readable chip counts as being in as well, so its removal is
    // noticed too.
    const auto previous = previousCheckCardResult_;
    const bool cardWasIn = previous && (*previous == KespaCheckCardResult_InsertedCard ||
                                        *previous == KespaCheckCardResult_NotIccCard);
    switch (result) {
        case KespaCheckCardResult_NoCard:
            if (cardWasIn) {
                // Clears the remembered result and queues a full wait, while the removal is
                // reported directly. A further NoCard then finds no card remembered and counts as
                // a time-out.
                enableCardEvents(true);
                cardRemoved();
                return;
            }
            // No card came within the wait. No new wait starts here; the communicator decides
            // after the time-out report.
            previousCheckCardResult_ = result;
            sensorTimedOut();
            return;
        case KespaCheckCardResult_InsertedCard:
            previousCheckCardResult_ = result;
            if (previous && *previous == KespaCheckCardResult_InsertedCard) {
                enableQuickCardActions();  // the card is still in
            } else {
                cardInserted();
            }
            return;
        case KespaCheckCardResult_NotIccCard:
            previousCheckCardResult_ = result;
            // The quick wait repeats while the card stays in, but the error is reported once: a
            // second NotIccCard in a row finds cardWasIn true and stays silent, as does one that
            // follows InsertedCard.
            enableQuickCardActions();
            if (!cardWasIn) insertErrored();
            return;
        case KespaCheckCardResult_BadSwipe:
            enableCardEvents(true);
            swipeErrored();
            return;
        case KespaCheckCardResult_SwipedCard:
            previousCheckCardResult_ = result;
            swipedCardData(cardData);
            return;
        case KespaCheckCardResult_MagHeadFail:
        case KespaCheckCardResult_UseIccCard:
        case KespaCheckCardResult_ManualPanEntry:
            // These results are remembered but neither reported nor followed by a new wait.
            previousCheckCardResult_ = result;
            return;
        case KespaCheckCardResult_TapCardDetected:
            previousCheckCardResult_ = result;
            cardTapped();
            return;
        default:
            return;
    }
}

// A field that is missing or not text is passed on as no value; only card data that is not an
// object is dropped without a report.
void DVTBaseKespaCardReader::swipedCardData(const Value& cardData) {
    if (!cardData.is_object()) return;
    receivedSwipe(kespaDriverText(cardData, kKespaMaskedPan), kespaDriverText(cardData, kKespaExpiryDate),
                  kespaDriverText(cardData, kKespaCardholderName), kespaTrackDataFromCardData(cardData),
                  kespaDriverText(cardData, kKespaKsn), kespaDriverText(cardData, kKespaServiceCode));
}

// ---- The EMV dialogue ------------------------------------------------------------------------------------

void DVTBaseKespaCardReader::onRequestSetAmount() {
    // Without an amount the request stays unanswered; the reader's own set-amount time-out ends it.
    if (!amount_ || !amount_->decimalValue()) return;
    controller_->setAmountCashbackAmountCurrencyCodeTransactionTypeCurrencyCharacters(
        amount_->decimalValue()->toString(), std::string(kCashbackAmount), std::string(kCurrencyCode),
        kTransactionTypeGoods, Value::array({20, 18, 3}));  // U, S, D
}

// A name that is not text becomes an empty one but keeps its place, so that the index still
// matches the reader's list: "A", 7, "B" gives "A" at 0, an empty name at 1 and "B" at 2. Data
// that is not an array still leads to a selection request, with an empty list.
void DVTBaseKespaCardReader::onRequestSelectApplication(const Value& applications) {
    std::vector<DVTCardAID> aids;
    if (applications.is_array()) {
        std::int64_t index = 0;
        for (const auto& name : applications) {
            aids.push_back({name.is_string() ? name.get<std::string>() : std::string(), index++});
        }
    }
    requestCardAidSelection(std::move(aids));
}

// The format gives twelve digits, year first, and the fixed locale keeps them independent of the
// user's regional settings. The text goes back to the reader through setTerminalTime.
void DVTBaseKespaCardReader::onRequestTerminalTime() {
    requestTerminalTimeWithDateFormat("yyMMddHHmmss", "en_US_POSIX");
}

// The reader now waits for the answer, which finishProcessingWithTLV sends; the online-process
// time-out set when the transaction started limits that wait.
void DVTBaseKespaCardReader::onRequestOnlineProcess(const std::string& tlv) { receivedEmvDataWithTlv(tlv); }

// Confirmed at once, without asking the communicator. Unanswered, the request would hold the
// transaction until the final-confirm time-out.
void DVTBaseKespaCardReader::onRequestFinalConfirm() { controller_->sendFinalConfirmResult(true); }

void DVTBaseKespaCardReader::onReturnBatchData(const std::string& tlv) { requestConfirmationWithTLV(tlv); }

void DVTBaseKespaCardReader::onReturnReversalData(const std::string& tlv) { requestReversalWithTLV(tlv); }

void DVTBaseKespaCardReader::onReturnTransactionResult(std::uint64_t result) { transactionResult(result); }

// Maps the controller's result to one communicator request. Approved and terminated transactions
// carry no message, declined and failed ones do. A removed card, or one that is not a chip card,
// is reported as a removal and not as a finished transaction.
void DVTBaseKespaCardReader::transactionResult(std::uint64_t result) {
    switch (result) {
        case KespaTransactionResult_Approved:
            requestFinishWithResult(DVTTransactionResultApproved, std::nullopt);
            return;
        case KespaTransactionResult_Terminated:
            requestFinishWithResult(DVTTransactionResultAborted, std::nullopt);
            return;
        case KespaTransactionResult_Declined:
            requestFinishWithResult(DVTTransactionResultDeclined,
                                    kespaErrorMessageForTransactionResult(result));
            return;
        case KespaTransactionResult_NotIcc:
        case KespaTransactionResult_IccCardRemoved:
            cardRemoved();
            return;
        case KespaTransactionResult_NoEmvApps:
        case KespaTransactionResult_ApplicationBlocked:  // the card may still be swiped
            insertErroredSwipeOnly();
            return;
        default:
            // This relies on Timeout being the highest result value: a result numbered above it is
            // dropped here without a word to the communicator.
            if (result > KespaTransactionResult_Timeout) return;  // not a result the controller knows
            requestFinishWithResult(DVTTransactionResultErrored,
                                    kespaErrorMessageForTransactionResult(result));
            return;
    }
}

void DVTBaseKespaCardReader::onRequestDisplayText(std::uint64_t text) {
    vplatform::log(vplatform::LogLevel::Debug, kKespaDriverLogTag,
                   "-[DVTBaseKespaCardReader onRequestDisplayText:] - Text: " + std::to_string(text));
    if (text == KespaDisplayText_INSERT_OR_SWIPE_CARD) {  // after a tap: the tap failed
        cardTapErrored();
        return;
    }
    // A display text that the rules give no message for is not shown.
    if (const auto message = kespaDisplayMessageForText(text)) readerRequestDisplayMessage(*message);
}

// ---- The reader itself -----------------------------------------------------------------------------------

void DVTBaseKespaCardReader::onBTReturnScanResults(const Value& found) {
    if (!deviceIdentifier_ || connectRequested_ || !found.is_array()) return;
    for (const auto& entry : found) {
        if (!entry.is_object()) continue;
        const auto identifier = kespaDriverText(entry, "identifier");
        if (!identifier || *identifier != *deviceIdentifier_) continue;
        // One connection per connect: a list still queued behind the stop must not connect it again.
        connectRequested_ = true;
        controller_->stopBTScan();
        controller_->connectBT(std::any(entry));
        return;
    }
}

// An open link is not yet reported as a connected reader; that happens once the device information
// requested here arrives.
void DVTBaseKespaCardReader::onBTConnected(const std::any&) { controller_->getDeviceInfo(); }

void DVTBaseKespaCardReader::onReturnDeviceInfo(const Value& info) { receivedDeviceInfo(info); }

// Completes a connection: works out model, type and battery, writes them into the descriptor given
// to connect and reports the reader connected. It does so for each device information that
// arrives, not just the first.
void DVTBaseKespaCardReader::receivedDeviceInfo(const Value& info) {
    if (DVTLogger::sharedLogger().isLogging())
        logLine("receivedDeviceInfo:", {" - Device Info: ", kespaDeviceInfoForLog(info)});
    const auto identity = kespaReaderIdentity(controller_->getConnectionMode(), info);
    const Value metadata = kespaReaderMetadata(info);

    std::int64_t battery = DVTBatteryStatusUnknown;
    if (const auto percentage = kespaDriverText(info, kKespaBatteryPercentage)) {
        battery = kespaBatteryStatusFromPercentage(*percentage);
    }
    // The flag may come as a boolean or as a number: true and 1 mean charging, while false, 0,
    // null, text or a missing key do not.
    const auto charging = info.is_object() ? info.find(kKespaIsCharging) : info.end();
    const bool isCharging = info.is_object() && charging != info.end() && !charging->is_null() &&
                            ((charging->is_boolean() && charging->get<bool>()) ||
                             (charging->is_number() && charging->get<double>() != 0));
    // Charging outranks the percentage, so a low battery on the charger is stored as plugged in
    // and causes no low-battery event.
    if (isCharging) {
        battery = DVTBatteryStatusPluggedIn;
    } else if (battery == DVTBatteryStatusLow) {
        readerUpdatedBatteryStateWith(DVTBatteryStatusLow);
    }

    // The descriptor is filled before the report, so the communicator sees the final values.
    // Without a descriptor nothing is reported, yet the timer below is still stopped.
    if (cardReader_) {
        cardReader_->setCardReaderType(identity.type);
        cardReader_->setCardReaderModel(identity.model);
        cardReader_->setBatteryStatus(battery);
        cardReader_->setMetadata(metadata);
        readerConnected(cardReader_);
    }
    // The reader has answered, so the connection time-out must not report an error any more.
    if (connectionTimer_) connectionTimer_->invalidate();
    connectionTimer_.reset();
}

void DVTBaseKespaCardReader::onBatteryLow(std::uint64_t status) {
    logLine("onBatteryLow:", {" - Battery Status: ", std::to_string(status)});
    // Both low levels lead to the same event; any other status is only logged.
    if (status == KespaBatteryStatus_Low || status == KespaBatteryStatus_CriticallyLow)
        readerUpdatedBatteryStateWith(DVTBatteryStatusLow);
}

// Sorts controller errors into fatal ones, failed connections or both. A communication error is
// both: the connection error with the descriptor goes first, then the fatal error. A link that
// could not be started is only a connection error, and types not listed are just logged.
void DVTBaseKespaCardReader::onErrorErrorMessage(std::uint64_t errorType, const std::string& message) {
    logLine("onError:errorMessage:", {" - Error Type: ", kespaErrorName(errorType).value_or(""),
                                      ", Error Message: ", message.empty() ? "None" : message});
    switch (errorType) {
        case KespaErrorType_Unknown:
            readerFatalError(kespaFatalError(kErrorCodeReaderFatalUnknown));
            return;
        case KespaErrorType_IllegalStateException:
            readerFatalError(kespaFatalError(kErrorCodeReaderFatalIllegalState));
            return;
        case KespaErrorType_CommError:
            if (controller_->getConnectionMode() == KespaConnectionMode_Audio) controller_->stopAudio();
            readerConnectionErroredWithData(DVTReaderEventData{{kReaderCardInfoKey, cardReader_}});
            readerFatalError(kespaFatalError(kErrorCodeReaderFatalUnknown));
            return;
        case KespaErrorType_DeviceBusy:
            readerFatalError(kespaFatalError(kErrorCodeReaderFatalBusy));
            return;
        case KespaErrorType_CommLinkUninitialized:
        case KespaErrorType_BTFailToStart:
            readerConnectionErroredWithData(DVTReaderEventData{{kReaderCardInfoKey, cardReader_}});
            return;
        default:
            return;
    }
}

// ---- R620 and R650 ---------------------------------------------------------------------------------------

DVTR6XXCardReader::DVTR6XXCardReader(std::shared_ptr<KespaController> controller)
    : DVTBaseKespaCardReader(std::move(controller), "DVTR6XXCardReader") {}

std::shared_ptr<DVTR6XXCardReader> DVTR6XXCardReader::create(std::shared_ptr<KespaController> controller) {
    auto reader = std::make_shared<DVTR6XXCardReader>(std::move(controller));
    adopt(reader);
    return reader;
}

// Runs before the base destructor, so the link is closed while the delegate is still set.
DVTR6XXCardReader::~DVTR6XXCardReader() {
    if (controllerLeftToUs()) controller()->disconnectBT();
}

// The controller connects to entries of its own scan and not to the peripheral object, so only the
// identifier is used to find the reader again. It is stored before the scan starts, because
// onBTReturnScanResults ignores lists without it. Clearing connectRequested_ allows one connection
// for this call. A device of another kind is ignored, without a connecting report.
void DVTR6XXCardReader::connect(DVTReaderDevice device, std::shared_ptr<DVTCardReaderInfo> info) {
    // Only a Bluetooth LE peripheral is a device this driver can reach.
    auto peripheral = readerDeviceAs<vplatform::ble::Peripheral>(device);
    if (!peripheral) return;
    readerConnecting(info);
    deviceIdentifier_ = peripheral->identifier().UUIDString();
    connectRequested_ = false;
    device_ = std::move(peripheral);
    cardReader_ = std::move(info);
    controller()->startBTScanScanTimeout(std::nullopt, kScanTimeoutSeconds);
}

void DVTR6XXCardReader::disconnect() {
    // Closes the link whatever mode the controller reports; the base class does so only in
    // Bluetooth mode.
    controller()->disconnectBT();
    DVTBaseKespaCardReader::disconnect();
}

// ---- J420 ------------------------------------------------------------------------------------------------

DVTJ420CardReader::DVTJ420CardReader(std::shared_ptr<KespaController> controller)
    : DVTBaseKespaCardReader(std::move(controller), "DVTJ420CardReader") {}

std::shared_ptr<DVTJ420CardReader> DVTJ420CardReader::create(std::shared_ptr<KespaController> controller) {
    auto reader = std::make_shared<DVTJ420CardReader>(std::move(controller));
    adopt(reader);
    return reader;
}

DVTJ420CardReader::~DVTJ420CardReader() {
    if (controllerLeftToUs()) controller()->stopAudio();
}

// There is nothing to scan for on the audio link, so the request for device information doubles as
// the test for a reader: an answer connects it, and silence ends in timerFired. The timer is armed
// before the commands go out, so that an early answer finds it and can stop it.
void DVTJ420CardReader::connect(DVTReaderDevice, std::shared_ptr<DVTCardReaderInfo> info) {
    readerConnecting(info);
    cardReader_ = std::move(info);
    logLine("connect:withCardReaderInfo:");
    if (connectionTimer_) connectionTimer_->invalidate();
    std::weak_ptr<DVTBaseKespaCardReader> weak = weak_from_this();
    connectionTimer_ = vplatform::MainQueue::shared()->scheduleTimer(
        vplatform::secondsToDuration(kConnectionTimeoutSeconds), false, [weak](vplatform::Timer& timer) {
            auto self = std::static_pointer_cast<DVTJ420CardReader>(weak.lock());
            // Ignores a firing of a timer that a later connect has replaced or an answer has
            // cleared; only the current one may report a time-out.
            if (!self || self->connectionTimer_.get() != &timer) return;
            self->timerFired();
        });
    controller()->startAudio();
    controller()->getDeviceInfo();
}

void DVTJ420CardReader::timerFired() {
    connectionTimer_.reset();
    // The audio link is left running: the reader may still answer, and a later device information
    // still reports it connected.
    readerConnectionErroredWithData(DVTReaderEventData{{kReaderCardInfoKey, cardReader_}});
}

void DVTJ420CardReader::disconnect() {
    // Stopped first, so that a disconnect while connecting is not followed by a connection error
    // from the timer.
    if (connectionTimer_) connectionTimer_->invalidate();
    connectionTimer_.reset();
    controller()->stopAudio();
    readerDisconnected();
}

}  // namespace draviton
