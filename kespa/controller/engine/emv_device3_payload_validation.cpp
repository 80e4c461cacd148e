/*
 * Runs one received payload through a fixed chain of checks: minimum size, comparison with the
 * previous payload, deciphering, check byte, command status, battery bits and, last, the declared
 * length. The first check that fails sets the error and returns, so what earlier steps put in the
 * outcome stays filled in. Nothing is kept between calls; the caller passes in the previous
 * payload and battery status and applies the flags that come back. The channel decoding at the end
 * is a separate path that splits a payload into text fields without running these checks.
 */
#include "kespa/controller/engine/emv_device3_payload_validation.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "kespa/channel/codec/ch3_crc.h"
#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/channel/codec/ch3_tlv_codec.h"
#include "kespa/controller/model/emv_device3_global_enum.h"

namespace draviton::emv3_validation {

namespace {

using vplatform::ByteView;

// The trailing check byte is not counted, so a payload without data is 6 bytes long.
constexpr std::size_t kHeader = 5;  // ID (2), status (1), length (2)

constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kRunningCommands{{
    {"8100", "checkCard"},
    {"8104", "startPinEntry"},
    {"810E", "encryptDataWithSettings"},
    {"8130", "enableAccountSelection"},
    {"8202", "enableInputAmount"},
    {"8206", "setAmount"},
    {"823A", "startGetPhoneNumber"},
    {"820E", "onRequestEnablePinEntry"},
    {"0240", "onRequestSetAmount"},
    {"023E", "onWaitingForCard"},
    {"020A", "onRequestSelectApplication"},
    {"0212", "onRequestPinEntry"},
    {"0228", "onRequestFinalConfirm"},
    {"0248", "onRequestOnlineProcess/onReturnBatchData/onReturnReversalData/onReturnTransactionResult"},
}};

// IDs of the answers whose low-battery warning raises no notice (unless an EMV transaction has just
// started).
constexpr std::array<std::string_view, 26> kSuppressed{
    "023E", "0006", "0008", "0204", "0208", "0240", "0207", "0110", "0115", "020A", "020D", "0212", "0215",
    "0105", "0106", "0210", "0228", "022B", "0232", "022D", "0248", "0219", "0226", "004C", "004E", "0011",
};

// A critically low battery neither raises a notice nor stops the answer for these IDs.
constexpr std::array<std::string_view, 6> kPowerCommands{"0005", "030E", "0313", "0314", "0310", "0010"};

// For these two IDs the refusing statuses A, B and D set the disconnect flag and validation goes
// on, where other IDs stop with a report.
bool isForcedDisconnect(std::string_view id) { return id == "802A" || id == "002B"; }

// Needs at least two bytes; 02 3E gives "023E", the form the tables above are keyed by.
std::string idOf(ByteView p) {
    std::string id;
    id.reserve(4);
    ch3_hex::append(id, p.first(2));
    return id;
}

// Big-endian, so 01 2C reads as 300. The caller must make sure that at + 1 is inside the view.
std::size_t u16(ByteView b, std::size_t at) { return (static_cast<std::size_t>(b[at]) << 8) | b[at + 1]; }

std::string hexByte(unsigned value) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", value & 0xFF);
    return text;
}

// DF59 of the busy answer's data, read in place; empty when absent.
std::string runningCommandOf(ByteView plain) {
    if (plain.size() < kHeader) return {};
    // This runs before the declared length has been verified, so the minimum keeps the subspan
    // inside the payload: a 10-byte payload that declares 40 is read for 5 bytes only.
    const std::size_t n = std::min(u16(plain, 3), plain.size() - kHeader);
    CH3_TlvReader reader(plain.subspan(kHeader, n));
    CH3_TlvItem item;
    // Any status other than Item ends the search, and the busy report then falls back to its
    // general text.
    while (reader.next(item) == CH3_TlvReader::Status::Item) {
        if (ch3_hex::encode(item.tag) == "DF59") return ch3_hex::encode(item.value);
    }
    return {};
}

}  // namespace

// The returned view refers to a string literal, so it stays valid after the call.
std::string_view runningCommandDescription(std::string_view df59) {
    for (const auto& [id, text] : kRunningCommands)
        if (id == df59) return text;
    return {};
}

bool isBatteryNoticeSuppressed(std::string_view id) {
    return std::find(kSuppressed.begin(), kSuppressed.end(), id) != kSuppressed.end();
}

bool isPowerCommand(std::string_view id) {
    return std::find(kPowerCommands.begin(), kPowerCommands.end(), id) != kPowerCommands.end();
}

Outcome validatePayload(const Input& in) {
    Outcome out;
    if (in.payload.size() <= kHeader) {
        out.error = kErrorLength;
        return out;
    }
    // Compares the bytes as received, before deciphering, and is set early so that it also holds
    // for payloads rejected below. The size test comes first because std::equal reads as many
    // bytes from the previous payload as the new one has.
    out.isEqualToPrevious = in.previous.size() == in.payload.size() &&
                            (in.previous.data() == in.payload.data() ||
                             std::equal(in.payload.begin(), in.payload.end(), in.previous.begin()));

    ByteView p = in.payload;
    if (in.enciphered) {
        if (!in.hasSession) {
            out.reports.push_back({Report::Kind::SessionError,
                                   EmvDevice3_GlobalEnum_SessionError_SessionNotInitialized,
                                   "Invalid session (E02)."});
            out.error = kErrorStopAction;
            return out;
        }
        // A null decipher pointer ends the same way as a failed decipherment.
        auto plain = in.decipher ? (*in.decipher)(in.payload) : std::nullopt;
        // Whole blocks and a plain payload that can hold a header and a check byte, or the reader
        // is told the payload could not be deciphered.
        if (!plain || plain->size() < kHeader + 1) {
            out.error = kErrorDecrypt;
            return out;
        }
        // The outcome owns the clear bytes and p now views them, so out.plain must not change
        // while p is in use.
        out.plain = std::move(*plain);
        p = out.plain;
    }

    // The check byte covers the header and the data. At least 6 bytes are present on both paths,
    // so back() and the header reads below stay in range.
    if (CH3_getCRC8_CCITT(p.first(p.size() - 1)) != p.back()) {
        out.error = kErrorCrc;
        return out;
    }
    out.commandID = idOf(p);
    // The low four bits carry the command status and the top two the battery state: 0x4B means
    // status B with a low battery.
    const std::uint8_t statusByte = p[2];
    const unsigned status = statusByte & 0x0F;
    // Returns before the battery bits are read, so batteryStatus stays unset for a refused
    // command.
    const auto stop = [&out](Report report) {
        out.reports.push_back(std::move(report));
        out.error = kErrorStopAction;
        return out;
    };
    switch (status) {
        case 0x0:
        case 0xF:
            break;
        case 0x9:
            return stop({Report::Kind::Error, EmvDevice3_GlobalEnum_ErrorType_HardwareNotSupported,
                         "Hardware not supported."});
        case 0xA:
            if (isForcedDisconnect(out.commandID)) {
                out.disconnectBTv4 = true;
                break;
            }
            return stop({Report::Kind::SessionError, EmvDevice3_GlobalEnum_SessionError_InvalidSession,
                         "Invalid session (E03)."});
        case 0xB: {
            if (isForcedDisconnect(out.commandID)) {
                out.disconnectBTv4 = true;
                break;
            }
            const std::string_view what = runningCommandDescription(runningCommandOf(p));
            return stop({Report::Kind::Error, EmvDevice3_GlobalEnum_ErrorType_DeviceBusy,
                         what.empty()
                             ? std::string("Device Busy")
                             : "Device busy with command or waiting for callback: " + std::string(what)});
        }
        case 0xC:
            return stop({Report::Kind::Error, EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
                         "ErrorType_InvalidInput: Data value not support"});
        case 0xD:
            if (isForcedDisconnect(out.commandID)) {
                out.disconnectBTv4 = true;
                break;
            }
            out.clearWaitingStopNfc = true;
            return stop({Report::Kind::Error, EmvDevice3_GlobalEnum_ErrorType_CommandNotAvailable,
                         "ErrorType_CommandNotAvailable: Command not available."});
        // Statuses 1 to 8 and E land here. An unknown product is stopped as well, but without a
        // report.
        default:
            out.error = kErrorStopAction;
            if (!in.isUnknownProduct)
                out.reports.push_back({Report::Kind::Error, EmvDevice3_GlobalEnum_ErrorType_Unknown,
                                       "ErrorType_Unknown: Error " + hexByte(status)});
            return out;
    }

    // Both bits set (0xC0) counts as normal, as does neither.
    const unsigned bits = statusByte & 0xC0;
    const std::int32_t battery = bits == 0x40   ? EmvDevice3_GlobalEnum_BatteryStatus_Low
                                 : bits == 0x80 ? EmvDevice3_GlobalEnum_BatteryStatus_CriticallyLow
                                                : EmvDevice3_GlobalEnum_BatteryStatus_Normal;
    out.batteryStatus = battery;
    if (bits == 0x40 || bits == 0x80) {
        const bool power = isPowerCommand(out.commandID);
        const bool critical = bits == 0x80;
        // A low notice is dropped when the previous status was already low or the ID is in the
        // table, but never right after an EMV start. A critical one is never dropped here.
        const bool suppressed =
            !critical && !in.isAfterStartEmvWithData &&
            (in.previousBatteryStatus == battery || isBatteryNoticeSuppressed(out.commandID));
        out.clearAfterStartEmv = true;
        if (!suppressed && !(critical && power))
            out.reports.push_back({Report::Kind::BatteryLow, battery, ""});
        // IDs 5001 and 0301 still raise the critical notice but go on to the length check.
        if (critical && out.commandID != "5001" && out.commandID != "0301" && !power) {
            out.error = kErrorStopAction;
            return out;
        }
    }

    // Checked last, so a refusal or battery report goes out even when the length is wrong. A
    // declared length of 3 needs exactly 9 bytes.
    const std::size_t n = u16(p, 3);
    if (p.size() != n + kHeader + 1) {
        out.error = kErrorLength;
        return out;
    }
    out.dataOffset = kHeader;
    out.dataLength = n;
    return out;
}

// Neither deciphers nor verifies the check byte. For 82 06 00 00 01 AA it gives ID "8206", status
// 0, length 1 and data "AA"; if fewer data bytes are present than declared, the data string is
// empty while the length keeps the declared value.
vplatform::Value decodeChannelPayload(ByteView payload) {
    if (payload.size() <= 4) return vplatform::Value::object();
    const std::size_t n = u16(payload, 3);
    return vplatform::Value{
        {"commandID", idOf(payload)},
        {"commandStatus", payload[2] & 0x0F},
        {"commandLength", n},
        {"commandDataString",
         payload.size() >= kHeader + n ? ch3_hex::encode(payload.subspan(kHeader, n)) : ""}};
}

}  // namespace draviton::emv3_validation
