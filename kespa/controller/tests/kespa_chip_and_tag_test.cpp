// Chip card and contactless services through the public facade, against the emulated reader of
// sim/kespa over the simulated BLE radio: ICC power, APDUs, the Tarmu exchange singly and in batches,
// NFC detection, tag data exchange and VAS, and their routing to the legacy controllers. Expected
// payloads are written out byte by byte from the wire format. Time is virtual.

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
#include "kespa/controller/commands/vas_merchant_config.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/model/emv_device3_keys.h"
#include "kespa/controller/tests/controller_test_support.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/main_queue.h"
#include "sim/kespa/kespa_ble_reader.h"
#include "sim/kespa/kespa_reader_emulator.h"

namespace draviton {
namespace {

using namespace std::chrono_literals;
using vplatform::Value;
using Answer = sim::KespaReaderEmulator::Answer;
using HostCommand = sim::KespaReaderEmulator::HostCommand;

// Every chip and tag report, one line each: "name:args".
class ChipTagCalls final : public KespaControllerDelegate {
  public:
    void onBTConnected(const std::any&) override { add("connected"); }
    void onErrorErrorMessage(std::uint64_t type, const std::string& message) override {
        add("error:" + std::to_string(type) + ":" + message);
    }
    // Flags are printed through std::to_string, so success reads 1 and failure 0. A refused
    // power-on with empty texts and length zero therefore becomes "powerOn:0:::0".
    void onReturnPowerOnIccResultKsnAtrAtrLength(bool ok, const std::string& ksn, const std::string& atr,
                                                 std::int32_t atrLength) override {
        add("powerOn:" + std::to_string(ok) + ":" + ksn + ":" + atr + ":" + std::to_string(atrLength));
    }
    void onReturnPowerOffIccResult(bool ok) override { add("powerOff:" + std::to_string(ok)); }
    // Structured results are compared as dumped text. Tests build the expected line by dumping an
    // equal Value, so they need not know how the dump orders or formats its keys.
    void onReturnApduResultData(bool ok, const Value& data) override {
        add("apdu:" + std::to_string(ok) + ":" + data.dump());
    }
    void onReturnTarmuExchangeApduResult(const std::string& response) override { add("tarmu:" + response); }
    void onReturnTarmuBatchExchangeApduResult(const Value& results) override {
        add("batch:" + results.dump());
    }
    void onReturnNfcDetectCardResultData(std::uint64_t result, const Value& data) override {
        add("detect:" + std::to_string(result) + ":" + data.dump());
    }
    void onReturnNfcDataExchangeResultData(bool ok, const Value& data) override {
        add("exchange:" + std::to_string(ok) + ":" + data.dump());
    }
    void onReturnVASResultData(std::uint64_t result, const Value& data) override {
        add("vas:" + std::to_string(result) + ":" + data.dump());
    }

    // Hands out a copy taken under the lock, so callers can walk or compare the list while further
    // reports are being added.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    // Matches a whole line, arguments included: "connected" is found only if that exact text was
    // recorded.
    bool has(const std::string& call) const {
        const auto all = calls();
        return std::find(all.begin(), all.end(), call) != all.end();
    }
    // rfind with start position 0 can match only at the beginning of the line, which makes this a
    // starts-with test. "batch:" counts every batch report whatever results follow it.
    std::size_t count(const std::string& prefix) const {
        const auto all = calls();
        return static_cast<std::size_t>(std::count_if(
            all.begin(), all.end(), [&](const std::string& c) { return c.rfind(prefix, 0) == 0; }));
    }
    void clear() {
        std::lock_guard lock(mutex_);
        calls_.clear();
    }

  private:
    // Single entry point for the callbacks above. The mutex is not recursive, so this must not be
    // called by code that already holds it.
    void add(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    // Mutable because the const readers have to lock it as well.
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// What the current-protocol controller handed to a legacy controller, one line per call.
class LegacyChipCalls {
  public:
    void add(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    // Returns the recorded lines and empties the list under one lock, so a test that calls it
    // after each case sees that case's calls and nothing left from earlier ones.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(calls_, {});
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Records what it is asked to do and never answers. The delegate it is given is dropped, so no
// result can travel back up; tests on this route expect an empty report list unless the request
// itself is refused.
class ChipOroSwipe final : public EmvDevice3_EmvSwOldProtocl_Bridge {
  public:
    explicit ChipOroSwipe(std::shared_ptr<LegacyChipCalls> calls) : calls_(std::move(calls)) {}
    void setDelegate(std::weak_ptr<EmvDevice3_EmvSwOldProtocl_MainControllerDelegate>) override {}
    void updateControllerDelegateSetting() override {}
    void powerOnIcc() override { calls_->add("powerOnIcc"); }
    void powerOffIcc() override { calls_->add("powerOffIcc"); }
    // The length is recorded as received, beside the APDU, so a test can tell that it was passed
    // on unaltered: "sendApdu:00A4040000:5".
    void sendApduApduLength(const std::string& apdu, std::int32_t length) override {
        calls_->add("sendApdu:" + apdu + ":" + std::to_string(length));
    }
    void sendApduWithPkcs7Padding(const std::string& apdu) override { calls_->add("sendApduPkcs7:" + apdu); }
    void tarmuExchangeApdu(const std::string& apdu) override { calls_->add("tarmu:" + apdu); }
    void tarmuBatchExchangeApdu(const Value& batch) override { calls_->add("batch:" + batch.dump()); }

  private:
    std::shared_ptr<LegacyChipCalls> calls_;
};

// Same recording scheme as ChipOroSwipe, but without overrides for the Tarmu calls. A Tarmu
// request routed to this product therefore leaves no line in the recorder, which is what the
// oroPad lists of the routing test expect.
class ChipOroPad final : public EmvDevice3_WPOldProtocl_Bridge {
  public:
    explicit ChipOroPad(std::shared_ptr<LegacyChipCalls> calls) : calls_(std::move(calls)) {}
    void setDelegate(std::weak_ptr<EmvDevice3_WPOldProtocl_MainControllerDelegate>) override {}
    void updateControllerDelegateSetting(std::int32_t) override {}
    void clearCurrDeviceInfoDictionary() override {}
    void testCommandFormat() override {}
    void powerOnIcc() override { calls_->add("powerOnIcc"); }
    void powerOffIcc() override { calls_->add("powerOffIcc"); }
    void sendApduApduLength(const std::string& apdu, std::int32_t length) override {
        calls_->add("sendApdu:" + apdu + ":" + std::to_string(length));
    }
    void sendApduWithPkcs7Padding(const std::string& apdu) override { calls_->add("sendApduPkcs7:" + apdu); }

  private:
    std::shared_ptr<LegacyChipCalls> calls_;
};

// Goes through VASMerchantConfig::toValue so that the entry is accepted as a configuration; a
// plain dictionary with the same keys is refused with "Invalid VASMerchantConfig class". Protocol
// mode 0 is the URL mode and needs a non-empty url, while mode 1 accepts an empty one.
Value chipMerchant(std::int32_t protocolMode, std::string merchantID, std::string filter, std::string url) {
    VASMerchantConfig config;
    config.protocolMode = protocolMode;
    config.merchantID = std::move(merchantID);
    config.filter = std::move(filter);
    config.url = std::move(url);
    return config.toValue();
}

// Twelve bytes: a five-byte header ending in the data length 07, then seven data bytes. That is
// why the expected payloads carry it as DF14 with length 0C.
constexpr const char* kSelectApdu = "00A4040007A0000000031010";
constexpr const char* kSelectResponse = "6F0F8407A0000000031010A5049F6501FF9000";  // 19 bytes

// Each test starts with a reader found, connected and identified over the simulated radio, and
// with an empty report list. A request goes in through facade, its command is read back from
// emulator through sent(), and the resulting reports are collected in calls. Requests routed to
// old firmware end in legacy instead.
class ChipAndTagTest : public ::testing::Test {
  protected:
    // The order matters: shared link state is reset before the channel is built on it, and the
    // delegate is installed before connecting, because connectReader waits for the "connected"
    // report.
    void SetUp() override {
        test::resetSharedLinkState("17.2");
        channel = std::make_shared<CH3_GenericChannelController>(std::make_shared<test::NoClassicLink>(),
                                                                 makeDefaultBTv4Link());
        channel->start();
        // Both legacy controllers write to the one recorder. The factories passed to the
        // controller return these same instances on each call, so the recorder sees the calls
        // whichever product is selected.
        auto swipe = std::make_shared<ChipOroSwipe>(legacy);
        auto pad = std::make_shared<ChipOroPad>(legacy);
        controller = EmvDevice3_MainController::create(
            {channel, nullptr, nullptr, nullptr, [swipe] { return swipe; }, [pad] { return pad; }, nullptr});
        facade = KespaController::create(controller);
        facade->setDelegate(calls);
        ASSERT_TRUE(
            vplatform::MainQueue::shared()->runUntil([&] { return channel->isBluetoothEnabled(); }, 5s));
        // Kept as the last step: an ASSERT inside a helper leaves only that helper, so anything
        // placed after this call would still run with a half-connected reader. GoogleTest skips
        // the test body once SetUp has recorded a fatal failure.
        connectReader();
    }
    // Runs even when SetUp stopped early, hence the null checks; reader, for instance, is still
    // unset if Bluetooth was never reported as enabled. Timers are stopped first, then the users
    // of the channel are released before the channel itself, and the shared link state is cleared
    // last.
    void TearDown() override {
        if (controller) controller->stopTimerInAllThread();
        facade.reset();
        controller.reset();
        if (reader) reader->powerOff();
        channel->releaseBTv4Resource();
        channel.reset();
        test::clearSharedLinkState();
    }
    // Advances virtual time until the condition holds or the limit, in virtual seconds, is used
    // up. The result tells which of the two happened, so a caller that depends on the condition
    // has to check it.
    bool until(const std::function<bool()>& done, double seconds = 5) {
        return test::runVirtualTimeUntil(*clock, done, seconds);
    }
    // The condition never becomes true, so the whole span elapses. Used to give unwanted commands
    // or reports time to show up before a test asserts that there are none.
    void idleFor(double seconds) {
        until([] { return false; }, seconds);
    }
    // Scans, picks the simulated reader by its identifier, connects, and then asks for the device
    // info so that the product is known before the test body runs.
    void connectReader() {
        reader = std::make_shared<sim::KespaBleReader>("KSP-LE 2201");
        reader->setRssi(-60);
        reader->powerOn();
        emulator = sim::KespaReaderEmulator::attach(*reader);
        facade->scanBTv4ScanTimeout(std::nullopt, 30);
        std::shared_ptr<vplatform::ble::Peripheral> found;
        ASSERT_TRUE(until([&] {
            // Compared by identifier and not by name, so another discovered peripheral cannot be
            // picked by mistake. If the reader is not listed yet, found stays null and the next
            // round of until looks again.
            for (const auto& p : CH3_BT4_Discovery::sharedInstance()->foundPeripherals())
                if (p->identifier() == reader->identifier()) found = p;
            return found != nullptr;
        }));
        facade->stopScanBTv4();
        facade->connectBTv4(found);
        ASSERT_TRUE(until([&] { return calls->has("connected"); }));
        // The product becomes known with the first command.
        facade->getDeviceInfo();
        ASSERT_TRUE(until([&] { return !sent("8000").empty(); }));
        // Seeing command 8000 shows only that the request reached the reader. The pause lets its
        // answer come back, and the clear then removes "connected" and the device info report from
        // the list the test will compare.
        idleFor(0.5);
        calls->clear();
    }
    // The data of every command `id` the reader decoded, as hex.
    std::vector<std::string> sent(const std::string& id) const {
        // Filters the emulator's full command history, oldest first, so the result grows over a
        // test and back() is the newest. A command without data yields an empty string, which
        // differs from an empty list, meaning that it was not sent.
        std::vector<std::string> out;
        for (const auto& c : emulator->commands())
            if (c.commandID == id) out.push_back(ch3_hex::encode(c.data));
        return out;
    }
    // Runs `call`, then the reports it produced; `expected` is how many to wait for.
    std::vector<std::string> reportsOf(const std::function<void()>& call, std::size_t expected = 1) {
        calls->clear();
        call();
        // The outcome is deliberately not checked: when too few reports arrive, the returned list
        // is short and the caller's comparison fails. With expected 0 the condition holds at once;
        // with the default 1 and no report, the full five virtual seconds pass.
        until([&] { return calls->calls().size() >= expected; });
        // Extra time for surplus reports, so that comparing the whole list also proves nothing was
        // reported twice.
        idleFor(0.3);
        return calls->calls();
    }
    // Only the stored product ID changes; the simulated reader stays connected and keeps its
    // protocol. Any command wrongly sent on the current protocol would thus still show up in
    // emulator->commands().
    void makeLegacy(const char* product) {
        controller->cmdTempData()->setCurrDeviceInfoDictionaryWithKeyData(
            emv3_key::kEmvDevice3_currDeviceInfoDictionary_deviceProductID, product);
    }

    std::shared_ptr<vplatform::VirtualClock> clock = std::make_shared<vplatform::VirtualClock>();
    // Members are constructed in declaration order and destroyed in reverse. Placed right after
    // clock, the scope covers the construction of all members below it and ends only after they
    // are gone.
    vplatform::ClockScope clockScope{clock};
    std::shared_ptr<CH3_GenericChannelController> channel;
    std::shared_ptr<EmvDevice3_MainController> controller;
    std::shared_ptr<KespaController> facade;
    std::shared_ptr<ChipTagCalls> calls = std::make_shared<ChipTagCalls>();
    std::shared_ptr<LegacyChipCalls> legacy = std::make_shared<LegacyChipCalls>();
    std::shared_ptr<sim::KespaBleReader> reader;
    std::shared_ptr<sim::KespaReaderEmulator> emulator;
};

// ---- ICC power ------------------------------------------------------------------------------------------

TEST_F(ChipAndTagTest, PowerOnReportsTheAtrAndPowerOffEndsIt) {
    sim::KespaChipCard card;
    emulator->insertChipCard(card);
    // The reader gives the ATR length as 00 12, read as the number 12.
    EXPECT_EQ(reportsOf([&] { facade->powerOnIcc(); }),
              std::vector<std::string>{"powerOn:1:" + card.ksnHex + ":" + card.atrHex + ":12"});
    // One entry holding an empty string: the command was sent exactly once and carried no data.
    EXPECT_EQ(sent("8250"), std::vector<std::string>{""}) << "the card slot: no DF8354";
    EXPECT_EQ(reportsOf([&] { facade->powerOffIcc(); }), std::vector<std::string>{"powerOff:1"});
    EXPECT_EQ(sent("8252"), std::vector<std::string>{""});

    // Without a card the power-on is still reported, with the flag 0, empty texts and length 0.
    emulator->removeChipCard();
    EXPECT_EQ(reportsOf([&] { facade->powerOnIcc(); }), std::vector<std::string>{"powerOn:0:::0"});
}

TEST_F(ChipAndTagTest, PowerOnSlotNumberAndTheLengthReading) {
    struct Case {
        const char* name;
        Value input;
        std::string payload;  // empty: refused
        std::string report;
    };
    emulator->insertChipCard({});
    // The slot travels in DF8354 as a binary number in as few bytes as it needs: 1 becomes 01, and
    // 300, which is 0x012C, becomes 012C with length 02. A slot given as text is refused before
    // anything is sent.
    const std::vector<Case> cases{
        {"SAM slot 1", {{"samCardSlotNumber", 1}}, "DF83540101", ""},
        {"SAM slot 300, without leading zero bytes", {{"samCardSlotNumber", 300}}, "DF835402012C", ""},
        {"slot as text",
         {{"samCardSlotNumber", "1"}},
         "",
         "error:3:ErrorType_InvalidInput_InvalidDataFormat: samCardSlotNumber should be NSNumber."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // sent() covers the whole test, so each case is judged by the growth since this count.
        const auto before = sent("8250").size();
        const auto reports = reportsOf([&] { facade->powerOnIcc(c.input); });
        if (c.payload.empty()) {
            EXPECT_EQ(reports, std::vector<std::string>{c.report});
            EXPECT_EQ(sent("8250").size(), before);
            continue;
        }
        ASSERT_EQ(sent("8250").size(), before + 1);
        EXPECT_EQ(sent("8250").back(), c.payload);
    }

    // Length texts are read as decimal digits: 0100 is 100, not 256; a binary 0C has no leading digit.
    const std::vector<std::pair<std::string, std::string>> lengths{
        {"DF42020100", "powerOn:1:::100"}, {"DF4202000C", "powerOn:1:::0"}, {"DF420112", "powerOn:1:::12"}};
    for (const auto& [df42, report] : lengths) {
        SCOPED_TRACE(df42);
        // The init-capture gives the lambda its own copy of the bytes, since the emulator keeps
        // the lambda beyond this statement. DE0100 marks success; only the DF42 length item
        // differs between the rounds, and KSN and ATR are absent, hence the empty fields in the
        // reports.
        emulator->setAnswer("8250", [tlv = "DE0100" + df42](const HostCommand&) {
            return Answer{"0251", test::h(tlv), 0};
        });
        EXPECT_EQ(reportsOf([&] { facade->powerOnIcc(); }), std::vector<std::string>{report});
    }
}

// ---- APDU exchange
// -----------------------------------------------------------------------------------------

TEST_F(ChipAndTagTest, ApduModesAndTheirPayloads) {
    sim::KespaChipCard card;
    card.responses[kSelectApdu] = kSelectResponse;
    emulator->insertChipCard(card);
    // Both the plain and the padded route must end in this same report. The length 19 counts the
    // bytes of the response including the trailing 9000.
    const std::string answered = "apdu:1:" + Value{{"apdu", kSelectResponse}, {"apduLength", 19}}.dump();
    struct Case {
        const char* name;
        std::function<void(KespaController&)> call;
        std::string payload;  // empty: nothing sent
        std::string report;
    };
    // DF44 tells the two modes apart: 00 comes with the caller's length in DF43, 01 leaves the
    // padding to the reader and has no DF43. DF43 holds the decimal digits, so length 12 is
    // written 0012 and not 000C.
    const std::vector<Case> cases{
        {"length given: plain, DF43 two bytes",
         [](KespaController& kc) { kc.sendApduApduLength(kSelectApdu, 12); },
         std::string("DF440100DF4302000CDF140C") + kSelectApdu, answered},
        {"padded by the reader", [](KespaController& kc) { kc.sendApduWithPkcs7Padding(kSelectApdu); },
         std::string("DF440101DF140C") + kSelectApdu, answered},
        {"dictionary without length: padded",
         [](KespaController& kc) {
             kc.sendApdu(Value{{"apdu", kSelectApdu}});
         },
         std::string("DF440101DF140C") + kSelectApdu, answered},
        {"dictionary with a wrong length: sent unchanged, the reader refuses",
         [](KespaController& kc) {
             // The APDU has 12 bytes, as DF140C shows, yet DF43 carries the caller's 0005. The
             // length is not corrected on the way, and the mismatch comes back as a failed result
             // with an empty dictionary.
             kc.sendApdu(Value{{"apdu", kSelectApdu}, {"apduLength", 5}});
         },
         std::string("DF440100DF43020005DF140C") + kSelectApdu, "apdu:0:{}"},
        {"odd length", [](KespaController& kc) { kc.sendApduWithPkcs7Padding("00A404000"); }, "",
         "error:3:ErrorType_InvalidInput_InvalidDataFormat: Invalid hex format."},
        {"dictionary without apdu",
         [](KespaController& kc) {
             // A dictionary without an APDU is dropped silently: neither a command nor an error
             // report follows.
             kc.sendApdu(Value{{"apduLength", 5}});
         },
         "", ""},
        {"another generic function",
         [](KespaController& kc) {
             // Calls the controller directly, past the facade. The APDU is present, but the
             // function name is not one that sends it, so the request has no visible effect.
             kc.controller()->genericEmvDeviceFunction(
                 Value{{emv3_key::kEmvDevice3_Wrapper_FunctionName, "powerOnIcc"},
                       {emv3_key::kEmvDevice3_Wrapper_StringData1, kSelectApdu}});
         },
         "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = sent("8254").size();
        const auto reports = reportsOf([&] { c.call(*facade); });
        EXPECT_EQ(reports,
                  c.report.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.report});
        if (c.payload.empty()) {
            EXPECT_EQ(sent("8254").size(), before) << "nothing is sent";
            continue;
        }
        ASSERT_EQ(sent("8254").size(), before + 1);
        EXPECT_EQ(sent("8254").back(), c.payload);
    }
}

// ---- Tarmu exchange
// ------------------------------------------------------------------------------------------

TEST_F(ChipAndTagTest, TarmuSingleExchangeAndIccData) {
    sim::KespaChipCard card;
    card.responses["0084000008"] =
        "1122334455667788"
        "9000";
    emulator->insertChipCard(card);
    // The response is reported as one text, with the status bytes 9000 left at its end.
    EXPECT_EQ(reportsOf([&] { facade->tarmuExchangeApdu("0084000008"); }),
              std::vector<std::string>{"tarmu:11223344556677889000"});
    EXPECT_EQ(sent("8234"), std::vector<std::string>{"DF2B050084000008"});

    // An answer without DF2C reports an empty response.
    emulator->setAnswer("8234", [](const HostCommand&) { return Answer{"0235", {}, 0}; });
    EXPECT_EQ(reportsOf([&] { facade->tarmuExchangeApdu("00B2010C00"); }),
              std::vector<std::string>{"tarmu:"});
    EXPECT_EQ(reportsOf([&] { facade->tarmuExchangeApdu(""); }),
              std::vector<std::string>{"error:0:ErrorType_InvalidInput: Data cannot be empty."});
    // One command for each of the first two exchanges; the empty APDU was refused before sending.
    EXPECT_EQ(sent("8234").size(), 2u);

    // Only the listed tags survive: the card number (5A) and the track (57) do not.
    const std::string tlv =
        "5A0847617390010101199F2608AABBCCDDEEFF0011"
        "570A4761739001010119D251"
        "9F2701809F3602001ADF310101";
    // The surviving items keep their order and their bytes, tag and length included. An empty
    // input gives an empty result and not an error.
    EXPECT_EQ(facade->tarmuGetIccData(tlv), "9F2608AABBCCDDEEFF00119F2701809F3602001ADF310101");
    EXPECT_EQ(facade->tarmuGetIccData(""), "");
}

TEST_F(ChipAndTagTest, TarmuBatchSendsOneItemPerAnswerAndReportsOnce) {
    // The reader holds each answer until the test releases it.
    const auto held = std::make_shared<std::atomic<int>>(0);
    // Returning nullopt keeps the emulator silent, so the test can supply each answer itself
    // through sendMessage. The counter shows how many exchange commands have arrived; it is shared
    // because the emulator holds on to the lambda.
    emulator->setAnswer("8234", [held](const HostCommand&) -> std::optional<Answer> {
        ++*held;
        return std::nullopt;
    });
    // Each entry is a triple of texts: key index, date-time, APDU. The three entries cover a
    // one-digit index, an empty date-time and an empty index.
    const Value batch{{"first", {"5", "20261214103000", "00B2010C00"}},
                      {"second", {"12", "", "0084000008"}},
                      {"third", {"", "01", "80CA9F1700"}}};
    facade->tarmuBatchExchangeApdu(batch);
    ASSERT_TRUE(until([&] { return *held == 1; }));
    idleFor(0.5);
    EXPECT_EQ(sent("8234").size(), 1u) << "the next item waits for the answer";
    // Key index 5 travels as 05; the items go in the dictionary's own order.
    EXPECT_EQ(sent("8234")[0], "DF2E0105DF4F0720261214103000DF2B0500B2010C00");

    emulator->sendMessage({"0235", test::h("DF2C029000"), 0});
    ASSERT_TRUE(until([&] { return *held == 2; }));
    // The two-digit index 12 travels as its digits, byte 12 and not 0C. An empty date-time is
    // still sent, as DF4F with length 00.
    EXPECT_EQ(sent("8234")[1], "DF2E0112DF4F00DF2B050084000008");
    emulator->sendMessage({"0235", test::h("DF2C0A11223344556677889000"), 0});
    ASSERT_TRUE(until([&] { return *held == 3; }));
    // An empty key index likewise keeps its tag, DF2E00. The one-byte date-time 01 passes, so the
    // field need not be a full 14 digits.
    EXPECT_EQ(sent("8234")[2], "DF2E00DF4F0101DF2B0580CA9F1700");
    idleFor(0.5);
    EXPECT_EQ(calls->count("batch:"), 0u) << "nothing before the last answer";
    emulator->sendMessage({"0235", test::h("DF2C026A82"), 0});
    ASSERT_TRUE(until([&] { return calls->count("batch:") == 1; }));
    idleFor(0.5);
    // The responses are filed under the keys of the request, each with its own status; the 6A82 of
    // the third item does not turn the batch into an error.
    const Value expected{{"first", "9000"}, {"second", "11223344556677889000"}, {"third", "6A82"}};
    EXPECT_EQ(calls->calls(), std::vector<std::string>{"batch:" + expected.dump()});

    // The batch state is gone: a single exchange afterwards is reported on its own.
    emulator->setAnswer("8234", [](const HostCommand&) { return Answer{"0235", test::h("DF2C029000"), 0}; });
    EXPECT_EQ(reportsOf([&] { facade->tarmuExchangeApdu("0084000008"); }),
              std::vector<std::string>{"tarmu:9000"});
}

TEST_F(ChipAndTagTest, MalformedBatchesSendNothing) {
    struct Case {
        const char* name;
        Value batch;
        std::string error;
    };
    // The second case puts its three-character key index in the last item, behind a well-formed
    // one. Since no command goes out even then, the whole batch is checked before its first item
    // is sent.
    const std::vector<Case> cases{
        {"empty", Value::object(), "error:0:ErrorType_InvalidInput: Data cannot be empty."},
        {"key index 123 in the last item",
         {{"a", {"1", "", "00B2010C00"}}, {"b", {"123", "", "00B2010C00"}}},
         "error:0:ERROR_INVALID_INPUT_DATA: Length of encryptKeyIdex is larger than 2."},
        {"two texts",
         {{"a", {"1", "00B2010C00"}}},
         "error:0:ERROR_INVALID_INPUT_DATA: Array of dataDict count is not 3."},
        {"not an array",
         {{"a", "00B2010C00"}},
         "error:0:ERROR_INVALID_INPUT_DATA: Array of dataDict count is not 3."},
        {"date-time of 15",
         {{"a", {"1", "202612141030001", "00B2010C00"}}},
         "error:0:ERROR_INVALID_INPUT_DATA: Length of dateTimeField is invalid."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reportsOf([&] { facade->tarmuBatchExchangeApdu(c.batch); }),
                  std::vector<std::string>{c.error});
        // No case here is valid, so the list has to stay empty across the entire loop and no
        // running count is needed.
        EXPECT_TRUE(sent("8234").empty());
        EXPECT_EQ(facade->getKespaControllerState(), KespaControllerState_Idle) << "nothing stays in flight";
    }
}

// ---- NFC detection
// -------------------------------------------------------------------------------------------

TEST_F(ChipAndTagTest, StartDetectionPayload) {
    struct Case {
        const char* name;
        Value input;
        std::string payload;
    };
    // Inputs 0 to 2 for the terminal mode are the modes the case names call 257 to 259, and the
    // wire value differs again: 2 is sent as 00, 0 as 02. In E6 an empty filter is left out,
    // whereas an empty url is kept as DF861200. The first item's 5+6+5+5 bytes give its length 15,
    // which is 21.
    const std::vector<Case> cases{
        {"operation mode 3, terminal mode 259 and two merchants",
         {{"nfcOperationMode", 3},
          {"vasTerminalMode", 2},
          {"vasMerchantConfigs", {chipMerchant(0, "M1", "", "u"), chipMerchant(1, "M2", "0A0B", "")}}},
         "DF83610103DF86100100"
         "E615"
         "DF86200100"
         "DF8611024D31"
         "DF86120175"
         "DF861A0101"
         "E61A"
         "DF86200101"
         "DF8611024D32"
         "DF8613020A0B"
         "DF861200"
         "DF861A0102"},
        {"operation mode 1 with terminal mode 257",
         {{"nfcOperationMode", 1}, {"vasTerminalMode", 0}},
         "DF83610101DF86100102"},
        {"both time-outs, then the mode",
         {{"checkCardTimeout", 60}, {"nfcCardDetectionTimeout", 30}, {"nfcOperationMode", 300}},
         "DF60020030DF60020060DF8361020"
         "12C"},
        {"ten merchants are accepted",
         {{"nfcOperationMode", 3},
          {"vasMerchantConfigs", Value(std::vector<Value>(10, chipMerchant(1, "M", "", "")))}},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = sent("8260").size();
        calls->clear();
        facade->startNfcDetection(c.input);
        // Waits for the command itself, because an accepted start produces no report to wait for.
        ASSERT_TRUE(until([&] { return sent("8260").size() == before + 1; }));
        idleFor(0.3);
        EXPECT_EQ(calls->calls(), std::vector<std::string>{}) << "the acknowledgement reports nothing";
        // Here an empty payload means that the bytes are not compared, unlike in the other tables,
        // where it marks a request that is not sent.
        if (!c.payload.empty()) {
            EXPECT_EQ(sent("8260").back(), c.payload);
        }
    }
    // The tenth configuration is the last E6 item, numbered 0A.
    EXPECT_NE(sent("8260").back().find("DF861A010A"), std::string::npos);
}

TEST_F(ChipAndTagTest, StartDetectionRefusals) {
    const Value good = chipMerchant(1, "M1", "", "");
    struct Case {
        const char* name;
        std::function<void(KespaController&)> call;
        std::string error;
    };
    // Refusals come as error 0, except a terminal mode outside the known range, which is error 2.
    // The mode 258 case is within range but does not fit operation mode 1, so it gets 0.
    const std::vector<Case> cases{
        // Eleven entries none of which is a configuration: the count is refused before any is examined.
        {"eleven configurations",
         [](KespaController& kc) {
             kc.startNfcDetection(Value{{"nfcOperationMode", 3},
                                        {"vasMerchantConfigs", Value(std::vector<Value>(11, Value("M")))}});
         },
         "error:0:Invalid vasMerchantConfigs - Do not accept more than 10 vasMerchantConfig"},
        {"no operation mode",
         [](KespaController& kc) {
             kc.startNfcDetection(Value{{"vasTerminalMode", 0}});
         },
         "error:0:Missing nfcOperationMode"},
        {"terminal mode 258 with operation mode 1",
         [](KespaController& kc) {
             kc.startNfcDetection(Value{{"nfcOperationMode", 1}, {"vasTerminalMode", 1}});
         },
         "error:0:Invalid vasTerminalMode"},
        {"terminal mode 4 at the facade",
         [](KespaController& kc) {
             kc.startNfcDetection(Value{{"nfcOperationMode", 3}, {"vasTerminalMode", 4}});
         },
         "error:2:Invalid vasTerminalMode"},
        {"global terminal mode 261 past the facade",
         [](KespaController& kc) {
             // The controller takes the global numbering directly, without the facade's
             // conversion, and has to reject an out-of-range value on its own.
             kc.controller()->startNfcDetection(Value{{"nfcOperationMode", 3}, {"vasTerminalMode", 261}});
         },
         "error:2:Invalid vasTerminalMode"},
        {"configurations not an array",
         [good](KespaController& kc) {
             kc.startNfcDetection(Value{{"nfcOperationMode", 3}, {"vasMerchantConfigs", good}});
         },
         "error:0:Invalid vasMerchantConfigs"},
        {"a plain dictionary after a good one",
         [good](KespaController& kc) {
             // The first entry is valid, so the refusal shows that checking does not stop there
             // and that one bad entry discards the whole request.
             kc.startNfcDetection(
                 Value{{"nfcOperationMode", 3}, {"vasMerchantConfigs", {good, Value{{"merchantID", "M2"}}}}});
         },
         "error:0:Invalid VASMerchantConfig class"},
        {"URL mode without a URL",
         [](KespaController& kc) {
             kc.startNfcDetection(
                 Value{{"nfcOperationMode", 3}, {"vasMerchantConfigs", {chipMerchant(0, "M1", "", "")}}});
         },
         "error:0:Invalid url - url length cannot empty for url mode"},
        {"no merchant",
         [](KespaController& kc) {
             kc.startNfcDetection(
                 Value{{"nfcOperationMode", 3}, {"vasMerchantConfigs", {chipMerchant(1, "", "", "")}}});
         },
         "error:0:Invalid merchantID - merchantID cannot be empty"},
        {"filter not hex",
         [](KespaController& kc) {
             // Two characters, so the length is even and it is the letter G that makes the filter
             // invalid.
             kc.startNfcDetection(
                 Value{{"nfcOperationMode", 3}, {"vasMerchantConfigs", {chipMerchant(1, "M1", "0G", "")}}});
         },
         "error:0:Invalid filter - Invalid hex string format"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reportsOf([&] { c.call(*facade); }), std::vector<std::string>{c.error});
        EXPECT_TRUE(sent("8260").empty());
        // A refused start must leave the controller idle; otherwise the next case would run into
        // an operation still marked as pending.
        EXPECT_EQ(facade->getKespaControllerState(), KespaControllerState_Idle);
    }
}

TEST_F(ChipAndTagTest, DetectionReports) {
    struct Case {
        const char* name;
        std::string tlv;
        std::string report;
    };
    // Codes 1 and 2 trade places between reader and app: 01 is reported as 2 and 02 as 1, while 0,
    // 3 and 5 pass unchanged. In the third case DF827F holds 4E47, the characters NG, and this
    // becomes the errorMessage.
    const std::vector<Case> cases{
        {"reader code 1 is public CardDetected (2)", "DF835A0101DF821D0404A1B2C3",
         "detect:2:" + Value{{"nfcCardUID", "04A1B2C3"}}.dump()},
        {"reader code 2 is public WaitingCardRemoval (1)", "DF835A0102", "detect:1:{}"},
        {"reader error text, replaced by DF827F", "DF835A0105DF822D0124DF827F024E47",
         "detect:5:" + Value{{"errorMessage", "NG"}}.dump()},
        {"unknown code", "DF835A0107", "error:6:Received unknown status (07), please update API."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reportsOf([&] {
                      // The reader speaks first here: the message is pushed without a host command
                      // asking for it.
                      emulator->sendMessage({"0266", test::h(c.tlv), 0});
                  }),
                  std::vector<std::string>{c.report});
    }
    // The count includes the unknown code, so even a report that ends in an error is acknowledged
    // to the reader.
    EXPECT_EQ(sent("8267").size(), cases.size()) << "each report is acknowledged";

    // The same card-removed report twice in a row reaches the app once; a later one again.
    const auto removed = reportsOf([&] {
        emulator->sendMessage({"0266", test::h("DF835A0103"), 0});
        emulator->sendMessage({"0266", test::h("DF835A0103"), 0});
    });
    EXPECT_EQ(removed, std::vector<std::string>{"detect:3:{}"});
    // A different status in between breaks the repetition, which is what lets the following
    // card-removed report through again.
    emulator->sendMessage({"0266", test::h("DF835A0100"), 0});
    ASSERT_TRUE(until([&] { return calls->has("detect:0:{}"); }));
    EXPECT_EQ(reportsOf([&] {
                  emulator->sendMessage({"0266", test::h("DF835A0103"), 0});
              }),
              std::vector<std::string>{"detect:3:{}"});
}

TEST_F(ChipAndTagTest, StopIsResentOnOtherAnswersUntilItsAcknowledgement) {
    const auto stops = std::make_shared<std::atomic<int>>(0);
    // The stop is only counted and left unanswered, so the handshake stays open until the test
    // sends 0263 itself.
    emulator->setAnswer("8262", [stops](const HostCommand&) -> std::optional<Answer> {
        ++*stops;
        return std::nullopt;
    });
    facade->stopNfcDetection(Value{{"nfcCardRemovalTimeout", 5}, {"checkCardTimeout", 10}});
    ASSERT_TRUE(until([&] { return *stops == 1; }));
    // Both time-outs use the same tag DF60, so their position tells them apart: the removal
    // time-out first, then the card check. The values are decimal digits, so 10 is written 0010.
    EXPECT_EQ(sent("8262")[0], "DF60020005DF60020010");
    // Another answer sends the stop again at once, well before its 1.5 s timer, and is dropped.
    emulator->sendMessage({"0265", test::h("DE0100"), 0});
    // The limit of 0.5 s lies well below the stop's timer, so the second stop can only have been
    // triggered by the 0265 answer.
    ASSERT_TRUE(until([&] { return *stops == 2; }, 0.5));
    EXPECT_TRUE(emulator->commands().back().resend);
    // The acknowledgement ends the handshake: the stop's timer sends nothing more.
    emulator->sendMessage({"0263", {}, 0});
    // Ten virtual seconds span several periods of the 1.5 s timer; a timer still running would
    // have raised the count.
    idleFor(10);
    EXPECT_EQ(stops->load(), 2);
    // The 0265 that triggered the resend must not surface as a tag data result.
    EXPECT_EQ(calls->count("exchange:"), 0u);

    // A detection report while a stop is outstanding still reaches the app, and sends no stop.
    facade->stopNfcDetection(Value::object());
    ASSERT_TRUE(until([&] { return *stops == 3; }));
    EXPECT_EQ(sent("8262").back(), "");
    emulator->sendMessage({"0266", test::h("DF835A0103"), 0});
    // The one-second limit ends before the 1.5 s timer would resend the stop, so a count still at
    // 3 shows that the detection report caused none.
    ASSERT_TRUE(until([&] { return calls->has("detect:3:{}"); }, 1));
    EXPECT_EQ(stops->load(), 3);
}

// ---- Tag data exchange and VAS -------------------------------------------------------------------------

TEST_F(ChipAndTagTest, DataExchangePayloadsAndResults) {
    emulator->setNfcNdefRecord("D1010A55036578616D706C65");
    struct Case {
        const char* name;
        Value input;
        std::string payload;  // empty: refused
        std::string report;
    };
    // The MIFARE items follow a fixed order, key, block, command, whatever order the input names
    // them in. A read flag other than 1 is not refused but sent as 00, and the exchange then
    // succeeds with no record to report.
    const std::vector<Case> cases{
        {"read NDEF",
         {{"readNdefRecord", 1}},
         "DF83580101",
         "exchange:1:" + Value{{"ndefRecord", "D1010A55036578616D706C65"}}.dump()},
        {"MIFARE read, items in table order",
         {{"mifareCardCommand", "30"}, {"mifareCardBlockNumber", "04"}, {"mifareCardKey", "FFFFFFFFFFFF"}},
         "DF850006FFFFFFFFFFFFDF85010104DF85090130",
         "exchange:1:{}"},
        {"read flag other than 1", {{"readNdefRecord", 2}}, "DF83580100", "exchange:1:{}"},
        {"read and write",
         {{"readNdefRecord", 1}, {"writeNdefRecord", "D101"}},
         "",
         "error:0:ErrorType_InvalidInput: Do not support read and write at the same time."},
        {"odd key",
         {{"mifareCardKey", "FFF"}},
         "",
         "error:0:ErrorType_InvalidInput: Invalid hex string format of mifareCardKey."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = sent("8264").size();
        EXPECT_EQ(reportsOf([&] { facade->nfcDataExchange(c.input); }), std::vector<std::string>{c.report});
        if (c.payload.empty()) {
            EXPECT_EQ(sent("8264").size(), before);
            continue;
        }
        ASSERT_EQ(sent("8264").size(), before + 1);
        EXPECT_EQ(sent("8264").back(), c.payload);
    }
    // A failed exchange always carries its error text, empty when the reader gave none.
    emulator->setAnswer("8264", [](const HostCommand&) {
        // DE0101 is the failure counterpart of the DE0100 used elsewhere, and DF827F carries the
        // text NG.
        return Answer{"0265", test::h("DE0101DF827F024E47"), 0};
    });
    const auto readNdef = [&] { facade->nfcDataExchange(Value{{"readNdefRecord", 1}}); };
    const std::string withText = "exchange:0:" + Value{{"errorMessage", "NG"}}.dump();
    EXPECT_EQ(reportsOf(readNdef), std::vector<std::string>{withText});
    // An answer with no data at all lacks the DE item and counts as a failure, not as a success
    // without a record.
    emulator->setAnswer("8264", [](const HostCommand&) { return Answer{"0265", {}, 0}; });
    const std::string withoutText = "exchange:0:" + Value{{"errorMessage", ""}}.dump();
    EXPECT_EQ(reportsOf(readNdef), std::vector<std::string>{withoutText});
}

TEST_F(ChipAndTagTest, VasReports) {
    struct Case {
        const char* name;
        std::string tlv;
        std::string report;
    };
    // Codes 5 and 6 trade places between reader and app. In the success case the pass data and
    // token stay hex text, while the merchant ID is decoded: 4D31 becomes M1. A missing result
    // code is an error even though pass data is present.
    const std::vector<Case> cases{
        {"reader code 5 is public NonVASCardDetected (6)", "DF86190105", "vas:6:{}"},
        {"reader code 6 is public UnsupportedAppVersion (5)", "DF86190106", "vas:5:{}"},
        {"success with the pass", "DF861901009F2702ABCD9F2A03123456DF8611024D31",
         "vas:0:" + Value{{"vasData", "ABCD"}, {"mobileToken", "123456"}, {"merchantID", "M1"}}.dump()},
        {"no result code", "9F2702ABCD",
         "error:6:Missing command data (DF8619), please update API and firmware."},
        {"unknown code", "DF86190107", "error:6:Received unknown status (07), please update API."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(reportsOf([&] {
                      emulator->sendMessage({"0128", test::h(c.tlv), 0});
                  }),
                  std::vector<std::string>{c.report});
    }
    // As with detection reports, the acknowledgement goes out also for the messages that end in an
    // error.
    EXPECT_EQ(sent("8129").size(), cases.size()) << "each report is acknowledged";
}

// ---- Old firmware ----------------------------------------------------------------------------------------

TEST_F(ChipAndTagTest, OldFirmwareRoutesByProtocolCore) {
    struct Case {
        const char* name;
        std::function<void(KespaController&)> call;
        std::vector<std::string> oroSwipe;  // legacy calls on core 1
        std::vector<std::string> oroPad;    // on core 3
        std::string error;                  // on both
    };
    const std::string notSupported = "error:9:Device not support this function";
    const Value batch{{"a", {"1", "", "00B2010C00"}}};
    // Each case runs on both products. Requests are handed over as they are: the odd-length 00A40
    // that the current protocol refuses is passed through. Tarmu requests reach only core 1 and
    // end without any report on core 3, whereas the NFC functions are answered with error 9 on
    // both.
    const std::vector<Case> cases{
        {"power on, the slot stays behind",
         [](KespaController& kc) {
             // The legacy powerOnIcc takes no argument, so the slot number has nowhere to go and
             // no error is raised for it.
             kc.powerOnIcc(Value{{"samCardSlotNumber", 2}});
         },
         {"powerOnIcc"},
         {"powerOnIcc"},
         ""},
        {"power off", [](KespaController& kc) { kc.powerOffIcc(); }, {"powerOffIcc"}, {"powerOffIcc"}, ""},
        {"padded APDU of odd length goes unchecked",
         [](KespaController& kc) { kc.sendApduWithPkcs7Padding("00A40"); },
         {"sendApduPkcs7:00A40"},
         {"sendApduPkcs7:00A40"},
         ""},
        {"APDU with its length",
         [](KespaController& kc) { kc.sendApduApduLength("00A4040000", 5); },
         {"sendApdu:00A4040000:5"},
         {"sendApdu:00A4040000:5"},
         ""},
        {"Tarmu exchange",
         [](KespaController& kc) { kc.tarmuExchangeApdu("0084000008"); },
         {"tarmu:0084000008"},
         {},
         ""},
        {"Tarmu batch, the whole input",
         [batch](KespaController& kc) { kc.tarmuBatchExchangeApdu(batch); },
         {"batch:" + batch.dump()},
         {},
         ""},
        {"a batch check holds on every core",
         [](KespaController& kc) {
             // The three-character key index is refused before the routing is decided. On core 3
             // this yields an error, although a well-formed batch there is dropped without one.
             kc.tarmuBatchExchangeApdu(Value{{"a", {"123", "", "00"}}});
         },
         {},
         {},
         "error:0:ERROR_INVALID_INPUT_DATA: Length of encryptKeyIdex is larger than 2."},
        {"NFC start",
         [](KespaController& kc) {
             kc.startNfcDetection(Value{{"nfcOperationMode", 3}});
         },
         {},
         {},
         notSupported},
        {"NFC exchange",
         [](KespaController& kc) {
             kc.nfcDataExchange(Value{{"readNdefRecord", 1}});
         },
         {},
         {},
         notSupported},
        {"NFC stop", [](KespaController& kc) { kc.stopNfcDetection(Value::object()); }, {}, {}, notSupported},
    };
    // Counts commands of every ID, so the final comparison covers anything the loop might have
    // sent to the reader, not just the chip and tag requests.
    const auto before = emulator->commands().size();
    for (const auto& [product, oroSwipe] :
         {std::pair{"ProductID_OldFW_OroSwipe", true}, std::pair{"ProductID_OldFW_OroPad", false}}) {
        makeLegacy(product);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(product) + ": " + c.name);
            // Cases without an error expect no report, so waiting for zero lets only the 0.3 s
            // settling time pass instead of the full five seconds.
            const auto reports = reportsOf([&] { c.call(*facade); }, c.error.empty() ? 0 : 1);
            EXPECT_EQ(reports,
                      c.error.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.error});
            // take() also empties the recorder, so a call that leaked from one case cannot be
            // credited to the next.
            EXPECT_EQ(legacy->take(), oroSwipe ? c.oroSwipe : c.oroPad);
            EXPECT_EQ(facade->getKespaControllerState(), KespaControllerState_Idle);
        }
    }
    EXPECT_EQ(emulator->commands().size(), before) << "nothing reaches the reader's current protocol";
}

}  // namespace
}  // namespace draviton
