#pragma once

// The base of every reader driver and the internal reader events a driver raises. The communicator
// owns one driver, is its delegate and talks to the reader only through the operations declared here;
// a driver speaks back only through the reporting operations, which end in the delegate.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "draviton/common/dvt_amount.h"
#include "draviton/common/dvt_card_reader_info.h"
#include "draviton/common/dvt_error.h"
#include "draviton/common/dvt_reader_enums.h"
#include "libinfo/draviton_export.h"
#include "platform/core/error.h"

namespace vplatform::ble {
class Peripheral;
}
namespace vplatform::accessory {
class Accessory;
}

namespace draviton {

// The system device a driver connects to: the Bluetooth LE peripheral or the accessory the scanner
// found, or none for a reader on the audio jack. A driver takes only the kind it drives.
using DVTReaderDevice = std::variant<std::monostate, std::shared_ptr<vplatform::ble::Peripheral>,
                                     std::shared_ptr<vplatform::accessory::Accessory>>;

// The device of kind T, or null when the handle holds none or another kind.
template <class T>
std::shared_ptr<T> readerDeviceAs(const DVTReaderDevice& device) {
    const auto* held = std::get_if<std::shared_ptr<T>>(&device);
    return held ? *held : nullptr;
}

// Internal reader events; the public DVTCardReaderEvent is a different numbering. 13 to 15 exist but
// no driver raises them.
enum DVTReaderEventCode : std::int64_t {
    DVTReaderEventCodeDisconnected = 1,
    DVTReaderEventCodeConnected = 2,
    DVTReaderEventCodeConnectionErrored = 3,
    DVTReaderEventCodeCardSwiped = 4,
    DVTReaderEventCodeSwipeErrored = 5,
    DVTReaderEventCodeCardInserted = 6,
    DVTReaderEventCodeInsertErrored = 7,
    DVTReaderEventCodeCardRemoved = 8,
    DVTReaderEventCodeEmvDataReceived = 9,
    DVTReaderEventCodeCardTapped = 10,
    DVTReaderEventCodeTapErrored = 11,
    DVTReaderEventCodeSensorTimedOut = 12,
    DVTReaderEventCodeReaderUpdateStarted = 13,
    DVTReaderEventCodeReaderUpdateCompleted = 14,
    DVTReaderEventCodeAudioPermissionNotGranted = 15,
    DVTReaderEventCodeAidSelectionRequested = 16,
    DVTReaderEventCodeConfirmationRequested = 17,
    DVTReaderEventCodeReversalRequested = 18,
    DVTReaderEventCodeFinishRequested = 19,
    DVTReaderEventCodeFatalError = 20,
    DVTReaderEventCodeConnecting = 21,
    DVTReaderEventCodeBatteryUpdated = 22,
    DVTReaderEventCodeDisplayMessageRequested = 23,
};

// The public DVTCardReaderEvent an internal reader-event code is reported as; nothing for the codes
// that stay inside the framework. The one table both session owners report through.
DRAVITON_EXPORT std::optional<std::int64_t> publicCardReaderEventForCode(std::int64_t code);
// Whether a public event concerns the reader's link (connection, errors of the reader itself,
// battery) rather than a card: only those reach the app outside a transaction.
DRAVITON_EXPORT bool isReaderLinkEvent(std::int64_t event);

// Messages of a reader's errored transaction (code 19 Errored) that more than one driver gives.
inline constexpr const char* kErrorCardBlocked = "Card Blocked";
inline constexpr const char* kErrorInvalidData = "Invalid Data";

// Keys of the event data; the texts are part of the interface. kReaderTlvKey, kReaderMaskedPanKey,
// kReaderTrackDataKey, kReaderKsnKey and kReaderCardholderNameKey live with the other API keys.
inline constexpr const char* kReaderAidArrayKey = "ReaderAidArray";
inline constexpr const char* kReaderTransactionResultKey = "ReaderTransactionResult";
inline constexpr const char* kReaderTransactionErrorMessageKey = "ReaderTransactionErrorMessage";
inline constexpr const char* kReaderExpiryDateKey = "ReaderExpiryDate";
inline constexpr const char* kReaderServiceCodeKey = "ReaderServiceCode";
inline constexpr const char* kReaderCardInfoKey = "ReaderCardInfo";
inline constexpr const char* kReaderFatalErrorKey = "ReaderFatalError";
inline constexpr const char* kReaderBatteryLevelKey = "ReaderBatteryLevel";
inline constexpr const char* kReaderForceFallbackKey = "ForceFallback";
inline constexpr const char* kReaderSwipeOnlyKey = "SwipeOnly";

// Reader fatal errors (code 20): the framework's domain, this text as their description (their codes
// are in dvt_error.h with the framework's others).
inline constexpr const char* kErrorReaderFatal = "Reader Fatal Error";

// The answer to a quick-chip card's EMV data: authorisation response code "Z3", online deferred.
inline constexpr const char* kTlvOnlineDeferred = "8A025A33";

// One application on a chip card, as the reader listed it.
struct DRAVITON_EXPORT DVTCardAID {
    std::string name;
    std::int64_t index = 0;
    bool operator==(const DVTCardAID&) const = default;
};

// The null object stands where a reporting argument was absent; the key is still present.
struct DRAVITON_EXPORT DVTNull {
    bool operator==(const DVTNull&) const = default;
};
using DVTReaderEventValue =
    std::variant<DVTNull, std::string, bool, std::int64_t, std::shared_ptr<DVTCardReaderInfo>,
                 std::vector<DVTCardAID>, vplatform::Error>;
using DVTReaderEventData = std::map<std::string, DVTReaderEventValue, std::less<>>;

// Typed look-ups; nothing when the key is missing or holds another kind of value.
DRAVITON_EXPORT const std::string* readerEventText(const std::optional<DVTReaderEventData>& data,
                                                   std::string_view key);
DRAVITON_EXPORT std::optional<bool> readerEventFlag(const std::optional<DVTReaderEventData>& data,
                                                    std::string_view key);
DRAVITON_EXPORT std::optional<std::int64_t> readerEventNumber(const std::optional<DVTReaderEventData>& data,
                                                              std::string_view key);
DRAVITON_EXPORT std::shared_ptr<DVTCardReaderInfo> readerEventCardInfo(
    const std::optional<DVTReaderEventData>& data);

class DVTBaseCardReader;

class DRAVITON_EXPORT DVTCardReaderDelegate {
  public:
    static constexpr std::string_view kDidReportEventSelector = "cardReader:didReportEvent:withData:";
    static constexpr std::string_view kDidRequestDateFormatSelector =
        "cardReader:didRequestDateFormat:locale:";

    virtual ~DVTCardReaderDelegate() = default;
    virtual void cardReaderDidReportEvent(DVTBaseCardReader& reader, std::int64_t code,
                                          const std::optional<DVTReaderEventData>& data) {}
    // Answered through the driver's setTerminalTime with the current date in that format and locale.
    virtual void cardReaderDidRequestDateFormat(DVTBaseCardReader& reader, const std::string& format,
                                                const std::string& locale) {}
    // Which of the two operations this delegate offers; a report to one it lacks is dropped.
    virtual bool respondsTo(std::string_view selector) const { return false; }
};

// Raised by an operation that the driver does not implement.
class DRAVITON_EXPORT DVTUnrecognizedOperation : public std::logic_error {
  public:
    explicit DVTUnrecognizedOperation(std::string_view operation);
};

class DRAVITON_EXPORT DVTBaseCardReader {
  public:
    DVTBaseCardReader() = default;
    virtual ~DVTBaseCardReader() = default;
    DVTBaseCardReader(const DVTBaseCardReader&) = delete;
    DVTBaseCardReader& operator=(const DVTBaseCardReader&) = delete;

    std::weak_ptr<DVTCardReaderDelegate> delegate() const { return delegate_; }
    void setDelegate(std::weak_ptr<DVTCardReaderDelegate> delegate) { delegate_ = std::move(delegate); }

    // The driver's operations. Each raises DVTUnrecognizedOperation unless the driver overrides it.
    virtual void connect(DVTReaderDevice device, std::shared_ptr<DVTCardReaderInfo> info);
    virtual void disconnect();
    virtual void updateCardInputMethods(const std::vector<std::int64_t>& methods);
    virtual void enableCardEvents(bool enable);
    virtual void unsupportedInputMethod(std::int64_t method);
    virtual void collectCardDataWithInputMethod(std::int64_t method, const DVTAmount& amount);
    virtual void setTerminalTime(const std::string& time);
    virtual void displayMessage(const std::string& message);
    virtual void selectCardAid(const DVTCardAID& aid);
    // The host's answer to code 9, or none to abort.
    virtual void finishProcessingWithTLV(const std::optional<std::string>& tlv);
    virtual void finishTransactionWithInputMethod(std::int64_t method);

  protected:
    // Reporting operations for drivers; each reports synchronously on the calling thread.
    void readerDisconnected();
    void readerConnected(std::shared_ptr<DVTCardReaderInfo> info);
    void readerConnectionErroredWithData(std::optional<DVTReaderEventData> data);
    void receivedSwipe(const std::optional<std::string>& maskedPan,
                       const std::optional<std::string>& expiryDate,
                       const std::optional<std::string>& cardholderName,
                       const std::optional<std::string>& trackData, const std::optional<std::string>& ksn,
                       const std::optional<std::string>& serviceCode);
    void swipeErrored();
    void cardInserted();
    void insertErroredWithFallback();
    void insertErroredSwipeOnly();
    void insertErrored();
    void cardRemoved();
    void receivedEmvDataWithTlv(const std::string& tlv);
    void cardTapped();
    void cardTapErrored();
    void sensorTimedOut();
    void requestCardAidSelection(std::vector<DVTCardAID> aids);
    void requestConfirmationWithTLV(const std::string& tlv);
    void requestReversalWithTLV(const std::string& tlv);
    void requestFinishWithResult(std::int64_t result, const std::optional<std::string>& errorMessage);
    void readerFatalError(vplatform::Error error);
    void readerConnecting(std::shared_ptr<DVTCardReaderInfo> info);
    void readerUpdatedBatteryStateWith(std::int64_t batteryStatus);
    void readerRequestDisplayMessage(const std::string& message);
    void requestTerminalTimeWithDateFormat(const std::string& format, const std::string& locale);

    void callCardReaderDidReportEvent(std::int64_t code, const std::optional<DVTReaderEventData>& data);
    void callCardReaderDidRequestDateFormat(const std::string& format, const std::string& locale);

  private:
    std::weak_ptr<DVTCardReaderDelegate> delegate_;
};

}  // namespace draviton
