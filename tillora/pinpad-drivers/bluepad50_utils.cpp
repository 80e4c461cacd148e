/*
 * Turns what the pad reports into forms the driver can use: error codes, process updates, readable
 * device information and the list of files to update. Errors, updates and information labels come
 * from constant tables, and no state is kept between calls. For an update,
 * getIdentifierVersionMap() and getIdentifierFilenameMap() cut file names at the comma so that
 * their keys agree. getFilesToUpdateIdentifierVersionMapIdentifierFilenameMap() then joins both
 * maps with the pad's information. It compares versions in the text form of getFileVersion(),
 * which the information text uses too.
 */
#include "tillora/pinpad-drivers/bluepad50_utils.h"

#include <algorithm>
#include <array>
#include <string>

#include "platform/core/hex.h"
#include "platform/core/log.h"
#include "tillora/common/delegate_callback.h"
#include "tillora/config/tillora_errors.h"
#include "tillora/pinpad-drivers/bluepad50_shared.h"

namespace vendamo {

namespace {

// One row ties the byte the pad sends to the library's error code and the text for the log.
struct DeviceError {
    std::uint8_t byte;
    std::uint16_t code;
    const char* text;
};

// Sorted by byte.
constexpr DeviceError kDeviceErrors[] = {
    {1, 16001, "General Error"},
    {2, 16002, "Invalid Command or Mode"},
    {3, 16003, "Invalid Parameter Error"},
    {4, 16004, "Invalid Address Error"},
    {5, 16005, "Invalid Value Error"},
    {6, 16006, "Invalid Length Error"},
    {7, 16007, "Unauthorised Command or Mode"},
    {8, 16008, "Data Missing Error"},
    {9, 16009, "Time Out Error"},
    {10, 16010, "Invalid Key ID Error"},
    {11, 16011, "Invalid Key Attribute"},
    {12, 16012, "Invalid Device"},
    {13, 16014, "Pin Limit"},
    {14, 16015, "Internal Flash Error"},
    {16, 16016, "Hardware Error"},
    {17, 16017, "Invalid CRC"},
    {18, 16018, "Action Cancelled"},
    {19, 16019, "Invalid Signature"},
    {20, 16020, "Invalid Header Data"},
    {21, 16021, "Invalid Password"},
    {22, 16022, "Invalid Key Format"},
    {23, 16023, "SCR Hardware Error"},
    {24, 16024, "HAL Hardware Error"},
    {25, 16025, "Invalid Key Data"},
    {26, 16026,
     "Invalid pin data in the internal buffer (the length of the pin data is not between 4 and 12) digits)"},
    {27, 16027,
     "The reminder data are not provided during the process of import of the EMV ICC or ISSUER keys"},
    {28, 16028, "No Init Error 1c"},
    {29, 16029, "Limit Error 1d"},
    {30, 16030, "Invalid Command Sequence"},
    {31, 16031, "The action is not permitted"},
    {32, 16032, "TMK not loaded. The action cannot be executed"},
    {33, 16033, "Wrong KEK format"},
    {34, 16034, "Duplicated key"},
    {35, 16035, "General Keyboard Error"},
    {36, 16036, "The keyboard is not calibrated (for capacitive keyboard models only)"},
    {37, 16037, "Keyboard bug detected"},
    {38, 16038, "The device is busy, please try again"},
    {39, 16039, "The deceis is in a security tampered mode"},
    {40, 16040, "Error in encrypted head"},
    {41, 16041, "The button \"Ok\" was pressed"},
    {43, 16042, "PIN pad out of memeory"},
    {192, 5099, "General EMV Error"},
    {193, 5080, "Cancel button pressed"},
    {194, 5100, "Card Blocked"},
    {195, 16999, "ICC Error, MSR fallback"},
    {196, 5092, "No card in slot"},
    {197, 5101, "Action timed out"},
    {198, 5102, "Transaction Aborted"},
    {199, 5103, "Configuration error"},
    {200, 5104, "Invalid Application Error"},
    {201, 5105, "PIN Error"},
    {202, 5090, "Invalid data in command"},
    {203, 16996, "Contacltess try another card"},
    {204, 16998, "Contactless try again"},
    {205, 16997, "Contactless try another interface"},
    {206, 16995, "Contactless interrupted by card swipe"},
    {207, 16994, "Contactless interrupted by card insertion"},
};
// The answer for byte 0 and for the gaps in the table, such as 15, 42 and 44 to 191.
constexpr DeviceError kUnmapped{0, 16000, "Unmapped Error Occurred."};

// The binary search needs the table in ascending byte order; a row out of place could make others
// unfindable. It stops at the first row not below the byte, so 15 lands on the row for 16 and the
// equality test turns that into kUnmapped. The reference is to a constant and stays valid.
const DeviceError& deviceError(std::uint8_t byte) {
    const auto it = std::lower_bound(std::begin(kDeviceErrors), std::end(kDeviceErrors), byte,
                                     [](const DeviceError& e, std::uint8_t b) { return e.byte < b; });
    return it != std::end(kDeviceErrors) && it->byte == byte ? *it : kUnmapped;
}

struct ProcessUpdateRow {
    int result;
    const char* text;
};
// The position in the table is the byte the pad sends, so rows must not be reordered: byte 3 gives
// LastPinEntry. The last two rows are logged but return 0, which callers cannot tell from an
// unknown byte.
constexpr ProcessUpdateRow kProcessUpdates[] = {
    {ApplicationSelectionStarted, "Application Selection Started"},
    {PinEntryStarted, "PIN Entry Started"},
    {PinEntryIncorrect, "PIN Entry Incorrect"},
    {LastPinEntry, "Last PIN Try"},
    {PinEntryCompleted, "PIN Entry Complete"},
    {0, "Terminal Turning Off"},
    {0, "Terminal Restarting"},
};

// Selects how shownValue() writes the bytes of an information item.
enum class Shown { Version, Ascii, Decimal, Hex, Environment };
struct InfoRow {
    const char* key;
    const char* label;  // null: the key itself
    Shown shown;
};
// Searched from the front by key, so the order is free. A key without a row, such as "d2", is
// shown under its own name in hex.
constexpr InfoRow kInfoRows[] = {
    {"c1", "Firmware Version", Shown::Version},
    {"c2", "Payment Application Version", Shown::Version},
    {"c3", "Terminal Configuration Version", Shown::Version},
    {"c4", "Application Configuration Version", Shown::Version},
    {"c5", "CAPK Configuration Version", Shown::Version},
    {"c6", "Tag Lists Configuration Version", Shown::Version},
    {"c7", "Prompts Configuration Version", Shown::Version},
    {"c8", "Terminal/Application Name", Shown::Ascii},
    {"c9", "Terminal Serial Number", Shown::Decimal},
    {"ca", "Battery Capacity (in %)", Shown::Decimal},
    {"cb", "KEK KCV", Shown::Hex},
    {"cc", "Language Code", Shown::Ascii},
    {"cd", "CPU Serial Number", Shown::Hex},
    {"ce", "Environment", Shown::Environment},
    {"cf", "Logo Version", Shown::Version},
};

std::string shownValue(Shown shown, vplatform::ByteView value) {
    switch (shown) {
        case Shown::Version:
            return Bluepad50Utils::getFileVersion(value);
        case Shown::Ascii:
            return Bluepad50Utils::convertBytesToString(value);
        // The bytes are read as one number, highest byte first: a battery value of 0x64 shows as
        // "100". An empty value or one above 32 bits cannot be converted and falls back to its hex
        // text.
        case Shown::Decimal: {
            const std::string hexText = vplatform::hex::encode(value, vplatform::hex::Case::Lower);
            return Bluepad50Utils::hexStringToIntString(hexText).value_or(hexText);
        }
        // Only the first byte counts; an empty value is shown as "Test", like a zero.
        case Shown::Environment:
            return !value.empty() && value[0] != 0 ? "Live" : "Test";
        case Shown::Hex:
            break;
    }
    return vplatform::hex::encode(value, vplatform::hex::Case::Lower);
}

}  // namespace

// The range test chooses only the log prefix, not the code returned. Byte 18 logs "Blupad50Pinpad
// Error: Action Cancelled (16018)" and returns 16018; byte 193 logs "Bluepad50 EMV Error; Cancel
// button pressed (5080)" and returns 5080.
std::uint16_t Bluepad50Utils::getResponseError(std::uint8_t errorByte) {
    const DeviceError& e = deviceError(errorByte);
    const bool device = e.code != kBluepad50ErrorUnmapped && errorByte >= 1 && errorByte <= 43;
    std::string line = device ? "Blupad50Pinpad Error: " : "Bluepad50 EMV Error; ";
    line += e.text;
    line += " (" + std::to_string(e.code) + ")";
    vplatform::log(vplatform::LogLevel::Error, bluepad50::kLogTag, line);
    return e.code;
}

// The view points at a constant of the table, so it may be kept. Unlike getResponseError(), this
// writes no log line.
std::string_view Bluepad50Utils::responseErrorText(std::uint8_t errorByte) {
    return deviceError(errorByte).text;
}

int Bluepad50Utils::getProcessUpdate(vplatform::ByteView c8) {
    // The empty test must come first, before the byte is read. The table has seven rows, so bytes
    // 0 to 6 are accepted and higher ones return 0 without a log line.
    if (c8.empty() || c8[0] >= std::size(kProcessUpdates)) return 0;
    const ProcessUpdateRow& update = kProcessUpdates[c8[0]];
    vplatform::log(vplatform::LogLevel::Info, bluepad50::kLogTag,
                   std::string("Bluepad50PinPad: ") + update.text);
    return update.result;
}

// Bytes 01 02 0A give "1.2.10", with no zero padding, and no bytes give an empty text. Stored
// versions are compared with exactly this form, so a change here would make matching files look
// outdated.
std::string Bluepad50Utils::getFileVersion(vplatform::ByteView data) {
    std::string text;
    for (std::size_t i = 0; i < data.size(); ++i) {
        if (i) text += '.';
        text += std::to_string(data[i]);
    }
    return text;
}

std::optional<std::string> Bluepad50Utils::hexStringToIntString(std::string_view hexText) {
    std::uint64_t value = 0;
    if (hexText.empty()) return std::nullopt;
    for (const char c : hexText) {
        const int d = vplatform::hex::digitValue(c);
        if (d < 0) return std::nullopt;
        value = value << 4 | static_cast<unsigned>(d);
        // Tested after each digit, so the value has at most 32 bits before a shift and 36 after
        // it, and the 64-bit variable cannot overflow. Leading zeros do no harm: "0000000064"
        // still gives "100".
        if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    return std::to_string(value);
}

// Contactless counts as enabled only if "d2" is present and its first byte is exactly 1; a missing
// or empty value means no.
bool Bluepad50Utils::contactlessEnabled(const Bluepad50TagValues& information) {
    const auto d2 = information.find(TLRBluepad50GetInfoContactlessSupport);
    return d2 && !d2->empty() && (*d2)[0] == 1;
}

// Copies the bytes one for one, zero bytes included, with no character set conversion.
std::string Bluepad50Utils::convertBytesToString(vplatform::ByteView bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::map<std::string, std::string> Bluepad50Utils::convertValuesToStrings(
    const std::vector<std::shared_ptr<CEXIccTag>>& tags) {
    std::map<std::string, std::string> texts;
    for (const auto& tag : tags) {
        // A null tag or one without a name has no key to be stored under and is left out. For a
        // repeated name the last tag wins.
        if (!tag || !tag->tag()) continue;
        const auto bytes = vplatform::hex::decode(tag->value().value_or(""));
        texts[*tag->tag()] = bytes ? convertBytesToString(*bytes) : std::string();
    }
    return texts;
}

// Writes the pairs back to back with no separator: c1 with bytes 01 02 and c2 with byte 03 give
// "[c1 0102][c2 03]".
std::string Bluepad50Utils::convertDictionaryToString(const Bluepad50TagValues& values) {
    std::string text;
    for (const auto& [key, value] : values) {
        text += '[';
        text += key;
        text += ' ';
        vplatform::hex::append(text, value, vplatform::hex::Case::Lower);
        text += ']';
    }
    return text;
}

// Lines follow the order of the dictionary, not of kInfoRows. Each item starts with its own line
// break, so the text can directly follow a heading: "c1" with bytes 01 02 adds "[Firmware Version:
// 1.2]" on a new, indented line.
std::string Bluepad50Utils::convertGetInformationToString(const Bluepad50TagValues& information) {
    std::string text;
    for (const auto& item : information) {
        const std::string& key = item.key;
        const vplatform::ByteView value = item.value;
        const auto row = std::find_if(std::begin(kInfoRows), std::end(kInfoRows),
                                      [&](const InfoRow& r) { return key == r.key; });
        // Guards both uses of the row below, since a failed search leaves it pointing past the
        // table.
        const bool known = row != std::end(kInfoRows);
        text += "\n     [";
        text += known ? row->label : key;
        text += ": ";
        text += shownValue(known ? row->shown : Shown::Hex, value);
        text += ']';
    }
    return text;
}

int Bluepad50Utils::templateForFileIdentifier(std::string_view fileName) {
    const std::size_t comma = fileName.find(',');
    // Both digits after the comma must exist before they are read. In "c3,e1" the comma is at 2
    // and the size is 5, just enough; "c3,e" gives 0.
    if (comma == std::string_view::npos || fileName.size() < comma + 3) return 0;
    const int high = vplatform::hex::digitValue(fileName[comma + 1]);
    const int low = vplatform::hex::digitValue(fileName[comma + 2]);
    // For "c3,e1" the digits 14 and 1 combine to 0xE1, which is 225. A name ending in "00" also
    // gives 0, so the result does not tell it from a malformed name.
    return high < 0 || low < 0 ? 0 : high << 4 | low;
}

std::map<std::string, std::string> Bluepad50Utils::getIdentifierVersionMap(
    const std::map<std::string, std::string>& fileVersions) {
    std::map<std::string, std::string> result;
    // Without a comma, find() returns npos and the whole name becomes the identifier. Names that
    // share an identifier, such as "c3,e1" and "c3,e2", collapse into one entry, and the later in
    // map order wins.
    for (const auto& [name, version] : fileVersions) result[name.substr(0, name.find(','))] = version;
    return result;
}

std::map<std::string, std::string> Bluepad50Utils::getIdentifierFilenameMap(
    const std::vector<std::string>& names) {
    std::map<std::string, std::string> result;
    // Must cut names the same way as getIdentifierVersionMap(), or the lookup by identifier would
    // miss. Here the last name in the list's order wins.
    for (const auto& name : names) result[name.substr(0, name.find(','))] = name;
    return result;
}

std::vector<std::string> Bluepad50Utils::getFilesToUpdateIdentifierVersionMapIdentifierFilenameMap(
    const Bluepad50TagValues& information, const std::map<std::string, std::string>& identifierVersions,
    const std::map<std::string, std::string>& identifierNames) {
    std::vector<std::string> names;
    // Walking the map makes the result follow the sorted order of the identifiers, not the order
    // in which the names were given.
    for (const auto& [identifier, version] : identifierVersions) {
        const auto reported = information.find(identifier);
        // The file is skipped only on an exact match of the version texts. Any difference selects
        // it, even when the pad's version is the higher one.
        if (reported && getFileVersion(*reported) == version) continue;
        const auto name = identifierNames.find(identifier);
        // An identifier with a version but no file name is left out of the result without any
        // notice.
        if (name != identifierNames.end()) names.push_back(name->second);
    }
    return names;
}

}  // namespace vendamo
