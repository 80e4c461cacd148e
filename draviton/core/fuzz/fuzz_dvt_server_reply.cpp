// Draviton server replies as they arrive: any bytes either parse to a dictionary without nulls in
// nested dictionaries or are refused with the parse error; every reader of a reply then answers
// without failing, and a completed-transaction record built from it archives and restores.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "draviton/common/dvt_archive.h"
#include "draviton/core/dvt_card_info.h"
#include "draviton/core/dvt_factory.h"
#include "draviton/core/dvt_historical_transaction.h"
#include "draviton/core/dvt_network_tools.h"

namespace {

using vplatform::Value;

// Follows dictionaries only, so {"a":{"b":null}} is reported while {"a":[null]} is not: a null
// inside an array is allowed in a reply.
bool holdsNullInDictionaries(const Value& v) {
    if (!v.is_object()) return false;
    for (const auto& [key, item] : v.items()) {
        if (item.is_null() || holdsNullInDictionaries(item)) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using draviton::DVTFactory;
    std::optional<vplatform::Error> error;
    const Value reply = draviton::DVTNetworkTools::parseReply(vplatform::ByteView(data, size), error);
    // A null value is how the parser signals refusal, and it must come with an error carrying the
    // expected code. An accepted reply must leave error empty, as the next check demands.
    if (reply.is_null()) {
        if (!error || error->code != 3840) __builtin_trap();
        return 0;
    }
    if (error || !reply.is_object() || holdsNullInDictionaries(reply)) __builtin_trap();

    // The answers are discarded: these calls pass if no reader crashes or throws on a dictionary
    // whose fields may be missing or of the wrong type.
    DVTFactory::dictionaryFromRefreshCredentialsResponse(reply);
    DVTFactory::successFromVoidTransactionResponse(reply);
    DVTFactory::amountFromCaptureTransactionResponse(reply);
    DVTFactory::resultFromChargeResponse(reply);
    DVTFactory::declineMessageFromResponse(reply);
    DVTFactory::chargeIdFromResponse(reply);
    DVTFactory::transactedAtFromResponse(reply);
    DVTFactory::amountFromResponse(reply);
    DVTFactory::cvmFromResponse(reply);
    DVTFactory::responseTlvFromResponse(reply);
    DVTFactory::referenceIdFromResponse(reply);
    DVTFactory::resultFromTokenizeResponse(reply);
    DVTFactory::tokenFromTokenizeResponse(reply);
    DVTFactory::cardInfoFromRefundResponse(reply);
    DVTFactory::errorFromRefundResponse(reply);
    draviton::DVTCardInfo::initWithV2Response(reply);
    // The type is tested first because get<std::string>() needs a string, and created_at can hold
    // anything here.
    if (const auto text = reply.find("created_at"); text != reply.end() && text->is_string())
        DVTFactory::dateFromApiTimestamp(text->get<std::string>());

    // Credentials, network interface and transaction parameters are null and the creation date is
    // absent, so both builders must cope with the reply alone and still return a record, which the
    // loop dereferences.
    const auto record =
        draviton::DVTHistoricalTransaction::initWithTransactionResponseCredentialsNetworkInterface(
            reply, nullptr, nullptr);
    const auto refund = draviton::DVTHistoricalTransaction::
        historicalTransactionFromRefundResponseClientUuidCreatedAtTransactionParameters(
            reply, "U", std::nullopt, nullptr);
    for (const auto& r : {record, refund}) {
        // Restoring may not fail, and type and result must survive. Other fields are not compared.
        const auto restored = draviton::DVTHistoricalTransaction::decode(r->encode());
        if (!restored || restored->transactionType() != r->transactionType() ||
            restored->result() != r->result())
            __builtin_trap();
    }
    return 0;
}
