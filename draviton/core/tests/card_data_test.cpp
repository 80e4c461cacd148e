/*
 * Follows card data from keyed fields, swiped tracks or chip TLV into encrypted V1 and V2
 * payloads, and from there into the request bodies that carry them. The tests open each envelope
 * with the merchant's private key and compare the plain text, so they check the format and not
 * merely that something was encrypted. Credentials supply the public key; without a usable one a
 * card record still comes back, but with an error and null payloads. Other tests cover key
 * loading, AES padding, the digits kept in the clear, archiving and the JSON sent for each kind of
 * request.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "draviton/common/dvt_api_keys.h"
#include "draviton/common/dvt_credentials.h"
#include "draviton/common/dvt_error.h"
#include "draviton/core/dvt_card_info.h"
#include "draviton/core/dvt_encryption_tools.h"
#include "draviton/core/dvt_payload_generator.h"
#include "draviton/core/tests/merchant_key.h"
#include "draviton/core/tests/server_transaction_fixture.h"
#include "platform/core/base64.h"
#include "platform/crypto/crypto.h"

namespace draviton {
namespace {

namespace crypto = vplatform::crypto;
using testing::merchantKey;
using testing::merchantPublicPem;
using vplatform::Value;

// What the server side does with an envelope, written here from the format rather than with the
// SDK's own routines: RSA-unwrap key and IV, AES-256-CBC-decrypt, strip PKCS#7.
struct Opened {
    // Sizes are recorded as the envelope is opened, so a test can check the format apart from the
    // content. They stay zero for the steps that were not reached.
    std::size_t wrappedKeyChars = 0;
    std::size_t wrappedIvChars = 0;
    std::size_t keyBytes = 0;
    std::size_t ivBytes = 0;
    std::size_t cipherBytes = 0;
    std::string plain;
};

// The AES key and IV arrive as Base64 of RSA ciphertext, and the data as Base64 of AES ciphertext.
// Key and IV must be unwrapped first, since the data cannot be decrypted without both.
Opened open(const std::string& data, const std::string& key, const std::string& iv) {
    Opened out;
    out.wrappedKeyChars = key.size();
    out.wrappedIvChars = iv.size();
    const auto aesKey = crypto::rsaPrivateDecrypt(merchantKey(), *vplatform::base64Decode(key));
    const auto aesIv = crypto::rsaPrivateDecrypt(merchantKey(), *vplatform::base64Decode(iv));
    EXPECT_TRUE(aesKey.ok() && aesIv.ok());
    // The expectation above records a failure but does not stop the function, so this return keeps
    // the failed results from being dereferenced below.
    if (!aesKey.ok() || !aesIv.ok()) return out;
    out.keyBytes = aesKey->size();
    out.ivBytes = aesIv->size();
    const auto cipher = *vplatform::base64Decode(data);
    out.cipherBytes = cipher.size();
    auto plain = crypto::aesDecrypt(crypto::Mode::Cbc, *aesKey, *aesIv, cipher);
    EXPECT_TRUE(plain.ok());
    if (!plain.ok() || plain->empty()) return out;
    // The last byte of the plain text tells how many padding bytes to drop. With 93 bytes of JSON
    // the decrypted text is 96 bytes long and ends in three bytes of value 3.
    const std::size_t pad = plain->back();
    EXPECT_TRUE(pad >= 1 && pad <= 16);
    out.plain.assign(plain->begin(), plain->end() - static_cast<long>(pad));
    return out;
}

Opened openV1(const Value& payload) {
    // Exactly three entries are allowed, so a field added to the envelope in clear would fail
    // here.
    EXPECT_EQ(payload.size(), 3u) << payload.dump();
    return open(payload.at(kApiV1EncryptedCard), payload.at(kApiV1CipherKey), payload.at(kApiV1CipherIV));
}

// V2 nests its sealed data one level down, under the card object, with a state beside it. The
// parts are then opened in the same way as for V1.
Opened openV2(const Value& payload) {
    EXPECT_EQ(payload.at(kApiV2StateKey), "PENDING_CREATED");
    const Value& card = payload.at(kApiV2CardInfoKey);
    return open(card.at(kApiV2DataKey), card.at(kApiV2AesKeyKey), card.at(kApiV2AesIvKey));
}

// Passing no PEM gives credentials that still have an API key and account token but cannot
// encrypt, which the failure cases and the request body tests use.
std::shared_ptr<DVTCredentials> credentialsWithKey(std::optional<std::string> pem) {
    auto credentials = DVTCredentials::create();
    credentials->setApiKey("api-key-0123456789");
    credentials->setAccountToken("acct-token-abcdef");
    credentials->setPublicKey(std::move(pem));
    return credentials;
}

// The digits 987 occur in none of the other entries, so a text search for them looks for the CVV
// and nothing else from this card.
const Value kKeyedCard{{kKeyedEntryCardNumber, "4111111111111111"},
                       {kKeyedEntryCardExpMonth, "5"},
                       {kKeyedEntryCardExpYear, "2031"},
                       {kKeyedEntryCardCvv, "987"},
                       {kKeyedEntryCardZip, "94107"}};

TEST(CardDataEnvelope, KeyedCardIsSealedUnderTheMerchantKey) {
    std::optional<vplatform::Error> error;
    const auto card = DVTCardInfoGenerator::generateKeyCardInfoWithCredentialsDataDict(
        credentialsWithKey(merchantPublicPem()), kKeyedCard, &error);
    ASSERT_TRUE(card);
    EXPECT_FALSE(error);
    EXPECT_EQ(card->firstSix(), "411111");
    EXPECT_EQ(card->lastFour(), "1111");
    EXPECT_EQ(card->cardBrand(), DVTCardBrandVisa);
    EXPECT_EQ(card->cardInputMethod(), DVTCardInputMethodKey);

    const Opened v1 = openV1(card->encryptedV1CardPayload());
    // Base64 turns each three bytes into four characters, so 344 characters hold 256 bytes, the
    // output of a 2048-bit RSA key. The 32 and 16 bytes inside are an AES-256 key and one block of
    // IV.
    EXPECT_EQ(v1.wrappedKeyChars, 344u);
    EXPECT_EQ(v1.wrappedIvChars, 344u);
    EXPECT_EQ(v1.keyBytes, 32u);
    EXPECT_EQ(v1.ivBytes, 16u);
    // Padding adds between one and sixteen bytes, and a whole block when the text already fills
    // its last one. The 93 bytes expected here make 16 * (5 + 1) = 96.
    EXPECT_EQ(v1.cipherBytes, 16 * (v1.plain.size() / 16 + 1));
    const Value plain = Value::parse(v1.plain);
    // Writing the parsed value out again must give the same text, so a blank or line break between
    // entries would show up here.
    EXPECT_EQ(plain.dump(), v1.plain) << "compact JSON";
    EXPECT_EQ(plain, (Value{{"number", "4111111111111111"},
                            {"exp_month", "5"},
                            {"exp_year", "2031"},
                            {"cvv", "987"},
                            {"zipcode", "94107"}}));

    const Opened v2 = openV2(card->encryptedV2CardPayload());
    // The entry method stands outside the sealed data and can be read without the private key.
    EXPECT_EQ(card->encryptedV2CardPayload()[kApiV2CardInfoKey][kApiV2EntryMethodKey], "KEY_ENTERED");
    EXPECT_EQ(v2.keyBytes, 32u);
    EXPECT_EQ(Value::parse(v2.plain),
              (Value{{"number", "4111111111111111"}, {"expirationMonth", "5"}, {"expirationYear", "2031"}}))
        << "no CVV and no ZIP in the V2 object";
}

TEST(CardDataEnvelope, EveryPayloadHasItsOwnKeyAndIv) {
    // Both records come from the same credentials and the same card, so a difference between the
    // payloads has to come from the sealing itself.
    const auto credentials = credentialsWithKey(merchantPublicPem());
    const auto a = DVTCardInfoGenerator::generateKeyCardInfoWithCredentialsDataDict(credentials, kKeyedCard);
    const auto b = DVTCardInfoGenerator::generateKeyCardInfoWithCredentialsDataDict(credentials, kKeyedCard);
    // Equal plain text under the same AES key and IV would give equal ciphertext, so the encrypted
    // card must differ as well as the two wrapped values.
    for (const char* key : {kApiV1EncryptedCard, kApiV1CipherKey, kApiV1CipherIV}) {
        SCOPED_TRACE(key);
        EXPECT_NE(a->encryptedV1CardPayload()[key], b->encryptedV1CardPayload()[key]);
    }
    // The envelopes differ, yet what they hold is the same.
    EXPECT_EQ(openV1(a->encryptedV1CardPayload()).plain, openV1(b->encryptedV1CardPayload()).plain);
}

TEST(CardDataEnvelope, WithoutAUsableKeyNothingIsBuiltInClear) {
    const std::string pem = merchantPublicPem();
    // The last case keeps the PEM header and gets a proper end line, but the cut at 120 characters
    // leaves only 92 of Base64 after the header. It therefore looks like PEM and has to be refused
    // for its content.
    const struct {
        const char* name;
        std::optional<std::string> pem;
        const char* message;
    } cases[] = {
        {"no key", std::nullopt, "No public key present for encryption"},
        {"not PEM", std::string("not a key at all"), "Error parsing API provided RSA key"},
        {"cut short", pem.substr(0, 120) + "\n-----END PUBLIC KEY-----\n",
         "Error parsing API provided RSA key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<vplatform::Error> error;
        const auto credentials = credentialsWithKey(c.pem);
        const auto keyed =
            DVTCardInfoGenerator::generateKeyCardInfoWithCredentialsDataDict(credentials, kKeyedCard, &error);
        // The failure is reported through the error argument while a record is still returned, so
        // a caller has to look at the error rather than test the pointer.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, kErrorCodeCardDataNotSealed);
        EXPECT_EQ(error->localizedDescription, c.message);
        EXPECT_TRUE(keyed->encryptedV1CardPayload().is_null());
        EXPECT_TRUE(keyed->encryptedV2CardPayload().is_null());
        // Neither the number nor the CVV is kept anywhere in the record, archived or not.
        const std::string stored = keyed->encode().dump();
        // The search runs over the archived text of the whole record, so it also covers fields
        // that have no accessor in this test.
        EXPECT_EQ(stored.find("4111111111111111"), std::string::npos);
        EXPECT_EQ(stored.find("987"), std::string::npos);

        // Cleared so that the check after the swipe cannot pass on the error left by the keyed
        // card.
        error.reset();
        // The track text holds the full card number, so a payload left in clear would expose it
        // just as a keyed entry would.
        const auto swiped = DVTCardInfoGenerator::
            generateSwipeCardInfoWithCredentialsSwipeDictionaryCardReaderModelCardInputMethod(
                credentials, Value{{kReaderTrackDataKey, ";4111111111111111=3105?"}}, DVTReaderModelJ420,
                DVTCardInputMethodSwipe, &error);
        ASSERT_TRUE(error);
        EXPECT_TRUE(swiped->encryptedV1CardPayload().is_null());
        EXPECT_EQ(swiped->encode().dump().find("4111111111111111"), std::string::npos);
    }
}

TEST(CardDataEnvelope, PublicKeyLoadsWhateverItsLineLayout) {
    const std::string pem = merchantPublicPem();  // wrapped at 64 with a final line feed
    const auto body = *DVTEncryptionTools::parsePublicKey(pem);
    std::string wrapped76 = "-----BEGIN PUBLIC KEY-----\n";
    // substr stops at the end of the body, so the last line may be shorter than 76 characters.
    for (std::size_t at = 0; at < body.size(); at += 76) wrapped76 += body.substr(at, 76) + "\n";
    wrapped76 += "-----END PUBLIC KEY-----";
    std::string crlf;
    // Each line feed becomes CR LF and other characters pass unchanged.
    for (const char c : pem) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    // The same key in different layouts. Dropping the last character removes exactly the final
    // line feed, and the last case has no BEGIN and END lines at all.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"as written", pem},
        {"one line", "-----BEGIN PUBLIC KEY-----" + body + "-----END PUBLIC KEY-----"},
        {"CR LF", crlf},
        {"no final line feed", pem.substr(0, pem.size() - 1)},
        {"wrapped at 76", wrapped76},
        {"blanks around", "  \n" + pem + "\n\n  "},
        {"bare body", body},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new object for each layout, so a key loaded by an earlier case cannot stand in for one
        // that failed to load.
        DVTEncryptionTools tools;
        ASSERT_TRUE(tools.setRSAPublicKeyWith(c.text));
        const auto sealed = tools.encryptDataUsingRSA(vplatform::asBytes("secret"));
        ASSERT_TRUE(sealed);
        // Loading without an error is not enough: only a key that matches the merchant's private
        // one gives the text back.
        EXPECT_EQ(vplatform::stringOf(*crypto::rsaPrivateDecrypt(merchantKey(), *sealed)), "secret");
    }
    DVTEncryptionTools tools;
    // Neither an empty text nor BEGIN and END lines with nothing between them count as a key.
    EXPECT_FALSE(tools.setRSAPublicKeyWith(""));
    EXPECT_FALSE(tools.setRSAPublicKeyWith("-----BEGIN PUBLIC KEY-----\n-----END PUBLIC KEY-----\n"));
}

// Decryption gives back what was sealed, and refuses a last block whose PKCS#7 padding is not whole:
// such bytes were not sealed under this key and IV, or were changed on the way.
TEST(CardDataEnvelope, AesDecryptionReturnsWhatWasSealedAndRefusesBadPadding) {
    // One object serves the whole test, because what it encrypts can only be decrypted while it
    // holds the same AES key and IV.
    DVTEncryptionTools tools;
    EXPECT_FALSE(tools.decryptDataUsingAES256(vplatform::Bytes(16, 0))) << "no key and IV yet";
    ASSERT_TRUE(tools.generateAESKeyIfNeeded());
    // The sizes lie on both sides of the block limits: 15 bytes seal to 16, but 16 seal to 32
    // because a full block still needs padding. Even an empty input gives one block.
    for (const std::size_t size : {0, 1, 15, 16, 17, 31, 32, 100}) {
        SCOPED_TRACE(size);
        vplatform::Bytes plain(size);
        // As 7 and 256 share no factor, no two bytes within a buffer of at most 100 are equal, so
        // a lost or misplaced block would show.
        for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 7 + 1);
        const auto sealed = tools.encryptDataUsingAES256(plain);
        ASSERT_TRUE(sealed);
        EXPECT_EQ(sealed->size(), (size / 16 + 1) * 16);
        EXPECT_EQ(tools.decryptDataUsingAES256(*sealed), plain);
    }
    // The text form of the same round trip, with the ciphertext carried as Base64.
    const auto text = tools.encryptStringUsingMethod("4111111111111111=2512", DVTEncryptionMethodAES256);
    ASSERT_TRUE(text);
    EXPECT_EQ(tools.decryptStringUsingMethod(*text, DVTEncryptionMethodAES256), "4111111111111111=2512");

    // Blocks whose last bytes are set by hand, sealed without padding of their own.
    const auto ending = [](std::size_t size, std::initializer_list<std::uint8_t> tail) {
        // Fills the buffer with 0x41 and then lays the tail over its end. The tail must not be
        // longer than size, or the copy would start before the buffer.
        vplatform::Bytes block(size, 0x41);
        std::copy(tail.begin(), tail.end(), block.end() - static_cast<std::ptrdiff_t>(tail.size()));
        return block;
    };
    // The last byte claims the padding length, which must be 1 to 16, and that many bytes must
    // hold the same value. Thirty-two bytes of 0x20 agree with each other and fit the data, so
    // only the limit of 16 refuses them. In the case that ends 2, 3, 3, the claimed three bytes
    // include a 2.
    const struct {
        const char* what;
        vplatform::Bytes plain;
    } refused[] = {
        {"a padding byte of zero", ending(16, {0x00})},
        {"a padding of seventeen", ending(32, {0x11})},
        {"a padding longer than a block, its bytes all alike", vplatform::Bytes(32, 0x20)},
        {"a padding longer than the data", vplatform::Bytes(16, 0xFF)},
        {"padding bytes that differ", ending(16, {0x02, 0x03, 0x03})},
        {"a whole block of padding with one byte off",
         ending(16, {0x0F, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
                     0x10})},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        // Sealed under the object's own key and IV, so the AES step itself succeeds and the
        // refusal can only come from the padding check.
        const auto sealed =
            crypto::aesEncrypt(crypto::Mode::Cbc, tools.aes256Key(), tools.aes256IV(), c.plain);
        ASSERT_TRUE(sealed.ok());
        EXPECT_FALSE(tools.decryptDataUsingAES256(*sealed));
        EXPECT_FALSE(
            tools.decryptStringUsingMethod(vplatform::base64Encode(*sealed), DVTEncryptionMethodAES256));
    }
    // Neither nothing nor a part of a block decrypts.
    EXPECT_FALSE(tools.decryptDataUsingAES256({}));
    // AES-CBC works on whole blocks of 16 bytes, so 15 cannot be ciphertext.
    EXPECT_FALSE(tools.decryptDataUsingAES256(vplatform::Bytes(15, 0)));
    // A good padding of one and of a whole block, sealed the same way, is taken off.
    const auto one =
        crypto::aesEncrypt(crypto::Mode::Cbc, tools.aes256Key(), tools.aes256IV(), ending(16, {0x01}));
    // A final 0x01 is a padding of one byte and leaves 15 of the 16.
    EXPECT_EQ(tools.decryptDataUsingAES256(*one), vplatform::Bytes(15, 0x41));
    const auto whole = crypto::aesEncrypt(crypto::Mode::Cbc, tools.aes256Key(), tools.aes256IV(),
                                          ending(32, {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
                                                      0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10}));
    // Sixteen bytes of 0x10 are a full block of padding, so 32 bytes shrink to 16.
    EXPECT_EQ(tools.decryptDataUsingAES256(*whole), vplatform::Bytes(16, 0x41));
}

TEST(CardDataEnvelope, ReaderDataTextAndPayloadKeysByInputMethod) {
    // The KSN goes before the track data with its own length in hexadecimal in front: 20
    // characters give 14, and 10 give A. Without a KSN there is no prefix, and without card data
    // the result is empty even when a KSN is given.
    const std::string ksn20 = "FFFF9876543210E00001";
    EXPECT_EQ(DVTPayloadGenerator::cardDataText("TRACK", ksn20), "14" + ksn20 + "TRACK");
    EXPECT_EQ(DVTPayloadGenerator::cardDataText("TRACK", std::string("0123456789")), "A0123456789TRACK");
    EXPECT_EQ(DVTPayloadGenerator::cardDataText("TRACK", std::nullopt), "TRACK");
    EXPECT_EQ(DVTPayloadGenerator::cardDataText(std::nullopt, ksn20), "");

    const auto credentials = credentialsWithKey(merchantPublicPem());
    // The input method picks the name of the V1 entry and decides whether a V2 payload exists at
    // all. Here only a plain swipe gives both a filled V1 object and a V2 payload.
    const struct {
        std::int64_t method;
        const char* v1Key;  // null: an empty V1 object
        bool hasV2;
    } cases[] = {
        {DVTCardInputMethodSwipe, "swipe_data", true},
        {DVTCardInputMethodSwipeFallback, "swipe_data", false},
        {DVTCardInputMethodDip, "dip_data", false},
        {DVTCardInputMethodTap, "tap_data", false},
        {DVTCardInputMethodQuickChip, "quickchip_data", false},
        {DVTCardInputMethodKey, nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        const Value v1 =
            DVTPayloadGenerator::encryptedV1PayloadForCardDataKsnCardReaderModelCardInputMethodCredentials(
                "TRACK", ksn20, DVTReaderModelJ420, c.method, credentials);
        if (c.v1Key) {
            // V1 names the reader by its number, while V2 below uses the text J420 for the same
            // model.
            EXPECT_EQ(Value::parse(openV1(v1).plain),
                      (Value{{c.v1Key, "14" + ksn20 + "TRACK"}, {"reader_type", 4}}));
        } else {
            // A keyed card passed in as reader data gives an empty object, not null and not an
            // envelope.
            EXPECT_EQ(v1, Value::object());
        }
        const Value v2 = DVTPayloadGenerator::
            encryptedV2TokenizePayloadForCardDataKsnCardReaderModelCardInputMethodCredentials(
                "TRACK", ksn20, DVTReaderModelJ420, c.method, credentials);
        EXPECT_EQ(v2.is_object(), c.hasV2);
        if (c.hasV2) {
            EXPECT_EQ(openV2(v2).plain, "14" + ksn20 + "TRACK") << "reader data is sealed as text, not JSON";
            EXPECT_EQ(v2[kApiV2CardInfoKey][kApiV2ReaderTypeKey], "J420");
        }
    }
}

TEST(CardInfoGenerator, DigitsKeptOnlyWhenWhole) {
    const auto credentials = credentialsWithKey(merchantPublicPem());
    // The first six and last four are kept only for a number made of digits alone and of a
    // plausible length: nine digits are too few, 19 are accepted and 20 are too many. Blanks
    // between the groups also rule it out.
    const struct {
        const char* number;
        std::optional<std::string> firstSix;
        std::optional<std::string> lastFour;
        std::int64_t brand;
    } keyed[] = {
        {"411111111", std::nullopt, std::nullopt, DVTCardBrandUnknown},
        {"4111111111111111111", "411111", "1111", DVTCardBrandVisa},
        {"41111111111111111111", std::nullopt, std::nullopt, DVTCardBrandUnknown},
        {"4111 1111 1111 1111", std::nullopt, std::nullopt, DVTCardBrandUnknown},
    };
    for (const auto& c : keyed) {
        SCOPED_TRACE(c.number);
        // Only the number is given. The expiry parts and the CVV then appear as null, while the
        // ZIP has no entry at all.
        const auto card = DVTCardInfoGenerator::generateKeyCardInfoWithCredentialsDataDict(
            credentials, Value{{kKeyedEntryCardNumber, c.number}});
        EXPECT_EQ(card->firstSix(), c.firstSix);
        EXPECT_EQ(card->lastFour(), c.lastFour);
        EXPECT_EQ(card->cardBrand(), c.brand);
        // The payload carries the number as typed, and nulls for what was not given.
        EXPECT_EQ(
            Value::parse(openV1(card->encryptedV1CardPayload()).plain),
            (Value{{"number", c.number}, {"exp_month", nullptr}, {"exp_year", nullptr}, {"cvv", nullptr}}));
    }

    // Both ends must consist of digits: 4111XX is six characters long, but its first six and its
    // last four both run into the mask.
    const struct {
        const char* masked;
        std::optional<std::string> firstSix;
        std::optional<std::string> lastFour;
    } swiped[] = {
        {"411111XXXXXX1111", "411111", "1111"},
        {"4111XX", std::nullopt, std::nullopt},
        {"123", std::nullopt, std::nullopt},
    };
    for (const auto& c : swiped) {
        SCOPED_TRACE(c.masked);
        const auto card =
            DVTCardInfoGenerator::generateCardInfoWithCredentialsDataDictCardInputMethodCardReaderModel(
                credentials,
                Value{{kReaderMaskedPanKey, c.masked},
                      {kReaderTrackDataKey, "T"},
                      {kReaderCardholderNameKey, "DOE/JANE"}},
                DVTCardInputMethodSwipe, DVTReaderModelJ420);
        EXPECT_EQ(card->firstSix(), c.firstSix);
        EXPECT_EQ(card->lastFour(), c.lastFour);
        EXPECT_EQ(card->cardholderName(), "DOE/JANE");
    }

    // An unknown input method gives a blank record, whereas 7, which is not among the input
    // methods, gives no record at all.
    EXPECT_EQ(*DVTCardInfoGenerator::generateCardInfoWithCredentialsDataDictCardInputMethodCardReaderModel(
                  credentials, Value::object(), DVTCardInputMethodUnknown, 0),
              DVTCardInfo());
    EXPECT_FALSE(DVTCardInfoGenerator::generateCardInfoWithCredentialsDataDictCardInputMethodCardReaderModel(
        credentials, Value::object(), 7, 0));
}

TEST(CardInfoGenerator, ChipDataGivesMaskedDigitsNameAndAV1PayloadOnly) {
    // DFAE5A: six digits, four F, four digits, two F of padding; 5F20: "JOHN DOE".
    const std::string tlv = "DFAE5A08411111FFFF1111FF5F20084A4F484E20444F45";
    // In the TLV the byte 08 after each tag is the length of its value. The masked number is
    // therefore the 16 hex digits 411111FFFF1111FF, from which the F digits are left out.
    const auto card =
        DVTCardInfoGenerator::generateCardInfoWithCredentialsDataDictCardInputMethodCardReaderModel(
            credentialsWithKey(merchantPublicPem()), Value{{kReaderTlvKey, tlv}}, DVTCardInputMethodDip,
            DVTReaderModelR850);
    EXPECT_EQ(card->firstSix(), "411111");
    EXPECT_EQ(card->lastFour(), "1111");
    EXPECT_EQ(card->cardholderName(), "JOHN DOE");
    EXPECT_TRUE(card->encryptedV2CardPayload().is_null());
    // No KSN was given, so the TLV is sealed as it came, without a length prefix.
    EXPECT_EQ(Value::parse(openV1(card->encryptedV1CardPayload()).plain),
              (Value{{"dip_data", tlv}, {"reader_type", DVTReaderModelR850}}));
}

TEST(CardInfo, ValueBehaviourAndArchive) {
    // The brand is never passed in; it follows from the six digits 378282.
    auto a = DVTCardInfo::initWithFirstSixLastFourCardholderNameCardInputMethod("378282", "0005", "A B",
                                                                                DVTCardInputMethodTap);
    EXPECT_EQ(a->cardBrand(), DVTCardBrandAmericanExpress);
    auto b = a->copy();
    b->setEncryptedV1CardPayload(Value{{"encrypted_card", "x"}});
    EXPECT_TRUE(a->isEqual(b.get())) << "payloads take no part in equality";
    b->setFirstSix(std::nullopt);
    // Copied from a and not from b, so the first six is the one compared field in which the two
    // differ: absent in b, empty in c.
    auto c = a->copy();
    c->setFirstSix("");
    EXPECT_FALSE(b->isEqual(c.get())) << "absent and empty differ";
    EXPECT_EQ(DVTCardInfo().description(),
              "DVTCardInfo [Card Brand: Unknown, First Six: , Last Four: , Input Method: Unknown]");

    a->setEncryptedV1CardPayload(
        Value{{"encrypted_card", "AAAA"}, {"cipher_key", "BBBB"}, {"cipher_iv", "CCCC"}});
    a->setExpirationMonth("07");
    // The payload is compared separately after the round trip, because isEqual would not notice
    // its loss.
    const auto restored = DVTCardInfo::decode(a->encode());
    ASSERT_TRUE(restored);
    EXPECT_TRUE(restored->isEqual(a.get()));
    EXPECT_EQ(restored->encryptedV1CardPayload(), a->encryptedV1CardPayload());
    // Three characters give nothing, and the check is on length alone, since letters are accepted.
    EXPECT_EQ(last4("abc"), std::nullopt);
    EXPECT_EQ(last4("abcdef"), "cdef");
}

TEST(RequestBodies, EveryKeyPresentMissingOnesNull) {
    // A transaction with empty parameters and no card shows which entries the body has. The
    // fallback flag is false rather than null, as it is worked out from the card's input method.
    auto transaction = std::make_shared<testing::ServerTransaction>();
    transaction->parameters = std::make_shared<DVTTransactionParameters>();
    const Value bare = DVTPayloadGenerator::payloadForProcessingTransaction(*transaction);
    EXPECT_EQ(bare, (Value{{"key", nullptr},
                           {"account_token", nullptr},
                           {"amount", nullptr},
                           {"card", nullptr},
                           {"fallback", false},
                           {"callback_url", nullptr},
                           {"metadata", nullptr},
                           {"client_uuid", nullptr}}));

    // No public key is needed here, since the card payload is set by hand and the body takes it
    // over as it is.
    const auto credentials = credentialsWithKey(std::nullopt);
    // The amount goes out in hundredths, so 10.50 becomes the integer 1050.
    transaction->parameters = DVTTransactionParameters::parametersWithAmountCredentials(
        DVTAmount(vplatform::Decimal::parse("10.50")), credentials);
    transaction->parameters->setCallbackUrl("https://shop.example/cb");
    transaction->parameters->setMetadata(Value{{"order", 7}});
    transaction->uuid = "0F8FAD5B-D9CB-469F-A165-70867728950E";
    // This input method is what turns the fallback flag true in the body.
    transaction->card = DVTCardInfo::initWithFirstSixLastFourCardholderNameCardInputMethod(
        "411111", "1111", std::nullopt, DVTCardInputMethodSwipeFallback);
    transaction->card->setEncryptedV1CardPayload(Value{{"encrypted_card", "E"}});
    const Value full = DVTPayloadGenerator::payloadForProcessingTransaction(*transaction);
    EXPECT_EQ(full["key"], "api-key-0123456789");
    EXPECT_EQ(full["account_token"], "acct-token-abcdef");
    EXPECT_EQ(full["amount"], 1050);
    // The type is checked apart from the value, as the amount must be sent as an integer and not
    // as text or a fraction.
    EXPECT_TRUE(full["amount"].is_number_integer());
    EXPECT_EQ(full["fallback"], true);
    EXPECT_EQ(full["card"], (Value{{"encrypted_card", "E"}}));
    EXPECT_EQ(full["client_uuid"], transaction->uuid);

    // The amount comes from the argument and not from the transaction's own 1050. An amount made
    // from an integer is already in hundredths, so 250 stays 250.
    EXPECT_EQ(DVTPayloadGenerator::payloadForRefundAmountClientUuidForTransaction(
                  DVTAmount::initWithInteger(250), "U-1", *transaction),
              (Value{{"key", "api-key-0123456789"}, {"amount", 250}, {"client_uuid", "U-1"}}));
    // A void carries the API key and callback address but neither the amount nor the card.
    EXPECT_EQ(DVTPayloadGenerator::payloadForVoidTransaction(*transaction),
              (Value{{"key", "api-key-0123456789"}, {"callback_url", "https://shop.example/cb"}}));
    EXPECT_EQ(DVTPayloadGenerator::payloadForConfirmingTransactionConfirmationTLV(*transaction, "8A023030"),
              (Value{{"key", "api-key-0123456789"}, {"tlv", "8A023030"}}));

    auto token = std::make_shared<testing::ServerTransaction>();
    token->tokenization =
        DVTTokenizationParameters::parametersWithCustomerIdCredentials("cust-9", credentials);
    // The customer id is set, but without a sealed card there is nothing to tokenize, so the body
    // stays empty instead of carrying the id alone.
    EXPECT_EQ(DVTPayloadGenerator::payloadForTokenizingTransaction(*token), Value::object())
        << "no V2 payload, nothing else either";
    token->card = std::make_shared<DVTCardInfo>();
    // The body starts from the V2 payload, and customerId is added at its top level beside state
    // and card, not inside the card object.
    token->card->setEncryptedV2CardPayload(Value{{"state", "PENDING_CREATED"}, {"card", {{"data", "D"}}}});
    EXPECT_EQ(DVTPayloadGenerator::payloadForTokenizingTransaction(*token),
              (Value{{"state", "PENDING_CREATED"}, {"card", {{"data", "D"}}}, {"customerId", "cust-9"}}));
}

}  // namespace
}  // namespace draviton
