// The receive side of the old OroPad protocol: the common path every frame takes (its name, the
// session decipher, the acknowledgement, the repeat filter), the reader's acknowledgement statuses
// with the waits for results that follow them, and the answers dispatched by name. Answers without a
// handler here end as an unknown command.

#include <cstdio>

#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/controller/engine/emv_device3_comm_mode_controller.h"
#include "kespa/controller/engine/emv_device3_global_enum.h"
#include "kespa/controller/engine/emv_device3_keys.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/engine/emv_device3_session_token_utility.h"
#include "kespa/legacy/emv_device3_wp_old_protocl_driver.h"
#include "kespa/legacy/emv_device3_wp_old_protocl_format_protocol.h"
#include "platform/core/log.h"

namespace draviton {

namespace {

namespace padcmd = oropad_cmd;
namespace padkey = emv3_key;

constexpr std::int32_t kOroPadSessionInvalid = 248;
constexpr std::int32_t kOroPadSessionNotInitialized = 246;
constexpr std::int32_t kOroPadBatteryLow = 34;
constexpr std::int32_t kOroPadBatteryCriticallyLow = 35;
constexpr std::int32_t kOroPadPrintSuccess = 206;
constexpr std::int32_t kOroPadPrintNoPaper = 207;
constexpr std::int32_t kOroPadPrintWrongCommand = 208;

std::string oroPadHex2(std::uint8_t b) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", b);
    return text;
}

vplatform::Value oroPadSessionError(std::int32_t value, const char* text) {
    return vplatform::Value{{padkey::kEmvDevice3_Wrapper_EnumValue1, value},
                            {padkey::kEmvDevice3_Wrapper_StringData1, text}};
}

}  // namespace

void EmvDevice3_WPOldProtocl_Driver::OroPad0DecodeCommandData(std::uint8_t commandID, std::uint8_t resendByte,
                                                              const Bytes& raw) {
    const std::string name = getCmdNameByCmdID(commandID);
    std::string sentName;
    {
        Lock lock(mutex_);
        record_.currReceivedCmdID = commandID;
        record_.currCmdResendByte = resendByte;
        record_.currReceivedCmdName = name;
        sentName = record_.currCmdName;
    }
    vplatform::log(vplatform::LogLevel::Debug, "OroPad0",
                   "Received: " + (name.empty() ? oroPadHex2(commandID) : name) + " [" +
                       std::to_string(raw.size()) + " bytes]");
    if (name.empty()) {
        // The one report made at once, on this thread: the frame names nothing this driver knows.
        ResetTimerAndResetTempData();
        if (auto d = events_.delegate(); d && d->respondsTo("onOroPad0Error:errorMessage:"))
            d->onOroPad0ErrorErrorMessage(
                EmvDevice3_GlobalEnum_ErrorType_CommError,
                "EmvDevice3_GlobalEnum_ErrorType_CommError: Command not available, please "
                "update API.");
        return;
    }
    Bytes payload = raw;
    const Value deciphered = session()->getDecryptCommandDict_OldFormatCStatusByteCommandDataString(
        commandID, resendByte, ch3_hex::encode(raw));
    if (deciphered.is_object()) {
        const std::string error = deciphered.value("errorMessage", "");
        if (!error.empty()) {
            raise("onOroPad0SessionError:",
                  [deciphered](Delegate& d) { d.onOroPad0SessionError(deciphered); });
            return;
        }
        payload = ch3_hex::decode(deciphered.value("commandDataString", ""));
    }
    if (name != padcmd::kAck && name != padcmd::kPowerDown) {
        Lock lock(mutex_);
        record_.tempAckData = Bytes{commandID, 0x00};
        record_.isJustSendAck = true;
        GenerateAckWithDelay_NewThread(record_.tempAckData);
    }
    if (isReceivedDuplicatedCmdCResendByte(name, resendByte)) return;
    if (name == padcmd::kAck) {
        decodeAcknowledgement(sentName, payload);
        return;
    }
    if (!isCmdSeparatedIntoPieces(name) && name != padcmd::kPowerDown) stopTimerInAllThread();
    {
        Lock lock(mutex_);
        record_.isReceivedAck = false;
    }
    dispatch(name, sentName, commandID, payload);
}

// ---- Acknowledgements
// --------------------------------------------------------------------------------------

void EmvDevice3_WPOldProtocl_Driver::decodeAcknowledgement(std::string_view sentName,
                                                           vplatform::ByteView payload) {
    {
        Lock lock(mutex_);
        record_.isReceivedAck = true;
    }
    if (payload.size() < 2) return;  // no status to act on
    const std::uint8_t status = payload[1];
    switch (status) {
        case 0xF5:
            raise("onOroPad0BatteryLow:", [](Delegate& d) { d.onOroPad0BatteryLow(kOroPadBatteryLow); });
            [[fallthrough]];
        case 0x00: {
            {
                Lock lock(mutex_);
                record_.crcErrorCounter = 0;
            }
            stopTimerInAllThread();
            acceptedSteps(sentName);
            return;
        }
        case 0xF0: {
            Lock lock(mutex_);
            if (++record_.crcErrorCounter < 3) return;
            record_.crcErrorCounter = 0;
            const auto token = session()->getCurrentSessionToken("OroPad0DecodeCommandData:");
            if (token && !token->empty()) {
                raise("onOroPad0SessionError:", [](Delegate& d) {
                    d.onOroPad0SessionError(
                        oroPadSessionError(kOroPadSessionInvalid, "Invalid session (W04)"));
                });
                return;
            }
            ResetTimerAndResetTempData();
            raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError,
                       "EmvDevice3_GlobalEnum_ErrorType_CommError - CRC Error");
            return;
        }
        case 0xF1:
            decodeRejected(payload[0], sentName);
            return;
        case 0xF2:
        case 0xF3:
        case 0xF7:
            return;
        case 0xF4:
            stopTimerInAllThread();
            setIdle("OroPad0DecodeCommandData:");
            return;
        case 0xF6:
            stopTimerInAllThread();
            setIdle("OroPad0DecodeCommandData:");
            raise("onOroPad0BatteryLow:",
                  [](Delegate& d) { d.onOroPad0BatteryLow(kOroPadBatteryCriticallyLow); });
            return;
        case 0xF8:
        case 0xF9: {
            ResetTimerAndResetTempData();
            if (sentName == padcmd::kForceDisconnectBT) return;
            const Value error =
                status == 0xF8 ? oroPadSessionError(kOroPadSessionNotInitialized, "Invalid session (W05-F8)")
                               : oroPadSessionError(kOroPadSessionInvalid, "Invalid session (W06-F9)");
            raise("onOroPad0SessionError:", [error](Delegate& d) { d.onOroPad0SessionError(error); });
            return;
        }
        default:
            setIdle("OroPad0DecodeCommandData:");
            raiseError(EmvDevice3_GlobalEnum_ErrorType_Unknown,
                       "EmvDevice3_GlobalEnum_ErrorType_Unknown - Unknown command status 1 (" +
                           oroPadHex2(status) + ")");
            return;
    }
}

void EmvDevice3_WPOldProtocl_Driver::acceptedSteps(std::string_view sentName) {
    if (sentName == padcmd::kPowerOff) {
        ResetTimerAndResetTempData();
        BTv4PowerOff();
        return;
    }
    if (sentName == padcmd::kCancelCheckCard) {
        stopTimerInAllThread();
        setIdle("OroPad0DecodeCommandData:");
        raise("onOroPad0ReturnCancelCheckCardResult:",
              [](Delegate& d) { d.onOroPad0ReturnCancelCheckCardResult(true); });
        return;
    }
    if (sentName == padcmd::kEnableInputAmount || sentName == padcmd::kDisableInputAmount) {
        stopTimerInAllThread();
        setIdle("OroPad0DecodeCommandData:");
        if (sentName == padcmd::kEnableInputAmount) {
            raise("onOroPad0ReturnEnableInputAmountResult:",
                  [](Delegate& d) { d.onOroPad0ReturnEnableInputAmountResult(true); });
        } else {
            raise("onOroPad0ReturnDisableInputAmountResult:",
                  [](Delegate& d) { d.onOroPad0ReturnDisableInputAmountResult(true); });
        }
        return;
    }
    if (sentName == padcmd::kSelectApplication || sentName == padcmd::kCancelGetPhoneNumber) {
        stopTimerInAllThread();
        setIdle("OroPad0DecodeCommandData:");
    } else if (sentName == padcmd::kUpdateCAPK) {
        Lock lock(mutex_);
        const std::int32_t next = ++record_.currSendEncryptDataIndex;
        if (next <= static_cast<std::int32_t>(record_.tempEncryptDataInputArray.size()))
            sendCommand_updateCAPK(next);
    }
    if (!isWaitingResultCmdAndReceivedAck()) return;
    if (sentName == padcmd::kCheckCard) {
        scheduleOn("performSelector_onWaitingForCard", decodeLoop(), 0.2,
                   [](EmvDevice3_WPOldProtocl_Driver& self) { self.performSelector_onWaitingForCard(); });
    } else if (sentName == padcmd::kStartSwipe) {
        return;
    } else if (sentName == padcmd::kGetEmvCardData) {
        setIdle("OroPad0DecodeCommandData:");
    } else if (sentName == padcmd::kGetPhoneNumber) {
        setIdle("OroPad0DecodeCommandData:");
        waitForResult(600);
    } else if (sentName == padcmd::kPrintCommand || sentName == padcmd::kEnteringPin) {
        waitForResult(20);
    } else if (sentName == padcmd::kKeyExchange) {
        waitForResult(30);
    } else {
        waitForResult(10);
    }
}

void EmvDevice3_WPOldProtocl_Driver::decodeRejected(std::uint8_t rejectedId, std::string_view sentName) {
    setIdle("OroPad0DecodeCommandData:");
    if (rejectedId == 0) {
        ResetTimerAndResetTempData();
        raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError,
                   "EmvDevice3_GlobalEnum_ErrorType_CommError - Err00");
        return;
    }
    if (sentName == padcmd::kInit) {
        {
            Lock lock(mutex_);
            record_.unifiedDeviceInfoDict["commandFormat"] = "0";
            record_.unifiedDeviceInfoDict["productName"] = "OroPad0";
        }
        if (parts_.channel && parts_.channel->isConnectedBTv2Device())
            triggerCallback_onOroPad0BTv2Connected();
        if (parts_.channel && parts_.channel->isConnectedBTv4Device())
            triggerCallback_onOroPad0BTv4Connected();
        return;
    }
    if (sentName == padcmd::kPowerOff || sentName == padcmd::kStartEmv) return;
    if (sentName == padcmd::kSetAmount || sentName == padcmd::kForceDisconnectBT) {
        stopTimerInAllThread();
        setIdle("OroPad0DecodeCommandData:");
        return;
    }
    if (sentName == padcmd::kCancelCheckCard) {
        stopTimerInAllThread();
        setIdle("OroPad0DecodeCommandData:");
        raise("onOroPad0ReturnCancelCheckCardResult:",
              [](Delegate& d) { d.onOroPad0ReturnCancelCheckCardResult(false); });
        return;
    }
    if (sentName == padcmd::kCancelGetPhoneNumber) {
        stopTimerInAllThread();
        setIdle("OroPad0DecodeCommandData:");
        raise("onOroPad0ReturnPhoneNumber:phoneNumber:",
              [](Delegate& d) { d.onOroPad0ReturnPhoneNumberPhoneNumber(222, ""); });
        return;
    }
    Lock lock(mutex_);
    if (timer_.maxResendCount() != timer_.resentCount()) return;  // the resend timer tries again
    stopTimerInAllThread();
    setIdle("OroPad0DecodeCommandData:");
    raiseError(EmvDevice3_GlobalEnum_ErrorType_CommandNotAvailable,
               "EmvDevice3_GlobalEnum_ErrorType_CommandNotAvailable " + oroPadHex2(rejectedId));
}

// ---- Answers
// -----------------------------------------------------------------------------------------------

void EmvDevice3_WPOldProtocl_Driver::dispatch(std::string_view name, std::string_view, std::uint8_t id,
                                              vplatform::ByteView payload) {
    if (name == padcmd::kStartUp && parts_.channel) {
        const bool classic = parts_.channel->isConnectedBTv2Device();
        const bool lowEnergy = parts_.channel->isConnectedBTv4Device();
        if (classic || lowEnergy) {
            {
                Lock lock(mutex_);
                record_.currCmdName.clear();
            }
            parts_.channel->clearFoundPeripherals();
            stopTimerInAllThread();
            if (classic) {
                triggerCallback_onOroPad0BTv2Connected();
            } else {
                triggerCallback_onOroPad0BTv4Connected();
            }
            return;
        }
        if (linkMode() == EmvDevice3_CommMode_Usb) return;
    }
    if (name == padcmd::kPowerOffIccResult) {
        setIdle("OroPad0DecodeCommandData:");
        const bool ok = !payload.empty() && payload[0] == 0;
        raise("onOroPad0ReturnPowerOffIccResult:",
              [ok](Delegate& d) { d.onOroPad0ReturnPowerOffIccResult(ok); });
        return;
    }
    if (name == padcmd::kPowerOnIccResult) {
        handlePowerOnIcc(payload);
        return;
    }
    if (name == "kCmdSet_Referral_0x1D" || name == padcmd::kPowerDown) {
        setIdle("OroPad0DecodeCommandData:");
        return;
    }
    if (name == padcmd::kSetAmountRequest) {
        handleSetAmountRequest(payload);
        return;
    }
    if (name == padcmd::kAmountConfirm) {
        setIdle("OroPad0DecodeCommandData:");
        const bool ok = !payload.empty() && payload[0] == 0;
        raise("onOroPad0ReturnAmountConfirmResult:",
              [ok](Delegate& d) { d.onOroPad0ReturnAmountConfirmResult(ok); });
        return;
    }
    if (name == padcmd::kEndPrinterOperation) {
        ResetTimerAndResetTempData();
        raise("onOroPad0PrintDataEnd", [](Delegate& d) { d.onOroPad0PrintDataEnd(); });
        return;
    }
    if (name == padcmd::kRequestReceipt) {
        handleRequestReceipt(payload);
        return;
    }
    if (name == padcmd::kPrintCommandResult) {
        handlePrintPiece(payload);
        return;
    }
    ResetTimerAndResetTempData();
    raiseError(EmvDevice3_GlobalEnum_ErrorType_Unknown,
               "EmvDevice3_GlobalEnum_ErrorType_Unknown - Unknown command WP1-" + oroPadHex2(id));
}

void EmvDevice3_WPOldProtocl_Driver::handlePowerOnIcc(vplatform::ByteView payload) {
    setIdle("OroPad0DecodeCommandData:");
    if (payload.empty()) {
        raise("onOroPad0ReturnPowerOnIccResult:ksn:atr:atrLength:",
              [](Delegate& d) { d.onOroPad0ReturnPowerOnIccResultKsnAtrAtrLength(false, "", "", 0); });
        return;
    }
    if (payload.size() < 12) {
        ResetTimerAndResetTempData();
        raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError,
                   "EmvDevice3_GlobalEnum_ErrorType_CommError - DataLengthNotMatch 4");
        return;
    }
    const std::string ksn = ch3_hex::encode(payload.first(10));
    const std::int32_t length = (payload[10] << 8) | payload[11];
    const std::string atr = ch3_hex::encode(payload.subspan(12));
    raise("onOroPad0ReturnPowerOnIccResult:ksn:atr:atrLength:", [ksn, atr, length](Delegate& d) {
        d.onOroPad0ReturnPowerOnIccResultKsnAtrAtrLength(true, ksn, atr, length);
    });
}

void EmvDevice3_WPOldProtocl_Driver::handleSetAmountRequest(vplatform::ByteView payload) {
    Lock lock(mutex_);
    const std::string text = ch3_hex::encode(payload);
    record_.setAmountCommandFormatVersion = text.size() >= 2 ? std::atoi(text.substr(0, 2).c_str()) : 0;
    if (!record_.presetAmountCmdData.empty()) {
        record_.isRequestSetAmountByDevice = false;
        const Bytes data = record_.setAmountCommandFormatVersion > 0
                               ? record_.presetAmountCmdDataWithCurrencyCharacters
                               : record_.presetAmountCmdData;
        record_.clearPresetAmountData();
        sendCommand(padcmd::kSetAmount, data);
    } else if (!record_.isRequestSetAmountByDevice) {
        record_.isRequestSetAmountByDevice = true;
        setIdle("OroPad0DecodeCommandData:");
        raise("onOroPad0RequestSetAmount", [](Delegate& d) { d.onOroPad0RequestSetAmount(); });
    }
    if (record_.currCmdName == padcmd::kSetAmount) performSelector_onOroPad0RequestConfirmAmount();
}

void EmvDevice3_WPOldProtocl_Driver::handleRequestReceipt(vplatform::ByteView payload) {
    stopTimerInAllThread();
    if (payload.size() < 2) {
        raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError,
                   "EmvDevice3_GlobalEnum_ErrorType_CommError - DataLengthNotMatch 59");
        return;
    }
    const std::int32_t receipt = payload[0];
    if (payload[1] > 1) {
        raiseError(
            EmvDevice3_GlobalEnum_ErrorType_Unknown,
            "EmvDevice3_GlobalEnum_ErrorType_Unknown - Unknown command status 59-" + oroPadHex2(payload[1]));
        return;
    }
    const bool reprint = payload[1] == 1;
    raise("onOroPad0RequestPrintData:isReprint:",
          [receipt, reprint](Delegate& d) { d.onOroPad0RequestPrintDataIsReprint(receipt, reprint); });
}

void EmvDevice3_WPOldProtocl_Driver::handlePrintPiece(vplatform::ByteView payload) {
    if (payload.size() < 3) return;  // no status to act on
    const std::uint8_t total = payload[0];
    const std::uint8_t piece = payload[1];
    const std::uint8_t status = payload[2];
    if (status == 2) {
        ResetTimerAndResetTempData();
        raise("onOroPad0ReturnPrintResult:",
              [](Delegate& d) { d.onOroPad0ReturnPrintResult(kOroPadPrintWrongCommand); });
        return;
    }
    if (status > 2) {
        raiseError(
            EmvDevice3_GlobalEnum_ErrorType_Unknown,
            "EmvDevice3_GlobalEnum_ErrorType_Unknown - Unknown command status 51-" + oroPadHex2(status));
        return;
    }
    const std::int32_t value = status == 0 ? kOroPadPrintSuccess : kOroPadPrintNoPaper;
    Lock lock(mutex_);
    if (piece == record_.currSendPrinterSplittedDataIndex) {
        const std::int32_t next = ++record_.currSendPrinterSplittedDataIndex;
        if (status == 1) {
            stopTimerInAllThread();
            record_.currSendPrinterSplittedDataIndex = 1;
            raise("onOroPad0ReturnPrintResult:",
                  [](Delegate& d) { d.onOroPad0ReturnPrintResult(kOroPadPrintNoPaper); });
        } else {
            WP0_sendCommand_sendPrintData(next);
        }
    }
    if (piece == total) {
        stopTimerInAllThread();
        raise("onOroPad0ReturnPrintResult:", [value](Delegate& d) { d.onOroPad0ReturnPrintResult(value); });
    }
}

}  // namespace draviton
