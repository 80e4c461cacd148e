/*
 * Builds receipt and chip-tag texts from the stored transaction records and hands them to SMS,
 * mail or print. The entry points for stored records and host-supplied texts all end in one of
 * three internal senders. The SMS and mail senders check their arguments, read the configured
 * receipt source, and then use the terminal management client on the global queue, a composer
 * sheet on the device, or both. Their return value covers acceptance of the request; the delivery
 * result reaches the host later through its delegate. Delegates are held weakly, and mutex_ guards
 * messenger_ and the read of locationManager_.
 */
#include <map>
#include <string>
#include <utility>

#include "platform/core/log.h"
#include "platform/runtime/global_queue.h"
#include "platform/services/composer.h"
#include "tillora/common/terminal_management_client.h"
#include "tillora/common/transaction_details.h"
#include "tillora/config/tillora_errors.h"
#include "tillora/config/tillora_exception.h"
#include "tillora/config/utils.h"
#include "tillora/engine/detail/engine_common.h"
#include "tillora/engine/on_device_messenger.h"
#include "tillora/engine/tillora_impl.h"
#include "tillora/services/receipts/receipt_data.h"
#include "tillora/settings/tillora_properties_impl.h"
#include "tillora/store/sqlite_helper.h"

namespace vendamo {

namespace composer = vplatform::composer;

namespace {

// Both senders call this before they look at any other argument. Like their own checks, it relies
// on invalidArgument() not returning: the code after those checks dereferences the optionals
// directly.
void checkApplicationIdentifier(const std::string& identifier) {
    if (identifier.empty()) engine_detail::invalidArgument("applicationIdentifier may not be empty.");
}

// Gives the host's header plus one separating space, so callers can put it straight before other
// text: "Shop" becomes "Shop ". No manager, no header and an empty header all give an empty
// string, which leaves no stray space in front.
std::string headerOf(const ReceiptTextManager* textManager) {
    if (!textManager) return {};
    const auto header = textManager->getReceiptFromText();
    return header && !header->empty() ? *header + " " : std::string();
}

}  // namespace

// --- on-device sheets ---

std::shared_ptr<OnDeviceMessenger> OnDeviceMessenger::messengerForSmsTextOutputDelegate(
    std::vector<std::string> phoneNumbers, std::string text, std::weak_ptr<DataOutputDelegate> delegate) {
    // messageType_ decides which fields send() reads, so an SMS messenger leaves the mail address
    // and subject unset. The object must be owned by a shared_ptr from the start, because send()
    // calls shared_from_this().
    std::shared_ptr<OnDeviceMessenger> messenger(new OnDeviceMessenger());
    messenger->messageType_ = kSms;
    messenger->phoneNumbers_ = std::move(phoneNumbers);
    messenger->messageText_ = std::move(text);
    messenger->outputDelegate_ = std::move(delegate);
    return messenger;
}

std::shared_ptr<OnDeviceMessenger> OnDeviceMessenger::messengerForEmailSubjectTextOutputDelegate(
    std::string emailAddress, std::string subject, std::string text,
    std::weak_ptr<DataOutputDelegate> delegate) {
    std::shared_ptr<OnDeviceMessenger> messenger(new OnDeviceMessenger());
    messenger->messageType_ = kEmail;
    messenger->emailAddress_ = std::move(emailAddress);
    messenger->subject_ = std::move(subject);
    messenger->messageText_ = std::move(text);
    // Held weakly, so an open mail sheet does not keep the host's delegate alive.
    messenger->outputDelegate_ = std::move(delegate);
    return messenger;
}

void OnDeviceMessenger::report(bool sms, bool sent) const {
    // The job captures the weak delegate and the two flags but not the messenger, so it can run
    // after the messenger is gone. The delegate is locked when the job runs, not when it is
    // posted: a host released in between is skipped.
    vplatform::GlobalQueue::shared()->post([delegate = outputDelegate_, sms, sent] {
        auto host = delegate.lock();
        if (!host) return;
        // A host may implement either callback or neither, hence the respondsTo() test before each
        // call.
        if (sms && host->respondsTo("smsDataCompleted:")) host->smsDataCompleted(sent);
        if (!sms && host->respondsTo("emailDataCompleted:")) host->emailDataCompleted(sent);
    });
}

void OnDeviceMessenger::send() {
    // The completion callbacks hold this reference. Without it a second send, which replaces
    // messenger_ in TilloraImpl, could destroy this messenger while its sheet is still open.
    auto self = shared_from_this();
    if (messageType_ == kEmail) {
        composer::MailRequest request;
        request.toRecipients = {emailAddress_};
        request.subject = subject_;
        request.body = messageText_;
        // The receipt is preformatted plain text; as HTML its line breaks would collapse.
        request.bodyIsHTML = false;
        composer::Composer::shared().composeMail(
            request, [self](composer::MailComposeResult result, std::optional<vplatform::Error> error) {
                // An error outweighs the result, and any result other than Sent counts as not
                // sent, so a sheet the user closes without sending reports false.
                if (error || result != composer::MailComposeResult::Sent)
                    self->report(false, false);
                else
                    self->report(false, true);
            });
    } else if (messageType_ == kSms) {
        composer::Composer::shared().composeMessage(
            composer::MessageRequest{phoneNumbers_, messageText_},
            [self](composer::MessageComposeResult result) {
                // Message results carry no error object, so the outcome is read from the result
                // value alone: Sent reports true, Cancelled and Failed report false.
                if (result == composer::MessageComposeResult::Sent)
                    self->report(true, true);
                else if (result == composer::MessageComposeResult::Cancelled ||
                         result == composer::MessageComposeResult::Failed)
                    self->report(true, false);
            });
    }
}

// --- ICC tags ---

const std::map<std::string, std::string>& TilloraImpl::iccTagNames() {
    // Allocated once and kept until the process ends, so no destructor can take the map away from
    // a late caller. Keys are in lower case because lastTransactionICCTags() lowers a tag before
    // looking it up; a key with capitals would not be found.
    static const auto& names = *new std::map<std::string, std::string>{
        {"0x9f26", "Application Cryptogram"},
        {"0x9f02", "Amount, Authorised(Numeric)"},
        {"0x9f03", "Amount, Other (Numeric)"},
        {"0x82", "Application Interchange Profile"},
        {"0x9f36", "ATC"},
        {"0x9f37", "Unpredictable Number"},
        {"0x95", "TVR"},
        {"0x9c", "Transaction Type"},
        {"0x9f10", "Issuer Application Data"},
        {"0x9f27", "Cryptogram Information Data"},
        {"0x9f34", "CVM Results"},
        {"0x9b", "Transaction Status Information"},
        {"0x9f0d", "IAC - Default"},
        {"0x9f0e", "IAC - Denial"},
        {"0x9f0f", "IAC - Online"},
        {"0x9a", "Transaction Date"},
        {"0x5f2a", "Transaction Currency Code"},
        {"0x9f1a", "Terminal Country Code"},
        {"0x8a", "Authorisation Response Code"},
        {"0x5a", "PAN (truncated)"},
        {"0x5f34", "PAN Sequence Number"},
    };
    return names;
}

bool TilloraImpl::areLastTransactionICCTagsAvailable() const {
    return properties()->areLastTransactionICCTagsAvailable();
}

// Keeps three outcomes apart: a failed read gives nullopt and fills error, a store without tags
// gives an empty list, and otherwise there is one line for each non-null tag, in stored order.
std::optional<std::vector<std::string>> TilloraImpl::lastTransactionICCTags(Error* error) const {
    Error storeError;
    const auto tags = properties()->lastTransactionICCTags(&storeError);
    if (storeError) {
        vplatform::setError(error, *storeError);
        return std::nullopt;
    }
    std::vector<std::string> lines;
    if (!tags) return lines;
    for (const auto& tag : *tags) {
        if (!tag) continue;
        const std::string name = tag->tag().value_or("");
        std::string key = name;
        // The lowered copy serves the lookup alone. The cast to unsigned char is needed because
        // std::tolower is undefined for negative values other than EOF, which a plain char can
        // hold.
        for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const auto found = iccTagNames().find(key);
        // A known tag is shown by its title, so "0x9F26" with value "AB" gives "Application
        // Cryptogram: AB". A tag that is not in the map keeps its stored spelling, and a missing
        // value leaves the part after the colon empty.
        lines.push_back((found != iccTagNames().end() ? found->second : name) + ": " +
                        tag->value().value_or("") + "\n");
    }
    return lines;
}

// Joins the lines without a separator, since each already ends in a line break. No tags gives an
// empty string, while nullopt is kept for a failed read, so callers can tell the two apart.
OptionalText TilloraImpl::lastTransactionICCTagsString(Error* error) const {
    const auto lines = lastTransactionICCTags(error);
    if (!lines) return std::nullopt;
    std::string text;
    for (const auto& line : *lines) text += line;
    return text;
}

// Appended to receipts of the last transaction when output debugging is on. A failed tag read is
// dropped here on purpose of the return type: the receipt still goes out, just without the tags.
std::string TilloraImpl::debugTagText() const {
    if (!properties()->outputDebugging()) return {};
    Error ignored;
    return lastTransactionICCTagsString(&ignored).value_or("");
}

// A null receipt gives empty text instead of an error, so the callers below go on to the sender,
// which does its own argument checks.
std::string TilloraImpl::receiptText(const std::shared_ptr<ReceiptData>& receipt,
                                     const ReceiptTextManager* textManager, bool merchantReceipt) const {
    return receipt ? receipt->getPreformattedReceiptTextMerchantReceipt(textManager, merchantReceipt)
                   : std::string();
}

// --- availability ---

bool TilloraImpl::canSendSms() const {
    // The values match the branches of the SMS sender: 0 is off, 1 the on-device sheet, 2 the
    // terminal management service, 3 both. The device is asked just for 1, because with 2 and 3
    // the service route exists whatever the device can do.
    switch (properties()->receiptSourceSms()) {
        case 2:
        case 3:
            return true;
        case 1:
            return composer::Composer::shared().canSendText();
        default:
            return false;
    }
}

// Same scheme as canSendSms(), read from the separate mail setting, so the two channels can
// differ.
bool TilloraImpl::canSendEmail() const {
    switch (properties()->receiptSourceEmail()) {
        case 2:
        case 3:
            return true;
        case 1:
            return composer::Composer::shared().canSendMail();
        default:
            return false;
    }
}

// --- internal senders ---

bool TilloraImpl::sendSmsDataPhoneNumberFromNameTransactionReferenceDataOutputDelegateViewControllerError(
    const std::string& text, const OptionalText& phoneNumber, const OptionalText& fromName,
    const OptionalText& reference, std::weak_ptr<DataOutputDelegate> delegate, Error* error) {
    // Taken as a local copy because the queued job below uses it after this call has returned.
    const auto identifier = applicationIdentifier();
    checkApplicationIdentifier(identifier);
    // The nil checks come before the format check and before any dereference. They apply to every
    // source, even to the on-device route, which does not use fromName.
    if (!phoneNumber) engine_detail::invalidArgument("PhoneNumber may not be nil.");
    if (!fromName) engine_detail::invalidArgument("FromName may not be nil.");
    if (!Utils::isValidPhoneNumber(phoneNumber))
        engine_detail::invalidArgument("PhoneNumber has an invalid format.");
    const auto source = properties()->receiptSourceSms();
    // A channel switched off is reported through error and a false return, whereas bad arguments
    // go to invalidArgument(). It is tested after the arguments, so a bad argument is refused even
    // when SMS is off.
    if (source == 0) {
        engine_detail::fail(error, kReceiptErrorSmsOff);
        return false;
    }
    if (source == 2 || source == 3) {
        // Needed on the service route alone, as the on-device sheet is given no sender name.
        if (fromName->empty()) engine_detail::invalidArgument("FromName may not be empty.");
        // The job works on copies, since the caller's strings may be gone when it runs. It also
        // uses its own sendError, because the caller's error pointer may no longer be valid; the
        // host learns of a failed send through the delegate's flag.
        vplatform::GlobalQueue::shared()->post([=] {
            Error sendError;
            const bool sent =
                TerminalManagementClient::make(identifier)
                    ->sendSmsData(*phoneNumber, text, *fromName, reference, identifier, &sendError);
            auto host = delegate.lock();
            if (host && host->respondsTo("smsDataCompleted:")) host->smsDataCompleted(sent);
        });
    }
    if (source == 1 || source == 3) {
        // With source 3 the service job is already queued at this point, so a false return here
        // speaks of the on-device half alone.
        if (!composer::Composer::shared().canSendText()) {
            engine_detail::fail(error, kReceiptErrorCannotSendText);
            return false;
        }
        auto messenger = OnDeviceMessenger::messengerForSmsTextOutputDelegate({*phoneNumber}, text, delegate);
        {
            // The lock covers just the swap of messenger_. send() runs after it is released, so
            // the composer is not entered with the engine's mutex held.
            std::lock_guard lock(mutex_);
            messenger_ = messenger;
        }
        messenger->send();
    }
    // Accepted, not delivered. With source 3 the two routes report separately, so the delegate can
    // be called twice for one request.
    return true;
}

bool TilloraImpl::
    sendEmailDataTextToEmailAddressFromEmailAddressFromNameTransactionReferenceDelegateViewControllerLocationError(
        const std::string& subject, const std::string& text, const OptionalText& toEmailAddress,
        const OptionalText& fromEmailAddress, const OptionalText& fromName, const OptionalText& reference,
        std::weak_ptr<DataOutputDelegate> delegate,
        const std::optional<vplatform::location::Location>& location, Error* error) {
    // Follows the same order as the SMS sender: identifier, nil checks, recipient format, then the
    // configured source.
    const auto identifier = applicationIdentifier();
    checkApplicationIdentifier(identifier);
    if (!toEmailAddress) engine_detail::invalidArgument("toEmailAddress may not be nil.");
    if (!fromEmailAddress) engine_detail::invalidArgument("fromEmailAddress may not be nil.");
    if (!fromName) engine_detail::invalidArgument("fromName may not be nil.");
    if (toEmailAddress->empty() || !Utils::isValidEmailAddress(toEmailAddress))
        engine_detail::invalidArgument("toEmailAddress may not have an invalid format.");
    const auto source = properties()->receiptSourceEmail();
    if (source == 0) {
        engine_detail::fail(error, kReceiptErrorEmailOff);
        return false;
    }
    // The sender address must be well formed on this route, because the service is given it. The
    // on-device sheet gets no sender address, so for source 1 the nil check above is the sole
    // condition on it.
    if (source == 2 || source == 3) {
        if (fromEmailAddress->empty() || !Utils::isValidEmailAddress(fromEmailAddress))
            engine_detail::invalidArgument("FromName may not have an invalid format.");
        // Reference, sender name and location travel with the service request. All are captured by
        // value, as the job outlives this call.
        vplatform::GlobalQueue::shared()->post([=] {
            Error sendError;
            const bool sent = TerminalManagementClient::make(identifier)
                                  ->sendEmailData(subject, text, *toEmailAddress, *fromEmailAddress,
                                                  *fromName, reference, identifier, location, &sendError);
            auto host = delegate.lock();
            if (host && host->respondsTo("emailDataCompleted:")) host->emailDataCompleted(sent);
        });
    }
    if (source == 1 || source == 3) {
        if (!composer::Composer::shared().canSendMail()) {
            engine_detail::fail(error, kReceiptErrorCannotSendMail);
            return false;
        }
        // The sheet receives recipient, subject and text; the reference and location have no place
        // in it.
        auto messenger = OnDeviceMessenger::messengerForEmailSubjectTextOutputDelegate(
            *toEmailAddress, subject, text, delegate);
        {
            std::lock_guard lock(mutex_);
            messenger_ = messenger;
        }
        messenger->send();
    }
    return true;
}

bool TilloraImpl::airPrintSimpleTextJobNameDelegatePrintButtonError(
    const std::string& text, const std::string& jobName, std::weak_ptr<DataOutputDelegate> delegate,
    Error* error) {
    // Serves both the refused request and the printer's completion. It holds the delegate weakly
    // and calls it directly on whatever thread it runs on, without going through the global queue.
    auto report = [delegate](bool completed, std::optional<vplatform::Error> printError) {
        // An error that comes with a completed job is not logged: completed alone decides what the
        // host is told.
        if (printError && !completed)
            vplatform::log(vplatform::LogLevel::Error, "Tillora",
                           "Printing could not complete because of error: " + printError->description());
        if (auto host = delegate.lock()) host->airPrintDataCompleted(completed);
    };
    if (!composer::Composer::shared().canPrint()) {
        engine_detail::fail(error, kReceiptErrorCannotPrint);
        // The host hears of every print request through its delegate, a refused one included.
        report(false, std::nullopt);
        return false;
    }
    // True means the job was handed over. Its outcome arrives through report, which is passed
    // along with its own copy of the weak delegate.
    composer::Composer::shared().printText(composer::PrintRequest{text, jobName}, report);
    return true;
}

// --- receipts of the stored records ---

bool TilloraImpl::sendSmsLastTransactionReceiptFromNameDelegateTextManagerViewControllerMerchantReceiptError(
    const OptionalText& phoneNumber, const OptionalText& fromName, std::weak_ptr<DataOutputDelegate> delegate,
    const ReceiptTextManager* textManager, bool merchantReceipt, Error* error) {
    // Read once and used for both the text and the reference, so the two cannot come from
    // different transactions if a new one completes meanwhile.
    const auto record = properties()->lastCompletedTransactionDetails();
    const auto receipt = ReceiptData::getReceiptDataWithTransactionDetails(record);
    // An SMS has no subject, so the header opens the text itself; the chip tags, when enabled,
    // come last.
    const auto text =
        headerOf(textManager) + receiptText(receipt, textManager, merchantReceipt) + debugTagText();
    return sendSmsDataPhoneNumberFromNameTransactionReferenceDataOutputDelegateViewControllerError(
        text, phoneNumber, fromName, record ? record->vureDuduReference() : std::nullopt, std::move(delegate),
        error);
}

bool TilloraImpl::sendSmsLastLinkedRefundReceiptFromNameDelegateTextManagerViewControllerMerchantReceiptError(
    const OptionalText& phoneNumber, const OptionalText& fromName, std::weak_ptr<DataOutputDelegate> delegate,
    const ReceiptTextManager* textManager, bool merchantReceipt, Error* error) {
    const auto record = properties()->lastLinkedRefundTransactionDetails();
    const auto receipt = ReceiptData::getReceiptDataWithTransactionDetails(record);
    // Refund texts get no chip tags, even with output debugging on; debugTagText() covers the last
    // transaction.
    const auto text = headerOf(textManager) + receiptText(receipt, textManager, merchantReceipt);
    return sendSmsDataPhoneNumberFromNameTransactionReferenceDataOutputDelegateViewControllerError(
        text, phoneNumber, fromName, record ? record->vureDuduReference() : std::nullopt, std::move(delegate),
        error);
}

bool TilloraImpl::
    sendEmailLastTransactionReceiptFromEmailAddressFromNameDelegateTextManagerViewControllerMerchantReceiptError(
        const OptionalText& toEmailAddress, const OptionalText& fromEmailAddress,
        const OptionalText& fromName, std::weak_ptr<DataOutputDelegate> delegate,
        const ReceiptTextManager* textManager, bool merchantReceipt, Error* error) {
    // One properties object serves both the record and the merchant name, instead of a fresh
    // properties() call for each.
    const auto snapshot = properties();
    const auto record = snapshot->lastCompletedTransactionDetails();
    const auto receipt = ReceiptData::getReceiptDataWithTransactionDetails(record);
    // In a mail the header goes into the subject, not the body. Header "Shop" and merchant "Main
    // Street" give "Shop Main Street"; without a merchant name the header stands alone.
    const auto subject = headerOf(textManager) + snapshot->merchantNameAddress().value_or("");
    const auto body = receiptText(receipt, textManager, merchantReceipt) + debugTagText();
    // The location stored with the transaction is passed on, not the device's present one. Without
    // a record both the reference and the location are nullopt.
    return sendEmailDataTextToEmailAddressFromEmailAddressFromNameTransactionReferenceDelegateViewControllerLocationError(
        subject, body, toEmailAddress, fromEmailAddress, fromName,
        record ? record->vureDuduReference() : std::nullopt, std::move(delegate),
        record ? record->transactionLocation() : std::nullopt, error);
}

bool TilloraImpl::
    sendEmailLastLinkedRefundReceiptFromEmailAddressFromNameDelegateTextManagerViewControllerMerchantReceiptError(
        const OptionalText& toEmailAddress, const OptionalText& fromEmailAddress,
        const OptionalText& fromName, std::weak_ptr<DataOutputDelegate> delegate,
        const ReceiptTextManager* textManager, bool merchantReceipt, Error* error) {
    const auto snapshot = properties();
    const auto record = snapshot->lastLinkedRefundTransactionDetails();
    const auto receipt = ReceiptData::getLinkedRefundReceiptDataWithTransactionDetails(record);
    const auto subject = headerOf(textManager) + snapshot->merchantNameAddress().value_or("");
    // Unlike the mail for a completed transaction, this one passes no location and adds no chip
    // tags.
    return sendEmailDataTextToEmailAddressFromEmailAddressFromNameTransactionReferenceDelegateViewControllerLocationError(
        subject, receiptText(receipt, textManager, merchantReceipt), toEmailAddress, fromEmailAddress,
        fromName, record ? record->vureDuduReference() : std::nullopt, std::move(delegate), std::nullopt,
        error);
}

bool TilloraImpl::airPrintLastTransactionReceiptDelegatePrintButtonMerchantReceiptError(
    const ReceiptTextManager* textManager, std::weak_ptr<DataOutputDelegate> delegate, bool merchantReceipt,
    Error* error) {
    // Printed receipts do not go through headerOf(); the text manager takes part through
    // receiptText() alone.
    const auto receipt =
        ReceiptData::getReceiptDataWithTransactionDetails(properties()->lastCompletedTransactionDetails());
    return airPrintSimpleTextJobNameDelegatePrintButtonError(
        receiptText(receipt, textManager, merchantReceipt) + debugTagText(), "Sale Receipt",
        std::move(delegate), error);
}

bool TilloraImpl::airPrintLastLinkedRefundReceiptDelegatePrintButtonMerchantReceiptError(
    const ReceiptTextManager* textManager, std::weak_ptr<DataOutputDelegate> delegate, bool merchantReceipt,
    Error* error) {
    const auto receipt = ReceiptData::getLinkedRefundReceiptDataWithTransactionDetails(
        properties()->lastLinkedRefundTransactionDetails());
    return airPrintSimpleTextJobNameDelegatePrintButtonError(
        receiptText(receipt, textManager, merchantReceipt), "Refund Receipt", std::move(delegate), error);
}

bool TilloraImpl::airPrintSignatureReceiptDelegatePrintButtonError(const ReceiptTextManager* textManager,
                                                                   std::weak_ptr<DataOutputDelegate> delegate,
                                                                   Error* error) {
    // Required here, whereas the other receipt methods accept a null manager. It is checked before
    // the record, so a null manager is refused even when no signature is pending.
    if (!textManager) engine_detail::invalidArgument("Tillora: textManager may not be nil.");
    const auto record = properties()->lastSignatureTransactionDetails();
    // A missing record is treated as a call at the wrong time and throws, so the host gets neither
    // a false return nor a delegate call.
    if (!record)
        throw TilloraException("NSInternalInconsistencyException",
                               "Tillora: Receipt can not be issued unless a transaction requiring signature "
                               "verification is being processed.");
    const auto receipt = ReceiptData::getSignatureReceiptDataWithTransactionDetails(record);
    // merchantReceipt is fixed to true: the copy to be signed is the merchant's.
    return airPrintSimpleTextJobNameDelegatePrintButtonError(receiptText(receipt, textManager, true),
                                                             "Signature Receipt", std::move(delegate), error);
}

// --- texts and tags the host supplies ---

bool TilloraImpl::sendSmsReceiptStringPhoneNumberFromNameTransactionReferenceDelegateViewControllerError(
    const OptionalText& text, const OptionalText& phoneNumber, const OptionalText& fromName,
    const OptionalText& reference, std::weak_ptr<DataOutputDelegate> delegate, Error* error) {
    // A missing text is sent as an empty one; the phone number and sender name are still checked
    // by the sender.
    return sendSmsDataPhoneNumberFromNameTransactionReferenceDataOutputDelegateViewControllerError(
        text.value_or(""), phoneNumber, fromName, reference, std::move(delegate), error);
}

bool TilloraImpl::
    sendEmailReceiptStringSubjectToEmailAddressFromEmailAddressFromNameTransactionReferenceDelegateViewControllerError(
        const OptionalText& text, const OptionalText& subject, const OptionalText& toEmailAddress,
        const OptionalText& fromEmailAddress, const OptionalText& fromName, const OptionalText& reference,
        std::weak_ptr<DataOutputDelegate> delegate, Error* error) {
    // Copied out under the lock, which ends before the sender is called. The sender locks mutex_
    // itself for its messenger, and a non-recursive mutex must not be locked twice by one thread.
    // Without a location manager the mail goes without a location.
    std::optional<vplatform::location::Location> location;
    {
        std::lock_guard lock(mutex_);
        if (locationManager_) location = locationManager_->location();
    }
    return sendEmailDataTextToEmailAddressFromEmailAddressFromNameTransactionReferenceDelegateViewControllerLocationError(
        subject.value_or(""), text.value_or(""), toEmailAddress, fromEmailAddress, fromName, reference,
        std::move(delegate), location, error);
}

bool TilloraImpl::sendSmsLastTransactionICCTagsFromNameDelegateViewControllerError(
    const OptionalText& phoneNumber, const OptionalText& fromName, std::weak_ptr<DataOutputDelegate> delegate,
    Error* error) {
    // Here the tags are the whole message, so a failed read ends the call with the store's error.
    // debugTagText() ignores the same failure because there the tags are an extra.
    Error storeError;
    const auto text = lastTransactionICCTagsString(&storeError);
    if (storeError) {
        vplatform::setError(error, *storeError);
        return false;
    }
    // Having no stored tags is not a failure: the message goes out with empty text. No transaction
    // reference is passed.
    return sendSmsDataPhoneNumberFromNameTransactionReferenceDataOutputDelegateViewControllerError(
        text.value_or(""), phoneNumber, fromName, std::nullopt, std::move(delegate), error);
}

bool TilloraImpl::sendEmailLastTransactionICCTagsFromEmailAddressFromNameDelegateViewControllerError(
    const OptionalText& toEmailAddress, const OptionalText& fromEmailAddress, const OptionalText& fromName,
    std::weak_ptr<DataOutputDelegate> delegate, Error* error) {
    // A local error is used because the test below needs it even when the caller passes a null
    // error pointer.
    Error storeError;
    const auto text = lastTransactionICCTagsString(&storeError);
    if (storeError) {
        vplatform::setError(error, *storeError);
        return false;
    }
    return sendEmailDataTextToEmailAddressFromEmailAddressFromNameTransactionReferenceDelegateViewControllerLocationError(
        "Last Transaction Chip Data", text.value_or(""), toEmailAddress, fromEmailAddress, fromName,
        std::nullopt, std::move(delegate), std::nullopt, error);
}

}  // namespace vendamo
