/*
 * Joins a stateless parser and a lookup object through PromptLanguageTable, which maps a language
 * code to a dictionary of keys and display lines. A caller parses the file, hands the table to
 * PinPadPrompts with a language, and then asks for prompts by the key constants below. The static
 * getters and hardCodedPrompts supply compiled-in texts that need neither a file nor an object.
 * Changing the language affects later lookups on that object only.
 */
#pragma once

// The PIN pad's display prompts: the prompts file delivered by terminal management, parsed into one
// prompt set per language, with fallback to the English block and then to built-in English texts.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/bytes.h"

namespace vendamo {

using PromptLines = std::vector<std::string>;
using PromptDictionary = std::map<std::string, PromptLines, std::less<>>;
using PromptLanguageTable = std::map<std::string, PromptDictionary, std::less<>>;

inline constexpr const char* TLRPromptIdentifier = "PinPadDisplayPrompts";
// Entry in a block whose first line names the block's language. A block without it is filed under
// "en". The entry stays in the dictionary, so it can be looked up like any prompt.
inline constexpr const char* TLRPromptLanguageCode = "Language_code";

// These strings are matched byte for byte against the keys in the prompts file and also index the
// built-in dictionary. Changing one here means that entries under the old spelling in a delivered
// file are no longer found.
inline constexpr const char* TLRCntlPromptContactlessStart = "CONTACTLESS_START";
inline constexpr const char* TLRPromptPleaseInsertCard = "PLEASE_INSERT_CARD";
inline constexpr const char* TLRPromptPleaseInsertOrSwipeCard = "PLEASE_INSERT_OR_SWIPE_CARD";
inline constexpr const char* TLRPromptPleaseSwipeCard = "PLEASE_SWIPE_CARD";
// The _CNTL keys have their own entries beside the plain ones; their built-in texts add the "or
// Press OK for Contactless" choice.
inline constexpr const char* TLRCntlPromptPleaseInsertOrSwipeCard = "PLEASE_INSERT_OR_SWIPE_CARD_CNTL";
inline constexpr const char* TLRCntlPromptPleaseInsertCard = "PLEASE_INSERT_CARD_CNTL";
inline constexpr const char* TLRCntlPromptPleaseSwipeCard = "PLEASE_SWIPE_CARD_CNTL";
inline constexpr const char* TLRPromptEnterGratuity = "ENTER_GRATUITY";
inline constexpr const char* TLRPromptProcessingTransaction = "PROCESSING_TRANSACTION";
inline constexpr const char* TLRPromptPleaseRemoveCard = "PLEASE_REMOVE_CARD";
inline constexpr const char* TLRPromptPleaseRemoveCardOneLine = "PLEASE_REMOVE_CARD_ONE_LINE";
inline constexpr const char* TLRPromptPleaseRemoveAndSwipe = "PLEASE_REMOVE_AND_SWIPE_CARD";
inline constexpr const char* TLRPromptCheckingSecurityConfiguration = "CHECKING_SECURITY_CONFIGURATION";
inline constexpr const char* TLRPromptUpdatingSecurityConfiguration = "UPDATING_SECURITY_CONFIGURATION";
inline constexpr const char* TLRPromptUpdating = "UPDATING";
inline constexpr const char* TLRPromptUpdateComplete = "UPDATE_COMPLETE";
inline constexpr const char* TLRPromptTransactionApproved = "TRANSACTION_APPROVED";
inline constexpr const char* TLRPromptTransactionDeclined = "TRANSACTION_DECLINED";
// The constant says OfflineAmount while its key ends in SPENDING_AMOUNT; the key is what a file
// must use. The built-in text carries the placeholder offlineamount.
inline constexpr const char* TLRPromptTransactionApprovedOfflineAmount =
    "TRANSACTION_APPROVED_SPENDING_AMOUNT";
inline constexpr const char* TLRPromptTransactionDeclinedOfflineAmount =
    "TRANSACTION_DECLINED_SPENDING_AMOUNT";
inline constexpr const char* TLRPromptTransactionTerminated = "TRANSACTION_TERMINATED";
inline constexpr const char* TLRPromptPartialApprovalAmount = "PARTIAL_APPROVAL_AMOUNT";
inline constexpr const char* TLRPromptPartialApprovalAmountCard = "PARTIAL_APPROVAL_AMOUNT_CARD";
// Here the key does end in OFFLINE_AMOUNT, unlike the approved and declined variants above, so the
// suffix cannot be derived by one rule.
inline constexpr const char* TLRPromptPartialApprovalAmountOfflineAmount =
    "PARTIAL_APPROVAL_AMOUNT_OFFLINE_AMOUNT";
inline constexpr const char* TLRPromptPartialApprovalAmountCardOfflineAmount =
    "PARTIAL_APPROVAL_AMOUNT_CARD_OFFLINE_AMOUNT";
inline constexpr const char* TLRPromptTransactionApprovedPleaseRemoveYourCard =
    "TRANSACTION_APPROVED_PLEASE_REMOVE_YOUR_CARD";
inline constexpr const char* TLRPromptTransactionApprovedPleaseRemoveYourCardOfflineAmount =
    "TRANSACTION_APPROVED_PLEASE_REMOVE_YOUR_CARD_SPENDING_AMOUNT";
// The key is spelled OROSWIPE, and a prompts file has to use the same spelling.
inline constexpr const char* TLRCntlPromptTryAgainOroSwipe = "CNTL_TRY_AGAIN_OROSWIPE";
inline constexpr const char* TLRCntlPromptTryAgainEmv = "CNTL_TRY_AGAIN_EMV";
inline constexpr const char* TLRCntlPromptTryAgainSwipe = "CNTL_TRY_AGAIN_SWIPE";
inline constexpr const char* TLRCntlPromptTryAgain = "CNTL_TRY_AGAIN";
inline constexpr const char* TLRPromptCheckingConfiguration = "CHECKING_CONFIGURATION";
inline constexpr const char* TLRPromptPleaseConfirmAmount = "PLEASE_CONFIRM_AMOUNT";
inline constexpr const char* TLRPromptPressCToCancel = "PRESS_C_TO_CANCEL";
// The default argument of getCodeTable repeats this string as a literal, so the two have to change
// together.
inline constexpr const char* TLRPromptCodeTable = "Code_table";
// Holds the same key as TLRPromptTransactionApprovedPleaseRemoveYourCard, so both constants find
// the same prompt and the built-in dictionary has one entry for them.
inline constexpr const char* TLRPromptTransactionApprovedCard =
    "TRANSACTION_APPROVED_PLEASE_REMOVE_YOUR_CARD";

// Keeps no state: the returned table owns copies of its strings, so the input bytes may be
// released after the call.
class PinPadPromptsParser {
  public:
    // language code -> prompts; empty when the bytes are not UTF-8.
    static PromptLanguageTable parsePrompts(vplatform::ByteView contents);
};

// Used by one driver from its threads; it has no lock of its own.
class PinPadPrompts {
  public:
    // Takes the table by value, so a caller can move it in. An empty table is accepted and leaves
    // the object on the built-in texts.
    PinPadPrompts(PromptLanguageTable languages, std::string_view currentPromptLanguage);
    // Does the same as the constructor, under a name.
    static PinPadPrompts initWithLanguagesCurrentPromptLanguage(PromptLanguageTable languages,
                                                                std::string_view language) {
        return PinPadPrompts(std::move(languages), language);
    }

    // Falls back to "en" and then to the built-in texts when the language has no block, without
    // reporting which was chosen. It writes the members that lookups read, so callers must not run
    // it at the same time as a lookup on the same object.
    void setLanguage(std::string_view language);
    // Lines of the key from the current language, the "en" block or the built-in texts, with the
    // placeholders "<$name$>" filled (names matched without regard to case); nothing when no level
    // has the key.
    std::optional<PromptLines> getPromptWithExtenttion(
        std::string_view key, const std::vector<std::pair<std::string, std::string>>* placeholders) const;
    // Passes no placeholder list, so markup such as "<$amount$>" stays in the returned lines.
    std::optional<PromptLines> getPrompt(std::string_view key) const {
        return getPromptWithExtenttion(key, nullptr);
    }
    // Returns the first line of the entry and, unlike getPrompt, always has an answer: when
    // neither the current block nor "en" has the key, it gives the built-in "00", whatever key was
    // asked for.
    std::string getCodeTable(std::string_view key = "Code_table") const;

    const PromptLanguageTable& languageTable() const { return languageTable_; }
    // The reference points into this object and must not outlive it. After setLanguage, call it
    // again, since another block may be current.
    const PromptDictionary& currentPrompts() const;
    // One dictionary shared by the whole process, built on first use. It is the last level of a
    // prompt lookup and the source of ownPrompts_.
    static const PromptDictionary& hardCodedPrompts();

    // These getters return the compiled-in English lines directly, past any delivered file and the
    // current language. Use getPrompt with the matching key to respect them.
    static const PromptLines& getContactlessStart();
    static const PromptLines& getPleaseInsertCard();
    static const PromptLines& getPleaseInsertOrSwipeCard();
    static const PromptLines& getPleaseSwipeCard();
    static const PromptLines& getPleaseInsertOrSwipeCardCntl();
    static const PromptLines& getPleaseInsertCardCntl();
    static const PromptLines& getPleaseSwipeCardCntl();
    static const PromptLines& getEnterGratuity();
    static const PromptLines& getProcessingTransaction();
    static const PromptLines& getPleaseRemoveCard();
    static const PromptLines& getPleaseRemoveCardOneLine();
    static const PromptLines& getPleaseRemoveCardAndSwipe();
    static const PromptLines& getCheckingSecurityConfiguration();
    static const PromptLines& getUpdatingSecurityConfiguration();
    static const PromptLines& getUpdating();
    static const PromptLines& getUpdateComplete();
    static const PromptLines& getTransactionApproved();
    static const PromptLines& getTransactionDeclined();
    static const PromptLines& getTransactionApprovedOfflineAmount();
    static const PromptLines& getTransactionDeclinedOfflineAmount();
    static const PromptLines& getTransactionTerminated();
    static const PromptLines& getPartialApprovalAmount();
    static const PromptLines& getPartialApprovalAmountCard();
    static const PromptLines& getPartialApprovalAmountOfflineAmount();
    static const PromptLines& getPartialApprovalAmountCardOfflineAmount();
    static const PromptLines& getTransactionApprovedPleaseRemoveYourCard();
    static const PromptLines& getTransactionApprovedPleaseRemoveYourCardOfflineAmount();
    static const PromptLines& getContactlessTryAgainEvmSwipe();
    static const PromptLines& getContactlessTryAgainEmv();
    static const PromptLines& getContactlessTryAgainSwipe();
    static const PromptLines& getContactlessTryAgain();
    static const PromptLines& getCheckingConfiguration();
    static const PromptLines& getPleaseConfirmAmount();
    static const PromptLines& getPressCToCancel();
    static const PromptLines& getCodeTableArray();

  private:
    // Set by the constructor and not modified by any method here, which keeps currentKey_ valid.
    PromptLanguageTable languageTable_;
    // Filled only when setLanguage finds neither the language nor "en"; otherwise lookups do not
    // read it.
    PromptDictionary ownPrompts_;            // the built-in copy when the language has no block
    // When set, it names a block that exists in languageTable_; currentPrompts relies on this.
    std::optional<std::string> currentKey_;  // the block in use; none for ownPrompts_
};

}  // namespace vendamo
