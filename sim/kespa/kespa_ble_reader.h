#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/clock.h"
#include "sim/devices/ble_peripheral_device.h"

namespace sim {

// A Kespa reader on Bluetooth LE: service FFA0 with the receive characteristic FFA1 (notify), the
// send characteristic FFA2 (write) and FFA3 (write without response). It keeps every write with the
// time it arrived and can notify bytes to the host.
class KespaBleReader final : public BlePeripheralDevice {
  public:
    static const Uuid kService;
    static const Uuid kReceive;
    static const Uuid kSend;
    static const Uuid kSendWithoutResponse;

    struct Write {
        Uuid characteristic;
        Bytes value;
        bool withResponse = false;
        vplatform::TimePoint at{};
    };

    // The characteristics in the order the service lists them; the default is FFA1, FFA2, FFA3.
    // `sendProperties` are those of FFA2 (readers of other makers also notify and take writes
    // without response on it).
    explicit KespaBleReader(std::string name = "KSP-LE 2001", std::vector<Uuid> characteristics = {},
                            unsigned sendProperties = vplatform::ble::CharacteristicPropertyWrite);

    // Answers every write: the bytes the responder returns are notified on `notifyOn` (FFA1 for
    // Kespa readers).
    using Responder = std::function<std::optional<Bytes>(const Bytes& written)>;
    void setResponder(Uuid notifyOn, Responder responder);

    void notifyHost(const Bytes& bytes);
    std::vector<Write> writes() const;

  protected:
    void onWrite(const Uuid& service, const Uuid& characteristic, const Bytes& value,
                 bool withResponse) override;

  private:
    mutable std::mutex mutex_;
    std::vector<Write> writes_;
    Uuid notifyOn_;
    Responder responder_;
};

}  // namespace sim
