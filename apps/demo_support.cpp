/*
 * Runs the plumbing under the demo's flows and turns what it observes into pass or fail outcomes.
 * Evidence reaches a flow by two paths: delegate callbacks fill DemoApp's counters and result
 * list, and a log listener registered by DemoWorkspace counts the maker server's answers to stores
 * and updates. A flow notes a count, sends its request, and pumps the main queue until the count
 * grows. The second path works only while a DemoLog object is alive to feed the listeners, and a
 * workspace must report ready before a facade is started on it.
 */
#include "apps/demo_support.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include "apps/demo_flows.h"
#include "facade/maker_server_settings.h"
#include "facade/vendamo.h"
#include "facade/vendamo_delegate.h"
#include "platform/core/log.h"
#include "platform/net/http_client.h"
#include "platform/runtime/main_queue.h"

namespace vendamo::demo {

using vplatform::Error;
using vplatform::Value;

// Built on the first call and kept for the rest of the process, so the returned reference stays
// valid. The first string of each pad is the name that code selects by: a VureDudu pad added here
// also needs a branch in vureDuduDemoPadNamed, or its flows are skipped.
const std::vector<DemoGateway>& demoGateways() {
    static const std::vector<DemoGateway> gateways = {
        {"draviton", {{"r620", "R620"}}},
        {"vuredudu", {{"orvik", "Orvik PIN pad"}, {"bluepad50", "BluePad 50"}, {"posmate", "PosMate"}}},
        {"pavora", {{"castles", "Castles MP200"}}},
    };
    return gateways;
}

// A fifth by integer division, but at least 1: 1000 gives 200, and 3 gives 0, which is raised to
// 1. The VureDudu run uses it both to refund and to work out what is left to void, so the two stay
// in step.
long refundAmountOf(long amount) { return std::max(1L, amount / 5); }

// ---- DemoLog ----------------------------------------------------------------------------------------

namespace {

// One state for the process, because listen() and stopListening() are static and the sink captures
// nothing. The map is ordered by id, so listeners are called in the order they registered.
struct DemoLogState {
    std::mutex mutex;
    std::map<int, DemoLog::Listener> listeners;
    // Incremented before use, so ids start at 1 and DemoWorkspace can use -1 for "not listening".
    int next = 0;
    std::optional<vplatform::LogLevel> shown;  // on stderr, from VENDAMO_LOG_LEVEL
    vplatform::LogLevel previousThreshold = vplatform::LogLevel::Info;
};

DemoLogState& demoLogState() {
    static DemoLogState s;
    return s;
}

}  // namespace

DemoLog::DemoLog() {
    auto& s = demoLogState();
    const char* named = std::getenv(vplatform::kLogLevelVariable);
    {
        std::lock_guard lock(s.mutex);
        s.shown = named ? vplatform::logLevelNamed(named) : std::nullopt;
        // Read before the threshold is changed below, because the destructor puts this value back.
        s.previousThreshold = vplatform::logThreshold();
    }
    // The listeners need the info lines whatever the user asked to see.
    vplatform::setLogThreshold(
        std::min(s.shown.value_or(vplatform::LogLevel::Info), vplatform::LogLevel::Info));
    // The listeners are copied under the lock and called after it is released, so a listener may
    // log or call listen() and stopListening() without deadlocking. In exchange, a listener can
    // still run once just after it was removed, so what it captures must outlive its registration.
    vplatform::setLogSink([](vplatform::LogLevel level, std::string_view tag, std::string_view line) {
        auto& state = demoLogState();
        std::vector<Listener> listeners;
        bool show = false;
        {
            std::lock_guard lock(state.mutex);
            for (const auto& [id, listener] : state.listeners) listeners.push_back(listener);
            show = state.shown && level >= *state.shown;
        }
        // The threshold may be lower than the level the user named, so stderr is filtered here by
        // itself; the listeners below get the line either way.
        if (show) {
            std::fprintf(stderr, "[%s] %.*s: %.*s\n", vplatform::logLevelName(level),
                         static_cast<int>(tag.size()), tag.data(), static_cast<int>(line.size()),
                         line.data());
        }
        for (const auto& listener : listeners) listener(level, line);
    });
}

// Listeners stay registered when the sink goes; they simply hear nothing from it until another
// DemoLog is made.
DemoLog::~DemoLog() {
    vplatform::setLogSink({});
    vplatform::setLogThreshold(demoLogState().previousThreshold);
}

// The id is returned while the lock is still held, so two threads registering at once cannot
// receive the same one.
int DemoLog::listen(Listener listener) {
    auto& s = demoLogState();
    std::lock_guard lock(s.mutex);
    s.listeners.emplace(++s.next, std::move(listener));
    return s.next;
}

void DemoLog::stopListening(int id) {
    auto& s = demoLogState();
    std::lock_guard lock(s.mutex);
    s.listeners.erase(id);
}

// False means the limit passed first, which callers report as the failed step. Work queued on the
// main queue runs during the wait and may be what makes the condition true.
bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return vplatform::MainQueue::shared()->runUntil(done, limit);
}

std::string describeError(const std::optional<Error>& error) {
    return error ? "(\"" + error->domain + "\", " + std::to_string(error->code) + ")" : "nil";
}

// ---- DemoApp ----------------------------------------------------------------------------------------

void DemoApp::initialisCompletedWithError(bool success, const std::optional<Error>& error) {
    print_(std::string("  delegate: initialisCompleted:") + (success ? "YES" : "NO") +
           " withError:" + describeError(error));
    {
        std::lock_guard lock(mutex_);
        startError_ = error;
    }
    // Set after the error is stored, so whoever waits for a nonzero value finds lastStartError()
    // already up to date.
    started_ = success ? 1 : -1;
}

void DemoApp::deviceconnectionComplete(const std::optional<Error>& error) {
    print_("  delegate: deviceconnectionComplete:" + describeError(error));
    {
        std::lock_guard lock(mutex_);
        connectionError_ = error;
    }
    // Failed connections count too. The error is stored first, so a waiter that sees the count
    // grow can read lastConnectionError() to tell which it was.
    ++connections_;
}

// The kind strings in these forwarders are the keys that flows pass to resultCount() and
// lastResult(), so both sides must spell them alike.
void DemoApp::transactionSaleCompleted(const Value& r) { result("transactionSaleCompleted", r); }
void DemoApp::transAuthorizationCompleted(const Value& r) { result("transAuthorizationCompleted", r); }
void DemoApp::transactionReturnCompleted(const Value& r) { result("transactionReturnCompleted", r); }
void DemoApp::transactionCaptureCompleted(const Value& r) { result("transactionCaptureCompleted", r); }
void DemoApp::transactionVoidCompleted(const Value& r) { result("transactionVoidCompleted", r); }

void DemoApp::voiceReferralWithphone(bool, const std::string& phone) {
    print_("  delegate: voiceReferral:withphone: " + phone);
}

void DemoApp::transactionMessageUpdate(const std::string& message) {
    print_("  delegate: transactionMessageUpdate: " + message);
    std::function<void(const std::string&)> onMessage;
    {
        std::lock_guard lock(mutex_);
        // Copied so that the hook runs without the lock; it makes the pad act, and may lead to
        // further delegate calls that need the same mutex.
        onMessage = onMessage_;
    }
    if (onMessage) onMessage(message);
}

void DemoApp::devicedisattached() { print_("  delegate: devicedisattached"); }

void DemoApp::captureSignature() {
    print_("  delegate: captureSignature -> Vendamo signatureCaptured:YES withImag:<PNG>");
    if (auto facade = Vendamo::shared()) facade->signatureCapturedWithImag(true, {0x89, 'P', 'N', 'G'});
}

// Everything but these two selectors gets false, even where this class overrides the matching
// method.
bool DemoApp::respondsTo(std::string_view selector) const {
    return selector == VendamoDelegate::kDevicedisattached || selector == VendamoDelegate::kCaptureSignature;
}

std::optional<Error> DemoApp::lastStartError() const {
    std::lock_guard lock(mutex_);
    return startError_;
}

std::optional<Error> DemoApp::lastConnectionError() const {
    std::lock_guard lock(mutex_);
    return connectionError_;
}

// Results are not cleared, so a later flow must compare with the count it read before its own
// request.
std::size_t DemoApp::resultCount(const std::string& kind) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : results_) n += r.first == kind ? 1 : 0;
    return n;
}

// Searches from the newest result back and gives a null value when the kind has none, so flows
// wait for resultCount() to grow before they read fields from it.
Value DemoApp::lastResult(const std::string& kind) const {
    std::lock_guard lock(mutex_);
    for (auto it = results_.rbegin(); it != results_.rend(); ++it)
        if (it->first == kind) return it->second;
    return Value();
}

void DemoApp::setOnMessage(std::function<void(const std::string&)> onMessage) {
    std::lock_guard lock(mutex_);
    onMessage_ = std::move(onMessage);
}

void DemoApp::result(const std::string& kind, const Value& value) {
    // Printed before the result is stored, so this line comes out ahead of the steps printed by a
    // flow waiting for it.
    print_("  delegate: " + kind + ": " + value.dump());
    std::lock_guard lock(mutex_);
    results_.emplace_back(kind, value);
}

// ---- DemoWorkspace ----------------------------------------------------------------------------------

DemoWorkspace::DemoWorkspace(const char* tag, const std::optional<DemoEndpoints>& endpoints)
    : external_(endpoints), previousRoots_(vplatform::Paths::roots()) {
    // An early return leaves ready_ false; callers check ready(), and the destructor copes with a
    // half-built workspace.
    if (!external_ && !maker_.start()) return;
    std::string pattern = std::string("/tmp/vendamo-") + tag + "-XXXXXX";
    // mkdtemp replaces the X characters in place, so it needs a writable string. root_ is set only
    // on success, which keeps the destructor from deleting a folder that was not created here.
    if (!::mkdtemp(pattern.data())) return;
    root_ = pattern;
    std::filesystem::create_directories(root_ / "bundle");
    vplatform::Paths::setRoots({root_ / "Documents", root_ / "tmp", root_ / "data", root_ / "bundle"});
    std::ofstream(root_ / "bundle" / "public.pem")
        << (external_ ? external_->makerPublicKey : maker_.publicKeyPem());
    MakerServerSettings settings;
    settings.baseUrl = makerUrl();
    settings.caPem = external_ ? external_->caPem : maker_.https().caPem();
    MakerServerSettings::set(settings);
    // The facade logs the maker server's answers; the demo waits for them so that no request is
    // left in flight when a flow ends.
    listener_ = DemoLog::listen(
        [stores = storeAnswers_, updates = updateAnswers_](vplatform::LogLevel, std::string_view line) {
            // rfind with position 0 is a prefix test, so these texts must match the start of the
            // facade's log lines. The counters are held by shared pointer because a copied
            // listener may still run after the workspace is gone.
            if (line.rfind("store success?", 0) == 0) ++*stores;
            if (line.rfind("update success?", 0) == 0) ++*updates;
        });
    ready_ = true;
}

DemoWorkspace::~DemoWorkspace() {
    if (listener_ >= 0) DemoLog::stopListening(listener_);
    maker_.stop();
    MakerServerSettings::resetForTesting();
    vplatform::Paths::setRoots(previousRoots_);
    if (!root_.empty()) {
        // The error_code overload keeps a failed clean-up from throwing out of the destructor.
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
}

void DemoWorkspace::useMerchant(const sim::DemoMerchant& merchant) {
    token_ = merchant.token;
    if (!external_) maker_.setGatewayConfiguration(merchant.token, merchant.configuration);
}

std::optional<std::string> DemoWorkspace::storedRecord(const std::string& reference) {
    if (!external_) return verifiedRecord(maker_, reference);
    // The maker's server of another process: its lookup of a record by reference, as a host would ask.
    vplatform::HttpClientConfig config;
    config.caPem = external_->caPem;
    vplatform::HttpClient client(config);
    vplatform::HttpRequest request;
    request.url = external_->maker + "/v2/transactions/" + vplatform::percentEncodeComponent(reference) + "/";
    request.headers = {{"X-Authorization", token_}};
    request.timeout = std::chrono::seconds(10);
    const auto result = client.exchange(request);
    if (!result.ok() || result.response->status != 200) return std::nullopt;
    // With exceptions off, malformed text yields a value that is not an object, so it ends as "no
    // record" like a missing id does.
    const auto reply = Value::parse(result.response->text(), nullptr, false);
    const auto id =
        reply.is_object() ? reply.value("/data/details/transactionid"_json_pointer, Value()) : Value();
    if (!id.is_string()) return std::nullopt;
    return "record " + id.get<std::string>() + " on " + external_->maker + " (its signature verified there)";
}

// ---- Flow -------------------------------------------------------------------------------------------

Flow::Flow(const StepPrinter& printer, std::string flow, std::string device, std::string gateway)
    : print_(printer) {
    outcome_.flow = std::move(flow);
    outcome_.device = std::move(device);
    outcome_.gateway = std::move(gateway);
    // Reads outcome_ because the parameters have been moved from. An empty gateway shows as a
    // dash. The printer is held by reference and must outlive the flow.
    print_("\n[" + (outcome_.gateway.empty() ? "-" : outcome_.gateway) + " / " + outcome_.device + "] " +
           outcome_.flow);
}

void Flow::step(const std::string& line) const { print_(line); }

FlowOutcome Flow::fail(const std::string& failedStep) {
    print_("  FAILED at: " + failedStep);
    outcome_.passed = false;
    outcome_.detail = "failed at: " + failedStep;
    return outcome_;
}

FlowOutcome Flow::pass(const std::string& detail) {
    outcome_.passed = true;
    outcome_.detail = detail;
    return outcome_;
}

// ---- Records ----------------------------------------------------------------------------------------

namespace {

std::string describeRecord(const sim::MakerRecord& record) {
    return "record " + record.transactionId + " (" + record.gateway + ", signature verified, " +
           std::to_string(record.updates) + " update(s))";
}

}  // namespace

std::optional<std::string> verifiedRecord(const sim::MakerServer& maker, const std::string& reference) {
    for (const auto& record : maker.records()) {
        if (record.data.value("Reference", "") == reference) return describeRecord(record);
    }
    return std::nullopt;
}

std::string recordIdOf(const sim::MakerServer& maker, const std::string& reference) {
    for (const auto& record : maker.records()) {
        if (record.data.value("Reference", "") == reference) return record.transactionId;
    }
    return "";
}

std::optional<std::string> updatedRecord(const sim::MakerServer& maker, const std::string& id,
                                         int updatesBefore) {
    const auto record = maker.recordById(id);
    // Strictly more updates are needed: with 1 before, a record still at 1 gives nothing and one
    // at 2 is described.
    if (!record || record->updates <= updatesBefore) return std::nullopt;
    return describeRecord(*record) + ", now " + record->data.value("Voided", "?");
}

void failDemoFlows(std::vector<FlowOutcome>& outcomes, const DemoRequest& request, const StepPrinter& print,
                   const std::string& device, const char* gateway, const std::string& failedStep) {
    for (const char* name : {"sale", "refund", "void"}) {
        if (request.saleOnly && std::string_view(name) != "sale") continue;
        outcomes.push_back(Flow(print, name, device, gateway).fail(failedStep));
    }
}

std::shared_ptr<Vendamo> startDemoFacade(const std::string& token, const std::shared_ptr<DemoApp>& app,
                                         const StepPrinter& print, bool* started) {
    print("Vendamo initwith:<the merchant's token> Delegate: -> GET /v2/gateways");
    // The wait that follows ends on success (1) or failure (-1) alike, so the value is tested
    // again afterwards; a time-out also leaves *started false.
    auto facade = Vendamo::initwithDelegate(token, app);
    // The demo waits on the facade's lines (the maker server's answers), which it writes only in log
    // mode; the demo's own sink keeps them out of the output unless VENDAMO_LOG_LEVEL asks for them.
    facade->setLogMode(true);
    *started = pumpUntil([&] { return app->started() != 0; }) && app->started() == 1;
    return facade;
}

FlowOutcome concludeDemoSale(Flow& flow, DemoApp& app, DemoWorkspace& workspace, long amount,
                             int storedBefore, std::string& reference,
                             const std::function<std::string(const std::string&)>& gatewaySaw) {
    if (!pumpUntil([&] { return app.resultCount("transactionSaleCompleted") > 0; }))
        return flow.fail("no sale result");
    const Value sale = app.lastResult("transactionSaleCompleted");
    // Handed to the caller before the checks, so it is filled even when the sale turns out not to
    // be approved.
    reference = sale.value("Reference", "");
    flow.step(gatewaySaw(reference));
    if (!approved(sale)) return flow.fail("sale not approved");
    // Amounts are compared as text: for 500 only "500" passes, not "500.00".
    if (sale.value("AuthorizedAmount", "") != std::to_string(amount))
        return flow.fail("another amount approved");
    // storedBefore must have been read before the sale was sent, or an answer that came early
    // would be missed.
    if (!pumpUntil([&] { return workspace.storeAnswers() > storedBefore; }))
        return flow.fail("the maker's server did not answer the store");
    const auto record = workspace.storedRecord(reference);
    if (!record) return flow.fail("no verified record on the maker's server");
    flow.step("  stored: the maker's server keeps " + *record);
    return flow.pass("approved " + reference + ", " + *record);
}

bool approved(const Value& result) {
    // Either key is enough: a "Status" of "Approved" passes even if "status" says something else.
    // Null and other non-object values count as not approved.
    for (const char* key : {"status", "Status"}) {
        if (!result.is_object() || !result.contains(key) || !result[key].is_string()) continue;
        const auto text = result[key].get<std::string>();
        if (text == "APPROVED" || text == "Approved") return true;
    }
    return false;
}

}  // namespace vendamo::demo
