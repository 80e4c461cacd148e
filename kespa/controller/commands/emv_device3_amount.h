#pragma once

// The rules for money handed to a reader: which inputs an amount request carries, the checks of
// amount, cashback, currency code, exponent and currency characters, which transaction types take an
// amount or a cashback, and the reader tags they become (9C, 9F02, 9F03, 5F2A, 5F36, DF32, DF851E,
// DF65). Stateless: every check returns the first error it meets (nothing when valid); the caller
// reports it and sends nothing. Amounts are exact decimals, never binary floating point.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/value.h"

namespace draviton {

struct EmvDevice3_AmountError {
    std::int32_t errorType = 0;  // an error type of the global numbering (50 to 55)
    std::string message;
};

class EmvDevice3_Amount {
  public:
    using Value = vplatform::Value;
    using Bytes = vplatform::Bytes;
    using Check = std::optional<EmvDevice3_AmountError>;

    // ---- Checks: nothing when valid, else the first error ----------------------------------------
    // The full check of an amount request (StartEmv or SetAmount).
    static Check isValidAmount_InputData_StartEmvOrSetAmount(const Value& dict);
    // The check of an amount-entry request.
    static Check isValidAmount_InputData_EnableInputAmount(const Value& dict);
    static Check isValidAmount_MandatoryCheckingKeyString(const Value& dict, std::string_view key);
    // Each passes when its key is absent.
    static Check isValidAmount_CurrencyCode(const Value& dict);
    static Check isValidAmount_CurrencyExponent(const Value& dict);
    static Check isValidAmount_CurrencyCharacters(const Value& dict);
    static Check isValidAmount_AmountOrCashbackFormatNumberOfExponent(std::string_view text, int decimals);
    static Check isValidAmount_AmountVsTransactionType(const Value& dict);
    // Passes when the key is absent or holds a number.
    static Check isValidClass_AmountKeyNumber(const Value& dict, std::string_view key);

    // ---- Values -----------------------------------------------------------------------------------
    // "currencyExponent" when present, else the minor units of "currencyCode"; -1 when unknown.
    static int getNumberOfExponent(const Value& dict);
    // 0, 2, 3 or 4 by the ISO 4217 table; -1 for a code outside it.
    static int getNumberOfExponentByCode(long code);
    static int getNumberOfExponentByCodeString(std::string_view code);
    // Twelve digits of minor units.
    static std::string getAmountTagValue_AmountOrCashbackNumberOfExponent(std::string_view text,
                                                                          int decimals);
    static std::uint8_t getAmountTagValue_TransactionType_UC(std::int64_t type);
    static std::string getAmountTagValue_TransactionType(std::int64_t type);
    static std::string getAmountTagValue_AmountInputType(std::int64_t type);
    static std::uint8_t getAmountTagValue_CurrencyExponent(int decimals);
    static Bytes getAmountTagValue_CurrencyCode(std::string_view code);
    // The glyphs back to back (the old form with a count byte first); nullopt for more than three
    // entries (error 52 "Invalid currencyCharacters").
    static std::optional<Bytes> getAmountTagValue_CurrencyCharactersIsOldProtocol(const Value& characters,
                                                                                  bool isOldProtocol);
    // The 16-byte glyph of a currency character as hex, or "NotFound".
    static std::string getCurrencyCharacterHexString(std::int64_t value);

    // ---- Payloads ---------------------------------------------------------------------------------
    // 9C, 9F02, 9F03, 5F2A, 5F36 and DF32 of a checked amount request.
    static Bytes getAmountPayload_CompletedAmount_StartEmvOrSetAmount(const Value& dict);
    // 5F2A, 5F36, DF32, DF851E, DF65 (current form) or code, exponent byte and counted glyphs (old form).
    static Bytes getAmountPayload_CompletedAmount_EnableInputAmountIsOldProtocol(const Value& dict,
                                                                                 bool isOldProtocol);
    // Reader digits back to a decimal text with `decimals` places; empty for empty digits or N > 4.
    static std::string getAmountStringByNumberOfExponentAmountTagValue(int decimals, std::string_view digits);

    static std::string getAmountDebugString_TransactionType(std::int64_t type);
    static std::string getAmountDebugString_AmountInputType(std::int64_t type);
};

}  // namespace draviton
