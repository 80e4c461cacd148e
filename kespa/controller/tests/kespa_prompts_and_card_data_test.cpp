// Card and keypad services outside a payment, through the public facade against the emulated reader
// of sim/kespa over the simulated BLE radio: prompts, account selection, LEDs, card data and number,
// balance, transaction and load logs, phone-number entry; and where each goes on a reader with old
// firmware. Time is virtual.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kespa/channel/bluetooth/ch3_bt4_discovery.h"
#include "kespa/channel/ch3_channel_links.h"
#include "kespa/channel/ch3_generic_channel_controller.h"
#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/controller/api/kespa_controller.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/model/emv_device3_input_option.h"
#include "kespa/controller/model/emv_device3_keys.h"
#include "kespa/controller/tests/controller_test_support.h"
#include "platform/ble/simulated_radio.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/main_queue.h"
#include "sim/kespa/kespa_ble_reader.h"
#include "sim/kespa/kespa_reader_emulator.h"

namespace draviton {
namespace {

using namespace std::chrono_literals;
using vplatform::Bytes;
using vplatform::Value;

// Every delegate call of the services, one line each.
class ServiceCalls final : public KespaControllerDelegate {
  public:
    void onBTConnected(const std::any&) override { add("connected"); }
    // The type is the public error number, so a value out of range reads error:2: and its message.
    // The prefix must stay unique to this method, as errors() picks its lines by it.
    void onErrorErrorMessage(std::uint64_t type, const std::string& message) override {
        add("error:" + std::to_string(type) + ":" + message);
    }
    void onDeviceDisplayingPrompt() override { add("displaying"); }
    void onRequestKeypadResponse() override { add("keypad"); }
    void onReturnDisplayPromptResult(std::uint64_t result) override {
        add("prompt:" + std::to_string(result));
    }
    void onReturnEnableAccountSelectionResult(bool ok) override {
        add(std::string("enableAccount:") + d(ok));
    }
    void onReturnDisableAccountSelectionResult(bool ok) override {
        add(std::string("disableAccount:") + d(ok));
    }
    void onReturnAccountSelectionResultSelectedAccountType(std::uint64_t result, std::int32_t type) override {
        add("account:" + std::to_string(result) + ":" + std::to_string(type));
    }
    // An absent message becomes (null) and so stays distinct from an empty one. A successful LED
    // command is expected as led:1: with an empty text, which led:1:(null) would not match.
    void onReturnControlLEDResultErrorMessage(bool ok, const std::optional<std::string>& message) override {
        add(std::string("led:") + d(ok) + ":" + message.value_or("(null)"));
    }
    void onReturnEmvCardDataResultTlv(bool ok, const std::string& tlv) override {
        add(std::string("cardData:") + d(ok) + ":" + tlv);
    }
    void onReturnEmvCardNumberCardNumber(bool ok, const std::string& number) override {
        add(std::string("cardNumber:") + d(ok) + ":" + number);
    }
    void onReturnEmvCardBalance(const std::string& balance) override { add("balance:" + balance); }
    // dump() writes the list as compact JSON, so a test can compare all records and their order in
    // one string.
    void onReturnEmvTransactionLog(const Value& log) override { add("transactionLog:" + log.dump()); }
    void onReturnEmvLoadLog(const Value& log) override { add("loadLog:" + log.dump()); }
    void onReturnPhoneNumberPhoneNumber(std::uint64_t result, const std::string& digits) override {
        add("phone:" + std::to_string(result) + ":" + digits);
    }

    // Returns a copy made under the lock, so a test can walk the list while further calls are
    // being added.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Matches a whole line, not a prefix. It works on the copy from calls() and takes no lock of
    // its own, since the mutex is not recursive.
    bool has(const std::string& call) const {
        const auto all = calls();
        return std::find(all.begin(), all.end(), call) != all.end();
    }
    // Called between steps, so that a wait for the first call or for a number of calls counts from
    // the step that follows.
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

  private:
    static const char* d(bool b) { return b ? "1" : "0"; }
    void add(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// The controller's events before the facade turns them into delegate calls.
class ServiceEventRecorder final : public EmvDevice3_MainControllerDelegate {
  public:
    // Keeps the raw values, in which enumerations still have their global numbers.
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

// The two old-firmware controllers, recording what reaches them.
class RecordingOroSwipe final : public EmvDevice3_EmvSwOldProtocl_Bridge {
  public:
    // The setup methods are left unrecorded. The routing test compares the recorded list as a
    // whole, so a setup call in it would make a correct route fail.
    void setDelegate(std::weak_ptr<EmvDevice3_EmvSwOldProtocl_MainControllerDelegate>) override {}
    void updateControllerDelegateSetting() override {}
    void getEmvCardData() override { add("getEmvCardData"); }
    void getEmvCardNumber() override { add("getEmvCardNumber"); }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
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
};

// Records the services routed to the second legacy controller. It has no getEmvCardNumber to
// record: a card number request on this reader is expected to arrive as getEmvCardData.
class RecordingOroPad final : public EmvDevice3_WPOldProtocl_Bridge {
  public:
    void setDelegate(std::weak_ptr<EmvDevice3_WPOldProtocl_MainControllerDelegate>) override {}
    void updateControllerDelegateSetting(std::int32_t) override {}
    void clearCurrDeviceInfoDictionary() override {}
    void testCommandFormat() override {}
    void getEmvCardData() override { add("getEmvCardData"); }
    void startGetPhoneNumber() override { add("startGetPhoneNumber"); }
    void cancelGetPhoneNumber() override { add("cancelGetPhoneNumber"); }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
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
};

// Builds channel, controller and facade under a virtual clock, with the two recorders as legacy
// controllers. SetUp stops short of a reader, so a test calls connectReader first. It then works
// mostly through facade and reads the outcome from calls, which is what the app is told, and from
// emulator, which is what reached the reader.
class CardServicesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test::resetSharedLinkState("17.2");
        // The input options outlive a fixture, so they are reset before anything is built and
        // again in TearDown. Otherwise one test's options could reach the next.
        EmvDevice3_InputOption::resetForTesting();
        channel = std::make_shared<CH3_GenericChannelController>(std::make_shared<test::NoClassicLink>(),
                                                                 makeDefaultBTv4Link());
        channel->start();
        // The factories hand out the fixture's own recorders, so oroSwipe and oroPad see what the
        // controller calls.
        controller = EmvDevice3_MainController::create({channel, nullptr, nullptr, nullptr,
                                                        [swipe = oroSwipe] { return swipe; },
                                                        [pad = oroPad] { return pad; }, nullptr});
        facade = KespaController::create(controller);
        facade->setDelegate(calls);
        // Bluetooth has to be on before a test may scan. A fatal failure in SetUp makes gtest skip
        // the test body.
        ASSERT_TRUE(
            vplatform::MainQueue::shared()->runUntil([&] { return channel->isBluetoothEnabled(); }, 5s));
    }
    // Takes the chain down from the top: timers, facade, controller, reader, then the link
    // resources and the channel. The controller has to stop its timers while it still exists. The
    // null checks cover a setup that failed early and a test that connected no reader.
    void TearDown() override {
        if (controller) controller->stopTimerInAllThread();
        facade.reset();
        controller.reset();
        if (reader) reader->powerOff();
        channel->releaseBTv4Resource();
        channel.reset();
        EmvDevice3_InputOption::resetForTesting();
        test::clearSharedLinkState();
    }
    // Returns false when the condition is still unmet after that much virtual time, so callers
    // assert on it where later lines depend on the outcome.
    bool until(const std::function<bool()>& done, double seconds = 10) {
        return test::runVirtualTimeUntil(*clock, done, seconds);
    }
    // The condition can't come true, so the full time passes. This gives an unwanted call or
    // command the chance to show up before a test compares its lists.
    void idleFor(double seconds) {
        until([] { return false; }, seconds);
    }
    // Switches on an emulated reader, finds it by scanning and connects through the facade. It
    // ends with calls emptied, so a test starts counting at its own first request. It returns void
    // because ASSERT_TRUE needs that.
    void connectReader() {
        reader = std::make_shared<sim::KespaBleReader>("KSP-LE 2201");
        reader->setRssi(-60);
        reader->powerOn();
        emulator = sim::KespaReaderEmulator::attach(*reader);
        facade->scanBTv4ScanTimeout(std::nullopt, 30);
        std::shared_ptr<vplatform::ble::Peripheral> found;
        ASSERT_TRUE(until([&] {
            // The discovery is a shared instance and lists whatever peripherals it has found, so
            // the reader is picked by its identifier.
            for (const auto& p : CH3_BT4_Discovery::sharedInstance()->foundPeripherals())
                if (p->identifier() == reader->identifier()) found = p;
            return found != nullptr;
        }));
        facade->stopScanBTv4();
        facade->connectBTv4(found);
        ASSERT_TRUE(until([&] { return calls->has("connected"); }));
        calls->clear();
    }
    // The data of every command `id` the reader decoded, as hex.
    std::vector<std::string> sent(const std::string& id) const {
        // The list keeps the order of the emulator's record, so back() is the newest command, and
        // its size shows whether a command was sent again.
        std::vector<std::string> out;
        for (const auto& c : emulator->commands())
            if (c.commandID == id) out.push_back(ch3_hex::encode(c.data));
        return out;
    }
    // Everything the reader received from the host, acknowledgements of its messages included.
    std::size_t hostCommands() const { return emulator->commands().size(); }
    std::vector<std::string> errors() const {
        std::vector<std::string> out;
        for (const auto& c : calls->calls())
            if (c.rfind("error:", 0) == 0) out.push_back(c);
        return out;
    }
    // Runs `call`, then waits until the reader got one more command `id`; its payload.
    std::string payloadOf(const std::function<void()>& call, const std::string& id) {
        // Commands with this id that were sent earlier are counted first, so that an old one is
        // not taken for the new one.
        const auto before = sent(id).size();
        call();
        // An empty payload is a valid result, as for the card number request, so a command that
        // did not arrive needs a text of its own. It can't equal a hex payload and reads plainly
        // in a failure.
        if (!until([&] { return sent(id).size() == before + 1; }, 3)) return "<not sent>";
        return sent(id).back();
    }

    // Members are initialised in the order of their declaration, so the clock exists before the
    // scope that takes it, and both exist before SetUp builds the channel and the controller. Keep
    // these two in this order.
    std::shared_ptr<vplatform::VirtualClock> clock = std::make_shared<vplatform::VirtualClock>();
    vplatform::ClockScope clockScope{clock};
    std::shared_ptr<RecordingOroSwipe> oroSwipe = std::make_shared<RecordingOroSwipe>();
    std::shared_ptr<RecordingOroPad> oroPad = std::make_shared<RecordingOroPad>();
    std::shared_ptr<CH3_GenericChannelController> channel;
    std::shared_ptr<EmvDevice3_MainController> controller;
    std::shared_ptr<KespaController> facade;
    std::shared_ptr<ServiceCalls> calls = std::make_shared<ServiceCalls>();
    std::shared_ptr<sim::KespaBleReader> reader;
    std::shared_ptr<sim::KespaReaderEmulator> emulator;
};

// ---- Display prompt
// ----------------------------------------------------------------------------------------

TEST_F(CardServicesTest, PromptCarriesItsOptionAndTimeoutAndEndsWithTheKey) {
    connectReader();
    // key is the code the emulated reader answers with, and the event carries another number for
    // some of them: 0x03 becomes prompt:4 and 0x02 becomes prompt:3, while 0x00 and 0x01 stay 0
    // and 1. events is the complete list of calls in order.
    struct Case {
        const char* name;
        std::function<void(KespaController&)> call;
        std::uint8_t key;
        std::string payload;
        std::vector<std::string> events;
    };
    // The payload is a run of tag, length and value. 48656C6C6F is five bytes and follows DF8522
    // 05; the time-out follows DF8521 02 with its decimal digits, 45 as 0045. Option 1 raises
    // keypad, options 0 and 2 raise displaying. The rows must stay in order: the last one gives no
    // option and expects displaying because the prompt before it was display only. It also calls
    // the controller directly instead of the facade.
    const std::vector<Case> cases{
        {"shown briefly: always one second",
         [](KespaController& kc) {
             kc.displayPrompt(
                 Value{{"promptData", "48656C6C6F"}, {"option", 2}, {"displayPromptTimeout", 10}});
         },
         0x03,
         "DF85220548656C6C6FDF85230102DF8521020001",
         {"displaying", "prompt:4"}},
        {"waiting for a key without a time-out: 30 s",
         [](KespaController& kc) {
             kc.displayPrompt(Value{{"promptData", "4869"}, {"option", 1}});
         },
         0x00,
         "DF8522024869DF85230101DF8521020030",
         {"keypad", "prompt:0"}},
        {"display only for 45 s",
         [](KespaController& kc) {
             kc.displayPrompt(Value{{"promptData", "4869"}, {"option", 0}, {"displayPromptTimeout", 45}});
         },
         0x02,
         "DF8522024869DF85230100DF8521020045",
         {"displaying", "prompt:3"}},
        {"no option: the time-out stays home and the last prompt's kind holds",
         [](KespaController& kc) {
             kc.controller()->displayPrompt(Value{{"promptData", "4869"}, {"displayPromptTimeout", 10}});
         },
         0x01,
         "DF8522024869",
         {"displaying", "prompt:1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls->clear();
        // A fresh object for each row keeps an earlier row's answer from carrying over. It has to
        // be set before the command goes out.
        sim::KespaReaderServices services;
        services.promptKey = c.key;
        emulator->setServices(services);
        EXPECT_EQ(payloadOf([&] { c.call(*facade); }, "8134"), c.payload);
        // The wait ends as soon as enough calls are in, so the idle time after it is what lets a
        // surplus call appear before the whole list is compared.
        ASSERT_TRUE(until([&] { return calls->calls().size() >= c.events.size(); }, 2));
        idleFor(0.3);
        EXPECT_EQ(calls->calls(), c.events);
    }
}

// Both inputs are refused before anything is sent. 486 has three digits and can't make whole
// bytes, which is error 3. Option 3 lies beyond the last option, which is error 2, reported
// although promptData is missing too.
TEST_F(CardServicesTest, PromptRefusalsSendNothing) {
    connectReader();
    const auto before = hostCommands();
    facade->displayPrompt(Value{{"promptData", "486"}, {"option", 0}});
    ASSERT_TRUE(until([&] { return !errors().empty(); }, 2));
    facade->displayPrompt(Value{{"option", 3}});
    idleFor(0.5);
    EXPECT_EQ(errors(), (std::vector<std::string>{"error:3:Invalid promptData", "error:2:Invalid option"}));
    EXPECT_EQ(hostCommands(), before);
    EXPECT_EQ(facade->getKespaControllerState(), KespaControllerState_Idle) << "nothing stays in flight";
}

TEST_F(CardServicesTest, CancelledPromptEndsAsCancelledByCommand) {
    connectReader();
    emulator->setServices({});  // the cardholder presses nothing
    facade->displayPrompt(Value{{"promptData", "4869"}, {"option", 1}});
    // The keypad call shows that the prompt is open, so that the cancel has something to end.
    ASSERT_TRUE(until([&] { return calls->has("keypad"); }, 2));
    // The cancel command 8010 names what it cancels: DF5902 is followed by 8134, the id of the
    // prompt command.
    EXPECT_EQ(payloadOf([&] { facade->cancelDisplayPrompt(); }, "8010"), "DF59028134");
    ASSERT_TRUE(until([&] { return calls->has("prompt:2"); }, 2));
    EXPECT_TRUE(errors().empty());
}

// ---- Account selection and LEDs --------------------------------------------------------------------------

TEST_F(CardServicesTest, AccountSelectionSendsItsCountsAndReportsTheChoice) {
    connectReader();
    // The type byte 0x12 reaches the app as 12, not 18, because its hex digits are read as a
    // decimal number.
    sim::KespaReaderServices services;
    services.accountResult = 0x00;
    services.accountType = {0x12};
    emulator->setServices(services);
    // Both spellings of the count travel, the misspelt one first.
    EXPECT_EQ(payloadOf(
                  [&] {
                      // 60 travels as 0060 in two bytes, the counts in one byte each. Both
                      // spellings go out under the same tag DF860D, so the payload holds that tag
                      // twice.
                      facade->enableAccountSelection(Value{
                          {"selectionTimeout", 60}, {"numberOfAccounTypes", 3}, {"numberOfAccountTypes", 4}});
                  },
                  "8130"),
              "DF860B020060DF860D0103DF860D0104");
    ASSERT_TRUE(until([&] { return calls->calls().size() >= 2; }, 2));
    EXPECT_EQ(calls->calls(), (std::vector<std::string>{"enableAccount:1", "account:0:12"}));

    // The choice still open, the host ends it.
    calls->clear();
    // Without a result the emulated reader still acknowledges the command but leaves the choice
    // open, which is the state the disable call needs.
    services.accountResult.reset();
    emulator->setServices(services);
    facade->enableAccountSelection(Value::object());
    ASSERT_TRUE(until([&] { return calls->has("enableAccount:1"); }, 2));
    // The same cancel command as for a prompt, here with 8130, the id of the account selection.
    EXPECT_EQ(payloadOf([&] { facade->disableAccountSelection(); }, "8010"), "DF59028130");
    ASSERT_TRUE(until([&] { return calls->has("disableAccount:1"); }, 2));

    calls->clear();
    const auto before = hostCommands();
    // The count must be a number. The text "3" is refused with error 0.
    facade->enableAccountSelection(Value{{"numberOfAccountTypes", "3"}});
    idleFor(0.5);
    EXPECT_EQ(errors(), std::vector<std::string>{"error:0:Invalid numberOfAccountTypes"});
    EXPECT_EQ(hostCommands(), before);
}

TEST_F(CardServicesTest, LedTemplatesFollowTheIndexOrderAndCarryOnlyWhatIsGiven) {
    connectReader();
    emulator->setServices({});
    struct Case {
        const char* name;
        Value input;
        std::string payload;  // empty: refused with `error`
        std::string error;
    };
    // One E5 template stands for one LED, numbered from 0, so ledIndex3 is sent as 02. E50A holds
    // ten bytes: DF8614 01 02 and DF8615 01 01, five each. Times are binary here, 300 as 012C and
    // 500 as 01F4, unlike the decimal digits of the prompt time-out. The duration for all LEDs
    // comes first, outside the templates. The second row lists ledIndex2 first and still expects
    // ledIndex1 ahead of it.
    const std::vector<Case> cases{
        {"only the third LED", {{"ledIndex3", {{"mode", 1}}}}, "E50ADF86140102DF86150101", ""},
        {"duration for all, two LEDs with their timings",
         {{"duration", 300},
          {"ledIndex2", {{"mode", 3}, {"flashOnInterval", 500}, {"flashOffInterval", 250}}},
          {"ledIndex1", {{"mode", 0}, {"duration", 10}}}},
         "DF861602012C"
         "E510DF86140100DF86150100DF861602000A"
         "E516DF86140101DF86150103DF86170201F4DF86180200FA",
         ""},
        {"a LED without mode",
         {{"ledIndex1", {{"mode", 0}}}, {"ledIndex2", Value::object()}},
         "",
         "error:0:Missing mode input in ledIndex2 dictionary"},
        {"mode beyond 3",
         {{"ledIndex4", {{"mode", 4}}}},
         "",
         "error:2:ErrorType_InvalidInput_InputValueOutOfRange: Unknown LEDMode."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls->clear();
        // A refusal covers the whole command. The third row has a complete ledIndex1, but the mode
        // missing from ledIndex2 keeps both from being sent.
        if (c.payload.empty()) {
            const auto before = hostCommands();
            facade->controlLED(c.input);
            idleFor(0.5);
            EXPECT_EQ(errors(), std::vector<std::string>{c.error});
            EXPECT_EQ(hostCommands(), before);
            continue;
        }
        EXPECT_EQ(payloadOf([&] { facade->controlLED(c.input); }, "8316"), c.payload);
        // Waits for the answer, so that the next row starts with no LED command in flight.
        ASSERT_TRUE(until([&] { return calls->has("led:1:"); }, 2));
    }

    // A failing reader names its error.
    sim::KespaReaderServices failing;
    failing.ledStatus = 0x01;
    failing.ledErrorCode = {0x00, 0x01};
    emulator->setServices(failing);
    calls->clear();
    facade->controlLED(Value{{"ledIndex1", {{"mode", 2}}}});
    ASSERT_TRUE(until([&] { return !calls->calls().empty(); }, 2));
    const std::string led = calls->calls().front();
    // The wording of the error text is not pinned. The test asks for a failure and for some text
    // after the prefix.
    EXPECT_EQ(led.rfind("led:0:", 0), 0u) << led;
    EXPECT_GT(led.size(), std::string("led:0:").size()) << "the decoded error text";
}

// ---- Card data and card number
// -------------------------------------------------------------------------------

TEST_F(CardServicesTest, CardDataAndCardNumberComeFromTheSameCommand) {
    connectReader();
    // In the card data below, C408 announces eight bytes, 476173900101011F. Fifteen digits leave
    // half a byte over, which the F fills, and the number reported must come without it.
    sim::KespaReaderServices services;
    // A 15-digit number padded with F, beside other card tags.
    services.emvCardData = test::h("5F200A4F555445522F4E414D45C408476173900101011F9F0206000000001250");
    emulator->setServices(services);

    // The request carries no data, so nothing in it tells the reader that just the number is
    // wanted. The controller has to remember that and pick the number out of the answer.
    EXPECT_EQ(payloadOf([&] { facade->getEmvCardNumber(); }, "822E"), "");
    ASSERT_TRUE(until([&] { return !calls->calls().empty(); }, 2));
    EXPECT_EQ(calls->calls(), std::vector<std::string>{"cardNumber:1:476173900101011"});

    // The number-only mark is spent: the next read is card data again.
    calls->clear();
    facade->getEmvCardData();
    ASSERT_TRUE(until([&] { return !calls->calls().empty(); }, 2));
    EXPECT_EQ(calls->calls(),
              std::vector<std::string>{"cardData:1:" + ch3_hex::encode(*services.emvCardData)});

    // A card without the tags.
    emulator->setServices({});
    calls->clear();
    facade->getEmvCardNumber();
    // Both requests use the same command, so the first must be answered before the second is made.
    // Otherwise the answers could not be told apart.
    ASSERT_TRUE(until([&] { return !calls->calls().empty(); }, 2));
    facade->getEmvCardData();
    ASSERT_TRUE(until([&] { return calls->calls().size() == 2; }, 2));
    EXPECT_EQ(calls->calls(), (std::vector<std::string>{"cardNumber:0:", "cardData:0:"}));

    // The controller's own card-reading input.
    controller->resetEmvDeviceController(false);
    // Goes to the controller directly to pass an input. true becomes DF2301 01 and 60 becomes
    // DF6002 0060, while the application time-out of 5 must leave no trace in the payload.
    EXPECT_EQ(payloadOf(
                  [&] {
                      controller->getEmvCardData(Value{{"autoSelectApplication", true},
                                                       {"checkCardTimeout", 60},
                                                       {"selectApplicationTimeout", 5}});
                  },
                  "822E"),
              "DF230101DF60020060")
        << "card data has no application time-out";
}

// ---- Balance and logs
// --------------------------------------------------------------------------------------

TEST_F(CardServicesTest, BalanceAndLogsCollectTheirRecords) {
    connectReader();
    sim::KespaReaderServices services;
    services.balance = test::h("9F7906000000010000");
    services.transactionLog = {test::h("0101"), test::h("0202"), test::h("0303")};
    services.loadLog = {test::h("AA")};
    emulator->setServices(services);

    const Value input{
        {"autoSelectApplication", false}, {"checkCardTimeout", 30}, {"selectApplicationTimeout", 15}};
    // Unlike card data, the balance command does send the application time-out: 15 becomes DF6402
    // 0015.
    EXPECT_EQ(payloadOf([&] { facade->getEmvCardBalance(input); }, "8274"), "DF230100DF60020030DF64020015");
    ASSERT_TRUE(until([&] { return !calls->calls().empty(); }, 2));
    EXPECT_EQ(calls->calls(), std::vector<std::string>{"balance:9F7906000000010000"});

    calls->clear();
    facade->getEmvTransactionLog(Value::object());
    ASSERT_TRUE(until([&] { return !calls->calls().empty(); }, 3));
    EXPECT_EQ(calls->calls(), std::vector<std::string>{R"(transactionLog:["0101","0202","0303"])"});
    // Three records and the message that ends the log make four results, hence four
    // acknowledgements 827B.
    EXPECT_EQ(sent("827B").size(), 4u) << "every result is acknowledged";

    // The load log right after starts from no records.
    calls->clear();
    facade->getEmvLoadLog(Value::object());
    ASSERT_TRUE(until([&] { return !calls->calls().empty(); }, 3));
    EXPECT_EQ(calls->calls(), std::vector<std::string>{R"(loadLog:["AA"])"});

    // No records: one event with an empty list; no balance: empty text.
    emulator->setServices({});
    calls->clear();
    facade->getEmvTransactionLog(Value::object());
    ASSERT_TRUE(until([&] { return !calls->calls().empty(); }, 3));
    facade->getEmvCardBalance(Value::object());
    ASSERT_TRUE(until([&] { return calls->calls().size() == 2; }, 3));
    EXPECT_EQ(calls->calls(), (std::vector<std::string>{"transactionLog:[]", "balance:"}));
    EXPECT_TRUE(errors().empty());
}

// The reader sends two records and then falls silent, so no closing message arrives. The
// controller has to give up on its own timer and report one communication error naming 8278, the
// command that asked for the log.
TEST_F(CardServicesTest, LogThatNeverEndsTimesOutFiveSecondsAfterItsLastRecord) {
    connectReader();
    sim::KespaReaderServices services;
    services.transactionLog = {test::h("0101"), test::h("0202")};
    services.logNeverEnds = true;
    emulator->setServices(services);
    facade->getEmvTransactionLog(Value::object());
    // 827B acknowledges a record, so the second one marks the moment the last record was handled.
    // The clock is read right after it.
    ASSERT_TRUE(until([&] { return sent("827B").size() == 2; }, 3));
    const auto lastRecord = vplatform::monotonicNow();

    ASSERT_TRUE(until([&] { return !calls->calls().empty(); }, 8));
    // A window rather than a point, since the start is read when the wait notices the
    // acknowledgement, not when the record arrived. The wait of 8 s reaches past the window's end.
    EXPECT_GE(vplatform::monotonicNow() - lastRecord, 4900ms);
    EXPECT_LE(vplatform::monotonicNow() - lastRecord, 5500ms);
    // Another second shows that neither the records nor a second error follow.
    idleFor(1);
    EXPECT_EQ(calls->calls(),
              std::vector<std::string>{"error:8:ErrorType_CommError - DeviceNoRespond (8278)"})
        << "the records collected are not reported";
    EXPECT_EQ(sent("8278").size(), 1u) << "no resend";
}

// ---- Phone number ----------------------------------------------------------------------------------------

TEST_F(CardServicesTest, PhoneNumberEntryReportsTheDigitsOrItsEnd) {
    connectReader();
    struct Case {
        const char* name;
        std::optional<std::uint8_t> result;
        std::string digits;
        std::string event;
    };
    // A result code within the table passes through, 0x02 as 2, and its digits are handed on even
    // when the result is not 0. Code 0x05 is beyond the table and is reported as 3, the same
    // number a cancelled entry gets.
    const std::vector<Case> cases{
        {"typed", 0x00, "0123456789", "phone:0:0123456789"},
        {"result 02", 0x02, "01", "phone:2:01"},
        {"result beyond the table", 0x05, "", "phone:3:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls->clear();
        sim::KespaReaderServices services;
        services.phoneResult = c.result;
        services.phoneDigits = c.digits;
        emulator->setServices(services);
        EXPECT_EQ(payloadOf([&] { facade->startGetPhoneNumber(); }, "823A"), "DF66020120");
        ASSERT_TRUE(until([&] { return !calls->calls().empty(); }, 2));
        EXPECT_EQ(calls->calls(), std::vector<std::string>{c.event});
    }

    // Cancelled while the cardholder types: always 222.
    calls->clear();
    emulator->setServices({});
    facade->startGetPhoneNumber();
    // The three rows above sent one command each, so the fourth is this request. The count has to
    // follow when a row is added.
    ASSERT_TRUE(until([&] { return sent("823A").size() == 4; }, 2));
    idleFor(0.3);
    // Here the cancel command carries 823A, the id of the phone number request. The answer below
    // is 3, the public number of the global 222.
    EXPECT_EQ(payloadOf([&] { facade->cancelGetPhoneNumber(); }, "8010"), "DF5902823A");
    ASSERT_TRUE(until([&] { return !calls->calls().empty(); }, 2));
    EXPECT_EQ(calls->calls(), std::vector<std::string>{"phone:3:"});
}

// ---- Reader messages decoded alone
// ---------------------------------------------------------------------------

TEST_F(CardServicesTest, ServiceAnswersRaiseTheirEvents) {
    connectReader();
    auto recorder = std::make_shared<ServiceEventRecorder>();
    // The recorder takes the facade's place as the controller's delegate, so events are seen with
    // their global numbers, before they become the public ones an app gets.
    controller->setDelegate(recorder);
    using namespace emv3_key;
    const auto event = [](const char* name, Value slots = Value::object()) {
        slots[kEmvDevice3_Wrapper_CallbackName] = name;
        return slots;
    };
    // type is a global number: 50, 56 and 61 are the public errors 0, 6 and 6.
    const auto error = [&](int type, const char* text) {
        return event("PS_onError:",
                     {{kEmvDevice3_Wrapper_EnumValue1, type}, {kEmvDevice3_Wrapper_StringData1, text}});
    };
    // expected lists the events in order, and an empty list means that the message must raise
    // none.
    struct Case {
        const char* name;
        const char* id;
        std::string tlv;
        std::vector<Value> expected;
    };
    // What a missing field means depends on the message. Without DE a prompt acknowledgement is
    // silent, but an account acknowledgement reports false. Without DF8524 a prompt still ends,
    // with 274, whereas an account result without DF860E is error 61. In a prompt result FF gives
    // error 50, while the unknown 07 gives 56 with the code in the text. The cancel answer 0011
    // names its command in DF5902, and for 823A it ends the phone entry even when DE reports a
    // failure.
    const std::vector<Case> cases{
        {"prompt acknowledged without DE", "0135", "", {}},
        {"prompt refused", "0135", "DE0101", {error(50, "Invalid input (135)")}},
        {"prompt result without DF8524",
         "0136",
         "",
         {event("PS_onReturnDisplayPromptResult:",
                {{kEmvDevice3_Wrapper_EnumValue1, 274}, {kEmvDevice3_Wrapper_BoolStatus1, false}})}},
        {"prompt result FF", "0136", "DF852401FF", {error(50, "Invalid input (136)")}},
        {"prompt result beyond the table",
         "0136",
         "DF852401"
         "07",
         {error(56, "Received unknown status (07), please update API.")}},
        {"account selection acknowledged without DE",
         "0131",
         "",
         {event("PS_onReturnEnableAccountSelectionResult:", {{kEmvDevice3_Wrapper_BoolStatus1, false}})}},
        // Read as decimal text, the account type 0A is 0 (kept as the reader protocol reads it).
        {"account 0A",
         "0132",
         "DF860E0101DF860C010A",
         {event("PS_onReturnAccountSelectionResult:", {{kEmvDevice3_Wrapper_BoolStatus1, true},
                                                       {kEmvDevice3_Wrapper_EnumValue1, 251},
                                                       {kEmvDevice3_Wrapper_IntValue1, 0}})}},
        {"account choice cancelled without an account",
         "0132",
         "DE0101DF860E0102",
         {event("PS_onReturnAccountSelectionResult:", {{kEmvDevice3_Wrapper_BoolStatus1, false},
                                                       {kEmvDevice3_Wrapper_EnumValue1, 250},
                                                       {kEmvDevice3_Wrapper_IntValue1, 0}})}},
        {"account result without DF860E",
         "0132",
         "DF860C0101",
         {error(61, "Missing command data (DF860E), please update API and firmware.")}},
        {"account result beyond the table",
         "0132",
         "DF860E0104",
         {error(56, "Received unknown status (04), please update API.")}},
        {"LED failure without an error code",
         "0317",
         "DE0101",
         {event("PS_onReturnControlLEDResult:",
                {{kEmvDevice3_Wrapper_BoolStatus1, false}, {kEmvDevice3_Wrapper_StringData1, ""}})}},
        {"phone number without DF56 or digits",
         "023C",
         "",
         {event("PS_onReturnPhoneNumber:", {{kEmvDevice3_Wrapper_EnumValue1, 222}})}},
        {"a failed cancel of the phone number still ends it",
         "0011",
         "DF5902823ADE0101",
         {event("PS_onReturnPhoneNumber:", {{kEmvDevice3_Wrapper_EnumValue1, 222}})}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        recorder->clear();
        emulator->sendMessage({c.id, test::h(c.tlv), 0});
        // Runs the full time instead of waiting for an event, because one row expects none and a
        // surplus event has to be noticed.
        idleFor(0.5);
        const auto seen = recorder->events();
        ASSERT_EQ(seen.size(), c.expected.size());
        for (std::size_t i = 0; i < seen.size(); ++i) {
            // Walks the expected slots, so a further slot in the event goes unnoticed here. That
            // is why the absent digits get a check of their own after the loop.
            for (auto it = c.expected[i].begin(); it != c.expected[i].end(); ++it) {
                SCOPED_TRACE(it.key());
                ASSERT_TRUE(seen[i].contains(it.key()));
                EXPECT_EQ(seen[i][it.key()], it.value());
            }
        }
    }
    // Digits absent means no digits slot at all.
    recorder->clear();
    emulator->sendMessage({"023C", test::h("DF560100"), 0});
    idleFor(0.5);
    ASSERT_EQ(recorder->events().size(), 1u);
    EXPECT_FALSE(recorder->events()[0].contains(kEmvDevice3_Wrapper_StringData1));
}

// ---- Readers with old firmware ----------------------------------------------------------------------------

TEST_F(CardServicesTest, OldFirmwareReadersGetTheLegacyCallTheRefusalOrNothing) {
    // With a reader connected, a command sent by mistake would have somewhere to arrive, and
    // hostCommands() would show it.
    connectReader();
    // Two refusals share the error number 9 and differ in their text: the balance and the logs get
    // this one, prompts and LEDs get the one below.
    const std::string firmware =
        "error:9:ErrorType_CommandNotAvailable: Firmware do not support this function.";
    const std::string device = "error:9:Device not support this function";
    struct Case {
        const char* name;
        std::function<void(KespaController&)> call;
        std::string oroSwipe;  // legacy call or error on an old OroSwipe reader; empty: nothing at all
        std::string oroPad;
    };
    // The LED row gives mode 9, which is out of range, and still expects the device refusal, so
    // the kind of reader is checked before the input. A card number goes to getEmvCardNumber on
    // OroSwipe but to getEmvCardData on OroPad. Phone entry is routed on OroPad and does nothing
    // on OroSwipe, not even an error; account selection is silent on both.
    const std::vector<Case> cases{
        {"prompt",
         [](KespaController& kc) {
             kc.displayPrompt(Value{{"option", 0}});
         },
         device, device},
        {"prompt cancel", [](KespaController& kc) { kc.cancelDisplayPrompt(); }, device, device},
        {"LED",
         [](KespaController& kc) {
             kc.controlLED(Value{{"ledIndex1", {{"mode", 9}}}});
         },
         device, device},
        {"account selection", [](KespaController& kc) { kc.enableAccountSelection(Value::object()); }, "",
         ""},
        {"account selection off", [](KespaController& kc) { kc.disableAccountSelection(); }, "", ""},
        {"card data", [](KespaController& kc) { kc.getEmvCardData(); }, "getEmvCardData", "getEmvCardData"},
        {"card number", [](KespaController& kc) { kc.getEmvCardNumber(); }, "getEmvCardNumber",
         "getEmvCardData"},
        {"balance", [](KespaController& kc) { kc.getEmvCardBalance(Value::object()); }, firmware, firmware},
        {"transaction log", [](KespaController& kc) { kc.getEmvTransactionLog(Value::object()); }, firmware,
         firmware},
        {"load log", [](KespaController& kc) { kc.getEmvLoadLog(Value::object()); }, firmware, firmware},
        {"phone number", [](KespaController& kc) { kc.startGetPhoneNumber(); }, "", "startGetPhoneNumber"},
        {"phone number cancel", [](KespaController& kc) { kc.cancelGetPhoneNumber(); }, "",
         "cancelGetPhoneNumber"},
    };
    // Reads the outcome from the text: error: means that error and no legacy call, empty means
    // neither, and anything else is the one legacy call with no error. Both lists are compared in
    // each case, so a service that is refused and also routed fails.
    const auto expectRoute = [&](const char* product, const std::string& expected, const auto& legacyCalls) {
        SCOPED_TRACE(product);
        const bool isError = expected.rfind("error:", 0) == 0;
        EXPECT_EQ(errors(), isError ? std::vector<std::string>{expected} : std::vector<std::string>{});
        EXPECT_EQ(legacyCalls, (isError || expected.empty()) ? std::vector<std::string>{}
                                                             : std::vector<std::string>{expected});
    };
    const auto before = hostCommands();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* product : {"ProductID_OldFW_OroSwipe", "ProductID_OldFW_OroPad"}) {
            // The emulated reader stays as it is. Writing the product id into the controller's
            // device info is what makes the controller treat it as old.
            controller->cmdTempData()->setCurrDeviceInfoDictionaryWithKeyData(
                emv3_key::kEmvDevice3_currDeviceInfoDictionary_deviceProductID, product);
            calls->clear();
            oroSwipe->clear();
            oroPad->clear();
            c.call(*facade);
            idleFor(0.3);
            const bool swipe = std::string(product) == "ProductID_OldFW_OroSwipe";
            if (swipe) {
                expectRoute(product, c.oroSwipe, oroSwipe->calls());
                // The other recorder must stay empty, or a call that also went to the wrong legacy
                // controller would pass unseen.
                EXPECT_TRUE(oroPad->calls().empty());
            } else {
                expectRoute(product, c.oroPad, oroPad->calls());
                EXPECT_TRUE(oroSwipe->calls().empty());
            }
            // A refused or rerouted service must not leave the controller waiting for an answer
            // from the reader; the next row has to start from idle.
            EXPECT_EQ(facade->getKespaControllerState(), KespaControllerState_Idle);
        }
    }
    EXPECT_EQ(hostCommands(), before) << "nothing reaches the reader";
}

}  // namespace
}  // namespace draviton
