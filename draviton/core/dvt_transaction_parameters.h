#pragma once

// What an app hands to a transaction: the parameters of a sale or authorization, and those of a
// tokenization. The transaction and the request builder read either through DVTParameters.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "draviton/common/dvt_amount.h"
#include "draviton/common/dvt_credentials.h"
#include "libinfo/draviton_export.h"
#include "platform/core/value.h"

namespace draviton {

class DRAVITON_EXPORT DVTParameters {
  public:
    virtual ~DVTParameters() = default;
    virtual std::shared_ptr<DVTCredentials> credentials() const = 0;
    virtual std::optional<DVTAmount> amount() const = 0;
    virtual void setAmount(std::optional<DVTAmount> amount) = 0;
    // A string-keyed dictionary, or null for none.
    virtual vplatform::Value metadata() const = 0;
    virtual void setMetadata(vplatform::Value metadata) = 0;
    virtual bool requireSignature() const = 0;
};

class DRAVITON_EXPORT DVTTransactionParameters final : public DVTParameters {
  public:
    DVTTransactionParameters() = default;
    // Stored as given; the transaction checks presence and zero amounts when it begins.
    DVTTransactionParameters(std::optional<DVTAmount> amount, std::shared_ptr<DVTCredentials> credentials)
        : amount_(std::move(amount)), credentials_(std::move(credentials)) {}
    static std::shared_ptr<DVTTransactionParameters> parametersWithAmountCredentials(
        std::optional<DVTAmount> amount, std::shared_ptr<DVTCredentials> credentials) {
        return std::make_shared<DVTTransactionParameters>(std::move(amount), std::move(credentials));
    }

    std::shared_ptr<DVTCredentials> credentials() const override { return credentials_; }
    void setCredentials(std::shared_ptr<DVTCredentials> credentials) {
        credentials_ = std::move(credentials);
    }
    std::optional<DVTAmount> amount() const override { return amount_; }
    void setAmount(std::optional<DVTAmount> amount) override { amount_ = std::move(amount); }
    vplatform::Value metadata() const override { return metadata_; }
    void setMetadata(vplatform::Value metadata) override { metadata_ = std::move(metadata); }
    bool requireSignature() const override { return requireSignature_; }
    void setRequireSignature(bool require) { requireSignature_ = require; }
    const std::optional<std::string>& callbackUrl() const { return callbackUrl_; }
    void setCallbackUrl(std::optional<std::string> url) { callbackUrl_ = std::move(url); }

    // Copies of amount, credentials, callback URL and metadata; the same signature flag.
    std::shared_ptr<DVTTransactionParameters> copy() const;

    // Amount, metadata, credentials and callback URL equal (or both missing); the signature flag is
    // not compared.
    bool isEqualToTransactionParameters(const DVTTransactionParameters* other) const;
    std::size_t hash() const;

    std::string description() const;

    vplatform::Value encode() const;
    static std::shared_ptr<DVTTransactionParameters> decode(const vplatform::Value& object);

  private:
    std::optional<DVTAmount> amount_;
    std::shared_ptr<DVTCredentials> credentials_;
    std::optional<std::string> callbackUrl_;
    bool requireSignature_ = false;
    vplatform::Value metadata_;
};

class DRAVITON_EXPORT DVTTokenizationParameters final : public DVTParameters {
  public:
    DVTTokenizationParameters(std::optional<std::string> customerId,
                              std::shared_ptr<DVTCredentials> credentials)
        : customerId_(std::move(customerId)), credentials_(std::move(credentials)) {}
    static std::shared_ptr<DVTTokenizationParameters> parametersWithCustomerIdCredentials(
        std::optional<std::string> customerId, std::shared_ptr<DVTCredentials> credentials) {
        return std::make_shared<DVTTokenizationParameters>(std::move(customerId), std::move(credentials));
    }

    const std::optional<std::string>& customerId() const { return customerId_; }
    std::shared_ptr<DVTCredentials> credentials() const override { return credentials_; }
    // Always a fresh zero; a tokenization charges nothing.
    std::optional<DVTAmount> amount() const override { return DVTAmount(DecimalNumber()); }
    void setAmount(std::optional<DVTAmount>) override {}
    // {"customerId": <id>}, or null without a customer id.
    vplatform::Value metadata() const override;
    void setMetadata(vplatform::Value) override {}
    bool requireSignature() const override { return false; }

    // Equal customer ids (or both missing) and credentials that are present and equal.
    bool isEqual(const DVTParameters* other) const;
    std::size_t hash() const;
    std::shared_ptr<DVTTokenizationParameters> copy() const;

  private:
    std::optional<std::string> customerId_;
    std::shared_ptr<DVTCredentials> credentials_;
};

}  // namespace draviton
