#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "corvanta/uesoap/corvanta_uesoap_object.h"

namespace vendamo {

// The middleware's record of the receipt fields of one transaction; the response only carries it.
class CorvantaReceiptInfo;

// The outcome of one Corvanta card transaction: filled by the gateway client from the gateway's
// reply and completed by the reader middleware. A plain record; texts are absent until set.
class CorvantaTransactionResponse {
  public:
    // A record filled from the tags of a SOAP reply; a missing tag gives the empty text, 0, false or
    // a zero amount.
    static std::shared_ptr<CorvantaTransactionResponse> initWithXML(std::string_view xml);

    std::string parseTagXmlData(std::string_view tag, std::string_view xml) const {
        return CorvantaUesoapObject().parseTagXmlData(tag, xml);
    }
    static std::string htmlEntityDecode(std::string text) {
        return CorvantaUesoapObject::htmlEntityDecode(std::move(text));
    }
    std::string xmlEntities(const CorvantaText& text) const { return text.value_or(""); }

    CorvantaText RefNum;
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
    CorvantaText CardReadResult;
    CorvantaText ErrorCode;
    CorvantaText Error;
    std::int32_t CustNum = 0;
    CorvantaText AcsUrl;
    CorvantaText Payload;
    CorvantaText VpasResultCode;
    bool isDuplicate = false;
    CorvantaAmountRef ConvertedAmount;
    CorvantaText ConvertedAmountCurrency;
    CorvantaAmountRef ConversionRate;
    CorvantaText Status;
    CorvantaText StatusCode;
    CorvantaText authAmount;
    CorvantaText cashbackAmount;
    CorvantaText iccData;
    bool isSignatureRequire = false;
    std::shared_ptr<CorvantaReceiptInfo> receiptInfo;
    CorvantaText procRefNum;
    CorvantaText maskedCardNum;
    CorvantaText cardHolderName;
    CorvantaText cardType;
    CorvantaText expirationDate;
    std::int32_t cvmResult = 0;
    CorvantaText transactionType;
};

}  // namespace vendamo
