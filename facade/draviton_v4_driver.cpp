#include "facade/draviton_v4_driver.h"

#include <algorithm>
#include <functional>
#include <utility>

#include "draviton/common/dvt_error.h"
#include "draviton/common/dvt_reader_enums.h"
#include "draviton/common/dvt_transaction_enums.h"
#include "draviton/core/dvt_network_interface.h"
#include "facade/driver_factory.h"
#include "facade/driver_support.h"
#include "facade/global.h"
#include "facade/journal_settling.h"
#include "facade/record_outbox.h"
#include "facade/sale_journal.h"
#include "facade/transaction_comm.h"
#include "facade/vendamo_errors.h"
#include "kespa/channel/ch3_generic_channel_controller.h"
#include "platform/ble/radio_backend.h"
#include "platform/core/decimal.h"
#include "platform/net/http_error.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/main_queue.h"

namespace vendamo {

using draviton::DVTAmount;
using draviton::DVTHistoricalTransaction;
using draviton::DVTTransaction;
using vplatform::Error;
using vplatform::Value;

namespace {

struct DravitonProcessWide {
    std::mutex mutex;
    std::shared_ptr<Dravitonv4> driver;
};

DravitonProcessWide& dravitonProcessWide() {
    static auto* p = new DravitonProcessWide;
    return *p;
}

// The service's name in the journal of sales in flight, as the library tells its steps.
constexpr const char* kJournalGateway = "draviton";

// Registered as the library loads, so that the facade finds the driver by its class name.
[[maybe_unused]] const bool kDravitonRegistered = (Dravitonv4::registerWithFactory(), true);

const char* dravitonAppTranstype(long kind) {
    switch (kind) {
        case Dravitonv4::kKindSale:
            return "Sale";
        case Dravitonv4::kKindAuthorization:
            return "AUTHORIZATION";
        case Dravitonv4::kKindCapture:
            return "Capture";
        case Dravitonv4::kKindVoid:
            return "Void";
        case Dravitonv4::kKindRefund:
            return "Refund";
        default:
            return nullptr;
    }
}

// The stored record names a void "sale" with the status "voided": it replaces the sale's record.
const char* dravitonUploadTranstype(long kind) {
    switch (kind) {
        case Dravitonv4::kKindSale:
            return "SALE";
        case Dravitonv4::kKindAuthorization:
            return "AUTH";
        case Dravitonv4::kKindCapture:
            return "Capture";
        case Dravitonv4::kKindVoid:
            return "sale";
        case Dravitonv4::kKindRefund:
            return "refund";
        default:
            return nullptr;
    }
}

std::string dravitonTextOf(const Value& object, const char* key) {
    if (!object.is_object()) return {};
    const auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The journal's name of a follow-up's kind.
const char* dravitonJournalTranstype(long kind) {
    switch (kind) {
        case Dravitonv4::kKindCapture:
            return SaleJournal::kCapture;
        case Dravitonv4::kKindVoid:
            return SaleJournal::kVoid;
        default:
            return SaleJournal::kRefund;
    }
}

// A failure of the request's way to the service: what it did there is not known.
bool dravitonUnknownOutcome(const std::optional<Error>& error) {
    return error && error->code != 0 && error->domain == vplatform::kNSURLErrorDomain;
}

// A merchant-account load that never reached the server (refused, timed out, no route or no such host):
// the server may answer the next time, where credentials it refused would be refused again.
bool serverNotReached(const Error& loadError) {
    const auto cause = draviton::underlyingErrorOf(loadError);
    if (!cause) return false;
    const auto failure = vplatform::httpFailureOf(*cause);
    return failure == vplatform::HttpFailure::Offline || failure == vplatform::HttpFailure::TimedOut;
}

std::string dravitonDescription(const std::optional<Error>& error) {
    return error ? error->description() : "(null)";
}

// The outcome of a card transaction that was not approved, as the app receives it.
Value dravitonFailedCardResult(const DVTHistoricalTransaction& record) {
    switch (record.result()) {
        case draviton::DVTTransactionResultDeclined:
            return Value{{"error", "Declined"}};
        case draviton::DVTTransactionResultErrored:
            if (!record.error()) return Value::object();
            return Value{{"error", record.error()->localizedDescription}};
        case draviton::DVTTransactionResultAborted:
            return Value{{"error", "Aborted"}};
        case draviton::DVTTransactionResultVoided:
            return Value{{"error", "AlreadyVoided"}};
        default:
            return Value{{"error", "Unknown"}};
    }
}

}  // namespace

// One void, capture or refund: its kind, the reference it names, its own amount and card summary, and its
// entry in the journal of operations in flight.
struct Dravitonv4::FollowUp {
    long kind;
    std::string reference;
    DVTAmount amount;
    Value cardinfo;
    std::string journalId;
};

void Dravitonv4::registerWithFactory() {
    DriverFactory::registerDriver("Dravitonv4", [] {
        std::lock_guard lock(dravitonProcessWide().mutex);
        auto& driver = dravitonProcessWide().driver;
        if (!driver) driver = std::make_shared<Dravitonv4>();
        return std::static_pointer_cast<CallOneProtocol>(driver);
    });
}

std::shared_ptr<Dravitonv4> Dravitonv4::shared() {
    std::lock_guard lock(dravitonProcessWide().mutex);
    return dravitonProcessWide().driver;
}

void Dravitonv4::resetForTesting() {
    std::shared_ptr<Dravitonv4> old;
    {
        std::lock_guard lock(dravitonProcessWide().mutex);
        old.swap(dravitonProcessWide().driver);
    }
    if (!old) return;
    std::shared_ptr<vplatform::Timer> timer;
    {
        std::lock_guard lock(old->mutex_);
        timer = std::move(old->mTimer_);
    }
    if (timer) timer->invalidate();
}

// ---- Creation and reader --------------------------------------------------------------------------

void Dravitonv4::initwithWithTokenToServerAndDelegate(const Value& configuration, const std::string& token,
                                                      const std::optional<std::string>& server,
                                                      std::weak_ptr<VendamoDelegate> delegate) {
    {
        std::lock_guard lock(dravitonProcessWide().mutex);
        if (!dravitonProcessWide().driver) dravitonProcessWide().driver = shared_from_this();
    }
    // A later creation only changes whom the driver reports to; its token, credentials and reader
    // state stay those of the first.
    if (mode_ != kModeNone) {
        std::optional<Error> failure;
        {
            std::lock_guard lock(mutex_);
            appDelgate_ = MainQueueDelegate(delegate);
            failure = accountFailure_;
        }
        MainQueueDelegate(delegate).initialisCompletedWithError(true, std::nullopt);
        // The new app is told too that the merchant's account could not be loaded.
        if (failure) MainQueueDelegate(delegate).initialisCompletedWithError(false, failure);
        return;
    }
    const auto key = [&](const char* name) -> std::optional<std::string> {
        if (!configuration.is_object()) return std::nullopt;
        const auto it = configuration.find(name);
        if (it == configuration.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto credentials = draviton::DVTCredentials::create();
    {
        std::lock_guard lock(mutex_);
        appDelgate_ = MainQueueDelegate(delegate);
        driverDict_ = configuration;
        ktsToken_ = token;
        serverUrl_ = server;
        transcomm_ = TransactionComm::initwith(token);
        mtransCredenticals_ = credentials;
    }
    transmode_ = kKindNone;
    mode_ = kModeCreated;
    // The reader library's Bluetooth central comes up now, as an app brings it up at launch: a central
    // hears its radio's state a moment after it is made (after a round trip to the Linux Bluetooth
    // service), and one made as the first sale connects the R620 it found would not have heard it yet:
    // the connection would fail ("Bluetooth is not ready") and leave the sale waiting for a reader.
    draviton::CH3_GenericChannelController::sharedController()->isBluetoothEnabled();
    MainQueueDelegate(delegate).initialisCompletedWithError(true, std::nullopt);
    // The merchant's account loads in the background; its end is reported when it fails.
    credentials->setupWithApiKeyAccountTokenCompletion(
        key("login"), key("passkey"),
        [weak = weak_from_this()](const auto&, bool success, const auto& error) {
            if (auto self = weak.lock()) self->accountLoaded(success, error);
        });
}

void Dravitonv4::accountRefreshed(bool success) {
    std::vector<AwaitingAccount> awaiting;
    bool firstLoaded = false;
    {
        std::lock_guard lock(mutex_);
        accountRefreshing_ = false;
        // An account that never loaded is tried again only while its error says the server could not
        // be reached: one refused waits for its settings to be mended.
        accountRefreshFailed_ = !success && accountEverLoaded_;
        firstLoaded = success && !accountEverLoaded_;
        if (success) {
            accountEverLoaded_ = true;
            accountFailure_.reset();
        }
        awaiting.swap(awaitingAccount_);
    }
    for (auto& waiting : awaiting)
        beginWithLoadedAccount(waiting.request, waiting.kind, std::move(waiting.parameters), true);
    // What an earlier run left in flight waited for the account, as at a start whose account loaded.
    if (firstLoaded) {
        vplatform::MainQueue::shared()->post([weak = weak_from_this()] {
            if (auto d = weak.lock()) d->settleLeftSales();
        });
    }
}

// Without the merchant's account no card can be processed: the library would offer the reader a swipe
// alone and refuse the card once read, so the app is told now, with where the account was asked for.
void Dravitonv4::accountLoaded(bool success, const std::optional<Error>& error) {
    std::optional<Error> failure;
    std::vector<AwaitingAccount> awaiting;
    {
        std::lock_guard lock(mutex_);
        accountAnswered_ = true;
        accountEverLoaded_ = success;
        awaiting.swap(awaitingAccount_);
        if (!success) {
            const Error cause = error.value_or(
                draviton::dvtError(draviton::kErrorCodeCredentialsInvalid, "Credentials Invalid"));
            failure = Error(cause.domain, cause.code,
                            cause.localizedDescription +
                                ": the merchant account could not be loaded from the Draviton server at " +
                                mtransCredenticals_->baseUrl() + " (" + std::to_string(cause.code) + ")",
                            Value::object());
            accountFailure_ = failure;
        }
    }
    if (failure) {
        consolePrint(vplatform::LogLevel::Error,
                     "Draviton start-up failed: " + failure->localizedDescription);
        appDelegate().initialisCompletedWithError(false, failure);
    }
    for (auto& waiting : awaiting)
        beginWithLoadedAccount(waiting.request, waiting.kind, std::move(waiting.parameters));
    // What an earlier run left in flight is looked up with the account, after the start-up's report.
    if (success) {
        vplatform::MainQueue::shared()->post([weak = weak_from_this()] {
            if (auto d = weak.lock()) d->settleLeftSales();
        });
    }
}

void Dravitonv4::selectPinPadConfigurationError(const std::string& name, std::optional<Error>* error) {
    if (name != kModuleName) {
        vplatform::setError(error, unknownPinPadError(name));
        return;
    }
    {
        std::lock_guard lock(mutex_);
        mmodulename_ = name;
    }
    unsigned long seen = mode_.load();
    while (seen < kModeChosen && !mode_.compare_exchange_weak(seen, kModeChosen)) {
    }
}

void Dravitonv4::connectPinPad(std::optional<Error>* error) {
    unsigned long seen = mode_.load();
    if (seen != kModeChosen && seen != kModeConnected) {
        vplatform::setError(error, noDeviceSelectedError());
        return;
    }
    // A radio that cannot be used would leave every sale waiting for an R620 it can never find.
    if (auto unavailable = bluetoothUnavailable()) {
        consolePrint(vplatform::LogLevel::Warning,
                     "R620 not connected: " + unavailable->localizedDescription);
        appDelegate().deviceconnectionComplete(unavailable);
        return;
    }
    mode_ = kModeConnected;
    // The reader itself connects during the next sale or authorisation.
    appDelegate().deviceconnectionComplete(std::nullopt);
}

std::optional<Error> Dravitonv4::bluetoothUnavailable() {
    // A radio of the kind the reader library scans on, opened for its state alone: the BlueZ backend
    // answers once it has tried its bus (a few seconds at most).
    const auto radio = vplatform::ble::makeRadioBackend();
    radio->open({});
    const auto state = radio->state();
    const auto reason = radio->unavailableReason();
    radio->close();
    if (state != vplatform::ble::ManagerState::Unsupported) return std::nullopt;
    return Error(
        std::string(kBluetoothUnavailableMessage), kErrorBluetoothUnavailable,
        "The R620 cannot be reached: " +
            (reason ? reason->localizedDescription : std::string("this host has no Bluetooth LE radio")),
        Value::object());
}

// ---- Sale and authorisation -----------------------------------------------------------------------

void Dravitonv4::processSaleWithError(const Value& request, std::optional<Error>* error) {
    startCardTransaction(request, kKindSale, error);
}

void Dravitonv4::processAuthorizationWithError(const Value& request, std::optional<Error>* error) {
    startCardTransaction(request, kKindAuthorization, error);
}

void Dravitonv4::startCardTransaction(const Value& request, long kind, std::optional<Error>* error) {
    if (mode_ != kModeConnected) {
        vplatform::setError(
            error, pinPadNotConnectedError(kDriverErrorPinPadNotConnected, "a sale or authorisation"));
        return;
    }
    const auto amount = driver_support::requestAmount(request, driver_support::kDravitonAmountForm);
    // An amount the service cannot take as it stands is refused like a missing one.
    if (!amount) {
        vplatform::setError(error, driver_support::noAmountError(driver_support::kDravitonAmountForm));
        return;
    }
    std::shared_ptr<draviton::DVTCredentials> credentials;
    {
        std::lock_guard lock(mutex_);
        credentials = mtransCredenticals_;
    }
    auto parameters = draviton::DVTTransactionParameters::parametersWithAmountCredentials(
        DVTAmount::initWithInteger(*amount), credentials);
    driver_support::runOnMain([self = shared_from_this(), request, kind, parameters] {
        self->beginWithLoadedAccount(request, kind, parameters);
    });
}

// The account names the readers that may take a chip, and the service takes no card processed without
// it: a sale begun while it loads waits for it, one begun without a valid account ends before it reads
// a card.
void Dravitonv4::beginWithLoadedAccount(const Value& request, long kind,
                                        std::shared_ptr<draviton::DVTTransactionParameters> parameters,
                                        bool refreshed) {
    std::shared_ptr<draviton::DVTCredentials> credentials;
    {
        std::lock_guard lock(mutex_);
        if (!accountAnswered_ || accountRefreshing_) {
            awaitingAccount_.push_back(AwaitingAccount{request, kind, std::move(parameters)});
            return;
        }
        credentials = mtransCredenticals_;
    }
    const auto invalid = credentials->checkForValidationError();
    if (!invalid) {
        beginCardTransaction(request, kind, std::move(parameters));
        return;
    }
    // A till stays open longer than the account stays valid: the account is loaded again, and the sale
    // waits for it as one begun during the start-up does. An account that loaded once and failed to load
    // again is tried again at the next sale, and so is one whose server could not be reached; one whose
    // credentials were refused waits for its settings to be mended.
    bool loadAgain = false;
    {
        std::lock_guard lock(mutex_);
        loadAgain = !refreshed && (invalid->code == draviton::kErrorCodeCredentialsExpired ||
                                   accountRefreshFailed_ || serverNotReached(*invalid));
        if (loadAgain) {
            awaitingAccount_.push_back(AwaitingAccount{request, kind, std::move(parameters)});
            accountRefreshing_ = true;
        }
    }
    if (loadAgain) {
        consolePrint(vplatform::LogLevel::Info,
                     "Draviton: loading the merchant account again (" + invalid->description() + ")");
        credentials->forceRefreshWithCompletion(
            [weak = weak_from_this()](const auto&, bool success, const auto&) {
                if (auto self = weak.lock()) self->accountRefreshed(success);
            });
        return;
    }
    consolePrint(vplatform::LogLevel::Warning,
                 std::string("Draviton ") + (kind == kKindSale ? "sale" : "authorisation") +
                     " not begun: the merchant account is not valid: " + invalid->description());
    const Value result{{"error", kInvalidCredentials}};
    const auto d = appDelegate();
    if (kind == kKindSale) d.transactionSaleCompleted(result);
    if (kind == kKindAuthorization) d.transAuthorizationCompleted(result);
}

void Dravitonv4::beginCardTransaction(const Value& request, long kind,
                                      std::shared_ptr<draviton::DVTTransactionParameters> parameters,
                                      bool again) {
    if (!again) {
        // Marked before the card is asked for: a sale the journal does not know of never reaches the
        // service. An earlier sale of this process still marked (its transaction is replaced below)
        // is settled at the next start.
        // The journal keeps minor units, as the parameters hold them.
        const auto charged = parameters ? parameters->amount() : std::nullopt;
        const auto cents = charged ? charged->centsDecimalValue() : std::nullopt;
        const std::string amount = cents ? cents->toFixed(0) : "";
        if (!SaleJournal::shared().begin(
                ktsToken(), kJournalGateway,
                kind == kKindAuthorization ? SaleJournal::kAuthorization : SaleJournal::kSale, amount)) {
            const Value result = refusalResult(saleNotMarkedError());
            const auto d = appDelegate();
            if (kind == kKindSale) d.transactionSaleCompleted(result);
            if (kind == kKindAuthorization) d.transAuthorizationCompleted(result);
            return;
        }
    }
    {
        std::lock_guard lock(mutex_);
        if (!again) readerConnectionFailures_ = 0;
        mdvtparameter_ = std::move(parameters);
        tranDict_ = request;
        emvCardinfo_.reset();
        aidArray_.clear();
    }
    transmode_ = kind;
    // The previous transaction goes before the new one is made: while it lives it holds the reader
    // session, and a transaction made beside it is refused the session and never hears of the reader,
    // so a second sale would wait for ever. Dropped outside the lock: its disposal reports back here.
    std::shared_ptr<DVTTransaction> previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::move(mdvttransaction_);
    }
    previous.reset();
    auto transaction = DVTTransaction::initWithDelegate(weak_from_this());
    {
        std::lock_guard lock(mutex_);
        mdvttransaction_ = transaction;
    }
    if (!transaction) {
        // The library refuses while its reader is held for configuration or an update.
        Global::sharedGlobal().LibLog("no transaction: the card reader is busy");
        endSaleInFlight();
        const Value result{{"error", "The card reader is busy"}};
        const auto d = appDelegate();
        if (kind == kKindSale) d.transactionSaleCompleted(result);
        if (kind == kKindAuthorization) d.transAuthorizationCompleted(result);
        return;
    }
    transaction->scanBluetoothCardReaders();
    if (again) return;  // the sale's reminder is already set
    // A reminder per sale: an earlier one still pending fires too.
    auto timer =
        vplatform::MainQueue::shared()->scheduleTimer(vplatform::secondsToDuration(kReaderReminderSeconds),
                                                      false, [weak = weak_from_this()](vplatform::Timer&) {
                                                          if (auto d = weak.lock()) d->BTNotification();
                                                      });
    std::lock_guard lock(mutex_);
    mTimer_ = std::move(timer);
}

void Dravitonv4::BTNotification() { sendMessage(kReaderReminder); }

void Dravitonv4::phoneReferralWithAuthcode(bool, const std::string&) {
    driver_support::warnWithoutEffect("phoneReferral:withAuthcode:", kGatewayTag);
}

void Dravitonv4::terminateTransaction() {
    driver_support::warnWithoutEffect("terminateTransaction", kGatewayTag);
}

void Dravitonv4::cardinfoConfirmed(bool confirmed) {
    if (auto transaction = mdvttransaction()) {
        transaction->selectProcessOption(confirmed ? draviton::DVTProcessOptionProcess
                                                   : draviton::DVTProcessOptionAbort);
    }
}

void Dravitonv4::applicationSelected(long index) {
    driver_support::runOnMain([self = shared_from_this(), index] {
        std::shared_ptr<DVTTransaction> transaction;
        std::optional<draviton::DVTCardAID> aid;
        std::size_t offered = 0;
        {
            std::lock_guard lock(self->mutex_);
            offered = self->aidArray_.size();
            if (offered == 0) return;
            if (index >= 0 && static_cast<std::size_t>(index) < offered) aid = self->aidArray_[index];
            transaction = self->mdvttransaction_;
        }
        if (!aid) {
            consolePrint("applicationSelected: index " + std::to_string(index) + " is outside the " +
                         std::to_string(offered) + " offered applications; ignored");
            return;
        }
        if (transaction) transaction->selectCardAid(aid);
    });
}

void Dravitonv4::signatureCapturedWithImag(bool, const vplatform::Bytes& image) {
    driver_support::runOnMain([self = shared_from_this(), image] {
        if (auto transaction = self->mdvttransaction()) {
            transaction->attachSignature(image.empty() ? std::nullopt
                                                       : std::optional<vplatform::Bytes>(image));
        }
    });
}

// ---- Transaction callbacks ------------------------------------------------------------------------

void Dravitonv4::transactionDidUpdateStateError(DVTTransaction&, std::int64_t state,
                                                const std::optional<Error>&) {
    const auto text = getStateStr(state);
    Global::sharedGlobal().LibLog("%s", text.value_or("(null)").c_str());
    appDelegate().transactionMessageUpdate(text.value_or(""));
}

void Dravitonv4::transactionDidRequestDisplayMessages(DVTTransaction&,
                                                      const std::shared_ptr<draviton::DVTMessage>& message) {
    const std::string primary = message ? message->primary().value_or("(null)") : "(null)";
    const std::string secondary = message ? message->secondary().value_or("(null)") : "(null)";
    Global::sharedGlobal().LibLog("didRequestDisplayMessages %s,%s", primary.c_str(), secondary.c_str());
    appDelegate().transactionMessageUpdate(message ? message->primary().value_or("") : "");
}

void Dravitonv4::transactionDidRequestProcessOptionWithCardInfo(
    DVTTransaction&, const std::shared_ptr<draviton::DVTCardInfo>& cardInfo) {
    Value summary = Value::object();
    if (cardInfo) {
        summary["First6"] = cardInfo->firstSix().value_or("");
        summary["Last4"] = cardInfo->lastFour().value_or("");
    }
    {
        std::lock_guard lock(mutex_);
        emvCardinfo_ = cardSummary(summary);
    }
    // The card is always accepted.
    cardinfoConfirmed(true);
}

void Dravitonv4::transactionDidRequestCvm(DVTTransaction& transaction, std::int64_t cvm) {
    Global::sharedGlobal().LibLog("CVM %ld", static_cast<long>(cvm));
    if (cvm != draviton::DVTCvmSignature) return;
    // Answered later through signatureCaptured; an app that does not capture signatures gets the
    // transaction that asked signed with no image.
    appDelegate().captureSignature([weak = transaction.weak_from_this()] {
        if (auto asked = weak.lock()) asked->attachSignature(std::nullopt);
    });
}

void Dravitonv4::transactionDidCompleteWithHistoricalTransaction(
    DVTTransaction&, const std::shared_ptr<DVTHistoricalTransaction>& record) {
    const long kind = transmode_;
    std::optional<DVTAmount> amount;
    Value cardinfo;
    {
        std::lock_guard lock(mutex_);
        if (mdvtparameter_) amount = mdvtparameter_->amount();
        cardinfo = cardSummary(emvCardinfo_);
        mdvtparameter_.reset();
    }
    const auto d = appDelegate();
    if (!record) return;
    auto& journal = SaleJournal::shared();
    const auto inFlight = journal.inFlight(kJournalGateway, "chargeId", record->chargeId().value_or(""));
    if (record->result() == draviton::DVTTransactionResultApproved) {
        if (kind != kKindSale && kind != kKindAuthorization) return;
        const Value upload =
            prepareResultDictionaryWithTranstypeServerflg(*record, kind, true, amount, cardinfo);
        // Kept before the app hears of it, in place of the sale's mark.
        const std::string reference = record->chargeId().value_or("");
        const bool kept =
            inFlight ? journal.recorded(*inFlight, ktsToken(), kGatewayTag, reference, upload).has_value()
                     : RecordOutbox::shared().keep(RecordOutbox::Kind::Store, ktsToken(), kGatewayTag,
                                                   reference, upload);
        Value app = prepareResultDictionaryWithTranstypeServerflg(*record, kind, false, amount, cardinfo);
        if (!kept) {
            // An approval nobody could record is voided now (and at the next start, should this fail).
            Global::sharedGlobal().LibLog("the approved sale could not be recorded; it is voided");
            if (inFlight) voidLeftSale(*inFlight, reference);
            app = Value{{"error", "The sale could not be recorded; it is voided"}};
        }
        if (kind == kKindSale) d.transactionSaleCompleted(app);
        if (kind == kKindAuthorization) d.transAuthorizationCompleted(app);
        return;
    }
    // Declined, errored (the library reversed what it charged) or aborted: nothing stays charged.
    if (inFlight) journal.ended(*inFlight);
    const Value failed = dravitonFailedCardResult(*record);
    if (kind == kKindSale) d.transactionSaleCompleted(failed);
    if (kind == kKindAuthorization) d.transAuthorizationCompleted(failed);
}

void Dravitonv4::endSaleInFlight() {
    if (const auto inFlight = SaleJournal::shared().inFlight(kJournalGateway))
        SaleJournal::shared().ended(*inFlight);
}

std::string Dravitonv4::ktsToken() const {
    std::lock_guard lock(mutex_);
    return ktsToken_;
}

// ---- Operations an earlier run left in flight -------------------------------------------------------

// How the service undoes a charge and finds a follow-up again, for the journal's settling.
class Dravitonv4::LeftCharges final : public LeftGateway {
  public:
    explicit LeftCharges(std::shared_ptr<draviton::DVTCredentials> credentials)
        : credentials_(std::move(credentials)) {}

    // Looks the charge up and voids it unless the service has it voided or declined already.
    void undo(const SaleJournal::Left&, const std::string& chargeId,
              std::function<void(Undone, const std::string&)> done) override {
        driver_support::runOnMain([credentials = credentials_, chargeId, done = std::move(done)] {
            DVTHistoricalTransaction::retrieveFromChargeIdCredentialsCompletion(
                chargeId, credentials, [done](auto record, auto failure) {
                    if ((failure && failure->code != 0) || !record) {
                        done(Undone::Unreachable, "the charge could not be looked up");
                        return;
                    }
                    if (record->result() != draviton::DVTTransactionResultApproved) {
                        done(Undone::NothingCharged, "");
                        return;
                    }
                    record->voidTransactionWithCompletion([done](bool voided, auto refused) {
                        if (voided) return done(Undone::Undone, "");
                        if (dravitonUnknownOutcome(refused)) return done(Undone::Unreachable, "");
                        done(Undone::Refused, refused ? refused->localizedDescription : "");
                    });
                });
        });
    }

    // A refund by the client UUID its request carried, among the refunds its charge lists; a void or a
    // capture by what the charge shows.
    void lookUp(const SaleJournal::Left& left, std::function<void(const Found&)> done) override {
        Value cardinfo =
            cardSummary(Global::dictionaryWithJsonString(dravitonTextOf(left.context(), "cardinfo")));
        const std::string kind = left.transtype();
        std::string clientUuid;
        for (const auto& step : left.steps("leaving")) clientUuid = dravitonTextOf(step, "clientUuid");
        // The journal keeps minor units as digits.
        const DVTAmount amount = DVTAmount::initWithInteger(
            driver_support::minorUnitsOfAmount(dravitonTextOf(left.entry, "amount"),
                                               driver_support::kDravitonAmountForm)
                .value_or(0));
        driver_support::runOnMain([credentials = credentials_, chargeId = left.of(), kind, clientUuid, amount,
                                   cardinfo, done = std::move(done)] {
            if (kind == SaleJournal::kRefund) {
                // The charge's own answer lists its refunds: asked for again through the record's client.
                DVTHistoricalTransaction::retrieveFromChargeIdCredentialsCompletion(
                    chargeId, credentials,
                    [done, chargeId, credentials, clientUuid, cardinfo](auto record, auto failure) {
                        if (dravitonUnknownOutcome(failure))
                            return done(Found{Found::Kind::Unreachable, {}, {}, {}});
                        if ((failure && failure->code != 0) || !record || !record->networkInterface())
                            return done(Found{Found::Kind::CannotTell,
                                              {},
                                              {},
                                              failure ? failure->localizedDescription : ""});
                        record->networkInterface()->transactionForChargeIdCredentialsWithCompletion(
                            chargeId, credentials, [done, clientUuid, cardinfo](Value reply, auto refused) {
                                if (dravitonUnknownOutcome(refused))
                                    return done(Found{Found::Kind::Unreachable, {}, {}, {}});
                                done(refundListed(reply, clientUuid, cardinfo));
                            });
                    });
                return;
            }
            DVTHistoricalTransaction::retrieveFromChargeIdCredentialsCompletion(
                chargeId, credentials, [done, kind, amount, cardinfo](auto record, auto failure) {
                    if (dravitonUnknownOutcome(failure))
                        return done(Found{Found::Kind::Unreachable, {}, {}, {}});
                    if ((failure && failure->code != 0) || !record)
                        return done(Found{
                            Found::Kind::CannotTell, {}, {}, failure ? failure->localizedDescription : ""});
                    const bool isVoid = kind == SaleJournal::kVoid;
                    const bool applied =
                        isVoid ? record->result() == draviton::DVTTransactionResultVoided
                               : record->result() == draviton::DVTTransactionResultApproved &&
                                     record->transactionType() != draviton::DVTTransactionTypeAuthorization;
                    if (!applied) return done(Found{Found::Kind::NotApplied, {}, {}, {}});
                    const long as = isVoid ? kKindVoid : kKindCapture;
                    done(Found{Found::Kind::Applied,
                               prepareResultDictionaryWithTranstypeServerflg(
                                   *record, as, true,
                                   isVoid ? std::nullopt : std::optional<DVTAmount>(amount), cardinfo),
                               {},
                               {}});
                });
        });
    }

  private:
    // The refund whose request carried `clientUuid`, as the service's answer to it would have been kept.
    static Found refundListed(const Value& reply, const std::string& clientUuid, const Value& cardinfo) {
        const auto refunds = reply.is_object() ? reply.find("refunds") : reply.end();
        if (refunds == reply.end() || !refunds->is_array() || clientUuid.empty())
            return Found{Found::Kind::NotApplied, {}, {}, {}};
        for (const auto& refund : *refunds) {
            if (dravitonTextOf(refund, "clientUuid") != clientUuid) continue;
            const auto cents = refund.find("amount");
            const std::int64_t amount =
                cents != refund.end() && cents->is_number_integer() ? cents->get<std::int64_t>() : 0;
            // The answer to the refund's request, as the service gives it: its reference and the refund.
            const Value answer{{"status", "success"},
                               {"reference_id", dravitonTextOf(reply, "processorTransactionReference")},
                               {"refunds", Value::array({Value{{"amount", amount < 0 ? -amount : amount},
                                                               {"token", dravitonTextOf(refund, "id")}}})}};
            const auto record = DVTHistoricalTransaction::
                historicalTransactionFromRefundResponseClientUuidCreatedAtTransactionParameters(
                    answer, clientUuid, vplatform::wallClockNow(), nullptr);
            if (!record) break;
            return Found{Found::Kind::Applied,
                         prepareResultDictionaryWithTranstypeServerflg(*record, kKindRefund, true,
                                                                       std::nullopt, cardinfo),
                         dravitonTextOf(refund, "id"),
                         {}};
        }
        return Found{Found::Kind::NotApplied, {}, {}, {}};
    }

    std::shared_ptr<draviton::DVTCredentials> credentials_;
};

std::shared_ptr<LeftGateway> Dravitonv4::leftCharges() const {
    std::lock_guard lock(mutex_);
    return std::make_shared<LeftCharges>(mtransCredenticals_);
}

void Dravitonv4::settleLeftSales() {
    SaleJournal::shared().settleLeft(ktsToken(), kJournalGateway, leftCharges(), kGatewayTag, kGatewayTag,
                                     appDelegate());
}

// A charge approved that nobody could record is voided now (and at the next start, should this fail).
void Dravitonv4::voidLeftSale(const std::string& id, const std::string& chargeId) {
    SaleJournal::shared().settleEntry(id, Settling{Settle::Undo, chargeId, "", {}, false}, leftCharges(),
                                      kGatewayTag, kGatewayTag, appDelegate());
}

void Dravitonv4::transactionDidReceiveCardReaderEventCardReaderInfo(
    DVTTransaction& transaction, std::int64_t event, const std::shared_ptr<draviton::DVTCardReaderInfo>&) {
    Global::sharedGlobal().LibLog("card reader event %ld", static_cast<long>(event));
    if (event == draviton::DVTCardReaderEventReaderConnectionErrored) {
        readerConnectionFailed(transaction);
        return;
    }
    if (event != draviton::DVTCardReaderEventConnected &&
        event != draviton::DVTCardReaderEventReaderDisconnected)
        return;
    std::shared_ptr<vplatform::Timer> timer;
    {
        std::lock_guard lock(mutex_);
        timer = mTimer_;
    }
    if (timer) timer->invalidate();
    if (event == draviton::DVTCardReaderEventConnected) {
        appDelegate().deviceconnectionComplete(std::nullopt);
    } else {
        appDelegate().devicedisattached();
    }
}

// The transaction rests once its reader's connection failed: nothing connects the reader again, and the
// sale would wait for ever. It is begun again in a new transaction a few times (a busy reader or link may
// answer the next time), then ends with an error the app can act on.
void Dravitonv4::readerConnectionFailed(DVTTransaction& transaction) {
    const long kind = transmode_;
    if (kind != kKindSale && kind != kKindAuthorization) return;
    Value request;
    std::shared_ptr<draviton::DVTTransactionParameters> parameters;
    bool again = false;
    std::shared_ptr<vplatform::Timer> timer;
    {
        std::lock_guard lock(mutex_);
        if (mdvttransaction_.get() != &transaction) return;
        again = ++readerConnectionFailures_ < kReaderConnectionAttempts;
        request = tranDict_;
        parameters = mdvtparameter_;
        if (!again) timer = mTimer_;
    }
    Global::sharedGlobal().LibLog(again ? "the reader did not connect; trying again"
                                        : "the reader did not connect; giving up");
    if (again) {
        // Not from inside the transaction's own report: the new one replaces it.
        vplatform::MainQueue::shared()->post([weak = weak_from_this(), request, kind, parameters] {
            if (auto self = weak.lock()) self->beginCardTransaction(request, kind, parameters, true);
        });
        return;
    }
    if (timer) timer->invalidate();
    endSaleInFlight();
    // The resting transaction goes too, so that no later reader list begins it; not from inside its
    // own report.
    vplatform::MainQueue::shared()->post([weak = weak_from_this(), gone = transaction.weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        std::shared_ptr<DVTTransaction> previous;
        {
            std::lock_guard lock(self->mutex_);
            if (self->mdvttransaction_ == gone.lock()) previous = std::move(self->mdvttransaction_);
        }
    });
    const Value result{{"error", kReaderConnectionFailed}};
    const auto d = appDelegate();
    if (kind == kKindSale) d.transactionSaleCompleted(result);
    if (kind == kKindAuthorization) d.transAuthorizationCompleted(result);
}

void Dravitonv4::transactionDidUpdateCardReaderArray(
    DVTTransaction& transaction, const std::vector<std::shared_ptr<draviton::DVTCardReaderInfo>>& readers) {
    const auto found = std::find_if(readers.begin(), readers.end(), [](const auto& info) {
        return info && info->cardReaderModel() == draviton::DVTReaderModelR620;
    });
    if (found == readers.end()) return;  // wait for a list that holds one
    std::shared_ptr<draviton::DVTTransactionParameters> parameters;
    {
        std::lock_guard lock(mutex_);
        // A list from a transaction that a newer sale replaced starts nothing.
        if (mdvttransaction_.get() != &transaction) return;
        parameters = mdvtparameter_;
    }
    transaction.selectCardReaderInfoCardReaderModel(*found, draviton::DVTReaderModelR620);
    const long kind = transmode_;
    if (kind == kKindSale) transaction.beginSaleWithTransactionParameters(parameters);
    if (kind == kKindAuthorization) transaction.beginAuthorizationWithTransactionParameters(parameters);
}

void Dravitonv4::transactionDidUpdateCardInputMethodArray(DVTTransaction&,
                                                          const std::vector<std::int64_t>& methods) {
    for (const auto method : methods)
        Global::sharedGlobal().LibLog(" input method %ld", static_cast<long>(method));
}

void Dravitonv4::transactionDidRequestCardAidSelection(DVTTransaction& transaction,
                                                       const std::vector<draviton::DVTCardAID>& aids) {
    {
        std::lock_guard lock(mutex_);
        aidArray_ = aids;
    }
    Value names = Value::array();
    for (const auto& aid : aids) names.push_back(aid.name);
    // Answered through applicationSelected; an app that does not choose gets the first application.
    appDelegate().EMVApplicationList(names, [weak = transaction.weak_from_this(), aids] {
        if (auto asked = weak.lock(); asked && !aids.empty()) asked->selectCardAid(aids.front());
    });
}

bool Dravitonv4::respondsTo(std::string_view selector) const {
    return selector == kDidReceiveCardReaderEvent || selector == kDidReceiveKeyedEntryEvent ||
           selector == kDidUpdateCardReaderArray || selector == kDidUpdateCardInputMethodArray ||
           selector == kDidRequestCardAidSelection;
}

// ---- Void, capture and refund ---------------------------------------------------------------------

void Dravitonv4::processVoidWithError(const Value& request, std::optional<Error>* error) {
    startFollowUp(request, kKindVoid, error);
}

void Dravitonv4::processCaptureWithError(const Value& request, std::optional<Error>* error) {
    startFollowUp(request, kKindCapture, error);
}

void Dravitonv4::processReturnWithError(const Value& request, std::optional<Error>* error) {
    startFollowUp(request, kKindRefund, error);
}

void Dravitonv4::startFollowUp(const Value& request, long kind, std::optional<Error>* error) {
    if (mode_ != kModeConnected) {
        vplatform::setError(error, pinPadNotConnectedError(kDriverErrorFollowUpPinPadNotConnected,
                                                           "a void, capture or refund"));
        return;
    }
    const auto amount = driver_support::requestAmount(request, driver_support::kDravitonAmountForm);
    // An amount the service cannot take as it stands is refused like a missing one.
    if (!amount) {
        vplatform::setError(error, driver_support::noAmountError(driver_support::kDravitonAmountForm));
        return;
    }
    const auto reference = driver_support::requestText(request, "Reference");
    if (!reference) {
        vplatform::setError(error, noReferenceError(kDravitonDriverErrorNoReference));
        return;
    }
    std::optional<Value> summary;
    if (request.contains("Cardinfo")) {
        const auto& text = request["Cardinfo"];
        summary = text.is_string() ? Global::dictionaryWithJsonString(text.get<std::string>()) : std::nullopt;
    }
    auto followUp = std::make_shared<FollowUp>(
        FollowUp{kind, *reference, DVTAmount::initWithInteger(*amount), cardSummary(summary), {}});
    // Marked before anything of it leaves: one the journal does not know of never reaches the service.
    const auto journalId = SaleJournal::shared().beginFollowUp(
        ktsToken(), kJournalGateway, dravitonJournalTranstype(kind), std::to_string(*amount), *reference, {},
        Value{{"cardinfo", Global::genJSONFrom(followUp->cardinfo).value_or("{}")}});
    if (!journalId) {
        vplatform::setError(error, followUpNotMarkedError());
        return;
    }
    followUp->journalId = *journalId;
    std::shared_ptr<draviton::DVTCredentials> credentials;
    {
        std::lock_guard lock(mutex_);
        tranDict_ = request;
        credentials = mtransCredenticals_;
    }
    driver_support::runOnMain([weak = weak_from_this(), followUp, credentials] {
        DVTHistoricalTransaction::retrieveFromChargeIdCredentialsCompletion(
            followUp->reference, credentials, [weak, followUp](auto record, auto failure) {
                if (auto d = weak.lock()) d->followUpRetrieved(followUp, record, failure);
            });
    });
}

void Dravitonv4::followUpRetrieved(const std::shared_ptr<FollowUp>& followUp,
                                   const std::shared_ptr<DVTHistoricalTransaction>& record,
                                   const std::optional<Error>& error) {
    // Nothing left for the service: the mark goes.
    if (error && error->code != 0) {
        SaleJournal::shared().ended(followUp->journalId);
        reportFollowUp(followUp->kind, Value{{"error", error->description()}});
        return;
    }
    if (!record || record->result() != draviton::DVTTransactionResultApproved) {
        SaleJournal::shared().ended(followUp->journalId);
        reportFollowUp(followUp->kind, Value{{"error", "Transaction is not Valid"}});
        return;
    }
    const std::weak_ptr<Dravitonv4> weak = weak_from_this();
    switch (followUp->kind) {
        case kKindVoid:
            record->voidTransactionWithCompletion([weak, followUp, record](bool success, auto failure) {
                consolePrint("void completed");
                if (auto d = weak.lock()) d->followUpFinished(followUp, record, success, failure);
            });
            break;
        case kKindCapture:
            record->captureTransactionWithAmountCompletion(
                followUp->amount, [weak, followUp, record](bool success, auto failure) {
                    consolePrint("Capture completed");
                    if (auto d = weak.lock()) d->followUpFinished(followUp, record, success, failure);
                });
            break;
        case kKindRefund:
            record->refundTransactionWithAmountCompletion(
                followUp->amount, [weak, followUp](auto refund, auto failure) {
                    if (failure) consolePrint("error " + failure->description());
                    if (auto d = weak.lock())
                        d->followUpFinished(followUp, refund, refund != nullptr, failure);
                });
            break;
        default:
            SaleJournal::shared().ended(followUp->journalId);
            sendMessage("unknow trans type");
            break;
    }
}

void Dravitonv4::followUpFinished(const std::shared_ptr<FollowUp>& followUp,
                                  const std::shared_ptr<DVTHistoricalTransaction>& record, bool success,
                                  const std::optional<Error>& error) {
    const long kind = followUp->kind;
    // A void is reported with the voided transaction's own amount; a capture and a refund with theirs.
    const std::optional<DVTAmount> amount =
        kind == kKindVoid ? std::nullopt : std::optional<DVTAmount>(followUp->amount);
    auto& journal = SaleJournal::shared();
    const std::string token = ktsToken();
    // Its answer lost on the way back, it may have been applied: the mark stays for the next start, which
    // looks it up.
    const bool unknown = dravitonUnknownOutcome(error);
    if (unknown) journal.unsettled(followUp->journalId);
    if (kind == kKindRefund) {
        // Stored in every case, the refused refund too, as its failed form.
        const Value app = record ? prepareResultDictionaryWithTranstypeServerflg(*record, kind, false, amount,
                                                                                 followUp->cardinfo)
                                 : Value{{"error", dravitonDescription(error)}};
        const Value upload = record ? prepareResultDictionaryWithTranstypeServerflg(
                                          *record, kind, true, amount, followUp->cardinfo)
                                    : app;
        // Kept in the mark's place before the app hears of it; one whose outcome is unknown beside it.
        const bool kept = unknown ? RecordOutbox::shared().keep(RecordOutbox::Kind::Store, token, kGatewayTag,
                                                                dravitonTextOf(upload, "Reference"), upload)
                                  : journal
                                        .recorded(followUp->journalId, token, kGatewayTag,
                                                  dravitonTextOf(upload, "Reference"), upload)
                                        .has_value();
        if (!kept)
            Global::sharedGlobal().LibLog(
                "the refund's record could not be kept; it is looked up at the next start");
        reportFollowUp(kind, app);
        return;
    }
    if (!success || !record) {
        if (!unknown) journal.ended(followUp->journalId);
        const std::string text = kind == kKindCapture ? (error ? error->localizedDescription : "(null)")
                                                      : dravitonDescription(error);
        reportFollowUp(kind, Value{{"Error", text}});
        return;
    }
    const Value app =
        prepareResultDictionaryWithTranstypeServerflg(*record, kind, false, amount, followUp->cardinfo);
    // The sale's record is updated in the mark's place, before the app hears of it.
    if (!journal.updated(
            followUp->journalId, token, kGatewayTag, followUp->reference,
            prepareResultDictionaryWithTranstypeServerflg(*record, kind, true, amount, followUp->cardinfo)))
        Global::sharedGlobal().LibLog(
            "the update of the sale's record could not be kept; it is looked up at the next start");
    reportFollowUp(kind, app);
}

void Dravitonv4::reportFollowUp(long kind, const Value& result) {
    const auto d = appDelegate();
    switch (kind) {
        case kKindCapture:
            d.transactionCaptureCompleted(result);
            break;
        case kKindVoid:
            d.transactionVoidCompleted(result);
            break;
        case kKindRefund:
            d.transactionReturnCompleted(result);
            break;
        default:
            d.transactionMessageUpdate(R"({"Error":"unknow trans type"})");
            break;
    }
}

void Dravitonv4::uploadTrans(const Value& record) {
    std::shared_ptr<TransactionComm> comm;
    {
        std::lock_guard lock(mutex_);
        comm = transcomm_;
    }
    if (comm) comm->uploadTransGateWay(record, kGatewayTag);
}

void Dravitonv4::sendMessage(const std::string& text) { appDelegate().transactionMessageUpdate(text); }

MainQueueDelegate Dravitonv4::appDelegate() const {
    std::lock_guard lock(mutex_);
    return appDelgate_;
}

std::shared_ptr<DVTTransaction> Dravitonv4::mdvttransaction() const {
    std::lock_guard lock(mutex_);
    return mdvttransaction_;
}

// ---- Records --------------------------------------------------------------------------------------

std::optional<std::string> Dravitonv4::getStateStr(std::int64_t state) {
    static constexpr const char* kTexts[] = {"Unknow",     "Starting Transaction", "Looking For reader",
                                             "processing", "processing",           "completed",
                                             "deferred"};
    if (state < 0 || state >= static_cast<std::int64_t>(std::size(kTexts))) return std::nullopt;
    return kTexts[state];
}

std::string Dravitonv4::amountDigits(const std::optional<DVTAmount>& amount) {
    if (!amount || !amount->decimalValue()) return "";
    std::string text = amount->decimalValue()->toFixed(2);
    text.erase(std::remove(text.begin(), text.end(), '.'), text.end());
    return text;
}

Value Dravitonv4::cardSummary(const std::optional<Value>& summary) {
    if (!summary || !summary->is_object()) return Value{{"First6", "000000"}, {"Last4", "0000"}};
    const auto part = [&](const char* key, std::size_t keep, bool leading) {
        const auto it = summary->find(key);
        if (it == summary->end() || !it->is_string()) return std::string();
        const auto& text = it->get_ref<const std::string&>();
        if (text.size() <= keep) return text;
        return leading ? text.substr(0, keep) : text.substr(text.size() - keep);
    };
    return Value{{"First6", part("First6", 6, true)}, {"Last4", part("Last4", 4, false)}};
}

Value Dravitonv4::prepareResultDictionaryWithTranstypeServerflg(const DVTHistoricalTransaction& record,
                                                                long kind, bool serverFlag,
                                                                const std::optional<DVTAmount>& amount,
                                                                const Value& cardinfo) {
    std::optional<DVTAmount> used = amount;
    if (!used && record.transactionParameters()) used = record.transactionParameters()->amount();
    if (record.error() && record.error()->code != 0) return Value{{"error", record.error()->description()}};

    Value form{{"AuthorizedAmount", amountDigits(used)},
               {"AuthCode", record.referenceId().value_or("")},
               {"Reference", record.chargeId().value_or("")},
               {"Voided", kind == kKindVoid ? "Voided" : "NOTVoided"},
               {"Refunded", kind == kKindRefund ? "Refunded" : "NotRefunded"},
               {"Module", kModuleName},
               {"Date", record.createdAt() ? Global::getDateStr(*record.createdAt()) : std::string()}};
    const std::string cardText = Global::genJSONFrom(cardinfo).value_or("{}");
    if (serverFlag) {
        form["cardinfo"] = cardText;
        if (const char* type = dravitonUploadTranstype(kind)) form["Transtype"] = type;
        form["status"] = kind == kKindVoid ? "voided" : "settled";
        form["result"] = "APPROVED";
    } else {
        form["Cardinfo"] = cardText;
        if (const char* type = dravitonAppTranstype(kind)) form["Transtype"] = type;
        form["status"] = "APPROVED";
    }
    return form;
}

}  // namespace vendamo
