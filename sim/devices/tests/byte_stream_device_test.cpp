/*
 * Drives emulated byte-stream accessories from the host side, first over an in-process link and
 * then over loopback TCP. The host queues outgoing bytes and moves them through the session's
 * streams on the main queue, while the device handles them on a queue of its own, so the tests
 * pump the first and use runOnQueue() to look at the second. Covered are reassembly of frames,
 * answers that outlive their link, delays on a virtual clock and the turnover of TCP clients.
 * Table-driven tests check the frame splitters and command-line parsing without a link.
 */
#include "sim/devices/byte_stream_device.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/accessory/accessory_manager.h"
#include "platform/accessory/fd_link.h"
#include "platform/accessory/session.h"
#include "platform/core/notification_center.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/main_queue.h"
#include "platform/runtime/tests/runtime_test_support.h"
#include "sim/devices/emulator_catalog.h"
#include "sim/devices/tcp_device_server.h"

namespace sim {
namespace {

using namespace vplatform::accessory;
using vplatform::bytesOf;
using vplatform::MainQueue;
using vplatform::stringOf;

AccessoryInfo readerInfo() {
    AccessoryInfo info;
    info.name = "Framed Reader";
    info.serialNumber = "FR-1";
    // Has to match the protocol Host::open() asks for, or no session is made.
    info.protocolStrings = {"com.vendamo.accessory.kespa"};
    return info;
}

// A host that reads everything and writes whatever it queued, on the main queue.
class Host : public StreamDelegate, public std::enable_shared_from_this<Host> {
  public:
    // Returns false when the accessory gives no session. The host must be owned by a shared_ptr,
    // since weak_from_this() is empty otherwise. Delegate and queue are set before each stream is
    // opened, so that the events of opening already have somewhere to go.
    bool open(const std::shared_ptr<Accessory>& accessory) {
        session = Session::initWithAccessoryForProtocol(accessory, "com.vendamo.accessory.kespa");
        if (!session) return false;
        for (Stream* s : {static_cast<Stream*>(session->inputStream().get()),
                          static_cast<Stream*>(session->outputStream().get())}) {
            s->setDelegate(weak_from_this());
            s->scheduleInRunLoop(MainQueue::shared());
            s->open();
        }
        return true;
    }
    void streamHandleEvent(Stream& stream, StreamEvent event) override {
        if (event == StreamEvent::HasBytesAvailable) {
            std::uint8_t buffer[256];
            // Takes at most 256 bytes per event; a result of zero or less adds nothing.
            const long n = session->inputStream()->read(buffer, sizeof buffer);
            if (n > 0) received.insert(received.end(), buffer, buffer + n);
        }
        if (event == StreamEvent::HasSpaceAvailable) drain();
        if (event == StreamEvent::EndEncountered) ended = true;
    }
    // Appends before draining, so bytes still waiting from an earlier call keep their place ahead
    // of the new ones.
    void write(const Bytes& bytes) {
        outgoing.insert(outgoing.end(), bytes.begin(), bytes.end());
        drain();
    }
    // Makes one write per call and removes only what the stream accepted. The rest stays in
    // outgoing until a later HasSpaceAvailable event or write() calls this again. An empty
    // outgoing therefore means that the link took everything, not that the device has handled it.
    void drain() {
        auto& out = *session->outputStream();
        if (outgoing.empty() || !out.hasSpaceAvailable()) return;
        const long n = out.write(outgoing.data(), outgoing.size());
        if (n > 0) outgoing.erase(outgoing.begin(), outgoing.begin() + n);
    }
    std::shared_ptr<Session> session;
    Bytes received;
    Bytes outgoing;
    bool ended = false;
};

bool pump(const std::function<bool()>& until) {
    return MainQueue::shared()->runUntil(until, std::chrono::seconds(5));
}

// Answers each STX ... ETX LRC frame with ACK and the frame's body, and keeps what it threw away.
class AckDevice : public FramedDevice {
  public:
    // A frame is 0x02, a body, 0x03 and one trailing check byte.
    AckDevice() : FramedDevice(readerInfo(), delimitedFrames(0x02, 0x03, 1), "sim.ack") {}
    std::vector<Bytes> frames;
    std::vector<Bytes> discarded;

  protected:
    // Strips the start byte and the last two, so 02 41 42 03 41 is answered with 06 41 42. The
    // splitter's shortest frame has three bytes, which keeps the range valid and gives a bare 06.
    // The check byte is not compared, so the tests can put any value there.
    void onFrame(const Bytes& frame) override {
        frames.push_back(frame);
        Bytes answer{0x06};
        answer.insert(answer.end(), frame.begin() + 1, frame.end() - 2);
        send(answer);
    }
    void onDiscarded(const Bytes& bytes) override { discarded.push_back(bytes); }
};

class ByteStreamDeviceTest : public ::testing::Test {
  protected:
    void SetUp() override {
        MainQueue::resetForTesting();
        AccessoryManager::sharedAccessoryManager().resetForTesting();
        AccessoryManager::sharedAccessoryManager().setNotificationQueue(nullptr);
    }
    void TearDown() override { AccessoryManager::sharedAccessoryManager().resetForTesting(); }
    std::shared_ptr<Host> host = std::make_shared<Host>();
};

TEST_F(ByteStreamDeviceTest, AFramedDeviceAnswersFramesThatArriveInPiecesAndSkipsNoise) {
    auto device = std::make_shared<AckDevice>();
    auto link = device->connectInProcess();
    link->setMaxBytesPerWrite(3);  // every frame reaches the device cut into pieces
    ASSERT_TRUE(host->open(link->accessory()));
    // Two bytes of noise, then the frames 02 'A' 'B' 03 41 and 02 'C' 03 42. Their answers take
    // three and two bytes, hence the five awaited. At three bytes a write, the 11 bytes need at
    // least four writes.
    host->write(Bytes{0xFF, 0x00, 0x02, 'A', 'B', 0x03, 0x41, 0x02, 'C', 0x03, 0x42});
    ASSERT_TRUE(pump([&] { return host->received.size() == 5; }));
    EXPECT_EQ(host->received, (Bytes{0x06, 'A', 'B', 0x06, 'C'}));
    // The device's records are read on its own queue, where they cannot change meanwhile. The call
    // returns after the function has run, so capturing locals by reference is fine.
    device->runOnQueue([&] {
        ASSERT_EQ(device->frames.size(), 2u);
        EXPECT_EQ(device->frames[1], (Bytes{0x02, 'C', 0x03, 0x42}));
        ASSERT_EQ(device->discarded.size(), 1u);
        EXPECT_EQ(device->discarded[0], (Bytes{0xFF, 0x00}));
    });
}

// Bytes that reached the device on a link that went away before it handled them get their answer on
// that link or not at all: a real accessory's answer dies with its session, and one that reached the
// host on the next session would be taken there for the answer to another command.
TEST_F(ByteStreamDeviceTest, AnAnswerToBytesOfALinkThatWentAwayDoesNotReachTheNextOne) {
    auto device = std::make_shared<AckDevice>();
    auto link = device->connectInProcess();
    ASSERT_TRUE(host->open(link->accessory()));
    vplatform::testing::RealTimeLatch busy;
    vplatform::testing::RealTimeLatch held;
    // Needs its own thread because runOnQueue() waits for its function, and this one blocks until
    // the test thread opens the latch.
    std::thread holder([&] {
        device->runOnQueue([&] {
            held.open();
            busy.waitFor();  // the device is busy while the link goes and comes back
        });
    });
    // Without this wait the frame could be handled before the queue is blocked, and the test would
    // no longer cover a late answer.
    ASSERT_TRUE(held.waitFor());
    host->write(Bytes{0x02, 'O', 'L', 'D', 0x03, 0x00});
    ASSERT_TRUE(pump([&] { return host->outgoing.empty(); }));
    link->disconnect();
    auto next = std::make_shared<Host>();
    link = device->connectInProcess();
    ASSERT_TRUE(next->open(link->accessory()));
    // Released only once the next link is up, so the old frame is handled at the moment when its
    // answer could go astray.
    busy.open();
    holder.join();
    next->write(Bytes{0x02, 'N', 'E', 'W', 0x03, 0x00});
    // Waits for at least four bytes, so that a stray second answer arriving together with the
    // first fails the comparison below instead of timing out here.
    ASSERT_TRUE(pump([&] { return next->received.size() >= 4; }));
    EXPECT_EQ(next->received, (Bytes{0x06, 'N', 'E', 'W'})) << "only the new link's answer";
    device->runOnQueue([&] { EXPECT_EQ(device->frames.size(), 2u) << "the old frame was still handled"; });
}

TEST(FrameSplitterTest, SplittersFindFrameEndsOrAskForMore) {
    // One splitter call on a given buffer. NeedMore means wait for further bytes, Frame gives the
    // size of the first complete frame, and Discard gives how many leading bytes to drop.
    struct Case {
        const char* what;
        FrameSplitter splitter;
        Bytes buffered;
        FrameCut::Kind kind;
        std::size_t length;
    };
    // The frame ends one byte after 0x03, so 02 01 03 is incomplete and 02 01 03 09 is a frame of
    // four, whatever follows. Bytes ahead of the first 0x02 are discarded together.
    const auto stx = delimitedFrames(0x02, 0x03, 1);
    // Two big-endian length bytes at offset 0, one trailing byte and a limit of 1000. A length of
    // 2 gives 2 + 2 + 1 = 5 bytes. FF FF announces 65535, over the limit, so a single byte is
    // dropped and the search can resume at the next.
    const auto lengthFirst = lengthPrefixedFrames(0, 2, true, 1, 1000);
    // The length follows one header byte, low byte first, and nothing trails the body: 55 01 00
    // 'z' is 1 + 2 + 1 = 4 bytes.
    const auto littleEndian = lengthPrefixedFrames(1, 2, false, 0);
    const Case cases[] = {
        {"empty", stx, {}, FrameCut::Kind::NeedMore, 0},
        {"no end yet", stx, {0x02, 1, 2}, FrameCut::Kind::NeedMore, 0},
        {"end without check byte", stx, {0x02, 1, 0x03}, FrameCut::Kind::NeedMore, 0},
        {"whole frame and more", stx, {0x02, 1, 0x03, 9, 0x02}, FrameCut::Kind::Frame, 4},
        {"noise before a start", stx, {7, 8, 0x02, 0x03, 0}, FrameCut::Kind::Discard, 2},
        {"big-endian length", lengthFirst, {0x00, 0x02, 'a', 'b', 0xCC}, FrameCut::Kind::Frame, 5},
        {"length announces more", lengthFirst, {0x00, 0x03, 'a', 'b', 0xCC}, FrameCut::Kind::NeedMore, 0},
        {"corrupt length", lengthFirst, {0xFF, 0xFF, 0}, FrameCut::Kind::Discard, 1},
        {"little-endian after a header byte",
         littleEndian,
         {0x55, 0x01, 0x00, 'z'},
         FrameCut::Kind::Frame,
         4},
    };
    for (const auto& c : cases) {
        const FrameCut cut = c.splitter(c.buffered);
        EXPECT_EQ(cut.kind, c.kind) << c.what;
        // Only a frame or a discard has a length to act on, so the table's 0 for NeedMore is not
        // checked.
        if (c.kind != FrameCut::Kind::NeedMore) {
            EXPECT_EQ(cut.length, c.length) << c.what;
        }
    }
}

// Answers after a pause, as a PIN pad waiting for the cardholder would.
class SlowDevice : public ByteStreamDevice {
  public:
    SlowDevice() : ByteStreamDevice(readerInfo(), "sim.slow") {}

  protected:
    void onBytes(const Bytes& bytes) override {
        // The bytes are captured by value because the parameter is a reference and the answer is
        // sent long after this call has returned.
        after(std::chrono::seconds(30), [this, bytes] { send(bytes); });
    }
};

TEST_F(ByteStreamDeviceTest, ADelayedAnswerFollowsTheVirtualClock) {
    auto clock = std::make_shared<vplatform::VirtualClock>();
    // Installed before the device is made, so that its 30-second pause is measured on the clock
    // the test moves.
    vplatform::ClockScope scope(clock);
    auto device = std::make_shared<SlowDevice>();
    auto link = device->connectInProcess();
    ASSERT_TRUE(host->open(link->accessory()));
    host->write(bytesOf("PIN?"));
    device->runOnQueue([] {});  // the request has reached the device and armed its pause
    clock->advance(std::chrono::seconds(29));
    // Delivers what is already queued, so the empty buffer shows that no answer was sent at 29
    // seconds, rather than one not yet delivered. One more second completes the 30.
    MainQueue::shared()->runPending();
    EXPECT_TRUE(host->received.empty());
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(pump([&] { return host->received.size() == 4; }));
    EXPECT_EQ(stringOf(host->received), "PIN?");
}

TEST_F(ByteStreamDeviceTest, AnEmulatorOnALoopbackPortServesOneTcpClientAtATime) {
    auto device = std::make_shared<EchoDevice>(readerInfo());
    std::optional<vplatform::Error> error;
    auto server = TcpDeviceServer::start(device, 0, &error);
    ASSERT_TRUE(server) << error->localizedDescription;
    ASSERT_NE(server->port(), 0);

    auto accessory = connectTcpAccessory(readerInfo(), "127.0.0.1", server->port(), &error);
    ASSERT_TRUE(accessory);
    ASSERT_TRUE(host->open(accessory));
    host->write(bytesOf("over tcp"));
    ASSERT_TRUE(pump([&] { return host->received.size() == 8; }));
    EXPECT_EQ(stringOf(host->received), "over tcp");
    EXPECT_TRUE(device->isLinkUp());

    // A second client is turned away: its accessory comes and goes.
    auto second = connectTcpAccessory(readerInfo(), "127.0.0.1", server->port());
    // Connecting succeeds even for a client the server will not serve; the refusal shows only
    // afterwards, as a disconnect.
    ASSERT_TRUE(second);
    ASSERT_TRUE(pump([&] { return !second->isConnected(); }));
    EXPECT_TRUE(accessory->isConnected());

    // The host leaves; the emulator sees the link go down and takes the next client.
    AccessoryManager::sharedAccessoryManager().disconnectAccessory(accessory);
    // The next client must wait for this, since the server turns away anyone who comes while the
    // previous link is still being served.
    ASSERT_TRUE(pump([&] { return !device->isLinkUp(); }));
    // A new host starts with an empty buffer; the old one still holds "over tcp", which would
    // upset the count of five.
    host = std::make_shared<Host>();
    auto again = connectTcpAccessory(readerInfo(), "127.0.0.1", server->port());
    ASSERT_TRUE(again);
    ASSERT_TRUE(host->open(again));
    host->write(bytesOf("again"));
    ASSERT_TRUE(pump([&] { return host->received.size() == 5; }));
    EXPECT_EQ(server->clientsServed(), 2u) << "the client turned away was never served";

    // The emulator going away ends the accessory on the host.
    server.reset();
    // The accessory's disconnect and the stream's end are separate signals to the host, so both
    // are awaited.
    ASSERT_TRUE(pump([&] { return !again->isConnected() && host->ended; }));
}

TEST(SimArgumentsTest, TheCommandLineNamesAnEmulatorAndMaybeAPort) {
    struct Case {
        std::vector<std::string> words;
        bool ok;
        std::uint16_t port;
    };
    // The emulator's name may stand before or after the option, and a missing port is reported as
    // 0. 65535 is the largest value a 16-bit port holds, so 70000 is refused, as is "12ab", where
    // digits are followed by other characters. No name, two names, an unknown name or an unknown
    // option also fail.
    const Case cases[] = {
        {{"echo"}, true, 0},
        {{"echo", "--port", "7001"}, true, 7001},
        {{"--port", "65535", "echo"}, true, 65535},
        {{}, false, 0},
        {{"echo", "--port"}, false, 0},
        {{"echo", "--port", "70000"}, false, 0},
        {{"echo", "--port", "12ab"}, false, 0},
        {{"echo", "--verbose"}, false, 0},
        {{"echo", "echo"}, false, 0},
        {{"no-such-emulator"}, false, 0},
    };
    for (const auto& c : cases) {
        std::string problem;
        const auto options = parseSimArguments(c.words, &problem);
        EXPECT_EQ(options.has_value(), c.ok) << ::testing::PrintToString(c.words) << " " << problem;
        if (options) {
            EXPECT_EQ(options->port, c.port);
        } else {
            // A refused command line has to come with an explanation for the user.
            EXPECT_FALSE(problem.empty());
        }
    }
    ASSERT_TRUE(EmulatorCatalog::shared().find("echo"));
    EXPECT_TRUE(EmulatorCatalog::shared().find("echo")->make());
}

}  // namespace
}  // namespace sim
