#include "kespa/controller/commands/capk.h"

#include <algorithm>
#include <set>

#include "kespa/channel/codec/ch3_tlv_codec.h"
#include "kespa/channel/codec/ch3_utility_controller.h"
#include "kespa/channel/codec/ch3_value_access.h"

namespace draviton::emv3_capk {

namespace {

using vplatform::Value;

constexpr const char* kCapkTagLocation = "DF824A";
constexpr const char* kCapkTagRid = "DF824B";
constexpr const char* kCapkTagExponent = "DF824D";
constexpr const char* kCapkTagModulus = "DF824E";
constexpr const char* kCapkTagChecksum = "DF824F";
constexpr const char* kCapkTagSize = "DF8250";
constexpr const char* kCapkTagIndex = "9F22";
constexpr const char* kCapkTagEntry = "FF8242";

std::string capkLastTwo(std::string text) { return text.size() > 2 ? text.substr(text.size() - 2) : text; }

// The value of every entry of the top-level TLV list of `hex`, in order.
std::vector<std::pair<std::string, std::string>> capkEntries(std::string_view hex) {
    std::vector<std::pair<std::string, std::string>> out;
    const Value list = CH3_TlvCodec::convertTlvHexStringToArrayOfDict(hex);
    for (const auto& entry : list)
        for (auto it = entry.begin(); it != entry.end(); ++it)
            if (it->is_string()) out.emplace_back(it.key(), it->get<std::string>());
    return out;
}

}  // namespace

std::size_t capkFieldLength(std::string_view field) {
    if (field == "location" || field == "index") return 1;
    if (field == "size") return 2;
    if (field == "rid") return 5;
    if (field == "checksum") return 20;
    return 0;
}

bool validateCapkInput(const Value& fields) {
    if (!fields.is_object()) return false;
    for (auto it = fields.begin(); it != fields.end(); ++it) {
        const std::string value = it->is_string() ? it->get<std::string>() : std::string();
        if (it.key() == "exponent") {
            if (value.size() != 2 && value.size() != 6) return false;
            continue;
        }
        const std::size_t bytes = capkFieldLength(it.key());
        if (bytes != 0 && value.size() != bytes * 2) return false;
    }
    return true;
}

std::string calculateCapkCheckSum(const CAPK& capk) {
    return CH3_UtilityController::sharedController().sha1IsAsciiInput(
        capk.rid + capk.index + capk.modulus + capk.exponent, false);
}

std::vector<CAPK> CAPKUtility_getCAPKListArray(std::string_view hex) {
    std::vector<CAPK> keys;
    const auto tlv = CH3_TlvCodec::convertTlvHexStringToDict(hex);
    if (!ch3_value::has(tlv, "FF8241")) return keys;
    for (const auto& [tag, value] : capkEntries(ch3_value::text(tlv, "FF8241"))) {
        if (tag != kCapkTagEntry) continue;
        const auto fields = CH3_TlvCodec::convertTlvHexStringToDict(value);
        CAPK capk;
        capk.location = ch3_value::text(fields, kCapkTagLocation);
        capk.rid = ch3_value::text(fields, kCapkTagRid);
        capk.index = capkLastTwo(ch3_value::text(fields, kCapkTagIndex));
        keys.push_back(std::move(capk));
    }
    return keys;
}

bool CAPKUtility_getCAPKListDetailObject(std::string_view hex, CAPK& out) {
    for (const auto& [tag, value] : capkEntries(hex)) {
        if (tag != kCapkTagEntry) continue;
        const auto fields = CH3_TlvCodec::convertTlvHexStringToDict(value);
        if (fields.empty()) continue;
        out = CAPK{};
        out.location = ch3_value::text(fields, kCapkTagLocation);
        out.rid = ch3_value::text(fields, kCapkTagRid);
        out.index = capkLastTwo(ch3_value::text(fields, kCapkTagIndex));
        out.exponent = ch3_value::text(fields, kCapkTagExponent).substr(0, 6);
        out.size = ch3_value::text(fields, kCapkTagSize);
        out.modulus = ch3_value::text(fields, kCapkTagModulus);
        out.checksum = ch3_value::text(fields, kCapkTagChecksum);
        return true;
    }
    return false;
}

std::string CAPKUtility_findCAPKLocationString(std::string_view hex) {
    if (hex.empty()) return {};
    return ch3_value::text(CH3_TlvCodec::convertTlvHexStringToDict(hex), kCapkTagLocation);
}

std::vector<CAPK> CAPKUtility_filterDuplicatedCAPKListArray(const std::vector<CAPK>& keys) {
    std::vector<CAPK> out;
    std::set<std::string> seen;
    for (const auto& capk : keys)
        if (seen.insert(capk.location).second) out.push_back(capk);
    return out;
}

Value EmvReportUtility_getEmvReportDict(std::string_view hex) {
    Value reports = Value::object();
    for (const auto& [tag, value] : capkEntries(hex)) {
        if (tag != "FF8240") continue;
        const auto fields = CH3_TlvCodec::convertTlvHexStringToDict(value);
        if (!ch3_value::has(fields, "DF24")) continue;
        reports[ch3_value::text(fields, "DF24")] = ch3_value::text(fields, "9F06");
    }
    return reports;
}

bool gatherUsbPage(std::vector<CAPK>& gathered, const std::vector<CAPK>& page) {
    constexpr std::size_t kCapkUsbListComplete = 49;
    bool addedNew = false;
    for (const auto& capk : page) {
        const bool known = std::any_of(gathered.begin(), gathered.end(),
                                       [&](const CAPK& held) { return held.location == capk.location; });
        addedNew = addedNew || !known;
        gathered.push_back(capk);
    }
    return gathered.size() <= kCapkUsbListComplete && addedNew;
}

Value toValue(const CAPK& capk) {
    return Value{{"location", capk.location}, {"index", capk.index},     {"size", capk.size},
                 {"rid", capk.rid},           {"modulus", capk.modulus}, {"exponent", capk.exponent},
                 {"checksum", capk.checksum}};
}

std::shared_ptr<CAPK> fromValue(const Value& v) {
    auto capk = std::make_shared<CAPK>();
    capk->location = ch3_value::text(v, "location");
    capk->index = ch3_value::text(v, "index");
    capk->size = ch3_value::text(v, "size");
    capk->rid = ch3_value::text(v, "rid");
    capk->modulus = ch3_value::text(v, "modulus");
    capk->exponent = ch3_value::text(v, "exponent");
    capk->checksum = ch3_value::text(v, "checksum");
    return capk;
}

}  // namespace draviton::emv3_capk
