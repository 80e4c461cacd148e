#pragma once

#include <string>
#include <vector>

#include "tillora/services/receipts/us_receipt_data.h"

namespace vendamo {

// The US layout for acquirers that want the card's EMV data on an offline decline: an ICC block after
// the rest of the receipt, the retention reminder after the copy legend, and the signature line on the
// merchant copy (on the customer copy only when the layout enables it).
class UsOfflineDeclineReceiptData : public UsReceiptData {
  public:
    using UsReceiptData::UsReceiptData;

    std::string getPreformattedReceiptTextMerchantReceipt(const ReceiptTextManager* textManager,
                                                          bool merchantReceipt) const override;
    std::string getRetentionReminder(const ReceiptTextManager* textManager) const;

    // Each acquirer layout fixes this; it only affects rendering.
    virtual bool customerCopySignatureLineEnabled() const { return true; }
    const std::vector<std::string>& offlineIccIds() const { return offlineIccIds_; }

  protected:
    void populateRecieptData(const TransactionDetails& details) override;
    virtual std::vector<std::string> createRequiredOfflineIccIds() { return {}; }
    void populateOfflineIccTags();
    bool isOfflineIccKey(std::string_view key) const;
    bool isSignatureLineDue() const;

    std::vector<std::string> offlineIccIds_;
};

}  // namespace vendamo
