/*
 * Turns the service's result texts into records. Lists go through readList, which splits the text
 * and hands each record to a small reader; a single transaction goes through the CSV reader
 * instead, where a quoted field may hold commas. Results are all or nothing: one short record or
 * one bad date discards everything, and no partial list is returned.
 */
#include "tillora/services/soap/soap_parser.h"

#include "tillora/config/tillora_exception.h"
#include "tillora/services/soap/soap_utils.h"

namespace vendamo {

namespace {

// Empty parts are kept, so positions stay fixed: "a,,b" gives three parts and "a," two, the last
// one empty. Empty text gives one empty part.
std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const auto at = text.find(separator, start);
        parts.emplace_back(
            text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

// Record readers raise on a date not in the SOAP form; the whole result is then unreadable.
template <typename Record, typename Read>
std::optional<std::vector<Record>> readList(const std::optional<std::string>& text, std::size_t fields,
                                            Read read) {
    if (!text || text->empty()) return std::nullopt;
    std::vector<Record> out;
    try {
        for (const auto& record : SOAPParser::parseOutTransactionsAndTransactionStatistics(*text)) {
            // The readers index fields without checks, so the count is tested first; extra fields
            // are ignored. Text that ends in "|" has a last record with one empty field and is
            // refused here.
            if (record.size() < fields) return std::nullopt;
            out.push_back(read(record));
        }
    } catch (const TilloraException&) {
        return std::nullopt;
    }
    return out;
}

}  // namespace

std::vector<std::vector<std::string>> SOAPParser::parseOutTransactionsAndTransactionStatistics(
    std::string_view text) {
    std::vector<std::vector<std::string>> records;
    for (const auto& record : split(text, '|')) records.push_back(split(record, ','));
    return records;
}

std::vector<std::string> SOAPParser::parseOutTransaction(std::string_view text) {
    // The first CSV row. A field that opens with a double quote runs to the quote that is followed by
    // a comma or the end, commas included; quotes stay in the field. A lone quote is a plain field.
    std::vector<std::string> fields;
    std::string field;
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // A quote closes a field only where the field can end, so in "a""b" the inner quotes do
        // not close it.
        const bool lastOfField =
            i + 1 == text.size() || text[i + 1] == ',' || text[i + 1] == '\n' || text[i + 1] == '\r';
        if (quoted) {
            field += c;
            if (c == '"' && lastOfField) quoted = false;
        } else if (c == ',') {
            fields.push_back(std::move(field));
            // A moved-from string has no certain content, so it is cleared before the next field.
            field.clear();
        } else if (c == '\n' || c == '\r') {
            // Line breaks end the row only outside quotes; inside they are part of the field.
            break;
        } else {
            if (c == '"' && field.empty() && !lastOfField) quoted = true;
            field += c;
        }
    }
    // The last field has no comma after it to store it. Empty text thus gives one empty field.
    fields.push_back(std::move(field));
    // Drops the enclosing pair of quotes, while doubled quotes inside stay doubled: "a""b" becomes
    // a""b. The length test spares a field that is a lone quote.
    for (auto& f : fields)
        if (f.size() >= 2 && f.front() == '"' && f.back() == '"') f = f.substr(1, f.size() - 2);
    return fields;
}

std::optional<std::vector<SOAPTransaction>> SOAPParser::transactionsFromSoapResponse(
    const std::optional<std::string>& text) {
    // The values are positional and must follow the member order of SOAPTransaction. Fields 1 and
    // 6 are the dates that can make the whole list unreadable.
    return readList<SOAPTransaction>(text, 7, [](const std::vector<std::string>& f) {
        return SOAPTransaction{f[0],
                               SOAPUtils::sdkStringFromSoapString(f[1]),
                               f[2],
                               SOAPUtils::numberFromString(f[3]),
                               SOAPUtils::numberFromString(f[4]),
                               f[5],
                               SOAPUtils::sdkStringFromSoapString(f[6])};
    });
}

std::optional<std::vector<SOAPTransactionStatistics>> SOAPParser::transactionStatisticsFromSoapResponse(
    const std::optional<std::string>& text) {
    return readList<SOAPTransactionStatistics>(text, 7, [](const std::vector<std::string>& f) {
        return SOAPTransactionStatistics{
            SOAPUtils::integerFromString(f[0]), SOAPUtils::integerFromString(f[1]),
            SOAPUtils::integerFromString(f[2]), f[3],
            SOAPUtils::numberFromString(f[4]),  SOAPUtils::numberFromString(f[5]),
            SOAPUtils::numberFromString(f[6])};
    });
}

std::optional<SOAPExtendedTransaction> SOAPParser::transactionFromSoapResponse(
    const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    const auto f = parseOutTransaction(*text);
    // 18 because f[17] is the highest index read. The first six fields come in the order of a list
    // record, but the local date is the last one here, not the seventh.
    if (f.size() < 18) return std::nullopt;
    try {
        SOAPExtendedTransaction t;
        t.guid = f[0];
        t.dateAndTimeUtc = SOAPUtils::sdkStringFromSoapString(f[1]);
        t.currencyAlpha = f[2];
        t.currencyCode = SOAPUtils::numberFromString(f[3]);
        t.amount = SOAPUtils::numberFromString(f[4]);
        t.cardDigits = f[5];
        t.resultID = SOAPUtils::integerFromString(f[6]);
        t.stateID = SOAPUtils::integerFromString(f[7]);
        t.settlementStateID = SOAPUtils::integerFromString(f[8]);
        t.userReference = f[9];
        t.cardSchemeID = SOAPUtils::integerFromString(f[10]);
        t.cardTypeID = SOAPUtils::integerFromString(f[11]);
        t.transactionTypeID = SOAPUtils::integerFromString(f[12]);
        t.amountRefunded = SOAPUtils::numberFromString(f[13]);
        // Kept as sent, so its form is not checked like that of the two dates.
        t.expiryDate = f[14];
        t.refundable = SOAPUtils::boolFromString(f[15]);
        t.voidable = SOAPUtils::boolFromString(f[16]);
        t.dateAndTimeLocal = SOAPUtils::sdkStringFromSoapString(f[17]);
        return t;
    } catch (const TilloraException&) {
        return std::nullopt;
    }
}

}  // namespace vendamo
