#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvanta/castles/corvanta_castle_flow.h"
#include "corvanta/castles/corvanta_terminal_config_class.h"
#include "corvanta/common/corvanta_castle_tags.h"
#include "corvanta/uesoap/corvanta_uesoap_service.h"
#include "platform/runtime/task_handle.h"

namespace vendamo {

// Answer codes of the reader's card-data answer: its first two hex digits read as a decimal number.
enum CardDataAnswer : long {
    kAnswerChipGoOnline = 42,                // chip card, first cryptogram asks for the gateway
    kAnswerChipDeclined = 43,                // chip card declined on the reader
    kAnswerContactlessApprovedOffline = 44,  // contactless card approved offline
    kAnswerContactlessDeclined = 45,         // contactless card declined on the reader
    kAnswerStillWaiting = 46,                // no card yet: the transaction waits
    kAnswerChipQuickChip = 52,               // chip card read, to finish offline when quick chip is on
    kAnswerMagneticOrKeyed = 53,             // swiped (or keyed, tag 9F39 "01") card
    kAnswerContactlessOnline = 54,           // contactless card to go online (9F39 07 chip, 91 stripe)
};

// Gateway error codes the card-present flow acts on: an invalid PIN (the reader shows the invalid-PIN
// image) and a declined contactless card that must be read on another interface.
inline constexpr long kGatewayErrorInvalidPin = 89155;
inline constexpr long kGatewayErrorChangeInterface = 65;

class CorvantaMiddleware_Castle;
class CorvantaCastleHelperMethod;
class CorvantaMiddlewareDelegate;

// What the reader session does between the reader's answers and the Pavora gateway: the card-present
// transaction (start, card answer, gateway leg, finish step, cancel, void, refund, capture), the
// receipt query, the merchant capabilities and terminal-file update, and the reader file transfer.
// Everything runs on the main thread; gateway completions arrive there.
class CorvantaCastleTransactionFlow final
    : public CorvantaCastleFlow,
      public CorvantaUesoapDelegate,
      public std::enable_shared_from_this<CorvantaCastleTransactionFlow> {
  public:
    // The pause between the gateway's answer and the finish step on the reader.
    static constexpr std::chrono::seconds kFinishDelay{2};
    // The pause before the first terminal-file hash is asked, and between two of them.
    static constexpr std::chrono::seconds kFirstHashDelay{2};
    // A terminal update that hears nothing from the reader or the gateway for this long has failed.
    static constexpr std::chrono::seconds kUpdateIdleTimeout{30};
    static constexpr std::int32_t kWriteChunk = 12800;
    static constexpr std::int32_t kReadSize = 7573;

    // Told of each pause before the finish step as it begins (when, and the seconds asked), so that a
    // measurement can tell the flow's pacing from its work. Process-wide; none by default.
    using PauseObserver = std::function<void(std::chrono::steady_clock::time_point, double)>;
    static void setPauseObserver(PauseObserver observer);

    explicit CorvantaCastleTransactionFlow(std::weak_ptr<CorvantaMiddleware_Castle> device);
    ~CorvantaCastleTransactionFlow() override;

    // ---- Transaction --------------------------------------------------------------------------
    void startTransaction(std::shared_ptr<vplatform::Value> request) override;
    void cancelTransaction() override;
    void voidTransaction(const std::optional<std::string>& refNum) override;
    void captureSignature(std::shared_ptr<vplatform::Value> request) override;
    void adjustTransaction(std::shared_ptr<vplatform::Value> request) override;
    void changeContactlessInterface(const std::shared_ptr<CorvantaTransactionResponse>& response) override;
    void parseStartTransInfo(const std::string& answer) override;
    void captureTrans() override;
    void sendVoidRelease(const std::optional<std::string>& refNum) override;
    bool checkChangeInterfaceRequire(const std::shared_ptr<CorvantaTransactionResponse>& response) override;
    void transactionReported() override;

    void processToGateway(std::optional<CorvantaCastleTags> tags);
    void sendCCDecline(std::optional<CorvantaCastleTags> tags);
    void finishProcessingPayment(std::shared_ptr<CorvantaTransactionResponse> response);
    void delegateTransactionCompleted(std::shared_ptr<CorvantaTransactionResponse> response);
    void sendRefundTrans(const std::optional<std::string>& refNum);
    void checkFallbackMode(const std::optional<CorvantaCastleTags>& tags);
    bool hasIssuerScripts(const std::shared_ptr<CorvantaTransactionResponse>& response) const;
    static bool checkForDoubleTap() { return false; }
    // "<executable> iOS v<short version>b<build> Library Version: 2.3.6"
    std::string softwareIdentifier() const;

    // Gateway completions.
    void runTransactionComplete(std::shared_ptr<CorvantaTransactionResponse> reply) override;
    void refundTransactionComplete(std::shared_ptr<CorvantaTransactionResponse> reply) override;
    void voidReleaseTransactionComplete(std::shared_ptr<CorvantaTransactionResponse> reply) override;
    void voidTransactionComplete(std::shared_ptr<CorvantaTransactionResponse> reply) override;
    void captureTransComplete(std::shared_ptr<CorvantaTransactionResponse> reply) override;
    void captureSignatureComplete(std::shared_ptr<CorvantaTransactionResponse> reply) override;
    void adjustTranstionComplete(std::shared_ptr<CorvantaTransactionResponse> reply) override;

    // ---- Receipts -----------------------------------------------------------------------------
    void getReceipt(const std::optional<std::string>& refNum) override;
    void getReceiptsComplete(const CorvantaResultDictionary& result) override;

    // ---- Merchant capabilities and terminal files ---------------------------------------------
    void getMerchantCapabilities(bool automatic) override;
    void getMerchantCapabilitiesComplete(const std::optional<vplatform::Value>& reply) override;
    void validateMerchantCapability(const vplatform::Value& configs);
    void getTerminalFileHash() override;
    void getTerminalFileHashOf(const std::string& fileName) override;
    void verifyTerminalFiles();
    void downloadRemoteTerminalFiles(const CorvantaTerminalConfigClass* entry);
    void downloadTerminalComplete(const std::optional<vplatform::Value>& reply) override;
    void updateTerminalConfigs() override;
    void getListOfCerts() override;
    void createCertKeys(const vplatform::Value& certInfo) override;
    void sendLogToGateway(const vplatform::Value& logInfo) override;
    void sendLogComplete(const std::optional<vplatform::Value>&) override {}
    void getCertComplete(const std::optional<vplatform::Value>&) override {}
    void createCertKeyComplete(const std::optional<vplatform::Value>& reply) override;

    // ---- Reader file transfer -----------------------------------------------------------------
    void findFileFromDevice(const std::string& fileName) override;
    void readFileFromDevice(const std::string& fileName) override;
    void updateFile(const std::string& fileName, const std::optional<vplatform::Bytes>& content) override;
    void getKSN() override;
    void resetDevice();
    void startReadingFile() override;
    void getFileDataToWrite() override;
    vplatform::Bytes getSubDataToWrite() override;
    void writeFileDataToDevice(const vplatform::Bytes& chunk) override;
    void closingWriteBinary() override;
    void verifyWriteBinary() override;
    void fileTransferRefused() override;
    void terminalUpdateEnded() override;
    static vplatform::Bytes getToWriteData(const vplatform::Bytes& data, std::int32_t start,
                                           std::int32_t end);
    // The app's documents folder with the name appended; nothing for a name that would leave it.
    static std::optional<std::filesystem::path> grabFilePath(std::string_view fileName);
    // Files go to the reader straight from memory: nothing is staged on the device.
    void startToWriteFile() {}

  private:
    std::shared_ptr<CorvantaMiddleware_Castle> device() const { return device_.lock(); }
    CorvantaCastleHelperMethod& helper() const;
    void log(const std::string& line) const;
    std::shared_ptr<CorvantaUesoapService> newService() const;
    std::shared_ptr<CorvantaMiddlewareDelegate> reportable(std::string_view selector) const;
    void complete(std::shared_ptr<CorvantaTransactionResponse> response);
    void completeWithError(const std::string& error);
    void armTransactionTimeout();
    void transactionTimedOut(std::uint64_t serial);
    void gatewayLeg(std::optional<CorvantaCastleTags> tags);
    void sendImage(std::string_view image, std::int32_t pendingStatus);
    // Evaluates a card answer's tags for the gateway request (card fields into the running request).
    std::optional<CorvantaCastleTags> evaluateCard(std::optional<CorvantaCastleTags> tags);
    void endUpdate();
    void failUpdate(const std::string& reason);
    void armUpdateTimeout();

    std::weak_ptr<CorvantaMiddleware_Castle> device_;
    vplatform::TaskHandle transactionTimeout_;
    vplatform::TaskHandle updateTimeout_;
    // The gateway leg after a decline notice must not finish a transaction already completed.
    bool completedOnReader_ = false;
    // The card approved offline: the gateway's answer is shown on the reader, no finish command.
    bool offlineApproved_ = false;
    // Receipt query.
    bool receiptFound_ = false;
    std::string receiptText_;
};

}  // namespace vendamo
