#pragma once

// The merchant's credentials: API key and account token, the merchant data loaded behind them (the
// reader models enabled for chip and quick-chip reading, the RSA public key, the account name), and
// the validation that turns all of it into one error. Merchant data is valid for six hours after the
// last load, measured on the platform clock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "draviton/common/dvt_enabled_readers_source.h"
#include "libinfo/draviton_export.h"
#include "platform/core/error.h"
#include "platform/core/value.h"
#include "platform/runtime/clock.h"

namespace draviton {

class DVTCredentials;

// Loads the merchant data behind a set of credentials; the server client implements it. The
// completion receives (success, merchant data, error) and is expected on the main queue.
class DRAVITON_EXPORT DVTCredentialsNetworkInterface {
  public:
    using Completion = std::function<void(bool success, vplatform::Value merchantData,
                                          std::optional<vplatform::Error> error)>;
    virtual ~DVTCredentialsNetworkInterface() = default;
    virtual void refreshCredentialsWithCompletion(const DVTCredentials& credentials,
                                                  Completion completion) = 0;
};

class DRAVITON_EXPORT DVTCredentials final : public DVTEnabledReadersSource,
                                             public std::enable_shared_from_this<DVTCredentials> {
  public:
    using Completion = std::function<void(const std::shared_ptr<DVTCredentials>& credentials, bool success,
                                          const std::optional<vplatform::Error>& error)>;
    using LoadCompletion = std::function<void(bool success, const std::optional<vplatform::Error>& error)>;

    static constexpr std::chrono::seconds kValidity{21600};

    // Credentials over the given interface, or over the process default when none is given.
    static std::shared_ptr<DVTCredentials> create(
        std::shared_ptr<DVTCredentialsNetworkInterface> networkInterface = {});
    static std::shared_ptr<DVTCredentials> initWithNetworkInterface(
        std::shared_ptr<DVTCredentialsNetworkInterface> networkInterface) {
        return create(std::move(networkInterface));
    }

    // The interface that credentials made without one use (the server client installs itself). Without
    // any, every load fails with 1220 "Credentials Invalid".
    static void setDefaultNetworkInterface(std::shared_ptr<DVTCredentialsNetworkInterface> networkInterface);
    static std::shared_ptr<DVTCredentialsNetworkInterface> defaultNetworkInterface();
    // The credentials the app set up last (held weakly), or nothing when none are alive. A resumed
    // deferred transaction takes its secrets from here, since its archive carries none.
    static std::shared_ptr<DVTCredentials> currentCredentials();
    static void resetCurrentCredentialsForTesting();

    // Stores key and token and loads the merchant data; set-up credentials answer 1214 at once.
    void setupWithApiKeyAccountTokenCompletion(std::optional<std::string> apiKey,
                                               std::optional<std::string> accountToken,
                                               Completion completion = {});
    // Loads again whatever the state.
    void forceRefreshWithCompletion(Completion completion = {});
    void loadCredentialsWithCompletion(LoadCompletion completion);

    // The current validation error (an expired load becomes 101 here), or nothing when valid.
    std::optional<vplatform::Error> checkForValidationError();

    std::optional<std::vector<std::int64_t>> enabledCardReaderModelsForCardInputMethod(
        std::int64_t inputMethod) override;
    std::vector<std::int64_t> availableMagStripeReaders() const;
    std::vector<std::int64_t> availableEMVReaders() const;
    std::vector<std::int64_t> availableNFCReaders() const;
    std::vector<std::int64_t> availableQCReaders() const;

    // A non-empty text becomes the base URL, an empty text changes nothing, anything else (null, a
    // number, ...) restores the production base.
    void privateFunctionOne(const vplatform::Value& baseUrl);

    bool isSetup() const { return apiKey_.has_value() || accountToken_.has_value(); }
    static vplatform::Error credentialsAlreadySetError();

    // A copy with its own fields over the default network interface.
    std::shared_ptr<DVTCredentials> copy() const;

    // Equal base URL, API key and account token (two absent values count as equal).
    bool isEqualToCredentials(const DVTCredentials* other) const;
    std::size_t hash() const;

    // Log text; the account token shows only its last four characters.
    std::string description() const;

    // Archived form: every field but the network interface (see draviton/common/ARCHIVE.md).
    vplatform::Value encode() const;
    static std::shared_ptr<DVTCredentials> decode(const vplatform::Value& object);

    const std::string& baseUrl() const { return baseUrl_; }
    void setBaseUrl(std::string url) { baseUrl_ = std::move(url); }
    const std::optional<std::string>& apiKey() const { return apiKey_; }
    void setApiKey(std::optional<std::string> key) { apiKey_ = std::move(key); }
    const std::optional<std::string>& accountToken() const { return accountToken_; }
    void setAccountToken(std::optional<std::string> token) { accountToken_ = std::move(token); }
    const std::optional<std::string>& merchantAccountName() const { return merchantAccountName_; }
    void setMerchantAccountName(std::optional<std::string> name) { merchantAccountName_ = std::move(name); }
    const std::optional<vplatform::Error>& credError() const { return credError_; }
    void setCredError(std::optional<vplatform::Error> error) { credError_ = std::move(error); }
    const std::optional<vplatform::SystemTimePoint>& lastRefresh() const { return lastRefresh_; }
    void setLastRefresh(std::optional<vplatform::SystemTimePoint> when) { lastRefresh_ = when; }
    const std::optional<std::vector<std::int64_t>>& emvReaders() const { return emvReaders_; }
    void setEmvReaders(std::optional<std::vector<std::int64_t>> models) { emvReaders_ = std::move(models); }
    const std::optional<std::vector<std::int64_t>>& quickChipReaders() const { return quickChipReaders_; }
    void setQuickChipReaders(std::optional<std::vector<std::int64_t>> models) {
        quickChipReaders_ = std::move(models);
    }
    const std::optional<std::string>& publicKey() const { return publicKey_; }
    void setPublicKey(std::optional<std::string> pem) { publicKey_ = std::move(pem); }
    const std::shared_ptr<DVTCredentialsNetworkInterface>& networkInterface() const {
        return networkInterface_;
    }
    void setNetworkInterface(std::shared_ptr<DVTCredentialsNetworkInterface> networkInterface) {
        networkInterface_ = std::move(networkInterface);
    }

  private:
    struct Private {};

  public:
    explicit DVTCredentials(Private) {}

  private:
    std::string baseUrl_;
    std::optional<std::string> apiKey_;
    std::optional<std::string> accountToken_;
    std::optional<std::string> merchantAccountName_;
    std::optional<vplatform::Error> credError_;
    std::optional<vplatform::SystemTimePoint> lastRefresh_;
    std::optional<std::vector<std::int64_t>> emvReaders_;
    std::optional<std::vector<std::int64_t>> quickChipReaders_;
    std::optional<std::string> publicKey_;
    std::shared_ptr<DVTCredentialsNetworkInterface> networkInterface_;
};

// The production V1 server base, the initial base URL of all credentials (a setting; see
// docs/settings.md).
DRAVITON_EXPORT std::string kBaseUrlV1Production();
// An empty text restores the default.
DRAVITON_EXPORT void setBaseUrlV1Production(std::string url);

// Version texts of the framework.
class DRAVITON_EXPORT DVTInfo {
  public:
    static std::optional<std::string> versionString();
    static std::optional<std::string> buldString();
};

}  // namespace draviton
