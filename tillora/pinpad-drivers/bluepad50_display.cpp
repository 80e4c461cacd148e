/*
 * Builds the texts the pad shows: it wraps free text to the pad's lines, picks the prompt for the
 * start and end of a transaction, and turns that prompt into a display command. The key functions
 * depend on their flags alone. The command functions look the key up in the prompts, take the code
 * table from the same prompts and hand both to Bluepad50Commands. Completion from a gateway answer
 * first derives the partial flag and the amount text, then goes through the plain completion
 * function.
 */
#include <charconv>
#include <string>

#include "tillora/codec/utf8_text.h"
#include "tillora/common/transaction_utils.h"
#include "tillora/config/currency_impl.h"
#include "tillora/pinpad-drivers/bluepad50_commands.h"
#include "tillora/pinpad-drivers/bluepad50_utils.h"
#include "tillora/pinpad-drivers/pin_pad_prompts.h"
#include "tillora/vureduduxml/request_response.h"

namespace vendamo {

namespace {

// The first `count` characters of text, in bytes.
std::size_t prefixBytes(std::string_view text, std::size_t count) {
    // Steps by code point, so that a cut does not fall inside a UTF-8 sequence. A count beyond the
    // end gives the whole size.
    std::size_t pos = 0;
    for (std::size_t i = 0; i < count && pos < text.size(); ++i) nextCodePoint(text, pos);
    return pos;
}

}  // namespace

// Wraps greedily: a word joins current if it fits, otherwise current becomes a finished line and
// the word is tried again on an empty one. Lengths are in characters, not bytes. Text left over
// once N lines are full is dropped. The result has at least one line, even for empty text.
std::vector<std::string> Bluepad50Utils::centreAlignDisplayText(std::string_view text) {
    constexpr std::size_t N = TLRBluepad50LCDNumberLines;
    constexpr std::size_t W = TLRBluepad50LCDLineLength;
    std::vector<std::string> lines;
    std::string current;
    std::size_t start = 0;
    // start may equal the size for one last, empty word; the step to space + 1 then ends the loop.
    // Double spaces give empty words, which the inner loop skips, so a run of spaces shrinks to
    // one.
    while (start <= text.size() && lines.size() < N) {
        const std::size_t space = std::min(text.find(' ', start), text.size());
        std::string_view word = text.substr(start, space - start);
        start = space + 1;
        while (!word.empty() && lines.size() < N) {
            if (!current.empty()) {
                if (utf8Length(current) + 1 + utf8Length(word) <= W) {
                    current += ' ';
                    current += word;
                    word = {};
                    break;
                }
                // The word is kept and retried on the next pass. The clear is needed because a
                // moved-from string has unspecified contents.
                lines.push_back(std::move(current));
                current.clear();
                continue;
            }
            if (utf8Length(word) <= W) {
                current = word;
                word = {};
                break;
            }
            // A word wider than a line is cut into pieces of W characters. One of 2W + 1
            // characters fills two lines and leaves one character in current, which the next word
            // may join.
            const std::size_t cut = prefixBytes(word, W);
            current = word.substr(0, cut);
            word.remove_prefix(cut);
        }
    }
    if (!current.empty() && lines.size() < N) lines.push_back(std::move(current));
    if (lines.empty()) return {std::string()};
    // One or two lines are moved down by an empty first line; three or more stay where they are.
    if (lines.size() < 3) lines.insert(lines.begin(), std::string());
    return lines;
}

std::optional<std::string> Bluepad50Utils::startTransactionPromptKey(bool contactless, bool emvEnabled,
                                                                     bool magstripeEnabled, bool tryAgain) {
    // The column stands for the enabled readers: 0 both, 1 EMV only, 2 magstripe only, 3 neither.
    // All three tables must keep this order. The contact table has no key for column 3, and
    // tryAgain has no effect on it.
    const int column = emvEnabled && magstripeEnabled ? 0 : emvEnabled ? 1 : magstripeEnabled ? 2 : 3;
    static constexpr const char* kTryAgain[] = {TLRCntlPromptTryAgainOroSwipe, TLRCntlPromptTryAgainEmv,
                                                TLRCntlPromptTryAgainSwipe, TLRCntlPromptTryAgain};
    static constexpr const char* kContactless[] = {
        TLRCntlPromptPleaseInsertOrSwipeCard, TLRCntlPromptPleaseInsertCard, TLRCntlPromptPleaseSwipeCard,
        TLRCntlPromptContactlessStart};
    static constexpr const char* kContact[] = {TLRPromptPleaseInsertOrSwipeCard, TLRPromptPleaseInsertCard,
                                               TLRPromptPleaseSwipeCard, nullptr};
    const char* key = contactless ? (tryAgain ? kTryAgain : kContactless)[column] : kContact[column];
    return key ? std::optional<std::string>(key) : std::nullopt;
}

std::optional<Bluepad50Command> Bluepad50Utils::getDisplayTextForStartTransaction(
    bool contactless, bool emvEnabled, bool magstripeEnabled, const PinPadPrompts& prompts, bool tryAgain) {
    const auto key = startTransactionPromptKey(contactless, emvEnabled, magstripeEnabled, tryAgain);
    if (!key) return std::nullopt;
    // A key without a prompt still gives a command, built from an empty list of lines.
    return Bluepad50Commands::getDisplayTextCommandCodeTable(prompts.getPrompt(*key).value_or(PromptLines{}),
                                                             prompts.getCodeTable(TLRPromptCodeTable));
}

std::string Bluepad50Utils::completeTransactionPromptKey(bool approved, bool cardInserted,
                                                         bool partiallyApproved, bool hasOfflineSpending) {
    // Declined is settled first, so neither the card nor a partial amount changes that prompt.
    // Below, the test for both conditions stands before the single ones, which would otherwise
    // hide the combined prompt.
    if (!approved)
        return hasOfflineSpending ? TLRPromptTransactionDeclinedOfflineAmount : TLRPromptTransactionDeclined;
    if (partiallyApproved) {
        if (hasOfflineSpending && cardInserted) return TLRPromptPartialApprovalAmountCardOfflineAmount;
        if (cardInserted) return TLRPromptPartialApprovalAmountCard;
        if (hasOfflineSpending) return TLRPromptPartialApprovalAmountOfflineAmount;
        return TLRPromptPartialApprovalAmount;
    }
    if (hasOfflineSpending && cardInserted)
        return TLRPromptTransactionApprovedPleaseRemoveYourCardOfflineAmount;
    if (cardInserted) return TLRPromptTransactionApprovedPleaseRemoveYourCard;
    if (hasOfflineSpending) return TLRPromptTransactionApprovedOfflineAmount;
    return TLRPromptTransactionApproved;
}

Bluepad50Command Bluepad50Utils::getDisplayTextCommandForCompleteTransaction(
    bool approved, bool cardInserted, const PinPadPrompts& prompts, bool partiallyApproved,
    std::string_view approvedAmountText, std::optional<std::string_view> offlineSpending) {
    // An empty offline text counts as none. The same flag fills the placeholder and picks the key,
    // so the two cannot disagree.
    const bool hasOffline = offlineSpending && !offlineSpending->empty();
    std::vector<std::pair<std::string, std::string>> placeholders;
    if (hasOffline) placeholders.emplace_back("offlineamount", std::string(*offlineSpending));
    if (approved && partiallyApproved) placeholders.emplace_back("amount", std::string(approvedAmountText));
    const std::string key =
        completeTransactionPromptKey(approved, cardInserted, partiallyApproved, hasOffline);
    return Bluepad50Commands::getDisplayTextCommandCodeTable(
        prompts.getPromptWithExtenttion(key, &placeholders).value_or(PromptLines{}),
        prompts.getCodeTable(TLRPromptCodeTable));
}

Bluepad50Command
Bluepad50Utils::getDisplayTextCommandForCompleteTransactionCardInsertedPromptsAuthResponseOfflineSpending(
    bool approved, bool cardInserted, const PinPadPrompts& prompts, const AuthResponse* authResponse,
    std::optional<std::string_view> offlineSpending, const CurrencyImpl* currency) {
    constexpr std::int32_t kPartiallyApproved = 3;
    const bool partial = authResponse && authResponse->onlineResultCode() == kPartiallyApproved;
    std::string amountText;
    if (approved && partial) {
        std::int64_t minor = 0;
        const std::string approvedMinor = authResponse->amountApproved().value_or("");
        // minor stays 0 when the text is missing, does not start with a number or is out of range.
        // Reading stops at the first character that does not belong to the number, so "12x" gives
        // 12.
        std::from_chars(approvedMinor.data(), approvedMinor.data() + approvedMinor.size(), minor);
        // Without a currency the amount has no symbol and an exponent of 0.
        amountText = (currency ? currency->symbol() : std::string()) +
                     TransactionUtils::getTotalAmountMajorGratuityExponent(
                         minor, 0, currency ? currency->exponent() : 0);
    }
    return getDisplayTextCommandForCompleteTransaction(approved, cardInserted, prompts, partial, amountText,
                                                       offlineSpending);
}

}  // namespace vendamo
