#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace vendamo {

// A client of the gateway's device API: opens a session, authenticates a merchant user and registers
// the software, receiving a software key, a source key and a source PIN. Each step is one blocking
// POST of a form to https://<host>/interface/deviceapi/<step>; every failure is a CorvantaException
// named "ConnectionException" whose reason is a text for the user. The handshake of the later steps
// is MD5(session key, challenge, the device-API salt setting). One object serves one thread at a
// time; the steps block for up to 50 seconds, so callers run them off the main thread.
class CorvantaUeSession {
  public:
    static constexpr std::chrono::seconds kTimeout{50};

    void openSession(const std::optional<std::string>& softwareKey);
    void authenticateSessionWithPassword(const std::string& user, const std::string& password);
    void registerSoftware(const std::string& softwareName);

    std::string generateHandshake() const;
    std::string getURL(std::string_view operation);

    // Everything but letters, digits and "-", ".", "_", "~" as UTF-8 escapes, so that no value can add
    // or override a field.
    static std::string rawurlencode(std::optional<std::string_view> text);
    // "+" is a blank, "%" escapes are bytes that must be UTF-8; nothing for a malformed escape.
    static std::optional<std::string> rawurldecode(std::optional<std::string_view> text);
    std::string postToURLData(const std::string& url, const std::string& body) const;

    const std::optional<std::string>& swkey() const { return swkey_; }
    void setSwkey(std::optional<std::string> v) { swkey_ = std::move(v); }
    const std::optional<std::string>& sourcepin() const { return sourcepin_; }
    void setSourcepin(std::optional<std::string> v) { sourcepin_ = std::move(v); }
    const std::optional<std::string>& sourcekey() const { return sourcekey_; }
    void setSourcekey(std::optional<std::string> v) { sourcekey_ = std::move(v); }
    const std::optional<std::string>& host() const { return host_; }
    void setHost(std::optional<std::string> v) { host_ = std::move(v); }

  private:
    enum class Step { Open, Authenticate, Register };
    void run(Step step, const std::string& operation, const std::string& body);

    std::optional<std::string> sessionkey_;
    std::optional<std::string> challenge_;
    std::optional<std::string> swkey_;
    std::optional<std::string> sourcepin_;
    std::optional<std::string> sourcekey_;
    std::optional<std::string> host_;
};

}  // namespace vendamo
