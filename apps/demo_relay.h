#pragma once

// A loopback TCP relay in front of an emulator, so that the demo can take a peer off the network and
// bring it back on the same address: while down, connections are refused, as a peer out of reach
// would refuse them. Bytes pass through unchanged (TLS is end to end).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vendamo::demo {

class DemoRelay {
  public:
    // Relays 127.0.0.1:<a free port> to 127.0.0.1:`targetPort`; not yet listening.
    explicit DemoRelay(std::uint16_t targetPort);
    ~DemoRelay();
    DemoRelay(const DemoRelay&) = delete;
    DemoRelay& operator=(const DemoRelay&) = delete;

    // Listens (again, on the port of the first start); false when the port cannot be bound.
    bool up();
    // Stops listening and cuts every relayed connection.
    void down();
    bool isUp() const { return listenFd_ >= 0; }
    std::uint16_t port() const { return port_; }
    std::size_t connectionsRelayed() const { return relayed_.load(); }

  private:
    void acceptLoop(int listenFd, int wakeFd);
    static void pump(int client, int target, int wakeFd);

    const std::uint16_t targetPort_;
    std::uint16_t port_ = 0;
    int listenFd_ = -1;
    int wake_[2] = {-1, -1};  // written to on down(): every loop of this period ends
    std::thread acceptor_;
    std::mutex threadsMutex_;
    std::vector<std::thread> pumps_;
    std::atomic<std::size_t> relayed_{0};
};

}  // namespace vendamo::demo
