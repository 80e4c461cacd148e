#pragma once

// Turns the reader's device-information and KSN TLV dictionaries (tag to value hex) into the named
// dictionaries apps receive, with the battery level and percentage. Stateless class operations.

#include <memory>
#include <string>
#include <string_view>

#include "platform/core/value.h"

namespace draviton {

class EmvDevice3_TagDecodeUtility {
  public:
    static std::shared_ptr<EmvDevice3_TagDecodeUtility> sharedInstance();

    // Each key only when its tag is present.
    static vplatform::Value decodeDeviceInfoTlv(const vplatform::Value& tlvDict);
    static vplatform::Value decodeKsnTlv(const vplatform::Value& tlvDict);
    // Percentage "%d" of a voltage text from the discharge table; "0" when the text is not numeric.
    static std::string batteryVoltageToPercentage(std::string_view voltage);
    // The voltage "%.3f" of a raw battery reading (D9).
    static std::string batteryLevelFromReading(std::int64_t reading);
    // Six fields of a text of at least 12 "0"/"1" characters; empty for a shorter text.
    static vplatform::Value getEncryptionMethodDict(std::string_view bits);
};

}  // namespace draviton
