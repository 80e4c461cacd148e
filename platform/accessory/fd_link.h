#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/accessory/accessory.h"
#include "platform/accessory/accessory_link.h"
#include "platform/accessory/unique_fd.h"
#include "platform/core/error.h"
#include "platform/core/vplatform_export.h"

namespace vplatform::accessory {

// A link over a file descriptor (a TCP socket or a serial device), served by an I/O thread of its
// own. The accessory stays connected while the descriptor does; end of file, a hang-up or an I/O
// error disconnects it.
class FdLink final : public AccessoryLink, public std::enable_shared_from_this<FdLink> {
  public:
    ~FdLink() override;

    long write(const std::uint8_t* data, std::size_t length) override;
    bool writable() const override;
    void setListener(std::weak_ptr<LinkListener> listener) override;
    void close() override;

    // Connects an accessory over a non-blocking descriptor. Nothing, with the error, when the link's
    // wake-up descriptor cannot be made; the descriptor is closed then.
    static std::shared_ptr<Accessory> connectOver(UniqueFd fd, bool isSocket, AccessoryInfo info,
                                                  std::optional<Error>* error = nullptr);

  private:
    FdLink(UniqueFd fd, bool isSocket, UniqueFd wakeFd);
    void run(std::shared_ptr<FdLink> self);
    void end(std::optional<Error> error);
    void wake();

    UniqueFd fd_;  // none once the link has ended; guarded by mutex_ after construction
    const bool isSocket_;
    const UniqueFd wakeFd_;
    mutable std::mutex mutex_;
    std::weak_ptr<LinkListener> listener_;
    std::weak_ptr<Accessory> accessory_;
    bool closing_ = false;
    bool ended_ = false;
    bool waitingForSpace_ = false;
    std::optional<Error> writeFailure_;
    std::thread thread_;
};

// An accessory reached at a host and port, for example an emulator in another process.
VPLATFORM_EXPORT std::shared_ptr<Accessory> connectTcpAccessory(AccessoryInfo info, const std::string& host,
                                                                std::uint16_t port,
                                                                std::optional<Error>* error = nullptr);

// An accessory behind a serial device (a Bluetooth RFCOMM port, a USB adapter), opened raw.
VPLATFORM_EXPORT std::shared_ptr<Accessory> openSerialAccessory(AccessoryInfo info,
                                                                const std::string& devicePath,
                                                                int baudRate = 115200,
                                                                std::optional<Error>* error = nullptr);

inline constexpr const char* kLinkErrorDomain = "NSPOSIXErrorDomain";

}  // namespace vplatform::accessory
