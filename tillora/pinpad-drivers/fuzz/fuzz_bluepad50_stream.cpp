// What the BluePad 50 side sends, as any bytes: the pad's stream in any pieces, and the configuration
// and prompt files terminal management delivers for it. The first byte picks the piece size.
//
// Every byte of the stream is accounted for (a frame handed out, dropped, or still waiting), and every
// frame handed out is one the pad could have sent: framed again, it checks complete at its length.
// A configuration text either is refused or gives whole bytes of hex that start with the template.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/core/crc16.h"
#include "platform/core/hex.h"
#include "tillora/pinpad-drivers/bluepad50_command.h"
#include "tillora/pinpad-drivers/bluepad50_file_parser.h"
#include "tillora/pinpad-drivers/bluepad50_frame_reader.h"
#include "tillora/pinpad-drivers/pin_pad_prompts.h"

namespace {

using namespace vendamo;

void bluepadStream(vplatform::ByteView stream, std::size_t piece) {
    Bluepad50FrameReader reader;
    std::size_t framed = 0;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        reader.append(stream.subspan(at, std::min(piece, stream.size() - at)));
        while (const auto message = reader.next()) {
            vplatform::Bytes frame{NAD, static_cast<std::uint8_t>(
                                            message->type == Bluepad50Message::kUnsolicited ? 0x80 : 0x00)};
            frame.insert(frame.end(), message->payload.begin(), message->payload.end());
            const std::uint16_t crc = vplatform::crc16::xmodem(frame);
            frame.push_back(static_cast<std::uint8_t>(crc >> 8));
            frame.push_back(static_cast<std::uint8_t>(crc & 0xFF));
            const auto check = Bluepad50Frame::check(frame);
            if (check.status != Bluepad50FrameStatus::Complete || check.length != frame.size()) std::abort();
            framed += frame.size();
        }
    }
    if (framed + reader.discarded() + reader.buffered() != stream.size()) std::abort();
}

void bluepadFiles(std::string_view text, std::uint8_t choice) {
    static constexpr std::string_view kTemplates[] = {"E1", "ff", "0G", "E"};
    const std::string_view templateHex = kTemplates[choice % 4];
    if (const auto hexText = Bluepad50FileParser::convertToTemplateTemplate(text, templateHex)) {
        const auto bytes = vplatform::hex::decode(*hexText);
        if (!bytes || bytes->empty() || !vplatform::hex::decode(templateHex) ||
            (*bytes)[0] != (*vplatform::hex::decode(templateHex))[0])
            std::abort();
    }
    for (const auto& tlv : Bluepad50FileParser::getConfigFileTlv(text)) {
        if (tlv) (void)Bluepad50FileParser::createRefundTemplate(*tlv);
    }
    (void)Bluepad50FileParser::getContactlessConfigTemplate(text);
    (void)Bluepad50FileParser::getVersion(text);
    (void)Bluepad50FileParser::getHexLength(text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const vplatform::ByteView rest(data + 1, size - 1);
    bluepadStream(rest, data[0] % 32 + 1);
    bluepadFiles(std::string_view(reinterpret_cast<const char*>(rest.data()), rest.size()), data[0] >> 5);
    (void)PinPadPromptsParser::parsePrompts(rest);
    return 0;
}
