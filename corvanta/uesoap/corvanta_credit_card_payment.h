#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvanta/uesoap/corvanta_uesoap_service.h"

namespace vendamo {

class CorvantaMiddlewareSettings;

inline constexpr const char* validCardMsg = "Credit card is valid";
inline constexpr const char* invalidCardMsg = "Credit card is invalid";
inline constexpr const char* validExpDate = "Valid expiration date";
inline constexpr const char* invalidExpDate = "Invalid expiration date";
inline constexpr const char* invalidExpYear =
    "Expiration year needs to be greater than or equal to the current year";
inline constexpr const char* invalidExpMonth =
    "Expiration month needs to be greater than or equal to the current month";

// Receives the gateway's answer to a payment, on the main queue; null when handing it over failed.
class CorvantaCreditCardPaymentDelegate {
  public:
    virtual ~CorvantaCreditCardPaymentDelegate() = default;
    virtual void finishProcessingPayment(std::shared_ptr<CorvantaTransactionResponse> response) = 0;
};

// A self-contained card payment: reads number, holder and expiry from a stripe track, checks the
// number (Luhn, at least 12 digits) and the expiry (against the current month of the device's time
// zone), classifies numbers by range and starts a sale through the gateway client's form transaction.
class CorvantaCreditCardPayment : public CorvantaUesoapDelegate,
                                  public std::enable_shared_from_this<CorvantaCreditCardPayment> {
  public:
    static constexpr std::int32_t kChipDataPaymentType = 200003;

    static std::shared_ptr<CorvantaCreditCardPayment> init();
    CorvantaCreditCardPayment();  // use init(); public for make_shared

    void parseMagswipeData(const std::optional<std::string>& track);
    bool verifyCreditCard(std::string_view number);
    bool verifyExpDate(std::string_view expiry);
    static std::int32_t calCardType(std::string_view number);
    static std::int32_t calMaskedCardType(std::string_view number);
    bool isJCBCard(std::string_view number) const;
    void processCCPayment();
    void runTransactionComplete(std::shared_ptr<CorvantaTransactionResponse> response) override;

    std::string getCCVerifyMsg = "You didn't verify any credit card yet";
    std::string getExpDateVerifyMsg = "You didn't verify any expiration date yet";
    std::shared_ptr<CorvantaMiddlewareSettings> conSharedManager;
    std::weak_ptr<CorvantaCreditCardPaymentDelegate> delegate;
    std::optional<std::string> creditCardNumber;
    std::optional<std::string> creditCardExpDate;
    std::optional<std::string> creditCardCVV;
    std::optional<std::string> creditCardHolderName;
    std::optional<std::string> creditCardAvsStreet;
    std::optional<std::string> creditCardAvsZip;
    std::optional<std::string> creditCardChargeAmount;
    std::optional<std::string> invoiceNumber = std::string("10000");
    bool isValidExp = false;
    CorvantaDictionary holdTransInfoDict;
    std::string transactionCommand;
    bool isCardSwipe = false;
    std::string magStripData;
    std::int32_t holdTransCardPaymentType = 0;
    std::optional<std::string> libraryString;
    std::string getProcessCCFailMsg = "You didn't process any credit card yet";

  private:
    void clearCardFields();
};

}  // namespace vendamo
