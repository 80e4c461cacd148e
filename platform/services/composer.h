#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/error.h"
#include "platform/core/value.h"
#include "platform/core/vplatform_export.h"

namespace vplatform::composer {

enum class MessageComposeResult : int { Cancelled = 0, Sent = 1, Failed = 2 };
enum class MailComposeResult : int { Cancelled = 0, Saved = 1, Sent = 2, Failed = 3 };

struct MailAttachment {
    Bytes data;
    std::string mimeType;
    std::string fileName;
};

struct MailRequest {
    std::vector<std::string> toRecipients;
    std::vector<std::string> ccRecipients;
    std::vector<std::string> bccRecipients;
    std::string subject;
    std::string body;
    bool bodyIsHTML = false;
    std::vector<MailAttachment> attachments;
};

struct MessageRequest {
    std::vector<std::string> recipients;
    std::string body;
};

// Plain text for the printer, with the job name the print queue shows.
struct PrintRequest {
    std::string text;
    std::string jobName;
};

using MailCompletion = std::function<void(MailComposeResult, std::optional<Error>)>;
// Whether the job completed, and the printer's error when it did not.
using PrintCompletion = std::function<void(bool completed, std::optional<Error>)>;
using MessageCompletion = std::function<void(MessageComposeResult)>;

// The host's mail and message sheets. Completions may come on any thread, once per request.
class ComposerHandler {
  public:
    virtual ~ComposerHandler() = default;
    virtual bool canSendMail() = 0;
    virtual bool canSendText() = 0;
    virtual void composeMail(const MailRequest& request, MailCompletion done) = 0;
    virtual void composeMessage(const MessageRequest& request, MessageCompletion done) = 0;
    // Printing: a host without a printer keeps these.
    virtual bool canPrint() { return false; }
    virtual void printText(const PrintRequest& request, PrintCompletion done);
};

// The handler used until the host supplies one: it keeps every request and answers as told. It is
// unavailable by default, so that nothing claims a receipt left the device when no sheet exists.
class VPLATFORM_EXPORT RecordingComposerHandler : public ComposerHandler {
  public:
    void setAvailable(bool mail, bool text);
    void setMailResult(MailComposeResult result, std::optional<Error> error = std::nullopt);
    void setMessageResult(MessageComposeResult result);
    void setPrintAvailable(bool available);
    void setPrintResult(bool completed, std::optional<Error> error = std::nullopt);

    bool canSendMail() override;
    bool canSendText() override;
    void composeMail(const MailRequest& request, MailCompletion done) override;
    void composeMessage(const MessageRequest& request, MessageCompletion done) override;
    bool canPrint() override;
    void printText(const PrintRequest& request, PrintCompletion done) override;

    std::vector<MailRequest> mailRequests() const;
    std::vector<MessageRequest> messageRequests() const;
    std::vector<PrintRequest> printRequests() const;

  private:
    mutable std::mutex mutex_;
    bool mailAvailable_ = false;
    bool textAvailable_ = false;
    MailComposeResult mailResult_ = MailComposeResult::Sent;
    std::optional<Error> mailError_;
    MessageComposeResult messageResult_ = MessageComposeResult::Sent;
    bool printAvailable_ = false;
    bool printCompleted_ = true;
    std::optional<Error> printError_;
    std::vector<MailRequest> mail_;
    std::vector<MessageRequest> messages_;
    std::vector<PrintRequest> prints_;
};

inline constexpr const char* kComposerErrorDomain = "ComposerErrorDomain";
enum ComposerError : long { ComposerErrorUnavailable = 1 };

// Hands composition requests to the host's handler.
class VPLATFORM_EXPORT Composer {
  public:
    static Composer& shared();

    void setHandler(std::shared_ptr<ComposerHandler> handler);  // null restores the recording handler
    std::shared_ptr<ComposerHandler> handler() const;
    std::shared_ptr<RecordingComposerHandler> recordingHandler() const;

    bool canSendMail() const;
    bool canSendText() const;
    // Without a sheet to show, the completion answers Failed with ComposerErrorUnavailable (mail) or
    // Failed (message) at once, and the request goes nowhere.
    void composeMail(const MailRequest& request, MailCompletion done);
    void composeMessage(const MessageRequest& request, MessageCompletion done);
    bool canPrint() const;
    // Without a printer the completion answers NO with ComposerErrorUnavailable at once.
    void printText(const PrintRequest& request, PrintCompletion done);

    void resetForTesting();

  private:
    Composer();
    mutable std::mutex mutex_;
    std::shared_ptr<RecordingComposerHandler> recording_;
    std::shared_ptr<ComposerHandler> handler_;
};

}  // namespace vplatform::composer
