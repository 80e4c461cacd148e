/*
 * Logs application calls, forwards them to an EmvDevice3_MainController and posts errors found on
 * the way to the main queue. Calls that open or close a Bluetooth link first arm the disconnect
 * report. Log text passes two filters: one replaces values according to their dictionary key, the
 * other masks the finished line. One mutex guards the two process-wide instances, and a second one
 * in the object guards the delegate and the switches. Neither is recursive, and the object's own
 * is released before the controller or the delegate is called.
 */
#include "kespa/controller/api/kespa_controller.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "kespa/channel/ch3_generic_channel_controller.h"
#include "kespa/controller/api/kespa_enum_conversion.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/model/emv_device3_cmd_temp_data.h"
#include "kespa/controller/model/emv_device3_global_enum.h"
#include "kespa/controller/model/emv_device3_keys.h"
#include "platform/accessory/accessory.h"
#include "platform/core/log.h"
#include "platform/core/log_masking.h"
#include "platform/runtime/main_queue.h"

namespace draviton {
namespace {

constexpr const char* kTag = "KespaController";
constexpr const char* kOtaControllerName = "KespaOTAController_1.0.0";
constexpr std::int32_t kConnectTimeoutSeconds = 12;

// A function-local static is built on first use, and the language makes that thread-safe, so the
// mutex is ready even if another static object's constructor asks for an instance. It covers both
// slots.
std::mutex& instancesMutex() {
    static std::mutex m;
    return m;
}
// Never destroyed: an app's reader is let go during static destruction, after these would be.
std::shared_ptr<KespaController>& instance1() {
    static auto* const p = new std::shared_ptr<KespaController>();
    return *p;
}
std::shared_ptr<KespaController>& instance2() {
    static auto* const p = new std::shared_ptr<KespaController>();
    return *p;
}

// The test and the creation happen under one lock, so two threads racing for the first call get
// the same object. The lock is still held while the main controller is fetched and the facade
// constructed; neither step may ask for a shared KespaController, as that would take the same
// mutex again.
std::shared_ptr<KespaController> sharedIn(std::shared_ptr<KespaController>& slot) {
    std::lock_guard lock(instancesMutex());
    if (!slot) slot = KespaController::create(EmvDevice3_MainController::sharedController());
    return slot;
}

// Keys whose values are secrets wherever they appear in a dictionary the log shows: the platform's one
// list (card data, the cardholder's name, the expiry, keys and passwords), and the reader's own names.
bool isSecretKey(std::string_view key) {
    // The platform's list sees the key as it was written; the lists below are compared in lower
    // case, so "encPAN" and "encpan" are treated alike.
    if (vplatform::isSecretFieldName(key)) return true;
    std::string lower(key);
    // The parameter is unsigned char because tolower is undefined for negative values, which a
    // plain char above 0x7F can have.
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    // These match anywhere in the key, so new names such as "newPinBlock" are covered without an
    // entry. The price is hiding too much: "keyIndex" is redacted, and so is "shipping", which
    // contains "pin".
    static constexpr const char* kSecretParts[] = {"pin",   "password", "pwd",    "passphrase", "key",
                                                   "token", "epb",      "track",  "secret",     "cvv",
                                                   "psk",   "kek",      "cipher", "tdes"};
    // Whole keys that name a card number or the clear data a reader is asked to encrypt.
    static constexpr const char* kSecretKeys[] = {"pan", "data", "tlv",    "encpan", "mk",
                                                  "ksn", "tsk",  "tcmack", "encsk",  "kcv"};
    return std::any_of(std::begin(kSecretKeys), std::end(kSecretKeys),
                       [&](const char* k) { return lower == k; }) ||
           std::any_of(std::begin(kSecretParts), std::end(kSecretParts),
                       [&](const char* part) { return lower.find(part) != std::string::npos; });
}

// Keeps the length, which helps when a field arrives truncated, but none of the content: "1234"
// becomes "<4 chars>". Numbers, arrays and nested objects have no length shown and become
// "<redacted>" as a whole.
std::string lengthOnly(const vplatform::Value& v) {
    if (v.is_string()) return "<" + std::to_string(v.get_ref<const std::string&>().size()) + " chars>";
    if (v.is_binary()) return "<" + std::to_string(v.get_binary().size()) + " bytes>";
    return "<redacted>";
}

// Builds a filtered copy and leaves the input alone. {"pin":"1234","list":[{"ksn":"AB"}]} becomes
// {"pin":"<4 chars>","list":[{"ksn":"<2 chars>"}]}. A secret key ends the descent, so nothing
// below it is visited. A plain value in an array has no key to judge it by and is copied as it is;
// describeForLog then masks the dumped text.
vplatform::Value redacted(const vplatform::Value& v) {
    if (v.is_object()) {
        vplatform::Value out = vplatform::Value::object();
        for (auto it = v.begin(); it != v.end(); ++it)
            out[it.key()] =
                isSecretKey(it.key()) ? vplatform::Value(lengthOnly(it.value())) : redacted(it.value());
        return out;
    }
    if (v.is_array()) {
        vplatform::Value out = vplatform::Value::array();
        for (const auto& e : v) out.push_back(redacted(e));
        return out;
    }
    return v;
}

}  // namespace

std::shared_ptr<KespaController> KespaController::sharedController() { return sharedIn(instance1()); }
std::shared_ptr<KespaController> KespaController::sharedController2() { return sharedIn(instance2()); }

// Only the references in the slots are dropped. A facade that a caller still holds lives on, but
// it is no longer the one the accessors return.
void KespaController::resetForTesting() {
    std::lock_guard lock(instancesMutex());
    instance1().reset();
    instance2().reset();
}

std::shared_ptr<KespaController> KespaController::create(
    std::shared_ptr<EmvDevice3_MainController> controller) {
    return std::make_shared<KespaController>(std::move(controller));
}

KespaController::KespaController(std::shared_ptr<EmvDevice3_MainController> controller)
    : controller_(std::move(controller)) {}

// ---- Debug log --------------------------------------------------------------------------------------

std::string KespaController::sanitizedForLog(std::string_view text) { return vplatform::maskLogLine(text); }

// Redaction has to come before dump(), because it needs the keys as structure; afterwards they are
// only text, and the line mask is the second filter. A plain string skips dump() and so appears
// without quotes.
std::string KespaController::describeForLog(const Value& value) {
    if (value.is_null()) return "(null)";
    if (value.is_string()) return sanitizedForLog(value.get_ref<const std::string&>());
    return sanitizedForLog(redacted(value).dump());
}

// The first character tells directions apart when reading a log: a red circle for a callback to
// the application, a blue one for a call from it. The address tells the two shared instances
// apart.
std::string KespaController::getDebugLogHeaderStringIsCallback(std::string_view operation,
                                                               bool isCallback) const {
    char self[32];
    std::snprintf(self, sizeof self, "%p", static_cast<const void*>(this));
    return std::string(isCallback ? "\U0001F534" : "\U0001F535") + "<KespaController: " + self + "> - " +
           std::string(operation);
}

// Two limits matter to callers. The arguments are already built when the switch is tested, so
// costly text needs its own check first. And only the line mask runs here, with no view of
// dictionary keys, so a dictionary must go through describeForLog or forDebugLine. Reading the
// switch takes mutex_, so this must not be called with that mutex held.
void KespaController::debugLine(std::string_view operation, std::string_view rest, bool isCallback) const {
    if (!isDebugLogEnabled()) return;
    std::string line = getDebugLogHeaderStringIsCallback(operation, isCallback);
    if (!rest.empty()) line += " - " + std::string(rest);
    vplatform::log(vplatform::LogLevel::Debug, kTag, sanitizedForLog(line));
}

// Hands the value back unchanged, so a query can be logged and returned in one expression. The
// controller is asked first, since its answer is the argument.
bool KespaController::logReturn(std::string_view operation, bool value) const {
    debugLine(operation, value ? "returnValue: YES" : "returnValue: NO");
    return value;
}

void KespaController::setDebugLogEnabled(bool enabled) {
    std::lock_guard lock(mutex_);
    debugLogEnabled_ = enabled;
}

std::string KespaController::forDebugLine(const Value& value) const {
    return isDebugLogEnabled() ? describeForLog(value) : std::string();
}

bool KespaController::isDebugLogEnabled() const {
    std::lock_guard lock(mutex_);
    return debugLogEnabled_;
}

// Writes its lines whether or not the debug switch is on. An object made through create() that
// sits in neither slot logs only its address.
void KespaController::testMultipleInstance() const {
    char self[32];
    std::snprintf(self, sizeof self, "%p", static_cast<const void*>(this));
    vplatform::log(vplatform::LogLevel::Debug, kTag, std::string("self: <KespaController: ") + self + ">");
    std::shared_ptr<KespaController> first, second;
    {
        // The slots are copied under the lock and compared after it, so nothing is logged while
        // other threads wait for an instance.
        std::lock_guard lock(instancesMutex());
        first = instance1();
        second = instance2();
    }
    if (first.get() == this)
        vplatform::log(vplatform::LogLevel::Debug, kTag, "This is sharedController1");
    else if (second.get() == this)
        vplatform::log(vplatform::LogLevel::Debug, kTag, "This is sharedController2");
}

// ---- Delegate -----------------------------------------------------------------------------------------

void KespaController::setDelegate(std::weak_ptr<KespaControllerDelegate> delegate) {
    // Locked once, so the whole call works from one answer. A weak pointer whose object is already
    // gone counts as no delegate and takes the reset path at the end.
    const auto strong = delegate.lock();
    debugLine("setDelegate:", std::string("delegate: ") + (strong ? "<KespaControllerDelegate>" : "(null)"));
    bool changed = false;
    {
        // The block ends before the controller is called. delegate() and debugLine() take the same
        // mutex, so a callback made during one of those calls would deadlock if it were still
        // held.
        std::lock_guard lock(mutex_);
        // Two weak pointers share an owner when neither orders before the other. This also works
        // once the old delegate has been destroyed, where comparing lock() results would see only
        // null. Setting the same delegate again gives false, so it does not begin a new link
        // session.
        changed = delegate_.owner_before(delegate) || delegate.owner_before(delegate_);
        delegate_ = std::move(delegate);
    }
    // A new owner gets nothing that was on its way to the previous one.
    if (changed) controller_->beginLinkSession();
    if (strong) {
        // shared_from_this() needs an object owned by a shared_ptr, as create() makes it;
        // otherwise it throws. The controller receives a weak reference, so this registration does
        // not keep the facade alive.
        controller_->setDelegate(std::weak_ptr<EmvDevice3_MainControllerDelegate>(shared_from_this()));
        controller_->setCallbackType("Generic");
        return;
    }
    // Without a delegate the controller gets a full reset first and is detached second, so this
    // facade is still registered while the reset runs.
    controller_->resetEmvDeviceController(true);
    controller_->setDelegate({});
}

// Returns an owning pointer, so the delegate cannot be destroyed while the caller is using it. It
// is null when none was set or the object has gone.
std::shared_ptr<KespaControllerDelegate> KespaController::delegate() const {
    std::lock_guard lock(mutex_);
    return delegate_.lock();
}

// ---- Versions and state -------------------------------------------------------------------------------

std::string KespaController::getApiBuildNumber() const {
    // The facade's own suffix follows the controller's number, so the result ends in ".W332".
    return controller_->getApiBuildNumber() + ".W" + kBuildSuffix;
}

// Goes through sharedController(), so asking for the version creates the first shared instance if
// there is none yet.
vplatform::Value KespaController::getUnifexApiVersion() {
    return Value{{"Kespa", sharedController()->getApiVersion()}};
}

vplatform::Value KespaController::getUnifexApiBuildNumber() {
    return Value{{"Kespa", sharedController()->getApiBuildNumber()}};
}

std::uint64_t KespaController::getKespaControllerState() const {
    const std::int32_t state = controller_->getEmvDevice3_MainControllerState();
    // The printing state is not a public state.
    const bool isPublic = state >= EmvDevice3_MainControllerState_CommLinkUninitialized &&
                          state < EmvDevice3_MainControllerState_Printing;
    // The number is cast, not mapped, so the public states must keep the same values as the
    // controller's up to Printing. The range test comes first because a negative state would turn
    // into a huge unsigned number. A state outside the range is reported as CommLinkUninitialized.
    const std::uint64_t result = isPublic ? static_cast<std::uint64_t>(state)
                                          : std::uint64_t{KespaControllerState_CommLinkUninitialized};
    debugLine("getKespaControllerState", KespaEnumConversion::getControllerStateString(result));
    return result;
}

std::uint64_t KespaController::getConnectionMode() const {
    // Both Bluetooth kinds become one public mode, and a mode without a case here stays None.
    // Audio is reported without the initialisation check below.
    std::uint64_t mode = KespaConnectionMode_None;
    switch (controller_->getCurrentCommMode()) {
        case EmvDevice3_CommMode_Audio:
            mode = KespaConnectionMode_Audio;
            break;
        case EmvDevice3_CommMode_BTv2:
        case EmvDevice3_CommMode_BTv4:
            mode = KespaConnectionMode_Bluetooth;
            break;
        case EmvDevice3_CommMode_Usb:
            mode = KespaConnectionMode_USB;
            break;
        default:
            break;
    }
    // A Bluetooth or USB link counts only once the reader has answered the initialisation.
    if ((mode == KespaConnectionMode_Bluetooth || mode == KespaConnectionMode_USB) &&
        !controller_->isInitSuccess())
        mode = KespaConnectionMode_None;
    debugLine("getConnectionMode", "connectionMode: " + KespaEnumConversion::getConnectionModeString(mode));
    return mode;
}

// The controller's own number, with the two Bluetooth kinds still apart and no initialisation
// check, so it can name a link while getConnectionMode() still says None.
std::int32_t KespaController::getCurrentCommMode() const { return controller_->getCurrentCommMode(); }

// The name must match exactly, version included, so "KespaOTAController_1.0.1" is refused. The
// type is tested before the text is read, which makes a missing or non-string entry a plain false.
bool KespaController::validateKespaController(const Value& dict) const {
    if (!dict.is_object()) return false;
    const auto it = dict.find("otaControllerName");
    return it != dict.end() && it->is_string() && it->get_ref<const std::string&>() == kOtaControllerName;
}

// ---- Forwarded operations -----------------------------------------------------------------------------

void KespaController::resetKespaController(bool full) {
    debugLine(full ? "resetKespaController:" : "resetKespaController");
    controller_->resetEmvDeviceController(full);
}

void KespaController::releaseKespaController() {
    debugLine("releaseKespaController");
    controller_->releaseEmvDevice3_MainController();
}

void KespaController::stopAudioInBackgroundAndResetState() {
    controller_->stopAudioInBackgroundAndResetState();
}

void KespaController::initSession(std::string_view vendorToken) {
    // The token is a credential: only its length reaches the log.
    debugLine("initSession:", "vendorToken: <" + std::to_string(vendorToken.size()) + " chars>");
    controller_->initSession(vendorToken);
}

void KespaController::resetSession() {
    debugLine("resetSession");
    controller_->resetSession();
}

bool KespaController::isSessionInitialized() {
    return logReturn("isSessionInitialized", controller_->isSessionInitialized());
}

void KespaController::init0x50() { controller_->init0x50(); }

void KespaController::getDeviceInfo() {
    debugLine("getDeviceInfo");
    controller_->getDeviceInfo();
}

void KespaController::isDeviceHere() {
    debugLine("isDeviceHere");
    controller_->isDeviceHere();
}

void KespaController::getKsn() {
    debugLine("getKsn");
    controller_->getKsn();
}

void KespaController::enterStandbyMode() {
    debugLine("enterStandbyMode");
    controller_->enterStandbyMode();
}

void KespaController::powerDown() {
    debugLine("powerDown");
    controller_->powerDown();
}

void KespaController::echo_Internal(const Value& input) {
    debugLine("echo_Internal:");
    controller_->echo_Internal(input);
}

bool KespaController::startAudio() { return logReturn("startAudio", controller_->startAudio()); }

bool KespaController::isAudioDevicePlugged() {
    return logReturn("isAudioDevicePlugged", controller_->isAudioDevicePlugged());
}

bool KespaController::isDevicePresent() {
    return logReturn("isDevicePresent", controller_->isDevicePresent());
}

bool KespaController::isAllowMicrophoneUsage() {
    return logReturn("isAllowMicrophoneUsage", controller_->isAllowMicrophoneUsage());
}

void KespaController::startUsb() {
    debugLine("startUsb");
    controller_->connectUsb();
}

void KespaController::stopUsb() {
    debugLine("stopUsb");
    controller_->disconnectUsb();
}

namespace {

// Keeps two cases apart in the log: no list given shows as "(null)", an empty list as "[]".
std::string namesForLog(const std::optional<std::vector<std::string>>& names) {
    if (!names) return "(null)";
    vplatform::Value array = vplatform::Value::array();
    for (const auto& n : *names) array.push_back(n);
    return array.dump();
}

// The pointer form of any_cast gives null on a mismatch instead of throwing, so the types can be
// tried in turn. The match is exact: a const char* is not a std::string and shows as "<device>",
// as do peripheral and accessory pointers. Plain text is returned unmasked, since debugLine masks
// the whole line.
std::string deviceForLog(const std::any& device) {
    if (!device.has_value()) return "(null)";
    if (const auto* text = std::any_cast<std::string>(&device)) return *text;
    if (const auto* v = std::any_cast<vplatform::Value>(&device)) return KespaController::describeForLog(*v);
    return "<device>";
}

}  // namespace

void KespaController::startBTScanScanTimeout(const Names& deviceNames, std::int32_t scanTimeout) {
    debugLine("startBTScan", "deviceNameArray: " + namesForLog(deviceNames) +
                                 ", scanTimeout: " + std::to_string(scanTimeout));
    controller_->startBTScanScanTimeout(deviceNames, scanTimeout);
}

void KespaController::stopBTScan() {
    debugLine("stopBTScan");
    controller_->stopBTScan();
}

void KespaController::connectBT(const std::any& device) {
    // Armed before the controller is called, so the flag already stands if the link changes during
    // that call. The other connect and disconnect operations keep the same order.
    armDisconnectReport();
    // The outer test saves describing the device when logging is off, as a descriptor would be
    // copied, redacted and dumped only to be dropped.
    if (isDebugLogEnabled()) debugLine("connectBT", "device: " + deviceForLog(device));
    controller_->connectBTConnectTimeout(device, kConnectTimeoutSeconds);
}

void KespaController::connectBTWithUUID(const std::any& uuid) {
    armDisconnectReport();
    if (isDebugLogEnabled()) debugLine("connectBTWithUUID:", "UUID: " + deviceForLog(uuid));
    controller_->connectBTWithUUIDConnectTimeout(uuid, kConnectTimeoutSeconds);
}

void KespaController::disconnectBT() {
    armDisconnectReport();
    debugLine("disconnectBT");
    controller_->disconnectBTAll_EmvDevice();
}

void KespaController::forceDisconnectBT() {
    armDisconnectReport();
    controller_->forceDisconnectBT();
}

void KespaController::scanBTv2ProtocolStringArray(const Names& deviceNames, const Names& protocolStrings) {
    debugLine("scanBTv2:protocolStringArray:", "deviceNameArray: " + namesForLog(deviceNames) +
                                                   ", protocolStringArray: " + namesForLog(protocolStrings));
    // This operation has no time-out parameter, so the controller receives a fixed 0.
    controller_->scanBTv2ProtocolStringArrayScanTimeout(deviceNames, protocolStrings, 0);
}

void KespaController::stopScanBTv2() {
    debugLine("stopScanBTv2");
    controller_->stopScanBTv2();
}

void KespaController::connectBTv2(const std::shared_ptr<vplatform::accessory::Accessory>& accessory) {
    armDisconnectReport();
    // The null test serves only the log text. A null accessory is still passed on, and the report
    // has been armed by then.
    debugLine("connectBTv2:", accessory ? "accessory: " + accessory->name() : "accessory: (null)");
    controller_->connectBTv2(accessory);
}

void KespaController::scanBTv4(const Names& deviceNames) {
    debugLine("scanBTv4:", "deviceNameArray: " + namesForLog(deviceNames));
    controller_->scanBTv4(deviceNames);
}

void KespaController::scanBTv4ScanTimeout(const Names& deviceNames, std::int32_t scanTimeout) {
    debugLine("scanBTv4:scanTimeout:", "deviceNameArray: " + namesForLog(deviceNames) +
                                           ", scanTimeout: " + std::to_string(scanTimeout));
    controller_->scanBTv4ScanTimeout(deviceNames, scanTimeout);
}

void KespaController::stopScanBTv4() {
    debugLine("stopScanBTv4");
    controller_->stopScanBTv4();
}

void KespaController::connectBTv4(const std::shared_ptr<vplatform::ble::Peripheral>& peripheral) {
    armDisconnectReport();
    // The log tells only whether a peripheral was given, not which one.
    debugLine("connectBTv4:", peripheral ? "peripheral: <peripheral>" : "peripheral: (null)");
    controller_->connectBTv4(peripheral);
}

void KespaController::connectBTv4ConnectTimeout(const std::shared_ptr<vplatform::ble::Peripheral>& peripheral,
                                                std::int32_t seconds) {
    armDisconnectReport();
    debugLine("connectBTv4:connectTimeout:",
              std::string(peripheral ? "peripheral: <peripheral>" : "peripheral: (null)") +
                  ", connectTimeout: " + std::to_string(seconds));
    controller_->connectBTv4ConnectTimeout(peripheral, seconds);
}

void KespaController::connectBTv4withUUIDConnectTimeout(const std::any& uuid, std::int32_t seconds) {
    armDisconnectReport();
    if (isDebugLogEnabled())
        debugLine("connectBTv4withUUID:connectTimeout:",
                  "UUID: " + deviceForLog(uuid) + ", connectTimeout: " + std::to_string(seconds));
    // Here the caller chooses the time-out; connectBTWithUUID uses the fixed one instead.
    controller_->connectBTv4withUUIDConnectTimeout(uuid, seconds);
}

std::string KespaController::getPeripheralUUID(
    const std::shared_ptr<vplatform::ble::Peripheral>& peripheral) const {
    return controller_->getPeripheralUUID(peripheral);
}

void KespaController::sendBT2DataWithoutCommandProtocol(const Value& input) {
    controller_->sendBT2DataWithoutCommandProtocol(input);
}

void KespaController::sendBT4DataWithoutCommandProtocol(const vplatform::Bytes& data) {
    controller_->sendBT4DataWithoutCommandProtocol(data);
}

bool KespaController::isConnectedBTv2Device() const { return controller_->isConnectedBTv2Device(); }

bool KespaController::isConnectedBTv4Device() const { return controller_->isConnectedBTv4Device(); }

void KespaController::enableBluetoothByAudio() {
    debugLine("enableBluetoothByAudio");
    controller_->enableBluetoothByAudio();
}

void KespaController::enableBluetoothByAudio_AutoEnableAudio() {
    debugLine("enableBluetoothByAudio_AutoEnableAudio");
    controller_->enableBluetoothByAudio_AutoEnableAudio();
}

void KespaController::disableBluetoothByAudio() {
    debugLine("disableBluetoothByAudio");
    controller_->disableBluetoothByAudio();
}

void KespaController::stopAudio() {
    debugLine("stopAudio");
    controller_->stopAudio();
}

void KespaController::setDetectAudioDevicePlugged(bool detect) {
    // The choice is kept here as well as passed on, because isDetectAudioDevicePlugged() answers
    // from this copy without asking the controller. Until the first call it answers false.
    debugLine("setDetectAudioDevicePlugged:", detect ? "detect: YES" : "detect: NO");
    {
        std::lock_guard lock(mutex_);
        detectAudioDevicePlugged_ = detect;
    }
    controller_->setDetectDeviceChange(detect);
}

bool KespaController::isDetectAudioDevicePlugged() const {
    std::lock_guard lock(mutex_);
    return detectAudioDevicePlugged_;
}

// Can be const because it changes the controller and not this object. A new operation that opens
// or closes a Bluetooth link should call it before forwarding.
void KespaController::armDisconnectReport() const { controller_->setIsAllowToTriggerOnBTDisconnected(true); }

void KespaController::disconnectBTv2() {
    armDisconnectReport();
    debugLine("disconnectBTv2");
    controller_->disconnectBTv2();
}

void KespaController::disconnectBTv4() {
    armDisconnectReport();
    debugLine("disconnectBTv4");
    controller_->disconnectBT4_EmvDevice();
}

std::shared_ptr<EmvDevice3_OTAController> KespaController::getOTAController() const {
    return controller_->getOTAController();
}

// The hook is handed over and not kept here, so getOTAController() asks the controller each time.
void KespaController::setOTAController(std::shared_ptr<EmvDevice3_OTAController> controller) {
    controller_->setOTAController(std::move(controller));
}

// ---- Enumerations --------------------------------------------------------------------------------------

std::optional<vplatform::Value> KespaController::convertKespaEnumToGlobalEnum(const Value& input) {
    // On failure the caller gets nullopt at once, while the error reaches the delegate later
    // through the main queue. A caller should stop there and forward nothing.
    auto converted = KespaEnumConversion::convertKespaEnumToGlobalEnum(input);
    if (!converted)
        TriggerCallback_onErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
                                            "Invalid currencyCharacters");
    return converted;
}

std::int32_t KespaController::convertGlobalEnumToKespaEnumCallFrom(std::int64_t globalValue,
                                                                   std::string_view callFrom) const {
    // The mapping is tried first, so the display-text fallback applies only to a value without a
    // public counterpart. callFrom is compared as text, so a caller that spells
    // "onRequestDisplayText" differently gets the error line and 0 instead of PROCESSING.
    if (const auto value = KespaEnumConversion::publicValueOf(globalValue)) return *value;
    if (callFrom == "onRequestDisplayText") return KespaDisplayText_PROCESSING;
    vplatform::log(vplatform::LogLevel::Error, kTag,
                   "ERROR - API Enum Mapping Error Kespa (" + std::to_string(globalValue) + ") " +
                       std::string(callFrom));
    return 0;
}

std::int32_t KespaController::getLocalEnumKeyNameCallFrom(const EmvDevice3_EventDict& dict,
                                                          std::string_view key,
                                                          std::string_view callFrom) const {
    // The type test comes first, so contains() is asked only of an object. The results stay
    // distinct: an absent key gives -1, while a key whose value has no public counterpart gives 0,
    // or 15 for a display text.
    if (!dict.values.is_object() || !dict.values.contains(key)) {
        vplatform::log(vplatform::LogLevel::Error, kTag, "API ERROR WP09");
        return -1;
    }
    return convertGlobalEnumToKespaEnumCallFrom(
        controller_->getDictData_EmvDevice3_GlobalEnumKeyName(dict, key), callFrom);
}

// ---- Facade errors -------------------------------------------------------------------------------------

void KespaController::TriggerCallback_onErrorErrorMessage(std::int32_t globalErrorType,
                                                          const std::string& message) {
    // The queued job holds a weak reference, so a pending error does not keep the facade alive; if
    // the facade goes first, the error is dropped. The message is captured by copy because the
    // caller's string may be gone when the job runs.
    std::weak_ptr<KespaController> weak = weak_from_this();
    vplatform::MainQueue::shared()->post([weak, globalErrorType, message] {
        auto self = weak.lock();
        if (!self) return;
        // The type arrives in global numbering and is made public here, so callers pass
        // EmvDevice3_GlobalEnum values and not public ones.
        const auto type = static_cast<std::uint64_t>(
            self->convertGlobalEnumToKespaEnumCallFrom(globalErrorType, "onError"));
        self->debugLine(
            "onError",
            "errorType: " + KespaEnumConversion::getErrorTypeString(type) + ", errorMessage: " + message,
            true);
        // Read at delivery and not when the error was found, so a delegate set in between receives
        // it and the earlier one does not. mutex_ is free again during the call, so the handler
        // may itself call setDelegate().
        auto delegate = self->delegate();
        if (delegate && delegate->respondsTo("onError:errorMessage:"))
            delegate->onErrorErrorMessage(type, message);
    });
}

}  // namespace draviton
