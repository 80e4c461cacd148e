/*
 * Turns a batch of transaction events and their data into a two-line prompt and hands it to a
 * delegate. reportEventsWithData sorts the events from high to low, then one pass works out the
 * primary line and another the secondary; in both, a later matching event overwrites an earlier
 * one. The parse functions look up texts in the event data, and where they find none the compute
 * step usually puts in a fallback. The pair kept from the previous report is both the starting
 * point of the next and what the result is compared with, so the outcome depends on earlier
 * reports.
 */
#include "draviton/core/dvt_message.h"

#include <algorithm>
#include <functional>

#include "draviton/common/dvt_enum_to_string.h"
#include "draviton/common/dvt_logger.h"
#include "draviton/common/dvt_reader_enums.h"
#include "draviton/common/dvt_transaction_enums.h"

namespace draviton {

using vplatform::Value;

namespace {

// Passed to respondsTo before each announcement; a delegate has to answer true for exactly this
// text to be called.
constexpr std::string_view kSelectorDisplayMessage = "messageManager:didRequestDisplayMessage:";

// Gives nullopt when values is not an object, the key is missing or its value is not a string, so
// callers need only one fallback. An empty string counts as present and is returned as it is,
// which keeps the fallback from being used.
std::optional<std::string> messageTextAt(const DVTMessageData& data, const char* key) {
    if (!data.values.is_object()) return std::nullopt;
    const auto it = data.values.find(key);
    if (it == data.values.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

bool DVTMessage::isEqualToMessage(const DVTMessage* other) const {
    // Messages built by reportEventsWithData have a secondary line, at least "", so for those only
    // an absent primary line can fail this test.
    if (!other || !primary_ || !secondary_) return false;
    return other->primary_ == primary_ && other->secondary_ == secondary_;
}

// An absent line adds 0. Messages that compare equal hash alike, as equality needs both texts to
// match. XOR ignores order, so swapping the two lines gives the same hash, and two identical lines
// give 0.
std::size_t DVTMessage::hash() const {
    const std::hash<std::string> h;
    return (primary_ ? h(*primary_) : 0) ^ (secondary_ ? h(*secondary_) : 0);
}

// "None" stands for an absent line only; an empty line prints as nothing after its label.
std::string DVTMessage::description() const {
    return "Primary Message: " + primary_.value_or("None") +
           ", Secondary Message: " + secondary_.value_or("None");
}

std::optional<std::string> DVTTransactionMessageManager::parsePendingCardInputMessage(
    const DVTMessageData& data) {
    // A missing or malformed list gives nullopt, which the caller shows as "Card Input Error".
    // That differs from an empty list, which reaches the last return and gives "Connect Card
    // Reader".
    if (!data.values.is_object()) return std::nullopt;
    const auto it = data.values.find(kMessageCardInputMethodsKey);
    if (it == data.values.end() || !it->is_array()) return std::nullopt;
    // Compares by number and skips entries that are not integers, so one odd entry does not spoil
    // the rest of the list.
    auto has = [&list = *it](std::int64_t method) {
        return std::any_of(list.begin(), list.end(), [method](const Value& item) {
            return item.is_number_integer() && item.get<std::int64_t>() == method;
        });
    };
    const bool swipe = has(DVTCardInputMethodSwipe);
    const bool chip = has(DVTCardInputMethodDip) || has(DVTCardInputMethodQuickChip);
    // Tested from the widest combination to the narrowest, since a list with swipe, chip and tap
    // would satisfy the later tests too. Tap changes the text only beside both others: swipe with
    // tap gives "Swipe Card".
    if (has(DVTCardInputMethodTap) && swipe && chip) return kMessageDisplaySwipeDipTapCard;
    if (swipe && chip) return kMessageDisplaySwipeDipCard;
    // Swipe fallback counts only here. It does not set swipe, so a list of fallback and dip gives
    // "Swipe Card" and not "Swipe or Dip Card".
    if (swipe || has(DVTCardInputMethodSwipeFallback)) return kMessageDisplaySwipeCard;
    return kMessageDisplayEnterCardInfo;
}

std::optional<std::string> DVTTransactionMessageManager::parseCardRemovalPrompt(const DVTMessageData& data) {
    return messageTextAt(data, kMessageCardRemovalPromptKey);
}

std::optional<std::string> DVTTransactionMessageManager::parseCardReaderError(const DVTMessageData& data) {
    return messageTextAt(data, kMessageCardReaderErrorKey);
}

std::optional<std::string> DVTTransactionMessageManager::parsePendingProcessOption(
    const DVTMessageData& data) {
    // Unlike the other parsers this one has a text for every input, so its caller needs no
    // fallback.
    if (!data.card) return kMessageDisplayProcessCard;
    return "Process " + std::string(textOrNull(DVTEnumToString::stringForCardBrand(data.card->cardBrand()))) +
           " " + data.card->lastFour().value_or("") + "?";
}

// Only the signature method yields a text. Another method, a value that is not a number or a
// missing key gives nullopt, which the caller turns into an empty line.
std::optional<std::string> DVTTransactionMessageManager::parseCvmMessage(const DVTMessageData& data) {
    if (!data.values.is_object()) return std::nullopt;
    const auto it = data.values.find(kMessageCvmKey);
    if (it == data.values.end() || !it->is_number()) return std::nullopt;
    // The number may arrive as a float or an integer, and each kind is compared in its own type so
    // that a fractional value is not cut down to a match.
    const bool signature = it->is_number_float() ? it->get<double>() == static_cast<double>(DVTCvmSignature)
                                                 : it->get<std::int64_t>() == DVTCvmSignature;
    return signature ? std::optional<std::string>(kMessageDisplayRequestCvm) : std::nullopt;
}

std::optional<std::string> DVTTransactionMessageManager::parseDeclineMessage(const DVTMessageData& data) {
    return messageTextAt(data, kMessageDeclineMessageKey);
}

std::optional<std::string> DVTTransactionMessageManager::parseErrorMessage(const DVTMessageData& data) {
    if (!data.error) return std::nullopt;
    return data.error->localizedDescription;
}

std::optional<std::string> DVTTransactionMessageManager::parseReaderMessage(const DVTMessageData& data) {
    // The constant serves as the lookup key here and is not shown itself; changing its text
    // changes where the reader's message is looked for.
    return messageTextAt(data, kMessageDisplayReaderMessage);
}

std::optional<std::string> DVTTransactionMessageManager::computePrimaryMessageWithEventsAndData(
    const std::vector<std::int64_t>& sortedEvents, const DVTMessageData& data) const {
    // Events without a case below leave the line as it stands, so a report of RemoveCard alone
    // keeps the previous primary text and changes only the secondary.
    std::optional<std::string> line = primary_;
    for (const std::int64_t event : sortedEvents) {
        switch (event) {
            case DVTTransactionMessageEventPendingCardInput:
                line = parsePendingCardInputMessage(data).value_or(kMessageDisplayCardInputError);
                break;
            case DVTTransactionMessageEventSwipeError:
                line = parseCardReaderError(data).value_or(kMessageDisplaySwipeAgain);
                break;
            case DVTTransactionMessageEventDipError:
                line = parseErrorMessage(data).value_or(kMessageDisplayCardReadError);
                break;
            case DVTTransactionMessageEventTapError:
                line = parseErrorMessage(data).value_or(kMessageDisplaySwipeDipCard);
                break;
            case DVTTransactionMessageEventDeclined:
                line = kMessageDisplayResultDeclined;
                break;
            case DVTTransactionMessageEventErrored:
                line = kMessageDisplayResultErrored;
                break;
            case DVTTransactionMessageEventCvm:
                // A method that needs no signature blanks the line, so an earlier prompt does not
                // linger.
                line = parseCvmMessage(data).value_or("");
                break;
            case DVTTransactionMessageEventPendingProcessOption:
                line = parsePendingProcessOption(data);
                break;
            case DVTTransactionMessageEventProcessing:
                line = kMessageDisplayProcessing;
                break;
            case DVTTransactionMessageEventApproved:
                line = kMessageDisplayResultApproved;
                break;
            case DVTTransactionMessageEventAborted:
                line = kMessageDisplayResultAborted;
                break;
            case DVTTransactionMessageEventCardRemoved:
                // Without a removal prompt the line keeps what it had. For CardInserted and
                // CardRemoved in one report, 14 runs first and sets "Please Wait", then 13
                // replaces it only if a prompt came along.
                if (auto prompt = parseCardRemovalPrompt(data)) line = std::move(prompt);
                break;
            case DVTTransactionMessageEventCardInserted:
                line = kMessageDisplayPleaseWait;
                break;
            case DVTTransactionMessageEventDeferred:
                line = kMessageDisplayDeferred;
                break;
            case DVTTransactionMessageEventReaderMessage:
                // May clear the line to nullopt. As the highest event number it runs first in a
                // sorted list, so other events in the same report can still fill the line.
                line = parseReaderMessage(data);
                break;
            default:
                break;
        }
    }
    return line;
}

std::optional<std::string> DVTTransactionMessageManager::computeSecondaryMessageWithEventsAndData(
    const std::vector<std::int64_t>& sortedEvents, const DVTMessageData& data) const {
    // Starting from "" instead of nullopt means the result is always present, so after a first
    // report secondary_ is too.
    std::optional<std::string> line = secondary_.value_or("");
    for (const std::int64_t event : sortedEvents) {
        switch (event) {
            // With Declined in the same report, 8 sets "Remove Card" first and 5 then replaces it
            // with the decline text or "". With Approved it goes the other way: 11 clears the line
            // and 8 sets it.
            case DVTTransactionMessageEventDipError:
            case DVTTransactionMessageEventRemoveCard:
                line = kMessageDisplayRemoveCard;
                break;
            case DVTTransactionMessageEventDeclined:
                line = parseDeclineMessage(data).value_or("");
                break;
            case DVTTransactionMessageEventErrored:
                line = parseErrorMessage(data).value_or("");
                break;
            case DVTTransactionMessageEventApproved:
            case DVTTransactionMessageEventDeferred:
                line = "";
                break;
            case DVTTransactionMessageEventCardRemoved:
                // Clears only the removal request; a decline or error text stays after the card is
                // out. If RemoveCard is in the same report it runs later, so the request is set
                // again.
                if (line == kMessageDisplayRemoveCard) line = "";
                break;
            default:
                break;
        }
    }
    return line.value_or("");
}

void DVTTransactionMessageManager::reportEventsWithData(std::vector<std::int64_t> events,
                                                        const DVTMessageData& data) {
    auto& logger = DVTLogger::sharedLogger();
    if (logger.isLogging()) {
        std::string list = "(";
        for (std::size_t i = 0; i < events.size(); ++i) list += (i ? ", " : "") + std::to_string(events[i]);
        logger.printLog(
            {"-[DVTTransactionMessageManager reportEvents:withData:]", " - Events: ", list + ")"});
    }
    // Both compute functions rely on this order. The vector is the function's own copy, so the
    // caller's order is untouched, and the log above shows the order as reported.
    std::sort(events.begin(), events.end(), std::greater<>());
    auto primary = computePrimaryMessageWithEventsAndData(events, data);
    auto secondary = computeSecondaryMessageWithEventsAndData(events, data);
    // An absent primary line never counts as unchanged, so such a report goes on to the delegate.
    // The very first report does as well, because secondary_ is still absent while the computed
    // line is at least "".
    if (primary && primary == primary_ && secondary == secondary_) return;
    // Stored before the delegate is called, so a delegate that reads the manager or reports again
    // from its callback works against the new pair.
    primary_ = std::move(primary);
    secondary_ = std::move(secondary);
    // The lock keeps the delegate alive through the call. If it is already gone, the pair is still
    // stored but nobody is told.
    const auto delegate = delegate_.lock();
    if (delegate && delegate->respondsTo(kSelectorDisplayMessage)) {
        delegate->messageManagerDidRequestDisplayMessage(
            *this, DVTMessage::messageWithPrimaryAndSecondary(primary_, secondary_));
    }
}

}  // namespace draviton
