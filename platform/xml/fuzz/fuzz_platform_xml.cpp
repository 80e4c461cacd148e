// Any bytes, whole or split at a point the input chooses, must end in events or an Error: never a
// crash, a hang or unbounded expansion.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/xml/xml_event_parser.h"

namespace {

struct Sink : vplatform::XmlEventHandler {
    std::size_t bytes = 0;
    void startElement(std::string_view name, const vplatform::XmlAttributes& attributes) override {
        bytes += name.size();
        for (const auto& a : attributes)
            bytes += a.name.size() + a.value.size() + attributes.value(a.name)->size();
    }
    void characters(std::string_view text) override { bytes += text.size(); }
    void endElement(std::string_view name) override { bytes += name.size(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const std::size_t split = input.empty() ? 0 : data[0] % (input.size() + 1);
    vplatform::XmlParserOptions options;
    options.processNamespaces = data[0] & 1;
    Sink sink;
    vplatform::XmlEventParser parser(sink, options);
    if (!parser.feed(input.substr(0, split))) {
        if (!parser.feed(input.substr(split))) parser.finish();
    }
    return 0;
}
