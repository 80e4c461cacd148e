#include "platform/core/value.h"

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
            static const char* digits = "0123456789abcdef";
            std::string out = "<";
            const auto& b = v.get_binary();
            for (std::size_t i = 0; i < b.size(); ++i) {
                if (i && i % 4 == 0) out += ' ';
                out += digits[b[i] >> 4];
                out += digits[b[i] & 0xF];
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
            return v.dump();
    }
}

}  // namespace vplatform
