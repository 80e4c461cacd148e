#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vendamo {

// Splits the text of a magnetic-stripe swipe (track 1 or track 2) into card number, holder name and
// expiry, checks the expiry against today and classifies the number. It holds card data: never log
// its fields.
class CorvantaMWCCParser {
  public:
    CorvantaMWCCParser() = default;
    // Track 1 above 40 characters, track 2 from 21 to 40; anything else leaves the card fields empty.
    static CorvantaMWCCParser initWithMagSwipe(std::string_view swipe);

    // Positive: 2 Visa, 1 Master Card, 3 American Express, 10 Discover, 4 Diners, 28 JCB, 20 a
    // fifteen-digit number beginning with 2, 33 fourteen digits beginning with 5 outside the ranges.
    // Negative: -12 length, -13 check digit, -14 no range.
    static std::int32_t calCardType(std::string_view number);
    static std::int32_t calMaskedCardType(std::string_view masked);
    // MMYY or MM, a separator and YY; false for a month past or a year gone, at the wall clock's
    // local date.
    bool verifyExpDate(std::string_view expiry) const;

    std::string creditCardNumber;
    std::string creditCardExpDate;
    std::string creditCardCVV;
    std::string creditCardHolderName;
    std::string creditCardAvsStreet;
    std::string creditCardAvsZip;
    std::string creditCardChargeAmount;
    std::string invoiceNumber;
    bool isValidExp = false;
    bool isValidCard = false;
    std::int32_t cardType = 0;

  private:
    void clearCard();
    // True when the field held an expiry (four characters or more).
    bool takeExpiry(std::string_view field);
};

}  // namespace vendamo
