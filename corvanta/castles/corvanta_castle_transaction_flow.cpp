/*
 * Takes one card payment from the reader's start command to the report that reaches the caller.
 * startTransaction opens the transaction, arms a timer and sends the start frame;
 * parseStartTransInfo sorts the reader's answer and passes card data through gatewayLeg to
 * processToGateway. The gateway's reply comes back in runTransactionComplete, waits in
 * finishProcessingPayment and ends in delegateTransactionCompleted, which sends the reader a
 * picture or a finish command. The helper object holds the shared request, tags, response and
 * flags, while the device's pending status says what the next reader answer means, so both are set
 * before a frame is sent.
 */
#include "corvanta/castles/corvanta_castle_transaction_flow.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "corvanta/castles/corvanta_capture_outbox.h"
#include "corvanta/castles/corvanta_castle_tlv_parser.h"
#include "corvanta/castles/corvanta_middleware_castle.h"
#include "corvanta/castles/corvanta_middleware_delegate.h"
#include "corvanta/common/corvanta_castle_helper_method.h"
#include "corvanta/common/corvanta_fall_back_singleton.h"
#include "corvanta/common/corvanta_middleware_settings.h"
#include "corvanta/common/corvanta_notifications.h"
#include "corvanta/common/detail/corvanta_shared.h"
#include "corvanta/common/detail/corvanta_text.h"
#include "corvanta/uesoap/corvanta_ue_network_class.h"
#include "corvanta/uesoap/corvanta_uesoap_records.h"
#include "platform/core/notification_center.h"
#include "platform/runtime/main_queue.h"
#include "platform/store/gateway_steps.h"
#include "platform/store/paths.h"

namespace vendamo {

namespace {

using vplatform::Bytes;
using vplatform::Value;
using Response = std::shared_ptr<CorvantaTransactionResponse>;

using corvanta_shared::approved;
using corvanta_shared::postFlow;
using corvanta_text::contains;
using corvanta_text::leadingNumber;
using corvanta_text::lower;
using corvanta_text::present;

// Accepts ASCII digits only: "07" passes, while "", "-1" and "4A" fail, so a caller may subtract
// '0' from each character afterwards.
bool isDecimal(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// A null dictionary, a value that is no object, a missing key and a value that is no string all
// give nothing. A refnum sent as the number 123 therefore counts as absent, whereas "123" is
// found.
std::optional<std::string> stringAt(const Value* dict, const char* key) {
    if (!dict || !dict->is_object()) return std::nullopt;
    const auto it = dict->find(key);
    if (it == dict->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Builds the outcomes that the flow decides itself, without a gateway reply. Fields given as
// nullopt stay unset, which later steps tell apart from an empty text.
Response responseWith(std::optional<std::string> status, std::optional<std::string> error,
                      std::optional<std::string> result = std::nullopt) {
    auto r = std::make_shared<CorvantaTransactionResponse>();
    r->Status = std::move(status);
    r->Error = std::move(error);
    r->Result = std::move(result);
    return r;
}

Response declinedByCard() { return responseWith("Declined", "Card Declined", "D"); }

// A sale or an authorisation: the requests whose steps the host's journal keeps.
bool movesMoney(const Value& request) {
    // The whole command must match after lower-casing, so "CC:Sale" counts but "cc:credit" and
    // "cc:decline" do not. A request without a command text becomes "" and counts as moving no
    // money.
    const auto command = lower(stringAt(&request, "command").value_or(""));
    return command == "cc:sale" || command == "cc:authonly";
}

// A failure of a reader answer; its text is what the delegate reads in Error.
struct AnswerFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The first two bytes of a reader answer as four hex digits, with the failure text reported for
// them.
struct StatusWord {
    std::string_view word;
    std::string_view text;
};
// This table is searched before the answer classes are looked at, so "b000" ends with its own
// error text and not as the "Invalid Command" of class b0.
constexpr StatusWord kStatusWords[] = {
    {"f001", "Low battery, can't start the transaction"},
    {"f002", "Device is Tampered"},
    {"f000", "Device is malfunction"},
    {"b000", "Device Security Error"},
};

// Takes the second byte of an answer of class a0: "a002" arrives here as "02" and gives
// "Transaction Cancelled". Codes outside the four known ones share one general text.
std::string resultClassA0(std::string_view code) {
    if (code == "01") return "Transaction Timeout";
    if (code == "02") return "Transaction Cancelled";
    if (code == "03") return "Card Error";
    if (code == "04") return "Card Removed";
    return "Payment Error";
}

// "12-digit minor units" to "units.cents", as the gateway expects cash back; short texts unchanged.
std::string cashbackText(const std::string& minorUnits) {
    // Five characters are the shortest text that is split: "12345" becomes "123.45" and
    // "000000001250" becomes "12.50", while "1234" is returned as it came.
    if (minorUnits.size() <= 4) return minorUnits;
    const std::string whole = minorUnits.substr(0, minorUnits.size() - 2);
    const std::string cents = minorUnits.substr(minorUnits.size() - 2);
    long long units = 0;
    // Reading stops at the first character that is no digit and keeps the units found so far. The
    // ten unit digits of a twelve-digit amount fit a long long with room to spare.
    for (const char c : whole) {
        if (c < '0' || c > '9') break;
        units = units * 10 + (c - '0');
    }
    // Cents that are not two digits are written as 00 and do not make the conversion fail.
    const int fraction = isDecimal(cents) ? (cents[0] - '0') * 10 + (cents[1] - '0') : 0;
    char out[32];
    std::snprintf(out, sizeof out, "%lld.%02d", units, fraction);
    return out;
}

// Fallback mode outranks the interface type, so a card swiped after a failed chip read is named
// "fallback" and not "swipe". Both contactless types share one name, and a type without a case,
// keyed entry included, is "manually".
std::string entryKind(std::int32_t type, bool fallback) {
    if (fallback) return "fallback";
    switch (type) {
        case kInterfaceSwipe:
            return "swipe";
        case kInterfaceContactless:
        case kInterfaceContactlessChip:
            return "contactless";
        case kInterfaceChip:
            return "insert";
        default:
            return "manually";
    }
}

// The mutex guards only the pointer. The observer behind it is const and shared, so a copy of the
// pointer can be used after the lock is released.
struct PauseObserverSlot {
    std::mutex mutex;
    std::shared_ptr<const CorvantaCastleTransactionFlow::PauseObserver> observer;
};

// The slot is created on first use and never deleted, so it can still be used while other static
// objects are being destroyed at exit.
PauseObserverSlot& pauseObserverSlot() {
    static auto* slot = new PauseObserverSlot;
    return *slot;
}

// Copies the pointer under the lock and calls the observer outside it. An observer may therefore
// call setPauseObserver without a deadlock, and one that is replaced meanwhile lives until its
// call returns.
void reportPause(std::chrono::steady_clock::duration pause) {
    std::shared_ptr<const CorvantaCastleTransactionFlow::PauseObserver> observer;
    {
        auto& slot = pauseObserverSlot();
        std::lock_guard lock(slot.mutex);
        observer = slot.observer;
    }
    // The observer gets the moment the pause begins and its length in seconds, so a pause of 1500
    // ms is passed as 1.5.
    if (observer) (*observer)(std::chrono::steady_clock::now(), std::chrono::duration<double>(pause).count());
}

}  // namespace

// An empty function stores null and so switches the reports off. A report that has already copied
// the old observer may still call it after this method returns.
void CorvantaCastleTransactionFlow::setPauseObserver(PauseObserver observer) {
    auto shared = observer ? std::make_shared<const PauseObserver>(std::move(observer)) : nullptr;
    auto& slot = pauseObserverSlot();
    std::lock_guard lock(slot.mutex);
    slot.observer = std::move(shared);
}

// The device comes in as a weak pointer, so the methods below take device() into a local variable
// and test it before use.
CorvantaCastleTransactionFlow::CorvantaCastleTransactionFlow(std::weak_ptr<CorvantaMiddleware_Castle> device)
    : device_(std::move(device)) {}

// Both timers are cancelled, and so is the work queued under this object as owner, such as the
// delayed step of finishProcessingPayment. The queue is used only if there is one.
CorvantaCastleTransactionFlow::~CorvantaCastleTransactionFlow() {
    transactionTimeout_.cancel();
    updateTimeout_.cancel();
    if (const auto main = vplatform::MainQueue::existing()) main->cancelAll(this);
}

// Prefers the device's own helper and falls back to the shared instance, so a gateway reply that
// arrives after the device has gone can still set flags and write to the log.
CorvantaCastleHelperMethod& CorvantaCastleTransactionFlow::helper() const {
    if (const auto d = device(); d && d->paymentCastleHelperMethod()) return *d->paymentCastleHelperMethod();
    return *CorvantaCastleHelperMethod::getInstance();
}

void CorvantaCastleTransactionFlow::log(const std::string& line) const {
    helper().debugLog(line, std::nullopt);
}

// Each request gets a service object of its own, pointed at the host the shared network object
// names after the ping.
std::shared_ptr<CorvantaUesoapService> CorvantaCastleTransactionFlow::newService() const {
    auto service = CorvantaUesoapService::init();
    const auto network = CorvantaUeNetworkClass::sharedManager();
    network->pingGateway();
    service->setHost(network->host());
    return service;
}

// Null stands for three cases alike: no device, no delegate, or a delegate that does not answer
// this selector. One null test is enough before a call.
std::shared_ptr<CorvantaMiddlewareDelegate> CorvantaCastleTransactionFlow::reportable(
    std::string_view selector) const {
    const auto d = device();
    const auto delegate = d ? d->delegate() : nullptr;
    return delegate && delegate->respondsTo(selector) ? delegate : nullptr;
}

// Gives a text such as "Shop iOS v2.1b7 Library Version: 3.4". A bundle key that is missing or is
// no string appears as "(null)", so the request still carries an identifier.
std::string CorvantaCastleTransactionFlow::softwareIdentifier() const {
    const auto info = [](std::string_view key) {
        const auto v = vplatform::Paths::objectForInfoDictionaryKey(key);
        return v && v->is_string() ? v->get<std::string>() : std::string("(null)");
    };
    auto& h = helper();
    CorvantaUesoapTransactionRequestObject request;
    request.Software = info("CFBundleExecutable") + " iOS v" + info("CFBundleShortVersionString") + "b" +
                       info("CFBundleVersion") + " Library Version: " + h.libraryVersion() + "." +
                       h.libaryMinorVersion();
    return request.Software.value_or("");
}

// ---- Completion and time-out ---------------------------------------------------------------------

void CorvantaCastleTransactionFlow::complete(Response response) {
    // A null response is replaced by one with a reason, so the receiver need not handle null. The
    // completed flag is not touched here: callers set it before they come.
    if (!response) response = responseWith(std::nullopt, "No response for the transaction");
    if (const auto d = device()) d->reportTransactionComplete(std::move(response));
}

// The flag is set before the report. If the caller started its next transaction from inside the
// report, setting the flag afterwards would mark that new transaction as completed. Status stays
// unset and only Error carries the text.
void CorvantaCastleTransactionFlow::completeWithError(const std::string& error) {
    helper().setTransactionCompleted(true);
    complete(responseWith(std::nullopt, error));
}

// Stops the timer and nothing else; flags, status and the held response keep their values.
void CorvantaCastleTransactionFlow::transactionReported() { transactionTimeout_.cancel(); }

void CorvantaCastleTransactionFlow::armTransactionTimeout() {
    // The earlier timer goes first, so at most one runs for the flow. The new one remembers the
    // serial of the transaction it was armed for and holds the flow weakly, so waiting does not
    // keep the flow alive.
    transactionTimeout_.cancel();
    const std::uint64_t serial = helper().transactionSerial();
    const std::weak_ptr<CorvantaCastleTransactionFlow> weak = weak_from_this();
    transactionTimeout_ = vplatform::MainQueue::shared()->postAfter(
        CorvantaMiddlewareSettings::getInstance()->transactionTimeout(), [weak, serial] {
            if (const auto self = weak.lock()) self->transactionTimedOut(serial);
        });
}

void CorvantaCastleTransactionFlow::transactionTimedOut(std::uint64_t serial) {
    auto& h = helper();
    // A timer that fires late does nothing if another transaction has been opened since or if this
    // one is no longer open. Without the serial test it could end the following sale.
    if (serial != h.transactionSerial() || h.completion() != CorvantaCastleHelperMethod::Completion::Open)
        return;
    log("\nThe transaction timed out");
    const auto d = device();
    if (d && d->isConnected()) {
        // The reader stops its card dialogue; its answer ends nothing.
        d->setStatus(CorvantaMiddleware_Castle::kPendingNothing);
        const Bytes cancel = h.buildCancelTransCmd();
        d->sendAndLength(cancel.data(), static_cast<std::int32_t>(cancel.size()));
    }
    // An approval the caller never hears of must not stay at the gateway.
    if (h.resultSent() && approved(h.transResponse())) sendVoidRelease(std::nullopt);
    // As in completeWithError, the flag comes before the report. The release above needs no report
    // of its own, because the time-out is what the caller is told.
    h.setTransactionCompleted(true);
    complete(responseWith("Transaction Timeout", "Transaction timed out"));
}

// ---- Start, cancel, void, refund -----------------------------------------------------------------

void CorvantaCastleTransactionFlow::startTransaction(std::shared_ptr<Value> request) {
    const auto d = device();
    if (!d) return;
    auto& h = helper();
    // The transaction is opened before the timer is armed, because the timer captures the current
    // serial. Both come before the first check, so a start that fails at once is reported like any
    // other transaction.
    h.openTransaction();
    armTransactionTimeout();
    // Left over from the last transaction, offlineApproved_ would make
    // delegateTransactionCompleted send a picture in place of the finish command, and
    // completedOnReader_ would suppress the outcome of a decline notice.
    completedOnReader_ = false;
    offlineApproved_ = false;
    try {
        // The exceptions thrown in this block are caught at its end and turned into one error
        // report, so a check needs only to throw.
        if (d->updatingInProgress()) throw AnswerFailure("Device is updating");
        d->setHoldStartTransInfoDict(request);
        const std::optional<std::string> command = stringAt(request.get(), "command");
        d->setTransactionCmd(command);
        // Until a request leaves for the gateway there is nothing there to release. The time-out,
        // the cancel path and the decline cases all read this flag to decide on a void.
        h.setResultSent(false);
        const bool isVoid = contains(command, "void");
        // A void needs only the gateway, so it also runs without a reader, and its reply is then
        // reported directly. Other commands, refunds included, stop here when no reader is
        // connected.
        if (!d->isConnected()) {
            if (!isVoid) throw AnswerFailure("No devices connected");
            voidTransaction(stringAt(request.get(), "refnum"));
            return;
        }
        if (isVoid) {
            d->clearAnswerBuffers();
            h.setManualVoidTransaction(true);
            // With the held response dropped, the void rests on the reference number in the
            // request and not on the outcome of an earlier sale.
            h.setTransResponse(nullptr);
            voidTransaction(stringAt(request.get(), "refnum"));
            return;
        }
        if (contains(command, "refund")) {
            d->clearAnswerBuffers();
            sendRefundTrans(stringAt(request.get(), "refnum"));
            return;
        }
        h.setManualVoidTransaction(false);
        // The change-interface flag shapes one start frame. It is cleared only after a frame was
        // built, so a start that fails here leaves it set for the next attempt.
        const auto frame = h.buildStartTransCmd(request.get(), h.changeInterfaceRequire());
        if (!frame) {
            log("Start Transaction Data is nil");
            throw AnswerFailure("Invalid transaction data");
        }
        if (h.changeInterfaceRequire()) h.setChangeInterfaceRequire(false);
        // Everything the answer will be judged by is set before the frame is sent: flags, empty
        // buffers, the held request and the pending status. parseStartTransInfo ignores card data
        // unless the status is kPendingStartTransaction, so a quick answer would be lost if the
        // status came last.
        h.setIsTransactionCancelled(false);
        h.setTransactionCompleted(false);
        d->clearAnswerBuffers();
        h.setHoldTransInfoDict(request);
        d->setStatus(CorvantaMiddleware_Castle::kPendingStartTransaction);
        log("Start transaction command: " + h.convertByteArrayToHexString(*frame));
        d->sendAndLength(frame->data(), static_cast<std::int32_t>(frame->size()));
    } catch (const std::exception& e) {
        log(e.what());
        completeWithError(e.what());
    }
}

// Reports nothing itself: it raises the flag and tells the reader. gatewayLeg reads the flag
// before a request leaves, and delegateTransactionCompleted reads it after the reply, where an
// approval is released.
void CorvantaCastleTransactionFlow::cancelTransaction() {
    const auto d = device();
    if (!d) return;
    auto& h = helper();
    h.setIsTransactionCancelled(true);
    d->setStatus(CorvantaMiddleware_Castle::kPendingCancel);
    const Bytes frame = h.buildCancelTransCmd();
    log("Start cancel device command: " + h.convertByteArrayToHexString(frame));
    d->sendAndLength(frame.data(), static_cast<std::int32_t>(frame.size()));
}

// The void a caller asked for. The manual flag makes voidTransactionComplete report the reply;
// releases the flow sends on its own go straight to sendVoidRelease.
void CorvantaCastleTransactionFlow::voidTransaction(const std::optional<std::string>& refNum) {
    auto& h = helper();
    h.setManualVoidTransaction(true);
    if (!present(refNum)) {
        completeWithError("A reference number is required to do a void transaction");
        return;
    }
    sendVoidRelease(refNum);
}

// A given reference wins over the one in the held response. With neither the method returns
// without a report, since there is no transaction it could name to the gateway.
void CorvantaCastleTransactionFlow::sendVoidRelease(const std::optional<std::string>& refNum) {
    auto& h = helper();
    const Response& held = h.transResponse();
    std::optional<std::string> reference = present(refNum) ? refNum : std::nullopt;
    if (!reference && held && present(held->RefNum)) reference = held->RefNum;
    if (!reference) return;
    auto request = std::make_shared<Value>(Value{{"refNum", *reference}});
    log("Sending Void Release");
    postFlow(ProcessTransMsg);
    // An approved sale is released together with the chip's results. If only tag 95 was read,
    // iccdata is a JSON object with that one key; with none of the three it is "{}", and for
    // swiped or keyed cards it stays an empty text.
    if (approved(held)) {
        std::string iccdata;
        if (!h.isMagSwipe() && !h.isManuallyKey()) {
            Value tags = Value::object();
            if (const auto& emv = h.holdGlobalEMVTagDict()) {
                for (const char* tag : {"95", "9F34", "9F5B"}) {
                    if (const auto v = emv->find(tag); v && !v->empty()) tags[tag] = std::string(*v);
                }
            }
            iccdata = tags.dump();
        }
        (*request)["iccdata"] = iccdata;
        (*request)["software"] = softwareIdentifier();
    } else {
        (*request)["iccdata"] = "";
    }
    // shared_from_this needs a flow that is owned by a shared_ptr; called on any other object it
    // throws. The reply comes back through voidReleaseTransactionComplete.
    newService()->voidReleaseTransactionAsyncDelegate(request, shared_from_this());
}

void CorvantaCastleTransactionFlow::voidReleaseTransactionComplete(Response reply) {
    voidTransactionComplete(std::move(reply));
}

void CorvantaCastleTransactionFlow::voidTransactionComplete(Response reply) {
    log("Void transaction complete");
    postFlow(ProcessPaymentCompletedMsg);
    auto& h = helper();
    // A release the flow sent on its own reports nothing further.
    if (!h.manualVoidTransaction()) return;
    if (!reply) reply = responseWith(std::nullopt, "No reply from the gateway");
    h.setTransResponse(reply);
    const auto d = device();
    if (d && d->isConnected()) {
        // The reader shows the outcome; its answer completes the void.
        delegateTransactionCompleted(reply);
        return;
    }
    // Without a reader no later answer can complete the void, so it is marked and reported here.
    h.setTransactionCompleted(true);
    complete(reply);
}

// Picks the reference as sendVoidRelease does, but a missing one is reported as an error, because
// a refund is something the caller asked for and waits on.
void CorvantaCastleTransactionFlow::sendRefundTrans(const std::optional<std::string>& refNum) {
    const Response& held = helper().transResponse();
    std::optional<std::string> reference = present(refNum) ? refNum : std::nullopt;
    if (!reference && held && present(held->RefNum)) reference = held->RefNum;
    if (!reference) {
        completeWithError("A reference number is required to do a refund");
        return;
    }
    auto request = std::make_shared<Value>(Value{{"refNum", *reference}, {"software", softwareIdentifier()}});
    log("Sending Refund");
    postFlow("Sending refund to gateway");
    newService()->runRefundTransAsyncDelegate(request, shared_from_this());
}

// The reply goes straight to the caller, without the delay, the picture or the finish command that
// follow a payment.
void CorvantaCastleTransactionFlow::refundTransactionComplete(Response reply) {
    log(ProcessPaymentCompletedMsg);
    if (!reply) reply = responseWith(std::nullopt, "No reply from the gateway");
    helper().setTransactionCompleted(true);
    complete(std::move(reply));
}

// ---- The start answer ------------------------------------------------------------------------------

void CorvantaCastleTransactionFlow::parseStartTransInfo(const std::string& answer) {
    // The answer is hex text: one byte of class, one byte of code, then possibly card data.
    // Failures, class a0 and class b0 are dealt with first, whatever the pending status is; card
    // data counts only while a start is pending.
    const auto d = device();
    if (!d) return;
    auto& h = helper();
    try {
        if (answer.empty()) {
            log("Manually set return response to declined");
            h.setTransactionCompleted(true);
            throw AnswerFailure("Couldn't find anyh tag data returned from the device");
        }
        // Less than two whole bytes carry no status, so the text is dropped and the transaction
        // stays open for another answer or the time-out.
        if (answer.size() < 4) return;
        const std::string_view word = std::string_view(answer).substr(0, 4);
        for (const auto& s : kStatusWords) {
            if (word == s.word) throw AnswerFailure(std::string(s.text));
        }
        // The answer carries card data: only its size and status go to the log.
        log("Start trans answer: " + std::to_string(answer.size() / 2) + " bytes, status " +
            lower(answer.substr(0, 4)));
        const std::string resultClass = lower(answer.substr(0, 2));
        const std::string resultCode = lower(answer.substr(2, 2));
        // The reader ended the dialogue itself. The outcome goes into Status with Error unset, so
        // "a001" is reported as the status "Transaction Timeout".
        if (resultClass == "a0") {
            d->setStatus(CorvantaMiddleware_Castle::kPendingEndingCommand);
            h.setTransactionCompleted(true);
            complete(responseWith(resultClassA0(resultCode), std::nullopt));
            return;
        }
        if (resultClass == "b0") {
            std::string status = "Invalid Command";
            if (resultCode == "01") {
                status = "Command Timeout";
                // After a command time-out the work queued for the device and for this flow is
                // dropped, so that a delayed step does not act on a transaction that is about to
                // be reported.
                if (const auto main = vplatform::MainQueue::existing()) {
                    main->cancelAll(d.get());
                    main->cancelAll(this);
                }
            }
            d->setStatus(CorvantaMiddleware_Castle::kPendingEndingCommand);
            h.setTransactionCompleted(true);
            complete(responseWith(status, std::nullopt));
            return;
        }
        // A second or late answer with card data ends here, because the status has moved on since
        // the first one. This keeps one card from being sent to the gateway twice.
        if (d->status() != CorvantaMiddleware_Castle::kPendingStartTransaction) return;

        // Spaces go and letters become upper case, as parseTag expects, then the last byte is cut.
        // From "45 9f39 01 07 6a" remains "459F390107": the code is 45 and the items are
        // "9F390107", which gives 9F39 the value "07".
        std::string text;
        text.reserve(answer.size());
        for (const char c : answer) {
            if (c == ' ') continue;
            text.push_back(c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
        }
        text.resize(text.size() >= 2 ? text.size() - 2 : 0);
        const std::string codeText = text.substr(0, std::min<std::size_t>(2, text.size()));
        // The code is read as decimal digits and not as a hex value: "45" is forty-five. A code
        // with a letter, such as "4A", becomes -1 and takes the default case.
        const long code = codeText.size() == 2 && isDecimal(codeText) ? leadingNumber(codeText) : -1;
        CorvantaCastleTLVParser parser;
        std::optional<CorvantaCastleTags> tags = parser.parseTag(text.size() > 2 ? text.substr(2) : "");
        // Returns a copy of the value, so the text does not depend on the tags, which are moved
        // away in the cases below.
        const auto tag = [&tags](const char* name) -> std::optional<std::string> {
            if (!tags) return std::nullopt;
            const auto v = tags->find(name);
            return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
        };

        switch (code) {
            case kAnswerChipGoOnline:
                // The interface type has to be set before gatewayLeg or evaluateCard is called,
                // because evaluateCard passes it to the parser when the card fields are written.
                // The same order holds in the other cases.
                h.setStartTransType(kInterfaceChip);
                gatewayLeg(std::move(tags));
                return;
            case kAnswerChipDeclined: {
                h.setStartTransType(kInterfaceChip);
                // The card can decline after the gateway has approved, and that approval is then
                // released. If no request has left yet there is nothing to release, and the
                // gateway gets a decline notice.
                if (h.resultSent() && approved(d->finishTransResponse())) sendVoidRelease(std::nullopt);
                // The decline notice carries this answer's own card data.
                if (!h.resultSent()) sendCCDecline(evaluateCard(std::move(tags)));
                log("NFC Declined transaction performed");
                // The decline is already shown and reported, so runTransactionComplete need not do
                // it again when the notice is answered.
                completedOnReader_ = true;
                sendImage(CorvantaCastleImage::kDecline, CorvantaMiddleware_Castle::kPendingEndingCommand);
                h.setTransactionCompleted(true);
                complete(declinedByCard());
                return;
            }
            case kAnswerContactlessApprovedOffline:
                h.setStartTransType(kInterfaceContactless);
                // The card approved offline: the gateway still hears of the sale, and its answer is
                // what the caller gets.
                log("1st GEN AC NFC approve transaction performed");
                // This flag makes delegateTransactionCompleted close with a picture and not with a
                // finish command.
                offlineApproved_ = true;
                gatewayLeg(std::move(tags));
                return;
            case kAnswerContactlessDeclined:
                h.setStartTransType(kInterfaceContactless);
                // The gateway has already been asked in this transaction, so no decline notice
                // follows; an approval it gave is released.
                if (h.resultSent()) {
                    sendImage(CorvantaCastleImage::kDecline,
                              CorvantaMiddleware_Castle::kPendingEndingCommand);
                    if (approved(d->finishTransResponse())) sendVoidRelease(std::nullopt);
                    d->setStatus(CorvantaMiddleware_Castle::kPendingEndingCommand);
                    h.setTransactionCompleted(true);
                    complete(declinedByCard());
                    return;
                }
                // A credit goes to the gateway although the card declined; for other commands the
                // decline is final and only a notice is sent.
                if (lower(d->transactionCmd().value_or("")) == "cc:credit") {
                    log("1st Gen AC NFC Declined transaction performed (45)");
                    gatewayLeg(std::move(tags));
                    return;
                }
                sendImage(CorvantaCastleImage::kContactlessDecline,
                          CorvantaMiddleware_Castle::kPendingEndingCommand);
                completedOnReader_ = true;
                sendCCDecline(evaluateCard(std::move(tags)));
                h.setTransactionCompleted(true);
                complete(declinedByCard());
                return;
            // Status and timer stay as they are, so the next answer is handled as the answer to
            // the same start command.
            case kAnswerStillWaiting:
                return;
            case kAnswerChipQuickChip:
                h.setStartTransType(kInterfaceChip);
                d->setStatus(CorvantaMiddleware_Castle::kPendingQuickChip);
                // The "offline" frame goes to the reader before the gateway is asked, so the
                // reader's part does not wait for the network.
                if (CorvantaMiddlewareSettings::getInstance()->isQuickChipSupported()) {
                    if (const auto frame = h.buildTag8AData("offline", kInterfaceChip))
                        d->sendAndLength(frame->data(), static_cast<std::int32_t>(frame->size()));
                }
                log("EMV dip transaction performed");
                gatewayLeg(std::move(tags));
                return;
            case kAnswerMagneticOrKeyed:
                // Only the exact text "01" means keyed entry; another value, or none, is taken as
                // a swipe.
                h.setStartTransType(tag("9F39") == "01" ? kInterfaceKeyed : kInterfaceSwipe);
                gatewayLeg(std::move(tags));
                return;
            case kAnswerContactlessOnline:
                // The entry mode separates the two contactless kinds: "07" is read as 7 and gives
                // the chip type, "91" gives the plain one. Without tags the plain type is assumed;
                // with another value the type is left as it was.
                if (!tags) {
                    h.setStartTransType(kInterfaceContactless);
                } else if (leadingNumber(tag("9F39").value_or("")) == 7) {
                    h.setStartTransType(kInterfaceContactlessChip);
                    log("NFC contactless icc transaction performed");
                } else if (leadingNumber(tag("9F39").value_or("")) == 91) {
                    h.setStartTransType(kInterfaceContactless);
                }
                gatewayLeg(std::move(tags));
                return;
            default:
                // An answer with an unlisted code is still offered to the gateway. Only entry mode
                // 1 changes the type here.
                if (leadingNumber(tag("9F39").value_or("")) == 1) h.setStartTransType(kInterfaceKeyed);
                gatewayLeg(std::move(tags));
                return;
        }
    } catch (const std::exception& e) {
        // Errors raised while the answer is read or passed on end here too, so the caller gets a
        // report and not an exception.
        log(e.what());
        completeWithError(e.what());
    }
}

// Besides returning the tags this fills the card fields of the running request, so it has to run
// after the interface type is known and before the request is sent. Without tags it gives nothing.
std::optional<CorvantaCastleTags> CorvantaCastleTransactionFlow::evaluateCard(
    std::optional<CorvantaCastleTags> tags) {
    CorvantaCastleTLVParser parser;
    return parser.getStartTransDict(std::move(tags), helper().startTransType());
}

// The pending status is set before the frame leaves, so the reader's answer to the picture is
// judged by the new status.
void CorvantaCastleTransactionFlow::sendImage(std::string_view image, std::int32_t pendingStatus) {
    const auto d = device();
    if (!d) return;
    d->setStatus(pendingStatus);
    const Bytes frame = helper().displayImgCmd(image);
    d->sendAndLength(frame.data(), static_cast<std::int32_t>(frame.size()));
}

void CorvantaCastleTransactionFlow::gatewayLeg(std::optional<CorvantaCastleTags> tags) {
    auto& h = helper();
    log("Process to gateway with receieved data");
    // The card fields and the fallback mode are settled first, then the cancel flag is read as the
    // last check before the gateway is involved. A cancel seen here costs nothing to undo, since
    // no request has left.
    h.setAuthTagsDict(evaluateCard(std::move(tags)));
    checkFallbackMode(h.authTagsDict());
    if (h.isTransactionCancelled()) {
        postFlow("Transaction Cancelled");
        log("Manually set return response to declined");
        h.setTransactionCompleted(true);
        complete(responseWith("Cancelled", "Transaction Cancelled"));
        return;
    }
    processToGateway(h.authTagsDict());
}

void CorvantaCastleTransactionFlow::checkFallbackMode(const std::optional<CorvantaCastleTags>& tags) {
    if (!tags) return;
    // Tags without 9F39 switch the mode off, as does a value other than "80". With no tags at all
    // the mode is left alone.
    helper().fallback()->setFallbackMode(tags->find("9F39") == std::optional<std::string_view>("80"));
}

// ---- The gateway leg -------------------------------------------------------------------------------

void CorvantaCastleTransactionFlow::processToGateway(std::optional<CorvantaCastleTags> tags) {
    auto& h = helper();
    // The tags are kept beyond this call: finishProcessingPayment reads the cardholder check from
    // them and sendVoidRelease takes chip data from them.
    h.setHoldGlobalEMVTagDict(tags);
    h.setIsSendCCDecline(false);
    log("Processing to gateway");
    if (!tags || tags->empty()) {
        // Nothing to send: the reader is told to decline and the caller hears why.
        finishProcessingPayment(responseWith("Declined", "No card data from the reader", "D"));
        return;
    }
    const std::shared_ptr<Value> request = h.holdTransInfoDict();
    // A null value is allowed because writing a key turns it into an object; a list or a plain
    // text would throw at that write.
    if (!request || !(request->is_object() || request->is_null())) {
        finishProcessingPayment(responseWith("Declined", "Invalid transaction data", "D"));
        return;
    }
    if (CorvantaMiddlewareSettings::getInstance()->isCashbackEnable()) {
        // Tag 9F03 holds the cash back in minor units: "000000002000" is written as "20.00". An
        // empty or missing tag leaves the request without the field.
        if (const auto cashback = tags->find("9F03"); cashback && !cashback->empty())
            (*request)["cashback"] = cashbackText(std::string(*cashback));
    }
    // The journal entry is made before the send, so a sale interrupted between the two has still
    // been noted. Commands that move no money skip the entry, because the second condition is then
    // not evaluated.
    if (movesMoney(*request) &&
        !vplatform::announceGatewayStep({vplatform::GatewayStep::Kind::Leaving, "pavora", Value::object()})) {
        // A sale that could not be noted must not leave: nothing is charged, and the reader declines.
        finishProcessingPayment(responseWith("Declined", "The sale could not be noted before it left", "D"));
        return;
    }
    // Set before the request leaves, so that a time-out or cancel arriving while it is under way
    // knows the gateway was asked.
    h.setResultSent(true);
    auto service = newService();
    service->setTransInfoObjectDict(request);
    (*request)["software"] = softwareIdentifier();
    service->runTransactionAsyncDelegate(request, shared_from_this());
}

// Tells the gateway of a decline made by the card. With no tags or no usable request it returns
// silently, because the callers report the decline themselves.
void CorvantaCastleTransactionFlow::sendCCDecline(std::optional<CorvantaCastleTags> tags) {
    auto& h = helper();
    h.setHoldGlobalEMVTagDict(tags);
    h.setIsSendCCDecline(true);
    const std::shared_ptr<Value> request = h.holdTransInfoDict();
    if (!tags || tags->empty() || !request || !(request->is_object() || request->is_null())) return;
    // The command of the running request is overwritten below, so a sale that was declined no
    // longer counts as moving money when its reply arrives.
    h.setResultSent(true);
    (*request)["command"] = "cc:decline";
    auto service = newService();
    service->setTransInfoObjectDict(request);
    (*request)["software"] = softwareIdentifier();
    service->runTransactionAsyncDelegate(request, shared_from_this());
}

void CorvantaCastleTransactionFlow::runTransactionComplete(Response reply) {
    auto& h = helper();
    // The notice and a real payment share this callback, and only the flag set just before sending
    // tells them apart. This test must stay ahead of the journal entry and the held response,
    // which belong to payments.
    if (h.isSendCCDecline()) {
        // The decline was reported when the card declined; the notice's answer ends nothing.
        log("Decline notice recorded by the gateway");
        if (!completedOnReader_) finishProcessingPayment(responseWith("Declined", "Card Declined", "D"));
        return;
    }
    if (!reply) reply = responseWith("Error", "No reply from the gateway", "E");
    // The answer is noted only for a sale or an authorisation whose reply names a reference, since
    // the entry identifies the transaction by it.
    if (const auto request = h.holdTransInfoDict();
        request && movesMoney(*request) && present(reply->RefNum)) {
        vplatform::announceGatewayStep({vplatform::GatewayStep::Kind::Answered, "pavora",
                                        Value{{"refNum", *reply->RefNum}, {"approved", approved(reply)}}});
    }
    // The held response is what a later void, refund or capture takes its reference from, so it is
    // stored before the closing steps begin.
    h.setTransResponse(h.parseCreditCardInfo(reply));
    reply->transactionType = entryKind(h.startTransType(), h.fallback()->fallbackMode());
    finishProcessingPayment(reply);
}

// Adds the cardholder check to the response and hands it on after kFinishDelay. Local declines and
// gateway replies both pass through here, so they close in the same way.
void CorvantaCastleTransactionFlow::finishProcessingPayment(Response response) {
    auto& h = helper();
    if (!response) response = responseWith("Declined", "No response for the transaction", "D");
    const auto& tags = h.holdGlobalEMVTagDict();
    const std::int32_t cvm = h.getCVMResult(tags ? &*tags : nullptr);
    response->cvmResult = cvm;
    // Results 0 to 3 need no signature; -1, 4 and others outside that range do.
    response->isSignatureRequire = cvm < 0 || cvm > 3;
    // The delayed step carries the serial and a weak pointer. It does nothing when the flow is
    // gone, another transaction has been opened or this one has been reported, so an outcome
    // cannot reach the wrong sale.
    const std::uint64_t serial = h.transactionSerial();
    const std::weak_ptr<CorvantaCastleTransactionFlow> weak = weak_from_this();
    reportPause(kFinishDelay);
    vplatform::MainQueue::shared()->postAfter(
        kFinishDelay,
        [weak, response, serial] {
            const auto self = weak.lock();
            if (!self) return;
            auto& helper = self->helper();
            // A transaction that timed out meanwhile is over.
            if (serial != helper.transactionSerial() ||
                helper.completion() == CorvantaCastleHelperMethod::Completion::Reported)
                return;
            self->delegateTransactionCompleted(response);
        },
        this);
}

void CorvantaCastleTransactionFlow::delegateTransactionCompleted(Response response) {
    const auto d = device();
    if (!d) return;
    auto& h = helper();
    if (!response) response = responseWith("Declined", "No response for the transaction", "D");
    d->setStatus(CorvantaMiddleware_Castle::kPendingFinish);
    postFlow("Transaction Completed");
    // Kept because the card may still decline after this: parseStartTransInfo reads this response
    // to see whether an approval has to be released.
    d->setFinishTransResponse(response);
    if (h.isTransactionCancelled()) {
        // The approval is tested before Status is overwritten with "Cancelled"; in the other order
        // an approved sale could no longer be recognised and would stay at the gateway.
        if (h.resultSent() && approved(response)) sendVoidRelease(std::nullopt);
        response->Status = "Cancelled";
        response->Error = "Transaction Cancelled";
        h.setTransactionCompleted(true);
        complete(response);
        return;
    }
    const std::string command = lower(d->transactionCmd().value_or(""));
    const bool quickChip = CorvantaMiddlewareSettings::getInstance()->isQuickChipSupported();
    const bool isCredit = command.find("credit") != std::string::npos;
    // Chooses between a picture and a finish command. Voids and offline approvals get the picture.
    // With quick chip on, a chip sale or a credit gets it once the response has a Status, while a
    // swiped sale gets the finish command. With quick chip off, only a credit gets it.
    bool image = false;
    if (command.find("void") != std::string::npos || offlineApproved_) {
        image = true;
    } else if (quickChip && !response->Status) {
        image = false;
    } else if (quickChip && (h.startTransType() == kInterfaceChip || isCredit)) {
        image = true;
    } else if (!quickChip && isCredit) {
        image = true;
    }
    if (image) {
        // Nothing is marked completed after this frame or the finish command below. The reader's
        // answer closes the transaction, and the time-out covers an answer that never comes.
        const bool ok = approved(response);
        const std::string_view name = ok ? CorvantaCastleImage::kApproval : CorvantaCastleImage::kDecline;
        log(ok ? "approval image: 04.bmp" : "Display Decline image in transaction complete: 05.bmp");
        const Bytes frame = h.displayImgCmd(name);
        d->sendAndLength(frame.data(), static_cast<std::int32_t>(frame.size()));
        return;
    }
    if (!quickChip && present(response->Error)) log("Gateway Response Error: " + *response->Error);
    // The frame is built from the gateway's response and the interface type, and the call may give
    // nothing, which ends the transaction at once.
    const auto frame = h.finishTransaction(response, h.startTransType());
    if (!frame) {
        // No finish command for this answer: nothing would come back to complete it.
        h.setTransactionCompleted(true);
        complete(response);
        return;
    }
    log("Finish command send to device: " + h.convertByteArrayToHexString(*frame));
    d->sendAndLength(frame->data(), static_cast<std::int32_t>(frame->size()));
}

// Acts on the invalid-PIN error alone and ignores other codes. The status is set to pending
// nothing, so the reader's answer to this picture does not end the transaction.
void CorvantaCastleTransactionFlow::changeContactlessInterface(const Response& response) {
    const auto d = device();
    if (!d || !response || !present(response->ErrorCode)) return;
    if (leadingNumber(*response->ErrorCode) != kGatewayErrorInvalidPin) return;
    d->setStatus(CorvantaMiddleware_Castle::kPendingNothing);
    const Bytes frame = helper().displayImgCmd(CorvantaCastleImage::kInvalidPin);
    log("Display Invalid pin img: " + helper().convertByteArrayToHexString(frame));
    d->sendAndLength(frame.data(), static_cast<std::int32_t>(frame.size()));
}

// Answers the question only and sets no flag. It is true for a contactless card that the gateway
// declined with the change-interface error.
bool CorvantaCastleTransactionFlow::checkChangeInterfaceRequire(const Response& response) {
    auto& h = helper();
    log("Checking change interface require");
    const std::int32_t type = h.startTransType();
    if (type != kInterfaceContactless && type != kInterfaceContactlessChip) return false;
    if (!response || lower(response->Result.value_or("")) != "d") return false;
    // A 9F71 value whose first byte reads as 1 rules the change out: "0100" gives "01", hence
    // false. A value shorter than one byte, or no tag at all, leaves the decision to the error
    // code.
    if (const auto& tags = h.authTagsDict()) {
        const auto v = tags->find("9F71");
        if (v && v->size() >= 2 && leadingNumber(v->substr(0, 2)) == 1) return false;
    }
    return present(response->ErrorCode) &&
           leadingNumber(*response->ErrorCode) == kGatewayErrorChangeInterface;
}

bool CorvantaCastleTransactionFlow::hasIssuerScripts(const Response& response) const {
    if (!response || !response->iccData) return false;
    // Parsing runs with exceptions off, so malformed text gives a discarded value that fails the
    // object test and counts as having no scripts.
    const Value json = Value::parse(*response->iccData, nullptr, false);
    if (!json.is_object()) return false;
    // One non-empty text among these keys is enough. A key that is present with an empty text does
    // not count.
    for (const char* key : {"71", "72", "89"}) {
        const auto it = json.find(key);
        if (it != json.end() && it->is_string() && !it->get<std::string>().empty()) return true;
    }
    return false;
}

void CorvantaCastleTransactionFlow::captureTrans() {
    auto& h = helper();
    log("Capturing transaction");
    // A missing reference or missing tags are handed over as empty values and do not stop the
    // capture. The callback holds the flow by a shared pointer, so the flow lives for as long as
    // the callback is kept.
    const Response& held = h.transResponse();
    const auto& tags = h.secondGenACTags();
    // The sale is reported while the capture is on its way: it is kept until the gateway answers, so
    // that the app's exit or a slow gateway does not lose it.
    CorvantaCaptureOutbox::shared().capture(
        held && held->RefNum ? *held->RefNum : "", tags ? *tags : CorvantaCastleTags(),
        [self = shared_from_this()](Response reply) { self->captureTransComplete(std::move(reply)); });
}

// Nothing is reported from here, because the caller has its result already.
void CorvantaCastleTransactionFlow::captureTransComplete(Response) { log("Capturing transaction complete"); }

// Works beside the payment path: no timer is armed and no flag or pending status changes.
// adjustTransaction does the same.
void CorvantaCastleTransactionFlow::captureSignature(std::shared_ptr<Value> request) {
    newService()->captureSignatureAsyncDelegate(std::move(request), shared_from_this());
}

void CorvantaCastleTransactionFlow::adjustTransaction(std::shared_ptr<Value> request) {
    newService()->adjustTransactionAsyncDelegate(std::move(request), shared_from_this());
}

// The reply goes to the device as it came, null included, and is dropped when the device is gone.
void CorvantaCastleTransactionFlow::captureSignatureComplete(Response reply) {
    if (const auto d = device()) d->captureSignatureComplete(std::move(reply));
}

void CorvantaCastleTransactionFlow::adjustTranstionComplete(Response reply) {
    if (const auto d = device()) d->adjustTranstionComplete(std::move(reply));
}

}  // namespace vendamo
