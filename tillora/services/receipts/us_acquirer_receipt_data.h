#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "tillora/services/receipts/us_offline_decline_receipt_data.h"
#include "tillora/services/receipts/us_receipt_data.h"

namespace vendamo {

// The Elavon layout: its own texts, the card-scheme line and an agreement line that carries the
// signature line on the merchant copy.
class UsElavonReceiptData : public UsReceiptData {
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
    void populateRecieptData(const TransactionDetails& details) override;
    bool isAgreementDue() const;
};

// The First Data layout: offline-decline block, unmasked merchant number, "N/A" TSI for contactless.
class UsFirstDataReceiptData : public UsOfflineDeclineReceiptData {
  public:
    using UsOfflineDeclineReceiptData::UsOfflineDeclineReceiptData;
    std::string getPreformattedSignatureLineMerchantReceipt(const ReceiptTextManager* textManager,
                                                            bool merchantReceipt) const override;

  protected:
    std::map<std::string, std::string> createValues() override;
    std::vector<std::string> createMandatedValues() override;
    std::vector<std::string> createRequiredOfflineIccIds() override;
    void populateRecieptData(const TransactionDetails& details) override;
    void populateRecieptMid(const TransactionDetails& details) override;
};

// The TSYS layout: the offline-decline layout with its own six texts.
class UsTsysReceiptData : public UsOfflineDeclineReceiptData {
  public:
    using UsOfflineDeclineReceiptData::UsOfflineDeclineReceiptData;

  protected:
    std::map<std::string, std::string> createValues() override;
    std::vector<std::string> createMandatedValues() override;
    std::vector<std::string> createRequiredOfflineIccIds() override;
    void populateRecieptData(const TransactionDetails& details) override;
};

// The Chase layout: the approval code in the result line, a PIN or signature agreement, and the
// signature line after the agreement on the merchant copy.
class UsChaseReceiptData : public UsReceiptData {
  public:
    using UsReceiptData::UsReceiptData;
    std::string getPreformattedSignatureLineMerchantReceipt(const ReceiptTextManager* textManager,
                                                            bool merchantReceipt) const override;
    std::string getPreformattedReceiptTextMerchantReceipt(const ReceiptTextManager* textManager,
                                                          bool merchantReceipt) const override;

  protected:
    std::map<std::string, std::string> createValues() override;
    std::vector<std::string> createMandatedValues() override;
    std::vector<std::string> createRequiredIccIds() override;
    void populateRecieptData(const TransactionDetails& details) override;
    bool declinedWithAuthCode() const;
};

}  // namespace vendamo
