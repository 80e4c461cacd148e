#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/devices/byte_stream_device.h"
#include "sim/devices/emulator_catalog.h"

namespace sim {

// A Kespa reader on classic Bluetooth: an accessory offering the reader protocol. It keeps every
// chunk the host wrote, as the link delivered it, and answers each chunk through a responder (by
// default it answers nothing).
class KespaBtReader final : public ByteStreamDevice {
  public:
    using Responder = std::function<std::optional<Bytes>(const Bytes& chunk)>;

    static vplatform::accessory::AccessoryInfo defaultInfo(std::string name = "KSP-BT 1001");
    explicit KespaBtReader(vplatform::accessory::AccessoryInfo info = defaultInfo());

    void setResponder(Responder responder);
    // Answers every chunk with the same bytes.
    void echo();
    // Bytes towards the host, as the reader would send them unasked.
    void sendToHost(const Bytes& bytes) { send(bytes); }

    std::vector<Bytes> chunks() const;
    Bytes received() const;  // every chunk joined

  protected:
    void onBytes(const Bytes& bytes) override;

  private:
    mutable std::mutex mutex_;
    Responder responder_;
    std::vector<Bytes> chunks_;
};

// Adds "kespa-bt" (a classic Kespa reader answering through the current-protocol emulator) to the
// catalog, so that a reader can be served on a loopback TCP port for the TCP accessory backend.
void addKespaEmulatorsToCatalog(EmulatorCatalog& catalog = EmulatorCatalog::shared());

}  // namespace sim
