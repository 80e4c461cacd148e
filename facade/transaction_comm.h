#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "facade/https_control.h"
#include "platform/core/value.h"

namespace vendamo {

// Stores a driver's signed transaction record on the maker's server and updates a stored one
// (looked up by its reference). The store and the update are kept in the RecordOutbox until the server
// has answered them, and an update waits for the store of its own record; a record the outbox cannot
// keep is sent once as it stands. Every exchange keeps its own state, so calls may overlap; replies
// arrive on the main queue and are only logged.
class TransactionComm : public std::enable_shared_from_this<TransactionComm> {
  public:
    enum TransMode : long { TransModeNone = 0, TransModeStore = 1, TransModeLookup = 2, TransModeUpdate = 3 };

    // Nothing for an empty token.
    static std::shared_ptr<TransactionComm> initwith(std::string token);

    void uploadTransGateWay(const vplatform::Value& record, const std::string& gateway);
    void startupdateTranscontentGatway(const std::string& reference, const vplatform::Value& record,
                                       const std::string& gateway);
    // The lookup step of an update, for the record and tag last given to startupdate.
    void getTransacti(const std::string& reference);
    // The transaction id from a lookup reply, then the update; nothing is sent without an id.
    void processUpdate(const std::optional<std::string>& reply);
    void updateTransTransactionidGateWay(const vplatform::Value& record, const std::string& transactionId,
                                         const std::string& gateway);

    // The transaction id a lookup reply names (`data`.`details`.`transactionid`, text or number).
    static std::optional<std::string> transactionIdFrom(const std::optional<std::string>& reply);

    const std::string& mapiToken() const { return mapiToken_; }
    // What the latest exchange was; each reply is handled by the exchange it belongs to.
    long transmode() const { return transmode_; }
    vplatform::Value mdicttrans() const;
    std::string mgateway() const;

  private:
    class Exchange;
    TransactionComm() = default;
    // The signed body; nothing (and a log line) when the record cannot be serialised or signed.
    static std::optional<std::string> signedBody(const vplatform::Value& record, const std::string& gateway);
    void lookup(const std::string& reference, vplatform::Value record, std::string gateway);
    void update(const vplatform::Value& record, const std::string& transactionId, const std::string& gateway);

    std::string mapiToken_;
    std::atomic<long> transmode_{TransModeNone};
    mutable std::mutex mutex_;  // guards the two below: drivers call from their own threads
    vplatform::Value mdicttrans_;
    std::string mgateway_;
};

}  // namespace vendamo
