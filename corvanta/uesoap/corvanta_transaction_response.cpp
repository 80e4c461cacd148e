/*
 * Fills a transaction record from a SOAP reply: one tag reader is built over the XML, each field
 * is looked up by its tag name, and the text is stored as it is or converted to a number, flag or
 * amount.
 */
#include "corvanta/uesoap/corvanta_transaction_response.h"

#include "corvanta/uesoap/corvanta_xml_text.h"

namespace vendamo {

// Fields without a lookup here, such as maskedCardNum, cardType and receiptInfo, keep their
// defaults for later code to fill.
std::shared_ptr<CorvantaTransactionResponse> CorvantaTransactionResponse::initWithXML(std::string_view xml) {
    const CorvantaSoapTags tags(xml);
    auto r = std::make_shared<CorvantaTransactionResponse>();
    r->RefNum = tags.text("RefNum");
    r->BatchRefNum = corvantaIntegerValue(tags.text("BatchRefNum"));
    r->BatchNum = corvantaIntegerValue(tags.text("BatchNum"));
    r->Result = tags.text("Result");
    r->ResultCode = tags.text("ResultCode");
    r->AuthCode = tags.text("AuthCode");
    r->AvsResultCode = tags.text("AvsResultCode");
    r->AvsResult = tags.text("AvsResult");
    r->CardCodeResultCode = tags.text("CardCodeResultCode");
    r->CardCodeResult = tags.text("CardCodeResult");
    r->ErrorCode = tags.text("ErrorCode");
    r->CustNum = corvantaIntegerValue(tags.text("CustNum"));
    r->Error = tags.text("Error");
    r->AcsUrl = tags.text("AcsUrl");
    r->Payload = tags.text("Payload");
    r->VpasResultCode = tags.text("VpasResultCode");
    r->isDuplicate = corvantaFlagValue(tags.text("isDuplicate"));
    r->ConvertedAmount = CorvantaCurrencyAmount::currencyamountWithString(tags.text("ConvertedAmount"));
    r->ConvertedAmountCurrency = tags.text("ConvertedAmountCurrency");
    r->ConversionRate = CorvantaCurrencyAmount::currencyamountWithString(tags.text("ConversionRate"));
    r->Status = tags.text("Status");
    r->StatusCode = tags.text("StatusCode");
    // Some tag names differ from the field names in case or spelling, here and for RemainBalance
    // and procRefNum, so a lookup cannot be derived from its field.
    r->authAmount = tags.text("AuthAmount");
    r->RemainBalance = tags.text("RemainingBalance");
    r->iccData = tags.text("iccData");
    // Set without consulting the reply.
    r->isSignatureRequire = false;
    r->procRefNum = tags.text("procrefnum");
    return r;
}

}  // namespace vendamo
