#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/accessory/accessory.h"
#include "platform/accessory/accessory_link.h"
#include "platform/accessory/external_accessory.h"
#include "platform/accessory/unique_fd.h"
#include "platform/core/error.h"
#include "platform/core/vplatform_export.h"

namespace vplatform::accessory {

// A link over a file descriptor (a TCP socket or a serial device), served by an I/O thread of its
// own. The accessory stays connected while the descriptor does; end of file, a hang-up or an I/O
// error disconnects it.
//
// A device learns of the app's sessions as it does over the platform's accessory protocol, where a
// session's start and end reach the device: the first session takes the connection the accessory came
// with, and each later one a fresh connection (the socket connected again, the serial device opened
// again) once the one before has ended; a device announcing itself to every session (the Orvik PIN
// pads) is then heard by each. A new connection that cannot be made ends the link. What the device
// sends while no session listens (its announcement as the connection comes up, before the app opened
// its session) is kept, up to kHeldBytesLimit, and handed to the session before anything newer.
class FdLink final : public AccessoryLink, public std::enable_shared_from_this<FdLink> {
  public:
    ~FdLink() override;

    long write(const std::uint8_t* data, std::size_t length) override;
    bool writable() const override;
    void setListener(std::weak_ptr<LinkListener> listener) override;
    void close() override;
    std::string address() const override { return address_; }

    // Bytes kept for a listener to come; what arrives past it is dropped.
    static constexpr std::size_t kHeldBytesLimit = 64 * 1024;

    // Makes the descriptor of a fresh connection to the same device, or nothing with the reason.
    using Reconnect = std::function<UniqueFd(std::optional<Error>* error)>;

    // Connects an accessory over a non-blocking descriptor; `reconnect` (when given) makes the
    // connection of each session after the first; `address` names where the descriptor leads. Nothing,
    // with the error, when the link's wake-up descriptor cannot be made; the descriptor is closed then.
    static std::shared_ptr<Accessory> connectOver(UniqueFd fd, bool isSocket, AccessoryInfo info,
                                                  std::optional<Error>* error = nullptr,
                                                  Reconnect reconnect = nullptr, std::string address = {});

  private:
    FdLink(UniqueFd fd, bool isSocket, UniqueFd wakeFd, Reconnect reconnect, std::string address);
    void run(std::shared_ptr<FdLink> self);
    void end(std::optional<Error> error);
    void wake();
    void deliverHeld();   // on the I/O thread
    bool connectAgain();  // on the I/O thread; false when the link has ended

    UniqueFd fd_;  // none once the link has ended; guarded by mutex_ after construction
    const bool isSocket_;
    const UniqueFd wakeFd_;
    const Reconnect reconnect_;
    const std::string address_;
    mutable std::mutex mutex_;
    std::weak_ptr<LinkListener> listener_;
    std::vector<std::uint8_t> held_;  // received while no listener was set
    std::weak_ptr<Accessory> accessory_;
    bool closing_ = false;
    bool ended_ = false;
    bool waitingForSpace_ = false;
    bool sessionEnded_ = false;  // a session listened on this connection and has ended
    bool reconnecting_ = false;  // a new session waits for its connection; writes wait too
    std::optional<Error> writeFailure_;
    std::thread thread_;
};

}  // namespace vplatform::accessory
