// What an Orvik transaction's steps ask of the driver: each member one step over the driver's link,
// queue, host callbacks and configuration.
#include "platform/core/log.h"
#include "tillora/common/transaction_details.h"
#include "tillora/common/transaction_result.h"
#include "tillora/common/transaction_utils.h"
#include "tillora/pinpad/orvik_pin_pad.h"
#include "tillora/pinpad/orvik_pin_pad_detail.h"
#include "tillora/pinpad/standalone_transaction_result.h"
#include "tillora/services/receipts/receipt_data.h"
#include "tillora/settings/tillora_properties_impl.h"
#include "tillora/vureduduxml/request_response.h"

namespace vendamo {

using namespace orvik_detail;

// Returns -1 when there is no configuration, so a caller comparing amounts has to tell that value
// apart from a real limit.
std::int64_t OrvikPinPad::maximumAmount() const {
    const auto config = properties();
    return config ? config->maximumAmount() : -1;
}

// A missing answer and an answer that carries no result both come out as kOnlineResultNone;
// answered() tells the two apart.
std::int32_t OrvikPinPad::onlineResultOf(Answer which) const {
    const auto answer = which == Answer::Authorisation ? authResponse() : requestResponse();
    return answer ? answer->onlineResultCode() : kOnlineResultNone;
}

// Copies the chosen answer's errors one by one into the transaction's own list, which the closing
// callbacks below hand to the host. Without an answer the list stays as it is.
void OrvikPinPad::addErrorsOf(Answer which) {
    const auto answer = which == Answer::Authorisation ? authResponse() : requestResponse();
    if (answer)
        for (const auto& e : answer->errors()) addTransactionError(e);
}

bool OrvikPinPad::answered(Answer which) const {
    return (which == Answer::Authorisation ? authResponse() : requestResponse()) != nullptr;
}

void OrvikPinPad::showContactlessPrompt(std::string_view prompt1, std::string_view prompt2,
                                        std::string_view prompt3) {
    // The builder can yield no command; nothing is queued then and the display keeps its text.
    if (auto command =
            getDisplayContactlessPromptDisplayTextCommandWithPrompt1Prompt2Prompt3(prompt1, prompt2, prompt3))
        queue(std::move(command));
}

// Reports a successful read, with true and an empty error list. Unlike endFailedCardDetailsRead it
// leaves the state alone, so moving on is up to the caller.
void OrvikPinPad::reportCardDetails(const OrvikCardDetails& card) {
    delegateCardDetailsReadMaskedTrack2ExpiryDateSuccessCardDetailsErrorCodes(
        card.maskedPan, card.maskedTrack2, card.expiry, true, {});
}

OrvikFlowSettings OrvikPinPad::flowSettings() const {
    OrvikFlowSettings s;
    const auto config = properties();
    // Without a configuration the struct's own defaults are returned. The flow rules read this
    // copy and not the configuration, so a new setting needs a line here to reach them.
    if (!config) return s;
    s.offlineAuths = config->offlineAuthsSupported();
    s.offlineProcessing = config->isOfflineProcessingSupported();
    s.partialApprovals = config->partialApprovalsSupported();
    s.partialApprovalsAutoconfirm = config->partialApprovalsAutoconfirmSupported();
    s.deferredAuths = config->deferredAuthsSupported();
    s.forcedAcceptance = config->forcedAcceptanceSupported();
    s.signatureCheck = config->signatureCheckRequired();
    s.swipeRefundSignatureCheck = config->swipeRefundSignatureCheckRequired();
    s.signatureWhenNoCvm = config->signatureCheckRequiredWhenNoCvm();
    s.contactlessRefundSignatureCheck = config->contactlessRefundSignatureCheckRequired();
    s.iccRefundSignatureCheck = config->iccRefundSignatureCheckRequired();
    s.magstripeCreditOrDebit = config->magstripeCreditOrDebitSupported();
    s.magstripeCredit = config->magstripeCreditSupported();
    s.magstripeDebit = config->magstripeDebitSupported();
    s.magstripeEnabled = config->magstripeEnabled();
    return s;
}

// Interface 1 is chip, 2 is stripe, and 3 and 4 are contactless, each with its own date check.
// With another value, such as 0, the answer is false and no card data is read.
bool OrvikPinPad::cardInDate() {
    const auto i = interfaceType();
    if (i == 2) return isMagstripeCardInDate();
    return (i == 1 && isICCCardInDate()) || ((i == 3 || i == 4) && isContactlessCardInDate());
}

// An empty result means no configuration, which differs from a configured limit of 0.
std::optional<std::int64_t> OrvikPinPad::stripeFloorLimit() const {
    const auto config = properties();
    if (!config) return std::nullopt;
    return config->magstripeFloorLimit();
}

void OrvikPinPad::forgetSignedTransaction() {
    if (const auto config = properties()) config->setLastSignatureTransactionDetails(nullptr);
}

// A missing configuration counts as chip disabled; stripeEnabled follows the same rule.
bool OrvikPinPad::chipEnabled() const {
    const auto config = properties();
    return config && config->emvEnabled();
}

bool OrvikPinPad::stripeEnabled() const {
    const auto config = properties();
    return config && config->magstripeEnabled();
}

// The details are created before the configuration is looked at, so the record carries them even
// when nothing can be stored. In that case the receipt keeps its default value.
OrvikKeptRecord OrvikPinPad::keepRecord(bool withCardTags) {
    const auto config = properties();
    OrvikKeptRecord record;
    record.details = createTransactionDetails();
    if (!config) return record;
    config->setLastCompletedTransactionDetails(record.details);
    record.receipt = ReceiptData::getReceiptDataWithTransactionDetails(record.details);
    if (withCardTags) {
        // An error from storing the tags is dropped on purpose of the name: the record is returned
        // either way.
        std::optional<vplatform::Error> ignored;
        config->setLastTransactionICCTagsConfigurationError(record.details->iccTags(), &ignored);
    }
    return record;
}

void OrvikPinPad::endFailedCardDetailsRead() {
    // The errors are copied before the state changes, so the host receives the list as it stood at
    // the failure. The state is already idle when the callback runs.
    const auto errors = transactionErrors();
    setState(OrvikStateIdle);
    delegateCardDetailsReadMaskedTrack2ExpiryDateSuccessCardDetailsErrorCodes(std::nullopt, std::nullopt,
                                                                              std::nullopt, false, errors);
}

// The null result tells the host that no transaction came about, leaving the error list as the
// only explanation.
void OrvikPinPad::endWithoutTransaction() {
    setState(OrvikStateIdle);
    delegateStandAloneTransactionCompletedTransactionErrorCodes(nullptr, transactionErrors());
}

bool OrvikPinPad::terminalCapabilitiesKnown(const std::vector<std::shared_ptr<CEXIccTag>>& tags) const {
    return TransactionUtils::getTerminalCapabilitiesFromTerminalConfigurationTilloraProperties(tags,
                                                                                               properties())
        .has_value();
}

std::shared_ptr<CurrencyImpl> OrvikPinPad::configuredCurrency() const {
    const auto config = properties();
    return config ? config->currency() : nullptr;
}

OptionalText OrvikPinPad::approvedAmount() const {
    const auto answer = authResponse();
    return answer ? answer->amountApproved() : std::nullopt;
}

// Builds the host's result from the check flags, the gateway's answer and the kept record. It does
// not change the state.
void OrvikPinPad::reportOutcome(const TransactionCheckList& checks, const OrvikKeptRecord& record) {
    const auto config = properties();
    const auto answer = authResponse();
    // The details are dereferenced unchecked, so the record has to hold some, as one from
    // keepRecord is expected to.
    const TransactionDetails& details = *record.details;
    const auto& receipt = record.receipt;
    // The approval flag outranks the gateway: a partial answer on an unapproved transaction is
    // still reported as declined. An approval without an answer is reported as a full one.
    const std::int32_t result = !checks.transactionApproved ? kTransactionResultDeclined
                                : (answer && answer->onlineResultCode() == kOrvikPartial)
                                    ? kTransactionResultPartiallyApproved
                                    : kTransactionResultApproved;
    const auto hash = getCardHash();
    // The gateway's authorisation code is preferred, and the offline code fills in when there is
    // no answer or it has no code.
    auto outcome = std::make_shared<StandaloneTransactionResult>(
        result, txn_.data().transactionState,
        answer && answer->authCode() ? answer->authCode() : txn_.data().offlineAuthCode,
        transactionType() == 1 ? 0 : 1, answer ? answer->vureDuduReference() : std::nullopt,
        details.getFullMaskPan(), OptionalText(details.getTotalAmountMinor()),
        answer ? answer->amountApproved() : std::nullopt, details.dateTime(),
        TransactionUtils::getDateTimeUTC(answer), receipt,
        hash ? std::make_shared<const CCCardHash>(*hash) : nullptr, getCardReference(),
        config ? config->currency() : nullptr);
    outcome->setCardSchemeId(getCardSchemeId());
    if (answer) outcome->setAcquirerResponseCode(answer->acquirerResponseCode());
    outcome->setStoredReference(txn_.data().storedReference);
    delegateStandAloneTransactionCompletedTransactionErrorCodes(outcome, transactionErrors());
}

}  // namespace vendamo
