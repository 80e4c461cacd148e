/*
 * Emulates the reader as a byte stream: onBytes logs each chunk from the host and sends back what
 * the responder returns. The catalog entry at the end instead joins such a reader to a
 * KespaReaderEmulator, which gets the chunks through the responder but sends its answers by a
 * separate path.
 */
#include "sim/kespa/kespa_bt_reader.h"

#include "platform/accessory/accessory_protocols.h"
#include "sim/kespa/kespa_reader_emulator.h"

namespace sim {

// Every reader built from this has the same serial number; change the returned copy where two must
// differ.
vplatform::accessory::AccessoryInfo KespaBtReader::defaultInfo(std::string name) {
    vplatform::accessory::AccessoryInfo info;
    info.name = std::move(name);
    info.manufacturer = "Kespa";
    info.modelNumber = "KSP-BT";
    info.serialNumber = "KBT-0001";
    info.firmwareRevision = "1.0.0";
    info.hardwareRevision = "1";
    info.protocolStrings = {vplatform::accessory::kProtocolKespaReader};
    return info;
}

KespaBtReader::KespaBtReader(vplatform::accessory::AccessoryInfo info)
    : ByteStreamDevice(std::move(info), "sim.kespa.bt") {}

void KespaBtReader::setResponder(Responder responder) {
    std::lock_guard lock(mutex_);
    responder_ = std::move(responder);
}

void KespaBtReader::echo() {
    setResponder([](const Bytes& chunk) { return std::optional<Bytes>(chunk); });
}

std::vector<Bytes> KespaBtReader::chunks() const {
    std::lock_guard lock(mutex_);
    return chunks_;
}

// Joins the chunks in order of arrival, so {1, 2} and {3} give {1, 2, 3}, for checks that should
// not depend on how the stream was split.
Bytes KespaBtReader::received() const {
    std::lock_guard lock(mutex_);
    Bytes all;
    for (const auto& c : chunks_) all.insert(all.end(), c.begin(), c.end());
    return all;
}

void KespaBtReader::onBytes(const Bytes& bytes) {
    Responder responder;
    {
        std::lock_guard lock(mutex_);
        chunks_.push_back(bytes);
        // Copied so that the call below runs unlocked and survives a setResponder() made
        // meanwhile.
        responder = responder_;
    }
    if (!responder) return;
    if (auto answer = responder(bytes)) send(*answer);
}

void addKespaEmulatorsToCatalog(EmulatorCatalog& catalog) {
    catalog.add({"kespa-bt", "Kespa reader on classic Bluetooth speaking the current reader protocol", [] {
                     auto reader = std::make_shared<KespaBtReader>();
                     auto emulator = std::make_shared<KespaReaderEmulator>();
                     // The reader owns its emulator; the emulator reaches the reader without owning it.
                     reader->setResponder([emulator](const Bytes& chunk) -> std::optional<Bytes> {
                         emulator->onHostBytes(chunk);
                         // The emulator answers through its send function, so the responder has
                         // nothing to return.
                         return std::nullopt;
                     });
                     // A shared pointer here would close a cycle, from reader to responder to
                     // emulator and back, and neither would be freed. Once the reader is gone,
                     // bytes are dropped.
                     std::weak_ptr<KespaBtReader> weak = reader;
                     emulator->setSend([weak](const Bytes& bytes) {
                         if (auto r = weak.lock()) r->sendToHost(bytes);
                     });
                     return reader;
                 }});
}

}  // namespace sim
