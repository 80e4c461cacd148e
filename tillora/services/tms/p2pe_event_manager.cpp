/*
 * Turns PIN pad incidents into gateway requests and sends them from a background queue. The
 * incident methods build a property list that starts with an event id and time, wrap it in a
 * request with the terminal's credentials and pass it to sendEvent, which renders the XML on the
 * calling thread and posts the exchange. A process-wide counter tracks posted events so that a
 * shutdown can wait for them. The shared instance must be initialised before sharedInstance is
 * called, and its configuration can be swapped while it is in use.
 */
#include "tillora/services/tms/p2pe_event_manager.h"

#include <condition_variable>
#include <mutex>

#include "platform/runtime/clock.h"
#include "platform/runtime/global_queue.h"
#include "tillora/config/tillora_exception.h"
#include "tillora/offline/offline_utils.h"
#include "tillora/services/tms/tms_time.h"
#include "tillora/settings/tillora_properties_impl.h"
#include "tillora/store/offline_record.h"
#include "tillora/store/sqlite_helper.h"
#include "tillora/vureduduxml/vure_dudu_xml.h"

namespace vendamo {

namespace {

// Events handed to the background and not yet answered or kept.
struct QueuedEvents {
    std::mutex mutex;
    std::condition_variable done;
    // Guarded by mutex. Goes up before a task is posted and down when that task ends, so zero
    // means nothing is outstanding.
    int count = 0;
};

QueuedEvents& queuedEvents() {
    static auto* events = new QueuedEvents;  // outlives any task still running at exit
    return *events;
}

struct Shared {
    std::mutex mutex;
    std::shared_ptr<P2peEventManager> instance;
};

Shared& shared() {
    static auto* s = new Shared;
    return *s;
}

std::shared_ptr<CEXExtendedProperty> property(std::string name, const OptionalText& value) {
    return std::make_shared<CEXExtendedProperty>(std::move(name), value);
}

}  // namespace

void P2peEventManager::initialise(std::shared_ptr<TilloraPropertiesImpl> properties) {
    std::lock_guard lock(shared().mutex);
    if (shared().instance) {
        // The instance is updated in place, so callers that already hold it from sharedInstance
        // see the new configuration on their next properties() call.
        shared().instance->setProperties(std::move(properties));
    } else {
        shared().instance = std::make_shared<P2peEventManager>(std::move(properties));
    }
}

bool P2peEventManager::isInitialised() {
    std::lock_guard lock(shared().mutex);
    return shared().instance != nullptr;
}

std::shared_ptr<P2peEventManager> P2peEventManager::sharedInstance() {
    std::lock_guard lock(shared().mutex);
    if (!shared().instance)
        throw TilloraException("P2PEEventManager", "P2PEEventManager hasn't been initialised");
    // The caller gets its own reference, so a dispose on another thread doesn't destroy the
    // manager while it is in use.
    return shared().instance;
}

void P2peEventManager::dispose() {
    std::lock_guard lock(shared().mutex);
    // Events already posted still run, because their tasks capture the client and the record
    // rather than the manager.
    shared().instance.reset();
}

P2peEventManager::P2peEventManager(std::shared_ptr<TilloraPropertiesImpl> properties)
    : properties_(std::move(properties)) {}

std::shared_ptr<TilloraPropertiesImpl> P2peEventManager::properties() const {
    std::lock_guard lock(mutex_);
    return properties_;
}

void P2peEventManager::setProperties(std::shared_ptr<TilloraPropertiesImpl> properties) {
    std::lock_guard lock(mutex_);
    properties_ = std::move(properties);
}

// Without point-of-interaction data there is no device text at all. With it, a missing part
// becomes empty but the dash stays: make "A" and serial "12" give "A-12", and no serial gives
// "A-".
OptionalText P2peEventManager::getEventDevice() const {
    const auto& poi = properties()->getPoiInformation();
    if (!poi) return std::nullopt;
    const auto record = CEXPointOfInteraction::initWithCoder(*poi);
    return record.make().value_or("") + "-" + record.serialNumber().value_or("");
}

P2peEventManager::ExtendedProperties P2peEventManager::startOfEvent(std::string_view id) const {
    // The device's local time, in Gregorian digits whatever its locale.
    return {property("event-id", std::string(id)),
            property("event-dt", TmsTime::compactLocal(vplatform::wallClockNow()))};
}

void P2peEventManager::sendUnknownDeviceEvent(const OptionalText& device) {
    auto list = startOfEvent("device_unknown");
    list.push_back(property("event-device", device));
    sendEvent(createEventRequestWithExtendedProperties(list));
}

void P2peEventManager::sendConfigurationEventVersionOldVersion(const OptionalText& type,
                                                               const OptionalText& version,
                                                               const OptionalText& expected) {
    auto list = startOfEvent("device_security_failure");
    list.push_back(property("event-configuration-type", type));
    list.push_back(property("event-version", version));
    list.push_back(property("event-version-expected", expected));
    list.push_back(property("event-device", getEventDevice()));
    sendEvent(createEventRequestWithExtendedProperties(list));
}

void P2peEventManager::sendFirmwareEventVersionOldVersion(const OptionalText& type,
                                                          const OptionalText& version,
                                                          const OptionalText& expected) {
    auto list = startOfEvent("device_firmware_change");
    list.push_back(property("event-version", version));
    list.push_back(property("event-version-expected", expected));
    list.push_back(property("event-firmware-type", type));
    list.push_back(property("event-device", getEventDevice()));
    sendEvent(createEventRequestWithExtendedProperties(list));
}

void P2peEventManager::sendEncryptionErrorEvent(const OptionalText& error) {
    auto list = startOfEvent("device_encryption_failure");
    list.push_back(property("event-error", error));
    list.push_back(property("event-device", getEventDevice()));
    sendEvent(createEventRequestWithExtendedProperties(list));
}

void P2peEventManager::sendDeviceTamperedEvent(const OptionalText& error) {
    auto list = startOfEvent("device_security_failure");
    list.push_back(property("event-error", error));
    list.push_back(property("event-device", getEventDevice()));
    sendEvent(createEventRequestWithExtendedProperties(list));
}

std::shared_ptr<CEXRequest> P2peEventManager::createEventRequestWithExtendedProperties(
    const ExtendedProperties& list) const {
    // One pointer serves all the reads below, so a swap by setProperties can't mix the terminal id
    // of one configuration object with the transaction key of another.
    const auto p = properties();
    auto request = std::make_shared<CEXRequest>();
    request->setSoftwareName(TilloraPropertiesImpl::softwareName());
    request->setSoftwareVersion(TilloraPropertiesImpl::softwareVersion());
    request->setTerminalId(p->liveMode() ? p->liveVureDuduTerminalId() : p->testVureDuduTerminalId());
    request->setTransactionKey(p->liveMode() ? p->liveTransactionKey() : p->testTransactionKey());
    request->setExtendedProperties(list);
    request->setRequestType(CEXRequestTypeEvent);
    return request;
}

P2peEventManager::Error P2peEventManager::sendEvent(const std::shared_ptr<CEXRequest>& request) const {
    const auto p = properties();
    const VureDuduXml client(p);
    Error error;
    const auto xml = client.getRequestXmlFromRequestError(request, &error);
    if (error) return error;
    // The record is complete before the first attempt, already marked pending, so it can be stored
    // unchanged if the gateway can't be reached. The time-out is multiplied by 1000: 30 becomes
    // 30000.
    OfflineRecord record(xml, OfflineUtils::sdkStringFromDate(vplatform::wallClockNow()),
                         p->serverUrl().value_or(""), p->serverTimeout() * 1000, kOfflineRecordStatePending);
    {
        // Counting must come before posting. Otherwise a quick task could take the count to -1,
        // and a waiter could see zero while this event was still on its way.
        std::lock_guard lock(queuedEvents().mutex);
        ++queuedEvents().count;
    }
    vplatform::GlobalQueue::shared()->post([client, record = std::move(record)] {
        // Declared first in the task, so its destructor runs after any insert into the store, and
        // also on an early exit from the code below.
        struct Finished {
            ~Finished() {
                auto& events = queuedEvents();
                std::lock_guard lock(events.mutex);
                --events.count;
                events.done.notify_all();
            }
        } finished;
        const auto answer = client.performDeviceEventRequest(record);
        for (const auto& e : answer->errors()) {
            if (e.code != kErrorCommunication) continue;
            // Kept for the stored-request scheduler; a failed insert loses only this retry.
            SQLiteHelper::StoreError ignored;
            try {
                SQLiteHelper::init().insertDeviceEventRecordError(record, &ignored);
            } catch (const TilloraException&) {
                // The store was closed meanwhile: nothing left to keep it in.
            }
            break;
        }
    });
    return std::nullopt;
}

bool P2peEventManager::waitForQueuedEvents(std::chrono::milliseconds limit) {
    auto& events = queuedEvents();
    std::unique_lock lock(events.mutex);
    // Returns true at once when the count is zero. Events posted during the wait also have to
    // finish, and at the time-out the result is whether the count is zero by then.
    return events.done.wait_for(lock, limit, [&] { return events.count == 0; });
}

}  // namespace vendamo
