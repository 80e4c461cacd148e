/*
 * Builds the printed form of an error, falling back to a generic sentence with domain and code
 * when it has no text of its own.
 */
#include "platform/core/error.h"

namespace vplatform {

std::string Error::description() const {
    std::string text = localizedDescription.empty() ? "The operation couldn\u2019t be completed. (" + domain +
                                                          " error " + std::to_string(code) + ".)"
                                                    : localizedDescription;
    Value info = Value::object();
    if (!localizedDescription.empty()) info["NSLocalizedDescription"] = localizedDescription;
    if (userInfo.is_object()) {
        // Copied last, so an entry of the same name replaces the description set above; the quoted
        // text is unaffected.
        for (const auto& [k, v] : userInfo.items()) info[k] = v;
    }
    return "Error Domain=" + domain + " Code=" + std::to_string(code) + " \"" + text +
           "\" UserInfo=" + describe(info);
}

}  // namespace vplatform
