// A reply's header as any bytes, cut into lines the way the transport hands them over. Every field
// kept has a token for its name and a value without CR, LF, NUL or surrounding blanks, and the length
// it announces is one that a Content-Length field holds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/net/http_message.h"

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

void check(const vplatform::HttpHeaders& fields) {
    for (const auto& [name, value] : fields) {
        if (!vplatform::isHttpToken(name)) std::abort();
        if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) std::abort();
        if (!value.empty() && (isBlank(value.front()) || isBlank(value.back()))) std::abort();
    }
    if (const auto length = vplatform::announcedContentLength(fields)) {
        const auto text = vplatform::findHeader(fields, "Content-Length");
        if (!text || text->find_first_not_of("0123456789") != std::string::npos) std::abort();
        const std::size_t digits = text->find_first_not_of('0');
        const std::string significant = digits == std::string::npos ? "0" : text->substr(digits);
        if (std::to_string(*length) != significant) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    vplatform::HttpHeaders fields;
    std::size_t start = 0;
    while (start < bytes.size()) {
        const std::size_t end = bytes.find('\n', start);
        const std::size_t next = end == std::string_view::npos ? bytes.size() : end + 1;
        vplatform::addReplyHeaderLine(fields, bytes.substr(start, next - start));
        check(fields);
        start = next;
    }
    return 0;
}
