/*
 * Joins a page's scripts to the payment facade in both directions. exposeAs registers the
 * functions a script may call, and initframework makes the facade, without which payment requests
 * are dropped. A sale, authorisation, capture or return goes through runRequest, which parses the
 * JSON and starts the facade operation; its outcome comes back as a delegate call through the
 * forwarder, or straight from runRequest when the facade refuses. Both routes end in callPage,
 * which calls a function of the page. The mutex guards the facade and forwarder pointers and is
 * not held while a facade operation or a page function is called.
 */
#include "facade/vendamo_ios_bridge.h"

#include <utility>

#include "facade/global.h"
#include "facade/vendamo_errors.h"

namespace vendamo {

using vplatform::Error;
using vplatform::Value;

namespace {

// The facade's delegate on the bridge's behalf: it holds the bridge weakly, so that the facade the
// bridge owns does not own the bridge in turn; calls after the bridge is gone are dropped.
class BridgeForwarder final : public VendamoDelegate {
  public:
    explicit BridgeForwarder(std::weak_ptr<VendamoiOSBridge> bridge) : bridge_(std::move(bridge)) {}

    // lock() yields a strong reference that lives until the call returns, so the bridge cannot be
    // destroyed halfway through it. The methods below work in the same way.
    void initialisCompletedWithError(bool success, const std::optional<Error>& error) override {
        if (auto b = bridge_.lock()) b->initialisCompletedWithError(success, error);
    }
    void deviceconnectionComplete(const std::optional<Error>& error) override {
        if (auto b = bridge_.lock()) b->deviceconnectionComplete(error);
    }
    void transactionSaleCompleted(const Value& result) override {
        if (auto b = bridge_.lock()) b->transactionSaleCompleted(result);
    }
    void transAuthorizationCompleted(const Value& result) override {
        if (auto b = bridge_.lock()) b->transAuthorizationCompleted(result);
    }
    void transactionReturnCompleted(const Value& result) override {
        if (auto b = bridge_.lock()) b->transactionReturnCompleted(result);
    }
    void transactionCaptureCompleted(const Value& result) override {
        if (auto b = bridge_.lock()) b->transactionCaptureCompleted(result);
    }
    void transactionVoidCompleted(const Value& result) override {
        if (auto b = bridge_.lock()) b->transactionVoidCompleted(result);
    }
    void voiceReferralWithphone(bool referral, const std::string& phone) override {
        if (auto b = bridge_.lock()) b->voiceReferralWithphone(referral, phone);
    }
    void transactionMessageUpdate(const std::string& message) override {
        if (auto b = bridge_.lock()) b->transactionMessageUpdate(message);
    }
    // Once the bridge is gone the answer is false, so an optional operation is not offered to an
    // object that can no longer carry it out.
    bool respondsTo(std::string_view selector) const override {
        const auto b = bridge_.lock();
        return b && b->respondsTo(selector);
    }

  private:
    std::weak_ptr<VendamoiOSBridge> bridge_;
};

// A script argument as the text the operation reads; a value that is not a string is taken by its
// JSON form, as a page that passes an object by mistake would expect.
std::string bridgeArgumentText(const std::vector<Value>& arguments) {
    // An absent or null argument still runs the operation, with the text "undefined". That text is
    // not JSON, so a request made of it carries no fields.
    if (arguments.empty() || arguments[0].is_null()) return "undefined";
    if (arguments[0].is_string()) return arguments[0].get<std::string>();
    // An object {"a":1} arrives as the text {"a":1} and the number 12 as "12", so a page may pass
    // either an object or its JSON text.
    return arguments[0].dump();
}

// Code 1008 gives {"ERROR":"1008"}. The code is written as text, and its digits and sign need no
// JSON escaping.
std::string bridgeErrorCodeText(const Error& error) {
    return "{\"ERROR\":\"" + std::to_string(error.code) + "\"}";
}

}  // namespace

// A null context is accepted here: exposeAs then returns an error and callPage does nothing.
VendamoiOSBridge::VendamoiOSBridge(std::shared_ptr<vplatform::JsEngine> context)
    : mContenxt_(std::move(context)) {}

// exposeAs and initframework use weak_from_this, which is empty unless a shared_ptr owns the
// object. Making the bridge here ensures that owner exists before either can run.
std::shared_ptr<VendamoiOSBridge> VendamoiOSBridge::initwith(std::shared_ptr<vplatform::JsEngine> context) {
    return std::make_shared<VendamoiOSBridge>(std::move(context));
}

// Registers the two tables in order and stops at the first function the engine refuses, returning
// that error. Functions registered before the refusal are not taken back.
std::optional<Error> VendamoiOSBridge::exposeAs(std::string_view objectName) {
    if (!mContenxt_)
        return Error("No JavaScript context", kErrorNoJavaScriptContext,
                     "the bridge was made without a JavaScript context to expose itself in; make it with "
                     "the page's context");
    using TextOperation = void (VendamoiOSBridge::*)(const std::string&);
    using PlainOperation = void (VendamoiOSBridge::*)();
    // The member pointers name virtual methods, so a call through a row still reaches an override.
    struct TextRow {
        const char* name;
        TextOperation operation;
    };
    struct PlainRow {
        const char* name;
        PlainOperation operation;
    };
    static constexpr TextRow kTextOperations[] = {
        {"initframework", &VendamoiOSBridge::initframework},
        {"processsale", &VendamoiOSBridge::processsale},
        {"processauthorize", &VendamoiOSBridge::processauthorize},
        {"processcapture", &VendamoiOSBridge::processcapture},
        {"processreturn", &VendamoiOSBridge::processreturn},
        {"processvoid", &VendamoiOSBridge::processvoid},
        {"phonereferral", &VendamoiOSBridge::phonereferral},
        {"confirmcardinforesult", &VendamoiOSBridge::confirmcardinforesult},
        {"selectpinpad", &VendamoiOSBridge::selectpinpad},
    };
    static constexpr PlainRow kPlainOperations[] = {
        {"getpinpads", &VendamoiOSBridge::getpinpads},
        {"connectpinpad", &VendamoiOSBridge::connectpinpad},
        {"tmsupdate", &VendamoiOSBridge::tmsupdate},
    };
    // The engine keeps the functions and the bridge keeps the engine: the functions hold it weakly.
    const std::weak_ptr<VendamoiOSBridge> weak = weak_from_this();
    for (const auto& row : kTextOperations) {
        auto error = mContenxt_->registerFunction(
            objectName, row.name, [weak, operation = row.operation](const std::vector<Value>& arguments) {
                // The strong reference keeps the bridge alive until the operation returns. After
                // the bridge is gone the script's call does nothing and still gets the empty
                // value.
                if (auto self = weak.lock()) ((*self).*operation)(bridgeArgumentText(arguments));
                return Value();
            });
        if (error) return error;
    }
    // These operations take no text, so whatever arguments the script passes are ignored.
    for (const auto& row : kPlainOperations) {
        auto error = mContenxt_->registerFunction(
            objectName, row.name, [weak, operation = row.operation](const std::vector<Value>&) {
                if (auto self = weak.lock()) ((*self).*operation)();
                return Value();
            });
        if (error) return error;
    }
    return std::nullopt;
}

// Hands out its own reference, so a facade in use survives when initframework replaces it on
// another thread. The lock ends here, before the caller uses the facade.
std::shared_ptr<Vendamo> VendamoiOSBridge::ktsTrans() const {
    std::lock_guard lock(mutex_);
    return ktsTrans_;
}

// ---- Exported operations ------------------------------------------------------------------------

void VendamoiOSBridge::initframework(const std::string& token) {
    // The merchant token is a credential: the line says that start-up began, never with what.
    consolePrint("EMVIOSBridge init");
    std::shared_ptr<VendamoDelegate> forwarder;
    {
        std::lock_guard lock(mutex_);
        // Made once and used again by later initframework calls. The bridge has to own it, because
        // the driver takes its delegate as a weak pointer and would otherwise lose it.
        if (!forwarder_) forwarder_ = std::make_shared<BridgeForwarder>(weak_from_this());
        forwarder = forwarder_;
    }
    // Made without the lock, so that a bridge method reached during creation can still take the
    // mutex, which is not recursive.
    auto facade = Vendamo::initwithDelegate(token, forwarder);
    std::lock_guard lock(mutex_);
    ktsTrans_ = std::move(facade);
}

void VendamoiOSBridge::runRequest(const std::string& json, FacadeOperation operation,
                                  const char* resultFunction) {
    const auto facade = ktsTrans();
    if (!facade) return;
    // Text that cannot be read gives a null request. It is handed on all the same, so the facade's
    // own checks decide what the refusal says.
    const auto request = Global::dictionaryWithJsonString(json);
    // Filled by the facade when it refuses at once. An error with code 0 is not counted as a
    // refusal and is not sent to the page.
    std::optional<Error> error;
    ((*facade).*operation)(request.value_or(Value()), &error);
    // The page waits for the result function: a refusal would leave it waiting for ever, so it comes
    // there, as a device error.
    if (error && error->code != 0) callPage(resultFunction, {bridgeErrorCodeText(*error)});
}

void VendamoiOSBridge::processsale(const std::string& json) {
    // The name has to be the one transactionSaleCompleted calls, since the page waits in one place
    // for both the outcome and a refusal. The other three request operations are paired with their
    // delegate calls in the same way.
    runRequest(json, &Vendamo::processSaleWithError, "OntransactionSaleCompleted");
}

void VendamoiOSBridge::processauthorize(const std::string& json) {
    runRequest(json, &Vendamo::processAuthorizationWithError, "OntransAuthorizationCompleted");
}

void VendamoiOSBridge::processcapture(const std::string& json) {
    runRequest(json, &Vendamo::processCaptureWithError, "OntransactionCaptureCompleted");
}

void VendamoiOSBridge::processreturn(const std::string& json) {
    runRequest(json, &Vendamo::processReturnWithError, "OntransactionReturnCompleted");
}

// Answers the question the page got through OnvoiceRefferal. {"result":"true","authcode":"123"}
// passes (true, "123"), whereas {"result":true} passes (false, ""), because a JSON boolean is not
// the text.
void VendamoiOSBridge::phonereferral(const std::string& json) {
    const auto facade = ktsTrans();
    if (!facade) return;
    const auto answer = Global::dictionaryWithJsonString(json);
    // Text that does not parse, or is not an object, leaves these defaults, so the referral is
    // declined instead of staying unanswered.
    bool accepted = false;
    std::string authCode;
    if (answer && answer->is_object()) {
        // Only the text "true" accepts; a code that is not text is no code.
        const auto result = answer->find("result");
        accepted = result != answer->end() && result->is_string() && result->get<std::string>() == "true";
        const auto code = answer->find("authcode");
        if (code != answer->end() && code->is_string()) authCode = code->get<std::string>();
    }
    facade->phoneReferralWithAuthcode(accepted, authCode);
}

// Answers before it returns, on the script's own thread. Without a facade the page gets an empty
// list, {"list":[]}.
void VendamoiOSBridge::getpinpads() {
    const auto facade = ktsTrans();
    callPage("OngetPinpadCompleted",
             {pinPadListText(facade ? facade->getDevice() : std::vector<std::string>{})});
}

void VendamoiOSBridge::connectpinpad() {
    const auto facade = ktsTrans();
    if (!facade) return;
    std::optional<Error> error;
    // The error covers only a refusal at once; the result of a connection that started comes
    // through deviceconnectionComplete.
    facade->connectDeviceConfigerror(kDeviceName, &error);
    consolePrint(error ? error->description() : "(null)");
    // The page waits for the connection's report; a refused connection sends none of its own.
    if (error && error->code != 0) callPage("OnpinPadConnectionCompleted", {deviceResultText(error)});
}

// ---- Delegate calls -----------------------------------------------------------------------------

void VendamoiOSBridge::initialisCompletedWithError(bool success, const std::optional<Error>& error) {
    consolePrint("initialisCompleted");
    callPage("OninitCompleted", {startupResultText(success, error)});
}

void VendamoiOSBridge::deviceconnectionComplete(const std::optional<Error>& error) {
    callPage("OnpinPadConnectionCompleted", {deviceResultText(error)});
}

void VendamoiOSBridge::transactionSaleCompleted(const Value& result) {
    callPage("OntransactionSaleCompleted", {resultText(result)});
}

void VendamoiOSBridge::transAuthorizationCompleted(const Value& result) {
    callPage("OntransAuthorizationCompleted", {resultText(result)});
}

void VendamoiOSBridge::transactionReturnCompleted(const Value& result) {
    callPage("OntransactionReturnCompleted", {resultText(result)});
}

void VendamoiOSBridge::transactionCaptureCompleted(const Value& result) {
    callPage("OntransactionCaptureCompleted", {resultText(result)});
}

void VendamoiOSBridge::voiceReferralWithphone(bool referral, const std::string& phone) {
    // The flag goes as text, like the other page arguments. A page has to define the function
    // under exactly this spelling, or callPage skips it.
    callPage("OnvoiceRefferal", {referral ? "true" : "false", phone});
}

void VendamoiOSBridge::transactionMessageUpdate(const std::string& message) {
    consolePrint("transactionMessageUpdate");
    callPage("OntransactionMessageUpdate", {message});
}

void VendamoiOSBridge::callPage(const char* name, const std::vector<std::string>& arguments) {
    if (!mContenxt_ || !mContenxt_->hasFunction(name)) return;
    const auto outcome = mContenxt_->callFunction(name, arguments);
    if (outcome.ok()) return;
    // The script's message may quote what it was given, and that may be a card result.
    std::string line = std::string(name) + " failed in the page";
    const auto where = outcome.error->userInfo.find(vplatform::kJsErrorLineKey);
    if (where != outcome.error->userInfo.end()) line += " at line " + where->dump();
    consolePrint(line);
}

// ---- Texts --------------------------------------------------------------------------------------

std::string VendamoiOSBridge::startupResultText(bool ready, const std::optional<Error>& error) {
    // A failed start with code -9000 gives {"ready":"false","error":"-9000"}; without an error the
    // code is written as "0".
    return std::string("{\"ready\":\"") + (ready ? "true" : "false") + "\",\"error\":\"" +
           std::to_string(error ? error->code : 0) + "\"}";
}

std::string VendamoiOSBridge::deviceResultText(const std::optional<Error>& error) {
    if (!error || error->code == 0) return "";
    return bridgeErrorCodeText(*error);
}

std::string VendamoiOSBridge::pinPadListText(const std::vector<std::string>& names) {
    std::string text = "{\"list\":[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) text += ",";
        // dump adds the quotes and escapes, so a name with a quote in it cannot break the list.
        // The replace handler substitutes bytes that are not valid UTF-8, where the default
        // handler would throw.
        text += Value(names[i]).dump(-1, ' ', false, Value::error_handler_t::replace);
    }
    return text + "]}";
}

std::string VendamoiOSBridge::resultText(const Value& result) {
    // A result that cannot be written as JSON reaches the page as the empty text, so the page's
    // function is still called.
    return Global::genJSONFrom(result).value_or("");
}

}  // namespace vendamo
