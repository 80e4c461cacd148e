#pragma once

// The record the pad driver keeps of a finished card transaction: built from what the driver holds,
// the gateway's answer and the card's ICC tags, and kept on the settings as the last completed
// transaction. The driver calls it on its write thread; it owns no thread or lock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/services/location_manager.h"
#include "tillora/codec/cex_icc_tag.h"
#include "tillora/config/optional_text.h"

namespace vendamo {

class AuthResponse;
class CurrencyImpl;
class TilloraPropertiesImpl;
class TransactionDetails;
struct TransactionCheckList;

class Bluepad50TransactionRecord {
  public:
    using IccTags = std::vector<std::shared_ptr<CEXIccTag>>;

    struct Input {
        std::shared_ptr<const AuthResponse> authResponse;  // null when there was no answer
        std::string amount;                                // minor units, decimal text
        std::int64_t gratuity = 0;
        std::shared_ptr<CurrencyImpl> currency;
        std::chrono::system_clock::time_point date;
        std::optional<vplatform::location::Location> location;
        std::int32_t transactionResult = 0;  // 0 approved, 1 partially approved, 2 declined
        std::int32_t transactionState = 0;
        std::int32_t transactionType = 0;  // 0 sale, 1 refund
        bool signatureVerified = false;
        bool emvCompatible = false;  // contact chip
        bool contactless = false;
        bool onDeviceCVM = false;
        IccTags iccTags;
        OptionalText maskedPan;
        bool signatureCompleted = false;  // of the transaction's check list
    };

    // The record; the settings answer the terminal identifier. Saving is left to save().
    static std::shared_ptr<TransactionDetails> build(const Input& input,
                                                     const TilloraPropertiesImpl& properties);
    // Keeps the record as the last completed transaction, and for a card read by chip or contactless
    // its ICC tags in the store; a store error there is not reported, as the record itself is kept.
    static void save(const std::shared_ptr<TransactionDetails>& record, bool chipOrContactless,
                     TilloraPropertiesImpl& properties);

    // Whether CVM results (tag 9F34, three bytes as hex text) show a verified PIN; an online PIN
    // counts only when the gateway approved (online result 2).
    static bool pinVerified(std::string_view cvmResults, bool contactless, std::int32_t onlineResultCode);

  private:
    static IccTags cardTags(TransactionDetails& record, const Input& input,
                            const TilloraPropertiesImpl& properties, std::int32_t onlineResult);
};

}  // namespace vendamo
