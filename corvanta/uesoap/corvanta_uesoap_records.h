#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "corvanta/uesoap/corvanta_uesoap_object.h"

namespace vendamo {

// Invoice, order, clerk and amount data of one transaction in the gateway's SOAP shape.
class CorvantaUesoapTransactionDetail : public CorvantaUesoapObject {
  public:
    static std::shared_ptr<CorvantaUesoapTransactionDetail> initWithXML(std::string_view xml);

    // The fifteen SOAP body tags of the detail, every value escaped.
    std::string getXML() const;

    CorvantaText Invoice;
    CorvantaText PONum;
    CorvantaText OrderID;
    CorvantaText Clerk;
    CorvantaText CheckNum;
    CorvantaText Terminal;
    CorvantaText Table;
    CorvantaText Description;
    CorvantaText Comments;
    CorvantaText amountOwe;  // tag "Amount"
    CorvantaText taxAmount;  // tag "Tax"
    std::int32_t Currency = 0;
    CorvantaAmountRef Tip;
    bool NonTax = false;
    bool AllowPartialAuth = false;
    CorvantaAmountRef Shipping;
    CorvantaAmountRef Discount;
    CorvantaAmountRef Subtotal;
};

// Card data in the gateway's SOAP shape. `EmvData` is read from the tag "EmvData".
class CorvantaUesoapCreditCardData : public CorvantaUesoapObject {
  public:
    static std::shared_ptr<CorvantaUesoapCreditCardData> initWithXML(std::string_view xml);

    CorvantaText CardType;
    CorvantaText CardNumber;
    CorvantaText CardExpiration;
    CorvantaText CardCode;
    CorvantaText AvsStreet;
    CorvantaText AvsZip;
    bool CardPresent = false;
    CorvantaText MagStripe;
    CorvantaText EmvData;
    CorvantaText DUKPT;
    CorvantaText Signature;
    CorvantaText TermType;
    CorvantaText MagSupport;
    CorvantaText XID;
    CorvantaText CAVV;
    std::int32_t ECI = 0;
    bool InternalCardAuth = false;
    CorvantaText Pares;
};

// A gateway request gathered in the SOAP shape; the middleware uses it for the software
// identification its requests carry.
struct CorvantaUesoapTransactionRequestObject {
    CorvantaText Command;
    bool IgnoreDuplicate = false;
    CorvantaText AuthCode;
    CorvantaText RefNum;
    CorvantaText AccountHolder;
    std::shared_ptr<CorvantaUesoapTransactionDetail> Details;
    std::shared_ptr<CorvantaUesoapCreditCardData> CreditCardData;
    std::shared_ptr<uesoapCheckData> CheckData;
    CorvantaText ClientIP;
    CorvantaText CustomerID;
    std::shared_ptr<uesoapAddress> BillingAddress;
    std::shared_ptr<uesoapAddress> ShippingAddress;
    bool CustReceipt = false;
    CorvantaText CustReceiptName;
    CorvantaText Software;
    CorvantaText Location;
    std::shared_ptr<uesoapRecurring> RecurringBilling;
    CorvantaText LineItemData;
    CorvantaText CustomFieldsData;
    CorvantaText EntryMode;
};

}  // namespace vendamo
