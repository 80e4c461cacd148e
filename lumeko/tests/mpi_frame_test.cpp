/*
 * Checks how command frames are built and how reply bytes are read back, mainly against
 * hand-written hex. MPICommandCreator lays out node address, control byte, length, payload and
 * check byte; MPIResponseData cuts a byte stream into frames and a frame into body and status
 * words. The bodies then feed the TLV lookups and state helpers of MPIUtil, and a last test covers
 * the XML parser. The node address comes from the shared OrvikManager, so the frame tests depend
 * on its state being reset around them.
 */
#include <gtest/gtest.h>

#include "lumeko/mpi_binary_util.h"
#include "lumeko/mpi_command_creator.h"
#include "lumeko/mpi_response_data.h"
#include "lumeko/mpi_util.h"
#include "lumeko/mpi_xml_parser_util.h"
#include "lumeko/orvik_manager.h"
#include "lumeko/tests/hex_text.h"

namespace draviton {
namespace {

using testing::hex;

// The target device lives in a process-wide singleton and becomes byte 0 of a command frame, so a
// test that changes it would alter later expected frames without the reset on both sides.
class MPIFrameTest : public ::testing::Test {
  protected:
    void SetUp() override { OrvikManager::sharedInstance()->resetForTesting(); }
    void TearDown() override { OrvikManager::sharedInstance()->resetForTesting(); }
};

TEST_F(MPIFrameTest, CommandFramesCarryLengthsAndCheckByte) {
    struct Case {
        const char* name;
        Bytes frame;
        const char* expected;
    };
    // The length byte counts what lies between it and the check byte. In the data case that is 4
    // header bytes, 1 count byte, 3 data bytes and 1 Le, so 09. Empty data drops the count byte
    // too, leaving 04, or 05 when Le follows.
    const Case cases[] = {
        {"type only", MPICommandCreator::commandWithType(0xD0010000), "010004D0010000D4"},
        {"P1 replaced", MPICommandCreator::commandWithTypeP1(0xD0600000, 0x0D), "010004D0600D00"},
        {"data and Le",
         MPICommandCreator::commandWithTypeP1P2DataFieldLe(0x00A40000, std::nullopt, std::nullopt,
                                                           hex("414243"), 0x10),
         "01000900A4000003414243 10"},
        {"empty data",
         MPICommandCreator::commandWithTypeP1P2DataField(0xD2010000, std::nullopt, std::nullopt, Bytes{}),
         "010004D2010000"},
        {"empty data with Le",
         MPICommandCreator::commandWithTypeP1P2DataFieldLe(0x00B00000, 0x01, 0x02, Bytes{}, 0x00),
         "01000500B0010200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string expectedText = c.expected;
        std::erase(expectedText, ' ');
        Bytes expected = hex(expectedText);
        // The first text spells out its own check byte, 01^04^D0^01 = D4, so one expected value
        // doesn't come from addLRC.
        if (std::string(c.name) != "type only") expected = MPICommandCreator::addLRC(expected);
        EXPECT_EQ(c.frame, expected);
        EXPECT_EQ(MPICommandCreator::calculateLRC(c.frame), 0) << "frame's bytes and check byte XOR to zero";
    }
    EXPECT_EQ(MPICommandCreator::calculateLRC({}), 0);
}

TEST_F(MPIFrameTest, ACommandTooLongForOneFrameIsRefusedRatherThanSentWithWrappedLengths) {
    // The most data that fits without Le: 4 header bytes, the count byte and 250 data bytes make
    // 255, the limit of a one-byte length. Address, control, length and check byte bring the frame
    // to 259.
    const Bytes fits(250, 0x41);
    const Bytes frame =
        MPICommandCreator::commandWithTypeP1P2DataField(0xD2010000, std::nullopt, std::nullopt, fits);
    EXPECT_EQ(frame[2], 255);
    EXPECT_EQ(frame.size(), 259u);
    // One byte more, or far more, gives no frame rather than one whose lengths wrapped.
    Bytes refused{0};
    // Le makes the length 256, which would wrap to 00. Refusal is an empty frame and not an
    // exception, so a caller has to test for empty before sending.
    EXPECT_NO_THROW(refused = MPICommandCreator::commandWithTypeP1P2DataFieldLe(0xD2010000, std::nullopt,
                                                                                std::nullopt, fits, 0));
    EXPECT_TRUE(refused.empty());
    EXPECT_NO_THROW(refused = MPICommandCreator::commandWithTypeP1P2DataField(0xD2010000, std::nullopt,
                                                                              std::nullopt, Bytes(300, 1)));
    EXPECT_TRUE(refused.empty());
}

TEST_F(MPIFrameTest, TheNodeAddressIsTheTargetDevice) {
    OrvikManager::sharedInstance()->setTargetDevice(2);
    const Bytes frame = MPICommandCreator::commandWithType(0xD0010000);
    EXPECT_EQ(frame[0], 0x02);
    // The check byte covers the address too: 02^04^D0^01 gives D7, where address 01 gives D4.
    EXPECT_EQ(frame.back(), 0xD7);
}

// A frame passes its check when its bytes, the check byte included, XOR to zero, and it is long enough to
// be a frame: node address, control byte, length and check byte.
TEST(MPIFrameCheck, CheckByteAndLengthDecide) {
    // Inputs under four bytes fail even when they cancel, as 5A^5A does. The last case passes
    // although its length byte is 03 and only one byte follows, so this check says nothing about
    // the declared length.
    const struct {
        const char* what;
        Bytes frame;
        bool valid;
    } cases[] = {
        {"a whole frame",
         hex("0100029000"
             "93"),
         true},
        {"a whole frame with a byte changed",
         hex("0100029001"
             "93"),
         false},
        {"a whole frame with its check byte changed",
         hex("0100029000"
             "92"),
         false},
        {"nothing", {}, false},
        {"one zero byte", hex("00"), false},
        {"two bytes that cancel", hex("5A5A"), false},
        {"three bytes that cancel", hex("010203"), false},
        {"four bytes that cancel", hex("01020300"), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(MPIResponseData::hasValidCheckByte(c.frame), c.valid);
    }
}

TEST_F(MPIFrameTest, ParsesAResponseFrame) {
    const auto response =
        MPIResponseData::parseResponse(hex("0100029000"
                                           "93"));
    EXPECT_TRUE(response->body().empty());
    EXPECT_EQ(response->sw1(), 0x90);
    EXPECT_EQ(response->sw2(), 0x00);
    EXPECT_EQ(response->sw(), "9000");
    EXPECT_TRUE(response->isSuccess());
    EXPECT_TRUE(response->isSolicitedResponse());
    EXPECT_EQ(response->lrc(), 0x93);
    EXPECT_TRUE(MPIResponseData::hasValidCheckByte(response->raw()));

    // Control byte 41 makes this frame both chained and unsolicited. Its payload then stays whole
    // in the body, with no status word taken from the end.
    const auto chained = MPIResponseData::parseResponse(MPICommandCreator::addLRC(hex("014103 48690A")));
    EXPECT_TRUE(chained->isChainResponse());
    EXPECT_TRUE(chained->isUnsolicitedResponse());
    EXPECT_EQ(chained->body(), hex("48690A"));
    EXPECT_FALSE(chained->sw1());
    EXPECT_FALSE(chained->isSuccess());

    const auto failed =
        MPIResponseData::parseResponse(hex("0100036A82 05"
                                           "EA"));
    EXPECT_EQ(failed->body(), hex("6A"));
    EXPECT_EQ(failed->sw(), "8205");
    EXPECT_FALSE(failed->isSuccess());

    // One payload byte can't hold a status pair, so the 90 stays in the body.
    const auto tooShort = MPIResponseData::parseResponse(hex("01000190 90"));
    EXPECT_EQ(tooShort->body(), hex("90"));
    EXPECT_FALSE(tooShort->isSuccess());

    EXPECT_EQ(MPIResponseData::simpleSuccessResponse()->sw(), "9000");
    EXPECT_TRUE(MPIResponseData::simpleSuccessResponse()->raw().empty());
}

// Frames are cut by their length bytes: 02 makes the first 3+2+1 = 6 bytes long, 05 makes the
// second 9.
TEST_F(MPIFrameTest, SplitterReturnsWholeFramesAndLeavesAnIncompleteTail) {
    const Bytes first = hex("010002900093");
    const Bytes second = hex("0100054801029000DD");
    Bytes both = first;
    both.insert(both.end(), second.begin(), second.end());
    std::size_t consumed = 0;
    EXPECT_EQ(MPIResponseData::splitResponse(both, &consumed), (std::vector<Bytes>{first, second}));
    EXPECT_EQ(consumed, both.size());

    // Every shorter piece of the second frame, from nothing to 8 bytes, must be held back.
    // consumed goes from 15 above to 6, so a reader can drop that many bytes and append new input
    // to the rest.
    for (std::size_t cut = 0; cut < second.size(); ++cut) {
        Bytes partial = first;
        partial.insert(partial.end(), second.begin(), second.begin() + static_cast<long>(cut));
        EXPECT_EQ(MPIResponseData::splitResponse(partial, &consumed), std::vector<Bytes>{first}) << cut;
        EXPECT_EQ(consumed, first.size());
    }
    EXPECT_TRUE(MPIResponseData::splitResponse({}).empty());
}

TEST_F(MPIFrameTest, LookupCountsTopLevelMatchesBeforeNestedOnes) {
    const auto tlv =
        MPITLVParser::decodeWithBytes(hex("DF0D0141"
                                          "E106DF0D0142C300"
                                          "E204DF0D0143"));
    // The index runs on across levels: A at the top is 0, B inside E1 is 1, C inside E2 is 2.
    // Starting from a single node limits the search to what it holds, so B comes first there.
    EXPECT_EQ(MPIUtil::tlvObjectFromArrayTagIndex(tlv, 0xDF0D, 0)->data(), "A");
    EXPECT_EQ(MPIUtil::tlvObjectFromArrayTagIndex(tlv, 0xDF0D, 1)->data(), "B");
    EXPECT_EQ(MPIUtil::tlvObjectFromArrayTagIndex(tlv, 0xDF0D, 2)->data(), "C");
    EXPECT_FALSE(MPIUtil::tlvObjectFromArrayTagIndex(tlv, 0xDF0D, 3));
    EXPECT_EQ(MPIUtil::tlvObjectFromTLVObjectTag(tlv[1], 0xDF0D)->data(), "B");
    EXPECT_FALSE(MPIUtil::tlvObjectFromArrayTag({}, 0xDF0D));
    EXPECT_EQ(MPIUtil::firstByteOfTag(tlv, 0xC3), 0);  // present but empty
}

TEST_F(MPIFrameTest, DeviceStateAndConfigurationHelpers) {
    // C3 carries the state in one byte: 01 is connected, decimal 10 to 12 rebooted, and a reply
    // without C3 is neither.
    const auto connected = MPIResponseData::parseResponse(hex("010005C3010190 00 00"));
    EXPECT_TRUE(MPIUtil::isDeviceConnected(*connected));
    for (std::uint8_t code : {10, 11, 12}) {
        const auto rebooted = MPIResponseData::parseResponse(Bytes{1, 0, 5, 0xC3, 1, code, 0x90, 0x00, 0});
        EXPECT_TRUE(MPIUtil::isDeviceRebooted(*rebooted)) << int(code);
        EXPECT_FALSE(MPIUtil::isDeviceConnected(*rebooted));
    }
    const auto none = MPIResponseData::parseResponse(hex("0100029000 00"));
    EXPECT_FALSE(MPIUtil::isDeviceConnected(*none));
    EXPECT_FALSE(MPIUtil::isDeviceRebooted(*none));

    const auto config =
        MPITLVParser::decodeWithBytes(hex("E11A"
                                          "ED08DF0D0141DF7F0131"
                                          "ED04DF0D0142"
                                          "ED08DF0D0143DF7F0133"));
    // The middle ED template has the name B in DF0D but no DF7F, so it adds no entry. A null node
    // gives an empty object.
    const auto versions = MPIUtil::configVersionsFromTLVObjectOfGetConfiguration(config[0]);
    EXPECT_EQ(versions, (vplatform::Value{{"A", "1"}, {"C", "3"}}));
    EXPECT_EQ(MPIUtil::configVersionsFromTLVObjectOfGetConfiguration(nullptr), vplatform::Value::object());
}

TEST(MPIXMLParserUtilTest, CollectsTheTrimmedChildrenOfTheResponse) {
    // err_code and err_str are left out of the result, and the serial loses its newline, spaces
    // and tab. One response still gives an array, holding one object; unclosed XML gives no value.
    const auto parsed = MPIXMLParserUtil::parseXMLString(
        "<response><err_code>0</err_code><err_str>ok</err_str><serial>\n  SN-1 \t</serial>"
        "<version>2.1</version></response>");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, vplatform::Value::array({{{"serial", "SN-1"}, {"version", "2.1"}}}));
    EXPECT_FALSE(MPIXMLParserUtil::parseXMLString("<response><serial>1</response>"));
}

}  // namespace
}  // namespace draviton
