// The VureDudu driver's records, start-up, PIN-pad connection and refusals, on the real library with
// the maker-server, terminal-management and VureDudu emulators and a real SQLCipher store.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "facade/tests/vuredudu_test_support.h"
#include "platform/accessory/external_accessory.h"
#include "sim/bluepad50/bluepad50_device.h"
#include "sim/devices/tcp_device_server.h"
#include "sim/posmate/posmate_device.h"
#include "tillora/pinpad-drivers/bluepad50.h"
#include "tillora/pinpad-drivers/posmate21x.h"
#include "tillora/pinpad/orvik_pin_pad.h"
#include "tillora/pinpad/pin_pad_check_settings.h"
#include "tillora/pinpad/standalone_transaction_result.h"
#include "tillora/settings/tillora_properties.h"
#include "tillora/settings/tillora_properties_impl.h"

namespace vendamo::testing {
namespace {

using vplatform::Error;
using vplatform::Value;

std::shared_ptr<StandaloneTransactionResult> vureDuduCardResult(
    std::int32_t outcome, OptionalText authCode, OptionalText maskPan, OptionalText online,
    std::uint64_t scheme, OptionalText reference = std::string("VDREF-1"),
    OptionalText stored = std::nullopt) {
    auto result = std::make_shared<StandaloneTransactionResult>(
        outcome, 1, std::move(authCode), 0, std::move(reference), std::move(maskPan), std::string("1000"),
        std::move(online), std::string("2026-12-14 10:00:00"), std::nullopt, nullptr, nullptr, std::nullopt,
        nullptr);
    result->setCardSchemeId(scheme);
    result->setStoredReference(std::move(stored));
    return result;
}

Value vureDuduParsed(const Value& text) {
    return text.is_string() ? Value::parse(text.get<std::string>()) : Value();
}

// ---- Records ----------------------------------------------------------------------------------------

TEST(VureDuduRecords, SchemesResultsAndProcessUpdatesHaveTheirNames) {
    const std::vector<std::pair<std::uint64_t, std::string>> schemes{
        {0, "UNKNOWN"}, {1, "VISA"},   {2, "MASTERCARD"}, {3, "MAESTRO"}, {4, "AMEX"},
        {5, "JCB"},     {6, "DINERS"}, {7, "DISCOVER"},   {8, "UNKNOWN"}};
    for (const auto& [id, name] : schemes) {
        SCOPED_TRACE(id);
        EXPECT_EQ(VureDuduDriver::cardSchemeName(id), name);
    }
    const std::vector<std::tuple<std::int32_t, std::string, std::string>> results{{0, "APPROVED", "Approved"},
                                                                                  {2, "DECLINED", "Declined"},
                                                                                  {1, "UNKNOWN", "UNKNOWN"},
                                                                                  {-1, "UNKNOWN", "UNKNOWN"}};
    for (const auto& [code, card, linked] : results) {
        SCOPED_TRACE(code);
        EXPECT_EQ(VureDuduDriver::resultText(code), card);
        EXPECT_EQ(VureDuduDriver::linkedRefundResultText(code), linked);
    }
    const std::vector<std::pair<std::int64_t, std::string>> updates{
        {8001, "StartingTransaction"},
        {8026, "SignatureVerificationStarted"},
        {8037, "PartialApprovalConfirmationCompleted"},
        {8038, "8038"},
        {8039, "ProcessGetCardDetailsStarted"},
        {8042, "ProcessUpdateDeferredAuthorizationCompleted"},
        {8000, "8000"},
        {8043, "8043"},
        {9000, "9000"}};
    for (const auto& [code, name] : updates) {
        SCOPED_TRACE(code);
        EXPECT_EQ(VureDuduDriver::processUpdateName(code), name);
    }
}

TEST(VureDuduRecords, ErrorFormsCarryEveryCode) {
    EXPECT_EQ(VureDuduDriver::errorForm({Error("Tillora", 5002)}), (Value{{"error", "5002"}}));
    EXPECT_EQ(VureDuduDriver::errorForm({Error("Tillora", 5002), Error("Tillora", 5005)}),
              (Value{{"error", "5002,5005"}}));
    EXPECT_EQ(VureDuduDriver::numberedErrorForm({Error("Tillora", 5001), Error("Tillora", 5002)}),
              (Value{{"ERROR0", "5001"}, {"ERROR1", "5002"}}));
}

TEST(VureDuduRecords, CardResultsAndStoredRecordsDifferWhereTheyShould) {
    struct Case {
        const char* name;
        std::shared_ptr<StandaloneTransactionResult> result;
        bool sale;
        Value app;     // keys the app's result must hold
        Value stored;  // keys the stored record must hold
        Value card;
    } cases[] = {
        {"approved Visa sale",
         vureDuduCardResult(0, std::string("A12345"), std::string("476173******0010"), std::string("10.00"),
                            1),
         true,
         {{"Transtype", "Sale"},
          {"status", "APPROVED"},
          {"Voided", "NOTVoided"},
          {"Refunded", "NOTRefunded"},
          {"Module", "M-10"},
          {"AuthCode", "A12345"},
          {"AuthorizedAmount", "10.00"},
          {"Reference", "VDREF-1"}},
         {{"status", "settled"}, {"result", "APPROVED"}, {"Transtype", "Sale"}},
         {{"First6", "476173"}, {"Last4", "0010"}, {"Type", "VISA"}, {"ExpDate", ""}, {"Name", ""}}},
        {"declined refund",
         vureDuduCardResult(2, std::string("B1"), std::string("541333******0011"), std::string("5.00"), 2),
         false,
         {{"Transtype", "Refund"}, {"Refunded", "Refunded"}, {"status", "DECLINED"}},
         {{"status", "settled"}, {"result", "DECLINED"}, {"message", "DECLINED"}},
         {{"First6", "541333"}, {"Last4", "0011"}, {"Type", "MASTERCARD"}, {"ExpDate", ""}, {"Name", ""}}},
        // An approval that names no amount approved the whole amount; a decline approved nothing.
        {"approved: no auth code, no online amount, short number, unknown scheme",
         vureDuduCardResult(0, std::nullopt, std::string("12345"), std::nullopt, 8),
         true,
         {{"AuthCode", "NULL"}, {"AuthorizedAmount", "1000"}},
         {{"AuthCode", "NULL"}, {"AuthorizedAmount", "1000"}},
         {{"First6", "12345"}, {"Last4", "2345"}, {"Type", "UNKNOWN"}, {"ExpDate", ""}, {"Name", ""}}},
        {"declined: no online amount",
         vureDuduCardResult(2, std::nullopt, std::string("476173******0010"), std::nullopt, 1),
         true,
         {{"AuthorizedAmount", "0.00"}, {"status", "DECLINED"}},
         {{"AuthorizedAmount", "0.00"}},
         {{"First6", "476173"}, {"Last4", "0010"}, {"Type", "VISA"}, {"ExpDate", ""}, {"Name", ""}}},
        // Approved offline and stored for the gateway: the stored request names it, for the app and the
        // maker's server alike.
        {"approved offline, stored for the gateway",
         vureDuduCardResult(0, std::string("04173"), std::string("476173******0010"), std::nullopt, 1,
                            std::nullopt, std::string("OFFLINE-3-20261214100000")),
         true,
         {{"AuthorizedAmount", "1000"}, {"Reference", "OFFLINE-3-20261214100000"}, {"AuthCode", "04173"}},
         {{"AuthorizedAmount", "1000"}, {"Reference", "OFFLINE-3-20261214100000"}},
         {{"First6", "476173"}, {"Last4", "0010"}, {"Type", "VISA"}, {"ExpDate", ""}, {"Name", ""}}},
        // The gateway's reference wins over a stored request's (a confirmation left stored).
        {"approved online, its confirmation stored",
         vureDuduCardResult(0, std::string("A1"), std::string("476173******0010"), std::string("1000"), 1,
                            std::string("VDREF-2"), std::string("OFFLINE-4-20261214100000")),
         true,
         {{"Reference", "VDREF-2"}},
         {{"Reference", "VDREF-2"}},
         {{"First6", "476173"}, {"Last4", "0010"}, {"Type", "VISA"}, {"ExpDate", ""}, {"Name", ""}}},
        {"approved offline, an empty gateway reference",
         vureDuduCardResult(0, std::string("A1"), std::string("476173******0010"), std::nullopt, 1,
                            std::string(""), std::string("OFFLINE-5-20261214100000")),
         true,
         {{"Reference", "OFFLINE-5-20261214100000"}},
         {{"Reference", "OFFLINE-5-20261214100000"}},
         {{"First6", "476173"}, {"Last4", "0010"}, {"Type", "VISA"}, {"ExpDate", ""}, {"Name", ""}}},
        {"no reference at all",
         vureDuduCardResult(0, std::string("A1"), std::string("476173******0010"), std::nullopt, 1,
                            std::nullopt),
         true,
         {{"Reference", ""}},
         {{"Reference", ""}},
         {{"First6", "476173"}, {"Last4", "0010"}, {"Type", "VISA"}, {"ExpDate", ""}, {"Name", ""}}},
        // A driver that names no scheme (the PosMate's): the card's first six digits name it.
        {"sale without a scheme, Visa number",
         vureDuduCardResult(0, std::string("A1"), std::string("476173******0010"), std::string("1.00"), 0),
         true,
         {{"status", "APPROVED"}},
         {{"result", "APPROVED"}},
         {{"First6", "476173"}, {"Last4", "0010"}, {"Type", "VISA"}, {"ExpDate", ""}, {"Name", ""}}},
        {"refund without a scheme, MasterCard number",
         vureDuduCardResult(0, std::string("A1"), std::string("541333******0011"), std::string("1.00"), 0),
         false,
         {{"Transtype", "Refund"}},
         {{"Transtype", "Refund"}},
         {{"First6", "541333"}, {"Last4", "0011"}, {"Type", "MASTERCARD"}, {"ExpDate", ""}, {"Name", ""}}},
        {"sale without a scheme, number of no scheme",
         vureDuduCardResult(0, std::string("A1"), std::string("999999******0011"), std::string("1.00"), 0),
         true,
         {{"status", "APPROVED"}},
         {{"result", "APPROVED"}},
         {{"First6", "999999"}, {"Last4", "0011"}, {"Type", "UNKNOWN"}, {"ExpDate", ""}, {"Name", ""}}},
        // A scheme the library named stays, even one without a name here.
        {"named scheme over the number",
         vureDuduCardResult(0, std::string("A1"), std::string("476173******0010"), std::string("1.00"), 2),
         true,
         {{"status", "APPROVED"}},
         {{"result", "APPROVED"}},
         {{"First6", "476173"}, {"Last4", "0010"}, {"Type", "MASTERCARD"}, {"ExpDate", ""}, {"Name", ""}}},
        {"unnamed scheme over the number",
         vureDuduCardResult(0, std::string("A1"), std::string("476173******0010"), std::string("1.00"), 8),
         true,
         {{"status", "APPROVED"}},
         {{"result", "APPROVED"}},
         {{"First6", "476173"}, {"Last4", "0010"}, {"Type", "UNKNOWN"}, {"ExpDate", ""}, {"Name", ""}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto records = VureDuduDriver::cardRecords(*c.result, c.sale, "2026-12-14 11:00:00");
        for (const auto& [key, value] : c.app.items())
            EXPECT_EQ(records.result.value(key, Value()), value) << key;
        for (const auto& [key, value] : c.stored.items())
            EXPECT_EQ(records.record.value(key, Value()), value) << key;
        EXPECT_EQ(vureDuduParsed(records.result["Cardinfo"]), c.card);
        EXPECT_EQ(records.record["cardinfo"], records.result["Cardinfo"]);
        EXPECT_FALSE(records.result.contains("result")) << "the app's result has status, not result";
        EXPECT_FALSE(records.record.contains("Cardinfo"));
        EXPECT_EQ(records.record.contains("message"), records.record["result"] == "DECLINED");
    }
}

TEST(VureDuduRecords, OnlyAnApprovedLinkedRefundReadsAsVoided) {
    const auto approved = vureDuduCardResult(0, std::nullopt, std::nullopt, std::nullopt, 1);
    const auto declined = vureDuduCardResult(2, std::nullopt, std::nullopt, std::nullopt, 1);
    const auto ok = VureDuduDriver::voidRecords(*approved, "{\"First6\":\"476173\"}", "d");
    EXPECT_EQ(ok.result["Voided"], "Voided");
    EXPECT_EQ(ok.result["status"], "Approved");
    EXPECT_EQ(ok.result["Transtype"], "Void");
    EXPECT_EQ(ok.result["AuthCode"], "VDREF-1");
    EXPECT_EQ(ok.record["Transtype"], "Sale");
    EXPECT_EQ(ok.record["result"], "Approved");
    const auto refused = VureDuduDriver::voidRecords(*declined, "{}", "d");
    EXPECT_EQ(refused.result["Voided"], "NOTVoided");
    EXPECT_EQ(refused.result["status"], "Declined");
}

// ---- Start-up ---------------------------------------------------------------------------------------

using VureDuduDriverTest = VureDuduFixture;

TEST_F(VureDuduDriverTest, StartUpAppliesTheTestKeysAndLogsOnlyWhichKeysCame) {
    Global::sharedGlobal().setLogMode(true);
    auto app = std::make_shared<VureDuduApp>();
    const auto facade = startFacade(app);
    ASSERT_EQ(app->lines(), std::vector<std::string>{"initialisCompleted YES nil"});
    ASSERT_TRUE(driver());
    EXPECT_TRUE(Global::sharedGlobal().initialized());
    const auto properties = TilloraProperties::init();
    EXPECT_FALSE(properties->liveMode());
    EXPECT_EQ(properties->testVureDuduTerminalId(), kVureDuduTerminalId);
    EXPECT_EQ(properties->testTransactionKey(), kVureDuduTransactionKey);
    EXPECT_FALSE(properties->liveVureDuduTerminalId());
    EXPECT_TRUE(std::filesystem::exists(SQLiteHelper::getDatabasePath(DatabaseNameEncrypted)));

    EXPECT_TRUE(log.contains("LIBRARY:sandbox ?"));
    bool keysListed = false;
    for (const auto& line : log.lines())
        if (line.find("configuration keys:") != std::string::npos &&
            line.find("passkey2") != std::string::npos)
            keysListed = true;
    EXPECT_TRUE(keysListed) << log.joined();
    for (const char* secret : {kVureDuduTerminalId, kVureDuduTransactionKey, "gateway-login", "4718"})
        EXPECT_FALSE(log.contains(secret)) << secret;
}

TEST_F(VureDuduDriverTest, AStoreUnderAnotherPasswordIsReportedOnceAndKeptWithItsData) {
    VureDuduDriverSettings other;
    other.databasePassword = "another pass";
    VureDuduDriverSettings::set(other);
    auto first = std::make_shared<VureDuduApp>();
    startFacade(first);
    ASSERT_TRUE(first->has("initialisCompleted YES nil")) << ::testing::PrintToString(first->lines());
    // The process ends; the next one opens the store with the default password.
    endTheProcess();
    VureDuduDriverSettings::resetForTesting();
    const auto store = SQLiteHelper::getDatabasePath(DatabaseNameEncrypted);
    ASSERT_TRUE(std::filesystem::exists(store));

    auto second = std::make_shared<VureDuduApp>();
    startFacade(second);
    EXPECT_EQ(second->lines(), (std::vector<std::string>{"initialisCompleted NO (Tillora, 9002)"}));
    EXPECT_FALSE(Tillora::isInitialised());
    EXPECT_FALSE(Global::sharedGlobal().initialized());
    EXPECT_TRUE(std::filesystem::exists(store)) << "the store and its offline transactions stay";
    // The store still opens with its own password, and holds what the first run saved.
    Tillora::setPassword(std::string("another pass"));
    ASSERT_TRUE(vureDuduWithin([] { return Tillora::isInitialised(); }));
    EXPECT_EQ(TilloraProperties::init()->testVureDuduTerminalId(), kVureDuduTerminalId);
    EXPECT_EQ(second->count("initialisCompleted"), 1u) << "reported once";
}

// ---- PIN pads ---------------------------------------------------------------------------------------

// The update schedule: the terminal enabled, and a configuration update due or not.
void vureDuduSchedule(bool updateDue) {
    auto schedule = TmsUpdateProperty::init();
    const auto now = TmsUpdateProperty::now();
    schedule.setTerminalState(true);
    schedule.setMinimumMinutesBetweenStatusChecks(60);
    schedule.setMaximumDaysBetweenConfigUpdates(30);
    schedule.setLastSuccessfulStatusUpdateTime(now);
    schedule.setLastAttemptedStatusUpdateTime(now);
    schedule.setLastSuccessfulConfigUpdateTime(now);
    schedule.setLastVersionConfigUpdatePerformed(TilloraPropertiesImpl::softwareVersion());
    schedule.setConfigUpdateRequired(updateDue);
    schedule.setRequireFullConfigUpdate(updateDue);
    std::optional<Error> error;
    ASSERT_TRUE(schedule.save(&error)) << (error ? error->code : 0);
}

TEST_F(VureDuduDriverTest, ConnectionStartsWithTheCheckTheUpdateOrTheConnectionAsTheLibraryAsks) {
    auto app = std::make_shared<VureDuduApp>();
    const auto facade = startFacade(app);
    link = pad->connectInProcess();
    std::optional<Error> error;
    facade->selectPinPadConfigurationError(kVureDuduPadName, &error);
    ASSERT_FALSE(error) << error->description();
    struct Row {
        const char* name;
        bool checkRequired;
        bool updateDue;
        std::vector<std::string> messages;
        bool updates;
    } rows[] = {
        // A new pad's name reaches the library's engine with the update that a new name asks for.
        {"both: the check first, the update after it", true, true, {"Checking Device"}, true},
        {"check required", true, false, {"Checking Device"}, false},
        {"update required", false, true, {"Updating Device"}, true},
        {"neither", false, false, {}, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        if (Tillora::isInitialised()) {
            if (auto open = Tillora::sharedInstance()->tilloraImpl()->pinpad())
                open->closeWithoutDelegateCall();
        }
        ASSERT_TRUE(vureDuduWithin([] { return TilloraStatus::getState() == TilloraStateIdle; }));
        ASSERT_NO_FATAL_FAILURE(vureDuduSchedule(row.updateDue));
        TilloraLocalProperties::sharedInstance().setPinPadCheckRequired(row.checkRequired);
        const auto before = app->lines().size();
        const auto tmsBefore = tms.requests().size();
        error.reset();
        driver()->connectPinPad(&error);
        ASSERT_FALSE(error) << error->description();
        ASSERT_TRUE(vureDuduWithin([&] {
            return app->lines().size() > before && app->count("deviceconnectionComplete") > 0 &&
                   app->lines().back().rfind("deviceconnectionComplete", 0) == 0;
        })) << ::testing::PrintToString(app->lines());
        const auto lines = app->lines();
        std::vector<std::string> messages;
        for (auto i = before; i < lines.size(); ++i)
            if (lines[i].rfind("message ", 0) == 0) messages.push_back(lines[i].substr(8));
        EXPECT_EQ(messages, row.messages);
        EXPECT_EQ(lines.back(), "deviceconnectionComplete nil");
        EXPECT_EQ(tms.requests().size() > tmsBefore, row.updates);
        EXPECT_FALSE(TilloraLocalProperties::sharedInstance().pinPadCheckRequired());
    }
}

// An update the library refuses (here: no PIN pad chosen yet, 1011) would leave a connection waiting
// for ever: the app's call is refused with it, and an update started from a library callback reports
// it as the connection's outcome.
TEST_F(VureDuduDriverTest, AnUpdateTheLibraryRefusesEndsTheConnectionInsteadOfLeavingItWaiting) {
    auto app = std::make_shared<VureDuduApp>();
    const auto facade = startFacade(app);
    ASSERT_NO_FATAL_FAILURE(vureDuduSchedule(true));
    TilloraLocalProperties::sharedInstance().setPinPadCheckRequired(false);
    std::optional<Error> error;
    driver()->connectPinPad(&error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 1011);
    EXPECT_TRUE(app->has("message Updating Device"));
    EXPECT_EQ(app->count("deviceconnectionComplete"), 0u) << "a refusal in the out-parameter, no report";

    driver()->TMSupdate();
    ASSERT_TRUE(vureDuduWithin([&] { return app->count("deviceconnectionComplete") == 1; }));
    EXPECT_EQ(app->lines().back(), "deviceconnectionComplete (Tillora, 1011)");
    EXPECT_TRUE(tms.requests().empty());
}

// An app that keeps the error of the last connection report (it comes on the main queue or the library's
// thread), to read its description whole.
class ConnectionApp : public VureDuduApp {
  public:
    void deviceconnectionComplete(const std::optional<vplatform::Error>& error) override {
        {
            std::lock_guard lock(kept);
            connection = error;
        }
        VureDuduApp::deviceconnectionComplete(error);
    }
    std::mutex kept;
    std::optional<vplatform::Error> connection;
};

// A failed terminal-management update is ("ERROR", code) with no user information, as the driver
// has always reported it; its description names the service that could not be reached.
TEST_F(VureDuduDriverTest, AFailedUpdateNamesTheTerminalManagementItCameFrom) {
    auto app = std::make_shared<ConnectionApp>();
    const auto facade = startFacade(app);
    driver()->updateFailed(kTmsErrorHostUnreachable);
    ASSERT_TRUE(vureDuduWithin([&] { return app->count("deviceconnectionComplete") == 1; }));
    std::lock_guard lock(app->kept);
    ASSERT_TRUE(app->connection);
    EXPECT_EQ(app->connection->domain, "ERROR");
    EXPECT_EQ(app->connection->code, kTmsErrorHostUnreachable);
    EXPECT_TRUE(app->connection->userInfo.empty());
    const std::string service = TerminalManagementSettings::current().testTmsUrl;  // the merchant's test mode
    EXPECT_NE(app->connection->description().find(service), std::string::npos)
        << app->connection->description();
}

TEST_F(VureDuduDriverTest, AFailedCheckIsReportedOnceAndNothingElseRuns) {
    auto app = std::make_shared<VureDuduApp>();
    const auto facade = startFacade(app);
    link = pad->connectInProcess();
    std::optional<Error> error;
    facade->selectPinPadConfigurationError(kVureDuduPadName, &error);
    ASSERT_FALSE(error);
    ASSERT_NO_FATAL_FAILURE(vureDuduSchedule(true));
    link->disconnect();  // the pad went out of reach after it was chosen
    link.reset();
    ASSERT_TRUE(TilloraLocalProperties::sharedInstance().pinPadCheckRequired());
    facade->connectDeviceConfigerror(kVureDuduPadName, &error);
    ASSERT_TRUE(vureDuduWithin([&] { return app->count("deviceconnectionComplete") > 0; }));
    ASSERT_TRUE(vureDuduWithin([] { return TilloraStatus::getState() == TilloraStateIdle; }));
    EXPECT_TRUE(tms.requests().empty()) << "no terminal-management update followed the failure";
    // A failure reported without a reason, at a moment the library would take an update: still the
    // one report, and nothing started after it.
    TilloraLocalProperties::sharedInstance().setPinPadCheckRequired(false);
    driver()->checkCompletedError(false, std::nullopt);
    EXPECT_EQ(app->lines().back(), "deviceconnectionComplete (unknown error, 5001)");
    EXPECT_EQ(TilloraStatus::getState(), TilloraStateIdle);
    EXPECT_TRUE(tms.requests().empty());
    TilloraLocalProperties::sharedInstance().setPinPadCheckRequired(true);
    // Back in reach, the app asks again: the library is free, and this attempt is the only other report.
    link = pad->connectInProcess();
    error.reset();
    driver()->connectPinPad(&error);
    ASSERT_FALSE(error) << error->description();
    ASSERT_TRUE(vureDuduWithin([&] { return app->count("deviceconnectionComplete") > 2; }))
        << ::testing::PrintToString(app->lines());
    std::vector<std::string> reports;
    for (const auto& l : app->lines())
        if (l.rfind("deviceconnectionComplete", 0) == 0) reports.push_back(l);
    ASSERT_EQ(reports.size(), 3u) << ::testing::PrintToString(app->lines());
    EXPECT_NE(reports[0], "deviceconnectionComplete nil");
    EXPECT_EQ(reports[2], "deviceconnectionComplete nil");
}

// A till that attaches a PIN pad's details to a port where something else listens (the maker's HTTPS
// port, another PIN pad's emulator) hears "Checking Device", then, within the check's limit, a
// connection report whose error names that port and what the driver waited for. The library is free
// again: a sale is refused as no PIN pad is connected, and the pad itself, attached in the same
// process, connects.
TEST_F(VureDuduDriverTest, ACheckOfAPortWhereNoPinPadAnswersEndsNamingItAndThePadThenConnects) {
    auto app = std::make_shared<ConnectionApp>();
    const auto facade = startFacade(app);
    // The pad itself on a port of its own, attached and detached as a till does.
    const auto orvikServer = sim::TcpDeviceServer::start(pad, 0);
    ASSERT_TRUE(orvikServer);
    const auto connectThePad = [&] {
        std::optional<Error> error;
        const auto accessory = vplatform::accessory::connectTcpAccessory(
            sim::OrvikDevice::defaultInfo(), "127.0.0.1", orvikServer->port(), &error);
        ASSERT_TRUE(accessory) << error->description();
        const auto reports = app->count("deviceconnectionComplete");
        facade->connectDeviceConfigerror(kVureDuduPadName, &error);
        ASSERT_FALSE(error) << error->description();
        ASSERT_TRUE(vureDuduWithin([&] { return app->count("deviceconnectionComplete") > reports; }))
            << ::testing::PrintToString(app->lines());
        EXPECT_EQ(app->lines().back(), "deviceconnectionComplete nil");
        Tillora::sharedInstance()->tilloraImpl()->pinpad()->closeWithoutDelegateCall();
        vplatform::accessory::AccessoryManager::sharedAccessoryManager().disconnectAccessory(accessory);
    };
    // A till that has taken sales: terminal management has configured it.
    ASSERT_NO_FATAL_FAILURE(connectThePad());
    const auto bluepadServer = sim::TcpDeviceServer::start(std::make_shared<sim::Bluepad50Device>(), 0);
    ASSERT_TRUE(bluepadServer);
    const auto makerPort = static_cast<std::uint16_t>(maker.server.https().port());
    struct Row {
        const char* name;
        vplatform::accessory::AccessoryInfo pad;
        std::uint16_t port;
        const char* expected;
    } rows[] = {
        {"an Orvik's details on the maker's HTTPS port", sim::OrvikDevice::defaultInfo(), makerPort,
         "an Orvik PIN pad's device status"},
        {"an Orvik's details on a BluePad 50's emulator", sim::OrvikDevice::defaultInfo(),
         bluepadServer->port(), "an Orvik PIN pad's device status"},
        {"a BluePad 50's details on the maker's HTTPS port", sim::Bluepad50Device::defaultInfo(), makerPort,
         "a BluePad 50 PIN pad's answers"},
        {"a PosMate's details on the maker's HTTPS port", sim::PosMateDevice::defaultInfo(), makerPort,
         "a PosMate PIN pad's acknowledgements"},
    };
    // A short limit: the wrong port has nothing to say however long it is given.
    PinPadCheckSettings::set({.checkTimeout = 1});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<Error> error;
        const auto accessory =
            vplatform::accessory::connectTcpAccessory(row.pad, "127.0.0.1", row.port, &error);
        ASSERT_TRUE(accessory) << error->description();
        facade->selectPinPadConfigurationError(row.pad.name, &error);
        ASSERT_FALSE(error) << error->description();
        ASSERT_NO_FATAL_FAILURE(vureDuduSchedule(false));
        // As at a process's start, or with a name chosen anew: the connection begins with the check.
        TilloraLocalProperties::sharedInstance().setPinPadCheckRequired(true);
        const auto reports = app->count("deviceconnectionComplete");
        driver()->connectPinPad(&error);
        ASSERT_FALSE(error) << error->description();
        EXPECT_EQ(app->messages().back(), "Checking Device");
        ASSERT_TRUE(vureDuduWithin([&] { return app->count("deviceconnectionComplete") > reports; }));
        EXPECT_EQ(app->lines().back(), "deviceconnectionComplete (Tillora, 4008)");
        {
            std::lock_guard lock(app->kept);
            ASSERT_TRUE(app->connection);
            const std::string description = app->connection->description();
            EXPECT_NE(description.find("127.0.0.1:" + std::to_string(row.port)), std::string::npos)
                << description;
            EXPECT_NE(description.find(row.expected), std::string::npos) << description;
        }
        EXPECT_EQ(TilloraStatus::getState(), TilloraStateIdle);
        facade->processSaleWithError(Value{{"Amount", "1000"}}, &error);
        ASSERT_TRUE(error);
        EXPECT_EQ(VureDuduApp::describe(error), "(Tillora, 1010)") << error->description();
        vplatform::accessory::AccessoryManager::sharedAccessoryManager().disconnectAccessory(accessory);
    }
    PinPadCheckSettings::resetForTesting();
    ASSERT_NO_FATAL_FAILURE(connectThePad());
}

TEST_F(VureDuduDriverTest, EveryLandedPinPadFamilyIsChosenByItsName) {
    auto app = std::make_shared<VureDuduApp>();
    const auto facade = startFacade(app);
    auto bluepad = std::make_shared<sim::Bluepad50Device>();
    auto posmate = std::make_shared<sim::PosMateDevice>();
    link = pad->connectInProcess();
    const auto bluepadLink = bluepad->connectInProcess();
    const auto posmateLink = posmate->connectInProcess();
    auto names = facade->getDevice();
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"DBP0-EMU", kVureDuduPadName, "PosMate-EMU"}));
    struct Row {
        std::string name;
        std::function<bool(const std::shared_ptr<PinPad>&)> isFamily;
    } rows[] = {
        {kVureDuduPadName,
         [](const auto& p) { return std::dynamic_pointer_cast<OrvikPinPad>(p) != nullptr; }},
        {"DBP0-EMU", [](const auto& p) { return std::dynamic_pointer_cast<Bluepad50>(p) != nullptr; }},
        {"PosMate-EMU", [](const auto& p) { return std::dynamic_pointer_cast<PosMate21x>(p) != nullptr; }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Work the start-up left running (an update) may hold the library a while; an app asks again
        // once it is free (1008 until then).
        ASSERT_TRUE(vureDuduWithin([] { return TilloraStatus::getState() == TilloraStateIdle; }));
        std::optional<Error> error;
        facade->selectPinPadConfigurationError(row.name, &error);
        ASSERT_FALSE(error) << error->description();
        EXPECT_EQ(TilloraProperties::init()->pinpadName(), row.name);
        EXPECT_TRUE(Tillora::isPinPadCheckRequired());
        driver()->connectPinPad(&error);
        ASSERT_FALSE(error) << error->description();
        EXPECT_TRUE(row.isFamily(Tillora::sharedInstance()->tilloraImpl()->pinpad()));
        EXPECT_EQ(app->messages().back(), "Checking Device");
        // Only the choice is looked at here: the check is cut short.
        if (auto open = Tillora::sharedInstance()->tilloraImpl()->pinpad()) open->closeWithoutDelegateCall();
        TilloraStatus::resetForTesting();
    }
    std::optional<Error> error;
    facade->selectPinPadConfigurationError("Unknown Pad", &error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 4006);
    bluepadLink->disconnect();
    posmateLink->disconnect();
}

// ---- Refusals ---------------------------------------------------------------------------------------

TEST_F(VureDuduDriverTest, BadRequestsAreRefusedBeforeTheLibraryAndNothingRaises) {
    auto app = std::make_shared<VureDuduApp>();
    const auto facade = startFacade(app);
    {
        auto p = TilloraPropertiesImpl::init();
        std::optional<Error> e;
        ASSERT_TRUE(p->setOperatorPinConfigurationError(std::string(kVureDuduOperatorPin), &e));
        ASSERT_TRUE(p->setOperatorPinRequiredForRefundsConfigurationError(std::string("Y"), &e));
        ASSERT_TRUE(p->saveInternalPropertiesSavePublic(&e, true));
        Tillora::sharedInstance()->tilloraImpl()->setProperties(TilloraPropertiesImpl::init());
    }
    const std::string card = R"({"First6":"476173","Last4":"0010","Type":"VISA"})";
    const std::string longReference(51, 'R');
    enum Op { Sale, Return, Void };
    struct Row {
        const char* name;
        Op op;
        Value request;
        std::string domain;  // a prefix of it
        long code;
    } rows[] = {
        {"sale without an amount", Sale, Value::object(), "NO Amount", 5007},
        {"sale with an empty amount", Sale, {{"Amount", ""}}, "NO Amount", 5007},
        {"refund reference over the limit",
         Return,
         {{"Amount", "100"}, {"Reference", longReference}, {"OperatorPin", kVureDuduOperatorPin}},
         "Reference may have a maximum of 50 characters",
         5013},
        {"refund without the operator PIN",
         Return,
         {{"Amount", "100"}, {"Reference", "R1"}},
         "Tillora",
         5106},
        {"void without card info", Void, {{"Amount", "100"}, {"Reference", "R1"}}, "No card info", 5011},
        {"void with card info that is not JSON",
         Void,
         {{"Amount", "100"}, {"Reference", "R1"}, {"Cardinfo", "{"}},
         "No card info",
         5011},
        {"void with card info that is not six and four digits",
         Void,
         {{"Amount", "100"}, {"Reference", "R1"}, {"Cardinfo", R"({"First6":"47617","Last4":"00x0"})"}},
         "No card info",
         5011},
        {"void without an amount", Void, {{"Cardinfo", card}, {"Reference", "R1"}}, "NO Amount", 5007},
        {"void without a reference", Void, {{"Cardinfo", card}, {"Amount", "100"}}, "NO Reference", 5013},
        {"void without the operator PIN",
         Void,
         {{"Cardinfo", card}, {"Amount", "100"}, {"Reference", "R1"}},
         "Tillora",
         5106},
        {"void whose operator PIN the library rejects",
         Void,
         {{"Cardinfo", card}, {"Amount", "100"}, {"Reference", "R1"}, {"OperatorPin", "12"}},
         "Tillora::refundTransactionWithVureDuduReference operator PIN must be 4 characters long.",
         VureDuduDriver::kLibraryExceptionCode},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::optional<Error> error;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_NO_THROW({
            if (row.op == Sale) facade->processSaleWithError(row.request, &error);
            if (row.op == Return) facade->processReturnWithError(row.request, &error);
            if (row.op == Void) facade->processVoidWithError(row.request, &error);
        });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain.rfind(row.domain, 0), 0u) << error->domain;
        EXPECT_EQ(error->code, row.code);
        // The library pauses three seconds before it refuses a wrong operator PIN: it was not asked.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    }
    EXPECT_TRUE(gateway.messages().empty());
    EXPECT_EQ(TilloraStatus::getState(), TilloraStateIdle);
}

TEST_F(VureDuduDriverTest, CallsBeforeTheLibraryStartedAreRefusedWithAnError) {
    const auto early = DriverFactory::create("VureDuduDriver");
    ASSERT_TRUE(early);
    std::optional<Error> error;
    EXPECT_NO_THROW(early->processSaleWithError(Value{{"Amount", "100"}}, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, "Tillora hasn't been initialised");
    EXPECT_EQ(error->code, VureDuduDriver::kLibraryExceptionCode);
    error.reset();
    EXPECT_NO_THROW(early->selectPinPadConfigurationError(kVureDuduPadName, &error));
    ASSERT_TRUE(error);
    error.reset();
    EXPECT_NO_THROW(early->connectPinPad(&error));
    ASSERT_TRUE(error);
    EXPECT_TRUE(early->getPinPads().empty());
}

// The library offers no authorisation, capture, termination or application choice: the first two are
// refused, the others say in the log that they changed nothing.
TEST_F(VureDuduDriverTest, CallsWithoutEffectOnThisGatewaySaySo) {
    auto app = std::make_shared<VureDuduApp>();
    const auto facade = startFacade(app);
    const Value request{{"Amount", "1000"}, {"Reference", "R-1"}};
    expectWithoutEffect(*facade, "VureDudu",
                        {{"processAuthorization:withError:",
                          [&](Vendamo& f, auto* e) { f.processAuthorizationWithError(request, e); }, "auth"},
                         {"processCapture:withError:",
                          [&](Vendamo& f, auto* e) { f.processCaptureWithError(request, e); }, "capture"},
                         {"terminateTransaction", [](Vendamo& f, auto*) { f.terminateTransaction(); }, ""},
                         {"applicationSelected:", [](Vendamo& f, auto*) { f.applicationSelected(0); }, ""}},
                        [&](const std::string& name) { return app->last(name); });
}

// ---- Results ----------------------------------------------------------------------------------------

TEST_F(VureDuduDriverTest, ResultsReachTheAppAndApprovedOnesTheMakerServer) {
    auto app = std::make_shared<VureDuduApp>();
    const auto facade = startFacade(app);
    const auto d = driver();
    std::optional<Error> error;
    facade->processSaleWithError(Value{{"Amount", "1000"}}, &error);  // refused (no pad), but a sale
    ASSERT_TRUE(error);

    d->processUpdated(8001);
    EXPECT_TRUE(app->has("message StartingTransaction"));
    d->standaloneTransactionCompletedTransactionErrorCodes(
        vureDuduCardResult(0, std::string("A1"), std::string("476173******0010"), std::string("10.00"), 1),
        std::nullopt);
    const auto sale = app->last("sale");
    EXPECT_EQ(sale["status"], "APPROVED");
    EXPECT_EQ(vureDuduParsed(sale["Cardinfo"])["Type"], "VISA");
    ASSERT_TRUE(pumpUntil([&] { return maker.server.records().size() == 1 && storeRepliesSettled(); }));
    const auto stored = maker.server.records().front();
    EXPECT_EQ(stored.gateway, "VureDudu");
    EXPECT_EQ(stored.data["status"], "settled");
    EXPECT_EQ(stored.data["result"], "APPROVED");
    EXPECT_EQ(stored.data["Reference"], "VDREF-1");

    d->standaloneTransactionCompletedTransactionErrorCodes(
        vureDuduCardResult(2, std::nullopt, std::nullopt, std::nullopt, 1),
        std::vector<Error>{Error("Tillora", 5002)});
    EXPECT_EQ(app->last("sale"), (Value{{"error", "5002"}}));
    EXPECT_EQ(app->count("sale"), 2u);

    d->refundCompletedTransactionErrorCodes(
        vureDuduCardResult(2, std::nullopt, std::nullopt, std::nullopt, 1),
        std::vector<Error>{Error("Tillora", 5001), Error("Tillora", 5002)});
    EXPECT_EQ(app->last("void"), (Value{{"ERROR0", "5001"}, {"ERROR1", "5002"}}));

    // A void of the stored sale: refused by the library (terminal not enabled), its request kept.
    const Value voidRequest{{"Amount", "1000"},
                            {"Reference", "VDREF-1"},
                            {"Cardinfo", sale["Cardinfo"]},
                            {"OperatorPin", kVureDuduOperatorPin}};
    facade->processVoidWithError(voidRequest, &error);
    d->refundCompletedTransactionErrorCodes(
        vureDuduCardResult(2, std::nullopt, std::nullopt, std::nullopt, 1), std::nullopt);
    EXPECT_EQ(app->last("void")["status"], "Declined");
    EXPECT_EQ(app->last("void")["Voided"], "NOTVoided");
    d->refundCompletedTransactionErrorCodes(
        vureDuduCardResult(0, std::nullopt, std::nullopt, std::nullopt, 1), std::nullopt);
    EXPECT_EQ(app->last("void")["status"], "Approved");
    ASSERT_TRUE(
        pumpUntil([&] { return maker.server.records().front().updates == 1 && storeRepliesSettled(); }));
    const auto updated = maker.server.records().front();
    EXPECT_EQ(updated.data["Voided"], "Voided");
    EXPECT_EQ(updated.updates, 1) << "the declined void left the record alone";
    EXPECT_EQ(maker.server.records().size(), 1u);

    // The library answers a void on its own thread, while the app may start the next void at that
    // moment: each answer reaches the app once, whichever comes first.
    constexpr std::size_t kRounds = 16;
    const std::size_t voids = app->count("void");
    for (std::size_t round = 1; round <= kRounds; ++round) {
        std::thread library([&] {
            d->refundCompletedTransactionErrorCodes(
                vureDuduCardResult(2, std::nullopt, std::nullopt, std::nullopt, 1),
                std::vector<Error>{Error("Tillora", 5001)});
        });
        facade->processVoidWithError(voidRequest, &error);
        library.join();
        ASSERT_TRUE(pumpUntil([&] { return app->count("void") >= voids + round; }));
    }
    EXPECT_EQ(app->count("void"), voids + kRounds);
    EXPECT_EQ(app->last("void"), (Value{{"ERROR0", "5001"}}));
}

// ---- A void's update --------------------------------------------------------------------------------

// The update a void sends keeps the voided sale's reference, which finds its record again, and carries
// the void's own under AuthCode; the app's result names the void by its own reference.
TEST(VureDuduRecords, AVoidsUpdateKeepsTheReferenceOfTheSaleItVoids) {
    const auto approved = vureDuduCardResult(0, std::nullopt, std::nullopt, std::nullopt, 1);
    const auto records = VureDuduDriver::voidRecords(*approved, "{}", "d", "SALE-REF");
    EXPECT_EQ(records.record["Reference"], "SALE-REF");
    EXPECT_EQ(records.record["AuthCode"], "VDREF-1");
    EXPECT_EQ(records.result["Reference"], "VDREF-1");
    EXPECT_EQ(records.result["AuthCode"], "VDREF-1");
}

}  // namespace
}  // namespace vendamo::testing
