#pragma once

// One value-added-service merchant for contactless detection: how the pass is asked for, whose it is,
// an optional filter and the merchant's URL. The app builds these and hands them in the start-detection
// dictionary under "vasMerchantConfigs", each as its toValue(); a dictionary entry of any other shape
// is not a VASMerchantConfig.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/core/value.h"

namespace draviton {

class VASMerchantConfig {
  public:
    // The one key of the dictionary form; its value holds the four properties.
    static constexpr const char* kValueKey = "VASMerchantConfig";

    // 0: URL mode (a URL is required); any other value: full mode.
    std::int32_t protocolMode = 0;
    std::string merchantID;
    std::string filter;  // hex text, optional
    std::string url;

    vplatform::Value toValue() const;
    // The configuration a dictionary entry holds; nullopt when the entry is not one.
    static std::optional<VASMerchantConfig> fromValue(const vplatform::Value& entry);
};

}  // namespace draviton
