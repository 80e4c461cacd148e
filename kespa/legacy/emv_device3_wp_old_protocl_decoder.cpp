// The receive side of the old OroPad protocol: the common path every frame takes (its name, the
// session decipher, the acknowledgement, the repeat filter), the reader's acknowledgement statuses
// with the waits for results that follow them, and the answers dispatched by name. Answers without a
// handler here end as an unknown command.

#include <cstdio>

#include "kespa/channel/ch3_generic_channel_controller.h"
#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/channel/codec/ch3_value_access.h"
#include "kespa/controller/engine/emv_device3_comm_mode_controller.h"
#include "kespa/controller/engine/emv_device3_global_enum.h"
#include "kespa/controller/engine/emv_device3_keys.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/engine/emv_device3_session_token_utility.h"
#include "kespa/legacy/emv_device3_wp_old_protocl_driver.h"
#include "kespa/legacy/emv_device3_wp_old_protocl_format_protocol.h"
#include "kespa/legacy/emv_device3_wp_old_protocl_pieces.h"
#include "platform/core/log.h"

namespace draviton {

namespace {

namespace padcmd = oropad_cmd;
namespace padkey = emv3_key;

// These numbers go to the delegate and are not wire statuses. The two scales are easy to mix up:
// 0xF8 is 248 in decimal, yet a wire status of 0xF8 is reported as 246, and 0xF9 is the one
// reported as 248.
constexpr std::int32_t kOroPadSessionInvalid = 248;
constexpr std::int32_t kOroPadSessionNotInitialized = 246;
constexpr std::int32_t kOroPadBatteryLow = 34;
constexpr std::int32_t kOroPadBatteryCriticallyLow = 35;
constexpr std::int32_t kOroPadPrintSuccess = 206;
constexpr std::int32_t kOroPadPrintNoPaper = 207;
constexpr std::int32_t kOroPadPrintWrongCommand = 208;

// Tested against the resend byte of an incoming frame: 0x41 has the bit and counts as enciphered,
// 0x01 does not.
constexpr std::uint8_t kOroPadEncipheredMark = 0x40;

// What the reader sends in plain even while a session is on.
bool oroPadIsPlainInSession(std::string_view name) {
    // A name added here is let through unenciphered during a session, so the list must stay
    // limited to frames whose content may be believed without the cipher.
    return name == oropad_cmd::kAck || name == oropad_cmd::kPowerDown || name == oropad_cmd::kStartUp ||
           name == "kCmdSet_Init_0x51" || name == "kCmdSet_Init_0x53";
}

// Stored as the block number once an answer is finished. It is negative, so it cannot be mistaken
// for a block number taken from a single byte.
constexpr std::int32_t kOroPadApduDone = -10000;
constexpr std::string_view kOroPadApduReceive = "kCmdSet_APDU_Receive_0x79";

// Answers that come as numbered pieces and are joined before their handler sees them.
bool oroPadIsPieceGroup(std::string_view name) {
    namespace c = oropad_cmd;
    // A name added here is joined by decodePieces and then handed to completeAnswer, so it needs a
    // branch there as well, or its finished answer raises no event.
    for (const std::string_view member :
         {c::kRequestAdvice, c::kReversalData, c::kBatchDataCapture, c::kTransactionLog, c::kOnlineProcess,
          c::kAuthorisation, c::kFinancialTransaction, c::kFinancialConfirmation, c::kFailureMessage,
          c::kCheckCardResult, c::kSelectApplicationList, c::kEmvCardDataResult, kOroPadApduReceive})
        if (name == member) return true;
    return false;
}

// Three characters hold two digits and the terminator; 0x0A becomes "0A", so the error texts keep
// a fixed width.
std::string oroPadHex2(std::uint8_t b) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", b);
    return text;
}

// Builds the same two-key dictionary for each session error raised in this decoder, the number
// under one key and the text under the other.
vplatform::Value oroPadSessionError(std::int32_t value, const char* text) {
    return vplatform::Value{{padkey::kEmvDevice3_Wrapper_EnumValue1, value},
                            {padkey::kEmvDevice3_Wrapper_StringData1, text}};
}

}  // namespace

// The order of steps is the contract here. Refusal and decipher come before the acknowledgement,
// so a frame that fails either one is not acknowledged. The repeat filter comes after it, so a
// repeated frame is acknowledged again but not acted on twice.
void EmvDevice3_WPOldProtocl_Driver::OroPad0DecodeCommandData(std::uint8_t commandID, std::uint8_t resendByte,
                                                              const Bytes& raw) {
    const std::string name = getCmdNameByCmdID(commandID);
    std::string sentName;
    {
        // The received fields and the copy of the sent command's name are taken under one lock.
        // Later steps use the copy, so they judge the frame against the command that was in flight
        // on arrival, even if another is sent meanwhile.
        Lock lock(mutex_);
        record_.currReceivedCmdID = commandID;
        record_.currCmdResendByte = resendByte;
        record_.currReceivedCmdName = name;
        sentName = record_.currCmdName;
    }
    vplatform::log(vplatform::LogLevel::Debug, "OroPad0",
                   "Received: " + (name.empty() ? oroPadHex2(commandID) : name) + " [" +
                       std::to_string(raw.size()) + " bytes]");
    // An ID without a name stops here, before the acknowledgement, the decipher and the repeat
    // filter.
    if (name.empty()) {
        // Queued like every other event, so the delegate only ever hears from the main queue.
        ResetTimerAndResetTempData();
        raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError,
                   "EmvDevice3_GlobalEnum_ErrorType_CommError: Command not available, please update API.");
        return;
    }
    // All three conditions must hold for a refusal: no enciphered mark, a name outside the plain
    // list, and a session cipher that is on. Without a session, plain frames pass.
    if ((resendByte & kOroPadEncipheredMark) == 0 && !oroPadIsPlainInSession(name) && isSessionCipherOn()) {
        // A plain card or PIN result inside a session would bypass the cipher: refused, unacknowledged.
        raise("onOroPad0SessionError:", [](Delegate& d) {
            d.onOroPad0SessionError(oroPadSessionError(kOroPadSessionInvalid, "Invalid session (W07)"));
        });
        return;
    }
    Bytes payload = raw;
    // The session utility works on hex text, so the bytes are encoded for it and its result is
    // decoded again below. If it returns something other than an object, the raw bytes stay the
    // payload.
    const Value deciphered = session()->getDecryptCommandDict_OldFormatCStatusByteCommandDataString(
        commandID, resendByte, ch3_hex::encode(raw));
    if (deciphered.is_object()) {
        // A non-empty errorMessage ends the frame, and the whole dictionary goes to the delegate
        // unchanged. A missing commandDataString counts as empty text and gives an empty payload,
        // which the handlers must cope with.
        const std::string error = deciphered.value("errorMessage", "");
        if (!error.empty()) {
            raise("onOroPad0SessionError:",
                  [deciphered](Delegate& d) { d.onOroPad0SessionError(deciphered); });
            return;
        }
        payload = ch3_hex::decode(deciphered.value("commandDataString", ""));
    }
    // Acknowledgements are not acknowledged in turn, or the two sides would keep answering each
    // other. The reply is the command ID followed by 0x00, the same layout decodeAcknowledgement
    // reads: ID first, then status, with 0x00 meaning accepted.
    if (name != padcmd::kAck && name != padcmd::kPowerDown) {
        Lock lock(mutex_);
        record_.tempAckData = Bytes{commandID, 0x00};
        record_.isJustSendAck = true;
        GenerateAckWithDelay_NewThread(record_.tempAckData);
    }
    // This must stay below the acknowledgement: a reader that repeats a frame because it missed
    // the reply needs a new reply, while the handlers must not see the answer twice.
    if (isReceivedDuplicatedCmdCResendByte(name, resendByte)) return;
    if (name == padcmd::kAck) {
        decodeAcknowledgement(sentName, payload);
        return;
    }
    // For an answer in pieces the timer keeps running, since more frames are due; decodePieces
    // restarts or stops it as the pieces come in.
    if (!isCmdSeparatedIntoPieces(name) && name != padcmd::kPowerDown) stopTimerInAllThread();
    {
        // Cleared before dispatch, so that an acknowledgement belonging to the command just
        // answered does not count for a command that a handler sends from here on.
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
        // Set ahead of the length check, so even an acknowledgement too short to hold a status
        // counts as received.
        Lock lock(mutex_);
        record_.isReceivedAck = true;
    }
    if (payload.size() < 2) return;  // no status to act on
    // Byte 0 is the ID being acknowledged and is used just for a rejection (0xF1); byte 1 decides
    // the branch.
    const std::uint8_t status = payload[1];
    switch (status) {
        // The reader accepted the command but its battery is low. The warning is raised first,
        // then the fall-through runs the normal accepted path; ending the case here would leave
        // the command without its follow-up steps.
        case 0xF5:
            raise("onOroPad0BatteryLow:", [](Delegate& d) { d.onOroPad0BatteryLow(kOroPadBatteryLow); });
            [[fallthrough]];
        case 0x00: {
            {
                Lock lock(mutex_);
                record_.crcErrorCounter = 0;
            }
            // The timers are stopped before acceptedSteps, because that call may start a new wait
            // for the result, and stopping afterwards would cancel it.
            stopTimerInAllThread();
            acceptedSteps(sentName);
            return;
        }
        // CRC complaints are counted and the first two return quietly. The third finds the counter
        // at 3, sets it back to 0 and reports. An accepted status in between also sets it to 0, so
        // F0, F0, 00, F0 reports nothing.
        case 0xF0: {
            Lock lock(mutex_);
            if (++record_.crcErrorCounter < 3) return;
            record_.crcErrorCounter = 0;
            // The report depends on the session. With a token set, repeated CRC failures are taken
            // as a session that no longer matches; without one they are a plain communication
            // error.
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
        // Nothing is changed for these statuses: the timers keep running and decide what happens
        // next.
        case 0xF2:
        case 0xF3:
        case 0xF7:
            return;
        case 0xF4:
            stopTimerInAllThread();
            setIdle("OroPad0DecodeCommandData:");
            return;
        // Handled like 0xF4, with a battery event added. Unlike 0xF5 the command was not accepted,
        // so acceptedSteps is not run.
        case 0xF6:
            stopTimerInAllThread();
            setIdle("OroPad0DecodeCommandData:");
            raise("onOroPad0BatteryLow:",
                  [](Delegate& d) { d.onOroPad0BatteryLow(kOroPadBatteryCriticallyLow); });
            return;
        case 0xF8:
        case 0xF9: {
            // The reset runs even for a forced disconnect; just the event is held back in that
            // case, as a session error says nothing useful about a link being closed.
            ResetTimerAndResetTempData();
            if (sentName == padcmd::kForceDisconnectBT) return;
            const Value error =
                status == 0xF8 ? oroPadSessionError(kOroPadSessionNotInitialized, "Invalid session (W05-F8)")
                               : oroPadSessionError(kOroPadSessionInvalid, "Invalid session (W06-F9)");
            raise("onOroPad0SessionError:", [error](Delegate& d) { d.onOroPad0SessionError(error); });
            return;
        }
        // The status is put into the text in hex, so 0x12 shows as "(12)".
        default:
            setIdle("OroPad0DecodeCommandData:");
            raiseError(EmvDevice3_GlobalEnum_ErrorType_Unknown,
                       "EmvDevice3_GlobalEnum_ErrorType_Unknown - Unknown command status 1 (" +
                           oroPadHex2(status) + ")");
            return;
    }
}

// Runs once the reader has accepted sentName, with the timers already stopped. The first branches
// deal with commands for which acceptance is the whole result, and they return. The rest go on to
// the check below and, where an answer is due, start a wait of a length that fits the command.
void EmvDevice3_WPOldProtocl_Driver::acceptedSteps(std::string_view sentName) {
    if (sentName == padcmd::kPowerOff) {
        ResetTimerAndResetTempData();
        BTv4PowerOff();
        return;
    }
    // Acceptance is the positive result. The same event is raised with false from decodeRejected,
    // and with true from handleCheckCardResult when the reader answers code 10.
    if (sentName == padcmd::kCancelCheckCard) {
        stopTimerInAllThread();
        setIdle("OroPad0DecodeCommandData:");
        raise("onOroPad0ReturnCancelCheckCardResult:",
              [](Delegate& d) { d.onOroPad0ReturnCancelCheckCardResult(true); });
        return;
    }
    // Enable and disable share the cleanup and differ in the event alone.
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
    // No return here: control goes on to the waiting check, which decides whether a result timer
    // is still wanted.
    if (sentName == padcmd::kSelectApplication || sentName == padcmd::kCancelGetPhoneNumber) {
        stopTimerInAllThread();
        setIdle("OroPad0DecodeCommandData:");
    } else if (sentName == padcmd::kUpdateCAPK) {
        // Each acceptance sends the next block, counting from 1. With three blocks and the index
        // at 2, it becomes 3 and block 3 is sent; the next acceptance makes it 4, which is past
        // the size, and sending ends. The lock keeps the index and the array in step.
        Lock lock(mutex_);
        const std::int32_t next = ++record_.currSendEncryptDataIndex;
        if (next <= static_cast<std::int32_t>(record_.tempEncryptDataInputArray.size()))
            sendCommand_updateCAPK(next);
    }
    // The timers below are started just for a command that still owes a result; for others a wait
    // would end in a false timeout.
    if (!isWaitingResultCmdAndReceivedAck()) return;
    if (sentName == padcmd::kCheckCard) {
        // The waiting-for-card step is put on the decode loop with a 0.2 delay instead of running
        // inside this frame's handling.
        scheduleOn("performSelector_onWaitingForCard", decodeLoop(), 0.2,
                   [](EmvDevice3_WPOldProtocl_Driver& self) { self.performSelector_onWaitingForCard(); });
    } else if (sentName == padcmd::kStartSwipe) {
        // No result timer is started after the swipe command, so this code sets no limit on how
        // long the swipe may take.
        return;
    } else if (sentName == padcmd::kGetEmvCardData) {
        setIdle("OroPad0DecodeCommandData:");
    } else if (sentName == padcmd::kGetPhoneNumber) {
        // The driver goes idle first and then starts the longest wait here, 600 against the
        // default of 10, as a person has to type the number.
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

// Handles status 0xF1. A rejection is not an error for each command: for some it is the expected
// answer, for others a negative result, and for the rest it becomes an error once the resends are
// used up.
void EmvDevice3_WPOldProtocl_Driver::decodeRejected(std::uint8_t rejectedId, std::string_view sentName) {
    setIdle("OroPad0DecodeCommandData:");
    // An ID of 0 names no command, so this is reported as a communication error before sentName is
    // looked at.
    if (rejectedId == 0) {
        ResetTimerAndResetTempData();
        raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError,
                   "EmvDevice3_GlobalEnum_ErrorType_CommError - Err00");
        return;
    }
    // A reader that rejects the init command is taken to be one that speaks this old protocol. The
    // rejection therefore completes the connection: the format and product name are filled in
    // first, so they are in place when the connected callbacks run.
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
    // These two end with the idle state set above and no event.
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
    // The refusal is reported through the phone number event itself, with 222 and an empty number,
    // as there is no separate event for it here.
    if (sentName == padcmd::kCancelGetPhoneNumber) {
        stopTimerInAllThread();
        setIdle("OroPad0DecodeCommandData:");
        raise("onOroPad0ReturnPhoneNumber:phoneNumber:",
              [](Delegate& d) { d.onOroPad0ReturnPhoneNumberPhoneNumber(222, ""); });
        return;
    }
    Lock lock(mutex_);
    // With a maximum of 3, rejections at resend counts 0, 1 and 2 return here, and the one at 3 is
    // reported.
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
    // A start-up frame over Bluetooth means the reader is ready, so it is reported as a
    // connection. If both links claim one, the classic link wins. Over USB the frame is dropped;
    // in other modes it goes on and ends as an unknown command.
    if (name == padcmd::kStartUp && parts_.channel) {
        const bool classic = parts_.channel->isConnectedBTv2Device();
        const bool lowEnergy = parts_.channel->isConnectedBTv4Device();
        if (classic || lowEnergy) {
            {
                Lock lock(mutex_);
                // The command in flight is forgotten, since the reader has just started; until
                // another is sent, later acknowledgements find an empty sent name and match no
                // command.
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
        // Emptiness is tested before the first byte is read, and an empty answer counts as a
        // failure. Zero is success.
        const bool ok = !payload.empty() && payload[0] == 0;
        raise("onOroPad0ReturnPowerOffIccResult:",
              [ok](Delegate& d) { d.onOroPad0ReturnPowerOffIccResult(ok); });
        return;
    }
    if (name == padcmd::kPowerOnIccResult) {
        handlePowerOnIcc(payload);
        return;
    }
    // These names leave here for decodePieces, which calls completeAnswer when the last piece is
    // in.
    if (oroPadIsPieceGroup(name)) {
        decodePieces(name, id, payload);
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
    // Reached by names known to the command table but not handled above. The frame has already
    // been acknowledged by this point, so the reader does not learn that it was not understood.
    ResetTimerAndResetTempData();
    raiseError(EmvDevice3_GlobalEnum_ErrorType_Unknown,
               "EmvDevice3_GlobalEnum_ErrorType_Unknown - Unknown command WP1-" + oroPadHex2(id));
}

// ---- Pieces
// ------------------------------------------------------------------------------------------------

void EmvDevice3_WPOldProtocl_Driver::decodePieces(std::string_view name, std::uint8_t id,
                                                  vplatform::ByteView payload) {
    // An empty payload has no piece header to read, so it must not reach oroPadTakePiece. For an
    // APDU or EMV card data it is a failed or empty result the delegate hears of; for the others
    // the state is reset and no event is raised.
    if (payload.empty()) {
        if (name == kOroPadApduReceive) {
            handleApduAnswer({});
        } else if (name == padcmd::kEmvCardDataResult) {
            setIdle("OroPad0DecodeCommandData:");
            {
                Lock lock(mutex_);
                record_.currCmdBlockNum_OldProtocol = kOroPadApduDone;
            }
            raise("onOroPad0ReturnEmvCardDataResult:",
                  [](Delegate& d) { d.onOroPad0ReturnEmvCardDataResult(""); });
        } else {
            ResetTimerAndResetTempData();
        }
        return;
    }
    std::string answer;
    OroPadPieceStep step;
    {
        Lock lock(mutex_);
        // The block number and the joined text are the running state between frames and must
        // change together, hence one lock. The finished text is copied before the lock is
        // released, as a later frame may overwrite it.
        step = oroPadTakePiece({record_.currCmdBlockNum_OldProtocol, record_.cmdPayloadString}, id,
                               name != padcmd::kSelectApplicationList, payload);
        if (step == OroPadPieceStep::Complete) answer = record_.cmdPayloadString;
    }
    // An ignored piece leaves the timer alone, so it does not extend the wait for the right one.
    if (step == OroPadPieceStep::Ignored) return;
    if (step == OroPadPieceStep::NeedMore) {
        // Each accepted piece starts a new wait of 4.0, so the limit applies to the gap between
        // pieces and not to the whole answer.
        waitForResult(4.0);
        return;
    }
    // The timer was left running on the way in for answers in pieces, so this is where it has to
    // stop, before a handler can start another.
    stopTimerInAllThread();
    setIdle("OroPad0DecodeCommandData:");
    completeAnswer(name, std::move(answer));
}

// The joined answer is hex text. Events that carry it pass it on as it is; the branches that must
// look inside decode it to bytes first. Several names share an event, so a financial confirmation
// and a failure message both reach the delegate as batch data.
void EmvDevice3_WPOldProtocl_Driver::completeAnswer(std::string_view name, std::string answer) {
    namespace c = oropad_cmd;
    if (name == c::kReversalData) {
        raise("onOroPad0ReturnReversalData:",
              [answer](Delegate& d) { d.onOroPad0ReturnReversalData(answer); });
    } else if (name == c::kBatchDataCapture || name == c::kFinancialConfirmation ||
               name == c::kFailureMessage) {
        raise("onOroPad0ReturnBatchData:", [answer](Delegate& d) { d.onOroPad0ReturnBatchData(answer); });
    } else if (name == c::kOnlineProcess || name == c::kAuthorisation || name == c::kFinancialTransaction) {
        raise("onOroPad0RequestOnlineProcess:",
              [answer](Delegate& d) { d.onOroPad0RequestOnlineProcess(answer); });
    } else if (name == c::kCheckCardResult) {
        handleCheckCardResult(ch3_hex::decode(answer));
    } else if (name == c::kEmvCardDataResult) {
        raise("onOroPad0ReturnEmvCardDataResult:",
              [answer](Delegate& d) { d.onOroPad0ReturnEmvCardDataResult(answer); });
    } else if (name == c::kSelectApplicationList) {
        handleApplicationEntry(ch3_hex::decode(answer));
    } else if (name == kOroPadApduReceive) {
        handleApduAnswer(ch3_hex::decode(answer));
    }
    // Advice and transaction-log answers are taken and acknowledged, and raise nothing.
}

void EmvDevice3_WPOldProtocl_Driver::handleCheckCardResult(vplatform::ByteView answer) {
    if (answer.empty()) {
        ResetTimerAndResetTempData();
        raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError,
                   "EmvDevice3_GlobalEnum_ErrorType_CommError - DataLengthNotMatch 7B");
        return;
    }
    const std::uint8_t code = answer[0];
    // Indexed by the reader's code. The values are not in a straight run: code 5 gives 44 and code
    // 6 gives 43, so 38 plus the code would be wrong for both.
    static constexpr std::int32_t kOroPadCheckCardValues[] = {38, 39, 40, 41, 42, 44, 43, 45};
    // Codes 4 and 7 are the ones followed by track data, which starts after the code byte. The
    // decoded value has to be checked before success is reported.
    if (code == 4 || code == 7) {
        const std::int32_t value = kOroPadCheckCardValues[code];
        // A missing channel gives an empty result, which is then reported like a length error.
        // Past the check below the channel is therefore known to exist, and it is used again
        // without a test.
        const auto decoded =
            parts_.channel ? parts_.channel->decodeTrackDataPacketFormat(answer.subspan(1)) : std::nullopt;
        if (!decoded || ch3_value::has(*decoded, "Error")) {
            const std::string reason =
                decoded ? ch3_value::text(*decoded, "Error") : std::string("DataLengthNotMatch 7B");
            ResetTimerAndResetTempData();
            raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError,
                       "EmvDevice3_GlobalEnum_ErrorType_CommError - " + reason);
            return;
        }
        Value card = *decoded;
        // Read before the loop below erases the key, then put back in its shortened form.
        const std::string service = ch3_value::text(card, "serviceCode");
        const bool hasService = ch3_value::has(card, "serviceCode");
        for (const char* k :
             {"cardHolderName", "track1length", "track2length", "track3length", "serviceCode"})
            card.erase(k);
        // A four-character code loses its first character, so "1201" becomes "201"; other lengths
        // are kept. The key is absent from the result if the decoder gave none.
        if (hasService) card["serviceCode"] = service.size() == 4 ? service.substr(1) : service;
        setIdle("OroPad0DecodeCommandData:");
        parts_.channel->clearCommandHistory();
        raise("onOroPad0ReturnCheckCardResult:cardDataDict:", [value, card = std::move(card)](Delegate& d) {
            d.onOroPad0ReturnCheckCardResultCardDataDict(value, card);
        });
        return;
    }
    setIdle("OroPad0DecodeCommandData:");
    // The bound must match the length of the table above. Codes 0 to 3, 5 and 6 arrive here and
    // are reported with an empty card value.
    if (code < 8) {
        const std::int32_t value = kOroPadCheckCardValues[code];
        raise("onOroPad0ReturnCheckCardResult:cardDataDict:",
              [value](Delegate& d) { d.onOroPad0ReturnCheckCardResultCardDataDict(value, Value()); });
    } else if (code == 10) {
        raise("onOroPad0ReturnCancelCheckCardResult:",
              [](Delegate& d) { d.onOroPad0ReturnCancelCheckCardResult(true); });
    } else if (code == 11) {
        raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError,
                   "EmvDevice3_GlobalEnum_ErrorType_CommError - Key Error (WP-01-" + oroPadHex2(code) + ")");
    } else {
        raiseError(EmvDevice3_GlobalEnum_ErrorType_Unknown,
                   "EmvDevice3_GlobalEnum_ErrorType_Unknown - Unknown command status (WP-01-" +
                       oroPadHex2(code) + ")");
    }
}

// Collects the application list one entry per call. Byte 0 is the total, byte 1 the index, and the
// name follows. For a total of 3, index 1 empties the list, 2 and 3 each add a name, and 3 also
// raises the event, with two names.
void EmvDevice3_WPOldProtocl_Driver::handleApplicationEntry(vplatform::ByteView answer) {
    if (answer.size() < 2) {
        ResetTimerAndResetTempData();
        raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError,
                   "EmvDevice3_GlobalEnum_ErrorType_CommError - DataLengthNotMatch 07");
        return;
    }
    const std::int32_t total = answer[0];
    const std::int32_t index = answer[1];
    Lock lock(mutex_);
    // A reference into the shared record, so it may be used just while the lock above is held.
    std::int32_t& last = record_.currCmdBlockNum_OldProtocolForSelectApplication;
    // Repeats and gaps are dropped. With the last index at 2, another 2 or a 4 is ignored and 3 is
    // taken. When the stored value is zero or below, no order is enforced yet.
    if (index == last || (last > 0 && index != last + 1)) return;
    record_.numOfApplicationList = total;
    last = index;
    if (index == 1) {
        record_.selectApplicationArray.clear();
        return;
    }
    std::string appName;
    // The name ends at the first zero byte, at 40 characters or at the end of the answer,
    // whichever comes first.
    for (std::size_t i = 2; i < answer.size() && appName.size() < 40 && answer[i] != 0; ++i)
        appName.push_back(static_cast<char>(answer[i]));
    record_.selectApplicationArray.push_back(std::move(appName));
    if (total != index) {
        waitForResult(2.0);
        return;
    }
    // No index byte can equal a negative number, so the next list is accepted from its first entry
    // and not mistaken for a repeat.
    last = -7;
    setIdle("OroPad0DecodeCommandData:");
    // The list is read when the event runs, as the reader may have moved on by then.
    std::weak_ptr<EmvDevice3_WPOldProtocl_Driver> weak = weak_from_this();
    // The weak pointer keeps a queued event from prolonging the driver's life. If the driver is
    // gone, the delegate gets an empty list. The event runs later, outside this call's lock, so it
    // takes its own.
    raise("onOroPad0RequestSelectApplication:", [weak](Delegate& d) {
        Value list = Value::array();
        if (auto self = weak.lock()) {
            Lock inner(self->mutex_);
            for (const auto& a : self->record_.selectApplicationArray) list.push_back(a);
        }
        d.onOroPad0RequestSelectApplication(list);
    });
}

// A non-empty answer is a two-byte word, high byte first, then the data and one check byte. An
// empty one means the APDU failed, and it is reported through the event that fits the way the APDU
// was sent.
void EmvDevice3_WPOldProtocl_Driver::handleApduAnswer(vplatform::ByteView answer) {
    setIdle("OroPad0DecodeCommandData:");
    bool pkcs7 = false;
    {
        Lock lock(mutex_);
        pkcs7 = record_.isSendApduWithPkcs7;
    }
    std::weak_ptr<EmvDevice3_WPOldProtocl_Driver> weak = weak_from_this();
    // Each APDU event marks the answer done when it runs, so the next APDU answer is not a repeat.
    const auto markDone = [weak] {
        // Does nothing if the driver has gone by the time the event runs.
        if (auto self = weak.lock()) {
            Lock lock(self->mutex_);
            self->record_.currCmdBlockNum_OldProtocol = kOroPadApduDone;
        }
    };
    if (answer.empty()) {
        if (pkcs7) {
            raise(
                "onOroPad0ReturnApduResultWithPkcs7Padding:apdu:",
                [](Delegate& d) { d.onOroPad0ReturnApduResultWithPkcs7PaddingApdu(false, ""); }, markDone);
        } else {
            raise(
                "onOroPad0ReturnApduResult:apdu:apduLength:",
                [](Delegate& d) { d.onOroPad0ReturnApduResultApduApduLength(false, "", 0); }, markDone);
        }
        return;
    }
    // Two bytes of word and one check byte are the minimum; the subtraction of 3 further down
    // relies on this test.
    if (answer.size() < 3) {
        ResetTimerAndResetTempData();
        raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError,
                   "EmvDevice3_GlobalEnum_ErrorType_CommError - DataLengthNotMatch 79");
        return;
    }
    if (!CH3_GenericChannelController::validateSpCrc(answer)) {
        ResetTimerAndResetTempData();
        raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError,
                   "EmvDevice3_GlobalEnum_ErrorType_CommError - DataLengthNotMatch 7");
        return;
    }
    const std::int32_t word = (answer[0] << 8) | answer[1];
    // Drops the two leading bytes and the check byte: an answer of 8 bytes leaves 5 of data, which
    // is 10 hex characters.
    const std::string apdu = ch3_hex::encode(answer.subspan(2, answer.size() - 3));
    // A word whose top two bits are 1 and 0 selects the padded event even if the APDU was sent
    // without padding. That event has no length argument; the plain one passes the word on as the
    // length, so bytes 00 05 give 5.
    if ((word >= 0x8000 && word <= 0xBFFF) || pkcs7) {
        raise(
            "onOroPad0ReturnApduResultWithPkcs7Padding:apdu:",
            [apdu](Delegate& d) { d.onOroPad0ReturnApduResultWithPkcs7PaddingApdu(true, apdu); }, markDone);
        return;
    }
    raise(
        "onOroPad0ReturnApduResult:apdu:apduLength:",
        [apdu, word](Delegate& d) { d.onOroPad0ReturnApduResultApduApduLength(true, apdu, word); }, markDone);
}

// The answer is 10 bytes of KSN, a two-byte ATR length with the high byte first, then the ATR. An
// empty answer is a failed power-on, while 1 to 11 bytes is a malformed frame and an error.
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
    // This is the reader's own figure, passed on separately from the ATR text; 00 0F gives 15.
    // With exactly 12 bytes the ATR text is empty.
    const std::int32_t length = (payload[10] << 8) | payload[11];
    const std::string atr = ch3_hex::encode(payload.subspan(12));
    raise("onOroPad0ReturnPowerOnIccResult:ksn:atr:atrLength:", [ksn, atr, length](Delegate& d) {
        d.onOroPad0ReturnPowerOnIccResultKsnAtrAtrLength(true, ksn, atr, length);
    });
}

void EmvDevice3_WPOldProtocl_Driver::handleSetAmountRequest(vplatform::ByteView payload) {
    Lock lock(mutex_);
    const std::string text = ch3_hex::encode(payload);
    // The first byte is written as hex and those digits are read as decimal, so 0x01 gives 1 and
    // 0x10 gives 10, not 16. An empty payload gives 0.
    record_.setAmountCommandFormatVersion = text.size() >= 2 ? std::atoi(text.substr(0, 2).c_str()) : 0;
    // An amount set beforehand answers the reader at once, without asking the delegate. A version
    // above 0 selects the form with currency characters.
    if (!record_.presetAmountCmdData.empty()) {
        record_.isRequestSetAmountByDevice = false;
        const Bytes data = record_.setAmountCommandFormatVersion > 0
                               ? record_.presetAmountCmdDataWithCurrencyCharacters
                               : record_.presetAmountCmdData;
        // The data is copied out before the clearing and the clearing comes before the send, so a
        // preset amount is used for one request.
        record_.clearPresetAmountData();
        sendCommand(padcmd::kSetAmount, data);
    } else if (!record_.isRequestSetAmountByDevice) {
        // The flag makes the delegate hear a request once: if the reader asks again while it is
        // set, no second event is raised.
        record_.isRequestSetAmountByDevice = true;
        setIdle("OroPad0DecodeCommandData:");
        raise("onOroPad0RequestSetAmount", [](Delegate& d) { d.onOroPad0RequestSetAmount(); });
    }
    if (record_.currCmdName == padcmd::kSetAmount) performSelector_onOroPad0RequestConfirmAmount();
}

// Byte 0 is the receipt number and byte 1 tells a first print (0) from a reprint (1); larger
// values are refused as an unknown status.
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

// Byte 0 is the number of pieces, byte 1 the piece this reply is about, byte 2 its status: 0
// printed, 1 no paper, 2 wrong command.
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
    // Just the reply for the piece now in progress moves the index, so a late or repeated reply
    // does not send a piece twice. With three pieces and the index at 1, a good reply for piece 1
    // makes it 2 and sends piece 2.
    if (piece == record_.currSendPrinterSplittedDataIndex) {
        const std::int32_t next = ++record_.currSendPrinterSplittedDataIndex;
        if (status == 1) {
            stopTimerInAllThread();
            // Printing stops at the first piece without paper, and the index goes back to 1 so
            // that a new print starts from its first piece.
            record_.currSendPrinterSplittedDataIndex = 1;
            raise("onOroPad0ReturnPrintResult:",
                  [](Delegate& d) { d.onOroPad0ReturnPrintResult(kOroPadPrintNoPaper); });
        } else {
            WP0_sendCommand_sendPrintData(next);
        }
    }
    // Good replies for earlier pieces raise no event; the result is reported when the reply for
    // the last piece arrives.
    if (piece == total) {
        stopTimerInAllThread();
        raise("onOroPad0ReturnPrintResult:", [value](Delegate& d) { d.onOroPad0ReturnPrintResult(value); });
    }
}

}  // namespace draviton
