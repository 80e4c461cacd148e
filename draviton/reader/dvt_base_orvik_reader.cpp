/*
 * Drives a card reader through a shared OrvikManager and turns its answers into the base class's
 * reports. Connecting is a chain of requests, where the answer to one sends the next and the last
 * raises the connected event. A contact transaction is an abort, then a start, then a continue
 * when the host must decide, while a contactless one begins with its own start; their answers meet
 * in one routine that reports the outcome. Connection steps and transaction commands share a
 * single wait with a serial number and a timer, so a late answer is ignored and a missing one ends
 * the operation. Display, clock and card event commands sent outside these chains are not waited
 * for.
 */
#include "draviton/reader/dvt_base_orvik_reader.h"

#include <algorithm>
#include <array>
#include <sstream>
#include <utility>

#include "draviton/common/dvt_logger.h"
#include "draviton/common/dvt_reader_enums.h"
#include "draviton/common/dvt_transaction_enums.h"
#include "draviton/core/dvt_message.h"
#include "draviton/reader/dvt_card_reader_driver_factory.h"
#include "draviton/reader/dvt_device_reader_info.h"
#include "draviton/reader/dvt_orvik_template.h"
#include "lumeko/mpi_binary_util.h"
#include "platform/accessory/accessory_manager.h"
#include "platform/core/hex.h"
#include "platform/runtime/main_queue.h"

namespace draviton {

namespace {

// The reader's display: four lines of 21 characters.
constexpr std::size_t kOrvikDisplayWidth = 21;
// Texts of 22 up to this many characters are split over four lines; longer ones go to the reader
// as they are.
constexpr std::size_t kOrvikDisplayFourLineLimit = 83;
// What the reader is told about the money: a purchase (type 0) in US dollars (840).
constexpr std::uint8_t kOrvikTransactionType = 0;
constexpr unsigned long kOrvikCurrencyCode = 840;

// The pieces are views, often into temporaries such as a std::to_string result, and those live
// only until the statement with the call ends.
void orvikLog(std::initializer_list<std::string_view> pieces) {
    auto& logger = DVTLogger::sharedLogger();
    if (logger.isLogging()) logger.printLog(pieces);
}

// What a status word does to the transaction.
enum class OrvikSwAction { Errored, CardRemoved, InsertErrored, InsertErroredFallback, Aborted };

// A row with the Errored action must have a message, because processResponseError builds a string
// from it and a null pointer is not valid there. The other actions do not read it.
struct OrvikSwRow {
    const char* sw;
    OrvikSwAction action;
    const char* message;  // of an Errored result
};

// The array size must match the number of rows. A larger size would add rows with a null status
// word, and comparing a string with a null pointer is undefined.
constexpr std::array<OrvikSwRow, 11> kOrvikSwRows = {{
    {kOrvikSwInvalidCommandApdu, OrvikSwAction::Errored, kErrorInvalidData},
    {kOrvikSwTerminalNotReady, OrvikSwAction::Errored, kErrorInvalidData},
    {kOrvikSwNoSmartcard, OrvikSwAction::CardRemoved, nullptr},
    {kOrvikSwInvalidCardNoFallback, OrvikSwAction::Errored, kErrorCardBlocked},
    {kOrvikSwCommandNotAllowed, OrvikSwAction::InsertErrored, nullptr},
    {kOrvikSwDataMissing, OrvikSwAction::InsertErrored, nullptr},
    {kOrvikSwUnsupportedCardFallbackOk, OrvikSwAction::InsertErroredFallback, nullptr},
    {kOrvikSwMissingFile, OrvikSwAction::InsertErrored, nullptr},
    {kOrvikSwIccReadError, OrvikSwAction::InsertErrored, nullptr},
    {kOrvikSwInvalidPublicKey, OrvikSwAction::Errored, kErrorInvalidData},
    {kOrvikSwUserCancelled, OrvikSwAction::Aborted, nullptr},
}};

// The driver class registers itself when the library loads, as the factory expects of its drivers.
[[maybe_unused]] const bool orvikRegisteredAtLoad = [] {
    DVTBaseOrvikReader::registerDriver();
    return true;
}();

}  // namespace

// The delegate is set here and not in the constructor, because a weak reference to the driver
// exists only once a shared_ptr owns it. As the manager is a shared instance, a newly created
// driver takes the delegate's place from an earlier one.
std::shared_ptr<DVTBaseOrvikReader> DVTBaseOrvikReader::create() {
    std::shared_ptr<DVTBaseOrvikReader> reader(new DVTBaseOrvikReader());
    reader->manager_->setDelegate(reader);
    return reader;
}

// The factory's number argument is ignored; each call of the stored function builds a new driver.
void DVTBaseOrvikReader::registerDriver() {
    DVTCardReaderDriverFactory::shared().setConstructor(
        DVTCardReaderDriverKind::Orvik,
        [](std::int64_t) -> std::shared_ptr<DVTBaseCardReader> { return create(); });
}

// Timers run on the run loop of the thread that creates the driver, or on the main queue if that
// thread has none.
DVTBaseOrvikReader::DVTBaseOrvikReader() : manager_(OrvikManager::sharedInstance()) {
    vplatform::RunLoop* current = vplatform::RunLoop::current();
    runLoop_ = current ? current->shared_from_this() : vplatform::MainQueue::shared();
}

DVTBaseOrvikReader::~DVTBaseOrvikReader() {
    if (waitTimer_) waitTimer_->invalidate();
    // Our own weak reference has expired by now, so an empty delegate is this driver; a live one is a
    // newer driver's.
    if (!manager_->delegate()) manager_->setDelegate({});
}

// Wraps a completion so that it runs only if the driver still exists, and keeps the driver alive
// while it runs. The manager may hold the wrapper for long without extending the driver's life.
// The type_identity_t stops deduction from the argument, so callers name the argument types and
// can pass a plain lambda. It needs an owning shared_ptr and so does not work in the constructor.
template <typename... Args>
std::function<void(Args...)> DVTBaseOrvikReader::whileAlive(
    std::type_identity_t<std::function<void(DVTBaseOrvikReader&, Args...)>> work) {
    std::weak_ptr<DVTBaseOrvikReader> weak = weak_from_this();
    return [weak, work = std::move(work)](Args... args) {
        if (auto self = weak.lock()) work(*self, std::forward<Args>(args)...);
    };
}

// ---- Waiting for the reader ---------------------------------------------------------------------

std::uint64_t DVTBaseOrvikReader::beginWait(Waiting what, vplatform::Duration limit) {
    // There is one wait at a time: beginning another silently replaces the one before, timer
    // included.
    if (waitTimer_) waitTimer_->invalidate();
    waiting_ = what;
    // The new serial makes answers to earlier requests stale. If an abort waits under 5 and a
    // start then waits under 6, an abort answer arriving late brings 5 and endWait refuses it.
    const std::uint64_t serial = ++waitSerial_;
    std::weak_ptr<DVTBaseOrvikReader> weak = weak_from_this();
    // The timer carries the serial too, so a firing that was already on its way when the wait
    // changed is recognised as old.
    waitTimer_ = runLoop_->scheduleTimer(limit, false, [weak, serial](vplatform::Timer&) {
        if (auto self = weak.lock()) self->waitTimedOut(serial);
    });
    return serial;
}

// Claims an answer, and a completion that gets false must return without touching anything. The
// serial stays the same on success, so it is the second test that rejects a repeated answer to the
// same request.
bool DVTBaseOrvikReader::endWait(std::uint64_t serial) {
    if (serial != waitSerial_ || waiting_ == Waiting::Nothing) return false;
    waiting_ = Waiting::Nothing;
    if (waitTimer_) waitTimer_->invalidate();
    waitTimer_.reset();
    return true;
}

// Gives up the wait without an answer. Counting the serial up also disowns the request that is
// still out, whatever is awaited next.
void DVTBaseOrvikReader::abandonWait() {
    ++waitSerial_;
    waiting_ = Waiting::Nothing;
    if (waitTimer_) waitTimer_->invalidate();
    waitTimer_.reset();
}

void DVTBaseOrvikReader::waitTimedOut(std::uint64_t serial) {
    if (serial != waitSerial_ || waiting_ == Waiting::Nothing) return;
    // The kind is copied first, because abandonWait resets it and the choice below depends on it.
    const Waiting what = waiting_;
    abandonWait();
    orvikLog({"-[DVTBaseOrvikReader waitTimedOut]", " - Reader did not answer"});
    // A silent connection step fails the connection. The other kinds, Abort, Start and Proceed,
    // belong to a transaction and end it as errored.
    if (what == Waiting::ConnectionStep) {
        failConnection();
        return;
    }
    // The state is cleared and the session reopened before the report, since the delegate runs
    // inside it and may start something new at once.
    isBusy_ = false;
    resynchronise();
    requestFinishWithResult(DVTTransactionResultErrored, std::string(kErrorReaderTimedOut));
}

// Closing and reopening the session drops the exchange that went unanswered. The accessory is kept
// for this purpose; without one the session stays closed. A failed reopening is only logged, and
// the caller still reports its result.
void DVTBaseOrvikReader::resynchronise() {
    manager_->closeSession();
    if (!accessory_) return;
    if (!manager_->openSessionProtocolNames(accessory_, accessory_->protocolStrings())) {
        orvikLog({"-[DVTBaseOrvikReader resynchronise]", " - Session not reopened"});
    }
}

// ---- Connecting --------------------------------------------------------------------------------

void DVTBaseOrvikReader::connect(DVTReaderDevice device, std::shared_ptr<DVTCardReaderInfo> info) {
    abandonWait();
    // The connecting event goes out before any check, so a failed attempt shows the delegate
    // connecting first and the error after it.
    readerConnecting(info);
    // Only an accessory the system still lists as connected can be opened.
    accessory_.reset();
    // A device of another kind, or none, gives null here and ends in the error below. The match is
    // by object identity, not by name or serial number.
    if (const auto wanted = readerDeviceAs<vplatform::accessory::Accessory>(device)) {
        for (const auto& accessory :
             vplatform::accessory::AccessoryManager::sharedAccessoryManager().connectedAccessories()) {
            if (accessory == wanted) accessory_ = accessory;
        }
    }
    // No reader info goes with this error, because cardReader_ has not yet been set for this
    // attempt.
    if (!accessory_) {
        readerConnectionErroredWithData(std::nullopt);
        return;
    }
    cardReader_ = DVTAnvilHelper::cardReaderInfo(*accessory_);
    // The info comes from the accessory if possible, then from the caller, then from an empty
    // object. The later steps use cardReader_ without a check, so it must not be null from here
    // on.
    if (!cardReader_) cardReader_ = info ? info : std::make_shared<DVTCardReaderInfo>();
    if (!manager_->openSessionProtocolNames(accessory_, accessory_->protocolStrings())) {
        readerConnectionErroredWithData(DVTReaderEventData{{kReaderCardInfoKey, cardReader_}});
        return;
    }
    connectBatteryStatus();
}

// First of five steps: battery, clock, software info, configuration, log. Each begins its wait
// before it sends, so the serial is already valid if the answer arrives during the call. Each has
// its own full time limit, so the whole chain may take up to five times that limit.
void DVTBaseOrvikReader::connectBatteryStatus() {
    const auto serial = beginWait(Waiting::ConnectionStep, timeouts_.connectionStep);
    manager_->batteryStatusCompletion(
        false,
        whileAlive<unsigned long, unsigned long>(
            [serial](DVTBaseOrvikReader& self, unsigned long charging, unsigned long percentage) {
                // An answer after a timeout, a disconnect or a new connect must not move the chain
                // on, or two chains would run at once.
                if (!self.endWait(serial)) return;
                self.cardReader_->setBatteryStatus(batteryStatusWithOrvikBatteryData(charging, percentage));
                self.connectSetSystemClock();
            }));
}

void DVTBaseOrvikReader::connectSetSystemClock() {
    const auto serial = beginWait(Waiting::ConnectionStep, timeouts_.connectionStep);
    manager_->setSystemClockCompletion(
        vplatform::wallClockNow(), whileAlive<bool>([serial](DVTBaseOrvikReader& self, bool success) {
            if (!self.endWait(serial)) return;
            // A clock that could not be set does not stop the connection.
            if (!success) {
                orvikLog({"-[DVTBaseOrvikReader connectSetSystemClock]", " - Failed"});
            }
            self.connectSoftwareInfo();
        }));
}

void DVTBaseOrvikReader::connectSoftwareInfo() {
    const auto serial = beginWait(Waiting::ConnectionStep, timeouts_.connectionStep);
    manager_->getSoftwareInfoWithCompletion(whileAlive<std::optional<SoftwareInfo>>(
        [serial](DVTBaseOrvikReader& self, std::optional<SoftwareInfo> info) {
            if (!self.endWait(serial)) return;
            // Without software info the metadata stays as it was and the chain goes on.
            if (info) {
                vplatform::Value metadata = self.cardReader_->metadata().is_object()
                                                ? self.cardReader_->metadata()
                                                : vplatform::Value::object();
                const std::pair<const char*, const std::optional<std::string>*> entries[] = {
                    {kReaderSerialNumber, &info->serialNumber},
                    {kOrvikOsVersion, &info->OSVersion},
                    {kOrvikOsType, &info->OSType},
                    {kOrvikMpiVersion, &info->MPIVersion},
                };
                // A value the reader did not give is erased, so that an entry from an earlier
                // connection does not pass for a current one. Keys outside this table are left
                // alone.
                for (const auto& [key, value] : entries) {
                    if (*value) {
                        metadata[key] = **value;
                    } else {
                        metadata.erase(key);
                    }
                }
                self.cardReader_->setMetadata(std::move(metadata));
            }
            self.connectConfiguration();
        }));
}

void DVTBaseOrvikReader::connectConfiguration() {
    const auto serial = beginWait(Waiting::ConnectionStep, timeouts_.connectionStep);
    // The configuration itself is not used; the step just holds the chain until the answer
    // arrives.
    manager_->getConfigurationWithCompletion(whileAlive<std::optional<vplatform::Value>>(
        [serial](DVTBaseOrvikReader& self, std::optional<vplatform::Value>) {
            if (!self.endWait(serial)) return;
            self.connectDownloadLog();
        }));
}

void DVTBaseOrvikReader::connectDownloadLog() {
    const auto serial = beginWait(Waiting::ConnectionStep, timeouts_.connectionStep);
    // The request sent here deletes the reader's log. Success or failure, the reader then counts
    // as connected, and this is the one place where the connected event is raised.
    manager_->deleteLogWithCompletion(whileAlive<bool>([serial](DVTBaseOrvikReader& self, bool success) {
        if (!self.endWait(serial)) return;
        if (!success) orvikLog({"-[DVTBaseOrvikReader connectDownloadLog]", " - Failed"});
        self.readerConnected(self.cardReader_);
    }));
}

// Reached when a connection step times out. The session is closed before the report, so a new
// attempt made from the delegate starts without an open session. cardReader_ is set by then, since
// connect fills it before the first step.
void DVTBaseOrvikReader::failConnection() {
    manager_->closeSession();
    readerConnectionErroredWithData(DVTReaderEventData{{kReaderCardInfoKey, cardReader_}});
}

std::int64_t DVTBaseOrvikReader::batteryStatusWithOrvikBatteryData(unsigned long charging,
                                                                   unsigned long percentage) {
    // The value 0xFF is tested before the general non-zero case, which would otherwise take it for
    // plugged in. Charging 1 with 5 percent gives plugged in, 0 with 21 gives nominal, and 0 with
    // 20 gives low.
    if (charging == 0xFF) return DVTBatteryStatusLow;
    if (charging != 0) return DVTBatteryStatusPluggedIn;
    return percentage > 20 ? DVTBatteryStatusNominal : DVTBatteryStatusLow;
}

void DVTBaseOrvikReader::disconnect() {
    // The wait goes first, so an answer still under way can neither continue a connection nor
    // finish a transaction after the disconnect is reported.
    abandonWait();
    isBusy_ = false;
    manager_->closeSession();
    manager_->setDelegate({});
    readerDisconnected();
}

// ---- Card events -------------------------------------------------------------------------------

void DVTBaseOrvikReader::enableCardEvents(bool enable) {
    // The argument switches the card status and tracks 1 and 2 together, while ATR and track 3
    // stay off. The completion does not use the driver, so it needs no whileAlive, and nothing
    // waits for it.
    manager_->cardStatusEnableAtrEnableTrack1EnableTrack2EnableTrack3Completion(
        enable, false, enable, enable, false, [](bool success) {
            if (!success) orvikLog({"-[DVTBaseOrvikReader enableCardEvents:]", " - Failed"});
        });
}

// Card events are turned on again for the two chip methods; for other methods nothing is sent.
void DVTBaseOrvikReader::unsupportedInputMethod(std::int64_t method) {
    if (method == DVTCardInputMethodDip || method == DVTCardInputMethodQuickChip) enableCardEvents(true);
}

void DVTBaseOrvikReader::finishTransactionWithInputMethod(std::int64_t method) {
    if (method == DVTCardInputMethodDip || method == DVTCardInputMethodQuickChip) enableCardEvents(true);
}

bool DVTBaseOrvikReader::validSwipeCardData(const CardData& cardData) {
    // A missing status counts as a default CardStatus. A swipe needs at least 30 characters of
    // SRED data and one of tracks 1 and 2, so 29 characters fail even with both tracks there.
    const CardStatus status = cardData.cardStatus.value_or(CardStatus{});
    return cardData.sredData && cardData.sredData->size() >= 30 &&
           (status.isTrack1DataAvailable || status.isTrack2DataAvailable);
}

void DVTBaseOrvikReader::orvikManagerCardStatusChange(OrvikManager&, const CardData& cardData) {
    const CardStatus status = cardData.cardStatus.value_or(CardStatus{});
    // A card in the slot is looked at first, so swipe data in the same status is not reported.
    if (status.isCardPresent) {
        const std::int64_t event =
            status.isEMVCompatible ? DVTReaderEventCodeCardInserted : DVTReaderEventCodeInsertErrored;
        // The reader may repeat a status. Present, present, empty, empty with a chip card gives
        // one inserted and one removed event.
        if (lastReaderEvent_ == event) return;
        // Stored before the report, because the delegate runs inside it and a further status could
        // arrive meanwhile.
        lastReaderEvent_ = event;
        if (event == DVTReaderEventCodeCardInserted) {
            cardInserted();
        } else {
            insertErrored();
        }
        return;
    }
    // Swipes are not compared with the last event, so two in a row are both reported.
    if (status.isMSRDataAvailable) {
        if (!validSwipeCardData(cardData)) {
            lastReaderEvent_ = DVTReaderEventCodeSwipeErrored;
            swipeErrored();
            return;
        }
        lastReaderEvent_ = DVTReaderEventCodeCardSwiped;
        const auto& track2 = cardData.track2Data;
        std::optional<std::string> serviceCode;
        if (track2 && track2->serviceCode) serviceCode = track2->serviceCode->stringValue();
        // The card number, expiry date and service code come from track 2. A swipe with track 1
        // alone is still valid and is reported with these absent, while the encrypted data and its
        // KSN go along as given. The cardholder name is not supplied.
        receivedSwipe(track2 ? track2->PAN : std::nullopt, track2 ? track2->expirationDate : std::nullopt,
                      std::nullopt, cardData.sredData, cardData.sredKSN, serviceCode);
        return;
    }
    // An empty status means removal only if the last event was an insertion, good or bad. After a
    // swipe it reports nothing. Storing the removal lets the next insertion through the repeat
    // check.
    if (lastReaderEvent_ == DVTReaderEventCodeCardInserted ||
        lastReaderEvent_ == DVTReaderEventCodeInsertErrored) {
        lastReaderEvent_ = DVTReaderEventCodeCardRemoved;
        cardRemoved();
    }
}

void DVTBaseOrvikReader::orvikManagerAccessoryDidDisconnect(OrvikManager&,
                                                            const std::shared_ptr<Accessory>&) {
    orvikLog({"-[DVTBaseOrvikReader orvikManager:accessoryDidDisconnect:]"});
    // Wait and busy state are cleared before the report, so no timeout follows for an operation
    // that the lost accessory cut short.
    abandonWait();
    isBusy_ = false;
    readerDisconnected();
}

// This notice and the ones below it, up to the transactions, are logged and change no state.
void DVTBaseOrvikReader::orvikManagerKeyPressed(OrvikManager&, unsigned long keyCode) {
    orvikLog({"-[DVTBaseOrvikReader orvikManager:keyPressed:]", " - Key Code: ", std::to_string(keyCode)});
}

void DVTBaseOrvikReader::orvikManagerDeviceStatusChangeText(OrvikManager&, unsigned long status,
                                                            const std::optional<std::string>& text) {
    orvikLog({"-[DVTBaseOrvikReader orvikManager:deviceStatusChange:text:]",
              " - Device Status: ", std::to_string(status), " - Status Text: ", text.value_or("(null)")});
}

// The battery status kept in cardReader_ comes from the connection step, not from here.
void DVTBaseOrvikReader::orvikManagerBatteryStatusChange(OrvikManager&, unsigned long status) {
    orvikLog({"-[DVTBaseOrvikReader orvikManager:batteryStatusChange:]",
              " - Battery Data: ", std::to_string(status)});
}

void DVTBaseOrvikReader::orvikManagerBarCodeScan(OrvikManager&, const std::string& barCode) {
    orvikLog({"-[DVTBaseOrvikReader orvikManager:barCodeScan:]", " - Bar Code: ", barCode});
}

void DVTBaseOrvikReader::orvikManagerPrinterM12status(OrvikManager&, unsigned long status) {
    orvikLog({"-[DVTBaseOrvikReader orvikManager:printerM12status:]",
              " - Printer Status: ", std::to_string(status)});
}

// ---- Transactions ------------------------------------------------------------------------------

unsigned long long DVTBaseOrvikReader::minorUnits(const DVTAmount& amount) {
    const auto& value = amount.decimalValue();
    // An absent, NaN or negative amount becomes 0.
    if (!value || value->isNaN() || value->isNegative()) return 0;
    // Fractions of a cent are cut off, not rounded: 12.349 becomes 1234.9 and then 1234. A value
    // that does not fit into 64 bits gives nothing and so 0.
    const auto cents =
        value->scaledByPowerOfTen(2).rounded(0, DecimalNumber::Rounding::TowardZero).int64Value();
    return cents ? static_cast<unsigned long long>(*cents) : 0;
}

void DVTBaseOrvikReader::collectCardDataWithInputMethod(std::int64_t method, const DVTAmount& amount) {
    // From here until a start is answered or the operation ends, displayMessage treats the reader
    // as occupied.
    isBusy_ = true;
    amount_ = amount;
    // For a tap only the amount and the busy state are recorded. A later request to show the dip
    // message uses that amount to start a contact transaction.
    if (method == DVTCardInputMethodTap) return;
    if (method == DVTCardInputMethodUnknown) {
        processContactlessTransaction();
        return;
    }
    abortThenProcessContactTransaction();
}

// The optional work runs between the answer to the abort and the start. It is for commands that
// must reach the reader while no transaction is running.
void DVTBaseOrvikReader::abortThenProcessContactTransaction(std::function<void(DVTBaseOrvikReader&)> before) {
    // The abort supersedes whatever transaction command is outstanding: its answer, when it comes, is
    // an answer to a transaction the driver gave up.
    const auto serial = beginWait(Waiting::Abort, timeouts_.abort);
    manager_->abortTransactionWithCompletion(
        whileAlive<bool>([serial, before = std::move(before)](DVTBaseOrvikReader& self, bool) {
            // Whether the abort succeeded is not looked at, since there may have been nothing to
            // abort; the start follows in both cases.
            if (!self.endWait(serial)) return;
            if (before) before(self);
            self.processContactTransaction();
        }));
}

void DVTBaseOrvikReader::processContactTransaction() {
    // The wait has its own kind and limit, and it replaces the abort's. With no amount stored, 0
    // is sent.
    const auto serial = beginWait(Waiting::Start, timeouts_.start);
    manager_->startTransactionWithTypeAmountCurrencyCodeCompletion(
        kOrvikTransactionType, amount_ ? minorUnits(*amount_) : 0, kOrvikCurrencyCode,
        whileAlive<OrvikManager&, const MPIResponsePtr&>(
            [serial](DVTBaseOrvikReader& self, OrvikManager&, const MPIResponsePtr& response) {
                if (!self.endWait(serial)) return;
                // Cleared before the answer is processed, so a message the delegate shows from
                // within the report goes straight to the reader.
                self.isBusy_ = false;
                self.processTransactionResponse(*response);
            }));
}

void DVTBaseOrvikReader::processContactlessTransaction() {
    const auto serial = beginWait(Waiting::Start, timeouts_.start);
    manager_->startContactlessTransactionWithTypeAmountCurrencyCodeCompletion(
        kOrvikTransactionType, amount_ ? minorUnits(*amount_) : 0, kOrvikCurrencyCode,
        whileAlive<OrvikManager&, const MPIResponsePtr&>(
            [serial](DVTBaseOrvikReader& self, OrvikManager&, const MPIResponsePtr& response) {
                if (!self.endWait(serial)) return;
                self.isBusy_ = false;
                // The tap is reported before the outcome, so the delegate learns of the card
                // first. A failed answer reports no tap, only what its status word means.
                if (response->isSuccess()) self.cardTapped();
                self.processTransactionResponse(*response);
            }));
}

void DVTBaseOrvikReader::processTransactionResponse(const MPIResponseData& response) {
    if (!response.isSuccess() || response.tlv().empty()) {
        // A failed answer ends the transaction by its status word; a success that carries nothing
        // leaves nothing for the transaction to wait for.
        if (response.isSuccess()) {
            requestFinishWithResult(DVTTransactionResultErrored, std::string(kErrorInvalidData));
            return;
        }
        processResponseError(response.sw());
        return;
    }
    // Only the first object of the answer is read; its type decides how the transaction goes on.
    const DVTOrvikTemplate answer(response.tlv().front());
    const std::uint64_t type = answer.templateType();
    const bool result = type == DVTOrvikTemplate::kTemplateApproved ||
                        type == DVTOrvikTemplate::kTemplateOnline ||
                        type == DVTOrvikTemplate::kTemplateDeclined;
    // An online template without data is refused as well, because the host would have nothing to
    // decide on. An approved or declined one may be empty.
    if (!result || !answer.isWellFormed() ||
        (type == DVTOrvikTemplate::kTemplateOnline && answer.templateTlv().empty())) {
        orvikLog({"-[DVTBaseOrvikReader processTransactionResponse:]",
                  " - Unusable template: ", MPIBinaryUtil::hexStringWithInt(type)});
        requestFinishWithResult(DVTTransactionResultErrored, std::string(kErrorInvalidData));
        return;
    }
    switch (type) {
        case DVTOrvikTemplate::kTemplateDeclined:
            // The reversal data goes out before the finish request, which ends the transaction.
            requestReversalWithTLV(answer.templateTlv());
            requestFinishWithResult(DVTTransactionResultDeclined, std::nullopt);
            return;
        case DVTOrvikTemplate::kTemplateOnline:
            // No finish is requested here. The transaction stays open until
            // finishProcessingWithTLV brings the host's answer, and the reader's reply to that
            // comes back into this method.
            receivedEmvDataWithTlv(answer.templateTlv());
            return;
        // Only the approved type can get here, as the check above turned away the rest. The
        // confirmation carries a fixed approval text, not the card's data.
        default:
            requestConfirmationWithTLV(kTlvApproved);
            requestFinishWithResult(DVTTransactionResultApproved, std::nullopt);
            return;
    }
}

void DVTBaseOrvikReader::processResponseError(const std::string& sw) {
    orvikLog({"-[DVTBaseOrvikReader processResponseError:]", " - Status Word: ", sw});
    // The comparison is on the text, so a status word must be written exactly as in the table,
    // letter case included.
    const auto row = std::find_if(kOrvikSwRows.begin(), kOrvikSwRows.end(),
                                  [&sw](const OrvikSwRow& r) { return sw == r.sw; });
    if (row == kOrvikSwRows.end()) {
        // The reader's transaction is over and nothing more will come: the status word ends it.
        requestFinishWithResult(DVTTransactionResultErrored, std::string(kErrorReaderStatusWord) + " " + sw);
        return;
    }
    // The card removed and insert error actions report a card event and request no finish; the
    // receiver decides what follows.
    switch (row->action) {
        case OrvikSwAction::Errored:
            requestFinishWithResult(DVTTransactionResultErrored, std::string(row->message));
            return;
        case OrvikSwAction::CardRemoved:
            cardRemoved();
            return;
        case OrvikSwAction::InsertErrored:
            insertErrored();
            return;
        case OrvikSwAction::InsertErroredFallback:
            insertErroredWithFallback();
            return;
        case OrvikSwAction::Aborted:
            requestFinishWithResult(DVTTransactionResultAborted, std::nullopt);
            return;
    }
}

void DVTBaseOrvikReader::finishProcessingWithTLV(const std::optional<std::string>& tlv) {
    continueTransactionWithTlv(tlv);
}

void DVTBaseOrvikReader::continueTransactionWithTlv(const std::optional<std::string>& tlv) {
    // The list stays empty when there is no answer or it is not hex, and the reader then gets an
    // empty template. As an example, 8A025A33 decodes to the bytes 8A, 02, 5A and 33: one entry
    // with tag 8A and the two-byte value Z3.
    MPITLVArray entries;
    if (tlv) {
        // The host's answer comes from the server: text that is not hex counts as no answer.
        if (const auto bytes = vplatform::hex::decode(*tlv)) {
            entries = MPITLVParser::decodeWithBytes(*bytes);
        } else {
            orvikLog({"-[DVTBaseOrvikReader continueTransactionWithTlv:]", " - Not hex"});
        }
    }
    // The reader is sent a template with tag E0 even when it has no entries, so the open
    // transaction receives a command in either case.
    const auto data = MPITLVObject::initWIthTagConstruct(0xE0, std::move(entries));
    const auto serial = beginWait(Waiting::Proceed, timeouts_.proceed);
    manager_->continueTransactionCompletion(
        data, whileAlive<OrvikManager&, const MPIResponsePtr&>(
                  [serial](DVTBaseOrvikReader& self, OrvikManager&, const MPIResponsePtr& response) {
                      if (!self.endWait(serial)) return;
                      // The reply may again be any template, so it goes the same way as the reply
                      // to a start.
                      self.processTransactionResponse(*response);
                  }));
}

// The given text is not used; the reader gets the current wall-clock time, the same as during
// connecting.
void DVTBaseOrvikReader::setTerminalTime(const std::string&) {
    manager_->setSystemClockCompletion(vplatform::wallClockNow(), [](bool success) {
        if (!success) orvikLog({"-[DVTBaseOrvikReader setTerminalTime:]", " - Failed"});
    });
}

// ---- Display -----------------------------------------------------------------------------------

void DVTBaseOrvikReader::displayMessage(const std::string& message) {
    // An idle reader shows the text directly. A busy one acts on the dip message alone: the
    // running command is aborted, the text is shown and a contact transaction starts. Other
    // messages are dropped while it is busy.
    if (!isBusy_) {
        displayTextOnReader(message);
        return;
    }
    if (message != kMessageDisplayDipCard) return;
    abortThenProcessContactTransaction(
        [message](DVTBaseOrvikReader& self) { self.displayTextOnReader(message); });
}

void DVTBaseOrvikReader::displayTextOnReader(const std::string& text) {
    // No completion is passed, so a failed display goes unnoticed and no wait is disturbed.
    manager_->displayTextCompletion(displayTextForReader(text), nullptr);
}

std::string DVTBaseOrvikReader::displayTextForReader(const std::string& text) {
    const std::size_t n = text.size();
    // Up to 20 characters go centred on the third line: Hello gets two line breaks and (21 - 5) /
    // 2 = 8 spaces before it. Exactly 21 fill a line and need no change. Lengths are in bytes, so
    // a character outside ASCII counts more than once.
    if (n <= kOrvikDisplayWidth - 1) return "\n\n" + centeredStringMaxCharCount(text, kOrvikDisplayWidth);
    if (n == kOrvikDisplayWidth || n > kOrvikDisplayFourLineLimit) return text;
    return fourLineFormattedStringLineCharCount(text, kOrvikDisplayWidth);
}

std::string DVTBaseOrvikReader::centeredStringMaxCharCount(const std::string& text, std::size_t width) {
    if (text.empty()) return text;
    std::string body = text;
    // The line builder leaves one space after a word, which would shift the centring. A single one
    // is removed.
    if (body.back() == ' ') body.pop_back();
    const std::size_t m = body.size();
    // Only the left side is padded. INSERT CARD has 11 characters and gets (21 - 11) / 2 = 5
    // spaces; a text as wide as the line or wider is left alone.
    if (m > 0 && m < width) body.insert(0, (width - m) / 2, ' ');
    return body;
}

std::string DVTBaseOrvikReader::fourLineFormattedStringLineCharCount(const std::string& text,
                                                                     std::size_t width) {
    std::vector<std::string> words;
    std::istringstream split(text);
    for (std::string word; split >> word;) words.push_back(std::move(word));

    std::array<std::string, 4> lines;
    std::size_t current = 0;
    std::size_t lastLine = 0;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // Finds the first line from the current one with room for the word. The length includes
        // the trailing space, and reaching the width counts as full: after 11 characters a word of
        // 9 fits and one of 10 moves on. A word of 21 or more skips even empty lines down to the
        // fourth, which takes whatever is left, and later words stay there.
        std::size_t line = current;
        while (line < 3 && lines[line].size() + word.size() >= width) ++line;
        lines[line] += word;
        lastLine = line;
        const bool last = i + 1 == words.size();
        if (line == 0 && word.find(':') != std::string::npos) {
            current = 1;  // a label stands alone on the first line
            continue;
        }
        if (!last) lines[line] += ' ';
        current = line;
    }
    // The fourth line has no limit while it is filled, so the excess is cut off here.
    lines[3] = lines[3].substr(0, width);

    // A text that ends on the second or third line starts one line lower. With four lines in use
    // there is no room for that.
    std::string out = (lastLine == 1 || lastLine == 2) ? "\n" : "";
    for (std::size_t l = 0; l < lines.size(); ++l) {
        // Empty lines are left out and not kept as gaps. Amount: 12.50 Insert or swipe card
        // becomes Amount:, then 12.50 Insert or, then swipe card, with 7, 3 and 5 leading spaces
        // and one line break before the first.
        if (lines[l].empty()) continue;
        if (l > 0) out += '\n';
        out += centeredStringMaxCharCount(lines[l], width);
    }
    return out;
}

}  // namespace draviton
