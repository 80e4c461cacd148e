// Events the device sends by itself, with a delegate set: well-formed frames (the check byte right, so
// they are not dropped) around arbitrary bodies, alone or chained, reach the TLV search, the card data
// and the masked track 2 parser. Each event makes at most one delegate call.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "lumeko/mpi_command_creator.h"
#include "lumeko/orvik_manager.h"

namespace {

using namespace draviton;

class CountingDelegate : public OrvikManagerDelegate {
  public:
    int calls = 0;

    void orvikManagerAccessoryDidDisconnect(OrvikManager&, const std::shared_ptr<Accessory>&) override {
        __builtin_trap();  // no accessory in play
    }
    void orvikManagerKeyPressed(OrvikManager& manager, unsigned long keyCode) override {
        note(manager, keyCode);
    }
    void orvikManagerCardStatusChange(OrvikManager& manager, const CardData& card) override {
        if (card.raw.empty()) __builtin_trap();
        if (card.track2Data) {
            const std::string track = card.track2Data->data.value_or("");
            if (track.empty() || track.front() != ';') __builtin_trap();
            if (card.track2Data->PAN &&
                track.compare(1, card.track2Data->PAN->size(), *card.track2Data->PAN) != 0)
                __builtin_trap();
            if (card.track2Data->serviceCode) (void)card.track2Data->serviceCode->stringValue();
        }
        if (card.cardStatus) (void)card.cardStatus->description();
        note(manager, 0);
    }
    void orvikManagerDeviceStatusChangeText(OrvikManager& manager, unsigned long status,
                                            const std::optional<std::string>& text) override {
        if (text) (void)text->size();
        note(manager, status);
    }
    void orvikManagerBatteryStatusChange(OrvikManager& manager, unsigned long status) override {
        note(manager, status);
    }
    void orvikManagerBarCodeScan(OrvikManager& manager, const std::string& barCode) override {
        (void)barCode.size();
        note(manager, 0);
    }
    void orvikManagerPrinterM12status(OrvikManager& manager, unsigned long status) override {
        note(manager, status);
    }

  private:
    // Codes are the first byte of a value. Every call comes back into the manager, as hosts do.
    void note(OrvikManager& manager, unsigned long code) {
        if (code > 0xFF) __builtin_trap();
        ++calls;
        (void)manager.pendingCompletionCount();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto delegate = std::make_shared<CountingDelegate>();
    auto manager = OrvikManager::sharedInstance();
    manager->resetForTesting();
    manager->setDelegate(delegate);
    if (size < 2) return 0;

    // First byte: the piece length of chained frames (0: one frame) and whether the status words are
    // 90 00; second: the node address. The rest is the body.
    const std::size_t piece = data[0] & 0x3F;
    const bool success = (data[0] & 0x40) == 0;
    const std::uint8_t nad = data[1];
    const Bytes body(data + 2, data + size);
    Bytes stream;
    std::size_t at = 0;
    do {
        const std::size_t room = piece == 0 ? 250 : piece;
        const std::size_t n = std::min(room, body.size() - at);
        const bool last = at + n == body.size();
        Bytes frame{nad, static_cast<std::uint8_t>(last ? 0x40 : 0x41), 0};
        frame.insert(frame.end(), body.begin() + static_cast<std::ptrdiff_t>(at),
                     body.begin() + static_cast<std::ptrdiff_t>(at + n));
        if (last) {
            frame.push_back(success ? 0x90 : 0x6F);
            frame.push_back(0x00);
        }
        frame[2] = static_cast<std::uint8_t>(frame.size() - 3);
        frame = MPICommandCreator::addLRC(std::move(frame));
        stream.insert(stream.end(), frame.begin(), frame.end());
        at += n;
    } while (at < body.size());

    delegate->calls = 0;
    manager->receiveResponse(stream);
    if (delegate->calls > 1 || (!success && delegate->calls != 0)) __builtin_trap();
    if (manager->readableBytesLength() != 0) __builtin_trap();
    return 0;
}
