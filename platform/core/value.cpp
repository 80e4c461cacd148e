/*
 * Renders a Value as text by recursion: arrays and objects write their own brackets and separators
 * and call describe for each member, so an object holding a = [1, null] becomes {a=(1, (null))}.
 */
#include "platform/core/value.h"

#include "platform/core/hex.h"

namespace vplatform {

std::string describe(const Value& v) {
    switch (v.type()) {
        case Value::value_t::null:
            return "(null)";
        case Value::value_t::string:
            return v.get<std::string>();
        case Value::value_t::boolean:
            return v.get<bool>() ? "1" : "0";
        case Value::value_t::binary: {
            std::string out = "<";
            const auto& b = v.get_binary();
            for (std::size_t i = 0; i < b.size(); ++i) {
                // A space goes before every fourth index but 0, so bytes 01 to 05 give <01020304
                // 05>.
                if (i && i % 4 == 0) out += ' ';
                hex::appendByte(out, b[i], hex::Case::Lower);
            }
            return out + ">";
        }
        case Value::value_t::object: {
            std::string out = "{";
            bool first = true;
            for (const auto& [k, item] : v.items()) {
                if (!first) out += ", ";
                first = false;
                out += k + "=" + describe(item);
            }
            return out + "}";
        }
        case Value::value_t::array: {
            std::string out = "(";
            for (std::size_t i = 0; i < v.size(); ++i) {
                if (i) out += ", ";
                out += describe(v[i]);
            }
            return out + ")";
        }
        default:
            // Numbers take their JSON text; strings have their own case above because dump would
            // quote them.
            return v.dump();
    }
}

}  // namespace vplatform
