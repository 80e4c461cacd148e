#pragma once

// Received-frame validator: checks C05 and C11 frames from the reader, stores the result, sets a
// validation state and tells its one observer synchronously on the reading thread. It also spots
// answers from readers on older firmware while the current protocol is selected. Not locked: the
// controller starts no second read before the first one's notification has been handled.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "kespa/channel/ch3_channel_types.h"
#include "platform/core/bytes.h"
#include "platform/core/value.h"

namespace draviton {

class CH3_ValidateSignalResult {
  public:
    using Bytes = vplatform::Bytes;
    using ByteView = vplatform::ByteView;
    using Value = vplatform::Value;
    // Runs after every state set by TriggerKvo_ValidateFinished, on the same thread, before it returns.
    using Observer = std::function<void(CH3_ValidateSignalResult&)>;

    void setObserver(Observer observer) { observer_ = std::move(observer); }

    std::int32_t getCmdOrAckValidationState() const { return objCmdOrAckValidateStatus_; }
    // Sets the state without telling the observer.
    void SetCmdOrAckValidationState(std::int32_t state) { objCmdOrAckValidateStatus_ = state; }
    // Sets the state and tells the observer.
    void TriggerKvo_ValidateFinished(std::int32_t state);

    std::uint8_t cCmdID() const { return cCmdID_; }
    std::uint8_t cResendByte() const { return cResendByte_; }
    const Bytes& commandDataResult() const { return commandDataResult_; }
    const Value& commandDataResultDict() const { return commandDataResultDict_; }
    // The result dictionary handed over whole (the validator keeps an empty one): the observer takes it
    // without a copy.
    Value takeCommandDataResultDict();
    // The last frame read, as hex text and with its length in front. Made when asked: a burst of
    // frames is read without writing each out twice.
    std::string currReceivedByteStr() const;
    std::string Debug_ReceivedHexString() const;
    void setDebug_ReceivedHexString(std::string text) { debugOverride_ = std::move(text); }
    const Value& cmdSetDict() const { return *cmdSetDict_; }
    // The table as held: an owner that shares one immutable table hands it over as this same object.
    const std::shared_ptr<const Value>& sharedCmdSetDict() const { return cmdSetDict_; }
    void setCmdSetDict(Value dict) { cmdSetDict_ = std::make_shared<const Value>(std::move(dict)); }
    void setCmdSetDict(std::shared_ptr<const Value> dict) {
        cmdSetDict_ = dict ? std::move(dict) : std::make_shared<const Value>(Value::object());
    }

    // One C05 frame beginning with the command ID: state 1 (accepted), 2 (CRC) or 3 (format), or no
    // report for an empty input or a still-stuffed frame with a bad CRC.
    void decodeReceivedChannelData_C05(ByteView frame);
    // The same over the first `length` bytes, without the 0x66 pass-through, the special check byte and
    // the silent drop of stuffed frames, and without touching cResendByte.
    void decodeReceivedChannelData_C05_WithoutSpecialCheckingByteResult(std::int32_t length, ByteView frame);
    // One C11 frame beginning with header 1: state 5 with the result dictionary, or no report for an
    // empty or incomplete input. Returns 0.
    std::int32_t decodeReceivedChannelData_C11(ByteView frame);
    // Raw classic-Bluetooth bytes outside any frame format: state 1 with
    // {isSendBT2DataWithoutCommandProtocol, BT2Data}.
    void decodeReceivedChannelData_BT2WithoutCommandProtocol(ByteView bytes);

    // Length of the C11 frame the bytes begin: byte 2 x 256 + byte 3 + 5; -1 for fewer than 4 bytes.
    static std::int32_t getExpectedCommandLength_C11(ByteView bytes);
    // The first bytes look like an old-protocol frame.
    bool isOldCommandProtocolPrefix(ByteView bytes) const;
    // Full check of an old-protocol frame, after removing any stuffing.
    bool isValidOldCommandProtocol(ByteView bytes) const;
    // Removes the Bluetooth wrapping of input that starts with 0xAA; other input comes back unchanged.
    Bytes removeByteStuffing(ByteView bytes) const;

    // Empties commandDataResult and commandDataResultDict.
    void clearTempResult();

  private:
    void beginRead(ByteView frame);
    void readC05(ByteView frame, bool special);

    Observer observer_;
    std::int32_t objCmdOrAckValidateStatus_ = CH3_ValidationState_None;
    std::uint8_t cCmdID_ = 0;
    std::uint8_t cResendByte_ = 0;
    Bytes commandDataResult_;
    Value commandDataResultDict_ = Value::object();
    Bytes lastFrame_;
    std::optional<std::string> debugOverride_;  // a text set from outside stands until the next read
    std::shared_ptr<const Value> cmdSetDict_ = std::make_shared<const Value>(Value::object());
};

}  // namespace draviton
