#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vendamo {

// The receipt fields of one card transaction. buildReceipt fills the gateway's answer, the request's
// invoice and command and the two codes it is given; the other fields are plain storage.
class CorvantaReceiptInfo {
  public:
    std::string invoiceNum;
    std::string transResult;
    std::string refNum;
    std::string transError;
    std::string authCode;
    std::string transAID;
    std::string transAIDName;
    std::int32_t transCounter = 0;
    std::string appCryptogram;
    std::string terminalSerialNum;
    std::string maskedCardNum;
    std::string cardHolderName;
    std::string amount;
    std::string tipAmount;
    std::string taxAmount;
    std::string discountAmount;
    std::string command;
    std::string transResponseCode;
    std::string transDataSource;
    std::int32_t cvmResults = 0;
    std::string cardType;
    std::vector<std::string> declinedArrayTags;
};

}  // namespace vendamo
