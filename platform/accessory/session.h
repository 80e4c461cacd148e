#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/accessory/accessory.h"
#include "platform/accessory/stream.h"
#include "platform/core/error.h"
#include "platform/core/vplatform_export.h"

namespace vplatform::accessory {

// A byte-stream session with one accessory for one protocol. Dropping the last reference ends the
// session and lets another one open.
class VPLATFORM_EXPORT Session {
  public:
    // Refused (null) when the accessory is gone, does not offer the protocol, the app has not declared
    // the protocol, or another session holds the accessory. `why`, when given, tells which.
    static std::shared_ptr<Session> initWithAccessoryForProtocol(const std::shared_ptr<Accessory>& accessory,
                                                                 const std::string& protocolString,
                                                                 std::optional<Error>* why = nullptr);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    const std::shared_ptr<Accessory>& accessory() const { return accessory_; }
    const std::string& protocolString() const { return protocolString_; }
    const std::shared_ptr<InputStream>& inputStream() const { return input_; }
    const std::shared_ptr<OutputStream>& outputStream() const { return output_; }

  private:
    class Channel;
    Session(std::shared_ptr<Accessory> accessory, std::string protocolString);

    std::shared_ptr<Accessory> accessory_;
    std::string protocolString_;
    std::shared_ptr<InputStream> input_;
    std::shared_ptr<OutputStream> output_;
    std::shared_ptr<Channel> channel_;
};

inline constexpr const char* kSessionErrorDomain = "AccessorySessionErrorDomain";
enum SessionRefusal : long {
    SessionRefusalNotConnected = 1,
    SessionRefusalProtocolNotOffered = 2,
    SessionRefusalProtocolNotDeclared = 3,
    SessionRefusalInUse = 4,
};

}  // namespace vplatform::accessory
