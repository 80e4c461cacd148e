// The gateways' devices as `vendamo-cli sim` serves them to another process: a cardholder presents the
// card when the device asks for one, the way the demo does by hand, and the card read carries what
// the host asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "platform/accessory/accessory_manager.h"
#include "platform/accessory/accessory_protocols.h"
#include "platform/accessory/external_accessory.h"
#include "platform/accessory/session.h"
#include "platform/runtime/main_queue.h"
#include "sim/bluepad50/bluepad50_device.h"
#include "sim/castles/castles_reader.h"
#include "sim/devices/tcp_device_server.h"
#include "sim/orvik/orvik_device.h"

namespace sim {
namespace {

using namespace vplatform::accessory;
using vplatform::MainQueue;

// A host session on one protocol that keeps everything the device sends.
class CardHost : public StreamDelegate, public std::enable_shared_from_this<CardHost> {
  public:
    bool open(const std::shared_ptr<Accessory>& accessory, const std::string& protocol) {
        session = Session::initWithAccessoryForProtocol(accessory, protocol);
        if (!session) return false;
        for (Stream* s : {static_cast<Stream*>(session->inputStream().get()),
                          static_cast<Stream*>(session->outputStream().get())}) {
            s->setDelegate(weak_from_this());
            s->scheduleInRunLoop(MainQueue::shared());
            s->open();
        }
        return true;
    }
    void streamHandleEvent(Stream&, StreamEvent event) override {
        if (event != StreamEvent::HasBytesAvailable) return;
        std::uint8_t buffer[1024];
        const long n = session->inputStream()->read(buffer, sizeof buffer);
        if (n > 0) received.insert(received.end(), buffer, buffer + n);
    }
    void write(const Bytes& bytes) { session->outputStream()->write(bytes.data(), bytes.size()); }
    // Whether `bytes` came, anywhere in what was received since `from`.
    bool heard(const Bytes& bytes, std::size_t from = 0) const {
        return std::search(received.begin() + static_cast<std::ptrdiff_t>(from), received.end(),
                           bytes.begin(), bytes.end()) != received.end();
    }

    std::shared_ptr<Session> session;
    Bytes received;
};

bool pumpCard(const std::function<bool()>& until) {
    return MainQueue::shared()->runUntil(until, std::chrono::seconds(5));
}

class ServedCardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        MainQueue::resetForTesting();
        AccessoryManager::sharedAccessoryManager().resetForTesting();
    }
    void TearDown() override {
        host.reset();
        if (link) link->disconnect();
        AccessoryManager::sharedAccessoryManager().resetForTesting();
    }
    template <class Device>
    void attach(const std::shared_ptr<Device>& device, const std::string& protocol) {
        link = device->connectInProcess();
        const auto accessories = AccessoryManager::sharedAccessoryManager().connectedAccessories();
        ASSERT_EQ(accessories.size(), 1u);
        ASSERT_TRUE(host->open(accessories.front(), protocol));
    }
    // Sends a frame and waits for something to come back after it; the offset where that begins.
    std::size_t exchange(const Bytes& frame) {
        const std::size_t before = host->received.size();
        host->write(frame);
        EXPECT_TRUE(pumpCard([&] { return host->received.size() > before; }));
        return before;
    }

    std::shared_ptr<CardHost> host = std::make_shared<CardHost>();
    std::shared_ptr<InProcessLink> link;
};

// NAD PCB LEN D2 01 P1 P2 Lc text LRC, as the Orvik drivers show a text.
Bytes orvikDisplay(const std::string& text) {
    Bytes payload{0xD2, 0x01, 0x00, 0x00, static_cast<std::uint8_t>(text.size())};
    payload.insert(payload.end(), text.begin(), text.end());
    return OrvikDevice::frame(0x01, 0x00, payload);
}

TEST_F(ServedCardTest, TheOrvikCardholderInsertsTheCardAtTheInsertPromptAndTheCardGoesOnline) {
    auto pad = std::make_shared<OrvikDevice>();
    pad->usePinPadProfile({});
    pad->presentChipCardWhenPrompted();
    attach(pad, kProtocolOrvik);
    const Bytes inserted =
        OrvikDevice::responseFrames(1, true, OrvikDevice::tlv(0xE1, OrvikDevice::tlv(0x48, {0x03, 0x00})),
                                    0x90, 0x00, pad->maxFrameBody())
            .front();

    std::size_t from = exchange(orvikDisplay("Please Remove Card\n\n\nPress X to cancel"));
    EXPECT_FALSE(host->heard(inserted, from)) << "no card at a prompt that asks for none";
    from = exchange(orvikDisplay("Please Insert Card\n\nPress X to cancel"));
    ASSERT_TRUE(pumpCard([&] { return host->heard(inserted, from); })) << "the card went in at the prompt";

    // The transaction's start: the card asks to go online; its continuation: the card approves.
    for (const auto& [ins, kind] : {std::pair<std::uint8_t, std::uint32_t>{0xD1, 0xE4}, {0xD2, 0xE3}}) {
        SCOPED_TRACE(static_cast<int>(ins));
        from = exchange(OrvikDevice::frame(0x01, 0x00, {0xDE, ins, 0x00, 0x00, 0x00}));
        const Bytes answer =
            OrvikDevice::answerBytes(0x01, OrvikDevice::visaChipCard(kind, 0x02), pad->maxFrameBody());
        ASSERT_TRUE(pumpCard([&] { return host->heard(answer, from); }));
    }
}

// Served on TCP, the pad greets each session of the host as it greets each session in process: the
// host's link gives every session a connection of its own, and keeps what the pad says as one comes up
// until the session listens.
TEST_F(ServedCardTest, TheOrvikServedOnTcpAnnouncesItselfToEverySession) {
    auto pad = std::make_shared<OrvikDevice>();
    pad->usePinPadProfile({});
    auto server = TcpDeviceServer::start(pad, 0);
    ASSERT_TRUE(server);
    auto accessory = connectTcpAccessory(pad->accessoryInfo(), "127.0.0.1", server->port());
    ASSERT_TRUE(accessory);
    const Bytes ready =
        OrvikDevice::responseFrames(1, true, OrvikDevice::tlv(0xE6, OrvikDevice::tlv(0xC3, {0x01})), 0x90,
                                    0x00, pad->maxFrameBody())
            .front();
    for (int session = 1; session <= 3; ++session) {
        SCOPED_TRACE(session);
        auto next = std::make_shared<CardHost>();
        ASSERT_TRUE(next->open(accessory, kProtocolOrvik));
        ASSERT_TRUE(pumpCard([&] { return next->heard(ready); }));
        next->session.reset();
    }
    EXPECT_EQ(server->clientsServed(), 3u);
    AccessoryManager::sharedAccessoryManager().disconnectAccessory(accessory);
    server->stop();
}

// 01, flags, CLA INS P1 P2, a two-byte length and the data, then CRC-16/XMODEM, as the BluePad driver
// frames a command.
Bytes bluepadCommand(std::uint16_t instruction) {
    Bytes frame{0x01,
                0x00,
                static_cast<std::uint8_t>(instruction >> 8),
                static_cast<std::uint8_t>(instruction),
                0x00,
                0x00,
                0x00,
                0x00};
    const std::uint16_t crc = Bluepad50Device::crc16(frame.data(), frame.size());
    frame.push_back(static_cast<std::uint8_t>(crc >> 8));
    frame.push_back(static_cast<std::uint8_t>(crc));
    return frame;
}

TEST_F(ServedCardTest, TheBluepadCardholderInsertsTheCardWhenThePadIsAskedForOne) {
    auto pad = std::make_shared<Bluepad50Device>();
    pad->presentChipCardWhenAsked();
    attach(pad, kProtocolBluepad);
    const auto status = [](std::uint8_t s) {
        return Bluepad50Device::tlv(0xE1, Bluepad50Device::tlv(0xC1, {s}));
    };

    // No card yet: the answer says so, and the card goes in right after it.
    std::size_t from = exchange(bluepadCommand(Bluepad50Device::kCardStatus));
    ASSERT_TRUE(
        pumpCard([&] { return host->heard(Bluepad50Device::frame(true, 0x90, 0x00, status(0x03)), from); }));
    EXPECT_TRUE(host->heard(Bluepad50Device::frame(false, 0x90, 0x00, status(0x00)), from));
    // Asked again, the card is in: the answer says so, and no second insertion follows.
    from = exchange(bluepadCommand(Bluepad50Device::kCardStatus));
    ASSERT_TRUE(
        pumpCard([&] { return host->heard(Bluepad50Device::frame(false, 0x90, 0x00, status(0x03)), from); }));
    EXPECT_FALSE(host->heard(Bluepad50Device::frame(true, 0x90, 0x00, status(0x03)), from));
}

// The amount item (9F02, six BCD bytes) of a Castles payload, after its first byte.
std::optional<Bytes> castlesAmount(const Bytes& payload) {
    const Bytes tag{0x9F, 0x02, 0x06};
    const auto at = std::search(payload.begin() + 1, payload.end(), tag.begin(), tag.end());
    if (payload.end() - at < 9) return std::nullopt;
    return Bytes(at + 3, at + 9);
}

TEST_F(ServedCardTest, TheCastlesCardReadCarriesTheAmountTheReaderWasStartedWith) {
    auto reader = std::make_shared<CastlesReader>();
    reader->setReadsStartAmount(true);
    attach(reader, kProtocolCastles);
    for (const Bytes& amount :
         {Bytes{0x00, 0x00, 0x00, 0x00, 0x43, 0x21}, Bytes{0x00, 0x00, 0x01, 0x00, 0x00, 0x07}}) {
        // 6A, the transaction type, then the amount, as the middleware starts a sale.
        Bytes start{0x6A, 0x9C, 0x01, 0x00, 0x9F, 0x02, 0x06};
        start.insert(start.end(), amount.begin(), amount.end());
        const std::size_t from = exchange(CastlesReader::frame(start));
        ASSERT_TRUE(pumpCard([&] { return host->received.size() >= from + 3; }));
        const std::size_t length = host->received[from] << 8 | host->received[from + 1];
        ASSERT_TRUE(pumpCard([&] { return host->received.size() >= from + 2 + length; }));
        const Bytes read(host->received.begin() + static_cast<std::ptrdiff_t>(from + 2),
                         host->received.begin() + static_cast<std::ptrdiff_t>(from + 1 + length));
        ASSERT_EQ(read.front(), 0x42) << "a chip card read";
        EXPECT_EQ(castlesAmount(read), amount);
    }
}

}  // namespace
}  // namespace sim
