#pragma once

#include <string>

#include "tillora/services/receipts/receipt_data.h"

namespace vendamo {

// The receipt handed to the host for signing: merchant, card and amount lines and a signature block
// under the total; no result, approval code, reference or verification line. Both copies read alike.
class SignatureReceiptData : public ReceiptData {
  public:
    using ReceiptData::ReceiptData;
    std::string getPreformattedReceiptTextMerchantReceipt(const ReceiptTextManager* textManager,
                                                          bool merchantReceipt) const override;

  protected:
    void populateRecieptData(const TransactionDetails& details) override;
};

}  // namespace vendamo
