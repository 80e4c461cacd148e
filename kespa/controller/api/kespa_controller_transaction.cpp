// The transaction and device-feature operations of KespaController: defaults, enumeration conversion
// and the facade's own input checks, then the controller. Debug lines never show a PIN, a card
// number, key material or card data: those arguments appear by their length.

#include <string>

#include "kespa/channel/codec/ch3_hex.h"
#include "kespa/channel/codec/ch3_utility_controller.h"
#include "kespa/channel/codec/ch3_value_access.h"
#include "kespa/controller/api/kespa_controller.h"
#include "kespa/controller/api/kespa_enum_conversion.h"
#include "kespa/controller/commands/emv_device3_command_support.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/model/emv_device3_global_enum.h"
#include "kespa/controller/printer/emv_device3_printer_utility.h"

namespace draviton {
namespace {

using vplatform::Value;

using emv3_commands::kDefaultCheckCardTimeout;
using emv3_commands::kEmvOptionFull;
using emv3_commands::kEmvOptionNormal;
// One limit for each of the five waits that startEmv sets, from card detection to the final
// confirmation.
constexpr std::int64_t kStepTimeoutSeconds = 30;
// The same sign is held in both numberings because defaults are filled in at two stages. The
// public 28 belongs in input that is still to be converted, and 186 in input that has already
// passed that step.
constexpr std::int64_t kDollarSign = 186;  // global currency character of public 28
constexpr std::uint64_t kPublicDollarSign = 28;
// Global number of the public amount input type 0. The other types follow it in the same order, so
// adding the public number is the whole conversion.
constexpr std::int64_t kAmountOnly = 9;

// Stands in for sensitive text in debug lines. It counts characters of the text as given, so a hex
// string of 8 bytes shows as <16 chars>.
std::string lengthOf(std::string_view text) { return "<" + std::to_string(text.size()) + " chars>"; }
const char* digit01(bool b) { return b ? "1" : "0"; }

}  // namespace

// ---- Card detection and EMV ----------------------------------------------------------------------------

void KespaController::checkCard() {
    debugLine("checkCard");
    // The mode is already a global number, so this call goes straight to the controller. Sending
    // it through convertKespaEnumToGlobalEnum would treat it as a public number and convert it a
    // second time.
    controller_->checkCard(Value{{"checkCardMode", EmvDevice3_GlobalEnum_CheckCardMode_SwipeOrInsert},
                                 {"checkCardTimeout", kDefaultCheckCardTimeout}});
}

void KespaController::checkCard(const Value& input) {
    debugLine("checkCard:", "data: " + forDebugLine(input));
    // The converter returns an optional, and when it is empty the controller is not called at all.
    // Input that is not an object is replaced by an empty one first, so the converter works on an
    // object in every case.
    if (auto converted = convertKespaEnumToGlobalEnum(input.is_object() ? input : Value::object()))
        controller_->checkCard(*converted);
}

// Runs the same card check as checkCard, narrowed to the magnetic stripe, so cancelCheckCard is
// the facade's matching way to ask for its end.
void KespaController::startSwipe() {
    debugLine("startSwipe");
    controller_->checkCard(Value{{"checkCardMode", EmvDevice3_GlobalEnum_CheckCardMode_Swipe},
                                 {"checkCardTimeout", kDefaultCheckCardTimeout}});
}

void KespaController::getMagStripeCardNumber() {
    debugLine("getMagStripeCardNumber");
    controller_->getMagStripeCardNumber();
}

void KespaController::cancelCheckCard() {
    debugLine("cancelCheckCard");
    controller_->cancelCheckCard();
}

// Builds a complete input with 30 seconds for each step and passes it on without the enumeration
// converter, because the option is mapped to its global number right here. Only 1 selects the full
// option; 0 or 5 both give the normal one.
void KespaController::startEmv(std::uint64_t emvOption) {
    debugLine("startEmv:", "EmvOption: " + std::to_string(emvOption));
    controller_->startEmvWithData(Value{{"checkCardTimeout", kStepTimeoutSeconds},
                                        {"setAmountTimeout", kStepTimeoutSeconds},
                                        {"selectApplicationTimeout", kStepTimeoutSeconds},
                                        {"onlineProcessTimeout", kStepTimeoutSeconds},
                                        {"finalConfirmTimeout", kStepTimeoutSeconds},
                                        {"emvOption", emvOption == 1 ? kEmvOptionFull : kEmvOptionNormal}});
}

// Takes public enumeration numbers, unlike startEmv, which fills in global ones itself. It adds no
// timeouts of its own, and if the conversion yields nothing, no transaction is started.
void KespaController::startEmvWithData(const Value& input) {
    debugLine("startEmvWithData:", "data: " + forDebugLine(input));
    if (auto converted = convertKespaEnumToGlobalEnum(input.is_object() ? input : Value::object()))
        controller_->startEmvWithData(*converted);
}

void KespaController::selectApplication(std::int32_t applicationIndex) {
    debugLine("selectApplication:", "applicationIndex: " + std::to_string(applicationIndex));
    controller_->selectApplication(applicationIndex);
}

void KespaController::cancelSelectApplication() {
    debugLine("cancelSelectApplication");
    controller_->cancelSelectApplication();
}

void KespaController::sendTerminalTime(const std::string& terminalTime) {
    debugLine("sendTerminalTime:", "terminalTime: " + terminalTime);
    controller_->sendTerminalTime(terminalTime);
}

void KespaController::sendFinalConfirmResult(bool isConfirmed) {
    debugLine("sendFinalConfirmResult:", std::string("isConfirmed: ") + digit01(isConfirmed));
    controller_->sendFinalConfirmResult(isConfirmed);
}

// The TLV may hold card data and is logged by its length only, while the decision itself appears
// as 1 or 0.
void KespaController::sendFinalConfirmResultWithData(bool isConfirmed, const std::string& tlv) {
    debugLine("sendFinalConfirmResult:withData:",
              std::string("isConfirmed: ") + digit01(isConfirmed) + ", tlv: " + lengthOf(tlv));
    controller_->sendFinalConfirmResultWithData(isConfirmed, tlv);
}

void KespaController::sendServerConnectivity(bool isConnected) {
    debugLine("sendServerConnectivity:", std::string("isConnected: ") + digit01(isConnected));
    controller_->sendServerConnectivity(isConnected);
}

void KespaController::sendOnlineProcessResult(const std::string& tlv) {
    // The authorisation answer may carry card data: its length only.
    debugLine("sendOnlineProcessResult:", "tlv: " + lengthOf(tlv));
    controller_->sendOnlineProcessResult(tlv);
}

void KespaController::sendVerifyIDResult(bool isSuccess) {
    debugLine("sendVerifyIDResult:", std::string("isSuccess: ") + digit01(isSuccess));
    controller_->sendVerifyIDResult(isSuccess);
}

void KespaController::cancelReferProcess() { debugLine("cancelReferProcess"); }

// ---- Amounts ----------------------------------------------------------------------------------------------

bool KespaController::setAmount(const Value& input) {
    debugLine("setAmount:", "data: " + forDebugLine(input));
    // Passes on the verdict of the shared routine: false means the input was refused there, or
    // that the controller itself answered false.
    return setAmount_Internal(input);
}

// Packs the separate arguments into the object that setAmount takes, then follows the same path.
// An absent optional leaves its key out, while an empty string keeps the key with empty text. The
// transaction type is written in every case, so the missing-type refusal cannot occur on this
// route.
bool KespaController::setAmountCashbackAmountCurrencyCodeTransactionTypeCurrencyCharacters(
    const std::optional<std::string>& amount, const std::optional<std::string>& cashbackAmount,
    const std::optional<std::string>& currencyCode, std::uint64_t transactionType,
    const Value& currencyCharacters) {
    // Writes (null) for an absent argument, so the debug line tells it apart from an empty string.
    const auto text = [](const std::optional<std::string>& s) { return s ? *s : std::string("(null)"); };
    debugLine("setAmount:cashbackAmount:currencyCode:transactionType:currencyCharacters:",
              "amount: " + text(amount) + ", cashbackAmount: " + text(cashbackAmount) + ", currencyCode: " +
                  text(currencyCode) + ", transactionType: " + std::to_string(transactionType) +
                  ", currencyCharacters: " + forDebugLine(currencyCharacters));
    Value input = Value::object();
    if (amount) input["amount"] = *amount;
    if (cashbackAmount) input["cashbackAmount"] = *cashbackAmount;
    if (currencyCode) input["currencyCode"] = *currencyCode;
    // The default is the public 28, since the shared routine still converts the array and turns it
    // into 186. An empty array is passed on as it is and ends at the same dollar sign through that
    // routine's own default.
    input["currencyCharacters"] =
        currencyCharacters.is_null() ? Value::array({kPublicDollarSign}) : currencyCharacters;
    input["transactionType"] = transactionType;
    return setAmount_Internal(input);
}

// Both ways of setting an amount meet here. It works on a copy, replaces the public numbers with
// global ones and calls the controller only when every check has passed. Each refusal goes out
// through the error callback and also returns false, so a caller sees it both ways.
bool KespaController::setAmount_Internal(const Value& input) {
    Value copy = input.is_object() ? input : Value::object();
    // Tested before the conversion because 0 is a valid type, Goods. Without this check a
    // forgotten key could pass as a purchase of goods.
    if (!ch3_value::has(copy, "transactionType")) {
        TriggerCallback_onErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
                                            "Missing transactionType input");
        return false;
    }
    // Overwrites the public number under the same key. The copy must therefore pass here only
    // once, since a second run would take the global number for a public one.
    copy["transactionType"] = KespaEnumConversion::convertToGlobalEnum_TransactionType(
        static_cast<std::uint64_t>(ch3_value::integer(copy, "transactionType")));
    const Value* characters = ch3_value::find(copy, "currencyCharacters");
    // A missing key, an empty array and an empty string all count as not given and lead to the
    // dollar sign. A text such as "USD" does count as given and is then refused, because the
    // characters have to come as an array of numbers.
    const bool given = characters && !(characters->is_array() && characters->empty()) &&
                       !(characters->is_string() && characters->get_ref<const std::string&>().empty());
    if (given) {
        if (!characters->is_array()) {
            TriggerCallback_onErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
                                                "Invalid currencyCharacters");
            return false;
        }
        copy["currencyCharacters"] = KespaEnumConversion::convertToGlobalEnum_CurrencyCharacters(*characters);
    } else {
        // This branch skips the conversion, so the default has to be the global 186; the public 28
        // would reach the controller unconverted.
        copy["currencyCharacters"] = Value::array({kDollarSign});
    }
    return controller_->setAmount(copy);
}

void KespaController::cancelSetAmount() {
    debugLine("cancelSetAmount");
    controller_->cancelSetAmount();
}

void KespaController::enableInputAmount(const Value& input) {
    debugLine("enableInputAmount:", "data: " + forDebugLine(input));
    enableInputAmount_Internal(input);
}

void KespaController::enableInputAmountCurrencyCharacters(const std::optional<std::string>& currencyCode,
                                                          const Value& currencyCharacters) {
    debugLine("enableInputAmount:currencyCharacters:",
              "currencyCode: " + (currencyCode ? *currencyCode : std::string("(null)")) +
                  ", currencyCharacters: " + forDebugLine(currencyCharacters));
    // The keys end at the first missing argument.
    Value input = Value::object();
    // Currency characters given without a currency code are dropped: with no code and the array
    // 28, the shared routine receives an empty object.
    if (currencyCode) {
        input["currencyCode"] = *currencyCode;
        if (!currencyCharacters.is_null()) input["currencyCharacters"] = currencyCharacters;
    }
    enableInputAmount_Internal(input);
}

// Converts the input type and the currency characters on a copy. Unlike setAmount_Internal it has
// no return value, so its own refusals show only in the error callback, and it adds no dollar sign
// when the characters are missing.
void KespaController::enableInputAmount_Internal(const Value& input) {
    Value copy = input.is_object() ? input : Value::object();
    // The fallback of 0 makes a missing type mean amount only, which becomes 9 below.
    const std::int64_t type = ch3_value::integer(copy, "amountInputType", 0);
    // The limits match the five public types, which become 9 to 13. Without them a larger number
    // would run on into global values that belong to something else.
    if (type >= 0 && type <= 4) {
        copy["amountInputType"] = kAmountOnly + type;
    } else {
        TriggerCallback_onErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
                                            "Invalid amountInputType");
        // After the error has been reported, the request still continues as amount only. Invalid
        // currency characters, in contrast, end the method without calling the controller.
        copy["amountInputType"] = kAmountOnly;
    }
    // When the key is absent it stays absent, and the choice of sign is left to the controller.
    // When it is present it must hold an array, and the converted array replaces it.
    if (const Value* characters = ch3_value::find(copy, "currencyCharacters")) {
        if (!characters->is_array()) {
            TriggerCallback_onErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
                                                "Invalid currencyCharacters");
            return;
        }
        copy["currencyCharacters"] = KespaEnumConversion::convertToGlobalEnum_CurrencyCharacters(*characters);
    }
    controller_->enableInputAmount(copy);
}

void KespaController::disableInputAmount() {
    debugLine("disableInputAmount");
    controller_->disableInputAmount();
}

// ---- PIN, encryption and keys ---------------------------------------------------------------------------

void KespaController::startPinEntry() {
    debugLine("startPinEntry");
    controller_->startPinEntry();
}

void KespaController::startPinEntry(const Value& input) {
    debugLine("startPinEntry:", "data: " + forDebugLine(input));
    controller_->startPinEntry(input);
}

void KespaController::sendPinEntryResult(const std::string& pin) {
    debugLine("sendPinEntryResult:", "pin: " + lengthOf(pin));
    controller_->sendPinEntryResult(pin);
}

void KespaController::cancelPinEntry() {
    debugLine("cancelPinEntry");
    controller_->cancelPinEntry();
}

void KespaController::bypassPinEntry() {
    debugLine("bypassPinEntry");
    controller_->bypassPinEntry();
}

void KespaController::encryptPin(const Value& input) {
    debugLine("encryptPin:", "data: " + forDebugLine(input));
    controller_->encryptPin(input);
}

// Neither the PIN nor the card number may reach the log, so both appear as lengths; keep it that
// way when changing the debug text.
void KespaController::encryptPinPan(const std::string& pin, const std::string& pan) {
    debugLine("encryptPin:pan:", "pin: " + lengthOf(pin) + ", pan: " + lengthOf(pan));
    controller_->encryptPinPan(pin, pan);
}

// Wraps the text as the only setting and calls the controller's general method directly. Going
// through the facade's encryptDataWithSettings instead would write a second debug line and pass
// the data to forDebugLine.
void KespaController::encryptData(const std::string& data) {
    debugLine("encryptData:", "data: " + lengthOf(data));
    controller_->encryptDataWithSettings(Value{{"data", data}});
}

void KespaController::encryptDataWithSettings(const Value& settings) {
    debugLine("encryptDataWithSettings:", "data: " + forDebugLine(settings));
    controller_->encryptDataWithSettings(settings);
}

// Like decodeTlv, this hands its result straight back to the caller and does not report it through
// an event.
std::string KespaController::encodeTlv(const Value& tagValues) {
    debugLine("encodeTlv:", "data: " + forDebugLine(tagValues));
    return controller_->encodeTlv(tagValues);
}

vplatform::Value KespaController::decodeTlv(const std::string& tlv) {
    debugLine("decodeTlv:", "data: " + lengthOf(tlv));
    return controller_->decodeTlv(tlv);
}

// The result returns directly to the caller. Data and key are both logged by length: a key of 32
// hex digits shows as <32 chars>, enough to spot a wrong size without revealing it.
std::string KespaController::encrypt_TDESKeyStringIsCBC(const std::string& data, const std::string& key,
                                                        bool isCBC) {
    debugLine("encrypt_TDES:keyString:isCBC:", "dataString: " + lengthOf(data) + ", keyString: " +
                                                   lengthOf(key) + ", isCBC: " + digit01(isCBC));
    return controller_->encrypt_TDESKeyStringIsCBC(data, key, isCBC);
}

std::string KespaController::decrypt_TDESKeyStringIsCBC(const std::string& data, const std::string& key,
                                                        bool isCBC) {
    debugLine("decrypt_TDES:keyString:isCBC:", "dataString: " + lengthOf(data) + ", keyString: " +
                                                   lengthOf(key) + ", isCBC: " + digit01(isCBC));
    return controller_->decrypt_TDESKeyStringIsCBC(data, key, isCBC);
}

// ---- Keys ----------------------------------------------------------------------------------------------
// Key material appears in the debug line by its length only.

void KespaController::injectSessionKey(const Value& input) {
    debugLine("injectSessionKey:", "data: " + forDebugLine(input));
    controller_->injectSessionKey(input);
}
void KespaController::injectMasterKey(const Value& input) {
    debugLine("injectMasterKey:", "data: " + forDebugLine(input));
    controller_->injectMasterKey(input);
}
void KespaController::disableInjectMasterKey() {
    debugLine("disableInjectMasterKey");
    controller_->disableInjectMasterKey();
}
void KespaController::keyExchange(const Value& input) {
    debugLine("keyExchange:", "data: " + forDebugLine(input));
    controller_->keyExchange(input);
}
void KespaController::integrityCheck() {
    debugLine("integrityCheck");
    controller_->integrityCheck();
}

// ---- Printing ---------------------------------------------------------------------------------------------

void KespaController::startPrintReprintOrPrintNextTimeout(std::int32_t numOfData, std::int32_t timeout) {
    debugLine("startPrint:reprintOrPrintNextTimeout:",
              "numOfData: " + std::to_string(numOfData) +
                  ", reprintOrPrintNextTimeout: " + std::to_string(timeout));
    // Only the number of data blocks and the timeout go out here; the blocks themselves follow
    // separately through sendPrintData.
    controller_->startPrintingPrintNextDataTimeout(numOfData, timeout);
}
// The debug line stops at the method name, so neither the content nor the size of the print data
// is logged.
void KespaController::sendPrintData(const vplatform::Bytes& data) {
    debugLine("sendPrintData:");
    controller_->sendPrintData(data);
}
vplatform::Bytes KespaController::getBarcodeCommand(const Value& input) {
    debugLine("getBarcodeCommand:", "data: " + forDebugLine(input));
    // The controller builds the command as hex text, and the caller gets the raw bytes: the text
    // 1B40 becomes the two bytes 0x1B and 0x40.
    return CH3_UtilityController::sharedController().hexStringToBytes(controller_->getBarcodeCommand(input));
}
vplatform::Bytes KespaController::getImageCommand(const std::any& image) {
    debugLine("getImageCommand:");
    const std::string command = controller_->getImageCommand(image);
    // A picture too wide for the printer comes back as the builder's text, not as a command.
    if (command == EmvDevice3_PrinterUtility::kMaxWidthText)
        return vplatform::Bytes(command.begin(), command.end());
    // Reached only after the comparison above, because that text is a message and not hex and
    // would be lost in this conversion. A caller may therefore receive readable characters instead
    // of a printer command and has to tell them apart before printing.
    return CH3_UtilityController::sharedController().hexStringToBytes(command);
}
vplatform::Bytes KespaController::getUnicodeCommand(const Value& input) {
    debugLine("getUnicodeCommand:", "data: " + forDebugLine(input));
    // Accepts either the bare text or an object holding it under "text", so both calling styles
    // produce the same command.
    const std::string text = input.is_string() ? input.get<std::string>() : ch3_value::text(input, "text");
    return CH3_UtilityController::sharedController().hexStringToBytes(controller_->getUnicodeCommand(text));
}

// ---- Settings ---------------------------------------------------------------------------------------------

void KespaController::readTerminalSetting(const std::string& dol) {
    // A DOL lists tags and lengths without their values, so it is logged in full, while the TLV of
    // the update methods appears by its length.
    debugLine("readTerminalSetting:", "dol: " + dol);
    controller_->readTerminalSetting(dol);
}
void KespaController::updateTerminalSetting(const std::string& tlv) {
    debugLine("updateTerminalSetting:", "tlv: " + lengthOf(tlv));
    controller_->updateTerminalSetting(tlv);
}
void KespaController::updateTerminalSettings(const std::string& tlv) {
    debugLine("updateTerminalSettings:", "tlv: " + lengthOf(tlv));
    controller_->updateTerminalSettings(tlv);
}
void KespaController::readGprsSettings() {
    debugLine("readGprsSettings");
    controller_->readGprsSettings();
}
void KespaController::updateGprsSettings(const Value& settings) {
    debugLine("updateGprsSettings:", "settings: " + forDebugLine(settings));
    controller_->updateGprsSettings(settings);
}
void KespaController::readWiFiSettings() {
    debugLine("readWiFiSettings");
    controller_->readWiFiSettings();
}
void KespaController::updateWiFiSettings(const Value& settings) {
    debugLine("updateWiFiSettings:", "settings: " + forDebugLine(settings));
    controller_->updateWiFiSettings(settings);
}
void KespaController::readAID(const Value& appIndex) {
    debugLine("readAID:", "appIndex: " + forDebugLine(appIndex));
    // Only a string is taken as the index. A number is not turned into text, so callers must pass
    // the index as a string.
    controller_->readAID(appIndex.is_string() ? appIndex.get<std::string>() : std::string());
}
void KespaController::updateAID(const Value& input) {
    debugLine("updateAID:", "data: " + forDebugLine(input));
    controller_->updateAID(input);
}

// ---- CA public keys and EMV reports -----------------------------------------------------------------------

void KespaController::getCAPKList() {
    debugLine("getCAPKList");
    controller_->getCAPKList();
}
void KespaController::getCAPKDetail(const std::string& location) {
    debugLine("getCAPKDetail:", "location: " + location);
    // The controller expects an object, so the bare location is wrapped under its key here.
    controller_->getCAPKDetail(Value{{"location", location}});
}
void KespaController::findCAPKLocation(const Value& input) {
    debugLine("findCAPKLocation:", "data: " + forDebugLine(input));
    controller_->findCAPKLocation(input);
}
// Accepts the key as a shared pointer or as a plain object. The casts match the held type exactly,
// so a raw pointer or a shared pointer to const is refused. The pointer form of any_cast returns
// null on a mismatch instead of throwing, which lets the cases be tried in turn.
void KespaController::updateCAPK(const std::any& capk) {
    debugLine("updateCAPK:", "capk: <object>");
    // A shared key is completed in place (its checksum); a plain copy is sent as it is given.
    if (const auto* shared = std::any_cast<std::shared_ptr<CAPK>>(&capk)) {
        // Passes the caller's own object on, so changes the controller makes to it are visible to
        // the caller afterwards.
        controller_->updateCAPK(*shared);
    } else if (const auto* plain = std::any_cast<CAPK>(&capk)) {
        // Copies the key into a new shared object, so the caller's instance stays unchanged and
        // need not outlive the call.
        controller_->updateCAPK(std::make_shared<CAPK>(*plain));
    } else {
        TriggerCallback_onErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
                                            "ErrorType_InvalidInput: Invalid CAPK input.");
    }
}
void KespaController::removeCAPK(const Value& input) {
    debugLine("removeCAPK:", "data: " + forDebugLine(input));
    controller_->removeCAPK(input);
}
void KespaController::getEmvReportList() {
    debugLine("getEmvReportList");
    controller_->getEmvReportList();
}
void KespaController::getEmvReport(std::int32_t applicationIndex) {
    debugLine("getEmvReport:", "applicationIndex: " + std::to_string(applicationIndex));
    std::string index;
    // The range is what fits into one byte, so the narrowing cast below loses nothing. Without the
    // check 256 would wrap to 0 and ask for the report of a different application.
    if (applicationIndex >= 0 && applicationIndex <= 0xFF) {
        ch3_hex::appendByte(index, static_cast<std::uint8_t>(applicationIndex));
    } else {
        index = std::to_string(applicationIndex);  // refused by the length check
    }
    controller_->getEmvReport(index);
}

// ---- Firmware update ------------------------------------------------------------------------------------

void KespaController::sendOTACommand(const Value& request) { controller_->sendOTACommand(request); }

}  // namespace draviton
