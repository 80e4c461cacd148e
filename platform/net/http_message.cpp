#include "platform/net/http_message.h"

#include <algorithm>
#include <cctype>

namespace vplatform {
namespace {

bool sameName(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

}  // namespace

std::optional<std::string> findHeader(const HttpHeaders& headers, std::string_view name) {
    for (const auto& [n, v] : headers) {
        if (sameName(n, name)) return v;
    }
    return std::nullopt;
}

void HttpRequest::setHeader(std::string name, std::string value) {
    HttpHeaders kept;
    kept.reserve(headers.size() + 1);
    bool replaced = false;
    for (auto& h : headers) {
        if (!sameName(h.first, name)) {
            kept.push_back(std::move(h));
        } else if (!replaced) {
            kept.emplace_back(std::move(h.first), value);
            replaced = true;
        }
    }
    if (!replaced) kept.emplace_back(std::move(name), std::move(value));
    headers = std::move(kept);
}

}  // namespace vplatform
