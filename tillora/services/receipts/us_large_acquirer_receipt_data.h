#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tillora/services/receipts/us_offline_decline_receipt_data.h"
#include "tillora/services/receipts/us_receipt_data.h"

namespace vendamo {

// The Global layout: date first, terminal id under the address, two-line entry modes, cryptogram and
// counter lines, the acquirer's additional items, amounts and agreement last, then refund policy,
// trailer and the copy legend.
class UsGlobalReceiptData : public UsOfflineDeclineReceiptData {
  public:
    using UsOfflineDeclineReceiptData::UsOfflineDeclineReceiptData;
    bool customerCopySignatureLineEnabled() const override { return false; }
    bool isContactlessMag() const;
    std::string getPreformattedReceiptTextMerchantReceipt(const ReceiptTextManager* textManager,
                                                          bool merchantReceipt) const override;

  protected:
    std::map<std::string, std::string> createValues() override;
    std::vector<std::string> createMandatedValues() override;
    std::vector<std::string> createRequiredIccIds() override;
    std::vector<std::string> createRequiredOfflineIccIds() override;
    void populateRecieptData(const TransactionDetails& details) override;
};

// The Worldpay layout: one-letter entry modes, fixed labels and order, "N/A" placeholders, the
// disclaimer under the result and a signature block with a cross.
class UsWorldpayReceiptData : public UsReceiptData {
  public:
    using UsReceiptData::UsReceiptData;
    OptionalText getValueForFieldWithKeyTextManager(const ReceiptField& field, std::string_view key,
                                                    const ReceiptTextManager* textManager) const override;
    std::string getPreformattedSignatureLineMerchantReceipt(const ReceiptTextManager* textManager,
                                                            bool merchantReceipt) const override;
    std::string getPreformattedReceiptTextMerchantReceipt(const ReceiptTextManager* textManager,
                                                          bool merchantReceipt) const override;

  protected:
    std::map<std::string, std::string> createValues() override;
    std::vector<std::string> createMandatedValues() override;
    std::map<std::string, std::string> createMandatoryLabels() override;
    void populateRecieptData(const TransactionDetails& details) override;
    void setReceiptFieldOrder();
};

// The Heartland layout: identity lines under the address, the cryptogram named by its type, short
// labels, "CALL ISSUER" for voice referrals, and the agreement with a signature line on the merchant
// copy only.
class UsHeartlandReceiptData : public UsOfflineDeclineReceiptData {
  public:
    using UsOfflineDeclineReceiptData::UsOfflineDeclineReceiptData;
    bool customerCopySignatureLineEnabled() const override { return false; }
    OptionalText getLabelForFieldWithKeyTextManager(const ReceiptField& field, std::string_view key,
                                                    const ReceiptTextManager* textManager) const override;
    OptionalText getValueForFieldWithKeyTextManager(const ReceiptField& field, std::string_view key,
                                                    const ReceiptTextManager* textManager) const override;
    std::string getHeartlandSignatureLine() const;
    std::string getPreformattedSignatureLineMerchantReceipt(const ReceiptTextManager*, bool) const override {
        return "";
    }
    std::string getPreformattedReceiptTextMerchantReceipt(const ReceiptTextManager* textManager,
                                                          bool merchantReceipt) const override;

  protected:
    std::map<std::string, std::string> createValues() override;
    std::vector<std::string> createMandatedValues() override;
    std::vector<std::string> createRequiredIccIds() override { return {"0X9F26", "0X9F27"}; }
    std::vector<std::string> createRequiredOfflineIccIds() override {
        return {"0X95", "0X9F34", "0X9F0E", "0X9F10"};
    }
    void populateRecieptData(const TransactionDetails& details) override;
    void reorderReceiptItems();
    bool isAgreementDue() const;
};

}  // namespace vendamo
