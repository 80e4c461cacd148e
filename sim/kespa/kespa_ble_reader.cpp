/*
 * Presents the reader's GATT service and answers what the host writes to it. A write arrives in
 * onWrite, which logs it and hands its value to the responder; the answer leaves through notify,
 * as do the unprompted bytes of notifyHost. One mutex guards the log, the responder and the
 * characteristic it answers on.
 */
#include "sim/kespa/kespa_ble_reader.h"

namespace sim {

using namespace vplatform::ble;

const Uuid KespaBleReader::kService = Uuid::UUIDWithString("FFA0");
const Uuid KespaBleReader::kReceive = Uuid::UUIDWithString("FFA1");
const Uuid KespaBleReader::kSend = Uuid::UUIDWithString("FFA2");
const Uuid KespaBleReader::kSendWithoutResponse = Uuid::UUIDWithString("FFA3");

namespace {

// The list decides both order and presence: {FFA2, FFA1} gives those two in that order and no
// FFA3. A UUID other than these three is listed with no properties.
GattService readerService(std::vector<Uuid> order, unsigned sendProperties) {
    if (order.empty()) {
        order = {KespaBleReader::kReceive, KespaBleReader::kSend, KespaBleReader::kSendWithoutResponse};
    }
    GattService service{KespaBleReader::kService, true, {}};
    for (const auto& uuid : order) {
        unsigned properties = 0;
        if (uuid == KespaBleReader::kReceive) properties = CharacteristicPropertyNotify;
        if (uuid == KespaBleReader::kSend) properties = sendProperties;
        if (uuid == KespaBleReader::kSendWithoutResponse)
            properties = CharacteristicPropertyWriteWithoutResponse;
        service.characteristics.push_back({uuid, properties});
    }
    return service;
}

}  // namespace

KespaBleReader::KespaBleReader(std::string name, std::vector<Uuid> characteristics, unsigned sendProperties)
    : BlePeripheralDevice(std::move(name), {readerService(std::move(characteristics), sendProperties)},
                          {kService}, "sim.kespa.ble") {}

void KespaBleReader::notifyHost(const Bytes& bytes) { notify(kService, kReceive, bytes); }

void KespaBleReader::setResponder(Uuid notifyOn, Responder responder) {
    std::lock_guard lock(mutex_);
    // Changed under one lock with the responder, so a write never pairs a new responder with the
    // old characteristic.
    notifyOn_ = std::move(notifyOn);
    responder_ = std::move(responder);
}

std::vector<KespaBleReader::Write> KespaBleReader::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

void KespaBleReader::onWrite(const Uuid&, const Uuid& characteristic, const Bytes& value, bool withResponse) {
    Responder responder;
    Uuid notifyOn;
    {
        std::lock_guard lock(mutex_);
        // Logged before the answer goes out, so a host that has seen the notification finds its
        // write in writes().
        writes_.push_back({characteristic, value, withResponse, vplatform::monotonicNow()});
        responder = responder_;
        notifyOn = notifyOn_;
    }
    // Runs on copies with the mutex released, so a responder may call writes() or setResponder()
    // without deadlock.
    if (!responder) return;
    if (auto answer = responder(value)) notify(kService, notifyOn, *answer);
}

}  // namespace sim
