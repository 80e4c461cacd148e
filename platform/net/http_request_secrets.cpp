/*
 * Finds the secret values of a request and masks them in text meant for logs and errors. The
 * constructor does all the gathering, from the caller's own list, the URL, the headers and the
 * body, and leaves the values sorted for concealed(), which only reads them. Values recognised by
 * their field's name pass through addNamed and its minimum length; listed secrets and the URL's
 * password go straight to add. loggableUrl joins this masking with redactedUrl.
 */
#include "platform/net/http_request_secrets.h"

#include <algorithm>

#include "platform/core/ascii_case.h"
#include "platform/core/bounded_json.h"
#include "platform/core/hex.h"
#include "platform/core/log_masking.h"
#include "platform/net/http_error.h"

namespace vplatform {

namespace {

// "%2F" as "/", and "+" as a blank in form and query values.
std::string percentDecoded(std::string_view text, bool plusAsBlank) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must lie within the text. A "%" without two hexadecimal digits after it is
        // copied as it stands, so malformed input is kept and not refused.
        if (text[i] == '%' && i + 2 < text.size()) {
            const int high = hex::digitValue(text[i + 1]);
            const int low = hex::digitValue(text[i + 2]);
            if (high >= 0 && low >= 0) {
                out.push_back(static_cast<char>(high * 16 + low));
                i += 2;
                continue;
            }
        }
        out.push_back(plusAsBlank && text[i] == '+' ? ' ' : text[i]);
    }
    return out;
}

// The text to find must not be empty, as an empty one matches at every position and the loop would
// not end. HttpRequestSecrets::add keeps empty values out.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    // The search goes on behind the inserted text, so the replacement is never searched itself.
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Each "name=value" of a query or form body, split at "&".
template <class Emit>
void forEachPair(std::string_view text, Emit emit) {
    while (!text.empty()) {
        const auto amp = text.find('&');
        const std::string_view pair = text.substr(0, amp);
        // The name is decoded so that it can be compared, but the value is passed on raw, letting
        // the caller record both spellings. The split is at the first "=", so "k=a=b" has the
        // value "a=b"; a pair without "=" is skipped.
        if (const auto eq = pair.find('='); eq != std::string_view::npos)
            emit(percentDecoded(pair.substr(0, eq), true), pair.substr(eq + 1));
        if (amp == std::string_view::npos) break;
        text.remove_prefix(amp + 1);
    }
}

// The text of every leaf element whose local name marks a secret ("<ns:Password>s</ns:Password>").
template <class Emit>
void forEachSecretElement(std::string_view xml, Emit emit) {
    // A plain scan from one "<" to the next, without building a tree. Nested elements are reached
    // because the search resumes just behind the current "<", not behind the element.
    for (std::size_t at = xml.find('<'); at != std::string_view::npos; at = xml.find('<', at + 1)) {
        const std::size_t nameStart = at + 1;
        // Closing tags, declarations and comments open no element of their own.
        if (nameStart >= xml.size() || xml[nameStart] == '/' || xml[nameStart] == '?' ||
            xml[nameStart] == '!')
            continue;
        const std::size_t nameEnd = xml.find_first_of(" \t\r\n/>", nameStart);
        if (nameEnd == std::string_view::npos) return;
        std::string_view name = xml.substr(nameStart, nameEnd - nameStart);
        if (const auto colon = name.rfind(':'); colon != std::string_view::npos)
            name.remove_prefix(colon + 1);
        const std::size_t close = xml.find('>', nameEnd);
        if (close == std::string_view::npos) return;
        // A self-closing element such as "<Password/>" has no text; what follows its ">" belongs
        // to the element around it.
        if (xml[close - 1] == '/' || !isSecretFieldName(name)) continue;
        const std::size_t textEnd = xml.find('<', close + 1);
        if (textEnd == std::string_view::npos) return;
        emit(xml.substr(close + 1, textEnd - close - 1));
    }
}

// The strings and numbers under every key whose name marks a secret, at any depth.
template <class Emit>
void forEachSecretJsonValue(const Value& root, Emit emit) {
    // An explicit stack takes the place of recursion, so deep nesting does not use up the call
    // stack. It holds pointers into root, which must stay unchanged during the walk.
    std::vector<std::pair<const Value*, bool>> pending{{&root, false}};  // (value, under a secret key)
    while (!pending.empty()) {
        // The pair is copied, since a reference to it would dangle after pop_back.
        const auto [value, secret] = pending.back();
        pending.pop_back();
        if (value->is_object()) {
            // The mark is inherited: once a key is secret, everything below it is too, whatever
            // the inner keys are called. Booleans and nulls are passed over, as masking "true"
            // would hide ordinary text.
            for (const auto& [key, item] : value->items())
                pending.emplace_back(&item, secret || isSecretFieldName(key));
        } else if (value->is_array()) {
            for (const auto& item : *value) pending.emplace_back(&item, secret);
        } else if (secret && value->is_string()) {
            emit(value->get<std::string>());
        } else if (secret && value->is_number()) {
            emit(value->dump());
        }
    }
}

}  // namespace

HttpRequestSecrets::HttpRequestSecrets(const HttpRequest& request) {
    for (const auto& secret : request.secrets) add(secret);

    const std::string_view url = request.url;
    const auto schemeEnd = url.find("://");
    const std::size_t authorityStart = schemeEnd == std::string_view::npos ? 0 : schemeEnd + 3;
    const std::string_view rest = url.substr(authorityStart);
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // Splits at the last "@" as redactedUrl does, then at the first ":", so "u:p@q@host" yields
    // the password "p@q". A user name without a password adds nothing.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        const std::string_view user = authority.substr(0, at);
        if (const auto colon = user.find(':'); colon != std::string_view::npos) {
            add(std::string(user.substr(colon + 1)));
            // Outside queries and forms a "+" is an ordinary character, so it is not decoded to a
            // blank.
            add(percentDecoded(user.substr(colon + 1), false));
        }
    }
    if (const auto query = url.find('?'); query != std::string_view::npos) {
        // Without a "#" the length is computed from npos and comes out huge, which substr cuts to
        // the end of the URL. For "u?a=1#t" it is 5 - 1 - 1 = 3, giving "a=1".
        const std::string_view text = url.substr(query + 1, url.find('#', query) - query - 1);
        forEachPair(text, [&](const std::string& name, std::string_view value) {
            if (!isSecretFieldName(name)) return;
            // The raw spelling is needed as well: concealed() encodes with uppercase digits and
            // would not find a value written with "%2f".
            addNamed(std::string(value));
            addNamed(percentDecoded(value, true));
        });
    }

    for (const auto& [name, value] : request.headers) {
        if (!isSecretFieldName(name)) continue;
        addNamed(value);
        // "Bearer <credentials>", "Basic <credentials>": the credentials stand alone elsewhere.
        if (const auto blank = value.find(' '); blank != std::string::npos) addNamed(value.substr(blank + 1));
    }

    addFromBody(request);
    // Longest first, so that a secret containing another is masked whole. With "abc" replaced
    // before "abcdef", the "def" would stay readable.
    std::sort(values_.begin(), values_.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

void HttpRequestSecrets::addFromBody(const HttpRequest& request) {
    if (request.body.empty()) return;
    const std::string_view body = asText(request.body);
    // The type is searched for a part of its name, so parameters such as a charset and types such
    // as "application/problem+json" also match.
    const std::string type = asciiLower(findHeader(request.headers, "Content-Type").value_or(""));
    const auto first = body.find_first_not_of(" \t\r\n");
    const char lead = first == std::string_view::npos ? '\0' : body[first];
    // A declared form type wins over the look of the body. For the others the first character that
    // is not blank can decide too, so JSON or XML sent without a Content-Type is still recognised.
    if (type.find("x-www-form-urlencoded") != std::string::npos) {
        forEachPair(body, [&](const std::string& name, std::string_view value) {
            if (!isSecretFieldName(name)) return;
            addNamed(std::string(value));
            addNamed(percentDecoded(value, true));
        });
    } else if (type.find("json") != std::string::npos || lead == '{' || lead == '[') {
        if (const auto parsed = parseJson(body))
            forEachSecretJsonValue(*parsed, [&](std::string value) { addNamed(std::move(value)); });
    } else if (type.find("xml") != std::string::npos || lead == '<') {
        forEachSecretElement(body, [&](std::string_view value) { addNamed(std::string(value)); });
    }
}

// A very short value would also match inside unrelated words and numbers and mask them, so values
// found by name need a minimum length.
void HttpRequestSecrets::addNamed(std::string value) {
    if (value.size() >= kMinNamedSecret) add(std::move(value));
}

void HttpRequestSecrets::add(std::string value) {
    if (value.empty() || std::find(values_.begin(), values_.end(), value) != values_.end()) return;
    values_.push_back(std::move(value));
}

std::string HttpRequestSecrets::concealed(std::string_view text) const {
    std::string out(text);
    for (const auto& secret : values_) {
        replaceAll(out, secret, kMask);
        // A secret may have been encoded on its way into the text: "a b/c" is also looked for as
        // "a%20b%2Fc" and "a+b%2Fc". Where encoding changes nothing, the pass above has already
        // done the work.
        for (const auto& encoded : {percentEncodeComponent(secret), percentEncodeFormValue(secret)})
            if (encoded != secret) replaceAll(out, encoded, kMask);
    }
    return out;
}

// redactedUrl removes the user part, query and fragment, and the masking then covers secrets in
// what remains, such as a path segment. Each call gathers the secrets anew, body included.
std::string loggableUrl(const HttpRequest& request) {
    return HttpRequestSecrets(request).concealed(redactedUrl(request.url));
}

}  // namespace vplatform
