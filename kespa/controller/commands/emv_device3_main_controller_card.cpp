// Card detection on the current protocol: the check-card command, its cancels, and the reader's card
// request, acknowledgement, check-card result (with the card data of its track packet) and
// generic-cancel result.

#include <array>
#include <utility>

#include "kespa/channel/ch3_generic_channel_controller.h"
#include "kespa/channel/codec/ch3_tlv_codec.h"
#include "kespa/controller/commands/emv_device3_amount.h"
#include "kespa/controller/commands/emv_device3_command_support.h"
#include "kespa/controller/engine/emv_device3_device_status.h"
#include "kespa/controller/engine/emv_device3_format_protocol.h"
#include "kespa/controller/engine/emv_device3_keys.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/engine/emv_device3_main_controller_constants.h"
#include "platform/core/log.h"

namespace draviton {
namespace {

using namespace emv3_commands;
using vplatform::Bytes;
using vplatform::Value;

// The name serves three uses here: sending the command, giving the ID that a cancel puts in DF59,
// and recognising that ID when the cancel is answered.
constexpr const char* kCheckCard = "HostCmd_CheckCardMode_0x8100";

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

// A mode outside the table gives nothing, which leaves the fallback to the caller.
std::optional<std::uint8_t> codeOfMode(std::int64_t mode) {
    for (const auto& [value, code] : kModes)
        if (value == mode) return code;
    return std::nullopt;
}

// The code must be exactly two digits: 0A gives 232, while a lone A is refused although its value
// is the same. Code 08 is not in the table, so the acknowledgement handles it itself.
std::optional<std::int64_t> modeOfCode(std::string_view hex) {
    const std::int64_t code = hexValue(hex);
    for (const auto& [value, c] : kModes)
        if (c == code && hex.size() == 2) return value;
    return std::nullopt;
}

// An odd-length key text: the message naming it, else nothing.
std::optional<std::string> oddKey(const Value& input) {
    // Only the length is tested, not the digits: ABC is refused and ABCD passes. The first odd key
    // in this order is the one named, and an absent key is no error.
    for (const char* key : {"encPinKey", "encDataKey", "encMacKey"}) {
        if (ch3_value::has(input, key) && ch3_value::text(input, key).size() % 2 != 0)
            return std::string("Invalid hex string format of ") + key;
    }
    return std::nullopt;
}

// The texts are appended as given, so oddKey must have passed the input first. An absent key adds
// no tag.
void appendKeys(Bytes& out, const Value& input) {
    static constexpr std::array<std::pair<const char*, const char*>, 3> kKeys{
        {{"encPinKey", "DF8254"}, {"encDataKey", "DF8255"}, {"encMacKey", "DF8256"}}};
    for (const auto& [key, tag] : kKeys)
        if (ch3_value::has(input, key)) appendTlv(out, tag, ch3_value::text(input, key));
}

// The card fields of the reader's tags, in the table's order: a later source overwrites an earlier one.
void fillCardData(Value& card, const Value& tlv, const std::string& trackFormat) {
    const auto has = [&](const char* tag) { return ch3_value::has(tlv, tag); };
    const auto text = [&](const char* tag) { return ch3_value::text(tlv, tag); };
    if (has("D4")) card["formatID"] = asText(text("D4"));
    if (has("DF0B")) card["mac"] = text("DF0B");
    if (has("DF11")) card["mac"] = text("DF11");
    // One trailing F is dropped as padding and each remaining F becomes an X: 1234FF567F turns
    // into 1234XX567. A text shorter than two characters is kept unchanged.
    if (has("C4")) {
        std::string masked = text("C4");
        if (masked.size() >= 2) {
            if (masked.back() == 'F') masked.pop_back();
            for (char& c : masked)
                if (c == 'F') c = 'X';
        }
        card["maskedPAN"] = masked;
    }
    if (has("5A")) card["pan"] = asText(text("5A"));
    // The packet's format decides what DF03 means. With format 61 it replaces the masked number
    // taken from C4; otherwise it replaces the number taken from 5A.
    if (has("DF03")) card[trackFormat == "61" ? "maskedPAN" : "pan"] = asText(text("DF03"));
    if (has("5F20")) card["cardholderName"] = asText(text("5F20"));
    // Four digits or more are cut to the first three, so 2010 becomes 201; a shorter text stays
    // whole.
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
    // The reader's hex length becomes decimal text, so 4C gives 76. It is kept as text because
    // cleanCardData compares it with "0".
    for (const auto& [tag, key] : kLengths)
        if (has(tag)) card[key] = std::to_string(hexValue(text(tag), 0));
    if (has("DF8315")) card["data"] = text("DF8315");
    if (has("DF00")) card["firstSubsidiaryAccountNumber"] = asText(text("DF00"));
    if (has("DF01")) card["secondSubsidiaryAccountNumber"] = asText(text("DF01"));
    if (has("CA")) card["randomNumber"] = text("CA");
    if (has("DF12")) card["cardDataMacAlgorithmIdAndMacDOL"] = text("DF12");
    // E1 holds a nested TLV whose entries are merged under their own names. They overwrite fields
    // set above, and the tags read below can overwrite them in turn.
    if (has("E1")) {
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
    for (const char* f : kCleaned) cleaned |= !format.empty() && format == f;
    if (cleaned) {
        // A track is blanked only if its length is known to be 0 and its encrypted text is there;
        // a missing length changes nothing, and no new field is added.
        for (int t = 1; t <= 3; ++t) {
            const std::string n = std::to_string(t);
            if (ch3_value::text(card, "track" + n + "Length") == "0" && ch3_value::has(card, "encTrack" + n))
                card["encTrack" + n] = "";
        }
        // Once any of the three plain track fields is present, the third encrypted track and its
        // length are removed altogether, not just emptied.
        if (ch3_value::has(card, "track1") || ch3_value::has(card, "track2") ||
            ch3_value::has(card, "track3")) {
            card.erase("encTrack3");
            card.erase("track3Length");
        }
        if (ch3_value::text(card, "expiryDate") == "0000") card["expiryDate"] = "";
        if (ch3_value::text(card, "serviceCode") == "000") card["serviceCode"] = "";
        // The field must be present as well as 0: an absent length says nothing about the card
        // number, which then stays.
        if (ch3_value::has(card, "PANLength") && ch3_value::integer(card, "PANLength") == 0) {
            card["pan"] = "";
            card["maskedPAN"] = "";
        }
    }
    // This length is only an aid to the cleaning above, so it is removed for every format, not
    // just the listed ones.
    card.erase("PANLength");
}

}  // namespace

// ---- Shared by the command families ---------------------------------------------------------------------

void EmvDevice3_MainController::raiseLater(void (EmvDevice3_MainController::*event)(EmvDevice3_EventDict),
                                           EmvDevice3_EventDict dict) {
    // The dictionary moves into the closure because the event runs after the caller has returned
    // and its locals are gone. The member pointer is applied to the controller that the closure is
    // given then.
    answerLater([event, dict = std::move(dict)](EmvDevice3_MainController& self) { (self.*event)(dict); });
}

// The callback comes first and the admission is released after it. Callers must return at once,
// since the command they were building is no longer admitted.
void EmvDevice3_MainController::reportInputError(std::int32_t errorType, const std::string& message) {
    TriggerCallback_onErrorErrorMessage(errorType, message);
    // The error of an admitted command ends it: nothing stays in flight.
    releaseAdmission();
}

bool EmvDevice3_MainController::isLastTransactionCommand(const Value& tlv) const {
    // A missing tag means that the transaction goes on; only the exact value 01 ends it.
    return ch3_value::has(tlv, "DF8221") && ch3_value::text(tlv, "DF8221") == "01";
}

void EmvDevice3_MainController::lastTransactionCheck(const Value& tlv) {
    if (!isLastTransactionCommand(tlv)) return;
    printDebugMessage("isLastTransactionCommand == YES");
    // The preset amount is cleared by its own call, in addition to the reset of timers and
    // temporary data.
    ResetTimerAndResetTempData_WithoutCancelPerformSelector();
    record_->clearPresetAmountData();
}

// ---- Operations -------------------------------------------------------------------------------------------

void EmvDevice3_MainController::checkCard(const Value& input) {
    // Both public operations share checkCard_Internal, so each sets this flag first; otherwise a
    // true left by getMagStripeCardNumber would carry over into an ordinary card check. Input that
    // is not an object is replaced by swipe-or-insert with the default time-out.
    record_->setOutCmdValue(emv3_key::kEmvDevice3_outCmdDictionaryKey_IsGetMagStripeCardNumber, false);
    checkCard_Internal(input.is_object() ? input
                                         : Value{{"checkCardMode", kModeSwipeOrInsert},
                                                 {"checkCardTimeout", kDefaultCheckCardTimeout}});
}

void EmvDevice3_MainController::getMagStripeCardNumber() {
    record_->setOutCmdValue(emv3_key::kEmvDevice3_outCmdDictionaryKey_IsGetMagStripeCardNumber, true);
    checkCard_Internal(Value{{"checkCardMode", kModeSwipe},
                             {"checkCardTimeout", kDefaultCheckCardTimeout},
                             {"requirePinEntry", false}});
}

Bytes EmvDevice3_MainController::getCheckCardModeData(const Value& input) const {
    // Both a missing mode and one outside the table fall back to 0x03, which is global mode 225.
    // Mode 231, for example, gives 0x09.
    std::uint8_t code = 0x03;
    if (ch3_value::has(input, "checkCardMode"))
        code = codeOfMode(ch3_value::integer(input, "checkCardMode")).value_or(0x03);
    Bytes out;
    appendTlvBytes(out, "DF0E", {code});
    return out;
}

bool EmvDevice3_MainController::isCheckCardModeEqualToInputData(std::int64_t mode, const Value& input) const {
    return ch3_value::has(input, "checkCardMode") && ch3_value::integer(input, "checkCardMode") == mode;
}

void EmvDevice3_MainController::checkCard_Internal(const Value& input) {
    // The admission check comes first and the routing second; if either says no, nothing is built
    // or sent here. From this point on, an input error has to go through reportInputError so that
    // the admission is released.
    if (!isAllowToSendCommandFunctionNameFunctionInputDict(kCheckCard, "checkCard_Internal:", input)) return;
    const auto legacy =
        LegacyCall::both([&input](EmvDevice3_LegacyMainController& l) { l.checkCard(input); });
    if (!routeByCore("checkCard_Internal:", legacy)) return;
    Bytes payload;
    appendTlvBytes(payload, "DF39", {0x03, 0xE8});
    const Bytes mode = getCheckCardModeData(input);
    payload.insert(payload.end(), mode.begin(), mode.end());
    const std::int64_t timeout = ch3_value::has(input, "checkCardTimeout")
                                     ? ch3_value::integer(input, "checkCardTimeout")
                                     : kDefaultCheckCardTimeout;
    appendTlvBytes(payload, "DF60", decimalAsHex(timeout));
    // The acknowledgement handler reads this value back to set how long the controller waits for
    // the card, so it must be stored before the command is sent.
    record_->setCurrDeviceInfoDictionaryWithKeyData(
        emv3_key::kEmvDevice3_currDeviceInfoDictionary_CheckCardTimeout, timeout);
    if (ch3_value::has(input, "orderID")) appendTlv(payload, "DF21", ch3_value::text(input, "orderID"));
    if (ch3_value::has(input, "randomNumber"))
        appendTlv(payload, "CA", ch3_value::text(input, "randomNumber"));
    // All keys are checked before any is appended, and an odd one drops the whole command: the
    // payload is local and is sent only on the last line.
    if (const auto odd = oddKey(input)) {
        reportInputError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat, *odd);
        return;
    }
    appendKeys(payload, input);
    if (ch3_value::has(input, "pinEntryTimeout"))
        appendTlvBytes(payload, "DF61", decimalAsHex(ch3_value::integer(input, "pinEntryTimeout")));
    // False is sent as an explicit 0; only when the input says nothing about PIN entry is the tag
    // left out.
    if (ch3_value::has(input, "requirePinEntry"))
        appendTlvBytes(payload, "DF02",
                       {static_cast<std::uint8_t>(ch3_value::flag(input, "requirePinEntry") ? 1 : 0)});
    if (ch3_value::has(input, "amount")) {
        // Two decimals apply when no currency is given. With a currency, the code is validated
        // first, because the number of decimals is then taken from that same input.
        int decimals = 2;
        if (ch3_value::has(input, "currencyCode")) {
            if (const auto e = EmvDevice3_Amount::isValidAmount_CurrencyCode(input)) {
                reportInputError(e->errorType, e->message);
                return;
            }
            decimals = EmvDevice3_Amount::getNumberOfExponent(input);
        }
        const std::string amount = ch3_value::text(input, "amount");
        // The check and the encoding below must use the same number of decimals, or an amount
        // could pass under one scale and be sent under another.
        if (const auto e =
                EmvDevice3_Amount::isValidAmount_AmountOrCashbackFormatNumberOfExponent(amount, decimals)) {
            reportInputError(e->errorType, e->message);
            return;
        }
        appendTlv(payload, "9F02",
                  EmvDevice3_Amount::getAmountTagValue_AmountOrCashbackNumberOfExponent(amount, decimals));
    }
    if (ch3_value::has(input, "data")) appendTlv(payload, "DF8314", ch3_value::text(input, "data"));
    if (ch3_value::has(input, "epbRandomNumber"))
        appendTlv(payload, "DF8321", ch3_value::text(input, "epbRandomNumber"));
    // QR code data is sent in any mode when given, but only the QR code mode demands it; there its
    // absence stops the command before sending.
    if (ch3_value::has(input, "qrCodeData")) {
        appendTlv(payload, "DF851F", ch3_value::text(input, "qrCodeData"));
    } else if (isCheckCardModeEqualToInputData(kModeQRCode, input)) {
        reportInputError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput, "Missing qrCodeData input");
        return;
    }
    sendCommandData(kCheckCard, std::move(payload));
}

void EmvDevice3_MainController::cancelCheckCard() {
    if (!isAllowToSendCommandFunctionNameFunctionInputDict(kGenericCancel, "cancelCheckCard",
                                                           Value::object()))
        return;
    const auto legacy = LegacyCall::both([](EmvDevice3_LegacyMainController& l) { l.cancelCheckCard(); });
    if (!routeByCore("cancelCheckCard", legacy)) return;
    Bytes payload;
    // DF59 names the command to cancel. The reader's answer is matched by the same tag, so this ID
    // decides which event decodeGenericCancelResult raises.
    appendTlv(payload, "DF59", commandIDOf(kCheckCard));
    sendCommandData(kGenericCancel, std::move(payload));
}

void EmvDevice3_MainController::genericCancel(const Value& input) {
    if (!isAllowToSendCommandFunctionNameFunctionInputDict(kGenericCancel, "genericCancel:", input)) return;
    if (!routeByCore("genericCancel:")) return;
    Bytes payload;
    // The caller names the command by ID, and the text goes out as given. An ID that the answer's
    // decoder does not list is reported as a check-card cancel.
    appendTlv(payload, "DF59", ch3_value::text(input, "cmdID"));
    sendCommandData(kGenericCancel, std::move(payload));
}

// ---- Reader answers ---------------------------------------------------------------------------------------

void EmvDevice3_MainController::decodeCheckCardResult(const Value& frameTlv) {
    // This runs before the statuses are looked at, so an answer that ends in an error below still
    // closes the transaction when it is marked as the last one.
    lastTransactionCheck(frameTlv);
    // DF51 reports a PIN entry that came with the card check. It is handled ahead of the card
    // result and can end the decoding; without it, decoding goes straight to DF50.
    if (ch3_value::has(frameTlv, "DF51")) {
        const std::string status = ch3_value::text(frameTlv, "DF51");
        static constexpr std::array<std::pair<const char*, std::int32_t>, 6> kResults{
            {{"00", 198}, {"01", 199}, {"02", 200}, {"04", 202}, {"05", 204}, {"06", 205}}};
        std::optional<std::int32_t> result;
        for (const auto& [code, value] : kResults)
            if (status == code) result = value;
        // Codes 03 and 07 are input errors with their own texts, and any other unlisted code is an
        // unknown status. Each raises only the error, with neither a PIN nor a card event.
        if (!result) {
            std::string message = status == "03" ? "ErrorType_InvalidInput - Key error (0102-1)"
                                  : status == "07"
                                      ? "ErrorType_InvalidInput: Invalid input (DF51-07)."
                                      : emv3_status::getErrorMessage_UnknownStatusTagValue("DF51", status);
            const std::int32_t type = status == "03" || status == "07"
                                          ? EmvDevice3_GlobalEnum_ErrorType_InvalidInput
                                          : EmvDevice3_GlobalEnum_ErrorType_UnknownStatus;
            raiseLater(&EmvDevice3_MainController::PS_onError,
                       eventWith({{emv3_key::kEmvDevice3_Wrapper_EnumValue1, type},
                                  {emv3_key::kEmvDevice3_Wrapper_StringData1, std::move(message)}}));
            return;
        }
        raiseLater(&EmvDevice3_MainController::PS_onReturnPinEntryResult,
                   eventWith({{emv3_key::kEmvDevice3_Wrapper_EnumValue1, *result}}));
        // Only 198 (code 00) and 202 (code 04) go on to the card result. Code 01, for example,
        // raises 199 and stops, so no card event follows.
        if (*result != 198 && *result != 202) return;
    }
    static constexpr std::array<std::pair<const char*, std::int32_t>, 8> kCards{
        {{"00", 38}, {"01", 39}, {"02", 42}, {"03", 48}, {"04", 49}, {"FC", 43}, {"FE", 41}, {"FF", 40}}};
    // An answer without DF50 keeps this value and is still reported, together with whatever card
    // data it has.
    std::int32_t cardResult = EmvDevice3_GlobalEnum_CheckCardResult_NoCard;
    if (ch3_value::has(frameTlv, "DF50")) {
        const std::string code = ch3_value::text(frameTlv, "DF50");
        std::optional<std::int32_t> mapped;
        for (const auto& [c, value] : kCards)
            if (code == c) mapped = value;
        // F9 and FA are input errors with different texts; any other unlisted code is an unknown
        // status. No card data is decoded or reported in these cases.
        if (!mapped) {
            const bool key = code == "F9";
            const bool input = code == "FA";
            raiseLater(
                &EmvDevice3_MainController::PS_onError,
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
    // The packet is optional. If it is missing, there is no channel to decode it, or decoding
    // fails, the card starts empty and is filled from the answer's own tags alone.
    if (ch3_value::has(frameTlv, "DF41")) {
        const Bytes packet = ch3_hex::decode(ch3_value::text(frameTlv, "DF41"));
        std::optional<Value> decoded;
        if (channel_) decoded = channel_->decodeTrackDataPacketFormat(packet);
        if (decoded && ch3_value::has(*decoded, "Error")) {
            // The packet's error name only: its fields are card data.
            vplatform::log(vplatform::LogLevel::Warning, emv3_main::kLogTag,
                           "ERROR when decoding DF41 - " + ch3_value::text(*decoded, "Error"));
        } else if (decoded && decoded->is_object()) {
            card = *decoded;
            for (const char* drop :
                 {"cardHolderName", "track1length", "track2length", "track3length", "trackEncoding"})
                card.erase(drop);
            // The packet's service code is cut from four digits to three, the same form that
            // fillCardData gives the one from 5F30.
            const std::string service = ch3_value::text(card, "serviceCode");
            if (service.size() == 4) card["serviceCode"] = service.substr(0, 3);
            trackFormat = ch3_value::text(card, "formatID");
            // A copy is kept because format 65 restarts the card below and then needs the decoded
            // packet as its source.
            decodedPacket = card;
        }
    }
    // For format 65 the decoded fields are not passed on directly. The card begins with the format
    // alone, and the tags are then looked up in the packet instead of the surrounding answer.
    const bool packetOnly = ch3_value::text(card, "formatID") == "65";
    if (packetOnly) card = Value{{"formatID", "65"}};
    // The card may already hold packet fields, so a tag found here overwrites the packet's value
    // for the same field.
    fillCardData(card, packetOnly ? decodedPacket : frameTlv, trackFormat);
    // Cleaning has to follow the filling: it reads the format, lengths, expiry date and service
    // code, which the tags may just have set or replaced.
    cleanCardData(card);
    raiseLater(&EmvDevice3_MainController::PS_onReturnCheckCardResult,
               eventWith({{emv3_key::kEmvDevice3_Wrapper_EnumValue1, cardResult},
                          {emv3_key::kEmvDevice3_Wrapper_DictData, std::move(card)}}));
}

void EmvDevice3_MainController::decodeGenericCancelResult(const Value& tlv) {
    // An answer without DE counts as a successful cancel.
    const bool status =
        !ch3_value::has(tlv, "DE") || emv3_status::getBoolTagValue_DF35_DE(ch3_value::text(tlv, "DE"));
    const std::string cancelled = ch3_value::text(tlv, "DF59");
    EmvDevice3_EventDict dict = eventWith({{emv3_key::kEmvDevice3_Wrapper_BoolStatus1, status}});
    // An empty DF59 matches no command, even if a name had no ID, and so ends in the last branch.
    const auto is = [&](const char* name) { return !cancelled.empty() && cancelled == commandIDOf(name); };
    if (is("HostCmd_GetPhoneNumber_0x823A")) {
        // The phone number event reports a cancel through this result value, with the status still
        // in the same dictionary.
        dict.values[emv3_key::kEmvDevice3_Wrapper_EnumValue1] = 222;
        raiseLater(&EmvDevice3_MainController::PS_onReturnPhoneNumber, std::move(dict));
    } else if (is(kCheckCard)) {
        raiseLater(&EmvDevice3_MainController::PS_onReturnCancelCheckCardResult, std::move(dict));
    } else if (is("HostCmd_EnableAmountMode_0x8202")) {
        raiseLater(&EmvDevice3_MainController::PS_onReturnDisableInputAmountResult, std::move(dict));
    } else if (is("HostCmd_enableAccountSelection_0x8130")) {
        raiseLater(&EmvDevice3_MainController::PS_onReturnDisableAccountSelectionResult, std::move(dict));
    } else if ((is("HostCmd_StartPinEntry_0x8104") || is("HostResult_sendPinEntryResult_0x8214")) && status) {
        // A cancelled PIN entry is reported as an ordinary PIN result with 199, the value that
        // DF51 01 gives in a check-card answer, so listeners handle both alike.
        raiseLater(&EmvDevice3_MainController::PS_onReturnPinEntryResult,
                   eventWith({{emv3_key::kEmvDevice3_Wrapper_EnumValue1, 199}}));
    } else if (is("HostCmd_DisplayPrompt_0x8134")) {
        raiseLater(&EmvDevice3_MainController::PS_onReturnDisplayPromptResult,
                   eventWith({{emv3_key::kEmvDevice3_Wrapper_EnumValue1, 275},
                              {emv3_key::kEmvDevice3_Wrapper_BoolStatus1, true}}));
    } else {
        // An answer that names no command, or one not listed above, is reported as a check-card
        // cancel, so the caller still gets an event.
        raiseLater(&EmvDevice3_MainController::PS_onReturnCancelCheckCardResult, std::move(dict));
    }
}

// The handlers capture this controller, so it must outlive their registration. They raise their
// events themselves and leave the dictionary they are passed unused.
void EmvDevice3_MainController::registerCardSections() {
    registerDecoderSection(
        "DeviceCmd_DeviceRequestCard_0x023E", [this](const Value& tlv, EmvDevice3_EventDict&) {
            // Without a mode the event is raised with an empty dictionary, so a listener must not
            // count on finding the mode there. A mode that is present but unknown becomes an error
            // instead.
            if (!ch3_value::has(tlv, "DF0E")) {
                raiseLater(&EmvDevice3_MainController::PS_onWaitingForCard, {});
                return;
            }
            const std::string code = ch3_value::text(tlv, "DF0E");
            if (const auto mode = modeOfCode(code)) {
                raiseLater(&EmvDevice3_MainController::PS_onWaitingForCard,
                           eventWith({{emv3_key::kEmvDevice3_Wrapper_EnumValue1, *mode}}));
                return;
            }
            raiseLater(&EmvDevice3_MainController::PS_onError,
                       eventWith({{emv3_key::kEmvDevice3_Wrapper_EnumValue1,
                                   EmvDevice3_GlobalEnum_ErrorType_UnknownStatus},
                                  {emv3_key::kEmvDevice3_Wrapper_StringData1,
                                   emv3_status::getErrorMessage_UnknownStatusTagValue("DF0E", code)}}));
        });
    registerDecoderSection(
        "DeviceAck_EnableCheckCardModeAck_0x0101", [this](const Value& tlv, EmvDevice3_EventDict&) {
            // Unlike the card request above, an unknown or missing code raises no error here: it
            // is taken as swipe-or-insert, as is 08.
            const std::string code = ch3_value::text(tlv, "DF0E");
            const std::int64_t mode =
                code == "08" ? kModeSwipeOrInsert : modeOfCode(code).value_or(kModeSwipeOrInsert);
            // This is the time-out that checkCard_Internal stored. If none is stored as a number,
            // the default is used; a stored 15 gives a timer of 16.5.
            const Value stored = record_->getCurrDeviceInfoDictionaryWithKey(
                emv3_key::kEmvDevice3_currDeviceInfoDictionary_CheckCardTimeout);
            const double timeout =
                stored.is_number() ? stored.get<double>() : static_cast<double>(kDefaultCheckCardTimeout);
            // The reader now waits for the card: the wait is its time-out and a margin for the answer.
            startNewTimerTotalRemainingSendCountIsSendNackAfterTimeoutTriggerFrom(
                static_cast<float>(timeout + 1.5), 0, false, "DeviceAck_EnableCheckCardModeAck_0x0101");
            // The event is raised directly, not through raiseLater, and only after the timer for
            // the card has been started.
            PS_onWaitingForCard(eventWith({{emv3_key::kEmvDevice3_Wrapper_EnumValue1, mode}}));
        });
    registerDecoderSection("DeviceResult_ReturnCheckCardResult_0x0102",
                           [this](const Value& tlv, EmvDevice3_EventDict&) { decodeCheckCardResult(tlv); });
    registerDecoderSection(
        "DeviceResult_GenericCancel_0x0011",
        [this](const Value& tlv, EmvDevice3_EventDict&) { decodeGenericCancelResult(tlv); });
}

}  // namespace draviton
