#pragma once

// What each device family (BBProjectCode) is, as one table: the settings the frame builder loads, the
// frames it builds and reads, how the audio modem decodes it, which links it uses and how Bluetooth
// answers are reassembled. Every layer of the channel asks the table instead of comparing project
// numbers, so that a new reader family is one row.

#include <cstdint>
#include <span>

namespace draviton {

// The device families. The protocol controllers select OroSwipe, OroPad and Current; the channel
// starts on Initial. The other rows are complete settings that no controller selects, named after
// what tells them apart.
enum CH3_BBProjectCode : std::int32_t {
    CH3_Project_AudioReader0 = 0,
    CH3_Project_AudioSwiper = 1,      // ends received frames by length, polls the volume in the background
    CH3_Project_Initial = 2,          // the channel's family until a protocol controller selects one
    CH3_Project_PowerToneReader = 3,  // output variant with the continuous power tone
    CH3_Project_OroSwipe = 4,         // OroSwipe old protocol
    CH3_Project_ClassicBtReader = 5,  // audio and classic Bluetooth with wrapped answers
    CH3_Project_AudioReader6 = 6,
    CH3_Project_OroPad = 7,  // OroPad old protocol
    CH3_Project_AudioReader8 = 8,
    CH3_Project_AudioReader9 = 9,
    CH3_Project_BleReader = 10,             // Bluetooth LE only
    CH3_Project_BleAckedBlocks = 11,        // Bluetooth LE only, writes acknowledged block by block
    CH3_Project_BleSettingsBroadcast = 12,  // Bluetooth LE only, found by its broadcast service
    CH3_Project_Current = 13,               // current protocol
};

// What the old-format operations of the frame builder build.
enum class CH3_OldCommandFrames {
    None,                // nothing
    InitialisationOnly,  // only the initialisation command, as C05 in command format 80
    C05,                 // C05 with preamble and trailing byte as the caller asks
    C05AudioOrC04,       // C05 always with preamble and trailing byte; C04 for command format 1
};

// Which reader of the validator a received frame goes to.
enum class CH3_ReceivedFrames { None, C05, C11 };

// How Bluetooth chunks become frames. None: classic chunks are frames as they come, BLE chunks are
// ignored.
enum class CH3_BtReassembly { None, C11ByLength, Stuffed };

// How the audio decoder finds the end of a received frame.
enum class CH3_EndDetection { BySilence, ByLength };

// The data rates handed to the two audio decoders.
enum class CH3_DecoderRates {
    Single,          // the row's inputFrequency, one decoder
    Dual,            // 7350 and 4000 bit/s
    DualWithOption,  // 7350 and the option decoderDataRate2 (4000 without it)
};

struct CH3_ProjectProfile {
    std::int32_t code = -1;
    const char* name = "unknown";

    // ---- The project table row the frame builder loads ----------------------------------------------
    bool hasSettings = false;  // a code without a row leaves the builder's settings as they were
    std::int32_t audioCallbackCode = 0;
    double outputFrequency = 0;
    double inputFrequency = 0;
    float audioVolume = 1.0f;  // single precision in the firmware's table, widened when loaded
    bool isEnableCommandHistory = false;
    bool isEnableAudio = false;
    bool isEnableBTv2 = false;
    bool isEnableBTv4 = false;

    // ---- Audio modem ---------------------------------------------------------------------------------
    CH3_EndDetection endDetection = CH3_EndDetection::BySilence;
    CH3_DecoderRates decoderRates = CH3_DecoderRates::Single;
    bool pollsVolumeInBackground = false;
    // Signal start and end are handled on the send-and-decode thread rather than the main thread.
    bool signalOnSendAndDecodeThread = false;

    // ---- Frames --------------------------------------------------------------------------------------
    CH3_OldCommandFrames oldCommandFrames = CH3_OldCommandFrames::None;
    std::int32_t oldFramePreambleBytes = 0;  // zero bytes before the sync byte when a preamble is wanted
    // Old-format audio sends hand the command format and dictionary to the builder.
    bool audioOldCommandKeepsFormat = false;
    // Current-protocol commands (C11, and the initialisation as C05) over audio.
    bool isCurrentProtocol = false;
    CH3_ReceivedFrames receivedFrames = CH3_ReceivedFrames::None;

    // ---- Bluetooth -----------------------------------------------------------------------------------
    // Command dictionaries are framed for Bluetooth, and old-format frames byte-stuffed.
    bool bluetoothCommandProtocol = false;
    CH3_BtReassembly btReassembly = CH3_BtReassembly::None;
    // Classic link: answers of an accessory that speaks a reader protocol are passed on as they are.
    bool btv2PassesReaderProtocolAnswers = false;
    // Classic link: answers of other accessories are passed on without their header and trailer.
    bool btv2PassesWrappedAnswers = false;
    // BLE: a reader with the reader service (its data and raw data reported, the characteristic
    // time-out, disconnections relayed to the scan delegate).
    bool bleReader = false;
    // BLE: a device whose data is reported alone (no raw-data report).
    bool bleDataOnly = false;
    // BLE: a device the link addresses directly (retrieved by identifier, write reports relayed, the
    // trying peripheral kept across a stopped scan).
    bool bleStandalone = false;
    // BLE: a disconnection is reported with the peripheral's identifier.
    bool bleReportsDisconnectByIdentifier = false;
    bool bleSettingsBroadcast = false;  // scanned for by its broadcast service
    bool bleAckedBlocks = false;        // writes wait for the device's acknowledgement

    // The row of `code`; a code outside the table gets a profile with every fact off.
    static const CH3_ProjectProfile& of(std::int32_t code);
    // The codes that have a row, in ascending order.
    static std::span<const std::int32_t> codes();
};

}  // namespace draviton
