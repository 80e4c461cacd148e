#pragma once

// What of a request no log line or error may show, wherever it stands: the path, the query, a header or
// the body. A request's secrets are the values it lists in `HttpRequest::secrets`, and those that
// fields named as secrets (isSecretFieldName) carry: header fields (and the credentials after an
// authorization scheme), query parameters, the fields of a form or JSON body, the leaf elements of an
// XML body, and the URL's password. A named field's value shorter than four characters is a flag or a
// code ("V", "01"), not worth garbling a path for; a listed secret is masked whatever its length.

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/vplatform_export.h"
#include "platform/net/http_message.h"

namespace vplatform {

class VPLATFORM_EXPORT HttpRequestSecrets {
  public:
    static constexpr std::string_view kMask = "****";
    static constexpr std::size_t kMinNamedSecret = 4;

    explicit HttpRequestSecrets(const HttpRequest& request);

    // The text with every secret, as it stands or percent-encoded, replaced by kMask.
    std::string concealed(std::string_view text) const;
    // Longest first, so that a secret inside another goes with it.
    const std::vector<std::string>& values() const { return values_; }

  private:
    void addFromBody(const HttpRequest& request);
    void addNamed(std::string value);
    void add(std::string value);

    std::vector<std::string> values_;
};

// The URL as a log line or an error shows it: user, password, query and fragment left out
// (redactedUrl), and every secret of the request masked where it stands in what is left.
VPLATFORM_EXPORT std::string loggableUrl(const HttpRequest& request);

}  // namespace vplatform
