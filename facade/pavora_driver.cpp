/*
 * Runs card sales and authorisations through the Corvanta middleware, and voids, refunds and
 * captures through the maker's server over HTTPS. Both kinds are marked in the sale journal before
 * they leave, and marks that an earlier run left behind are settled after the next start-up. An
 * approved sale is recorded first, then its held capture is released, and last the app is told
 * through the main-queue delegate. Initialisation comes first, as it supplies the token, the
 * delegate and the middleware; this state is shared under mutex_ and copied out before it is used.
 */
#include "facade/pavora_driver.h"

#include <algorithm>
#include <cctype>
#include <functional>
#include <set>

#include "corvanta/castles/corvanta_capture_outbox.h"
#include "corvanta/castles/corvanta_middleware.h"
#include "corvanta/common/corvanta_middleware_settings.h"
#include "corvanta/common/corvanta_notifications.h"
#include "corvanta/uesoap/corvanta_transaction_response.h"
#include "corvanta/uesoap/corvanta_ue_network_class.h"
#include "corvanta/uesoap/corvanta_uesoap_service.h"
#include "facade/driver_factory.h"
#include "facade/driver_support.h"
#include "facade/global.h"
#include "facade/https_control.h"
#include "facade/journal_settling.h"
#include "facade/maker_server_settings.h"
#include "facade/record_outbox.h"
#include "facade/sale_journal.h"
#include "facade/transaction_comm.h"
#include "facade/vendamo_errors.h"
#include "platform/core/decimal.h"
#include "platform/runtime/clock.h"
#include "platform/runtime/main_queue.h"

namespace vendamo {

using vplatform::Error;
using vplatform::Value;

namespace {

constexpr const char* kModule = "MP200";
// The tag goes with stored records, the name with warnings and the settling of left sales. The tag
// has the same text as kJournalGateway but is passed separately, so the two can change
// independently.
constexpr const char* kGatewayTag = "pavora";
constexpr const char* kGatewayName = "Pavora";
constexpr const char* kTransactionsPath = "/v2/transactions/";
// The gateway's name in the journal of sales in flight, as the middleware tells its steps.
constexpr const char* kJournalGateway = "pavora";
// The leaving step's fact that a follow-up is found by at the maker's server.
constexpr const char* kIdempotencyKey = "idempotencyKey";

// The strong reference keeps the driver initialised last alive, since the observers and the
// delegates of running requests hold it weakly.
struct ProcessWide {
    std::mutex mutex;
    std::shared_ptr<PavoraDriver> driver;
};

// Allocated once and not freed, so a thread still running while the process exits finds a valid
// mutex.
ProcessWide& processWide() {
    static auto* p = new ProcessWide;
    return *p;
}

// A function-local static is made on first use, so it is ready whatever order the static objects
// of other files are initialised in.
std::atomic<long>& readerStatus() {
    static std::atomic<long> status{PavoraDriver::kStatusNotCreated};
    return status;
}

// Moves the status up and never down, which relies on the status constants being ordered by
// progress. A failed exchange reloads `seen`, so the loop ends as soon as another thread has put
// the status at or above `to`. Initialising again while a reader is connected therefore keeps the
// connected status.
void raiseStatus(long to) {
    long seen = readerStatus().load();
    while (seen < to && !readerStatus().compare_exchange_weak(seen, to)) {
    }
}

// Registered as the library loads, so that the facade finds the driver by its class name.
[[maybe_unused]] const bool kRegistered = (PavoraDriver::registerWithFactory(), true);

// A number is returned as its JSON text, so 1234 reads as "1234". A key that is absent, or holds
// null, a boolean, an array or an object, gives the fallback; an empty string is returned as it is
// and does not.
std::string textOr(const Value& object, const char* key, std::string fallback = {}) {
    if (!object.is_object()) return fallback;
    const auto it = object.find(key);
    if (it == object.end()) return fallback;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number()) return it->dump();
    return fallback;
}

std::string upper(std::string text) {
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold for bytes outside ASCII.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string shown(const std::optional<std::string>& text) { return text ? *text : "(null)"; }

// These texts go into the app's result and the stored record, so their spelling, mixed case
// included, is data that readers of either may compare.
std::string saleTranstypeName(long transtype) {
    switch (transtype) {
        case PavoraDriver::kNone:
            return "NONE";
        case PavoraDriver::kSale:
            return "SALE";
        case PavoraDriver::kVoid:
            return "VOID";
        case PavoraDriver::kRefund:
            return "Refund";
        case PavoraDriver::kAuth:
            return "AUTH";
        case PavoraDriver::kCapture:
            return "CAPTURE";
        default:
            return "error";
    }
}

// The follow-up result names no "NONE": every kind outside 1-5 is "Unknown".
std::string followUpTranstypeName(long transtype) {
    if (transtype < PavoraDriver::kSale || transtype > PavoraDriver::kCapture) return "Unknown";
    return saleTranstypeName(transtype);
}

// The fields the app result and the stored record share.
Value approvedFields(const CorvantaTransactionResponse& r, long transtype, const std::string& date) {
    // The gateway's amount is in major units and is turned into minor ones here: "12.50" becomes
    // "1250". An amount that cannot be read becomes "0".
    return Value{
        {"AuthorizedAmount", PavoraDriver::minorUnitsOf(Value(r.authAmount.value_or(""))).value_or("0")},
        {"AuthCode", r.AuthCode.value_or("")},
        {"Reference", r.RefNum.value_or("")},
        {"Voided", "NOTVoided"},
        {"Refunded", "NotRefunded"},
        {"Module", kModule},
        {"Transtype", saleTranstypeName(transtype)},
        {"Date", date}};
}

// The "error" key is what tells a failed result from a good one. followUpCompleted decides by it
// whether a follow-up was approved, so a successful result must not carry that key.
Value errorResult(std::string text) { return Value{{"error", std::move(text)}}; }

}  // namespace

// The delegate of one void, refund or capture: it knows its kind and request, so that its reply is
// reported as such whatever the driver started meanwhile.
class PavoraDriver::FollowUp final : public HTTPSDelgate {
  public:
    FollowUp(std::weak_ptr<PavoraDriver> driver, long transtype, Value request, std::string journalId)
        : driver_(std::move(driver)),
          transtype_(transtype),
          request_(std::move(request)),
          journalId_(std::move(journalId)) {}

    // A reply that finds the driver gone is dropped here without ending the journal's mark, which
    // leaves the follow-up to be looked up by the settling of a later start.
    void HttpOpteraionCompleteWithError(const std::optional<std::string>& body,
                                        const std::optional<Error>& error) override {
        if (auto driver = driver_.lock())
            driver->followUpCompleted(transtype_, request_, journalId_, body, error);
    }

  private:
    std::weak_ptr<PavoraDriver> driver_;
    long transtype_;
    Value request_;
    // The id of the journal's mark, which is also the value of the request's Idempotency-Key
    // header.
    std::string journalId_;
};

// Each call of the registered function makes a new driver. It becomes shared() only once it is
// initialised.
void PavoraDriver::registerWithFactory() {
    DriverFactory::registerDriver("PavoraDriver", [] { return std::make_shared<PavoraDriver>(); });
}

// Null until a driver has been initialised.
std::shared_ptr<PavoraDriver> PavoraDriver::shared() {
    std::lock_guard lock(processWide().mutex);
    return processWide().driver;
}

long PavoraDriver::status() { return readerStatus().load(); }

void PavoraDriver::resetForTesting() {
    // Swapped out under the lock but released after it: if this is the last reference, the
    // driver's destructor runs without the process-wide mutex held.
    std::shared_ptr<PavoraDriver> old;
    {
        std::lock_guard lock(processWide().mutex);
        old.swap(processWide().driver);
    }
    readerStatus() = kStatusNotCreated;
}

// ---- Creation and reader --------------------------------------------------------------------------

void PavoraDriver::initwithWithTokenToServerAndDelegate(const Value& configuration, const std::string& token,
                                                        const std::optional<std::string>& server,
                                                        std::weak_ptr<VendamoDelegate> delegate) {
    // The driver must already be owned by a shared_ptr, as one made by the factory is; otherwise
    // shared_from_this throws.
    auto self = shared_from_this();
    {
        std::lock_guard lock(processWide().mutex);
        processWide().driver = self;
    }
    auto settings = CorvantaMiddlewareSettings::getInstance();
    // Sandbox mode needs the boolean true or the exact text "true". Anything else, such as "TRUE",
    // 1 or no such key, selects production.
    const auto sandbox = configuration.is_object() ? configuration.find("sandbox") : configuration.end();
    const bool isSandbox = sandbox != configuration.end() && ((sandbox->is_string() && *sandbox == "true") ||
                                                              (sandbox->is_boolean() && *sandbox));
    settings->setCurrentMode(isSandbox ? "sandbox" : "Production");
    // Both credentials are read with textOr, so a passkey given as the number 1234 works like
    // "1234", and one left out is set as empty text.
    settings->setSourceKey(textOr(configuration, "login"));
    settings->setPinNum(textOr(configuration, "passkey"));
    settings->setIsDebitEnable(false);
    settings->setIsEMVEnable(true);
    settings->setIsContactlessEnable(true);
    settings->setIsTipEnable(false);
    settings->setIsManuallyKeyEnable(false);
    settings->setIsCashbackEnable(false);
    // The middleware's own log only while the app has asked for logs.
    settings->setEnableDebugLog(Global::sharedGlobal().logMode());
    auto middleware = CorvantaMiddleware::getInstance();
    {
        // Published under one lock, so that a sale starting on another thread sees the token, the
        // middleware and its settings from the same initialisation.
        std::lock_guard lock(mutex_);
        configured_.callDelegate = MainQueueDelegate(delegate);
        configured_.driverDict = configuration;
        configured_.ktsToken = token;
        configured_.serverUrl = server;
        middlewareSettings_ = settings;
        middleware_ = middleware;
    }
    // The observers are members of the driver, so a strong reference in their callbacks would form
    // a cycle that keeps the driver alive.
    const std::weak_ptr<PavoraDriver> weak = self;
    logObserver_ = vplatform::ScopedObserver(MiddlewareLogNotification, nullptr, [weak](const auto& n) {
        if (auto d = weak.lock()) d->updateResultLog(n);
    });
    flowObserver_ = vplatform::ScopedObserver(MiddlewareFlowNotification, nullptr, [weak](const auto& n) {
        if (auto d = weak.lock()) d->userFlowNotif(n);
    });
    raiseStatus(kStatusCreated);
    // A chip sale's capture waits until the sale's record is kept (transactionComplete).
    CorvantaCaptureOutbox::shared().setHoldingCaptures(true);
    // The reader is set on the main queue, where transactions are started and cancelled too. A
    // driver that is gone by then is not registered as the device.
    driver_support::runOnMain([middleware, weak] {
        if (auto d = weak.lock()) middleware->setDevice("castle", d);
    });
    // Success is reported without waiting for a reader; its arrival is told later through
    // deviceConnected.
    MainQueueDelegate(delegate).initialisCompletedWithError(true, std::nullopt);
    // After the start-up's report, so that a sale in doubt reaches an app that knows it started.
    vplatform::MainQueue::shared()->post([weak] {
        if (auto d = weak.lock()) d->settleLeftSales();
    });
}

// There is one fixed module to offer, and it is listed only while the status is reader connected.
std::vector<std::string> PavoraDriver::getPinPads() {
    if (status() == kStatusReaderConnected) return {kModule};
    return {};
}

// The choice is only logged, as getPinPads offers at most one module; the error argument is left
// untouched.
void PavoraDriver::selectPinPadConfigurationError(const std::string& name, std::optional<Error>*) {
    consolePrint("Pavora selected" + name);
}

// Reports completion at once without testing for a reader. Whether one has been seen is told by
// status() and getPinPads.
void PavoraDriver::connectPinPad(std::optional<Error>*) {
    callDelegate().deviceconnectionComplete(std::nullopt);
}

// Names match exactly, with the colon that marks an argument: "transactionComplete:" is found and
// "transactionComplete" is not. A callback added to the driver needs its name in this list too, or
// a caller that asks first is told it is not implemented.
bool PavoraDriver::respondsTo(std::string_view selector) const {
    static constexpr std::string_view kImplemented[] = {"deviceConnected",
                                                        "deviceDisconnected",
                                                        "startUpdatingTerminal",
                                                        "updateTerminalConfigComplete",
                                                        "readDeviceInfoComplete:",
                                                        "returnReceiptCompleted:",
                                                        "getMerchantCapabilitiesComplete:",
                                                        "captureSignatureComplete:",
                                                        "transactionComplete:"};
    return std::find(std::begin(kImplemented), std::end(kImplemented), selector) != std::end(kImplemented);
}

void PavoraDriver::deviceConnected() {
    consolePrint("PAVORA connectd");
    // This status is what makes getPinPads list the module.
    raiseStatus(kStatusReaderConnected);
}

void PavoraDriver::deviceDisconnected() {
    consolePrint("PAVORA dis connectd");
    callDelegate().devicedisattached();
}

void PavoraDriver::startUpdatingTerminal() {
    consolePrint("start update");
    callDelegate().transactionMessageUpdate("start update");
}

void PavoraDriver::updateTerminalConfigComplete() {
    consolePrint("update completed");
    callDelegate().transactionMessageUpdate("update finished");
}

void PavoraDriver::updateResultLog(const vplatform::Notification& notification) const {
    // Asked at each notification, so a change of the app's log mode takes effect on the next one
    // without another initialisation.
    if (!Global::sharedGlobal().logMode()) return;
    consolePrint("result log: " + (notification.userInfo.is_string()
                                       ? notification.userInfo.get<std::string>()
                                       : std::string("(null)")));
}

// The app gets each flow text whatever the log mode is; the mode decides only about the console
// line. Notifications that carry no text are dropped.
void PavoraDriver::userFlowNotif(const vplatform::Notification& notification) {
    if (!notification.userInfo.is_string()) return;
    const auto& text = notification.userInfo.get_ref<const std::string&>();
    if (Global::sharedGlobal().logMode()) consolePrint("User flow log: " + text);
    callDelegate().transactionMessageUpdate(text);
}

// ---- Sale and authorisation -----------------------------------------------------------------------

void PavoraDriver::processSaleWithError(const Value& request, std::optional<Error>* error) {
    startCardTransaction(request, kSale, error);
}

void PavoraDriver::processAuthorizationWithError(const Value& request, std::optional<Error>* error) {
    startCardTransaction(request, kAuth, error);
}

// The common path of sale and authorisation: check the amount, copy out the shared state, mark the
// journal, then hand the request to the middleware. An unusable amount or a mark that cannot be
// written is told through `error`; the outcome of a started transaction comes later, through
// transactionComplete.
void PavoraDriver::startCardTransaction(const Value& request, long transtype, std::optional<Error>* error) {
    const auto amount = driver_support::requestAmount(request, driver_support::kPavoraAmountForm);
    // An amount the gateway cannot take as it stands is refused like a missing one.
    if (!amount) {
        vplatform::setError(error, driver_support::noAmountError(driver_support::kPavoraAmountForm));
        return;
    }
    std::shared_ptr<CorvantaMiddleware> target;
    std::shared_ptr<CorvantaMiddlewareSettings> settings;
    std::string token;
    {
        // Copied out so that mutex_ is not held while the journal and the middleware are called;
        // callbacks into the driver take the same mutex.
        std::lock_guard lock(mutex_);
        target = middleware_;
        settings = middlewareSettings_;
        token = configured_.ktsToken;
    }
    if (!target) return;
    // Marked before the card is asked for: a sale the journal does not know of never reaches the gateway.
    if (!SaleJournal::shared().begin(token, kJournalGateway,
                                     transtype == kAuth ? SaleJournal::kAuthorization : SaleJournal::kSale,
                                     std::to_string(*amount))) {
        vplatform::setError(error, saleNotMarkedError());
        return;
    }
    // transactionComplete gets no kind as an argument and reads it from here, so this must be set
    // before the middleware starts. It holds the kind of the latest start only.
    cardTranstype_ = transtype;
    // The app may have changed its log mode since the start-up.
    settings->setEnableDebugLog(Global::sharedGlobal().logMode());
    // Held by a shared_ptr that the posted call captures, so the request outlives this method when
    // the main queue runs it later.
    auto dict = std::make_shared<Value>(genDictTrantype(*amount, transtype));
    // There is no reader test here: the middleware reports a missing reader as the outcome.
    driver_support::runOnMain([target, dict] { target->startTransaction(dict); });
}

// This call and the two after it only warn that they have no effect with this gateway; a
// transaction in flight goes on unchanged.
void PavoraDriver::phoneReferralWithAuthcode(bool, const std::string&) {
    driver_support::warnWithoutEffect("phoneReferral:withAuthcode:", kGatewayName);
}

void PavoraDriver::applicationSelected(long) {
    driver_support::warnWithoutEffect("applicationSelected:", kGatewayName);
}

void PavoraDriver::signatureCapturedWithImag(bool, const vplatform::Bytes&) {
    driver_support::warnWithoutEffect("signatureCaptured:withImag:", kGatewayName);
}

// Only asks the middleware to cancel. The journal's mark stays until transactionComplete brings
// the outcome, since the card may already have been approved.
void PavoraDriver::terminateTransaction() {
    std::shared_ptr<CorvantaMiddleware> target;
    {
        std::lock_guard lock(mutex_);
        target = middleware_;
    }
    if (target) driver_support::runOnMain([target] { target->cancelTransaction(); });
}

// Takes one of three ways. Without a plain approval, the held capture is dropped, the mark ended
// and an error reported. An approval that could be recorded has its capture released and its
// result reported. An approval that could not be recorded keeps its capture held, goes to
// voidLeftSale with its mark, and is reported as an error.
void PavoraDriver::transactionComplete(std::shared_ptr<CorvantaTransactionResponse> response) {
    const long transtype = cardTranstype_;
    if (response) {
        const auto& r = *response;
        consolePrint("Transaction Result: " + shown(r.Result));
        consolePrint("Transaction Status: " + shown(r.Status));
        consolePrint("Transaction Error: " + shown(r.Error));
        consolePrint("Expiration: " + shown(r.expirationDate));
        consolePrint("Transaction Type: " + shown(r.transactionType));
        consolePrint("Transaction refnum: " + shown(r.RefNum));
        consolePrint("Transaction batch: " + std::to_string(r.BatchNum));
        consolePrint("Transaction batch: " + std::to_string(r.BatchRefNum));
    }
    const std::string refNum = response && response->RefNum ? *response->RefNum : std::string();
    auto& journal = SaleJournal::shared();
    // The mark is looked up by the gateway's reference number. When none is found, an approval is
    // still recorded, through the record outbox directly.
    const auto inFlight = journal.inFlight(kJournalGateway, "refNum", refNum);
    // An error text of exactly "Approved" is no failure. Any other text is one, even beside an
    // approved status: Status "Approved" with Error "Declined" is handled as a failed sale.
    const bool failed =
        response && response->Error && !response->Error->empty() && *response->Error != "Approved";
    // An absent Status compares unequal to "Approved", so a reply without one counts as not
    // approved.
    if (failed || !response || response->Status != "Approved") {
        // Nothing stays charged: a decline charged nothing, and an approval the card or the app undid was
        // released by the middleware. Its capture, if one was held, never goes.
        if (!refNum.empty()) CorvantaCaptureOutbox::shared().drop(refNum);
        if (inFlight) journal.ended(*inFlight);
        // `failed` implies a response whose Error holds text, so the dereference is valid. No
        // response at all, or an unapproved one without such a text, is reported as "Cancelled".
        report(transtype, errorResult(failed ? *response->Error : "Cancelled"));
        return;
    }
    const std::string cardinfo = cardSummary(*response);
    // Taken once, so that the stored record and the result given to the app carry the same date.
    const std::string date = Global::getDateStr(vplatform::wallClockNow());
    const Value record = storedRecord(*response, transtype, cardinfo, date);
    const std::string token = configured().ktsToken;
    // Kept before anyone hears of it, in place of the sale's mark; only then may the capture go.
    const bool kept =
        inFlight ? journal.recorded(*inFlight, token, kGatewayTag, refNum, record).has_value()
                 : RecordOutbox::shared().keep(RecordOutbox::Kind::Store, token, kGatewayTag, refNum, record);
    if (!kept) {
        // An approval nobody could record is undone now (and at the next start, should this fail).
        consolePrint(vplatform::LogLevel::Error,
                     "LIBRARY: the approved sale \"" + refNum + "\" could not be recorded; it is voided");
        if (inFlight) voidLeftSale(*inFlight, refNum);
        report(transtype, errorResult("The sale could not be recorded; it is voided"));
        return;
    }
    CorvantaCaptureOutbox::shared().release(refNum);
    report(transtype, saleResult(*response, transtype, cardinfo, date));
}

// ---- Operations an earlier run left in flight -------------------------------------------------------

// The void (a release) of one sale that nobody recorded.
class PavoraDriver::LeftVoid final : public CorvantaUesoapDelegate {
  public:
    LeftVoid(std::string refNum, std::function<void(Undone, const std::string&)> done)
        : refNum_(std::move(refNum)), done_(std::move(done)) {}
    void voidReleaseTransactionComplete(std::shared_ptr<CorvantaTransactionResponse> reply) override {
        // Without an answer from the gateway the state of the charge is unknown, so the held
        // capture is neither dropped nor released here.
        if (!reply || !CorvantaCaptureOutbox::reachedGateway(*reply)) return done_(Undone::Unreachable, "");
        // The sale is undone or stays charged: its capture never goes.
        CorvantaCaptureOutbox::shared().drop(refNum_);
        // Either the status text or the one-letter result is enough to count the sale as undone.
        // Any other answer is a refusal, passed on with the gateway's reason.
        if (reply->Status == "Approved" || reply->Result == "A") return done_(Undone::Undone, "");
        done_(Undone::Refused, reply->Error.value_or("no reason given"));
    }

  private:
    std::string refNum_;
    std::function<void(Undone, const std::string&)> done_;
};

// The maker server's answer to the look-up of a left follow-up's sale, read for that follow-up.
class PavoraDriver::LeftFollowUpLookUp final : public HTTPSDelgate {
  public:
    LeftFollowUpLookUp(std::string kind, std::string of, std::string key,
                       std::function<void(const Found&)> done)
        : kind_(std::move(kind)), of_(std::move(of)), key_(std::move(key)), done_(std::move(done)) {}

    // Must be called before the completion, because found() judges by the status before it looks
    // at the body. It stays 0 when no request was made, which reads as unreachable.
    void setStatus(long status) { status_ = status; }
    void HttpOpteraionCompleteWithError(const std::optional<std::string>& body,
                                        const std::optional<Error>&) override {
        done_(found(body));
    }

  private:
    // Judges the status first and the body after it. Applied needs a matching follow-up with an
    // approved result, and NotApplied needs a definite answer from the server; a reply that cannot
    // be interpreted gives CannotTell, so that a charge is not misjudged from a malformed answer.
    Found found(const std::optional<std::string>& body) const {
        const std::string left = "the " + kind_ + " left in flight";
        // No answer, a timeout, a request made too early or too often, and a server error say
        // nothing about the follow-up itself, so they are kept apart from answers about it.
        if (status_ == 0 || status_ == 408 || status_ == 425 || status_ == 429 || status_ >= 500)
            return Found{Found::Kind::Unreachable, {}, {}, {}};
        // Tested before the general range check, which would otherwise turn this definite answer
        // into CannotTell.
        if (status_ == 404)
            return Found{
                Found::Kind::NotApplied,
                {},
                {},
                "the maker's server holds no transaction \"" + of_ + "\", so " + left + " moved nothing"};
        if (status_ < 200 || status_ >= 300)
            return Found{Found::Kind::CannotTell,
                         {},
                         {},
                         "the maker's server answered the look-up of " + left + " with HTTP " +
                             std::to_string(status_)};
        const auto reply = Global::dictionaryWithJsonString(body);
        const Value* asked = reply && reply->is_object() ? &*reply : nullptr;
        // Walks down data, details and followUps one key at a time. An absent key leaves a null
        // pointer and the next turn stops; a value that is not an object stops the walk as well.
        // The last value reached is tested for being an array after the loop.
        for (const char* key : {"data", "details", "followUps"}) {
            if (!asked || !asked->is_object()) break;
            const auto it = asked->find(key);
            asked = it == asked->end() ? nullptr : &*it;
        }
        if (!asked || !asked->is_array())
            return Found{Found::Kind::CannotTell,
                         {},
                         {},
                         "the maker's server's look-up lists no follow-ups to find " + left + " among"};
        // Both the key and the action must match, so a refund is not taken for a void of the same
        // sale. If several entries match, the last one is used.
        const Value* mine = nullptr;
        for (const auto& f : *asked)
            if (textOr(f, "idempotencyKey") == key_ && textOr(f, "action") == kind_) mine = &f;
        if (!mine)
            return Found{Found::Kind::NotApplied,
                         {},
                         {},
                         "the maker's server holds no " + kind_ + " of \"" + of_ +
                             "\" left in flight: it moved nothing"};
        // Compared in upper case, so "Approved" and "approved" both count. Any other result, or
        // none, is read as a refusal.
        if (upper(textOr(*mine, "result")) == "APPROVED") {
            const std::string refNum = textOr(*mine, "refNum");
            return Found{Found::Kind::Applied,
                         {},
                         refNum,
                         "the maker's server shows " + left + " carried out (" + refNum + "); it keeps it"};
        }
        return Found{Found::Kind::NotApplied,
                     {},
                     {},
                     "the maker's server refused " + left + " (" +
                         textOr(*mine, "message", "no reason given") + "): it moved nothing"};
    }

    std::string kind_;
    std::string of_;
    std::string key_;
    std::function<void(const Found&)> done_;
    long status_ = 0;
};

// How the gateway undoes a charge, and how the maker's server, which holds the follow-ups, finds one, for
// the journal's settling.
class PavoraDriver::LeftReleases final : public LeftGateway {
  public:
    explicit LeftReleases(std::string token) : token_(std::move(token)) {}

    // Asks for a release by reference number, with empty chip data. The answer arrives in
    // LeftVoid, which passes the outcome to `done`.
    void undo(const SaleJournal::Left&, const std::string& refNum,
              std::function<void(Undone, const std::string&)> done) override {
        consolePrint("LIBRARY: voiding the sale \"" + refNum + "\", which nobody recorded");
        auto service = CorvantaUesoapService::init();
        const auto network = CorvantaUeNetworkClass::sharedManager();
        network->pingGateway();
        service->setHost(network->host());
        service->voidReleaseTransactionAsyncDelegate(
            std::make_shared<Value>(Value{{"refNum", refNum}, {"iccdata", ""}}),
            std::make_shared<LeftVoid>(refNum, std::move(done)));
    }
    // The follow-up's sale is looked up at the maker's server, which lists what it was asked for it by the
    // key each request carried.
    void lookUp(const SaleJournal::Left& left, std::function<void(const Found&)> done) override {
        std::string key;
        // The loop leaves the key of the last leaving step in `key`. It is the mark's id, which
        // startFollowUp also sent as the Idempotency-Key header.
        for (const auto& step : left.steps("leaving")) key = textOr(step, kIdempotencyKey);
        // For the reference "R1" the path is /v2/transactions/R1/. Encoding keeps a slash inside a
        // reference from changing the path.
        const std::string url = MakerServerSettings::current().baseUrl + kTransactionsPath +
                                HTTPSControl::encodePathSegment(left.of()) + "/";
        auto reply = std::make_shared<LeftFollowUpLookUp>(left.transtype(), left.of(), key, std::move(done));
        const auto control = HTTPSControl::initwithToServerAtAuthorizeAndDelegate("", url, token_, reply);
        // With no control to send the request, the look-up completes itself. The status is still
        // 0, so `done` is called with Unreachable and the settling is not left waiting.
        if (!control) return reply->HttpOpteraionCompleteWithError(std::nullopt, std::nullopt);
        control->setStatusObserver([reply](long status) { reply->setStatus(status); });
        consolePrint("LIBRARY: looking up at the maker's server a " + left.transtype() +
                     " left in flight: " + url);
        control->GETMethod(url);
    }

  private:
    std::string token_;
};

// Posted by the initialisation, in two steps: first release the held captures that no mark names,
// then let the journal settle the marks that are left, with LeftReleases doing the voids and
// look-ups.
void PavoraDriver::settleLeftSales() {
    auto& journal = SaleJournal::shared();
    auto& captures = CorvantaCaptureOutbox::shared();
    // A held capture whose sale no mark names any more belongs to a sale whose record was kept: it goes.
    // The captures are read first: a sale answered meanwhile in another process has its step written
    // before its capture, so every capture read here is named if its sale is still in flight.
    const auto held = captures.heldReferences();
    std::set<std::string> marked;
    for (const auto& entry : journal.entriesOf(kJournalGateway))
        for (const auto& step : entry.steps("answered")) {
            // Read as it may stand in a damaged entry too (a number): its capture stays held meanwhile.
            const auto refNum = step.find("refNum");
            if (refNum == step.end()) continue;
            if (refNum->is_string()) marked.insert(refNum->get<std::string>());
            if (refNum->is_number_integer()) marked.insert(refNum->dump());
        }
    // With captures held for "101" and "102" and a mark naming "102", only "101" is released;
    // "102" waits for its sale to be settled.
    for (const auto& refNum : held)
        if (!marked.count(refNum)) captures.release(refNum);
    const Configured c = configured();
    journal.settleLeft(c.ktsToken, kJournalGateway, std::make_shared<LeftReleases>(c.ktsToken), kGatewayName,
                       kGatewayTag, c.callDelegate);
}

// Hands the journal a settling already decided as Undo for this one entry, so a sale just approved
// but not recorded is voided through the same LeftReleases as one left by an earlier run.
void PavoraDriver::voidLeftSale(const std::string& id, const std::string& refNum) {
    const Configured c = configured();
    SaleJournal::shared().settleEntry(id, Settling{Settle::Undo, refNum, "", {}, false},
                                      std::make_shared<LeftReleases>(c.ktsToken), kGatewayName, kGatewayTag,
                                      c.callDelegate);
}

// ---- Void, refund and capture ---------------------------------------------------------------------

void PavoraDriver::processVoidWithError(const Value& request, std::optional<Error>* error) {
    startFollowUp(request, kVoid, error);
}

void PavoraDriver::processReturnWithError(const Value& request, std::optional<Error>* error) {
    startFollowUp(request, kRefund, error);
}

void PavoraDriver::processCaptureWithError(const Value& request, std::optional<Error>* error) {
    startFollowUp(request, kCapture, error);
}

// The common path of void, refund and capture: check the amount and the reference, mark the
// journal, announce the leaving step, then send. Refusals up to that point are told through
// `error`; the lack of a control, and the server's reply, reach the app through report. Each
// request has its own FollowUp, so replies may arrive in any order.
void PavoraDriver::startFollowUp(const Value& request, long transtype, std::optional<Error>* error) {
    // Voids and captures need an amount too: the journal's mark records it, though only a refund
    // sends it to the server.
    const auto amount = driver_support::requestAmount(request, driver_support::kPavoraAmountForm);
    // An amount the gateway cannot take as it stands is refused like a missing one.
    if (!amount) {
        vplatform::setError(error, driver_support::noAmountError(driver_support::kPavoraAmountForm));
        return;
    }
    const auto reference = driver_support::requestText(request, "Reference");
    // An empty reference would address the transaction base itself.
    if (!reference || reference->empty()) {
        vplatform::setError(error, noReferenceError(kDriverErrorNoReference));
        return;
    }
    std::string token;
    {
        std::lock_guard lock(mutex_);
        // The reply does not depend on this: FollowUp carries its own copy of the request, so a
        // later follow-up may overwrite it.
        configured_.mtranDict = request;
        token = configured_.ktsToken;
    }
    // One text serves as the mark's kind, the last segment of the URL and the operation of the
    // gateway step. Changing a SaleJournal constant therefore changes the address requested as
    // well.
    const char* operation = transtype == kVoid     ? SaleJournal::kVoid
                            : transtype == kRefund ? SaleJournal::kRefund
                                                   : SaleJournal::kCapture;
    const std::string action = std::string("/") + operation;
    const std::string url = MakerServerSettings::current().baseUrl + kTransactionsPath +
                            HTTPSControl::encodePathSegment(*reference) + action;
    // Marked, and its leaving noted, before the request leaves: the maker's server carries it out and
    // keeps it, and a start after a kill looks it up there by the key the request carries (its mark's id,
    // unique to it).
    auto& journal = SaleJournal::shared();
    const auto journalId =
        journal.beginFollowUp(token, kJournalGateway, operation, std::to_string(*amount), *reference);
    vplatform::GatewayStep leaving{vplatform::GatewayStep::Kind::Leaving, kJournalGateway,
                                   Value{{kIdempotencyKey, journalId.value_or("")}}};
    leaving.operation = operation;
    leaving.of = *reference;
    // The mark is tested first, so no step is announced without one. If the announcement fails,
    // the mark is taken back, as no request has left.
    if (!journalId || !vplatform::announceGatewayStep(leaving)) {
        if (journalId) journal.ended(*journalId);
        vplatform::setError(error, followUpNotMarkedError());
        return;
    }
    auto followUp = std::make_shared<FollowUp>(weak_from_this(), transtype, request, *journalId);
    const auto control = HTTPSControl::initwithToServerAtAuthorizeAndDelegate("", url, token, followUp);
    // Nothing was sent, so the mark is ended at once; left in place, it would be looked up at a
    // later start for a request that never went out.
    if (!control) {
        journal.ended(*journalId);
        report(transtype, errorResult("no merchant token"));
        return;
    }
    // Set before sending, as the maker's server lists a follow-up under this key and
    // LeftFollowUpLookUp finds it by comparing the two.
    control->setHeader("Idempotency-Key", *journalId);
    // A void posts an empty body. A refund posts its amount in major units, so 1250 goes out as
    // amount=12.50. A capture is a GET that carries no amount.
    switch (transtype) {
        case kVoid:
            control->postrequestWithServer("", url);
            break;
        case kRefund:
            control->postrequestWithServer("amount=" + HTTPSControl::encodeFormValue(processAmt(*amount)),
                                           url);
            break;
        default:
            consolePrint("LIBRARY: " + url);
            control->GETMethod(url);
            break;
    }
}

// Builds the result first, as the answered step needs to know whether it is an error. Then the
// step is announced, the mark ended and the app told, in that order.
void PavoraDriver::followUpCompleted(long transtype, const Value& request, const std::string& journalId,
                                     const std::optional<std::string>& body,
                                     const std::optional<Error>& error) {
    const Value result = followUpResult(transtype, request, body, error);
    // The maker's server keeps what it carried out: the mark goes before the app hears of it.
    if (!error) {
        vplatform::GatewayStep answered{vplatform::GatewayStep::Kind::Answered, kJournalGateway,
                                        Value{{"approved", !result.contains("error")}}};
        answered.operation = transtype == kVoid     ? SaleJournal::kVoid
                             : transtype == kRefund ? SaleJournal::kRefund
                                                    : SaleJournal::kCapture;
        answered.of = driver_support::requestText(request, "Reference").value_or("");
        vplatform::announceGatewayStep(answered);
    }
    SaleJournal::shared().ended(journalId);
    report(transtype, result);
}

// Good and failed results take the same delegate call, chosen by the kind alone; the app tells
// them apart by the "error" key. A kind outside the five listed is reported to nobody.
void PavoraDriver::report(long transtype, const Value& result) {
    const auto d = callDelegate();
    switch (transtype) {
        case kSale:
            d.transactionSaleCompleted(result);
            break;
        case kVoid:
            d.transactionVoidCompleted(result);
            break;
        case kRefund:
            d.transactionReturnCompleted(result);
            break;
        case kAuth:
            d.transAuthorizationCompleted(result);
            break;
        case kCapture:
            d.transactionCaptureCompleted(result);
            break;
        default:
            break;
    }
}

// Returns a copy so that the app is called without mutex_ held; a delegate that calls straight
// back into the driver would otherwise block on it.
MainQueueDelegate PavoraDriver::callDelegate() const {
    std::lock_guard lock(mutex_);
    return configured_.callDelegate;
}

// One copy under one lock, so the token and the delegate used together come from the same
// initialisation.
PavoraDriver::Configured PavoraDriver::configured() const {
    std::lock_guard lock(mutex_);
    return configured_;
}

// ---- Records --------------------------------------------------------------------------------------

std::string PavoraDriver::processAmt(std::int64_t minorUnits) {
    // Whole-number arithmetic, so nothing is rounded: 1250 gives "12.50", 1205 gives "12.05" and 7
    // gives "0.07", the added zero padding single-digit cents. The amount must not be negative,
    // because the remainder would carry a minus sign of its own.
    const std::string cents = std::to_string(minorUnits % 100);
    return std::to_string(minorUnits / 100) + (cents.size() < 2 ? ".0" : ".") + cents;
}

// The middleware takes the amount in major units as text. Every kind but an authorisation is sent
// as a sale.
Value PavoraDriver::genDictTrantype(std::int64_t minorUnits, long transtype) {
    return Value{{"amount", processAmt(minorUnits)},
                 {"command", transtype == kAuth ? "cc:authonly" : "cc:sale"}};
}

// Reads the amount as major units whatever its JSON type: "12.5" and 12.5 both give "1250", and
// the integer 12 gives "1200". Halves round up, so "0.125" becomes "13". Other types stay not a
// number and give no value, which lets each caller choose its own fallback.
std::optional<std::string> PavoraDriver::minorUnitsOf(const Value& amount) {
    vplatform::Decimal value = vplatform::Decimal::notANumber();
    if (amount.is_string()) {
        value = vplatform::Decimal::fromPlainString(amount.get<std::string>()).value_or(value);
    } else if (amount.is_number_integer()) {
        // An unsigned value goes through its text, since one above the signed 64-bit range would
        // not survive the conversion to int64.
        value = amount.is_number_unsigned() ? vplatform::Decimal::fromString(amount.dump())
                                            : vplatform::Decimal(amount.get<std::int64_t>());
    } else if (amount.is_number_float()) {
        value = vplatform::Decimal::fromDouble(amount.get<double>());
    }
    // Scaled before rounding, so the rounding applies to whole minor units and not to major ones.
    const auto units =
        value.scaledByPowerOfTen(2).rounded(0, vplatform::Decimal::Rounding::HalfUp).int64Value();
    if (!units) return std::nullopt;
    return std::to_string(*units);
}

// Returns JSON text, not an object. "411111******1234" gives First6 "411111" and Last4 "1234"; the
// min calls keep a shorter number within range, so "1234" fills both fields, and an empty one
// leaves both empty.
std::string PavoraDriver::cardSummary(const CorvantaTransactionResponse& r) {
    const std::string masked = r.maskedCardNum.value_or("");
    const Value summary{{"First6", masked.substr(0, std::min<std::size_t>(6, masked.size()))},
                        {"Last4", masked.substr(masked.size() - std::min<std::size_t>(4, masked.size()))},
                        {"Type", r.cardType.value_or("")},
                        {"ExpDate", r.expirationDate.value_or("")},
                        {"Name", r.cardHolderName.value_or("")}};
    return Global::genJSONFrom(summary).value_or("{}");
}

// The app's form of an approval, with the status in upper case ("APPROVED") and the card under
// "Cardinfo". storedRecord spells its keys differently, and JSON keys are case-sensitive, so the
// two are not interchangeable.
Value PavoraDriver::saleResult(const CorvantaTransactionResponse& r, long transtype,
                               const std::string& cardinfo, const std::string& date) {
    Value result = approvedFields(r, transtype, date);
    result["Status"] = upper(r.Status.value_or(""));
    result["Cardinfo"] = cardinfo;
    return result;
}

// The stored form of the same approval: "status" is the record's own state and starts as
// "pending", while the gateway's status goes unchanged under "result". The batch number is stored
// as text.
Value PavoraDriver::storedRecord(const CorvantaTransactionResponse& r, long transtype,
                                 const std::string& cardinfo, const std::string& date) {
    Value record = approvedFields(r, transtype, date);
    record["status"] = "pending";
    record["cardinfo"] = cardinfo;
    record["result"] = r.Status.value_or("");
    record["batchID"] = std::to_string(r.BatchNum);
    return record;
}

// Checks from the outside in: transport error, JSON, the server's "error", then "data". The first
// check that fails decides the error result, and only a reply that passes all of them is turned
// into fields.
Value PavoraDriver::followUpResult(long transtype, const Value& request,
                                   const std::optional<std::string>& body,
                                   const std::optional<Error>& error) {
    if (error)
        return errorResult(error->localizedDescription.empty() ? error->description()
                                                               : error->localizedDescription);
    const auto reply = Global::dictionaryWithJsonString(body);
    if (!reply || !reply->is_object()) return errorResult("the maker's server sent a reply that is not JSON");
    // The presence of "error" is enough to count as a refusal, even when its value is null. Text
    // is passed on as it is, an object gives its "message", and anything else gets the general
    // wording.
    if (const auto failure = reply->find("error"); failure != reply->end()) {
        if (failure->is_string()) return errorResult(failure->get<std::string>());
        return errorResult(textOr(*failure, "message", "the maker's server refused the request"));
    }
    const auto data = reply->find("data");
    if (data == reply->end() || !data->is_object())
        return errorResult("the maker's server sent a reply without data");
    // Stands in for a status or details that is absent or no object, so the fields below read as
    // empty text. `s` and `d` are references that may bind to it, so it must live as long as they
    // do.
    const Value none = Value::object();
    const auto status = data->find("status");
    const auto details = data->find("details");
    const Value& s = status != data->end() && status->is_object() ? *status : none;
    const Value& d = details != data->end() && details->is_object() ? *details : none;
    const auto amount = d.find("amount");

    // An amount that is absent or unreadable stays empty here, where a sale's would become "0".
    // Transtype, Voided and Refunded follow from the kind that was requested, not from the reply.
    Value result{{"AuthCode", textOr(d, "authCode")},
                 {"transactionDate", textOr(d, "transactionDate")},
                 {"Status", upper(textOr(s, "result"))},
                 {"Reference", textOr(d, "refNum")},
                 {"AuthorizedAmount", amount == d.end() ? "" : minorUnitsOf(*amount).value_or("")},
                 {"Cardhash", "null"},
                 {"Transtype", followUpTranstypeName(transtype)},
                 {"Voided", transtype == kVoid ? "Voided" : "NOT Voided"},
                 {"Refunded", transtype == kRefund ? "Refunded" : "NOT Refunded"},
                 {"Module", kModule}};
    // The card details come from the app's own request and are passed back as given. Without them
    // a placeholder is built, as JSON text like the one cardSummary makes.
    if (request.is_object() && request.contains("Cardinfo")) {
        result["Cardinfo"] = request["Cardinfo"];
    } else {
        const Value unknownCard{{"First6", "000000"}, {"Last4", "0000"}, {"Name", "Null"}, {"Type", "Null"}};
        result["Cardinfo"] = Global::genJSONFrom(unknownCard).value_or("{}");
    }
    return result;
}

}  // namespace vendamo
