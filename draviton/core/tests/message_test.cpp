/*
 * Feeds lists of event numbers to the message manager and checks the primary and secondary texts
 * it hands to its delegate. The table test builds a new manager for each row, so that a row
 * depends on its own events and data alone. The change test sends a sequence through one manager
 * and counts the announcements, since what is announced there depends on the texts before. The
 * last test compares message values without a manager.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "draviton/common/dvt_error.h"
#include "draviton/core/dvt_message.h"

namespace draviton {
namespace {

using vplatform::Value;

class MessageRecorder : public DVTMessageManagerDelegate {
  public:
    void messageManagerDidRequestDisplayMessage(DVTTransactionMessageManager&,
                                                std::shared_ptr<DVTMessage> message) override {
        messages.push_back(std::move(message));
    }
    // Says yes to this one selector only; the text has to match to the last colon.
    bool respondsTo(std::string_view selector) const override {
        return selector == "messageManager:didRequestDisplayMessage:";
    }
    std::vector<std::shared_ptr<DVTMessage>> messages;
};

class Messages : public ::testing::Test {
  protected:
    void SetUp() override { manager.setDelegate(recorder); }

    // The pair a fresh manager announces for one report.
    static std::pair<std::optional<std::string>, std::optional<std::string>> once(
        std::vector<std::int64_t> events, const DVTMessageData& data = {}) {
        // A new manager holds no earlier texts, so nothing from another row can suppress or alter
        // the announcement.
        DVTTransactionMessageManager fresh;
        auto recorder = std::make_shared<MessageRecorder>();
        fresh.setDelegate(recorder);
        fresh.reportEventsWithData(std::move(events), data);
        // The marker stands for no announcement or several. It differs from an absent primary,
        // which comes back as an empty optional, and no row expects it.
        if (recorder->messages.size() != 1) return {"<none>", "<none>"};
        return {recorder->messages[0]->primary(), recorder->messages[0]->secondary()};
    }

    std::shared_ptr<MessageRecorder> recorder = std::make_shared<MessageRecorder>();
    DVTTransactionMessageManager manager;
};

// Fills in the values only; the card and the error keep their defaults.
DVTMessageData values(Value v) {
    DVTMessageData data;
    data.values = std::move(v);
    return data;
}

TEST_F(Messages, RulesPerEvent) {
    auto visa = std::make_shared<DVTCardInfo>(DVTCardBrandVisa, "424242", "4242", std::nullopt, 3);
    DVTMessageData withCard;
    withCard.card = visa;
    DVTMessageData withError;
    withError.error = dvtError(1201, "Reader Fatal Error");
    // Event 8 brings the secondary "Remove Card"; rows without it expect an empty text or the
    // detail of a decline or error, not an absent one. An absent primary (std::nullopt) is
    // distinct from an empty one: event 16 without text gives the first, event 7 with method 1 the
    // second. The last row lists 10 before 5 and still expects the text of 5, so the order of the
    // list does not decide.
    const struct {
        const char* name;
        std::vector<std::int64_t> events;
        DVTMessageData data;
        std::optional<std::string> primary;
        std::optional<std::string> secondary;
    } cases[] = {
        {"methods 1 2 3 4",
         {1},
         values({{kMessageCardInputMethodsKey, {1, 2, 3, 4}}}),
         "Swipe, Dip, or Tap Card",
         ""},
        {"methods 1 2 6", {1}, values({{kMessageCardInputMethodsKey, {1, 2, 6}}}), "Swipe or Dip Card", ""},
        {"methods 1 4", {1}, values({{kMessageCardInputMethodsKey, {1, 4}}}), "Connect Card Reader", ""},
        {"methods 1 5", {1}, values({{kMessageCardInputMethodsKey, {1, 5}}}), "Swipe Card", ""},
        {"no method list", {1}, values({{kMessageCardInputMethodsKey, "2"}}), "Card Input Error", ""},
        {"swipe error", {2}, {}, "Swipe Card Again", ""},
        {"swipe error text", {2}, values({{kMessageCardReaderErrorKey, "Bad Swipe"}}), "Bad Swipe", ""},
        {"dip error", {3, 8}, {}, "Card Read Error", "Remove Card"},
        {"tap error", {4}, {}, "Swipe or Dip Card", ""},
        {"declined with text",
         {5},
         values({{kMessageDeclineMessageKey, "Insufficient funds"}}),
         "Declined",
         "Insufficient funds"},
        {"declined", {5}, {}, "Declined", ""},
        {"errored", {6}, withError, "Errored", "Reader Fatal Error"},
        {"signature", {7, 8}, values({{kMessageCvmKey, 2}}), "Please Sign", "Remove Card"},
        {"no signature", {7}, values({{kMessageCvmKey, 1}}), "", ""},
        {"process card", {9}, {}, "Process Card?", ""},
        {"process visa", {9, 8}, withCard, "Process Visa 4242?", "Remove Card"},
        {"processing", {10}, {}, "Processing", ""},
        {"approved chip", {11, 8}, {}, "Approved", "Remove Card"},
        {"aborted", {12}, {}, "Aborted", ""},
        {"inserted", {14}, {}, "Please Wait", ""},
        {"deferred", {15}, {}, "Deferred", ""},
        {"reader text", {16}, values({{kMessageDisplayReaderMessage, "PIN OK"}}), "PIN OK", ""},
        {"reader without text", {16}, {}, std::nullopt, ""},
        {"lowest rule decides", {10, 5}, {}, "Declined", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [primary, secondary] = once(c.events, c.data);
        EXPECT_EQ(primary, c.primary);
        EXPECT_EQ(secondary, c.secondary);
    }
}

TEST_F(Messages, OnlyChangesAreAnnounced) {
    manager.reportEventsWithData({10});
    // The same texts again, so the count below stays at one.
    manager.reportEventsWithData({10});
    ASSERT_EQ(recorder->messages.size(), 1u);
    EXPECT_EQ(recorder->messages[0]->description(), "Primary Message: Processing, Secondary Message: ");

    manager.reportEventsWithData({11, 8});
    manager.reportEventsWithData({13});  // no prompt: "Approved" stays, "Remove Card" goes
    ASSERT_EQ(recorder->messages.size(), 3u);
    EXPECT_EQ(recorder->messages[2]->primary(), "Approved");
    EXPECT_EQ(recorder->messages[2]->secondary(), "");

    // The same event 13 does change the primary once its data carries a prompt.
    manager.reportEventsWithData({13}, values({{kMessageCardRemovalPromptKey, "Dip Card"}}));
    EXPECT_EQ(recorder->messages.back()->primary(), "Dip Card");

    // An absent primary never counts as unchanged.
    manager.reportEventsWithData({16});
    manager.reportEventsWithData({16});
    // Six in all: one for 10, one for {11, 8}, one for the bare 13, one for the prompt, and one
    // for each of the two reports of 16.
    ASSERT_EQ(recorder->messages.size(), 6u);
    EXPECT_EQ(recorder->messages.back()->description(), "Primary Message: None, Secondary Message: ");

    // A delegate that is gone is skipped.
    recorder.reset();
    manager.reportEventsWithData({12});
    // The manager keeps its own texts up to date even with nobody listening.
    EXPECT_EQ(manager.primary(), "Aborted");
}

TEST(Message, EqualityAndHash) {
    const DVTMessage a("Approved", "Remove Card");
    const DVTMessage b("Approved", "Remove Card");
    // Two separate objects, so equality and hash must come from the texts and not from the
    // address.
    EXPECT_TRUE(a.isEqualToMessage(&b));
    EXPECT_EQ(a.hash(), b.hash());
    EXPECT_FALSE(a.isEqualToMessage(nullptr));
    EXPECT_FALSE(a == DVTMessage("Approved", ""));
    const DVTMessage absent(std::nullopt, "x");
    const DVTMessage alsoAbsent(std::nullopt, "x");
    // Equal secondaries do not help: two absent primaries count as different, in line with event
    // 16 being announced twice above.
    EXPECT_FALSE(absent.isEqualToMessage(&alsoAbsent));
}

}  // namespace
}  // namespace draviton
