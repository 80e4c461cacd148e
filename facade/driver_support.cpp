#include "facade/driver_support.h"

#include <array>
#include <charconv>
#include <utility>

#include "facade/global.h"
#include "facade/vendamo_errors.h"
#include "platform/runtime/main_queue.h"

namespace vendamo::driver_support {

void runOnMain(std::function<void()> work) {
    const auto main = vplatform::MainQueue::shared();
    if (main->isMainThread()) {
        work();
    } else {
        main->post(std::move(work));
    }
}

std::optional<std::string> requestText(const vplatform::Value& request, const char* key) {
    if (!request.is_object()) return std::nullopt;
    const auto it = request.find(key);
    if (it == request.end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number()) return it->dump();
    return std::nullopt;
}

void warnWithoutEffect(std::string_view operation, std::string_view gateway) {
    consoleAlert(vplatform::LogLevel::Warning, notSupportedError(operation, gateway).localizedDescription);
}

std::optional<std::int64_t> minorUnitsOfAmount(std::string_view text, const AmountForm& form) {
    std::int64_t value = 0;
    int whole = 0;      // digits before the point
    int decimals = -1;  // digits after it; -1 while there is no point
    for (const char c : text) {
        if (c == '$' && form.dollarSigns) continue;
        if (c == '.' && form.majorUnitsWithPoint && decimals < 0) {
            decimals = 0;
            continue;
        }
        if (c < '0' || c > '9') return std::nullopt;
        if (decimals < 0) {
            ++whole;
        } else if (++decimals > 2) {
            return std::nullopt;
        }
        // Past the largest amount already: stop before the arithmetic can overflow.
        if (value > form.largestMinorUnits) return std::nullopt;
        value = value * 10 + (c - '0');
    }
    // A point needs digits on both sides: "12." and ".5" are not amounts a gateway reads alike.
    if (whole == 0 || decimals == 0) return std::nullopt;
    // "12.5" is 1250 minor units.
    if (decimals > 0)
        for (int i = decimals; i < 2; ++i) value *= 10;
    if (value < 1 || value > form.largestMinorUnits) return std::nullopt;
    return value;
}

std::optional<std::string> amountText(const vplatform::Value& request) {
    if (!request.is_object()) return std::nullopt;
    const auto it = request.find("Amount");
    if (it == request.end()) return std::nullopt;
    if (it->is_string()) return it->get<std::string>();
    if (it->is_number_integer()) return it->dump();
    if (!it->is_number_float()) return std::nullopt;
    // The source form ("1250.0", "1.25e3") is gone once parsed: the value is all there is, and its
    // shortest fixed-point text is the one text every form of it shares. The largest double needs 309
    // digits, the smallest subnormal 330 characters.
    std::array<char, 400> text{};
    const auto written =
        std::to_chars(text.data(), text.data() + text.size(), it->get<double>(), std::chars_format::fixed);
    if (written.ec != std::errc()) return std::nullopt;
    return std::string(text.data(), written.ptr);
}

std::optional<std::int64_t> requestAmount(const vplatform::Value& request, const AmountForm& form) {
    const auto text = amountText(request);
    if (!text) return std::nullopt;
    return minorUnitsOfAmount(*text, form);
}

vplatform::Error noAmountError(const AmountForm& form) {
    std::string text = "the request has no Amount this gateway takes; give whole minor units from 1 to " +
                       std::to_string(form.largestMinorUnits) + ", as a number or as digits (1250 is 12.50)";
    if (form.majorUnitsWithPoint) {
        text += std::string(", or major units with at most two decimals (12.5 or \"12.50\"") +
                (form.dollarSigns ? ", a \"$\" allowed)" : ")");
    }
    return vplatform::Error("NO Amount", kDriverErrorNoAmount, text);
}

}  // namespace vendamo::driver_support
