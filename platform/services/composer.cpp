/*
 * Passes mail, text message and print requests to a replaceable handler, and supplies a default
 * one that records requests and answers with results set beforehand. Composer first asks the
 * handler whether the service is available; if not, it reports failure to the completion itself
 * and the handler never sees the request. State is guarded by mutexes, which are released before a
 * handler or completion is called. Completions may be empty, so they are tested before use.
 */
#include "platform/services/composer.h"

namespace vplatform::composer {

namespace {
Error printUnavailable() {
    return Error(kComposerErrorDomain, ComposerErrorUnavailable, "printing is unavailable");
}
}  // namespace

// Fallback for handlers that don't override printing: it answers at once with the same error that
// Composer gives when printing is unavailable.
void ComposerHandler::printText(const PrintRequest&, PrintCompletion done) {
    if (done) done(false, printUnavailable());
}

void RecordingComposerHandler::setPrintAvailable(bool available) {
    std::lock_guard lock(mutex_);
    printAvailable_ = available;
}

// Stays in force for every later print until set again; requests don't use it up.
void RecordingComposerHandler::setPrintResult(bool completed, std::optional<Error> error) {
    std::lock_guard lock(mutex_);
    printCompleted_ = completed;
    printError_ = std::move(error);
}

bool RecordingComposerHandler::canPrint() {
    std::lock_guard lock(mutex_);
    return printAvailable_;
}

void RecordingComposerHandler::printText(const PrintRequest& request, PrintCompletion done) {
    bool completed;
    std::optional<Error> error;
    {
        // The request is stored and the answer copied in one locked step. The completion runs
        // after the lock is released, so it may call back into this object without deadlocking on
        // the non-recursive mutex.
        std::lock_guard lock(mutex_);
        prints_.push_back(request);
        completed = printCompleted_;
        error = printError_;
    }
    if (done) done(completed, error);
}

std::vector<PrintRequest> RecordingComposerHandler::printRequests() const {
    std::lock_guard lock(mutex_);
    return prints_;
}

void RecordingComposerHandler::setAvailable(bool mail, bool text) {
    std::lock_guard lock(mutex_);
    mailAvailable_ = mail;
    textAvailable_ = text;
}

void RecordingComposerHandler::setMailResult(MailComposeResult result, std::optional<Error> error) {
    std::lock_guard lock(mutex_);
    mailResult_ = result;
    mailError_ = std::move(error);
}

void RecordingComposerHandler::setMessageResult(MessageComposeResult result) {
    std::lock_guard lock(mutex_);
    messageResult_ = result;
}

bool RecordingComposerHandler::canSendMail() {
    std::lock_guard lock(mutex_);
    return mailAvailable_;
}

bool RecordingComposerHandler::canSendText() {
    std::lock_guard lock(mutex_);
    return textAvailable_;
}

void RecordingComposerHandler::composeMail(const MailRequest& request, MailCompletion done) {
    MailComposeResult result;
    std::optional<Error> error;
    {
        std::lock_guard lock(mutex_);
        mail_.push_back(request);
        result = mailResult_;
        error = mailError_;
    }
    if (done) done(result, error);
}

void RecordingComposerHandler::composeMessage(const MessageRequest& request, MessageCompletion done) {
    MessageComposeResult result;
    {
        std::lock_guard lock(mutex_);
        messages_.push_back(request);
        result = messageResult_;
    }
    if (done) done(result);
}

std::vector<MailRequest> RecordingComposerHandler::mailRequests() const {
    std::lock_guard lock(mutex_);
    return mail_;
}

std::vector<MessageRequest> RecordingComposerHandler::messageRequests() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

Composer& Composer::shared() {
    // Allocated once and never deleted, so it stays usable while other static objects are being
    // destroyed at exit.
    static auto* composer = new Composer;
    return *composer;
}

// Both pointers start on the same recorder. This relies on `recording_` being declared before
// `handler_`, since members are initialised in declaration order.
Composer::Composer() : recording_(std::make_shared<RecordingComposerHandler>()), handler_(recording_) {}

void Composer::setHandler(std::shared_ptr<ComposerHandler> handler) {
    std::lock_guard lock(mutex_);
    // A null handler restores the recorder, so `handler_` is never null and callers can use it
    // unchecked.
    handler_ = handler ? std::move(handler) : recording_;
}

std::shared_ptr<ComposerHandler> Composer::handler() const {
    std::lock_guard lock(mutex_);
    // Returns an owning copy, which keeps the handler alive through a call even if another thread
    // replaces it meanwhile.
    return handler_;
}

std::shared_ptr<RecordingComposerHandler> Composer::recordingHandler() const {
    std::lock_guard lock(mutex_);
    return recording_;
}

bool Composer::canSendMail() const { return handler()->canSendMail(); }

bool Composer::canSendText() const { return handler()->canSendText(); }

void Composer::composeMail(const MailRequest& request, MailCompletion done) {
    // Fetched once, so the availability check and the request go to the same handler even if
    // setHandler() runs in between.
    auto h = handler();
    if (!h->canSendMail()) {
        if (done)
            done(MailComposeResult::Failed,
                 Error(kComposerErrorDomain, ComposerErrorUnavailable, "mail is unavailable"));
        return;
    }
    h->composeMail(request, std::move(done));
}

void Composer::composeMessage(const MessageRequest& request, MessageCompletion done) {
    auto h = handler();
    if (!h->canSendText()) {
        // This completion takes no error, so an unavailable service looks the same as any other
        // failed result.
        if (done) done(MessageComposeResult::Failed);
        return;
    }
    h->composeMessage(request, std::move(done));
}

bool Composer::canPrint() const { return handler()->canPrint(); }

void Composer::printText(const PrintRequest& request, PrintCompletion done) {
    auto h = handler();
    if (!h->canPrint()) {
        if (done) done(false, printUnavailable());
        return;
    }
    h->printText(request, std::move(done));
}

void Composer::resetForTesting() {
    std::lock_guard lock(mutex_);
    // A fresh recorder drops recorded requests and preset answers together. A pointer obtained
    // earlier from recordingHandler() still refers to the old one and sees no new requests.
    recording_ = std::make_shared<RecordingComposerHandler>();
    handler_ = recording_;
}

}  // namespace vplatform::composer
