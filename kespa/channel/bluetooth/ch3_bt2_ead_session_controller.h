#pragma once

// The accessory session of the classic-Bluetooth link: input and output streams, the read and write
// buffers, and the thread that drains the write buffer.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/accessory/accessory.h"
#include "platform/accessory/session.h"
#include "platform/accessory/stream.h"
#include "platform/core/value.h"
#include "platform/runtime/run_loop_thread.h"

namespace draviton {

// Error codes passed with onBTv2Error.
enum CH3_BT2_Error : std::int32_t {
    CH3_BT2_Error_SessionNotOpened = 0,
    CH3_BT2_Error_AccessoryNotConnected = 1,
    CH3_BT2_Error_WriteFailed = 2,
};

class CH3_BT2_EADSessionControllerDelegate {
  public:
    virtual ~CH3_BT2_EADSessionControllerDelegate() = default;
    virtual void onBTv2Error(std::int32_t errorCode) = 0;
    virtual void onBTv2RawDataSent(const vplatform::Bytes& data) = 0;
    virtual void onBTv2RawDataReceived(const vplatform::Bytes& data) = 0;
};

class CH3_BT2_EADSessionController final : public vplatform::accessory::AccessoryDelegate,
                                           public vplatform::accessory::StreamDelegate,
                                           public std::enable_shared_from_this<CH3_BT2_EADSessionController> {
  public:
    static constexpr std::int32_t kDefaultMaxSendDataBlockSize = 100;

    static std::shared_ptr<CH3_BT2_EADSessionController> sharedController();
    // Closes the session, stops the write thread and drops the instance; the next use makes a new one.
    static void resetForTesting();

    CH3_BT2_EADSessionController();  // use sharedController(); public for make_shared
    ~CH3_BT2_EADSessionController() override;

    void setupControllerForAccessoryWithProtocolString(
        std::shared_ptr<vplatform::accessory::Accessory> accessory,
        std::optional<std::string> protocolString);
    std::shared_ptr<vplatform::accessory::Accessory> accessory() const;
    void setAccessory(std::shared_ptr<vplatform::accessory::Accessory> accessory);
    std::optional<std::string> protocolString() const;
    void setProtocolString(std::optional<std::string> protocolString);

    std::shared_ptr<CH3_BT2_EADSessionControllerDelegate> delegate() const;
    void setDelegate(std::weak_ptr<CH3_BT2_EADSessionControllerDelegate> delegate);

    // True when a session exists afterwards. Streams are scheduled on the calling thread's run loop
    // (the main queue when the thread runs none).
    bool openSession();
    void closeSession();
    bool hasSession() const;

    // Queues bytes for the write thread; a block size below 1 means the default of 100.
    void writeBTv2DataMaxSendDataBlockSize(const vplatform::Bytes& data, std::int32_t maxSendDataBlockSize);
    // The first `length` bytes of the read buffer, removed from it; nothing when it holds fewer.
    std::optional<vplatform::Bytes> readBTv2Data(std::size_t length);
    std::int32_t readBytesAvailable() const;
    std::int32_t maxSendDataBlockSize() const;
    std::size_t pendingWriteBytes() const;

    static std::string nsDataToHexString(const vplatform::Bytes& data);

    // AccessoryDelegate.
    void accessoryDidDisconnect(vplatform::accessory::Accessory& accessory) override;
    // StreamDelegate.
    void streamHandleEvent(vplatform::accessory::Stream& stream,
                           vplatform::accessory::StreamEvent event) override;

  private:
    void closeSessionLocked();
    void scheduleWritePass();
    void writeRawBT2Data();
    void readRawBT2Data();

    mutable std::mutex mutex_;
    std::shared_ptr<vplatform::accessory::Accessory> accessory_;
    std::optional<std::string> protocolString_;
    std::shared_ptr<vplatform::accessory::Session> session_;
    std::shared_ptr<vplatform::Executor> streamLoop_;
    std::optional<vplatform::Bytes> writeData_;
    std::optional<vplatform::Bytes> readBTv2Data_;
    std::weak_ptr<CH3_BT2_EADSessionControllerDelegate> delegate_;
    std::int32_t maxSendDataBlockSize_ = kDefaultMaxSendDataBlockSize;
    std::shared_ptr<vplatform::RunLoopThread> threadBTv2_;
};

}  // namespace draviton
