#pragma once

#include <cstdint>
#include <string>

#include "platform/core/ber_tlv.h"

namespace draviton {

// One entry of the SDK's known-tag list.
struct MPIDescriptionItem {
    std::uint64_t tag = 0;
};

// What the SDK knows of a tag number. A number outside the known-tag list is described by the mark
// 0xFFFFFFFF, so lookups by number never find it; tagID() still gives the number itself.
class MPIDescription {
  public:
    static constexpr std::uint64_t kUndefinedTag = 0xFFFFFFFF;

    static MPIDescription descriptionWithTag(std::uint64_t tag) { return MPIDescription(tag); }
    explicit MPIDescription(std::uint64_t tag = kUndefinedTag);

    // The list entry for the number, or the 0xFFFFFFFF entry (and *unknown set) when it is not listed.
    static MPIDescriptionItem descriptionItemByTag(std::uint64_t tag, bool* unknown = nullptr);
    static bool isKnownTag(std::uint64_t tag);

    const MPIDescriptionItem& item() const { return item_; }
    std::uint64_t tag() const { return tag_; }
    void setTag(std::uint64_t tag) { tag_ = tag; }
    bool isUnknown() const { return unknown_; }
    void setUnknown(bool unknown) { unknown_ = unknown; }
    std::uint64_t tagID() const { return item_.tag == kUndefinedTag ? undefinedTag_ : item_.tag; }
    std::string outline() const;

    // The display name of a listed tag, "UNKNOWN" for any other number.
    static const char* tagNameWithTag(std::uint64_t tag);
    // The SDK's tag descriptions: names in dumps, and which values are masked in logs.
    static const vplatform::ber::TagTable& tagTable();

  private:
    MPIDescriptionItem item_;
    std::uint64_t undefinedTag_ = kUndefinedTag;
    bool unknown_ = false;
    std::uint64_t tag_ = kUndefinedTag;
};

}  // namespace draviton
