#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "corvanta/castles/corvanta_castle_frame_assembler.h"
#include "corvanta/castles/corvanta_castle_tlv_parser.h"
#include "corvanta/common/corvanta_castle_helper_method.h"
#include "corvanta/common/corvanta_hex.h"

// Reader bytes in any pieces must come out as whole frames or dropped ones, and any answer text must
// parse to tags or to nothing: never a crash, a hang or a read past the end. The first byte picks the
// piece size.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vendamo;
    if (size == 0) return 0;
    const std::size_t piece = data[0] % 16 + 1;
    const std::span<const std::uint8_t> bytes(data + 1, size - 1);

    CorvantaCastleFrameAssembler assembler;
    std::size_t handedOut = 0;
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
        assembler.append(bytes.subspan(at, std::min(piece, bytes.size() - at)));
        for (auto cut = assembler.next(); cut.kind != CorvantaCastleFrameAssembler::Kind::NeedMore;
             cut = assembler.next()) {
            if (cut.frame.size() < 2) __builtin_trap();
            handedOut += cut.frame.size();
        }
    }
    if (handedOut + assembler.pending() != bytes.size()) __builtin_trap();

    const auto helper = CorvantaCastleHelperMethod::getInstance();
    const std::string upperHex = corvantaHexText(bytes, true);
    const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    for (const std::string_view text : {std::string_view(upperHex), raw}) {
        CorvantaCastleTLVParser parser;
        const auto tags = parser.parseTag(text);
        if (tags) parser.getStartTransDict(*tags, data[0] % 6);
        helper->isReadCompleted(text);
        helper->parseDeviceInfo(text);
        helper->parseConfigHashString(text);
        helper->convertHexStringToByteData(text);
        helper->convertAmntToHex(text);
        CorvantaCastleHelperMethod::convertHexToString(text);
    }
    return 0;
}
