#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sim/https/https_server.h"

namespace sim {

// The transaction-history SOAP service at "/SOAP.asmx": HTTP Basic authorisation on every call, a
// session kept in the "SoapSessionId" cookie that LogOn sets, and results scripted per method.
class TransactionHistoryEmulator {
  public:
    struct Call {
        std::string method;                        // "LogOn", "IsLoggedOn", "GetTransactions", ...
        std::vector<std::string> arguments;        // name, value, name, value, ...
        std::optional<std::string> sessionCookie;  // the SoapSessionId the call carried
        bool authorised = false;                   // the Basic credentials matched
    };

    TransactionHistoryEmulator(std::string soapUser, std::string soapPassword, std::string webmisUser,
                               std::string webmisPassword);
    bool start() { return server_.start(); }
    HttpsServer& server() { return server_; }
    std::string url() const { return server_.url("/SOAP.asmx"); }

    // The result text of a query method, or a service error code for it ("LogOnLocked" for LogOn).
    void setResult(const std::string& method, std::string resultText);
    void setErrorCode(const std::string& method, std::string code);
    // Forgets every session, as the service does when one times out.
    void expireSessions();

    std::vector<Call> calls() const;
    std::vector<std::string> methods() const;
    void clearCalls();

  private:
    Reply answer(const RecordedRequest& request);

    HttpsServer server_;
    const std::string authorization_;
    const std::string webmisUser_;
    const std::string webmisPassword_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> results_;
    std::map<std::string, std::string> errorCodes_;
    std::vector<std::string> liveSessions_;
    int nextSession_ = 1;
    std::vector<Call> calls_;
};

}  // namespace sim
