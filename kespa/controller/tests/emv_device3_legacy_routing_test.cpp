// Routing by protocol core and the legacy adapters: every command operation on a reader with current
// firmware, an old OroSwipe reader and an old OroPad reader, against the real channel controller over
// a Low Energy link that records every write (read back with the reader-side wire decoder of
// sim/kespa) and against recording stand-ins of the two legacy controllers. Time is virtual.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kespa/channel/audio/ch3_ae_audio_controller.h"
#include "kespa/channel/ch3_channel_links.h"
#include "kespa/channel/ch3_generic_channel_controller.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/model/emv_device3_core_routing.h"
#include "kespa/controller/model/emv_device3_keys.h"
#include "kespa/controller/model/emv_device3_ota_controller.h"
#include "kespa/controller/tests/controller_test_support.h"
#include "kespa/controller/tests/legacy_controller_doubles.h"
#include "platform/audio/audio_hardware.h"
#include "platform/audio/audio_session.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/main_queue.h"
#include "platform/store/device_info.h"
#include "sim/kespa/kespa_wire.h"
#include "sim/kespa_audio/kespa_audio_reader.h"

namespace draviton {
namespace {

using namespace emv3_key;
using vplatform::Bytes;
using vplatform::Value;

// As product IDs these two texts lead the routing to the OroSwipe and the OroPad core. Tests on a
// reader with current firmware use 0300 instead.
constexpr const char* kRoutingOldOroSwipe = "ProductID_OldFW_OroSwipe";
constexpr const char* kRoutingOldOroPad = "ProductID_OldFW_OroPad";

// A Low Energy link that keeps every frame written to it.
class RoutingBleLink final : public CH3_BTv4Link {
  public:
    // The delegate is dropped, so nothing ever comes back over this link. A command sent on the
    // current protocol therefore stays in flight until the test resets the controller.
    void setDelegate(std::weak_ptr<CH3_GenericChannelController>) override {}
    void setBTv4ObjBBProjectCode(std::int32_t) override {}
    // Reports a connected device throughout, so that the channel has a link to write to.
    bool isConnectedBTv4Device() const override { return true; }
    void sendBTv4DataWithDict(const Value& dict) override {
        std::lock_guard lock(mutex_);
        writes_.push_back(vplatform::dataOf(dict["data"]));
    }
    // Returns a copy taken under the lock, so a caller can walk the frames while further writes
    // arrive.
    std::vector<Bytes> writes() const {
        std::lock_guard lock(mutex_);
        return writes_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        writes_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Bytes> writes_;
};

// The app side: every event, with the thread it arrived on.
class RoutingEvents final : public EmvDevice3_MainControllerDelegate {
  public:
    // Event and thread id are stored under one lock, so the same index in both lists belongs to
    // the same call.
    void onEmvDeviceGenericCallback(const EmvDevice3_EventDict& dict) override {
        std::lock_guard lock(mutex_);
        events_.push_back(dict);
        threads_.push_back(std::this_thread::get_id());
    }
    std::vector<EmvDevice3_EventDict> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::vector<std::thread::id> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        events_.clear();
        threads_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<EmvDevice3_EventDict> events_;
    std::vector<std::thread::id> threads_;
};

// An event's slots without their order.
nlohmann::json routingSlots(const Value& v) { return nlohmann::json::parse(v.dump()); }

// Takes the place of the firmware update controller and keeps each response handed to it, so a
// test can tell an answer meant for the update from one meant for the app.
class RoutingOta final : public EmvDevice3_OTAController {
  public:
    void receiveOTAResponse(const Value& response) override { responses.push_back(response); }
    std::vector<Value> responses;
};

// The controller and the channel are real; the link and the two legacy controllers are replaced by
// recorders. A test sets the product ID, calls an operation, lets the queue run with settle or
// advance, and then looks at three places: the frames written, the calls made on the legacy
// controllers and the events the app received.
class LegacyRoutingTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The main queue, device information and audio objects are shared by the whole process.
        // They are reset before anything is built on them, or state of an earlier test would show
        // up here.
        vplatform::MainQueue::resetForTesting();
        vplatform::DeviceInfo::sharedInstance().resetForTesting();
        vplatform::audio::AudioHardware::shared().resetForTesting();
        CH3_AE_AudioController::resetForTesting();
        channel =
            std::make_shared<CH3_GenericChannelController>(std::make_shared<test::NoClassicLink>(), ble);
        channel->start();
        // Built on the same channel as the controller, and before it, since the factories passed
        // to create return these two members. The test thus inspects the very objects the
        // controller calls.
        oroSwipe = std::make_shared<test::RecordingOroSwipe>(channel);
        oroPad = std::make_shared<test::RecordingOroPad>(channel);
        controller = EmvDevice3_MainController::create({channel, record, nullptr, commMode,
                                                        [this] { return oroSwipe; },
                                                        [this] { return oroPad; }, nullptr});
        controller->setDelegate(events);
        // Selects Low Energy as the connection, to match the one link the fixture records.
        commMode->setCommModeCommMode("test", EmvDevice3_CommMode_BTv4);
        controller->updateControllerStateNewState("test", EmvDevice3_MainControllerState_Idle);
    }
    void TearDown() override {
        // Timers are stopped while the controller still exists, then the controller goes before
        // the channel it uses. The shared objects are reset last, while the virtual clock, a
        // member, is still installed.
        controller->stopTimerInAllThread();
        controller.reset();
        channel.reset();
        CH3_AE_AudioController::resetForTesting();
        vplatform::audio::AudioHardware::shared().resetForTesting();
        vplatform::DeviceInfo::sharedInstance().resetForTesting();
        vplatform::MainQueue::resetForTesting();
    }

    // Runs the work that is due now without moving the virtual time, so a delayed event stays
    // pending.
    void settle() { clock->runUntilIdle(); }
    // Moves the time first and then runs what has become due by it.
    void advance(double seconds) {
        clock->advance(vplatform::secondsToDuration(seconds));
        clock->runUntilIdle();
    }
    // Stores the product ID as if the reader had reported it; the routing derives the protocol
    // core from it.
    void product(const std::string& id) {
        record->setCurrDeviceInfoDictionaryWithKeyData(kEmvDevice3_currDeviceInfoDictionary_deviceProductID,
                                                       id);
    }
    // A clean start for the next case: idle, nothing written, nothing reported, nothing called.
    void freshCase() {
        controller->stopTimerInAllThread();
        controller->ResetTimerAndResetTempData();
        controller->updateControllerStateNewState("test", EmvDevice3_MainControllerState_Idle);
        // Queued work of the previous case has to run before the recorders are emptied. In the
        // other order, a late event or write would be counted for the next case.
        settle();
        ble->clear();
        events->clear();
        oroSwipe->clear();
        oroPad->clear();
    }
    // The command ID of each frame written; a long frame spans several Low Energy writes. What never
    // makes up a frame is "raw".
    std::vector<std::string> commandIDsWritten() const {
        std::vector<std::string> ids;
        // Bytes of writes that do not yet form a whole frame. They are carried over from one write
        // to the next.
        Bytes pending;
        for (const Bytes& w : ble->writes()) {
            // Parsing is tried again after each write. A frame split over three writes fails
            // twice, keeps its bytes, and gives its one command ID on the third.
            pending.insert(pending.end(), w.begin(), w.end());
            const auto frame = sim::kespa_wire::parseC11(pending);
            if (!frame) continue;
            const auto payload = sim::kespa_wire::parseApiPayload(frame->channelData, std::nullopt);
            // A whole frame whose payload cannot be read as a command also counts as "raw".
            ids.push_back(payload ? payload->commandID : "raw");
            // The next frame has to start with an empty buffer, or its bytes would be appended to
            // a frame already counted.
            pending.clear();
        }
        // However many writes are left over, they give a single "raw" at the end of the list.
        if (!pending.empty()) ids.push_back("raw");
        return ids;
    }
    std::vector<std::string> eventNames() const {
        std::vector<std::string> names;
        for (const auto& e : events->events()) names.push_back(e.callbackName());
        return names;
    }

    std::shared_ptr<vplatform::VirtualClock> clock = std::make_shared<vplatform::VirtualClock>();
    // Installs the virtual clock for the life of the fixture. It is declared before the objects
    // that use time, so members being destroyed in reverse order, it is also removed after them.
    vplatform::ClockScope clockScope{clock};
    std::shared_ptr<RoutingBleLink> ble = std::make_shared<RoutingBleLink>();
    std::shared_ptr<EmvDevice3_CmdTempData> record = std::make_shared<EmvDevice3_CmdTempData>();
    std::shared_ptr<EmvDevice3_CommModeController> commMode =
        std::make_shared<EmvDevice3_CommModeController>();
    std::shared_ptr<RoutingEvents> events = std::make_shared<RoutingEvents>();
    std::shared_ptr<CH3_GenericChannelController> channel;
    std::shared_ptr<test::RecordingOroSwipe> oroSwipe;
    std::shared_ptr<test::RecordingOroPad> oroPad;
    std::shared_ptr<EmvDevice3_MainController> controller;
};

// ---- The routing table ------------------------------------------------------------------------------------

TEST(CoreRoutingTableTest, UnknownCoresDoNothingAndUnknownOperationsAreProgrammingErrors) {
    // The known cores are 1, 3 and 10. Another number is not an error but leads to no action, even
    // for an operation that is in the table.
    for (const std::int32_t core : {0, 2, 4, 11}) {
        SCOPED_TRACE(core);
        EXPECT_EQ(emv3_routing::decide("checkCard_Internal:", core).route, emv3_routing::Route::Nothing);
    }
    // The table lists this operation as "checkCard_Internal:". A name it does not list throws even
    // on a known core, so a misspelt name does not pass as an operation that does nothing.
    EXPECT_THROW(emv3_routing::decide("checkCard", 10), std::logic_error);
    // Every row names an error text exactly where it refuses.
    for (const std::string_view op : emv3_routing::operations()) {
        for (const std::int32_t core : {1, 3, 10}) {
            const auto d = emv3_routing::decide(op, core);
            // Compares two truth values, which catches both mistakes: a refusal without a text,
            // and a text on a row that does not refuse.
            EXPECT_EQ(d.route == emv3_routing::Route::NotAvailable, !d.message.empty())
                << op << " core " << core;
        }
    }
}

// ---- Every operation on every core
// -------------------------------------------------------------------------

struct RoutingOutcome {
    // What an operation may lead to. Sends writes on the current protocol, Legacy makes one call
    // on a legacy controller, Refused raises one error event, and Silent leaves no trace at all.
    enum Kind { Sends, Legacy, Refused, Silent } kind;
    std::string
        detail;  // Sends: the command ID ("raw" for an unframed write); Legacy: the call; Refused: text
};

RoutingOutcome routeSends(std::string id) { return {RoutingOutcome::Sends, std::move(id)}; }
RoutingOutcome routeLegacy(std::string call) { return {RoutingOutcome::Legacy, std::move(call)}; }
// The default is the general text for an unsupported operation. In the table below only
// sendTerminalTime on the OroPad core passes a text of its own.
RoutingOutcome routeRefused(std::string_view text = emv3_routing::kNotSupportedText) {
    return {RoutingOutcome::Refused, std::string(text)};
}
RoutingOutcome routeSilent() { return {RoutingOutcome::Silent, {}}; }

// Runs each row three times, once per core, through the controller's public method. A new
// operation needs one row with its outcome on each core.
TEST_F(LegacyRoutingTest, EveryOperationTakesItsCoresRoute) {
    struct Row {
        const char* operation;
        std::function<void(EmvDevice3_MainController&)> call;
        // One column per core. The loop below selects the column through a pointer to member.
        RoutingOutcome current, oroSwipeCore, oroPadCore;
    };
    const Value amount{{"amount", "12.5"}, {"currencyCode", "840"}, {"transactionType", 0}};
    // The current protocol and the OroPad core accept this request. The OroSwipe core ignores it
    // without an error.
    const Value amountEntry{{"currencyCode", "840"}, {"amountInputType", 1}, {"setAmountTimeout", 60}};
    // The settings besides the data count only on the current protocol: both legacy controllers
    // are expected to get the text 00112233 alone.
    const Value encryption{{"data", "00112233"},
                           {"encryptionMethod", 0},
                           {"encryptionKeySource", 1},
                           {"encryptionPaddingMethod", 2}};
    // Some outcomes are easy to take for mistakes. On the OroPad core, isDeviceHere and getKsn are
    // both answered by asking for the device information. sendServerConnectivity sends nothing on
    // the current protocol. The online result " 8A023030 " reaches the legacy controllers without
    // its blanks.
    const std::vector<Row> rows{
        {"isDeviceHere2", [](auto& c) { c.isDeviceHere2(); }, routeSends("raw"), routeRefused(),
         routeRefused()},
        {"powerDown", [](auto& c) { c.powerDown(); }, routeSends("8004"), routeRefused(), routeRefused()},
        {"enterStandbyMode", [](auto& c) { c.enterStandbyMode(); }, routeSends("8312"), routeRefused(),
         routeRefused()},
        // Its long request leaves as the first of several blocks, not a whole frame.
        {"BLEAutoConfig_SendCommand", [](auto& c) { c.BLEAutoConfig_SendCommand(); }, routeSends("raw"),
         routeRefused(), routeRefused()},
        {"getDeviceInfo", [](auto& c) { c.getDeviceInfo(); }, routeSends("8000"),
         routeLegacy("getDeviceInfo"), routeLegacy("getDeviceInfo")},
        {"isDeviceHere", [](auto& c) { c.isDeviceHere(); }, routeSends("8000"), routeLegacy("isDeviceHere"),
         routeLegacy("getDeviceInfo")},
        {"getKsn", [](auto& c) { c.getKsn(); }, routeSends("8238"), routeLegacy("getKsn"),
         routeLegacy("getDeviceInfo")},
        {"testCommandFormat", [](auto& c) { c.testCommandFormat(); }, routeSends("F0F0"), routeSilent(),
         routeLegacy("testCommandFormat")},
        {"checkCard",
         [](auto& c) {
             c.checkCard(Value{{"checkCardMode", 2}});
         },
         routeSends("8100"), routeLegacy(R"(checkCard({"checkCardMode":2}))"),
         routeLegacy(R"(checkCard({"checkCardMode":2}))")},
        {"cancelCheckCard", [](auto& c) { c.cancelCheckCard(); }, routeSends("8010"),
         routeLegacy("cancelCheckCard"), routeLegacy("cancelCheckCard")},
        {"genericCancel",
         [](auto& c) {
             // Leaves with 8010, the id that the other cancel operations in this table also use on
             // the current protocol. Neither legacy core has a counterpart, so both refuse.
             c.genericCancel(Value{{"cmdID", "8100"}});
         },
         routeSends("8010"), routeRefused(), routeRefused()},
        {"startEmv without terminal time",
         [](auto& c) {
             // Without a terminal time the OroSwipe controller gets the option alone, 37, through
             // its short call. The OroPad controller gets the whole dictionary in either case.
             c.startEmvWithData(Value{{"emvOption", 37}});
         },
         routeSends("8200"), routeLegacy("startEmv(37)"),
         routeLegacy(R"(startEmvWithDataTlvDataDict({"emvOption":37};timeoutTlvData,voidOrRefundTlvData))")},
        {"startEmv with terminal time",
         [](auto& c) {
             // The terminal time makes the OroSwipe route change to the call that takes the
             // dictionary, since the short call has no place for the time.
             c.startEmvWithData(Value{{"terminalTime", "260101120000"}});
         },
         routeSends("8200"), routeLegacy(R"(startEmvWithData({"terminalTime":"260101120000"}))"),
         routeLegacy(
             R"(startEmvWithDataTlvDataDict({"terminalTime":"260101120000"};timeoutTlvData,voidOrRefundTlvData))")},
        {"sendTerminalTime", [](auto& c) { c.sendTerminalTime("260101120000"); }, routeSends("8114"),
         routeLegacy("sendTerminalTime(260101120000)"), routeRefused(emv3_routing::kOroPadCommandText)},
        {"selectApplication", [](auto& c) { c.selectApplication(1); }, routeSends("820C"),
         routeLegacy("selectApplication(1)"), routeLegacy("selectApplication(1)")},
        {"cancelSelectApplication", [](auto& c) { c.cancelSelectApplication(); }, routeSends("8010"),
         routeLegacy("cancelSelectApplication"), routeLegacy("cancelSelectApplication")},
        {"sendFinalConfirmResult", [](auto& c) { c.sendFinalConfirmResultWithData(true, "DF0101"); },
         routeSends("822A"), routeLegacy("sendFinalConfirmResult(1)"),
         routeLegacy("sendFinalConfirmResult(1)")},
        {"sendServerConnectivity", [](auto& c) { c.sendServerConnectivity(true); }, routeSilent(),
         routeLegacy("sendServerConnectivity(1)"), routeLegacy("sendServerConnectivity(1)")},
        {"sendOnlineProcessResult", [](auto& c) { c.sendOnlineProcessResult(" 8A023030 "); },
         routeSends("8218"), routeLegacy("sendOnlineProcessResult(8A023030)"),
         routeLegacy("sendOnlineProcessResult(8A023030)")},
        {"sendVerifyIDResult", [](auto& c) { c.sendVerifyIDResult(false); }, routeSends("822C"),
         routeLegacy("sendVerifyIDResult(0)"), routeLegacy("sendVerifyIDResult(0)")},
        {"setAmount", [amount](auto& c) { c.setAmount(amount); }, routeSends("8206"),
         routeLegacy("setAmount(" + amount.dump() + ")"), routeLegacy("setAmount(" + amount.dump() + ")")},
        {"cancelSetAmount", [](auto& c) { c.cancelSetAmount(); }, routeSends("8010"),
         routeLegacy("cancelSetAmount"), routeLegacy("cancelSetAmount")},
        {"enableInputAmount", [amountEntry](auto& c) { c.enableInputAmount(amountEntry); },
         routeSends("8202"), routeSilent(), routeLegacy("enableInputAmount(" + amountEntry.dump() + ")")},
        {"disableInputAmount", [](auto& c) { c.disableInputAmount(); }, routeSends("8010"), routeSilent(),
         routeLegacy("disableInputAmount")},
        {"startPinEntry",
         [](auto& c) {
             // The OroPad controller takes the timeout as a tagged field: 5 becomes tag DF61,
             // length 02 and value 0005.
             c.startPinEntry(Value{{"pinEntryTimeout", 5}});
         },
         routeSends("8104"), routeSilent(), routeLegacy("startPinEntry(DF61020005)")},
        {"sendPinEntryResult", [](auto& c) { c.sendPinEntryResult("1234"); }, routeSends("8214"),
         routeLegacy("sendPinEntryResult(1234)"), routeSilent()},
        {"cancelPinEntry", [](auto& c) { c.cancelPinEntry(); }, routeSends("8010"),
         routeLegacy("cancelPinEntry"), routeLegacy("cancelPinEntry")},
        {"bypassPinEntry", [](auto& c) { c.bypassPinEntry(); }, routeSends("8214"),
         routeLegacy("bypassPinEntry"), routeLegacy("bypassPinEntry")},
        {"encryptPin", [](auto& c) { c.encryptPinPan("1234", "4761739001010119"); }, routeSends("8236"),
         routeLegacy("encryptPinPan(1234,4761739001010119)"), routeSilent()},
        {"encryptDataWithSettings", [encryption](auto& c) { c.encryptDataWithSettings(encryption); },
         routeSends("810E"), routeLegacy("encryptData(00112233)"), routeLegacy("encryptData(00112233)")},
        {"enableBluetoothByAudio_Internal",
         [](auto& c) {
             c.enableBluetoothByAudio_Internal(Value{{"isEnable", true}});
         },
         routeSends("8032"), routeRefused(), routeRefused()},
        {"forceDisconnectBT", [](auto& c) { c.forceDisconnectBT(); }, routeSends("802A"), routeSilent(),
         routeLegacy("forceDisconnectBTv2_OldCmdFormat")},
    };
    // Pairs a product ID with the column of expected outcomes for the core it leads to.
    struct Core {
        const char* product;
        RoutingOutcome Row::*outcome;
    };
    for (const Core core : {Core{"0300", &Row::current}, Core{kRoutingOldOroSwipe, &Row::oroSwipeCore},
                            Core{kRoutingOldOroPad, &Row::oroPadCore}}) {
        for (const Row& row : rows) {
            SCOPED_TRACE(std::string(row.operation) + " on " + core.product);
            // Set before the reset in freshCase and still needed after it: the device information
            // has to outlive the clearing of the temporary command data, or the row would take the
            // wrong route.
            product(core.product);
            freshCase();
            // The core-10 branch of selectApplication accepts an index of the list the reader offered.
            record->with([](auto& f) { f.numOfApplicationList = 3; });
            row.call(*controller);
            settle();
            // Reads the column of the current core out of the row.
            const RoutingOutcome& expected = row.*core.outcome;
            const auto written = commandIDsWritten();
            // Takes the calls of whichever legacy controller was used. Both recorders were emptied
            // in freshCase, so the list holds calls of this row only.
            const auto legacyCalls = oroSwipe->calls().empty() ? oroPad->calls() : oroSwipe->calls();
            switch (expected.kind) {
                case RoutingOutcome::Sends:
                    // Stops here if nothing was written, because front() on an empty list is
                    // undefined.
                    ASSERT_FALSE(written.empty());
                    EXPECT_EQ(written.front(), expected.detail);
                    EXPECT_TRUE(legacyCalls.empty());
                    EXPECT_EQ(eventNames(), std::vector<std::string>{});
                    continue;  // the command is in flight: the next case starts afresh
                case RoutingOutcome::Legacy:
                    EXPECT_EQ(legacyCalls, std::vector<std::string>{expected.detail});
                    EXPECT_EQ(eventNames(), std::vector<std::string>{});
                    break;
                case RoutingOutcome::Refused: {
                    EXPECT_TRUE(legacyCalls.empty());
                    const auto seen = events->events();
                    // Exactly one event: a refusal must not be reported twice, nor be followed by
                    // a result.
                    ASSERT_EQ(seen.size(), 1u);
                    EXPECT_EQ(seen[0].values[kEmvDevice3_Wrapper_CallbackName], "PS_onError:");
                    EXPECT_EQ(seen[0].values[kEmvDevice3_Wrapper_EnumValue1], 60);
                    EXPECT_EQ(seen[0].values[kEmvDevice3_Wrapper_StringData1], expected.detail);
                    break;
                }
                case RoutingOutcome::Silent:
                    EXPECT_TRUE(legacyCalls.empty());
                    EXPECT_EQ(eventNames(), std::vector<std::string>{});
                    break;
            }
            // Reached by the legacy, refused and silent outcomes only. An operation routed
            // elsewhere must not reach the reader in the current format as well.
            EXPECT_EQ(written, std::vector<std::string>{}) << "nothing goes out on the current protocol";
            // Nothing stays in flight: the controller takes the next command at once.
            EXPECT_EQ(controller->getEmvDevice3_MainControllerState(), EmvDevice3_MainControllerState_Idle);
        }
    }
}

// ---- Switches ---------------------------------------------------------------------------------------------

TEST_F(LegacyRoutingTest, SwitchesHandTheChannelToTheLegacyControllerAndBack) {
    // Each case names a switch and the traces it must leave: the core in the record, the project
    // code of the channel, and the calls on each legacy controller in order.
    struct Case {
        const char* name;
        std::function<void(EmvDevice3_MainController&)> sw;
        std::string core;
        std::int32_t projectCode;
        std::vector<std::string> swipeCalls, padCalls;
    };
    const std::vector<Case> cases{
        {"OroSwipe",
         [](auto& c) { c.switchAPITo_OroSwipe0(); },
         "OroSwipe0",
         4,
         {"updateControllerDelegateSetting"},
         {}},
        {"OroPad over classic Bluetooth",
         [](auto& c) { c.switchAPITo_EmvDevice3_WPOldProtocl_BTv2(); },
         "OroPad0",
         7,
         {},
         {"clearCurrDeviceInfoDictionary", "updateControllerDelegateSetting"}},
        {"OroPad over USB",
         [](auto& c) { c.switchAPITo_EmvDevice3_WPOldProtocl_USB(); },
         "OroPad0",
         7,
         {},
         {"clearCurrDeviceInfoDictionary", "updateControllerDelegateSetting"}},
        // Over Low Energy the OroPad controller keeps its device information.
        {"OroPad over Low Energy",
         [](auto& c) { c.switchAPITo_EmvDevice3_WPOldProtocl_BTv4CallFrom(true, "test"); },
         "OroPad0",
         7,
         {},
         {"updateControllerDelegateSetting"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Empties both call lists, so the lists compared below hold only what this switch caused.
        freshCase();
        c.sw(*controller);
        EXPECT_EQ(record->read([](const auto& f) { return f.currApiCore; }), c.core);
        // The channel has to follow the controller, or bytes would be handled for the wrong
        // protocol. The code is 4 for OroSwipe, 7 for OroPad, and 13 once the current protocol is
        // back.
        EXPECT_EQ(channel->objBBProjectCode(), c.projectCode);
        EXPECT_EQ(oroSwipe->calls(), c.swipeCalls);
        EXPECT_EQ(oroPad->calls(), c.padCalls);
        // The controller's legacy bridge is the delegate of whichever driver took the channel.
        const auto* self = controller->legacyBridge().get();
        // Only the controller that took the channel in this case is examined. The delegate of the
        // other one is left out, as it may be unset or come from an earlier case.
        if (!c.swipeCalls.empty()) {
            // The bridge is seen here through the delegate interface, whose address may differ
            // from that of the whole object. Casting to the bridge type makes the two pointers
            // comparable.
            EXPECT_EQ(dynamic_cast<const EmvDevice3_LegacyBridge*>(oroSwipe->delegate().get()), self);
        }
        if (!c.padCalls.empty()) {
            EXPECT_EQ(dynamic_cast<const EmvDevice3_LegacyBridge*>(oroPad->delegate().get()), self);
        }
        // Also prepares the next case, which then starts from the current protocol again.
        controller->switchAPITo_EmvDevice();
        EXPECT_EQ(record->read([](const auto& f) { return f.currApiCore; }), "EmvDevice");
        EXPECT_EQ(channel->objBBProjectCode(), 13);
    }
}

// ---- Adapters
// -----------------------------------------------------------------------------------------------

TEST_F(LegacyRoutingTest, AdaptersRaiseTheUnifiedEventsOnTheMainQueue) {
    // Each switch installs the bridge as delegate of its own legacy controller, and the second
    // leaves the first one's delegate in place. After both, the adapters of either family can be
    // driven in one test.
    controller->switchAPITo_OroSwipe0();
    controller->switchAPITo_EmvDevice3_WPOldProtocl_BTv4CallFrom(false, "test");
    const auto swipe = oroSwipe->delegate();
    const auto pad = oroPad->delegate();
    // The reports in the table call through these two pointers, so the test cannot go on without
    // them.
    ASSERT_TRUE(swipe && pad);
    struct Case {
        const char* name;
        std::function<void()> report;  // run on a thread of the legacy controller's own
        const char* event;
        Value data;  // the slots the event carries besides its name
        // True for the reports that the adapter holds back for 0.12 s before raising them; the
        // others are raised as soon as the main queue runs.
        bool delayed;
    };
    // 392 is the yen in ISO 4217, a currency without decimals, which is why the expected event
    // gains the exponent 0. The missing tip is added as an empty text.
    const Value padAmount{{"amount", "300"}, {"currencyCode", "392"}};
    // The two families differ in detail. The OroSwipe adapter reports a fixed 225 while waiting
    // for a card, the OroPad adapter passes on its argument, here 3. A plain APDU comes with its
    // length and the value 5, a padded one without a length and with 6. An empty PIN block turns
    // the status false, and null card data leaves its slot out.
    const std::vector<Case> cases{
        {"OroSwipe waits for a card", [&] { swipe->onOroSwipe0WaitingForCard(); },
         "PS_onWaitingForCard:", Value{{kEmvDevice3_Wrapper_EnumValue1, 225}}, false},
        {"OroPad waits for a card", [&] { pad->onOroPad0WaitingForCard(3); },
         "PS_onWaitingForCard:", Value{{kEmvDevice3_Wrapper_EnumValue1, 3}}, false},
        {"OroSwipe asks for the PIN", [&] { swipe->onOroSwipe0RequestPinEntry(); },
         "PS_onRequestPinEntry:", Value::object(), false},
        {"OroPad asks for the PIN on its keypad", [&] { pad->onOroPad0RequestPinEntry(); },
         "PS_onRequestPinEntry:", Value{{kEmvDevice3_Wrapper_EnumValue1, 244}}, false},
        {"OroSwipe error", [&] { swipe->onOroSwipe0ErrorErrorMessage(5, "Timeout"); }, "PS_onError:",
         Value{{kEmvDevice3_Wrapper_EnumValue1, 5}, {kEmvDevice3_Wrapper_StringData1, "Timeout"}}, false},
        {"OroSwipe empty PIN block", [&] { swipe->onOroSwipe0ReturnEncryptPinResultKsn("", "FFFF01"); },
         "PS_onReturnEncryptPinResult:",
         Value{{kEmvDevice3_Wrapper_StringData1, ""},
               {kEmvDevice3_Wrapper_StringData2, "FFFF01"},
               {kEmvDevice3_Wrapper_BoolStatus1, false},
               {kEmvDevice3_Wrapper_DictData, {{"epb", ""}, {"ksn", "FFFF01"}}}},
         false},
        {"OroPad APDU", [&] { pad->onOroPad0ReturnApduResultApduApduLength(true, "9000", 2); },
         "PS_onReturnApduResult:",
         Value{{kEmvDevice3_Wrapper_BoolStatus1, true},
               {kEmvDevice3_Wrapper_StringData1, "9000"},
               {kEmvDevice3_Wrapper_IntValue1, 2},
               {kEmvDevice3_Wrapper_EnumValue1, 5}},
         false},
        {"OroSwipe padded APDU",
         [&] { swipe->onOroSwipe0ReturnApduResultWithPkcs7PaddingApdu(false, "6A82"); },
         "PS_onReturnApduResult:",
         Value{{kEmvDevice3_Wrapper_BoolStatus1, false},
               {kEmvDevice3_Wrapper_StringData1, "6A82"},
               {kEmvDevice3_Wrapper_EnumValue1, 6}},
         false},
        {"OroPad amount gains its exponent and tips", [&] { pad->onOroPad0ReturnAmount(padAmount); },
         "PS_onReturnAmount:",
         Value{{kEmvDevice3_Wrapper_DictData,
                {{"amount", "300"}, {"currencyCode", "392"}, {"currencyExponent", 0}, {"tipsAmount", ""}}}},
         false},
        {"OroSwipe check-card result without card data",
         [&] { swipe->onOroSwipe0ReturnCheckCardResultCardDataDict(1, Value()); },
         "PS_onReturnCheckCardResult:", Value{{kEmvDevice3_Wrapper_EnumValue1, 1}}, false},
        {"OroPad application list",
         [&] {
             // The list is passed on in its order, so the index the app picks later still fits the
             // reader's list.
             pad->onOroPad0RequestSelectApplication(Value::array({"VISA", "MC"}));
         },
         "PS_onRequestSelectApplication:",
         Value{{kEmvDevice3_Wrapper_ArrayData1, Value::array({"VISA", "MC"})}}, true},
        {"OroPad final confirm", [&] { pad->onOroPad0RequestFinalConfirm(); },
         "PS_onRequestFinalConfirm:", Value::object(), true},
        {"OroSwipe CAPK location", [&] { swipe->onOroSwipe0ReturnCAPKLocation("03"); },
         "PS_onReturnCAPKLocation:", Value{{kEmvDevice3_Wrapper_StringData1, "03"}}, true},
        {"OroPad key exchange passes its dictionary on",
         [&] {
             // The dictionary becomes the body of the event: "k" stands next to the callback name
             // instead of inside the dictionary slot.
             pad->onOroPad0ReturnKeyExchangeResult({{"k", 1}});
         },
         "PS_onReturnKeyExchangeResult:", Value{{"k", 1}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshCase();
        // Reports from a real second thread, so an adapter that called the app directly would be
        // caught by the thread ids recorded with the events.
        std::thread legacyThread(c.report);
        // Read before the join: a joined thread has no id any more, and the comparison at the end
        // would then prove nothing.
        const auto legacyThreadId = legacyThread.get_id();
        // The report has fully returned from here on. An event seen before the clock moves could
        // only have come from the legacy thread.
        legacyThread.join();
        EXPECT_TRUE(events->events().empty()) << "the legacy thread never calls the app itself";
        if (c.delayed) {
            // At 0.1 s a delayed event is still pending. The further 0.05 s below bring the time
            // to 0.15 s, past the 0.12 s at which it is due.
            advance(0.1);
            EXPECT_TRUE(events->events().empty()) << "raised 0.12 s after the report";
        }
        advance(0.05);
        const auto seen = events->events();
        ASSERT_EQ(seen.size(), 1u);
        // The table leaves the callback name out of the data, so it is added here to complete the
        // event.
        Value expected = c.data;
        expected[kEmvDevice3_Wrapper_CallbackName] = c.event;
        // Compares the whole event, so a slot too many fails just like a missing or wrong one.
        EXPECT_EQ(routingSlots(seen[0].values), routingSlots(expected));
        const auto threads = events->threads();
        EXPECT_EQ(threads[0], std::this_thread::get_id()) << "delivered where the main queue runs";
        EXPECT_NE(threads[0], legacyThreadId);
    }
}

// The same report from the OroPad controller becomes one of two events. The mark in the outgoing
// command data decides whether the app gets the card number or the card data as they came.
TEST_F(LegacyRoutingTest, OroPadCardDataAnswersTheCardNumberWhileItIsAsked) {
    controller->switchAPITo_EmvDevice3_WPOldProtocl_BTv4CallFrom(false, "test");
    const auto pad = oroPad->delegate();
    ASSERT_TRUE(pad);
    struct Case {
        const char* name;
        bool numberAsked;
        std::string tlv;
        Value expected;
    };
    // C4 has length 08 and holds 476173900101011F; the closing F only fills the last byte and is
    // dropped, which leaves 15 digits. 5A0100 appears twice: with the mark set it yields no number
    // and a false status, without it the text goes through whole and the status is true.
    const std::vector<Case> cases{
        {"odd-length number loses its pad", true, "C408476173900101011F",
         Value{{kEmvDevice3_Wrapper_CallbackName, "PS_onReturnEmvCardNumber:"},
               {kEmvDevice3_Wrapper_StringData1, "476173900101011"},
               {kEmvDevice3_Wrapper_BoolStatus1, true}}},
        {"no number in the data", true, "5A0100",
         Value{{kEmvDevice3_Wrapper_CallbackName, "PS_onReturnEmvCardNumber:"},
               {kEmvDevice3_Wrapper_StringData1, ""},
               {kEmvDevice3_Wrapper_BoolStatus1, false}}},
        {"card data", false, "5A0100",
         Value{{kEmvDevice3_Wrapper_CallbackName, "PS_onReturnEmvCardDataResult:"},
               {kEmvDevice3_Wrapper_StringData1, "5A0100"},
               {kEmvDevice3_Wrapper_BoolStatus1, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshCase();
        // Set after freshCase, because the reset in there works on the same temporary data.
        record->setOutCmdValue(kEmvDevice3_outCmdDictionaryKey_IsGetEmvCardNumber, c.numberAsked);
        pad->onOroPad0ReturnEmvCardDataResult(c.tlv);
        // This event is not delayed, so running the queue without moving the time is enough.
        settle();
        const auto seen = events->events();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(routingSlots(seen[0].values), routingSlots(c.expected));
        EXPECT_EQ(record->outCmdDictionary()[kEmvDevice3_outCmdDictionaryKey_IsGetEmvCardNumber],
                  c.numberAsked)
            << "the adapter leaves the request mark alone";
    }
}

TEST_F(LegacyRoutingTest, OroPadDeviceInformationDuringAnUpdateGoesToTheUpdateOnly) {
    controller->switchAPITo_EmvDevice3_WPOldProtocl_BTv4CallFrom(false, "test");
    const auto pad = oroPad->delegate();
    ASSERT_TRUE(pad);
    auto ota = std::make_shared<RoutingOta>();
    controller->setOTAController(ota);
    const Value info{{"firmwareVersion", "1.0.5"}};

    // Marks the device information as asked for by the update. The answer itself does not say who
    // asked, so the adapter has to look here.
    record->setOutCmdValue(kEmvDevice3_outCmdDictionaryKey_getDeviceInfoType,
                           getDeviceInfoType_getDeviceInfo_OTA);
    pad->onOroPad0ReturnDeviceInfo(info);
    settle();
    EXPECT_TRUE(events->events().empty());
    ASSERT_EQ(ota->responses.size(), 1u);
    // The update gets the information wrapped, together with a flag that it came in the old format
    // and not as tagged fields.
    EXPECT_EQ(ota->responses[0], (Value{{"deviceInfoDict", info}, {"isTlvCommandFormat", false}}));
    // The mark holds for one answer. Left in place, it would send the app's next device
    // information to the update as well.
    EXPECT_EQ(record->outCmdText(kEmvDevice3_outCmdDictionaryKey_getDeviceInfoType), "");

    // The next answer is the app's again.
    pad->onOroPad0ReturnDeviceInfo(info);
    settle();
    EXPECT_EQ(eventNames(), std::vector<std::string>{"PS_onReturnDeviceInfo:"});
    // Still the one response from before: the second answer went to the app only.
    EXPECT_EQ(ota->responses.size(), 1u);
}

// ---- Recognising an old reader on the audio jack
// -----------------------------------------------------------

// The controller on the real channel and audio link, with the emulated jack reader of sim/ answering
// the initialisation as a reader with old OroSwipe firmware does.
class LegacyDetectionAudioTest : public ::testing::Test {
  protected:
    void SetUp() override {
        vplatform::MainQueue::resetForTesting();
        hardware().resetForTesting();
        CH3_AE_AudioController::resetForTesting();
        // In manual mode audio moves only when the test pumps it, which keeps the sound in step
        // with the virtual clock. It is set before the channel and the reader start.
        hardware().setPumpMode(vplatform::audio::PumpMode::Manual);
        vplatform::audio::AudioSession::sharedInstance().requestRecordPermission(nullptr);
        channel =
            std::make_shared<CH3_GenericChannelController>(std::make_shared<test::NoClassicLink>(), nullptr);
        channel->start();
        oroSwipe = std::make_shared<test::RecordingOroSwipe>(channel);
        // The record and the connection mode are left null, so tests reach the controller's own
        // record through cmdTempData(). Only the OroSwipe factory is given, as no test here
        // switches to OroPad.
        controller = EmvDevice3_MainController::create(
            {channel, nullptr, nullptr, nullptr, [this] { return oroSwipe; }, nullptr, nullptr});
        controller->setDelegate(events);
        sim::KespaAudioReaderOptions options;
        options.listenBitRate = 3000;
        reader = std::make_shared<sim::KespaAudioReader>(options);
        // An empty optional means the reader stays silent. Here that is the reaction to whatever
        // does not start with 0x50.
        reader->setResponder([](const Bytes& heard) -> std::optional<Bytes> {
            // The old firmware answers the initialisation in its own format: 51 00, no data, check byte.
            if (heard.empty() || heard[0] != 0x50) return std::nullopt;
            Bytes answer{0x51, 0x00, 0x00, 0x00};
            // The check byte covers the four bytes already in the answer, so it is computed first
            // and appended as the fifth.
            answer.push_back(sim::kespa_wire::crc8(answer));
            return answer;
        });
        // Plugged in last, when the responder is in place, so the first command it hears can
        // already be answered.
        reader->plugIn();
    }
    void TearDown() override {
        // The checks for null let the clean-up run even if the set-up stopped half way. The reader
        // leaves the jack and the audio and timers stop before the controller and channel are
        // released.
        if (reader) reader->unplug();
        if (controller) {
            controller->stopAudio();
            controller->stopTimerInAllThread();
        }
        controller.reset();
        channel.reset();
        CH3_AE_AudioController::resetForTesting();
        hardware().resetForTesting();
        vplatform::MainQueue::resetForTesting();
    }
    static vplatform::audio::AudioHardware& hardware() { return vplatform::audio::AudioHardware::shared(); }
    // Each cycle moves the audio by one step, runs the queued work and then advances the clock by
    // 5 ms. The default of 3000 cycles thus allows 15 s of virtual time before the wait is given
    // up.
    bool pumpAudio(const std::function<bool()>& done, int cycles = 3000) {
        for (int i = 0; i < cycles && !done(); ++i) {
            hardware().pump(1);
            clock->runUntilIdle();
            clock->advance(std::chrono::milliseconds(5));
        }
        // Asks once more, since the condition may have become true in the last cycle.
        return done();
    }
    // Compares the whole recorded text, arguments included, so a card check with another mode does
    // not count.
    bool swipeWasCalled(const std::string& call) const {
        for (const auto& c : oroSwipe->calls())
            if (c == call) return true;
        return false;
    }

    std::shared_ptr<vplatform::VirtualClock> clock = std::make_shared<vplatform::VirtualClock>();
    vplatform::ClockScope clockScope{clock};
    std::shared_ptr<RoutingEvents> events = std::make_shared<RoutingEvents>();
    std::shared_ptr<CH3_GenericChannelController> channel;
    std::shared_ptr<test::RecordingOroSwipe> oroSwipe;
    std::shared_ptr<EmvDevice3_MainController> controller;
    std::shared_ptr<sim::KespaAudioReader> reader;
};

// Follows one old reader through the whole path: the command waits, the initialisation is answered
// in the old format, the controller switches core, and the waiting command is handed to the legacy
// controller. A full reset then undoes the switch.
TEST_F(LegacyDetectionAudioTest, OldFrameDuringTheInitialisationSwitchesToOroSwipeAndReplaysTheCommand) {
    ASSERT_TRUE(controller->startAudio());
    EXPECT_EQ(controller->getApiCoreFormat(), EmvDevice3_ApiCoreFormat_EmvDevice);
    // The reader is not known yet: the card check waits behind the initialisation (0x50).
    controller->checkCard(Value{{"checkCardMode", 2}});
    // The call as the recorder writes it down. Waiting for this text means waiting for the switch
    // and the replay together.
    const std::string replayed = R"(checkCard({"checkCardMode":2}))";
    ASSERT_TRUE(pumpAudio([&] { return swipeWasCalled(replayed); }));

    // Guards front() in the next check against an empty list.
    ASSERT_FALSE(reader->heardCommands().empty());
    EXPECT_EQ(reader->heardCommands().front().front(), 0x50) << "the reader was asked to initialise";
    // Comparing the whole list fixes the order as well: the delegate has to be in place before the
    // command runs, or its result would have no receiver.
    EXPECT_EQ(oroSwipe->calls(), (std::vector<std::string>{"updateControllerDelegateSetting", replayed}))
        << "the waiting command went to the OroSwipe controller once, after the switch";
    EXPECT_EQ(controller->getApiCoreFormat(), EmvDevice3_ApiCoreFormat_OroSwipe0);
    // The replayed command reports through the delegate, so it has to be the controller's own
    // bridge.
    EXPECT_EQ(dynamic_cast<EmvDevice3_LegacyBridge*>(oroSwipe->delegate().get()),
              controller->legacyBridge().get());
    // The initialisation never completes in the current format here, yet the app must not see this
    // as an error.
    for (const auto& e : events->events()) EXPECT_NE(e.callbackName(), "PS_onError:") << e.values.dump();

    // Routing follows the old reader until a full reset brings back the current protocol.
    oroSwipe->clear();
    // No audio is pumped before the check: once the core is known, the call goes straight to the
    // legacy controller.
    controller->getKsn();
    EXPECT_EQ(oroSwipe->calls(), std::vector<std::string>{"getKsn"});
    controller->resetEmvDeviceController(true);
    EXPECT_EQ(controller->getApiCoreFormat(), EmvDevice3_ApiCoreFormat_EmvDevice);
    // The record and the channel have to return together with the reported core; the switch had
    // changed all three.
    EXPECT_EQ(controller->cmdTempData()->read([](const auto& f) { return f.currApiCore; }), "EmvDevice");
    EXPECT_EQ(channel->objBBProjectCode(), 13);
    // The next command is the current protocol's again: it waits behind a new initialisation.
    oroSwipe->clear();
    // The reader keeps what it heard earlier, so a new command shows only as growth of this list.
    const auto heardBefore = reader->heardCommands().size();
    controller->getKsn();
    // Checked before pumping: the old core must not receive the command even while it waits.
    EXPECT_TRUE(oroSwipe->calls().empty());
    ASSERT_TRUE(pumpAudio([&] { return reader->heardCommands().size() > heardBefore; }));
    // Another 0x50 shows that the reset also made the reader unknown again, so the old-firmware
    // check can run anew for whatever is plugged in.
    EXPECT_EQ(reader->heardCommands().back().front(), 0x50);
}

// The counterpart of the test above. The same old-format bytes arrive, but no initialisation is
// outstanding, so they must not be taken as a sign of an old reader.
TEST_F(LegacyDetectionAudioTest, OldFrameOutsideTheInitialisationLeavesTheCurrentProtocol) {
    ASSERT_TRUE(controller->startAudio());
    // A stored product ID makes the reader a known one, and the request needs no initialisation
    // before it.
    controller->cmdTempData()->setCurrDeviceInfoDictionaryWithKeyData(
        kEmvDevice3_currDeviceInfoDictionary_deviceProductID, "0300");
    // A known reader: the request goes out at once, and the old-format answer comes while no
    // initialisation is outstanding.
    reader->setResponder([](const Bytes& heard) -> std::optional<Bytes> {
        if (heard.empty()) return std::nullopt;
        Bytes answer{0x51, 0x00, 0x00, 0x00};
        answer.push_back(sim::kespa_wire::crc8(answer));
        return answer;
    });
    controller->getKsn();
    ASSERT_TRUE(pumpAudio([&] { return !reader->heardCommands().empty(); }));
    // The condition is never met, so this runs all 200 cycles, one second of virtual time. It
    // gives a wrong switch the time to happen before its absence is checked.
    pumpAudio([] { return false; }, 200);
    // Confirms the premise of the test: the first thing the reader heard was the request and not
    // an initialisation.
    EXPECT_NE(reader->heardCommands().front().front(), 0x50);
    // An empty list rules out both the switch, which would have set the delegate, and a replay of
    // the request.
    EXPECT_TRUE(oroSwipe->calls().empty());
    EXPECT_EQ(controller->getApiCoreFormat(), EmvDevice3_ApiCoreFormat_EmvDevice);
    EXPECT_EQ(channel->objBBProjectCode(), 13);
}

}  // namespace
}  // namespace draviton
