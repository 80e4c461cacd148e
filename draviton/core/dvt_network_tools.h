#pragma once

// Builds, sends and answers the Draviton server's HTTPS requests: one operation for the version-1
// interface and one for version 2. Every completion runs on the main queue. Request bodies and
// replies are never logged, only their size and keys: they carry keys, tokens and card envelopes.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "draviton/core/dvt_server_settings.h"
#include "platform/core/bytes.h"
#include "platform/core/error.h"
#include "platform/core/value.h"
#include "platform/net/http_client.h"

namespace draviton {

class DVTCredentials;

std::string kBaseUrlV2Production();
std::string kBaseUrlV2Staging();
// The V2 base for these credentials: staging when their base URL names the V1 staging server.
std::string v2BaseUrlForCredentials(const DVTCredentials* credentials);

class DVTNetworkTools {
  public:
    // (success, reply dictionary or null, error).
    using Completion =
        std::function<void(bool success, vplatform::Value reply, std::optional<vplatform::Error> error)>;

    // `secrets`: values the URL carries that no log line or error may show (an account token in the
    // path); the body's and the query's named secrets are known without them.
    static void processRequestWithActionPayloadToUrlCompletion(std::string_view method,
                                                               const vplatform::Value& payload,
                                                               const std::string& url, Completion completion,
                                                               std::vector<std::string> secrets = {});
    // An image (PNG bytes) is sent only without a body dictionary. Without an API key nothing is sent:
    // the completion gets error 99 "No credentials set".
    static void processV2RequestWithActionPayloadImageToUrlWithApiKeyAccountTokenCompletion(
        std::string_view method, const vplatform::Value& payload,
        const std::optional<vplatform::Bytes>& image, const std::string& url,
        const std::optional<std::string>& apiKey, const std::optional<std::string>& accountToken,
        Completion completion);

    // "iOS/<system version> (Apple/<machine>) Draviton/<app version>-0".
    static std::string userAgent();

    // A reply body as the completions see it: a dictionary without nulls, or null and the parse error
    // (a body that is not JSON, nests too deeply, or is not an object).
    static vplatform::Value parseReply(vplatform::ByteView body, std::optional<vplatform::Error>& error);
    // What a log line may show of a body: its size and top-level keys, never a value.
    static std::string loggableSummary(const vplatform::Value& payload);

    // The client requests go through, made from the current settings.
    static std::shared_ptr<vplatform::HttpClient> client();
};

}  // namespace draviton
