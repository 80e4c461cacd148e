/*
 * Stands between card reader drivers, the Bluetooth scanner, the audio route and one owner, the
 * delegate, which gets reader lists, card events, card records and results. Session requests go to
 * the state manager. Its answer comes back through
 * readerStateManagerDidFinishEvaluatingEventWithResultState, which sets up or cleans up and then
 * answers the requester. Readers found by scan or headphone jack go into one list, and selecting
 * one makes a driver whose reports arrive in cardReaderDidReportEvent. Card data is collected once
 * beginWithCredentials has supplied credentials and an amount, and cleanup clears them again. The
 * gatekeeper mirrors the state manager's state and admits the utilities calls.
 */
#include "draviton/reader/dvt_card_reader_communicator.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>
#include <string>
#include <utility>

#include "draviton/common/dvt_api_keys.h"
#include "draviton/common/dvt_enum_to_string.h"
#include "draviton/common/dvt_error.h"
#include "draviton/common/dvt_logger.h"
#include "draviton/common/dvt_transaction_enums.h"
#include "draviton/core/dvt_message.h"
#include "draviton/reader/dvt_device_reader_info.h"
#include "kespa/channel/codec/ch3_utility_controller.h"
#include "platform/audio/audio_session.h"
#include "platform/runtime/main_queue.h"

namespace draviton {

namespace {

// Guards the shared pointer alone, while it is made, read or reset. The communicator's own members
// are not covered by it.
std::mutex sharedMutex;
std::shared_ptr<DVTCardReaderCommunicator>& sharedCommunicator() {
    // The holder is allocated once and never deleted, so no destructor of the shared communicator
    // runs during static destruction at exit.
    static auto* made = new std::shared_ptr<DVTCardReaderCommunicator>;
    return *made;
}

std::string_view nameOr(DVTEnumToString::Text text) { return text.value_or("(null)"); }

// Compares by value, not by pointer, so a freshly built description of a known reader counts as
// present. Null entries are skipped.
bool containsEqual(const std::vector<std::shared_ptr<DVTCardReaderInfo>>& list,
                   const DVTCardReaderInfo& info) {
    return std::any_of(list.begin(), list.end(), [&](const auto& entry) { return entry && *entry == info; });
}

// Translates the four connection codes for the state manager. Every other code yields UINT64_MAX,
// which filterAndCallCardReaderEvent takes as "nothing to report"; a card swipe, for example,
// reaches the owner but not the state manager.
std::uint64_t stateManagerEventForReaderCode(std::int64_t code) {
    switch (code) {
        case DVTReaderEventCodeDisconnected:
            return DVTReaderStateManagerEventReaderReportDisconnected;
        case DVTReaderEventCodeConnected:
            return DVTReaderStateManagerEventReaderReportConnected;
        case DVTReaderEventCodeConnectionErrored:
            return DVTReaderStateManagerEventReaderReportConnectionErrored;
        case DVTReaderEventCodeConnecting:
            return DVTReaderStateManagerEventReaderReportConnecting;
        default:
            return UINT64_MAX;
    }
}

// A chip card's service code starts with 2 or 6.
bool isChippedCardServiceCode(const std::string* code) {
    // "201" gives true and "101" false. A missing or empty code also gives false, so cardSwiped
    // then treats the card as one without a chip.
    return code && !code->empty() && ((*code)[0] == '2' || (*code)[0] == '6');
}

// The event data as the card-record builder reads it: texts, flags, numbers and nulls.
vplatform::Value readerEventDataToValue(const std::optional<DVTReaderEventData>& data) {
    vplatform::Value out = vplatform::Value::object();
    if (!data) return out;
    // Values of another type, such as the list of card AIDs, are left out together with their key.
    // Absent data has already returned an empty object, not a null.
    for (const auto& [key, value] : *data) {
        if (const auto* text = std::get_if<std::string>(&value)) {
            out[key] = *text;
        } else if (const auto* flag = std::get_if<bool>(&value)) {
            out[key] = *flag;
        } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
            out[key] = *number;
        } else if (std::holds_alternative<DVTNull>(value)) {
            out[key] = nullptr;
        }
    }
    return out;
}

}  // namespace

std::shared_ptr<DVTCardReaderCommunicator> DVTCardReaderCommunicator::sharedManager() {
    std::lock_guard lock(sharedMutex);
    if (!sharedCommunicator()) {
        // create runs with the mutex held, and std::mutex is not recursive, so nothing reached
        // from create may call sharedManager or resetForTesting.
        sharedCommunicator() = create(DVTReaderStateManager::shared(), DVTReaderGatekeeper::shared());
    }
    return sharedCommunicator();
}

void DVTCardReaderCommunicator::resetForTesting() {
    std::lock_guard lock(sharedMutex);
    sharedCommunicator().reset();
}

// Finishes what the constructor cannot do: the input-method manager and the state manager need a
// shared pointer to the communicator, which does not exist until construction is over. The
// input-method manager must be made before cleanup, which uses it without a null check. The
// gatekeeper is given the current state here because later it learns of changes only through the
// state manager's callback.
std::shared_ptr<DVTCardReaderCommunicator> DVTCardReaderCommunicator::create(
    std::shared_ptr<DVTReaderStateManager> stateManager, std::shared_ptr<DVTReaderGatekeeper> gatekeeper) {
    std::shared_ptr<DVTCardReaderCommunicator> communicator(
        new DVTCardReaderCommunicator(std::move(stateManager), std::move(gatekeeper)));
    communicator->inputMethodManager_ = std::make_unique<DVTAvailableCardInputMethodManager>(communicator);
    communicator->stateManager_->setDelegate(communicator);
    communicator->gatekeeper_->stateManagerDidUpdateStateTo(communicator->stateManager_->state());
    communicator->cleanup();
    return communicator;
}

DVTCardReaderCommunicator::DVTCardReaderCommunicator(std::shared_ptr<DVTReaderStateManager> stateManager,
                                                     std::shared_ptr<DVTReaderGatekeeper> gatekeeper)
    : gatekeeper_(std::move(gatekeeper)),
      stateManager_(std::move(stateManager)),
      driverFactory_(
          [](std::int64_t model) { return DVTCardReaderDriverFactory::shared().makeDriver(model); }),
      scannerFactory_([] {
          return DVTBluetoothScanner::initWithTimeoutInterval(
              std::chrono::duration_cast<DVTBluetoothScanner::Interval>(kScanTimeout));
      }) {}

// The timer, scanner and driver may outlive this object, since others can hold them too. They are
// stopped or detached here so that no later report is directed at it.
DVTCardReaderCommunicator::~DVTCardReaderCommunicator() {
    cancelConnectionTimeout();
    if (scanner_) {
        scanner_->stopScanning();
        scanner_->setDelegate({});
    }
    if (cardReader_) cardReader_->setDelegate({});
}

// ---- Sessions ----------------------------------------------------------------------------------

void DVTCardReaderCommunicator::requestOpenTransactionSession(
    std::shared_ptr<DVTReaderCommunicatorSessionRequestingDelegate> requester) {
    // Stored before the event is reported, because the state manager's answer takes the requester
    // from this member, possibly before reportEvent returns. The four request methods share this
    // one slot, so a newer request replaces the requester of one still waiting.
    requestingObject_ = std::move(requester);
    stateManager_->reportEvent(DVTReaderStateManagerEventTransactionRequestSetup);
}

void DVTCardReaderCommunicator::requestCloseTransactionSession(
    std::shared_ptr<DVTReaderCommunicatorSessionRequestingDelegate> requester) {
    requestingObject_ = std::move(requester);
    stateManager_->reportEvent(DVTReaderStateManagerEventTransactionRequestCleanup);
}

void DVTCardReaderCommunicator::requestOpenUtilitiesSession(
    std::shared_ptr<DVTReaderCommunicatorSessionRequestingDelegate> requester) {
    requestingObject_ = std::move(requester);
    stateManager_->reportEvent(DVTReaderStateManagerEventUtilitiesRequestOpenSession);
}

void DVTCardReaderCommunicator::requestCloseUtilitiesSession(
    std::shared_ptr<DVTReaderCommunicatorSessionRequestingDelegate> requester) {
    requestingObject_ = std::move(requester);
    stateManager_->reportEvent(DVTReaderStateManagerEventUtilitiesRequestCloseSession);
}

// The utilities entry points ask the gatekeeper first and do nothing when it refuses; the caller
// gets no answer. scanBTCardReaders itself makes no such check.
void DVTCardReaderCommunicator::utilitiesRequestScanBTCardReaders() {
    if (gatekeeper_->eventIsAllowedInCurrentContext(DVTReaderRequestUtilitiesScan)) scanBTCardReaders();
}

void DVTCardReaderCommunicator::utilitiesRequestSelectCardReaderInfo(std::shared_ptr<DVTCardReaderInfo> info,
                                                                     std::int64_t model) {
    if (gatekeeper_->eventIsAllowedInCurrentContext(DVTReaderRequestUtilitiesSelectReader))
        selectCardReaderInfo(std::move(info), model);
}

void DVTCardReaderCommunicator::readerStateManagerDidFinishEvaluatingEventWithResultState(
    DVTReaderStateManager&, std::uint64_t event, std::int64_t result, std::uint64_t state) {
    dvtLog({"-[DVTCardReaderCommunicator readerStateManager:didFinishEvaluatingEvent:withResult:state:]",
            " - Event: ",
            nameOr(DVTEnumToString::stringForReaderStateManagerEvent(static_cast<std::int64_t>(event))),
            ", Result: ", nameOr(DVTEnumToString::stringForEventResult(result)), ", State: ",
            nameOr(DVTEnumToString::stringForReaderCommunicatorState(static_cast<std::int64_t>(state)))});
    // Both flags must be read before the gatekeeper takes the new state. The answer to the
    // requester comes from comparing the flag before with the flag after, and the old utilities
    // flag is needed again further down.
    const bool transactionWasOpen = gatekeeper_->stateManagerTransactionSessionIsOpen();
    const bool utilitiesWasOpen = gatekeeper_->stateManagerUtilitiesSessionIsOpen();
    gatekeeper_->stateManagerDidUpdateStateTo(state);

    const bool transactionRequest = event == DVTReaderStateManagerEventTransactionRequestSetup ||
                                    event == DVTReaderStateManagerEventTransactionRequestCleanup;
    const bool utilitiesRequest = event == DVTReaderStateManagerEventUtilitiesRequestOpenSession ||
                                  event == DVTReaderStateManagerEventUtilitiesRequestCloseSession;
    // Reader events such as Connected also end here. They update the gatekeeper and leave
    // requestingObject_ alone, so a request still waiting keeps its requester.
    if (!transactionRequest && !utilitiesRequest) return;

    const bool before = transactionRequest ? transactionWasOpen : utilitiesWasOpen;
    const bool after = transactionRequest ? gatekeeper_->stateManagerTransactionSessionIsOpen()
                                          : gatekeeper_->stateManagerUtilitiesSessionIsOpen();
    const DVTSessionRequestResult answer = sessionRequestResult(before, after);
    // Taken out of the member before any callback runs. A new request made from inside one of the
    // calls below can then store its own requester without it being cleared here.
    auto requester = std::move(requestingObject_);
    requestingObject_.reset();

    if (answer != DVTSessionRequestResultStillOpen) {
        // A close request that found the session already closed counts as closing too, so cleanup
        // runs again and leaves the same empty state.
        const bool closing =
            answer == DVTSessionRequestResultClosed || answer == DVTSessionRequestResultStillClosed;
        if (event == DVTReaderStateManagerEventTransactionRequestSetup &&
            answer == DVTSessionRequestResultOpened) {
            // Setup runs before the requester gets its answer. As the new delegate it therefore
            // receives the reader list, and possibly a Connected event, ahead of
            // didResolveSessionRequestWithResult.
            setupWithOwner(requester, /*forTransaction=*/true);
            // Uses the flag read before the update: the listener is told only when a utilities
            // session was open at the moment the transaction opened.
            if (utilitiesWasOpen) {
                if (auto listener = utilitiesListener_.lock())
                    listener->utilitiesSessionClosedByTransaction();
            }
        } else if (event == DVTReaderStateManagerEventUtilitiesRequestOpenSession &&
                   answer == DVTSessionRequestResultOpened) {
            setupWithOwner(requester, /*forTransaction=*/false);
        } else if ((event == DVTReaderStateManagerEventTransactionRequestCleanup ||
                    event == DVTReaderStateManagerEventUtilitiesRequestCloseSession) &&
                   closing) {
            cleanup();
        }
    }
    if (requester) {
        requester->didResolveSessionRequestWithResult(answer,
                                                      errorForSessionRequestWithResultState(result, state));
    }
}

void DVTCardReaderCommunicator::setupWithOwner(
    const std::shared_ptr<DVTReaderCommunicatorSessionRequestingDelegate>& owner, bool forTransaction) {
    dvtLog({forTransaction ? "-[DVTCardReaderCommunicator setupWithTransaction:]"
                           : "-[DVTCardReaderCommunicator setupWithReaderUtilities:]"});
    // Must be set first, since cleanAvailableCardReaders reports the new list to the delegate
    // straight away. The reference is weak, so the owner has to keep itself alive.
    delegate_ = owner;
    cleanAvailableCardReaders();
    // A reader that is already connected will not report Connected again, so the event is replayed
    // for the new owner. It bypasses filterAndCallCardReaderEvent, so the state manager does not
    // get a second connected event.
    if (forTransaction && connectedCardReader_) {
        callDidReceiveCardReaderEvent(DVTReaderEventCodeConnected, connectedCardReader_, std::nullopt);
    }
    inputMethodManager_->refreshAvailableCardInputMethods();
    observeRouteChanges();
}

// Returns to the state without a session. The driver is asked to disconnect first, while the
// members its report relies on are still set. cardReader_ is not cleared here; a Disconnected
// report does that through cleanupCardReader. The lists are emptied without a report to the owner.
void DVTCardReaderCommunicator::cleanup() {
    disconnectReader();
    currentlyConnectingCardReader_.reset();
    cancelConnectionTimeout();
    routeObserver_.reset();
    credentials_.reset();  // the input-method manager's reset below drops it as its source
    // Moved into a local first, so scanner_ is already null while the scan is being stopped. The
    // next scan request then makes a new scanner.
    if (auto scanner = std::move(scanner_)) {
        scanner->stopScanning();
        scanner->setDelegate({});
    }
    isCardReaderInHeadphonePort_ = false;
    potentialAudioJackCardReaderModels_.clear();
    inputMethodManager_->reset();
    availableCardReaders_.clear();
    connectedCardReader_.reset();
    amount_.reset();
    cardInfo_.reset();
    cardReaderEventsReceived_.clear();
    inputMethodManager_->setTransactionType(0);
}

void DVTCardReaderCommunicator::updateReachability(std::int64_t reachability) {
    reachability_ = reachability;
    inputMethodManager_->setReachability(reachability);
    // Card events are turned on again only while no card has been read. An accepted swipe sets
    // cardInfo_ and turns them off, and a change of network must not undo that.
    if (cardReader_ && !cardInfo_) cardReader_->enableCardEvents(true);
}

void DVTCardReaderCommunicator::disconnectReader() {
    // The local copy keeps the driver alive during the call: a Disconnected report made from
    // within disconnect() leads to cleanupCardReader, which drops cardReader_.
    if (auto driver = cardReader_) driver->disconnect();
}

// ---- Audio route -------------------------------------------------------------------------------

void DVTCardReaderCommunicator::observeRouteChanges() {
    std::weak_ptr<DVTCardReaderCommunicator> weak = weak_from_this();
    // Assigning a new observer replaces the one from an earlier session, so a route change is
    // handled once. The callback holds a weak pointer and does not keep the communicator alive.
    routeObserver_ = vplatform::ScopedObserver(
        vplatform::audio::AVAudioSessionRouteChangeNotification, nullptr,
        [weak](const vplatform::Notification& note) {
            // Stays 0 when the notification carries no integer reason. In AVAudioSession 0 is the
            // unknown reason, which handleRouteChange ignores.
            long reason = 0;
            if (note.userInfo.is_object() &&
                note.userInfo.contains(vplatform::audio::AVAudioSessionRouteChangeReasonKey)) {
                const auto& value = note.userInfo[vplatform::audio::AVAudioSessionRouteChangeReasonKey];
                if (value.is_number_integer()) reason = value.get<long>();
            }
            // The notification may arrive on another thread, so just the number is carried over
            // and the reader list is changed on the main queue.
            vplatform::MainQueue::shared()->post([weak, reason] {
                if (auto self = weak.lock()) self->handleRouteChange(reason);
            });
        });
}

void DVTCardReaderCommunicator::handleRouteChange(long reason) {
    if (reason == vplatform::audio::AVAudioSessionRouteChangeReasonOldDeviceUnavailable) {
        isCardReaderInHeadphonePort_ = false;
        // Only the two audio-jack drivers depend on the plug. A connected Bluetooth reader stays
        // connected when headphones are pulled out.
        if (cardReader_ &&
            (driverKind_ == DVTCardReaderDriverKind::J420 || driverKind_ == DVTCardReaderDriverKind::J310)) {
            disconnectReader();
        }
        removeAudiojackReader();
    } else if (reason == vplatform::audio::AVAudioSessionRouteChangeReasonNewDeviceAvailable) {
        // The result is null when the new device is not on the headphone port. The value
        // comparison prevents a second jack entry if one is already listed.
        auto entry = generateUnknownAudioJackReader();
        if (entry && !containsEqual(availableCardReaders_, *entry)) addAvailableCardReader(std::move(entry));
    }
}

// ---- Reader list -------------------------------------------------------------------------------

std::shared_ptr<DVTCardReaderInfo> DVTCardReaderCommunicator::generateUnknownAudioJackReader() {
    // The route tells that something sits in the headphone port, not what it is, so the entry has
    // an unknown model and the real one is found by trying drivers in turn. Finding the port also
    // sets isCardReaderInHeadphonePort_, which selectedAudioJackReaderInfo depends on. No match
    // leaves the flag as it was.
    const auto route = vplatform::audio::AudioSession::sharedInstance().currentRoute();
    for (const auto& output : route.outputs) {
        if (output.portType == vplatform::audio::AVAudioSessionPortHeadphones) {
            isCardReaderInHeadphonePort_ = true;
            return std::make_shared<DVTCardReaderInfo>(kAudioJackReaderName, DVTReaderTypeAudioJack,
                                                       DVTReaderModelUnknown, vplatform::Value(),
                                                       DVTBatteryStatusUnknown, DVTCardReaderStatusAvailable);
        }
    }
    return nullptr;
}

// Rebuilds the list from nothing: Bluetooth entries go until they are discovered again, and a
// plugged-in jack device is listed anew. With a jack reader connected the generic entry is left
// out, so an empty list is reported.
void DVTCardReaderCommunicator::cleanAvailableCardReaders() {
    std::vector<std::shared_ptr<DVTCardReaderInfo>> readers;
    const bool audioJackConnected =
        connectedCardReader_ && connectedCardReader_->cardReaderType() == DVTReaderTypeAudioJack;
    if (!audioJackConnected) {
        if (auto entry = generateUnknownAudioJackReader()) readers.push_back(std::move(entry));
    }
    storeAndReportReaders(std::move(readers));
}

// Jack entries go to the front, Bluetooth entries to the back. From [B1], adding a jack entry J
// gives [J, B1], and adding B2 then gives [J, B1, B2]. A reader of another type is dropped without
// a report. Duplicates are not checked here; the callers do that.
void DVTCardReaderCommunicator::addAvailableCardReader(std::shared_ptr<DVTCardReaderInfo> info) {
    if (!info) return;
    auto readers = availableCardReaders_;
    if (info->cardReaderType() == DVTReaderTypeBluetooth) {
        readers.push_back(std::move(info));
    } else if (info->cardReaderType() == DVTReaderTypeAudioJack) {
        readers.insert(readers.begin(), std::move(info));
    } else {
        return;
    }
    storeAndReportReaders(std::move(readers));
}

// Removes all entries equal by value, which lets deviceRemoved pass a description it has just
// built. If there is no match, the owner gets no report.
void DVTCardReaderCommunicator::removeCardReader(const std::shared_ptr<DVTCardReaderInfo>& info) {
    if (!info || !containsEqual(availableCardReaders_, *info)) return;
    auto readers = availableCardReaders_;
    const DVTCardReaderInfo target = *info;
    std::erase_if(readers, [&](const auto& entry) { return entry && *entry == target; });
    storeAndReportReaders(std::move(readers));
}

void DVTCardReaderCommunicator::removeAudiojackReader() {
    for (auto it = availableCardReaders_.rbegin(); it != availableCardReaders_.rend(); ++it) {
        if (*it && (*it)->cardReaderType() == DVTReaderTypeAudioJack) {
            // A copy of the pointer is passed because removeCardReader takes a reference and ends
            // by replacing the vector that holds the original. The iterators are invalid after
            // that too, hence the return at once.
            removeCardReader(std::shared_ptr<DVTCardReaderInfo>(*it));
            return;
        }
    }
}

void DVTCardReaderCommunicator::addBluetoothReaderCardInfo(std::shared_ptr<DVTCardReaderInfo> info,
                                                           DVTReaderDevice device) {
    if (!info || containsEqual(availableCardReaders_, *info)) return;
    // The device is stored before the list is reported, since the owner may select the reader from
    // within that report and connectBluetoothReader looks the device up here. A repeated discovery
    // has already been stopped by the value comparison above.
    availableBluetoothReaders_.push_back({info, std::move(device)});
    addAvailableCardReader(std::move(info));
}

void DVTCardReaderCommunicator::storeAndReportReaders(
    std::vector<std::shared_ptr<DVTCardReaderInfo>> readers) {
    availableCardReaders_ = std::move(readers);
    callDidUpdateAvailableCardReaders();
}

// ---- Scanning ----------------------------------------------------------------------------------

void DVTCardReaderCommunicator::scanBTCardReaders() {
    if (scanner_) {
        // A running scan is stopped first because scanForBTCardReaders would otherwise just
        // restart its time-out. The list has been emptied, so a real new scan is needed to fill
        // it.
        if (scanner_->isScanning()) {
            scanner_->stopScanning();
        } else if (!scanner_->isReady()) {
            return;  // the scan starts when the radio reports ready
        }
        cleanAvailableCardReaders();
        scanner_->scanForBTCardReaders();
        return;
    }
    // On the first request the scanner is only made and given its delegate. The scan itself begins
    // in scannerReady, once the radio is powered on.
    cleanAvailableCardReaders();
    scanner_ = scannerFactory_ ? scannerFactory_() : nullptr;
    if (scanner_) scanner_->setDelegate(weak_from_this());
}

void DVTCardReaderCommunicator::stopScanning() {
    if (scanner_) scanner_->stopScanning();
}

void DVTCardReaderCommunicator::scannerReady() {
    if (scanner_) scanner_->scanForBTCardReaders();
}

// The kind of device decides the family: a Bluetooth LE peripheral is described by the Kestrel
// helper, an accessory by the Anvil helper. A null result, from an empty pointer or from the
// helper, makes the callers ignore the device.
std::shared_ptr<DVTCardReaderInfo> DVTCardReaderCommunicator::generateBluetoothCardReaderWithObject(
    const DVTBluetoothDevice& device) {
    if (const auto* peripheral = std::get_if<std::shared_ptr<vplatform::ble::Peripheral>>(&device)) {
        return *peripheral ? DVTKestrelHelper::cardReaderInfo(**peripheral) : nullptr;
    }
    if (const auto* accessory = std::get_if<std::shared_ptr<vplatform::accessory::Accessory>>(&device)) {
        return *accessory ? DVTAnvilHelper::cardReaderInfo(**accessory) : nullptr;
    }
    return nullptr;
}

void DVTCardReaderCommunicator::deviceDiscovered(const DVTBluetoothDevice& device) {
    dvtLog({"-[DVTCardReaderCommunicator deviceDiscovered:]"});
    auto info = generateBluetoothCardReaderWithObject(device);
    if (!info) return;
    addBluetoothReaderCardInfo(
        std::move(info), std::visit([](const auto& object) { return DVTReaderDevice(object); }, device));
}

void DVTCardReaderCommunicator::deviceRemoved(const DVTBluetoothDevice& device) {
    dvtLog({"-[DVTCardReaderCommunicator deviceRemoved:]"});
    if (auto info = generateBluetoothCardReaderWithObject(device)) removeCardReader(info);
}

// ---- Selecting and connecting ------------------------------------------------------------------

void DVTCardReaderCommunicator::selectCardReaderInfo(std::shared_ptr<DVTCardReaderInfo> info, std::int64_t) {
    // Compares pointers, not values: the same object selected twice does not interrupt its own
    // connection, while an equal copy counts as a new selection.
    if (info && (info == currentlyConnectingCardReader_ || info == connectedCardReader_)) return;
    if (connectedCardReader_ || currentlyConnectingCardReader_) disconnectReader();
    if (!info) {
        // Selecting null means no reader. The delegate is detached before the driver is let go, so
        // reports it makes afterwards no longer arrive here.
        if (cardReader_) cardReader_->setDelegate({});
        cardReader_.reset();
        driverKind_ = DVTCardReaderDriverKind::None;
        return;
    }
    if (info->cardReaderType() == DVTReaderTypeAudioJack) {
        selectedAudioJackReaderInfo(std::move(info));
    } else if (info->cardReaderType() == DVTReaderTypeBluetooth) {
        // Also covers a driver that is still held although no reader is connecting or connected, a
        // case the check above does not see.
        disconnectReader();
        connectBluetoothReader(std::move(info));
    }
}

void DVTCardReaderCommunicator::selectedAudioJackReaderInfo(std::shared_ptr<DVTCardReaderInfo> info) {
    // Set before the permission question, which may take the user a while to answer. Selecting the
    // same entry again meanwhile is then ignored.
    currentlyConnectingCardReader_ = info;
    std::weak_ptr<DVTCardReaderCommunicator> weak = weak_from_this();
    vplatform::audio::AudioSession::sharedInstance().requestRecordPermission([weak, info](bool granted) {
        auto self = weak.lock();
        if (!self) return;
        if (granted) {
            self->potentialAudioJackCardReaderModels_.clear();
            if (self->isCardReaderInHeadphonePort_) {
                // The jack does not reveal the model, so both candidates are queued, J420 first.
                // With nothing in the headphone port the queue stays empty and
                // connectToAudioJackReader reports a connection error at once.
                self->potentialAudioJackCardReaderModels_ = {DVTReaderModelJ420, DVTReaderModelJ310};
            }
            self->connectToAudioJackReader(info);
            return;
        }
        vplatform::MainQueue::shared()->post([weak] {
            auto inner = weak.lock();
            if (!inner) return;
            inner->filterAndCallCardReaderEvent(DVTReaderEventCodeAudioPermissionNotGranted, std::nullopt);
            inner->currentlyConnectingCardReader_.reset();
        });
    });
}

// Tries one queued model per call. When a driver fails, its ConnectionErrored report leads back
// here for the next one: from {J420, J310}, J420 is tried and {J310} remains; if that fails too,
// the queue is empty and the owner gets a single ConnectionErrored.
void DVTCardReaderCommunicator::connectToAudioJackReader(std::shared_ptr<DVTCardReaderInfo> info) {
    while (!potentialAudioJackCardReaderModels_.empty()) {
        const std::int64_t model = potentialAudioJackCardReaderModels_.front();
        // Removed before the connection attempt. A driver that fails from within connect()
        // re-enters this method, and the shorter queue is what ends the recursion.
        potentialAudioJackCardReaderModels_.erase(potentialAudioJackCardReaderModels_.begin());
        auto driver = driverFactory_ ? driverFactory_(model) : nullptr;
        if (!driver) continue;  // no driver for this model here: try the next one
        adoptDriver(std::move(driver), driverKindForReaderModel(model));
        cardReader_->connect({}, std::move(info));
        return;
    }
    filterAndCallCardReaderEvent(DVTReaderEventCodeConnectionErrored, std::nullopt);
    connectedCardReader_.reset();
}

void DVTCardReaderCommunicator::connectBluetoothReader(std::shared_ptr<DVTCardReaderInfo> info) {
    DVTReaderDevice device;
    // Finds the device stored at discovery by comparing descriptions by value; the first match
    // wins. Without a match the driver is still asked to connect, with a default-constructed
    // device.
    for (const auto& entry : availableBluetoothReaders_) {
        if (entry.info && *entry.info == *info) {
            device = entry.device;
            break;
        }
    }
    const auto kind = driverKindForReaderModel(info->cardReaderModel());
    if (kind != DVTCardReaderDriverKind::R6XX && kind != DVTCardReaderDriverKind::Orvik) {
        return;  // no Bluetooth driver for this model: no connection, no report
    }
    auto driver = driverFactory_ ? driverFactory_(info->cardReaderModel()) : nullptr;
    if (!driver) return;
    adoptDriver(std::move(driver), kind);
    cardReader_->connect(std::move(device), std::move(info));
}

void DVTCardReaderCommunicator::adoptDriver(std::shared_ptr<DVTBaseCardReader> driver,
                                            DVTCardReaderDriverKind kind) {
    // The old driver is detached before it is replaced, so that its late reports are not taken for
    // the new driver's. Callers connect after this method, when the new driver already has its
    // delegate and an immediate failure is heard.
    if (cardReader_) cardReader_->setDelegate({});
    cardReader_ = std::move(driver);
    driverKind_ = kind;
    cardReader_->setDelegate(weak_from_this());
}

void DVTCardReaderCommunicator::cleanupCardReader() {
    inputMethodManager_->reset();
    if (cardReader_) cardReader_->setDelegate({});
    cardReader_.reset();
    driverKind_ = DVTCardReaderDriverKind::None;
}

void DVTCardReaderCommunicator::startConnectionTimeout() {
    // A second Connecting report, for example from the next jack model, starts the full time again
    // instead of leaving two timers running.
    cancelConnectionTimeout();
    std::weak_ptr<DVTCardReaderCommunicator> weak = weak_from_this();
    connectionTimeout_ = vplatform::MainQueue::shared()->scheduleTimer(
        std::chrono::duration_cast<vplatform::Duration>(kConnectionTimeout), false,
        [weak](vplatform::Timer& timer) {
            auto self = weak.lock();
            // Acts only for the timer currently stored. One that was cancelled or replaced must
            // not break off a newer connection attempt.
            if (!self || self->connectionTimeout_.get() != &timer) return;
            self->currentlyConnectingCardReader_.reset();
            self->connectionTimeout_.reset();
            self->disconnectReader();
        });
}

void DVTCardReaderCommunicator::cancelConnectionTimeout() {
    if (connectionTimeout_) connectionTimeout_->invalidate();
    connectionTimeout_.reset();
}

// ---- Driver reports ----------------------------------------------------------------------------

bool DVTCardReaderCommunicator::respondsTo(std::string_view selector) const {
    // Lists the callbacks of three sources: drivers, the state manager and the scanner. A callback
    // added to this class must be added here too, or callers that ask first will skip it.
    return selector == kDidReportEventSelector || selector == kDidRequestDateFormatSelector ||
           selector == DVTReaderStateManager::kDidFinishEvaluatingSelector || selector == kScannerReady ||
           selector == kDeviceDiscovered || selector == kDeviceRemoved;
}

void DVTCardReaderCommunicator::cardReaderDidReportEvent(DVTBaseCardReader& reader, std::int64_t code,
                                                         const std::optional<DVTReaderEventData>& data) {
    // Keeps the reporting driver alive while its own report drops it.
    auto keep = cardReader_;
    // Recorded before handling, because lastInputMethod searches this history to learn how the
    // current card was presented. cleanup empties it.
    cardReaderEventsReceived_.push_back(code);
    switch (code) {
        case DVTReaderEventCodeConnecting:
            // Must be set before the event is forwarded: for Connecting,
            // filterAndCallCardReaderEvent passes this member to the owner, and for other codes
            // connectedCardReader_.
            currentlyConnectingCardReader_ = readerEventCardInfo(data);
            startConnectionTimeout();
            dvtLog({"-[DVTCardReaderCommunicator cardReader:didReportEvent:withData:]", " - Connecting"});
            filterAndCallCardReaderEvent(code, data);
            return;
        case DVTReaderEventCodeConnected: {
            stopScanning();
            currentlyConnectingCardReader_.reset();
            cancelConnectionTimeout();
            // Stored and marked connected before the list is reported, since
            // callDidUpdateAvailableCardReaders adds a connected Bluetooth reader that a rescan
            // has dropped from the list.
            connectedCardReader_ = readerEventCardInfo(data);
            if (connectedCardReader_) connectedCardReader_->setReaderStatus(DVTCardReaderStatusConnected);
            callDidUpdateAvailableCardReaders();
            if (connectedCardReader_) dvtLog({" - ", connectedCardReader_->description()});
            inputMethodManager_->setConnectedCardReader(connectedCardReader_);
            reader.enableCardEvents(true);
            filterAndCallCardReaderEvent(code, data);
            return;
        }
        case DVTReaderEventCodeConnectionErrored: {
            dvtLog({" - Removing currentlyConnectingCardReader"});
            currentlyConnectingCardReader_.reset();
            cancelConnectionTimeout();
            if (connectedCardReader_) {
                // An error on an established connection is reported as fatal. The report goes out
                // before connectedCardReader_ is cleared, so the owner still learns which reader
                // it concerns.
                filterAndCallCardReaderEvent(DVTReaderEventCodeFatalError, std::nullopt);
                dvtLog({" - Removing connectedCardReader"});
                connectedCardReader_.reset();
                return;
            }
            auto info = readerEventCardInfo(data);
            if (info && info->cardReaderType() == DVTReaderTypeAudioJack) {
                // A failed jack attempt is not passed to the owner yet, because the next model may
                // fit. The owner hears of an error when the queue is used up.
                connectToAudioJackReader(std::move(info));
                return;
            }
            filterAndCallCardReaderEvent(code, data);
            return;
        }
        case DVTReaderEventCodeDisconnected:
            currentlyConnectingCardReader_.reset();
            cancelConnectionTimeout();
            if (connectedCardReader_) {
                connectedCardReader_->setReaderStatus(DVTCardReaderStatusAvailable);
                connectedCardReader_.reset();
                callDidUpdateAvailableCardReaders();
                inputMethodManager_->setConnectedCardReader({});
            }
            // Done before the event goes out. The owner may select another reader from its
            // callback, and a cleanup after that would drop the new driver. By now
            // connectedCardReader_ is null, so the event carries no reader.
            cleanupCardReader();
            filterAndCallCardReaderEvent(code, data);
            return;
        case DVTReaderEventCodeCardSwiped:
            cardSwiped(reader, data);
            return;
        case DVTReaderEventCodeCardInserted:
            cardInserted();
            return;
        case DVTReaderEventCodeInsertErrored:
            insertErrored(data);
            return;
        case DVTReaderEventCodeCardRemoved:
            cardRemoved();
            return;
        case DVTReaderEventCodeEmvDataReceived:
            emvDataReceived(data);
            return;
        case DVTReaderEventCodeCardTapped:
            stopScanning();
            if (amount_ && cardInputMethodsContain(DVTCardInputMethodTap))
                readCardData(DVTCardInputMethodTap);
            filterAndCallCardReaderEvent(code, std::nullopt);
            return;
        case DVTReaderEventCodeTapErrored:
            inputMethodManager_->reportTapFailure();
            filterAndCallCardReaderEvent(code, std::nullopt);
            return;
        case DVTReaderEventCodeSensorTimedOut:
            filterAndCallCardReaderEvent(code, std::nullopt);
            // The reader's wait for a card has run out, so card events are turned on again after
            // the owner has been told.
            reader.enableCardEvents(true);
            return;
        case DVTReaderEventCodeSwipeErrored:
        case DVTReaderEventCodeReaderUpdateStarted:
        case DVTReaderEventCodeReaderUpdateCompleted:
            // The driver's data is withheld and the owner gets the bare code. The same holds for
            // the other card events forwarded with nullopt.
            filterAndCallCardReaderEvent(code, std::nullopt);
            return;
        case DVTReaderEventCodeAidSelectionRequested: {
            filterAndCallCardReaderEvent(code, std::nullopt);
            std::vector<DVTCardAID> aids;
            if (data) {
                auto it = data->find(kReaderAidArrayKey);
                if (it != data->end()) {
                    // A missing key or a value of another type leaves the list empty. The owner is
                    // still asked to choose, so it must cope with an empty list.
                    if (const auto* list = std::get_if<std::vector<DVTCardAID>>(&it->second)) aids = *list;
                }
            }
            auto owner = delegate_.lock();
            if (owner && owner->respondsTo(DVTCardReaderCommunicatorDelegate::kDidRequestCardAidSelection)) {
                owner->didRequestCardAidSelection(aids);
            }
            return;
        }
        case DVTReaderEventCodeConfirmationRequested:
        case DVTReaderEventCodeReversalRequested: {
            filterAndCallCardReaderEvent(code, std::nullopt);
            const std::string* tlv = readerEventText(data, kReaderTlvKey);
            auto owner = delegate_.lock();
            // Without TLV data there is nothing to confirm or reverse: the owner has received the
            // event above but gets no request.
            if (!tlv || !owner) return;
            if (code == DVTReaderEventCodeConfirmationRequested) {
                if (owner->respondsTo(DVTCardReaderCommunicatorDelegate::kDidRequestConfirmationWithTLV)) {
                    owner->didRequestConfirmationWithTLV(*tlv);
                }
            } else if (owner->respondsTo(DVTCardReaderCommunicatorDelegate::kDidRequestReversalWithTLV)) {
                owner->didRequestReversalWithTLV(*tlv);
            }
            return;
        }
        case DVTReaderEventCodeFinishRequested:
            filterAndCallCardReaderEvent(code, std::nullopt);
            finishEmvTransactionWithReaderData(data);
            return;
        case DVTReaderEventCodeFatalError:
            disconnectReader();
            filterAndCallCardReaderEvent(code, data);
            return;
        case DVTReaderEventCodeBatteryUpdated:
        case DVTReaderEventCodeDisplayMessageRequested:
            filterAndCallCardReaderEvent(code, data);
            return;
        default:
            return;  // 15 is raised by the communicator itself, never taken from a driver
    }
}

void DVTCardReaderCommunicator::cardReaderDidRequestDateFormat(DVTBaseCardReader& reader,
                                                               const std::string& format,
                                                               const std::string&) {
    // The driver names the format and gets the current time back in it, directly and without
    // involving the owner.
    reader.setTerminalTime(CH3_UtilityController::formatDate(format, vplatform::wallClockNow()));
}

// ---- Card processing ---------------------------------------------------------------------------

void DVTCardReaderCommunicator::beginWithCredentials(std::shared_ptr<DVTCredentials> credentials,
                                                     std::optional<DVTAmount> amount) {
    if (!credentials || !amount) return;
    credentials_ = std::move(credentials);
    // The source must be in place before the refresh, which works out the input methods with the
    // enabled readers of these credentials.
    inputMethodManager_->setEnabledReadersSource(credentials_);
    inputMethodManager_->refreshAvailableCardInputMethods();
    if (cardReader_ && connectedCardReader_) cardReader_->enableCardEvents(true);
    // An amount already set stays until cleanup clears it. Its presence also marks a running
    // transaction: without it, swipes and inserts are ignored.
    if (!amount_) amount_ = amount;
    // An Orvik reader reads only when told to: collection starts now, for the amount of this call.
    if (cardReader_ && driverKind_ == DVTCardReaderDriverKind::Orvik) {
        // With unknown or restricted reachability just a swipe is collected. With full
        // reachability the method is passed as Unknown if tap is available, otherwise as Swipe.
        // Any other reachability starts no collection.
        switch (reachability_) {
            case DVTReachabilityUnknown:
            case DVTReachabilityRestricted:
                cardReader_->collectCardDataWithInputMethod(DVTCardInputMethodSwipe, *amount);
                break;
            case DVTReachabilityFull:
                cardReader_->collectCardDataWithInputMethod(cardInputMethodsContain(DVTCardInputMethodTap)
                                                                ? DVTCardInputMethodUnknown
                                                                : DVTCardInputMethodSwipe,
                                                            *amount);
                break;
            default:
                break;
        }
    }
}

void DVTCardReaderCommunicator::selectCardAid(const DVTCardAID& aid) {
    if (auto driver = cardReader_) driver->selectCardAid(aid);
}

void DVTCardReaderCommunicator::finishTransactionWithInputMethod(std::int64_t method) {
    if (auto driver = cardReader_) driver->finishTransactionWithInputMethod(method);
}

void DVTCardReaderCommunicator::displayMessage(const std::string& message) {
    if (auto driver = cardReader_) driver->displayMessage(message);
}

void DVTCardReaderCommunicator::abortTransaction() {
    if (auto driver = cardReader_) {
        // With a driver present the owner is not told here; its finish call follows from the
        // driver's FinishRequested report. Without a driver the aborted result goes to the owner
        // directly.
        driver->finishProcessingWithTLV(std::nullopt);
        return;
    }
    callDidRequestFinishWithResult(DVTTransactionResultAborted, std::nullopt);
}

void DVTCardReaderCommunicator::finishProcessingWithResult(std::int64_t result,
                                                           const std::optional<std::string>& tlv) {
    if (!cardInfo_ || !cardReader_) {
        // With no card read or no driver there is nothing to finish, so an abort is passed on and
        // any other result is dropped.
        if (result == DVTTransactionResultAborted) callDidRequestFinishWithResult(result, std::nullopt);
        return;
    }
    switch (cardInfo_->cardInputMethod()) {
        case DVTCardInputMethodSwipe:
        case DVTCardInputMethodSwipeFallback:
        case DVTCardInputMethodQuickChip:
            // For these methods the reader no longer waits for an answer, so the result goes
            // straight to the owner. Quick Chip belongs here because emvDataReceived has already
            // finished its exchange with the card.
            callDidRequestFinishWithResult(result, std::nullopt);
            return;
        case DVTCardInputMethodDip:
        case DVTCardInputMethodTap:
            if (auto driver = cardReader_) {
                // The card exchange is still open, so the driver gets the TLV data and the result
                // passed in is not forwarded. The owner hears the driver's own result through
                // finishEmvTransactionWithReaderData.
                driver->finishProcessingWithTLV(tlv);
            } else {
                callDidRequestFinishWithResult(
                    DVTTransactionResultErrored,
                    vplatform::Error(kErrorDomain, kErrorCodeReaderRemoved, "Reader Removed"));
            }
            return;
        default:
            return;
    }
}

bool DVTCardReaderCommunicator::cardInputMethodsContain(std::int64_t method) const {
    const auto& methods = inputMethodManager_->availableCardInputMethods();
    return std::find(methods.begin(), methods.end(), method) != methods.end();
}

bool DVTCardReaderCommunicator::cardInputMethodsContainsAnyDip() const {
    return cardInputMethodsContain(DVTCardInputMethodDip) ||
           cardInputMethodsContain(DVTCardInputMethodQuickChip);
}

std::int64_t DVTCardReaderCommunicator::insertedCardInputMethod() const {
    // Dip takes precedence when both chip methods are available. Unknown means that an inserted
    // card cannot be read now.
    if (cardInputMethodsContain(DVTCardInputMethodDip)) return DVTCardInputMethodDip;
    if (cardInputMethodsContain(DVTCardInputMethodQuickChip)) return DVTCardInputMethodQuickChip;
    return DVTCardInputMethodUnknown;
}

std::int64_t DVTCardReaderCommunicator::lastInputMethod() const {
    // Searches from the newest event back and skips codes that are not card presentations.
    // Inserted, Tapped gives Tap; Inserted, Removed, EmvDataReceived still counts as inserted. The
    // insert is resolved by the methods available now, not those at the time of insertion.
    for (auto it = cardReaderEventsReceived_.rbegin(); it != cardReaderEventsReceived_.rend(); ++it) {
        if (*it == DVTReaderEventCodeCardSwiped) return DVTCardInputMethodSwipe;
        if (*it == DVTReaderEventCodeCardTapped) return DVTCardInputMethodTap;
        if (*it == DVTReaderEventCodeCardInserted) return insertedCardInputMethod();
    }
    return DVTCardInputMethodUnknown;
}

void DVTCardReaderCommunicator::readCardData(std::int64_t method) {
    // Does nothing, without a report, unless a transaction has its amount, a driver is present and
    // the method is currently available.
    if (amount_ && cardReader_ && cardInputMethodsContain(method)) {
        cardReader_->collectCardDataWithInputMethod(method, *amount_);
    }
}

void DVTCardReaderCommunicator::generateCardInfo(const std::optional<DVTReaderEventData>& data,
                                                 std::int64_t method) {
    cardInfo_ = DVTCardInfoGenerator::generateCardInfoWithCredentialsDataDictCardInputMethodCardReaderModel(
        credentials_, readerEventDataToValue(data), method,
        connectedCardReader_ ? connectedCardReader_->cardReaderModel() : DVTReaderModelUnknown);
}

void DVTCardReaderCommunicator::cardSwiped(DVTBaseCardReader& reader,
                                           const std::optional<DVTReaderEventData>& data) {
    stopScanning();
    // Before a transaction has its amount a swipe is dropped without any event to the owner. The
    // scan has been stopped all the same.
    if (!amount_) return;
    const bool fallback = inputMethodManager_->shouldUseSwipeFallback();
    // A chip card must use its chip while that is possible. With Dip available and no fallback,
    // code "201" is refused with a prompt and "101" is accepted as Swipe. In fallback "201" is
    // accepted too, recorded as SwipeFallback.
    if (cardInputMethodsContainsAnyDip() && !fallback &&
        isChippedCardServiceCode(readerEventText(data, kReaderServiceCodeKey))) {
        if (!cardInfo_) {
            reader.enableCardEvents(true);
            // An Orvik reader does not go on reading by itself, so after a refused swipe it has to
            // be told to collect again.
            if (cardReader_ && driverKind_ == DVTCardReaderDriverKind::Orvik) {
                cardReader_->collectCardDataWithInputMethod(DVTCardInputMethodUnknown, *amount_);
            }
            const char* prompt = cardInputMethodsContain(DVTCardInputMethodTap) ? kMessageDisplayDipTapCard
                                                                                : kMessageDisplayDipCard;
            filterAndCallCardReaderEvent(
                DVTReaderEventCodeSwipeErrored,
                DVTReaderEventData{{kMessageCardReaderErrorKey, std::string(prompt)}});
        }
    } else {
        generateCardInfo(data, fallback ? DVTCardInputMethodSwipeFallback : DVTCardInputMethodSwipe);
        // The card is accepted, so further card events are turned off; updateReachability respects
        // this by checking cardInfo_.
        reader.enableCardEvents(false);
        filterAndCallCardReaderEvent(DVTReaderEventCodeCardSwiped, std::nullopt);
    }
    if (amount_ && cardInfo_) callDidExtractCardInfo();
}

void DVTCardReaderCommunicator::cardInserted() {
    stopScanning();
    if (!amount_) return;
    if (cardInputMethodsContainsAnyDip() && !inputMethodManager_->shouldUseSwipeFallback()) {
        // The read is started before the owner is told. For an insert that cannot be used, the
        // driver is told so below and the owner gets InsertErrored instead of CardInserted.
        readCardData(insertedCardInputMethod());
        filterAndCallCardReaderEvent(DVTReaderEventCodeCardInserted, std::nullopt);
        return;
    }
    if (auto driver = cardReader_) driver->unsupportedInputMethod(DVTCardInputMethodDip);
    filterAndCallCardReaderEvent(DVTReaderEventCodeInsertErrored, std::nullopt);
}

void DVTCardReaderCommunicator::insertErrored(const std::optional<DVTReaderEventData>& data) {
    // The reader's own demand comes first: forced fallback wins over swipe-only, and a missing
    // flag counts as false. Otherwise the error is reported as a dip failure, but only during a
    // transaction in which the chip could have been used.
    if (readerEventFlag(data, kReaderForceFallbackKey).value_or(false)) {
        inputMethodManager_->forceSwipeFallback();
    } else if (readerEventFlag(data, kReaderSwipeOnlyKey).value_or(false)) {
        inputMethodManager_->forceSwipeOnly();
    } else if (amount_ && cardInputMethodsContainsAnyDip()) {
        inputMethodManager_->reportDipFailure();
    }
    filterAndCallCardReaderEvent(DVTReaderEventCodeInsertErrored, std::nullopt);
}

void DVTCardReaderCommunicator::cardRemoved() {
    // Outside a transaction, or once the card has been read, a removal is expected and needs no
    // prompt. Otherwise the owner is given text asking for the card again: dip while the chip is
    // usable, swipe when it is not.
    if (!amount_ || cardInfo_) {
        filterAndCallCardReaderEvent(DVTReaderEventCodeCardRemoved, std::nullopt);
        return;
    }
    if (cardInputMethodsContainsAnyDip() && !inputMethodManager_->shouldUseSwipeFallback()) {
        filterAndCallCardReaderEvent(
            DVTReaderEventCodeCardRemoved,
            DVTReaderEventData{{kMessageCardRemovalPromptKey, std::string(kMessageDisplayDipCard)}});
        return;
    }
    DVTReaderEventData prompt{{kMessageCardRemovalPromptKey, std::string(kMessageDisplaySwipeCard)}};
    // The methods are refreshed before the owner sees the swipe prompt, so that a changed list can
    // reach it first.
    if (inputMethodManager_->shouldUseSwipeFallback())
        inputMethodManager_->refreshAvailableCardInputMethods();
    filterAndCallCardReaderEvent(DVTReaderEventCodeCardRemoved, prompt);
}

void DVTCardReaderCommunicator::emvDataReceived(const std::optional<DVTReaderEventData>& data) {
    filterAndCallCardReaderEvent(DVTReaderEventCodeEmvDataReceived, std::nullopt);
    // The event data does not say how the card was presented, so it is derived from the history.
    // The EmvDataReceived code just recorded does not disturb the search.
    const std::int64_t method = lastInputMethod();
    if (readerEventText(data, kReaderTlvKey)) generateCardInfo(data, method);
    if (amount_ && cardInfo_) callDidExtractCardInfo();
    if (method == DVTCardInputMethodQuickChip) {
        // Quick Chip does not wait for the outcome: the driver is finished as soon as the owner
        // has the card record. The driver is looked up again here because the owner's callback may
        // have dropped it.
        if (auto driver = cardReader_) driver->finishProcessingWithTLV(std::string(kTlvOnlineDeferred));
    }
}

void DVTCardReaderCommunicator::finishEmvTransactionWithReaderData(
    const std::optional<DVTReaderEventData>& data) {
    if (!cardReader_) return;
    // A report without a result number becomes Unknown, still passed to the owner. An error object
    // is attached for Errored alone, with an empty text if the reader sent no message.
    const std::int64_t result =
        readerEventNumber(data, kReaderTransactionResultKey).value_or(DVTTransactionResultUnknown);
    std::optional<vplatform::Error> error;
    if (result == DVTTransactionResultErrored) {
        const std::string* message = readerEventText(data, kReaderTransactionErrorMessageKey);
        error = vplatform::Error(kErrorDomain, kErrorCodeReaderTransactionErrored,
                                 message ? *message : std::string());
    }
    callDidRequestFinishWithResult(result, error);
}

void DVTCardReaderCommunicator::callDidExtractCardInfo() {
    auto owner = delegate_.lock();
    if (owner && owner->respondsTo(DVTCardReaderCommunicatorDelegate::kDidExtractCardInfo)) {
        owner->didExtractCardInfo(cardInfo_);
    }
}

void DVTCardReaderCommunicator::callDidRequestFinishWithResult(std::int64_t result,
                                                               const std::optional<vplatform::Error>& error) {
    auto owner = delegate_.lock();
    if (owner && owner->respondsTo(DVTCardReaderCommunicatorDelegate::kDidRequestFinishWithResult)) {
        owner->didRequestFinishWithResult(result, error);
    }
}

void DVTCardReaderCommunicator::managerDidUpdateAvailableCardInputMethodsTo(
    DVTAvailableCardInputMethodManager&, const std::vector<std::int64_t>& methods) {
    // The driver learns the new methods before the owner does, so a collection the owner starts in
    // response meets an updated reader.
    if (cardReader_) cardReader_->updateCardInputMethods(methods);
    callDidUpdateAvailableCardInputMethods();
}

void DVTCardReaderCommunicator::filterAndCallCardReaderEvent(std::int64_t code,
                                                             const std::optional<DVTReaderEventData>& data) {
    // The connecting reader is passed for Connecting alone; all other codes carry
    // connectedCardReader_, which may be null. Callers that clear that member must decide whether
    // the owner should still see the reader, and order the two steps accordingly.
    const auto& reader =
        code == DVTReaderEventCodeConnecting ? currentlyConnectingCardReader_ : connectedCardReader_;
    // The owner is called before the state manager. During its callback the gatekeeper therefore
    // still holds the state from before this event.
    callDidReceiveCardReaderEvent(code, reader, data);
    const std::uint64_t event = stateManagerEventForReaderCode(code);
    if (event != UINT64_MAX) stateManager_->reportEvent(event);
}

// ---- Reports to the owner ----------------------------------------------------------------------

void DVTCardReaderCommunicator::callDidUpdateAvailableCardInputMethods() {
    auto owner = delegate_.lock();
    if (owner && owner->respondsTo(DVTCardReaderCommunicatorDelegate::kDidUpdateAvailableCardInputMethods)) {
        owner->didUpdateAvailableCardInputMethods(inputMethodManager_->availableCardInputMethods());
    }
}

void DVTCardReaderCommunicator::callDidUpdateAvailableCardReaders() {
    auto owner = delegate_.lock();
    if (!owner) {
        dvtLog({"-[DVTCardReaderCommunicator callDidUpdateAvailableCardReaders]", " - Delegate is not set"});
        return;
    }
    if (!owner->respondsTo(DVTCardReaderCommunicatorDelegate::kDidUpdateAvailableCardReaders)) {
        dvtLog({"-[DVTCardReaderCommunicator callDidUpdateAvailableCardReaders]", " - Delegate (",
                owner->description(), ") does not respond to ",
                DVTCardReaderCommunicatorDelegate::kDidUpdateAvailableCardReaders});
        return;
    }
    // A rescan empties the list, and the connected Bluetooth reader may be missing from it. It is
    // then put in front of a copy: stored [J] with B1 connected is reported as [B1, J], while
    // availableCardReaders_ stays [J].
    if (connectedCardReader_ && connectedCardReader_->cardReaderType() != DVTReaderTypeAudioJack &&
        !containsEqual(availableCardReaders_, *connectedCardReader_)) {
        auto readers = availableCardReaders_;
        readers.insert(readers.begin(), connectedCardReader_);
        owner->didUpdateAvailableCardReaders(readers);
        return;
    }
    owner->didUpdateAvailableCardReaders(availableCardReaders_);
}

void DVTCardReaderCommunicator::callDidReceiveCardReaderEvent(
    std::int64_t code, const std::shared_ptr<DVTCardReaderInfo>& reader,
    const std::optional<DVTReaderEventData>& data) {
    // Locking the weak pointer keeps the owner alive for the length of the call. If the owner is
    // gone or does not implement the callback, the event is dropped.
    auto owner = delegate_.lock();
    if (owner && owner->respondsTo(DVTCardReaderCommunicatorDelegate::kDidReceiveCardReaderEvent)) {
        owner->didReceiveCardReaderEvent(code, reader, data);
    }
}

}  // namespace draviton
