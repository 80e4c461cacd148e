#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "libinfo/vendamo_export.h"
#include "platform/core/error.h"
#include "tillora/codec/cex_icc_tag.h"
#include "tillora/common/transaction_details.h"
#include "tillora/config/optional_text.h"
#include "tillora/services/receipts/additional_receipt_data.h"
#include "tillora/services/receipts/receipt_constants.h"

namespace vendamo {

// One receipt line: 1 mandatory, 2 optional; the label is absent for lines printed without one.
class VENDAMO_EXPORT ReceiptField {
  public:
    ReceiptField(OptionalText label, OptionalText value, std::int32_t inclusion)
        : inclusion_(inclusion), value_(std::move(value)), labelString_(std::move(label)) {}
    std::int32_t inclusion() const { return inclusion_; }
    const OptionalText& value() const { return value_; }
    const OptionalText& labelString() const { return labelString_; }

  private:
    std::int32_t inclusion_;
    OptionalText value_;
    OptionalText labelString_;
};

// The host's replacements for receipt texts. Every operation is optional: an absent answer keeps the
// receipt's own text.
class VENDAMO_EXPORT ReceiptTextManager {
  public:
    virtual ~ReceiptTextManager() = default;
    // Labels.
    virtual OptionalText getCardText() const { return std::nullopt; }
    virtual OptionalText getPanSequenceNoText() const { return std::nullopt; }
    virtual OptionalText getGratuityText() const { return std::nullopt; }
    virtual OptionalText getTotalText() const { return std::nullopt; }
    virtual OptionalText getAvailableOfflineSpendingAmountText() const { return std::nullopt; }
    virtual OptionalText getPartialAmountAuthorisedText() const { return std::nullopt; }
    virtual OptionalText getAuthCodeText() const { return std::nullopt; }
    virtual OptionalText getReferenceText() const { return std::nullopt; }
    virtual OptionalText getMerchantText() const { return std::nullopt; }
    virtual OptionalText getTacDefaultText() const { return std::nullopt; }
    virtual OptionalText getTacDenialText() const { return std::nullopt; }
    virtual OptionalText getTacOnlineText() const { return std::nullopt; }
    // Values.
    virtual OptionalText getCashText() const { return std::nullopt; }
    virtual OptionalText getChequeText() const { return std::nullopt; }
    virtual OptionalText getContactlessText() const { return std::nullopt; }
    virtual OptionalText getSaleText() const { return std::nullopt; }
    virtual OptionalText getRefundText() const { return std::nullopt; }
    virtual OptionalText getPINAndSignatureVerifiedText() const { return std::nullopt; }
    virtual OptionalText getPINVerifiedText() const { return std::nullopt; }
    virtual OptionalText getSignatureVerifiedText() const { return std::nullopt; }
    virtual OptionalText getConsumerDeviceVerificationText() const { return std::nullopt; }
    virtual OptionalText getNoCardholderVerificationText() const { return std::nullopt; }
    virtual OptionalText getApprovedText() const { return std::nullopt; }
    virtual OptionalText getPartialApprovalText() const { return std::nullopt; }
    virtual OptionalText getDeclinedText() const { return std::nullopt; }
    virtual OptionalText getRetentionReminderString() const { return std::nullopt; }
    // Copy legend and signature caption.
    virtual OptionalText getMerchantCopyText() const { return std::nullopt; }
    virtual OptionalText getCustomerCopyText() const { return std::nullopt; }
    virtual OptionalText getPleaseSignBelowText() const { return std::nullopt; }
    // The line that opens a receipt sent as a message (naming the merchant's receipt), or none.
    virtual OptionalText getReceiptFromText() const { return std::nullopt; }
    // Closing texts of the layouts that print them.
    virtual OptionalText getRefundPolicy() const { return std::nullopt; }
    virtual OptionalText getTrailerLines() const { return std::nullopt; }
};

// The receipt of one finished transaction as labelled fields and a print order, in the base layout.
// Layouts derive from it and override single construction or rendering steps; a receipt is complete
// when make() returns and is only read afterwards, on its caller's thread.
class VENDAMO_EXPORT ReceiptData : protected AdditionalReceiptDataXmlParserDelegate {
  protected:
    // Only make() builds receipts, so that every layout runs its construction steps.
    struct ConstructionKey {
      private:
        friend class ReceiptData;
        ConstructionKey() = default;
    };

  public:
    using Fields = std::map<std::string, ReceiptField>;
    using Details = std::shared_ptr<const TransactionDetails>;
    static constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

    explicit ReceiptData(ConstructionKey) {}
    ~ReceiptData() override = default;

    // Builds a receipt of layout T for the transaction, on the calling thread.
    template <class T>
    static std::shared_ptr<T> make(Details details) {
        auto receipt = std::make_shared<T>(ConstructionKey{});
        receipt->initWithTransactionDetails(std::move(details));
        return receipt;
    }

    // The layout of the transaction's acquirer and provider (or the base layout), fully populated.
    static std::shared_ptr<ReceiptData> getReceiptDataWithTransactionDetails(Details details);
    static std::shared_ptr<ReceiptData> getSignatureReceiptDataWithTransactionDetails(Details details);
    static std::shared_ptr<ReceiptData> getLinkedRefundReceiptDataWithTransactionDetails(Details details);

    const Fields& getAllFields() const { return receiptFields_; }
    const std::vector<std::string>& getRecommendedOrder() const { return order_; }
    Fields getMandatoryFields() const { return fieldsOfInclusion(1); }
    Fields getOptionalFields() const { return fieldsOfInclusion(2); }

    std::string getPreformattedReceiptText(bool merchantReceipt) const {
        return getPreformattedReceiptTextMerchantReceipt(nullptr, merchantReceipt);
    }
    virtual std::string getPreformattedReceiptTextMerchantReceipt(const ReceiptTextManager* textManager,
                                                                  bool merchantReceipt) const;
    std::string getReceiptLegendMerchantReceipt(const ReceiptTextManager* textManager,
                                                bool merchantReceipt) const;
    virtual OptionalText getLabelForFieldWithKeyTextManager(const ReceiptField& field, std::string_view key,
                                                            const ReceiptTextManager* textManager) const;
    virtual OptionalText getValueForFieldWithKeyTextManager(const ReceiptField& field, std::string_view key,
                                                            const ReceiptTextManager* textManager) const;

    std::size_t indexOfReceiptFieldWithKey(std::string_view key) const;
    bool isNoCvmTransaction() const;

    bool additionalReceiptDataParsingSuccess() const { return additionalReceiptDataParsingSuccess_; }
    const Details& details() const { return details_; }
    const std::vector<std::string>& defaults() const { return defaults_; }
    const std::map<std::string, std::string>& values() const { return values_; }
    const std::map<std::string, std::shared_ptr<CEXIccTag>>& receiptIccTags() const {
        return receiptIccTags_;
    }
    const std::map<std::string, std::shared_ptr<AdditionalReceiptDataItem>>& additionalReceiptData() const {
        return additionalReceiptData_;
    }
    const std::map<std::string, std::string>& mandatoryReceiptLabels() const {
        return mandatoryReceiptLabels_;
    }

  protected:
    // Construction steps, run by initWithTransactionDetails in this order.
    virtual bool parseAdditionalReceiptData(std::optional<vplatform::Error>* error);
    virtual std::map<std::string, std::string> createMandatoryLabels() { return {}; }
    virtual std::map<std::string, std::string> createValues();
    std::vector<std::string> createDefaultValues() const;
    virtual void populateRecieptData(const TransactionDetails& details);
    // The fields every layout opens with: header, merchant, card, type, amounts.
    void populateRecieptTop(const TransactionDetails& details);
    virtual void populateRecieptMid(const TransactionDetails& details);
    virtual bool isUsLayout() const { return false; }

    // The text of a value token in this layout ("(null)" when the layout has none).
    std::string valueText(std::string_view token) const;
    void addField(std::string_view key, OptionalText label, OptionalText value, std::int32_t inclusion);
    void updateReceiptFieldLabels();
    static std::string maskedTerminalId(const OptionalText& id);
    static OptionalText maskedMerchantId(const OptionalText& id);
    OptionalText transactionSourceValue(const TransactionDetails& details) const;

    void parserFinishedParsingAdditionalReceiptDataItem(
        AdditionalReceiptDataXmlParser& parser, std::shared_ptr<AdditionalReceiptDataItem> item) override;
    void parserFinishedParsingSuccessfully(bool success) override {
        additionalReceiptDataParsingSuccess_ = success;
    }

    bool additionalReceiptDataParsingSuccess_ = false;
    Fields receiptFields_;
    std::vector<std::string> order_;
    Details details_;
    std::vector<std::string> defaults_;
    std::map<std::string, std::string> values_;
    std::map<std::string, std::shared_ptr<CEXIccTag>> receiptIccTags_;
    std::map<std::string, std::shared_ptr<AdditionalReceiptDataItem>> additionalReceiptData_;
    std::map<std::string, std::string> mandatoryReceiptLabels_;

  private:
    void initWithTransactionDetails(Details details);
    Fields fieldsOfInclusion(std::int32_t inclusion) const;
};

}  // namespace vendamo
