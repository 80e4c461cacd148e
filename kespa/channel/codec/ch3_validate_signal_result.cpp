/*
 * Decides whether the bytes of a received frame have a valid layout and CRC, stores what they
 * carry and reports the outcome through a state. Both C05 entry points meet in readC05, which
 * fills commandDataResult_, while the C11 and raw Bluetooth paths fill commandDataResultDict_.
 * Results must be stored before TriggerKvo_ValidateFinished, because the observer runs inside that
 * call. A C11 read sorts out swiper, start-up and old-protocol answers before it applies the
 * ordinary length and CRC rules. Some paths return without a report, which leaves the state at
 * None after a started read.
 */
#include "kespa/channel/codec/ch3_validate_signal_result.h"

#include <algorithm>

#include "kespa/channel/codec/ch3_byte_stuffing.h"
#include "kespa/channel/codec/ch3_crc.h"
#include "kespa/channel/codec/ch3_hex.h"
#include "platform/core/log.h"

namespace draviton {
namespace {

using vplatform::Bytes;
using vplatform::Value;
namespace key = ch3_key;

constexpr const char* kValidateLogTag = "kespa.validate";
constexpr std::uint8_t kStuffStart = CH3_ByteStuffing::kFrameStart;
constexpr std::uint8_t kStuffEnd = CH3_ByteStuffing::kFrameEnd;
constexpr std::uint8_t kStuffEscape = CH3_ByteStuffing::kEscape;

void logTag(const char* text) { vplatform::log(vplatform::LogLevel::Warning, kValidateLogTag, text); }

// The index test must come first, since it guards the read of b[crcAt]. Callers pass the same
// number for count and crcAt, the CRC following directly on the bytes it covers, so the same test
// also keeps the CRC calculation in range.
bool crcMatches(std::span<const std::uint8_t> b, std::size_t count, std::size_t crcAt) {
    return crcAt < b.size() && CH3_getCRC8_CCITT(b.data(), static_cast<std::int64_t>(count)) == b[crcAt];
}

// The length is stored high byte first, so 01 2C is 300. Callers must make sure there are at least
// four bytes.
std::size_t lengthField(std::span<const std::uint8_t> b) {
    return static_cast<std::size_t>(b[2]) << 8 | b[3];
}

// Looks for the answer anywhere in the bytes, so it is also found behind other data.
bool containsStartUpAnswer(std::span<const std::uint8_t> b) {
    return std::search(b.begin(), b.end(), std::begin(CH3_OroPadStartUpAnswerFrame),
                       std::end(CH3_OroPadStartUpAnswerFrame)) != b.end();
}

}  // namespace

void CH3_ValidateSignalResult::TriggerKvo_ValidateFinished(std::int32_t state) {
    // The state is set before the observer is called, so the observer reads the new one. With no
    // observer only the state changes.
    objCmdOrAckValidateStatus_ = state;
    if (observer_) observer_(*this);
}

std::string CH3_ValidateSignalResult::currReceivedByteStr() const { return ch3_hex::encode(lastFrame_); }

std::string CH3_ValidateSignalResult::Debug_ReceivedHexString() const {
    if (debugOverride_) return *debugOverride_;
    if (lastFrame_.empty()) return {};
    return "[Length: " + std::to_string(lastFrame_.size()) + "]:" + currReceivedByteStr();
}

vplatform::Value CH3_ValidateSignalResult::takeCommandDataResultDict() {
    Value taken = std::move(commandDataResultDict_);
    // A moved-from value is not sure to be an object any more, so the member gets a fresh empty
    // one for whoever reads it next.
    commandDataResultDict_ = Value::object();
    return taken;
}

void CH3_ValidateSignalResult::clearTempResult() {
    commandDataResult_.clear();
    commandDataResultDict_ = Value::object();
}

// Clears what the last read left, so a path that returns without a report cannot show an old
// result as new. The state goes back to None without telling the observer, and the frame is copied
// so that the texts made later do not depend on the caller's buffer.
void CH3_ValidateSignalResult::beginRead(ByteView frame) {
    clearTempResult();
    objCmdOrAckValidateStatus_ = CH3_ValidationState_None;
    lastFrame_.assign(frame.begin(), frame.end());
    debugOverride_.reset();
}

void CH3_ValidateSignalResult::decodeReceivedChannelData_C05(ByteView frame) { readC05(frame, true); }

void CH3_ValidateSignalResult::decodeReceivedChannelData_C05_WithoutSpecialCheckingByteResult(
    std::int32_t length, ByteView frame) {
    // A zero or negative length gives an empty view, which readC05 ignores, and one beyond the
    // frame is cut to its size. The sign is tested before the cast, as a negative value would turn
    // into a huge one.
    const std::size_t n = length > 0 ? std::min(frame.size(), static_cast<std::size_t>(length)) : 0;
    readC05(frame.first(n), false);
}

// An acknowledgement is the ID, two data bytes and a CRC. Other frames have the ID, a resend byte,
// two length bytes, the data and a CRC. The branches only work out where the parts lie, and the
// shared checks below then decide.
void CH3_ValidateSignalResult::readC05(ByteView b, bool special) {
    const std::size_t n = b.size();
    // An empty input returns before beginRead, so the previous result and state stay as they were.
    if (n == 0) return;
    beginRead(b);
    cCmdID_ = b[0];

    if (special &&
        b[0] == CH3_CommandID_OroPadStartUpAnswer) {  // old start-up and CAPK-location answer, taken as it is
        commandDataResult_.assign(b.begin(), b.end());
        TriggerKvo_ValidateFinished(CH3_ValidationState_Accepted);
        return;
    }

    std::size_t crcCount = 0;
    std::size_t crcAt = 0;
    ByteView accepted;
    std::uint8_t checkByte = 0;
    bool hasCheckByte = false;
    if (b[0] == CH3_CommandID_Acknowledgement) {
        // Four bytes are the minimum here: the ID, two data bytes and the CRC at index 3.
        if (n <= 3) {
            logTag(special ? "GALog_DLNM_C05_1" : "GALog_DLNM_C05_2_Sp");
            TriggerKvo_ValidateFinished(CH3_ValidationState_FormatError);
            return;
        }
        crcCount = 3;
        crcAt = 3;
        accepted = b.subspan(1, 2);
    } else {
        // Recorded before the frame is checked, so it changes even when the frame is then refused.
        if (special && n >= 2) cResendByte_ = b[1];
        const std::size_t length = n >= 4 ? lengthField(b) : 0;
        // A frame needs length + 5 bytes: with a length of 2 the CRC sits at index 6 and seven
        // bytes must be there. Bytes after the CRC are ignored.
        if (n < 4 || n <= length + 4) {
            if (!special) logTag("GALog_DLNM_C05_2_Sp");
            TriggerKvo_ValidateFinished(CH3_ValidationState_FormatError);
            return;
        }
        crcCount = length + 4;
        crcAt = length + 4;
        accepted = b.subspan(4, length);
        // For these two commands the last data byte is a check byte and not payload. With a length
        // of 5 the payload is bytes 4 to 7 and the check byte is at index 8, still covered by the
        // CRC.
        if (special && (b[0] == CH3_CommandID_IccPowerOn || b[0] == CH3_CommandID_EncryptData) &&
            length >= 1) {
            checkByte = b[length + 3];
            hasCheckByte = true;
            accepted = b.subspan(4, length - 1);
        }
    }

    if (!crcMatches(b, crcCount, crcAt)) {
        if (special && b[0] == kStuffStart) return;  // still stuffed: the reassembly retries
        logTag(special ? "GALog_CHS_C05" : "GALog_CHS_C05_2_Sp");
        TriggerKvo_ValidateFinished(CH3_ValidationState_CrcError);
        return;
    }
    // Runs only after the CRC has matched, so a mismatch here is reported as a format error. With
    // a data length of 1 there is no payload to calculate from and the comparison is skipped.
    if (hasCheckByte && !accepted.empty() && CH3_getSpecialCheckByte(accepted) != checkByte) {
        logTag("GALog_CHS_CGC_5");
        TriggerKvo_ValidateFinished(CH3_ValidationState_FormatError);
        return;
    }
    // The payload is stored only once all checks have passed, so after a refused frame
    // commandDataResult_ is empty.
    commandDataResult_.assign(accepted.begin(), accepted.end());
    TriggerKvo_ValidateFinished(CH3_ValidationState_Accepted);
}

std::int32_t CH3_ValidateSignalResult::decodeReceivedChannelData_C11(ByteView b) {
    const std::size_t n = b.size();
    if (n == 0) return 0;
    beginRead(b);

    // These two frames have a fixed size, so the CRC is looked for at a fixed index, 11 or 14, and
    // no length field is read. They are tested first because their bytes do not follow the C11
    // header.
    const bool swiperF1 = n >= 12 && b[0] == CH3_CommandID_Acknowledgement && crcMatches(b, 11, 11);
    const bool swiperF2 = n >= 15 && b[0] == CH3_CommandID_SwiperData && crcMatches(b, 14, 14);
    if (swiperF1 || swiperF2) {
        commandDataResultDict_ = Value{{key::SwitchAPI_isSwiperCommand, true}};
        TriggerKvo_ValidateFinished(CH3_ValidationState_ChannelResult);
        return 0;
    }
    if (containsStartUpAnswer(b)) {
        commandDataResultDict_ = Value{{key::SwitchAPI_isBT0x66StartUpResponse, true}};
        TriggerKvo_ValidateFinished(CH3_ValidationState_ChannelResult);
        return 0;
    }
    if (isOldCommandProtocolPrefix(b)) {
        // Bytes that begin like an old-protocol frame but fail its full check end here without a
        // report and are not tried as a C11 frame.
        if (!isValidOldCommandProtocol(b)) return 0;
        commandDataResultDict_ =
            Value{{key::SwitchAPI_OldCommandData, vplatform::dataValue(Bytes(b.begin(), b.end()))},
                  {key::SwitchAPI_isReceivedOldFirmwareCommand, true}};
        TriggerKvo_ValidateFinished(CH3_ValidationState_ChannelResult);
        return 0;
    }
    // The smallest C11 frame has four header bytes and a CRC, five in all.
    if (n <= 4) {
        commandDataResultDict_ = Value{{key::ChannelValidationError, key::ChannelValidationError_Format}};
        TriggerKvo_ValidateFinished(CH3_ValidationState_ChannelResult);
        return 0;
    }
    const std::size_t length = lengthField(b);
    if (n <= length + 4) return 0;  // incomplete: the reassembly waits for more
    if (!crcMatches(b, length + 4, length + 4)) {
        commandDataResultDict_ = Value{{key::ChannelValidationError, key::ChannelValidationError_Crc}};
        TriggerKvo_ValidateFinished(CH3_ValidationState_ChannelResult);
        return 0;
    }
    // Built in one pass, each key once: a burst of short frames spends its time on its frames, not
    // on copying and looking up dictionary entries.
    Value dict = Value::object();
    // Entries are appended directly, with no search for an existing key, so a key added to this
    // list must not already be in it.
    auto& items = dict.get_ref<Value::object_t&>();
    items.reserve(9);
    items.emplace_back(key::firstByte, b[0]);
    // The first byte holds two flags and a status: 0xC2 means resend set, encryption set and
    // status 2.
    items.emplace_back(key::isResend, (b[0] & 0x40) != 0);
    items.emplace_back(key::isEnabledChannelEncryption, (b[0] & 0x80) != 0);
    // The second byte is split in halves, so 0x31 means a highest block index of 3 and a current
    // one of 1.
    items.emplace_back(key::maxBlockIndex, b[1] >> 4);
    items.emplace_back(key::currentBlockIndex, b[1] & 0x0F);
    items.emplace_back(key::channelStatus, b[0] & 0x07);
    items.emplace_back(key::channelDataLength, length);
    // Only the bytes between header and CRC are copied, and the dictionary owns them, so they
    // outlast the caller's buffer.
    items.emplace_back(
        key::channelData,
        Value::binary(Bytes(b.begin() + 4, b.begin() + 4 + static_cast<std::ptrdiff_t>(length))));
    items.emplace_back(key::wholeReceivedData, Value::binary(Bytes(b.begin(), b.end())));
    commandDataResultDict_ = std::move(dict);
    TriggerKvo_ValidateFinished(CH3_ValidationState_ChannelResult);
    return 0;
}

// Does not go through beginRead, so the last frame text and commandDataResult_ still belong to the
// read before. No check is made on the bytes, and empty input is reported too.
void CH3_ValidateSignalResult::decodeReceivedChannelData_BT2WithoutCommandProtocol(ByteView bytes) {
    commandDataResultDict_ = Value{{key::isSendBT2DataWithoutCommandProtocol, true},
                                   {key::BT2Data, vplatform::dataValue(Bytes(bytes.begin(), bytes.end()))}};
    TriggerKvo_ValidateFinished(CH3_ValidationState_Accepted);
}

std::int32_t CH3_ValidateSignalResult::getExpectedCommandLength_C11(ByteView b) {
    if (b.size() < 4) return -1;
    // The 5 stands for four header bytes and the CRC, so a length field of 00 0A gives 15.
    return static_cast<std::int32_t>(lengthField(b) + 5);
}

// Looks at no more than two bytes, so it can match before a frame is complete. In a stuffed frame
// the start marker comes first and the command ID is the second byte, and an acknowledgement
// counts only when it answers the initialisation.
bool CH3_ValidateSignalResult::isOldCommandProtocolPrefix(ByteView b) const {
    if (b.empty()) return false;
    switch (b[0]) {
        case kStuffStart:
            return b.size() >= 2 &&
                   (b[1] == CH3_CommandID_Acknowledgement || b[1] == CH3_CommandID_OldInitialisationAnswer);
        case CH3_CommandID_Acknowledgement:
            return b.size() >= 2 && b[1] == CH3_CommandID_Initialisation;
        case CH3_CommandID_OldInitialisationAnswer:
        case CH3_CommandID_PowerDown:
            return true;
        default:
            return false;
    }
}

bool CH3_ValidateSignalResult::isValidOldCommandProtocol(ByteView bytes) const {
    // The length and CRC positions refer to the unwrapped bytes, so the stuffing has to go first.
    const Bytes d = removeByteStuffing(bytes);
    const std::size_t m = d.size();
    if (m == 0) return true;
    bool valid = false;
    if (d[0] == CH3_CommandID_Acknowledgement) {
        if (m < 4) return false;
        valid = crcMatches(d, 3, 3);
    } else {
        if (m < 4) return false;
        const std::size_t length = lengthField(d);
        if (m > length + 4)
            valid = crcMatches(d, length + 4, length + 4);
        else if (m == length + 4 && d[0] == CH3_CommandID_OldInitialisationAnswer)
            valid = crcMatches(d, length + 3, length + 3);  // this answer's length counts its CRC
        else
            return false;
    }
    // Reached only when a CRC was compared, so frames that are too short are refused without a log
    // entry.
    if (!valid) logTag("GALog_CHS_CGC_11");
    return valid;
}

Bytes CH3_ValidateSignalResult::removeByteStuffing(ByteView s) const {
    if (s.empty() || s[0] != kStuffStart) return Bytes(s.begin(), s.end());
    Bytes out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // An escape is dropped only in front of one of the three special bytes, otherwise it is
        // kept as data. Taking the next byte with ++i keeps an escaped escape from being read as
        // the start of another pair.
        if (s[i] == kStuffEscape && i + 1 < s.size() &&
            (s[i + 1] == kStuffEscape || s[i + 1] == kStuffEnd || s[i + 1] == kStuffStart)) {
            out.push_back(s[++i]);
        } else {
            out.push_back(s[i]);
        }
    }
    // The first and last bytes are the frame markers and are removed by position, so the input
    // should be one whole frame. Results shorter than four bytes come back with their markers.
    if (out.size() >= 4) return Bytes(out.begin() + 1, out.end() - 1);
    return out;
}

}  // namespace draviton
