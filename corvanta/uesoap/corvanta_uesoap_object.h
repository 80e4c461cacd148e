#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvanta/uesoap/corvanta_currency_amount.h"
#include "platform/core/value.h"

namespace vendamo {

using CorvantaText = std::optional<std::string>;
using CorvantaAmountRef = std::shared_ptr<CorvantaCurrencyAmount>;

// The three tag operations every record of the gateway's SOAP types offers.
class CorvantaUesoapObject {
  public:
    virtual ~CorvantaUesoapObject() = default;

    // The text of the first element of that name in the XML text (references decoded), or the empty
    // text when there is none.
    std::string parseTagXmlData(std::string_view tag, std::string_view xml) const;
    // Decodes the five named references and decimal and hexadecimal character references; anything
    // that is no such reference stays as written.
    static std::string htmlEntityDecode(std::string text);
    // The text unchanged; the empty text when none is given.
    std::string xmlEntities(const CorvantaText& text) const { return text.value_or(""); }
};

// Field types the gateway's SOAP interface names but that carry nothing here: their members are kept
// as given.
struct uesoapCheckTrace {
    vplatform::Value fields = vplatform::Value::object();
};
struct uesoapAddress {
    vplatform::Value fields = vplatform::Value::object();
};
struct uesoapCheckData {
    vplatform::Value fields = vplatform::Value::object();
};
struct uesoapRecurring {
    vplatform::Value fields = vplatform::Value::object();
};

class CorvantaUesoapTransactionDetail;
class CorvantaUesoapCreditCardData;

class CorvantaUesoapTransactionResponse : public CorvantaUesoapObject {
  public:
    static std::shared_ptr<CorvantaUesoapTransactionResponse> initWithXML(std::string_view xml);

    std::int32_t RefNum = 0;
    std::int32_t BatchRefNum = 0;
    std::int32_t BatchNum = 0;
    CorvantaText Result;
    CorvantaText ResultCode;
    CorvantaText AuthCode;
    CorvantaText AvsResultCode;
    CorvantaText AvsResult;
    CorvantaText RemainBalance;
    CorvantaText CardCodeResultCode;
    CorvantaText CardCodeResult;
    CorvantaText ErrorCode;
    std::int32_t CustNum = 0;
    CorvantaText Error;
    CorvantaText AcsUrl;
    CorvantaText Payload;
    CorvantaText VpasResultCode;
    bool isDuplicate = false;
    CorvantaAmountRef ConvertedAmount;
    CorvantaText ConvertedAmountCurrency;
    CorvantaAmountRef ConversionRate;
    CorvantaText Status;
    CorvantaText StatusCode;
    CorvantaAmountRef authAmount;
    CorvantaText cashbackAmount;
    CorvantaText iccData;
};

class CorvantaUesoapTransactionObject : public CorvantaUesoapObject {
  public:
    static std::shared_ptr<CorvantaUesoapTransactionObject> initWithXML(std::string_view xml);

    CorvantaText Status;
    std::shared_ptr<CorvantaUesoapTransactionResponse> Response;
    // "Auth Only" is kept as "A" and "Sale" as "S"; any other text as read.
    CorvantaText TransactionType;
    std::shared_ptr<uesoapCheckTrace> CheckTrace;
    CorvantaText DateTime;
    CorvantaText AccountHolder;
    std::shared_ptr<CorvantaUesoapTransactionDetail> Details;
    std::shared_ptr<CorvantaUesoapCreditCardData> CreditCardData;
    CorvantaText User;
    CorvantaText Source;
    CorvantaText ServerIP;
    CorvantaText ClientIP;
    CorvantaText CustomerID;
    std::shared_ptr<uesoapAddress> BillingAddress;
    std::shared_ptr<uesoapAddress> ShippingAddress;
};

// A receipt template. The reference number comes from the tag "RefNum"; "TemplateHTML" and
// "TemplateText" fill the fields of their own names.
class CorvantaUesoapReceipt : public CorvantaUesoapObject {
  public:
    static std::shared_ptr<CorvantaUesoapReceipt> initWithXML(std::string_view xml);

    std::int32_t ReceiptRefNum = 0;
    CorvantaText Name;
    CorvantaText ResultCode;
    CorvantaText Target;
    CorvantaText Subject;
    CorvantaText FromEmail;
    CorvantaText ContentType;
    CorvantaText TemplateHTML;
    CorvantaText TemplateText;
};

class CorvantaUesoapGetReportResponse : public CorvantaUesoapObject {
  public:
    static std::shared_ptr<CorvantaUesoapGetReportResponse> initWithXML(std::string_view xml);

    CorvantaText GetReportReturn;
};

}  // namespace vendamo
