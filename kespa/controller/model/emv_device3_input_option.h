#pragma once

// Small process-wide records beside the command state record: three options a command leaves for the
// decoder of its answer, and two empty classes kept for their names. Thread-safe.

#include <memory>
#include <mutex>
#include <string>

#include "platform/core/value.h"

namespace draviton {

class EmvDevice3_InputOption {
  public:
    static std::shared_ptr<EmvDevice3_InputOption> sharedInstance();
    static void resetForTesting();

    bool updateCAPKOption_isRemoveCAPK() const;
    void setUpdateCAPKOption_isRemoveCAPK(bool value);
    bool displayPromptOption_isDisplayOnly() const;
    void setDisplayPromptOption_isDisplayOnly(bool value);
    std::string readTerminalSetting_inputTag() const;
    void setReadTerminalSetting_inputTag(std::string value);

  private:
    mutable std::mutex mutex_;
    bool updateCAPKOption_isRemoveCAPK_ = false;
    bool displayPromptOption_isDisplayOnly_ = false;
    std::string readTerminalSetting_inputTag_;
};

class EmvDevice3_Configuration {
  public:
    static vplatform::Value getUnifexApiVersion() { return vplatform::Value::object(); }
    static vplatform::Value getUnifexApiBuildNumber() { return vplatform::Value::object(); }
};

class EmvDevice3_Global {};

}  // namespace draviton
