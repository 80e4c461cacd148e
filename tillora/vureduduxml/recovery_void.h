#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tillora/config/optional_text.h"

namespace vendamo {

// The void that undoes a request whose outcome the library does not know, and the gateway reference
// the failed request carried.
class RecoveryVoidInfo {
  public:
    RecoveryVoidInfo(std::string recoveryVoidRequest, OptionalText originalVureDuduRef)
        : recoveryVoidRequest_(std::move(recoveryVoidRequest)),
          originalVureDuduRef_(std::move(originalVureDuduRef)) {}
    static RecoveryVoidInfo initWithRecoveryVoidRequestOriginalVureDuduRef(std::string request,
                                                                           OptionalText ref) {
        return {std::move(request), std::move(ref)};
    }

    const std::string& recoveryVoidRequest() const { return recoveryVoidRequest_; }
    void setRecoveryVoidRequest(std::string v) { recoveryVoidRequest_ = std::move(v); }
    const OptionalText& originalVureDuduRef() const { return originalVureDuduRef_; }
    void setOriginalVureDuduRef(OptionalText v) { originalVureDuduRef_ = std::move(v); }

  private:
    std::string recoveryVoidRequest_;
    OptionalText originalVureDuduRef_;
};

// Where one element sits in a document: `start` at the "<" of its start tag, `end` just past its end
// tag, the content between `contentStart` and `contentEnd` (equal for an empty element).
struct XmlElementSpan {
    std::size_t start = 0;
    std::size_t contentStart = 0;
    std::size_t contentEnd = 0;
    std::size_t end = 0;
};

// Builds recovery voids from documents as they were sent. Elements are found in the document itself,
// by name without regard to ASCII letter case and with or without attributes, so every offset found
// is an offset of the text that is edited.
class RecoveryVoidBuilder {
  public:
    // The first element of this name starting in [from, to); a start tag without its end tag counts
    // as not found.
    static std::optional<XmlElementSpan> findElement(std::string_view xml, std::string_view name,
                                                     std::size_t from = 0,
                                                     std::size_t to = std::string_view::npos);
    // The content range (location, length) of the tag written without attributes: after the first
    // "<tag>", up to the next "</tag>".
    static std::optional<std::pair<std::size_t, std::size_t>> rangeOfTagValue(std::string_view tag,
                                                                              std::string_view xml);
    // The request with its gateway reference set to `operationReference` (added first in the
    // transaction details when it had none) and its message type element replaced, attributes and all,
    // by <MessageType>Void</MessageType>. Nothing when the document has no transaction details.
    static std::optional<RecoveryVoidInfo> build(std::string_view document,
                                                 std::string_view operationReference);
};

}  // namespace vendamo
