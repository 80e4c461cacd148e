/*
 * Tests the decisions taken after the pad returns a template, a verification result, a command
 * error or a card status. Most tests start from one set of facts, a chip sale approved online,
 * change a few of them and pass the result with a template number to
 * bluepad50ProcessTemplateResponse. E2 asks for online authorisation, E3 is an approval by the
 * card and E4 a decline. The decision holds the next state, an approval that may stay undecided,
 * and flags for offline, fall-forward and abort. The facts compete, so the tables also pin which
 * one wins.
 */
#include "tillora/pinpad-drivers/bluepad50_outcomes.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "tillora/pinpad-drivers/bluepad50_utils.h"

namespace vendamo {
namespace {

// A chip sale answered online with an approval, nothing else asked for.
Bluepad50OutcomeFacts chipSale() {
    Bluepad50OutcomeFacts f;
    // The tables use 1 for a sale and 2 for a refund. Interface 1 is the chip, 3 and 4 are treated
    // as contactless, and 0 is still to be filled in. Result codes are 1 declined, 2 approved, 3
    // partial, 4 voice referral, and 0 counts as offline.
    f.transactionType = 1;
    f.interfaceType = 1;
    f.processType = 0;
    f.onlineAuthCompleted = true;
    f.hasAuthResponse = true;
    f.onlineResultCode = 2;
    // Everything optional is allowed here, so a row that tests a refusal has to switch the
    // matching setting off itself.
    f.offlineAuthsSupported = true;
    f.partialApprovalsSupported = true;
    f.partialApprovalsAutoconfirmSupported = true;
    return f;
}

// A tapped refund before any online authorisation.
void refundOf(Bluepad50OutcomeFacts& f) {
    f.transactionType = 2;
    // Interface 0 is left for the outcome code to turn into contactless, so these rows cover that
    // step as well.
    f.interfaceType = 0;
    f.onlineAuthCompleted = false;
    f.hasAuthResponse = false;
}

// Keeps "not decided yet" apart from "no"; a plain truth test would merge the two.
std::string shown(const std::optional<bool>& flag) { return flag ? (*flag ? "yes" : "no") : "-"; }

TEST(Bluepad50Outcomes, ApprovedByTheCardFirstMatchingRowWins) {
    struct Case {
        const char* name;
        // A plain function pointer suffices because the lambdas in the table capture nothing.
        void (*change)(Bluepad50OutcomeFacts&);
        int state;
        const char* approved;
    };
    // Without an online answer the sale goes to offline notification if that is allowed, and
    // otherwise ends as declined. The approval stays undecided while a step is outstanding, such
    // as a signature, an id check or a void, and turns to "yes" only with online confirmation.
    const Case cases[] = {
        {"approved online", [](Bluepad50OutcomeFacts&) {}, Bluepad50StateOnlineConfirmation, "yes"},
        {"declined online", [](Bluepad50OutcomeFacts& f) { f.onlineResultCode = 1; }, Bluepad50StateComplete,
         "no"},
        {"offline not allowed",
         [](Bluepad50OutcomeFacts& f) {
             f.hasAuthResponse = false;
             f.offlineAuthsSupported = false;
         },
         Bluepad50StateComplete, "no"},
        {"offline allowed", [](Bluepad50OutcomeFacts& f) { f.hasAuthResponse = false; },
         Bluepad50StateOfflineNotification, "-"},
        {"result 0 counts as offline", [](Bluepad50OutcomeFacts& f) { f.onlineResultCode = 0; },
         Bluepad50StateOfflineNotification, "-"},
        {"partial, not supported",
         [](Bluepad50OutcomeFacts& f) {
             // The host has approved part of the amount, so a till that cannot take partial
             // approvals must void it instead of simply ending.
             f.onlineResultCode = 3;
             f.partialApprovalsSupported = false;
         },
         Bluepad50StateOnlineVoid, "-"},
        {"partial, not confirmed automatically",
         [](Bluepad50OutcomeFacts& f) {
             f.onlineResultCode = 3;
             f.partialApprovalsAutoconfirmSupported = false;
         },
         Bluepad50StatePartialApprovalConfirmation, "-"},
        {"partial with a signature to take",
         [](Bluepad50OutcomeFacts& f) {
             f.onlineResultCode = 3;
             f.signatureRequired = true;
         },
         Bluepad50StateSignatureVerification, "-"},
        {"partial, signature taken",
         [](Bluepad50OutcomeFacts& f) {
             // Together with the row above this shows that signatureCompleted is what stops a
             // second request: required but not completed asks, required and completed moves on to
             // confirmation.
             f.onlineResultCode = 3;
             f.signatureRequired = true;
             f.signatureCompleted = true;
         },
         Bluepad50StateOnlineConfirmation, "yes"},
        {"amount to confirm",
         [](Bluepad50OutcomeFacts& f) { f.amountConfirmationRequired = [](int) { return true; }; },
         Bluepad50StateAmountConfirmation, "-"},
        {"signature before id",
         [](Bluepad50OutcomeFacts& f) {
             // Both checks are due here, and the signature must come first.
             f.signatureRequired = true;
             f.idVerificationRequired = true;
         },
         Bluepad50StateSignatureVerification, "-"},
        {"id to check", [](Bluepad50OutcomeFacts& f) { f.idVerificationRequired = true; },
         Bluepad50StateIdVerification, "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets fresh facts, so no change leaks into the next one.
        Bluepad50OutcomeFacts f = chipSale();
        c.change(f);
        const auto d = bluepad50ProcessTemplateResponse(0xE3, f, std::nullopt);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->nextState, c.state);
        EXPECT_EQ(shown(d->transactionApproved), c.approved);
        EXPECT_EQ(d->sendAbortWhenTerminating, false);
        // Offline is derived from the facts, not listed per row: either no answer came or the
        // answer carried code 0.
        EXPECT_EQ(d->isOffline, !f.hasAuthResponse || f.onlineResultCode == 0);
    }
}

TEST(Bluepad50Outcomes, DeclinedByTheCardFirstMatchingRowWins) {
    struct Case {
        const char* name;
        void (*change)(Bluepad50OutcomeFacts&);
        int state;
        const char* approved;
    };
    // The card's decline is not the last word. A refund the host approved is still confirmed,
    // while a sale the host approved has to be voided because the card refused it. A contactless
    // MasterCard refund goes online first, and another scheme's refund becomes an offline
    // notification. A sale declined without any online answer ends with the approval left
    // undecided, unlike the rows that end in "no".
    const Case cases[] = {
        {"contactless MasterCard refund before any authorisation goes online",
         [](Bluepad50OutcomeFacts& f) {
             refundOf(f);
             f.mastercardOrMaestro = true;
         },
         Bluepad50StateOnlineAuthorisation, "-"},
        {"contactless refund of another scheme, offline allowed",
         [](Bluepad50OutcomeFacts& f) { refundOf(f); }, Bluepad50StateOfflineNotification, "-"},
        {"contactless decline that may fall forward",
         [](Bluepad50OutcomeFacts& f) {
             // Falling forward takes a contactless interface, a declined result and permission
             // together; the next row differs by using the chip and simply completes.
             f.interfaceType = 3;
             f.onlineResultCode = 1;
             f.canFallForwardOnDecline = true;
         },
         Bluepad50StateIccOrSwipeRequestedByContactless, "-"},
        {"chip decline never falls forward",
         [](Bluepad50OutcomeFacts& f) {
             f.onlineResultCode = 1;
             f.canFallForwardOnDecline = true;
         },
         Bluepad50StateComplete, "no"},
        {"voice referral on a sale", [](Bluepad50OutcomeFacts& f) { f.onlineResultCode = 4; },
         Bluepad50StateVoiceReferral, "-"},
        {"voice referral on a refund",
         [](Bluepad50OutcomeFacts& f) {
             // The same code 4 leads to a referral on a sale but to a plain decline on a refund.
             f.onlineResultCode = 4;
             f.transactionType = 2;
         },
         Bluepad50StateComplete, "no"},
        {"offline refund not allowed",
         [](Bluepad50OutcomeFacts& f) {
             f.transactionType = 2;
             f.hasAuthResponse = false;
             f.offlineAuthsSupported = false;
         },
         Bluepad50StateComplete, "no"},
        {"refund amount to confirm",
         [](Bluepad50OutcomeFacts& f) {
             f.transactionType = 2;
             f.amountConfirmationRequired = [](int) { return true; };
         },
         Bluepad50StateAmountConfirmation, "-"},
        {"refund signature",
         [](Bluepad50OutcomeFacts& f) {
             f.transactionType = 2;
             f.signatureRequired = true;
         },
         Bluepad50StateSignatureVerification, "-"},
        {"refund approved online", [](Bluepad50OutcomeFacts& f) { f.transactionType = 2; },
         Bluepad50StateOnlineConfirmation, "yes"},
        {"sale approved online, declined by the card", [](Bluepad50OutcomeFacts&) {},
         Bluepad50StateOnlineVoid, "-"},
        {"sale declined offline", [](Bluepad50OutcomeFacts& f) { f.hasAuthResponse = false; },
         Bluepad50StateComplete, "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bluepad50OutcomeFacts f = chipSale();
        c.change(f);
        const auto d = bluepad50ProcessTemplateResponse(0xE4, f, std::nullopt);
        ASSERT_TRUE(d);
        EXPECT_EQ(d->nextState, c.state);
        EXPECT_EQ(shown(d->transactionApproved), c.approved);
        // Fall-forward and abort are tied to this one state: the contactless attempt is aborted
        // before the card is asked for again by chip or swipe. A new row with that state must
        // expect both flags.
        EXPECT_EQ(d->fallForward, c.state == Bluepad50StateIccOrSwipeRequestedByContactless);
        EXPECT_EQ(d->sendAbortWhenTerminating, c.state == Bluepad50StateIccOrSwipeRequestedByContactless);
    }
}

TEST(Bluepad50Outcomes, InterfaceProcessTypeAndTheAmountRuleSeeTheTappedCard) {
    Bluepad50OutcomeFacts f = chipSale();
    f.interfaceType = 0;
    f.onlineAuthCompleted = false;
    // Starts at a value no interface uses, so a rule that was not called shows up as -1.
    int askedWith = -1;
    f.amountConfirmationRequired = [&](int interfaceType) {
        askedWith = interfaceType;
        return false;
    };
    // The order matters inside the call: interface 0 must become 3 before the amount rule runs, or
    // the rule would be asked about the wrong kind of card.
    const auto online = bluepad50ProcessTemplateResponse(0xE2, f, std::nullopt);
    ASSERT_TRUE(online);
    EXPECT_EQ(online->nextState, Bluepad50StateOnlineAuthorisation);
    EXPECT_EQ(online->interfaceType, 3);
    EXPECT_EQ(online->processType, 1);
    EXPECT_EQ(askedWith, 3) << "the rule is asked for a contactless card";
    EXPECT_FALSE(online->sendAbortWhenTerminating) << "an online request leaves the abort flag";

    // Before an online authorisation the template alone sets the process type: E2 gives 1, E3
    // gives 2 and E4 gives 3.
    EXPECT_EQ(bluepad50ProcessTemplateResponse(0xE3, f, std::nullopt)->processType, 2);
    EXPECT_EQ(bluepad50ProcessTemplateResponse(0xE4, f, std::nullopt)->processType, 3);
    // The facts still carry process type 0 after the calls above, whose new values show up only in
    // the returned decision.
    f.onlineAuthCompleted = true;
    EXPECT_EQ(bluepad50ProcessTemplateResponse(0xE3, f, std::nullopt)->processType, 0)
        << "after an online authorisation the process type stays";
    // Only an unset interface is replaced; a known one such as 2 passes through.
    f.interfaceType = 2;
    EXPECT_EQ(bluepad50ProcessTemplateResponse(0xE3, f, std::nullopt)->interfaceType, 2);
    // E1 calls for no decision, so the result is empty and callers must test it before use.
    EXPECT_FALSE(bluepad50ProcessTemplateResponse(0xE1, f, std::nullopt));
}

TEST(Bluepad50Outcomes, CvmFlagsAskForASignature) {
    struct Case {
        const char* name;
        std::uint8_t flags;
        int transactionType;
        int interfaceType;
        Bluepad50CvmSettings settings;
        bool signature;
        bool onDevice;
    };
    // Bit 0x04 asks for a signature, 0x08 means no verification was done and 0x10 that the
    // customer's device did it. The settings are, in order, the check for 0x08, signatures on
    // contactless refunds and signatures on chip refunds. The refund rows use flags 0x00 so that
    // the settings alone decide.
    const Case cases[] = {
        {"signature bit", 0x04, 1, 1, {}, true, false},
        {"no CVM, check off", 0x08, 1, 1, {}, false, false},
        {"no CVM, check on", 0x08, 1, 1, {true, false, false}, true, false},
        {"consumer device", 0x10, 1, 3, {}, false, true},
        {"chip refund, contactless setting only", 0x00, 2, 1, {false, true, false}, false, false},
        {"chip refund, chip setting", 0x00, 2, 1, {false, false, true}, true, false},
        {"contactless refund, contactless setting", 0x00, 2, 4, {false, true, false}, true, false},
        {"sale ignores refund settings", 0x00, 1, 1, {false, true, true}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto d =
            bluepad50CheckEmvSignatureRequired(c.flags, c.transactionType, c.interfaceType, c.settings);
        EXPECT_EQ(d.signatureRequired, c.signature);
        EXPECT_EQ(d.consumerDeviceVerification, c.onDevice);
    }
    // Through an outcome: a flag already set is never cleared.
    Bluepad50OutcomeFacts f = chipSale();
    f.signatureRequired = true;
    EXPECT_TRUE(bluepad50ProcessTemplateResponse(0xE3, f, std::uint8_t{0x00})->signatureRequired);
    f.signatureRequired = false;
    // 0x14 is 0x10 plus 0x04, so both results are set, and the signature still has to be taken
    // before confirmation.
    const auto d = bluepad50ProcessTemplateResponse(0xE3, f, std::uint8_t{0x14});
    EXPECT_TRUE(d->signatureRequired);
    EXPECT_TRUE(d->consumerDeviceVerification);
    EXPECT_EQ(d->nextState, Bluepad50StateSignatureVerification);
}

TEST(Bluepad50Outcomes, EmvCommandErrors) {
    using A = Bluepad50EmvErrorAction;
    struct Case {
        long code;
        int commandType;
        bool emv;
        bool swipe;
        A action;
        long error;
    };
    // Columns are code, command type, whether chip and swipe are possible, then the action and the
    // reported error. An error of 0 means nothing is reported. 16999 and 16997 without a way on
    // are reported as 5113 and 5115, while 5080 and 16000 pass through unchanged. 5092 voids for
    // command type 1 and terminates for type 0, keeping its code in both cases.
    const Case cases[] = {
        {5104, 0, true, true, A::Fallback, 0},
        {16999, 0, true, false, A::TerminateWithError, 5113},
        {16994, 0, true, true, A::Ignore, 0},
        {16995, 1, true, true, A::Ignore, 0},
        {16996, 0, true, true, A::RetryPromptAfterPause, 0},
        {16997, 0, false, true, A::IccOrSwipe, 0},
        {16997, 0, false, false, A::TerminateWithError, 5115},
        {16998, 0, false, false, A::RetryContactlessAfterPause, 0},
        {5092, 1, true, true, A::VoidNow, 5092},
        {5092, 0, true, true, A::TerminateWithError, 5092},
        {5080, 0, true, true, A::TerminateWithError, 5080},
        {16000, 1, true, true, A::TerminateWithError, 16000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + " command " + std::to_string(c.commandType));
        const auto d = bluepad50ProcessEMVCommandErrors(c.code, c.commandType, c.emv, c.swipe);
        EXPECT_EQ(d.action, c.action);
        EXPECT_EQ(d.errorCode, c.error);
    }
}

TEST(Bluepad50Outcomes, DriverErrorsAndSwipeTexts) {
    const auto error = bluepad50ErrorForErrorCode(5113);
    EXPECT_EQ(error.domain, "Tillora");
    EXPECT_EQ(error.code, 5113);
    EXPECT_TRUE(error.userInfo.empty());
    // Values are hex of text, so 3132 reads "12". A value that is not hex keeps its tag with an
    // empty string, while an entry without a tag is dropped, having no key.
    const auto texts = Bluepad50Utils::convertValuesToStrings(
        {CEXIccTag::iccTagWithTagValue("c4", "3132"), CEXIccTag::iccTagWithTagValue("c5", "zz"),
         CEXIccTag::iccTagWithTagValue(std::nullopt, "41")});
    EXPECT_EQ(texts, (std::map<std::string, std::string>{{"c4", "12"}, {"c5", ""}}));
}

TEST(Bluepad50Outcomes, CardStatus) {
    // Only the first byte of c1 counts: 3 is inserted, 1 is no chip even with another byte behind
    // it, and 2 says nothing. The same 3 under c7 is not a card status.
    EXPECT_EQ(bluepad50CardStatus({{"c1", {3}}}), Bluepad50CardStatus::ChipInserted);
    EXPECT_EQ(bluepad50CardStatus({{"c1", {1, 0}}}), Bluepad50CardStatus::NoChip);
    EXPECT_EQ(bluepad50CardStatus({{"c1", {2}}}), Bluepad50CardStatus::None);
    EXPECT_EQ(bluepad50CardStatus({{"c7", {3}}}), Bluepad50CardStatus::None);
}

}  // namespace
}  // namespace vendamo
