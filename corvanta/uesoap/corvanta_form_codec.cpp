/*
 * Turns a request dictionary into "&" separated form text, makes masked renderings of such data,
 * and reads a form reply into a transaction response. Building and masking share one walk over the
 * dictionary, so the two texts differ only in the values of secret keys. The same key test also
 * drives the masking of dictionaries and of finished form text. Reading works the other way: it
 * splits the reply, decodes each value and stores it under the field its key names.
 */
#include "corvanta/uesoap/corvanta_form_codec.h"

#include "corvanta/uesoap/corvanta_transaction_response.h"
#include "corvanta/uesoap/corvanta_url_encoding.h"
#include "corvanta/uesoap/corvanta_xml_text.h"
#include "platform/core/log_masking.h"

namespace vendamo {

namespace {

constexpr std::string_view kMask = "***";

// Anything but an object visits no field, so the form body built from it is empty.
template <class Emit>
void forEachField(const vplatform::Value& dictionary, Emit emit) {
    if (!dictionary.is_object()) return;
    for (const auto& [key, value] : dictionary.items()) emit(key, value);
}

// {"amount": 5} becomes "UMamount=5". Only values are encoded; keys go out as they are and so must
// not contain "&" or "=".
std::string body(const vplatform::Value& dictionary, bool redact) {
    std::string out;
    bool first = true;
    forEachField(dictionary, [&](const std::string& key, const vplatform::Value& value) {
        if (!first) out += '&';
        first = false;
        out += "UM";
        out += key;
        out += '=';
        if (redact && CorvantaFormBody::isSecretKey(key)) {
            out += kMask;
        } else {
            out += CorvantaUrlEncoding::rawurlencode(CorvantaFormBody::valueText(value));
        }
    });
    return out;
}

}  // namespace

// Strings are returned as stored, null becomes empty text, and other values take the form dump()
// gives them.
std::string CorvantaFormBody::valueText(const vplatform::Value& value) {
    if (value.is_string()) return value.get<std::string>();
    if (value.is_null()) return {};
    return value.dump();
}

// The key is tested as given and, when prefixed, also without its prefix, so dictionary keys and
// wire keys get the same answer. A match on either is enough. The length check makes sure a name
// remains after the prefix.
bool CorvantaFormBody::isSecretKey(std::string_view key) {
    // The gateway's own fields carry the prefix "UM" before the name the list knows.
    const bool prefixed =
        key.size() > 2 && (key[0] == 'U' || key[0] == 'u') && (key[1] == 'M' || key[1] == 'm');
    return vplatform::isSecretFieldName(key) || (prefixed && vplatform::isSecretFieldName(key.substr(2)));
}

std::string CorvantaFormBody::build(const vplatform::Value& dictionary) { return body(dictionary, false); }

std::string CorvantaFormBody::redacted(const vplatform::Value& dictionary) { return body(dictionary, true); }

// Builds a new object and leaves the argument untouched; a value that is not an object is returned
// unchanged.
vplatform::Value CorvantaFormBody::redactedDictionary(const vplatform::Value& dictionary) {
    if (!dictionary.is_object()) return dictionary;
    vplatform::Value out = vplatform::Value::object();
    for (const auto& [key, value] : dictionary.items())
        out[key] = isSecretKey(key) ? vplatform::Value(kMask) : value;
    return out;
}

// Separators, keys and items without "=" are copied as they stand, so the text keeps its shape.
// The value of a secret key is replaced up to the next "&", including any further "=" in it.
std::string CorvantaFormBody::redactedForm(std::string_view text) {
    std::string out;
    std::size_t start = 0;
    // Allowing start to equal the size handles the empty item after a final "&", and an empty text
    // as one empty item.
    while (start <= text.size()) {
        const auto amp = text.find('&', start);
        const auto item =
            text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        const auto eq = item.find('=');
        if (eq != std::string_view::npos && isSecretKey(item.substr(0, eq))) {
            out.append(item.substr(0, eq + 1));
            out.append(kMask);
        } else {
            out.append(item);
        }
        if (amp == std::string_view::npos) break;
        out.push_back('&');
        start = amp + 1;
    }
    return out;
}

// True needs "=" in every item and at least one key beginning with "UM". An empty text or a
// trailing "&" therefore gives false. Fields stored before a bad item stay in the response, so a
// caller must go by the return value. When a key repeats, the last one wins.
bool CorvantaFormReply::read(std::string_view text, CorvantaTransactionResponse& r,
                             CorvantaFormReplyKeys keys) {
    bool sawGatewayKey = false;
    std::size_t start = 0;
    while (true) {
        const auto amp = text.find('&', start);
        const auto item =
            text.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
        const auto eq = item.find('=');
        if (eq == std::string_view::npos) return false;
        const auto key = item.substr(0, eq);
        const auto rest = item.substr(eq + 1);
        // Splitting comes before decoding, so an encoded "&" or "=" inside a value cannot break it
        // apart. A second literal "=" ends the value.
        const std::string value = CorvantaUrlEncoding::rawurldecode(rest.substr(0, rest.find('=')));
        // Keys without a field of their own count as well; the prefix is matched in capitals only.
        if (key.rfind("UM", 0) == 0) sawGatewayKey = true;

        // All reads every key below, Void stops after the first five, and any other choice reads
        // everything except UMiccdata. The order of the chain carries this, so a key that the void
        // reply needs must be placed above the voidOnly branch.
        const bool all = keys == CorvantaFormReplyKeys::All;
        const bool voidOnly = keys == CorvantaFormReplyKeys::Void;
        if (key == "UMstatus") {
            r.Status = value;
        } else if (key == "UMauthCode") {
            r.AuthCode = value;
        } else if (key == "UMresult") {
            r.Result = value;
        } else if (key == "UMerror") {
            r.Error = value;
        } else if (key == "UMerrorcode") {
            r.ErrorCode = value;
        } else if (voidOnly) {
            // The void reply reads the five keys above only.
        } else if (key == "UMrefNum") {
            r.RefNum = value;
        } else if (key == "UMbatch") {
            r.BatchNum = corvantaIntegerValue(value);
        } else if (key == "UMavsResult") {
            r.AvsResult = value;
        } else if (key == "UMavsResultCode") {
            r.AvsResultCode = value;
        } else if (key == "UMcvv2Result") {
            r.CardCodeResult = value;
        } else if (key == "UMcvv2ResultCode") {
            r.CardCodeResultCode = value;
        } else if (key == "UMvpasResultCode") {
            r.VpasResultCode = value;
        } else if (key == "UMauthAmount") {
            r.authAmount = value;
        } else if (key == "UMisDuplicate") {
            r.isDuplicate = value == "Y";
        } else if (key == "UMprocRefNum") {
            r.procRefNum = value;
        } else if (key == "UMconvertedAmount") {
            // The precision follows the reply's own fraction digits: "1.2500" is kept as 12500
            // with precision 4.
            r.ConvertedAmount = CorvantaCurrencyAmount::currencyamountWithString(value);
        } else if (key == "UMconvertedAmountCurrency") {
            r.ConvertedAmountCurrency = value;
        } else if (key == "UMconversionRate") {
            r.ConversionRate = CorvantaCurrencyAmount::currencyamountWithString(value);
        } else if (key == "UMcustnum") {
            r.CustNum = corvantaIntegerValue(value);
        } else if (key == "UMiccdata" && all) {
            r.iccData = value;
        }
        if (amp == std::string_view::npos) break;
        start = amp + 1;
    }
    return sawGatewayKey;
}

}  // namespace vendamo
