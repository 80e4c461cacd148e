#include "draviton/common/dvt_logger.h"

#include <future>

#include "draviton/common/dvt_card_brand.h"
#include "platform/core/log.h"
#include "platform/runtime/main_queue.h"

namespace draviton {

namespace {

constexpr std::string_view kSelectorLoggerOutput = "loggerOutput:";
// The app's localized product word; there is no app localization here, so the key itself.
constexpr std::string_view kPrefix = "Draviton";

bool isDigit(char c) { return c >= '0' && c <= '9'; }

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
}

// A card number written in groups ("4111 1111 1111 1111", "3782-822463-10005"): digit groups joined
// by one blank or dash. Every span of two or more groups with 13 to 19 digits in all, starting with 1
// to 6 and passing the Luhn check, has its digits masked as an unbroken number would be (first six and
// last four kept); the separators stay. The longest such span from each group wins.
void maskGroupedNumbers(std::string& text) {
    struct Group {
        std::size_t at;
        std::size_t length;
    };
    std::size_t p = 0;
    while (p < text.size()) {
        if (!isDigit(text[p])) {
            ++p;
            continue;
        }
        std::vector<Group> chain;
        std::size_t q = p;
        while (true) {
            const std::size_t start = q;
            while (q < text.size() && isDigit(text[q])) ++q;
            chain.push_back({start, q - start});
            const bool joined =
                q + 1 < text.size() && (text[q] == ' ' || text[q] == '-') && isDigit(text[q + 1]);
            if (!joined) break;
            ++q;
        }
        for (std::size_t i = 0; i + 1 < chain.size();) {
            std::size_t masked = 0;
            if (text[chain[i].at] >= '1' && text[chain[i].at] <= '6') {
                std::string digits;
                std::vector<std::size_t> ends;  // digit count after each group
                for (std::size_t j = i; j < chain.size() && digits.size() <= 19; ++j) {
                    digits.append(text, chain[j].at, chain[j].length);
                    ends.push_back(digits.size());
                }
                for (std::size_t k = ends.size(); k-- > 1;) {
                    if (ends[k] < 13 || ends[k] > 19) continue;
                    if (!DVTLuhnValidator::isValid(std::string_view(digits).substr(0, ends[k]))) continue;
                    std::size_t seen = 0;
                    for (std::size_t g = i; g <= i + k; ++g) {
                        for (std::size_t d = 0; d < chain[g].length; ++d, ++seen) {
                            if (seen >= 6 && seen < ends[k] - 4) text[chain[g].at + d] = '*';
                        }
                    }
                    masked = k + 1;
                    break;
                }
            }
            i += masked ? masked : 1;
        }
        p = q;
    }
}

}  // namespace

std::string redactedSecret(const std::optional<std::string>& secret) {
    if (!secret) return "None";
    constexpr std::size_t kShowTailFrom = 12;
    std::string out = "<" + std::to_string(secret->size()) + " characters";
    if (secret->size() >= kShowTailFrom) out += ", ending " + secret->substr(secret->size() - 4);
    return out + ">";
}

DVTLogger& DVTLogger::sharedLogger() {
    static DVTLogger logger;
    return logger;
}

std::weak_ptr<DVTLoggerDelegate> DVTLogger::delegate() const {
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
    const std::string line = std::string(kPrefix) + " " + sanitizedLog(joined);
    const auto delegate = this->delegate().lock();
    if (!delegate || !delegate->respondsTo(kSelectorLoggerOutput)) {
        vplatform::log(vplatform::LogLevel::Info, kPrefix, line);
        return;
    }
    const auto mainQueue = vplatform::MainQueue::shared();
    if (mainQueue->isMainThread()) {
        delegate->loggerOutput(line);
        return;
    }
    // Delivered on the main thread; the caller waits so that lines keep their order.
    std::promise<void> done;
    auto finished = done.get_future();
    mainQueue->post([&] {
        delegate->loggerOutput(line);
        done.set_value();
    });
    finished.wait();
}

std::string DVTLogger::sanitizedLog(std::string_view text) const {
    // Candidate runs as the pattern ([1-6]\d{5})\d{3,9}(\d{4}) finds them, left to right without
    // overlap: a start digit 1 to 6 followed by as many digits as fit, 13 to 19 in all.
    struct Run {
        std::size_t at;
        std::size_t length;
    };
    std::vector<Run> runs;
    for (std::size_t p = 0; p < text.size();) {
        if (text[p] >= '1' && text[p] <= '6') {
            std::size_t q = p;
            while (q < text.size() && q - p < 19 && isDigit(text[q])) ++q;
            if (q - p >= 13) {
                runs.push_back({p, q - p});
                p = q;
                continue;
            }
        }
        ++p;
    }

    std::string out(text);
    for (const Run& run : runs) {
        // An earlier replacement may have masked this place already; then the check fails on '*'.
        const std::string digits = out.substr(run.at, run.length);
        if (!DVTLuhnValidator::isValid(digits)) continue;
        const std::string masked =
            digits.substr(0, 6) + std::string(run.length - 10, '*') + digits.substr(run.length - 4);
        replaceAll(out, digits, masked);
    }
    maskGroupedNumbers(out);
    return out;
}

}  // namespace draviton
