// The OroSwipe old-protocol driver against the emulated reader on the simulated jack: its command
// table, the payloads it puts on the line, its timers, its decoder and the faults it mends. Frames
// are read back by the reader's own wire decoder (sim/kespa_audio), never by the SDK's.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "kespa/controller/engine/emv_device3_global_enum.h"
#include "kespa/legacy/emv_device3_emv_sw_old_protocl_format_protocol.h"
#include "kespa/legacy/tests/oroswipe_test_support.h"

namespace draviton {
namespace {

using test::h;
using vplatform::Bytes;
using vplatform::Value;

// A device-information answer of 56 bytes: tracks 1-3, hardware 1.2, boot 1.05, firmware 8.2 with the
// letter A, battery reading 0x3000, NFC, and the three KSNs and the unit identifier.
Bytes oroSwipeDeviceInfoAnswer() {
    Bytes info{0x00, 0x7B, 1, 2, 1, 5, 8, 2, 0, 0, 0x30, 0x00, 0x41, 0x10};
    for (int i = 0; i < 10; ++i) info.push_back(0x88);  // PIN KSN 888888... is rebuilt from the EMV KSN
    for (int i = 0; i < 10; ++i) info.push_back(0x22);
    for (int i = 0; i < 10; ++i) info.push_back(static_cast<std::uint8_t>(0x30 + i));
    for (int i = 0; i < 12; ++i) info.push_back(0x44);
    return info;
}

Bytes oroSwipeKsnAnswer() {
    Bytes ksn;
    for (int i = 0; i < 10; ++i) ksn.push_back(0x11);
    for (int i = 0; i < 10; ++i) ksn.push_back(0x22);
    for (int i = 0; i < 10; ++i) ksn.push_back(0x33);
    for (int i = 0; i < 12; ++i) ksn.push_back(0x44);
    return ksn;
}

std::string oroSwipeErrorText(const std::optional<test::OroSwipeEvent>& e) {
    return e ? e->args.value("message", std::string()) : std::string("(no error)");
}

// ---- Command table ---------------------------------------------------------------------------------------

TEST(OroSwipeCommandTableTest, SeventyThreeNamesEachEndingInItsId) {
    const auto protocol = EmvDevice3_EmvSwOldProtocl_FormatProtocol::sharedInstance();
    const Value table = protocol->GetCmdSetDict();
    EXPECT_EQ(table.size(), 73u);
    EXPECT_EQ(table, protocol->GetCmdSetDict());
    for (const auto& [name, id] : table.items()) {
        SCOPED_TRACE(name);
        const std::string suffix = name.substr(name.size() - 2);
        EXPECT_EQ(std::stoi(suffix, nullptr, 16), id.get<int>());
        EXPECT_EQ(name.rfind("kCmdSet_", 0), 0u);
    }
    struct Case {
        std::uint8_t id;
        const char* name;
    };
    const Case cases[] = {{0x23, "kCmdSet_ClearDisplayMessage_23"},
                          {0xF1, "kCmdSet_Ack_0xF1"},
                          {0x87, "kCmdSet_StartEMVResult_0x87"},
                          {0x01, ""},
                          {0x7C, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(EmvDevice3_EmvSwOldProtocl_Driver::getCmdNameByCmdID(c.id), c.name);
    }
    EXPECT_FALSE(EmvDevice3_EmvSwOldProtocl_Driver::getCmdIdByCmdName("kCmdSet_getKsn_0x2C"));
    EXPECT_EQ(EmvDevice3_EmvSwOldProtocl_Driver::getCmdIdByCmdName("kCmdSet_StartEmvWithOtherData_0x87"),
              0x87);
}

// ---- Rules
// ----------------------------------------------------------------------------------------------------

TEST(OroSwipeRulesTest, DelayTableByReceivedFrequency) {
    struct Case {
        double frequency;
        std::int32_t code;
        double seconds;
    };
    const Case cases[] = {{7350.9, 1000, 0}, {4000, 1000, 0.03}, {7350, 1001, 0.12}, {4000, 1002, 0.12},
                          {7350, 1003, 0},   {4000, 1004, 0.25}, {7350, 1006, 0.15}, {4000, 1007, 0.2},
                          {7350, 1008, 0},   {4000, 1008, 0},    {4000, 999, 0},     {7350, 1005, 0.03}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.frequency) + " " + std::to_string(c.code));
        EXPECT_DOUBLE_EQ(
            EmvDevice3_EmvSwOldProtocl_Driver::getDelayByReceivedFrequencyDelayCode(c.frequency, c.code),
            c.seconds);
    }
}

TEST(OroSwipeRulesTest, ReferralDropsOnlyWholePaddingBytesAtTheEnd) {
    struct Case {
        Bytes payload;
        const char* text;
    };
    const Case cases[] = {
        {{0x12, 0x0F, 0xF3}, "120FF3"},  // the FF across two bytes is data
        {{0x12, 0x34, 0xFF, 0xFF}, "1234"}, {{0xFF, 0x12}, "FF12"}, {{0xFF, 0xFF}, ""}, {{}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(EmvDevice3_EmvSwOldProtocl_Driver::referralTextOf(c.payload), c.text);
    }
}

TEST(OroSwipeRulesTest, Format61RecordsBatteryAndAmountDigits) {
    const Bytes covered{0x61, 0x00, 0x02, 0xAB, 0xCD};
    char check[3];
    std::snprintf(check, sizeof check, "%02X", CH3_GenericChannelController::CalculateCrc8(covered));
    const std::string good = std::string("FF610002ABCD") + check;
    std::string bad = good;
    bad.back() = bad.back() == '0' ? '1' : '0';
    EXPECT_EQ(EmvDevice3_EmvSwOldProtocl_Driver::validateFormat61(good), "ABCD");
    EXPECT_EQ(EmvDevice3_EmvSwOldProtocl_Driver::validateFormat61(bad), "Invalid FID 61 checksum");
    EXPECT_EQ(EmvDevice3_EmvSwOldProtocl_Driver::validateFormat61("9F02060000"), "9F02060000");
    EXPECT_EQ(EmvDevice3_EmvSwOldProtocl_Driver::validateFormat61("FF6100021"), "FF6100021");
    EXPECT_EQ(EmvDevice3_EmvSwOldProtocl_Driver::validateFormat61("FF610009ABCD00"),
              "Invalid FID 61 checksum");

    const std::pair<const char*, const char*> battery[] = {{"3.3", "0"},  {"3.442", "0"}, {"3.45", "1"},
                                                           {"3.7", "42"}, {"4.11", "99"}, {"4.2", "100"},
                                                           {"x", "0"}};
    for (const auto& [volts, percent] : battery) {
        SCOPED_TRACE(volts);
        EXPECT_EQ(EmvDevice3_EmvSwOldProtocl_Driver::batteryVoltageToPercentage(volts), percent);
    }
    const std::tuple<const char*, long, const char*> amounts[] = {{"12.5", 840, "000000001250"},
                                                                  {"1234", 392, "000000001234"},
                                                                  {"1.234", 48, "000000001234"},
                                                                  {"12,34", 978, "000000001234"},
                                                                  {"9999999999999", 392, "9999999999999"}};
    for (const auto& [amount, currency, digits] : amounts) {
        SCOPED_TRACE(amount);
        EXPECT_EQ(
            EmvDevice3_EmvSwOldProtocl_Driver::appendLeadingZeroForSetAmountCurrencyCode(amount, currency),
            digits);
    }
}

// ---- On the line
// ---------------------------------------------------------------------------------------------

class OroSwipeDriverTest : public test::OroSwipeDriverFixture {
  protected:
    // The data of the first `id` command the reader heard after `from` frames.
    std::optional<Bytes> heardData(std::uint8_t id, std::size_t from = 0) const {
        const auto frames = reader->heardFrames();
        for (std::size_t i = from; i < frames.size(); ++i)
            if (frames[i].id == id) return frames[i].data;
        return std::nullopt;
    }
    bool heard(std::uint8_t id, std::size_t from = 0) const { return heardData(id, from).has_value(); }
};

TEST_F(OroSwipeDriverTest, TakesOverTheChannelWithItsProjectAndTable) {
    driver->updateControllerDelegateSetting();
    EXPECT_EQ(channel->objBBProjectCode(), 4);
    EXPECT_EQ(channel->delegate().get(), static_cast<CH3_GenericChannelControllerDelegate*>(driver.get()));
}

TEST_F(OroSwipeDriverTest, DeviceInformationWithItsKsnsArrivesDecodedOnTheMainQueue) {
    reader->setDeviceInfo(oroSwipeDeviceInfoAnswer());
    driver->getDeviceInfo();
    ASSERT_TRUE(pumpUntil([&] { return events->count("deviceInfo") == 1; }));
    EXPECT_EQ(heardData(0x08), Bytes{0x10}) << "the volume byte of a device that is no newer phone";
    const Value info = events->first("deviceInfo")->args;
    EXPECT_EQ(info["hardwareVersion"], "1.2");
    EXPECT_EQ(info["bootloaderVersion"], "1.05");
    EXPECT_EQ(info["firmwareVersion"], "8.2A");
    EXPECT_EQ(info["batteryLevel"], "2.643");
    EXPECT_EQ(info["isSupportedNfc"], 1);
    EXPECT_EQ(info["emvKsn"], "30313233343536373839");
    EXPECT_EQ(info["pinKsn"], "30310188888888888888") << "the PIN KSN rebuilt from the EMV KSN";
    EXPECT_EQ(events->threads().front(), std::this_thread::get_id()) << "where the main queue runs";
    EXPECT_EQ(controllerState(), EmvDevice3_MainControllerState_Idle);
    pumpFor(0.5);
    EXPECT_EQ(reader->countHeard(0x2A), 0u) << "the KSNs came with the answer";
}

TEST_F(OroSwipeDriverTest, UnansweredKsnIsSentThreeTimesThenReportsNoResponse) {
    reader->setFault(0x2A, sim::OroSwipeOldReader::Fault::NoAnswer);
    driver->getKsn();
    ASSERT_TRUE(pumpUntil([&] { return events->count("error") > 0; }, 30));
    EXPECT_EQ(reader->countHeard(0x2A), 3u);
    const auto error = events->first("error");
    EXPECT_EQ(error->args["type"], 59);
    EXPECT_EQ(oroSwipeErrorText(error), "EmvDevice3_GlobalEnum_ErrorType_CommError - DeviceNoRespond");
    EXPECT_EQ(controllerState(), EmvDevice3_MainControllerState_Idle);
    pumpFor(3);
    EXPECT_EQ(reader->countHeard(0x2A), 3u) << "nothing more after the time-out";
    EXPECT_EQ(events->count("error"), 1u);
}

TEST_F(OroSwipeDriverTest, AnsweredKsnIsDeliveredOnceWithoutResend) {
    reader->setKsn(oroSwipeKsnAnswer());
    driver->getKsn();
    ASSERT_TRUE(pumpUntil([&] { return events->count("ksn") == 1; }));
    EXPECT_EQ(events->first("ksn")->args["trackKsn"], "22222222222222222222");
    pumpFor(2);
    EXPECT_EQ(reader->countHeard(0x2A), 1u);
    EXPECT_EQ(events->count("error"), 0u);
}

}  // namespace
}  // namespace draviton
