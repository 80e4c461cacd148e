/*
 * Carries the data of one online authorisation from the code that collects it to the code that
 * sends it. The constructor moves the texts and lists into the object and the accessors read them
 * back; there are no setters, so a change means building another request. Nothing is checked on
 * the way, neither codes nor amounts, so a reader must cope with absent texts and with numbers
 * outside the ranges listed for the class.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "tillora/codec/cex_icc_tag.h"
#include "tillora/config/optional_text.h"
#include "tillora/vureduduxml/cex_records.h"

namespace vendamo {

// One online authorisation as a PIN-pad driver hands it to the gateway request layer. Every field is
// set once, by the constructor. Transaction types: 1 sale, anything else a refund. Interface types:
// 0 none, 1 chip, 2 magnetic stripe, 3 contactless EMV, 4 contactless magnetic stripe.
class OnlineAuthRequest {
  public:
    using IccTags = std::vector<std::shared_ptr<CEXIccTag>>;
    using ExtendedProperties = std::vector<std::shared_ptr<CEXExtendedProperty>>;

    // The text parameters share one type and several stand side by side, so two swapped arguments
    // still compile: callers must keep this exact order. Texts and lists are taken by value and
    // moved into the fields.
    OnlineAuthRequest(std::int64_t transactionType, OptionalText amount, std::int64_t amountType,
                      OptionalText gratuity, OptionalText reference, OptionalText track2,
                      OptionalText maskedTrack2, OptionalText offlineAuthCode, std::uint64_t interfaceType,
                      IccTags iccTags, ExtendedProperties extendedProperties, bool iccFallback)
        : transactionType_(transactionType),
          amount_(std::move(amount)),
          amountType_(amountType),
          gratuity_(std::move(gratuity)),
          reference_(std::move(reference)),
          track2_(std::move(track2)),
          maskedTrack2_(std::move(maskedTrack2)),
          offlineAuthCode_(std::move(offlineAuthCode)),
          interfaceType_(interfaceType),
          iccTags_(std::move(iccTags)),
          extendedProperties_(std::move(extendedProperties)),
          iccFallback_(iccFallback) {}

    std::int64_t transactionType() const { return transactionType_; }
    const OptionalText& amount() const { return amount_; }
    std::int64_t amountType() const { return amountType_; }
    const OptionalText& gratuity() const { return gratuity_; }
    const OptionalText& reference() const { return reference_; }
    const OptionalText& track2() const { return track2_; }
    const OptionalText& maskedTrack2() const { return maskedTrack2_; }
    const OptionalText& offlineAuthCode() const { return offlineAuthCode_; }
    std::uint64_t interfaceType() const { return interfaceType_; }
    // The list can't be changed through this reference, but its elements are shared pointers to
    // non-const tags, so another holder of a tag can still alter it.
    const IccTags& iccTags() const { return iccTags_; }
    const ExtendedProperties& extendedProperties() const { return extendedProperties_; }
    bool iccFallback() const { return iccFallback_; }

  private:
    std::int64_t transactionType_;
    OptionalText amount_;
    std::int64_t amountType_;
    OptionalText gratuity_;
    OptionalText reference_;
    OptionalText track2_;
    OptionalText maskedTrack2_;
    OptionalText offlineAuthCode_;
    std::uint64_t interfaceType_;
    IccTags iccTags_;
    ExtendedProperties extendedProperties_;
    bool iccFallback_;
};

}  // namespace vendamo
