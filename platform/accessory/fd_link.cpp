#include "platform/accessory/fd_link.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "platform/accessory/accessory_manager.h"

namespace vplatform::accessory {
namespace {

Error posixError(int code, const std::string& what) {
    return Error(kLinkErrorDomain, code, what + ": " + std::strerror(code));
}

void closeQuietly(int fd) {
    if (fd >= 0) ::close(fd);
}

}  // namespace

FdLink::FdLink(int fd, bool isSocket, int wakeFd) : fd_(fd), isSocket_(isSocket), wakeFd_(wakeFd) {}

FdLink::~FdLink() {
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();  // the I/O thread dropped the last reference on its way out
        } else {
            thread_.join();
        }
    }
    closeQuietly(fd_);
    closeQuietly(wakeFd_);
}

std::shared_ptr<Accessory> FdLink::connectOver(int fd, bool isSocket, AccessoryInfo info) {
    const int wakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    std::shared_ptr<FdLink> link(new FdLink(fd, isSocket, wakeFd));
    auto accessory = AccessoryManager::sharedAccessoryManager().connectAccessory(std::move(info), link);
    {
        std::lock_guard lock(link->mutex_);
        link->accessory_ = accessory;
    }
    link->thread_ = std::thread([link] { link->run(link); });
    return accessory;
}

void FdLink::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(wakeFd_, &one, sizeof one);
}

long FdLink::write(const std::uint8_t* data, std::size_t length) {
    std::lock_guard lock(mutex_);
    if (closing_ || ended_ || writeFailure_) return -1;
    if (waitingForSpace_) return 0;
    const ssize_t n = isSocket_ ? ::send(fd_, data, length, MSG_NOSIGNAL) : ::write(fd_, data, length);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        waitingForSpace_ = true;
        wake();  // the I/O thread starts watching for space
        return 0;
    }
    writeFailure_ = posixError(errno, "write");
    wake();
    return -1;
}

bool FdLink::writable() const {
    std::lock_guard lock(mutex_);
    return !closing_ && !ended_ && !writeFailure_ && !waitingForSpace_;
}

void FdLink::setListener(std::weak_ptr<LinkListener> listener) {
    std::lock_guard lock(mutex_);
    listener_ = std::move(listener);
}

void FdLink::close() {
    {
        std::lock_guard lock(mutex_);
        if (closing_) return;
        closing_ = true;
    }
    wake();
}

void FdLink::end(std::optional<Error> error) {
    std::shared_ptr<LinkListener> listener;
    std::shared_ptr<Accessory> accessory;
    {
        std::lock_guard lock(mutex_);
        if (ended_) return;
        ended_ = true;
        listener = listener_.lock();
        accessory = accessory_.lock();
    }
    if (listener) listener->linkClosed(std::move(error));
    if (accessory) AccessoryManager::sharedAccessoryManager().disconnectAccessory(accessory);
}

void FdLink::run(std::shared_ptr<FdLink> self) {
    std::array<std::uint8_t, 4096> buffer{};
    for (;;) {
        bool closing = false;
        bool watchSpace = false;
        std::optional<Error> failure;
        {
            std::lock_guard lock(mutex_);
            closing = closing_;
            watchSpace = waitingForSpace_;
            failure = writeFailure_;
        }
        if (closing) break;
        if (failure) {
            end(std::move(failure));
            break;
        }
        std::array<pollfd, 2> fds{pollfd{fd_, static_cast<short>(POLLIN | (watchSpace ? POLLOUT : 0)), 0},
                                  pollfd{wakeFd_, POLLIN, 0}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            end(posixError(errno, "poll"));
            break;
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto ignored = ::read(wakeFd_, &count, sizeof count);
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
            if (n > 0) {
                std::shared_ptr<LinkListener> listener;
                {
                    std::lock_guard lock(mutex_);
                    listener = listener_.lock();
                }
                if (listener) listener->linkReceived(buffer.data(), static_cast<std::size_t>(n));
            } else if (n == 0 || errno == EIO) {
                end(std::nullopt);  // the peer closed, or the device went away
                break;
            } else if (errno != EAGAIN && errno != EINTR) {
                end(posixError(errno, "read"));
                break;
            }
        }
        if (fds[0].revents & POLLOUT) {
            std::shared_ptr<LinkListener> listener;
            {
                std::lock_guard lock(mutex_);
                waitingForSpace_ = false;
                listener = listener_.lock();
            }
            if (listener) listener->linkWritable();
        }
    }
    end(std::nullopt);  // a local close disconnects the accessory too (no-op when already ended)
    {
        // The peer sees the link end now, not when the last reference to the accessory goes.
        std::lock_guard lock(mutex_);
        if (isSocket_) ::shutdown(fd_, SHUT_RDWR);
        closeQuietly(fd_);
        fd_ = -1;
    }
    self.reset();
}

std::shared_ptr<Accessory> connectTcpAccessory(AccessoryInfo info, const std::string& host,
                                               std::uint16_t port, std::optional<Error>* error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        setError(error, Error(kLinkErrorDomain, EHOSTUNREACH, std::string("resolve: ") + ::gai_strerror(rc)));
        return nullptr;
    }
    int lastErrno = ECONNREFUSED;
    int fd = -1;
    for (addrinfo* a = found; a; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            lastErrno = errno;
            continue;
        }
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
        lastErrno = errno;
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(found);
    if (fd < 0) {
        setError(error, posixError(lastErrno, "connect " + host + ":" + service));
        return nullptr;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return FdLink::connectOver(fd, true, std::move(info));
}

namespace {

bool baudConstant(int baudRate, speed_t* out) {
    struct Entry {
        int rate;
        speed_t constant;
    };
    static constexpr Entry table[] = {{1200, B1200},     {2400, B2400},     {4800, B4800},
                                      {9600, B9600},     {19200, B19200},   {38400, B38400},
                                      {57600, B57600},   {115200, B115200}, {230400, B230400},
                                      {460800, B460800}, {921600, B921600}};
    for (const auto& entry : table) {
        if (entry.rate == baudRate) {
            *out = entry.constant;
            return true;
        }
    }
    return false;
}

}  // namespace

std::shared_ptr<Accessory> openSerialAccessory(AccessoryInfo info, const std::string& devicePath,
                                               int baudRate, std::optional<Error>* error) {
    speed_t speed = B115200;
    if (!baudConstant(baudRate, &speed)) {
        setError(error, Error(kLinkErrorDomain, EINVAL, "unsupported baud rate " + std::to_string(baudRate)));
        return nullptr;
    }
    const int fd = ::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        setError(error, posixError(errno, "open " + devicePath));
        return nullptr;
    }
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        setError(error, posixError(errno, "not a serial device: " + devicePath));
        ::close(fd);
        return nullptr;
    }
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        setError(error, posixError(errno, "configure " + devicePath));
        ::close(fd);
        return nullptr;
    }
    ::tcflush(fd, TCIOFLUSH);
    return FdLink::connectOver(fd, false, std::move(info));
}

}  // namespace vplatform::accessory
