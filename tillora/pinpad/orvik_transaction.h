#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/bytes.h"
#include "platform/services/location_manager.h"
#include "tillora/config/cex_icc_tag.h"
#include "tillora/config/currency_impl.h"
#include "tillora/config/optional_text.h"
#include "tillora/vureduduxml/vure_dudu_xml.h"

namespace vendamo {

// What the host's start call asks of an Orvik transaction.
struct OrvikTransactionRequest {
    std::int64_t amount = 0;
    std::int64_t amountType = 0;
    OptionalText reference;
    std::optional<std::chrono::system_clock::time_point> date;
    std::shared_ptr<CurrencyImpl> currency;
    std::optional<VureDuduXml> vureDuduXml;
};

// One Orvik transaction: the host's request and what the transaction gathers from the card, the pad
// and the gateway, with what can be read from those alone. The driver's write thread owns it; a new
// transaction begins it whole, so nothing of the one before is carried over.
class OrvikTransaction {
  public:
    using Request = OrvikTransactionRequest;
    using Values = std::map<std::string, vplatform::Bytes>;

    struct Data {
        std::int64_t gratuity = 0;
        std::int32_t numInsertAttempts = 0;
        Values track2Data;
        std::vector<std::shared_ptr<CEXIccTag>> iccTags;
        std::vector<std::shared_ptr<CEXIccTag>> fallForwardIccTags;
        OptionalText track2;
        OptionalText keySerialNumber;
        std::int32_t transactionState = 0;
        std::uint64_t currentProcessType = 0;
        OptionalText offlineAuthCode;
        std::optional<vplatform::location::Location> location;
    };

    // Where the card's details were read from: the stripe's track 2, a contactless read (its track 2
    // equivalent), or the chip's tags.
    enum class CardSource { Chip, Stripe, ContactlessRead };
    struct CardDetails {
        OptionalText maskedPan;
        OptionalText maskedTrack2;
        OptionalText expiry;
    };

    // Clears what the last transaction gathered and takes the host's request.
    void begin(Request request);

    Data& data() { return data_; }
    const Data& data() const { return data_; }
    Request& request() { return request_; }
    const Request& request() const { return request_; }

    // The amount with the gratuity, in minor units.
    std::int64_t totalMinor() const { return request_.amount + data_.gratuity; }
    // Whether the total is over a configured maximum (-1: none).
    bool exceedsMaximum(std::int64_t maximum) const { return maximum != -1 && maximum < totalMinor(); }
    // The request's currency, or the given one when the host named none.
    std::shared_ptr<CurrencyImpl> currencyOr(std::shared_ptr<CurrencyImpl> fallback) const {
        return request_.currency ? request_.currency : std::move(fallback);
    }
    // The masked track 2 the pad reported for a swiped card, empty when it reported none.
    vplatform::Bytes maskedStripeTrack2() const;
    // The masked card number, masked track 2 and expiry the host is told of.
    CardDetails cardDetails(CardSource source) const;

  private:
    Request request_;
    Data data_;
};

}  // namespace vendamo
