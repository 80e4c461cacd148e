// The PosMate driver against the emulated pad on the in-process accessory link, the engine above it
// and the VureDudu emulator on loopback TLS behind it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/base64.h"
#include "platform/core/log.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/main_queue.h"
#include "platform/runtime/tests/real_time_wait.h"
#include "sim/posmate/posmate_device.h"
#include "tillora/common/tillora_status.h"
#include "tillora/common/transaction_details.h"
#include "tillora/config/store_services.h"
#include "tillora/config/tillora_local_properties.h"
#include "tillora/engine/tests/engine_test_support.h"
#include "tillora/engine/tillora_impl.h"
#include "tillora/pinpad-drivers/posmate21x.h"
#include "tillora/pinpad/standalone_transaction_result.h"
#include "tillora/settings/tillora_properties_impl.h"

namespace vendamo::testing {
namespace {

using Pad = sim::PosMateDevice;
using vplatform::testing::realTimeRunUntil;
// The same name is returned by the pairing hook and set in the configuration, so the configuration
// accepts it and the family chosen for it is PosMate.
constexpr const char* kPosMatePadName = "PosMate-EMU";
// The separator between the fields of a pad message. Held as a string, it can be joined to
// neighbouring digits without those digits becoming part of the hexadecimal escape.
const std::string kPosMateFsText(1, '\x1C');

// Runs the real PosMate21x driver between the library and an emulated pad. A test scripts both
// ends, the pad through its card and hang-up settings and the gateway through queued answers, then
// starts a transaction and waits in real time. The outcome is read from the host's journal, the
// gateway's messages, the pad's record of what it heard and the driver's process state. The work
// runs on other threads, so a check made straight after a call proves only that something has not
// happened yet.
class PosMateDriverTest : public EngineTest {
  protected:
    // The pairing hook has to precede the configuration, which takes only a paired name, and the
    // maker has to precede any connection. Live mode is switched on here, and the download tests
    // that need a test terminal switch it off themselves. The terminal is enabled last, after the
    // configuration it depends on has changed.
    void SetUp() override {
        EngineTest::SetUp();
        auto hooks = StoreServices::hooks();
        hooks.pairedAndConnectedPinPads = [] { return std::vector<std::string>{kPosMatePadName}; };
        StoreServices::setHooks(hooks);
        TilloraImpl::setPinPadMaker([this](PinPadFamily family) -> std::shared_ptr<PinPad> {
            // Any other family gets no driver, so a wrong choice of family shows up as a failed
            // connection instead of a test run against the wrong driver. The drivers made are kept
            // in order, since a test that reconnects may cause several to be made.
            if (family != PinPadFamily::PosMate) return nullptr;
            auto driver = PosMate21x::make();
            std::lock_guard lock(driversMutex_);
            drivers_.push_back(driver);
            return driver;
        });
        startLibrary();
        tillora()->setDelegate(host_);
        configureEngine([](TilloraPropertiesImpl& p) {
            std::optional<vplatform::Error> error;
            EXPECT_TRUE(p.setPinpadNameConfigurationError(std::string(kPosMatePadName), &error));
            EXPECT_TRUE(p.setMerchantNameAddressConfigurationError(std::string("Corner Shop"), &error));
            EXPECT_TRUE(p.setProcessTypeConfigurationError(std::string("1"), &error));
            p.setLiveMode(true);
        });
        enableTerminal();
    }

    // The drivers are swapped out under the lock but stopped outside it: a driver thread may call
    // driver() from a test hook, and stopping it while holding the mutex could leave both waiting.
    // Threads are cancelled before the drivers close, and the link goes after them. The tipping
    // setting lives in a shared instance that outlasts the test, so it is reset before the base
    // class tears down the rest.
    void TearDown() override {
        std::vector<std::shared_ptr<PosMate21x>> drivers;
        {
            std::lock_guard lock(driversMutex_);
            drivers.swap(drivers_);
        }
        for (auto& d : drivers) {
            d->cancelRxTxThreads();
            d->closeWithoutDelegateCall();
        }
        drivers.clear();
        if (link_) link_->disconnect();
        TilloraLocalProperties::sharedInstance().setTippingEnabled(0);
        EngineTest::TearDown();
    }

    // The newest driver, or null before the first connection. The tests that reconnect in a loop
    // rely on the null to skip the closing step in their first round.
    std::shared_ptr<PosMate21x> driver() {
        std::lock_guard lock(driversMutex_);
        return drivers_.empty() ? nullptr : drivers_.back();
    }

    // The link is up before the library is asked to connect, and the check requirement is lifted
    // because it would have the connection refused. The assertions here are fatal only for this
    // helper, which is why callers wrap it in ASSERT_NO_FATAL_FAILURE: without that a test would
    // carry on with no connection.
    void connect() {
        link_ = pad_->connectInProcess();
        TilloraLocalProperties::sharedInstance().setPinPadCheckRequired(false);
        std::optional<vplatform::Error> error;
        ASSERT_TRUE(tillora()->connectToPinPadError(host_, &error)) << (error ? error->code : 0);
    }

    // Waits for the host to hear of a start-up without error. The line is looked for only after
    // the latest mark(), so in a loop a mark has to lie between two start-ups, or the line of the
    // earlier one would satisfy the wait at once.
    void startUp() {
        ASSERT_NO_FATAL_FAILURE(connect());
        ASSERT_TRUE(realTimeRunUntil([&] { return seen("pinpadInitialised 1 none"); }))
            << ::testing::PrintToString(entries());
    }

    // Returns only whether the sale was accepted for processing, as 0 or the refusing code. The
    // outcome comes later through the journal. The amount is in minor units, so "1000" stands for
    // 10.00, as the tests with a maximum of "12.00" show.
    long sale(const std::string& amount) {
        std::optional<vplatform::Error> error;
        tillora()->processSaleTransactionReferenceAmountTypeError(amount, std::string("REF-1"), 0, &error);
        return error ? error->code : 0;
    }
    // A refund of `amount` under the operator PIN that allowRefunds sets; 0 when it started, else the
    // code it was refused with (-1 without one).
    long refund(const std::string& amount) {
        std::optional<vplatform::Error> error;
        if (tillora()->processRefundTransactionReferenceAmountTypeOperatorPinError(
                amount, std::string("REF-R"), 0, std::string("1234"), &error))
            return 0;
        return error ? error->code : -1;
    }
    // Standalone refunds allowed, operator PIN 1234, no amount confirmation.
    static void allowRefunds(TilloraPropertiesImpl& p) {
        std::optional<vplatform::Error> error;
        EXPECT_TRUE(p.setStandaloneRefundsSupportedConfigurationError(std::string("Y"), &error));
        EXPECT_TRUE(p.setOperatorPinConfigurationError(std::string("1234"), &error));
        EXPECT_TRUE(p.setRefundAmountConfirmationRequiredConfigurationError(std::string("0,0,0,0"), &error));
    }

    // A sale the gateway approves, then the pad goes away before its next request: the driver voids
    // the sale, the gateway taking `voidDelay` to answer the void. Returns once the void is sent.
    void loseTheLinkAfterTheApproval(std::chrono::milliseconds voidDelay) {
        ASSERT_NO_FATAL_FAILURE(startUp());
        mark();
        // The gateway hands out queued answers in order, so the approval goes to the authorisation
        // and the delayed one to the void. The pad hangs up after the first answer to its 47
        // request, when the sale is approved but not yet confirmed, and that is why a void follows
        // and not a confirmation.
        gateway_.pushAnswer(issuerApproval());
        sim::VureDuduAnswer slowVoid;
        slowVoid.delay = voidDelay;
        gateway_.pushAnswer(slowVoid);
        pad_->hangUpAfterAnswer(47);
        ASSERT_EQ(sale("1000"), 0);
        // Both conditions are needed: two messages show that the void has reached the gateway, and
        // the journal line shows that the host knows of the loss. The void's answer is still
        // outstanding at this point for as long as the delay given.
        ASSERT_TRUE(realTimeRunUntil([&] { return gatewayMessages().size() == 2 && seen("disconnected"); }))
            << ::testing::PrintToString(entries());
    }

    // Remembers how many journal lines exist, so that entries(), seen() and results() look only at
    // what follows. A loop marks once per case, which keeps an earlier case's result from being
    // taken for the current one.
    void mark() { mark_ = host_->journal.size(); }
    std::vector<std::string> entries() const {
        auto all = host_->journal.entries();
        // Taking the smaller of mark and size keeps the erase inside the vector even if the
        // journal were shorter than the mark, in which case nothing is left.
        all.erase(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(std::min(mark_, all.size())));
        return all;
    }
    // Compares whole lines, so "pinpadInitialised 1 none" is not met by "pinpadInitialised 1
    // 11001". Where only the event matters and not its values, seenPrefix is the one to use.
    bool seen(const std::string& line) const {
        const auto all = entries();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    bool seenPrefix(const std::string& prefix) const {
        const auto all = entries();
        return std::any_of(all.begin(), all.end(),
                           [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    }
    // "standalone <result> <errors>" of every result, leaving out the reference between them.
    std::vector<std::string> results() const {
        std::vector<std::string> out;
        for (const auto& e : entries()) {
            if (e.rfind("standalone", 0) != 0) continue;
            // The word "standalone" fills positions 0 to 9 and a space position 10, so the search
            // from 11 finds the space after the result. In "standalone 0 REF []" the spaces found
            // are at 12 and 16, which leaves "standalone 0 []". In "standalone no-result [5056]"
            // both searches find position 20, there is no reference to cut out, and the line stays
            // whole. The error codes are joined by commas without spaces, so the last space always
            // stands before the bracket.
            const auto first = e.find(' ', 11);
            const auto last = e.rfind(' ');
            out.push_back(first == last ? e : e.substr(0, first) + e.substr(last));
        }
        return out;
    }
    bool resultArrived() const { return !results().empty(); }
    // Null when the host has had no result or one of another type, so the tests that may meet that
    // case assert the pointer before using it.
    std::shared_ptr<StandaloneTransactionResult> lastResult() const {
        return std::dynamic_pointer_cast<StandaloneTransactionResult>(host_->lastResult());
    }

    // The message types in the order the gateway received them. Tests compare the entire list, so
    // an extra void or a second confirmation fails them just as an absent one does.
    std::vector<std::string> gatewayMessages() const {
        std::vector<std::string> out;
        for (const auto& m : gateway_.messages()) out.push_back(m.messageType);
        return out;
    }

    // Files the data as an update would deliver it, in base64 and for the pad type of the current
    // configuration, so the pad's name has to be configured first. Storing a file does not make it
    // due: the flags or versions that cause a download are set separately.
    void storeFile(const std::string& identifier, const std::string& name, const vplatform::Bytes& data,
                   std::string_view category) {
        auto snapshot = TilloraPropertiesImpl::init();
        std::optional<vplatform::Error> error;
        ASSERT_TRUE(snapshot->setFileFileCategoryDataVersionFilenamePinPadTypeError(
            identifier, category, vplatform::base64Encode(std::string(data.begin(), data.end())), "1", name,
            snapshot->getPinPadType(), &error))
            << (error ? error->code : 0);
    }

    // An approval given by the card issuer itself. Tag 8A carries the response code as hexadecimal
    // text of its characters, so "3030" is "00" and the "3038" used elsewhere is "08", and tag 91
    // carries the issuer's authentication data for the card. The entity matters as much as the
    // code: tests change it to "CardAcceptor" to get an approval that the card must treat as a
    // decline.
    static sim::VureDuduAnswer issuerApproval() {
        sim::VureDuduAnswer a;
        a.authorisationEntity = "CardIssuer";
        a.iccTags = {{"0x8A", "3030"}, {"0x91", "0102030405060708"}};
        return a;
    }

    // Held by shared pointer so that a test can put a fresh pad in its place for each case. The
    // old link has to be dropped first, and settings that the driver learns at start-up have to be
    // made on the new pad before connecting.
    std::shared_ptr<Pad> pad_ = std::make_shared<Pad>();
    // Null until the first connection, hence the check before each disconnect. Disconnecting it is
    // how a test takes the pad away at a moment of its own choosing.
    std::shared_ptr<vplatform::accessory::InProcessLink> link_;
    std::size_t mark_ = 0;
    std::mutex driversMutex_;
    std::vector<std::shared_ptr<PosMate21x>> drivers_;
};

TEST_F(PosMateDriverTest, AChipSaleGoesOnlineConfirmsAndKeepsCardDataOutOfTheLog) {
    // The capture begins before the start-up, so the search for card data at the end also covers
    // what is logged while connecting and initialising.
    vplatform::LogCapture log;
    ASSERT_NO_FATAL_FAILURE(startUp());
    gateway_.pushAnswer(issuerApproval());
    ASSERT_EQ(sale("1000"), 0);
    ASSERT_TRUE(realTimeRunUntil([&] { return resultArrived(); })) << ::testing::PrintToString(entries());
    EXPECT_EQ(results(), (std::vector<std::string>{"standalone 0 []"})) << log.joined();
    EXPECT_EQ(gatewayMessages(), (std::vector<std::string>{"Auth", "Conf"}));
    const auto result = lastResult();
    ASSERT_TRUE(result);
    EXPECT_EQ(result->state(), kTransactionStateCommitted);
    // The issuer's code 00 and its authentication data go to the card.
    EXPECT_EQ(pad_->lastAnswer(46),
              "4620"
              "2"
              "1"
              "00" +
                  kPosMateFsText + "0102030405060708" + kPosMateFsText);
    // The encrypted card data and its key serial number become gateway data.
    const auto auth = gateway_.messages().front();
    std::vector<std::pair<std::string, std::string>> dukpt;
    // Only these properties are picked out, in the order sent, so other extended properties may be
    // added without touching this test while a change of order among these would fail it.
    for (const auto& p : auth.extendedProperties)
        if (p.first.rfind("dukpt", 0) == 0 || p.first == "decryptedcarddetailslength") dukpt.push_back(p);
    EXPECT_EQ(dukpt,
              (std::vector<std::pair<std::string, std::string>>{{"dukptproduct", "TR01"},
                                                                {"dukptksn", "FFFF9876543210E00001"},
                                                                {"decryptedcarddetailslength", "40"}}));
    const std::string logged = log.joined();
    for (const char* secret : {"0A1B2C3D4E5F", "5413330000000011", "FFFF9876543210E00001"})
        EXPECT_EQ(logged.find(secret), std::string::npos) << secret;

    // A second sale in the same currency opens without a Level2 initialisation.
    mark();
    // The number of messages so far is the index of the first message of the second sale. It must
    // be 41, the start-process message, and 12, the Level2 initialisation, must occur once in the
    // whole session. The size check before the access keeps the index inside the vector.
    const auto heard = pad_->messages().size();
    gateway_.pushAnswer(issuerApproval());
    ASSERT_EQ(sale("500"), 0);
    ASSERT_TRUE(realTimeRunUntil([&] { return resultArrived(); })) << ::testing::PrintToString(entries());
    const auto messages = pad_->messages();
    ASSERT_GT(messages.size(), heard);
    EXPECT_EQ(messages[heard].substr(0, 2), "41");
    EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                            [](const std::string& m) { return m.rfind("12", 0) == 0; }),
              1);
}

// The card's decision after the gateway's, and what reaches the gateway and the host for each.
TEST_F(PosMateDriverTest, ChipOutcomesSettleAtTheGatewayAsTheCardDecided) {
    // All rows run on one connection. Each follows the same path: the gateway authorises, the
    // driver passes the verdict to the card in its answer to 46, the card decides, and that
    // decision settles the approval. An approval the card accepts is confirmed, one it rejects is
    // voided, and a decline by the issuer needs neither, since there is nothing to take back.
    ASSERT_NO_FATAL_FAILURE(startUp());
    sim::VureDuduAnswer standIn = issuerApproval();
    standIn.authorisationEntity = "CardAcceptor";
    sim::VureDuduAnswer declined;
    declined.localResult = "1";
    // A row sets the gateway's answer and the card's behaviour, then names what is expected at
    // each of the three ends. cardChecks of 1 makes the pad call for a signature and verdict says
    // whether that signature is accepted. signatureAsked is separate from cardChecks because a
    // card that declines must not lead to the question even when the check is requested. The state
    // is 0 when the gateway has declined, since no approval was ever held.
    struct Case {
        const char* name;
        sim::VureDuduAnswer answer;
        bool cardApproves;
        int cardChecks;
        int verdict;
        std::string resultDigitAndCode;  // in the 46 answer
        std::vector<std::string> gateway;
        std::string result;
        std::int32_t state;
        bool signatureAsked;
    };
    const std::vector<Case> cases{
        {"issuer and card approve",
         issuerApproval(),
         true,
         0,
         1,
         "100",
         {"Auth", "Conf"},
         "standalone 0 []",
         kTransactionStateCommitted,
         false},
        {"the card declines after an online approval",
         issuerApproval(),
         false,
         0,
         1,
         "100",
         {"Auth", "Void"},
         "standalone 2 []",
         kTransactionStateVoid,
         false},
        // A decline must never be settled: no signature question, the approval voided.
        {"a card decline with a signature check",
         issuerApproval(),
         false,
         1,
         1,
         "100",
         {"Auth", "Void"},
         "standalone 2 []",
         kTransactionStateVoid,
         false},
        // A stand-in approval is a decline for the card, and the gateway's approval is still voided.
        {"a card-acceptor stand-in approval",
         standIn,
         false,
         0,
         1,
         "200",
         {"Auth", "Void"},
         "standalone 2 []",
         kTransactionStateVoid,
         false},
        {"the issuer declines", declined, false, 0, 1, "205", {"Auth"}, "standalone 2 []", 0, false},
        {"an approved card with a signature accepted",
         issuerApproval(),
         true,
         1,
         1,
         "100",
         {"Auth", "Conf"},
         "standalone 0 []",
         kTransactionStateCommitted,
         true},
        {"an approved card with a signature refused",
         issuerApproval(),
         true,
         1,
         0,
         "100",
         {"Auth", "Void"},
         "standalone 2 []",
         kTransactionStateVoid,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mark();
        // The gateway's record is emptied for each row, because the message list is compared as a
        // whole and the previous row's messages would otherwise count as well.
        gateway_.clear();
        gateway_.pushAnswer(c.answer);
        auto card = Pad::chipCard();
        card.approvesAfterOnline = c.cardApproves;
        card.cardChecks = c.cardChecks;
        card.signatureVerdict = c.verdict;
        pad_->setCard(card);
        ASSERT_EQ(sale("1000"), 0);
        ASSERT_TRUE(realTimeRunUntil([&] { return resultArrived(); })) << ::testing::PrintToString(entries());
        const auto answer46 = pad_->lastAnswer(46);
        ASSERT_TRUE(answer46);
        EXPECT_EQ(answer46->substr(5, 3), c.resultDigitAndCode) << *answer46;
        EXPECT_EQ(gatewayMessages(), c.gateway);
        const auto all = results();
        ASSERT_EQ(all.size(), 1u);
        EXPECT_EQ(all[0], c.result);
        EXPECT_EQ(lastResult()->state(), c.state);
        EXPECT_EQ(seenPrefix("verifySignature"), c.signatureAsked);
        // The host hears the result before the library is necessarily idle again. Without this
        // wait the next row's sale could be refused because the library is still busy.
        ASSERT_TRUE(realTimeRunUntil([&] { return TilloraStatus::getState() == TilloraStateIdle; }));
    }
}

TEST_F(PosMateDriverTest, SwipeOutcomesAndNoTrackDataInTheLog) {
    // The rows run on one connection with a card swiped in plain mode. The answer to 52 is read
    // digit by digit: in "52100" the request is 52, the sequence number 1, the status 0 and the
    // result 0 for approved. The last digit becomes 1 for a decline and 5 for an approval that
    // still needs the signature checked. Only a refused signature leads to a void, since a decline
    // leaves no approval behind.
    ASSERT_NO_FATAL_FAILURE(startUp());
    // A secure-mode pad is told apart at the Level2 initialisation of each connection.
    sim::VureDuduAnswer declined;
    declined.localResult = "1";
    struct Case {
        const char* name;
        bool secure;
        bool signatureCheck;
        int verdict;
        sim::VureDuduAnswer answer;
        std::string answer52;
        std::vector<std::string> gateway;
        std::string result;
        std::string track2;
    };
    const std::vector<Case> cases{
        {"plain approved", false, false, 1, {}, "52100", {"Auth", "Conf"}, "standalone 0", ""},
        {"plain declined", false, false, 1, declined, "52101", {"Auth"}, "standalone 2", ""},
        {"signature accepted", false, true, 1, {}, "52105", {"Auth", "Conf"}, "standalone 0", ""},
        {"signature refused", false, true, 0, {}, "52105", {"Auth", "Void"}, "standalone 2", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vplatform::LogCapture log;
        mark();
        gateway_.clear();
        gateway_.pushAnswer(c.answer);
        configureEngine([&](TilloraPropertiesImpl& p) {
            std::optional<vplatform::Error> error;
            EXPECT_TRUE(p.setSignatureCheckRequiredConfigurationError(
                std::string(c.signatureCheck ? "Y" : "N"), &error));
        });
        auto card = Pad::swipedCard(c.secure);
        card.signatureVerdict = c.verdict;
        pad_->setCard(card);
        ASSERT_EQ(sale("1000"), 0);
        ASSERT_TRUE(realTimeRunUntil([&] { return resultArrived(); })) << ::testing::PrintToString(entries());
        EXPECT_EQ(pad_->lastAnswer(52), c.answer52);
        EXPECT_EQ(gatewayMessages(), c.gateway);
        ASSERT_EQ(results().size(), 1u);
        // The row holds just the start of the line, so the comparison covers the result and leaves
        // the list of errors unchecked.
        EXPECT_EQ(results()[0].substr(0, c.result.size()), c.result);
        const auto auth = gateway_.messages().front();
        if (!c.track2.empty()) {
            EXPECT_EQ(auth.track2, c.track2);
        }
        const std::string logged = log.joined();
        for (const char* secret : {"4761739001010010", "25121011234567890", "0A0B0C0D"})
            EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
    }
}

TEST_F(PosMateDriverTest, ASecureModePadSendsTheEncryptedTrackWithItsKeySerialNumber) {
    // The pad's mode and card are set before the start-up, because the driver learns of the secure
    // mode from the Level2 initialisation. No answer is queued for the gateway: its default answer
    // approves, which is why the sale still ends with a confirmation.
    pad_->setSecureMode(true);
    pad_->setCard(Pad::swipedCard(true));
    ASSERT_NO_FATAL_FAILURE(startUp());
    vplatform::LogCapture log;
    ASSERT_EQ(sale("1000"), 0);
    ASSERT_TRUE(realTimeRunUntil([&] { return resultArrived(); })) << ::testing::PrintToString(entries());
    EXPECT_EQ(driver()->secureMode(), 1);
    EXPECT_EQ(results(), (std::vector<std::string>{"standalone 0 []"}));
    ASSERT_EQ(gatewayMessages(), (std::vector<std::string>{"Auth", "Conf"}));
    const auto auth = gateway_.messages().front();
    // The encrypted track travels in the place of the plain one, and the key serial number beside
    // it as an extended property, which the gateway needs to decrypt it. The two must arrive
    // together.
    EXPECT_EQ(auth.track2, "0A0B0C0D");
    std::vector<std::pair<std::string, std::string>> dukpt;
    for (const auto& p : auth.extendedProperties)
        if (p.first.rfind("dukpt", 0) == 0) dukpt.push_back(p);
    EXPECT_EQ(dukpt, (std::vector<std::pair<std::string, std::string>>{{"dukptproduct", "TR01"},
                                                                       {"dukptksn", "FFFF01"}}));
    EXPECT_EQ(log.joined().find("0A0B0C0D"), std::string::npos);
}

TEST_F(PosMateDriverTest, ThreeRefusedSendsEndTheSaleWithTheFailedMessagesCode) {
    // The rows depend on one another and have to stay in this order. The first uses up the fresh
    // connection and leaves the Level2 initialisation unanswered, so the second sale performs it
    // and succeeds, and from the third on a sale starts directly with the start-process message.
    // Changing a row's place would change which message is refused and with it the expected code.
    ASSERT_NO_FATAL_FAILURE(startUp());
    struct Case {
        const char* name;
        int naks;
        int after;
        std::string result;
    };
    // In order: a fresh connection opens with the Level2 initialisation; once it has been answered,
    // sales open with the start-process message; any later message has its own code.
    const std::vector<Case> cases{
        {"the Level2 initialisation", 3, 0, "standalone no-result [5056]"},
        {"a card dialogue that succeeds", 0, 0, "standalone 0 []"},
        {"the start-process message", 3, 0, "standalone no-result [5057]"},
        {"an answer to the pad", 3, 1, "standalone no-result [5058]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mark();
        gateway_.clear();
        gateway_.pushAnswer(issuerApproval());
        // The second number is how many frames the pad takes before it begins to refuse. With 3
        // and 1 the start-process message gets through and the three attempts at the next answer
        // are refused, which gives 5058. With 3 and 0 the opening message itself is refused. Three
        // refusals are exactly the number of sends the driver makes, so none is left over for the
        // next row.
        pad_->nakNextFrames(c.naks, c.after);
        const auto nakedBefore = pad_->controlBytes().size();
        (void)nakedBefore;
        ASSERT_EQ(sale("1000"), 0);
        ASSERT_TRUE(realTimeRunUntil([&] { return resultArrived(); })) << ::testing::PrintToString(entries());
        EXPECT_EQ(results(), (std::vector<std::string>{c.result}));
        ASSERT_TRUE(realTimeRunUntil([&] { return TilloraStatus::getState() == TilloraStateIdle; }));
    }
}

TEST_F(PosMateDriverTest, APadThatNeverAcknowledgesIsGivenUpOnAfterThreeWaitsOnTheVirtualClock) {
    ASSERT_NO_FATAL_FAILURE(startUp());
    // The virtual clock is installed only after the start-up, which therefore runs on real time.
    // From here on driver time stands still until the test advances it, so three waits of 3 s pass
    // without the test lasting 9 s.
    auto clock = std::make_shared<vplatform::VirtualClock>();
    vplatform::ClockScope scope(clock);
    vplatform::LogCapture log;
    pad_->ignoreNextFrames(3);
    const auto heard = pad_->framesHeard();
    // Counted before the sale so that the loop can tell which send is waiting. The count is
    // compared with this start value because the start-up has had waits of its own.
    const auto waits = driver()->ackWaitsStarted();
    const auto timeoutsLogged = [&] {
        const auto lines = log.lines();
        return static_cast<std::size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("TX - Not signalled from RX:") != std::string::npos;
        }));
    };
    ASSERT_EQ(sale("1000"), 0);
    // Each send waits 3 s for its ACK: a moment short of it nothing has happened, at 3 s it gives up
    // and sends again.
    for (std::size_t send = 1; send <= 3; ++send) {
        SCOPED_TRACE(send);
        // The clock may be advanced only once the driver is inside its wait. Time moved on earlier
        // would not count towards that wait, and the driver would then stay in it for good, as
        // nothing else moves the clock.
        ASSERT_TRUE(realTimeRunUntil([&] { return driver()->ackWaitsStarted() >= waits + send; }));
        // The first step stops 0.01 s short, at 2.99 s, where no new timeout may have been logged.
        // The second completes the 3 s. Together they pin the limit from both sides: a shorter
        // wait fails the count after the first step, a longer one the wait after the second.
        clock->advance(vplatform::secondsToDuration(PosMate21x::kAckWait - 0.01));
        EXPECT_EQ(timeoutsLogged(), send - 1);
        EXPECT_FALSE(resultArrived());
        clock->advance(vplatform::secondsToDuration(0.01));
        ASSERT_TRUE(realTimeRunUntil([&] { return timeoutsLogged() == send; }));
    }
    ASSERT_TRUE(realTimeRunUntil([&] { return resultArrived(); })) << ::testing::PrintToString(entries());
    // The pad heard each of the three frames although it acknowledged none, and the count of waits
    // shows that no fourth send was tried. The code is 5056 because the first message on a fresh
    // connection is the Level2 initialisation.
    ASSERT_TRUE(realTimeRunUntil([&] { return pad_->framesHeard() == heard + 3; }));
    EXPECT_EQ(driver()->ackWaitsStarted(), waits + 3) << "three sends, no more";
    EXPECT_EQ(results(), (std::vector<std::string>{"standalone no-result [5056]"}));
}

TEST_F(PosMateDriverTest, BadInputFromThePadIsRefusedAndNotActedOn) {
    ASSERT_NO_FATAL_FAILURE(startUp());
    gateway_.pushAnswer(issuerApproval());
    ASSERT_EQ(sale("1000"), 0);
    // Stray bytes, then a status frame with a wrong LRC: purged and NAKed, never handled.
    auto bad = Pad::frame("495A5");
    // The last byte of a frame is its check value. Flipping some of its bits makes it differ from
    // the right one whatever that is, so the frame is well formed apart from its check.
    bad.back() ^= 0x55;
    vplatform::Bytes stray{0x41, 0x42};
    // The stray bytes come in front of the frame, in the same delivery. The driver has to discard
    // them and still find the start of the frame, since only then can it reject the frame with a
    // NAK, which the test looks for as 0x15.
    stray.insert(stray.end(), bad.begin(), bad.end());
    pad_->sendRaw(stray);
    ASSERT_TRUE(realTimeRunUntil([&] { return resultArrived(); })) << ::testing::PrintToString(entries());
    // The bad frame arrives while a sale is running, so the approved result shows that rejecting
    // it left the dialogue intact.
    EXPECT_EQ(results(), (std::vector<std::string>{"standalone 0 []"}));
    const auto controls = pad_->controlBytes();
    EXPECT_NE(std::find(controls.begin(), controls.end(), 0x15), controls.end()) << "the bad frame got a NAK";
    EXPECT_FALSE(seen("processUpdated 8008")) << "the bad frame's status was not acted on";
}

// Card data the driver cannot turn into gateway data is refused with status 3; the pad then ends the
// transaction, and nothing reaches the gateway.
TEST_F(PosMateDriverTest, CardDataWithMissingPartsIsRefusedWithStatusThree) {
    // Three ways for the pad's card data to be incomplete. In a chip card the D7 value holds the
    // encrypted data, a separator and the key serial number, so a value without the separator has
    // no serial number to pass on. In the second row the tag is present with nothing in it. The
    // secure swipe has a masked track alone, from which nothing usable can be sent.
    ASSERT_NO_FATAL_FAILURE(startUp());
    auto noKsn = Pad::chipCard();
    noKsn.tagValues["D7"] = "0A1B2C3D";  // no US, no key serial number
    auto noD7 = Pad::chipCard();
    noD7.tagValues.erase("D7");
    noD7.tagValues["D7"] = "";
    auto secureSwipe = Pad::swipedCard(true);
    secureSwipe.swipeField = "476173******0010=2512";  // no encrypted track after it
    struct Case {
        const char* name;
        bool secure;
        Pad::Card card;
        int identifier;
        std::string answer;
    };
    const std::vector<Case> cases{
        {"encrypted card data without its key serial number", false, noKsn, 46, "4623"},
        {"no encrypted card data", false, noD7, 46, "4623"},
        {"a secure swipe without its encrypted track", true, secureSwipe, 52, "5213"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mark();
        gateway_.clear();
        // Each row needs a new connection, as the driver finds out about the secure mode when it
        // starts up. The old driver is closed and its link dropped before the pad is replaced, and
        // the new pad gets its mode and card before it is started. The mark was set before this,
        // so the start-up waited for is the new one.
        if (auto old = driver()) old->closeWithoutDelegateCall();
        if (link_) link_->disconnect();
        pad_ = std::make_shared<Pad>();
        pad_->setSecureMode(c.secure);
        pad_->setCard(c.card);
        ASSERT_NO_FATAL_FAILURE(startUp());
        ASSERT_EQ(sale("1000"), 0);
        ASSERT_TRUE(realTimeRunUntil([&] { return resultArrived(); })) << ::testing::PrintToString(entries());
        // The whole answer is compared. "4623" is request 46, sequence number 2 and status 3, with
        // no fields after it, so no part of a verdict reaches the card.
        EXPECT_EQ(pad_->lastAnswer(c.identifier), c.answer);
        EXPECT_EQ(results(), (std::vector<std::string>{"standalone no-result [5065]"}));
        EXPECT_TRUE(gatewayMessages().empty());
        ASSERT_TRUE(realTimeRunUntil([&] { return TilloraStatus::getState() == TilloraStateIdle; }));
    }
}

TEST_F(PosMateDriverTest, AnUnexpectedMessageGetsThePreviousAnswerAgainAndOtherTypesAreRefused) {
    ASSERT_NO_FATAL_FAILURE(startUp());
    // Type 3 is neither sale nor refund: refused at once, nothing sent to the pad.
    const auto heard = pad_->framesHeard();
    // The driver is called directly, past the library's own sale and refund calls, to hand it a
    // type those calls do not send. It still has to report a result, 5055, because a caller that
    // has started a transaction waits for one. The unchanged frame count shows that it was turned
    // down before anything was sent.
    driver()->processTransactionReferenceTransactionTypeAmountTypeProperties(500, std::string("R"), 3, 0,
                                                                             TilloraPropertiesImpl::init());
    ASSERT_TRUE(realTimeRunUntil([&] { return resultArrived(); }));
    EXPECT_EQ(results(), (std::vector<std::string>{"standalone no-result [5055]"}));
    EXPECT_EQ(pad_->framesHeard(), heard);

    // The pad sends a message the driver does not expect: the driver answers with what it sent last
    // (its chip-data answer), and the dialogue goes on from there.
    mark();
    auto card = Pad::chipCard();
    card.unexpectedMessage = true;
    pad_->setCard(card);
    gateway_.pushAnswer(issuerApproval());
    ASSERT_EQ(sale("1000"), 0);
    ASSERT_TRUE(realTimeRunUntil([&] { return resultArrived(); })) << ::testing::PrintToString(entries());
    EXPECT_EQ(results(), (std::vector<std::string>{"standalone 0 []"}));
    const auto answers = pad_->answers();
    // "4210" is request 42, sequence number 1 and status 0. Finding it twice shows the repeat:
    // once as the proper answer, once in reply to the message the driver did not expect. The
    // sale's approved result shows that the pad could go on from there.
    EXPECT_EQ(std::count_if(answers.begin(), answers.end(),
                            [](const std::string& a) { return a.rfind("4210", 0) == 0; }),
              2)
        << ::testing::PrintToString(answers);
}

TEST_F(PosMateDriverTest, ALinkLostAfterAnOnlineApprovalVoidsItAndReports5059) {
    ASSERT_NO_FATAL_FAILURE(startUp());
    gateway_.pushAnswer(issuerApproval());
    // The pad goes away while the driver waits for its next request after the completion's first step.
    pad_->hangUpAfterAnswer(47);
    ASSERT_EQ(sale("1000"), 0);
    ASSERT_TRUE(realTimeRunUntil([&] { return resultArrived(); })) << ::testing::PrintToString(entries());
    // The gateway had approved but not yet confirmed the sale when the pad left, so the approval
    // is taken back. The host gets a declined result carrying 5059, not a result without an
    // outcome, because the gateway's part of the transaction did take place.
    EXPECT_EQ(gatewayMessages(), (std::vector<std::string>{"Auth", "Void"}));
    EXPECT_EQ(results(), (std::vector<std::string>{"standalone 2 [5059]"}));
    EXPECT_EQ(lastResult()->state(), kTransactionStateVoid);
    EXPECT_TRUE(realTimeRunUntil([&] { return seen("disconnected"); }));
    EXPECT_TRUE(realTimeRunUntil([&] { return TilloraStatus::getState() == TilloraStateIdle; }));
}

// A link lost after the gateway approved the sale leaves a void to send. Until the gateway has
// answered it the library stays busy: the host, told that the pad is gone, cannot start a terminal
// management update in the middle of the void. Once the host has the outcome the library is free.
TEST_F(PosMateDriverTest, TheLibraryStaysBusyUntilTheVoidAfterALinkLossIsAnswered) {
    ASSERT_NO_FATAL_FAILURE(loseTheLinkAfterTheApproval(std::chrono::milliseconds(1500)));
    ASSERT_EQ(gatewayMessages().back(), "Void");

    // The delay of 1500 ms on the void's answer opens the window in which these checks run. The
    // library must count as busy although the host already knows the pad is gone, and the update
    // must be turned away with 1008.
    EXPECT_NE(TilloraStatus::getState(), TilloraStateIdle);
    std::optional<vplatform::Error> error;
    EXPECT_FALSE(tillora()->updateFromTmsForceFullError(host_, false, false, &error));
    EXPECT_EQ(error ? error->code : 0, 1008);
    // A guard for the test itself: had the result come in by now, the checks above might have run
    // after the void was answered and would prove nothing about the window.
    ASSERT_FALSE(resultArrived()) << "looked at while the void was still unanswered";

    ASSERT_TRUE(realTimeRunUntil([&] { return resultArrived(); })) << ::testing::PrintToString(entries());
    EXPECT_EQ(gatewayMessages(), (std::vector<std::string>{"Auth", "Void"}));
    EXPECT_EQ(results(), (std::vector<std::string>{"standalone 2 [5059]"}));
    EXPECT_EQ(lastResult()->state(), kTransactionStateVoid);
    // Looked at without a wait, on purpose. A host may start its next job from within the result,
    // so the library has to be idle by the time the result is delivered, and the update started
    // right after has to be accepted.
    EXPECT_EQ(TilloraStatus::getState(), TilloraStateIdle);
    error.reset();
    ASSERT_TRUE(tillora()->updateFromTmsForceFullError(host_, false, false, &error))
        << (error ? error->code : 0);
    EXPECT_TRUE(realTimeRunUntil([&] { return seen("updateFinished none"); }))
        << ::testing::PrintToString(entries());
}

// The pad comes back while the void of the sale its loss ended is still on its way: its start-up
// waits for the sale's end, so that it neither frees the library in the middle of the void nor
// changes what the sale's end reads.
TEST_F(PosMateDriverTest, APadBackDuringTheVoidOfItsLostSaleStartsUpOnceTheVoidIsAnswered) {
    ASSERT_NO_FATAL_FAILURE(loseTheLinkAfterTheApproval(std::chrono::milliseconds(1500)));
    // The time is taken after the helper has noticed the void, a little later than the gateway
    // received it. The gateway answers after 1500 ms, so a start-up that waits for it comes at
    // least 1200 ms from here, with 300 ms allowed for noticing. A start-up that did not wait
    // would be far quicker.
    const auto voidSent = std::chrono::steady_clock::now();
    link_ = pad_->connectInProcess();
    ASSERT_TRUE(realTimeRunUntil([&] { return seen("pinpadInitialised 1 none"); }))
        << ::testing::PrintToString(entries());
    EXPECT_GE(std::chrono::steady_clock::now() - voidSent, std::chrono::milliseconds(1200))
        << "the start-up ran while the void was unanswered: " << ::testing::PrintToString(entries());
    ASSERT_TRUE(realTimeRunUntil([&] { return resultArrived(); })) << ::testing::PrintToString(entries());
    EXPECT_EQ(gatewayMessages(), (std::vector<std::string>{"Auth", "Void"}));
    EXPECT_EQ(results(), (std::vector<std::string>{"standalone 2 [5059]"}));
    EXPECT_TRUE(realTimeRunUntil([&] { return TilloraStatus::getState() == TilloraStateIdle; }));
}

// The pad drops the link in place of its ACK of the driver's final answer: the transaction is complete,
// only the pad's receipt of the answer is missing. The host still gets the outcome the transaction
// reached, with nothing voided and no error that would make it look failed, and the library is free
// for the next job.
TEST_F(PosMateDriverTest, ALinkLostBeforeThePadAcknowledgesTheFinalAnswerStillReportsTheOutcome) {
    // What counts is that the driver had already decided the outcome when the link went. The five
    // rows cover an approval confirmed, one voided because the card declined, and decisions that
    // need no second message at all. None of them may gain a void, an error code or a second
    // result from the loss.
    sim::VureDuduAnswer declined;
    declined.localResult = "1";
    auto chipDeclinesAfterApproval = Pad::chipCard();
    chipDeclinesAfterApproval.approvesAfterOnline = false;
    struct Case {
        const char* name;
        Pad::Card card;
        bool refund;
        sim::VureDuduAnswer answer;
        int identifier;  // of the request whose final answer goes unacknowledged
        std::string finalAnswer;
        std::vector<std::string> gateway;
        std::string result;
        std::int32_t state;
    };
    const std::vector<Case> cases{
        {"a chip sale approved and confirmed",
         Pad::chipCard(),
         false,
         issuerApproval(),
         47,
         "4730",
         {"Auth", "Conf"},
         "standalone 0 []",
         kTransactionStateCommitted},
        {"a chip card that declines after an online approval",
         chipDeclinesAfterApproval,
         false,
         issuerApproval(),
         47,
         "4730",
         {"Auth", "Void"},
         "standalone 2 []",
         kTransactionStateVoid},
        {"a swiped sale approved and confirmed",
         Pad::swipedCard(false),
         false,
         {},
         52,
         "52100",
         {"Auth", "Conf"},
         "standalone 0 []",
         kTransactionStateCommitted},
        {"a swiped sale declined",
         Pad::swipedCard(false),
         false,
         declined,
         52,
         "52101",
         {"Auth"},
         "standalone 2 []",
         0},
        // Approved without a confirmation step: the refund stands as the gateway approved it.
        {"a swiped refund approved",
         Pad::swipedCard(false),
         true,
         {},
         52,
         "52100",
         {"Refund"},
         "standalone 0 []",
         kTransactionStateCommitted},
    };
    // The signature check is turned off so that a swiped card's answer to 52 is final. With it on,
    // the pad would go on to ask about the signature and the link would be lost in the middle of
    // the dialogue instead of at its end.
    configureEngine([](TilloraPropertiesImpl& p) {
        std::optional<vplatform::Error> error;
        EXPECT_TRUE(p.setSignatureCheckRequiredConfigurationError(std::string("N"), &error));
        allowRefunds(p);
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (auto old = driver()) old->closeWithoutDelegateCall();
        if (link_) link_->disconnect();
        pad_ = std::make_shared<Pad>();
        pad_->setCard(c.card);
        ASSERT_NO_FATAL_FAILURE(startUp());
        mark();
        gateway_.clear();
        gateway_.pushAnswer(c.answer);
        // The pad drops the link where its acknowledgement would have been, so the driver cannot
        // know whether the answer arrived. The test checks from the pad's side that it did.
        pad_->hangUpInsteadOfAcknowledging(c.identifier);
        ASSERT_EQ(c.refund ? refund("1000") : sale("1000"), 0);
        ASSERT_TRUE(realTimeRunUntil([&] { return resultArrived(); })) << ::testing::PrintToString(entries());
        ASSERT_TRUE(realTimeRunUntil([&] { return seen("disconnected"); }))
            << ::testing::PrintToString(entries());
        // The pad heard the final answer and the dialogue ended there.
        EXPECT_EQ(pad_->lastAnswer(c.identifier), c.finalAnswer);
        EXPECT_EQ(pad_->answers().back(), c.finalAnswer);
        EXPECT_EQ(results(), (std::vector<std::string>{c.result}));
        EXPECT_EQ(gatewayMessages(), c.gateway);
        const auto result = lastResult();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->state(), c.state);
        EXPECT_EQ(result->transactionType(), c.refund ? 1 : 0);
        // The stored record has to agree with what the host was told, as it is what remains of the
        // transaction afterwards. The process state is finished and not failed, which is the
        // driver's own view of the same outcome.
        const auto record = tillora()->tilloraImpl()->properties()->lastCompletedTransactionDetails();
        ASSERT_TRUE(record);
        EXPECT_EQ(record->state(), c.state);
        EXPECT_EQ(driver()->processState(), PosMate21x::kProcessFinished);

        ASSERT_TRUE(realTimeRunUntil([&] { return TilloraStatus::getState() == TilloraStateIdle; }));
        // The mark comes after the result has been checked, so an empty list at the end shows that
        // the host was not told a second time. The update in between takes long enough for a late
        // report to surface, and its success shows that the library was really free.
        mark();
        std::optional<vplatform::Error> error;
        ASSERT_TRUE(tillora()->updateFromTmsForceFullError(host_, false, false, &error))
            << (error ? error->code : 0);
        ASSERT_TRUE(realTimeRunUntil([&] { return seen("updateFinished none"); }))
            << ::testing::PrintToString(entries());
        EXPECT_TRUE(results().empty()) << "reported once";
    }
}

// The link drops while the gateway confirms an approved sale. The confirmation completes the sale all
// the same, so the host gets it as approved with the lost link among its errors, whether the card was
// read from the chip or swiped, and the library is freed.
TEST_F(PosMateDriverTest, ALinkLostDuringTheConfirmationStillReportsTheConfirmedSale) {
    // With no signature to ask for, the swiped card goes straight from authorisation to
    // confirmation, as the chip card does, and both rows can wait for the same second message.
    configureEngine([](TilloraPropertiesImpl& p) {
        std::optional<vplatform::Error> error;
        EXPECT_TRUE(p.setSignatureCheckRequiredConfigurationError(std::string("N"), &error));
    });
    struct Case {
        const char* name;
        Pad::Card card;
    };
    for (const auto& c : {Case{"chip", Pad::chipCard()}, Case{"swipe", Pad::swipedCard(false)}}) {
        SCOPED_TRACE(c.name);
        if (auto old = driver()) old->closeWithoutDelegateCall();
        if (link_) link_->disconnect();
        pad_ = std::make_shared<Pad>();
        pad_->setCard(c.card);
        ASSERT_NO_FATAL_FAILURE(startUp());
        mark();
        gateway_.clear();
        gateway_.pushAnswer(issuerApproval());
        sim::VureDuduAnswer slowConfirmation;
        slowConfirmation.delay = std::chrono::milliseconds(1500);
        // The second queued answer belongs to the confirmation and is held back for 1500 ms. The
        // link is dropped once the gateway has the confirmation and before it has answered. From
        // that moment the sale can no longer be voided without contradicting what was sent, so it
        // is reported as approved, with 5059 added to tell the host of the loss.
        gateway_.pushAnswer(slowConfirmation);
        ASSERT_EQ(sale("1000"), 0);
        ASSERT_TRUE(realTimeRunUntil([&] { return gatewayMessages().size() == 2; }))
            << ::testing::PrintToString(entries());
        ASSERT_EQ(gatewayMessages().back(), "Conf");
        link_->disconnect();
        ASSERT_TRUE(realTimeRunUntil([&] { return resultArrived(); })) << ::testing::PrintToString(entries());
        EXPECT_EQ(results(), (std::vector<std::string>{"standalone 0 [5059]"}));
        EXPECT_EQ(gatewayMessages(), (std::vector<std::string>{"Auth", "Conf"}));
        EXPECT_EQ(lastResult()->state(), kTransactionStateCommitted);
        ASSERT_TRUE(realTimeRunUntil([&] { return TilloraStatus::getState() == TilloraStateIdle; }));
    }
}

// The pad leaves the card dialogue with a standby answer once the card has been read. The sale must
// still end: the host is told it failed, an online approval is voided, what was learnt of the card is
// kept as the last transaction, and the library is free for the next sale.
TEST_F(PosMateDriverTest, AStandbyAnswerAfterTheCardWasReadEndsTheSaleAsFailed) {
    // The standby answer comes at four points of the dialogue. Before the gateway has been asked
    // there is nothing to undo, so there is no outcome and no record. After an approval the driver
    // voids it, and the host gets a declined result. In both cases 5065 tells that the pad ended
    // the dialogue.
    ASSERT_NO_FATAL_FAILURE(startUp());
    configureEngine([](TilloraPropertiesImpl& p) {
        std::optional<vplatform::Error> error;
        EXPECT_TRUE(p.setSignatureCheckRequiredConfigurationError(std::string("Y"), &error));
    });
    // standByAfter names the request whose answer is the last thing the driver gets to say.
    // recordKept follows from the gateway: a record is expected only where an authorisation was
    // answered.
    struct Case {
        const char* name;
        Pad::Card card;
        int standByAfter;  // the host's answer the standby answer follows
        std::vector<std::string> gateway;
        std::string result;
        bool recordKept;
    };
    const std::vector<Case> cases{
        {"chip, card data read", Pad::chipCard(), 42, {}, "standalone no-result [5065]", false},
        {"chip, approved online", Pad::chipCard(), 46, {"Auth", "Void"}, "standalone 2 [5065]", true},
        {"swipe, card data read", Pad::swipedCard(false), 53, {}, "standalone no-result [5065]", false},
        {"swipe, approved, signature asked",
         Pad::swipedCard(false),
         52,
         {"Auth", "Void"},
         "standalone 2 [5065]",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mark();
        gateway_.clear();
        gateway_.pushAnswer(issuerApproval());
        pad_->setCard(c.card);
        pad_->standByAfterAnswer(c.standByAfter);
        ASSERT_EQ(sale("1000"), 0);
        ASSERT_TRUE(realTimeRunUntil([&] { return resultArrived(); })) << ::testing::PrintToString(entries());
        EXPECT_EQ(results(), (std::vector<std::string>{c.result}));
        EXPECT_EQ(gatewayMessages(), c.gateway);
        ASSERT_TRUE(realTimeRunUntil([&] { return TilloraStatus::getState() == TilloraStateIdle; }));
        EXPECT_EQ(driver()->processState(), PosMate21x::kProcessFailed);
        // The standby answer itself is not answered.
        const auto heard = pad_->messages();
        ASSERT_FALSE(heard.empty());
        EXPECT_EQ(heard.back(), pad_->lastAnswer(c.standByAfter));
        const auto record = tillora()->tilloraImpl()->properties()->lastCompletedTransactionDetails();
        // The third row expects no record although the second has just left one, so starting a
        // sale has to clear the record of the one before. Otherwise a failed sale would appear
        // with the details of an earlier transaction.
        ASSERT_EQ(record != nullptr, c.recordKept);
        if (record) {
            EXPECT_EQ(record->state(), kTransactionStateVoid);
            EXPECT_NE(record->result(), 0);
            EXPECT_EQ(record->getTotalAmountMinor(), "1000");
            EXPECT_EQ(lastResult()->state(), kTransactionStateVoid);
        }
    }
    // Nothing is left running: the next sale goes through.
    mark();
    gateway_.clear();
    gateway_.pushAnswer(issuerApproval());
    pad_->setCard(Pad::chipCard());
    ASSERT_EQ(sale("1000"), 0);
    ASSERT_TRUE(realTimeRunUntil([&] { return resultArrived(); })) << ::testing::PrintToString(entries());
    EXPECT_EQ(results(), (std::vector<std::string>{"standalone 0 []"}));
}

TEST_F(PosMateDriverTest, AnIssuerAskingForIdentificationWaitsForTheOperator) {
    // The issuer's code 08 approves on condition that the cardholder is identified. The driver
    // then holds back its answer to the pad until the operator has replied, and the reply decides
    // what the card is told: "100" when confirmed, so that 08 becomes a plain approval, and "205"
    // when refused.
    ASSERT_NO_FATAL_FAILURE(startUp());
    configureEngine([](TilloraPropertiesImpl& p) {
        std::optional<vplatform::Error> error;
        EXPECT_TRUE(p.setOperatorPinConfigurationError(std::string("1234"), &error));
    });
    struct Case {
        const char* name;
        bool verified;
        std::string digitAndCode;
    };
    for (const auto& c : {Case{"identity confirmed", true, "100"}, Case{"identity refused", false, "205"}}) {
        SCOPED_TRACE(c.name);
        mark();
        gateway_.clear();
        auto answer = issuerApproval();
        answer.iccTags = {{"0x8A", "3038"}};
        gateway_.pushAnswer(answer);
        auto card = Pad::chipCard();
        // The emulated card follows the verdict it is about to be given, so that its own decision
        // does not contradict the operator's.
        card.approvesAfterOnline = c.verified;
        pad_->setCard(card);
        ASSERT_EQ(sale("1000"), 0);
        ASSERT_TRUE(realTimeRunUntil([&] { return seenPrefix("verifyId"); }))
            << ::testing::PrintToString(entries());
        EXPECT_FALSE(resultArrived()) << "the dialogue waits for the operator";
        std::optional<vplatform::Error> error;
        // The PIN given here has to be the one configured above. The call returns as soon as the
        // reply is accepted, and the result follows only when the dialogue with the card has
        // finished.
        ASSERT_TRUE(tillora()->idVerifiedOperatorPinError(c.verified, std::string("1234"), &error))
            << (error ? error->code : 0);
        ASSERT_TRUE(realTimeRunUntil([&] { return resultArrived(); })) << ::testing::PrintToString(entries());
        EXPECT_EQ(pad_->lastAnswer(46)->substr(5, 3), c.digitAndCode);
        EXPECT_TRUE(seen("processUpdated 8032") && seen("processUpdated 8033"));
    }
}

TEST_F(PosMateDriverTest, OfflineApprovalsAndReferralsAreNotifiedToTheGateway) {
    // In these rows the decision is made away from the gateway, by the card or by a telephone call
    // to the issuer, and the gateway is told of it afterwards. A referral first goes online as an
    // authorisation and is answered with result "2", a telephone number and a reference. The pad
    // then reports how the call ended, and the notification carries that outcome.
    ASSERT_NO_FATAL_FAILURE(startUp());
    sim::VureDuduAnswer referral;
    referral.localResult = "2";
    referral.issueReference = true;
    referral.referralTelephoneNumber = "0800 123";
    struct Case {
        const char* name;
        Pad::Card card;
        std::optional<sim::VureDuduAnswer> answer;
        std::vector<std::string> gateway;
        std::string result;
    };
    auto offline = Pad::chipCard();
    offline.offlineApproval = true;
    auto referralRefused = Pad::swipedCard(false);
    referralRefused.referralOutcome = 0;
    auto referralApproved = Pad::swipedCard(false);
    referralApproved.referralOutcome = 1;
    const std::vector<Case> cases{
        {"a chip card approved offline", offline, std::nullopt, {"Offline"}, "standalone 0 []"},
        {"a swiped referral the issuer refused",
         referralRefused,
         referral,
         {"Auth", "VoiceReferralNotification"},
         "standalone 2 []"},
        {"a swiped referral approved and signed",
         referralApproved,
         referral,
         {"Auth", "VoiceReferralNotification"},
         "standalone 0 []"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mark();
        gateway_.clear();
        // The offline row queues no answer because no authorisation is requested. For the referral
        // rows the queued answer goes to the authorisation, and the notification that follows gets
        // the gateway's default answer.
        if (c.answer) gateway_.pushAnswer(*c.answer);
        pad_->setCard(c.card);
        ASSERT_EQ(sale("1000"), 0);
        ASSERT_TRUE(realTimeRunUntil([&] { return resultArrived(); })) << ::testing::PrintToString(entries());
        EXPECT_EQ(gatewayMessages(), c.gateway);
        EXPECT_EQ(results(), (std::vector<std::string>{c.result}));
        ASSERT_TRUE(realTimeRunUntil([&] { return TilloraStatus::getState() == TilloraStateIdle; }));
    }
}

TEST_F(PosMateDriverTest, APartialFrameIsReadWithAHalfSecondLimitThenWithoutOne) {
    ASSERT_NO_FATAL_FAILURE(startUp());
    auto clock = std::make_shared<vplatform::VirtualClock>();
    vplatform::ClockScope scope(clock);
    vplatform::LogCapture log;
    const auto logged = [&](const char* text) {
        const auto lines = log.lines();
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    // The pad answers the Level2 initialisation in two parts, the second after the half second.
    pad_->ignoreNextFrames(1);
    ASSERT_EQ(sale("1000"), 0);
    ASSERT_TRUE(realTimeRunUntil([&] { return pad_->framesHeard() >= 1 && logged("rx blocked") >= 1; }));
    // The text is built from two literals for a reason: with the digit inside the first one, the
    // escape would read on and take the 0 as a third hexadecimal digit.
    const auto answer = Pad::frame(std::string("1210TERM\x1C") + "0");
    pad_->sendRaw({kPosMateAck});
    // Four bytes are enough to begin a frame and not enough to end it. The driver then switches
    // from a read without limit to a timed one, and the log line awaited next shows that it has,
    // which has to be certain before the clock is moved.
    pad_->sendRaw(vplatform::Bytes(answer.begin(), answer.begin() + 4));
    ASSERT_TRUE(realTimeRunUntil([&] { return logged("rx timed blocked") >= 1; }));
    // Time goes to 0.49 s, where the limit may not have acted, and then to 0.5 s, where it must.
    // The half second in all is well below the 3 s wait for an acknowledgement, so no repeated
    // send gets mixed up with the partial read.
    clock->advance(vplatform::secondsToDuration(PosMate21x::kPartialFrameRead - 0.01));
    EXPECT_EQ(logged("Disabling timeout..."), 0);
    clock->advance(vplatform::secondsToDuration(0.01));
    ASSERT_TRUE(realTimeRunUntil([&] { return logged("Disabling timeout...") == 1; }));
    // The part already read is kept: the rest completes the frame, which is handled.
    pad_->sendRaw(vplatform::Bytes(answer.begin() + 4, answer.end()));
    ASSERT_TRUE(realTimeRunUntil([&] {
        const auto heard = pad_->messages();
        return std::any_of(heard.begin(), heard.end(),
                           [](const std::string& m) { return m.rfind("41", 0) == 0; });
    })) << "the start-process message follows the Level2 answer";
    // Exactly one message was made from the two parts. Had the first part been dropped at the
    // timeout, the rest alone would not form a valid frame and the start-process message would not
    // have followed.
    EXPECT_EQ(logged("RX [mID: 12, seq: 1]"), 1);
}

// A gratuity keyed on the pad may not lift the total above the configured maximum; a total equal to
// it, or no maximum at all, goes online with the gratuity added.
TEST_F(PosMateDriverTest, AGratuityAboveTheMaximumIsRefusedBeforeTheGateway) {
    // The sale is for 1000 minor units and the maximum is written as 12.00, which is 1200. A
    // gratuity of 500 gives 1500 and is refused, while 200 gives exactly 1200 and is allowed, so
    // the limit is inclusive. With no maximum the 1500 goes through. The amount checked at the
    // gateway is the total, not the amount the sale was started with.
    ASSERT_NO_FATAL_FAILURE(startUp());
    struct Case {
        const char* name;
        bool chip;
        const char* gratuity;
        const char* maximum;  // empty: no maximum
        // "4613" shows where a chip sale is stopped: the refusal answers the first 46 request,
        // sequence number 1, whereas an accepted sale goes on to number 2 with the gateway's
        // verdict. The result carries two codes, 5008 for the amount and 5065 because the pad then
        // ends the transaction.
        std::string answer;   // the start of the pad's answer to 46 or 52
        std::vector<std::string> gateway;
        std::string result;
        std::string amount;  // of the authorisation
    };
    const std::vector<Case> cases{
        {"chip, above the maximum", true, "500", "12.00", "4613", {}, "standalone no-result [5008,5065]", ""},
        {"chip, equal to the maximum",
         true,
         "200",
         "12.00",
         "46202",
         {"Auth", "Conf"},
         "standalone 0 []",
         "1200"},
        {"chip, no maximum", true, "500", "", "46202", {"Auth", "Conf"}, "standalone 0 []", "1500"},
        {"swipe, above the maximum",
         false,
         "500",
         "12.00",
         "5213",
         {},
         "standalone no-result [5008,5065]",
         ""},
        {"swipe, equal to the maximum",
         false,
         "200",
         "12.00",
         "52100",
         {"Auth", "Conf"},
         "standalone 0 []",
         "1200"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mark();
        gateway_.clear();
        // Queued in every row, including those that must not reach the gateway. There the empty
        // message list is what proves the refusal, since an approval would have been ready had the
        // driver asked.
        gateway_.pushAnswer(issuerApproval());
        configureEngine([&](TilloraPropertiesImpl& p) {
            std::optional<vplatform::Error> error;
            EXPECT_TRUE(p.setMaximumAmountConfigurationError(std::string(c.maximum), &error));
            EXPECT_TRUE(p.setSignatureCheckRequiredConfigurationError(std::string("N"), &error));
        });
        auto card = c.chip ? Pad::chipCard() : Pad::swipedCard(false);
        card.gratuity = c.gratuity;
        pad_->setCard(card);
        ASSERT_EQ(sale("1000"), 0);
        ASSERT_TRUE(realTimeRunUntil([&] { return resultArrived(); })) << ::testing::PrintToString(entries());
        const auto answer = pad_->lastAnswer(c.chip ? 46 : 52);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->substr(0, c.answer.size()), c.answer) << *answer;
        EXPECT_EQ(gatewayMessages(), c.gateway);
        EXPECT_EQ(results(), (std::vector<std::string>{c.result}));
        if (!c.amount.empty()) {
            EXPECT_EQ(gateway_.messages().front().amount, c.amount);
        }
        ASSERT_TRUE(realTimeRunUntil([&] { return TilloraStatus::getState() == TilloraStateIdle; }));
    }
}

// The pad drops the link while the driver waits for the host's signature image: the approval is
// voided once, the host gets one result with 5059, and a signature handed in late is refused.
TEST_F(PosMateDriverTest, ALinkLostDuringTheSignatureWaitVoidsTheApprovalOnce) {
    // Two parties could end this sale: the side that notices the lost link, and the TX thread that
    // is waiting for the signature. The test checks that the approval is voided once and the host
    // told once, whichever of them gets there first.
    struct Case {
        const char* name;
        bool chip;
    };
    for (const auto& c :
         {Case{"chip card asking for a signature", true}, Case{"swiped sale with a signature", false}}) {
        SCOPED_TRACE(c.name);
        if (auto old = driver()) old->closeWithoutDelegateCall();
        if (link_) link_->disconnect();
        pad_ = std::make_shared<Pad>();
        ASSERT_NO_FATAL_FAILURE(startUp());
        mark();
        gateway_.clear();
        gateway_.pushAnswer(issuerApproval());
        // Signature capture has to be supported for the driver to wait for an image from the host
        // at all. The signature check is what makes the swiped sale ask for one, and the card's
        // own check setting does so for the chip.
        configureEngine([](TilloraPropertiesImpl& p) {
            std::optional<vplatform::Error> error;
            EXPECT_TRUE(p.setSignatureCaptureSupportedConfigurationError(std::string("Y"), &error));
            EXPECT_TRUE(p.setSignatureCheckRequiredConfigurationError(std::string("Y"), &error));
        });
        auto card = c.chip ? Pad::chipCard() : Pad::swipedCard(false);
        card.cardChecks = 1;
        pad_->setCard(card);
        ASSERT_EQ(sale("1000"), 0);
        ASSERT_TRUE(realTimeRunUntil([&] { return seenPrefix("verifySignature"); }))
            << ::testing::PrintToString(entries());
        EXPECT_FALSE(resultArrived()) << "the driver waits for the signature image";
        // The capture starts only now, with the thread already waiting, so the exit line looked
        // for below is this thread's and not one from an earlier case.
        vplatform::LogCapture log;
        const auto heard = pad_->framesHeard();
        link_->disconnect();
        ASSERT_TRUE(realTimeRunUntil([&] { return resultArrived(); })) << ::testing::PrintToString(entries());
        EXPECT_EQ(results(), (std::vector<std::string>{"standalone 2 [5059]"}));
        EXPECT_EQ(lastResult()->state(), kTransactionStateVoid);
        ASSERT_TRUE(realTimeRunUntil([&] { return seen("disconnected"); }));
        // The wait is over, so a signature is turned away by the return value. Accepting it would
        // let a voided sale go on as if it had been signed.
        EXPECT_FALSE(driver()->setSignature(nullptr)) << "no signature is awaited any more";
        ASSERT_TRUE(realTimeRunUntil([&] { return TilloraStatus::getState() == TilloraStateIdle; }));
        // The TX thread, woken by the cancellation, leaves without sending or reporting again.
        ASSERT_TRUE(
            realTimeRunUntil([&] { return log.joined().find("TX Thread exiting") != std::string::npos; }));
        // Counted again after the thread has gone, because only then can no second report follow.
        // The unchanged frame count shows that it sent the pad nothing on its way out.
        EXPECT_EQ(results().size(), 1u);
        EXPECT_EQ(gatewayMessages(), (std::vector<std::string>{"Auth", "Void"}));
        EXPECT_EQ(pad_->framesHeard(), heard);
        EXPECT_EQ(driver()->processState(), PosMate21x::kProcessFailed);
    }
}

// The link drops while the TX thread is busy elsewhere than in a wait for the pad: in the gateway's
// authorisation (after which the issuer may still ask for identification, or the sale for a
// signature), or in the operator's identification question. The TX thread must still end the
// transaction once it is back: the approval is voided and the host gets its result with 5059.
TEST_F(PosMateDriverTest, ALinkLostWhileTheDriverIsBusyStillEndsTheTransaction) {
    // The operator PIN and the signature settings are needed so that the questions really would
    // come up after the authorisation. Each row leads to the same end, because a lost link
    // overrides whatever question is due next.
    configureEngine([](TilloraPropertiesImpl& p) {
        std::optional<vplatform::Error> error;
        EXPECT_TRUE(p.setOperatorPinConfigurationError(std::string("1234"), &error));
        EXPECT_TRUE(p.setSignatureCaptureSupportedConfigurationError(std::string("Y"), &error));
        EXPECT_TRUE(p.setSignatureCheckRequiredConfigurationError(std::string("Y"), &error));
    });
    struct Case {
        const char* name;
        bool chip;
        bool issuerAsksIdentity;  // response code 08
        bool slowGateway;         // else the link drops at the identification question
    };
    const std::vector<Case> cases{
        {"a chip authorisation", true, false, true},
        {"a chip authorisation that asks for identification", true, true, true},
        {"a swiped authorisation that needs a signature", false, false, true},
        {"the identification question", true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (auto old = driver()) old->closeWithoutDelegateCall();
        if (link_) link_->disconnect();
        pad_ = std::make_shared<Pad>();
        pad_->setCard(c.chip ? Pad::chipCard() : Pad::swipedCard(false));
        ASSERT_NO_FATAL_FAILURE(startUp());
        mark();
        gateway_.clear();
        auto answer = issuerApproval();
        if (c.issuerAsksIdentity) answer.iccTags = {{"0x8A", "3038"}};
        if (c.slowGateway) answer.delay = std::chrono::milliseconds(300);
        gateway_.pushAnswer(answer);
        ASSERT_EQ(sale("1000"), 0);
        // For a slow gateway the arrival of the request is the signal: the answer is held back for
        // 300 ms, so the link is dropped while the TX thread waits for it. In the last row the
        // gateway answers at once and the signal is the question put to the operator. Nobody
        // answers that question, so the loss itself has to release the thread.
        ASSERT_TRUE(realTimeRunUntil([&] {
            return c.slowGateway ? !gateway_.messages().empty() : seenPrefix("verifyId");
        })) << ::testing::PrintToString(entries());
        link_->disconnect();
        ASSERT_TRUE(realTimeRunUntil([&] { return resultArrived(); })) << ::testing::PrintToString(entries());
        EXPECT_EQ(results(), (std::vector<std::string>{"standalone 2 [5059]"}));
        EXPECT_EQ(gatewayMessages(), (std::vector<std::string>{"Auth", "Void"}));
        EXPECT_EQ(lastResult()->state(), kTransactionStateVoid);
        ASSERT_TRUE(realTimeRunUntil([&] { return TilloraStatus::getState() == TilloraStateIdle; }));
    }
}

// The link drops after a handler has answered the pad's request and before that answer is sent: past
// the TX thread's look at the cancellation that follows the handler, before the one at the top of its
// loop. The process the lost link failed, or the sale the handler completed, still ends, once: an
// online approval is voided, and the host hears the outcome and the library is freed.
TEST_F(PosMateDriverTest, ALinkLostBetweenAHandlerAndTheNextSendStillEndsTheSaleOnce) {
    // Aims at a narrow gap that timing alone would seldom hit, so the driver's test hook is used
    // to drop the link exactly there. In two rows the handler leaves the process running and the
    // loss fails it, while in the middle one the sale is already complete and its result has to
    // come through without an error code.
    configureEngine([](TilloraPropertiesImpl& p) {
        std::optional<vplatform::Error> error;
        EXPECT_TRUE(p.setSignatureCheckRequiredConfigurationError(std::string("N"), &error));
    });
    struct Case {
        const char* name;
        // The sequence number is given where one identifier is used for more than one request.
        // "462" is the request answered after the authorisation, and "461" would come before the
        // gateway is asked.
        std::string request;              // identifier (and sequence number) of the request answered
        PosMate21x::ProcessState leftIn;  // the process as the handler leaves it
        std::vector<std::string> gateway;
        std::string result;
    };
    const std::vector<Case> cases{
        {"the gateway approved the sale online",
         "462",
         PosMate21x::kProcessRunning,
         {"Auth", "Void"},
         "standalone 2 [5059]"},
        {"the sale was completed", "47", PosMate21x::kProcessFinished, {"Auth", "Conf"}, "standalone 0 []"},
        {"the card's data was read, nothing sent to the gateway yet",
         "42",
         PosMate21x::kProcessRunning,
         {},
         "standalone no-result [5059]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (auto old = driver()) old->closeWithoutDelegateCall();
        if (link_) link_->disconnect();
        pad_ = std::make_shared<Pad>();
        ASSERT_NO_FATAL_FAILURE(startUp());
        mark();
        gateway_.clear();
        gateway_.pushAnswer(issuerApproval());
        // The request whose answer the link took away, once the hook has dropped it.
        struct Window {
            std::mutex mutex;
            std::string unsent;
        };
        // Shared between the test and the hook by pointer, so it stays valid even if an assertion
        // ends the test while the driver still holds the hook.
        const auto window = std::make_shared<Window>();
        driver()->setAfterHandlerHookForTesting(
            [this, window, request = c.request, leftIn = c.leftIn](const std::string& message) {
                {
                    std::lock_guard lock(window->mutex);
                    // The link is dropped once only, at the first request that matches. For "47"
                    // the process state makes the choice: the pad sends several such requests, and
                    // only the handler that completes the sale leaves the process finished.
                    if (!window->unsent.empty() || message.rfind(request, 0) != 0) return;
                    if (driver()->processState() != leftIn) return;
                    window->unsent = message.substr(0, 3);
                }
                // The lock is released before this, as the hook now waits for another thread. It
                // returns only after the host has heard of the loss, which guarantees that the
                // driver thread finds itself cancelled when it goes on to send.
                link_->disconnect();
                // The driver has cancelled this thread by the time the host hears of the loss.
                EXPECT_TRUE(vplatform::testing::realTimeWaitUntil([&] { return seen("disconnected"); }));
            });
        vplatform::LogCapture log;
        ASSERT_EQ(sale("1000"), 0);
        ASSERT_TRUE(realTimeRunUntil([&] { return resultArrived(); })) << ::testing::PrintToString(entries());
        ASSERT_TRUE(realTimeRunUntil([&] { return TilloraStatus::getState() == TilloraStateIdle; }));
        ASSERT_TRUE(
            realTimeRunUntil([&] { return log.joined().find("TX Thread exiting") != std::string::npos; }));
        driver()->setAfterHandlerHookForTesting(nullptr);
        std::string unsent;
        {
            std::lock_guard lock(window->mutex);
            unsent = window->unsent;
        }
        // Guards against a test that passes without having tested anything: if no request had
        // matched, the link would have stayed up and the gap would never have been entered.
        ASSERT_FALSE(unsent.empty()) << "the link was never dropped in the window";
        // An answer begins with the identifier and sequence number of its request, so the three
        // characters kept from the request identify it. None may have reached the pad, which shows
        // that the loss did come before the send.
        const auto answers = pad_->answers();
        EXPECT_TRUE(std::none_of(answers.begin(), answers.end(),
                                 [&](const std::string& a) { return a.rfind(unsent, 0) == 0; }))
            << "the handler's answer went out: " << ::testing::PrintToString(answers);
        EXPECT_EQ(results(), (std::vector<std::string>{c.result}));
        EXPECT_EQ(gatewayMessages(), c.gateway);
    }
}

// A pad that drops and comes back is taken up again by its link, with no job of the library behind
// the new start-up: while the pad was away the library was free, and a terminal management update may
// have started. The driver's start-up, with nothing to load, used to mark the library idle in the
// middle of that update.
TEST_F(PosMateDriverTest, APadComingBackLeavesTheStateOfAJobStartedMeanwhileAlone) {
    ASSERT_NO_FATAL_FAILURE(startUp());
    mark();
    link_->disconnect();
    ASSERT_TRUE(realTimeRunUntil([&] { return seen("disconnected"); }))
        << ::testing::PrintToString(entries());
    ASSERT_EQ(TilloraStatus::getState(), TilloraStateIdle);
    // Stands in for an update that began while the pad was away. The start-up on the returning
    // link must report itself to the host and yet leave this state as it is. The state is put back
    // at the end because it would otherwise stay set for later tests.
    TilloraStatus::setState(TilloraStateTmsUpdate);
    mark();
    link_ = pad_->connectInProcess();
    ASSERT_TRUE(realTimeRunUntil([&] { return seen("pinpadInitialised 1 none"); }))
        << ::testing::PrintToString(entries());
    EXPECT_EQ(TilloraStatus::getState(), TilloraStateTmsUpdate);
    TilloraStatus::setState(TilloraStateIdle);
}

// Refunds go to the gateway as refunds; only an online chip refund is confirmed.
TEST_F(PosMateDriverTest, RefundsAreAuthorisedAsRefundsAndReportedAsSuch) {
    // Each row checks that the gateway gets the refund under its own message type, with the amount
    // and reference given to refund(), and that the host's result carries type 1. A refund that is
    // approved without a confirmation still counts as committed, since the gateway's approval is
    // the last step it has. A declined one keeps state 0.
    ASSERT_NO_FATAL_FAILURE(startUp());
    sim::VureDuduAnswer declined;
    declined.localResult = "1";
    auto offline = Pad::chipCard();
    offline.offlineApproval = true;
    struct Case {
        const char* name;
        Pad::Card card;
        bool fullIccRefunds;
        sim::VureDuduAnswer answer;
        std::vector<std::string> gateway;
        std::string result;
        std::int32_t state;
    };
    const std::vector<Case> cases{
        {"a chip refund authorised online",
         Pad::chipCard(),
         true,
         issuerApproval(),
         {"Refund", "Conf"},
         "standalone 0 []",
         kTransactionStateCommitted},
        {"a quick chip refund",
         offline,
         false,
         {},
         {"Refund"},
         "standalone 0 []",
         kTransactionStateCommitted},
        {"a swiped refund",
         Pad::swipedCard(false),
         false,
         {},
         {"Refund"},
         "standalone 0 []",
         kTransactionStateCommitted},
        {"a swiped refund declined",
         Pad::swipedCard(false),
         false,
         declined,
         {"Refund"},
         "standalone 2 []",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mark();
        gateway_.clear();
        gateway_.pushAnswer(c.answer);
        configureEngine([&](TilloraPropertiesImpl& p) {
            allowRefunds(p);
            std::optional<vplatform::Error> error;
            // As the rows show, "Y" has the chip refund authorised online and then confirmed,
            // while "N" leaves it at a single message. The setting is made for every row, because
            // the configuration outlives the row before.
            EXPECT_TRUE(p.setIsQuickRefundsSupportedConfigurationError(
                std::string(c.fullIccRefunds ? "Y" : "N"), &error));
        });
        pad_->setCard(c.card);
        ASSERT_EQ(refund("700"), 0);
        ASSERT_TRUE(realTimeRunUntil([&] { return resultArrived(); })) << ::testing::PrintToString(entries());
        EXPECT_EQ(gatewayMessages(), c.gateway);
        EXPECT_EQ(results(), (std::vector<std::string>{c.result}));
        const auto result = lastResult();
        ASSERT_TRUE(result);
        EXPECT_EQ(result->transactionType(), 1);
        EXPECT_EQ(result->state(), c.state);
        ASSERT_FALSE(gateway_.messages().empty());
        EXPECT_EQ(gateway_.messages().front().amount, "700");
        EXPECT_EQ(gateway_.messages().front().userReference, "REF-R");
        ASSERT_TRUE(realTimeRunUntil([&] { return TilloraStatus::getState() == TilloraStateIdle; }));
    }
}

// Covers what the driver loads into the pad when it starts up. The files stored, the flags that
// mark them due and the software versions are read at that point, so they are all set before
// connecting. These tests mostly use connect() and not startUp(), because a start-up with
// something to load ends in a restart or an error and never gives the line that startUp() waits
// for.
class PosMateDownloadTest : public PosMateDriverTest {
  protected:
    void reconnect() {
        if (auto old = driver()) old->closeWithoutDelegateCall();
        if (link_) link_->disconnect();
        pad_ = std::make_shared<Pad>();
        ASSERT_NO_FATAL_FAILURE(connect());
    }

    // The file is stored before it is marked due, so that a due flag never stands without a file
    // behind it. The flag is what makes the next connection load it, and it is cleared only by a
    // successful load.
    void caKeysDue(const vplatform::Bytes& file) {
        ASSERT_NO_FATAL_FAILURE(storeFile(POSMATE_FILE_CA_KEYS_IDENTIFIER, POSMATE_FILE_CA_KEYS_NAME, file,
                                          FileCategoryConfiguration));
        configureEngine([](TilloraPropertiesImpl& p) { p.setRequireCaKeysUpdate(true); });
    }

    static vplatform::Bytes fileOf(std::size_t size) {
        vplatform::Bytes data(size);
        // A fixed pattern, so a failed comparison can be repeated. The cast keeps the low eight
        // bits: byte 36 is 255 and byte 37, at 262, becomes 6. Each byte depends on its position
        // alone, so files differ from one another by their size.
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
        return data;
    }
};

TEST_F(PosMateDownloadTest, ACaKeyFileGoesInPacketsEachWithItsCrc32) {
    const auto file = fileOf(2500);
    ASSERT_NO_FATAL_FAILURE(caKeysDue(file));
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_TRUE(realTimeRunUntil([&] { return seen("rebooting 1"); })) << ::testing::PrintToString(entries());
    EXPECT_TRUE(seen("updatingConfiguration"));
    const auto packets = pad_->packets();
    ASSERT_EQ(packets.size(), 3u);
    // 2500 bytes are two full packets of 1024 and a rest of 452. The short packet also marks the
    // end of the file, so no other is needed after it.
    const std::size_t sizes[] = {1024, 1024, 452};
    for (std::size_t i = 0; i < packets.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(packets[i].dataSize, sizes[i]);
        EXPECT_TRUE(packets[i].crcRight);
        EXPECT_EQ(packets[i].first, i == 0);
        // The check value is worked out again from the original file at the packet's offset, so it
        // covers the right content as well as the right calculation. Packets start at multiples of
        // 1024 even when the last one is shorter.
        EXPECT_EQ(packets[i].crc, Pad::crc32(file.data() + i * 1024, sizes[i]));
    }
    EXPECT_EQ(packets[0].declaredLength, 2500u);
    EXPECT_EQ(pad_->files()[POSMATE_FILE_CA_KEYS_NAME], file);
    // Cleared because the file has arrived, or it would be loaded again at each connection. The
    // restart message is the last one heard, since the pad cannot be asked anything more once it
    // has been told to restart.
    EXPECT_FALSE(TilloraPropertiesImpl::init()->requireCaKeysUpdate());
    // The pad restarts into its new configuration.
    const auto heard = pad_->messages();
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.back(), "141");
    ASSERT_TRUE(realTimeRunUntil([&] { return TilloraStatus::getState() == TilloraStateIdle; }));
}

TEST_F(PosMateDownloadTest, AFileOfWholePacketsEndsWithAnEmptyOne) {
    // 2048 bytes fill two packets exactly, and a full packet does not show that it is the last.
    // The empty third one does, and its check value is 0, which is the CRC-32 of no data.
    ASSERT_NO_FATAL_FAILURE(caKeysDue(fileOf(2048)));
    ASSERT_NO_FATAL_FAILURE(connect());
    ASSERT_TRUE(realTimeRunUntil([&] { return seen("rebooting 1"); })) << ::testing::PrintToString(entries());
    const auto packets = pad_->packets();
    ASSERT_EQ(packets.size(), 3u);
    EXPECT_EQ(packets[2].dataSize, 0u);
    EXPECT_EQ(packets[2].crc, 0u);
}

TEST_F(PosMateDownloadTest, EachFailingLoadResultEndsTheProcessWithItsLogLine) {
    // The result the pad gives at the end of the transfer, and the log line that explains it. A
    // null line stands for a result that the driver has no text for: the process fails in the same
    // way, and the test checks that no load line at all is logged.
    struct Case {
        int result;
        const char* line;
    };
    for (const Case c :
         {Case{1, "Load file - Not Enough Drive Space"}, Case{3, "Load file - Cannot Save"},
          Case{4, "Load file - Cannot Rename/Move"}, Case{5, "Load file - Timeout/No Data Rcvd."},
          Case{6, "Load file - Bad CRC"}, Case{8, nullptr}}) {
        SCOPED_TRACE(c.result);
        vplatform::LogCapture log;
        mark();
        ASSERT_NO_FATAL_FAILURE(caKeysDue(fileOf(1500)));
        if (auto old = driver()) old->closeWithoutDelegateCall();
        if (link_) link_->disconnect();
        pad_ = std::make_shared<Pad>();
        // Set before connecting, as the transfer starts by itself during the start-up. The mark
        // above keeps the line of an earlier case from being taken for this one, since all of them
        // end with the same code.
        pad_->setFinalLoadResult(c.result);
        ASSERT_NO_FATAL_FAILURE(connect());
        ASSERT_TRUE(realTimeRunUntil([&] { return seenPrefix("pinpadInitialised"); }))
            << ::testing::PrintToString(entries());
        EXPECT_TRUE(seen("pinpadInitialised 1 11003")) << ::testing::PrintToString(entries());
        EXPECT_FALSE(seen("rebooting 1"));
        if (c.line) {
            EXPECT_NE(log.joined().find(c.line), std::string::npos);
        } else {
            EXPECT_EQ(log.joined().find("Load file - "), std::string::npos);
        }
        // The file stays due, so the next connection tries again.
        EXPECT_TRUE(TilloraPropertiesImpl::init()->requireCaKeysUpdate());
        EXPECT_TRUE(pad_->files().empty());
    }
}

TEST_F(PosMateDownloadTest, SoftwareVersionsDecideWhatIsLoaded) {
    // onPad is what the pad reports and delivered what the last update brought. A leading t makes
    // a version test software. It may not be loaded on a live terminal, and a change between the
    // two kinds is refused in either mode. The expected packets show whether anything was sent:
    // 1100 bytes take two, one of 1024 and one of 76.
    struct Case {
        const char* name;
        const char* onPad;
        const char* delivered;
        bool live;
        std::string outcome;
        std::size_t packets;
    };
    const std::vector<Case> cases{
        {"newer software of the same kind is loaded", "3.1.7", "3.2.0", true, "rebooting 1", 2},
        {"test software on a live terminal", "t3.1.7", "t3.2.0", true, "pinpadInitialised 0 11004", 0},
        {"only one version is test software", "3.1.7", "t3.2.0", true, "pinpadInitialised 1 11001", 0},
        {"a letter after the t", "t3.1.7", "tx3", false, "pinpadInitialised 1 11001", 0},
        {"the pad already runs it", "3.2.0", "3.2.0", true, "rebooting 1", 0},
    };
    ASSERT_NO_FATAL_FAILURE(storeFile(POSMATE_FILE_SOFTWARE_IDENTIFIER, POSMATE_FILE_SOFTWARE_NAME,
                                      fileOf(1100), FileCategorySoftware));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mark();
        configureEngine([&](TilloraPropertiesImpl& p) {
            p.setLastTmsKernelVersion(std::string(c.delivered));
            // The version on record is made to differ from the one delivered, so the driver has
            // reason to ask the pad. The pad's own answer then decides. In the last row it already
            // runs the delivered version, and although the record says otherwise no packet is
            // sent.
            p.setKernelVersionOnPinPad(std::string("old"));
            p.setLiveMode(c.live);
        });
        enableTerminal();
        if (auto old = driver()) old->closeWithoutDelegateCall();
        if (link_) link_->disconnect();
        pad_ = std::make_shared<Pad>();
        pad_->setInformation("87654321", c.onPad);
        ASSERT_NO_FATAL_FAILURE(connect());
        ASSERT_TRUE(realTimeRunUntil([&] { return seen(c.outcome); })) << ::testing::PrintToString(entries());
        EXPECT_EQ(pad_->packets().size(), c.packets);
        ASSERT_TRUE(realTimeRunUntil([&] { return TilloraStatus::getState() == TilloraStateIdle; }));
    }
}

// The information exchange fails, or the pad goes away in the middle of a file: the outcome says which,
// and the file stays due for the next connection.
TEST_F(PosMateDownloadTest, AFailedInformationAnswerOrALostLinkEndTheDownloadWithTheirOutcome) {
    // Two ways to fail before the file is complete. In the first the pad gives a bad status for
    // its information and nothing is sent. In the second it hangs up on the second of three
    // packets, so two are recorded and no file is stored. The codes 11005 and 11002 let the host
    // tell them apart, and both leave the connection closed.
    struct Case {
        const char* name;
        int informationStatus;
        std::size_t hangUpOnPacket;  // 0: the pad stays
        std::string outcome;
        std::size_t packets;
    };
    const std::vector<Case> cases{
        {"the pad refuses its information", 1, 0, "pinpadInitialised 0 11005", 0},
        {"the link drops during the transfer", 0, 2, "pinpadInitialised 0 11002", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mark();
        ASSERT_NO_FATAL_FAILURE(caKeysDue(fileOf(2500)));
        if (auto old = driver()) old->closeWithoutDelegateCall();
        if (link_) link_->disconnect();
        pad_ = std::make_shared<Pad>();
        pad_->setInformation("87654321", "3.1.7", c.informationStatus);
        if (c.hangUpOnPacket) pad_->hangUpOnPacket(c.hangUpOnPacket);
        ASSERT_NO_FATAL_FAILURE(connect());
        ASSERT_TRUE(realTimeRunUntil([&] { return seenPrefix("pinpadInitialised"); }))
            << ::testing::PrintToString(entries());
        EXPECT_TRUE(seen(c.outcome)) << ::testing::PrintToString(entries());
        EXPECT_FALSE(seen("rebooting 1"));
        EXPECT_TRUE(realTimeRunUntil([&] { return seen("disconnected"); }));
        EXPECT_EQ(pad_->packets().size(), c.packets);
        EXPECT_TRUE(pad_->files().empty());
        // The flag has to survive a failed attempt. Clearing it when the transfer starts, not when
        // it ends, would leave the pad without its keys until the next update.
        EXPECT_TRUE(TilloraPropertiesImpl::init()->requireCaKeysUpdate());
        ASSERT_TRUE(realTimeRunUntil([&] { return TilloraStatus::getState() == TilloraStateIdle; }));
    }
}

// New software goes first and the configuration files due follow it in the same process, CA keys
// before chip applications; the pad restarts once, after the last file.
TEST_F(PosMateDownloadTest, SoftwareIsLoadedFirstAndTheConfigurationFilesDueFollowIt) {
    // Three different sizes, so a file saved under another's name would fail the comparison of
    // contents at the end.
    const auto software = fileOf(1100);
    const auto caKeys = fileOf(2500);
    const auto iccApps = fileOf(700);
    ASSERT_NO_FATAL_FAILURE(storeFile(POSMATE_FILE_SOFTWARE_IDENTIFIER, POSMATE_FILE_SOFTWARE_NAME, software,
                                      FileCategorySoftware));
    ASSERT_NO_FATAL_FAILURE(storeFile(POSMATE_FILE_CA_KEYS_IDENTIFIER, POSMATE_FILE_CA_KEYS_NAME, caKeys,
                                      FileCategoryConfiguration));
    ASSERT_NO_FATAL_FAILURE(storeFile(POSMATE_FILE_ICC_APP_IDENTIFIER, POSMATE_FILE_ICC_APP_NAME, iccApps,
                                      FileCategoryConfiguration));
    struct Case {
        const char* name;
        bool caKeysDue;
        bool iccAppsDue;
        std::vector<std::string> loaded;  // in order
    };
    const std::vector<Case> cases{
        {"both files due",
         true,
         true,
         {POSMATE_FILE_SOFTWARE_NAME, POSMATE_FILE_CA_KEYS_NAME, POSMATE_FILE_ICC_APP_NAME}},
        {"only the chip applications due",
         false,
         true,
         {POSMATE_FILE_SOFTWARE_NAME, POSMATE_FILE_ICC_APP_NAME}},
        {"only the CA keys due", true, false, {POSMATE_FILE_SOFTWARE_NAME, POSMATE_FILE_CA_KEYS_NAME}},
        {"no file due", false, false, {POSMATE_FILE_SOFTWARE_NAME}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mark();
        configureEngine([&](TilloraPropertiesImpl& p) {
            // Newer software is offered in each row and only the two flags vary, so the rows show
            // that the configuration files follow the software when they are due and that their
            // absence does not hold it up.
            p.setLastTmsKernelVersion(std::string("3.2.0"));
            p.setKernelVersionOnPinPad(std::string("old"));
            p.setRequireCaKeysUpdate(c.caKeysDue);
            p.setRequireIccAppsUpdate(c.iccAppsDue);
        });
        if (auto old = driver()) old->closeWithoutDelegateCall();
        if (link_) link_->disconnect();
        pad_ = std::make_shared<Pad>();
        pad_->setInformation("87654321", "3.1.7");
        ASSERT_NO_FATAL_FAILURE(connect());
        ASSERT_TRUE(realTimeRunUntil([&] { return seen("rebooting 1"); }))
            << ::testing::PrintToString(entries());
        std::vector<std::string> initiated;
        const auto heard = pad_->messages();
        // A transfer is opened by message 62. After the identifier and one sequence digit the
        // file's name runs up to the first separator, so the name starts at position 3 and its
        // length is the separator's position less 3: with the separator at 11 it has 8 characters.
        // Collected in order, the names show the order of loading, which the pad's map of files
        // cannot.
        for (const auto& m : heard)
            if (m.rfind("62", 0) == 0) initiated.push_back(m.substr(3, m.find('\x1C') - 3));
        EXPECT_EQ(initiated, c.loaded);
        std::map<std::string, vplatform::Bytes> expected{{POSMATE_FILE_SOFTWARE_NAME, software}};
        if (c.caKeysDue) expected[POSMATE_FILE_CA_KEYS_NAME] = caKeys;
        if (c.iccAppsDue) expected[POSMATE_FILE_ICC_APP_NAME] = iccApps;
        EXPECT_EQ(pad_->files(), expected);
        for (const auto& p : pad_->packets()) EXPECT_TRUE(p.crcRight);
        // One restart for the whole set, and at the very end. A restart after the software alone
        // would cut off the files still to come.
        EXPECT_EQ(std::count(heard.begin(), heard.end(), "141"), 1);
        EXPECT_EQ(heard.back(), "141");
        const auto stored = TilloraPropertiesImpl::init();
        EXPECT_EQ(stored->kernelVersionOnPinPad(), OptionalText("3.2.0"));
        EXPECT_FALSE(stored->requireCaKeysUpdate());
        EXPECT_FALSE(stored->requireIccAppsUpdate());
        ASSERT_TRUE(realTimeRunUntil([&] { return TilloraStatus::getState() == TilloraStateIdle; }));
    }
}

// The pad answers a sale's first request with standby, before any card was read; the driver asks for
// its information as it would in maintenance. Whatever the pad's software and the files waiting, the
// answer must not turn the sale into maintenance (no version taken, no file loaded, no restart): the
// pad has left the card dialogue, so the sale ends as failed and the host is told.
TEST_F(PosMateDownloadTest, AnInformationAnswerDuringASaleLoadsNothingAndFailsTheSale) {
    // The connection is made before any file is stored or marked due, so the start-up has nothing
    // to load. What is set afterwards is waiting when the sale begins, and a loader triggered by
    // the information answer would find work to do.
    ASSERT_NO_FATAL_FAILURE(startUp());
    ASSERT_NO_FATAL_FAILURE(storeFile(POSMATE_FILE_CA_KEYS_IDENTIFIER, POSMATE_FILE_CA_KEYS_NAME,
                                      fileOf(1500), FileCategoryConfiguration));
    struct Case {
        const char* name;
        const char* delivered;  // the pad reports 3.1.7
        bool caKeysDue;
    };
    const std::vector<Case> cases{
        {"the pad runs the delivered software and CA keys wait", "3.1.7", true},
        {"the pad runs the delivered software and nothing waits", "3.1.7", false},
        {"the pad runs other software", "3.2.0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configureEngine([&](TilloraPropertiesImpl& p) {
            p.setLastTmsKernelVersion(std::string(c.delivered));
            p.setKernelVersionOnPinPad(std::string("before"));
            p.setRequireCaKeysUpdate(c.caKeysDue);
        });
        mark();
        gateway_.clear();
        // The standby follows the answer to 49, before the card is read. The driver reacts by
        // asking for information with "151", just as it does in maintenance, and the reply has to
        // be judged by the process that is running and not by its content.
        pad_->standByAfterAnswer(49);
        ASSERT_EQ(sale("1000"), 0);
        ASSERT_TRUE(realTimeRunUntil([&] { return resultArrived(); })) << ::testing::PrintToString(entries());
        EXPECT_EQ(results(), (std::vector<std::string>{"standalone no-result [5065]"}));
        EXPECT_TRUE(gatewayMessages().empty());
        ASSERT_TRUE(realTimeRunUntil([&] { return TilloraStatus::getState() == TilloraStateIdle; }));
        EXPECT_EQ(driver()->processState(), PosMate21x::kProcessFailed);
        // The information request was the last thing the pad heard.
        const auto heard = pad_->messages();
        ASSERT_FALSE(heard.empty());
        EXPECT_EQ(heard.back(), "151");
        EXPECT_EQ(std::count_if(heard.begin(), heard.end(),
                                [](const std::string& m) { return m.rfind("62", 0) == 0; }),
                  0);
        EXPECT_TRUE(pad_->packets().empty());
        for (const char* maintenance : {"updatingConfiguration", "rebooting", "pinpadInitialised"})
            EXPECT_FALSE(seenPrefix(maintenance)) << maintenance;
        const auto stored = TilloraPropertiesImpl::init();
        // The stored version must still be the text set above and not the 3.1.7 that the pad
        // reported, and the flag must be as the row set it. Either change would make a later
        // connection skip a load that is still needed.
        EXPECT_EQ(stored->kernelVersionOnPinPad(), OptionalText("before"));
        EXPECT_EQ(stored->requireCaKeysUpdate(), c.caKeysDue);
    }
    // The driver is left ready for the next sale.
    mark();
    gateway_.clear();
    gateway_.pushAnswer(issuerApproval());
    pad_->setCard(Pad::chipCard());
    ASSERT_EQ(sale("1000"), 0);
    ASSERT_TRUE(realTimeRunUntil([&] { return resultArrived(); })) << ::testing::PrintToString(entries());
    EXPECT_EQ(results(), (std::vector<std::string>{"standalone 0 []"}));
}

TEST_F(PosMateDriverTest, ACheckStoresThePadsIdentityAndLoadsNothing) {
    // The information is set before the link comes up so that the check reads these values.
    // connect() is not used here: it would lift the check requirement and open a normal
    // connection, while this test is about the check itself.
    pad_->setInformation("87654321", "3.4.5");
    link_ = pad_->connectInProcess();
    std::optional<vplatform::Error> error;
    ASSERT_TRUE(tillora()->pinPadCheckError(host_, &error)) << (error ? error->code : 0);
    ASSERT_TRUE(realTimeRunUntil([&] { return seenPrefix("checkCompleted"); }))
        << ::testing::PrintToString(entries());
    EXPECT_TRUE(seen("checkCompleted 1 none"));
    const auto poi =
        CEXPointOfInteraction::initWithCoder(*TilloraPropertiesImpl::init()->getPoiInformation());
    EXPECT_EQ(poi.make(), OptionalText("Thyron"));
    EXPECT_EQ(poi.model(), OptionalText("PosMate"));
    EXPECT_EQ(poi.serialNumber(), OptionalText("87654321"));
    EXPECT_EQ(poi.firmwareVersion(), OptionalText("3.4.5"));
    EXPECT_EQ(TilloraPropertiesImpl::init()->kernelVersionOnPinPad(), OptionalText("3.4.5"));
    EXPECT_TRUE(pad_->packets().empty());
}

}  // namespace
}  // namespace vendamo::testing
