// Two dialogues the controller only carries: the firmware update, which an app's update controller
// drives (its commands go out, the reader's answers go straight back to it), and the receipt print
// session, which the reader drives (it asks for each receipt and then for each 512-byte piece).

#include <string>
#include <utility>
#include <vector>

#include "kespa/channel/ch3_channel_types.h"
#include "kespa/channel/ch3_generic_channel_controller.h"
#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/controller/commands/emv_device3_command_support.h"
#include "kespa/controller/commands/emv_device3_print_answers.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/model/emv_device3_format_protocol.h"
#include "kespa/controller/model/emv_device3_keys.h"
#include "kespa/controller/model/emv_device3_ota_controller.h"
#include "kespa/controller/operations/emv_device3_operation_steps.h"
#include "kespa/controller/printer/emv_device3_printer_utility.h"

namespace draviton {
namespace {

using namespace emv3_commands;
using vplatform::Bytes;
using vplatform::Value;

// Carries firmware update commands out to the reader and sends receipts to it in numbered pieces.
// An update request is sorted by the keys it holds: a device information request, data for the
// legacy OroPad controller, or a generic command whose data and resend budget are written to the
// shared command record before the block is generated. A print session starts by noting its
// settings in that record. Print data is then cut up and stored there, and the first piece is
// sent. The printer helpers at the end return command text to their caller.
constexpr const char* kOtaSendEncFirmware = "kOtaAction_FirmwareCmd_SendEncFirmware";
// Stored as the resend count in place of whatever count the request names.
constexpr std::int32_t kOtaPinnedSends = 5;
constexpr double kOtaPinnedWaitSeconds = 2.0;
// With at most 256 pieces, one receipt can hold up to 131072 bytes on the current protocol.
constexpr std::int32_t kPrintPieceBytes = 512;
// Piece indexes travel in one byte, the receipt count in one byte, the time-out as four decimal digits.
constexpr std::size_t kPrintMaxPieces = 256;
// The largest count that survives the single byte printByteHex writes for DF19.
constexpr std::int32_t kPrintMaxReceipts = 255;
// The largest value that fits the four digits of DF62.
constexpr std::int32_t kPrintMaxTimeout = 9999;

// Gives one byte as hex text for appendTlv. Higher bits are masked off, so 256 would come out as
// 0; the receipt and piece limits are checked beforehand to keep callers within 0 to 255.
std::string printByteHex(std::int64_t value) {
    std::string out;
    ch3_hex::appendByte(out, static_cast<std::uint8_t>(value & 0xFF));
    return out;
}

}  // namespace

// ---- Firmware update relay ------------------------------------------------------------------------------

void EmvDevice3_MainController::sendOTACommand(const Value& request) {
    // The keys are tried in a fixed order and the first match wins, so a request with both
    // function and otaData_EmvDevice asks for device information and sends no update data. A
    // request with none of the three keys does nothing.
    if (ch3_value::has(request, "function")) {
        // The type and DOL go into the record first because getDeviceInfo_Internal takes no
        // arguments.
        record_->setOutCmdValue(emv3_key::kEmvDevice3_outCmdDictionaryKey_getDeviceInfoType,
                                emv3_key::getDeviceInfoType_getDeviceInfo_OTA);
        record_->setOutCmdValue(emv3_key::kEmvDevice3_outCmdDictionaryKey_getDeviceInfoDOL,
                                ch3_value::text(request, "getDeviceInfoDOL"));
        getDeviceInfo_Internal();
        return;
    }
    if (ch3_value::has(request, "otaData_WP0")) {
        // Without an OroPad controller the data is dropped and nothing is reported from here.
        if (auto legacy = oroPad()) legacy->oroPad0Ota(ch3_value::text(request, "otaData_WP0"));
        return;
    }
    if (ch3_value::has(request, "otaData_EmvDevice")) OTA_Generic_Internal(request);
}

// An update command goes out with the resend budget its request names (or, for the encrypted firmware
// on the tablets that need it, a fixed one); a request without its data sends nothing.
bool emv3_steps::OTA_Generic_Internal::flow(Host& h, const Value& request) {
    constexpr EmvDevice3_Op op = EmvDevice3_Op::OTA_Generic_Internal;
    const EmvDevice3_CommandRow& command = emv3_row::HostCmd_OTA_GenericCmd_0x8300;
    // Admission comes before routing, and routing before the data is looked at. A false result
    // from either ends the step without a new command block.
    if (!h.admit(op, command, request)) return false;
    if (!h.routeByCore(op, request)) return false;
    const Value* payload = ch3_value::find(request, "otaData_EmvDevice");
    if (!payload) {
        // The command was admitted above but will not be sent, so the admission has to be given
        // back here; otherwise it would stay held for a command that never goes out.
        h.releaseAdmission();
        return false;
    }
    Bytes data;
    // Binary data is taken byte for byte, while a string is read as hex digits and decoded.
    if (payload->is_binary()) {
        data.assign(payload->get_binary().begin(), payload->get_binary().end());
    } else if (payload->is_string()) {
        data = ch3_hex::decode(payload->get<std::string>());
    }
    // Clearing has to come before the block below that fills outCmdDictionary, or it could wipe
    // the new command's entries.
    h.clearTempCommandDataAndDictionary();
    // Both conditions must hold: the action is the encrypted firmware one, and the device is one
    // of the two tablet pairings. Other actions on those tablets use the budget in the request.
    const bool pinned = ch3_value::text(request, "otaAction") == kOtaSendEncFirmware &&
                        (h.is501ToshibaAndIpadPro() || h.is503ToshibaAndIpadPro());
    h.cmdTempData()->with([&](EmvDevice3_CmdTempData::Fields& f) {
        auto& out = f.outCmdDictionary;
        out[ch3_key::apiCommandID] = std::string(command.code);
        out[emv3_key::apiCommandName] = std::string(command.name);
        out[ch3_key::apiCommandData] = Value::binary(std::move(data));
        // Each update command carries its own budget: none is inherited from the one before.
        out.erase(emv3_key::kEmvDevice3_outCmdDictionaryKey_OTA_resendCount);
        out.erase(emv3_key::kEmvDevice3_outCmdDictionaryKey_OTA_resendTimeout);
        // The fixed budget is written and the lambda returns, so otaData_resendCount and
        // otaData_resendTimeout in the request are ignored in this case.
        if (pinned) {
            out[emv3_key::kEmvDevice3_outCmdDictionaryKey_OTA_resendCount] = kOtaPinnedSends;
            out[emv3_key::kEmvDevice3_outCmdDictionaryKey_OTA_resendTimeout] = kOtaPinnedWaitSeconds;
            return;
        }
        // Count and wait are independent: a request may name one, both or neither, and a missing
        // one stays erased from the dictionary.
        if (const Value* count = ch3_value::find(request, "otaData_resendCount"))
            out[emv3_key::kEmvDevice3_outCmdDictionaryKey_OTA_resendCount] = *count;
        if (const Value* wait = ch3_value::find(request, "otaData_resendTimeout"))
            out[emv3_key::kEmvDevice3_outCmdDictionaryKey_OTA_resendTimeout] = *wait;
    });
    // This call takes no arguments, so the command ID, name, data and budget must already be in
    // the record.
    h.generateCommandBlock();
    return true;
}

void EmvDevice3_MainController::OTA_Generic_Internal(const Value& request) {
    run(EmvDevice3_Op::OTA_Generic_Internal, request);
}

void EmvDevice3_MainController::OTAController_updateConnectionStatus(const std::string& status) {
    // The status string is wrapped in an object under the key status, and the relay held by the
    // record passes it on.
    record_->otaRelay().updateConnectionStatus(Value{{"status", status}});
}

// ---- Print session ----------------------------------------------------------------------------------------

void EmvDevice3_MainController::startPrintingPrintNextDataTimeout(std::int32_t numOfData,
                                                                  std::int32_t printNextDataTimeout) {
    // The wrapper keys have no meaning of their own: here they carry the receipt count and the
    // time-out, while in sendPrintData_Internal the same two carry the piece index and the last
    // index.
    startPrinting_Internal(Value{{emv3_key::kEmvDevice3_Wrapper_IntValue1, numOfData},
                                 {emv3_key::kEmvDevice3_Wrapper_IntValue2, printNextDataTimeout}});
}

// The print session is noted before the routing, on every core.
emv3_steps::Refusal emv3_steps::startPrinting_Internal::check(Host& h, const Value& input) {
    const std::int64_t receipts = ch3_value::integer(input, emv3_key::kEmvDevice3_Wrapper_IntValue1);
    const std::int64_t timeout = ch3_value::integer(input, emv3_key::kEmvDevice3_Wrapper_IntValue2);
    // Zero receipts are accepted, as is a zero time-out below; negative values are refused.
    if (receipts < 0 || receipts > kPrintMaxReceipts)
        return EmvDevice3_InputError{EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InputValueOutOfRange,
                                     "Invalid numOfData"};
    if (timeout < 0 || timeout > kPrintMaxTimeout)
        return EmvDevice3_InputError{EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InputValueOutOfRange,
                                     "Invalid reprintOrPrintNextTimeout"};
    // This is written after both range checks, so refused input leaves an earlier session's
    // settings as they were. The isCalledStartPrinting entry is what isPrintingMode reads.
    h.cmdTempData()->with([&](EmvDevice3_CmdTempData::Fields& f) {
        f.printModeDict = Value{
            {"numOfData", receipts}, {"isCalledStartPrinting", true}, {"printNextDataTimeout", timeout}};
    });
    return std::nullopt;
}

emv3_steps::Payload emv3_steps::startPrinting_Internal::encode(Host&, const Value& input) {
    Bytes payload;
    appendTlv(payload, "DF19",
              printByteHex(ch3_value::integer(input, emv3_key::kEmvDevice3_Wrapper_IntValue1)));
    // The width of 4 keeps the field at a fixed size, so a time-out of 60 is sent with the digits
    // 0060.
    appendTlvBytes(payload, "DF62",
                   decimalAsHex(ch3_value::integer(input, emv3_key::kEmvDevice3_Wrapper_IntValue2), 4));
    return {std::move(payload), std::nullopt};
}

void EmvDevice3_MainController::startPrinting_Internal(const Value& input) {
    run(EmvDevice3_Op::startPrinting_Internal, input);
}

void EmvDevice3_MainController::sendPrintData(const Bytes& data) {
    // Empty data sends nothing and raises no error. It also keeps the code below from taking the
    // front of an empty list.
    if (data.empty()) return;
    if (getApiCoreFormat() == EmvDevice3_ApiCoreFormat_OroPad0) {
        // An old OroPad reader takes the whole receipt: its driver cuts it into the pieces of its own
        // protocol and sends each as the reader accepts the one before. Only the first 512 bytes would
        // print a cut receipt, as that reader never asks for the rest.
        sendPrintData_Internal(Value{{emv3_key::kEmvDevice3_Wrapper_NSDataData, Value::binary(data)},
                                     {emv3_key::kEmvDevice3_Wrapper_IntValue1, 0},
                                     {emv3_key::kEmvDevice3_Wrapper_IntValue2, 0}});
        return;
    }
    // A receipt of 1300 bytes becomes three pieces of 512, 512 and 276 bytes, and the last index
    // is then 2.
    std::vector<Bytes> pieces =
        CH3_GenericChannelController::splitNSDataIntoXbyteArraySplitSize(data, kPrintPieceBytes);
    // Piece 256 has index 255, the highest one byte can hold. The check comes before the record is
    // changed, so an oversized receipt does not replace pieces stored earlier.
    if (pieces.size() > kPrintMaxPieces) {
        TriggerCallback_onErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InputValueOutOfRange,
                                            "Invalid print data length");
        return;
    }
    Value stored = Value::array();
    for (auto& piece : pieces) stored.push_back(Value::binary(std::move(piece)));
    // The last index and a copy of the first piece are both taken here because stored is moved
    // into the record next and must not be read afterwards.
    const auto last = static_cast<std::int64_t>(stored.size()) - 1;
    Value first = stored.front();
    // The whole list is stored before the first piece is sent, so the later pieces are in place
    // when the reader asks for them.
    record_->with([&](EmvDevice3_CmdTempData::Fields& f) {
        f.printerCommandDataDict[emv3_print::kPiecesKey] = std::move(stored);
    });
    sendPrintData_Internal(Value{{emv3_key::kEmvDevice3_Wrapper_NSDataData, std::move(first)},
                                 {emv3_key::kEmvDevice3_Wrapper_IntValue1, 0},
                                 {emv3_key::kEmvDevice3_Wrapper_IntValue2, last}});
}

namespace {

// Copies the bytes out of the wrapped input, for both the OroPad route and the current protocol's
// DF1C item.
Bytes printPiece(const Value& input) {
    const auto piece = ch3_value::data(input, emv3_key::kEmvDevice3_Wrapper_NSDataData);
    return Bytes(piece.begin(), piece.end());
}

}  // namespace

void emv3_steps::sendPrintData_Internal::toOroPad(Pad& l, Host&, const Value& input) {
    // Only the bytes are handed over. The two index values in the input are not used on this
    // route.
    l.WP0_sendPrintData(Value::binary(printPiece(input)));
}

emv3_steps::Payload emv3_steps::sendPrintData_Internal::encode(Host&, const Value& input) {
    Bytes payload;
    // DF8222 is the index of this piece and DF8223 the index of the last one, both counted from 0.
    // The first of three pieces carries 00 and 02, and a receipt of one piece carries 00 and 00.
    appendTlv(payload, "DF8222",
              printByteHex(ch3_value::integer(input, emv3_key::kEmvDevice3_Wrapper_IntValue1)));
    appendTlv(payload, "DF8223",
              printByteHex(ch3_value::integer(input, emv3_key::kEmvDevice3_Wrapper_IntValue2)));
    appendTlvBytes(payload, "DF1C", printPiece(input));
    return {std::move(payload), std::nullopt};
}

void EmvDevice3_MainController::sendPrintData_Internal(const Value& input) {
    run(EmvDevice3_Op::sendPrintData_Internal, input);
}

bool EmvDevice3_MainController::isPrintingMode() const {
    // The answer comes from the session dictionary that the startPrinting_Internal check fills and
    // clearPrintModeDict empties, not from whether print data is stored.
    return record_->read([](const EmvDevice3_CmdTempData::Fields& f) {
        return ch3_value::flag(f.printModeDict, "isCalledStartPrinting");
    });
}

void EmvDevice3_MainController::clearPrintModeDict() {
    // The receipt count and time-out go together with the session mark. Stored print pieces are
    // kept in another dictionary and are not touched here.
    record_->with([](EmvDevice3_CmdTempData::Fields& f) { f.printModeDict = Value::object(); });
}

// ---- Printer commands -----------------------------------------------------------------------------------

std::string EmvDevice3_MainController::getBarcodeCommand(const Value& input) {
    // The command is returned to the caller and not sent. The lambda turns an error from the
    // utility into the controller's own error callback, so a failure is reported there.
    return EmvDevice3_PrinterUtility::sharedInstance().getBarcodeCommand_SimplyPrint(
        input, [this](std::int32_t type, const std::string& message) {
            TriggerCallback_onErrorErrorMessage(type, message);
        });
}

std::string EmvDevice3_MainController::getImageCommand(const std::any& image) {
    // Shares the error reporting of getImageCommandThreshold and differs from it in the fixed
    // default threshold.
    return getImageCommandThreshold(image, EmvDevice3_PrinterUtility::kDefaultThreshold);
}

std::string EmvDevice3_MainController::getImageCommandThreshold(const std::any& image, int threshold) {
    return EmvDevice3_PrinterUtility::sharedInstance().getBWImageCommand_SimplyPrintThreshold(
        image, threshold, [this](std::int32_t type, const std::string& message) {
            TriggerCallback_onErrorErrorMessage(type, message);
        });
}

std::string EmvDevice3_MainController::getUnicodeCommand(std::string_view text) {
    // Unlike the barcode and image helpers, this one passes no error handler to the utility.
    return EmvDevice3_PrinterUtility::sharedInstance().getUnicodeCommand_SimplyPrint(text);
}

}  // namespace draviton
