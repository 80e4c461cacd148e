#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/https/https_server.h"

namespace sim {

// The terminal-management service: XML documents posted to "/", answered by request type
// ("status", "config", "ipsek", ...). Unscripted types get an empty envelope.
class TerminalManagementEmulator {
  public:
    struct Property {
        Property(std::string n, std::string t, std::string ty = {}, std::string v = {})
            : name(std::move(n)), text(std::move(t)), type(std::move(ty)), version(std::move(v)) {}
        std::string name;
        std::string text;
        std::string type;     // "file" for a delivered file; empty for a setting
        std::string version;  // empty: no attribute
    };

    explicit TerminalManagementEmulator(HttpsServerOptions options = {});
    bool start() { return server_.start(); }
    HttpsServer& server() { return server_; }
    std::string url() const { return server_.url("/"); }

    // The reply to every request of that type from now on.
    void setReply(const std::string& requestType, Reply reply);
    // A reply document holding the properties, in order, with the service's own escaping.
    static std::string document(const std::vector<Property>& properties);

    // The request type of a recorded document ("" when it has none).
    static std::string requestTypeOf(const std::string& document);
    std::vector<RecordedRequest> requests() const { return server_.requests(); }

  private:
    HttpsServer server_;
    mutable std::mutex mutex_;
    std::map<std::string, Reply> replies_;
};

}  // namespace sim
