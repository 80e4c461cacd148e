#include "draviton/core/dvt_network_tools.h"

#include <initializer_list>
#include <mutex>

#include "draviton/common/dvt_api_keys.h"
#include "draviton/common/dvt_credentials.h"
#include "draviton/common/dvt_error.h"
#include "draviton/common/dvt_logger.h"
#include "draviton/core/dvt_factory.h"
#include "platform/core/bounded_json.h"
#include "platform/runtime/main_queue.h"
#include "platform/store/device_info.h"
#include "platform/store/paths.h"

namespace draviton {

using vplatform::Value;

namespace {

struct SettingsState {
    std::mutex mutex;
    DVTServerSettings settings;
    std::shared_ptr<vplatform::HttpClient> client;  // made from `settings`; dropped when they change
};

SettingsState& state() {
    // Never destroyed: library threads may still read it while the process exits.
    static auto* s = new SettingsState();
    return *s;
}

constexpr const char* kParseErrorDomain = "NSCocoaErrorDomain";
constexpr long kParseErrorCode = 3840;

vplatform::Error parseError() {
    return vplatform::Error(kParseErrorDomain, kParseErrorCode,
                            "The data couldn't be read because it isn't in the correct format.");
}

vplatform::HttpRequest makeRequest(std::string_view method, const std::string& url) {
    vplatform::HttpRequest request;
    request.method = std::string(method);
    request.url = url;
    request.timeout = DVTServerSettings::current().requestTimeout;
    return request;
}

// A body dictionary is written pretty-printed, as the server has always received it.
bool setJsonBody(vplatform::HttpRequest& request, const Value& payload) {
    if (!payload.is_object()) return false;
    try {
        request.body = vplatform::bytesOf(payload.dump(2));
        return true;
    } catch (const Value::exception&) {
        return false;
    }
}

// Transport failures and replies without a body both end as (false, null, error).
void answer(vplatform::HttpResult result, bool version2, const DVTNetworkTools::Completion& completion) {
    if (!result.ok() || result.response->body.empty()) {
        if (!version2)
            dvtLog({"+[DVTNetworkTools processRequestWithAction:payload:toUrl:completion:]", " - Data: "});
        if (completion) completion(false, Value(), result.ok() ? std::optional(parseError()) : result.error);
        return;
    }
    const auto& body = result.response->body;
    if (!version2) {
        dvtLog({"+[DVTNetworkTools processRequestWithAction:payload:toUrl:completion:]",
                " - Data: ", "<" + std::to_string(body.size()) + " bytes>"});
    }
    std::optional<vplatform::Error> error;
    Value reply = DVTNetworkTools::parseReply(body, error);
    bool success = !error.has_value();
    if (version2 && reply.is_object()) {
        const auto code = reply.find(kApiV2CodeKey);
        if (code != reply.end() && code->is_number()) {
            const long number =
                code->is_number_float() ? static_cast<long>(code->get<double>()) : code->get<long>();
            const auto message = reply.find(kApiV2MessageKey);
            error = dvtError(
                number, message != reply.end() && message->is_string() ? message->get<std::string>() : "");
            success = false;
        }
    }
    if (completion) completion(success, std::move(reply), std::move(error));
}

void send(vplatform::HttpRequest request, bool version2, DVTNetworkTools::Completion completion) {
    const auto client = DVTNetworkTools::client();
    client->send(std::move(request), vplatform::MainQueue::shared(),
                 [version2, completion = std::move(completion)](vplatform::HttpResult result) {
                     answer(std::move(result), version2, completion);
                 });
}

}  // namespace

DVTServerSettings DVTServerSettings::current() {
    std::lock_guard lock(state().mutex);
    return state().settings;
}

void DVTServerSettings::set(DVTServerSettings settings) {
    std::lock_guard lock(state().mutex);
    state().settings = std::move(settings);
    state().client.reset();
}

void DVTServerSettings::resetForTesting() { set(DVTServerSettings{}); }

std::string kBaseUrlV2Production() { return DVTServerSettings::current().baseUrlV2Production; }
std::string kBaseUrlV2Staging() { return DVTServerSettings::current().baseUrlV2Staging; }

std::string v2BaseUrlForCredentials(const DVTCredentials* credentials) {
    const DVTServerSettings settings = DVTServerSettings::current();
    const bool staging = credentials && !settings.v1StagingEndpoint.empty() &&
                         credentials->baseUrl().find(settings.v1StagingEndpoint) != std::string::npos;
    return staging ? settings.baseUrlV2Staging : settings.baseUrlV2Production;
}

std::shared_ptr<vplatform::HttpClient> DVTNetworkTools::client() {
    SettingsState& s = state();
    std::lock_guard lock(s.mutex);
    if (!s.client) {
        vplatform::HttpClientConfig config;
        config.caPem = s.settings.caPem;
        config.caFile = s.settings.caFile;
        s.client = std::make_shared<vplatform::HttpClient>(std::move(config));
    }
    return s.client;
}

std::string DVTNetworkTools::userAgent() {
    auto& device = vplatform::DeviceInfo::sharedInstance();
    const auto version = vplatform::Paths::objectForInfoDictionaryKey("CFBundleShortVersionString");
    const std::string appVersion =
        version && version->is_string() ? version->get<std::string>() : std::string();
    return "iOS/" + device.systemVersion() + " (Apple/" + device.machine() + ") Draviton/" + appVersion +
           "-0";
}

Value DVTNetworkTools::parseReply(vplatform::ByteView body, std::optional<vplatform::Error>& error) {
    auto parsed = vplatform::parseJson(vplatform::asText(body));
    if (!parsed || !parsed->is_object()) {
        error = parseError();
        return Value();
    }
    return dictionaryFilteringNSNullValues(*parsed);
}

std::string DVTNetworkTools::loggableSummary(const Value& payload) {
    if (!payload.is_object()) return "None";
    std::string keys;
    for (const auto& [key, value] : payload.items()) {
        if (!keys.empty()) keys += ", ";
        keys += key;
    }
    std::size_t size = 0;
    try {
        size = payload.dump().size();
    } catch (const Value::exception&) {
    }
    return "<" + std::to_string(size) + " bytes; keys: " + keys + ">";
}

void DVTNetworkTools::processRequestWithActionPayloadToUrlCompletion(std::string_view method,
                                                                     const Value& payload,
                                                                     const std::string& url,
                                                                     Completion completion,
                                                                     std::vector<std::string> secrets) {
    auto request = makeRequest(method, url);
    request.secrets = std::move(secrets);
    request.setHeader("Content-Type", "application/json");
    request.setHeader("Accept", "application/json");
    request.setHeader("User-Agent", userAgent());
    setJsonBody(request, payload);
    dvtLog({"+[DVTNetworkTools processRequestWithAction:payload:toUrl:completion:]",
            " - Payload: ", loggableSummary(payload)});
    send(std::move(request), false, std::move(completion));
}

void DVTNetworkTools::processV2RequestWithActionPayloadImageToUrlWithApiKeyAccountTokenCompletion(
    std::string_view method, const Value& payload, const std::optional<vplatform::Bytes>& image,
    const std::string& url, const std::optional<std::string>& apiKey,
    const std::optional<std::string>& accountToken, Completion completion) {
    constexpr std::string_view kOp =
        "+[DVTNetworkTools "
        "processV2RequestWithAction:payload:image:toUrl:withApiKey:accountToken:completion:]";
    if (!apiKey) {
        // The header must carry a key; a request without one would only be refused by the server.
        dvtLog({kOp, " - No API key"});
        if (completion) {
            vplatform::MainQueue::shared()->post([completion = std::move(completion)] {
                completion(false, Value(), dvtError(kErrorCodeNoCredentials, "No credentials set"));
            });
        }
        return;
    }
    auto request = makeRequest(method, url);
    request.setHeader("Accept", "application/json");
    request.setHeader("Content-Type", image ? "image/png" : "application/json");
    request.setHeader("User-Agent", userAgent());
    request.setHeader("X-Api-Key", *apiKey);
    request.setHeader("X-Merchant-Account-Id", accountToken.value_or(""));
    // The account token is the merchant's passkey, whatever its field is called.
    if (accountToken) request.secrets.push_back(*accountToken);
    if (!setJsonBody(request, payload) && image) request.body = *image;
    dvtLog({kOp, " - Payload: ", loggableSummary(payload)});
    send(std::move(request), true, std::move(completion));
}

}  // namespace draviton
