// The held port tests rely on: refused, and not to be taken by another socket, however it was held.

#include "platform/core/tests/held_port.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

namespace vplatform::testing {
namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// A socket closed with the scope.
class Socket {
  public:
    Socket() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~Socket() { close(); }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void set(int option) {
        const int yes = 1;
        ::setsockopt(fd_, SOL_SOCKET, option, &yes, sizeof yes);
    }
    bool bind(std::uint16_t port) {
        const sockaddr_in address = loopback(port);
        return ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    }
    std::uint16_t port() const {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        return ntohs(address.sin_port);
    }
    int fd() const { return fd_; }

  private:
    int fd_;
};

// A listener as the HTTPS emulators make one: SO_REUSEPORT, then bound and listening.
std::optional<std::uint16_t> listenOn(Socket& s, std::uint16_t port) {
    s.set(SO_REUSEPORT);
    if (!s.bind(port) || ::listen(s.fd(), 4) != 0) return std::nullopt;
    return s.port();
}

// 0 when a connection to the port is taken, else the error.
int connectTo(std::uint16_t port) {
    Socket s;
    const sockaddr_in address = loopback(port);
    return ::connect(s.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 ? 0 : errno;
}

// Whether a socket set as another process would set it can bind the port.
bool anotherCanTake(std::uint16_t port, std::optional<int> option) {
    Socket other;
    if (option) other.set(*option);
    return other.bind(port);
}

TEST(HeldPortTest, AHeldPortRefusesAndNoOtherSocketTakesIt) {
    struct Case {
        const char* how;
        // Holds a port (or leaves one free) for the test's connections; the listener, when one is made,
        // lives in `listener` and is closed before the checks.
        std::function<std::optional<HeldPort>(Socket& listener, std::uint16_t* port)> hold;
        bool held;
        // Whether a listener of this user that sets SO_REUSEPORT may still bind it.
        bool shared;
    };
    const Case cases[] = {
        {"a free port of its own",
         [](Socket&, std::uint16_t* port) {
             HeldPort held;
             *port = held.port();
             return std::optional<HeldPort>(std::move(held));
         },
         true, false},
        {"beside a listener that then closes",
         [](Socket& listener, std::uint16_t* port) {
             *port = listenOn(listener, 0).value_or(0);
             HeldPort held = HeldPort::beside(*port);
             EXPECT_EQ(connectTo(*port), 0) << "the listener takes connections while it listens";
             return std::optional<HeldPort>(std::move(held));
         },
         true, true},
        {"for a listener that comes and goes",
         [](Socket& listener, std::uint16_t* port) {
             HeldPort held = HeldPort::forALaterListener();
             *port = held.port();
             EXPECT_EQ(connectTo(*port), ECONNREFUSED);
             EXPECT_EQ(listenOn(listener, *port), *port);
             EXPECT_EQ(connectTo(*port), 0) << "the listener takes connections while it listens";
             return std::optional<HeldPort>(std::move(held));
         },
         true, true},
        // What tests did before: the port a closed listener leaves is anyone's.
        {"a listener closed, nothing held",
         [](Socket& listener, std::uint16_t* port) {
             *port = listenOn(listener, 0).value_or(0);
             return std::optional<HeldPort>();
         },
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        Socket listener;
        std::uint16_t port = 0;
        const auto held = c.hold(listener, &port);
        listener.close();
        ASSERT_NE(port, 0);
        EXPECT_EQ(connectTo(port), ECONNREFUSED);
        EXPECT_EQ(anotherCanTake(port, std::nullopt), !c.held);
        EXPECT_EQ(anotherCanTake(port, SO_REUSEADDR), !c.held);
        EXPECT_EQ(anotherCanTake(port, SO_REUSEPORT), c.shared);
    }
}

// A port that cannot be held fails the test that asked for it, rather than leave it to race.
TEST(HeldPortTest, APortThatCannotBeHeldFailsTheTest) {
    Socket listener;  // a listener that does not share its port
    listener.set(SO_REUSEADDR);
    ASSERT_TRUE(listener.bind(0));
    ASSERT_EQ(::listen(listener.fd(), 4), 0);
    ::testing::TestPartResultArray failures;
    std::uint16_t port = 1;
    {
        const ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        const HeldPort held = HeldPort::beside(listener.port());
        port = held.port();
    }
    EXPECT_EQ(port, 0);
    ASSERT_EQ(failures.size(), 1);
    EXPECT_TRUE(failures.GetTestPartResult(0).nonfatally_failed());
    EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find("could not be held"),
              std::string::npos);
}

}  // namespace
}  // namespace vplatform::testing
