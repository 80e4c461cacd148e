/*
 * Sits between two delegate interfaces that share one name: the platform's, which the service
 * class implements to receive discovery results, values, write results and RSSI readings, and
 * draviton's, through which it reports upwards. The characteristic handles start out null, so
 * discovery or a restore has to come before data can be sent. Sending and receiving meet in shared
 * state guarded by two mutexes, a long-held one for sends and a short-held one for fields. An
 * atomic counter and a semaphore stand beside them and need neither lock to be read or signalled.
 */
#pragma once

// One connected reader's GATT service: finds the reader service and its characteristics, switches on
// notifications of the receive characteristic, cuts outgoing bytes into blocks and passes received
// values, write acknowledgements and RSSI readings to the link controller.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kespa/channel/ch3_project_profile.h"
#include "platform/ble/peripheral.h"
#include "platform/ble/uuid.h"
#include "platform/core/value.h"
#include "platform/runtime/semaphore.h"

namespace draviton {

inline constexpr const char* kCH3_ServiceUUID_OroPad = "FFA0";
inline constexpr const char* kCH3_CharacteristicUUID_ReceiveData = "FFA1";
inline constexpr const char* kCH3_CharacteristicUUID_SendData = "FFA2";
inline constexpr const char* kCH3_CharacteristicUUID_SendDataWithoutResponse = "FFA3";

// Declared ahead because the delegate's signatures name the service, while the service in turn
// holds a pointer to the delegate. A shared_ptr to an incomplete type is enough for these
// declarations.
class CH3_BT4_PeripheralService;

// What the discovery object and the service objects report to the link controller. Every
// operation has an empty default.
class PeripheralDelegate {
  public:
    virtual ~PeripheralDelegate() = default;
    // The empty bodies let a receiver override just the reports it cares about. They also mean
    // that a signature which differs slightly from the one here compiles and is silently not
    // called, so receivers should mark theirs with override.
    virtual void onPeripheralConnectivityChanged(const std::shared_ptr<CH3_BT4_PeripheralService>& service) {}
    virtual void onCentralManagerDidReset() {}
    virtual void onReceivedBTv4DataService(const vplatform::Bytes& data,
                                           const std::shared_ptr<CH3_BT4_PeripheralService>& service) {}
    virtual void onReceivedRSSI(std::int32_t rssi) {}
    virtual void onBTv4Error_PeripheralService(std::int32_t errorCode) {}
    virtual void onCharacteristicFound_SendData() {}
    virtual void onCharacteristicFound_SendDataWithoutResponse() {}
    virtual void onCharacteristicFound_ReceiveData() {}
    virtual void onDidWriteValue() {}
    virtual void onCharacteristicFound_SendData_RestoreState() {}
    virtual void onCharacteristicFound_ReceiveData_RestoreState() {}
};

// Inside this class the bare name PeripheralDelegate finds the platform base class, since a base's
// own name is visible in its derived classes. That is why the upward delegate is written
// draviton::PeripheralDelegate throughout; dropping the qualifier would silently pick the other
// interface.
class CH3_BT4_PeripheralService final : public vplatform::ble::PeripheralDelegate,
                                        public std::enable_shared_from_this<CH3_BT4_PeripheralService> {
  public:
    // Cut at this size, 40 bytes make blocks of 18, 18 and 4.
    static constexpr std::int32_t kDefaultBlockSize = 18;

    // The service must be owned by a shared_ptr, because shared_from_this() throws
    // std::bad_weak_ptr on an object without such an owner. For the same reason it cannot be used
    // from within the constructor, so work that hands out the service itself belongs after
    // construction.
    static std::shared_ptr<CH3_BT4_PeripheralService> initWithPeripheralController(
        std::shared_ptr<vplatform::ble::Peripheral> peripheral,
        std::weak_ptr<draviton::PeripheralDelegate> delegate);
    CH3_BT4_PeripheralService(std::shared_ptr<vplatform::ble::Peripheral> peripheral,
                              std::weak_ptr<draviton::PeripheralDelegate> delegate);  // use the factory
    ~CH3_BT4_PeripheralService() override;

    // Hands back an owning pointer, so the peripheral stays alive for the caller even if the
    // service lets go of its own reference meanwhile.
    std::shared_ptr<vplatform::ble::Peripheral> peripheral() const;
    std::int32_t objBBProjectCode() const;
    void setObjBBProjectCode(std::int32_t code);
    std::int32_t didWriteValueCompletedCount() const { return didWriteValueCompletedCount_.load(); }
    bool hasSendDataCharacteristic() const;
    bool hasSendDataWithoutResponseCharacteristic() const;
    bool hasReceiveDataCharacteristic() const;

    void startDiscoverServices();
    void sendBTv4Data(const vplatform::Bytes& data);
    // "data" (bytes), "isWithResponse" (default yes), "BT4ChannelBlockSize" (default 18),
    // "writeValueDelay" (seconds between delayed blocks, default 0).
    void sendBTv4DataWithDict(const vplatform::Value& dict);
    void writeValueWithDelay(const vplatform::Bytes& data);
    void setCharacteristicNotifications(bool enabled);
    void enteredBackground() { setCharacteristicNotifications(false); }
    void enteredForeground() { setCharacteristicNotifications(true); }
    void setupReadCharacteristicNotify();
    void restoreCharacteristics();
    void reset();

    static std::string Convert128bitUUID2PunctuatedByHyphens(const std::string& text);
    static vplatform::ble::Uuid uuidFromText(const std::string& text);
    // Static like the delay below, so these settings belong to the class and not to one reader: a
    // change reaches the other service objects too.
    static void setWriteResponseMode(std::int32_t mode);
    static std::int32_t writeResponseMode();
    static void setWriteWithoutResponseDelayInterval(double interval);
    static double writeWithoutResponseDelayInterval();
    static bool isIosVersionLargerOrEqual(const std::string& version);
    static vplatform::Bytes hexStringToBytes(const std::string& text);
    static bool isIpad();
    static std::string getCurrentTimeString();
    void sendNextByte() {}

    // vplatform::ble::PeripheralDelegate.
    void peripheralDidDiscoverServices(vplatform::ble::Peripheral& peripheral,
                                       const std::optional<vplatform::Error>& error) override;
    void peripheralDidDiscoverCharacteristicsForServiceError(
        vplatform::ble::Peripheral& peripheral, const std::shared_ptr<vplatform::ble::Service>& service,
        const std::optional<vplatform::Error>& error) override;
    void peripheralDidUpdateValueForCharacteristicError(
        vplatform::ble::Peripheral& peripheral,
        const std::shared_ptr<vplatform::ble::Characteristic>& characteristic,
        const std::optional<vplatform::Error>& error) override;
    void peripheralDidWriteValueForCharacteristicError(
        vplatform::ble::Peripheral& peripheral,
        const std::shared_ptr<vplatform::ble::Characteristic>& characteristic,
        const std::optional<vplatform::Error>& error) override;
    void peripheralDidUpdateRSSIError(vplatform::ble::Peripheral& peripheral,
                                      const std::optional<vplatform::Error>& error) override;

  private:
    struct Found {
        bool send = false;
        bool sendWithoutResponse = false;
        bool receive = false;
    };
    Found takeCharacteristics(const std::shared_ptr<vplatform::ble::Service>& service);
    bool isOurs(const vplatform::ble::Peripheral& peripheral) const;
    std::shared_ptr<draviton::PeripheralDelegate> delegate() const;
    void sendProject11(const vplatform::Bytes& data,
                       const std::shared_ptr<vplatform::ble::Peripheral>& peripheral,
                       const std::shared_ptr<vplatform::ble::Characteristic>& target, bool withResponse);

    // Sends hold sendMutex_ for their whole run (a project-11 send waits inside it for acknowledgements),
    // so the peripheral callbacks take only mutex_, which guards the fields below and is held briefly.
    std::recursive_mutex sendMutex_;
    // Mutable so that const getters can lock it. It must not be held while waiting for an
    // acknowledgement: the callback that brings it may need this mutex, and both sides would then
    // wait for each other.
    mutable std::mutex mutex_;
    std::shared_ptr<vplatform::ble::Peripheral> servicePeripheral_;
    // Weak, so the service does not keep its receiver alive; it has to be locked into a shared_ptr
    // before each use and may then be null. Being const, it cannot be pointed at another receiver
    // later.
    const std::weak_ptr<draviton::PeripheralDelegate> peripheralDelegate_;
    std::int32_t objBBProjectCode_ = CH3_Project_OroPad;
    const vplatform::ble::Uuid objCBUUID_SendData_;
    const vplatform::ble::Uuid objCBUUID_SendDataWithoutResponse_;
    // Unlike the two send UUIDs above it is not const, so it can change after construction and has
    // to be read under mutex_.
    vplatform::ble::Uuid objCBUUID_ReceiveData_;
    std::shared_ptr<vplatform::ble::Service> objCBService_OroPad_;
    std::shared_ptr<vplatform::ble::Characteristic> objCBCharacteristic_SendData_;
    std::shared_ptr<vplatform::ble::Characteristic> objCBCharacteristic_SendDataWithoutResponse_;
    std::shared_ptr<vplatform::ble::Characteristic> objCBCharacteristic_ReceiveData_;
    // Atomic because its getter reads it without a lock. It starts at -1, so a fresh service can
    // be told from one whose count is 0.
    std::atomic<std::int32_t> didWriteValueCompletedCount_{-1};
    // Starts at zero, so a wait blocks until something is signalled. A signal that comes before
    // the wait is counted and not lost, but a leftover one would let a later wait through too
    // early.
    vplatform::Semaphore acknowledged_{0};
};

}  // namespace draviton
