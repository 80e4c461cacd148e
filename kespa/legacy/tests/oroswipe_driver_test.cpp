// The OroSwipe old-protocol driver against the emulated reader on the simulated jack: its command
// table, the payloads it puts on the line, its timers, its decoder and the faults it mends. Frames
// are read back by the reader's own wire decoder (sim/kespa_audio), never by the SDK's.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "kespa/controller/model/emv_device3_global_enum.h"
#include "kespa/controller/model/emv_device3_keys.h"
#include "kespa/legacy/oroswipe_format_protocol.h"
#include "kespa/legacy/tests/oroswipe_test_support.h"
#include "platform/runtime/tests/real_time_wait.h"

namespace draviton {
namespace {

using test::h;
using vplatform::Bytes;
using vplatform::Value;

// A device-information answer of 56 bytes: tracks 1-3, hardware 1.2, boot 1.05, firmware 8.2 with the
// letter A, battery reading 0x3000, NFC, and the three KSNs and the unit identifier.
Bytes oroSwipeDeviceInfoAnswer() {
    // The 14 leading bytes plus blocks of 10, 10, 10 and 12 make the 56. Hardware is the pair 1,
    // 2, boot the pair 1, 5 and firmware the pair 8, 2, whose letter 0x41 stands apart, after the
    // battery bytes.
    Bytes info{0x00, 0x7B, 1, 2, 1, 5, 8, 2, 0, 0, 0x30, 0x00, 0x41, 0x10};
    for (int i = 0; i < 10; ++i) info.push_back(0x88);  // PIN KSN 888888... is rebuilt from the EMV KSN
    for (int i = 0; i < 10; ++i) info.push_back(0x22);
    // The EMV KSN counts up from 0x30 to 0x39, so a shifted or shortened read would show in the
    // text "30313233343536373839".
    for (int i = 0; i < 10; ++i) info.push_back(static_cast<std::uint8_t>(0x30 + i));
    for (int i = 0; i < 12; ++i) info.push_back(0x44);
    return info;
}

// Blocks of 10, 10, 10 and 12 bytes, 42 in all. Each block has its own fill byte, so the text of a
// KSN tells which block it was read from.
Bytes oroSwipeKsnAnswer() {
    Bytes ksn;
    for (int i = 0; i < 10; ++i) ksn.push_back(0x11);
    for (int i = 0; i < 10; ++i) ksn.push_back(0x22);
    for (int i = 0; i < 10; ++i) ksn.push_back(0x33);
    for (int i = 0; i < 12; ++i) ksn.push_back(0x44);
    return ksn;
}

// Gives a readable text when there was no error, so a failed comparison prints that instead of
// reading an empty optional.
std::string oroSwipeErrorText(const std::optional<test::OroSwipeEvent>& e) {
    return e ? e->args.value("message", std::string()) : std::string("(no error)");
}

// ---- Command table ---------------------------------------------------------------------------------------

TEST(OroSwipeCommandTableTest, SeventyThreeNamesEachEndingInItsId) {
    const auto protocol = EmvDevice3_EmvSwOldProtocl_FormatProtocol::sharedInstance();
    const Value table = protocol->GetCmdSetDict();
    EXPECT_EQ(table.size(), 73u);
    // A second call must give an equal table.
    EXPECT_EQ(table, protocol->GetCmdSetDict());
    for (const auto& [name, id] : table.items()) {
        SCOPED_TRACE(name);
        // The last two characters are the hex ID in both spellings: "..._23" gives 0x23 and
        // "..._0xF1" gives 0xF1.
        const std::string suffix = name.substr(name.size() - 2);
        EXPECT_EQ(std::stoi(suffix, nullptr, 16), id.get<int>());
        // Searching backwards from position 0 can match only at the start, so this is a test for
        // the prefix.
        EXPECT_EQ(name.rfind("kCmdSet_", 0), 0u);
    }
    struct Case {
        std::uint8_t id;
        const char* name;
    };
    // 0x87 has two names: the look-up by ID gives the one of the result, while the name of the
    // start still leads to 0x87 below. IDs outside the table, such as 0x01 and 0x7C, give an empty
    // name.
    const Case cases[] = {{0x23, "kCmdSet_ClearDisplayMessage_23"},
                          {0xF1, "kCmdSet_Ack_0xF1"},
                          {0x87, "kCmdSet_StartEMVResult_0x87"},
                          {0x01, ""},
                          {0x7C, ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(EmvDevice3_EmvSwOldProtocl_MainController::getCmdNameByCmdID(c.id), c.name);
    }
    // The ID is not read off the end of the name: a name that is not in the table yields nothing,
    // although its ending is a valid hex number.
    EXPECT_FALSE(EmvDevice3_EmvSwOldProtocl_MainController::getCmdIdByCmdName("kCmdSet_getKsn_0x2C"));
    EXPECT_EQ(
        EmvDevice3_EmvSwOldProtocl_MainController::getCmdIdByCmdName("kCmdSet_StartEmvWithOtherData_0x87"),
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
    // Code 1000 depends on the frequency: 0 s at 7350.9 and 0.03 s at 4000. Code 1008 gives 0 at
    // both frequencies, and so does 999, which lies below the other codes. The value 7350.9 shows
    // that a fraction in the measured frequency does not upset the choice.
    const Case cases[] = {{7350.9, 1000, 0}, {4000, 1000, 0.03}, {7350, 1001, 0.12}, {4000, 1002, 0.12},
                          {7350, 1003, 0},   {4000, 1004, 0.25}, {7350, 1006, 0.15}, {4000, 1007, 0.2},
                          {7350, 1008, 0},   {4000, 1008, 0},    {4000, 999, 0},     {7350, 1005, 0.03}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.frequency) + " " + std::to_string(c.code));
        EXPECT_DOUBLE_EQ(EmvDevice3_EmvSwOldProtocl_MainController::getDelayByReceivedFrequencyDelayCode(
                             c.frequency, c.code),
                         c.seconds);
    }
}

// Padding is cut byte by byte from the end, not by searching the hex text. 12 34 FF FF becomes
// "1234", a leading FF stays, and a payload of nothing but FF ends as an empty text, the same as
// an empty payload.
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
        EXPECT_EQ(EmvDevice3_EmvSwOldProtocl_MainController::referralTextOf(c.payload), c.text);
    }
}

TEST(OroSwipeRulesTest, Format61RecordsBatteryAndAmountDigits) {
    // The check byte covers the bytes from 0x61 on, without the FF in front: ID, two length bytes
    // and two data bytes.
    const Bytes covered{0x61, 0x00, 0x02, 0xAB, 0xCD};
    // Room for two hex digits and the terminating zero.
    char check[3];
    std::snprintf(check, sizeof check, "%02X", CH3_GenericChannelController::CalculateCrc8(covered));
    const std::string good = std::string("FF610002ABCD") + check;
    // The last digit is swapped for another valid hex digit, so the record keeps its form and
    // fails on the checksum alone.
    std::string bad = good;
    bad.back() = bad.back() == '0' ? '1' : '0';
    EXPECT_EQ(EmvDevice3_EmvSwOldProtocl_MainController::validateFormat61(good), "ABCD");
    EXPECT_EQ(EmvDevice3_EmvSwOldProtocl_MainController::validateFormat61(bad), "Invalid FID 61 checksum");
    // Text that is no format 61 record comes back unchanged, and so does one of nine characters,
    // too short to be complete. The last record claims 9 data bytes but carries far fewer, and is
    // reported as a checksum failure.
    EXPECT_EQ(EmvDevice3_EmvSwOldProtocl_MainController::validateFormat61("9F02060000"), "9F02060000");
    EXPECT_EQ(EmvDevice3_EmvSwOldProtocl_MainController::validateFormat61("FF6100021"), "FF6100021");
    EXPECT_EQ(EmvDevice3_EmvSwOldProtocl_MainController::validateFormat61("FF610009ABCD00"),
              "Invalid FID 61 checksum");

    // The values sit around the ends of the scale: 3.442 V is still 0 while 3.45 V is 1, and 4.11
    // V is 99 while 4.2 V is 100. Text that is no number counts as 0.
    const std::pair<const char*, const char*> battery[] = {{"3.3", "0"},  {"3.442", "0"}, {"3.45", "1"},
                                                           {"3.7", "42"}, {"4.11", "99"}, {"4.2", "100"},
                                                           {"x", "0"}};
    for (const auto& [volts, percent] : battery) {
        SCOPED_TRACE(volts);
        EXPECT_EQ(EmvDevice3_EmvSwOldProtocl_MainController::batteryVoltageToPercentage(volts), percent);
    }
    // The currency fixes the number of decimals: "12.5" with 840 is filled to two, giving 1250,
    // while 392 takes none and 48 takes three. A comma works like a point. The digits are then
    // padded to twelve, and a longer amount is kept whole, not cut.
    const std::tuple<const char*, long, const char*> amounts[] = {{"12.5", 840, "000000001250"},
                                                                  {"1234", 392, "000000001234"},
                                                                  {"1.234", 48, "000000001234"},
                                                                  {"12,34", 978, "000000001234"},
                                                                  {"9999999999999", 392, "9999999999999"}};
    for (const auto& [amount, currency, digits] : amounts) {
        SCOPED_TRACE(amount);
        EXPECT_EQ(EmvDevice3_EmvSwOldProtocl_MainController::appendLeadingZeroForSetAmountCurrencyCode(
                      amount, currency),
                  digits);
    }
}

// ---- On the line
// ---------------------------------------------------------------------------------------------

class OroSwipeDriverTest : public test::OroSwipeDriverFixture {
  protected:
    // The data of the first `id` command the reader heard after `from` frames.
    std::optional<Bytes> heardData(std::uint8_t id, std::size_t from = 0) const {
        // One snapshot is searched from index `from`, normally a frame count noted earlier, so
        // older frames with the same ID are passed over. No value means not heard, which differs
        // from a command heard with empty data.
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
    // The cast gives the address of the driver's delegate base, which is what the channel holds
    // and need not equal the address of the driver object.
    EXPECT_EQ(channel->delegate().get(), static_cast<CH3_GenericChannelControllerDelegate*>(driver.get()));
}

TEST_F(OroSwipeDriverTest, DeviceInformationWithItsKsnsArrivesDecodedOnTheMainQueue) {
    reader->setDeviceInfo(oroSwipeDeviceInfoAnswer());
    driver->getDeviceInfo();
    ASSERT_TRUE(pumpUntil([&] { return events->count("deviceInfo") == 1; }));
    // The request carries one byte of data.
    EXPECT_EQ(heardData(0x08), Bytes{0x10}) << "the volume byte of a device that is no newer phone";
    const Value info = events->first("deviceInfo")->args;
    EXPECT_EQ(info["hardwareVersion"], "1.2");
    EXPECT_EQ(info["bootloaderVersion"], "1.05");
    EXPECT_EQ(info["firmwareVersion"], "8.2A");
    EXPECT_EQ(info["batteryLevel"], "2.643");
    EXPECT_EQ(info["isSupportedNfc"], 1);
    EXPECT_EQ(info["emvKsn"], "30313233343536373839");
    // Made of the first two bytes of the EMV KSN, 30 31, then 01, then seven bytes 88 from the PIN
    // KSN block: ten bytes again.
    EXPECT_EQ(info["pinKsn"], "30310188888888888888") << "the PIN KSN rebuilt from the EMV KSN";
    EXPECT_EQ(events->threads().front(), std::this_thread::get_id()) << "where the main queue runs";
    EXPECT_EQ(controllerState(), EmvDevice3_MainControllerState_Idle);
    // Leaves time for a separate KSN request, ID 0x2A, which must not follow.
    pumpFor(0.5);
    EXPECT_EQ(reader->countHeard(0x2A), 0u) << "the KSNs came with the answer";
}

TEST_F(OroSwipeDriverTest, UnansweredKsnIsSentThreeTimesThenReportsNoResponse) {
    // The reader hears the command but stays silent, so the driver's own timer has to end the
    // wait.
    reader->setFault(0x2A, sim::OroSwipeOldReader::Fault::NoAnswer);
    driver->getKsn();
    ASSERT_TRUE(pumpUntil([&] { return events->count("error") > 0; }, 30));
    // The first send and two resends.
    EXPECT_EQ(reader->countHeard(0x2A), 3u);
    const auto error = events->first("error");
    EXPECT_EQ(error->args["type"], 59);
    EXPECT_EQ(oroSwipeErrorText(error), "EmvDevice3_GlobalEnum_ErrorType_CommError - DeviceNoRespond");
    EXPECT_EQ(controllerState(), EmvDevice3_MainControllerState_Idle);
    // Three more virtual seconds would let a timer left running send a fourth time or report a
    // second error.
    pumpFor(3);
    EXPECT_EQ(reader->countHeard(0x2A), 3u) << "nothing more after the time-out";
    EXPECT_EQ(events->count("error"), 1u);
}

// A command reset after its send was posted to "sendAndDecodeThread" and before that thread ran the
// send's stage goes out neither as a first send nor as a resend: the stage finds no command in flight.
TEST_F(OroSwipeDriverTest, ACommandResetBeforeItsSendStageRanIsNotSent) {
    struct Case {
        const char* name;
        bool resend;
    };
    for (const Case c : {Case{"first send", false}, Case{"resend", true}}) {
        SCOPED_TRACE(c.name);
        reader->setFault(0x2A, sim::OroSwipeOldReader::Fault::NoAnswer);
        // A resend needs a first send on the line, so that one is let through before the thread is
        // blocked; `before` is taken afterwards and already includes it.
        if (c.resend) {
            driver->getKsn();
            ASSERT_TRUE(pumpUntil([&] { return reader->countHeard(0x2A) == 1; }, 2));
        }
        const std::size_t before = reader->heardFrames().size();
        // The thread is kept busy, so that the stage waits behind this until the reset is done.
        std::promise<void> entered;
        std::promise<void> release;
        // The blocker is posted ahead of the send's stage and so holds it back. The shared future
        // makes the closure copyable, and `entered` is captured by reference, so it must live
        // until the blocker has run.
        channel->sendAndDecodeThread()->post([&entered, released = release.get_future().share()] {
            entered.set_value();
            released.wait();
        });
        // From here on the thread is certain to be inside the blocker.
        entered.get_future().wait();
        if (c.resend) {
            // The command's wait ends on "timerThread", which posts the resend's stage.
            const auto limit = clock->now() + std::chrono::seconds(5);
            // Timers are fired one at a time, up to five virtual seconds ahead. After each, the
            // test waits up to 200 ms of real time, because the resend is counted on another
            // thread.
            while (driver->resentCmdCount() == 0 && clock->fireNextDue(limit))
                vplatform::testing::realTimeWaitUntil([&] { return driver->resentCmdCount() > 0; },
                                                      std::chrono::milliseconds(200));
            // The resend has been counted, but its stage still waits behind the blocker.
            ASSERT_EQ(driver->resentCmdCount(), 1);
        } else {
            // Posts the stage of the first send behind the blocker.
            driver->getKsn();
        }
        // The reset must come before the release; the other way round the stage could still find
        // its command and send it.
        driver->ResetTimerAndResetTempData();
        release.set_value();
        pumpFor(2);
        EXPECT_EQ(reader->heardFrames().size(), before);
        // Puts the reader and the driver back to rest, so that the second case does not inherit
        // the state of the first.
        reader->setFault(0x2A, sim::OroSwipeOldReader::Fault::None);
        driver->ResetTimerAndResetTempData();
        settle();
    }
    EXPECT_EQ(events->count("error"), 0u);
}

TEST_F(OroSwipeDriverTest, AnsweredKsnIsDeliveredOnceWithoutResend) {
    reader->setKsn(oroSwipeKsnAnswer());
    driver->getKsn();
    ASSERT_TRUE(pumpUntil([&] { return events->count("ksn") == 1; }));
    // The second block of the answer, ten bytes of 0x22, is the track KSN.
    EXPECT_EQ(events->first("ksn")->args["trackKsn"], "22222222222222222222");
    // Long enough for a resend to show if the answer had not stopped the command's timer.
    pumpFor(2);
    EXPECT_EQ(reader->countHeard(0x2A), 1u);
    EXPECT_EQ(events->count("error"), 0u);
}

TEST_F(OroSwipeDriverTest, EveryCommandPutsItsExactPayloadOnTheLine) {
    struct Case {
        const char* name;
        std::uint8_t id;
        std::function<void()> send;
        Bytes data;
    };
    // Card check: 10003C0000 is 10, then the default time-out 0x003C = 60, then two zero lengths.
    // PIN encryption: after the 10 comes 0x10 = 16, the number of PAN digits, the PAN filled with
    // zeros to ten bytes, 04 for the four PIN digits, and the PIN filled to six bytes. Terminal
    // time turns each pair of decimal digits into one byte, so 23 becomes 0x17 and 30 becomes
    // 0x1E.
    const std::vector<Case> cases{
        {"card check with nothing given", 0x7A, [&] { driver->checkCard(Value::object()); }, h("10003C0000")},
        {"card check time-out 0", 0x7A,
         [&] {
             // A given 0 goes out as 0000; it does not fall back to the default of 60.
             driver->checkCard(Value{{"checkCardTimeout", 0}});
         },
         h("1000000000")},
        {"card check time-out 65535", 0x7A,
         [&] {
             // The largest time-out that fits the two bytes; the next value, 65536, is refused in
             // the test of bad input.
             driver->checkCard(Value{{"checkCardTimeout", 65535}});
         },
         h("10FFFF0000")},
        {"card check with order and random number", 0x7A,
         [&] {
             // Each text is preceded by its length in bytes: 02 AB12 for the order and 01 01 for
             // the random number.
             driver->checkCard(Value{{"orderID", "AB12"}, {"randomNumber", "01"}});
         },
         h("10003C02AB120101")},
        {"EMV start with data, time only", 0x87,
         [&] {
             // Only the time is given; the remaining bytes come from the driver's defaults, among
             // them the two-byte values 30, 60, 10, 15 and 10.
             driver->startEmvWithData(Value{{"terminalTime", "230115093000"}});
         },
         h("1000"
           "17010F091E00"
           "00"
           "01"
           "001E003C000A000F000A"
           "00"
           "00")},
        {"forced online EMV start", 0x86, [&] { driver->startEmv(37); }, h("1001")},
        {"PIN encryption", 0x40, [&] { driver->encryptPinPan("1234", "4761739001010119"); },
         h("10"
           "10"
           "47617390010101190000"
           "04"
           "123400000000")},
        {"APDU", 0x78, [&] { driver->sendApduApduLength("00A4040000", 5); }, h("000500A4040000")},
        {"APDU with padding", 0x78, [&] { driver->sendApduWithPkcs7Padding("00A4"); }, h("000000A4")},
        {"Tarmu exchange", 0x76, [&] { driver->tarmuExchangeApdu("00A4040000"); },
         h("101BFF0000000500A4040000")},
        {"terminal time", 0x80, [&] { driver->sendTerminalTime("230115093000"); }, h("17010F091E00")},
        {"no server", 0x0C, [&] { driver->sendServerConnectivity(false); }, h("01")},
        {"PIN digits", 0x0A, [&] { driver->sendPinEntryResult("1234"); }, h("01020304")},
        {"amount cancelled", 0x04, [&] { driver->cancelSetAmount(); }, h("F4")},
        {"card data", 0x2C, [&] { driver->getEmvCardData(); }, h("10")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With no answer coming, the command stays in flight and nothing but its own frame is
        // examined.
        reader->setFault(c.id, sim::OroSwipeOldReader::Fault::NoAnswer);
        // Several cases share an ID, four of them 0x7A, so the search must start behind the frames
        // of the earlier cases.
        const std::size_t before = reader->heardFrames().size();
        c.send();
        ASSERT_TRUE(pumpUntil([&] { return heard(c.id, before); }, 2));
        EXPECT_EQ(heardData(c.id, before), c.data);
        reader->setFault(c.id, sim::OroSwipeOldReader::Fault::None);
        // Ends the unanswered command, so that no resend or time-out of it reaches the next case.
        driver->ResetTimerAndResetTempData();
        settle();
    }
    EXPECT_EQ(events->count("error"), 0u);
}

TEST_F(OroSwipeDriverTest, APresetAmountAnswersTheReadersRequestItself) {
    // The amount is accepted and stored here; no command goes out for it yet.
    ASSERT_TRUE(
        driver->setAmount(Value{{"amount", "12.34"}, {"currencyCode", "840"}, {"transactionType", 102}}));
    pumpFor(0.5);
    EXPECT_FALSE(heard(0x04)) << "kept until the reader asks";
    reader->setFault(0x04, sim::OroSwipeOldReader::Fault::NoAnswer);
    driver->startEmv(36);
    ASSERT_TRUE(pumpUntil([&] { return heard(0x04); }, 3));
    // Fifteen bytes: the amount as twelve digits, a second amount of zero because none was given,
    // the currency 840 filled to four digits, and 04 for the transaction type 102.
    EXPECT_EQ(heardData(0x04), h("000000001234"
                                 "000000000000"
                                 "0840"
                                 "04"));
    EXPECT_EQ(events->count("requestSetAmount"), 0u) << "the app is not asked again";
}

TEST_F(OroSwipeDriverTest, BadInputIsRefusedWithItsErrorAndNothingSent) {
    struct Case {
        const char* name;
        std::function<void()> send;
        std::int32_t type;
        std::string message;
    };
    // The limits are crossed by the least possible: 65536 is one above the largest time-out, and
    // 255 * 480 + 2 = 122402 hex digits are one byte more than 255 blocks of 480 digits. Index 0
    // is already beyond the list because no application list has been received.
    const std::vector<Case> cases{
        {"a name outside the table",
         [&] { EXPECT_FALSE(driver->isPassedCheckingBeforeSendCommand("kCmdSet_X_0x99")); }, 59,
         "EmvDevice3_GlobalEnum_ErrorType_CommError: Err_URCID_1"},
        {"card time-out out of range",
         [&] {
             driver->checkCard(Value{{"checkCardTimeout", 65536}});
         },
         52, "EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InputValueOutOfRange: timeout is out of range."},
        {"both hex texts odd: the first is reported",
         [&] {
             driver->checkCard(Value{{"randomNumber", "123"}, {"orderID", "1"}});
         },
         50, "EmvDevice3_GlobalEnum_ErrorType_InvalidInput: Invalid hex format 1"},
        {"terminal time too short",
         [&] {
             // Ten digits, where the accepted form above has twelve.
             driver->startEmvWithData(Value{{"terminalTime", "2301150930"}});
         },
         50, "EmvDevice3_GlobalEnum_ErrorType_InvalidInput: Invalid terminalTime"},
        {"APDU of odd length", [&] { driver->sendApduApduLength("00A", 2); }, 53,
         "EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat: Invalid APDU length."},
        {"application index beyond the list", [&] { driver->selectApplication(0); }, 52,
         "EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InputValueOutOfRange"},
        {"data too long", [&] { driver->encryptData(std::string(255 * 480 + 2, 'A')); }, 53,
         "EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat: Data is too long."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events->clear();
        // Taken before the call, so that a single frame sent in spite of the error would change
        // the count.
        const std::size_t before = reader->heardFrames().size();
        c.send();
        ASSERT_TRUE(pumpUntil([&] { return events->count("error") > 0; }, 1));
        // The error may arrive before a wrongly sent frame would; this leaves time for such a
        // frame to be heard.
        pumpFor(0.3);
        const auto error = events->first("error");
        EXPECT_EQ(error->args["type"], c.type);
        EXPECT_EQ(oroSwipeErrorText(error), c.message);
        EXPECT_EQ(reader->heardFrames().size(), before) << "nothing goes out";
    }
    // A refused command must not stay registered as the one in flight. The state is looked at
    // through read(), which passes it to the callback.
    EXPECT_EQ(driver->read([](const auto& r) { return r.currCmdName; }), "");
}

// ---- The decoder
// ---------------------------------------------------------------------------------------------

TEST_F(OroSwipeDriverTest, AnUnknownIdIsNotAcknowledgedAndReturnsTheSdkToTheCurrentProtocol) {
    // Puts the controller into the OroSwipe0 format with a matching product ID; the return to the
    // other format at the end is measured against this.
    controller->switchAPITo_OroSwipe0();
    controller->cmdTempData()->setCurrDeviceInfoDictionaryWithKeyData(
        emv3_key::kEmvDevice3_currDeviceInfoDictionary_deviceProductID, "ProductID_OldFW_OroSwipe");
    ASSERT_EQ(controller->getApiCoreFormat(), EmvDevice3_ApiCoreFormat_OroSwipe0);
    driver->setDelegate(events);  // the recorder listens in the controller's place
    reader->setFault(0x2A, sim::OroSwipeOldReader::Fault::UnknownId);
    driver->getKsn();
    ASSERT_TRUE(pumpUntil([&] { return events->count("error") > 0; }, 3));
    const auto error = events->first("error");
    EXPECT_EQ(error->args["type"], 60);
    EXPECT_EQ(oroSwipeErrorText(error),
              "EmvDevice3_GlobalEnum_ErrorType_CommandNotAvailable - API do not recognize this command "
              "(OroSwipe0)");
    pumpFor(0.5);
    // An acknowledgement, ID 0xF1, carries the acknowledged ID as its first data byte, so this
    // looks for one that names 0x7C. The data is read only after the ID has matched.
    for (const auto& f : reader->heardFrames()) EXPECT_FALSE(f.id == 0xF1 && f.data.at(0) == 0x7C);
    EXPECT_EQ(controller->getApiCoreFormat(), EmvDevice3_ApiCoreFormat_EmvDevice);
}

TEST_F(OroSwipeDriverTest, NumberedBlocksOneOneTwoReassembleOnce) {
    // The reader is kept from answering by itself, because the test speaks the blocks.
    reader->setFault(0x2C, sim::OroSwipeOldReader::Fault::NoAnswer);
    driver->getEmvCardData();
    ASSERT_TRUE(pumpUntil([&] { return heard(0x2C); }, 2));
    // Counts acknowledgements of 0x2D, whose data is that ID followed by 00.
    const auto acks = [&] {
        std::size_t n = 0;
        for (const auto& f : reader->heardFrames()) n += f.id == 0xF1 && f.data == h("2D00") ? 1 : 0;
        return n;
    };
    // Each block waits for the phone's acknowledgement of the one before, as the reader's would.
    for (const char* block : {"0201AA", "0201AA", "0202BB"}) {
        // The count is taken before speaking, so the repeated first block must earn an
        // acknowledgement of its own. The blocks read as total, number, data: 02 01 AA twice, then
        // 02 02 BB, which gives AABB.
        const std::size_t before = acks();
        reader->speakFrame(0x2D, h(block));
        ASSERT_TRUE(pumpUntil([&] { return acks() > before; }, 2)) << block;
    }
    ASSERT_TRUE(pumpUntil([&] { return events->count("emvCardData") > 0; }, 3));
    // Leaves time for a second delivery, which the repeated block must not cause.
    pumpFor(1);
    EXPECT_EQ(events->count("emvCardData"), 1u);
    EXPECT_EQ(events->first("emvCardData")->args, "AABB");
}

// Card data in three pieces, with a stray piece 1 among them that does not restart the answer; then,
// asked again, card data as a lone byte, which ends that answer with no data rather than with the
// earlier answer's text.
TEST_F(OroSwipeDriverTest, ALoneByteEndsAnAnswerAndAStrayPieceOneDoesNotRestartOne) {
    reader->setFault(0x2C, sim::OroSwipeOldReader::Fault::NoAnswer);
    // Collects the text of each card data event in order, so that an extra or a stale answer shows
    // in the comparison.
    const auto cardData = [&] {
        std::vector<std::string> out;
        for (const auto& e : events->events())
            if (e.name == "emvCardData") out.push_back(e.args.get<std::string>());
        return out;
    };
    driver->getEmvCardData();
    ASSERT_TRUE(pumpUntil([&] { return heard(0x2C); }, 2));
    // Pieces go straight into the decoder, without the line. Three of them say 3 in total and add
    // AA, BB and DD; the stray 0201CC claims piece 1 of 2 and leaves no trace in AABBDD.
    for (const char* piece : {"0301AA", "0302BB", "0201CC", "0303DD"})
        driver->OroSwipe0DecodeCommandData(0x2D, 0x00, h(piece));
    ASSERT_TRUE(pumpUntil([&] { return !cardData().empty(); }, 3));
    EXPECT_EQ(cardData(), std::vector<std::string>{"AABBDD"});

    // The reader has already heard one 0x2C, so the second request is looked for from this point
    // on.
    const std::size_t asked = reader->heardFrames().size();
    driver->getEmvCardData();
    ASSERT_TRUE(pumpUntil([&] { return heard(0x2C, asked); }, 2));
    driver->OroSwipe0DecodeCommandData(0x2D, 0x00, h("00"));
    ASSERT_TRUE(pumpUntil([&] { return cardData().size() == 2; }, 3)) << "the lone byte ended no answer";
    pumpFor(1);
    // The second text is empty: the pieces collected for the first answer were not delivered
    // again.
    EXPECT_EQ(cardData(), (std::vector<std::string>{"AABBDD", ""}));
}

TEST_F(OroSwipeDriverTest, KeyAndReportAnswersGoUpConverted) {
    // Builds the expected key through the same toValue() conversion that the recorded event goes
    // through; fields not set here keep their defaults.
    const auto key = [](const char* location, const char* rid, const char* index) {
        CAPK capk;
        capk.location = location;
        capk.rid = rid;
        capk.index = index;
        return emv3_capk::toValue(capk);
    };
    // In the key list, after 01 01, FF8241 has length 0x2C = 44 and holds two FF8242 records of 22
    // bytes each. A record has 4 bytes of head and 18 of content: DF824A is the location, DF824B
    // the RID and 9F22 the index. An FF8242 of length 0 means no key and is delivered as null.
    struct Row {
        const char* what;
        std::uint8_t id;
        const char* data;
        const char* event;
        Value args;
    };
    // No two answers of one ID in a row: without a command between, the second would be a repeat.
    const std::vector<Row> rows = {
        {"key list", 0x61,
         "0101FF82412CFF824212DF824A0101DF824B05A0000000039F220109FF824212DF824A0102DF824B05A0000000049F2201F"
         "1",
         "capkList", Value::array({key("01", "A000000003", "09"), key("02", "A000000004", "F1")})},
        {"one key", 0x65, "0101FF824212DF824A0107DF824B05A0000000259F220160", "capkDetail",
         key("07", "A000000025", "60")},
        {"where a key is", 0x67, "DF824A0107", "capkLocation", "07"},
        {"no key", 0x65, "0101FF824200", "capkDetail", Value()},
        {"report list", 0x6B, "0101FF82400EDF2401019F0607A0000000031010", "emvReportList",
         Value{{"01", "A0000000031010"}}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Emptied for each row, so the count of 1 below belongs to this answer alone.
        events->clear();
        reader->speakFrame(row.id, h(row.data));
        ASSERT_TRUE(pumpUntil([&] { return events->count(row.event) == 1; }, 3));
        EXPECT_EQ(events->first(row.event)->args, row.args);
    }
}

TEST_F(OroSwipeDriverTest, ARepeatedFrameIsAcknowledgedAgainButDeliveredOnce) {
    // The reader sends its answer to 0x28 twice.
    reader->setFault(0x28, sim::OroSwipeOldReader::Fault::Duplicate);
    driver->powerOffIcc();
    ASSERT_TRUE(pumpUntil([&] { return events->count("powerOffIcc") > 0; }, 3));
    pumpFor(1);
    EXPECT_EQ(events->count("powerOffIcc"), 1u);
    // Two acknowledgements of 0x29 show that the repeat is answered on the line, although it is
    // not delivered a second time.
    std::size_t acks = 0;
    for (const auto& f : reader->heardFrames()) acks += f.id == 0xF1 && f.data == h("2900") ? 1 : 0;
    EXPECT_EQ(acks, 2u);
}

TEST_F(OroSwipeDriverTest, ApduAnswersAreCheckedByTheirSpecialCheckByte) {
    // The 24 hex digits are the 12 bytes announced in the second argument.
    driver->sendApduApduLength("00A4040007A0000000031010", 12);
    ASSERT_TRUE(pumpUntil([&] { return events->count("apdu") > 0; }, 3));
    const Value apdu = events->first("apdu")->args;
    EXPECT_EQ(apdu["ok"], true);
    EXPECT_EQ(apdu["apdu"],
              "6F108408A0000000031010"
              "9000");
    // Eleven bytes of response and the two status bytes 9000.
    EXPECT_EQ(apdu["length"], 13);

    events->clear();
    // Clears the finished exchange, so that the same command can be sent again, this time to be
    // answered with a wrong check byte.
    driver->ResetTimerAndResetTempData();
    reader->setFault(0x78, sim::OroSwipeOldReader::Fault::BadCheckByte);
    driver->sendApduApduLength("00A4040007A0000000031010", 12);
    ASSERT_TRUE(pumpUntil([&] { return events->count("error") > 0; }, 3));
    EXPECT_EQ(events->first("error")->args["type"], 59);
    EXPECT_EQ(oroSwipeErrorText(events->first("error")),
              "EmvDevice3_GlobalEnum_ErrorType_CommError - DataLengthNotMatch 7");
    // An answer that fails its check is reported as an error and its data does not reach the app.
    EXPECT_EQ(events->count("apdu"), 0u);
}

// ---- Mended faults
// --------------------------------------------------------------------------------------------

TEST_F(OroSwipeDriverTest, ARefusedPresenceProbeLeavesTheNextDeviceInformationAlone) {
    reader->setDeviceInfo(oroSwipeDeviceInfoAnswer());
    // With the channel released the probe is refused before it can reach the reader.
    channel->releaseSharedController();
    driver->isDeviceHere();
    ASSERT_TRUE(pumpUntil([&] { return events->count("error") > 0; }, 1));
    EXPECT_EQ(events->first("error")->args["type"], 79);
    // The probe and the device information use the same command, 0x08, and this flag tells their
    // answers apart. Left set, it would turn the next device information into a presence event.
    EXPECT_FALSE(driver->read([](const auto& r) { return r.getDeviceInfoFlag_isDeviceHere; }));

    driver->setDelegate(events);  // takes the channel up again
    ASSERT_TRUE(channel->startCH3_GenericChannelController());
    events->clear();
    driver->getDeviceInfo();
    // Waits for either event, so that a wrong one is caught by the comparison below and not by a
    // time-out.
    ASSERT_TRUE(pumpUntil([&] { return events->count("deviceInfo") + events->count("deviceHere") > 0; }, 3));
    EXPECT_EQ(events->names(), std::vector<std::string>{"deviceInfo"});
}

TEST_F(OroSwipeDriverTest, AnUnansweredPresenceProbeAnswersNoAfterThreeSends) {
    // The presence probe goes out as a device information command, ID 0x08.
    reader->setFault(0x08, sim::OroSwipeOldReader::Fault::NoAnswer);
    driver->isDeviceHere();
    ASSERT_TRUE(pumpUntil([&] { return events->count("deviceHere") > 0; }, 30));
    EXPECT_EQ(events->first("deviceHere")->args, false);
    EXPECT_EQ(reader->countHeard(0x08), 3u);
    // Silence is a valid result for a probe: it is delivered as false, not as the time-out error
    // an unanswered KSN request gives.
    EXPECT_EQ(events->count("error"), 0u);
    EXPECT_EQ(controllerState(), EmvDevice3_MainControllerState_Idle);
}

TEST_F(OroSwipeDriverTest, CommandsFromAppThreadsWhileTheReaderAnswers) {
    // Commands enter on app threads while the decoder, the timer and the deliveries run on theirs;
    // the driver's state is touched only under its lock (ThreadSanitizer checks the suite).
    reader->setKsn(oroSwipeKsnAnswer());
    reader->setDeviceInfo(oroSwipeDeviceInfoAnswer());
    std::atomic<bool> stop{false};
    std::atomic<int> issued{0};
    std::vector<std::thread> apps;
    for (int t = 0; t < 2; ++t) {
        // The thread index is captured by value, because the loop variable changes while the
        // threads run.
        apps.emplace_back([&, t] {
            for (int i = 0; i < 20 && !stop; ++i) {
                // The two threads start with different commands and alternate from there, so both
                // kinds are issued at the same time.
                if ((i + t) % 2 == 0) {
                    driver->getKsn();
                } else {
                    driver->getDeviceInfo();
                }
                // Counted after the call has returned, so the wait below knows that commands have
                // really been through the driver.
                ++issued;
                (void)driver->read([](const auto& r) { return r.currCmdName.size(); });
                std::this_thread::yield();
            }
        });
    }
    // The pump runs on virtual time, and the app threads and the deliveries on real time: waits for
    // them are bounded in real time, or the pump could end before a thread has started.
    const auto pumpUntilReal = [&](const std::function<bool()>& done) {
        // The limit is real time; each round moves 5 ms of virtual time.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!done() && std::chrono::steady_clock::now() < deadline) pumpFor(0.005);
        return done();
    };
    ASSERT_TRUE(pumpUntilReal([&] { return issued >= 2; }));
    pumpFor(2);
    stop = true;
    // Joined before the waiting for idle begins, so that no new command can come in, and before
    // the captured locals go away.
    for (auto& a : apps) a.join();
    ASSERT_TRUE(pumpUntil([&] { return controllerState() == EmvDevice3_MainControllerState_Idle; }, 30));
    // How many commands get through depends on the timing of the threads, so a single outcome of
    // any of the three kinds is enough.
    const auto answered = [&] {
        return events->count("ksn") + events->count("deviceInfo") + events->count("error") > 0u;
    };
    EXPECT_TRUE(pumpUntilReal(answered));
}

// ---- Answers, decoded where the channel hands them over
// ------------------------------------------------------

TEST_F(OroSwipeDriverTest, CheckCardResultsByReaderCode) {
    struct Case {
        const char* name;
        std::uint8_t resendByte;
        Bytes payload;
        std::string event;  // "checkCardResult:<result>" or "error:<type>:<message>"
    };
    const std::string es = "EmvDevice3_GlobalEnum_ErrorType_CommandNotAvailable - Unknown command status ES-";
    // Codes 00, 01 and 06 map to results 38, 39 and 43, while 0B lies above the table and is named
    // in the error. With 0x80 in the second byte the status is reported as FF although the payload
    // says 00. Code 0A becomes an input error instead of a card result.
    const std::vector<Case> cases{
        {"no card", 0x00, h("00"), "checkCardResult:38"},
        {"inserted card", 0x00, h("01"), "checkCardResult:39"},
        {"use the chip", 0x00, h("06"), "checkCardResult:43"},
        {"code above the table", 0x00, h("0B"), "error:60:" + es + "0B"},
        {"new command format", 0x80, h("00"), "error:60:" + es + "FF"},
        {"cancelled by input", 0x00, h("0A"), "error:50:EmvDevice3_GlobalEnum_ErrorType_InvalidInput"},
    };
    // The reader stays silent, so the answer given to the decoder is the only one.
    reader->setFault(0x7A, sim::OroSwipeOldReader::Fault::NoAnswer);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events->clear();
        driver->checkCard(Value::object());
        // Decoded on the calling thread; the event is waited for because its delivery comes later.
        driver->OroSwipe0DecodeCommandData(0x7B, c.resendByte, c.payload);
        ASSERT_TRUE(pumpUntil([&] { return !events->events().empty(); }, 1));
        const auto e = events->events().front();
        // Folds the event into one text of the form used in the table, so that a wrong kind,
        // number or message shows in a single comparison.
        const std::string seen =
            e.name == "error" ? "error:" + e.args["type"].dump() + ":" + e.args["message"].get<std::string>()
                              : e.name + ":" + e.args["result"].dump();
        EXPECT_EQ(seen, c.event);
        driver->ResetTimerAndResetTempData();
        settle();
    }
}

TEST_F(OroSwipeDriverTest, TransactionResultsAndDisplayTextsAfterTheEmvStart) {
    reader->setEmvScript({false, {}, "9F2701", "", 0x00});
    struct Case {
        const char* name;
        std::uint8_t id;
        Bytes payload;
        // An error is given by its type alone, except for type 61, where the message is compared
        // as well.
        std::string event;  // "" for none
    };
    const std::vector<Case> cases{
        {"display 0x1F", 0x21, h("1F"), "displayText:139"},
        {"display 0x02", 0x21, h("02"), "displayText:114"},
        {"display 0x01 is not shown", 0x21, h("01"), ""},
        {"display 0x1C is ignored", 0x21, h("1C"), ""},
        {"result 0x0E", 0x11, h("0E"), "error:50"},
        {"result 0x10", 0x11, h("10"),
         "error:61:EmvDevice3_GlobalEnum_ErrorType_Unknown - Unknown transaction result (10)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An error ends the transaction: the next case starts one again.
        if (!driver->isAlreadyStartEMV()) {
            // Display and result codes are checked with a transaction running, so the start is
            // waited for before a code is fed in.
            driver->startEmv(36);
            ASSERT_TRUE(pumpUntil([&] { return driver->isAlreadyStartEMV(); }, 3));
        }
        events->clear();
        driver->OroSwipe0DecodeCommandData(c.id, 0x00, c.payload);
        pumpFor(0.5);
        // Stays empty when neither kind of event arrives, which is what the two display codes
        // without text expect.
        std::string seen;
        for (const auto& e : events->events()) {
            if (e.name == "displayText") seen = "displayText:" + e.args.dump();
            if (e.name == "error") {
                seen = "error:" + e.args["type"].dump();
                if (e.args["type"] == 61) seen += ":" + e.args["message"].get<std::string>();
            }
        }
        EXPECT_EQ(seen, c.event);
    }
    // A known code maps by the table.
    driver->startEmv(36);
    ASSERT_TRUE(pumpUntil([&] { return driver->isAlreadyStartEMV(); }, 3));
    events->clear();
    // Code 14 is delivered as result 98, and the transaction ends with the controller idle.
    driver->OroSwipe0DecodeCommandData(0x11, 0x00, h("14"));
    ASSERT_TRUE(pumpUntil([&] { return events->count("transactionResult") > 0; }, 1));
    EXPECT_EQ(events->first("transactionResult")->args, 98);
    EXPECT_EQ(controllerState(), EmvDevice3_MainControllerState_Idle);
}

TEST_F(OroSwipeDriverTest, ATarmuBatchSendsItemByItemAndDeliversAllAnswers) {
    reader->setFault(0x76, sim::OroSwipeOldReader::Fault::NoAnswer);
    driver->tarmuBatchExchangeApdu(Value{{"a", Value::array({"1", "23010112000000", "80CA9F7F00"})},
                                         {"b", Value::array({"02", "23010112000001", "00B2010C00"})}});
    ASSERT_TRUE(pumpUntil([&] { return reader->countHeard(0x76) == 1; }, 2));
    // The length 0x000D = 13 counts what follows it: 1 byte for the number, with "1" filled to 01,
    // 7 for the time and 5 for the APDU.
    EXPECT_EQ(reader->heardFrames().back().data, h("1021FF0000000D"
                                                   "01"
                                                   "23010112000000"
                                                   "80CA9F7F00"));
    // The answer is 21, a length of 02 and the data 9000. It is what releases the second item,
    // which had not been sent until then.
    driver->OroSwipe0DecodeCommandData(0x77, 0x00, h("21029000"));
    ASSERT_TRUE(pumpUntil([&] { return reader->countHeard(0x76) == 2; }, 2));
    driver->OroSwipe0DecodeCommandData(0x77, 0x00, h("21036A8200"));
    // Stops short of the 0.6 s delay, so the batch must still be held back.
    pumpFor(0.5);
    EXPECT_EQ(events->count("tarmuBatch"), 0u) << "delivered 0.6 s after the last answer";
    ASSERT_TRUE(pumpUntil([&] { return events->count("tarmuBatch") > 0; }, 1));
    // Answers are filed under the names of their items, without the two leading bytes.
    EXPECT_EQ(events->first("tarmuBatch")->args, (Value{{"a", "9000"}, {"b", "6A8200"}}));
}

TEST_F(OroSwipeDriverTest, RandomFramesOfEveryIdEndInDocumentedEventsOnly) {
    // Short, long and odd frames of every ID, with every command in flight in turn: nothing is read
    // beyond a frame (the sanitizer trees check), and every failure is reported in the documented form.
    std::mt19937 random(25);
    // Taken in turn by the loop below; the last entry does nothing, so one frame in seven comes
    // without a new command being issued.
    const std::vector<std::function<void()>> inFlight{[&] { driver->checkCard(); },
                                                      [&] { driver->getDeviceInfo(); },
                                                      [&] { driver->getEmvCardData(); },
                                                      [&] { driver->sendApduApduLength("00A4040000", 5); },
                                                      [&] { driver->encryptData("00112233"); },
                                                      [&] { driver->tarmuExchangeApdu("80CA9F7F00"); },
                                                      [] {}};
    for (std::uint8_t id :
         {0x7B, 0x7C, 0x07, 0x09, 0x2B, 0x2D, 0x79, 0x77, 0x43, 0x27, 0x61, 0xF1, 0x11, 0x0F}) {
        // The command belonging to an answer ID is one lower, 0x7A for 0x7B. The reader is
        // silenced for these commands, so that its regular answers do not mix with the random
        // frames.
        reader->setFault(id == 0xF1 ? 0x00 : static_cast<std::uint8_t>(id - 1),
                         sim::OroSwipeOldReader::Fault::NoAnswer);
    }
    for (int i = 0; i < 600; ++i) {
        inFlight[static_cast<std::size_t>(i) % inFlight.size()]();
        // Lengths run from 0 to 89, so empty frames are included.
        Bytes frame(random() % 90);
        for (auto& b : frame) b = static_cast<std::uint8_t>(random());
        if (!frame.empty() && random() % 3 == 0) frame[0] = 0x01;  // first block of a transfer
        // The second byte is either 0 or 0x80, the value that marks the new command format in the
        // card check test.
        driver->OroSwipe0DecodeCommandData(static_cast<std::uint8_t>(random()),
                                           static_cast<std::uint8_t>(random() % 2 ? 0 : 0x80), frame);
    }
    pumpFor(2);
    for (const auto& e : events->events()) {
        if (e.name != "error") continue;
        const std::string message = e.args["message"].get<std::string>();
        // The search is confined to position 0, so the message has to begin with the error type's
        // name.
        EXPECT_EQ(message.rfind("EmvDevice3_GlobalEnum_ErrorType_", 0), 0u) << message;
    }
    driver->ResetTimerAndResetTempData();
    settle();
    // However the frames fell, a reset must bring the controller back to idle.
    EXPECT_EQ(controllerState(), EmvDevice3_MainControllerState_Idle);
}

}  // namespace
}  // namespace draviton
