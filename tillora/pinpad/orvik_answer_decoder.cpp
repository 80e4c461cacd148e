/*
 * Turns a whole pad message into the typed value its command calls for, in functions that share no
 * state. They use OrvikAnswers to strip the template and split its items, and TlvUtils where the
 * card's tags are wanted. failure is the common test for a refused command: cardAnswer, onlinePin
 * and number call it before they look at the body. A missing item shows in the returned value, for
 * instance as an empty optional.
 */
#include "tillora/pinpad/orvik_answer_decoder.h"

#include "tillora/codec/tlv_utils.h"
#include "tillora/config/tillora_errors.h"

namespace vendamo {

using vplatform::Bytes;

namespace {

constexpr std::uint8_t kFailed = 0x9F;

// An absent item and an item with no bytes give the same empty result, so callers need only one
// check.
std::optional<std::uint8_t> firstByte(const OrvikValues& values, const char* tag) {
    const auto found = values.find(tag);
    if (found == values.end() || found->second.empty()) return std::nullopt;
    return found->second[0];
}

}  // namespace

OrvikSoftwareAnswer OrvikAnswerDecoder::software(std::span<const std::uint8_t> message) {
    OrvikSoftwareAnswer answer;
    const auto objects = OrvikAnswers::templateObjects(message);
    // Components are keyed by name, so when a name comes twice the later version replaces the
    // earlier one.
    for (const auto& named : OrvikAnswers::namedVersions(objects))
        answer.components[named.name] = named.version;
    answer.serialNumber = OrvikAnswers::serialNumber(objects);
    return answer;
}

OrvikConfigurationAnswer OrvikAnswerDecoder::configuration(std::span<const std::uint8_t> message) {
    return {OrvikAnswers::namedVersions(OrvikAnswers::templateObjects(message))};
}

OrvikDeviceInfoAnswer OrvikAnswerDecoder::deviceInfo(std::span<const std::uint8_t> message) {
    OrvikDeviceInfoAnswer answer;
    // The status is checked before the body, so a failed answer comes back with no model and no
    // reader flag.
    if (OrvikAnswers::sw1(message) == kFailed) {
        answer.failed = true;
        return answer;
    }
    for (const auto& entry : OrvikAnswers::namedVersions(OrvikAnswers::templateObjects(message))) {
        // Only the first "Hardware" entry counts. "AB-1-2" gives "AB"; a version without a dash is
        // kept whole, because find then returns npos.
        if (entry.name == "Hardware" && !answer.hardwareModel)
            answer.hardwareModel = entry.version.substr(0, entry.version.find('-'));
        if (entry.name == "Contactless") answer.contactlessReader = true;
    }
    return answer;
}

std::optional<std::chrono::system_clock::time_point> OrvikAnswerDecoder::clock(
    std::span<const std::uint8_t> message) {
    return OrvikAnswers::padClock(OrvikAnswers::templateValues(message));
}

OrvikSelectAnswer OrvikAnswerDecoder::selectedFile(std::span<const std::uint8_t> message) {
    OrvikSelectAnswer answer;
    const auto values = OrvikAnswers::templateValues(message);
    if (const auto size = values.find("80"); size != values.end()) {
        std::int64_t bytes = 0;
        // The size is read high byte first: 01 2C becomes 1 * 256 + 44 = 300.
        for (std::uint8_t b : size->second) bytes = bytes << 8 | b;
        answer.size = bytes;
    }
    if (const auto hash = values.find("dfa304"); hash != values.end()) answer.md5 = hash->second;
    return answer;
}

Bytes OrvikAnswerDecoder::fileChunk(std::span<const std::uint8_t> message) {
    // The last two bytes are the status words, so a message of two bytes or fewer has no data to
    // give.
    if (message.size() <= 2) return {};
    return Bytes(message.begin(), message.end() - 2);
}

std::uint8_t OrvikAnswerDecoder::p2peStatus(std::span<const std::uint8_t> message) {
    // An answer without its status byte cannot be judged: it reads as the general status error.
    return firstByte(OrvikAnswers::templateValues(message), "dfae01").value_or(0x80);
}

std::optional<std::uint8_t> OrvikAnswerDecoder::failure(std::span<const std::uint8_t> message) {
    // sw1 reads as 0 for a message under two bytes, so such a message gives no SW2 here.
    if (OrvikAnswers::sw1(message) != kFailed) return std::nullopt;
    return OrvikAnswers::sw2(message);
}

OrvikCardAnswer OrvikAnswerDecoder::cardAnswer(std::span<const std::uint8_t> message) {
    // The failure test comes first, since a refused command is told by its status words whatever
    // its first byte is.
    if (const auto sw2 = failure(message)) return OrvikCommandFailure{*sw2};
    if (message.empty() || message[0] < 0xE2 || message[0] > 0xE5) return OrvikUnknownTemplate{};
    OrvikCardTemplate answer;
    answer.kind = message[0];
    const auto content = OrvikAnswers::templateContent(message);
    // Only these two kinds also fill values; for E2 and E4 the map stays empty and only tags is
    // set.
    if (answer.kind == 0xE3 || answer.kind == 0xE5) {
        answer.tags = TlvUtils::extractIccTagsAndTagValuesSizeDataObjects(content, &answer.values);
    } else {
        answer.tags = TlvUtils::extractIccTagsSize(content);
    }
    return answer;
}

OrvikOnlinePinAnswer OrvikAnswerDecoder::onlinePin(std::span<const std::uint8_t> message) {
    OrvikOnlinePinAnswer answer;
    if (failure(message)) {
        answer.error = kErrorPinPadGeneralFailure;
        return answer;
    }
    // A three-byte answer is the pad's reason for no PIN: cancelled, timed out, bypassed or failed.
    if (message.size() == 3) {
        switch (message[0]) {
            case 0x08:
                answer.error = kErrorCancelledOnPinPad;
                break;
            case 0x09:
                answer.error = kErrorOnlinePinTimedOut;
                break;
            case 0x0A:
                answer.error = kErrorOnlinePinBypassed;
                break;
            case 0x0B:
                answer.error = kErrorOnlinePinFailed;
                break;
            default:
                answer.error = kErrorPinPadGeneralFailure;
                break;
        }
        return answer;
    }
    answer.tags = TlvUtils::extractIccTagsSize(OrvikAnswers::templateContent(message));
    return answer;
}

OrvikNumberAnswer OrvikAnswerDecoder::number(std::span<const std::uint8_t> message) {
    // A failed command of whatever SW2 is reported as cancelled. A successful answer without
    // dfa208 is different: not cancelled, with empty text.
    if (failure(message)) return {true, {}};
    const auto values = OrvikAnswers::templateValues(message);
    const auto entered = values.find("dfa208");
    if (entered == values.end()) return {};
    return {false, std::string(entered->second.begin(), entered->second.end())};
}

OrvikEvent OrvikAnswerDecoder::event(std::span<const std::uint8_t> message) {
    if (message.empty()) return {};
    auto values = OrvikAnswers::templateValues(message);
    if (message[0] == 0xE6) {
        const auto status = firstByte(values, "c3");
        if (!status) return {};
        // A missing dfa101 compares unequal to FF, so the flag is then false; a missing dfa102
        // leaves the PIN step empty.
        return OrvikStatusEvent{*status, firstByte(values, "dfa101") == 0xFF, firstByte(values, "dfa102")};
    }
    if (message[0] != 0xE1) return {};
    if (const auto card = values.find("48"); card != values.end()) {
        // A "48" item needs both its bytes. A shorter one ends the reading with no event, and the
        // key item is not tried.
        if (card->second.size() < 2) return {};
        // Both bytes are copied out before values is moved into the event, since card points into
        // that map.
        const std::uint8_t status = card->second[0];
        const std::uint8_t detail = card->second[1];
        return OrvikCardEvent{status, detail, std::move(values)};
    }
    if (const auto key = firstByte(values, "dfa205")) return OrvikKeyEvent{*key};
    return {};
}

}  // namespace vendamo
