/*
 * Builds the commands sent to the pad and the queues that move files to and from it. The builder
 * methods start from withHeader, which writes CLA, INS, P1 and P2; a body then usually goes in
 * through appendData, which puts Lc before it. Many bodies are an E0 template whose length is a
 * constant or a hand-made sum, so adding an item there means changing that length too.
 * Command::getPacketData wraps the finished bytes in the link frame. updateBinary, streamBinary
 * and getFile cut a file into chunks whose entries must be sent in order.
 */
#include "tillora/pinpad/orvik_command.h"

#include <algorithm>
#include <array>
#include <ctime>

#include "lumeko/mpi_command_creator.h"
#include "platform/core/ascii_case.h"
#include "platform/core/log.h"
#include "tillora/codec/tlv_utils.h"
#include "tillora/vureduduxml/request_response.h"

namespace vendamo {

using vplatform::Bytes;

namespace {

// Indexed by the command type, so the order must follow the type numbers. The empty entries keep
// the later names in their places.
constexpr std::array<std::string_view, 23> kCommandNames{
    "",
    "GetConfiguration",
    "ResetDevice",
    "KeyboardStatus",
    "CardStatus",
    "DisplayText",
    "StartTransaction",
    "StartContactlessTransaction",
    "ContinueTransactionTRM",
    "ContinueTransaction",
    "SelectFile",
    "",
    "",
    "",
    "GetSystemClock",
    "",
    "OnlinePin",
    "P2PEStatus",
    "P2PEInitialise",
    "P2PEImport",
    "Abort",
    "GetNumeric",
    "GetDeviceInfo",
};

struct FixedRow {
    std::int32_t type;
    std::uint8_t header[4];
};
// Commands whose header is constant and that have no body. One with a parameter to choose, such as
// the reset, has its own method instead.
constexpr FixedRow kFixed[] = {
    {CommandTypeGetConfiguration, {0xD0, 0x01, 0x00, 0x00}},
    {CommandTypeKeyboardStatus, {0xD0, 0x61, 0x01, 0x00}},
    {CommandTypeCardStatus, {0xD0, 0x60, 0x09, 0x00}},
    {CommandTypeGetSystemClock, {0xD0, 0x10, 0x00, 0x00}},
    {CommandTypeP2PEStatus, {0xEE, 0xE0, 0x00, 0x00}},
    {CommandTypeP2PEInitialise, {0xEE, 0xE1, 0x00, 0x00}},
    {CommandTypeP2PEImport, {0xEE, 0xE2, 0x00, 0x00}},
    {CommandTypeAbort, {0xD0, 0xFF, 0x00, 0x00}},
    {CommandTypeGetDeviceInfo, {0xD0, 0x02, 0x00, 0x00}},
};

std::shared_ptr<Command> withHeader(std::int32_t type, std::uint8_t cla, std::uint8_t ins, std::uint8_t p1,
                                    std::uint8_t p2) {
    auto command = Command::initWithType(type);
    for (std::uint8_t b : {cla, ins, p1, p2}) command->addByte(b);
    return command;
}

void append(Bytes& out, std::initializer_list<std::uint8_t> bytes) { out.insert(out.end(), bytes); }
void append(Bytes& out, std::span<const std::uint8_t> bytes) {
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// Decimal digits written as BCD: "001234" -> 00 12 34.
Bytes bcd(std::string_view digits) {
    Bytes out;
    out.reserve(digits.size() / 2);
    // Takes two digits at a time, so an odd last digit would be left out; the callers here pass
    // twelve or four. The text must already be digits.
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>((digits[i] - '0') << 4 | (digits[i + 1] - '0')));
    return out;
}

std::tm localTime(std::chrono::system_clock::time_point when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm parts{};
    // localtime_r fills the caller's own struct instead of a shared buffer. It uses the phone's
    // time zone, the same one OrvikAnswers::padClock reads the pad's clock in.
    localtime_r(&t, &parts);
    return parts;
}

Bytes amountBytes(std::int64_t minor) {
    char text[32];
    // Zero-padded to twelve digits, which gives the six bytes that the 9F02 item announces: 1234
    // becomes 00 00 00 00 12 34. A negative amount is sent as zero.
    std::snprintf(text, sizeof text, "%012lld", static_cast<long long>(std::max<std::int64_t>(minor, 0)));
    return bcd(std::string_view(text).substr(std::string_view(text).size() - 12));
}

Bytes currencyBytes(const std::string& numericCode) {
    std::string digits = "0" + numericCode;
    // "826" becomes "0826" and then 08 26. A code that is not three digits gives 00 00, so the
    // item keeps its two bytes.
    if (digits.size() != 4 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) digits = "0000";
    return bcd(digits);
}

// The items of the transaction templates shared by the contact and contactless starts.
Bytes amountDateTimeType(const OrvikTransactionFields& fields) {
    // The four items take 9 + 5 + 6 + 3 = 23 bytes, in the order amount, date, time, type.
    Bytes data;
    append(data, {0x9F, 0x02, 0x06});
    append(data, amountBytes(fields.totalMinor));
    append(data, {0x9A, 0x03});
    append(data, OrvikCommandBuilder::bcdDate(fields.now));
    append(data, {0x9F, 0x21, 0x03});
    append(data, OrvikCommandBuilder::bcdTime(fields.now));
    // Transaction type 2 is sent as 20 and every other type as 00.
    append(data, {0x9C, 0x01, static_cast<std::uint8_t>(fields.transactionType == 2 ? 0x20 : 0x00)});
    return data;
}

void appendCurrency(Bytes& data, const OrvikTransactionFields& fields) {
    // Adds nine bytes in all: five for the currency code and four for the exponent.
    // getOnlinePinCommand counts on this nine in its template length.
    append(data, {0x5F, 0x2A, 0x02});
    append(data, currencyBytes(fields.currencyNumericCode));
    append(data, {0x5F, 0x36, 0x01, static_cast<std::uint8_t>(fields.currencyExponent)});
}

// Lc, then the data; the Lc byte holds the length's low eight bits as the pad reads it.
void appendData(Command& command, std::span<const std::uint8_t> data) {
    command.addByte(static_cast<int>(data.size()));
    command.appendBytes(data);
}

// High byte first: 70000 is 0x011170 and gives 01 11 70.
Bytes offsetBytes3(std::size_t value) {
    return {static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value)};
}

}  // namespace

Bytes Command::getPacketData() const {
    Bytes frame;
    frame.reserve(apdu_.size() + 4);
    // The frame is 01 00, one length byte, the command and a closing checksum, hence the four
    // extra bytes reserved. As the length is one byte, a command must not pass 255 bytes; a
    // 249-byte body with its header and Lc makes 254.
    append(frame, {0x01, 0x00, static_cast<std::uint8_t>(apdu_.size())});
    append(frame, apdu_);
    return draviton::MPICommandCreator::addLRC(std::move(frame));
}

std::uint8_t Command::getMessageLrcLen(const std::uint8_t* bytes, std::size_t length) {
    return draviton::MPICommandCreator::lrcOf({bytes, length});
}

std::string_view Command::name(std::int32_t type) {
    // A type outside the table gives an empty name, just as the gaps inside it do.
    return type > 0 && static_cast<std::size_t>(type) < kCommandNames.size() ? kCommandNames[type] : "";
}

std::shared_ptr<Command> OrvikCommandBuilder::fixed(std::int32_t type) {
    for (const auto& row : kFixed)
        if (row.type == type)
            return withHeader(type, row.header[0], row.header[1], row.header[2], row.header[3]);
    // A type that is not in the table gives a null pointer, so the caller must check the result.
    return nullptr;
}

std::shared_ptr<Command> OrvikCommandBuilder::getResetDeviceCommand(bool softwareInformation) {
    // P1 is 00 when the software information is wanted and 01 otherwise.
    return withHeader(CommandTypeResetDevice, 0xD0, 0x00, softwareInformation ? 0x00 : 0x01, 0x00);
}

std::shared_ptr<Command> OrvikCommandBuilder::getDisplayTextCommand(std::string_view text, bool backLight,
                                                                    bool showIcons) {
    // LEN is one byte: header and Lc leave 249 bytes for the text.
    if (text.size() > 249) {
        vplatform::log(vplatform::LogLevel::Warning, "OrvikPinPad", "buffer conversion failed");
        return nullptr;
    }
    auto command =
        withHeader(CommandTypeDisplayText, 0xD2, 0x01, showIcons ? 0x01 : 0x00, backLight ? 0x01 : 0x00);
    appendData(*command, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    return command;
}

std::shared_ptr<Command> OrvikCommandBuilder::getDisplayContactlessPromptCommand(std::string_view prompt1,
                                                                                 std::string_view prompt2,
                                                                                 std::string_view prompt3) {
    Bytes data;
    const auto add = [&](std::string_view s) { data.insert(data.end(), s.begin(), s.end()); };
    add(prompt1);
    append(data, {0xE2, 0x9C, 0x93});  // the pad's tick symbol
    add(prompt2);
    append(data, {0xC2, 0x81, 0xC2, 0x82});  // the pad's contactless symbol
    add(prompt3);
    // The two symbols take 7 bytes of the limit, which leaves 242 for the three prompts together.
    // The check therefore comes after everything has been joined.
    if (data.size() > 249) {
        vplatform::log(vplatform::LogLevel::Warning, "OrvikPinPad", "buffer conversion failed");
        return nullptr;
    }
    auto command = withHeader(CommandTypeDisplayText, 0xD2, 0x01, 0x00, 0x81);
    appendData(*command, data);
    return command;
}

std::shared_ptr<Command> OrvikCommandBuilder::getStartTransactionCommand(
    const OrvikTransactionFields& fields) {
    Bytes items = amountDateTimeType(fields);
    append(items, {0xDF, 0xA2, 0x03, 0x01, 0x01});
    appendCurrency(items, fields);
    append(items, {0xDF, 0xA2, 0x04, 0x01, 0x01});
    append(items, {0xDF, 0xA2, 0x0D, 0x01, static_cast<std::uint8_t>(fields.commonDebitMode)});
    // The items come to 23 + 5 + 9 + 5 + 5 = 47 bytes, so one length byte is enough: BER needs a
    // longer form only from 128 on.
    Bytes data{0xE0, static_cast<std::uint8_t>(items.size())};
    append(data, items);
    auto command = withHeader(CommandTypeStartTransaction, 0xDE, 0xD1, 0x00, 0x00);
    appendData(*command, data);
    return command;
}

std::shared_ptr<Command> OrvikCommandBuilder::getStartContactlessTransactionCommand(
    const OrvikTransactionFields& fields) {
    Bytes items = amountDateTimeType(fields);
    appendCurrency(items, fields);
    // Without the three DFA2 items of the contact start, the content is 23 + 9 = 32 bytes.
    Bytes data{0xE0, static_cast<std::uint8_t>(items.size())};
    append(data, items);
    auto command = withHeader(CommandTypeStartContactlessTransaction, 0xDE, 0xC1, 0x07, 0x00);
    appendData(*command, data);
    return command;
}

std::shared_ptr<Command> OrvikCommandBuilder::getContinueTransactionCommandForTrm(
    const std::optional<Bytes>& capabilities, bool noCvmRefund) {
    auto command = withHeader(CommandTypeContinueTransactionTRM, 0xDE, 0xD2, 0x00, 0x00);
    // Without usable capabilities, which means exactly three bytes, the pad gets an empty E0
    // template. A refund without CVM skips this test because it brings its own three bytes.
    if (!noCvmRefund && (!capabilities || capabilities->size() != 3)) {
        appendData(*command, Bytes{0xE0, 0x00});
        return command;
    }
    // The length 06 covers the 9F33 tag, its length byte and the three bytes added below.
    Bytes data{0xE0, 0x06, 0x9F, 0x33, 0x03};
    if (noCvmRefund) {
        append(data, {0xE0, 0x08, 0xC8});
    } else {
        append(data, *capabilities);
    }
    appendData(*command, data);
    return command;
}

std::shared_ptr<Command> OrvikCommandBuilder::getContinueTransactionCommand(
    bool carryIssuerData, std::int32_t onlineResultCode,
    const std::vector<std::shared_ptr<CEXIccTag>>& tags) {
    auto command = withHeader(CommandTypeContinueTransaction, 0xDE, 0xD2, 0x00, 0x00);
    // The command then goes out as its bare header, with no Lc byte and no template.
    if (!carryIssuerData) return command;
    Bytes items;
    std::shared_ptr<CEXIccTag> responseCode;
    for (const auto& tag : tags) {
        // A null entry or a tag without a name is passed over instead of ending the command.
        if (!tag || !tag->tag()) continue;
        const std::string& name = *tag->tag();
        if (vplatform::asciiEqualsIgnoringCase(name, "0x91")) {
            append(items, TlvUtils::tagToDataObject(*tag));
        } else if (vplatform::asciiEqualsIgnoringCase(name, "IssuerScriptData")) {
            std::string_view value = tag->value() ? std::string_view(*tag->value()) : std::string_view();
            // Leading 0 and F characters are filler and are stripped before the hex is read:
            // "000071" becomes "71". A value made of nothing else adds no script.
            const auto start = value.find_first_not_of("0Ff");
            if (start == std::string_view::npos) continue;
            // Text that does not convert from hex is left out, and the rest of the command is
            // still built.
            if (const auto scripts = TlvUtils::hexToBytes(value.substr(start))) append(items, *scripts);
        } else if (vplatform::asciiEqualsIgnoringCase(name, "0x8a")) {
            // Only remembered here and added after the loop, so the response code comes last
            // whatever its place in the list. If several are given, the last one is used.
            responseCode = tag;
        }
    }
    // Without a response code from the host, one is made from the online result: 3030 for
    // approved, 3032 for a referral and 3531 for anything else.
    if (!responseCode) {
        const char* code = onlineResultCode == kOnlineResultApproved   ? "3030"
                           : onlineResultCode == kOnlineResultReferral ? "3032"
                                                                       : "3531";
        responseCode = CEXIccTag::iccTagWithTagValue(std::string("0x8a"), std::string(code));
    }
    append(items, TlvUtils::tagToDataObject(*responseCode));
    // Issuer scripts can make the items longer than 127 bytes, so the template length is encoded
    // by TlvUtils and not written as one byte.
    const Bytes length = TlvUtils::lenghToBytes(static_cast<std::uint32_t>(items.size()));
    Bytes data{0xE0};
    append(data, length);
    append(data, items);
    appendData(*command, data);
    return command;
}

std::shared_ptr<Command> OrvikCommandBuilder::getSelectFileCommand(std::string_view name, std::uint8_t p1) {
    if (name.size() > 249) {
        vplatform::log(vplatform::LogLevel::Warning, "OrvikPinPad", "buffer conversion failed");
        return nullptr;
    }
    auto command = withHeader(CommandTypeSelectFile, 0x00, 0xA4, p1, 0x00);
    appendData(*command, std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()));
    return command;
}

std::shared_ptr<Command> OrvikCommandBuilder::getUpdateBinaryCommand(std::span<const std::uint8_t> data,
                                                                     std::size_t start, std::size_t size) {
    // The offset is spread over three places: above the set top bit of P1, P2 holds the middle
    // byte and the first data byte the low one. Offset 0x012345 gives P1 81, P2 23 and data byte
    // 45. P1 has seven bits left for it, so offsets must stay below 0x800000.
    auto command =
        withHeader(CommandTypeUpdateBinary, 0x00, 0xD6, static_cast<std::uint8_t>(0x80 | (start >> 16)),
                   static_cast<std::uint8_t>(start >> 8));
    // Lc counts the low offset byte as well as the data, so size + 1 has to fit in one byte.
    command->addByte(static_cast<int>(size + 1));
    command->addByte(static_cast<int>(start & 0xFF));
    // The caller must keep start + size within data, since subspan does not check it.
    command->appendBytes(data.subspan(start, size));
    return command;
}

std::shared_ptr<Command> OrvikCommandBuilder::getReadBinaryCommand(std::size_t start, std::size_t size) {
    auto command =
        withHeader(CommandTypeReadBinary, 0x00, 0xB0, static_cast<std::uint8_t>(0x80 | (start >> 16)),
                   static_cast<std::uint8_t>(start >> 8));
    // The offset is split as in getUpdateBinaryCommand. The body is just its low byte, so Lc is 1,
    // and the number of bytes to read follows as the last byte.
    command->addByte(0x01);
    command->addByte(static_cast<int>(start & 0xFF));
    command->addByte(static_cast<int>(size));
    return command;
}

std::shared_ptr<Command> OrvikCommandBuilder::getStreamBinaryCommand(std::size_t start, std::size_t size) {
    // The length 0x13 is 19: seven bytes each for the offset and the size items, and five for the
    // last one. This command only announces the chunk; streamBinary queues the chunk's bytes right
    // after it.
    Bytes data{0xE0, 0x13, 0xDF, 0xA3, 0x01, 0x03};
    append(data, offsetBytes3(start));
    append(data, {0xDF, 0xA3, 0x02, 0x03});
    append(data, offsetBytes3(size));
    append(data, {0xDF, 0xA3, 0x03, 0x01, 0x64});
    auto command = withHeader(CommandTypeStreamBinary, 0x00, 0xD7, 0x00, 0x00);
    appendData(*command, data);
    return command;
}

std::shared_ptr<Command> OrvikCommandBuilder::getSetSystemClockCommand(
    std::chrono::system_clock::time_point now) {
    // The length 0x0B is 11: five bytes for the date item and six for the time item.
    Bytes data{0xE0, 0x0B, 0x9A, 0x03};
    append(data, bcdDate(now));
    append(data, {0x9F, 0x21, 0x03});
    append(data, bcdTime(now));
    // The header equals that of GetSystemClock in kFixed. The two differ in their type and in the
    // body, which only setting the clock carries.
    auto command = withHeader(CommandTypeSetSystemClock, 0xD0, 0x10, 0x00, 0x00);
    appendData(*command, data);
    return command;
}

std::shared_ptr<Command> OrvikCommandBuilder::getOnlinePinCommand(std::span<const std::uint8_t> maskedTrack2,
                                                                  const OrvikTransactionFields& fields) {
    const std::size_t n = maskedTrack2.size();
    // The body is the track data plus 27 bytes, so at most 222 bytes of track fit; a longer track
    // gives a null pointer.
    if (n + 27 > 249) return nullptr;
    // The 25 is 9 for the amount, 3 for the 50 item, 4 for the tag and length before the track,
    // and 9 for the currency.
    Bytes data{0xE0, static_cast<std::uint8_t>(n + 25), 0x9F, 0x02, 0x06};
    append(data, amountBytes(fields.totalMinor));
    append(data, {0x50, 0x01, 0x20, 0xDF, 0xAE, 0x22, static_cast<std::uint8_t>(n)});
    append(data, maskedTrack2);
    appendCurrency(data, fields);
    auto command = withHeader(CommandTypeOnlinePin, 0xDE, 0xD6, 0x01, 0x00);
    appendData(*command, data);
    return command;
}

std::shared_ptr<Command> OrvikCommandBuilder::getGratuityCommand(std::uint64_t currencyExponent) {
    // The length 0x10 is 16: ten bytes for DFA206 and six for DFA207, whose last byte is the
    // currency exponent.
    const Bytes data{0xE0, 0x10, 0xDF, 0xA2, 0x06, 0x06,
                     0x00, 0x00, 0x00, 0x2D, 0x00, 0x00,
                     0xDF, 0xA2, 0x07, 0x02, 0x06, static_cast<std::uint8_t>(currencyExponent)};
    auto command = withHeader(CommandTypeGetNumeric, 0xD2, 0x04, 0x00, 0x01);
    appendData(*command, data);
    return command;
}

std::shared_ptr<Command> OrvikCommandBuilder::getCreditDebitSelectionCommand() {
    const Bytes data{0xE0, 0x10, 0xDF, 0xA2, 0x06, 0x06, 0x00, 0x39, 0x00,
                     0x3A, 0x00, 0x3B, 0xDF, 0xA2, 0x07, 0x02, 0x01, 0x00};
    // P1 is 01 here and 00 for the gratuity. Both are sent as GetNumeric, so
    // OrvikAnswerDecoder::number can read either answer.
    auto command = withHeader(CommandTypeGetNumeric, 0xD2, 0x04, 0x01, 0x01);
    appendData(*command, data);
    return command;
}

std::vector<CommandQueueEntry> OrvikCommandBuilder::updateBinary(std::string_view name,
                                                                 std::span<const std::uint8_t> data,
                                                                 std::uint8_t selectP1) {
    std::vector<CommandQueueEntry> entries;
    // The select goes first, because the update commands carry an offset but no file name. Empty
    // data queues the select alone.
    if (auto select = getSelectFileCommand(name, selectP1)) entries.emplace_back(std::move(select));
    for (std::size_t start = 0; start < data.size(); start += kUpdateChunk)
        entries.emplace_back(
            getUpdateBinaryCommand(data, start, std::min(kUpdateChunk, data.size() - start)));
    return entries;
}

std::vector<CommandQueueEntry> OrvikCommandBuilder::streamBinary(std::string_view name,
                                                                 std::span<const std::uint8_t> data,
                                                                 std::uint8_t selectP1) {
    std::vector<CommandQueueEntry> entries;
    if (auto select = getSelectFileCommand(name, selectP1)) entries.emplace_back(std::move(select));
    for (std::size_t start = 0; start < data.size(); start += kStreamChunk) {
        // The last chunk is shortened to what is left, and the command must announce exactly the
        // size of the raw bytes that follow it.
        const std::size_t size = std::min(kStreamChunk, data.size() - start);
        entries.emplace_back(getStreamBinaryCommand(start, size));
        const auto chunk = data.subspan(start, size);
        // The bytes are copied into the entry, so the queue does not depend on the caller's buffer
        // staying alive.
        entries.emplace_back(Bytes(chunk.begin(), chunk.end()));
    }
    return entries;
}

std::vector<CommandQueueEntry> OrvikCommandBuilder::getFile(std::int64_t size) {
    std::vector<CommandQueueEntry> entries;
    // No select is queued here, so the file must already be selected. The size is signed: zero or
    // a negative value gives an empty queue.
    for (std::int64_t start = 0; start < size; start += static_cast<std::int64_t>(kReadChunk)) {
        const auto piece = std::min<std::int64_t>(static_cast<std::int64_t>(kReadChunk), size - start);
        entries.emplace_back(
            getReadBinaryCommand(static_cast<std::size_t>(start), static_cast<std::size_t>(piece)));
    }
    return entries;
}

// Three two-digit fields as BCD bytes.
Bytes bcdFields(int a, int b, int c) {
    // The tens digit goes in the high half of the byte and the units in the low half, so 59
    // becomes 0x59.
    const auto one = [](int v) { return static_cast<std::uint8_t>((v / 10 % 10) << 4 | (v % 10)); };
    return {one(a), one(b), one(c)};
}

Bytes OrvikCommandBuilder::bcdDate(std::chrono::system_clock::time_point when) {
    const std::tm t = localTime(when);
    // tm_year counts from 1900 and tm_mon from 0: 7 March 2024 is held as 124 and 2, and becomes
    // 24 03 07.
    return bcdFields(t.tm_year % 100, t.tm_mon + 1, t.tm_mday);
}

Bytes OrvikCommandBuilder::bcdTime(std::chrono::system_clock::time_point when) {
    const std::tm t = localTime(when);
    return bcdFields(t.tm_hour, t.tm_min, t.tm_sec);
}

}  // namespace vendamo
