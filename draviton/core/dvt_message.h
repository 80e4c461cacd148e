/*
 * Declares the prompt texts, the keys and event numbers that select them, and the types that carry
 * a prompt from a report to its listener. A caller fills a DVTMessageData, passes it with event
 * numbers to the manager, and the manager keeps the resulting pair and sends it out as a
 * DVTMessage. The event numbers double as priorities, so their values matter as much as their
 * names. The manager has no locking of its own, so calls on one instance must not overlap between
 * threads.
 */
#pragma once

// The two-line prompt a transaction shows (primary over secondary), and the manager that derives it
// from the transaction's message events and announces it only when it changes.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "draviton/core/dvt_card_info.h"
#include "libinfo/draviton_export.h"
#include "platform/core/error.h"
#include "platform/core/value.h"

namespace draviton {

// ---- Display texts ------------------------------------------------------------------------------
inline constexpr const char* kMessageDisplayCardReadError = "Card Read Error";
// Fallback for a swipe error whose data holds no reader error text.
inline constexpr const char* kMessageDisplaySwipeAgain = "Swipe Card Again";
inline constexpr const char* kMessageDisplayProcessing = "Processing";
// Needs all three kinds of input in the method list; it is also more than the tap error fallback,
// which offers swipe and dip only.
inline constexpr const char* kMessageDisplaySwipeDipTapCard = "Swipe, Dip, or Tap Card";
inline constexpr const char* kMessageDisplaySwipeDipCard = "Swipe or Dip Card";
inline constexpr const char* kMessageDisplaySwipeCard = "Swipe Card";
inline constexpr const char* kMessageDisplayDipCard = "Dip Card";
inline constexpr const char* kMessageDisplayDipTapCard = "Dip or Tap Card";
// Also works as a marker: when the card is removed, the secondary line is cleared only if it
// equals this text. A caller that sets this text through setSecondary gets the same clearing.
inline constexpr const char* kMessageDisplayRemoveCard = "Remove Card";
inline constexpr const char* kMessageDisplayEnterAmount = "Enter Amount";
inline constexpr const char* kMessageDisplayNotAccepted = "Not Accepted";
inline constexpr const char* kMessageDisplayPleaseWait = "Please Wait";
inline constexpr const char* kMessageDisplayPresentCard = "Present Card";
inline constexpr const char* kMessageDisplayPresentCardAgain = "Present Card Again";
inline constexpr const char* kMessageDisplaySelectAccount = "Select Account";
inline constexpr const char* kMessageDisplayMultipleCardsDetected = "Multiple Cards Detected";
inline constexpr const char* kMessageDisplayTimeout = "Timeout";
inline constexpr const char* kMessageDisplayResultUnknown = "Unknown";
inline constexpr const char* kMessageDisplayResultApproved = "Approved";
inline constexpr const char* kMessageDisplayResultDeclined = "Declined";
inline constexpr const char* kMessageDisplayResultErrored = "Errored";
inline constexpr const char* kMessageDisplayResultAborted = "Aborted";
inline constexpr const char* kMessageDisplayResultVoided = "Voided";
inline constexpr const char* kMessageDisplayRequestCvm = "Please Sign";
// Shown for a card input list that contains neither swipe nor swipe fallback, an empty list
// included.
inline constexpr const char* kMessageDisplayEnterCardInfo = "Connect Card Reader";
// Used when the event data has no card; with one, the prompt names the brand and the last four
// digits instead.
inline constexpr const char* kMessageDisplayProcessCard = "Process Card?";
// Shown when a pending card input event comes without a usable method list.
inline constexpr const char* kMessageDisplayCardInputError = "Card Input Error";
inline constexpr const char* kMessageDisplayDeferred = "Deferred";
inline constexpr const char* kMessageDisplayReferToDevice = "Please See Phone";
inline constexpr const char* kMessageDisplaySwipeDipTryAnotherCard = "Swipe, Dip, or Try Another Card";
// Used as a key in DVTMessageData::values, under which the reader's own text is looked up.
inline constexpr const char* kMessageDisplayReaderMessage = "Reader Generated Message";

// ---- Keys of the event data -----------------------------------------------------------------------
inline constexpr const char* kMessageCardInputMethodsKey = "MessageCardInputMethods";
// Read for a swipe error only; dip and tap errors take their text from the error member instead.
inline constexpr const char* kMessageCardReaderErrorKey = "MessageCardReaderError";
// Optional text for the primary line once the card is out; without it that line does not change.
inline constexpr const char* kMessageCardRemovalPromptKey = "MessageCardRemovalPrompt";
inline constexpr const char* kMessageCardKey = "MessageCard";
inline constexpr const char* kMessageCvmKey = "MessageCvm";
// Goes to the secondary line, while the primary shows the fixed "Declined".
inline constexpr const char* kMessageDeclineMessageKey = "MessageDeclineMessage";
inline constexpr const char* kMessageErrorKey = "MessageError";

// The value is the event's priority: lower numbers are applied later and overwrite higher ones. If
// 11 and 5 are reported together, "Approved" is set first and "Declined" replaces it. Renumbering
// an entry, or adding one in between, therefore changes which text wins.
enum DVTTransactionMessageEvent : std::int64_t {
    DVTTransactionMessageEventPendingCardInput = 1,
    DVTTransactionMessageEventSwipeError = 2,
    DVTTransactionMessageEventDipError = 3,
    DVTTransactionMessageEventTapError = 4,
    DVTTransactionMessageEventDeclined = 5,
    DVTTransactionMessageEventErrored = 6,
    DVTTransactionMessageEventCvm = 7,
    DVTTransactionMessageEventRemoveCard = 8,
    DVTTransactionMessageEventPendingProcessOption = 9,
    DVTTransactionMessageEventProcessing = 10,
    DVTTransactionMessageEventApproved = 11,
    DVTTransactionMessageEventAborted = 12,
    DVTTransactionMessageEventCardRemoved = 13,
    DVTTransactionMessageEventCardInserted = 14,
    DVTTransactionMessageEventDeferred = 15,
    DVTTransactionMessageEventReaderMessage = 16,
};

// The data of a message event. Values of the wrong kind are the same as missing ones.
struct DRAVITON_EXPORT DVTMessageData {
    // Starts as an empty object, since the lookups give up on any other kind. A report without
    // data thus ends in the fallback texts, such as "Card Read Error" for a dip error.
    vplatform::Value values = vplatform::Value::object();  // texts, numbers and lists under the keys
    // Null means no card is known, which selects the general process question.
    std::shared_ptr<const DVTCardInfo> card;               // kMessageCardKey
    // Its localizedDescription becomes the primary line for dip and tap errors, but the secondary
    // line for an Errored event.
    std::optional<vplatform::Error> error;                 // kMessageErrorKey
};

// A fixed snapshot of the two lines: there are no setters, and the manager fills it with copies,
// so a listener may keep it while the manager moves on to later prompts.
class DRAVITON_EXPORT DVTMessage {
  public:
    DVTMessage(std::optional<std::string> primary, std::optional<std::string> secondary)
        : primary_(std::move(primary)), secondary_(std::move(secondary)) {}
    static std::shared_ptr<DVTMessage> messageWithPrimaryAndSecondary(std::optional<std::string> primary,
                                                                      std::optional<std::string> secondary) {
        return std::make_shared<DVTMessage>(std::move(primary), std::move(secondary));
    }

    const std::optional<std::string>& primary() const { return primary_; }
    const std::optional<std::string>& secondary() const { return secondary_; }

    // Both lines present and equal; an absent line on this message never compares equal.
    bool isEqualToMessage(const DVTMessage* other) const;
    bool operator==(const DVTMessage& other) const { return isEqualToMessage(&other); }
    std::size_t hash() const;
    std::string description() const;

  private:
    // Absent and empty are different here: an absent line prints as "None" and blocks equality,
    // while an empty one is an ordinary text.
    std::optional<std::string> primary_;
    std::optional<std::string> secondary_;
};

// Needed because the delegate's callback takes the manager by reference before the manager class
// is defined.
class DVTTransactionMessageManager;

// Both methods have defaults, so a listener must override the pair of them: with respondsTo left
// at false, an overridden message callback is not called by the manager.
class DRAVITON_EXPORT DVTMessageManagerDelegate {
  public:
    virtual ~DVTMessageManagerDelegate() = default;
    // Optional: called only when respondsTo("messageManager:didRequestDisplayMessage:") says so.
    virtual void messageManagerDidRequestDisplayMessage(DVTTransactionMessageManager& manager,
                                                        std::shared_ptr<DVTMessage> message) {}
    virtual bool respondsTo(std::string_view selector) const { return false; }
};

class DRAVITON_EXPORT DVTTransactionMessageManager {
  public:
    // Derives the new pair from the events (highest number first, so the lowest rule decides) and
    // announces it when either line changed.
    void reportEventsWithData(std::vector<std::int64_t> events, const DVTMessageData& data = {});

    // Expects the events sorted from high to low and does not sort them itself; another order
    // changes which one wins. It only reads the stored line, so calling it neither stores nor
    // announces anything. The result may be nullopt.
    std::optional<std::string> computePrimaryMessageWithEventsAndData(
        const std::vector<std::int64_t>& sortedEvents, const DVTMessageData& data) const;
    // Has the same need for sorted events. Its result always holds a text, "" when there is
    // nothing to say.
    std::optional<std::string> computeSecondaryMessageWithEventsAndData(
        const std::vector<std::int64_t>& sortedEvents, const DVTMessageData& data) const;

    // The parsers are static and look only at the data passed in, so they can be called without a
    // manager and do not depend on earlier reports.
    static std::optional<std::string> parsePendingCardInputMessage(const DVTMessageData& data);
    static std::optional<std::string> parseCardRemovalPrompt(const DVTMessageData& data);
    static std::optional<std::string> parseCardReaderError(const DVTMessageData& data);
    static std::optional<std::string> parsePendingProcessOption(const DVTMessageData& data);
    static std::optional<std::string> parseCvmMessage(const DVTMessageData& data);
    static std::optional<std::string> parseDeclineMessage(const DVTMessageData& data);
    static std::optional<std::string> parseErrorMessage(const DVTMessageData& data);
    static std::optional<std::string> parseReaderMessage(const DVTMessageData& data);

    const std::optional<std::string>& primary() const { return primary_; }
    // Stores the line without telling the delegate. The next report starts from it and compares
    // with it, so a report that arrives at the same pair stays silent.
    void setPrimary(std::optional<std::string> v) { primary_ = std::move(v); }
    const std::optional<std::string>& secondary() const { return secondary_; }
    void setSecondary(std::optional<std::string> v) { secondary_ = std::move(v); }
    std::weak_ptr<DVTMessageManagerDelegate> delegate() const { return delegate_; }
    void setDelegate(std::weak_ptr<DVTMessageManagerDelegate> delegate) { delegate_ = std::move(delegate); }

  private:
    std::optional<std::string> primary_;
    std::optional<std::string> secondary_;
    // Weak, so the manager does not keep its listener alive; whoever sets the delegate must hold
    // on to it.
    std::weak_ptr<DVTMessageManagerDelegate> delegate_;
};

}  // namespace draviton
