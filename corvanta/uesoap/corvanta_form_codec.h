#pragma once

#include <string>
#include <string_view>

#include "platform/core/value.h"

namespace vendamo {

class CorvantaTransactionResponse;

// The "/gate" form body of a request dictionary: "UM" and the key, "=", the encoded value, joined by
// "&" in the dictionary's order. Every value is form-encoded (rawurlencode), so that no value can
// add or override a field; the gateway decodes each value it reads.
struct CorvantaFormBody {
    static std::string build(const vplatform::Value& dictionary);
    // The same body for the debug log: the source key, hash, card, track, chip, DUKPT and PIN fields
    // show "***" in place of their values.
    static std::string redacted(const vplatform::Value& dictionary);
    // A dictionary with the same fields masked, for a log line that shows the dictionary.
    static vplatform::Value redactedDictionary(const vplatform::Value& dictionary);
    // A reply or body text with the masked fields' values replaced (names with or without "UM").
    static std::string redactedForm(std::string_view text);
    static bool isSecretKey(std::string_view key);
    // The text of a dictionary value: a string as it stands, null as empty, others as JSON.
    static std::string valueText(const vplatform::Value& value);
};

// Which reply keys a form operation reads.
enum class CorvantaFormReplyKeys {
    All,             // the twenty keys of a card transaction, "UMiccdata" included
    WithoutIccData,  // signature capture and adjust
    Void,            // "UMstatus", "UMauthCode", "UMresult", "UMerror", "UMerrorcode"
};

// Reads a "/gate" form reply into a response: items split at "&", each at "=", the value
// percent-decoded. Returns false when the text is no form reply (an item without "=", or no "UM"
// key at all); the fields read before that stay.
struct CorvantaFormReply {
    static bool read(std::string_view text, CorvantaTransactionResponse& response,
                     CorvantaFormReplyKeys keys);
};

}  // namespace vendamo
