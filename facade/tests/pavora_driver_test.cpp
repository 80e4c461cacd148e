#include "facade/pavora_driver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "corvanta/castles/corvanta_capture_outbox.h"
#include "corvanta/castles/corvanta_castle_tag_table.h"
#include "corvanta/castles/corvanta_middleware.h"
#include "corvanta/castles/corvanta_middleware_castle.h"
#include "corvanta/common/corvanta_castle_helper_method.h"
#include "corvanta/common/corvanta_fall_back_singleton.h"
#include "corvanta/common/corvanta_middleware_settings.h"
#include "corvanta/common/corvanta_notifications.h"
#include "corvanta/uesoap/corvanta_transaction_response.h"
#include "corvanta/uesoap/corvanta_ue_network_class.h"
#include "corvanta/uesoap/pavora_gateway_settings.h"
#include "facade/driver_factory.h"
#include "facade/file_control.h"
#include "facade/global.h"
#include "facade/logfile_controller.h"
#include "facade/record_outbox.h"
#include "facade/sale_journal.h"
#include "facade/tests/documented_results.h"
#include "facade/tests/leak_hunt_support.h"
#include "facade/tests/test_support.h"
#include "facade/transaction_comm.h"
#include "facade/vendamo.h"
#include "platform/accessory/accessory_manager.h"
#include "platform/accessory/fd_link.h"
#include "platform/core/hex.h"
#include "platform/core/log.h"
#include "platform/core/tests/held_port.h"
#include "platform/crypto/crypto.h"
#include "platform/net/http_client.h"
#include "platform/store/durable_list.h"
#include "platform/store/gateway_steps.h"
#include "sim/castles/castles_reader.h"
#include "sim/devices/tcp_device_server.h"
#include "sim/pavora/pavora_gateway.h"

namespace vendamo {
namespace {

using testing::MakerFixture;
using testing::pumpUntil;
using vplatform::Bytes;
using vplatform::Error;
using vplatform::Value;

// The app: every delegate call in order, with what it carried.
struct PavoraApp : VendamoDelegate {
    void initialisCompletedWithError(bool success, const std::optional<Error>& error) override {
        add("initialisCompleted", Value{{"success", success}, {"error", error ? error->domain : ""}});
    }
    void deviceconnectionComplete(const std::optional<Error>& error) override {
        add("deviceconnectionComplete", error ? Value(error->domain) : Value());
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
    void transactionInDoubt(const Value& details) override { add("inDoubt", details); }
    bool respondsTo(std::string_view selector) const override {
        return selector == "devicedisattached" || selector == kTransactionInDoubt;
    }

    void add(std::string name, Value v) {
        if (!vplatform::MainQueue::shared()->isMainThread()) offMain.push_back(name);
        calls.emplace_back(std::move(name), std::move(v));
    }
    std::size_t count(const std::string& name) const {
        return std::count_if(calls.begin(), calls.end(), [&](const auto& c) { return c.first == name; });
    }
    // The value of the only call of that name (null when there is none).
    Value only(const std::string& name) const {
        EXPECT_EQ(count(name), 1u) << name;
        for (const auto& c : calls) {
            if (c.first == name) return c.second;
        }
        return Value();
    }

    std::vector<std::pair<std::string, Value>> calls;
    std::vector<std::string> messages;
    std::vector<std::string> offMain;  // calls that came on another thread than the main queue's
};

// The amounts of the sales in flight that the journal holds, as a later start would tell them.
std::vector<std::string> journalAmounts() {
    std::vector<std::string> out;
    for (const auto& item : RecordOutbox::list().items())
        if (item.entry.value("kind", "") == "sale") out.push_back(item.entry.value("amount", ""));
    return out;
}

// Bytes of a hex text.
Bytes pavoraBytes(std::string_view hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    return out;
}

// A chip card read for the amount (12.34 unless told), as the reader answers the start command: a
// masked Visa number, an expiry and a signature CVM.
Bytes pavoraCardRead(std::string_view amountDigits = "000000001234") {
    using Tlv = sim::CastlesReader;
    Bytes out{0x42};
    for (const Bytes& item :
         {Tlv::tlv({0x9F, 0x02}, pavoraBytes(amountDigits)), Tlv::tlv({0x9F, 0x39}, pavoraBytes("05")),
          Tlv::tlv({0x5F, 0x24}, pavoraBytes("251231")),
          Tlv::tlv({0xDF, 0xAE, 0x5A}, pavoraBytes("476173FFFFFF0010")),
          Tlv::tlv({0x9F, 0x34}, pavoraBytes("1E0300")),
          Tlv::tlv({0x9F, 0x26}, pavoraBytes("1122334455667788")),
          Tlv::tlv({0x95}, pavoraBytes("0000008000")),
          Tlv::tlv({0xDF, 0xAE, 0x02}, pavoraBytes("A1B2C3D4E5F60718293A4B5C6D7E8F90")),
          Tlv::tlv({0xDF, 0xAE, 0x03}, pavoraBytes("FFFF9876543210E00001"))}) {
        out.insert(out.end(), item.begin(), item.end());
    }
    return out;
}

bool containsRun(const Bytes& haystack, const Bytes& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

// The driver as the facade makes it, with the real middleware, a Castles reader emulator on a loopback
// TCP port, the Pavora gateway emulator and the maker-server emulator on loopback TLS.
class PavoraDriverTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(maker.started);
        ASSERT_TRUE(gateway.start());
        vplatform::MainQueue::resetForTesting();
        vplatform::accessory::AccessoryManager::sharedAccessoryManager().resetForTesting();
        Global::resetForTesting();
        Vendamo::resetForTesting();
        PavoraDriver::resetForTesting();
        CorvantaMiddleware::resetForTesting();
        CorvantaMiddlewareSettings::resetForTesting();
        CorvantaFallBackSingleton::resetForTesting();
        CorvantaCastleHelperMethod::resetForTesting();
        CorvantaUeNetworkClass::resetForTesting();
        PavoraDriver::registerWithFactory();
        PavoraGatewaySettings settings;
        settings.productionHost1 = settings.productionHost2 = settings.productionHost3 = gateway.baseUrl();
        settings.stagingHost = settings.sandboxStagingHost = settings.sandboxHost = gateway.baseUrl();
        settings.terminalFileHost = gateway.baseUrl();
        settings.caPem = gateway.caPem();
        PavoraGatewaySettings::set(settings);
        gateway.setMerchant("src-key", "1234");
        gateway.setMerchantCapabilities(
            Value{{"emv", {{"contactless", "1"}, {"configs", {{"allcvm", Value::array()}}}}}});
        maker.server.setGatewayConfiguration(
            "merchant", {{"name", "pavora"}, {"sandbox", true}, {"login", "src-key"}, {"passkey", "1234"}});
    }
    void TearDown() override {
        // Every store request holds itself until its reply is handled: let each reply arrive.
        EXPECT_TRUE(
            pumpUntil([&] { return storeReplies() >= makerRequestsTo("/v2/transactions/store").size(); }));
        Vendamo::resetForTesting();
        PavoraDriver::resetForTesting();
        CorvantaMiddleware::resetForTesting();
        driver.reset();
        readerServer.reset();
        vplatform::accessory::AccessoryManager::sharedAccessoryManager().resetForTesting();
        vplatform::MainQueue::resetForTesting();
        // The client goes first: its closed connections let the emulator stop at once, where an idle
        // kept-alive one holds the stop for the server's whole keep-alive time-out.
        PavoraGatewaySettings::resetForTesting();
        CorvantaUeNetworkClass::resetForTesting();
        gateway.stop();
        CorvantaMiddlewareSettings::resetForTesting();
        Global::resetForTesting();
    }

    // Start-up through the facade, as an app does it.
    void startUp(const std::string& token = "merchant") {
        facade = Vendamo::initwithDelegate(token, app);
        ASSERT_TRUE(pumpUntil([&] { return app->count("initialisCompleted") > 0; }));
        driver = std::dynamic_pointer_cast<PavoraDriver>(Vendamo::callone());
        ASSERT_TRUE(driver);
    }

    // The reader on a loopback port, reached through the TCP accessory backend.
    void plugReader() {
        std::optional<Error> error;
        readerServer = sim::TcpDeviceServer::start(reader, 0, &error);
        ASSERT_TRUE(readerServer) << (error ? error->description() : "");
        accessory = vplatform::accessory::connectTcpAccessory(reader->accessoryInfo(), "127.0.0.1",
                                                              readerServer->port(), &error);
        ASSERT_TRUE(accessory) << (error ? error->description() : "");
    }

    // Waits until the reader's session has connected and finished its own start-up exchange.
    void waitForReader() {
        ASSERT_TRUE(pumpUntil([&] {
            const auto device = CorvantaMiddleware::getInstance()->device();
            return PavoraDriver::status() == 2 && reader->clock().has_value() && device &&
                   !device->updatingInProgress();
        }));
    }

    // The gateway approves the next sale, for 8.20, with reference 3177001 in batch 12.
    void gatewayApprovesTheNextSale() {
        gateway.https().pushReply(
            "POST", "/gate",
            sim::Reply::text(200,
                             "UMstatus=Approved&UMauthCode=A77001&UMrefNum=3177001&UMbatch=12&UMresult=A"
                             "&UMerror=Approved&UMerrorcode=00000&UMisDuplicate=N&UMauthAmount=8.20"));
    }

    // The signed record the maker's server keeps, once there.
    std::optional<sim::MakerRecord> storedRecord() {
        if (!pumpUntil([&] { return !maker.server.records().empty(); })) return std::nullopt;
        return maker.server.records().back();
    }

    // A record on the maker's server for the follow-ups to name.
    void storeSale(const std::string& reference, const std::string& amount) {
        const auto before = maker.server.records().size();
        TransactionComm::initwith("merchant")
            ->uploadTransGateWay(
                Value{{"Reference", reference}, {"AuthorizedAmount", amount}, {"AuthCode", "A1"}}, "pavora");
        ASSERT_TRUE(pumpUntil([&] { return maker.server.records().size() == before + 1; }));
    }

    std::size_t storeReplies() const { return testing::facadeLinesWith(log, "store success?"); }

    std::vector<sim::RecordedRequest> makerRequestsTo(const std::string& prefix) {
        std::vector<sim::RecordedRequest> out;
        for (const auto& r : maker.server.https().requests()) {
            if (r.target.rfind(prefix, 0) == 0) out.push_back(r);
        }
        return out;
    }

    vplatform::LogCapture log;  // first in, last out: it sees every line of the test
    MakerFixture maker;
    sim::PavoraGateway gateway;
    std::shared_ptr<sim::CastlesReader> reader = std::make_shared<sim::CastlesReader>();
    std::unique_ptr<sim::TcpDeviceServer> readerServer;
    std::shared_ptr<vplatform::accessory::Accessory> accessory;
    std::shared_ptr<PavoraApp> app = std::make_shared<PavoraApp>();
    std::shared_ptr<Vendamo> facade;
    std::shared_ptr<PavoraDriver> driver;
};

TEST_F(PavoraDriverTest, CreationConfiguresTheMiddlewareAndChoosesTheCastlesReader) {
    struct Case {
        const char* what;
        Value sandbox;
        bool logMode;
        const char* mode;
    };
    const Case cases[] = {
        {"sandbox, logs off", true, false, "sandbox"},
        {"production, logs on", false, true, "Production"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        app = std::make_shared<PavoraApp>();
        Global::sharedGlobal().setLogMode(c.logMode);
        maker.server.setGatewayConfiguration(
            "merchant",
            {{"name", "pavora"}, {"sandbox", c.sandbox}, {"login", "src-key"}, {"passkey", "1234"}});
        startUp();
        ASSERT_EQ(app->calls.size(), 1u);
        EXPECT_EQ(app->calls[0].second, (Value{{"success", true}, {"error", ""}}));
        const auto s = CorvantaMiddlewareSettings::getInstance();
        EXPECT_EQ(s->currentMode(), c.mode);
        EXPECT_EQ(s->sourceKey(), "src-key");
        EXPECT_EQ(s->pinNum(), "1234");
        EXPECT_FALSE(s->isDebitEnable());
        EXPECT_TRUE(s->isEMVEnable());
        EXPECT_TRUE(s->isContactlessEnable());
        EXPECT_FALSE(s->isTipEnable());
        EXPECT_FALSE(s->isManuallyKeyEnable());
        EXPECT_FALSE(s->isCashbackEnable());
        EXPECT_EQ(s->enableDebugLog(), c.logMode) << "the middleware's log follows the app's log mode";
        EXPECT_TRUE(CorvantaMiddleware::getInstance()->device()) << "setDevice with \"castle\"";
        EXPECT_EQ(CorvantaMiddleware::getInstance()->holdTermType(), "castles");
        EXPECT_EQ(PavoraDriver::shared(), driver) << "each creation replaces the process-wide driver";
    }
}

TEST_F(PavoraDriverTest, TheReaderIsOfferedOnceItHasConnectedAndStaysOfferedAfterItLeaves) {
    startUp();
    EXPECT_TRUE(driver->getPinPads().empty());
    std::optional<Error> error;
    facade->connectDeviceConfigerror("MP200", &error);
    EXPECT_FALSE(error);
    EXPECT_EQ(app->count("deviceconnectionComplete"), 1u);

    plugReader();
    waitForReader();
    EXPECT_EQ(driver->getPinPads(), std::vector<std::string>{"MP200"});
    EXPECT_TRUE(log.contains("PAVORA connectd")) << log.joined();
    EXPECT_FALSE(log.contains("PAVORA dis connectd"));
    readerServer->stop();
    ASSERT_TRUE(pumpUntil([&] { return app->count("devicedisattached") == 1; }));
    EXPECT_TRUE(log.contains("PAVORA dis connectd")) << log.joined();
    EXPECT_EQ(facade->getDevice(), std::vector<std::string>{"MP200"});
}

// A whole sale with the app's log mode on or off.
class PavoraWholeSaleTest : public PavoraDriverTest, public ::testing::WithParamInterface<bool> {};

TEST_P(PavoraWholeSaleTest, ASaleRunsThroughTheReaderAndTheGatewayAndIsStoredSigned) {
    const bool logMode = GetParam();
    {
        Global::sharedGlobal().setLogMode(logMode);
        plugReader();
        startUp();
        waitForReader();
        reader->setStartAnswer(pavoraCardRead());
        gatewayApprovesTheNextSale();

        std::optional<Error> error;
        facade->processSaleWithError(Value{{"Amount", "1234"}}, &error);
        EXPECT_FALSE(error);
        ASSERT_TRUE(pumpUntil([&] { return app->count("sale") == 1; }));

        // 12.34 reached the reader in the start command and the gateway as the sale's amount.
        const auto commands = reader->receivedCommands();
        const auto start = std::find_if(commands.begin(), commands.end(),
                                        [](const Bytes& b) { return !b.empty() && b[0] == 0x6A; });
        ASSERT_NE(start, commands.end());
        EXPECT_TRUE(containsRun(*start, pavoraBytes("000000001234")));
        // The first form the gateway was sent is the sale (the scripted reply keeps it out of formRequests).
        const auto gateRequests = gateway.https().requests();
        const auto sale = std::find_if(gateRequests.begin(), gateRequests.end(),
                                       [](const sim::RecordedRequest& r) { return r.path == "/gate"; });
        ASSERT_NE(sale, gateRequests.end());
        const auto fields = sim::PavoraGateway::decodeForm(sale->body);
        const auto field = [&](const char* name) {
            for (const auto& [k, v] : fields) {
                if (k == name) return v;
            }
            return std::string("absent");
        };
        EXPECT_EQ(field("UMcommand"), "cc:sale");
        EXPECT_EQ(field("UMamount"), "12.34");

        Value result = app->only("sale");
        EXPECT_EQ(result["AuthorizedAmount"], "820");
        EXPECT_EQ(result["Status"], "APPROVED");
        EXPECT_EQ(result["Module"], "MP200");
        EXPECT_EQ(result["Transtype"], "SALE");
        EXPECT_EQ(result["Reference"], "3177001");
        EXPECT_EQ(result["AuthCode"], "A77001");
        EXPECT_EQ(result["Voided"], "NOTVoided");
        EXPECT_EQ(result["Refunded"], "NotRefunded");
        EXPECT_TRUE(std::regex_match(result["Date"].get<std::string>(),
                                     std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")));
        const Value card = Value::parse(result["Cardinfo"].get<std::string>());
        EXPECT_EQ(card, (Value{{"First6", "476173"},
                               {"Last4", "0010"},
                               {"Type", "Visa"},
                               {"ExpDate", "1225"},
                               {"Name", card.value("Name", "")}}));
        EXPECT_NE(std::find(app->messages.begin(), app->messages.end(), "Transaction Completed"),
                  app->messages.end());

        // The signed record: verified by the emulator, or it would not be kept.
        const auto record = storedRecord();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->gateway, "pavora");
        EXPECT_EQ(record->token, "merchant");
        EXPECT_EQ(record->data["status"], "pending");
        EXPECT_EQ(record->data["result"], "Approved");
        EXPECT_EQ(record->data["batchID"], "12");
        EXPECT_EQ(record->data["cardinfo"], result["Cardinfo"]);
        for (const char* key : {"AuthorizedAmount", "AuthCode", "Reference", "Voided", "Refunded", "Module",
                                "Transtype", "Date"}) {
            EXPECT_EQ(record->data[key], result[key]) << key;
        }
        EXPECT_FALSE(record->data.contains("Status"));
        EXPECT_FALSE(record->data.contains("Cardinfo"));

        // The middleware's own lines reach the console only while the app logs.
        const bool middlewareLogged = log.contains("result log:") || log.contains("cvm binary result") ||
                                      log.contains("User flow log:");
        EXPECT_EQ(middlewareLogged, logMode) << log.joined();
        EXPECT_FALSE(log.contains("src-key")) << "the source key stays out of the log";
    }
}

INSTANTIATE_TEST_SUITE_P(LogMode, PavoraWholeSaleTest, ::testing::Bool(),
                         [](const auto& param) { return std::string(param.param ? "LogsOn" : "LogsOff"); });

// A sale of 1250.0 and one of 1.25e3 are each the sale of 1250: the reader and the gateway are asked for
// 12.50, whatever form the number took in the app's JSON, and the journal of sales in flight keeps 1250.
TEST_F(PavoraDriverTest, ASaleOfANumberWithAPointOrAnExponentChargesItsValue) {
    plugReader();
    startUp();
    waitForReader();
    // And its text in major units, as the journal keeps it: in minor units.
    const Value amounts[] = {Value::parse("1250.0"), Value::parse("1.25e3"), Value("12.50")};
    std::size_t sales = 0;
    for (const auto& amount : amounts) {
        SCOPED_TRACE(amount.dump());
        const std::size_t heard = reader->receivedCommands().size();
        gateway.https().clearRequests();
        // The card authorises what the reader was asked for; the gateway is sent the card's amount.
        reader->setStartAnswer(pavoraCardRead("000000001250"));
        gatewayApprovesTheNextSale();
        std::optional<Error> error;
        facade->processSaleWithError(Value{{"Amount", amount}}, &error);
        ASSERT_FALSE(error) << error->description();
        EXPECT_EQ(journalAmounts(), std::vector<std::string>{"1250"}) << "the sale in flight, in minor units";
        ASSERT_TRUE(pumpUntil([&] { return app->count("sale") == sales + 1; }));
        ++sales;
        const auto commands = reader->receivedCommands();
        const auto start = std::find_if(commands.begin() + static_cast<std::ptrdiff_t>(heard), commands.end(),
                                        [](const Bytes& b) { return !b.empty() && b[0] == 0x6A; });
        ASSERT_NE(start, commands.end());
        EXPECT_TRUE(containsRun(*start, pavoraBytes("000000001250")));
        std::vector<std::string> sent;  // the amounts of the sales the gateway was sent
        for (const auto& request : gateway.https().requests()) {
            if (request.path != "/gate") continue;
            const auto fields = sim::PavoraGateway::decodeForm(request.body);
            std::string command, amountSent;
            for (const auto& [k, v] : fields) {
                if (k == "UMcommand") command = v;
                if (k == "UMamount") amountSent = v;
            }
            if (command == "cc:sale") sent.push_back(amountSent);
        }
        EXPECT_EQ(sent, std::vector<std::string>{"12.50"});
        ASSERT_TRUE(pumpUntil([&] { return maker.server.records().size() == sales; }));
    }
}

// Every log on at its most verbose (library and app lines into the log file, the middleware's debug
// log), a whole sale, then every line, every middleware log notice and every file the SDK wrote is
// searched for the merchant's keys and the card's enciphered data.
// The middleware asks no operator question: the answers and the application choice say so.
TEST_F(PavoraDriverTest, CallsWithoutEffectOnThisGatewaySaySo) {
    startUp();
    testing::expectWithoutEffect(
        *facade, "Pavora",
        {{"phoneReferral:withAuthcode:", [](Vendamo& f, auto*) { f.phoneReferralWithAuthcode(true, "A1"); },
          ""},
         {"applicationSelected:", [](Vendamo& f, auto*) { f.applicationSelected(1); }, ""},
         {"signatureCaptured:withImag:", [](Vendamo& f, auto*) { f.signatureCapturedWithImag(true, {1}); },
          ""}},
        [](const std::string&) { return Value(); });
}

// The app calls from a thread of its own; every delegate call of the sale, its prompts, the follow-ups
// and the reader's leaving still reaches it on the main queue, which this test's thread pumps.
TEST_F(PavoraDriverTest, EveryDelegateCallOfTheFlowsReachesTheAppOnTheMainQueue) {
    plugReader();
    startUp();
    waitForReader();
    storeSale("R-1", "1250");
    reader->setStartAnswer(pavoraCardRead());
    gatewayApprovesTheNextSale();
    const auto fromAppThread = [&](const std::function<void(Vendamo&, std::optional<Error>*)>& call) {
        std::optional<Error> error;
        std::thread([&] { call(*facade, &error); }).join();
        EXPECT_FALSE(error) << error->description();
    };
    fromAppThread([](Vendamo& f, auto* e) { f.connectDeviceConfigerror("MP200", e); });
    fromAppThread([](Vendamo& f, auto* e) { f.processSaleWithError(Value{{"Amount", "1234"}}, e); });
    ASSERT_TRUE(pumpUntil([&] { return app->count("sale") == 1; }));
    fromAppThread([](Vendamo& f, auto* e) {
        f.processReturnWithError(Value{{"Amount", "500"}, {"Reference", "R-1"}}, e);
    });
    fromAppThread([](Vendamo& f, auto* e) {
        f.processCaptureWithError(Value{{"Amount", "500"}, {"Reference", "R-1"}}, e);
    });
    fromAppThread([](Vendamo& f, auto* e) {
        f.processVoidWithError(Value{{"Amount", "1250"}, {"Reference", "R-1"}}, e);
    });
    ASSERT_TRUE(
        pumpUntil([&] { return app->count("refund") + app->count("capture") + app->count("void") == 3; }));
    readerServer->stop();
    ASSERT_TRUE(pumpUntil([&] { return app->count("devicedisattached") == 1; }));

    for (const char* call :
         {"initialisCompleted", "sale", "refund", "capture", "void", "devicedisattached"}) {
        SCOPED_TRACE(call);
        EXPECT_EQ(app->count(call), 1u);
    }
    EXPECT_NE(std::find(app->messages.begin(), app->messages.end(), "Swipe, Dip Or Tap"),
              app->messages.end());
    // The connection is reported inside the call, on the app's own thread, as the driver always has.
    EXPECT_EQ(app->offMain, std::vector<std::string>{"deviceconnectionComplete"});
}

TEST_F(PavoraDriverTest, AWholeSaleAtTheMostVerboseLogsLeavesNoSecretInAnyLogOrFile) {
    const std::string makerToken = "mk-Pv62Hs9Wd3", sourceKey = "srcKey_Jx49Qe", pin = "58317";
    gateway.setMerchant(sourceKey, pin);
    maker.server.setGatewayConfiguration(
        makerToken, {{"name", "pavora"}, {"sandbox", true}, {"login", sourceKey}, {"passkey", pin}});
    testing::LeakHunt hunt;
    hunt.watchNotification(MiddlewareLogNotification);
    Global::sharedGlobal().setLogMode(true);
    Global::sharedGlobal().setFilelog(true);
    plugReader();
    startUp(makerToken);
    ASSERT_TRUE(CorvantaMiddlewareSettings::getInstance()->enableDebugLog());
    waitForReader();
    reader->setStartAnswer(pavoraCardRead());
    std::optional<Error> error;
    facade->processSaleWithError(Value{{"Amount", "1234"}}, &error);
    ASSERT_FALSE(error);
    ASSERT_TRUE(pumpUntil([&] { return app->count("sale") == 1; }));
    ASSERT_EQ(app->only("sale")["Status"], "APPROVED");
    ASSERT_TRUE(storedRecord());
    ASSERT_TRUE(pumpUntil([&] { return storeReplies() == 1; }));
    // The app logs what it was handed, through the facade's app log.
    facade->APPLog("sale %s", app->only("sale").dump().c_str());
    Global::sharedGlobal().setFilelog(false);

    hunt.add("platform log", log.joined());
    hunt.addAppFiles();
    const std::string fileLog =
        FileControl().readFileAtFile("logs", LogfileController::currentFileName()).value_or("");
    ASSERT_NE(fileLog.find("Application:sale"), std::string::npos) << "the app's line went to the file";
    ASSERT_NE(fileLog.find("Transaction Status: Approved"), std::string::npos) << "the driver's lines too";
    ASSERT_NE(fileLog.find("result log:"), std::string::npos)
        << "the middleware's debug log reached the file";
    ASSERT_GT(hunt.textsFrom("notification"), 0u) << "the middleware's debug log was watched";
    const std::vector<testing::LeakSecret> secrets{
        {"enciphered card data", "A1B2C3D4E5F60718293A4B5C6D7E8F90"},
        {"source key", sourceKey},
        {"merchant PIN", "UMpin=" + pin},
        {"merchant PIN", "\"" + pin + "\""},
        {"merchant token", makerToken},
    };
    const auto leaks = hunt.leaksOf(secrets);
    EXPECT_TRUE(leaks.empty()) << testing::LeakHunt::describe(leaks);
}

// Each operation's approved result holds the keys docs/api.md gives it, with the values it fixes: a
// sale and an authorisation read from the card, then a capture of the authorisation, a refund of part
// of the sale and its void, carried out by the maker's server on the records the sales left there.
TEST_F(PavoraDriverTest, EachOperationsResultHoldsTheKeysTheDocsGive) {
    plugReader();
    startUp();
    waitForReader();
    reader->setStartAnswer(pavoraCardRead());
    using Call = void (Vendamo::*)(const Value&, std::optional<Error>*);
    const auto run = [&](Call call, const Value& request, const char* callback) {
        std::optional<Error> error;
        (facade.get()->*call)(request, &error);
        EXPECT_FALSE(error);
        EXPECT_TRUE(pumpUntil([&] { return app->count(callback) == 1; }));
        return app->only(callback);
    };
    const Value sale = run(&Vendamo::processSaleWithError, Value{{"Amount", "1250"}}, "sale");
    testing::expectAsDocumented("Pavora", "sale", sale);
    const Value authorisation =
        run(&Vendamo::processAuthorizationWithError, Value{{"Amount", "1250"}}, "auth");
    testing::expectAsDocumented("Pavora", "authorisation", authorisation);
    ASSERT_TRUE(pumpUntil([&] { return maker.server.records().size() == 2; })) << "both records kept";
    testing::expectAsDocumented(
        "Pavora", "capture",
        run(&Vendamo::processCaptureWithError,
            Value{{"Amount", "1250"}, {"Reference", authorisation["Reference"]}}, "capture"));
    testing::expectAsDocumented("Pavora", "refund",
                                run(&Vendamo::processReturnWithError,
                                    Value{{"Amount", "250"}, {"Reference", sale["Reference"]}}, "refund"));
    testing::expectAsDocumented("Pavora", "void",
                                run(&Vendamo::processVoidWithError,
                                    Value{{"Amount", "1250"}, {"Reference", sale["Reference"]}}, "void"));
}

// ---- The reader's terminal files ------------------------------------------------------------------

// What docs/api.md's table of the reader's terminal files gives for each thing the check may find (its
// first cell): the messages a till hears, the texts quoted in the second cell, in order.
std::map<std::string, std::vector<std::string>> documentedUpdateMessages() {
    std::map<std::string, std::vector<std::string>> out;
    const std::regex quoted("\"([^\"]*)\"");
    for (const auto& row : testing::documentedTable("| the check finds | messages |")) {
        if (row.size() < 2) continue;
        auto& messages = out[row[0]];
        for (auto it = std::sregex_iterator(row[1].begin(), row[1].end(), quoted);
             it != std::sregex_iterator(); ++it)
            messages.push_back((*it)[1]);
    }
    return out;
}

Bytes patternedFile(std::size_t size, std::uint8_t seed) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 7);
    return out;
}

enum class ReaderFiles { NoneListed, Current, OneDiffers, UpdateFails };

struct FileCheckCase {
    const char* name;
    ReaderFiles files;
    const char* finds;  // the row of the docs' table
};

std::ostream& operator<<(std::ostream& out, const FileCheckCase& c) { return out << c.name; }

class PavoraFileCheckTest : public PavoraDriverTest, public ::testing::WithParamInterface<FileCheckCase> {};

// A till that asks for its sale as soon as the reader is listed, and again once a second while it is
// answered "Device is updating", hears the update messages the docs give for what the check finds, and
// its sale is taken.
TEST_P(PavoraFileCheckTest, ATillAskingOnceASecondHearsTheMessagesTheDocsGive) {
    const FileCheckCase& c = GetParam();
    const auto documented = documentedUpdateMessages();
    const auto row = documented.find(c.finds);
    ASSERT_NE(row, documented.end()) << "docs/api.md has no row for \"" << c.finds << "\"";

    const Bytes held = patternedFile(20000, 1);
    const Bytes fresh = patternedFile(20000, 9);
    reader->putFile("emv.cfg", held);
    if (c.files != ReaderFiles::NoneListed) {
        const Bytes& listed = c.files == ReaderFiles::Current ? held : fresh;
        // A failing update is served bytes other than the ones whose hash the gateway lists.
        gateway.setTerminalFile("emv.cfg",
                                c.files == ReaderFiles::UpdateFails ? patternedFile(20000, 5) : listed);
        gateway.setMerchantCapabilities(Value{
            {"emv",
             {{"contactless", "1"},
              {"configs",
               {{"allcvm",
                 Value::array({Value{{"file", "emv.cfg"},
                                     {"md5", vplatform::hex::encode(*vplatform::crypto::md5(listed),
                                                                    vplatform::hex::Case::Lower)}}})}}}}}});
    }
    plugReader();
    startUp();
    ASSERT_TRUE(pumpUntil([&] { return !facade->getDevice().empty(); })) << "the reader is listed";
    reader->setStartAnswer(pavoraCardRead("000000001250"));

    std::size_t updating = 0;
    Value result;
    // The messages before the ask that was taken: the sale's own come after it.
    std::vector<std::string> heard;
    for (int tries = 0; tries < 60; ++tries) {
        heard = app->messages;
        const std::size_t sales = app->count("sale");
        std::optional<Error> error;
        facade->processSaleWithError(Value{{"Amount", "1250"}}, &error);
        ASSERT_FALSE(error) << error->description();
        ASSERT_TRUE(pumpUntil([&] { return app->count("sale") > sales; }));
        result = app->calls.back().second;
        if (result.value("error", "") != "Device is updating") break;
        ++updating;
        vplatform::MainQueue::shared()->runFor(std::chrono::seconds(1));
    }
    EXPECT_GT(updating, 0u) << "asked as soon as the reader was listed, the sale met the check";
    testing::expectAsDocumented("Pavora", "sale", result);
    EXPECT_EQ(heard, row->second);
}

const FileCheckCase kFileChecks[] = {
    {"NoneListed", ReaderFiles::NoneListed, "the files current, or none listed"},
    {"Current", ReaderFiles::Current, "the files current, or none listed"},
    {"OneDiffers", ReaderFiles::OneDiffers, "a file that differs"},
    {"UpdateFails", ReaderFiles::UpdateFails, "a file that differs, whose update fails"},
};

INSTANTIATE_TEST_SUITE_P(EachCase, PavoraFileCheckTest, ::testing::ValuesIn(kFileChecks),
                         [](const ::testing::TestParamInfo<FileCheckCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(PavoraDriverTest, AnAuthorisationAsksTheMiddlewareForAuthOnly) {
    plugReader();
    startUp();
    waitForReader();
    reader->setStartAnswer(pavoraCardRead());
    std::optional<Error> error;
    facade->processAuthorizationWithError(Value{{"Amount", "12.34"}}, &error);
    EXPECT_FALSE(error);
    ASSERT_TRUE(pumpUntil([&] { return app->count("auth") == 1; }));
    Value result = app->only("auth");
    EXPECT_EQ(result["Transtype"], "AUTH");
    EXPECT_EQ(result["AuthorizedAmount"], "1234");
    EXPECT_EQ(app->count("sale"), 0u);
    ASSERT_FALSE(gateway.formRequests().empty());
    EXPECT_EQ(gateway.formRequests().front().field("UMcommand"), "cc:authonly");
    const auto record = storedRecord();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->data["Transtype"], "AUTH");
}

// A sale that cannot be marked in flight (the app folder takes no write) does not start: nothing reaches
// the reader or the gateway, and the app hears why.
TEST_F(PavoraDriverTest, ASaleThatCannotBeMarkedInFlightNeverStarts) {
    plugReader();
    startUp();
    waitForReader();
    reader->setStartAnswer(pavoraCardRead());
    const auto commandsBefore = reader->receivedCommands().size();
    std::optional<Error> error;
    {
        testing::FailingOutboxDisk failing;
        facade->processSaleWithError(Value{{"Amount", "1234"}}, &error);
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kErrorSaleNotMarked);
    EXPECT_EQ(error->domain, kSaleNotMarkedMessage);
    vplatform::MainQueue::shared()->runFor(std::chrono::seconds(2));
    EXPECT_EQ(reader->receivedCommands().size(), commandsBefore);
    for (const auto& r : gateway.https().requests()) EXPECT_NE(r.path, "/gate") << r.body;
    EXPECT_EQ(app->count("sale"), 0u);
}

// What an earlier run left in flight is settled as the driver starts: a sale the gateway approved is
// released by its reference (its held capture dropped), one whose answer never came is told to the app,
// one that never left is forgotten, and a held capture whose sale's record was kept is sent.
TEST_F(PavoraDriverTest, WhatAnEarlierRunLeftInFlightIsSettledAtStartUp) {
    using vplatform::GatewayStep;
    auto& journal = SaleJournal::shared();
    const auto step = [](GatewayStep::Kind kind, Value facts) {
        return vplatform::announceGatewayStep(GatewayStep{kind, "pavora", std::move(facts)});
    };
    ASSERT_TRUE(journal.begin("merchant", "pavora", SaleJournal::kSale, "1250"));
    ASSERT_TRUE(step(GatewayStep::Kind::Leaving, Value::object()));
    ASSERT_TRUE(step(GatewayStep::Kind::Answered, Value{{"refNum", "3177555"}, {"approved", true}}));
    ASSERT_TRUE(journal.begin("merchant", "pavora", SaleJournal::kSale, "990"));
    ASSERT_TRUE(step(GatewayStep::Kind::Leaving, Value::object()));
    ASSERT_TRUE(journal.begin("merchant", "pavora", SaleJournal::kAuthorization, "10"));
    CorvantaMiddlewareSettings::getInstance()->setSourceKey("src-key");
    auto& captures = CorvantaCaptureOutbox::shared();
    captures.setHoldingCaptures(true);
    CorvantaCastleTags tags;
    tags.set("9F26", "8877665544332211");
    captures.capture("3177555", tags, nullptr);  // of the sale nobody recorded
    captures.capture("3177666", tags, nullptr);  // of a sale whose record was kept
    ASSERT_EQ(captures.heldReferences().size(), 2u);
    // The run ends there.
    SaleJournal::resetForTesting();
    CorvantaCaptureOutbox::resetForTesting();

    startUp();
    const auto forms = [&](const std::string& command) {
        std::vector<sim::PavoraFormRequest> out;
        for (const auto& f : gateway.formRequests())
            if (f.field("UMcommand") == command) out.push_back(f);
        return out;
    };
    const auto salesLeft = [] {
        std::size_t n = 0;
        for (const auto& item : RecordOutbox::list().items()) n += item.entry.value("kind", "") == "sale";
        return n;
    };
    ASSERT_TRUE(pumpUntil([&] {
        return !forms("void:release").empty() && !gateway.adjustments().empty() &&
               app->count("inDoubt") == 1 && salesLeft() == 0 && captures.pendingCount() == 0;
    })) << salesLeft()
        << " " << captures.pendingCount() << " " << app->count("inDoubt");
    ASSERT_EQ(forms("void:release").size(), 1u);
    EXPECT_EQ(forms("void:release")[0].field("UMrefNum"), "3177555");
    ASSERT_EQ(gateway.adjustments().size(), 1u);
    EXPECT_EQ(gateway.adjustments()[0].refNum, "3177666");
    const Value told = app->only("inDoubt");
    EXPECT_EQ(told["Gateway"], "Pavora");
    EXPECT_EQ(told["Amount"], "990");
    EXPECT_EQ(told["Transtype"], "Sale");
    EXPECT_FALSE(told.contains("Reference"));
    EXPECT_TRUE(log.contains(R"("Amount":"990")")) << log.joined();
    // The start-up was reported first.
    EXPECT_EQ(app->calls.front().first, "initialisCompleted");
}

// A sale answered while the start-up looks for captures left behind keeps its capture held: its step is
// written before its capture, and the start-up reads the captures first.
TEST_F(PavoraDriverTest, ACaptureHeldWhileTheStartUpLooksStaysHeld) {
    using vplatform::GatewayStep;
    auto& journal = SaleJournal::shared();
    const auto step = [](GatewayStep::Kind kind, Value facts) {
        return vplatform::announceGatewayStep(GatewayStep{kind, "pavora", std::move(facts)});
    };
    CorvantaMiddlewareSettings::getInstance()->setSourceKey("src-key");
    auto& captures = CorvantaCaptureOutbox::shared();
    captures.setHoldingCaptures(true);
    CorvantaCastleTags tags;
    tags.set("9F26", "8877665544332211");
    captures.capture("3177666", tags, nullptr);  // of a sale whose record was kept
    SaleJournal::resetForTesting();
    CorvantaCaptureOutbox::resetForTesting();

    bool answered = false;
    SaleJournal::setAfterReadForTesting([&] {
        answered = journal.begin("merchant", "pavora", SaleJournal::kSale, "500") &&
                   step(GatewayStep::Kind::Leaving, Value::object()) &&
                   step(GatewayStep::Kind::Answered, Value{{"refNum", "3177777"}, {"approved", true}});
        captures.capture("3177777", tags, nullptr);
    });
    startUp();
    ASSERT_TRUE(pumpUntil([&] { return !gateway.adjustments().empty(); }));
    ASSERT_TRUE(answered);
    EXPECT_EQ(gateway.adjustments()[0].refNum, "3177666");
    EXPECT_EQ(captures.heldReferences(), (std::vector<std::string>{"3177777"}));
}

// An approval whose record cannot be kept (the disk fails as the gateway answers) is released at once:
// the app hears it failed, and no capture goes.
TEST_F(PavoraDriverTest, AnApprovalThatCannotBeRecordedIsReleasedAndTheAppToldSo) {
    plugReader();
    startUp();
    waitForReader();
    reader->setStartAnswer(pavoraCardRead());
    gatewayApprovesTheNextSale();
    testing::FailingSync failing;
    gateway.https().setWatcher([&](sim::HttpsServer::Stage stage, const sim::RecordedRequest& r) {
        if (stage != sim::HttpsServer::Stage::Received || r.path != "/gate") return;
        for (const auto& [name, value] : sim::PavoraGateway::decodeForm(r.body))
            if (name == "UMcommand" && value == "cc:sale") RecordOutbox::setFileSyncForTesting(&failing);
    });
    std::optional<Error> error;
    facade->processSaleWithError(Value{{"Amount", "1234"}}, &error);
    ASSERT_FALSE(error);
    ASSERT_TRUE(pumpUntil([&] { return app->count("sale") == 1; }));
    gateway.https().setWatcher(nullptr);
    RecordOutbox::setFileSyncForTesting(nullptr);
    EXPECT_EQ(app->only("sale"), (Value{{"error", "The sale could not be recorded; it is voided"}}));
    const auto commandOf = [](const sim::RecordedRequest& r) {
        std::map<std::string, std::string> fields;
        for (const auto& [name, value] : sim::PavoraGateway::decodeForm(r.body)) fields[name] = value;
        return fields["UMcommand"] + " " + fields["UMrefNum"];
    };
    const auto released = [&] {
        for (const auto& r : gateway.https().requests())
            if (r.path == "/gate" && commandOf(r) == "void:release 3177001") return true;
        return false;
    };
    ASSERT_TRUE(pumpUntil(released));
    vplatform::MainQueue::shared()->runFor(std::chrono::seconds(1));
    for (const auto& r : gateway.https().requests())
        if (r.path == "/gate") EXPECT_NE(commandOf(r).rfind("adjust", 0), 0u) << commandOf(r);
    EXPECT_TRUE(maker.server.records().empty());
}

TEST_F(PavoraDriverTest, ASaleWithoutAReaderFailsBeforeTheCallReturns) {
    startUp();
    std::optional<Error> error;
    facade->processSaleWithError(Value{{"Amount", "500"}}, &error);
    EXPECT_FALSE(error);
    EXPECT_EQ(app->only("sale"), (Value{{"error", "No devices connected"}}));
    EXPECT_TRUE(maker.server.records().empty());
}

TEST_F(PavoraDriverTest, RequestsWithoutAmountOrReferenceAreRefusedAndSendNothing) {
    startUp();
    using Call = void (Vendamo::*)(const Value&, std::optional<Error>*);
    struct Case {
        const char* what;
        Call call;
        Value request;
        Error expected;
    };
    const Case cases[] = {
        {"sale", &Vendamo::processSaleWithError, Value::object(), Error("NO Amount", 5007)},
        {"auth", &Vendamo::processAuthorizationWithError, Value{{"Amount", nullptr}},
         Error("NO Amount", 5007)},
        {"void", &Vendamo::processVoidWithError, Value{{"Reference", "R"}}, Error("NO Amount", 5007)},
        {"refund", &Vendamo::processReturnWithError, Value{{"Reference", "R"}}, Error("NO Amount", 5007)},
        {"capture", &Vendamo::processCaptureWithError, Value::object(), Error("NO Amount", 5007)},
        {"void", &Vendamo::processVoidWithError, Value{{"Amount", "1"}}, Error("NO Reference", 5013)},
        {"refund", &Vendamo::processReturnWithError, Value{{"Amount", "1"}}, Error("NO Reference", 5013)},
        {"capture", &Vendamo::processCaptureWithError, Value{{"Amount", "1"}}, Error("NO Reference", 5013)},
        {"capture, empty reference", &Vendamo::processCaptureWithError,
         Value{{"Amount", "1"}, {"Reference", ""}}, Error("NO Reference", 5013)},
    };
    const auto callsBefore = app->calls.size();
    const auto makerBefore = maker.server.https().requestCount();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what + (" " + c.request.dump()));
        std::optional<Error> error;
        (facade.get()->*c.call)(c.request, &error);
        ASSERT_TRUE(error);
        EXPECT_EQ(*error, c.expected);
        EXPECT_FALSE(error->localizedDescription.empty()) << "the description says the cause";
    }
    vplatform::MainQueue::shared()->runFor(std::chrono::milliseconds(200));
    EXPECT_EQ(app->calls.size(), callsBefore) << "no delegate call follows a refused request";
    EXPECT_EQ(maker.server.https().requestCount(), makerBefore);
    EXPECT_TRUE(gateway.https().requests().empty());
}

TEST_F(PavoraDriverTest, FollowUpsAreCarriedOutByTheMakersServerUnderItsTransactionBase) {
    startUp();
    storeSale("R-1", "1250");
    storeSale("R-2", "2000");
    storeSale("a/../b", "300");
    storeSale("..", "400");
    using Call = void (Vendamo::*)(const Value&, std::optional<Error>*);
    struct Case {
        const char* what;
        Call call;
        Value request;
        const char* callback;
        const char* method;
        const char* target;
        const char* body;
        const char* authorized;
        const char* transtype;
        const char* voided;
        const char* refunded;
    };
    const Case cases[] = {
        {"void", &Vendamo::processVoidWithError, Value{{"Amount", "1250"}, {"Reference", "R-1"}}, "void",
         "POST", "/v2/transactions/R-1/void", "", "1250", "VOID", "Voided", "NOT Refunded"},
        {"refund", &Vendamo::processReturnWithError,
         Value{{"Amount", "500"}, {"Reference", "R-2"}, {"Cardinfo", "{\"Last4\":\"0010\"}"}}, "refund",
         "POST", "/v2/transactions/R-2/refund", "amount=5.00", "500", "Refund", "NOT Voided", "Refunded"},
        // Major units with one decimal go as the gateway's two-place text.
        {"refund of an amount with one decimal", &Vendamo::processReturnWithError,
         Value{{"Amount", "12.5"}, {"Reference", "R-2"}, {"Cardinfo", "{\"Last4\":\"0010\"}"}}, "refund",
         "POST", "/v2/transactions/R-2/refund", "amount=12.50", "1250", "Refund", "NOT Voided", "Refunded"},
        {"capture of a reference with a slash and dots", &Vendamo::processCaptureWithError,
         Value{{"Amount", "300"}, {"Reference", "a/../b"}}, "capture", "GET",
         "/v2/transactions/a%2F..%2Fb/capture", "", "300", "CAPTURE", "NOT Voided", "NOT Refunded"},
        {"void of a reference that is a dot segment", &Vendamo::processVoidWithError,
         Value{{"Amount", "400"}, {"Reference", ".."}}, "void", "POST", "/v2/transactions/%2E%2E/void", "",
         "400", "VOID", "Voided", "NOT Refunded"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        app->calls.clear();
        maker.server.https().clearRequests();
        std::optional<Error> error;
        (facade.get()->*c.call)(c.request, &error);
        EXPECT_FALSE(error);
        ASSERT_TRUE(pumpUntil([&] { return app->count(c.callback) == 1; }));

        const auto seen = maker.server.https().requests();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].method, c.method);
        EXPECT_EQ(seen[0].target, c.target) << "the reference is one segment under the transaction base";
        EXPECT_EQ(seen[0].body, c.body);
        EXPECT_EQ(seen[0].header("X-Authorization"), "merchant");
        ASSERT_FALSE(maker.server.followUps().empty());
        EXPECT_EQ(maker.server.followUps().back().reference, c.request["Reference"]);

        Value result = app->only(c.callback);
        EXPECT_EQ(result["Status"], "APPROVED");
        EXPECT_EQ(result["AuthorizedAmount"], c.authorized);
        EXPECT_EQ(result["AuthCode"], "A1");
        EXPECT_EQ(result["Transtype"], c.transtype);
        EXPECT_EQ(result["Voided"], c.voided);
        EXPECT_EQ(result["Refunded"], c.refunded);
        EXPECT_EQ(result["Module"], "MP200");
        EXPECT_EQ(result["Cardhash"], "null");
        EXPECT_FALSE(result.value("transactionDate", "").empty());
        if (std::string(c.callback) == "refund") {
            EXPECT_NE(result["Reference"], "R-2") << "a refund has a number of its own";
            EXPECT_EQ(result["Cardinfo"], c.request["Cardinfo"]);
        } else {
            EXPECT_EQ(result["Reference"], c.request["Reference"]);
            EXPECT_EQ(Value::parse(result["Cardinfo"].get<std::string>()),
                      (Value{{"First6", "000000"}, {"Last4", "0000"}, {"Name", "Null"}, {"Type", "Null"}}));
        }
    }
}

// Under Pavora the maker's server carries a refund out at the gateway, which refuses one beyond what
// remains of the sale: the app hears the gateway's reason and nothing is given back.
TEST_F(PavoraDriverTest, ARefundBeyondWhatRemainsOfTheSaleIsRefused) {
    startUp();
    storeSale("R-7", "1250");
    struct Row {
        const char* amount;
        bool approved;
    };
    const Row rows[] = {{"2000", false}, {"1251", false}, {"1000", true},
                        {"300", false},  {"250", true},   {"1", false}};
    std::size_t refunds = 0;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.amount);
        app->calls.clear();
        std::optional<Error> error;
        facade->processReturnWithError(Value{{"Amount", row.amount}, {"Reference", "R-7"}}, &error);
        ASSERT_FALSE(error);
        ASSERT_TRUE(pumpUntil([&] { return app->count("refund") == 1; }));
        if (row.approved) {
            ++refunds;
            EXPECT_EQ(app->only("refund").value("Refunded", ""), "Refunded");
            EXPECT_EQ(app->only("refund").value("AuthorizedAmount", ""), row.amount);
        } else {
            EXPECT_EQ(app->only("refund"),
                      (Value{{"error", "The refund is larger than what remains of the transaction."}}));
        }
        EXPECT_EQ(maker.server.followUps().size(), refunds) << "a refused refund gives nothing back";
    }
    // Nothing remains to void either: the void gives back nothing.
    std::optional<Error> error;
    facade->processVoidWithError(Value{{"Amount", "1250"}, {"Reference", "R-7"}}, &error);
    ASSERT_TRUE(pumpUntil([&] { return app->count("void") == 1; }));
    EXPECT_EQ(maker.server.followUps().back().amount, "0.00");
}

// A number is read by its value and a text by its form: each row's amount is what the gateway is asked
// to give back (the refund's form body at the maker's server), or the request is refused before
// anything leaves.
TEST_F(PavoraDriverTest, EachAmountReachesTheGatewayAsTheValueItNames) {
    startUp();
    storeSale("R-8", "100000000");
    struct Row {
        const char* what;
        Value amount;
        const char* sent;  // nothing: refused as no amount
    };
    const Row rows[] = {
        {"a whole number", Value(1250), "12.50"},
        {"its value with a point", Value::parse("1250.0"), "12.50"},
        {"its value with an exponent", Value::parse("1.25e3"), "12.50"},
        {"digits", Value("1250"), "12.50"},
        {"a fraction is major units", Value::parse("12.5"), "12.50"},
        {"a text with two decimals", Value("0.07"), "0.07"},
        {"a whole value written with decimals", Value::parse("12.00"), "0.12"},
        {"binary noise", Value(0.1 + 0.2), nullptr},
        {"negative zero", Value(-0.0), nullptr},
        {"huge", Value::parse("1e300"), nullptr},
        {"a negative text", Value("-12.50"), nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.what) + ": " + row.amount.dump());
        app->calls.clear();
        maker.server.https().clearRequests();
        std::optional<Error> error;
        facade->processReturnWithError(Value{{"Amount", row.amount}, {"Reference", "R-8"}}, &error);
        if (!row.sent) {
            ASSERT_TRUE(error);
            EXPECT_EQ(*error, Error("NO Amount", 5007));
            EXPECT_EQ(maker.server.https().requestCount(), 0u);
            continue;
        }
        ASSERT_FALSE(error) << error->description();
        ASSERT_TRUE(pumpUntil([&] { return app->count("refund") == 1; }));
        ASSERT_EQ(maker.server.https().requests().size(), 1u);
        EXPECT_EQ(maker.server.https().requests()[0].body, std::string("amount=") + row.sent);
        EXPECT_EQ(maker.server.followUps().back().amount, row.sent);
    }
}

// A void after a refund of part of the sale gives back only what remains: the maker's server voids 10.00
// of a 12.50 sale refunded 2.50, and the app hears that amount.
TEST_F(PavoraDriverTest, AVoidAfterARefundGivesBackOnlyWhatRemains) {
    startUp();
    storeSale("R-5", "1250");
    std::optional<Error> error;
    facade->processReturnWithError(Value{{"Amount", "250"}, {"Reference", "R-5"}}, &error);
    ASSERT_FALSE(error);
    ASSERT_TRUE(pumpUntil([&] { return app->count("refund") == 1; }));
    ASSERT_EQ(app->only("refund").value("Refunded", ""), "Refunded");
    facade->processVoidWithError(Value{{"Amount", "1250"}, {"Reference", "R-5"}}, &error);
    ASSERT_FALSE(error);
    ASSERT_TRUE(pumpUntil([&] { return app->count("void") == 1; }));
    EXPECT_EQ(app->only("void").value("AuthorizedAmount", ""), "1000");
    EXPECT_EQ(app->only("void").value("Voided", ""), "Voided");
    ASSERT_EQ(maker.server.followUps().size(), 2u);
    EXPECT_EQ(maker.server.followUps()[1].action, "void");
    EXPECT_EQ(maker.server.followUps()[1].amount, "10.00");
}

TEST_F(PavoraDriverTest, AFollowUpThatFailsGivesAnErrorText) {
    startUp();
    storeSale("R-1", "1250");
    const vplatform::testing::HeldPort refusing;
    struct Case {
        const char* what;
        std::function<void()> arrange;
        Value request;
        std::optional<std::string> expected;  // nothing: any non-empty text
    };
    const Case cases[] = {
        {"unknown reference", [] {}, Value{{"Amount", "1"}, {"Reference", "R-404"}},
         "no transaction with this reference"},
        {"reply that is not JSON",
         [&] {
             maker.server.https().pushReply("POST", "/v2/transactions/R-1/void",
                                            sim::Reply::text(200, "<html>busy</html>"));
         },
         Value{{"Amount", "1"}, {"Reference", "R-1"}}, std::nullopt},
        {"reply without data",
         [&] {
             maker.server.https().pushReply("POST", "/v2/transactions/R-1/void",
                                            sim::Reply::json(200, R"({"status":"ok"})"));
         },
         Value{{"Amount", "1"}, {"Reference", "R-1"}}, std::nullopt},
        {"refused connection",
         [&] {
             MakerServerSettings settings = MakerServerSettings::current();
             settings.baseUrl = refusing.url();
             MakerServerSettings::set(settings);
         },
         Value{{"Amount", "1"}, {"Reference", "R-1"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        app->calls.clear();
        c.arrange();
        std::optional<Error> error;
        facade->processVoidWithError(c.request, &error);
        EXPECT_FALSE(error);
        ASSERT_TRUE(pumpUntil([&] { return app->count("void") == 1; }));
        Value result = app->only("void");
        ASSERT_EQ(result.size(), 1u) << result.dump();
        ASSERT_TRUE(result.contains("error") && result["error"].is_string()) << result.dump();
        if (c.expected) {
            EXPECT_EQ(result["error"], *c.expected);
        } else {
            EXPECT_FALSE(result["error"].get<std::string>().empty());
        }
    }
    EXPECT_EQ(maker.server.followUps().size(), 0u);
}

TEST_F(PavoraDriverTest, TheMakersServerRefusesAFollowUpOfAnUnknownMerchant) {
    startUp();
    storeSale("R-1", "1250");
    auto stranger = std::make_shared<PavoraDriver>();
    auto otherApp = std::make_shared<PavoraApp>();
    stranger->initwithWithTokenToServerAndDelegate(Value{{"name", "pavora"}}, "stranger", std::nullopt,
                                                   otherApp);
    std::optional<Error> error;
    stranger->processCaptureWithError(Value{{"Amount", "1"}, {"Reference", "R-1"}}, &error);
    ASSERT_TRUE(pumpUntil([&] { return otherApp->count("capture") == 1; }));
    EXPECT_EQ(otherApp->only("capture"), (Value{{"error", "unknown merchant token"}}));
    EXPECT_TRUE(maker.server.followUps().empty());
}

TEST_F(PavoraDriverTest, AFollowUpDuringASaleKeepsBothResultsUnderTheirOwnKinds) {
    plugReader();
    startUp();
    waitForReader();
    storeSale("R-1", "1250");
    reader->setStartAnswer(pavoraCardRead());
    reader->setWaitForCard(true);
    std::optional<Error> error;
    facade->processSaleWithError(Value{{"Amount", "1234"}}, &error);
    facade->processVoidWithError(Value{{"Amount", "1250"}, {"Reference", "R-1"}}, &error);
    EXPECT_FALSE(error);
    ASSERT_TRUE(pumpUntil([&] { return app->count("void") == 1; }));
    EXPECT_EQ(app->only("void")["Transtype"], "VOID");
    ASSERT_TRUE(pumpUntil([&] {
        const auto heard = reader->receivedCommands();
        return std::any_of(heard.begin(), heard.end(),
                           [](const Bytes& b) { return !b.empty() && b[0] == 0x6A; });
    })) << "the reader waits for the card";
    reader->presentCard();
    ASSERT_TRUE(pumpUntil([&] { return app->count("sale") == 1; }));
    EXPECT_EQ(app->only("sale")["Transtype"], "SALE");
    EXPECT_EQ(app->only("sale")["Status"], "APPROVED");
    EXPECT_EQ(app->count("void"), 1u);
    ASSERT_TRUE(pumpUntil([&] { return maker.server.records().size() == 2; })) << "the sale is stored too";
    EXPECT_EQ(maker.server.records().back().data["Transtype"], "SALE");
}

TEST_F(PavoraDriverTest, TheOutcomeOfACardTransactionIsReportedByItsErrorAndStatus) {
    startUp();
    struct Case {
        const char* what;
        bool authorisation;
        std::shared_ptr<CorvantaTransactionResponse> response;
        std::optional<Value> expected;  // nothing: approved
    };
    const auto response = [](std::optional<std::string> status, std::optional<std::string> error) {
        auto r = std::make_shared<CorvantaTransactionResponse>();
        r->Status = std::move(status);
        r->Error = std::move(error);
        r->RefNum = "9001";
        r->authAmount = "8.20";
        r->maskedCardNum = "123";  // shorter than the six and four the summary takes
        r->BatchNum = 7;
        return r;
    };
    const Case cases[] = {
        {"approved with the text Approved", false, response("Approved", "Approved"), std::nullopt},
        {"approved authorisation without error text", true, response("Approved", ""), std::nullopt},
        {"declined without error text", false, response("Declined", ""), Value{{"error", "Cancelled"}}},
        {"no status at all", true, response(std::nullopt, std::nullopt), Value{{"error", "Cancelled"}}},
        {"no response", false, nullptr, Value{{"error", "Cancelled"}}},
        {"error text", false, response("Declined", "Card Declined"), Value{{"error", "Card Declined"}}},
        {"error text of an authorisation", true, response("Error", "Device is updating"),
         Value{{"error", "Device is updating"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        app->calls.clear();
        const char* callback = c.authorisation ? "auth" : "sale";
        // Without a reader the middleware ends the start at once; the outcome under test follows it.
        std::optional<Error> error;
        if (c.authorisation) {
            facade->processAuthorizationWithError(Value{{"Amount", "820"}}, &error);
        } else {
            facade->processSaleWithError(Value{{"Amount", "820"}}, &error);
        }
        ASSERT_EQ(app->count(callback), 1u);
        app->calls.clear();
        const auto storedBefore = maker.server.records().size();

        driver->transactionComplete(c.response);
        Value result = app->only(callback);
        if (c.expected) {
            EXPECT_EQ(result, *c.expected);
            continue;
        }
        EXPECT_EQ(result["Status"], "APPROVED");
        EXPECT_EQ(result["AuthorizedAmount"], "820");
        EXPECT_EQ(result["Transtype"], c.authorisation ? "AUTH" : "SALE");
        const Value card = Value::parse(result["Cardinfo"].get<std::string>());
        EXPECT_EQ(card["First6"], "123");
        EXPECT_EQ(card["Last4"], "123");
        ASSERT_TRUE(pumpUntil([&] { return maker.server.records().size() == storedBefore + 1; }));
        EXPECT_EQ(maker.server.records().back().data["batchID"], "7");
    }
}

// The driver read the app's amount once into minor units; the gateway is sent them as decimal text.
TEST(PavoraDriverRecords, AmountsGoToTheMiddlewareAsDecimalText) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {1234, "12.34"}, {5, "0.05"},   {42, "0.42"},
        {1250, "12.50"}, {100, "1.00"}, {999999999999, "9999999999.99"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(PavoraDriver::processAmt(in), out);
    }
    EXPECT_EQ(PavoraDriver::genDictTrantype(1234, PavoraDriver::kSale),
              (Value{{"amount", "12.34"}, {"command", "cc:sale"}}));
    EXPECT_EQ(PavoraDriver::genDictTrantype(5, PavoraDriver::kAuth),
              (Value{{"amount", "0.05"}, {"command", "cc:authonly"}}));
}

TEST(PavoraDriverRecords, DecimalAmountsBecomeExactHundredths) {
    const std::pair<Value, std::optional<std::string>> cases[] = {
        {"8.20", "820"},       {"12.00", "1200"},       {"12.5", "1250"},  {"0.07", "7"},
        {Value(12.0), "1200"}, {Value(15), "1500"},     {"19.99", "1999"}, {"12,00", std::nullopt},
        {"", std::nullopt},    {Value(), std::nullopt},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in.dump());
        EXPECT_EQ(PavoraDriver::minorUnitsOf(in), out);
    }
}

TEST(PavoraDriverRecords, TheCardSummaryTakesWhatTheMaskedNumberHas) {
    const std::tuple<std::optional<std::string>, const char*, const char*> cases[] = {
        {"476173xxxxxx0010", "476173", "0010"},
        {"123", "123", "123"},
        {"12345", "12345", "2345"},
        {"", "", ""},
        {std::nullopt, "", ""},
    };
    for (const auto& [masked, first6, last4] : cases) {
        SCOPED_TRACE(masked.value_or("(absent)"));
        CorvantaTransactionResponse r;
        r.maskedCardNum = masked;
        r.cardType = "Visa";
        const Value summary = Value::parse(PavoraDriver::cardSummary(r));
        EXPECT_EQ(summary["First6"], first6);
        EXPECT_EQ(summary["Last4"], last4);
        EXPECT_EQ(summary["Type"], "Visa");
    }
}

TEST(PavoraDriverRecords, AFollowUpReplyBecomesTheAppsResult) {
    const std::string approved =
        R"({"data":{"status":{"result":"Approved"},"details":{"authCode":"A9","transactionDate":"2026-12-14 08:00:00","refNum":"31","amount":12.00}}})";
    const Value r = PavoraDriver::followUpResult(PavoraDriver::kCapture, Value{{"Reference", "31"}}, approved,
                                                 std::nullopt);
    EXPECT_EQ(r["AuthorizedAmount"], "1200") << "a number keeps its hundredths";
    EXPECT_EQ(r["AuthCode"], "A9");
    EXPECT_EQ(r["transactionDate"], "2026-12-14 08:00:00");
    EXPECT_EQ(r["Status"], "APPROVED");
    EXPECT_EQ(r["Reference"], "31");
    EXPECT_EQ(r["Transtype"], "CAPTURE");
    EXPECT_FALSE(r.contains("Date"));

    // Hundredths of the amount, exactly: dropping the "." would be right only with two decimals.
    const std::pair<const char*, const char*> amounts[] = {
        {"\"12.00\"", "1200"}, {"\"12.5\"", "1250"}, {"\"12\"", "1200"},    {"\"0.07\"", "7"},
        {"\"8.20\"", "820"},   {"0.1", "10"},        {"\"19.99\"", "1999"},
    };
    for (const auto& [amount, authorized] : amounts) {
        SCOPED_TRACE(amount);
        const std::string body =
            std::string(R"({"data":{"status":{"result":"Approved"},"details":{"amount":)") + amount + "}}}";
        EXPECT_EQ(PavoraDriver::followUpResult(PavoraDriver::kRefund, Value::object(), body,
                                               std::nullopt)["AuthorizedAmount"],
                  authorized);
    }

    // Only the five kinds have names; anything else, "NONE" included, is "Unknown".
    const std::pair<long, const char*> kinds[] = {
        {PavoraDriver::kSale, "SALE"},
        {PavoraDriver::kVoid, "VOID"},
        {PavoraDriver::kRefund, "Refund"},
        {PavoraDriver::kAuth, "AUTH"},
        {PavoraDriver::kCapture, "CAPTURE"},
        {PavoraDriver::kNone, "Unknown"},
        {6, "Unknown"},
        {-1, "Unknown"},
    };
    for (const auto& [kind, name] : kinds) {
        SCOPED_TRACE(kind);
        EXPECT_EQ(PavoraDriver::followUpResult(kind, Value::object(), approved, std::nullopt)["Transtype"],
                  name);
    }

    const std::pair<std::optional<std::string>, std::string> failures[] = {
        {R"({"error":{"message":"declined by the issuer"}})", "declined by the issuer"},
        {R"({"error":"plain text"})", "plain text"},
    };
    for (const auto& [body, text] : failures) {
        SCOPED_TRACE(*body);
        EXPECT_EQ(PavoraDriver::followUpResult(PavoraDriver::kVoid, Value::object(), body, std::nullopt),
                  (Value{{"error", text}}));
    }
    const Value transport = PavoraDriver::followUpResult(
        PavoraDriver::kVoid, Value::object(), R"({"data":{}})", Error("NSURLErrorDomain", -9001, "refused"));
    EXPECT_EQ(transport, (Value{{"error", "refused"}})) << "the transport error wins over any body";
}

// ---- Sales an earlier run left, held captures and the in-doubt call ---------------------------------------

class PavoraLeftSaleTest : public PavoraDriverTest {
  protected:
    void TearDown() override {
        CorvantaCaptureOutbox::setFileSyncForTesting(nullptr);
        PavoraDriverTest::TearDown();
    }

    // A sale of this merchant marked in flight whose request left; answered with `refNum` when not empty.
    static void leaveSale(const std::string& amount, const std::string& refNum) {
        using vplatform::GatewayStep;
        const auto step = [](GatewayStep::Kind kind, Value facts) {
            return vplatform::announceGatewayStep(GatewayStep{kind, "pavora", std::move(facts)});
        };
        ASSERT_TRUE(SaleJournal::shared().begin("merchant", "pavora", SaleJournal::kSale, amount));
        ASSERT_TRUE(step(GatewayStep::Kind::Leaving, Value::object()));
        if (!refNum.empty())
            ASSERT_TRUE(step(GatewayStep::Kind::Answered, Value{{"refNum", refNum}, {"approved", true}}));
    }
    // The process ends as a killed one does: the files stay for the next start.
    void endTheRun() {
        Vendamo::resetForTesting();
        PavoraDriver::resetForTesting();
        CorvantaMiddleware::resetForTesting();
        facade.reset();
        driver.reset();
        SaleJournal::resetForTesting();
        RecordOutbox::resetForTesting();
        CorvantaCaptureOutbox::resetForTesting();
        Global::resetForTesting();
    }
    static std::size_t salesLeft() {
        std::size_t n = 0;
        for (const auto& item : RecordOutbox::list().items()) n += item.entry.value("kind", "") == "sale";
        return n;
    }
    // "<command> <refNum>" of every form the gateway was sent, answered or not.
    std::vector<std::string> gateForms() {
        std::vector<std::string> out;
        for (const auto& r : gateway.https().requests()) {
            if (r.path != "/gate") continue;
            std::map<std::string, std::string> fields;
            for (const auto& [name, value] : sim::PavoraGateway::decodeForm(r.body)) fields[name] = value;
            out.push_back(fields["UMcommand"] + " " + fields["UMrefNum"]);
        }
        return out;
    }
    std::size_t formsOf(const std::string& commandAndRefNum) {
        const auto all = gateForms();
        return static_cast<std::size_t>(std::count(all.begin(), all.end(), commandAndRefNum));
    }
    // Every request any client of this process started has had its answer (or failed): what was sent
    // has reached its peer.
    bool nothingOnTheWire() { return vplatform::httpRequestsInFlight() == 0; }
    static void holdCapture(const std::string& sourceKey, const std::string& refNum) {
        CorvantaMiddlewareSettings::getInstance()->setSourceKey(sourceKey);
        auto& captures = CorvantaCaptureOutbox::shared();
        captures.setHoldingCaptures(true);
        CorvantaCastleTags tags;
        tags.set("9F26", "8877665544332211");
        captures.capture(refNum, tags, nullptr);
    }
    std::size_t linesWith(const std::string& text) const {
        const auto lines = log.lines();
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        }));
    }

    testing::FailingSync failingCaptureDisk;  // outlives every pass the test's end still runs
};

// The release of an approved sale nobody recorded is tried at the start; when it does not reach the
// gateway (no answer came back) the sale is neither taken as refused (told in doubt) nor as voided: its
// mark and its held capture stay, and the next start voids it.
TEST_F(PavoraLeftSaleTest, AStartUpVoidThatNeverReachedTheGatewayWaitsForTheNextStart) {
    ASSERT_NO_FATAL_FAILURE(leaveSale("1250", "3177555"));
    holdCapture("src-key", "3177555");
    endTheRun();
    // The gateway's answer is lost on the way: an empty reply, which the client takes as none.
    gateway.https().pushReply("POST", "/gate", sim::Reply::text(200, ""));
    startUp();
    const char* kLater = "did not reach the gateway; it is tried at the next start";
    ASSERT_TRUE(pumpUntil([&] { return log.contains(kLater); })) << log.joined();
    EXPECT_EQ(formsOf("void:release 3177555"), 1u);
    EXPECT_EQ(salesLeft(), 1u);
    EXPECT_EQ(app->count("inDoubt"), 0u);
    EXPECT_EQ(CorvantaCaptureOutbox::shared().heldReferences(), (std::vector<std::string>{"3177555"}));

    endTheRun();
    gateway.https().clearPushedReplies();
    app = std::make_shared<PavoraApp>();
    startUp();
    ASSERT_TRUE(pumpUntil([&] { return salesLeft() == 0; })) << log.joined();
    EXPECT_EQ(formsOf("void:release 3177555"), 2u);
    EXPECT_TRUE(log.contains("an unrecorded charge was voided: ")) << log.joined();
    EXPECT_TRUE(log.contains(R"("Reference":"3177555")")) << "the line names the sale it voided";
    EXPECT_EQ(app->count("inDoubt"), 0u);
    EXPECT_EQ(CorvantaCaptureOutbox::shared().pendingCount(), 0u) << "its capture is dropped, unsent";
    ASSERT_TRUE(pumpUntil([&] { return nothingOnTheWire(); }));
    EXPECT_EQ(formsOf("adjust 3177555"), 0u);
}

// A sale's capture is held until its record is kept; one whose hold cannot be written is not sent from
// memory either: it would reach the gateway before, or without, its sale's record.
TEST_F(PavoraLeftSaleTest, AHeldCaptureThatCannotBeWrittenNeverGoesOut) {
    plugReader();
    startUp();
    waitForReader();
    reader->setStartAnswer(pavoraCardRead());
    gatewayApprovesTheNextSale();
    CorvantaCaptureOutbox::setFileSyncForTesting(&failingCaptureDisk);
    std::optional<Error> error;
    facade->processSaleWithError(Value{{"Amount", "1234"}}, &error);
    ASSERT_FALSE(error);
    ASSERT_TRUE(pumpUntil([&] { return app->count("sale") == 1; }));
    ASSERT_TRUE(pumpUntil([&] { return nothingOnTheWire(); }));
    EXPECT_TRUE(log.contains("the capture of 3177001 is not kept")) << "the flow captured: " << log.joined();
    EXPECT_EQ(formsOf("cc:sale "), 1u);
    EXPECT_EQ(formsOf("adjust 3177001"), 0u);
    EXPECT_EQ(CorvantaCaptureOutbox::shared().pendingCount(), 0u);
    EXPECT_EQ(app->only("sale")["Reference"], "3177001");
}

// A start sends the held captures no sale in flight names, as those of sales whose record was kept; it
// reads only its own merchant's: another merchant's capture stays held for that merchant.
TEST_F(PavoraLeftSaleTest, AStartReleasesOnlyTheHeldCapturesOfItsOwnMerchant) {
    holdCapture("another-key", "3177888");
    holdCapture("src-key", "3177666");
    endTheRun();
    startUp();
    ASSERT_TRUE(pumpUntil([&] { return formsOf("adjust 3177666") == 1 && nothingOnTheWire(); }));
    EXPECT_EQ(formsOf("adjust 3177888"), 0u);
    CorvantaMiddlewareSettings::getInstance()->setSourceKey("another-key");
    EXPECT_EQ(CorvantaCaptureOutbox::shared().heldReferences(), (std::vector<std::string>{"3177888"}));
}

// An app that declines the in-doubt call (its default body, or respondsTo false) has been told: the sale
// is not offered again at the next start, where a sale left since is.
TEST_F(PavoraLeftSaleTest, ASaleInDoubtIsNotOfferedAgainToADelegateThatDeclinedIt) {
    struct DefaultBody : PavoraApp {
        void transactionInDoubt(const Value& details) override {
            add("inDoubtDeclined", details);
            VendamoDelegate::transactionInDoubt(details);
        }
    };
    struct NotResponding : PavoraApp {
        bool respondsTo(std::string_view selector) const override { return selector == "devicedisattached"; }
    };
    const struct {
        const char* name;
        std::function<std::shared_ptr<PavoraApp>()> make;
    } apps[] = {
        {"the default body", [] { return std::make_shared<DefaultBody>(); }},
        {"respondsTo false", [] { return std::make_shared<NotResponding>(); }},
    };
    const char* kWarned = "may have been charged";
    for (const auto& declining : apps) {
        SCOPED_TRACE(declining.name);
        ASSERT_NO_FATAL_FAILURE(leaveSale("990", ""));
        endTheRun();
        app = declining.make();
        const std::size_t warned = linesWith(kWarned);
        startUp();
        ASSERT_TRUE(pumpUntil([&] { return linesWith(kWarned) == warned + 1; }));
        EXPECT_EQ(salesLeft(), 0u);
        EXPECT_EQ(app->count("inDoubt"), 0u);

        ASSERT_NO_FATAL_FAILURE(leaveSale("770", ""));
        endTheRun();
        app = std::make_shared<PavoraApp>();
        startUp();
        ASSERT_TRUE(pumpUntil([&] { return app->count("inDoubt") > 0; }));
        EXPECT_EQ(app->only("inDoubt")["Amount"], "770");
        EXPECT_EQ(salesLeft(), 0u);
        endTheRun();
    }
}

// A release the gateway refuses (it read the request and keeps the charge) is told to the app in doubt,
// with the sale's reference; the held capture of that sale is dropped all the same.
TEST_F(PavoraLeftSaleTest, AStartUpVoidTheGatewayRefusesIsToldInDoubt) {
    ASSERT_NO_FATAL_FAILURE(leaveSale("1250", "3177555"));
    holdCapture("src-key", "3177555");
    endTheRun();
    gateway.https().pushReply("POST", "/gate",
                              sim::Reply::text(200,
                                               "UMstatus=Error&UMauthCode=&UMrefNum=3177555&UMresult=E"
                                               "&UMerror=Batch%20closed&UMerrorcode=10127&UMisDuplicate=N"));
    startUp();
    ASSERT_TRUE(pumpUntil([&] { return app->count("inDoubt") > 0; })) << log.joined();
    Value told = app->only("inDoubt");
    EXPECT_EQ(told["Reference"], "3177555");
    EXPECT_EQ(told["Amount"], "1250");
    EXPECT_NE(told.value("Why", std::string()).find("refused its void"), std::string::npos) << told;
    EXPECT_EQ(formsOf("void:release 3177555"), 1u);
    EXPECT_EQ(salesLeft(), 0u) << "the app had the call";
    EXPECT_EQ(CorvantaCaptureOutbox::shared().pendingCount(), 0u);
}

// A capture its own sale releases (its record kept) while a start looks for captures left behind goes
// once: the start read it as held, and finds it released when it comes to it.
// An entry whose answer holds its reference number as a number (a damaged file) stops no start: it is
// told in doubt, nothing is voided by a reference read one way or another, and its capture stays held.
TEST_F(PavoraLeftSaleTest, ASaleLeftWithAReferenceOfTheWrongKindIsToldAndItsCaptureStaysHeld) {
    using vplatform::GatewayStep;
    ASSERT_TRUE(SaleJournal::shared().begin("merchant", "pavora", SaleJournal::kSale, "1250"));
    ASSERT_TRUE(vplatform::announceGatewayStep(GatewayStep{GatewayStep::Kind::Leaving, "pavora"}));
    ASSERT_TRUE(vplatform::announceGatewayStep(
        GatewayStep{GatewayStep::Kind::Answered, "pavora", Value{{"refNum", 3177556}, {"approved", true}}}));
    holdCapture("src-key", "3177556");
    endTheRun();
    startUp();
    ASSERT_TRUE(pumpUntil([&] { return app->count("inDoubt") == 1; })) << log.joined();
    const Value told = app->only("inDoubt");
    EXPECT_EQ(told["Amount"], "1250");
    EXPECT_NE(told.value("Why", "").find("its entry cannot be read"), std::string::npos) << told.dump();
    EXPECT_FALSE(log.contains("threw")) << log.joined();
    ASSERT_TRUE(pumpUntil([&] { return salesLeft() == 0 && nothingOnTheWire(); }));
    EXPECT_TRUE(gateForms().empty()) << "nothing voided, nothing captured";
    EXPECT_EQ(CorvantaCaptureOutbox::shared().heldReferences(), (std::vector<std::string>{"3177556"}));
}

TEST_F(PavoraLeftSaleTest, ACaptureReleasedWhileAStartLooksIsSentOnce) {
    holdCapture("src-key", "3177666");
    endTheRun();
    SaleJournal::setAfterReadForTesting([] { CorvantaCaptureOutbox::shared().release("3177666"); });
    startUp();
    ASSERT_TRUE(pumpUntil([&] { return formsOf("adjust 3177666") > 0 && nothingOnTheWire(); }));
    EXPECT_EQ(formsOf("adjust 3177666"), 1u);
}

// ---- Follow-ups in flight ----------------------------------------------------------------------------

// A void, refund or capture is marked, and its leaving noted, before its request reaches the maker's
// server, with the key its request carries; its mark goes once the server answered, after its answer
// (approved or refused) was noted; a reply that cannot be read says nothing of what the server did, and
// notes nothing. One that cannot be marked is refused and sends nothing.
TEST_F(PavoraDriverTest, AFollowUpIsMarkedBeforeItLeavesWithTheKeyItsRequestCarries) {
    startUp();
    storeSale("R-31", "1250");
    const auto marks = [] {
        std::vector<vplatform::DurableList::Item> found;
        for (const auto& item : RecordOutbox::list().items())
            if (item.entry.value("kind", "") == "sale") found.push_back(item);
        return found;
    };
    std::vector<vplatform::DurableList::Item> markedAtArrival;
    std::string keySent;
    maker.server.https().setWatcher([&](sim::HttpsServer::Stage stage, const sim::RecordedRequest& r) {
        if (stage != sim::HttpsServer::Stage::Received || r.path != "/v2/transactions/R-31/refund") return;
        markedAtArrival = marks();
        keySent = r.header("Idempotency-Key").value_or("");
    });
    std::mutex notedMutex;
    std::vector<Value> answersNoted;
    vplatform::setGatewayStepObserver([&](const vplatform::GatewayStep& step) {
        if (step.kind == vplatform::GatewayStep::Kind::Answered) {
            std::lock_guard lock(notedMutex);
            answersNoted.push_back(
                Value{{"operation", step.operation}, {"of", step.of}, {"facts", step.facts}});
        }
        return SaleJournal::shared().noteStepForObserver(step);
    });
    const auto answers = [&] {
        std::lock_guard lock(notedMutex);
        return answersNoted;
    };
    std::optional<Error> error;
    facade->processReturnWithError(Value{{"Amount", "250"}, {"Reference", "R-31"}}, &error);
    ASSERT_FALSE(error);
    ASSERT_TRUE(pumpUntil([&] { return app->count("refund") == 1; }));
    maker.server.https().setWatcher(nullptr);
    ASSERT_EQ(markedAtArrival.size(), 1u);
    const Value& mark = markedAtArrival[0].entry;
    EXPECT_EQ(mark["transtype"], "refund");
    EXPECT_EQ(mark["of"], "R-31");
    ASSERT_EQ(mark["steps"].size(), 1u);
    EXPECT_EQ(mark["steps"][0], (Value{{"idempotencyKey", markedAtArrival[0].id}, {"step", "leaving"}}));
    EXPECT_EQ(keySent, markedAtArrival[0].id) << "the request carries the key its mark names";
    ASSERT_EQ(maker.server.followUps().size(), 1u);
    EXPECT_EQ(maker.server.followUps()[0].idempotencyKey, keySent);
    EXPECT_TRUE(marks().empty());
    // Refused: more than remains of the sale.
    facade->processReturnWithError(Value{{"Amount", "5000"}, {"Reference", "R-31"}}, &error);
    ASSERT_FALSE(error);
    ASSERT_TRUE(pumpUntil([&] { return app->count("refund") == 2; }));
    // A reply nested too deep to read.
    maker.server.https().pushReply("POST", "/v2/transactions/R-31/refund",
                                   sim::Reply::json(200, std::string(200, '[') + std::string(200, ']')));
    facade->processReturnWithError(Value{{"Amount", "100"}, {"Reference", "R-31"}}, &error);
    ASSERT_FALSE(error);
    ASSERT_TRUE(pumpUntil([&] { return app->count("refund") == 3; }));
    vplatform::setGatewayStepObserver(
        [](const vplatform::GatewayStep& step) { return SaleJournal::shared().noteStepForObserver(step); });
    EXPECT_EQ(answers(), (std::vector<Value>{
                             Value{{"operation", "refund"}, {"of", "R-31"}, {"facts", {{"approved", true}}}},
                             Value{{"operation", "refund"}, {"of", "R-31"}, {"facts", {{"approved", false}}}},
                         }));
    EXPECT_TRUE(marks().empty());

    {
        testing::FailingOutboxDisk failing;
        maker.server.https().clearRequests();
        facade->processVoidWithError(Value{{"Amount", "1250"}, {"Reference", "R-31"}}, &error);
    }
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kErrorFollowUpNotMarked);
    vplatform::MainQueue::shared()->runFor(std::chrono::milliseconds(200));
    EXPECT_EQ(maker.server.https().requestCount(), 0u);
    EXPECT_EQ(app->count("void"), 0u);
}

// docs/settings.md says what the kept files hold at rest, as they hold it: the card summary fields of a
// Pavora record that the record outbox keeps in the clear (the maker's server needs them), and the card's
// tags that a held capture keeps although a log masks them.
TEST_F(PavoraLeftSaleTest, TheKeptFilesHoldInTheClearWhatTheSettingsDocSays) {
    std::ifstream in(std::string(VENDAMO_SOURCE_DIR) + "/docs/settings.md");
    std::string records;
    std::string captures;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("| `maker-record-outbox.json` |", 0) == 0) records = line;
        if (line.rfind("| `pavora-capture-outbox.json` |", 0) == 0) captures = line;
    }
    ASSERT_FALSE(records.empty());
    ASSERT_FALSE(captures.empty());

    CorvantaTransactionResponse r;
    r.maskedCardNum = "476173XXXXXX0010";
    r.cardType = "Visa";
    r.expirationDate = "1230";
    r.cardHolderName = "CARD/TEST";
    r.RefNum = "3177999";
    r.Status = "Approved";
    r.authAmount = "12.50";
    const std::string cardinfo = PavoraDriver::cardSummary(r);
    const Value record = PavoraDriver::storedRecord(r, PavoraDriver::kSale, cardinfo, "2024-03-05 14:07:09");
    maker.server.allowToken("merchant");
    maker.server.https().pushReply("POST", "/v2/transactions/store", sim::Reply::text(503, "busy"));
    ASSERT_TRUE(
        RecordOutbox::shared().keep(RecordOutbox::Kind::Store, "merchant", "pavora", "3177999", record));
    const auto kept = RecordOutbox::list().items();
    ASSERT_EQ(kept.size(), 1u);
    const Value written = Value::parse(cardinfo);
    const Value atRest = Value::parse(kept[0].entry["record"]["cardinfo"].get<std::string>());
    EXPECT_NE(records.find("first six and last four digits"), std::string::npos);
    std::size_t clear = 0;
    for (const auto& [field, value] : written.items()) {
        SCOPED_TRACE(field);
        // The card number's digits, and its type, the row gives in words.
        if (atRest[field] != value || field == "First6" || field == "Last4" || field == "Type") continue;
        ++clear;
        EXPECT_NE(records.find("`" + field + "`"), std::string::npos)
            << "kept in the clear: " << atRest.dump();
    }
    EXPECT_GT(clear, 0u);
    EXPECT_NE(records.find("in the clear"), std::string::npos);

    holdCapture("src-key", "3177999");
    CorvantaCastleTags tags;
    for (const char* tag : {"5A", "57", "5F20", "5F24", "9F26", "95"}) tags.set(tag, "0102");
    CorvantaCaptureOutbox::shared().capture("3177998", tags, nullptr);
    std::string iccdata;
    for (const auto& item : vplatform::DurableList(CorvantaCaptureOutbox::file()).items())
        if (item.entry.value("refNum", "") == "3177998") iccdata = item.entry.value("iccdata", "");
    ASSERT_FALSE(iccdata.empty());
    for (const char* tag : {"5A", "57", "5F20", "5F24"}) {
        SCOPED_TRACE(tag);
        ASSERT_TRUE(CorvantaCastleTagTable::isMaskedTag(tag)) << "a log masks it";
        const bool atRestToo = iccdata.find(std::string("\"") + tag + "\"") != std::string::npos;
        EXPECT_EQ(captures.find(std::string(tag) + ")") != std::string::npos, atRestToo) << iccdata;
    }
    EXPECT_NE(captures.find("in the clear"), std::string::npos);
}

// A follow-up whose answer an ended run never heard is looked up at the maker's server, which carries
// Pavora's follow-ups out and lists what it was asked for each sale, by the key each request carried: the
// settling's line says what the server holds (carried out, refused, or nothing), the mark goes, and
// nothing is sent again or told. A server out of reach keeps it for the next start; one whose look-up
// lists no follow-ups cannot tell, and the app is told.
TEST_F(PavoraLeftSaleTest, AFollowUpLeftInFlightIsSettledAsTheMakersServerHoldsIt) {
    startUp();
    struct Case {
        std::string kind;    // refund, void, capture
        std::string answer;  // applied, refused, absent, out of reach, cannot tell
        std::string reference;
        std::string line;  // what the settling's line says (empty: the entry stays)
    };
    std::vector<Case> cases;
    for (const char* kind : {"refund", "void", "capture"})
        for (const char* answer : {"applied", "refused", "absent"})
            cases.push_back({kind, answer, std::string("R-") + kind + "-" + answer, ""});
    cases.push_back({"refund", "out of reach", "R-refund-out", ""});
    cases.push_back({"void", "cannot tell", "R-void-untold", ""});

    // The maker's server is asked as the driver asks it, with the mark's key.
    struct Answer : HTTPSDelgate {
        bool done = false;
        void HttpOpteraionCompleteWithError(const std::optional<std::string>&,
                                            const std::optional<Error>&) override {
            done = true;
        }
    };
    const auto ask = [&](const std::string& kind, const std::string& reference, const std::string& amount,
                         const std::string& key) {
        auto answer = std::make_shared<Answer>();
        const std::string url = maker.server.baseUrl() + "/v2/transactions/" + reference + "/" + kind;
        auto control = HTTPSControl::initwithToServerAtAuthorizeAndDelegate("", url, "merchant", answer);
        if (!key.empty()) control->setHeader("Idempotency-Key", key);
        if (kind == "capture") {
            control->GETMethod(url);
        } else {
            control->postrequestWithServer(kind == "refund" ? "amount=" + amount : "", url);
        }
        ASSERT_TRUE(pumpUntil([&] { return answer->done; }));
    };
    auto& journal = SaleJournal::shared();
    for (auto& c : cases) {
        SCOPED_TRACE(c.kind + " " + c.answer);
        storeSale(c.reference, "1250");
        // A refund beyond what remains is refused; a void or capture of a voided sale is.
        const std::string amount = c.answer == "refused" && c.kind == "refund" ? "20.00" : "2.50";
        if (c.answer == "refused" && c.kind != "refund") ask("void", c.reference, "", "");
        const auto id = journal.beginFollowUp("merchant", "pavora", c.kind, "250", c.reference);
        ASSERT_TRUE(id);
        vplatform::GatewayStep leaving{vplatform::GatewayStep::Kind::Leaving, "pavora",
                                       Value{{"idempotencyKey", *id}}};
        leaving.operation = c.kind;
        leaving.of = c.reference;
        ASSERT_TRUE(vplatform::announceGatewayStep(leaving));
        if (c.answer == "applied" || c.answer == "refused") ask(c.kind, c.reference, amount, *id);
        // Another request for the same sale, with a key of its own, is none of this one's.
        if (c.answer == "absent")
            ask(c.kind == "capture" ? "capture" : "refund", c.reference, "1.00", "other-key");
        const std::string left = "the " + c.kind + " left in flight";
        if (c.answer == "applied") c.line = "the maker's server shows " + left + " carried out (";
        if (c.answer == "refused")
            c.line = "the maker's server refused " + left + " (" +
                     (c.kind == "refund" ? "The refund is larger than what remains of the transaction."
                                         : "transaction already voided") +
                     "): it moved nothing";
        if (c.answer == "absent")
            c.line = "the maker's server holds no " + c.kind + " of \"" + c.reference + "\" left in flight";
    }
    maker.server.https().pushReply("GET", "/v2/transactions/R-refund-out/", sim::Reply::text(503, "busy"));
    maker.server.https().pushReply(
        "GET", "/v2/transactions/R-void-untold/",
        sim::Reply::json(200, R"({"status":"success","data":{"details":{"transactionid":"1"}}})"));
    const auto asked = maker.server.followUpsAsked().size();
    endTheRun();
    app = std::make_shared<PavoraApp>();
    startUp();
    ASSERT_TRUE(pumpUntil([&] { return salesLeft() == 1 && app->count("inDoubt") == 1; })) << log.joined();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.kind + " " + c.answer);
        const std::string named = "\"Reference\":\"" + c.reference + "\"";
        const auto lines = log.lines();
        const auto said = [&](const std::string& text) {
            return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
                return line.find(text) != std::string::npos && line.find(named) != std::string::npos;
            });
        };
        EXPECT_EQ(said("carried out ("), c.answer == "applied" ? 1 : 0) << log.joined();
        if (!c.line.empty()) EXPECT_EQ(said(c.line), 1) << log.joined();
    }
    EXPECT_EQ(app->only("inDoubt")["Reference"], "R-void-untold");
    EXPECT_NE(app->only("inDoubt").value("Why", "").find("lists no follow-ups"), std::string::npos);
    EXPECT_EQ(RecordOutbox::list().items().size(), 1u);
    EXPECT_EQ(maker.server.followUpsAsked().size(), asked) << "nothing is sent again";

    // The one out of reach is looked up at the next start.
    endTheRun();
    app = std::make_shared<PavoraApp>();
    startUp();
    ASSERT_TRUE(pumpUntil([&] { return salesLeft() == 0; })) << log.joined();
    EXPECT_TRUE(log.contains("the maker's server holds no refund of \"R-refund-out\" left in flight"));
    EXPECT_EQ(app->count("inDoubt"), 0u);
}

}  // namespace
}  // namespace vendamo
