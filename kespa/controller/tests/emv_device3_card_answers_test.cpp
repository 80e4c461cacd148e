// The card answers decoded on their own, through a recording event sink: which unified event each
// answer becomes, with what, and what it asks of the controller.

#include "kespa/controller/commands/emv_device3_card_answers.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/channel/codec/ch3_tlv_codec.h"
#include "kespa/controller/model/emv_device3_cmd_temp_data.h"
#include "kespa/controller/model/emv_device3_keys.h"
#include "kespa/controller/tests/controller_test_support.h"
#include "sim/kespa/kespa_wire.h"

namespace draviton {
namespace {

using vplatform::Value;

// One raised event. The flag keeps apart events raised at once and events raised after the answer
// delay, which are otherwise recorded alike.
struct RaisedEvent {
    EmvDevice3_UnifiedEvent event;
    Value values;
    bool later;
};

// Records what the card decoder asks of its controller, in the order asked, without running any
// timer or delay.
class RecordingCardHost final : public EmvDevice3_CardAnswers::Host {
  public:
    void raiseEvent(EmvDevice3_UnifiedEvent event, EmvDevice3_EventDict dict) override {
        events.push_back({event, dict.values, false});
    }
    void raiseEventLater(EmvDevice3_UnifiedEvent event, EmvDevice3_EventDict dict) override {
        events.push_back({event, dict.values, true});
    }
    void raiseError(std::int32_t, const std::string&) override { ++errors; }
    // The decoder passes the answer on and leaves the decision to the host. This one counts an end
    // whenever DF8221 is present, whatever its value.
    void endTransactionIfLast(const Value& tlv) override {
        if (tlv.contains("DF8221")) ++transactionEnds;
    }
    void awaitCardResultFor(double seconds) override { waits.push_back(seconds); }

    std::vector<RaisedEvent> events;
    std::vector<double> waits;
    int errors = 0;
    int transactionEnds = 0;
};

class CardAnswersTest : public ::testing::Test {
  protected:
    static Value tlv(std::string_view hex) { return CH3_TlvCodec::decodeTlv(hex); }
    RecordingCardHost host;
    std::shared_ptr<EmvDevice3_CmdTempData> record = std::make_shared<EmvDevice3_CmdTempData>();
    // Built last, from the host and the record above, which have to exist first. Each test gets a
    // new fixture and so starts with an empty record.
    EmvDevice3_CardAnswers answers{host, record, CH3_TrackDataDecoder()};
};

TEST_F(CardAnswersTest, AGenericCancelResultIsTheEventOfWhatItCancelled) {
    using E = EmvDevice3_UnifiedEvent;
    struct Case {
        const char* what;
        const char* tlv;
        E event;
        bool status;
    };
    // DF59 carries the two-byte code of the cancelled command and DE the result. In
    // DF59028100DE0100 the command is 8100 and the result 00, so the card check was cancelled
    // successfully. Without DF59 the answer is taken as that of a card check.
    const Case cases[] = {
        {"the card check", "DF59028100DE0100", E::PS_onReturnCancelCheckCardResult, true},
        {"the card check, refused", "DF59028100DE0101", E::PS_onReturnCancelCheckCardResult, false},
        {"the phone number", "DF5902823ADE0100", E::PS_onReturnPhoneNumber, true},
        {"the amount entry", "DF59028202DE0100", E::PS_onReturnDisableInputAmountResult, true},
        {"no command named", "DE0100", E::PS_onReturnCancelCheckCardResult, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        host.events.clear();
        answers.genericCancelResult(tlv(c.tlv));
        ASSERT_EQ(host.events.size(), 1u);
        EXPECT_EQ(host.events[0].event, c.event);
        EXPECT_TRUE(host.events[0].later) << "a reader's answer reaches the app after the answer delay";
        EXPECT_EQ(host.events[0].values[emv3_key::kEmvDevice3_Wrapper_BoolStatus1], c.status);
    }
}

TEST_F(CardAnswersTest, TheCheckAcknowledgementWaitsTheCheckTimeOutAndAMarginAndReportsTheMode) {
    // The time-out has to be in the record before the acknowledgement is decoded, because the
    // answer itself does not carry it.
    record->setCurrDeviceInfoDictionaryWithKeyData(
        emv3_key::kEmvDevice3_currDeviceInfoDictionary_CheckCardTimeout, 30);
    answers.checkCardAcknowledgement(tlv("DF0E0101"));
    // 30 seconds from the record plus a margin of 1.5 give 31.5, a value a double holds exactly,
    // so comparing for equality is sound.
    EXPECT_EQ(host.waits, std::vector<double>{31.5});
    ASSERT_EQ(host.events.size(), 1u);
    EXPECT_EQ(host.events[0].event, EmvDevice3_UnifiedEvent::PS_onWaitingForCard);
    // Unlike the cancel results, the request to present a card is raised at once; a delay would
    // shorten the time the user has.
    EXPECT_FALSE(host.events[0].later);
    // The mode value 01 in DF0E is reported as the enum value 224.
    EXPECT_EQ(host.events[0].values[emv3_key::kEmvDevice3_Wrapper_EnumValue1], 224);
}

TEST_F(CardAnswersTest, ACheckCardResultEndingTheTransactionSaysSo) {
    // DF50 FF is the check result and DF8221 marks the end. The two literals join into one hex
    // string, so DF8221 has length 01 and value 01.
    answers.checkCardResult(
        tlv("DF5001FFDF822101"
            "01"));
    EXPECT_EQ(host.transactionEnds, 1);
    ASSERT_EQ(host.events.size(), 1u);
    EXPECT_EQ(host.events[0].event, EmvDevice3_UnifiedEvent::PS_onReturnCheckCardResult);
    EXPECT_EQ(host.events[0].values[emv3_key::kEmvDevice3_Wrapper_EnumValue1], 40);
}

// The card number a check-card result carries in DF03 is the masked one only when the track packet
// is of format 61; otherwise it is the card number itself. The packet decides, not D4.
TEST(CardAnswersCardNumber, DF03IsTheMaskedNumberOnlyUnderATrackPacketOfFormat61) {
    // Appends the check byte computed over the body as it stood, so the packet is well formed. The
    // body is taken by value because it is changed here.
    const auto packet = [](vplatform::Bytes body) {
        body.push_back(sim::kespa_wire::crc8(body));
        std::string hex;
        for (const auto b : body) ch3_hex::appendByte(hex, b);
        return hex;
    };
    // Writes tag, one length byte and value. The length counts bytes, half the hex digits: the 32
    // digits of DF03 give 10. One byte is enough for the short values used here.
    const auto tlv = [](const std::string& tag, const std::string& valueHex) {
        std::string hex;
        ch3_hex::appendByte(hex, static_cast<std::uint8_t>(valueHex.size() / 2));
        return tag + hex + valueHex;
    };
    // "4761739001010119" as the reader sends it: the digits' characters.
    const std::string number = "4761739001010119";
    const std::string df03 = tlv("DF03", "34373631373339303031303130313139");
    const std::string format61 = tlv("DF41", packet({0x61, 0x03, 0xCB, 0x01, 0x01}));
    // This packet holds just the digits 476173 and 0119, which is why its number reads
    // 476173XXXXXX0119, with six places masked.
    const std::string format54 = tlv("DF41", packet({0x54, 0x00, 0x80, 0x10, 0x47, 0x61, 0x73, 0x01, 0x19}));
    struct Case {
        const char* what;
        std::string frame;
        const char* maskedPAN;  // nullptr: no such key
        const char* pan;
    };
    // Format 61 moves the number in DF03 from pan to maskedPAN. Format 54 brings a masked number
    // of its own, so both keys appear. The two D4 rows name a format that contradicts the packet,
    // or name one without a packet, and change nothing.
    const Case cases[] = {
        {"no track packet", df03, nullptr, number.c_str()},
        {"a packet of format 61", format61 + df03, number.c_str(), nullptr},
        {"a packet of format 61, D4 naming another", format61 + tlv("D4", "3534") + df03, number.c_str(),
         nullptr},
        {"a packet of format 54 with its own masked number", format54 + df03, "476173XXXXXX0119",
         number.c_str()},
        {"D4 naming 61 without such a packet", tlv("D4", "3631") + df03, nullptr, number.c_str()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RecordingCardHost host;
        // Every case gets a new record and decoder, so nothing from an earlier track packet can
        // decide how DF03 is read.
        EmvDevice3_CardAnswers answers{host, std::make_shared<EmvDevice3_CmdTempData>(),
                                       CH3_TrackDataDecoder()};
        answers.checkCardResult(CH3_TlvCodec::decodeTlv("DF500104" + c.frame));
        ASSERT_EQ(host.events.size(), 1u);
        const Value& card = host.events[0].values[emv3_key::kEmvDevice3_Wrapper_DictData];
        // The lookups below need a dictionary, so the test stops here and prints what came
        // instead.
        ASSERT_TRUE(card.is_object()) << card.dump();
        // A number that does not apply must be missing altogether. Comparing values alone would
        // let an empty entry pass.
        EXPECT_EQ(card.contains("maskedPAN"), c.maskedPAN != nullptr) << card.dump();
        if (c.maskedPAN) EXPECT_EQ(card.value("maskedPAN", ""), c.maskedPAN);
        EXPECT_EQ(card.contains("pan"), c.pan != nullptr) << card.dump();
        if (c.pan) EXPECT_EQ(card.value("pan", ""), c.pan);
    }
}

}  // namespace
}  // namespace draviton
