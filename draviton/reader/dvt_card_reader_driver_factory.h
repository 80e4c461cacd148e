#pragma once

// Which driver class serves each reader model, and the constructors of those classes. The
// communicator asks here for the driver of the reader it connects; the driver classes register their
// constructor under their kind. A kind with no constructor registered yields no driver, as a model
// without a driver does.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "draviton/reader/dvt_base_card_reader.h"
#include "libinfo/draviton_export.h"

namespace draviton {

// J420 (Kespa, audio jack), J310 (audio-jack swipe), R6XX (Kespa, Bluetooth LE: R620 and R650) and
// Orvik (the Anvil readers R820 and R850 over the accessory link). Shuttle, BTSwipe and J450 have none.
enum class DVTCardReaderDriverKind : int { None = 0, J420, J310, R6XX, Orvik };

DRAVITON_EXPORT DVTCardReaderDriverKind driverKindForReaderModel(std::int64_t model);

class DRAVITON_EXPORT DVTCardReaderDriverFactory {
  public:
    // Makes a driver for a model of the kind it was registered under.
    using Constructor = std::function<std::shared_ptr<DVTBaseCardReader>(std::int64_t model)>;

    static DVTCardReaderDriverFactory& shared();

    // Replaces the constructor of a kind; an empty one removes it. None cannot be given one.
    void setConstructor(DVTCardReaderDriverKind kind, Constructor constructor);
    // The constructor registered for a kind, empty when there is none.
    Constructor constructor(DVTCardReaderDriverKind kind) const;
    // A new driver for the model, or none when the model has no driver kind or its kind no constructor.
    std::shared_ptr<DVTBaseCardReader> makeDriver(std::int64_t model) const;

    void resetForTesting();

  private:
    static constexpr std::size_t kKinds = 5;
    mutable std::mutex mutex_;  // the host registers from any thread; the communicator asks on its own
    std::array<Constructor, kKinds> constructors_;
};

}  // namespace draviton
