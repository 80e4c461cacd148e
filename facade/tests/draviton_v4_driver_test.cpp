// The Draviton gateway driver as the facade makes it, on the real Draviton library: the shared
// transaction communicator and its Bluetooth scanner, the R620 driver on the Kespa controller and the
// emulated current-protocol reader on the simulated radio, the Draviton-server emulator and the
// maker-server emulator on loopback TLS. Time is real except where the reader reminder is timed.

#include "facade/draviton_v4_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "draviton/common/dvt_api_keys.h"
#include "draviton/core/dvt_card_info.h"
#include "draviton/core/dvt_network_manager.h"
#include "draviton/core/tests/server_transaction_fixture.h"
#include "draviton/reader/dvt_card_reader_driver_factory.h"
#include "draviton/reader/dvt_reader_gatekeeper.h"
#include "draviton/reader/dvt_reader_state_manager.h"
#include "draviton/reader/tests/kespa_test_support.h"
#include "draviton/transaction/tests/transaction_support.h"
#include "facade/driver_factory.h"
#include "facade/file_control.h"
#include "facade/global.h"
#include "facade/logfile_controller.h"
#include "facade/record_outbox.h"
#include "facade/sale_journal.h"
#include "facade/tests/documented_results.h"
#include "facade/tests/draviton_gateway_support.h"
#include "facade/tests/leak_hunt_support.h"
#include "facade/tests/test_support.h"
#include "facade/transaction_comm.h"
#include "facade/vendamo.h"
#include "kespa/channel/bluetooth/ch3_bt4_discovery.h"
#include "kespa/channel/ch3_generic_channel_controller.h"
#include "platform/ble/bluez_radio.h"
#include "platform/ble/radio_backend.h"
#include "platform/ble/simulated_radio.h"
#include "platform/core/log.h"
#include "platform/core/tests/held_port.h"
#include "platform/net/http_client.h"
#include "platform/store/gateway_steps.h"

namespace vendamo {
namespace {

using draviton::DVTAmount;
using draviton::DVTHistoricalTransaction;
using vplatform::Bytes;
using vplatform::Error;
using vplatform::Value;

// The app: every delegate call in order, with what it carried. It answers the signature and
// application questions through the facade when told how.
struct DravitonApp : VendamoDelegate {
    void initialisCompletedWithError(bool success, const std::optional<Error>& error) override {
        Value report{{"success", success}, {"error", error ? error->domain : ""}};
        if (error) {
            report["code"] = error->code;
            report["description"] = error->description();
        }
        add("initialisCompleted", report);
    }
    void deviceconnectionComplete(const std::optional<Error>& error) override {
        add("deviceconnectionComplete", error ? Value{{"domain", error->domain},
                                                      {"code", error->code},
                                                      {"description", error->description()}}
                                              : Value());
    }
    void transactionSaleCompleted(const Value& r) override { add("sale", r); }
    void transAuthorizationCompleted(const Value& r) override { add("auth", r); }
    void transactionReturnCompleted(const Value& r) override { add("refund", r); }
    void transactionCaptureCompleted(const Value& r) override { add("capture", r); }
    void transactionVoidCompleted(const Value& r) override { add("void", r); }
    void voiceReferralWithphone(bool, const std::string&) override { add("voiceReferral", Value()); }
    void transactionMessageUpdate(const std::string& m) override {
        if (!vplatform::MainQueue::shared()->isMainThread()) offMain.push_back("message " + m);
        messages.push_back(m);
    }
    void devicedisattached() override { add("devicedisattached", Value()); }
    void EMVApplicationList(const Value& applications) override {
        add("EMVApplicationList", applications);
        if (onApplications) onApplications(applications);
    }
    void captureSignature() override {
        add("captureSignature", Value());
        if (onSignature) onSignature();
    }
    bool respondsTo(std::string_view selector) const override {
        return std::find(optional.begin(), optional.end(), selector) != optional.end();
    }

    void add(std::string name, Value v) {
        if (!vplatform::MainQueue::shared()->isMainThread()) offMain.push_back(name);
        calls.emplace_back(std::move(name), std::move(v));
    }
    std::size_t count(const std::string& name) const {
        return std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c.first == name; });
    }
    Value only(const std::string& name) const {
        EXPECT_EQ(count(name), 1u) << name;
        for (const auto& c : calls) {
            if (c.first == name) return c.second;
        }
        return Value();
    }
    std::size_t heard(const std::string& message) const {
        return std::count(messages.begin(), messages.end(), message);
    }

    std::vector<std::string> optional{"devicedisattached", "captureSignature", "EMVApplicationList:"};
    std::function<void(const Value&)> onApplications;
    std::function<void()> onSignature;
    std::vector<std::pair<std::string, Value>> calls;
    std::vector<std::string> messages;
    std::vector<std::string> offMain;  // calls that came on another thread than the main queue's
};

class DravitonDriverTest : public testing::DravitonGatewayFixture {
  protected:
    void releaseApp() override {
        vendamo.reset();
        driver.reset();
    }

    // Start-up through the facade, as an app does it, and the R620 chosen and "connected".
    void startUp(bool connect = true) {
        vendamo = Vendamo::initwithDelegate("merchant", app);
        ASSERT_TRUE(pumpUntil([&] { return app->count("initialisCompleted") > 0; }));
        driver = std::dynamic_pointer_cast<Dravitonv4>(Vendamo::callone());
        ASSERT_TRUE(driver);
        // The credentials load the merchant data as the driver is created.
        ASSERT_TRUE(pumpUntil([&] { return !server.requests().empty(); }));
        ASSERT_TRUE(pumpUntil([&] { return accountLoaded(); }));
        if (!connect) return;
        std::optional<Error> error;
        vendamo->connectDeviceConfigerror("R620", &error);
        ASSERT_FALSE(error);
    }

    // Start-up while the server holds the merchant's account unanswered, and the R620 chosen.
    void startUpWithTheAccountHeld() {
        server.holdMerchantInfo(true);
        vendamo = Vendamo::initwithDelegate("merchant", app);
        ASSERT_TRUE(
            pumpUntil([&] { return app->count("initialisCompleted") == 1 && !server.requests().empty(); }));
        driver = std::dynamic_pointer_cast<Dravitonv4>(Vendamo::callone());
        ASSERT_TRUE(driver);
        std::optional<Error> error;
        vendamo->connectDeviceConfigerror("R620", &error);
        ASSERT_FALSE(error);
    }

    // Advertises the reader until the driver's sale has armed a card wait that takes a chip, then dips
    // the card. A reader connected before the merchant's account has loaded first waits for a swipe
    // alone, and a chip inserted then is a failed insert ("Card Read Error").
    void dipOnceArmed() {
        ASSERT_TRUE(pumpUntil([&] {
            reader->advertiseNow();
            return readerWaitsForChip();
        })) << "the driver found the R620, selected it and began";
        readerCardResult(0x01);
    }

    // A charge on the Draviton server, made through the library's server client with a keyed card.
    std::string seedCharge(const char* amount, bool authorizeOnly = false) {
        auto credentials = draviton::DVTCredentials::create();
        bool loaded = false;
        credentials->setupWithApiKeyAccountTokenCompletion(
            draviton::testing::kTxApiKey, draviton::testing::kTxAccountToken,
            [&](const auto&, bool, const auto&) { loaded = true; });
        EXPECT_TRUE(pumpUntil([&] { return loaded; }));
        auto t = std::make_shared<draviton::testing::ServerTransaction>();
        t->type =
            authorizeOnly ? draviton::DVTTransactionTypeAuthorization : draviton::DVTTransactionTypeSale;
        t->parameters = draviton::DVTTransactionParameters::parametersWithAmountCredentials(
            DVTAmount(vplatform::Decimal::parse(amount)), credentials);
        const Value keyed{{draviton::kKeyedEntryCardNumber, "4111111111111111"},
                          {draviton::kKeyedEntryCardExpMonth, "5"},
                          {draviton::kKeyedEntryCardExpYear, "2031"},
                          {draviton::kKeyedEntryCardCvv, "123"},
                          {draviton::kKeyedEntryCardZip, "94107"}};
        t->card =
            draviton::DVTCardInfoGenerator::generateKeyCardInfoWithCredentialsDataDict(credentials, keyed);
        t->uuid = draviton::newUuidString();
        std::string id;
        bool done = false;
        draviton::DVTNetworkManager::processTransactionWithCompletion(t, [&](Value reply, auto) {
            id = reply.value(draviton::kApiChargeToken, std::string());
            done = true;
        });
        EXPECT_TRUE(pumpUntil([&] { return done; }));
        EXPECT_FALSE(id.empty());
        return id;
    }
    // The maker's record of a charge, as the sale's upload would have stored it.
    void storeRecordOf(const std::string& reference) {
        const auto before = maker.server.records().size();
        TransactionComm::initwith("merchant")
            ->uploadTransGateWay(
                Value{{"Reference", reference}, {"Transtype", "SALE"}, {"status", "settled"}}, "Draviton");
        ASSERT_TRUE(pumpUntil([&] { return maker.server.records().size() == before + 1; }));
    }

    // The R620 on, with a chip card that needs no PIN and answers as the host does, the facade started,
    // and the app signing when asked.
    sim::KespaCard readyForCardSales() {
        powerR620();
        sim::KespaCard card;
        card.pinRequired = false;
        emulator->insertCard(card);
        cardFollowsTheHost();
        startUp();
        app->onSignature = [this] { vendamo->signatureCapturedWithImag(true, Bytes{0x89, 'P', 'N', 'G'}); };
        return card;
    }

    // The R620 on with a chip card that offers two applications, the facade started.
    void readyForApplicationChoice() {
        powerR620();
        sim::KespaCard card;
        card.pinRequired = false;
        card.applications = {"VISA CREDIT", "VISA DEBIT"};
        emulator->insertCard(card);
        cardFollowsTheHost();
        startUp();
    }

    // The process ends as a killed one does; the next start has the app `next`, and the library's log.
    void endTheRun(std::shared_ptr<DravitonApp> next) {
        releaseApp();
        Vendamo::resetForTesting();
        Dravitonv4::resetForTesting();
        draviton::DVTCredentials::resetCurrentCredentialsForTesting();
        SaleJournal::resetForTesting();
        RecordOutbox::resetForTesting();
        Global::resetForTesting();
        Global::sharedGlobal().setLogMode(true);  // where the settling says what it did
        app = std::move(next);
    }
    void setRequestTimeout(std::chrono::milliseconds timeout) {
        auto settings = draviton::DVTServerSettings::current();
        settings.requestTimeout = timeout;
        draviton::DVTServerSettings::set(settings);
    }

    std::shared_ptr<DravitonApp> app = std::make_shared<DravitonApp>();
    std::shared_ptr<Vendamo> vendamo;
    std::shared_ptr<Dravitonv4> driver;
};

// The whole sale on the simulated radio and through the Linux Bluetooth service's stand-in.
class DravitonRadioSaleTest : public DravitonDriverTest,
                              public ::testing::WithParamInterface<sim::RadioKind> {
  protected:
    sim::RadioKind radioKind() const override { return GetParam(); }
};

TEST_P(DravitonRadioSaleTest, ASaleRunsThroughTheR620AndTheServiceAndIsStoredSettled) {
    Global::sharedGlobal().setLogMode(true);
    draviton::DVTLogger::sharedLogger().setLogging(true);
    const sim::KespaCard card = readyForCardSales();

    std::optional<Error> error;
    vendamo->processSaleWithError(Value{{"Amount", "1250"}}, &error);
    EXPECT_FALSE(error);
    dipOnceArmed();
    ASSERT_TRUE(pumpUntil([&] { return app->count("sale") == 1; }, 30));

    // 1250 reached the library as 12.50, and the service charged it.
    const auto charges = server.charges();
    ASSERT_EQ(charges.size(), 1u);
    EXPECT_EQ(charges[0].amount, 1250);
    EXPECT_EQ(app->count("captureSignature"), 1u);
    // The signature's upload runs beside the fetch of the sale's record, which ends the sale: the
    // service may record it after the app has the result.
    pumpUntil([&] { return !server.signatures().empty(); });
    EXPECT_EQ(server.signatures().size(), 1u) << "the app's signature went to the service";

    Value result = app->only("sale");
    EXPECT_EQ(result["AuthorizedAmount"], "1250");
    EXPECT_EQ(result["Transtype"], "Sale");
    EXPECT_EQ(result["status"], "APPROVED");
    EXPECT_EQ(result["Module"], "R620");
    EXPECT_EQ(result["Voided"], "NOTVoided");
    EXPECT_EQ(result["Refunded"], "NotRefunded");
    EXPECT_EQ(result["Reference"], charges[0].id);
    EXPECT_TRUE(
        std::regex_match(result["Date"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
    EXPECT_EQ(Value::parse(result["Cardinfo"].get<std::string>()),
              (Value{{"First6", card.pan.substr(0, 6)}, {"Last4", card.pan.substr(12)}}));
    EXPECT_FALSE(result.contains("cardinfo"));
    // The reader connected during the sale: reported beside the immediate report of connectDevice.
    EXPECT_EQ(app->count("deviceconnectionComplete"), 2u);
    EXPECT_GE(app->heard("Looking For reader"), 1u);

    // One signed record, verified by the emulator or it would not be kept.
    ASSERT_TRUE(pumpUntil([&] { return maker.server.records().size() == 1; }));
    const auto record = maker.server.records()[0];
    EXPECT_EQ(record.gateway, "Draviton");
    EXPECT_EQ(record.token, "merchant");
    EXPECT_EQ(record.data["status"], "settled");
    EXPECT_EQ(record.data["result"], "APPROVED");
    EXPECT_EQ(record.data["Transtype"], "SALE");
    EXPECT_EQ(record.data["cardinfo"], result["Cardinfo"]);
    for (const char* key :
         {"AuthorizedAmount", "AuthCode", "Reference", "Voided", "Refunded", "Module", "Date"})
        EXPECT_EQ(record.data[key], result[key]) << key;
    EXPECT_FALSE(record.data.contains("Cardinfo"));

    // The card number reaches neither the log nor the record, however verbose the logs.
    EXPECT_FALSE(log.contains(card.pan));
    EXPECT_FALSE(log.contains(card.pan.substr(6, 6)));
    EXPECT_EQ(record.dataText.find(card.pan.substr(6, 6)), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Radios, DravitonRadioSaleTest,
                         ::testing::Values(sim::RadioKind::Simulated, sim::RadioKind::Bluez),
                         ::testing::PrintToStringParamName());

// Two card sales in a row through one facade and one reader, as a shop takes them: the second sale
// finds the reader again, arms its own card wait and is charged and stored like the first.
// The reader library's Bluetooth central is made at start-up, not when the first sale connects the
// R620 it found: a central hears its radio's state only a moment after it is made (after a round trip
// to the Linux Bluetooth service), and one made as the sale connects would refuse the connection as
// "Bluetooth is not ready", leaving the sale waiting for a reader.
TEST_F(DravitonDriverTest, StartUpBringsTheReaderLibrarysBluetoothUp) {
    draviton::CH3_GenericChannelController::resetForTesting();
    draviton::CH3_BT4_Discovery::resetForTesting();
    auto centrals = std::make_shared<std::atomic<int>>(0);
    vplatform::ble::registerRadioBackend("counted", [centrals] {
        ++*centrals;
        return vplatform::ble::SimulatedRadio::shared().makeBackend();
    });
    const std::string configured = vplatform::ble::radioBackendName();
    vplatform::ble::setRadioBackendName("counted");
    startUp(false);
    EXPECT_EQ(centrals->load(), 1) << "the channel's central, before any sale";
    EXPECT_TRUE(pumpUntil(
        [] { return draviton::CH3_GenericChannelController::sharedController()->isBluetoothEnabled(); }));
    vplatform::ble::setRadioBackendName(configured);
    draviton::CH3_BT4_Discovery::resetForTesting();
    draviton::CH3_GenericChannelController::resetForTesting();
}

// A Linux Bluetooth service whose bus cannot be reached (a wrong address in the settings) is its own
// error at the connection, naming that bus, within the radio's first-state wait: not a powered-off
// reader and a sale that waits for ever. A sale asked then is refused; with the setting mended the
// connection goes through, also while the radio is switched off.
TEST_F(DravitonDriverTest, ABluetoothBusThatCannotBeReachedEndsTheConnectionNamingIt) {
    startUp(false);
    const std::string configured = vplatform::ble::radioBackendName();
    const auto settings = vplatform::ble::bluezSettings();
    const std::string bus = "unix:path=/nonexistent/vendamo-wrong-bus";
    vplatform::ble::setBluezSettings({.busAddress = bus});
    vplatform::ble::setRadioBackendName(vplatform::ble::kRadioBackendBluez);
    std::optional<Error> error;
    const auto asked = std::chrono::steady_clock::now();
    vendamo->connectDeviceConfigerror("R620", &error);
    const auto took = std::chrono::steady_clock::now() - asked;
    vplatform::ble::setRadioBackendName(configured);
    vplatform::ble::setBluezSettings(settings);

    EXPECT_FALSE(error) << "the connection ran and failed: its report says why";
    ASSERT_TRUE(pumpUntil([&] { return app->count("deviceconnectionComplete") == 1; }));
    const Value reported = app->only("deviceconnectionComplete");
    ASSERT_TRUE(reported.is_object());
    EXPECT_EQ(reported["domain"], "Bluetooth LE unavailable");
    EXPECT_EQ(reported["code"], kErrorBluetoothUnavailable);
    EXPECT_NE(reported["description"].get<std::string>().find(bus), std::string::npos) << reported.dump();
    EXPECT_LT(took, std::chrono::seconds(5)) << "within the radio's first-state wait";
    EXPECT_EQ(app->heard(Dravitonv4::kReaderReminder), 0u);

    vendamo->processSaleWithError(Value{{"Amount", "1250"}}, &error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kDriverErrorPinPadNotConnected);

    // A radio merely switched off is no error: the sale waits for the reader, as on a phone.
    vplatform::ble::SimulatedRadio::shared().setState(vplatform::ble::ManagerState::PoweredOff);
    error.reset();
    vendamo->connectDeviceConfigerror("R620", &error);
    vplatform::ble::SimulatedRadio::shared().setState(vplatform::ble::ManagerState::PoweredOn);
    EXPECT_FALSE(error);
    ASSERT_EQ(app->count("deviceconnectionComplete"), 2u);
    EXPECT_TRUE(app->calls.back().second.is_null()) << "connected on the simulated radio";
}

// A till whose Bluetooth service bus cannot be reached from the start: the reader library's central made
// at start-up and the connection's look at the radio each find it so, and the host's log gets one error
// line for it, not one for each.
TEST_F(DravitonDriverTest, ABluetoothBusThatCannotBeReachedIsOneErrorLine) {
    draviton::CH3_GenericChannelController::resetForTesting();
    draviton::CH3_BT4_Discovery::resetForTesting();
    const std::string configured = vplatform::ble::radioBackendName();
    const auto settings = vplatform::ble::bluezSettings();
    const std::string bus = "unix:path=/nonexistent/vendamo-unreachable-bus";
    vplatform::ble::setBluezSettings({.busAddress = bus});
    vplatform::ble::setRadioBackendName(vplatform::ble::kRadioBackendBluez);
    startUp(false);
    std::optional<Error> error;
    vendamo->connectDeviceConfigerror("R620", &error);
    EXPECT_FALSE(error);
    const bool reported = pumpUntil([&] { return app->count("deviceconnectionComplete") == 1; });
    vendamo->connectDeviceConfigerror("R620", &error);
    const bool reportedAgain = pumpUntil([&] { return app->count("deviceconnectionComplete") == 2; });
    vplatform::ble::setRadioBackendName(configured);
    vplatform::ble::setBluezSettings(settings);
    draviton::CH3_BT4_Discovery::resetForTesting();
    draviton::CH3_GenericChannelController::resetForTesting();

    ASSERT_TRUE(reported && reportedAgain);
    EXPECT_EQ(app->calls.back().second.value("code", 0L), kErrorBluetoothUnavailable);
    const auto lines = log.lines();
    const auto unreachable = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return line.rfind("ble.bluez: ", 0) == 0 && line.find(bus) != std::string::npos;
    });
    EXPECT_EQ(unreachable, 1) << log.joined();
}

// Each operation's approved result holds the keys docs/api.md gives it, with the values it fixes: a
// sale and an authorisation read from the card, then a capture of the authorisation, a refund of part
// of the sale and its void, each named by the Reference its result gave.
TEST_F(DravitonDriverTest, EachOperationsResultHoldsTheKeysTheDocsGive) {
    readyForCardSales();
    using Call = void (Vendamo::*)(const Value&, std::optional<Error>*);
    const auto card = [&](Call call, const char* callback) {
        const std::size_t waits = sent("8100").size();
        std::optional<Error> error;
        (vendamo.get()->*call)(Value{{"Amount", "1250"}}, &error);
        EXPECT_FALSE(error);
        EXPECT_TRUE(pumpUntil([&] {
            reader->advertiseNow();
            return readerWaitsForChip(waits);
        }));
        readerCardResult(0x01);
        EXPECT_TRUE(pumpUntil([&] { return app->count(callback) == 1; }, 30));
        return app->only(callback);
    };
    const auto followUp = [&](Call call, const Value& request, const char* callback) {
        std::optional<Error> error;
        (vendamo.get()->*call)(request, &error);
        EXPECT_FALSE(error);
        EXPECT_TRUE(pumpUntil([&] { return app->count(callback) == 1; }));
        return app->only(callback);
    };
    const Value sale = card(&Vendamo::processSaleWithError, "sale");
    testing::expectAsDocumented("Draviton", "sale", sale);
    const Value authorisation = card(&Vendamo::processAuthorizationWithError, "auth");
    testing::expectAsDocumented("Draviton", "authorisation", authorisation);
    testing::expectAsDocumented(
        "Draviton", "capture",
        followUp(&Vendamo::processCaptureWithError,
                 Value{{"Amount", "1250"}, {"Reference", authorisation["Reference"]}}, "capture"));
    const Value refund = followUp(&Vendamo::processReturnWithError,
                                  Value{{"Amount", "250"}, {"Reference", sale["Reference"]}}, "refund");
    testing::expectAsDocumented("Draviton", "refund", refund);
    EXPECT_NE(refund["Reference"], sale["Reference"]) << "a refund's result carries the refund's own id";
    testing::expectAsDocumented(
        "Draviton", "void",
        followUp(&Vendamo::processVoidWithError, Value{{"Amount", "1250"}, {"Reference", sale["Reference"]}},
                 "void"));
}

TEST_F(DravitonDriverTest, TwoSalesInARowThroughOneFacadeAreEachChargedAndStored) {
    const sim::KespaCard card = readyForCardSales();

    for (const char* amount : {"1250", "730"}) {
        SCOPED_TRACE(amount);
        const std::size_t sales = app->count("sale");
        const std::size_t waits = sent("8100").size();
        std::optional<Error> error;
        vendamo->processSaleWithError(Value{{"Amount", amount}}, &error);
        ASSERT_FALSE(error);
        ASSERT_TRUE(pumpUntil([&] {
            reader->advertiseNow();
            return readerWaitsForChip(waits);
        })) << "the sale armed its card wait";
        readerCardResult(0x01);
        ASSERT_TRUE(pumpUntil([&] { return app->count("sale") == sales + 1; }, 30));
        const auto last = std::find_if(app->calls.rbegin(), app->calls.rend(),
                                       [](const auto& call) { return call.first == "sale"; });
        const Value result = last->second;
        EXPECT_EQ(result["status"], "APPROVED");
        EXPECT_EQ(result["AuthorizedAmount"], amount);
        ASSERT_TRUE(pumpUntil([&] { return maker.server.records().size() == sales + 1; }));
    }
    const auto charges = server.charges();
    ASSERT_EQ(charges.size(), 2u);
    EXPECT_EQ(charges[0].amount, 1250);
    EXPECT_EQ(charges[1].amount, 730);
    EXPECT_NE(charges[0].id, charges[1].id);
}

// A sale of 1250.0 and one of 1.25e3 are each the sale of 1250: the service charges 12.50, whatever form
// the number took in the app's JSON, and the journal of sales in flight keeps 1250.
TEST_F(DravitonDriverTest, ASaleOfANumberWithAPointOrAnExponentChargesItsValue) {
    readyForCardSales();
    // And its text in major units, as the journal keeps it: in minor units.
    const Value amounts[] = {Value::parse("1250.0"), Value::parse("1.25e3"), Value("$12.50")};
    for (const auto& amount : amounts) {
        SCOPED_TRACE(amount.dump());
        const std::size_t sales = app->count("sale");
        const std::size_t waits = sent("8100").size();
        std::optional<Error> error;
        vendamo->processSaleWithError(Value{{"Amount", amount}}, &error);
        ASSERT_FALSE(error) << error->description();
        // The sale in flight, as a later start would tell it: in minor units.
        std::vector<std::string> journal;
        for (const auto& item : RecordOutbox::list().items())
            if (item.entry.value("kind", "") == "sale") journal.push_back(item.entry.value("amount", ""));
        EXPECT_EQ(journal, std::vector<std::string>{"1250"});
        ASSERT_TRUE(pumpUntil([&] {
            reader->advertiseNow();
            return readerWaitsForChip(waits);
        })) << "the sale armed its card wait";
        readerCardResult(0x01);
        ASSERT_TRUE(pumpUntil([&] { return app->count("sale") == sales + 1; }, 30));
        ASSERT_TRUE(pumpUntil([&] { return maker.server.records().size() == sales + 1; }));
    }
    const auto charges = server.charges();
    ASSERT_EQ(charges.size(), 3u);
    for (const auto& charge : charges) EXPECT_EQ(charge.amount, 1250);
}

// A number is read by its value and a text by its form: each row's amount is what the service gives
// back of the charge, or the request is refused before anything leaves.
TEST_F(DravitonDriverTest, EachAmountReachesTheServiceAsTheValueItNames) {
    startUp();
    const std::string charge = seedCharge("100000.00");
    struct Row {
        const char* what;
        Value amount;
        std::int64_t refunded;  // 0: refused as no amount
    };
    const Row rows[] = {
        {"a whole number", Value(1250), 1250},
        {"its value with a point", Value::parse("1250.0"), 1250},
        {"its value with an exponent", Value::parse("1.25e3"), 1250},
        {"digits", Value("1250"), 1250},
        {"a fraction is major units", Value::parse("12.5"), 1250},
        {"a text in major units with a dollar sign", Value("$12.50"), 1250},
        {"a whole value written with decimals", Value::parse("12.00"), 12},
        {"binary noise", Value(0.1 + 0.2), 0},
        {"negative zero", Value(-0.0), 0},
        {"huge", Value::parse("1e300"), 0},
        {"negative", Value::parse("-12.5"), 0},
    };
    std::vector<std::int64_t> expected;
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.what) + ": " + row.amount.dump());
        const std::size_t refunds = app->count("refund");
        const std::size_t requests = server.requests().size();
        std::optional<Error> error;
        vendamo->processReturnWithError(Value{{"Amount", row.amount}, {"Reference", charge}}, &error);
        if (row.refunded == 0) {
            ASSERT_TRUE(error);
            EXPECT_EQ(*error, Error("NO Amount", 5007));
            EXPECT_EQ(server.requests().size(), requests) << "nothing left for the service";
            continue;
        }
        ASSERT_FALSE(error) << error->description();
        ASSERT_TRUE(pumpUntil([&] { return app->count("refund") == refunds + 1; }));
        expected.push_back(row.refunded);
        EXPECT_EQ(server.charge(charge)->refunds, expected);
    }
}

// The service refuses a refund beyond what remains of the charge: the app hears its refusal in full,
// and nothing is given back.
TEST_F(DravitonDriverTest, ARefundBeyondWhatRemainsOfTheChargeIsRefused) {
    startUp();
    const std::string charge = seedCharge("12.50");
    struct Row {
        const char* amount;
        bool approved;
    };
    const Row rows[] = {{"2000", false}, {"1000", true}, {"300", false}, {"250", true}};
    std::vector<std::int64_t> refunded;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.amount);
        const std::size_t refunds = app->count("refund");
        std::optional<Error> error;
        vendamo->processReturnWithError(Value{{"Amount", row.amount}, {"Reference", charge}}, &error);
        ASSERT_FALSE(error);
        ASSERT_TRUE(pumpUntil([&] { return app->count("refund") == refunds + 1; }));
        const Value result = std::find_if(app->calls.rbegin(), app->calls.rend(), [](const auto& call) {
                                 return call.first == "refund";
                             })->second;
        if (row.approved) {
            refunded.push_back(std::stoll(row.amount));
            EXPECT_EQ(result.value("Refunded", ""), "Refunded") << result.dump();
        } else {
            ASSERT_EQ(result.size(), 1u) << result.dump();
            EXPECT_NE(result.value("error", "").find("Refund exceeds the captured amount"), std::string::npos)
                << result.dump();
        }
        EXPECT_EQ(server.charge(charge)->refunds, refunded);
    }
}

// A reader whose connection fails leaves its transaction resting: the sale is begun again in a new
// transaction, and charges once the reader connects; after the last attempt it ends with an error the
// app can act on, and charges nothing.
TEST_F(DravitonDriverTest, ASaleWhoseReaderDoesNotConnectIsBegunAgainThenEndsWithAnError) {
    const sim::KespaCard card = readyForCardSales();
    const auto failConnection = [&] {
        const std::weak_ptr<draviton::DVTTransaction> failed = driver->mdvttransaction();
        ASSERT_FALSE(failed.expired());
        driver->transactionDidReceiveCardReaderEventCardReaderInfo(
            *failed.lock(), draviton::DVTCardReaderEventReaderConnectionErrored, nullptr);
        ASSERT_TRUE(pumpUntil([&] { return failed.expired(); })) << "the failed transaction goes";
    };

    std::optional<Error> error;
    const std::size_t waits = sent("8100").size();
    vendamo->processSaleWithError(Value{{"Amount", "1250"}}, &error);
    ASSERT_FALSE(error);
    ASSERT_TRUE(pumpUntil([&] { return driver->mdvttransaction() != nullptr; }));
    ASSERT_NO_FATAL_FAILURE(failConnection());
    ASSERT_TRUE(pumpUntil([&] {
        reader->advertiseNow();
        return readerWaitsForChip(waits);
    })) << "the sale begun again armed its card wait";
    readerCardResult(0x01);
    ASSERT_TRUE(pumpUntil([&] { return app->count("sale") == 1; }, 30));
    const auto lastSale = [&] {
        const auto last = std::find_if(app->calls.rbegin(), app->calls.rend(),
                                       [](const auto& call) { return call.first == "sale"; });
        return last->second;
    };
    EXPECT_EQ(lastSale()["status"], "APPROVED");
    EXPECT_EQ(server.charges().size(), 1u);

    vendamo->processSaleWithError(Value{{"Amount", "730"}}, &error);
    ASSERT_FALSE(error);
    for (int attempt = 1; attempt <= Dravitonv4::kReaderConnectionAttempts; ++attempt) {
        SCOPED_TRACE(attempt);
        ASSERT_TRUE(pumpUntil([&] { return driver->mdvttransaction() != nullptr; }));
        ASSERT_NO_FATAL_FAILURE(failConnection());
    }
    ASSERT_TRUE(pumpUntil([&] { return app->count("sale") == 2; }));
    EXPECT_EQ(lastSale(), (Value{{"error", Dravitonv4::kReaderConnectionFailed}}));
    EXPECT_EQ(driver->mdvttransaction(), nullptr);
    EXPECT_EQ(server.charges().size(), 1u);
}

// The Draviton server's address as a new user set it, without its "/v1" and "/v2" paths: the merchant's
// account cannot be loaded from there.
class DravitonAccountTest : public DravitonDriverTest {
  protected:
    void SetUp() override {
        DravitonDriverTest::SetUp();
        if (HasFatalFailure()) return;
        root = server.https().baseUrl();
        draviton::setBaseUrlV1Production(root);
        auto settings = draviton::DVTServerSettings::current();
        settings.baseUrlV2Production = root;
        draviton::DVTServerSettings::set(settings);
        // The R620 is on with a chip card in it: a sale that reached the reader would wait for it.
        powerR620();
        sim::KespaCard card;
        card.pinRequired = false;
        emulator->insertCard(card);
        cardFollowsTheHost();
    }

    // The two start-up reports of an app: created, then failed.
    void expectStartUpFailed(const DravitonApp& heard) const {
        ASSERT_EQ(heard.count("initialisCompleted"), 2u);
        std::vector<Value> reports;
        for (const auto& call : heard.calls) {
            if (call.first == "initialisCompleted") reports.push_back(call.second);
        }
        EXPECT_EQ(reports[0], (Value{{"success", true}, {"error", ""}}));
        EXPECT_EQ(reports[1]["success"], false);
        EXPECT_EQ(reports[1]["error"], draviton::kErrorDomain);
        EXPECT_EQ(reports[1]["code"], draviton::kErrorCodeCredentialsInvalid);
        const std::string description = reports[1].value("description", "");
        EXPECT_NE(description.find(root + " "), std::string::npos) << description;
        EXPECT_NE(description.find("1220"), std::string::npos) << description;
    }

    std::string root;  // the server's address without its paths
};

TEST_F(DravitonAccountTest, AStartUpWhoseAccountCannotLoadReportsTheAddressAndCode) {
    // Only what a host's console shows by default: warnings and errors.
    vplatform::setLogThreshold(vplatform::LogLevel::Warning);
    vendamo = Vendamo::initwithDelegate("merchant", app);
    ASSERT_TRUE(pumpUntil([&] { return app->count("initialisCompleted") == 2; }))
        << "the failed account is reported as the end of the start-up";
    vplatform::setLogThreshold(vplatform::LogLevel::Debug);
    ASSERT_NO_FATAL_FAILURE(expectStartUpFailed(*app));
    EXPECT_TRUE(log.contains("Draviton start-up failed: ")) << log.joined();
    EXPECT_TRUE(log.contains(root + " (1220)")) << log.joined();
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path.rfind("/merchant_account/", 0), 0u) << requests[0].path;

    // A later start-up in the process keeps the driver, and its app hears the failure too.
    auto second = std::make_shared<DravitonApp>();
    auto again = Vendamo::initwithDelegate("merchant", second);
    ASSERT_TRUE(pumpUntil([&] { return second->count("initialisCompleted") == 2; }));
    ASSERT_NO_FATAL_FAILURE(expectStartUpFailed(*second));
    EXPECT_EQ(app->count("initialisCompleted"), 2u);
}

// A sale or authorisation without the account ends with an error, whether it was begun while the
// account loaded or after it failed; no card is read and nothing is charged.
TEST_F(DravitonAccountTest, ASaleWithoutTheAccountEndsWithAnErrorAndChargesNothing) {
    ASSERT_NO_FATAL_FAILURE(startUpWithTheAccountHeld());
    std::optional<Error> error;
    const std::size_t waits = sent("8100").size();

    vendamo->processAuthorizationWithError(Value{{"Amount", "1250"}}, &error);
    ASSERT_FALSE(error);
    server.holdMerchantInfo(false);
    ASSERT_TRUE(pumpUntil([&] { return app->count("auth") == 1; }))
        << "the authorisation begun while the account loaded ends with it";
    EXPECT_EQ(app->only("auth"), (Value{{"error", Dravitonv4::kInvalidCredentials}}));
    EXPECT_EQ(app->count("initialisCompleted"), 2u);

    vendamo->processSaleWithError(Value{{"Amount", "1250"}}, &error);
    ASSERT_FALSE(error);
    ASSERT_TRUE(pumpUntil([&] { return app->count("sale") == 1; }));
    EXPECT_EQ(app->only("sale"), (Value{{"error", Dravitonv4::kInvalidCredentials}}));
    EXPECT_TRUE(log.contains("Draviton sale not begun: the merchant account is not valid"));

    EXPECT_EQ(driver->mdvttransaction(), nullptr) << "no transaction was made";
    EXPECT_EQ(sent("8100").size(), waits) << "the reader armed no card wait";
    EXPECT_TRUE(server.charges().empty());
    EXPECT_EQ(makerRequestsTo("/v2/transactions"), 0u);
}

// An account that is merely slow to load: the sale begun meanwhile waits for it, then takes the chip
// card the account allows and is charged.
TEST_F(DravitonDriverTest, ASaleBegunWhileTheAccountLoadsWaitsForItAndTakesTheChip) {
    powerR620();
    sim::KespaCard card;
    card.pinRequired = false;
    emulator->insertCard(card);
    cardFollowsTheHost();
    app->onSignature = [this] { vendamo->signatureCapturedWithImag(true, Bytes{0x89, 'P', 'N', 'G'}); };
    ASSERT_NO_FATAL_FAILURE(startUpWithTheAccountHeld());
    ASSERT_FALSE(accountLoaded());
    std::optional<Error> error;
    vendamo->processSaleWithError(Value{{"Amount", "1250"}}, &error);
    ASSERT_FALSE(error);
    vplatform::MainQueue::shared()->runFor(std::chrono::milliseconds(200));
    EXPECT_EQ(driver->mdvttransaction(), nullptr) << "the sale waits for the account";
    EXPECT_EQ(app->count("sale"), 0u);

    server.holdMerchantInfo(false);
    ASSERT_TRUE(pumpUntil([&] { return accountLoaded(); }));
    dipOnceArmed();
    ASSERT_TRUE(pumpUntil([&] { return app->count("sale") == 1; }, 30));
    EXPECT_EQ(app->only("sale")["status"], "APPROVED");
    EXPECT_EQ(server.charges().size(), 1u);
    EXPECT_EQ(app->count("initialisCompleted"), 1u) << "a slow account is no failure";
    EXPECT_TRUE(pumpUntil([&] { return repliesLogged("store success?") == 1; }));
}

// The account is valid for six hours after it loaded, and a till stays open longer. What is begun after
// it expired waits while it loads again; when that load fails it ends before any card is read, and the
// next sale loads it again and is charged.
TEST_F(DravitonDriverTest, ASaleAfterTheAccountExpiredLoadsItAgainFirst) {
    readyForCardSales();
    const auto credentials = draviton::DVTCredentials::currentCredentials();
    ASSERT_TRUE(credentials);
    const auto loads = [&] {
        const auto requests = server.requests();
        return std::count_if(requests.begin(), requests.end(), [](const auto& r) {
            return r.path.find("/merchant_account/") != std::string::npos;
        });
    };
    const auto loadsAtStart = loads();
    credentials->setLastRefresh(vplatform::wallClockNow() - draviton::DVTCredentials::kValidity -
                                std::chrono::seconds(1));

    // The server is slow, then down: a sale and an authorisation begun meanwhile wait for one load, and
    // end with it before any card is read.
    server.holdMerchantInfo(true);
    server.setMerchantInfoDown(true);
    std::optional<Error> error;
    vendamo->processSaleWithError(Value{{"Amount", "1250"}}, &error);
    ASSERT_FALSE(error);
    ASSERT_TRUE(pumpUntil([&] { return loads() == loadsAtStart + 1; }));
    vendamo->processAuthorizationWithError(Value{{"Amount", "300"}}, &error);
    ASSERT_FALSE(error);
    vplatform::MainQueue::shared()->runFor(std::chrono::milliseconds(200));
    EXPECT_EQ(app->count("sale") + app->count("auth"), 0u) << "they wait for the account";
    server.holdMerchantInfo(false);
    ASSERT_TRUE(pumpUntil([&] { return app->count("sale") == 1 && app->count("auth") == 1; }));
    EXPECT_EQ(app->only("sale"), (Value{{"error", Dravitonv4::kInvalidCredentials}}));
    EXPECT_EQ(app->only("auth"), (Value{{"error", Dravitonv4::kInvalidCredentials}}));
    EXPECT_EQ(loads(), loadsAtStart + 1) << "loaded again once, for both";
    EXPECT_EQ(driver->mdvttransaction(), nullptr);
    EXPECT_TRUE(server.charges().empty());

    // It is back: the next sale loads the account again and is charged.
    server.setMerchantInfoDown(false);
    vendamo->processSaleWithError(Value{{"Amount", "1250"}}, &error);
    ASSERT_FALSE(error);
    dipOnceArmed();
    ASSERT_TRUE(pumpUntil([&] { return app->count("sale") == 2; }, 30));
    EXPECT_EQ(app->calls.back().first, "sale");
    EXPECT_EQ(app->calls.back().second["status"], "APPROVED") << app->calls.back().second.dump();
    EXPECT_EQ(loads(), loadsAtStart + 2);
    EXPECT_EQ(server.charges().size(), 1u);
    EXPECT_EQ(app->count("initialisCompleted"), 1u) << "a later load is no start-up";
}

// The emulator lets go of a held account request as it stops, so that a test which fails while holding
// one still ends.
TEST_F(DravitonDriverTest, AHeldAccountRequestDoesNotKeepTheServerFromStopping) {
    ASSERT_NO_FATAL_FAILURE(startUpWithTheAccountHeld());
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        server.stop();
        stopped = true;
    });
    const bool ended = pumpUntil([&] { return stopped.load(); }, 10);
    server.holdMerchantInfo(false);  // so that the stop ends and its thread can be joined either way
    stopper.join();
    EXPECT_TRUE(ended) << "the stop waited for the held request";
}

// Every log on at its most verbose (library and app lines into the log file, the framework's logger),
// a whole sale, then every line and every file the SDK wrote is searched for what the card, the reader
// and the merchant put on the wire.
TEST_F(DravitonDriverTest, AWholeSaleAtTheMostVerboseLogsLeavesNoSecretInAnyLogOrFile) {
    const std::string makerToken = "mk-Zr81Lq5Tn4";
    maker.server.setGatewayConfiguration(makerToken, {{"name", "draviton"},
                                                      {"sandbox", true},
                                                      {"login", draviton::testing::kTxApiKey},
                                                      {"passkey", draviton::testing::kTxAccountToken}});
    Global::sharedGlobal().setLogMode(true);
    Global::sharedGlobal().setFilelog(true);
    draviton::DVTLogger::sharedLogger().setLogging(true);
    facade->setDebugLogEnabled(true);  // the reader controller's own debug lines
    controller->setStateChangeDebugLogEnabled(true);
    powerR620();
    sim::KespaCard card;
    card.pinRequired = false;
    emulator->insertCard(card);
    cardFollowsTheHost();
    app->onSignature = [&] { vendamo->signatureCapturedWithImag(true, Bytes{0x89, 'P', 'N', 'G'}); };
    vendamo = Vendamo::initwithDelegate(makerToken, app);
    ASSERT_TRUE(pumpUntil([&] { return app->count("initialisCompleted") > 0; }));
    ASSERT_EQ(app->only("initialisCompleted"), (Value{{"success", true}, {"error", ""}}));
    ASSERT_TRUE(pumpUntil([&] { return accountLoaded(); }));
    std::optional<Error> error;
    vendamo->connectDeviceConfigerror("R620", &error);
    ASSERT_FALSE(error);
    vendamo->processSaleWithError(Value{{"Amount", "1250"}}, &error);
    ASSERT_FALSE(error);
    dipOnceArmed();
    ASSERT_TRUE(pumpUntil([&] { return app->count("sale") == 1; }, 30));
    ASSERT_EQ(app->only("sale")["status"], "APPROVED");
    ASSERT_TRUE(pumpUntil([&] { return maker.server.records().size() == 1; }));
    const auto fileLines = [] {
        return FileControl().readFileAtFile("logs", LogfileController::currentFileName()).value_or("");
    };
    ASSERT_TRUE(pumpUntil([&] { return repliesLogged("store success?") == 1; }));
    Global::sharedGlobal().setFilelog(false);

    testing::LeakHunt hunt;
    hunt.add("platform log", log.joined());
    hunt.addAppFiles();
    const std::string fileLog = fileLines();
    ASSERT_NE(fileLog.find("LIBRARY:"), std::string::npos) << "the library wrote its lines to the file";
    ASSERT_NE(log.joined().find("Draviton "), std::string::npos) << "the framework's logger wrote";
    ASSERT_NE(log.joined().find("<KespaController: "), std::string::npos) << "the reader controller wrote";
    ASSERT_GE(hunt.fileCount(), 1u);
    const std::string track2 = card.pan + "D" + card.expiry + card.serviceCode;
    const std::vector<testing::LeakSecret> secrets{
        {"card number", card.pan},
        {"card number's hidden digits", card.pan.substr(6, card.pan.size() - 10)},
        {"track 2", track2},
        {"track 2", card.pan + "=" + card.expiry + card.serviceCode},
        {"track data key", r620Profile().trackDataKeyHex},
        {"reader PIN key", "0123456789ABCDEFFEDCBA9876543210"},
        {"API key", draviton::testing::kTxApiKey},
        {"account token", draviton::testing::kTxAccountToken},
        {"merchant token", makerToken},
    };
    const auto leaks = hunt.leaksOf(secrets);
    EXPECT_TRUE(leaks.empty()) << testing::LeakHunt::describe(leaks);
}

// A sale that cannot be marked in flight (the app folder takes no write) does not begin: no transaction,
// no card wait, no charge, and the app hears why.
TEST_F(DravitonDriverTest, ASaleThatCannotBeMarkedInFlightNeverBegins) {
    powerR620();
    startUp();
    const std::size_t waits = sent("8100").size();
    std::optional<Error> error;
    {
        testing::FailingOutboxDisk failing;
        vendamo->processSaleWithError(Value{{"Amount", "1250"}}, &error);
        ASSERT_FALSE(error);
        ASSERT_TRUE(pumpUntil([&] { return app->count("sale") == 1; }));
    }
    EXPECT_EQ(app->only("sale"), refusalResult(saleNotMarkedError()));
    EXPECT_EQ(driver->mdvttransaction(), nullptr) << "no transaction was made";
    EXPECT_EQ(sent("8100").size(), waits) << "the reader armed no card wait";
    EXPECT_TRUE(server.charges().empty());
}

TEST_F(DravitonDriverTest, ADeclinedSaleGivesDeclinedAndStoresNothing) {
    powerR620();
    sim::KespaCard card;
    card.pinRequired = false;
    emulator->insertCard(card);
    cardFollowsTheHost();
    server.scriptNextCharge(sim::DravitonServer::Outcome::Decline, "Insufficient funds");
    startUp();
    std::optional<Error> error;
    vendamo->processSaleWithError(Value{{"Amount", "12.50"}}, &error);
    EXPECT_FALSE(error);
    dipOnceArmed();
    ASSERT_TRUE(pumpUntil([&] { return app->count("sale") == 1; }, 30));
    EXPECT_EQ(app->only("sale"), (Value{{"error", "Declined"}}));
    vplatform::MainQueue::shared()->runFor(std::chrono::milliseconds(300));
    EXPECT_EQ(makerRequestsTo("/v2/transactions"), 0u);
}

TEST_F(DravitonDriverTest, TheAppChoosesTheApplicationAndAnIndexPastTheListChangesNothing) {
    readyForApplicationChoice();
    // A choice past the list first, then a valid one; the sale goes on with the valid one.
    app->onApplications = [&](const Value&) {
        vplatform::MainQueue::shared()->post([&] {
            vendamo->applicationSelected(2);
            vendamo->applicationSelected(-1);
            vendamo->applicationSelected(1);
        });
    };
    app->onSignature = [&] { vendamo->signatureCapturedWithImag(true, Bytes{0x89, 'P', 'N', 'G'}); };
    std::optional<Error> error;
    vendamo->processSaleWithError(Value{{"Amount", "700"}}, &error);
    dipOnceArmed();
    ASSERT_TRUE(pumpUntil([&] { return app->count("sale") == 1; }, 30));
    EXPECT_EQ(app->only("EMVApplicationList"), (Value{"VISA CREDIT", "VISA DEBIT"}));
    EXPECT_EQ(emulator->cardDialogue().selectedApplication, 1);
    EXPECT_EQ(app->only("sale")["status"], "APPROVED");
    EXPECT_EQ(app->only("sale")["AuthorizedAmount"], "700");
    EXPECT_TRUE(pumpUntil([&] { return repliesLogged("store success?") == 1; }));
    EXPECT_TRUE(log.contains("applicationSelected: index 2 is outside the 2 offered applications"));
    EXPECT_TRUE(log.contains("applicationSelected: index -1 is outside the 2 offered applications"));
}

// Every delegate call of a sale with its questions and of the follow-ups comes on the main queue, which
// this test's thread pumps; so does one the library would make from another thread.
TEST_F(DravitonDriverTest, EveryDelegateCallOfTheFlowsReachesTheAppOnTheMainQueue) {
    readyForApplicationChoice();
    app->onApplications = [&](const Value&) {
        vplatform::MainQueue::shared()->post([&] { vendamo->applicationSelected(1); });
    };
    app->onSignature = [&] { vendamo->signatureCapturedWithImag(true, Bytes{0x89, 'P', 'N', 'G'}); };
    std::optional<Error> error;
    vendamo->processSaleWithError(Value{{"Amount", "700"}}, &error);
    ASSERT_FALSE(error);
    dipOnceArmed();
    ASSERT_TRUE(pumpUntil([&] { return app->count("sale") == 1; }, 30));
    const std::string reference = app->only("sale").value("Reference", "");
    vendamo->processReturnWithError(Value{{"Amount", "100"}, {"Reference", reference}}, &error);
    vendamo->processCaptureWithError(Value{{"Amount", "100"}, {"Reference", "ch_404"}}, &error);
    ASSERT_FALSE(error);
    ASSERT_TRUE(pumpUntil([&] { return app->count("refund") == 1 && app->count("capture") == 1; }, 30));
    // The sale is on the maker's server before the void looks it up: a lookup that overtakes the
    // store finds nothing, and the update is never sent.
    ASSERT_TRUE(pumpUntil([&] {
        const auto records = maker.server.records();
        return std::any_of(records.begin(), records.end(),
                           [&](const auto& r) { return r.data.value("Reference", "") == reference; });
    }));
    vendamo->processVoidWithError(Value{{"Amount", "700"}, {"Reference", reference}}, &error);
    ASSERT_FALSE(error);
    ASSERT_TRUE(pumpUntil([&] { return app->count("void") == 1; }, 30));
    ASSERT_TRUE(driver->mdvttransaction());
    const std::size_t detached = app->count("devicedisattached");
    std::thread([&] {
        driver->transactionDidReceiveCardReaderEventCardReaderInfo(
            *driver->mdvttransaction(), draviton::DVTCardReaderEventReaderDisconnected, nullptr);
    }).join();
    EXPECT_EQ(app->count("devicedisattached"), detached) << "it waits for the main queue";
    ASSERT_TRUE(pumpUntil([&] { return app->count("devicedisattached") == detached + 1; }));

    for (const char* call : {"initialisCompleted", "deviceconnectionComplete", "EMVApplicationList",
                             "captureSignature", "sale", "refund", "capture", "void", "devicedisattached"}) {
        SCOPED_TRACE(call);
        EXPECT_GE(app->count(call), 1u);
    }
    EXPECT_GE(app->heard("Looking For reader"), 1u);
    EXPECT_EQ(app->offMain, std::vector<std::string>{}) << "every call on the main queue";
    // The sale's and the refund's records are stored and the void's update has been answered.
    EXPECT_TRUE(pumpUntil(
        [&] { return repliesLogged("store success?") >= 2 && repliesLogged("update success?") >= 1; }));
}

// The service asks no voice referral and a running transaction cannot be cancelled: both calls say so.
TEST_F(DravitonDriverTest, CallsWithoutEffectOnThisGatewaySaySo) {
    startUp();
    testing::expectWithoutEffect(
        *vendamo, "Draviton",
        {{"phoneReferral:withAuthcode:", [](Vendamo& f, auto*) { f.phoneReferralWithAuthcode(true, "A1"); },
          ""},
         {"terminateTransaction", [](Vendamo& f, auto*) { f.terminateTransaction(); }, ""}},
        [](const std::string&) { return Value(); });
}

TEST_F(DravitonDriverTest, AnAppWithoutTheOptionalQuestionsGetsTheFirstApplicationAndNoSignature) {
    app->optional = {};
    readyForApplicationChoice();
    std::optional<Error> error;
    vendamo->processSaleWithError(Value{{"Amount", "700"}}, &error);
    dipOnceArmed();
    ASSERT_TRUE(pumpUntil([&] { return app->count("sale") == 1; }, 30));
    EXPECT_EQ(emulator->cardDialogue().selectedApplication, 0);
    EXPECT_EQ(app->only("sale")["status"], "APPROVED");
    EXPECT_EQ(app->count("EMVApplicationList") + app->count("captureSignature"), 0u);
    EXPECT_TRUE(server.signatures().empty()) << "no image was attached";
    EXPECT_TRUE(pumpUntil([&] { return repliesLogged("store success?") == 1; }));
}

TEST_F(DravitonDriverTest, WithoutTheReaderTheReminderComesAfterTenSeconds) {
    startUp();
    auto clock = std::make_shared<vplatform::VirtualClock>();
    vplatform::ClockScope scope(clock);
    const char* reminder = Dravitonv4::kReaderReminder;

    std::optional<Error> error;
    vendamo->processSaleWithError(Value{{"Amount", "1250"}}, &error);
    ASSERT_FALSE(error);
    clock->advance(std::chrono::milliseconds(9990));
    EXPECT_EQ(app->heard(reminder), 0u);
    clock->advance(std::chrono::milliseconds(20));
    EXPECT_EQ(app->heard(reminder), 1u);
    clock->advance(std::chrono::seconds(30));
    EXPECT_EQ(app->heard(reminder), 1u) << "one reminder per sale";
    EXPECT_TRUE(server.charges().empty());

    // A reader that reports Connected (or Disconnected) first stops the reminder.
    for (const std::int64_t event : {std::int64_t{draviton::DVTCardReaderEventConnected},
                                     std::int64_t{draviton::DVTCardReaderEventReaderDisconnected}}) {
        SCOPED_TRACE(event);
        app->messages.clear();
        vendamo->processAuthorizationWithError(Value{{"Amount", "1250"}}, &error);
        ASSERT_FALSE(error);
        clock->advance(std::chrono::seconds(5));
        ASSERT_TRUE(driver->mdvttransaction());
        driver->transactionDidReceiveCardReaderEventCardReaderInfo(*driver->mdvttransaction(), event,
                                                                   nullptr);
        clock->advance(std::chrono::seconds(10));
        EXPECT_EQ(app->heard(reminder), 0u);
    }
    EXPECT_EQ(app->count("devicedisattached"), 1u);
}

// A sale begun again after its reader's connection failed is still one sale: the merchant hears one
// reminder, ten seconds after the sale started, not one more for the attempt.
TEST_F(DravitonDriverTest, ASaleBegunAgainAfterItsReaderFailedRemindsOnce) {
    startUp();
    auto clock = std::make_shared<vplatform::VirtualClock>();
    vplatform::ClockScope scope(clock);
    const char* reminder = Dravitonv4::kReaderReminder;

    std::optional<Error> error;
    vendamo->processSaleWithError(Value{{"Amount", "1250"}}, &error);
    ASSERT_FALSE(error);
    clock->advance(std::chrono::seconds(2));
    const std::weak_ptr<draviton::DVTTransaction> failed = driver->mdvttransaction();
    ASSERT_FALSE(failed.expired());
    driver->transactionDidReceiveCardReaderEventCardReaderInfo(
        *failed.lock(), draviton::DVTCardReaderEventReaderConnectionErrored, nullptr);
    clock->runUntilIdle();
    ASSERT_TRUE(failed.expired()) << "the sale was begun again in a new transaction";
    ASSERT_TRUE(driver->mdvttransaction());

    clock->advance(std::chrono::milliseconds(7990));
    EXPECT_EQ(app->heard(reminder), 0u);
    clock->advance(std::chrono::milliseconds(20));
    EXPECT_EQ(app->heard(reminder), 1u) << "ten seconds after the sale started";
    clock->advance(std::chrono::seconds(30));
    EXPECT_EQ(app->heard(reminder), 1u) << "one reminder for the sale, none for the attempt";
    EXPECT_EQ(app->count("sale"), 0u) << "the sale still waits for its reader";
    EXPECT_TRUE(server.charges().empty());
}

TEST_F(DravitonDriverTest, RefusedRequestsSetTheirErrorAndStartNothing) {
    startUp(false);
    using Call = void (Vendamo::*)(const Value&, std::optional<Error>*);
    struct Case {
        const char* what;
        Call call;
        Value request;
        Error expected;
    };
    const Value complete{{"Amount", "1250"}, {"Reference", "ch_1"}};
    const Case beforeConnecting[] = {
        {"sale", &Vendamo::processSaleWithError, complete, Error("PinPad not Connected", 1010)},
        {"auth", &Vendamo::processAuthorizationWithError, complete, Error("PinPad not Connected", 1010)},
        {"void", &Vendamo::processVoidWithError, complete, Error("PinPad not Connected", 5007)},
        {"refund", &Vendamo::processReturnWithError, complete, Error("PinPad not Connected", 5007)},
        {"capture", &Vendamo::processCaptureWithError, complete, Error("PinPad not Connected", 5007)},
    };
    const Case connected[] = {
        {"sale", &Vendamo::processSaleWithError, Value::object(), Error("NO Amount", 5007)},
        {"auth with a null amount", &Vendamo::processAuthorizationWithError, Value{{"Amount", nullptr}},
         Error("NO Amount", 5007)},
        {"void without either", &Vendamo::processVoidWithError, Value::object(), Error("NO Amount", 5007)},
        {"refund", &Vendamo::processReturnWithError, Value{{"Reference", "ch_1"}}, Error("NO Amount", 5007)},
        {"capture", &Vendamo::processCaptureWithError, Value{{"Reference", "ch_1"}},
         Error("NO Amount", 5007)},
        {"void", &Vendamo::processVoidWithError, Value{{"Amount", "1"}}, Error("NO Reference", 5014)},
        {"refund", &Vendamo::processReturnWithError, Value{{"Amount", "1"}}, Error("NO Reference", 5014)},
        {"capture", &Vendamo::processCaptureWithError, Value{{"Amount", "1"}, {"Reference", Value::array()}},
         Error("NO Reference", 5014)},
    };
    const auto callsBefore = app->calls.size();
    const auto run = [&](const Case& c) {
        SCOPED_TRACE(c.what + (" " + c.request.dump()));
        std::optional<Error> error;
        (vendamo.get()->*c.call)(c.request, &error);
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, c.expected);
        EXPECT_FALSE(error->localizedDescription.empty()) << "the description says the cause";
    };
    for (const auto& c : beforeConnecting) run(c);

    std::optional<Error> error;
    driver->connectPinPad(&error);
    EXPECT_EQ(error, Error("Please Select Device", 4003));
    error.reset();
    driver->selectPinPadConfigurationError("R650", &error);
    EXPECT_EQ(error, Error("PramixERRORListUnknow", 5001));
    EXPECT_EQ(driver->mode(), Dravitonv4::kModeCreated);
    EXPECT_EQ(app->calls.size(), callsBefore);

    error.reset();
    vendamo->connectDeviceConfigerror("R620", &error);
    ASSERT_FALSE(error);
    EXPECT_EQ(driver->mode(), Dravitonv4::kModeConnected);
    const auto connectedCalls = app->calls.size();
    const auto serverBefore = server.requests().size();
    for (const auto& c : connected) run(c);
    vplatform::MainQueue::shared()->runFor(std::chrono::milliseconds(200));
    EXPECT_EQ(app->calls.size(), connectedCalls) << "no delegate call follows a refused request";
    EXPECT_EQ(server.requests().size(), serverBefore);
    EXPECT_EQ(makerRequestsTo("/v2/transactions"), 0u);
}

TEST_F(DravitonDriverTest, ASecondCreationKeepsTheDriverAndItsReaderStateAndReportsToTheNewApp) {
    startUp();
    auto second = std::make_shared<DravitonApp>();
    auto again = Vendamo::initwithDelegate("merchant", second);
    ASSERT_TRUE(pumpUntil([&] { return second->count("initialisCompleted") > 0; }));
    EXPECT_EQ(Vendamo::callone(), driver);
    EXPECT_EQ(driver->mode(), Dravitonv4::kModeConnected) << "no new reader choice is needed";
    std::optional<Error> error;
    again->processVoidWithError(Value{{"Amount", "100"}, {"Reference", "ch_unknown"}}, &error);
    EXPECT_FALSE(error);
    ASSERT_TRUE(pumpUntil([&] { return second->count("void") == 1; }));
    EXPECT_EQ(app->count("void"), 0u);
}

TEST_F(DravitonDriverTest, FollowUpsActOnTheServiceAndReportAndStoreTheirOwnOutcome) {
    startUp();
    const std::string sale = seedCharge("10.50");
    const std::string refunded = seedCharge("20.00");
    const std::string authorisation = seedCharge("8.00", true);
    storeRecordOf(sale);
    storeRecordOf(authorisation);

    using Call = void (Vendamo::*)(const Value&, std::optional<Error>*);
    struct Case {
        const char* what;
        Call call;
        Value request;
        const char* callback;
        Value expected;      // the keys checked (all of them for an error)
        const char* stored;  // "update", "store" or nothing
    };
    const std::string defaultCard = R"({"First6":"000000","Last4":"0000"})";
    const Case cases[] = {
        {"void", &Vendamo::processVoidWithError, Value{{"Amount", "1"}, {"Reference", sale}}, "void",
         Value{{"Transtype", "Void"},
               {"Voided", "Voided"},
               {"Refunded", "NotRefunded"},
               {"status", "APPROVED"},
               {"AuthorizedAmount", "1050"},
               {"Reference", sale},
               {"Module", "R620"},
               {"Cardinfo", defaultCard}},
         "update"},
        {"void of a voided sale", &Vendamo::processVoidWithError, Value{{"Amount", "1"}, {"Reference", sale}},
         "void", Value{{"error", "Transaction is not Valid"}}, nullptr},
        {"capture of fifty cents", &Vendamo::processCaptureWithError,
         Value{{"Amount", "0.50"}, {"Reference", authorisation}}, "capture",
         Value{{"Transtype", "Capture"}, {"AuthorizedAmount", "050"}, {"status", "APPROVED"}}, "update"},
        {"refund with the app's card summary", &Vendamo::processReturnWithError,
         Value{{"Amount", "500"},
               {"Reference", refunded},
               {"Cardinfo", R"({"First6":"4111119999","Last4":"991111","PAN":"4111111111111111"})"}},
         "refund",
         Value{{"Transtype", "Refund"},
               {"Refunded", "Refunded"},
               {"AuthorizedAmount", "500"},
               {"Cardinfo", R"({"First6":"411111","Last4":"1111"})"}},
         "store"},
        // A void after a refund gives back what remains of the charge.
        {"void of a sale with a refund", &Vendamo::processVoidWithError,
         Value{{"Amount", "1"}, {"Reference", refunded}}, "void", Value{{"Voided", "Voided"}}, nullptr},
        {"unknown reference", &Vendamo::processCaptureWithError,
         Value{{"Amount", "1"}, {"Reference", "ch_404"}}, "capture", Value(), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        app->calls.clear();
        const auto stores = makerRequestsTo("/v2/transactions/store");
        const auto updates = makerRequestsTo("/v2/transactions/update");
        std::optional<Error> error;
        (vendamo.get()->*c.call)(c.request, &error);
        EXPECT_FALSE(error);
        ASSERT_TRUE(pumpUntil([&] { return app->count(c.callback) == 1; }));
        const Value result = app->only(c.callback);
        if (c.expected.is_null()) {
            ASSERT_EQ(result.size(), 1u) << result.dump();
            // The retrieval error's full description, not its message alone.
            const std::string text = result.value("error", "");
            EXPECT_EQ(text.rfind("Error Domain=", 0), 0u) << text;
            EXPECT_NE(text.find("No such transaction"), std::string::npos) << text;
        } else if (c.expected.contains("error")) {
            EXPECT_EQ(result, c.expected);
        } else {
            for (const auto& [key, value] : c.expected.items()) {
                if (key == "Cardinfo") {
                    EXPECT_EQ(Value::parse(result[key].get<std::string>()),
                              Value::parse(value.get<std::string>()));
                } else {
                    EXPECT_EQ(result[key], value) << key;
                }
            }
        }
        const std::string stored = c.stored ? c.stored : "";
        if (stored == "update") {
            ASSERT_TRUE(pumpUntil([&] { return repliesLogged("update success?") > updates; }));
        } else if (stored == "store") {
            ASSERT_TRUE(pumpUntil([&] { return makerRequestsTo("/v2/transactions/store") > stores; }));
        } else {
            vplatform::MainQueue::shared()->runFor(std::chrono::milliseconds(200));
            EXPECT_EQ(makerRequestsTo("/v2/transactions/store"), stores);
            EXPECT_EQ(makerRequestsTo("/v2/transactions/update"), updates);
        }
    }
    EXPECT_TRUE(server.charge(sale)->voided);
    EXPECT_EQ(server.charge(authorisation)->captured, 50);
    EXPECT_EQ(server.charge(refunded)->refunds, std::vector<std::int64_t>{500});
    EXPECT_TRUE(server.charge(refunded)->voided);
    EXPECT_EQ(server.charge(refunded)->voidedAmount, 1500) << "20.00 less the 5.00 refunded";

    // The void updated the sale's record in place.
    ASSERT_TRUE(
        pumpUntil([&] { return !maker.server.records().empty() && maker.server.records()[0].updates > 0; }));
    const auto voided = maker.server.records()[0].data;
    EXPECT_EQ(voided["Reference"], sale);
    EXPECT_EQ(voided["Transtype"], "sale");
    EXPECT_EQ(voided["status"], "voided");
    EXPECT_EQ(voided["result"], "APPROVED");
    const auto records = maker.server.records();
    ASSERT_TRUE(pumpUntil([&] { return maker.server.records()[1].updates > 0; }));
    const auto captured = maker.server.records()[1].data;
    EXPECT_EQ(captured["Reference"], authorisation);
    EXPECT_EQ(captured["Transtype"], "Capture");
    EXPECT_EQ(captured["status"], "settled");
    EXPECT_EQ(captured["AuthorizedAmount"], "050");
    // The refund is a record of its own.
    const auto refund = std::find_if(records.begin(), records.end(), [](const sim::MakerRecord& r) {
        return r.data.value("Transtype", "") == "refund";
    });
    ASSERT_NE(refund, records.end());
    EXPECT_EQ(refund->data["status"], "settled");
    EXPECT_EQ(refund->data["AuthorizedAmount"], "500");
    EXPECT_EQ(refund->dataText.find("4111111111111111"), std::string::npos);
}

TEST_F(DravitonDriverTest, AFollowUpDuringARunningSaleReportsItsOwnAmount) {
    startUp();
    const std::string sale = seedCharge("20.00");
    const std::string authorisation = seedCharge("9.00", true);
    // A sale that waits for its reader: the driver holds its parameters (12.50) meanwhile.
    std::optional<Error> error;
    vendamo->processSaleWithError(Value{{"Amount", "1250"}}, &error);
    ASSERT_FALSE(error);
    ASSERT_TRUE(pumpUntil([&] { return driver->mdvttransaction() != nullptr; }));

    struct Case {
        const char* what;
        void (Vendamo::*call)(const Value&, std::optional<Error>*);
        Value request;
        const char* callback;
        const char* amount;
    };
    const Case cases[] = {
        {"refund", &Vendamo::processReturnWithError, Value{{"Amount", "300"}, {"Reference", sale}}, "refund",
         "300"},
        {"capture", &Vendamo::processCaptureWithError,
         Value{{"Amount", "9.00"}, {"Reference", authorisation}}, "capture", "900"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        (vendamo.get()->*c.call)(c.request, &error);
        ASSERT_FALSE(error);
        ASSERT_TRUE(pumpUntil([&] { return app->count(c.callback) == 1; }));
        EXPECT_EQ(app->only(c.callback)["AuthorizedAmount"], c.amount);
    }
    ASSERT_TRUE(pumpUntil([&] { return makerRequestsTo("/v2/transactions/store") == 1; }));
    ASSERT_TRUE(pumpUntil([&] { return maker.server.records().size() == 1; }));
    EXPECT_EQ(maker.server.records()[0].data["AuthorizedAmount"], "300") << "the stored refund too";
    // The capture's record was never stored here: its update stops at the lookup.
    EXPECT_TRUE(pumpUntil([&] {
        return repliesLogged("store success?") == 1 &&
               repliesLogged("no transaction id in the lookup reply") == 1;
    }));
    EXPECT_EQ(app->count("sale"), 0u) << "the sale still waits for its reader";
}

TEST(DravitonDriverRecords, TheResultBuilderFillsTheAppAndUploadForms) {
    DVTHistoricalTransaction record;
    record.setChargeId("ch_9");
    record.setReferenceId("ref_9");
    record.setCreatedAt(std::chrono::system_clock::time_point{} + std::chrono::hours(24 * 365 * 50));
    record.setTransactionParameters(draviton::DVTTransactionParameters::parametersWithAmountCredentials(
        DVTAmount(vplatform::Decimal::parse("12")), nullptr));
    const Value card = Dravitonv4::cardSummary(Value{{"First6", "476173"}, {"Last4", "0119"}});

    struct Case {
        long kind;
        std::optional<DVTAmount> amount;
        const char* digits;
        const char* appType;
        const char* uploadType;
        const char* status;
    };
    const Case cases[] = {
        {Dravitonv4::kKindSale, std::nullopt, "1200", "Sale", "SALE", "settled"},
        {Dravitonv4::kKindAuthorization, DVTAmount(vplatform::Decimal::parse("12.5")), "1250",
         "AUTHORIZATION", "AUTH", "settled"},
        {Dravitonv4::kKindCapture, DVTAmount(vplatform::Decimal::parse("0.5")), "050", "Capture", "Capture",
         "settled"},
        {Dravitonv4::kKindVoid, DVTAmount(vplatform::Decimal::parse("12.34")), "1234", "Void", "sale",
         "voided"},
        {Dravitonv4::kKindRefund, DVTAmount(vplatform::Decimal::parse("0.005")), "000", "Refund", "refund",
         "settled"},
        {Dravitonv4::kKindNone, std::nullopt, "1200", nullptr, nullptr, "settled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind);
        const Value app =
            Dravitonv4::prepareResultDictionaryWithTranstypeServerflg(record, c.kind, false, c.amount, card);
        const Value upload =
            Dravitonv4::prepareResultDictionaryWithTranstypeServerflg(record, c.kind, true, c.amount, card);
        EXPECT_EQ(app["AuthorizedAmount"], c.digits);
        EXPECT_EQ(app["AuthCode"], "ref_9");
        EXPECT_EQ(app["Reference"], "ch_9");
        EXPECT_EQ(app["Voided"], c.kind == Dravitonv4::kKindVoid ? "Voided" : "NOTVoided");
        EXPECT_EQ(app["Refunded"], c.kind == Dravitonv4::kKindRefund ? "Refunded" : "NotRefunded");
        EXPECT_EQ(app["status"], "APPROVED");
        EXPECT_EQ(app.contains("Transtype"), c.appType != nullptr);
        if (c.appType) {
            EXPECT_EQ(app["Transtype"], c.appType);
        }
        EXPECT_EQ(upload.contains("Transtype"), c.uploadType != nullptr);
        if (c.uploadType) {
            EXPECT_EQ(upload["Transtype"], c.uploadType);
        }
        EXPECT_EQ(upload["status"], c.status);
        EXPECT_EQ(upload["result"], "APPROVED");
        EXPECT_EQ(app["Cardinfo"], upload["cardinfo"]);
        EXPECT_EQ(Value::parse(app["Cardinfo"].get<std::string>()), card);
        EXPECT_FALSE(app.contains("cardinfo") || app.contains("result"));
        EXPECT_FALSE(upload.contains("Cardinfo"));
        for (const char* key :
             {"AuthorizedAmount", "AuthCode", "Reference", "Voided", "Refunded", "Module", "Date"})
            EXPECT_EQ(app[key], upload[key]) << key;
    }

    record.setError(Error("kErrorDomain", 1219, "Transaction type is invalid"));
    const Value failed = Dravitonv4::prepareResultDictionaryWithTranstypeServerflg(
        record, Dravitonv4::kKindRefund, true, std::nullopt, card);
    EXPECT_EQ(failed,
              (Value{{"error", Error("kErrorDomain", 1219, "Transaction type is invalid").description()}}));
}

TEST(DravitonDriverRecords, CardSummariesCarryOnlyTheFirstSixAndLastFour) {
    const std::pair<std::optional<Value>, Value> cases[] = {
        {Value{{"First6", "476173"}, {"Last4", "0119"}}, Value{{"First6", "476173"}, {"Last4", "0119"}}},
        {Value{{"First6", "4761739001010119"}, {"Last4", "4761739001010119"}, {"Name", "A B"}},
         Value{{"First6", "476173"}, {"Last4", "0119"}}},
        {Value{{"Last4", "0119"}}, Value{{"First6", ""}, {"Last4", "0119"}}},
        {Value::array({1, 2}), Value{{"First6", "000000"}, {"Last4", "0000"}}},
        {std::nullopt, Value{{"First6", "000000"}, {"Last4", "0000"}}},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in ? in->dump() : "(absent)");
        EXPECT_EQ(Dravitonv4::cardSummary(in), out);
    }
}

TEST(DravitonDriverRecords, StatesHaveTheirTexts) {
    const std::pair<std::int64_t, std::optional<std::string>> cases[] = {
        {0, "Unknow"},     {1, "Starting Transaction"}, {2, "Looking For reader"},
        {3, "processing"}, {4, "processing"},           {5, "completed"},
        {6, "deferred"},   {7, std::nullopt},           {-1, std::nullopt},
    };
    for (const auto& [state, text] : cases) {
        SCOPED_TRACE(state);
        EXPECT_EQ(Dravitonv4::getStateStr(state), text);
    }
}

// ---- Sales an earlier run left, and records that cannot be kept -------------------------------------------

// The app, taking the call about a sale in doubt.
struct DravitonInDoubtApp : DravitonApp {
    DravitonInDoubtApp() { optional.push_back("transactionInDoubt:"); }
    void transactionInDoubt(const Value& details) override { add("inDoubt", details); }
};

class DravitonLeftSaleTest : public DravitonDriverTest {
  protected:
    void TearDown() override {
        server.https().setWatcher(nullptr);
        RecordOutbox::setFileSyncForTesting(nullptr);
        DravitonDriverTest::TearDown();
    }

    // A sale of this merchant marked in flight, with the steps its charge noted: left with `clientUuid`
    // when not empty, answered with `chargeId` when not empty.
    static void leaveSale(const std::string& amount, const std::string& clientUuid,
                          const std::string& chargeId, bool approved) {
        using vplatform::GatewayStep;
        const auto step = [](GatewayStep::Kind kind, Value facts) {
            return vplatform::announceGatewayStep(GatewayStep{kind, "draviton", std::move(facts)});
        };
        ASSERT_TRUE(SaleJournal::shared().begin("merchant", "draviton", SaleJournal::kSale, amount));
        if (clientUuid.empty()) return;
        ASSERT_TRUE(step(GatewayStep::Kind::Leaving, Value{{"clientUuid", clientUuid}}));
        if (!chargeId.empty())
            ASSERT_TRUE(
                step(GatewayStep::Kind::Answered, Value{{"chargeId", chargeId}, {"approved", approved}}));
    }
    static std::size_t salesLeft() {
        std::size_t n = 0;
        for (const auto& item : RecordOutbox::list().items()) n += item.entry.value("kind", "") == "sale";
        return n;
    }
    std::size_t requestsNaming(const std::string& text) const {
        std::size_t n = 0;
        for (const auto& r : server.requests()) n += r.target.find(text) != std::string::npos;
        return n;
    }
    // Every request any client of this process started has had its answer (or failed): what was sent
    // has reached its peer.
    static bool nothingOnTheWire() { return vplatform::httpRequestsInFlight() == 0; }

    // The service voids the charge as asked by another till: a request of the test's own.
    bool voidAtTheService(const std::string& chargeId) {
        vplatform::HttpClientConfig config;
        config.caPem = server.https().caPem();
        vplatform::HttpClient client(config);
        vplatform::HttpRequest request;
        request.method = "POST";
        request.url = server.v1Base() + "/charges/" + chargeId + "/void";
        request.setHeader("Content-Type", "application/json");
        request.body = vplatform::bytesOf(Value{{"key", draviton::testing::kTxApiKey}}.dump());
        const auto result = client.exchange(request);
        return result.ok() && server.charge(chargeId) && server.charge(chargeId)->voided;
    }

    testing::FailingSync failingDisk;  // outlives every write the test's end still runs
};

// A left sale the service declined, or whose charge never left, charged nothing: it is settled without a
// word to the app and without asking the service; one answered as approved that the service holds voided
// already is looked up, not voided again. One whose charge left with no answer is told.
TEST_F(DravitonLeftSaleTest, ALeftSaleDeclinedOrNeverSentIsSettledSilently) {
    const std::string voidedThere = seedCharge("5.00");
    ASSERT_TRUE(voidAtTheService(voidedThere));
    const std::size_t voidsBefore = requestsNaming(voidedThere + "/void");
    ASSERT_NO_FATAL_FAILURE(leaveSale("1250", "U-declined", "ch-declined", false));
    ASSERT_NO_FATAL_FAILURE(leaveSale("990", "", "", false));
    ASSERT_NO_FATAL_FAILURE(leaveSale("500", "U-held", voidedThere, true));
    ASSERT_NO_FATAL_FAILURE(leaveSale("770", "U-lost", "", false));
    endTheRun(std::make_shared<DravitonInDoubtApp>());
    startUp(false);
    ASSERT_TRUE(pumpUntil([&] { return app->count("inDoubt") > 0 && salesLeft() == 0; }));
    ASSERT_TRUE(pumpUntil([&] { return nothingOnTheWire(); }));
    const Value told = app->only("inDoubt");
    EXPECT_EQ(told.value("Amount", std::string()), "770");
    EXPECT_EQ(told.value("Reference", std::string()), "U-lost");
    EXPECT_EQ(told.value("Gateway", std::string()), "Draviton");
    EXPECT_EQ(requestsNaming("ch-declined"), 0u) << "nothing to look up or void";
    EXPECT_GT(requestsNaming(voidedThere), voidsBefore) << "looked up";
    EXPECT_EQ(requestsNaming(voidedThere + "/void"), voidsBefore) << "not voided again";
}

// At a start, the void of an approved charge nobody recorded that fails on the network, or whose charge the
// service answers with an error that carries no code, waits for the next start (the mark stays, nobody is
// told); one the service refuses is told in doubt.
TEST_F(DravitonLeftSaleTest, AStartUpVoidThatFailsOnTheNetworkIsTriedNextStartAndARefusedOneIsToldInDoubt) {
    const std::string lost = seedCharge("12.50");
    ASSERT_NO_FATAL_FAILURE(leaveSale("1250", "U-1", lost, true));
    endTheRun(std::make_shared<DravitonInDoubtApp>());
    const auto triedNextStart = [&] { return repliesLogged("did not reach the gateway"); };
    server.https().pushReply("GET", "/v2/transactions/" + lost,
                             sim::Reply::json(200, R"({"code":0,"message":"Try again later"})"));
    startUp(false);
    ASSERT_TRUE(pumpUntil([&] { return triedNextStart() > 0; })) << log.joined();
    EXPECT_EQ(salesLeft(), 1u);
    EXPECT_EQ(app->count("inDoubt"), 0u);
    EXPECT_FALSE(server.charge(lost)->voided);

    endTheRun(std::make_shared<DravitonInDoubtApp>());
    const auto seen = triedNextStart();
    // The void's answer never comes back within the request's time.
    setRequestTimeout(std::chrono::seconds(3));
    server.https().pushReply("POST", "/v1/charges/" + lost + "/void",
                             sim::Reply{200, {}, R"({"voided":true})", std::chrono::seconds(60)});
    startUp(false);
    ASSERT_TRUE(pumpUntil([&] { return triedNextStart() > seen; })) << log.joined();
    EXPECT_EQ(salesLeft(), 1u);
    EXPECT_EQ(app->count("inDoubt"), 0u);
    EXPECT_FALSE(server.charge(lost)->voided);

    endTheRun(std::make_shared<DravitonInDoubtApp>());
    setRequestTimeout(std::chrono::seconds(10));
    startUp(false);
    ASSERT_TRUE(pumpUntil([&] { return salesLeft() == 0; })) << log.joined();
    EXPECT_TRUE(server.charge(lost)->voided);
    EXPECT_EQ(app->count("inDoubt"), 0u);

    const std::string kept = seedCharge("7.00");
    ASSERT_NO_FATAL_FAILURE(leaveSale("700", "U-2", kept, true));
    endTheRun(std::make_shared<DravitonInDoubtApp>());
    server.https().pushReply(
        "POST", "/v1/charges/" + kept + "/void",
        sim::Reply::json(200, R"({"voided":false,"message":"Outside the void window"})"));
    startUp(false);
    ASSERT_TRUE(pumpUntil([&] { return app->count("inDoubt") > 0; })) << log.joined();
    const Value told = app->only("inDoubt");
    EXPECT_EQ(told.value("Reference", std::string()), kept);
    EXPECT_EQ(told.value("Amount", std::string()), "700");
    EXPECT_NE(told.value("Why", std::string()).find("refused its void"), std::string::npos) << told;
    EXPECT_FALSE(server.charge(kept)->voided);
    EXPECT_EQ(salesLeft(), 0u) << "the app had the call";
}

// The merchant's account, as the driver loads it at start-up and again later.
class DravitonAccountLoadTest : public DravitonLeftSaleTest {
  protected:
    static std::size_t loadsAt(const sim::DravitonServer& at) {
        const auto requests = at.requests();
        return std::count_if(requests.begin(), requests.end(), [](const auto& r) {
            return r.path.find("/merchant_account/") != std::string::npos;
        });
    }
    static std::string accountPath() {
        return std::string("/v1/merchant_account/") + draviton::testing::kTxAccountToken + "/info";
    }
    // Start-up through the facade whose account fails to load: its second report says so. Then the R620
    // is chosen and "connected".
    void startUpFailing() {
        vendamo = Vendamo::initwithDelegate("merchant", app);
        ASSERT_TRUE(pumpUntil([&] { return app->count("initialisCompleted") == 2; }));
        driver = std::dynamic_pointer_cast<Dravitonv4>(Vendamo::callone());
        ASSERT_TRUE(driver);
        const auto failed = std::find_if(app->calls.rbegin(), app->calls.rend(),
                                         [](const auto& call) { return call.first == "initialisCompleted"; });
        EXPECT_EQ(failed->second.value("success", true), false) << failed->second.dump();
        EXPECT_EQ(failed->second.value("code", 0L), draviton::kErrorCodeCredentialsInvalid)
            << failed->second.dump();
        std::optional<Error> error;
        vendamo->connectDeviceConfigerror("R620", &error);
        ASSERT_FALSE(error);
    }
    // A sale or authorisation that ends at once: the account is not valid.
    void expectRefusedWithoutACard(const char* operation, std::size_t count) {
        std::optional<Error> error;
        const Value request{{"Amount", "1250"}};
        if (std::string(operation) == "sale") {
            vendamo->processSaleWithError(request, &error);
        } else {
            vendamo->processAuthorizationWithError(request, &error);
        }
        ASSERT_FALSE(error);
        ASSERT_TRUE(pumpUntil([&] { return app->count(operation) == count; }));
        EXPECT_EQ(app->calls.back().second, (Value{{"error", Dravitonv4::kInvalidCredentials}}));
        EXPECT_EQ(driver->mdvttransaction(), nullptr) << "no card was asked for";
    }
};

// How the account's first load failed to reach the Draviton server.
enum class NotReached { Refused, TimedOut };

class DravitonAccountNotReachedTest : public DravitonAccountLoadTest,
                                      public ::testing::WithParamInterface<NotReached> {};

// The server could not be reached as the till started (it refused the connection, or did not answer in
// time): the app hears the start-up fail. Once the server is back, the next sale loads the account
// first and is charged; what an earlier run left in flight, which waited for the account, is settled then;
// and a later start-up in the process hears no failure.
TEST_P(DravitonAccountNotReachedTest, TheNextSaleLoadsTheAccountOnceTheServerIsBack) {
    ASSERT_NO_FATAL_FAILURE(leaveSale("770", "U-lost", "", false));
    endTheRun(std::make_shared<DravitonInDoubtApp>());
    // Held until the server that comes back listens beside it: no other process takes it meanwhile.
    const auto refusing = vplatform::testing::HeldPort::forALaterListener();
    ASSERT_NE(refusing.port(), 0);
    if (GetParam() == NotReached::Refused) {
        draviton::setBaseUrlV1Production("https://127.0.0.1:" + std::to_string(refusing.port()) + "/v1");
    } else {
        setRequestTimeout(std::chrono::seconds(2));
        server.https().pushReply("GET", accountPath(), sim::Reply{200, {}, "{}", std::chrono::seconds(60)});
    }
    powerR620();
    sim::KespaCard card;
    card.pinRequired = false;
    emulator->insertCard(card);
    cardFollowsTheHost();
    ASSERT_NO_FATAL_FAILURE(startUpFailing());
    EXPECT_EQ(app->count("inDoubt"), 0u) << "nothing is settled without the account";

    // The server is back, where it was.
    sim::DravitonServer* serving = &server;
    std::unique_ptr<sim::DravitonServer> back;
    if (GetParam() == NotReached::Refused) {
        sim::HttpsServerOptions options;
        options.port = refusing.port();
        back = std::make_unique<sim::DravitonServer>(draviton::testing::merchantKey(), options);
        back->addMerchant(draviton::testing::kTxApiKey, draviton::testing::kTxAccountToken, "Corner Shop");
        ASSERT_TRUE(back->start()) << "the server listens on the held port";
        serving = back.get();
        auto settings = draviton::DVTServerSettings::current();
        settings.caPem += back->https().caPem();  // its authority is made as it starts
        draviton::DVTServerSettings::set(settings);
    } else {
        setRequestTimeout(std::chrono::seconds(10));
    }
    const std::size_t loads = loadsAt(*serving);
    app->onSignature = [this] { vendamo->signatureCapturedWithImag(true, Bytes{0x89, 'P', 'N', 'G'}); };
    std::optional<Error> error;
    vendamo->processSaleWithError(Value{{"Amount", "1250"}}, &error);
    ASSERT_FALSE(error);
    dipOnceArmed();
    ASSERT_TRUE(pumpUntil([&] { return app->count("sale") == 1; }, 30));
    EXPECT_EQ(app->only("sale")["status"], "APPROVED") << app->only("sale").dump();
    EXPECT_EQ(loadsAt(*serving), loads + 1) << "loaded again first";
    EXPECT_EQ(serving->charges().size(), 1u);
    ASSERT_TRUE(pumpUntil([&] { return app->count("inDoubt") == 1; })) << "settled once the account loaded";
    EXPECT_EQ(app->only("inDoubt").value("Reference", std::string()), "U-lost");
    EXPECT_EQ(app->count("initialisCompleted"), 2u) << "a later load is no start-up";

    auto second = std::make_shared<DravitonApp>();
    const auto again = Vendamo::initwithDelegate("merchant", second);
    ASSERT_TRUE(pumpUntil([&] { return second->count("initialisCompleted") == 1; }));
    vplatform::MainQueue::shared()->runFor(std::chrono::milliseconds(200));
    EXPECT_EQ(second->only("initialisCompleted"), (Value{{"success", true}, {"error", ""}}))
        << "the account loaded since";
    ASSERT_TRUE(pumpUntil([&] { return nothingOnTheWire(); }));
}

INSTANTIATE_TEST_SUITE_P(Ways, DravitonAccountNotReachedTest,
                         ::testing::Values(NotReached::Refused, NotReached::TimedOut), [](const auto& info) {
                             return info.param == NotReached::Refused ? std::string("ConnectionRefused")
                                                                      : std::string("TimedOut");
                         });

// Credentials the server refused are not loaded again, whether refused as the till started or when the
// account was loaded again after its server could not be reached: each sale or authorisation ends at
// once, before any card, and asks the server nothing.
TEST_F(DravitonAccountLoadTest, CredentialsTheServerRefusedAreNotLoadedAgain) {
    struct Case {
        const char* what;
        bool notReachedFirst;
    };
    for (const Case c : {Case{"refused at start-up", false}, Case{"refused when loaded again", true}}) {
        SCOPED_TRACE(c.what);
        endTheRun(std::make_shared<DravitonApp>());
        if (c.notReachedFirst) {
            setRequestTimeout(std::chrono::seconds(2));
            server.https().pushReply("GET", accountPath(),
                                     sim::Reply{200, {}, "{}", std::chrono::seconds(60)});
        }
        server.https().pushReply("GET", accountPath(),
                                 sim::Reply::json(401, R"({"message":"Invalid credentials"})"));
        const std::size_t loads = loadsAt(server);
        ASSERT_NO_FATAL_FAILURE(startUpFailing());
        setRequestTimeout(std::chrono::seconds(10));
        const std::size_t loadsAtStart = loads + 1;
        EXPECT_EQ(loadsAt(server), loadsAtStart);
        ASSERT_NO_FATAL_FAILURE(expectRefusedWithoutACard("sale", 1));
        EXPECT_EQ(loadsAt(server), loadsAtStart + (c.notReachedFirst ? 1 : 0));
        ASSERT_NO_FATAL_FAILURE(expectRefusedWithoutACard("auth", 1));
        ASSERT_NO_FATAL_FAILURE(expectRefusedWithoutACard("sale", 2));
        EXPECT_EQ(loadsAt(server), loadsAtStart + (c.notReachedFirst ? 1 : 0)) << "refused: not asked again";
        EXPECT_TRUE(server.charges().empty());
        server.https().clearPushedReplies();
    }
}

// An approved card sale whose record cannot be kept (the disk fails as the charge is made) is voided at
// once, and the app hears that it was: nothing stays charged that nobody recorded.
TEST_F(DravitonLeftSaleTest, AnApprovalWhoseRecordCannotBeKeptIsVoidedAtOnceAsTheAppIsTold) {
    readyForCardSales();
    server.https().setWatcher([this](sim::HttpsServer::Stage stage, const sim::RecordedRequest& r) {
        if (stage == sim::HttpsServer::Stage::Received && r.method == "POST" && r.path == "/v1/charges")
            RecordOutbox::setFileSyncForTesting(&failingDisk);
    });
    std::optional<Error> error;
    vendamo->processSaleWithError(Value{{"Amount", "1250"}}, &error);
    ASSERT_FALSE(error);
    dipOnceArmed();
    ASSERT_TRUE(pumpUntil([&] { return app->count("sale") == 1; }, 30));
    RecordOutbox::setFileSyncForTesting(nullptr);
    server.https().setWatcher(nullptr);
    EXPECT_EQ(app->only("sale"), (Value{{"error", "The sale could not be recorded; it is voided"}}));
    ASSERT_EQ(server.charges().size(), 1u);
    const std::string charged = server.charges()[0].id;
    ASSERT_TRUE(pumpUntil([&] { return server.charge(charged)->voided; })) << log.joined();
    ASSERT_TRUE(pumpUntil([&] { return nothingOnTheWire(); }));
    EXPECT_EQ(makerRequestsTo("/v2/transactions/store"), 0u);
}

// A charge whose leaving cannot be noted (the disk fails once the sale is marked) never leaves: the sale
// ends failed, and once every request this process started has reached its peer, the service has none.
TEST_F(DravitonLeftSaleTest, AChargeWhoseLeavingCannotBeNotedNeverLeaves) {
    readyForCardSales();
    std::optional<Error> error;
    vendamo->processSaleWithError(Value{{"Amount", "1250"}}, &error);
    ASSERT_FALSE(error);
    ASSERT_TRUE(pumpUntil([&] { return salesLeft() == 1; })) << "marked before the card is asked for";
    RecordOutbox::setFileSyncForTesting(&failingDisk);
    dipOnceArmed();
    ASSERT_TRUE(pumpUntil([&] { return app->count("sale") == 1; }, 30));
    ASSERT_TRUE(pumpUntil([&] { return nothingOnTheWire(); }));
    RecordOutbox::setFileSyncForTesting(nullptr);
    EXPECT_TRUE(app->only("sale").contains("error")) << app->only("sale");
    EXPECT_TRUE(server.charges().empty());
    for (const auto& r : server.requests()) EXPECT_NE(r.path, "/v1/charges") << r.method << " " << r.target;
}

// ---- Follow-ups an earlier run left in flight -------------------------------------------------------

// A refund, void or capture that an earlier run left with its request at the service is found again at
// the next start (a refund among its charge's refunds by the client UUID it carried, never by another
// refund of the charge; a void or capture by what its charge shows) and what the service applied is
// recorded once; what it never applied is forgotten; one nothing can find is told to the app. A void or
// capture the app asked for whose answer was lost on the way back is among them.
TEST_F(DravitonDriverTest, FollowUpsAnEarlierRunLeftAreLookedUpAndWhatWasAppliedIsRecordedOnce) {
    app = std::make_shared<DravitonInDoubtApp>();
    startUp();
    const std::string refunded = seedCharge("20.00");
    const std::string voided = seedCharge("10.50");
    const std::string captured = seedCharge("8.00", true);
    const std::string untouched = seedCharge("5.00");
    const std::string authorisedOnly = seedCharge("6.00", true);
    const std::string lostVoid = seedCharge("4.00");
    const std::string lostCapture = seedCharge("9.00", true);
    for (const auto& reference :
         {refunded, voided, captured, untouched, authorisedOnly, lostVoid, lostCapture})
        storeRecordOf(reference);
    auto credentials = draviton::DVTCredentials::create();
    bool loaded = false;
    credentials->setupWithApiKeyAccountTokenCompletion(
        draviton::testing::kTxApiKey, draviton::testing::kTxAccountToken,
        [&](const auto&, bool, const auto&) { loaded = true; });
    ASSERT_TRUE(pumpUntil([&] { return loaded; }));

    // The app's void and capture: the service carries them out, but holds each answer until the driver has
    // given up waiting for it, so that the answer is lost on the way back.
    // Shared with the server's threads, which may still wait on it should the test stop early.
    struct HeldAnswers {
        std::mutex mutex;
        std::condition_variable changed;
        bool letGo = false;
    };
    const auto hold = std::make_shared<HeldAnswers>();
    const std::vector<std::string> held{"/v1/charges/" + lostVoid + "/void",
                                        "/v1/charges/" + lostCapture + "/capture"};
    server.https().setWatcher([hold, held](sim::HttpsServer::Stage stage, const sim::RecordedRequest& r) {
        if (stage != sim::HttpsServer::Stage::Received || r.method != "POST" ||
            std::find(held.begin(), held.end(), r.path) == held.end())
            return;
        std::unique_lock lock(hold->mutex);
        hold->changed.wait_for(lock, std::chrono::seconds(60), [&] { return hold->letGo; });
    });
    setRequestTimeout(std::chrono::seconds(5));
    std::optional<Error> error;
    vendamo->processVoidWithError(Value{{"Amount", "1"}, {"Reference", lostVoid}}, &error);
    ASSERT_FALSE(error);
    vendamo->processCaptureWithError(Value{{"Amount", "300"}, {"Reference", lostCapture}}, &error);
    ASSERT_FALSE(error);
    ASSERT_TRUE(pumpUntil([&] { return app->count("void") == 1 && app->count("capture") == 1; }, 45));
    EXPECT_TRUE(app->only("void").contains("Error")) << app->only("void");
    EXPECT_TRUE(app->only("capture").contains("Error")) << app->only("capture");
    {
        std::lock_guard lock(hold->mutex);
        hold->letGo = true;
    }
    hold->changed.notify_all();
    ASSERT_TRUE(pumpUntil(
        [&] { return server.charge(lostVoid)->voided && server.charge(lostCapture)->captured == 300; }));
    server.https().setWatcher(nullptr);
    setRequestTimeout(std::chrono::seconds(10));

    // Another till's refund of a charge, which the journal does not know of.
    bool refundedElsewhere = false;
    draviton::DVTHistoricalTransaction::retrieveFromChargeIdCredentialsCompletion(
        refunded, credentials, [&](auto record, auto) {
            ASSERT_TRUE(record);
            record->refundTransactionWithAmountCompletion(DVTAmount(vplatform::Decimal::parse("2.00")),
                                                          [&](auto, auto) { refundedElsewhere = true; });
        });
    ASSERT_TRUE(pumpUntil([&] { return refundedElsewhere; }));

    // Marked as the driver marks one, then carried out by the library (which notes its steps), and the
    // run ends before any outcome is kept.
    auto& journal = SaleJournal::shared();
    const auto carriedOut = [&](const char* transtype, const std::string& charge, const char* amount) {
        ASSERT_TRUE(journal.beginFollowUp("merchant", "draviton", transtype, amount, charge));
        bool done = false;
        draviton::DVTHistoricalTransaction::retrieveFromChargeIdCredentialsCompletion(
            charge, credentials, [&, transtype](auto record, auto) {
                ASSERT_TRUE(record);
                const std::string kind = transtype;
                if (kind == SaleJournal::kVoid) {
                    record->voidTransactionWithCompletion([&](bool, auto) { done = true; });
                } else if (kind == SaleJournal::kCapture) {
                    record->captureTransactionWithAmountCompletion(
                        DVTAmount(vplatform::Decimal::parse(amount)), [&](bool, auto) { done = true; });
                } else {
                    record->refundTransactionWithAmountCompletion(
                        DVTAmount(vplatform::Decimal::parse(amount)), [&](auto, auto) { done = true; });
                }
            });
        ASSERT_TRUE(pumpUntil([&] { return done; }));
    };
    ASSERT_NO_FATAL_FAILURE(carriedOut(SaleJournal::kRefund, refunded, "5.00"));
    ASSERT_NO_FATAL_FAILURE(carriedOut(SaleJournal::kVoid, voided, "10.50"));
    ASSERT_NO_FATAL_FAILURE(carriedOut(SaleJournal::kCapture, captured, "8.00"));
    // Requests that never reached the service: a void, a refund whose step noted no client UUID, a refund
    // of a charge that another till refunded, and a capture of an authorisation the service holds uncaptured.
    const auto leftWithoutAnswer = [&](const char* transtype, const char* amount, const std::string& charge,
                                       vplatform::Value facts) {
        ASSERT_TRUE(journal.beginFollowUp("merchant", "draviton", transtype, amount, charge));
        vplatform::GatewayStep step{vplatform::GatewayStep::Kind::Leaving, "draviton", std::move(facts)};
        step.operation = transtype;
        step.of = charge;
        ASSERT_TRUE(vplatform::announceGatewayStep(step));
    };
    ASSERT_NO_FATAL_FAILURE(leftWithoutAnswer(SaleJournal::kVoid, "5.00", untouched, Value::object()));
    ASSERT_NO_FATAL_FAILURE(leftWithoutAnswer(SaleJournal::kRefund, "3.00", untouched, Value::object()));
    ASSERT_NO_FATAL_FAILURE(
        leftWithoutAnswer(SaleJournal::kRefund, "1.00", refunded, Value{{"clientUuid", "U-never-sent"}}));
    ASSERT_NO_FATAL_FAILURE(
        leftWithoutAnswer(SaleJournal::kCapture, "6.00", authorisedOnly, Value::object()));
    ASSERT_EQ(server.charge(refunded)->refunds, (std::vector<std::int64_t>{200, 500}));
    ASSERT_TRUE(server.charge(voided)->voided);
    ASSERT_FALSE(server.charge(untouched)->voided);
    ASSERT_EQ(server.charge(authorisedOnly)->captured, 0);
    ASSERT_EQ(maker.server.records().size(), 7u) << "nothing recorded yet";
    endTheRun(std::make_shared<DravitonInDoubtApp>());

    startUp(false);
    const auto recordOf = [&](const std::string& reference) {
        std::vector<sim::MakerRecord> found;
        for (const auto& r : maker.server.records())
            if (r.data.value("Reference", "") == reference) found.push_back(r);
        return found;
    };
    const auto marks = [] {
        std::size_t n = 0;
        for (const auto& item : RecordOutbox::list().items()) n += item.entry.value("kind", "") == "sale";
        return n;
    };
    const std::string refund = "re_" + refunded + "_2";
    ASSERT_TRUE(pumpUntil([&] {
        return marks() == 0 && RecordOutbox::shared().pendingCount() == 0 && recordOf(refund).size() == 1 &&
               app->count("inDoubt") == 1;
    })) << marks()
        << " marks, " << RecordOutbox::shared().pendingCount() << " records to send";
    const auto refundRecord = recordOf(refund).front().data;
    EXPECT_EQ(refundRecord["Transtype"], "refund");
    EXPECT_EQ(refundRecord["Refunded"], "Refunded");
    EXPECT_EQ(refundRecord["AuthorizedAmount"], "500");
    EXPECT_TRUE(recordOf("re_" + refunded + "_1").empty()) << "another till's refund is not this run's";
    EXPECT_EQ(recordOf(voided).front().updates, 1);
    EXPECT_EQ(recordOf(voided).front().data["Voided"], "Voided");
    EXPECT_EQ(recordOf(voided).front().data["status"], "voided");
    EXPECT_EQ(recordOf(captured).front().updates, 1);
    EXPECT_EQ(recordOf(captured).front().data["Transtype"], "Capture");
    EXPECT_EQ(recordOf(captured).front().data["AuthorizedAmount"], "800");
    EXPECT_EQ(recordOf(lostVoid).front().updates, 1) << "the app's void whose answer was lost";
    EXPECT_EQ(recordOf(lostVoid).front().data["Voided"], "Voided");
    EXPECT_EQ(recordOf(lostCapture).front().updates, 1) << "the app's capture whose answer was lost";
    EXPECT_EQ(recordOf(lostCapture).front().data["Transtype"], "Capture");
    EXPECT_EQ(recordOf(lostCapture).front().data["AuthorizedAmount"], "300");
    EXPECT_EQ(recordOf(untouched).front().updates, 0) << "the void never applied changes nothing";
    EXPECT_EQ(recordOf(authorisedOnly).front().updates, 0) << "nor does the capture never applied";
    EXPECT_FALSE(server.charge(untouched)->voided) << "nor is it sent again";
    EXPECT_EQ(server.charge(authorisedOnly)->captured, 0);
    EXPECT_EQ(server.charge(lostCapture)->captured, 300);
    EXPECT_EQ(server.charge(refunded)->refunds.size(), 2u) << "a refund is never sent again";
    const Value told = app->only("inDoubt");
    EXPECT_EQ(told["Transtype"], "Refund");
    EXPECT_EQ(told["Reference"], untouched);
    EXPECT_EQ(told["Amount"], "3.00");
}

// A void, capture or refund that cannot be marked in flight (the app data folder takes no write) is
// refused before anything of it reaches the service.
TEST_F(DravitonDriverTest, AFollowUpThatCannotBeMarkedInFlightNeverReachesTheService) {
    startUp();
    const std::string sale = seedCharge("10.50");
    const auto requests = server.requests().size();
    using Call = void (Vendamo::*)(const Value&, std::optional<Error>*);
    for (const Call call : {&Vendamo::processVoidWithError, &Vendamo::processCaptureWithError,
                            &Vendamo::processReturnWithError}) {
        std::optional<Error> error;
        {
            testing::FailingOutboxDisk failing;
            (vendamo.get()->*call)(Value{{"Amount", "100"}, {"Reference", sale}}, &error);
        }
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, kErrorFollowUpNotMarked);
        EXPECT_EQ(error->domain, kFollowUpNotMarkedMessage);
    }
    vplatform::MainQueue::shared()->runFor(std::chrono::milliseconds(200));
    EXPECT_EQ(server.requests().size(), requests);
    EXPECT_EQ(app->count("void") + app->count("capture") + app->count("refund"), 0u);
}

}  // namespace
}  // namespace vendamo
