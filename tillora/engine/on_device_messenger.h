#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tillora/engine/tillora_delegates.h"

namespace vendamo {

// One receipt shown on the device's own message or mail sheet. The engine keeps the last one alive
// until its sheet has finished; the outcome reaches the delegate from the default global queue.
class OnDeviceMessenger : public std::enable_shared_from_this<OnDeviceMessenger> {
  public:
    static constexpr std::int32_t kSms = 0;
    static constexpr std::int32_t kEmail = 1;

    static std::shared_ptr<OnDeviceMessenger> messengerForSmsTextOutputDelegate(
        std::vector<std::string> phoneNumbers, std::string text, std::weak_ptr<DataOutputDelegate> delegate);
    static std::shared_ptr<OnDeviceMessenger> messengerForEmailSubjectTextOutputDelegate(
        std::string emailAddress, std::string subject, std::string text,
        std::weak_ptr<DataOutputDelegate> delegate);

    void send();

    std::int32_t messageType() const { return messageType_; }
    const std::string& messageText() const { return messageText_; }
    const std::vector<std::string>& phoneNumbers() const { return phoneNumbers_; }
    const std::string& emailAddress() const { return emailAddress_; }
    const std::string& subject() const { return subject_; }

  private:
    OnDeviceMessenger() = default;
    void report(bool sms, bool sent) const;

    std::int32_t messageType_ = kSms;
    std::string messageText_;
    std::weak_ptr<DataOutputDelegate> outputDelegate_;
    std::vector<std::string> phoneNumbers_;
    std::string emailAddress_;
    std::string subject_;
};

}  // namespace vendamo
