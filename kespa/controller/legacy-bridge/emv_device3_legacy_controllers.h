#pragma once

// What the current-protocol controller calls on the two legacy controllers (readers with old OroSwipe
// and old OroPad firmware). Their drivers implement these interfaces and install themselves as the
// process-wide instances; until one is installed, sharedController() answers null and the controller
// does without it. The adapters through which they report back arrive with their delegate protocols.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/value.h"

namespace draviton {

class EmvDevice3_EmvSwOldProtocl_MainControllerDelegate {
  public:
    virtual ~EmvDevice3_EmvSwOldProtocl_MainControllerDelegate() = default;
    virtual bool respondsTo(std::string_view selector) const { return true; }
};

class EmvDevice3_WPOldProtocl_MainControllerDelegate {
  public:
    virtual ~EmvDevice3_WPOldProtocl_MainControllerDelegate() = default;
    virtual bool respondsTo(std::string_view selector) const { return true; }
};

// The OroSwipe legacy controller (audio jack).
class EmvDevice3_EmvSwOldProtocl_MainController {
  public:
    virtual ~EmvDevice3_EmvSwOldProtocl_MainController() = default;

    static std::shared_ptr<EmvDevice3_EmvSwOldProtocl_MainController> sharedController();
    static void setSharedController(std::shared_ptr<EmvDevice3_EmvSwOldProtocl_MainController> controller);

    // Null clears the delegate (and the channel controller's delegate).
    virtual void setDelegate(std::weak_ptr<EmvDevice3_EmvSwOldProtocl_MainControllerDelegate> delegate) = 0;
    // Takes over the channel layer: its delegate, project code 4 and its own command table.
    virtual void updateControllerDelegateSetting() = 0;
    // Reader-management operations of the OroSwipe protocol; answers come back through the adapters.
    virtual void getDeviceInfo() {}
    virtual void isDeviceHere() {}
    virtual void getKsn() {}

    // The card transaction on the OroSwipe protocol; answers come back through the adapters.
    virtual void checkCard(const vplatform::Value&) {}
    virtual void cancelCheckCard() {}
    virtual void startEmv(std::int32_t) {}
    virtual void startEmvWithData(const vplatform::Value&) {}
    virtual bool setAmount(const vplatform::Value&) { return false; }
    virtual void cancelSetAmount() {}
    virtual void sendTerminalTime(const std::string&) {}
    virtual void selectApplication(std::int32_t) {}
    virtual void cancelSelectApplication() {}
    virtual void sendVerifyIDResult(bool) {}
    virtual void sendFinalConfirmResult(bool) {}
    virtual void sendOnlineProcessResult(const std::string&) {}
    virtual void sendServerConnectivity(bool) {}
    virtual void sendPinEntryResult(const std::string&) {}
    virtual void cancelPinEntry() {}
    virtual void bypassPinEntry() {}
    virtual void encryptPinPan(const std::string&, const std::string&) {}
    virtual void encryptData(const std::string&) {}

    // Chip card power and APDU exchange (also Tarmu, singly or as the whole batch dictionary); answers
    // come back through the adapters.
    virtual void powerOnIcc() {}
    virtual void powerOffIcc() {}
    virtual void sendApduApduLength(const std::string&, std::int32_t) {}
    virtual void sendApduWithPkcs7Padding(const std::string&) {}
    virtual void tarmuExchangeApdu(const std::string&) {}
    virtual void tarmuBatchExchangeApdu(const vplatform::Value&) {}

    // Card data on the OroSwipe protocol (a 120 s card wait of its own); the outcome comes back through
    // the card-data or card-number adapter.
    virtual void getEmvCardData() {}
    virtual void getEmvCardNumber() {}
};

// The OroPad legacy controller (audio jack, classic Bluetooth, BLE, USB).
class EmvDevice3_WPOldProtocl_MainController {
  public:
    virtual ~EmvDevice3_WPOldProtocl_MainController() = default;

    static std::shared_ptr<EmvDevice3_WPOldProtocl_MainController> sharedController();
    static void setSharedController(std::shared_ptr<EmvDevice3_WPOldProtocl_MainController> controller);

    virtual void setDelegate(std::weak_ptr<EmvDevice3_WPOldProtocl_MainControllerDelegate> delegate) = 0;
    // Takes over the channel layer (project code 7) and reports controller state 1; the link code is
    // not used.
    virtual void updateControllerDelegateSetting(std::int32_t linkCode) = 0;
    // Sets the OroPad controller's firmware version to "0".
    virtual void clearCurrDeviceInfoDictionary() = 0;
    // Sends the OroPad legacy protocol's test command.
    virtual void testCommandFormat() = 0;
    // Device information (also answers presence and KSN requests on this protocol).
    virtual void getDeviceInfo() {}
    // The protocol's own force-disconnect command (one data byte 10 hex), without its send checks.
    virtual void forceDisconnectBTv2_OldCmdFormat() {}

    // The card transaction on the OroPad protocol; answers come back through the adapters.
    virtual void checkCard(const vplatform::Value&) {}
    virtual void cancelCheckCard() {}
    // The start dictionary with its ready TLV pieces (timeoutTlvData, voidOrRefundTlvData, ...).
    virtual void startEmvWithDataTlvDataDict(const vplatform::Value&, const vplatform::Value&) {}
    virtual bool setAmount(const vplatform::Value&) { return false; }
    virtual void cancelSetAmount() {}
    virtual void enableInputAmount(const vplatform::Value&) {}
    virtual void disableInputAmount() {}
    virtual void selectApplication(std::int32_t) {}
    virtual void cancelSelectApplication() {}
    virtual void sendVerifyIDResult(bool) {}
    virtual void sendFinalConfirmResult(bool) {}
    virtual void sendOnlineProcessResult(const std::string&) {}
    virtual void sendServerConnectivity(bool) {}
    // The TLV payload built by the current-protocol controller.
    virtual void startPinEntry(const vplatform::Bytes&) {}
    virtual void cancelPinEntry() {}
    virtual void bypassPinEntry() {}
    virtual void encryptData(const std::string&) {}

    // Chip card power and APDU exchange; answers come back through the adapters.
    virtual void powerOnIcc() {}
    virtual void powerOffIcc() {}
    virtual void sendApduApduLength(const std::string&, std::int32_t) {}
    virtual void sendApduWithPkcs7Padding(const std::string&) {}

    // Card data and phone-number entry on the OroPad protocol; outcomes come back through the adapters.
    virtual void getEmvCardData() {}
    virtual void startGetPhoneNumber() {}
    virtual void cancelGetPhoneNumber() {}
};

}  // namespace draviton
