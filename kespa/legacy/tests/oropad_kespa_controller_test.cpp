// A reader with old OroPad firmware through the public API, over classic Bluetooth and over BLE: the
// app connects through KespaController, the current-protocol controller meets the old reader at the
// initialisation and hands it to the OroPad driver, and a whole contact transaction, a receipt print
// and a firmware-update packet run against the emulated reader of sim/kespa. Time is virtual.

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kespa/channel/bluetooth/ch3_bt2_ead_session_controller.h"
#include "kespa/channel/bluetooth/ch3_bt2_generic_btv2_controller.h"
#include "kespa/channel/bluetooth/ch3_bt4_discovery.h"
#include "kespa/channel/ch3_channel_links.h"
#include "kespa/channel/ch3_generic_channel_controller.h"
#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/channel/kespa_channel_settings.h"
#include "kespa/controller/api/kespa_controller.h"
#include "kespa/controller/api/kespa_controller_delegate.h"
#include "kespa/controller/api/kespa_controller_enums.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/engine/emv_device3_session_token_utility.h"
#include "kespa/controller/model/emv_device3_comm_mode_controller.h"
#include "kespa/controller/model/emv_device3_ota_controller.h"
#include "kespa/controller/tests/controller_test_support.h"
#include "kespa/legacy/oropad_driver.h"
#include "platform/accessory/accessory_manager.h"
#include "platform/accessory/accessory_protocols.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/main_queue.h"
#include "sim/kespa/kespa_ble_reader.h"
#include "sim/kespa/kespa_bt_reader.h"
#include "sim/kespa/oropad_old_reader.h"

namespace draviton {
namespace {

using vplatform::Bytes;
using vplatform::Value;

// The app: every callback as one line with the values it carried, and the cashier's answers to the
// reader's requests, all through the public API.
class OroPadCashier final : public KespaControllerDelegate {
  public:
    // Held weakly, so the cashier does not keep the facade alive. Once TearDown has dropped the
    // fixture's reference, a late callback may find nothing to lock; it then only records its line
    // and sends no answer.
    std::weak_ptr<KespaController> kespa;
    Bytes receipt;  // sent when the reader asks for a receipt

    void onBTConnected(const std::any&) override { add("connected"); }
    void onErrorErrorMessage(std::uint64_t type, const std::string& message) override {
        add("error:" + std::to_string(type) + ":" + message);
    }
    void onWaitingForCard(std::uint64_t mode) override { add("waitingForCard:" + std::to_string(mode)); }
    // A missing key shows up as "?" in the line, so a failed comparison tells which of the two
    // values was absent.
    void onReturnDeviceInfo(const Value& info) override {
        add("deviceInfo:" + info.value("productID", std::string("?")) + ":" +
            info.value("firmwareVersion", std::string("?")));
    }
    void onReturnCancelCheckCardResult(bool cancelled) override {
        add(std::string("cancelCheckCard:") + (cancelled ? "yes" : "no"));
    }
    void onReturnCheckCardResultCardData(std::uint64_t result, const Value& card) override {
        // The line is written before startEmv is called, so whatever startEmv triggers is recorded
        // after it. The card values are dumped as JSON text, an empty set as "{}".
        add("checkCard:" + std::to_string(result) + ":" + card.dump());
        if (result == KespaCheckCardResult_InsertedCard && startsEmvOnInsert)
            if (auto k = kespa.lock()) k->startEmv(0);
    }
    bool startsEmvOnInsert = true;
    void onRequestSetAmount() override {
        add("requestSetAmount");
        if (auto k = kespa.lock()) {
            const bool accepted = k->setAmount(Value{{"amount", "12.34"},
                                                     {"currencyCode", "840"},
                                                     {"transactionType", KespaTransactionType_Goods}});
            // Written after setAmount has returned. The expected order, setAmount before
            // amountConfirmed, therefore also checks that the confirmation does not arrive from
            // inside the call.
            add(std::string("setAmount:") + (accepted ? "yes" : "no"));
        }
    }
    void onReturnAmountConfirmResult(bool confirmed) override {
        add(std::string("amountConfirmed:") + (confirmed ? "yes" : "no"));
    }
    void onRequestSelectApplication(const Value& list) override {
        add("selectApplication:" + list.dump());
        // The index counts from 0, so 1 picks the second name of the list; the reader counts from
        // 1 and hears 02.
        if (auto k = kespa.lock()) k->selectApplication(1);
    }
    using KespaControllerDelegate::onRequestPinEntry;
    // Only recorded, not answered: the PIN result is expected to follow without any step by the
    // app. The using-declaration above keeps the base class's other overloads visible, which this
    // override would otherwise hide.
    void onRequestPinEntry(std::uint64_t source) override { add("pinEntry:" + std::to_string(source)); }
    void onReturnPinEntryResultData(std::uint64_t result, const Value& data) override {
        add("pinResult:" + std::to_string(result) + ":" + data.dump());
    }
    void onRequestOnlineProcess(const std::string& tlv) override {
        add("onlineProcess:" + tlv);
        // Tag 8A, the authorisation response code, with length 2 and the ASCII digits "00", which
        // means approved.
        if (auto k = kespa.lock()) k->sendOnlineProcessResult("8A023030");
    }
    void onRequestDisplayText(std::uint64_t text) override { add("display:" + std::to_string(text)); }
    void onReturnBatchData(const std::string& tlv) override { add("batchData:" + tlv); }
    void onReturnTransactionResult(std::uint64_t result) override {
        add("transactionResult:" + std::to_string(result));
    }
    void onRequestPrintDataIsReprint(std::int32_t receiptNumber, bool reprint) override {
        add("requestPrintData:" + std::to_string(receiptNumber) + (reprint ? ":reprint" : ":new"));
        // The whole receipt is handed over in one call, whatever its length; cutting it into
        // pieces is left to the layers below.
        if (auto k = kespa.lock()) k->sendPrintData(receipt);
    }
    void onReturnPrintResult(std::uint64_t result) override { add("printResult:" + std::to_string(result)); }
    void onPrintDataEnd() override { add("printDataEnd"); }

    std::vector<std::string> lines() const {
        // A copy is returned under the lock, so a caller can walk the list while further callbacks
        // append to it.
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool has(const std::string& line) const {
        const auto all = lines();
        // The whole line has to match, values included; a line that only begins with the text does
        // not count.
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

  private:
    void add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    // Mutable so that the const readers can lock it too.
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// A firmware-update controller that keeps what reaches it.
class OroPadUpdateRelay final : public EmvDevice3_OTAController {
  public:
    void receiveOTAResponse(const Value& response) override {
        std::lock_guard lock(mutex_);
        responses_.push_back(response);
    }
    std::vector<Value> responses() const {
        // Copied under the lock, like the cashier's lines, so a test can look at the list while
        // another answer arrives.
        std::lock_guard lock(mutex_);
        return responses_;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<Value> responses_;
};

// The test parameter: each test body runs once for each value, with the same expectations on both
// links.
enum class OroPadAppLink { Classic, LowEnergy };

// The real channel, current-protocol controller, OroPad driver and public facade, wired as the process
// wires them, with the emulated old reader on the far side of one Bluetooth link.
class OroPadThroughKespaControllerTest : public ::testing::TestWithParam<OroPadAppLink> {
  protected:
    // The order matters: process-wide state is reset first because it outlives a single test, then
    // the emulated reader is set up, then the channel that will meet it is started, and the
    // controllers and the facade are built on that channel last.
    void SetUp() override {
        test::resetSharedLinkState("17.2");
        vplatform::accessory::AccessoryManager::sharedAccessoryManager().resetForTesting();
        CH3_BT2_GenericBTv2Controller::releaseSharedController();
        CH3_BT2_EADSessionController::resetForTesting();
        if (GetParam() == OroPadAppLink::Classic) {
            auto info = sim::KespaBtReader::defaultInfo("KSP-BT 1001");
            // The list is replaced, so the accessory offers the Kespa reader protocol and no
            // other.
            info.protocolStrings = {vplatform::accessory::kProtocolKespaReader};
            btReader = std::make_shared<sim::KespaBtReader>(info);
            btLink = btReader->connectInProcess();
            reader = sim::OroPadOldReader::attach(btReader);
            channel = std::make_shared<CH3_GenericChannelController>(makeDefaultBTv2Link(), nullptr);
        } else {
            bleReader = std::make_shared<sim::KespaBleReader>("KSP-LE 2201");
            bleReader->setRssi(-60);
            bleReader->powerOn();
            reader = sim::OroPadOldReader::attach(bleReader);
            channel = std::make_shared<CH3_GenericChannelController>(std::make_shared<test::NoClassicLink>(),
                                                                     makeDefaultBTv4Link());
        }
        const auto seeds = kespaChannelSettings();
        // The emulated reader gets its seeds from the same channel settings that the library uses,
        // so the two sides agree without values written into the test.
        reader->setSpecialCheckSeeds(seeds.specialCheckSeed1, seeds.specialCheckSeed2);
        channel->start();
        // The driver does not exist yet at this point. The lambda reads the member when it is
        // called, so the controller finds the driver created just below; the driver reaches the
        // controller in the same way. Both share one session and one communication mode object.
        controller = EmvDevice3_MainController::create(
            {channel, nullptr, session, commMode, nullptr, [this] { return driver; }, nullptr});
        driver = EmvDevice3_WPOldProtocl_MainController::create(
            {channel, [this] { return controller; }, session, commMode});
        kespa = KespaController::create(controller);
        // The cashier needs the facade before it becomes the delegate, because its callbacks
        // answer through it.
        app->kespa = kespa;
        kespa->setDelegate(app);
    }
    void TearDown() override {
        // Pending callbacks and timers are stopped first, then the clock is drained while the
        // objects that queued work may use still exist. The links are released next and the clock
        // is drained once more for what that queued; only then are the driver, the controller and
        // the channel dropped. The null checks cover the reader of the other link and a SetUp that
        // stopped early.
        if (driver) driver->cancelAllCallbackSelector();
        if (controller) controller->stopTimerInAllThread();
        clock->runUntilIdle();
        kespa.reset();
        if (bleReader) bleReader->powerOff();
        if (channel) {
            channel->releaseBTv2Resource();
            channel->releaseBTv4Resource();
        }
        clock->runUntilIdle();
        driver.reset();
        controller.reset();
        channel.reset();
        CH3_BT2_EADSessionController::resetForTesting();
        btLink.reset();
        vplatform::accessory::AccessoryManager::sharedAccessoryManager().resetForTesting();
        test::clearSharedLinkState();
    }

    bool until(const std::function<bool()>& done, double seconds = 10) {
        // True as soon as the condition holds, false if the given virtual seconds pass first, so
        // callers wrap it in ASSERT_TRUE.
        return test::runVirtualTimeUntil(*clock, done, seconds);
    }
    void idleFor(double seconds) {
        // The condition never holds, so the full time passes. The tests use this before an exact
        // comparison, to let any surplus callback show itself.
        until([] { return false; }, seconds);
    }

    // Connects through the facade as an app does: the accessory over classic Bluetooth, the scanned
    // peripheral over BLE.
    void connectThroughTheFacade() {
        // A fatal assertion leaves only this helper and not the test that called it, which is why
        // the tests wrap the call in ASSERT_NO_FATAL_FAILURE.
        if (GetParam() == OroPadAppLink::Classic) {
            std::shared_ptr<vplatform::accessory::Accessory> accessory;
            for (const auto& a :
                 vplatform::accessory::AccessoryManager::sharedAccessoryManager().connectedAccessories())
                if (a->name() == "KSP-BT 1001") accessory = a;
            ASSERT_NE(accessory, nullptr);
            kespa->connectBT(accessory);
        } else {
            // The scan is started only once the channel reports Bluetooth as enabled.
            ASSERT_TRUE(until([&] { return channel->isBluetoothEnabled(); }, 5));
            kespa->scanBTv4ScanTimeout(std::nullopt, 30);
            std::shared_ptr<vplatform::ble::Peripheral> found;
            ASSERT_TRUE(until([&] {
                // Matched by identifier, so another peripheral in the shared discovery list is not
                // taken for the reader.
                for (const auto& p : CH3_BT4_Discovery::sharedInstance()->foundPeripherals())
                    if (p->identifier() == bleReader->identifier()) found = p;
                return found != nullptr;
            }));
            kespa->stopScanBTv4();
            kespa->connectBTv4(found);
        }
        ASSERT_TRUE(until([&] { return app->has("connected"); })) << ::testing::PrintToString(app->lines());
        // Waiting on after the first report is what lets the next check catch a second "connected"
        // or a late error.
        idleFor(0.5);
        EXPECT_EQ(app->lines(), std::vector<std::string>{"connected"}) << "one report, no error";
        // Fatal, because everything a test checks afterwards depends on the OroPad driver having
        // taken over.
        ASSERT_EQ(controller->getApiCoreFormat(), EmvDevice3_ApiCoreFormat_OroPad0)
            << "the old reader went to the OroPad driver";
        EXPECT_EQ(reader->countHeard(0x50), 1u) << "met at the initialisation";
        EXPECT_EQ(
            driver->read([](const auto& r) { return r.unifiedDeviceInfoDict.value("firmwareVersion", ""); }),
            "03.58")
            << "the init answer read together with the acknowledgement reached the driver";
        // Drops "connected", so each test's expected list starts with its own first callback.
        app->clear();
    }
    // The data of every command `id` the reader heard (deciphered), in order.
    std::vector<Bytes> heard(std::uint8_t id) const {
        // The reader's record is not emptied by app->clear(), so the result covers the whole test,
        // connection included.
        std::vector<Bytes> out;
        for (const auto& f : reader->heardCommands())
            if (f.id == id) out.push_back(f.data);
        return out;
    }

    // Declared before the clock scope and the objects below, because members are built in this
    // order and destroyed in reverse: the session, the communication mode object and the cashier
    // are created under the virtual clock, and the scope ends after they are gone.
    std::shared_ptr<vplatform::VirtualClock> clock = std::make_shared<vplatform::VirtualClock>();
    vplatform::ClockScope clockScope{clock};
    std::shared_ptr<EmvDevice3_SessionTokenUtility> session =
        std::make_shared<EmvDevice3_SessionTokenUtility>();
    std::shared_ptr<EmvDevice3_CommModeController> commMode =
        std::make_shared<EmvDevice3_CommModeController>();
    std::shared_ptr<CH3_GenericChannelController> channel;
    std::shared_ptr<EmvDevice3_MainController> controller;
    std::shared_ptr<EmvDevice3_WPOldProtocl_MainController> driver;
    std::shared_ptr<KespaController> kespa;
    std::shared_ptr<OroPadCashier> app = std::make_shared<OroPadCashier>();
    // Only one of the two emulated devices is set, depending on the parameter; `reader` is
    // attached to whichever it is, so the tests need not know the link.
    std::shared_ptr<sim::KespaBtReader> btReader;
    std::shared_ptr<vplatform::accessory::InProcessLink> btLink;
    std::shared_ptr<sim::KespaBleReader> bleReader;
    std::shared_ptr<sim::OroPadOldReader> reader;
};

TEST_P(OroPadThroughKespaControllerTest, WholeContactTransaction) {
    sim::OroPadOldReader::EmvScript script;
    // Reads as currency 0840, amount 000000001234, cryptogram information 80 (go online) and
    // transaction counter 001C. The app must receive this text unchanged.
    script.onlineTlv = test::h("5F2A0208409F02060000000012349F2701809F3602001C");
    // Cryptogram information 40 stands for an approved transaction, the counter is again 001C, and
    // 8A carries the response code that the cashier sends.
    script.batchTlv = test::h("9F2701409F3602001C8A023030");
    script.receipt = test::h("52454345495054");
    reader->setEmvScript(script);
    ASSERT_NO_FATAL_FAILURE(connectThroughTheFacade());

    kespa->checkCard(Value{{"checkCardMode", KespaCheckCardMode_CheckCardMode_SwipeOrInsert}});
    // Swipe-or-insert is reported as 3, swipe-only as 0. The card goes in only after this line, so
    // it leads the expected list.
    ASSERT_TRUE(until([&] { return app->has("waitingForCard:3"); }))
        << ::testing::PrintToString(app->lines());
    // From here on the test itself sends nothing: each request of the reader is answered inside
    // the cashier's callbacks.
    reader->insertCard();
    // The longer limit covers the whole dialogue, not a single answer.
    ASSERT_TRUE(until([&] { return app->has("transactionResult:0"); }, 30))
        << ::testing::PrintToString(app->lines());
    idleFor(1);

    // Compared as a whole, so a missing, repeated or reordered callback fails the test as surely
    // as a wrong value.
    const std::vector<std::string> expected{
        "waitingForCard:3",
        "checkCard:1:{}",
        "requestSetAmount",
        "setAmount:yes",
        "amountConfirmed:yes",
        R"(selectApplication:["VISA CREDIT","MASTERCARD"])",
        "pinEntry:1",
        R"(pinResult:0:{"epb":"","ksn":""})",
        "onlineProcess:5F2A0208409F02060000000012349F2701809F3602001C",
        "display:0",
        "batchData:9F2701409F3602001C8A023030",
        "transactionResult:0",
    };
    EXPECT_EQ(app->lines(), expected);

    // What the reader heard, from the card check to the online result, each once.
    std::vector<std::uint8_t> commands;
    for (const auto& f : reader->heardCommands())
        if (f.id != 0x50) commands.push_back(f.id);
    // In order: card check, EMV start, amount, application choice and online result. The PIN and
    // display callbacks add no command of their own.
    EXPECT_EQ(commands, (std::vector<std::uint8_t>{0x7A, 0x86, 0x04, 0x06, 0x12}));
    EXPECT_EQ(heard(0x7A), std::vector<Bytes>{test::h("10")}) << "swipe or insert carries no mode byte";
    const auto startEmv = heard(0x86);
    ASSERT_EQ(startEmv.size(), 1u);
    // After 10 00 come five entries of tag, length 02 and value 0030. The value holds decimal
    // digits: 30 seconds is written 0030, not as the binary number 001E.
    EXPECT_EQ(ch3_hex::encode(startEmv[0]),
              "1000"
              "DF60020030DF65020030DF64020030DF68020030DF67020030")
        << "the normal EMV flow and, as the firmware is 3.58, the 30 s step time-outs";
    // The app's "12.34" becomes 1234 in the minor unit, padded to twelve digits in six bytes, and
    // its "840" becomes 0840 in two bytes.
    EXPECT_EQ(heard(0x04), std::vector<Bytes>{test::h("000000001234"
                                                      "000000000000"
                                                      "0840"
                                                      "04")})
        << "the amount block alone: the reader asked with format version 0";
    EXPECT_EQ(heard(0x06), std::vector<Bytes>{test::h("02")}) << "the second application, counted from 1";
    EXPECT_EQ(heard(0x12), std::vector<Bytes>{test::h("8A023030")});
    // The current-protocol controller must be idle again although the OroPad driver did the work;
    // otherwise it would still count as busy.
    EXPECT_EQ(controller->getEmvDevice3_MainControllerState(), EmvDevice3_MainControllerState_Idle);
}

// The reader drives the print dialogue: it asks for a receipt, takes it piece by piece, reports the
// outcome and ends the operation; every step reaches the app. A receipt longer than the current
// protocol's 512-byte piece reaches the reader whole.
TEST_P(OroPadThroughKespaControllerTest, ReceiptPrintedWholeWithEveryStepReported) {
    ASSERT_NO_FATAL_FAILURE(connectThroughTheFacade());
    app->receipt.resize(600);
    // Since 7 is odd, the pattern repeats only after 256 bytes, which is not the piece size. The
    // pieces start with 00, 90 (240 * 7 = 1680, modulo 256 is 144) and 20, so swapped or doubled
    // pieces would not join up to the receipt.
    for (std::size_t i = 0; i < app->receipt.size(); ++i) app->receipt[i] = static_cast<std::uint8_t>(i * 7);

    // The receipt has to be filled in before this, because the callback sends whatever the cashier
    // holds when the request arrives.
    reader->requestReceipt(1, false);
    ASSERT_TRUE(until([&] { return app->has("printResult:0"); })) << ::testing::PrintToString(app->lines());
    reader->endPrinting();
    ASSERT_TRUE(until([&] { return app->has("printDataEnd"); })) << ::testing::PrintToString(app->lines());
    idleFor(1);

    EXPECT_EQ(app->lines(),
              (std::vector<std::string>{"requestPrintData:1:new", "printResult:0", "printDataEnd"}));
    // Three pieces of at most 240 bytes behind 10, the count and the number; joined, the receipt.
    const auto pieces = heard(0x5E);
    // Fatal, because the sizes and headers checked in the loop make sense only for three pieces.
    ASSERT_EQ(pieces.size(), 3u);
    Bytes joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        SCOPED_TRACE(i);
        // Guards the begin() + 3 below, which would run past the end of a shorter piece.
        ASSERT_GE(pieces[i].size(), 3u);
        EXPECT_EQ(Bytes(pieces[i].begin(), pieces[i].begin() + 3),
                  (Bytes{0x10, 0x03, static_cast<std::uint8_t>(i + 1)}));
        // 600 bytes make two full pieces of 240 and a last one of 600 - 480 = 120.
        EXPECT_EQ(pieces[i].size() - 3, i < 2 ? 240u : 120u);
        joined.insert(joined.end(), pieces[i].begin() + 3, pieces[i].end());
    }
    EXPECT_EQ(joined, app->receipt);
    EXPECT_EQ(controller->getEmvDevice3_MainControllerState(), EmvDevice3_MainControllerState_Idle);
}

// A firmware-update packet goes to the old reader and its answer to the app's update controller, as
// bytes, without an event for the app.
TEST_P(OroPadThroughKespaControllerTest, FirmwareUpdateAnswerReachesTheUpdateController) {
    ASSERT_NO_FATAL_FAILURE(connectThroughTheFacade());
    auto relay = std::make_shared<OroPadUpdateRelay>();
    // Set before the packet is sent, so the controller is in place when the answer comes.
    kespa->setOTAController(relay);
    reader->setOtaAnswer(test::h("A80000"));

    // The packet is given as hex text. The reader hears its three bytes 01 02 C3 behind a leading
    // 10.
    kespa->sendOTACommand(Value{{"otaData_WP0", "0102C3"}});
    ASSERT_TRUE(until([&] { return !relay->responses().empty(); })) << ::testing::PrintToString(app->lines());
    idleFor(1);

    EXPECT_EQ(heard(0x90), std::vector<Bytes>{test::h("100102C3")});
    ASSERT_EQ(relay->responses().size(), 1u);
    // The answer comes back under the same key as the request, but as binary data and not as hex
    // text.
    EXPECT_EQ(relay->responses()[0],
              (Value{{"otaData_WP0", Value::binary(test::h("A80000"))}, {"isTlvCommandFormat", false}}));
    // The list was emptied after connecting, so any line here would be an event caused by the
    // update.
    EXPECT_TRUE(app->lines().empty()) << ::testing::PrintToString(app->lines());
}

// What a host that drives the reader as a current-protocol one asks of it: its device information,
// a swipe-only card wait with the card swiped, and a wait it cancels. Each answer reaches the app.
TEST_P(OroPadThroughKespaControllerTest, DeviceInformationSwipeAndCancelledWaitReachTheApp) {
    reader->setEmvScript({});
    // Product ID 0x0203 and main processor 3.58 with coprocessor 1.0.4; three KSNs, no TLV block.
    Bytes info = test::h(
        "007B0201010303"
        "3A"
        "0000"
        "0E00"
        "0203"
        "010004");
    for (const std::uint8_t fill : {0x11, 0x22, 0x33}) {
        // Each KSN is a length byte of 10 followed by ten equal bytes, so the three differ and
        // take 33 bytes together.
        info.push_back(10);
        info.insert(info.end(), 10, fill);
    }
    // Two zero bytes: the length of an empty TLV block.
    info.insert(info.end(), {0x00, 0x00});
    reader->setDeviceInfo(info);
    ASSERT_NO_FATAL_FAILURE(connectThroughTheFacade());

    kespa->getDeviceInfo();
    // Waits for any first line, so an error in place of the device information fails the next
    // comparison and shows its text.
    ASSERT_TRUE(until([&] { return app->lines().size() == 1; })) << ::testing::PrintToString(app->lines());
    // The version bytes 03 3A give 3.58, as hex 3A is 58, and the coprocessor bytes 01 00 04
    // follow as the digits 010004.
    EXPECT_EQ(app->lines(), std::vector<std::string>{"deviceInfo:0203:3.58.010004"});
    EXPECT_EQ(heard(0x08), std::vector<Bytes>{test::h("10")});

    app->clear();
    kespa->checkCard(Value{{"checkCardMode", KespaCheckCardMode_CheckCardMode_Swipe}});
    // The reader must really be waiting before the swipe, and the app must have been told, so that
    // the card result is its second line.
    ASSERT_TRUE(until([&] { return reader->waitsForCard(); }));
    ASSERT_TRUE(until([&] { return app->has("waitingForCard:0"); }))
        << ::testing::PrintToString(app->lines());
    const sim::OroPadOldReader::SwipedCard card;
    // Enciphered with the track key from the channel settings. The same card object later supplies
    // the expected KSN and the number that must not appear.
    const Bytes packet = sim::OroPadOldReader::swipePacket(card, kespaChannelSettings().trackDataKeyHex);
    ASSERT_TRUE(reader->swipeCard(packet));
    EXPECT_FALSE(reader->swipeCard(packet)) << "the wait has ended";
    ASSERT_TRUE(until([&] { return app->lines().size() == 2; })) << ::testing::PrintToString(app->lines());
    // The last 7A command heard so far. Swipe-only adds the mode byte 02 behind the 10, where
    // swipe-or-insert sends the 10 alone.
    EXPECT_EQ(heard(0x7A).back(), test::h("1002")) << "the swipe-only wait";
    const std::string swiped = app->lines()[1];
    // Searching backwards from position 0 finds the text only at the very start, so this is a
    // prefix check. Result 4 is the swiped card, where an inserted one gave 1.
    EXPECT_EQ(swiped.rfind("checkCard:4:", 0), 0u) << swiped;
    // What follows the prefix is the JSON dump made by the cashier, so it can be parsed back into
    // its fields.
    const Value cardData = Value::parse(swiped.substr(std::string("checkCard:4:").size()));
    // The first six and the last four digits stay readable and the six between are replaced, which
    // keeps the length of 16.
    EXPECT_EQ(cardData.value("maskedPAN", ""), "476173XXXXXX0119") << swiped;
    EXPECT_EQ(cardData.value("expiryDate", ""), "1225");
    EXPECT_EQ(cardData.value("serviceCode", ""), "101") << "the four digits on the line cut to three";
    EXPECT_EQ(cardData.value("ksn", ""), card.ksn);
    // The value is hex text: 80 characters are 40 bytes, or five blocks of 8.
    EXPECT_EQ(cardData.value("encTrack2", "").size(), 80u) << "the enciphered track 2, five blocks";
    // The search covers the whole line and not just maskedPAN, so the full number in any other
    // field would fail it too.
    EXPECT_EQ(swiped.find(card.pan), std::string::npos) << "the number reaches the app masked";

    app->clear();
    // This last wait is for the cancel alone, so the cashier must not start a transaction.
    app->startsEmvOnInsert = false;
    kespa->checkCard(Value{{"checkCardMode", KespaCheckCardMode_CheckCardMode_SwipeOrInsert}});
    // Cancelling only after the reader waits and the app knows of it makes this the end of a
    // running wait, not of one still being set up.
    ASSERT_TRUE(until([&] { return reader->waitsForCard(); }));
    ASSERT_TRUE(until([&] { return app->has("waitingForCard:3"); }))
        << ::testing::PrintToString(app->lines());
    kespa->cancelCheckCard();
    ASSERT_TRUE(until([&] { return app->has("cancelCheckCard:yes"); }))
        << ::testing::PrintToString(app->lines());
    idleFor(11);  // past the driver's 10 s wait for an answer to a command
    // An unanswered command would have run into its time-out by now and could have added a line;
    // the exact list shows that none came.
    EXPECT_EQ(app->lines(), (std::vector<std::string>{"waitingForCard:3", "cancelCheckCard:yes"}));
    EXPECT_FALSE(reader->waitsForCard());
    EXPECT_EQ(controller->getEmvDevice3_MainControllerState(), EmvDevice3_MainControllerState_Idle);
}

INSTANTIATE_TEST_SUITE_P(BothBluetoothLinks, OroPadThroughKespaControllerTest,
                         ::testing::Values(OroPadAppLink::Classic, OroPadAppLink::LowEnergy),
                         [](const ::testing::TestParamInfo<OroPadAppLink>& param) {
                             // The returned text becomes the end of the test name, as in
                             // WholeContactTransaction/Classic. GoogleTest needs it to be unique
                             // and made of letters, digits or underscores.
                             return std::string(param.param == OroPadAppLink::Classic ? "Classic"
                                                                                      : "LowEnergy");
                         });

}  // namespace
}  // namespace draviton
