/*
 * Builds the requests for the device, sends them and turns the answers into the form the caller
 * asked for. Builders only return a frame, or empty bytes for a command that cannot be encoded.
 * Executors hand that frame to send, which queues a completion slot with the shared session
 * manager and then writes the bytes; the delegate variants set the manager's delegate and queue an
 * empty slot. Typed completions are wrapped into slots that read the answer once it arrives. The
 * frame an executor returns is the one written, and empty bytes mean that nothing was.
 */
#include "lumeko/mpi_command_executor.h"

#include <array>
#include <cstdio>
#include <ctime>
#include <string>

#include "lumeko/mpi_command_creator.h"
#include "lumeko/mpi_util.h"
#include "lumeko/orvik_manager.h"
#include "platform/core/log.h"

namespace draviton {
namespace {

using Hex = MPIBinaryUtil;
using Clock = MPICommandExecutor::Clock;

constexpr const char* kExecutorLogTag = "Lumeko";
// The long form of a read has 23 bits for the offset: 7 in P1, 8 in P2 and 8 in the data field.
constexpr std::int64_t kLargestReadOffset = 0x7FFFFF;
// Offset and size of a streamed file travel as three-byte fields.
constexpr std::int64_t kLargestThreeByteValue = 0xFFFFFF;

void warn(const std::string& line) { vplatform::log(vplatform::LogLevel::Warning, kExecutorLogTag, line); }

// A command that cannot be sent is answered at once, by the host: nothing is written and no slot is
// taken, so no later answer can be matched to it.
Bytes refuse(const MPIResponseCompletion& slot) {
    // The slot runs here, before the executor returns, so a caller must be ready for its
    // completion inside its own call.
    if (slot)
        slot(*OrvikManager::sharedInstance(), MPIResponseData::hostFailureResponse(cSW1NotSent, cSW2NotSent));
    return {};
}

// An empty frame is one the builder refused.
Bytes send(Bytes frame, MPIResponseCompletion slot) {
    if (frame.empty()) return refuse(slot);
    auto manager = OrvikManager::sharedInstance();
    // The slot is queued before the bytes are written, so that an answer arriving at once finds it
    // in place. Slots and frames must keep the same order, or an answer would reach the completion
    // of another command.
    manager->queueSolicitedBlock(std::move(slot));
    manager->writeData(frame);
    // Callers that have more to write after the frame use this result to tell a written command
    // from a refused one.
    return frame;
}

// Wraps a typed completion into a queue slot; an absent completion still takes its slot.
template <typename Completion, typename Convert>
MPIResponseCompletion slotFor(Completion completion, Convert convert) {
    // An empty completion has to give an empty slot. Wrapped, it would look present and then call
    // a completion that is not there.
    if (!completion) return {};
    // Completion and converter are moved in because the slot outlives this call. The converter
    // sees the completion as const and the response by reference, so whatever the completion is to
    // keep has to be copied out.
    return [completion = std::move(completion), convert = std::move(convert)](
               OrvikManager&, const MPIResponsePtr& r) { convert(completion, *r); };
}

// For commands whose answer matters only as done or not done. A refusal takes the same route as an
// answer from the device, so the completion needs no second path for it.
MPIResponseCompletion successSlot(MPISuccessCompletion completion) {
    return slotFor(std::move(completion),
                   [](const MPISuccessCompletion& c, const MPIResponseData& r) { c(r.isSuccess()); });
}

// The completion gets the number worked out by codeOfResponse and not the response, so body and
// tags are out of its reach.
MPIResponseCompletion codeSlot(MPICodeCompletion completion) {
    return slotFor(std::move(completion), [](const MPICodeCompletion& c, const MPIResponseData& r) {
        c(MPICommandExecutor::codeOfResponse(r));
    });
}

// The text as bytes, or none as soon as one byte lies outside 7-bit ASCII. An empty text gives
// empty data, which puts no data field into the frame.
std::optional<Bytes> asciiData(const std::string& text) {
    // The loop variable must be unsigned: as a signed char, a byte of 0x80 or more would be
    // negative and pass the test.
    for (unsigned char c : text) {
        if (c >= 0x80) return std::nullopt;
    }
    return Bytes(text.begin(), text.end());
}

// The bytes go through unchanged; the check only makes sure that they form valid UTF-8.
std::optional<Bytes> utf8Data(const std::string& text) {
    Bytes bytes(text.begin(), text.end());
    if (!Hex::isValidUTF8(bytes)) return std::nullopt;
    return bytes;
}

// Recodes UTF-8 to one byte per character, which covers U+0000 to U+00FF. One character beyond
// that gives none for the whole text, not a shortened one.
std::optional<Bytes> latin1Data(const std::string& text) {
    const Bytes utf8(text.begin(), text.end());
    if (!Hex::isValidUTF8(utf8)) return std::nullopt;
    Bytes out;
    // Recoding never lengthens the text, so one reservation is enough.
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const std::uint8_t c = utf8[i];
        if (c < 0x80) {
            out.push_back(c);
        } else if ((c & 0xE0) == 0xC0 && c <= 0xC3) {
            // Lead bytes C2 and C3 carry the top two bits of the character, the next byte the
            // lower six: C3 A9 gives 0x03 << 6 | 0x29 = 0xE9. Stepping i here consumes the second
            // byte, which must exist because the text passed the UTF-8 check.
            out.push_back(static_cast<std::uint8_t>((c & 0x03) << 6 | (utf8[++i] & 0x3F)));
        } else {
            return std::nullopt;  // beyond U+00FF
        }
    }
    return out;
}

// Breaks the time point down in the host's time zone. Dates and times sent to the device are
// therefore local time, and clockFromResponse reads them back on the same assumption.
std::tm localTime(Clock::time_point when) {
    const std::time_t t = Clock::to_time_t(when);
    std::tm tm{};
    // localtime_r fills the caller's structure, while localtime would return one static buffer
    // shared between threads.
    localtime_r(&t, &tm);
    return tm;
}

// Prints three numbers as decimal digits and reads the text back as hexadecimal, which packs two
// digits into a byte. The format has to produce an even number of digits, because
// bytesWithHexString throws on an odd length.
Bytes packedDigits(const char* format, int a, int b, int c) {
    char text[48];
    std::snprintf(text, sizeof text, format, a, b, c);
    return Hex::bytesWithHexString(text);
}

// Year, month and day in three bytes, without the century. 5 July 2031 has tm_year 131 and tm_mon
// 6, which prints as 310705 and gives the bytes 31 07 05.
Bytes packedDate(const std::tm& tm) {
    return packedDigits("%02d%02d%02d", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday);
}
// Hours run from 0 to 23, and the padding keeps leading zeros: five past nine and 30 seconds gives
// 09 05 30.
Bytes packedTime(const std::tm& tm) { return packedDigits("%02d%02d%02d", tm.tm_hour, tm.tm_min, tm.tm_sec); }

// Six BCD digits as three numbers of two digits; none when a nibble is not a decimal digit.
std::optional<std::array<int, 3>> bcdTriple(vplatform::ByteView value) {
    // This test has to come first, as the loop reads three bytes without looking at the size
    // again.
    if (value.size() != 3) return std::nullopt;
    std::array<int, 3> out{};
    for (std::size_t i = 0; i < 3; ++i) {
        if ((value[i] >> 4) > 9 || (value[i] & 0x0F) > 9) return std::nullopt;
        // 0x59 gives 5 * 10 + 9 = 59, while 0x5A has already been turned away by the line above.
        out[i] = (value[i] >> 4) * 10 + (value[i] & 0x0F);
    }
    return out;
}

// The reverse of packedDate and packedTime: tags 9A and 9F21 are joined into one local time. The
// result is none for a failed answer, a missing tag, a value that is not three BCD bytes, a field
// out of range or a time mktime cannot represent.
std::optional<Clock::time_point> clockFromResponse(const MPIResponseData& response) {
    if (!response.isSuccess()) return std::nullopt;
    const auto date = MPIUtil::tlvObjectFromArrayTag(response.tlv(), 0x9A);
    const auto time = MPIUtil::tlvObjectFromArrayTag(response.tlv(), 0x9F21);
    if (!date || !time) return std::nullopt;
    const auto d = bcdTriple(date->rawData());
    const auto t = bcdTriple(time->rawData());
    if (!d || !t) return std::nullopt;
    // d holds year, month and day, t holds hour, minute and second. mktime would not refuse a
    // month 13 but carry it into the next year, so the ranges are tested before it is called.
    if ((*d)[1] < 1 || (*d)[1] > 12 || (*d)[2] < 1 || (*d)[2] > 31 || (*t)[0] > 23 || (*t)[1] > 59 ||
        (*t)[2] > 59) {
        return std::nullopt;
    }
    std::tm tm{};
    // tm_year counts from 1900, so the two digits are read as 2000 to 2099: 31 becomes 131.
    tm.tm_year = 100 + (*d)[0];
    tm.tm_mon = (*d)[1] - 1;
    tm.tm_mday = (*d)[2];
    tm.tm_hour = (*t)[0];
    tm.tm_min = (*t)[1];
    tm.tm_sec = (*t)[2];
    // A negative value lets mktime find out whether daylight saving time applies. With 0 the
    // fields would be taken as standard time, and summer times would come out shifted in zones
    // that change their clocks.
    tm.tm_isdst = -1;
    const std::time_t when = std::mktime(&tm);
    if (when == static_cast<std::time_t>(-1)) return std::nullopt;
    return Clock::from_time_t(when);
}

// Collects the 0xED templates of an answer into one object, with the text of DF0D as key and that
// of DF7F as value. When two templates have the same name, the later one replaces the earlier.
vplatform::Value edDictionary(const MPIResponseData& response) {
    auto result = vplatform::Value::object();
    // The first index without a template ends the walk, and the bound limits it to 99 templates.
    for (std::size_t index = 0; index <= 98; ++index) {
        const auto ed = MPIUtil::tlvObjectFromArrayTagIndex(response.tlv(), 0xED, index);
        if (!ed) break;
        const auto name = MPIUtil::tlvObjectFromTLVObjectTag(ed, 0xDF0D);
        // Without a name there is no key, so this entry is passed over and the walk goes on.
        if (!name) continue;
        const auto version = MPIUtil::tlvObjectFromTLVObjectTag(ed, 0xDF7F);
        // An entry without a version stays in the result with an empty text, so that its name is
        // not lost.
        result[name->data()] = version ? version->data() : std::string();
    }
    return result;
}

// Empty bytes stand for a template that gave no encoding; the frame builder treats them as no data
// field.
Bytes encoded(const MPITLVObjectPtr& data) {
    return MPITLVParser::encodeWithTLVObject(data).value_or(Bytes{});
}

// Most significant byte first: 70000 is 0x011170 and gives 01 11 70. Bits above the lowest 24 are
// dropped, so callers have to test fitsThreeBytes beforehand.
Bytes threeBytes(std::int64_t value) {
    return {static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
            static_cast<std::uint8_t>(value)};
}

// Sends a command on behalf of a delegate, without a completion. The delegate is set before the
// frame is written, so that it is in place when the answer comes. With an empty slot a refusal has
// nothing to call, and only the empty result tells the caller about it.
Bytes sendFromDelegate(MPICommandExecutor::DelegatePtr delegate, Bytes frame) {
    auto manager = OrvikManager::sharedInstance();
    manager->setDelegate(std::move(delegate));
    return send(std::move(frame), {});
}

// Negative values are ruled out too, since threeBytes would turn -1 into FF FF FF, a large
// positive number for the receiver.
bool fitsThreeBytes(std::int64_t value) { return value >= 0 && value <= kLargestThreeByteValue; }

}  // namespace

// Turns an answer into one number: 0 for success, otherwise the first byte of the body. Because 0
// is taken by success, a failed answer must not return it.
unsigned long MPICommandExecutor::codeOfResponse(const MPIResponseData& response) {
    if (response.isSuccess()) return 0;
    // byteWithBytes gives 0 for an empty body, so the next line replaces a missing code and a code
    // of 0 in the same way.
    const std::uint8_t code = Hex::byteWithBytes(response.body());
    return code != 0 ? code : kMPICodeFailedWithoutCode;
}

// Twelve digits with leading zeros, packed into six BCD bytes: 1234 gives 00 00 00 00 12 34. The
// number is sent as it is, with no decimal point or unit.
std::optional<Bytes> MPICommandExecutor::packedAmount(unsigned long long amount) {
    // A thirteenth digit would make the text odd in length, and bytesWithHexString throws on that.
    // The limit also keeps the text within the buffer below.
    if (amount > 999999999999ULL) {
        warn("amount not sent: it has more than 12 digits");
        return std::nullopt;
    }
    char text[16];
    std::snprintf(text, sizeof text, "%012llu", amount);
    return Hex::bytesWithHexString(text);
}

// Four digits in two BCD bytes, padded on the left: 978 gives 09 78. A fifth digit is refused for
// the same reason as a thirteenth in an amount.
std::optional<Bytes> MPICommandExecutor::packedCurrencyCode(unsigned long currencyCode) {
    if (currencyCode > 9999) {
        warn("currency code " + std::to_string(currencyCode) + " not sent: it has more than 4 digits");
        return std::nullopt;
    }
    char text[8];
    std::snprintf(text, sizeof text, "%04lu", currencyCode);
    return Hex::bytesWithHexString(text);
}

// Builds the 0xE0 template for both kinds of transaction start. Null means that the amount or the
// currency code has no encoding; both are converted before the test, so one call can log both
// warnings.
MPITLVObjectPtr MPICommandExecutor::transactionTemplate(std::uint8_t type, unsigned long long amount,
                                                        unsigned long currencyCode,
                                                        bool withApplicationSelection,
                                                        Clock::time_point now) {
    const auto packed = packedAmount(amount);
    const auto currency = packedCurrencyCode(currencyCode);
    if (!packed || !currency) return nullptr;
    // One breakdown serves both date and time, so the two cannot fall on different sides of
    // midnight.
    const std::tm tm = localTime(now);
    MPITLVArray members{
        MPITLVObject::initWIthTagByteValue(0x9C, type),
        MPITLVObject::initWIthTagValue(0x9F02, *packed),
        MPITLVObject::initWIthTagValue(0x5F2A, *currency),
        MPITLVObject::initWIthTagValue(0x9A, packedDate(tm)),
        MPITLVObject::initWIthTagValue(0x9F21, packedTime(tm)),
    };
    // Appended last and only on request: the contactless start passes false, the other start
    // passes true.
    if (withApplicationSelection) members.push_back(MPITLVObject::initWIthTagByteValue(0xDFA204, 0x01));
    return MPITLVObject::initWIthTagConstruct(0xE0, std::move(members));
}

// Builders.

Bytes MPICommandExecutor::selectFileCommandFileName(std::uint8_t mode, const std::string& fileName) {
    // The mode goes into P1 and the name into the data field. As there is no Le, a name of up to
    // 250 bytes fits the frame.
    return MPICommandCreator::commandWithTypeP1P2DataField(0x00A40000, mode, 0x00, asciiData(fileName));
}

// Builds a read of at most 252 bytes, so a longer file takes several calls with a growing offset.
// An offset up to 0x7FFF fits P1 and P2; a larger one sets bit 7 of P1 as a mark and moves its
// lowest byte into the data field.
Bytes MPICommandExecutor::readBinaryCommandOffsetSize(std::int64_t fileSize, std::int64_t offset,
                                                      std::int64_t size) {
    // Has to come before the casts below, which would silently drop the top bits of an offset
    // beyond 23 bits.
    if (offset < 0 || size < 0 || offset > kLargestReadOffset) {
        warn("read binary not sent: offset " + std::to_string(offset) + " has no encoding");
        return {};
    }
    // With fileSize 1000, offset 900 and size 500, le is first 252 and then 1000 - 900 = 100, so
    // the read ends with the file. The cap also keeps a large size within the single byte of Le.
    std::int64_t le = std::min<std::int64_t>(size, 252);
    if (offset + le > fileSize) le = fileSize - offset;
    const auto leByte = static_cast<std::uint8_t>(le);
    // In the short form bit 7 of P1 is 0: offset 0x1234 gives P1 12 and P2 34.
    if (offset <= 0x7FFF) {
        return MPICommandCreator::commandWithTypeP1P2DataFieldLe(
            0x00B00000, static_cast<std::uint8_t>(offset >> 8), static_cast<std::uint8_t>(offset),
            std::nullopt, leByte);
    }
    // Offset 0x012345 gives P1 81, P2 23 and the data byte 45. The set bit is what tells this form
    // from the short one.
    return MPICommandCreator::commandWithTypeP1P2DataFieldLe(
        0x00B00000, static_cast<std::uint8_t>(0x80 | ((offset >> 16) & 0x7F)),
        static_cast<std::uint8_t>(offset >> 8), Bytes{static_cast<std::uint8_t>(offset)}, leByte);
}

// Builds only the announcement of a transfer: offset, size and timeout in a 0xE0 template, with
// the flag in P1. The bytes of the binary are not used here; the executors write them after the
// frame.
Bytes MPICommandExecutor::streamBinaryCommandBinaryOffsetSizeTimeout(bool flag, const Bytes&,
                                                                     std::int64_t offset, std::int64_t size,
                                                                     std::uint8_t timeout) {
    // Cut to three bytes, the device would expect another number of file bytes than follow.
    if (!fitsThreeBytes(offset) || !fitsThreeBytes(size)) {
        warn("stream binary not sent: offset " + std::to_string(offset) + " or size " + std::to_string(size) +
             " does not fit three bytes");
        return {};
    }
    // The fields are encoded one by one and joined by hand, so value ends up as the finished
    // content of the 0xE0 template.
    Bytes value = MPITLVParser::encodeWithTagValue(0xDFA301, threeBytes(offset));
    const Bytes sizeField = MPITLVParser::encodeWithTagValue(0xDFA302, threeBytes(size));
    const Bytes timeoutField = MPITLVParser::encodeWithTagValue(0xDFA303, Bytes{timeout});
    value.insert(value.end(), sizeField.begin(), sizeField.end());
    value.insert(value.end(), timeoutField.begin(), timeoutField.end());
    return MPICommandCreator::commandWithTypeP1P2DataField(0x00D70000, flag ? 1 : 0, 0x00,
                                                           MPITLVParser::encodeWithTagValue(0xE0, value));
}

// The type travels in P1 and is cut to its low byte. Other executors rely on two values: 0 asks
// for software information and 1 applies an update.
Bytes MPICommandExecutor::resetDeviceCommand(unsigned long type) {
    return MPICommandCreator::commandWithTypeP1(0xD0000000, static_cast<std::uint8_t>(type));
}

// Size and label count for type 3 alone: the low byte of the size goes into P2 and the label into
// the data field. For another type both are ignored, and the frame equals that of
// resetDeviceCommand.
Bytes MPICommandExecutor::resetDeviceCommandSizeOfMsdVolumeLabel(unsigned long type, unsigned long sizeOfMsd,
                                                                 const std::string& volumeLabel) {
    if (type != 3)
        return MPICommandCreator::commandWithTypeP1P2(0xD0000000, static_cast<std::uint8_t>(type), 0x00);
    return MPICommandCreator::commandWithTypeP1P2DataField(
        0xD0000000, 3, static_cast<std::uint8_t>(sizeOfMsd), asciiData(volumeLabel));
}

// Commands like this one are a bare header: 0xD0010000 gives CLA D0, INS 01, P1 00 and P2 00, with
// LEN 4.
Bytes MPICommandExecutor::getConfigurationCommand() { return MPICommandCreator::commandWithType(0xD0010000); }
Bytes MPICommandExecutor::getDeviceInfoCommand() { return MPICommandCreator::commandWithType(0xD0020000); }
// Shares its header with the overload that takes a date; the missing data field is what makes it a
// query.
Bytes MPICommandExecutor::systemClockCommand() { return MPICommandCreator::commandWithType(0xD0100000); }

// Sets the clock with the same two tags that clockFromResponse reads. The values are whole seconds
// in the host's local time.
Bytes MPICommandExecutor::systemClockCommand(Clock::time_point date) {
    const std::tm tm = localTime(date);
    const auto data =
        MPITLVObject::initWIthTagConstruct(0xE0, {MPITLVObject::initWIthTagValue(0x9A, packedDate(tm)),
                                                  MPITLVObject::initWIthTagValue(0x9F21, packedTime(tm))});
    return MPICommandCreator::commandWithTypeP1P2DataField(0xD0100000, std::nullopt, std::nullopt,
                                                           encoded(data));
}

// Each switch is one bit of P1, from enable in bit 0 to track 3 in bit 4. Enable with track 2
// alone gives 0x01 | 0x08 = 0x09. The bits are independent: with enable off, the others are still
// sent as given.
Bytes MPICommandExecutor::cardStatusCommandEnableAtrEnableTrack1EnableTrack2EnableTrack3(
    bool enable, bool atr, bool track1, bool track2, bool track3) {
    const auto p1 = static_cast<std::uint8_t>((enable ? 0x01 : 0) | (atr ? 0x02 : 0) | (track1 ? 0x04 : 0) |
                                              (track2 ? 0x08 : 0) | (track3 ? 0x10 : 0));
    return MPICommandCreator::commandWithTypeP1(0xD0600000, p1);
}

// Status goes into P1 and backlight into P2, both cut to their low byte.
Bytes MPICommandExecutor::keyboardStatusCommandBacklightSetting(unsigned long status,
                                                                unsigned long backlight) {
    return MPICommandCreator::commandWithTypeP1P2(0xD0610000, static_cast<std::uint8_t>(status),
                                                  static_cast<std::uint8_t>(backlight));
}

// The bool becomes a P1 of 1 or 0. False is thus a P1 that is present, not an absent one, and the
// printer, cash drawer and barcode commands below work the same way.
Bytes MPICommandExecutor::batteryStatusCommand(bool enable) {
    return MPICommandCreator::commandWithTypeP1(0xD0620000, enable);
}
Bytes MPICommandExecutor::printerSledStatusCommand(bool enable) {
    return MPICommandCreator::commandWithTypeP1(0xD0630000, enable);
}
Bytes MPICommandExecutor::getPeripheralStatus() { return MPICommandCreator::commandWithType(0xD0A00000); }
Bytes MPICommandExecutor::bluetoothControlCommand() { return MPICommandCreator::commandWithType(0xD0BC0000); }
Bytes MPICommandExecutor::usbSerialDisconnectCommand() {
    return MPICommandCreator::commandWithType(0xD0C00000);
}
Bytes MPICommandExecutor::cashDrawerOpenCommand(bool open) {
    return MPICommandCreator::commandWithTypeP1(0xD0D00000, open);
}
Bytes MPICommandExecutor::barcodeScannerStatusCommand(bool enable) {
    return MPICommandCreator::commandWithTypeP1(0xD0D10000, enable);
}
Bytes MPICommandExecutor::systemLogCommand(std::uint8_t mode) {
    return MPICommandCreator::commandWithTypeP1(0xD0E10000, mode);
}
Bytes MPICommandExecutor::abortCommand() { return MPICommandCreator::commandWithType(0xD0FF0000); }

// P1 is inverted: 0 stands for four rows and 1 for the other layout. In P2, bit 0 is the backlight
// and bit 7 the encoding, so backlight alone gives 01 and both give 81. The encoding flag also
// picks the check on the text, which keeps the announced encoding and the data in agreement.
Bytes MPICommandExecutor::displayTextCommandIsFourRowIsBacklightOnIsUTF8Encoding(const std::string& text,
                                                                                 bool isFourRow,
                                                                                 bool isBacklightOn,
                                                                                 bool isUTF8Encoding) {
    const std::uint8_t p1 = isFourRow ? 0 : 1;
    const auto p2 = static_cast<std::uint8_t>((isBacklightOn ? 1 : 0) | (isUTF8Encoding ? 0x80 : 0));
    return MPICommandCreator::commandWithTypeP1P2DataField(0xD2010000, p1, p2,
                                                           isUTF8Encoding ? utf8Data(text) : asciiData(text));
}

// The flag goes into P1 and the backlight into P2, both as 1 or 0, with the encoded settings as
// data.
Bytes MPICommandExecutor::getNumericDataCommandIsBacklightOnSettings(bool flag, bool isBacklightOn,
                                                                     const MPITLVObjectPtr& settings) {
    return MPICommandCreator::commandWithTypeP1P2DataField(0xD2040000, flag, isBacklightOn,
                                                           encoded(settings));
}

// Here the flag sits in P2 and P1 is fixed at 0, unlike the numeric entry above, where the flag is
// P1.
Bytes MPICommandExecutor::getSecurePanCommandSettings(bool flag, const MPITLVObjectPtr& settings) {
    return MPICommandCreator::commandWithTypeP1P2DataField(0xD25A0000, 0x00, flag, encoded(settings));
}

// The three spool commands share CLA D2 and INS A3 and differ in P1 and P2: 00 00 for text, 00 01
// for an image, 02 00 for printing. No separate P1 or P2 is passed, so the bytes of the header
// stand.
Bytes MPICommandExecutor::spoolTextCommand(const std::string& text) {
    return MPICommandCreator::commandWithTypeP1P2DataField(0xD2A30000, std::nullopt, std::nullopt,
                                                           utf8Data(text));
}
Bytes MPICommandExecutor::spoolImageCommand(const std::string& fileName) {
    return MPICommandCreator::commandWithTypeP1P2DataField(0xD2A30001, std::nullopt, std::nullopt,
                                                           utf8Data(fileName));
}
Bytes MPICommandExecutor::spoolPrintCommand() { return MPICommandCreator::commandWithType(0xD2A30200); }
// The text goes out as one byte per character, so U+00E9 is sent as the single byte E9. Control
// characters below 0x80 pass unchanged, which lets printer sequences be part of the text.
Bytes MPICommandExecutor::printESCPOSCommand(const std::string& text) {
    return MPICommandCreator::commandWithTypeP1P2DataField(0xD2A40000, std::nullopt, std::nullopt,
                                                           latin1Data(text));
}

// The value is cut to its low byte for P1, and the path follows as ASCII data.
Bytes MPICommandExecutor::configureImageCommandFilePath(unsigned long value, const std::string& filePath) {
    return MPICommandCreator::commandWithTypeP1P2DataField(0xD2B00000, static_cast<std::uint8_t>(value), 0x00,
                                                           asciiData(filePath));
}

// The flag is P2 here, while P1 stays 0.
Bytes MPICommandExecutor::displayImageCommandFilePath(bool flag, const std::string& filePath) {
    return MPICommandCreator::commandWithTypeP1P2DataField(0xD2D20000, 0x00, flag, asciiData(filePath));
}

Bytes MPICommandExecutor::getEmvHashValuesCommand() { return MPICommandCreator::commandWithType(0xDE010000); }
Bytes MPICommandExecutor::getNextTransactionSequenceCounterCommand() {
    return MPICommandCreator::commandWithType(0xDE020000);
}
// Takes a finished template; transactionTemplate makes one from plain values.
Bytes MPICommandExecutor::startContactlessTransactionCommand(const MPITLVObjectPtr& data) {
    return MPICommandCreator::commandWithTypeP1P2DataField(0xDEC10000, std::nullopt, std::nullopt,
                                                           encoded(data));
}
Bytes MPICommandExecutor::getContactlessHashValuesCommand() {
    return MPICommandCreator::commandWithType(0xDEC20000);
}
Bytes MPICommandExecutor::startTransactionCommand(const MPITLVObjectPtr& data) {
    return MPICommandCreator::commandWithTypeP1P2DataField(0xDED10000, std::nullopt, std::nullopt,
                                                           encoded(data));
}
Bytes MPICommandExecutor::continueTransactionCommand(const MPITLVObjectPtr& data) {
    return MPICommandCreator::commandWithTypeP1P2DataField(0xDED20000, std::nullopt, std::nullopt,
                                                           encoded(data));
}
// P1 is 01 because the header value contains it, not because a P1 is passed.
Bytes MPICommandExecutor::onlinePinCommand(const MPITLVObjectPtr& data) {
    return MPICommandCreator::commandWithTypeP1P2DataField(0xDED60100, std::nullopt, std::nullopt,
                                                           encoded(data));
}
Bytes MPICommandExecutor::p2peStatusCommand() { return MPICommandCreator::commandWithType(0xEEE00000); }
Bytes MPICommandExecutor::p2peInitialiseCommand() { return MPICommandCreator::commandWithType(0xEEE10000); }
Bytes MPICommandExecutor::p2peImportCommand() { return MPICommandCreator::commandWithType(0xEEE20000); }
// The data field is fixed to two bytes, which makes LEN 4 + 1 + 2 = 7.
Bytes MPICommandExecutor::p2peGetEncryptedDataCommand() {
    return MPICommandCreator::commandWithTypeP1P2DataField(0xEEE30000, std::nullopt, std::nullopt,
                                                           Bytes{0x5A, 0x57});
}
Bytes MPICommandExecutor::p2peVerifyMacCommand(const MPITLVObjectPtr& data) {
    return MPICommandCreator::commandWithTypeP1P2DataField(0xEEE40000, std::nullopt, std::nullopt,
                                                           encoded(data));
}
Bytes MPICommandExecutor::p2peGetKsnForMacCommand() { return MPICommandCreator::commandWithType(0xEEE50000); }
Bytes MPICommandExecutor::p2peGetMacConfigurationFileCommand(const MPITLVObjectPtr& data) {
    return MPICommandCreator::commandWithTypeP1P2DataField(0xEEE60000, std::nullopt, std::nullopt,
                                                           encoded(data));
}

// Executors.

Bytes MPICommandExecutor::selectFileFileNameCompletion(std::uint8_t mode, const std::string& fileName,
                                                       MPIResponseCompletion completion) {
    // A completion of this type is queued without a converter and gets the response itself, so
    // success, body and tags are its own to check.
    return send(selectFileCommandFileName(mode, fileName), std::move(completion));
}

Bytes MPICommandExecutor::readBinaryOffsetSizeCompletion(std::int64_t fileSize, std::int64_t offset,
                                                         std::int64_t size,
                                                         MPIResponseCompletion completion) {
    // The file size is not sent; it only cuts the read at the end of the file. An offset that
    // cannot be encoded reaches the completion as a host failure before this call returns.
    return send(readBinaryCommandOffsetSize(fileSize, offset, size), std::move(completion));
}

// Offset and size merely describe the transfer: the binary is written whole, so size has to match
// its length.
Bytes MPICommandExecutor::streamBinaryBinaryOffsetSizeTimeoutCompletion(bool flag, const Bytes& binary,
                                                                        std::int64_t offset,
                                                                        std::int64_t size,
                                                                        std::uint8_t timeout,
                                                                        MPIResponseCompletion completion) {
    // The file bytes follow the frame unframed; the one answer comes after both.
    Bytes frame = send(streamBinaryCommandBinaryOffsetSizeTimeout(flag, binary, offset, size, timeout),
                       std::move(completion));
    // After a refusal the file bytes must stay back, because the device has received no command
    // that announces them. The completion has already had its host failure by then.
    if (!frame.empty()) OrvikManager::sharedInstance()->writeData(binary);
    return frame;
}

// Sends the whole buffer from offset 0 with the flag off. Taking the size from the buffer keeps
// the announcement and the bytes in step; a buffer of more than 0xFFFFFF bytes is refused.
Bytes MPICommandExecutor::streamBinaryTimeoutCompletion(const Bytes& binary, std::uint8_t timeout,
                                                        MPIResponseCompletion completion) {
    return streamBinaryBinaryOffsetSizeTimeoutCompletion(
        false, binary, 0, static_cast<std::int64_t>(binary.size()), timeout, std::move(completion));
}

Bytes MPICommandExecutor::resetDeviceWithResetTypeCompletion(unsigned long type,
                                                             MPIResponseCompletion completion) {
    return send(resetDeviceCommand(type), std::move(completion));
}

// Uses reset type 0 as the query and reads the details from the tags of its answer.
Bytes MPICommandExecutor::getSoftwareInfoWithCompletion(MPISoftwareInfoCompletion completion) {
    return send(resetDeviceCommand(0),
                slotFor(std::move(completion), [](const auto& c, const MPIResponseData& r) {
                    // The return matters: without it the completion would run a second time, with
                    // details read from a failed answer.
                    if (!r.isSuccess()) return c(std::nullopt);
                    SoftwareInfo info;
                    info.serialNumber = MPIUtil::textOfTag(r.tlvIndex(), 0x9F1E);
                    // Two components are described with the same pair of tags, so position tells
                    // them apart: index 0 is the MPI and index 1 the OS.
                    info.MPIType = MPIUtil::textOfTag(r.tlvIndex(), 0xDF0D, 0);
                    info.MPIVersion = MPIUtil::textOfTag(r.tlvIndex(), 0xDF7F, 0);
                    info.OSType = MPIUtil::textOfTag(r.tlvIndex(), 0xDF0D, 1);
                    info.OSVersion = MPIUtil::textOfTag(r.tlvIndex(), 0xDF7F, 1);
                    c(info);
                }));
}

// Sends reset type 1. The completion hears whether the answer to that command was a success and
// gets no further detail.
Bytes MPICommandExecutor::applyUpdateWithCompletion(MPISuccessCompletion completion) {
    return send(resetDeviceCommand(1), successSlot(std::move(completion)));
}

Bytes MPICommandExecutor::resetDeviceSizeOfMsdVolumeLabelCompletion(unsigned long type,
                                                                    unsigned long sizeOfMsd,
                                                                    const std::string& volumeLabel,
                                                                    MPIResponseCompletion completion) {
    return send(resetDeviceCommandSizeOfMsdVolumeLabel(type, sizeOfMsd, volumeLabel), std::move(completion));
}

// Versions are read from the 0xE1 template alone. A failed answer gives none, so that it cannot be
// mistaken for a configuration.
Bytes MPICommandExecutor::getConfigurationWithCompletion(MPIDictionaryCompletion completion) {
    return send(getConfigurationCommand(),
                slotFor(std::move(completion), [](const auto& c, const MPIResponseData& r) {
                    if (!r.isSuccess()) return c(std::nullopt);
                    c(MPIUtil::configVersionsFromTLVObjectOfGetConfiguration(
                        MPIUtil::tlvObjectFromArrayTag(r.tlv(), 0xE1)));
                }));
}

// A successful answer without a 0xED template gives an empty object, a failed one gives none;
// callers should keep the two apart.
Bytes MPICommandExecutor::getDeviceCapabilitiesWithCompletion(MPIDictionaryCompletion completion) {
    return send(getDeviceInfoCommand(),
                slotFor(std::move(completion), [](const auto& c, const MPIResponseData& r) {
                    if (!r.isSuccess()) return c(std::nullopt);
                    c(edDictionary(r));
                }));
}

// There is no success test here because clockFromResponse makes it. None therefore stands for a
// failed answer as well as for one whose date or time cannot be read.
Bytes MPICommandExecutor::getSystemClockWithCompletion(MPIDateCompletion completion) {
    return send(systemClockCommand(),
                slotFor(std::move(completion),
                        [](const auto& c, const MPIResponseData& r) { c(clockFromResponse(r)); }));
}

// A date given here passes through packedDate and packedTime, so fractions of a second and the
// century do not reach the device.
Bytes MPICommandExecutor::setSystemClockCompletion(Clock::time_point date, MPISuccessCompletion completion) {
    return send(systemClockCommand(date), successSlot(std::move(completion)));
}

// The five switches share one byte of the command, so changing a single one means passing the
// other four again as well.
Bytes MPICommandExecutor::cardStatusEnableAtrEnableTrack1EnableTrack2EnableTrack3Completion(
    bool enable, bool atr, bool track1, bool track2, bool track3, MPISuccessCompletion completion) {
    return send(
        cardStatusCommandEnableAtrEnableTrack1EnableTrack2EnableTrack3(enable, atr, track1, track2, track3),
        successSlot(std::move(completion)));
}

Bytes MPICommandExecutor::keyboardStatusBacklightSettingCompletion(unsigned long status,
                                                                   unsigned long backlight,
                                                                   MPIResponseCompletion completion) {
    return send(keyboardStatusCommandBacklightSetting(status, backlight), std::move(completion));
}

Bytes MPICommandExecutor::batteryStatusCompletion(bool enable, MPIBatteryCompletion completion) {
    return send(batteryStatusCommand(enable),
                slotFor(std::move(completion), [](const auto& c, const MPIResponseData& r) {
                    // The completion takes DFA209 first and DFA20A second. Both are plain bytes,
                    // so swapping them would go unnoticed by the compiler.
                    c(MPIUtil::firstByteOfTag(r.tlvIndex(), 0xDFA209),
                      MPIUtil::firstByteOfTag(r.tlvIndex(), 0xDFA20A));
                }));
}

Bytes MPICommandExecutor::printerSledStatusEnableCompletion(bool enable, MPIStatusCompletion completion) {
    return send(printerSledStatusCommand(enable),
                slotFor(std::move(completion), [](const auto& c, const MPIResponseData& r) {
                    // The tag is read from a successful answer only; a failed one reports the
                    // fixed value 32 in its place.
                    c(r.isSuccess() ? MPIUtil::firstByteOfTag(r.tlvIndex(), 0xDFA401) : 32);
                }));
}

// Walks the 0xED templates as edDictionary does but keeps just the names, in the order of the
// answer and with duplicates. A failed answer gives none, a successful one without templates an
// empty list.
Bytes MPICommandExecutor::peripheralStatusCommand(MPINamesCompletion completion) {
    return send(getPeripheralStatus(),
                slotFor(std::move(completion), [](const auto& c, const MPIResponseData& r) {
                    if (!r.isSuccess()) return c(std::nullopt);
                    std::vector<std::string> names;
                    for (std::size_t index = 0; index <= 98; ++index) {
                        const auto ed = MPIUtil::tlvObjectFromArrayTagIndex(r.tlv(), 0xED, index);
                        if (!ed) break;
                        if (const auto name = MPIUtil::tlvObjectFromTLVObjectTag(ed, 0xDF0D))
                            names.push_back(name->data());
                    }
                    c(std::move(names));
                }));
}

// The answer has the same shape as the one for device capabilities, a row of 0xED templates, and
// so shares its reader.
Bytes MPICommandExecutor::getBluetoothInfo(MPIDictionaryCompletion completion) {
    return send(bluetoothControlCommand(),
                slotFor(std::move(completion), [](const auto& c, const MPIResponseData& r) {
                    if (!r.isSuccess()) return c(std::nullopt);
                    c(edDictionary(r));
                }));
}

Bytes MPICommandExecutor::usbSerialDisconnectWithCompletion(MPIResponseCompletion completion) {
    return send(usbSerialDisconnectCommand(), std::move(completion));
}

// Sends P1 1 for open and 0 otherwise. In both cases the completion learns nothing but whether the
// answer was a success.
Bytes MPICommandExecutor::queryCashDrawerCompletion(bool open, MPISuccessCompletion completion) {
    return send(cashDrawerOpenCommand(open), successSlot(std::move(completion)));
}

Bytes MPICommandExecutor::barcodeScannerStatusCompletion(bool enable, MPISuccessCompletion completion) {
    return send(barcodeScannerStatusCommand(enable), successSlot(std::move(completion)));
}

Bytes MPICommandExecutor::systemLogCompletion(std::uint8_t mode, MPIResponseCompletion completion) {
    return send(systemLogCommand(mode), std::move(completion));
}

Bytes MPICommandExecutor::deleteLog(MPISuccessCompletion completion) {
    return send(deleteLogCommand(), successSlot(std::move(completion)));
}

// The abort takes a slot of its own like other commands. A command still under way keeps its slot:
// nothing here removes it or calls its completion.
Bytes MPICommandExecutor::abortWithCompletion(MPISuccessCompletion completion) {
    return send(abortCommand(), successSlot(std::move(completion)));
}

// Fixes the three options to four rows, backlight on and UTF-8. The limit of 250 bytes applies to
// the encoded text, so characters beyond ASCII use up more of it.
Bytes MPICommandExecutor::displayTextCompletion(const std::string& text, MPISuccessCompletion completion) {
    return send(displayTextCommandIsFourRowIsBacklightOnIsUTF8Encoding(text, true, true, true),
                successSlot(std::move(completion)));
}

Bytes MPICommandExecutor::getNumericDataIsBacklightOnSettingsCompletion(bool flag, bool isBacklightOn,
                                                                        const MPITLVObjectPtr& settings,
                                                                        MPIResponseCompletion completion) {
    return send(getNumericDataCommandIsBacklightOnSettings(flag, isBacklightOn, settings),
                std::move(completion));
}

Bytes MPICommandExecutor::getSecurePanSettingsCompletion(bool flag, const MPITLVObjectPtr& settings,
                                                         MPIResponseCompletion completion) {
    return send(getSecurePanCommandSettings(flag, settings), std::move(completion));
}

// Spooling and printing report a code and not a plain success, so the completion has to compare
// with 0: here 0 is the good case.
Bytes MPICommandExecutor::spoolTextWithStringCompletion(const std::string& text,
                                                        MPICodeCompletion completion) {
    return send(spoolTextCommand(text), codeSlot(std::move(completion)));
}

Bytes MPICommandExecutor::spoolImageWithFileNameCompletion(const std::string& fileName,
                                                           MPICodeCompletion completion) {
    return send(spoolImageCommand(fileName), codeSlot(std::move(completion)));
}

Bytes MPICommandExecutor::spoolPrintWithCompletion(MPICodeCompletion completion) {
    return send(spoolPrintCommand(), codeSlot(std::move(completion)));
}

Bytes MPICommandExecutor::printESCPOSWithStringCompletion(const std::string& text,
                                                          MPICodeCompletion completion) {
    return send(printESCPOSCommand(text), codeSlot(std::move(completion)));
}

Bytes MPICommandExecutor::configureImageFilePathCompletion(unsigned long value, const std::string& filePath,
                                                           MPIResponseCompletion completion) {
    return send(configureImageCommandFilePath(value, filePath), std::move(completion));
}

// The flag is fixed to true, so P2 is 01.
Bytes MPICommandExecutor::displayImageNamedCompletion(const std::string& fileName,
                                                      MPISuccessCompletion completion) {
    return send(displayImageCommandFilePath(true, fileName), successSlot(std::move(completion)));
}

Bytes MPICommandExecutor::getEmvHashValuesWithCompletion(MPIResponseCompletion completion) {
    return send(getEmvHashValuesCommand(), std::move(completion));
}

Bytes MPICommandExecutor::getNextTransactionSequenceCounterWithCompletion(MPIResponseCompletion completion) {
    return send(getNextTransactionSequenceCounterCommand(), std::move(completion));
}

Bytes MPICommandExecutor::startContactlessTransactionCompletion(const MPITLVObjectPtr& data,
                                                                MPIResponseCompletion completion) {
    return send(startContactlessTransactionCommand(data), std::move(completion));
}

// Builds the template from plain values and the host's current time, then takes the same way as a
// finished template.
Bytes MPICommandExecutor::startContactlessTransactionWithTypeAmountCurrencyCodeCompletion(
    std::uint8_t type, unsigned long long amount, unsigned long currencyCode,
    MPIResponseCompletion completion) {
    const auto data = transactionTemplate(type, amount, currencyCode, false, Clock::now());
    // Has to come before the template is used. The completion is still whole at this point, as it
    // is moved on the next line only, so the refusal can reach it.
    if (!data) return refuse(completion);
    return startContactlessTransactionCompletion(data, std::move(completion));
}

Bytes MPICommandExecutor::getContactlessHashValuesWithCompletion(MPIResponseCompletion completion) {
    return send(getContactlessHashValuesCommand(), std::move(completion));
}

Bytes MPICommandExecutor::startTransactionCompletion(const MPITLVObjectPtr& data,
                                                     MPIResponseCompletion completion) {
    return send(startTransactionCommand(data), std::move(completion));
}

// Differs from the contactless start in two points: the template carries the additional selection
// tag, and the command is DE D1 in place of DE C1.
Bytes MPICommandExecutor::startTransactionWithTypeAmountCurrencyCodeCompletion(
    std::uint8_t type, unsigned long long amount, unsigned long currencyCode,
    MPIResponseCompletion completion) {
    const auto data = transactionTemplate(type, amount, currencyCode, true, Clock::now());
    if (!data) return refuse(completion);
    return startTransactionCompletion(data, std::move(completion));
}

Bytes MPICommandExecutor::continueTransactionCompletion(const MPITLVObjectPtr& data,
                                                        MPIResponseCompletion completion) {
    return send(continueTransactionCommand(data), std::move(completion));
}

// Asks for an online PIN with amount, label, track 2 data and currency code in one 0xE0 template.
// Label and track 2 data go in byte for byte, without a check of their encoding, and their length
// counts towards the 250 data bytes of a frame.
Bytes MPICommandExecutor::onlinePinWithAmountCurrencyCodeTrack2DataLabelTextCompletion(
    unsigned long long amount, unsigned long currencyCode, const std::string& track2Data,
    const std::string& labelText, MPIOnlinePinCompletion completion) {
    // The slot is made before the values are checked, so that a refusal can answer through the
    // same typed completion.
    auto slot = slotFor(std::move(completion), [](const auto& c, const MPIResponseData& r) {
        const auto pin = MPIUtil::tlvObjectFromArrayTag(r.tlv(), 0xDFAE04);
        const auto ksn = MPIUtil::tlvObjectFromArrayTag(r.tlv(), 0xDFAE05);
        // One of the two tags is enough for a result, and the field of the other then keeps its
        // default. None is given when both are missing or the answer failed.
        if (!r.isSuccess() || (!pin && !ksn)) return c(std::nullopt);
        OnlinePinResponse response;
        if (pin) response.pinData = pin->data();
        if (ksn) response.pinKSN = ksn->data();
        c(response);
    });
    const auto packed = packedAmount(amount);
    const auto currency = packedCurrencyCode(currencyCode);
    // Both conversions have run by now, so the log names each value that was out of range before
    // the command is refused.
    if (!packed || !currency) return refuse(slot);
    const auto data = MPITLVObject::initWIthTagConstruct(
        0xE0, {MPITLVObject::initWIthTagValue(0x9F02, *packed),
               MPITLVObject::initWIthTagValue(0x50, Bytes(labelText.begin(), labelText.end())),
               MPITLVObject::initWIthTagValue(0xDFAE22, Bytes(track2Data.begin(), track2Data.end())),
               MPITLVObject::initWIthTagValue(0x5F2A, *currency)});
    return send(onlinePinCommand(data), std::move(slot));
}

Bytes MPICommandExecutor::p2peStatusWithCompletion(MPIP2PEStatusCompletion completion) {
    return send(p2peStatusCommand(),
                slotFor(std::move(completion), [](const auto& c, const MPIResponseData& r) {
                    // Without this test a status would be made from an answer that need not
                    // contain the tag at all.
                    if (!r.isSuccess()) return c(std::nullopt);
                    c(P2PEStatus::fromByte(MPIUtil::firstByteOfTag(r.tlvIndex(), 0xDFAE01)));
                }));
}

Bytes MPICommandExecutor::p2peInitialiseWithCompletion(MPISuccessCompletion completion) {
    return send(p2peInitialiseCommand(), successSlot(std::move(completion)));
}

Bytes MPICommandExecutor::p2peImportWithCompletion(MPISuccessCompletion completion) {
    return send(p2peImportCommand(), successSlot(std::move(completion)));
}

Bytes MPICommandExecutor::p2peGetEncryptedDataWithCompletion(MPIResponseCompletion completion) {
    return send(p2peGetEncryptedDataCommand(), std::move(completion));
}

Bytes MPICommandExecutor::p2peVerifyMacCompletion(const MPITLVObjectPtr& data,
                                                  MPIResponseCompletion completion) {
    return send(p2peVerifyMacCommand(data), std::move(completion));
}

Bytes MPICommandExecutor::p2peGetKsnForMacWithCompletion(MPIResponseCompletion completion) {
    return send(p2peGetKsnForMacCommand(), std::move(completion));
}

Bytes MPICommandExecutor::p2peGetMacConfigurationFileCompletion(const MPITLVObjectPtr& data,
                                                                MPIResponseCompletion completion) {
    return send(p2peGetMacConfigurationFileCommand(data), std::move(completion));
}

// The frame is built before sendFromDelegate is entered, so the delegate gets set even when the
// frame has come out empty.
Bytes MPICommandExecutor::resetDeviceType(DelegatePtr delegate, unsigned long type) {
    return sendFromDelegate(std::move(delegate), resetDeviceCommand(type));
}

Bytes MPICommandExecutor::selectFileModeFileName(DelegatePtr delegate, std::uint8_t mode,
                                                 const std::string& fileName) {
    return sendFromDelegate(std::move(delegate), selectFileCommandFileName(mode, fileName));
}

// An offset that cannot be encoded shows only as an empty result and a log line here, since no
// completion is there to take a host failure.
Bytes MPICommandExecutor::readBinaryFileSizeOffsetSize(DelegatePtr delegate, std::int64_t fileSize,
                                                       std::int64_t offset, std::int64_t size) {
    return sendFromDelegate(std::move(delegate), readBinaryCommandOffsetSize(fileSize, offset, size));
}

// needMd5sum becomes P1, as 1 or 0. The binary is written whole here too, so size must match its
// length.
Bytes MPICommandExecutor::streamBinaryNeedMd5sumBinaryOffsetSizeTimeout(DelegatePtr delegate, bool needMd5sum,
                                                                        const Bytes& binary,
                                                                        std::int64_t offset,
                                                                        std::int64_t size,
                                                                        std::uint8_t timeout) {
    Bytes frame = sendFromDelegate(std::move(delegate), streamBinaryCommandBinaryOffsetSizeTimeout(
                                                            needMd5sum, binary, offset, size, timeout));
    // The announcing frame has gone out inside sendFromDelegate, which fixes the order: frame
    // first, file bytes second, and no file bytes after a refusal.
    if (!frame.empty()) OrvikManager::sharedInstance()->writeData(binary);
    return frame;
}

// Sends the same frame as p2peStatusWithCompletion, but no P2PEStatus is made from the answer on
// this path.
Bytes MPICommandExecutor::p2peStatus(DelegatePtr delegate) {
    return sendFromDelegate(std::move(delegate), p2peStatusCommand());
}
Bytes MPICommandExecutor::p2peInitialise(DelegatePtr delegate) {
    return sendFromDelegate(std::move(delegate), p2peInitialiseCommand());
}
Bytes MPICommandExecutor::p2peImport(DelegatePtr delegate) {
    return sendFromDelegate(std::move(delegate), p2peImportCommand());
}

}  // namespace draviton
