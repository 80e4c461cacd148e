/*
 * Joins the pieces of a log line, masks the result and delivers it; both printLog forms end in
 * writeLine. The switch is atomic and the weak delegate is guarded by a mutex, so either can
 * change while another thread logs. redactedSecret stands apart and shortens a secret before it
 * goes into a line.
 */
#include "draviton/common/dvt_logger.h"

#include <future>

#include "platform/core/log.h"
#include "platform/core/log_masking.h"
#include "platform/runtime/main_queue.h"

namespace draviton {

namespace {

constexpr std::string_view kSelectorLoggerOutput = "loggerOutput:";
// The app's localized product word; there is no app localization here, so the key itself.
constexpr std::string_view kPrefix = "Draviton";

}  // namespace

std::string redactedSecret(const std::optional<std::string>& secret) {
    if (!secret) return "None";
    // A 12-character secret shows its length and last four characters, an 11-character one its
    // length alone. A present but empty secret gives "<0 characters>", not "None".
    constexpr std::size_t kShowTailFrom = 12;
    std::string out = "<" + std::to_string(secret->size()) + " characters";
    if (secret->size() >= kShowTailFrom) out += ", ending " + secret->substr(secret->size() - 4);
    return out + ">";
}

DVTLogger& DVTLogger::sharedLogger() {
    // Never destroyed: library threads may still read it while the process exits.
    static auto* logger = new DVTLogger();
    return *logger;
}

std::weak_ptr<DVTLoggerDelegate> DVTLogger::delegate() const {
    // The lock covers only the copy, so writeLine calls the delegate without holding it and
    // loggerOutput may itself call setDelegate without a deadlock.
    std::lock_guard lock(mutex_);
    return delegate_;
}

void DVTLogger::setDelegate(std::weak_ptr<DVTLoggerDelegate> delegate) {
    std::lock_guard lock(mutex_);
    delegate_ = std::move(delegate);
}

void DVTLogger::resetForTesting() {
    setIsLogging(false);
    setDelegate({});
}

void DVTLogger::printLog(std::initializer_list<std::string_view> pieces) {
    if (!isLogging()) return;
    std::string joined;
    for (const std::string_view piece : pieces) joined += piece;
    writeLine(std::move(joined));
}

void DVTLogger::printLog(std::span<const std::string> pieces) {
    if (!isLogging()) return;
    std::string joined;
    for (const std::string& piece : pieces) joined += piece;
    writeLine(std::move(joined));
}

void DVTLogger::writeLine(std::string joined) {
    // Masking runs on the joined text, so a card number split over two pieces is seen whole.
    const std::string line = std::string(kPrefix) + " " + sanitizedLog(joined);
    const auto delegate = this->delegate().lock();
    if (!delegate || !delegate->respondsTo(kSelectorLoggerOutput)) {
        vplatform::log(vplatform::LogLevel::Info, kPrefix, line);
        return;
    }
    const auto mainQueue = vplatform::MainQueue::shared();
    // Posting from the main thread and then waiting would block the very thread that has to run
    // the task.
    if (mainQueue->isMainThread()) {
        delegate->loggerOutput(line);
        return;
    }
    // Delivered on the main thread; the caller waits so that lines keep their order.
    std::promise<void> done;
    auto finished = done.get_future();
    // Capturing by reference works because the wait below keeps this frame, and with it the line
    // and the delegate, alive until the task has delivered.
    mainQueue->post([&] {
        delegate->loggerOutput(line);
        done.set_value();
    });
    finished.wait();
}

std::string DVTLogger::sanitizedLog(std::string_view text) const { return vplatform::maskLogLine(text); }

}  // namespace draviton
