/*
 * Builds a compile-time table with one settings profile per project code and looks profiles up in
 * it. Each row starts from a common audio base, and small builder functions layer family settings
 * over it, later assignments replacing earlier ones. A compile-time check ties each row's position
 * to its code, so a lookup is a plain array index. The code list is derived from the same table
 * and cannot drift from it.
 */
#include "kespa/channel/ch3_project_profile.h"

#include <array>

namespace draviton {
namespace {

using Old = CH3_OldCommandFrames;
using Received = CH3_ReceivedFrames;
using Reassembly = CH3_BtReassembly;
using End = CH3_EndDetection;
using Rates = CH3_DecoderRates;

// An audio-only row of the project table; the families below add what sets them apart.
constexpr CH3_ProjectProfile audioRow(std::int32_t code, const char* name, std::int32_t callback, double out,
                                      double in, float volume) {
    // Fields not assigned here keep the defaults of the profile type, so a builder only has to set
    // what differs from those defaults or from this base.
    CH3_ProjectProfile p;
    p.code = code;
    p.name = name;
    p.hasSettings = true;
    p.audioCallbackCode = callback;
    p.outputFrequency = out;
    p.inputFrequency = in;
    p.audioVolume = volume;
    p.isEnableAudio = true;
    return p;
}

// Shared by codes 0, 6 and 9. Audio reader 8 differs only in its output frequency, 4009 instead of
// 4000, so its row calls audioRow directly.
constexpr CH3_ProjectProfile audioReader(std::int32_t code, const char* name) {
    return audioRow(code, name, 4, 4000, 2000, 0.8505f);
}

// The old swipers: frames end by length, two decoders, background volume polling.
constexpr CH3_ProjectProfile swiper(std::int32_t code, const char* name, double out, double in) {
    // Callback code 3 and full volume are fixed for both swiper rows; only the two frequencies
    // vary, 11025/7350 for the audio swiper and 3000/4000 for the initial project.
    CH3_ProjectProfile p = audioRow(code, name, 3, out, in, 1.0f);
    p.endDetection = End::ByLength;
    p.decoderRates = Rates::Dual;
    p.pollsVolumeInBackground = true;
    return p;
}

constexpr CH3_ProjectProfile powerToneReader() {
    return audioRow(CH3_Project_PowerToneReader, "power-tone reader", 1, 3100, 2000, 0.8f);
}

constexpr CH3_ProjectProfile oroSwipe() {
    CH3_ProjectProfile p = audioRow(CH3_Project_OroSwipe, "OroSwipe", 3, 3000, 4000, 0.8505f);
    p.isEnableCommandHistory = true;
    // Set directly because this family does not go through everyLink: it takes the same decoder
    // choice but gets none of the Bluetooth flags.
    p.decoderRates = Rates::DualWithOption;
    p.signalOnSendAndDecodeThread = true;
    p.oldCommandFrames = Old::C05AudioOrC04;
    p.oldFramePreambleBytes = 16;
    p.audioOldCommandKeepsFormat = true;
    p.receivedFrames = Received::C05;
    return p;
}

constexpr CH3_ProjectProfile classicBtReader() {
    CH3_ProjectProfile p =
        audioRow(CH3_Project_ClassicBtReader, "classic Bluetooth reader", 6, 3150, 2000, 0.8505f);
    p.isEnableCommandHistory = true;
    p.isEnableBTv2 = true;
    p.btv2PassesWrappedAnswers = true;
    return p;
}

// The families whose readers answer over every link.
constexpr CH3_ProjectProfile everyLink(CH3_ProjectProfile p) {
    // Works on its own copy and returns it, so the result must be used. Values set here replace
    // those of the row passed in; a family that needs a different one has to assign it after this
    // call.
    p.isEnableBTv2 = true;
    p.isEnableBTv4 = true;
    p.decoderRates = Rates::DualWithOption;
    p.bluetoothCommandProtocol = true;
    p.btv2PassesReaderProtocolAnswers = true;
    p.btv2PassesWrappedAnswers = true;
    p.bleReader = true;
    p.bleReportsDisconnectByIdentifier = true;
    return p;
}

constexpr CH3_ProjectProfile oroPad() {
    CH3_ProjectProfile p = everyLink(audioRow(CH3_Project_OroPad, "OroPad", 3, 11025, 7350, 0.8505f));
    p.isEnableCommandHistory = true;
    p.oldCommandFrames = Old::C05;
    p.oldFramePreambleBytes = 16;
    p.receivedFrames = Received::C05;
    p.btReassembly = Reassembly::Stuffed;
    return p;
}

constexpr CH3_ProjectProfile currentProfile() {
    // Unlike oroPad, which has the same frequencies and volume, this row does not turn on command
    // history and leaves that field at its default.
    CH3_ProjectProfile p = everyLink(audioRow(CH3_Project_Current, "current", 4, 11025, 7350, 0.8505f));
    p.oldCommandFrames = Old::InitialisationOnly;
    p.oldFramePreambleBytes = 32;
    p.audioOldCommandKeepsFormat = true;
    p.isCurrentProtocol = true;
    p.receivedFrames = Received::C11;
    p.btReassembly = Reassembly::C11ByLength;
    return p;
}

constexpr CH3_ProjectProfile initial() {
    CH3_ProjectProfile p = swiper(CH3_Project_Initial, "initial", 3000, 4000);
    // The channel's own family is treated as a reader by the BLE link.
    p.bleReader = true;
    p.bleReportsDisconnectByIdentifier = true;
    return p;
}

// The Bluetooth-LE-only families.
constexpr CH3_ProjectProfile bleOnly(std::int32_t code, const char* name, std::int32_t callback, double out,
                                     double in, float volume, bool history) {
    CH3_ProjectProfile p = audioRow(code, name, callback, out, in, volume);
    // Has to follow audioRow, which turns audio on for every row it builds.
    p.isEnableAudio = false;
    p.isEnableBTv4 = true;
    p.isEnableCommandHistory = history;
    p.bleDataOnly = true;
    return p;
}

constexpr CH3_ProjectProfile bleStandalone(std::int32_t code, const char* name) {
    CH3_ProjectProfile p = bleOnly(code, name, 4, 4009, 2000, 0.8505f, false);
    p.bleStandalone = true;
    p.bleReportsDisconnectByIdentifier = true;
    // At most one of these two flags is true, picked by the code: BleAckedBlocks yields true then
    // false, BleSettingsBroadcast false then true.
    p.bleAckedBlocks = code == CH3_Project_BleAckedBlocks;
    p.bleSettingsBroadcast = code == CH3_Project_BleSettingsBroadcast;
    return p;
}

// Position matters: the row at index i must carry code i, so currentProfile(), the fourteenth
// entry, has code 13. A new project goes at the index equal to its code, and the array size grows
// with it.
constexpr std::array<CH3_ProjectProfile, 14> kRows = {
    audioReader(CH3_Project_AudioReader0, "audio reader 0"),
    swiper(CH3_Project_AudioSwiper, "audio swiper", 11025, 7350),
    initial(),
    powerToneReader(),
    oroSwipe(),
    classicBtReader(),
    audioReader(CH3_Project_AudioReader6, "audio reader 6"),
    oroPad(),
    audioRow(CH3_Project_AudioReader8, "audio reader 8", 4, 4009, 2000, 0.8505f),
    audioReader(CH3_Project_AudioReader9, "audio reader 9"),
    bleOnly(CH3_Project_BleReader, "BLE reader", 5, 3000, 4000, 1.0f, true),
    bleStandalone(CH3_Project_BleAckedBlocks, "BLE acknowledged blocks"),
    bleStandalone(CH3_Project_BleSettingsBroadcast, "BLE settings broadcast"),
    currentProfile(),
};

constexpr std::array<std::int32_t, kRows.size()> codeList() {
    std::array<std::int32_t, kRows.size()> codes{};
    for (std::size_t i = 0; i < kRows.size(); ++i) codes[i] = kRows[i].code;
    return codes;
}
constexpr auto kCodes = codeList();

// The table is indexed by code.
constexpr bool indexedByCode() {
    // Evaluated only by the static_assert below, so a row out of place stops the build instead of
    // making a lookup return another project's settings.
    for (std::size_t i = 0; i < kRows.size(); ++i) {
        if (kRows[i].code != static_cast<std::int32_t>(i)) return false;
    }
    return true;
}
static_assert(indexedByCode());

const CH3_ProjectProfile kUnknown{};

}  // namespace

const CH3_ProjectProfile& CH3_ProjectProfile::of(std::int32_t code) {
    // With 14 rows, codes 0 to 13 are found; -1 or 14 gets the shared default profile, so callers
    // always receive a valid reference.
    if (code < 0 || static_cast<std::size_t>(code) >= kRows.size()) return kUnknown;
    return kRows[static_cast<std::size_t>(code)];
}

// The span views a static array, so it stays valid for the whole run; the codes come in ascending
// order, 0 to 13.
std::span<const std::int32_t> CH3_ProjectProfile::codes() { return kCodes; }

}  // namespace draviton
