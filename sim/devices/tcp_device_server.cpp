/*
 * Serves an emulated device on a loopback TCP port, one client at a time. start() opens the
 * listening socket and a thread whose run() loop accepts a client and stays in serve() until that
 * client leaves. Received bytes go to the device, and its replies come back through a ClientLink
 * that writes to the same socket, possibly from another thread. An eventfd is polled beside the
 * sockets so that stop() can interrupt either loop.
 */
#include "sim/devices/tcp_device_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace sim {

using vplatform::Bytes;
using vplatform::Error;

// The device's way back to the connected client.
class TcpDeviceServer::ClientLink final : public vplatform::accessory::DeviceSideLink {
  public:
    // Borrows the descriptor: serve() closes it, after detach() has made sure this link no longer
    // uses it.
    explicit ClientLink(int fd) : fd_(fd) {}

    void sendToHost(Bytes bytes) override {
        // Held for the whole message, so messages sent from two threads cannot mix when a send is
        // partial.
        std::lock_guard lock(mutex_);
        std::size_t done = 0;
        while (!closed_ && done < bytes.size()) {
            // A send may take part of the data: if 4 of 10 bytes go out, the next one starts at
            // offset 4. MSG_NOSIGNAL turns a vanished client into an error return instead of a
            // SIGPIPE that would end the process.
            const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else {
                closed_ = true;  // the reader side notices the closed socket and ends the link
            }
        }
    }
    void hangUp() override {
        std::lock_guard lock(mutex_);
        // Shuts down without closing, which wakes the poll in serve(); its recv() then sees the
        // end, and serve() remains the one place that closes the descriptor.
        if (!closed_) ::shutdown(fd_, SHUT_RDWR);
        closed_ = true;
    }
    void detach() {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }

  private:
    const int fd_;
    std::mutex mutex_;
    bool closed_ = false;
};

std::unique_ptr<TcpDeviceServer> TcpDeviceServer::start(
    std::shared_ptr<vplatform::accessory::EmulatedAccessoryDevice> device, std::uint16_t port,
    std::optional<Error>* error) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        vplatform::setError(
            error, Error("NSPOSIXErrorDomain", errno, std::string("socket: ") + std::strerror(errno)));
        return nullptr;
    }
    // SO_REUSEADDR lets a restarted server bind the same port while old connections linger in
    // TIME_WAIT.
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // emulators are reachable from this machine only
    address.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 4) != 0) {
        // Saved at once, because close() may overwrite errno before the message is built.
        const int code = errno;
        ::close(fd);
        vplatform::setError(
            error, Error("NSPOSIXErrorDomain", code,
                         "listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(code)));
        return nullptr;
    }
    // With port 0 the kernel picks a free port at bind, so the real number is read back for port_.
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::unique_ptr<TcpDeviceServer> server(
        new TcpDeviceServer(std::move(device), fd, ntohs(address.sin_port), wake));
    // The raw pointer stays valid because the destructor joins the thread, through stop(), before
    // the members go away.
    server->thread_ = std::thread([raw = server.get()] {
        // An emulator's thread: benches tell its CPU time from the SDK's by the name.
        pthread_setname_np(pthread_self(), "sim-tcp");
        raw->run();
    });
    return server;
}

TcpDeviceServer::TcpDeviceServer(std::shared_ptr<vplatform::accessory::EmulatedAccessoryDevice> device,
                                 int listenFd, std::uint16_t port, int wakeFd)
    : device_(std::move(device)), listenFd_(listenFd), port_(port), wakeFd_(wakeFd) {}

TcpDeviceServer::~TcpDeviceServer() {
    stop();
    ::close(listenFd_);
    ::close(wakeFd_);
}

void TcpDeviceServer::stop() {
    if (stopping_.exchange(true)) {
        // After an explicit stop(), the destructor's call ends up here; the thread is already
        // joined, so there is nothing to wait for.
        if (thread_.joinable()) thread_.join();
        return;
    }
    const std::uint64_t one = 1;
    // Neither loop reads the eventfd, so it stays readable: the one write ends serve() and then
    // run() as well.
    [[maybe_unused]] auto ignored = ::write(wakeFd_, &one, sizeof one);
    if (thread_.joinable()) thread_.join();
}

void TcpDeviceServer::run() {
    while (!stopping_) {
        std::array<pollfd, 2> fds{pollfd{listenFd_, POLLIN, 0}, pollfd{wakeFd_, POLLIN, 0}};
        // After EINTR the revents fields are still zero, so the code falls through to the continue
        // below and polls again.
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) continue;
        // Runs on this same thread, so the next client is not accepted here until this one has
        // ended.
        serve(client);
    }
}

void TcpDeviceServer::serve(int client) {
    // Turns off Nagle's algorithm, so short replies are not held back to be merged with later
    // ones.
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++served_;
    auto link = std::make_shared<ClientLink>(client);
    device_->linkUp(link);
    // No word of the host's session crosses TCP: the device greets the host as the link comes up, and
    // the host's link keeps what it says until its session listens.
    device_->sessionOpened();
    std::array<std::uint8_t, 4096> buffer{};
    while (!stopping_) {
        std::array<pollfd, 3> fds{pollfd{client, POLLIN, 0}, pollfd{wakeFd_, POLLIN, 0},
                                  pollfd{listenFd_, POLLIN, 0}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Tested before the client's data, so a steady stream of bytes cannot delay stop().
        if (fds[1].revents) break;
        // Hang-up and error also lead to recv(), whose result of 0 or an error ends the loop.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::recv(client, buffer.data(), buffer.size(), 0);
            if (n > 0) {
                device_->bytesFromHost(Bytes(buffer.begin(), buffer.begin() + n));
            } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                break;
            }
        }
        if (fds[2].revents & POLLIN) {
            // Another client: served next when this one has just ended (its end may still be on the
            // way behind its last bytes), else turned away at once.
            bool ended = false;
            for (;;) {
                // MSG_DONTWAIT is needed because the socket is blocking: once the pending bytes
                // are drained, an idle client would otherwise hold the thread here.
                const ssize_t n = ::recv(client, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (n > 0) {
                    device_->bytesFromHost(Bytes(buffer.begin(), buffer.begin() + n));
                    continue;
                }
                ended = n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK);
                break;
            }
            // The newcomer is left in the listen backlog, and run() accepts it after the cleanup
            // below.
            if (ended) break;
            // Accepting and closing takes the newcomer off the backlog; left there, it would make
            // every poll return at once.
            const int other = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (other >= 0) ::close(other);
        }
    }
    // The order matters: detach() waits for a send in progress and bars later ones before close()
    // frees the number, which the system may give to another socket.
    link->detach();
    device_->linkDown();
    ::close(client);
}

}  // namespace sim
