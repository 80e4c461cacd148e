#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/core/value.h"
#include "tillora/codec/cex_icc_tag.h"

namespace vendamo {

// The Orvik MPI command types; each builder stamps its command with one.
enum OrvikCommandType : std::int32_t {
    CommandTypeGetConfiguration = 1,
    CommandTypeResetDevice = 2,
    CommandTypeKeyboardStatus = 3,
    CommandTypeCardStatus = 4,
    CommandTypeDisplayText = 5,
    CommandTypeStartTransaction = 6,
    CommandTypeStartContactlessTransaction = 7,
    CommandTypeContinueTransactionTRM = 8,
    CommandTypeContinueTransaction = 9,
    CommandTypeSelectFile = 10,
    CommandTypeUpdateBinary = 11,
    CommandTypeStreamBinary = 12,
    CommandTypeReadBinary = 13,
    CommandTypeGetSystemClock = 14,
    CommandTypeSetSystemClock = 15,
    CommandTypeOnlinePin = 16,
    CommandTypeP2PEStatus = 17,
    CommandTypeP2PEInitialise = 18,
    CommandTypeP2PEImport = 19,
    CommandTypeAbort = 20,
    CommandTypeGetNumeric = 21,
    CommandTypeGetDeviceInfo = 22,
};

// The internal steps the write thread runs in order with the commands.
enum OrvikActionType : std::int32_t {
    ActionTypeOnlineAuthorisation = 1,
    ActionTypeOnlineConfirmation = 2,
    ActionTypeOnlineVoid = 3,
    ActionTypeOfflineNotification = 4,
    ActionTypeNotifyRebootingDevice = 5,
    ActionTypeGetSoftwareVersion = 6,
    ActionTypeIdle = 7,
    ActionTypeStartTransaction = 8,
    ActionTypeGetCardDetails = 9,
    ActionTypeCloseConnection = 10,
    ActionTypeNextP2PEFile = 11,
    ActionTypeNextConfigurationFile = 12,
    ActionTypeVoiceReferralNotification = 13,
    ActionTypeMerchantTerminate = 14,
    ActionTypeDeferredAuthNotification = 15,
    ActionTypeSignatureVerificationCallback = 16,
    ActionTypeVoiceReferralCallback = 17,
    ActionTypeDeferredAuthCallback = 18,
    ActionTypeIdVerificationCallback = 19,
    ActionTypeForcedAcceptanceCallback = 20,
    ActionTypePartialApprovalCallback = 21,
};

// One MPI command: its type and the APDU (CLA INS P1 P2, then Lc and data, then Le where present).
// Built on one thread and then only read, so the bytes need no lock.
class Command {
  public:
    explicit Command(std::int32_t type) : commandType_(type) {}
    static std::shared_ptr<Command> initWithType(std::int32_t type) {
        return std::make_shared<Command>(type);
    }

    std::int32_t commandType() const { return commandType_; }
    void addByte(int value) { apdu_.push_back(static_cast<std::uint8_t>(value)); }
    void appendBytesLength(const std::uint8_t* bytes, std::size_t length) {
        apdu_.insert(apdu_.end(), bytes, bytes + length);
    }
    void appendBytes(std::span<const std::uint8_t> bytes) { appendBytesLength(bytes.data(), bytes.size()); }
    const vplatform::Bytes& apdu() const { return apdu_; }

    // The frame: 01 00 LEN APDU LRC; LEN is the APDU length's low eight bits.
    vplatform::Bytes getPacketData() const;
    static std::uint8_t getMessageLrcLen(const std::uint8_t* bytes, std::size_t length);
    // The name the driver logs for a command type; empty for the types that have none.
    static std::string_view name(std::int32_t type);

  private:
    const std::int32_t commandType_;
    vplatform::Bytes apdu_;
};

class Action {
  public:
    explicit Action(std::int32_t type) : actionType_(type) {}
    static std::shared_ptr<Action> initWithType(std::int32_t type) { return std::make_shared<Action>(type); }
    std::int32_t actionType() const { return actionType_; }

  private:
    const std::int32_t actionType_;
};

// What the command queue holds: a command, an action, or the raw bytes that follow a stream command.
using CommandQueueEntry = std::variant<std::shared_ptr<Command>, std::shared_ptr<Action>, vplatform::Bytes>;

// What the transaction commands carry from the driver, read when the command is built.
struct OrvikTransactionFields {
    std::int64_t totalMinor = 0;      // amount plus gratuity
    std::string currencyNumericCode;  // ISO 4217, three digits
    std::uint64_t currencyExponent = 0;
    std::int64_t transactionType = 1;  // 1 sale, 2 refund
    std::chrono::system_clock::time_point now;
    std::int64_t commonDebitMode = 0;
};

// The Orvik command builders. They only build; which state queues which command is the driver's.
class OrvikCommandBuilder {
  public:
    static constexpr std::size_t kUpdateChunk = 248;
    static constexpr std::size_t kReadChunk = 252;
    static constexpr std::size_t kStreamChunk = 1048576;

    static std::shared_ptr<Command> fixed(std::int32_t type);  // the types with four fixed bytes
    static std::shared_ptr<Command> getResetDeviceCommand(bool softwareInformation);
    // Nothing when the text does not fit one command.
    static std::shared_ptr<Command> getDisplayTextCommand(std::string_view text, bool backLight,
                                                          bool showIcons);
    static std::shared_ptr<Command> getDisplayContactlessPromptCommand(std::string_view prompt1,
                                                                       std::string_view prompt2,
                                                                       std::string_view prompt3);
    static std::shared_ptr<Command> getStartTransactionCommand(const OrvikTransactionFields& fields);
    static std::shared_ptr<Command> getStartContactlessTransactionCommand(
        const OrvikTransactionFields& fields);
    static std::shared_ptr<Command> getContinueTransactionCommandForTrm(
        const std::optional<vplatform::Bytes>& capabilities, bool noCvmRefund);
    // Issuer data only when `carryIssuerData` (state 40, an answer with a result, authorised by
    // neither the acquirer nor the card acceptor).
    static std::shared_ptr<Command> getContinueTransactionCommand(
        bool carryIssuerData, std::int32_t onlineResultCode,
        const std::vector<std::shared_ptr<CEXIccTag>>& tags);
    static std::shared_ptr<Command> getSelectFileCommand(std::string_view name, std::uint8_t p1);
    static std::shared_ptr<Command> getUpdateBinaryCommand(std::span<const std::uint8_t> data,
                                                           std::size_t start, std::size_t size);
    static std::shared_ptr<Command> getReadBinaryCommand(std::size_t start, std::size_t size);
    static std::shared_ptr<Command> getStreamBinaryCommand(std::size_t start, std::size_t size);
    static std::shared_ptr<Command> getSetSystemClockCommand(std::chrono::system_clock::time_point now);
    static std::shared_ptr<Command> getOnlinePinCommand(std::span<const std::uint8_t> maskedTrack2,
                                                        const OrvikTransactionFields& fields);
    static std::shared_ptr<Command> getGratuityCommand(std::uint64_t currencyExponent);
    static std::shared_ptr<Command> getCreditDebitSelectionCommand();

    // The queue entries of a file upload: SelectFile, then UpdateBinary chunks of 248 bytes, or a
    // StreamBinary command and its raw chunk per MiB when the pad takes streams.
    static std::vector<CommandQueueEntry> updateBinary(std::string_view name,
                                                       std::span<const std::uint8_t> data,
                                                       std::uint8_t selectP1);
    static std::vector<CommandQueueEntry> streamBinary(std::string_view name,
                                                       std::span<const std::uint8_t> data,
                                                       std::uint8_t selectP1);
    // ReadBinary commands for a file of `size` bytes, 252 at a time; none for 0 or less.
    static std::vector<CommandQueueEntry> getFile(std::int64_t size);

    // Date "yyMMdd" and time "HHmmss" on the phone's clock and time zone, as BCD bytes.
    static vplatform::Bytes bcdDate(std::chrono::system_clock::time_point when);
    static vplatform::Bytes bcdTime(std::chrono::system_clock::time_point when);
};

}  // namespace vendamo
