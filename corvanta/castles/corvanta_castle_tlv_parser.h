#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/common/corvanta_castle_tags.h"
#include "platform/core/value.h"

namespace vendamo {

class CorvantaCastleHelperMethod;
class CorvantaMiddlewareSettings;
class CorvantaFallBackSingleton;

// A human-readable name of an EMV tag, from the bundle resource "EMVTagDescription.json".
struct CorvantaTagDescription {
    std::string tag;
    std::string name;
    std::string tagDescription;
};

// Reads a reader answer's TLV text into a tag dictionary (tag text to value hex text) and turns the
// dictionary of a start answer into the gateway request's card fields. One parser per answer.
class CorvantaCastleTLVParser {
  public:
    // The items of upper-case hex text, each with a one-byte length. Tags come from the reader's
    // table (one, two or three bytes); an unknown tag is skipped as three bytes long. Values of 50
    // and 5F20 become text; empty values are kept only for one-byte tags; a later item replaces an
    // earlier one. 9F39 switches the fallback mode on for "80" and off otherwise. Nothing when a
    // known item runs past the end of the text; an unknown one running past it ends the items.
    std::optional<CorvantaCastleTags> parseTag(std::string_view hex);

    // Writes "entryMode", "iccdata", "card", "expir", "dukpt", "magstripe" and "amount" into the
    // running request (the transaction-state object's holdTransInfoDict) and adds the PIN block
    // under "99". Returns the same dictionary; nothing without one or when a step fails.
    std::optional<CorvantaCastleTags> getStartTransDict(std::optional<CorvantaCastleTags> tags,
                                                        std::int32_t interfaceType);

    // The entry-mode text of a POS entry mode (9F39) text.
    std::string getEntryMode(std::optional<std::string_view> posEntryMode) const;
    // Escapes every character but letters, digits and "-", ".", "_", "~".
    static std::string encodeUrlString(std::string_view text);
    static std::uint32_t intFromHexString(std::string_view hex);

    void initTagArray();
    void fillShortTags();
    void fillLongTags();
    void fillPropTags();
    void displayParsedTags(const CorvantaCastleTags&) const {}

    const std::vector<std::string>& shortTags() const { return shortTags_; }
    const std::vector<std::string>& longTags() const { return longTags_; }
    const std::vector<std::string>& propTags() const { return propTags_; }

  private:
    std::vector<std::string> shortTags_;
    std::vector<std::string> longTags_;
    std::vector<std::string> propTags_;
    std::shared_ptr<CorvantaCastleHelperMethod> paymentCastleHelperMethod_;
    std::shared_ptr<CorvantaMiddlewareSettings> middlewareSettings_;
    std::shared_ptr<CorvantaFallBackSingleton> fallbackSingleton_;
};

}  // namespace vendamo
