/*
 * Maps check-card modes to reader codes and turns the reader's card answers into unified events.
 * rows() ties each received name to a method. The longest path is the check-card result: it may
 * first report a PIN entry status, then maps the card code, decodes the track packet, combines it
 * with the tagged fields and blanks empty values before the event goes out. A code it does not
 * know ends that path early with an error event. One mode table serves both directions, so
 * outgoing commands and incoming answers agree on the codes.
 */
#include "kespa/controller/commands/emv_device3_card_answers.h"

#include <array>
#include <utility>

#include "kespa/channel/codec/ch3_tlv_codec.h"
#include "kespa/controller/commands/emv_device3_command_support.h"
#include "kespa/controller/model/emv_device3_cmd_temp_data.h"
#include "kespa/controller/model/emv_device3_device_status.h"
#include "kespa/controller/model/emv_device3_global_enum.h"
#include "kespa/controller/model/emv_device3_keys.h"
#include "kespa/controller/model/emv_device3_main_controller_constants.h"
#include "platform/core/log.h"

namespace draviton {

namespace {

using namespace emv3_commands;
using vplatform::Bytes;
using vplatform::Value;

// Check-card modes: global value and the reader's DF0E code.
constexpr std::array<std::pair<std::int64_t, std::uint8_t>, 9> kModes{{{224, 0x01},
                                                                       {228, 0x02},
                                                                       {225, 0x03},
                                                                       {230, 0x04},
                                                                       {226, 0x05},
                                                                       {229, 0x06},
                                                                       {227, 0x07},
                                                                       {231, 0x09},
                                                                       {232, 0x0A}}};

}  // namespace

namespace emv3_card {

// Searches kModes by its first member: 226 gives 0x05. A value outside the table gives nullopt,
// which leaves the fallback to the caller.
std::optional<std::uint8_t> codeOfMode(std::int64_t mode) {
    for (const auto& [value, code] : kModes)
        if (value == mode) return code;
    return std::nullopt;
}

std::optional<std::int64_t> modeOfCode(std::string_view hex) {
    const std::int64_t code = hexValue(hex);
    // The text must be exactly two digits long, so "3" or "003" finds nothing although "03" gives
    // 225. Code 08 has no row and gives nullopt.
    for (const auto& [value, c] : kModes)
        if (c == code && hex.size() == 2) return value;
    return std::nullopt;
}

vplatform::Bytes checkCardModeData(const vplatform::Value& input) {
    std::uint8_t code = 0x03;
    if (ch3_value::has(input, "checkCardMode"))
        code = codeOfMode(ch3_value::integer(input, "checkCardMode")).value_or(0x03);
    vplatform::Bytes out;
    emv3_commands::appendTlvBytes(out, "DF0E", {code});
    return out;
}

bool isCheckCardMode(std::int64_t mode, const vplatform::Value& input) {
    // Presence is tested first, so an input without the key matches no mode, whatever integer()
    // returns for it.
    return ch3_value::has(input, "checkCardMode") && ch3_value::integer(input, "checkCardMode") == mode;
}

}  // namespace emv3_card

namespace {

// The card fields of the reader's tags, in the table's order: a later source overwrites an earlier one.
void fillCardData(Value& card, const Value& tlv, const std::string& trackFormat) {
    const auto has = [&](const char* tag) { return ch3_value::has(tlv, tag); };
    const auto text = [&](const char* tag) { return ch3_value::text(tlv, tag); };
    if (has("D4")) card["formatID"] = asText(text("D4"));
    if (has("DF0B")) card["mac"] = text("DF0B");
    // DF0B and DF11 share one key, so DF11 wins when both are present.
    if (has("DF11")) card["mac"] = text("DF11");
    if (has("C4")) {
        std::string masked = text("C4");
        if (masked.size() >= 2) {
            // One trailing F is dropped before the rest are replaced, or it would turn into an X
            // of its own: "541333FFFFF1234F" becomes "541333FFFFF1234" and then "541333XXXXX1234".
            if (masked.back() == 'F') masked.pop_back();
            for (char& c : masked)
                if (c == 'F') c = 'X';
        }
        card["maskedPAN"] = masked;
    }
    if (has("5A")) card["pan"] = asText(text("5A"));
    // The packet's format decides the key: "61" overwrites the maskedPAN set from C4; any other
    // format, or none, overwrites the pan set from 5A.
    if (has("DF03")) card[trackFormat == "61" ? "maskedPAN" : "pan"] = asText(text("DF03"));
    if (has("5F20")) card["cardholderName"] = asText(text("5F20"));
    if (has("5F30")) {
        const std::string service = text("5F30");
        card["serviceCode"] = service.size() >= 4 ? service.substr(0, 3) : service;
    }
    if (has("5F24")) card["expiryDate"] = text("5F24");
    if (has("DF07")) card["ksn"] = text("DF07");
    static constexpr std::array<std::pair<const char*, const char*>, 4> kTracks{
        {{"D0", "encTrack1"}, {"D1", "encTrack2"}, {"D2", "encTrack3"}, {"DF8257", "encTracks"}}};
    for (const auto& [tag, key] : kTracks)
        if (has(tag)) card[key] = text(tag);
    static constexpr std::array<std::pair<const char*, const char*>, 3> kLengths{
        {{"DF8279", "track1Length"}, {"DF827A", "track2Length"}, {"DF827B", "track3Length"}}};
    // The hex length becomes decimal text, "1A" to "26". A zero length reads "0", the spelling
    // cleanCardData() compares with.
    for (const auto& [tag, key] : kLengths)
        if (has(tag)) card[key] = std::to_string(hexValue(text(tag), 0));
    if (has("DF8315")) card["data"] = text("DF8315");
    if (has("DF00")) card["firstSubsidiaryAccountNumber"] = asText(text("DF00"));
    if (has("DF01")) card["secondSubsidiaryAccountNumber"] = asText(text("DF01"));
    if (has("CA")) card["randomNumber"] = text("CA");
    if (has("DF12")) card["cardDataMacAlgorithmIdAndMacDOL"] = text("DF12");
    if (has("E1")) {
        // The items inside E1 go in under their own keys, not under the readable names used above.
        // An item whose key is already set replaces that field; content that does not decode to an
        // object is ignored.
        const Value inner = CH3_TlvCodec::decodeTlv(text("E1"));
        if (inner.is_object())
            for (auto it = inner.begin(); it != inner.end(); ++it) card[it.key()] = it.value();
    }
    if (has("DF826E")) card["serialNumber"] = asText(text("DF826E"));
    if (has("DF834F")) card["bID"] = asText(text("DF834F"));
    if (has("DF821D")) card["nfcCardUID"] = text("DF821D");
    if (has("9F39")) card["posEntryMode"] = text("9F39");
    if (has("C9")) card["encPAN"] = text("C9");
}

// The empty values of the encrypted-packet formats.
void cleanCardData(Value& card) {
    static constexpr std::array<const char*, 5> kCleaned{"46", "55", "60", "64", "65"};
    const std::string format = ch3_value::text(card, "formatID");
    bool cleaned = false;
    // An exact match with one of the five formats is needed; other formats, and a card without
    // formatID, skip the blanking below.
    for (const char* f : kCleaned) cleaned |= !format.empty() && format == f;
    if (cleaned) {
        for (int t = 1; t <= 3; ++t) {
            const std::string n = std::to_string(t);
            if (ch3_value::text(card, "track" + n + "Length") == "0" && ch3_value::has(card, "encTrack" + n))
                card["encTrack" + n] = "";
        }
        if (ch3_value::has(card, "track1") || ch3_value::has(card, "track2") ||
            ch3_value::has(card, "track3")) {
            card.erase("encTrack3");
            card.erase("track3Length");
        }
        if (ch3_value::text(card, "expiryDate") == "0000") card["expiryDate"] = "";
        if (ch3_value::text(card, "serviceCode") == "000") card["serviceCode"] = "";
        // An absent PANLength must not count as zero, or the number would be wiped whenever the
        // length is not given. On zero both keys are written, even if only one existed.
        if (ch3_value::has(card, "PANLength") && ch3_value::integer(card, "PANLength") == 0) {
            card["pan"] = "";
            card["maskedPAN"] = "";
        }
    }
    // PANLength serves only the test above, so it is erased for every format and does not reach
    // the event.
    card.erase("PANLength");
}

}  // namespace

EmvDevice3_CardAnswers::EmvDevice3_CardAnswers(Host& host, std::shared_ptr<EmvDevice3_CmdTempData> record,
                                               CH3_TrackDataDecoder trackDecoder)
    : host_(host), record_(std::move(record)), trackDecoder_(trackDecoder) {}

std::span<const EmvDevice3_AnswerRow<EmvDevice3_CardAnswers>> EmvDevice3_CardAnswers::rows() {
    using A = EmvDevice3_CardAnswers;
    static constexpr EmvDevice3_AnswerRow<A> kRows[] = {
        {"DeviceCmd_DeviceRequestCard_0x023E", [](A& a, const Value& t) { a.cardRequest(t); }},
        {"DeviceAck_EnableCheckCardModeAck_0x0101",
         [](A& a, const Value& t) { a.checkCardAcknowledgement(t); }},
        {"DeviceResult_ReturnCheckCardResult_0x0102", [](A& a, const Value& t) { a.checkCardResult(t); }},
        {"DeviceResult_GenericCancel_0x0011", [](A& a, const Value& t) { a.genericCancelResult(t); }},
    };
    return kRows;
}

void EmvDevice3_CardAnswers::cardRequest(const Value& tlv) {
    // An absent code is a normal request, reported without a mode; only a code that is present but
    // has no row becomes an error.
    if (!ch3_value::has(tlv, "DF0E")) {
        host_.raiseEventLater(EmvDevice3_UnifiedEvent::PS_onWaitingForCard, {});
        return;
    }
    const std::string code = ch3_value::text(tlv, "DF0E");
    if (const auto mode = emv3_card::modeOfCode(code)) {
        host_.raiseEventLater(EmvDevice3_UnifiedEvent::PS_onWaitingForCard,
                              eventWith({{emv3_key::kEmvDevice3_Wrapper_EnumValue1, *mode}}));
        return;
    }
    host_.raiseEventLater(
        EmvDevice3_UnifiedEvent::PS_onError,
        eventWith({{emv3_key::kEmvDevice3_Wrapper_EnumValue1, EmvDevice3_GlobalEnum_ErrorType_UnknownStatus},
                   {emv3_key::kEmvDevice3_Wrapper_StringData1,
                    emv3_status::getErrorMessage_UnknownStatusTagValue("DF0E", code)}}));
}

void EmvDevice3_CardAnswers::checkCardAcknowledgement(const Value& tlv) {
    const std::string code = ch3_value::text(tlv, "DF0E");
    // Unlike in cardRequest(), no code is an error here: "08", which has no row in kModes, is
    // reported as swipe or insert, and so is an unknown or absent code.
    const std::int64_t mode =
        code == "08"
            ? std::int64_t{EmvDevice3_GlobalEnum_CheckCardMode_SwipeOrInsert}
            : emv3_card::modeOfCode(code).value_or(EmvDevice3_GlobalEnum_CheckCardMode_SwipeOrInsert);
    const Value stored = record_->getCurrDeviceInfoDictionaryWithKey(
        emv3_key::kEmvDevice3_currDeviceInfoDictionary_CheckCardTimeout);
    // A time-out held in the record wins; anything but a number falls back to the default. With 15
    // stored, the wait below is 16.5 seconds.
    const double timeout =
        stored.is_number() ? stored.get<double>() : static_cast<double>(kDefaultCheckCardTimeout);
    // The reader now waits for the card: the wait is its time-out and a margin for the answer.
    host_.awaitCardResultFor(timeout + 1.5);
    host_.raiseEvent(EmvDevice3_UnifiedEvent::PS_onWaitingForCard,
                     eventWith({{emv3_key::kEmvDevice3_Wrapper_EnumValue1, mode}}));
}

void EmvDevice3_CardAnswers::checkCardResult(const Value& frameTlv) {
    // Runs first, ahead of every early return below, so that an answer which is the last one ends
    // the transaction on the error paths too.
    host_.endTransactionIfLast(frameTlv);
    if (ch3_value::has(frameTlv, "DF51")) {
        const std::string status = ch3_value::text(frameTlv, "DF51");
        static constexpr std::array<std::pair<const char*, std::int32_t>, 6> kResults{
            {{"00", 198}, {"01", 199}, {"02", 200}, {"04", 202}, {"05", 204}, {"06", 205}}};
        // Stays empty for a code without a row, which tells it from every mapped status. "02"
        // gives 200; "03" and "07" have no row and become input errors below.
        std::optional<std::int32_t> result;
        for (const auto& [code, value] : kResults)
            if (status == code) result = value;
        if (!result) {
            std::string message = status == "03" ? "ErrorType_InvalidInput - Key error (0102-1)"
                                  : status == "07"
                                      ? "ErrorType_InvalidInput: Invalid input (DF51-07)."
                                      : emv3_status::getErrorMessage_UnknownStatusTagValue("DF51", status);
            const std::int32_t type = status == "03" || status == "07"
                                          ? EmvDevice3_GlobalEnum_ErrorType_InvalidInput
                                          : EmvDevice3_GlobalEnum_ErrorType_UnknownStatus;
            host_.raiseEventLater(
                EmvDevice3_UnifiedEvent::PS_onError,
                eventWith({{emv3_key::kEmvDevice3_Wrapper_EnumValue1, type},
                           {emv3_key::kEmvDevice3_Wrapper_StringData1, std::move(message)}}));
            return;
        }
        host_.raiseEventLater(EmvDevice3_UnifiedEvent::PS_onReturnPinEntryResult,
                              eventWith({{emv3_key::kEmvDevice3_Wrapper_EnumValue1, *result}}));
        // Only 198 and 202, from status "00" and "04", go on to the card part, so such an answer
        // raises two events, the PIN result first. The other statuses end here.
        if (*result != 198 && *result != 202) return;
    }
    static constexpr std::array<std::pair<const char*, std::int32_t>, 8> kCards{
        {{"00", 38}, {"01", 39}, {"02", 42}, {"03", 48}, {"04", 49}, {"FC", 43}, {"FE", 41}, {"FF", 40}}};
    // Stands when the answer has no DF50; the card fields are still collected and reported with
    // it.
    std::int32_t cardResult = EmvDevice3_GlobalEnum_CheckCardResult_NoCard;
    if (ch3_value::has(frameTlv, "DF50")) {
        const std::string code = ch3_value::text(frameTlv, "DF50");
        std::optional<std::int32_t> mapped;
        for (const auto& [c, value] : kCards)
            if (code == c) mapped = value;
        // F9 and FA are input errors with their own messages, any other unmapped code is an
        // unknown status. Returning here means the card data in the frame is not decoded.
        if (!mapped) {
            const bool key = code == "F9";
            const bool input = code == "FA";
            host_.raiseEventLater(
                EmvDevice3_UnifiedEvent::PS_onError,
                eventWith({{emv3_key::kEmvDevice3_Wrapper_EnumValue1,
                            key || input ? EmvDevice3_GlobalEnum_ErrorType_InvalidInput
                                         : EmvDevice3_GlobalEnum_ErrorType_UnknownStatus},
                           {emv3_key::kEmvDevice3_Wrapper_StringData1,
                            key     ? std::string("ErrorType_InvalidInput - Key error (0102-2)")
                            : input ? std::string("Invalid input of checkCard")
                                    : emv3_status::getErrorMessage_UnknownStatusTagValue("DF50", code)}}));
            return;
        }
        cardResult = *mapped;
    }

    Value card = Value::object();
    Value decodedPacket = Value::object();
    std::string trackFormat;
    if (ch3_value::has(frameTlv, "DF41")) {
        const Bytes packet = ch3_hex::decode(ch3_value::text(frameTlv, "DF41"));
        const std::optional<Value> decoded = trackDecoder_.decodeTrackDataPacketFormat(packet);
        // A packet that reports an error leaves `card` empty, but the method goes on, so the
        // frame's own tags still fill it and the result is still reported.
        if (decoded && ch3_value::has(*decoded, "Error")) {
            // The packet's error name only: its fields are card data.
            vplatform::log(vplatform::LogLevel::Warning, emv3_main::kLogTag,
                           "ERROR when decoding DF41 - " + ch3_value::text(*decoded, "Error"));
        } else if (decoded && decoded->is_object()) {
            card = *decoded;
            // Keys are case-sensitive: "track1length" goes, while "track1Length", which
            // fillCardData() writes and cleanCardData() reads, is another key and stays.
            for (const char* drop :
                 {"cardHolderName", "track1length", "track2length", "track3length", "trackEncoding"})
                card.erase(drop);
            const std::string service = ch3_value::text(card, "serviceCode");
            if (service.size() == 4) card["serviceCode"] = service.substr(0, 3);
            // Taken before fillCardData(), where a D4 tag may overwrite formatID; the DF03 rule
            // there needs the packet's own format.
            trackFormat = ch3_value::text(card, "formatID");
            // Copied while complete, because format 65 replaces `card` below and then reads its
            // fields from this copy.
            decodedPacket = card;
        }
    }
    // For format 65 the packet's fields are themselves read as tags and the frame's tags are
    // ignored. The card restarts with formatID alone, so packet fields that fillCardData() does
    // not look up are dropped; formatID has to stay for cleanCardData() to match on.
    const bool packetOnly = ch3_value::text(card, "formatID") == "65";
    if (packetOnly) card = Value{{"formatID", "65"}};
    fillCardData(card, packetOnly ? decodedPacket : frameTlv, trackFormat);
    cleanCardData(card);
    host_.raiseEventLater(EmvDevice3_UnifiedEvent::PS_onReturnCheckCardResult,
                          eventWith({{emv3_key::kEmvDevice3_Wrapper_EnumValue1, cardResult},
                                     {emv3_key::kEmvDevice3_Wrapper_DictData, std::move(card)}}));
}

void EmvDevice3_CardAnswers::genericCancelResult(const Value& tlv) {
    const bool status =
        !ch3_value::has(tlv, "DE") || emv3_status::getBoolTagValue_DF35_DE(ch3_value::text(tlv, "DE"));
    const std::string cancelled = ch3_value::text(tlv, "DF59");
    EmvDevice3_EventDict dict = eventWith({{emv3_key::kEmvDevice3_Wrapper_BoolStatus1, status}});
    // The empty test makes an answer without DF59 match no row, so it ends in the last branch.
    const auto is = [&](const EmvDevice3_CommandRow& row) {
        return !cancelled.empty() && cancelled == row.code;
    };
    if (is(emv3_row::HostCmd_GetPhoneNumber_0x823A)) {
        dict.values[emv3_key::kEmvDevice3_Wrapper_EnumValue1] = 222;
        host_.raiseEventLater(EmvDevice3_UnifiedEvent::PS_onReturnPhoneNumber, std::move(dict));
    } else if (is(emv3_row::HostCmd_CheckCardMode_0x8100)) {
        host_.raiseEventLater(EmvDevice3_UnifiedEvent::PS_onReturnCancelCheckCardResult, std::move(dict));
    } else if (is(emv3_row::HostCmd_EnableAmountMode_0x8202)) {
        host_.raiseEventLater(EmvDevice3_UnifiedEvent::PS_onReturnDisableInputAmountResult, std::move(dict));
    } else if (is(emv3_row::HostCmd_enableAccountSelection_0x8130)) {
        host_.raiseEventLater(EmvDevice3_UnifiedEvent::PS_onReturnDisableAccountSelectionResult,
                              std::move(dict));
    } else if ((is(emv3_row::HostCmd_StartPinEntry_0x8104) ||
                is(emv3_row::HostResult_sendPinEntryResult_0x8214)) &&
               status) {
        // Reached only when the cancel succeeded; 199 is also what checkCardResult() gives for
        // status "01". A failed cancel of PIN entry goes to the last branch instead and carries
        // its false status there.
        host_.raiseEventLater(EmvDevice3_UnifiedEvent::PS_onReturnPinEntryResult,
                              eventWith({{emv3_key::kEmvDevice3_Wrapper_EnumValue1, 199}}));
    } else if (is(emv3_row::HostCmd_DisplayPrompt_0x8134)) {
        host_.raiseEventLater(EmvDevice3_UnifiedEvent::PS_onReturnDisplayPromptResult,
                              eventWith({{emv3_key::kEmvDevice3_Wrapper_EnumValue1, 275},
                                         {emv3_key::kEmvDevice3_Wrapper_BoolStatus1, true}}));
    } else {
        host_.raiseEventLater(EmvDevice3_UnifiedEvent::PS_onReturnCancelCheckCardResult, std::move(dict));
    }
}

}  // namespace draviton
