/*
 * Translates tag dictionaries into named entries, largely through rows of tag and key pairs,
 * copying a value either as its hex text or as the characters its bytes spell. An entry whose tag
 * is absent is left out instead of being filled with a default. The battery entries take a longer
 * path: a raw reading becomes a voltage text, and that text is looked up in a rising table to give
 * the percentage. Where several tags supply the same battery entry, the later step overwrites the
 * earlier one, so the order of those steps matters. The encryption method is cut from fixed
 * positions in a text instead of from tags.
 */
#include "kespa/controller/engine/emv_device3_tag_decode_utility.h"

#include <array>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <utility>

#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/channel/codec/ch3_value_access.h"
#include "kespa/controller/commands/emv_device3_command_support.h"

namespace draviton {

namespace {

using vplatform::Value;

// Volts at 0 % .. 100 %, rising.
constexpr std::array<double, 101> kVoltagePercentage{
    3.397, 3.442, 3.475, 3.5,   3.518, 3.534, 3.546, 3.555, 3.565, 3.573, 3.579, 3.584, 3.588, 3.596, 3.601,
    3.605, 3.609, 3.613, 3.618, 3.621, 3.626, 3.629, 3.634, 3.637, 3.641, 3.644, 3.648, 3.651, 3.654, 3.657,
    3.661, 3.663, 3.665, 3.669, 3.672, 3.675, 3.678, 3.681, 3.684, 3.688, 3.692, 3.695, 3.698, 3.702, 3.706,
    3.71,  3.714, 3.717, 3.721, 3.726, 3.73,  3.734, 3.738, 3.743, 3.748, 3.753, 3.758, 3.763, 3.768, 3.773,
    3.778, 3.784, 3.787, 3.795, 3.801, 3.806, 3.812, 3.819, 3.823, 3.83,  3.837, 3.843, 3.85,  3.856, 3.862,
    3.869, 3.877, 3.884, 3.889, 3.899, 3.907, 3.914, 3.922, 3.932, 3.94,  3.948, 3.955, 3.966, 3.975, 3.982,
    3.993, 4.002, 4.011, 4.022, 4.033, 4.043, 4.054, 4.066, 4.077, 4.092, 4.11};

// Each decoded byte becomes one character, with no check that it is printable. With dropZeros set,
// a 00 byte is skipped wherever it stands, not just at the end: 41004200 gives "AB".
std::string ascii(std::string_view hex, bool dropZeros = false) {
    std::string out;
    for (std::uint8_t b : ch3_hex::decode(hex)) {
        if (dropZeros && b == 0) continue;
        out.push_back(static_cast<char>(b));
    }
    return out;
}

// strtod reads the leading numeric part, so "3.7V" counts as 3.7. It leaves `end` at the start
// when nothing converts, which tells unreadable text from a real 0. The copy supplies the
// terminating null that a string_view need not have.
std::optional<double> number(std::string_view text) {
    const std::string s(text);
    if (s.empty()) return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (end == s.c_str()) return std::nullopt;
    return v;
}

void copyHex(const Value& tlv, Value& out, std::initializer_list<std::pair<const char*, const char*>> rows) {
    for (const auto& [tag, key] : rows)
        if (ch3_value::has(tlv, tag)) out[key] = ch3_value::text(tlv, tag);
}

void copyAscii(const Value& tlv, Value& out,
               std::initializer_list<std::pair<const char*, const char*>> rows) {
    for (const auto& [tag, key] : rows)
        if (ch3_value::has(tlv, tag)) out[key] = ascii(ch3_value::text(tlv, tag));
}

}  // namespace

std::shared_ptr<EmvDevice3_TagDecodeUtility> EmvDevice3_TagDecodeUtility::sharedInstance() {
    // The shared pointer is allocated once and never freed, so it stays usable while other statics
    // are destroyed at exit.
    static const auto& shared =
        *new std::shared_ptr<EmvDevice3_TagDecodeUtility>(std::make_shared<EmvDevice3_TagDecodeUtility>());
    return shared;
}

std::string EmvDevice3_TagDecodeUtility::batteryLevelFromReading(std::int64_t reading) {
    // The cast comes first so that every step is a floating-point one; integer division would lose
    // the fraction. A reading of 0x4300 (17152) gives 3430.4, 10291.2, 2.5125 and then about
    // 3.6886, returned as "3.689".
    const double volts = static_cast<double>(reading) / 5.0 * 3.0 / 4096.0 * 69.0 / 47.0;
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", volts);
    return text;
}

std::string EmvDevice3_TagDecodeUtility::batteryVoltageToPercentage(std::string_view voltage) {
    const auto v = number(voltage);
    if (!v) return "0";
    // Finds the first table entry not below the voltage and reports the step before it. For 3.689
    // that entry is 3.692 at index 40, so the result is "39". A voltage at or below the first
    // entry gives "0", and one above the last entry gives "100". The scan relies on the table
    // rising.
    for (std::size_t k = 0; k < kVoltagePercentage.size(); ++k) {
        if (kVoltagePercentage[k] >= *v) return std::to_string(k == 0 ? 0 : k - 1);
    }
    return "100";
}

vplatform::Value EmvDevice3_TagDecodeUtility::decodeDeviceInfoTlv(const Value& tlv) {
    Value out = Value::object();
    copyAscii(tlv, out, {{"DF12", "hardwareVersion"}});
    copyHex(tlv, out, {{"D3", "productID"}, {"DF25", "vendorID"}});
    copyAscii(tlv, out,
              {{"D4", "formatID"},
               {"D5", "applicationVersion"},
               {"D6", "bootloaderVersion"},
               {"D7", "firmwareVersion"},
               {"DF5E", "terminalSettingVersion"},
               {"DF5D", "deviceSettingVersion"},
               {"DF10", "coprocessorVersion"},
               {"DF0F", "coprocessorBootloaderVersion"}});
    // The main processor's version is named separately only for a reader that also reports a
    // coprocessor. It is the same text as firmwareVersion, since both come from D7.
    if (ch3_value::has(tlv, "DF10") && ch3_value::has(tlv, "D7"))
        out["mainProcessorVersion"] = ascii(ch3_value::text(tlv, "D7"));
    if (ch3_value::has(tlv, "D9")) {
        // The start value matters: from_chars leaves it untouched when the text does not begin
        // with a hex digit, and the level then becomes "0.000" with percentage "0".
        std::int64_t reading = 0;
        const std::string raw = ch3_value::text(tlv, "D9");
        std::from_chars(raw.data(), raw.data() + raw.size(), reading, 16);
        const std::string level = batteryLevelFromReading(reading);
        out["batteryLevel"] = level;
        out["batteryPercentage"] = batteryVoltageToPercentage(level);
    }
    // This tag carries the voltage already as text, so it skips the conversion from a raw reading.
    // Coming after D9, it replaces both battery entries when the two tags are present.
    if (ch3_value::has(tlv, "DF8239")) {
        const std::string level = ascii(ch3_value::text(tlv, "DF8239"));
        out["batteryLevel"] = level;
        out["batteryPercentage"] = batteryVoltageToPercentage(level);
    }
    // A percentage sent by the reader wins over one looked up from a voltage. Only the percentage
    // is replaced; batteryLevel keeps what the steps above stored.
    if (ch3_value::has(tlv, "DF8237")) out["batteryPercentage"] = ascii(ch3_value::text(tlv, "DF8237"));
    for (const auto& [tag, key] : {std::pair{"DA", "isCharging"}, std::pair{"DB", "isUsbConnected"},
                                   std::pair{"DF3F", "isSupportedNfc"}}) {
        if (ch3_value::has(tlv, tag)) out[key] = emv3_commands::decimalPrefix(ch3_value::text(tlv, tag)) != 0;
    }
    if (ch3_value::has(tlv, "DF40")) {
        const std::string bits = ch3_value::text(tlv, "DF40");
        // Two digits per track are needed, six in all. A shorter text still produces all three
        // entries, each false, and the test also keeps substr from throwing on a start past the
        // end.
        const bool whole = bits.size() >= 6;
        const auto flag = [&](std::size_t at) {
            return whole && emv3_commands::decimalPrefix(std::string_view(bits).substr(at, 2)) != 0;
        };
        // For 010100 the pairs are 01, 01 and 00, so tracks 1 and 2 are supported and track 3 is
        // not.
        out["isSupportedTrack1"] = flag(0);
        out["isSupportedTrack2"] = flag(2);
        out["isSupportedTrack3"] = flag(4);
    }
    copyHex(tlv, out,
            {{"DF05", "pinKsn"},
             {"DF06", "emvKsn"},
             {"DF07", "trackKsn"},
             {"DF08", "macKsn"},
             {"DF31", "csn"},
             {"D8", "uid"}});
    if (ch3_value::has(tlv, "DF826E")) out["serialNumber"] = ascii(ch3_value::text(tlv, "DF826E"), true);
    copyAscii(tlv, out, {{"DF834F", "bID"}, {"DF8328", "modelName"}});
    copyHex(tlv, out, {{"DF8349", "nfcKsn"}, {"DF834A", "messageKsn"}});
    copyAscii(tlv, out, {{"DF8363", "publicKeyVersion"}, {"DF5F", "caKeyVersion"}});
    for (const auto& [tag, key] : {std::pair{"DF8625", "firmwareID"}, std::pair{"DF8626", "bootloaderID"}}) {
        if (!ch3_value::has(tlv, tag)) continue;
        std::string text = ascii(ch3_value::text(tlv, tag));
        // Unlike the other text entries, these two are left out when the tag is present but
        // decodes to nothing.
        if (!text.empty()) out[key] = std::move(text);
    }
    return out;
}

vplatform::Value EmvDevice3_TagDecodeUtility::decodeKsnTlv(const Value& tlv) {
    Value out = Value::object();
    // The key names match those of decodeDeviceInfoTlv, so an app can read a KSN from either
    // result in the same way. A key renamed here must be renamed there too.
    copyHex(tlv, out,
            {{"DF05", "pinKsn"},
             {"DF06", "emvKsn"},
             {"DF07", "trackKsn"},
             {"DF08", "macKsn"},
             {"DF31", "csn"},
             {"D8", "uid"},
             {"DF8349", "nfcKsn"},
             {"DF834A", "messageKsn"}});
    return out;
}

vplatform::Value EmvDevice3_TagDecodeUtility::getEncryptionMethodDict(std::string_view bits) {
    Value out = Value::object();
    if (bits.size() < 12) return out;
    struct Field {
        std::size_t at, length;
        const char* key;
        std::initializer_list<std::pair<const char*, int>> values;
        int other;  // < 0: no value
    };
    const Field fields[] = {
        {0,
         3,
         "kEmvDevice3_EncryptionMethod_EncryptionAlgorithm",
         {{"000", 14}, {"001", 15}, {"010", 16}, {"011", 17}},
         18},
        {3, 1, "kEmvDevice3_EncryptionMethod_EncryptionMode", {{"0", 19}, {"1", 20}}, -1},
        {4, 2, "kEmvDevice3_EncryptionMethod_PaddingMethod", {{"00", 5}, {"01", 6}, {"10", 7}}, 8},
        {6,
         3,
         "kEmvDevice3_EncryptionMethod_KeyManagement",
         {{"000", 21}, {"001", 22}, {"010", 23}, {"011", 24}},
         25},
        {9, 2, "kEmvDevice3_EncryptionMethod_TrackFormat", {{"00", 26}, {"01", 27}, {"10", 28}}, 29},
        {11, 1, "kEmvDevice3_EncryptionMethod_TrackEncoding", {{"0", 30}, {"1", 31}}, 32},
    };
    // Each field is compared as text with its listed values and falls back to `other`. For
    // 000100100000 the parts are 000, 1, 00, 100, 00 and 0, giving 14, 20, 5, 25, 26 and 30; 100
    // is not listed, hence 25. Characters after the twelfth are ignored.
    for (const auto& f : fields) {
        const std::string_view part = bits.substr(f.at, f.length);
        int value = f.other;
        for (const auto& [text, v] : f.values)
            if (part == text) value = v;
        // An encryption-mode character other than 0 or 1 has no value: the field is left out.
        if (value >= 0) out[f.key] = value;
    }
    return out;
}

}  // namespace draviton
