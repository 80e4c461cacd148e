// The OroSwipe old-protocol driver's response decoder: naming the received frame, acknowledging it,
// the filters for unexpected and repeated frames, the reader's acknowledgements, the numbered-block
// transfer, and every answer's handler with the event it leads to.

#include <algorithm>
#include <any>
#include <cstdio>
#include <stdexcept>

#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/channel/codec/ch3_value_access.h"
#include "kespa/controller/commands/capk.h"
#include "kespa/controller/model/emv_device3_global_enum.h"
#include "kespa/legacy/legacy_driver_core.h"
#include "kespa/legacy/oroswipe_driver.h"
#include "kespa/legacy/oroswipe_format_protocol.h"
#include "platform/core/hex.h"

namespace draviton {

namespace {

namespace cmd = oroswipe_cmd;
using vplatform::Bytes;
using vplatform::ByteView;
using vplatform::Value;

// Put into currCmdBlockNum_OldProtocol when a card-data or APDU answer has ended. Piece numbers
// come from a single byte, 0 to 255, so this negative value cannot equal one, and
// handleApplicationList, which tests for last > 0, takes it as "nothing under way".
constexpr std::int32_t kOroSwipeNoTransfer = -10000;
// The counter of a piece too short to carry one.
constexpr std::int32_t kOroSwipeLoneBlock = -1000;
// handleCheckCardResult compares the frame's resend byte with this before it looks at the payload,
// and turns a match into unknown status FF.
constexpr std::uint8_t kOroSwipeNewFormatResendByte = 0x80;

std::string oroSwipeHex(ByteView bytes) { return vplatform::hex::encode(bytes); }

// The tail of the payload from first on. A start at or past the end gives an empty view, so
// handlers can ask for "what follows the status byte" even when the answer has no bytes at all.
ByteView oroSwipeFrom(ByteView payload, std::size_t first) {
    return first < payload.size() ? payload.subspan(first) : ByteView();
}

// A read that stays inside the payload; a short answer is a decoding failure, never a read past it.
std::uint8_t oroSwipeAt(ByteView payload, std::size_t i) {
    // handleDeviceInfo catches this exception and reports it as "DataLengthNotMatch 3". Using the
    // helper in another handler means adding a catch there, since dispatch has none.
    if (i >= payload.size()) throw std::out_of_range("short answer");
    return payload[i];
}

// A range that would run past the end throws instead of being shortened, so what comes back is
// exactly count bytes long.
ByteView oroSwipeRange(ByteView payload, std::size_t first, std::size_t count) {
    if (first + count > payload.size()) throw std::out_of_range("short answer");
    return payload.subspan(first, count);
}

// The detail is what tells one failure point from another in the event: 41 is the encrypted PIN
// answer, 4 the power-on answer, 2 and 3 the device information.
std::string oroSwipeCommError(const std::string& detail) {
    return "EmvDevice3_GlobalEnum_ErrorType_CommError - " + detail;
}

// Names that may arrive while no EMV transaction has been started. OroSwipe0DecodeCommandData
// drops any other name unless isAlreadyStartEMV() holds, so a new answer that can come outside a
// transaction has to be added here as well as to answerTable.
bool oroSwipeExpectedAnswer(std::string_view name, std::string_view sentName) {
    static constexpr std::string_view kExpected[] = {
        cmd::kPowerDown,
        cmd::kAck,
        cmd::kDeviceInfo,
        cmd::kPowerOnIccResult,
        cmd::kPowerOffIccResult,
        cmd::kApduReceive,
        cmd::kKsn,
        cmd::kEmvCardData,
        cmd::kSelectApplicationList,
        cmd::kEncryptPinResult,
        cmd::kEncryptDataResult,
        cmd::kCancelCheckCard,
        cmd::kCheckCardResult,
        cmd::kUpdateTerminalSettingResult,
        cmd::kReadTerminalSettingResult,
        cmd::kStartEmvWithData,
        cmd::kInitResult,
        cmd::kExchangeApduResult,
    };
    for (const auto e : kExpected)
        if (e == name) return true;
    // Matched as a substring, so a command whose name holds "_CAPK_" passes without being listed
    // above.
    if (name.find("_CAPK_") != std::string_view::npos) return true;
    // A display text outside a transaction is accepted solely as a by-product of asking for the
    // card data.
    return name == cmd::kDisplayMessage && sentName == cmd::kGetEmvCardData;
}

// The frames that leave the running timers alone (numbered blocks stop them when complete).
bool oroSwipeKeepsTimers(std::string_view name) {
    // For a name missing from this list the timers are stopped before its handler runs, so a
    // handler that waits for further pieces must arm the piece timer itself, as handleCapkBlock
    // does. For a listed block answer the running timer goes on until collectNumberedBlock renews
    // or stops it.
    for (const auto n : {cmd::kRequestAdvice, cmd::kReversalData, cmd::kBatchDataCapture,
                         cmd::kTransactionLog, cmd::kOnlineProcess, cmd::kAuthorisation,
                         cmd::kFinancialTransaction, cmd::kFinancialConfirmation, cmd::kFailureMessage,
                         cmd::kEmvCardData, cmd::kApduReceive, cmd::kEncryptDataResult, cmd::kPowerDown})
        if (n == name) return true;
    return false;
}

// These three requests share one path: they reach the app as the same online-process event, and a
// repeat of one can be met with the host answer already sent.
bool oroSwipeOnlineRequest(std::string_view name) {
    return name == cmd::kOnlineProcess || name == cmd::kAuthorisation || name == cmd::kFinancialTransaction;
}

// Maps the reader's status byte 0 to 9 to the event's result value. The table is not simply 38
// plus the code: code 5 gives 44 and code 6 gives 43. Codes from 10 up have no result, so the
// caller must sort them out before using the value.
std::optional<std::int32_t> oroSwipeCheckCardResultOf(std::uint8_t code) {
    static constexpr std::int32_t kResults[] = {38, 39, 40, 41, 42, 44, 43, 45, 46, 47};
    if (code < 10) return kResults[code];
    return std::nullopt;
}

// Codes 0x00 to 0x0D go through the table, whose order is irregular: 0x05 gives 87, 0x06 gives 92,
// 0x09 gives 91 and 0x0D gives 90. 0x14 stands alone as 98. The gap from 0x0E to 0x13 yields
// nothing; handleTransactionResult deals with 0x0E before it calls this.
std::optional<std::int32_t> oroSwipeTransactionResultOf(std::uint8_t code) {
    static constexpr std::int32_t kResults[] = {82, 83, 84, 85, 86, 87, 92, 93, 94, 91, 95, 96, 97, 90};
    if (code < 14) return kResults[code];
    if (code == 0x14) return 98;
    return std::nullopt;
}

// Zero is 211 and one is 213; whatever is left becomes 212, including the 0xFF that
// handleReadSettingResult passes for an empty answer.
std::int32_t oroSwipeReadSettingStatus(std::uint8_t s) { return s == 0 ? 211 : s == 1 ? 213 : 212; }
// Differs from the read status in one value: 2 is reported as 214 here, where a read would give
// 212.
std::int32_t oroSwipeUpdateSettingStatus(std::uint8_t s) {
    return s == 0 ? 211 : s == 1 ? 213 : s == 2 ? 214 : 212;
}

// The PIN KSN rule: a PIN KSN of "888888..." is rebuilt from the EMV KSN.
void oroSwipeFixPinKsn(Value& dict) {
    // Works on the hex text, two digits to a byte. With emvKsn starting "A1B2" and pinKsn "888888"
    // plus fourteen digits, the result is "A1B2", "01" and those fourteen digits: 4 + 2 + 14 = 20
    // digits, the length of a ten-byte KSN. The size tests keep both substr calls in range; if one
    // fails, pinKsn stays as it is.
    const std::string pin = ch3_value::text(dict, "pinKsn");
    const std::string emv = ch3_value::text(dict, "emvKsn");
    if (pin.rfind("888888", 0) == 0 && pin.size() >= 20 && emv.size() >= 4)
        dict["pinKsn"] = emv.substr(0, 4) + "01" + pin.substr(6, 14);
}

}  // namespace

// ---- Frame-level decoding --------------------------------------------------------------------------------

void EmvDevice3_EmvSwOldProtocl_MainController::OroSwipe0DecodeCommandData(std::uint8_t commandID,
                                                                           std::uint8_t resendByte,
                                                                           const Bytes& frame) {
    // Held until the method returns, so that the handlers reached through dispatch work on record_
    // under it. The received id, resend byte and name are stored first because handlers read them
    // from record_ and not from arguments.
    Lock lock(core_.mutex());
    const ByteView payload(frame);
    record_.currReceivedCmdID = commandID;
    record_.currReceivedResendByte = resendByte;
    const std::string name = getCmdNameByCmdID(commandID);
    record_.currReceivedCmdName = name;
    if (name.empty()) {
        // Not acknowledged: the reader speaks something this protocol does not know, so the SDK goes
        // back to the current protocol.
        ResetTimerAndResetTempData();
        // The event may run after the controller is gone. A weak reference keeps a queued event
        // from prolonging the controller's life and lets the reset be skipped in that case.
        std::weak_ptr<EmvDevice3_EmvSwOldProtocl_MainController> weak = weak_from_this();
        raise(
            [](Delegate& d) {
                d.onOroSwipe0ErrorErrorMessage(
                    EmvDevice3_GlobalEnum_ErrorType_CommandNotAvailable,
                    "EmvDevice3_GlobalEnum_ErrorType_CommandNotAvailable - API do not recognize this command "
                    "(OroSwipe0)");
            },
            [weak] {
                if (auto self = weak.lock()) self->resetEmvDevice3_EmvSwOldProtocl_MainController();
            });
        return;
    }
    // A copy, since handling the frame can change currCmdName; handleCheckCardResult clears it,
    // for one. decodeAcknowledgement uses both this name and the current one.
    const std::string sentName = record_.currCmdName;
    if (name != cmd::kPowerDown) performSelector_stopAudioAfterPressedHome(10.0);
    // An acknowledgement must not be acknowledged, or the two sides would go on answering each
    // other. The reply is the received id followed by 0x00, the same status that
    // decodeAcknowledgement reads as plain acceptance. It goes out ahead of the filters below, so
    // an unexpected frame is acknowledged too.
    if (name != cmd::kAck && name != cmd::kPowerDown) {
        record_.tempAckData = {commandID, 0x00};
        core_.GenerateAckWithDelay_NewThread(record_.tempAckData);
    }
    // A frame that fits neither the idle state nor a running transaction is dropped. Stopping the
    // timers also ends the wait of the command in flight, so a card check or a device information
    // request is issued anew; for other commands the driver just goes idle.
    if (!oroSwipeExpectedAnswer(name, sentName) && !isAlreadyStartEMV()) {
        stopTimerInAllThread();
        setIdle("OroSwipe0DecodeCommandData:");
        if (sentName == cmd::kCheckCard) {
            checkCard();
        } else if (sentName == cmd::kGetDeviceInfo) {
            getDeviceInfo();
        }
        return;
    }
    // Comes after the acknowledgement above, so a repeated frame is still acknowledged although it
    // is not decoded a second time.
    if (isReceivedDuplicatedCmd(name)) return;
    // Acknowledgements and the init result have no row in answerTable. They have to be taken out
    // before dispatch, which would report them as an unknown command.
    if (name == cmd::kAck) {
        decodeAcknowledgement(sentName, payload);
        return;
    }
    // Settles which command format the reader uses: format 0 and the product name go into
    // unifiedDeviceInfoDict, and the command name kept for after that check is dropped. No event
    // is raised from here.
    if (name == cmd::kInitResult) {
        record_.unifiedDeviceInfoDict["commandFormat"] = 0;
        record_.unifiedDeviceInfoDict["productName"] = "OroSwipe";
        stopTimerInAllThread();
        setIdle("sendCommandAfterCheckedDeviceCommandFormat");
        record_.tempCmdNameAfterCheckedDeviceCommandFormat.clear();
        return;
    }
    if (!oroSwipeKeepsTimers(name)) stopTimerInAllThread();
    // The answer itself has come, so the acknowledgement noted for its command is used up. It is
    // cleared before dispatch because a handler may send the next command, whose acknowledgement
    // sets the flag again.
    record_.isReceivedAck = false;
    dispatch(name, payload);
}

// The first byte is the id of the command the reader refers to, the second its verdict. The switch
// returns for everything but acceptance (0x00 and 0xF5); the code after it then decides, by the
// command in flight, whether the acknowledgement is the final word, calls for the next piece, or
// starts the wait for a result.
void EmvDevice3_EmvSwOldProtocl_MainController::decodeAcknowledgement(std::string_view sentName,
                                                                      ByteView payload) {
    if (payload.size() < 2) return;  // nothing to read: the frame is dropped
    const std::uint8_t acked = payload[0];
    const std::uint8_t status = payload[1];
    // Set whatever the status says, refusals included, because several branches of the switch
    // return.
    record_.isReceivedAck = true;
    switch (status) {
        case 0x00:
        // The command is accepted although the battery is low: the warning with value 34 follows
        // below and the exchange goes on. 0xF6, by contrast, abandons the exchange and reports 35.
        case 0xF5:
            break;
        // These four leave the timers and the current command as they are; apart from
        // isReceivedAck nothing changes.
        case 0xF0:
        case 0xF2:
        case 0xF3:
        case 0xF4:
            return;  // a checksum complaint or a status without meaning here
        case 0xF1:
            decodeRefusal(acked, sentName);
            return;
        case 0xF6:
            ResetTimerAndResetTempData();
            raise([](Delegate& d) { d.onOroSwipe0BatteryLow(35); });
            return;
        default:
            ResetTimerAndResetTempData();
            raiseError(EmvDevice3_GlobalEnum_ErrorType_CommandNotAvailable,
                       "EmvDevice3_GlobalEnum_ErrorType_CommandNotAvailable - Unknown command status 1");
            return;
    }
    if (status == 0xF5) raise([](Delegate& d) { d.onOroSwipe0BatteryLow(34); });
    stopTimerInAllThread();
    if (sentName == cmd::kGetEmvCardData) setIdle("OroSwipe0DecodeCommandData:");
    // Cancelling has no separate result frame in this path: the acknowledgement is the success,
    // and decodeRefusal reports the failure.
    if (record_.currCmdName == cmd::kCancelCheckCard) {
        setIdle("OroSwipe0DecodeCommandData:");
        std::weak_ptr<EmvDevice3_EmvSwOldProtocl_MainController> weak = weak_from_this();
        raise([](Delegate& d) { d.onOroSwipe0ReturnCancelCheckCardResult(true); },
              [weak] {
                  // The preset amount goes with the cancelled check. If it stayed,
                  // handleAmountRequest would answer a later transaction's amount request with it
                  // and not ask the app.
                  if (auto self = weak.lock()) {
                      Lock inner(self->core_.mutex());
                      self->record_.clearPresetAmountData();
                  }
              });
        return;
    }
    // Key data are uploaded one piece per acknowledgement, with piece numbers starting at 1. With
    // three pieces, the first acknowledgement moves the index to 2 and sends piece 2, the second
    // sends piece 3, and the third moves it to 4, which is past the array, so nothing more is
    // sent.
    if (record_.currCmdName == cmd::kUpdateCAPK) {
        ++record_.currSendEncryptDataIndex;
        if (record_.currSendEncryptDataIndex <=
            static_cast<std::int32_t>(record_.tempEncryptDataInputArray.size()))
            sendPiece(cmd::kUpdateCAPK, record_.currSendEncryptDataIndex);
    }
    // A command that awaits no result ends here, with the timers already stopped above.
    if (!isWaitingResultCmdAndReceivedAck()) return;
    // A card may take a while to appear, so no piece timer is armed. The app is told after 0.2
    // seconds that the reader is waiting; handleCheckCardResult cancels that step, so a quick
    // result is not followed by a late "waiting" event.
    if (record_.currCmdName == cmd::kCheckCard) {
        scheduleOnDecodeLoop(kLegacyCardWaitStep, 0.2,
                             [](auto& self) { self.performSelector_onWaitingForCard(); });
        setIdle("OroSwipe0DecodeCommandData:");
        return;
    }
    // The reader has taken the command; this bounds the wait for its result to five seconds.
    armPieceTimer(5.0);
}

// Looks at the refused id first, since 0x87, 0x12 and 0x00 are handled alike whatever command is
// in flight, and then at the command. A refused amount ends quietly, a refused cancel becomes a
// negative cancel result, and anything else is reported as a command that is not available.
void EmvDevice3_EmvSwOldProtocl_MainController::decodeRefusal(std::uint8_t refusedId,
                                                              std::string_view sentName) {
    if (refusedId == 0x87) {
        // The reader does not know the long start: the plain one goes instead, and the driver answers
        // the time and connectivity requests itself from what the long start was given.
        core_.stopTimer();
        setIdle("OroSwipe0DecodeCommandData:");
        startEmv(record_.tempEmvOption);
        // Makes handleTerminalTimeRequest and handleConnectivityRequest answer the reader without
        // asking the app. Being set after startEmv returns, it holds whatever startEmv did to the
        // flag.
        record_.isNewStartEmv_AutoSkipSetTerminalTimeAndOnlineConnectivityCheck = true;
        return;
    }
    // The refusal of this id is passed over without touching the timers or the command in flight.
    if (refusedId == 0x12) return;
    if (refusedId == 0x00) {
        // Id 0x00 names no particular command, so with nothing in flight there is no exchange to
        // end and no error to report.
        if (record_.currCmdName.empty()) return;
        ResetTimerAndResetTempData();
        raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError, oroSwipeCommError("Err00"));
        return;
    }
    // Uses the name taken when the frame arrived. The exchange is closed without an event.
    if (sentName == cmd::kSetAmount) {
        stopTimerInAllThread();
        setIdle("OroSwipe0DecodeCommandData:");
        return;
    }
    if (record_.currCmdName == cmd::kCancelCheckCard) {
        stopTimerInAllThread();
        setIdle("OroSwipe0DecodeCommandData:");
        std::weak_ptr<EmvDevice3_EmvSwOldProtocl_MainController> weak = weak_from_this();
        // The counterpart of the success in decodeAcknowledgement: same event with false, and the
        // preset amount is dropped here too.
        raise([](Delegate& d) { d.onOroSwipe0ReturnCancelCheckCardResult(false); },
              [weak] {
                  if (auto self = weak.lock()) {
                      Lock inner(self->core_.mutex());
                      self->record_.clearPresetAmountData();
                  }
              });
        return;
    }
    ResetTimerAndResetTempData();
    raiseError(EmvDevice3_GlobalEnum_ErrorType_CommandNotAvailable,
               "EmvDevice3_GlobalEnum_ErrorType_CommandNotAvailable");
}

// The shared limit for block transfers and for results after an acknowledgement; callers choose
// between 2, 4 and 5 seconds.
void EmvDevice3_EmvSwOldProtocl_MainController::armPieceTimer(double seconds) { armTimer(0, seconds); }

// Returns true once the last piece is in, with the joined hex in data. False means the caller has
// nothing to do: a piece is still awaited, the frame was ignored, an empty answer has been dealt
// with here, or a repeated online request is being answered again. In those cases data is left
// empty.
bool EmvDevice3_EmvSwOldProtocl_MainController::collectNumberedBlock(std::string_view name, std::uint8_t id,
                                                                     ByteView payload, std::string& data) {
    // An empty frame is an answer without content. For an APDU or card data it is reported through
    // the usual result event with a failure flag or empty text, so the app is not left waiting;
    // for the other block answers the exchange is reset without an event.
    if (payload.empty()) {
        if (name == cmd::kApduReceive) {
            setIdle("OroSwipe0DecodeCommandData:");
            // Read now, because the event runs later and the flag in record_ may belong to another
            // command by then.
            const bool pkcs7 = record_.isSendApduWithPkcs7;
            std::weak_ptr<EmvDevice3_EmvSwOldProtocl_MainController> weak = weak_from_this();
            const auto before = [weak] {
                if (auto self = weak.lock()) {
                    Lock inner(self->core_.mutex());
                    self->record_.currCmdBlockNum_OldProtocol = kOroSwipeNoTransfer;
                }
            };
            if (pkcs7) {
                raise([](Delegate& d) { d.onOroSwipe0ReturnApduResultWithPkcs7PaddingApdu(false, ""); },
                      before);
            } else {
                raise([](Delegate& d) { d.onOroSwipe0ReturnApduResultApduApduLength(false, "", 0); }, before);
            }
        } else if (name == cmd::kEmvCardData) {
            setIdle("OroSwipe0DecodeCommandData:");
            scheduleStopWithoutBackgroundError();
            record_.currCmdBlockNum_OldProtocol = kOroSwipeNoTransfer;
            // The flag says which of two events the card data belong to. It is cleared before the
            // event is raised, so the next request gets the full data unless it asks for the
            // number again.
            if (isUsingGetEmvCardNumber_) {
                isUsingGetEmvCardNumber_ = false;
                raise([](Delegate& d) { d.onOroSwipe0ReturnEmvCardNumber(""); });
            } else {
                raise([](Delegate& d) { d.onOroSwipe0ReturnEmvCardDataResult(""); });
            }
        } else {
            ResetTimerAndResetTempData();
        }
        return false;
    }
    // A lone byte ends an answer; piece 1 while one comes in is out of order like any other.
    constexpr LegacyPieceRules kRules{false, true, false};
    // The last piece number and the hex gathered so far live in record_, which is how a transfer
    // carries over from one frame to the next. The shared tlvHexString must therefore not be used
    // for anything else while pieces come in.
    switch (legacyTakePiece(record_.currCmdBlockNum_OldProtocol, record_.tlvHexString, id, kRules, payload)) {
        case LegacyPieceStep::Ignored:
            return false;  // a repeat or a piece out of order: the piece timer ends a broken answer
        case LegacyPieceStep::NeedMore:
            // Renewed on accepted pieces alone. Ignored repeats do not extend the wait, so a
            // reader that keeps sending the same piece still runs into the timeout.
            armPieceTimer(4.0);
            return false;
        case LegacyPieceStep::Complete:
            break;
    }
    // The names that come through here are listed in oroSwipeKeepsTimers, so the timers are still
    // running and have to be stopped at this point.
    stopTimerInAllThread();
    data = record_.tlvHexString;
    const bool handled = std::find(record_.ignoreCmdArray.begin(), record_.ignoreCmdArray.end(), name) !=
                         record_.ignoreCmdArray.end();
    // Needs three things together: the name was handled before, it is an online request, and a
    // host result has been sent. Returning false keeps the app from being asked twice. A repeat
    // that comes before the host result goes on to the app as usual.
    if (handled && oroSwipeOnlineRequest(name) && record_.isCalledSendOnlineProcessResult) {
        // The reader asks again for what the host already answered: the kept answer goes again.
        scheduleOnDecodeLoop("sendOnlineProcessResultAgain", 0.3,
                             [](auto& self) { self.sendOnlineProcessResultAgain(); });
        return false;
    }
    return true;
}

// Every answer the protocol knows, with its decoder; an answer outside the table ends the exchange as
// an unknown command.
const std::span<const EmvDevice3_EmvSwOldProtocl_MainController::AnswerRow>
EmvDevice3_EmvSwOldProtocl_MainController::answerTable() {
    using D = EmvDevice3_EmvSwOldProtocl_MainController;
    // Static, so the span handed out stays valid after the return. A new answer needs a row here;
    // one sent in numbered pieces also belongs in oroSwipeKeepsTimers, and its completed data need
    // a branch in handleCompleteBlocks.
    static constexpr AnswerRow kRows[] = {
        {cmd::kCheckCardResult, &D::handleCheckCardResult},
        {cmd::kSelectApplicationList, &D::handleApplicationList},
        {cmd::kEncryptDataResult, &D::handleEncryptData},
        {cmd::kRequestAdvice, &D::handleNumberedBlock},
        {cmd::kReversalData, &D::handleNumberedBlock},
        {cmd::kBatchDataCapture, &D::handleNumberedBlock},
        {cmd::kTransactionLog, &D::handleNumberedBlock},
        {cmd::kOnlineProcess, &D::handleNumberedBlock},
        {cmd::kAuthorisation, &D::handleNumberedBlock},
        {cmd::kFinancialTransaction, &D::handleNumberedBlock},
        {cmd::kFinancialConfirmation, &D::handleNumberedBlock},
        {cmd::kFailureMessage, &D::handleNumberedBlock},
        {cmd::kEmvCardData, &D::handleNumberedBlock},
        {cmd::kApduReceive, &D::handleNumberedBlock},
        {cmd::kReferralRequest, &D::handleReferralRequest},
        {cmd::kVerifyIDRequest, &D::handleVerifyIDRequest},
        {cmd::kEnteringPinRequest, &D::handleReaderRequest},
        {cmd::kFinalConfirmRequest, &D::handleReaderRequest},
        {cmd::kTerminalTimeRequest, &D::handleTerminalTimeRequest},
        {cmd::kConnectivityRequest, &D::handleConnectivityRequest},
        {cmd::kDisplayMessage, &D::handleDisplayMessage},
        {cmd::kClearDisplayMessage, &D::handleClearDisplay},
        {cmd::kTransactionResult, &D::handleTransactionResult},
        {cmd::kDeviceInfo, &D::handleDeviceInfo},
        {cmd::kSetAmountRequest, &D::handleAmountRequest},
        {cmd::kPowerDown, &D::ignoreAnswer},
        {cmd::kStartEmvResult, &D::handleStartEmvResult},
        {cmd::kEncryptPinResult, &D::handleEncryptPinResult},
        {cmd::kPowerOnIccResult, &D::handlePowerOnIccResult},
        {cmd::kPowerOffIccResult, &D::handlePowerOffIccResult},
        {cmd::kReadTerminalSettingResult, &D::handleReadSettingResult},
        {cmd::kUpdateTerminalSettingResult, &D::handleUpdateSettingResult},
        {cmd::kKsn, &D::handleKsn},
        {cmd::kExchangeApduResult, &D::handleTarmu},
        {cmd::kCAPKList, &D::handleCapkBlock},
        {cmd::kCAPKDetail, &D::handleCapkBlock},
        {cmd::kEmvReportList, &D::handleCapkBlock},
        {cmd::kEmvReport, &D::handleCapkBlock},
        {cmd::kCAPKLocation, &D::handleCapkLocation},
        {cmd::kUpdateCAPKResult, &D::handleUpdateCapkResult},
    };
    return kRows;
}

// The first row with the name wins. The handlers share one signature, so they can be called
// through the table; those that do not need the name or the payload leave the parameter unnamed.
void EmvDevice3_EmvSwOldProtocl_MainController::dispatch(std::string_view name, ByteView payload) {
    for (const AnswerRow& row : answerTable()) {
        if (row.name == name) {
            (this->*row.decode)(name, payload);
            return;
        }
    }
    ResetTimerAndResetTempData();
    raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError,
               "EmvDevice3_GlobalEnum_ErrorType_CommError: ERCD_ELS");
}

// Power-down needs a row although nothing is done with it, since dispatch reports a name without a
// row as an error.
void EmvDevice3_EmvSwOldProtocl_MainController::ignoreAnswer(std::string_view, ByteView) {}

void EmvDevice3_EmvSwOldProtocl_MainController::handleNumberedBlock(std::string_view name, ByteView payload) {
    std::string data;
    if (collectNumberedBlock(name, record_.currReceivedCmdID, payload, data))
        handleCompleteBlocks(name, data);
}

void EmvDevice3_EmvSwOldProtocl_MainController::handleReferralRequest(std::string_view, ByteView payload) {
    setIdle("OroSwipe0DecodeCommandData:");
    // The bridge's delegate has no referral event: the request is decoded and dropped there.
    (void)referralTextOf(payload);
}

// The payload waits as hex in tlvHexString, the same field the block transfers use, until
// deliverVerifyID takes it out and empties it.
void EmvDevice3_EmvSwOldProtocl_MainController::handleVerifyIDRequest(std::string_view, ByteView payload) {
    record_.tlvHexString = oroSwipeHex(payload);
    scheduleDelivery("performSelector_onRequestVerifyID", 1003, [](auto& self) { self.deliverVerifyID(); });
}

// Four requests differ in nothing but their event, so they are told apart by a delivery name that
// deliverRequest turns into the right call. A name matching none of the first three tests is taken
// for the connectivity request. The view refers to a string literal, so the lambda can hold it
// after this method returns.
void EmvDevice3_EmvSwOldProtocl_MainController::handleReaderRequest(std::string_view name, ByteView) {
    const std::string_view delivery =
        name == cmd::kEnteringPinRequest    ? "performSelector_onRequestPinEntry"
        : name == cmd::kFinalConfirmRequest ? "performSelector_onRequestFinalConfirm"
        : name == cmd::kTerminalTimeRequest ? "performSelector_onRequestTerminalTime"
                                            : "performSelector_onRequestCheckServerConnectivity";
    scheduleDelivery(delivery, 1003, [delivery](auto& self) { self.deliverRequest(delivery); });
}

// Asks the app for the time unless the long start was refused and replaced by the plain one; then
// the time kept from the long start is sent at once.
void EmvDevice3_EmvSwOldProtocl_MainController::handleTerminalTimeRequest(std::string_view name,
                                                                          ByteView payload) {
    if (!record_.isNewStartEmv_AutoSkipSetTerminalTimeAndOnlineConnectivityCheck)
        return handleReaderRequest(name, payload);
    setIdle("OroSwipe0DecodeCommandData:");
    // Sent from a copy, so whatever the sending does to record_ cannot change the text under it.
    // The kept time is then cleared and serves a single request.
    const std::string time = record_.tempTerminalTime;
    sendTerminalTime(time);
    record_.tempTerminalTime.clear();
}

// After a replaced long start the reader is told straight away that the server can be reached;
// otherwise the request goes to the app like the others.
void EmvDevice3_EmvSwOldProtocl_MainController::handleConnectivityRequest(std::string_view name,
                                                                          ByteView payload) {
    if (!record_.isNewStartEmv_AutoSkipSetTerminalTimeAndOnlineConnectivityCheck)
        return handleReaderRequest(name, payload);
    setIdle("OroSwipe0DecodeCommandData:");
    sendServerConnectivity(true);
}

void EmvDevice3_EmvSwOldProtocl_MainController::handleDisplayMessage(std::string_view, ByteView payload) {
    setIdle("OroSwipe0DecodeCommandData:");
    if (payload.empty()) return;
    // Codes 0x01 to 0x1A become 113 to 138, so 0x02 gives 114. 0x1B and 0x1F lie outside that run
    // and have their own values, 140 and 139. Codes without a value stay 0 and are dropped, as are
    // 113, 120 and 121, which are codes 0x01, 0x08 and 0x09.
    const std::uint8_t code = payload[0];
    std::int32_t value = 0;
    if (code >= 0x01 && code <= 0x1A) value = 112 + code;
    if (code == 0x1B) value = 140;
    if (code == 0x1F) value = 139;
    if (value == 0 || value == 113 || value == 120 || value == 121) return;
    raise([value](Delegate& d) { d.onOroSwipe0RequestDisplayText(value); });
}

void EmvDevice3_EmvSwOldProtocl_MainController::handleClearDisplay(std::string_view, ByteView) {
    setIdle("OroSwipe0DecodeCommandData:");
    raise([](Delegate& d) { d.onOroSwipe0RequestClearDisplay(); });
}

// The payload is not read and no event is raised; the exchange is merely closed so that the
// transaction can go on.
void EmvDevice3_EmvSwOldProtocl_MainController::handleStartEmvResult(std::string_view, ByteView) {
    setIdle("OroSwipe0DecodeCommandData:");
}

void EmvDevice3_EmvSwOldProtocl_MainController::handleEncryptPinResult(std::string_view, ByteView payload) {
    setIdle("OroSwipe0DecodeCommandData:");
    // Ten bytes of KSN and eight of PIN block must add up exactly: a longer answer is refused as
    // well as a shorter one. Note that the event takes the PIN block first and the KSN second, the
    // reverse of their order in the frame.
    if (payload.size() != 18) {
        raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError, oroSwipeCommError("DataLengthNotMatch 41"));
        return;
    }
    const std::string ksn = oroSwipeHex(payload.subspan(0, 10));
    const std::string epb = oroSwipeHex(payload.subspan(10, 8));
    raise([epb, ksn](Delegate& d) { d.onOroSwipe0ReturnEncryptPinResultKsn(epb, ksn); });
}

void EmvDevice3_EmvSwOldProtocl_MainController::handlePowerOnIccResult(std::string_view, ByteView payload) {
    setIdle("OroSwipe0DecodeCommandData:");
    // An empty answer means the card did not power on, which is a result and not an error. From
    // one to eleven bytes the KSN and the length field are incomplete, and that is reported as a
    // communication error.
    if (payload.empty()) {
        scheduleStopWithoutBackgroundError();
        raise([](Delegate& d) { d.onOroSwipe0ReturnPowerOnIccResultKsnAtrAtrLength(false, "", "", 0); });
        return;
    }
    if (payload.size() < 12) {
        ResetTimerAndResetTempData();
        raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError, oroSwipeCommError("DataLengthNotMatch 4"));
        return;
    }
    const std::string ksn = oroSwipeHex(payload.subspan(0, 10));
    // The reader's own figure, high byte first: 0x00 0x0B gives 11. The ATR text is taken from
    // byte 12 to the end of the payload.
    const std::int32_t atrLength = (payload[10] << 8) | payload[11];
    const std::string atr = oroSwipeHex(oroSwipeFrom(payload, 12));
    raise([ksn, atr, atrLength](Delegate& d) {
        d.onOroSwipe0ReturnPowerOnIccResultKsnAtrAtrLength(true, ksn, atr, atrLength);
    });
}

void EmvDevice3_EmvSwOldProtocl_MainController::handlePowerOffIccResult(std::string_view, ByteView payload) {
    setIdle("OroSwipe0DecodeCommandData:");
    // Success takes an explicit zero byte; an empty answer counts as a failure.
    const bool ok = !payload.empty() && payload[0] == 0;
    raise([ok](Delegate& d) { d.onOroSwipe0ReturnPowerOffIccResult(ok); });
}

void EmvDevice3_EmvSwOldProtocl_MainController::handleReadSettingResult(std::string_view, ByteView payload) {
    setIdle("OroSwipe0DecodeCommandData:");
    // With no status byte, 0xFF stands in for it and leads to 212, the same result as for an
    // unlisted status. The value is what follows the status byte and is empty if nothing does.
    const std::int32_t result = oroSwipeReadSettingStatus(payload.empty() ? 0xFF : payload[0]);
    const std::string value = oroSwipeHex(oroSwipeFrom(payload, 1));
    raise([result, value](Delegate& d) {
        d.onOroSwipe0ReturnReadTerminalSettingResultTagValue(result, value);
    });
}

void EmvDevice3_EmvSwOldProtocl_MainController::handleUpdateSettingResult(std::string_view,
                                                                          ByteView payload) {
    setIdle("OroSwipe0DecodeCommandData:");
    // As with a read, a missing status byte is treated as 0xFF and reported as 212.
    const std::int32_t result = oroSwipeUpdateSettingStatus(payload.empty() ? 0xFF : payload[0]);
    raise([result](Delegate& d) { d.onOroSwipe0ReturnUpdateTerminalSettingResult(result); });
}

// The payload is turned into text before the event is raised, since the view is tied to the frame
// while the event runs later.
void EmvDevice3_EmvSwOldProtocl_MainController::handleCapkLocation(std::string_view, ByteView payload) {
    setIdle("OroSwipe0DecodeCommandData:");
    // Converted when the event runs, as the list and detail answers are.
    raise([tlv = oroSwipeHex(payload)](Delegate& d) {
        d.onOroSwipe0ReturnCAPKLocation(emv3_capk::CAPKUtility_findCAPKLocationString(tlv));
    });
}

void EmvDevice3_EmvSwOldProtocl_MainController::handleUpdateCapkResult(std::string_view, ByteView payload) {
    setIdle("OroSwipe0DecodeCommandData:");
    // Success is exactly one zero byte; an empty or longer answer is reported as a failure.
    const bool ok = payload.size() == 1 && payload[0] == 0x00;
    raise([ok](Delegate& d) { d.onOroSwipe0ReturnUpdateCAPKResult(ok); });
}

// ---- Card and EMV transaction answers
// ------------------------------------------------------------------------

void EmvDevice3_EmvSwOldProtocl_MainController::handleCompleteBlocks(std::string_view name,
                                                                     const std::string& data) {
    // A set in effect: a request answered twice is still one name.
    const auto remember = [this, name] {
        // This list is what collectNumberedBlock looks into to recognise an online request that
        // has been handled before, so a block answer has to be remembered for its repeat to be
        // noticed.
        auto& handled = record_.ignoreCmdArray;
        if (std::find(handled.begin(), handled.end(), name) == handled.end()) handled.emplace_back(name);
    };
    if (name == cmd::kRequestAdvice || name == cmd::kTransactionLog) {
        // Neither report has an event in the bridge's delegate; the data are decoded and dropped.
        setIdle("OroSwipe0DecodeCommandData:");
        remember();
        return;
    }
    if (name == cmd::kReversalData) {
        setIdle("OroSwipe0DecodeCommandData:");
        remember();
        // A broken checksum does not stop the event: validateFormat61 then returns its error text,
        // and the app receives that in place of the data.
        const std::string text = validateFormat61(data);
        raise([text](Delegate& d) { d.onOroSwipe0ReturnReversalData(text); });
        return;
    }
    // Three different answers end in the same batch-data event, so the app cannot tell from the
    // event which of them the reader sent.
    if (name == cmd::kBatchDataCapture || name == cmd::kFinancialConfirmation ||
        name == cmd::kFailureMessage) {
        setIdle("OroSwipe0DecodeCommandData:");
        remember();
        const std::string text = validateFormat61(data);
        raise([text](Delegate& d) { d.onOroSwipe0ReturnBatchData(text); });
        return;
    }
    // The data are not handed on here: deliverOnlineProcess reads them from record_.tlvHexString,
    // which must stay untouched until that delivery runs.
    if (oroSwipeOnlineRequest(name)) {
        remember();
        performSelector_stopAudioAfterPressedHome(10.0);
        scheduleDelivery("performSelector_onRequestOnlineProcess", 1006,
                         [](auto& self) { self.deliverOnlineProcess(); });
        return;
    }
    if (name == cmd::kEmvCardData) {
        setIdle("OroSwipe0DecodeCommandData:");
        remember();
        scheduleStopWithoutBackgroundError();
        record_.currCmdBlockNum_OldProtocol = kOroSwipeNoTransfer;
        if (isUsingGetEmvCardNumber_) {
            isUsingGetEmvCardNumber_ = false;
            // The number is the value of tag C4. An odd count of digits is filled up with one F to
            // make whole bytes, and that F is taken off again: "12345F" becomes "12345". If the
            // tag is absent the text is expected to be empty, and the size test keeps back() from
            // being called on it.
            std::string number =
                ch3_value::text(CH3_GenericChannelController::convertTlvHexStringToDict(data), "C4");
            if (number.size() >= 2 && (number.back() == 'F' || number.back() == 'f')) number.pop_back();
            raise([number](Delegate& d) { d.onOroSwipe0ReturnEmvCardNumber(number); });
        } else {
            raise([data](Delegate& d) { d.onOroSwipe0ReturnEmvCardDataResult(data); });
        }
        return;
    }
    if (name == cmd::kApduReceive) handleApdu(data);
}

void EmvDevice3_EmvSwOldProtocl_MainController::handleCheckCardResult(std::string_view, ByteView payload) {
    // The "waiting for card" step set up after the acknowledgement may still be pending; the
    // result has overtaken it.
    core_.cancel(kLegacyCardWaitStep);
    stopTimerInAllThread();
    // A result is of use only while a card check is the current command. A late one, or one
    // without a status byte, just leaves the driver idle and raises nothing.
    if (record_.currCmdName != cmd::kCheckCard || payload.empty()) {
        setIdle("OroSwipe0DecodeCommandData:");
        return;
    }
    // Puts the code into the message as two hex digits, so 0x0B ends the text with "ES-0B". The
    // driver goes idle, but the rest of the kept data is not reset.
    const auto unknownStatus = [this](std::uint8_t code) {
        setIdle("OroSwipe0DecodeCommandData:");
        char text[8];
        std::snprintf(text, sizeof text, "%02X", code);
        raiseError(
            EmvDevice3_GlobalEnum_ErrorType_CommandNotAvailable,
            std::string("EmvDevice3_GlobalEnum_ErrorType_CommandNotAvailable - Unknown command status ES-") +
                text);
    };
    if (record_.currReceivedResendByte == kOroSwipeNewFormatResendByte) return unknownStatus(0xFF);
    const std::uint8_t code = payload[0];
    // This test and the next one take out everything from 0x0A up, which leaves 0 to 9 for the
    // table lookup further down.
    if (code > 0x0A) return unknownStatus(code);
    // The reader rejects the input. A delivery still pending from an earlier result is cancelled
    // and the card data are emptied, so that the error is not followed by an old card.
    if (code == 0x0A) {
        setIdle("OroSwipe0DecodeCommandData:");
        record_.cardDataDict = Value::object();
        core_.cancel("performSelector_onReturnCheckCardResult");
        ResetTimerAndResetTempData();
        raiseError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
                   "EmvDevice3_GlobalEnum_ErrorType_InvalidInput");
        return;
    }
    // With code 0x01 the command name is kept at this point. For the other codes it is cleared,
    // after which a further check-card answer fails the test on currCmdName above and is dropped.
    if (code != 0x01) {
        record_.currCmdName.clear();
        record_.currReceivedCmdName.clear();
        core_.channel()->clearCommandHistory();
    }
    // Dereferenced without a test because code is at most 9 here. Raising the limit above without
    // extending the table would break that.
    const std::int32_t result = *oroSwipeCheckCardResultOf(code);
    const auto deliver = [this] {
        scheduleDelivery("performSelector_onReturnCheckCardResult", 1006,
                         [](auto& self) { self.deliverCheckCardResult(); });
    };
    // These three results carry track data after the status byte. The rest have none and are
    // delivered with an empty object.
    if (result == EmvDevice3_GlobalEnum_CheckCardResult_SwipedCard ||
        result == EmvDevice3_GlobalEnum_CheckCardResult_SwipedCard2 ||
        result == EmvDevice3_GlobalEnum_CheckCardResult_TapCardDetected) {
        const auto decoded = core_.channel()->decodeTrackDataPacketFormat(oroSwipeFrom(payload, 1));
        // There are two ways to fail: no value at all, reported as a length mismatch, and an
        // object with an "Error" entry, whose text becomes the detail. In both cases the error
        // takes the place of the result event.
        if (!decoded || ch3_value::has(*decoded, "Error")) {
            const std::string reason =
                decoded ? ch3_value::text(*decoded, "Error") : std::string("CardDataLengthNotMatch");
            ResetTimerAndResetTempData();
            raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError, oroSwipeCommError(reason));
            return;
        }
        Value card = *decoded;
        // These entries are left out of what the app receives; the change is made on a copy of the
        // decoded object.
        for (const char* k : {"cardHolderName", "track1length", "track2length", "track3length"})
            card.erase(k);
        const std::string service = ch3_value::text(card, "serviceCode");
        // A service code has three digits, so a fourth character is cut off: "2011" becomes "201".
        // Texts of other lengths are passed on unchanged.
        if (service.size() == 4) card["serviceCode"] = service.substr(0, 3);
        // Both fields must be set before the delivery is scheduled, because deliverCheckCardResult
        // takes nothing but what it finds in record_.
        record_.checkCardResult = result;
        record_.cardDataDict = std::move(card);
        deliver();
        return;
    }
    setIdle("OroSwipe0DecodeCommandData:");
    record_.checkCardResult = result;
    record_.cardDataDict = Value::object();
    deliver();
}

void EmvDevice3_EmvSwOldProtocl_MainController::handleApplicationList(std::string_view, ByteView payload) {
    // A list is welcome while card data are being fetched, while a selection is in progress or
    // once a transaction has started. At other times it is dropped.
    if (record_.currCmdName != cmd::kGetEmvCardData && record_.currCmdName != cmd::kSelectApplication &&
        !isAlreadyStartEMV()) {
        setIdle("OroSwipe0DecodeCommandData:");
        return;
    }
    if (payload.size() < 2) {
        ResetTimerAndResetTempData();
        raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError, oroSwipeCommError("DataLengthNotMatch 1"));
        return;
    }
    // Byte 0 is the number of pieces, byte 1 the number of this one, and a label follows. Piece 1
    // opens the list and its text is not used: with a count of 3, piece 1 empties the array,
    // pieces 2 and 3 add one label each, and the third starts the delivery.
    const std::int32_t count = payload[0];
    const std::int32_t number = payload[1];
    const std::int32_t last = record_.currCmdBlockNum_OldProtocol;
    // Drops a repeat and, once a list is under way, a piece out of order: after piece 2, another 2
    // or a 4 is ignored and 3 is taken. When the last number is zero or negative no list is under
    // way, and the first number to come is accepted.
    if (number == last || (last > 0 && number != last + 1)) return;
    record_.numOfApplicationList = count;
    record_.currCmdBlockNum_OldProtocol = number;
    if (number == 1) {
        record_.selectApplicationArray.clear();
        return;
    }
    std::string label;
    // The label ends at the first zero byte, at 40 characters or at the end of the payload,
    // whichever comes first.
    for (const std::uint8_t b : oroSwipeFrom(payload, 2)) {
        if (b == 0 || label.size() == 40) break;
        label.push_back(static_cast<char>(b));
    }
    record_.selectApplicationArray.push_back(std::move(label));
    if (number == count) {
        // A negative number marks the list as finished, so the next one can begin with piece 1. If
        // the last piece number stayed here, that piece 1 would be dropped as out of order.
        record_.currCmdBlockNum_OldProtocol = -7;
        scheduleDelivery("performSelector_onRequestSelectApplication", 1006,
                         [](auto& self) { self.deliverSelectApplication(); });
        return;
    }
    armPieceTimer(2.0);
}

void EmvDevice3_EmvSwOldProtocl_MainController::handleAmountRequest(std::string_view, ByteView) {
    // An amount given in advance is sent back straight away and the app is not asked. If
    // amountPayloadOf cannot make a payload of it, nothing is sent. Without a preset the flag
    // records that the reader is waiting for an amount, and the app gets the request.
    if (record_.hasPresetAmount()) {
        record_.isRequestSetAmountByDevice = false;
        if (const auto payload = amountPayloadOf(record_.presetAmountDict, false))
            sendCommand(cmd::kSetAmount, *payload);
        return;
    }
    record_.isRequestSetAmountByDevice = true;
    scheduleDelivery("performSelector_onRequestSetAmount", 1003,
                     [](auto& self) { self.deliverRequest("performSelector_onRequestSetAmount"); });
}

void EmvDevice3_EmvSwOldProtocl_MainController::handleTransactionResult(std::string_view, ByteView payload) {
    // The reader has finished the transaction, so a scheduled repeat of the host's answer has no
    // one left to receive it.
    core_.cancel("sendOnlineProcessResultAgain");
    // Without a code there is no result to report; the exchange is reset and no event goes up.
    if (payload.empty()) {
        ResetTimerAndResetTempData();
        return;
    }
    const std::uint8_t code = payload[0];
    // Handled ahead of the lookup, which has no entry for 0x0E and would make it an unknown
    // result.
    if (code == 0x0E) {
        ResetTimerAndResetTempData();
        raiseError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
                   "EmvDevice3_GlobalEnum_ErrorType_InvalidInput");
        return;
    }
    const auto result = oroSwipeTransactionResultOf(code);
    if (!result) {
        ResetTimerAndResetTempData();
        char text[8];
        std::snprintf(text, sizeof text, "%02X", code);
        raiseError(EmvDevice3_GlobalEnum_ErrorType_Unknown,
                   std::string("EmvDevice3_GlobalEnum_ErrorType_Unknown - Unknown transaction result (") +
                       text + ")");
        return;
    }
    // Kept in record_ for deliverTransactionResult, which reads it when the delivery runs.
    record_.tempTransactionResultData["TransactionResult"] = *result;
    scheduleDelivery("performSelector_onReturnTransactionResult", 1007,
                     [](auto& self) { self.deliverTransactionResult(); });
}

// ---- Device, key and data answers
// ----------------------------------------------------------------------------

void EmvDevice3_EmvSwOldProtocl_MainController::handleDeviceInfo(std::string_view, ByteView payload) {
    // Twelve bytes are the minimum: tracks at 1, hardware at 2 and 3, bootloader at 4 and 5,
    // firmware at 6 and 7, USB at 8, charging at 9, battery at 10 and 11. Longer answers add a
    // version letter at 12, feature bits at 13, three KSNs from 14, the uid at 44 and a serial
    // number. Each optional part is guarded by its own length test.
    const std::size_t L = payload.size();
    if (L <= 11) {
        ResetTimerAndResetTempData();
        raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError, oroSwipeCommError("DataLengthNotMatch 2"));
        return;
    }
    Value info = Value::object();
    // Everything is collected in a local object, so an answer that turns out too short leaves the
    // stored device information untouched.
    try {
        const std::uint8_t tracks = oroSwipeAt(payload, 1);
        const auto dec = [](std::uint8_t b) { return std::to_string(b); };
        const std::uint8_t fwMajor = oroSwipeAt(payload, 6);
        const std::uint8_t fwMinor = oroSwipeAt(payload, 7);
        std::string firmware = dec(fwMajor) + "." + dec(fwMinor);
        char boot[16];
        // The second number is padded to two digits, so 1 and 5 give "1.05". The firmware and
        // hardware versions are joined without padding.
        std::snprintf(boot, sizeof boot, "%u.%02u", oroSwipeAt(payload, 4), oroSwipeAt(payload, 5));
        const double reading = static_cast<double>((oroSwipeAt(payload, 10) << 8) | oroSwipeAt(payload, 11));
        // The two bytes form one reading, high byte first; 0.000244140625 is 1/4096. For 0x4800,
        // which is 18432: divided by 5 and times 3 is 11059.2, over 4096 is 2.7, and times 69/47
        // is about 3.964 volts. Changing a factor also shifts the percentage looked up from this
        // text.
        const double volts = reading / 5.0 * 3.0 * 0.000244140625 * 69.0 / 47.0;
        char battery[32];
        std::snprintf(battery, sizeof battery, "%.3f", volts);
        if (L >= 13) {
            const std::uint8_t letter = payload[12];
            const std::string text =
                letter < 0x80 ? std::string(1, static_cast<char>(letter)) : std::string();
            // From firmware 8.3 on the letter is set off by a dot: 8.3 with "A" reads "8.3.A",
            // while 7.9 with "A" reads "7.9A". Bytes of 0x80 and above are not ASCII and add no
            // letter.
            const bool from83 = fwMajor > 8 || (fwMajor == 8 && fwMinor >= 3);
            firmware += (from83 ? "." : "") + text;
        }
        // Answers long enough to hold the KSNs and the uid have the serial number at 64; shorter
        // ones have it at 22.
        const std::size_t C = L >= 56 ? 64 : 22;
        std::string csn;
        std::optional<std::size_t> suffixAt;
        if (L >= C + 10) {
            // The fixed form is ten bytes. If more follows, the next byte counts a longer serial
            // number that replaces it. With C = 64 and 81 bytes, byte 74 holds n; for n = 5 the
            // number is bytes 75 to 79, and byte 80 is the version suffix.
            csn = oroSwipeHex(oroSwipeRange(payload, C, 10));
            if (L == C + 10) {
                suffixAt = C + 10;
            } else {
                const std::size_t n = payload[C + 10];
                // If the counted bytes are not all there, the ten-byte number is kept and the
                // suffix is looked for right behind the count byte. A count of zero also keeps the
                // ten-byte number.
                const bool whole = C + 11 + n <= L;
                if (whole && n != 0) csn = oroSwipeHex(payload.subspan(C + 11, n));
                suffixAt = whole ? C + 11 + n : C + 11;
            }
        }
        if (suffixAt && L > *suffixAt) {
            const std::uint8_t letterByte = L >= 13 ? payload[12] : 0;
            // Reads the letter byte as two decimal digits: 0x06 gives 6 and 0x41 gives 41.
            // Firmware 8.3 carries a suffix only if this is above 5; from 8.4 on the letter does
            // not matter.
            const int letterDigits = (letterByte >> 4) * 10 + (letterByte & 0x0F);
            const bool suffixVersion = fwMajor > 8 || (fwMajor == 8 && fwMinor >= 4) ||
                                       (fwMajor == 8 && fwMinor == 3 && letterDigits > 5);
            if (suffixVersion) {
                char suffix[8];
                // Written as two hex digits, so a byte of 0x1F adds ".1F" to the firmware text.
                std::snprintf(suffix, sizeof suffix, ".%02X", payload[*suffixAt]);
                firmware += suffix;
            }
        }
        info["firmwareVersion"] = firmware;
        info["bootloaderVersion"] = std::string(boot);
        info["hardwareVersion"] = dec(oroSwipeAt(payload, 2)) + "." + dec(oroSwipeAt(payload, 3));
        info["isUsbConnected"] = oroSwipeAt(payload, 8) != 0 ? 1 : 0;
        const bool charging = oroSwipeAt(payload, 9) != 0;
        info["isCharging"] = charging ? 1 : 0;
        info["batteryLevel"] = std::string(battery);
        // While the reader is charging the percentage is an empty string; the measured voltage is
        // still given as batteryLevel.
        info["batteryPercentage"] = charging ? std::string() : batteryVoltageToPercentage(battery);
        // 0x0C stands for tracks 1 and 2, 0x17 for tracks 2 and 3, and 0x7B for the three
        // together. With another value the entries are left out, which is not the same as
        // reporting them as unsupported.
        if (tracks == 0x0C || tracks == 0x7B || tracks == 0x17) {
            info["isSupportedTrack1"] = tracks != 0x17 ? 1 : 0;
            info["isSupportedTrack2"] = 1;
            info["isSupportedTrack3"] = tracks != 0x0C ? 1 : 0;
        }
        if (L >= 14) info["isSupportedNfc"] = (payload[13] & 0x10) != 0 ? 1 : 0;
        // 14 + 3 × 10 + 12 = 56 bytes are needed for the three KSNs and the uid. Whether emvKsn is
        // present decides below if the KSNs have to be fetched separately.
        if (L >= 56) {
            info["pinKsn"] = oroSwipeHex(payload.subspan(14, 10));
            info["trackKsn"] = oroSwipeHex(payload.subspan(24, 10));
            info["emvKsn"] = oroSwipeHex(payload.subspan(34, 10));
            info["uid"] = oroSwipeHex(payload.subspan(44, 12));
            oroSwipeFixPinKsn(info);
        }
        if (!csn.empty()) info["csn"] = csn;
    } catch (const std::out_of_range&) {
        ResetTimerAndResetTempData();
        raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError, oroSwipeCommError("DataLengthNotMatch 3"));
        return;
    }
    record_.tempDeviceInfoResultDict = info;
    // The same answer serves two purposes. If it was requested just to see whether a reader is
    // there, the app gets the device-here event and not the details; the flag is cleared so the
    // next answer is treated normally.
    if (record_.getDeviceInfoFlag_isDeviceHere) {
        record_.getDeviceInfoFlag_isDeviceHere = false;
        scheduleDelivery("performSelector_onDeviceHere", 1004, [](auto& self) { self.deliverDeviceHere(); });
    } else if (info.contains("emvKsn")) {
        record_.getDeviceInfoFlag_isGetDeviceInfoWithGetKsn = false;
        scheduleDelivery("performSelector_onReturnDeviceInfo", 1004,
                         [](auto& self) { self.deliverDeviceInfo(); });
    } else {
        // A short answer has no KSNs, so they are asked for before the app hears anything. The
        // flag has to be set before getKsn(), since handleKsn relies on it to add its values to
        // the stored information and deliver both as one.
        record_.getDeviceInfoFlag_isGetDeviceInfoWithGetKsn = true;
        getKsn();
    }
}

void EmvDevice3_EmvSwOldProtocl_MainController::handleKsn(std::string_view, ByteView payload) {
    setIdle("OroSwipe0DecodeCommandData:");
    const std::size_t L = payload.size();
    // Three KSNs of ten bytes and a uid of twelve make 42, the least that can be split up below.
    if (L <= 41) {
        // Too short for the KSNs: an empty answer. A device-information request waiting for them is
        // completed without them rather than left waiting.
        record_.tempKsnResultDict = Value::object();
        if (record_.getDeviceInfoFlag_isGetDeviceInfoWithGetKsn) {
            record_.getDeviceInfoFlag_isGetDeviceInfoWithGetKsn = false;
            scheduleDelivery("performSelector_onReturnDeviceInfo", 1004,
                             [](auto& self) { self.deliverDeviceInfo(); });
            return;
        }
        scheduleDelivery("performSelector_onReturnKsn", 1004, [](auto& self) { self.deliverKsn(); });
        return;
    }
    Value ksn = Value::object();
    ksn["pinKsn"] = oroSwipeHex(payload.subspan(0, 10));
    ksn["trackKsn"] = oroSwipeHex(payload.subspan(10, 10));
    ksn["emvKsn"] = oroSwipeHex(payload.subspan(20, 10));
    ksn["uid"] = oroSwipeHex(payload.subspan(30, 12));
    // With 42 to 51 bytes there is no serial number, and from 52 on the ten bytes at 42 are it. A
    // count byte at 52 can replace them: with 60 bytes and a count of 7, bytes 53 to 59 are used.
    // Unlike in handleDeviceInfo, a count of zero empties the number; a count that runs past the
    // end leaves the ten bytes in place.
    std::string csn = L >= 52 ? oroSwipeHex(payload.subspan(42, 10)) : std::string();
    if (L > 52) {
        const std::size_t n = payload[52];
        if (L >= 53 + n) csn = n == 0 ? std::string() : oroSwipeHex(payload.subspan(53, n));
    }
    ksn["csn"] = csn;
    // Has to wait until pinKsn and emvKsn are both in the object, as one is rebuilt from the
    // other.
    oroSwipeFixPinKsn(ksn);
    record_.tempKsnResultDict = ksn;
    if (record_.getDeviceInfoFlag_isGetDeviceInfoWithGetKsn) {
        record_.getDeviceInfoFlag_isGetDeviceInfoWithGetKsn = false;
        // Completes a device-information request: the values are merged into the stored
        // information, replacing entries of the same name such as csn, and the app gets the device
        // information event but no separate KSN event.
        for (const auto& [k, v] : ksn.items()) record_.tempDeviceInfoResultDict[k] = v;
        scheduleDelivery("performSelector_onReturnDeviceInfo", 1004,
                         [](auto& self) { self.deliverDeviceInfo(); });
        return;
    }
    scheduleDelivery("performSelector_onReturnKsn", 1004, [](auto& self) { self.deliverKsn(); });
}

void EmvDevice3_EmvSwOldProtocl_MainController::handleEncryptData(std::string_view, ByteView payload) {
    const std::int32_t count = payload.size() < 2 ? kOroSwipeLoneBlock : payload[0];
    const std::int32_t number = payload.size() < 2 ? kOroSwipeLoneBlock : payload[1];
    // The answer pieces run in step with the pieces sent: the expected piece is added and the next
    // one is sent. A piece with another number adds nothing.
    if (number == record_.currSendEncryptDataIndex) {
        ++record_.currSendEncryptDataIndex;
        if (number == 1) {
            // Piece 1 has the ten-byte KSN ahead of the data; later pieces have data directly
            // after the two counters. Piece 1 assigns where later ones append, so its data replace
            // those of an earlier encryption.
            if (payload.size() >= 12) record_.tempEncryptDataKsn = oroSwipeHex(payload.subspan(2, 10));
            if (payload.size() > 12) record_.tempEncryptDataResult = oroSwipeHex(payload.subspan(12));
        } else {
            record_.tempEncryptDataResult += oroSwipeHex(oroSwipeFrom(payload, 2));
        }
        sendPiece(cmd::kEncryptData, record_.currSendEncryptDataIndex);
    }
    if (number == count)
        scheduleDelivery("performSelector_onReturnEncryptDataResult", 1003,
                         [](auto& self) { self.deliverEncryptDataResult(); });
}

void EmvDevice3_EmvSwOldProtocl_MainController::handleApdu(const std::string& data) {
    setIdle("OroSwipe0DecodeCommandData:");
    auto& handled = record_.ignoreCmdArray;
    if (std::find(handled.begin(), handled.end(), cmd::kApduReceive) == handled.end())
        handled.emplace_back(cmd::kApduReceive);
    // Taken now for the event that runs later. Both APDU events also mark the block transfer as
    // ended, under the lock, since they run outside this call.
    const bool pkcs7 = record_.isSendApduWithPkcs7;
    std::weak_ptr<EmvDevice3_EmvSwOldProtocl_MainController> weak = weak_from_this();
    const auto before = [weak] {
        if (auto self = weak.lock()) {
            Lock inner(self->core_.mutex());
            self->record_.currCmdBlockNum_OldProtocol = kOroSwipeNoTransfer;
        }
    };
    // No data means the exchange with the card failed. It is reported through the event of the
    // form that was asked for, with false and an empty answer.
    if (data.empty()) {
        if (pkcs7) {
            raise([](Delegate& d) { d.onOroSwipe0ReturnApduResultWithPkcs7PaddingApdu(false, ""); }, before);
        } else {
            raise([](Delegate& d) { d.onOroSwipe0ReturnApduResultApduApduLength(false, "", 0); }, before);
        }
        return;
    }
    const Bytes bytes = CH3_GenericChannelController::hexStringToBytes(data);
    // Two header bytes and a check byte are the least there can be. This has to be tested before
    // the header is read and before size() - 3 is computed below, which would wrap around for
    // anything shorter.
    if (bytes.size() <= 2) {
        ResetTimerAndResetTempData();
        raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError, oroSwipeCommError("DataLengthNotMatch 79"));
        return;
    }
    if (!CH3_GenericChannelController::validateSpCrc(bytes)) {
        ResetTimerAndResetTempData();
        raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError, oroSwipeCommError("DataLengthNotMatch 7"));
        return;
    }
    // The header is read high byte first. Two top bits of 10 mark the padded form: 0x8010 masked
    // with 0xC000 is 0x8000. With 0x0010 the plain event is used and receives 16 as the length,
    // unless the command was sent with PKCS7 padding, which selects the padded event regardless of
    // the header.
    const std::int32_t header = (bytes[0] << 8) | bytes[1];
    // Leaves out the two header bytes and the check byte at the end, so eight bytes give an answer
    // of five.
    const std::string answer = oroSwipeHex(ByteView(bytes).subspan(2, bytes.size() - 3));
    if ((header & 0xC000) == 0x8000 || pkcs7) {
        raise([answer](Delegate& d) { d.onOroSwipe0ReturnApduResultWithPkcs7PaddingApdu(true, answer); },
              before);
    } else {
        raise([answer,
               header](Delegate& d) { d.onOroSwipe0ReturnApduResultApduApduLength(true, answer, header); },
              before);
    }
}

void EmvDevice3_EmvSwOldProtocl_MainController::handleTarmu(std::string_view, ByteView payload) {
    setIdle("OroSwipe0DecodeCommandData:");
    const auto fail = [this](const char* detail) {
        ResetTimerAndResetTempData();
        raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError, oroSwipeCommError(detail));
    };
    // Byte 0 is the kind of answer and byte 1 the length of the data. 1B 02 90 00 is a single
    // exchange with the answer "9000". The separate codes 77-01 to 77-03 tell a missing header,
    // missing data and an unknown kind apart.
    if (payload.size() < 2) return fail("DataLengthNotMatch 77-01");
    const std::size_t n = payload[1];
    if (payload.size() < 2 + n || payload.size() <= 2) return fail("DataLengthNotMatch 77-02");
    const std::string data = oroSwipeHex(payload.subspan(2, n));
    if (payload[0] == 0x1B) {
        raise([data](Delegate& d) { d.onOroSwipe0ReturnTarmuExchangeApduResult(data); });
        return;
    }
    if (payload[0] != 0x21) return fail("DataLengthNotMatch 77-03");
    // A batch is answered one command at a time. The answer is filed under the key of the command
    // last sent; a key that is not a string is turned into its JSON text, so the number 3 becomes
    // "3".
    ++record_.currNumOfReceicedBatch;
    const std::string key = record_.currKeyOfSentBatch.is_string()
                                ? record_.currKeyOfSentBatch.get<std::string>()
                                : record_.currKeyOfSentBatch.dump();
    record_.batchResponseResultDict[key] = data;
    // The next command goes out only now that the previous answer is stored, so currKeyOfSentBatch
    // still named the right command above.
    if (record_.currNumOfReceicedBatch != record_.totalNumberOfBatch) {
        sendOneCommandFromBatch(cmd::kExchangeApdu);
        return;
    }
    // Copied before the batch fields are cleared, so the delayed event has its own results and a
    // new batch can start in the meantime.
    const Value results = record_.batchResponseResultDict;
    record_.clearBatchDataTempValue();
    std::weak_ptr<EmvDevice3_EmvSwOldProtocl_MainController> weak = weak_from_this();
    // A fixed delay and no cancelling: each finished batch is delivered.
    core_.decodeLoop()->postAfter(vplatform::secondsToDuration(0.6), [weak, results] {
        if (auto self = weak.lock())
            self->raise([results](Delegate& d) { d.onOroSwipe0ReturnTarmuBatchExchangeApduResult(results); });
    });
}

void EmvDevice3_EmvSwOldProtocl_MainController::handleCapkBlock(std::string_view name, ByteView payload) {
    // Renewed with each piece. Dispatch has already stopped the timers for these names, so without
    // this a missing piece would leave the exchange without a limit.
    armPieceTimer(5.0);
    const std::int32_t count = payload.size() < 2 ? kOroSwipeLoneBlock : payload[0];
    const std::int32_t number = payload.size() < 2 ? kOroSwipeLoneBlock : payload[1];
    // Piece 1 starts a new collection, which keeps pieces of an interrupted transfer out of this
    // one.
    if (number == 1) record_.tempCAPKResult = Value::object();
    if (payload.size() > 2)
        record_.tempCAPKResult["CAPKBlock_" + std::to_string(number)] = oroSwipeHex(payload.subspan(2));
    // The piece whose number equals the count triggers the assembly. A payload under two bytes
    // gets the same negative number for both, so the loop below does not run and the event goes up
    // with empty text.
    if (number != count) return;
    stopTimerInAllThread();
    setIdle("OroSwipe0DecodeCommandData:");
    std::string text;
    // The pieces are joined by number and not by arrival, and a gap is reported instead of being
    // skipped. The last two characters of the command name end the error text and show which of
    // the four answers was incomplete.
    for (std::int32_t i = 1; i <= count; ++i) {
        const std::string key = "CAPKBlock_" + std::to_string(i);
        if (!record_.tempCAPKResult.contains(key)) {
            raiseError(EmvDevice3_GlobalEnum_ErrorType_CommError,
                       oroSwipeCommError("DataLengthNotMatch " + std::string(name.substr(name.size() - 2))));
            return;
        }
        text += record_.tempCAPKResult[key].get<std::string>();
    }
    // The keys and reports go up converted, the conversions running when the event does.
    if (name == cmd::kCAPKList) {
        raise([text](Delegate& d) {
            Value keys = Value::array();
            for (const CAPK& capk : emv3_capk::CAPKUtility_getCAPKListArray(text))
                keys.push_back(emv3_capk::toValue(capk));
            d.onOroSwipe0ReturnCAPKList(keys);
        });
    } else if (name == cmd::kCAPKDetail) {
        raise([text](Delegate& d) {
            CAPK capk;
            // Details that cannot be read are passed up as an empty std::any, so the receiver has
            // to test for a value before casting.
            d.onOroSwipe0ReturnCAPKDetail(
                emv3_capk::CAPKUtility_getCAPKListDetailObject(text, capk) ? std::any(capk) : std::any());
        });
    } else if (name == cmd::kEmvReportList) {
        raise([text](Delegate& d) {
            d.onOroSwipe0ReturnEmvReportList(emv3_capk::EmvReportUtility_getEmvReportDict(text));
        });
    } else {
        // The single report has no conversion; its hex text goes up as it was joined.
        raise([text](Delegate& d) { d.onOroSwipe0ReturnEmvReport(text); });
    }
}

// ---- Deliveries
// --------------------------------------------------------------------------------------------------

void EmvDevice3_EmvSwOldProtocl_MainController::deliverDeviceHere() {
    // The deliveries run as scheduled steps after the handler has returned, which is why they
    // depend on record_ and not on the payload.
    scheduleStopWithoutBackgroundError();
    setIdle("performSelector_onDeviceHere");
    raise([](Delegate& d) { d.onOroSwipe0DeviceHere(true); });
}

void EmvDevice3_EmvSwOldProtocl_MainController::deliverKsn() {
    scheduleStopWithoutBackgroundError();
    setIdle("performSelector_onReturnKsn");
    std::weak_ptr<EmvDevice3_EmvSwOldProtocl_MainController> weak = weak_from_this();
    raise([weak](Delegate& d) {
        auto self = weak.lock();
        if (!self) return;
        Value ksn;
        {
            // The values are taken and emptied under the lock, and the scope ends before the
            // delegate is called, so the app's code does not run with this lock held.
            Lock lock(self->core_.mutex());
            ksn = self->record_.tempKsnResultDict.is_object() ? self->record_.tempKsnResultDict
                                                              : Value::object();
            self->record_.tempKsnResultDict = Value::object();
        }
        d.onOroSwipe0ReturnKsn(ksn);
    });
}

void EmvDevice3_EmvSwOldProtocl_MainController::deliverDeviceInfo() {
    scheduleStopWithoutBackgroundError();
    setIdle("performSelector_onReturnDeviceInfo");
    std::weak_ptr<EmvDevice3_EmvSwOldProtocl_MainController> weak = weak_from_this();
    raise([weak](Delegate& d) {
        auto self = weak.lock();
        if (!self) return;
        Value info;
        {
            Lock lock(self->core_.mutex());
            // handleDeviceInfo or handleKsn has put this together. It is emptied once taken, so
            // KSNs merged for one request do not show up in the next.
            info = self->record_.tempDeviceInfoResultDict;
            self->record_.tempDeviceInfoResultDict = Value::object();
        }
        d.onOroSwipe0ReturnDeviceInfo(info);
    });
}

void EmvDevice3_EmvSwOldProtocl_MainController::deliverCheckCardResult() {
    Lock lock(core_.mutex());
    // NoCard schedules the stop without background error; other results go through the ten-second
    // audio stop instead.
    if (record_.checkCardResult == EmvDevice3_GlobalEnum_CheckCardResult_NoCard) {
        scheduleStopWithoutBackgroundError();
    } else {
        performSelector_stopAudioAfterPressedHome(10.0);
    }
    setIdle("performSelector_onReturnCheckCardResult");
    // Read when the event runs, and emptied after it, so each result is delivered once.
    std::weak_ptr<EmvDevice3_EmvSwOldProtocl_MainController> weak = weak_from_this();
    raise([weak](Delegate& d) {
        auto self = weak.lock();
        if (!self) return;
        std::int32_t result = 0;
        Value card;
        {
            Lock inner(self->core_.mutex());
            result = self->record_.checkCardResult;
            card = self->record_.cardDataDict;
            self->record_.cardDataDict = Value::object();
        }
        d.onOroSwipe0ReturnCheckCardResultCardDataDict(result, card);
    });
}

void EmvDevice3_EmvSwOldProtocl_MainController::deliverTransactionResult() {
    Lock lock(core_.mutex());
    // The reset comes first, yet the result is read from tempTransactionResultData afterwards. The
    // reset must therefore go on leaving that field alone, or the app would get a wrong result.
    ResetTimerAndResetTempData();
    record_.clearPresetAmountData();
    scheduleStopWithoutBackgroundError();
    const auto result =
        static_cast<std::int32_t>(ch3_value::integer(record_.tempTransactionResultData, "TransactionResult"));
    // The event's data argument is an empty object; the result code is all this protocol passes on
    // here.
    raise([result](Delegate& d) { d.onOroSwipe0ReturnTransactionResultData(result, Value::object()); });
}

void EmvDevice3_EmvSwOldProtocl_MainController::deliverEncryptDataResult() {
    setIdle("performSelector_onReturnEncryptDataResult");
    std::weak_ptr<EmvDevice3_EmvSwOldProtocl_MainController> weak = weak_from_this();
    raise([weak](Delegate& d) {
        auto self = weak.lock();
        if (!self) return;
        std::string data, ksn;
        {
            // The two texts are copied and stay in record_, unlike in the other deliveries; piece
            // 1 of the next encryption writes over them.
            Lock lock(self->core_.mutex());
            data = self->record_.tempEncryptDataResult;
            ksn = self->record_.tempEncryptDataKsn;
        }
        d.onOroSwipe0ReturnEncryptDataResultKsn(data, ksn);
    });
}

// The names are compared as text and must match those given in handleReaderRequest and
// handleAmountRequest letter for letter. A name that matches none makes the driver idle but raises
// no event.
void EmvDevice3_EmvSwOldProtocl_MainController::deliverRequest(std::string_view name) {
    setIdle(name);
    if (name == "performSelector_onRequestSetAmount") {
        raise([](Delegate& d) { d.onOroSwipe0RequestSetAmount(); });
    } else if (name == "performSelector_onRequestPinEntry") {
        raise([](Delegate& d) { d.onOroSwipe0RequestPinEntry(); });
    } else if (name == "performSelector_onRequestTerminalTime") {
        raise([](Delegate& d) { d.onOroSwipe0RequestTerminalTime(); });
    } else if (name == "performSelector_onRequestCheckServerConnectivity") {
        raise([](Delegate& d) { d.onOroSwipe0RequestCheckServerConnectivity(); });
    } else if (name == "performSelector_onRequestFinalConfirm") {
        raise([](Delegate& d) { d.onOroSwipe0RequestFinalConfirm(); });
    }
}

void EmvDevice3_EmvSwOldProtocl_MainController::deliverSelectApplication() {
    setIdle("performSelector_onRequestSelectApplication");
    std::weak_ptr<EmvDevice3_EmvSwOldProtocl_MainController> weak = weak_from_this();
    raise([weak](Delegate& d) {
        auto self = weak.lock();
        if (!self) return;
        Value list = Value::array();
        {
            // The labels go up in the order their pieces arrived. The array is emptied at the same
            // time, so the next list does not grow out of this one.
            Lock lock(self->core_.mutex());
            for (const auto& label : self->record_.selectApplicationArray) list.push_back(label);
            self->record_.selectApplicationArray.clear();
        }
        d.onOroSwipe0RequestSelectApplication(list);
    });
}

void EmvDevice3_EmvSwOldProtocl_MainController::deliverOnlineProcess() {
    Lock lock(core_.mutex());
    setIdle("performSelector_onRequestOnlineProcess");
    // The text is fixed here, so clearing tlvHexString in the step passed with the event cannot
    // affect what the app receives. If the checksum does not match, the app gets the error text of
    // validateFormat61 as the request data.
    const std::string tlv = validateFormat61(record_.tlvHexString);
    std::weak_ptr<EmvDevice3_EmvSwOldProtocl_MainController> weak = weak_from_this();
    raise([tlv](Delegate& d) { d.onOroSwipe0RequestOnlineProcess(tlv); }, {},
          [weak] {
              if (auto self = weak.lock()) {
                  Lock inner(self->core_.mutex());
                  self->record_.tlvHexString.clear();
              }
          });
}

void EmvDevice3_EmvSwOldProtocl_MainController::deliverVerifyID() {
    setIdle("performSelector_onRequestVerifyID");
    std::weak_ptr<EmvDevice3_EmvSwOldProtocl_MainController> weak = weak_from_this();
    raise([weak](Delegate& d) {
        auto self = weak.lock();
        if (!self) return;
        std::string data;
        {
            Lock lock(self->core_.mutex());
            // Taken and emptied in one step under the lock, which leaves the shared field free for
            // the next block transfer.
            data = self->record_.tlvHexString;
            self->record_.tlvHexString.clear();
        }
        d.onOroSwipe0RequestVerifyID(data);
    });
}

// ---- Extras -----------------------------------------------------------------------------------------------

std::string EmvDevice3_EmvSwOldProtocl_MainController::referralTextOf(ByteView payload) {
    // Only whole padding bytes at the end go: an "FF" that spans two bytes (0x0F, 0xF3) is data.
    std::size_t end = payload.size();
    while (end > 0 && payload[end - 1] == 0xFF) --end;
    // 41 42 FF FF becomes "4142", and a payload of nothing but FF becomes empty text. An FF in the
    // middle is kept, since the loop stops at the first other byte from the end.
    return oroSwipeHex(payload.first(end));
}

std::string EmvDevice3_EmvSwOldProtocl_MainController::validateFormat61(const std::string& hex) {
    // Unwraps the checked form: "FF61", four digits of length, the content and two check digits.
    // Text that does not start that way or has under ten digits is returned unchanged, so callers
    // can pass in anything. The comparison is with capital letters.
    if (hex.size() < 10 || hex.compare(0, 4, "FF61") != 0) return hex;
    const std::string rest = hex.substr(2);
    const std::int64_t length = CH3_GenericChannelController::hexStringToInt(rest.substr(2, 4));
    // The length counts bytes, hence two digits each. "FF610002ABCD5A" leaves "610002ABCD5A" in
    // rest: length 2, content "ABCD" from position 6, check digits "5A" from position 10. The 8 in
    // the next test is tag, length and check digits together, 2 + 4 + 2.
    const std::size_t contentDigits = static_cast<std::size_t>(2 * length);
    if (rest.size() < contentDigits + 8) return "Invalid FID 61 checksum";
    const std::string content = rest.substr(6, contentDigits);
    const std::string check = rest.substr(contentDigits + 6, 2);
    // The checksum runs over the tag 61, the length and the content; the leading FF and the check
    // digits themselves are left out.
    const Bytes covered = CH3_GenericChannelController::hexStringToBytes(rest.substr(0, rest.size() - 2));
    const std::uint8_t checkByte = CH3_GenericChannelController::hexStringToUnsignedChar(check);
    if (CH3_GenericChannelController::isChecksumValid_Crc8CChecksum(covered, checkByte)) return content;
    // Failure is returned as text and not thrown. The callers do not test for it, so this wording
    // reaches the app as data.
    return "Invalid FID 61 checksum";
}

std::string EmvDevice3_EmvSwOldProtocl_MainController::batteryVoltageToPercentage(std::string_view voltage) {
    // The entry at position k is the highest voltage that still counts as k - 1 percent, so the
    // table must stay in ascending order and keep its 101 entries.
    static constexpr double kVolts[101] = {
        3.397, 3.442, 3.475, 3.5,   3.518, 3.534, 3.546, 3.555, 3.565, 3.573, 3.579, 3.584, 3.588,
        3.596, 3.601, 3.605, 3.609, 3.613, 3.618, 3.621, 3.626, 3.629, 3.634, 3.637, 3.641, 3.644,
        3.648, 3.651, 3.654, 3.657, 3.661, 3.663, 3.665, 3.669, 3.672, 3.675, 3.678, 3.681, 3.684,
        3.688, 3.692, 3.695, 3.698, 3.702, 3.706, 3.71,  3.714, 3.717, 3.721, 3.726, 3.73,  3.734,
        3.738, 3.743, 3.748, 3.753, 3.758, 3.763, 3.768, 3.773, 3.778, 3.784, 3.787, 3.795, 3.801,
        3.806, 3.812, 3.819, 3.823, 3.83,  3.837, 3.843, 3.85,  3.856, 3.862, 3.869, 3.877, 3.884,
        3.889, 3.899, 3.907, 3.914, 3.922, 3.932, 3.94,  3.948, 3.955, 3.966, 3.975, 3.982, 3.993,
        4.002, 4.011, 4.022, 4.033, 4.043, 4.054, 4.066, 4.077, 4.092, 4.11};
    double volts = 0;
    try {
        // Text that is not a number becomes 0 volts and so "0" percent; no exception leaves the
        // method.
        volts = std::stod(std::string(voltage));
    } catch (const std::exception&) {
        volts = 0;
    }
    // Finds the first entry not below the voltage and reports one step less. 3.964 stops at 3.966,
    // position 87, and gives "86". Anything up to 3.442 gives "0", 4.11 gives "99", and only a
    // voltage above the last entry gives "100".
    for (int k = 0; k < 101; ++k)
        if (kVolts[k] >= volts) return std::to_string(k == 0 ? 0 : k - 1);
    return "100";
}

}  // namespace draviton
