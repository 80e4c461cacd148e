#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tillora/pinpad-drivers/posmate_frame.h"
#include "tillora/pinpad-drivers/posmate_messages.h"

using namespace vendamo;

namespace {

// Every reader of a message the driver runs on what the PIN pad sends; none may read past its end.
void parseMessage(std::string_view text) {
    PosMateMessageReader reader(text, 3);
    PosMateMessages::getSupplementaryResponse(reader, PosMateMessages::authorisationTagList(), nullptr,
                                              nullptr);
    (void)PosMateMessages::getInformationResponse(text);
    (void)PosMateMessages::getRestartResponse(text);
    (void)PosMateMessages::level2SecureMode(text);
    (void)PosMateMessages::loadFileResult(text);
    (void)PosMateMessages::getTerminateTransactionMessage(text);
    (void)PosMateMessages::getStatusMessage(text);
    (void)PosMateMessages::getSwipedTransactionDataMessage(text, 1, "");
    PosMateMessageReader fields(text);
    while (!fields.atEnd()) {
        fields.readVariable(kPosMateUs);
        fields.readFixed(2);
        fields.skip();
    }
}

}  // namespace

// The first byte sets the read size; the rest is the stream. Every frame handed over must be one the
// sender could have framed (its LRC right, no STX or ETX inside), and every byte must be accounted for.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t chunk = data[0] % 16 + 1;
    const vplatform::ByteView stream(data + 1, size - 1);
    PosMateFrameReader reader;
    std::size_t consumed = 0;
    for (std::size_t at = 0; at < stream.size(); at += chunk) {
        reader.append(stream.subspan(at, std::min(chunk, stream.size() - at)));
        while (const auto e = reader.next()) {
            using Kind = PosMateFrameReader::Event::Kind;
            if (e->kind == Kind::Control) {
                ++consumed;
                continue;
            }
            if (e->count == 0) std::abort();
            consumed += e->count;
            if (e->kind != Kind::Frame) continue;
            if (e->text.find('\x02') != std::string_view::npos ||
                e->text.find('\x03') != std::string_view::npos)
                std::abort();
            const auto framed = PosMateFrame::frame(e->text);
            if (framed.size() != e->count) std::abort();
            if (!PosMateFrame::isValidMessageLrc(framed)) std::abort();
            if (PosMateFrame::getMessageLength(framed, static_cast<int>(framed.size())) !=
                static_cast<int>(framed.size()))
                std::abort();
            parseMessage(e->text);
        }
    }
    if (consumed + reader.buffered() != stream.size()) std::abort();
    return 0;
}
