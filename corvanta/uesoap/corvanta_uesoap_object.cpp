#include "corvanta/uesoap/corvanta_uesoap_object.h"

#include <cstdint>

#include "corvanta/uesoap/corvanta_uesoap_records.h"
#include "corvanta/uesoap/corvanta_xml_text.h"
#include "platform/core/hex.h"

namespace vendamo {

namespace {

void appendUtf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

// One digit of a numeric character reference, hexadecimal or decimal; -1 when it is none.
int referenceDigit(char c, bool hex) {
    if (hex) return vplatform::hex::digitValue(c);
    return c >= '0' && c <= '9' ? c - '0' : -1;
}

bool isBoundary(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ';'; }

// A code that names a character: not 0, not a surrogate, within the character range.
bool isCharacterCode(std::uint32_t code) {
    return code != 0 && code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF);
}

}  // namespace

std::string CorvantaUesoapObject::parseTagXmlData(std::string_view tag, std::string_view xml) const {
    return CorvantaSoapTags(xml).text(tag);
}

std::string CorvantaUesoapObject::htmlEntityDecode(std::string text) {
    if (text.find('&') == std::string::npos) return text;
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    const std::string_view in(text);
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"&amp;", '&'}, {"&apos;", '\''}, {"&quot;", '"'}, {"&lt;", '<'}, {"&gt;", '>'}};
    std::size_t i = 0;
    while (i < in.size()) {
        const auto amp = in.find('&', i);
        if (amp == std::string_view::npos) {
            out.append(in.substr(i));
            break;
        }
        out.append(in.substr(i, amp - i));
        i = amp;
        bool named = false;
        for (const auto& [ref, c] : kNamed) {
            if (in.substr(i, ref.size()) == ref) {
                out.push_back(c);
                i += ref.size();
                named = true;
                break;
            }
        }
        if (named) continue;
        if (in.substr(i, 2) != "&#") {
            out.push_back('&');
            ++i;
            continue;
        }
        std::size_t j = i + 2;
        const bool hex = j < in.size() && in[j] == 'x';
        if (hex) ++j;
        const std::size_t digitsFrom = j;
        std::uint64_t code = 0;
        while (j < in.size() && referenceDigit(in[j], hex) >= 0) {
            code = code * (hex ? 16 : 10) + static_cast<std::uint64_t>(referenceDigit(in[j], hex));
            if (code > 0x10FFFF) code = 0x110000;  // out of range; keep it from growing
            ++j;
        }
        if (j > digitsFrom && isCharacterCode(static_cast<std::uint32_t>(code))) {
            appendUtf8(out, static_cast<std::uint32_t>(code));
            if (j < in.size() && in[j] == ';') ++j;
            i = j;
            continue;
        }
        // Not a number, or no character: the reference stays as written up to its boundary.
        std::size_t end = i + 2 + (hex ? 1 : 0);
        while (end < in.size() && !isBoundary(in[end])) ++end;
        out.append(in.substr(i, end - i));
        i = end;
    }
    return out;
}

std::shared_ptr<CorvantaUesoapTransactionResponse> CorvantaUesoapTransactionResponse::initWithXML(
    std::string_view xml) {
    const CorvantaSoapTags tags(xml);
    auto r = std::make_shared<CorvantaUesoapTransactionResponse>();
    r->RefNum = corvantaIntegerValue(tags.text("RefNum"));
    r->BatchRefNum = corvantaIntegerValue(tags.text("BatchRefNum"));
    r->BatchNum = corvantaIntegerValue(tags.text("BatchNum"));
    r->Result = tags.text("Result");
    r->ResultCode = tags.text("ResultCode");
    r->AuthCode = tags.text("AuthCode");
    r->AvsResultCode = tags.text("AvsResultCode");
    r->AvsResult = tags.text("AvsResult");
    r->RemainBalance = tags.text("RemainingBalance");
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
    r->authAmount = CorvantaCurrencyAmount::currencyamountWithString(tags.text("AuthAmount"));
    r->cashbackAmount = tags.text("cashback");
    r->iccData = tags.text("iccData");
    return r;
}

std::shared_ptr<CorvantaUesoapTransactionObject> CorvantaUesoapTransactionObject::initWithXML(
    std::string_view xml) {
    const CorvantaSoapTags tags(xml);
    auto r = std::make_shared<CorvantaUesoapTransactionObject>();
    std::string type = tags.text("TransactionType");
    if (type == "Auth Only") type = "A";
    if (type == "Sale") type = "S";
    r->TransactionType = type;
    r->DateTime = tags.text("DateTime");
    r->AccountHolder = tags.text("AccountHolder");
    r->User = tags.text("User");
    r->Source = tags.text("Source");
    r->ServerIP = tags.text("ServerIP");
    r->ClientIP = tags.text("ClientIP");
    r->CustomerID = tags.text("CustomerID");
    r->Status = tags.text("Status");
    return r;
}

std::shared_ptr<CorvantaUesoapReceipt> CorvantaUesoapReceipt::initWithXML(std::string_view xml) {
    const CorvantaSoapTags tags(xml);
    auto r = std::make_shared<CorvantaUesoapReceipt>();
    r->ReceiptRefNum = corvantaIntegerValue(tags.text("RefNum"));
    r->Name = tags.text("Name");
    r->ResultCode = tags.text("ResultCode");
    r->Target = tags.text("Target");
    r->Subject = tags.text("Subject");
    r->FromEmail = tags.text("FromEmail");
    r->ContentType = tags.text("ContentType");
    r->TemplateHTML = tags.text("TemplateHTML");
    r->TemplateText = tags.text("TemplateText");
    return r;
}

std::shared_ptr<CorvantaUesoapGetReportResponse> CorvantaUesoapGetReportResponse::initWithXML(
    std::string_view xml) {
    auto r = std::make_shared<CorvantaUesoapGetReportResponse>();
    r->GetReportReturn = CorvantaSoapTags(xml).text("getReportReturn");
    return r;
}

std::shared_ptr<CorvantaUesoapTransactionDetail> CorvantaUesoapTransactionDetail::initWithXML(
    std::string_view xml) {
    const CorvantaSoapTags tags(xml);
    auto r = std::make_shared<CorvantaUesoapTransactionDetail>();
    r->Currency = corvantaIntegerValue(tags.text("Currency"));
    r->NonTax = corvantaFlagValue(tags.text("NonTax"));
    r->Invoice = tags.text("Invoice");
    r->PONum = tags.text("PONum");
    r->OrderID = tags.text("OrderID");
    r->Clerk = tags.text("Clerk");
    r->Terminal = tags.text("Terminal");
    r->Table = tags.text("Table");
    r->Description = tags.text("Description");
    r->Comments = tags.text("Comments");
    r->amountOwe = tags.text("Amount");
    r->taxAmount = tags.text("Tax");
    r->Tip = CorvantaCurrencyAmount::currencyamountWithString(tags.text("Tip"));
    r->Shipping = CorvantaCurrencyAmount::currencyamountWithString(tags.text("Shipping"));
    r->Discount = CorvantaCurrencyAmount::currencyamountWithString(tags.text("Discount"));
    r->Subtotal = CorvantaCurrencyAmount::currencyamountWithString(tags.text("Subtotal"));
    r->AllowPartialAuth = corvantaFlagValue(tags.text("AllowPartialAuth"));
    return r;
}

std::string CorvantaUesoapTransactionDetail::getXML() const {
    std::string out;
    const auto part = [&out](std::string_view tag, std::string_view type, std::string_view value) {
        out += '<';
        out += tag;
        out += " xsi:type=\"";
        out += type;
        out += "\">";
        out += corvantaXmlEscape(value);
        out += "</";
        out += tag;
        out += '>';
    };
    const auto amountText = [](const CorvantaAmountRef& a) { return a ? a->toString() : std::string(); };
    part("Amount", "xsd:double", amountOwe.value_or(""));
    part("Clerk", "xsd:string", Clerk.value_or(""));
    part("Currency", "xsd:integer", std::to_string(Currency));
    part("Description", "xsd:string", Description.value_or(""));
    part("Discount", "xsd:double", amountText(Discount));
    part("Invoice", "xsd:string", Invoice.value_or(""));
    part("OrderID", "xsd:string", OrderID.value_or(""));
    part("PONum", "xsd:string", PONum.value_or(""));
    part("Shipping", "xsd:double", amountText(Shipping));
    part("Subtotal", "xsd:double", amountText(Subtotal));
    part("Table", "xsd:string", Table.value_or(""));
    part("Tax", "xsd:double", taxAmount.value_or(""));
    part("Terminal", "xsd:string", Terminal.value_or(""));
    part("Tip", "xsd:double", amountText(Tip));
    part("AllowPartialAuth", "xsd:boolean", AllowPartialAuth ? "Yes" : "No");
    return out;
}

std::shared_ptr<CorvantaUesoapCreditCardData> CorvantaUesoapCreditCardData::initWithXML(
    std::string_view xml) {
    const CorvantaSoapTags tags(xml);
    auto r = std::make_shared<CorvantaUesoapCreditCardData>();
    r->CardType = tags.text("CardType");
    r->CardNumber = tags.text("CardNumber");
    r->CardExpiration = tags.text("CardExpiration");
    r->CardCode = tags.text("CardCode");
    r->AvsStreet = tags.text("AvsStreet");
    r->AvsZip = tags.text("AvsZip");
    r->CardPresent = corvantaFlagValue(tags.text("CardPresent"));
    r->MagStripe = tags.text("MagStripe");
    r->EmvData = tags.text("EmvData");
    r->DUKPT = tags.text("DUKPT");
    r->Signature = tags.text("Signature");
    r->TermType = tags.text("TermType");
    r->MagSupport = tags.text("MagSupport");
    r->XID = tags.text("XID");
    r->CAVV = tags.text("CAVV");
    r->ECI = corvantaIntegerValue(tags.text("ECI"));
    r->InternalCardAuth = corvantaFlagValue(tags.text("InternalCardAuth"));
    r->Pares = tags.text("Pares");
    return r;
}

}  // namespace vendamo
