/*
 * Turns the tags read from a card into the values a sale's response and receipt show.
 * parseCreditCardInfo fills a response from the stored authTagsDict_, with getMaskedCardType
 * naming the brand and swapDates turning the expiry round. getCVMResult works on the tags its
 * caller passes and reduces the cardholder verification to one number. buildReceipt reads no tags:
 * it combines a response with the request, and puts defaults or empty text where either lacks a
 * value.
 */
#include <algorithm>
#include <array>
#include <exception>
#include <string>

#include "corvanta/castles/corvanta_receipt_info.h"
#include "corvanta/common/corvanta_castle_helper_method.h"
#include "corvanta/common/corvanta_notifications.h"
#include "corvanta/common/detail/corvanta_text.h"
#include "corvanta/uesoap/corvanta_transaction_response.h"
#include "platform/core/notification_center.h"

namespace vendamo {

namespace {

using corvanta_text::present;

// Posted whatever the debug-log setting: the CVM decision is what a merchant's support asks about.
void postCvmLine(const std::string& line) {
    // The line goes out even with the debug log off, so callers pass only fixed text or the six
    // method bits, never card data.
    vplatform::NotificationCenter::defaultCenter().post(MiddlewareLogNotification, nullptr,
                                                        vplatform::Value(line));
}

struct CvmRow {
    std::string_view code;
    std::int32_t result;
};
constexpr std::array<CvmRow, 8> kCvmRows{{
    {"000010", 0},  // enciphered PIN verified online
    {"000100", 1},  // enciphered PIN verified offline
    {"000001", 2},  // plaintext PIN verified offline
    {"000101", 3},  // enciphered offline PIN and signature
    {"011110", 4},  // signature
    {"000000", 5},  // CVM failed
    {"011111", 6},  // no CVM required
    {"000011", 8},  // plaintext offline PIN and signature
}};
// The number the table leaves free; it stands for missing tags, a code without a row and an
// exception alike.
constexpr std::int32_t kNoCvmAvailable = 7;

struct CardRange {
    long low;
    long high;
};
struct CardTypeRow {
    std::array<CardRange, 2> ranges;
    std::array<std::size_t, 2> lengths;
    std::string_view name;
};
// Fills the unused second range; a prefix is never negative, so it cannot match.
constexpr CardRange kNone{-1, -1};
constexpr std::array<CardTypeRow, 7> kCardTypes{{
    {{{{400000, 499999}, kNone}}, {13, 16}, "Visa"},
    {{{{510000, 559999}, kNone}}, {16, 16}, "Master Card"},
    {{{{360000, 369999}, kNone}}, {14, 14}, "Master Card"},
    {{{{370000, 379999}, {340000, 349999}}}, {15, 15}, "American Express"},
    {{{{601100, 601199}, {644000, 659999}}}, {16, 16}, "Discover"},
    {{{{300000, 305999}, {380000, 389999}}}, {14, 14}, "Diners"},
    {{{{308300, 332999}, {352800, 358999}}}, {16, 16}, "JCB"},
}};

}  // namespace

std::int32_t CorvantaCastleHelperMethod::getCVMResult(const CorvantaCastleTags* tags) const {
    try {
        if (!tags || tags->empty()) {
            postCvmLine("NO CVM AVAILABLE");
            return kNoCvmAvailable;
        }
        const auto results = tags->find("9F34");
        // Without a verification result the PIN data decides: tag 99 present counts as online PIN
        // (0), otherwise signature (4).
        if (!present(results)) return present(tags->find("99")) ? 0 : 4;
        // Passing the digit count as width keeps the leading zeros, so the bit positions hold:
        // "1E0300" starts 00011110, its code is "011110" and the result 4.
        const std::string binary =
            toBinary(convertHexToInt(*results), static_cast<std::int32_t>(results->size()));
        std::string code;
        // Shorter text, such as the single digit toBinary returns for zero, leaves code empty, so
        // no row matches.
        if (binary.size() > 6) {
            // Bits 6 to 1 of the first byte: the reserved bit and "apply the next rule" are skipped.
            code = binary.substr(2, 6);
            postCvmLine("cvm binary result: " + code);
        }
        for (const auto& row : kCvmRows) {
            if (row.code == code) return row.result;
        }
        return kNoCvmAvailable;
    } catch (const std::exception&) {
        postCvmLine("NO CVM AVAILABLE");
        return kNoCvmAvailable;
    }
}

// Both the prefix and the full length must fit a row: "411111xxxxxx1111" has prefix 411111 and 16
// characters, so Visa. A mask character among the first six ends the prefix early, and five digits
// or fewer are below every range.
std::string CorvantaCastleHelperMethod::getMaskedCardType(std::string_view maskedNumber) {
    if (maskedNumber.size() < 6) return "Unknown";
    long prefix = 0;
    for (const char c : maskedNumber.substr(0, 6)) {
        if (c < '0' || c > '9') break;
        prefix = prefix * 10 + (c - '0');
    }
    const std::size_t length = maskedNumber.size();
    for (const auto& row : kCardTypes) {
        const bool inRange = std::any_of(row.ranges.begin(), row.ranges.end(), [&](const CardRange& r) {
            return prefix >= r.low && prefix <= r.high;
        });
        if (inRange && (length == row.lengths[0] || length == row.lengths[1])) return std::string(row.name);
    }
    if (maskedNumber[5] == '5' && length == 20) return "Gift Card";
    return "Unknown";
}

// Moves the last two characters to the front, "2512" to "1225"; shorter text comes back as it is.
std::string CorvantaCastleHelperMethod::swapDates(std::string_view date) {
    if (date.size() < 2) return std::string(date);
    return std::string(date.substr(date.size() - 2)) + std::string(date.substr(0, date.size() - 2));
}

// Changes the caller's response in place and returns the same pointer, untouched when there are no
// tags.
std::shared_ptr<CorvantaTransactionResponse> CorvantaCastleHelperMethod::parseCreditCardInfo(
    std::shared_ptr<CorvantaTransactionResponse> response) const {
    if (!response || !authTagsDict_ || authTagsDict_->empty()) return response;
    const auto& tags = *authTagsDict_;
    if (const auto masked = tags.find("DFAE5A"); present(masked)) {
        response->cardType = getMaskedCardType(*masked);
        std::string shown(*masked);
        for (char& c : shown) {
            if (c == 'F') c = 'x';
        }
        response->maskedCardNum = std::move(shown);
    }
    if (const auto expiry = tags.find("5F24"); present(expiry) && expiry->size() >= 2) {
        // The day is cut off first: "251231" leaves "2512", shown as "1225" unless the card was
        // keyed.
        const std::string_view yymm = expiry->substr(0, expiry->size() - 2);
        // A keyed card's expiry stays as the reader holds it.
        response->expirationDate = startTransType() == kInterfaceKeyed ? std::string(yymm) : swapDates(yymm);
    }
    if (const auto holder = tags.find("5F20")) {
        response->cardHolderName = std::string(*holder);
    } else {
        // An absent name clears the field, whereas an absent number or expiry leaves what the
        // response already held.
        response->cardHolderName.reset();
    }
    return response;
}

std::shared_ptr<CorvantaReceiptInfo> CorvantaCastleHelperMethod::buildReceipt(
    const std::shared_ptr<CorvantaTransactionResponse>& response, std::string_view responseCode,
    const vplatform::Value* request, std::string_view dataSource) const {
    auto receipt = std::make_shared<CorvantaReceiptInfo>();
    // A null request, a missing key and a value that is not a string all read as empty, so an
    // invoice sent as a number also becomes "10000".
    const auto text = [request](const char* key) -> std::string {
        if (!request || !request->is_object()) return {};
        const auto it = request->find(key);
        return it != request->end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    receipt->invoiceNum = text("invoice").empty() ? "10000" : text("invoice");
    if (response) {
        receipt->transResult = response->Status.value_or("");
        receipt->refNum = response->RefNum.value_or("");
        receipt->transError = response->Error.value_or("");
        receipt->authCode = response->AuthCode.value_or("");
    }
    receipt->command = text("command");
    receipt->transResponseCode = std::string(responseCode);
    receipt->transDataSource = std::string(dataSource);
    receipt->cardType = "N/A";
    return receipt;
}

}  // namespace vendamo
