/*
 * Checks that archived values come back unchanged and that unreadable documents are refused with
 * an error. The usual path encodes an object to a value, wraps it in a document under a class
 * name, unwraps it under the same name and decodes the root. The parameter tests also pin what
 * equality compares, because the round trips use it as their check and it leaves some fields out.
 */
#include <gtest/gtest.h>

#include "draviton/common/dvt_archive.h"
#include "draviton/core/dvt_transaction_parameters.h"

namespace draviton {
namespace {

using vplatform::Value;

TEST(Archive, RejectsDocumentsItCannotRead) {
    const auto good = archive::archivedData("DVTAmount", DVTAmount::initWithInteger(1).encode());
    // Proves that the good document is readable, so its later refusal under another class name is
    // due to the name alone.
    ASSERT_TRUE(archive::unarchivedObject(good, "DVTAmount"));

    struct Case {
        std::string document;
        const char* className;
    };
    // The headers differ from a valid one in a single respect each: format, version number,
    // version type or root type. A version of "1" as text is refused, not converted.
    const Case cases[] = {
        {"not json", "DVTAmount"},
        {R"([1,2])", "DVTAmount"},
        {R"({"format":"other","version":1,"class":"DVTAmount","root":{}})", "DVTAmount"},
        {R"({"format":"draviton-archive","version":2,"class":"DVTAmount","root":{}})", "DVTAmount"},
        {R"({"format":"draviton-archive","version":"1","class":"DVTAmount","root":{}})", "DVTAmount"},
        {R"({"format":"draviton-archive","version":1,"class":"DVTAmount","root":[]})", "DVTAmount"},
        {vplatform::stringOf(good), "DVTCredentials"},
        // Nested far past any real archive: refused before anything recurses over it.
        {R"({"format":"draviton-archive","version":1,"class":"DVTAmount","root":{"x":)" +
             std::string(100000, '[') + std::string(100000, ']') + "}}",
         "DVTAmount"},
    };
    for (const auto& c : cases) {
        // Declared inside the loop so that an error left by one case cannot satisfy the next.
        std::optional<vplatform::Error> error;
        // Cut to 80 characters because the nested document is over 200,000 long.
        SCOPED_TRACE(c.document.substr(0, 80));
        EXPECT_FALSE(archive::unarchivedObject(vplatform::bytesOf(c.document), c.className, &error));
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, archive::kArchiveErrorDomain);
    }
}

TEST(Archive, DataInsideValuesSurvives) {
    // The byte 0xFF cannot occur in UTF-8 text, so raw data needs an encoding of its own. The
    // plain dictionary with the key $data must come back as a dictionary and not be taken for
    // data.
    const Value original = {{"blob", vplatform::dataValue({0x00, 0xFF, 0x10})},
                            {"list", {1, "two", vplatform::dataValue({0x01})}},
                            {"plain", {{"$data", 5}}}};
    const auto document = archive::archivedData("T", archive::encodeValue(original));
    const auto root = archive::unarchivedObject(document, "T");
    ASSERT_TRUE(root);
    EXPECT_EQ(archive::decodeValue(*root), original);
}

// Dates are milliseconds, the clock counts finer units in 64 bits: a date it cannot hold reads as no
// date instead of wrapping round to another one.
TEST(Archive, DatesTheClockCannotHoldReadAsNoDate) {
    using std::chrono::milliseconds;
    // The cast truncates, which makes this the largest whole number of milliseconds that still
    // fits the clock's range; one more must be refused.
    const std::int64_t last =
        std::chrono::duration_cast<milliseconds>(vplatform::SystemTimePoint::duration::max()).count();
    struct Case {
        const char* name;
        Value value;
        bool read;
    };
    // The cases sit on both sides of each limit. The unsigned one is 2^64 - 1, which would turn
    // into -1 if forced into a signed number and pass for a moment just before 1970. Digits held
    // as text are not read as a date.
    const Case cases[] = {
        {"epoch", 0, true},
        {"2024", std::int64_t{1718487930000}, true},
        {"before 1970", std::int64_t{-86400000}, true},
        {"last the clock holds", last, true},
        {"first the clock holds", -last, true},
        {"one past the last", last + 1, false},
        {"one before the first", -last - 1, false},
        {"far past the last", std::int64_t{2628888888888885}, false},
        {"beyond a signed 64-bit number", std::uint64_t{18446744073709551615ULL}, false},
        {"text", "1718487930000", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto when = archive::decodeDate(c.value);
        // Stops on a mismatch; the refused cases then have no date to encode again.
        ASSERT_EQ(when.has_value(), c.read);
        if (when) {
            EXPECT_EQ(archive::encodeDate(*when), c.value) << "reads back as written";
        }
    }
}

TEST(Archive, AmountKeepsItsExactValue) {
    DVTAmount amount;
    // Four places are set directly, since rounding to cents would hide a loss in the archive.
    amount.setDecimalValue(DecimalNumber::fromString("1234.5678"));
    const auto root =
        archive::unarchivedObject(archive::archivedData("DVTAmount", amount.encode()), "DVTAmount");
    ASSERT_TRUE(root);
    EXPECT_EQ(DVTAmount::decode(*root).decimalValue()->toString(), "1234.5678");
    // An amount without a value stays without one and does not become zero.
    EXPECT_FALSE(DVTAmount::decode(DVTAmount().encode()).decimalValue());
}

TEST(TransactionParameters, ArchiveAndCopyKeepEveryField) {
    const auto credentials = DVTCredentials::create();
    credentials->setApiKey("k");
    auto parameters = DVTTransactionParameters::parametersWithAmountCredentials(
        DVTAmount::initWithInteger(1999), credentials);
    parameters->setCallbackUrl("https://127.0.0.1/callback");
    parameters->setRequireSignature(true);
    // The metadata includes raw bytes, so data nested inside the parameters is covered too.
    parameters->setMetadata(Value{{"order", "A-1"}, {"raw", vplatform::dataValue({1, 2})}});

    const auto root = archive::unarchivedObject(
        archive::archivedData("DVTTransactionParameters", parameters->encode()), "DVTTransactionParameters");
    ASSERT_TRUE(root);
    const auto restored = DVTTransactionParameters::decode(*root);
    EXPECT_TRUE(restored->isEqualToTransactionParameters(parameters.get()));
    // Checked separately because the equality above ignores this flag.
    EXPECT_TRUE(restored->requireSignature());
    EXPECT_EQ(restored->metadata(), parameters->metadata());
    EXPECT_EQ(restored->credentials()->apiKey(), "k");

    const auto copy = parameters->copy();
    EXPECT_TRUE(copy->isEqualToTransactionParameters(parameters.get()));
    // Compares pointers: changing the copy's credentials must not reach the original's.
    EXPECT_NE(copy->credentials(), parameters->credentials());  // its own credentials object
    EXPECT_TRUE(copy->requireSignature());
}

TEST(TransactionParameters, EqualityIgnoresTheSignatureFlag) {
    const auto credentials = DVTCredentials::create();
    auto a = DVTTransactionParameters::parametersWithAmountCredentials(DVTAmount::initWithInteger(500),
                                                                       credentials);
    // The amount comes from text instead of 500 cents and the credentials are a separate copy, so
    // equality has to go by content. The hashes must then agree as well, even with different
    // signature flags.
    auto b = DVTTransactionParameters::parametersWithAmountCredentials(
        DVTAmount(DecimalNumber::fromString("5")), credentials->copy());
    b->setRequireSignature(true);
    EXPECT_TRUE(a->isEqualToTransactionParameters(b.get()));
    EXPECT_EQ(a->hash(), b->hash());

    b->setCallbackUrl("https://127.0.0.1/cb");
    EXPECT_FALSE(a->isEqualToTransactionParameters(b.get()));
    // The callback is cleared first, leaving the missing amount as the one compared difference.
    b->setCallbackUrl(std::nullopt);
    b->setAmount(std::nullopt);
    EXPECT_FALSE(a->isEqualToTransactionParameters(b.get()));
    EXPECT_FALSE(a->isEqualToTransactionParameters(nullptr));
    EXPECT_TRUE(DVTTransactionParameters().isEqualToTransactionParameters(
        std::make_shared<DVTTransactionParameters>().get()));
    // rfind with position 0 can match at the start only, making this a prefix test that leaves the
    // credentials text open.
    EXPECT_EQ(a->description().rfind(
                  "DVTTransactionParameters [Amount: DVTAmount [Decimal Value: $5.00], Credentials: ", 0),
              0u);
}

TEST(TokenizationParameters, ChargeNothingAndCarryTheCustomerId) {
    const auto credentials = DVTCredentials::create();
    auto withId = DVTTokenizationParameters::parametersWithCustomerIdCredentials("cust_1", credentials);
    EXPECT_TRUE(withId->amount()->decimalValue()->isZero());
    // The setter has no effect: tokenization keeps a zero amount. Metadata behaves likewise,
    // staying tied to the customer id after setMetadata.
    withId->setAmount(DVTAmount::initWithInteger(100));
    EXPECT_TRUE(withId->amount()->decimalValue()->isZero());
    EXPECT_EQ(withId->metadata(), (Value{{"customerId", "cust_1"}}));
    withId->setMetadata(Value{{"x", 1}});
    EXPECT_EQ(withId->metadata(), (Value{{"customerId", "cust_1"}}));
    EXPECT_FALSE(withId->requireSignature());

    const auto withoutId =
        DVTTokenizationParameters::parametersWithCustomerIdCredentials(std::nullopt, credentials);
    // Without a customer id the metadata is null, not a dictionary with an empty entry.
    EXPECT_TRUE(withoutId->metadata().is_null());

    EXPECT_TRUE(withId->isEqual(withId->copy().get()));
    EXPECT_FALSE(withId->isEqual(withoutId.get()));
    const auto noCredentials =
        DVTTokenizationParameters::parametersWithCustomerIdCredentials("cust_1", nullptr);
    // Parameters without credentials do not equal even their own copy, so equality here needs
    // credentials on both sides.
    EXPECT_FALSE(noCredentials->isEqual(noCredentials->copy().get()));
    const auto sale =
        DVTTransactionParameters::parametersWithAmountCredentials(DVTAmount::initWithInteger(1), credentials);
    // Sharing the same credentials is not enough to make a sale equal to a tokenization.
    EXPECT_FALSE(withId->isEqual(sale.get()));
}

}  // namespace
}  // namespace draviton
