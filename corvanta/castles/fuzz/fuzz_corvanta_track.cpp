// Swipe text as the Castles reader and the keyed-card path hand it over, as any text: the card
// fields that come out are taken from the swipe (a number of digits and stars no longer than it), and
// a card classified by the swipe reader is classified the same from the number it kept.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "corvanta/castles/corvanta_mwcc_parser.h"
#include "corvanta/uesoap/corvanta_credit_card_payment.h"

namespace {

bool corvantaDigitsAndStars(std::string_view text) {
    return text.find_first_not_of("0123456789*") == std::string_view::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vendamo;
    const std::string swipe(reinterpret_cast<const char*>(data), size);

    const auto parsed = CorvantaMWCCParser::initWithMagSwipe(swipe);
    if (!corvantaDigitsAndStars(parsed.creditCardNumber) || parsed.creditCardNumber.size() > size ||
        parsed.creditCardHolderName.size() > size || parsed.creditCardExpDate.size() > size)
        __builtin_trap();
    if (parsed.isValidCard && CorvantaMWCCParser::calCardType(parsed.creditCardNumber) != parsed.cardType)
        __builtin_trap();
    (void)CorvantaMWCCParser::calCardType(swipe);
    (void)CorvantaMWCCParser::calMaskedCardType(swipe);
    (void)parsed.verifyExpDate(swipe);

    const auto payment = CorvantaCreditCardPayment::init();
    payment->parseMagswipeData(swipe);
    if (payment->creditCardNumber &&
        (!corvantaDigitsAndStars(*payment->creditCardNumber) || payment->creditCardNumber->size() > size))
        __builtin_trap();
    if (payment->creditCardHolderName && payment->creditCardHolderName->size() > size) __builtin_trap();
    (void)payment->verifyExpDate(swipe);
    (void)CorvantaCreditCardPayment::calMaskedCardType(swipe);
    return 0;
}
