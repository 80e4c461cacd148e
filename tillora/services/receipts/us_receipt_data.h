#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tillora/common/transaction_result.h"
#include "tillora/services/receipts/receipt_data.h"

namespace vendamo {

// The common base of the US acquirer layouts: chip and contactless receipts get the authorisation
// mode and the TVR, IAD, TSI and ARC lines; amounts show the currency code and symbol; mandated
// texts are never replaced by the host.
class UsReceiptData : public ReceiptData {
  public:
    using ReceiptData::ReceiptData;

    OptionalText getValueForFieldWithKeyTextManager(const ReceiptField& field, std::string_view key,
                                                    const ReceiptTextManager* textManager) const override;
    virtual std::string getPreformattedSignatureLineMerchantReceipt(const ReceiptTextManager* textManager,
                                                                    bool merchantReceipt) const;

    const std::vector<std::string>& iccIDs() const { return iccIDs_; }
    const std::vector<std::string>& mandatedValues() const { return mandatedValues_; }

  protected:
    std::map<std::string, std::string> createValues() override;
    virtual std::vector<std::string> createMandatedValues();
    virtual std::vector<std::string> createRequiredIccIds();
    void populateRecieptData(const TransactionDetails& details) override;
    void populateIccTags();
    bool isUsLayout() const override { return true; }
    bool isMandated(const OptionalText& value) const;
    // The caption of the signature line: the mandated request text, the host's, or the layout's.
    std::string signRequestCaption(const ReceiptTextManager* textManager) const;

    // Field editing for the layouts' population steps.
    void insertReceiptFieldFieldOrderIndex(std::string_view key, ReceiptField field, std::int64_t orderIndex);
    void insertReceiptFieldAfterFieldAfterKey(std::string_view key, ReceiptField field,
                                              std::string_view afterKey);
    void insertAllReceiptFieldsAfterFieldOrderAfterKey(const Fields& fields,
                                                       const std::vector<std::string>& keys,
                                                       std::string_view afterKey);
    void removeReceiptField(std::string_view key);
    // Stores a new field under a key already in the order, keeping its place.
    void replaceReceiptField(std::string_view key, ReceiptField field);

    // Steps the acquirer layouts share.
    void applyFallbackSwipeSource();
    void insertCardSchemeLine();
    ReceiptField agreementField() const;
    bool isDeclined() const { return details_->result() == kTransactionResultDeclined; }

    std::vector<std::string> iccIDs_;
    std::vector<std::string> mandatedValues_;
};

}  // namespace vendamo
