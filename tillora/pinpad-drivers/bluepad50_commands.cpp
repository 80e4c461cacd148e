/*
 * Builds the byte sequences of the pad's commands: status requests, clock, display text, language,
 * file writes, starting and continuing a transaction, and number entry. Each builder tags a
 * Bluepad50Command with its type and fills in the header, a two-byte length and the data; the NAD,
 * flags and CRC are left to getPacketData. Many lengths are literals written ahead of the data
 * they count, so a change to the data means recounting them. No state is kept between calls. Input
 * that cannot be encoded is replaced, clamped or dropped, and the caller still gets a command
 * rather than an error.
 */
#include "tillora/pinpad-drivers/bluepad50_commands.h"

#include <algorithm>
#include <ctime>
#include <string>

#include "platform/core/ascii_case.h"
#include "platform/core/hex.h"
#include "platform/core/log.h"
#include "tillora/codec/tlv_utils.h"
#include "tillora/codec/utf8_text.h"
#include "tillora/pinpad-drivers/bluepad50_shared.h"
#include "tillora/pinpad-drivers/bluepad50_text_encoding.h"
#include "tillora/vureduduxml/request_response.h"

namespace vendamo {

namespace {

// For commands without data: the last two of the six bytes are the data length, zero.
Bluepad50Command fixed(std::int32_t type, std::uint8_t cla, std::uint8_t ins, std::uint8_t p1,
                       std::uint8_t p2) {
    Bluepad50Command command(type);
    command.addBytes({cla, ins, p1, p2, 0x00, 0x00});
    return command;
}

// Two decimal digits per byte, the high digit first; value has at most `digits` digits.
void appendPacked(vplatform::Bytes& out, std::int64_t value, int digits) {
    // Twelve slots bound `digits`, which must also be even because the output loop takes pairs.
    // Unused high slots stay zero, so 1234 in 6 digits gives 00 12 34. Digits beyond the width
    // would be lost from the high end, and a negative value would give negative remainders, so
    // callers bound the value first.
    std::uint8_t d[12] = {};
    for (int i = digits - 1; i >= 0; --i) {
        d[i] = static_cast<std::uint8_t>(value % 10);
        value /= 10;
    }
    for (int i = 0; i < digits; i += 2) out.push_back(static_cast<std::uint8_t>(d[i] << 4 | d[i + 1]));
}

void appendClockDate(vplatform::Bytes& out, const Bluepad50DateTime& t) {
    // Packs as YYMMDD: 7 March 2024 becomes 240307 and goes out as 24 03 07.
    appendPacked(out, (t.year % 100) * 10000 + t.month * 100 + t.day, 6);
}

void appendClockTime(vplatform::Bytes& out, const Bluepad50DateTime& t) {
    // Packs as HHMMSS: 09:05:30 becomes 90530, and the fixed width restores the leading zero as 09
    // 05 30.
    appendPacked(out, t.hour * 10000 + t.minute * 100 + t.second, 6);
}

// "0" and the three digits of a numeric code, packed; a code that is not one to three digits is sent
// as zeros rather than as bytes that disagree with the fixed length.
void appendNumericCode(vplatform::Bytes& out, std::string_view code) {
    // The length check also keeps `value` at 999 or less. An empty code needs its own test because
    // all_of is true for an empty range.
    const bool digits = !code.empty() && code.size() <= 3 &&
                        std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
    int value = 0;
    if (digits) {
        for (const char c : code) value = value * 10 + (c - '0');
    } else {
        vplatform::log(vplatform::LogLevel::Warning, bluepad50::kLogTag, "numeric code is not three digits");
    }
    // Two bytes go out in every case, matching the length 0x02 the caller has already written:
    // "978" gives 09 78, "36" gives 00 36.
    appendPacked(out, value, 4);
}

// Appends the bytes exactly as given. The length among them is not computed or checked, so it must
// match what the caller appends next.
void appendTlv(vplatform::Bytes& out, std::initializer_list<std::uint8_t> tagAndLength) {
    out.insert(out.end(), tagAndLength);
}

// Wraps the field in an E0 template. The outer length is two more than the field, for the E0 tag
// and its length byte: a 33-byte field gives 0x23 outside and 0x21 inside. Both lengths are
// written as single bytes, so the field has to stay short.
Bluepad50Command startCommand(std::int32_t type, std::uint8_t ins, const vplatform::Bytes& field) {
    Bluepad50Command command(type);
    command.addBytes({0xD0, ins, 0x00, 0x00, 0x00, static_cast<int>(field.size() + 2), 0xE0,
                      static_cast<int>(field.size())});
    command.appendBytes(field);
    return command;
}

}  // namespace

Bluepad50DateTime Bluepad50DateTime::now() {
    const std::time_t t = std::time(nullptr);
    std::tm local{};
    localtime_r(&t, &local);
    // std::tm counts years from 1900 and months from 0, hence the two adjustments. The result is
    // in the host's local time zone.
    return {local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec};
}

Bluepad50Command Bluepad50Commands::getGetInformationCommand() {
    return fixed(GetInformation, 0xD1, 0x01, 0, 0);
}
Bluepad50Command Bluepad50Commands::getGetDateAndTimeCommand() {
    return fixed(GetDateAndTime, 0xD1, 0x03, 0, 0);
}
Bluepad50Command Bluepad50Commands::getKeyboardStatusCommand() {
    return fixed(KeyboardStatus, 0xD1, 0x05, 1, 0);
}
Bluepad50Command Bluepad50Commands::getCardStatusCommand() { return fixed(CardStatus, 0xD1, 0x04, 1, 0); }
Bluepad50Command Bluepad50Commands::getRestartCommand() { return fixed(Restart, 0xD1, 0x00, 0, 0); }
Bluepad50Command Bluepad50Commands::getKeyStatusCommand() { return fixed(KeyStatus, 0xD2, 0xD0, 0, 0); }
Bluepad50Command Bluepad50Commands::getAbortCommand() { return fixed(Abort, 0xD0, 0xDF, 0, 0); }
Bluepad50Command Bluepad50Commands::getEndFileLoad() { return fixed(EndFileLoad, 0x00, 0xD7, 0, 0); }

Bluepad50Command Bluepad50Commands::getSetDateAndTimeCommand(const Bluepad50DateTime& date) {
    Bluepad50Command command(SetDateAndTime);
    // The lengths are fixed by the layout: the date item takes 5 bytes and the time item 6, so E0
    // holds 0x0B, and its own tag and length byte bring the total to 0x0D.
    vplatform::Bytes data{0xD1, 0x03, 0x00, 0x00, 0x00, 0x0D, 0xE0, 0x0B, 0x9A, 0x03};
    appendClockDate(data, date);
    appendTlv(data, {0x9F, 0x21, 0x03});
    appendClockTime(data, date);
    command.appendBytes(data);
    return command;
}

std::vector<std::vector<int>> Bluepad50Commands::createTextEntriesCodeTable(
    const std::vector<std::string>& lines, int codeTable) {
    Bluepad50Charset charset = Bluepad50Charset::Iso8859_1;
    if (codeTable == 1) {
        charset = Bluepad50Charset::Iso8859_2;
    } else if (codeTable != 0) {
        vplatform::log(vplatform::LogLevel::Warning, bluepad50::kLogTag,
                       "String encoding not supported by device");
    }
    std::vector<std::vector<int>> entries;
    std::size_t total = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        // Skipped lines still use up their index, so the remaining text keeps its place: {"A", "",
        // "B"} gives entries with index 0 and 2.
        if (line.empty()) continue;
        const auto bytes = bluepad50Encode(line, charset);
        if (!bytes) {
            vplatform::log(vplatform::LogLevel::Warning, bluepad50::kLogTag, "buffer conversion failed");
            continue;
        }
        // 0x00, count, text, 0x00, 0xFF, index: the count byte and the total are one byte each.
        const std::size_t entrySize = bytes->size() + 5;
        // The count byte includes the 0x00 after the text. A 21-byte text has count 22 and takes
        // 26 bytes, so nine such lines fill 234 and a tenth would reach 260 and is dropped. The
        // loop goes on, because a shorter line further down may still fit.
        if (bytes->size() + 1 > 0xFF || total + entrySize > 0xFF) {
            vplatform::log(vplatform::LogLevel::Warning, bluepad50::kLogTag,
                           "display text too long for one command");
            continue;
        }
        std::vector<int> entry;
        entry.reserve(entrySize);
        entry.push_back(0x00);
        entry.push_back(static_cast<int>(bytes->size() + 1));
        entry.insert(entry.end(), bytes->begin(), bytes->end());
        entry.push_back(0x00);
        entry.push_back(0xFF);
        entry.push_back(static_cast<int>(i & 0xFF));
        total += entrySize;
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::uint8_t Bluepad50Commands::getTotalLength(const std::vector<std::vector<int>>& entries) {
    std::size_t total = 0;
    for (const auto& entry : entries) total += entry.size();
    // The cast loses nothing for entries from createTextEntriesCodeTable, which caps their sum at
    // 255; a larger list from elsewhere would wrap.
    return static_cast<std::uint8_t>(total);
}

Bluepad50Command Bluepad50Commands::getDisplayTextCommandCodeTable(const std::vector<std::string>& lines,
                                                                   std::string_view codeTable) {
    // Reads the leading decimal digits and stops at the first other character, so "1x" gives 1 and
    // an empty string gives 0. The cap at 1000 stops a long run of digits from overflowing the
    // int.
    int c = 0;
    for (const char ch : codeTable) {
        if (ch < '0' || ch > '9') break;
        c = std::min(c * 10 + (ch - '0'), 1000);
    }
    const auto entries = createTextEntriesCodeTable(lines, c);
    Bluepad50Command command(DisplayText);
    // P1 carries the code table and P2 the number of entries. With no usable line both the entry
    // count and the length are zero, and the command is still built.
    command.addBytes({0xD1, 0x02, c, static_cast<int>(entries.size()), 0x00, getTotalLength(entries)});
    for (const auto& entry : entries) command.addBytes(entry);
    return command;
}

Bluepad50Command Bluepad50Commands::getSetLanguageCommand(std::string_view languageCode) {
    auto bytes = bluepad50Encode(languageCode, Bluepad50Charset::Windows1252);
    // The lengths 0x06, 0x04 and 0x02 written below hold only for a two-byte code, so any other
    // size, such as "deu", falls back to "en".
    if (!bytes || bytes->size() != 2) {
        vplatform::log(vplatform::LogLevel::Warning, bluepad50::kLogTag, "buffer conversion failed");
        bytes = vplatform::Bytes{'e', 'n'};
    }
    Bluepad50Command command(SetLanguage);
    command.addBytes({0xD1, 0x07, 0x00, 0x00, 0x00, 0x06, 0xE0, 0x04, 0xC1, 0x02});
    command.appendBytes(*bytes);
    return command;
}

Bluepad50Command Bluepad50Commands::getStartFileLoad(std::uint8_t fileIdentifier) {
    Bluepad50Command command(StartFileLoad);
    command.addBytes({0x00, 0xA4, 0x00, 0x00, 0x00, 0x01, fileIdentifier});
    return command;
}

Bluepad50Command Bluepad50Commands::getWriteFileCommandOffset(vplatform::ByteView chunk,
                                                              std::uint32_t offset) {
    // Bytes past the chunk limit are cut off without a warning. writeFileCommands splits the data
    // beforehand, so it loses nothing here.
    chunk = chunk.first(std::min<std::size_t>(chunk.size(), TLRBluepad50MaxFileChunkSize));
    const std::size_t lc = chunk.size() + 1;
    Bluepad50Command command(WriteFile);
    // The offset is 24 bits wide: the top byte in P1, the middle in P2 and the low byte as the
    // first data byte, which is why lc is one more than the chunk. Offset 0x012345 with 256 bytes
    // gives 00 D6 01 23 01 01 45. Higher offset bits are dropped, so offsets must stay below
    // 0x1000000.
    command.addBytes({0x00, 0xD6, static_cast<int>(offset >> 16), static_cast<int>(offset >> 8),
                      static_cast<int>(lc >> 8), static_cast<int>(lc), static_cast<int>(offset)});
    command.appendBytes(chunk);
    return command;
}

std::vector<Bluepad50Command> Bluepad50Commands::writeFileCommands(vplatform::ByteView data) {
    std::vector<Bluepad50Command> commands;
    std::size_t offset = 0;
    // The body runs once even for empty data, giving a single write with no content at offset 0.
    // 600 bytes give chunks of 256, 256 and 88 at offsets 0, 256 and 512; exactly 512 bytes give
    // two, with no empty one at the end.
    do {
        const std::size_t size = std::min<std::size_t>(data.size() - offset, TLRBluepad50MaxFileChunkSize);
        commands.push_back(
            getWriteFileCommandOffset(data.subspan(offset, size), static_cast<std::uint32_t>(offset)));
        offset += size;
    } while (offset < data.size());
    return commands;
}

vplatform::Bytes Bluepad50Commands::createStartTransactionDataField(
    std::int64_t amount, std::int64_t gratuity, int transactionType, std::string_view currencyCode,
    std::string_view countryCode, bool noCvmRefund, const Bluepad50DateTime& now) {
    constexpr std::int64_t kMaxTwelveDigits = 999'999'999'999;
    std::int64_t total = amount + gratuity;
    if (amount < 0 || gratuity < 0 || total > kMaxTwelveDigits) {
        // Twelve digits cannot hold it; the engine refuses such amounts before they get here.
        vplatform::log(vplatform::LogLevel::Warning, bluepad50::kLogTag,
                       "amount out of range for the start command");
        // appendPacked can take neither a negative value nor a thirteenth digit, so the total is
        // forced into range before packing.
        total = std::clamp<std::int64_t>(total, 0, kMaxTwelveDigits);
    }
    vplatform::Bytes field;
    // The field comes to 33 bytes, or 39 with the optional 9F33 item, so the reservation avoids
    // regrowth and startCommand's one-byte lengths suffice.
    field.reserve(48);
    appendTlv(field, {0x9F, 0x02, 0x06});
    // The pad gets one sum, not a separate gratuity: 1250 plus 150 is packed as 00 00 00 00 14 00.
    appendPacked(field, total, 12);
    appendTlv(field, {0x9A, 0x03});
    appendClockDate(field, now);
    appendTlv(field, {0x9F, 0x21, 0x03});
    appendClockTime(field, now);
    // Only type 2 is sent as a refund (0x20); every other type goes out as 0x00.
    const bool refund = transactionType == 2;
    appendTlv(field, {0x9C, 0x01, static_cast<std::uint8_t>(refund ? 0x20 : 0x00)});
    // EMV tag 9F33, terminal capabilities, is added only when both conditions hold, so noCvmRefund
    // has no effect on other transaction types.
    if (refund && noCvmRefund) appendTlv(field, {0x9F, 0x33, 0x03, 0xE0, 0x08, 0xC8});
    appendTlv(field, {0x5F, 0x2A, 0x02});
    appendNumericCode(field, currencyCode);
    appendTlv(field, {0x9F, 0x1A, 0x02});
    appendNumericCode(field, countryCode);
    return field;
}

Bluepad50Command
Bluepad50Commands::getStartTransactionCommandGratuityTransactionTypeCurrencyCodeCountryCodeNoCvmRefund(
    std::int64_t amount, std::int64_t gratuity, int transactionType, std::string_view currencyCode,
    std::string_view countryCode, bool noCvmRefund, const Bluepad50DateTime& now) {
    return startCommand(StartTransaction, 0xD0,
                        createStartTransactionDataField(amount, gratuity, transactionType, currencyCode,
                                                        countryCode, noCvmRefund, now));
}

// Same data field as the other start command; only the command type and the INS byte, 0xD3 instead
// of 0xD0, differ.
Bluepad50Command Bluepad50Commands::
    getStartContactlessTransactionCommandGratuityTransactionTypeCurrencyCodeCountryCodeNoCvmRefund(
        std::int64_t amount, std::int64_t gratuity, int transactionType, std::string_view currencyCode,
        std::string_view countryCode, bool noCvmRefund, const Bluepad50DateTime& now) {
    return startCommand(StartContactlessTransaction, 0xD3,
                        createStartTransactionDataField(amount, gratuity, transactionType, currencyCode,
                                                        countryCode, noCvmRefund, now));
}

vplatform::Bytes Bluepad50Commands::createContinueTransactionDataFieldAuthResponse(
    int state, const Bluepad50AuthAnswer* answer) {
    vplatform::Bytes field;
    // An empty field tells the caller there is no host answer to pass on, and the continue command
    // then goes out without data. The null test must come before the reads through `answer`.
    if (state != kOnlineAuthorisationCompleteState || !answer ||
        answer->onlineResultCode == kOnlineResultNone || answer->authorisationEntity == 1 ||
        answer->authorisationEntity == 2)
        return field;
    // Held back during the loop so that the response code ends up last in the field, wherever it
    // stood among the tags.
    std::shared_ptr<CEXIccTag> responseCode;
    for (const auto& tag : answer->iccTags) {
        if (!tag || !tag->tag()) continue;
        const std::string& name = *tag->tag();
        if (vplatform::asciiEqualsIgnoringCase(name, "0x91")) {
            const vplatform::Bytes item = TlvUtils::tagToDataObject(*tag);
            field.insert(field.end(), item.begin(), item.end());
        } else if (vplatform::asciiEqualsIgnoringCase(name, "IssuerScriptData")) {
            const std::string_view value =
                tag->value() ? std::string_view(*tag->value()) : std::string_view{};
            // Skips leading padding made of the characters 0, F and f, so "0000710A" is decoded
            // from "710A". A missing value or one that is all padding finds nothing and adds
            // nothing.
            const std::size_t start = value.find_first_not_of("0Ff");
            if (start == std::string_view::npos) continue;
            // Scripts are whole templates; a value that is not whole bytes of hex is not sent.
            if (!vplatform::hex::decodeInto(value.substr(start), field))
                vplatform::log(vplatform::LogLevel::Warning, bluepad50::kLogTag,
                               "issuer script data is not hex");
        } else if (vplatform::asciiEqualsIgnoringCase(name, "0x8a")) {
            // If the tag occurs more than once, the last one wins.
            responseCode = tag;
        }
    }
    if (!responseCode) {
        // Without a response code from the host, one is derived from the online result. The
        // strings are hex for two ASCII characters: "00" for approved, "02" for referral and "51"
        // for anything else.
        const char* value = answer->onlineResultCode == kOnlineResultApproved   ? "3030"
                            : answer->onlineResultCode == kOnlineResultReferral ? "3032"
                                                                                : "3531";
        responseCode = CEXIccTag::iccTagWithTagValue(std::string("0x8a"), std::string(value));
    }
    const vplatform::Bytes item = TlvUtils::tagToDataObject(*responseCode);
    field.insert(field.end(), item.begin(), item.end());
    return field;
}

Bluepad50Command Bluepad50Commands::getContinueEMVTransactionCommandAuthResponse(
    int state, const Bluepad50AuthAnswer* answer) {
    const vplatform::Bytes field = createContinueTransactionDataFieldAuthResponse(state, answer);
    Bluepad50Command command(ContinueTransaction);
    command.addBytes({0xD0, 0xD1, 0x00, 0x00});
    if (field.empty()) {
        command.addBytes({0x00, 0x00});
        return command;
    }
    const vplatform::Bytes length = TlvUtils::lenghToBytes(static_cast<std::uint32_t>(field.size()));
    // Counts the E0 tag, the length bytes and the field. The length bytes vary in number, so they
    // are measured: a 6-byte field with one length byte gives 8.
    const std::size_t lc = 1 + length.size() + field.size();
    command.addBytes({static_cast<int>(lc >> 8), static_cast<int>(lc), 0xE0});
    command.appendBytes(length);
    command.appendBytes(field);
    return command;
}

Bluepad50Command Bluepad50Commands::getGratuityCommandSymbol(int exponent, std::string_view symbol) {
    // A symbol that cannot be encoded becomes an empty one, and the command is still sent.
    vplatform::Bytes s = bluepad50Encode(symbol, Bluepad50Charset::Iso8859_1).value_or(vplatform::Bytes{});
    // The outer length n + 16 must fit in one byte, so at most 239 symbol bytes pass; a longer
    // symbol is dropped whole rather than cut.
    if (s.size() > 0xFF - 16) s.clear();
    const int n = static_cast<int>(s.size());
    Bluepad50Command command(RetrieveNumber);
    // Besides the symbol, E0 holds 14 bytes: C1 and C2 with three each, the C3 tag and length, and
    // C4 and C5 with three each. E0 and its length byte make 16. A one-byte symbol therefore gives
    // 0x11 outside and 0x0F inside.
    command.addBytes({0xD1, 0x06, 0x00, 0x00, 0x00, n + 16, 0xE0, n + 14, 0xC1, 0x01, 0xC1, 0xC2, 0x01,
                      exponent, 0xC3, n});
    command.appendBytes(s);
    command.addBytes({0xC4, 0x01, 0x00, 0xC5, 0x01, 0x00});
    return command;
}

}  // namespace vendamo
