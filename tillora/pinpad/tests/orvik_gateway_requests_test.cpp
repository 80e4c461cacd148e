/*
 * Checks how the facts gathered about one payment become the gateway's requests. Card data is
 * built first from the reader's tags, then the authorisation request is built from the same facts
 * together with that card data, so most checks change a field of the facts and build again.
 * Further tests cover which requests are stored offline and what answer stands in for a document
 * that could not be written. Tags and properties are flattened to name=value text, so one
 * comparison covers content, spelling and order.
 */
#include "tillora/pinpad/orvik_gateway_requests.h"

#include <gtest/gtest.h>

#include "tillora/pinpad/orvik_command.h"
#include "tillora/vureduduxml/cex_records.h"

namespace vendamo {
namespace {

std::shared_ptr<CEXIccTag> tag(const std::string& name, const std::string& value) {
    return CEXIccTag::iccTagWithTagValue(name, value);
}

// A missing tag or value becomes empty text, so a half-filled entry shows as a mismatch such as
// "=C1C2" instead of throwing.
std::vector<std::string> tagsOf(const OrvikGatewayRequests::IccTags& tags) {
    std::vector<std::string> out;
    for (const auto& t : tags) out.push_back(t->tag().value_or("") + "=" + t->value().value_or(""));
    return out;
}

std::vector<std::string> propertiesOf(const OrvikGatewayRequests::Extended& extended) {
    std::vector<std::string> out;
    for (const auto& p : extended) out.push_back(p->name().value_or("") + "=" + p->value().value_or(""));
    return out;
}

// Names and hex digits are in lower case here while the expectations are in upper case, so the
// tests also cover the change of case.
OrvikGatewayFacts chipCard() {
    OrvikGatewayFacts facts;
    facts.interfaceType = 1;
    facts.iccTags = {tag("0x9f06", "a0000000041010"),
                     tag("0xdfae02", "c1c2"),
                     tag("0xdfae03", "ff01"),
                     tag("0xdfae5a", "541333ffffff0011"),
                     tag("0xdfae04", "9876543210abcdef"),
                     tag("0xdfae05", "ee02"),
                     tag("0xdfae57", "541333******0011=2512"),
                     tag("0x95", "8000000000")};
    return facts;
}

TEST(OrvikGatewayRequests, TheCardsTagsAsTheGatewayTakesThem) {
    auto facts = chipCard();
    facts.padTakesPin = true;
    const auto card = OrvikGatewayRequests::cardData(facts);
    // Of the eight tags three stay tags, 0xdfae02 under a new name. 0xdfae03 becomes dukptksn,
    // 0xdfae04 and 0xdfae05 become the onlinepin block and its key serial number, and 0xdfae57
    // becomes the masked track. The order counts too: the added 0x9F03 comes last.
    EXPECT_EQ(tagsOf(card.tags),
              (std::vector<std::string>{"0x9F06=A0000000041010", "ENCRYPTEDCARDDETAILS=C1C2",
                                        "0x95=8000000000", "0x9F03=000000000000"}))
        << "the masked PAN and the PIN block never travel as tags; the other amount is added";
    EXPECT_EQ(propertiesOf(card.extended),
              (std::vector<std::string>{"dukptproduct=MI01", "dukptksn=FF01", "onlinepin-type=DUKPT",
                                        "onlinepin-product=MI01", "onlinepin-block=9876543210ABCDEF",
                                        "onlinepin-dukptksn=EE02"}));
    EXPECT_TRUE(card.onlinePinPresent);
    EXPECT_EQ(card.maskedTrack2, "541333******0011=2512");

    // The PIN tags are still among the facts, so it is the flag alone that keeps the block out.
    facts.padTakesPin = false;
    const auto withoutPin = OrvikGatewayRequests::cardData(facts);
    EXPECT_FALSE(withoutPin.onlinePinPresent);
    for (const auto& p : propertiesOf(withoutPin.extended))
        EXPECT_EQ(p.find("onlinepin-block"), std::string::npos) << "a pad that takes no PIN sends no block";

    // On a stripe 0xdfae6b both stays a tag and supplies the masked track, whereas the chip's
    // 0xdfae57 is taken out of the tags.
    facts.interfaceType = 2;
    facts.iccTags = {tag("0xdfae6b", "476173******0119=2512")};
    const auto stripe = OrvikGatewayRequests::cardData(facts);
    EXPECT_EQ(tagsOf(stripe.tags), (std::vector<std::string>{"0xDFAE6B=476173******0119=2512"}))
        << "a stripe gets no chip defaults";
    EXPECT_EQ(stripe.maskedTrack2, "476173******0119=2512");
    // Facts without an interface type get no added 0x9F03 either.
    EXPECT_TRUE(OrvikGatewayRequests::cardData(OrvikGatewayFacts{}).tags.empty());
}

TEST(OrvikGatewayRequests, TheAuthorisationRequest) {
    auto facts = chipCard();
    facts.transactionType = 1;
    facts.amount = 1000;
    facts.gratuity = 250;
    facts.reference = "REF-1";
    facts.maskedTrack2 = "older";
    OrvikGatewayRequests::Extended location{std::make_shared<CEXExtendedProperty>("latitude", "51.5")};
    const auto card = OrvikGatewayRequests::cardData(facts);
    const auto request = OrvikGatewayRequests::authRequest(facts, card, location);
    // The gratuity is added to the amount, 1000 + 250 = 1250, and is also sent on its own.
    EXPECT_EQ(request.amount(), "1250");
    EXPECT_EQ(request.gratuity(), "250");
    EXPECT_EQ(request.maskedTrack2(), "541333******0011=2512") << "the card's own masked track wins";
    // The location's properties are appended after the card's.
    EXPECT_EQ(propertiesOf(request.extendedProperties()).back(), "latitude=51.5");

    // The card data still holds a masked track and the facts hold "older", so the flag has to
    // override both.
    facts.checks.isGetCardDetails = true;
    EXPECT_FALSE(OrvikGatewayRequests::authRequest(facts, card, {}).maskedTrack2())
        << "a card-details read sends no masked track";

    // With no tags to read, dukptksn comes from the key serial number in the facts, and the track
    // passes through unchanged.
    OrvikGatewayFacts stripe;
    stripe.interfaceType = 2;
    stripe.keySerialNumber = "FFFF9876543210E00001";
    stripe.track2 = "ENCRYPTED";
    const auto swiped = OrvikGatewayRequests::authRequest(stripe, OrvikGatewayRequests::cardData(stripe), {});
    EXPECT_EQ(propertiesOf(swiped.extendedProperties()),
              (std::vector<std::string>{"dukptproduct=MI01", "dukptksn=FFFF9876543210E00001"}));
    EXPECT_EQ(swiped.track2(), "ENCRYPTED");
}

TEST(OrvikGatewayRequests, StoredRequestsKindsAndWhenNothingIsStored) {
    OrvikGatewayFacts facts;
    facts.interfaceType = 1;
    int asked = 0;
    const auto stored = [&](std::int32_t kind, std::shared_ptr<RequestResponse> answer) {
        // The same callback is passed for both questions, so a count of zero proves that neither
        // was asked.
        const auto ask = [&] {
            ++asked;
            return true;
        };
        return OrvikGatewayRequests::storedOffline(kind, facts, answer, ask, ask);
    };
    EXPECT_FALSE(stored(ActionTypeOnlineConfirmation, nullptr)) << "no configuration, no offline processing";

    auto answered = std::make_shared<AuthResponse>();
    answered->setOnlineResultCode(2);
    EXPECT_FALSE(stored(ActionTypeOfflineNotification, answered)) << "the gateway took it";
    EXPECT_EQ(asked, 0) << "the card's dates and the store's room are not asked for nothing";

    // The second argument picks the sale (1) or the refund (2) form. The kind picks the rest: a
    // confirmation, a plain request for an offline notification, or a void for both a deferred
    // authorisation and an online void.
    EXPECT_EQ(OrvikGatewayRequests::requestType(ActionTypeOnlineConfirmation, 1),
              TLROfflineRequestTypeSaleConf);
    EXPECT_EQ(OrvikGatewayRequests::requestType(ActionTypeOnlineConfirmation, 2),
              TLROfflineRequestTypeRefundConf);
    EXPECT_EQ(OrvikGatewayRequests::requestType(ActionTypeOfflineNotification, 1), TLROfflineRequestTypeSale);
    EXPECT_EQ(OrvikGatewayRequests::requestType(ActionTypeDeferredAuthNotification, 2),
              TLROfflineRequestTypeRefundVoid);
    EXPECT_EQ(OrvikGatewayRequests::requestType(ActionTypeOnlineVoid, 1), TLROfflineRequestTypeSaleVoid);
    EXPECT_EQ(OrvikGatewayRequests::authType(ActionTypeOfflineNotification), 1);
    EXPECT_EQ(OrvikGatewayRequests::authType(ActionTypeVoiceReferralNotification), 2);
    EXPECT_EQ(OrvikGatewayRequests::authType(ActionTypeDeferredAuthNotification), 3);
    EXPECT_EQ(OrvikGatewayRequests::authType(ActionTypeOnlineConfirmation), 0);
}

TEST(OrvikGatewayRequests, ADocumentThatCannotBeWrittenStandsAsItsAnswer) {
    // Codes 5010 and 5998 give result 1, while 3001 and a missing error give 0. A missing error
    // still yields one entry, with code 0, so a reader of the answer finds exactly one error in
    // each case.
    struct Case {
        std::optional<long> error;
        std::int32_t result;
    } cases[] = {{5010, 1}, {5998, 1}, {3001, 0}, {std::nullopt, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.value_or(-1));
        const auto answer = OrvikGatewayRequests::unwritten(
            c.error ? std::optional(vplatform::Error{"Tillora", *c.error, "", {}}) : std::nullopt);
        EXPECT_EQ(answer->onlineResultCode(), c.result);
        // Fatal on purpose of the next line, which reads the first entry and needs it to exist.
        ASSERT_EQ(answer->errors().size(), 1u);
        EXPECT_EQ(answer->errors()[0].code, c.error.value_or(0));
    }
}

}  // namespace
}  // namespace vendamo
