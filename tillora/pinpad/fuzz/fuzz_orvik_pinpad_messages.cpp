// Bytes from the Orvik PIN pad in any pieces: the messages cut out of them are the same whatever the
// pieces, no byte is made up, and every reader of an answer stays inside the message it is given. The
// first byte picks the piece size.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tillora/pinpad/orvik_answers.h"
#include "tillora/pinpad/orvik_frame.h"

namespace {

using namespace vendamo;

// Fuzz entry point that runs one byte stream through the frame assembler twice, once whole and
// once in small pieces, and traps when the two runs differ. cutOrvik does one run and returns an
// OrvikCut with the messages and byte counts that the comparison needs. The entry point then
// checks the frame functions against each other on the raw stream, and hands the payloads and the
// stream itself to the answer readers.
struct OrvikCut {
    std::vector<OrvikMessage> messages;
    std::size_t payloadBytes = 0;
    std::size_t discarded = 0;
    std::size_t buffered = 0;
};

// The inner loop drains the assembler after each append, since one piece can complete several
// messages. The piece size must be above zero, or the outer loop would not advance.
OrvikCut cutOrvik(std::span<const std::uint8_t> stream, std::size_t piece) {
    OrvikFrameAssembler assembler;
    OrvikCut cut;
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        assembler.append(stream.subspan(at, std::min(piece, stream.size() - at)));
        OrvikMessage message;
        while (assembler.next(message)) {
            if (message.type != orvik_frame::kMessageTypeResponse &&
                message.type != orvik_frame::kMessageTypeUnsolicited)
                __builtin_trap();
            cut.payloadBytes += message.payload.size();
            cut.messages.push_back(message);
        }
    }
    cut.discarded = assembler.discardedBytes();
    cut.buffered = assembler.buffered();
    return cut;
}

void readOrvikAnswer(std::span<const std::uint8_t> message) {
    (void)OrvikAnswers::sw1(message);
    (void)OrvikAnswers::sw2(message);
    const auto content = OrvikAnswers::templateContent(message);
    // An empty span is let through first, because its pointer need not point into the message.
    if (!content.empty() && (content.data() < message.data() ||
                             content.data() + content.size() > message.data() + message.size()))
        __builtin_trap();
    const auto objects = OrvikAnswers::templateObjects(message);
    (void)OrvikAnswers::namedVersions(objects);
    (void)OrvikAnswers::serialNumber(objects);
    (void)OrvikAnswers::padClock(OrvikAnswers::templateValues(message));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // Gives 1 to 24, so never zero: a first byte of 23 gives 24, and 24 gives 1.
    const std::size_t piece = data[0] % 24 + 1;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);

    // One more than the stream's size, so a single append delivers everything.
    const OrvikCut whole = cutOrvik(stream, stream.size() + 1);
    const OrvikCut pieces = cutOrvik(stream, piece);
    if (whole.messages.size() != pieces.messages.size() || whole.discarded != pieces.discarded ||
        whole.buffered != pieces.buffered)
        __builtin_trap();
    for (std::size_t i = 0; i < whole.messages.size(); ++i) {
        if (whole.messages[i].payload != pieces.messages[i].payload ||
            whole.messages[i].type != pieces.messages[i].type)
            __builtin_trap();
    }
    // Each frame carries at least one payload byte besides its four of framing.
    if (whole.payloadBytes + whole.discarded + whole.buffered > stream.size()) __builtin_trap();

    std::size_t payloadLength = 0;
    const auto check = orvik_frame::checkFrame(stream, &payloadLength);
    const auto length = orvik_frame::getMessageLengthMaxLength(stream);
    // Both functions read the same bytes and must agree: the same length for a complete frame, -1
    // for anything else.
    if (check == orvik_frame::Check::Complete) {
        if (payloadLength + orvik_frame::kOverhead > stream.size() ||
            length != static_cast<std::int64_t>(payloadLength))
            __builtin_trap();
    } else if (length != -1) {
        __builtin_trap();
    }

    for (const auto& m : whole.messages) readOrvikAnswer(m.payload);
    // The raw stream is read as an answer too, so the readers also meet input that has not gone
    // through the assembler.
    readOrvikAnswer(stream);
    return 0;
}
