/*
 * Accepts loopback connections on one thread and gives each a pump thread that copies bytes both
 * ways between client and target port. up() makes the listening socket, a wake pipe and the
 * acceptor; down() writes to the pipe, joins the threads and then closes those descriptors. port_
 * outlives down(), so the next up() returns to the same address. The acceptor and down() share the
 * pump list under threadsMutex_.
 */
#include "apps/demo_relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

namespace vendamo::demo {
namespace {

sockaddr_in demoRelayLoopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// Writes all of it; false once the peer is gone.
bool demoRelayWriteAll(int fd, const char* data, ssize_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE,
        // which by default ends the process.
        const ssize_t n = ::send(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
        if (n <= 0) return false;
        data += n;
        size -= n;
    }
    return true;
}

}  // namespace

DemoRelay::DemoRelay(std::uint16_t targetPort) : targetPort_(targetPort) {}

DemoRelay::~DemoRelay() { down(); }

bool DemoRelay::up() {
    if (listenFd_ >= 0) return true;
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    // port_ is 0 on the first start, so the kernel picks a free port; getsockname below reads it
    // back for later starts.
    auto address = demoRelayLoopback(port_);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0 ||
        ::pipe2(wake_, O_CLOEXEC) != 0) {
        ::close(fd);
        return false;
    }
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    listenFd_ = fd;
    acceptor_ = std::thread(&DemoRelay::acceptLoop, this, fd, wake_[0]);
    return true;
}

void DemoRelay::down() {
    if (listenFd_ < 0) return;
    const char wake = 1;
    // Nobody reads this byte, so the pipe stays readable and a single write wakes the acceptor and
    // every pump.
    [[maybe_unused]] const auto written = ::write(wake_[1], &wake, 1);
    // The acceptor goes first: once it has ended, no pump can be added behind the swap below.
    acceptor_.join();
    std::vector<std::thread> pumps;
    {
        std::lock_guard lock(threadsMutex_);
        pumps.swap(pumps_);
    }
    for (auto& t : pumps) t.join();
    ::close(listenFd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    listenFd_ = wake_[0] = wake_[1] = -1;
}

void DemoRelay::acceptLoop(int listenFd, int wakeFd) {
    while (true) {
        std::array<pollfd, 2> fds{{{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        if (fds[1].revents != 0) return;
        const int client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        const int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto address = demoRelayLoopback(targetPort_);
        // With the target unreachable the client is closed at once and not counted as relayed.
        if (target < 0 || ::connect(target, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            if (target >= 0) ::close(target);
            ::close(client);
            continue;
        }
        ++relayed_;
        std::lock_guard lock(threadsMutex_);
        pumps_.emplace_back(&DemoRelay::pump, client, target, wakeFd);
    }
}

void DemoRelay::pump(int client, int target, int wakeFd) {
    std::array<char, 16384> buffer;
    bool open = true;
    while (open) {
        std::array<pollfd, 3> fds{{{client, POLLIN, 0}, {target, POLLIN, 0}, {wakeFd, POLLIN, 0}}};
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        // Checked before the data, so a shutdown cuts the connection even while bytes are waiting.
        if (fds[2].revents != 0) break;
        for (int side = 0; side < 2 && open; ++side) {
            if (fds[side].revents == 0) continue;
            const ssize_t n = ::recv(fds[side].fd, buffer.data(), buffer.size(), 0);
            // End of stream or an error on either side ends both directions; 1 - side picks the
            // opposite socket.
            open = n > 0 && demoRelayWriteAll(fds[1 - side].fd, buffer.data(), n);
        }
    }
    ::close(client);
    ::close(target);
}

}  // namespace vendamo::demo
