// A VureDudu sale approved offline while the gateway cannot be reached, from the facade through the
// real library, its Orvik driver and its store-and-forward queue to the gateway emulator once it is
// back: what the app is told of the sale, and what a void of it does before and after it is forwarded.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <variant>
#include <vector>

#include "facade/tests/vuredudu_test_support.h"
#include "facade/vendamo_errors.h"
#include "facade/vuredudu_stored_sales.h"
#include "platform/core/tests/held_port.h"
#include "tillora/pinpad/orvik_pin_pad.h"

namespace vendamo::testing {
namespace {

using vplatform::Error;
using vplatform::Value;

class VureDuduOfflineSaleTest : public VureDuduFixture {
  protected:
    void SetUp() override {
        VureDuduFixture::SetUp();
        ASSERT_NE(port, 0);
        // Terminal management names the gateway that is out of reach, lets sales be approved offline
        // and forwards what it keeps every second or two.
        auto properties = configuration();
        for (auto& p : properties)
            if (p.name == "ServerUrl") p.text = laterUrl();
        properties.push_back({"OfflineSupport", "2"});
        properties.push_back({"OfflineAuthsSupported", "Y"});
        properties.push_back({"OfflineTransactionVolumeLimits", "10,100000"});
        properties.push_back({"RequestQueueMinimumTimeInterval", "1s"});
        properties.push_back({"RequestQueueMaximumTimeInterval", "2s"});
        properties.push_back({"RequestQueueRandomTimeInterval", "0s"});
        tms.setReply("config", xmlReply(properties));
        auto settings = VureDuduGatewaySettings::current();
        settings.caPem = gateway.caPem() + later.caPem();
        VureDuduGatewaySettings::set(settings);
    }
    void TearDown() override {
        VureDuduFixture::TearDown();
        later.stop();
    }

    std::string laterUrl() const { return "https://127.0.0.1:" + std::to_string(port) + "/generic.cex"; }

    std::shared_ptr<OrvikPinPad> orvik() const {
        return std::dynamic_pointer_cast<OrvikPinPad>(Tillora::sharedInstance()->tilloraImpl()->pinpad());
    }

    // Started, connected, and started again: the library's queue takes its intervals from the
    // configuration an earlier connection saved.
    std::shared_ptr<Vendamo> startTwice(std::shared_ptr<VureDuduApp>& app) {
        auto facade = startFacade(app);
        connectOrvik(*facade, *app);
        if (::testing::Test::HasFatalFailure()) return facade;
        if (auto open = orvik()) open->closeWithoutDelegateCall();
        link->disconnect();
        facade.reset();
        endTheProcess();
        app = std::make_shared<VureDuduApp>();
        facade = startFacade(app);
        connectOrvik(*facade, *app);
        return facade;
    }

    std::vector<sim::VureDuduMessage> laterTook(const std::string& type) const {
        std::vector<sim::VureDuduMessage> out;
        for (const auto& m : later.messages())
            if (m.messageType == type) out.push_back(m);
        return out;
    }

    // A sale of 1250 whose card approves it offline at once, verified by its offline PIN.
    void saleApprovedOffline(Vendamo& facade, VureDuduApp& app) {
        pad->pushAnswer(0xDED1, sim::OrvikDevice::visaChipCard(0xE3, 0x01));
        std::optional<Error> error;
        facade.processSaleWithError(Value{{"Amount", "1250"}}, &error);
        ASSERT_FALSE(error) << error->description();
        ASSERT_TRUE(vureDuduWithin([&] {
            return orvik() && orvik()->state() == 29 && app.has("message CardEntryPrompted");
        })) << ::testing::PrintToString(app.lines());
        pad->insertChipCard();
        ASSERT_TRUE(vureDuduWithin([&] { return app.count("sale") == 1; }));
    }

    // A port nothing listens on until the gateway comes up on it, and nothing else can take meanwhile.
    const vplatform::testing::HeldPort held = vplatform::testing::HeldPort::forALaterListener();
    const std::uint16_t port = held.port();
    sim::VureDuduGateway later{"/generic.cex", sim::HttpsServerOptions{.port = port}};
};

// The sale approved offline gives the amount approved and a reference of its own, which its maker-server
// record carries too. A void of it before it is forwarded is refused, saying why, and sends nothing;
// once the gateway is back and has the sale, the same void goes through under the gateway's reference,
// and the sale was taken once and given back once.
TEST_F(VureDuduOfflineSaleTest, ASaleApprovedOfflineIsVoidedByItsReferenceOnceForwarded) {
    auto app = std::make_shared<VureDuduApp>();
    const auto facade = startTwice(app);
    ASSERT_FALSE(HasFatalFailure());

    ASSERT_NO_FATAL_FAILURE(saleApprovedOffline(*facade, *app));
    const Value sale = app->last("sale");
    EXPECT_EQ(sale.value("status", ""), "APPROVED") << sale.dump();
    EXPECT_EQ(sale.value("AuthorizedAmount", ""), "1250") << "the amount approved, not 0.00";
    const std::string reference = sale.value("Reference", "");
    EXPECT_TRUE(std::regex_match(reference, std::regex(R"(OFFLINE-[0-9]+-[0-9]{14})"))) << reference;
    std::string recordId;
    ASSERT_TRUE(vureDuduWithin([&] {
        for (const auto& r : maker.server.records())
            if (r.data.value("Reference", "") == reference) recordId = r.transactionId;
        return !recordId.empty();
    })) << "the maker's server keeps the sale under the same reference";

    // Stored, not forwarded: the void says so and nothing is sent or voided.
    std::optional<Error> error;
    facade->processVoidWithError(vureDuduVoidOf(sale, "1250"), &error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kErrorStoredSaleNotForwarded);
    EXPECT_EQ(error->domain, kStoredSaleNotForwardedMessage);
    EXPECT_NE(error->localizedDescription.find(reference), std::string::npos) << error->description();
    EXPECT_EQ(app->count("void"), 0u);
    EXPECT_TRUE(gateway.messages().empty());

    // The gateway comes back: the queue forwards the sale, and the gateway's reference is kept for it.
    ASSERT_TRUE(later.start());
    ASSERT_TRUE(vureDuduWithin(
        [&] { return std::holds_alternative<std::string>(VureDuduStoredSales::voidedAs(reference)); },
        std::chrono::seconds(30)));
    const auto forwarded = laterTook("Offline");
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(forwarded[0].amount, "1250");
    const std::string gatewayReference = std::get<std::string>(VureDuduStoredSales::voidedAs(reference));
    EXPECT_NE(gatewayReference, reference);

    error.reset();
    facade->processVoidWithError(vureDuduVoidOf(sale, "1250"), &error);
    ASSERT_FALSE(error) << error->description();
    ASSERT_TRUE(vureDuduWithin([&] { return app->count("void") == 1; }));
    const Value voided = app->last("void");
    EXPECT_EQ(voided.value("status", ""), "Approved") << voided.dump();
    EXPECT_EQ(voided.value("Voided", ""), "Voided");
    const auto refunds = laterTook("Refund");
    ASSERT_EQ(refunds.size(), 1u);
    EXPECT_EQ(refunds[0].vureDuduReference, gatewayReference);
    EXPECT_EQ(refunds[0].amount, "1250");
    EXPECT_EQ(laterTook("Offline").size(), 1u) << "the sale reached the gateway once";
    // The sale's record, found by the reference the app keeps, is updated.
    ASSERT_TRUE(vureDuduWithin([&] {
        const auto record = maker.server.recordById(recordId);
        return record && record->updates == 1;
    }));
}

// The maker-server record of a sale approved offline waits, while the server does not take it, under
// the reference the app has: the one a later update of it (its void) names, so that it goes first.
TEST_F(VureDuduOfflineSaleTest, ASaleApprovedOfflineIsRecordedUnderTheReferenceTheAppHas) {
    auto app = std::make_shared<VureDuduApp>();
    const auto facade = startFacade(app);
    connectOrvik(*facade, *app);
    ASSERT_FALSE(HasFatalFailure());
    maker.server.https().pushReply("POST", "/v2/transactions/store", sim::Reply::text(500, "busy"));
    ASSERT_NO_FATAL_FAILURE(saleApprovedOffline(*facade, *app));
    const std::string reference = app->last("sale").value("Reference", "");
    ASSERT_FALSE(reference.empty());
    // Kept before the app heard of the sale, and kept while the server refuses it.
    std::vector<std::string> kept;
    for (const auto& item : RecordOutbox::list().items())
        if (item.entry.value("kind", "") == "store") kept.push_back(item.entry.value("reference", ""));
    EXPECT_EQ(kept, std::vector<std::string>{reference});
}

// A name of the stored form that no stored sale has, or whose date is not its sale's (a store made
// afresh gives its guids again), voids nothing.
TEST_F(VureDuduOfflineSaleTest, AStoredSaleNameOfNoSaleIsRefusedBeforeTheGateway) {
    auto app = std::make_shared<VureDuduApp>();
    const auto facade = startFacade(app);
    connectOrvik(*facade, *app);
    ASSERT_FALSE(HasFatalFailure());
    const OfflineTransactionRecord record("<Request/>", "2026-03-05-10-07-42", laterUrl(), 45, "1250", "0",
                                          "", 0, "sale", 1, std::string(TLROfflineTransactionScopePublic),
                                          std::nullopt);
    std::optional<Error> error;
    const auto guid = SQLiteHelper::init().insertTransactionRecordError(record, &error);
    ASSERT_TRUE(guid);
    const std::string g = std::to_string(*guid);
    // Another date; a guid of no sale, with a date and without one.
    const std::string none = std::to_string(*guid + 1);
    for (const std::string& named : {"OFFLINE-" + g + "-20250305100742",
                                     "OFFLINE-" + none + "-20260305100742", "OFFLINE-" + none + "-"}) {
        SCOPED_TRACE(named);
        error.reset();
        facade->processVoidWithError(Value{{"Amount", "1250"},
                                           {"Reference", named},
                                           {"Cardinfo", R"({"First6":"476173","Last4":"0010"})"},
                                           {"OperatorPin", kVureDuduOperatorPin}},
                                     &error);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, kDriverErrorNoReference) << error->description();
    }
    // Given up by the library (failed in the store): it never reached the gateway, nothing was charged.
    auto failed = *SQLiteHelper::init().getTransactionRecordError(*guid, &error);
    SQLiteHelper::init().markTransactionRecordAsFailedError(failed, &error);
    error.reset();
    facade->processVoidWithError(Value{{"Amount", "1250"},
                                       {"Reference", "OFFLINE-" + g + "-20260305100742"},
                                       {"Cardinfo", R"({"First6":"476173","Last4":"0010"})"},
                                       {"OperatorPin", kVureDuduOperatorPin}},
                                 &error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, kErrorStoredSaleNeverForwarded) << error->description();
    EXPECT_NE(error->localizedDescription.find("nothing was charged"), std::string::npos)
        << error->description();
    EXPECT_TRUE(gateway.messages().empty());
    EXPECT_TRUE(later.messages().empty());
}

}  // namespace
}  // namespace vendamo::testing
