/*
 * Drives one card payment from creation to its final report to the app. App calls, reader reports
 * and server answers are turned into events for the state manager, which calls back with the
 * outcome; on a state change the matching entry handler runs and a coarser public state is
 * published. Handlers arm the reader, call the network manager or finish, and their answers come
 * back as further events. They read shared fields such as the parameters, card, result and error,
 * so those must be stored before the event is reported. What the app hears goes through deliver,
 * which makes the call on the main thread.
 */
#include "draviton/transaction/dvt_transaction.h"

#include <algorithm>
#include <string>
#include <utility>

#include "draviton/common/dvt_enum_to_string.h"
#include "draviton/common/dvt_error.h"
#include "draviton/common/dvt_logger.h"
#include "draviton/core/dvt_factory.h"
#include "draviton/core/dvt_network_manager.h"
#include "draviton/core/dvt_transaction_state.h"
#include "draviton/transaction/dvt_deferred_transaction.h"
#include "platform/runtime/main_queue.h"

namespace draviton {

namespace {

using vplatform::Value;

constexpr const char* kEventNotAllowed = "Event not allowed in current state";

// Enum lookups give nothing for a value without a name; the log lines and description then show
// "(null)" instead of failing. The text is returned as a view, not a copy.
std::string_view textOr(DVTEnumToString::Text text) { return text.value_or("(null)"); }

// Both ends count: inRange(8, 1, 8) is true and inRange(9, 1, 8) is false. Callers use it on spans
// of states and events, so they depend on the numeric order of those constants; inserting or
// moving one changes which branch a state takes.
bool inRange(std::int64_t value, std::int64_t low, std::int64_t high) {
    return value >= low && value <= high;
}

// Separates the cards whose verification method comes from the server's answer from keyed and
// swiped ones, where serverAnswered goes by the requireSignature setting instead.
bool isChipMethod(std::int64_t method) {
    return method == DVTCardInputMethodDip || method == DVTCardInputMethodTap ||
           method == DVTCardInputMethodQuickChip;
}

// A null reference means there is none. A string is taken as it is, without the quotes dump would
// add; anything else becomes its JSON text, so the number 42 turns into "42".
std::optional<std::string> referenceText(const Value& reference) {
    if (reference.is_null()) return std::nullopt;
    return reference.is_string() ? reference.get<std::string>() : reference.dump();
}

// Reader event data as message data: texts, flags and numbers under their keys.
DVTMessageData messageDataFromReaderData(const std::optional<DVTReaderEventData>& data) {
    DVTMessageData out;
    if (!data) return out;
    for (const auto& [key, value] : *data) {
        if (const auto* text = std::get_if<std::string>(&value)) {
            out.values[key] = *text;
        } else if (const auto* flag = std::get_if<bool>(&value)) {
            out.values[key] = *flag;
        } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
            out.values[key] = *number;
        } else if (const auto* error = std::get_if<vplatform::Error>(&value)) {
            // An error does not go under its key but into the single error field, so with several
            // errors the one visited last stays.
            out.error = *error;
        }
    }
    return out;
}

// Answers the close request of a transaction that is going away; the answer needs no action.
class SessionCloser final : public DVTReaderCommunicatorSessionRequestingDelegate {
  public:
    void didResolveSessionRequestWithResult(std::uint64_t, const std::optional<vplatform::Error>&) override {}
};

}  // namespace

// Whole milliseconds, as the deferred archive keeps dates, so a resumed transaction has the same time.
DVTTransaction::DVTTransaction(Private)
    : createdAt_(std::chrono::floor<std::chrono::milliseconds>(vplatform::wallClockNow())) {}

// ---- Creation and disposal -----------------------------------------------------------------------

std::shared_ptr<DVTTransaction> DVTTransaction::initWithDelegate(
    std::weak_ptr<DVTTransactionDelegate> delegate) {
    return initWithCardReaderCommunicatorDelegate(DVTCardReaderCommunicator::sharedManager(),
                                                  std::move(delegate));
}

std::shared_ptr<DVTTransaction> DVTTransaction::initWithCardReaderCommunicatorDelegate(
    std::shared_ptr<DVTCardReaderCommunicator> communicator, std::weak_ptr<DVTTransactionDelegate> delegate) {
    constexpr const char* op = "-[DVTTransaction initWithStateManager:cardReaderCommunicator:delegate:]";
    dvtLog({op, " - **** BEGIN TRANSACTION ****"});
    dvtLog({op, " - SDK Version: ", DVTInfo::versionString().value_or("(null)"),
            ", Build: ", DVTInfo::buldString().value_or("(null)")});
    // Checked before anything is built: without a communicator, or while it cannot open a session,
    // the caller gets null and no event is reported.
    if (!communicator || !communicator->canOpenTransactionSession()) return nullptr;

    auto transaction = std::make_shared<DVTTransaction>(Private{});
    transaction->delegate_ = std::move(delegate);
    transaction->uuid_ = newUuidString();
    // The message manager exists before the session opens: the communicator reports the reader and
    // the input methods while it opens.
    transaction->messageManager_ = std::make_unique<DVTTransactionMessageManager>();
    transaction->messageManager_->setDelegate(transaction);
    transaction->stateManager_ = std::make_unique<DVTTransactionStateManager>(transaction);
    transaction->communicator_ = std::move(communicator);
    // The answer arrives in didResolveSessionRequestWithResult, which decides whether this
    // transaction owns the session.
    transaction->communicator_->requestOpenTransactionSession(transaction);
    // Comes last because the handlers that the event can start use the delegate, message manager,
    // state manager and communicator, which must all be in place.
    transaction->reportEvent(DVTTransactionEventCreateTransaction);
    return transaction;
}

std::shared_ptr<DVTTransaction> DVTTransaction::initWithDeferredDictionaryDelegate(
    DeferredFields fields, std::weak_ptr<DVTTransactionDelegate> delegate) {
    // Restores the saved fields and starts the state manager in the saved state, without reporting
    // a create event. No communicator is set and no session is requested here, so communicator_
    // stays null, which is why the other methods test it before use. An archive without a UUID
    // gets a new one.
    auto transaction = std::make_shared<DVTTransaction>(Private{});
    transaction->delegate_ = std::move(delegate);
    transaction->uuid_ = fields.uuid.value_or(newUuidString());
    transaction->createdAt_ = fields.createdAt;
    transaction->transactionType_ = fields.transactionType;
    transaction->parameters_ = std::move(fields.parameters);
    transaction->pendingParameters_ = std::move(fields.pendingParameters);
    transaction->cardInfo_ = std::move(fields.cardInfo);
    transaction->tempCardInfo_ = std::move(fields.tempCardInfo);
    transaction->auditTrail_ = std::move(fields.auditTrail);
    transaction->error_ = std::move(fields.error);
    transaction->stateManager_ = std::make_unique<DVTTransactionStateManager>(transaction, fields.state);
    transaction->messageManager_ = std::make_unique<DVTTransactionMessageManager>();
    transaction->messageManager_->setDelegate(transaction);
    return transaction;
}

void DVTTransaction::didResolveSessionRequestWithResult(std::uint64_t result,
                                                        const std::optional<vplatform::Error>&) {
    // Any other result leaves ownsSession_ false, and the destructor then leaves the session
    // alone.
    if (result == DVTSessionRequestResultOpened) ownsSession_ = true;
}

// A transaction that never got the session (another one holds it) must not close that one's.
DVTTransaction::~DVTTransaction() {
    if (!communicator_ || !ownsSession_) return;
    communicator_->cleanup();
    // The answer goes to a separate SessionCloser because this object is already being destroyed
    // and can no longer hand out a shared pointer to itself.
    communicator_->requestCloseTransactionSession(std::make_shared<SessionCloser>());
}

std::string DVTTransaction::description() const {
    // Describes the pending parameters, not those in force, so it shows what the app asked for
    // even before card input makes them current. The cast tells the two kinds of parameters apart.
    std::string params = "None";
    if (const auto p = std::dynamic_pointer_cast<DVTTransactionParameters>(pendingParameters_)) {
        params = p->description();
    } else if (pendingParameters_) {
        params = "DVTTokenizationParameters";
    }
    return "DVTTransaction [State: " +
           std::string(textOr(DVTEnumToString::stringForTransactionState(publicState_.load()))) +
           ", Transaction Params: " + params + "]";
}

std::shared_ptr<DVTTransactionParameters> DVTTransaction::transactionParameters() const {
    // Null while no parameters are in force and also when those in force are for tokenization. In
    // a new transaction parameters_ is filled on entry to pending card input, not by the begin
    // call itself.
    return std::dynamic_pointer_cast<DVTTransactionParameters>(parameters_);
}

std::shared_ptr<DVTTokenizationParameters> DVTTransaction::tokenizationParameters() const {
    return std::dynamic_pointer_cast<DVTTokenizationParameters>(parameters_);
}

std::shared_ptr<DVTCredentials> DVTTransaction::parameterCredentials() const {
    // Uses the parameters in force, not the pending ones, so a new transaction has no credentials
    // here until it reaches pending card input.
    return parameters_ ? parameters_->credentials() : nullptr;
}

// ---- Public operations ---------------------------------------------------------------------------

void DVTTransaction::scanBluetoothCardReaders() {
    dvtLog({"-[DVTTransaction scanBluetoothCardReaders]"});
    if (communicator_) communicator_->scanBTCardReaders();
}

void DVTTransaction::selectCardReaderInfoCardReaderModel(std::shared_ptr<DVTCardReaderInfo> info,
                                                         std::int64_t model) {
    // The test keeps the reader description from being built when logging is off.
    if (DVTLogger::sharedLogger().isLogging())
        dvtLog({"-[DVTTransaction selectCardReaderInfo:cardReaderModel:]", " - ",
                info ? info->description() : std::string("nil")});
    const std::int64_t state = internalState();
    // A reader can be chosen only until a card has been taken. A refused call reaches the app as a
    // state update with an error; the transaction's state does not change.
    if (state != DVTInternalTransactionStatePendingTransactionParameters &&
        state != DVTInternalTransactionStatePendingCardInput) {
        reportError(kErrorCodeEventNotAllowed, kEventNotAllowed);
        return;
    }
    if (communicator_) communicator_->selectCardReaderInfo(std::move(info), model);
}

void DVTTransaction::beginSaleWithTransactionParameters(
    std::shared_ptr<DVTTransactionParameters> parameters) {
    dvtLog({"-[DVTTransaction beginSaleWithTransactionParameters:]"});
    begin(DVTTransactionTypeSale, std::move(parameters));
}

void DVTTransaction::beginAuthorizationWithTransactionParameters(
    std::shared_ptr<DVTTransactionParameters> parameters) {
    dvtLog({"-[DVTTransaction beginAuthorizationWithTransactionParameters:]"});
    begin(DVTTransactionTypeAuthorization, std::move(parameters));
}

void DVTTransaction::beginTokenizingWithParameters(std::shared_ptr<DVTTokenizationParameters> parameters) {
    dvtLog({"-[DVTTransaction beginTokenizingWithParameters:]"});
    begin(DVTTransactionTypeTokenize, std::move(parameters));
}

void DVTTransaction::begin(std::int64_t type, std::shared_ptr<DVTParameters> parameters) {
    // The checks run from missing parameters through missing amount to zero amount, and each
    // failure returns before the type or pending parameters are touched, so an earlier begin stays
    // intact. An amount of 0.00 is refused for a sale or an authorization but passes for
    // tokenizing, where nothing is charged.
    if (!parameters) {
        reportError(kErrorCodeTransactionParametersMissing, "Transaction parameters missing");
        return;
    }
    const auto amount = parameters->amount();
    if (!amount || !amount->decimalValue()) {
        reportError(kErrorCodeTransactionAmountMissing, "Transaction parameters missing");
        return;
    }
    if (type != DVTTransactionTypeTokenize && amount->decimalValue()->isZero()) {
        reportError(kErrorCodeZeroAmount, "Amount cannot be zero");
        return;
    }
    transactionType_ = type;
    // Type and parameters are set before the event, because entering pending card input makes
    // these parameters the ones in force and arms the reader with them.
    if (communicator_) communicator_->setTransactionType(type);
    pendingParameters_ = std::move(parameters);
    reportEvent(DVTTransactionEventUserRequestBeginTransaction);
}

std::shared_ptr<DVTKeyedEntryView> DVTTransaction::keyedEntryViewWithZipEnabled(bool zipEnabled) {
    dvtLog(
        {"-[DVTTransaction keyedEntryViewWithZipEnabled:]", " - Zip Enabled: ", zipEnabled ? "YES" : "NO"});
    // Runs before the state check, so asking for the view discards a card entered earlier even
    // when the request is refused. useKeyedCardInfo then needs a newly completed entry.
    keyedCardDictionary_ = Value();
    const std::int64_t state = internalState();
    if (state != DVTInternalTransactionStatePendingTransactionParameters &&
        state != DVTInternalTransactionStatePendingCardInput) {
        keyedEntryView_.reset();
        reportError(kErrorCodeEventNotAllowed, kEventNotAllowed);
        return nullptr;
    }
    // An existing view is reused: it is emptied and gives up input focus before the zip setting
    // changes, so no digits from an earlier entry remain. A new view gets only a weak reference to
    // the transaction that owns it.
    if (keyedEntryView_) {
        keyedEntryView_->clearInput();
        keyedEntryView_->resignAll();
        keyedEntryView_->updateZipEnabled(zipEnabled);
    } else {
        keyedEntryView_ =
            DVTKeyedEntryView::keyedEntryViewWithDelegateZipEnabled(weak_from_this(), zipEnabled);
    }
    return keyedEntryView_;
}

void DVTTransaction::useKeyedCardInfo() {
    dvtLog({"-[DVTTransaction useKeyedCardInfo]"});
    // Narrower than the check for the view, which can be requested before parameters are set.
    // Generating the card info needs the credentials of the parameters in force, and those are set
    // on entry to this state.
    if (internalState() != DVTInternalTransactionStatePendingCardInput) {
        reportError(kErrorCodeEventNotAllowed, kEventNotAllowed);
        return;
    }
    // The cleared value is not an object, so this also catches a call made before the card entry
    // was complete.
    if (!keyedCardDictionary_.is_object()) {
        reportError(kErrorCodeKeyedCardInfoNotFound, "Keyed card info not found");
        return;
    }
    // Taking the dictionary out empties the field, so one entry can be attached only once and the
    // card data is not kept here any longer than needed.
    const Value dictionary = std::exchange(keyedCardDictionary_, Value());
    attachCardInfo(
        DVTCardInfoGenerator::generateCardInfoWithCredentialsDataDictCardInputMethodCardReaderModel(
            parameterCredentials(), dictionary, DVTCardInputMethodKey, DVTReaderModelUnknown));
    if (keyedEntryView_) keyedEntryView_->clearInput();
}

void DVTTransaction::selectCardAid(const std::optional<DVTCardAID>& aid) {
    dvtLog({"-[DVTTransaction selectCardAid:]", " - Card AID: ", aid ? aid->name : std::string("nil")});
    if (!aid) {
        reportError(kErrorCodeInvalidAid, "Invalid Card AID");
        return;
    }
    // The choice goes straight to the communicator; no event is reported, so the state machine
    // does not take part in it.
    if (communicator_) communicator_->selectCardAid(*aid);
}

void DVTTransaction::selectProcessOption(std::int64_t option) {
    dvtLog({"-[DVTTransaction selectProcessOption:]",
            " - Process Option: ", textOr(DVTEnumToString::stringForProcessOption(option))});
    switch (option) {
        case DVTProcessOptionUnknown:
            reportError(kErrorCodeInvalidProcessOption, "Invalid process option");
            return;
        case DVTProcessOptionProcess: {
            // Validity is settled here and expressed as one of two events, so the state machine
            // can treat a bad set-up as its own case. Missing credentials count as invalid.
            const auto credentials = parameterCredentials();
            if (!credentials || credentials->checkForValidationError()) {
                // Stored before the event because the errored handler keeps an error that is
                // already set. For a keyed card, stateChangeWithEvent replaces this general text
                // with the exact validation error.
                error_ = dvtError(kErrorCodeInvalidCredentials, "Invalid Credentials");
                reportEvent(DVTTransactionEventUserRequestProcessWithInvalidCredentials);
            } else {
                reportEvent(DVTTransactionEventUserRequestProcessWithValidCredentials);
            }
            return;
        }
        case DVTProcessOptionDefer:
            reportEvent(DVTTransactionEventUserRequestDefer);
            return;
        case DVTProcessOptionAbort:
            reportEvent(DVTTransactionEventUserRequestAbort);
            return;
        default:
            // Values outside the known options are dropped without an error, unlike
            // DVTProcessOptionUnknown, which is reported to the app.
            return;
    }
}

void DVTTransaction::attachSignature(std::optional<vplatform::Bytes> image) {
    dvtLog({"-[DVTTransaction attachSignature:]", " - Image: ", image ? "Included" : "Not included"});
    // Stored first, because the event can lead straight into the approved handler, which uploads
    // the image. Without an image the event is still reported, so the transaction goes on and
    // nothing is uploaded.
    signatureImage_ = std::move(image);
    reportEvent(DVTTransactionEventUserRequestAttachCvm);
}

void DVTTransaction::updateReachability(std::int64_t reachability) {
    dvtLog({"-[DVTTransaction updateReachability:]",
            " - Reachability: ", textOr(DVTEnumToString::stringForReachability(reachability))});
    if (!communicator_) return;
    // Unknown is not passed on, and neither is a value the communicator already has.
    if (reachability != DVTReachabilityUnknown && reachability != communicator_->reachability()) {
        communicator_->updateReachability(reachability);
    }
    // Arming happens whether or not the reachability changed, but only while a card is awaited; in
    // later states it would start a new card request in the middle of processing.
    if (internalState() == DVTInternalTransactionStatePendingCardInput) rearmReader();
}

void DVTTransaction::privateFunctionOneWithParameter2(const std::optional<DVTAmount>& amount,
                                                      const Value& metadata) {
    // Changes amount and metadata of a charge that has not gone to the server: not for tokenizing,
    // only in internal states 1 to 8, and only once parameters are pending. Otherwise the call
    // does nothing and reports nothing.
    if (transactionType_ == DVTTransactionTypeTokenize || !inRange(internalState(), 1, 8) ||
        !pendingParameters_)
        return;
    // Only a number above zero replaces the amount, so 0, -5 and NaN leave it as it is. NaN is
    // ruled out before the comparison, since it has no meaningful order. Amount and metadata are
    // judged separately; one can be taken while the other is ignored.
    if (amount && amount->decimalValue() && !amount->decimalValue()->isNaN() &&
        vplatform::Decimal() < *amount->decimalValue()) {
        pendingParameters_->setAmount(amount);
    }
    if (metadata.is_object()) pendingParameters_->setMetadata(metadata);
}

void DVTTransaction::rearmReader() {
    // Needs parameters in force with both credentials and an amount; if one is missing the reader
    // is left alone without an error. It runs on entry to pending card input, and again in that
    // state when reachability is updated or a reader connects or finishes an update.
    if (!communicator_ || !parameters_) return;
    const auto credentials = parameters_->credentials();
    const auto amount = parameters_->amount();
    if (credentials && amount) communicator_->beginWithCredentials(credentials, amount);
}

// ---- State machine -------------------------------------------------------------------------------

void DVTTransaction::reportEvent(std::int64_t event) {
    // The outcome returns through transactionStateManagerDidFinishReportingEventEventResultState.
    // Whatever the handlers read must be set before this call, not after it.
    if (stateManager_) stateManager_->reportEvent(event);
}

bool DVTTransaction::respondsTo(std::string_view selector) const {
    // Lists the callbacks this class answers when a caller asks by selector. A new optional
    // callback needs its selector here, or such a caller will take it as not implemented.
    return selector == DVTCardReaderCommunicatorDelegate::kDidUpdateAvailableCardInputMethods ||
           selector == DVTCardReaderCommunicatorDelegate::kDidUpdateAvailableCardReaders ||
           selector == DVTCardReaderCommunicatorDelegate::kDidReceiveCardReaderEvent ||
           selector == DVTCardReaderCommunicatorDelegate::kDidExtractCardInfo ||
           selector == DVTCardReaderCommunicatorDelegate::kDidRequestCardAidSelection ||
           selector == DVTCardReaderCommunicatorDelegate::kDidRequestConfirmationWithTLV ||
           selector == DVTCardReaderCommunicatorDelegate::kDidRequestReversalWithTLV ||
           selector == DVTCardReaderCommunicatorDelegate::kDidRequestFinishWithResult ||
           selector == DVTTransactionStateManager::kDidFinishReportingSelector ||
           selector == "messageManager:didRequestDisplayMessage:";
}

void DVTTransaction::transactionStateManagerDidFinishReportingEventEventResultState(
    DVTTransactionStateManager&, std::int64_t event, std::int64_t eventResult, std::int64_t state) {
    dvtLog({"-[DVTTransaction transactionStateManager:didFinishReportingEvent:eventResult:state:]",
            " - Event: ", textOr(DVTEnumToString::stringForEvent(event)),
            ", Result: ", textOr(DVTEnumToString::stringForEventResult(eventResult)),
            ", State: ", textOr(DVTEnumToString::stringForInternalState(state))});
    // A refused event becomes an error for the app, an accepted one without a state change matters
    // only for aborting, and a state change runs the entry handler of the new state.
    switch (eventResult) {
        case DVTEventResultInvalid:
            invalidEvent(event);
            return;
        case DVTEventResultValidNoChange:
            validNoChangeForEvent(event);
            return;
        case DVTEventResultStateChange:
            stateChangeWithEvent(state, event);
            return;
        default:
            return;
    }
}

void DVTTransaction::invalidEvent(std::int64_t event) {
    // Only events 1 to 13 and the signature event lead to an error for the app; other refused
    // events are dropped. The text carries the number, so event 5 gives "5 - Event not allowed in
    // current state".
    if (!inRange(event, 1, 13) && event != DVTTransactionEventUserRequestAttachCvm) return;
    reportError(kErrorCodeInvalidEvent, std::to_string(event) + " - " + kEventNotAllowed);
}

void DVTTransaction::validNoChangeForEvent(std::int64_t event) {
    const std::int64_t state = internalState();
    const bool chipOptionPending = state == DVTInternalTransactionStatePendingProcessOptionDip ||
                                   state == DVTInternalTransactionStatePendingProcessOptionTap;
    // A chip card cannot be processed with invalid credentials: the reader is stopped at once, and its
    // finish completes the transaction as Errored, instead of leaving the reader waiting on the card.
    const bool invalidCredentials =
        event == DVTTransactionEventUserRequestProcessWithInvalidCredentials && chipOptionPending;
    if (event == DVTTransactionEventUserRequestAbort || invalidCredentials) {
        // With a communicator the reader is asked to stop, and the transaction ends when the
        // reader's finish arrives in didRequestFinishWithResult. A resumed transaction starts
        // without one, so no finish would come and the method is called directly.
        if (communicator_) {
            communicator_->abortTransaction();
        } else {
            didRequestFinishWithResult(DVTTransactionResultAborted, std::nullopt);
        }
    }
}

void DVTTransaction::stateChangeWithEvent(std::int64_t state, std::int64_t event) {
    // Several internal states map to one public state. Except for the CVM step, the handler runs
    // before the public state is published, so the app gets the handler's own calls ahead of the
    // state update. The span tests rely on the order of the state constants.
    if (state == DVTInternalTransactionStateUnknown) {
        dvtLog({"-[DVTTransaction stateChange:withEvent:]", " - DVTInternalTransactionStateUnknown"});
    } else if (state == DVTInternalTransactionStatePendingTransactionParameters) {
        updateInternalState(DVTTransactionStatePendingTransactionParameters);
    } else if (state == DVTInternalTransactionStatePendingCardInput) {
        didUpdateToPendingCardInput();
        updateInternalState(DVTTransactionStatePendingCardInput);
    } else if (inRange(state, DVTInternalTransactionStatePendingProcessOptionKeyedEncrypted,
                       DVTInternalTransactionStatePendingProcessOptionTap)) {
        didUpdateToPendingProcessOption();
        updateInternalState(DVTTransactionStatePendingProcessOption);
    } else if (state == DVTInternalTransactionStatePendingProcessOptionQuickChip) {
        didUpdateToPendingProcessOptionQuickChip();
        updateInternalState(DVTTransactionStatePendingProcessOption);
    } else if (inRange(state, DVTInternalTransactionStateProcessingKeyed,
                       DVTInternalTransactionStateProcessingQuickChip)) {
        didUpdateToProcessing();
        updateInternalState(DVTTransactionStateProcessing);
    } else if (state == DVTInternalTransactionStateConfirmingDip ||
               state == DVTInternalTransactionStateConfirmingTap) {
        didUpdateToConfirming();
        updateInternalState(DVTTransactionStateProcessing);
    } else if (inRange(state, DVTInternalTransactionStatePendingCvmKeyed,
                       DVTInternalTransactionStatePendingCvmQuickChip)) {
        // Published first: the CVM step may complete the transaction before it returns.
        updateInternalState(DVTTransactionStateProcessing);
        didUpdateToPendingCvm();
    } else if (state == DVTInternalTransactionStateDeferredKeyed ||
               state == DVTInternalTransactionStateDeferredSwipe) {
        didUpdateToDeferred();
        updateInternalState(DVTTransactionStateDeferred);
    } else if (inRange(state, DVTInternalTransactionStateCompletedKeyedApproved,
                       DVTInternalTransactionStateCompletedQuickChipAborted) ||
               state == DVTInternalTransactionStateCompletedGeneralError) {
        // The completed states run in groups of four, one group for each card method: approved,
        // declined, errored, aborted. The offset from the first one modulo 4 gives the kind, so
        // offset 5 gives 1, declined in the second group, and offset 6 gives 2, errored. The
        // general error lies outside this run and is set to 2 directly.
        const std::int64_t kind = state == DVTInternalTransactionStateCompletedGeneralError
                                      ? 2
                                      : (state - DVTInternalTransactionStateCompletedKeyedApproved) % 4;
        if (kind == 0) {
            didUpdateToCompletedApproved();
        } else if (kind == 1) {
            didUpdateToCompletedDeclined();
        } else if (kind == 2) {
            if (state == DVTInternalTransactionStateCompletedKeyedErrored) {
                // A keyed card reaches the errored state directly from the app's choice, so the
                // cause has to be worked out from the event. Errored states of other card methods
                // keep the error that was stored before their event.
                if (event == DVTTransactionEventUserRequestProcessWithInvalidCredentials) {
                    const auto credentials = parameterCredentials();
                    error_ = credentials
                                 ? credentials->checkForValidationError()
                                 : std::optional(dvtError(kErrorCodeNoCredentials, "No credentials set"));
                } else if (event == DVTTransactionEventUserRequestDefer) {
                    error_ = dvtError(kErrorCodeDeferred, "Unable to defer transaction");
                }
            }
            didUpdateToCompletedErrored();
        } else {
            didUpdateToCompletedAborted();
        }
        updateInternalState(DVTTransactionStateCompleted);
    }
}

void DVTTransaction::updateInternalState(std::int64_t publicState) {
    // The app hears of a public state only when it changes. Confirming follows Processing with the
    // same public value, for example, and causes no second update.
    if (publicState_.load() == publicState) return;
    publicState_.store(publicState);
    callTransactionDidUpdateStateWithError(std::nullopt);
}

// ---- Entry handlers ------------------------------------------------------------------------------

void DVTTransaction::didUpdateToPendingCardInput() {
    // Both pointers now share one object, so a later change to the pending parameters also shows
    // in those in force. This must come before rearmReader, which reads parameters_.
    parameters_ = pendingParameters_;
    rearmReader();
}

void DVTTransaction::didUpdateToPendingProcessOption() {
    if (communicator_) communicator_->stopScanning();
    // The attached card becomes the current one and the temporary slot is emptied. Without a new
    // card the present one stays, so a card restored from an archive is not lost.
    if (tempCardInfo_) cardInfo_ = std::exchange(tempCardInfo_, nullptr);
    DVTMessageData data;
    data.card = cardInfo_;
    reportMessages({DVTTransactionMessageEventPendingProcessOption}, data);
    // The lambda gets its own pointer because the call may run later on the main thread, when
    // cardInfo_ may have changed.
    auto card = cardInfo_;
    deliver([card](DVTTransaction& t, DVTTransactionDelegate& d) {
        d.transactionDidRequestProcessOptionWithCardInfo(t, card);
    });
}

void DVTTransaction::didUpdateToPendingProcessOptionQuickChip() {
    // Takes over the temporary card without a test, unlike the handler for the other methods, and
    // adds a RemoveCard message, since a quick chip card need not stay in the reader while the app
    // decides.
    cardInfo_ = std::exchange(tempCardInfo_, nullptr);
    DVTMessageData data;
    data.card = cardInfo_;
    reportMessages({DVTTransactionMessageEventPendingProcessOption, DVTTransactionMessageEventRemoveCard},
                   data);
    auto card = cardInfo_;
    deliver([card](DVTTransaction& t, DVTTransactionDelegate& d) {
        d.transactionDidRequestProcessOptionWithCardInfo(t, card);
    });
}

void DVTTransaction::didUpdateToProcessing() {
    reportMessages({DVTTransactionMessageEventProcessing});
    // Usually both point to the same object and nothing needs copying. When they are separate, a
    // later change such as 10.00 to 12.00 exists only in the pending ones, so amount and metadata
    // are carried over before the request is made.
    if (pendingParameters_ && parameters_ && pendingParameters_ != parameters_) {
        const auto pendingAmount = pendingParameters_->amount();
        const auto amount = parameters_->amount();
        if (pendingAmount && !(amount && pendingAmount->isEqualToAmount(&*amount)))
            parameters_->setAmount(pendingAmount);
        if (pendingParameters_->metadata() != parameters_->metadata())
            parameters_->setMetadata(pendingParameters_->metadata());
    }
    // The completion holds this pointer, which keeps the transaction alive until the server has
    // answered even if the app lets go of it.
    auto self = shared_from_this();
    DVTNetworkManager::processTransactionWithCompletion(
        self, [self](Value response, std::optional<vplatform::Error> error) {
            self->serverAnswered(std::move(response), std::move(error));
        });
}

void DVTTransaction::didUpdateToConfirming() {
    reportMessages({DVTTransactionMessageEventProcessing});
    auto self = shared_from_this();
    DVTNetworkManager::confirmTransactionConfirmationTLVWithCompletion(
        self, confirmationTlv_.value_or(""), [self](Value response, std::optional<vplatform::Error> error) {
            // Only an answer without an error that reads as approved confirms the payment; a
            // network error, a decline or anything else counts as failed. The response is not
            // examined when there is an error.
            const bool approved =
                !error && DVTFactory::resultFromChargeResponse(response) == DVTTransactionResultApproved;
            self->reportEvent(approved ? DVTTransactionEventApiConfirmationSuccess
                                       : DVTTransactionEventApiConfirmationFail);
        });
}

void DVTTransaction::didUpdateToPendingCvm() {
    // Copied so that a call posted to the main thread carries the value from this moment.
    const std::int64_t cvm = cvm_;
    deliver([cvm](DVTTransaction& t, DVTTransactionDelegate& d) { d.transactionDidRequestCvm(t, cvm); });
    DVTMessageData data;
    data.values[kMessageCvmKey] = cvm_;
    if (cardInfo_ && cardInfo_->cardInputMethod() == DVTCardInputMethodDip) {
        reportMessages({DVTTransactionMessageEventCvm, DVTTransactionMessageEventRemoveCard}, data);
    } else {
        reportMessages({DVTTransactionMessageEventCvm}, data);
    }
    // Only an approved payment that needs a signature waits here, until attachSignature reports
    // its event. A declined one goes on at once even if cvm_ asks for a signature, since there is
    // nothing to sign for.
    if (result_ == DVTTransactionResultApproved && cvm_ == DVTCvmSignature)
        return;  // attachSignature goes on
    reportEvent(DVTTransactionEventApiRequestNoCvm);
}

void DVTTransaction::didUpdateToCompletedApproved() {
    // finishTransaction reads the record from the server only when no error is set, so an error
    // left from an earlier step would change which record the app gets.
    error_.reset();
    result_ = DVTTransactionResultApproved;
    if (signatureImage_) attachCvm();
    // The CVM step shows RemoveCard itself for a dipped card, so the prompt is added here only
    // when no verification was asked for.
    if (cardInfo_ && cardInfo_->cardInputMethod() == DVTCardInputMethodDip && cvm_ == DVTCvmNone) {
        reportMessages({DVTTransactionMessageEventApproved, DVTTransactionMessageEventRemoveCard});
    } else {
        reportMessages({DVTTransactionMessageEventApproved});
    }
    finishTransaction();
}

void DVTTransaction::didUpdateToCompletedDeclined() {
    result_ = DVTTransactionResultDeclined;
    DVTMessageData data;
    // The key is present even without a decline message, with null as its value.
    data.values[kMessageDeclineMessageKey] = declineMessage_ ? Value(*declineMessage_) : Value(nullptr);
    reportMessages({DVTTransactionMessageEventDeclined}, data);
    finishTransaction();
}

void DVTTransaction::didUpdateToCompletedErrored() {
    result_ = DVTTransactionResultErrored;
    // A specific error set earlier is kept; the general one only fills the gap. It is set before
    // the messages and before finishTransaction, which both use it.
    if (!error_) error_ = dvtError(kErrorCodeGeneral, "Transaction Error");
    DVTMessageData data;
    data.error = error_;
    reportMessages({DVTTransactionMessageEventErrored}, data);
    // Each errored completion asks for a reversal, because the server may have charged the card
    // without its answer arriving. reverseTransaction sees to it that only one is sent.
    reverseTransaction();
    finishTransaction();
}

void DVTTransaction::didUpdateToCompletedAborted() {
    result_ = DVTTransactionResultAborted;
    reportMessages({DVTTransactionMessageEventAborted});
    finishTransaction();
}

void DVTTransaction::didUpdateToDeferred() {
    // Built before the call is handed over, so a posted call carries the transaction as it was
    // when deferred. finishTransaction is not called here: the app gets the archive instead of a
    // completion record.
    const vplatform::Bytes archive = DVTDeferredTransactionBuilder::deferredTransaction(*this);
    deliver([archive](DVTTransaction& t, DVTTransactionDelegate& d) {
        d.transactionDidDeferWithData(t, archive);
    });
    reportMessages({DVTTransactionMessageEventDeferred});
    if (communicator_) communicator_->cleanup();
}

// ---- Server ----------------------------------------------------------------------------------------

void DVTTransaction::serverAnswered(Value response, std::optional<vplatform::Error> error) {
    if (error) {
        result_ = DVTTransactionResultErrored;
        error_ = std::move(error);
        // The state machine must know the server's outcome before the reader is told to finish,
        // since the reader's own finish report is judged against result_.
        processFinished();
        if (communicator_) communicator_->finishProcessingWithResult(result_, std::nullopt);
        return;
    }
    // A tokenize answer holds a token instead of a charge, so it is read separately and none of
    // the charge fields are filled. With cvm_ set to none, no signature is awaited.
    if (transactionType_ == DVTTransactionTypeTokenize) {
        result_ = DVTFactory::resultFromTokenizeResponse(response);
        cardToken_ = DVTFactory::tokenFromTokenizeResponse(response);
        cvm_ = DVTCvmNone;
        processFinished();
        if (communicator_) communicator_->finishProcessingWithResult(result_, std::nullopt);
        return;
    }
    result_ = DVTFactory::resultFromChargeResponse(response);
    if (result_ == DVTTransactionResultDeclined)
        declineMessage_ = DVTFactory::declineMessageFromResponse(response);
    transactedAt_ = DVTFactory::transactedAtFromResponse(response);
    chargeId_ = DVTFactory::chargeIdFromResponse(response);
    referenceId_ = referenceText(DVTFactory::referenceIdFromResponse(response));
    // For chip cards the server's answer names the verification method. For keyed and swiped cards
    // the parameters decide: requireSignature gives a signature, otherwise none.
    if (cardInfo_ && isChipMethod(cardInfo_->cardInputMethod())) {
        cvm_ = DVTFactory::cvmFromResponse(response);
    } else {
        cvm_ = parameters_ && parameters_->requireSignature() ? DVTCvmSignature : DVTCvmNone;
    }
    processedAmount_ = DVTFactory::amountFromResponse(response);
    // Needs processedAmount_ from the line above and must come before processFinished, so that the
    // steps after approval use the processed amount.
    updateTransactionParams();
    const auto tlv = DVTFactory::responseTlvFromResponse(response);
    processFinished();
    if (communicator_) communicator_->finishProcessingWithResult(result_, tlv);
}

void DVTTransaction::processFinished() {
    // Each of the three outcomes has its own event. With an unknown or aborted result nothing is
    // reported and the state stays as it is.
    switch (result_) {
        case DVTTransactionResultApproved:
            reportEvent(DVTTransactionEventApiApproval);
            return;
        case DVTTransactionResultDeclined:
            reportEvent(DVTTransactionEventApiDecline);
            return;
        case DVTTransactionResultErrored:
            reportEvent(DVTTransactionEventApiError);
            return;
        default:
            return;
    }
}

void DVTTransaction::updateTransactionParams() {
    const auto current = transactionParameters();
    if (!processedAmount_ || !current) return;
    const auto amount = current->amount();
    if (amount && processedAmount_->isEqualToAmount(&*amount)) return;
    // The app's object stays as it was; the transaction goes on with a copy at the processed amount.
    auto updated =
        DVTTransactionParameters::parametersWithAmountCredentials(processedAmount_, current->credentials());
    // The new object starts with only amount and credentials, so the other settings are copied one
    // by one; a setting added to the parameters has to be copied here too. If 50.00 was asked and
    // 30.00 processed, the copy holds 30.00 and the pending parameters still 50.00.
    updated->setMetadata(current->metadata());
    updated->setCallbackUrl(current->callbackUrl());
    updated->setRequireSignature(current->requireSignature());
    parameters_ = std::move(updated);
}

void DVTTransaction::attachCvm() {
    if (signatureImage_)
        DVTNetworkManager::uploadSignatureImageForTransaction(*signatureImage_, shared_from_this());
}

void DVTTransaction::reverseTransaction() {
    if (reversalSent_) return;
    // Set before the request goes out, so a second call does nothing. Two can occur when a card
    // refuses after approval and the transaction then also ends in an errored state.
    reversalSent_ = true;
    DVTNetworkManager::reverseTransactionReversalTLV(shared_from_this(), reversalTlv_.value_or(""));
}

void DVTTransaction::finishTransaction() {
    auto self = shared_from_this();
    // A card that declined after the server approved: the server's record still shows the approval
    // it reversed, so the record comes from what the transaction knows.
    if (chargeId_ && !error_ && !cardDeclinedAfterApproval_) {
        DVTHistoricalTransaction::retrieveFromChargeIdCredentialsCompletion(
            chargeId_, parameterCredentials(),
            [self](std::shared_ptr<DVTHistoricalTransaction> record, std::optional<vplatform::Error>) {
                // When the server gives no record, one is built from the transaction's own fields,
                // so the app's completion does not depend on this request succeeding.
                self->callTransactionDidFinishWithHistoricalTransaction(
                    record ? std::move(record) : DVTHistoricalTransaction::initWithTransaction(*self));
            });
    } else {
        callTransactionDidFinishWithHistoricalTransaction(
            DVTHistoricalTransaction::initWithTransaction(*this));
    }
    // Logged when the final steps have been started; with a server record on its way, the app's
    // completion may come after this line.
    dvtLog({"-[DVTTransaction finishTransaction]", " - **** END TRANSACTION ***"});
}

// ---- Card information and reader reports --------------------------------------------------------------

void DVTTransaction::attachCardInfo(const std::shared_ptr<DVTCardInfo>& cardInfo) {
    if (!cardInfo) {
        reportError(kErrorCodeCardInfoMissing, "Card info missing");
        return;
    }
    // Kept apart from cardInfo_ until the state machine accepts the event; the entry handler then
    // moves it over. It must be stored before the event for that handler to find it.
    tempCardInfo_ = cardInfo;
    switch (cardInfo->cardInputMethod()) {
        case DVTCardInputMethodUnknown:
            reportError(kErrorCodeInvalidCardType, "Unsupported card input type");
            return;
        case DVTCardInputMethodKey: {
            // A public key in the credentials decides whether the keyed card is reported as
            // encrypted or unencrypted, and the state machine treats the two as separate events.
            const auto credentials = parameterCredentials();
            reportEvent(credentials && credentials->publicKey()
                            ? DVTTransactionEventUserRequestAttachKeyCardInfoEncrypted
                            : DVTTransactionEventUserRequestAttachKeyCardInfoUnencrypted);
            return;
        }
        case DVTCardInputMethodSwipe:
        case DVTCardInputMethodSwipeFallback:
            reportEvent(DVTTransactionEventUserRequestAttachSwipeCardInfo);
            return;
        case DVTCardInputMethodDip:
            reportEvent(DVTTransactionEventUserRequestAttachDipCardInfo);
            return;
        case DVTCardInputMethodTap:
            reportEvent(DVTTransactionEventUserRequestAttachTapCardInfo);
            return;
        case DVTCardInputMethodQuickChip:
            reportEvent(DVTTransactionEventUserRequestAttachQuickChipCardInfo);
            return;
        default:
            return;
    }
}

std::optional<std::int64_t> DVTTransaction::publicEventForReaderEventCode(std::int64_t code) {
    return publicCardReaderEventForCode(code);
}

void DVTTransaction::didReceiveCardReaderEvent(std::int64_t code,
                                               const std::shared_ptr<DVTCardReaderInfo>& reader,
                                               const std::optional<DVTReaderEventData>& data) {
    connectedCardReaderInfo_ = reader;
    // Read once on arrival, so the cases below judge the report by the state it came in, even if
    // an event they report changes the state.
    const std::int64_t state = internalState();
    switch (code) {
        case DVTReaderEventCodeDisconnected:
            error_ = dvtError(kErrorCodeReaderDisconnected, "Reader Disconnected");
            reportEvent(DVTTransactionEventReaderDisconnect);
            break;
        case DVTReaderEventCodeConnected:
        case DVTReaderEventCodeReaderUpdateCompleted:
            // A reader that connects or finishes an update while a card is awaited has not been
            // given this transaction's amount yet, so it is armed now.
            if (state == DVTInternalTransactionStatePendingCardInput) rearmReader();
            break;
        case DVTReaderEventCodeSwipeErrored:
            reportMessages({DVTTransactionMessageEventSwipeError}, messageDataFromReaderData(data));
            break;
        case DVTReaderEventCodeCardInserted:
            reportMessages({DVTTransactionMessageEventCardInserted});
            break;
        case DVTReaderEventCodeInsertErrored:
            reportMessages({DVTTransactionMessageEventDipError, DVTTransactionMessageEventRemoveCard},
                           messageDataFromReaderData(data));
            break;
        case DVTReaderEventCodeCardRemoved: {
            // With quick chip on offer the card may leave the reader early, so its removal is not
            // recorded as an error. With only keyed, swipe and dip on offer it is. The event is
            // reported in both cases.
            if (std::find(cardInputMethodArray_.begin(), cardInputMethodArray_.end(),
                          DVTCardInputMethodQuickChip) == cardInputMethodArray_.end()) {
                error_ = dvtError(kErrorCodeCardRemoved, "Card Removed");
            }
            reportEvent(DVTTransactionEventUserRemoveCard);
            DVTMessageData message = messageDataFromReaderData(data);
            // Without reader data the message gets the available input methods instead.
            if (!data) message.values[kMessageCardInputMethodsKey] = cardInputMethodArray_;
            reportMessages({DVTTransactionMessageEventCardRemoved}, message);
            break;
        }
        case DVTReaderEventCodeTapErrored:
            reportMessages({DVTTransactionMessageEventTapError}, messageDataFromReaderData(data));
            break;
        case DVTReaderEventCodeFatalError:
            // Before a card is taken, a fatal error costs only the reader: it is disconnected and
            // the transaction goes on. Later the card is already involved, so the error is stored
            // and reported as an event.
            if (state == DVTInternalTransactionStatePendingTransactionParameters ||
                state == DVTInternalTransactionStatePendingCardInput) {
                if (communicator_) communicator_->disconnectReader();
            } else {
                std::optional<vplatform::Error> fatal;
                if (data) {
                    const auto it = data->find(kReaderFatalErrorKey);
                    if (it != data->end()) {
                        // The reader's own error is used only if the entry exists and really holds
                        // an error; otherwise the general fatal error stands in.
                        if (const auto* e = std::get_if<vplatform::Error>(&it->second)) fatal = *e;
                    }
                }
                error_ = fatal ? *fatal : dvtError(kErrorCodeReaderFatalError, kErrorReaderFatal);
                reportEvent(DVTTransactionEventReaderError);
            }
            break;
        case DVTReaderEventCodeDisplayMessageRequested:
            reportMessages({DVTTransactionMessageEventReaderMessage}, messageDataFromReaderData(data));
            break;
        default:
            break;
    }
    // Some reader codes have no public counterpart and stop here. The others reach the app after
    // the transaction has acted on them.
    const auto event = publicEventForReaderEventCode(code);
    dvtLog({"-[DVTTransaction callTransactionDidReceiveCardReaderEvent:cardReaderInfo:]",
            " - Event: ", event ? textOr(DVTEnumToString::stringForCardReaderEvent(*event)) : "Unknown"});
    if (!event) return;
    deliver(
        [event = *event, reader](DVTTransaction& t, DVTTransactionDelegate& d) {
            d.transactionDidReceiveCardReaderEventCardReaderInfo(t, event, reader);
        },
        DVTTransactionDelegate::kDidReceiveCardReaderEvent);
}

void DVTTransaction::didUpdateAvailableCardInputMethods(const std::vector<std::int64_t>& methods) {
    // Keyed entry needs no reader, so it is put first whatever the reader supports: swipe and dip
    // become key, swipe, dip.
    std::vector<std::int64_t> offered{DVTCardInputMethodKey};
    offered.insert(offered.end(), methods.begin(), methods.end());
    // The order counts in this comparison. The app is told only of a changed list, while the
    // message below is also sent for an unchanged one.
    if (offered != cardInputMethodArray_) {
        cardInputMethodArray_ = offered;
        deliver(
            [offered](DVTTransaction& t, DVTTransactionDelegate& d) {
                d.transactionDidUpdateCardInputMethodArray(t, offered);
            },
            DVTTransactionDelegate::kDidUpdateCardInputMethodArray);
    }
    const std::int64_t state = internalState();
    if (inRange(state, 2, 20) || state == DVTInternalTransactionStateDeferredKeyed ||
        state == DVTInternalTransactionStateDeferredSwipe) {
        DVTMessageData data;
        data.values[kMessageCardInputMethodsKey] = offered;
        reportMessages({DVTTransactionMessageEventPendingCardInput}, data);
    }
}

void DVTTransaction::didUpdateAvailableCardReaders(
    const std::vector<std::shared_ptr<DVTCardReaderInfo>>& readers) {
    deliver([readers](DVTTransaction& t,
                      DVTTransactionDelegate& d) { d.transactionDidUpdateCardReaderArray(t, readers); },
            DVTTransactionDelegate::kDidUpdateCardReaderArray);
}

void DVTTransaction::didExtractCardInfo(const std::shared_ptr<DVTCardInfo>& cardInfo) {
    attachCardInfo(cardInfo);
}

void DVTTransaction::didRequestCardAidSelection(const std::vector<DVTCardAID>& aids) {
    // The app answers with selectCardAid, which passes its choice to the communicator.
    deliver([aids](DVTTransaction& t,
                   DVTTransactionDelegate& d) { d.transactionDidRequestCardAidSelection(t, aids); },
            DVTTransactionDelegate::kDidRequestCardAidSelection);
}

void DVTTransaction::didRequestConfirmationWithTLV(const std::string& tlv) {
    // Stored before the event, because the confirming handler it can lead to sends this value to
    // the server.
    confirmationTlv_ = tlv;
    reportEvent(DVTTransactionEventReaderRequestConfirmation);
}

// Only keeps the data; nothing is sent until reverseTransaction runs, which uses the latest value
// received.
void DVTTransaction::didRequestReversalWithTLV(const std::string& tlv) { reversalTlv_ = tlv; }

void DVTTransaction::didRequestFinishWithResult(std::int64_t result,
                                                const std::optional<vplatform::Error>& error) {
    // Remembers the result before the reader's report, since the block below may overwrite it and
    // the last part must know whether the server had approved.
    const std::int64_t before = result_;
    // The reader can fill in an unknown result or overturn an approval; a decline, error or abort
    // already recorded stays. If the server approved and the reader reports Errored, result_
    // becomes Errored. A reader decline after an approval changes nothing yet; that case is
    // settled below by state.
    if (result_ == DVTTransactionResultUnknown ||
        (result_ == DVTTransactionResultApproved && result != DVTTransactionResultApproved)) {
        if (result == DVTTransactionResultDeclined) {
            if (result_ == DVTTransactionResultUnknown) {
                result_ = result;
                error_ = error;
            }
        } else if (result == DVTTransactionResultErrored) {
            result_ = result;
            error_ = error;
        } else if (result == DVTTransactionResultAborted) {
            result_ = result;
        }
    }
    reportEvent(DVTTransactionEventReaderComplete);

    // The server approved but the card refused: the charge is reversed, and the transaction ends
    // Declined (before confirmation) or Errored, instead of keeping an approval the card never gave.
    const bool cardRefused = result == DVTTransactionResultDeclined || result == DVTTransactionResultErrored;
    if (before != DVTTransactionResultApproved || !cardRefused) return;
    // Read again after the event, which may have moved the transaction on. Only states that are
    // still processing or confirming need a further push.
    const std::int64_t state = internalState();
    const bool processing = state == DVTInternalTransactionStateProcessingDip ||
                            state == DVTInternalTransactionStateProcessingTap;
    const bool confirming = state == DVTInternalTransactionStateConfirmingDip ||
                            state == DVTInternalTransactionStateConfirmingTap;
    if (processing && result == DVTTransactionResultDeclined) {
        // Set before the decline event, because the completion it leads to checks this flag to
        // build the record locally. The reversal is sent here since the declined handler does not
        // send one.
        cardDeclinedAfterApproval_ = true;
        result_ = DVTTransactionResultDeclined;
        reverseTransaction();
        reportEvent(DVTTransactionEventApiDecline);
    } else if (processing) {
        // No reversal is sent here because the errored completion asks for it itself.
        reportEvent(DVTTransactionEventApiError);
    } else if (confirming) {
        if (!error_) error_ = error;
        reportEvent(DVTTransactionEventApiConfirmationFail);
    }
}

void DVTTransaction::didReceiveKeyedEntryEventCardDictionary(std::int64_t event,
                                                             const Value& cardDictionary) {
    const std::int64_t state = internalState();
    // The view can still send events after a card has been taken; they are ignored without an
    // error so they cannot replace the card data.
    if (state != DVTInternalTransactionStatePendingTransactionParameters &&
        state != DVTInternalTransactionStatePendingCardInput)
        return;
    // The card data is kept only when the entry is complete, and waits for useKeyedCardInfo. The
    // app is told the event code, not the card data.
    if (event == DVTKeyedEntryEventCardComplete) keyedCardDictionary_ = cardDictionary;
    deliver([event](DVTTransaction& t,
                    DVTTransactionDelegate& d) { d.transactionDidReceiveKeyedEntryEvent(t, event); },
            DVTTransactionDelegate::kDidReceiveKeyedEntryEvent);
}

void DVTTransaction::messageManagerDidRequestDisplayMessage(DVTTransactionMessageManager&,
                                                            std::shared_ptr<DVTMessage> message) {
    if (!message) return;
    // The primary message is also shown by the reader, while the app gets the whole message.
    if (communicator_ && message->primary()) communicator_->displayMessage(*message->primary());
    deliver([message](DVTTransaction& t, DVTTransactionDelegate& d) {
        d.transactionDidRequestDisplayMessages(t, message);
    });
}

void DVTTransaction::reportMessages(std::vector<std::int64_t> events, const DVTMessageData& data) {
    if (messageManager_) messageManager_->reportEventsWithData(std::move(events), data);
}

// ---- Delivery ------------------------------------------------------------------------------------

void DVTTransaction::deliver(std::function<void(DVTTransaction&, DVTTransactionDelegate&)> call,
                             std::string_view optionalSelector) {
    const auto delegate = delegate_.lock();
    // An empty selector marks a call that each delegate is expected to have. For optional ones the
    // delegate is asked first, and the call is dropped with a log line if it does not answer to
    // it.
    if (!delegate || (!optionalSelector.empty() && !delegate->respondsTo(optionalSelector))) {
        dvtLog({"-[DVTTransaction deliver]", " - ", optionalSelector.empty() ? "delegate" : optionalSelector,
                " Delegate method not implemented"});
        return;
    }
    auto main = vplatform::MainQueue::shared();
    // On the main thread the app's code runs before deliver returns and may call straight back
    // into the transaction, so callers must have their fields in order beforehand.
    if (main->isMainThread()) {
        call(*this, *delegate);
        return;
    }
    // The posted call keeps the transaction alive but not the delegate, which is locked again when
    // the call runs and skipped if it is gone by then.
    main->post([self = shared_from_this(), call = std::move(call)] {
        if (const auto d = self->delegate_.lock()) call(*self, *d);
    });
}

void DVTTransaction::callTransactionDidUpdateStateWithError(const std::optional<vplatform::Error>& error) {
    dvtLog({"-[DVTTransaction callTransactionDidUpdateStateWithError:]",
            " - Public State: ", textOr(DVTEnumToString::stringForTransactionState(publicState_.load())),
            ", Error: ", error ? error->localizedDescription : std::string("(null)")});
    // The state is read when the call is made, so a posted call carries the state of that moment.
    deliver([error](DVTTransaction& t, DVTTransactionDelegate& d) {
        d.transactionDidUpdateStateError(t, t.publicState_.load(), error);
    });
}

void DVTTransaction::callTransactionDidFinishWithHistoricalTransaction(
    std::shared_ptr<DVTHistoricalTransaction> record) {
    // More than one path can reach completion; only the first record goes to the app.
    if (completionDelivered_) return;
    completionDelivered_ = true;
    if (DVTLogger::sharedLogger().isLogging())
        dvtLog({"-[DVTTransaction callTransactionDidFinishWithHistoricalTransaction:]",
                " - Historical Transaction: ", record ? record->description() : std::string("(null)")});
    deliver([record](DVTTransaction& t, DVTTransactionDelegate& d) {
        // Runs with the app's call on the main thread and just before it, so the communicator is
        // cleaned up by the time the app hears of the completion.
        if (t.communicator_) t.communicator_->cleanup();
        d.transactionDidCompleteWithHistoricalTransaction(t, record);
    });
}

void DVTTransaction::reportError(long code, std::string message) {
    // Tells the app of a refused call along with the current public state. Neither the state nor
    // error_ changes, so the transaction can go on after it.
    callTransactionDidUpdateStateWithError(dvtError(code, std::move(message)));
}

}  // namespace draviton
