/*
 * Checks how OrvikAnswerDecoder turns raw pad messages into typed results. Small helpers build the
 * messages byte by byte, independently of the decoder, so an encoding mistake cannot cancel itself
 * out. An answer to a command is a template of tagged items followed by two status bytes, while a
 * message the pad sends on its own is a bare template. Each test passes such bytes to one or more
 * static decoder calls and compares the fields, including what comes back for missing, empty or
 * cut-short items.
 */
#include "tillora/pinpad/orvik_answer_decoder.h"

#include <gtest/gtest.h>

#include <string>

namespace vendamo {
namespace {

using vplatform::Bytes;

// A BER item with a short-form length, written from the wire format for these tests.
Bytes item(std::uint32_t tag, const Bytes& value) {
    Bytes out;
    // Writes the tag high byte first and leaves out leading zero bytes: 0xDFA304 becomes DF A3 04,
    // 0xDF0D becomes DF 0D and 0xC3 stays one byte.
    if (tag > 0xFFFF) out.push_back(static_cast<std::uint8_t>(tag >> 16));
    if (tag > 0xFF) out.push_back(static_cast<std::uint8_t>(tag >> 8));
    out.push_back(static_cast<std::uint8_t>(tag));
    // One length byte holds up to 127 in short form; from 128 on, BER reads it as the start of a
    // long form. Nothing checks this, so test values, nested ones included, must stay shorter.
    out.push_back(static_cast<std::uint8_t>(value.size()));
    out.insert(out.end(), value.begin(), value.end());
    return out;
}
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}
// A template answer: its tag, its items, then SW1 SW2.
Bytes answer(std::uint8_t kind, const Bytes& items, std::uint8_t sw1 = 0x90, std::uint8_t sw2 = 0x00) {
    // For example, kind 0xE1 around item C3 = 01 gives E1 03 C3 01 01 90 00. The status bytes lie
    // outside the template's length.
    return join({item(kind, items), Bytes{sw1, sw2}});
}
// Components, files and hardware parts share this group, a name and a version inside 0xED. An
// empty name still writes its item with length 0, which is how the nameless file below is made.
Bytes named(const std::string& name, const std::string& version) {
    return item(0xED, join({item(0xDF0D, text(name)), item(0xDF7F, text(version))}));
}

TEST(OrvikAnswerDecoder, SoftwareAndConfigurationAnswersNameTheirComponentsAndFiles) {
    // The serial number sits between two components, so the decoder has to go on collecting after
    // it.
    const auto software = OrvikAnswerDecoder::software(answer(
        0xE1, join({named("M000-MPI", "1-45"), item(0x9F1E, text("ORV-7")), named("M000-OS", "3-10")})));
    EXPECT_EQ(software.components, (OrvikAnswers::Versions{{"M000-MPI", "1-45"}, {"M000-OS", "3-10"}}));
    EXPECT_EQ(software.serialNumber, "ORV-7");
    // Without a 0x9F1E item the serial number is absent, not an empty string.
    EXPECT_FALSE(OrvikAnswerDecoder::software(answer(0xE1, named("M000-MPI", "1-45"))).serialNumber);

    const auto files = OrvikAnswerDecoder::configuration(
        answer(0xE1, join({named("emv.cfg", "1-4"), named("ctls.cfg", "2-0"), named("", "9")})));
    ASSERT_EQ(files.files.size(), 2u) << "an item without a name is no file";
    EXPECT_EQ(files.files[0].name, "emv.cfg") << "in the pad's order";
    EXPECT_EQ(files.files[1].version, "2-0");
}

// The model is the hardware name's version text up to the first dash, so "R850-A1" gives "R850",
// and text without a dash is taken whole. A group named "Contactless" is what sets the reader
// flag.
TEST(OrvikAnswerDecoder, DeviceInformation) {
    struct Case {
        const char* name;
        Bytes message;
        bool failed;
        // Empty where no hardware group came, or where the command failed.
        std::optional<std::string> model;
        bool contactless;
    } cases[] = {
        {"a failed command", Bytes{0x9F, 0x10}, true, std::nullopt, false},
        {"hardware and reader",
         answer(0xE1, join({named("Hardware", "R850-A1"), named("Contactless", "1-2")})), false, "R850",
         true},
        {"a model without a dash", answer(0xE1, named("Hardware", "R850")), false, "R850", false},
        {"the first hardware item counts",
         answer(0xE1, join({named("Hardware", "R850-A1"), named("Hardware", "X-1")})), false, "R850", false},
        {"nothing named", answer(0xE1, {}), false, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto info = OrvikAnswerDecoder::deviceInfo(c.message);
        EXPECT_EQ(info.failed, c.failed);
        EXPECT_EQ(info.hardwareModel, c.model);
        EXPECT_EQ(info.contactlessReader, c.contactless);
    }
}

TEST(OrvikAnswerDecoder, FileAnswers) {
    // The size is read high byte first: 01 02 is 1 x 256 + 2 = 258.
    const auto sized = OrvikAnswerDecoder::selectedFile(answer(0xE1, item(0x80, {0x01, 0x02}), 0x90, 0x00));
    EXPECT_EQ(sized.size, 258);
    EXPECT_FALSE(sized.md5);
    // The hash is handed on as raw bytes, so two bytes are enough to show that none is dropped, a
    // leading zero included.
    const auto hashed = OrvikAnswerDecoder::selectedFile(answer(0xE1, item(0xDFA304, {0x00, 0xFF})));
    EXPECT_EQ(hashed.md5, (Bytes{0x00, 0xFF}));
    EXPECT_FALSE(hashed.size);
    const auto missing = OrvikAnswerDecoder::selectedFile(join({item(0xE1, {}), Bytes{0x6A, 0x82}}));
    EXPECT_FALSE(missing.size) << "a file the pad cannot find has no size";

    // A chunk is plain data without a template; only the last two bytes, the status, are cut off.
    EXPECT_EQ(OrvikAnswerDecoder::fileChunk(Bytes{'a', 'b', 'c', 0x90, 0x00}), text("abc"));
    EXPECT_TRUE(OrvikAnswerDecoder::fileChunk(Bytes{0x90, 0x00}).empty());
    // A message shorter than the status itself gives an empty chunk, so the cut must not count
    // below zero.
    EXPECT_TRUE(OrvikAnswerDecoder::fileChunk(Bytes{0x90}).empty());
}

TEST(OrvikAnswerDecoder, StatusWordsAndP2peStatus) {
    // A 0x9F in the last byte but one marks a failure, and the byte after it is the result.
    EXPECT_EQ(OrvikAnswerDecoder::failure(Bytes{0x9F, 0xE6}), 0xE6);
    // The status is found from the end of the message, so the 0x01 in front does not matter.
    EXPECT_EQ(OrvikAnswerDecoder::failure(Bytes{0x01, 0x9F, 0x21}), 0x21);
    EXPECT_FALSE(OrvikAnswerDecoder::failure(Bytes{0x90, 0x00}));
    EXPECT_FALSE(OrvikAnswerDecoder::failure(Bytes{0x9F})) << "one byte has no status words";

    EXPECT_EQ(OrvikAnswerDecoder::p2peStatus(answer(0xE1, item(0xDFAE01, {0x07}))), 0x07);
    EXPECT_EQ(OrvikAnswerDecoder::p2peStatus(answer(0xE1, item(0xDFAE01, {0x83}))), 0x83);
    // 0x80 is returned in place of a status that did not come, so a caller cannot tell it from a
    // pad that sent 0x80.
    EXPECT_EQ(OrvikAnswerDecoder::p2peStatus(answer(0xE1, item(0xC3, {0x01}))), 0x80) << "no status byte";
    EXPECT_EQ(OrvikAnswerDecoder::p2peStatus(answer(0xE1, item(0xDFAE01, {}))), 0x80) << "an empty one";
}

TEST(OrvikAnswerDecoder, CardAnswers) {
    const auto failed = OrvikAnswerDecoder::cardAnswer(Bytes{0x9F, 0x28});
    ASSERT_TRUE(std::holds_alternative<OrvikCommandFailure>(failed));
    EXPECT_EQ(std::get<OrvikCommandFailure>(failed).sw2, 0x28);

    // Three items serve both the online and the approved case; the last has no value, so two tags
    // are expected from them.
    const Bytes items = join({item(0x9F06, {0xA0, 0x00}), item(0xDF28, {0x02}), item(0x5F24, {})});
    const auto online = OrvikAnswerDecoder::cardAnswer(answer(0xE4, items));
    ASSERT_TRUE(std::holds_alternative<OrvikCardTemplate>(online));
    const auto& request = std::get<OrvikCardTemplate>(online);
    EXPECT_EQ(request.kind, 0xE4);
    ASSERT_EQ(request.tags.size(), 2u) << "an empty item is no tag";
    // Tag names come as lower-case hex with a 0x prefix and values as hex without one. The keys of
    // `values` drop the prefix as well, as "df28" below shows.
    EXPECT_EQ(request.tags[0]->tag(), "0x9f06");
    EXPECT_EQ(request.tags[0]->value(), "a000");
    EXPECT_TRUE(request.values.empty()) << "an online request gives no data objects";

    // std::get throws when the answer decoded to another kind, which fails the test at this line.
    const auto approved = std::get<OrvikCardTemplate>(OrvikAnswerDecoder::cardAnswer(answer(0xE3, items)));
    EXPECT_EQ(approved.tags.size(), 2u);
    EXPECT_EQ(approved.values.at("df28"), Bytes{0x02}) << "an approval gives its data objects";

    // Templates 0xE1 and 0xE6 hold valid items here and end in 90 00, yet are no card answers. An
    // empty message counts as unknown too, not as a command failure.
    for (const Bytes& other : {answer(0xE1, items), answer(0xE6, items), Bytes{}}) {
        // The empty message has no first byte to show, so -1 stands in for it.
        SCOPED_TRACE(other.empty() ? -1 : other[0]);
        EXPECT_TRUE(std::holds_alternative<OrvikUnknownTemplate>(OrvikAnswerDecoder::cardAnswer(other)));
    }
}

// With status 90 00 the first byte picks the error: 08, 09, 0A and 0B have their own codes, and 07
// shows the fallback to 5065. A 9F status takes precedence, so 08 9F 00 gives 5065 and not 5080.
TEST(OrvikAnswerDecoder, OnlinePinAnswers) {
    struct Case {
        Bytes message;
        std::optional<long> error;
    } cases[] = {
        {Bytes{0x9F, 0x01}, 5065},       {Bytes{0x08, 0x90, 0x00}, 5080}, {Bytes{0x09, 0x90, 0x00}, 5116},
        {Bytes{0x0A, 0x90, 0x00}, 5117}, {Bytes{0x0B, 0x90, 0x00}, 5118}, {Bytes{0x07, 0x90, 0x00}, 5065},
        {Bytes{0x08, 0x9F, 0x00}, 5065},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.message));
        const auto pin = OrvikAnswerDecoder::onlinePin(c.message);
        EXPECT_EQ(pin.error, c.error);
        EXPECT_TRUE(pin.tags.empty());
    }
    // A template instead of a bare code means success: no error, and its items are handed on as
    // tags.
    const auto entered = OrvikAnswerDecoder::onlinePin(answer(0xE1, item(0xDFAE04, {0x12, 0x34})));
    EXPECT_FALSE(entered.error);
    ASSERT_EQ(entered.tags.size(), 1u);
    EXPECT_EQ(entered.tags[0]->tag(), "0xdfae04");
}

// Only a failure status counts as cancelled. An answer without the 0xDFA208 item is an empty
// entry, so callers have to test the flag before the text.
TEST(OrvikAnswerDecoder, NumbersEntered) {
    const auto cancelled = OrvikAnswerDecoder::number(Bytes{0x9F, 0x01});
    EXPECT_TRUE(cancelled.cancelled);
    const auto tip = OrvikAnswerDecoder::number(answer(0xE1, item(0xDFA208, text("250"))));
    EXPECT_FALSE(tip.cancelled);
    EXPECT_EQ(tip.entered, "250");
    const auto none = OrvikAnswerDecoder::number(answer(0xE1, item(0xC3, {0x01})));
    EXPECT_FALSE(none.cancelled);
    EXPECT_EQ(none.entered, "");
}

TEST(OrvikAnswerDecoder, EventsThePadSendsOnItsOwn) {
    // Events carry no status bytes, so item() is used here and not answer().
    const auto ready = OrvikAnswerDecoder::event(item(0xE6, item(0xC3, {0x01})));
    ASSERT_TRUE(std::holds_alternative<OrvikStatusEvent>(ready));
    EXPECT_EQ(std::get<OrvikStatusEvent>(ready).status, 0x01);
    EXPECT_FALSE(std::get<OrvikStatusEvent>(ready).pinEntryStarted);
    // An absent PIN step stays absent, which keeps it apart from a step of 0.
    EXPECT_FALSE(std::get<OrvikStatusEvent>(ready).pinStep);

    // Here 0xDFA101 = FF reports that PIN entry has started and 0xDFA102 gives the step; both come
    // along with the status in 0xC3.
    const auto pin = std::get<OrvikStatusEvent>(OrvikAnswerDecoder::event(
        item(0xE6, join({item(0xC3, {0x02}), item(0xDFA101, {0xFF}), item(0xDFA102, {0x03})}))));
    EXPECT_TRUE(pin.pinEntryStarted);
    EXPECT_EQ(pin.pinStep, 0x03);

    const Bytes track = item(0xDFAE22, text("476173******0119=2512"));
    // Item 0x48 holds two bytes, the status and then the detail, so 00 05 gives status 0 and
    // detail 5.
    const auto swiped = OrvikAnswerDecoder::event(item(0xE1, join({item(0x48, {0x00, 0x05}), track})));
    ASSERT_TRUE(std::holds_alternative<OrvikCardEvent>(swiped));
    EXPECT_EQ(std::get<OrvikCardEvent>(swiped).status, 0x00);
    EXPECT_EQ(std::get<OrvikCardEvent>(swiped).detail, 0x05);
    EXPECT_EQ(std::get<OrvikCardEvent>(swiped).values.count("dfae22"), 1u) << "the swipe's track goes along";

    const auto key = OrvikAnswerDecoder::event(item(0xE1, item(0xDFA205, {0x1B})));
    ASSERT_TRUE(std::holds_alternative<OrvikKeyEvent>(key));
    EXPECT_EQ(std::get<OrvikKeyEvent>(key).key, 0x1B);

    // None of these may raise an event: each lacks the item or byte that its kind is read from, or
    // comes in a template that is not an event. They all have to decode to std::monostate without
    // reading past the end of a value.
    struct Ignored {
        const char* name;
        Bytes message;
    } ignored[] = {
        {"nothing", {}},
        {"a status without C3", item(0xE6, item(0xDFA101, {0xFF}))},
        {"a status with an empty C3", item(0xE6, item(0xC3, {}))},
        {"a card status cut short", item(0xE1, item(0x48, {0x03}))},
        {"a key without its code", item(0xE1, item(0xDFA205, {}))},
        {"another template", item(0xE2, item(0xC3, {0x01}))},
    };
    for (const auto& c : ignored) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(std::holds_alternative<std::monostate>(OrvikAnswerDecoder::event(c.message)));
    }
}

}  // namespace
}  // namespace vendamo
