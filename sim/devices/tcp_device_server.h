#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/accessory/in_process_link.h"
#include "platform/core/error.h"

namespace sim {

// Serves an emulated device on a loopback TCP port, so that another process reaches it through the
// TCP accessory backend. One client at a time: the link is up while it stays connected; a client
// that comes while another is served is turned away.
class TcpDeviceServer {
  public:
    // Listens on 127.0.0.1:`port` (0 picks a free port).
    static std::unique_ptr<TcpDeviceServer> start(
        std::shared_ptr<vplatform::accessory::EmulatedAccessoryDevice> device, std::uint16_t port,
        std::optional<vplatform::Error>* error = nullptr);
    ~TcpDeviceServer();
    TcpDeviceServer(const TcpDeviceServer&) = delete;
    TcpDeviceServer& operator=(const TcpDeviceServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::size_t clientsServed() const { return served_.load(); }
    void stop();

  private:
    class ClientLink;
    TcpDeviceServer(std::shared_ptr<vplatform::accessory::EmulatedAccessoryDevice> device, int listenFd,
                    std::uint16_t port, int wakeFd);
    void run();
    void serve(int client);

    const std::shared_ptr<vplatform::accessory::EmulatedAccessoryDevice> device_;
    const int listenFd_;
    const std::uint16_t port_;
    const int wakeFd_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> served_{0};
    std::thread thread_;
};

}  // namespace sim
