// The Orvik driver's card dialogue driven on the test's thread as the write thread would: the card's
// templates and the outcome decisions, the swiped-card flows, the closing display and record, and the
// host's answers.
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "platform/core/hex.h"
#include "platform/core/log.h"
#include "platform/core/tests/held_port.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/tests/real_time_wait.h"
#include "sim/orvik/orvik_device.h"
#include "tillora/common/tillora_status.h"
#include "tillora/common/transaction_details.h"
#include "tillora/config/store_services.h"
#include "tillora/config/tillora_local_properties.h"
#include "tillora/pinpad/orvik_pin_pad.h"
#include "tillora/settings/tillora_properties_impl.h"
#include "tillora/store/offline_record.h"
#include "tillora/store/sqlite_helper.h"
#include "tillora/vureduduxml/tests/gateway_test_support.h"

namespace vendamo::testing {
namespace {

using vplatform::Bytes;

// Every application gets the same terminal capabilities.
class FlowTerminalConfiguration : public TerminalConfiguration {
  public:
    // Tests clear this flag through the fixture's shared pointer. The build hook hands out the
    // same object, so the change also reaches the driver after SetUp has run.
    bool known = true;
    // The application identifier and the RID flag are ignored, and the tag is compared as exact
    // lower-case text. Any tag but 0x9f33 gets nullopt, as does 0x9f33 itself once known is false.
    OptionalText getTagValueForIdentifierWithTagIdMatchRid(const OptionalText&, std::string_view tagId,
                                                           bool) const override {
        if (!known || tagId != "0x9f33") return std::nullopt;
        return std::string("E0F8C8");
    }
};

// Encoding goes through the simulated device's own encoder, so tags and lengths in hand-built
// messages have the form the simulator gives them.
Bytes flowTlv(std::uint32_t tag, const Bytes& value) { return sim::OrvikDevice::tlv(tag, value); }

// Items are laid end to end in the order given, with nothing between them. The result is a
// template's contents, not a template: the caller still wraps it with flowTlv.
Bytes flowJoin(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

std::shared_ptr<CEXIccTag> flowTag(const std::string& tag, const std::string& value) {
    return CEXIccTag::iccTagWithTagValue(tag, value);
}

// Only the online result is set. In the tables below 1 is a gateway decline, 2 an approval, 3 a
// partial approval, 4 a voice referral and 0 no answer.
std::shared_ptr<AuthResponse> flowAnswer(std::int32_t onlineResult) {
    auto answer = std::make_shared<AuthResponse>();
    answer->setOnlineResultCode(onlineResult);
    return answer;
}

// On an open store configured for the VureDudu emulator on loopback TLS.
class OrvikFlowTest : public GatewayTest {
  protected:
    void SetUp() override {
        GatewayTest::SetUp();
        // The current hooks are copied and one is replaced, so whatever the base fixture installed
        // stays in force. The lambda reads the terminal member when it is called, not when it is
        // installed.
        auto hooks = StoreServices::hooks();
        hooks.buildTerminalConfiguration = [this](const std::string&) { return terminal; };
        StoreServices::setHooks(hooks);
        TilloraStatus::resetForTesting();
        properties = configure();
        properties->setLiveMode(true);
        std::optional<vplatform::Error> error;
        ASSERT_TRUE(properties->setPinpadNameConfigurationError(std::string("Orvik-1"), &error));
        ASSERT_TRUE(
            properties->setTerminalConfigurationConfigurationError(std::string("<terminal/>"), &error));
        // All four interface bits are off for sales, and below for refunds, so a flow reaches its
        // decision without stopping at the amount prompt. A test that wants the prompt sets its
        // own mask before it starts the transaction.
        ASSERT_TRUE(
            properties->setSaleAmountConfirmationRequiredConfigurationError(std::string("0,0,0,0"), &error));
        ASSERT_TRUE(properties->setRefundAmountConfirmationRequiredConfigurationError(std::string("0,0,0,0"),
                                                                                      &error));
        pad = std::make_shared<OrvikPinPad>();
        ASSERT_TRUE(
            pad->initWithConfigurationApplicationIdentifierDelegate(properties, std::string("app"), {}));
    }
    void TearDown() override {
        // The fixture lets go of the driver before the base class takes down what the driver was
        // set up on, the reverse of the order in SetUp.
        pad.reset();
        GatewayTest::TearDown();
    }

    // A transaction as the host starts it and the write thread takes it up.
    // An action run in the state that queues it, as the write thread runs it.
    void performIn(std::int32_t state, std::int32_t action) {
        // The state comes first because entering it runs that state's own steps. The action is
        // then performed directly on this thread instead of being taken from the queue.
        pad->setStateForTesting(state);
        pad->performAction(Action(action));
    }
    // The host call only queues the start, so the start action is performed here by hand. Type 1
    // is a sale and 2 a refund; the amount is in minor units. A test that starts several
    // transactions on one pad first puts it back to state 0. The trace is cleared last, so
    // expected states begin after the start.
    void begin(std::int32_t type, std::int64_t amount = 1000) {
        pad->processTransactionReferenceTransactionTypeAmountTypeProperties(amount, std::string("REF-1"),
                                                                            type, 0, properties);
        pad->performAction(Action(ActionTypeStartTransaction));
        pad->clearStateTrace();
    }
    // A template answering a transaction command in `state`.
    void templateAnswer(std::int32_t state, std::int32_t command, std::uint8_t kind, const Bytes& items) {
        // Entering the state is itself traced, so the trace is cleared straight afterwards and
        // holds only what the answer causes. The state must be one that expects this command's
        // template, or the answer is ignored.
        pad->setStateForTesting(state);
        pad->clearStateTrace();
        Bytes message = flowTlv(kind, items);
        // The status word 90 00 follows the template and reports success. The answer is then
        // passed with 1 to match processResponseMessage; unsolicited messages in these tests are
        // passed with 2 and carry no status word.
        message.insert(message.end(), {0x90, 0x00});
        pad->setReadMessage(message, 1);
        pad->processResponseMessage(command);
    }
    // Codes are returned in the order the errors were recorded, so a comparison checks order as
    // well as content and does not depend on the error texts.
    std::vector<long> errorCodes() const {
        std::vector<long> codes;
        for (const auto& e : pad->transactionErrors()) codes.push_back(e.code);
        return codes;
    }

    std::shared_ptr<FlowTerminalConfiguration> terminal = std::make_shared<FlowTerminalConfiguration>();
    std::shared_ptr<TilloraPropertiesImpl> properties;
    std::shared_ptr<OrvikPinPad> pad;
};

// A chip card's items: its AID, expiry and the cardholder verification outcome.
Bytes chipItems(std::optional<std::uint8_t> cvmOutcome) {
    // The expiry is year, month, day: 49 12 31 is 31 December 2049, far enough ahead that the card
    // counts as valid. These three items are present in each chip template; only the outcome below
    // varies.
    Bytes items = flowJoin({flowTlv(0x9F06, {0xA0, 0x00, 0x00, 0x00, 0x04, 0x10, 0x10}),
                            flowTlv(0x5F24, {0x49, 0x12, 0x31}), flowTlv(0x9F34, {0x42, 0x03, 0x02})});
    // Without an outcome the DF28 item is left out altogether rather than sent empty. That absence
    // is what leads to state 54, the signature, in the table below.
    if (cvmOutcome) {
        const Bytes cvm = flowTlv(0xDF28, {*cvmOutcome});
        items.insert(items.end(), cvm.begin(), cvm.end());
    }
    return items;
}

// The template's tag carries the card's own verdict: E3 approves, E4 asks to go online and E5
// declines. The driver weighs it against the gateway's answer, the transaction type and two
// settings. An E5 after a gateway approval, for example, sends a sale to 43 but lets a refund
// complete through 41.
TEST_F(OrvikFlowTest, TheCardsTemplatesDecideTheNextStep) {
    struct Case {
        const char* name;
        std::uint8_t kind;
        std::int32_t transactionType;
        std::optional<std::int32_t> onlineResult;  // none: no gateway answer
        std::optional<std::uint8_t> cvmOutcome;
        const char* offlineAuths;
        const char* partialSupported;
        std::vector<std::int32_t> states;
        bool approved;
    } cases[] = {
        {"approved online, PIN", 0xE3, 1, 2, 0x02, "Y", "N", {41}, true},
        {"no CVM outcome asks for a signature", 0xE3, 1, 2, std::nullopt, "Y", "N", {54}, false},
        {"card approves offline", 0xE3, 1, std::nullopt, 0x01, "Y", "N", {45}, false},
        {"no offline approvals", 0xE3, 1, std::nullopt, 0x01, "N", "N", {47, 0}, false},
        {"gateway declined", 0xE3, 1, 1, 0x01, "Y", "N", {47, 0}, false},
        {"partial, operator confirms", 0xE3, 1, 3, 0x01, "Y", "Y", {75}, false},
        {"partial not supported", 0xE3, 1, 3, 0x01, "Y", "N", {43}, false},
        {"card asks to go online", 0xE4, 1, std::nullopt, 0x01, "Y", "N", {39}, false},
        {"card declines what the gateway approved", 0xE5, 1, 2, 0x01, "Y", "N", {43}, false},
        {"card declines a sale the gateway declined", 0xE5, 1, 1, 0x01, "Y", "N", {47, 0}, false},
        {"voice referral on a sale", 0xE5, 1, 4, 0x01, "Y", "N", {56}, false},
        {"voice referral on a refund", 0xE5, 2, 4, 0x01, "Y", "N", {47, 0}, false},
        {"refund the card declined completes", 0xE5, 2, 2, 0x01, "Y", "N", {41}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<vplatform::Error> error;
        ASSERT_TRUE(
            properties->setOfflineAuthsSupportedConfigurationError(std::string(c.offlineAuths), &error));
        ASSERT_TRUE(properties->setPartialApprovalsSupportedConfigurationError(
            std::string(c.partialSupported), &error));
        // One pad serves all the rows, so it is returned to idle before each start. The settings
        // are written before that, because begin hands them to the driver.
        pad->setStateForTesting(0);
        begin(c.transactionType);
        pad->setInterfaceType(1);
        if (c.onlineResult) {
            pad->setAuthResponse(flowAnswer(*c.onlineResult));
            // The answer alone is not enough: the check list must also say that the online step is
            // done, as it would be by the time the card answers the continue command.
            pad->updateTransactionCheckList([](TransactionCheckList& l) { l.onlineAuthCompleted = true; });
        }
        // A row with a gateway result plays the card's second answer, to the continue command in
        // state 40. A row without one plays its first, to the start command in state 49. So "card
        // asks to go online" starts in 49 and its trace is just 39.
        templateAnswer(c.onlineResult ? 40 : 49,
                       c.onlineResult ? CommandTypeContinueTransaction : CommandTypeStartTransaction, c.kind,
                       chipItems(c.cvmOutcome));
        EXPECT_EQ(pad->stateTrace(), c.states);
        if (c.states.back() != 0) {
            EXPECT_EQ(pad->transactionCheckList().transactionApproved, c.approved);
        }
    }
}

// The cardholder confirms the amount on the interfaces the configuration names, one bit each: chip,
// stripe, contactless chip and contactless magnetic stripe. A card that asks to go online is first
// shown the amount when its interface's bit is set, and goes straight online when only the others are.
TEST_F(OrvikFlowTest, EachCardInterfaceTakesTheAmountConfirmationItsBitAsksFor) {
    // The interface number picks the position in the mask. Interface 3 with "0,0,1,0" finds its
    // third entry set and stops at the amount confirmation; with "1,1,0,1" the third entry is
    // clear and the flow goes online, whatever the other three say.
    struct Case {
        const char* name;
        std::uint64_t interfaceType;
        const char* mask;
        std::vector<std::int32_t> states;
    } cases[] = {
        {"chip, its bit set", 1, "1,0,0,0", {OrvikStateAmountConfirmation}},
        {"chip, the other bits", 1, "0,1,1,1", {OrvikStateOnlineAuthorisation}},
        {"contactless chip, its bit set", 3, "0,0,1,0", {OrvikStateAmountConfirmation}},
        {"contactless chip, the other bits", 3, "1,1,0,1", {OrvikStateOnlineAuthorisation}},
        {"contactless magnetic stripe, its bit set", 4, "0,0,0,1", {OrvikStateAmountConfirmation}},
        {"contactless magnetic stripe, the other bits", 4, "1,1,1,0", {OrvikStateOnlineAuthorisation}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<vplatform::Error> error;
        ASSERT_TRUE(
            properties->setSaleAmountConfirmationRequiredConfigurationError(std::string(c.mask), &error));
        pad->setStateForTesting(0);
        begin(1);
        pad->setInterfaceType(c.interfaceType);
        // Interfaces 3 and 4 are the two contactless ones. State and command must both belong to
        // the dialogue being played, since a template that arrives out of place is dropped without
        // a step.
        const bool contactless = c.interfaceType >= 3;
        templateAnswer(contactless ? OrvikStateStartContactlessTransaction : OrvikStateEmvStart,
                       contactless ? CommandTypeStartContactlessTransaction : CommandTypeStartTransaction,
                       0xE4, chipItems(0x01));
        EXPECT_EQ(pad->stateTrace(), c.states);
    }
}

TEST_F(OrvikFlowTest, ACardWithoutTerminalCapabilitiesIsAbortedWith5062) {
    // The configuration stays in place but now answers nothing for 0x9f33, so the card's
    // capabilities cannot be settled when the template arrives.
    terminal->known = false;
    begin(1);
    pad->setInterfaceType(1);
    pad->setStateForTesting(49);
    pad->clearStateTrace();
    // Counted after the start and the state entry, so commands queued by either do not enter the
    // comparison. This is why the answer is built here by hand: templateAnswer leaves no point at
    // which to count between entering the state and answering.
    const std::size_t queued = pad->commandQueueCount();
    Bytes message = flowTlv(0xE4, chipItems(0x01));
    message.insert(message.end(), {0x90, 0x00});
    pad->setReadMessage(message, 1);
    pad->processResponseMessage(CommandTypeStartTransaction);
    // The abort is only queued at this point. The pad stays in its state, and the error is already
    // recorded.
    EXPECT_TRUE(pad->stateTrace().empty());
    EXPECT_EQ(errorCodes(), std::vector<long>{5062});
    EXPECT_EQ(pad->commandQueueCount(), queued + 1) << "the abort is queued";
}

TEST_F(OrvikFlowTest, ATemplateOutOfPlaceIsLoggedWithoutCardDataAndIgnored) {
    // The capture must exist before the template is processed, or the line it looks for would be
    // lost.
    vplatform::LogCapture log;
    begin(1);
    // The added item holds a clear card number, 47 61 73 00 00 01 19. Its first five bytes written
    // as hex are 4761730000, the text searched for below. Those are all decimal digits, so the
    // letter case of a hex dump cannot hide them.
    const Bytes items =
        flowJoin({chipItems(0x01), flowTlv(0xDFAE5A, {0x47, 0x61, 0x73, 0x00, 0x00, 0x01, 0x19})});
    // State 29 is not waiting for the answer to a start command, so even an approving template has
    // to be dropped: no state change and no tags stored.
    templateAnswer(29, CommandTypeStartTransaction, 0xE3, items);
    EXPECT_EQ(pad->state(), 29);
    EXPECT_TRUE(pad->stateTrace().empty());
    EXPECT_TRUE(pad->iccTags().empty()) << "nothing of the answer is kept";
    bool noted = false;
    for (const auto& line : log.lines()) {
        if (line.find("out of place") != std::string::npos) noted = true;
        EXPECT_EQ(line.find("4761730000"), std::string::npos) << line;
    }
    EXPECT_TRUE(noted);
}

TEST_F(OrvikFlowTest, SwipedCardDecisions) {
    std::optional<vplatform::Error> error;
    ASSERT_TRUE(properties->setOfflineSupportConfigurationError(std::string("2"), &error));
    // The second entry belongs to the stripe, in the same interface order as the confirmation
    // mask. With 5000 in minor units and no gateway answer, a sale of 1000 is approved offline
    // through 45, while one of 9000 ends through 47.
    ASSERT_TRUE(properties->setFloorLimitsConfigurationError(std::string("0,5000,0,0"), &error));
    const std::string track = "476173******0119=49122011000000000000";
    // The stripe data is keyed by the tags in lower-case hex, the same DFAE02, DFAE03 and DFAE22
    // that a real swipe event brings in the fall-forward test.
    const std::map<std::string, Bytes> swipe{
        {"dfae02", {0x01, 0x02}}, {"dfae03", {0x0A, 0x0B}}, {"dfae22", Bytes(track.begin(), track.end())}};
    struct Case {
        const char* name;
        std::int32_t transactionType;
        std::int32_t onlineResult;
        std::int64_t amount;
        std::vector<std::int32_t> states;
        bool approved;
        // 1 is a committed transaction, here the refund that needs no confirmation. 2 appears
        // where no answer came and no offline approval was allowed. The rest stay at 0, including
        // the sales still on their way to a confirmation.
        std::int32_t transactionState;
    } cases[] = {
        {"voice referral on a sale", 1, 4, 1000, {40, 56}, false, 0},
        {"refund approved online completes without confirmation", 2, 2, 1000, {40, 47, 0}, true, 1},
        {"sale approved online is confirmed", 1, 2, 1000, {40, 41}, true, 0},
        {"no answer, below the floor limit: approved offline", 1, 0, 1000, {40, 45}, true, 0},
        {"no answer, above the floor limit, nothing else allowed", 1, 0, 9000, {40, 47, 0}, false, 2},
        {"gateway declined", 1, 1, 1000, {40, 47, 0}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pad->setStateForTesting(0);
        begin(c.transactionType, c.amount);
        pad->setInterfaceType(2);
        pad->setTrack2Data(swipe);
        pad->setAuthResponse(flowAnswer(c.onlineResult));
        // Entering state 40 with the answer already in place runs the decision at once. Interface,
        // stripe data and answer must therefore be set before this line. The state entered is
        // traced too, which is why each expected list begins with 40.
        pad->setStateForTesting(40);
        EXPECT_EQ(pad->stateTrace(), c.states);
        EXPECT_EQ(pad->transactionCheckList().transactionApproved, c.approved);
        EXPECT_EQ(pad->transactionState(), c.transactionState);
    }
}

TEST_F(OrvikFlowTest, CreditOrDebitChoiceOfASwipedCard) {
    struct Case {
        const char* name;
        const char* accounts;  // credit, debit
        // The two values differ only in bit 0x02: 0x05 is binary 101 and 0x07 is 111. With the bit
        // set the pad can take an online PIN. Debit needs that PIN, so a debit-only setting
        // without it fails with 5119, while a setting that also allows credit falls back to credit
        // and goes online.
        std::uint64_t p2peStatus;
        std::vector<std::int32_t> states;
        std::vector<long> errors;
        bool onlinePin;
    } cases[] = {
        {"debit only, not PIN ready", "0,1", 0x05, {71, 48, 0}, {5119}, false},
        {"debit only, PIN ready", "0,1", 0x07, {71, 73, 74}, {}, true},
        {"both, PIN ready: the cardholder chooses", "1,1", 0x07, {71, 72}, {}, false},
        {"both, not PIN ready: credit", "1,1", 0x05, {71, 73, 39}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<vplatform::Error> error;
        ASSERT_TRUE(
            properties->setMagstripeAccountTypesSupportedConfigurationError(std::string(c.accounts), &error));
        pad->setStateForTesting(0);
        begin(1);
        pad->setInterfaceType(2);
        pad->setP2peStatus(c.p2peStatus);
        // Entering 71 runs the choice on through the following states until one has to wait, for
        // instance 72 for the cardholder's choice. Interface and pad status are read on the way
        // and so are set first.
        pad->setStateForTesting(71);
        EXPECT_EQ(pad->stateTrace(), c.states);
        EXPECT_EQ(errorCodes(), c.errors);
        EXPECT_EQ(pad->transactionCheckList().magstripeOnlinePinRequired, c.onlinePin);
    }
}

// A contactless card's items: its AID, expiry and the reader mode of a contactless EMV read.
Bytes contactlessItems(const Bytes& aid) {
    // DF30 with 00 01 is how the driver learns that this was a contactless chip read, interface 3;
    // the tests using these items never set the interface themselves. The template has four items,
    // the number later expected among the tags kept aside.
    return flowJoin({flowTlv(0x9F06, aid), flowTlv(0x5F24, {0x49, 0x12, 0x31}), flowTlv(0xDF30, {0x00, 0x01}),
                     flowTlv(0xDF28, {0x01})});
}

TEST_F(OrvikFlowTest, AContactlessDeclineFallsForwardToChipOrStripeOrIsAbandoned) {
    const Bytes mastercard{0xA0, 0x00, 0x00, 0x00, 0x04, 0x10, 0x10};
    // An event reaches the driver unasked, inside an E1 template and through
    // processUnsolicitedMessage. The trace is cleared first, so a case sees only the states its
    // own event caused.
    const auto event = [&](const Bytes& items) {
        pad->clearStateTrace();
        pad->setReadMessage(flowTlv(0xE1, items), 2);
        pad->processUnsolicitedMessage();
    };
    // After the separator come the expiry 4912 and the service code 101. A service code starting
    // with 1 marks a card without a chip, which is why this swipe can carry on as a stripe
    // transaction.
    const std::string noChipTrack = "541333******0011=49121011000000000000";
    const Bytes swipe = flowJoin({flowTlv(0x48, {0x00, 0x05}), flowTlv(0xDFAE02, {0x01, 0x02}),
                                  flowTlv(0xDFAE03, {0x0A, 0x0B}),
                                  flowTlv(0xDFAE22, Bytes(noChipTrack.begin(), noChipTrack.end()))});
    // A declined contactless MasterCard is asked for again by chip or stripe, its tags kept aside.
    const auto declineContactless = [&](const Bytes& aid) {
        pad->setStateForTesting(0);
        begin(1);
        // The last record is removed after the start and before the decline. A record found later
        // must then come from this case, also when the decline completes at once and writes it
        // inside the next call.
        properties->setLastCompletedTransactionDetails(nullptr);
        templateAnswer(51, CommandTypeStartContactlessTransaction, 0xE5, contactlessItems(aid));
    };

    struct Case {
        const char* name;
        std::function<void()> next;  // what happens at the prompt
        std::vector<std::int32_t> states;
        std::vector<long> errors;
        std::uint64_t interfaceType;
        // True where the transaction ends as the contactless decline and leaves a record. False
        // where another card took over: that transaction is still running, so no record exists
        // yet.
        bool declineTagsRestored;
    } cases[] = {
        {"X at the pad: the contactless decline stands",
         [&] { event(flowTlv(0xDFA205, {0x1B})); },
         {47, 0},
         {},
         3,
         true},
        {"the merchant terminates: the abort's answer ends it as the decline",
         [&] {
             // The terminate moves the pad nowhere by itself. It leaves a single command queued,
             // the abort, and the states 47 and 0 follow only when the bare 90 00 answer to it is
             // processed. Error 5120 is what tells this end from the cardholder's X.
             pad->clearStateTrace();
             pad->performAction(Action(ActionTypeMerchantTerminate));
             EXPECT_EQ(pad->commandQueueCount(), 1u) << "only the abort is left to send";
             pad->setReadMessage({0x90, 0x00}, 1);
             pad->processResponseMessage(CommandTypeAbort);
         },
         {47, 0},
         {5120},
         3,
         true},
        {"the card is inserted: the chip dialogue starts",
         [&] {
             event(flowTlv(0x48, {0x03, 0x00}));
         },
         {34, 49},
         {},
         1,
         false},
        {"a card without a chip is swiped: the stripe dialogue starts",
         [&] { event(swipe); },
         {35, 39},
         {},
         2,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        declineContactless(mastercard);
        // 53 is the prompt for another card. The steps below make sense only from there, so a
        // different state ends the test instead of producing a string of misleading failures.
        ASSERT_EQ(pad->stateTrace(), std::vector<std::int32_t>{53});
        EXPECT_EQ(pad->interfaceType(), 3u);
        EXPECT_TRUE(pad->iccTags().empty());
        // The declined card's four items have moved here and the working list is empty. The next
        // card's tags cannot mix with them, and they are still at hand if the decline has to be
        // recorded after all.
        ASSERT_EQ(pad->fallForwardIccTags().size(), 4u);
        EXPECT_TRUE(pad->transactionCheckList().sendAbortCommandWhenTerminating)
            << "a terminate must stop the pad's prompt";
        c.next();
        EXPECT_EQ(pad->stateTrace(), c.states);
        EXPECT_EQ(errorCodes(), c.errors);
        EXPECT_EQ(pad->interfaceType(), c.interfaceType);
        EXPECT_FALSE(pad->transactionCheckList().transactionApproved);
        const auto record = properties->lastCompletedTransactionDetails();
        ASSERT_EQ(record != nullptr, c.declineTagsRestored);
        if (record) {
            // The record is the contactless decline's, made from the tags kept aside.
            EXPECT_EQ(record->result(), 2);
            EXPECT_EQ(record->state(), 0) << "nothing was committed";
            EXPECT_EQ(record->applicationIdentifier(), "A0000000041010");
        }
    }

    // A Visa card may not fall forward: the decline completes at once.
    declineContactless({0xA0, 0x00, 0x00, 0x00, 0x03, 0x10, 0x10});
    // With this identifier the prompt state 53 does not appear in the trace, and nothing is put
    // aside because no second card is awaited.
    EXPECT_EQ(pad->stateTrace(), (std::vector<std::int32_t>{47, 0}));
    EXPECT_TRUE(pad->fallForwardIccTags().empty());
}

TEST_F(OrvikFlowTest, TheGratuityOfferedOnThePad) {
    // The switch lives in the shared local properties, not in the pad's configuration, and has to
    // be on before the start, where the driver decides whether to make the offer.
    TilloraLocalProperties::sharedInstance().setTippingEnabled(1);
    // The entry comes back as plain text in DFA208, just as the cardholder typed it, and is read
    // in major units: "2.50" becomes 250 and "3" becomes 300.
    const auto keyed = [](const std::string& text) {
        Bytes message = flowTlv(0xE1, flowTlv(0xDFA208, Bytes(text.begin(), text.end())));
        message.insert(message.end(), {0x90, 0x00});
        return message;
    };
    struct Case {
        const char* name;
        // The limit applies to amount plus gratuity. The sale of 1000 with 250 added makes 1250,
        // so "12.50" still admits it, while "12.49" is one minor unit short and ends in 48 with
        // error 5008.
        const char* maximum;  // major units; empty: none
        bool declined;        // X at the offer
        // Empty when the offer is refused, since no entry is then asked for. The answer 9F 01 is a
        // failed command: the sale goes on with a gratuity of 0 and records no error.
        std::optional<Bytes> answer;
        std::int64_t gratuity;
        std::vector<std::int32_t> states;  // from the offer on
        std::vector<long> errors;
    } cases[] = {
        {"keyed", "", false, keyed("2.50"), 250, {69, 70, 29}, {}},
        {"keyed without decimals", "", false, keyed("3"), 300, {69, 70, 29}, {}},
        {"within the maximum", "12.50", false, keyed("2.50"), 250, {69, 70, 29}, {}},
        {"above the maximum", "12.49", false, keyed("2.50"), 250, {69, 70, 48}, {5008}},
        {"the pad fails the entry", "", false, Bytes{0x9F, 0x01}, 0, {69, 70, 29}, {}},
        {"X at the offer", "", true, std::nullopt, 0, {70, 29}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<vplatform::Error> error;
        ASSERT_TRUE(properties->setMaximumAmountConfigurationError(std::string(c.maximum), &error));
        pad->setStateForTesting(0);
        pad->clearStateTrace();
        // The start is written out instead of using begin, which would clear the trace and hide
        // the 29 and 36 checked next.
        pad->processTransactionReferenceTransactionTypeAmountTypeProperties(1000, std::string("REF-1"), 1, 0,
                                                                            properties);
        pad->performAction(Action(ActionTypeStartTransaction));
        // The amount is confirmed before the offer; the start comes back once the offer is done.
        EXPECT_EQ(pad->stateTrace(), (std::vector<std::int32_t>{29, 36}));
        pad->clearStateTrace();
        // Keys arrive as unsolicited events carrying one code: 0D accepts and 1B is the X key. The
        // first accept confirms the amount and brings the offer; the second key answers the offer.
        const auto key = [&](std::uint8_t code) {
            pad->setReadMessage(flowTlv(0xE1, flowTlv(0xDFA205, {code})), 2);
            pad->processUnsolicitedMessage();
        };
        key(0x0D);
        EXPECT_EQ(pad->stateTrace(), (std::vector<std::int32_t>{37, 68}));
        pad->clearStateTrace();
        key(c.declined ? 0x1B : 0x0D);
        if (c.answer) {
            pad->setReadMessage(*c.answer, 1);
            pad->processResponseMessage(CommandTypeGetNumeric);
        }
        const auto trace = pad->stateTrace();
        // The flow can run on past the last state listed, so only the beginning of the trace is
        // compared. The length is checked first because the iterator arithmetic below would
        // otherwise pass the end of a shorter trace.
        ASSERT_GE(trace.size(), c.states.size());
        EXPECT_EQ(std::vector<std::int32_t>(trace.begin(),
                                            trace.begin() + static_cast<std::ptrdiff_t>(c.states.size())),
                  c.states);
        EXPECT_EQ(pad->gratuity(), c.gratuity);
        EXPECT_EQ(errorCodes(), c.errors);
        // The flag is set also when the cardholder refuses or the entry fails. The flow returns to
        // 29, and without the flag that second pass would make the offer again.
        EXPECT_TRUE(pad->transactionCheckList().gratuityPrompted) << "offered once";
    }
}

TEST_F(OrvikFlowTest, TheAmountToConfirmTakesTheSymbolAsTextNeverAsAFormat) {
    struct Case {
        std::string symbol;
        std::uint64_t exponent;
        std::int64_t total;
        // Where the pound sign is followed by digits, the text is split into two literals. A hex
        // escape takes all the hex digits after it, so the 12 of 12.34 would otherwise become part
        // of the escape.
        std::string shown;
    } cases[] = {
        {"\xC2\xA3", 2, 1234,
         "\xC2\xA3"
         "12.34"},
        {"%s%n%@", 2, 5, "%s%n%@0.05"},  // a symbol with conversions stays as it came
        {"%", 0, 1234, "%1234"},
        {"", 3, 1234, "1.234"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.symbol);
        // Only the symbol and the exponent vary. The exponent places the decimal point: 1234 gives
        // 12.34 with 2, 1.234 with 3 and no point at all with 0. Small totals are padded with
        // zeros, so 5 with exponent 2 reads 0.05.
        const CurrencyImpl currency("826", "GBP", c.exponent, c.symbol);
        EXPECT_EQ(OrvikPinPad::amountConfirmationText(c.total, &currency),
                  "Please confirm amount\n" + c.shown + "\n\nPress X to cancel");
    }
    // The confirmation state shows amount plus gratuity in the transaction's currency.
    begin(1, 2550);
    pad->setInterfaceType(1);
    // The pad must wait here for the cardholder's key, so the trace holds this one state and
    // nothing after it.
    pad->setStateForTesting(36);
    EXPECT_EQ(pad->stateTrace(), std::vector<std::int32_t>{36});
}

TEST_F(OrvikFlowTest, TheClosingDisplay) {
    const CurrencyImpl pounds("826", "GBP", 2, "\xC2\xA3");
    OrvikPinPad::CompletionDisplay approved;
    approved.approved = true;
    approved.cardInserted = true;
    // The line a balance would take is left empty rather than dropped. The request to remove the
    // card therefore stays on the fourth line with or without a balance.
    EXPECT_EQ(OrvikPinPad::completionText(approved), "Transaction Approved\n\n\nPlease Remove Card");
    approved.balance = "12.00";
    // The balance takes its symbol from the configuration's currency, whereas the partially
    // approved amount further down takes it from the transaction's. Each case sets only the one it
    // needs.
    approved.configurationCurrency = &pounds;
    EXPECT_EQ(OrvikPinPad::completionText(approved),
              "Transaction Approved\nBalance: \xC2\xA3"
              "12.00\n\nPlease Remove Card");
    OrvikPinPad::CompletionDisplay partial;
    partial.approved = true;
    partial.partial = true;
    partial.approvedAmount = "5.00";
    partial.transactionCurrency = &pounds;
    partial.cardInserted = true;
    EXPECT_EQ(OrvikPinPad::completionText(partial),
              "Partial Approval\n\xC2\xA3"
              "5.00\n\nPlease Remove Card");
    // A decline leaves out the request to remove the card even though one is inserted. With no
    // configuration currency the balance is shown without a symbol.
    OrvikPinPad::CompletionDisplay declined;
    declined.balance = "3.00";
    declined.cardInserted = true;
    EXPECT_EQ(OrvikPinPad::completionText(declined), "Transaction Declined\nBalance: 3.00");
    // Termination overrides the rest: the balance is still set on this object but no longer
    // appears.
    declined.terminated = true;
    EXPECT_EQ(OrvikPinPad::completionText(declined), "Transaction\nTerminated");
}

// Without the library object there are no location updates to ask for: the driver says so and the
// transaction goes on.
TEST_F(OrvikFlowTest, ASaleWithoutLocationUpdatesSaysSoAndGoesOn) {
    vplatform::LogCapture log;
    begin(1);
    EXPECT_TRUE(log.contains("location updates not started")) << log.joined();
    EXPECT_EQ(pad->state(), OrvikStateStart) << "the sale started all the same";
}

TEST_F(OrvikFlowTest, CvmResultsMarkThePinVerified) {
    struct Case {
        // Three bytes in hex: method, condition and result. The method is the low six bits of the
        // first byte, so 42 is method 02, the online PIN, and 41 is method 01, a PIN checked by
        // the card. The card cannot know the outcome of an online PIN, so that method also needs a
        // full or partial approval from the gateway.
        const char* cvm;
        bool contactless;
        std::int32_t onlineResult;
        bool verified;
    } cases[] = {
        {"420302", false, 2, true},                                // PIN online, gateway approved
        {"420302", false, 3, true},                                // partially approved
        {"420302", false, 1, false},                               // declined
        {"420302", true, 2, true},   {"1E0300", false, 2, false},  // signature
        {"410302", false, 0, true},   // PIN by the card; the high bits are ignored
        {"410302", true, 0, false},   // contactless counts only the online PIN
        {"430301", false, 0, false},  // PIN and signature, failed
        {"430300", false, 0, true},   // PIN and signature, unknown
        {"4203", false, 2, false},    // not three bytes
        {"42030G", false, 2, false},  // not hex
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.cvm) + (c.contactless ? " contactless" : " contact") + " " +
                     std::to_string(c.onlineResult));
        EXPECT_EQ(OrvikPinPad::cvmResultsShowPinVerified(c.cvm, c.contactless, c.onlineResult), c.verified);
    }
}

TEST_F(OrvikFlowTest, TheRecordOfAChipSale) {
    begin(1);
    pad->setInterfaceType(1);
    pad->setAuthResponse(flowAnswer(2));
    pad->updateTransactionCheckList([](TransactionCheckList& c) { c.transactionApproved = true; });
    // The tags mix what the record keeps with what it must not. The cardholder name, the track
    // data and FF0D are left out of its tag list, and the masked card number is reduced to its
    // last four digits, 0119, under 0x5a.
    pad->setIccTags({flowTag("0x9f06", "a0000000031010"), flowTag("0xdfae5a", "476173FFFFFF0119FF"),
                     flowTag("0x9f34", "420302"), flowTag("0x9f11", "01"),
                     flowTag("0x9f12", "5649534120435245444954"), flowTag("0x50", "5649534120"),
                     flowTag("0x5f20", "4A4F484E"), flowTag("0xdfae57", "476173FFFFFF0119D4912"),
                     flowTag("0xff0d", "FC50ACA000"), flowTag("0x9f02", "000000001000")});
    const auto record = pad->createTransactionDetails();
    ASSERT_TRUE(record);
    // Follows from 9F34 being 420302 on a contact card together with gateway result 2, the first
    // row of the verification table above.
    EXPECT_TRUE(record->pinVerified());
    EXPECT_EQ(record->result(), 0);
    // The record counts types from 0, so the driver's sale, type 1, is stored as 0 and its refund,
    // type 2, as 1.
    EXPECT_EQ(record->transactionType(), 0);
    EXPECT_EQ(record->processType(), 0);
    // The name is tag 9F12 turned from hex into text: 56495341 is VISA, 20 a space and
    // 435245444954 CREDIT. The identifier is put into upper case here, while the same value in the
    // tag list keeps its lower case.
    EXPECT_EQ(record->applicationPreferredName(), "VISA CREDIT");
    EXPECT_EQ(record->applicationIdentifier(), "A0000000031010");
    EXPECT_EQ(record->terminalActionCodeDefault(), "FC50ACA000");
    std::vector<std::string> kept;
    for (const auto& tag : record->iccTags())
        kept.push_back(tag->tag().value_or("") + "=" + tag->value().value_or(""));
    // Besides the selection, this pins the order: kept tags stay in the sequence they came in,
    // with the shortened card number in the place of the original.
    EXPECT_EQ(kept, (std::vector<std::string>{"0x9f06=a0000000031010", "0x5a=0119", "0x9f34=420302",
                                              "0x9f11=01", "0x9f12=5649534120435245444954", "0x50=5649534120",
                                              "0x9f02=000000001000"}));

    // Declined whatever the gateway said; a refund is transaction type 1.
    pad->setStateForTesting(0);
    begin(2);
    pad->setInterfaceType(1);
    pad->setAuthResponse(flowAnswer(2));
    // The gateway result is 2 again, but the new start has reset the check list and nothing has
    // marked this transaction approved, so it is recorded as declined.
    EXPECT_EQ(pad->createTransactionDetails()->result(), 2);
    EXPECT_EQ(pad->createTransactionDetails()->transactionType(), 1);
}

TEST_F(OrvikFlowTest, HonourWithIdentificationOnlyForAChipSale) {
    auto answer = flowAnswer(2);
    // Tag 8A holds the response code as text in hex: 3038 is "08", honour with identification. The
    // online result is an approval in all rows, so only type and interface decide whether the
    // check is asked for.
    answer->setIccTags({flowTag("0x8A", "3038")});
    struct Case {
        std::int32_t transactionType;
        std::uint64_t interfaceType;
        bool required;
    } cases[] = {{1, 1, true}, {2, 1, false}, {1, 3, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.transactionType) + "/" + std::to_string(c.interfaceType));
        pad->setStateForTesting(0);
        begin(c.transactionType);
        pad->setInterfaceType(c.interfaceType);
        pad->setAuthResponse(answer);
        pad->recordHonourWithID();
        EXPECT_EQ(pad->transactionCheckList().idVerificationRequired, c.required);
    }
}

TEST_F(OrvikFlowTest, HostCallsOutsideTheirPlace) {
    std::optional<vplatform::Error> error;
    // No question open: NO, the error untouched.
    EXPECT_FALSE(pad->idVerifiedOperatorPinError(true, std::nullopt, &error));
    EXPECT_FALSE(error);
    EXPECT_FALSE(pad->setSignature(nullptr));
    // Idle: nothing to terminate.
    EXPECT_FALSE(pad->terminateTransaction(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 19000);
    // Display checks.
    error.reset();
    // Five lines are one too many: four are accepted further down. Missing text has a code of its
    // own, 19003, separate from the layout error 19002.
    EXPECT_FALSE(pad->displayTextForTimeError(std::string("1\n2\n3\n4\n5"), std::nullopt, &error));
    EXPECT_EQ(error->code, 19002);
    error.reset();
    EXPECT_FALSE(pad->displayTextForTimeError(std::nullopt, std::nullopt, &error));
    EXPECT_EQ(error->code, 19003);
    // 81 letters and three line breaks make 84 characters on four lines, which is still accepted.
    // The breaks go in after the tenth letter, so the lines are 10, 0, 0 and 71 long.
    EXPECT_TRUE(
        pad->displayTextForTimeError(std::string(84 - 3, 'x').insert(10, "\n\n\n"), std::nullopt, &error));
    // Busy: the display and a second start are refused.
    begin(1);
    pad->setStateForTesting(29);
    error.reset();
    EXPECT_FALSE(pad->clearText(&error));
    EXPECT_EQ(error->code, 19000);
    // A terminate while the merchant may still end the transaction is taken once.
    error.reset();
    // Accepting the request sets the terminating flag, and while it is set a repeated request is
    // turned down.
    EXPECT_TRUE(pad->terminateTransaction(&error));
    EXPECT_TRUE(pad->transactionCheckList().terminatingTransaction);
    EXPECT_FALSE(pad->terminateTransaction(&error));
}

TEST_F(OrvikFlowTest, AnAnswerAfterATerminateChangesNothing) {
    begin(1);
    pad->setInterfaceType(1);
    pad->setIccTags({flowTag("0x9f06", "a0000000041010")});
    pad->setStateForTesting(OrvikStateIdVerification);  // the question's own state asks it
    // Asking the question blocks until it is answered, so it runs on a thread of its own in the
    // write thread's role, while the test's thread plays the host.
    std::thread asker([&] { pad->performAction(Action(ActionTypeIdVerificationCallback)); });
    vplatform::testing::realTimeWaitUntil([&] { return pad->waitingOnCallback(); });
    // The wait can also end by running out of time, so the condition is checked again before
    // anything relies on an open question.
    ASSERT_TRUE(pad->waitingOnCallback());
    std::optional<vplatform::Error> error;
    ASSERT_TRUE(pad->terminateTransaction(&error));
    // The terminate is what releases the asking thread. The join makes sure that thread has
    // finished with the check list before it is read.
    asker.join();
    EXPECT_FALSE(pad->transactionCheckList().idVerified) << "the open question counts as NO";
    EXPECT_FALSE(pad->idVerifiedOperatorPinError(true, std::nullopt, &error)) << "the question is closed";
    EXPECT_FALSE(pad->transactionCheckList().idVerified);
}

TEST_F(OrvikFlowTest, AWrongOperatorPinHoldsTheAnswerThreeSecondsAndKeepsTheQuestionOpen) {
    std::optional<vplatform::Error> error;
    ASSERT_TRUE(properties->setOperatorPinConfigurationError(std::string("1234"), &error));
    // With this setting a single wrong PIN leaves a retry. The refusal then goes only to the
    // caller as 5106 and does not join the transaction's errors.
    ASSERT_TRUE(
        properties->setOperatorPinRequiredForVerificationConfigurationError(std::string("Y,3"), &error));
    begin(1);
    pad->setInterfaceType(1);
    pad->setIccTags({flowTag("0x9f06", "a0000000041010")});
    pad->setAuthResponse(flowAnswer(2));
    pad->setStateForTesting(OrvikStateIdVerification);  // the question's own state asks it
    std::thread asker([&] { pad->performAction(Action(ActionTypeIdVerificationCallback)); });
    // One real-time limit covers both waits in this test: the second gets what the first left of
    // the ten seconds.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    vplatform::testing::realTimeWaitUntil([&] { return pad->waitingOnCallback(); },
                                          limit - std::chrono::steady_clock::now());
    ASSERT_TRUE(pad->waitingOnCallback());

    // From here on time moves only when the test advances it, so the three-second delay can be
    // measured exactly and costs no real waiting.
    auto clock = std::make_shared<vplatform::VirtualClock>();
    vplatform::ClockScope scope(clock);
    std::optional<vplatform::Error> answerError;
    // The call blocks on the virtual clock, which this thread has to advance, so it needs a thread
    // of its own.
    auto wrong = std::async(std::launch::async, [&] {
        return pad->idVerifiedOperatorPinError(true, std::string("9999"), &answerError);
    });
    // The answer waits on the clock: exactly three seconds.
    vplatform::testing::realTimeWaitUntil([&] { return clock->nextDeadline().has_value(); },
                                          limit - std::chrono::steady_clock::now());
    // The deadline must be registered before the clock moves. If the clock were advanced first,
    // the three seconds would count from the later time and the steps below would not reach the
    // end.
    ASSERT_TRUE(clock->nextDeadline());
    EXPECT_EQ(*clock->nextDeadline() - clock->now(), std::chrono::seconds(3));
    clock->advance(std::chrono::milliseconds(2999));
    EXPECT_EQ(wrong.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    clock->advance(std::chrono::milliseconds(1));
    // The virtual wait is over, but the other thread still needs real time to wake and return, so
    // this allows up to ten seconds.
    ASSERT_EQ(wrong.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_FALSE(wrong.get());
    ASSERT_TRUE(answerError);
    EXPECT_EQ(answerError->code, 5106);
    EXPECT_TRUE(pad->waitingOnCallback()) << "the question stays open for another try";
    EXPECT_TRUE(pad->transactionErrors().empty()) << "a retry left is not the transaction's error";

    // The right PIN answers at once and the sale goes on to its confirmation.
    pad->clearStateTrace();
    EXPECT_TRUE(pad->idVerifiedOperatorPinError(true, std::string("1234"), &error));
    // The asking thread carries the flow on after the answer, so the trace is complete only once
    // it has been joined.
    asker.join();
    EXPECT_TRUE(pad->transactionCheckList().idVerified);
    EXPECT_EQ(pad->stateTrace(), (std::vector<std::int32_t>{61, 41}));
}

// Put into the gateway's answer and expected again as the link in the stored confirmation, which
// ties that record to the authorisation it confirms.
constexpr const char* kFlowReference = "6b1b7b8e-0d7a-4c1e-9a57-3e2f4a5b6c7d";

TEST_F(OrvikFlowTest, NotificationsTheGatewayCannotTakeAreStoredForLater) {
    std::optional<vplatform::Error> error;
    // Offline processing must be on for the records to be stored. It is set on the properties the
    // pad uses, while the limits below go through configure to reach the saved settings.
    ASSERT_TRUE(properties->setOfflineSupportConfigurationError(std::string("2"), &error));
    // Room for ten stored transactions (the store's limits are read from the saved settings).
    configure([](TilloraPropertiesImpl& p) {
        std::optional<vplatform::Error> limitError;
        EXPECT_TRUE(
            p.setOfflineTransactionVolumeLimitsConfigurationError(std::string("10,100000"), &limitError));
    });
    // The gateway is out of reach: the confirmation fails without an answer.
    const auto refusing = vplatform::testing::HeldPort::beside(gateway_.https().port());
    // From here a confirmation gets no reply at all, as opposed to a decline, and that is the case
    // in which it is stored.
    gateway_.stop();
    // The records are read anew from the database on each call. A failed read counts as no
    // records, so it shows up as a wrong count in the checks below.
    const auto stored = [] {
        std::optional<vplatform::Error> readError;
        return SQLiteHelper::init()
            .getPendingTransactionRecordsWithScopeError(TLROfflineTransactionScopePublic, &readError)
            .value_or(SQLiteHelper::TransactionRecords{});
    };
    // Sets up an approved card transaction just before its notification. The expiry in 2049
    // matters, since an out-of-date card is not stored, and the reference in the answer is what
    // the stored confirmation links to.
    const auto chipCard = [&](std::int32_t type) {
        pad->setStateForTesting(0);
        begin(type);
        pad->setInterfaceType(1);
        pad->setIccTags({flowTag("0x9f06", "a0000000041010"), flowTag("0x5f24", "491231")});
        auto answer = flowAnswer(2);
        answer->setVureDuduReference(std::string(kFlowReference));
        pad->setAuthResponse(answer);
        pad->updateTransactionCheckList([](TransactionCheckList& c) { c.transactionApproved = true; });
    };

    chipCard(1);
    performIn(OrvikStateOnlineConfirmation, ActionTypeOnlineConfirmation);
    auto records = stored();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type(), TLROfflineRequestTypeSaleConf);
    // 0 for a confirmation of an online approval; the offline approval stored below carries 1.
    EXPECT_EQ(records[0].authType(), 0);
    EXPECT_EQ(records[0].linkedVureDuduRef(), kFlowReference);
    EXPECT_EQ(records[0].amount(), "1000");
    EXPECT_TRUE(pad->transactionCheckList().offlineRequestStored);
    EXPECT_EQ(pad->transactionState(), 1) << "a stored confirmation commits";
    // An unreachable gateway is no error of the transaction once the confirmation has been stored
    // for later.
    EXPECT_TRUE(pad->transactionErrors().empty());

    // An offline notification is never sent while offline processing is on: it is stored.
    chipCard(1);
    performIn(OrvikStateOfflineNotification, ActionTypeOfflineNotification);
    records = stored();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[1].type(), TLROfflineRequestTypeSale);
    EXPECT_EQ(records[1].authType(), 1);
    EXPECT_TRUE(pad->offlineAuthCode()) << "an offline approval makes its own code";

    // While terminating, the offline notification is neither sent nor stored.
    chipCard(1);
    // Set after chipCard, because the start inside it resets the check list and would clear the
    // flag.
    pad->updateTransactionCheckList([](TransactionCheckList& c) { c.terminatingTransaction = true; });
    performIn(OrvikStateOfflineNotification, ActionTypeOfflineNotification);
    EXPECT_EQ(stored().size(), 2u);
    // The approval is taken back, so a transaction stopped at this point does not end as approved
    // with neither a message nor a record behind it.
    EXPECT_FALSE(pad->transactionCheckList().transactionApproved);

    // A card out of date is not stored.
    chipCard(2);
    // Replaces the tags chipCard set, moving the expiry from 491231 to 200131, 31 January 2020.
    // The count must then stay at two.
    pad->setIccTags({flowTag("0x9f06", "a0000000041010"), flowTag("0x5f24", "200131")});
    performIn(OrvikStateOnlineConfirmation, ActionTypeOnlineConfirmation);
    EXPECT_EQ(stored().size(), 2u);
    EXPECT_FALSE(pad->transactionCheckList().offlineRequestStored);
}

TEST_F(OrvikFlowTest, CardDataPreparedForTheGateway) {
    // Contactless reader mode from DF30.
    struct Mode {
        // The value must be two bytes long: "01" is too short and gives 0, no known interface, as
        // does a missing tag. 0001 is the contactless chip and 0000 the contactless magnetic
        // stripe. A character that is not hex, as in "0G01", does not by itself rule the value
        // out.
        const char* value;
        std::uint64_t type;
    } modes[] = {{"0001", 3}, {"0000", 4}, {"01", 0}, {"0G01", 3}};
    for (const auto& m : modes) {
        SCOPED_TRACE(m.value);
        EXPECT_EQ(OrvikPinPad::getContactlessInterfaceType({flowTag("0xdf30", m.value)}), m.type);
    }
    EXPECT_EQ(OrvikPinPad::getContactlessInterfaceType({flowTag("0x9f06", "a0")}), 0u);

    // The configured capabilities replace the pad's, which are kept once as the dynamic ones.
    const auto rewritten = OrvikPinPad::setTerminalCapabilitiesTilloraProperties(
        {flowTag("0x9f06", "a0000000041010"), flowTag("0x9F33", "604020")}, properties);
    // The pad's tag is found although it is written 0x9F33 in upper case. It keeps its place with
    // the configured value, and the pad's own 604020 moves to the end under the new name.
    ASSERT_EQ(rewritten.size(), 3u);
    EXPECT_EQ(rewritten[1]->value(), "E0F8C8");
    EXPECT_EQ(rewritten[2]->tag(), "DynamicTerminalCapabilities");
    EXPECT_EQ(rewritten[2]->value(), "604020");
    // The first result is fed back in. By now 0x9F33 holds the configured value, and keeping that
    // as the dynamic one would lose what the pad itself reported.
    const auto again = OrvikPinPad::setTerminalCapabilitiesTilloraProperties(rewritten, properties);
    EXPECT_EQ(again.size(), 3u) << "the dynamic capabilities are not added twice";
    const auto added = OrvikPinPad::setTerminalCapabilitiesTilloraProperties(
        {flowTag("0x9f06", "a0000000041010")}, properties);
    // With no value from the pad there is nothing to keep, so the list grows only by the
    // configured capabilities.
    ASSERT_EQ(added.size(), 2u);
    EXPECT_EQ(added[1]->tag(), "0x9f33");

    // Key-injection outcomes name the two DUKPT key files.
    IpsekKeyPackage package;
    package.guids = {{"dukpt-sred-1.tr31", "g1"}, {"dukpt-pin-1.tr31", "g2"}, {"dukpt-sred-2.bin", "g3"}};
    pad->setKeyPackage(package);
    // Two of the three files come back, both marked true. The .bin file in the package is not
    // reported, and the map orders the names whatever their order in the package.
    EXPECT_EQ(pad->getP2peOutcomes(),
              (std::map<std::string, bool>{{"dukpt-pin-1.tr31", true}, {"dukpt-sred-1.tr31", true}}));
}

}  // namespace
}  // namespace vendamo::testing
