/*
 * Checks packet bytes against a CRC-8 and a length set by their first byte, then reads card fields
 * back from accepted packets. The emulator builds packets with correct CRCs, which the tests
 * damage, lengthen or cut short before the format check sees them. That check answers in two
 * places: the return value, a packet length or 1, and byte 0 of the buffer, which a rejection may
 * overwrite with 0xFD or 0xFE. Field tests call AcceptPacket first, since the getters report on
 * the packet it took last. Randomized tests use fixed seeds, so a failing round can be repeated.
 */
#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "kespa/channel/codec/ch3_crc.h"
#include "magreader/reader_check_format.h"
#include "magreader/reader_crc8.h"
#include "magreader/reader_fsk_controller.h"
#include "sim/magreader/mag_swipe_reader.h"

namespace draviton {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes ascii(const std::string& text) { return Bytes(text.begin(), text.end()); }

TEST(ReaderCrc8Test, CheckValuesAndTheChannelLayersTable) {
    EXPECT_EQ(Reader_getCRC8_CCITT(ascii("123456789")), 0xF4);
    EXPECT_EQ(Reader_getCRC8_CCITT(ascii("abc")), 0x5F);
    // No input leaves the CRC at its start value of 0; a negative length counts as no input too.
    EXPECT_EQ(Reader_getCRC8_CCITT(nullptr, 0), 0);
    EXPECT_EQ(Reader_getCRC8_CCITT(ascii("abc").data(), -1), 0);
    EXPECT_EQ(&Reader_CRC8_CCITT, &CH3_CRC8_CCITT) << "one table for both layers";

    // The one-step form, the table and an independent bit-by-bit CRC agree on arbitrary data.
    std::mt19937 random(3);
    for (int round = 0; round < 200; ++round) {
        // Sizes run from 0 to 299, so the empty input is covered as well.
        Bytes data(static_cast<std::size_t>(random() % 300));
        for (auto& b : data) b = static_cast<std::uint8_t>(random());
        std::uint8_t crc = 0;
        // The one-step form updates crc in place, so it has to start at 0 and take the bytes in
        // packet order to match the whole-buffer call.
        for (std::uint8_t b : data) Reader_CRC8_CCITT_Core(crc, b);
        ASSERT_EQ(crc, Reader_getCRC8_CCITT(data));
        ASSERT_EQ(crc, sim::magCrc8(data.data(), data.size()));
    }
}

// Only the format differs from the emulator's default card, so the PAN, expiry and KSN expected
// further down are that card's defaults.
sim::MagCard cardOf(std::uint8_t format) {
    sim::MagCard card;
    card.format = format;
    return card;
}

// The length is separate from the packet's size so that a case can claim fewer or more bytes than
// the buffer holds. Since every rejection returns 1, firstAfter is what tells a length error
// (0xFD), a CRC error (0xFE) and a status byte apart.
struct CheckCase {
    const char* name;
    Bytes packet;
    int length;  // bytes handed to the check
    int expected;
    std::uint8_t firstAfter;
};

// Works on its own copy, so one good packet can serve many cases. A CRC-8 catches any single
// flipped bit, so the outcome does not depend on the position chosen.
Bytes flipped(Bytes packet, std::size_t at, int bit) {
    packet[at] ^= static_cast<std::uint8_t>(1 << bit);
    return packet;
}

// The filler goes after the CRC byte, so the CRC still matches and only the surplus length is
// under test.
Bytes extended(Bytes packet, std::size_t extra) {
    packet.resize(packet.size() + extra, 0x5A);
    return packet;
}

TEST(ReaderCheckFormatTest, LengthsCrcAndStatusBytes) {
    const Bytes a08 = sim::magCardPacket(cardOf(0x08));
    const Bytes ksn = sim::magKsnPacket({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    // A packet may carry up to five surplus bytes: 173 bytes still yield 168, while 174 give 0xFD.
    // With six surplus bytes and a bad CRC the result is 0xFE, so the CRC is judged before the
    // surplus. Too few bytes give 0xFD. A status byte stands in a buffer of at most ten bytes;
    // with eleven it becomes 0xFD.
    const std::vector<CheckCase> cases = {
        {"format 0x08, 168 bytes", a08, 168, 168, 0x08},
        {"five trailing bytes", extended(a08, 5), 173, 168, 0x08},
        {"six trailing bytes", extended(a08, 6), 174, 1, 0xFD},
        {"one byte short", a08, 167, 1, 0xFD},
        {"bit flipped in byte 1", flipped(a08, 1, 0), 168, 1, 0xFE},
        {"bit flipped in byte 90", flipped(a08, 90, 5), 168, 1, 0xFE},
        {"bit flipped in byte 166", flipped(a08, 166, 7), 168, 1, 0xFE},
        {"CRC failure beats extra length", extended(flipped(a08, 20, 3), 6), 174, 1, 0xFE},
        {"format 0x06", sim::magCardPacket(cardOf(0x06)), 168, 168, 0x06},
        {"format 0x32", sim::magCardPacket(cardOf(0x32)), 168, 168, 0x32},
        {"format 0x36", sim::magCardPacket(cardOf(0x36)), 168, 168, 0x36},
        {"format 0x37", sim::magCardPacket(cardOf(0x37)), 168, 168, 0x37},
        {"format 0x38", sim::magCardPacket(cardOf(0x38)), 168, 168, 0x38},
        {"format 0x31", sim::magCardPacket(cardOf(0x31)), 176, 176, 0x31},
        {"format 0x31 read as 168", sim::magCardPacket(cardOf(0x31)), 168, 1, 0xFD},
        {"format 0x52", sim::magCardPacket(cardOf(0x52)), 170, 170, 0x52},
        {"format 0x45", sim::magCardPacket(cardOf(0x45)), 142, 142, 0x45},
        {"KSN packet", ksn, 13, 13, 0x02},
        {"KSN packet short", ksn, 12, 1, 0xFD},
        {"status 0xF0", {0xF0}, 1, 1, 0xF0},
        {"status 0xFA", {0xFA}, 1, 1, 0xFA},
        {"status 0xFF", {0xFF}, 1, 1, 0xFF},
        {"status 0xF0 with 9 more bytes", Bytes(10, 0xF0), 10, 1, 0xF0},
        {"status 0xF0 with 10 more bytes", Bytes(11, 0xF0), 11, 1, 0xFD},
        {"first byte 0x34",
         [&] {
             Bytes p = a08;
             // The CRC no longer matches either, yet 0xFD is expected: an unknown first byte is
             // settled before any CRC is compared.
             p[0] = 0x34;
             return p;
         }(),
         168, 1, 0xFD},
        {"empty, stale status byte", {0xF0}, 0, 1, 0xF0},
        {"empty, stale zero", {0x00}, 0, 1, 0xFD},
        {"length beyond the buffer", {0xF0, 0x00}, 500, 1, 0xF0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The check writes its marker into the buffer, so it gets a copy.
        Bytes buffer = c.packet;
        EXPECT_EQ(Reader_CheckFormat::CheckPackagePackageLength(buffer, c.length), c.expected);
        EXPECT_EQ(buffer[0], c.firstAfter);
    }
    // With no byte 0 to hold a marker, the return value is the only answer.
    Bytes none;
    EXPECT_EQ(Reader_CheckFormat::CheckPackagePackageLength(none, 0), 1);
}

TEST(ReaderCheckFormatTest, AnyByteStringEndsAsPacketStatusOrMarker) {
    std::mt19937 random(11);
    const std::uint8_t firsts[] = {0x02, 0x06, 0x08, 0x31, 0x32, 0x36, 0x37, 0x38, 0x45,
                                   0x52, 0xF0, 0xFA, 0xFF, 0xFD, 0xFE, 0x00, 0x34};
    for (int round = 0; round < 20000; ++round) {
        // Half the rounds stay below 16 bytes, around the ten-byte status limit and the 13-byte
        // KSN packet; the rest reach 199, past the longest format of 176.
        const std::size_t size = random() % 2 ? random() % 16 : random() % 200;
        Bytes buffer(size);
        for (auto& b : buffer) b = static_cast<std::uint8_t>(random());
        if (!buffer.empty() && random() % 2) buffer[0] = firsts[random() % std::size(firsts)];
        if (buffer.size() > 2 && random() % 3 == 0) {
            // A correct CRC where some format would expect it.
            const auto* format = Reader_findPacketFormat(buffer[0]);
            if (format && buffer.size() >= static_cast<std::size_t>(format->length)) {
                // A random last byte would match about once in 256 rounds, so without this the
                // accepting branch below would hardly run. The CRC sits in the format's last byte
                // and covers all those before it: for 168 bytes, index 167 over bytes 0 to 166.
                buffer[static_cast<std::size_t>(format->length - 1)] =
                    sim::magCrc8(buffer.data(), static_cast<std::size_t>(format->length - 1));
            }
        }
        const Bytes before = buffer;
        const int result =
            Reader_CheckFormat::CheckPackagePackageLength(buffer, static_cast<int>(buffer.size()));
        if (buffer.empty()) {
            ASSERT_EQ(result, 1);
            continue;
        }
        SCOPED_TRACE(round);
        // No format is one byte long, so 1 can only mean a status or a marker.
        if (result != 1) {
            const auto* format = Reader_findPacketFormat(buffer[0]);
            ASSERT_NE(format, nullptr);
            ASSERT_EQ(result, format->length);
            ASSERT_EQ(buffer, before) << "an accepted packet is left as it came";
            ASSERT_EQ(sim::magCrc8(buffer.data(), static_cast<std::size_t>(result - 1)),
                      buffer[static_cast<std::size_t>(result - 1)]);
            continue;
        }
        const std::uint8_t f = buffer[0];
        ASSERT_TRUE(f == 0xFD || f == 0xFE || f == 0xF0 || f == 0xFA || f == 0xFF) << int(f);
        if (f == 0xF0 || f == 0xFA || f == 0xFF) {
            ASSERT_LE(buffer.size(), 10u);
            // Status bytes must come from the input; the check itself writes only 0xFD or 0xFE.
            ASSERT_EQ(before[0], f);
        }
        ASSERT_TRUE(std::equal(buffer.begin() + 1, buffer.end(), before.begin() + 1))
            << "only byte 0 changes";
    }
}

TEST(ReaderFieldsTest, CardLayoutA) {
    sim::MagCard card = cardOf(0x36);
    card.name = "DOE/JOHN^MR";
    const Bytes packet = sim::magCardPacket(card);
    Reader_FskController job;
    ASSERT_EQ(job.AcceptPacket(packet), 168);
    EXPECT_EQ(job.GetFormatID(), "36");
    // Despite the getter's name, the first six digits are shown as well as the last four, with X
    // for those between.
    EXPECT_EQ(job.GetLast4DigitPan(), "412345XXXXXX6789");
    EXPECT_EQ(job.GetExpiryDate(), "2512");
    EXPECT_EQ(job.GetKSN(), "FFFF9876543210E00001");
    // The eleven characters given are padded with blanks to the fixed field width of 26.
    EXPECT_EQ(job.GetName(), "DOE/JOHN^MR               ");
    EXPECT_EQ(job.GetName().size(), 26u);
    EXPECT_EQ(job.GetTrack1Length(), 76);
    EXPECT_EQ(job.GetTrack2Length(), 37);
    EXPECT_EQ(job.GetTrack3Length(), 0);
    EXPECT_EQ(job.GetServiceCode(), "");
    const std::string tracks = job.GetEncTrack1();
    // Two hex digits per byte: 120 track bytes make 240 characters.
    ASSERT_EQ(tracks.size(), 240u);
    EXPECT_EQ(tracks.substr(0, 4), "0B30") << "the emulator's track pattern, uppercase hex";
}

TEST(ReaderFieldsTest, LayoutsByFirstByte) {
    struct Case {
        const char* name;
        sim::MagCard card;
        std::string format, pan, expiry, serviceCode;
        std::size_t trackHex;
    };
    // Starts from the default card and lets each case alter one field, so a differing result can
    // be traced to that field.
    auto with = [](std::uint8_t format, auto change) {
        sim::MagCard card = cardOf(format);
        change(card);
        return card;
    };
    // The mask keeps six leading and four trailing digits with at least two X between them. Ten
    // digits give 6 + 2 + 4 = 12 characters although none is hidden; nineteen give 6 + 9 + 4 = 19.
    // The first bytes 0x06 and 0x08 are reported as formats 36 and 38.
    const std::vector<Case> cases = {
        {"0x06 reads as 36", cardOf(0x06), "36", "412345XXXXXX6789", "2512", "", 240},
        {"0x08 reads as 38", cardOf(0x08), "38", "412345XXXXXX6789", "2512", "", 240},
        {"0x31 has 128 track bytes", cardOf(0x31), "31", "412345XXXXXX6789", "2512", "", 256},
        {"0x52 has a service code", with(0x52, [](auto& c) { c.serviceCode = "226"; }), "52",
         "412345XXXXXX6789", "2512", "226", 240},
        {"0x45 has no card fields", cardOf(0x45), "45", "", "", "", 256},
        {"ten PAN digits still mask to twelve", with(0x37, [](auto& c) { c.pan = "5432109876"; }), "37",
         "543210XX9876", "2512", "", 240},
        {"nineteen PAN digits", with(0x32, [](auto& c) { c.pan = "6011000990139424123"; }), "32",
         "601100XXXXXXXXX4123", "2512", "", 240},
        {"expiry pairs", with(0x38, [](auto& c) { c.expiry = "3007"; }), "38", "412345XXXXXX6789", "3007", "",
         240},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes packet = sim::magCardPacket(c.card);
        Reader_FskController job;
        ASSERT_EQ(job.AcceptPacket(packet), static_cast<int>(packet.size()));
        EXPECT_EQ(job.GetFormatID(), c.format);
        EXPECT_EQ(job.GetLast4DigitPan(), c.pan);
        EXPECT_EQ(job.GetExpiryDate(), c.expiry);
        EXPECT_EQ(job.GetServiceCode(), c.serviceCode);
        EXPECT_EQ(job.GetKSN(), "FFFF9876543210E00001");
        EXPECT_EQ(job.GetEncTrack1().size(), c.trackHex);
    }
}

TEST(ReaderFieldsTest, KsnPacketsAndOddCounts) {
    // One job takes all three packets, so the empty KSN expected second also shows that nothing
    // remains from the first.
    Reader_FskController job;
    ASSERT_EQ(
        job.AcceptPacket(sim::magKsnPacket({0xFF, 0xFF, 0x98, 0x76, 0x54, 0x32, 0x10, 0xE0, 0x00, 0x2A})),
        13);
    EXPECT_EQ(job.GetFormatID(), "2");
    EXPECT_EQ(job.GetKSN(), "FFFF9876543210E0002A");

    Bytes empty = sim::magKsnPacket({});
    ASSERT_EQ(job.AcceptPacket(empty), 13);
    EXPECT_EQ(job.GetKSN(), "");

    // A count beyond what the packet holds is cut at the packet's ten KSN bytes.
    Bytes large = sim::magKsnPacket({1, 2, 3, 4, 5, 6, 7, 8, 9, 10});
    large[1] = 0xFF;
    // Changing the count invalidates the CRC; unless it is recomputed over the first twelve bytes,
    // the packet would be rejected before its KSN could be read.
    large[12] = sim::magCrc8(large.data(), 12);
    ASSERT_EQ(job.AcceptPacket(large), 13);
    EXPECT_EQ(job.GetKSN(), "0102030405060708090A");
}

TEST(ReaderFieldsTest, NameBytesOutsidePrintableBecomeBlanks) {
    sim::MagCard card = cardOf(0x32);
    // The literal is split because a hex escape takes in every hex digit after it: \x01 directly
    // followed by B would read as \x01B. Bytes 0x01, 0x1F and 0x80 turn into blanks, while 0x7F is
    // kept.
    card.name = std::string(
        "A\x01"
        "B\x7F"
        "C\x80"
        "D\x1F"
        "E",
        9);
    Reader_FskController job;
    ASSERT_EQ(job.AcceptPacket(sim::magCardPacket(card)), 168);
    EXPECT_EQ(job.GetName().substr(0, 9), std::string("A B\x7F"
                                                      "C D E",
                                                      9));
}

TEST(ReaderFieldsTest, GettersOnArbitraryResultsStayInTheBuffer) {
    std::mt19937 random(5);
    for (int round = 0; round < 3000; ++round) {
        Bytes bytes(static_cast<std::size_t>(random() % 2100));
        // Random bytes seldom pass the length and CRC checks, so most rounds call the getters
        // after a rejection, when AcceptPacket returned 1.
        for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
        if (!bytes.empty())
            bytes[0] = static_cast<std::uint8_t>(std::array{0x02, 0x45, 0x31, 0x52, 0x36}[random() % 5]);
        Reader_FskController job;
        const int length = job.AcceptPacket(bytes);
        ASSERT_TRUE(length == 1 || length == 13 || length == 142 || length == 168 || length == 170 ||
                    length == 176);
        const std::size_t masked = job.GetLast4DigitPan().size();
        // A masked PAN is either absent or at least 6 + 2 + 4 characters long.
        ASSERT_TRUE(masked == 0 || masked >= 12);
        ASSERT_LE(job.GetKSN().size(), 20u);
        ASSERT_EQ(job.GetExpiryDate().size() % 4, 0u);
        // The longest track area is 128 bytes, which is 256 hex digits.
        ASSERT_LE(job.GetEncTrack1().size(), 256u);
    }
}

}  // namespace
}  // namespace draviton
