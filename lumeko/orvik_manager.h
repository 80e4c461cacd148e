#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lumeko/lumeko_models.h"
#include "lumeko/mpi_completions.h"
#include "lumeko/mpi_response_data.h"
#include "lumeko/orvik_image.h"
#include "platform/accessory/accessory.h"
#include "platform/accessory/session.h"
#include "platform/accessory/stream.h"
#include "platform/runtime/run_loop.h"

namespace draviton {

using vplatform::accessory::Accessory;

class OrvikManager;

// Events the device sends by itself, and the loss of the accessory. Called on the thread that serves
// the session's streams.
class OrvikManagerDelegate {
  public:
    virtual ~OrvikManagerDelegate() = default;
    virtual void orvikManagerAccessoryDidDisconnect(OrvikManager& manager,
                                                    const std::shared_ptr<Accessory>& accessory) = 0;
    virtual void orvikManagerKeyPressed(OrvikManager& manager, unsigned long keyCode) = 0;
    virtual void orvikManagerCardStatusChange(OrvikManager& manager, const CardData& cardData) = 0;
    virtual void orvikManagerDeviceStatusChangeText(OrvikManager& manager, unsigned long status,
                                                    const std::optional<std::string>& text) = 0;
    virtual void orvikManagerBatteryStatusChange(OrvikManager& manager, unsigned long status) = 0;
    virtual void orvikManagerBarCodeScan(OrvikManager& manager, const std::string& barCode) = 0;
    virtual void orvikManagerPrinterM12status(OrvikManager& manager, unsigned long status) = 0;
};

// The serial number of the accessory last chosen or opened.
inline constexpr const char* kLumekoPriorityDeviceIdentifyKey = "Lumeko_priority_device_identify";

// The session with one Orvik device over an accessory link. Answers are matched to commands purely by
// order: every command the device answers takes one slot in the completion queue. Nothing times out;
// closing the session drops the waiting completions uncalled.
//
// Threads: the streams are served by the run loop of the thread that opened the session (the main
// queue when that thread has none); commands are meant to be issued on that thread too. State is
// guarded by one lock, which is never held while a completion or the delegate is called: answers and
// events are delivered in arrival order, one at a time, so callees may issue further commands or
// wait for other threads that call the manager.
class OrvikManager : public vplatform::accessory::StreamDelegate,
                     public vplatform::accessory::AccessoryDelegate,
                     public std::enable_shared_from_this<OrvikManager> {
  public:
    using AccessoryList = std::vector<std::shared_ptr<Accessory>>;
    using PriorityDeviceChooser = std::function<void(const AccessoryList& accessories)>;

    static std::shared_ptr<OrvikManager> sharedInstance();
    // Closes the session and restores every setting of a new manager.
    void resetForTesting();
    ~OrvikManager() override;
    OrvikManager(const OrvikManager&) = delete;
    OrvikManager& operator=(const OrvikManager&) = delete;

    std::shared_ptr<OrvikManagerDelegate> delegate() const;
    void setDelegate(std::weak_ptr<OrvikManagerDelegate> delegate);
    std::vector<std::string> protocolNames() const;
    void setProtocolNames(std::vector<std::string> names);  // empty: any name
    std::optional<std::string> priorityDeviceIdentify() const;
    void setPriorityDeviceIdentify(std::optional<std::string> serialNumber);
    unsigned long targetDevice() const;
    void setTargetDevice(unsigned long node);
    std::vector<std::string> allProtocolNames() const;
    std::optional<std::string> deviceName() const;
    bool isConnected() const;
    std::size_t readableBytesLength() const;
    std::size_t pendingCompletionCount() const;

    AccessoryList connectedAccessories();
    AccessoryList connectedAccessoriesWithProtocolName(const std::string& name);
    AccessoryList connectedAccessoriesWithProtocolNames(const std::vector<std::string>& names);
    bool selectPriorityDevice(const PriorityDeviceChooser& chooser);

    bool openSession();
    bool openSessionWithAccessorySerialNumber(const std::string& serialNumber);
    bool openSessionProtocolName(const std::shared_ptr<Accessory>& accessory, const std::string& name);
    bool openSessionProtocolNames(const std::shared_ptr<Accessory>& accessory,
                                  const std::vector<std::string>& names);
    void closeSession();

    // Byte transport of the command layer.
    void writeData(const Bytes& bytes);
    void queueSolicitedBlock(MPIResponseCompletion completion);  // empty: a slot whose answer is dropped
    MPIResponseCompletion dequeueSolicitedBlock();
    Bytes readData();
    Bytes readData(std::size_t length);
    // Whole frames are processed; a frame cut short waits in the read buffer for the rest. A damaged
    // frame (wrong check byte) is dropped; when it belongs to an answer, the oldest waiting command
    // gets a failed answer of status words 62 81 (cSW1Damaged, cSW2Damaged) in its place, so the
    // answers after it still reach their own commands. An intact frame from a node other than
    // targetDevice() is dropped and counted: it answers none of our commands. Events (PCB bit 6) are
    // joined apart from answers, so one that arrives between the frames of a chained answer is
    // delivered as an event and the answer still arrives whole.
    void receiveResponse(const Bytes& bytes);
    // Intact frames dropped because another node sent them, since the manager was made or reset.
    std::size_t foreignFrameCount() const;
    void parseUnsolicitedResponse(const MPIResponseData& response);
    static std::optional<Track2Data> parseMaskedTrack2(const std::string& track2);
    static std::optional<ServiceCode> parseServiceCode(const std::string& serviceCode);

    void streamHandleEvent(vplatform::accessory::Stream& stream,
                           vplatform::accessory::StreamEvent event) override;
    void accessoryDidDisconnect(Accessory& accessory) override;

    // Device operations; each forwards to MPICommandExecutor.
    void displayTextCompletion(const std::string& text, MPISuccessCompletion completion);
    void displayImageNamedCompletion(const std::string& name, MPISuccessCompletion completion);
    void keyboardStatusBacklightSettingCompletion(unsigned long status, unsigned long backlight,
                                                  MPIResponseCompletion completion);
    void magAndChipCardStatusEnableCompletion(bool enable, MPISuccessCompletion completion);
    void cardStatusEnableAtrEnableTrack1EnableTrack2EnableTrack3Completion(bool enable, bool atr, bool track1,
                                                                           bool track2, bool track3,
                                                                           MPISuccessCompletion completion);
    void batteryStatusCompletion(bool enable, MPIBatteryCompletion completion);
    void barcodeScanStatusCompletion(bool enable, MPISuccessCompletion completion);
    void queryCashDrawCompletion(bool open, MPISuccessCompletion completion);
    void spoolTextWithStringCompletion(const std::string& text, MPICodeCompletion completion);
    void spoolImageWithFileNameCompletion(const std::string& name, MPICodeCompletion completion);
    void spoolPrintWithCompletion(MPICodeCompletion completion);
    void printESCPOSWithStringCompletion(const std::string& text, MPICodeCompletion completion);
    void printerSledStatusEnableCompletion(bool enable, MPIStatusCompletion completion);
    void getConfigurationWithCompletion(MPIDictionaryCompletion completion);
    void getDeviceCapabilitiesWithCompletion(MPIDictionaryCompletion completion);
    void startTransactionWithTypeAmountCurrencyCodeCompletion(std::uint8_t type, unsigned long long amount,
                                                              unsigned long currencyCode,
                                                              MPIResponseCompletion completion);
    void continueTransactionCompletion(const MPITLVObjectPtr& data, MPIResponseCompletion completion);
    void startContactlessTransactionWithTypeAmountCurrencyCodeCompletion(std::uint8_t type,
                                                                         unsigned long long amount,
                                                                         unsigned long currencyCode,
                                                                         MPIResponseCompletion completion);
    void abortTransactionWithCompletion(MPISuccessCompletion completion);
    void onlinePinWithAmountCurrencyCodeTrack2DataLabelTextCompletion(unsigned long long amount,
                                                                      unsigned long currencyCode,
                                                                      const std::string& track2Data,
                                                                      const std::string& labelText,
                                                                      MPIOnlinePinCompletion completion);
    void deleteLogWithCompletion(MPISuccessCompletion completion);
    void resetDeviceWithResetTypeCompletion(unsigned long type, MPIResponseCompletion completion);
    void getSystemClockWithCompletion(MPIDateCompletion completion);
    void setSystemClockCompletion(std::chrono::system_clock::time_point date,
                                  MPISuccessCompletion completion);
    void p2peStatusWithCompletion(MPIP2PEStatusCompletion completion);
    void p2peInitialiseWithCompletion(MPISuccessCompletion completion);
    void p2peImportWithCompletion(MPISuccessCompletion completion);
    void getSoftwareInfoWithCompletion(MPISoftwareInfoCompletion completion);
    void applyUpdateWithCompletion(MPISuccessCompletion completion);
    void peripheralStatusCommand(MPINamesCompletion completion);
    void getBluetoothInfo(MPIDictionaryCompletion completion);
    void downloadSystemLogWithCompletion(MPIDataCompletion completion);
    void downloadBinaryWithFileNameCompletion(const std::string& name, MPIDataCompletion completion);
    void uploadBinaryForNameCompletion(const Bytes& data, const std::string& name,
                                       MPIResponseCompletion completion);
    // Uploads the picture as "image.png", applies it, spools and prints it. Reports 0, the device's
    // code, or 256 when the upload or its application failed.
    void printUIImageCompletion(const std::optional<OrvikImage>& image, MPICodeCompletion completion);

    OrvikManager();  // use sharedInstance(); public for make_shared

  private:
    // The …Locked steps run with mutex_ held; deliverPending() without it.
    void closeSessionLocked();
    void writeStreamData();
    void readStreamData();
    void processReadStack();
    void handleFrame(const Bytes& frame);
    void deliverPending();

    mutable std::recursive_mutex mutex_;
    std::weak_ptr<OrvikManagerDelegate> delegate_;
    std::vector<std::string> protocolNames_;
    std::optional<std::string> priorityDeviceIdentify_;
    unsigned long targetDevice_ = 1;
    std::shared_ptr<Accessory> accessory_;
    std::shared_ptr<vplatform::accessory::Session> session_;
    std::weak_ptr<vplatform::accessory::InputStream> inputStream_;
    std::weak_ptr<vplatform::accessory::OutputStream> outputStream_;
    std::shared_ptr<vplatform::RunLoop> runLoop_;
    Bytes writeStack_;
    Bytes readStack_;
    // A response being joined from chained frames. Answers and events chain apart: an event the device
    // sends between the frames of a long answer is neither part of it nor cuts it short.
    struct Chain {
        Bytes bytes;
        bool damaged = false;  // a frame of it arrived damaged
        void clear() {
            bytes.clear();
            damaged = false;
        }
    };
    Chain answerChain_;
    Chain eventChain_;
    std::size_t foreignFrames_ = 0;
    std::deque<MPIResponsePtr> deliveries_;  // received, in order, not yet handed out
    bool delivering_ = false;                // a thread is handing out deliveries_
    std::vector<std::string> allProtocolNames_;
    std::deque<MPIResponseCompletion> allSolicitedBlocks_;
};

}  // namespace draviton
