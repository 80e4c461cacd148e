/*
 * Sends signed transaction records to the maker's server, either as a new store or as an update of
 * a stored one. Both starting calls first offer the record to RecordOutbox and go to the network
 * themselves only when it declines. A direct update takes two requests: a lookup by reference,
 * whose reply yields the transaction id, then a signed post for that id. Each request has its own
 * Exchange to carry what its reply needs, while the mutex-guarded fields serve callers that take
 * the steps one by one.
 */
#include "facade/transaction_comm.h"

#include "facade/global.h"
#include "facade/maker_server_settings.h"
#include "facade/record_outbox.h"

namespace vendamo {

using vplatform::Error;
using vplatform::Value;

namespace {

// An absent key, a value that is no text and a record that is no object all give an empty string;
// a Reference held as a number therefore counts as empty.
std::string textOf(const Value& record, const char* key) {
    const auto it = record.is_object() ? record.find(key) : record.end();
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The delegate of one request: knows what the request was, so that its reply is handled as such
// whatever the owner started meanwhile.
class TransactionComm::Exchange final : public HTTPSDelgate {
  public:
    // Holds the owner by shared pointer, so the TransactionComm lives at least as long as this
    // exchange. The owner keeps no pointer back, so the two do not hold each other alive.
    Exchange(std::shared_ptr<TransactionComm> owner, long mode, Value record, std::string gateway)
        : owner_(std::move(owner)), mode_(mode), record_(std::move(record)), gateway_(std::move(gateway)) {}

    void HttpOpteraionCompleteWithError(const std::optional<std::string>& body,
                                        const std::optional<Error>& error) override {
        const std::string shown = body ? Global::maskedForLog(*body) : std::string("(null)");
        switch (mode_) {
            case TransModeStore:
                consolePrint("store success? " + shown);
                break;
            case TransModeLookup:
                if (const auto id = transactionIdFrom(body)) {
                    // Uses the record and gateway this exchange was made with, not the owner's
                    // current fields. If another startupdate replaced those during the lookup, the
                    // second record would otherwise go to the first transaction.
                    owner_->update(record_, *id, gateway_);
                } else {
                    consolePrint("LIBRARY: no transaction id in the lookup reply; update not sent");
                }
                break;
            case TransModeUpdate:
                consolePrint("update success? " + shown);
                break;
        }
    }

  private:
    std::shared_ptr<TransactionComm> owner_;
    long mode_;
    Value record_;
    std::string gateway_;
};

std::shared_ptr<TransactionComm> TransactionComm::initwith(std::string token) {
    if (token.empty()) return nullptr;
    // The constructor is private, which std::make_shared cannot reach, hence the plain new. A
    // shared pointer must own the object, since the sending methods call shared_from_this.
    std::shared_ptr<TransactionComm> comm(new TransactionComm());
    comm->mapiToken_ = std::move(token);
    return comm;
}

// Serialises first and signs the resulting text. Either step may fail, and the callers stop on an
// empty result before they change transmode_ or open a connection.
std::optional<std::string> TransactionComm::signedBody(const Value& record, const std::string& gateway) {
    const auto json = Global::genJSONFrom(record);
    if (!json) {
        consolePrint("LIBRARY: the record has no JSON text; not sent");
        return std::nullopt;
    }
    auto body = HTTPSControl::genRSASignrequestForGateWay(*json, gateway);
    if (!body) consolePrint("LIBRARY: the record could not be signed; not sent");
    return body;
}

void TransactionComm::uploadTransGateWay(const Value& record, const std::string& gateway) {
    // Once keep returns true the outbox has taken the record over; going on to the direct send
    // would post it a second time.
    if (RecordOutbox::shared().keep(RecordOutbox::Kind::Store, mapiToken_, gateway,
                                    textOf(record, "Reference"), record)) {
        transmode_ = TransModeStore;
        return;
    }
    // Not kept: sent once as it stands.
    const auto body = signedBody(record, gateway);
    if (!body) return;
    transmode_ = TransModeStore;
    auto exchange = std::make_shared<Exchange>(shared_from_this(), TransModeStore, Value(), gateway);
    if (auto control = HTTPSControl::initwithToServerAtAuthorizeAndDelegate("", "", mapiToken_, exchange)) {
        control->postrequest(*body);
    }
}

void TransactionComm::startupdateTranscontentGatway(const std::string& reference, const Value& record,
                                                    const std::string& gateway) {
    {
        // The inner block releases the mutex before the outbox is called, so none of the outbox's
        // work runs under this lock.
        std::lock_guard lock(mutex_);
        mgateway_ = gateway;
        mdicttrans_ = record;
    }
    // Kept behind the store of its own record, if that is still on its way.
    if (RecordOutbox::shared().keep(RecordOutbox::Kind::Update, mapiToken_, gateway, reference, record)) {
        transmode_ = TransModeLookup;
        return;
    }
    lookup(reference, record, gateway);
}

void TransactionComm::getTransacti(const std::string& reference) {
    lookup(reference, mdicttrans(), mgateway());
}

Value TransactionComm::mdicttrans() const {
    std::lock_guard lock(mutex_);
    return mdicttrans_;
}

std::string TransactionComm::mgateway() const {
    std::lock_guard lock(mutex_);
    return mgateway_;
}

void TransactionComm::lookup(const std::string& reference, Value record, std::string gateway) {
    // For a reference R7 the address is the base address followed by /v2/transactions/R7/, closing
    // slash included.
    const std::string url = MakerServerSettings::current().baseUrl + "/v2/transactions/" +
                            HTTPSControl::encodePathSegment(reference) + "/";
    consolePrint("LIBRARY: getTransacti " + url);
    transmode_ = TransModeLookup;
    auto exchange = std::make_shared<Exchange>(shared_from_this(), TransModeLookup, std::move(record),
                                               std::move(gateway));
    if (auto control = HTTPSControl::initwithToServerAtAuthorizeAndDelegate("", url, mapiToken_, exchange)) {
        control->GETMethod(url);
    }
}

// Does by hand what the lookup case of Exchange does by itself, but with the fields last
// remembered by startupdate instead of a record tied to the reply.
void TransactionComm::processUpdate(const std::optional<std::string>& reply) {
    const auto id = transactionIdFrom(reply);
    if (!id) {
        consolePrint("LIBRARY: no transaction id in the lookup reply; update not sent");
        return;
    }
    update(mdicttrans(), *id, mgateway());
}

void TransactionComm::updateTransTransactionidGateWay(const Value& record, const std::string& transactionId,
                                                      const std::string& gateway) {
    update(record, transactionId, gateway);
}

void TransactionComm::update(const Value& record, const std::string& transactionId,
                             const std::string& gateway) {
    // Without an id the address would end at update/ and name no transaction.
    if (transactionId.empty()) return;
    const auto body = signedBody(record, gateway);
    if (!body) return;
    const std::string url = MakerServerSettings::current().baseUrl + "/v2/transactions/update/" +
                            HTTPSControl::encodePathSegment(transactionId);
    consolePrint("return:\r\n" + *body);
    transmode_ = TransModeUpdate;
    auto exchange = std::make_shared<Exchange>(shared_from_this(), TransModeUpdate, Value(), gateway);
    if (auto control = HTTPSControl::initwithToServerAtAuthorizeAndDelegate("", url, mapiToken_, exchange)) {
        control->postrequest(*body);
    }
}

std::optional<std::string> TransactionComm::transactionIdFrom(const std::optional<std::string>& reply) {
    return RecordOutbox::transactionIdFrom(reply);
}

}  // namespace vendamo
