/*
 * Table-driven checks of the record that OrvikTransactionRecord::build derives from an
 * OrvikRecordFacts. Each case pairs a function that fills in the facts with one that inspects the
 * finished record. A single loop sets the fields common to all cases, lets the case add its own,
 * builds the record and hands it to the check. The expectations cover derived values as well as
 * card data that must not reach the record.
 */
#include "tillora/pinpad/orvik_transaction_record.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tillora/common/transaction_details.h"

namespace vendamo {
namespace {

std::shared_ptr<CEXIccTag> recordTag(const std::string& tag, const std::string& value) {
    return CEXIccTag::iccTagWithTagValue(tag, value);
}

std::shared_ptr<AuthResponse> recordAnswer(std::int32_t onlineResult, OptionalText authCode) {
    auto answer = std::make_shared<AuthResponse>();
    answer->setOnlineResultCode(onlineResult);
    answer->setAuthCode(std::move(authCode));
    return answer;
}

// Keeps the record's order, so a comparison catches missing, extra and reordered tags alike. A tag
// without a name shows up as an empty string instead of being skipped.
std::vector<std::string> keptTags(const TransactionDetails& record) {
    std::vector<std::string> kept;
    for (const auto& tag : record.iccTags()) kept.push_back(tag->tag().value_or(""));
    return kept;
}

// The cases the driver's own record tests leave out: a tap, a swipe, a partial approval and an offline
// approval without any gateway answer.
TEST(OrvikTransactionRecord, EachWayOfReadingTheCardKeepsWhatItsRecordNeedsAndNoMore) {
    struct Case {
        const char* name;
        std::function<void(OrvikRecordFacts&)> facts;
        std::function<void(const TransactionDetails&)> check;
    };
    const std::vector<Case> cases{
        {"a Visa tap verified on the phone, approved offline",
         [](OrvikRecordFacts& f) {
             f.interfaceType = 3;
             f.checks.transactionApproved = true;
             f.checks.isOffline = true;
             f.offlineAuthCode = std::string("Y1");
             // The last three tags must not survive into the record. The 0x5a expected below is
             // not among these inputs: build has to add it, holding just 0119 from the masked
             // number in 0xdfae5a, whose trailing FF is dropped for iccPan.
             f.iccTags = {recordTag("0x9f06", "a000000003101001"),
                          recordTag("0xdf28", "03"),
                          recordTag("0xdfae5a", "476173FFFFFF0119FF"),
                          recordTag("0xdfae04", "9876543210ABCDEF"),
                          recordTag("0x5f20", "4A4F484E"),
                          recordTag("encryptedcarddetails", "DEADBEEF")};
         },
         [](const TransactionDetails& r) {
             EXPECT_EQ(r.processType(), 3) << "a Visa tap";
             // The input has 16 lower-case characters, a000000003101001; the record keeps the
             // first 14 in upper case.
             EXPECT_EQ(r.applicationIdentifier(), "A0000000031010") << "the AID cut to 14 characters";
             EXPECT_TRUE(r.consumerDeviceVerificationCarriedOut());
             EXPECT_FALSE(r.pinVerified());
             EXPECT_TRUE(r.isOffline());
             EXPECT_EQ(r.authCode(), "Y1") << "the card's own code without a gateway answer";
             EXPECT_EQ(r.iccPan(), "476173FFFFFF0119");
             EXPECT_EQ(keptTags(r), (std::vector<std::string>{"0x9f06", "0xdf28", "0x5a"}))
                 << "no PIN block, no name, no encrypted data";
             EXPECT_EQ(r.iccTags()[2]->value(), "0119") << "the card number's last four digits only";
         }},
        {"a swipe after a chip fault, approved online with an online PIN",
         [](OrvikRecordFacts& f) {
             f.interfaceType = 2;
             f.answer = recordAnswer(2, std::string("A12345"));
             f.checks.transactionApproved = true;
             f.checks.msrFallback = true;
             f.checks.magstripeOnlinePinRequired = true;
             // Without this leftover tag, the checks for empty ICC data and no application
             // identifier would have nothing to filter out.
             f.iccTags = {recordTag("0x9f06", "a0000000041010")};  // left from the chip attempt
         },
         [](const TransactionDetails& r) {
             EXPECT_EQ(r.processType(), 1);
             EXPECT_TRUE(r.isFallback());
             // No ICC tag here speaks of a PIN, so this has to follow from
             // magstripeOnlinePinRequired.
             EXPECT_TRUE(r.pinVerified());
             EXPECT_EQ(r.authCode(), "A12345");
             EXPECT_TRUE(r.iccTags().empty()) << "a swipe records no ICC data";
             EXPECT_FALSE(r.applicationIdentifier());
         }},
        {"a chip sale approved in part",
         [](OrvikRecordFacts& f) {
             f.interfaceType = 1;
             f.answer = recordAnswer(3, std::string("P00001"));
             f.checks.transactionApproved = true;
         },
         [](const TransactionDetails& r) {
             // A partial approval yields the plain approved result, 1; online result 3 is not
             // passed through.
             EXPECT_EQ(r.result(), 1);
             EXPECT_EQ(r.processType(), 0);
         }},
        {"a chip sale declined after the gateway's approval",
         [](OrvikRecordFacts& f) {
             f.interfaceType = 1;
             f.answer = recordAnswer(2, std::string("A1"));
             // The online result is 2, as in the approved swipe, so this flag alone turns the
             // outcome into a decline.
             f.checks.transactionApproved = false;
             f.iccTags = {recordTag("0x9f34", "420302")};
         },
         [](const TransactionDetails& r) {
             EXPECT_EQ(r.result(), 2);
             EXPECT_TRUE(r.pinVerified()) << "the PIN was checked online all the same";
         }},
    };
    for (const auto& c : cases) {
        // Names the case in any failure raised inside its lambdas, until the iteration ends.
        SCOPED_TRACE(c.name);
        // Fresh facts for each case, so no flag or tag carries over from the one before.
        OrvikRecordFacts facts;
        facts.amount = 1000;
        facts.transactionType = 1;
        facts.terminalIdentifier = std::string("22000001");
        c.facts(facts);
        const auto record = OrvikTransactionRecord::build(facts);
        // Leaves the whole test on a null record, before the dereferences below; the remaining
        // cases then do not run.
        ASSERT_TRUE(record);
        EXPECT_EQ(record->terminalIdentifier(), "22000001");
        c.check(*record);
    }
}

}  // namespace
}  // namespace vendamo
