// The public facade: its singleton and wiring, the state it reports, and the dispatch of generic
// events to the application's delegate on the main queue.

#include "kespa/controller/api/kespa_controller.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "kespa/channel/ch3_channel_links.h"
#include "kespa/channel/ch3_generic_channel_controller.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/links/emv_device3_bluetooth_controller.h"
#include "kespa/controller/model/emv_device3_comm_mode_controller.h"
#include "kespa/controller/model/emv_device3_keys.h"
#include "kespa/controller/tests/controller_test_support.h"
#include "platform/core/log.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/main_queue.h"

namespace draviton {
namespace {

using namespace std::chrono_literals;
using namespace emv3_key;
using vplatform::Value;

// Wraps a plain dictionary as the event type the engine and the facade exchange. Only the values
// are filled in; the rest of the event keeps its defaults.
EmvDevice3_EventDict facadeEvent(Value values) {
    EmvDevice3_EventDict d;
    d.values = std::move(values);
    return d;
}

// Writes every call it receives as one line; implements only the selectors it is given (all when
// none are given).
class FacadeCallLog final : public KespaControllerDelegate {
  public:
    explicit FacadeCallLog(std::vector<std::string> implemented = {})
        : implemented_(std::move(implemented)) {}
    // Selectors are compared whole, colons included, so "onReturnPinEntryResult:epb:ksn:" does not
    // also admit the shorter PIN result form. The overrides below exist whatever this answers, so
    // a refused selector stays out of the log only if the facade asks here first.
    bool respondsTo(std::string_view selector) const override {
        if (implemented_.empty()) return true;
        for (const auto& s : implemented_)
            if (s == selector) return true;
        return false;
    }
    void onErrorErrorMessage(std::uint64_t t, const std::string& m) override {
        calls.push_back("onError:" + std::to_string(t) + ":" + m);
    }
    // The two PIN result forms write different prefixes, so a log shows which of them ran and in
    // what order.
    void onReturnPinEntryResultData(std::uint64_t r, const Value& d) override {
        calls.push_back("pinData:" + std::to_string(r) + ":" + d.dump());
    }
    void onReturnPinEntryResultEpbKsn(std::uint64_t r, const std::string& epb,
                                      const std::string& ksn) override {
        calls.push_back("pinEpb:" + std::to_string(r) + ":" + epb + ":" + ksn);
    }
    // The dictionary is logged as its dumped text, so expected strings depend on key order as well
    // as on values: ssid comes before password, as in the event.
    void onReturnReadWiFiSettingsResultData(bool ok, const Value& d) override {
        calls.push_back(std::string("wifi:") + (ok ? "1" : "0") + ":" + d.dump());
    }
    void onReturnTransactionResult(std::uint64_t r) override { calls.push_back("txn:" + std::to_string(r)); }
    void onRequestDisplayText(std::uint64_t t) override { calls.push_back("display:" + std::to_string(t)); }
    void onWaitingForCard(std::uint64_t m) override { calls.push_back("waiting:" + std::to_string(m)); }
    void onBTDisconnected() override { calls.push_back("btDisconnected"); }
    // The device argument is dropped, so a log line proves that the call came but not which device
    // it named.
    void onBTConnected(const std::any&) override { calls.push_back("btConnected"); }
    void onBTReturnScanResults(const Value& a) override { calls.push_back("scan:" + a.dump()); }
    void onBTReturnScanResultsRssi(const Value& a, const Value& r) override {
        calls.push_back("scanRssi:" + a.dump() + ":" + r.dump());
    }
    void onRequestPinEntry() override { calls.push_back("pinEntry"); }
    // The overload with an argument adds its number, which tells it apart from the plain
    // "pinEntry" line.
    void onRequestPinEntry(std::uint64_t s) override { calls.push_back("pinEntry:" + std::to_string(s)); }
    void onReturnInjectSessionKeyResultMessage(bool ok, const std::string& m) override {
        calls.push_back(std::string("inject:") + (ok ? "1" : "0") + ":" + m);
    }
    void onReturnAmountCurrencyCode(const std::string& a, const std::string& c) override {
        calls.push_back("amount:" + a + ":" + c);
    }
    // An absent dictionary shows up as the text "null", so the log can tell it from an empty one.
    void onReturnAmount(const Value& d) override { calls.push_back("amountDict:" + d.dump()); }

    std::vector<std::string> calls;

  private:
    std::vector<std::string> implemented_;
};

class KespaControllerTest : public ::testing::Test {
  protected:
    // The shared queue is emptied before the objects that post to it are built. The engine gets no
    // links at all, so these tests feed it events by hand.
    void SetUp() override {
        vplatform::MainQueue::resetForTesting();
        controller = EmvDevice3_MainController::create({});
        facade = KespaController::create(controller);
        facade->setDelegate(delegate);
    }
    void TearDown() override {
        // Timers are stopped before the queue is reset, so that work from this test does not run
        // on into the next one.
        controller->stopTimerInAllThread();
        vplatform::MainQueue::resetForTesting();
    }
    // Runs main-queue work and virtual time until `done` holds, at most `seconds`.
    bool until(const std::function<bool()>& done, double seconds = 5) {
        // Time comes from the virtual clock, so a wait of seconds costs no real delay. The result
        // tells whether the condition came true within the limit.
        return test::runVirtualTimeUntil(*clock, done, seconds);
    }
    void settle(double seconds = 0.05) {
        // The condition is never true, so the whole span is always used up. The default 0.05 s
        // lets queued calls run but is far below the 1.0 s disconnection delay, so tests of that
        // delay pass a longer span.
        until([] { return false; }, seconds);
    }
    // Enters at the facade's callback and so bypasses the engine. Tests that need the engine's own
    // behaviour, such as the delayed disconnection report, call its PS_ methods instead.
    void deliver(Value values) { facade->onEmvDeviceGenericCallback(facadeEvent(std::move(values))); }
    // Reads the flag through the engine's own accessor for its shared command data. The tests use
    // it to see the gate itself, apart from whether a report was made.
    bool gateOpen() const {
        return controller->cmdTempData()->read(
            [](const auto& f) { return f.isAllowToTriggerOnBTDisconnected; });
    }

    // Members are built in this order, so the clock must stand before the scope that installs it.
    // Destruction runs in reverse, which releases the facade and the engine while the virtual
    // clock is still installed.
    std::shared_ptr<vplatform::VirtualClock> clock = std::make_shared<vplatform::VirtualClock>();
    vplatform::ClockScope clockScope{clock};
    std::shared_ptr<EmvDevice3_MainController> controller;
    std::shared_ptr<KespaController> facade;
    std::shared_ptr<FacadeCallLog> delegate = std::make_shared<FacadeCallLog>();
};

// Every row gets a new delegate, one event and one queue run, so rows cannot affect each other's
// logs.
TEST_F(KespaControllerTest, DispatchTable) {
    struct Case {
        const char* name;
        Value event;
        std::vector<std::string> expected;
        std::vector<std::string> implemented{};  // empty: everything
    };
    // Engine numbers are converted for the application: in the WiFi failure, 213 becomes 2 and 218
    // becomes 7, while a success passes its values through. The EnumValue1 entry is taken out in
    // both cases. Absent strings arrive empty, as in "pinEpb:3::". A missing enum reads as -1,
    // which is UINT64_MAX once unsigned, but a missing card mode gives 3. A scan with signal
    // strengths has no fallback: a delegate without the rssi form hears nothing.
    const std::vector<Case> cases{
        {"WiFi read failure converts each status",
         {{kEmvDevice3_Wrapper_CallbackName, "PS_onReturnReadWiFiSettingsResult:"},
          {kEmvDevice3_Wrapper_BoolStatus1, false},
          {kEmvDevice3_Wrapper_DictData,
           {{"ssid", 213}, {"password", 218}, {kEmvDevice3_Wrapper_EnumValue1, 59}}}},
         {R"(wifi:0:{"ssid":2,"password":7})"}},
        {"WiFi read success keeps the values",
         {{kEmvDevice3_Wrapper_CallbackName, "PS_onReturnReadWiFiSettingsResult:"},
          {kEmvDevice3_Wrapper_BoolStatus1, true},
          {kEmvDevice3_Wrapper_DictData, {{"ssid", "shop"}, {kEmvDevice3_Wrapper_EnumValue1, 211}}}},
         {R"(wifi:1:{"ssid":"shop"})"}},
        {"PIN result reaches both operations in order",
         {{kEmvDevice3_Wrapper_CallbackName, "PS_onReturnPinEntryResult:"},
          {kEmvDevice3_Wrapper_EnumValue1, 198},
          {kEmvDevice3_Wrapper_StringData1, "EPB"},
          {kEmvDevice3_Wrapper_StringData2, "KSN"},
          {kEmvDevice3_Wrapper_DictData, {{"epb", "EPB"}}}},
         {R"(pinData:0:{"epb":"EPB"})", "pinEpb:0:EPB:KSN"}},
        {"PIN result to a delegate with only the second form",
         {{kEmvDevice3_Wrapper_CallbackName, "PS_onReturnPinEntryResult:"},
          {kEmvDevice3_Wrapper_EnumValue1, 203}},
         {"pinEpb:3::"},
         {"onReturnPinEntryResult:epb:ksn:"}},
        {"missing enum slot gives all bits set",
         {{kEmvDevice3_Wrapper_CallbackName, "PS_onReturnTransactionResult:"}},
         {"txn:" + std::to_string(UINT64_MAX)}},
        {"transaction result converted",
         {{kEmvDevice3_Wrapper_CallbackName, "PS_onReturnTransactionResult:"},
          {kEmvDevice3_Wrapper_EnumValue1, 92}},
         {"txn:6"}},
        {"display text without counterpart is PROCESSING",
         {{kEmvDevice3_Wrapper_CallbackName, "PS_onRequestDisplayText:"},
          {kEmvDevice3_Wrapper_EnumValue1, 127}},
         {"display:15"}},
        {"waiting for card without a mode",
         {{kEmvDevice3_Wrapper_CallbackName, "PS_onWaitingForCard:"}},
         {"waiting:3"}},
        {"controller error text in public words",
         {{kEmvDevice3_Wrapper_CallbackName, "PS_onError:"},
          {kEmvDevice3_Wrapper_EnumValue1, 59},
          {kEmvDevice3_Wrapper_StringData1,
           "EmvDevice3_GlobalEnum_ErrorType_CommError - CRC Error at EmvDevice3"}},
         {"onError:8:ErrorType_CommError - CRC Error at Kespa3"}},
        {"PIN request: argument-free form first",
         {{kEmvDevice3_Wrapper_CallbackName, "PS_onRequestPinEntry:"}, {kEmvDevice3_Wrapper_EnumValue1, 244}},
         {"pinEntry", "pinEntry:1"}},
        {"session key injection failure",
         {{kEmvDevice3_Wrapper_CallbackName, "PS_onReturnInjectSessionKeyResult:"},
          {kEmvDevice3_Wrapper_BoolStatus1, false}},
         {"inject:0:Failed"}},
        {"scan with signal strengths: only the rssi form",
         {{kEmvDevice3_Wrapper_CallbackName, "PS_onBTDeviceListRefresh:"},
          {kEmvDevice3_Wrapper_ArrayData1, {"r1"}},
          {kEmvDevice3_Wrapper_ArrayData2, {-40}}},
         {R"(scanRssi:["r1"]:[-40])"}},
        {"scan with signal strengths to a delegate without the rssi form",
         {{kEmvDevice3_Wrapper_CallbackName, "PS_onBTDeviceListRefresh:"},
          {kEmvDevice3_Wrapper_ArrayData1, {"r1"}},
          {kEmvDevice3_Wrapper_ArrayData2, {-40}}},
         {},
         {"onBTReturnScanResults:"}},
        {"amount: strings first, then the raw dictionary (null when absent)",
         {{kEmvDevice3_Wrapper_CallbackName, "PS_onReturnAmount:"},
          {kEmvDevice3_Wrapper_StringData1, "1.00"}},
         {"amount:1.00:", "amountDict:null"}},
        {"an event without a row reaches nobody",
         {{kEmvDevice3_Wrapper_CallbackName, "PS_onReturnDisableBluetoothByAudioResult:"},
          {kEmvDevice3_Wrapper_BoolStatus1, true}},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The row's selector list decides what this delegate claims to implement; an empty list
        // means everything.
        auto d = std::make_shared<FacadeCallLog>(c.implemented);
        facade->setDelegate(d);
        deliver(c.event);
        EXPECT_TRUE(d->calls.empty()) << "delegate calls come from a later main-queue pass";
        settle();
        // Comparing the whole list checks order and count too, so a doubled or additional call
        // fails the row just as a missing one does.
        EXPECT_EQ(d->calls, c.expected);
    }
}

// The gate is the isAllowToTriggerOnBTDisconnected flag. It starts closed, disconnectBTv4() opens
// it, and the first disconnection that gets through closes it again. The classic and the
// low-energy disconnection keys share this one gate.
TEST_F(KespaControllerTest, DisconnectGateReportsOneDisconnectionPerArming) {
    deliver({{kEmvDevice3_Wrapper_CallbackName, "PS_onBTDisconnected:isReset:callFrom:"}});
    settle();
    EXPECT_TRUE(delegate->calls.empty()) << "not armed";

    facade->disconnectBTv4();
    EXPECT_TRUE(gateOpen());
    deliver({{kEmvDevice3_Wrapper_CallbackName, "PS_onBTDisconnected:isReset:callFrom:"}});
    // Both events are delivered before the queue runs, so the second has to be held back even
    // though the first has not reached the delegate yet.
    deliver({{kEmvDevice3_Wrapper_CallbackName, "PS_onBTv4Disconnected:isReset:callFrom:"}});
    settle();
    EXPECT_EQ(delegate->calls, std::vector<std::string>{"btDisconnected"});

    // A delivered connection re-arms the gate; the low-energy connected key does not.
    deliver({{kEmvDevice3_Wrapper_CallbackName, "PS_onBTv4Connected:"}});
    // Still closed by the disconnection reported above, which shows that the low-energy key left
    // it alone.
    EXPECT_FALSE(gateOpen());
    deliver({{kEmvDevice3_Wrapper_CallbackName, "PS_onBTConnected:"}});
    // No queue run comes between the delivery and this check, so the gate opens while the event is
    // being delivered and not when the delegate is told.
    EXPECT_TRUE(gateOpen());
}

// These events start in the engine, which holds a disconnection back for 1.0 s before the facade
// hears of it.
TEST_F(KespaControllerTest, ControllerDisconnectEventsReachTheDelegateOnceAfterTheDelay) {
    facade->disconnectBTv4();  // arms as a connect does
    const auto start = clock->now();
    controller->PS_onBTDisconnectedIsResetCallFrom({}, false, "test");
    controller->PS_onBTDisconnectedIsResetCallFrom({}, false, "test");
    // 0.9 s stays just inside the 1.0 s delay, so an early report would show up here.
    settle(0.9);
    EXPECT_TRUE(delegate->calls.empty()) << "the report waits 1.0 s";
    ASSERT_TRUE(until([&] { return !delegate->calls.empty(); }, 1));
    // The bound is a minimum because the start was taken before the events were raised and the
    // clock may move past the exact second while it is being stepped.
    EXPECT_GE(clock->now() - start, 1s);
    // Both events were raised at the same moment, so a second report would have come out within
    // these 1.5 s.
    settle(1.5);
    EXPECT_EQ(delegate->calls, std::vector<std::string>{"btDisconnected"});

    // While the link is being recovered nothing is reported.
    delegate->calls.clear();
    // Armed directly: a disconnect request in an unknown mode reports a disconnection of its own.
    controller->setIsAllowToTriggerOnBTDisconnected(true);
    // Recovery is switched on before the event is raised, with the gate already open, so the gate
    // cannot be what keeps the delegate silent.
    controller->BTConnectionRecovery_SetIsEnabled(true);
    controller->PS_onBTDisconnectedIsResetCallFrom({}, false, "test");
    // Twice the 1.0 s delay, so the silence is not merely a report that is still waiting.
    settle(2);
    EXPECT_TRUE(delegate->calls.empty());
}

// Every public connect arms the gate: two disconnections after connectBT: reach the app once, 1.0 s
// after the first.
TEST_F(KespaControllerTest, ConnectArmsTheGateForOneDelayedReport) {
    // The device is empty and the engine has no links, so the connect cannot succeed. The gate
    // opens all the same, because arming belongs to the request and not to its outcome.
    facade->connectBT(std::any());
    EXPECT_TRUE(gateOpen());
    const auto start = clock->now();
    controller->PS_onBTDisconnectedIsResetCallFrom({}, true, "test");
    // One disconnection goes through the classic entry and one through the low-energy entry, both
    // with the reset flag set, and together they still make one report.
    controller->PS_onBTv4DisconnectedIsResetCallFrom({}, true, "test");
    ASSERT_TRUE(until([&] { return !delegate->calls.empty(); }, 2));
    EXPECT_GE(clock->now() - start, 1s);
    settle(2);
    EXPECT_EQ(delegate->calls, std::vector<std::string>{"btDisconnected"});
    // The report used up the arming, so a further disconnection would need a new connect or
    // another arming call.
    EXPECT_FALSE(gateOpen());
}

TEST_F(KespaControllerTest, NoDelegateNoEventsAndClearingResetsTheController) {
    // Clearing the application's delegate also detaches the facade from the engine, so engine
    // events have nowhere to go rather than being dropped later.
    facade->setDelegate({});
    EXPECT_EQ(controller->delegate(), nullptr);
    // Raised on the engine and not through deliver(), which would go straight to the facade and
    // miss the link under test.
    controller->PS_onReturnTransactionResult(facadeEvent({{kEmvDevice3_Wrapper_EnumValue1, 82}}));
    settle();
    EXPECT_TRUE(delegate->calls.empty());

    facade->setDelegate(delegate);
    // The engine's delegate is the facade itself; the application's delegate sits one step behind
    // it.
    EXPECT_EQ(controller->delegate().get(), facade.get());
    controller->PS_onReturnTransactionResult(facadeEvent({{kEmvDevice3_Wrapper_EnumValue1, 82}}));
    ASSERT_TRUE(until([&] { return !delegate->calls.empty(); }));
    // The engine's 82 becomes the public 0. The event sent while no delegate was set is not
    // replayed, or there would be two entries.
    EXPECT_EQ(delegate->calls, std::vector<std::string>{"txn:0"});

    // A delegate that has gone away is skipped.
    auto shortLived = std::make_shared<FacadeCallLog>();
    facade->setDelegate(shortLived);
    deliver({{kEmvDevice3_Wrapper_CallbackName, "PS_onReturnTransactionResult:"},
             {kEmvDevice3_Wrapper_EnumValue1, 82}});
    // The call is already queued when the test gives up its pointer, so the queue run that follows
    // has to find out for itself that the delegate is gone. There is no log left to inspect; the
    // check is that this run completes.
    shortLived.reset();
    settle();
}

TEST_F(KespaControllerTest, StateAndConnectionMode) {
    EXPECT_EQ(facade->getConnectionMode(), KespaConnectionMode_None);
    controller->updateControllerStateNewState("test", EmvDevice3_MainControllerState_Printing);
    // The engine's printing state comes out as CommLinkUninitialized, so an application cannot
    // tell the two apart by this call. WaitingForResponse below keeps its meaning.
    EXPECT_EQ(facade->getKespaControllerState(), KespaControllerState_CommLinkUninitialized);
    controller->updateControllerStateNewState("test", EmvDevice3_MainControllerState_WaitingForResponse);
    EXPECT_EQ(facade->getKespaControllerState(), KespaControllerState_WaitingForResponse);

    // A missing controller name is refused, and so is version 1.0.1. The accepted name includes
    // its version, 1.0.0, so a name that differs in the last digit alone does not pass.
    EXPECT_FALSE(facade->validateKespaController(Value::object()));
    EXPECT_FALSE(facade->validateKespaController({{"otaControllerName", "KespaOTAController_1.0.1"}}));
    EXPECT_TRUE(facade->validateKespaController({{"otaControllerName", "KespaOTAController_1.0.0"}}));
    // The facade reports the engine's build number with its own suffix added, so the two stay in
    // step when the engine's number changes.
    EXPECT_EQ(facade->getApiBuildNumber(), controller->getApiBuildNumber() + ".W332");

    EXPECT_FALSE(facade->isDetectAudioDevicePlugged());
    facade->setDetectAudioDevicePlugged(true);
    EXPECT_TRUE(facade->isDetectAudioDevicePlugged());
    // The setting is stored in the engine too, not just echoed back by the facade.
    EXPECT_TRUE(controller->detectDeviceChange());
}

TEST_F(KespaControllerTest, InvalidCurrencyCharactersReportAnInputErrorOnTheMainQueue) {
    // The empty result comes back at once, while the error report waits for the main queue. A
    // caller must check the return value and not expect the delegate to have been told by then.
    EXPECT_FALSE(facade->convertKespaEnumToGlobalEnum({{"currencyCharacters", "USD"}}).has_value());
    EXPECT_TRUE(delegate->calls.empty());
    settle();
    EXPECT_EQ(delegate->calls, std::vector<std::string>{"onError:0:Invalid currencyCharacters"});
}

TEST_F(KespaControllerTest, EnumMappingLinesAndMissingSlots) {
    // The capture has to exist before the calls, since the checks read the lines written while it
    // is in place.
    vplatform::LogCapture log;
    EXPECT_EQ(facade->convertGlobalEnumToKespaEnumCallFrom(232, "onWaitingForCard"), 8);
    // 127 is the display text without a counterpart, yet its fallback 15 counts as a proper answer
    // and writes no mapping error.
    EXPECT_EQ(facade->convertGlobalEnumToKespaEnumCallFrom(127, "onRequestDisplayText"), 15);
    EXPECT_FALSE(log.contains("API Enum Mapping Error"));
    // The answer for an unmapped number is 0, which is also a real code: transaction result 82
    // maps to 0 as well. The log line is therefore what tells a failed mapping from a valid one.
    EXPECT_EQ(facade->convertGlobalEnumToKespaEnumCallFrom(3, "onSomething"), 0);
    EXPECT_TRUE(log.contains("ERROR - API Enum Mapping Error Kespa (3) onSomething"));
    // A missing slot gives -1 and its own log line. In the dispatch table the same -1 reaches the
    // delegate as UINT64_MAX.
    EXPECT_EQ(facade->getLocalEnumKeyNameCallFrom(facadeEvent(Value::object()),
                                                  kEmvDevice3_Wrapper_EnumValue1, "x"),
              -1);
    EXPECT_TRUE(log.contains("API ERROR WP09"));
}

// With the debug log on, a run of calls and answers that carry secrets leaves none of them in the log.
TEST_F(KespaControllerTest, DebugLogCarriesNoSecrets) {
    const std::string pan = "4761739001010010";
    // The same 16 digits with spaces. A search for the plain number would miss this form, so it is
    // listed as a secret of its own.
    const std::string grouped = "4761 7390 0101 0010";
    // Its check digit fails: only the row's own masking keeps it out.
    const std::string badCheckDigit = "4761739001010011";
    // These texts are searched for literally at the end, so each must match, character for
    // character, a value used in the calls below.
    const std::vector<std::string> secrets{"VendorTok3nSecret",
                                           "3F2A9C88B1D4E6F0",
                                           "K3yEncrypt10nKey",
                                           "Wif1Passw0rd!",
                                           "Gprs-Pa55word",
                                           "0123456789ABCDEFFEDCBA9876543210",
                                           pan,
                                           grouped,
                                           badCheckDigit,
                                           "DEADBEEFCAFEF00D"};
    // Capturing starts before the debug log is switched on, so the lines written by the switch and
    // by the session start are checked as well.
    vplatform::LogCapture log;
    facade->setDebugLogEnabled(true);
    facade->initSession("VendorTok3nSecret");
    // The PIN block appears twice, as a string slot and inside the dictionary, and the card number
    // sits in the dictionary too, so both places have to be masked.
    deliver({{kEmvDevice3_Wrapper_CallbackName, "PS_onReturnPinEntryResult:"},
             {kEmvDevice3_Wrapper_EnumValue1, 198},
             {kEmvDevice3_Wrapper_StringData1, "3F2A9C88B1D4E6F0"},
             {kEmvDevice3_Wrapper_DictData, {{"epb", "3F2A9C88B1D4E6F0"}, {"pan", pan}}}});
    deliver({{kEmvDevice3_Wrapper_CallbackName, "PS_onReturnKeyExchangeResult:"},
             {kEmvDevice3_Wrapper_BoolStatus1, true},
             {kEmvDevice3_Wrapper_DictData,
              {{"masterKey", "0123456789ABCDEFFEDCBA9876543210"}, {"kek", "K3yEncrypt10nKey"}}}});
    deliver({{kEmvDevice3_Wrapper_CallbackName, "PS_onReturnReadWiFiSettingsResult:"},
             {kEmvDevice3_Wrapper_BoolStatus1, true},
             {kEmvDevice3_Wrapper_DictData, {{"ssid", "shop"}, {"password", "Wif1Passw0rd!"}}}});
    deliver({{kEmvDevice3_Wrapper_CallbackName, "PS_onReturnReadGprsSettingsResult:"},
             {kEmvDevice3_Wrapper_BoolStatus1, true},
             {kEmvDevice3_Wrapper_DictData, {{"apn", "net"}, {"password", "Gprs-Pa55word"}}}});
    deliver({{kEmvDevice3_Wrapper_CallbackName, "PS_onReturnEmvCardNumber:"},
             {kEmvDevice3_Wrapper_BoolStatus1, true},
             {kEmvDevice3_Wrapper_StringData1, pan}});
    // Masking that recognises card numbers by their check digit would let this one pass, so the
    // event's own rule has to cover it.
    deliver({{kEmvDevice3_Wrapper_CallbackName, "PS_onReturnEmvCardNumber:"},
             {kEmvDevice3_Wrapper_BoolStatus1, true},
             {kEmvDevice3_Wrapper_StringData1, badCheckDigit}});
    // The card number comes with spaces under a key that calls it masked, so neither the key's
    // name nor the grouping may let it through.
    deliver({{kEmvDevice3_Wrapper_CallbackName, "PS_onReturnCheckCardResult:"},
             {kEmvDevice3_Wrapper_EnumValue1, 42},
             {kEmvDevice3_Wrapper_DictData, {{"maskedPAN", grouped}, {"track2", "DEADBEEFCAFEF00D"}}}});
    // Here the card number is part of a longer digit string. 5A is the EMV tag for the card number
    // and 08 its length: 16 digits packed two to a byte make 8 bytes.
    deliver({{kEmvDevice3_Wrapper_CallbackName, "PS_onReturnEmvCardDataResult:"},
             {kEmvDevice3_Wrapper_BoolStatus1, true},
             {kEmvDevice3_Wrapper_StringData1, "5A08" + pan}});
    settle();
    // Eight events are delivered but three calls are logged: two for the PIN result and one for
    // the WiFi settings. The log delegate has no override for the other events. Without this
    // check, a run that reached nobody would pass the secret search trivially.
    ASSERT_EQ(delegate->calls.size(), 3u) << "the run reached the delegate";
    const std::string all = log.joined();
    // The token is replaced by its length, and VendorTok3nSecret has 17 characters.
    EXPECT_NE(all.find("vendorToken: <17 chars>"), std::string::npos) << all;
    // The first six and last four digits stay and six stars stand between them, so the masked text
    // is still 16 characters long.
    EXPECT_NE(all.find("476173******0010"), std::string::npos) << "masked, not dropped: " << all;
    EXPECT_NE(all.find("476173******0011"), std::string::npos) << all;
    // Shows that the WiFi row was really logged, so its password is absent because it was hidden
    // and not because the line is missing.
    EXPECT_NE(all.find("onReturnReadWiFiSettingsResult"), std::string::npos);
    for (const auto& secret : secrets) {
        SCOPED_TRACE(secret);
        EXPECT_EQ(all.find(secret), std::string::npos) << all;
    }
}

TEST(KespaControllerSingleton, OneInstanceForEveryAccessor) {
    vplatform::MainQueue::resetForTesting();
    // Discards an instance left by an earlier test, so the accessors below start from a new one.
    KespaController::resetForTesting();
    const auto a = KespaController::sharedController();
    EXPECT_EQ(KespaController::sharedController(), a);
    // Allocating and copying hand back the shared instance rather than a second one, so code that
    // goes through either still sees the same state.
    EXPECT_EQ(KespaController::allocWithZone(), a);
    EXPECT_EQ(a->copyWithZone(), a);
    // The count is a fixed maximum and release() does not end the object: the next call still uses
    // it.
    EXPECT_EQ(a->retainCount(), UINT64_MAX);
    a->release();
    EXPECT_EQ(a->getCurrentControllerName(), "KespaController");
    // The second accessor is the exception. It has an instance of its own, and the two log lines
    // below show that each call ran.
    EXPECT_NE(KespaController::sharedController2(), a);
    EXPECT_EQ(KespaController::getUnifexApiVersion(), (Value{{"Kespa", "3.4.3"}}));
    vplatform::LogCapture log;
    a->testMultipleInstance1();
    KespaController::sharedController2()->testMultipleInstance2();
    EXPECT_TRUE(log.contains("This is sharedController1"));
    EXPECT_TRUE(log.contains("This is sharedController2"));
    // The facade and the engine objects are reset before the second half, so that the engine and
    // the communication mode below are created anew and hold nothing from the calls above.
    KespaController::resetForTesting();
    EmvDevice3_MainController::resetForTesting();
    EmvDevice3_BluetoothController::resetForTesting();
    EmvDevice3_CommModeController::resetForTesting();

    // The process-wide engine reads the one communication mode that the process-wide Bluetooth links set:
    // a reader they connected is the link the engine sends on.
    const auto engine = EmvDevice3_MainController::sharedController();
    // Fetched after the engine was created. The check further down passes only if the engine uses
    // this same object and not a private copy.
    const auto mode = EmvDevice3_CommModeController::sharedController();
    ASSERT_TRUE(mode);
    EXPECT_EQ(EmvDevice3_CommModeController::sharedController(), mode);
    // The mode is set on the shared object and read back through the engine, which was never told
    // of it directly.
    mode->setCommModeCommMode("test", EmvDevice3_CommMode_BTv4);
    EXPECT_EQ(engine->getCurrentCommMode(), EmvDevice3_CommMode_BTv4);
    // The mode set above would otherwise outlive this test, because these objects belong to the
    // process and not to a fixture.
    EmvDevice3_MainController::resetForTesting();
    EmvDevice3_BluetoothController::resetForTesting();
    EmvDevice3_CommModeController::resetForTesting();
    vplatform::MainQueue::resetForTesting();
}

}  // namespace
}  // namespace draviton
