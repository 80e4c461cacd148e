// The OroPad old-protocol driver against the emulated old OroPad reader over real links, under a
// virtual clock: the command table, payloads on the wire, bad input, the timer, the session cipher on
// BLE, amounts, printing, and the mended faults.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/legacy/oropad_format_protocol.h"
#include "kespa/legacy/tests/oropad_test_support.h"
#include "platform/core/log.h"

namespace draviton::test {
namespace {

using vplatform::Bytes;
using vplatform::Value;

// Expected payloads below are written as upper-case hex without separators, so the comparisons
// rely on the encoder giving exactly that form; a mismatch then prints as readable hex instead of
// a list of byte values.
std::string oroPadHexOf(const Bytes& bytes) { return ch3_hex::encode(bytes); }

// ---- Command table and rules ---------------------------------------------------------------------------

TEST(OroPadCommandTableTest, LookupsTakeTheFirstNameOfAnIdInEntryOrder) {
    // Some IDs have several names: 0x08 belongs to both a device information row and a test
    // command row, and 0x66 to a start-up and a CAPK row. Equal sizes for the row list and the
    // dictionary show that building the dictionary drops no row because its ID is already taken.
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
    // For a shared ID the expected name is that of the earliest row, so moving rows in the table
    // can change these answers. The last two IDs, 0x00 and 0xFF, have no row and must give an
    // empty name.
    for (const auto& c : byId) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(EmvDevice3_WPOldProtocl_MainController::getCmdNameByCmdID(c.id), c.name);
    }
    // The name ends in 0xXX, yet the answer is 0x08, so the ID comes from the table row and is not
    // parsed out of the name's suffix.
    EXPECT_EQ(EmvDevice3_WPOldProtocl_MainController::getCmdIdByCmdName("kCmdSet_testCommandFormat_0xXX"),
              0x08);
    EXPECT_EQ(EmvDevice3_WPOldProtocl_MainController::getCmdIdByCmdName("kCmdSet_ClearDisplayMessage_23"),
              0x23);
    EXPECT_EQ(EmvDevice3_WPOldProtocl_MainController::getCmdIdByCmdName("kCmdSet_CAPK_findCAPKLocation_0x66"),
              0x66);
    // An unknown name must give a result that tests as false, although its text ends in a
    // well-formed 0x01.
    EXPECT_FALSE(EmvDevice3_WPOldProtocl_MainController::getCmdIdByCmdName("kCmdSet_NoSuchCommand_0x01"));
}

TEST(OroPadAmountRulesTest, BatteryTextsAndTwelveDigitAmounts) {
    // The percentage comes back as text. The samples cover both ends of the scale, 3.402 V as 0
    // and 4.1 V as 100, with points between them, and a text that is no number, which counts as an
    // empty battery and raises nothing.
    const struct {
        const char* volts;
        const char* percent;
    } battery[] = {{"3.402", "0"}, {"3.6", "5"}, {"3.7", "30"}, {"4.044", "95"}, {"4.1", "100"}, {"x", "0"}};
    for (const auto& c : battery) {
        SCOPED_TRACE(c.volts);
        EXPECT_EQ(EmvDevice3_WPOldProtocl_MainController::batteryVoltageToPercentage(c.volts), c.percent);
    }
    // The currency code decides how many decimals are shifted into the digits: two for 840, three
    // for 48, none for 392 and four for 990. So 1.5 in currency 48 becomes 1500, padded to twelve
    // digits. Surplus decimals are rounded: 0.005 in 840 is half a unit and becomes 1, and 1.23456
    // in 990 is 12345.6 units and becomes 12346. A comma counts as a decimal point.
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
        EXPECT_EQ(EmvDevice3_WPOldProtocl_MainController::appendLeadingZeroForSetAmountCurrencyCode(c.amount,
                                                                                                    c.code),
                  c.digits);
    }
    // Three digits do not fill whole bytes, so a zero goes in front and the digits are packed two
    // to a byte: 048 becomes the bytes 00 48. The digits stay decimal; 840 goes out as 08 40, not
    // as its binary value.
    EXPECT_EQ(oroPadHexOf(EmvDevice3_WPOldProtocl_MainController::getCommandPart_CurrencyCode("048")),
              "0048");
    EXPECT_EQ(oroPadHexOf(EmvDevice3_WPOldProtocl_MainController::getCommandPart_CurrencyCode("840")),
              "0840");
}

// Numbers and tag-length-value items as the driver writes them: most significant byte first.
TEST(OroPadRulesTest, NumbersAndTaggedValuesAreWrittenMostSignificantFirst) {
    using Driver = EmvDevice3_WPOldProtocl_MainController;
    EXPECT_EQ(Driver::longIntToNSData(0x01020304), (Bytes{0x01, 0x02, 0x03, 0x04}));
    // Negative values go out as 32-bit two's complement, so -2 fills the upper bytes with FF.
    EXPECT_EQ(Driver::longIntToNSData(-2), (Bytes{0xFF, 0xFF, 0xFF, 0xFE}));
    EXPECT_EQ(Driver::longIntToNSData(0), (Bytes{0, 0, 0, 0}));

    // The length field after the tag has two bytes, so 65535 value bytes, or 131070 hex digits, is
    // the most it can state. The second text is one byte longer and must be refused, since its
    // length would wrap to zero in that field.
    const std::string longest(2 * 0xFFFF, '0');
    const std::string tooLong(2 * 0x10000, '0');
    const struct {
        std::uint16_t tag;
        std::string hex;
        bool appended;
        Bytes head;  // what is appended, up to 10 bytes
    } cases[] = {
        {0x9F02, "000000001000", true, {0x9F, 0x02, 0x00, 0x06, 0, 0, 0, 0, 0x10, 0x00}},
        {0xDF01, "aB", true, {0xDF, 0x01, 0x00, 0x01, 0xAB}},
        {0x0001, "", true, {0x00, 0x01, 0x00, 0x00}},
        {0x0001, longest, true, {0x00, 0x01, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}},
        {0x0001, "ABC", false, {}},
        {0x0001, "0G", false, {}},
        {0x0001, tooLong, false, {}},
    };
    for (const auto& c : cases) {
        // Only the first twelve digits go into the trace; otherwise a failure in the two longest
        // cases would print about 131000 characters.
        SCOPED_TRACE(c.hex.substr(0, 12));
        // The byte already in the buffer shows that the call appends and leaves earlier content
        // alone, both when it accepts the value and when it refuses it.
        Bytes data{0xAA};
        EXPECT_EQ(Driver::appendTagDataToCmdDataWithTagIdCmdDataHexString(c.tag, data, c.hex), c.appended);
        const std::size_t added = data.size() - 1;
        // Two tag bytes and two length bytes come before the value, and two hex digits make one
        // byte: the twelve digits under 9F02 add 4 + 6 = 10 bytes. An empty value is legal and
        // adds just the four header bytes.
        EXPECT_EQ(added, c.appended ? 4 + c.hex.size() / 2 : 0u) << "nothing is appended for a bad value";
        EXPECT_EQ(data.front(), 0xAA);
        // The cap at the number of bytes added keeps the range inside the buffer for short values.
        // For a refused value the range is empty and equals the empty head in the table.
        const Bytes head(data.begin() + 1, data.begin() + 1 + std::min<std::size_t>(added, 10));
        EXPECT_EQ(head, c.head);
    }
}

// ---- The same round trip over every link ----------------------------------------------------------------

class OroPadRoundTripTest : public OroPadDriverFixture, public ::testing::WithParamInterface<OroPadLink> {};

// The exchange has four steps: the driver sends 0x26, the reader acknowledges it and then answers
// with 0x27, and the driver acknowledges that answer in turn. The serial number and the card's
// answer set up here must come out of the event unchanged, whichever link carried them.
TEST_P(OroPadRoundTripTest, PowerOnIccIsAcknowledgedAndAnswered) {
    connect(GetParam());
    reader->setPowerOnAnswer(h("0102030405060708090A"), h("3B0214AABBCC"));
    driver->powerOnIcc();
    ASSERT_TRUE(until([&] { return events->count("powerOnIcc") == 1; }, 5));
    const auto e = *events->first("powerOnIcc");
    EXPECT_TRUE(e.args["ok"].get<bool>());
    EXPECT_EQ(e.args["ksn"], "0102030405060708090A");
    EXPECT_EQ(e.args["atr"], "3B0214AABBCC");
    // The length counts bytes, not hex digits: the twelve digits 3B0214AABBCC are six bytes.
    EXPECT_EQ(e.args["length"], 6);
    ASSERT_EQ(commandPayloads(0x26), std::vector<Bytes>{h("10")});
    // The driver acknowledged the answer with [ID, 00].
    ASSERT_TRUE(until([&] { return reader->countHeard(0xF1) == 1; }, 1));
    // The acknowledged ID is 27, that of the answer, not 26, that of the command. Taking the last
    // frame heard works because the wait above ends as soon as the acknowledgement arrives.
    EXPECT_EQ(oroPadHexOf(reader->heardFrames().back().data), "2700");
    EXPECT_EQ(controllerState(), EmvDevice3_MainControllerState_Idle);
    runFor(12);  // answered: no resend, no time-out
    EXPECT_EQ(reader->countHeard(0x26), 1u);
    EXPECT_EQ(events->count("error"), 0u);
    if (GetParam() == OroPadLink::Classic) {
        // On classic Bluetooth every command but the start-up goes out byte-stuffed.
        const auto chunks = btReader->chunks();
        // The first chunk both starts and ends with a frame mark, which shows that this short
        // command travels whole in a single chunk. The emulated Bluetooth reader is consulted for
        // the classic link alone.
        ASSERT_FALSE(chunks.empty());
        EXPECT_EQ(chunks.front().front(), 0xAA);
        EXPECT_EQ(chunks.front().back(), 0xBB);
    }
}

INSTANTIATE_TEST_SUITE_P(EveryLink, OroPadRoundTripTest,
                         ::testing::Values(OroPadLink::Classic, OroPadLink::LowEnergy, OroPadLink::Audio),
                         [](const auto& param) {
                             // GoogleTest needs a distinct, purely alphanumeric name for each
                             // parameter. The default branch stands for Audio, so a further link
                             // added to the values needs its own case here, or two instances would
                             // share one name.
                             switch (param.param) {
                                 case OroPadLink::Classic:
                                     return std::string("Classic");
                                 case OroPadLink::LowEnergy:
                                     return std::string("LowEnergy");
                                 default:
                                     return std::string("Audio");
                             }
                         });

// ---- Timer
// ---------------------------------------------------------------------------------------------------

class OroPadTimerTest : public OroPadDriverFixture {};

// A command the reader never acknowledges is sent once and resent the table's number of times, each
// resend one wait after the last and marked as a resend, and one wait after the last the time-out
// goes out. The checks fire exactly at their deadlines on the virtual clock: a check that does not
// count its own deadline as due would leave the command waiting for ever.
TEST_F(OroPadTimerTest, UnacknowledgedCommandsAreResentAndTimeOutPerTheTable) {
    connect(OroPadLink::Classic);
    // One row holds one command with its expected schedule. The number of resends excludes the
    // first send, so the reader hears one frame more than that. A null message marks the command
    // whose time-out is reported through its own event with a false argument, not through an error
    // text.
    const struct {
        const char* what;
        std::function<void()> start;
        std::uint8_t id;
        std::size_t resends;
        double wait;  // plus the last signal's playing time where the table says so
        bool plusSignal;
        const char* event;
        const char* message;
        std::int32_t stateWhileWaiting;
    } cases[] = {
        {"check card",
         [&] {
             driver->checkCard(Value{{"checkCardMode", 225}});
         },
         0x7A, 8, 1.0, false, "error", "EmvDevice3_GlobalEnum_ErrorType_CommError - DeviceNoRespond",
         EmvDevice3_MainControllerState_WaitingForResponse},
        {"print piece", [&] { driver->WP0_sendPrintData(Value::binary(Bytes(10, 0x41))); }, 0x5E, 2, 3.5,
         false, "error", "EmvDevice3_GlobalEnum_ErrorType_CommError - PrinterNoRespond",
         EmvDevice3_MainControllerState_Printing},
        {"key injection", [&] { driver->keyInjection("0011"); }, 0x90, 5, 2.0, false, "error",
         "EmvDevice3_GlobalEnum_ErrorType_CommError - DeviceNoRespond",
         EmvDevice3_MainControllerState_WaitingForResponse},
        // Same ID as the key injection, but its own row: the names decide.
        {"firmware packet", [&] { driver->oroPad0Ota("0011"); }, 0x90, 7, 1.0, true, "error",
         "EmvDevice3_GlobalEnum_ErrorType_CommError - DeviceNoRespond",
         EmvDevice3_MainControllerState_WaitingForResponse},
        {"cancel check card", [&] { driver->cancelCheckCard(); }, 0x7E, 7, 1.0, true, "cancelCheckCard",
         nullptr, EmvDevice3_MainControllerState_WaitingForResponse},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only this ID goes unacknowledged, so the command stays under way and its timer keeps
        // running, while the reader treats other commands as usual.
        reader->withholdAcknowledgements(c.id);
        // One reader serves all the cases and remembers what it heard, and two cases use 0x90, so
        // counts are compared with the number heard before the case began.
        const std::size_t before = reader->countHeard(c.id);
        events->clear();
        c.start();
        ASSERT_TRUE(until([&] { return reader->countHeard(c.id) > before; }, 1));
        // The wait above stops at the first new frame, so the last frame heard is the first send.
        // Its time later separates this case's frames from those of an earlier case with the same
        // ID.
        const auto firstSent = reader->heardFrames().back().at;
        // The playing time is that of the last signal sent, so it must be read after the first
        // send has gone out; read earlier, it would describe the previous command.
        const double wait =
            c.wait + (c.plusSignal ? static_cast<float>(channel->getSignalPlayingTime()) : 0.0);
        EXPECT_EQ(controllerState(), c.stateWhileWaiting);
        // The limit leaves room for one wait more than the schedule needs. For the check card
        // command that is (8 + 2) * 1.1 = 11 s, while its time-out is due after 9 s.
        ASSERT_TRUE(until([&] { return events->count(c.event) == 1; }, (c.resends + 2) * (c.wait + 0.1)));
        std::vector<sim::OroPadOldReader::HostFrame> sent;
        for (const auto& f : reader->heardFrames())
            if (f.id == c.id && f.at >= firstSent) sent.push_back(f);
        ASSERT_EQ(sent.size(), c.resends + 1);
        // The timer runs from the first send; each resend leaves after the classic link's 0.12 s pause.
        for (std::size_t i = 1; i < sent.size(); ++i) {
            // For a print piece, with a wait of 3.5 s, the resends are heard 3.62 s and 7.12 s
            // after the first send. The pause counts once per resend and does not add up, because
            // the timer's deadlines are not moved by it.
            EXPECT_NEAR(secondsSince(sent[0].at, sent[i].at), static_cast<double>(i) * wait + 0.12, 0.02)
                << "resend " << i;
            EXPECT_EQ(sent[i].status & 0x01, 0x01) << "resend " << i << " carries the resend flag";
            EXPECT_EQ(sent[i].data, sent[0].data);
        }
        EXPECT_EQ(sent[0].status & 0x01, 0x00);
        const auto report = *events->first(c.event);
        // The time-out is an event in the app and crosses no link, so the 0.12 s pause does not
        // apply: for the print piece it comes at exactly 3 * 3.5 = 10.5 s.
        EXPECT_NEAR(secondsSince(sent[0].at, report.at), static_cast<double>(c.resends + 1) * wait, 0.02);
        if (c.message) {
            EXPECT_EQ(report.args["message"], c.message);
        } else {
            // Cancelling a card check that the reader ignores ends as a failed cancellation: the
            // cancel event carries false and no error text.
            EXPECT_FALSE(report.args.get<bool>());
        }
        EXPECT_EQ(controllerState(), EmvDevice3_MainControllerState_Idle);
        // Two further waits pass to prove that the timer has really stopped. A timer left running
        // would send the command again within this time and also disturb the next case.
        runFor(c.wait * 2);
        EXPECT_EQ(reader->countHeard(c.id), before + c.resends + 1) << "nothing after the time-out";
        reader->clearWithheld();
    }
}

// An acknowledgement of ours that goes out between a command's posting and its send used to leave that
// command without a timer: it waited for ever. Every command now times out.
TEST_F(OroPadTimerTest, ACommandQueuedBehindAnAcknowledgementStillTimesOut) {
    connect(OroPadLink::Classic);
    reader->withholdAcknowledgements(0x08);
    // The call only queues the command; virtual time has not moved yet. The frame sent on the next
    // line can therefore reach the driver, and its acknowledgement go out, before the command
    // itself does.
    driver->getDeviceInfo();
    reader->sendFrame(0x30, h("00"));  // the reader's amount confirmation crosses the command
    ASSERT_TRUE(until([&] { return reader->countHeard(0x08) == 1; }, 1));
    // The scenario: our acknowledgement of 0x30 went out before the command.
    const auto frames = reader->heardFrames();
    // This check must stop the test, because the lines below index the first two frames directly.
    ASSERT_GE(frames.size(), 2u);
    EXPECT_EQ(frames[0].id, 0xF1);
    EXPECT_EQ(oroPadHexOf(frames[0].data), "3000");
    EXPECT_EQ(frames[1].id, 0x08);
    ASSERT_TRUE(until([&] { return events->count("error") == 1; }, 12));
    EXPECT_EQ(events->first("error")->args["message"],
              "EmvDevice3_GlobalEnum_ErrorType_CommError - DeviceNoRespond");
    // Nine frames are the first send and eight resends, so the acknowledgement that slipped in
    // before the command neither used up a resend nor restarted the schedule.
    EXPECT_EQ(reader->countHeard(0x08), 9u);
    EXPECT_EQ(events->count("amountConfirm"), 1u);
}

// ---- Payloads on the wire
// ----------------------------------------------------------------------------------

class OroPadCommandTest : public OroPadDriverFixture {
  protected:
    // Runs `action` and answers the payload of the command `id` it sent.
    std::optional<Bytes> sent(std::uint8_t id, const std::function<void()>& action) {
        // The count is taken before the action, so a frame with the same ID from an earlier call
        // is not mistaken for the new one. If nothing new is heard within a second, the answer is
        // empty, and callers assert on it before reading the payload.
        const std::size_t before = reader->countHeard(id);
        action();
        if (!until([&] { return reader->countHeard(id) > before; }, 1)) return std::nullopt;
        return commandPayloads(id).back();
    }
};

// A card answer is in turn only after a card wait the reader acknowledged; acknowledgements and the
// device information always are.
TEST_F(OroPadCommandTest, ACardAnswerIsInTurnOnlyAfterAnAcknowledgedCardWait) {
    connect(OroPadLink::Classic);
    const std::string_view cardAnswer = "kCmdSet_CheckCardStatus_0x7B";
    // The result reads in the negative: true means the answer is out of turn. On a fresh
    // connection no card wait has been sent, so a card answer is refused while the other two kinds
    // are accepted.
    EXPECT_TRUE(driver->isReceivedIncorrectCmd(cardAnswer));
    EXPECT_FALSE(driver->isReceivedIncorrectCmd("kCmdSet_Ack_0xF1"));
    EXPECT_FALSE(driver->isReceivedIncorrectCmd("kCmdSet_GetDeviceInfo_0x09"));

    // Another command, acknowledged and answered: no card wait.
    reader->setPowerOnAnswer(h("0102030405060708090A"), h("3B0214AABBCC"));
    driver->powerOnIcc();
    ASSERT_TRUE(until([&] { return events->count("powerOnIcc") == 1; }, 5));
    EXPECT_TRUE(driver->isReceivedIncorrectCmd(cardAnswer));

    // A card wait the reader does not acknowledge (it is sent again after it), then does.
    reader->withholdAcknowledgements(0x7A);
    driver->checkCard(Value{{"checkCardMode", 225}});
    // Waiting for the second frame lets a whole wait pass without an acknowledgement. Sending the
    // card wait, even twice, must not be enough to let a card answer in.
    ASSERT_TRUE(until([&] { return reader->countHeard(0x7A) == 2; }, 3));
    EXPECT_TRUE(driver->isReceivedIncorrectCmd(cardAnswer));
    reader->clearWithheld();
    EXPECT_TRUE(until([&] { return !driver->isReceivedIncorrectCmd(cardAnswer); }, 3));
    // The first two frames went unacknowledged, so the turn can only have changed through a third
    // one, sent after the reader began acknowledging again.
    EXPECT_GE(reader->countHeard(0x7A), 3u) << "acknowledged as it was sent again";
}

// The command under way goes again at once, marked as a resend, ahead of its timer.
TEST_F(OroPadCommandTest, TheCommandUnderWayIsSentAgainMarkedAsAResend) {
    connect(OroPadLink::Classic);
    reader->withholdAcknowledgements(0x26);
    driver->powerOnIcc();
    ASSERT_TRUE(until([&] { return reader->countHeard(0x26) == 1; }, 1));
    const auto first = reader->heardFrames().back();
    driver->resendCmdByCmdName();
    // The limit is half the row's wait. The timer cannot have sent the second frame by then, so it
    // must come from the explicit resend.
    const double wait = driver->timerRowOf("kCmdSet_PowerOnIcc_0x26").maxSecondToWait;
    ASSERT_TRUE(until([&] { return reader->countHeard(0x26) == 2; }, wait / 2));
    const auto again = reader->heardFrames().back();
    EXPECT_EQ(again.id, 0x26);
    EXPECT_EQ(again.data, first.data);
    EXPECT_EQ(again.status & 0x01, 0x01);
    EXPECT_EQ(first.status & 0x01, 0x00);
    reader->clearWithheld();
}

// Releasing the driver ends the command under way (no resend, no time-out) and stops the channel.
TEST_F(OroPadCommandTest, ReleasingTheDriverEndsTheCommandUnderWayAndStopsTheChannel) {
    connect(OroPadLink::Audio);
    reader->withholdAcknowledgements(0x26);
    driver->powerOnIcc();
    ASSERT_TRUE(until([&] { return reader->countHeard(0x26) == 1; }, 2));
    // The player and recorder must be running before the release; otherwise the check after it
    // would pass without the release having stopped anything.
    ASSERT_TRUE(channel->isStartedAudioPlayerAndRecorder());
    driver->releaseEmvDevice3_WPOldProtocl_MainController();
    EXPECT_FALSE(channel->isStartedAudioPlayerAndRecorder());
    EXPECT_EQ(controllerState(), EmvDevice3_MainControllerState_Idle);
    const auto row = driver->timerRowOf("kCmdSet_PowerOnIcc_0x26");
    // The time covers more than the row's full schedule of resends and time-out. For a row with 5
    // resends and a 2 s wait it would be 7 * 3 = 21 s, against a time-out at 12 s.
    runFor((row.maxResendCount + 2) * (row.maxSecondToWait + 1));
    EXPECT_EQ(reader->countHeard(0x26), 1u) << "not sent again";
    EXPECT_EQ(events->count("error"), 0u) << "no time-out";
}

TEST_F(OroPadCommandTest, CommandPayloadsReachTheReader) {
    connect(OroPadLink::Classic);
    const struct {
        const char* what;
        std::uint8_t id;
        std::function<void()> action;
        // The expected payload, in hex. Each pair of digits in the terminal time becomes one
        // binary byte: 24, 01, 31, 23, 59, 59 are sent as 18 01 1F 17 3B 3B. An APDU is led by its
        // two-byte length, so 00A4 with length 2 goes out as 0002 00A4; the padded variant puts
        // 0000 there and sends the given bytes unchanged.
        const char* payload;
    } cases[] = {
        {"check card, swipe", 0x7A,
         [&] {
             driver->checkCard(Value{{"checkCardMode", 224}});
         },
         "1002"},
        {"check card, insert", 0x7A,
         [&] {
             driver->checkCard(Value{{"checkCardMode", 228}});
         },
         "1001"},
        {"check card, swipe or insert", 0x7A,
         [&] {
             driver->checkCard(Value{{"checkCardMode", 225}});
         },
         "10"},
        {"check card, other mode", 0x7A,
         [&] {
             // Swipe and insert alone add a second byte, 02 and 01. Mode 226, like the combined
             // mode 225 and a call without input, falls back to the single byte 10 and raises no
             // error.
             driver->checkCard(Value{{"checkCardMode", 226}});
         },
         "10"},
        {"check card, no input", 0x7A, [&] { driver->checkCard(Value()); }, "10"},
        {"select application 2 of 3", 0x06,
         [&] {
             // The number of applications normally comes from the reader's list; it is written
             // straight into the driver's record here, because the selection is checked against
             // it.
             driver->with([](auto& r) { r.numOfApplicationList = 3; });
             // The app counts from 0 and the wire from 1, so choice 2 goes out as 03. With three
             // applications this is the last valid choice.
             driver->selectApplication(2);
         },
         "03"},
        {"cancel set amount", 0x04, [&] { driver->cancelSetAmount(); }, "F4"},
        {"terminal time", 0x80, [&] { driver->sendTerminalTime("240131235959"); }, "18011F173B3B"},
        {"verified ID", 0x44, [&] { driver->sendVerifyIDResult(true); }, "00"},
        {"ID not verified", 0x44, [&] { driver->sendVerifyIDResult(false); }, "01"},
        {"server connected", 0x0C, [&] { driver->sendServerConnectivity(true); }, "00"},
        {"final confirm refused", 0x24, [&] { driver->sendFinalConfirmResult(false); }, "01"},
        {"empty online result", 0x12, [&] { driver->sendOnlineProcessResult(""); }, ""},
        {"phone number", 0x72, [&] { driver->startGetPhoneNumber(); }, ""},
        {"cancel phone number", 0x74, [&] { driver->cancelGetPhoneNumber(); }, "02"},
        {"APDU", 0x78, [&] { driver->sendApduApduLength("00A4", 2); }, "000200A4"},
        {"padded APDU", 0x78, [&] { driver->sendApduWithPkcs7Padding("00A40400"); }, "000000A40400"},
        {"test command", 0x08, [&] { driver->testCommandFormat(); }, "AABBCC"},
        {"bypass PIN", 0x0A, [&] { driver->bypassPinEntry(); }, "FF"},
        {"disable amount entry", 0x5C, [&] { driver->disableInputAmount(); }, "1001"},
        {"session key with data", 0xA2,
         [&] {
             // The data is wrapped as tag, one length byte and value: DF827D, 02, then the two
             // bytes 0102. Giving data selects command 0xA2, whereas the key fields in the next
             // case go out under 0x90.
             driver->injectSessionKey(Value{{"data", "0102"}});
         },
         "10DF827D020102"},
        {"session key", 0x90,
         [&] {
             driver->injectSessionKey(
                 Value{{"encSK", "00112233445566778899AABBCCDDEEFF"}, {"kcv", "A1B2C3"}, {"index", 1}});
         },
         "10A80001011401"
         "00112233445566778899AABBCCDDEEFF"
         "A1B2C3"},
        {"encrypt data, one piece", 0x42, [&] { driver->encryptData(std::string(480, 'A')); },
         "100101"},  // followed by 240 bytes, checked below
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto payload = sent(c.id, c.action);
        ASSERT_TRUE(payload);
        if (c.id == 0x42) {
            // The 480 hex digits are 240 bytes, exactly one full piece, and three head bytes come
            // before them. The head states one piece in all and that this is the first.
            ASSERT_EQ(payload->size(), 243u);
            EXPECT_EQ(oroPadHexOf(Bytes(payload->begin(), payload->begin() + 3)), c.payload);
            continue;
        }
        EXPECT_EQ(oroPadHexOf(*payload), c.payload);
    }
    EXPECT_EQ(events->count("error"), 0u);
}

// Firmware-gated fields: an older reader gets the command without them.
TEST_F(OroPadCommandTest, FirmwareGatedFieldsFollowTheReportedVersion) {
    connect(OroPadLink::Classic);
    // The five values have different bytes, so the expected text shows both which of them were
    // sent and in what order. The order on the wire differs from a plain reading by name only in
    // where each field's version gate lets it in.
    const Value tlv{{"timeoutTlvData", Value::binary(h("AA01"))},
                    {"voidOrRefundTlvData", Value::binary(h("BB02"))},
                    {"transactionTypeTlvData", Value::binary(h("CC03"))},
                    {"amountTlvData", Value::binary(h("DD04"))},
                    {"cardSchemeData", Value::binary(h("EE05"))}};
    const Value amountEntry{{"currencyCode", "840"}, {"amountInputType", 10}};
    // Neighbouring versions pin down the amount entry's gate: 3.33 leaves out the final 01 and
    // 3.34 sends it. For the EMV start, 3.56 lets through only the time-out value, while 3.58 lets
    // through all five. Version 0 stands for the oldest reader and gets the bare commands.
    const struct {
        const char* firmware;
        const char* startEmv;
        const char* enableInputAmount;
    } cases[] = {
        {"0", "1001",
         "10000840"
         "02"
         ""},
        {"3.33", "1001",
         "10000840"
         "02"},
        {"3.34", "1001",
         "10000840"
         "02"
         "01"},
        {"3.56", "1001AA01",
         "10000840"
         "02"
         "01"},
        {"3.58", "1001AA01BB02CC03DD04EE05",
         "10000840"
         "02"
         "01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.firmware);
        // The version is changed on a live connection, so the driver has to look it up in the
        // record on each call; a value remembered from connecting would fail from the second case
        // that differs.
        driver->with([&](auto& r) { r.unifiedDeviceInfoDict["firmwareVersion"] = c.firmware; });
        const auto emv = sent(0x86, [&] {
            driver->startEmvWithDataTlvDataDict(Value{{"emvOption", 37}}, tlv);
        });
        ASSERT_TRUE(emv);
        EXPECT_EQ(oroPadHexOf(*emv), c.startEmv);
        const auto entry = sent(0x5C, [&] { driver->enableInputAmount(amountEntry); });
        ASSERT_TRUE(entry);
        EXPECT_EQ(oroPadHexOf(*entry), c.enableInputAmount);
    }
}

TEST_F(OroPadCommandTest, BadInputIsRefusedWithItsErrorAndNothingIsSent) {
    connect(OroPadLink::Classic);
    driver->with([](auto& r) { r.numOfApplicationList = 3; });
    // Some inputs break two rules, and the expected type fixes which check runs first. The TLV of
    // 241 digits is both too long and odd, and must be reported as out of range, type 52; 239
    // digits are within the limit, so only the odd count is left to report, as type 53.
    const struct {
        const char* what;
        std::function<void()> action;
        std::int32_t type;
        const char* message;
    } cases[] = {
        {"TLV of 241 digits", [&] { driver->updateTerminalSetting(std::string(241, 'A')); }, 52,
         "ErrorType_InvalidInput_InputValueOutOfRange: Max TLV length is 120 bytes."},
        {"TLV of 239 digits", [&] { driver->updateTerminalSetting(std::string(239, 'A')); }, 53,
         "ErrorType_InvalidInput_InvalidDataFormat: Invalid hex format."},
        {"TLV that is not hex", [&] { driver->updateTerminalSetting("9F1AZZ"); }, 53,
         "ErrorType_InvalidInput_InvalidDataFormat: Invalid hex format."},
        {"empty TLV", [&] { driver->updateTerminalSetting(""); }, 52,
         "ErrorType_InvalidInput_InputValueOutOfRange: TLV is empty."},
        {"odd tag text", [&] { driver->readTerminalSetting("9F0"); }, 53,
         "ErrorType_InvalidInput_InvalidDataFormat: Invalid hex format."},
        {"odd online result", [&] { driver->sendOnlineProcessResult("8A0"); }, 53,
         "ErrorType_InvalidInput_InvalidDataFormat: Invalid hex format."},
        {"odd firmware packet", [&] { driver->oroPad0Ota("ABC"); }, 53,
         "ErrorType_InvalidInput_InvalidDataFormat: Invalid hex format."},
        {"APDU length above 65535", [&] { driver->sendApduApduLength("00A4", 65536); }, 53,
         "EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat: Invalid APDU length."},
        {"terminal time of 11 digits", [&] { driver->sendTerminalTime("24013123595"); }, 53,
         "EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat"},
        {"terminal time with a letter", [&] { driver->sendTerminalTime("2401312359A9"); }, 53,
         "EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat"},
        {"application 3 of 3", [&] { driver->selectApplication(3); }, 52,
         "EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InputValueOutOfRange 06"},
        {"receipt of 61201 bytes", [&] { driver->WP0_sendPrintData(Value::binary(Bytes(61201, 0x20))); }, 53,
         "EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat: Data is too long."},
        {"empty receipt", [&] { driver->WP0_sendPrintData(Value::binary(Bytes())); }, 53,
         "EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat: Receipt data length is zero."},
        {"receipt that is not bytes", [&] { driver->WP0_sendPrintData(Value("receipt")); }, 53,
         "EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat: Not array of NSData."},
        {"encrypt data of 256 pieces", [&] { driver->encryptData(std::string(255 * 480 + 1, 'A')); }, 53,
         "ErrorType_InvalidInput_InvalidDataFormat: Data is too long."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        events->clear();
        const std::size_t before = reader->heardCommands().size();
        c.action();
        ASSERT_TRUE(until([&] { return events->count("error") == 1; }, 1));
        // Half a second is given to any command that was queued in spite of the error, so the
        // unchanged count below is not just a matter of looking too soon.
        runFor(0.5);
        EXPECT_EQ(reader->heardCommands().size(), before) << "nothing sent";
        const auto e = *events->first("error");
        EXPECT_EQ(e.args["type"], c.type);
        EXPECT_EQ(e.args["message"], c.message);
        // The error must be the only event. A refusal that also reported some result would tell
        // the app two different things about one call.
        EXPECT_EQ(events->events().size(), 1u);
    }
    // The limits themselves pass.
    ASSERT_TRUE(sent(0x46, [&] { driver->updateTerminalSetting(std::string(240, 'A')); }));
    // A piece carries 480 digits and the count of pieces has one byte, so 255 pieces is the most
    // that fits, seen as FF in the head. One digit more was refused above. The receipt limit
    // follows the same sum: 255 * 240 = 61200 bytes pass and 61201 do not.
    const auto longest = sent(0x42, [&] { driver->encryptData(std::string(255 * 480, 'A')); });
    ASSERT_TRUE(longest);
    EXPECT_EQ(oroPadHexOf(Bytes(longest->begin(), longest->begin() + 3)), "10FF01");
}

// ---- Session cipher and secrets --------------------------------------------------------------------------

TEST_F(OroPadCommandTest, WithASessionTokenBlePayloadsAreEncipheredAndMarkedAndAcknowledgementsNever) {
    connect(OroPadLink::LowEnergy);
    const std::string token = "0123456789ABCDEF";
    // Both ends need the same token: the session takes it as hex text and the emulated reader as
    // the eight bytes that text stands for. Without the second call the reader could not decipher
    // the payload.
    session->setCurrentSessionTokenCallFrom(token, "test");
    reader->setSessionToken(h(token));
    // Capturing begins before the first command, so the log lines of all three commands sent in
    // this test are searched at the end.
    vplatform::LogCapture log;
    driver->powerOnIcc();
    // Waiting for the acknowledgement as well as the event matters, because the last frame heard
    // is read below and must be that acknowledgement.
    ASSERT_TRUE(until([&] { return events->count("powerOnIcc") == 1 && reader->countHeard(0xF1) == 1; }, 5));
    const auto command = reader->heardCommands().front();
    EXPECT_EQ(command.id, 0x26);
    // Bit 0x40 of the status byte tells the reader that the payload is enciphered; bit 0x01, used
    // in the timer tests, marks a resend.
    EXPECT_EQ(command.status & 0x40, 0x40);
    EXPECT_TRUE(command.decipheredOk);
    EXPECT_EQ(oroPadHexOf(command.data), "10");
    // The one payload byte and its check byte make two, and six bytes of padding fill the
    // eight-byte block.
    EXPECT_EQ(command.wireData.size(), 8u) << "payload, CRC-8 and padding in one block";
    EXPECT_NE(command.wireData, command.data);
    const auto ack = reader->heardFrames().back();
    EXPECT_EQ(ack.id, 0xF1);
    EXPECT_EQ(oroPadHexOf(ack.data), "2700") << "the acknowledgement goes out plain";

    // Key and PIN payloads and the token never reach the log; the commands themselves do.
    const std::string key = "00112233445566778899AABBCCDDEEFF";
    driver->injectSessionKey(Value{{"encSK", key}, {"kcv", "A1B2C3"}, {"index", 1}});
    ASSERT_TRUE(until([&] { return reader->countHeard(0x90) == 1; }, 1));
    EXPECT_EQ(oroPadHexOf(commandPayloads(0x90).back()), "10A80001011401" + key + "A1B2C3");
    // The block is tag C1, length 08 and eight value bytes. Those eight bytes are what must stay
    // out of the log, so the search below looks for them without the tag and length.
    driver->startPinEntry(h("C1089876543210FEDCBA"));
    ASSERT_TRUE(until([&] { return reader->countHeard(0x70) == 1; }, 1));
    const std::string lines = log.joined();
    EXPECT_NE(lines.find("kCmdSet_InjectSessionKey_0x90"), std::string::npos);
    EXPECT_NE(lines.find("kCmdSet_EnteringPinForSwipeCard_0x70"), std::string::npos);
    // The searches that must succeed give the ones that must fail their meaning: the log does
    // capture command lines and does print payloads in hex, so a secret that is absent was held
    // back on purpose.
    EXPECT_NE(lines.find("kCmdSet_PowerOnIcc_0x26 (26) 10"), std::string::npos) << "plain commands are shown";
    for (const std::string& secret : {token, key, std::string("9876543210FEDCBA")}) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(lines.find(secret), std::string::npos);
    }
}

TEST_F(OroPadCommandTest, OnClassicBluetoothTheSameTokenLeavesPayloadsPlain) {
    connect(OroPadLink::Classic);
    // Only the session gets the token here. The reader needs none, because on this link the
    // payload must arrive readable and without the 0x40 mark.
    session->setCurrentSessionTokenCallFrom("0123456789ABCDEF", "test");
    const auto payload = sent(0x26, [&] { driver->powerOnIcc(); });
    ASSERT_TRUE(payload);
    EXPECT_EQ(oroPadHexOf(*payload), "10");
    EXPECT_EQ(reader->heardCommands().front().status & 0x40, 0x00);
}

// ---- Amount entry
// --------------------------------------------------------------------------------------------

TEST_F(OroPadCommandTest, AmountMatrix) {
    connect(OroPadLink::Classic);
    const Value base{{"amount", "12.34"}, {"currencyCode", "840"}, {"transactionType", 102}};
    // Changes are applied to a copy, so a case cannot alter the base that later cases start from.
    // A key already in the base is replaced and a new one, such as the cashback, is added.
    const auto with = [&](std::initializer_list<std::pair<const char*, Value>> changes) {
        Value v = base;
        for (const auto& [k, val] : changes) v[k] = val;
        return v;
    };
    // The fixed layout of an amount: six bytes of amount, six of cashback, two of currency and one
    // byte for the transaction type. Type 102 is written as 04, and the cases below give 06 for
    // 105, 5A for 109 and 02 for 104.
    const std::string block1234 =
        "000000001234"
        "000000000000"
        "0840"
        "04";
    // The driver's state, not the input, picks the route. Without a request from the reader the
    // block is kept as a preset and only announced with 0x7C. When the reader is waiting, the
    // block goes out as 0x04 and nothing is kept. When it has asked but is no longer waiting, the
    // block is both sent and kept.
    const struct {
        const char* what;
        Value input;
        const char* lastReceived;
        bool readerWaiting;
        // The format version matters only on the direct route to a waiting reader: version 1 adds
        // a final 02 to the block and version 0 does not. In the case that is not waiting, the 02
        // is there even with version 0.
        std::int32_t version;
        std::uint8_t id;
        std::string payload;
        std::string preset;  // empty: none kept
    } cases[] = {
        {"preset, announced", base, "", false, 0, 0x7C, "10", block1234},
        {"reader waiting, version 0", base, "kCmdSet_SetAmount_0x05", true, 0, 0x04, block1234, ""},
        {"reader waiting, version 1", base, "kCmdSet_SetAmount_0x05", true, 1, 0x04, block1234 + "02", ""},
        {"reader asked, not waiting", base, "kCmdSet_SetAmount_0x05", false, 0, 0x04, block1234 + "02",
         block1234},
        {"comma", with({{"amount", "12,34"}}), "", false, 0, 0x7C, "10", block1234},
        {"inquiry ignores its cashback",
         with({{"amount", "0"}, {"transactionType", 105}, {"cashbackAmount", "5"}}), "", false, 0, 0x7C, "10",
         std::string(24, '0') + "0840"
                                "06"},
        {"void of zero", with({{"amount", "0"}, {"transactionType", 109}}), "", false, 0, 0x7C, "10",
         std::string(24, '0') + "0840"
                                "5A"},
        {"three decimals", with({{"amount", "1.5"}, {"currencyCode", "048"}}), "", false, 0, 0x7C, "10",
         "000000001500"
         "000000000000"
         "0048"
         "04"},
        {"no decimals", with({{"amount", "250"}, {"currencyCode", "392"}}), "", false, 0, 0x7C, "10",
         "000000000250"
         "000000000000"
         "0392"
         "04"},
        {"cashback", with({{"transactionType", 104}, {"cashbackAmount", "5.00"}}), "", false, 0, 0x7C, "10",
         "000000001234"
         "000000000500"
         "0840"
         "02"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The three values that select the route are set afresh for each case, so no case depends
        // on the route the one before it took.
        driver->with([&](auto& r) {
            r.currReceivedCmdName = c.lastReceived;
            r.isRequestSetAmountByDevice = c.readerWaiting;
            r.setAmountCommandFormatVersion = c.version;
        });
        const std::size_t before = reader->countHeard(c.id);
        EXPECT_TRUE(driver->setAmount(c.input));
        ASSERT_TRUE(until([&] { return reader->countHeard(c.id) > before; }, 1));
        EXPECT_EQ(oroPadHexOf(commandPayloads(c.id).back()), c.payload);
        // The stored preset is not reset between cases. The second case expects none although the
        // first has just stored one, which shows that sending the amount to a waiting reader also
        // drops an older preset.
        EXPECT_EQ(driver->read([](const auto& r) { return oroPadHexOf(r.presetAmountCmdData); }), c.preset);
    }
    // A refused input sends nothing and keeps the preset the last case stored.
    events->clear();
    const std::size_t before = reader->heardCommands().size();
    // Type 105 passed above with amount 0; here it keeps the base amount of 12.34 and is refused
    // with type 54. The check comes before anything is stored, so the cashback case's block is
    // still there afterwards.
    EXPECT_FALSE(driver->setAmount(with({{"transactionType", 105}})));
    runFor(0.5);
    EXPECT_EQ(reader->heardCommands().size(), before);
    EXPECT_EQ(events->first("error")->args["type"], 54);
    EXPECT_EQ(controllerState(), EmvDevice3_MainControllerState_Idle);
    EXPECT_EQ(driver->read([](const auto& r) { return oroPadHexOf(r.presetAmountCmdData); }),
              "000000001234"
              "000000000500"
              "0840"
              "02");
}

// The reader asks with SetAmount 0x05: a preset goes out at once and the confirmation is asked for
// 0.3 s later; without one the app is asked, once, and its amount answers the request.
TEST_F(OroPadCommandTest, TheReadersAmountRequestTakesThePresetOrAsksTheApp) {
    connect(OroPadLink::Classic);
    const Value amount{{"amount", "12.34"}, {"currencyCode", "840"}, {"transactionType", 102}};
    ASSERT_TRUE(driver->setAmount(amount));
    ASSERT_TRUE(until([&] { return reader->countHeard(0x7C) == 1; }, 1));
    // The argument is the format version of the reader's request. Version 1 makes the payload
    // below end in 02, while the requests with 0 further down lead to a payload without it.
    reader->requestAmount(1);
    ASSERT_TRUE(until([&] { return reader->countHeard(0x04) == 1; }, 1));
    const auto sentAt = reader->heardFrames().back().at;
    EXPECT_EQ(oroPadHexOf(commandPayloads(0x04).back()),
              "000000001234"
              "000000000000"
              "0840"
              "04"
              "02");
    ASSERT_TRUE(until([&] { return events->count("requestConfirmAmount") == 1; }, 1));
    EXPECT_NEAR(secondsSince(sentAt, events->first("requestConfirmAmount")->at), 0.3, 0.15);
    EXPECT_EQ(events->count("requestSetAmount"), 0u);
    // A preset is used up by the request it answers. If it stayed, the next request would be
    // answered with this old amount and the app would not be asked.
    EXPECT_TRUE(driver->read([](const auto& r) { return r.presetAmountCmdData.empty(); }));

    events->clear();
    // The second request arrives while the first is still open. It must not lead to a second
    // question, or the app might answer twice for a single amount.
    reader->requestAmount(0);
    reader->requestAmount(0);
    ASSERT_TRUE(until([&] { return events->count("requestSetAmount") == 1; }, 1));
    runFor(0.5);
    EXPECT_EQ(events->count("requestSetAmount"), 1u) << "one request of the reader, one question";
    ASSERT_TRUE(driver->setAmount(amount));
    // The count is two because the preset already went out under the same ID; the second frame is
    // the app's answer to the open request.
    ASSERT_TRUE(until([&] { return reader->countHeard(0x04) == 2; }, 1));
    EXPECT_EQ(oroPadHexOf(commandPayloads(0x04).back()),
              "000000001234"
              "000000000000"
              "0840"
              "04");
}

// ---- Printing
// ------------------------------------------------------------------------------------------------

TEST_F(OroPadCommandTest, AReceiptGoesOutIn240BytePiecesAsTheReaderAsks) {
    connect(OroPadLink::Classic);
    reader->requestReceipt(1, false);
    ASSERT_TRUE(until([&] { return events->count("requestPrintData") == 1; }, 1));
    EXPECT_EQ(events->first("requestPrintData")->args, (Value{{"receipt", 1}, {"reprint", false}}));
    // At 241 bytes the receipt is the shortest one that needs two pieces. Byte i holds the value
    // i, so all bytes differ, and a lost, repeated or shifted byte would show.
    Bytes receipt(241);
    for (std::size_t i = 0; i < receipt.size(); ++i) receipt[i] = static_cast<std::uint8_t>(i);
    driver->WP0_sendPrintData(Value::binary(receipt));
    ASSERT_TRUE(until([&] { return events->count("printResult") == 1; }, 5));
    EXPECT_EQ(events->first("printResult")->args, 206);
    const auto pieces = commandPayloads(0x5E);
    ASSERT_EQ(pieces.size(), 2u);
    // The head holds 10, the total number of pieces and the number of this piece, counted from 1.
    // The second piece carries the single byte left over, index 240, and is not padded.
    Bytes first{0x10, 0x02, 0x01};
    first.insert(first.end(), receipt.begin(), receipt.begin() + 240);
    EXPECT_EQ(pieces[0], first);
    EXPECT_EQ(pieces[1], (Bytes{0x10, 0x02, 0x02, 240}));
    reader->endPrinting();
    ASSERT_TRUE(until([&] { return events->count("printDataEnd") == 1; }, 1));
    EXPECT_EQ(controllerState(), EmvDevice3_MainControllerState_Idle);
    // An unanswered piece would be resent after 3.5 s and time out after 10.5 s, so 25 s is ample
    // for a forgotten timer to show itself.
    runFor(25);
    EXPECT_EQ(events->count("error"), 0u) << "answered pieces leave no timer behind";
    EXPECT_EQ(reader->countHeard(0x5E), 2u);
}

// ---- Threads
// -------------------------------------------------------------------------------------------------

// Commands from several app threads while the reader answers on the link's thread, the timer runs on
// its own and events land on the main queue. The record is shared by all of them: every frame the
// reader hears must carry the payload of the command its ID names, never a mix of two commands.
TEST_F(OroPadCommandTest, CommandsFromManyThreadsNeverMixNameAndPayload) {
    connect(OroPadLink::Classic);
    // The payloads allowed for each ID sent below. The IDs alone would not reveal a mix-up, but a
    // name paired with another command's payload would: 0x72 must be empty and 0x44 must hold 00
    // or 01, while the others hold 10.
    const std::map<std::uint8_t, std::vector<std::string>> expected{
        {0x26, {"10"}}, {0x28, {"10"}}, {0x7E, {"10"}}, {0x08, {"10"}}, {0x44, {"00", "01"}}, {0x72, {""}}};
    // The threads spin on this flag until all of them exist, so they start together and their
    // calls overlap as much as possible.
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&, t] {
            while (!go) std::this_thread::yield();
            for (int i = 0; i < 20; ++i) {
                // Adding the thread's number shifts its cycle, so in the same round the three
                // threads call different methods. That makes a mix of two different commands
                // possible, which is what the test looks for.
                switch ((i + t) % 6) {
                    case 0:
                        driver->powerOnIcc();
                        break;
                    case 1:
                        driver->powerOffIcc();
                        break;
                    case 2:
                        driver->cancelCheckCard();
                        break;
                    case 3:
                        driver->getDeviceInfo();
                        break;
                    case 4:
                        // Both results do occur: the first thread gets here at rounds 4, 10 and 16
                        // and sends true, the second at rounds 3, 9 and 15 and sends false.
                        driver->sendVerifyIDResult(i % 2 == 0);
                        break;
                    default:
                        driver->startGetPhoneNumber();
                        break;
                }
                // Rounds 0, 5, 10 and 15 also inject a frame from the reader, which makes the
                // driver acknowledge it in the midst of the app's commands.
                if (i % 5 == 0) reader->sendFrame(0x30, h("00"));
            }
        });
    }
    go = true;
    // Only this thread moves the clock: 200 steps of 5 ms give one virtual second, during which
    // sends, answers and timers run against the app threads.
    for (int i = 0; i < 200; ++i) {
        clock->runUntilIdle();
        clock->advance(std::chrono::milliseconds(5));
    }
    // The threads must have ended before the clock runs on, so that the 15 s below really drain
    // the last command and the final state can be checked.
    for (auto& th : threads) th.join();
    runFor(15);  // every wait and resend has ended
    const auto heard = reader->heardCommands();
    // An empty list would let the loop pass without checking anything. The number and order of the
    // frames are left open; only the match between ID and payload is required.
    ASSERT_FALSE(heard.empty());
    for (const auto& f : heard) {
        SCOPED_TRACE(oroPadHexOf(Bytes{f.id}));
        // This check stops the test on an unexpected ID, since looking it up in the map on the
        // next line would throw.
        ASSERT_TRUE(expected.contains(f.id));
        const auto& allowed = expected.at(f.id);
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), oroPadHexOf(f.data)), allowed.end())
            << oroPadHexOf(f.data);
    }
    EXPECT_EQ(controllerState(), EmvDevice3_MainControllerState_Idle);
    EXPECT_EQ(driver->resentCmdCount(), 0);
}

// ---- Queued deliveries
// -----------------------------------------------------------------------------------------

// A second result of the same kind within the delay replaces the first: one event, with the data of
// the moment it is delivered; a transaction result also drops the preset amount and the command.
TEST_F(OroPadCommandTest, QueuedDeliveriesGiveOneEventWithTheLatestData) {
    connect(OroPadLink::Classic);
    // The deliveries are started on the channel's decode thread, and the clock is run until idle
    // so that the call has been made before the test changes the record again.
    const auto onDecodeThread = [&](std::function<void()> work) {
        channel->sendAndDecodeThread()->post(std::move(work));
        clock->runUntilIdle();
    };
    driver->with([](auto& r) { r.deviceInfo = Value{{"firmwareVersion", "3.50"}}; });
    onDecodeThread([&] { driver->performSelector_onReturnDeviceInfo(); });
    clock->advance(std::chrono::milliseconds(300));
    driver->with([](auto& r) { r.deviceInfo = Value{{"firmwareVersion", "3.58"}}; });
    onDecodeThread([&] { driver->performSelector_onReturnDeviceInfo(); });
    // By now 0.75 s have passed since the first result and 0.45 s since the second. If the first
    // had kept its own 0.5 s timer, an event would already be here; instead the second restarted
    // the delay.
    runFor(0.45);
    EXPECT_EQ(events->count("deviceInfo"), 0u) << "0.5 s after the second";
    ASSERT_TRUE(until([&] { return events->count("deviceInfo") == 1; }, 0.2));
    runFor(1);
    EXPECT_EQ(events->count("deviceInfo"), 1u);
    EXPECT_EQ(events->first("deviceInfo")->args["firmwareVersion"], "3.58");

    // The outcome is put into the record directly, together with a preset and a command name, so
    // that the test can see the delivery clear both.
    driver->with([](auto& r) {
        r.tempTransactionResultData["TransactionResult"] = 82;
        r.presetAmountCmdData = Bytes{0x01};
        r.currCmdName = "kCmdSet_StartEMV_0x86";
    });
    onDecodeThread([&] { driver->performSelector_onReturnTransactionResult(); });
    onDecodeThread([&] { driver->performSelector_onReturnTransactionResult(); });
    ASSERT_TRUE(until([&] { return events->count("transactionResult") == 1; }, 1));
    runFor(0.5);
    EXPECT_EQ(events->count("transactionResult"), 1u);
    // The result code is moved out of the collected data into its own field; with nothing else
    // collected, the data is an empty object, not null.
    EXPECT_EQ(events->first("transactionResult")->args, (Value{{"result", 82}, {"data", Value::object()}}));
    EXPECT_TRUE(
        driver->read([](const auto& r) { return r.presetAmountCmdData.empty() && r.currCmdName.empty(); }));

    driver->with([](auto& r) { r.cmdPayloadString = "DF8201"; });
    // This request carries the payload text kept in the record. It is read when the event is
    // delivered and then emptied, so a later delivery cannot repeat it.
    onDecodeThread([&] { driver->performSelector_onRequestVerifyID(); });
    ASSERT_TRUE(until([&] { return events->count("requestVerifyID") == 1; }, 1));
    EXPECT_EQ(events->first("requestVerifyID")->args, "DF8201");
    EXPECT_TRUE(driver->read([](const auto& r) { return r.cmdPayloadString.empty(); }))
        << "emptied once delivered";
}

// A start-swipe wait is a card wait too: a card answer is in turn once the reader acknowledged it, not
// while the wait goes unacknowledged (and is sent again).
TEST_F(OroPadCommandTest, ACardAnswerAfterAnAcknowledgedStartSwipeWaitIsInTurn) {
    connect(OroPadLink::Classic);
    const std::string_view cardAnswer = "kCmdSet_CheckCardStatus_0x7B";
    reader->withholdAcknowledgements(0xFA);
    driver->startSwipe();
    // The second frame proves that a full wait went by without an acknowledgement, so the check
    // below covers the state after a resend and not just after the first send.
    ASSERT_TRUE(until([&] { return reader->countHeard(0xFA) == 2; }, 3));
    EXPECT_TRUE(driver->isReceivedIncorrectCmd(cardAnswer));
    reader->clearWithheld();
    // The test makes no further call to the driver here: the timer's next resend gets
    // acknowledged, and that alone must put the card answer in turn.
    EXPECT_TRUE(until([&] { return !driver->isReceivedIncorrectCmd(cardAnswer); }, 3));
    EXPECT_GE(reader->countHeard(0xFA), 3u) << "acknowledged as it was sent again";
}

}  // namespace
}  // namespace draviton::test
