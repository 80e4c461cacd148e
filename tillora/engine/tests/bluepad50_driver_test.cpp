// The driver against the emulated pad on the in-process accessory link, the engine above it and the
// VureDudu emulator on loopback TLS behind it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/core/base64.h"
#include "platform/core/log.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/main_queue.h"
#include "platform/runtime/tests/real_time_wait.h"
#include "platform/store/device_info.h"
#include "sim/bluepad50/bluepad50_device.h"
#include "tillora/common/tillora_status.h"
#include "tillora/common/transaction_result.h"
#include "tillora/config/store_services.h"
#include "tillora/config/tillora_local_properties.h"
#include "tillora/engine/tests/engine_test_support.h"
#include "tillora/engine/tillora_impl.h"
#include "tillora/pinpad-drivers/bluepad50.h"
#include "tillora/pinpad/standalone_transaction_result.h"
#include "tillora/settings/tillora_properties_impl.h"

namespace vendamo::testing {
namespace {

using Device = sim::Bluepad50Device;
using vplatform::testing::realTimeRunUntil;
// Given both to the paired-pads hook and to the configured PIN pad name. The two must agree for
// the engine to take the emulated pad as the one it is set up for.
constexpr const char* kPadName = "DBP0-EMU";

// The instructions a pad heard, without its display texts.
std::vector<std::uint16_t> withoutTexts(std::vector<std::uint16_t> heard) {
    // Works on the by-value copy, so the list the caller holds keeps its display texts.
    std::erase(heard, Device::kDisplayText);
    return heard;
}

// Drives the whole path from the library's API down to an emulated pad and on to an emulated
// gateway. Tests act on device_ as the cardholder, then wait on what the host's journal, the
// driver's state and the gateway's messages show. The driver works on its own threads, so an
// outcome is polled for with realTimeRunUntil before it is compared.
class Bluepad50DriverTest : public EngineTest {
  protected:
    // The pad hook and the driver maker are in place before startLibrary(), so nothing the library
    // does from its start on can miss them. The configuration follows, because it needs a running
    // library.
    void SetUp() override {
        EngineTest::SetUp();
        // Starts from the installed hooks and replaces one, so that the hooks the base fixture set
        // stay in force.
        auto hooks = StoreServices::hooks();
        hooks.pairedAndConnectedPinPads = [] { return std::vector<std::string>{kPadName}; };
        StoreServices::setHooks(hooks);
        // Keeps a second reference to every driver made, which is how the tests reach a driver the
        // engine owns. Families other than Bluepad50 get null.
        TilloraImpl::setPinPadMaker([this](PinPadFamily family) -> std::shared_ptr<PinPad> {
            if (family != PinPadFamily::Bluepad50) return nullptr;
            auto driver = Bluepad50::make();
            std::lock_guard lock(driversMutex_);
            drivers_.push_back(driver);
            return driver;
        });
        // A fixed version outside 9.x keeps the half-second start-up pause out of the tests that
        // do not ask for it.
        vplatform::DeviceInfo::sharedInstance().setSystemVersion("17.2");
        startLibrary();
        tillora()->setDelegate(host_);
        configureEngine([](TilloraPropertiesImpl& p) {
            std::optional<vplatform::Error> error;
            EXPECT_TRUE(p.setPinpadNameConfigurationError(std::string(kPadName), &error));
            EXPECT_TRUE(p.setTerminalLanguageConfigurationError(std::string("en,eng"), &error));
            EXPECT_TRUE(p.setCountryCodeConfigurationError(std::string("826"), &error));
            EXPECT_TRUE(p.setMerchantNameAddressConfigurationError(std::string("Corner Shop"), &error));
            // Must match the environment of livePad(): a live pad with a test configuration, or
            // the reverse, ends the start-up with 11004.
            p.setLiveMode(true);
        });
        // A new PIN pad asks for a configuration update; this one is up to date.
        enableTerminal();
    }

    // The drivers are closed first and without a delegate call, then the link goes, then the
    // process-wide settings some tests change are put back for the next test. The base fixture is
    // torn down last because everything before it still relies on the library.
    void TearDown() override {
        std::vector<std::shared_ptr<Bluepad50>> drivers;
        {
            // The list is moved out under the lock and the drivers are closed after it is
            // released, so closing cannot deadlock with a thread that is waiting for the mutex.
            std::lock_guard lock(driversMutex_);
            drivers.swap(drivers_);
        }
        for (auto& d : drivers) d->closeWithoutDelegateCall();
        drivers.clear();
        if (link_) link_->disconnect();
        vplatform::DeviceInfo::sharedInstance().resetForTesting();
        TilloraLocalProperties::sharedInstance().setContactlessDevice(false);
        TilloraLocalProperties::sharedInstance().setTippingEnabled(0);
        EngineTest::TearDown();
    }

    // Gives the newest driver, since a table test that connects afresh adds another one for each
    // case. It is null until the engine has asked the maker for a driver.
    std::shared_ptr<Bluepad50> driver() {
        std::lock_guard lock(driversMutex_);
        return drivers_.empty() ? nullptr : drivers_.back();
    }

    // The pad appears as a connected accessory and the engine connects to it.
    void connect() {
        link_ = device_->connectInProcess();
        TilloraLocalProperties::sharedInstance().setPinPadCheckRequired(false);
        std::optional<vplatform::Error> error;
        // A failed ASSERT leaves just this function, so callers wrap the call in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_TRUE(tillora()->connectToPinPadError(host_, &error)) << (error ? error->code : 0);
    }

    // Waits for three separate signs that start-up is over: the host's report, the idle library
    // state and the last text on the pad. Returning after the first would let late start-up
    // instructions and texts fall into the counts a test takes afterwards.
    void startUp() {
        ASSERT_NO_FATAL_FAILURE(connect());
        ASSERT_TRUE(realTimeRunUntil([&] { return seen("pinpadInitialised 1 none"); }))
            << ::testing::PrintToString(entries());
        ASSERT_TRUE(realTimeRunUntil([&] { return TilloraStatus::getState() == TilloraStateIdle; }));
        // The merchant's name is the last thing start-up puts on the pad.
        ASSERT_TRUE(realTimeRunUntil([&] {
            const auto texts = device_->shownTexts();
            return !texts.empty() && texts.back().find("Corner Shop") != std::string::npos;
        })) << ::testing::PrintToString(device_->shownTexts());
    }

    // Returns 0 when the engine accepts the sale, otherwise the code of the refusal. Acceptance
    // says nothing about the outcome, which arrives later in the journal. The amount is in minor
    // units: "1000" is shown to the cardholder as GBP10.00.
    long sale(const std::string& amount) {
        std::optional<vplatform::Error> error;
        tillora()->processSaleTransactionReferenceAmountTypeError(amount, std::string("REF-1"), 0, &error);
        return error ? error->code : 0;
    }

    // The host's journal from the last mark on.
    void mark() { mark_ = host_->journal.size(); }
    // Copies the journal and drops what came before the mark. With a mark of 5 and 7 entries the
    // last two remain. The clamp to the journal's size keeps the erase range valid should the mark
    // lie beyond its end.
    std::vector<std::string> entries() const {
        auto all = host_->journal.entries();
        all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(mark_, all.size())));
        return all;
    }
    // Compares whole lines, so "pinpadInitialised 1 none" does not match a report that carries an
    // error code.
    bool seen(const std::string& line) const {
        const auto all = entries();
        return std::find(all.begin(), all.end(), line) != all.end();
    }

    // Collects the transaction results since the mark by their prefix; rfind with position 0
    // matches at the start of the line and nowhere else. Tests use the size of this list to prove
    // that a sale was reported once.
    std::vector<std::string> results() const {
        std::vector<std::string> out;
        for (const auto& e : entries())
            if (e.rfind("standalone", 0) == 0) out.push_back(e);
        return out;
    }
    bool resultArrived() const { return !results().empty(); }

    // Lists the types of the messages the gateway has received, in its order. Unlike entries() it
    // ignores mark(), so a table test has to call gateway_.clear() before each case it compares.
    std::vector<std::string> gatewayMessages() const {
        std::vector<std::string> out;
        for (const auto& m : gateway_.messages()) out.push_back(m.messageType);
        return out;
    }

    bool updated(int code) const { return seen("processUpdated " + std::to_string(code)); }

    // The states the driver logged, in order.
    static std::vector<std::string> statesLogged(const vplatform::LogCapture& log) {
        std::vector<std::string> out;
        for (const auto& line : log.lines()) {
            // The log spells the prefix in two ways, both 11 characters long, which is why one
            // offset of 11 serves for either. A second space after the colon stays in the result,
            // as in " System Clock Update Complete".
            const auto at = line.find("Set state: ");
            const auto atCapital = line.find("Set State: ");
            const auto found = at != std::string::npos ? at : atCapital;
            if (found != std::string::npos) out.push_back(line.substr(found + 11));
        }
        return out;
    }

    void storeConfigurationFile(const std::string& name, const std::string& text, const std::string& version,
                                std::string_view category = FileCategoryConfiguration) {
        // The file goes in under the PIN pad type the current configuration reports, so the driver
        // finds it for its own pad. The text is encoded here; callers pass it plain.
        auto snapshot = TilloraPropertiesImpl::init();
        std::optional<vplatform::Error> error;
        ASSERT_TRUE(snapshot->setFileFileCategoryDataVersionFilenamePinPadTypeError(
            name, category, vplatform::base64Encode(text), version, name, snapshot->getPinPadType(), &error))
            << (error ? error->code : 0);
    }

    // A case of a table starts anew: the journal read from here, the last case's pad closed and gone.
    void startOver() {
        // The driver is closed before its link is dropped, and without a delegate call, so the old
        // pad's end does not show up as a "disconnected" line in the new case. On the first round
        // there may be neither driver nor link, hence both checks.
        mark();
        if (auto old = driver()) old->closeWithoutDelegateCall();
        if (link_) link_->disconnect();
    }

    // A live pad, as the configuration is live.
    static std::shared_ptr<Device> livePad() {
        auto device = std::make_shared<Device>();
        Device::Identity identity;
        // 1 marks a live pad and 0 a test pad, the two values the failed start-up cases set
        // against the configuration.
        identity.environment = 1;
        device->setIdentity(identity);
        return device;
    }

    // The pad of the next connection. A test that needs a different or a fresh one replaces it, or
    // changes its identity, before calling connect() or startUp().
    std::shared_ptr<Device> device_ = livePad();
    std::shared_ptr<vplatform::accessory::InProcessLink> link_;
    // Lets a sale run on without the cardholder confirming the amount. It is static so that it can
    // be handed to configureEngine directly or called from another configuration lambda.
    static void noAmountConfirmation(TilloraPropertiesImpl& p) {
        std::optional<vplatform::Error> error;
        EXPECT_TRUE(p.setSaleAmountConfirmationRequiredConfigurationError(std::string("0,0,0,0"), &error));
    }

    std::size_t mark_ = 0;
    // Guards drivers_, which the maker appends to while driver() and TearDown() read it.
    std::mutex driversMutex_;
    std::vector<std::shared_ptr<Bluepad50>> drivers_;
};

// Both lists are compared for exact equality, so an added, missing or reordered state or
// instruction fails the test. Anyone who changes the driver's start-up sequence has to change them
// here too.
TEST_F(Bluepad50DriverTest, StartUpReadsTheClockInformationAndKeysThenCompletes) {
    // Has to exist before startUp(), since the states are logged while the pad starts.
    vplatform::LogCapture log;
    ASSERT_NO_FATAL_FAILURE(startUp());
    EXPECT_EQ(statesLogged(log),
              (std::vector<std::string>{
                  "System Clock Check", "System Clock Update", " System Clock Update Complete",
                  "Get File Versions", "Configuration Check", "Configuration File Update Complete",
                  "Language Selection", "Key Status Check", "Key Status Check Complete", "Idle"}));
    EXPECT_EQ(withoutTexts(device_->instructions()),
              (std::vector<std::uint16_t>{Device::kDateTime, Device::kGetInformation, Device::kSetLanguage,
                                          Device::kKeyStatus}));
    // The update states are logged even when the pad's clock is left alone, so the log cannot tell
    // whether it was set; the pad itself is asked.
    EXPECT_FALSE(device_->lastSetClock()) << "the clocks agree";
    const auto all = entries();
    EXPECT_EQ(std::count(all.begin(), all.end(), "connected 1 none"), 1);

    // The pad's identity is kept as the point of interaction.
    const auto poi =
        CEXPointOfInteraction::initWithCoder(*TilloraPropertiesImpl::init()->getPoiInformation());
    EXPECT_EQ(poi.make(), OptionalText("Datecs"));
    EXPECT_EQ(poi.model(), OptionalText("BluePad-50"));
    EXPECT_EQ(poi.serialNumber(), OptionalText("12345"));
    EXPECT_EQ(poi.firmwareVersion(), OptionalText("2.1.7"));
}

TEST_F(Bluepad50DriverTest, APadClockMoreThanAMinuteOffIsSet) {
    // A frozen wall clock on a whole second: the pad and the phone read the same instant.
    auto clock = std::make_shared<vplatform::VirtualClock>(
        std::chrono::system_clock::time_point(std::chrono::seconds(1'797'000'000)));
    // Installed before any case connects, so the phone's side of every comparison reads the frozen
    // time. With a running clock, the time passing between the two readings could turn an offset
    // of 60 into 61 or 59.
    vplatform::ClockScope scope(clock);
    struct Case {
        int offset;
        bool set;
    };
    // The limit is tested on both sides and in both directions: a difference of exactly 60 seconds
    // is tolerated, 61 is corrected, whether the pad is fast or slow.
    for (const Case c : {Case{61, true}, Case{60, false}, Case{-61, true}, Case{-60, false}}) {
        SCOPED_TRACE(c.offset);
        startOver();
        device_ = livePad();
        device_->setClockOffset(std::chrono::seconds(c.offset));
        ASSERT_NO_FATAL_FAILURE(startUp());
        EXPECT_EQ(device_->lastSetClock().has_value(), c.set);
        if (c.set) {
            // The phone's local time, as yymmdd hhmmss packed two digits a byte.
            const std::time_t t = std::chrono::system_clock::to_time_t(clock->systemNow());
            std::tm local{};
            localtime_r(&t, &local);
            // Packs two decimal digits into one byte: 59 becomes 5 shifted left by four, plus 9,
            // which is 0x59. A tm_year of 126 counts from 1900, so the remainder 26 is packed as
            // 0x26; tm_mon starts at zero and needs the added 1.
            const auto bcd = [](int v) { return static_cast<std::uint8_t>((v / 10) << 4 | (v % 10)); };
            // The length 0x0B is the 11 bytes that follow it: tag 9A with its length and three
            // date bytes make 5, the two-byte tag 9F21 with its length and three time bytes make
            // 6.
            EXPECT_EQ(*device_->lastSetClock(),
                      (vplatform::Bytes{0xE0, 0x0B, 0x9A, 0x03, bcd(local.tm_year % 100),
                                        bcd(local.tm_mon + 1), bcd(local.tm_mday), 0x9F, 0x21, 0x03,
                                        bcd(local.tm_hour), bcd(local.tm_min), bcd(local.tm_sec)}));
        }
    }
}

// Each case breaks one step of the start-up and expects its code in a single report, followed by a
// closed pad and an idle library. The cases start from a fresh live pad, so no fault carries over
// to the next one.
TEST_F(Bluepad50DriverTest, AFailedStartUpIsReportedOnceAndClosesThePad) {
    // Returns a closure that holds its own copy of the value, because the table calls it long
    // after this call has ended. Setting the identity replaces all of it, so the other fields fall
    // back to their defaults.
    const auto environment = [](std::uint8_t value) {
        return [value](Device& d) {
            Device::Identity identity;
            identity.environment = value;
            d.setIdentity(identity);
        };
    };
    struct Case {
        const char* name;
        bool liveConfiguration;
        std::function<void(Device&)> arrange;
        long code;
    };
    const std::vector<Case> cases{
        {"a live pad for a test-mode configuration", false, environment(1), 11004},
        {"a test pad for a live configuration", true, environment(0), 11004},
        {"keys not loaded", true, [](Device& d) { d.setKeyStatus(0x00); }, 11006},
        {"the information command fails", true, [](Device& d) { d.setError(Device::kGetInformation, 1); },
         16001},
        {"the language command fails", true, [](Device& d) { d.setError(Device::kSetLanguage, 13); }, 16014},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startOver();
        // The mode is set before the pad connects, because start-up compares the pad's environment
        // with the configuration it finds.
        configureEngine([&](TilloraPropertiesImpl& p) { p.setLiveMode(c.liveConfiguration); });
        enableTerminal();
        device_ = livePad();
        c.arrange(*device_);
        ASSERT_NO_FATAL_FAILURE(connect());
        const std::string failure = "pinpadInitialised 0 " + std::to_string(c.code);
        ASSERT_TRUE(realTimeRunUntil([&] { return seen(failure) && seen("disconnected"); }))
            << ::testing::PrintToString(entries());
        // The report may reach the host before the driver has finished closing. Waiting for the
        // closed link and the idle state gives a second report the time to appear before the count
        // below.
        ASSERT_TRUE(realTimeRunUntil(
            [&] { return !driver()->isConnected() && TilloraStatus::getState() == TilloraStateIdle; }));
        const auto journal = entries();
        // Counts by prefix, so a success or a failure with another code would be counted as well
        // as the expected line.
        EXPECT_EQ(std::count_if(journal.begin(), journal.end(),
                                [](const std::string& e) { return e.rfind("pinpadInitialised", 0) == 0; }),
                  1)
            << ::testing::PrintToString(journal);
    }
}

// A configuration file the store holds but cannot turn into the pad's bytes used to leave the
// library in start-up and could report twice; it ends the start-up once and closes the pad.
TEST_F(Bluepad50DriverTest, AConfigurationFileTheStoreCannotGiveEndsTheStartUpOnce) {
    // Stored before connecting, so the start-up meets the file when it compares versions. Storing
    // succeeds; the failure comes when the driver asks for the contents, and is reported as 11003.
    ASSERT_NO_FATAL_FAILURE(storeConfigurationFile("c3,e1", "9F1A 0826\n", "1.0.0.2"));  // no version line
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_TRUE(realTimeRunUntil([&] { return seen("pinpadInitialised 0 11003") && seen("disconnected"); }))
        << ::testing::PrintToString(entries());
    ASSERT_TRUE(realTimeRunUntil(
        [&] { return TilloraStatus::getState() == TilloraStateIdle && !driver()->isConnected(); }));
    const auto journal = entries();
    EXPECT_EQ(std::count_if(journal.begin(), journal.end(),
                            [](const std::string& e) { return e.rfind("pinpadInitialised", 0) == 0; }),
              1)
        << ::testing::PrintToString(journal);
    EXPECT_TRUE(device_->files().empty()) << "nothing half-written";
    EXPECT_EQ(driver()->state(), Bluepad50StateCloseConnection);
}

// Follows a chip sale through its full path: wait for a card, confirm the amount, authorise, hand
// the issuer's answer to the card, then confirm to the gateway. The log is captured from before
// start-up so that the final search covers everything the run wrote.
TEST_F(Bluepad50DriverTest, AChipSaleGoesOnlineConfirmsAndReportsOneApprovedResult) {
    vplatform::LogCapture log;
    ASSERT_NO_FATAL_FAILURE(startUp());
    ASSERT_EQ(sale("1000"), 0);
    // State Start together with update 8003 means that the pad is waiting for a card. Inserting
    // one earlier would reach the driver in a state that does not expect it.
    ASSERT_TRUE(realTimeRunUntil([&] { return driver()->state() == Bluepad50StateStart && updated(8003); }));
    device_->insertChipCard();
    // The cardholder confirms the amount.
    ASSERT_TRUE(realTimeRunUntil([&] {
        const auto shown = device_->shownTexts();
        return updated(8021) && !shown.empty() && shown.back().find("GBP10.00") != std::string::npos;
    })) << ::testing::PrintToString(device_->shownTexts());
    // On the emulated pad key 1 accepts and key 2 cancels.
    device_->pressKey(1);

    ASSERT_TRUE(realTimeRunUntil([&] { return resultArrived(); })) << ::testing::PrintToString(entries());
    // The result is reported before the driver is back to idle, so waiting here also lets a
    // duplicate result arrive before the results are counted.
    EXPECT_TRUE(realTimeRunUntil([&] { return driver()->state() == Bluepad50StateIdle; }));
    const auto result = host_->lastResult();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->transactionResult(), 0) << log.joined();
    EXPECT_EQ(results().size(), 1u);
    // The order matters: the authorisation goes out first, and the confirmation follows once the
    // card has accepted the answer.
    ASSERT_EQ(gatewayMessages(), (std::vector<std::string>{"Auth", "Conf"}));
    const auto auth = gateway_.messages().front();
    EXPECT_EQ(auth.amount, "1000");
    EXPECT_GT(auth.iccTagCount, 0u);
    // 3030 is the hex form of the two ASCII characters "00".
    EXPECT_EQ(device_->lastResponseCode(), std::optional<std::string>("3030"))
        << "approved online: 8A \"00\"";
    const auto standalone = std::dynamic_pointer_cast<StandaloneTransactionResult>(result);
    ASSERT_TRUE(standalone);
    EXPECT_EQ(standalone->state(), kTransactionStateCommitted);
    EXPECT_EQ(standalone->maskPan(), OptionalText("541333******0011"));
    EXPECT_EQ(TilloraStatus::getState(), TilloraStateIdle);

    // Card data never reaches the log.
    const std::string logged = log.joined();
    // The first six card digits may appear in the masked number of the result and still must not
    // be logged. Hex data is searched for in both letter cases, because find() is case-sensitive.
    for (const char* secret :
         {"541333", "DEADBEEF", "deadbeef", "FFFF9876543210E00001", "ffff9876543210e00001"})
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
}

// Checks what a swipe turns into at the gateway. The track bytes arrive as the hex text "0A0B0C"
// and the serial number bytes as "FFFF01", while the masked track text given to the pad is not
// what is sent as track 2.
TEST_F(Bluepad50DriverTest, ASwipedSaleSendsTheTrackWithItsKeySerialNumberOnly) {
    ASSERT_NO_FATAL_FAILURE(startUp());
    configureEngine([](TilloraPropertiesImpl& p) {
        std::optional<vplatform::Error> error;
        EXPECT_TRUE(p.setSaleAmountConfirmationRequiredConfigurationError(std::string("0,0,0,0"), &error));
    });
    ASSERT_EQ(sale("250"), 0);
    ASSERT_TRUE(realTimeRunUntil([&] { return driver()->state() == Bluepad50StateStart && updated(8003); }));
    device_->swipe({0x0A, 0x0B, 0x0C}, {0xFF, 0xFF, 0x01}, "476173******0010=2512101");
    ASSERT_TRUE(realTimeRunUntil([&] { return resultArrived(); })) << ::testing::PrintToString(entries());
    EXPECT_EQ(host_->lastResult()->transactionResult(), 0);
    ASSERT_EQ(gatewayMessages(), (std::vector<std::string>{"Auth", "Conf"}));
    const auto auth = gateway_.messages().front();
    EXPECT_EQ(auth.track2, "0A0B0C");
    EXPECT_EQ(auth.iccTagCount, 0u);
    // The properties the card gave, leaving out the location and what the gateway layer adds.
    std::vector<std::pair<std::string, std::string>> dukpt;
    // Drops the location and "mpos" properties by prefix, so that the exact comparison below
    // covers what the swipe contributed and fails on any further property.
    for (const auto& p : auth.extendedProperties)
        if (p.first.rfind("location-", 0) != 0 && p.first.rfind("mpos", 0) != 0) dukpt.push_back(p);
    EXPECT_EQ(dukpt, (std::vector<std::pair<std::string, std::string>>{{"dukptproduct", "DT01"},
                                                                       {"dukptksn", "FFFF01"}}));
}

TEST_F(Bluepad50DriverTest, ALinkLostAfterAnOnlineApprovalVoidsItAndReports5059) {
    ASSERT_NO_FATAL_FAILURE(startUp());
    configureEngine([](TilloraPropertiesImpl& p) {
        std::optional<vplatform::Error> error;
        EXPECT_TRUE(p.setSaleAmountConfirmationRequiredConfigurationError(std::string("0,0,0,0"), &error));
    });
    // The issuer's answer never reaches the card: the pad goes away instead.
    device_->setSilent(Device::kContinueTransaction, true);
    // Together the two settings lose the link at the worst moment: the gateway has approved, the
    // driver passes the answer to the pad, and the pad disappears without replying. The approval
    // then has to be undone, hence "Void" after "Auth" instead of "Conf".
    device_->hangUpAfter(Device::kContinueTransaction);
    ASSERT_EQ(sale("1000"), 0);
    ASSERT_TRUE(realTimeRunUntil([&] { return driver()->state() == Bluepad50StateStart && updated(8003); }));
    device_->insertChipCard();
    ASSERT_TRUE(realTimeRunUntil([&] { return resultArrived(); })) << ::testing::PrintToString(entries());
    EXPECT_EQ(gatewayMessages(), (std::vector<std::string>{"Auth", "Void"}));
    ASSERT_EQ(results().size(), 1u);
    EXPECT_NE(results()[0].find("5059"), std::string::npos) << results()[0];
    const auto standalone = std::dynamic_pointer_cast<StandaloneTransactionResult>(host_->lastResult());
    ASSERT_TRUE(standalone);
    // The sale counts as declined, result 2, although the gateway had approved it, because the
    // card never completed it.
    EXPECT_EQ(standalone->transactionResult(), 2);
    EXPECT_EQ(standalone->state(), kTransactionStateVoid);
    EXPECT_TRUE(realTimeRunUntil([&] { return seen("disconnected"); }));
}

// A card-status or keyboard-status error is only asked for in a transaction; it used to be taken for a
// failed start-up, so the host never heard the transaction's result.
TEST_F(Bluepad50DriverTest, AStatusErrorDuringASaleEndsItWithOneResultCarryingTheDeviceError) {
    // One start-up serves both cases, which also shows that the pad can take another sale after
    // the first error.
    ASSERT_NO_FATAL_FAILURE(startUp());
    struct Case {
        const char* name;
        std::uint16_t instruction;
        std::uint8_t deviceError;
        const char* expected;
    };
    // The device error reaches the host inside the sale's result: 1 gives 16001 and 35 gives
    // 16035.
    for (const Case c :
         {Case{"card status", Device::kCardStatus, 1, "standalone no-result [16001]"},
          Case{"keyboard status", Device::kKeyboardStatus, 35, "standalone no-result [16035]"}}) {
        SCOPED_TRACE(c.name);
        mark();
        device_->setError(c.instruction, c.deviceError);
        ASSERT_EQ(sale("1000"), 0);
        ASSERT_TRUE(realTimeRunUntil([&] {
            return resultArrived() && driver()->state() == Bluepad50StateIdle;
        })) << ::testing::PrintToString(entries());
        EXPECT_EQ(results(), (std::vector<std::string>{c.expected}));
        // The same code must not show up as a start-up failure, since the start-up had already
        // succeeded when the error occurred.
        EXPECT_FALSE(seen("pinpadInitialised 0 " + std::to_string(16000 + c.deviceError)));
        EXPECT_TRUE(driver()->isConnected()) << "the pad stays ready for the next sale";
        // Both cases share the pad. Left in place, the card-status error would end the second sale
        // before the keyboard status mattered.
        device_->clearError(c.instruction);
    }
}

// Terminating is possible while a sale waits and just once for that sale; an idle driver and a
// second call both answer false with 19000. The accepted call ends the sale with 5120.
TEST_F(Bluepad50DriverTest, TerminateIsRefusedWhenIdleAndEndsAWaitingSaleOnce) {
    ASSERT_NO_FATAL_FAILURE(startUp());
    std::optional<vplatform::Error> error;
    EXPECT_FALSE(driver()->terminateTransaction(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 19000);

    ASSERT_EQ(sale("1000"), 0);
    ASSERT_TRUE(realTimeRunUntil([&] { return driver()->state() == Bluepad50StateStart && updated(8003); }));
    // Cleared so that the 19000 checked below can come from the second call and not from the
    // refusal while idle.
    error.reset();
    EXPECT_TRUE(driver()->terminateTransaction(&error));
    EXPECT_FALSE(driver()->terminateTransaction(&error)) << "already terminating";
    EXPECT_EQ(error->code, 19000);
    ASSERT_TRUE(realTimeRunUntil([&] { return resultArrived() && driver()->state() == Bluepad50StateIdle; }))
        << ::testing::PrintToString(entries());
    EXPECT_EQ(results(), (std::vector<std::string>{"standalone no-result [5120]"}));
    // The pad reads the abort on its own thread, which may come after the driver has reported.
    EXPECT_TRUE(realTimeRunUntil([&] {
        const auto heard = device_->instructions();
        return std::find(heard.begin(), heard.end(), Device::kAbort) != heard.end();
    })) << "the pad was never told to abort";
    // No card was presented, so there was nothing to authorise and nothing to void.
    EXPECT_TRUE(gatewayMessages().empty());
}

TEST_F(Bluepad50DriverTest, ASaleWhileAnotherRunsIsAnsweredWith5055AndLeavesTheFirstAlone) {
    ASSERT_NO_FATAL_FAILURE(startUp());
    ASSERT_EQ(sale("1000"), 0);
    ASSERT_TRUE(realTimeRunUntil([&] { return driver()->state() == Bluepad50StateStart; }));
    // Goes straight to the driver instead of through the API, so it is the driver's own refusal of
    // an overlapping transaction that is tested.
    driver()->processTransactionReferenceTransactionTypeAmountTypeProperties(500, std::string("REF-2"), 1, 0,
                                                                             TilloraPropertiesImpl::init());
    ASSERT_TRUE(realTimeRunUntil([&] { return resultArrived(); }));
    EXPECT_EQ(results(), (std::vector<std::string>{"standalone no-result [5055]"}));
    // The refused request must not move the state: the first sale is still waiting for its card.
    EXPECT_EQ(driver()->state(), Bluepad50StateStart);
    // The first sale still runs: the cardholder cancels it on the pad.
    device_->pressKey(2);
    // The results are in order of arrival: 5055 for the refused request first, then 5080 for the
    // sale cancelled with key 2.
    ASSERT_TRUE(realTimeRunUntil([&] { return results().size() == 2; }));
    EXPECT_EQ(results()[1], "standalone no-result [5080]");
}

TEST_F(Bluepad50DriverTest, EventsOutOfPlaceForTheStateAreIgnored) {
    ASSERT_NO_FATAL_FAILURE(startUp());
    // The number of instructions heard so far. If the driver reacted to one of the stray events by
    // sending something, the count would grow.
    const auto heardBefore = device_->instructions().size();
    // While idle: a cancel key, a swipe and a response nobody asked for; then a progress report,
    // which the host hears once everything before it has been read.
    device_->pressKey(2);
    // The driver reads the pad's messages in order, so the progress report sent last works as a
    // fence: once its update 8014 is seen, the stray events before it have been dealt with.
    device_->swipe({0x01}, {0x02}, "476173******0010=2512101");
    device_->sendRaw(Device::frame(false, 0x90, 0x00, Device::tlv(0xE3, Device::tlv(0xC1, {0x00}))));
    device_->reportProgress(1);
    ASSERT_TRUE(realTimeRunUntil([&] { return updated(8014); })) << "progress reports pass through";
    EXPECT_EQ(driver()->state(), Bluepad50StateIdle);
    EXPECT_EQ(device_->instructions().size(), heardBefore);

    // The pad is still in step: the next sale starts and waits for its card.
    ASSERT_EQ(sale("1000"), 0);
    ASSERT_TRUE(realTimeRunUntil([&] { return driver()->state() == Bluepad50StateStart && updated(8003); }));
    // A lower bound is enough here, as the exact instructions of a sale are not the subject; new
    // ones show that the driver still talks to the pad.
    EXPECT_TRUE(realTimeRunUntil([&] { return device_->instructions().size() >= heardBefore + 2; }));
    EXPECT_TRUE(results().empty());
}

// The sale stops in the signature state and produces no result until the operator answers through
// the API. The answer carries the operator PIN, so the same PIN has to be configured first.
TEST_F(Bluepad50DriverTest, ASignatureQuestionWaitsForTheOperatorsAnswer) {
    ASSERT_NO_FATAL_FAILURE(startUp());
    configureEngine([](TilloraPropertiesImpl& p) {
        std::optional<vplatform::Error> error;
        EXPECT_TRUE(p.setSaleAmountConfirmationRequiredConfigurationError(std::string("0,0,0,0"), &error));
        EXPECT_TRUE(p.setOperatorPinConfigurationError(std::string("1234"), &error));
    });
    auto card = Device::chipCard();
    card.cvmFlags = 0x04;  // signature
    // Set before the sale, so the inserted card already asks for a signature when the pad reads
    // it.
    device_->setCard(card);
    ASSERT_EQ(sale("1000"), 0);
    ASSERT_TRUE(realTimeRunUntil([&] { return driver()->state() == Bluepad50StateStart && updated(8003); }));
    device_->insertChipCard();
    ASSERT_TRUE(realTimeRunUntil([&] { return seen("verifySignature 101"); }))
        << ::testing::PrintToString(entries());
    EXPECT_EQ(driver()->state(), Bluepad50StateSignatureVerification);
    EXPECT_FALSE(resultArrived());
    std::optional<vplatform::Error> error;
    ASSERT_TRUE(tillora()->signatureVerifiedOperatorPinError(true, std::string("1234"), &error))
        << (error ? error->code : 0);
    ASSERT_TRUE(realTimeRunUntil([&] { return resultArrived(); }));
    EXPECT_EQ(host_->lastResult()->transactionResult(), 0);
    EXPECT_TRUE(updated(8026) && updated(8027));
    EXPECT_EQ(gatewayMessages(), (std::vector<std::string>{"Auth", "Conf"}));
}

// The virtual clock is installed before start-up, so the idle timer is set on it and five minutes
// pass in an instant. One second short of the delay the pad must still be connected; the last
// second closes it.
TEST_F(Bluepad50DriverTest, AnIdlePadClosesAfterFiveMinutesOnTheVirtualClock) {
    auto clock = std::make_shared<vplatform::VirtualClock>();
    vplatform::ClockScope scope(clock);
    ASSERT_NO_FATAL_FAILURE(startUp());
    clock->advance(vplatform::secondsToDuration(Bluepad50::kCloseConnectionDelay - 1));
    EXPECT_TRUE(driver()->isConnected());
    EXPECT_FALSE(seen("disconnected"));
    clock->advance(std::chrono::seconds(1));
    // The timer fires on the virtual clock, but the driver's threads close the link in real time,
    // so the report still has to be waited for.
    ASSERT_TRUE(realTimeRunUntil([&] { return seen("disconnected"); }))
        << ::testing::PrintToString(entries());
    EXPECT_FALSE(driver()->isConnected());
}

// A sale cancelled on the pad provides the result that starts the delay. The clock then stops one
// second short of it and moves on by the last second, so both an early and a late return of the
// text would fail.
TEST_F(Bluepad50DriverTest, TheIdleTextReturnsThirtySecondsAfterAResult) {
    auto clock = std::make_shared<vplatform::VirtualClock>();
    vplatform::ClockScope scope(clock);
    ASSERT_NO_FATAL_FAILURE(startUp());
    ASSERT_EQ(sale("1000"), 0);
    ASSERT_TRUE(realTimeRunUntil([&] { return driver()->state() == Bluepad50StateStart; }));
    device_->pressKey(2);
    ASSERT_TRUE(realTimeRunUntil([&] { return resultArrived() && driver()->state() == Bluepad50StateIdle; }));
    // Counts the texts with the merchant's name instead of looking for one, because start-up has
    // already shown it. The return is proved by the count rising by exactly one.
    const auto idleTexts = [&] {
        const auto texts = device_->shownTexts();
        return std::count_if(texts.begin(), texts.end(),
                             [](const std::string& t) { return t.find("Corner Shop") != std::string::npos; });
    };
    ASSERT_TRUE(realTimeRunUntil([&] { return !device_->shownTexts().empty(); }));
    const auto before = idleTexts();
    clock->advance(vplatform::secondsToDuration(Bluepad50::kIdleTextDelay - 1));
    EXPECT_EQ(idleTexts(), before);
    clock->advance(std::chrono::seconds(1));
    EXPECT_TRUE(realTimeRunUntil([&] { return idleTexts() == before + 1; }));
    // The idle text's delay is much shorter than the one that closes the pad, so the connection
    // must survive it.
    EXPECT_TRUE(driver()->isConnected());
}

// On system versions 9.x the start-up waits half a second after the link comes up; on any other it
// starts at once.
TEST_F(Bluepad50DriverTest, OnSystemNineTheStartUpWaitsHalfASecondAfterTheLinkComesUp) {
    // 9.3 and 9.0 have to pause, while their neighbours 10.0 and 8.4 must not. Each case gets its
    // own clock, so time advanced in one does not count in the next.
    for (const std::string version : {"9.3", "9.0", "10.0", "8.4"}) {
        SCOPED_TRACE(version);
        auto clock = std::make_shared<vplatform::VirtualClock>();
        vplatform::ClockScope scope(clock);
        startOver();
        device_ = livePad();
        // Set before connecting, since the version is what decides whether the start-up waits.
        vplatform::DeviceInfo::sharedInstance().setSystemVersion(version);
        ASSERT_NO_FATAL_FAILURE(connect());
        ASSERT_TRUE(realTimeRunUntil([&] { return driver()->isConnected(); }));
        clock->runUntilIdle();
        // The dot is part of the prefix, so the major version has to be 9 exactly.
        const bool paused = version.rfind("9.", 0) == 0;
        if (paused) {
            EXPECT_FALSE(seen("connected 1 none"));
            EXPECT_TRUE(device_->instructions().empty());
            // After 499 milliseconds the pad must have heard nothing at all; the next millisecond
            // completes the half second and start-up begins.
            clock->advance(std::chrono::milliseconds(499));
            EXPECT_TRUE(device_->instructions().empty());
            clock->advance(std::chrono::milliseconds(1));
        }
        EXPECT_TRUE(realTimeRunUntil([&] { return seen("pinpadInitialised 1 none"); }))
            << ::testing::PrintToString(entries());
    }
}

// A check runs the pad's start-up for its own purpose: it reports through "checkCompleted", closes
// the pad afterwards and leaves the library idle. The host must not be told of an initialised pad
// as well.
TEST_F(Bluepad50DriverTest, AConnectionCheckReportsItsOwnOutcomeOnce) {
    struct Case {
        const char* name;
        std::function<void(Device&)> arrange;
        std::string expected;
    };
    const std::vector<Case> cases{
        {"a pad that answers", [](Device&) {}, "checkCompleted 1 none"},
        // Used to report the failed start-up to nobody and then the check as passed.
        {"a pad whose information command fails", [](Device& d) { d.setError(Device::kGetInformation, 1); },
         "checkCompleted 0 16001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startOver();
        device_ = livePad();
        c.arrange(*device_);
        // Links the pad without calling connect(), which would open an ordinary connection; here
        // the check itself has to make the driver.
        link_ = device_->connectInProcess();
        ASSERT_TRUE(realTimeRunUntil([&] { return TilloraStatus::getState() == TilloraStateIdle; }));
        std::optional<vplatform::Error> error;
        ASSERT_TRUE(tillora()->pinPadCheckError(host_, &error)) << (error ? error->code : 0);
        ASSERT_TRUE(realTimeRunUntil([&] { return seen(c.expected) && !driver()->isConnected(); }))
            << ::testing::PrintToString(entries());
        ASSERT_TRUE(realTimeRunUntil([&] { return TilloraStatus::getState() == TilloraStateIdle; }));
        const auto journal = entries();
        EXPECT_EQ(std::count_if(journal.begin(), journal.end(),
                                [](const std::string& e) { return e.rfind("checkCompleted", 0) == 0; }),
                  1)
            << ::testing::PrintToString(journal);
        EXPECT_FALSE(seen("pinpadInitialised 1 none"));
    }
    // Read from a fresh snapshot, so the version must have been stored. It comes from the first
    // case, as the pad in the second one fails the very command that delivers it.
    EXPECT_EQ(TilloraPropertiesImpl::init()->kernelVersionOnPinPad(), OptionalText("2.1.7"))
        << "the passed check keeps the payment application's version";
}

// A pad that comes back on its own runs its start-up again; a job the host started while it was away
// keeps the library's state through that start-up and after it.
TEST_F(Bluepad50DriverTest, APadComingBackLeavesTheStateOfAJobStartedMeanwhileAlone) {
    // The first start-up leaves a connected driver. After the drop, the pad is linked again
    // without a new connection request, so the driver has to resume by itself.
    ASSERT_NO_FATAL_FAILURE(startUp());
    mark();
    link_->disconnect();
    ASSERT_TRUE(realTimeRunUntil([&] { return seen("disconnected"); }))
        << ::testing::PrintToString(entries());
    // Waits for the drop to be fully handled before setting a state by hand; otherwise the
    // driver's own return to idle could overwrite it.
    ASSERT_TRUE(realTimeRunUntil([&] { return TilloraStatus::getState() == TilloraStateIdle; }));
    TilloraStatus::setState(TilloraStateTmsUpdate);
    // Moves the mark past the disconnection, so the report awaited below belongs to the second
    // start-up.
    mark();
    link_ = device_->connectInProcess();
    ASSERT_TRUE(realTimeRunUntil([&] { return seen("pinpadInitialised 1 none"); }))
        << ::testing::PrintToString(entries());
    EXPECT_EQ(TilloraStatus::getState(), TilloraStateTmsUpdate);
    // Puts back what the test set by hand, so the library is not torn down in the middle of a job
    // that never ran.
    TilloraStatus::setState(TilloraStateIdle);
}

// A pad that winds down after its own job ended leaves the library to the job that followed: a
// terminal management update closes the pad it replaces, and a late thread of the old driver used
// to mark the library idle in the middle of the update, letting a second update or a connection in.
TEST_F(Bluepad50DriverTest, APadWindingDownLeavesTheNextJobsStateAlone) {
    struct Case {
        const char* name;
        std::function<void()> windDown;
    };
    // The two ways a pad can end are covered separately: closed from the library's side, and lost
    // from the pad's side.
    const std::vector<Case> cases{
        {"the library closes the pad", [this] { driver()->closeWithoutDelegateCall(); }},
        {"the pad's link drops", [this] { link_->disconnect(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        startOver();
        device_ = livePad();
        ASSERT_NO_FATAL_FAILURE(startUp());
        // Created after start-up and anew for each case, so the thread exit found below belongs to
        // this driver's end and not to an earlier one.
        vplatform::LogCapture log;
        TilloraStatus::setState(TilloraStateTmsUpdate);
        c.windDown();
        // Checking at once would prove nothing, because the write thread might still be about to
        // change the state. Its exit line shows that it has come to its end.
        ASSERT_TRUE(realTimeRunUntil([&] { return log.contains("Exiting write thread"); })) << log.joined();
        EXPECT_EQ(TilloraStatus::getState(), TilloraStateTmsUpdate);
        // The next case begins with startUp(), which waits for an idle library.
        TilloraStatus::setState(TilloraStateIdle);
    }
}

// Refunds have to be enabled and need the operator PIN, so both are configured along with the
// skipped amount confirmation. Unlike a swiped sale, which sends "Auth" and "Conf", the approved
// refund is committed after a single message.
TEST_F(Bluepad50DriverTest, ASwipedRefundApprovedOnlineIsCommittedWithoutAConfirmation) {
    ASSERT_NO_FATAL_FAILURE(startUp());
    configureEngine([](TilloraPropertiesImpl& p) {
        std::optional<vplatform::Error> error;
        EXPECT_TRUE(p.setStandaloneRefundsSupportedConfigurationError(std::string("Y"), &error));
        EXPECT_TRUE(p.setOperatorPinConfigurationError(std::string("1234"), &error));
        EXPECT_TRUE(p.setRefundAmountConfirmationRequiredConfigurationError(std::string("0,0,0,0"), &error));
    });
    std::optional<vplatform::Error> error;
    ASSERT_TRUE(tillora()->processRefundTransactionReferenceAmountTypeOperatorPinError(
        std::string("700"), std::string("REF-9"), 0, std::string("1234"), &error))
        << (error ? error->code : 0);
    ASSERT_TRUE(realTimeRunUntil([&] { return driver()->state() == Bluepad50StateStart && updated(8003); }));
    device_->swipe({0x0A, 0x0B}, {0x01, 0x02}, "476173******0010=2512101");
    ASSERT_TRUE(realTimeRunUntil([&] { return resultArrived(); })) << ::testing::PrintToString(entries());
    const auto standalone = std::dynamic_pointer_cast<StandaloneTransactionResult>(host_->lastResult());
    ASSERT_TRUE(standalone);
    EXPECT_EQ(standalone->transactionResult(), 0);
    // 1 is the transaction type of a refund.
    EXPECT_EQ(standalone->transactionType(), 1);
    EXPECT_EQ(standalone->state(), kTransactionStateCommitted);
    EXPECT_EQ(gatewayMessages().size(), 1u) << "no confirmation follows a swiped refund";
}

// The gratuity is asked for before the card. A keyed amount is added to the sale, a cancelled or
// timed-out entry lets the sale go on with its original amount, and another device error ends the
// sale.
TEST_F(Bluepad50DriverTest, AGratuityKeyedOnThePadIsAddedAndACancelledOneCountsAsNone) {
    ASSERT_NO_FATAL_FAILURE(startUp());
    configureEngine(noAmountConfirmation);
    // A process-wide setting that outlives the test's configuration; TearDown() sets it back to 0.
    TilloraLocalProperties::sharedInstance().setTippingEnabled(1);
    struct Case {
        const char* name;
        std::function<void(Device&)> arrange;
        std::string authorised;  // the amount sent for authorisation; empty: the sale ends before
        std::string result;
    };
    // Keying in 150 on a sale of 1000 authorises 1150. Device errors 18 and 9 count as no gratuity
    // and leave 1000, whereas error 1 gives 16001 and nothing is sent to the gateway.
    const std::vector<Case> cases{
        {"keyed in", [](Device& d) { d.setEnteredNumber(150); }, "1150", "standalone 0"},
        {"cancelled on the pad", [](Device& d) { d.setError(Device::kRetrieveNumber, 18); }, "1000",
         "standalone 0"},
        {"timed out on the pad", [](Device& d) { d.setError(Device::kRetrieveNumber, 9); }, "1000",
         "standalone 0"},
        {"a pad error", [](Device& d) { d.setError(Device::kRetrieveNumber, 1); }, "",
         "standalone no-result [16001]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mark();
        gateway_.clear();
        // Removes the previous case's error before arranging this one, as all cases use the same
        // pad.
        device_->clearError(Device::kRetrieveNumber);
        c.arrange(*device_);
        ASSERT_EQ(sale("1000"), 0);
        ASSERT_TRUE(realTimeRunUntil(
            [&] { return driver()->state() == Bluepad50StateStartGratuity && seen("processUpdated 8030"); }));
        // Accepts the offer of a gratuity; the entry that follows behaves as the case arranged it.
        device_->pressKey(1);
        if (!c.authorised.empty()) {
            ASSERT_TRUE(realTimeRunUntil([&] {
                return driver()->state() == Bluepad50StateStart && seen("processUpdated 8031");
            })) << ::testing::PrintToString(entries());
            device_->swipe({0x0A}, {0x01}, "476173******0010=2512101");
            // With tipping on the pad the cardholder always sees the total.
            ASSERT_TRUE(
                realTimeRunUntil([&] { return driver()->state() == Bluepad50StateAmountConfirmation; }));
            device_->pressKey(1);
        }
        ASSERT_TRUE(realTimeRunUntil([&] {
            return resultArrived() && driver()->state() == Bluepad50StateIdle;
        })) << ::testing::PrintToString(entries());
        EXPECT_EQ(results().size(), 1u);
        // Compares by prefix, so the expected "standalone 0" also fits a line that goes on with
        // further details.
        EXPECT_EQ(results().front().rfind(c.result, 0), 0u) << results().front();
        const auto messages = gateway_.messages();
        if (c.authorised.empty()) {
            EXPECT_TRUE(messages.empty());
        } else {
            ASSERT_FALSE(messages.empty());
            EXPECT_EQ(messages.front().amount, c.authorised);
        }
    }
}

// Contactless data is not loaded at start-up but when the first sale needs it, and is then kept on
// the pad. The test runs one sale without the stored file and two with it, then counts the loads.
TEST_F(Bluepad50DriverTest, AContactlessSaleLoadsTheConfigurationOfItsTypeOnce) {
    constexpr const char* kContactless = "- E7\n9F06 A0000000041010\nDF8123 000000010000\n";
    TilloraLocalProperties::sharedInstance().setContactlessDevice(true);
    configureEngine([](TilloraPropertiesImpl& p) {
        std::optional<vplatform::Error> error;
        EXPECT_TRUE(p.setCardDataInputCapabilityConfigurationError(std::string("1,1,1,0"), &error));
    });
    enableTerminal();
    Device::Identity identity;
    identity.environment = 1;
    identity.contactless = true;
    identity.fileVersions = {{"d3", {1, 0, 0, 0}}};
    // Changes the existing pad before it connects, since the driver learns of the contactless
    // reader and the file versions during start-up.
    device_->setIdentity(identity);
    ASSERT_NO_FATAL_FAILURE(startUp());

    // Without the configuration in the store the sale cannot start.
    ASSERT_EQ(sale("1000"), 0);
    ASSERT_TRUE(realTimeRunUntil([&] { return resultArrived() && driver()->state() == Bluepad50StateIdle; }))
        << ::testing::PrintToString(entries());
    // The sale was accepted by the API, so the missing configuration comes back as a result and
    // not as a refusal.
    EXPECT_EQ(results(), (std::vector<std::string>{"standalone no-result [5055]"}));

    ASSERT_NO_FATAL_FAILURE(
        storeConfigurationFile("d3,e7", kContactless, "1.0.0.0", FileCategoryContactlessConfiguration));
    // The second round shows that the configuration loaded in the first is used again.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        mark();
        gateway_.clear();
        ASSERT_EQ(sale("1000"), 0);
        ASSERT_TRUE(realTimeRunUntil([&] {
            return driver()->state() == Bluepad50StateStart && seen("processUpdated 8003");
        })) << ::testing::PrintToString(entries());
        device_->pressKey(1);  // the cardholder taps
        ASSERT_TRUE(realTimeRunUntil([&] {
            return resultArrived() && driver()->state() == Bluepad50StateIdle;
        })) << ::testing::PrintToString(entries());
        EXPECT_EQ(host_->lastResult()->transactionResult(), 0);
        EXPECT_EQ(gatewayMessages(), (std::vector<std::string>{"Auth", "Conf"}));
    }
    const auto heard = device_->instructions();
    // The counts cover the pad's whole life, including the sale that could not start, so that one
    // must have sent neither instruction.
    EXPECT_EQ(std::count(heard.begin(), heard.end(), Device::kSelectFile), 1) << "one load for two sales";
    EXPECT_EQ(std::count(heard.begin(), heard.end(), Device::kStartContactless), 2);
    const auto files = device_->files();
    // The file text names E7 in its first line, and the pad holds the contents under 0xE7.
    ASSERT_EQ(files.count(0xE7), 1u);
    EXPECT_FALSE(files.at(0xE7).empty());
}

// Two parties can turn a chip sale down. The gateway answers first, then the card gives its final
// word on that answer, and the messages that follow tell the gateway how it ended.
TEST_F(Bluepad50DriverTest, TheGatewaysAnswerAndTheCardsLastWordDecideAChipSale) {
    ASSERT_NO_FATAL_FAILURE(startUp());
    configureEngine(noAmountConfirmation);
    sim::VureDuduAnswer declined;
    declined.localResult = "1";
    // The payment provider is offline: no answer, and the card may decide.
    sim::VureDuduAnswer providerOffline;
    // The same local result as a decline; it is the provider error beside it that makes the driver
    // treat the answer as missing and let the card decide.
    providerOffline.localResult = "1";
    providerOffline.paymentProviderError = "host_connection_timeout";
    struct Case {
        const char* name;
        std::optional<sim::VureDuduAnswer> answer;  // to the authorisation; the notifications approve
        bool cardApprovesAfterOnline;
        std::string issuerCode;  // 8A the card was given, hex; empty: none
        std::vector<std::string> messages;
        std::int32_t result;
        std::int32_t state;
    };
    // An approval the card rejects is voided. A decline needs no second message, as nothing was
    // approved. With no issuer code at all the card approves alone, and the gateway learns of it
    // through "Offline". The codes are ASCII in hex: 3030 is "00" and 3531 is "51".
    const std::vector<Case> cases{
        {"the card declines what the gateway approved",
         std::nullopt,
         false,
         "3030",
         {"Auth", "Void"},
         2,
         kTransactionStateVoid},
        {"the gateway declines", declined, true, "3531", {"Auth"}, 2, kTransactionStateUncommitted},
        {"the provider is offline: the card approves offline and the gateway is told",
         providerOffline,
         true,
         "",
         {"Auth", "Offline"},
         0,
         kTransactionStateCommitted},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mark();
        gateway_.clear();
        // Without a pushed answer the gateway approves, which is what the first case relies on.
        if (c.answer) gateway_.pushAnswer(*c.answer);
        auto card = Device::chipCard();
        card.approvesAfterOnline = c.cardApprovesAfterOnline;
        // True in every case, so the declined one also shows that a card willing to approve
        // offline is not given the chance once the issuer has said no.
        card.approvesOffline = true;
        device_->setCard(card);
        ASSERT_EQ(sale("1000"), 0);
        ASSERT_TRUE(realTimeRunUntil(
            [&] { return driver()->state() == Bluepad50StateStart && seen("processUpdated 8003"); }));
        device_->insertChipCard();
        ASSERT_TRUE(realTimeRunUntil([&] {
            return resultArrived() && driver()->state() == Bluepad50StateIdle;
        })) << ::testing::PrintToString(entries());
        // Takes the card out so that the next case can insert its own.
        device_->removeCard();
        EXPECT_EQ(results().size(), 1u);
        EXPECT_EQ(gatewayMessages(), c.messages);
        EXPECT_EQ(device_->lastResponseCode().value_or(""), c.issuerCode);
        const auto standalone = std::dynamic_pointer_cast<StandaloneTransactionResult>(host_->lastResult());
        ASSERT_TRUE(standalone);
        EXPECT_EQ(standalone->transactionResult(), c.result);
        EXPECT_EQ(standalone->state(), c.state);
    }
}

// A referral pauses the sale until the operator has spoken to the issuer. Either answer finishes
// it, and either one is sent on as a notification in place of the usual "Conf".
TEST_F(Bluepad50DriverTest, AVoiceReferralAsksTheOperatorAndTellsTheGatewayTheOutcome) {
    ASSERT_NO_FATAL_FAILURE(startUp());
    configureEngine([](TilloraPropertiesImpl& p) {
        noAmountConfirmation(p);
        std::optional<vplatform::Error> error;
        EXPECT_TRUE(p.setOperatorPinConfigurationError(std::string("1234"), &error));
    });
    struct Case {
        const char* name;
        bool approve;
        std::int32_t result;
    };
    for (const Case c : {Case{"approved by phone", true, 0}, Case{"refused by phone", false, 2}}) {
        SCOPED_TRACE(c.name);
        mark();
        gateway_.clear();
        sim::VureDuduAnswer referral;
        // Local result "2" asks for a referral, where "1" declines; the telephone number is passed
        // through to the host's question.
        referral.localResult = "2";
        referral.referralTelephoneNumber = "08001234567";
        referral.issueReference = true;
        gateway_.pushAnswer(referral);
        ASSERT_EQ(sale("1000"), 0);
        ASSERT_TRUE(realTimeRunUntil(
            [&] { return driver()->state() == Bluepad50StateStart && seen("processUpdated 8003"); }));
        device_->swipe({0x0A}, {0x01}, "476173******0010=2512101");
        ASSERT_TRUE(realTimeRunUntil([&] { return seen("voiceReferral 1 08001234567 1"); }))
            << ::testing::PrintToString(entries());
        EXPECT_FALSE(resultArrived());
        std::optional<vplatform::Error> error;
        // The authorisation code is passed in both cases, but it is expected back in the result
        // just for the approved one.
        ASSERT_TRUE(tillora()->voiceReferralAuthCodeOperatorPinError(c.approve, std::string("123456"),
                                                                     std::string("1234"), &error))
            << (error ? error->code : 0);
        ASSERT_TRUE(realTimeRunUntil([&] {
            return resultArrived() && driver()->state() == Bluepad50StateIdle;
        })) << ::testing::PrintToString(entries());
        EXPECT_EQ(host_->lastResult()->transactionResult(), c.result);
        const auto messages = gatewayMessages();
        ASSERT_EQ(messages.size(), 2u);
        EXPECT_EQ(messages[0], "Auth");
        EXPECT_EQ(messages[1], "VoiceReferralNotification") << "the referral's outcome goes to the gateway";
        EXPECT_TRUE(seen("processUpdated 8028") && seen("processUpdated 8029"));
        if (c.approve) {
            const auto standalone =
                std::dynamic_pointer_cast<StandaloneTransactionResult>(host_->lastResult());
            EXPECT_EQ(standalone->authCode(), OptionalText("123456"));
        }
    }
}

}  // namespace
}  // namespace vendamo::testing
