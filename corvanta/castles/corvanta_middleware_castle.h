#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/castles/corvanta_castle_frame_assembler.h"
#include "corvanta/castles/corvanta_terminal_config_class.h"
#include "platform/accessory/accessory.h"
#include "platform/accessory/session.h"
#include "platform/accessory/stream.h"
#include "platform/core/notification_center.h"
#include "platform/core/value.h"

namespace vendamo {

class CorvantaMiddlewareDelegate;
class CorvantaCastleFlow;
class CorvantaCastleHelperMethod;
class CorvantaMiddlewareSettings;
class CorvantaTransactionResponse;

// What the terminal-file update and the reader file transfer keep between the reader's answers.
struct CorvantaCastleFileTransfer {
    std::vector<CorvantaTerminalConfigClass> holdRemoteConfigFileArry;
    std::vector<CorvantaTerminalConfigClass> terminalConfigFileArry;
    std::vector<CorvantaTerminalConfigClass> filesToUpdateArry;
    std::vector<CorvantaTerminalConfigClass> downloadFileArry;
    vplatform::Value remoteConfigJsonDict;
    std::int32_t readFileCount = 0;
    std::int32_t downloadFileCount = 0;
    bool isReadFile = false;
    std::int32_t readFileSizeCount = 0;
    std::int32_t totalReadFileSizeCount = 0;
    vplatform::Bytes holdReadFileData;
    std::int32_t fileIndex = 0;
    vplatform::Bytes totalFileData;
    vplatform::Bytes totalTransferFileMutableData;
    std::int32_t totalWriteFileCount = 0;
    std::int32_t startWriteIndex = 0;
    std::int32_t writeDataLength = 0;
};

// The Castles MP200 reader session: finds the reader among the connected accessories by its protocol
// string, holds one accessory session with both streams on the main queue, writes commands through
// one output queue, reassembles and checks the reader's answers and routes each by the command
// awaiting it (`status`). Everything runs on the main thread; nothing is locked.
class CorvantaMiddleware_Castle final : public vplatform::accessory::StreamDelegate,
                                        public vplatform::accessory::AccessoryDelegate,
                                        public std::enable_shared_from_this<CorvantaMiddleware_Castle> {
  public:
    // The command whose answer is awaited, and so how the next answer is read.
    enum PendingCommand : std::int32_t {
        kPendingStartTransaction = 3,
        kPendingFinish = 4,
        kPendingEndingCommand = 7,
        kPendingNothing = 8,
        kPendingSelectForRead = 10,
        kPendingFileHash = 11,
        kPendingNamedFileHash = 14,
        kPendingSelectForWrite = 15,
        kPendingWriteBlock = 16,
        kPendingCloseWrite = 17,
        kPendingVerifyWrite = 18,
        kPendingReset = 19,
        kPendingDeviceInfo = 20,
        kPendingAutoDeviceInfo = 21,
        kPendingSetClock = 22,
        kPendingCancel = 23,
        kPendingKsn = 24,
        kPendingNone = 25,
        kPendingQuickChip = 26,
    };
    static constexpr std::size_t kReadChunk = 2048;

    // A process-wide session that nothing in the middleware uses; the facade makes its own.
    static std::shared_ptr<CorvantaMiddleware_Castle> getInstance();
    static void resetForTesting();

    CorvantaMiddleware_Castle();
    ~CorvantaMiddleware_Castle() override;
    CorvantaMiddleware_Castle(const CorvantaMiddleware_Castle&) = delete;
    CorvantaMiddleware_Castle& operator=(const CorvantaMiddleware_Castle&) = delete;

    // Not retained.
    std::shared_ptr<CorvantaMiddlewareDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<CorvantaMiddlewareDelegate> delegate) { delegate_ = std::move(delegate); }
    std::shared_ptr<CorvantaCastleFlow> flow() const { return flow_; }
    void setFlow(std::shared_ptr<CorvantaCastleFlow> flow) { flow_ = std::move(flow); }
    const std::shared_ptr<CorvantaCastleHelperMethod>& paymentCastleHelperMethod() const {
        return paymentCastleHelperMethod_;
    }
    const std::shared_ptr<CorvantaMiddlewareSettings>& middlewareSetting() const {
        return middlewareSetting_;
    }

    // ---- Link -----------------------------------------------------------------------------------

    // Resets the link state, binds the singletons, observes accessory connections and scans.
    void initializeDevice();
    // Opens a session with the first connected accessory that offers the Castles protocol; nothing
    // while connected.
    void scanForDevices();
    void connectDevice();
    void goOnline();
    void disconnectDevice();
    void goOffline();
    bool isDeviceOnline();
    void closeConnection();
    void stopDataSession();
    void setupSession(std::shared_ptr<vplatform::accessory::Session> session);
    void _accessoryDidConnect(const vplatform::Notification& notification);
    // Only the reader's own accessory going away closes the link.
    void _accessoryDidDisconnect(const vplatform::Notification& notification);
    void disconnectAccessory();
    // Queues a command and writes what the stream takes now; the rest follows as the stream reports
    // space. A command not yet begun is replaced by the next one; one partly written is finished
    // first, so the reader never sees a cut frame.
    void sendAndLength(const std::uint8_t* bytes, std::int32_t length);
    void writeDataToOutputStream();
    void streamHandleEvent(vplatform::accessory::Stream& stream,
                           vplatform::accessory::StreamEvent event) override;
    // Forgets a partly received answer: a transaction, void or refund begins.
    void clearAnswerBuffers() { assembler_.clear(); }
    // Sends transactionComplete: to the delegate. A transaction the flow opened completes once: a
    // second report of it is dropped.
    void reportTransactionComplete(std::shared_ptr<CorvantaTransactionResponse> response);

    // ---- Device information ---------------------------------------------------------------------
    void readDeviceInfo();
    void autoReadDeviceInfo();
    const std::optional<vplatform::Value>& getDeviceInfo() const { return holdDeviceInfo_; }
    void sendSetRTCCmd();

    // ---- Transaction, terminal files, file transfer, receipts: handed to the flow ----------------
    void startTransaction(std::shared_ptr<vplatform::Value> request);
    void cancelTransaction();
    void voidTransaction(const std::optional<std::string>& refNum);
    void captureSignature(std::shared_ptr<vplatform::Value> request);
    void adjustTransaction(std::shared_ptr<vplatform::Value> request);
    void changeContactlessInterface(const std::shared_ptr<CorvantaTransactionResponse>& response);
    void sendVoidRelease(const std::optional<std::string>& refNum);
    void getReceipt(const std::optional<std::string>& refNum);
    void getMerchantCapabilities(bool automatic);
    void getMerchantCapabilitiesComplete(const std::optional<vplatform::Value>& reply);
    void getTerminalFileHash(const std::string& fileName);
    void findFileFromDevice(const std::string& fileName);
    void readFileFromDevice(const std::string& fileName);
    void updateFile(const std::string& fileName, const std::optional<vplatform::Bytes>& content);
    void getKSN();
    void getListOfCerts();
    void createCertKeys(const vplatform::Value& certInfo);
    void sendLogToGateway(const vplatform::Value& logInfo);
    void sendLogComplete(const std::optional<vplatform::Value>& reply);

    // ---- Gateway replies relayed to the delegate ------------------------------------------------
    void createCertKeyComplete(const std::optional<vplatform::Value>& reply);
    void captureSignatureComplete(std::shared_ptr<CorvantaTransactionResponse> reply);
    void adjustTranstionComplete(std::shared_ptr<CorvantaTransactionResponse> reply);
    void delegateVoidCompleted(std::shared_ptr<CorvantaTransactionResponse> reply);

    // ---- State ----------------------------------------------------------------------------------
    bool isConnected() const { return isConnected_; }
    bool isReadyToWrite() const { return isReadyToWrite_; }
    bool isFirstTimeConnect() const { return isFirstTimeConnect_; }
    bool autoGetMerchantCap() const { return autoGetMerchantCap_; }
    void setAutoGetMerchantCap(bool on) { autoGetMerchantCap_ = on; }
    bool updatingInProgress() const { return updatingInProgress_; }
    void setUpdatingInProgress(bool on) { updatingInProgress_ = on; }
    const std::shared_ptr<vplatform::accessory::Accessory>& openAccessory() const { return openAccessory_; }
    const std::shared_ptr<vplatform::accessory::Session>& session() const { return session_; }
    const std::vector<std::shared_ptr<vplatform::accessory::Accessory>>& accessoriesArrayList() const {
        return accessoriesArrayList_;
    }
    const std::vector<std::shared_ptr<vplatform::accessory::Accessory>>& foundAccessoriesAryList() const {
        return foundAccessoriesAryList_;
    }
    std::int32_t status() const { return status_; }
    void setStatus(std::int32_t status) { status_ = status; }
    const std::optional<std::string>& transactionCmd() const { return transactionCmd_; }
    void setTransactionCmd(std::optional<std::string> command) { transactionCmd_ = std::move(command); }
    const std::shared_ptr<vplatform::Value>& holdStartTransInfoDict() const {
        return holdStartTransInfoDict_;
    }
    void setHoldStartTransInfoDict(std::shared_ptr<vplatform::Value> request) {
        holdStartTransInfoDict_ = std::move(request);
    }
    const std::shared_ptr<CorvantaTransactionResponse>& finishTransResponse() const {
        return finishTransResponse_;
    }
    void setFinishTransResponse(std::shared_ptr<CorvantaTransactionResponse> response) {
        finishTransResponse_ = std::move(response);
    }
    CorvantaCastleFileTransfer& fileTransfer() { return fileTransfer_; }

    // Bytes of an answer received but not yet whole; bytes of commands not yet written.
    std::size_t pendingAnswerBytes() const { return assembler_.pending(); }
    std::size_t pendingWriteBytes() const;

  private:
    struct Outgoing {
        vplatform::Bytes bytes;
        std::size_t written = 0;
    };

    void openStreams();
    void readAnswers();
    void routeAnswer(const std::string& answer);
    void finishAnswer(const std::string& answer);
    void cancelAnswer();
    void deviceInfoAnswer(const std::string& answer, bool automatic);
    void fileHashAnswer(const std::string& answer);
    void fileBlockAnswer(const std::string& answer);
    void fileClosedAnswer();
    void log(const std::string& line) const;
    void send(const vplatform::Bytes& command);
    template <class Call>
    void report(std::string_view selector, Call&& call);

    std::weak_ptr<CorvantaMiddlewareDelegate> delegate_;
    std::shared_ptr<CorvantaCastleFlow> flow_;
    std::shared_ptr<CorvantaCastleHelperMethod> paymentCastleHelperMethod_;
    std::shared_ptr<CorvantaMiddlewareSettings> middlewareSetting_;

    bool isConnected_ = false;
    bool isReadyToWrite_ = false;
    bool isFirstTimeConnect_ = true;
    bool autoGetMerchantCap_ = false;
    bool updatingInProgress_ = false;
    bool registeredForNotifications_ = false;
    std::shared_ptr<vplatform::accessory::Accessory> openAccessory_;
    std::shared_ptr<vplatform::accessory::Session> session_;
    std::shared_ptr<vplatform::Executor> streamLoop_;
    std::vector<std::shared_ptr<vplatform::accessory::Accessory>> accessoriesArrayList_;
    std::vector<std::shared_ptr<vplatform::accessory::Accessory>> foundAccessoriesAryList_;
    vplatform::ScopedObserver connectObserver_;
    vplatform::ScopedObserver disconnectObserver_;

    std::deque<Outgoing> outgoing_;
    CorvantaCastleFrameAssembler assembler_;

    std::int32_t status_ = 0;
    std::optional<std::string> transactionCmd_;
    std::shared_ptr<vplatform::Value> holdStartTransInfoDict_;
    std::shared_ptr<CorvantaTransactionResponse> finishTransResponse_;
    std::optional<vplatform::Value> holdDeviceInfo_;
    CorvantaCastleFileTransfer fileTransfer_;
};

}  // namespace vendamo
