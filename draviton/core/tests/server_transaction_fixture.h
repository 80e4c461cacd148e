/*
 * Implements the DVTServerTransaction getters over plain public fields, each returned as it
 * stands, so a test fills in just what its case needs. Unset fields read as nullopt or a null
 * pointer, except the type, which starts as a sale.
 */
#pragma once

// A transaction as the server client reads one, with every field settable by a test.

#include <memory>
#include <optional>
#include <string>

#include "draviton/core/dvt_server_transaction.h"

namespace draviton::testing {

struct ServerTransaction final : DVTServerTransaction {
    std::optional<std::string> charge;
    // The getter returns this same shared pointer, so changes made through it are visible to the
    // test as well.
    std::shared_ptr<DVTTransactionParameters> parameters;
    std::shared_ptr<DVTTokenizationParameters> tokenization;
    std::shared_ptr<DVTCardInfo> card;
    std::optional<std::string> uuid;
    std::int64_t type = DVTTransactionTypeSale;

    std::optional<std::string> chargeId() const override { return charge; }
    std::shared_ptr<DVTTransactionParameters> transactionParameters() const override { return parameters; }
    std::shared_ptr<DVTTokenizationParameters> tokenizationParameters() const override {
        return tokenization;
    }
    std::shared_ptr<DVTCardInfo> cardInfo() const override { return card; }
    std::optional<std::string> uuidString() const override { return uuid; }
    std::int64_t transactionType() const override { return type; }
};

}  // namespace draviton::testing
