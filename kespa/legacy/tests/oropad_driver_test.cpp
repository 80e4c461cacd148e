// The OroPad old-protocol driver against the emulated old OroPad reader over real links, under a
// virtual clock: the command table, payloads on the wire, bad input, the timer, the session cipher on
// BLE, amounts, printing, and the mended faults.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/legacy/emv_device3_wp_old_protocl_format_protocol.h"
#include "kespa/legacy/tests/oropad_test_support.h"
#include "platform/core/log.h"

namespace draviton::test {
namespace {

using vplatform::Bytes;
using vplatform::Value;

std::string oroPadHexOf(const Bytes& bytes) { return ch3_hex::encode(bytes); }

// ---- Command table and rules ---------------------------------------------------------------------------

TEST(OroPadCommandTableTest, LookupsTakeTheFirstNameOfAnIdInEntryOrder) {
    EXPECT_EQ(EmvDevice3_WPOldProtocl_FormatProtocol::rows().size(), 101u);
    EXPECT_EQ(EmvDevice3_WPOldProtocl_FormatProtocol::sharedInstance()->GetCmdSetDict().size(), 101u);
    const struct {
        std::uint8_t id;
        const char* name;
    } byId[] = {{0x66, "kCmdSet_StartUp_0x66"},
                {0x23, "kCmdSet_ClearDisplayMessage_23"},
                {0x91, "kCmdSet_KeyInjection_0x91"},
                {0x5C, "kCmdSet_EnableInputAmount_0x5C"},
                {0x08, "kCmdSet_GetDeviceInfo_0x08"},
                {0x90, "kCmdSet_KeyInjection_0x90"},
                {0xF1, "kCmdSet_Ack_0xF1"},
                {0x00, ""},
                {0xFF, ""}};
    for (const auto& c : byId) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EmvDevice3_WPOldProtocl_Driver::getCmdNameByCmdID(c.id), c.name);
    }
    EXPECT_EQ(EmvDevice3_WPOldProtocl_Driver::getCmdIdByCmdName("kCmdSet_testCommandFormat_0xXX"), 0x08);
    EXPECT_EQ(EmvDevice3_WPOldProtocl_Driver::getCmdIdByCmdName("kCmdSet_ClearDisplayMessage_23"), 0x23);
    EXPECT_EQ(EmvDevice3_WPOldProtocl_Driver::getCmdIdByCmdName("kCmdSet_CAPK_findCAPKLocation_0x66"), 0x66);
    EXPECT_FALSE(EmvDevice3_WPOldProtocl_Driver::getCmdIdByCmdName("kCmdSet_NoSuchCommand_0x01"));
}

TEST(OroPadAmountRulesTest, BatteryTextsAndTwelveDigitAmounts) {
    const struct {
        const char* volts;
        const char* percent;
    } battery[] = {{"3.402", "0"}, {"3.6", "5"}, {"3.7", "30"}, {"4.044", "95"}, {"4.1", "100"}, {"x", "0"}};
    for (const auto& c : battery) {
        SCOPED_TRACE(c.volts);
        EXPECT_EQ(EmvDevice3_WPOldProtocl_Driver::batteryVoltageToPercentage(c.volts), c.percent);
    }
    const struct {
        const char* amount;
        long code;
        const char* digits;
    } amounts[] = {{"12.34", 840, "000000001234"}, {"12,34", 840, "000000001234"},
                   {"1.5", 48, "000000001500"},    {"250", 392, "000000000250"},
                   {"0.005", 840, "000000000001"}, {"1.23456", 990, "000000012346"},
                   {"0", 840, "000000000000"}};
    for (const auto& c : amounts) {
        SCOPED_TRACE(c.amount);
        EXPECT_EQ(EmvDevice3_WPOldProtocl_Driver::appendLeadingZeroForSetAmountCurrencyCode(c.amount, c.code),
                  c.digits);
    }
    EXPECT_EQ(oroPadHexOf(EmvDevice3_WPOldProtocl_Driver::getCommandPart_CurrencyCode("048")), "0048");
    EXPECT_EQ(oroPadHexOf(EmvDevice3_WPOldProtocl_Driver::getCommandPart_CurrencyCode("840")), "0840");
}

// ---- The same round trip over every link ----------------------------------------------------------------

class OroPadRoundTripTest : public OroPadDriverFixture, public ::testing::WithParamInterface<OroPadLink> {};

TEST_P(OroPadRoundTripTest, PowerOnIccIsAcknowledgedAndAnswered) {
    connect(GetParam());
    reader->setPowerOnAnswer(h("0102030405060708090A"), h("3B0214AABBCC"));
    driver->powerOnIcc();
    ASSERT_TRUE(until([&] { return events->count("powerOnIcc") == 1; }, 5));
    const auto e = *events->first("powerOnIcc");
    EXPECT_TRUE(e.args["ok"].get<bool>());
    EXPECT_EQ(e.args["ksn"], "0102030405060708090A");
    EXPECT_EQ(e.args["atr"], "3B0214AABBCC");
    EXPECT_EQ(e.args["length"], 6);
    ASSERT_EQ(commandPayloads(0x26), std::vector<Bytes>{h("10")});
    // The driver acknowledged the answer with [ID, 00].
    ASSERT_TRUE(until([&] { return reader->countHeard(0xF1) == 1; }, 1));
    EXPECT_EQ(oroPadHexOf(reader->heardFrames().back().data), "2700");
    EXPECT_EQ(controllerState(), EmvDevice3_MainControllerState_Idle);
    runFor(12);  // answered: no resend, no time-out
    EXPECT_EQ(reader->countHeard(0x26), 1u);
    EXPECT_EQ(events->count("error"), 0u);
    if (GetParam() == OroPadLink::Classic) {
        // On classic Bluetooth every command but the start-up goes out byte-stuffed.
        const auto chunks = btReader->chunks();
        ASSERT_FALSE(chunks.empty());
        EXPECT_EQ(chunks.front().front(), 0xAA);
        EXPECT_EQ(chunks.front().back(), 0xBB);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryLink, OroPadRoundTripTest,
                         ::testing::Values(OroPadLink::Classic, OroPadLink::LowEnergy, OroPadLink::Audio),
                         [](const auto& param) {
                             switch (param.param) {
                                 case OroPadLink::Classic:
                                     return std::string("Classic");
                                 case OroPadLink::LowEnergy:
                                     return std::string("LowEnergy");
                                 default:
                                     return std::string("Audio");
                             }
                         });

}  // namespace
}  // namespace draviton::test
