#pragma once

// The card-reader framework's one log output. Off until the app switches it on; joins the pieces of a
// line, puts the product word in front, masks card numbers and hands the line to the app's delegate on
// the main thread, or to the platform log without a delegate.

#include <atomic>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace draviton {

class DVTLoggerDelegate {
  public:
    virtual ~DVTLoggerDelegate() = default;
    // Optional: called only when respondsTo("loggerOutput:") says so.
    virtual void loggerOutput(const std::string& line) {}
    virtual bool respondsTo(std::string_view selector) const { return false; }
};

class DVTLogger {
  public:
    static DVTLogger& sharedLogger();

    // The public switch; nothing inside the framework turns logging on.
    void setLogging(bool on) { setIsLogging(on); }
    bool isLogging() const { return logging_.load(std::memory_order_relaxed); }
    void setIsLogging(bool on) { logging_.store(on, std::memory_order_relaxed); }

    std::weak_ptr<DVTLoggerDelegate> delegate() const;
    void setDelegate(std::weak_ptr<DVTLoggerDelegate> delegate);

    // Writes one line when logging is on. A call from another thread waits until the main thread has
    // run the delegate, so it must not be made while the main thread waits for the caller.
    void printLog(std::initializer_list<std::string_view> pieces);
    void printLog(std::span<const std::string> pieces);

    // The text as every log line is masked (vplatform::maskLogLine): card numbers cut to their first six
    // and last four digits, track data, secret-named fields and the cardholder's name and expiry gone.
    std::string sanitizedLog(std::string_view text) const;

    // Logging off, no delegate.
    void resetForTesting();

  private:
    DVTLogger() = default;
    void writeLine(std::string joined);

    std::atomic<bool> logging_{false};
    mutable std::mutex mutex_;
    std::weak_ptr<DVTLoggerDelegate> delegate_;
};

// How a secret (API key, account token) may appear in a log line: its length, and its last four
// characters when it is long enough that they give little away. "None" when absent.
std::string redactedSecret(const std::optional<std::string>& secret);

// One line through the shared logger; the pieces are handed over only when logging is on.
inline void dvtLog(std::initializer_list<std::string_view> pieces) {
    auto& logger = DVTLogger::sharedLogger();
    if (logger.isLogging()) logger.printLog(pieces);
}

}  // namespace draviton
