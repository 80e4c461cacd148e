/*
 * Keeps one shared record of command options behind two levels of locking: one mutex guards which
 * record is current, and another inside the record guards its fields. Each accessor locks on its
 * own, so reading two options in a row is not one atomic step. An option keeps its value until it
 * is set again.
 */
#include "kespa/controller/model/emv_device3_input_option.h"

#include <utility>

namespace draviton {

namespace {
struct SharedInputOption {
    std::mutex mutex;
    std::shared_ptr<EmvDevice3_InputOption> instance;
};
// Never destroyed: a reader let go at exit is disconnected on the library's queue thread, whose reset
// ends a key removal here while statics are being destroyed.
SharedInputOption& sharedInputOption() {
    static auto* const shared = new SharedInputOption();
    return *shared;
}
}  // namespace

std::shared_ptr<EmvDevice3_InputOption> EmvDevice3_InputOption::sharedInstance() {
    auto& shared = sharedInputOption();
    // Held across both the test and the creation, so two first callers get the same record.
    std::lock_guard lock(shared.mutex);
    if (!shared.instance) shared.instance = std::make_shared<EmvDevice3_InputOption>();
    return shared.instance;
}

void EmvDevice3_InputOption::resetForTesting() {
    auto& shared = sharedInputOption();
    std::lock_guard lock(shared.mutex);
    // Drops only this reference: earlier holders keep the old record, and the next
    // sharedInstance() call makes one with default options.
    shared.instance.reset();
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
    // The copy is made before the lock is released, so a concurrent setter cannot change the
    // returned text.
    return readTerminalSetting_inputTag_;
}
void EmvDevice3_InputOption::setReadTerminalSetting_inputTag(std::string value) {
    std::lock_guard lock(mutex_);
    readTerminalSetting_inputTag_ = std::move(value);
}

}  // namespace draviton
