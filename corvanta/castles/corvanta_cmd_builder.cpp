// Every frame the middleware sends to the reader: two length bytes (payload and check byte), the
// payload, the exclusive-or of the payload as the check byte. TLV items carry a one-byte length.
#include <chrono>
#include <ctime>

#include "corvanta/castles/corvanta_middleware_castle.h"
#include "corvanta/common/corvanta_castle_helper_method.h"
#include "corvanta/common/corvanta_middleware_settings.h"
#include "corvanta/common/corvanta_notifications.h"
#include "corvanta/common/detail/corvanta_shared.h"
#include "corvanta/common/detail/corvanta_text.h"
#include "corvanta/uesoap/corvanta_currency_amount.h"
#include "corvanta/uesoap/corvanta_form_codec.h"
#include "corvanta/uesoap/corvanta_transaction_response.h"
#include "platform/core/bounded_json.h"
#include "platform/core/notification_center.h"
#include "platform/runtime/clock.h"

namespace vendamo {

namespace {

using vplatform::Bytes;
using ByteView = CorvantaCastleHelperMethod::ByteView;

// The text overload copies the characters as they stand, with no length and no terminator. Callers
// that need a closing zero byte, such as the file and image commands, push it themselves.
void append(Bytes& out, ByteView bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }
void append(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

// The parts are views, so nothing is copied until the loop runs. Callers may pass temporary
// vectors inside the braces because these live until the full call expression ends; the returned
// buffer owns its bytes.
Bytes join(std::initializer_list<ByteView> parts) {
    Bytes out;
    for (const auto part : parts) append(out, part);
    return out;
}

// Tag bytes, a one-byte length of the value, the value.
Bytes item(std::initializer_list<std::uint8_t> tag, ByteView value) {
    // The length byte is taken from the value itself, so the two cannot disagree as long as the
    // value stays within 255 bytes. A tag 8A with the two characters "55" becomes 8A 02 35 35.
    Bytes out(tag);
    out.push_back(static_cast<std::uint8_t>(value.size()));
    append(out, value);
    return out;
}

// The items that turn a reader option on or off share this shape: a three-byte tag starting DF BE,
// length 1, then 01 for on or 00 for off.
Bytes switchItem(std::uint8_t tag, bool on) { return {0xDF, 0xBE, tag, 0x01, static_cast<std::uint8_t>(on)}; }

using corvanta_shared::postFlow;
using corvanta_text::contains;
using corvanta_text::lower;

// A request value as text: absent for a missing key, a string as it stands, others as JSON.
std::optional<std::string> requestText(const vplatform::Value& request, const char* key) {
    const auto it = request.find(key);
    if (it == request.end()) return std::nullopt;
    return CorvantaFormBody::valueText(*it);
}

// The format must expand to fewer than 32 characters including the terminator. The longest one
// used here, the full date and time of setDeviceRTC, gives 14. localtime_r fills a caller-owned
// struct, so no static buffer is shared between threads.
std::string localTime(const char* format) {
    const std::time_t now = std::chrono::system_clock::to_time_t(vplatform::wallClockNow());
    std::tm local{};
    localtime_r(&now, &local);
    char text[32] = {};
    std::strftime(text, sizeof text, format, &local);
    return text;
}

// Twelve digits are exactly what packs into six BCD bytes. A minus sign, a separator or a
// thirteenth digit fails the test, which lets buildStartTransCmd refuse the amount before any item
// is built from it.
bool isTwelveDigits(std::string_view text) {
    return text.size() == 12 && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

// Returns nothing for an empty payload or one whose length plus the check byte would overflow the
// two length bytes, so the largest payload is 65534 bytes. The high length byte goes first: the
// single byte 65 becomes 00 02 65 65, where the check byte equals the payload because there is
// nothing else to combine it with.
std::optional<Bytes> CorvantaCastleHelperMethod::buildLRCCmd(ByteView payload) const {
    // Two length bytes count the payload and the check byte.
    if (payload.empty() || payload.size() >= 0xFFFF) return std::nullopt;
    const std::size_t length = payload.size() + 1;
    Bytes frame{static_cast<std::uint8_t>(length >> 8), static_cast<std::uint8_t>(length & 0xFF)};
    frame.reserve(length + 2);
    append(frame, payload);
    frame.push_back(static_cast<std::uint8_t>(buildLRC(payload)));
    return frame;
}

// Same layout as buildLRCCmd but with a single length byte, which limits the payload to 254 bytes.
std::optional<Bytes> CorvantaCastleHelperMethod::buildTempLRC(ByteView payload) const {
    if (payload.empty() || payload.size() >= 0xFF) return std::nullopt;
    Bytes frame{static_cast<std::uint8_t>(payload.size() + 1)};
    append(frame, payload);
    frame.push_back(static_cast<std::uint8_t>(buildLRC(payload)));
    return frame;
}

// Builds the start command as one byte 6A followed by TLV items, then frames it. Nothing is
// returned when the request is not an object, the amount is missing or empty, or an amount does
// not fit its field, so the caller must check the result before sending. Besides building bytes it
// logs the amounts and posts the prompt for the user through postFlow.
std::optional<Bytes> CorvantaCastleHelperMethod::buildStartTransCmd(const vplatform::Value* request,
                                                                    bool changeInterface) {
    if (!request || !request->is_object()) return std::nullopt;
    const auto amount = requestText(*request, "amount");
    if (!amount || amount->empty()) return std::nullopt;
    const auto& s = *CorvantaMiddlewareSettings::getInstance();
    const auto log = [this](const std::string& line) { debugLog(line, std::nullopt); };

    log("Total Charge Amount: " + *amount + "\n");
    CorvantaCurrencyAmount total = CorvantaCurrencyAmount::initWithString(stripOutAmntSign(*amount));
    std::optional<std::string> cashback = requestText(*request, "cashback");
    // An empty cashback counts as none. Otherwise it would be parsed as an amount and add a 9F03
    // item to a plain sale.
    if (cashback && cashback->empty()) cashback.reset();
    Bytes cashbackItem;
    if (cashback) {
        log("Total Cashback Amount: " + *cashback + "\n");
        const std::string cleaned = stripOutAmntSign(*cashback);
        if (!isTwelveDigits(convertAmntToHex(cleaned))) return std::nullopt;
        CorvantaCurrencyAmount extra = CorvantaCurrencyAmount::initWithString(cleaned);
        // The total sent in 9F02 includes the cashback, while 9F03 repeats the cashback part
        // alone. An amount of 20.00 with 5.00 cashback gives 25.00 in 9F02 and 5.00 in 9F03.
        total = total.add(extra);
        cashbackItem = getCashBackAmnt(cleaned);
    }
    const std::string totalText = stripOutAmntSign(total.toString());
    // A negative or oversized total would not fit the six BCD bytes of 9F02.
    if (!isTwelveDigits(convertAmntToHex(totalText))) return std::nullopt;

    const std::optional<std::string> command = requestText(*request, "command");
    const bool emvOffered = s.isEMVSupported() && s.isEMVEnable();
    // When the reader has to retry on another interface, contactless is withheld even if the
    // setting allows it, so the same card cannot simply be tapped again. The value drives both the
    // image and the contactless switch item below.
    const bool contactlessOffered = s.isContactlessEnable() && !changeInterface;

    Bytes payload{0x6A};
    append(payload, getTransTypeByte(command, cashback));
    append(payload, getTransAmnt(totalText));
    append(payload, cashbackItem);
    append(payload, getCurrentTranDate(localTime("%y%m%d")));
    append(payload, getCurrentTranTime(localTime("%H%M%S")));
    append(payload, buildStartTranImgData(command, s.isMSREnable(), contactlessOffered, s.isEMVEnable()));
    if (s.isEMVEnable() && s.isContactlessEnable()) {
        postFlow("Swipe, Dip Or Tap");
    } else if (s.isContactlessEnable()) {
        postFlow("Swipe or Tap");
    } else if (s.isEMVEnable()) {
        postFlow("Swipe or Insert");
    } else {
        postFlow("Please Swipe");
    }
    append(payload, isEnableEMVOption(emvOffered));
    append(payload, emvContactlessMode(contactlessOffered));
    append(payload, buildDFBE2C(s.isDebitEnable()));
    append(payload, buildDFBE13(s.isManuallyKeyEnable()));
    append(payload, buildDFBE2D(s.isCashbackEnable() ? "01" : "00"));
    if (s.isQuickChipSupported()) append(payload, buildQuickChipCmd());
    log(s.isEMVEnable() ? "\n EMV is enable\n" : "\n EMV is disable\n");
    log(s.isContactlessEnable() ? "Contactless is enable\n" : "Contactless is disable\n");
    log(s.isQuickChipSupported() ? "Quick Chip is enable\n" : "Quick Chip is disable\n");
    log(s.isCashbackEnable() ? "Cashback is enable\n" : "Cashback is disable\n");
    return buildLRCCmd(payload);
}

// Picks the prompt image from the interfaces on offer. With all three or none of them the command
// decides: "cc:authonly" contains "cc:auth" and gives 02a.bmp, a credit gives 02c.bmp, and others,
// including a missing command, give 02b.bmp.
Bytes CorvantaCastleHelperMethod::buildStartTranImgData(std::optional<std::string_view> command, bool msr,
                                                        bool contactless, bool emv) const {
    const std::string cmd = command ? lower(*command) : std::string();
    const auto byCommand = [&]() -> std::string_view {
        if (cmd.find("cc:auth") != std::string::npos) return "02a.bmp";
        if (cmd.find("cc:credit") != std::string::npos) return "02c.bmp";
        return "02b.bmp";
    };
    std::string_view name;
    if (msr && contactless && emv) {
        name = byCommand();
    } else if (contactless) {
        // The case of all three interfaces is already taken, so with swipe on here, chip must be
        // off.
        name = msr ? "02-cm.bmp" : emv ? "02-cs.bmp" : "02-c.bmp";
    } else if (msr) {
        name = emv ? "02-ms.bmp" : "02-m.bmp";
    } else if (emv) {
        name = "02-s.bmp";
    } else {
        name = byCommand();
    }
    // The closing zero byte is part of the value and is counted in the item length: "02b.bmp" has
    // seven characters, so its length byte is 8.
    std::string withNul(name);
    withNul.push_back('\0');
    return buildDFBE1C(withNul);
}

// Turns the gateway's answer into the command that ends the transaction on the reader. The error
// text is examined first, then the issuer data for the card, and the plain status is used only
// when there is no issuer data. Some paths also ask the delegate for a void release, so calling
// this twice for one response can request the reversal twice.
std::optional<Bytes> CorvantaCastleHelperMethod::finishTransaction(
    const std::shared_ptr<CorvantaTransactionResponse>& response, std::int32_t interfaceType) {
    // The fallback for a missing response, a reversed transaction or unusable issuer data. For a
    // chip card the whole frame is 00 06 6B 8A 02 35 35 E3.
    const auto declineFinish = [&] {
        return buildFinishTransCmd(item({0x8A}, Bytes{'5', '5'}), interfaceType);
    };
    // The device is reached through the delegate and may be gone by now; the finish command is
    // still built in that case.
    const auto askVoidRelease = [&] {
        if (const auto device = delegate()) device->sendVoidRelease(std::nullopt);
    };
    if (!response) return declineFinish();
    if (contains(response->Error, "reversed")) {
        askVoidRelease();
        return declineFinish();
    }
    if (contains(response->Error, "to gateway")) {
        return buildFinishTransCmd(item({0x8A}, Bytes{'Z', '3'}), interfaceType);
    }
    // Without issuer data there is nothing to pass to the card, so the response code is derived
    // from the status text in buildTag8AData.
    if (!response->iccData || response->iccData->empty()) {
        return buildFinishRegularTransCmd(response, interfaceType);
    }
    // The gateway's text: parsed with the nesting bound of every outside JSON.
    const std::optional<vplatform::Value> issuer = vplatform::parseJson(*response->iccData);
    if (!issuer) return declineFinish();
    if (issuer->is_object()) {
        // 8A must be a non-empty string. An object lacking it, or holding "8A": "", falls through
        // to the reversal check below instead of being sent to the card.
        const auto code = issuer->find("8A");
        if (code != issuer->end() && code->is_string() && !code->get_ref<const std::string&>().empty()) {
            return buildFinishIccTransCmd(*issuer, interfaceType);
        }
    }
    // Approved online without the card's response code: reverse it and let the card decline.
    if (contains(response->Status, "approv")) askVoidRelease();
    return declineFinish();
}

// Passes the issuer's tags to the card as raw bytes, in the order 91, 8A, 71, 72. The JSON values
// are hex text, so "3030" under 8A becomes the two bytes 30 30, the characters "00". Tags that are
// missing, empty or not strings are left out, except 8A, which is always written.
std::optional<Bytes> CorvantaCastleHelperMethod::buildFinishIccTransCmd(const vplatform::Value& issuerTags,
                                                                        std::int32_t interfaceType) const {
    const auto valueOf = [&](const char* key) -> std::optional<Bytes> {
        const auto it = issuerTags.find(key);
        if (it == issuerTags.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
            return std::nullopt;
        }
        return convertHexStringToByteData(it->get_ref<const std::string&>());
    };
    Bytes tlv;
    if (const auto v = valueOf("91")) append(tlv, item({0x91}, *v));
    append(tlv, item({0x8A}, valueOf("8A").value_or(Bytes{})));
    if (const auto v = valueOf("71")) append(tlv, item({0x71}, *v));
    if (const auto v = valueOf("72")) append(tlv, item({0x72}, *v));
    return buildFinishTransCmd(tlv, interfaceType);
}

std::optional<Bytes> CorvantaCastleHelperMethod::buildFinishRegularTransCmd(
    const std::shared_ptr<CorvantaTransactionResponse>& response, std::int32_t interfaceType) const {
    return buildTag8AData(response ? response->Status : std::nullopt, interfaceType);
}

// Maps the gateway's status text to a two-character response code by searching the lowercased
// text. The first match wins, so a text holding both "decline" and "approve" is a decline. Empty,
// missing or unrecognised text also ends as 05, so only an explicit approval yields 00.
std::optional<Bytes> CorvantaCastleHelperMethod::buildTag8AData(std::optional<std::string_view> result,
                                                                std::int32_t interfaceType) const {
    const std::string text = result ? lower(*result) : std::string();
    const auto has = [&](std::string_view part) { return text.find(part) != std::string::npos; };
    std::string_view code = "05";
    if (text.empty() || has("decline")) {
        code = "05";
    } else if (has("approve")) {
        code = "00";
    } else if (has("call") || has("voice")) {
        code = "01";
    } else if (has("timeout")) {
        code = "91";
    } else if (has("offline")) {
        code = "Z3";
    }
    return buildFinishTransCmd(item({0x8A}, Bytes(code.begin(), code.end())), interfaceType);
}

// Puts the command byte for the card interface in front of the tags and frames the result. An
// empty tag list yields nothing, because a finish command without a response code is not wanted.
std::optional<Bytes> CorvantaCastleHelperMethod::buildFinishTransCmd(ByteView tlv,
                                                                     std::int32_t interfaceType) const {
    if (tlv.empty()) return std::nullopt;
    return buildLRCCmd(join({buildTransTypeCmd(interfaceType), tlv}));
}

// The finish command byte depends on how the card was read: swiped and keyed cards share one, and
// both contactless kinds share another.
Bytes CorvantaCastleHelperMethod::buildTransTypeCmd(std::int32_t interfaceType) const {
    switch (interfaceType) {
        case kInterfaceSwipe:
        case kInterfaceKeyed:
            debugLog("Building Swipe Transaction Command", std::nullopt);
            return {0x6C};
        case kInterfaceContactless:
        case kInterfaceContactlessChip:
            debugLog("Building NFC Transaction Command", std::nullopt);
            return {0x70};
        case kInterfaceChip:
            debugLog("Building EMV Transaction Command", std::nullopt);
            return {0x6B};
        default:
            debugLog("other transaction type", std::nullopt);
            return {};
    }
}

// These fixed payloads are neither empty nor near the size limit, so buildLRCCmd is sure to return
// a frame and the result is dereferenced without a check.
Bytes CorvantaCastleHelperMethod::buildCancelTransCmd() const { return *buildLRCCmd(Bytes{0x65}); }
Bytes CorvantaCastleHelperMethod::resetDevice() const { return *buildLRCCmd(Bytes{0x64}); }
Bytes CorvantaCastleHelperMethod::getDeviceInfoCmd() const { return *buildLRCCmd(Bytes{0xF2}); }
Bytes CorvantaCastleHelperMethod::getDeviceRTC() const { return *buildLRCCmd(Bytes{0xFB, 0x00, 0x02}); }
Bytes CorvantaCastleHelperMethod::displayIdleCmd() const { return *buildLRCCmd(Bytes{0xD0, 0x00}); }
Bytes CorvantaCastleHelperMethod::buildInvalidCmd() const { return *buildLRCCmd(Bytes{0xD0, 0x24}); }
Bytes CorvantaCastleHelperMethod::buildCloseCommunicationCmd() const {
    return *buildLRCCmd(Bytes{0xA4, 0x00});
}
Bytes CorvantaCastleHelperMethod::buildVerifyBinaryCmd() const { return *buildLRCCmd(Bytes{0xA5}); }

// The clock is sent as 14 ASCII digits, not packed BCD as in the transaction date and time items.
// With the command byte and the check byte the frame length is 16.
Bytes CorvantaCastleHelperMethod::setDeviceRTC() const {
    Bytes payload{0xFA};
    append(payload, localTime("%Y%m%d%H%M%S"));
    return *buildLRCCmd(payload);
}

Bytes CorvantaCastleHelperMethod::displayImgCmd(std::optional<std::string_view> imageName) const {
    Bytes payload{0x67, 0x04};
    if (imageName) append(payload, *imageName);
    payload.push_back(0x00);
    return *buildLRCCmd(payload);
}

// The second byte selects the direction: 00 opens the file for reading, 01 for writing. The name
// is closed with a zero byte, which is sent even when there is no name.
Bytes CorvantaCastleHelperMethod::buildSelectFileCmd(std::optional<std::string_view> fileName,
                                                     bool forReading) const {
    Bytes payload{0xA1, static_cast<std::uint8_t>(forReading ? 0x00 : 0x01)};
    if (fileName) append(payload, *fileName);
    payload.push_back(0x00);
    return *buildLRCCmd(payload);
}

// The byte count is written as its decimal digits, two per byte, after two zero bytes. A count of
// 7573 gives A2 00 00 75 73. Negative counts are treated as 0.
Bytes CorvantaCastleHelperMethod::buildReadFileCmd(std::int32_t byteCount) const {
    Bytes payload{0xA2, 0x00, 0x00};
    const std::string digits = std::to_string(byteCount < 0 ? 0 : byteCount);
    for (std::size_t at = 0; at < digits.size(); at += 2) {
        const int high = digits[at] - '0';
        payload.push_back(
            static_cast<std::uint8_t>(at + 1 < digits.size() ? high << 4 | (digits[at + 1] - '0') : high));
    }
    return *buildLRCCmd(payload);
}

// An offset from 1 to 255 is written directly as one byte; others, zero included, go through
// calculateOffsetCount, whose hex text is turned into bytes. The result is empty if the data would
// exceed the frame limit.
std::optional<Bytes> CorvantaCastleHelperMethod::buildWriteFileCmd(ByteView data, std::int32_t offset) const {
    Bytes payload{0xA3};
    if (offset >= 1 && offset <= 255) {
        payload.push_back(static_cast<std::uint8_t>(offset));
    } else {
        append(payload, convertHexStringToByteData(calculateOffsetCount(static_cast<std::uint32_t>(offset))));
    }
    append(payload, data);
    return buildLRCCmd(payload);
}

Bytes CorvantaCastleHelperMethod::getFileHashCmd(std::optional<std::string_view> fileName) const {
    Bytes payload{0x84};
    if (fileName) append(payload, *fileName);
    payload.push_back(0x00);
    return *buildLRCCmd(payload);
}

Bytes CorvantaCastleHelperMethod::buildGetDukptKsnCmd(std::string_view hex) const {
    return *buildLRCCmd(join({Bytes{0xF6}, convertHexStringToByteData(hex)}));
}

// A cashback takes precedence over the command. The command must match "cc:sale" or "cc:authonly"
// in full, ignoring case; anything else, a missing command included, gets 20.
Bytes CorvantaCastleHelperMethod::getTransTypeByte(std::optional<std::string_view> command,
                                                   std::optional<std::string_view> cashback) const {
    std::uint8_t type = 0x20;
    if (cashback && !cashback->empty()) {
        type = 0x09;
    } else if (command && (lower(*command) == "cc:sale" || lower(*command) == "cc:authonly")) {
        type = 0x00;
    }
    return {0x9C, 0x01, type};
}

// The length byte is fixed at 06, so the amount must convert to exactly twelve digits.
// buildStartTransCmd checks this with isTwelveDigits before calling here and getCashBackAmnt.
Bytes CorvantaCastleHelperMethod::getTransAmnt(std::string_view amount) const {
    return join({Bytes{0x9F, 0x02, 0x06}, convertHexStringToByteData(convertAmntToHex(amount))});
}

Bytes CorvantaCastleHelperMethod::getCashBackAmnt(std::string_view cashback) const {
    return join({Bytes{0x9F, 0x03, 0x06}, convertHexStringToByteData(convertAmntToHex(cashback))});
}

// The digits are packed two to a byte, so "991231" becomes 99 12 31 and matches the fixed length
// of 3. The time item works the same way.
Bytes CorvantaCastleHelperMethod::getCurrentTranDate(std::string_view yymmdd) const {
    return join({Bytes{0x9A, 0x03}, convertHexStringToByteData(yymmdd)});
}

Bytes CorvantaCastleHelperMethod::getCurrentTranTime(std::string_view hhmmss) const {
    return join({Bytes{0x9F, 0x21, 0x03}, convertHexStringToByteData(hhmmss)});
}

Bytes CorvantaCastleHelperMethod::getCurrencyCode(std::string_view hex) const {
    return join({Bytes{0x5F, 0x2A, 0x02}, convertHexStringToByteData(hex)});
}

Bytes CorvantaCastleHelperMethod::getAppTerminalId(std::string_view hex) const {
    return join({Bytes{0x9F, 0x1C, 0x08}, convertHexStringToByteData(hex)});
}

// The text goes in unchanged and its size becomes the length byte, so a caller that needs a
// terminator must include it in the text.
Bytes CorvantaCastleHelperMethod::buildDFBE1C(std::string_view text) const {
    return item({0xDF, 0xBE, 0x1C},
                ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Bytes CorvantaCastleHelperMethod::isEnableEMVOption(bool on) const { return switchItem(0x26, on); }
Bytes CorvantaCastleHelperMethod::emvContactlessMode(bool on) const { return switchItem(0x27, on); }
Bytes CorvantaCastleHelperMethod::buildDFBE2C(bool on) const { return switchItem(0x2C, on); }
Bytes CorvantaCastleHelperMethod::buildDFBE13(bool on) const { return switchItem(0x13, on); }

// Missing or empty text means on (01). The length byte is fixed at 1, so the hex text must be
// exactly two digits.
Bytes CorvantaCastleHelperMethod::buildDFBE2D(std::optional<std::string_view> hex) const {
    const Bytes value = hex && !hex->empty() ? convertHexStringToByteData(*hex) : Bytes{0x01};
    return join({Bytes{0xDF, 0xBE, 0x2D, 0x01}, value});
}

Bytes CorvantaCastleHelperMethod::buildQuickChipCmd() const { return {0xDF, 0xBE, 0x16, 0x01, 0x03}; }
// The reader's switch is inverted here: 00 asks for the contactless tag data.
Bytes CorvantaCastleHelperMethod::isEnableCTLTagData(bool on) const { return switchItem(0x38, !on); }
Bytes CorvantaCastleHelperMethod::buildDFBE23() const { return switchItem(0x23, true); }

// The tip setting is read at the moment of the call, so a later change affects only commands built
// afterwards.
Bytes CorvantaCastleHelperMethod::buildTipCmdD() const {
    return switchItem(0x2B, CorvantaMiddlewareSettings::getInstance()->isTipEnable());
}

// The length is fixed at 1 here and in buildDF29, so pass exactly two hex digits.
Bytes CorvantaCastleHelperMethod::buildDF28(std::string_view hex) const {
    return join({Bytes{0xDF, 0x28, 0x01}, convertHexStringToByteData(hex)});
}

Bytes CorvantaCastleHelperMethod::buildDF29(std::string_view hex) const {
    return join({Bytes{0xDF, 0x29, 0x01}, convertHexStringToByteData(hex)});
}

// Gives only the tag and its length; the caller must append the one value byte. getTransTypeByte
// builds the same item complete with its value.
Bytes CorvantaCastleHelperMethod::buildTransactinType() const { return {0x9C, 0x01}; }

}  // namespace vendamo
