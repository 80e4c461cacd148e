#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/services/location_manager.h"
#include "tillora/codec/cex_icc_tag.h"
#include "tillora/config/currency_impl.h"
#include "tillora/config/optional_text.h"
#include "tillora/pinpad/transaction_check_list.h"
#include "tillora/vureduduxml/request_response.h"

namespace vendamo {

class TransactionDetails;

// What the record of an Orvik transaction is built from: the driver's fields when it is built (at the
// signature question and at the end).
struct OrvikRecordFacts {
    std::int64_t amount = 0;
    std::int64_t gratuity = 0;
    std::shared_ptr<CurrencyImpl> currency;
    std::shared_ptr<AuthResponse> answer;  // the gateway's, when there was one
    OptionalText offlineAuthCode;          // the card's own approval code, used without an answer
    OptionalText maskedPan;
    std::chrono::system_clock::time_point date;
    bool signatureVerified = false;
    std::optional<vplatform::location::Location> location;
    std::int32_t transactionState = 0;
    std::int64_t transactionType = 0;  // 1 a sale, 2 a refund
    std::uint64_t interfaceType = 0;   // 1 chip, 2 stripe, 3 and 4 contactless
    TransactionCheckList checks;
    std::vector<std::shared_ptr<CEXIccTag>> iccTags;
    OptionalText terminalIdentifier;
};

// The record of one Orvik transaction, from its facts alone: the card data it keeps (of the card
// number only the last four digits among the tags, no PIN block, no cardholder name, no encrypted
// data), how the cardholder was verified, and the names and codes the receipt shows.
class OrvikTransactionRecord {
  public:
    static std::shared_ptr<TransactionDetails> build(const OrvikRecordFacts& facts);
    // Whether CVM results (tag 9F34, three bytes as hex text) show a verified PIN; a PIN checked
    // online counts when the gateway approved in full or in part.
    static bool cvmResultsShowPinVerified(std::string_view cvmResults, bool contactless,
                                          std::int32_t onlineResultCode);
};

}  // namespace vendamo
