#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/value.h"

namespace vendamo {

// The tag dictionary of a reader answer: tag text (upper-case hex) to value text, kept in the order
// the tags first came. Tags and values share one text buffer, so reading a whole answer costs two
// allocations; views handed out stay valid until the dictionary changes.
class CorvantaCastleTags {
  public:
    struct Entry {
        std::string_view tag;
        std::string_view value;
    };

    CorvantaCastleTags() = default;
    // Room for `textBytes` of tags and values and for `entries` tags.
    CorvantaCastleTags(std::size_t textBytes, std::size_t entries);
    // The text members of a dictionary.
    static CorvantaCastleTags fromValue(const vplatform::Value& dictionary);

    std::size_t size() const { return slots_.size(); }
    bool empty() const { return slots_.empty(); }
    Entry at(std::size_t index) const;
    std::optional<std::string_view> find(std::string_view tag) const;
    bool contains(std::string_view tag) const { return find(tag).has_value(); }
    // Adds the tag, or gives it the new value in its old place.
    void set(std::string_view tag, std::string_view value);
    // Adds a tag the caller knows is not present yet, from text that is not this dictionary's own.
    void appendNew(std::string_view tag, std::string_view value);

    vplatform::Value toValue() const;
    // Compact JSON of the dictionary.
    std::string toJson() const;

    bool operator==(const CorvantaCastleTags& other) const { return toValue() == other.toValue(); }

  private:
    struct Slot {
        std::uint32_t tagAt;
        std::uint32_t tagLength;
        std::uint32_t valueAt;
        std::uint32_t valueLength;
    };
    std::uint32_t append(std::string_view text);

    std::string text_;
    std::vector<Slot> slots_;
};

}  // namespace vendamo
