// The PosMate message catalogue: the driver's own messages, the supplementary-data exchange, the tag
// lists and the answers given from the configuration alone.
#include "tillora/pinpad-drivers/posmate_messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tillora/settings/tests/store_test_support.h"
#include "tillora/settings/tillora_properties_impl.h"

namespace vendamo {
namespace {

// A string rather than a char, since adding a char to a string literal would move the pointer
// instead of joining text.
const std::string kFsText(1, kPosMateFs);

// Puts a whole tag list into one string, so that a single expectation covers order, names and
// values. An absent value prints like an empty one.
std::string posMateValuesOf(const PosMateMessages::IccTags& tags) {
    std::string out;
    for (const auto& t : tags) out += t->tag().value_or("?") + "=" + t->value().value_or("") + ";";
    return out;
}

TEST(PosMateMessagesTest, TheSupplementaryRequestOfCompletionStepOneNamesItsTags) {
    // The reply opens with 4712 and then names each tag in four characters, so the first 28
    // characters are the prefix and six tags: 9F26, 9F27, 9F10, 9F37, 9F36 and 95 padded to 9500.
    const std::string request = PosMateMessages::getSupplementaryMessage(
        "471A0000000041010", PosMateMessages::completionTagListSeqNumOne());
    EXPECT_EQ(request.substr(0, 28), "47129F269F279F109F379F369500");
    // 26 tags: two-byte names as they are, one-byte names padded with 00.
    EXPECT_EQ(request.size(), 4 + 26 * 4u);
    EXPECT_EQ(request.substr(request.size() - 8), "5F255F34");
}

TEST(PosMateMessagesTest, TagListsFollowSecureMode) {
    EXPECT_EQ(PosMateMessages::authorisationTagList().size(), 32u);
    EXPECT_EQ(PosMateMessages::completionTagListSeqNumOne().size(), 26u);
    EXPECT_EQ(PosMateMessages::completionTagListSeqNumTwoQuickRefundAndOffline(false).size(), 28u);
    const auto secure = PosMateMessages::completionTagListSeqNumTwoQuickRefundAndOffline(true);
    ASSERT_EQ(secure.size(), 29u);
    EXPECT_EQ(secure[1], "D8");
    // The extra parentheses keep the commas of the braced list from being read as separators
    // between macro arguments.
    EXPECT_EQ(
        PosMateMessages::completionTagListSeqNumTwoSuplementaryInformation(true),
        (PosMateMessages::TagList{"D7", "D8", "9F26", "9F27", "9F10", "9F12", "50", "9F36", "95", "9B"}));
    EXPECT_EQ(PosMateMessages::completionTagListSeqNumTwoSuplementaryInformation(false).size(), 9u);
}

TEST(PosMateMessagesTest, SupplementaryValuesArePaddedAndNeverFewerThanAsked) {
    struct Case {
        const char* name;
        PosMateMessages::TagList tags;
        std::string values;
        std::string expected;
        std::string label;
    };
    // Padding goes by tag and makes an odd length even: 15 PAN digits become 16 with the F, and an
    // 11-letter label becomes 12 with the space. D7 stays at three characters. In the last case
    // the separator after 1122 ends the first value, and the two tags after it have nothing left
    // to read.
    const std::vector<Case> cases{
        {"a 15-digit PAN gets an F", {"5A"}, "541333000000001", "0x5A=541333000000001F;", ""},
        {"a one-character value gets a leading 0", {"9F27"}, "8", "0x9F27=08;", ""},
        {"a label of 4 letters stays", {"50"}, "VISA", "0x50=VISA;", "VISA"},
        {"an odd label gets a trailing space the copy leaves out",
         {"50"},
         "MASTERCARDS",
         "0x50=MASTERCARDS ;",
         "MASTERCARDS"},
        {"encrypted card data keeps its odd length", {"D7"}, "ABC", "0xD7=ABC;", ""},
        {"missing values are empty tags",
         {"9F26", "9F27", "95"},
         "1122" + kFsText,
         "0x9F26=1122;0x9F27=;0x95=;",
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string message = "472" + c.values;
        // Reading starts at offset 3, just past the 472 that names the message.
        PosMateMessageReader reader(message, 3);
        OptionalText label;
        OptionalText preferred;
        const auto tags = PosMateMessages::getSupplementaryResponse(reader, c.tags, &label, &preferred);
        EXPECT_EQ(tags.size(), c.tags.size());
        EXPECT_EQ(posMateValuesOf(tags), c.expected);
        EXPECT_EQ(label.value_or(""), c.label);
        EXPECT_TRUE(reader.atEnd());
    }
}

TEST(PosMateMessagesTest, DriverMessagesAndTheirAnswers) {
    EXPECT_EQ(PosMateMessages::getInformationMessage(), "151");
    EXPECT_EQ(PosMateMessages::getStandByMessage(), "131");
    EXPECT_EQ(PosMateMessages::getRestartMessage(), "141");
    EXPECT_EQ(PosMateMessages::getInitiateFileDownloadMessage("f:\\cakeys.cfg", 2500),
              "621f:\\cakeys.cfg" + kFsText + "2500" + kFsText + "4");
    // The fourth character decides: 0 is success, 1 is failure, and an answer that ends before it
    // counts as failure too.
    EXPECT_TRUE(PosMateMessages::getRestartResponse("1410"));
    EXPECT_FALSE(PosMateMessages::getRestartResponse("1411"));
    EXPECT_FALSE(PosMateMessages::getRestartResponse("141"));

    // Adjacent literals join before the plus is applied, so this is one string: four characters of
    // header, eight of serial number, then a version that runs up to the separator. The x after
    // the separator must not end up in the version.
    const auto info = PosMateMessages::getInformationResponse(
        "1510"
        "12345678"
        "t3.1.7" +
        kFsText + "x");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->serialNumber, "12345678");
    EXPECT_EQ(info->softwareVersion, "t3.1.7");
    EXPECT_FALSE(
        PosMateMessages::getInformationResponse("1511"
                                                "12345678"
                                                "3.1"));
    EXPECT_FALSE(PosMateMessages::getInformationResponse("15"));

    struct Secure {
        std::string answer;
        int mode;
    };
    // Mode 1 needs a field of exactly 1 after the separator. A 0, a missing field, the longer 11
    // and an answer cut off after two characters all give 0.
    for (const auto& c : {Secure{"1210TERM" + kFsText + "1", 1}, Secure{"1210TERM" + kFsText + "0", 0},
                          Secure{"1210TERM", 0}, Secure{"1210TERM" + kFsText + "11", 0}, Secure{"12", 0}}) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(PosMateMessages::level2SecureMode(c.answer), c.mode);
    }

    struct Field {
        const char* in;
        const char* out;
    };
    // The field is the last four digits, filled with zeros on the left: 5 gives 0005, 15999 loses
    // its leading 1, and no digits at all give 0000.
    for (const Field f :
         {Field{"5", "0005"}, Field{"5999", "5999"}, Field{"15999", "5999"}, Field{"", "0000"}}) {
        SCOPED_TRACE(f.in);
        EXPECT_EQ(PosMateMessages::merchantCategoryField(std::string(f.in)), f.out);
    }
    EXPECT_EQ(PosMateMessages::merchantNameField(std::string(40, 'N')), std::string(32, 'N'));
    EXPECT_EQ(PosMateMessages::merchantNameField(std::string(32, 'M')), std::string(32, 'M'));
}

TEST(PosMateMessagesTest, TerminateAndStatusAnswersFromTheirTables) {
    struct Term {
        std::string request;
        long code;
        std::string log;
    };
    // The two characters after 481 choose the error. Unreadable ones (xx) and absent ones are
    // treated like 00, while 37, a number without an entry, gives 5001 and is named in the log.
    // The answer is 4810 in each case.
    for (const auto& t :
         {Term{"48115", 5080, "(PosMate) User Cancelled"}, Term{"48100", 5065, "(PosMate) General Failure"},
          Term{"481xx", 5065, "(PosMate) General Failure"},
          Term{"48120", 5089, "(PosMate) DUKPT Key Failure"},
          Term{"48137", 5001, "Terminating for unknown reason: 37"},
          Term{"481", 5065, "(PosMate) General Failure"}}) {
        SCOPED_TRACE(t.request);
        const auto out = PosMateMessages::getTerminateTransactionMessage(t.request);
        EXPECT_EQ(out.answer, "4810");
        EXPECT_EQ(out.errorCode, t.code);
        EXPECT_EQ(out.logText, t.log);
    }
    struct St {
        std::string request;
        std::optional<std::int32_t> update;
        std::string log;
    };
    // The answer repeats the first three characters and adds 0, so 492A3 is answered with 4920. A
    // known status need not carry an update: A3 has only a log text. Codes are matched by case, so
    // a0 is unknown where A0 gives 8003.
    for (const auto& s : {St{"492A3", std::nullopt, "Smartcard Removed"}, St{"493C5", 8020, "Last PIN Entry"},
                          St{"491A0", 8003, "Card Entry Prompted"},
                          St{"491a0", std::nullopt, "Status update for unknown status: 0xa0"},
                          St{"491", std::nullopt, "Status update for unknown status: 0x"}}) {
        SCOPED_TRACE(s.request);
        const auto out = PosMateMessages::getStatusMessage(s.request);
        EXPECT_EQ(out.answer, s.request.substr(0, 3) + "0");
        EXPECT_EQ(out.processUpdate, s.update);
        EXPECT_EQ(out.logText, s.log);
    }
    EXPECT_EQ(PosMateMessages::getCheckExceptionFileMessage("431X" + kFsText + "Y"), "43100");
    EXPECT_EQ(PosMateMessages::getCashbackAmountMessage("501"), "5010");
    EXPECT_EQ(PosMateMessages::getDccAmountMessage("512"), "5120" + kFsText + kFsText);
    EXPECT_EQ(PosMateMessages::getSwipedTransactionDataMessage("533476173", 1250, "2"),
              "5330"
              "1250" +
                  kFsText + "2");
}

// Covers messages built from stored settings. The store is opened before the properties are
// initialised, and a failed assertion in SetUp() keeps the test body from running on half a
// configuration.
class PosMateConfigurationMessagesTest : public testing::StoreTest {
  protected:
    void SetUp() override {
        StoreTest::SetUp();
        openStore();
        p_ = TilloraPropertiesImpl::init();
        std::optional<vplatform::Error> error;
        ASSERT_TRUE(p_->setTerminalSerialNumberConfigurationError(std::string("SN000001"), &error));
        ASSERT_TRUE(p_->setTerminalTypeConfigurationError(std::string("22"), &error));
        ASSERT_TRUE(p_->setCountryCodeConfigurationError(std::string("826"), &error));
        ASSERT_TRUE(p_->setOperatorPinConfigurationError(std::string("1234"), &error));
        ASSERT_TRUE(p_->setProcessTypeConfigurationError(std::string("1"), &error))
            << (error ? error->code : 0);
    }
    std::shared_ptr<TilloraPropertiesImpl> p_;
};

TEST_F(PosMateConfigurationMessagesTest, Level2InitialisationAlwaysCarriesItsSixSeparators) {
    const std::string message = PosMateMessages::getLevel2InitialisationMessage(*p_);
    EXPECT_EQ(message.substr(0, 3 + 8 + 2 + 3), "121SN00000122826");
    EXPECT_EQ(std::count(message.begin(), message.end(), kPosMateFs), 6);
    // The operator PIN goes between the fifth and sixth separators only when verification needs it.
    const auto pinField = [](const std::string& m) {
        // After five steps the position is just past the fifth separator. If one were missing,
        // find() would return npos and adding 1 would wrap to 0, starting the search over, so the
        // walk relies on the six separators.
        std::size_t at = 0;
        for (int i = 0; i < 5; ++i) at = m.find(kPosMateFs, at) + 1;
        return m.substr(at, m.find(kPosMateFs, at) - at);
    };
    EXPECT_EQ(pinField(message), "1234");
    std::optional<vplatform::Error> error;
    ASSERT_TRUE(p_->setOperatorPinRequiredForVerificationConfigurationError(std::string("N"), &error));
    const std::string withoutPin = PosMateMessages::getLevel2InitialisationMessage(*p_);
    EXPECT_EQ(pinField(withoutPin), "");
    EXPECT_EQ(std::count(withoutPin.begin(), withoutPin.end(), kPosMateFs), 6);
    const auto& currency = p_->currency();
    // Without a currency a single 0 takes the place of code and exponent. With code 826 and
    // exponent 2 the text is 8262, and the four zeros of the empty category code make it 82620000.
    const std::string money = currency ? currency->numericCode() + std::to_string(currency->exponent()) : "0";
    EXPECT_EQ(message.substr(16, money.size() + 4), money + "0000") << "currency, exponent, no category code";
    EXPECT_EQ(PosMateMessages::getStartProcessMessage(*p_).substr(0, 4), "4111");
}

TEST_F(PosMateConfigurationMessagesTest, ChipDataAnswerNamesTheTransactionType) {
    const auto now = std::chrono::system_clock::now();
    struct Case {
        std::int64_t type;
        const char* code;
    };
    for (const Case c : {Case{1, "00"}, Case{2, "20"}}) {
        SCOPED_TRACE(c.type);
        const std::string answer = PosMateMessages::getTransactionAndApplicationDataMessage(
            "421A0000000041010", *p_, "3", 1500, c.type, now);
        EXPECT_EQ(answer.substr(0, 4), "4210");
        // The type code sits at offsets 16 and 17, behind the four-character header and twelve
        // characters not checked here. The amount follows directly in plain digits.
        EXPECT_EQ(answer.substr(16, 2), c.code) << answer;
        EXPECT_EQ(answer.substr(18, 5), "1500" + kFsText);
        EXPECT_EQ(answer.back(), '3') << "the additional constraint checks come last";
        EXPECT_EQ(std::count(answer.begin(), answer.end(), kPosMateFs), 13);
    }
}

}  // namespace
}  // namespace vendamo
