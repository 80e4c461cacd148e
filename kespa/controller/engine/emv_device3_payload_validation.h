#pragma once

// Validation of one received "API command payload" (command ID, status byte, length, BER-TLV data,
// CRC-8), as a pure function: it deciphers when the frame is enciphered, checks the check byte and the
// length, reads the command status and the battery bits, and says which reports the controller must
// raise. The controller applies the outcome (stores the previous payload and battery status, raises the
// reports in order). Time, threads and events stay with the caller.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/value.h"

namespace draviton::emv3_validation {

inline constexpr const char* kErrorLength = "ApiCmdValidationError_Length";
inline constexpr const char* kErrorCrc = "ApiCmdValidationError_Crc";
inline constexpr const char* kErrorDecrypt = "ApiCmdValidationError_Decrypt";
inline constexpr const char* kErrorStopAction = "ApiCmdValidationError_StopAction";

// Deciphers a whole enciphered payload with the session; nullopt when it cannot (malformed blocks or
// padding).
using Decipher = std::function<std::optional<vplatform::Bytes>(vplatform::ByteView)>;

struct Input {
    vplatform::ByteView payload;   // as received, before deciphering
    vplatform::ByteView previous;  // the previous payload as received
    bool enciphered = false;
    bool hasSession = false;  // a session token is held
    const Decipher* decipher = nullptr;
    bool isUnknownProduct = false;
    bool isAfterStartEmvWithData = false;
    std::int32_t previousBatteryStatus = 33;
};

struct Report {
    enum class Kind {
        Error,         // TriggerCallback_onError at once
        SessionError,  // PS_onSessionError after 0.12 s
        BatteryLow,    // PS_onBatteryLow at once
    };
    Kind kind;
    std::int32_t value;
    std::string message;
};

struct Outcome {
    std::string_view error;  // empty: valid
    std::string commandID;   // four upper-case hex digits, when the payload was read that far
    vplatform::Bytes plain;  // the deciphered payload (empty when the payload was clear)
    std::size_t dataOffset = 0;
    std::size_t dataLength = 0;
    bool isEqualToPrevious = false;
    std::optional<std::int32_t> batteryStatus;  // to store as the previous battery status
    bool clearAfterStartEmv = false;
    bool clearWaitingStopNfc = false;
    bool disconnectBTv4 = false;  // the forced-disconnect answer carried a refusing status
    std::vector<Report> reports;  // raise in this order

    // The data bytes, inside `plain` or inside the input payload.
    std::span<const std::uint8_t> data(vplatform::ByteView payload) const {
        const vplatform::ByteView from = plain.empty() ? payload : vplatform::ByteView(plain);
        return from.subspan(dataOffset, dataLength);
    }
};

Outcome validatePayload(const Input& input);

// {commandID, commandStatus, commandLength, commandDataString}; empty for 4 bytes or fewer.
vplatform::Value decodeChannelPayload(vplatform::ByteView payload);

// The running-command description of a busy answer's DF59; empty when the table has none.
std::string_view runningCommandDescription(std::string_view df59);
bool isBatteryNoticeSuppressed(std::string_view commandID);
bool isPowerCommand(std::string_view commandID);

}  // namespace draviton::emv3_validation
