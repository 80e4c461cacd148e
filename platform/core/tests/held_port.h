#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

// A loopback port that refuses connections for as long as a test needs it to: a socket bound to it
// that never listens, so that no other process can take the port meanwhile. A port a closed listener
// left, or one nothing is thought to listen on ("127.0.0.1:1"), may be taken by any process on a busy
// machine between the moment it is free and the one the test connects to it.
namespace vplatform::testing {

class HeldPort {
  public:
    // A free port of its own, which no other socket can bind.
    HeldPort() : HeldPort(0, false) {}

    // A free port that a listener of this process can bind later beside it (a listener that sets
    // SO_REUSEPORT, as the HTTPS emulators' listeners do) and take its connections while it listens.
    static HeldPort forALaterListener() { return HeldPort(0, true); }

    // The port a listener of this process is bound to, held beside it: once the listener closes, the
    // port refuses at once, with no moment free between. The listener must have set SO_REUSEPORT
    // before it bound.
    static HeldPort beside(int listenerPort) {
        return HeldPort(static_cast<std::uint16_t>(listenerPort), true);
    }

    ~HeldPort() {
        if (fd_ >= 0) ::close(fd_);
    }
    HeldPort(HeldPort&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), port_(std::exchange(other.port_, 0)) {}
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    HeldPort& operator=(HeldPort&&) = delete;

    // 0 when the port could not be held (a test failure is added then).
    std::uint16_t port() const { return port_; }
    // "https://127.0.0.1:<port>".
    std::string url(std::string_view scheme = "https") const {
        return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
    }

  private:
    HeldPort(std::uint16_t port, bool shared) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int yes = 1;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        socklen_t length = sizeof address;
        const bool held = fd_ >= 0 &&
                          (!shared || ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes) == 0) &&
                          ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                          ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0;
        if (held) {
            port_ = ntohs(address.sin_port);
            return;
        }
        ADD_FAILURE() << "loopback port " << port << " could not be held: " << std::strerror(errno);
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace vplatform::testing
