/*
 * Converts a merchant configuration to its dictionary form and back, fromValue accepting the shape
 * that toValue writes.
 */
#include "kespa/controller/commands/vas_merchant_config.h"

namespace draviton {

vplatform::Value VASMerchantConfig::toValue() const {
    return vplatform::Value{
        {kValueKey,
         {{"protocolMode", protocolMode}, {"merchantID", merchantID}, {"filter", filter}, {"url", url}}}};
}

std::optional<VASMerchantConfig> VASMerchantConfig::fromValue(const vplatform::Value& entry) {
    // A second key beside the expected one makes the entry something else.
    if (!entry.is_object() || entry.size() != 1) return std::nullopt;
    const auto it = entry.find(kValueKey);
    if (it == entry.end() || !it->is_object()) return std::nullopt;
    const vplatform::Value& v = *it;
    const auto mode = v.find("protocolMode");
    if (mode == v.end() || !mode->is_number_integer()) return std::nullopt;
    VASMerchantConfig config;
    config.protocolMode = mode->get<std::int32_t>();
    // All three texts must be present as strings, so an unused filter is passed as an empty string
    // and not left out. Further keys beside them are ignored.
    for (auto [key, field] : {std::pair{"merchantID", &config.merchantID},
                              std::pair{"filter", &config.filter}, std::pair{"url", &config.url}}) {
        const auto found = v.find(key);
        if (found == v.end() || !found->is_string()) return std::nullopt;
        *field = found->get<std::string>();
    }
    return config;
}

}  // namespace draviton
