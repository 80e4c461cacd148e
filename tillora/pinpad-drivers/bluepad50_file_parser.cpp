/*
 * Turns the text configuration files of the pad into the bytes that are written to it. Two line
 * formats are read with the same helpers. The general one becomes a hex string of records, each
 * wrapped in a template tag, followed by the version, and one bad line rejects the whole file. The
 * contactless one becomes a tree of tags whose depth is given by dashes, and there a bad line is
 * logged and skipped. From that tree a sale and a refund configuration are encoded, which differ
 * only in a few values of certain templates.
 */
#include "tillora/pinpad-drivers/bluepad50_file_parser.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "platform/core/ascii_case.h"
#include "platform/core/hex.h"
#include "platform/core/log.h"
#include "tillora/codec/cc_ber.h"
#include "tillora/pinpad-drivers/bluepad50_shared.h"

namespace vendamo {

namespace {

void logLine(const char* text) {
    vplatform::log(vplatform::LogLevel::Warning, bluepad50::kLogTag, std::string("Bluepad50PinPad: ") + text);
}

// The cast matters: isspace is undefined for a negative char, which bytes above 0x7F can be.
bool isBlank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The words are views into the line, so they are valid only as long as the file text is.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && isBlank(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !isBlank(line[i])) ++i;
        if (i > start) out.push_back(line.substr(start, i - start));
    }
    return out;
}

// A CR LF pair gives an extra empty line, and so does a line end at the end of the text. Both
// callers skip lines without words, so all line endings work.
template <typename F>
void forEachLine(std::string_view text, F&& f) {
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find_first_of("\r\n", start), text.size());
        f(text.substr(start, end - start));
        start = end + 1;
    }
}

// Takes the number of hex characters, two to a byte, and writes a BER length. Up to 127 bytes take
// the short form, so 254 characters give "7f". From 128 bytes on a prefix tells how many length
// bytes follow: 256 characters give "8180" and 512 give "820100".
std::string hexLength(std::size_t characters) {
    char buffer[32];
    const unsigned long n = characters / 2;
    if (characters < 256) {
        std::snprintf(buffer, sizeof buffer, "%02lx", n);
    } else if (characters < 512) {
        std::snprintf(buffer, sizeof buffer, "81%02lx", n);
    } else {
        std::snprintf(buffer, sizeof buffer, "82%04lx", n);
    }
    return buffer;
}

}  // namespace

// Reverses the byte order, so 01 02 03 becomes 03 02 01.
vplatform::Bytes dataBySwapingOrder(vplatform::ByteView data) {
    return vplatform::Bytes(data.rbegin(), data.rend());
}

std::string Bluepad50FileParser::getHexLength(std::string_view hexValue) {
    return hexLength(hexValue.size());
}

std::optional<std::string> Bluepad50FileParser::getVersion(std::string_view version) {
    std::string out = "EA06CA04";
    int count = 0;
    std::size_t start = 0;
    while (start <= version.size()) {
        const std::size_t dot = std::min(version.find('.', start), version.size());
        const std::string_view part = version.substr(start, dot - start);
        // The limit of three digits also keeps stoi within range, so it cannot throw. An empty
        // part, as after a trailing dot, is refused.
        if (part.empty() || part.size() > 3 ||
            !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return std::nullopt;
        const int n = std::stoi(std::string(part));
        if (n > 255) return std::nullopt;
        vplatform::hex::appendByte(out, static_cast<std::uint8_t>(n), vplatform::hex::Case::Lower);
        ++count;
        start = dot + 1;
    }
    return count == 4 ? std::optional<std::string>(out) : std::nullopt;
}

std::optional<std::string> Bluepad50FileParser::convertToTemplateTemplate(std::string_view text,
                                                                          std::string_view templateHex) {
    if (templateHex.size() != 2 || !vplatform::hex::isHex(templateHex)) return std::nullopt;
    std::string out;
    std::string record;
    std::optional<std::string> version;
    bool ok = true;
    // The length of a record is known only once its lines are in, so it is collected apart and
    // wrapped here. A record without lines still writes the template, with length 00.
    const auto closeRecord = [&] {
        out += templateHex;
        out += hexLength(record.size());
        out += record;
        record.clear();
    };
    forEachLine(text, [&](std::string_view line) {
        // The callback cannot stop the walk over the lines, so after a failure the rest are passed
        // over.
        if (!ok) return;
        const auto w = words(line);
        if (w.empty() || w[0].front() == '#') return;
        if (w[0].front() == '-') {
            closeRecord();
            return;
        }
        if (vplatform::asciiEqualsIgnoringCase(w[0], "Version")) {
            version = w.size() > 1 ? getVersion(w[1]) : std::nullopt;
            if (!version) ok = false;
            return;
        }
        std::string value;
        // A value may be written in groups split by blanks; they are joined before the length is
        // taken.
        for (std::size_t i = 1; i < w.size(); ++i) value += w[i];
        if (!vplatform::hex::isHex(w[0]) || !vplatform::hex::isHex(value)) {
            ok = false;
            return;
        }
        record += w[0];
        record += hexLength(value.size());
        record += value;
    });
    if (!ok || !version) return std::nullopt;
    // The last record has no dash line after it and is closed here. The version follows all
    // records, wherever its line stood in the text.
    closeRecord();
    return out + *version;
}

std::optional<vplatform::Bytes> Bluepad50FileParser::getFileBytesTemplate(std::string_view text,
                                                                          std::string_view templateHex) {
    const auto hexText = convertToTemplateTemplate(text, templateHex);
    if (!hexText) {
        logLine("Configuration file: Invalid File format.");
        return std::nullopt;
    }
    return vplatform::hex::decode(*hexText);
}

// Builds the tree in one pass. stack holds the open ancestors, with a root of tag 0 at the bottom,
// and g is the index of its top. current is the newest template, not yet attached to stack[g]. A
// node is attached to its parent only once its own children are complete.
Bluepad50FileParser::TlvList Bluepad50FileParser::getConfigFileTlv(std::string_view text) {
    std::vector<std::shared_ptr<CCTlv>> stack{std::make_shared<CCTlv>(0)};
    std::shared_ptr<CCTlv> current;
    std::size_t g = 0;
    forEachLine(text, [&](std::string_view line) {
        const auto w = words(line);
        if (w.empty() || w[0].front() == '#') return;
        if (std::all_of(w[0].begin(), w[0].end(), [](char c) { return c == '-'; })) {
            const std::size_t d = w[0].size();
            const std::size_t level = d - 1;
            const auto tag = vplatform::hex::decode(w.back());
            // A template line needs dashes and a one-byte tag as its last word. It may go at most
            // one level deeper than g, and only below an existing template. A refused line leaves
            // current as it was, so tag lines after it go to the earlier template.
            if (w.size() < 2 || !tag || tag->size() != 1 || level > g + 1 || (level == g + 1 && !current)) {
                logLine("Contactless Config: Invalid File format.");
                return;
            }
            auto node = std::make_shared<CCTlv>((*tag)[0]);
            if (level == g) {
                if (current) stack[g]->addChild(current);
            } else if (level == g + 1) {
                stack.push_back(current);
                g = level;
            } else {
                // Going back up, each finished node is attached to the one above until the new
                // level is reached. For "- E1", "-- E2", "- E3", the third line has d = 1 and g =
                // 1: E2 goes into E1, E1 leaves the stack and goes into the root, and g becomes 0.
                // As d is at least 1, the loop ends at the root at the latest.
                std::size_t j = g;
                while (true) {
                    stack[j]->addChild(current);
                    if (j < d) break;
                    current = stack[j];
                    stack.pop_back();
                    --j;
                }
                g = j;
            }
            current = std::move(node);
            return;
        }
        if (!current) {
            logLine("Contactless Config: Failed to find template");
            return;
        }
        const auto tag = vplatform::hex::decode(w[0]);
        // Only the second word is the value here; groups are not joined as in the general format.
        // A tag alone gets an empty value.
        const auto value =
            w.size() > 1 ? vplatform::hex::decode(w[1]) : std::optional<vplatform::Bytes>(vplatform::Bytes{});
        if (!tag || tag->empty() || tag->size() > 4 || !value) {
            logLine("Contactless Config: Invalid File format.");
            return;
        }
        std::uint32_t tagId = 0;
        // Puts the tag bytes together with the first as the highest: 9F 06 becomes 0x9F06. Four
        // bytes are the most that fit.
        for (const std::uint8_t b : *tag) tagId = tagId << 8 | b;
        current->addChildWithTagIdAndValue(static_cast<std::int32_t>(tagId), *value);
    });
    // The end of the text closes what is still open, deepest first, so that each node is complete
    // when its parent takes it. The root itself is not part of the result.
    if (current) stack[g]->addChild(current);
    for (std::size_t i = stack.size() - 1; i > 0; --i) stack[i - 1]->addChild(stack[i]);
    return stack.front()->children();
}

// Rebuilds the template in the same child order with three values replaced by fixed bytes. The
// length of a replacement does not depend on the old value. Only direct children are looked at;
// those without a value of their own are passed on unchanged, as are all other tags. A template
// that lacks one of the three tags does not gain it.
std::shared_ptr<CCTlv> Bluepad50FileParser::createRefundTemplate(const CCTlv& tlv) {
    auto refund = std::make_shared<CCTlv>(tlv.tagId());
    for (const auto& child : tlv.children()) {
        const auto fixed = [&](std::size_t size, std::uint8_t byte) {
            refund->addChildWithTagIdAndValue(child->tagId(), vplatform::Bytes(size, byte));
        };
        if (!child->value()) {
            refund->addChild(child);
        } else if (child->tagId() == 0xDF8123) {
            fixed(6, 0x00);
        } else if (child->tagId() == 0xDF8121) {
            fixed(5, 0xFF);
        } else if (child->tagId() == 0xDF8117) {
            fixed(1, 0x00);
        } else {
            refund->addChild(child);
        }
    }
    return refund;
}

// Gives both entries for any text, even an empty one, so a lookup of 1 or 2 succeeds. The refund
// list keeps the order of the sale list and replaces only templates whose own 9F06 value starts
// with the five bytes of kRid.
std::map<int, vplatform::Bytes> Bluepad50FileParser::getContactlessConfigTemplate(std::string_view text,
                                                                                  std::string_view) {
    const TlvList sale = getConfigFileTlv(text);
    TlvList refund;
    for (const auto& tlv : sale) {
        const bool mastercard =
            std::any_of(tlv->children().begin(), tlv->children().end(), [](const auto& child) {
                if (child->tagId() != 0x9F06 || !child->value()) return false;
                static constexpr std::uint8_t kRid[] = {0xA0, 0x00, 0x00, 0x00, 0x04};
                // The size test must come first, as the comparison reads five bytes of the value.
                return child->value()->size() >= 5 &&
                       std::equal(std::begin(kRid), std::end(kRid), child->value()->begin());
            });
        refund.push_back(mastercard ? createRefundTemplate(*tlv) : tlv);
    }
    return {{1, CCBer::tlvListToBytesIncludeLength(sale, false)},
            {2, CCBer::tlvListToBytesIncludeLength(refund, false)}};
}

}  // namespace vendamo
