#pragma once

#include <atomic>
#include <memory>
#include <optional>

#include "sim/kespa/kespa_ble_reader.h"
#include "sim/kespa/kespa_reader_emulator.h"

namespace sim {

// The emulated R620 the Draviton driver takes: a Kespa reader on Bluetooth LE ("RDR10620-LE",
// product CHB10) with a chip card that needs no PIN, approving what the issuer approves. It waits for
// the card when the host starts a sale; with `presentsCard`, the card goes in as soon as it is asked
// for (the reader served to another process), otherwise when insertCard() says so. `card` names the
// cardholder's card in place of the usual one (its PIN is never asked).
class R620Reader {
  public:
    explicit R620Reader(bool presentsCard = false, std::optional<KespaCard> card = std::nullopt);
    ~R620Reader();
    R620Reader(const R620Reader&) = delete;
    R620Reader& operator=(const R620Reader&) = delete;

    KespaBleReader& radio() { return *radio_; }
    // Whether the reader has been asked for a chip card since it was made.
    bool waitsForCard() const { return cardAsked_->load(); }
    // The cardholder inserts the card.
    void insertCard();

  private:
    std::shared_ptr<KespaBleReader> radio_ = std::make_shared<KespaBleReader>("RDR10620-LE");
    std::shared_ptr<KespaReaderEmulator> emulator_;
    std::shared_ptr<std::atomic<bool>> cardAsked_ = std::make_shared<std::atomic<bool>>(false);
    KespaCard card_;
};

}  // namespace sim
