#include "apps/peer_settings.h"

#include <cstdio>

namespace vendamo::cli {

std::string cppLiteral(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X\"\"", static_cast<unsigned char>(c));
            out += escaped;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

namespace {

// One settings record read, its fields set and put back: `fields` are (field, value) pairs.
std::vector<std::string> record(const std::string& type, const std::string& variable,
                                const std::vector<std::pair<std::string, std::string>>& fields) {
    std::vector<std::string> lines{"auto " + variable + " = " + type + "::current();"};
    for (const auto& [field, value] : fields)
        lines.push_back(variable + "." + field + " = " + cppLiteral(value) + ";");
    lines.push_back(type + "::set(" + variable + ");");
    return lines;
}

// The authorities: the file, and no PEM text, which would win over it.
void trust(std::vector<std::pair<std::string, std::string>>& fields, const std::string& caFile) {
    fields.emplace_back("caFile", caFile);
    fields.emplace_back("caPem", "");
}

std::string withoutScheme(const std::string& url) {
    const auto at = url.find("://");
    return at == std::string::npos ? url : url.substr(at + 3);
}

}  // namespace

PeerSettings peerSettings(const std::string& peer, const std::string& url, const std::string& caFile,
                          const std::string& folder) {
    PeerSettings out{peer, {}};
    std::vector<std::pair<std::string, std::string>> fields;
    if (peer == "maker") {
        fields = {{"baseUrl", url}};
        trust(fields, caFile);
        out.statements = record("vendamo::MakerServerSettings", "maker", fields);
        // The SDK finds the maker server's key as the bundle's resource "public.pem".
        out.statements.push_back("vplatform::Paths::setRoots({.bundle = " + cppLiteral(folder) +
                                 "});  // public.pem, the maker server's key");
    } else if (peer == "draviton-server") {
        // One server answers both modes: "/v1" and "/v2" under its address.
        fields = {{"baseUrlV2Production", url + "/v2"},
                  {"baseUrlV2Staging", url + "/v2"},
                  {"v1StagingEndpoint", url}};
        trust(fields, caFile);
        out.statements = record("draviton::DVTServerSettings", "dravitonServer", fields);
        out.statements.push_back("draviton::setBaseUrlV1Production(" + cppLiteral(url + "/v1") + ");");
    } else if (peer == "pavora-gateway") {
        // One gateway answers every mode, the terminal files and the device API.
        for (const char* host : {"productionHost1", "productionHost2", "productionHost3", "stagingHost",
                                 "sandboxStagingHost", "sandboxHost", "terminalFileHost"})
            fields.emplace_back(host, url);
        fields.emplace_back("deviceApiHost", withoutScheme(url));
        trust(fields, caFile);
        out.statements = record("vendamo::PavoraGatewaySettings", "pavoraGateway", fields);
    } else if (peer == "vuredudu-gateway") {
        // Transactions go where terminal management says; the connection test of either mode comes here.
        fields = {{"liveTestEndpoint", url}, {"testTestEndpoint", url}};
        trust(fields, caFile);
        out.statements = record("vendamo::VureDuduGatewaySettings", "vureDuduGateway", fields);
    } else if (peer == "tms") {
        fields = {{"liveTmsUrl", url}, {"testTmsUrl", url}};
        trust(fields, caFile);
        out.statements = record("vendamo::TerminalManagementSettings", "terminalManagement", fields);
        out.statements.push_back(
            "// liveHistoryUrl, testHistoryUrl: no transaction-history service is served");
    }
    return out;
}

}  // namespace vendamo::cli
