#pragma once

// What an Orvik pad said, read out of its messages: the answer to each command as a typed value, and
// the events it sends on its own. Whole messages (payload and status words) in, values out: no driver
// state, no thread, and every reading has its own table test. What the driver does with a value is the
// driver's.

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/core/bytes.h"
#include "tillora/codec/cex_icc_tag.h"
#include "tillora/pinpad/orvik_answers.h"

namespace vendamo {

using OrvikValues = std::map<std::string, vplatform::Bytes>;  // tag (lower-case hex) -> value

// Reset device (software version): the components and their versions, and the pad's serial number.
struct OrvikSoftwareAnswer {
    OrvikAnswers::Versions components;
    std::optional<std::string> serialNumber;
};

// Get configuration: the files on the pad with their versions, in the pad's order.
struct OrvikConfigurationAnswer {
    std::vector<OrvikAnswers::NamedVersion> files;
};

// Get device information: nothing read when the command failed.
struct OrvikDeviceInfoAnswer {
    bool failed = false;
    std::optional<std::string> hardwareModel;  // the "Hardware" version up to its first '-'
    bool contactlessReader = false;            // a "Contactless" component is named
};

// Select file: the file's size (P1 00) or its MD5 (P1 80), when the pad gave them.
struct OrvikSelectAnswer {
    std::optional<std::int64_t> size;
    std::optional<vplatform::Bytes> md5;
};

// A transaction command's answer: a failure with its SW2, or a card template (E2 to E5) with the card's
// tags; E3 and E5 also give their data objects by tag.
struct OrvikCardTemplate {
    std::uint8_t kind = 0;
    std::vector<std::shared_ptr<CEXIccTag>> tags;
    OrvikValues values;
};
struct OrvikCommandFailure {
    std::uint8_t sw2 = 0;
};
struct OrvikUnknownTemplate {};  // a template of another kind, ignored
using OrvikCardAnswer = std::variant<OrvikCardTemplate, OrvikCommandFailure, OrvikUnknownTemplate>;

// Online PIN: the library error of a refused entry, or the tags carrying the PIN block.
struct OrvikOnlinePinAnswer {
    std::optional<long> error;
    std::vector<std::shared_ptr<CEXIccTag>> tags;
};

// Get numeric (gratuity, credit or debit): cancelled on the pad, or the digits entered.
struct OrvikNumberAnswer {
    bool cancelled = false;
    std::string entered;
};

// Events the pad sends on its own.
struct OrvikStatusEvent {
    std::uint8_t status = 0;       // C3: 01 ready, 02 PIN entry, 03 application selection, C0 CB CE tones
    bool pinEntryStarted = false;  // DFA101 FF
    std::optional<std::uint8_t> pinStep;  // DFA102: 05 done, 03 wrong PIN, 01 last try
};
struct OrvikCardEvent {
    std::uint8_t status = 0;  // 48, first byte: 03 chip card in, 01 card without chip in, 00 none
    std::uint8_t detail = 0;  // 48, second byte: 05 swiped, 00 removed
    OrvikValues values;       // the swipe's track items
};
struct OrvikKeyEvent {
    std::uint8_t key = 0;  // 0D enter, 1B cancel
};
using OrvikEvent = std::variant<std::monostate, OrvikStatusEvent, OrvikCardEvent, OrvikKeyEvent>;

class OrvikAnswerDecoder {
  public:
    static OrvikSoftwareAnswer software(std::span<const std::uint8_t> message);
    static OrvikConfigurationAnswer configuration(std::span<const std::uint8_t> message);
    static OrvikDeviceInfoAnswer deviceInfo(std::span<const std::uint8_t> message);
    // The pad's clock, read on the phone's time zone; nothing when the answer gives no date.
    static std::optional<std::chrono::system_clock::time_point> clock(std::span<const std::uint8_t> message);
    static OrvikSelectAnswer selectedFile(std::span<const std::uint8_t> message);
    // A read-binary answer's data, without its status words.
    static vplatform::Bytes fileChunk(std::span<const std::uint8_t> message);
    // The P2PE status byte; 80 (the general status error) when the answer carries none.
    static std::uint8_t p2peStatus(std::span<const std::uint8_t> message);
    // SW2 of a failed command (SW1 9F); nothing when it succeeded.
    static std::optional<std::uint8_t> failure(std::span<const std::uint8_t> message);
    static OrvikCardAnswer cardAnswer(std::span<const std::uint8_t> message);
    static OrvikOnlinePinAnswer onlinePin(std::span<const std::uint8_t> message);
    static OrvikNumberAnswer number(std::span<const std::uint8_t> message);
    static OrvikEvent event(std::span<const std::uint8_t> message);
};

}  // namespace vendamo
