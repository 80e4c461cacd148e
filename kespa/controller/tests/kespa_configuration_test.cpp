// Configuration, keys, printing and firmware update through the public facade against the emulated
// reader of sim/kespa over the simulated BLE radio: terminal, GPRS, WiFi and AID settings, CA public
// keys and their removal, EMV reports, session and master keys (the reader checks the bundle under its
// own KEK), the print session piece by piece, and the update relay. Time is virtual.

#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <cctype>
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
#include "kespa/controller/commands/capk.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/model/emv_device3_input_option.h"
#include "kespa/controller/model/emv_device3_ota_controller.h"
#include "kespa/controller/tests/controller_test_support.h"
#include "platform/crypto/crypto.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/main_queue.h"
#include "sim/kespa/kespa_ble_reader.h"
#include "sim/kespa/kespa_reader_emulator.h"

namespace draviton {
namespace {

using namespace std::chrono_literals;
using vplatform::Bytes;
using vplatform::Value;

// Booleans are logged as one digit, so a delegate call with several arguments stays a short
// comparable line: count 1 with reprint false becomes "printData:1:0".
std::string flag01(bool b) { return b ? "1" : "0"; }

// Every delegate call of configuration, keys and printing, one line each.
class ConfigDelegateCalls final : public KespaControllerDelegate {
  public:
    void onBTConnected(const std::any&) override { add("connected"); }
    // The number after "error:" is the error type and the rest is the message, so an expected
    // string such as "error:2:Invalid numOfData" pins both at once.
    void onErrorErrorMessage(std::uint64_t type, const std::string& message) override {
        add("error:" + std::to_string(type) + ":" + message);
    }
    void onReturnReadTerminalSettingResult(const Value& v) override { add("readSetting:" + v.dump()); }
    void onReturnUpdateTerminalSettingResult(std::uint64_t s) override {
        add("updateSetting:" + std::to_string(s));
    }
    // Status and per-tag map share one line: a refused tag gives updateSettings:5:{"9F33":5},
    // while a full success ends in an empty map.
    void onReturnUpdateTerminalSettingsResultData(std::uint64_t s, const Value& v) override {
        add("updateSettings:" + std::to_string(s) + ":" + v.dump());
    }
    void onReturnReadGprsSettingsResultData(bool b, const Value& v) override {
        add("readGprs:" + flag01(b) + ":" + v.dump());
    }
    // The returned map is dropped here, so the tests can check only the success flag of this call.
    void onReturnUpdateGprsSettingsResultData(bool b, const Value&) override {
        add("updateGprs:" + flag01(b));
    }
    void onReturnReadWiFiSettingsResultData(bool b, const Value& v) override {
        add("readWiFi:" + flag01(b) + ":" + v.dump());
    }
    void onReturnUpdateWiFiSettingsResultData(bool b, const Value&) override {
        add("updateWiFi:" + flag01(b));
    }
    void onReturnReadAIDResult(const Value& v) override { add("readAID:" + v.dump()); }
    void onReturnUpdateAIDResult(const Value& v) override { add("updateAID:" + v.dump()); }
    void onReturnCAPKList(const Value& v) override { add("capkList:" + v.dump()); }
    // The pointer form of any_cast yields null instead of throwing when the any holds another
    // type; detail_ then keeps its old value, yet the call is still logged. Key and log line are
    // stored under one lock, so whoever sees "capkDetail" also reads the key that came with it.
    // Calling add() here would lock the same non-recursive mutex twice.
    void onReturnCAPKDetail(const std::any& capk) override {
        std::lock_guard lock(mutex_);
        if (const auto* key = std::any_cast<CAPK>(&capk)) detail_ = *key;
        calls_.push_back("capkDetail");
    }
    void onReturnCAPKLocation(const std::string& location) override { add("location:" + location); }
    void onReturnUpdateCAPKResult(bool b) override { add("updateCapk:" + flag01(b)); }
    void onReturnRemoveCAPKResult(bool b) override { add("removeCapk:" + flag01(b)); }
    void onReturnEmvReportList(const Value& v) override { add("reportList:" + v.dump()); }
    void onReturnEmvReport(const std::string& report) override { add("report:" + report); }
    void onReturnInjectSessionKeyResultData(bool b, const Value&) override { add("sessionKey:" + flag01(b)); }
    void onReturnInjectMasterKeyResultData(bool b, const Value& v) override {
        add("masterKey:" + flag01(b) + ":" + v.dump());
    }
    void onReturnIntegrityCheckResult(bool b) override { add("integrity:" + flag01(b)); }
    void onRequestPrintDataIsReprint(std::int32_t n, bool reprint) override {
        add("printData:" + std::to_string(n) + ":" + flag01(reprint));
    }
    void onReturnPrintResult(std::uint64_t r) override { add("printResult:" + std::to_string(r)); }
    void onWaitingReprintOrPrintNext() override { add("printNext"); }
    void onPrintDataEnd() override { add("printEnd"); }
    void onPrintDataCancelled() override { add("printCancelled"); }

    // Returns a copy taken under the lock, so the search helpers below can iterate without holding
    // the mutex while further callbacks append.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Compares the whole line, arguments included; use hasPrefix() when the arguments are not
    // known beforehand.
    bool has(const std::string& call) const {
        const auto all = calls();
        return std::find(all.begin(), all.end(), call) != all.end();
    }
    // rfind(prefix, 0) can match only at position 0, which makes it a starts-with test and not a
    // search inside the line.
    bool hasPrefix(const std::string& prefix) const {
        const auto all = calls();
        return std::any_of(all.begin(), all.end(),
                           [&](const std::string& c) { return c.rfind(prefix, 0) == 0; });
    }
    std::string last(const std::string& prefix) const {
        const auto all = calls();
        for (auto it = all.rbegin(); it != all.rend(); ++it)
            if (it->rfind(prefix, 0) == 0) return it->substr(prefix.size());
        return "<none>";
    }
    CAPK detail() const {
        std::lock_guard lock(mutex_);
        return detail_;
    }
    // Only the log is emptied; detail_ survives until the next key detail arrives.
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

  private:
    void add(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    // Mutable so that the const readers can lock it too.
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
    CAPK detail_;
};

// A firmware-update controller that records what reaches it; it answers only the selectors it is given.
class ConfigOtaRecorder final : public EmvDevice3_OTAController {
  public:
    explicit ConfigOtaRecorder(std::vector<std::string> selectors) : selectors_(std::move(selectors)) {}
    // Selectors are compared exactly, including a trailing colon: "receiveOTAResponse:" is not the
    // same as "receiveOTAResponse". The test's list thus decides which callbacks the controller
    // may expect to be answered.
    bool respondsTo(std::string_view selector) const override {
        return std::find(selectors_.begin(), selectors_.end(), selector) != selectors_.end();
    }
    void receiveOTAResponse(const Value& response) override { add("response:" + response.dump()); }
    void updateConnectionStatus(const Value& status) override { add("status:" + status.dump()); }
    void instantStopOtaAction() override { add("stop"); }
    void handleSessionError(const Value& error) override { add("sessionError:" + error.dump()); }
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    void add(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    // Const after construction, which is why respondsTo() reads it without taking the mutex.
    const std::vector<std::string> selectors_;
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Each test body starts with an emulated reader already connected and an empty delegate log. Tests
// drive the facade, let virtual time pass through until(), and then look at two records: what the
// app was told (calls) and what the reader received (emulator).
class ConfigurationTest : public ::testing::Test {
  protected:
    // Shared link and input-option state is reset first, because it outlives a single test. The
    // channel must exist before the main controller, and that before the facade, since each is
    // handed to the next. A fatal failure here skips the test body, but TearDown still runs.
    void SetUp() override {
        test::resetSharedLinkState("17.2");
        EmvDevice3_InputOption::resetForTesting();
        channel = std::make_shared<CH3_GenericChannelController>(std::make_shared<test::NoClassicLink>(),
                                                                 makeDefaultBTv4Link());
        channel->start();
        controller = EmvDevice3_MainController::create(
            {channel, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr});
        facade = KespaController::create(controller);
        facade->setDelegate(calls);
        // Scanning in connectReader() needs the radio on, so the enabled state is awaited before
        // going further.
        ASSERT_TRUE(
            vplatform::MainQueue::shared()->runUntil([&] { return channel->isBluetoothEnabled(); }, 5s));
        connectReader();
    }
    // Undoes SetUp from the top layer down: timers, facade, main controller, reader, channel, and
    // the shared state last. Controller and reader are checked for null because a failed assertion
    // in SetUp can leave them unset.
    void TearDown() override {
        // Stops pending timers while the controller still exists, before the references to it are
        // dropped.
        if (controller) controller->stopTimerInAllThread();
        facade.reset();
        controller.reset();
        if (reader) reader->powerOff();
        channel->releaseBTv4Resource();
        channel.reset();
        EmvDevice3_InputOption::resetForTesting();
        test::clearSharedLinkState();
    }
    // Returns whether the condition came true within the given span. The seconds are virtual, so a
    // long limit costs little real time.
    bool until(const std::function<bool()>& done, double seconds = 10) {
        return test::runVirtualTimeUntil(*clock, done, seconds);
    }
    // The condition never holds, so the full span passes. Tests use it before checking that
    // nothing happened, to give a late event or command the chance to show up.
    void idleFor(double seconds) {
        until([] { return false; }, seconds);
    }
    // The reader is powered and its emulator attached before the scan begins, so it can be
    // discovered and can answer from the first command on.
    void connectReader() {
        reader = std::make_shared<sim::KespaBleReader>("KSP-LE 2402");
        reader->setRssi(-55);
        reader->powerOn();
        emulator = sim::KespaReaderEmulator::attach(*reader);
        facade->scanBTv4ScanTimeout(std::nullopt, 30);
        std::shared_ptr<vplatform::ble::Peripheral> found;
        ASSERT_TRUE(until([&] {
            // Picks out the peripheral by identifier, so another discovered device would not be
            // connected by mistake.
            for (const auto& p : CH3_BT4_Discovery::sharedInstance()->foundPeripherals())
                if (p->identifier() == reader->identifier()) found = p;
            return found != nullptr;
        }));
        facade->stopScanBTv4();
        facade->connectBTv4(found);
        ASSERT_TRUE(until([&] { return calls->has("connected"); }));
        // Drops the events of the connection itself, so tests can compare the complete log with
        // their own expected calls.
        calls->clear();
    }
    // Payloads of the commands with this id as hex, oldest first. The history covers the whole
    // test: clearing the delegate log or setting a new reader configuration does not shorten it.
    // Compare with an earlier count, or take back(), when a command may have been sent before.
    std::vector<std::string> sent(const std::string& id) const {
        std::vector<std::string> out;
        for (const auto& c : emulator->commands())
            if (c.commandID == id) out.push_back(ch3_hex::encode(c.data));
        return out;
    }
    // Counts commands of every id, so an unchanged number means that nothing at all reached the
    // reader.
    std::size_t hostCommands() const { return emulator->commands().size(); }
    std::vector<std::string> errors() const {
        std::vector<std::string> out;
        for (const auto& c : calls->calls())
            if (c.rfind("error:", 0) == 0) out.push_back(c);
        return out;
    }
    // Runs `call`, waits until the reader got one more command `id`; its payload.
    std::string payloadOf(const std::function<void()>& call, const std::string& id) {
        // The count is taken before the call, because the same id may already have been sent
        // earlier in the test.
        const auto before = sent(id).size();
        call();
        // "<not sent>" cannot equal a hex payload, so a missing command fails the caller's
        // comparison with a readable text.
        if (!until([&] { return sent(id).size() == before + 1; }, 3)) return "<not sent>";
        return sent(id).back();
    }
    // Runs `call` and expects exactly `error` from it, with nothing reaching the reader.
    void expectRefused(const std::function<void()>& call, const std::string& error) {
        // Earlier events are discarded here, so check them before calling this helper.
        calls->clear();
        const auto before = hostCommands();
        call();
        until([&] { return !calls->calls().empty(); }, 1);
        // The first event ends the wait above; this extra time lets a duplicate event or a late
        // command appear before the log is compared.
        idleFor(0.3);
        // The whole log must be this one line, so a second event fails as well. The line need not
        // be an error: some refusals arrive as a result, such as "updateSetting:5".
        EXPECT_EQ(calls->calls(), std::vector<std::string>{error});
        EXPECT_EQ(hostCommands(), before);
        EXPECT_EQ(facade->getKespaControllerState(), KespaControllerState_Idle) << "nothing stays in flight";
    }
    // Matches a complete log line. A line left from an earlier step satisfies it at once, so clear
    // the log before waiting for the same result again.
    bool waitFor(const std::string& call, double seconds = 3) {
        return until([&] { return calls->has(call); }, seconds);
    }

    // The scope on the next line is built from this clock, so the clock has to be declared first.
    // Both stand before the link and controller members, which are therefore created later and
    // destroyed earlier than the virtual time they run on.
    std::shared_ptr<vplatform::VirtualClock> clock = std::make_shared<vplatform::VirtualClock>();
    vplatform::ClockScope clockScope{clock};
    std::shared_ptr<CH3_GenericChannelController> channel;
    std::shared_ptr<EmvDevice3_MainController> controller;
    std::shared_ptr<KespaController> facade;
    std::shared_ptr<ConfigDelegateCalls> calls = std::make_shared<ConfigDelegateCalls>();
    std::shared_ptr<sim::KespaBleReader> reader;
    std::shared_ptr<sim::KespaReaderEmulator> emulator;
};

// ---- Terminal settings
// --------------------------------------------------------------------------------------

TEST_F(ConfigurationTest, TerminalSettingsAreReadByTheirTags) {
    struct Case {
        const char* name;
        std::string tags;
        std::string payload;
        std::string result;
    };
    // The expected payload is tag DF0A, a length byte and the requested tags unchanged: "9F1A5F2A"
    // is four bytes, giving DF0A 04 9F1A5F2A. In the result a hex string is a value, while a bare
    // number is a status for that tag, here 2.
    const std::vector<Case> cases{
        {"one tag", "9F1A", "DF0A029F1A", R"({"9F1A":"0840"})"},
        {"two tags", "9F1A5F2A", "DF0A049F1A5F2A", R"({"9F1A":"0840","5F2A":"0840"})"},
        {"a read-only tag", "9F33", "DF0A029F33", R"({"9F33":"E0F8C8"})"},
        {"a reader tag the reader does not hold: status TagNotFound", "DF8401", "DF0A03DF8401",
         R"({"DF8401":2})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls->clear();
        EXPECT_EQ(payloadOf([&] { facade->readTerminalSetting(c.tags); }, "8270"), c.payload);
        ASSERT_TRUE(until([&] { return calls->hasPrefix("readSetting:"); }, 2));
        // Both sides are parsed first, so the comparison does not depend on how the map was
        // formatted.
        EXPECT_EQ(Value::parse(calls->last("readSetting:")), Value::parse(c.result));
    }
    // Three separate checks, each before anything is sent: a well-formed tag that may not be read,
    // an empty list, and three hex digits that cannot form whole bytes. They carry error types 0,
    // 2 and 3.
    expectRefused([&] { facade->readTerminalSetting("9F02"); },
                  "error:0:Invalid Input. Tag 9F02 not allowed to read.");
    expectRefused([&] { facade->readTerminalSetting(""); }, "error:2:Invalid Input. dol input is empty.");
    expectRefused([&] { facade->readTerminalSetting("9F1"); },
                  "error:3:Invalid Input. Invalid hex string format.");
}

// Sends updates in the one-TLV and the several-TLV form. Some bad input comes back as an error and
// some as a result status, and the test pins which is which.
TEST_F(ConfigurationTest, OneAndSeveralSettingUpdatesPassTheSameRules) {
    // The one-TLV form.
    EXPECT_EQ(payloadOf([&] { facade->updateTerminalSetting("9F1A020826"); }, "8272"), "E0059F1A020826");
    ASSERT_TRUE(waitFor("updateSetting:0"));
    // Looks into the emulator itself, so the success status is backed by a value that was really
    // stored.
    EXPECT_EQ(emulator->config().terminalSettings.at("9F1A"), "0826");
    // The TLV is well formed but carries one byte, where this tag needs two.
    expectRefused([&] { facade->updateTerminalSetting("9F1A0108"); },
                  "error:2:ErrorType_InvalidInput_InputValueOutOfRange: The value length of tag 9F1A should "
                  "be 2 byte(s).");
    // One byte over the limit of the one-TLV form: tag DF8401 takes 3 bytes, the length 81 74
    // takes 2, and 232 digits make 116 value bytes (0x74), so 3 + 2 + 116 = 121.
    const std::string long121 = "DF84018174" + std::string(232, 'A');
    expectRefused([&] { facade->updateTerminalSetting(long121); },
                  "error:2:ErrorType_InvalidInput_InputValueOutOfRange: Max TLV length is 120 bytes.");
    // A tag that can be read but not written. The refusal comes as result status 5 and not as an
    // error.
    expectRefused([&] { facade->updateTerminalSetting("9F33029F33"); }, "updateSetting:5");
    // The length byte announces five bytes but no value follows; this is reported as status 1.
    expectRefused([&] { facade->updateTerminalSetting("9F1A05"); }, "updateSetting:1");

    // The several-TLV form: the same permission and length checks, and its result reaches the app.
    expectRefused([&] { facade->updateTerminalSettings("9F1A0208409F3303E0F8C8"); },
                  R"(updateSettings:5:{"9F33":5})");
    // The first TLV is valid and only the second has a wrong length, yet nothing is sent: the list
    // is checked as a whole before any part goes out.
    expectRefused([&] { facade->updateTerminalSettings("5F2A0208409F1A0108"); },
                  "error:2:ErrorType_InvalidInput_InputValueOutOfRange: The value length of tag 9F1A should "
                  "be 2 byte(s).");
    calls->clear();
    // The wrapper differs from the one-TLV form, E1 instead of E0, and 0x79 is the 121 bytes that
    // the other form refused.
    EXPECT_EQ(payloadOf([&] { facade->updateTerminalSettings(long121); }, "8272"), "E179" + long121)
        << "the several-TLV form takes more than 120 bytes";
    ASSERT_TRUE(waitFor("updateSettings:0:{}"));
    calls->clear();
    // Two TLVs of five bytes each make the wrapper length 0A, and both travel in a single command.
    EXPECT_EQ(payloadOf([&] { facade->updateTerminalSettings("9F1A0208265F2A020978"); }, "8272"),
              "E10A9F1A0208265F2A020978");
    ASSERT_TRUE(waitFor("updateSettings:0:{}"));
    EXPECT_EQ(emulator->config().terminalSettings.at("5F2A"), "0978");

    // The reader's own refusal names the tag's status.
    sim::KespaReaderConfig config = emulator->config();
    // Starts from a copy of the current configuration, so the settings written above stay in place
    // when it is set again.
    config.refusedTags = {"9F16"};
    emulator->setConfig(config);
    calls->clear();
    // 0F is 15 bytes, matching the 30 digits, so the host's own checks pass and the command goes
    // out. Status 5 below is therefore the reader's answer, unlike the same status from the local
    // check earlier.
    facade->updateTerminalSetting("9F160F" + std::string(30, '1'));
    ASSERT_TRUE(waitFor("updateSetting:5"));
}

// ---- GPRS, WiFi and AID
// ------------------------------------------------------------------------------------

TEST_F(ConfigurationTest, GprsSettingsRoundTripAndFieldsFitTheirLengthDigits) {
    const Value settings{{"operator", "ab"}, {"apn", "x"}, {"username", ""}, {"password", ""}};
    // DF8238 holds the four fields in order, each behind its length. The operator's length 03
    // counts a marker byte 01 plus "ab" (6162), then 01 78 is "x", and 00 00 are the two empty
    // fields. That makes 8 value bytes, and with tag and length 12, the outer 0C.
    EXPECT_EQ(payloadOf([&] { facade->updateGprsSettings(settings); }, "8272"),
              "E00CDF8238080301616201780000");
    ASSERT_TRUE(waitFor("updateGprs:1"));
    facade->readGprsSettings();
    ASSERT_TRUE(until([&] { return calls->hasPrefix("readGprs:"); }, 2));
    EXPECT_EQ(sent("8270").back(), "DF0A03DF8238");
    // The result equals the input, so the operator's marker byte is taken off again on reading.
    EXPECT_EQ(calls->last("readGprs:"), "1:" + settings.dump());

    struct Case {
        const char* name;
        Value settings;
        std::string error;  // empty: sent
    };
    // A field length is written as two decimal digits in one byte, so 99 is the largest that fits.
    // The operator loses one more character to its marker: 98 is accepted, 99 is not.
    const std::string text99(99, 'x');
    const std::string text100(100, 'x');
    const std::vector<Case> cases{
        {"an operator of 98 characters (99 with its marker)",
         {{"operator", std::string(98, 'o')}, {"apn", text99}, {"username", "u"}, {"password", "p"}},
         ""},
        {"an operator of 99 characters",
         {{"operator", text99}, {"apn", "x"}, {"username", "u"}, {"password", "p"}},
         "error:2:ErrorType_InvalidInput_InputValueOutOfRange: Invalid operator length."},
        {"an APN of 100 characters",
         {{"operator", "o"}, {"apn", text100}, {"username", "u"}, {"password", "p"}},
         "error:2:ErrorType_InvalidInput_InputValueOutOfRange: Invalid apn length."},
        {"a password of 127 characters",
         {{"operator", "o"}, {"apn", "a"}, {"username", "u"}, {"password", std::string(127, 'p')}},
         "error:2:ErrorType_InvalidInput_InputValueOutOfRange: Invalid password length."},
        {"no password",
         {{"operator", "o"}, {"apn", "a"}, {"username", "u"}},
         "error:0:ErrorType_InvalidInput: password is missing."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // An empty error marks a case that must be sent and read back; the others must be refused
        // locally.
        if (!c.error.empty()) {
            expectRefused([&] { facade->updateGprsSettings(c.settings); }, c.error);
            continue;
        }
        calls->clear();
        const std::string payload = payloadOf([&] { facade->updateGprsSettings(c.settings); }, "8272");
        // The operator's length byte 99 is decimal digits, followed by marker 01. The TLV lengths
        // are ordinary binary: 0xCC is 204 = 100 + 100 + 2 + 2 for the four fields with their
        // length bytes, and 0xD1 is 209 = 204 plus 5 for tag and length.
        EXPECT_EQ(payload.substr(0, 20), "E081D1DF823881CC9901");
        ASSERT_TRUE(waitFor("updateGprs:1"));
        calls->clear();
        facade->readGprsSettings();
        ASSERT_TRUE(until([&] { return calls->hasPrefix("readGprs:"); }, 2));
        EXPECT_EQ(calls->last("readGprs:"), "1:" + c.settings.dump()) << "read back as written";
    }
}

// Port 8080 is 0x1F90 and goes out as 90 1F 00 00 under DF8212. The SSID travels as its character
// bytes, 73686F70 for "shop". Each TLV is 8 bytes long, which gives the wrapper length 0x10.
TEST_F(ConfigurationTest, WiFiPortTravelsAsFourBytesLeastSignificantFirst) {
    EXPECT_EQ(payloadOf(
                  [&] {
                      facade->updateWiFiSettings(Value{{"ssid", "shop"}, {"portNumber", "8080"}});
                  },
                  "8272"),
              "E110DF82090473686F70DF821204901F0000");
    ASSERT_TRUE(waitFor("updateWiFi:1"));
    facade->readWiFiSettings();
    ASSERT_TRUE(until([&] { return calls->hasPrefix("readWiFi:"); }, 2));
    // A read asks for four three-byte tags, hence length 0C, whichever of them were written
    // before.
    EXPECT_EQ(sent("8270").back(), "DF0A0CDF8209DF820ADF8214DF8212");
    // substr(2) drops the "1:" flag. Only the two fields that were written come back; those the
    // reader lacks are left out of the map.
    EXPECT_EQ(Value::parse(calls->last("readWiFi:").substr(2)),
              (Value{{"ssid", "shop"}, {"portNumber", "8080"}}));
    // The port must be a whole number, so a decimal point is refused before sending.
    expectRefused(
        [&] {
            facade->updateWiFiSettings(Value{{"portNumber", "80.5"}});
        },
        "error:0:ErrorType_InvalidInput: Invalid portNumber 1.");
}

// An empty aid is written as 16 bytes of FF, and a field name that is not known is dropped without
// an error. The wrapper length 0x13 is 19: two tag bytes, one length byte and 16 value bytes.
TEST_F(ConfigurationTest, AidRecordIsWrittenAndReadByFieldName) {
    EXPECT_EQ(payloadOf(
                  [&] {
                      facade->updateAID(Value{{"aid", ""}, {"unknownField", "01"}});
                  },
                  "8272"),
              "E1139F0610" + std::string(32, 'F'));
    ASSERT_TRUE(waitFor("updateAID:{}"));
    const std::string payload = payloadOf([&] { facade->readAID(Value("0")); }, "8270");
    // The page travels as four bytes under DF837C and is followed by the list of wanted tags, 0x23
    // or 35 bytes. Only this head is compared, not the list itself.
    EXPECT_EQ(payload.substr(0, 22), "DF837C0400000000DF0A23");
    ASSERT_TRUE(until([&] { return calls->hasPrefix("readAID:"); }, 2));
    const Value record = Value::parse(calls->last("readAID:"));
    EXPECT_EQ(record["aid"], std::string(32, 'F'));
    EXPECT_EQ(record["appVersion"], 2) << "a field the record lacks reports TagNotFound";
    // This literal name must not appear as a field of the record handed to the app.
    EXPECT_FALSE(record.contains("kEmvDevice3_Wrapper_EnumValue1"));
    calls->clear();
    // Page "1" changes only the last of the four page bytes.
    EXPECT_EQ(payloadOf([&] { facade->readAID(Value("1")); }, "8270").substr(0, 16), "DF837C0400000001");
    ASSERT_TRUE(until([&] { return calls->hasPrefix("readAID:"); }, 2)) << "a record the reader lacks";
    // An empty page is an error and is not taken as page 0.
    expectRefused([&] { facade->readAID(Value("")); }, "error:0:Invalid page input");
}

// ---- CA public keys and EMV reports
// ---------------------------------------------------------------------------

std::shared_ptr<CAPK> visaKey() {
    // A new object on each call, so a test can change one field without touching another test's
    // key. The checksum is left unset for updateCAPK() to fill in.
    auto capk = std::make_shared<CAPK>();
    capk->location = "01";
    capk->rid = "A000000003";
    capk->index = "92";
    capk->modulus = "C0FFEE0123456789";
    capk->exponent = "03";
    // The size is the modulus length in bytes: 16 hex digits are 8 bytes, written as two bytes
    // 0008.
    capk->size = "0008";
    return capk;
}

// Takes one key through its whole life on the reader: stored, listed, read in detail and found by
// RID and index. After that come the forms that are refused before sending.
TEST_F(ConfigurationTest, CaKeyIsStoredWithItsCheckValueListedReadAndLocated) {
    // The shared pointer itself goes into the std::any, so the controller works on this object and
    // the computed checksum can be seen here afterwards.
    auto capk = visaKey();
    const std::string payload = payloadOf([&] { facade->updateCAPK(std::any(capk)); }, "8286");
    // The check value is SHA-1 over RID, index, modulus and exponent, joined in that order:
    // A000000003, 92, C0FFEE0123456789, 03.
    const auto digest = vplatform::crypto::sha1(ch3_hex::decode("A00000000392C0FFEE012345678903"));
    ASSERT_TRUE(digest);
    EXPECT_EQ(capk->checksum, ch3_hex::encode(*digest)) << "filled into the caller's key";
    // The order on the wire is location, RID, exponent, modulus, check value, size and index.
    // Length 14 before the check value is hex for the 20 bytes of a SHA-1 digest.
    EXPECT_EQ(payload, "DF824A0101DF824B05A000000003DF824D0103DF824E08C0FFEE0123456789DF824F14" +
                           capk->checksum +
                           "DF8250020008"
                           "9F220192");
    ASSERT_TRUE(waitFor("updateCapk:1")) << "the reader accepted the check value";

    facade->getCAPKList();
    ASSERT_TRUE(until([&] { return calls->hasPrefix("capkList:"); }, 2));
    const Value list = Value::parse(calls->last("capkList:"));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["location"], "01");
    EXPECT_EQ(list[0]["rid"], "A000000003");
    facade->getCAPKDetail("01");
    ASSERT_TRUE(waitFor("capkDetail"));
    // Compares the complete key, so the reader must hand back the filled-in checksum as well.
    EXPECT_EQ(calls->detail(), *capk);
    facade->findCAPKLocation(Value{{"rid", "A000000003"}, {"index", "92"}});
    ASSERT_TRUE(waitFor("location:01"));

    // The digest is right but in lower case. A checksum supplied by the caller is compared as text
    // with the upper-case one, so this is refused.
    auto lower = visaKey();
    lower->checksum = capk->checksum;
    std::transform(lower->checksum.begin(), lower->checksum.end(), lower->checksum.begin(), ::tolower);
    expectRefused([&] { facade->updateCAPK(std::any(lower)); },
                  "error:0:ErrorType_InvalidInput: Invalid checksum value.");
    // Two bytes are refused even though the number is the same as with "03": the exponent must be
    // one or three bytes. 010001 below covers the three-byte form.
    auto wide = visaKey();
    wide->exponent = "0003";
    expectRefused(
        [&] { facade->updateCAPK(std::any(wide)); },
        "error:0:ErrorType_InvalidInput: Invalid exponent length. Valid length is 1 or 3 bytes hex string.");
    expectRefused(
        [&] {
            facade->findCAPKLocation(Value{{"rid", "A000000003"}});
        },
        "error:0:ErrorType_InvalidInput: Invalid index input.");
    auto rsa = visaKey();
    rsa->exponent = "010001";
    calls->clear();
    facade->updateCAPK(std::any(rsa));
    ASSERT_TRUE(waitFor("updateCapk:1"));
}

// Removal is a lookup followed by a store: the slot of the key found is overwritten through the
// same command 8286 that updateCAPK() uses. Without a match there is no slot to overwrite, so the
// answer is 0 and 8286 is not sent.
TEST_F(ConfigurationTest, RemovalOverwritesTheSlotAndANotStoredKeyIsNotRemoved) {
    sim::KespaReaderConfig config;
    config.capkSlots["01"] = {"A000000003", "92", "03", "C0FFEE", "", "0003"};
    emulator->setConfig(config);

    facade->removeCAPK(Value{{"rid", "A000000009"}, {"index", "01"}});
    ASSERT_TRUE(waitFor("removeCapk:0"));
    EXPECT_TRUE(sent("8286").empty());

    calls->clear();
    // Location 01 is kept while the five RID bytes are zeros. The 28 digits compared cover just
    // these two TLVs.
    EXPECT_EQ(payloadOf(
                  [&] {
                      facade->removeCAPK(Value{{"rid", "A000000003"}, {"index", "92"}});
                  },
                  "8286")
                  .substr(0, 28),
              "DF824A0101DF824B050000000000");
    ASSERT_TRUE(waitFor("removeCapk:1"));
    EXPECT_EQ(emulator->config().capkSlots.count("01"), 0u);
    // Although the command is the one for storing, its result must come back as a removal and not
    // also as an update.
    EXPECT_FALSE(calls->hasPrefix("updateCapk:"));

    // After a completed removal a lookup is only a lookup.
    config.capkSlots["02"] = {"A000000004", "05", "03", "AB", "", "0001"};
    emulator->setConfig(config);
    calls->clear();
    facade->findCAPKLocation(Value{{"rid", "A000000004"}, {"index", "05"}});
    ASSERT_TRUE(waitFor("location:02"));
    // Leaves time for an unwanted store to follow the lookup; the count of 1 below is the removal
    // from before.
    idleFor(1);
    EXPECT_EQ(sent("8286").size(), 1u);
}

// A removal has to remember, while its lookup runs, that an overwrite comes next. If the lookup
// fails, that memory must go, or the next plain findCAPKLocation() would erase the key it finds.
TEST_F(ConfigurationTest, RemovalEndedWithoutItsResultLeavesNoRemoveModeBehind) {
    sim::KespaReaderConfig config;
    config.capkSlots["03"] = {"A000000025", "0F", "03", "0123", "", "0002"};
    struct Case {
        const char* name;
        // breakLookup runs before the removal and mendLookup before the plain lookup, so that only
        // the first of the two fails.
        std::function<void()> breakLookup;
        std::function<void()> mendLookup;
    };
    const std::vector<Case> cases{
        {"the lookup times out",
         [&] {
             // An empty optional means that the reader stays silent, so the lookup runs into its
             // timeout.
             emulator->setAnswer(
                 "8284", [](const auto&) { return std::optional<sim::KespaReaderEmulator::Answer>(); });
         },
         [&] { emulator->clearAnswer("8284"); }},
        {"the reader answers with its own error",
         [&] {
             // Affects one answer only, which is why this case has nothing to mend afterwards.
             emulator->failNextConfigAnswer({0x00, 0x2C});
         },
         [] {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        emulator->setConfig(config);
        calls->clear();
        c.breakLookup();
        facade->removeCAPK(Value{{"rid", "A000000025"}, {"index", "0F"}});
        // A generous virtual limit, since in the silent case the error comes only after the
        // command has run out of time.
        ASSERT_TRUE(until([&] { return !errors().empty(); }, 120));
        EXPECT_FALSE(calls->hasPrefix("removeCapk:"));
        c.mendLookup();
        calls->clear();
        facade->findCAPKLocation(Value{{"rid", "A000000025"}, {"index", "0F"}});
        ASSERT_TRUE(waitFor("location:03"));
        idleFor(1);
        // The history is not cleared between the two cases, so this also confirms that the earlier
        // case stored nothing.
        EXPECT_TRUE(sent("8286").empty()) << "the innocent lookup stored nothing";
        EXPECT_EQ(emulator->config().capkSlots.count("03"), 1u);
    }
}

TEST_F(ConfigurationTest, EmvReportsAreListedAndRead) {
    sim::KespaReaderConfig config;
    config.emvReports = {{"01", "A0000000031010"}, {"02", "A0000000041010"}};
    emulator->setConfig(config);
    facade->getEmvReportList();
    ASSERT_TRUE(until([&] { return calls->hasPrefix("reportList:"); }, 2));
    EXPECT_EQ(Value::parse(calls->last("reportList:")),
              (Value{{"01", "A0000000031010"}, {"02", "A0000000041010"}}));
    // The report number is sent as one byte under DF24. That is why 300 is refused below, being
    // above 255.
    EXPECT_EQ(payloadOf([&] { facade->getEmvReport(2); }, "828A"), "DF240102");
    ASSERT_TRUE(until([&] { return calls->hasPrefix("report:"); }, 2));
    // The report reaches the app as the reader's raw TLV text, not taken apart into fields.
    EXPECT_EQ(calls->last("report:"), "DF2401029F0607A0000000041010DE0100");
    expectRefused([&] { facade->getEmvReport(300); },
                  "error:0:ErrorType_InvalidInput: Invalid index length. Valid length is 1 byte hex string.");
}

// ---- Keys
// ---------------------------------------------------------------------------------------------------

TEST_F(ConfigurationTest, SessionKeyForms) {
    struct Case {
        const char* name;
        Value input;
        const char* id;
        std::string payload;
    };
    // The fields present in the input choose the command and its tags. The index is written in
    // decimal digits, so 12 becomes the byte 12 and not 0C. In the last case the PIN key goes
    // first whatever the input order, and the key that was not given is simply left out.
    const std::vector<Case> cases{
        {"index 5",
         {{"index", 5}, {"encSK", "11223344"}, {"kcv", "AABBCC"}},
         "8306",
         "DF470105DF4A0411223344DF4B03AABBCC"},
        {"index 12", {{"index", 12}, {"encSK", "11"}, {"kcv", "22"}}, "8306", "DF470112DF4A0111DF4B0122"},
        {"opaque data", {{"data", "C0DE"}}, "8306", "DF827D02C0DE"},
        {"three keys", {{"encMacKey", "03"}, {"encPinKey", "01"}}, "8046", "DF82540101DF82560103"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        calls->clear();
        EXPECT_EQ(payloadOf([&] { facade->injectSessionKey(c.input); }, c.id), c.payload);
        ASSERT_TRUE(waitFor("sessionKey:1"));
    }
    expectRefused(
        [&] {
            facade->injectSessionKey(Value{{"encPinKey", "123"}});
        },
        "error:3:Invalid hex string format of encPinKey");
    // An encSK without an index is not enough to build the command, and no default index is
    // assumed.
    expectRefused(
        [&] {
            facade->injectSessionKey(Value{{"encSK", "11"}});
        },
        "error:0:ErrorType_InvalidInput: Index cannot be null.");
}

// The injection runs as four commands in a row, each sent only after the one before was accepted.
// The reader opens the bundle with its own KEK, so the test has to give the same KEK to the
// emulator and to the call.
TEST_F(ConfigurationTest, MasterKeyReachesTheReaderInsideACheckedBundle) {
    const std::string kek = "0F0E0D0C0B0A09080706050403020100";
    const std::string mk = "00112233445566778899AABBCCDDEEFF";
    const std::string ksn = "FFFF9876543210E00001";
    sim::KespaReaderConfig config;
    config.kekHex = kek;
    emulator->setConfig(config);
    facade->injectMasterKey(Value{{"mk", mk}, {"kek", kek}, {"ksn", ksn}});
    ASSERT_TRUE(until([&] { return calls->hasPrefix("masterKey:"); }, 5));
    EXPECT_EQ(calls->last("masterKey:"), "1:{}");
    // The keys are random, so only the sizes can be fixed: 38 digits are 19 bytes for each of the
    // first three commands, and 136 digits are 68 bytes for the bundle.
    for (const auto& [id, digits] : std::vector<std::pair<std::string, std::size_t>>{
             {"8C32", 38}, {"8C36", 38}, {"8C3A", 38}, {"8C3E", 136}}) {
        SCOPED_TRACE(id);
        ASSERT_EQ(sent(id).size(), 1u);
        EXPECT_EQ(sent(id)[0].size(), digits);
    }
    const sim::KespaKeyInjection injected = emulator->keyInjection();
    EXPECT_TRUE(injected.bundleAccepted);
    // The emulator recovered this from the bundle, so equality shows that the master key survived
    // the wrapping and not merely that a command arrived.
    EXPECT_EQ(injected.masterKey, mk);
    EXPECT_EQ(injected.ksn, ksn);
    EXPECT_NE(injected.tsk, injected.tkek) << "three keys drawn at random";

    // A refused step ends the injection there.
    config.keyStepAnswers = {{"8C36", 0x01}};
    emulator->setConfig(config);
    calls->clear();
    facade->injectMasterKey(Value{{"mk", mk}, {"kek", kek}, {"ksn", ksn}});
    ASSERT_TRUE(until([&] { return calls->hasPrefix("masterKey:"); }, 5));
    EXPECT_EQ(calls->last("masterKey:"), R"(0:{"errorMessage":"Failed to set TKEK."})");
    // Still the one command from the first injection: with 8C36 refused, the third step of the
    // second run was not sent.
    EXPECT_EQ(sent("8C3A").size(), 1u);

    // The valid KSN has 20 digits; 14 more make 17 bytes, which is too long.
    expectRefused(
        [&] {
            facade->injectMasterKey(Value{{"mk", mk}, {"kek", kek}, {"ksn", ksn + "00112233445566"}});
        },
        "error:3:ErrorType_InvalidInput_InvalidDataFormat: Invalid ksn length.");
    expectRefused(
        [&] {
            facade->injectMasterKey(Value{{"mk", mk}, {"kek", kek}, {"ksn", ""}});
        },
        "error:3:ErrorType_InvalidInput_InvalidDataFormat: Missing ksn.");
    // The other input form, with the four parts already prepared by the caller. An empty part
    // counts as missing.
    expectRefused(
        [&] {
            facade->injectMasterKey(
                Value{{"tsk", "01"}, {"tkek", "02"}, {"tcmack", ""}, {"keyBundle", "04"}});
        },
        "error:3:ErrorType_InvalidInput_InvalidDataFormat: Missing tcmack.");

    calls->clear();
    facade->integrityCheck();
    ASSERT_TRUE(waitFor("integrity:1"));
}

// ---- Printing
// -------------------------------------------------------------------------------------------------

TEST_F(ConfigurationTest, PrintSessionFeedsTheReaderPieceByPiece) {
    // The timeout is written in decimal digits over two bytes, so 30 becomes 0030 and not 001E.
    EXPECT_EQ(payloadOf([&] { facade->startPrintReprintOrPrintNextTimeout(1, 30); }, "8108"),
              "DF190101DF62020030");
    ASSERT_TRUE(waitFor("printData:1:0"));
    // 1300 bytes need three pieces of at most 512: 512 + 512 + 276.
    Bytes receipt(1300);
    // The cast keeps the low byte, so the pattern wraps: i = 37 gives 259, stored as 3.
    for (std::size_t i = 0; i < receipt.size(); ++i) receipt[i] = static_cast<std::uint8_t>(i * 7);
    facade->sendPrintData(receipt);
    ASSERT_TRUE(waitFor("printEnd", 5));
    // The full log in order: one request for data, then the result, the pause before the next
    // receipt, and the end. The piece requests in between stay hidden from the app.
    EXPECT_EQ(calls->calls(),
              (std::vector<std::string>{"printData:1:0", "printResult:0", "printNext", "printEnd"}));
    const sim::KespaPrintSession session = emulator->printSession();
    EXPECT_EQ(session.pieceIndexes, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(session.pieceRequests, 2)
        << "the reader asked for pieces 1 and 2, and got them without any event";
    ASSERT_EQ(session.receipts.size(), 1u);
    EXPECT_EQ(session.receipts[0], receipt);
    const auto pieces = sent("8116");
    ASSERT_EQ(pieces.size(), 3u);
    // DF8222 is the index of this piece and DF8223 that of the last one, so three pieces give 02
    // there. The data length 82 0200 is 512 bytes.
    EXPECT_EQ(pieces[0].substr(0, 30),
              "DF822201"
              "00"
              "DF822301"
              "02"
              "DF1C8202"
              "00");
    // The last piece carries the rest, 82 0114, which is 276 bytes.
    EXPECT_EQ(pieces[2].substr(0, 30),
              "DF822201"
              "02"
              "DF822301"
              "02"
              "DF1C8201"
              "14");

    // A request beyond the pieces held sends nothing.
    calls->clear();
    const auto before = sent("8116").size();
    // Index 03 is one past the end, as the receipt was cut into pieces 0 to 2.
    const Bytes request = ch3_hex::decode(
        "DF1A0100DF1B0101DF822201"
        "03");
    emulator->sendMessage({"010A", request, 0});
    ASSERT_TRUE(until([&] { return !errors().empty(); }, 2));
    EXPECT_EQ(errors(), std::vector<std::string>{"error:8:ErrorType_CommError: 010A index error"});
    EXPECT_EQ(sent("8116").size(), before);

    calls->clear();
    const auto beforeEmpty = hostCommands();
    // Empty data gives neither a command nor an event. expectRefused() does not fit here, because
    // it wants exactly one event.
    facade->sendPrintData({});
    idleFor(0.5);
    EXPECT_EQ(hostCommands(), beforeEmpty);
    EXPECT_TRUE(calls->calls().empty());

    sim::KespaReaderConfig config;
    config.startPrintStatus = 0x01;
    emulator->setConfig(config);
    facade->startPrintReprintOrPrintNextTimeout(1, 30);
    // A non-zero start status ends the attempt: the app gets the status and is not asked for print
    // data.
    ASSERT_TRUE(waitFor("printResult:1"));
    idleFor(0.5);
    EXPECT_FALSE(calls->hasPrefix("printData:"));
    // The number of receipts travels in one byte, so 256 is already too large.
    expectRefused([&] { facade->startPrintReprintOrPrintNextTimeout(256, 30); }, "error:2:Invalid numOfData");
}

// ---- Firmware update relay
// ----------------------------------------------------------------------------------

TEST_F(ConfigurationTest, UpdateCommandsGoOutAndAnswersGoStraightToTheUpdateController) {
    // The recorder answers only the response selector, so the reader's answer is the one thing it
    // is offered in this test.
    auto ota = std::make_shared<ConfigOtaRecorder>(std::vector<std::string>{"receiveOTAResponse:"});
    facade->setOTAController(ota);
    facade->sendOTACommand(Value{{"otaData_EmvDevice", Value::binary({0x01, 0x02, 0x03})}});
    ASSERT_TRUE(until([&] { return !ota->calls().empty(); }, 3));
    // The update bytes reach the reader exactly as given, with nothing added to them.
    EXPECT_EQ(emulator->updateCommands(), std::vector<Bytes>{Bytes({0x01, 0x02, 0x03})});
    EXPECT_EQ(ota->calls(),
              std::vector<std::string>{
                  R"(response:{"otaDict_EmvDevice":{"DE":"00","DF8302":"01"},"isTlvCommandFormat":true})"});
    idleFor(0.5);
    EXPECT_TRUE(calls->calls().empty()) << "no event for the app";

    // Device information and an update command in one request: only the information is read.
    const auto updates = emulator->updateCommands().size();
    // Only the fact that 8000 was sent matters here, so its payload is not compared.
    EXPECT_FALSE(
        payloadOf(
            [&] {
                facade->sendOTACommand(Value{{"function", 1}, {"otaData_EmvDevice", Value::binary({0x09})}});
            },
            "8000") == "<not sent>");
    idleFor(0.5);
    EXPECT_EQ(emulator->updateCommands().size(), updates);
}

// The request brings its own limits: a count of 2 means two sends in all, 5 seconds apart. When
// both stay unanswered, the app gets an error and the update controller is told to stop.
TEST_F(ConfigurationTest, UpdateCommandKeepsItsOwnSendBudgetAndStopsTheUpdateWhenUnanswered) {
    auto ota = std::make_shared<ConfigOtaRecorder>(
        std::vector<std::string>{"receiveOTAResponse:", "instantStopOtaAction", "updateConnectionStatus:"});
    facade->setOTAController(ota);
    // The reader receives each update command but gives no answer, so the sends are still
    // recorded.
    emulator->setAnswer("8300",
                        [](const auto&) { return std::optional<sim::KespaReaderEmulator::Answer>(); });
    facade->sendOTACommand(Value{{"otaData_EmvDevice", Value::binary({0x0A})},
                                 {"otaData_resendCount", 2},
                                 {"otaData_resendTimeout", 5}});
    ASSERT_TRUE(until([&] { return sent("8300").size() == 1; }, 1));
    idleFor(4.5);
    EXPECT_EQ(sent("8300").size(), 1u) << "the second send waits its 5 seconds";
    // The 4.5 seconds above plus at most 1.5 here bracket the resend around its 5 seconds.
    ASSERT_TRUE(until([&] { return sent("8300").size() == 2; }, 1.5));
    ASSERT_TRUE(until([&] { return !errors().empty(); }, 8));
    // Longer than the 5-second interval, so a third send would have shown up by now.
    idleFor(6);
    EXPECT_EQ(sent("8300").size(), 2u);
    // The recorder also answers the status selector, so the single entry shows that no connection
    // status is sent along with the stop.
    EXPECT_EQ(ota->calls(), std::vector<std::string>{"stop"});
}

}  // namespace
}  // namespace draviton
