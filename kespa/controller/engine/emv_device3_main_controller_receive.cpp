// The receive side of the current-protocol controller: channel acknowledgements in both directions,
// reassembly of multi-block answers, legacy recognition, payload validation and the decoder frame with
// the initialisation, session, device-information and power answers.

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include "kespa/channel/ch3_channel_types.h"
#include "kespa/channel/ch3_generic_channel_controller.h"
#include "kespa/channel/codec/ch3_byte_stuffing.h"
#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/channel/codec/ch3_tlv_codec.h"
#include "kespa/channel/codec/ch3_value_access.h"
#include "kespa/controller/commands/emv_device3_command_support.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/engine/emv_device3_payload_validation.h"
#include "kespa/controller/engine/emv_device3_tag_decode_utility.h"
#include "kespa/controller/model/emv_device3_device_status.h"
#include "kespa/controller/model/emv_device3_format_protocol.h"
#include "kespa/controller/model/emv_device3_keys.h"
#include "kespa/controller/model/emv_device3_main_controller_constants.h"
#include "platform/core/log.h"

namespace draviton {

namespace {

// Counted from the moment the reader announces its reset or power-down. reportThenDisconnect
// queues the event first and lets this much time pass before it drops the link.
constexpr double kForcedDisconnectDelaySeconds = 1.12;
// A session error for a reader without session support waits for the reader's last answer.
constexpr double kDeferredSessionErrorSeconds = 1.2;
// joinBlocks arms a timer with these two values after it has acknowledged a block that is not the
// last one.
constexpr float kNextBlockWaitSeconds = 2.0f;
constexpr std::int32_t kNextBlockSends = 4;
// The limit counts NACKs with no successful acknowledgement between them: the first four are
// handled by status, the fifth gives the command up.
constexpr std::int32_t kReaderNackLimit = 5;
// Four unreadable answers in a row each restart the initialisation; the fifth ends it with an
// error. A frame that passes validation sets the count back to zero.
constexpr std::int32_t kInvalidAnswerRetries = 4;
// Offset of the command id in a raw received frame, so the id is at bytes 4 and 5.
constexpr std::size_t kFrameHeader = 4;

using vplatform::Bytes;
using vplatform::ByteView;
using vplatform::Value;

// Selects the channel entry point that takes the handed-on frames, since the classic and
// low-energy links have separate ones.
enum class ReceiveOldReaderLink { Classic, LowEnergy };

// A reader with old firmware may answer the initialisation in the same read as its acknowledgement.
// Once the OroPad driver holds the channel, the frames after the one that revealed the old reader are
// its to decode: they go through the channel again, as if just received.
void receiveHandOnFramesAfterTheFirst(CH3_GenericChannelController* channel, ByteView oldData,
                                      ReceiveOldReaderLink link) {
    if (!channel || oldData.empty() || oldData[0] != CH3_ByteStuffing::kFrameStart) return;
    const auto pieces = CH3_ByteStuffing::splitStuffedPieces(oldData);
    // A single piece is the frame that revealed the old reader, which leaves nothing to hand on.
    if (pieces.size() < 2) return;
    // Takes everything from the start of the second piece to the end of the read, so with three
    // frames the second and third go on together in one chunk. This needs the pieces to be views
    // into oldData: both pointers must belong to the same buffer. The bytes are copied, so the
    // channel gets a buffer of its own.
    const Bytes rest(pieces[1].data(), oldData.data() + oldData.size());
    if (link == ReceiveOldReaderLink::Classic) {
        channel->onBTv2DataReceived(rest);
    } else {
        channel->onBTv4DataReceived(rest);
    }
}

// Turns a tag value held as hex text into the characters it encodes, for example "312E30" into
// "1.0".
std::string asciiOfHex(std::string_view hex) {
    const Bytes bytes = ch3_hex::decode(hex);
    return std::string(bytes.begin(), bytes.end());
}

// The whole text must be hexadecimal: one other character discards the digits read so far and
// gives the fallback, as does empty text. "0100" runs through 0, 1, 16 and ends at 256.
std::int64_t hexNumberOr(std::string_view hex, std::int64_t otherwise) {
    if (hex.empty()) return otherwise;
    std::int64_t v = 0;
    for (char c : hex) {
        const int d = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                      : (c >= 'A' && c <= 'F')                    ? c - 'A' + 10
                      : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                                                                  : -1;
        // The size is tested before the multiplication, so the largest value reached is 2^40 * 16
        // + 15, which still fits in 64 bits. Longer numbers give the fallback instead of
        // overflowing.
        if (d < 0 || v > (std::int64_t{1} << 40)) return otherwise;
        v = v * 16 + d;
    }
    return v;
}

using emv3_commands::eventWith;

std::int32_t intOf(const Value& dict, const char* key) {
    return static_cast<std::int32_t>(ch3_value::integer(dict, key));
}

// Destroys a dictionary's entries before the dictionary: the JSON library's destructor first moves a
// non-empty container's entries onto a heap-allocated stack of its own, which an emptied one skips.
struct ReceiveEntriesFirst {
    // Refers to the caller's dictionary and does not own it, so the dictionary must be declared
    // before this guard.
    Value& dict;
    explicit ReceiveEntriesFirst(Value& d) : dict(d) {}
    // Not copyable, because a copy that went out of scope early would empty the dictionary while
    // it is still being read.
    ReceiveEntriesFirst(const ReceiveEntriesFirst&) = delete;
    ReceiveEntriesFirst& operator=(const ReceiveEntriesFirst&) = delete;
    ~ReceiveEntriesFirst() {
        // get_ref throws when the value has another type, and an exception leaving a destructor
        // ends the process, hence the check for an object first.
        if (dict.is_object()) dict.get_ref<Value::object_t&>().clear();
    }
};

}  // namespace

// ---- Delayed work ------------------------------------------------------------------------------------

void EmvDevice3_MainController::performAfterDelay(double seconds,
                                                  std::function<void(EmvDevice3_MainController&)> work) {
    // The calling thread's own run loop is preferred, so delayed work stays on the thread that
    // asked for it. A thread without a loop uses the channel's decode thread.
    std::shared_ptr<vplatform::RunLoop> loop;
    if (auto* current = vplatform::RunLoop::current()) {
        loop = current->shared_from_this();
    } else if (channel_) {
        loop = channel_->sendAndDecodeThread();
    }
    // With no loop at all the work runs at once on the calling thread, without the delay. Callers
    // must therefore cope with their work running before this call returns.
    if (!loop) {
        work(*this);
        return;
    }
    // The observer is copied out under the mutex and called after it is released, so an observer
    // that calls setDeferralObserver does not deadlock. Holding the shared pointer also keeps it
    // alive if it is replaced meanwhile.
    std::shared_ptr<const DeferralObserver> observer;
    {
        std::lock_guard lock(deferralObserverMutex_);
        observer = deferralObserver_;
    }
    if (observer && seconds > 0) (*observer)(std::chrono::steady_clock::now(), seconds);
    // Pending work must not keep the controller alive: once the controller is gone, the posted
    // callback finds an empty pointer and does nothing.
    std::weak_ptr<EmvDevice3_MainController> weak = weak_from_this();
    // The work is posted under callbackTag_, apart from the deferred session error's
    // sessionErrorTag_, so cancelling that error in decodeInitResult leaves this work queued.
    loop->postAfter(
        vplatform::secondsToDuration(seconds),
        [weak, work = std::move(work)] {
            if (auto self = weak.lock()) work(*self);
        },
        &callbackTag_);
}

void EmvDevice3_MainController::setDeferralObserver(DeferralObserver observer) {
    // An empty function becomes a null pointer, which switches observing off. The shared copy is
    // built before the mutex is taken to keep the locked part short.
    auto shared = observer ? std::make_shared<const DeferralObserver>(std::move(observer)) : nullptr;
    std::lock_guard lock(deferralObserverMutex_);
    deferralObserver_ = std::move(shared);
}

void EmvDevice3_MainController::performInSessionAfterDelay(
    double seconds, std::function<void(EmvDevice3_MainController&)> work) {
    // The link session is read when the work is queued, not when the timer fires. runInSession can
    // then tell work that belongs to an earlier link from work for the present one.
    const std::uint64_t session = linkSession_.current();
    performAfterDelay(seconds, [session, work = std::move(work)](EmvDevice3_MainController& self) {
        self.runInSession(session, [&] { work(self); });
    });
}

// The usual way to raise an event from a decoder. Where a run loop exists, the handler runs in a
// later turn of it and not in the middle of decoding the frame. The work must own what it uses,
// because the frame's data is gone by then.
void EmvDevice3_MainController::answerLater(std::function<void(EmvDevice3_MainController&)> work) {
    performInSessionAfterDelay(emv3_main::kAnswerDelaySeconds, std::move(work));
}

// ---- Receive path ------------------------------------------------------------------------------------

std::string EmvDevice3_MainController::getCommandIdBeforeReceivedAllBlocks(ByteView whole) {
    // Works on the raw frame of a first block, before the answer is complete: bytes 02 48 after
    // the header give "0248". A frame shorter than six bytes gives an empty id.
    if (whole.size() < kFrameHeader + 2) return {};
    return ch3_hex::encode(whole.subspan(kFrameHeader, 2));
}

std::string EmvDevice3_MainController::getFirstTagIdBeforeReceivedAllBlocks(ByteView whole) {
    // The first tag lies five bytes after the start of the command id, at bytes 9 and 10 of the
    // raw frame, so at least 11 bytes are needed. Shorter frames give an empty string, which
    // matches none of the tags compared by the caller.
    if (whole.size() < kFrameHeader + 7) return {};
    return ch3_hex::encode(whole.subspan(kFrameHeader + 5, 2));
}

void EmvDevice3_MainController::TriggerCallback_onDetectedLargeTlvDataCurrentBlockIndex(
    ByteView whole, std::int32_t blockIndex) {
    // The command id and the first tag are at known offsets in block 0; later blocks carry
    // continued data at those places.
    if (blockIndex != 0) return;
    const std::string id = getCommandIdBeforeReceivedAllBlocks(whole);
    if (id.empty() ||
        EmvDevice3_FormatProtocol::sharedInstance().commandIDOf("DeviceCmd_LargeEmvData_0x0248") != id)
        return;
    const std::string tag = getFirstTagIdBeforeReceivedAllBlocks(whole);
    // The tag selects both the event method and the name under which its one-time mark is kept, so
    // the two must be set together.
    void (EmvDevice3_MainController::*event)(EmvDevice3_EventDict) = nullptr;
    const char* name = nullptr;
    if (tag == "DF3B") {
        event = &EmvDevice3_MainController::PS_onOnlineProcessDataDetected;
        name = "PS_onOnlineProcessDataDetected";
    } else if (tag == "DF3C") {
        event = &EmvDevice3_MainController::PS_onBatchDataDetected;
        name = "PS_onBatchDataDetected";
    } else if (tag == "DF3D") {
        event = &EmvDevice3_MainController::PS_onReversalDataDetected;
        name = "PS_onReversalDataDetected";
    } else {
        return;
    }
    // Test and mark happen in one visit to the record, so two threads cannot both find the event
    // unraised. The event itself is raised after the visit, outside the record's lock.
    const bool fired = record_->with([name](auto& f) {
        if (ch3_value::flag(f.oneTimeCallbackDict, name)) return true;
        f.oneTimeCallbackDict[name] = true;
        return false;
    });
    if (!fired) (this->*event)({});
}

// Takes one channel report and stops at the first step that claims it: link reports, the power-off
// notice, old-firmware frames, channel errors, acknowledgements of blocks sent, then blocks
// received. What remains is a complete payload for receivePayload. The order matters, because the
// later steps rely on the earlier kinds having been taken out.
void EmvDevice3_MainController::onDataReceived(const Value& dict) {
    namespace key = ch3_key;
    if (receiveLinkReport(dict)) return;
    const auto channelData = ch3_value::data(dict, key::channelData);
    if (channelData.size() >= 2 && channelData[0] == 0x00 && channelData[1] == 0x10)
        return;  // power-off notice

    // Read once, so the old-firmware, channel-error and payload steps below judge this frame by
    // the same state, even if one of them changes it.
    const bool waitingInit = isWaiting0x50Result();
    if (ch3_value::flag(dict, key::SwitchAPI_isReceivedOldFirmwareCommand) &&
        receiveOldFirmwareFrame(ch3_value::data(dict, key::SwitchAPI_OldCommandData), waitingInit))
        return;
    if (record_->isApiCommandName(emv3_cmd::kCmdSet_BluetoothStartUp_0x55))
        updateControllerStateNewState("onDataReceived:",
                                      EmvDevice3_MainControllerState_CommLinkUninitialized);

    const std::string channelError = ch3_value::text(dict, key::ChannelValidationError);
    if (!channelError.empty()) {
        // Noise while the initialisation is awaited draws no NACK: the initialisation's own timer resends it.
        if (!waitingInit) answerChannelError(channelError);
        return;
    }

    // Frames with a channel error have returned by now, so what follows is a valid frame and ends
    // the wait for one. The stop must come before joinBlocks, which starts a new timer for the
    // next block that a later stop would cancel.
    stopTimerInAllThread();
    const std::int32_t block = intOf(dict, key::currentBlockIndex);
    const std::int32_t lastBlock = intOf(dict, key::maxBlockIndex);
    // A frame without data is the reader's acknowledgement, or its refusal, of a block sent to it.
    // Its block numbers refer to the outgoing command and not to an answer.
    if (ch3_value::integer(dict, key::channelDataLength) == 0) {
        receiveChannelAck(intOf(dict, key::channelStatus), block, lastBlock);
        return;
    }
    // Declared outside the condition because payload may become a view into it and must stay valid
    // until receivePayload returns.
    Bytes joined;
    ByteView payload = channelData;
    // Block numbers start at 0, so 0 as last block means a single-block answer that needs no
    // joining, and a two-block answer has 1.
    if (lastBlock >= 1) {
        if (!joinBlocks(dict, block, lastBlock, joined)) return;
        payload = joined;
    }
    // While a forced disconnect is in flight, a complete answer of whatever content confirms it:
    // the link is dropped and the payload is not decoded. Acknowledgements and unfinished
    // multi-block answers have returned before this point.
    if (record_->isApiCommandName(emv3_cmd::HostCmd_ForceDisconnectBT_0x802A)) {
        disconnectBTv4AndResetStateCallFrom("onDataReceived:");
        return;
    }
    receivePayload(payload, dict, block, lastBlock, waitingInit);
}

// Returns true when the report has been dealt with in full and onDataReceived must stop.
bool EmvDevice3_MainController::receiveLinkReport(const Value& dict) {
    namespace key = ch3_key;
    // No receiver takes raw answers to data sent without the command protocol: they are dropped.
    if (ch3_value::flag(dict, key::isSendBT2DataWithoutCommandProtocol)) return true;
    // Name of the command that waits for the initialisation to finish. It is copied here, ahead of
    // the controller reset below.
    const Value keptName =
        record_->getCurrDeviceInfoDictionaryWithKey(emv3_key::kEmvDevice3_CmdNameAfterInitCmd);
    // The key's presence is what counts, not its value. The report is taken here when the waiting
    // command asks whether a device is there; otherwise it goes on to the checks below.
    if (ch3_value::has(dict, key::SwitchAPI_isSwiperCommand) && keptName.is_string() &&
        keptName.get<std::string>() == emv3_cmd::HostCmd_IsDeviceHere_Freq_9000and5000) {
        resetEmvDeviceController(true);
        // Cleared when it belongs to this presence check, so that a later device-information
        // answer is not taken as a second reply to it. Another request type is left as it is.
        if (record_->outCmdText(emv3_key::kEmvDevice3_outCmdDictionaryKey_getDeviceInfoType) ==
            emv3_key::getDeviceInfoType_isDeviceHere)
            record_->setOutCmdValue(emv3_key::kEmvDevice3_outCmdDictionaryKey_getDeviceInfoType, "");
        PS_onReturnDeviceHere(eventWith({{emv3_key::kEmvDevice3_Wrapper_BoolStatus1, false},
                                         {emv3_key::kEmvDevice3_Wrapper_StringData1, "Swiper"}}));
        return true;
    }
    if (ch3_value::flag(dict, key::SwitchAPI_isBT0x66StartUpResponse)) {
        // The flag is set before the initialisation is sent, so its answer cannot arrive unmarked.
        // decodeInitResult and receiveOldFirmwareFrame look at it to report a new connection
        // instead of resuming an interrupted command.
        setInit0x50Or0x5001FlagValueCallFrom(
            emv3_key::kEmvDevice3_AfterRec0x66AndSent0x50_Waiting0x51or0x5001, true, "onDataReceived:");
        init0x50CallFrom(false, "init0x50 1");
        return true;
    }
    return false;
}

// An old reader does not go through decodeInitResult, which normally stores the product id.
// Storing one here makes the reader count as known, since the other methods test for a missing or
// null product.
void EmvDevice3_MainController::setOldReaderProduct(const char* product) {
    record_->setCurrDeviceInfoDictionaryWithKeyData(
        emv3_key::kEmvDevice3_currDeviceInfoDictionary_deviceProductID, product);
}

// Returns true when the frame is used up. False, for communication modes without an old driver to
// switch to here, lets onDataReceived go on with the frame as an ordinary one.
bool EmvDevice3_MainController::receiveOldFirmwareFrame(ByteView oldData, bool waitingInit) {
    // Right after a start-up notice the link is identified by asking the channel, not by the
    // communication mode, and a connection may have to be reported. Both are done in the
    // hand-over.
    if (waitingInit && ch3_value::flag(record_->outCmdDictionary(),
                                       emv3_key::kEmvDevice3_AfterRec0x66AndSent0x50_Waiting0x51or0x5001)) {
        handOverToOroPadAfterStartUp(oldData);
        return true;
    }
    switch (commMode_->getCurrentCommMode()) {
        case EmvDevice3_CommMode_Audio:
            // An old-protocol frame over audio leads to a switch while the initialisation is
            // awaited; at other times it is dropped.
            if (!waitingInit) return true;
            stopTimerInAllThread();
            switchAPITo_OroSwipe0();
            setOldReaderProduct(emv3_main::kProductOldOroSwipe);
            continuePreviousCommandAfterInit("DetectOldCmd Audio");
            return true;
        case EmvDevice3_CommMode_BTv2:
            stopTimerInAllThread();
            // The driver is switched before the remaining frames are handed on, because those
            // frames go to whichever driver holds the channel. The interrupted command is
            // continued last, when the product is set and the frames have been passed on.
            switchAPITo_EmvDevice3_WPOldProtocl_BTv2();
            setOldReaderProduct(emv3_main::kProductOldOroPad);
            receiveHandOnFramesAfterTheFirst(channel_.get(), oldData, ReceiveOldReaderLink::Classic);
            if (waitingInit) continuePreviousCommandAfterInit("DetectOldCmd BTv2");
            return true;
        case EmvDevice3_CommMode_BTv4:
            stopTimerInAllThread();
            // Same order as for classic Bluetooth: switch, set the product, hand on the frames,
            // then continue the waiting command.
            switchAPITo_EmvDevice3_WPOldProtocl_BTv4CallFrom(false, "isReceivedOldFirmwareCommand");
            setOldReaderProduct(emv3_main::kProductOldOroPad);
            receiveHandOnFramesAfterTheFirst(channel_.get(), oldData, ReceiveOldReaderLink::LowEnergy);
            if (waitingInit) continuePreviousCommandAfterInit("DetectOldCmd BTv4");
            return true;
        default:
            return false;
    }
}

void EmvDevice3_MainController::handOverToOroPadAfterStartUp(ByteView oldData) {
    // Looks for the bytes AA F1 50 F1 anywhere in the read, not just in its first frame. The USB
    // and low-energy branches use the result to decide whether a connection event is due; the
    // classic branch raises none.
    const bool announcesStartUp = ch3_hex::encode(oldData).find("AAF150F1") != std::string::npos;
    // Cleared before the driver is switched, so that a later frame is not taken for the awaited
    // start-up answer again.
    removeInit0x50Or0x5001FlagCallFrom(emv3_key::kEmvDevice3_AfterRec0x66AndSent0x50_Waiting0x51or0x5001,
                                       "onDataReceived:");
    stopTimerInAllThread();
    if (channel_ && channel_->isConnectedBTv2DeviceWithProtocolOfKespa()) {
        switchAPITo_EmvDevice3_WPOldProtocl_BTv2();
        setOldReaderProduct(emv3_main::kProductOldOroPad);
        receiveHandOnFramesAfterTheFirst(channel_.get(), oldData, ReceiveOldReaderLink::Classic);
        return;
    }
    if (CH3_GenericChannelController::isConnectedUsbDevice_WP1()) {
        switchAPITo_EmvDevice3_WPOldProtocl_USB();
        setOldReaderProduct(emv3_main::kProductOldOroPad);
        if (announcesStartUp) PS_onUsbConnected({});
        return;
    }
    // Reached when the channel reports neither a classic Bluetooth reader nor a USB one, so low
    // energy is the remaining case.
    switchAPITo_EmvDevice3_WPOldProtocl_BTv4CallFrom(true,
                                                     "isWaiting0x50Result && isReceivedOldFirmwareCommand");
    setOldReaderProduct(emv3_main::kProductOldOroPad);
    if (announcesStartUp) {
        EmvDevice3_EventDict connected;
        if (channel_) {
            // The event carries the peripheral when the channel has one; without it the connection
            // is still reported.
            if (auto peripheral = channel_->getConnectedPeripheral()) connected.nsObject = peripheral;
        }
        PS_onBTv4Connected(std::move(connected));
    }
    // Handed on after the connection event, so an answer contained in the same read cannot reach
    // the application ahead of the connection.
    receiveHandOnFramesAfterTheFirst(channel_.get(), oldData, ReceiveOldReaderLink::LowEnergy);
}

void EmvDevice3_MainController::answerChannelError(std::string_view channelError) {
    namespace key = ch3_key;
    // Forgets the last payload, so the frame the reader sends next cannot compare equal to it and
    // be skipped as a repeat in decodeTlvCommandFormat.
    record_->setOutCmdValue(emv3_key::kEmvDevice3_outCmdDictionaryKey_PreviousChannelData, Value::binary({}));
    const std::string type = record_->outCmdText(emv3_key::kEmvDevice3_outCmdDictionaryKey_getDeviceInfoType);
    // For presence and device-information requests the running timer is left alone, so it still
    // covers the outstanding request. In other cases the wait ends here and the NACK below asks
    // the reader to send again.
    if (type != emv3_key::getDeviceInfoType_isDeviceHere &&
        type != emv3_key::getDeviceInfoType_getDeviceInfo &&
        type != emv3_key::getDeviceInfoType_getDeviceInfo_OTA)
        stopTimerInAllThread();
    // The frame could not be read, so its block numbers cannot be relied on and the NACK names
    // block 0 of 0. A format error is sent with the length status. An error text other than these
    // three draws no NACK.
    if (channelError == key::ChannelValidationError_Crc) {
        generateChannelAckCurrentBlockIndexMaxBlockIndexTriggerFrom(CH3_ChannelStatus_CrcError, 0, 0,
                                                                    "Ch.Err CRC");
    } else if (channelError == key::ChannelValidationError_Length) {
        generateChannelAckCurrentBlockIndexMaxBlockIndexTriggerFrom(CH3_ChannelStatus_LengthError, 0, 0,
                                                                    "Ch.Err Length");
    } else if (channelError == key::ChannelValidationError_Format) {
        generateChannelAckCurrentBlockIndexMaxBlockIndexTriggerFrom(CH3_ChannelStatus_LengthError, 0, 0,
                                                                    "Ch.Err Format");
    }
}

void EmvDevice3_MainController::receiveChannelAck(std::int32_t status, std::int32_t block,
                                                  std::int32_t lastBlock) {
    if (status != CH3_ChannelStatus_Success) {
        handleReaderNack(status, block, lastBlock);
        return;
    }
    // A successful acknowledgement ends a run of NACKs, so the limit in handleReaderNack applies
    // to consecutive ones.
    record_->with([](auto& f) { f.continuousNackCounter = 0; });
    // Each acknowledgement releases the next block. With a last block of 2, the one for block 0
    // sends block 1, the one for block 1 sends block 2, and the one for block 2 leaves the
    // controller idle.
    if (block < lastBlock) {
        generateCommandBlockWithBlockIndex(block + 1);
    } else {
        updateControllerStateNewState("onDataReceived: ACK", EmvDevice3_MainControllerState_Idle);
    }
}

// Collects the blocks of one answer in the record and returns true when the last one has arrived
// in order, with the whole payload in joined. For other blocks it answers the reader itself and
// returns false, and the caller must stop.
bool EmvDevice3_MainController::joinBlocks(const Value& dict, std::int32_t block, std::int32_t lastBlock,
                                           Bytes& joined) {
    namespace key = ch3_key;
    const auto channelData = ch3_value::data(dict, key::channelData);
    // The visit to the record just decides which case applies. The sending and the events follow
    // after it, because TriggerCallback_onDetectedLargeTlvDataCurrentBlockIndex visits the record
    // itself.
    enum class Step { Duplicate, OutOfOrder, More, Complete };
    std::int32_t expected = 0;
    const Step step = record_->with([&](auto& f) {
        auto& blocks = f.allReceivedDataDict;
        blocks[key::maxBlockIndex] = lastBlock;
        // Stored under its number before the order is checked. A block that came too early is
        // overwritten when it arrives again in its turn, and parts left from an earlier answer are
        // replaced in the same way, since completion requires the blocks to come in order from 0.
        blocks[std::to_string(block)] = Value::binary(Bytes(channelData.begin(), channelData.end()));
        // -1 stands for nothing received yet, which makes block 0 the next one expected.
        if (!blocks.contains(emv3_key::currMaxReceivedIndex)) blocks[emv3_key::currMaxReceivedIndex] = -1;
        const auto received = ch3_value::integer(blocks, emv3_key::currMaxReceivedIndex);
        // With block 0 received, a second block 0 is a duplicate, block 1 is the next in turn, and
        // block 2 is out of order with 1 expected.
        if (received >= block) return Step::Duplicate;
        if (block != received + 1) {
            expected = static_cast<std::int32_t>(received + 1);
            return Step::OutOfOrder;
        }
        blocks[emv3_key::currMaxReceivedIndex] = block;
        if (block != lastBlock) return Step::More;
        // Set back before joining, so the next multi-block answer starts again at block 0.
        blocks[emv3_key::currMaxReceivedIndex] = -1;
        // Joined by number and not by the dictionary's own order, in which the text "10" can come
        // before "2".
        for (std::int32_t i = 0; i <= block; ++i) {
            const auto part = ch3_value::data(blocks, std::to_string(i));
            joined.insert(joined.end(), part.begin(), part.end());
        }
        return Step::Complete;
    });
    switch (step) {
        case Step::Duplicate:
            // A duplicate is still acknowledged as received, so the reader can move on instead of
            // sending the same block again. Its data is not joined twice.
            generateChannelAckCurrentBlockIndexMaxBlockIndexTriggerFrom(
                CH3_ChannelStatus_Success, block, lastBlock, "Received duplicated block");
            return false;
        case Step::OutOfOrder:
            // The NACK names the block that is wanted, not the one that came, so the reader can go
            // back to it. handleReaderNack does the same in the other direction.
            generateChannelAckCurrentBlockIndexMaxBlockIndexTriggerFrom(
                CH3_ChannelStatus_BlockIndexError, expected, lastBlock, "BlockIndexError");
            return false;
        case Step::More:
            generateChannelAckCurrentBlockIndexMaxBlockIndexTriggerFrom(CH3_ChannelStatus_Success, block,
                                                                        lastBlock, "");
            // For an answer in several blocks this is where the early event is raised: block 0
            // passes here while more are to come. The complete answer reaches receivePayload under
            // its last block's number, which the method ignores.
            TriggerCallback_onDetectedLargeTlvDataCurrentBlockIndex(
                ch3_value::data(dict, key::wholeReceivedData), block);
            // onDataReceived has stopped the previous timer, so the wait for the next block needs
            // one of its own. It allows two seconds and four sends, and asks for a NACK on
            // timeout.
            startNewTimerTotalRemainingSendCountIsSendNackAfterTimeoutTriggerFrom(
                kNextBlockWaitSeconds, kNextBlockSends, true, "Waiting Next Block");
            return false;
        case Step::Complete:
            generateChannelAckCurrentBlockIndexMaxBlockIndexTriggerFrom(CH3_ChannelStatus_Success, block,
                                                                        lastBlock, "");
            return true;
    }
    return false;
}

void EmvDevice3_MainController::receivePayload(ByteView payload, const Value& dict, std::int32_t block,
                                               std::int32_t lastBlock, bool waitingInit) {
    namespace key = ch3_key;
    // The result holds either the command id and data or an error text, and the presence of the id
    // tells the two apart.
    Value validated = validatePayloadCommandIsEnabledChannelEncryption(
        payload, ch3_value::flag(dict, key::isEnabledChannelEncryption));
    if (ch3_value::has(validated, ch3_key::apiCommandID)) {
        // Set to idle before decoding, because decoding may itself send, for example an
        // acknowledgement or a new initialisation.
        updateControllerStateNewState("onDataReceived: payload", EmvDevice3_MainControllerState_Idle);
        TriggerCallback_onDetectedLargeTlvDataCurrentBlockIndex(ch3_value::data(dict, key::wholeReceivedData),
                                                                block);
        // Tells decodeTlvCommandFormat that the reader marked the frame as a resend. Together with
        // equal contents, this lets it skip a second decoding.
        validated["isResendFromFw"] = ch3_value::flag(dict, key::isResend);
        decodeTlvCommandFormat(validated);
        return;
    }
    // Until the product is known, an unreadable payload is not reported as an error: it restarts
    // an initialisation that is being awaited and is ignored otherwise.
    if (isUnknownProduct()) {
        if (waitingInit) retryInitOnUnreadableAnswer();
        return;
    }
    const std::string error = ch3_value::text(validated, "ApiCmdValidationError");
    // These are errors of the payload inside a channel frame that was itself valid, so they go to
    // the application; errors of the frame were answered with a NACK earlier.
    if (error == emv3_validation::kErrorLength || error == emv3_validation::kErrorCrc) {
        updateControllerStateNewState("onDataReceived: invalid", EmvDevice3_MainControllerState_Idle);
        TriggerCallback_onErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_CommError,
                                            "ErrorType_CommError - " + error);
    } else if (error == emv3_validation::kErrorDecrypt) {
        updateControllerStateNewState("onDataReceived: decrypt", EmvDevice3_MainControllerState_Idle);
        // The reader is told which block could not be decrypted, so it can react to the failure on
        // its side.
        generateChannelAckCurrentBlockIndexMaxBlockIndexTriggerFrom(CH3_ChannelStatus_DecryptionError, block,
                                                                    lastBlock, "ApiCmdErr Decrypt");
    } else if (error == emv3_validation::kErrorStopAction) {
        updateControllerStateNewState("onDataReceived: stopped", EmvDevice3_MainControllerState_Idle);
    }
}

void EmvDevice3_MainController::retryInitOnUnreadableAnswer() {
    // Counts up before comparing: answers one to four give true, the fifth sets the count to zero
    // and gives false. Counting and resetting in one visit keeps two threads from using up the
    // same try.
    const bool retry = record_->with([](auto& f) {
        if (++f.receivedInvalidCommandCounter <= kInvalidAnswerRetries) return true;
        f.receivedInvalidCommandCounter = 0;
        return false;
    });
    if (retry) {
        init0x50CallFrom(false, "init0x50 2");
        return;
    }
    // The controller is reset before the error is reported, so the application's handler finds it
    // ready for a new start.
    resetEmvDeviceController(true);
    TriggerCallback_onErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_CommError,
                                        "ErrorType_CommError - DeviceNoRespond (Unknown command format)");
}

// Decides by status whether a refused command is sent again, continued from another block or given
// up. Handling for a status comes after the check on the run of NACKs, so a reader that refuses
// everything cannot keep the exchange going.
void EmvDevice3_MainController::handleReaderNack(std::int32_t status, std::int32_t block, std::int32_t) {
    const bool limit = record_->with([](auto& f) {
        if (++f.continuousNackCounter < kReaderNackLimit) return false;
        f.continuousNackCounter = 0;
        return true;
    });
    // Ends the exchange without a resend. The counter is cleared too, so NACKs for this command do
    // not count against the next one.
    const auto abandon = [this] {
        record_->with([](auto& f) { f.continuousNackCounter = 0; });
        ResetTimerAndResetTempData();
        stopTimerInAllThread();
    };
    if (limit) {
        ResetTimerAndResetTempData();
        stopTimerInAllThread();
        TriggerCallback_onErrorErrorMessage(
            EmvDevice3_GlobalEnum_ErrorType_CommError,
            "ErrorType_CommError - DeviceNoRespond (ERROR N5-" + std::to_string(status) + ")");
        return;
    }
    switch (status) {
        case CH3_ChannelStatus_CrcError:
            // The count is kept with the device information. A missing or non-numeric entry starts
            // at 1, and the old value is read before the entry is written.
            record_->with([](EmvDevice3_CmdTempData::Fields& f) {
                auto& info = f.currDeviceInfoDictionary;
                const Value* v =
                    ch3_value::find(info, emv3_key::kEmvDevice3_currDeviceInfoDictionary_CrcErrorCounter);
                info[emv3_key::kEmvDevice3_currDeviceInfoDictionary_CrcErrorCounter] =
                    v && v->is_number() ? v->get<std::int64_t>() + 1 : 1;
            });
            // A checksum error is counted and then handled like the other statuses that a resend
            // can cure.
            [[fallthrough]];
        case CH3_ChannelStatus_LengthError:
        case CH3_ChannelStatus_Timeout:
        case CH3_ChannelStatus_ChannelBufferFull:
            // The three flags mark the command as a resend, take one from the remaining sends and
            // start a new timer, so resending stays bounded by the send count as well as by the
            // NACK limit.
            sendCommandWithIsResendFlagIsDecreaseTotalRemainingSendCountIsStartNewTimerNACKMessage(
                true, true, true, "NACK-" + std::to_string(status));
            // A full buffer is also reported to the application, after the resend has been
            // started.
            if (status == CH3_ChannelStatus_ChannelBufferFull) {
                answerLater([](EmvDevice3_MainController& self) {
                    self.PS_onReturnChannelStatus(eventWith(
                        {{emv3_key::kEmvDevice3_Wrapper_IntValue1, CH3_ChannelStatus_ChannelBufferFull}}));
                });
            }
            return;
        case CH3_ChannelStatus_DecryptionError:
            // Sending the same encrypted command again would fail in the same way, so the command
            // is given up and the session is reported as invalid.
            abandon();
            answerLater([](EmvDevice3_MainController& self) {
                self.PS_onSessionError(
                    eventWith({{emv3_key::kEmvDevice3_Wrapper_EnumValue1,
                                EmvDevice3_GlobalEnum_SessionError_InvalidSession},
                               {emv3_key::kEmvDevice3_Wrapper_StringData1, "Invalid session (E01)."}}));
            });
            return;
        case CH3_ChannelStatus_BlockIndexError:
            // Here the block number is the one the reader asks for, so sending continues from it
            // instead of starting over.
            generateCommandBlockWithBlockIndex(block);
            return;
        case CH3_ChannelStatus_ChannelAckError:
            // The command is dropped before the error is raised, so a handler that sends a new
            // command does not have it wiped by the clean-up. The general error comes at once, the
            // channel status after the answer delay.
            abandon();
            TriggerCallback_onErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_CommError,
                                                "ErrorType_CommError - Communication channel error (7).");
            answerLater([](EmvDevice3_MainController& self) {
                self.PS_onReturnChannelStatus(eventWith(
                    {{emv3_key::kEmvDevice3_Wrapper_IntValue1, CH3_ChannelStatus_ChannelAckError}}));
            });
            return;
        // Other statuses start no action, but they have been counted above and can still lead to
        // the limit.
        default:
            return;
    }
}

// ---- Payload validation --------------------------------------------------------------------------------

vplatform::Value EmvDevice3_MainController::validatePayloadCommandIsEnabledChannelEncryption(
    ByteView payload, bool isEnciphered) {
    // Every payload longer than a header replaces the previous one, valid or not. It is compared with
    // the previous one and copied over it in place, so the stored buffer is reused from frame to frame.
    bool equalToPrevious = false;
    bool afterStartEmv = false;
    bool unknownProduct = false;
    std::int32_t previousBattery = EmvDevice3_GlobalEnum_BatteryStatus_Normal;
    // Stays empty until an integer status is stored. The first status received is therefore
    // written even when it equals the default used for previousBattery.
    std::optional<std::int64_t> storedBattery;
    // Everything validation needs from the record is read in one visit, so the values belong
    // together and the lock is not held while the payload is deciphered.
    record_->with([&](EmvDevice3_CmdTempData::Fields& f) {
        auto& out = f.outCmdDictionary;
        if (payload.size() > 5) {
            Value* slot = ch3_value::find(out, emv3_key::kEmvDevice3_outCmdDictionaryKey_PreviousChannelData);
            // A missing entry, or one of another type, is replaced by an empty binary value, which
            // cannot equal a payload longer than five bytes.
            if (!slot || !slot->is_binary()) {
                slot = &out[emv3_key::kEmvDevice3_outCmdDictionaryKey_PreviousChannelData];
                *slot = Value::binary({});
            }
            auto& stored = slot->get_binary();
            equalToPrevious = std::equal(payload.begin(), payload.end(), stored.begin(), stored.end());
            stored.assign(payload.begin(), payload.end());
        }
        afterStartEmv =
            ch3_value::flag(out, emv3_key::kEmvDevice3_outCmdDictionaryKey_IsAfterStartEmvWithData);
        const Value* battery = ch3_value::find(
            f.currDeviceInfoDictionary, emv3_key::kEmvDevice3_currDeviceInfoDictionary_PreviousBatteryStatus);
        if (battery && battery->is_number()) {
            previousBattery = static_cast<std::int32_t>(battery->get<std::int64_t>());
            if (battery->is_number_integer()) storedBattery = battery->get<std::int64_t>();
        }
        const Value* product = ch3_value::find(
            f.currDeviceInfoDictionary, emv3_key::kEmvDevice3_currDeviceInfoDictionary_deviceProductID);
        unknownProduct = !product || product->is_null();
    });
    // Wrapped in a function so the session is asked to decrypt just when validation needs it. The
    // input holds a pointer to it, so it must stay in scope until validatePayload has returned.
    const emv3_validation::Decipher decipher = [this](ByteView data) {
        return session_->getDecryptCommandData_EmvDevice(data);
    };
    emv3_validation::Input in;
    in.payload = payload;
    // The comparison was made above, under the record's lock: what is compared here stands for its result
    // (the payload itself when they matched, nothing otherwise; a payload compared is never empty).
    if (equalToPrevious) in.previous = payload;
    in.enciphered = isEnciphered;
    in.hasSession = isEnciphered && session_->isSessionInitialized();  // read for enciphered payloads only
    in.decipher = &decipher;
    in.isUnknownProduct = unknownProduct;
    in.isAfterStartEmvWithData = afterStartEmv;
    in.previousBatteryStatus = previousBattery;
    emv3_validation::Outcome outcome = emv3_validation::validatePayload(in);
    // validatePayload works on copied state and returns what should change; the changes are made
    // from here on. The disconnect comes first, because it resets device information and would
    // otherwise wipe the battery status written below.
    if (outcome.disconnectBTv4)
        disconnectBTv4AndResetStateCallFrom("validatePayloadCommand:isEnabledChannelEncryption:");
    if (outcome.clearWaitingStopNfc) record_->with([](auto& f) { f.isWaitingStopNfcDetectionAck = false; });
    // Most frames repeat the stored status; it is written when it changes (or a disconnect just reset the
    // device information).
    if (outcome.batteryStatus && (outcome.disconnectBTv4 || storedBattery != *outcome.batteryStatus))
        record_->setCurrDeviceInfoDictionaryWithKeyData(
            emv3_key::kEmvDevice3_currDeviceInfoDictionary_PreviousBatteryStatus, *outcome.batteryStatus);
    if (outcome.clearAfterStartEmv)
        record_->setOutCmdValue(emv3_key::kEmvDevice3_outCmdDictionaryKey_IsAfterStartEmvWithData, false);
    // Reports are raised whether or not validation succeeded, so a payload that ends in an error
    // can still announce one. General errors and low battery are raised at once, session errors
    // after the answer delay.
    for (const auto& report : outcome.reports) {
        using Kind = emv3_validation::Report::Kind;
        switch (report.kind) {
            case Kind::Error:
                TriggerCallback_onErrorErrorMessage(report.value, report.message);
                break;
            case Kind::SessionError: {
                EmvDevice3_EventDict event =
                    eventWith({{emv3_key::kEmvDevice3_Wrapper_EnumValue1, report.value},
                               {emv3_key::kEmvDevice3_Wrapper_StringData1, report.message}});
                answerLater([event](EmvDevice3_MainController& self) { self.PS_onSessionError(event); });
                break;
            }
            case Kind::BatteryLow:
                PS_onBatteryLow(eventWith({{emv3_key::kEmvDevice3_Wrapper_EnumValue1, report.value}}));
                break;
        }
    }
    if (!outcome.error.empty()) return Value{{"ApiCmdValidationError", std::string(outcome.error)}};
    // A view, whose bytes are copied into the result below, because the result may live longer
    // than the buffer under it.
    const auto data = outcome.data(payload);
    // Built entry by entry: an initialiser list would build each pair as an array first. Room is left
    // for the "isResendFromFw" the receive path adds.
    Value result = Value::object();
    auto& entries = result.get_ref<Value::object_t&>();
    entries.reserve(4);
    // Appending does not look for an equal key, so the names added here must stay distinct. The
    // three entries and the later "isResendFromFw" make up the four reserved.
    entries.emplace_back(ch3_key::apiCommandID, std::move(outcome.commandID));
    entries.emplace_back(ch3_key::apiCommandData, Value::binary(Bytes(data.begin(), data.end())));
    entries.emplace_back("isEqualToPreviousChannelData", outcome.isEqualToPrevious);
    return result;
}

vplatform::Value EmvDevice3_MainController::decodeChannelPayload(ByteView payload) const {
    return emv3_validation::decodeChannelPayload(payload);
}

std::string EmvDevice3_MainController::getErrorMessage_UnknownStatusTagValue(std::string_view tag,
                                                                             std::string_view value) const {
    return emv3_status::getErrorMessage_UnknownStatusTagValue(tag, value);
}

std::string EmvDevice3_MainController::getErrorMessage_MissingMandatoryTag(std::string_view tag) const {
    return emv3_status::getErrorMessage_MissingMandatoryTag(tag);
}

// ---- Decoder frame ---------------------------------------------------------------------------------------

vplatform::Value EmvDevice3_MainController::decodeErrorStatus_DF822DAdditionalInfoTagValue(
    std::string_view df822d, const std::optional<std::string>& df827c) const {
    return emv3_status::decodeErrorStatus_DF822DAdditionalInfoTagValue(df822d, df827c);
}

bool EmvDevice3_MainController::getBoolTagValue_DF35_DE(std::string_view hex) const {
    return emv3_status::getBoolTagValue_DF35_DE(hex);
}

// Runs a validated answer through fixed stages: note it, decide whether to take it, acknowledge
// it, then decode it. Each stage may end the answer, and acknowledging comes before the tests that
// skip decoding, so the reader is not left waiting for an answer that is not decoded.
void EmvDevice3_MainController::decodeTlvCommandFormat(const Value& input) {
    const std::string id = ch3_value::text(input, ch3_key::apiCommandID);
    // A view (its comparisons below check lengths first): the names live in the command table.
    const std::string_view name = receivedCommandName(id);
    std::string inFlight;
    // Copies the name of the command that was outstanding when the answer arrived. The later
    // stages use this copy, since the record may change while they run.
    const bool unknownProduct = noteReceivedAnswer(name, inFlight);
    if (!isAnswerTaken(name, inFlight, unknownProduct)) return;
    // An empty name means the command table does not know the id. The test follows isAnswerTaken,
    // so an unexpected frame that is not taken at all raises no error.
    if (name.empty()) {
        reportUnknownAnswer(id);
        return;
    }
    // The answer decoders and the events they raise read the answer's TLV as a Value dictionary.
    Value tlv = CH3_TlvCodec::convertTlvDataToDict(ch3_value::data(input, ch3_key::apiCommandData)).toValue();
    // Declared after tlv, so it runs first on each of the returns below and empties the dictionary
    // before tlv is destroyed.
    const ReceiveEntriesFirst release{tlv};
    // Must come before the acknowledgement: when the stop command is sent again, the current frame
    // is dropped unacknowledged.
    if (resendStopNfcDetection(name, inFlight)) return;
    acknowledgeAnswer(name, inFlight);
    const bool repeated = ch3_value::flag(input, "isEqualToPreviousChannelData");
    // Both conditions are needed. Equal contents without the resend mark can be a new answer with
    // the same data, and that one is decoded, with the repetition passed on. Debug messages are
    // decoded even when they are resent.
    if (name != "DeviceResult_FirmwareReturnDebugMessage_0x012C" && repeated &&
        ch3_value::flag(input, "isResendFromFw"))
        return;  // a resend of what was decoded already: acknowledged again above, not decoded again
    if (raiseSharedDeviceError(name, tlv)) return;
    decodeAnswer(name, tlv, ch3_value::data(input, ch3_key::apiCommandData), repeated);
}

// Runs for frames that are later refused as well, so the history also shows answers that were not
// taken. Returns whether the product is still unknown.
bool EmvDevice3_MainController::noteReceivedAnswer(std::string_view name, std::string& inFlight) {
    // What each frame records and reads of the record, in one visit.
    bool unknownProduct = false;
    record_->with([&](EmvDevice3_CmdTempData::Fields& f) {
        // A readable frame ends a run of unreadable ones, so retryInitOnUnreadableAnswer counts
        // consecutive failures.
        f.receivedInvalidCommandCounter = 0;
        f.currReceivedCmdName = name;
        f.commandHistoryArray_Received.emplace_back(name);
        // The text is copied while the record is held; a reference to it could dangle as soon as
        // the entry changes.
        if (const Value* outstanding = ch3_value::find(f.outCmdDictionary, emv3_key::apiCommandName);
            outstanding && outstanding->is_string())
            inFlight = outstanding->get_ref<const std::string&>();
        const Value* product = ch3_value::find(
            f.currDeviceInfoDictionary, emv3_key::kEmvDevice3_currDeviceInfoDictionary_deviceProductID);
        unknownProduct = !product || product->is_null();
    });
    return unknownProduct;
}

bool EmvDevice3_MainController::isAnswerTaken(std::string_view name, const std::string& inFlight,
                                              bool unknownProduct) {
    // Before the product is known, the initialisation result is the one answer accepted. Another
    // answer arriving while the initialisation is in flight makes it start again; without one in
    // flight the answer is dropped.
    if (unknownProduct && name != "DeviceResult_Init_0x5001") {
        if (inFlight == emv3_cmd::HostCmd_Init_0x50)
            init0x50CallFrom(false, "After received unexpected command");
        return false;
    }
    // Except over Bluetooth, an answer is taken only while a command is in flight; the reader's display
    // text is taken at any time.
    return name == "DeviceCmd_RequestDisplayText_0x0008" || commMode_->isBTv2Mode() ||
           commMode_->isBTv4Mode() || !inFlight.empty();
}

void EmvDevice3_MainController::reportUnknownAnswer(const std::string& id) {
    // Timer and temporary data are cleared first, so no resend follows an answer that this library
    // cannot name.
    ResetTimerAndResetTempData();
    // The id is put into the message to identify the command; "UKN" takes its place when the id is
    // empty.
    TriggerCallback_onErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_Unknown,
                                        "API receive unknown command, maybe API is too old to support "
                                        "new firmware command, please try to "
                                        "update API. (" +
                                            (id.empty() ? std::string("UKN") : id) + ")");
}

// Returns true when the stop command was sent again in reply to this frame, which is then not
// processed further. It applies while that command is in flight.
bool EmvDevice3_MainController::resendStopNfcDetection(std::string_view name, const std::string& inFlight) {
    if (inFlight != emv3_cmd::HostCmd_NFC_New_stopNfcDetection_0x8262) return false;
    // The awaited acknowledgement ends the wait, and false lets it be processed like other
    // answers.
    if (name == "DeviceAck_NFC_New_stopNfcDetection_0x0263") {
        record_->with([](auto& f) { f.isWaitingStopNfcDetectionAck = false; });
        return false;
    }
    // A card detection result may still arrive after the stop was sent. It is processed normally
    // and leaves the wait as it was; another answer during the wait leads to a resend.
    if (name == "DeviceCmd_NFC_New_nfcDetectCardResult_0x0266" ||
        !record_->read([](const auto& f) { return f.isWaitingStopNfcDetectionAck; }))
        return false;
    sendCommandWithIsResendFlagIsDecreaseTotalRemainingSendCountIsStartNewTimerNACKMessage(true, true, true,
                                                                                           std::nullopt);
    return true;
}

void EmvDevice3_MainController::acknowledgeAnswer(std::string_view name, const std::string& inFlight) {
    // The old firmware's power-down answer does not end the exchange: the running timer and the
    // controller state stay as they are.
    if (name != "DeviceResult_OldFW_onPowerDown_0x0010") {
        stopTimerInAllThread();
        updateControllerStateNewState("decodeTlvCommandFormat:", EmvDevice3_MainControllerState_Idle);
    }
    // The outstanding command read on entry: nothing since has sent one.
    if (inFlight != emv3_cmd::HostCmd_Init_0x50) {
        // An empty name means this answer needs no acknowledgement. Answers that arrive while the
        // initialisation is outstanding get none either.
        const std::string_view ack = emv3_status::hostAckFor(name);
        if (!ack.empty()) generateResponseAckWithAckName(ack);
    }
}

// Handles the error tag DF822D in one place for the answers that share it, so their decoders do
// not have to. Exempt answers go on to their own decoder even when they carry the tag.
bool EmvDevice3_MainController::raiseSharedDeviceError(std::string_view name, const Value& tlv) {
    if (emv3_status::isExemptFromSharedDeviceError(name) || !ch3_value::has(tlv, "DF822D")) return false;
    // DF827C is optional. Leaving the value unset keeps a missing tag distinct from one that is
    // present but empty.
    std::optional<std::string> extra;
    if (ch3_value::has(tlv, "DF827C")) extra = ch3_value::text(tlv, "DF827C");
    const Value error =
        emv3_status::decodeErrorStatus_DF822DAdditionalInfoTagValue(ch3_value::text(tlv, "DF822D"), extra);
    EmvDevice3_EventDict event;
    // Indexing a constant dictionary does not add missing entries, so
    // decodeErrorStatus_DF822DAdditionalInfoTagValue must supply both "errorType" and
    // "errorMessage".
    event.values[emv3_key::kEmvDevice3_Wrapper_EnumValue1] = error["errorType"];
    event.values[emv3_key::kEmvDevice3_Wrapper_StringData1] = error["errorMessage"];
    // A removal whose lookup or store the reader refuses ends here.
    if (name.rfind("DeviceResult_CAPK_", 0) == 0) endRemoveCAPK();
    answerLater([event](EmvDevice3_MainController& self) { self.PS_onError(event); });
    return true;
}

void EmvDevice3_MainController::decodeAnswer(std::string_view name, const Value& tlv, ByteView raw,
                                             bool repeated) {
    // Comes before the check for an awaited initialisation, so a debug message is passed on at
    // that stage without making the initialisation start again.
    if (name == "DeviceResult_FirmwareReturnDebugMessage_0x012C") {
        EmvDevice3_EventDict event;
        event.values[emv3_key::kEmvDevice3_Wrapper_StringData1] = asciiOfHex(ch3_value::text(tlv, "DF8369"));
        answerLater(
            [event](EmvDevice3_MainController& self) { self.PS_onReturnFirmwareDebugMessage(event); });
        return;
    }
    // There is no return here: the answer continues through the checks below and on to a decoder
    // row if it has one.
    if (name == "DeviceResult_ForceDisconnectBT_0x002B")
        disconnectBTv4AndResetStateCallFrom("decodeTlvCommandFormat:");
    if (name == "DeviceResult_Init_0x5001") {
        decodeInitResult(tlv);
        return;
    }
    // isAnswerTaken covers a reader whose product is unknown. This covers one that is already
    // known and is being initialised again: another answer means the initialisation has to be
    // repeated, and it is not decoded.
    if (isWaiting0x50Result()) {
        init0x50CallFrom(false, "After received valid TLV command but not init result");
        return;
    }
    // Stored before the decoder runs, so a decoder can ask whether its answer repeats the previous
    // payload without having it passed as an argument.
    decodingRepeatedPayload_.store(repeated);
    // The answers read as a whole (injection steps, CA keys) keep their data for their decoder.
    if (name.rfind("DeviceResult_InjectMasterKey_", 0) == 0 || name.rfind("DeviceResult_CAPK_", 0) == 0)
        record_->setOutCmdValue(emv3_key::kEmvDevice3_outCmdDictionaryKey_ReceivedApiData,
                                Value::binary(Bytes(raw.begin(), raw.end())));
    // The raw data must be in the record by now, because the decoders run from here fetch it
    // through receivedAnswerData.
    decodeSection(name, tlv);
}

// Returns a copy made while the record is held, so the caller can use it after the next frame has
// replaced the stored data. It is empty when nothing binary is stored.
vplatform::Bytes EmvDevice3_MainController::receivedAnswerData() const {
    const Value* data = nullptr;
    Bytes out;
    record_->read([&](const EmvDevice3_CmdTempData::Fields& f) {
        data = ch3_value::find(f.outCmdDictionary, emv3_key::kEmvDevice3_outCmdDictionaryKey_ReceivedApiData);
        if (data && data->is_binary()) out.assign(data->get_binary().begin(), data->get_binary().end());
    });
    return out;
}

// Finds the decoder row for the name and runs it, or returns false when there is none.
// decodeAnswer ignores that result, so an answer without a row ends here without an event.
bool EmvDevice3_MainController::decodeSection(std::string_view name, const Value& tlv) {
    using C = EmvDevice3_MainController;
    // Every decoder's rows, sorted by name once: a frame finds its row in a few comparisons.
    struct Entry {
        std::string_view name;
        // The groups have different row types, so the row is kept without its type. The function
        // stored beside it must cast back to the type it was added with; pairing it with another
        // group's decoder would be undefined behaviour.
        const void* row;
        void (*run)(C&, const void* row, const Value& tlv);
    };
    // Built on first use and deliberately not destroyed, so an answer decoded while the process is
    // shutting down still finds the index.
    static const auto& kIndex = *new std::vector<Entry>([] {
        std::vector<Entry> entries;
        const auto add = [&entries](auto rows, void (*decode)(C&, const void*, const Value&)) {
            // The index keeps the address of each row, so the rows must live in static storage, as
            // kRows in ownAnswerRows does. The rows argument itself is a temporary view and may
            // go.
            for (const auto& row : rows) entries.push_back({row.name, &row, decode});
        };
        // The answer groups' rows, each run with its group's decoder.
        add(EmvDevice3_CardAnswers::rows(), [](C& c, const void* r, const Value& t) {
            static_cast<const EmvDevice3_AnswerRow<EmvDevice3_CardAnswers>*>(r)->decode(*c.cardAnswers_, t);
        });
        add(EmvDevice3_EmvAnswers::rows(), [](C& c, const void* r, const Value& t) {
            static_cast<const EmvDevice3_AnswerRow<EmvDevice3_EmvAnswers>*>(r)->decode(*c.emvAnswers_, t);
        });
        add(EmvDevice3_PinAnswers::rows(), [](C& c, const void* r, const Value& t) {
            static_cast<const EmvDevice3_AnswerRow<EmvDevice3_PinAnswers>*>(r)->decode(*c.pinAnswers_, t);
        });
        add(EmvDevice3_NfcAnswers::rows(), [](C& c, const void* r, const Value& t) {
            static_cast<const EmvDevice3_AnswerRow<EmvDevice3_NfcAnswers>*>(r)->decode(*c.nfcAnswers_, t);
        });
        add(EmvDevice3_DisplayAnswers::rows(), [](C& c, const void* r, const Value& t) {
            static_cast<const EmvDevice3_AnswerRow<EmvDevice3_DisplayAnswers>*>(r)->decode(*c.displayAnswers_,
                                                                                           t);
        });
        add(EmvDevice3_CapkAnswers::rows(), [](C& c, const void* r, const Value& t) {
            static_cast<const EmvDevice3_AnswerRow<EmvDevice3_CapkAnswers>*>(r)->decode(*c.capkAnswers_, t);
        });
        add(EmvDevice3_KeyAnswers::rows(), [](C& c, const void* r, const Value& t) {
            static_cast<const EmvDevice3_AnswerRow<EmvDevice3_KeyAnswers>*>(r)->decode(*c.keyAnswers_, t);
        });
        add(EmvDevice3_FirmwareRelayAnswers::rows(), [](C& c, const void* r, const Value& t) {
            static_cast<const EmvDevice3_AnswerRow<EmvDevice3_FirmwareRelayAnswers>*>(r)->decode(
                *c.firmwareRelayAnswers_, t);
        });
        add(EmvDevice3_PrintAnswers::rows(), [](C& c, const void* r, const Value& t) {
            static_cast<const EmvDevice3_AnswerRow<EmvDevice3_PrintAnswers>*>(r)->decode(*c.printAnswers_, t);
        });
        add(EmvDevice3_IccAnswers::rows(), [](C& c, const void* r, const Value& t) {
            static_cast<const EmvDevice3_AnswerRow<EmvDevice3_IccAnswers>*>(r)->decode(*c.iccAnswers_, t);
        });
        add(EmvDevice3_CardDataAnswers::rows(), [](C& c, const void* r, const Value& t) {
            static_cast<const EmvDevice3_AnswerRow<EmvDevice3_CardDataAnswers>*>(r)->decode(
                *c.cardDataAnswers_, t);
        });
        add(EmvDevice3_SettingsAnswers::rows(), [](C& c, const void* r, const Value& t) {
            static_cast<const EmvDevice3_AnswerRow<EmvDevice3_SettingsAnswers>*>(r)->decode(
                *c.settingsAnswers_, t);
        });
        // The answers the controller decodes itself.
        const auto own = [](C& c, const void* r, const Value& t) {
            static_cast<const OwnAnswerRow*>(r)->decode(c, t);
        };
        // Both tables have the same row type and can share one function, which hands the
        // controller itself to the row.
        for (const auto rows : {ownAnswerRows(), linkAnswerRows()}) add(rows, own);
        // The binary search below depends on this order. Names must be unique across all the
        // groups: of two equal ones just one would run, and std::sort does not fix which.
        std::sort(entries.begin(), entries.end(),
                  [](const Entry& x, const Entry& y) { return x.name < y.name; });
        return entries;
    }());
    const auto it = std::lower_bound(kIndex.begin(), kIndex.end(), name,
                                     [](const Entry& e, std::string_view n) { return e.name < n; });
    // lower_bound gives the first name that is not smaller, which for an unknown answer is a
    // neighbour or the end, so equality has to be checked.
    if (it == kIndex.end() || it->name != name) return false;
    it->run(*this, it->row, tlv);
    return true;
}

// Lists the answers from the same two tables that decodeSection adds as the controller's own; the
// names of the answer groups are not included.
std::vector<std::string_view> EmvDevice3_MainController::ownAnswerNames() {
    std::vector<std::string_view> names;
    for (const auto rows : {ownAnswerRows(), linkAnswerRows()})
        for (const OwnAnswerRow& row : rows) names.push_back(row.name);
    return names;
}

std::span<const EmvDevice3_MainController::OwnAnswerRow> EmvDevice3_MainController::ownAnswerRows() {
    using C = EmvDevice3_MainController;
    // Static, because the returned span and the index in decodeSection keep pointing into it. Rows
    // with emv3NothingToDecode mark answers as known although no event is raised for them.
    static constexpr OwnAnswerRow kRows[] = {
        {"DeviceResult_GetDeviceInfo_0x0001", [](C& c, const Value& tlv) { c.decodeDeviceInfoResult(tlv); }},
        {"DeviceResult_GetKsn_0x0239",
         [](C& c, const Value& tlv) {
             // The KSN is decoded now and the finished dictionary goes into the event, because the
             // answer's own entries are cleared before the event is raised.
             c.raiseLater(&C::PS_onReturnKsn, eventWith({{emv3_key::kEmvDevice3_Wrapper_DictData,
                                                          EmvDevice3_TagDecodeUtility::decodeKsnTlv(tlv)}}));
         }},
        {"DeviceResult_Echo_0x000F", emv3NothingToDecode<C>},
        {"DeviceResult_OldFW_onPowerDown_0x0010", emv3NothingToDecode<C>},
        {"DeviceAck_powerDown_0x0005", emv3NothingToDecode<C>},
        {"DeviceAck_enterStandbyMode_0x0313", emv3NothingToDecode<C>},
        {"DeviceCmd_onPowerButtonPressed_0x030A",
         [](C& c, const Value&) { c.raiseLater(&C::PS_onPowerButtonPressed, {}); }},
        {"DeviceCmd_onEnterStandbyMode_0x0314",
         [](C& c, const Value&) { c.raiseLater(&C::PS_onEnterStandbyMode, {}); }},
        {"DeviceCmd_onDeviceReset_0x030C",
         [](C& c, const Value&) { c.reportThenDisconnect(&C::PS_onDeviceReset); }},
        {"DeviceCmd_onPowerDown_0x030E",
         [](C& c, const Value&) { c.reportThenDisconnect(&C::PS_onPowerDown); }},
    };
    return kRows;
}

// For answers after which the reader goes away by itself. The event is queued first and the
// disconnect follows on a timer tied to the present link session, so the application hears the
// reason before the link is dropped.
void EmvDevice3_MainController::reportThenDisconnect(
    void (EmvDevice3_MainController::*event)(EmvDevice3_EventDict)) {
    raiseLater(event, {});
    performInSessionAfterDelay(kForcedDisconnectDelaySeconds, [](EmvDevice3_MainController& self) {
        self.disconnectBTv4AndResetStateCallFrom("decodeTlvCommandFormat:");
    });
}

// ---- Initialisation result
// ---------------------------------------------------------------------------------

void EmvDevice3_MainController::decodeInitResult(const Value& tlv) {
    // The initialisation is no longer in flight. Clearing its name first keeps the steps below,
    // which may send another command, from working with a stale one.
    record_->setOutCmdValue(emv3_key::apiCommandName, "");
    // Read as hexadecimal, so "0200" means 512 bytes; a missing or unreadable value gives 256. It
    // is used for the audio and low-energy links.
    const std::int64_t readerBlock = hexNumberOr(ch3_value::text(tlv, "DF3A"), 256);
    // The conditions below run in order and a later one overrides an earlier one. If none applies,
    // both sizes stay at 100.
    std::int64_t commandBlock = 100;
    std::int64_t channelBlock = 100;
    if (commMode_->isAudioMode()) commandBlock = channelBlock = readerBlock;
    if (channel_ && channel_->isConnectedBTv4Device()) {
        commandBlock = readerBlock;
        // Low energy is the one link where the two sizes can differ: the channel block has its own
        // tag, with 100 as the fallback.
        channelBlock = hexNumberOr(ch3_value::text(tlv, "DF8607"), 100);
    }
    if (channel_ && channel_->isConnectedBTv2Device()) commandBlock = channelBlock = 218;
    if (commMode_->isUsbMode()) commandBlock = channelBlock = 50;
    // Written in one visit, so another thread cannot see the initialisation as completed without
    // the block sizes and the product id that go with it.
    record_->with([&](auto& f) {
        auto& info = f.currDeviceInfoDictionary;
        info[emv3_key::kEmvDevice3_currDeviceInfoDictionary_IsInitCompleted] = true;
        info[emv3_key::kEmvDevice3_currDeviceInfoDictionary_CommCmdBlockSize] = commandBlock;
        info[emv3_key::kEmvDevice3_currDeviceInfoDictionary_CommChannelBlockSize] = channelBlock;
        info[emv3_key::kEmvDevice3_currDeviceInfoDictionary_BTChipsetModel] =
            asciiOfHex(ch3_value::text(tlv, "DF8608"));
        info[emv3_key::kEmvDevice3_currDeviceInfoDictionary_FirmwareVersion] =
            asciiOfHex(ch3_value::text(tlv, "D7"));
        // This is a string even when the tag is missing, not null, so from here on the reader
        // counts as known and its other answers are accepted.
        info[emv3_key::kEmvDevice3_currDeviceInfoDictionary_deviceProductID] =
            asciiOfHex(ch3_value::text(tlv, "D3"));
    });

    // This initialisation followed a start-up notice and not a command. It ends with a connection
    // event, without session handling and without a command to resume.
    if (ch3_value::flag(record_->outCmdDictionary(),
                        emv3_key::kEmvDevice3_AfterRec0x66AndSent0x50_Waiting0x51or0x5001)) {
        removeInit0x50Or0x5001FlagCallFrom(emv3_key::kEmvDevice3_AfterRec0x66AndSent0x50_Waiting0x51or0x5001,
                                           "DeviceResult_Init_0x5001");
        if (commMode_->isBTv2Mode()) {
            PS_onBTv2Connected({});
        } else if (commMode_->isBTv4Mode()) {
            EmvDevice3_EventDict connected;
            if (channel_) {
                if (auto peripheral = channel_->getConnectedPeripheral()) connected.nsObject = peripheral;
            }
            PS_onBTv4Connected(std::move(connected));
        }
        return;
    }
    // Decides further down who gets the outcome: the application, if it asked for the session, or
    // else the command that was interrupted for the initialisation.
    const bool requested = isRequestingSessionTokenCallFrom(true, "DeviceResult_Init_0x5001");
    const auto vendorToken = session_->getCurrentVendorToken("DeviceResult_Init_0x5001");
    // Without a vendor token there is no session to set up, and the waiting command goes on
    // directly.
    if (vendorToken && !vendorToken->empty()) {
        // Each result first cancels a pending deferred error, so a reader that keeps answering without
        // session support yields one error, after its last answer.
        std::shared_ptr<vplatform::RunLoop> loop;
        // The loop is chosen in the same order as in performAfterDelay. Cancelling works on one
        // loop, so this result must pick the loop on which an earlier one posted its error.
        if (auto* current = vplatform::RunLoop::current()) {
            loop = current->shared_from_this();
        } else if (channel_) {
            loop = channel_->sendAndDecodeThread();
        }
        if (loop) loop->cancelAll(&sessionErrorTag_);
        const auto result = session_->handleSessionTokenTlvDict_AllCmdFormat(tlv);
        // The token could not be handled. The error is deferred, and this result neither reports a
        // session nor resumes the waiting command. Without a loop there is nothing to defer on, so
        // no error is raised.
        if (!result) {
            if (!loop) return;
            std::weak_ptr<EmvDevice3_MainController> weak = weak_from_this();
            loop->postAfter(
                vplatform::secondsToDuration(kDeferredSessionErrorSeconds),
                [weak, session = linkSession_.current()] {
                    // The error is taken from the session when the timer fires, not when it is
                    // queued, so it is the latest one stored. The link session was captured at
                    // queuing time.
                    if (auto self = weak.lock())
                        self->runInSession(session, [&] {
                            self->triggerCallback_onSessionError(self->session_->takeTempSessionErrorDict());
                        });
                },
                &sessionErrorTag_);
            return;
        }
        if (requested) {
            // A result can itself describe a failure: a non-empty message turns it into a session
            // error, otherwise the session is reported as ready.
            if (!ch3_value::text(*result, "errorMessage").empty()) {
                EmvDevice3_EventDict error;
                error.values = *result;
                answerLater([error](EmvDevice3_MainController& self) { self.PS_onSessionError(error); });
            } else {
                answerLater([](EmvDevice3_MainController& self) { self.PS_onSessionInitialized({}); });
            }
            return;
        }
    }
    // Also reached with a session result the application did not ask for; the interrupted command
    // then simply continues. Over USB the connection is reported after that.
    continuePreviousCommandAfterInit("Received 0x5001");
    if (commMode_->isUsbMode()) PS_onUsbConnected({});
}

// ---- Device information answer --------------------------------------------------------------------------

void EmvDevice3_MainController::decodeDeviceInfoResult(const Value& tlv) {
    EmvDevice3_EventDict event;
    // The request type is taken and cleared in advance, so one request gives one reply. It must be
    // cleared before the branches run, because a further auto-configuration command may set it
    // again. An answer without a request type is dropped.
    const std::string type = record_->outCmdText(emv3_key::kEmvDevice3_outCmdDictionaryKey_getDeviceInfoType);
    record_->setOutCmdValue(emv3_key::kEmvDevice3_outCmdDictionaryKey_getDeviceInfoType, "");
    if (type.empty()) return;
    if (type == emv3_key::getDeviceInfoType_isDeviceHere) {
        // That the reader answered is proof enough of its presence, so the contents are not
        // decoded.
        event.values[emv3_key::kEmvDevice3_Wrapper_BoolStatus1] = true;
        answerLater([event](EmvDevice3_MainController& self) { self.PS_onReturnDeviceHere(event); });
        return;
    }
    if (type == emv3_key::getDeviceInfoType_BLEAutoConfig) {
        // Counts successful answers: the first nine each lead to another command, and the tenth
        // completes the run. The decision is made in the visit to the record, and the next command
        // is sent after it.
        const bool completed = record_->with([](auto& f) {
            auto& config = f.BLEAutoConfigDictionary;
            const auto count =
                ch3_value::integer(config,
                                   emv3_key::kEmvDevice3_BLEAutoConfigDictionary_SuccessReceivedCounter) +
                1;
            config[emv3_key::kEmvDevice3_BLEAutoConfigDictionary_SuccessReceivedCounter] = count;
            config[emv3_key::kEmvDevice3_BLEAutoConfigDictionary_IsRunning] = true;
            if (count <= 9) return false;
            // Ten answers received mark the mode as working. The counter goes back to zero for a
            // later run.
            config[emv3_key::kEmvDevice3_BLEAutoConfigDictionary_IsWithoutResponseWorking] = true;
            config[emv3_key::kEmvDevice3_BLEAutoConfigDictionary_IsRunning] = false;
            config[emv3_key::kEmvDevice3_BLEAutoConfigDictionary_SuccessReceivedCounter] = 0;
            return true;
        });
        if (completed) {
            handleBLEAutoConfigCompleted();
        } else {
            BLEAutoConfig_SendCommand();
        }
        return;
    }
    const Value info = EmvDevice3_TagDecodeUtility::decodeDeviceInfoTlv(tlv);
    event.values[emv3_key::kEmvDevice3_Wrapper_DictData] = info;
    if (type == emv3_key::getDeviceInfoType_getDeviceInfo_OTA) {
        // The relay is copied out of the record, so it is called without the record being held.
        // When none is set, there is no receiver and the answer ends here.
        const EmvDevice3_OTARelay ota = record_->otaRelay();
        if (!ota.isSet()) return;
        // Holds copies of the decoded information and of the raw tags, because the original
        // dictionary is emptied when decoding returns.
        Value response{
            {"deviceInfoDict", info}, {"deviceInfoDict_RawTLV", tlv}, {"isTlvCommandFormat", true}};
        if (is503ToshibaAndIpadPro()) {
            // For this combination of devices the answer is kept in the record and the
            // auto-configuration runs first; the relay is not called here.
            record_->with([&response](auto& f) {
                f.BLEAutoConfigDictionary
                    [emv3_key::kEmvDevice3_BLEAutoConfigDictionary_ReturnDeviceInfoResultDict] =
                    std::move(response);
            });
            startBLEAutoConfig();
            return;
        }
        // Passed on directly and not through answerLater, so the receiver runs within the decoding
        // of this frame.
        ota.receiveOTAResponse(response);
        return;
    }
    // The ordinary request for device information. The event is copied into the delayed work and
    // does not depend on this frame's data.
    answerLater([event](EmvDevice3_MainController& self) { self.PS_onReturnDeviceInfo(event); });
}

}  // namespace draviton
