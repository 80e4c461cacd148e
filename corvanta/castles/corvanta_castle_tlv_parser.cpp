/*
 * Turns the reader's hex answer into a tag dictionary and fills the current transaction request
 * from it. parseTag walks the text item by item, with CorvantaCastleTagTable deciding how wide
 * each tag is. getStartTransDict then takes the dictionary and writes entry mode, card, PIN and
 * amount fields into the request object that the helper singleton holds. Parsing also has a side
 * effect: tag 9F39 switches the shared fallback mode. Values written to the debug log from the
 * dictionary go through masking first.
 */
#include "corvanta/castles/corvanta_castle_tlv_parser.h"

#include <algorithm>
#include <exception>
#include <fstream>
#include <sstream>

#include "corvanta/castles/corvanta_castle_tag_table.h"
#include "corvanta/common/corvanta_castle_helper_method.h"
#include "corvanta/common/corvanta_fall_back_singleton.h"
#include "corvanta/common/corvanta_middleware_settings.h"
#include "corvanta/common/detail/corvanta_text.h"
#include "corvanta/uesoap/corvanta_url_encoding.h"
#include "platform/core/bounded_json.h"
#include "platform/core/hex.h"
#include "platform/store/paths.h"

namespace vendamo {

namespace {

using corvanta_text::leadingNumber;
using corvanta_text::present;
using vplatform::Value;

// No indent means no added white space. Invalid UTF-8 is replaced by a substitute character, where
// the default handler would throw.
std::string compactJson(const Value& value) {
    return value.dump(-1, ' ', false, Value::error_handler_t::replace);
}

// The text under a tag; nothing when absent.
std::optional<std::string> tagText(const CorvantaCastleTags& tags, const char* tag) {
    const auto value = tags.find(tag);
    if (!value) return std::nullopt;
    return std::string(*value);
}

// A length field of two characters, read as intFromHexString reads it.
std::uint32_t lengthByte(std::string_view twoChars) {
    // The caller makes sure that both characters exist. The length is always this single byte:
    // "81" means 129 bytes and does not announce a longer length field. Characters that are no hex
    // digits are left to the helper's conversion.
    const int high = vplatform::hex::digitValue(twoChars[0]);
    const int low = vplatform::hex::digitValue(twoChars[1]);
    if (high >= 0 && low >= 0) return static_cast<std::uint32_t>(high << 4 | low);
    return CorvantaCastleHelperMethod::convertHexToInt(twoChars);
}

}  // namespace

// An item is a tag, a two-character length and a value: in "9F0206000000001000" the tag takes 4
// characters, the value starts at 6 and has 12, and the next item would start at 18. Nothing is
// returned when the text breaks off inside a known item or before a length; an empty text gives an
// empty dictionary.
std::optional<CorvantaCastleTags> CorvantaCastleTLVParser::parseTag(std::string_view hex) {
    // Items are found first as views into the text and become the dictionary at the end, so a long
    // answer costs no repeated key searches in the dictionary.
    struct Item {
        std::uint32_t code;  // the tag's length and bytes, to find a repeated tag cheaply
        std::string_view tag;
        std::string_view value;
    };
    std::vector<Item> items;
    items.reserve(hex.size() / 8 + 1);
    const std::size_t end = hex.size();
    std::size_t at = 0;
    // Whether `count` characters are left from `from`.
    const auto fits = [end](std::size_t from, std::size_t count) {
        // The start is compared first, so the subtraction cannot wrap below zero.
        return from <= end && count <= end - from;
    };
    while (at < end) {
        std::uint32_t code = 0;
        const auto kind = CorvantaCastleTagTable::classify(hex.substr(at), &code);
        // Even a single character left over at the end fails the whole answer.
        if (kind == CorvantaCastleTagTable::Kind::Truncated) return std::nullopt;
        const std::size_t tagLength = kind == CorvantaCastleTagTable::Kind::Short  ? 2
                                      : kind == CorvantaCastleTagTable::Kind::Long ? 4
                                                                                   : 6;
        if (!fits(at + tagLength, 2)) return std::nullopt;
        // The length counts bytes, and each byte is two characters of the text.
        const std::size_t valueLength = std::size_t{lengthByte(hex.substr(at + tagLength, 2))} * 2;
        const std::size_t valueAt = at + tagLength + 2;
        if (kind == CorvantaCastleTagTable::Kind::Unknown) {
            // Nothing of an unknown item is read: one running past the end just ends the items.
            at = valueAt + valueLength;
            continue;
        }
        // A known item longer than what is left fails the whole answer.
        if (!fits(valueAt, valueLength)) return std::nullopt;
        const std::string_view tag = hex.substr(at, tagLength);
        const std::string_view value = hex.substr(valueAt, valueLength);
        at = valueAt + valueLength;
        // A longer tag without a value is dropped and cannot wipe out an earlier value. A one-byte
        // tag is kept even when empty.
        if (value.empty() && tagLength != 2) continue;
        // Takes effect while the text is still being walked, so it stands even if a later item
        // fails the answer. Without a 9F39 the mode stays as it was.
        if (tag == "9F39") CorvantaFallBackSingleton::sharedManager()->setFallbackMode(value == "80");
        // The table's tags have at most three bytes, so the top byte is free for the width: 9F02
        // becomes 0x04009F02.
        code |= static_cast<std::uint32_t>(tagLength) << 24;
        // A repeated tag keeps its first place in the order but takes the latest value.
        const auto earlier =
            std::find_if(items.begin(), items.end(), [code](const Item& item) { return item.code == code; });
        if (earlier != items.end()) {
            earlier->value = value;
        } else {
            items.push_back({code, tag, value});
        }
    }
    // Tags and values take no more text than the hex they came from (a byte of label text is at most
    // two bytes of UTF-8), so the dictionary is built with two allocations.
    CorvantaCastleTags tags(hex.size(), items.size());
    // Repeats were merged above, so each tag is appended once.
    for (const auto& [code, tag, value] : items) {
        // The application label and the cardholder name are kept as text.
        if (tag == "50" || tag == "5F20") {
            // A text that cannot be converted is stored as empty, and the tag itself stays
            // present.
            tags.appendNew(tag, CorvantaCastleHelperMethod::convertHexToString(value).value_or(""));
        } else {
            tags.appendNew(tag, value);
        }
    }
    return tags;
}

std::optional<CorvantaCastleTags> CorvantaCastleTLVParser::getStartTransDict(
    std::optional<CorvantaCastleTags> tags, std::int32_t interfaceType) {
    fallbackSingleton_ = CorvantaFallBackSingleton::sharedManager();
    middlewareSettings_ = CorvantaMiddlewareSettings::getInstance();
    paymentCastleHelperMethod_ = CorvantaCastleHelperMethod::getInstance();
    if (!tags) return std::nullopt;
    auto& helper = *paymentCastleHelperMethod_;
    const auto log = [&](const std::string& line) { helper.debugLog(line, std::nullopt); };
    try {
        // The request is shared with the helper, so what is set here is seen by whoever uses it
        // next.
        const std::shared_ptr<Value> request = helper.holdTransInfoDict();
        const auto set = [&](const char* key, Value value) {
            // A null value turns into an object at the first write. Any other type would throw
            // when given a key, so the write is skipped.
            if (request && (request->is_object() || request->is_null())) (*request)[key] = std::move(value);
        };
        const auto pinPart = tagText(*tags, "DFAE04");
        const auto ksnPart = tagText(*tags, "DFAE05");
        const bool hasPin = present(pinPart) && present(ksnPart);
        if (hasPin) {
            // Stored before the switch, so that the joined PIN block and key serial number are
            // part of the "iccdata" built there.
            tags->set("99", *pinPart + *ksnPart);
            log("pin block: " + CorvantaCastleTagTable::masked(*pinPart + *ksnPart));
        }
        const auto posEntryMode = tagText(*tags, "9F39");
        // With "80" the entry mode already in the request stays: it is skipped here, and the
        // defaults below apply only when 9F39 is missing or empty.
        if (present(posEntryMode) && *posEntryMode != "80") set("entryMode", getEntryMode(posEntryMode));
        const bool noPosEntryMode = !present(posEntryMode);
        const auto cardData = tagText(*tags, "DFAE02");
        const auto keySerial = tagText(*tags, "DFAE03");

        switch (interfaceType) {
            case kInterfaceChip:
                // The literal codes passed as defaults go through the same mapping as real ones:
                // "95" yields "icc", "07" "contactlessicc", "91" "contactless" and "90" "swipe".
                if (noPosEntryMode) set("entryMode", getEntryMode("95"));
                log("EMV dip transaction performed");
                set("iccdata", tags->toJson());
                break;
            case kInterfaceContactless:
            case kInterfaceContactlessChip:
                if (noPosEntryMode)
                    set("entryMode", getEntryMode(interfaceType == kInterfaceContactlessChip ? "07" : "91"));
                log("NFC transaction performed");
                set("iccdata", tags->toJson());
                break;
            case kInterfaceKeyed: {
                if (noPosEntryMode) set("entryMode", getEntryMode("90"));
                log("manually key transaction performed");
                helper.setStartTransType(kInterfaceKeyed);
                // Without encrypted card data the request gets no card or expiry, and the entry
                // mode stays as set above.
                if (!CorvantaCastleHelperMethod::isEncrypted(&*tags, true)) break;
                Value envelope = Value::object();
                envelope["k"] = keySerial.value_or("");
                envelope["p"] = "c";
                envelope["t"] = cardData.value_or("");
                envelope["o"] = "tlvkeyed";
                set("card", "enc://" + encodeUrlString(compactJson(envelope)));
                // The last two characters are cut off, so "251231" becomes "2512". Without the
                // tag, an expiry already in the request is removed so that it cannot go with this
                // card.
                if (const auto expiry = tagText(*tags, "5F24")) {
                    set("expir", expiry->size() >= 2 ? expiry->substr(0, expiry->size() - 2) : std::string());
                } else if (request && request->is_object()) {
                    request->erase("expir");
                }
                set("entryMode", "manual");
                break;
            }
            // Every interface type not named above is handled as a magnetic stripe.
            default:
                if (noPosEntryMode) set("entryMode", getEntryMode("90"));
                log("MSR transaction performed");
                if (hasPin) {
                    set("dukpt", *pinPart + *ksnPart);
                    log("pin block: " + CorvantaCastleTagTable::masked(*pinPart + *ksnPart));
                }
                if (present(cardData)) {
                    Value envelope = Value::object();
                    envelope["k"] = keySerial.value_or("");
                    envelope["c"] = "p";
                    envelope["t"] = *cardData;
                    set("magstripe", "enc://" + compactJson(envelope));
                }
                break;
        }

        if (const auto authorised = tagText(*tags, "9F02"); present(authorised)) {
            // Leading zeros go and the point is set before the last two digits: "000000001234"
            // becomes "12.34" and "000000000005" becomes "0.05". For all zeros nothing is found,
            // the minimum keeps substr within the text, and the result is "0.00".
            std::string digits =
                authorised->substr(std::min(authorised->find_first_not_of('0'), authorised->size()));
            // Below 0.10 the digits would be too few to place the point: pad to three.
            if (digits.size() < 3) digits.insert(digits.begin(), 3 - digits.size(), '0');
            digits.insert(digits.size() - 2, ".");
            set("amount", digits);
        }
        // Checked first, so the masked copy is not built when nobody will read it.
        if (helper.debugLogOn()) log(vplatform::describe(CorvantaCastleTagTable::maskedForLog(*tags)));
        return tags;
    } catch (const std::exception& e) {
        // Fields set before the exception stay in the shared request, although the caller gets
        // nothing back.
        log(std::string("Exception Caught") + e.what());
        return std::nullopt;
    }
}

std::string CorvantaCastleTLVParser::getEntryMode(std::optional<std::string_view> posEntryMode) const {
    if (!posEntryMode || posEntryMode->empty()) return "unknown";
    const char* mode = nullptr;
    // The code is compared as a number, so "07" matches 7. Anything unlisted is "unknown", which
    // never carries the tip-adjust suffix.
    switch (leadingNumber(*posEntryMode)) {
        case 1:
        case 2:
        case 80:
        case 90:
            mode = "swipe";
            break;
        case 5:
        case 95:
            mode = "icc";
            break;
        case 7:
            mode = "contactlessicc";
            break;
        case 91:
            mode = "contactless";
            break;
        default:
            return "unknown";
    }
    const bool tipAdjust = CorvantaMiddlewareSettings::getInstance()->isTipAdjustEnable();
    return tipAdjust ? std::string(mode) + ",tipadjust" : std::string(mode);
}

std::string CorvantaCastleTLVParser::encodeUrlString(std::string_view text) {
    return CorvantaUrlEncoding::rawurlencodeIOS7(text);
}

std::uint32_t CorvantaCastleTLVParser::intFromHexString(std::string_view hex) {
    return CorvantaCastleHelperMethod::convertHexToInt(hex);
}

// These lists are copies of the tables. parseTag asks CorvantaCastleTagTable directly, so changing
// them does not change how an answer is read.
void CorvantaCastleTLVParser::initTagArray() {
    fillShortTags();
    fillLongTags();
    fillPropTags();
}

void CorvantaCastleTLVParser::fillShortTags() {
    const auto tags = CorvantaCastleTagTable::shortTags();
    // Replaces the earlier contents, so filling again does not double the entries.
    shortTags_.assign(tags.begin(), tags.end());
}

void CorvantaCastleTLVParser::fillLongTags() {
    const auto tags = CorvantaCastleTagTable::longTags();
    longTags_.assign(tags.begin(), tags.end());
}

void CorvantaCastleTLVParser::fillPropTags() {
    const auto tags = CorvantaCastleTagTable::propTags();
    propTags_.assign(tags.begin(), tags.end());
}

std::vector<CorvantaTagDescription> CorvantaCastleHelperMethod::getTagDescription() const {
    std::vector<CorvantaTagDescription> out;
    const auto path = vplatform::Paths::pathForResourceOfType("EMVTagDescription", "json");
    // Descriptions are optional: a missing resource, an empty file, broken JSON or a missing
    // "tags" array all give an empty list and no error.
    if (!path) return out;
    std::ifstream file(*path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    if (text.str().empty()) return out;
    const std::optional<Value> parsed = vplatform::parseJson(text.str());
    if (!parsed || !parsed->is_object()) return out;
    const Value& json = *parsed;
    if (!json.contains("tags") || !json["tags"].is_array()) return out;
    // A missing or non-text member becomes an empty string, so an incomplete entry is still
    // listed.
    const auto member = [](const Value& entry, const char* key) {
        const auto it = entry.find(key);
        return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    for (const auto& entry : json["tags"]) {
        if (!entry.is_object()) continue;
        out.push_back({member(entry, "tag"), member(entry, "name"), member(entry, "description")});
    }
    return out;
}

void CorvantaCastleHelperMethod::parseTagWithDescription(
    const CorvantaCastleTags& tags, const std::vector<CorvantaTagDescription>* descriptions) {
    // With descriptions the pairing yields lines that nobody reads, so there is nothing to do.
    if (descriptions || tags.empty() || !debugLogOn()) return;
    // Only the masked copy goes to the log, as in getStartTransDict.
    debugLog(vplatform::describe(CorvantaCastleTagTable::maskedForLog(tags)), std::nullopt);
}

}  // namespace vendamo
