// The card transaction through the public facade, end to end: card detection, the contact EMV
// dialogue, amounts and PIN against the emulated reader of sim/kespa with a scripted card, over the
// simulated BLE radio. Time is virtual.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kespa/channel/audio/ch3_ae_audio_controller.h"
#include "kespa/channel/bluetooth/ch3_bt4_discovery.h"
#include "kespa/channel/bluetooth/ch3_bt4_generic_btv4_controller.h"
#include "kespa/channel/ch3_channel_links.h"
#include "kespa/channel/ch3_generic_channel_controller.h"
#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/channel/kespa_channel_settings.h"
#include "kespa/controller/api/kespa_controller.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/model/emv_device3_keys.h"
#include "kespa/controller/tests/controller_test_support.h"
#include "platform/ble/simulated_radio.h"
#include "platform/core/log.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/main_queue.h"
#include "platform/store/device_info.h"
#include "sim/kespa/kespa_ble_reader.h"
#include "sim/kespa/kespa_reader_emulator.h"

namespace draviton {
namespace {

using namespace std::chrono_literals;
using vplatform::Bytes;
using vplatform::Value;

// Every delegate call of a card transaction, one line each; hooks answer the reader's requests.
class TransactionCalls final : public KespaControllerDelegate {
  public:
    // A hook left empty leaves its request unanswered, and the transaction then waits at that
    // step. Hooks run inside the delegate call, so what they send goes out from within the
    // callback.
    std::function<void()> onTerminalTime;
    std::function<void(const Value&)> onApplications;
    std::function<void(std::uint64_t)> onPin;
    std::function<void(const std::string&)> onOnline;

    void onBTConnected(const std::any&) override { add("connected"); }
    // Type and text are joined into one line, so type 7 with the text
    // "ErrorType_IllegalStateException" is recorded as "error:7:ErrorType_IllegalStateException".
    // Tests compare that whole line.
    void onErrorErrorMessage(std::uint64_t type, const std::string& message) override {
        add("error:" + std::to_string(type) + ":" + message);
    }
    void onWaitingForCard(std::uint64_t mode) override { add("waiting:" + std::to_string(mode)); }
    void onReturnCheckCardResultCardData(std::uint64_t result, const Value& card) override {
        add("card:" + std::to_string(result));
        std::lock_guard lock(mutex_);
        card_ = card;
    }
    void onRequestTerminalTime() override {
        add("terminalTime");
        // By now add() has released the mutex. A hook may cause further delegate calls, such as an
        // error for refused input, and these would deadlock if the lock were still held.
        if (onTerminalTime) onTerminalTime();
    }
    void onRequestSelectApplication(const Value& list) override {
        // The list is kept as compact JSON, so names and order are both part of the comparison, as
        // in applications:["A","B"].
        add("applications:" + list.dump());
        if (onApplications) onApplications(list);
    }
    using KespaControllerDelegate::onRequestPinEntry;
    // An override hides the other functions of the same name in the base class; the using
    // declaration above keeps them visible.
    void onRequestPinEntry(std::uint64_t source) override {
        add("pin:" + std::to_string(source));
        if (onPin) onPin(source);
    }
    void onReturnPinEntryResultData(std::uint64_t result, const Value&) override {
        add("pinResult:" + std::to_string(result));
    }
    void onRequestOnlineProcess(const std::string& tlv) override {
        add("online");
        if (onOnline) onOnline(tlv);
    }
    void onReturnTransactionResult(std::uint64_t result) override { add("result:" + std::to_string(result)); }
    // The amount goes into the same field as the card data, so lastDictionary() gives whichever of
    // the two came last.
    void onReturnAmount(const Value& amount) override {
        add("amount");
        std::lock_guard lock(mutex_);
        card_ = amount;
    }

    // Returns a copy taken under the lock, so a caller can walk the list while more calls come in.
    // Iterators from two separate calls belong to different vectors and must not be mixed.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    bool has(const std::string& call) const {
        const auto all = calls();
        return std::find(all.begin(), all.end(), call) != all.end();
    }
    std::vector<std::string> errors() const {
        std::vector<std::string> out;
        // Searching backwards from position 0 can match only at the start, which makes this a
        // prefix test.
        for (const auto& c : calls())
            if (c.rfind("error:", 0) == 0) out.push_back(c);
        return out;
    }
    Value lastDictionary() const {
        std::lock_guard lock(mutex_);
        return card_;
    }
    // Only the list of calls is emptied. The last card or amount dictionary stays until another
    // one replaces it.
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

  private:
    void add(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    Value card_;
};

// Runs the facade, controller and channel against an emulated reader. Nothing moves by itself in
// virtual time: a test acts, then calls until() or idleFor() to let timers and deliveries happen,
// and then looks at the recorded calls or at what the reader decoded.
class CardTransactionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Link state is shared by the whole process, so it is reset before the channel is built;
        // otherwise a test could start with what an earlier one left behind.
        test::resetSharedLinkState("17.2");
        channel = std::make_shared<CH3_GenericChannelController>(std::make_shared<test::NoClassicLink>(),
                                                                 makeDefaultBTv4Link());
        channel->start();
        controller = EmvDevice3_MainController::create(
            {channel, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
        facade = KespaController::create(controller);
        facade->setDelegate(calls);
        // Waits for Bluetooth to be reported as enabled before any test starts a scan. A failure
        // here is fatal to SetUp, so the test body does not run, while TearDown still does.
        ASSERT_TRUE(
            vplatform::MainQueue::shared()->runUntil([&] { return channel->isBluetoothEnabled(); }, 5s));
    }
    // Timers are stopped first, so none fires into objects that are being taken down. The facade
    // goes before the controller it wraps, the reader before the link, and the shared state last.
    // The reader is null in a test that never connected one.
    void TearDown() override {
        if (controller) controller->stopTimerInAllThread();
        facade.reset();
        controller.reset();
        if (reader) reader->powerOff();
        channel->releaseBTv4Resource();
        channel.reset();
        test::clearSharedLinkState();
    }
    // Gives true as soon as the condition holds and false once the given span of virtual time has
    // passed without it. The result has to be checked, because a time-out is not reported here.
    bool until(const std::function<bool()>& done, double seconds = 10) {
        return test::runVirtualTimeUntil(*clock, done, seconds);
    }
    void idleFor(double seconds) {
        // The condition never holds, so the full span passes. Use it to show that something does
        // not happen; a wait that ends early could not prove that.
        until([] { return false; }, seconds);
    }
    // Powers a reader with `profile`, finds it and connects it through the facade.
    void connectReader(sim::KespaReaderProfile profile = {}) {
        // Contains fatal assertions, which leave only this function. After a failed connection the
        // calling test goes on, and its own assertions then fail as well.
        reader = std::make_shared<sim::KespaBleReader>("KSP-LE 2201");
        reader->setRssi(-60);
        reader->powerOn();
        emulator = sim::KespaReaderEmulator::attach(*reader, profile);
        facade->scanBTv4ScanTimeout(std::nullopt, 30);
        std::shared_ptr<vplatform::ble::Peripheral> found;
        // The reader is picked out by its identifier, because the discovery is shared and could
        // list other peripherals too.
        ASSERT_TRUE(until([&] {
            for (const auto& p : CH3_BT4_Discovery::sharedInstance()->foundPeripherals())
                if (p->identifier() == reader->identifier()) found = p;
            return found != nullptr;
        }));
        facade->stopScanBTv4();
        facade->connectBTv4(found);
        // The connection is complete only when the delegate hears of it. The list is then emptied,
        // so a test can compare all its calls without the ones made by connecting.
        ASSERT_TRUE(until([&] { return calls->has("connected"); }));
        calls->clear();
    }
    // The data of every command `id` the reader decoded, as hex.
    std::vector<std::string> sent(const std::string& id) const {
        std::vector<std::string> out;
        // These are commands that reached the reader and were decoded, in order of arrival. The
        // list grows throughout a test, so repeated steps compare with a count taken beforehand.
        for (const auto& c : emulator->commands())
            if (c.commandID == id) out.push_back(ch3_hex::encode(c.data));
        return out;
    }
    static bool contains(const std::string& text, const std::string& part) {
        return text.find(part) != std::string::npos;
    }

    // The clock comes before its scope, and both come before everything that reads the time.
    // Members are destroyed in reverse order, so the virtual clock stays in force until the
    // objects below are gone.
    std::shared_ptr<vplatform::VirtualClock> clock = std::make_shared<vplatform::VirtualClock>();
    vplatform::ClockScope clockScope{clock};
    std::shared_ptr<CH3_GenericChannelController> channel;
    std::shared_ptr<EmvDevice3_MainController> controller;
    std::shared_ptr<KespaController> facade;
    std::shared_ptr<TransactionCalls> calls = std::make_shared<TransactionCalls>();
    std::shared_ptr<sim::KespaBleReader> reader;
    std::shared_ptr<sim::KespaReaderEmulator> emulator;
};

// ---- Card detection --------------------------------------------------------------------------------------

TEST_F(CardTransactionTest, CheckCardWaitsTheTimeoutAndAMarginAfterTheAcknowledgement) {
    connectReader();
    // A reader that acknowledges the check and then never sees a card.
    emulator->setAnswer("8100", [](const sim::KespaReaderEmulator::HostCommand&) {
        return sim::KespaReaderEmulator::Answer{"0101", test::h("DF0E0103"), 0};
    });
    facade->checkCard();
    // The acknowledgement comes in on the link's thread, at any point of a time step: the last time
    // it was not yet seen bounds the moment the wait began from below.
    auto acknowledged = vplatform::monotonicNow();
    ASSERT_TRUE(until(
        [&] {
            if (calls->has("waiting:3")) return true;
            acknowledged = vplatform::monotonicNow();
            return false;
        },
        2));
    // DF39 1000, DF0E 03 (swipe or insert), DF60 0120 (120 s as decimal digits).
    EXPECT_EQ(sent("8100"), std::vector<std::string>{"DF390203E8DF0E0103DF60020120"});

    // The wait is 120 s plus 1.5 s, so 121.5 s in all. At 121.3 s nothing may have been reported
    // yet, and the next second must bring the result.
    idleFor(121.3);
    EXPECT_FALSE(calls->has("card:0")) << "the wait is the time-out and 1.5 s";
    ASSERT_TRUE(until([&] { return calls->has("card:0"); }, 1));
    // The noted time lies at or before the real start of the wait, so the measured span can only
    // be too long, never too short. A wait of the right length cannot fail this by a time step.
    EXPECT_GE(vplatform::monotonicNow() - acknowledged, 121500ms);
    EXPECT_TRUE(calls->errors().empty());
}

TEST_F(CardTransactionTest, CheckCardPayloadFollowsTheInput) {
    connectReader();
    emulator->setAnswer("8100", [](const sim::KespaReaderEmulator::HostCommand&) {
        return sim::KespaReaderEmulator::Answer{"0101", {}, 0};
    });
    struct Case {
        const char* name;
        Value input;
        std::string payload;  // empty: refused
        std::string error;
    };
    // An empty dictionary is not the same as no argument: it sends DF0E 05, where checkCard()
    // alone sends 03. In the second row mode 2 becomes DF0E 04, 5 s becomes the digits 0005, the
    // PIN request becomes DF02 01, and "1.5" with two decimals becomes 150, padded to twelve
    // digits in 9F02.
    const std::vector<Case> cases{
        {"defaults: swipe or tap", Value::object(), "DF390203E8DF0E0105DF60020120", ""},
        {"tap for 5 s with PIN and an amount without currency",
         {{"checkCardMode", 2}, {"checkCardTimeout", 5}, {"requirePinEntry", true}, {"amount", "1.5"}},
         "DF390203E8DF0E0104DF60020005DF0201019F0206000000000150",
         ""},
        {"odd key", {{"encPinKey", "ABC"}}, "", "error:3:Invalid hex string format of encPinKey"},
        {"QR without data", {{"checkCardMode", 8}}, "", "error:0:Missing qrCodeData input"},
        {"bad amount",
         {{"amount", "1.234"}},
         "",
         "error:3:Invalid decimal places. Maximum decimal places is 2."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls->clear();
        const auto before = sent("8100").size();
        facade->checkCard(c.input);
        if (c.payload.empty()) {
            ASSERT_TRUE(until([&] { return !calls->errors().empty(); }, 2));
            EXPECT_EQ(calls->errors(), std::vector<std::string>{c.error});
            // The error could be reported ahead of a command that is still on its way, so half a
            // second passes before the count is compared.
            idleFor(0.5);
            EXPECT_EQ(sent("8100").size(), before) << "nothing is sent";
            continue;
        }
        ASSERT_TRUE(until([&] { return sent("8100").size() == before + 1; }, 2));
        EXPECT_EQ(sent("8100").back(), c.payload);
        // The cancel must wait for this acknowledgement, since a cancel sent while the check is
        // still unanswered is refused. The answer carries no mode, and 3 is what the delegate
        // hears for both payloads.
        ASSERT_TRUE(until([&] { return calls->has("waiting:3"); }, 2));
        facade->cancelCheckCard();
        ASSERT_TRUE(until([&] { return sent("8010").size() >= 1; }, 2));
        // DF59 names the command to be cancelled, here the check 8100.
        EXPECT_EQ(sent("8010").back(), "DF59028100");
        // Ends the check that is still running in the controller; otherwise the next case would
        // meet a command in progress.
        controller->resetEmvDeviceController(false);
    }
}

// One command is outstanding at a time: a cancel asked before the reader has answered the check is
// refused as any other command would be, and nothing goes out for it. Once the reader has answered, the
// cancel goes out once, and the next check is taken as any other.
TEST_F(CardTransactionTest, ACancelBeforeTheReaderAnsweredTheCheckIsRefusedAndTakenOnceItHas) {
    connectReader();
    // A reader that acknowledges the check and then never sees a card. Its first acknowledgement waits
    // until the app has asked for the cancel, so the cancel always comes before the reader's answer.
    std::promise<void> cancelAsked;
    // The answer function is copied and runs again for the second check, so it needs a future that
    // can be copied and waited on more than once. By then the value is set and the wait ends at
    // once.
    std::shared_future<void> asked = cancelAsked.get_future().share();
    emulator->setAnswer("8100", [asked](const sim::KespaReaderEmulator::HostCommand&) {
        // This wait is in real time, not virtual time, and is limited so that a failing test
        // cannot block the link's thread for good.
        asked.wait_for(std::chrono::seconds(5));
        return sim::KespaReaderEmulator::Answer{"0101", test::h("DF0E0103"), 0};
    });
    // The cancel of the check is answered with its generic-cancel result: DF59 the check, DE 00 done.
    emulator->setAnswer("8010", [](const sim::KespaReaderEmulator::HostCommand&) {
        return sim::KespaReaderEmulator::Answer{"0011", test::h("DF59028100DE0100"), 0};
    });
    facade->checkCard(Value{{"checkCardTimeout", 5}});
    facade->cancelCheckCard();
    // Released only after both facade calls have returned, which fixes the order: check, cancel,
    // acknowledgement.
    cancelAsked.set_value();
    ASSERT_TRUE(until([&] { return !calls->errors().empty(); }, 3))
        << ::testing::PrintToString(calls->calls());
    // The refusal must not disturb the check itself: its acknowledgement is still taken, and the
    // wait for a card begins as usual below.
    EXPECT_EQ(calls->errors(), std::vector<std::string>{"error:7:ErrorType_IllegalStateException"});
    ASSERT_TRUE(until([&] { return calls->has("waiting:3"); }, 3))
        << ::testing::PrintToString(calls->calls());
    EXPECT_TRUE(sent("8010").empty()) << "the refused cancel never reached the reader";

    calls->clear();
    facade->cancelCheckCard();
    ASSERT_TRUE(until([&] { return sent("8010").size() == 1; }, 3))
        << ::testing::PrintToString(calls->calls());
    EXPECT_EQ(sent("8010").back(), "DF59028100");
    // Seven seconds outlast the check's own wait of 5 s plus the 1.5 s margin, so a timer that
    // survived the cancel, or a repeated command, would show up in this span.
    idleFor(7);
    EXPECT_EQ(sent("8100").size(), 1u) << "the cancelled check is not sent again";
    EXPECT_EQ(sent("8010").size(), 1u);
    EXPECT_TRUE(calls->errors().empty()) << ::testing::PrintToString(calls->errors());

    calls->clear();
    // A new check is accepted and reported like the first, which shows that the cancel left no
    // command outstanding.
    facade->checkCard(Value{{"checkCardTimeout", 5}});
    ASSERT_TRUE(until([&] { return calls->has("waiting:3"); }, 3))
        << ::testing::PrintToString(calls->calls());
    EXPECT_EQ(sent("8100").size(), 2u);
    EXPECT_TRUE(calls->errors().empty()) << ::testing::PrintToString(calls->errors());
}

TEST_F(CardTransactionTest, SwipedPacketOfFormat65GivesEveryCardField) {
    connectReader();
    sim::KespaCard card;
    emulator->presentSwipe(card);
    // Outer tags that a format-65 packet overrides: none of them may reach the card data.
    emulator->setCheckCardResultExtraTlv(test::h("5F200A4F555445522F4E414D45C408999999FFFFFF9999"));
    facade->checkCard(Value{{"checkCardMode", 0}, {"requirePinEntry", true}});
    ASSERT_TRUE(until([&] { return calls->has("card:4"); }));
    // The PIN taken on the keypad is reported first, then the swiped card.
    const auto all = calls->calls();
    // Both searches run over the same copy of the calls, so the two positions can be compared.
    const auto pin = std::find(all.begin(), all.end(), "pinResult:0");
    const auto swiped = std::find(all.begin(), all.end(), "card:4");
    // Checked first because a missing PIN line would give the end of the list, and its position
    // would mean nothing in the comparison below.
    ASSERT_NE(pin, all.end());
    EXPECT_LT(pin - all.begin(), swiped - all.begin());

    const Value data = calls->lastDictionary();
    EXPECT_EQ(data["formatID"], "65");
    // The first six and the last four of the sixteen digits stay readable; the six between them
    // are X.
    EXPECT_EQ(data["maskedPAN"], "476173XXXXXX0119");
    EXPECT_EQ(data["cardholderName"], card.cardholderName);
    EXPECT_EQ(data["expiryDate"], card.expiry);
    EXPECT_EQ(data["serviceCode"], card.serviceCode);
    EXPECT_EQ(data["ksn"], card.ksn);
    EXPECT_EQ(data["track2Length"], "33") << "DF827A 21 read as a number";
    // 80 hex characters are 40 bytes, which is the track length of 33 rounded up to the next
    // multiple of eight.
    EXPECT_EQ(data["encTrack2"].get<std::string>().size(), 80u);
    // These keys must be absent altogether, not present with an empty value.
    EXPECT_FALSE(data.contains("pan"));
    EXPECT_FALSE(data.contains("PANLength"));
    EXPECT_TRUE(calls->errors().empty());
}

// ---- The EMV dialogue ----------------------------------------------------------------------------------

TEST_F(CardTransactionTest, ContactTransactionRunsEndToEndWithTheAppAnsweringEachRequest) {
    connectReader();
    sim::KespaCard card;
    card.applications = {"VISA CREDIT", "VISA DEBIT"};
    emulator->insertCard(card);
    const auto kc = facade;
    calls->onTerminalTime = [kc] { kc->sendTerminalTime("191231235959"); };
    // The refused choice leaves the reader's request open, so the second call still answers it.
    // The list has entries 0 and 1, which puts 2 just outside.
    calls->onApplications = [kc](const Value&) {
        kc->selectApplication(2);  // out of range: the list has two entries
        kc->selectApplication(1);
    };
    // Two refusals and then a valid PIN: the first is too short, the second has a letter, and the
    // third is sent. As with the application, a refused entry does not use up the request.
    calls->onPin = [kc](std::uint64_t) {
        kc->sendPinEntryResult("123");
        kc->sendPinEntryResult("12a4");
        kc->sendPinEntryResult("9357");
    };
    std::string onlineTlv;
    // The blanks around the hex text are there on purpose: the reader must receive it without
    // them. The string captured by reference lives in the test body, which waits for the
    // transaction's result before reading it.
    calls->onOnline = [kc, &onlineTlv](const std::string& tlv) {
        onlineTlv = tlv;
        kc->sendOnlineProcessResult("  8A023030  ");
    };

    facade->startEmvWithData(Value{{"amount", "12.5"},
                                   {"currencyCode", "840"},
                                   {"transactionType", 0},
                                   {"checkCardMode", 1},
                                   {"emvOption", 0}});
    // The result is the last call of the dialogue, so once it is here the whole list can be
    // compared.
    ASSERT_TRUE(until([&] { return calls->has("result:0"); }, 20));

    const std::vector<std::string> expected{
        "terminalTime",
        "applications:[\"VISA CREDIT\",\"VISA DEBIT\"]",
        "error:2:ErrorType_InvalidInput_InputValueOutOfRange 06",
        "pin:0",
        "error:2:ErrorType_InvalidInput_InputValueOutOfRange",
        "error:1:ErrorType_InvalidInput_NotNumeric",
        "pinResult:0",
        "online",
        "result:0",
    };
    // The comparison is exact, so an extra, missing or misplaced call fails it. Each input error
    // stands right after the request whose hook caused it.
    EXPECT_EQ(calls->calls(), expected);

    const auto dialogue = emulator->cardDialogue();
    // DF39, DF20 00, 9C 00, DF0E 02, then the amount: 9C 04, 9F02 1250, 9F03 0, 5F2A 0840, 5F36 02, the
    // default glyph of "U".
    EXPECT_TRUE(contains(dialogue.startEmvTlv, "DF390203E8DF200100"));
    EXPECT_TRUE(contains(dialogue.startEmvTlv, "DF0E0102"));
    EXPECT_TRUE(
        contains(dialogue.startEmvTlv, "9C01049F02060000000012509F03060000000000005F2A0208405F360102DF3210"));
    // Each pair of digits travels as a binary number, not as two decimal digits: 19 12 31 23 59 59
    // becomes 13 0C 1F 17 3B 3B.
    EXPECT_EQ(dialogue.terminalTimeHex, "130C1F173B3B");
    EXPECT_EQ(dialogue.selectedApplication, 1);
    // Asserted before the value is read, because the reader holds no PIN digits if none were sent.
    ASSERT_TRUE(dialogue.pinDigits.has_value());
    EXPECT_EQ(*dialogue.pinDigits, (Bytes{9, 3, 5, 7}));
    EXPECT_EQ(dialogue.onlineResultTlv, "8A023030");
    EXPECT_TRUE(contains(onlineTlv, "5A084761739001010119"));
    EXPECT_EQ(sent("8214").size(), 1u) << "refused PINs send nothing";
    EXPECT_EQ(sent("820C").size(), 1u) << "an index out of range sends nothing";
}

TEST_F(CardTransactionTest, TerminalTimeAndOnlineResultInputErrorsSendNothing) {
    connectReader();
    struct Case {
        const char* name;
        std::function<void(KespaController&)> call;
        std::string error;
    };
    // Each row fails one check. "19123123595" has eleven characters, while "19123123595x" has the
    // right twelve but ends in a letter. Nine and three hex characters cannot form whole bytes.
    // The start command reports a bad time with the bare error name, without the text that
    // sendTerminalTime adds.
    const std::vector<Case> cases{
        {"eleven digits", [](KespaController& kc) { kc.sendTerminalTime("19123123595"); },
         "error:3:ErrorType_InvalidInput_InvalidDataFormat: Invalid terminal time."},
        {"letters in the time", [](KespaController& kc) { kc.sendTerminalTime("19123123595x"); },
         "error:3:ErrorType_InvalidInput_InvalidDataFormat: Invalid terminal time."},
        {"odd online result", [](KespaController& kc) { kc.sendOnlineProcessResult("8A0230303"); },
         "error:3:ErrorType_InvalidInput_InvalidDataFormat: Invalid hex format."},
        {"odd final-confirm data",
         [](KespaController& kc) { kc.sendFinalConfirmResultWithData(true, "ABC"); },
         "error:3:Invalid hex string format."},
        {"a start time of eleven digits",
         [](KespaController& kc) {
             kc.startEmvWithData(Value{{"terminalTime", "19123123595"}});
         },
         "error:3:ErrorType_InvalidInput_InvalidDataFormat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls->clear();
        // Counts all commands, not those of one kind, so a refused input that went out as some
        // other command would be noticed too.
        const auto before = emulator->commands().size();
        c.call(*facade);
        ASSERT_TRUE(until([&] { return !calls->errors().empty(); }, 2));
        EXPECT_EQ(calls->errors(), std::vector<std::string>{c.error});
        idleFor(0.5);
        EXPECT_EQ(emulator->commands().size(), before);
        EXPECT_EQ(facade->getKespaControllerState(), KespaControllerState_Idle) << "nothing stays in flight";
    }
}

TEST_F(CardTransactionTest, BypassSendsAnEmptyPinAndTheTransactionGoesOn) {
    connectReader();
    emulator->insertCard(sim::KespaCard{});
    const auto kc = facade;
    calls->onTerminalTime = [kc] { kc->sendTerminalTime("260101120000"); };
    calls->onPin = [kc](std::uint64_t) { kc->bypassPinEntry(); };
    calls->onOnline = [kc](const std::string&) { kc->sendOnlineProcessResult("8A023035"); };
    facade->startEmv(1);
    // The online answer decides the outcome: 8A with 3035 ends in result 2 here, where 3030 ended
    // in result 0 in the full dialogue above.
    ASSERT_TRUE(until([&] { return calls->has("result:2"); }, 20)) << "the emulator declines 8A 3035";
    // A bypass is sent as the PIN tag with length zero, in the same command 8214 that carries a
    // typed PIN. The app then hears PIN result 1 instead of 0.
    EXPECT_EQ(sent("8214"), std::vector<std::string>{"DF2800"});
    EXPECT_TRUE(calls->has("pinResult:1"));
    // The no-argument start: five step time-outs of 30 s and the full EMV option.
    EXPECT_EQ(sent("8200").front(), "DF390203E8DF60020030DF65020030DF64020030DF68020030DF67020030DF200101");
}

// ---- Amounts ----------------------------------------------------------------------------------------------

TEST_F(CardTransactionTest, PresetAmountOfAReaderWithoutDisplayTravelsWithTheNextStartOnly) {
    sim::KespaReaderProfile profile;
    profile.productId = "0200";  // no display
    connectReader(profile);
    // True means that the amount was accepted, not that it was sent: this reader has no display,
    // so the amount is kept for the next start.
    EXPECT_TRUE(
        facade->setAmount(Value{{"amount", "12.5"}, {"currencyCode", "840"}, {"transactionType", 0}}));
    idleFor(0.5);
    EXPECT_TRUE(sent("8206").empty()) << "kept, not sent";

    // The start is merely acknowledged, so no card dialogue begins and a second start can follow.
    emulator->setAnswer("8200", [](const sim::KespaReaderEmulator::HostCommand&) {
        return sim::KespaReaderEmulator::Answer{"0201", {}, 0};
    });
    facade->startEmvWithData(Value{{"checkCardMode", 1}});
    ASSERT_TRUE(until([&] { return sent("8200").size() == 1; }, 2));
    // The preset amount with its dollar glyph default.
    EXPECT_TRUE(contains(sent("8200")[0], "9F0206000000001250"));
    EXPECT_TRUE(contains(sent("8200")[0], "DF3210000070088810FC3F8810100F00000000"));
    idleFor(0.5);
    facade->startEmvWithData(Value{{"checkCardMode", 1}});
    ASSERT_TRUE(until([&] { return sent("8200").size() == 2; }, 2));
    // The first start used the preset up. If it stayed, a later transaction would carry an amount
    // nobody entered for it.
    EXPECT_FALSE(contains(sent("8200")[1], "9F02"));

    // Asked for by the reader, the amount goes at once.
    emulator->sendMessage({"0240", {}, 0});
    // The reader's message arrives in its own time. Only when the record holds the request flag
    // does setAmount send at once, so the test waits for the flag before calling it.
    ASSERT_TRUE(until(
        [&] {
            return controller->cmdTempData()->read([](const auto& f) {
                return f.amountDataDict.contains(
                    emv3_key::kEmvDevice3_AmountDataDict_isRequestSetAmountByDevice);
            });
        },
        2));
    EXPECT_TRUE(facade->setAmount(Value{{"amount", "3"}, {"currencyCode", "392"}, {"transactionType", 0}}));
    ASSERT_TRUE(until([&] { return sent("8206").size() == 1; }, 2));
    // Currency 392 has no decimals, so "3" is sent as 3 with exponent 00. With 840 the same text
    // would become 300.
    EXPECT_TRUE(contains(sent("8206")[0], "9F02060000000000039F03060000000000005F2A0203925F360100"));
}

TEST_F(CardTransactionTest, AmountInputErrorsSendNothing) {
    connectReader();
    struct Case {
        const char* name;
        Value input;
        std::string error;
    };
    // Each row spoils one input of an otherwise acceptable amount. 999999999999 fails because its
    // two decimals would make fourteen digits, while 9F02 holds twelve. "USD" fails because the
    // characters have to come as an array.
    const std::vector<Case> cases{
        {"three decimals",
         {{"amount", "1.234"}, {"currencyCode", "840"}, {"transactionType", 0}},
         "error:3:Invalid decimal places. Maximum decimal places is 2."},
        {"above the limit",
         {{"amount", "999999999999"}, {"currencyCode", "840"}, {"transactionType", 0}},
         "error:2:Exceeded maximum amount limit."},
        {"not numeric",
         {{"amount", "1x"}, {"currencyCode", "840"}, {"transactionType", 0}},
         "error:1:Not numeric"},
        {"no type", {{"amount", "1"}, {"currencyCode", "840"}}, "error:0:Missing transactionType input"},
        {"characters not an array",
         {{"amount", "1"}, {"currencyCode", "840"}, {"transactionType", 0}, {"currencyCharacters", "USD"}},
         "error:0:Invalid currencyCharacters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls->clear();
        // The refusal is known at once from the return value, while the delegate hears the reason
        // later, so the error is waited for separately.
        EXPECT_FALSE(facade->setAmount(c.input));
        ASSERT_TRUE(until([&] { return !calls->errors().empty(); }, 2));
        EXPECT_EQ(calls->errors(), std::vector<std::string>{c.error});
    }
    idleFor(0.5);
    EXPECT_TRUE(sent("8206").empty());
    // A refused amount must not be kept either; stored as a preset, it would travel with the next
    // start.
    EXPECT_TRUE(controller->cmdTempData()->read([](const auto& f) { return f.amountDataDict.empty(); }));
}

TEST_F(CardTransactionTest, AmountEnteredOnTheKeypadComesBackAsText) {
    connectReader();
    // The keypad's answer holds 1250 in 9F02, exponent 2 in 5F36 and currency 0840 in 5F2A. All
    // three are needed to give the amount back as text.
    emulator->setAnswer("8202", [](const sim::KespaReaderEmulator::HostCommand&) {
        return sim::KespaReaderEmulator::Answer{"0204",
                                                test::h("9F02060000000012505F36010"
                                                        "25F2A020840"),
                                                0};
    });
    facade->enableInputAmount(
        Value{{"currencyCode", "840"}, {"amountInputType", 7}, {"setAmountTimeout", 60}});
    // The error here does not end the operation: a bad input type is reported, and the entry still
    // starts and returns its amount.
    ASSERT_TRUE(until([&] { return calls->has("amount"); }, 3));
    // An input type out of range is reported and entry goes on with amount only.
    EXPECT_EQ(calls->errors(), std::vector<std::string>{"error:0:Invalid amountInputType"});
    // The input type 7 has been replaced by DF851E 00, and the 60 s time-out travels as the
    // decimal digits 0060 in DF65.
    EXPECT_EQ(sent("8202"), std::vector<std::string>{"5F2A0208405F360102DF3200DF851E0100DF65020060"});
    const Value amount = calls->lastDictionary();
    // 1250 with two decimals becomes "12.50", with its last zero kept, and the currency loses the
    // leading zero of its two-byte form, 0840.
    EXPECT_EQ(amount["amount"], "12.50");
    EXPECT_EQ(amount["currencyCode"], "840");
    EXPECT_EQ(amount["currencyExponent"], 2);
}

// ---- PIN ------------------------------------------------------------------------------------------------

TEST_F(CardTransactionTest, PinServicesBuildTheirPayloads) {
    connectReader();
    struct Case {
        const char* name;
        std::function<void(KespaController&)> call;
        const char* id;
        std::string payload;
    };
    // Card numbers travel as character codes and PINs as one number per byte: "4761" becomes
    // 34373631, while "12 34" becomes 01020304. Spaces in either are dropped first. Without input
    // the PIN entry time-out is 120 s, written as the digits 0120.
    const std::vector<Case> cases{
        {"start with defaults", [](KespaController& kc) { kc.startPinEntry(); }, "8104", "DF61020120"},
        {"start with a PAN",
         [](KespaController& kc) {
             kc.startPinEntry(Value{{"pinEntryTimeout", 5}, {"pan", "4761"}});
         },
         "8104", "DF61020005DF030434373631"},
        {"encrypt with spaces", [](KespaController& kc) { kc.encryptPinPan("12 34", "4761 7390 0101 0119"); },
         "8236", "DF280401020304DF031034373631373339303031303130313139"},
        {"encrypt data",
         [](KespaController& kc) {
             kc.encryptDataWithSettings(Value{{"data", "0011 2233"},
                                              {"encryptionMethod", 0},
                                              {"encryptionKeySource", 1},
                                              {"encryptionPaddingMethod", 2}});
         },
         "810E", "DF390203E8DF1E0400112233DF5B0401020308"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = sent(c.id).size();
        c.call(*facade);
        ASSERT_TRUE(until([&] { return sent(c.id).size() == before + 1; }, 2));
        EXPECT_EQ(sent(c.id).back(), c.payload);
        // No answer is awaited here, so the command in progress is dropped by hand before the next
        // one is sent.
        controller->resetEmvDeviceController(false);
    }
    // A cancel after a PIN entry start names that command.
    facade->cancelPinEntry();
    // Two encryption commands and several resets have followed the last PIN entry start, and the
    // cancel must still name 8104.
    ASSERT_TRUE(until([&] { return !sent("8010").empty(); }, 2));
    EXPECT_EQ(sent("8010").back(), "DF59028104");
    EXPECT_TRUE(calls->errors().empty());
}

// ---- Secrets ---------------------------------------------------------------------------------------------

TEST_F(CardTransactionTest, NoSecretReachesTheLogInAWholeTransaction) {
    // Capture starts and both debug logs are switched on before the connection, so that its
    // traffic is searched as well.
    vplatform::LogCapture capture;
    facade->setDebugLogEnabled(true);
    controller->setStateChangeDebugLogEnabled(true);
    connectReader();
    sim::KespaCard card;
    card.pan = "5413330089020012";  // fails the check digit, so only redaction can hide it
    emulator->presentSwipe(card);
    // The number goes in twice, as an input of the call and on the swiped card, so the logging of
    // arguments and the logging of the reader's data are both put to the test.
    facade->checkCard(Value{{"checkCardMode", 0}, {"pan", card.pan}});
    ASSERT_TRUE(until([&] { return calls->has("card:4"); }));

    emulator->insertCard(card);
    const auto kc = facade;
    calls->onTerminalTime = [kc] { kc->sendTerminalTime("260101120000"); };
    calls->onPin = [kc](std::uint64_t) { kc->sendPinEntryResult("86420"); };
    calls->onOnline = [kc](const std::string&) {
        kc->sendOnlineProcessResult(
            "8A0230309F3602"
            "0001");
    };
    facade->startEmvWithData(Value{{"amount", "1"},
                                   {"currencyCode", "840"},
                                   {"transactionType", 0},
                                   {"encPinKey", "00112233445566778899AABBCCDDEEFF"}});
    ASSERT_TRUE(until([&] { return calls->has("result:0"); }, 20));
    // Passes the PIN and the card number directly as arguments, a path that the transaction itself
    // does not take.
    facade->encryptPinPan("86420", card.pan);
    idleFor(1);

    // An empty log would pass every search below without proving anything, so it must have
    // content, and it must hold the name of a call that was given a secret.
    const std::string log = capture.joined();
    ASSERT_FALSE(log.empty()) << "the debug log was on";
    EXPECT_TRUE(contains(log, "startEmvWithData:"));
    // The key for track data comes from the channel's settings and was never passed in by this
    // test, so it can reach the log only from inside.
    for (const std::string& secret :
         {card.pan, std::string("86420"), kespaChannelSettings().trackDataKeyHex,
          std::string("00112233445566778899AABBCCDDEEFF"), std::string("5413330089020012D2512")}) {
        SCOPED_TRACE(secret);
        EXPECT_FALSE(contains(log, secret)) << log;
    }
}

// ---- The reader's own connectivity question ------------------------------------------------------------

TEST_F(CardTransactionTest, ServerConnectivityRequestIsAnsweredWithoutTheDelegate) {
    connectReader();
    vplatform::LogCapture capture;
    facade->setDebugLogEnabled(true);
    // The request is handed to the facade directly as an event with a callback name, so the reader
    // takes no part.
    EmvDevice3_EventDict request;
    request.values[emv3_key::kEmvDevice3_Wrapper_CallbackName] = "PS_onRequestCheckServerConnectivity:";
    facade->onEmvDeviceGenericCallback(request);
    idleFor(0.5);
    // The log is the one place where the answer shows: the delegate hears nothing, and the state
    // stays idle because no command is in flight.
    EXPECT_TRUE(contains(capture.joined(), "sendServerConnectivity: - isConnected: 1"));
    EXPECT_TRUE(calls->calls().empty());
    EXPECT_EQ(facade->getKespaControllerState(), KespaControllerState_Idle) << "nothing was sent to wait for";

    // Without a delegate the request is not answered.
    facade->setDelegate({});
    // A second capture is used because the first one already holds the line that must not appear
    // this time.
    vplatform::LogCapture quiet;
    facade->onEmvDeviceGenericCallback(request);
    EXPECT_FALSE(contains(quiet.joined(), "sendServerConnectivity:"));
}

}  // namespace
}  // namespace draviton

namespace draviton {
namespace {

// The controller's events as they leave it, before the facade turns them into delegate calls.
class ReaderMessageRecorder final : public EmvDevice3_MainControllerDelegate {
  public:
    // The lock is needed because events may be added while the test reads them. Only the slots are
    // kept, and events() hands out a copy.
    void onEmvDeviceGenericCallback(const EmvDevice3_EventDict& dict) override {
        std::lock_guard lock(mutex_);
        events_.push_back(dict.values);
    }
    std::vector<Value> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Value> events_;
};

// Each reader message of the card transaction, alone, and the events it raises (name and the slots
// that carry its outcome).
TEST_F(CardTransactionTest, ReaderMessagesRaiseTheirEvents) {
    connectReader();
    auto recorder = std::make_shared<ReaderMessageRecorder>();
    // The recorder takes the facade's place as the controller's delegate, so from here on the
    // delegate calls of the fixture are no longer fed.
    controller->setDelegate(recorder);
    using namespace emv3_key;
    struct Case {
        const char* name;
        const char* id;
        std::string tlv;
        std::vector<Value> expected;  // name and slots of each event, in order
    };
    // Adds the callback name to the slots. Called without slots it yields an expectation of the
    // name alone, as for the batch data announcement.
    const auto event = [](const char* name, Value slots = Value::object()) {
        slots[kEmvDevice3_Wrapper_CallbackName] = name;
        return slots;
    };
    const auto error = [&](int type, const char* text) {
        return event("PS_onError:",
                     {{kEmvDevice3_Wrapper_EnumValue1, type}, {kEmvDevice3_Wrapper_StringData1, text}});
    };
    // Name lists are cut at zero bytes: 41 00 42 00 gives "A" and "B". The last byte is dropped as
    // the closing zero even when it is none, so 41 42 00 43 44 gives "AB" and "C". In C4, 1F2F
    // becomes "1X2": an inner F turns into X and the closing F is padding. A cancel answer becomes
    // the result of the command named in DF59, so 8100, 8104 and 8202 lead to three different
    // events.
    const std::vector<Case> cases{
        {"display text out of the table", "0008", "DF0D0105", {}},
        {"display text without DF0D",
         "0008",
         "",
         {event("PS_onRequestDisplayText:", {{kEmvDevice3_Wrapper_EnumValue1, 126}})}},
        {"display text 1D",
         "0008",
         "DF0D011D",
         {event("PS_onRequestDisplayText:", {{kEmvDevice3_Wrapper_EnumValue1, 123}})}},
        {"result 0E",
         "0226",
         "DF2A010E",
         {event("PS_onReturnTransactionResult:", {{kEmvDevice3_Wrapper_EnumValue1, 83}})}},
        {"result 15", "0226", "DF2A0115", {error(56, "Received unknown status (15), please update API.")}},
        {"result with an error code",
         "0226",
         "DF2A0100DF825D020003",
         {error(61, "ErrorCode: 0003"),
          event("PS_onReturnTransactionResult:", {{kEmvDevice3_Wrapper_EnumValue1, 82}})}},
        {"names with zero bytes",
         "020A",
         "DF270441004200",
         {event("PS_onRequestSelectApplication:", {{kEmvDevice3_Wrapper_ArrayData1, {"A", "B"}}})}},
        {"names without the last zero",
         "020A",
         "DF27054142004344",
         {event("PS_onRequestSelectApplication:", {{kEmvDevice3_Wrapper_ArrayData1, {"AB", "C"}}})}},
        {"templates 61",
         "020A",
         "BF0C0A61034F014161034F0142",
         {event("PS_onRequestSelectApplication:", {{kEmvDevice3_Wrapper_ArrayData1, {"4F0141", "4F0142"}}})}},
        {"PIN key error", "0210", "DF510103", {error(50, "ErrorType_InvalidInput - Key error (0106/0210)")}},
        {"PIN status beyond the table",
         "0210",
         "DF510109",
         {error(56, "Received unknown status (09), please update API.")}},
        {"PIN result without status",
         "0106",
         "CE080102030405060708",
         {event("PS_onError:", {{kEmvDevice3_Wrapper_EnumValue1, 61},
                                {kEmvDevice3_Wrapper_StringData1,
                                 "Missing command data (DF51), please update API and firmware."}})}},
        {"PIN source beyond the table keeps the product's",
         "0212",
         "DF82050102",
         {event("PS_onRequestPinEntry:", {{kEmvDevice3_Wrapper_EnumValue1, 244}})}},
        {"cancelled check without DE",
         "0011",
         "DF59028100",
         {event("PS_onReturnCancelCheckCardResult:", {{kEmvDevice3_Wrapper_BoolStatus1, true}})}},
        {"cancelled PIN entry",
         "0011",
         "DF59028104DE0100",
         {event("PS_onReturnPinEntryResult:", {{kEmvDevice3_Wrapper_EnumValue1, 199}})}},
        {"failed PIN cancel",
         "0011",
         "DF59028214DE0101",
         {event("PS_onReturnCancelCheckCardResult:", {{kEmvDevice3_Wrapper_BoolStatus1, false}})}},
        {"cancelled amount entry",
         "0011",
         "DF59028202",
         {event("PS_onReturnDisableInputAmountResult:", {{kEmvDevice3_Wrapper_BoolStatus1, true}})}},
        {"bad swipe",
         "0102",
         "DF5001FE",
         {event("PS_onReturnCheckCardResult:",
                {{kEmvDevice3_Wrapper_EnumValue1, 41}, {kEmvDevice3_Wrapper_DictData, Value::object()}})}},
        {"check refused", "0102", "DF5001FA", {error(50, "Invalid input of checkCard")}},
        {"PIN cancelled on the keypad ends the check",
         "0102",
         "DF510101DF500102",
         {event("PS_onReturnPinEntryResult:", {{kEmvDevice3_Wrapper_EnumValue1, 199}})}},
        {"masked number",
         "0102",
         "DF500101C4021F2F",
         {event("PS_onReturnCheckCardResult:", {{kEmvDevice3_Wrapper_EnumValue1, 39},
                                                {kEmvDevice3_Wrapper_DictData, {{"maskedPAN", "1X2"}}}})}},
        {"card request of mode 08",
         "023E",
         "DF0E0108",
         {error(56, "Received unknown status (08), please update API.")}},
        {"amount entry ended without an amount",
         "0204",
         "DF530102",
         {event("PS_onReturnDisableInputAmountResult:", {{kEmvDevice3_Wrapper_BoolStatus1, true}})}},
        // The receive path announces the data once per transaction before it is decoded.
        {"batch data",
         "0248",
         "DF3C03010203",
         {event("PS_onBatchDataDetected:"),
          event("PS_onReturnBatchData:", {{kEmvDevice3_Wrapper_StringData1, "010203"}})}},
        {"start refused",
         "0201",
         "DE0101",
         {error(50, "ErrorType_InvalidInput: Invalid input in startEmvWithData (01).")}},
        {"amount refused", "0207", "DE0101", {error(50, "Invalid setAmount input")}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder->clear();
        emulator->sendMessage({c.id, test::h(c.tlv), 0});
        // A fixed wait, not a condition, because one case expects no event at all and the others
        // must not raise more than those listed.
        idleFor(0.5);
        // The slots a case does not name are not compared.
        const auto seen = recorder->events();
        // The count is compared first, so an unexpected event fails the case even though its slots
        // would never be looked at. It also keeps the index below within both lists.
        ASSERT_EQ(seen.size(), c.expected.size());
        for (std::size_t i = 0; i < seen.size(); ++i) {
            for (auto it = c.expected[i].begin(); it != c.expected[i].end(); ++it) {
                SCOPED_TRACE(it.key());
                // Stops the test before a slot is read that the event does not have.
                ASSERT_TRUE(seen[i].contains(it.key()));
                EXPECT_EQ(seen[i][it.key()], it.value());
            }
        }
    }
}

// The facade's own defaults and conversions for the operations that do more than forward.
TEST_F(CardTransactionTest, FacadeDefaultsAndInputChecks) {
    connectReader();
    // A bare acknowledgement is enough here: the test looks at what is sent, not at how the check
    // ends.
    emulator->setAnswer("8100", [](const sim::KespaReaderEmulator::HostCommand&) {
        return sim::KespaReaderEmulator::Answer{"0101", {}, 0};
    });
    facade->startSwipe();
    ASSERT_TRUE(until([&] { return sent("8100").size() == 1; }, 2));
    EXPECT_EQ(sent("8100")[0], "DF390203E8DF0E0101DF60020120");
    controller->resetEmvDeviceController(false);

    // Five arguments: no characters means the dollar sign, a type out of range is Goods.
    EXPECT_TRUE(facade->setAmountCashbackAmountCurrencyCodeTransactionTypeCurrencyCharacters("2", "0", "840",
                                                                                             9, Value()));
    ASSERT_TRUE(until([&] { return sent("8206").size() == 1; }, 2))
        << "a reader with a display takes it at once";
    // "2" becomes 200 in 9F02, and the cashback of "0" fills 9F03 with zeros. Type 9 is sent as 9C
    // 04, the same code that type 0 gives.
    EXPECT_EQ(
        sent("8206")[0],
        "9C01049F02060000000002009F03060000000000005F2A0208405F360102DF3210000070088810FC3F8810100F00000000");
    controller->resetEmvDeviceController(false);

    struct Case {
        const char* name;
        std::function<void(KespaController&)> call;
        std::string error;  // empty: nothing reported
    };
    // Values outside the range are reported as type 2, missing or malformed ones as type 0. The
    // call without an APDU is the exception: it sends nothing and reports nothing.
    const std::vector<Case> cases{
        {"prompt option above 2",
         [](KespaController& kc) {
             kc.displayPrompt(Value{{"option", 3}});
         },
         "error:2:Invalid option"},
        {"prompt without option", [](KespaController& kc) { kc.displayPrompt(Value::object()); },
         "error:0:Missing option input"},
        {"VAS mode above 3",
         [](KespaController& kc) {
             kc.startNfcDetection(Value{{"vasTerminalMode", 4}});
         },
         "error:2:Invalid vasTerminalMode"},
        {"APDU without apdu", [](KespaController& kc) { kc.sendApdu(Value::object()); }, ""},
        {"a key slot of two bytes", [](KespaController& kc) { kc.getCAPKDetail("0101"); },
         "error:0:ErrorType_InvalidInput: Invalid location length. Valid length is 1 byte hex string."},
        {"characters not an array",
         [](KespaController& kc) {
             kc.checkCard(Value{{"currencyCharacters", "USD"}});
         },
         "error:0:Invalid currencyCharacters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls->clear();
        const auto before = emulator->commands().size();
        c.call(*facade);
        // Waits a fixed time because one case expects silence, which no condition could detect.
        idleFor(0.5);
        EXPECT_EQ(calls->errors(),
                  c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
        EXPECT_EQ(emulator->commands().size(), before);
    }
}

}  // namespace
}  // namespace draviton

namespace draviton {
namespace {

// What the host's commands of the transaction carry, one command at a time.
TEST_F(CardTransactionTest, HostCommandPayloads) {
    connectReader();
    struct Case {
        const char* name;
        std::function<void(KespaController&)> call;
        const char* id;
        std::string payload;
    };
    // In the first row 5A, 5A, 57 shrinks to two tags, so the length 02 is fixed while their order
    // is not. The third row gives text where a true or false is needed, so the setting is left out
    // and only the defaults remain.
    const std::vector<Case> cases{
        {"capabilities out of range, quick chip off, tags without repeats",
         [](KespaController& kc) {
             kc.startEmvWithData(Value{{"terminalCapabilities", 7},
                                       {"disableQuickChip", true},
                                       {"encOnlineMessageTags", {"5A", "5A", "57"}},
                                       {"transactionDate", "0131"}});
         },
         "8200", "DF390203E8DF0E0105DFDF0202"},
        {"capabilities beyond the table, past the facade's conversion",
         [](KespaController& kc) {
             // Goes to the controller without the facade, so neither its default card mode nor its
             // correction of the capabilities applies. DF0E is absent, and 257 gives an empty
             // 9F33, whereas 7 through the facade gives 60F0C8.
             kc.controller()->startEmvWithData(Value{{"terminalCapabilities", 257}});
         },
         "8200", "DF390203E89F3300"},
        {"quick chip given as text is left out",
         [](KespaController& kc) {
             kc.startEmvWithData(Value{{"disableQuickChip", "YES"}});
         },
         "8200", "DF390203E8DF0E0105"},
        {"final confirmation refused", [](KespaController& kc) { kc.sendFinalConfirmResult(false); }, "822A",
         "DE0101"},
        {"final confirmation with data",
         [](KespaController& kc) { kc.sendFinalConfirmResultWithData(true, "9F2701"); }, "822A",
         "DE0100DF3B039F2701"},
        {"identity checked", [](KespaController& kc) { kc.sendVerifyIDResult(true); }, "822C", "DE0100"},
        {"amount entry off", [](KespaController& kc) { kc.disableInputAmount(); }, "8010", "DF59028202"},
        {"application choice cancelled", [](KespaController& kc) { kc.cancelSelectApplication(); }, "8010",
         "DF5902820C"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls->clear();
        const auto before = sent(c.id).size();
        c.call(*facade);
        ASSERT_TRUE(until([&] { return sent(c.id).size() == before + 1; }, 2));
        const std::string payload = sent(c.id).back();
        // The tag list's order after removing repeats is not fixed: compare up to it, then its parts.
        EXPECT_EQ(payload.substr(0, c.payload.size()), c.payload);
        // The first case is recognised by its address. This works because the loop takes its
        // elements by reference; a copy would never match.
        if (&c == &cases.front()) {
            const std::string rest = payload.substr(c.payload.size());
            // The facade makes capabilities out of range its first entry, 60F0C8.
            EXPECT_TRUE(rest == "5A57DF835601009F330360F0C8" || rest == "575ADF835601009F330360F0C8") << rest;
            EXPECT_FALSE(contains(payload, "DF826D")) << "the date is checked, not sent";
        } else {
            EXPECT_EQ(payload, c.payload);
        }
        EXPECT_TRUE(calls->errors().empty());
        // Each case leaves a command unanswered, and the next one could not be sent while it is
        // outstanding.
        controller->resetEmvDeviceController(false);
    }
    calls->clear();
    // Three digits fail the length check for month and day, while "0131" in the first case above
    // was accepted.
    facade->startEmvWithData(Value{{"transactionDate", "131"}});
    ASSERT_TRUE(until([&] { return !calls->errors().empty(); }, 2));
    EXPECT_EQ(
        calls->errors(),
        std::vector<std::string>{"error:3:Invalid transactionDate length. transactionDate format is MMDD."});
}

}  // namespace
}  // namespace draviton

namespace draviton {
namespace {

// A PIN or a terminal time must be digits only: a full stop passes the numeric test of amounts but
// would travel as a byte that is no digit.
TEST_F(CardTransactionTest, PinAndTimeInputsMustBeDigits) {
    connectReader();
    struct Case {
        const char* name;
        std::function<void(KespaController&)> call;
        std::string error;
    };
    // Length and content are tested apart. 3 and 13 digits fall outside the accepted lengths,
    // while "12.4" and "1912312359.9" have an accepted length and fail only on the full stop. "1 2
    // 3" loses its spaces first and is then too short. Typed PINs report types 2 and 1, PINs to
    // encrypt type 3.
    const std::vector<Case> cases{
        {"three digits", [](KespaController& kc) { kc.sendPinEntryResult("123"); },
         "error:2:ErrorType_InvalidInput_InputValueOutOfRange"},
        {"thirteen digits", [](KespaController& kc) { kc.sendPinEntryResult("1234567890123"); },
         "error:2:ErrorType_InvalidInput_InputValueOutOfRange"},
        {"a letter", [](KespaController& kc) { kc.sendPinEntryResult("12a4"); },
         "error:1:ErrorType_InvalidInput_NotNumeric"},
        {"a full stop", [](KespaController& kc) { kc.sendPinEntryResult("12.4"); },
         "error:1:ErrorType_InvalidInput_NotNumeric"},
        {"a full stop to encrypt", [](KespaController& kc) { kc.encryptPinPan("12.45", ""); },
         "error:3:ErrorType_InvalidInput_InvalidDataFormat: Invalid PIN format."},
        {"short PIN to encrypt", [](KespaController& kc) { kc.encryptPinPan("1 2 3", ""); },
         "error:3:ErrorType_InvalidInput_InvalidDataFormat: Invalid PIN length."},
        {"a full stop in the time", [](KespaController& kc) { kc.sendTerminalTime("1912312359.9"); },
         "error:3:ErrorType_InvalidInput_InvalidDataFormat: Invalid terminal time."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls->clear();
        const auto before = emulator->commands().size();
        c.call(*facade);
        ASSERT_TRUE(until([&] { return !calls->errors().empty(); }, 2));
        EXPECT_EQ(calls->errors(), std::vector<std::string>{c.error});
        // The error may come before a stray command reaches the reader, so a little more time
        // passes before the count is compared.
        idleFor(0.3);
        EXPECT_EQ(emulator->commands().size(), before) << "nothing is sent";
    }
}

}  // namespace
}  // namespace draviton
