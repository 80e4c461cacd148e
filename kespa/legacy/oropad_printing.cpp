// Receipt printing on the old OroPad protocol (240-byte pieces sent one by one as the reader answers),
// and the connection events.

#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/controller/model/emv_device3_global_enum.h"
#include "kespa/legacy/oropad_driver.h"
#include "kespa/legacy/oropad_format_protocol.h"

namespace draviton {

namespace {

namespace padcmd = oropad_cmd;

// Counted in hexadecimal digits, two to a byte, so 480 digits are 240 bytes. It must stay even, or
// a byte would be split between two pieces.
constexpr std::size_t kOroPadPrintPieceDigits = 480;
// The number of pieces travels in one payload byte; 256 would be cast to 0.
constexpr std::size_t kOroPadPrintMaxPieces = 255;

}  // namespace

// Turns the receipt into hexadecimal text, cuts it into pieces, stores them in the record and
// sends the first. A refused receipt leaves the pieces already in the record untouched.
void EmvDevice3_WPOldProtocl_MainController::WP0_sendPrintData(const Value& receipt) {
    if (!isPassedCheckingBeforeSendCommand(padcmd::kPrintCommand)) return;
    // Sets the driver idle, then reports the error. It does not leave the method, so each use
    // needs its own return.
    const auto refuse = [this](const char* message) {
        setIdle("WP0_sendPrintData:");
        raiseError(EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat, message);
    };
    if (!receipt.is_binary()) {
        refuse("EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat: Not array of NSData.");
        return;
    }
    const auto& bytes = receipt.get_binary();
    if (bytes.empty()) {
        refuse(
            "EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat: Receipt data length is zero.");
        return;
    }
    // Counted before any text is made: a receipt past 255 pieces is refused whole.
    if ((bytes.size() * 2 + kOroPadPrintPieceDigits - 1) / kOroPadPrintPieceDigits > kOroPadPrintMaxPieces) {
        // 61,200 bytes make 122,400 digits, exactly 255 pieces, and pass. One byte more rounds up
        // to 256 and ends here.
        refuse("EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InvalidDataFormat: Data is too long.");
        return;
    }
    const std::string hex = ch3_hex::encode(vplatform::ByteView(bytes.data(), bytes.size()));
    std::vector<std::string> pieces;
    // The last piece may be shorter, as substr stops at the end of the text: 500 bytes give 1,000
    // digits, cut into 480, 480 and 40.
    for (std::size_t at = 0; at < hex.size(); at += kOroPadPrintPieceDigits)
        pieces.push_back(hex.substr(at, kOroPadPrintPieceDigits));
    // Held until the first piece is handed to sendCommand, so no other thread can swap the pieces
    // in between. The call below locks the same mutex again, so that mutex must be recursive.
    Lock lock(core_.mutex());
    record_.tempSplittedReceiptDataArray = std::move(pieces);
    record_.currSendPrinterSplittedDataIndex = 1;
    WP0_sendCommand_sendPrintData(1);
}

void EmvDevice3_WPOldProtocl_MainController::checkPaperSignatureRequired(std::string_view) {}

// The piece is chosen by the index in the record, which counts from 1; the argument only fills the
// number byte. Set the index before calling, and keep the two equal.
void EmvDevice3_WPOldProtocl_MainController::WP0_sendCommand_sendPrintData(std::int32_t pieceNumber) {
    Lock lock(core_.mutex());
    const std::int32_t i = record_.currSendPrinterSplittedDataIndex - 1;
    // An index past the last piece, or an empty list, ends the call with nothing sent.
    if (i < 0 || static_cast<std::size_t>(i) >= record_.tempSplittedReceiptDataArray.size()) return;
    // The header is 0x10, the total and the piece number; the second piece of a 500-byte receipt
    // starts 10 03 02.
    Bytes payload{0x10, static_cast<std::uint8_t>(record_.tempSplittedReceiptDataArray.size()),
                  static_cast<std::uint8_t>(pieceNumber & 0xFF)};
    ch3_hex::decodeInto(record_.tempSplittedReceiptDataArray[static_cast<std::size_t>(i)], payload);
    sendCommand(padcmd::kPrintCommand, std::move(payload));
}

// ---- Queued deliveries ----------------------------------------------------------------------------------

void EmvDevice3_WPOldProtocl_MainController::performSelector_onReturnDeviceInfo() {
    // The task gets the driver as an argument instead of capturing it. The device information is
    // read when the delegate is called, not when the task is queued.
    scheduleOn("performSelector_onReturnDeviceInfo", decodeLoop(), 0.5,
               [](EmvDevice3_WPOldProtocl_MainController& self) {
                   self.setIdle("performSelector_onReturnDeviceInfo");
                   // A weak pointer, so a waiting delivery does not keep the driver alive; if the
                   // driver is gone, the delegate is not called.
                   std::weak_ptr<EmvDevice3_WPOldProtocl_MainController> weak = self.weak_from_this();
                   self.raise([weak](Delegate& d) {
                       if (auto me = weak.lock())
                           d.onOroPad0ReturnDeviceInfo(me->read([](const auto& r) { return r.deviceInfo; }));
                   });
               });
}

void EmvDevice3_WPOldProtocl_MainController::performSelector_onReturnTransactionResult() {
    scheduleOn("performSelector_onReturnTransactionResult", decodeLoop(), 0.2,
               [](EmvDevice3_WPOldProtocl_MainController& self) {
                   {
                       // One lock covers both resets, so no thread holding the mutex sees just one
                       // of them done. The scope ends before raise, so this lock is not held
                       // across the delivery.
                       Lock lock(self.core_.mutex());
                       self.ResetTimerAndResetTempData();
                       self.record_.clearPresetAmountData();
                   }
                   std::weak_ptr<EmvDevice3_WPOldProtocl_MainController> weak = self.weak_from_this();
                   self.raise([weak](Delegate& d) {
                       auto me = weak.lock();
                       if (!me) return;
                       // A result that is missing or not an integer becomes 0, so the delegate
                       // cannot tell it from a real 0.
                       const auto result = me->read([](const auto& r) {
                           const Value& v = r.tempTransactionResultData;
                           return v.contains("TransactionResult") &&
                                          v["TransactionResult"].is_number_integer()
                                      ? v["TransactionResult"].template get<std::int32_t>()
                                      : 0;
                       });
                       d.onOroPad0ReturnTransactionResultData(result, Value::object());
                   });
               });
}

void EmvDevice3_WPOldProtocl_MainController::performSelector_onReturnEncryptDataResult() {
    scheduleOn("performSelector_onReturnEncryptDataResult", decodeLoop(), 0.5,
               [](EmvDevice3_WPOldProtocl_MainController& self) {
                   self.setIdle("performSelector_onReturnEncryptDataResult");
                   std::weak_ptr<EmvDevice3_WPOldProtocl_MainController> weak = self.weak_from_this();
                   self.raise([weak](Delegate& d) {
                       auto me = weak.lock();
                       if (!me) return;
                       // Both values are copied in a single read, so no update can slip between
                       // two separate reads and pair the data with another ksn.
                       const auto [data, ksn] = me->read([](const auto& r) {
                           return std::pair{r.tempEncryptDataResult, r.tempEncryptDataKsn};
                       });
                       d.onOroPad0ReturnEncryptDataResultKsn(data, ksn);
                   });
               });
}

void EmvDevice3_WPOldProtocl_MainController::performSelector_onRequestVerifyID() {
    // Even with a delay of 0 the work goes through the decode loop and is not run directly here.
    scheduleOn("performSelector_onRequestVerifyID", decodeLoop(), 0,
               [](EmvDevice3_WPOldProtocl_MainController& self) {
                   self.setIdle("performSelector_onRequestVerifyID");
                   std::weak_ptr<EmvDevice3_WPOldProtocl_MainController> weak = self.weak_from_this();
                   self.raise(
                       [weak](Delegate& d) {
                           if (auto me = weak.lock())
                               d.onOroPad0RequestVerifyID(
                                   me->read([](const auto& r) { return r.cmdPayloadString; }));
                       },
                       {},
                       [weak] {
                           // Clearing is a step of its own because the delivery reads
                           // cmdPayloadString only when it runs; cleared next to setIdle, the text
                           // would reach the delegate empty.
                           if (auto me = weak.lock()) me->with([](auto& r) { r.cmdPayloadString.clear(); });
                       });
               });
}

// ---- Connection events ----------------------------------------------------------------------------------

void EmvDevice3_WPOldProtocl_MainController::triggerCallback_onOroPad0BTv2Connected() {
    // Timers are stopped and the driver set idle before the delegate hears of the connection, so
    // it is told only after the old state is wound up.
    stopTimerInAllThread();
    setIdle("triggerCallback_onOroPad0BTv2Connected");
    raise([](Delegate& d) { d.onOroPad0BTv2Connected(); });
}

void EmvDevice3_WPOldProtocl_MainController::triggerCallback_onOroPad0BTv4Connected() {
    stopTimerInAllThread();
    setIdle("triggerCallback_onOroPad0BTv4Connected");
    raise([](Delegate& d) { d.onOroPad0BTv4Connected(); });
    // The delegate gets two calls, first without an argument and then with the peripheral. The
    // channel is fetched now and captured, so the second call asks this channel even if the core
    // has changed it since; without a channel it passes nullptr.
    auto channel = core_.channel();
    raise([channel](Delegate& d) {
        d.onOroPad0BTv4Connected(channel ? channel->getConnectedPeripheral() : nullptr);
    });
}

}  // namespace draviton
