#include "tillora/pinpad/orvik_transaction.h"

#include "tillora/config/card_masking.h"
#include "tillora/config/utils.h"

namespace vendamo {

namespace {
// The pad's tag of the masked track 2 of a swiped card.
constexpr const char* kMaskedTrack2Key = "dfae22";
}  // namespace

void OrvikTransaction::begin(Request request) {
    request_ = std::move(request);
    data_ = {};
}

vplatform::Bytes OrvikTransaction::maskedStripeTrack2() const {
    const auto found = data_.track2Data.find(kMaskedTrack2Key);
    return found == data_.track2Data.end() ? vplatform::Bytes() : found->second;
}

OrvikTransaction::CardDetails OrvikTransaction::cardDetails(CardSource source) const {
    CardDetails card;
    if (source != CardSource::Stripe) {
        for (const auto& tag : data_.iccTags) {
            if (!tag || !tag->tag()) continue;
            const std::string& name = *tag->tag();
            if (name == "0xdfae5a") {
                card.maskedPan = CardMasking::getMaskedPanBeginningIndex(tag->value(), 6);
            } else if (name == "0xdfae57" || name == "0xdfae6b") {
                card.maskedTrack2 = tag->value();
            } else if (name == "0x5f24") {
                card.expiry = tag->value();
            }
        }
    } else {
        const auto masked = data_.track2Data.find(kMaskedTrack2Key);
        if (masked != data_.track2Data.end())
            card.maskedTrack2 = std::string(masked->second.begin(), masked->second.end());
    }
    if (source != CardSource::Chip) {
        card.maskedPan = CardMasking::getMaskedPanFromTrack2BeginningIndex(card.maskedTrack2, 6);
        card.expiry = Utils::expiryDateFromTrack2(card.maskedTrack2);
    }
    return card;
}

}  // namespace vendamo
