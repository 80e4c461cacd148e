/*
 * Starts the payment SDK for a merchant and hands the app's calls on to the gateway's driver.
 * Start-up asks the maker's server for a configuration; the reply is parsed, checked against a
 * table of known gateways and used to create the matching driver, and a failed request or check
 * reaches the app through its start-up completion. The current facade and driver sit in one
 * mutex-guarded, process-wide place, where the app's calls find the driver whichever facade they
 * are made on. A call made while there is no driver ends in a refusal, a warning line or, for the
 * device list, an empty list.
 */
#include "facade/vendamo.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "facade/crsa.h"
#include "facade/driver_factory.h"
#include "facade/global.h"
#include "facade/logfile_controller.h"
#include "facade/main_queue_delegate.h"
#include "facade/record_outbox.h"
#include "facade/set_aside_files.h"
#include "facade/vendamo_errors.h"
#include "platform/runtime/main_queue.h"
#include "platform/store/paths.h"

namespace vendamo {

using vplatform::Error;
using vplatform::Value;

namespace {

// The mutex guards both pointers. They are shared by all facades of the process, so a later
// start-up replaces the driver for all of them, and the facade held here stays alive until it is
// replaced or reset.
struct ProcessWide {
    std::mutex mutex;
    std::shared_ptr<Vendamo> s;
    std::shared_ptr<CallOneProtocol> callone;
};

ProcessWide& processWide() {
    // Made on first use and not deleted, so threads still running while the process ends do not
    // find it destroyed.
    static auto* p = new ProcessWide;
    return *p;
}

// A null under `firstKey` is reported as `firstCode`, one under `secondKey` as `secondCode`. These
// numbers reach the app in the start-up error, so changing one changes what the app sees.
struct GatewayRow {
    const char* name;
    long mode;
    const char* driverClass;
    const char* firstKey;
    const char* secondKey;
    long firstCode;
    long secondCode;
};

// Codes repeat between rows: -3 means the passkey for vuredudu but the login for pavora. A code
// has its meaning only together with the gateway's name, which is why dictionaryCheckDescription
// matches the name before it picks a key.
constexpr GatewayRow kGateways[] = {
    {"vuredudu", VendamoModeVureDudu, "VureDuduDriver", "passkey", "passkey2", -3, -4},
    {"draviton", VendamoModeDraviton, "Dravitonv4", "login", "passkey", -5, -6},
    {"pavora", VendamoModePavora, "PavoraDriver", "login", "passkey", -3, -4},
};

const char* driverClassFor(long mode) {
    for (const auto& row : kGateways) {
        if (row.mode == mode) return row.driverClass;
    }
    return nullptr;
}

// The configuration's `data` object, or nothing.
const Value* dataOf(const std::optional<Value>& configuration) {
    if (!configuration || !configuration->is_object()) return nullptr;
    const auto it = configuration->find("data");
    if (it == configuration->end() || !it->is_object()) return nullptr;
    return &*it;
}

bool isNullAt(const Value& data, const char* key) {
    const auto it = data.find(key);
    return it != data.end() && it->is_null();
}

// The drivers read their switches as the texts "true" and "false".
void booleansAsTexts(Value& value) {
    // Changes nested objects and arrays in place; numbers, texts and nulls stay as they are.
    // {"sandbox": true, "n": 1} becomes {"sandbox": "true", "n": 1}.
    if (value.is_boolean()) {
        value = value.get<bool>() ? "true" : "false";
    } else if (value.is_structured()) {
        for (auto& item : value) booleansAsTexts(item);
    }
}

// Accepts the switch as a boolean or as the exact text "true". Anything else, an absent switch or
// absent data included, counts as production.
bool isTestMode(const std::optional<Value>& configuration) {
    const Value* data = dataOf(configuration);
    if (!data) return false;
    const auto it = data->find("sandbox");
    if (it == data->end()) return false;
    return (it->is_boolean() && it->get<bool>()) || (it->is_string() && it->get<std::string>() == "true");
}

// A text of the maker's server quoted in a description: cut short, and never mid-character.
std::string quotedServerText(const Value& text) {
    constexpr std::size_t kLongest = 120;
    std::string t = text.is_string() ? text.get<std::string>() : text.dump();
    if (t.size() > kLongest) {
        // The limit counts bytes. In UTF-8 a byte of the form 10xxxxxx continues a character: if a
        // two-byte character fills bytes 119 and 120, t[120] is such a byte, the cut steps back to
        // 119 and the whole character is dropped. A plain letter at 120 leaves the cut where it
        // is.
        std::size_t cut = kLongest;
        while (cut > 0 && (static_cast<unsigned char>(t[cut]) & 0xC0) == 0x80) --cut;
        t = t.substr(0, cut) + "...";
    }
    return "\"" + t + "\"";
}

// Why the gateway configuration failed its check (`code`), and what to do about it.
std::string dictionaryCheckDescription(long code, const std::optional<Value>& configuration) {
    const Value* data = dataOf(configuration);
    // Without data this is a default iterator that must not be compared or read, so each use below
    // comes after a test of `data`.
    const auto name = data ? data->find("name") : Value::const_iterator();
    if (code != kDictionaryCheckUnknownGateway) {
        for (const auto& row : kGateways) {
            if (!data || name == data->end() || *name != row.name) continue;
            const char* key = code == row.firstCode ? row.firstKey : row.secondKey;
            return std::string("the ") + row.name +
                   " configuration from the maker's server has no value for its key \"" + key +
                   "\"; the merchant's gateway keys are set on the maker's server";
        }
    }
    const std::string check =
        "; check the merchant token (the server answers a token it does not know with no configuration) "
        "and the maker's server address (MakerServerSettings::baseUrl)";
    // The cases go from the emptiest reply to the fullest: no object, no data, no name, and at
    // last a name no row knows. Their order matters, since each relies on what the earlier ones
    // have ruled out.
    if (!configuration || !configuration->is_object()) {
        return "the maker's server sent no gateway configuration (its reply is no JSON object)" + check;
    }
    if (!data) {
        const auto message = configuration->find("message");
        if (message != configuration->end())
            return "the maker's server sent no gateway configuration; it answered " +
                   quotedServerText(*message) + check;
        return "the maker's server sent a reply without a gateway configuration (no \"data\" object)" + check;
    }
    if (name == data->end()) return "the gateway configuration names no gateway" + check;
    return "the gateway configuration names the gateway " + quotedServerText(*name) +
           ", for which this SDK has no driver (it has \"vuredudu\", \"draviton\" and \"pavora\"); "
           "the merchant's gateway is set on the maker's server";
}

// A token pasted with a line end or blanks around it: they belong to no token, and the server, the
// journal of sales and the records must all know the one token.
std::string trimmedToken(std::string token) {
    constexpr const char* kBlanks = " \t\r\n\v\f";
    const auto first = token.find_first_not_of(kBlanks);
    if (first == std::string::npos) return {};
    const auto last = token.find_last_not_of(kBlanks);
    if (first > 0 || last + 1 < token.size()) {
        consoleAlert(vplatform::LogLevel::Warning,
                     "start-up: the merchant token had blanks around it; they were dropped");
    }
    // For " abc\n" `first` is 1 and `last` is 3, so three characters from position 1 remain:
    // "abc". A token of nothing but blanks has already been returned as empty.
    return token.substr(first, last - first + 1);
}

// Hands out a copy of the pointer and lets go of the mutex. The driver is then called without the
// lock, and stays alive through the call even if a new start-up replaces it meanwhile.
std::shared_ptr<CallOneProtocol> currentDriver() {
    std::lock_guard lock(processWide().mutex);
    return processWide().callone;
}

using ResultReport = void (MainQueueDelegate::*)(const Value&) const;

// One of the app's calls on the driver. Without a driver the call is refused with noDriverError. A
// refusal reaches the app through its error out-parameter; an app that gave none would wait for ever,
// so the refusal then comes as the completion it waits for (`report`), or as a warning line when
// the call has none.
template <typename Call>
void forwardToDriver(std::string_view operation, const std::shared_ptr<VendamoDelegate>& app,
                     std::optional<Error>* error, ResultReport report, Call&& call) {
    const AppCallScope scope;
    std::optional<Error> local;
    // The driver writes its refusal either to the app's own variable or to `local`; only in the
    // second case is there something left to pass on below.
    std::optional<Error>* out = error ? error : &local;
    if (const auto driver = currentDriver()) {
        call(*driver, out);
    } else {
        vplatform::setError(out, noDriverError(operation));
    }
    // An app that gave an out-parameter already has its answer. Code 0 stands for no error, so a
    // driver may set it without causing a refusal.
    if (error || !local || local->code == 0) return;
    if (report && app) {
        (MainQueueDelegate(app).*report)(refusalResult(*local));
    } else {
        consoleAlert(vplatform::LogLevel::Warning, local->description());
    }
}

// A call that has no out-parameter and no completion: without a driver it is told in a warning line.
template <typename Call>
void forwardWithoutAnswer(std::string_view operation, Call&& call) {
    const AppCallScope scope;
    if (const auto driver = currentDriver()) {
        call(*driver);
    } else {
        consoleAlert(vplatform::LogLevel::Warning, noDriverError(operation).localizedDescription);
    }
}

}  // namespace

std::shared_ptr<Vendamo> Vendamo::initwithDelegate(std::string token,
                                                   std::shared_ptr<VendamoDelegate> delegate) {
    // The log switches, and with them the libraries' default threshold, are set before anything logs.
    Global::sharedGlobal();
    auto facade = std::make_shared<Vendamo>();
    facade->calldelegates_ = std::move(delegate);
    facade->ktsToken_ = trimmedToken(std::move(token));
    facade->serverUrl_.reset();
    // The facade itself is the request's delegate, so the reply comes in at
    // HttpOpteraionCompleteWithError. Its token and delegate are set beforehand because the
    // request and the handling of its reply use them.
    facade->httpscontroller_ =
        HTTPSControl::initwithToServerAtAuthorizeAndDelegate("", "", facade->ktsToken_, facade);
    if (facade->httpscontroller_) {
        facade->httpscontroller_->GETREquest();
    } else {
        // Nothing can be asked without a token; the app hears so as it would hear any start-up.
        consoleAlert(vplatform::LogLevel::Error, "start-up: no merchant token");
        // Posted to the main queue instead of being called here, so the completion does not run
        // inside the app's own start call. The lambda keeps its own copy of the delegate pointer.
        vplatform::MainQueue::shared()->post([app = facade->calldelegates_] {
            MainQueueDelegate(app).initialisCompletedWithError(false, noTokenError());
        });
    }
    return facade;
}

void Vendamo::HttpOpteraionCompleteWithError(const std::optional<std::string>& body,
                                             const std::optional<Error>& error) {
    // The request is over; holding it would keep this facade alive through its delegate.
    httpscontroller_.reset();
    if (error && error->code != 0) {
        consoleAlert(vplatform::LogLevel::Error, error->description());
        MainQueueDelegate(calldelegates_).initialisCompletedWithError(false, error);
        return;
    }
    std::optional<Value> configuration;
    // Without a body the configuration stays empty. Start-up still goes on, and checkDictionary
    // turns the gap into the unknown-gateway code, which the app receives with a description.
    if (body) configuration = Global::dictionaryWithJsonString(body);
    const bool testMode = isTestMode(configuration);
    if (configuration) {
        // Masking works on a copy, because the original goes on to the driver with its real keys.
        Value shown = *configuration;
        Global::maskSecrets(shown);
        consolePrint("received " + shown.dump());
        if (auto it = configuration->find("data"); configuration->is_object() && it != configuration->end()) {
            booleansAsTexts(*it);
        }
    } else {
        consolePrint("received (null)");
    }
    // Set before the driver is created, so the switch has its value when the driver starts. Each
    // reply without an error sets it anew, over any earlier setProduction.
    Global::sharedGlobal().setInProduction(!testMode);
    initwithAndDelegate(configuration, calldelegates_);
}

std::shared_ptr<Vendamo> Vendamo::initwithAndDelegate(const std::optional<Value>& configuration,
                                                      std::shared_ptr<VendamoDelegate> delegate) {
    if (!checkpem()) {
        consoleAlert(vplatform::LogLevel::Error, "start-up: the bundle holds no public.pem");
        MainQueueDelegate(delegate).initialisCompletedWithError(false, noPublicKeyError());
    } else if (!CRSA::shareInstance().importRSAKeyWithType(KeyTypePublic)) {
        // Without it no record reaches the maker's server: the app hears so now, not never.
        consoleAlert(vplatform::LogLevel::Error,
                     "start-up: the bundle's public.pem holds no readable public key");
        MainQueueDelegate(delegate).initialisCompletedWithError(false, unreadablePublicKeyError());
    }
    auto self = shared_from_this();
    {
        // The block ends the lock before the driver is started or the configuration's outcome is
        // reported. Code reached from there may ask for the current driver, and a std::mutex must
        // not be locked twice by one thread.
        std::lock_guard lock(processWide().mutex);
        processWide().s = self;
    }
    // Must run before driverClassFor: a check that passes also sets mode_, which picks the driver
    // class.
    const long code = checkDictionary(configuration);
    if (code != 0) {
        const Error failed("Dictionary Check Error", code, dictionaryCheckDescription(code, configuration));
        consoleAlert(vplatform::LogLevel::Error,
                     "start-up: the gateway configuration failed its check with " + std::to_string(code) +
                         ": " + failed.localizedDescription);
        MainQueueDelegate(calldelegates_).initialisCompletedWithError(false, failed);
    } else if (const char* driverClass = driverClassFor(mode_)) {
        // The driver's start reads the files it keeps: one set aside there is told to the driver's app.
        SetAsideFiles::shared().tellTo(MainQueueDelegate(calldelegates_));
        if (auto driver = DriverFactory::create(driverClass)) {
            {
                // Published before its start, so a call that arrives during the start already
                // finds this driver.
                std::lock_guard lock(processWide().mutex);
                processWide().callone = driver;
            }
            driver->initwithWithTokenToServerAndDelegate(*dataOf(configuration), ktsToken_, serverUrl_,
                                                         calldelegates_);
            // Records an earlier run kept for this merchant go now.
            RecordOutbox::shared().resume(ktsToken_);
        } else {
            consoleAlert(vplatform::LogLevel::Error, std::string("no driver available for ") + driverClass);
        }
    }
    // Marks that start-up ran to its end, not that it succeeded: it is set after a failed check as
    // well.
    inited_ = true;
    return self;
}

bool Vendamo::checkpem() const {
    const auto path = vplatform::Paths::pathForResourceOfType("public", "pem");
    return path && !path->empty();
}

// Besides checking, this chooses the gateway, and mode_ changes only when 0 is returned. The first
// key is tested first: a draviton configuration with both login and passkey null gives -5, one
// with only passkey null gives -6.
long Vendamo::checkDictionary(const std::optional<Value>& configuration) {
    const Value* data = dataOf(configuration);
    if (!data) return kDictionaryCheckUnknownGateway;
    const auto name = data->find("name");
    if (name == data->end() || !name->is_string()) return kDictionaryCheckUnknownGateway;
    for (const auto& row : kGateways) {
        if (name->get_ref<const std::string&>() != row.name) continue;
        if (isNullAt(*data, row.firstKey)) return row.firstCode;
        if (isNullAt(*data, row.secondKey)) return row.secondCode;
        mode_ = row.mode;
        return 0;
    }
    return kDictionaryCheckUnknownGateway;
}

std::vector<std::string> Vendamo::getDevice() {
    const AppCallScope scope;
    const auto driver = currentDriver();
    return driver ? driver->getPinPads() : std::vector<std::string>{};
}

void Vendamo::selectPinPadConfigurationError(const std::string& name, std::optional<Error>* error) {
    setCurrentModule(name);
    // No completion belongs to this call, so nullptr goes in as the report, and a refusal without
    // an out-parameter ends as a warning line.
    forwardToDriver("selectPinPad:configurationError:", calldelegates_, error, nullptr,
                    [&](CallOneProtocol& driver, std::optional<Error>* out) {
                        driver.selectPinPadConfigurationError(name, out);
                    });
}

// Does not go through forwardToDriver, because that reports a refusal as a Value result while
// deviceconnectionComplete takes an error. The module name is set first, whether or not there is a
// driver.
void Vendamo::connectDeviceConfigerror(const std::string& name, std::optional<Error>* error) {
    setCurrentModule(name);
    const AppCallScope scope;
    std::optional<Error> local;
    std::optional<Error>* out = error ? error : &local;
    if (const auto driver = currentDriver()) {
        driver->selectPinPadConfigurationError(name, out);
        driver->connectPinPad(out);
    } else {
        vplatform::setError(out, noDriverError("connectDevice:configerror:"));
    }
    // The app waits for the connection's report: without an out-parameter, a refusal is that report.
    if (!error && local && local->code != 0)
        MainQueueDelegate(calldelegates_).deviceconnectionComplete(local);
}

// The pattern for the five payment calls: the operation's name goes into the no-driver error, and
// the member pointer names the completion that carries a refusal when `error` is null. That
// completion has to fit the call, or the app would wait for one that does not come.
void Vendamo::processSaleWithError(const Value& request, std::optional<Error>* error) {
    forwardToDriver("processSale:withError:", calldelegates_, error,
                    &MainQueueDelegate::transactionSaleCompleted,
                    [&](CallOneProtocol& driver, std::optional<Error>* out) {
                        driver.processSaleWithError(request, out);
                    });
}

void Vendamo::processReturnWithError(const Value& request, std::optional<Error>* error) {
    forwardToDriver("processReturn:withError:", calldelegates_, error,
                    &MainQueueDelegate::transactionReturnCompleted,
                    [&](CallOneProtocol& driver, std::optional<Error>* out) {
                        driver.processReturnWithError(request, out);
                    });
}

void Vendamo::processVoidWithError(const Value& request, std::optional<Error>* error) {
    forwardToDriver("processVoid:withError:", calldelegates_, error,
                    &MainQueueDelegate::transactionVoidCompleted,
                    [&](CallOneProtocol& driver, std::optional<Error>* out) {
                        driver.processVoidWithError(request, out);
                    });
}

void Vendamo::processAuthorizationWithError(const Value& request, std::optional<Error>* error) {
    forwardToDriver("processAuthorization:withError:", calldelegates_, error,
                    &MainQueueDelegate::transAuthorizationCompleted,
                    [&](CallOneProtocol& driver, std::optional<Error>* out) {
                        driver.processAuthorizationWithError(request, out);
                    });
}

void Vendamo::processCaptureWithError(const Value& request, std::optional<Error>* error) {
    forwardToDriver("processCapture:withError:", calldelegates_, error,
                    &MainQueueDelegate::transactionCaptureCompleted,
                    [&](CallOneProtocol& driver, std::optional<Error>* out) {
                        driver.processCaptureWithError(request, out);
                    });
}

// There is no out-parameter and no completion here, so without a driver the app's answer is
// dropped and only a warning line tells of it.
void Vendamo::phoneReferralWithAuthcode(bool accepted, const std::string& authCode) {
    forwardWithoutAnswer("phoneReferral:withAuthcode:", [&](CallOneProtocol& driver) {
        driver.phoneReferralWithAuthcode(accepted, authCode);
    });
}

void Vendamo::signatureCapturedWithImag(bool accepted, const vplatform::Bytes& image) {
    forwardWithoutAnswer("signatureCaptured:withImag:",
                         [&](CallOneProtocol& driver) { driver.signatureCapturedWithImag(accepted, image); });
}

void Vendamo::applicationSelected(long index) {
    forwardWithoutAnswer("applicationSelected:",
                         [&](CallOneProtocol& driver) { driver.applicationSelected(index); });
}

void Vendamo::terminateTransaction() {
    forwardWithoutAnswer("terminateTransaction",
                         [](CallOneProtocol& driver) { driver.terminateTransaction(); });
}

void Vendamo::setLogMode(bool on) { Global::sharedGlobal().setLogMode(on); }
void Vendamo::setfilemode(bool on) { Global::sharedGlobal().setFilelog(on); }
void Vendamo::setProduction(bool on) { Global::sharedGlobal().setInProduction(on); }
bool Vendamo::getProduction() const { return Global::sharedGlobal().inProduction(); }

void Vendamo::APPLog(const char* format, ...) {
    if (!format) return;
    va_list args;
    va_start(args, format);
    // The arguments have to match the format as with printf. They are turned into text before
    // va_end, after which `args` may no longer be read.
    const std::string text = Global::formatv(format, args);
    va_end(args);
    Global::sharedGlobal().APPLog(text);
}

void Vendamo::ClearLog() { LogfileController::deleteAll(); }

std::string Vendamo::KTSversion() {
    char text[32];
    // Gives "v1.1-BUILD3", eleven characters and the closing null, within the 32 bytes; snprintf
    // would cut a longer text short.
    std::snprintf(text, sizeof text, "v1.1-BUILD%s", "3");
    consolePrint(text);
    return text;
}

// Null until a facade has reached initwithAndDelegate; afterwards the last one to do so, even if
// its configuration failed the check.
std::shared_ptr<Vendamo> Vendamo::shared() {
    std::lock_guard lock(processWide().mutex);
    return processWide().s;
}

std::shared_ptr<CallOneProtocol> Vendamo::callone() { return currentDriver(); }

// Drops only the process-wide references; a facade or driver held elsewhere lives on. Later calls
// are handled as if no driver had been started.
void Vendamo::resetForTesting() {
    std::lock_guard lock(processWide().mutex);
    processWide().s.reset();
    processWide().callone.reset();
}

}  // namespace vendamo
