/*
 * Drives DVTBaseOrvikReader through connecting, card events, transactions and prompts against an
 * emulated reader, and checks both ends: the events the driver reports to its delegate and the
 * command frames the device hears. A typical test scripts the device's answers by command,
 * connects, starts an action and runs until the awaited report arrives, then settles so that
 * surplus reports or commands show up too. The fixture marks how many commands connecting took, so
 * later checks see what the test itself caused. The session lives in the shared OrvikManager, so
 * several tests also check that it is connected or has no completion left pending. Time-outs are
 * measured on the fixture's clock, which a test can move forward.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "draviton/common/dvt_api_keys.h"
#include "draviton/common/dvt_reader_enums.h"
#include "draviton/common/dvt_transaction_enums.h"
#include "draviton/core/dvt_message.h"
#include "draviton/reader/dvt_base_orvik_reader.h"
#include "draviton/reader/dvt_card_reader_driver_factory.h"
#include "draviton/reader/dvt_orvik_template.h"
#include "draviton/reader/tests/orvik_test_support.h"
#include "lumeko/mpi_util.h"
#include "platform/accessory/accessory_protocols.h"
#include "platform/ble/peripheral.h"

namespace draviton {
namespace {

using orviktest::cardStatusEvent;
using orviktest::hexBytes;
using sim::OrvikDevice;
using Codes = std::vector<std::int64_t>;

// A node's value, viewed in its record, copied out for comparing.
Bytes orvikBytesOf(vplatform::ByteView bytes) { return Bytes(bytes.begin(), bytes.end()); }

// The reader's EMV data for online authorisation: a masked PAN, the amount and a cryptogram.
constexpr const char* kOrvikOnlineEntries = "5A08476173FFFFFF0010 9F0206000000001234 9F2608A1B2C3D4E5F60718";
// The same three items without spaces, as the driver hands them out: the hex text of what is
// inside the E4 template, without the E4 tag and its length.
constexpr const char* kOrvikOnlineEntriesText =
    "5A08476173FFFFFF00109F02060000000012349F2608A1B2C3D4E5F60718";

std::string readerText(const std::optional<DVTReaderEventData>& data, std::string_view key) {
    const std::string* text = readerEventText(data, key);
    return text ? *text : std::string("<none>");
}

class OrvikReaderTest : public orviktest::OrvikFixture {
  protected:
    // The base sets up first, since connectReader() later needs its link and device. TearDown goes
    // the other way round and drops the driver before the base clears up what it was connected to.
    void SetUp() override {
        OrvikFixture::SetUp();
        reader = DVTBaseOrvikReader::create();
        reader->setDelegate(log);
    }
    void TearDown() override {
        reader.reset();
        OrvikFixture::TearDown();
    }

    // The reader as a list would show it before connecting. Metadata is empty and the battery
    // unknown, so whatever a test finds there after connecting came from the reader.
    std::shared_ptr<DVTCardReaderInfo> listed() const {
        return std::make_shared<DVTCardReaderInfo>("Anvil 0042", DVTReaderTypeBluetooth, DVTReaderModelR850,
                                                   vplatform::Value::object(), DVTBatteryStatusUnknown,
                                                   DVTCardReaderStatusAvailable);
    }
    // Waits for exactly one Connected report, so it is meant to run once per test on a log that
    // holds none yet. The command count is taken after settling; taken earlier, late preparation
    // commands would be counted as the test's own.
    void connectReader() {
        reader->connect(link->accessory(), listed());
        ASSERT_TRUE(runUntil([&] { return log->count(DVTReaderEventCodeConnected) == 1; }));
        settle();
        commandsBefore = device->receivedCommands().size();
    }
    // CLA and INS of each command heard since the reader was connected.
    std::vector<std::uint16_t> instructionsSinceConnect() const {
        // In a frame as heard, CLA is byte 3 and INS is byte 4; D0 and 62 there become 0xD062.
        std::vector<std::uint16_t> out;
        const auto heard = device->receivedCommands();
        for (std::size_t i = commandsBefore; i < heard.size(); ++i)
            out.push_back(static_cast<std::uint16_t>(heard[i][3] << 8 | heard[i][4]));
        return out;
    }
    // The data field of the last command heard with this CLA and INS.
    vplatform::Bytes lastDataOf(std::uint16_t claIns) const {
        const auto heard = device->receivedCommands();
        // Searches from the newest frame back, since the same command may be sent several times in
        // one test.
        for (auto it = heard.rbegin(); it != heard.rend(); ++it) {
            if ((static_cast<std::uint16_t>((*it)[3] << 8 | (*it)[4])) != claIns) continue;
            // Byte 7 holds the data length and the data starts at byte 8; a frame of nine bytes or
            // fewer has no data field. For the data E0048A023030, byte 7 is 6 and bytes 8 to 13
            // are returned.
            if (it->size() <= 9) return {};
            return vplatform::Bytes(it->begin() + 8, it->begin() + 8 + (*it)[7]);
        }
        // A command that was never heard gives the same empty result as one without data, so a
        // test that must tell them apart has to look at the instructions too.
        return {};
    }
    // Returns -1 both when no finish was reported and when the finish carries no result number.
    // The case tables use the same -1 for rows that expect no finish.
    std::int64_t finishResult() const {
        const auto* finish = log->last(DVTReaderEventCodeFinishRequested);
        return finish ? readerEventNumber(finish->data, kReaderTransactionResultKey).value_or(-1) : -1;
    }
    std::string finishMessage() const {
        const auto* finish = log->last(DVTReaderEventCodeFinishRequested);
        return finish ? readerText(finish->data, kReaderTransactionErrorMessageKey)
                      : std::string("<no finish>");
    }
    // Cuts off everything up to and including Connected. If the log was cleared after connecting,
    // there is no such entry and the whole log is returned.
    Codes codesAfterConnect() const {
        Codes all = log->codes();
        const auto connected = std::find(all.begin(), all.end(), DVTReaderEventCodeConnected);
        return connected == all.end() ? all : Codes(connected + 1, all.end());
    }
    // The amount is given as decimal text and reaches the reader in cents: the default 12.34 goes
    // out as 000000001234 in tag 9F02.
    void dip(const char* amount = "12.34") {
        reader->collectCardDataWithInputMethod(DVTCardInputMethodDip,
                                               DVTAmount(vplatform::Decimal::parse(amount)));
    }

    std::shared_ptr<orviktest::OrvikReportLog> log =
        std::make_shared<orviktest::OrvikReportLog>([this] { return elapsed(); });
    std::shared_ptr<DVTBaseOrvikReader> reader;
    std::size_t commandsBefore = 0;
};

// ---- Connecting --------------------------------------------------------------------------------

TEST_F(OrvikReaderTest, ConnectingPreparesTheReaderAndReportsItWithMetadataAndBattery) {
    connectReader();
    EXPECT_EQ(log->codes(), (Codes{DVTReaderEventCodeConnecting, DVTReaderEventCodeConnected}));
    // Name and model are those passed in with listed(), while battery and metadata, unknown and
    // empty there, now hold what the reader answered. Connected can therefore be reported only
    // after these answers are in.
    const auto info = readerEventCardInfo(log->last(DVTReaderEventCodeConnected)->data);
    ASSERT_NE(info, nullptr);
    EXPECT_EQ(info->name(), "Anvil 0042");
    EXPECT_EQ(info->cardReaderModel(), DVTReaderModelR850);
    EXPECT_EQ(info->batteryStatus(), DVTBatteryStatusPluggedIn) << "the emulator charges (byte 01)";
    EXPECT_EQ(info->metadata(), (vplatform::Value{{kReaderSerialNumber, "ORV-0001"},
                                                  {kOrvikOsVersion, "9.4.2"},
                                                  {kOrvikOsType, "OS"},
                                                  {kOrvikMpiVersion, "2.1.0"}}));
    // Battery, clock, software information, configuration, log cleared: one command each, in order.
    std::vector<std::uint32_t> headers;
    // Packs bytes 3 to 6, that is CLA, INS, P1 and P2, into one number, because the parameters
    // matter here as well: D0, E1, 01 and 00 give 0xD0E10100.
    for (const auto& c : device->receivedCommands())
        headers.push_back(static_cast<std::uint32_t>(c[3]) << 24 | c[4] << 16 | c[5] << 8 | c[6]);
    EXPECT_EQ(headers,
              (std::vector<std::uint32_t>{0xD0620000, 0xD0100000, 0xD0000000, 0xD0010000, 0xD0E10100}));
    EXPECT_TRUE(OrvikManager::sharedInstance()->isConnected());

    reader->disconnect();
    // Nothing runs the loop between the call and this check, so disconnect() must report the event
    // and close the session before it returns.
    EXPECT_EQ(log->codes().back(), DVTReaderEventCodeDisconnected);
    EXPECT_FALSE(OrvikManager::sharedInstance()->isConnected());
}

TEST_F(OrvikReaderTest, BatteryStateFromTheChargingByteAndPercentage) {
    struct Case {
        unsigned long charging, percentage;
        std::int64_t status;
    };
    // The charging byte is judged before the percentage: 01 means plugged in even at 5 %, and FF
    // gives low even at 90 %. With 00 the percentage decides, and the limit lies between 20 and
    // 21.
    const Case cases[] = {
        {0xFF, 90, DVTBatteryStatusLow},
        {0x01, 5, DVTBatteryStatusPluggedIn},
        {0x00, 21, DVTBatteryStatusNominal},
        {0x00, 20, DVTBatteryStatusLow},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.charging) + "/" + std::to_string(c.percentage));
        EXPECT_EQ(DVTBaseOrvikReader::batteryStatusWithOrvikBatteryData(c.charging, c.percentage), c.status);
    }
}

// A device that cannot be used, either a Bluetooth LE peripheral or none at all, fails without a
// reader description. A real accessory that stays silent on 0xD062, the first command of the
// preparation, fails with the description, and the session opened for it must be closed again.
TEST_F(OrvikReaderTest, AConnectionThatCannotBeMadeIsReportedOnce) {
    struct Case {
        const char* name;
        std::function<DVTReaderDevice()> device;
        bool withDescriptor;
        bool silentBattery;
    };
    const Case cases[] = {
        {"not an accessory",
         [] {
             return DVTReaderDevice(
                 std::make_shared<vplatform::ble::Peripheral>(std::weak_ptr<vplatform::ble::CentralManager>(),
                                                              vplatform::ble::Uuid::fromData({0xFF, 0xA0})));
         },
         false, false},
        {"no device", [] { return DVTReaderDevice(); }, false, false},
        {"a reader that does not answer", [&] { return DVTReaderDevice(link->accessory()); }, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The wait below counts errors in the log, so an error left from the row before would end
        // it at once.
        log->reports.clear();
        if (c.silentBattery) device->setSilent(0xD062);
        const double began = elapsed();
        reader->connect(c.device(), listed());
        // The limit of 30 seconds leaves room for the driver's own time-out of 5; the elapsed time
        // is then checked for the silent row.
        ASSERT_TRUE(runUntil([&] { return log->count(DVTReaderEventCodeConnectionErrored) == 1; },
                             std::chrono::seconds(30)));
        EXPECT_EQ(log->codes(), (Codes{DVTReaderEventCodeConnecting, DVTReaderEventCodeConnectionErrored}));
        const auto& data = log->reports.back().data;
        EXPECT_EQ(data.has_value(), c.withDescriptor);
        if (c.silentBattery) {
            EXPECT_NEAR(elapsed() - began, 5.0, 0.01) << "the driver's own time-out";
            EXPECT_FALSE(OrvikManager::sharedInstance()->isConnected());
            EXPECT_EQ(readerEventCardInfo(data)->name(), "Anvil 0042");
        }
        device->clearAnswers();
    }
}

TEST_F(OrvikReaderTest, TheFactoryMakesThisDriverForBothModels) {
    for (const auto model : {DVTReaderModelR820, DVTReaderModelR850}) {
        SCOPED_TRACE(model);
        // The cast also accepts a class derived from DVTBaseOrvikReader, so a model could get its
        // own subclass without breaking this test.
        EXPECT_NE(std::dynamic_pointer_cast<DVTBaseOrvikReader>(
                      DVTCardReaderDriverFactory::shared().makeDriver(model)),
                  nullptr);
    }
}

// ---- Card status -------------------------------------------------------------------------------

TEST_F(OrvikReaderTest, CardStatusMessagesBecomeReaderEventsOnceEach) {
    // Thirty characters is the shortest encrypted data taken as a good swipe here; the row with 29
    // but otherwise the same event must fail.
    const std::string sred30(30, 'A');
    const std::string track2 = ";476173******0010=25122011234";
    struct Case {
        const char* name;
        std::vector<vplatform::Bytes> events;
        Codes codes;
    };
    // A repeated status is reported once, and a removal counts only after a card was seen, even
    // one whose insertion was an error. A swipe needs both enough data and the status 0x05; with
    // 0x01 the same data is an error. The good swipe must stay the last row, because the checks
    // after the loop read its report from the log.
    const Case cases[] = {
        {"chip card inserted twice, removed",
         {cardStatusEvent(0x03, 0), cardStatusEvent(0x03, 0), cardStatusEvent(0x00, 0)},
         {DVTReaderEventCodeCardInserted, DVTReaderEventCodeCardRemoved}},
        {"card without chip, removed",
         {cardStatusEvent(0x01, 0), cardStatusEvent(0x00, 0)},
         {DVTReaderEventCodeInsertErrored, DVTReaderEventCodeCardRemoved}},
        {"removal with nothing inserted", {cardStatusEvent(0x00, 0)}, {}},
        {"swipe with 29 characters of data",
         {cardStatusEvent(0x00, 0x05, std::string(29, 'A'), track2)},
         {DVTReaderEventCodeSwipeErrored}},
        {"swipe without tracks",
         {cardStatusEvent(0x00, 0x01, sred30, track2)},
         {DVTReaderEventCodeSwipeErrored}},
        {"good swipe", {cardStatusEvent(0x00, 0x05, sred30, track2)}, {DVTReaderEventCodeCardSwiped}},
    };
    // Connects once for the whole table. The drivers made in the loop are not connected
    // themselves; they hear the events over the session that stays open in the shared
    // OrvikManager.
    connectReader();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh driver starts with no card event remembered.
        reader = DVTBaseOrvikReader::create();
        reader->setDelegate(log);
        log->reports.clear();
        for (const auto& event : c.events) device->sendUnsolicited(event);
        settle();
        EXPECT_EQ(log->codes(), c.codes);
    }
    const auto* swipe = log->last(DVTReaderEventCodeCardSwiped);
    ASSERT_NE(swipe, nullptr);
    // From ";476173******0010=25122011234" the PAN is what stands before the equals sign; the four
    // digits after it, 2512, are the expiry date, and the next three, 201, the service code.
    EXPECT_EQ(readerText(swipe->data, kReaderMaskedPanKey), "476173******0010");
    EXPECT_EQ(readerText(swipe->data, kReaderExpiryDateKey), "2512");
    EXPECT_EQ(readerText(swipe->data, kReaderServiceCodeKey), "201");
    EXPECT_EQ(readerText(swipe->data, kReaderTrackDataKey), sred30);
    EXPECT_EQ(readerText(swipe->data, kReaderKsnKey), "FFFF9876543210E0");
    EXPECT_EQ(readerText(swipe->data, kReaderCardholderNameKey), "<none>") << "the null object";
}

TEST_F(OrvikReaderTest, EventsTheDriverDoesNotUseChangeNothing) {
    connectReader();
    for (const char* body : {"DFA2050135", "C30105 C4024F4B", "DFA2090103", "DFAB0104 31323334", "9F0201 00"})
        device->sendUnsolicited(hexBytes(body));
    // The body is that of an inserted chip card, which would be reported as CardInserted; the
    // status word 6F00 alone keeps the driver from using it.
    device->sendUnsolicited(cardStatusEvent(0x03, 0), 0x6F, 0x00);  // a failed event
    settle();
    EXPECT_TRUE(codesAfterConnect().empty());
    EXPECT_FALSE(reader->isBusy());
}

// ---- Transactions ------------------------------------------------------------------------------

TEST_F(OrvikReaderTest, AnOnlineDipGivesTheEmvDataAndTheContinuationGivesTheResult) {
    // The template tag of an answer decides what happens next: E4 asks for online authorisation
    // and leads to EmvDataReceived, while E3 is an approval and ends the transaction.
    device->setAnswer(0xDED1, {OrvikDevice::tlv(0xE4, hexBytes(kOrvikOnlineEntries))});
    device->setAnswer(0xDED2, {OrvikDevice::tlv(0xE3, hexBytes("9F2701409F2608A1B2C3D4E5F60718"))});
    connectReader();
    dip();
    EXPECT_TRUE(reader->isBusy());
    ASSERT_TRUE(runUntil([&] { return log->count(DVTReaderEventCodeEmvDataReceived) == 1; }));
    // The driver is free again once the data is handed over, since it is now the host that has to
    // answer, not the reader.
    EXPECT_FALSE(reader->isBusy());
    EXPECT_EQ(readerText(log->last(DVTReaderEventCodeEmvDataReceived)->data, kReaderTlvKey),
              kOrvikOnlineEntriesText);
    // Whatever ran is aborted before the contact transaction starts, for 12.34 US dollars.
    EXPECT_EQ(instructionsSinceConnect(), (std::vector<std::uint16_t>{0xD0FF, 0xDED1}));
    // The start carries a single outer template, and the tags are looked up inside it. The amount
    // is twelve digits in cents, so 12.34 becomes 000000001234, and 0840 is the ISO 4217 number
    // 840 for the US dollar, padded to two bytes.
    const auto start = MPITLVParser::decodeWithBytes(lastDataOf(0xDED1));
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(orvikBytesOf(MPIUtil::tlvObjectFromArrayTag(start, 0x9F02)->rawData()),
              hexBytes("000000001234"));
    EXPECT_EQ(orvikBytesOf(MPIUtil::tlvObjectFromArrayTag(start, 0x5F2A)->rawData()), hexBytes("0840"));
    EXPECT_EQ(orvikBytesOf(MPIUtil::tlvObjectFromArrayTag(start, 0x9C)->rawData()), hexBytes("00"));

    reader->finishProcessingWithTLV(std::string("8A023030"));
    ASSERT_TRUE(runUntil([&] { return log->count(DVTReaderEventCodeFinishRequested) == 1; }));
    // The host's TLV travels inside an E0 template; 8A023030 is four bytes long, hence E004 before
    // it.
    EXPECT_EQ(lastDataOf(0xDED2), hexBytes("E004 8A023030"));
    EXPECT_EQ(codesAfterConnect(),
              (Codes{DVTReaderEventCodeEmvDataReceived, DVTReaderEventCodeConfirmationRequested,
                     DVTReaderEventCodeFinishRequested}));
    // The confirmation carries the fixed kTlvApproved, not the entries of the E3 template that the
    // reader sent.
    EXPECT_EQ(readerText(log->last(DVTReaderEventCodeConfirmationRequested)->data, kReaderTlvKey),
              kTlvApproved);
    EXPECT_EQ(finishResult(), DVTTransactionResultApproved);
    EXPECT_EQ(finishMessage(), "<none>");
}

// Every answer that ends a transaction command, as the start's answer: the result it gives, and a
// finish for every one the reader will not follow up, so the transaction never waits for nothing.
TEST_F(OrvikReaderTest, EveryAnswerToTheStartEndsOrMovesTheTransaction) {
    struct Case {
        const char* name;
        OrvikDevice::Answer answer;
        Codes codes;
        std::int64_t result;  // of code 19, when there is one
        const char* message;
    };
    const auto declined = OrvikDevice::tlv(0xE5, hexBytes("9F2701008A023035"));
    // Template rows: E5 asks for a reversal and E3 for a confirmation, each before the finish.
    // Status rows: cancelling is Aborted, not Errored, and an unknown word appears in the message
    // as hex. Broken data ends as invalid data: in the E406 row, entry 5A claims eight bytes where
    // four are left, and the E420 template claims 32 bytes where three follow. Rows with -1 expect
    // no finish, as a removed card or a failed insert is reported instead.
    const Case cases[] = {
        {"declined",
         {declined},
         {DVTReaderEventCodeReversalRequested, DVTReaderEventCodeFinishRequested},
         DVTTransactionResultDeclined,
         "<none>"},
        {"approved offline",
         {OrvikDevice::tlv(0xE3, hexBytes("9F270140"))},
         {DVTReaderEventCodeConfirmationRequested, DVTReaderEventCodeFinishRequested},
         DVTTransactionResultApproved,
         "<none>"},
        {"user cancelled 9F41",
         {{}, 0x9F, 0x41},
         {DVTReaderEventCodeFinishRequested},
         DVTTransactionResultAborted,
         "<none>"},
        {"invalid public key 9F40",
         {{}, 0x9F, 0x40},
         {DVTReaderEventCodeFinishRequested},
         DVTTransactionResultErrored,
         kErrorInvalidData},
        {"card blocked 9F25",
         {{}, 0x9F, 0x25},
         {DVTReaderEventCodeFinishRequested},
         DVTTransactionResultErrored,
         kErrorCardBlocked},
        {"no smart card 9F23", {{}, 0x9F, 0x23}, {DVTReaderEventCodeCardRemoved}, -1, ""},
        {"fallback 9F28", {{}, 0x9F, 0x28}, {DVTReaderEventCodeInsertErrored}, -1, ""},
        {"read error 9F30", {{}, 0x9F, 0x30}, {DVTReaderEventCodeInsertErrored}, -1, ""},
        {"unknown status word 9F43",
         {{}, 0x9F, 0x43},
         {DVTReaderEventCodeFinishRequested},
         DVTTransactionResultErrored,
         "Reader Status 9F43"},
        {"success without data",
         {{}},
         {DVTReaderEventCodeFinishRequested},
         DVTTransactionResultErrored,
         kErrorInvalidData},
        {"other template",
         {OrvikDevice::tlv(0xE1, hexBytes("9F270140"))},
         {DVTReaderEventCodeFinishRequested},
         DVTTransactionResultErrored,
         kErrorInvalidData},
        {"online template whose entry overruns it",
         {hexBytes("E406 5A08476173FF")},
         {DVTReaderEventCodeFinishRequested},
         DVTTransactionResultErrored,
         kErrorInvalidData},
        {"template longer than the answer",
         {hexBytes("E420 5A0847")},
         {DVTReaderEventCodeFinishRequested},
         DVTTransactionResultErrored,
         kErrorInvalidData},
        {"empty online template",
         {hexBytes("E400")},
         {DVTReaderEventCodeFinishRequested},
         DVTTransactionResultErrored,
         kErrorInvalidData},
    };
    connectReader();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log->reports.clear();
        device->setAnswer(0xDED1, c.answer);
        dip();
        // Waits for the first report of whatever kind, then settles, so that a second or a wrong
        // report is caught by the comparison of the whole list.
        ASSERT_TRUE(runUntil([&] { return !log->reports.empty(); }));
        settle();
        EXPECT_EQ(log->codes(), c.codes);
        // Rows with -1 skip these checks; that no finish came is already proved by the list of
        // codes.
        if (c.result >= 0) {
            EXPECT_EQ(finishResult(), c.result);
            EXPECT_EQ(finishMessage(), c.message);
        }
        // Holds even for rows without a finish. A driver left busy or a completion left pending
        // would carry over into the next row's dip.
        EXPECT_FALSE(reader->isBusy());
        EXPECT_EQ(OrvikManager::sharedInstance()->pendingCompletionCount(), 0u);
    }
}

TEST_F(OrvikReaderTest, AFailedStartAnswerEndsTheTransactionByItsStatusWord) {
    // Contact and contactless alike; a tap is reported only for a start that succeeded.
    struct Case {
        std::int64_t method;
        std::uint16_t command;
    };
    connectReader();
    // DVTCardInputMethodUnknown is what starts a contactless transaction, with 0xDEC1;
    // DVTCardInputMethodTap sends no command, as the next test shows.
    for (const Case c : {Case{DVTCardInputMethodDip, 0xDED1}, Case{DVTCardInputMethodUnknown, 0xDEC1}}) {
        SCOPED_TRACE(c.method);
        log->reports.clear();
        device->setAnswer(c.command, {{}, 0x9F, 0x41});
        reader->collectCardDataWithInputMethod(c.method, DVTAmount(vplatform::Decimal::parse("5.00")));
        ASSERT_TRUE(runUntil([&] { return log->count(DVTReaderEventCodeFinishRequested) == 1; }));
        EXPECT_EQ(log->codes(), Codes{DVTReaderEventCodeFinishRequested});
        EXPECT_EQ(finishResult(), DVTTransactionResultAborted);
    }
}

TEST_F(OrvikReaderTest, AContactlessStartReportsTheTapThenTheData) {
    device->setAnswer(0xDEC1, {OrvikDevice::tlv(0xE4, hexBytes(kOrvikOnlineEntries))});
    connectReader();
    reader->collectCardDataWithInputMethod(DVTCardInputMethodUnknown,
                                           DVTAmount(vplatform::Decimal::parse("0.99")));
    ASSERT_TRUE(runUntil([&] { return log->count(DVTReaderEventCodeEmvDataReceived) == 1; }));
    EXPECT_EQ(codesAfterConnect(), (Codes{DVTReaderEventCodeCardTapped, DVTReaderEventCodeEmvDataReceived}));
    // Unlike a dip, a contactless start is not preceded by the abort 0xD0FF.
    EXPECT_EQ(instructionsSinceConnect(), std::vector<std::uint16_t>{0xDEC1});
    const auto start = MPITLVParser::decodeWithBytes(lastDataOf(0xDEC1));
    ASSERT_EQ(start.size(), 1u);
    // 0.99 is 99 cents, padded to twelve digits.
    EXPECT_EQ(orvikBytesOf(MPIUtil::tlvObjectFromArrayTag(start, 0x9F02)->rawData()),
              hexBytes("000000000099"));
    EXPECT_EQ(MPIUtil::tlvObjectFromArrayTag(start, 0xDFA204), nullptr) << "contact transactions only";
    // A tap read sets the driver busy without sending anything.
    reader->collectCardDataWithInputMethod(DVTCardInputMethodTap,
                                           DVTAmount(vplatform::Decimal::parse("0.99")));
    // Gives a command sent by mistake the time to reach the device before the list is compared
    // again.
    settle();
    EXPECT_TRUE(reader->isBusy());
    EXPECT_EQ(instructionsSinceConnect(), std::vector<std::uint16_t>{0xDEC1});
}

TEST_F(OrvikReaderTest, AnAbortByTheHostContinuesWithAnEmptyTemplate) {
    device->setAnswer(0xDED2, {{}, 0x9F, 0x41});
    connectReader();
    // No start came before this: the continuation is sent even when the driver has no transaction
    // running, and the reader's 9F41 then ends it as aborted.
    reader->finishProcessingWithTLV(std::nullopt);
    ASSERT_TRUE(runUntil([&] { return log->count(DVTReaderEventCodeFinishRequested) == 1; }));
    EXPECT_EQ(lastDataOf(0xDED2), hexBytes("E000"));
    EXPECT_EQ(finishResult(), DVTTransactionResultAborted);
    // Text that is not hex is no answer either.
    reader->finishProcessingWithTLV(std::string("8A02ZZ"));
    ASSERT_TRUE(runUntil([&] { return log->count(DVTReaderEventCodeFinishRequested) == 2; }));
    // Both continuations carry the same data, so it is the second finish awaited above that shows
    // a second one was sent and answered.
    EXPECT_EQ(lastDataOf(0xDED2), hexBytes("E000"));
}

// The reader reports the card while the first start runs; the communicator answers with a dip, which
// aborts that start and starts again. The first start's answer belongs to a transaction the driver gave
// up: it must not be taken as this one's.
TEST_F(OrvikReaderTest, TheAnswerToAnAbandonedStartIsDropped) {
    OrvikDevice::Answer online{OrvikDevice::tlv(0xE4, hexBytes(kOrvikOnlineEntries))};
    // The card event goes out ahead of the answer, so the driver hears of the card while its first
    // start is still unanswered.
    online.eventsBefore = {cardStatusEvent(0x03, 0)};
    device->setAnswer(0xDED1, online);
    connectReader();
    // The second dip begins inside the report of the card, just as a delegate would do it, so the
    // driver must bear being called again while it is still reporting.
    log->onReport = [&](std::int64_t code) {
        if (code == DVTReaderEventCodeCardInserted) dip();
    };
    dip();
    // Waits for the first data report and then settles: if the abandoned start's answer were taken
    // as well, a second EmvDataReceived would show in the list below.
    ASSERT_TRUE(runUntil([&] { return log->count(DVTReaderEventCodeEmvDataReceived) == 1; }));
    settle();
    EXPECT_EQ(codesAfterConnect(),
              (Codes{DVTReaderEventCodeCardInserted, DVTReaderEventCodeEmvDataReceived}));
    // Each dip sends its own abort and start, so two dips make two pairs.
    EXPECT_EQ(instructionsSinceConnect(), (std::vector<std::uint16_t>{0xD0FF, 0xDED1, 0xD0FF, 0xDED1}));
    EXPECT_EQ(OrvikManager::sharedInstance()->pendingCompletionCount(), 0u);
}

TEST_F(OrvikReaderTest, ASilentReaderEndsTheTransactionAsErroredOnTheDriversTimeOut) {
    struct Case {
        const char* name;
        std::uint16_t silent;
        double seconds;
        std::function<void()> begin;
    };
    // Each command has its own time-out: 120 seconds for a start, which includes waiting for the
    // card, 10 for an abort and 30 for a continuation. In the second row the abort stays
    // unanswered, so the transaction has to end although its start was never answered.
    const Case cases[] = {
        {"start", 0xDED1, 120.0, [this] { dip(); }},
        {"abort before the start", 0xD0FF, 10.0, [this] { dip(); }},
        {"continuation", 0xDED2, 30.0, [this] { reader->finishProcessingWithTLV(std::string("8A023030")); }},
    };
    connectReader();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log->reports.clear();
        // Clears what the row before left, above all its answer to 0xDED1, before this row's
        // command is made silent.
        device->clearAnswers();
        device->setSilent(c.silent);
        const double began = elapsed();
        c.begin();
        // The limit must exceed the longest time-out in the table, 120 seconds.
        ASSERT_TRUE(runUntil([&] { return log->count(DVTReaderEventCodeFinishRequested) == 1; },
                             std::chrono::seconds(200)));
        EXPECT_NEAR(elapsed() - began, c.seconds, 0.01);
        EXPECT_EQ(finishResult(), DVTTransactionResultErrored);
        EXPECT_EQ(finishMessage(), kErrorReaderTimedOut);
        EXPECT_FALSE(reader->isBusy());
        // The session was opened afresh: no slot of the lost answer is left to take the next one.
        EXPECT_TRUE(OrvikManager::sharedInstance()->isConnected());
        EXPECT_EQ(OrvikManager::sharedInstance()->pendingCompletionCount(), 0u);
        // Ends the silence as well: in the second row the abort has to be answered again before
        // the new dip can get its data.
        device->clearAnswers();
        device->setAnswer(0xDED1, {OrvikDevice::tlv(0xE4, hexBytes(kOrvikOnlineEntries))});
        dip();
        ASSERT_TRUE(runUntil([&] { return log->count(DVTReaderEventCodeEmvDataReceived) == 1; }));
        // The lost command's time-out does not fire again later.
        clock_->advance(std::chrono::seconds(300));
        settle();
        // The clock has moved on by 300 seconds, more than the longest time-out, so a timer left
        // running would have added a second finish.
        EXPECT_EQ(log->count(DVTReaderEventCodeFinishRequested), 1u);
    }
}

// ---- Display -----------------------------------------------------------------------------------

TEST(OrvikDisplayTest, PromptsAreLaidOutForFourLinesOfTwentyOneCharacters) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const std::string exactly21 = "Insert or swipe card.";
    const std::string ninety(90, 'x');
    // Short text is wrapped at 21 characters, each line centred and the block centred from top to
    // bottom. "Approved" has 8 characters, so (21 - 8) / 2 gives 6 spaces, and as a single line it
    // gets two line breaks before it; two or three lines get one, four get none. "Total:" stands
    // alone although more would fit, so a break follows the colon. The texts of 21 and 90
    // characters come back unchanged, and a trailing blank is dropped before centring.
    const Case cases[] = {
        {"Approved", "\n\n      Approved"},
        {"Approved ", "\n\n      Approved"},
        {"", "\n\n"},
        {exactly21, exactly21},
        {ninety, ninety},
        {"Total: 12.34 Please insert card", "\n       Total:\n 12.34 Please insert\n        card"},
        {"Please remove the card now", "\n  Please remove the\n      card now"},
        {"Please present the card to the reader and wait for it please",
         " Please present the\n card to the reader\n   and wait for it\n       please"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(DVTBaseOrvikReader::displayTextForReader(c.text), c.shown);
    }
}

TEST_F(OrvikReaderTest, PromptsAreShownWhenIdleAndOnlyTheDipPromptInterruptsATransaction) {
    // The reader waits for a card until an abort ends its transaction as cancelled.
    OrvikDevice::Answer cancelled{{}, 0x9F, 0x41};
    // The answer to the start is held back until the device hears the next abort, which keeps the
    // driver busy for as long as the test needs.
    cancelled.heldUntil = 0xD0FF;
    device->setAnswer(0xDED1, cancelled);
    connectReader();
    reader->displayMessage("Approved");
    settle();
    // Showing a prompt while idle takes the one command 0xD201, with no abort before it.
    ASSERT_EQ(instructionsSinceConnect(), std::vector<std::uint16_t>{0xD201});
    const auto shown = lastDataOf(0xD201);
    EXPECT_EQ(std::string(shown.begin(), shown.end()), "\n\n      Approved");

    dip();
    settle();
    reader->displayMessage("Processing");
    settle();
    EXPECT_EQ(instructionsSinceConnect(), (std::vector<std::uint16_t>{0xD201, 0xD0FF, 0xDED1}))
        << "not shown";
    // The dip prompt while busy: abort, show it, start again with the amount held.
    reader->displayMessage(kMessageDisplayDipCard);
    settle();
    // The first three commands are the idle prompt and the dip. The abort that follows must come
    // before the prompt, and the new start after it.
    EXPECT_EQ(instructionsSinceConnect(),
              (std::vector<std::uint16_t>{0xD201, 0xD0FF, 0xDED1, 0xD0FF, 0xD201, 0xDED1}));
    // displayMessage() is given no amount, so the 12.34 in the new start can only be the one the
    // driver kept from the dip.
    EXPECT_EQ(
        orvikBytesOf(MPIUtil::tlvObjectFromArrayTag(MPITLVParser::decodeWithBytes(lastDataOf(0xDED1)), 0x9F02)
                         ->rawData()),
        hexBytes("000000001234"));
    // The abort releases the held 9F41, which would otherwise end the transaction as aborted; the
    // driver has to drop it because it belongs to the start it gave up.
    EXPECT_TRUE(codesAfterConnect().empty()) << "the cancelled start was the driver's own doing";
    EXPECT_TRUE(reader->isBusy());
}

}  // namespace
}  // namespace draviton
