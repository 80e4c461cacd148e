#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/core/value.h"

namespace vendamo {

class CorvantaTransactionResponse;

// The steps the reader session hands over to: the card-present transaction, the start answer, the
// merchant capabilities and terminal files, the reader file transfer and receipts. The session calls
// them on the main thread; with no flow set, they do nothing.
class CorvantaCastleFlow {
  public:
    virtual ~CorvantaCastleFlow() = default;

    // Transaction.
    virtual void startTransaction(std::shared_ptr<vplatform::Value> request) = 0;
    virtual void cancelTransaction() = 0;
    virtual void voidTransaction(const std::optional<std::string>& refNum) = 0;
    virtual void captureSignature(std::shared_ptr<vplatform::Value> request) = 0;
    virtual void adjustTransaction(std::shared_ptr<vplatform::Value> request) = 0;
    virtual void changeContactlessInterface(const std::shared_ptr<CorvantaTransactionResponse>& response) = 0;
    // The start answer: the frame's hex text without its length, check byte still at the end.
    virtual void parseStartTransInfo(const std::string& answer) = 0;
    virtual void captureTrans() = 0;
    virtual void sendVoidRelease(const std::optional<std::string>& refNum) = 0;
    virtual bool checkChangeInterfaceRequire(
        const std::shared_ptr<CorvantaTransactionResponse>& response) = 0;
    virtual void getReceipt(const std::optional<std::string>& refNum) = 0;

    // Merchant capabilities, terminal files and certifications.
    virtual void getMerchantCapabilities(bool automatic) = 0;
    virtual void getMerchantCapabilitiesComplete(const std::optional<vplatform::Value>& reply) = 0;
    // The next file's hash during a terminal update.
    virtual void getTerminalFileHash() = 0;
    // One file's hash, asked by the app.
    virtual void getTerminalFileHashOf(const std::string& fileName) = 0;
    virtual void updateTerminalConfigs() = 0;
    virtual void getListOfCerts() = 0;
    virtual void createCertKeys(const vplatform::Value& certInfo) = 0;
    virtual void sendLogToGateway(const vplatform::Value& logInfo) = 0;
    virtual void sendLogComplete(const std::optional<vplatform::Value>& reply) = 0;

    // Reader file transfer.
    virtual void findFileFromDevice(const std::string& fileName) = 0;
    virtual void readFileFromDevice(const std::string& fileName) = 0;
    virtual void updateFile(const std::string& fileName, const std::optional<vplatform::Bytes>& content) = 0;
    virtual void getKSN() = 0;
    virtual void startReadingFile() = 0;
    virtual void getFileDataToWrite() = 0;
    virtual vplatform::Bytes getSubDataToWrite() = 0;
    virtual void writeFileDataToDevice(const vplatform::Bytes& chunk) = 0;
    virtual void closingWriteBinary() = 0;
    virtual void verifyWriteBinary() = 0;

    // The session reported the running transaction's one completion.
    virtual void transactionReported() {}
    // The reader refused a file select or a block of a write: the write stops here.
    virtual void fileTransferRefused() {}
    // The session wrote the last queued terminal file and reported the update's end.
    virtual void terminalUpdateEnded() {}
};

}  // namespace vendamo
