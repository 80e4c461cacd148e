// Sales from the library through the Orvik driver, made by the engine for the pad's name, to the
// emulated pad on the in-process accessory link and the VureDudu emulator on loopback TLS.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/core/log.h"
#include "platform/runtime/main_queue.h"
#include "platform/runtime/tests/real_time_wait.h"
#include "platform/xml/xml_event_parser.h"
#include "sim/orvik/orvik_device.h"
#include "tillora/common/tillora_status.h"
#include "tillora/common/transaction_details.h"
#include "tillora/config/store_services.h"
#include "tillora/config/tillora_local_properties.h"
#include "tillora/engine/tests/engine_test_support.h"
#include "tillora/engine/tillora_impl.h"
#include "tillora/pinpad/orvik_pin_pad.h"
#include "tillora/pinpad/standalone_transaction_result.h"
#include "tillora/services/terminal_management_services.h"
#include "tillora/services/tms/p2pe_event_manager.h"
#include "tillora/settings/tillora_properties_impl.h"

namespace vendamo::testing {
namespace {

using sim::OrvikDevice;
using vplatform::Bytes;
using vplatform::testing::realTimeRunUntil;
constexpr const char* kSalePadName = "Orvik PED";

class SaleTerminalConfiguration : public TerminalConfiguration {
  public:
    OptionalText getTagValueForIdentifierWithTagIdMatchRid(const OptionalText&, std::string_view tagId,
                                                           bool) const override {
        return tagId == "0x9f33" ? OptionalText("E0F8C8") : std::nullopt;
    }
};

Bytes saleJoin(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// What a MasterCard chip card with an online PIN leaves in a template: its AID, expiry, the masked PAN,
// the encrypted card data and its key serial number, the PIN block, the CVM results (PIN online) and
// the verification outcome.
const Bytes kSalePanMasked{0x54, 0x13, 0x33, 0xFF, 0xFF, 0xFF, 0x00, 0x11, 0xFF};
const Bytes kSaleEncrypted{0xDE, 0xAD, 0xBE, 0xEF, 0x01, 0x02, 0x03, 0x04};
const Bytes kSalePinBlock{0x98, 0x76, 0x54, 0x32, 0x10, 0xAB, 0xCD, 0xEF};

Bytes saleCardItems() {
    return saleJoin({OrvikDevice::tlv(0x9F06, {0xA0, 0x00, 0x00, 0x00, 0x04, 0x10, 0x10}),
                     OrvikDevice::tlv(0x5F24, {0x49, 0x12, 0x31}), OrvikDevice::tlv(0xDFAE5A, kSalePanMasked),
                     OrvikDevice::tlv(0xDFAE02, kSaleEncrypted),
                     OrvikDevice::tlv(0xDFAE03, {0xFF, 0xFF, 0x98, 0x76, 0x54, 0x32, 0x10, 0xE0, 0x00, 0x01}),
                     OrvikDevice::tlv(0xDFAE04, kSalePinBlock), OrvikDevice::tlv(0x9F34, {0x42, 0x03, 0x02}),
                     OrvikDevice::tlv(0xDF28, {0x02}), OrvikDevice::tlv(0x9F02, {0, 0, 0, 0, 0x10, 0x00})});
}

OrvikDevice::Answer saleTemplate(std::uint32_t kind) { return {OrvikDevice::tlv(kind, saleCardItems())}; }

class OrvikSaleTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        auto hooks = StoreServices::hooks();
        hooks.pairedAndConnectedPinPads = [] { return std::vector<std::string>{kSalePadName}; };
        hooks.buildTerminalConfiguration = [](const std::string&) {
            return std::make_shared<SaleTerminalConfiguration>();
        };
        StoreServices::setHooks(hooks);
        // No maker of the test's: the engine makes the driver the Orvik module registered.
        TilloraImpl::setPinPadMaker(nullptr);
        startLibrary();
        tillora()->setDelegate(host_);
        configureEngine([](TilloraPropertiesImpl& p) {
            std::optional<vplatform::Error> error;
            EXPECT_TRUE(p.setPinpadNameConfigurationError(std::string(kSalePadName), &error));
            EXPECT_TRUE(p.setMerchantNameAddressConfigurationError(std::string("Corner Shop"), &error));
            EXPECT_TRUE(p.setTerminalConfigurationConfigurationError(std::string("<terminal/>"), &error));
            EXPECT_TRUE(
                p.setSaleAmountConfirmationRequiredConfigurationError(std::string("0,0,0,0"), &error));
            p.setLiveMode(true);
        });
        enableTerminal();
        device_->usePinPadProfile({});
    }

    void TearDown() override {
        if (const auto pad = driver()) pad->closeWithoutDelegateCall();
        if (link_) link_->disconnect();
        EngineTest::TearDown();
    }

    std::shared_ptr<OrvikPinPad> driver() const {
        const auto library = Tillora::sharedInstance();
        return std::dynamic_pointer_cast<OrvikPinPad>(library->tilloraImpl()->pinpad());
    }

    void startUp() {
        link_ = device_->connectInProcess();
        TilloraLocalProperties::sharedInstance().setPinPadCheckRequired(false);
        std::optional<vplatform::Error> error;
        ASSERT_TRUE(tillora()->connectToPinPadError(host_, &error)) << (error ? error->code : 0);
        ASSERT_TRUE(realTimeRunUntil([&] { return host_->has("pinpadInitialised 1 none"); }))
            << ::testing::PrintToString(host_->journal.entries());
        ASSERT_TRUE(driver()) << "the engine made the Orvik driver for the pad's name";
        ASSERT_TRUE(realTimeRunUntil([&] { return driver()->state() == 0; }));
        driver()->clearStateTrace();
    }

    // The host starts a sale and the cardholder inserts the card at the start prompt.
    void saleWithCardInserted() {
        std::optional<vplatform::Error> error;
        ASSERT_TRUE(tillora()->processSaleTransactionReferenceAmountTypeError(
            std::string("1000"), std::string("REF-1"), 0, &error))
            << (error ? error->code : 0);
        ASSERT_TRUE(
            realTimeRunUntil([&] { return driver()->state() == 29 && host_->has("processUpdated 8003"); }));
        device_->insertChipCard();
    }

    // A sale the gateway approves, then the pad goes before the card has the issuer's answer: the
    // driver voids the sale, the gateway taking `voidDelay` to answer the void.
    void loseTheLinkAfterTheApproval(std::chrono::milliseconds voidDelay) {
        ASSERT_NO_FATAL_FAILURE(startUp());
        device_->pushAnswer(0xDED1, saleTemplate(0xE4));
        device_->setSilent(0xDED2);
        gateway_.pushAnswer({});
        sim::VureDuduAnswer slowVoid;
        slowVoid.delay = voidDelay;
        gateway_.pushAnswer(slowVoid);
        ASSERT_NO_FATAL_FAILURE(saleWithCardInserted());
        ASSERT_TRUE(
            realTimeRunUntil([&] { return gateway_.messages().size() == 1 && driver()->state() == 40; }));
        link_->disconnect();
    }

    // The start-up checks the pad's files and software against the P2PE configuration of its model; the
    // pad answers `hash` as the MD5 of "emv.cfg".
    void checkFilesAgainstP2peConfiguration(Bytes hash);

    std::vector<std::string> standaloneResults() const {
        std::vector<std::string> out;
        for (const auto& e : host_->journal.entries())
            if (e.rfind("standalone", 0) == 0) out.push_back(e);
        return out;
    }
    std::vector<std::string> gatewayMessageTypes() const {
        std::vector<std::string> out;
        for (const auto& m : gateway_.messages()) out.push_back(m.messageType);
        return out;
    }

    std::shared_ptr<OrvikDevice> device_ = std::make_shared<OrvikDevice>();
    std::shared_ptr<vplatform::accessory::InProcessLink> link_;
};

TEST_F(OrvikSaleTest, AContactSaleApprovedOnlineIsConfirmedAndLeavesNoCardDataInTheLog) {
    vplatform::LogCapture log;
    ASSERT_NO_FATAL_FAILURE(startUp());
    device_->pushAnswer(0xDED1, saleTemplate(0xE4));  // the card asks to go online
    device_->pushAnswer(0xDED2, saleTemplate(0xE3));  // and approves the issuer's answer
    ASSERT_NO_FATAL_FAILURE(saleWithCardInserted());
    ASSERT_TRUE(realTimeRunUntil([&] { return !standaloneResults().empty(); }))
        << ::testing::PrintToString(host_->journal.entries());
    EXPECT_TRUE(realTimeRunUntil([&] {
        return driver()->stateTrace() == std::vector<std::int32_t>{29, 34, 49, 39, 40, 41, 42, 47, 0};
    })) << ::testing::PrintToString(driver()->stateTrace());
    const auto result = std::dynamic_pointer_cast<StandaloneTransactionResult>(host_->lastResult());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->transactionResult(), 0);
    EXPECT_EQ(result->state(), 1) << "committed by the confirmation";
    EXPECT_EQ(standaloneResults().size(), 1u);
    EXPECT_EQ(gatewayMessageTypes(), (std::vector<std::string>{"Auth", "Conf"}));
    // The PIN block travels to the gateway as the online-PIN property, not as an ICC tag.
    const auto auth = gateway_.messages().front();
    EXPECT_EQ(auth.amount, "1000");
    const auto block = std::find_if(auth.extendedProperties.begin(), auth.extendedProperties.end(),
                                    [](const auto& p) { return p.first == "onlinepin-block"; });
    ASSERT_NE(block, auth.extendedProperties.end());
    EXPECT_EQ(block->second, "9876543210ABCDEF");
    // The card is still in: the approval asks for it on the fourth line.
    EXPECT_TRUE(realTimeRunUntil([&] {
        const auto shown = device_->shownTexts();
        return std::find(shown.begin(), shown.end(), "Transaction Approved\n\n\nPlease Remove Card") !=
               shown.end();
    })) << ::testing::PrintToString(device_->shownTexts());
    // The record keeps the PIN verified online.
    const auto record = driver()->properties()->lastCompletedTransactionDetails();
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->pinVerified());

    const std::string logged = log.joined();
    ASSERT_NE(logged.find("Set state: OnlineAuthorisation"), std::string::npos)
        << "the driver's log is captured";
    for (const char* secret : {"541333FFFFFF0011", "541333ffffff0011", "DEADBEEF01020304", "deadbeef01020304",
                               "9876543210ABCDEF", "9876543210abcdef"})
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
    for (const auto& message : gateway_.messages()) {
        // The gateway's own capture: the masked card number at most, never the clear PAN or track.
        EXPECT_EQ(message.body.find("5413330000000011"), std::string::npos);
        EXPECT_TRUE(message.track2.empty());
    }
}

TEST_F(OrvikSaleTest, ALinkLossAfterTheApprovalVoidsOnceWith5059) {
    ASSERT_NO_FATAL_FAILURE(startUp());
    device_->pushAnswer(0xDED1, saleTemplate(0xE4));
    device_->setSilent(0xDED2);  // the pad never answers with the issuer's data
    ASSERT_NO_FATAL_FAILURE(saleWithCardInserted());
    ASSERT_TRUE(realTimeRunUntil([&] { return gateway_.messages().size() == 1 && driver()->state() == 40; }));
    link_->disconnect();
    ASSERT_TRUE(realTimeRunUntil([&] { return !standaloneResults().empty(); }))
        << ::testing::PrintToString(host_->journal.entries());
    EXPECT_EQ(gatewayMessageTypes(), (std::vector<std::string>{"Auth", "Void"}))
        << "the void reaches it once";
    const auto result = std::dynamic_pointer_cast<StandaloneTransactionResult>(host_->lastResult());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->transactionResult(), 2);
    EXPECT_EQ(result->state(), 2) << "voided";
    const auto results = standaloneResults();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_NE(results.front().find("5059"), std::string::npos) << results.front();
}

// A link lost after the gateway approved the sale leaves a void to send. Until the gateway has
// answered it the library stays busy: the host, told that the pad is gone, cannot start a terminal
// management update in the middle of the void. Once the host has the outcome the library is free, and
// nothing the sale does after that touches the state of the job that started next.
TEST_F(OrvikSaleTest, TheLibraryStaysBusyUntilTheVoidAfterALinkLossIsAnswered) {
    ASSERT_NO_FATAL_FAILURE(loseTheLinkAfterTheApproval(std::chrono::milliseconds(1500)));
    ASSERT_TRUE(realTimeRunUntil([&] {
        return gatewayMessageTypes().size() == 2 && host_->has("disconnected");
    })) << ::testing::PrintToString(host_->journal.entries());
    ASSERT_EQ(gatewayMessageTypes().back(), "Void");

    EXPECT_NE(TilloraStatus::getState(), TilloraStateIdle);
    std::optional<vplatform::Error> error;
    EXPECT_FALSE(tillora()->updateFromTmsForceFullError(host_, false, false, &error));
    EXPECT_EQ(error ? error->code : 0, 1008);
    ASSERT_TRUE(standaloneResults().empty()) << "looked at while the void was still unanswered";

    ASSERT_TRUE(realTimeRunUntil([&] { return !standaloneResults().empty(); }))
        << ::testing::PrintToString(host_->journal.entries());
    EXPECT_EQ(gatewayMessageTypes(), (std::vector<std::string>{"Auth", "Void"}));
    const auto result = std::dynamic_pointer_cast<StandaloneTransactionResult>(host_->lastResult());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->transactionResult(), 2);
    EXPECT_EQ(result->state(), 2) << "voided";
    EXPECT_NE(standaloneResults().front().find("5059"), std::string::npos) << standaloneResults().front();
    EXPECT_EQ(TilloraStatus::getState(), TilloraStateIdle);

    // A job the host starts on hearing the outcome keeps its state while the sale's threads wind down.
    TilloraStatus::setState(TilloraStateTmsUpdate);
    ASSERT_TRUE(realTimeRunUntil([&] { return driver()->runningThreads() == 0; }));
    EXPECT_EQ(TilloraStatus::getState(), TilloraStateTmsUpdate);
    TilloraStatus::setState(TilloraStateIdle);
    error.reset();
    ASSERT_TRUE(tillora()->updateFromTmsForceFullError(host_, false, false, &error))
        << (error ? error->code : 0);
    EXPECT_TRUE(realTimeRunUntil([&] { return host_->has("updateFinished none"); }))
        << ::testing::PrintToString(host_->journal.entries());
}

// The pad comes back while the void of the sale its loss ended is still on its way to the gateway.
// The new start-up waits for the void's outcome: the two never run side by side on the driver.
TEST_F(OrvikSaleTest, APadBackDuringTheVoidOfItsLostSaleStartsUpOnceTheVoidIsAnswered) {
    ASSERT_NO_FATAL_FAILURE(loseTheLinkAfterTheApproval(std::chrono::milliseconds(800)));
    ASSERT_TRUE(realTimeRunUntil([&] { return gatewayMessageTypes().size() == 2; }));
    const std::size_t before = host_->journal.entries().size();
    link_ = device_->connectInProcess();
    ASSERT_TRUE(realTimeRunUntil([&] {
        const auto entries = host_->journal.entries();
        return std::find(entries.begin() + static_cast<std::ptrdiff_t>(before), entries.end(),
                         "pinpadInitialised 1 none") != entries.end();
    })) << ::testing::PrintToString(host_->journal.entries());
    const auto trace = driver()->stateTrace();
    const auto voidDone = std::find(trace.begin(), trace.end(), 44);
    const auto startUpBegins = std::find(trace.begin(), trace.end(), 1);
    ASSERT_NE(voidDone, trace.end()) << ::testing::PrintToString(trace);
    ASSERT_NE(startUpBegins, trace.end()) << ::testing::PrintToString(trace);
    EXPECT_LT(voidDone, startUpBegins) << ::testing::PrintToString(trace);
    EXPECT_EQ(gatewayMessageTypes(), (std::vector<std::string>{"Auth", "Void"}));
    // The sale's result and the start-up's come to the host by different queues, in either order.
    ASSERT_TRUE(realTimeRunUntil([&] { return !standaloneResults().empty(); }))
        << ::testing::PrintToString(host_->journal.entries());
    const auto results = standaloneResults();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_NE(results.front().find("5059"), std::string::npos) << results.front();
    EXPECT_TRUE(realTimeRunUntil([&] { return TilloraStatus::getState() == TilloraStateIdle; }));
}

// A pad that comes back on its own runs its start-up again; a job the host started while it was away
// keeps the library's state through that start-up and after it.
TEST_F(OrvikSaleTest, APadComingBackLeavesTheStateOfAJobStartedMeanwhileAlone) {
    ASSERT_NO_FATAL_FAILURE(startUp());
    link_->disconnect();
    ASSERT_TRUE(realTimeRunUntil([&] { return host_->has("disconnected"); }))
        << ::testing::PrintToString(host_->journal.entries());
    ASSERT_EQ(TilloraStatus::getState(), TilloraStateIdle);
    TilloraStatus::setState(TilloraStateTmsUpdate);
    driver()->clearStateTrace();
    link_ = device_->connectInProcess();
    ASSERT_TRUE(realTimeRunUntil([&] {
        const auto trace = driver()->stateTrace();
        return !trace.empty() && trace.back() == OrvikStateIdle;
    })) << ::testing::PrintToString(driver()->stateTrace());
    EXPECT_EQ(TilloraStatus::getState(), TilloraStateTmsUpdate);
    TilloraStatus::setState(TilloraStateIdle);
}

TEST_F(OrvikSaleTest, AGatewayReplyThatDoesNotParseDeclinesTheCard) {
    reliabilityMode();  // one-second waits for the gateway layer's recovery
    ASSERT_NO_FATAL_FAILURE(startUp());
    sim::VureDuduAnswer garbage;
    garbage.rawBody = "<html>Service unavailable</html>";
    gateway_.pushAnswer(garbage);
    device_->pushAnswer(0xDED1, saleTemplate(0xE4));
    device_->pushAnswer(0xDED2, saleTemplate(0xE5));  // without the issuer's answer the card declines
    ASSERT_NO_FATAL_FAILURE(saleWithCardInserted());
    ASSERT_TRUE(realTimeRunUntil([&] { return !standaloneResults().empty(); }))
        << ::testing::PrintToString(host_->journal.entries());
    const auto result = std::dynamic_pointer_cast<StandaloneTransactionResult>(host_->lastResult());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->transactionResult(), 2);
    EXPECT_EQ(gatewayMessageTypes(), std::vector<std::string>{"Auth"}) << "nothing was approved: no void";
    const auto trace = driver()->stateTrace();
    EXPECT_EQ(std::vector<std::int32_t>(trace.end() - 3, trace.end()),
              (std::vector<std::int32_t>{40, 47, 0}));
    const auto results = standaloneResults();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results.front().find("standalone 2 - -"), std::string::npos)
        << "the gateway layer's error is reported: " << results.front();
}

TEST_F(OrvikSaleTest, ACardDetailsReadFromAChipCardReportsTheMaskedCard) {
    ASSERT_NO_FATAL_FAILURE(startUp());
    device_->pushAnswer(0xDED1, saleTemplate(0xE4));
    std::optional<vplatform::Error> error;
    ASSERT_TRUE(tillora()->getCardDetails(&error)) << (error ? error->code : 0);
    ASSERT_TRUE(realTimeRunUntil([&] { return driver()->state() == 30; }));
    device_->insertChipCard();
    ASSERT_TRUE(realTimeRunUntil([&] { return host_->has("cardDetails 541333******0011 491231 1 []"); }))
        << ::testing::PrintToString(host_->journal.entries());
    EXPECT_TRUE(realTimeRunUntil([&] {
        return driver()->stateTrace() == std::vector<std::int32_t>{30, 31, 33, 0};
    })) << ::testing::PrintToString(driver()->stateTrace());
    EXPECT_TRUE(gateway_.messages().empty());
    EXPECT_TRUE(realTimeRunUntil([&] {
        const auto shown = device_->shownTexts();
        return std::find(shown.begin(), shown.end(), "Please Remove Card") != shown.end();
    })) << ::testing::PrintToString(device_->shownTexts());
}

// The tip attribute of a request's Amount element, as the gateway received it.
std::string saleTipOf(const std::string& body) {
    std::string tip = "-";
    vplatform::XmlCallbacks handler;
    handler.onStart = [&](std::string_view name, const vplatform::XmlAttributes& attributes) {
        if (name == "Amount") tip = std::string(attributes.value("tip").value_or("none"));
    };
    EXPECT_FALSE(vplatform::XmlEventParser::parse(body, handler));
    return tip;
}

TEST_F(OrvikSaleTest, AGratuityEnteredOnThePadReachesTheGatewayAndTheRecord) {
    TilloraLocalProperties::sharedInstance().setTippingEnabled(1);  // on-device tipping
    ASSERT_NO_FATAL_FAILURE(startUp());
    // The pad answers the gratuity entry with the amount the cardholder keyed, in major units.
    const std::string keyed = "2.50";
    device_->pushAnswer(
        0xD204, {OrvikDevice::tlv(0xE1, OrvikDevice::tlv(0xDFA208, Bytes(keyed.begin(), keyed.end())))});
    device_->pushAnswer(0xDED1, saleTemplate(0xE4));
    device_->pushAnswer(0xDED2, saleTemplate(0xE3));
    std::optional<vplatform::Error> error;
    ASSERT_TRUE(tillora()->processSaleTransactionReferenceAmountTypeError(std::string("1000"),
                                                                          std::string("REF-1"), 0, &error));
    // The amount is confirmed first, then the pad offers the gratuity.
    ASSERT_TRUE(realTimeRunUntil([&] { return driver()->state() == 36; }));
    device_->pressKey(0x0D);
    ASSERT_TRUE(realTimeRunUntil([&] { return driver()->state() == 68; }));
    device_->pressKey(0x0D);
    ASSERT_TRUE(realTimeRunUntil([&] {
        return driver()->state() == 29 && host_->has("processUpdated 8003");
    })) << ::testing::PrintToString(driver()->stateTrace());
    EXPECT_EQ(driver()->gratuity(), 250);
    device_->insertChipCard();
    ASSERT_TRUE(realTimeRunUntil([&] { return !standaloneResults().empty(); }))
        << ::testing::PrintToString(host_->journal.entries());
    EXPECT_TRUE(realTimeRunUntil([&] {
        return driver()->stateTrace() ==
               std::vector<std::int32_t>{29, 36, 37, 68, 69, 70, 29, 34, 49, 39, 40, 41, 42, 47, 0};
    })) << ::testing::PrintToString(driver()->stateTrace());

    // The gateway is asked for the total with the gratuity named as the tip; the confirmation refers
    // to that authorisation.
    ASSERT_EQ(gatewayMessageTypes(), (std::vector<std::string>{"Auth", "Conf"}));
    const auto auth = gateway_.messages().front();
    EXPECT_EQ(auth.amount, "1250");
    EXPECT_EQ(saleTipOf(auth.body), "250");
    const auto result = std::dynamic_pointer_cast<StandaloneTransactionResult>(host_->lastResult());
    ASSERT_TRUE(result);
    EXPECT_EQ(result->transactionResult(), 0);
    const auto record = driver()->properties()->lastCompletedTransactionDetails();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->amount(), "1000");
    EXPECT_EQ(record->gratuity(), 250);
    EXPECT_EQ(record->getTotalAmountMinor(), "1250");
}

// The P2PE configuration of one Orvik model that lists one configuration file with its MD5.
class SaleP2peConfiguration : public P2PEConfiguration {
  public:
    std::optional<Texts> getDeviceWhitelistModel(std::string_view, std::string_view) const override {
        return std::nullopt;
    }
    std::optional<Texts> getSupportedFirmwareForDeviceModel(std::string_view,
                                                            std::string_view) const override {
        return Texts{"3-10"};
    }
    std::optional<Texts> getSupportedPaymentApplicationsForDeviceModel(std::string_view,
                                                                       std::string_view) const override {
        return Texts{"1-45"};
    }
    OptionalText getPreferredFirmwareForDeviceModel(std::string_view, std::string_view) const override {
        return std::string("3-10");
    }
    OptionalText getPreferredPaymentApplicationForDeviceModel(std::string_view,
                                                              std::string_view) const override {
        return std::string("1-45");
    }
    OptionalText getPreferredVersionForFilenameModelFilename(std::string_view, std::string_view,
                                                             std::string_view) const override {
        return std::string("1-5");
    }
    std::optional<Files> getConfigurationFilesForDeviceModelHashTypeFilename(
        std::string_view, std::string_view, std::string_view, std::string_view name) const override {
        if (name != "emv.cfg") return Files{};
        return Files{P2PEDeviceConfigurationFile("emv.cfg", "1-4", "00ff", "md5")};
    }
    std::optional<Texts> getConfigurationFilenamesToCheckForDeviceModelHashTypeDeviceFiles(
        std::string_view, std::string_view, std::string_view, const Files&) const override {
        return Texts{"emv.cfg"};
    }
};

void OrvikSaleTest::checkFilesAgainstP2peConfiguration(Bytes hash) {
    auto hooks = StoreServices::hooks();
    hooks.pairedAndConnectedPinPads = [] { return std::vector<std::string>{kSalePadName}; };
    hooks.buildTerminalConfiguration = [](const std::string&) {
        return std::make_shared<SaleTerminalConfiguration>();
    };
    hooks.buildP2PEConfiguration = [](const std::string&) {
        return std::make_shared<SaleP2peConfiguration>();
    };
    StoreServices::setHooks(hooks);
    configureEngine([](TilloraPropertiesImpl& p) {
        std::optional<vplatform::Error> error;
        EXPECT_TRUE(p.setPciP2PEConfigConfigurationError(std::string("<p2pe/>"), &error));
        EXPECT_TRUE(p.setPciP2PESupportedConfigurationError(std::string("Y"), &error));
        vplatform::Value poi = vplatform::Value::object();
        CEXPointOfInteraction(std::string("Orvik"), std::string("R850"), std::nullopt, std::nullopt,
                              std::nullopt)
            .encodeWithCoder(poi);
        p.setPoiInformation(poi);
    });
    OrvikDevice::PinPadProfile profile;
    profile.fileHashes["emv.cfg"] = std::move(hash);
    device_->usePinPadProfile(profile);
}

TEST_F(OrvikSaleTest, AConfigurationFileWhoseHashDiffersFailsTheP2peStartUpAndIsReported) {
    // The real terminal-management client reports device events through the gateway.
    installTerminalManagementServices();
    TerminalManagementClient::setFactory(nullptr);
    checkFilesAgainstP2peConfiguration({0x00, 0xFE});

    link_ = device_->connectInProcess();
    TilloraLocalProperties::sharedInstance().setPinPadCheckRequired(false);
    std::optional<vplatform::Error> error;
    ASSERT_TRUE(tillora()->connectToPinPadError(host_, &error)) << (error ? error->code : 0);
    ASSERT_TRUE(realTimeRunUntil([&] { return host_->has("pinpadInitialised 0 11007"); }))
        << ::testing::PrintToString(host_->journal.entries());
    const auto trace = driver()->stateTrace();
    ASSERT_GE(trace.size(), 3u);
    EXPECT_EQ(std::vector<std::int32_t>(trace.end() - 3, trace.end()),
              (std::vector<std::int32_t>{26, 21, 22}));
    ASSERT_TRUE(gateway_.waitForMessages(1, std::chrono::seconds(10)));
    const auto event = gateway_.messages().front().extendedProperties;
    const auto has = [&](const std::string& name, const std::string& value) {
        return std::find(event.begin(), event.end(), std::make_pair(name, value)) != event.end();
    };
    EXPECT_TRUE(has("event-id", "device_security_failure")) << ::testing::PrintToString(event);
    EXPECT_TRUE(has("event-configuration-type", "emv.cfg"));
    EXPECT_TRUE(has("event-version-expected", "1-5"));
    EXPECT_TRUE(P2peEventManager::waitForQueuedEvents(std::chrono::seconds(10)));
    P2peEventManager::dispose();
    TerminalManagementClient::setDefaultFactory(nullptr);
}

// The start-up after a pad comes back checks its files; the link lost during that check ends no sale.
// The gateway's approval the driver still holds belongs to the sale before, confirmed already: it is
// never voided.
TEST_F(OrvikSaleTest, ALinkLostWhileTheStartUpChecksFilesVoidsNoEarlierSale) {
    checkFilesAgainstP2peConfiguration({0x00, 0xFF});
    ASSERT_NO_FATAL_FAILURE(startUp());
    device_->pushAnswer(0xDED1, saleTemplate(0xE4));
    device_->pushAnswer(0xDED2, saleTemplate(0xE3));
    ASSERT_NO_FATAL_FAILURE(saleWithCardInserted());
    ASSERT_TRUE(realTimeRunUntil([&] { return !standaloneResults().empty() && driver()->state() == 0; }))
        << ::testing::PrintToString(host_->journal.entries());
    ASSERT_EQ(gatewayMessageTypes(), (std::vector<std::string>{"Auth", "Conf"}));

    device_->setSilent(0x00A4);  // the pad leaves the file check's select unanswered
    link_->disconnect();
    ASSERT_TRUE(realTimeRunUntil([&] { return host_->has("disconnected"); }));
    link_ = device_->connectInProcess();
    ASSERT_TRUE(realTimeRunUntil([&] { return driver()->state() == OrvikStateConfigValidationGetFile; }))
        << ::testing::PrintToString(driver()->stateTrace());
    link_->disconnect();
    ASSERT_TRUE(realTimeRunUntil([&] { return standaloneResults().size() == 2; }))
        << ::testing::PrintToString(host_->journal.entries());
    EXPECT_NE(standaloneResults().back().find("5059"), std::string::npos) << standaloneResults().back();
    EXPECT_EQ(gatewayMessageTypes(), (std::vector<std::string>{"Auth", "Conf"})) << "nothing voided";
    EXPECT_EQ(driver()->refusedStateChanges(), 0u);
}

}  // namespace
}  // namespace vendamo::testing
