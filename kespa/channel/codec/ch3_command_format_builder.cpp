/*
 * Lays out outgoing commands as bytes in the C05, C04 and C11 formats. Old-format calls meet in
 * one dispatcher, which picks the layout from the profile row of BBProjectCode_. Current-protocol
 * calls bring a dictionary: getChannelData_C11 makes the payload, encrypted if asked, and
 * getWholeCommandData_C11 puts the channel header and CRC around it. Building a frame also
 * replaces the log text and the playing time, and the time depends on outputFrequency_, so the
 * settings have to be loaded first. An empty result means there is nothing to send.
 */
#include "kespa/channel/codec/ch3_command_format_builder.h"

#include <cstdio>

#include "kespa/channel/ch3_channel_types.h"
#include "kespa/channel/ch3_project_profile.h"
#include "kespa/channel/codec/ch3_crc.h"
#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/channel/codec/ch3_utility_controller.h"
#include "kespa/channel/codec/ch3_value_access.h"
#include "platform/core/log.h"

namespace draviton {
namespace {

using vplatform::Bytes;
using vplatform::Value;
namespace key = ch3_key;

constexpr const char* kFrameLogTag = "kespa.frame";

// High byte first: 300 is written as 01 2C. Bits above the sixteenth are lost.
void appendU16(Bytes& out, std::size_t n) {
    out.push_back(static_cast<std::uint8_t>(n >> 8));
    out.push_back(static_cast<std::uint8_t>(n));
}

std::string frameHex(std::span<const std::uint8_t> b) { return ch3_hex::encode(b); }

std::string hexByte(std::uint8_t b) {
    std::string s;
    ch3_hex::appendByte(s, b);
    return s;
}

}  // namespace

// Copies the row for the current BBProjectCode_, so it has to run after the code changes. The
// frame dispatcher looks the row up on each call and follows a new code at once, while these
// copied settings do not.
void CH3_CommandFormatBuilder::setDefaultSettingByBBProjectCode() {
    const CH3_ProjectProfile& row = CH3_ProjectProfile::of(BBProjectCode_);
    if (!row.hasSettings) return;
    audioCallbackCode_ = row.audioCallbackCode;
    outputFrequency_ = row.outputFrequency;
    inputFrequency_ = row.inputFrequency;
    audioVolume_ = static_cast<double>(row.audioVolume);
    isEnableCommandHistory_ = row.isEnableCommandHistory;
    isEnableAudio_ = row.isEnableAudio;
    isEnableBTv2_ = row.isEnableBTv2;
    isEnableBTv4_ = row.isEnableBTv4;
}

void CH3_CommandFormatBuilder::updataSignalPlayingTime(std::int64_t frameLength) {
    // Eight bits per byte over the output rate: 100 bytes at 4000 take 800 / 4000 = 0.2 s. A rate
    // of zero, as before any settings are loaded with one, gives 0 instead of a division by zero.
    signalPlayingTime_ =
        outputFrequency_ > 0 ? static_cast<double>(frameLength) * 8.0 / outputFrequency_ : 0.0;
}

// ---- Old-format frames --------------------------------------------------------------------------

Bytes CH3_CommandFormatBuilder::
    getWholeCommandDataIsResendDataOutIsRequirePreambleIsRequireDummyCommandFormatCommandDataDict(
        std::uint8_t commandID, std::uint8_t isResend, ByteView data, bool isRequirePreamble,
        bool isRequireDummy, std::int32_t commandFormat, const Value& commandDataDict) {
    const CH3_ProjectProfile& profile = CH3_ProjectProfile::of(BBProjectCode_);
    // The caller decides whether there is a preamble, the row decides how long it is; a row with 0
    // bytes gives none even when it is asked for.
    const std::int32_t preamble = isRequirePreamble ? profile.oldFramePreambleBytes : 0;
    const std::int32_t dummy = isRequireDummy ? 1 : 0;
    switch (profile.oldCommandFrames) {
        case CH3_OldCommandFrames::InitialisationOnly:
            // Other commands of these families get an empty result here, since they do not travel
            // in the old format.
            if (commandID != CH3_CommandID_Initialisation) return {};
            // The caller's command format is replaced, so the status byte carries 0x80 whatever
            // was passed in.
            return getWholeCommandData_C05IsResendDataOutNumOfPreambleNumOfDummyCommandFormatCommandDataDict(
                commandID, isResend, data, preamble, dummy, CH3_CommandFormat_OroSwipeNew, commandDataDict);
        case CH3_OldCommandFrames::C05:
            return getWholeCommandData_C05IsResendDataOutNumOfPreambleNumOfDummyCommandFormatCommandDataDict(
                commandID, isResend, data, preamble, dummy, commandFormat, commandDataDict);
        case CH3_OldCommandFrames::C05AudioOrC04:
            if (commandFormat == CH3_CommandFormat_C04)
                return getWholeCommandData_C04IsResendDataOut(commandID, isResend, data);
            // The caller's preamble and trailing byte choices are ignored here: the row's full
            // preamble and one trailing zero go out in each case.
            return getWholeCommandData_C05IsResendDataOutNumOfPreambleNumOfDummyCommandFormatCommandDataDict(
                commandID, isResend, data, profile.oldFramePreambleBytes, 1, commandFormat, commandDataDict);
        case CH3_OldCommandFrames::None:
            break;
    }
    return {};
}

Bytes CH3_CommandFormatBuilder::getWholeCommandDataIsResendDataOutIsRequirePreambleIsRequireDummy(
    std::uint8_t commandID, std::uint8_t isResend, ByteView data, bool isRequirePreamble,
    bool isRequireDummy) {
    // Format 0 with a null dictionary adds no status bits, so in the C05 families the status byte
    // is just isResend. The initialisation-only families still put in their own format.
    return getWholeCommandDataIsResendDataOutIsRequirePreambleIsRequireDummyCommandFormatCommandDataDict(
        commandID, isResend, data, isRequirePreamble, isRequireDummy, 0, Value());
}

Bytes CH3_CommandFormatBuilder::getWholeCommandDataIsResendDataOut(std::uint8_t commandID,
                                                                   std::uint8_t isResend, ByteView data) {
    return getWholeCommandDataIsResendDataOutIsRequirePreambleIsRequireDummy(commandID, isResend, data, true,
                                                                             true);
}

Bytes CH3_CommandFormatBuilder::
    getWholeCommandData_C05IsResendDataOutNumOfPreambleNumOfDummyCommandFormatCommandDataDict(
        std::uint8_t commandID, std::uint8_t isResend, ByteView data, std::int32_t numOfPreamble,
        std::int32_t numOfDummy, std::int32_t commandFormat, const Value& commandDataDict) {
    // The data is already the whole frame, so it goes out untouched: no preamble, status, length
    // or CRC is added, and the playing time keeps its previous value.
    if (commandID == CH3_CommandID_OroPadStartUp) {
        Debug_SendHexString_ = "\U0001F535CH3_Sent >>> " + frameHex(data);
        return Bytes(data.begin(), data.end());
    }
    // A negative count is taken as zero; cast straight to an unsigned size it would ask for an
    // enormous frame.
    const std::size_t preamble = numOfPreamble > 0 ? static_cast<std::size_t>(numOfPreamble) : 0;
    const std::size_t dummy = numOfDummy > 0 ? static_cast<std::size_t>(numOfDummy) : 0;

    std::uint8_t status = isResend;
    // This format sets 0x80 and leaves the dictionary unread. In the others the dictionary may add
    // 0x40 for encryption and 0x20 for TLV data, so a resend is 0x81 here and 0x41 for an
    // encrypted command there.
    if (commandFormat == CH3_CommandFormat_OroSwipeNew) {
        status |= 0x80;
    } else if (commandDataDict.is_object()) {
        if (ch3_value::has(commandDataDict, key::isEnabledChannelEncryption)) status |= 0x40;
        if (ch3_value::has(commandDataDict, key::isPayloadWithTlvData)) status |= 0x20;
    }

    Bytes frame(preamble, 0x00);
    // The 6 are the sync byte, command ID, status, two length bytes and the CRC.
    frame.reserve(preamble + 6 + data.size() + dummy);
    // The sync byte belongs to the preamble: without one, the frame starts directly at the command
    // ID.
    if (preamble > 0) frame.push_back(0x01);
    // Marks where the CRC begins. Preamble and sync byte lie before it and are not covered.
    const std::size_t bodyStart = frame.size();
    frame.push_back(commandID);
    // An acknowledgement has neither status nor length: the data follows the command ID at once.
    if (commandID != CH3_CommandID_Acknowledgement) {
        frame.push_back(status);
        appendU16(frame, data.size() & 0xFFFF);
    }
    frame.insert(frame.end(), data.begin(), data.end());
    // Taken before the trailing zeros are added, so they stay outside it. Without a preamble,
    // command 51 with data 01 02 and one trailing byte is 51 00 00 02 01 02, the CRC, then 00.
    const std::uint8_t crc =
        CH3_getCRC8_CCITT(frame.data() + bodyStart, static_cast<std::int64_t>(frame.size() - bodyStart));
    frame.push_back(crc);
    frame.insert(frame.end(), dummy, 0x00);

    std::string dump;
    if (preamble > 0) dump = frameHex(ByteView(frame.data(), preamble)) + " " + hexByte(0x01) + "(Sync)";
    dump += " " + hexByte(commandID) + "(CmdID)";
    if (commandID != CH3_CommandID_Acknowledgement) {
        dump += " " + hexByte(status) + "(" + (isResend ? "\U0001F502" : "") + "Status) ";
        // The length sits two bytes into the body, after the command ID and status.
        dump += frameHex(ByteView(frame.data() + bodyStart + 2, 2)) + "(Length)";
    }
    dump += frameHex(data) + "(Data)";
    dump += hexByte(crc) + "(Crc) " + frameHex(ByteView(frame.data() + frame.size() - dummy, dummy));
    Debug_SendHexString_ = "\U0001F535CH3_Sent >>> [len:" + std::to_string(frame.size()) + "]" + dump;
    updataSignalPlayingTime(static_cast<std::int64_t>(frame.size()));
    return frame;
}

// This layout has no status byte, so the resend argument is unused and a repeated command has the
// same bytes as the first.
Bytes CH3_CommandFormatBuilder::getWholeCommandData_C04IsResendDataOut(std::uint8_t commandID, std::uint8_t,
                                                                       ByteView data) {
    Bytes frame(80, 0x00);
    // The 85 are 80 preamble zeros, the sync byte, command ID, length, CRC and trailing zero.
    frame.reserve(85 + data.size());
    frame.push_back(0x01);
    frame.push_back(commandID);
    // The length is a single byte. Two commands send 0xFF there whatever their data size.
    const std::uint8_t length =
        (commandID == CH3_CommandID_C04Unsized1B || commandID == CH3_CommandID_C04Unsized21)
            ? 0xFF
            : static_cast<std::uint8_t>(data.size() & 0xFF);
    frame.push_back(length);
    frame.insert(frame.end(), data.begin(), data.end());
    // Index 81 is the command ID, after 80 zeros and the sync byte; the 2 counts the ID and length
    // in front of the data.
    const std::uint8_t crc = CH3_getCRC8_CCITT(frame.data() + 81, static_cast<std::int64_t>(2 + data.size()));
    frame.push_back(crc);
    frame.push_back(0x00);
    Debug_SendHexString_ = frameHex(ByteView(frame.data(), 81)) + "(" + hexByte(commandID) + ")(" +
                           hexByte(length) + ")(" + frameHex(data) + ")(" + hexByte(crc) + ")00";
    updataSignalPlayingTime(static_cast<std::int64_t>(frame.size()));
    return frame;
}

// ---- Current protocol ---------------------------------------------------------------------------

Value CH3_CommandFormatBuilder::getChannelData_C11(const Value& dict) const {
    // Returns the payload with its log text and remark, or a null value when encryption was asked
    // for and failed. Callers must test for null before they read the keys.
    const std::string commandID = ch3_value::text(dict, key::apiCommandID);
    if (commandID.empty()) {
        // No command ID means a bare channel answer with no payload, and a nonzero status makes it
        // a negative one. getWholeCommandData_C11 handles that case itself and does not come here
        // for it.
        const bool nack = (ch3_value::integer(dict, key::intChannelStatus) & 0xFF) != 0;
        return Value{{key::channelData, Value::binary({})},
                     {key::commandDebugLog, ""},
                     {key::sendRemarks, nack ? "\U0001F6A7 Ch.NAck" : "Ch.ACK"}};
    }
    const auto& util = CH3_UtilityController::sharedController();
    const auto data = ch3_value::data(dict, key::apiCommandData);
    const auto status = static_cast<std::uint8_t>(ch3_value::integer(dict, key::cCommandStatus) & 0xFF);
    const bool encrypt = ch3_value::flag(dict, key::isEnabledChannelEncryption);

    Bytes payload = util.hexStringToBytes(commandID);
    // The ID's size follows from its hex text, so it is kept for the log offsets below. A two-byte
    // ID with three data bytes makes 2 + 1 + 2 + 3 + 1 = 9 bytes, CRC included.
    const std::size_t idLength = payload.size();
    payload.push_back(status);
    appendU16(payload, data.size() & 0xFFFF);
    payload.insert(payload.end(), data.begin(), data.end());
    // Computed over the clear bytes and appended before encryption, so it travels inside the
    // ciphertext and can be checked only after decrypting.
    const std::uint8_t crc = CH3_getCRC8_CCITT(payload);
    payload.push_back(crc);

    // Read from the payload while it is still clear; after encryption these offsets would point
    // into ciphertext.
    std::string debugLog = frameHex(ByteView(payload.data(), idLength)) + "(CmdID) " + hexByte(status) +
                           "(Status) " + frameHex(ByteView(payload.data() + idLength + 1, 2)) + "(Length) ";
    std::string remarks;
    if (encrypt) {
        // The local name does not hide the namespace alias, because lookup of a name before ::
        // ignores variables.
        const Bytes key = util.hexStringToBytes(ch3_value::text(dict, key::sessionToken));
        Bytes cipher;
        // DES takes an 8-byte key. With a shorter one the cipher stays empty and the failure
        // branch below handles it; padding would bring the 9-byte payload above to 16.
        if (key.size() >= 8)
            cipher = util.encrypt_DESKeyDataIsCBC(util.appendPKCS7PaddingWithData(payload), key, true);
        // Covers both a short key and a failed encryption. Giving up here keeps the clear payload
        // from going out in a frame marked as encrypted.
        if (cipher.empty()) {
            vplatform::log(vplatform::LogLevel::Error, kFrameLogTag,
                           "C11 payload of command " + commandID +
                               " not sent: encryption asked for without a usable session key");
            return Value();
        }
        payload = std::move(cipher);
        remarks = "\U0001F510";
        debugLog += "[" + std::to_string(data.size()) + " bytes encrypted](Data) ";
    } else {
        debugLog += frameHex(data) + "(Data) ";
    }
    debugLog += hexByte(crc) + "(CRC)";
    return Value{{key::channelData, vplatform::dataValue(std::move(payload))},
                 {key::commandDebugLog, std::move(debugLog)},
                 {key::sendRemarks, std::move(remarks)}};
}

// Builds the frame in three steps: choose the channel data, write the header around it, then add
// the CRC and log text. The initialisation leaves early as a C05 frame.
Bytes CH3_CommandFormatBuilder::getWholeCommandData_C11(const Value& dict) {
    const bool resend = ch3_value::flag(dict, key::isResend);
    const bool audio = ch3_value::flag(dict, key::isAudioCommand);
    const bool encrypted = ch3_value::flag(dict, key::isEnabledChannelEncryption);
    const auto maxBlock = ch3_value::integer(dict, key::maxBlockIndex);
    const auto currentBlock = ch3_value::integer(dict, key::currentBlockIndex);
    const std::string commandID = ch3_value::text(dict, key::apiCommandID);
    const auto commandData = ch3_value::data(dict, key::apiCommandData);
    const auto channelStatus =
        static_cast<std::uint8_t>(ch3_value::integer(dict, key::intChannelStatus) & 0xFF);

    if (commandID == CH3_ApiCommandID_Initialisation) {
        // The preamble comes from the current protocol's row, whatever BBProjectCode_ says. Off
        // audio it is 0, which drops the sync byte too; the trailing zero stays on both links.
        return getWholeCommandData_C05IsResendDataOutNumOfPreambleNumOfDummyCommandFormatCommandDataDict(
            CH3_CommandID_Initialisation, resend ? 1 : 0, commandData,
            audio ? CH3_ProjectProfile::of(CH3_Project_Current).oldFramePreambleBytes : 0, 1,
            CH3_CommandFormat_OroSwipeNew, dict);
    }

    Bytes channelData;
    std::string label;
    std::string payloadDump;
    // With block numbers set, the data is taken as one ready-made piece of a payload. No command
    // ID, inner CRC or encryption is added, though the header below still carries the encryption
    // flag.
    if (maxBlock >= 1 && !commandData.empty()) {
        channelData.assign(commandData.begin(), commandData.end());
        label = "BLOCK";
    } else if (!commandID.empty()) {
        Value payload = getChannelData_C11(dict);
        if (payload.is_null()) {
            // Cleared so that the log text of an earlier frame is not taken for this unsent one.
            Debug_SendHexString_.clear();
            return {};
        }
        channelData = vplatform::dataOf(payload[key::channelData]);
        label = payload[key::sendRemarks].get<std::string>();
        payloadDump = payload[key::commandDebugLog].get<std::string>();
    } else {
        // Neither block nor command: the frame carries no channel data, which makes it 5 bytes
        // long without the audio parts.
        label = channelStatus ? "\U0001F6A7 Ch.NAck" : "Ch.ACK";
    }

    // An encrypted resend with status 2 gives 0xC2. The status shares the byte with both flags, so
    // it has to stay below 0x40 to leave them readable.
    const std::uint8_t header1 =
        static_cast<std::uint8_t>((encrypted ? 0x80 : 0) | (resend ? 0x40 : 0) | channelStatus);
    // Block 1 with a maximum of 3 gives 0x31. Each number has four bits, so both must stay within
    // 0 to 15.
    const std::uint8_t header2 = static_cast<std::uint8_t>((maxBlock << 4) | currentBlock);
    Bytes frame;
    // The 40 fits the audio form: 32 zeros, sync, volume, two header bytes, two length bytes, CRC
    // and trailing zero.
    frame.reserve(40 + channelData.size());
    std::uint8_t volume = 0;
    if (audio) {
        frame.assign(32, 0x00);
        frame.push_back(0x01);
        volume = CH3_UtilityController::getVolumeByteByIPhoneModelNumber();
        frame.push_back(volume);
    }
    // Over audio the CRC starts at the volume byte, just after the 32 zeros and the sync byte, so
    // the volume is covered and they are not.
    const std::size_t crcStart = audio ? 33 : 0;
    frame.push_back(header1);
    frame.push_back(header2);
    appendU16(frame, channelData.size() & 0xFFFF);
    frame.insert(frame.end(), channelData.begin(), channelData.end());
    const std::uint8_t crc =
        CH3_getCRC8_CCITT(frame.data() + crcStart, static_cast<std::int64_t>(frame.size() - crcStart));
    frame.push_back(crc);
    // Added after the CRC, which therefore does not cover it.
    if (audio) frame.push_back(0x00);

    // The older device key decides when present; the current-protocol controller's own key otherwise.
    const char* logKey =
        ch3_value::has(dict, key::kKeyEmvDevice1_currDeviceInfoDictionary_IsLogChannelCommand)
            ? key::kKeyEmvDevice1_currDeviceInfoDictionary_IsLogChannelCommand
            : key::kEmvDevice3_currDeviceInfoDictionary_IsLogChannelCommand;
    // The long form is the default when the chosen key is absent.
    const bool longForm = ch3_value::flag(dict, logKey, true);
    const std::string blocks = std::to_string(currentBlock) + "/" + std::to_string(maxBlock);
    // Frames without channel data are dumped in full even when the long form is off, as they have
    // no payload text to show instead.
    if (longForm || channelData.empty()) {
        std::string dump;
        if (audio)
            dump = frameHex(ByteView(frame.data(), 33)) + " " + hexByte(volume) + "(" +
                   (volume == 0x10 ? "Vol_7k" : "Vol_4k") + ")";
        dump += " [" + hexByte(header1) + hexByte(header2) + "(Header)]";
        dump += " " + frameHex(ByteView(frame.data() + crcStart + 2, 2)) + "(Length)";
        // Encrypted channel data is ciphertext; clear payloads are shown as the reader will see them.
        dump += " " + frameHex(channelData);
        dump += " " + hexByte(crc) + "(CRC) ";
        if (audio) dump += "00";
        Debug_SendHexString_ =
            "\U0001F535CH3_Sent" + label + " >>> [len:" + std::to_string(frame.size()) + "]:" + dump +
            " (Ch.Status: " +
            CH3_UtilityController::sharedController().getChannelStatusDesc(channelStatus & 0x07) +
            ") [B: " + blocks + "]";
    } else {
        // The short form shows the payload fields noted by getChannelData_C11. For a block that
        // text is empty, leaving the frame length and block numbers.
        Debug_SendHexString_ = "\U0001F535CH3_Sent" + label + " >>> [len:" + std::to_string(frame.size()) +
                               "]:" + payloadDump + " [B " + blocks + "]";
    }
    // Counts the whole frame, preamble and trailing byte included, since they take time to play as
    // well.
    updataSignalPlayingTime(static_cast<std::int64_t>(frame.size()));
    return frame;
}

}  // namespace draviton
