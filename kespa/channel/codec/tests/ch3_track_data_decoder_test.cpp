/*
 * Checks how CH3_TrackDataDecoder turns raw card reader packets into key/value results. packets()
 * is the shared table: it pairs packets written as hex text with the exact result, and the tests
 * decode them whole, cut them short, flip bits in them or pick single entries by index or name.
 * The encrypted entries are built from the inside out: fields, zero fill and inner CRC,
 * encryption, then the header and closing byte around the block. The fixed key lives in the shared
 * channel settings, so a test that changes it must build its packet first and restore the settings
 * afterwards.
 */
#include "kespa/channel/codec/ch3_track_data_decoder.h"

#include <gtest/gtest.h>

#include "kespa/channel/codec/ch3_crc.h"
#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/channel/codec/tests/codec_test_support.h"
#include "kespa/channel/kespa_channel_settings.h"
#include "platform/core/log.h"

using namespace draviton;
using vplatform::Bytes;
using vplatform::Value;

namespace {

using draviton::codec_test::h;
using draviton::codec_test::hex;

// Text fields travel as character codes, so "S01" becomes 533031 in the packet.
std::string asciiHex(std::string_view text) { return ch3_hex::encode(vplatform::bytesOf(text)); }
// The units passed here are single bytes in hex, so n counts bytes: repeat("11", 64) is 64 packet
// bytes but 128 characters.
std::string repeat(std::string_view unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
}

// Packets are written field by field as hex text; `expected` is every key the decoder must give back.
struct Packet {
    // Shown when a check fails, and also used by tests to find an entry or confirm an index, so
    // renaming an entry means changing those tests too.
    const char* name;
    std::string hexText;
    Value expected;
    std::size_t shortestValid = 0;  // truncations at or above this length still decode (0: none)
    // Passed to the decoder's constructor. For 0x61 it decides how the payload is read: 13 returns
    // it whole as one message, 4 splits it into tagged values.
    std::int32_t project = 13;
};

// Key order is not part of the result.
nlohmann::json unordered(const Value& v) { return nlohmann::json::parse(v.dump()); }

// The checksum runs over the decoded bytes, not over the hex characters.
std::uint8_t crc(const std::string& hexText) { return CH3_getCRC8_CCITT(h(hexText)); }
std::string crcHex(const std::string& hexText) {
    std::string out;
    ch3_hex::appendByte(out, crc(hexText));
    return out;
}

// A block as the reader encrypts it: the fields, zero fill, and a last byte that is the CRC-8 of all
// bytes before it, in whole 8-byte blocks under the fixed key.
std::string encryptedBlock(const std::string& fieldsHex) {
    // The + 1 in the loop reserves room for the CRC. The 28 bytes of tlv65, for example, get three
    // zero bytes to reach 31, and the CRC makes 32, which is four blocks.
    std::string plain = fieldsHex;
    while ((plain.size() / 2 + 1) % 8 != 0) plain += "00";
    plain += crcHex(plain);
    // getTempData3 is the encrypting direction; FixedKeyComesFromTheSettings checks that
    // getTempData2 undoes it.
    return hex(CH3_TrackDataDecoder::getTempData3(h(plain)));
}

// Each track repeats a different byte, so a field read from the wrong offset shows up at once in
// the compared result.
const std::string kTrack1 = repeat("11", 64), kTrack2 = repeat("22", 24), kTrack3 = repeat("33", 56);
const std::string kKsn = "FFFF9876543210E00001";
const std::string kName = "DOE/JOHN                  ";  // 26 characters

// Tests use positions 5, 7 and 12 directly, so new entries belong at the end. The table is built
// again on each call, which also encrypts the 0x60 and 0x65 blocks again.
std::vector<Packet> packets() {
    std::vector<Packet> out;
    // Byte 0x10 is the number length, 16. Six leading and four trailing digits are sent, so the
    // masked form needs 16 - 10 = 6 X characters. The name is expected under two spellings of the
    // same key.
    out.push_back({"0x02 all flags",
                   "02"
                   "00"
                   "FF"
                   "10"
                   "412345"
                   "6789"
                   "2512" +
                       asciiHex(kName) + kKsn + "0102030405060708" + kTrack1 + kTrack2 + kTrack3,
                   Value{{"formatID", "02"},
                         {"maskedPAN", "412345XXXXXX6789"},
                         {"expiryDate", "2512"},
                         {"cardholderName", kName},
                         {"cardHolderName", kName},
                         {"ksn", kKsn},
                         {"timeStamp", "0102030405060708"},
                         {"encTrack1", kTrack1},
                         {"encTrack2", kTrack2},
                         {"encTrack3", kTrack3}}});
    // 0x4A has three bits set, matching the three fields sent: expiry, service code and track 2.
    // Fields left out still come back as empty strings. The service code is padded in front here,
    // so 0201 gives "201".
    out.push_back({"0x54 some flags",
                   "54"
                   "00"
                   "4A"
                   "2512"
                   "0201" +
                       kTrack2,
                   Value{{"formatID", "54"},
                         {"maskedPAN", ""},
                         {"expiryDate", "2512"},
                         {"cardholderName", ""},
                         {"cardHolderName", ""},
                         {"ksn", ""},
                         {"serviceCode", "201"},
                         {"encTrack1", ""},
                         {"encTrack2", kTrack2},
                         {"encTrack3", ""}}});
    // This format reports its ID in decimal, so 0x16 becomes "22". Only four leading digits are
    // sent, which leaves 16 - 8 = 8 X characters. Both encrypted tracks, 40 and 24 bytes, come
    // back joined as one text.
    out.push_back({"0x16",
                   "16"
                   "10"
                   "4123"
                   "6789"
                   "2512" +
                       asciiHex("B4123^DOE/JOHN^2512101    ") + kKsn + repeat("44", 40) + repeat("55", 24),
                   Value{{"formatID", "22"},
                         {"maskedPAN", "4123XXXXXXXX6789"},
                         {"expiryDate", "2512"},
                         {"partialTrack", "B4123^DOE/JOHN^2512101    "},
                         {"cardholderName", "B412"},
                         {"cardHolderName", "B412"},
                         {"ksn", kKsn},
                         {"encTracks", repeat("44", 40) + repeat("55", 24)}}});
    // The track lengths come back as hex text here, "4F" and "28", unlike the decimal text of 0x46
    // and later formats. Length 0x4F is 79, which fills 80 bytes in whole 8-byte blocks; with 40
    // for track 2 that makes the 120 bytes of encTracks.
    out.push_back({"0x1C",
                   "1C"
                   "0000"
                   "10"
                   "412345"
                   "6789"
                   "2512" +
                       asciiHex(kName) + kKsn +
                       "0000"
                       "4F"
                       "28" +
                       repeat("66", 120),
                   Value{{"formatID", "1C"},
                         {"maskedPAN", "412345XXXXXX6789"},
                         {"expiryDate", "2512"},
                         {"cardholderName", kName},
                         {"cardHolderName", kName},
                         {"ksn", kKsn},
                         {"track1Length", "4F"},
                         {"track1length", "4F"},
                         {"track2Length", "28"},
                         {"track2length", "28"},
                         {"track3Length", "0"},
                         {"track3length", "0"},
                         {"encTracks", repeat("66", 120)}}});
    // Number length 0x0A is 10, exactly the six leading and four trailing digits sent, so the
    // masked number has no X at all.
    out.push_back({"0x36",
                   "36"
                   "0A"
                   "412345"
                   "6789"
                   "2512" +
                       asciiHex(kName) + kKsn +
                       "4F"
                       "28" +
                       repeat("77", 120),
                   Value{{"formatID", "36"},
                         {"maskedPAN", "4123456789"},
                         {"expiryDate", "2512"},
                         {"partialTrack", kName},
                         {"cardholderName", kName},
                         {"cardHolderName", kName},
                         {"ksn", kKsn},
                         {"track1Length", "4F"},
                         {"track1length", "4F"},
                         {"track2Length", "28"},
                         {"track2length", "28"},
                         {"track3Length", "0"},
                         {"track3length", "0"},
                         {"encTracks", repeat("77", 120)}}});
    const std::string t2 = ";4123456789012345=2512101?";  // 26 characters; length 25 keeps 26 + 2
    // The number field is 10 bytes, and PANLength 16 cuts off its zero filler. Track 2 sits in a
    // 40-byte slot, 26 characters and 14 zeros, and comes back as raw text rather than hex. The
    // two trailing NULs need the counted string constructor, because a "\0\0" literal would
    // convert to an empty string.
    out.push_back({"0x46",
                   "46"
                   "10"
                   "41234567890123450000"
                   "2512" +
                       kKsn +
                       "19"
                       "00" +
                       asciiHex(t2) + repeat("00", 40 - t2.size()) + repeat("00", 108) +
                       "0102030405060708"
                       "2010",
                   Value{{"formatID", "46"},
                         {"PANLength", 16},
                         {"pan", "4123456789012345"},
                         {"maskedPAN", "412345XXXXXX2345"},
                         {"expiryDate", "2512"},
                         {"cardholderName", ""},
                         {"cardHolderName", ""},
                         {"ksn", kKsn},
                         {"track1Length", "0"},
                         {"track2Length", "25"},
                         {"track3Length", "0"},
                         {"encTrack2", t2 + std::string(2, '\0')},
                         {"randomNumber", "0102030405060708"},
                         {"serviceCode", "201"}}});
    // The length byte 0x28 is reported as decimal "40". Track 3 has length 0, yet its 104 bytes
    // are still expected in encTrack3, which differs from 0x64 below.
    out.push_back({"0x55",
                   "55"
                   "10"
                   "41234567890123450000"
                   "2512" +
                       repeat("AB", 16) + repeat("CD", 16) +
                       "28"
                       "00" +
                       repeat("88", 40) + repeat("99", 104) + "1010",
                   Value{{"formatID", "55"},
                         {"PANLength", 16},
                         {"pan", "4123456789012345"},
                         {"expiryDate", "2512"},
                         {"encWorkingKey", repeat("AB", 16)},
                         {"ksn", repeat("CD", 16)},
                         {"track1Length", "0"},
                         {"track1length", "0"},
                         {"track2Length", "40"},
                         {"track2length", "40"},
                         {"track3Length", "0"},
                         {"track3length", "0"},
                         {"encTrack1", ""},
                         {"encTrack2", repeat("88", 40)},
                         {"encTrack3", repeat("99", 104)},
                         {"serviceCode", "101"}}});
    // Everything up to the service code, 117 bytes in total, which is the shortest 0x64 packet
    // that decodes. The full number and a last byte are added separately below.
    const std::string body64 =
        "64"
        "10"
        "412345"
        "6789"
        "2512"
        "0102030405060708" +
        repeat("AA", 8) + repeat("BB", 4) + repeat("CC", 4) +
        "18"
        "00" +
        repeat("DD", 24) + repeat("EE", 56) + "2010";
    // Ten number bytes and one more byte bring the packet to 128. Track 3 has length 0, so its 56
    // bytes of EE are skipped and encTrack3 is empty. Truncations from 117 bytes up still decode,
    // hence the last argument.
    out.push_back({"0x64 with PAN",
                   body64 + "41234567890123450000"
                            "00",
                   Value{{"formatID", "64"},
                         {"maskedPAN", "412345XXXXXX6789"},
                         {"PANLength", 16},
                         {"expiryDate", "2512"},
                         {"randomNumber", "0102030405060708"},
                         {"psamNo", repeat("AA", 8)},
                         {"terminalNo", repeat("BB", 4)},
                         {"iccNo", repeat("CC", 4)},
                         {"track2Length", "24"},
                         {"track2length", "24"},
                         {"track3Length", "0"},
                         {"track3length", "0"},
                         {"encTrack1", ""},
                         {"encTrack2", repeat("DD", 24)},
                         {"encTrack3", ""},
                         {"serviceCode", "201"},
                         {"pan", "4123456789012345"}},
                   117});
    const std::string msg = "AABBCC";
    // The length byte counts the message alone, 3 bytes, while the CRC also covers the format and
    // length bytes. The card fields are still present in the result, as empty strings or "0".
    out.push_back({"0x61 current protocol",
                   "61"
                   "03" +
                       msg + crcHex("6103" + msg),
                   Value{{"formatID", "61"},
                         {"expiryDate", ""},
                         {"maskedPAN", ""},
                         {"cardholderName", ""},
                         {"cardHolderName", ""},
                         {"ksn", ""},
                         {"encTracks", ""},
                         {"track1Length", "0"},
                         {"track1length", "0"},
                         {"track2Length", "0"},
                         {"track2length", "0"},
                         {"track3Length", "0"},
                         {"track3length", "0"},
                         {"finalMessage", msg}}});
    // Three tagged values of 4, 8 and 4 bytes, which add up to the length byte 0x10, or 16.
    const std::string tlv61 =
        "CB020102"
        "C406" +
        asciiHex("412345") + "CC022010";
    // Project 4 selects the tagged reading: CB becomes finalMessage, C4 the masked number as text,
    // and CC the service code, cut from 2010 to "201". The 0 before the 4 fills shortestValid so
    // that the 4 lands in project.
    out.push_back({"0x61 legacy protocol",
                   "61"
                   "10" +
                       tlv61 + crcHex("6110" + tlv61),
                   Value{{"formatID", "61"},
                         {"expiryDate", ""},
                         {"maskedPAN", "412345"},
                         {"cardholderName", ""},
                         {"cardHolderName", ""},
                         {"ksn", ""},
                         {"encTracks", ""},
                         {"track1Length", "0"},
                         {"track1length", "0"},
                         {"track2Length", "0"},
                         {"track2length", "0"},
                         {"track3Length", "0"},
                         {"track3length", "0"},
                         {"finalMessage", "0102"},
                         {"serviceCode", "201"}},
                   0, 4});

    // 0x60, mode 0: every flag of T (encoding code 001, BCD) and of O.
    const std::string tlvSerial = "DF826E03" + asciiHex("S01") + "DF834F02" + asciiHex("B7");
    // Fields follow each other without tags, so one wrong size shifts all that come after it. The
    // last length, 0x0D, covers tlvSerial: 3 + 1 + 3 bytes for S01 and 3 + 1 + 2 for B7 make 13.
    const std::string fields60 =
        "20"
        "10"
        "10"
        "4123"
        "45"
        "6789"
        "2512" +
        asciiHex(kName) +
        "2010"
        "14" +
        kKsn + "4F" + repeat("12", 80) + "25" + repeat("34", 40) + "6B" + repeat("56", 112) + "10" +
        "41234567890123450000"
        "12"
        "654321"
        "4321"
        "0B"
        "111111"
        "2222"
        "04"
        "A1B2C3D4" +
        "0D" + tlvSerial;
    // The 326 field bytes take one zero and the CRC, giving 328 encrypted bytes. The length is
    // then 0x0148, so both length bytes carry a value and their order is tested.
    const std::string enc60 = encryptedBlock(fields60);
    const std::size_t len60 = enc60.size() / 2;
    std::string head60 =
        "60"
        "00"
        "00";
    ch3_hex::appendByte(head60, static_cast<std::uint8_t>(len60 >> 8));
    ch3_hex::appendByte(head60, static_cast<std::uint8_t>(len60));
    // These two flag bytes stay outside the encrypted block and after its length, so the block
    // begins at offset 7.
    head60 +=
        "FF"
        "FC" +
        enc60;
    // Lengths 0x4F, 0x25 and 0x6B are reported as 79, 37 and 107, while the encrypted tracks keep
    // their full 80, 40 and 112 bytes. FSAN has length 0x12, so 18 - 10 = 8 X characters; SSAN has
    // 0x0B, so just one. The service code keeps all four digits here.
    out.push_back({"0x60 mode 0, every field", head60 + crcHex(head60),
                   Value{{"formatID", "60"},
                         {"trackEncoding", "BCD"},
                         {"maskedPAN", "412345XXXXXX6789"},
                         {"expiryDate", "2512"},
                         {"cardholderName", kName},
                         {"cardHolderName", kName},
                         {"serviceCode", "2010"},
                         {"ksn", kKsn},
                         {"track1Length", "79"},
                         {"track1length", "79"},
                         {"encTrack1", repeat("12", 80)},
                         {"track2Length", "37"},
                         {"track2length", "37"},
                         {"encTrack2", repeat("34", 40)},
                         {"track3Length", "107"},
                         {"track3length", "107"},
                         {"encTrack3", repeat("56", 112)},
                         {"pan", "4123456789012345"},
                         {"PANLength", 16},
                         {"FSAN", "654321XXXXXXXX4321"},
                         {"SSAN", "111111X2222"},
                         {"randomNumber", "A1B2C3D4"},
                         {"serialNumber", "S01"},
                         {"bID", "B7"}}});
    // 0x60, another mode: hidden digits five and six, plain tracks (encoding code 000, ASCII).
    const std::string fieldsPlain =
        "00"
        "00"
        "13"
        "4123"
        "FF"
        "6789"
        "03" +
        repeat("31", 80) + "05" + repeat("32", 40);
    // In this mode the length bytes stay zero and the closing byte is a plain 00 instead of a
    // computed CRC, and the packet must still decode.
    const std::string plain60 =
        "60"
        "01"
        "000000"
        "C3"
        "00" +
        encryptedBlock(fieldsPlain) + "00";
    // FF in place of digits five and six hides them, so length 0x13 gives 19 - 8 = 11 X
    // characters. The tracks fill 80 and 40 bytes, but only the first 3 and 5 come back, as hex
    // text.
    out.push_back({"0x60 plain tracks", plain60,
                   Value{{"formatID", "60"},
                         {"trackEncoding", "ASCII"},
                         {"maskedPAN", "4123XXXXXXXXXXX6789"},
                         {"PANLength", 19},
                         {"track1Length", "3"},
                         {"track1length", "3"},
                         {"track1", "313131"},
                         {"track2Length", "5"},
                         {"track2length", "5"},
                         {"track2", "3232323232"},
                         {"track3Length", "0"},
                         {"track3length", "0"}}});

    // 0x65 with a TLV payload, and with one-byte tags.
    const std::string tlv65 =
        "C408412345000000678F"
        "C10A" +
        kKsn + "5F2403251231";
    // The second byte picks the reading of the payload: 01 here for TLV, 00 further down for
    // one-byte tags.
    std::string head65 =
        "65"
        "01"
        "000000";
    const std::string enc65 = encryptedBlock(tlv65);
    // The block length goes in high byte first, after encryption, since it counts the fill and the
    // CRC too. The 32 bytes here give 0020.
    ch3_hex::appendByte(head65, static_cast<std::uint8_t>(enc65.size() / 2 >> 8));
    ch3_hex::appendByte(head65, static_cast<std::uint8_t>(enc65.size() / 2));
    head65 += enc65;
    // Tags stay under their own names and some are copied to a readable key as well. The closing F
    // of C4 is filler, so maskedPAN ends at 678.
    out.push_back({"0x65 TLV", head65 + crcHex(head65),
                   Value{{"C4", "412345000000678F"},
                         {"maskedPAN", "412345000000678"},
                         {"C1", kKsn},
                         {"onlinePinKsn", kKsn},
                         {"5F24", "251231"},
                         {"formatID", "65"}}});
    // Here each value is one tag byte, one length byte and the data. Tag 01 has length 6: the
    // number length, three leading and two trailing bytes. Tag 0A checks an empty value, and 0C a
    // tag that must add nothing to the result.
    const std::string tags65 =
        "0106"
        "10"
        "412345"
        "6789"
        "020B"
        "10"
        "41234567890123450000"
        "0502"
        "2512"
        "0603" +
        asciiHex("DOE") +
        "0702"
        "2010"
        "080A" +
        kKsn +
        "0902"
        "ABCD"
        "0A00"
        "0B01"
        "EE"
        "0C01"
        "99";
    std::string headTags =
        "65"
        "00"
        "000000";
    const std::string encTags = encryptedBlock(tags65);
    ch3_hex::appendByte(headTags, static_cast<std::uint8_t>(encTags.size() / 2 >> 8));
    ch3_hex::appendByte(headTags, static_cast<std::uint8_t>(encTags.size() / 2));
    headTags += encTags;
    // The expiry halves are swapped in this form, 2512 becoming "1225", and the name stays as hex
    // text. The zero fill at the end of the block must not produce keys either.
    out.push_back({"0x65 one-byte tags", headTags + crcHex(headTags),
                   Value{{"maskedPAN", "412345XXXXXX6789"},
                         {"pan", "4123456789012345"},
                         {"expiryDate", "1225"},
                         {"cardholderName", asciiHex("DOE")},
                         {"cardHolderName", asciiHex("DOE")},
                         {"serviceCode", "2010"},
                         {"ksn", kKsn},
                         {"encTrack1", "ABCD"},
                         {"encTrack2", ""},
                         {"encTrack3", "EE"},
                         {"formatID", "65"}}});
    return out;
}

TEST(TrackData, EveryFormatGivesEveryKeyBack) {
    for (const auto& p : packets()) {
        // The project is fixed when the decoder is constructed, so each packet needs its own
        // decoder.
        const CH3_TrackDataDecoder decoder(p.project);
        const auto r = decoder.decodeTrackDataPacketFormat(h(p.hexText));
        ASSERT_TRUE(r) << p.name;
        EXPECT_EQ(unordered(*r), unordered(p.expected)) << p.name << "\n got " << r->dump();
        EXPECT_NO_THROW((void)r->dump()) << p.name;  // every text is valid UTF-8
    }
}

TEST(TrackData, EveryTruncationIsAnErrorNeverACrash) {
    for (const auto& p : packets()) {
        const CH3_TrackDataDecoder decoder(p.project);
        const Bytes whole = h(p.hexText);
        // Starts at 1 because empty input gives no result at all, which FormatEdgeCases checks,
        // and stops before the full length, which is the valid packet.
        for (std::size_t n = 1; n < whole.size(); ++n) {
            const auto r = decoder.decodeTrackDataPacketFormat(std::span(whole).first(n));
            ASSERT_TRUE(r) << p.name << " at " << n;
            // Applies to 0x64 alone, where lengths 117 to 127 lack only part of the trailing
            // number and still decode.
            if (p.shortestValid && n >= p.shortestValid) {
                EXPECT_FALSE(r->contains("Error")) << p.name << " at " << n;
                continue;
            }
            ASSERT_TRUE(r->contains("Error")) << p.name << " at " << n << ": " << r->dump();
            const std::string e = (*r)["Error"];
            EXPECT_TRUE(e == "CRCError" || e == "CardDataLengthNotMatch 1" || e == "CardDataLengthNotMatch 2")
                << p.name << " at " << n << ": " << e;
            // The error must stand alone, so a caller never receives half of the card fields next
            // to it.
            EXPECT_EQ(r->size(), 1u) << p.name << " at " << n;
        }
    }
}

// The clear number stays under "pan", where a caller asking for the card number looks first, and the
// masked one under "maskedPAN"; neither reaches the log.
TEST(TrackData, Format46KeepsTheClearNumberUnderPanAndTheMaskedOne) {
    // The position is fixed by the order in packets(); the name check stops the test if an entry
    // has been put in front.
    const auto p = packets()[5];
    ASSERT_STREQ(p.name, "0x46");
    vplatform::LogCapture log;
    const auto r = CH3_TrackDataDecoder().decodeTrackDataPacketFormat(h(p.hexText));
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)["maskedPAN"], "412345XXXXXX2345");
    ASSERT_TRUE(r->contains("pan"));
    EXPECT_EQ((*r)["pan"], "4123456789012345");
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("4123456789012345"), std::string::npos) << line;
}

TEST(TrackData, FormatEdgeCases) {
    const CH3_TrackDataDecoder decoder;
    const auto decode = [&](const std::string& hexText) {
        return decoder.decodeTrackDataPacketFormat(h(hexText));
    };
    // Flag byte 0: only empty fields.
    const auto empty02 = decode(
        "02"
        "00"
        "00");
    // Three bytes are already a complete 0x02 packet. serviceCode is missing, not empty, because
    // this format does not report it even with all flags set.
    ASSERT_TRUE(empty02);
    EXPECT_EQ((*empty02)["maskedPAN"], "");
    EXPECT_EQ((*empty02)["timeStamp"], "");
    EXPECT_FALSE(empty02->contains("serviceCode"));
    // A partial track beginning with "^" fails the packet; one without "^" is all name.
    const std::string rest16 = "2512" + repeat("00", 10) + repeat("00", 64);
    // rest16 holds hex characters, so its first 4 are the two expiry bytes and the 26-byte partial
    // track goes in right after them. The packet has its full length, so the error comes from the
    // content and not from a cut.
    EXPECT_EQ(
        (*decode("16"
                 "10"
                 "41236789" +
                 rest16.substr(0, 4) + asciiHex("^" + std::string(25, 'A')) + rest16.substr(4)))["Error"],
        "CardDataLengthNotMatch 2");
    EXPECT_EQ(
        (*decode("16"
                 "08"
                 "41236789" +
                 rest16.substr(0, 4) + asciiHex(std::string(26, 'A')) + rest16.substr(4)))["cardholderName"],
        std::string(26, 'A'));
    // A 0x64 packet of exactly 127 bytes has an empty PAN.
    const auto p64 = packets()[7];
    const Bytes whole64 = h(p64.hexText);
    // All ten number bytes are present at 127; only the 128th byte is gone, and that is enough to
    // leave the number empty.
    const auto r127 = decoder.decodeTrackDataPacketFormat(std::span(whole64).first(127));
    ASSERT_TRUE(r127);
    EXPECT_EQ((*r127)["pan"], "");
    // Unsupported formats give no dictionary.
    vplatform::LogCapture logs;
    EXPECT_FALSE(
        decode("62"
               "00"));
    EXPECT_FALSE(decode("63"));
    EXPECT_FALSE(decoder.decodeTrackDataPacketFormat({}));
    EXPECT_TRUE(logs.contains("Card format is not support, please update API."));
}

TEST(TrackData, ChecksumFailures) {
    const CH3_TrackDataDecoder decoder;
    const auto all = packets();
    // Entries are found by name, so their order does not matter here. The plain 0x60 entry is left
    // out because it has no computed closing CRC to damage.
    for (const char* name :
         {"0x61 current protocol", "0x60 mode 0, every field", "0x65 TLV", "0x65 one-byte tags"}) {
        const auto it = std::find_if(all.begin(), all.end(),
                                     [&](const Packet& p) { return std::string(p.name) == name; });
        ASSERT_NE(it, all.end());
        Bytes outer = h(it->hexText);
        outer.back() ^= 0x01;  // outer CRC
        EXPECT_EQ((*decoder.decodeTrackDataPacketFormat(outer))["Error"], "CRCError") << name;
        // 0x61 has no encrypted block, so there is no inner CRC to test.
        if (outer[0] == 0x61) continue;
        Bytes inner = h(it->hexText);
        inner[8] ^= 0x01;  // a byte of the encrypted block: the block's own CRC fails
        const std::size_t crcAt = inner.size() - 1;
        // The outer CRC is computed again over all bytes but the last. Without this the outer
        // check would fail first and the inner one would never be reached.
        inner[crcAt] = CH3_getCRC8_CCITT(inner.data(), static_cast<std::int64_t>(crcAt));
        EXPECT_EQ((*decoder.decodeTrackDataPacketFormat(inner))["Error"], "CRCError") << name;
    }
}

TEST(TrackData, FixedKeyComesFromTheSettings) {
    // The packet must exist before the settings change, since it has to be encrypted under the
    // original key.
    const auto p = packets()[12];
    ASSERT_STREQ(p.name, "0x65 TLV");
    const auto saved = kespaChannelSettings();
    auto other = saved;
    other.trackDataKeyHex = "00112233445566778899AABBCCDDEEFF";
    setKespaChannelSettings(other);
    const auto r = CH3_TrackDataDecoder().decodeTrackDataPacketFormat(h(p.hexText));
    // The settings are shared by the whole process and ASSERT_TRUE leaves the test on failure, so
    // they are restored before the first check that follows the decode.
    setKespaChannelSettings(saved);
    ASSERT_TRUE(r);
    // The outer CRC covers the encrypted bytes and still matches, so this error comes from the
    // block's own CRC after decryption with the wrong key.
    EXPECT_EQ((*r)["Error"], "CRCError");  // the reader's key is needed to read the block
    EXPECT_EQ(CH3_TrackDataDecoder::getTempData2(CH3_TrackDataDecoder::getTempData3(h("0011223344556677"))),
              h("0011223344556677"));
    EXPECT_EQ(CH3_TrackDataDecoder::getTempData1("0011"), Bytes());
}

TEST(TrackData, OneByteTagSplitting) {
    vplatform::LogCapture logs;
    // Tag 04 claims 5 bytes, but its data starts at offset 8 of 9, so it is dropped and the tags
    // before it are kept. The log line below holds those two numbers, offset and length. Tag 03
    // has length 0 and still gives an empty entry.
    EXPECT_EQ(CH3_TrackDataDecoder::decodeTlv_FID65_CSwiper(h("0102AABB"
                                                              "0300"
                                                              "0405CC")),
              (Value{{"01", "AABB"}, {"03", ""}}));
    EXPECT_TRUE(logs.contains("GALog_65_1: 8_5"));
    // A tag at the very end with no length byte ends the splitting, and the values already read
    // are returned.
    EXPECT_EQ(CH3_TrackDataDecoder::decodeTlv_FID65_CSwiper(h("0101AA"
                                                              "05")),
              (Value{{"01", "AA"}}));
}

}  // namespace
