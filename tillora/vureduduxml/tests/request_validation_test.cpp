/*
 * Fixes which requests validation accepts and the exact message it gives for each it refuses. Most
 * tests are tables: a setup function starts from a request that passes, breaks or changes one
 * thing, and runCases compares the outcome with the expected text. The tables go from rules tied
 * to the request type, through recurring payments and common fields, to amounts, references and
 * card data. Two more tests cover what is logged when track 2 fails and the character and pattern
 * helpers used on their own.
 */
#include <gtest/gtest.h>

#include <functional>

#include "platform/core/log.h"
#include "tillora/vureduduxml/cex_request.h"
#include "tillora/vureduduxml/vure_dudu_xml_errors.h"

using namespace vendamo;

namespace {

const std::string kGuid = "0123456789abcdef0123456789abcdef0123";  // 36 characters

// A request that passes every rule; each case changes what it needs.
void validAuth(CEXRequest& r) {
    // The amount and track 2 suit an authorisation. Setups for other types build on this and clear
    // what their type refuses, or add what it requires.
    r.setAmount("1000");
    r.setTrack2(";4111111111111111=25121010000000000000?");
    r.setTerminalId("12345678");
    r.setTransactionKey("key");
    r.setSoftwareName("Till");
    r.setSoftwareVersion("2.0");
}

// Describes a monthly plan with a regular amount of 500, a base that passes so that one change can
// trigger one rule.
void recurringSetup(CEXRequest& r) {
    validAuth(r);
    r.setRequestType(CEXRequestTypeRecurring);
    r.setSubType("Setup");
    // A setup request may not have a plain amount, so the one from validAuth has to go; its money
    // goes in the regular amount instead.
    r.setAmount(std::nullopt);
    r.setUserReference("u1");
    r.setRecurringRegularAmount("500");
    r.setRecurringRegularFrequency(CEXFrequencyMonthly);
}

// Keeps the amount of 1000 from validAuth, which Cancel refuses and AdHoc accepts, so the sub-type
// alone decides whether this base passes.
void recurringAction(CEXRequest& r, const char* subType) {
    validAuth(r);
    r.setRequestType(CEXRequestTypeRecurring);
    r.setSubType(subType);
    r.setVureDuduReference(kGuid);
}

// A setup receives a request with nothing set, so it has to call one of the base functions first
// unless the bare request is what it tests.
struct Case {
    const char* name;
    std::function<void(CEXRequest&)> setup;
    const char* message;  // null: passes
};

// Runs each case on its own request, so no setting carries over from one row to the next.
void runCases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        CEXRequest r;
        c.setup(r);
        const auto error = r.validate();
        if (!c.message) {
            EXPECT_FALSE(error) << c.name << " failed with " << (error ? error->localizedDescription : "");
            // A passing case has no error to look into, so the checks below, which read it, have
            // to be skipped.
            continue;
        }
        // Stops the whole table at the first request that wrongly passes, because the lines below
        // read the error. A wrong message, by contrast, is recorded and the loop goes on.
        ASSERT_TRUE(error) << c.name << " passed";
        // If the key is missing, the lookup yields an empty text, so the comparison fails with a
        // readable difference.
        EXPECT_EQ(error->userInfo.value(std::string(VureDuduXmlErrorKeyValidationError), std::string()),
                  c.message)
            << c.name;
        EXPECT_EQ(error->domain, "VureDuduXmlErrorDomain");
        EXPECT_EQ(error->code, -1);
    }
}

}  // namespace

TEST(RequestValidation, ByRequestType) {
    // A bare request counts as Auth, as its message shows. It lacks an amount, a terminal and card
    // data too, yet the single error reported concerns the software name.
    runCases({
        {"fresh request", [](CEXRequest&) {}, "SoftwareName must be specified for Auth requests"},
        {"valid auth", validAuth, nullptr},
        {"ICC management without sub-type",
         [](CEXRequest& r) {
             validAuth(r);
             r.setRequestType(CEXRequestTypeICCManagement);
         },
         "SubType must be specified for ICCManagement requests"},
        {"ICC management other sub-type",
         [](CEXRequest& r) {
             validAuth(r);
             r.setRequestType(CEXRequestTypeICCManagement);
             r.setSubType("publickeyupdate");
         },
         "Invalid SubType for ICCManagement request"},
        {"recurring without sub-type",
         [](CEXRequest& r) {
             validAuth(r);
             // A missing sub-type is reported as invalid here, whereas ICCManagement and Query
             // have a separate message for a missing one.
             r.setRequestType(CEXRequestTypeRecurring);
         },
         "Invalid SubType for Recurring request"},
        {"query fraud state without reference",
         [](CEXRequest& r) {
             validAuth(r);
             r.setRequestType(CEXRequestTypeQuery);
             // FraudState is an accepted query, so the check moves on to the reference, which
             // validAuth does not set.
             r.setSubType("FraudState");
         },
         "VureDuduReference must be specified for FraudState requests"},
        {"query without sub-type",
         [](CEXRequest& r) {
             validAuth(r);
             r.setRequestType(CEXRequestTypeQuery);
         },
         "SubType must be specified for Query requests"},
        {"query unknown sub-type",
         [](CEXRequest& r) {
             validAuth(r);
             r.setRequestType(CEXRequestTypeQuery);
             r.setSubType("Balance");
         },
         "Invalid SubType for Query request"},
        {"recurring values on an auth",
         [](CEXRequest& r) {
             validAuth(r);
             // One recurring value is enough to refuse a request of another type, even when
             // everything else would pass.
             r.setRecurringRegularMaximumPayments(3);
         },
         "Recurring properties cannot be specified for Auth requests"},
        {"recurring values on an unset type",
         [](CEXRequest& r) {
             validAuth(r);
             // An unset type is named -1 in the message. The recurring values are still refused,
             // so the rule does not depend on having a named type.
             r.setRequestType(CEXRequestTypeUnset);
             r.setRecurringActionDate("x");
         },
         "Recurring properties cannot be specified for -1 requests"},
    });
}

// The messages name different things: some the sub-type Setup, others the frequency. The expected
// text therefore also shows which value was used to build it.
TEST(RequestValidation, RecurringSetupRules) {
    runCases({
        {"valid setup", recurringSetup, nullptr},
        {"no regular amount, monthly",
         [](CEXRequest& r) {
             recurringSetup(r);
             r.setRecurringRegularAmount(std::nullopt);
         },
         "RecurringRegularAmount must be specified for Monthly requests"},
        {"no regular amount, frequency unset",
         [](CEXRequest& r) {
             recurringSetup(r);
             r.setRecurringRegularAmount(std::nullopt);
             // Both the amount and the frequency are missing, and the amount is the one reported.
             // Its message names the frequency, which prints as -1 when unset.
             r.setRecurringRegularFrequency(CEXFrequencyUnset);
         },
         "RecurringRegularAmount must be specified for -1 requests"},
        {"ad hoc needs no regular amount",
         [](CEXRequest& r) {
             recurringSetup(r);
             r.setRecurringRegularAmount(std::nullopt);
             // AdHoc is the frequency that lifts the need for a regular amount, since Monthly and
             // an unset frequency both fail without one.
             r.setRecurringRegularFrequency(CEXFrequencyAdHoc);
         },
         nullptr},
        {"regular amount without frequency",
         [](CEXRequest& r) {
             recurringSetup(r);
             r.setRecurringRegularFrequency(CEXFrequencyUnset);
         },
         "RecurringRegularFrequency must be specified for Setup requests"},
        {"amount on setup",
         [](CEXRequest& r) {
             recurringSetup(r);
             r.setAmount("1");
         },
         "Amount cannot be specified for Setup requests"},
        {"no user reference",
         [](CEXRequest& r) {
             recurringSetup(r);
             r.setUserReference(std::nullopt);
         },
         "UserReference must be specified for Setup requests"},
        {"final without end",
         [](CEXRequest& r) {
             recurringSetup(r);
             // A final amount needs to know when the plan ends, by a final date, a regular end
             // date or a maximum number of payments; this setup has none of them.
             r.setRecurringFinalAmount("9");
         },
         "RecurringFinalAmount must be specified with RecurringFinalDate, RecurringRegularEndDate or "
         "RecurringRegularMaximumPayments"},
        {"final date without layout",
         [](CEXRequest& r) {
             recurringSetup(r);
             r.setRecurringFinalAmount("9");
             // The date satisfies the end rule of the case above, so the check goes on and finds
             // that its layout is missing.
             r.setRecurringFinalDate("311225");
         },
         "RecurringFinalDate and RecurringFinalDateFormat must be specified"},
        {"final date not conforming",
         [](CEXRequest& r) {
             recurringSetup(r);
             // Four characters cannot fill the six of ddMMyy, so the layout itself is accepted and
             // the date is refused.
             r.setRecurringFinalDate("3112");
             r.setRecurringFinalDateFormat("ddMMyy");
         },
         "RecurringFinalDate does not conform to RecurringFinalDateFormat"},
        {"final on ad hoc",
         [](CEXRequest& r) {
             recurringSetup(r);
             // The date and its layout agree, so what fails is the combination: an ad hoc plan
             // cannot have a final payment.
             r.setRecurringRegularFrequency(CEXFrequencyAdHoc);
             r.setRecurringFinalDate("311225");
             r.setRecurringFinalDateFormat("ddMMyy");
         },
         "RecurringFinal cannot be specified with RecurringRegularFrequency AdHoc"},
        {"initial without amount",
         [](CEXRequest& r) {
             recurringSetup(r);
             r.setRecurringInitialDate("010125");
         },
         "RecurringInitialAmount must be specified with RecurringInitialDate"},
        {"start layout too long",
         [](CEXRequest& r) {
             recurringSetup(r);
             // The characters of this layout are all permitted, so it is the length of 11 that is
             // refused. The offline date and time accepts a layout of 19, so the limit depends on
             // the field.
             r.setRecurringRegularStartDate("01012025 101");
             r.setRecurringRegularStartDateFormat("ddMMyyyy HH");
         },
         "RecurringReguarStateDateFormat has an invalid format"},
        {"start layout bad character",
         [](CEXRequest& r) {
             recurringSetup(r);
             r.setRecurringRegularStartDate("010125");
             // Capital Y is not a layout letter; the six-character ddMMyy is accepted elsewhere,
             // which leaves the letter as the reason.
             r.setRecurringRegularStartDateFormat("ddMMYY");
         },
         "RecurringRegularStartDateFormat has an invalid format"},
        {"end date alone",
         [](CEXRequest& r) {
             recurringSetup(r);
             // A missing layout for the end date is reported as an invalid one, unlike the final
             // date, whose message says that both must be given.
             r.setRecurringRegularEndDate("010125");
         },
         "RecurringRegularEndDateFormat has an invalid format"},
        {"negative payments",
         [](CEXRequest& r) {
             recurringSetup(r);
             // Zero is within the stated limit, so only a negative count is refused.
             r.setRecurringRegularMaximumPayments(-1);
         },
         "RecurringRegularMaximumPayments must be >= 0"},
    });
}

TEST(RequestValidation, RecurringActionRules) {
    runCases({
        {"cancel with amount", [](CEXRequest& r) { recurringAction(r, "Cancel"); },
         "Amount cannot be specified for Cancel requests"},
        {"ad hoc with amount", [](CEXRequest& r) { recurringAction(r, "AdHoc"); }, nullptr},
        {"process without reference",
         [](CEXRequest& r) {
             recurringAction(r, "Process");
             // Needed because recurringAction supplies a well-formed reference, which would
             // otherwise satisfy this rule.
             r.setVureDuduReference(std::nullopt);
         },
         "VureDuduReference must be specified for Process requests"},
        {"ad hoc with regular values",
         [](CEXRequest& r) {
             recurringAction(r, "AdHoc");
             // An action works on an existing plan, so values that describe the plan itself are
             // refused.
             r.setRecurringRegularAmount("1");
         },
         "RecurringRegular properties cannot be specified for AdHoc requests"},
        {"action date without layout",
         [](CEXRequest& r) {
             recurringAction(r, "AdHoc");
             // With a date but no layout, the layout is blamed; with a layout but no date, as in
             // the next case, the date is. Both halves are needed for either to be accepted.
             r.setRecurringActionDate("010125");
         },
         "RecurringActionDateFormat has an invalid format"},
        {"action layout without date",
         [](CEXRequest& r) {
             recurringAction(r, "AdHoc");
             r.setRecurringActionDateFormat("ddMMyy");
         },
         "RecurringActionDate does not conform to RecurringActionDateFormat"},
        {"action date and layout",
         [](CEXRequest& r) {
             recurringAction(r, "AdHoc");
             // The separators count as well: the date has its dashes in the same positions as
             // dd-MM-yy, and both are eight characters long.
             r.setRecurringActionDate("01-01-25");
             r.setRecurringActionDateFormat("dd-MM-yy");
         },
         nullptr},
    });
}

// Most setups here begin with a valid authorisation and spoil a single field, so a changed message
// points at the rule for that field.
TEST(RequestValidation, CommonRules) {
    runCases({
        {"enrolled without status",
         [](CEXRequest& r) {
             validAuth(r);
             // The enrolment answer and the transaction status form a pair; one without the other
             // is refused.
             r.setThreeDSecureCardHolderEnrolled(CEXThreeDSecureCardHolderEnrolledYes);
         },
         "3DSecureCardHolderEnrolled must be set with 3DSecureTransactionStatus"},
        {"failed authentication",
         [](CEXRequest& r) {
             validAuth(r);
             r.setThreeDSecureCardHolderEnrolled(CEXThreeDSecureCardHolderEnrolledYes);
             // The pair is complete here, but a failed authentication is itself a reason to refuse
             // the request.
             r.setThreeDSecureTransactionStatus(CEXThreeDSecureTransactionStatusFailed);
         },
         "Unable to authorise failed 3-D Secure authentication"},
        {"ECI of three digits",
         [](CEXRequest& r) {
             validAuth(r);
             // Enrolled No with status None is an acceptable pair, so these two lines let the
             // check get as far as the ECI.
             r.setThreeDSecureCardHolderEnrolled(CEXThreeDSecureCardHolderEnrolledNo);
             r.setThreeDSecureTransactionStatus(CEXThreeDSecureTransactionStatusNone);
             r.setThreeDSecureECI("123");
         },
         "ECI has an invalid length"},
        {"ECI with a letter",
         [](CEXRequest& r) {
             validAuth(r);
             r.setThreeDSecureCardHolderEnrolled(CEXThreeDSecureCardHolderEnrolledNo);
             r.setThreeDSecureTransactionStatus(CEXThreeDSecureTransactionStatusNone);
             // The length of two is right, so this reaches the digit test; three digits fail
             // earlier with a message about length.
             r.setThreeDSecureECI("0a");
         },
         "ECI has an invalid format"},
        {"IAV without algorithm",
         [](CEXRequest& r) {
             validAuth(r);
             r.setThreeDSecureCardHolderEnrolled(CEXThreeDSecureCardHolderEnrolledYes);
             r.setThreeDSecureTransactionStatus(CEXThreeDSecureTransactionStatusSuccessful);
             r.setThreeDSecureIAV("AAA=");
         },
         "3DSecureIAV must be set with 3DSecureIAVAlgorithm"},
        {"3-D Secure data alone",
         [](CEXRequest& r) {
             validAuth(r);
             // The ECI would be well formed, but it is refused as long as the enrolment answer and
             // the status are both missing.
             r.setThreeDSecureECI("05");
         },
         "3-D Secure data missing 3DSecureCardHolderEnrolled and 3DSecureTransactionStatus"},
        {"IP with 256",
         [](CEXRequest& r) {
             validAuth(r);
             // Only the first number is out of range; 255, used in the next case, is still
             // accepted.
             r.setOriginatingIpAddress("256.1.1.1");
         },
         "OriginatingIPAddress has an invalid format"},
        {"IP with leading zeros",
         [](CEXRequest& r) {
             validAuth(r);
             // Leading zeros are permitted, so 003 counts as a valid number of the address.
             r.setOriginatingIpAddress("003.10.0.255");
         },
         nullptr},
        {"IP with three numbers",
         [](CEXRequest& r) {
             validAuth(r);
             r.setOriginatingIpAddress("10.0.1");
         },
         "OriginatingIPAddress has an invalid format"},
        {"software name too long",
         [](CEXRequest& r) {
             validAuth(r);
             r.setSoftwareName(std::string(51, 'n'));
         },
         "SoftwareName has an invalid format"},
        {"no software version",
         [](CEXRequest& r) {
             validAuth(r);
             r.setSoftwareVersion(std::nullopt);
         },
         "SoftwareVersion must be specified for Auth requests"},
        {"terminal id of 7 digits",
         [](CEXRequest& r) {
             validAuth(r);
             // The id needs eight characters, and the next case shows that eight are not enough
             // unless they are digits.
             r.setTerminalId("1234567");
         },
         "TerminalId has an invalid format"},
        {"terminal id with a letter",
         [](CEXRequest& r) {
             validAuth(r);
             r.setTerminalId("1234567a");
         },
         "TerminalId has an invalid format"},
        {"empty transaction key",
         [](CEXRequest& r) {
             validAuth(r);
             // An empty key is present, so it fails on format and not as a missing value.
             r.setTransactionKey("");
         },
         "TransactionKey has an invalid format"},
        {"short reference",
         [](CEXRequest& r) {
             validAuth(r);
             // Three characters are refused, while the 36 of kGuid pass in other cases.
             r.setVureDuduReference("abc");
         },
         "VureDuduReference has an invalid format"},
        {"card hash alone",
         [](CEXRequest& r) {
             validAuth(r);
             // The hash has the length accepted in the stored card case, so it is the missing card
             // reference that fails.
             r.setCardHash(std::string(28, 'h'));
         },
         "CardHash and CardReference must be specified"},
        {"currency of mixed characters",
         [](CEXRequest& r) {
             validAuth(r);
             // A currency code is either digits or letters. A mix of both is refused even at the
             // right length of three, while GBP passes below.
             r.setCurrencyCode("8A6");
         },
         "CurrencyCode has an invalid format"},
        {"currency of letters",
         [](CEXRequest& r) {
             validAuth(r);
             r.setCurrencyCode("GBP");
         },
         nullptr},
        {"four-digit expiry, default layout",
         [](CEXRequest& r) {
             validAuth(r);
             // The default layout is yyMM, so 2512 fits without setting one. The slash in the next
             // case makes five characters against four and fails.
             r.setExpiryDate("2512");
         },
         nullptr},
        {"expiry with a slash",
         [](CEXRequest& r) {
             validAuth(r);
             r.setExpiryDate("25/12");
         },
         "ExpiryDate does not conform to ExpiryDateFormat"},
        {"dashed expiry and layout",
         [](CEXRequest& r) {
             validAuth(r);
             r.setExpiryDate("25-12");
             r.setExpiryDateFormat("yy-MM");
         },
         nullptr},
        {"capital Y in layout",
         [](CEXRequest& r) {
             validAuth(r);
             r.setExpiryDate("2512");
             r.setExpiryDateFormat("YYMM");
         },
         "ExpiryDateFormat has an invalid format"},
        {"offline date layout of 19",
         [](CEXRequest& r) {
             validAuth(r);
             // At 19 characters this is the longest layout used here, and it is accepted along
             // with slashes, colons and a space. The value has the same length and the same
             // separators.
             r.setOfflineDateTimeFormat("dd/MM/yyyy HH:mm:ss");
             r.setOfflineDateTime("01/01/2025 10:15:00");
         },
         nullptr},
        {"start date without layout",
         [](CEXRequest& r) {
             validAuth(r);
             // Clears the layout so that the start date stands alone; the expiry cases above show
             // that a date can otherwise pass with its default.
             r.setStartDateFormat(std::nullopt);
             r.setStartDate("2401");
         },
         "StartDate and StartDateFormat must be specified"},
        {"bad delivery e-mail",
         [](CEXRequest& r) {
             validAuth(r);
             r.addCardHolderEmailAddress(
                 std::make_shared<CEXEmailAddress>("a@b.com", CEXEmailAddressTypeHome));
             // The card holder's address set before it is fine, so the message has to name the
             // delivery list, where the bad one is.
             r.addDeliveryEmailAddress(
                 std::make_shared<CEXEmailAddress>("not an address", CEXEmailAddressTypeHome));
         },
         "DeliveryEmailAddress has an invalid format"},
        {"product amount",
         [](CEXRequest& r) {
             validAuth(r);
             // XYZ passes as a currency of three letters, so the grouping comma in the amount is
             // the only thing wrong.
             r.addProduct(std::make_shared<CEXProduct>("1,000", CEXAmountUnitMajor, std::nullopt,
                                                       std::nullopt, "XYZ", std::nullopt, std::nullopt,
                                                       std::nullopt, CEXProductRiskLow, std::nullopt));
         },
         "ProductAmount has an invalid format"},
        {"product currency",
         [](CEXRequest& r) {
             validAuth(r);
             r.addProduct(std::make_shared<CEXProduct>("10", CEXAmountUnitMajor, std::nullopt, std::nullopt,
                                                       "XY", std::nullopt, std::nullopt, std::nullopt,
                                                       CEXProductRiskLow, std::nullopt));
         },
         "ProductCurrencyCode has an invalid format"},
    });
}

// A request needs exactly one source of card data unless its type or sub-type lifts that. The
// cases therefore often clear track 2 from the base before adding the source they test.
TEST(RequestValidation, AmountsReferencesAndCardDetails) {
    const auto tag = CEXIccTag::iccTagWithTagValue("0x9f02", "000000001000");
    runCases({
        {"cash auth needs no card",
         [](CEXRequest& r) {
             validAuth(r);
             r.setTrack2(std::nullopt);
             // The Cash sub-type lifts the need for card data, which is why track 2 is cleared
             // here. The amount is still required, as the next case shows.
             r.setSubType("Cash");
         },
         nullptr},
        {"cash auth needs an amount",
         [](CEXRequest& r) {
             validAuth(r);
             r.setTrack2(std::nullopt);
             r.setSubType("Cash");
             r.setAmount(std::nullopt);
         },
         "Amount must be specified for Auth requests"},
        {"bare fraction",
         [](CEXRequest& r) {
             validAuth(r);
             // Digits are needed on one side of the point only, so .50 and 10. both pass. A point
             // alone is refused by isValidAmount.
             r.setAmount(".50");
         },
         nullptr},
        {"trailing point",
         [](CEXRequest& r) {
             validAuth(r);
             r.setAmount("10.");
         },
         nullptr},
        {"signed amount",
         [](CEXRequest& r) {
             validAuth(r);
             r.setAmount("-10");
         },
         "Amount has an invalid format"},
        {"grouped amount",
         [](CEXRequest& r) {
             validAuth(r);
             r.setAmount("1,000");
         },
         "Amount has an invalid format"},
        {"empty amount",
         [](CEXRequest& r) {
             validAuth(r);
             // An empty text counts as given, so the error is about format, while an absent amount
             // is reported as missing.
             r.setAmount("");
         },
         "Amount has an invalid format"},
        {"void without reason",
         [](CEXRequest& r) {
             validAuth(r);
             // The reference is missing as well, but the reason is the one reported. The next case
             // supplies the reason to reach the reference.
             r.setRequestType(CEXRequestTypeVoid);
         },
         "VoidReason must be specified for Void requests"},
        {"void without reference",
         [](CEXRequest& r) {
             validAuth(r);
             r.setRequestType(CEXRequestTypeVoid);
             r.setVoidReason(CEXVoidReasonCode01);
         },
         "VureDuduReference must be specified for Void requests"},
        {"referral approved without code",
         [](CEXRequest& r) {
             validAuth(r);
             r.setRequestType(CEXRequestTypeVoiceReferralNotification);
             // This result needs an authorisation code to go with it, which the setup leaves out.
             r.setVoiceReferralResult(CEXVoiceReferralResultCode0);
         },
         "AuthCode must be specified for VoiceReferralNotification requests"},
        {"referral unset",
         [](CEXRequest& r) {
             validAuth(r);
             // The code is missing here too, but an unset result is reported first.
             r.setRequestType(CEXRequestTypeVoiceReferralNotification);
         },
         "VoiceReferralResult must be specified for VoiceReferralNotification requests"},
        {"refund with track 2",
         [](CEXRequest& r) {
             validAuth(r);
             // Card data stands in for the reference here, and the Cheque sub-type does so in the
             // next case. With neither, a refund has to name the earlier transaction.
             r.setRequestType(CEXRequestTypeRefund);
         },
         nullptr},
        {"cheque refund",
         [](CEXRequest& r) {
             validAuth(r);
             r.setRequestType(CEXRequestTypeRefund);
             r.setTrack2(std::nullopt);
             r.setSubType("Cheque");
         },
         nullptr},
        {"refund without card or reference",
         [](CEXRequest& r) {
             validAuth(r);
             r.setRequestType(CEXRequestTypeRefund);
             r.setTrack2(std::nullopt);
         },
         "VureDuduReference must be specified for Refund requests"},
        {"no card details",
         [](CEXRequest& r) {
             validAuth(r);
             r.setTrack2(std::nullopt);
         },
         "CardDetails must be specified for Auth requests (ICC, Track2 or PAN)"},
        {"PAN and track 2",
         [](CEXRequest& r) {
             validAuth(r);
             // Track 2 comes from the base, so this makes a second source. The document generator
             // would pick one of them; validation refuses instead.
             r.setPan("4111111111111111");
         },
         "Ambiguous CardDetails. Multiple settings supplied"},
        {"ICC and wallet",
         [&](CEXRequest& r) {
             validAuth(r);
             r.setTrack2(std::nullopt);
             r.addIccTag(tag);
             // An extended property with this name counts as a card source of its own, so together
             // with an ICC tag it is ambiguous.
             r.addExtendedProperty(std::make_shared<CEXExtendedProperty>("DIGITAL-WALLET", "x"));
         },
         "Ambiguous CardDetails. Multiple settings supplied"},
        {"wallet alone",
         [](CEXRequest& r) {
             validAuth(r);
             r.setTrack2(std::nullopt);
             // The name is matched without regard to letter case, and two wallet properties still
             // count as one source.
             r.addExtendedProperty(std::make_shared<CEXExtendedProperty>("digital-wallet", "x"));
             r.addExtendedProperty(std::make_shared<CEXExtendedProperty>("Digital-Wallet", "y"));
         },
         nullptr},
        {"keyed PAN failing Luhn",
         [](CEXRequest& r) {
             validAuth(r);
             r.setTrack2(std::nullopt);
             // The Luhn sum of the number ending in 1 is 30. With 2 as its last digit the sum is
             // 31, which is not a multiple of ten.
             r.setPan("4111111111111112");
             r.setExpiryDate("2512");
         },
         "PAN has an invalid format"},
        {"keyed PAN too short",
         [](CEXRequest& r) {
             validAuth(r);
             r.setTrack2(std::nullopt);
             r.setPan("42424242424");
             r.setExpiryDate("2512");
         },
         "PAN has an invalid format"},
        {"keyed PAN passing",
         [](CEXRequest& r) {
             validAuth(r);
             r.setTrack2(std::nullopt);
             r.setPan("4111111111111111");
             r.setExpiryDate("2512");
         },
         nullptr},
        {"keyed PAN without expiry",
         [](CEXRequest& r) {
             validAuth(r);
             r.setTrack2(std::nullopt);
             // Track 2 brings its own expiry, but a keyed number has none, so the date has to be
             // given separately.
             r.setPan("4111111111111111");
         },
         "ExpiryDate must be specified for manual card details"},
        {"issue number of three digits",
         [](CEXRequest& r) {
             validAuth(r);
             r.setTrack2(std::nullopt);
             r.setPan("4111111111111111");
             r.setExpiryDate("2512");
             r.setIssueNumber("123");
         },
         "IssueNumber has an invalid format"},
        {"stored card skips PAN checks",
         [](CEXRequest& r) {
             validAuth(r);
             r.setTrack2(std::nullopt);
             // A well-formed reference and hash replace the PAN, and no expiry date is asked for
             // either.
             r.setCardReference(kGuid);
             r.setCardHash(std::string(28, 'h'));
         },
         nullptr},
        {"ICC without type",
         [&](CEXRequest& r) {
             validAuth(r);
             r.setTrack2(std::nullopt);
             r.addIccTag(tag);
             // The type is EMV unless changed, so it has to be cleared to reach this rule.
             r.setIccType(std::nullopt);
         },
         "ICCType must be specified for ICCTag details"},
        {"null ICC entry",
         [&](CEXRequest& r) {
             validAuth(r);
             r.setTrack2(std::nullopt);
             r.addIccTag(tag);
             // The null follows a good tag, which shows that checking does not stop after the
             // first entry.
             r.addIccTag(nullptr);
         },
         "ICCTag must be specified for ICCTag details"},
        {"ICC tag without value before one without name",
         [](CEXRequest& r) {
             validAuth(r);
             r.setTrack2(std::nullopt);
             // The first tag lacks a value and the second a name. The value is reported, so tags
             // are checked one after another, not all names before all values.
             r.addIccTag(CEXIccTag::iccTagWithTag("0x9f02"));
             r.addIccTag(CEXIccTag::iccTagWithTagValue("", "00"));
         },
         "ICCTag Value must be specified for ICCTag details"},
        {"track 1 too long",
         [](CEXRequest& r) {
             validAuth(r);
             r.setTrack1(std::string(80, '1'));
         },
         "Track1 has an invalid format"},
        {"hexadecimal track 2",
         [](CEXRequest& r) {
             validAuth(r);
             // This form uses D as the separator and has no sentinels at either end.
             r.setTrack2("4111111111111111D2512101");
         },
         nullptr},
        {"end sentinel then check character",
         [](CEXRequest& r) {
             validAuth(r);
             // One character may follow the end sentinel; the rule is not that the question mark
             // comes last.
             r.setTrack2(";4111=2512?7");
         },
         nullptr},
        {"track 3 too long",
         [](CEXRequest& r) {
             validAuth(r);
             r.setTrack3(std::string(108, '3'));
         },
         "Track3 has an invalid format"},
        {"CSC of two digits",
         [](CEXRequest& r) {
             validAuth(r);
             r.setCsc("12");
         },
         "CSC has an invalid format"},
        {"CSC of five digits",
         [](CEXRequest& r) {
             validAuth(r);
             r.setCsc("12345");
         },
         "CSC has an invalid format"},
        {"CSC of four digits",
         [](CEXRequest& r) {
             validAuth(r);
             // Four digits pass, while two and five are refused above.
             r.setCsc("1234");
         },
         nullptr},
    });
}

// The caller gets the same message for every track 2 failure, so the log line is what tells the
// cause. That line must not repeat the track itself.
TEST(RequestValidation, Track2FailuresAreLoggedWithoutTheData) {
    // The first row starts with ; but has no ? at the end. The second is 41 characters with its
    // sentinels, too long, and the empty track also fails on length. The row without sentinels is
    // caught by the pattern.
    const struct {
        std::string track2;
        const char* line;
    } cases[] = {
        {";4111111111111111=2512101", "Track2 end sentinal check failed"},
        {";" + std::string(39, '4') + "?", "Track2 length check failed"},
        {"4111=2512", "Track2 Regex failed"},
        {"", "Track2 length check failed"},
    };
    for (const auto& c : cases) {
        // Set up before validate so that its log lines are captured, and made anew for each case
        // so that a line from an earlier row cannot satisfy this one.
        vplatform::LogCapture log;
        CEXRequest r;
        validAuth(r);
        r.setTrack2(c.track2);
        const auto error = r.validate();
        ASSERT_TRUE(error) << c.track2;
        EXPECT_EQ(error->localizedDescription, "Track2 has an invalid format");
        EXPECT_TRUE(log.contains(c.line)) << log.joined();
        // An empty text is found in any text, so searching for it would prove nothing.
        if (!c.track2.empty()) {
            EXPECT_FALSE(log.contains(c.track2));
        }
    }
}

TEST(RequestValidation, PatternTests) {
    EXPECT_TRUE(CEXRequest::isValidEmailAddress("first.last@example.com"));
    // A quoted name may hold spaces and escaped quotes, and a domain may be an address in square
    // brackets.
    EXPECT_TRUE(CEXRequest::isValidEmailAddress("\"odd \\\"quoted\\\"\"@[10.0.0.1]"));
    // The domain needs no dot.
    EXPECT_TRUE(CEXRequest::isValidEmailAddress("x@localhost"));
    // Dots separate parts that cannot be empty, so two in a row are refused.
    EXPECT_FALSE(CEXRequest::isValidEmailAddress("first..last@example.com"));
    EXPECT_FALSE(CEXRequest::isValidEmailAddress("a b@example.com"));
    EXPECT_FALSE(CEXRequest::isValidEmailAddress("a@b@c"));
    EXPECT_FALSE(CEXRequest::isValidEmailAddress("a@"));
    EXPECT_FALSE(
        CEXRequest::isValidEmailAddress("caf\xC3\xA9@example.com"));  // Latin-1 range is outside atoms
    // An absent address counts as invalid, so a caller that treats it as optional has to test for
    // it first.
    EXPECT_FALSE(CEXRequest::isValidEmailAddress(std::nullopt));

    EXPECT_TRUE(CEXRequest::isValidAmount("0"));
    EXPECT_FALSE(CEXRequest::isValidAmount("."));
    EXPECT_FALSE(CEXRequest::isValidAmount("1.2.3"));
    // No digits give a sum of 0, which is a multiple of ten. Passing this test therefore says
    // nothing about length, which has to be checked apart from it.
    EXPECT_TRUE(CEXRequest::isValidLuhn(""));
    // Worked from the right: the undoubled digits give 42 and the doubled ones, with nines cast
    // out, give 28. The total of 70 is a multiple of ten.
    EXPECT_TRUE(CEXRequest::isValidLuhn("79927398713"));
    // An empty text has no wrong character but is still not a letter string.
    EXPECT_FALSE(CEXRequest::isLetterString(""));
    EXPECT_TRUE(CEXRequest::isNumericString("0826"));
    // Letter case matters: M and m are both accepted, and so is H, but h is not. Besides letters,
    // only the space and these four separators pass.
    for (char32_t c : std::u32string_view(U" -./:HMdmsy"))
        EXPECT_TRUE(CEXRequest::isValidDateTimeFormatCharacter(c));
    for (char32_t c : std::u32string_view(U"YDhSa,"))
        EXPECT_FALSE(CEXRequest::isValidDateTimeFormatCharacter(c));
}
