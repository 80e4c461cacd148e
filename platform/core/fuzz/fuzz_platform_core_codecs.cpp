// The shared codecs every reader of outside input builds on, on any text: bounded JSON, hex, decimal
// numbers and the BER-TLV walker. The first byte picks the codec (and the walker's rules).
//
// JSON that parses is within the depth bound and prints to text that parses to the same value; JSON
// refused within the bound is not JSON. Hex and decimals that read write back to text that reads the
// same. The walker's items tile the data from its start, each inside it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/core/ber_tlv.h"
#include "platform/core/bounded_json.h"
#include "platform/core/decimal.h"
#include "platform/core/hex.h"

namespace {

using namespace vplatform;

void coreJson(std::string_view text) {
    const auto value = parseJson(text);
    if (!value) {
        if (jsonNestingDepth(text) <= kMaxJsonDepth && !Value::parse(text, nullptr, false).is_discarded())
            std::abort();  // refused a JSON text within the bound
        return;
    }
    if (jsonNestingDepth(text) > kMaxJsonDepth || nestsDeeperThan(*value)) std::abort();
    const auto again = parseJson(value->dump());
    if (!again || *again != *value) std::abort();
}

void coreHex(std::string_view text) {
    const auto bytes = hex::decode(text);
    if (!bytes) return;
    if (bytes->size() * 2 != text.size()) std::abort();
    const auto again = hex::decode(hex::encode(*bytes, hex::Case::Lower));
    if (!again || *again != *bytes) std::abort();
}

void coreDecimal(std::string_view text) {
    const Decimal d = Decimal::fromString(text);
    if (const auto plain = Decimal::fromPlainString(text); plain && !(*plain == d)) std::abort();
    if (d.isNaN()) return;
    const std::string written = d.toString();
    const auto back = Decimal::fromPlainString(written);
    if (!back || !(*back == d) || back->hash() != d.hash() || back->toString() != written) std::abort();
    if (const auto whole = d.int64Value(); whole && !(Decimal(*whole) == d)) std::abort();
}

void coreBer(ByteView data, std::uint8_t choice) {
    ber::Rules rules;
    rules.maxLengthBytes = static_cast<std::uint8_t>(choice % 5);
    rules.emptyLongFormIsZero = (choice & 0x08) != 0;
    rules.maxTagBytes = static_cast<std::uint8_t>((choice >> 4) % 4);
    rules.endTag = (choice & 0x40) ? 0x00 : -1;
    ber::Reader reader(data, rules);
    ber::Item item;
    std::size_t tiled = 0;
    for (;;) {
        const ber::Status status = reader.next(item);
        if (status == ber::Status::End) {
            if (tiled != data.size()) std::abort();
            break;
        }
        if (item.offset != tiled || item.whole.data() != data.data() + tiled ||
            item.offset + item.whole.size() > data.size() || item.header > item.whole.size())
            std::abort();
        if (status != ber::Status::Item) break;
        if (item.header + item.value.size() != item.whole.size() || item.value.size() != item.length ||
            item.tag.data() != item.whole.data() || item.value.data() != item.whole.data() + item.header)
            std::abort();
        tiled += item.whole.size();
        if (reader.offset() != tiled) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 4) {
        case 0:
            coreJson(text);
            break;
        case 1:
            coreHex(text);
            break;
        case 2:
            coreDecimal(text);
            break;
        default:
            coreBer(ByteView(data + 1, size - 1), data[0]);
            break;
    }
    return 0;
}
