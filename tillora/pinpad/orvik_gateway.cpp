// The Orvik driver's gateway steps: the requests are the gateway requests' own; the driver sends them,
// keeps their answers and stores what could not be sent.
#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <thread>

#include "platform/core/ascii_case.h"
#include "platform/core/hex.h"
#include "platform/core/log.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/global_queue.h"
#include "platform/runtime/semaphore.h"
#include "platform/store/device_info.h"
#include "tillora/codec/tlv_utils.h"
#include "tillora/codec/utf8_text.h"
#include "tillora/common/cc_card_scheme_id.h"
#include "tillora/common/delegate_callback.h"
#include "tillora/common/terminal_management_client.h"
#include "tillora/common/tillora_status.h"
#include "tillora/common/transaction_details.h"
#include "tillora/common/transaction_utils.h"
#include "tillora/config/tillora_exception.h"
#include "tillora/config/tillora_local_properties.h"
#include "tillora/config/utils.h"
#include "tillora/offline/offline_utils.h"
#include "tillora/pinpad/orvik_answers.h"
#include "tillora/pinpad/orvik_frame.h"
#include "tillora/pinpad/orvik_gateway_requests.h"
#include "tillora/pinpad/orvik_pin_pad.h"
#include "tillora/pinpad/orvik_pin_pad_detail.h"
#include "tillora/pinpad/signature.h"
#include "tillora/pinpad/standalone_transaction_result.h"
#include "tillora/pinpad/transaction_location.h"
#include "tillora/services/receipts/receipt_data.h"
#include "tillora/services/tms/tms_manager.h"
#include "tillora/settings/tillora_properties_impl.h"
#include "tillora/store/offline_record.h"
#include "tillora/store/sqlite_helper.h"
#include "tillora/vureduduxml/online_auth_request.h"

namespace vendamo {

using vplatform::Bytes;
using vplatform::LogLevel;
using namespace orvik_detail;

// The gateway object is built on first use and kept in the request, so properties() is consulted
// only while that field is empty. A request that already carries one keeps it, and later steps of
// the same transaction use the same object.
const VureDuduXml& OrvikPinPad::gateway() {
    if (!txn_.request().vureDuduXml)
        txn_.request().vureDuduXml = VureDuduXml::initWithConfiguration(properties());
    return *txn_.request().vureDuduXml;
}

// This is a snapshot, so a caller that changes the transaction must take a new one to see the
// change. The tag list copies pointers and not tags, and the authorisation is shared in the same
// way, so writing through either would reach the transaction itself.
OrvikGatewayFacts OrvikPinPad::gatewayFacts() {
    OrvikGatewayFacts facts;
    facts.transactionType = transactionType();
    facts.amount = txn_.request().amount;
    facts.gratuity = txn_.data().gratuity;
    facts.amountType = txn_.request().amountType;
    facts.reference = txn_.request().reference;
    facts.interfaceType = interfaceType();
    facts.iccTags = txn_.data().iccTags;
    facts.track2 = txn_.data().track2;
    facts.keySerialNumber = txn_.data().keySerialNumber;
    facts.maskedTrack2 = maskedTrack2();
    facts.maskedPan = getMaskedPan();
    // Only the bit of value 2 counts: a status of 0x03 lets the pad take the PIN, 0x01 does not.
    facts.padTakesPin = files_.p2peStatus() & 0x02;
    facts.checks = transactionCheckList();
    facts.authorisation = authResponse();
    // A signature without a PNG becomes an empty string and not an absent one, so notification()
    // still adds the image properties for it.
    if (const auto signature = getSignature()) facts.signaturePng = signature->getPNG().value_or("");
    facts.configuration = properties();
    return facts;
}

// This only ever adds knowledge: card data without a PIN or masked track leaves what an earlier
// call noted as it was.
void OrvikPinPad::noteCardData(const OrvikGatewayRequests::CardData& card) {
    if (card.onlinePinPresent)
        updateTransactionCheckList([](TransactionCheckList& c) { c.onlinePinPresent = true; });
    if (card.maskedTrack2) setMaskedTrack2(card.maskedTrack2);
}

struct OrvikPinPad::GatewayStep {
    std::int32_t action;
    OrvikState next;       // where the machine goes once the answer is kept
    std::string_view log;  // empty: the step logs nothing of its own
};

// The result points into a static table, so it stays valid and must not be freed. An action that
// is no gateway step gives null, which has to be checked before performGatewayStep() takes the
// reference.
const OrvikPinPad::GatewayStep* OrvikPinPad::gatewayStep(std::int32_t actionType) {
    static constexpr std::array<GatewayStep, 6> kSteps{{
        {ActionTypeOnlineAuthorisation, OrvikStateOnlineAuthComplete, {}},
        {ActionTypeOnlineConfirmation, OrvikStateOnlineConfComplete, {}},
        {ActionTypeOnlineVoid, OrvikStateOnlineVoidComplete, {}},
        {ActionTypeOfflineNotification, OrvikStateOfflineNotificationComplete, {}},
        {ActionTypeVoiceReferralNotification, OrvikStateVoiceReferralNotificationComplete,
         "ActionTypeVoiceReferralNotification"},
        {ActionTypeDeferredAuthNotification, OrvikStateDeferredAuthorizationNotificationComplete, {}},
    }};
    const auto found = std::find_if(kSteps.begin(), kSteps.end(),
                                    [actionType](const GatewayStep& s) { return s.action == actionType; });
    return found == kSteps.end() ? nullptr : &*found;
}

void OrvikPinPad::performGatewayStep(const GatewayStep& step) {
    if (!step.log.empty()) logLine(step.log);
    if (step.action == ActionTypeOnlineAuthorisation) {
        performOnlineAuthorisation();
    } else {
        performNotification(step.action);
    }
    // The early returns of performNotification() end up here too, so the machine moves on even
    // when nothing was sent. How the step went is read from the kept answers, not from the state.
    setState(step.next);
}

// The facts are taken once, before noteCardData() changes the masked track. The request still gets
// the new one, because authRequest() prefers the track in the card data to the one in the facts.
void OrvikPinPad::performOnlineAuthorisation() {
    logLine("Action: OnlineAuthorisation");
    delegateProcessUpdated(OnlineAuthorisation);
    const auto facts = gatewayFacts();
    const auto card = OrvikGatewayRequests::cardData(facts);
    noteCardData(card);
    OrvikGatewayRequests::Extended location;
    // The location properties are used only together with a fix. Without one the list stays empty
    // and the authorisation goes out with no location, which does not stop it.
    if (auto taken = takeTransactionLocation(); taken.fix) {
        txn_.data().location = taken.fix;
        location = std::move(taken.properties);
    }
    setAuthResponse(
        gateway().performAuth(OrvikGatewayRequests::authRequest(facts, card, std::move(location))));
}

void OrvikPinPad::performNotification(std::int32_t kind) {
    updateTransactionCheckList([](TransactionCheckList& c) { c.merchantCanTerminate = false; });
    // An offline approval for a transaction being terminated is turned into a refusal before any
    // document, approval code or stored record exists. The other kinds go on, since a void or a
    // confirmation still has to reach the gateway.
    if (kind == ActionTypeOfflineNotification && transactionCheckList().terminatingTransaction) {
        setApproved(false);
        return;
    }
    // The card data the tags carry first: the offline approval code is made from the masked card.
    noteCardData(OrvikGatewayRequests::cardData(gatewayFacts()));
    // One time serves the approval code, the stored record and the stored reference. Reading the
    // clock again for any of them could make them disagree about the same request.
    const auto now = vplatform::wallClockNow();
    // The facts are taken anew so that they include the masked track noteCardData() has just kept.
    const auto document = OrvikGatewayRequests::notification(gateway(), kind, gatewayFacts(), now);
    if (document.offlineAuthCode) txn_.data().offlineAuthCode = document.offlineAuthCode;
    if (document.xml.empty()) {
        // No document: the failure stands as the answer, a decline when it is a transaction error.
        setAuthResponse(OrvikGatewayRequests::unwritten(document.error));
        return;
    }
    txn_.defaultContactlessCvmResults();
    const auto config = properties();
    // With offline processing on, these two kinds are not sent now: a blank answer with result
    // code 0 takes the place of the gateway's, and storedOffline() decides from it. Without
    // offline processing they are sent at once like the rest.
    if ((kind == ActionTypeOfflineNotification || kind == ActionTypeDeferredAuthNotification) && config &&
        config->isOfflineProcessingSupported()) {
        auto none = std::make_shared<AuthResponse>();
        none->setOnlineResultCode(0);
        setRequestResponse(none);
    } else {
        const auto answer = gateway().performRequestWithRequestXml(document.xml);
        setRequestResponse(answer);
        // The referral's reference and time replace those of the authorisation, which other
        // threads can reach, so both are written under one lock. The facts taken next share that
        // object, so a stored record carries the new reference.
        if (kind == ActionTypeVoiceReferralNotification) {
            if (const auto auth = authResponse(); auth && answer) {
                std::lock_guard lock(callbackMutex_);
                auth->setVureDuduReference(answer->vureDuduReference());
                auth->setDateTime(answer->dateTime());
            }
        }
    }
    const auto facts = gatewayFacts();
    const auto total =
        TransactionUtils::getTotalAmountMinorGratuity(txn_.request().amount, txn_.data().gratuity);
    // The checks are passed as functions because they report their own refusals: calling them
    // early would report a problem for a request that needs no storing. Interface 1 uses the
    // chip's date check and the others the contactless one.
    const bool store = OrvikGatewayRequests::storedOffline(
        kind, facts, requestResponse(),
        [this] { return interfaceType() == 1 ? isICCCardInDate() : isContactlessCardInDate(); },
        [&] { return isStorageAvailableForAmount(total); });
    if (!store) return;
    std::optional<vplatform::Error> storeError;
    std::optional<std::int64_t> guid;
    // An exception from the store becomes a storage error like one it reports itself, so both end
    // in addTransactionError() and neither stops the step from reaching its next state.
    try {
        guid = SQLiteHelper::init().insertTransactionRecordError(
            OrvikGatewayRequests::offlineRecord(kind, facts, document.xml, now), &storeError);
    } catch (const std::exception&) {
        storeError = tilloraError(kErrorStorageWrite);
    }
    if (storeError) {
        addTransactionError(*storeError);
    } else {
        // The request counts as stored once no error came back, even if the insert gave no id. In
        // that case only the stored reference is left unset.
        updateTransactionCheckList([](TransactionCheckList& c) { c.offlineRequestStored = true; });
        // The host names the stored request by it, before and after it is forwarded.
        if (guid)
            txn_.data().storedReference =
                OfflineUtils::storedTransactionReference(*guid, OfflineUtils::sdkStringFromDate(now));
    }
}

}  // namespace vendamo
