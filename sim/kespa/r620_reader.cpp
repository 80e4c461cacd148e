#include "sim/kespa/r620_reader.h"

#include <string>
#include <string_view>

#include "platform/core/hex.h"
#include "platform/runtime/main_queue.h"

namespace sim {
namespace {

Bytes r620Hex(std::string_view text) { return vplatform::hex::decode(text).value_or(Bytes{}); }

KespaCard r620Card(std::optional<KespaCard> card) {
    KespaCard chosen = card.value_or(KespaCard{});
    chosen.pinRequired = false;
    return chosen;
}

// The reader's message that a chip card went in.
const KespaReaderEmulator::Answer kCardInserted{"0102", r620Hex("DF500101"), 0};

}  // namespace

R620Reader::R620Reader(bool presentsCard, std::optional<KespaCard> card) : card_(r620Card(std::move(card))) {
    KespaReaderProfile profile;
    profile.productId = "CHB10";
    profile.deviceInfoTlv = r620Hex("DF8237023830");
    radio_->setRssi(-60);
    radio_->powerOn();
    emulator_ = KespaReaderEmulator::attach(*radio_, profile);
    const std::weak_ptr<KespaReaderEmulator> weak = emulator_;
    // Waiting for a card: a wait armed before the sale knows its card inputs takes a swipe alone, and a
    // chip inserted then is a failed insert, so the card goes in once the reader waits for a chip.
    // Served, it goes in once the answer is out (the next message), for the dialogue the host starts
    // next. Not from inside the answer, which the emulator gives under its lock.
    emulator_->setAnswer("8100", [asked = cardAsked_, weak, presentsCard,
                                  card = card_](const KespaReaderEmulator::HostCommand& command) {
        const bool takesChip = KespaReaderEmulator::cardWaitTakesChip(command);
        if (takesChip) *asked = true;
        if (presentsCard && takesChip) {
            vplatform::MainQueue::shared()->post([weak, card] {
                const auto reader = weak.lock();
                if (!reader) return;
                reader->insertCard(card);
                reader->sendMessage(kCardInserted);
            });
        }
        return KespaReaderEmulator::Answer{"0101", r620Hex("DF0E0101"), 0};
    });
    // The issuer's answer: the card approves when the host approved (8A "00").
    emulator_->setAnswer("8218", [weak](const KespaReaderEmulator::HostCommand& command) {
        const bool approvedByHost =
            vplatform::hex::encode(command.data).find("8A023030") != std::string::npos;
        vplatform::MainQueue::shared()->post([weak, approvedByHost] {
            const auto reader = weak.lock();
            if (!reader) return;
            reader->sendMessage({"0248", r620Hex("DF3C099F2701409F260211AA"), 0});
            reader->sendMessage(
                {"0226", r620Hex(approvedByHost ? "DF2A0100DF82210101" : "DF2A0101DF82210101"), 0});
        });
        return KespaReaderEmulator::Answer{"0219", {}, 0};
    });
    emulator_->insertCard(card_);
}

R620Reader::~R620Reader() { radio_->powerOff(); }

void R620Reader::insertCard() { emulator_->sendMessage(kCardInserted); }

}  // namespace sim
