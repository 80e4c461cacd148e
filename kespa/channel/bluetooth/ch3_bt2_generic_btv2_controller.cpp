/*
 * Finds accessories with a repeating one-second poll, opens a session with a chosen one and
 * filters the bytes that come back. A scan stores name and protocol filters; matching accessories
 * gather in one list, which goes to the delegate as a copy. Connecting records the accessory at
 * once, but the connected flag is set by a task 200 ms later, which an error or that accessory's
 * departure cancels. One mutex guards the state and is released before delegate and
 * session-controller calls, because those can come back into methods that lock it. Delayed tasks
 * and notification handlers hold weak pointers, so they do not keep the controller alive.
 */
#include "kespa/channel/bluetooth/ch3_bt2_generic_btv2_controller.h"

#include <algorithm>
#include <cctype>
#include <exception>

#include "kespa/channel/ch3_project_profile.h"
#include "platform/accessory/accessory_manager.h"
#include "platform/core/log.h"
#include "platform/runtime/main_queue.h"
#include "platform/runtime/run_loop.h"

namespace draviton {

using vplatform::Bytes;
using vplatform::LogLevel;
using namespace vplatform::accessory;

namespace {

constexpr const char* kBtv2Tag = "CH3_BT2";
constexpr auto kPollInterval = std::chrono::seconds(1);
// Gives a failed open time to cancel the success report: onBTv2Error drops the pending task, so
// the delegate does not hear of a connection after an error that arrives within this delay.
constexpr auto kConnectedCallbackDelay = std::chrono::milliseconds(200);

// Function-local statics are built on first use and under the language's own locking, so these
// accessors work even when called from another file's static initializers.
std::mutex& settingsMutex() {
    static std::mutex m;
    return m;
}
CH3_BT2_LinkSettings& settingsSlot() {
    // Never destroyed: library threads may still read it while the process exits.
    static auto* settings = new CH3_BT2_LinkSettings();
    return *settings;
}

std::mutex& sharedBtv2Mutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<CH3_BT2_GenericBTv2Controller>& sharedBtv2Slot() {
    // Never destroyed: an app's reader is let go during static destruction, after this slot would be.
    static auto* const instance = new std::shared_ptr<CH3_BT2_GenericBTv2Controller>();
    return *instance;
}

// Folds case byte by byte. The unsigned char parameter matters: std::tolower is undefined for
// negative values other than EOF, and a byte such as 0xE9 is negative where char is signed.
std::string btv2Lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// An empty part matches nothing here, although find would report it at position 0. Without that
// check one empty marker would turn every accessory that has a protocol into a reader.
bool containsIgnoringCase(std::string_view text, std::string_view part) {
    return !part.empty() && btv2Lowered(text).find(btv2Lowered(part)) != std::string::npos;
}

// The run loop of the calling thread; the main queue stands in for threads that run none.
vplatform::RunLoop& btv2RunLoop() {
    if (auto* loop = vplatform::RunLoop::current()) return *loop;
    return *vplatform::MainQueue::shared();
}

// Compares pointers, not names or protocols: two Accessory objects with the same name count as
// different entries.
bool listed(const CH3_AccessoryList& list, const std::shared_ptr<Accessory>& accessory) {
    return std::find(list.begin(), list.end(), accessory) != list.end();
}

}  // namespace

// Returns a copy made under the lock, so a caller can walk the markers while another thread
// replaces them.
CH3_BT2_LinkSettings ch3Bt2LinkSettings() {
    std::lock_guard lock(settingsMutex());
    return settingsSlot();
}

void setCh3Bt2LinkSettings(CH3_BT2_LinkSettings settings) {
    std::lock_guard lock(settingsMutex());
    settingsSlot() = std::move(settings);
}

std::shared_ptr<CH3_BT2_GenericBTv2Controller> CH3_BT2_GenericBTv2Controller::sharedInstance() {
    std::lock_guard lock(sharedBtv2Mutex());
    auto& slot = sharedBtv2Slot();
    if (!slot) slot = std::make_shared<CH3_BT2_GenericBTv2Controller>();
    return slot;
}

// Empties the slot under the lock but tears the old instance down after releasing it, so
// sharedInstance() is not blocked meanwhile and can already build a successor. Others may still
// hold the old instance, which is why its tasks and observers are stopped here and not left to the
// destructor.
void CH3_BT2_GenericBTv2Controller::releaseSharedController() {
    std::shared_ptr<CH3_BT2_GenericBTv2Controller> old;
    {
        std::lock_guard lock(sharedBtv2Mutex());
        old.swap(sharedBtv2Slot());
    }
    if (old) {
        old->cancelPollAndTimeout();
        old->cancelConnectedCallback();
        old->removeAccessoryObservers();
    }
}

CH3_BT2_GenericBTv2Controller::CH3_BT2_GenericBTv2Controller() = default;

// No lock is needed: the last owner is gone, so the weak pointers in tasks and handlers can no
// longer be locked. The flag keeps the unregister call paired with an earlier register call.
CH3_BT2_GenericBTv2Controller::~CH3_BT2_GenericBTv2Controller() {
    pollTask_.cancel();
    timeoutTask_.cancel();
    connectedTask_.cancel();
    if (registeredForNotifications_)
        AccessoryManager::sharedAccessoryManager().unregisterForLocalNotifications();
}

std::shared_ptr<CH3_BT2_GenericBTv2ControllerDelegate> CH3_BT2_GenericBTv2Controller::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}
void CH3_BT2_GenericBTv2Controller::setDelegate(
    std::weak_ptr<CH3_BT2_GenericBTv2ControllerDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

bool CH3_BT2_GenericBTv2Controller::isConnectedBTv2Device() const {
    std::lock_guard lock(mutex_);
    return isConnectedBTv2Device_;
}
std::shared_ptr<Accessory> CH3_BT2_GenericBTv2Controller::getConnectedEAAccessory() const {
    std::lock_guard lock(mutex_);
    return connectedBTv2Accessory_;
}
std::int32_t CH3_BT2_GenericBTv2Controller::objBBProjectCode() const {
    std::lock_guard lock(mutex_);
    return objBBProjectCode_;
}
void CH3_BT2_GenericBTv2Controller::setObjBBProjectCode(std::int32_t code) {
    std::lock_guard lock(mutex_);
    objBBProjectCode_ = code;
}
std::vector<std::string> CH3_BT2_GenericBTv2Controller::targetDeviceNameArray() const {
    std::lock_guard lock(mutex_);
    return targetDeviceNameArray_;
}
void CH3_BT2_GenericBTv2Controller::setTargetDeviceNameArray(std::vector<std::string> names) {
    std::lock_guard lock(mutex_);
    targetDeviceNameArray_ = std::move(names);
}
std::vector<std::string> CH3_BT2_GenericBTv2Controller::targetProtocolStringArray() const {
    std::lock_guard lock(mutex_);
    return targetProtocolStringArray_;
}
void CH3_BT2_GenericBTv2Controller::setTargetProtocolStringArray(std::vector<std::string> protocols) {
    std::lock_guard lock(mutex_);
    targetProtocolStringArray_ = std::move(protocols);
}
std::int32_t CH3_BT2_GenericBTv2Controller::pollingScanTimeout() const {
    std::lock_guard lock(mutex_);
    return pollingScanTimeout_;
}
// Does not move a timeout that is already posted. During a scan it only matters whether the value
// is 0 when the timeout task runs.
void CH3_BT2_GenericBTv2Controller::setPollingScanTimeout(std::int32_t seconds) {
    std::lock_guard lock(mutex_);
    pollingScanTimeout_ = seconds;
}
CH3_AccessoryList CH3_BT2_GenericBTv2Controller::foundBTv2Accessories() const {
    std::lock_guard lock(mutex_);
    return foundBTv2Accessories_;
}

bool CH3_BT2_GenericBTv2Controller::isAccessoryNameValid(const std::string& name) const {
    std::lock_guard lock(mutex_);
    return isAccessoryNameValidLocked(name);
}

// Needs mutex_ held by the caller; std::mutex is not recursive, so callers that already own it use
// this form. A name passes when it contains one of the filters, ignoring case: filter "reader"
// accepts "My-READER-7". No filters, or an empty filter reached before a match, accept every name.
bool CH3_BT2_GenericBTv2Controller::isAccessoryNameValidLocked(const std::string& name) const {
    if (targetDeviceNameArray_.empty()) return true;
    const std::string lowerName = btv2Lowered(name);
    for (const auto& filter : targetDeviceNameArray_) {
        if (filter.empty()) return true;
        if (lowerName.find(btv2Lowered(filter)) != std::string::npos) return true;
    }
    return false;
}

// Goes by the recorded accessory, not by isConnectedBTv2Device_, so it can be true in the 200 ms
// before the connection is reported. One marker inside one protocol is enough: "Bluetooth SPP
// Port" matches "bluetooth spp".
bool CH3_BT2_GenericBTv2Controller::isConnectedBTv2DeviceWithProtocolOfKespa() const {
    const auto accessory = getConnectedEAAccessory();
    if (!accessory) return false;
    // The loop binds to a member of the returned temporary, which keeps the whole copy alive until
    // the loop ends. Reaching the vector through a function call on that temporary would not do so
    // before C++23.
    for (const auto& marker : ch3Bt2LinkSettings().readerProtocolMarkers) {
        for (const auto& protocol : accessory->protocolStrings()) {
            if (containsIgnoringCase(protocol, marker)) return true;
        }
    }
    return false;
}

// Removes earlier observers first, so scanning and then connecting does not deliver each
// notification twice and the manager's register and unregister calls stay paired.
void CH3_BT2_GenericBTv2Controller::registerAccessoryObservers() {
    removeAccessoryObservers();
    std::weak_ptr<CH3_BT2_GenericBTv2Controller> weak = weak_from_this();
    auto connectObserver = vplatform::ScopedObserver(EAAccessoryDidConnectNotification, nullptr,
                                                     [weak](const vplatform::Notification& n) {
                                                         if (auto self = weak.lock())
                                                             self->accessoryDidConnect(n);
                                                     });
    auto disconnectObserver = vplatform::ScopedObserver(EAAccessoryDidDisconnectNotification, nullptr,
                                                        [weak](const vplatform::Notification& n) {
                                                            if (auto self = weak.lock())
                                                                self->accessoryDidDisconnect(n);
                                                        });
    {
        std::lock_guard lock(mutex_);
        connectObserver_ = std::move(connectObserver);
        disconnectObserver_ = std::move(disconnectObserver);
        registeredForNotifications_ = true;
    }
    AccessoryManager::sharedAccessoryManager().registerForLocalNotifications();
}

// Moves the observers into locals that outlive the lock scope, so they are destroyed with mutex_
// free; the handlers they stand for take that mutex. A second call finds the flag false and does
// not unregister again.
void CH3_BT2_GenericBTv2Controller::removeAccessoryObservers() {
    vplatform::ScopedObserver connectObserver;
    vplatform::ScopedObserver disconnectObserver;
    bool wasRegistered = false;
    {
        std::lock_guard lock(mutex_);
        connectObserver = std::move(connectObserver_);
        disconnectObserver = std::move(disconnectObserver_);
        wasRegistered = registeredForNotifications_;
        registeredForNotifications_ = false;
    }
    if (wasRegistered) AccessoryManager::sharedAccessoryManager().unregisterForLocalNotifications();
}

void CH3_BT2_GenericBTv2Controller::cancelPollAndTimeout() {
    std::lock_guard lock(mutex_);
    pollTask_.cancel();
    timeoutTask_.cancel();
}

void CH3_BT2_GenericBTv2Controller::cancelConnectedCallback() {
    std::lock_guard lock(mutex_);
    connectedTask_.cancel();
}

// Does nothing while a device is connected. Otherwise it starts with an empty list and replaces
// both filters; a missing filter means the same as an empty one, no restriction. Any earlier poll
// and timeout are cancelled before the new ones are posted, so two polling chains do not run side
// by side. The first pass comes one second after the call, not at once.
void CH3_BT2_GenericBTv2Controller::scanBTv2DeviceProtocolStringArrayPollingTimeout(
    const std::optional<std::vector<std::string>>& names,
    const std::optional<std::vector<std::string>>& protocols, std::int32_t pollingTimeout) {
    {
        std::lock_guard lock(mutex_);
        if (isConnectedBTv2Device_) return;
        foundBTv2Accessories_.clear();
    }
    // Must run without mutex_, because it locks the mutex itself; hence the two separate lock
    // scopes in this method.
    registerAccessoryObservers();
    auto& loop = btv2RunLoop();
    std::weak_ptr<CH3_BT2_GenericBTv2Controller> weak = weak_from_this();
    std::lock_guard lock(mutex_);
    targetDeviceNameArray_ = names.value_or(std::vector<std::string>{});
    targetProtocolStringArray_ = protocols.value_or(std::vector<std::string>{});
    pollingScanTimeout_ = pollingTimeout;
    pollTask_.cancel();
    timeoutTask_.cancel();
    timeoutTask_ = loop.postAfter(
        std::chrono::seconds(pollingTimeout),
        [weak] {
            if (auto self = weak.lock()) self->handlePollingScanTimeout_BTv2();
        },
        this);
    pollTask_ = loop.postAfter(
        kPollInterval,
        [weak] {
            if (auto self = weak.lock()) self->pollingScan_BTv2();
        },
        this);
}

// Ends the poll and its timeout only. The found list, the filters, the observers and an open
// session stay as they are.
void CH3_BT2_GenericBTv2Controller::stopScanBTv2() { cancelPollAndTimeout(); }

// One pass of the poll, which posts the next pass at its end. The list only grows here; entries
// leave it on a new scan, a reset or a disconnect. The delegate is called only when this pass
// added something, so an unchanged set of accessories causes no repeated refreshes.
void CH3_BT2_GenericBTv2Controller::pollingScan_BTv2() {
    bool added = false;
    std::shared_ptr<Accessory> connected;
    CH3_AccessoryList found;
    // An exception skips the postAfter at the end and so stops the polling chain; the timeout task
    // stays posted and still ends the scan. The lock taken inside the block is released before the
    // delegate is called.
    try {
        const auto accessories = AccessoryManager::sharedAccessoryManager().connectedAccessories();
        std::lock_guard lock(mutex_);
        const bool noProtocolFilter = targetProtocolStringArray_.empty();
        for (const auto& accessory : accessories) {
            if (!isAccessoryNameValidLocked(accessory->name())) continue;
            if (noProtocolFilter) {
                // Only the first accessory whose name passes counts without a protocol filter.
                if (!listed(foundBTv2Accessories_, accessory)) {
                    foundBTv2Accessories_.push_back(accessory);
                    added = true;
                }
                // Leaves the loop even when the accessory was already listed. With A and B both
                // passing the name filter, later passes stop at A again and B is not added while A
                // comes first.
                break;
            }
            bool matches = false;
            for (const auto& protocol : accessory->protocolStrings()) {
                for (const auto& target : targetProtocolStringArray_) {
                    // A substring match in any case. An empty target matches every protocol, but
                    // an accessory that reports no protocols cannot match a non-empty filter list.
                    if (btv2Lowered(protocol).find(btv2Lowered(target)) != std::string::npos) {
                        matches = true;
                        break;
                    }
                }
                if (matches) break;
            }
            if (matches && !listed(foundBTv2Accessories_, accessory)) {
                foundBTv2Accessories_.push_back(accessory);
                added = true;
            }
        }
        connected = connectedBTv2Accessory_;
        found = foundBTv2Accessories_;
    } catch (const std::exception& e) {
        vplatform::log(
            LogLevel::Error, kBtv2Tag,
            std::string("❌Error at -[CH3_BT2_GenericBTv2Controller pollingScan_BTv2] - exception: ") +
                e.what());
        return;
    }
    if (added) {
        if (auto d = delegate()) {
            d->onBTv2DeviceListRefreshFoundDevices(connected, found);
        }
    }
    std::weak_ptr<CH3_BT2_GenericBTv2Controller> weak = weak_from_this();
    auto& loop = btv2RunLoop();
    std::lock_guard lock(mutex_);
    pollTask_ = loop.postAfter(
        kPollInterval,
        [weak] {
            if (auto self = weak.lock()) self->pollingScan_BTv2();
        },
        this);
}

// Ends a scan when its time is up. If something was found, polling just stops and the list is kept
// for the caller to pick from. If nothing was found, the session and filters are reset first and
// then the timeout is reported.
void CH3_BT2_GenericBTv2Controller::handlePollingScanTimeout_BTv2() {
    bool empty = false;
    {
        std::lock_guard lock(mutex_);
        // A timeout of 0 means no limit: the task fires at once, returns here and leaves the poll
        // running.
        if (pollingScanTimeout_ == 0) return;
        pollTask_.cancel();
        timeoutTask_.cancel();
        empty = foundBTv2Accessories_.empty();
    }
    if (empty) closeBTv2SessionAndReset();
    {
        std::lock_guard lock(mutex_);
        // Looks again because the mutex was free during the reset; a device found or connected in
        // that gap makes the timeout report wrong.
        if (!foundBTv2Accessories_.empty() || isConnectedBTv2Device_) return;
    }
    if (auto d = delegate()) d->onBTv2ScanTimeout();
}

// Refuses an accessory that is no longer connected with error 1, before touching the scan, so a
// running poll goes on. Otherwise the scan stops, and success reaches the delegate through the
// delayed task, not through this call.
void CH3_BT2_GenericBTv2Controller::connectBTv2Device(const std::shared_ptr<Accessory>& accessory) {
    if (!accessory) {
        vplatform::log(LogLevel::Error, kBtv2Tag, "❌Not class of EAAccessory");
        return;
    }
    const auto accessories = AccessoryManager::sharedAccessoryManager().connectedAccessories();
    if (!listed(accessories, accessory)) {
        vplatform::log(LogLevel::Warning, kBtv2Tag, "GALog_AccessoryConnectionLost");
        onBTv2Error(CH3_BT2_Error_AccessoryNotConnected);
        return;
    }
    std::weak_ptr<CH3_BT2_GenericBTv2Controller> weak = weak_from_this();
    auto& loop = btv2RunLoop();
    {
        std::lock_guard lock(mutex_);
        pollTask_.cancel();
        timeoutTask_.cancel();
        connectedTask_.cancel();
        // Posted before the session is opened, so that an error raised during the open finds the
        // task and cancels it. Posted afterwards, it would still report a connection.
        connectedTask_ = loop.postAfter(
            kConnectedCallbackDelay,
            [weak] {
                if (auto self = weak.lock()) self->performSelector_onBTv2DeviceConnectedAndOpenedSession();
            },
            this);
    }
    // A reset removes the observers, and a connect may follow without a new scan; without them the
    // accessory's departure would go unnoticed.
    registerAccessoryObservers();
    const auto& protocols = accessory->protocolStrings();
    // The session always uses the accessory's first protocol; one without any cannot be opened and
    // is refused by the session controller with error 0.
    openBTv2SessionProtocolString(accessory, protocols.empty() ? std::string() : protocols.front());
}

void CH3_BT2_GenericBTv2Controller::openBTv2SessionProtocolString(const std::shared_ptr<Accessory>& accessory,
                                                                  const std::string& protocolString) {
    auto session = CH3_BT2_EADSessionController::sharedController();
    // Set before openSession, so that errors from the open already come to this object.
    session->setDelegate(weak_from_this());
    session->setupControllerForAccessoryWithProtocolString(accessory, protocolString);
    session->setAccessory(accessory);
    // Turns an empty string into no protocol at all, replacing the empty one passed by the setup
    // call above.
    session->setProtocolString(protocolString.empty() ? std::nullopt
                                                      : std::optional<std::string>(protocolString));
    session->openSession();
    // Locked only after the open, since an error reported from inside it runs onBTv2Error, which
    // takes the same mutex.
    std::lock_guard lock(mutex_);
    connectedBTv2Accessory_ = accessory;
}

// Sets the flag before telling the delegate, so a delegate that asks isConnectedBTv2Device() from
// the callback gets true.
void CH3_BT2_GenericBTv2Controller::performSelector_onBTv2DeviceConnectedAndOpenedSession() {
    {
        std::lock_guard lock(mutex_);
        isConnectedBTv2Device_ = true;
    }
    if (auto d = delegate()) {
        d->onBTv2DeviceConnectedAndOpenedSession();
    }
    reportListRefresh();
}

void CH3_BT2_GenericBTv2Controller::reportListRefresh() {
    std::shared_ptr<Accessory> connected;
    CH3_AccessoryList found;
    {
        std::lock_guard lock(mutex_);
        connected = connectedBTv2Accessory_;
        found = foundBTv2Accessories_;
    }
    if (auto d = delegate()) {
        d->onBTv2DeviceListRefreshFoundDevices(connected, found);
    }
}

// Clears filters, list and connected flag, and puts the timeout back to its initial 1. The lock is
// dropped around closeSession because the session controller has this object as its delegate, and
// a callback into onBTv2Error would otherwise deadlock.
void CH3_BT2_GenericBTv2Controller::closeBTv2SessionAndReset() {
    cancelPollAndTimeout();
    removeAccessoryObservers();
    {
        std::lock_guard lock(mutex_);
        targetDeviceNameArray_.clear();
        targetProtocolStringArray_.clear();
        pollingScanTimeout_ = 1;
    }
    CH3_BT2_EADSessionController::sharedController()->closeSession();
    std::lock_guard lock(mutex_);
    foundBTv2Accessories_.clear();
    isConnectedBTv2Device_ = false;
}

// Data is dropped without an error when the recorded accessory has no reader protocol. What passes
// is only queued; the session controller's thread writes it.
void CH3_BT2_GenericBTv2Controller::sendBTv2DataMaxSendDataBlockSize(const Bytes& data,
                                                                     std::int32_t maxSendDataBlockSize) {
    if (!isConnectedBTv2DeviceWithProtocolOfKespa()) return;
    CH3_BT2_EADSessionController::sharedController()->writeBTv2DataMaxSendDataBlockSize(data,
                                                                                        maxSendDataBlockSize);
}

// Any error cancels a pending success report. Codes 0 and 1 also mean there is no connection; a
// failed write, code 2, leaves the flag alone.
void CH3_BT2_GenericBTv2Controller::onBTv2Error(std::int32_t errorCode) {
    {
        std::lock_guard lock(mutex_);
        connectedTask_.cancel();
        if (errorCode == CH3_BT2_Error_SessionNotOpened || errorCode == CH3_BT2_Error_AccessoryNotConnected) {
            isConnectedBTv2Device_ = false;
        }
    }
    if (auto d = delegate()) d->onBTv2Error(errorCode);
}

void CH3_BT2_GenericBTv2Controller::onBTv2RawDataSent(const Bytes&) {}

// Reader protocols deliver bytes that go on unchanged; other accessories have their wrapping cut
// off first. In both cases the profile of the project code decides whether the bytes are passed on
// or only logged about.
void CH3_BT2_GenericBTv2Controller::onBTv2RawDataReceived(const Bytes& data) {
    const std::int32_t code = objBBProjectCode();
    auto pass = [this](const Bytes& bytes) {
        if (auto d = delegate()) d->onBTv2DataReceived(bytes);
    };
    if (isConnectedBTv2DeviceWithProtocolOfKespa()) {
        if (CH3_ProjectProfile::of(code).btv2PassesReaderProtocolAnswers) {
            pass(data);
        } else {
            vplatform::log(LogLevel::Warning, kBtv2Tag, "*** Not yet implemented ***");
        }
        return;
    }
    // Accessories without a reader protocol wrap every answer in an 8-byte header and a 1-byte trailer.
    if (data.size() < 10) {
        vplatform::log(LogLevel::Error, kBtv2Tag, "ERROR - BTv2 - Invalid command format (9519)");
        return;
    }
    if (CH3_ProjectProfile::of(code).btv2PassesWrappedAnswers) {
        pass(Bytes(data.begin() + 8, data.end() - 1));
    } else {
        vplatform::log(LogLevel::Warning, kBtv2Tag, "*** Not yet implemented ***");
    }
}

// Nothing to do on arrival: while a scan runs, its next pass picks up a new accessory.
void CH3_BT2_GenericBTv2Controller::accessoryDidConnect(const vplatform::Notification&) {}

void CH3_BT2_GenericBTv2Controller::accessoryDidDisconnect(const vplatform::Notification& notification) {
    const auto accessory = AccessoryManager::sharedAccessoryManager().accessoryFromNotification(notification);
    {
        // A pending connect is abandoned only when its own accessory (or one we cannot tell) goes away;
        // another accessory leaving must not strand the reader with an open session never reported.
        std::lock_guard lock(mutex_);
        if (!accessory || accessory == connectedBTv2Accessory_) connectedTask_.cancel();
    }
    // An accessory without protocols, or one that cannot be told, causes neither a disconnect
    // report nor a list refresh.
    if (!accessory || accessory->protocolStrings().empty()) return;
    bool endedConnection = false;
    const auto accessories = AccessoryManager::sharedAccessoryManager().connectedAccessories();
    {
        std::lock_guard lock(mutex_);
        // Only the connected reader going away ends the connection; other accessories come and go
        // while its session stays open.
        if (isConnectedBTv2Device_ && accessory == connectedBTv2Accessory_) {
            isConnectedBTv2Device_ = false;
            connectedBTv2Accessory_.reset();
            endedConnection = true;
        }
        // Rebuilds the list from what is still connected, taking the first accessory whose name
        // passes. The protocol filter is not applied here, and the list ends up with one entry at
        // most.
        foundBTv2Accessories_.clear();
        for (const auto& candidate : accessories) {
            if (isAccessoryNameValidLocked(candidate->name())) {
                foundBTv2Accessories_.push_back(candidate);
                break;
            }
        }
    }
    // The disconnect is reported before the refresh, and the refresh then carries a null connected
    // accessory. If the accessory left before the delayed report, the flag was still false and
    // only the refresh is sent.
    if (endedConnection) {
        if (auto d = delegate()) d->onBTv2DeviceDisconnected();
    }
    reportListRefresh();
}

}  // namespace draviton
