// KespaController's reader prompts, LEDs, account selection, phone-number entry, card data, balance and
// logs: each writes its debug line and hands the call to the controller, whose events carry the outcome.

#include <string>

#include "kespa/channel/codec/ch3_value_access.h"
#include "kespa/controller/api/kespa_controller.h"
#include "kespa/controller/engine/emv_device3_main_controller.h"
#include "kespa/controller/model/emv_device3_global_enum.h"

namespace draviton {
namespace {

using vplatform::Value;

// The facade's prompt options 0 to 2 are the controller's 270 to 272.
constexpr std::int64_t kFirstDisplayPromptOption = 270;
// Upper bound in the public numbering, checked before the offset is added. Without it an option of
// 3 would become 273, outside the controller's prompt options.
constexpr std::int64_t kLastPublicDisplayPromptOption = 2;

// Turns null, text, numbers and arrays into an empty object, so the controller methods behind it
// get an object whatever the caller passed.
Value cardServicesInput(const Value& input) { return input.is_object() ? input : Value::object(); }

}  // namespace

// Refuses a missing or unknown option through the error callback and returns before the controller
// is called, so a refused prompt causes no reader traffic from here.
void KespaController::displayPrompt(const Value& input) {
    debugLine("displayPrompt:", "data: " + forDebugLine(input));
    if (!ch3_value::has(input, "option")) {
        TriggerCallback_onErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_InvalidInput,
                                            "Missing option input");
        return;
    }
    // The fallback of -1 lies outside 0 to 2, so it fails the range check below instead of passing
    // as option 0.
    const std::int64_t option = ch3_value::integer(input, "option", -1);
    if (option < 0 || option > kLastPublicDisplayPromptOption) {
        TriggerCallback_onErrorErrorMessage(EmvDevice3_GlobalEnum_ErrorType_InvalidInput_InputValueOutOfRange,
                                            "Invalid option");
        return;
    }
    // The caller's input is const, so the shifted option goes into a copy. The other keys pass
    // through unchanged, and option 2 leaves here as 272.
    Value copy = input;
    copy["option"] = kFirstDisplayPromptOption + option;
    controller_->displayPrompt(copy);
}

void KespaController::cancelDisplayPrompt() {
    debugLine("cancelDisplayPrompt");
    controller_->cancelDisplayPrompt();
}

void KespaController::controlLED(const Value& input) {
    debugLine("controlLED:", "data: " + forDebugLine(input));
    controller_->controlLED(cardServicesInput(input));
}

void KespaController::enableAccountSelection(const Value& input) {
    debugLine("enableAccountSelection:", "data: " + forDebugLine(input));
    controller_->enableAccountSelection(cardServicesInput(input));
}

void KespaController::disableAccountSelection() {
    debugLine("disableAccountSelection");
    controller_->disableAccountSelection();
}

void KespaController::startGetPhoneNumber() {
    debugLine("startGetPhoneNumber");
    controller_->startGetPhoneNumber();
}

void KespaController::cancelGetPhoneNumber() {
    debugLine("cancelGetPhoneNumber");
    controller_->cancelGetPhoneNumber();
}

// The controller's method takes an input object; the facade offers no settings for this call and
// passes an empty one.
void KespaController::getEmvCardData() {
    debugLine("getEmvCardData");
    controller_->getEmvCardData(Value::object());
}

void KespaController::getEmvCardNumber() {
    debugLine("getEmvCardNumber");
    controller_->getEmvCardNumber(Value::object());
}

void KespaController::getEmvCardBalance(const Value& input) {
    debugLine("getEmvCardBalance:", "data: " + forDebugLine(input));
    controller_->getEmvCardBalance(cardServicesInput(input));
}

void KespaController::getEmvTransactionLog(const Value& input) {
    debugLine("getEmvTransactionLog:", "data: " + forDebugLine(input));
    controller_->getEmvTransactionLog(cardServicesInput(input));
}

// Input that is not an object is accepted and replaced by an empty one, so this method raises no
// error of its own and leaves judging the keys to the controller.
void KespaController::getEmvLoadLog(const Value& input) {
    debugLine("getEmvLoadLog:", "data: " + forDebugLine(input));
    controller_->getEmvLoadLog(cardServicesInput(input));
}

}  // namespace draviton
