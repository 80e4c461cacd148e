#include "draviton/common/dvt_archive.h"

#include "platform/core/bounded_json.h"
#include "platform/core/hex.h"

namespace draviton::archive {

namespace {

using vplatform::Value;

constexpr const char* kDataKey = "$data";

vplatform::Error unreadable(std::string why) {
    return vplatform::Error(kArchiveErrorDomain, kArchiveErrorUnreadable,
                            "Archive is not readable: " + std::move(why));
}

}  // namespace

vplatform::Bytes archivedData(std::string_view className, const Value& object) {
    Value document = Value::object();
    document["format"] = kFormat;
    document["version"] = kVersion;
    document["class"] = className;
    document["root"] = object;
    return vplatform::bytesOf(document.dump());
}

std::optional<Value> unarchivedObject(const vplatform::Bytes& data, std::string_view className,
                                      std::optional<vplatform::Error>* error) {
    // Depth-bounded, like every JSON the SDK reads from outside: decoding recurses per level.
    const auto parsed =
        vplatform::parseJson(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
    const Value document = parsed ? *parsed : Value();
    if (!document.is_object()) {
        vplatform::setError(error, unreadable("not a JSON document"));
        return std::nullopt;
    }
    if (stringAt(document, "format") != std::string(kFormat)) {
        vplatform::setError(error, unreadable("unknown format"));
        return std::nullopt;
    }
    const auto version = integerAt(document, "version");
    if (!version || *version < 1 || *version > kVersion) {
        vplatform::setError(error, unreadable("unsupported version"));
        return std::nullopt;
    }
    if (stringAt(document, "class") != std::string(className) || !document.contains("root") ||
        !document["root"].is_object()) {
        vplatform::setError(error, unreadable("no root object of class " + std::string(className)));
        return std::nullopt;
    }
    return document["root"];
}

Value encodeValue(const Value& value) {
    if (value.is_binary()) {
        return Value{{kDataKey, vplatform::hex::encode(value.get_binary(), vplatform::hex::Case::Lower)}};
    }
    if (value.is_object()) {
        Value out = Value::object();
        for (const auto& [key, item] : value.items()) out[key] = encodeValue(item);
        return out;
    }
    if (value.is_array()) {
        Value out = Value::array();
        for (const auto& item : value) out.push_back(encodeValue(item));
        return out;
    }
    return value;
}

Value decodeValue(const Value& value) {
    if (value.is_object()) {
        if (value.size() == 1 && value.contains(kDataKey) && value[kDataKey].is_string()) {
            if (auto bytes = vplatform::hex::decode(value[kDataKey].get<std::string>()))
                return vplatform::dataValue(*bytes);
        }
        Value out = Value::object();
        for (const auto& [key, item] : value.items()) out[key] = decodeValue(item);
        return out;
    }
    if (value.is_array()) {
        Value out = Value::array();
        for (const auto& item : value) out.push_back(decodeValue(item));
        return out;
    }
    return value;
}

Value encodeError(const vplatform::Error& error) {
    return Value{{"domain", error.domain},
                 {"code", error.code},
                 {"localizedDescription", error.localizedDescription},
                 {"userInfo", encodeValue(error.userInfo)}};
}

std::optional<vplatform::Error> decodeError(const Value& value) {
    const auto domain = stringAt(value, "domain");
    const auto code = integerAt(value, "code");
    if (!domain || !code) return std::nullopt;
    vplatform::Error error(*domain, static_cast<long>(*code),
                           stringAt(value, "localizedDescription").value_or(""));
    if (value.contains("userInfo") && value["userInfo"].is_object())
        error.userInfo = decodeValue(value["userInfo"]);
    return error;
}

Value encodeDate(vplatform::SystemTimePoint when) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

std::optional<vplatform::SystemTimePoint> decodeDate(const Value& value) {
    using Duration = vplatform::SystemTimePoint::duration;
    // The clock counts finer units than milliseconds in 64 bits; a date beyond its range is no date,
    // where the conversion would overflow and wrap round to another one.
    constexpr std::int64_t kLast =
        std::chrono::duration_cast<std::chrono::milliseconds>(Duration::max()).count();
    if (!value.is_number_integer()) return std::nullopt;
    if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(kLast))
        return std::nullopt;
    const std::int64_t ms = value.get<std::int64_t>();
    if (ms > kLast || ms < -kLast) return std::nullopt;
    return vplatform::SystemTimePoint(std::chrono::duration_cast<Duration>(std::chrono::milliseconds(ms)));
}

std::optional<std::string> stringAt(const Value& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::int64_t> integerAt(const Value& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<std::int64_t>();
}

std::optional<bool> boolAt(const Value& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    const auto it = object.find(key);
    if (it == object.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

}  // namespace draviton::archive
