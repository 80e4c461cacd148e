// The transaction side of the pad driver: queued actions, card and key events, the online
// authorisation and its notifications, and the operator questions. Runs on the write thread only.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <utility>

#include "platform/core/ascii_case.h"
#include "platform/core/hex.h"
#include "tillora/common/delegate_callback.h"
#include "tillora/common/transaction_details.h"
#include "tillora/common/transaction_result.h"
#include "tillora/common/transaction_utils.h"
#include "tillora/config/tillora_local_properties.h"
#include "tillora/config/utils.h"
#include "tillora/pinpad-drivers/bluepad50.h"
#include "tillora/pinpad/signature.h"
#include "tillora/pinpad/transaction_location.h"
#include "tillora/services/receipts/receipt_data.h"
#include "tillora/settings/tillora_properties_impl.h"
#include "tillora/vureduduxml/online_auth_request.h"
#include "tillora/vureduduxml/request_response.h"

namespace vendamo {

namespace {

constexpr std::uint8_t kKeyOk = 1;
constexpr std::uint8_t kKeyCancel = 2;

std::shared_ptr<CEXExtendedProperty> property(std::string name, std::string value) {
    return std::make_shared<CEXExtendedProperty>(std::move(name), std::move(value));
}

// An absent tag stays nullopt and does not become an empty string, so callers such as readSwipe
// can tell a missing field from an empty one.
std::optional<std::string> asciiUpper(std::optional<vplatform::ByteView> bytes) {
    if (!bytes) return std::nullopt;
    return vplatform::asciiUpper(std::string(bytes->begin(), bytes->end()));
}

std::optional<std::string> hexUpper(std::optional<vplatform::ByteView> bytes) {
    if (!bytes) return std::nullopt;
    return vplatform::hex::encode(*bytes);
}

}  // namespace

// ---- actions ----

void Bluepad50::performAction(std::int32_t type) {
    // Indexed by the action number, so the order must match Bluepad50ActionType. Entry 1 is empty
    // because BeginTransaction is never logged; it only keeps the later entries in place, so that
    // action 2 finds "Action: OnlineAuthorisation".
    static constexpr std::string_view kTexts[] = {
        "Action: StartTransaction",
        "",
        "Action: OnlineAuthorisation",
        "Action: OnlineConfirmation",
        "Action: OnlineVoid",
        "Action: OfflineNotification",
        "Action: VoiceReferral",
        "Action: MerchantTerminate",
        "Action: CloseConnection",
        "Action: CheckConfiguration",
        "Action: SignatureVerificationCallback",
        "Action: VoiceReferralCallback",
        "Action: PartialApprovalCallback",
        "Action: IdVerificationCallback",
    };
    // This range check is what keeps kTexts[type] inside the table. A new action needs a text, a
    // higher bound here and a case below; with the bound left at 13, action 14 would be logged as
    // default and dropped.
    if (type < 0 || type > 13) {
        log("Action: default");
        return;
    }
    if (type != Bluepad50ActionBeginTransaction) log(kTexts[type]);
    switch (type) {
        case Bluepad50ActionBeginTransaction:
            return beginTransaction();
        case Bluepad50ActionStartTransaction:
            setInitialTransactionValues();
            return setState(Bluepad50StateStart);
        case Bluepad50ActionOnlineAuthorisation:
        case Bluepad50ActionOnlineConfirmation:
        case Bluepad50ActionOnlineVoid:
        case Bluepad50ActionOfflineNotification:
        case Bluepad50ActionVoiceReferral:
            return performGatewayStep(type);
        case Bluepad50ActionMerchantTerminate:
            return merchantTerminate();
        case Bluepad50ActionCloseConnection:
            return close();
        case Bluepad50ActionCheckConfiguration:
            return setState(Bluepad50StateSystemClockCheck);
        case Bluepad50ActionSignatureVerificationCallback:
            return signatureVerificationCallback();
        case Bluepad50ActionVoiceReferralCallback:
            return voiceReferralCallback();
        case Bluepad50ActionPartialApprovalCallback:
            return partialApprovalCallback();
        case Bluepad50ActionIdVerificationCallback:
            return idVerificationCallback();
        default:
            return;
    }
}

// Takes the host's request over to the write thread. After the copy the flow reads transaction_
// without a lock, and a later change to request_ cannot disturb the running transaction. The
// gateway client is rebuilt here, so each transaction starts with the configuration as it is now.
void Bluepad50::beginTransaction() {
    {
        std::lock_guard lock(requestMutex_);
        transaction_ = request_;
    }
    vureDuduXml_ = VureDuduXml::initWithConfiguration(properties());
    // A sale of another type than the last first sets the pad's contactless configuration for it.
    if (transaction_.transactionType != previousTransactionType_ && contactlessEnabled_)
        return setState(Bluepad50StateTransactionConfiguration);
    // The early return above skips both of these steps. The StartTransaction action does the same
    // two, so either way the values are reset before the Start state is entered.
    setInitialTransactionValues();
    setState(Bluepad50StateStart);
}

// The gateway call runs to its end on the write thread, and the state moves on afterwards whatever
// came back, even nothing. Judging the answer is left to the work of the next state. The move also
// happens when performNotification returns early without sending anything.
void Bluepad50::performGatewayStep(std::int32_t type) {
    // Each step's state once the gateway's answer is kept.
    static constexpr std::array<std::pair<std::int32_t, Bluepad50State>, 5> kNext{{
        {Bluepad50ActionOnlineAuthorisation, Bluepad50StateOnlineAuthorisationComplete},
        {Bluepad50ActionOnlineConfirmation, Bluepad50StateOnlineConfirmationComplete},
        {Bluepad50ActionOnlineVoid, Bluepad50StateOnlineVoidComplete},
        {Bluepad50ActionOfflineNotification, Bluepad50StateOfflineNotificationComplete},
        {Bluepad50ActionVoiceReferral, Bluepad50StateVoiceReferralNotificationComplete},
    }};
    if (type == Bluepad50ActionOnlineAuthorisation) {
        performOnlineAuthorisation();
    } else {
        performNotification(type);
    }
    // All five gateway actions are in kNext. An action routed here without an entry would do its
    // request and then leave the machine in its old state.
    for (const auto& [action, next] : kNext)
        if (action == type) return setState(next);
}

// Works from a copy of the check list taken at the start. Once performNotification has cleared
// merchantCanTerminate, a request to terminate is dropped here without an error. When no abort
// command is called for, only the error and the flag are recorded.
void Bluepad50::merchantTerminate() {
    const auto c = checklist();
    if (!c.merchantCanTerminate) return;
    addError(kErrorTransactionTerminated);
    updateTransactionCheckList([](TransactionCheckList& l) { l.transactionTerminated = true; });
    if (c.sendAbortCommandWhenTerminating) {
        // The queue is emptied first, so the abort is not held up behind waiting commands and
        // prompts. In the opposite order the abort itself would be thrown away.
        commandQueue_.removeAllObjects();
        queueCommand(Bluepad50Commands::getAbortCommand());
    }
}

// Clears what the last transaction left behind, so no card data, answer or gateway response can
// leak into the next one. transaction_ is deliberately not touched, because beginTransaction fills
// it just before calling this, and previousTransactionType_ must outlive the reset to be compared
// with the next request.
void Bluepad50::setInitialTransactionValues() {
    transactionState_ = kTransactionStateUncommitted;
    gratuity_ = 0;
    numInsertAttempts_ = 0;
    currentProcessType_ = 0;
    setInterfaceType(0);
    {
        // Host threads write these operator answers, so they are cleared under the lock. The
        // fields below it belong to the write thread or have their own setters.
        std::lock_guard lock(callbackMutex_);
        signatureVerified_ = false;
        voiceReferralApproved_ = false;
        idVerifiedAnswer_ = false;
        partialApprovalConfirmed_ = false;
        signature_.reset();
    }
    consumerDeviceVerification_ = false;
    track2_.reset();
    maskedTrack2_.reset();
    dukptKsn_.reset();
    iccTags_.clear();
    fallForwardIccTags_.clear();
    setAuth(nullptr);
    setRequestResponse(nullptr);
    confResponse_.reset();
    voidResponse_.reset();
    voiceReferralResponse_.reset();
    encryptedData_.reset();
    extendedProperties_.clear();
    transactionLocation_.reset();
    maskedPan_.reset();
    setMaskedPan(std::nullopt);
    setMaskedTrack2(std::nullopt);
    resetTransactionCheckList();  // a fresh check list, no errors
    transactionDate_ = vplatform::wallClockNow();
    // Opens the way for this transaction's single result; without it the flag would still say that
    // one had gone out.
    resultReported_ = false;
}

// ---- card and key events ----

void Bluepad50::processCardStatusChangedMessage(std::uint8_t status, const Bluepad50TagValues& tags) {
    const std::int32_t s = state_.load();
    // Both bits of 0x28 must be set for a stripe read: 0x28 counts, 0x20 or 0x08 alone does not.
    // The other tests look at one bit each.
    const bool stripeRead = (status & 0x28) == 0x28;
    const bool removed = status & 0x04;
    const bool inSlot = status & 0x01;
    if (s == Bluepad50StateStart || s == Bluepad50StateContactlessStart ||
        s == Bluepad50StateIccOrSwipeRequestedByContactless) {
        // The order of the tests decides when several bits are set. A stripe read wins over a
        // removal, and a removal counts only if an insertion was recorded before. Of the
        // insertions, status 0x03 goes to emvCardInserted, while 0x01 without bit 0x02 goes to
        // nonEmvCardInserted.
        if (stripeRead)
            cardSwiped(tags);
        else if (removed && checklist().cardInserted)
            cardRemoved();
        else if (inSlot && (status & 0x02))
            emvCardInserted();
        else if (inSlot)
            nonEmvCardInserted();
        return;
    }
    // During fallback a new insertion is ignored; only a swipe moves the machine on. A removal
    // just updates the flag and shows no prompt.
    if (s == Bluepad50StateEMVFallback) {
        if (stripeRead)
            cardSwipedMsrFallback(tags);
        else if (removed)
            updateTransactionCheckList([](TransactionCheckList& c) { c.cardInserted = false; });
        return;
    }
    log("Card event out of place for the state, ignored");
}

// cardInserted is set before the settings are looked at, because the later removal event is
// ignored without it. With chip cards disabled but credit swipes allowed, the card is asked out
// again, and cardRemoved then prompts for a swipe. This does not count as a failed insertion.
void Bluepad50::emvCardInserted() {
    updateTransactionCheckList([](TransactionCheckList& c) { c.cardInserted = true; });
    const auto snapshot = properties();
    if (snapshot->emvEnabled()) {
        setInterfaceType(1);
        setState(Bluepad50StateCardInserted);
    } else if (snapshot->magstripeEnabled() && snapshot->magstripeCreditSupported()) {
        queueText(TLRPromptPleaseRemoveCard);
    } else {
        addError(kErrorFallbackNotAllowed);
        setState(Bluepad50StateTerminate);
    }
}

// This is where failed insertions are counted. The count is read by cardRemoved and cardSwiped to
// decide when swiping a chip card becomes acceptable, and it returns to 0 with the next
// transaction.
void Bluepad50::nonEmvCardInserted() {
    updateTransactionCheckList([](TransactionCheckList& c) { c.cardInserted = true; });
    ++numInsertAttempts_;
    queueText(TLRPromptPleaseRemoveCard);
}

void Bluepad50::cardRemoved() {
    updateTransactionCheckList([](TransactionCheckList& c) { c.cardInserted = false; });
    const auto snapshot = properties();
    const bool chip = snapshot->emvEnabled();
    const bool swipe = snapshot->magstripeEnabled();
    // After the first and second failed insertions the customer may try the chip again. At the
    // third, numInsertAttempts_ is 3 and the chip is no longer offered: the prompt asks for a
    // swipe, or the transaction ends if swiping is disabled.
    if (numInsertAttempts_ < 3) {
        if (chip && swipe)
            queueText(TLRPromptPleaseInsertOrSwipeCard);
        else if (chip)
            queueText(TLRPromptPleaseInsertCard);
        else if (swipe)
            queueText(TLRPromptPleaseSwipeCard);
        return;
    }
    if (swipe) {
        queueText(TLRPromptPleaseSwipeCard);
        return;
    }
    addError(kErrorFallbackNotAllowed);
    setState(Bluepad50StateTerminate);
}

// Needs both the track (c3) and its masked form (c5), and checks them before storing anything, so
// an incomplete read leaves the earlier values as they were. The key serial number (c4) may be
// missing; it is then sent to the gateway as an empty text.
bool Bluepad50::readSwipe(const Bluepad50TagValues& tags) {
    const auto track2 = hexUpper(tags.find("c3"));
    const auto masked = asciiUpper(tags.find("c5"));
    if (!track2 || !masked) return false;
    track2_ = track2;
    maskedTrack2_ = masked;
    dukptKsn_ = hexUpper(tags.find("c4"));
    setMaskedTrack2(masked);
    return true;
}

// Decides whether a swipe may be used, from the card's masked track, the settings and the failed
// insertions so far. Both tags that readSwipe requires are checked first, which is why its result
// can be ignored further down. An incomplete read is dropped and the state stays, so the customer
// can swipe again.
void Bluepad50::cardSwiped(const Bluepad50TagValues& tags) {
    const auto masked = asciiUpper(tags.find("c5"));
    if (!tags.find("c3") || !masked) return;
    const auto snapshot = properties();
    if (Utils::isMagstripeCard(masked)) {
        if (!snapshot->magstripeEnabled()) {
            addError(kErrorSwipeNotAllowed);
            setState(Bluepad50StateTerminate);
            return;
        }
        readSwipe(tags);
        setState(Bluepad50StateCardSwiped);
        return;
    }
    if (snapshot->emvEnabled()) {
        // A chip card swiped too early is sent back to the chip reader. The limit agrees with
        // cardRemoved: with 2 failed insertions the customer is still asked to insert, with 3 the
        // swipe is taken as a fallback.
        if (numInsertAttempts_ <= 2) {
            queueText(TLRPromptPleaseInsertCard);
            return;
        }
        if (!snapshot->magstripeEnabled()) {
            addError(kErrorFallbackNotAllowed);
            setState(Bluepad50StateTerminate);
            return;
        }
        readSwipe(tags);
        // This flag travels to the gateway with the authorisation or offline notification, marking
        // a chip card that was read by its stripe.
        updateTransactionCheckList([](TransactionCheckList& c) { c.msrFallback = true; });
        setState(Bluepad50StateCardSwiped);
        return;
    }
    // Reached when chip reading is disabled and the card is not a plain magstripe card. It may
    // then be swiped only if credit swipes are supported as well, and it is not marked as a
    // fallback.
    if (snapshot->magstripeEnabled() && snapshot->magstripeCreditSupported()) {
        readSwipe(tags);
        setState(Bluepad50StateCardSwiped);
        return;
    }
    addError(kErrorChipCardSwipeNotAllowed);
    setState(Bluepad50StateTerminate);
}

// Here the chip has already failed, so the swipe goes straight to authorisation without the checks
// of cardSwiped. After an incomplete read the state stays at fallback and another swipe can
// follow.
void Bluepad50::cardSwipedMsrFallback(const Bluepad50TagValues& tags) {
    if (!readSwipe(tags)) return;
    // Tags from the failed chip attempt must not be sent along with the stripe data. Interface
    // type 2, set next, makes performOnlineAuthorisation take the key serial number from the
    // swipe.
    iccTags_.clear();
    setInterfaceType(2);
    setState(Bluepad50StateOnlineAuthorisation);
}

// The meaning of a key depends on the state; a key with no meaning in the current state does
// nothing. OK moves forward, and from the start states it opens contactless reading if that is
// enabled.
void Bluepad50::processKeyPressedMessage(std::uint8_t key) {
    const std::int32_t s = state_.load();
    if (key == kKeyOk) {
        if (s == Bluepad50StateAmountConfirmation)
            setState(Bluepad50StateAmountConfirmed);
        else if (s == Bluepad50StateStartGratuity)
            setState(Bluepad50StateRequestGratuity);
        else if ((s == Bluepad50StateStart || s == Bluepad50StateContactlessStart) && contactlessEnabled_)
            setState(Bluepad50StateContactlessStart);
        return;
    }
    if (key != kKeyCancel) return;
    if (s == Bluepad50StateAmountConfirmation) {
        // A contactless transaction cancelled at the amount ends as a normal, unapproved
        // completion with no error added. With any other interface the same key records a
        // cancellation error and terminates.
        if (isContactless()) {
            updateTransactionCheckList([](TransactionCheckList& c) { c.transactionApproved = false; });
            setState(Bluepad50StateComplete);
        } else {
            addError(kErrorCancelledOnPinPad);
            setState(Bluepad50StateTerminate);
        }
    } else if (s == Bluepad50StateIccOrSwipeRequestedByContactless && !fallForwardIccTags_.empty()) {
        abortFallForward();
    } else if (s == Bluepad50StateStart || s == Bluepad50StateContactlessStart ||
               s == Bluepad50StateEMVFallback || s == Bluepad50StateIccOrSwipeRequestedByContactless) {
        addError(kErrorCancelledOnPinPad);
        setState(Bluepad50StateTerminate);
    } else if (s == Bluepad50StateStartGratuity || s == Bluepad50StateRequestGratuity) {
        // Cancelling the gratuity ends only that question; the transaction itself goes on.
        setState(Bluepad50StateGratuityComplete);
    }
}

// Puts the kept tags back as the current ones before completing, so the completion sees the
// earlier card reading. They are copied, and the kept set stays until the next transaction's
// reset.
void Bluepad50::abortFallForward() {
    iccTags_ = fallForwardIccTags_;
    updateTransactionCheckList([](TransactionCheckList& c) { c.transactionApproved = false; });
    setState(Bluepad50StateComplete);
}

// ---- gateway ----

void Bluepad50::parseIccTags(const std::vector<std::shared_ptr<CEXIccTag>>& tags,
                             std::vector<std::shared_ptr<CEXIccTag>>& gatewayTags,
                             std::optional<VureDuduXml::ExtendedProperties>& properties) {
    // Splits the pad's tags into those sent to the gateway as tags and those sent as named
    // properties. The numbers do not mean what they mean in a swipe: here 0xc5 is the card data's
    // key serial number and 0xc3 the PIN's, whereas readSwipe finds the masked track in c5 and the
    // track in c3.
    VureDuduXml::ExtendedProperties made;
    for (const auto& tag : tags) {
        if (!tag) continue;
        const std::string name = vplatform::asciiLower(tag->tag().value_or(""));
        const std::string value = tag->value().value_or("");
        if (name == "0xc4") {
            // A copy is renamed, not the tag itself. iccTags_ is parsed again for each
            // notification, and a renamed original would no longer be recognised as 0xc4. The copy
            // is also remembered so that sendVoid can add it if it is missing by then.
            auto encrypted = std::make_shared<CEXIccTag>(*tag);
            encrypted->setTag(std::string("ENCRYPTEDCARDDETAILS"));
            encryptedData_ = encrypted;
            gatewayTags.push_back(encrypted);
        } else if (name == "0xc5") {
            made.push_back(property("dukptproduct", "DT01"));
            made.push_back(property("dukptksn", vplatform::asciiUpper(value)));
        } else if (name == "0xc6") {
            // The value is text written as hex, so "35343133" becomes "5413". It is kept for the
            // driver and not passed on to the gateway. If it does not decode, the previous masked
            // number stays.
            const auto bytes = vplatform::hex::decode(value);
            if (bytes) {
                maskedPan_ = vplatform::asciiUpper(std::string(bytes->begin(), bytes->end()));
                setMaskedPan(maskedPan_);
            }
        } else if (name == "0xc2") {
            made.push_back(property("onlinepin-type", "DUKPT"));
            made.push_back(property("onlinepin-product", "DT01"));
            made.push_back(property("onlinepin-block", vplatform::asciiUpper(value)));
        } else if (name == "0xc3") {
            made.push_back(property("onlinepin-dukptksn", vplatform::asciiUpper(value)));
        } else {
            gatewayTags.push_back(formatIccTagData(tag));
        }
    }
    // With no properties made, the caller's optional is left as it was, and callers read an empty
    // one as an empty list.
    if (!made.empty()) properties = std::move(made);
}

// Builds the request from the card tags or the swipe, and keeps the properties in
// extendedProperties_ because a later void may have to send the same ones.
void Bluepad50::performOnlineAuthorisation() {
    std::vector<std::shared_ptr<CEXIccTag>> gatewayTags;
    std::optional<VureDuduXml::ExtendedProperties> parsed;
    parseIccTags(iccTags_, gatewayTags, parsed);
    extendedProperties_ = parsed.value_or(VureDuduXml::ExtendedProperties{});
    // For a swipe the list is replaced, not extended. The location must therefore be added after
    // this, or it would be lost.
    if (interfaceType() == 2)
        extendedProperties_ = {property("dukptproduct", "DT01"),
                               property("dukptksn", dukptKsn_.value_or(""))};
    if (auto location = takeTransactionLocation(); location.fix) {
        transactionLocation_ = location.fix;
        extendedProperties_.insert(extendedProperties_.end(), location.properties.begin(),
                                   location.properties.end());
    }
    const OnlineAuthRequest request(
        transaction_.transactionType,
        TransactionUtils::getTotalAmountMinorGratuity(transaction_.amount, gratuity_),
        transaction_.amountType, TransactionUtils::getAmountMinor(gratuity_), transaction_.reference, track2_,
        maskedTrack2_, std::nullopt, interfaceType(), gatewayTags, extendedProperties_,
        checklist().msrFallback);
    // The answer may be missing; the steps that follow check auth() for null before reading it.
    setAuth(vureDuduXml_->performAuth(request));
}

// Looks for the response code 08, honour with identification, in the issuer's answer to a chip
// sale. The tag value is hex of the characters, so "08" appears as "3038". The first 0x8a tag
// settles it, and any other value leaves the check list unchanged.
void Bluepad50::recordHonourWithID() {
    if (interfaceType() != 1 || transaction_.transactionType != 1) return;
    const auto answer = auth();
    if (!answer) return;
    for (const auto& tag : answer->getIccTags()) {
        if (!tag || vplatform::asciiLower(tag->tag().value_or("")) != "0x8a") continue;
        if (tag->value() == std::optional<std::string>("3038"))
            updateTransactionCheckList([](TransactionCheckList& c) { c.idVerificationRequired = true; });
        return;
    }
}

// Passes the gateway's errors on, then chooses who decides next. A swipe is settled by the driver
// alone. For chip and contactless cards the answer normally goes back to the pad, which continues
// the transaction.
void Bluepad50::onlineAuthorisationComplete() {
    const auto answer = auth();
    if (answer)
        for (const auto& e : answer->errors()) addError(e.code);
    const std::uint64_t i = interfaceType();
    if (i != 1 && !isContactless()) {
        processMagStripeOnlineResponse();
        return;
    }
    const auto scheme = TransactionUtils::getCardSchemeFromTagDataWithTagForTrack2(iccTags_, std::nullopt);
    const bool mastercardOrMaestro =
        scheme && (scheme->getCardSchemeID() == CCCardSchemeID::MasterCard()->getCardSchemeID() ||
                   scheme->getCardSchemeID() == CCCardSchemeID::Maestro()->getCardSchemeID());
    // All four conditions must hold for the driver to settle a contactless refund itself. The
    // scheme comes from the card tags and may be unknown, in which case the pad is asked as usual.
    if (isContactless() && transaction_.transactionType == 2 && currentProcessType_.load() == 3 &&
        mastercardOrMaestro) {
        processContactlessMastercardOrMeastroRefund();
        return;
    }
    Bluepad50AuthAnswer issuer;
    if (answer) {
        issuer.onlineResultCode = answer->onlineResultCode();
        issuer.authorisationEntity = static_cast<int>(answer->getAuthorisationEntity());
        issuer.iccTags = answer->getIccTags();
    }
    // Without a gateway answer the pad is still told to continue, with a null pointer in place of
    // the issuer's data, so the transaction does not stop here.
    queueCommand(Bluepad50Commands::getContinueEMVTransactionCommandAuthResponse(state_.load(),
                                                                                 answer ? &issuer : nullptr));
}

// The order matters. A refund that was not approved needs no void, so that is tested first. An
// approved one that is being terminated is voided before any signature is asked for, and only what
// remains is confirmed.
void Bluepad50::processContactlessMastercardOrMeastroRefund() {
    const auto c = checklist();
    if (onlineResult() != kOnlineResultApproved) {
        updateTransactionCheckList([](TransactionCheckList& l) { l.transactionApproved = false; });
        setState(Bluepad50StateComplete);
    } else if (c.terminatingTransaction) {
        setState(Bluepad50StateOnlineVoid);
    } else if (c.signatureRequired && !c.signatureCompleted) {
        setState(Bluepad50StateSignatureVerification);
    } else {
        updateTransactionCheckList([](TransactionCheckList& l) { l.transactionApproved = true; });
        setState(Bluepad50StateOnlineConfirmation);
    }
}

// Settles a swiped transaction by the first branch that fits. The partial approvals come first and
// apply to sales and other types alike; the branches after the decline split by type. For example,
// a referral on a sale asks the operator, while on a refund it completes unapproved.
void Bluepad50::processMagStripeOnlineResponse() {
    const auto snapshot = properties();
    const std::int32_t r = onlineResult();
    const bool sale = transaction_.transactionType == 1;
    // Sales and other types have separate signature settings, so a refund can need a signature
    // when a sale does not.
    const bool signature =
        sale ? snapshot->signatureCheckRequired() : snapshot->swipeRefundSignatureCheckRequired();
    const auto approve = [this](bool approved) {
        updateTransactionCheckList([approved](TransactionCheckList& c) { c.transactionApproved = approved; });
    };
    if (r == kOnlineResultNone) {
        approve(false);
        transactionState_ = kTransactionStateVoid;
        setState(Bluepad50StateComplete);
    } else if (r == kOnlineResultPartiallyApproved && !snapshot->partialApprovalsSupported()) {
        setState(Bluepad50StateOnlineVoid);
    } else if (r == kOnlineResultPartiallyApproved && !snapshot->partialApprovalsAutoconfirmSupported()) {
        // The operator is asked about the amount first. The need for a signature is recorded here
        // because this path leaves before reaching the signature branches below.
        if (signature)
            updateTransactionCheckList([](TransactionCheckList& c) { c.signatureRequired = true; });
        setState(Bluepad50StatePartialApprovalConfirmation);
    } else if (r == kOnlineResultPartiallyApproved && signature) {
        setState(Bluepad50StateSignatureVerification);
    } else if (r == kOnlineResultPartiallyApproved) {
        approve(true);
        setState(Bluepad50StateOnlineConfirmation);
    } else if (r == kOnlineResultDeclined) {
        setState(Bluepad50StateComplete);
    } else if (!sale && r == kOnlineResultReferral) {
        approve(false);
        setState(Bluepad50StateComplete);
    } else if (!sale && signature) {
        setState(Bluepad50StateSignatureVerification);
    } else if (!sale) {
        approve(true);
        // An approved swipe other than a sale is committed at once and sends no confirmation; a
        // sale goes through OnlineConfirmation instead.
        transactionState_ = kTransactionStateCommitted;
        setState(Bluepad50StateComplete);
    } else if (r == kOnlineResultReferral) {
        setState(Bluepad50StateVoiceReferral);
    } else if (signature) {
        setState(Bluepad50StateSignatureVerification);
    } else {
        approve(true);
        setState(Bluepad50StateOnlineConfirmation);
    }
}

void Bluepad50::performNotification(std::int32_t action) {
    // Must come before the request goes out: from here merchantTerminate refuses, so the merchant
    // cannot cancel a transaction whose outcome is already being reported.
    updateTransactionCheckList([](TransactionCheckList& c) { c.merchantCanTerminate = false; });
    // An offline transaction being terminated is not reported to the gateway. It is marked
    // unapproved, and performGatewayStep still moves on to OfflineNotificationComplete.
    if (action == Bluepad50ActionOfflineNotification && checklist().terminatingTransaction) {
        updateTransactionCheckList([](TransactionCheckList& l) { l.transactionApproved = false; });
        return;
    }
    auto request = notificationRequest(action);
    if (!vureDuduXml_) vureDuduXml_ = VureDuduXml::initWithConfiguration(this->properties());
    switch (action) {
        case Bluepad50ActionOnlineConfirmation:
            return sendConfirmation(request);
        case Bluepad50ActionOnlineVoid:
            return sendVoid(request);
        case Bluepad50ActionOfflineNotification:
            return sendOfflineNotification(request);
        case Bluepad50ActionVoiceReferral:
            return sendVoiceReferralNotice(request);
        default:
            return;
    }
}

// Parses the current tags afresh, so a notification reflects what the pad has sent since the
// authorisation. A captured signature is added as a PNG image.
Bluepad50::NotificationRequest Bluepad50::notificationRequest(std::int32_t action) {
    NotificationRequest request;
    std::optional<VureDuduXml::ExtendedProperties> parsed;
    parseIccTags(iccTags_, request.tags, parsed);
    request.properties = parsed.value_or(VureDuduXml::ExtendedProperties{});
    if (const auto signature = getSignature()) {
        request.properties.push_back(property("signature-image", signature->getPNG().value_or("")));
        request.properties.push_back(property("signature-image-media-type", "image/png"));
    }
    const bool swiped = interfaceType() == 2;
    // A swipe has no 0xc5 tag to supply the key serial number, so for a confirmation or void it is
    // added from the value readSwipe stored.
    if ((action == Bluepad50ActionOnlineConfirmation || action == Bluepad50ActionOnlineVoid) && swiped) {
        request.properties.push_back(property("dukptproduct", "DT01"));
        request.properties.push_back(property("dukptksn", dukptKsn_.value_or("")));
    }
    return request;
}

void Bluepad50::sendConfirmation(const NotificationRequest& request) {
    const auto answer = auth();
    // An empty response stands in when there was no gateway answer, so the call is made all the
    // same. The partial-confirm argument is true only for a sale with end-of-day tipping enabled;
    // a refund passes false even when tipping is on.
    confResponse_ =
        vureDuduXml_->performConfirmIccTagsExtendedPropertiesTrack2IsPartialConfirmTransactionType(
            answer ? *answer : AuthResponse(), request.tags, request.properties, track2_,
            TilloraLocalProperties::sharedInstance().endOfDayTippingEnabled() &&
                transaction_.transactionType == 1,
            transaction_.transactionType);
    setRequestResponse(confResponse_);
}

void Bluepad50::sendVoid(NotificationRequest& request) {
    const auto answer = auth();
    auto& tags = request.tags;
    // Compares tag names, not values. notificationRequest has just parsed iccTags_, so the
    // encrypted card data is already in the list if the current tags still hold it.
    const bool present = std::any_of(tags.begin(), tags.end(), [&](const auto& t) {
        return encryptedData_ && t && t->tag() == encryptedData_->tag();
    });
    // When the card data has to be brought back from the earlier parse, the properties of the
    // authorisation come with it, since those carry the key serial number belonging to that data.
    if (encryptedData_ && !present) {
        tags.push_back(encryptedData_);
        request.properties = extendedProperties_;
    }
    voidResponse_ = vureDuduXml_->performVoidOnVureDuduReferenceIccTagsExtendedPropertiesTrack2(
        answer ? answer->vureDuduReference() : std::nullopt, tags, request.properties, track2_);
    setRequestResponse(voidResponse_);
}

// A sale uses the gateway's offline notification, while other types are sent as an ordinary
// authorisation request. Both store the reply with setAuth, so later steps read it in the same
// way.
void Bluepad50::sendOfflineNotification(const NotificationRequest& request) {
    const auto c = checklist();
    const std::string total = TransactionUtils::getTotalAmountMinorGratuity(transaction_.amount, gratuity_);
    if (transaction_.transactionType != 1) {
        const OnlineAuthRequest auth(transaction_.transactionType, total, transaction_.amountType,
                                     std::nullopt, transaction_.reference, track2_, std::nullopt,
                                     std::nullopt, interfaceType(), request.tags, request.properties,
                                     c.msrFallback);
        setAuth(vureDuduXml_->performAuth(auth));
    } else {
        setAuth(
            vureDuduXml_
                ->performOfflineNotificationOnAmountTypeGratuityReferenceInterfaceTypeIccTagsExtendedPropertiesFallback(
                    total, transaction_.amountType, TransactionUtils::getAmountMinor(gratuity_),
                    transaction_.reference, interfaceType(), request.tags, request.properties,
                    c.msrFallback));
    }
}

void Bluepad50::sendVoiceReferralNotice(const NotificationRequest& request) {
    const auto answer = auth();
    voiceReferralResponse_ = vureDuduXml_->performVoiceNotificationOnVoiceReferralResultExtendedProperties(
        answer ? *answer : AuthResponse(),
        checklist().transactionApproved ? CEXVoiceReferralResultCode0 : CEXVoiceReferralResultCode1,
        request.properties);
    setRequestResponse(voiceReferralResponse_);
    if (answer && voiceReferralResponse_) {
        // answer points to the stored response itself, so this changes what every later reader of
        // auth() sees; hence the lock. If the notice brought no reply, the original reference and
        // time stay.
        std::lock_guard lock(callbackMutex_);
        answer->setVureDuduReference(voiceReferralResponse_->vureDuduReference());
        answer->setDateTime(voiceReferralResponse_->dateTime());
    }
}

// ---- operator questions ----

void Bluepad50::signatureVerificationCallback() {
    const auto snapshot = properties();
    const auto details = buildRecord(
        onlineResult() == kOnlineResultApproved || onlineResult() == kOnlineResultPartiallyApproved
            ? kTransactionResultApproved
            : kTransactionResultDeclined,
        false);
    snapshot->setLastSignatureTransactionDetails(details);
    const auto receipt = ReceiptData::getSignatureReceiptDataWithTransactionDetails(details);
    askOperatorQuestion(SignatureVerificationStarted, SignatureVerificationCompleted, [&] {
        delegateVerifySignatureSignatureCaptureSupportedOperatorPinRequiredReceiptData(
            true, snapshot->signatureCaptureSupported(), snapshot->isOperatorPinRequiredForVerification(),
            receipt);
    });
    setState(Bluepad50StateSignatureVerificationComplete);
}

void Bluepad50::voiceReferralCallback() {
    const auto snapshot = properties();
    const auto answer = auth();
    askOperatorQuestion(VoiceReferralStarted, VoiceReferralCompleted, [&] {
        delegateVoiceReferralPhoneNumberOperatorPinRequired(
            true, answer ? answer->voiceReferralTelephoneNumber() : std::nullopt,
            snapshot->isOperatorPinRequiredForVerification());
    });
    // Done after askOperatorQuestion returns, since the answer flag is written while the write
    // thread waits. The next state is the same for yes and no, so the answer itself has to reach
    // it through the check list.
    recordOperatorAnswer(voiceReferralApproved_, &TransactionCheckList::voiceReferralApproved);
    setState(Bluepad50StateVoiceReferralComplete);
}

// The approved amount comes from the gateway's answer and is passed as nullopt if there is none,
// so the host must be ready for a question without an amount.
void Bluepad50::partialApprovalCallback() {
    const auto answer = auth();
    askOperatorQuestion(PartialApprovalConfirmationStarted, PartialApprovalConfirmationCompleted, [&] {
        delegateConfirmPartialApprovalPartiallyApprovedAmount(answer ? answer->amountApproved()
                                                                     : std::nullopt);
    });
    recordOperatorAnswer(partialApprovalConfirmed_, &TransactionCheckList::partialApprovalConfirmed);
    setState(Bluepad50StatePartialApprovalConfirmationComplete);
}

void Bluepad50::idVerificationCallback() {
    askOperatorQuestion(IdVerificationStarted, IdVerificationCompleted, [&] { delegateVerifyID(); });
    recordOperatorAnswer(idVerifiedAnswer_, &TransactionCheckList::idVerified);
    setState(Bluepad50StateIdVerificationComplete);
}

}  // namespace vendamo
