/*
 * Exercises the PIN pad base behaviour in two ways: through the running library, with a recording
 * host and an emulated pad, and directly on a pad object whose fields the test sets. The library
 * tests follow one path: configure, connect a pad, start a sale or a start-up, then poll until the
 * host's journal holds the expected entry, because the work finishes on other threads. The fixture
 * starts the library before a test body runs, so the tests about start-up dispose of it and start
 * it again once their configuration is in place. Tests about timing put a virtual clock in force
 * for the steps they measure.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "platform/runtime/clock.h"
#include "platform/runtime/global_queue.h"
#include "tillora/codec/cex_icc_tag.h"
#include "tillora/common/tillora_status.h"
#include "tillora/config/store_services.h"
#include "tillora/config/tillora_exception.h"
#include "tillora/config/tillora_local_properties.h"
#include "tillora/engine/tests/engine_test_support.h"
#include "tillora/settings/tillora_properties_impl.h"

namespace vendamo::testing {
namespace {

// A whitelist document "make/model=serial,serial".
class WhitelistOnly : public P2PEConfiguration {
  public:
    explicit WhitelistOnly(const std::string& text) : text_(text) {}
    // An unlisted model gives nullopt, while a listed one gives a list. The key must open the
    // text, so one document describes a single model. With "Test/T1=SN-OK,SN-2" and the pair Test,
    // T1, the key "Test/T1=" is cut off and "SN-OK,SN-2" is split into two serials.
    std::optional<Texts> getDeviceWhitelistModel(std::string_view device,
                                                 std::string_view model) const override {
        const auto key = std::string(device) + "/" + std::string(model) + "=";
        if (!text_.starts_with(key)) return std::nullopt;
        Texts serials;
        std::string rest = text_.substr(key.size());
        // The bound is inclusive so that text ending in a comma still yields its last, empty
        // piece: for "A," the second pass starts at 2, equal to the size, and adds "". Empty text
        // after the key likewise gives one empty serial, not an empty list.
        for (std::size_t at = 0; at <= rest.size();) {
            const auto comma = rest.find(',', at);
            serials.push_back(rest.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
            if (comma == std::string::npos) break;
            at = comma + 1;
        }
        return serials;
    }
    // This lookup and those below answer nullopt whatever they are asked, so the serial whitelist
    // is the one part of the configuration that carries data in these tests.
    std::optional<Texts> getSupportedFirmwareForDeviceModel(std::string_view,
                                                            std::string_view) const override {
        return std::nullopt;
    }
    std::optional<Texts> getSupportedPaymentApplicationsForDeviceModel(std::string_view,
                                                                       std::string_view) const override {
        return std::nullopt;
    }
    OptionalText getPreferredFirmwareForDeviceModel(std::string_view, std::string_view) const override {
        return std::nullopt;
    }
    OptionalText getPreferredPaymentApplicationForDeviceModel(std::string_view,
                                                              std::string_view) const override {
        return std::nullopt;
    }
    OptionalText getPreferredVersionForFilenameModelFilename(std::string_view, std::string_view,
                                                             std::string_view) const override {
        return std::nullopt;
    }
    std::optional<Files> getConfigurationFilesForDeviceModelHashTypeFilename(
        std::string_view, std::string_view, std::string_view, std::string_view) const override {
        return std::nullopt;
    }
    std::optional<Texts> getConfigurationFilenamesToCheckForDeviceModelHashTypeDeviceFiles(
        std::string_view, std::string_view, std::string_view, const Files&) const override {
        return std::nullopt;
    }

  private:
    std::string text_;
};

class PinPadBaseTest : public EngineTest {
  protected:
    // The delegate is set on the library object, so the library has to be started first, and the
    // base set-up has to come before both.
    void SetUp() override {
        EngineTest::SetUp();
        startLibrary();
        tillora()->setDelegate(host_);
    }

    // The operator PIN is required for verification (the default) and is "1234".
    void requireOperatorPin() {
        configure([](TilloraPropertiesImpl& p) {
            std::optional<vplatform::Error> error;
            EXPECT_TRUE(p.setOperatorPinConfigurationError(std::string("1234"), &error));
        });
    }

    // P2PE on, the configuration naming the models and serial numbers allowed; `more` changes the
    // configuration further in the same step.
    void allowP2peSerials(const std::string& whitelist,
                          const std::function<void(TilloraPropertiesImpl&)>& more = {}) {
        // The current hooks are copied and one is replaced, which leaves the other hooks as the
        // base fixture set them. The builder is installed before the whitelist text is stored, so
        // that text is read by WhitelistOnly.
        auto hooks = StoreServices::hooks();
        hooks.buildP2PEConfiguration = [](const std::string& text) {
            return std::make_shared<WhitelistOnly>(text);
        };
        StoreServices::setHooks(hooks);
        configure([&](TilloraPropertiesImpl& p) {
            std::optional<vplatform::Error> error;
            EXPECT_TRUE(p.setPciP2PESupportedConfigurationError(std::string("Y"), &error));
            EXPECT_TRUE(p.setPciP2PEConfigConfigurationError(whitelist, &error));
            // The default argument is an empty function, and calling one throws
            // std::bad_function_call, hence the test before the call.
            if (more) more(p);
        });
    }

    // Returns a value, so it cannot use the ASSERT macros, which need a void function. A refused
    // sale is recorded as a failure but the pad is still returned; callers check the pointer
    // themselves before using it.
    std::shared_ptr<TestPinPad> startSale() {
        auto pad = connectPinPad();
        std::optional<vplatform::Error> error;
        EXPECT_TRUE(tillora()->processSaleTransactionReferenceAmountTypeError(std::string("1000"),
                                                                              std::string("R-1"), 0, &error))
            << (error ? error->code : 0);
        return pad;
    }

    // Answers the open signature question from a queue thread, as a host does, while this thread
    // moves the clock.
    static std::pair<bool, std::optional<vplatform::Error>> answerSignature(const std::string& pin) {
        // A promise can be moved but not copied. Holding it by shared pointer lets the closure be
        // copied, and keeps the promise alive until the queue thread has set it, even after this
        // function's own reference is gone.
        auto answer = std::make_shared<std::promise<std::pair<bool, std::optional<vplatform::Error>>>>();
        auto outcome = answer->get_future();
        vplatform::GlobalQueue::shared()->post([answer, pin] {
            std::optional<vplatform::Error> error;
            const bool done = Tillora::sharedInstance()->signatureVerifiedOperatorPinError(true, pin, &error);
            answer->set_value({done, error});
        });
        // The wait of zero seconds only polls. Blocking on the future here would stop the thread
        // that has to move the clock, and a wrong PIN is answered only after a delay on that
        // clock.
        EXPECT_TRUE(eventually(
            [&] { return outcome.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        return outcome.get();
    }
};

// Three wrong PINs are given. The first two each return false with 5106 after at least three
// seconds and leave the question open. The third returns true without an error, because it settles
// the question: the signature counts as not verified, and 5106 reaches the host with the sale's
// result instead.
TEST_F(PinPadBaseTest, WrongOperatorPinsKeepTheQuestionOpenUntilTheRetriesAreUsedUp) {
    requireOperatorPin();
    auto pad = startSale();
    ASSERT_TRUE(pad);
    pad->askSignatureThenFinish();
    ASSERT_TRUE(eventually([&] { return host_->has("verifySignature 101"); }));
    {
        auto clock = std::make_shared<vplatform::VirtualClock>();
        // The virtual clock is in force for this block alone, after the question has been asked
        // and before the final result is awaited. The three seconds are therefore measured without
        // really passing.
        vplatform::ClockScope scope(clock);
        for (int attempt = 1; attempt <= 2; ++attempt) {
            SCOPED_TRACE(attempt);
            const auto start = clock->now();
            const auto [done, error] = answerSignature("9999");
            EXPECT_FALSE(done);
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code, 5106);
            EXPECT_GE(clock->now() - start, std::chrono::seconds(3));
            EXPECT_TRUE(pad->waitingOnCallback());
        }
        const auto start = clock->now();
        const auto [done, error] = answerSignature("9999");
        EXPECT_TRUE(done);
        EXPECT_FALSE(error);
        // The last attempt must come back without the retry delay, since there is no further try
        // to hold back.
        EXPECT_LT(clock->now() - start, std::chrono::seconds(3));
    }
    ASSERT_TRUE(eventually([&] { return host_->has("standalone 2 REF-1 [5106]"); }));
    EXPECT_EQ(pad->signatureOutcome(), false);
    // One snapshot is taken so that the three iterators belong to the same container and can be
    // compared. An entry that was not found is the end iterator: a missing first or second entry
    // fails a "less than", and a missing last one needs the explicit test against end.
    const auto entries = host_->journal.entries();
    const auto started = std::find(entries.begin(), entries.end(), "processUpdated 8026");
    const auto asked = std::find(entries.begin(), entries.end(), "verifySignature 101");
    const auto completed = std::find(entries.begin(), entries.end(), "processUpdated 8027");
    EXPECT_TRUE(started < asked && asked < completed && completed != entries.end());
}

TEST_F(PinPadBaseTest, TheRightPinApprovesAndAMalformedOneLeavesTheQuestionAnswerable) {
    requireOperatorPin();
    auto pad = startSale();
    ASSERT_TRUE(pad);
    std::optional<vplatform::Error> error;
    // No question yet: NO, no error, nothing changes.
    EXPECT_FALSE(tillora()->signatureVerifiedOperatorPinError(true, std::string("1234"), &error));
    EXPECT_FALSE(error);
    pad->askSignatureThenFinish();
    ASSERT_TRUE(eventually([&] { return pad->waitingOnCallback(); }));
    // A PIN with a letter in it raises an exception instead of returning an error. The pad must
    // still be waiting afterwards, so that the right PIN on the next call can answer the same
    // question.
    EXPECT_THROW(tillora()->signatureVerifiedOperatorPinError(true, std::string("12a4"), &error),
                 TilloraException);
    EXPECT_TRUE(pad->waitingOnCallback());
    EXPECT_TRUE(tillora()->signatureVerifiedOperatorPinError(true, std::string("1234"), &error));
    ASSERT_TRUE(eventually([&] { return host_->has("standalone 0 REF-1 []"); }));
    EXPECT_EQ(pad->signatureOutcome(), true);
}

TEST_F(PinPadBaseTest, ATerminateReleasesTheWaitingThread) {
    auto pad = startSale();
    ASSERT_TRUE(pad);
    pad->askSignatureThenFinish();
    ASSERT_TRUE(eventually([&] { return pad->waitingOnCallback(); }));
    std::optional<vplatform::Error> error;
    // Terminate is not refused while the transaction runs; display is.
    EXPECT_FALSE(tillora()->displayTextForTimeError(std::string("Hello"), 5.0, &error));
    EXPECT_EQ(error->code, 1008);
    EXPECT_TRUE(tillora()->terminateTransaction(&error));
    // The empty brackets show that the sale ended with result 2 but no error code, unlike the run
    // of wrong PINs, which ends with the same result and 5106.
    ASSERT_TRUE(eventually([&] { return host_->has("standalone 2 REF-1 []"); }));
    EXPECT_FALSE(pad->signatureOutcome());
    // An answer after the terminate finds no open question.
    error.reset();
    EXPECT_FALSE(tillora()->signatureVerifiedOperatorPinError(true, std::string("1234"), &error));
    EXPECT_FALSE(error);
}

TEST_F(PinPadBaseTest, IccTagsAreNormalised) {
    struct Case {
        OptionalText tag, value, expectedTag, expectedValue;
    };
    // Letters in tag and value become capitals, while a lower-case "0x" is kept as it is. "0x0x9f"
    // loses both prefixes, becomes "9F", and gets one prefix back.
    const std::vector<Case> cases{
        {"0x5f24", "2612ab", "0x5F24", "2612AB"},
        {"5f24", "0a", "5F24", "0A"},
        {"0X9f26", "ff", "0X9F26", "FF"},  // a capital X is not the prefix
        {"0x0x9f", "01", "0x9F", "01"},    // every prefix goes, one comes back
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(*c.tag);
        const auto formatted =
            ConcretePinPad::formatIccTagData(CEXIccTag::iccTagWithTagValue(c.tag, c.value));
        EXPECT_EQ(formatted->tag(), c.expectedTag);
        EXPECT_EQ(formatted->value(), c.expectedValue);
    }
    // A tag without a name comes back as it was passed in. It stands outside the table because the
    // loop dereferences each row's tag for its trace.
    const auto unnamed = CEXIccTag::iccTagWithTagValue(std::nullopt, std::string("ab"));
    EXPECT_EQ(ConcretePinPad::formatIccTagData(unnamed), unnamed);
}

TEST_F(PinPadBaseTest, AmountConfirmationAndGratuityFollowTheConfigurationAndTheCheckList) {
    TestPinPad pad;
    pad.initWithConfigurationApplicationIdentifierDelegate(TilloraPropertiesImpl::init(),
                                                           std::string("app-1"), {});
    struct Case {
        std::int64_t transactionType;
        std::uint64_t interfaceType;
        std::int32_t tipping;
        bool confirmationDone;
        bool amountConfirmation;
        bool gratuity;
    };
    // Both bit sets default to chip and swipe (3).
    const std::vector<Case> cases{
        {1, 1, 0, false, true, false}, {1, 3, 0, false, false, false}, {2, 2, 0, false, true, false},
        {1, 3, 1, false, true, true},  {2, 3, 3, false, true, false},  {1, 1, 1, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.transactionType << "/" << c.interfaceType << "/" << c.tipping);
        TilloraLocalProperties::sharedInstance().setTippingEnabled(c.tipping);
        pad.setTransactionType(c.transactionType);
        pad.setInterfaceType(c.interfaceType);
        // The same pad serves all the rows, so the check list is cleared before each one;
        // otherwise what an earlier row completed could carry over.
        pad.resetTransactionCheckList();
        pad.updateTransactionCheckList(
            [&](TransactionCheckList& list) { list.amountConfirmationComplete = c.confirmationDone; });
        EXPECT_EQ(pad.amountConfirmationRequired(), c.amountConfirmation);
        EXPECT_EQ(pad.gratuityRequired(), c.gratuity);
    }
    // The last row left the confirmation marked as done. Clearing it gives the calls below an open
    // confirmation to decide, and a type of 0 must then raise.
    pad.resetTransactionCheckList();
    pad.setTransactionType(0);
    EXPECT_THROW(pad.amountConfirmationRequired(), TilloraException);
    // A valid transaction type is restored so that the interface type of 0 is the only cause left
    // for the second exception.
    pad.setTransactionType(1);
    pad.setInterfaceType(0);
    EXPECT_THROW(pad.amountConfirmationRequired(), TilloraException);
}

TEST_F(PinPadBaseTest, CardHashReferenceAndSchemeComeFromTheAnswersInOrder) {
    TestPinPad pad;
    EXPECT_FALSE(pad.getCardHash());
    auto auth = std::make_shared<AuthResponse>();
    auto request = std::make_shared<RequestResponse>();
    request->setCardHash(std::string("HASH-R"));
    request->setCardReference(std::string("REF-R"));
    pad.setAuthResponse(auth);
    pad.setRequestResponse(request);
    // The authorisation answer is present but has no hash, so the hash is taken from the request
    // answer. The reference checked below behaves differently: the authorisation answer's mere
    // presence hides "REF-R".
    ASSERT_TRUE(pad.getCardHash());
    EXPECT_EQ(pad.getCardHash()->value(), "HASH-R");
    EXPECT_EQ(pad.getCardHash()->scope(), 16u);
    EXPECT_EQ(pad.getCardHash()->source(), 1u);
    // The reference follows the answer object, not its text.
    EXPECT_FALSE(pad.getCardReference());
    // A scheme id that is not digits falls back to the card number.
    auth->setCardSchemeId(std::string("1a"));
    pad.setMaskedPan(std::string("4761739001010010"));
    // The first six and last four digits stay readable: of these sixteen digits, the six in the
    // middle become asterisks.
    EXPECT_EQ(pad.getMaskedPan(), "476173******0010");
    const auto visa = pad.getCardSchemeId();
    EXPECT_NE(visa, 0u);
    auth->setCardSchemeId(std::string("5"));
    EXPECT_EQ(pad.getCardSchemeId(), 5u);
    EXPECT_FALSE(pad.isContactless());
    pad.setInterfaceType(4);
    EXPECT_TRUE(pad.isContactless());
}

TEST_F(PinPadBaseTest, AbstractOperationsRaiseOnTheBase) {
    ConcretePinPad base;
    // The exception is caught by hand because EXPECT_THROW checks only its type. The reason is
    // compared whole, so the text has to match character for character.
    try {
        base.close();
        FAIL() << "no exception";
    } catch (const TilloraException& e) {
        EXPECT_EQ(e.reason(), "close is an abstract method and must be overriden");
    }
    std::optional<vplatform::Error> error;
    EXPECT_THROW(base.terminateTransaction(&error), TilloraException);
    EXPECT_THROW(base.isConnected(), TilloraException);
}

// The whitelist is checked against the serial number of the PIN pad being started, not the one the
// configuration remembers from the last PIN pad seen.
TEST_F(PinPadBaseTest, P2peStartUpChecksTheSerialNumberReadFromThePinPad) {
    // Two serials are listed and the remembered pad is one of them. A check made against the
    // remembered serial would therefore pass, and the refusal of SN-9 below would not happen.
    allowP2peSerials("Test/T1=SN-OK,SN-2", [](TilloraPropertiesImpl& p) {
        // The last PIN pad seen was a listed one.
        vplatform::Value archive = vplatform::Value::object();
        CEXPointOfInteraction("Test", "T1", "FW", "1.0", "SN-OK").encodeWithCoder(archive);
        p.setPoiInformation(archive);
    });
    // The library from the fixture's set-up is replaced by one that starts with the new
    // configuration. The host is new too, so its journal holds no earlier entries that could
    // satisfy the waits below.
    Tillora::dispose(nullptr);
    host_ = std::make_shared<RecordingHost>();
    startLibrary();
    TilloraLocalProperties::sharedInstance().setPinPadCheckRequired(false);
    makePad_ = [] {
        return std::make_shared<TestPinPad>(CEXPointOfInteraction("Test", "T1", "FW", "1.0", "SN-9"));
    };
    std::optional<vplatform::Error> error;
    // Connecting returns true even for the pad that is then refused: the call only starts the
    // work, and the refusal arrives later as the host's "pinpadInitialised 0 1026".
    ASSERT_TRUE(tillora()->connectToPinPadError(host_, &error));
    ASSERT_TRUE(eventually([&] { return host_->has("pinpadInitialised 0 1026"); }));
    EXPECT_EQ(tms_->unknownDevices(), (std::vector<OptionalText>{"SN-9"}));
    EXPECT_FALSE(tillora()->isPinPadConnected());
    EXPECT_EQ(TilloraStatus::getState(), TilloraStateIdle);

    makePad_ = [] {
        return std::make_shared<TestPinPad>(CEXPointOfInteraction("Test", "T1", "FW", "1.0", "SN-2"));
    };
    ASSERT_TRUE(tillora()->connectToPinPadError(host_, &error));
    ASSERT_TRUE(eventually([&] { return host_->has("pinpadInitialised 1 none"); }));
    EXPECT_TRUE(tillora()->isPinPadConnected());
    // Still one entry, the SN-9 from before: the listed pad was not reported as an unknown device.
    EXPECT_EQ(tms_->unknownDevices().size(), 1u);
}

// A driver asks the engine that made it, not a global, for the host's application identifier: the
// unknown-device event is sent under the identifier the library was started with.
TEST_F(PinPadBaseTest, TheUnknownDeviceEventCarriesTheApplicationIdentifierOfTheEngine) {
    allowP2peSerials("Test/T1=SN-OK");
    // Kept alive by the factory: terminal management may be made on another thread after the test.
    struct Seen {
        std::mutex mutex;
        std::vector<std::string> identifiers;
    };
    const auto seen = std::make_shared<Seen>();
    // The factory is set before the library is restarted, so clients made from then on pass
    // through it. The client is captured as a copy of the pointer; naming the member inside the
    // lambda would capture the fixture, which may be gone when the factory runs.
    TerminalManagementClient::setFactory([seen, tms = tms_](const std::string& identifier) {
        std::lock_guard lock(seen->mutex);
        seen->identifiers.push_back(identifier);
        return tms;
    });
    Tillora::dispose(nullptr);
    host_ = std::make_shared<RecordingHost>();
    startLibrary();
    TilloraLocalProperties::sharedInstance().setPinPadCheckRequired(false);
    makePad_ = [] {
        return std::make_shared<TestPinPad>(CEXPointOfInteraction("Test", "T1", "FW", "1.0", "SN-9"));
    };
    {
        // Identifiers recorded during start-up are dropped, so what is checked below was asked for
        // after this point. The braces release the mutex before connecting, because the factory
        // takes the same one and would otherwise be held up.
        std::lock_guard lock(seen->mutex);
        seen->identifiers.clear();
    }
    std::optional<vplatform::Error> error;
    ASSERT_TRUE(tillora()->connectToPinPadError(host_, &error));
    ASSERT_TRUE(eventually([&] { return host_->has("pinpadInitialised 0 1026"); }));
    EXPECT_EQ(tms_->unknownDevices(), (std::vector<OptionalText>{"SN-9"}));
    std::lock_guard lock(seen->mutex);
    // Without this check, a factory that was not called would let the loop below pass with nothing
    // to compare.
    ASSERT_FALSE(seen->identifiers.empty());
    for (const auto& identifier : seen->identifiers) EXPECT_EQ(identifier, "app-1");
}

}  // namespace
}  // namespace vendamo::testing
