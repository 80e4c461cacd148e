/*
 * Drives the library's PIN pad entry points and checks which family of driver gets built, which
 * calls reach that driver and which error code refuses the others. The fixture installs a maker
 * that hands out pads from makePad_ and records the family asked for, so a test can tell a refusal
 * made before a driver exists from one made after. A new pad name goes through namePinPad before
 * connecting, because that also lifts the check requirement and enables the terminal. The library
 * state is reached through static calls, so a test that forces a state puts it back to idle.
 */
#include <gtest/gtest.h>

#include "tillora/common/tillora_status.h"
#include "tillora/config/store_services.h"
#include "tillora/config/tillora_local_properties.h"
#include "tillora/engine/tests/engine_test_support.h"
#include "tillora/settings/tillora_properties_impl.h"

namespace vendamo::testing {
namespace {

class PinPadControlTest : public EngineTest {
  protected:
    void SetUp() override {
        EngineTest::SetUp();
        // Every name the tests configure is paired, so the configuration takes it.
        auto hooks = StoreServices::hooks();
        // Names that no family matches are listed as well, so when connecting under one of them
        // fails, the cause is the choice of family and not the pairing.
        // PairedPinPadsComeFromTheStoresHook expects exactly these eight entries, so a name added
        // here changes the count there.
        hooks.pairedAndConnectedPinPads = [] {
            return std::vector<std::string>{"Orvik-1",  "WorldPay-A7", "Thyron-MPT 1", "PosMate 2",
                                            "DBP01234", "Other-1",     "orvik-1",      "Unknown-9"};
        };
        StoreServices::setHooks(hooks);
        TilloraImpl::setPinPadMaker([this](PinPadFamily family) -> std::shared_ptr<PinPad> {
            auto pad = makePad_();
            // The family and the pad are recorded under one lock, and families() copies under the
            // same lock, so a test compares a snapshot that no later connection can change.
            std::lock_guard lock(padsMutex_);
            families_.push_back(family);
            pads_.push_back(pad);
            return pad;
        });
        // The hook and the maker are in place before the library starts, so a lookup made while it
        // starts already finds them.
        startLibrary();
        tillora()->setDelegate(host_);
    }

    void namePinPad(const std::string& name) {
        configureEngine([&](TilloraPropertiesImpl& p) {
            std::optional<vplatform::Error> error;
            EXPECT_TRUE(p.setPinpadNameConfigurationError(name, &error));
        });
        // A new name asks for a check and a full configuration update; these tests stand for both.
        TilloraLocalProperties::sharedInstance().setPinPadCheckRequired(false);
        enableTerminal();
    }

    std::vector<PinPadFamily> families() {
        std::lock_guard lock(padsMutex_);
        return families_;
    }

    std::vector<PinPadFamily> families_;
};

TEST_F(PinPadControlTest, TheDriverFamilyFollowsTheConfiguredName) {
    struct Case {
        std::string name;
        std::optional<PinPadFamily> family;
    };
    const std::vector<Case> cases{{"Orvik-1", PinPadFamily::Orvik},
                                  {"WorldPay-A7", PinPadFamily::Orvik},
                                  {"Thyron-MPT 1", PinPadFamily::PosMate},
                                  {"PosMate 2", PinPadFamily::PosMate},
                                  {"DBP01234", PinPadFamily::Bluepad50},
                                  {"Other-1", std::nullopt},
                                  {"orvik-1", std::nullopt}};
    TilloraLocalProperties::sharedInstance().setPinPadCheckRequired(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        namePinPad(c.name);
        // Taken before the attempt: an accepted name must raise the count by exactly one and a
        // refused name must leave it as it was. "orvik-1" differs from the first case only in its
        // capital, which shows that the match is case-sensitive.
        const auto made = families().size();
        std::optional<vplatform::Error> error;
        const bool started = tillora()->connectToPinPadError(host_, &error);
        EXPECT_EQ(started, c.family.has_value());
        if (c.family) {
            ASSERT_EQ(families().size(), made + 1);
            EXPECT_EQ(families().back(), *c.family);
            // Connecting goes on after the call returns, so the test waits for idle before
            // closing. The close matters for the next case: a pad still connected would have the
            // connection refused with 1009 whatever the name.
            ASSERT_TRUE(eventually([&] { return TilloraStatus::getState() == TilloraStateIdle; }));
            tillora()->tilloraImpl()->pinpad()->closeWithoutDelegateCall();
        } else {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code, 4003);
            EXPECT_EQ(families().size(), made);
        }
    }
}

TEST_F(PinPadControlTest, ConnectingIsRefusedWhileBusyConnectedOrUnchecked) {
    std::optional<vplatform::Error> error;
    // No step has lifted the check requirement yet, which gives 1024 here. Further down an
    // existing connection gives 1009 and a busy library 1008.
    EXPECT_FALSE(tillora()->connectToPinPadError(host_, &error));
    EXPECT_EQ(error->code, 1024);
    // The check clears the flag.
    error.reset();
    ASSERT_TRUE(tillora()->pinPadCheckError(host_, &error));
    ASSERT_TRUE(eventually([&] { return host_->has("checkCompleted 1 none"); }));
    EXPECT_FALSE(Tillora::isPinPadCheckRequired());
    auto pad = connectPinPad();
    ASSERT_TRUE(pad);
    error.reset();
    EXPECT_FALSE(tillora()->connectToPinPadError(host_, &error));
    EXPECT_EQ(error->code, 1009);
    // The busy state is set by hand in place of a running check, and put back at the end because
    // it is shared by the whole process.
    TilloraStatus::setState(TilloraStatePinPadCheck);
    error.reset();
    EXPECT_FALSE(tillora()->pinPadCheckError(host_, &error));
    EXPECT_EQ(error->code, 1008);
    TilloraStatus::setState(TilloraStateIdle);
}

TEST_F(PinPadControlTest, AnUnsupportedNameClosesThePreviousDriverFirst) {
    auto pad = connectPinPad();
    ASSERT_TRUE(pad);
    pad->closeWithoutDelegateCall();  // there, but not connected
    // Read after the test's own close, so the difference of one is the close that the library
    // makes.
    const int closedBefore = pad->closed;
    namePinPad("Unknown-9");
    std::optional<vplatform::Error> error;
    EXPECT_FALSE(tillora()->connectToPinPadError(host_, &error));
    EXPECT_EQ(error->code, 4003);
    EXPECT_EQ(pad->closed, closedBefore + 1);
}

TEST_F(PinPadControlTest, DisplayTerminateAndAnswersReachTheDriver) {
    std::optional<vplatform::Error> error;
    EXPECT_FALSE(tillora()->displayTextForTimeError(std::string("Hi"), 5.0, &error));
    EXPECT_EQ(error->code, 1010);
    error.reset();
    EXPECT_FALSE(tillora()->terminateTransaction(&error));
    EXPECT_EQ(error->code, 1010);
    // The reset is needed: the 1010 left by the previous call would otherwise fail the check that
    // no error was set.
    error.reset();
    // With no driver an answer is NO without an error.
    EXPECT_FALSE(tillora()->idVerifiedOperatorPinError(true, std::string("1234"), &error));
    EXPECT_FALSE(error);
    auto pad = connectPinPad();
    ASSERT_TRUE(pad);
    EXPECT_TRUE(tillora()->displayTextForTimeError(std::string("Hi"), 5.0, &error));
    EXPECT_TRUE(tillora()->clearText(&error));
    EXPECT_TRUE(
        tillora()->voiceReferralAuthCodeOperatorPinError(true, std::string("ab12c"), std::nullopt, &error));
    EXPECT_TRUE(tillora()->idVerifiedOperatorPinError(false, std::nullopt, &error));
    EXPECT_TRUE(tillora()->terminateTransaction(&error));
    // The code typed as "ab12c" arrives in capitals. The calls refused before the connection leave
    // no entry.
    EXPECT_EQ(pad->calls(), (std::vector<std::string>{"display Hi", "clear", "voiceReferral 1 AB12C",
                                                      "idVerified 0", "terminate"}));
}

TEST_F(PinPadControlTest, CardDetailsAreReadOnlyByTheFamilyThatCan) {
    auto pad = connectPinPad();
    ASSERT_TRUE(pad);
    std::optional<vplatform::Error> error;
    EXPECT_TRUE(tillora()->getCardDetails(&error));
    EXPECT_EQ(pad->calls(), std::vector<std::string>{"getCardDetails"});
    // A BluePad 50 has no card-details read: the host is refused before the driver is asked.
    namePinPad("DBP01234");
    EXPECT_FALSE(tillora()->getCardDetails(&error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, 19001);
    EXPECT_EQ(pad->calls().size(), 1u);
}

TEST_F(PinPadControlTest, PairedPinPadsComeFromTheStoresHook) {
    EXPECT_EQ(Tillora::pairedAndConnectedPinPads().size(), 8u);
    EXPECT_TRUE(tillora()->isPinPadPairedAndConnected());
    auto hooks = StoreServices::hooks();
    hooks.pairedAndConnectedPinPads = [] { return std::vector<std::string>{"Orvik-10", "Thyron-MPT 1"}; };
    StoreServices::setHooks(hooks);
    // Equal names only: a longer one with the same start is another PIN pad.
    EXPECT_FALSE(tillora()->isPinPadPairedAndConnected());
}

}  // namespace
}  // namespace vendamo::testing
