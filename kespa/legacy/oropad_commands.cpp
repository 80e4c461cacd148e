// The host commands of the old OroPad protocol: each forms its payload, checks its arguments and
// hands the command to the send path.

#include <algorithm>

#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/channel/codec/ch3_utility_controller.h"
#include "kespa/channel/codec/ch3_value_access.h"
#include "kespa/controller/model/emv_device3_global_enum.h"
#include "kespa/legacy/oropad_driver.h"
#include "kespa/legacy/oropad_format_protocol.h"
#include "platform/core/hex.h"

namespace draviton {

namespace {

namespace padcmd = oropad_cmd;

// First byte of the commands the host begins. Answers inside an exchange, such as
// selectApplication or cancelPinEntry, go without it.
constexpr std::uint8_t kOroPadHostStart = 0x10;
// A transfer in pieces: 240 bytes a piece, at most 255 pieces.
constexpr std::size_t kOroPadPieceDigits = 480;
// Piece count and piece number each travel in one byte, which limits a transfer to 255 pieces, or
// 255 * 240 = 61200 bytes.
constexpr std::size_t kOroPadMaxPieces = 255;
constexpr const char* kOroPadInvalidHex = "ErrorType_InvalidInput_InvalidDataFormat: Invalid hex format.";
// Values of the global numbering the commands take.
constexpr std::int64_t kOroPadModeSwipe = 224;
constexpr std::int64_t kOroPadModeSwipeOrInsert = 225;
constexpr std::int64_t kOroPadModeInsert = 228;
constexpr std::int64_t kOroPadEmvOptionForceOnline = 37;
constexpr const char* kOroPadTlvEmpty = "ErrorType_InvalidInput_InputValueOutOfRange: TLV is empty.";

vplatform::Bytes oroPadHostPayload(vplatform::ByteView rest = {}) {
    vplatform::Bytes payload{kOroPadHostStart};
    payload.insert(payload.end(), rest.begin(), rest.end());
    return payload;
}

// Hex text cut from the front into pieces of 480 digits; an empty text is one empty piece.
std::vector<std::string> oroPadPiecesOf(const std::string& hex) {
    // 1000 digits give pieces of 480, 480 and 40. The piece length is even, so no byte is split
    // between two pieces.
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < hex.size(); at += kOroPadPieceDigits)
        pieces.push_back(hex.substr(at, kOroPadPieceDigits));
    // With one piece even for an empty text, the piece count sent is 1 and the first send finds an
    // entry to take.
    if (pieces.empty()) pieces.emplace_back();
    return pieces;
}

}  // namespace

// Hex arguments: an odd number of digits, or a character that is not a hex digit, is refused (53)
// rather than read as something else than the caller wrote.
bool EmvDevice3_WPOldProtocl_MainController::checkHex(const std::string& hex, bool allowEmpty) {
    // Raises the error itself, so a caller only has to return on false. allowEmpty decides whether
    // an empty text is refused outright.
    if ((!allowEmpty && hex.empty()) || !vplatform::hex::isHex(hex)) {
        raiseError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat, kOroPadInvalidHex);
        return false;
    }
    return true;
}

void EmvDevice3_WPOldProtocl_MainController::getDeviceInfo() {
    testStateWithTimer();
    if (!isPassedCheckingBeforeSendCommand(padcmd::kGetDeviceInfo)) return;
    // Follows the gate, so a refused call leaves the command history alone; the channel is tested
    // because there may be none.
    if (core_.channel()) core_.channel()->clearCommandHistory();
    sendCommand(padcmd::kGetDeviceInfo, oroPadHostPayload());
}

void EmvDevice3_WPOldProtocl_MainController::testCommandFormat() {
    if (!isPassedCheckingBeforeSendCommand(padcmd::kTestCommandFormat)) return;
    sendCommand(padcmd::kTestCommandFormat, ch3_hex::decode("AABBCC"));
}

void EmvDevice3_WPOldProtocl_MainController::checkCard() {
    {
        // Cleared here because the overload changes the flag only for a known mode, and the empty
        // input passed below names none. The lock ends before the overload runs its gate.
        Lock lock(core_.mutex());
        record_.isWaitingForCardInSwipeMode = false;
    }
    checkCard(Value());
}

void EmvDevice3_WPOldProtocl_MainController::checkCard(const Value& input) {
    if (!isPassedCheckingBeforeSendCommand(padcmd::kCheckCard)) return;
    if (core_.channel()) core_.channel()->clearCommandHistory();
    Lock lock(core_.mutex());
    // Set before the send and under the same lock, so that a reader block handled under that lock
    // meets the restarted number and not that of an earlier card read.
    record_.currCmdBlockNum_OldProtocol = -10000;
    Bytes payload = oroPadHostPayload();
    // Without a numeric mode the payload is the start byte alone and the swipe flag keeps its
    // value.
    if (const auto* mode = ch3_value::find(input, "checkCardMode"); mode && mode->is_number()) {
        switch (mode->get<std::int64_t>()) {
            case kOroPadModeSwipe:
                record_.isWaitingForCardInSwipeMode = true;
                payload.push_back(0x02);
                break;
            case kOroPadModeInsert:
                record_.isWaitingForCardInSwipeMode = false;
                payload.push_back(0x01);
                break;
            // Accepting both ways of reading adds no byte, so the payload equals the one without a
            // mode; the difference is that the swipe flag is cleared here.
            case kOroPadModeSwipeOrInsert:
                record_.isWaitingForCardInSwipeMode = false;
                break;
            default:
                break;
        }
    }
    sendCommand(padcmd::kCheckCard, std::move(payload));
}

void EmvDevice3_WPOldProtocl_MainController::cancelCheckCard() {
    if (!isPassedCheckingBeforeSendCommand(padcmd::kCancelCheckCard)) return;
    sendCommand(padcmd::kCancelCheckCard, oroPadHostPayload());
}

void EmvDevice3_WPOldProtocl_MainController::startEmvWithDataTlvDataDict(const Value& input,
                                                                         const Value& tlvData) {
    if (!isPassedCheckingBeforeSendCommand(padcmd::kStartEmv)) return;
    Bytes payload = oroPadHostPayload();
    // The second byte is 01 for the force-online option and 00 for another value.
    payload.push_back(ch3_value::integer(input, "emvOption") == kOroPadEmvOptionForceOnline ? 0x01 : 0x00);
    const auto append = [&](const char* key) {
        if (!ch3_value::has(tlvData, key)) return;
        const Bytes bytes = vplatform::dataOf(tlvData[key]);
        payload.insert(payload.end(), bytes.begin(), bytes.end());
    };
    // Each part depends on the reader's firmware: 3.57 gets the timeout but not the further
    // parameters, 3.58 gets both. The order of the keys below is the order on the wire, and an
    // absent key leaves no gap.
    if (isOroPad0FirmwareSupportMoreParameterDesc(3.56f, "timeout")) append("timeoutTlvData");
    if (isOroPad0FirmwareSupportMoreParameterDesc(3.58f, "moreParameters")) {
        for (const char* key :
             {"voidOrRefundTlvData", "transactionTypeTlvData", "amountTlvData", "cardSchemeData"})
            append(key);
    }
    sendCommand(padcmd::kStartEmv, std::move(payload));
}

void EmvDevice3_WPOldProtocl_MainController::selectApplication(std::int32_t index) {
    if (!isPassedCheckingBeforeSendCommand(padcmd::kSelectApplication)) return;
    Lock lock(core_.mutex());
    // The index counts from 0 but the reader's byte from 1, as 00 means cancel: index 2 in a list
    // of 3 sends 03. Zeroing the list size first makes a second selection fail this test, so one
    // list gets one answer.
    if (index < record_.numOfApplicationList) {
        record_.numOfApplicationList = 0;
        sendCommand(padcmd::kSelectApplication, Bytes{static_cast<std::uint8_t>(index + 1)});
        return;
    }
    // Nothing was sent on this path, so the driver is put back to idle before the error goes out.
    setIdle("selectApplication:");
    raiseError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InputValueOutOfRange,
               "EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InputValueOutOfRange 06");
}

void EmvDevice3_WPOldProtocl_MainController::cancelSelectApplication() {
    if (!isPassedCheckingBeforeSendCommand(padcmd::kSelectApplication)) return;
    Lock lock(core_.mutex());
    // A selection that comes after the cancel finds a list size of 0 and is refused.
    record_.numOfApplicationList = 0;
    sendCommand(padcmd::kSelectApplication, Bytes{0x00});
}

// Starts PIN entry with the caller's bytes after the start byte. bypassPinEntry and cancelPinEntry
// use another command, kEnteringPin, and differ only in their byte, FF or FE.
void EmvDevice3_WPOldProtocl_MainController::startPinEntry(const Bytes& data) {
    if (!isPassedCheckingBeforeSendCommand(padcmd::kPinForSwipeCard)) return;
    sendCommand(padcmd::kPinForSwipeCard, oroPadHostPayload(data));
}

void EmvDevice3_WPOldProtocl_MainController::bypassPinEntry() {
    if (!isPassedCheckingBeforeSendCommand(padcmd::kEnteringPin)) return;
    sendCommand(padcmd::kEnteringPin, Bytes{0xFF});
}

void EmvDevice3_WPOldProtocl_MainController::cancelPinEntry() {
    if (!isPassedCheckingBeforeSendCommand(padcmd::kEnteringPin)) return;
    sendCommand(padcmd::kEnteringPin, Bytes{0xFE});
}

void EmvDevice3_WPOldProtocl_MainController::getEmvCardData() {
    if (!isPassedCheckingBeforeSendCommand(padcmd::kGetEmvCardData)) return;
    if (core_.channel()) core_.channel()->clearCommandHistory();
    Lock lock(core_.mutex());
    record_.currCmdBlockNum_OldProtocol = -10000;
    sendCommand(padcmd::kGetEmvCardData, oroPadHostPayload());
}

void EmvDevice3_WPOldProtocl_MainController::startSwipe() {
    if (!isPassedCheckingBeforeSendCommand(padcmd::kStartSwipe)) return;
    if (core_.channel()) core_.channel()->clearCommandHistory();
    Lock lock(core_.mutex());
    record_.currCmdBlockNum_OldProtocol = -10000;
    sendCommand(padcmd::kStartSwipe, oroPadHostPayload());
    // The flag follows the send but is still set under the lock, so a thread that takes the same
    // lock sees the command and the flag together.
    record_.isWaitingForCardInSwipeMode = true;
}

// A yes is sent as 00 and a no as 01, the reverse of the usual bool values; sendServerConnectivity
// and sendFinalConfirmResult follow the same rule.
void EmvDevice3_WPOldProtocl_MainController::sendVerifyIDResult(bool verified) {
    if (!isPassedCheckingBeforeSendCommand(padcmd::kVerifyID)) return;
    sendCommand(padcmd::kVerifyID, Bytes{static_cast<std::uint8_t>(verified ? 0x00 : 0x01)});
}

void EmvDevice3_WPOldProtocl_MainController::sendServerConnectivity(bool connected) {
    if (!isPassedCheckingBeforeSendCommand(padcmd::kServerConnectivity)) return;
    sendCommand(padcmd::kServerConnectivity, Bytes{static_cast<std::uint8_t>(connected ? 0x00 : 0x01)});
}

void EmvDevice3_WPOldProtocl_MainController::sendFinalConfirmResult(bool confirmed) {
    if (!isPassedCheckingBeforeSendCommand(padcmd::kFinalConfirm)) return;
    sendCommand(padcmd::kFinalConfirm, Bytes{static_cast<std::uint8_t>(confirmed ? 0x00 : 0x01)});
}

void EmvDevice3_WPOldProtocl_MainController::sendOnlineProcessResult(const std::string& hex) {
    if (!isPassedCheckingBeforeSendCommand(padcmd::kGetDataFromServer)) return;
    if (!checkHex(hex, true)) return;
    sendCommand(padcmd::kGetDataFromServer, ch3_hex::decode(hex));
}

void EmvDevice3_WPOldProtocl_MainController::startGetPhoneNumber() {
    if (!isPassedCheckingBeforeSendCommand(padcmd::kGetPhoneNumber)) return;
    if (core_.channel()) core_.channel()->clearCommandHistory();
    sendCommand(padcmd::kGetPhoneNumber, Bytes{});
}

// Cancels through its own command with the byte 02, while startGetPhoneNumber sends an empty
// payload.
void EmvDevice3_WPOldProtocl_MainController::cancelGetPhoneNumber() {
    if (!isPassedCheckingBeforeSendCommand(padcmd::kCancelGetPhoneNumber)) return;
    sendCommand(padcmd::kCancelGetPhoneNumber, Bytes{0x02});
}

void EmvDevice3_WPOldProtocl_MainController::forceDisconnectBTv2_OldCmdFormat() {
    // Without the gate: the link is being given up.
    sendCommand(padcmd::kForceDisconnectBT, oroPadHostPayload());
}

void EmvDevice3_WPOldProtocl_MainController::powerOnIcc() {
    if (!isPassedCheckingBeforeSendCommand(padcmd::kPowerOnIcc)) return;
    sendCommand(padcmd::kPowerOnIcc, oroPadHostPayload());
}

void EmvDevice3_WPOldProtocl_MainController::powerOffIcc() {
    if (!isPassedCheckingBeforeSendCommand(padcmd::kPowerOffIcc)) return;
    sendCommand(padcmd::kPowerOffIcc, oroPadHostPayload());
}

void EmvDevice3_WPOldProtocl_MainController::sendApduApduLength(const std::string& apdu,
                                                                std::int32_t length) {
    // The length must fit in the two bytes ahead of the APDU, high byte first: 300 goes out as 01
    // 2C. It is the caller's figure and is not derived from the text. The arguments are tested
    // before the gate here, so a bad one is reported even when the gate would refuse.
    if (length > 65535 || !vplatform::hex::isHex(apdu)) {
        raiseError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat,
                   "EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat: Invalid APDU length.");
        return;
    }
    {
        Lock lock(core_.mutex());
        record_.isSendApduWithPkcs7 = false;
    }
    if (!isPassedCheckingBeforeSendCommand(padcmd::kApduSend)) return;
    Bytes payload{static_cast<std::uint8_t>((length >> 8) & 0xFF), static_cast<std::uint8_t>(length & 0xFF)};
    ch3_hex::decodeInto(apdu, payload);
    sendCommand(padcmd::kApduSend, std::move(payload));
}

void EmvDevice3_WPOldProtocl_MainController::sendApduWithPkcs7Padding(const std::string& apdu) {
    if (!isPassedCheckingBeforeSendCommand(padcmd::kApduSend)) return;
    if (!checkHex(apdu, true)) return;
    Lock lock(core_.mutex());
    // Both APDU forms use the same command, so the record keeps which one was sent. The length
    // bytes are 00 00 in this form.
    record_.isSendApduWithPkcs7 = true;
    Bytes payload{0x00, 0x00};
    ch3_hex::decodeInto(apdu, payload);
    sendCommand(padcmd::kApduSend, std::move(payload));
}

void EmvDevice3_WPOldProtocl_MainController::readTerminalSetting(const std::string& tags) {
    if (!isPassedCheckingBeforeSendCommand(padcmd::kReadTerminalSetting)) return;
    if (core_.channel()) core_.channel()->clearCommandHistory();
    // Tested apart from checkHex so that an empty text is reported as out of range and not as a
    // format error.
    if (tags.empty()) {
        raiseError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InputValueOutOfRange, kOroPadTlvEmpty);
        return;
    }
    if (!checkHex(tags, false)) return;
    sendCommand(padcmd::kReadTerminalSetting, oroPadHostPayload(ch3_hex::decode(tags)));
}

void EmvDevice3_WPOldProtocl_MainController::updateTerminalSetting(const std::string& tlv) {
    if (!isPassedCheckingBeforeSendCommand(padcmd::kUpdateTerminalSetting)) return;
    if (core_.channel()) core_.channel()->clearCommandHistory();
    if (tlv.empty()) {
        raiseError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InputValueOutOfRange, kOroPadTlvEmpty);
        return;
    }
    // The limit is in hex digits, 240 for 120 bytes, and comes before the hex test, so an overlong
    // text gets the length error whatever it contains.
    if (tlv.size() > 240) {
        raiseError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InputValueOutOfRange,
                   "ErrorType_InvalidInput_InputValueOutOfRange: Max TLV length is 120 bytes.");
        return;
    }
    if (!checkHex(tlv, false)) return;
    sendCommand(padcmd::kUpdateTerminalSetting, oroPadHostPayload(ch3_hex::decode(tlv)));
}

void EmvDevice3_WPOldProtocl_MainController::injectSessionKey(const Value& input) {
    // The presence of data picks both the command name and the payload form, so it must be known
    // before the gate.
    const bool withData = ch3_value::has(input, "data");
    const std::string_view name = withData ? padcmd::kInjectSessionKeyWithData : padcmd::kInjectSessionKey;
    if (!isPassedCheckingBeforeSendCommand(name)) return;
    Bytes payload = oroPadHostPayload();
    if (withData) {
        // Only the value found under tag DF827D is sent, not the whole of data; when there is
        // none, the start byte goes out alone.
        if (auto tlv = CH3_UtilityController::sharedController().getTlvDataValue("DF827D", input["data"]))
            payload.insert(payload.end(), tlv->begin(), tlv->end());
    } else {
        const std::string encSK = ch3_value::text(input, "encSK");
        const std::string kcv = ch3_value::text(input, "kcv");
        // Counts the bytes that follow the length byte: the index, encSK and kcv. With 32 digits
        // of encSK and 6 of kcv it is 16 + 3 + 1 = 20, sent as hex 14.
        const auto length = static_cast<std::uint8_t>((encSK.size() / 2 + kcv.size() / 2 + 1) & 0xFF);
        const auto index = static_cast<std::uint8_t>(ch3_value::integer(input, "index") & 0xFF);
        for (const std::uint8_t b :
             {std::uint8_t{0xA8}, std::uint8_t{0x00}, std::uint8_t{0x01}, std::uint8_t{0x01}, length, index})
            payload.push_back(b);
        ch3_hex::decodeInto(encSK, payload);
        ch3_hex::decodeInto(kcv, payload);
    }
    sendCommand(name, std::move(payload));
}

void EmvDevice3_WPOldProtocl_MainController::keyExchange(const Bytes& data) {
    if (!isPassedCheckingBeforeSendCommand(padcmd::kKeyExchange)) return;
    sendCommand(padcmd::kKeyExchange, oroPadHostPayload(data));
}

void EmvDevice3_WPOldProtocl_MainController::oroPad0Ota(const std::string& hex) {
    if (!isPassedCheckingBeforeSendCommand(padcmd::kOta)) return;
    if (!checkHex(hex, true)) return;
    sendCommand(padcmd::kOta, oroPadHostPayload(ch3_hex::decode(hex)));
}

void EmvDevice3_WPOldProtocl_MainController::keyInjection(const std::string& hex) {
    if (!isPassedCheckingBeforeSendCommand(padcmd::kKeyInjection)) return;
    if (!checkHex(hex, true)) return;
    sendCommand(padcmd::kKeyInjection, ch3_hex::decode(hex));
}

void EmvDevice3_WPOldProtocl_MainController::BTv4PowerOff() {
    if (!isPassedCheckingBeforeSendCommand(padcmd::kPowerOff)) return;
    sendCommand(padcmd::kPowerOff, Bytes{});
}

// 112 gives 01 and another result 00; cancelReferProcess uses the same command with 02, so the
// three outcomes stay distinct.
void EmvDevice3_WPOldProtocl_MainController::sendReferProcessResult(std::int32_t result) {
    if (!isPassedCheckingBeforeSendCommand(padcmd::kReferral)) return;
    sendCommand(padcmd::kReferral, Bytes{static_cast<std::uint8_t>(result == 112 ? 0x01 : 0x00)});
}

void EmvDevice3_WPOldProtocl_MainController::cancelReferProcess() {
    if (!isPassedCheckingBeforeSendCommand(padcmd::kReferral)) return;
    sendCommand(padcmd::kReferral, Bytes{0x02});
}

void EmvDevice3_WPOldProtocl_MainController::sendTerminalTime(const std::string& time) {
    if (!isPassedCheckingBeforeSendCommand(padcmd::kTerminalTime)) return;
    // Twelve digits are needed because the loop below reads fixed pairs; allowing digits only also
    // keeps each subtraction of '0' within 0 to 9.
    if (time.size() != 12 ||
        !std::all_of(time.begin(), time.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        setIdle("sendTerminalTime:");
        raiseError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat,
                   "EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat");
        return;
    }
    Bytes payload;
    // Each pair becomes one plain binary byte, not BCD: "59" gives 5 * 10 + 9 = 59, which is hex
    // 3B. Six bytes result.
    for (std::size_t i = 0; i < 12; i += 2)
        payload.push_back(static_cast<std::uint8_t>((time[i] - '0') * 10 + (time[i + 1] - '0')));
    sendCommand(padcmd::kTerminalTime, std::move(payload));
}

// ---- Transfers in pieces ----------------------------------------------------------------------------------

void EmvDevice3_WPOldProtocl_MainController::sendInPieces(std::string_view name, const std::string& hex,
                                                          const char* tooLongMessage) {
    if (!isPassedCheckingBeforeSendCommand(name)) return;
    std::vector<std::string> pieces = oroPadPiecesOf(hex);
    // Checked before the record is touched, so a text that is too long leaves an earlier
    // transfer's pieces as they were. 122401 digits would need 256 pieces and are refused.
    if (pieces.size() > kOroPadMaxPieces) {
        setIdle("sendInPieces");
        raiseError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat, tooLongMessage);
        return;
    }
    // Held through the first send. The send method takes the same lock again, so the lock has to
    // be re-entrant.
    Lock lock(core_.mutex());
    record_.tempEncryptDataResult.clear();
    // The index counts from 1. encryptData and updateCAPK share this array and index, so starting
    // one replaces the pieces of the other. Only the first piece is sent from here.
    record_.currSendEncryptDataIndex = 1;
    record_.tempEncryptDataInputArray = std::move(pieces);
    if (name == padcmd::kEncryptData) {
        sendCommand_encryptData(1);
    } else {
        sendCommand_updateCAPK(1);
    }
}

void EmvDevice3_WPOldProtocl_MainController::encryptData(const std::string& hex) {
    sendInPieces(padcmd::kEncryptData, hex, "ErrorType_InvalidInput_InvalidDataFormat: Data is too long.");
}

void EmvDevice3_WPOldProtocl_MainController::updateCAPK(const Bytes& record) {
    // The bytes become hex so that both transfers use the same cutter; sendCommand_updateCAPK
    // turns each piece back into bytes.
    sendInPieces(padcmd::kUpdateCAPK, ch3_hex::encode(record),
                 "EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat: Data is too long.");
}

void EmvDevice3_WPOldProtocl_MainController::sendCommand_encryptData(std::int32_t n) {
    Lock lock(core_.mutex());
    // The piece comes from the stored index, while n is only written into the payload, so the two
    // must be moved on together. An index below 1 counts as 1; one past the last piece ends the
    // call with nothing sent.
    const auto index = static_cast<std::size_t>(std::max(record_.currSendEncryptDataIndex, 1) - 1);
    if (index >= record_.tempEncryptDataInputArray.size()) return;
    // Start byte, piece count, piece number, then the data: the second of 3 pieces begins 10 03
    // 02.
    Bytes payload{kOroPadHostStart, static_cast<std::uint8_t>(record_.tempEncryptDataInputArray.size()),
                  static_cast<std::uint8_t>(n)};
    ch3_hex::decodeInto(record_.tempEncryptDataInputArray[index], payload);
    sendCommand(padcmd::kEncryptData, std::move(payload));
}

void EmvDevice3_WPOldProtocl_MainController::sendCommand_updateCAPK(std::int32_t n) {
    Lock lock(core_.mutex());
    // Reads the same stored array and index as sendCommand_encryptData, so the index must be set
    // before this call too.
    const auto index = static_cast<std::size_t>(std::max(record_.currSendEncryptDataIndex, 1) - 1);
    if (index >= record_.tempEncryptDataInputArray.size()) return;
    Bytes payload{kOroPadHostStart, static_cast<std::uint8_t>(record_.tempEncryptDataInputArray.size()),
                  static_cast<std::uint8_t>(n)};
    ch3_hex::decodeInto(record_.tempEncryptDataInputArray[index], payload);
    sendCommand(padcmd::kUpdateCAPK, std::move(payload));
}

// ---- CAPK and EMV reports
// ----------------------------------------------------------------------------------

void EmvDevice3_WPOldProtocl_MainController::getCAPKList() {
    if (!isPassedCheckingBeforeSendCommand(padcmd::kGetCAPKList)) return;
    sendCommand(padcmd::kGetCAPKList, oroPadHostPayload());
}

// The caller's bytes follow the start byte unchanged, whereas the list requests send the start
// byte alone.
void EmvDevice3_WPOldProtocl_MainController::getCAPKDetail(const Bytes& data) {
    if (!isPassedCheckingBeforeSendCommand(padcmd::kGetCAPKDetail)) return;
    sendCommand(padcmd::kGetCAPKDetail, oroPadHostPayload(data));
}

void EmvDevice3_WPOldProtocl_MainController::findCAPKLocation(const Bytes& data) {
    if (!isPassedCheckingBeforeSendCommand(padcmd::kFindCAPKLocation)) return;
    sendCommand(padcmd::kFindCAPKLocation, oroPadHostPayload(data));
}

void EmvDevice3_WPOldProtocl_MainController::getEmvReportList() {
    if (!isPassedCheckingBeforeSendCommand(padcmd::kGetEmvReportList)) return;
    sendCommand(padcmd::kGetEmvReportList, oroPadHostPayload());
}

void EmvDevice3_WPOldProtocl_MainController::getEmvReport(const Bytes& data) {
    if (!isPassedCheckingBeforeSendCommand(padcmd::kGetEmvReport)) return;
    sendCommand(padcmd::kGetEmvReport, oroPadHostPayload(data));
}

}  // namespace draviton
