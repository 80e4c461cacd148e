#include "facade/vendamo.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "facade/driver_factory.h"
#include "facade/global.h"
#include "facade/logfile_controller.h"
#include "platform/store/paths.h"

namespace vendamo {

using vplatform::Error;
using vplatform::Value;

namespace {

struct ProcessWide {
    std::mutex mutex;
    std::shared_ptr<Vendamo> s;
    std::shared_ptr<CallOneProtocol> callone;
};

ProcessWide& processWide() {
    static ProcessWide p;
    return p;
}

struct GatewayRow {
    const char* name;
    long mode;
    const char* driverClass;
    const char* firstKey;
    const char* secondKey;
    long firstCode;
    long secondCode;
};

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
    if (value.is_boolean()) {
        value = value.get<bool>() ? "true" : "false";
    } else if (value.is_structured()) {
        for (auto& item : value) booleansAsTexts(item);
    }
}

bool isTestMode(const std::optional<Value>& configuration) {
    const Value* data = dataOf(configuration);
    if (!data) return false;
    const auto it = data->find("sandbox");
    if (it == data->end()) return false;
    return (it->is_boolean() && it->get<bool>()) || (it->is_string() && it->get<std::string>() == "true");
}

std::shared_ptr<CallOneProtocol> currentDriver() {
    std::lock_guard lock(processWide().mutex);
    return processWide().callone;
}

}  // namespace

std::shared_ptr<Vendamo> Vendamo::initwithDelegate(std::string token,
                                                   std::shared_ptr<VendamoDelegate> delegate) {
    auto facade = std::make_shared<Vendamo>();
    facade->calldelegates_ = std::move(delegate);
    facade->ktsToken_ = std::move(token);
    facade->serverUrl_.reset();
    facade->httpscontroller_ =
        HTTPSControl::initwithToServerAtAuthorizeAndDelegate("", "", facade->ktsToken_, facade);
    if (facade->httpscontroller_) facade->httpscontroller_->GETREquest();
    return facade;
}

void Vendamo::HttpOpteraionCompleteWithError(const std::optional<std::string>& body,
                                             const std::optional<Error>& error) {
    // The request is over; holding it would keep this facade alive through its delegate.
    httpscontroller_.reset();
    if (error && error->code != 0) {
        consolePrint(error->description());
        if (calldelegates_) calldelegates_->initialisCompletedWithError(false, error);
        return;
    }
    std::optional<Value> configuration;
    if (body) configuration = Global::dictionaryWithJsonString(body);
    const bool testMode = isTestMode(configuration);
    if (configuration) {
        Value shown = *configuration;
        Global::maskSecrets(shown);
        consolePrint("received " + shown.dump());
        if (auto it = configuration->find("data"); configuration->is_object() && it != configuration->end()) {
            booleansAsTexts(*it);
        }
    } else {
        consolePrint("received (null)");
    }
    Global::sharedGlobal().setInProduction(!testMode);
    initwithAndDelegate(configuration, calldelegates_);
}

std::shared_ptr<Vendamo> Vendamo::initwithAndDelegate(const std::optional<Value>& configuration,
                                                      std::shared_ptr<VendamoDelegate> delegate) {
    if (!checkpem() && delegate) {
        delegate->initialisCompletedWithError(false, Error("NO PUB KEY", -8001));
    }
    auto self = shared_from_this();
    {
        std::lock_guard lock(processWide().mutex);
        processWide().s = self;
    }
    const long code = checkDictionary(configuration);
    if (code != 0) {
        if (calldelegates_)
            calldelegates_->initialisCompletedWithError(false, Error("Dictionary Check Error", code));
    } else if (const char* driverClass = driverClassFor(mode_)) {
        if (auto driver = DriverFactory::create(driverClass)) {
            {
                std::lock_guard lock(processWide().mutex);
                processWide().callone = driver;
            }
            driver->initwithWithTokenToServerAndDelegate(*dataOf(configuration), ktsToken_, serverUrl_,
                                                         calldelegates_);
        } else {
            consolePrint(std::string("no driver available for ") + driverClass);
        }
    }
    inited_ = true;
    return self;
}

bool Vendamo::checkpem() const {
    const auto path = vplatform::Paths::pathForResourceOfType("public", "pem");
    return path && !path->empty();
}

long Vendamo::checkDictionary(const std::optional<Value>& configuration) {
    const Value* data = dataOf(configuration);
    if (!data) return -1;
    const auto name = data->find("name");
    if (name == data->end() || !name->is_string()) return -1;
    for (const auto& row : kGateways) {
        if (name->get_ref<const std::string&>() != row.name) continue;
        if (isNullAt(*data, row.firstKey)) return row.firstCode;
        if (isNullAt(*data, row.secondKey)) return row.secondCode;
        mode_ = row.mode;
        return 0;
    }
    return -1;
}

std::vector<std::string> Vendamo::getDevice() {
    const auto driver = currentDriver();
    return driver ? driver->getPinPads() : std::vector<std::string>{};
}

void Vendamo::selectPinPadConfigurationError(const std::string& name, std::optional<Error>* error) {
    setCurrentModule(name);
    if (const auto driver = currentDriver()) driver->selectPinPadConfigurationError(name, error);
}

void Vendamo::connectDeviceConfigerror(const std::string& name, std::optional<Error>* error) {
    setCurrentModule(name);
    if (const auto driver = currentDriver()) {
        driver->selectPinPadConfigurationError(name, error);
        driver->connectPinPad(error);
    }
}

void Vendamo::processSaleWithError(const Value& request, std::optional<Error>* error) {
    if (const auto driver = currentDriver()) driver->processSaleWithError(request, error);
}

void Vendamo::processReturnWithError(const Value& request, std::optional<Error>* error) {
    if (const auto driver = currentDriver()) driver->processReturnWithError(request, error);
}

void Vendamo::processVoidWithError(const Value& request, std::optional<Error>* error) {
    if (const auto driver = currentDriver()) driver->processVoidWithError(request, error);
}

void Vendamo::processAuthorizationWithError(const Value& request, std::optional<Error>* error) {
    if (const auto driver = currentDriver()) driver->processAuthorizationWithError(request, error);
}

void Vendamo::processCaptureWithError(const Value& request, std::optional<Error>* error) {
    if (const auto driver = currentDriver()) driver->processCaptureWithError(request, error);
}

void Vendamo::phoneReferralWithAuthcode(bool accepted, const std::string& authCode) {
    if (const auto driver = currentDriver()) driver->phoneReferralWithAuthcode(accepted, authCode);
}

void Vendamo::signatureCapturedWithImag(bool accepted, const vplatform::Bytes& image) {
    if (const auto driver = currentDriver()) driver->signatureCapturedWithImag(accepted, image);
}

void Vendamo::applicationSelected(long index) {
    if (const auto driver = currentDriver()) driver->applicationSelected(index);
}

void Vendamo::terminateTransaction() {
    if (const auto driver = currentDriver()) driver->terminateTransaction();
}

void Vendamo::setLogMode(bool on) { Global::sharedGlobal().setLogMode(on); }
void Vendamo::setfilemode(bool on) { Global::sharedGlobal().setFilelog(on); }
void Vendamo::setProduction(bool on) { Global::sharedGlobal().setInProduction(on); }
bool Vendamo::getProduction() const { return Global::sharedGlobal().inProduction(); }

void Vendamo::APPLog(const char* format, ...) {
    if (!format) return;
    va_list args;
    va_start(args, format);
    const std::string text = Global::formatv(format, args);
    va_end(args);
    Global::sharedGlobal().APPLog(text);
}

void Vendamo::ClearLog() { LogfileController::deleteAll(); }

std::string Vendamo::KTSversion() {
    char text[32];
    std::snprintf(text, sizeof text, "v1.1-BUILD%s", "3");
    consolePrint(text);
    return text;
}

std::shared_ptr<Vendamo> Vendamo::shared() {
    std::lock_guard lock(processWide().mutex);
    return processWide().s;
}

std::shared_ptr<CallOneProtocol> Vendamo::callone() { return currentDriver(); }

void Vendamo::resetForTesting() {
    std::lock_guard lock(processWide().mutex);
    processWide().s.reset();
    processWide().callone.reset();
}

}  // namespace vendamo
