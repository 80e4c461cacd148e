// The Orvik driver's operator questions, both sides: the write thread asks the host and waits; the
// host's answer calls keep the outcome for it.
#include <algorithm>
#include <array>

#include "tillora/common/delegate_callback.h"
#include "tillora/config/utils.h"
#include "tillora/pinpad/orvik_pin_pad.h"
#include "tillora/pinpad/orvik_pin_pad_detail.h"
#include "tillora/pinpad/signature.h"
#include "tillora/services/receipts/receipt_data.h"
#include "tillora/settings/tillora_properties_impl.h"

namespace vendamo {

using namespace orvik_detail;

// A yes-or-no question: the codes reported around it, the host's prompt, where the answer is kept and
// where it is recorded for the transaction's decisions.
struct OrvikPinPad::OperatorQuestion {
    std::int32_t action;
    std::string_view log;
    std::int32_t startedCode;
    std::int32_t completedCode;
    // These pointers to members let askOperator() serve all rows alike: prompt is called on the
    // driver, answer picks the flag in answers_ that the host's call sets, and checked names the
    // checklist flag it is recorded under.
    void (OrvikPinPad::*prompt)();
    bool OperatorAnswers::*answer;
    bool TransactionCheckList::*checked;
    OrvikState next;
    // Forced acceptance is not asked once the transaction is terminated (not only while terminating).
    bool notAskedOnceTerminated;
};

// Rows are filled by position, so a new field in OperatorQuestion has to be added to each of them
// in the same place. The signature question has no row, as it must prepare a receipt first; its
// action gives null here, like any unknown one.
const OrvikPinPad::OperatorQuestion* OrvikPinPad::operatorQuestion(std::int32_t actionType) {
    static constexpr std::array<OperatorQuestion, 5> kQuestions{{
        {ActionTypeVoiceReferralCallback, "ActionTypeVoiceReferralCallback", VoiceReferralStarted,
         VoiceReferralCompleted, &OrvikPinPad::voiceReferralCallback, &OperatorAnswers::voiceReferral,
         &TransactionCheckList::voiceReferralApproved, OrvikStateVoiceReferralComplete, false},
        {ActionTypeDeferredAuthCallback, "ActionTypeDeferredAuthCallback",
         ProcessUpdateDeferredAuthorizationStarted, ProcessUpdateDeferredAuthorizationCompleted,
         &OrvikPinPad::deferredAuthorizationCallback, &OperatorAnswers::deferredAuth,
         &TransactionCheckList::deferredAuthApproved, OrvikStateDeferredAuthorizationComplete, false},
        {ActionTypeIdVerificationCallback, "ActionTypeIdVerificationCallback", IdVerificationStarted,
         IdVerificationCompleted, &OrvikPinPad::delegateVerifyID, &OperatorAnswers::idVerified,
         &TransactionCheckList::idVerified, OrvikStateIdVerificationComplete, false},
        {ActionTypeForcedAcceptanceCallback, "ActionTypeForcedAcceptanceCallback", ForcedAcceptanceStarted,
         ForcedAcceptanceCompleted, &OrvikPinPad::delegateForcedAcceptance, &OperatorAnswers::forcedAccepted,
         &TransactionCheckList::forcedAccepted, OrvikStateForcedAcceptanceComplete, true},
        {ActionTypePartialApprovalCallback, "ActionTypePartialApprovalCallback",
         PartialApprovalConfirmationStarted, PartialApprovalConfirmationCompleted,
         &OrvikPinPad::partailApprovalCallback, &OperatorAnswers::partialApproval,
         &TransactionCheckList::partialApprovalConfirmed, OrvikStatePartialApprovalConfirmationComplete,
         false},
    }};
    const auto found =
        std::find_if(kQuestions.begin(), kQuestions.end(),
                     [actionType](const OperatorQuestion& q) { return q.action == actionType; });
    return found == kQuestions.end() ? nullptr : &*found;
}

// The order matters: the question returns only when the waiting is over, then the answer is
// recorded, and only then does the state change, so that the next step decides on the recorded
// answer.
void OrvikPinPad::askOperator(const OperatorQuestion& question) {
    logLine(question.log);
    // Only a row with the flag set looks at transactionTerminated. A terminated transaction thus
    // skips the forced acceptance prompt but would still ask about a voice referral.
    if (!question.notAskedOnceTerminated || !transactionCheckList().transactionTerminated)
        askOperatorQuestion(question.startedCode, question.completedCode,
                            [&] { (this->*question.prompt)(); });
    // This also runs when the prompt was skipped, in which case the flag is recorded as it stands
    // in answers_.
    recordOperatorAnswer(answers_.*question.answer, question.checked);
    setState(question.next);
}

// Unlike the table's questions, this one records nothing in the checklist: the outcome stays in
// answers_ and is read through signatureVerified().
void OrvikPinPad::signatureVerificationCallback() {
    logLine("ActionTypeSignatureVerificationCallback");
    const auto config = properties();
    const auto details = createTransactionDetails();
    // The saved details and the receipt come from the same object, so what the host can look up
    // later matches what the customer signs. Both are prepared before the question opens, so the
    // wait covers the operator alone.
    if (config) config->setLastSignatureTransactionDetails(details);
    const auto receipt = ReceiptData::getSignatureReceiptDataWithTransactionDetails(details);
    askOperatorQuestion(SignatureVerificationStarted, SignatureVerificationCompleted, [&] {
        // Without a configuration, signature capture and the operator PIN are both reported as not
        // needed, and the question is still asked.
        delegateVerifySignatureSignatureCaptureSupportedOperatorPinRequiredReceiptData(
            true, config && config->signatureCaptureSupported(),
            config && config->isOperatorPinRequiredForVerification(), receipt);
    });
    setState(OrvikStateSignatureVerificationComplete);
}

// The prompt goes out even without an authorisation answer; the telephone number is then simply
// absent.
void OrvikPinPad::voiceReferralCallback() {
    const auto config = properties();
    const auto answer = authResponse();
    delegateVoiceReferralPhoneNumberOperatorPinRequired(
        true, answer ? answer->voiceReferralTelephoneNumber() : std::nullopt,
        config && config->isOperatorPinRequiredForVerification());
}

// The PIN flag was set by noteCardData() when the card's tags were sorted, so this prompt relies
// on a gateway step having run before it.
void OrvikPinPad::deferredAuthorizationCallback() {
    delegateDeferredAuthorization(transactionCheckList().onlinePinPresent);
}

// The amount comes from the gateway's answer. Without one the host is still asked, with no amount
// to show.
void OrvikPinPad::partailApprovalCallback() {
    const auto answer = authResponse();
    delegateConfirmPartialApprovalPartiallyApprovedAmount(answer ? answer->amountApproved() : std::nullopt);
}

// The lambda stores the outcome it is handed and not the argument itself, so
// answerSignatureQuestion() stays in charge of whether and what is kept.
bool OrvikPinPad::signatureVerifiedOperatorPinError(bool verified, const OptionalText& operatorPin,
                                                    Error* error) {
    return answerSignatureQuestion(
        verified, operatorPin, [this](bool outcome) { answers_.signatureVerified = outcome; }, error);
}

// The code is checked before the answer is accepted, so that a bad one does not use up the
// question. A refusal needs no code, and a call that comes when nothing is being asked is left to
// answerOperatorQuestion() to judge.
bool OrvikPinPad::voiceReferralAuthCodeOperatorPinError(bool approved, const OptionalText& authCode,
                                                        const OptionalText& operatorPin, Error* error) {
    if (approved && waitingOnCallback() && !transactionCheckList().terminatingTransaction)
        Utils::validateAuthCode(authCode);
    // The lambda holds its own pointer, so the code goes to the answer that was current when the
    // operator replied, even if the driver has since replaced it.
    const auto answer = authResponse();
    return answerOperatorQuestion(
        approved, operatorPin, "voiceReferral",
        [this, answer, authCode](bool outcome) {
            answers_.voiceReferral = outcome;
            // A refusal leaves the authorisation's code untouched, and without an authorisation
            // only the outcome is kept.
            if (outcome && answer) answer->setAuthCode(authCode);
        },
        error);
}

// The field written here must be the one named in the question's table row. If the two differed,
// askOperator() would record a flag that no answer had set.
bool OrvikPinPad::idVerifiedOperatorPinError(bool verified, const OptionalText& operatorPin, Error* error) {
    return answerOperatorQuestion(
        verified, operatorPin, "idVerified", [this](bool outcome) { answers_.idVerified = outcome; }, error);
}

bool OrvikPinPad::forceAcceptanceOperatorPinError(bool accept, const OptionalText& operatorPin,
                                                  Error* error) {
    return answerOperatorQuestion(
        accept, operatorPin, "forceAcceptance", [this](bool outcome) { answers_.forcedAccepted = outcome; },
        error);
}

// An acceptance sets answers_.deferredAuth, which askOperator() then records as
// deferredAuthApproved once the write thread goes on.
bool OrvikPinPad::continueDeferredAuthorizationOperatorPinError(bool accept, const OptionalText& operatorPin,
                                                                Error* error) {
    return answerOperatorQuestion(
        accept, operatorPin, "acceptDeferredAuthorization",
        [this](bool outcome) { answers_.deferredAuth = outcome; }, error);
}

// Only yes or no comes back: the operator cannot alter the amount, which stays as the gateway's
// answer gave it.
bool OrvikPinPad::confirmPartialApprovalOperatorPinError(bool confirm, const OptionalText& operatorPin,
                                                         Error* error) {
    return answerOperatorQuestion(
        confirm, operatorPin, "confirmPartialApproval",
        [this](bool outcome) { answers_.partialApproval = outcome; }, error);
}

// A signature is taken only while a question is open, and false tells the host it was not kept.
bool OrvikPinPad::setSignature(std::shared_ptr<Signature> signature) {
    if (!waitingOnCallback()) return false;
    std::lock_guard lock(callbackMutex_);
    // The first signature wins. A second one is refused and not swapped in, so the image sent to
    // the gateway cannot change once given.
    if (answers_.signature) return false;
    answers_.signature = std::move(signature);
    return true;
}

// The caller gets its own shared pointer, so the signature stays usable after the lock is
// released. gatewayFacts() relies on this when it reads the PNG.
std::shared_ptr<Signature> OrvikPinPad::getSignature() {
    std::lock_guard lock(callbackMutex_);
    return answers_.signature;
}

// The lock is needed because the host's answer and the driver's reading of it happen on different
// threads.
bool OrvikPinPad::signatureVerified() const {
    std::lock_guard lock(callbackMutex_);
    return answers_.signatureVerified;
}

}  // namespace vendamo
