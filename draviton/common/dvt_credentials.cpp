/*
 * Keeps a merchant's keys, loads the merchant data for them and tells which reader models a card
 * input method may use. A new object starts with a "no credentials" error; setup stores the keys
 * and starts a load through the network interface, whose reply sets or clears that error and fills
 * the reader lists. Reader queries by input method check the error and the age of the last load
 * first. A process-wide record holds the base URL, the default interface and a weak reference to
 * the current credentials; its mutex covers that record, not the fields of an object.
 */
#include "draviton/common/dvt_credentials.h"

#include <algorithm>
#include <ctime>
#include <functional>
#include <mutex>

#include "draviton/common/dvt_archive.h"
#include "draviton/common/dvt_error.h"
#include "draviton/common/dvt_logger.h"
#include "draviton/common/dvt_reader_enums.h"

namespace draviton {

namespace {

using vplatform::Value;

constexpr const char* kDefaultBaseUrlV1Production = "https://127.0.0.1:8443/v1";

struct Defaults {
    std::mutex mutex;
    std::shared_ptr<DVTCredentialsNetworkInterface> networkInterface;
    std::string baseUrlV1Production = kDefaultBaseUrlV1Production;
    std::weak_ptr<DVTCredentials> current;
};

Defaults& defaults() {
    // Never destroyed: library threads may still read it while the process exits.
    static auto* d = new Defaults();
    return *d;
}

void setCurrent(const std::shared_ptr<DVTCredentials>& credentials) {
    auto& d = defaults();
    std::lock_guard lock(d.mutex);
    d.current = credentials;
}

// Reader model numbers of a merchant-data entry; nothing when it is not an array.
std::optional<std::vector<std::int64_t>> modelsAt(const Value& data, const char* key) {
    // The caller has made sure that data is a dictionary. Items that are not integers are dropped:
    // [1, "x", 3] gives 1 and 3. An empty array stays an empty list, distinct from nothing.
    const auto it = data.find(key);
    if (it == data.end() || !it->is_array()) return std::nullopt;
    std::vector<std::int64_t> models;
    for (const auto& item : *it) {
        if (item.is_number_integer()) models.push_back(item.get<std::int64_t>());
    }
    return models;
}

bool contains(const std::vector<std::int64_t>& list, std::int64_t value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

Value modelsValue(const std::optional<std::vector<std::int64_t>>& models) {
    return models ? Value(*models) : Value();
}

std::optional<std::vector<std::int64_t>> decodeModels(const Value& object, const char* key) {
    if (!object.contains(key) || !object[key].is_array()) return std::nullopt;
    std::vector<std::int64_t> models;
    for (const auto& item : object[key]) {
        if (item.is_number_integer()) models.push_back(item.get<std::int64_t>());
    }
    return models;
}

Value optionalString(const std::optional<std::string>& text) { return text ? Value(*text) : Value(); }

// Short date and medium time in the en_US style, local time: "3/9/25, 2:05:07 PM".
std::string shortDateMediumTime(vplatform::SystemTimePoint when) {
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    localtime_r(&t, &tm);
    // Hours 0 and 12 both leave remainder 0 and show as 12; 14 shows as 2.
    const int hour12 = tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12;
    char buffer[64];
    // tm_mon counts from 0 and tm_year from 1900, so March 2025 arrives as 2 and 125 and prints as
    // 3 and 25.
    std::snprintf(buffer, sizeof buffer, "%d/%d/%02d, %d:%02d:%02d %s", tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_year % 100, hour12, tm.tm_min, tm.tm_sec, tm.tm_hour < 12 ? "AM" : "PM");
    return buffer;
}

}  // namespace

std::string kBaseUrlV1Production() {
    auto& d = defaults();
    std::lock_guard lock(d.mutex);
    return d.baseUrlV1Production;
}

void setBaseUrlV1Production(std::string url) {
    auto& d = defaults();
    std::lock_guard lock(d.mutex);
    // An empty URL restores the built-in one. Objects already created keep the URL they copied.
    d.baseUrlV1Production = url.empty() ? kDefaultBaseUrlV1Production : std::move(url);
}

// The object must live in a shared_ptr, because setup and load call shared_from_this(). The
// default interface is read once, here, so a later change of the default does not reach this
// object.
std::shared_ptr<DVTCredentials> DVTCredentials::create(
    std::shared_ptr<DVTCredentialsNetworkInterface> networkInterface) {
    auto credentials = std::make_shared<DVTCredentials>(Private{});
    credentials->baseUrl_ = kBaseUrlV1Production();
    credentials->credError_ = dvtError(kErrorCodeNoCredentials, "No credentials set");
    credentials->networkInterface_ =
        networkInterface ? std::move(networkInterface) : defaultNetworkInterface();
    return credentials;
}

void DVTCredentials::setDefaultNetworkInterface(
    std::shared_ptr<DVTCredentialsNetworkInterface> networkInterface) {
    auto& d = defaults();
    std::lock_guard lock(d.mutex);
    d.networkInterface = std::move(networkInterface);
}

std::shared_ptr<DVTCredentialsNetworkInterface> DVTCredentials::defaultNetworkInterface() {
    auto& d = defaults();
    std::lock_guard lock(d.mutex);
    return d.networkInterface;
}

std::shared_ptr<DVTCredentials> DVTCredentials::currentCredentials() {
    auto& d = defaults();
    std::lock_guard lock(d.mutex);
    return d.current.lock();
}

void DVTCredentials::resetCurrentCredentialsForTesting() {
    auto& d = defaults();
    std::lock_guard lock(d.mutex);
    d.current.reset();
}

vplatform::Error DVTCredentials::credentialsAlreadySetError() {
    return dvtError(kErrorCodeCredentialsAlreadySet, "Credentials already set");
}

void DVTCredentials::setupWithApiKeyAccountTokenCompletion(std::optional<std::string> apiKey,
                                                           std::optional<std::string> accountToken,
                                                           Completion completion) {
    // Neither secret reaches the log: only its length and, for long ones, its last four characters.
    auto& logger = DVTLogger::sharedLogger();
    if (logger.isLogging()) {
        logger.printLog({"-[DVTCredentials setupWithApiKey:accountToken:completion:]", " - API Key: ",
                         redactedSecret(apiKey), " Account Token: ", redactedSecret(accountToken)});
    }
    // A second setup is refused before the keys are touched; the completion then runs inside this
    // call.
    if (isSetup()) {
        if (completion) completion(shared_from_this(), false, credentialsAlreadySetError());
        return;
    }
    apiKey_ = std::move(apiKey);
    accountToken_ = std::move(accountToken);
    auto self = shared_from_this();
    // Done before the reply is known, so the object is current even if the load fails. With a key
    // missing it is not made current, yet the load still runs.
    if (apiKey_ && accountToken_) setCurrent(self);
    loadCredentialsWithCompletion(
        [self, completion = std::move(completion)](bool success, const auto& error) {
            if (completion) completion(self, success, error);
        });
}

// Loads again with the keys already stored; unlike setup it has no check for an earlier setup and
// leaves the current credentials alone.
void DVTCredentials::forceRefreshWithCompletion(Completion completion) {
    dvtLog({"-[DVTCredentials forceRefreshWithCompletion:]",
            " - Using Completion: ", completion ? "YES" : "NO"});
    auto self = shared_from_this();
    loadCredentialsWithCompletion(
        [self, completion = std::move(completion)](bool success, const auto& error) {
            if (completion) completion(self, success, error);
        });
}

void DVTCredentials::loadCredentialsWithCompletion(LoadCompletion completion) {
    auto self = shared_from_this();
    // Handles the reply with or without an interface. The captured self keeps the object alive
    // until the callback is released.
    auto answer = [self, completion = std::move(completion)](bool success, Value merchantData,
                                                             std::optional<vplatform::Error> error) {
        // Set for failures too; the stored error, not the time, tells whether the load worked.
        self->lastRefresh_ = vplatform::wallClockNow();
        const bool hasData = merchantData.is_object() && !merchantData.empty();
        // A failure or a reply without merchant data is always an error, even when none was given.
        if (!error && (!success || !hasData))
            error = dvtError(kErrorCodeCredentialsInvalid, "Credentials Invalid");
        // A reply without an error stores nothing here and so removes an earlier "no credentials"
        // or "expired" error.
        self->credError_ = error;
        // Without data the lists of an earlier load stay, but the error just stored makes the
        // query by input method return an empty list. With data, an entry missing from the reply
        // clears its field.
        if (hasData) {
            self->emvReaders_ = modelsAt(merchantData, "emv_approved_readers");
            self->quickChipReaders_ = modelsAt(merchantData, "quickchip_approved_readers");
            self->publicKey_ = archive::stringAt(merchantData, "public_key");
            self->merchantAccountName_ = archive::stringAt(merchantData, "name");
            dvtLog({"-[DVTCredentials loadCredentialsWithCompletion:]", " - Success"});
        } else {
            dvtLog({"-[DVTCredentials loadCredentialsWithCompletion:]",
                    " - Error: ", error ? error->localizedDescription : std::string()});
        }
        if (completion) completion(success && hasData, error);
    };
    if (!networkInterface_) {
        // The empty object counts as no data, so this ends as "Credentials Invalid", before the
        // method returns.
        answer(false, Value::object(), std::nullopt);
        return;
    }
    networkInterface_->refreshCredentialsWithCompletion(*this, std::move(answer));
}

// Expiry is noticed here, not by a timer: past kValidity the object takes on an error that stays
// until another load replaces it. An age of exactly kValidity still passes, and an earlier error
// is not overwritten.
std::optional<vplatform::Error> DVTCredentials::checkForValidationError() {
    if (lastRefresh_ && !credError_ && vplatform::wallClockNow() - *lastRefresh_ > kValidity) {
        credError_ = dvtError(kErrorCodeCredentialsExpired, "Credentials expired");
    }
    auto& logger = DVTLogger::sharedLogger();
    if (logger.isLogging()) {
        if (credError_) {
            logger.printLog({"-[DVTCredentials checkForValidationError]", " - ",
                             "Error: " + credError_->localizedDescription});
        } else {
            logger.printLog({"-[DVTCredentials checkForValidationError]", " - ", "Valid"});
        }
    }
    return credError_;
}

// An empty list means that no reader may be used; nothing means that the number is no known input
// method. The credentials are checked first, so while there is an error even an unknown number
// gives an empty list.
std::optional<std::vector<std::int64_t>> DVTCredentials::enabledCardReaderModelsForCardInputMethod(
    std::int64_t inputMethod) {
    if (checkForValidationError()) return std::vector<std::int64_t>{};
    switch (inputMethod) {
        case DVTCardInputMethodUnknown:
        case DVTCardInputMethodKey:
            return std::vector<std::int64_t>{};
        case DVTCardInputMethodSwipe:
            return availableMagStripeReaders();
        case DVTCardInputMethodDip:
        case DVTCardInputMethodSwipeFallback:
            return availableEMVReaders();
        case DVTCardInputMethodTap:
            return availableNFCReaders();
        case DVTCardInputMethodQuickChip:
            return availableQCReaders();
        default:
            return std::nullopt;
    }
}

// A fixed list, independent of the merchant data; the credentials check lies in the caller.
std::vector<std::int64_t> DVTCredentials::availableMagStripeReaders() const {
    return {DVTReaderModelShuttle, DVTReaderModelJ310, DVTReaderModelJ420, DVTReaderModelR850,
            DVTReaderModelR820,    DVTReaderModelR620, DVTReaderModelR650};
}

// Leaves out models on the quick-chip list, so no model appears in both answers: approved 1, 2, 3
// with quick-chip 2 gives 1, 3, in the approved order.
std::vector<std::int64_t> DVTCredentials::availableEMVReaders() const {
    if (!emvReaders_) return {};
    if (!quickChipReaders_ || quickChipReaders_->empty()) return *emvReaders_;
    std::vector<std::int64_t> out;
    for (const std::int64_t model : *emvReaders_) {
        if (!contains(*quickChipReaders_, model)) out.push_back(model);
    }
    return out;
}

// Checks against the whole approved list, so a model that is also on the quick-chip list still
// counts for tap. The loop fixes the order: R850 before R650.
std::vector<std::int64_t> DVTCredentials::availableNFCReaders() const {
    std::vector<std::int64_t> out;
    if (!emvReaders_) return out;
    for (const std::int64_t model : {DVTReaderModelR850, DVTReaderModelR650}) {
        if (contains(*emvReaders_, model)) out.push_back(model);
    }
    return out;
}

std::vector<std::int64_t> DVTCredentials::availableQCReaders() const {
    return quickChipReaders_.value_or(std::vector<std::int64_t>{});
}

void DVTCredentials::privateFunctionOne(const Value& baseUrl) {
    dvtLog({"-[DVTCredentials privateFunctionOne:]"});
    // A filled text becomes the base URL, an empty one changes nothing, and any other type, null
    // included, goes back to the process-wide URL.
    if (baseUrl.is_string()) {
        const auto& text = baseUrl.get_ref<const std::string&>();
        if (!text.empty()) baseUrl_ = text;
        return;
    }
    baseUrl_ = kBaseUrlV1Production();
}

// Built with create(), so the copy uses the default network interface rather than this object's,
// and it is not made current. The initial error and URL from create() are overwritten below.
std::shared_ptr<DVTCredentials> DVTCredentials::copy() const {
    auto out = create();
    out->baseUrl_ = baseUrl_;
    out->apiKey_ = apiKey_;
    out->accountToken_ = accountToken_;
    out->credError_ = credError_;
    out->lastRefresh_ = lastRefresh_;
    out->emvReaders_ = emvReaders_;
    out->quickChipReaders_ = quickChipReaders_;
    out->publicKey_ = publicKey_;
    out->merchantAccountName_ = merchantAccountName_;
    return out;
}

// Identity is the base URL and the two keys; loaded data, error and refresh time do not count.
// hash() uses the same three and must change along with this.
bool DVTCredentials::isEqualToCredentials(const DVTCredentials* other) const {
    if (!other) return false;
    return baseUrl_ == other->baseUrl_ && apiKey_ == other->apiKey_ && accountToken_ == other->accountToken_;
}

std::size_t DVTCredentials::hash() const {
    const std::hash<std::string> h;
    // Setting the keys can change the result, so an object stored in a hash container should be
    // set up first.
    return h(baseUrl_) ^ (apiKey_ ? h(*apiKey_) : 0) ^ (accountToken_ ? h(*accountToken_) : 0);
}

// The API key is left out altogether; the token appears redacted.
std::string DVTCredentials::description() const {
    return "DVTCredentials [Account Name: " + merchantAccountName_.value_or("None") +
           ", Account Token: " + (accountToken_ ? redactedSecret(accountToken_) : std::string("None")) +
           ", Error: " + (credError_ ? credError_->localizedDescription : std::string("None")) +
           ", Last Refresh: " + (lastRefresh_ ? shortDateMediumTime(*lastRefresh_) : std::string("None")) +
           "]";
}

// Both keys go in as full text, unlike in description(), so the result has no place in a log.
Value DVTCredentials::encode() const {
    Value object = Value::object();
    object["baseUrl"] = baseUrl_;
    object["apiKey"] = optionalString(apiKey_);
    object["accountToken"] = optionalString(accountToken_);
    object["credError"] = credError_ ? archive::encodeError(*credError_) : Value();
    object["lastRefresh"] = lastRefresh_ ? archive::encodeDate(*lastRefresh_) : Value();
    object["emvReaders"] = modelsValue(emvReaders_);
    object["quickChipReaders"] = modelsValue(quickChipReaders_);
    object["publicKey"] = optionalString(publicKey_);
    object["merchantAccountName"] = optionalString(merchantAccountName_);
    return object;
}

std::shared_ptr<DVTCredentials> DVTCredentials::decode(const Value& object) {
    if (!object.is_object()) return nullptr;
    auto out = create();
    if (auto url = archive::stringAt(object, "baseUrl")) out->baseUrl_ = *url;
    out->apiKey_ = archive::stringAt(object, "apiKey");
    out->accountToken_ = archive::stringAt(object, "accountToken");
    // Replaces the initial error from create() with the stored one, or with none when the entry is
    // absent.
    out->credError_ = object.contains("credError") ? archive::decodeError(object["credError"]) : std::nullopt;
    out->lastRefresh_ =
        object.contains("lastRefresh") ? archive::decodeDate(object["lastRefresh"]) : std::nullopt;
    out->emvReaders_ = decodeModels(object, "emvReaders");
    out->quickChipReaders_ = decodeModels(object, "quickChipReaders");
    out->publicKey_ = archive::stringAt(object, "publicKey");
    out->merchantAccountName_ = archive::stringAt(object, "merchantAccountName");
    return out;
}

std::optional<std::string> DVTInfo::versionString() { return "1.0.0"; }
std::optional<std::string> DVTInfo::buldString() { return "1"; }

}  // namespace draviton
