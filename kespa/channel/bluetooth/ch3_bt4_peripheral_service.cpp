/*
 * Runs the data exchange with one reader peripheral: finds its service and characteristics,
 * subscribes to incoming values and writes outgoing data in blocks. Discovery is a chain in which
 * startDiscoverServices leads to the service callback, which asks for the characteristics, whose
 * callback stores them and tells the delegate. Sending then picks a characteristic, a write type
 * and a pacing from what was found, the project code and the options in the dictionary. One mutex
 * guards the peripheral and characteristics and is released before the delegate or peripheral is
 * asked to act; a second one keeps sends apart.
 */
#include "kespa/channel/bluetooth/ch3_bt4_peripheral_service.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <vector>

#include "kespa/channel/ch3_project_profile.h"
#include "kespa/channel/codec/ch3_utility_controller.h"
#include "kespa/channel/codec/ch3_value_access.h"
#include "platform/core/hex.h"
#include "platform/runtime/main_queue.h"
#include "platform/runtime/run_loop.h"
#include "platform/store/device_info.h"

namespace draviton {

using vplatform::Bytes;
using namespace vplatform::ble;

namespace {

// The sum 4 + 8 + 16, compared for equality and not as a mask. A characteristic that can also be
// read (2) has 30 and doesn't match.
constexpr unsigned kProject11SharedCharacteristicProperties = 28;  // write w/o response + write + notify
// Upper bound on one nap while waiting for an acknowledgement, so a lost connection is noticed
// within about this time even if nothing signals.
constexpr auto kAcknowledgementPollStep = std::chrono::milliseconds(5);
constexpr double kDelayIntervalUnit = 0.00125;

// Both settings are shared by the whole process, not kept per peripheral. They are atomic because
// a send can read them while another thread changes them.
std::atomic<std::int32_t> gWriteResponseMode{0};
std::atomic<double> gWriteWithoutResponseDelayInterval{45.0};

bool peripheralReaderProject(std::int32_t code) { return CH3_ProjectProfile::of(code).bleReader; }
bool sendsAckedBlocks(std::int32_t code) { return CH3_ProjectProfile::of(code).bleAckedBlocks; }

// Consecutive blocks of `size` bytes, the last one shorter; none for a size below 1.
std::vector<Bytes> blocksOf(const Bytes& data, std::int64_t size) {
    std::vector<Bytes> blocks;
    if (size < 1) return blocks;
    // With 45 bytes and a size of 20 the blocks start at 0, 20 and 40 and hold 20, 20 and 5 bytes.
    // Empty data gives no blocks.
    for (std::size_t at = 0; at < data.size(); at += static_cast<std::size_t>(size)) {
        const std::size_t end = std::min(data.size(), at + static_cast<std::size_t>(size));
        blocks.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(at),
                            data.begin() + static_cast<std::ptrdiff_t>(end));
    }
    return blocks;
}

// Uses the calling thread's run loop when it has one and the main queue otherwise, so delayed
// blocks still have a loop to fire on when the sender is a plain worker thread.
vplatform::RunLoop& peripheralRunLoop() {
    if (auto* loop = vplatform::RunLoop::current()) return *loop;
    return *vplatform::MainQueue::shared();
}

}  // namespace

// Registration as the peripheral's delegate happens here and not in the constructor, because an
// object can't hand out a shared pointer to itself until make_shared has finished. With a null
// peripheral the service exists but its sends and discovery do nothing.
std::shared_ptr<CH3_BT4_PeripheralService> CH3_BT4_PeripheralService::initWithPeripheralController(
    std::shared_ptr<Peripheral> peripheral, std::weak_ptr<draviton::PeripheralDelegate> delegate) {
    auto service = std::make_shared<CH3_BT4_PeripheralService>(peripheral, std::move(delegate));
    if (peripheral) peripheral->setDelegate(service);
    return service;
}

CH3_BT4_PeripheralService::CH3_BT4_PeripheralService(std::shared_ptr<Peripheral> peripheral,
                                                     std::weak_ptr<draviton::PeripheralDelegate> delegate)
    : servicePeripheral_(std::move(peripheral)),
      peripheralDelegate_(std::move(delegate)),
      objCBUUID_SendData_(uuidFromText(kCH3_CharacteristicUUID_SendData)),
      objCBUUID_SendDataWithoutResponse_(uuidFromText(kCH3_CharacteristicUUID_SendDataWithoutResponse)),
      objCBUUID_ReceiveData_(uuidFromText(kCH3_CharacteristicUUID_ReceiveData)) {}

CH3_BT4_PeripheralService::~CH3_BT4_PeripheralService() = default;

std::shared_ptr<Peripheral> CH3_BT4_PeripheralService::peripheral() const {
    std::lock_guard lock(mutex_);
    return servicePeripheral_;
}
std::int32_t CH3_BT4_PeripheralService::objBBProjectCode() const {
    std::lock_guard lock(mutex_);
    return objBBProjectCode_;
}
void CH3_BT4_PeripheralService::setObjBBProjectCode(std::int32_t code) {
    std::lock_guard lock(mutex_);
    objBBProjectCode_ = code;
}
bool CH3_BT4_PeripheralService::hasSendDataCharacteristic() const {
    std::lock_guard lock(mutex_);
    return objCBCharacteristic_SendData_ != nullptr;
}
bool CH3_BT4_PeripheralService::hasSendDataWithoutResponseCharacteristic() const {
    std::lock_guard lock(mutex_);
    return objCBCharacteristic_SendDataWithoutResponse_ != nullptr;
}
bool CH3_BT4_PeripheralService::hasReceiveDataCharacteristic() const {
    std::lock_guard lock(mutex_);
    return objCBCharacteristic_ReceiveData_ != nullptr;
}

// Null once the delegate's owner has let go of it, so callers have to test the result. The
// returned pointer keeps the delegate alive for the duration of the call.
std::shared_ptr<draviton::PeripheralDelegate> CH3_BT4_PeripheralService::delegate() const {
    return peripheralDelegate_.lock();
}

// Compares identity, not identifiers. After reset() the stored pointer is null, so late callbacks
// that make this check are dropped.
bool CH3_BT4_PeripheralService::isOurs(const Peripheral& peripheral) const {
    std::lock_guard lock(mutex_);
    return servicePeripheral_.get() == &peripheral;
}

// Turns 32 digits into the 8-4-4-4-12 form of 36 characters. Other lengths pass unchanged, which
// covers short UUIDs and text that already has hyphens.
std::string CH3_BT4_PeripheralService::Convert128bitUUID2PunctuatedByHyphens(const std::string& text) {
    if (text.size() != 32) return text;
    return text.substr(0, 8) + "-" + text.substr(8, 4) + "-" + text.substr(12, 4) + "-" + text.substr(16, 4) +
           "-" + text.substr(20, 12);
}

// Text that doesn't parse gives a default Uuid instead of an error, so a mistyped constant shows
// up only as a characteristic that is not found.
Uuid CH3_BT4_PeripheralService::uuidFromText(const std::string& text) {
    return Uuid::fromString(Convert128bitUUID2PunctuatedByHyphens(text)).value_or(Uuid());
}

// Every nonzero mode is stored as 1. Mode 0 lets project-11 sends wait for an acknowledgement
// after each block.
void CH3_BT4_PeripheralService::setWriteResponseMode(std::int32_t mode) {
    gWriteResponseMode = mode != 0 ? 1 : 0;
}
std::int32_t CH3_BT4_PeripheralService::writeResponseMode() { return gWriteResponseMode.load(); }
// Counted in units of kDelayIntervalUnit seconds: the initial 45 gives 45 * 0.00125 = 0.05625 s,
// or 56.25 ms.
void CH3_BT4_PeripheralService::setWriteWithoutResponseDelayInterval(double interval) {
    gWriteWithoutResponseDelayInterval = interval;
}
double CH3_BT4_PeripheralService::writeWithoutResponseDelayInterval() {
    return gWriteWithoutResponseDelayInterval.load();
}

bool CH3_BT4_PeripheralService::isIosVersionLargerOrEqual(const std::string& version) {
    return CH3_UtilityController::isVersionLargerOrEqual(
        vplatform::DeviceInfo::sharedInstance().systemVersion(), version);
}

Bytes CH3_BT4_PeripheralService::hexStringToBytes(const std::string& text) {
    // Trimmed, two digits per byte, an odd last digit ignored.
    std::size_t first = 0;
    // The casts in the trimming loops matter, because isspace is undefined for negative char
    // values. Text of blanks alone ends with first equal to last and decodes to no bytes.
    std::size_t last = text.size();
    while (first < last && std::isspace(static_cast<unsigned char>(text[first]))) ++first;
    while (last > first && std::isspace(static_cast<unsigned char>(text[last - 1]))) --last;
    Bytes out;
    // The text " 0A1 " is trimmed to "0A1", loses its odd last digit and gives the single byte
    // 0x0A.
    vplatform::hex::decodeInto(std::string_view(text).substr(first, last - first), out,
                               {vplatform::hex::OddLength::DropLast, vplatform::hex::BadPair::LeadingDigit});
    return out;
}

bool CH3_BT4_PeripheralService::isIpad() {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test
    // that doesn't scan the rest of the string.
    return vplatform::DeviceInfo::sharedInstance().model().rfind("iPad", 0) == 0;
}

std::string CH3_BT4_PeripheralService::getCurrentTimeString() {
    const auto now = vplatform::wallClockNow();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm local{};
    localtime_r(&seconds, &local);
    // The result, such as "07:05.042", has minutes, seconds and milliseconds but no hour, so it
    // repeats every hour. Its nine characters and the terminator fit the buffer.
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d.%03d", local.tm_min, local.tm_sec, static_cast<int>(millis));
    return text;
}

void CH3_BT4_PeripheralService::startDiscoverServices() {
    // Asks for the reader service alone, which spares the discovery of services this class
    // wouldn't use.
    if (auto p = peripheral()) p->discoverServices(std::vector<Uuid>{uuidFromText(kCH3_ServiceUUID_OroPad)});
}

void CH3_BT4_PeripheralService::peripheralDidDiscoverServices(Peripheral& peripheral,
                                                              const std::optional<vplatform::Error>& error) {
    // Errors and callbacks for another peripheral end the chain without a report to the delegate.
    if (error || !isOurs(peripheral)) return;
    const auto services = peripheral.services();
    if (services.empty()) return;
    const Uuid serviceUuid = uuidFromText(kCH3_ServiceUUID_OroPad);
    std::shared_ptr<Service> reader;
    std::vector<Uuid> wanted;
    {
        std::lock_guard lock(mutex_);
        // Cleared before the search so that a peripheral without the reader service doesn't keep a
        // service from an earlier discovery.
        objCBService_OroPad_.reset();
        for (const auto& s : services) {
            if (s->uuid() == serviceUuid) {
                objCBService_OroPad_ = s;
                break;
            }
        }
        // Copies are taken under the lock and used after it. A peripheral that answered on the
        // same thread would otherwise meet a mutex that is already held.
        reader = objCBService_OroPad_;
        wanted = {objCBUUID_SendData_, objCBUUID_SendDataWithoutResponse_, objCBUUID_ReceiveData_};
    }
    // Without the reader service nothing follows; the link's characteristic time-out reports it.
    if (reader) peripheral.discoverCharacteristicsForService(wanted, reader);
}

void CH3_BT4_PeripheralService::peripheralDidDiscoverCharacteristicsForServiceError(
    Peripheral& peripheral, const std::shared_ptr<Service>& service,
    const std::optional<vplatform::Error>& error) {
    if (!isOurs(peripheral) || error) return;
    {
        std::lock_guard lock(mutex_);
        // Characteristics of a service other than the one chosen in peripheralDidDiscoverServices
        // are ignored.
        if (service != objCBService_OroPad_) return;
    }
    for (const auto& c : service->characteristics()) {
        bool sendFound = false;
        bool withoutResponseFound = false;
        std::shared_ptr<Characteristic> receive;
        {
            std::lock_guard lock(mutex_);
            if (c->uuid() == objCBUUID_SendData_) {
                objCBCharacteristic_SendData_ = c;
                sendFound = true;
                // Readers of project 11 send and receive on the one characteristic.
                if (sendsAckedBlocks(objBBProjectCode_) &&
                    c->properties() == kProject11SharedCharacteristicProperties) {
                    // From here on, incoming values and notification changes are matched against
                    // the send UUID. The project code has to be set before this point, because the
                    // decision is made only while characteristics are being found.
                    objCBUUID_ReceiveData_ = objCBUUID_SendData_;
                }
            }
            if (c->uuid() == objCBUUID_SendDataWithoutResponse_) {
                objCBCharacteristic_SendDataWithoutResponse_ = c;
                withoutResponseFound = true;
            }
            // Has to come after the send test and must not become an else branch: when the receive
            // UUID has just been redirected, the same characteristic matches here too and is
            // stored for both directions.
            if (c->uuid() == objCBUUID_ReceiveData_) {
                objCBCharacteristic_ReceiveData_ = c;
                receive = c;
            }
        }
        // The delegate is called with the lock released, because it may ask this object which
        // characteristics it has, and those getters take the same mutex.
        const auto d = delegate();
        if (sendFound && d) d->onCharacteristicFound_SendData();
        if (withoutResponseFound && d) {
            d->onCharacteristicFound_SendDataWithoutResponse();
        }
        if (receive) {
            if (d) d->onCharacteristicFound_ReceiveData();
            peripheral.setNotifyValueForCharacteristic(true, receive);
        }
    }
}

// Rebuilds the stored service and characteristics from what the peripheral already holds, without
// a new discovery. It reports the send and receive characteristics through the restore callbacks
// and leaves notifications alone; setupReadCharacteristicNotify turns them on.
void CH3_BT4_PeripheralService::restoreCharacteristics() {
    const auto p = peripheral();
    if (!p) return;
    const Uuid serviceUuid = uuidFromText(kCH3_ServiceUUID_OroPad);
    std::shared_ptr<Service> reader;
    for (const auto& s : p->services()) {
        if (s->uuid() == serviceUuid) {
            reader = s;
            break;
        }
    }
    {
        std::lock_guard lock(mutex_);
        objCBService_OroPad_ = reader;
    }
    if (!reader) return;
    for (const auto& c : reader->characteristics()) {
        bool sendFound = false;
        bool receiveFound = false;
        {
            std::lock_guard lock(mutex_);
            if (c->uuid() == objCBUUID_SendData_) {
                objCBCharacteristic_SendData_ = c;
                sendFound = true;
                if (sendsAckedBlocks(objBBProjectCode_) &&
                    c->properties() == kProject11SharedCharacteristicProperties) {
                    objCBUUID_ReceiveData_ = objCBUUID_SendData_;
                }
            }
            if (c->uuid() == objCBUUID_SendDataWithoutResponse_)
                objCBCharacteristic_SendDataWithoutResponse_ = c;
            if (c->uuid() == objCBUUID_ReceiveData_) {
                objCBCharacteristic_ReceiveData_ = c;
                receiveFound = true;
            }
        }
        const auto d = delegate();
        if (sendFound && d) {
            d->onCharacteristicFound_SendData_RestoreState();
        }
        if (receiveFound && d) {
            d->onCharacteristicFound_ReceiveData_RestoreState();
        }
    }
}

void CH3_BT4_PeripheralService::setupReadCharacteristicNotify() {
    std::shared_ptr<Peripheral> p;
    std::shared_ptr<Characteristic> receive;
    {
        std::lock_guard lock(mutex_);
        p = servicePeripheral_;
        receive = objCBCharacteristic_ReceiveData_;
    }
    // Does nothing until a receive characteristic has been stored, so it is useful only after
    // discovery or restoreCharacteristics.
    if (p && receive) p->setNotifyValueForCharacteristic(true, receive);
}

void CH3_BT4_PeripheralService::setCharacteristicNotifications(bool enabled) {
    std::shared_ptr<Peripheral> p;
    Uuid receiveUuid;
    {
        std::lock_guard lock(mutex_);
        p = servicePeripheral_;
        // Copied because the UUID may have been redirected to the send characteristic. Searching
        // by it finds the right one in both layouts.
        receiveUuid = objCBUUID_ReceiveData_;
    }
    if (!p) return;
    const Uuid serviceUuid = uuidFromText(kCH3_ServiceUUID_OroPad);
    for (const auto& s : p->services()) {
        if (s->uuid() != serviceUuid) continue;
        for (const auto& c : s->characteristics()) {
            if (c->uuid() == receiveUuid) p->setNotifyValueForCharacteristic(enabled, c);
        }
    }
}

void CH3_BT4_PeripheralService::reset() {
    std::shared_ptr<Peripheral> old;
    {
        std::lock_guard lock(mutex_);
        // Swapping moves the reference into a local that outlives the lock, so if it is the last
        // one, the peripheral is destroyed after the mutex is free.
        old.swap(servicePeripheral_);
    }
    acknowledged_.signal();  // a project-11 send waiting for an acknowledgement gives up
}

void CH3_BT4_PeripheralService::sendBTv4Data(const Bytes& data) {
    // Carries only the data, so the defaults apply: write with response where possible, default
    // block size and no delay.
    vplatform::Value dict = vplatform::Value::object();
    dict["data"] = vplatform::dataValue(data);
    sendBTv4DataWithDict(dict);
}

// Looks up the peripheral and characteristic when the block fires, not when it was queued, so
// blocks still pending after reset() are dropped.
void CH3_BT4_PeripheralService::writeValueWithDelay(const Bytes& data) {
    std::shared_ptr<Peripheral> p;
    std::shared_ptr<Characteristic> target;
    {
        std::lock_guard lock(mutex_);
        p = servicePeripheral_;
        target = objCBCharacteristic_SendDataWithoutResponse_;
    }
    if (p && target)
        p->writeValueForCharacteristicType(data, target, CharacteristicWriteType::WithoutResponse);
}

void CH3_BT4_PeripheralService::sendBTv4DataWithDict(const vplatform::Value& dict) {
    // Held for the whole call, so blocks of two messages written directly don't interleave; a
    // project-11 send keeps it through its waits as well. For delayed blocks it covers the
    // queuing, not the later writes.
    std::lock_guard sending(sendMutex_);
    std::shared_ptr<Peripheral> p;
    std::shared_ptr<Characteristic> send;
    std::shared_ptr<Characteristic> withoutResponse;
    std::int32_t project = 0;
    {
        std::lock_guard lock(mutex_);
        p = servicePeripheral_;
        send = objCBCharacteristic_SendData_;
        withoutResponse = objCBCharacteristic_SendDataWithoutResponse_;
        project = objBBProjectCode_;
    }
    // A reader without FFA2 is still reported connected through FFA3, so FFA3 carries its sends.
    if ((!send && !withoutResponse) || !p || p->state() != PeripheralState::Connected) return;
    const auto span = ch3_value::data(dict, "data");
    if (span.empty()) return;
    const Bytes data(span.begin(), span.end());

    // This path ignores the options in the dictionary. Without a send characteristic it falls back
    // to the other one, which gives no acknowledgements to wait for.
    if (sendsAckedBlocks(project)) {
        sendProject11(data, p, send ? send : withoutResponse, send != nullptr);
        return;
    }
    const bool withResponse = ch3_value::flag(dict, "isWithResponse", true);
    std::int64_t blockSize = kDefaultBlockSize;
    if (isIosVersionLargerOrEqual("7.0"))
        blockSize = ch3_value::integer(dict, "BT4ChannelBlockSize", kDefaultBlockSize);
    double delay = 0;
    // A missing or non-numeric delay stays 0, which means no pacing.
    if (const auto* v = ch3_value::find(dict, "writeValueDelay"); v && v->is_number())
        delay = v->get<double>();

    // Taken when a response is wanted, and also when it isn't but the send characteristic is the
    // only one. If only the other characteristic exists, the code below writes without response
    // even though one was asked for.
    if (send && (withResponse || !withoutResponse)) {
        for (const auto& block : blocksOf(data, blockSize)) {
            p->writeValueForCharacteristicType(block, send, CharacteristicWriteType::WithResponse);
        }
        return;
    }
    // Projects without the reader flag get the data as one write, whatever block size and delay
    // were given.
    if (!peripheralReaderProject(project)) {
        p->writeValueForCharacteristicType(data, withoutResponse, CharacteristicWriteType::WithoutResponse);
        return;
    }
    const auto blocks = blocksOf(data, blockSize);
    if (delay <= 0) {
        for (const auto& block : blocks) {
            p->writeValueForCharacteristicType(block, withoutResponse,
                                               CharacteristicWriteType::WithoutResponse);
        }
        return;
    }
    // Block k waits k delays, the first one included; the blocks fire on the sending thread's loop.
    auto& loop = peripheralRunLoop();
    std::weak_ptr<CH3_BT4_PeripheralService> weak = weak_from_this();
    // With a delay of 0.02 s and three blocks the writes are due at 0.02, 0.04 and 0.06 s, all
    // counted from now. Each task owns a copy of its block and holds the service weakly, so queued
    // blocks don't keep it alive.
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        loop.postAfter(
            vplatform::secondsToDuration(delay * static_cast<double>(k + 1)),
            [weak, block = blocks[k]] {
                if (auto self = weak.lock()) self->writeValueWithDelay(block);
            },
            this);
    }
}

// Writes the blocks in order while blocking the calling thread, either waiting for each
// acknowledgement or pausing at intervals. It returns nothing, so a caller can't tell a full send
// from one cut short.
void CH3_BT4_PeripheralService::sendProject11(const Bytes& data, const std::shared_ptr<Peripheral>& p,
                                              const std::shared_ptr<Characteristic>& target,
                                              bool canAcknowledge) {
    const bool acknowledged = canAcknowledge && writeResponseMode() == 0;
    const auto pause = vplatform::secondsToDuration(writeWithoutResponseDelayInterval() * kDelayIntervalUnit);
    std::size_t written = 0;
    for (const auto& block : blocksOf(data, kDefaultBlockSize)) {
        if (acknowledged) {
            // Read before the write, because the acknowledgement may arrive before the loop
            // starts. If the count was 7, the callback makes it 8 and the loop ends at once.
            const std::int32_t before = didWriteValueCompletedCount_.load();
            p->writeValueForCharacteristicType(block, target, CharacteristicWriteType::WithResponse);
            // The count and the connection state decide, not the semaphore. A leftover signal from
            // an earlier block merely causes one more check. The write callback has to be able to
            // run while this thread waits.
            while (didWriteValueCompletedCount_.load() <= before &&
                   p->state() == PeripheralState::Connected) {
                acknowledged_.waitFor(kAcknowledgementPollStep);
            }
        } else {
            p->writeValueForCharacteristicType(block, target, CharacteristicWriteType::WithoutResponse);
            // Ten blocks pause after the fourth and the eighth. These writes have no
            // acknowledgement, so the pause is the only thing that slows them down.
            if (++written % 4 == 0) {
                // Nobody else can signal this local semaphore, so the wait is a plain sleep.
                // Waiting on acknowledged_ could end early.
                vplatform::Semaphore pauseOnly;
                pauseOnly.waitFor(pause);
            }
        }
        // A lost connection drops the remaining blocks.
        if (p->state() != PeripheralState::Connected) return;
    }
}

void CH3_BT4_PeripheralService::peripheralDidUpdateValueForCharacteristicError(
    Peripheral& peripheral, const std::shared_ptr<Characteristic>& characteristic,
    const std::optional<vplatform::Error>& error) {
    // An error object with code 0 counts as success.
    if (!isOurs(peripheral) || (error && error->code != 0)) return;
    Bytes value;
    {
        std::lock_guard lock(mutex_);
        if (characteristic->uuid() != objCBUUID_ReceiveData_) return;
        // Prefers the stored characteristic over the one passed in. A missing value becomes empty
        // bytes and is still delivered.
        const auto& source =
            objCBCharacteristic_ReceiveData_ ? objCBCharacteristic_ReceiveData_ : characteristic;
        value = source->value().value_or(Bytes{});
    }
    if (auto d = delegate()) {
        d->onReceivedBTv4DataService(value, shared_from_this());
    }
}

void CH3_BT4_PeripheralService::peripheralDidWriteValueForCharacteristicError(
    Peripheral&, const std::shared_ptr<Characteristic>& characteristic,
    const std::optional<vplatform::Error>&) {
    // No lock: a project-11 send holds it while it waits for this very count.
    if (characteristic->uuid() != objCBUUID_SendData_) return;
    // Raised before the signal so that a sender woken by it sees the new count. The error isn't
    // examined, so a failed write also releases the sender to go on with its next block.
    ++didWriteValueCompletedCount_;
    acknowledged_.signal();
    if (auto d = delegate()) d->onDidWriteValue();
}

void CH3_BT4_PeripheralService::peripheralDidUpdateRSSIError(Peripheral& peripheral,
                                                             const std::optional<vplatform::Error>&) {
    // A missing reading is reported as 0, and the error isn't passed on.
    if (auto d = delegate()) d->onReceivedRSSI(peripheral.RSSI().value_or(0));
}

}  // namespace draviton
