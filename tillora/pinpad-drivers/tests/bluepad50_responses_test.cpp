/*
 * Checks how Bluepad50 replies are decoded, using payloads written out as hex text. A normal
 * payload here is two status bytes, two length bytes and one template (E1, E2 or E3) that wraps
 * tag, length and value items. The tests go from single-byte mappings to whole templates, and then
 * to the readers that pick known tags out of a template. Most inputs come in pairs, a well-formed
 * one and one that is cut short or out of range. The damaged ones must give an empty or missing
 * result, not a half-read value.
 */
#include "tillora/pinpad-drivers/bluepad50_responses.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/hex.h"
#include "platform/core/log.h"

namespace vendamo {
namespace {

// Spaces only group the hex for the eye, so they are removed before decoding.
vplatform::Bytes payloadBytes(std::string_view text) {
    std::string compact(text);
    std::erase(compact, ' ');
    return vplatform::hex::decode(compact).value();
}

std::string lowerHex(vplatform::ByteView bytes) {
    return vplatform::hex::encode(bytes, vplatform::hex::Case::Lower);
}

// The installed lambda holds this object's address, which is why copying is deleted: a copy would
// not be the object that receives the lines.
class LogCapture {
  public:
    LogCapture() {
        vplatform::setLogSink([this](vplatform::LogLevel, std::string_view, std::string_view line) {
            lines.emplace_back(line);
        });
    }
    // Runs before lines is destroyed, so a later log call cannot write to a dead vector. It
    // installs an empty sink and does not restore an earlier one, so two captures must not be
    // nested.
    ~LogCapture() { vplatform::setLogSink({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::vector<std::string> lines;
};

// getResponseError has two effects, the returned code and one logged line, and both are pinned.
TEST(Bluepad50DeviceErrors, CodesAndLoggedTexts) {
    struct Case {
        std::uint8_t byte;
        std::uint16_t code;
        const char* logged;
    };
    // The codes do not follow from the byte by a fixed offset: 1 gives 16001, 13 gives 16014, 16
    // gives 16016 and 43 gives 16042. Bytes 15 and 42 are gaps beside mapped values. 191/192 and
    // 207/208 probe both edges of the EMV range; outside it an unmapped byte falls back to 16000.
    const Case cases[] = {
        {1, 16001, "Blupad50Pinpad Error: General Error (16001)"},
        {13, 16014, "Blupad50Pinpad Error: Pin Limit (16014)"},
        {14, 16015, "Blupad50Pinpad Error: Internal Flash Error (16015)"},
        {16, 16016, "Blupad50Pinpad Error: Hardware Error (16016)"},
        {43, 16042, "Blupad50Pinpad Error: PIN pad out of memeory (16042)"},
        {15, 16000, "Bluepad50 EMV Error; Unmapped Error Occurred. (16000)"},
        {42, 16000, "Bluepad50 EMV Error; Unmapped Error Occurred. (16000)"},
        {0, 16000, "Bluepad50 EMV Error; Unmapped Error Occurred. (16000)"},
        {191, 16000, "Bluepad50 EMV Error; Unmapped Error Occurred. (16000)"},
        {192, 5099, "Bluepad50 EMV Error; General EMV Error (5099)"},
        {196, 5092, "Bluepad50 EMV Error; No card in slot (5092)"},
        {207, 16994, "Bluepad50 EMV Error; Contactless interrupted by card insertion (16994)"},
        {208, 16000, "Bluepad50 EMV Error; Unmapped Error Occurred. (16000)"},
        {255, 16000, "Bluepad50 EMV Error; Unmapped Error Occurred. (16000)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.byte));
        // A fresh capture for each case makes the size check below count the lines of this byte
        // alone.
        LogCapture log;
        EXPECT_EQ(Bluepad50Utils::getResponseError(c.byte), c.code);
        ASSERT_EQ(log.lines.size(), 1u);
        EXPECT_EQ(log.lines[0], c.logged);
    }
}

// The index into expected is the first payload byte, so 2 gives 8019 and 4 gives 8015. Bytes 5 to
// 8 have no update and give 0. The trailing 0x55 shows that a second byte does not disturb the
// lookup.
TEST(Bluepad50ProcessUpdates, Table) {
    const int expected[] = {8012, 8014, 8019, 8020, 8015, 0, 0, 0, 0};
    for (int b = 0; b < 9; ++b) {
        SCOPED_TRACE(b);
        const std::uint8_t c8[] = {static_cast<std::uint8_t>(b), 0x55};
        EXPECT_EQ(Bluepad50Utils::getProcessUpdate(c8), expected[b]);
    }
    // An empty payload must not be indexed; it gives the same 0 as an unknown byte.
    EXPECT_EQ(Bluepad50Utils::getProcessUpdate({}), 0);
}

// getE1Template has no separate failure result: whatever it cannot read comes back as an empty
// set.
TEST(Bluepad50Responses, E1TemplateAndCutShortTemplates) {
    struct Case {
        const char* name;
        const char* payload;
        const char* expected;  // "key=value;" in key order
    };
    // The template's own length decides, not the header's: 0000 in the header still yields c1=03.
    // In "template cut short" E1 claims 0B, 11 bytes, but 3 follow, so even the complete item
    // C10103 is dropped. In "inner item cut short" C1 claims 5 bytes and has 1. In the last case
    // 85 announces five length bytes and none follow.
    const Case cases[] = {
        {"event", "9000 000E E10C C10103 C801 04 9F2103 010203", "9f21=010203;c1=03;c8=04;"},
        {"length field not consulted", "9000 0000 E103 C10103", "c1=03;"},
        {"repeated tag keeps the last", "9000 0008 E106 C10101 C10102", "c1=02;"},
        {"template cut short", "9000 000D E10B C10103", ""},
        {"inner item cut short", "9000 0005 E103 C10503", ""},
        {"no data", "9000 0000", ""},
        {"header only in part", "90", ""},
        {"bad length form", "9000 0002 E185", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got;
        // Before C++23 the payload temporary is gone once the loop starts, so the returned values
        // must own their bytes.
        for (const auto& [key, value] : Bluepad50Responses::getE1Template(payloadBytes(c.payload)))
            got += key + "=" + lowerHex(value) + ";";
        EXPECT_EQ(got, c.expected);
    }
}

TEST(Bluepad50Responses, IccTemplates) {
    Bluepad50TagValues values;
    // One call fills two forms of the same items: a list in arrival order with "0x" keys and hex
    // text, and, through the pointer, a set of raw bytes whose keys have no prefix. The length 0E
    // is 14 bytes: 11 for 9F26 and 3 for C1.
    const auto tags = Bluepad50Responses::processIccTagsTemplateData(
        payloadBytes("9000 0010 E30E 9F2608 0102030405060708 C10104"), &values);
    ASSERT_TRUE(tags);
    ASSERT_EQ(tags->size(), 2u);
    EXPECT_EQ((*tags)[0]->tag(), "0x9f26");
    EXPECT_EQ((*tags)[0]->value(), "0102030405060708");
    EXPECT_EQ((*tags)[1]->tag(), "0xc1");
    EXPECT_EQ(lowerHex(values.find("c1").value()), "04");

    // Long length form, and a template whose declared length runs past the payload.
    const auto longForm = Bluepad50Responses::processIccTagsTemplate(payloadBytes("9000 0006 E28103 5A0112"));
    // In E28103 the 81 says that one length byte follows, and 03 is the real length, which covers
    // 5A0112.
    ASSERT_TRUE(longForm);
    ASSERT_EQ(longForm->size(), 1u);
    // Unlike getE1Template, this reader reports damage as no result at all. The cuts fall inside
    // the content, before the length, inside the long length form and before the template.
    for (const char* cut : {"9000 0010 E30E 9F2608 01", "9000 0001 E2", "9000 0002 E281", "9000"}) {
        SCOPED_TRACE(cut);
        EXPECT_FALSE(Bluepad50Responses::processIccTagsTemplate(payloadBytes(cut)));
    }
}

TEST(Bluepad50Responses, InPlaceWalk) {
    // Kept in a named variable because the content is walked in place, so the payload has to
    // outlive it. The length 08 is 5 bytes for 9F26 plus 3 for 5A.
    const vplatform::Bytes whole = payloadBytes("9000 000A E308 9F2602 AABB 5A01 12");
    const auto content = Bluepad50Responses::templateContent(whole);
    ASSERT_TRUE(content);
    std::string seen;
    EXPECT_TRUE(Bluepad50Responses::forEachItem(*content, [&](auto tag, auto value) {
        seen += vplatform::hex::encode(tag) + "=" + vplatform::hex::encode(value) + ";";
    }));
    EXPECT_EQ(seen, "9F26=AABB;5A=12;");
    // An item cut short inside a whole template: the walk says so after the items before it.
    const vplatform::Bytes cut = payloadBytes("9000 000A E308 9F2602 AABB 5A05 12");
    seen.clear();
    // 5A claims 5 bytes and only 1 is left, though the template itself is complete. The callback
    // has already run for 9F26 by then, so a caller that needs the full set must check the
    // returned flag.
    EXPECT_FALSE(
        Bluepad50Responses::forEachItem(*Bluepad50Responses::templateContent(cut),
                                        [&](auto tag, auto) { seen += vplatform::hex::encode(tag) + ";"; }));
    EXPECT_EQ(seen, "9F26;");
}

TEST(Bluepad50Responses, ClockKeyStatusAndGratuity) {
    // 9A carries the date and 9F21 the time, with two decimal digits in each byte: 26 12 14 and 23
    // 45 09. A two-digit year gets 2000 added; the four-byte form below brings its own century.
    const auto clock = Bluepad50Responses::processGetDateTimeResponse(
        payloadBytes("9000 000D E10B 9A03261214 9F2103234509"));
    ASSERT_TRUE(clock);
    EXPECT_EQ(clock->year, 2026);
    EXPECT_EQ(clock->month, 12);
    EXPECT_EQ(clock->day, 14);
    EXPECT_EQ(clock->hour, 23);
    EXPECT_EQ(clock->minute, 45);
    EXPECT_EQ(clock->second, 9);
    const auto fourDigitYear = Bluepad50Responses::processGetDateTimeResponse(
        payloadBytes("9000 000E E10C 9A0420261214 9F2103234509"));
    ASSERT_TRUE(fourDigitYear);
    EXPECT_EQ(fourDigitYear->year, 2026);
    // Refused in turn: a missing time, month 13, and day A4, which is not made of decimal digits.
    for (const char* bad : {"9000 0007 E105 9A03261214", "9000 000D E10B 9A03261314 9F2103234509",
                            "9000 000D E10B 9A032612A4 9F2103234509"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(Bluepad50Responses::processGetDateTimeResponse(payloadBytes(bad)));
    }

    // The status is the single byte in C1. A template without C1 gives no value, which differs
    // from a status of 0.
    EXPECT_EQ(Bluepad50Responses::processKeyStatusResponse(payloadBytes("9000 0005 E103 C10104")), 4);
    EXPECT_FALSE(Bluepad50Responses::processKeyStatusResponse(payloadBytes("9000 0002 E100")));
    // The gratuity is four bytes, highest first. Three bytes are refused, not padded, so a short
    // field cannot pass as a smaller amount.
    EXPECT_EQ(Bluepad50Responses::processGratuityResponse(payloadBytes("9000 0008 E106 C10400010203")),
              0x00010203u);
    EXPECT_FALSE(Bluepad50Responses::processGratuityResponse(payloadBytes("9000 0007 E105 C103010203")));
}

TEST(Bluepad50Responses, ErrorPayload) {
    const vplatform::Bytes payload = payloadBytes("9F0D0000");
    EXPECT_TRUE(Bluepad50Responses::isError(payload));
    // The error is the second byte. 0x0D is 13, which getResponseError turns into 16014.
    EXPECT_EQ(Bluepad50Responses::errorByte(payload), 0x0D);
    EXPECT_FALSE(Bluepad50Responses::errorByte(payloadBytes("9000")));
}

TEST(Bluepad50DeviceInformation, TextAndVersions) {
    const Bluepad50TagValues information = Bluepad50Responses::processGetInformationResponse(payloadBytes(
        "9000 0000 E11C C103 01020A C803 424C55 C904 00003039 CE01 00 CB02 ABCD D201 01 DF01 02 7F00"));
    // Lines follow key order, so cb comes before ce although CE arrives first. Each tag has its
    // own form: 01 02 0A becomes 1.2.10, 42 4C 55 is the text BLU, 00003039 is the number 12345
    // and ABCD stays hex. A tag with no label, such as d2, is shown under its key.
    EXPECT_EQ(Bluepad50Utils::convertGetInformationToString(information),
              "\n     [Firmware Version: 1.2.10]"
              "\n     [Terminal/Application Name: BLU]"
              "\n     [Terminal Serial Number: 12345]"
              "\n     [KEK KCV: abcd]"
              "\n     [Environment: Test]"
              "\n     [d2: 01]");
    // Contactless depends on d2: 01 turns it on, while 00 or a missing tag means off.
    EXPECT_TRUE(Bluepad50Utils::contactlessEnabled(information));
    EXPECT_FALSE(Bluepad50Utils::contactlessEnabled({{"d2", {0x00}}}));
    EXPECT_FALSE(Bluepad50Utils::contactlessEnabled({}));
    EXPECT_EQ(Bluepad50Utils::convertGetInformationToString({{"ce", {0x01}}}), "\n     [Environment: Live]");
    // The range ends at 32 bits: ffffffff is the largest value taken, and 0100000000, one more,
    // gives no result.
    EXPECT_EQ(Bluepad50Utils::hexStringToIntString("ffffffff"), "4294967295");
    EXPECT_FALSE(Bluepad50Utils::hexStringToIntString("0100000000"));
    EXPECT_FALSE(Bluepad50Utils::hexStringToIntString("xy"));
}

}  // namespace
}  // namespace vendamo
