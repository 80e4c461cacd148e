/*
 * Drives a session's input and output streams over an in-process link to an emulated device,
 * through partial writes, blocked and failing links, disconnects and unscheduled streams. A test
 * calls connect first, because the session is made from the accessory of that link. Queued client
 * bytes pass through the output stream to the device, and device bytes come back as input events
 * on the main queue. Those events arrive only while the test pumps that queue, so each test waits
 * for a state and then checks what was recorded.
 */
#include <gtest/gtest.h>

#include "platform/accessory/accessory_manager.h"
#include "platform/accessory/accessory_protocols.h"
#include "platform/accessory/in_process_link.h"
#include "platform/accessory/session.h"
#include "platform/accessory/tests/accessory_test_support.h"
#include "platform/runtime/main_queue.h"

namespace vplatform::accessory {
namespace {

using testing::EchoDevice;
using testing::pumpUntil;
using testing::readerInfo;
using testing::StreamClient;

class StreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        MainQueue::resetForTesting();
        AccessoryManager::sharedAccessoryManager().resetForTesting();
    }
    void TearDown() override {
        // The client holds the session, so it lets go of it before the manager is reset.
        client.reset();
        AccessoryManager::sharedAccessoryManager().resetForTesting();
    }

    // Tests that inspect only one direction turn the echo off, so that no answers mix with the
    // input they expect.
    void connect(bool echo = true) {
        device = std::make_shared<EchoDevice>(readerInfo(), echo);
        link = InProcessLink::connect(device);
    }
    void openClient() {
        client = std::make_shared<StreamClient>();
        client->attach(Session::initWithAccessoryForProtocol(link->accessory(), kProtocolKespaReader));
        ASSERT_TRUE(pumpUntil([&] { return client->sawOutput(StreamEvent::OpenCompleted); }));
    }

    std::shared_ptr<EchoDevice> device;
    std::shared_ptr<InProcessLink> link;
    std::shared_ptr<StreamClient> client;
};

TEST_F(StreamTest, BytesMakeTheRoundTripThroughAnEmulatedDevice) {
    connect();
    openClient();
    // openClient waits only for the output stream, but attach opens the input stream first, so its
    // OpenCompleted is expected by now too.
    EXPECT_EQ(client->inputEvents().front(), StreamEvent::OpenCompleted);
    EXPECT_EQ(client->outputEvents().front(), StreamEvent::OpenCompleted);

    const Bytes message = bytesOf("02 hello reader, 23 bytes");
    client->queue(message);
    ASSERT_TRUE(pumpUntil([&] { return client->received().size() == message.size(); }));
    EXPECT_EQ(device->heard(), message);
    EXPECT_EQ(client->received(), message);
    // The client reads five bytes per event: what it leaves behind is announced again.
    const auto events = client->inputEvents();
    // The message has 25 bytes, so reading five at a time takes at least 25 / 5 = 5 announcements.
    EXPECT_GE(std::count(events.begin(), events.end(), StreamEvent::HasBytesAvailable),
              static_cast<long>(message.size() / 5));
}

TEST_F(StreamTest, AWriteTakesOnlyWhatTheLinkAcceptsAndTheRestFollowsInOrder) {
    connect(false);
    link->setMaxBytesPerWrite(4);
    openClient();
    client->queue(bytesOf("0123456789"));
    ASSERT_TRUE(pumpUntil([&] { return client->pending() == 0; }));
    // An exact match also shows that no attempt ended in 0 or -1, since drain() asks for space
    // before it writes.
    EXPECT_EQ(client->writeResults(), (std::vector<long>{4, 4, 2}));
    // An empty client queue means only that the stream took the bytes; their arrival at the device
    // is awaited separately.
    ASSERT_TRUE(pumpUntil([&] { return device->heard().size() == 10; }));
    EXPECT_EQ(stringOf(device->heard()), "0123456789");
}

TEST_F(StreamTest, AFullLinkTakesNothingUntilItAnnouncesSpaceAgain) {
    connect(false);
    openClient();
    link->setWritable(false);
    EXPECT_FALSE(client->session->outputStream()->hasSpaceAvailable());
    const std::uint8_t byte = 0x55;
    // A full link answers 0, which means "try later"; -1 is kept for failures.
    EXPECT_EQ(client->session->outputStream()->write(&byte, 1), 0);

    // drain() finds no space and returns without writing, so all three bytes stay pending.
    client->queue(bytesOf("abc"));
    MainQueue::shared()->runPending();
    EXPECT_EQ(client->pending(), 3u);
    EXPECT_TRUE(device->heard().empty());

    auto spaceEvents = [&] {
        const auto events = client->outputEvents();
        return std::count(events.begin(), events.end(), StreamEvent::HasSpaceAvailable);
    };
    // Opening the stream may already have announced space, so the test compares counts and does
    // not merely look for the event.
    const auto spaceEventsBefore = spaceEvents();
    link->setWritable(true);
    ASSERT_TRUE(pumpUntil([&] { return client->pending() == 0; }));
    EXPECT_GT(spaceEvents(), spaceEventsBefore);
    EXPECT_EQ(stringOf(device->heard()), "abc");
}

TEST_F(StreamTest, AFailedWriteAnswersMinusOneAndReportsAnError) {
    connect(false);
    openClient();
    auto out = client->session->outputStream();
    link->setFailWrites(true);
    const Bytes data = bytesOf("xyz");
    // Written straight to the stream, past the client's queue, so the client holds no copy that it
    // would send again.
    EXPECT_EQ(out->write(data.data(), data.size()), -1);
    ASSERT_TRUE(out->streamError());
    EXPECT_EQ(out->streamError()->domain, kStreamErrorDomain);
    ASSERT_TRUE(pumpUntil([&] { return client->sawOutput(StreamEvent::ErrorOccurred); }));
    EXPECT_TRUE(device->heard().empty());

    // The error does not stick: once the link accepts writes again, the same stream takes all
    // three bytes.
    link->setFailWrites(false);
    EXPECT_EQ(out->write(data.data(), data.size()), 3);
    ASSERT_TRUE(pumpUntil([&] { return device->heard().size() == 3; }));
}

TEST_F(StreamTest, ADisconnectDeliversWhatWasBufferedThenEndsBothStreams) {
    connect(false);
    openClient();
    device->send(bytesOf("last words"));
    ASSERT_TRUE(pumpUntil([&] { return client->sawInput(StreamEvent::HasBytesAvailable); }));
    // The client reads five bytes per event and "last words" has ten, so part of it may still be
    // in the stream when the link goes. The end must wait until that part has been read.
    link->disconnect();
    ASSERT_TRUE(pumpUntil([&] {
        return client->sawInput(StreamEvent::EndEncountered) &&
               client->sawOutput(StreamEvent::EndEncountered);
    }));
    EXPECT_EQ(stringOf(client->received()), "last words");
    EXPECT_EQ(client->inputEvents().back(), StreamEvent::EndEncountered);
    EXPECT_EQ(client->session->inputStream()->streamStatus(), StreamStatus::AtEnd);
    EXPECT_EQ(client->session->outputStream()->streamStatus(), StreamStatus::AtEnd);
    const std::uint8_t byte = 1;
    // After the end the two directions answer differently: a write fails with -1, while a read
    // returns 0 for end of data.
    EXPECT_EQ(client->session->outputStream()->write(&byte, 1), -1);
    std::uint8_t in[4];
    EXPECT_EQ(client->session->inputStream()->read(in, sizeof in), 0);
}

TEST_F(StreamTest, StreamsOpenedAfterTheAccessoryLeftReportTheEnd) {
    connect(false);
    auto session = Session::initWithAccessoryForProtocol(link->accessory(), kProtocolKespaReader);
    ASSERT_TRUE(session);
    // The session was granted while the accessory was connected, but its streams are opened only
    // after it left. They go straight to the end without an OpenCompleted.
    link->disconnect();
    client = std::make_shared<StreamClient>();
    client->attach(session);
    ASSERT_TRUE(pumpUntil([&] { return client->sawInput(StreamEvent::EndEncountered); }));
    EXPECT_FALSE(client->sawInput(StreamEvent::OpenCompleted));
}

TEST_F(StreamTest, DeviceBytesWithoutASessionAreDropped) {
    connect(false);
    device->send(bytesOf("nobody listens"));
    // Makes sure the bytes were handed to the link before any session exists; otherwise they could
    // arrive after openClient and be delivered.
    device->flush();
    openClient();
    device->send(bytesOf("hi"));
    // Waits for at least two bytes, so that leftovers from the first send would show up in the
    // comparison below and not as a timeout.
    ASSERT_TRUE(pumpUntil([&] { return client->received().size() >= 2; }));
    MainQueue::shared()->runPending();
    EXPECT_EQ(stringOf(client->received()), "hi");
}

TEST_F(StreamTest, EventsWaitWhileAStreamIsNotScheduledAndStopWhenClosed) {
    connect(false);
    auto session = Session::initWithAccessoryForProtocol(link->accessory(), kProtocolKespaReader);
    client = std::make_shared<StreamClient>();
    // Set by hand because attach() would schedule the streams at once; streamHandleEvent needs the
    // session to tell input from output.
    client->session = session;
    auto in = session->inputStream();
    in->setDelegate(client);
    in->open();
    device->send(bytesOf("held"));
    // The stream is asked directly, since without a schedule no event will report the bytes.
    ASSERT_TRUE(pumpUntil([&] { return in->hasBytesAvailable(); }));
    MainQueue::shared()->runPending();
    EXPECT_TRUE(client->inputEvents().empty());

    in->scheduleInRunLoop(MainQueue::shared());
    ASSERT_TRUE(pumpUntil([&] { return client->received().size() == 4; }));
    // The OpenCompleted held back since open() is delivered first, before the bytes that came
    // after it.
    EXPECT_EQ(client->inputEvents().front(), StreamEvent::OpenCompleted);

    in->removeFromRunLoop(MainQueue::shared());
    device->send(bytesOf("more"));
    ASSERT_TRUE(pumpUntil([&] { return in->hasBytesAvailable(); }));
    MainQueue::shared()->runPending();
    EXPECT_EQ(client->received().size(), 4u);

    // Scheduled again but closed before the queue runs, so the buffered "more" never reaches the
    // client and its count stays at four.
    in->scheduleInRunLoop(MainQueue::shared());
    in->close();
    MainQueue::shared()->runPending();
    EXPECT_EQ(client->received().size(), 4u);
    EXPECT_EQ(in->streamStatus(), StreamStatus::Closed);
    std::uint8_t buffer[4];
    // A closed stream answers -1, unlike one that has reached its end, which answers 0.
    EXPECT_EQ(in->read(buffer, sizeof buffer), -1);
}

}  // namespace
}  // namespace vplatform::accessory
