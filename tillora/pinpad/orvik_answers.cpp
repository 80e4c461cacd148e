/*
 * Holds the rules for reading pad answers and for deciding which files the pad needs, as functions
 * that keep no state between calls. templateContent finds the body of a message; templateObjects
 * and templateValues split it into a list or a map, which namedVersions, serialNumber and padClock
 * then read. filesToSend compares the versions found with the stored ones, and the signature rule
 * trims its result. The rest compares versions, lays out display text and maps status bytes to
 * library errors.
 */
#include "tillora/pinpad/orvik_answers.h"

#include <algorithm>
#include <charconv>
#include <ctime>

#include "platform/core/ascii_case.h"
#include "tillora/codec/tlv_utils.h"
#include "tillora/config/tillora_errors.h"

namespace vendamo {

using vplatform::Bytes;

namespace {

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The leading integer of a version part ("31" of "31b"); nothing without a leading digit.
std::optional<long> leadingNumber(std::string_view part) {
    long value = 0;
    // from_chars stops at the first character that is not a digit and reports a number too large
    // for long as an error, which also gives nothing here.
    const auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (error != std::errc() || end == part.data()) return std::nullopt;
    return value;
}

std::optional<std::pair<long, long>> majorMinor(std::string_view version) {
    const auto dash = version.find('-');
    // Exactly one dash is accepted: "2-31b" gives 2 and 31, while "231" and "2-31-4" give nothing.
    if (dash == std::string_view::npos || version.find('-', dash + 1) != std::string_view::npos)
        return std::nullopt;
    const auto major = leadingNumber(version.substr(0, dash));
    const auto minor = leadingNumber(version.substr(dash + 1));
    if (!major || !minor) return std::nullopt;
    return std::make_pair(*major, *minor);
}

}  // namespace

std::uint8_t OrvikAnswers::sw1(std::span<const std::uint8_t> message) {
    return message.size() >= 2 ? message[message.size() - 2] : 0;
}

std::uint8_t OrvikAnswers::sw2(std::span<const std::uint8_t> message) {
    return message.size() >= 2 ? message[message.size() - 1] : 0;
}

std::span<const std::uint8_t> OrvikAnswers::templateContent(std::span<const std::uint8_t> message) {
    if (message.size() < 2) return {};
    int lengthBytes = 0;
    // The length starts after the tag byte. In E1 03 AA BB CC 90 00 it is 3 and takes one byte, so
    // the content starts at index 2 and is AA BB CC, without the status words.
    const std::int32_t length = TlvUtils::getLengthNumBytes(message.subspan(1), &lengthBytes);
    if (length < 0) return {};
    const std::size_t start = 1 + static_cast<std::size_t>(lengthBytes);
    if (start > message.size()) return {};
    // A length that runs past the end is cut to the bytes that are left, so the span stays inside
    // the message.
    return message.subspan(start, std::min(static_cast<std::size_t>(length), message.size() - start));
}

std::vector<TlvDataObject> OrvikAnswers::templateObjects(std::span<const std::uint8_t> message) {
    return TlvUtils::extractTlvDataObjectsSize(templateContent(message));
}

std::map<std::string, Bytes> OrvikAnswers::templateValues(std::span<const std::uint8_t> message) {
    return TlvUtils::extractTagValuesSize(templateContent(message));
}

std::vector<OrvikAnswers::NamedVersion> OrvikAnswers::namedVersions(
    const std::vector<TlvDataObject>& objects) {
    std::vector<NamedVersion> named;
    for (const auto& object : objects) {
        if (!vplatform::asciiEqualsIgnoringCase(object.tag(), "ed")) continue;
        // The value of an "ed" item is itself a list of items, so it is split again to reach the
        // name and version inside.
        const auto values = TlvUtils::extractTagValuesSize(object.value());
        const auto name = values.find("df0d");
        if (name == values.end() || name->second.empty()) continue;
        const auto version = values.find("df7f");
        // An item with a name but no df7f is still listed, with an empty version.
        named.push_back(
            {text(name->second), version == values.end() ? std::string() : text(version->second)});
    }
    return named;
}

std::optional<std::string> OrvikAnswers::serialNumber(const std::vector<TlvDataObject>& objects) {
    for (const auto& object : objects)
        if (object.tag() == "9f1e") return text(object.value());
    return std::nullopt;
}

std::vector<std::string> OrvikAnswers::filesToSend(const Versions& device, const Versions& stored,
                                                   const std::function<bool(std::string_view)>& mpiReaches,
                                                   bool* anyReal) {
    std::vector<std::string> updates;
    for (const auto& [identifier, storedVersion] : stored) {
        // For "1-20,2-5" the wanted version is "1-20" and the minimum is "2-5". Without a comma
        // substr takes the whole text and mpiReaches is not asked.
        const auto comma = storedVersion.find(',');
        const std::string wanted = storedVersion.substr(0, comma);
        if (comma != std::string::npos && !mpiReaches(std::string_view(storedVersion).substr(comma + 1)))
            continue;
        const auto found = device.find(identifier);
        // Only equality counts, not which version is later: a pad holding a newer file is still
        // sent the stored one.
        if (found != device.end() && vplatform::asciiEqualsIgnoringCase(found->second, wanted)) continue;
        updates.push_back(identifier);
        // The flag is only ever set to true, so the caller must clear it before the call; a null
        // pointer means the caller does not want it.
        if (!wanted.empty() && anyReal) *anyReal = true;
    }
    return updates;
}

void OrvikAnswers::removeRedundantSignaturesFromFileUpdateCollectionSignatureFileNames(
    std::vector<std::string>& updates, const std::vector<std::string>& signatureNames) {
    if (updates.empty() || signatureNames.empty()) return;
    for (const auto& signature : signatureNames) {
        if (signature.size() < 4) continue;
        // Dropping the last four characters gives the signed file's name: "a.bin.sig" becomes
        // "a.bin". Shorter names are skipped above, so the subtraction cannot wrap.
        const std::string base = signature.substr(0, signature.size() - 4);
        const bool hasSignature = std::find(updates.begin(), updates.end(), signature) != updates.end();
        const bool hasBase = std::find(updates.begin(), updates.end(), base) != updates.end();
        if (hasSignature && !hasBase) std::erase(updates, signature);
    }
}

bool OrvikAnswers::isVersionSameOrHigher(std::string_view device, std::string_view wanted) {
    const auto have = majorMinor(device);
    const auto need = majorMinor(wanted);
    // A version that cannot be read as major-minor on either side answers false.
    if (!have || !need) return false;
    // The minor part decides only when the majors are equal: 3-10 reaches 2-40, but 2-31 does not.
    return have->first > need->first || (have->first == need->first && have->second >= need->second);
}

std::string OrvikAnswers::centreAlignDisplayText(std::string_view input) {
    constexpr std::size_t kWidth = 21;
    constexpr int kMaxLines = 3;
    std::string result;
    std::string line;
    int lines = 0;
    const auto finish = [&] {
        // Only the left side is padded: "HELLO" gets (21 - 5) / 2 = 8 spaces. A full line of 21
        // gets none.
        if (line.size() <= kWidth - 1) result.append((kWidth - line.size()) / 2, ' ');
        result += line;
        result += '\n';
        line.clear();
        // True once the third line is written; callers then return at once, which drops the
        // remaining text.
        return ++lines == kMaxLines;
    };
    std::size_t position = 0;
    while (position <= input.size()) {
        const auto space = input.find(' ', position);
        std::string_view word =
            input.substr(position, space == std::string_view::npos ? input.npos : space - position);
        // Moving past the end after the last word is what stops the loop. Runs of spaces yield
        // empty words, which are skipped.
        position = space == std::string_view::npos ? input.size() + 1 : space + 1;
        if (word.empty()) continue;
        if (!line.empty() && line.size() + 1 + word.size() <= kWidth) {
            line += ' ';
            line += word;
            continue;
        }
        if (!line.empty() && finish()) return result;
        // A word longer than the screen is cut into 21-column lines, and its remainder starts the
        // next line, where later words may join it.
        while (word.size() > kWidth) {
            line = word.substr(0, kWidth);
            word.remove_prefix(kWidth);
            if (finish()) return result;
        }
        line = word;
    }
    if (!line.empty()) finish();
    return result;
}

std::optional<std::chrono::system_clock::time_point> OrvikAnswers::padClock(
    const std::map<std::string, Bytes>& values) {
    const auto digits = [](const Bytes& bcd) {
        std::string out;
        for (std::uint8_t b : bcd) {
            const char hex[] = "0123456789abcdef";
            out += hex[b >> 4];
            out += hex[b & 0x0F];
        }
        return out;
    };
    std::string stamp;
    // Each item must have three bytes. If either is missing or of another size, the stamp does not
    // reach 14 characters and is refused below.
    if (const auto date = values.find("9a"); date != values.end() && date->second.size() == 3)
        stamp = "20" + digits(date->second);
    if (const auto time = values.find("9f21"); time != values.end() && time->second.size() == 3)
        stamp += digits(time->second);
    // "yyyyMMddHHmmss", every field in range, or no date at all.
    if (stamp.size() != 14 || !std::all_of(stamp.begin(), stamp.end(), ::isdigit)) return std::nullopt;
    const auto field = [&](std::size_t at, std::size_t n) { return std::stoi(stamp.substr(at, n)); };
    std::tm parts{};
    parts.tm_year = field(0, 4) - 1900;
    parts.tm_mon = field(4, 2) - 1;
    parts.tm_mday = field(6, 2);
    parts.tm_hour = field(8, 2);
    parts.tm_min = field(10, 2);
    parts.tm_sec = field(12, 2);
    parts.tm_isdst = -1;
    if (parts.tm_mon < 0 || parts.tm_mon > 11 || parts.tm_mday < 1 || parts.tm_mday > 31 ||
        parts.tm_hour > 23 || parts.tm_min > 59 || parts.tm_sec > 59)
        return std::nullopt;
    // mktime rewrites its argument, so the asked day is kept to compare. 30 February 2024 passes
    // the range test, but mktime turns it into 1 March, and the changed day rejects it.
    const std::tm asked = parts;
    const std::time_t when = std::mktime(&parts);
    if (when == static_cast<std::time_t>(-1) || parts.tm_mday != asked.tm_mday) return std::nullopt;
    return std::chrono::system_clock::from_time_t(when);
}

long OrvikAnswers::p2peStatusError(std::uint8_t status) {
    // The five codes must stay consecutive in the error list: status 83 gives the root certificate
    // error plus 2. Other values give the general error.
    return status >= 0x81 && status <= 0x85 ? kErrorP2peStatusRootCertificate + (status - 0x81)
                                            : kErrorP2peStatus;
}

long OrvikAnswers::p2peInitialiseError(std::uint8_t sw2) {
    return sw2 >= 0xE0 && sw2 <= 0xE5 ? kErrorP2peInitialiseFileOrCertificateMissing + (sw2 - 0xE0)
                                      : kErrorP2peInitialise;
}

long OrvikAnswers::p2peImportError(std::uint8_t sw2) {
    // This range ends at E6, one further than for initialise, so seven consecutive import errors
    // are relied on.
    return sw2 >= 0xE0 && sw2 <= 0xE6 ? kErrorP2peImportHsmFileMissing + (sw2 - 0xE0) : kErrorP2peImport;
}

}  // namespace vendamo
