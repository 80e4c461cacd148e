/*
 * Runs an accessory's byte link over a file descriptor, either a TCP socket or a serial device.
 * The open functions at the end obtain a descriptor and pass it to connectOver(), which registers
 * the accessory and starts one I/O thread in run(). That thread does the reading, the reconnecting
 * and the calls to the listener; other threads set a flag under the mutex and call wake() to get
 * its attention. Writes go straight to the descriptor on the caller's thread until it is full.
 * Whatever stops the loop leads to end(), which tells the listener and disconnects the accessory.
 */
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

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/accessory/accessory_manager.h"

namespace vplatform::accessory {
namespace {

Error posixError(int code, const std::string& what) {
    return Error(kLinkErrorDomain, code, what + ": " + std::strerror(code));
}

}  // namespace

FdLink::FdLink(UniqueFd fd, bool isSocket, UniqueFd wakeFd, Reconnect reconnect, std::string address)
    : fd_(std::move(fd)),
      isSocket_(isSocket),
      wakeFd_(std::move(wakeFd)),
      reconnect_(std::move(reconnect)),
      address_(std::move(address)) {}

FdLink::~FdLink() {
    if (thread_.joinable()) {
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();  // the I/O thread dropped the last reference on its way out
        } else {
            thread_.join();
        }
    }
}

std::shared_ptr<Accessory> FdLink::connectOver(UniqueFd fd, bool isSocket, AccessoryInfo info,
                                               std::optional<Error>* error, Reconnect reconnect,
                                               std::string address) {
    // Without it a close could never reach the I/O thread.
    UniqueFd wakeFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wakeFd) {
        setError(error, posixError(errno, "eventfd"));
        return nullptr;
    }
    std::shared_ptr<FdLink> link(
        new FdLink(std::move(fd), isSocket, std::move(wakeFd), std::move(reconnect), std::move(address)));
    auto accessory = AccessoryManager::sharedAccessoryManager().connectAccessory(std::move(info), link);
    {
        // Set before the thread starts, so end() can find the accessory however early the link
        // fails. It is held weakly, since the accessory already owns the link.
        std::lock_guard lock(link->mutex_);
        link->accessory_ = accessory;
    }
    // The closure holds a reference, so the link lives until run() returns, even with no other
    // holder. The local reference keeps it alive until thread_ is assigned, however quickly run()
    // finishes.
    link->thread_ = std::thread([link] { link->run(link); });
    return accessory;
}

// The eventfd adds up writes, so a wake sent before poll() starts is not lost. Callers set their
// flag first, because the thread looks at the flags again after waking.
void FdLink::wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(wakeFd_.get(), &one, sizeof one);
}

// Returns -1 once the link is closing, ended or failed, and 0 while it is full or reconnecting;
// after a 0, linkWritable() tells the listener when to try again. The lock is held through the
// system call so that the I/O thread cannot replace or close fd_ meanwhile.
long FdLink::write(const std::uint8_t* data, std::size_t length) {
    std::lock_guard lock(mutex_);
    if (closing_ || ended_ || writeFailure_) return -1;
    if (waitingForSpace_ || reconnecting_) return 0;
    const int fd = fd_.get();
    const ssize_t n = isSocket_ ? ::send(fd, data, length, MSG_NOSIGNAL) : ::write(fd, data, length);
    if (n >= 0) return static_cast<long>(n);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        waitingForSpace_ = true;
        wake();  // the I/O thread starts watching for space
        return 0;
    }
    // Kept for the I/O thread to report, since the listener must not be called from inside
    // write().
    writeFailure_ = posixError(errno, "write");
    wake();
    return -1;
}

bool FdLink::writable() const {
    std::lock_guard lock(mutex_);
    return !closing_ && !ended_ && !writeFailure_ && !waitingForSpace_ && !reconnecting_;
}

void FdLink::setListener(std::weak_ptr<LinkListener> listener) {
    {
        std::lock_guard lock(mutex_);
        // Clearing a listener that is still alive marks its session as ended. The next listener
        // then gets a fresh connection if reconnect_ is set. The first listener does not, as no
        // session came before it, and it wakes the thread only when bytes are held.
        const bool listened = !listener_.expired();
        listener_ = std::move(listener);
        if (listener_.expired()) {
            sessionEnded_ = sessionEnded_ || listened;
            return;
        }
        if (sessionEnded_ && reconnect_) {
            sessionEnded_ = false;
            reconnecting_ = true;
        } else if (held_.empty()) {
            return;
        }
    }
    // The I/O thread connects again, or hands the held bytes over so they stay ahead of newer ones.
    wake();
}

bool FdLink::connectAgain() {
    UniqueFd old;
    {
        std::lock_guard lock(mutex_);
        if (!reconnecting_) return true;
        // reconnecting_ stays true while fd_ is empty, and write() returns 0 during that time, so
        // nothing uses the missing descriptor. The lock is not held while connecting, which may
        // block.
        old = std::move(fd_);
    }
    // The device sees the ended session's connection go before the new one comes.
    if (isSocket_) ::shutdown(old.get(), SHUT_RDWR);
    old.reset();
    std::optional<Error> why;
    UniqueFd fresh = reconnect_(&why);
    if (!fresh) {
        end(why.value_or(posixError(ECONNREFUSED, "connect again")));
        return false;
    }
    std::shared_ptr<LinkListener> listener;
    {
        std::lock_guard lock(mutex_);
        fd_ = std::move(fresh);
        reconnecting_ = false;
        waitingForSpace_ = false;
        held_.clear();  // the ended session's leftovers are not the new one's
        listener = listener_.lock();
    }
    if (listener) listener->linkWritable();
    return true;
}

void FdLink::deliverHeld() {
    std::shared_ptr<LinkListener> listener;
    std::vector<std::uint8_t> held;
    {
        std::lock_guard lock(mutex_);
        listener = listener_.lock();
        if (!listener || held_.empty()) return;
        held.swap(held_);
    }
    listener->linkReceived(held.data(), held.size());
}

void FdLink::close() {
    {
        std::lock_guard lock(mutex_);
        if (closing_) return;
        closing_ = true;
    }
    wake();
}

// Takes effect once; ended_ turns later calls into no-ops. The lock is released first because
// disconnectAccessory() calls close() on this same link, which locks mutex_ again. The listener
// hears of the end before the accessory is disconnected.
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
        if (!connectAgain()) break;
        deliverHeld();
        // POLLOUT is watched only while a write is waiting: a descriptor with space is ready at
        // once, so the loop would spin. fd_ can be read without the lock because only this thread
        // replaces it.
        std::array<pollfd, 2> fds{
            pollfd{fd_.get(), static_cast<short>(POLLIN | (watchSpace ? POLLOUT : 0)), 0},
            pollfd{wakeFd_.get(), POLLIN, 0}};
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) continue;
            end(posixError(errno, "poll"));
            break;
        }
        if (fds[1].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto ignored = ::read(wakeFd_.get(), &count, sizeof count);
        }
        bool renewing = false;
        {
            std::lock_guard lock(mutex_);
            renewing = reconnecting_;
        }
        // A new session waits for its connection: what the ended session's connection still brings (or
        // its end) is not the new session's, and that connection goes at the top of the loop.
        if (renewing) continue;
        // POLLHUP and POLLERR are reported unasked. Reading in those cases too collects bytes
        // still buffered, then finds the end or the error.
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
            if (n > 0) {
                std::shared_ptr<LinkListener> listener;
                {
                    std::lock_guard lock(mutex_);
                    listener = listener_.lock();
                    if (!listener) {
                        // held_ never grows past kHeldBytesLimit, so the subtraction cannot wrap.
                        // Bytes beyond it are dropped: with room for 10 and 64 read, the first 10
                        // are kept and 54 are lost.
                        const std::size_t room = kHeldBytesLimit - held_.size();
                        held_.insert(held_.end(), buffer.begin(),
                                     buffer.begin() + static_cast<std::ptrdiff_t>(
                                                          std::min(room, static_cast<std::size_t>(n))));
                    }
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
                // Cleared before the listener is called, so a write made from linkWritable() is
                // tried instead of getting 0.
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
        if (isSocket_) ::shutdown(fd_.get(), SHUT_RDWR);
        fd_.reset();
    }
    self.reset();
}

namespace {

// A connected, non-blocking socket to `host`:`port`, or nothing with the reason.
UniqueFd tcpConnect(const std::string& host, std::uint16_t port, std::optional<Error>* error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        setError(error, Error(kLinkErrorDomain, EHOSTUNREACH, "resolve " + host + ": " + ::gai_strerror(rc)));
        return {};
    }
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
    int lastErrno = ECONNREFUSED;
    UniqueFd fd;
    // Tries the addresses in turn, IPv4 or IPv6, until one connects; if none does, the last reason
    // is reported. A timeout on the first and a refusal on the second give ECONNREFUSED.
    for (const addrinfo* a = addresses.get(); a; a = a->ai_next) {
        UniqueFd candidate(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (!candidate) {
            lastErrno = errno;
            continue;
        }
        if (::connect(candidate.get(), a->ai_addr, a->ai_addrlen) == 0) {
            fd = std::move(candidate);
            break;
        }
        lastErrno = errno;
    }
    if (!fd) {
        setError(error, posixError(lastErrno, "connect " + host + ":" + service));
        return {};
    }
    // Small messages go out without waiting for earlier ones to be acknowledged. Non-blocking mode
    // is set only now, so that connect() above could wait for its result.
    const int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    return fd;
}

// The terminal calls take B constants, so a rate must be in the table: 9600 gives B9600, while
// 14400 gives false and leaves the output untouched.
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

// The serial device opened raw at `speed`, non-blocking, or nothing with the reason.
UniqueFd serialOpen(const std::string& devicePath, speed_t speed, std::optional<Error>* error) {
    UniqueFd fd(::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        setError(error, posixError(errno, "open " + devicePath));
        return {};
    }
    termios tio{};
    if (::tcgetattr(fd.get(), &tio) != 0) {
        setError(error, posixError(errno, "not a serial device: " + devicePath));
        return {};
    }
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    // With both at zero a read returns at once with what has arrived. run() takes a read of 0
    // bytes as the device having gone, so it must read only after poll() reports an event.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, speed);
    ::cfsetospeed(&tio, speed);
    // The settings apply at once; the flush after them discards bytes queued earlier, so they do
    // not reach the new session.
    if (::tcsetattr(fd.get(), TCSANOW, &tio) != 0) {
        setError(error, posixError(errno, "configure " + devicePath));
        return {};
    }
    ::tcflush(fd.get(), TCIOFLUSH);
    return fd;
}

}  // namespace

std::shared_ptr<Accessory> connectTcpAccessory(AccessoryInfo info, const std::string& host,
                                               std::uint16_t port, std::optional<Error>* error) {
    UniqueFd fd = tcpConnect(host, port, error);
    if (!fd) return nullptr;
    // The reconnect function copies host and port, because it runs later on the I/O thread, when
    // this call's arguments may be gone.
    return FdLink::connectOver(
        std::move(fd), true, std::move(info), error,
        [host, port](std::optional<Error>* why) { return tcpConnect(host, port, why); },
        host + ":" + std::to_string(port));
}

std::shared_ptr<Accessory> openSerialAccessory(AccessoryInfo info, const std::string& devicePath,
                                               int baudRate, std::optional<Error>* error) {
    speed_t speed = B115200;
    if (!baudConstant(baudRate, &speed)) {
        setError(error, Error(kLinkErrorDomain, EINVAL, "unsupported baud rate " + std::to_string(baudRate)));
        return nullptr;
    }
    UniqueFd fd = serialOpen(devicePath, speed, error);
    if (!fd) return nullptr;
    return FdLink::connectOver(
        std::move(fd), false, std::move(info), error,
        [devicePath, speed](std::optional<Error>* why) { return serialOpen(devicePath, speed, why); },
        devicePath);
}

}  // namespace vplatform::accessory
