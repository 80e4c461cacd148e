#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvanta/common/corvanta_castle_tags.h"
#include "platform/core/value.h"

namespace vendamo {

class CorvantaMiddlewareSettings;
class CorvantaFallBackSingleton;
class CorvantaMiddleware_Castle;
class CorvantaTransactionResponse;
class CorvantaReceiptInfo;
struct CorvantaTagDescription;

// The reader's screen images. Each name carries its trailing NUL, which the reader expects to receive.
struct CorvantaCastleImage {
    static constexpr std::string_view kApproval{"04.bmp\0", 7};
    static constexpr std::string_view kDecline{"05.bmp\0", 7};
    static constexpr std::string_view kContactlessDecline{"24.bmp\0", 7};
    static constexpr std::string_view kInvalidPin{"14.bmp\0", 7};
};

// The entry interface of a card read (startTransType): what the finish command and the gateway
// request are built for. Any other value counts as keyed.
enum CorvantaEntryInterface : std::int32_t {
    kInterfaceSwipe = 0,
    kInterfaceContactless = 1,      // contactless with magnetic-stripe data (POS entry mode 91)
    kInterfaceContactlessChip = 2,  // contactless with chip data (POS entry mode 07)
    kInterfaceKeyed = 3,
    kInterfaceChip = 4,
};

// The middleware's transaction-state object: the debug log, the state of the running transaction
// that the reader link and the gateway client share, the byte and text conversions of the reader
// protocol and the builders of every command frame sent to the reader. The gateway client reads
// startTransType from its own thread; everything else belongs to the main thread.
class CorvantaCastleHelperMethod {
  public:
    using ByteView = std::span<const std::uint8_t>;

    static std::shared_ptr<CorvantaCastleHelperMethod> getInstance();
    static void resetForTesting();

    CorvantaCastleHelperMethod();  // use getInstance(); public for make_shared
    CorvantaCastleHelperMethod(const CorvantaCastleHelperMethod&) = delete;
    CorvantaCastleHelperMethod& operator=(const CorvantaCastleHelperMethod&) = delete;

    // Binds the settings and fallback singletons, sets the version texts and empties the answer
    // state.
    void initializeMiddlewareValue();

    // While the settings' debug log is on: posts MiddlewareLogNotification with the message, or,
    // when the message is absent or empty, with the bytes as lowercase hex; never both, and nothing
    // when both are absent. Callers hand no secret or card data here in the clear.
    void debugLog(const std::optional<std::string>& message,
                  const std::optional<vplatform::Bytes>& bytes) const;
    // Whether the settings' debug log is on: callers skip building (and masking) a line it would drop.
    bool debugLogOn() const;

    // ---- Transaction state ----------------------------------------------------------------------

    // A CorvantaEntryInterface.
    std::int32_t startTransType() const { return startTransType_.load(); }
    void setStartTransType(std::int32_t type) { startTransType_.store(type); }

    const std::string& libraryVersion() const { return libraryVersion_; }
    const std::string& libaryMinorVersion() const { return libaryMinorVersion_; }

    std::shared_ptr<CorvantaMiddlewareSettings> settings() const { return settings_; }
    std::shared_ptr<CorvantaFallBackSingleton> fallback() const { return fallback_; }

    // The reader session; the session owns itself through the facade, so this is not owning.
    std::shared_ptr<CorvantaMiddleware_Castle> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<CorvantaMiddleware_Castle> device) { delegate_ = std::move(device); }

    // The running request, shared with the caller; the card's gateway fields are written into it.
    const std::shared_ptr<vplatform::Value>& holdTransInfoDict() const { return holdTransInfoDict_; }
    void setHoldTransInfoDict(std::shared_ptr<vplatform::Value> request) {
        holdTransInfoDict_ = std::move(request);
    }
    // The card's tags from the answer to the finish command; absent when that answer did not parse.
    const std::optional<CorvantaCastleTags>& secondGenACTags() const { return secondGenACTags_; }
    void setSecondGenACTags(std::optional<CorvantaCastleTags> tags) { secondGenACTags_ = std::move(tags); }

    bool resultSent() const { return resultSent_; }
    void setResultSent(bool on) { resultSent_ = on; }
    bool transactionCompleted() const { return transactionCompleted_; }
    void setTransactionCompleted(bool on) { transactionCompleted_ = on; }
    bool changeInterfaceRequire() const { return changeInterfaceRequire_; }
    void setChangeInterfaceRequire(bool on) { changeInterfaceRequire_ = on; }
    bool isRequireRestart() const { return isRequireRestart_; }
    void setIsRequireRestart(bool on) { isRequireRestart_ = on; }
    bool isTransactionCancelled() const { return isTransactionCancelled_; }
    void setIsTransactionCancelled(bool on) { isTransactionCancelled_ = on; }
    bool manualVoidTransaction() const { return manualVoidTransaction_; }
    void setManualVoidTransaction(bool on) { manualVoidTransaction_ = on; }
    // Nothing sets these: swiped and keyed cards are told apart by startTransType.
    bool isMagSwipe() const { return isMagSwipe_; }
    void setIsMagSwipe(bool on) { isMagSwipe_ = on; }
    bool isManuallyKey() const { return isManuallyKey_; }
    void setIsManuallyKey(bool on) { isManuallyKey_ = on; }
    // The card's tags from the start answer, as evaluated for the gateway.
    const std::optional<CorvantaCastleTags>& authTagsDict() const { return authTagsDict_; }
    void setAuthTagsDict(std::optional<CorvantaCastleTags> tags) { authTagsDict_ = std::move(tags); }
    // The gateway's answer to the sale or authorisation, or to a void the caller started.
    const std::shared_ptr<CorvantaTransactionResponse>& transResponse() const { return transResponse_; }
    void setTransResponse(std::shared_ptr<CorvantaTransactionResponse> r) { transResponse_ = std::move(r); }
    // The tags last handed to the gateway (sale, authorisation or decline notice).
    const std::optional<CorvantaCastleTags>& holdGlobalEMVTagDict() const { return holdGlobalEMVTagDict_; }
    void setHoldGlobalEMVTagDict(std::optional<CorvantaCastleTags> t) {
        holdGlobalEMVTagDict_ = std::move(t);
    }
    bool isSendCCDecline() const { return isSendCCDecline_; }
    void setIsSendCCDecline(bool on) { isSendCCDecline_ = on; }

    // Whether the running transaction still owes its one transactionComplete:. Untracked until a
    // transaction is opened, so answers routed outside a transaction report as they come.
    enum class Completion { Untracked, Open, Reported };
    Completion completion() const { return completion_; }
    void setCompletion(Completion c) { completion_ = c; }
    // A new transaction: its completion is owed. Returns its serial, which stale timers compare.
    std::uint64_t openTransaction() {
        completion_ = Completion::Open;
        return ++transactionSerial_;
    }
    std::uint64_t transactionSerial() const { return transactionSerial_; }

    // ---- Receipts, CVM results and card types ---------------------------------------------------

    // The verification the card performed, from tag 9F34 (or the PIN block 99 without it): 0 online
    // PIN, 1 offline enciphered PIN, 2 offline plain PIN, 3 enciphered PIN and signature, 4
    // signature, 5 failed, 6 none required, 7 none available, 8 plain PIN and signature.
    std::int32_t getCVMResult(const CorvantaCastleTags* tags) const;
    // The card type named from the first six digits of a masked number and its length.
    static std::string getMaskedCardType(std::string_view maskedNumber);
    // The last two characters, then the rest: YYMM becomes MMYY.
    static std::string swapDates(std::string_view date);
    // Copies the card type, masked number, expiry and holder name of authTagsDict into the response.
    std::shared_ptr<CorvantaTransactionResponse> parseCreditCardInfo(
        std::shared_ptr<CorvantaTransactionResponse> response) const;
    std::shared_ptr<CorvantaReceiptInfo> buildReceipt(
        const std::shared_ptr<CorvantaTransactionResponse>& response, std::string_view responseCode,
        const vplatform::Value* request, std::string_view dataSource) const;

    // ---- Conversions ----------------------------------------------------------------------------

    // Pairs of characters from the start, a last single character alone; each pair read as hex as far
    // as its characters are hex digits (0 when the first is not), one byte each.
    vplatform::Bytes convertHexStringToByteData(std::string_view hex) const;
    // Two lowercase hex digits per byte.
    std::string convertByteArrayToHexString(ByteView bytes) const;
    // Two uppercase hex digits per UTF-8 byte of the text.
    std::string convertStringToHex(std::string_view text) const;
    // Nothing for an absent text or one of odd length; otherwise one character (U+0000 to U+00FF) per
    // pair, a pair that does not read as hex giving U+0000.
    static std::optional<std::string> convertHexToString(std::optional<std::string_view> hex);
    // Reads hex from the start: "#" characters are skipped, "0x" is accepted, 0 when no digit reads,
    // the largest value when the digits overflow.
    static std::uint32_t convertHexToInt(std::string_view hex);
    // Lowercase hex, at least two digits.
    std::string convertDecimalToHex(std::uint32_t value) const;
    // The write command's offset field: offset / 256 for multiples of 256, else the offset, as at
    // least four hex digits.
    std::string calculateOffsetCount(std::uint32_t offset) const;
    // Without "$" and ",".
    std::string stripOutAmntSign(std::string_view amount) const;
    // Minor units as at least twelve decimal digits; fraction digits past two are dropped.
    std::string convertAmntToHex(std::string_view amount) const;
    // The status word of a short answer frame's hex text (exactly ten characters), else empty.
    std::string parseRespondData(std::string_view answer) const;
    // False only when `check` is on and the tags' DFAE03 (the key serial number) is twenty zeros or
    // empty: the card data came unenciphered.
    static bool isEncrypted(const CorvantaCastleTags* tags, bool check);
    // Base 2, padded with zeros to 4 x `width` digits; 0 and 1 stay a single digit.
    std::string toBinary(std::uint32_t value, std::int32_t width) const;

    // ---- Reader answers -------------------------------------------------------------------------

    // The exclusive-or of the bytes.
    std::int32_t buildLRC(ByteView bytes) const;
    // Whether a received frame's hex text holds exactly the number of bytes its length announces.
    bool isReadCompleted(std::string_view answer) const;
    // The device-information answer (the whole frame as hex text) as "vendorID", "productID",
    // "serialNum", "hwVersion", "swVersion", "deviceState", "batteryLevel" and "misc"; nothing when
    // it is empty, too short or its length byte does not match.
    std::optional<vplatform::Value> parseDeviceInfo(std::optional<std::string_view> answer) const;
    // The hash in a file-hash answer: the frame's hex text without the length, two leading payload
    // bytes and the check byte; empty when too short.
    std::string parseConfigHashString(std::string_view answer) const;

    // ---- Command frames (each a whole frame: two length bytes, the payload, the check byte) -----

    // Nothing for an empty payload or one too long for two length bytes.
    std::optional<vplatform::Bytes> buildLRCCmd(ByteView payload) const;
    // The start command for a request ("amount", "cashback", "command"), read at the wall clock's
    // local time; nothing without an amount or when the amount does not fit twelve digits. Posts the
    // prompt for the merchant's screen.
    std::optional<vplatform::Bytes> buildStartTransCmd(const vplatform::Value* request, bool changeInterface);
    // The DFBE1C item naming the prompt image.
    vplatform::Bytes buildStartTranImgData(std::optional<std::string_view> command, bool msr,
                                           bool contactless, bool emv) const;
    // The finish command for a gateway answer; may ask the reader session for a void release.
    std::optional<vplatform::Bytes> finishTransaction(
        const std::shared_ptr<CorvantaTransactionResponse>& response, std::int32_t interfaceType);
    std::optional<vplatform::Bytes> buildFinishIccTransCmd(const vplatform::Value& issuerTags,
                                                           std::int32_t interfaceType) const;
    std::optional<vplatform::Bytes> buildFinishRegularTransCmd(
        const std::shared_ptr<CorvantaTransactionResponse>& response, std::int32_t interfaceType) const;
    std::optional<vplatform::Bytes> buildTag8AData(std::optional<std::string_view> result,
                                                   std::int32_t interfaceType) const;
    std::optional<vplatform::Bytes> buildFinishTransCmd(ByteView tlv, std::int32_t interfaceType) const;
    // 6C swipe and keyed, 70 contactless, 6B chip; nothing for another type.
    vplatform::Bytes buildTransTypeCmd(std::int32_t interfaceType) const;
    vplatform::Bytes buildCancelTransCmd() const;
    vplatform::Bytes resetDevice() const;
    vplatform::Bytes getDeviceInfoCmd() const;
    vplatform::Bytes setDeviceRTC() const;
    vplatform::Bytes getDeviceRTC() const;
    vplatform::Bytes displayImgCmd(std::optional<std::string_view> imageName) const;
    vplatform::Bytes displayIdleCmd() const;
    vplatform::Bytes buildInvalidCmd() const;
    vplatform::Bytes buildSelectFileCmd(std::optional<std::string_view> fileName, bool forReading) const;
    vplatform::Bytes buildReadFileCmd(std::int32_t byteCount) const;
    std::optional<vplatform::Bytes> buildWriteFileCmd(ByteView data, std::int32_t offset) const;
    vplatform::Bytes buildCloseCommunicationCmd() const;
    vplatform::Bytes buildVerifyBinaryCmd() const;
    vplatform::Bytes getFileHashCmd(std::optional<std::string_view> fileName) const;
    vplatform::Bytes buildGetDukptKsnCmd(std::string_view hex) const;
    // A one-byte length instead of two; nothing for an empty payload or one over 254 bytes.
    std::optional<vplatform::Bytes> buildTempLRC(ByteView payload) const;

    // ---- Payload items ---------------------------------------------------------------------------
    vplatform::Bytes getTransTypeByte(std::optional<std::string_view> command,
                                      std::optional<std::string_view> cashback) const;
    vplatform::Bytes getTransAmnt(std::string_view amount) const;
    vplatform::Bytes getCashBackAmnt(std::string_view cashback) const;
    vplatform::Bytes getCurrentTranDate(std::string_view yymmdd) const;
    vplatform::Bytes getCurrentTranTime(std::string_view hhmmss) const;
    vplatform::Bytes getCurrencyCode(std::string_view hex) const;
    vplatform::Bytes getAppTerminalId(std::string_view hex) const;
    vplatform::Bytes buildDFBE1C(std::string_view text) const;
    vplatform::Bytes isEnableEMVOption(bool on) const;
    vplatform::Bytes emvContactlessMode(bool on) const;
    vplatform::Bytes buildDFBE2C(bool on) const;
    vplatform::Bytes buildDFBE13(bool on) const;
    vplatform::Bytes buildDFBE2D(std::optional<std::string_view> hex) const;
    vplatform::Bytes buildQuickChipCmd() const;
    vplatform::Bytes isEnableCTLTagData(bool on) const;
    vplatform::Bytes buildDFBE23() const;
    vplatform::Bytes buildTipCmdD() const;
    vplatform::Bytes buildDF28(std::string_view hex) const;
    vplatform::Bytes buildDF29(std::string_view hex) const;
    vplatform::Bytes buildTransactinType() const;

    // ---- Tag descriptions (bundle resource "EMVTagDescription.json") ---------------------------
    std::vector<CorvantaTagDescription> getTagDescription() const;
    // Without descriptions, writes the tags (card, track and PIN tags masked) to the debug log.
    void parseTagWithDescription(const CorvantaCastleTags& tags,
                                 const std::vector<CorvantaTagDescription>* descriptions);

  private:
    std::atomic<std::int32_t> startTransType_{0};
    std::string libraryVersion_;
    std::string libaryMinorVersion_;
    std::shared_ptr<CorvantaMiddlewareSettings> settings_;
    std::shared_ptr<CorvantaFallBackSingleton> fallback_;
    std::weak_ptr<CorvantaMiddleware_Castle> delegate_;
    std::shared_ptr<vplatform::Value> holdTransInfoDict_;
    std::optional<CorvantaCastleTags> secondGenACTags_;
    bool resultSent_ = false;
    bool transactionCompleted_ = false;
    bool changeInterfaceRequire_ = false;
    bool isRequireRestart_ = false;
    bool isTransactionCancelled_ = false;
    bool manualVoidTransaction_ = false;
    bool isMagSwipe_ = false;
    bool isManuallyKey_ = false;
    bool isSendCCDecline_ = false;
    std::optional<CorvantaCastleTags> authTagsDict_;
    std::optional<CorvantaCastleTags> holdGlobalEMVTagDict_;
    std::shared_ptr<CorvantaTransactionResponse> transResponse_;
    Completion completion_ = Completion::Untracked;
    std::uint64_t transactionSerial_ = 0;
};

}  // namespace vendamo
