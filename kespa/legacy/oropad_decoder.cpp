// The receive side of the old OroPad protocol: the common path every frame takes (its name, the
// session decipher, the acknowledgement, the repeat filter), the reader's acknowledgement statuses
// with the waits for results that follow them, and the answers dispatched by name. Answers without a
// handler here end as an unknown command.

#include <algorithm>
#include <any>
#include <cstdio>
#include <optional>

#include "kespa/channel/ch3_generic_channel_controller.h"
#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/channel/codec/ch3_tlv_codec.h"
#include "kespa/channel/codec/ch3_value_access.h"
#include "kespa/controller/commands/capk.h"
#include "kespa/controller/commands/emv_device3_amount.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/engine/emv_device3_session_token_utility.h"
#include "kespa/controller/engine/emv_device3_tag_decode_utility.h"
#include "kespa/controller/model/emv_device3_comm_mode_controller.h"
#include "kespa/controller/model/emv_device3_device_status.h"
#include "kespa/controller/model/emv_device3_global_enum.h"
#include "kespa/controller/model/emv_device3_keys.h"
#include "kespa/legacy/oropad_driver.h"
#include "kespa/legacy/oropad_format_protocol.h"
#include "platform/core/log.h"

namespace draviton {

namespace {

namespace padcmd = oropad_cmd;
namespace padkey = emv3_key;

// Session error codes, passed to the delegate under the wrapper's enum value. 248 is shared by
// several causes (W04, W06-F9 and W07), so only the text beside it tells them apart. 246 comes
// from acknowledgement status F8, and 245 from an old-style init answer that arrives while a
// session token is being requested.
constexpr std::int32_t kOroPadSessionInvalid = 248;
constexpr std::int32_t kOroPadSessionNotInitialized = 246;
constexpr std::int32_t kOroPadSessionNotSupported = 245;  // the firmware has no session mode
// 34 accompanies status F5, where the command still counts as accepted. 35 accompanies F6, where
// the command is given up.
constexpr std::int32_t kOroPadBatteryLow = 34;
constexpr std::int32_t kOroPadBatteryCriticallyLow = 35;

// What the reader sends in plain even while a session is on.
bool oroPadIsPlainInSession(std::string_view name) {
    // A name in this list passes the refusal of unmarked frames in OroPad0DecodeCommandData.
    // Adding one means that its plain form is acted on during a session.
    return name == oropad_cmd::kAck || name == oropad_cmd::kPowerDown || name == oropad_cmd::kStartUp ||
           name == "kCmdSet_Init_0x51" || name == "kCmdSet_Init_0x53";
}

// Written to currCmdBlockNum_OldProtocol once an APDU answer, or an empty card-data answer, has
// been dealt with. Being negative, it cannot equal a number read from a single byte.
constexpr std::int32_t kOroPadApduDone = -10000;
constexpr std::string_view kOroPadApduReceive = "kCmdSet_APDU_Receive_0x79";

// Answers that come as numbered pieces and are joined before their handler sees them.
bool oroPadIsPieceGroup(std::string_view name) {
    namespace c = oropad_cmd;
    // Membership sends a frame to decodePieces instead of the handlers picked by ID. A name added
    // here also needs a branch in completeAnswer, or its joined answer is taken and raises
    // nothing.
    for (const std::string_view member :
         {c::kRequestAdvice, c::kReversalData, c::kBatchDataCapture, c::kTransactionLog, c::kOnlineProcess,
          c::kAuthorisation, c::kFinancialTransaction, c::kFinancialConfirmation, c::kFailureMessage,
          c::kCheckCardResult, c::kSelectApplicationList, c::kEmvCardDataResult, kOroPadApduReceive})
        if (name == member) return true;
    return false;
}

// Two digits and the terminator fill the three bytes exactly, and small values keep their zero: 10
// becomes "0A".
std::string oroPadHex2(std::uint8_t b) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", b);
    return text;
}

// Builds the dictionary that onOroPad0SessionError receives: the code and its text under the
// wrapper keys.
vplatform::Value oroPadSessionError(std::int32_t value, const char* text) {
    return vplatform::Value{{padkey::kEmvDevice3_Wrapper_EnumValue1, value},
                            {padkey::kEmvDevice3_Wrapper_StringData1, text}};
}

}  // namespace

// The order of steps matters. The frame is recorded and named, an unmarked frame is refused if a
// session forbids it, and the rest is deciphered. Only then is it acknowledged, so a refused or
// undecipherable frame gets no acknowledgement. The repeat filter comes after that, and last the
// frame goes to decodeAcknowledgement or dispatch.
void EmvDevice3_WPOldProtocl_MainController::OroPad0DecodeCommandData(std::uint8_t commandID,
                                                                      std::uint8_t resendByte,
                                                                      const Bytes& raw) {
    // Every frame passes here: names are views into the command table, the payload is deciphered
    // straight into bytes, and nothing is copied that the answer does not keep.
    const std::string_view name = EmvDevice3_WPOldProtocl_FormatProtocol::nameOf(commandID);
    // A copy of the command this frame is matched with. The record can change once the lock is
    // released, and dispatch itself clears currCmdName on a Bluetooth start-up, while the handlers
    // go on reading this string through a view.
    std::string sentName;
    {
        Lock lock(core_.mutex());
        record_.currReceivedCmdID = commandID;
        record_.currCmdResendByte = resendByte;
        record_.currReceivedCmdName.assign(name);
        sentName = record_.currCmdName;
    }
    char line[96];
    // The precision argument bounds the print because a string_view need not end in a terminator.
    std::snprintf(line, sizeof line, "Received: %.*s [%zu bytes]", static_cast<int>(name.size()), name.data(),
                  raw.size());
    // A command ID missing from the table has no name to show, so its number is logged instead.
    if (name.empty()) std::snprintf(line, sizeof line, "Received: %02X [%zu bytes]", commandID, raw.size());
    vplatform::log(vplatform::LogLevel::Debug, "OroPad0", line);
    if (name.empty()) {
        // Queued like every other event, so the delegate only ever hears from the main queue.
        ResetTimerAndResetTempData();
        raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError,
                   "EmvDevice3_GlobalEnum_ErrorType_CommError: Command not available, please update API.");
        return;
    }
    if ((resendByte & oropad_frame::kEncipheredMark) == 0 && !oroPadIsPlainInSession(name) &&
        isSessionCipherOn()) {
        // A plain card or PIN result inside a session would bypass the cipher: refused, unacknowledged.
        raise([](Delegate& d) {
            d.onOroPad0SessionError(oroPadSessionError(kOroPadSessionInvalid, "Invalid session (W07)"));
        });
        return;
    }
    using Decipher = EmvDevice3_SessionTokenUtility::OldFormatDecipher;
    // Owns the plain bytes that payload views below. It has to live until dispatch returns, and a
    // handler that queues an event must copy what it needs.
    Bytes deciphered;
    // NotEnciphered and Ok both let the frame go on. The other outcomes become a session error and
    // end the frame here.
    const Decipher outcome = session()->decryptCommandData_OldFormat(commandID, resendByte, raw, deciphered);
    if (outcome != Decipher::NotEnciphered && outcome != Decipher::Ok) {
        raise([error = EmvDevice3_SessionTokenUtility::oldFormatDecipherError(outcome)](Delegate& d) {
            d.onOroPad0SessionError(error);
        });
        return;
    }
    const vplatform::ByteView payload = outcome == Decipher::Ok ? vplatform::ByteView(deciphered) : raw;
    // This comes before the repeat filter, so a repeated frame is acknowledged again even though
    // it is not processed again. Acknowledgements are left out, as answering them would start an
    // endless exchange. The two bytes have the layout decodeAcknowledgement reads: command ID,
    // then status 00 for accepted.
    if (name != padcmd::kAck && name != padcmd::kPowerDown) {
        Lock lock(core_.mutex());
        record_.tempAckData.assign({commandID, 0x00});
        record_.isJustSendAck = true;
        core_.GenerateAckWithDelay_NewThread(record_.tempAckData);
    }
    if (isReceivedDuplicatedCmdCResendByte(name, resendByte)) return;
    if (name == padcmd::kAck) {
        decodeAcknowledgement(sentName, payload);
        return;
    }
    // A command that comes in pieces keeps its timer here, because more frames may follow. Its own
    // handler stops the timer when the answer is complete.
    if (!isCmdSeparatedIntoPieces(name) && name != padcmd::kPowerDown) stopTimerInAllThread();
    {
        Lock lock(core_.mutex());
        // The answer itself is here, so the flag that decodeAcknowledgement set for the command is
        // taken back before any handler runs.
        record_.isReceivedAck = false;
    }
    // Both forms travel along: payload is the deciphered view, raw the bytes as they arrived. The
    // 0x51 and 0x91 handlers read raw.
    dispatch({name, sentName, commandID, payload, raw});
}

// ---- Acknowledgements
// --------------------------------------------------------------------------------------

void EmvDevice3_WPOldProtocl_MainController::decodeAcknowledgement(std::string_view sentName,
                                                                   vplatform::ByteView payload) {
    {
        Lock lock(core_.mutex());
        // Set before the status is looked at, so an acknowledgement too short to hold one still
        // counts as received, and the flag is in place when acceptedSteps asks whether a result is
        // due.
        record_.isReceivedAck = true;
    }
    if (payload.size() < 2) return;  // no status to act on
    const std::uint8_t status = payload[1];
    // Byte 0 names the command being acknowledged and byte 1 holds the status. 00 and F5 accept
    // the command, F1 rejects it, F4 and F6 end it, F8 and F9 are session failures, and F0 is
    // counted before it is reported.
    switch (status) {
        case 0xF5:
            // The battery notice is extra. The command was accepted, so control falls into the 00
            // case and the follow-up steps run as usual.
            raise([](Delegate& d) { d.onOroPad0BatteryLow(kOroPadBatteryLow); });
            [[fallthrough]];
        case 0x00: {
            {
                Lock lock(core_.mutex());
                // Acceptance clears the count, so F0 statuses separated by an accepted command do
                // not add up to the limit of three.
                record_.crcErrorCounter = 0;
            }
            stopTimerInAllThread();
            acceptedSteps(sentName);
            return;
        }
        case 0xF0: {
            Lock lock(core_.mutex());
            // The first and second F0 bring the counter to 1 and 2 and return with the timers
            // untouched. The third brings it to 3, resets it and reports the failure.
            if (++record_.crcErrorCounter < 3) return;
            record_.crcErrorCounter = 0;
            const auto token = session()->getCurrentSessionToken("OroPad0DecodeCommandData:");
            // With a session token at hand, the third failure is reported as an invalid session.
            // Without one it is reported as a CRC error.
            if (token && !token->empty()) {
                raise([](Delegate& d) {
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
            // Byte 0 goes along because decodeRejected treats ID 0 differently and prints the ID
            // in its final error.
            decodeRejected(payload[0], sentName);
            return;
        // These statuses change neither the timers nor the controller state, so whatever wait is
        // running goes on.
        case 0xF2:
        case 0xF3:
        case 0xF7:
            return;
        // The command ends here without an event: the timers stop, the state goes idle and the
        // delegate hears nothing.
        case 0xF4:
            stopTimerInAllThread();
            setIdle("OroPad0DecodeCommandData:");
            return;
        case 0xF6:
            stopTimerInAllThread();
            setIdle("OroPad0DecodeCommandData:");
            raise([](Delegate& d) { d.onOroPad0BatteryLow(kOroPadBatteryCriticallyLow); });
            return;
        case 0xF8:
        case 0xF9: {
            ResetTimerAndResetTempData();
            // After a forced disconnect, a session error is of no use to the caller, so the reset
            // is done and no event is raised.
            if (sentName == padcmd::kForceDisconnectBT) return;
            const Value error =
                status == 0xF8 ? oroPadSessionError(kOroPadSessionNotInitialized, "Invalid session (W05-F8)")
                               : oroPadSessionError(kOroPadSessionInvalid, "Invalid session (W06-F9)");
            raise([error](Delegate& d) { d.onOroPad0SessionError(error); });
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

// Runs once the reader has accepted the sent command. For power-off, cancel-check-card and the two
// input-amount commands the acknowledgement is the whole result, so they finish and return. The
// others go on to the lower part, where the name picks how long to wait for the real answer.
void EmvDevice3_WPOldProtocl_MainController::acceptedSteps(std::string_view sentName) {
    if (sentName == padcmd::kPowerOff) {
        ResetTimerAndResetTempData();
        // The reset comes first, so no timer of the power-off command is left running when the
        // link is taken down.
        BTv4PowerOff();
        return;
    }
    if (sentName == padcmd::kCancelCheckCard) {
        stopTimerInAllThread();
        setIdle("OroPad0DecodeCommandData:");
        // The acknowledgement is the result of a cancel. Its counterpart in decodeRejected raises
        // the same event with false.
        raise([](Delegate& d) { d.onOroPad0ReturnCancelCheckCardResult(true); });
        return;
    }
    if (sentName == padcmd::kEnableInputAmount || sentName == padcmd::kDisableInputAmount) {
        stopTimerInAllThread();
        setIdle("OroPad0DecodeCommandData:");
        if (sentName == padcmd::kEnableInputAmount) {
            raise([](Delegate& d) { d.onOroPad0ReturnEnableInputAmountResult(true); });
        } else {
            raise([](Delegate& d) { d.onOroPad0ReturnDisableInputAmountResult(true); });
        }
        return;
    }
    // Unlike the branches above, this one does not return. The check for an outstanding result
    // below still applies.
    if (sentName == padcmd::kSelectApplication || sentName == padcmd::kCancelGetPhoneNumber) {
        stopTimerInAllThread();
        setIdle("OroPad0DecodeCommandData:");
    } else if (sentName == padcmd::kUpdateCAPK) {
        Lock lock(core_.mutex());
        // Each accepted block sends the next one, counted from 1. With three blocks, accepting
        // block 1 gives 2 and accepting block 2 gives 3, both sent. Accepting block 3 gives 4,
        // which is past the end, so nothing is sent and the outcome arrives later as answer 0x69.
        const std::int32_t next = ++record_.currSendEncryptDataIndex;
        if (next <= static_cast<std::int32_t>(record_.tempEncryptDataInputArray.size()))
            sendCommand_updateCAPK(next);
    }
    // From here on only waits are set up. If no result is outstanding for the command, no wait is
    // started.
    if (!isWaitingResultCmdAndReceivedAck()) return;
    if (sentName == padcmd::kCheckCard) {
        // The waiting-for-card notice is delayed under a step key so that it can be withdrawn.
        // decodePieces cancels the same key when a check-card result arrives first.
        scheduleOn(kLegacyCardWaitStep, decodeLoop(), 0.2, [](EmvDevice3_WPOldProtocl_MainController& self) {
            self.performSelector_onWaitingForCard();
        });
    } else if (sentName == padcmd::kStartSwipe) {
        // No wait for a result is started after an accepted start-swipe, so no time limit is set
        // here.
        return;
    } else if (sentName == padcmd::kGetEmvCardData) {
        setIdle("OroPad0DecodeCommandData:");
    } else if (sentName == padcmd::kGetPhoneNumber) {
        setIdle("OroPad0DecodeCommandData:");
        // The longest wait of this list, sixty times the default of 10 at the end. The state is
        // already idle while it runs.
        waitForResult(600);
    } else if (sentName == padcmd::kPrintCommand || sentName == padcmd::kEnteringPin) {
        waitForResult(20);
    } else if (sentName == padcmd::kKeyExchange) {
        waitForResult(30);
    } else {
        // Any command without a branch of its own gets this wait. A new command with a slow answer
        // needs its own entry above.
        waitForResult(10);
    }
}

// Decides what a refusal means for the command that was sent. For init it is useful information,
// for some commands it ends the matter quietly, for the cancels it is a negative result, and for
// the rest it becomes an error only after the resends are used up.
void EmvDevice3_WPOldProtocl_MainController::decodeRejected(std::uint8_t rejectedId,
                                                            std::string_view sentName) {
    setIdle("OroPad0DecodeCommandData:");
    // An ID of 0 does not name a rejected command, so the per-command rules below cannot apply and
    // it is reported as a communication error.
    if (rejectedId == 0) {
        ResetTimerAndResetTempData();
        raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError,
                   "EmvDevice3_GlobalEnum_ErrorType_CommError - Err00");
        return;
    }
    // A refused init is taken as the answer to it. The device is recorded as an old-format OroPad0
    // and the connected callback is raised, so the connection goes ahead instead of failing.
    if (sentName == padcmd::kInit) {
        {
            // The block ends the lock before the connected callbacks run. The device info must be
            // written by then, as it describes the device they announce.
            Lock lock(core_.mutex());
            record_.unifiedDeviceInfoDict["commandFormat"] = "0";
            record_.unifiedDeviceInfoDict["productName"] = "OroPad0";
        }
        if (core_.channel() && core_.channel()->isConnectedBTv2Device())
            triggerCallback_onOroPad0BTv2Connected();
        if (core_.channel() && core_.channel()->isConnectedBTv4Device())
            triggerCallback_onOroPad0BTv4Connected();
        return;
    }
    // For these two the idle state set at the top is all that happens. The timers are left alone
    // and no event is raised.
    if (sentName == padcmd::kPowerOff || sentName == padcmd::kStartEmv) return;
    if (sentName == padcmd::kSetAmount || sentName == padcmd::kForceDisconnectBT) {
        stopTimerInAllThread();
        setIdle("OroPad0DecodeCommandData:");
        return;
    }
    if (sentName == padcmd::kCancelCheckCard) {
        stopTimerInAllThread();
        setIdle("OroPad0DecodeCommandData:");
        raise([](Delegate& d) { d.onOroPad0ReturnCancelCheckCardResult(false); });
        return;
    }
    if (sentName == padcmd::kCancelGetPhoneNumber) {
        stopTimerInAllThread();
        setIdle("OroPad0DecodeCommandData:");
        // 222 is also what handlePhoneNumber reports for a status it does not know. The number is
        // empty because none was entered.
        raise([](Delegate& d) { d.onOroPad0ReturnPhoneNumberPhoneNumber(222, ""); });
        return;
    }
    Lock lock(core_.mutex());
    // As long as the counts differ, the refusal stays silent. With a maximum of 2, refusals at
    // counts 0 and 1 return here, and the one at count 2 stops the timers and raises the error.
    if (core_.timer().maxResendCount() != core_.timer().resentCount())
        return;  // the resend timer tries again
    stopTimerInAllThread();
    setIdle("OroPad0DecodeCommandData:");
    raiseError(EmvDevice3_GlobalEnum_ErrorType_CommandNotAvailable,
               "EmvDevice3_GlobalEnum_ErrorType_CommandNotAvailable " + oroPadHex2(rejectedId));
}

// ---- Answers
// -----------------------------------------------------------------------------------------------

void EmvDevice3_WPOldProtocl_MainController::dispatch(const OroPadAnswer& answer) {
    // Goes from the special cases to the general ones: answers recognised by name, then joined
    // pieces, then the two switches on the ID. The views in the answer are valid only during this
    // call, so the handlers copy what their events need.
    const std::string_view name = answer.name;
    const std::uint8_t id = answer.id;
    const vplatform::ByteView payload = answer.payload;
    // Over Bluetooth a start-up frame is handled as a fresh connection, and over USB it is
    // dropped. In any other link mode, or without a channel, it goes on to the checks below.
    if (name == padcmd::kStartUp && core_.channel()) {
        // If the channel should report both kinds, classic wins, because it is tested first below.
        const bool classic = core_.channel()->isConnectedBTv2Device();
        const bool lowEnergy = core_.channel()->isConnectedBTv4Device();
        if (classic || lowEnergy) {
            {
                Lock lock(core_.mutex());
                // A reader that has just started has no command in progress. With the name
                // cleared, the next frame is not matched with a command sent before the restart.
                record_.currCmdName.clear();
            }
            core_.channel()->clearFoundPeripherals();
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
        // Success needs a first byte of 0. An empty payload counts as failure and is not read.
        const bool ok = !payload.empty() && payload[0] == 0;
        raise([ok](Delegate& d) { d.onOroPad0ReturnPowerOffIccResult(ok); });
        return;
    }
    if (name == padcmd::kPowerOnIccResult) {
        handlePowerOnIcc(payload);
        return;
    }
    if (oroPadIsPieceGroup(name)) {
        decodePieces(name, id, payload);
        return;
    }
    // These frames only return the controller to idle. No event is raised, yet returning here
    // keeps them from ending as an unknown command.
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
        raise([ok](Delegate& d) { d.onOroPad0ReturnAmountConfirmResult(ok); });
        return;
    }
    if (name == padcmd::kEndPrinterOperation) {
        ResetTimerAndResetTempData();
        raise([](Delegate& d) { d.onOroPad0PrintDataEnd(); });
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
    // Each switch returns true when it has taken the ID, even if it raised nothing. The two sets
    // of IDs do not overlap, so a new ID belongs in just one of them.
    if (dispatchCardAnswer(id, payload)) return;
    if (dispatchDeviceAnswer(answer)) return;
    ResetTimerAndResetTempData();
    raiseError(EmvDevice3_GlobalEnum_ErrorType_Unknown,
               "EmvDevice3_GlobalEnum_ErrorType_Unknown - Unknown command WP1-" + oroPadHex2(id));
}

// ---- Card, transaction, display, PIN, phone and amount answers
// --------------------------------------------------------

bool EmvDevice3_WPOldProtocl_MainController::dispatchCardAnswer(std::uint8_t id,
                                                                vplatform::ByteView payload) {
    constexpr const char* kFrom = "OroPad0DecodeCommandData:";
    // -1 stands for an empty payload. It matches none of the codes below, so a display request
    // without a byte raises no text.
    const std::int32_t byte0 = payload.empty() ? -1 : payload[0];
    switch (id) {
        case 0x32: {
            setIdle(kFrom);
            // The same frame is reported as 224 or 225, depending on how the check was started.
            // The reader's payload is not consulted.
            const bool swipeOnly = read([](const auto& r) { return r.isWaitingForCardInSwipeMode; });
            const std::int32_t mode = swipeOnly ? 224 : 225;
            raise([mode](Delegate& d) { d.onOroPad0WaitingForCard(mode); });
            return true;
        }
        case 0x35:
            setIdle(kFrom);
            raise([](Delegate& d) { d.onOroPad0WaitingForCard(EmvDevice3_GlobalEnum_CheckCardMode_Insert); });
            return true;
        case 0x0B:
            // Unlike its neighbours, this case does not go idle: the reader is now waiting for the
            // caller's answer to the PIN request.
            setState(kFrom, EmvDevice3_MainControllerState_WaitingForResponse);
            raise([](Delegate& d) { d.onOroPad0RequestPinEntry(); });
            return true;
        case 0x33:
        case 0x71:
            handlePinResult(id, payload);
            return true;
        case 0x11:
            handleTransactionResult(payload);
            return true;
        case 0x21: {
            setIdle(kFrom);
            // Codes 2 to 7 and 9 to 26 are shifted by 112, so 2 gives 114 and 26 gives 138. 27, 31
            // and 33 break the pattern with 140, 139 and 141. Any other code, such as 8, leaves 0,
            // and then the state goes idle without an event.
            std::int32_t value = 0;
            if ((byte0 >= 2 && byte0 <= 7) || (byte0 >= 9 && byte0 <= 26)) value = 112 + byte0;
            if (byte0 == 27) value = 140;
            if (byte0 == 31) value = 139;
            if (byte0 == 33) value = 141;
            if (value != 0) raise([value](Delegate& d) { d.onOroPad0RequestDisplayText(value); });
            return true;
        }
        case 0x23:
            setIdle(kFrom);
            raise([](Delegate& d) { d.onOroPad0RequestClearDisplay(); });
            return true;
        case 0x25:
            setIdle(kFrom);
            raise([](Delegate& d) { d.onOroPad0RequestFinalConfirm(); });
            return true;
        case 0x81:
            setIdle(kFrom);
            raise([](Delegate& d) { d.onOroPad0RequestTerminalTime(); });
            return true;
        case 0x0D:
            setIdle(kFrom);
            raise([](Delegate& d) { d.onOroPad0RequestCheckServerConnectivity(); });
            return true;
        case 0x87:
            setIdle(kFrom);
            raiseError(EmvDevice3_GlobalEnum_ErrorType_Unknown,
                       "EmvDevice3_GlobalEnum_ErrorType_DeviceError 87");
            return true;
        case 0x45:
            stopTimerInAllThread();
            // The callback takes no argument, so the payload is handed over as hex text through
            // the record and has to be stored before the call.
            with([&](auto& r) { r.cmdPayloadString = ch3_hex::encode(payload); });
            performSelector_onRequestVerifyID();
            return true;
        case 0x73:
            handlePhoneNumber(payload);
            return true;
        case 0x57:
            handleDeviceReturnAmount(payload);
            return true;
        default:
            return false;
    }
}

// The two IDs use different status codes for a shared set of results: 200 comes from FD under 0x33
// and from E1 under 0x71. A new status must be added to the switch of its own ID.
void EmvDevice3_WPOldProtocl_MainController::handlePinResult(std::uint8_t id, vplatform::ByteView payload) {
    setIdle("OroPad0DecodeCommandData:");
    // 0xEE appears in neither switch, so an empty payload takes the unknown-status path and shows
    // up as "-EE" in the error text.
    const std::uint8_t status = payload.empty() ? 0xEE : payload[0];
    std::optional<std::int32_t> value;
    std::string epb, ksn;
    if (id == 0x33) {
        switch (status) {
            case 0xF8:
                value = 198;
                break;
            case 0xFC:
                value = 205;
                break;
            case 0xFD:
                value = 200;
                break;
            case 0xFE:
                value = 199;
                break;
            case 0xFF:
                value = 202;
                break;
            default:
                break;
        }
    } else {
        switch (status) {
            case 0x00:
                value = 198;
                // 19 bytes are the status, 8 for the first field and 10 for the second, at offsets
                // 0, 1 and 9. A shorter answer is still reported as 198, with both strings empty.
                if (payload.size() >= 19) {
                    epb = ch3_hex::encode(payload.subspan(1, 8));
                    ksn = ch3_hex::encode(payload.subspan(9, 10));
                }
                break;
            case 0x01:
                value = 201;
                break;
            case 0x02:
                value = 204;
                break;
            case 0xE1:
                value = 200;
                break;
            case 0xE2:
                value = 204;
                break;
            case 0xE3:
                value = 199;
                break;
            case 0xE4:
                value = 203;
                break;
            default:
                break;
        }
    }
    // An unknown status raises two events: the error, then a PIN result of 199, so that a caller
    // waiting for the result is not left hanging. Status 05 under 0x71 reads "71-05" in the error.
    if (!value) {
        raiseError(EmvDevice3_GlobalEnum_ErrorType_Unknown,
                   "EmvDevice3_GlobalEnum_ErrorType_Unknown - Unknown command status " + oroPadHex2(id) +
                       "-" + oroPadHex2(status));
        value = 199;
    }
    raise([v = *value, epb, ksn](Delegate& d) { d.onOroPad0ReturnPinEntryResultEpbKsn(v, epb, ksn); });
}

void EmvDevice3_WPOldProtocl_MainController::handleTransactionResult(vplatform::ByteView payload) {
    // A table is needed because the values are no fixed offset from the codes: 8 gives 83, the
    // same as 1, while 13 gives 90 and 9 gives 91. Codes that are absent, such as 14 or 21, end as
    // an unknown result.
    static constexpr std::pair<std::uint8_t, std::int32_t> kOroPadTransactionResults[] = {
        {0, 82}, {1, 83}, {2, 84},  {3, 85},  {4, 86},  {5, 87},  {6, 88},  {7, 89},
        {8, 83}, {9, 91}, {10, 95}, {11, 96}, {12, 97}, {13, 90}, {20, 98}, {22, 99}};
    // 0xFF is not in the table, so it serves as the number shown in the error when the payload is
    // empty.
    const std::uint8_t code = payload.empty() ? 0xFF : payload[0];
    std::optional<std::int32_t> value;
    for (const auto& [c, v] : kOroPadTransactionResults)
        if (c == code) value = v;
    if (payload.empty() || !value) {
        ResetTimerAndResetTempData();
        raiseError(EmvDevice3_GlobalEnum_ErrorType_Unknown,
                   "EmvDevice3_GlobalEnum_ErrorType_Unknown - Unknown transaction result (" +
                       oroPadHex2(code) + ")");
        return;
    }
    // Only these three entries are written. Others already stored in the transaction data stay,
    // and the callback below works from the record, so the update must come first.
    with([&](auto& r) {
        Value& data = r.tempTransactionResultData;
        if (payload.size() >= 2) {
            data["IsNewEmvKernel"] = true;
            data["ReceiptData"] = "";
            const std::size_t length = payload[1];
            // Byte 1 is the length of the receipt data from byte 2 on. 00 02 12 34 gives result 82
            // with "1234". If the length runs past the end, the receipt stays empty and the result
            // is still delivered.
            if (length != 0 && payload.size() >= 2 + length)
                data["ReceiptData"] = ch3_hex::encode(payload.subspan(2, length));
        } else {
            data["IsNewEmvKernel"] = false;
            data["ReceiptData"] = "";
        }
        data["TransactionResult"] = *value;
    });
    performSelector_onReturnTransactionResult();
}

void EmvDevice3_WPOldProtocl_MainController::handlePhoneNumber(vplatform::ByteView payload) {
    // Must come before the switch, which reads the first byte.
    if (payload.empty()) {
        ResetTimerAndResetTempData();
        raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError,
                   "EmvDevice3_GlobalEnum_ErrorType_CommError - DataLengthNotMatch 73-1");
        return;
    }
    // The value for a status without a case below. It stays paired with an empty number.
    std::int32_t value = 222;
    std::string phone;
    switch (payload[0]) {
        case 0x00:
            value = 219;
            // The bytes after the status are taken as characters, not turned into hex: 00 31 32 33
            // gives 219 and "123".
            phone.assign(payload.begin() + 1, payload.end());
            break;
        case 0xE1:
            value = 220;
            break;
        case 0xE2:
            value = 221;
            break;
        case 0xE4:
            value = 223;
            break;
        default:
            break;
    }
    setIdle("OroPad0DecodeCommandData:");
    raise([value, phone](Delegate& d) { d.onOroPad0ReturnPhoneNumberPhoneNumber(value, phone); });
}

namespace {

// Twelve digits with the point before the last `exponent` of them.
std::string oroPadWithPoint(const std::string& digits, int exponent) {
    // The exponent is held between 0 and the number of digits, so the cut cannot leave the string.
    // "000000001234" with 2 is cut at 10 and gives "0000000012.34".
    const std::size_t cut =
        digits.size() - std::min<std::size_t>(static_cast<std::size_t>(std::max(exponent, 0)), digits.size());
    return digits.substr(0, cut) + "." + digits.substr(cut);
}

// The amount text with `exponent` decimals, from its digits in minor units: exact, no binary floats.
std::string oroPadFixed(const std::string& digits, int exponent) {
    // Leading zeros go first. For all zeros the search finds nothing, and the min turns that into
    // the end of the string, which leaves an empty text for the padding to fill.
    std::string trimmed = digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
    while (trimmed.size() <= static_cast<std::size_t>(exponent)) trimmed.insert(trimmed.begin(), '0');
    // The padding guarantees at least exponent + 1 digits, so the subtraction cannot wrap.
    // "000000000005" with 2 is trimmed to "5", padded to "005" and becomes "0.05". The exponent
    // must not be negative, and the caller passes only 1 to 3.
    return trimmed.substr(0, trimmed.size() - exponent) + "." + trimmed.substr(trimmed.size() - exponent);
}

}  // namespace

// Works on hex digits rather than bytes. Digit 0 is skipped, 1 to 3 are the currency code, 4 to 15
// the amount and 16 to 27 the cashback if present. 08 40 00 00 00 00 12 34 gives "840" and
// "000000001234", which with an exponent of 2 is "12.34".
void EmvDevice3_WPOldProtocl_MainController::handleDeviceReturnAmount(vplatform::ByteView payload) {
    ResetTimerAndResetTempData();
    const std::string text = ch3_hex::encode(payload);
    // 16 digits are 8 bytes, the least that holds the code and the amount. This check keeps the
    // substr calls below inside the text.
    if (text.size() < 16) {
        raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError,
                   "EmvDevice3_GlobalEnum_ErrorType_CommError - DataLengthNotMatch 57");
        return;
    }
    const std::string code = text.substr(1, 3);
    const int exponent = EmvDevice3_Amount::getNumberOfExponentByCodeString(code);
    const std::string amountDigits = text.substr(4, 12);
    // Cashback is read only when all 12 of its digits are there. A partial field counts as none.
    const std::string cashbackDigits = text.size() >= 28 ? text.substr(16, 12) : "";
    std::string amount = oroPadWithPoint(amountDigits, exponent);
    std::string cashback = cashbackDigits.empty() ? "" : oroPadWithPoint(cashbackDigits, exponent);
    // The hex text can contain letters when a half-byte is above 9. Such an amount cannot be read
    // as decimal, so it keeps its raw digits with only the point put in.
    const bool digitsOnly =
        (amountDigits + cashbackDigits).find_first_not_of("0123456789") == std::string::npos;
    if (exponent >= 1 && exponent <= 3 && digitsOnly) {
        amount = oroPadFixed(amountDigits, exponent);
        // A missing cashback is formatted from "0", so it has the same number of decimals as the
        // amount: "0.00" for an exponent of 2.
        cashback = oroPadFixed(cashbackDigits.empty() ? "0" : cashbackDigits, exponent);
    } else if (cashback.empty()) {
        cashback = "0";
    }
    // The cashback is given under two keys with the same value, so a change to one has to be made
    // to both.
    const Value result{
        {"amount", amount}, {"cashbackAmount", cashback}, {"cashback", cashback}, {"currencyCode", code}};
    raise([result](Delegate& d) { d.onOroPad0ReturnAmount(result); });
}

// ---- Device, init, key, encrypt-data and terminal-setting answers
// -----------------------------------------------------

namespace {

// Plain decimal parts without padding: 1 and 10 give "1.10". handleOldFirmwareInit formats its
// version differently, with two digits for each part.
std::string oroPadVersion(std::uint8_t major, std::uint8_t minor) {
    return std::to_string(major) + "." + std::to_string(minor);
}

}  // namespace

// Most cases hand over the deciphered payload, but 0x51 and 0x91 pass the raw bytes because their
// handlers use fixed offsets in the frame data as it arrived.
bool EmvDevice3_WPOldProtocl_MainController::dispatchDeviceAnswer(const OroPadAnswer& answer) {
    constexpr const char* kFrom = "OroPad0DecodeCommandData:";
    const std::uint8_t id = answer.id;
    const vplatform::ByteView payload = answer.payload;
    switch (id) {
        case 0x09:
            handleDeviceInfo(payload);
            return true;
        case 0x51:
            handleOldFirmwareInit(answer.raw);
            return true;
        case 0x53:
            handleSessionTokenAnswer(payload);
            return true;
        case 0x43:
            handleEncryptDataPiece(payload);
            return true;
        case 0x49:
        case 0x47: {
            // The timer is stopped from its own loop here, not directly from the thread that
            // decodes the answer.
            core_.onTimerLoop([this] { core_.stopTimer(); });
            setIdle(kFrom);
            const std::int32_t status = payload.empty() ? -1 : payload[0];
            // Read and update answers share 0, 1 and "other"; 2-4 differ.
            static constexpr std::int32_t kOroPadReadSetting[] = {211, 213, 212, 215, 212};
            // Status 2 means 212 for a read but 214 for an update, and 3 and 4 are swapped between
            // 215 and 212. The two tables therefore cannot be merged.
            static constexpr std::int32_t kOroPadUpdateSetting[] = {211, 213, 214, 212, 215};
            // Guards the table index. An empty payload gives -1 and, like statuses above 4, is
            // reported as 212.
            const bool known = status >= 0 && status <= 4;
            if (id == 0x49) {
                const std::int32_t value = known ? kOroPadReadSetting[status] : 212;
                const std::string tag = payload.size() > 1 ? ch3_hex::encode(payload.subspan(1)) : "";
                raise([value, tag](Delegate& d) {
                    d.onOroPad0ReturnReadTerminalSettingResultTagValue(value, tag);
                });
            } else {
                const std::int32_t value = known ? kOroPadUpdateSetting[status] : 212;
                raise([value](Delegate& d) { d.onOroPad0ReturnUpdateTerminalSettingResult(value); });
            }
            return true;
        }
        case 0x69: {
            stopTimerInAllThread();
            setIdle(kFrom);
            // Success is exactly one byte of 0. A longer payload counts as failure even if it
            // begins with 0.
            const bool ok = payload.size() == 1 && payload[0] == 0x00;
            raise([ok](Delegate& d) { d.onOroPad0ReturnUpdateCAPKResult(ok); });
            return true;
        }
        case 0xA1:
        case 0xA3:
            handleKeyResult(id, payload);
            return true;
        case 0x6F:
        case 0x65:
        case 0x6B:
        case 0x6D:
            handleCapkPiece(answer.name, payload);
            return true;
        case 0x67: {
            stopTimerInAllThread();
            setIdle(kFrom);
            // Converted when the event runs, as the list and detail answers are.
            raise([text = ch3_hex::encode(payload)](Delegate& d) {
                d.onOroPad0ReturnCAPKLocation(emv3_capk::CAPKUtility_findCAPKLocationString(text));
            });
            return true;
        }
        case 0x91:
            handleAnswer0x91(answer.sentName, answer.raw);
            return true;
        default:
            return false;
    }
}

// Fills one object from fixed offsets, then from optional tail fields, and stores it in the record
// in one go. Shorter answers simply leave the later fields empty.
void EmvDevice3_WPOldProtocl_MainController::handleDeviceInfo(vplatform::ByteView p) {
    const std::size_t n = p.size();
    // Offsets up to 11 are read without further checks, so at least 12 bytes are needed.
    // Everything beyond them has its own length test.
    if (n <= 11) {
        ResetTimerAndResetTempData();
        raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError,
                   "EmvDevice3_GlobalEnum_ErrorType_CommError - DataLengthNotMatch 09-1");
        return;
    }
    Value info = Value::object();
    const auto tracks = [&](bool t1, bool t2, bool t3) {
        info["isSupportedTrack1"] = t1;
        info["isSupportedTrack2"] = t2;
        info["isSupportedTrack3"] = t3;
    };
    // Only these three values set the track flags; 0x17, for instance, means tracks 2 and 3. For
    // another value the three keys are left out, not set to false.
    if (p[1] == 0x0C) tracks(true, true, false);
    if (p[1] == 0x17) tracks(false, true, true);
    if (p[1] == 0x7B) tracks(true, true, true);
    info["hardwareVersion"] = oroPadVersion(p[2], p[3]);
    info["bootloaderVersion"] = oroPadVersion(p[4], p[5]);
    const std::string main = oroPadVersion(p[6], p[7]);
    info["mainProcessorVersion"] = main;
    info["isUsbConnected"] = p[8] != 0;
    const bool charging = p[9] != 0;
    info["isCharging"] = charging;
    // Bytes 10 and 11 form a reading with the high byte first, which is scaled to volts. 40 00 is
    // 16384, and 16384 / 5 * 3.3 / 4096 * 69 / 47 gives "3.876". Dividing by 5.0 first keeps the
    // whole calculation in floating point.
    const double volts = ((p[10] << 8) | p[11]) / 5.0 * 3.3 / 4096 * 69.0 / 47.0;
    char battery[32];
    std::snprintf(battery, sizeof battery, "%.3f", volts);
    info["batteryLevel"] = battery;
    info["productID"] = n >= 14 ? ch3_hex::encode(p.subspan(12, 2)) : "";
    const std::string coprocessor = n >= 17 ? ch3_hex::encode(p.subspan(14, 3)) : "";
    info["coprocessorVersion"] = coprocessor;
    // Five length-prefixed fields; once one runs past the end, the rest are empty.
    std::string fields[5];
    // The tail starts right after the three coprocessor bytes at 14 to 16. If byte 17 is 2, the
    // first field is bytes 18 and 19 and the next length is at 20. A zero length leaves its field
    // empty and moves on by one byte.
    std::size_t at = 17;
    for (auto& field : fields) {
        if (n <= at) break;
        const std::size_t length = p[at];
        if (at + 1 + length > n) break;
        if (length != 0) field = ch3_hex::encode(p.subspan(at + 1, length));
        at += 1 + length;
    }
    info["pinKsn"] = fields[0];
    info["emvKsn"] = fields[1];
    info["trackKsn"] = fields[2];
    // The last field holds tags, whose decoded entries are merged over what was set so far. An
    // entry with the same key replaces the value read from the fixed offsets.
    if (!fields[4].empty()) {
        const Value tags =
            EmvDevice3_TagDecodeUtility::decodeDeviceInfoTlv(CH3_TlvCodec::decodeTlv(fields[4]));
        if (tags.is_object())
            for (const auto& [key, value] : tags.items()) info[key] = value;
    }
    // Set after the merge, like the keys below, so these values win over tags of the same name.
    info["firmwareVersion"] = coprocessor.empty() ? main : main + "." + coprocessor;
    for (const char* key : {"vendorID", "uid", "deviceSettingVersion", "terminalSettingVersion"})
        info[key] = "";
    // No percentage is given while charging; the key is then present with an empty text. Otherwise
    // it is worked out from the formatted voltage, not from the raw reading.
    info["batteryPercentage"] = charging ? std::string() : batteryVoltageToPercentage(battery);
    // The object is moved away here, so nothing may use info afterwards. The callback below has no
    // argument and relies on the record.
    with([&](auto& r) { r.deviceInfo = std::move(info); });
    performSelector_onReturnDeviceInfo();
}

// An old-style init answer has two meanings. During a session token request it shows that the
// firmware has no session mode, which is reported as an error. Otherwise it identifies the device,
// and the connection is announced.
void EmvDevice3_WPOldProtocl_MainController::handleOldFirmwareInit(vplatform::ByteView raw) {
    auto controller = deviceController();
    if (controller &&
        controller->isRequestingSessionTokenCallFrom(true, "isReceivedOldFirmwareCommand == YES")) {
        raise([](Delegate& d) {
            d.onOroPad0SessionError(oroPadSessionError(kOroPadSessionNotSupported,
                                                       "Current firmware do not support session mode."));
        });
        return;
    }
    std::string firmware = "0";
    // The version is in bytes 6 and 7, so 8 bytes are needed; 3 and 7 give "03.07". A shorter
    // answer keeps "0" and still counts as a connection.
    if (raw.size() >= 8) {
        char text[16];
        std::snprintf(text, sizeof text, "%02d.%02d", raw[6], raw[7]);
        firmware = text;
    }
    with([&](auto& r) {
        r.unifiedDeviceInfoDict["commandFormat"] = "0";
        r.unifiedDeviceInfoDict["productName"] = "OroPad0";
        r.unifiedDeviceInfoDict["firmwareVersion"] = firmware;
    });
    // The device info above is kept even without a channel. Only the callback needs to know the
    // kind of link.
    if (!core_.channel()) return;
    if (core_.channel()->isConnectedBTv2Device()) {
        triggerCallback_onOroPad0BTv2Connected();
    } else if (core_.channel()->isConnectedBTv4Device()) {
        triggerCallback_onOroPad0BTv4Connected();
    }
}

// Acts only when a token request is outstanding and a vendor token is set. Otherwise the answer is
// dropped without an event.
void EmvDevice3_WPOldProtocl_MainController::handleSessionTokenAnswer(vplatform::ByteView payload) {
    auto controller = deviceController();
    if (!controller ||
        !controller->isRequestingSessionTokenCallFrom(true, "isReceivedOldFirmwareCommand == YES"))
        return;
    const Value tags = CH3_TlvCodec::decodeTlv(ch3_hex::encode(payload));
    auto store = session();
    const auto vendor = store->getCurrentVendorToken("OroPad0DecodeCommandData:");
    if (!vendor || vendor->empty()) return;
    // The store keeps a firmware-mode mismatch aside rather than returning it; it is still an error.
    const auto handled = store->handleSessionTokenTlvDict_AllCmdFormat(tags);
    const Value result = handled ? *handled : store->takeTempSessionErrorDict();
    // A non-empty errorMessage is what marks failure. A result without one leads to the
    // session-initialized event.
    if (!ch3_value::text(result, "errorMessage").empty()) {
        raise([result](Delegate& d) { d.onOroPad0SessionError(result); });
        return;
    }
    raise([](Delegate& d) { d.onOroPad0SessionInitialized(); });
}

// The answer to each piece triggers the sending of the next, so the whole exchange is driven from
// here. The result is gathered as hex text in the record.
void EmvDevice3_WPOldProtocl_MainController::handleEncryptDataPiece(vplatform::ByteView p) {
    if (p.size() < 2) return;  // no piece header to act on
    const std::int32_t total = p[0];
    const std::int32_t number = p[1];
    const std::string text = ch3_hex::encode(p);
    Lock lock(core_.mutex());
    // Only the expected piece adds to the result and moves the index. A repeated one would
    // otherwise be appended twice and push the sending ahead.
    if (number == record_.currSendEncryptDataIndex) {
        const std::int32_t next = ++record_.currSendEncryptDataIndex;
        if (number == 1) {
            // Counted in hex digits: 4 for the two header bytes, then 20 for a 10-byte KSN, then
            // data from 24 on. Later pieces carry no KSN, so their data starts at 4.
            if (text.size() >= 24) record_.tempEncryptDataKsn = text.substr(4, 20);
            // The first piece assigns where later ones append, which replaces the text of an
            // earlier run.
            if (text.size() > 24) record_.tempEncryptDataResult = text.substr(24);
        } else if (text.size() > 4) {
            record_.tempEncryptDataResult += text.substr(4);
        }
        // Also called after the last piece, with an index one past the count.
        sendCommand_encryptData(next);
    }
    if (number == total) performSelector_onReturnEncryptDataResult();
}

void EmvDevice3_WPOldProtocl_MainController::handleKeyResult(std::uint8_t id, vplatform::ByteView payload) {
    stopTimerInAllThread();
    setIdle("OroPad0DecodeCommandData:");
    const auto tags = CH3_TlvCodec::convertTlvToDict(
        Value{{"tlvData", vplatform::dataValue(Bytes(payload.begin(), payload.end()))}});
    // An answer without tag DE counts as success. Only a DE that is present can turn the status to
    // false.
    const bool status =
        !ch3_value::has(tags, "DE") || emv3_status::getBoolTagValue_DF35_DE(ch3_value::text(tags, "DE"));
    // "data" is present in every result, empty when the reader sent no DF827E. "errorMessage" is
    // added only when there is text for it.
    Value result{{"data", ch3_value::has(tags, "DF827E") ? ch3_value::text(tags, "DF827E") : std::string()}};
    if (ch3_value::has(tags, "DF827F")) {
        // The message is text that was sent as hex: 46 61 becomes "Fa".
        const Bytes message = ch3_hex::decode(ch3_value::text(tags, "DF827F"));
        const std::string text(message.begin(), message.end());
        if (!text.empty()) result["errorMessage"] = text;
    }
    const Value arg{{padkey::kEmvDevice3_Wrapper_BoolStatus1, status},
                    {padkey::kEmvDevice3_Wrapper_DictData, result}};
    if (id == 0xA1) {
        raise([arg](Delegate& d) { d.onOroPad0ReturnKeyExchangeResult(arg); });
    } else {
        raise([arg](Delegate& d) { d.onOroPad0ReturnInjectSessionKeyResult(arg); });
    }
}

void EmvDevice3_WPOldProtocl_MainController::handleAnswer0x91(std::string_view sent,
                                                              vplatform::ByteView raw) {
    // Several commands share the ID; the one that was sent decides. Both read the payload as it came.
    if (sent == padcmd::kOta) {
        setIdle("OroPad0DecodeCommandData:");
        // The bytes are copied into the value because raw is a view that ends with this call,
        // while the event runs later.
        Value data = vplatform::dataValue(Bytes(raw.begin(), raw.end()));
        raise([data = std::move(data)](Delegate& d) { d.onOroPad0ReturnOtaResult(data); });
    } else if (sent == padcmd::kKeyInjection) {
        // The state goes idle, but the caller gets no event for this command.
        setIdle("OroPad0DecodeCommandData:");
    } else if (sent == padcmd::kInjectSessionKey) {
        setIdle("OroPad0DecodeCommandData:");
        // The length is tested first, as the result is at offset 5. The answer must also begin
        // with A8; anything else is reported as "Failed". The argument has the same shape as in
        // handleKeyResult, since both feed the same delegate call.
        const bool ok = raw.size() >= 6 && raw[0] == 0xA8 && raw[5] == 0x00;
        const Value arg =
            ok ? Value{{padkey::kEmvDevice3_Wrapper_BoolStatus1, true},
                       {padkey::kEmvDevice3_Wrapper_DictData, Value::object()}}
               : Value{{padkey::kEmvDevice3_Wrapper_BoolStatus1, false},
                       {padkey::kEmvDevice3_Wrapper_DictData, Value{{"errorMessage", "Failed"}}}};
        raise([arg](Delegate& d) { d.onOroPad0ReturnInjectSessionKeyResult(arg); });
    }
}

// ---- CAPK and EMV-report answers: pieces stored by number, joined once the last one is in
// ----------------------------------------------------------------------------------------------------

void EmvDevice3_WPOldProtocl_MainController::handleCapkPiece(std::string_view name,
                                                             vplatform::ByteView payload) {
    // Every piece starts the wait anew, so the limit of 5.0 applies to the gap between pieces and
    // not to the whole answer.
    waitForResult(5.0);
    // Without the two header bytes both numbers become -1000. They are equal, so the answer counts
    // as complete, the join loop does not run, and an empty text is delivered.
    const std::int32_t total = payload.size() >= 2 ? payload[0] : -1000;
    const std::int32_t number = payload.size() >= 2 ? payload[1] : -1000;
    std::string joined;
    bool missing = false;
    {
        Lock lock(core_.mutex());
        // Pieces may come in any order, so a piece 1 starts over only when the store already holds
        // one (an answer that never completed); a complete answer empties the store.
        Value& pieces = record_.tempCAPKResult;
        if (!pieces.is_object() || (number == 1 && pieces.contains("CAPKBlock_1"))) pieces = Value::object();
        if (payload.size() > 2)
            pieces["CAPKBlock_" + std::to_string(number)] = ch3_hex::encode(payload.subspan(2));
        // Joining is tried when the piece whose number equals the total arrives. With a total of 3
        // and only 1 and 3 stored, the loop finds 2 missing and the answer ends as an error.
        if (number != total) return;
        for (std::int32_t i = 1; i <= total && !missing; ++i) {
            const Value* piece = ch3_value::find(pieces, "CAPKBlock_" + std::to_string(i));
            if (piece && piece->is_string()) {
                joined += piece->get_ref<const std::string&>();
            } else {
                missing = true;
            }
        }
        // Emptied for a failed join as well, so leftovers cannot mix with the next answer.
        pieces = Value::object();
    }
    stopTimerInAllThread();
    setIdle("OroPad0DecodeCommandData:");
    // The last two characters of the command name are its ID, so the error for a name ending in
    // 0x6F reads "DataLengthNotMatch 6F".
    if (missing) {
        raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError,
                   "EmvDevice3_GlobalEnum_ErrorType_CommError - DataLengthNotMatch " +
                       std::string(name.substr(name.size() - 2)));
        return;
    }
    // The conversions run when the event does, on the main queue.
    if (name == "kCmdSet_CAPK_getCAPKList_0x6F") {
        raise([joined = std::move(joined)](Delegate& d) {
            Value keys = Value::array();
            for (const CAPK& capk : emv3_capk::CAPKUtility_getCAPKListArray(joined))
                keys.push_back(emv3_capk::toValue(capk));
            d.onOroPad0ReturnCAPKList(keys);
        });
    } else if (name == "kCmdSet_CAPK_getCAPKDetail_0x65") {
        // The detail is handed over as std::any, which is empty when the text cannot be turned
        // into a key. The receiver has to test for that.
        raise([joined = std::move(joined)](Delegate& d) {
            CAPK capk;
            d.onOroPad0ReturnCAPKDetail(
                emv3_capk::CAPKUtility_getCAPKListDetailObject(joined, capk) ? std::any(capk) : std::any());
        });
    } else if (name == "kCmdSet_CAPK_getEmvReportList_0x6B") {
        raise([joined = std::move(joined)](Delegate& d) {
            d.onOroPad0ReturnEmvReportList(emv3_capk::EmvReportUtility_getEmvReportDict(joined));
        });
    } else {
        raise([joined = std::move(joined)](Delegate& d) { d.onOroPad0ReturnEmvReport(joined); });
    }
}

// ---- Pieces
// ------------------------------------------------------------------------------------------------

void EmvDevice3_WPOldProtocl_MainController::decodePieces(std::string_view name, std::uint8_t id,
                                                          vplatform::ByteView payload) {
    // The result makes the delayed waiting-for-card notice from acceptedSteps pointless, so it is
    // withdrawn before anything else, even for an empty payload.
    if (name == padcmd::kCheckCardResult) core_.cancel(kLegacyCardWaitStep);
    // An empty frame has no piece to take. For an APDU it is a failed result and for card data an
    // empty one. For the other names the command is reset and no event is raised.
    if (payload.empty()) {
        if (name == kOroPadApduReceive) {
            handleApduAnswer({});
        } else if (name == padcmd::kEmvCardDataResult) {
            setIdle("OroPad0DecodeCommandData:");
            {
                Lock lock(core_.mutex());
                record_.currCmdBlockNum_OldProtocol = kOroPadApduDone;
            }
            raise([](Delegate& d) { d.onOroPad0ReturnEmvCardDataResult(""); });
        } else {
            ResetTimerAndResetTempData();
        }
        return;
    }
    std::string answer;
    LegacyPieceStep step;
    {
        Lock lock(core_.mutex());
        // The block number and the collected text live in the record and are updated by this call,
        // so the lock covers it. The finished text is copied out under the same lock, before
        // another frame can change it.
        step = legacyTakePiece(record_.currCmdBlockNum_OldProtocol, record_.cmdPayloadString, id,
                               pieceRulesOf(name), payload);
        if (step == LegacyPieceStep::Complete) answer = record_.cmdPayloadString;
    }
    // A piece that is not taken leaves the timers and the state as they were, so the wait for the
    // right piece goes on.
    if (step == LegacyPieceStep::Ignored) return;
    if (step == LegacyPieceStep::NeedMore) {
        // Restarted with every piece taken, so the limit applies to the gap between two pieces.
        waitForResult(4.0);
        return;
    }
    stopTimerInAllThread();
    setIdle("OroPad0DecodeCommandData:");
    completeAnswer(name, std::move(answer));
}

void EmvDevice3_WPOldProtocl_MainController::completeAnswer(std::string_view name, std::string answer) {
    namespace c = oropad_cmd;
    if (name == c::kReversalData) {
        raise([answer = std::move(answer)](Delegate& d) { d.onOroPad0ReturnReversalData(answer); });
    } else if (name == c::kBatchDataCapture || name == c::kFinancialConfirmation ||
               name == c::kFailureMessage) {
        // Copied, not moved as in the other branches, because the signature check below still
        // needs the text.
        raise([answer](Delegate& d) { d.onOroPad0ReturnBatchData(answer); });
        checkPaperSignatureRequired(answer);
    } else if (name == c::kOnlineProcess || name == c::kAuthorisation || name == c::kFinancialTransaction) {
        raise([answer = std::move(answer)](Delegate& d) { d.onOroPad0RequestOnlineProcess(answer); });
    } else if (name == c::kCheckCardResult) {
        // The decoded bytes are a temporary that lasts until this call returns. The handler gets
        // only a view and must copy what its event keeps.
        handleCheckCardResult(ch3_hex::decode(answer));
    } else if (name == c::kEmvCardDataResult) {
        raise([answer = std::move(answer)](Delegate& d) { d.onOroPad0ReturnEmvCardDataResult(answer); });
    } else if (name == c::kSelectApplicationList) {
        handleApplicationEntry(ch3_hex::decode(answer));
    } else if (name == kOroPadApduReceive) {
        handleApduAnswer(ch3_hex::decode(answer));
    }
    // Advice and transaction-log answers are taken and acknowledged, and raise nothing.
}

void EmvDevice3_WPOldProtocl_MainController::handleCheckCardResult(vplatform::ByteView answer) {
    if (answer.empty()) {
        ResetTimerAndResetTempData();
        raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError,
                   "EmvDevice3_GlobalEnum_ErrorType_CommError - DataLengthNotMatch 7B");
        return;
    }
    const std::uint8_t code = answer[0];
    // Indexed by the first byte, 0 to 7. The order is not regular: 5 gives 44 and 6 gives 43.
    static constexpr std::int32_t kOroPadCheckCardValues[] = {38, 39, 40, 41, 42, 44, 43, 45};
    // Only codes 4 and 7 carry track data, which the channel decodes from the bytes after the
    // code. They report 42 and 45.
    if (code == 4 || code == 7) {
        const std::int32_t value = kOroPadCheckCardValues[code];
        const auto decoded =
            core_.channel() ? core_.channel()->decodeTrackDataPacketFormat(answer.subspan(1)) : std::nullopt;
        // A missing channel and an undecodable packet both leave decoded empty and share one error
        // text. A packet that was decoded with an "Error" entry supplies its own reason.
        if (!decoded || ch3_value::has(*decoded, "Error")) {
            const std::string reason =
                decoded ? ch3_value::text(*decoded, "Error") : std::string("DataLengthNotMatch 7B");
            ResetTimerAndResetTempData();
            raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError,
                       "EmvDevice3_GlobalEnum_ErrorType_CommError - " + reason);
            return;
        }
        Value card = *decoded;
        // Read before the loop below removes it. It is put back afterwards in its final form.
        const std::string service = ch3_value::text(card, "serviceCode");
        const bool hasService = ch3_value::has(card, "serviceCode");
        for (const char* k :
             {"cardHolderName", "track1length", "track2length", "track3length", "serviceCode"})
            card.erase(k);
        // A four-character code loses its first character, so "0201" becomes "201". Other lengths
        // are kept as they are.
        if (hasService) card["serviceCode"] = service.size() == 4 ? service.substr(1) : service;
        setIdle("OroPad0DecodeCommandData:");
        // The channel needs no null test here: without one, decoded would have been empty and the
        // method would have returned.
        core_.channel()->clearCommandHistory();
        raise([value, card = std::move(card)](Delegate& d) {
            d.onOroPad0ReturnCheckCardResultCardDataDict(value, card);
        });
        return;
    }
    setIdle("OroPad0DecodeCommandData:");
    // The bound matches the eight table entries. The delegate gets an empty value in place of card
    // data. Codes 8, 9 and those from 12 up fall to the unknown status below.
    if (code < 8) {
        const std::int32_t value = kOroPadCheckCardValues[code];
        raise([value](Delegate& d) { d.onOroPad0ReturnCheckCardResultCardDataDict(value, Value()); });
    } else if (code == 10) {
        raise([](Delegate& d) { d.onOroPad0ReturnCancelCheckCardResult(true); });
    } else if (code == 11) {
        raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError,
                   "EmvDevice3_GlobalEnum_ErrorType_CommError - Key Error (WP-01-" + oroPadHex2(code) + ")");
    } else {
        raiseError(EmvDevice3_GlobalEnum_ErrorType_Unknown,
                   "EmvDevice3_GlobalEnum_ErrorType_Unknown - Unknown command status (WP-01-" +
                       oroPadHex2(code) + ")");
    }
}

// Collects the application names one entry at a time and raises the request after the last. The
// first two bytes are the total and the entry's own number.
void EmvDevice3_WPOldProtocl_MainController::handleApplicationEntry(vplatform::ByteView answer) {
    if (answer.size() < 2) {
        ResetTimerAndResetTempData();
        raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError,
                   "EmvDevice3_GlobalEnum_ErrorType_CommError - DataLengthNotMatch 07");
        return;
    }
    const std::int32_t total = answer[0];
    const std::int32_t index = answer[1];
    Lock lock(core_.mutex());
    std::int32_t& last = record_.currCmdBlockNum_OldProtocolForSelectApplication;
    // Drops repeats, and drops entries out of order once a list is under way. After entry 2,
    // another 2 or a 4 is ignored and 3 is taken. A last value of 0 or below lets a new list
    // begin.
    if (index == last || (last > 0 && index != last + 1)) return;
    record_.numOfApplicationList = total;
    last = index;
    // Entry 1 starts the list over and adds no name. With a total of 3, the names come from
    // entries 2 and 3.
    if (index == 1) {
        record_.selectApplicationArray.clear();
        return;
    }
    std::string appName;
    // The name starts after the two header bytes and ends at a zero byte, at the end of the data
    // or after 40 characters.
    for (std::size_t i = 2; i < answer.size() && appName.size() < 40 && answer[i] != 0; ++i)
        appName.push_back(static_cast<char>(answer[i]));
    record_.selectApplicationArray.push_back(std::move(appName));
    if (total != index) {
        waitForResult(2.0);
        return;
    }
    // A negative value cannot equal an entry number and does not count as a list under way, so the
    // next list is accepted from its first entry.
    last = -7;
    setIdle("OroPad0DecodeCommandData:");
    // The list is read when the event runs, as the reader may have moved on by then.
    std::weak_ptr<EmvDevice3_WPOldProtocl_MainController> weak = weak_from_this();
    raise([weak](Delegate& d) {
        Value list = Value::array();
        if (auto self = weak.lock()) {
            // The event runs after the lock of this call is gone, so it takes its own. If the
            // controller no longer exists, the list is empty.
            Lock inner(self->core_.mutex());
            for (const auto& a : self->record_.selectApplicationArray) list.push_back(a);
        }
        d.onOroPad0RequestSelectApplication(list);
    });
}

// A non-empty answer is a two-byte word, the APDU data and one trailing byte that belongs to the
// checksum test. The word and the PKCS7 flag of the sent command decide which of the two result
// events is raised.
void EmvDevice3_WPOldProtocl_MainController::handleApduAnswer(vplatform::ByteView answer) {
    setIdle("OroPad0DecodeCommandData:");
    bool pkcs7 = false;
    {
        Lock lock(core_.mutex());
        pkcs7 = record_.isSendApduWithPkcs7;
    }
    // The queued event holds only a weak pointer, so it does not keep the controller alive. If the
    // controller is gone, marking the answer done is skipped.
    std::weak_ptr<EmvDevice3_WPOldProtocl_MainController> weak = weak_from_this();
    // Each APDU event marks the answer done when it runs, so the next APDU answer is not a repeat.
    const auto markDone = [weak] {
        if (auto self = weak.lock()) {
            Lock lock(self->core_.mutex());
            self->record_.currCmdBlockNum_OldProtocol = kOroPadApduDone;
        }
    };
    if (answer.empty()) {
        if (pkcs7) {
            raise([](Delegate& d) { d.onOroPad0ReturnApduResultWithPkcs7PaddingApdu(false, ""); }, markDone);
        } else {
            raise([](Delegate& d) { d.onOroPad0ReturnApduResultApduApduLength(false, "", 0); }, markDone);
        }
        return;
    }
    if (answer.size() < 3) {
        ResetTimerAndResetTempData();
        raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError,
                   "EmvDevice3_GlobalEnum_ErrorType_CommError - DataLengthNotMatch 79");
        return;
    }
    // The checksum is tested over the whole answer, trailing byte included, before any field is
    // read.
    if (!CH3_GenericChannelController::validateSpCrc(answer)) {
        ResetTimerAndResetTempData();
        raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError,
                   "EmvDevice3_GlobalEnum_ErrorType_CommError - DataLengthNotMatch 7");
        return;
    }
    const std::int32_t word = (answer[0] << 8) | answer[1];
    // Leaves out the two-byte word in front and the one byte at the end. A 10-byte answer gives 7
    // bytes from offset 2.
    const std::string apdu = ch3_hex::encode(answer.subspan(2, answer.size() - 3));
    // A word from 0x8000 to 0xBFFF selects the PKCS7 event, which has no length argument.
    // Otherwise the word is passed on as the length: 00 10 gives 16. With the PKCS7 flag set, the
    // word does not matter.
    if ((word >= 0x8000 && word <= 0xBFFF) || pkcs7) {
        raise([apdu](Delegate& d) { d.onOroPad0ReturnApduResultWithPkcs7PaddingApdu(true, apdu); }, markDone);
        return;
    }
    raise([apdu, word](Delegate& d) { d.onOroPad0ReturnApduResultApduApduLength(true, apdu, word); },
          markDone);
}

void EmvDevice3_WPOldProtocl_MainController::handlePowerOnIcc(vplatform::ByteView payload) {
    setIdle("OroPad0DecodeCommandData:");
    if (payload.empty()) {
        raise([](Delegate& d) { d.onOroPad0ReturnPowerOnIccResultKsnAtrAtrLength(false, "", "", 0); });
        return;
    }
    // 10 bytes of KSN and 2 of length come before the ATR. Exactly 12 bytes pass and give an empty
    // ATR.
    if (payload.size() < 12) {
        ResetTimerAndResetTempData();
        raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError,
                   "EmvDevice3_GlobalEnum_ErrorType_CommError - DataLengthNotMatch 4");
        return;
    }
    const std::string ksn = ch3_hex::encode(payload.first(10));
    // High byte first: 00 10 is 16. The number is passed on as the reader stated it and is not
    // compared with the bytes that follow.
    const std::int32_t length = (payload[10] << 8) | payload[11];
    const std::string atr = ch3_hex::encode(payload.subspan(12));
    raise([ksn, atr, length](Delegate& d) {
        d.onOroPad0ReturnPowerOnIccResultKsnAtrAtrLength(true, ksn, atr, length);
    });
}

// If an amount was preset, it is sent at once and the delegate is not asked. Otherwise the request
// is raised. The lock is held throughout, so the preset data and the flag change together.
void EmvDevice3_WPOldProtocl_MainController::handleSetAmountRequest(vplatform::ByteView payload) {
    Lock lock(core_.mutex());
    const std::string text = ch3_hex::encode(payload);
    // The first byte is read by its hex digits as a decimal number: 0x12 gives 12, not 18. A byte
    // whose first digit is a letter gives 0.
    record_.setAmountCommandFormatVersion = text.size() >= 2 ? std::atoi(text.substr(0, 2).c_str()) : 0;
    if (!record_.presetAmountCmdData.empty()) {
        record_.isRequestSetAmountByDevice = false;
        // Copied before the preset is cleared on the next step, since the send below still needs
        // it. A version above 0 selects the form with currency characters.
        const Bytes data = record_.setAmountCommandFormatVersion > 0
                               ? record_.presetAmountCmdDataWithCurrencyCharacters
                               : record_.presetAmountCmdData;
        record_.clearPresetAmountData();
        sendCommand(padcmd::kSetAmount, data);
    } else if (!record_.isRequestSetAmountByDevice) {
        // The flag makes a repeated request from the reader raise only one event. It is cleared
        // above when a preset amount is sent.
        record_.isRequestSetAmountByDevice = true;
        setIdle("OroPad0DecodeCommandData:");
        raise([](Delegate& d) { d.onOroPad0RequestSetAmount(); });
    }
    if (record_.currCmdName == padcmd::kSetAmount) performSelector_onOroPad0RequestConfirmAmount();
}

void EmvDevice3_WPOldProtocl_MainController::handleRequestReceipt(vplatform::ByteView payload) {
    // Comes before the checks, so even a malformed request ends the running wait.
    stopTimerInAllThread();
    if (payload.size() < 2) {
        raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError,
                   "EmvDevice3_GlobalEnum_ErrorType_CommError - DataLengthNotMatch 59");
        return;
    }
    const std::int32_t receipt = payload[0];
    // Only 0 and 1 are valid here. 02 01 asks for receipt 2 as a reprint.
    if (payload[1] > 1) {
        raiseError(
            EmvDevice3_GlobalEnum_ErrorType_Unknown,
            "EmvDevice3_GlobalEnum_ErrorType_Unknown - Unknown command status 59-" + oroPadHex2(payload[1]));
        return;
    }
    const bool reprint = payload[1] == 1;
    raise([receipt, reprint](Delegate& d) { d.onOroPad0RequestPrintDataIsReprint(receipt, reprint); });
}

// The reader's result for one piece of print data leads to the sending of the next. The bytes are
// the total, the piece number and the status: 0 for printed, 1 for no paper or an open cover, 2
// for a wrong command.
void EmvDevice3_WPOldProtocl_MainController::handlePrintPiece(vplatform::ByteView payload) {
    if (payload.size() < 3) return;  // no status to act on
    const std::uint8_t total = payload[0];
    const std::uint8_t piece = payload[1];
    const std::uint8_t status = payload[2];
    if (status == 2) {
        ResetTimerAndResetTempData();
        raise([](Delegate& d) {
            d.onOroPad0ReturnPrintResult(EmvDevice3_GlobalEnum_PrintResult_WrongPrinterCommand);
        });
        return;
    }
    if (status > 2) {
        raiseError(
            EmvDevice3_GlobalEnum_ErrorType_Unknown,
            "EmvDevice3_GlobalEnum_ErrorType_Unknown - Unknown command status 51-" + oroPadHex2(status));
        return;
    }
    const std::int32_t value = status == 0 ? EmvDevice3_GlobalEnum_PrintResult_Success
                                           : EmvDevice3_GlobalEnum_PrintResult_NoPaperOrCoverOpened;
    Lock lock(core_.mutex());
    // Only the answer to the piece now being sent moves the index. A repeated answer does not
    // match and sends nothing.
    if (piece == record_.currSendPrinterSplittedDataIndex) {
        const std::int32_t next = ++record_.currSendPrinterSplittedDataIndex;
        if (status == 1) {
            stopTimerInAllThread();
            // Back to the first piece, so a later attempt prints the data from the start.
            record_.currSendPrinterSplittedDataIndex = 1;
            raise([](Delegate& d) {
                d.onOroPad0ReturnPrintResult(EmvDevice3_GlobalEnum_PrintResult_NoPaperOrCoverOpened);
            });
        } else {
            // When piece 1 of 3 succeeds the index becomes 2, and that piece goes out.
            WP0_sendCommand_sendPrintData(next);
        }
    }
    // The overall result is taken from the status of the last piece. Earlier successes raise no
    // event.
    if (piece == total) {
        stopTimerInAllThread();
        raise([value](Delegate& d) { d.onOroPad0ReturnPrintResult(value); });
    }
}

}  // namespace draviton
