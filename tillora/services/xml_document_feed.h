#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "platform/core/error.h"
#include "platform/xml/xml_event_parser.h"

namespace vendamo {

// Feeds a whole document to a handler in pieces of `chunkSize` bytes (0: in one piece), as a stream
// would deliver it. Returns the error that ended the parse, nothing when the document parsed.
inline std::optional<vplatform::Error> feedXmlDocument(std::string_view document,
                                                       vplatform::XmlEventHandler& handler,
                                                       std::size_t chunkSize = 0) {
    vplatform::XmlEventParser parser(handler);
    if (chunkSize == 0) return parser.parse(document);
    for (std::size_t at = 0; at < document.size(); at += chunkSize) {
        if (auto error = parser.feed(document.substr(at, chunkSize))) return error;
    }
    return parser.finish();
}

}  // namespace vendamo
