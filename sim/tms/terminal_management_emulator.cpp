/*
 * Runs a scripted XML service over HTTPS, answering a POST to "/" by the type attribute of the
 * Request element in its body. The handler reads that type with requestTypeOf and looks it up in
 * replies_, which setReply fills; mutex_ guards the map because the two may run on different
 * threads. The static helpers need no instance: document builds a reply body from properties,
 * escaping each value on its way in.
 */
#include "sim/tms/terminal_management_emulator.h"

#include "platform/xml/xml_event_parser.h"

namespace sim {

namespace {

// Text that is already escaped is escaped once more, since every & is replaced. Quotes are covered
// because names, types and versions land inside double-quoted attributes.
std::string escaped(const std::string& text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

}  // namespace

TerminalManagementEmulator::TerminalManagementEmulator(HttpsServerOptions options)
    : server_(std::move(options)) {
    server_.setHandler("POST", "/", [this](const RecordedRequest& request) {
        const auto type = requestTypeOf(request.body);
        std::lock_guard lock(mutex_);
        const auto it = replies_.find(type);
        // The reply is copied while the lock is held, so a later setReply cannot alter the one
        // being returned.
        if (it != replies_.end()) return it->second;
        return Reply{200, {{"Content-Type", "text/xml"}}, "<VureDuduTms version=\"2.0.0\"/>", {}};
    });
}

void TerminalManagementEmulator::setReply(const std::string& requestType, Reply reply) {
    std::lock_guard lock(mutex_);
    replies_[requestType] = std::move(reply);
}

std::string TerminalManagementEmulator::document(const std::vector<Property>& properties) {
    std::string xml =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<VureDuduTms version=\"2.0.0\">\n <Response>\n";
    for (const auto& p : properties) {
        xml += "  <Property name=\"" + escaped(p.name) + "\"";
        if (!p.type.empty()) xml += " type=\"" + escaped(p.type) + "\"";
        if (!p.version.empty()) xml += " version=\"" + escaped(p.version) + "\"";
        xml += ">" + escaped(p.text) + "</Property>\n";
    }
    return xml + " </Response>\n</VureDuduTms>\n";
}

std::string TerminalManagementEmulator::requestTypeOf(const std::string& document) {
    std::string type;
    vplatform::XmlCallbacks handler;
    handler.onStart = [&](std::string_view name, const vplatform::XmlAttributes& attributes) {
        // The first Request with a non-empty type decides, and later ones are ignored.
        if (name == "Request" && type.empty()) type = std::string(attributes.value("type").value_or(""));
    };
    vplatform::XmlEventParser::parse(document, handler);
    return type;
}

}  // namespace sim
