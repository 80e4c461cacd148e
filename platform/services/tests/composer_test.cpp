/*
 * Exercises the shared Composer through its recording handler and through a host handler defined
 * in a test. Each test sends requests, then checks both what the completion was told and what the
 * handler received. The completions are expected to run before the compose or print call returns,
 * so results are checked without waiting and the callbacks may capture locals by reference.
 */
#include "platform/services/composer.h"

#include <gtest/gtest.h>

namespace vplatform::composer {
namespace {

// The composer is shared by the whole process, so a handler, availability flag or recorded request
// left by one test would show up in the next. Resetting on both sides also protects against tests
// outside this fixture.
class ComposerTest : public ::testing::Test {
  protected:
    void SetUp() override { Composer::shared().resetForTesting(); }
    void TearDown() override { Composer::shared().resetForTesting(); }
};

TEST_F(ComposerTest, WithoutASheetNothingClaimsToHaveBeenSent) {
    auto& composer = Composer::shared();
    EXPECT_FALSE(composer.canSendMail());
    EXPECT_FALSE(composer.canSendText());
    // Starts empty so that a completion that never ran can be told from one that answered
    // Cancelled, whose value is 0.
    std::optional<MailComposeResult> mail;
    std::optional<Error> error;
    composer.composeMail(MailRequest{{"a@example.com"}, {}, {}, "Receipt", "Total 12.50", false, {}},
                         [&](MailComposeResult r, std::optional<Error> e) {
                             mail = r;
                             error = e;
                         });
    ASSERT_TRUE(mail);
    EXPECT_EQ(*mail, MailComposeResult::Failed);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code, ComposerErrorUnavailable);
    std::optional<MessageComposeResult> text;
    composer.composeMessage(MessageRequest{{"+447700900123"}, "Total 12.50"},
                            [&](MessageComposeResult r) { text = r; });
    EXPECT_EQ(text, MessageComposeResult::Failed);
    // Being refused must also leave no trace: the request may not be recorded as though a sheet
    // had taken it.
    EXPECT_TRUE(composer.recordingHandler()->mailRequests().empty());
}

TEST_F(ComposerTest, TheRecordingHandlerKeepsRequestsAndAnswersAsTold) {
    auto& composer = Composer::shared();
    // This is the handler in use after the reset, so settings made through it change what the
    // composer answers.
    auto recording = composer.recordingHandler();
    recording->setAvailable(true, true);
    recording->setMailResult(MailComposeResult::Saved);
    // A vector rather than a single value, so that a completion called twice would fail the
    // comparison below.
    std::vector<MailComposeResult> mailResults;
    composer.composeMail(
        MailRequest{{"a@example.com"}, {"b@example.com"}, {}, "Receipt", "<b>12.50</b>", true, {}},
        [&](MailComposeResult r, std::optional<Error>) { mailResults.push_back(r); });
    std::vector<MessageComposeResult> textResults;
    composer.composeMessage(MessageRequest{{"+447700900123"}, "Total 12.50"},
                            [&](MessageComposeResult r) { textResults.push_back(r); });
    EXPECT_EQ(mailResults, std::vector{MailComposeResult::Saved});
    // No message result was set in this test, so the answer is the handler's initial Sent.
    EXPECT_EQ(textResults, std::vector{MessageComposeResult::Sent});
    ASSERT_EQ(recording->mailRequests().size(), 1u);
    EXPECT_EQ(recording->mailRequests()[0].ccRecipients, std::vector<std::string>{"b@example.com"});
    EXPECT_TRUE(recording->mailRequests()[0].bodyIsHTML);
    ASSERT_EQ(recording->messageRequests().size(), 1u);
    EXPECT_EQ(recording->messageRequests()[0].body, "Total 12.50");
}

TEST_F(ComposerTest, PrintingIsUnavailableUntilTheHandlerIsToldOtherwise) {
    auto& composer = Composer::shared();
    auto recording = composer.recordingHandler();
    std::vector<std::pair<bool, std::optional<Error>>> outcomes;
    // Both jobs below end with false, so the error is what separates them: the first comes from
    // the composer finding no printer, the second is the handler's own configured failure.
    auto done = [&](bool completed, std::optional<Error> error) { outcomes.emplace_back(completed, error); };
    EXPECT_FALSE(composer.canPrint());
    composer.printText(PrintRequest{"Total 12.50", "Sale Receipt"}, done);
    recording->setPrintAvailable(true);
    recording->setPrintResult(false, Error("PrintErrorDomain", 4));
    composer.printText(PrintRequest{"Total 9.00", "Refund Receipt"}, done);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_FALSE(outcomes[0].first);
    ASSERT_TRUE(outcomes[0].second);
    EXPECT_EQ(outcomes[0].second->code, ComposerErrorUnavailable);
    EXPECT_FALSE(outcomes[1].first);
    EXPECT_EQ(outcomes[1].second->domain, "PrintErrorDomain");
    // Only the job that reached a printer is recorded.
    ASSERT_EQ(recording->printRequests().size(), 1u);
    EXPECT_EQ(recording->printRequests()[0].jobName, "Refund Receipt");
    EXPECT_EQ(recording->printRequests()[0].text, "Total 9.00");
}

// Checks that availability is decided by the installed handler, and that removing it brings back
// the same recording handler.
TEST_F(ComposerTest, AHostHandlerTakesOverAndNullGivesTheRecordingOneBack) {
    struct Host : ComposerHandler {
        int shown = 0;
        bool canSendMail() override { return true; }
        bool canSendText() override { return false; }
        void composeMail(const MailRequest&, MailCompletion done) override {
            ++shown;
            done(MailComposeResult::Cancelled, std::nullopt);
        }
        // Counts a call that must not happen, since canSendText is false. If the composer
        // forwarded the message, the count would reach 2.
        void composeMessage(const MessageRequest&, MessageCompletion) override { ++shown; }
    };
    auto host = std::make_shared<Host>();
    Composer::shared().setHandler(host);
    EXPECT_TRUE(Composer::shared().canSendMail());
    std::optional<MailComposeResult> result;
    Composer::shared().composeMail({}, [&](MailComposeResult r, std::optional<Error>) { result = r; });
    EXPECT_EQ(result, MailComposeResult::Cancelled);
    // The empty completion is deliberate: invoking an empty std::function throws, so the refusal
    // has to cope with a caller that wants no answer.
    Composer::shared().composeMessage({}, nullptr);
    EXPECT_EQ(host->shown, 1) << "a host that cannot send texts is not asked to";

    Composer::shared().setHandler(nullptr);
    // Compares pointers, so a freshly made recording handler would not pass.
    EXPECT_EQ(Composer::shared().handler(), Composer::shared().recordingHandler());
}

}  // namespace
}  // namespace vplatform::composer
