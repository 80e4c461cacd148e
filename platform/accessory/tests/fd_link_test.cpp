#include "platform/accessory/fd_link.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/accessory/accessory_manager.h"
#include "platform/accessory/accessory_protocols.h"
#include "platform/accessory/session.h"
#include "platform/accessory/tests/accessory_test_support.h"
#include "platform/core/notification_center.h"
#include "platform/core/tests/held_port.h"
#include "platform/runtime/main_queue.h"

namespace vplatform::accessory {
namespace {

using testing::pumpUntil;
using testing::readerInfo;
using testing::StreamClient;

// Reads from a descriptor until `count` bytes came or nothing arrives for a few seconds.
Bytes readExactly(int fd, std::size_t count) {
    Bytes out;
    while (out.size() < count) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        std::uint8_t buffer[65536];
        const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - out.size()));
        if (n <= 0) break;
        out.insert(out.end(), buffer, buffer + n);
    }
    return out;
}

void writeAll(int fd, const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        ASSERT_GT(n, 0);
        done += static_cast<std::size_t>(n);
    }
}

class FdLinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        MainQueue::resetForTesting();
        manager().resetForTesting();
        manager().registerForLocalNotifications();
    }
    void TearDown() override {
        client.reset();
        manager().resetForTesting();
        for (int fd : fds) ::close(fd);
    }
    static AccessoryManager& manager() { return AccessoryManager::sharedAccessoryManager(); }

    // Listens on a loopback port; the peer side of the TCP backend.
    int listenLoopback(std::uint16_t* port, int receiveBuffer = 0) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receiveBuffer) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        // So that a held port can share it, and keep it once the listener closes.
        const int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd, 1), 0);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        *port = ntohs(address.sin_port);
        fds.push_back(fd);
        return fd;
    }

    void openClient(const std::shared_ptr<Accessory>& accessory) {
        client = std::make_shared<StreamClient>();
        auto session = Session::initWithAccessoryForProtocol(accessory, kProtocolKespaReader);
        ASSERT_TRUE(session);
        client->attach(session);
        ASSERT_TRUE(pumpUntil([&] { return client->sawOutput(StreamEvent::OpenCompleted); }));
    }

    std::vector<int> fds;
    std::shared_ptr<StreamClient> client;
    int disconnects = 0;
    ScopedObserver onDisconnect{EAAccessoryDidDisconnectNotification, nullptr,
                                [this](const Notification&) { ++disconnects; }};
};

TEST_F(FdLinkTest, TcpAccessoryCarriesBytesBothWaysAndLeavesWhenThePeerCloses) {
    std::uint16_t port = 0;
    const int listener = listenLoopback(&port);
    std::optional<Error> error;
    auto accessory = connectTcpAccessory(readerInfo("TCP Reader", "SN-TCP"), "127.0.0.1", port, &error);
    ASSERT_TRUE(accessory) << (error ? error->localizedDescription : "");
    const int peer = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    fds.push_back(peer);
    EXPECT_EQ(manager().connectedAccessories().size(), 1u);
    EXPECT_EQ(accessory->name(), "TCP Reader");
    EXPECT_EQ(accessory->address(), "127.0.0.1:" + std::to_string(port)) << "what a person is told of it";

    openClient(accessory);
    client->queue(bytesOf("to the device"));
    EXPECT_EQ(stringOf(readExactly(peer, 13)), "to the device");

    writeAll(peer, bytesOf("from the device"));
    ASSERT_TRUE(pumpUntil([&] { return client->received().size() == 15; }));
    EXPECT_EQ(stringOf(client->received()), "from the device");

    ::shutdown(peer, SHUT_RDWR);
    ASSERT_TRUE(pumpUntil([&] { return disconnects == 1 && client->sawInput(StreamEvent::EndEncountered); }));
    EXPECT_FALSE(accessory->isConnected());
    EXPECT_TRUE(manager().connectedAccessories().empty());
}

// The descriptor of this process that is the other end of a loopback connection (the accessory's
// side of a connection the test accepted), or -1.
int localEndOf(int accepted) {
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &length) != 0) return -1;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::atoi(entry.path().filename().c_str());
        sockaddr_in local{};
        socklen_t size = sizeof local;
        if (fd != accepted && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size) == 0 &&
            local.sin_family == AF_INET && local.sin_port == peer.sin_port)
            return fd;
    }
    return -1;
}

// Whether everything that reached the accessory's side of the connection has been read from it.
bool readOff(int localEnd) {
    int unread = 0;
    return ::ioctl(localEnd, FIONREAD, &unread) == 0 && unread == 0;
}

// Accepts the next connection to the listener, or fails after a few seconds.
int acceptWithin(int listener) {
    pollfd p{listener, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return -1;
    return ::accept(listener, nullptr, nullptr);
}

// A device learns of the app's sessions as it does on the platform's accessory protocol: the first
// session takes the connection the accessory came with, and what the device said before it listened
// (its announcement as the link came up); each later session a connection of its own, on which it
// hears the device announce itself again, and nothing left over from the one before.
TEST_F(FdLinkTest, EachSessionReachesTheDeviceOnAConnectionOfItsOwn) {
    std::uint16_t port = 0;
    const int listener = listenLoopback(&port);
    auto accessory = connectTcpAccessory(readerInfo("TCP Pad", "SN-PAD"), "127.0.0.1", port);
    ASSERT_TRUE(accessory);
    const int first = acceptWithin(listener);
    ASSERT_GE(first, 0);
    fds.push_back(first);
    writeAll(first, bytesOf("ready 1"));
    // The link has read the announcement while no session listened.
    const int accessorySide = localEndOf(first);
    ASSERT_GE(accessorySide, 0);
    ASSERT_TRUE(pumpUntil([&] { return readOff(accessorySide); }));

    openClient(accessory);
    ASSERT_TRUE(pumpUntil([&] { return client->received().size() == 7; })) << "the announcement was kept";
    EXPECT_EQ(stringOf(client->received()), "ready 1");
    client->queue(bytesOf("one"));
    EXPECT_EQ(stringOf(readExactly(first, 3)), "one");

    // The session ends: so does its connection. What the device says after it is not the next one's.
    client->session.reset();
    client.reset();
    writeAll(first, bytesOf("late"));
    openClient(accessory);
    const int second = acceptWithin(listener);
    ASSERT_GE(second, 0) << "the new session connected again";
    fds.push_back(second);
    EXPECT_EQ(readExactly(first, 1).size(), 0u) << "the ended session's connection was closed";
    writeAll(second, bytesOf("ready 2"));
    ASSERT_TRUE(pumpUntil([&] { return client->received().size() >= 7; }));
    EXPECT_EQ(stringOf(client->received()), "ready 2");
    client->queue(bytesOf("two"));
    EXPECT_EQ(stringOf(readExactly(second, 3)), "two");
    EXPECT_TRUE(accessory->isConnected());
    EXPECT_EQ(disconnects, 0) << "the accessory stayed through its sessions";
}

// A later session whose device can no longer be reached ends the accessory, as a lost link does.
TEST_F(FdLinkTest, ASessionThatCannotConnectAgainEndsTheAccessory) {
    std::uint16_t port = 0;
    const int listener = listenLoopback(&port);
    auto accessory = connectTcpAccessory(readerInfo("TCP Pad", "SN-PAD"), "127.0.0.1", port);
    ASSERT_TRUE(accessory);
    const int first = acceptWithin(listener);
    ASSERT_GE(first, 0);
    fds.push_back(first);
    openClient(accessory);
    client->session.reset();
    client.reset();
    const auto refusing = vplatform::testing::HeldPort::beside(port);
    ::close(listener);
    fds.erase(std::find(fds.begin(), fds.end(), listener));

    auto session = Session::initWithAccessoryForProtocol(accessory, kProtocolKespaReader);
    ASSERT_TRUE(session);
    ASSERT_TRUE(pumpUntil([&] { return disconnects == 1; }));
    EXPECT_FALSE(accessory->isConnected());
    EXPECT_TRUE(manager().connectedAccessories().empty());
}

TEST_F(FdLinkTest, ASocketThatFillsUpTakesPartOfAWriteAndAnnouncesSpaceWhenItDrains) {
    std::uint16_t port = 0;
    const int listener = listenLoopback(&port, 4096);
    auto accessory = connectTcpAccessory(readerInfo(), "127.0.0.1", port);
    ASSERT_TRUE(accessory);
    const int peer = ::accept(listener, nullptr, nullptr);
    fds.push_back(peer);
    openClient(accessory);

    Bytes big(8 << 20);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 31 + (i >> 13));
    client->queue(big);
    ASSERT_GT(client->pending(), 0u) << "the kernel took 8 MiB at once";

    Bytes arrived;
    std::thread reader([&] { arrived = readExactly(peer, big.size()); });
    const bool drained = pumpUntil([&] { return client->pending() == 0; });
    reader.join();
    ASSERT_TRUE(drained);
    const auto results = client->writeResults();
    EXPECT_TRUE(
        std::any_of(results.begin(), results.end(), [&](long n) { return n >= 0 && n < long(big.size()); }));
    EXPECT_EQ(arrived, big);
}

TEST_F(FdLinkTest, TcpConnectFailuresAreReported) {
    const vplatform::testing::HeldPort refusing;
    std::optional<Error> error;
    EXPECT_FALSE(connectTcpAccessory(readerInfo(), "127.0.0.1", refusing.port(), &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ECONNREFUSED);
    EXPECT_TRUE(manager().connectedAccessories().empty());
}

// Fills the descriptor table to its limit and hands a link a socket: 0 when the link was refused for
// want of its wake-up descriptor and the socket was closed all the same, else which check failed.
int connectWithTheDescriptorTableFull() {
    int pair[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return 10;

    // Every descriptor number under the limit in use, so that the next one cannot be made.
    rlimit old{};
    if (::getrlimit(RLIMIT_NOFILE, &old) != 0) return 11;
    rlimit tight = old;
    tight.rlim_cur = static_cast<rlim_t>(std::max(pair[0], pair[1]) + 1);
    if (::setrlimit(RLIMIT_NOFILE, &tight) != 0) return 12;
    std::vector<int> fillers;
    for (int fd; (fd = ::dup(pair[1])) >= 0;) fillers.push_back(fd);

    std::optional<Error> error;
    const auto accessory = FdLink::connectOver(UniqueFd(pair[0]), true, readerInfo(), &error);

    for (const int fd : fillers) ::close(fd);
    if (::setrlimit(RLIMIT_NOFILE, &old) != 0) return 13;
    if (accessory) return 1;
    if (!error || error->code != EMFILE) return 2;
    if (!AccessoryManager::sharedAccessoryManager().connectedAccessories().empty()) return 3;
    // The peer sees its end of the pair closed.
    char byte = 0;
    if (::read(pair[1], &byte, 1) != 0) return 4;
    return 0;
}

// A link that cannot make its wake-up descriptor could never be closed: it is refused, and the
// descriptor handed to it is closed all the same. A full table holds only while no other thread closes
// a descriptor (an earlier test's link thread may still be ending), so the case runs in a fresh process.
TEST_F(FdLinkTest, ALinkWithoutAWakeUpDescriptorIsRefusedAndClosesWhatItWasGiven) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(connectWithTheDescriptorTableFull()), ::testing::ExitedWithCode(0), "");
}

TEST_F(FdLinkTest, SerialAccessoryOverAPseudoTerminalRoundTripsAndLeavesWhenTheLineDrops) {
    int master = -1;
    int slave = -1;
    char path[256] = {};
    ASSERT_EQ(::openpty(&master, &slave, path, nullptr, nullptr), 0);
    fds.push_back(master);
    std::optional<Error> error;
    auto accessory = openSerialAccessory(readerInfo("Serial Reader", "SN-S"), path, 115200, &error);
    ::close(slave);  // the backend opened its own descriptor
    ASSERT_TRUE(accessory) << (error ? error->localizedDescription : "");
    EXPECT_EQ(accessory->address(), path);
    openClient(accessory);

    // Raw mode: bytes that a terminal would translate (CR, NUL, 0x7F, ^C) pass unchanged.
    const Bytes binary{0x02, 0x0D, 0x0A, 0x00, 0x7F, 0x03, 0xFF, 0x11, 0x13};
    client->queue(binary);
    EXPECT_EQ(readExactly(master, binary.size()), binary);
    writeAll(master, binary);
    ASSERT_TRUE(pumpUntil([&] { return client->received().size() == binary.size(); }));
    EXPECT_EQ(client->received(), binary);

    ::close(master);
    fds.erase(std::find(fds.begin(), fds.end(), master));
    ASSERT_TRUE(pumpUntil([&] { return disconnects == 1; }));
    EXPECT_FALSE(accessory->isConnected());
}

TEST_F(FdLinkTest, SerialOpenRefusesWhatIsNotASerialDevice) {
    struct Case {
        const char* path;
        int baud;
        int code;
    };
    const Case cases[] = {
        {"/dev/null", 115200, ENOTTY},
        {"/nonexistent/serial", 115200, ENOENT},
        {"/dev/null", 12345, EINVAL},
    };
    for (const auto& c : cases) {
        std::optional<Error> error;
        EXPECT_FALSE(openSerialAccessory(readerInfo(), c.path, c.baud, &error)) << c.path;
        ASSERT_TRUE(error) << c.path;
        EXPECT_EQ(error->code, c.code) << c.path << " " << c.baud;
    }
    EXPECT_TRUE(manager().connectedAccessories().empty());
}

}  // namespace
}  // namespace vplatform::accessory
