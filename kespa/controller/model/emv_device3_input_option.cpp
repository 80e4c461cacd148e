#include "kespa/controller/model/emv_device3_input_option.h"

#include <utility>

namespace draviton {

namespace {
std::mutex gSharedInputOptionMutex;
std::shared_ptr<EmvDevice3_InputOption> gSharedInputOption;
}  // namespace

std::shared_ptr<EmvDevice3_InputOption> EmvDevice3_InputOption::sharedInstance() {
    std::lock_guard lock(gSharedInputOptionMutex);
    if (!gSharedInputOption) gSharedInputOption = std::make_shared<EmvDevice3_InputOption>();
    return gSharedInputOption;
}

void EmvDevice3_InputOption::resetForTesting() {
    std::lock_guard lock(gSharedInputOptionMutex);
    gSharedInputOption.reset();
}

bool EmvDevice3_InputOption::updateCAPKOption_isRemoveCAPK() const {
    std::lock_guard lock(mutex_);
    return updateCAPKOption_isRemoveCAPK_;
}
void EmvDevice3_InputOption::setUpdateCAPKOption_isRemoveCAPK(bool value) {
    std::lock_guard lock(mutex_);
    updateCAPKOption_isRemoveCAPK_ = value;
}
bool EmvDevice3_InputOption::displayPromptOption_isDisplayOnly() const {
    std::lock_guard lock(mutex_);
    return displayPromptOption_isDisplayOnly_;
}
void EmvDevice3_InputOption::setDisplayPromptOption_isDisplayOnly(bool value) {
    std::lock_guard lock(mutex_);
    displayPromptOption_isDisplayOnly_ = value;
}
std::string EmvDevice3_InputOption::readTerminalSetting_inputTag() const {
    std::lock_guard lock(mutex_);
    return readTerminalSetting_inputTag_;
}
void EmvDevice3_InputOption::setReadTerminalSetting_inputTag(std::string value) {
    std::lock_guard lock(mutex_);
    readTerminalSetting_inputTag_ = std::move(value);
}

}  // namespace draviton
